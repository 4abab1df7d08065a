// End-to-end use of the memory tree through the harness: sign in against an
// independent OpenID provider (oauth2-mock-server), create and open a store,
// seed a nabha, add a text under a node and read it back, set the flavour;
// restart and find the same store open with its text and flavour; then wipe
// the user's stores. Run inside a private keyring (the session survives the
// restart through the real credential store backend).
//
// usage: node tree_e2e.mjs HARNESS FAKE_BROWSER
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One run of the program under the harness.
class Harness {
  constructor(env, serverPort) {
    this.nextId = 1;
    this.waiting = new Map();
    this.proc = spawn(harnessPath, ['--opener', browserPath, '--credentials', 'real', '--server-port', String(serverPort)],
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

  async end() {
    this.proc.stdin.end();
    return this.exited;
  }
}

const provider = new OAuth2Server();
await provider.issuer.keys.generate('RS256');
provider.service.on('beforeTokenSigning', (token) => {
  if (token.payload.aud === undefined) return;
  Object.assign(token.payload, { email: 'tree.person@example.com', email_verified: true, name: 'Tree Person' });
});
await provider.start(0, '127.0.0.1');
const base = `http://127.0.0.1:${provider.address().port}`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelva-tree-e2e-'));
const settings = path.join(dir, 'config.json');
fs.writeFileSync(settings, JSON.stringify({
  google_client_id: 'e2e-client.apps.example',
  google_client_secret: 'e2e-secret-7a2f',
  google_auth_endpoint: `${base}/authorize`,
  google_token_endpoint: `${base}/token`,
  google_issuers: [provider.issuer.url],
}));
const env = { ...process.env, ZELVA_CONFIG: settings };
const text = 'Standup moved to 9:30\nThe team agreed on Tuesdays and Thursdays.';

try {
  // First start: sign in, then build a small tree.
  let h = new Harness(env, await freePort());
  check('signed out, stores are refused', (await h.call('list_zelvas')).err === 'not signed in');
  const signIn = await h.call('start_sign_in', {}, 60_000);
  check('sign-in answers the user', signIn.ok?.email === 'tree.person@example.com', signIn);
  const created = await h.call('create_zelva', { displayName: 'Life' });
  check('a new store is not active', created.ok?.is_active === false, created);
  const storeId = created.ok?.id;
  const opened = await h.call('open_zelva', { zelvaId: storeId });
  check('opening makes it active', opened.ok?.is_active === true && opened.ok?.id === storeId, opened);
  const nabha = await h.call('create_nabha', { name: ' personal ', template: 'enterprise' });
  check('nabha seeded from Enterprise', nabha.ok?.name === 'personal' && nabha.ok?.template === 'enterprise', nabha);
  const tops = await h.call('list_children', { parentId: null });
  check('eight SURYAs', tops.ok?.length === 8 && tops.ok[0].name === 'Work', tops);
  const ninth = await h.call('create_graha_under', { name: 'Ninth' });
  check('the ninth top-level node is refused',
        ninth.err === 'Cannot create — parent is full (8 children max). ZELVA caps width at 8.', ninth);
  const subs = await h.call('list_children', { parentId: tops.ok?.[0]?.id });
  const dayJob = subs.ok?.find((n) => n.name === 'Day Job');
  check('Work has Day Job at position 1', dayJob?.position === 1, subs);
  const fact = await h.call('add_fact_under_node', { parentId: dayJob?.id, content: `  ${text}\n` });
  check('a text is added as a node', typeof fact.ok === 'string' && fact.ok.startsWith('g_'), fact);
  check('flavour set', (await h.call('set_ui_flavor', { flavor: 'cosmic' })).ok === null);
  const status = await h.call('get_status');
  check('status shows the open store', status.ok?.schema_initialized === true &&
        status.ok?.active_zelva_path?.endsWith(`${storeId}.db`), status);
  check('first run ends cleanly', (await h.end()) === 0, h.stderr);

  // Second start: the session restore opens the same store again.
  h = new Harness(env, await freePort());
  let summary = null;
  for (let i = 0; i < 75 && summary === null; i += 1) {
    summary = (await h.call('get_active_zelva_summary')).ok ?? null;
    if (summary === null) await sleep(200);
  }
  check('restart opens the store', summary?.id === storeId && summary?.is_active === true, summary);
  check('flavour kept', (await h.call('get_ui_flavor')).ok === 'cosmic');
  const facts = await h.call('list_facts_under_surya', { suryaId: dayJob?.id });
  check('the text reads back', facts.ok?.length === 1 && facts.ok[0].content === text &&
        facts.ok[0].name === 'Standup moved to 9:30', facts);
  const removed = await h.call('delete_graha', { grahaId: dayJob?.id });
  check('deleting Day Job counts its subtree', removed.ok === 2, removed);
  const wiped = await h.call('wipe_and_clean_all_zelvas');
  check('wipe counts the store', wiped.ok === 1, wiped);
  check('nothing active after the wipe', (await h.call('get_active_zelva_summary')).ok === null);
  check('the store file is gone', !fs.existsSync(status.ok?.active_zelva_path ?? '/'), status.ok);
  check('second run ends cleanly', (await h.end()) === 0, h.stderr);
} catch (e) {
  failed += 1;
  console.error(`FAILED: ${e.message}`);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
