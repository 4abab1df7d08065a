// The command language end to end through the harness: sign in against an
// independent OpenID provider (oauth2-mock-server), then make, open and fill a
// store with typed lines only, and read the answers the page would get.
//
// usage: node lang_e2e.mjs HARNESS FAKE_BROWSER
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';

const [harnessPath, browserPath] = process.argv.slice(2);
let passed = 0;
let failed = 0;

function check(what, cond, detail) {
  if (cond) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`FAILED: ${what}${detail === undefined ? '' : ` — ${JSON.stringify(detail)}`}`);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One run of the program under the harness; calls matched to answers by id.
class Harness {
  constructor(env, serverPort) {
    this.nextId = 1;
    this.waiting = new Map();
    this.proc = spawn(harnessPath, ['--opener', browserPath, '--credentials', 'memory', '--server-port', String(serverPort)],
                      { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.id !== undefined && this.waiting.has(msg.id)) {
        this.waiting.get(msg.id)(msg);
        this.waiting.delete(msg.id);
      }
    });
    this.exited = new Promise((r) => this.proc.on('exit', (code) => r(code)));
  }

  call(cmd, args = {}, timeoutMs = 30_000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${cmd}: no answer in ${timeoutMs} ms`)), timeoutMs);
      this.waiting.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
      this.proc.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  // One line of the command language.
  lang(query) { return this.call('run_zelvalang', { query }); }

  async end() {
    this.proc.stdin.end();
    return this.exited;
  }
}

const provider = new OAuth2Server();
await provider.issuer.keys.generate('RS256');
provider.service.on('beforeTokenSigning', (token) => {
  if (token.payload.aud === undefined) return;
  Object.assign(token.payload, { email: 'lang.person@example.com', email_verified: true, name: 'Lang Person' });
});
await provider.start(0, '127.0.0.1');
const base = `http://127.0.0.1:${provider.address().port}`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelva-lang-e2e-'));
const settings = path.join(dir, 'config.json');
fs.writeFileSync(settings, JSON.stringify({
  google_client_id: 'e2e-client.apps.example',
  google_client_secret: 'e2e-secret-3c1d',
  google_auth_endpoint: `${base}/authorize`,
  google_token_endpoint: `${base}/token`,
  google_issuers: [provider.issuer.url],
}));
const env = { ...process.env, HOME: dir, ZELVA_CONFIG: settings };
delete env.XDG_DATA_HOME;
delete env.XDG_STATE_HOME;
delete env.XDG_CONFIG_HOME;

try {
  const h = new Harness(env, await freePort());
  const signedOut = await h.lang('create zelva Life');
  check('signed out, no store is made', signedOut.err === 'not signed in — sign in with Google first', signedOut);
  const signIn = await h.call('start_sign_in', {}, 60_000);
  check('sign-in answers the user', signIn.ok?.email === 'lang.person@example.com', signIn);

  const created = await h.lang('create zelva “Life” with template developer');
  check('store created with the Developer label',
        created.ok?.message === 'Created Zelva "Life" with Developer (8 SURYAs + 64 sub-spheres — SDLC) template.' &&
        created.ok?.rows?.template === 'developer', created);
  const opened = await h.lang('OPEN ZELVA life');
  check('store opened by its name in any case',
        opened.ok?.message === 'Switched to Zelva "Life"' && opened.ok?.rows?.active_id === created.ok?.rows?.id, opened);
  const nabha = await h.lang('create nabha “personal” with template enterprise');
  check('nabha seeded', nabha.ok?.rows?.seeded_grahas === 72, nabha);
  const ninth = await h.lang('create surya Ninth');
  check('the ninth SURYA is refused softly',
        ninth.ok?.ok === false && ninth.ok?.message === 'Cannot create SURYA — Zelva already has 8 (the cap).', ninth);

  const added = await h.lang('add “Call mum\nabout Sunday” to Spouse');
  check('text added under Spouse', added.ok?.message === 'Added fact #1 under "Spouse" — "Call mum"', added);
  const found = await h.lang('find “MUM” in spouse');
  check('the sealed text is found', found.ok?.rows?.matches?.length === 1 &&
        found.ok.rows.matches[0].preview === 'Call mum\nabout Sunday', found);

  const tooBig = await h.lang(`add ${'w'.repeat(10_000)} to Spouse`);
  check('a text past the item limit is refused', tooBig.err?.startsWith('insert patra: '), tooBig.err?.slice(0, 80));
  const children = await h.lang('list children of Spouse');
  check('and leaves no node behind', children.ok?.message === '"Spouse" has 1 child node(s)', children);
  const keep = await h.lang('delete “Work”');
  check('default SURYAs are kept',
        keep.ok?.message === 'Cannot delete a default SURYA. Use `rename` instead.', keep);
  check('run ends cleanly', (await h.end()) === 0, h.stderr);
} catch (e) {
  failed += 1;
  console.error(`FAILED: ${e.message}`);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
