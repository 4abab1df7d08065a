// End-to-end sign-in against an independent OpenID provider
// (oauth2-mock-server): sign in through the harness, restart and find the
// session restored from the credential store, sign out, restart and find
// nobody signed in. Run inside a private keyring (the real credential store
// backend keeps the entries between the harness runs).
//
// usage: node sign_in_e2e.mjs HARNESS FAKE_BROWSER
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
  Object.assign(token.payload, { email: 'E2E.Person@Example.com', email_verified: true, name: 'E2E Person' });
});
await provider.start(0, '127.0.0.1');
const base = `http://127.0.0.1:${provider.address().port}`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelva-e2e-'));
const settings = path.join(dir, 'config.json');
fs.writeFileSync(settings, JSON.stringify({
  google_client_id: 'e2e-client.apps.example',
  google_client_secret: 'e2e-secret-5d1c',
  google_auth_endpoint: `${base}/authorize`,
  google_token_endpoint: `${base}/token`,
  google_issuers: [provider.issuer.url],
  dev_emails: ['e2e.person@example.com'],
}));
const env = { ...process.env, ZELVA_CONFIG: settings };
const expected = { user_id: 'g_johndoe', google_id: 'johndoe', email: 'e2e.person@example.com', name: 'E2E Person', is_dev: true };

try {
  // First start: sign in through the browser.
  let h = new Harness(env, await freePort());
  const signIn = await h.call('start_sign_in', {}, 60_000);
  check('sign-in answers the session user', JSON.stringify(signIn.ok) === JSON.stringify(expected), signIn);
  const who = await h.call('get_signed_in_user');
  check('the session holds the user', JSON.stringify(who.ok) === JSON.stringify(expected), who);
  check('first run ends cleanly', (await h.end()) === 0, h.stderr);
  check('the client secret is never logged', !h.stderr.includes('e2e-secret-5d1c'), h.stderr);

  // Second start: the session comes back without a browser.
  h = new Harness(env, await freePort());
  let restored = null;
  for (let i = 0; i < 75 && restored === null; i += 1) {
    const answer = await h.call('get_signed_in_user');
    restored = answer.ok ?? null;
    if (restored === null) await sleep(200);
  }
  check('restart restores the session', JSON.stringify(restored) === JSON.stringify(expected), restored);
  const out = await h.call('sign_out');
  check('sign-out answers null', out.ok === null && !('err' in out), out);
  const after = await h.call('get_signed_in_user');
  check('nobody is signed in after sign-out', after.ok === null, after);
  check('second run ends cleanly', (await h.end()) === 0, h.stderr);

  // Third start: nothing to restore, and nothing said about it.
  h = new Harness(env, await freePort());
  await sleep(1500);
  const none = await h.call('get_signed_in_user');
  check('after sign-out a restart restores nothing', none.ok === null, none);
  check('third run ends cleanly', (await h.end()) === 0, h.stderr);
  check('a restore with nothing stored is quiet', !h.stderr.includes('[session_persistence]'), h.stderr);
} catch (e) {
  failed += 1;
  console.error(`FAILED: ${e.message}`);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
