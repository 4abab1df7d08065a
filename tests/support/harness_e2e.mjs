// Shared pieces of the end-to-end tests that drive the program through the
// headless harness against an independent OpenID provider (oauth2-mock-server).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';

// Counts checks; a failed one is printed with its detail.
export class Checks {
  constructor() {
    this.passed = 0;
    this.failed = 0;
  }

  check(what, cond, detail) {
    if (cond) {
      this.passed += 1;
    } else {
      this.failed += 1;
      console.error(`FAILED: ${what}${detail === undefined ? '' : ` — ${JSON.stringify(detail)}`}`);
    }
  }

  // Prints the closing line and ends the process with the outcome.
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed === 0 ? 0 : 1);
  }
}

// A free port for the program's local server and one for its model server.
export async function freePorts() {
  return { server: await freePort(), model: await freePort() };
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bound of every wait for something the program or a helper does: ample
// for a machine running eight times the work it has cores for, and reached
// only when what is awaited never comes.
export const PATIENCE_MS = 240_000;

// Resolves with the first truthy value of `probe()` (which may be async and
// may throw while what it looks for is not there yet); throws once `timeoutMs`
// passed, or at once when `gaveUp()` says it can no longer come.
export async function waitFor(what, probe, { timeoutMs = PATIENCE_MS, gaveUp = () => false } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      // not there yet
    }
    if (gaveUp()) throw new Error(`${what}: it can no longer come`);
    if (Date.now() > end) throw new Error(`${what}: not seen in ${timeoutMs} ms`);
    await sleep(100);
  }
}

// One run of the program under the harness, with the given credential store
// ('real' or 'memory'), the fake browser as its opener, its local server on
// `ports.server` and its model server on `ports.model` (where nothing
// listens unless `extraArgs` names a `--model-server` of its own; further
// flags follow in `extraArgs`); calls are matched to answers by id.
export class Harness {
  constructor(harnessPath, browserPath, env, ports, credentials = 'real', extraArgs = []) {
    this.nextId = 1;
    this.waiting = new Map();
    const modelServer = extraArgs.includes('--model-server')
      ? [] : ['--model-server', `http://127.0.0.1:${ports.model}`];
    this.proc = spawn(harnessPath, ['--opener', browserPath, '--credentials', credentials,
                                    '--server-port', String(ports.server),
                                    ...modelServer, ...extraArgs],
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
    this.exitCode = null;
    this.exited = new Promise((r) => this.proc.on('exit', (code) => { this.exitCode = code ?? -1; r(code); }));
  }

  // Resolves once the program's local server on `port` answers its health route.
  async serverUp(port) {
    await waitFor(`the local server on port ${port}`,
                  async () => (await fetch(`http://127.0.0.1:${port}/api/health`)).ok,
                  { gaveUp: () => this.exitCode !== null });
  }

  call(cmd, args = {}, timeoutMs = PATIENCE_MS) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${cmd}: no answer in ${timeoutMs} ms`)), timeoutMs);
      this.waiting.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
      this.proc.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  // Resolves once no thread of the program carries `name` (the program names
  // its background threads when it starts them, so a thread started before the
  // last answer is seen here until it ends).
  async threadEnded(name, timeoutMs = PATIENCE_MS) {
    const end = Date.now() + timeoutMs;
    const tasks = `/proc/${this.proc.pid}/task`;
    const running = () => fs.readdirSync(tasks).some((t) => {
      try {
        return fs.readFileSync(`${tasks}/${t}/comm`, 'utf8').trim() === name;
      } catch {
        return false;  // the thread ended while we looked
      }
    });
    while (running()) {
      if (Date.now() > end) throw new Error(`thread ${name} still running after ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  async end() {
    this.proc.stdin.end();
    return this.exited;
  }
}

// Starts an OpenID provider whose ID tokens carry `claims`, and writes a
// settings file in a fresh temporary folder that points the program at it.
// `claims` may also be a list of people who sign in in turn: the n-th sign-in
// (an authorization-code grant) is the n-th person's (the last one's from
// then on), and a refresh is the person who signed in last. Give each person
// their own `sub`.
// Returns { provider, dir, env } ; `extraSettings` are merged into the file.
export async function startProviderAndSettings(claims, clientSecret, extraSettings = {}) {
  const provider = new OAuth2Server();
  await provider.issuer.keys.generate('RS256');
  const people = Array.isArray(claims) ? claims : [claims];
  let signIns = 0;
  const personOf = new WeakMap();  // token request -> the person it signs
  provider.service.on('beforeTokenSigning', (token, req) => {
    if (token.payload.aud === undefined) return;
    if (!personOf.has(req)) {
      if (req.body?.grant_type === 'authorization_code') signIns += 1;
      personOf.set(req, people[Math.min(Math.max(signIns, 1), people.length) - 1]);
    }
    Object.assign(token.payload, personOf.get(req));
  });
  await provider.start(0, '127.0.0.1');
  const base = `http://127.0.0.1:${provider.address().port}`;

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelva-e2e-'));
  const settings = path.join(dir, 'config.json');
  fs.writeFileSync(settings, JSON.stringify({
    google_client_id: 'e2e-client.apps.example',
    google_client_secret: clientSecret,
    google_auth_endpoint: `${base}/authorize`,
    google_token_endpoint: `${base}/token`,
    google_issuers: [provider.issuer.url],
    ...extraSettings,
  }));
  const env = { ...process.env, ZELVA_CONFIG: settings };
  return { provider, dir, env };
}

// `env` with HOME set to `dir` and the XDG folders unset, so that the program
// keeps its data, logs and settings under `dir`.
export function privateHome(env, dir) {
  const out = { ...env, HOME: dir };
  delete out.XDG_DATA_HOME;
  delete out.XDG_STATE_HOME;
  delete out.XDG_CONFIG_HOME;
  return out;
}
