// The help page's assistant configuration, run as an assistant would run it:
// the `mcp-remote` bridge (pinned in package.json) started with the command
// and arguments the page shows, with the address pointed at the program's
// local server on a free port. Over the bridge's standard input and output it
// initializes and lists the tools, which must be the server's eight.
//
// usage: node mcp_remote_e2e.mjs HARNESS
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { ASSISTANT_CONFIG } from '../../ui/src/help/help_content.js';
import { Checks, Harness, PATIENCE_MS, freePorts, waitFor } from '../support/harness_e2e.mjs';

const [harnessPath] = process.argv.slice(2);
const repoRoot = path.join(import.meta.dirname, '..', '..');
const checks = new Checks();
const check = checks.check.bind(checks);

// Program and bridge both get a fresh HOME: the bridge keeps its state in ~/.mcp-auth.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zelva-mcp-remote-'));
const env = { ...process.env, HOME: home };
for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'ZELVA_CONFIG']) delete env[k];

const ports = await freePorts();
const port = ports.server;
const program = new Harness(harnessPath, '/bin/true', env, ports, 'memory');
let bridge = null;
try {
  let up = true;
  await program.serverUp(port).catch((e) => { up = false; check('the local server answers', false, e.message); });
  if (!up) throw new Error(`the program did not start: ${program.stderr}`);

  const config = JSON.parse(ASSISTANT_CONFIG);
  const server = config.mcpServers.zelva;
  check('the page shows the mcp-remote bridge', server.command === 'npx' && server.args.includes('mcp-remote'), server);
  const args = server.args.map((a) => a.replace('http://127.0.0.1:4096/', `http://127.0.0.1:${port}/`));
  // The page's `npx -y mcp-remote ADDRESS` runs the pinned bridge from the
  // project's own node_modules here, on the Node.js running this test: npx's
  // own start-up (package resolution) is no part of what is tested, and on a
  // busy machine it alone can outlast the test's waits.
  const bridgeAt = args.indexOf('mcp-remote');
  check('the page names the bridge package', bridgeAt >= 0, server.args);
  const pkgDir = path.join(repoRoot, 'node_modules', 'mcp-remote');
  const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
  const bin = path.join(pkgDir, typeof pkg.bin === 'string' ? pkg.bin : pkg.bin['mcp-remote']);
  // The bridge reads its input once it has reached the server and says so.
  // The server keeps an idle connection twice as long as it tells clients
  // to, but a bridge whose event loop stalls for longer still (its start on
  // a very busy machine) may send on one the server has closed (undici:
  // "other side closed") and give up; an assistant starts it again, and so
  // does this test.
  let bridgeLog = '';
  let bridgeEnded = false;
  for (let attempt = 1; ; attempt += 1) {
    bridgeLog = '';
    bridgeEnded = false;
    bridge = spawn(process.execPath, [bin, ...args.slice(bridgeAt + 1)], {
      cwd: repoRoot, env, stdio: ['pipe', 'pipe', 'pipe'],
    });
    bridge.stderr.on('data', (d) => { bridgeLog += d; });
    bridge.on('exit', () => { bridgeEnded = true; });
    try {
      await waitFor('the bridge ready', () => bridgeLog.includes('Proxy established successfully'),
                    { gaveUp: () => bridgeEnded });
      break;
    } catch (e) {
      if (attempt < 3 && bridgeEnded && bridgeLog.includes('other side closed')) continue;
      throw new Error(`${e.message}; bridge said: ${bridgeLog}`);
    }
  }
  const waiting = new Map();
  readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.id !== undefined && waiting.has(msg.id)) waiting.get(msg.id)(msg);
  });
  const request = (id, method, params) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${method}: no answer; bridge said: ${bridgeLog}`)), PATIENCE_MS);
    waiting.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
    bridge.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  });

  const init = await request(1, 'initialize', {
    protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'zelva-test', version: '1.0.0' },
  });
  check('initialize answered through the bridge', init.result?.serverInfo !== undefined, init);
  bridge.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  const list = await request(2, 'tools/list', {});
  const names = (list.result?.tools ?? []).map((t) => t.name).sort();
  check('the eight tools are listed', JSON.stringify(names) === JSON.stringify([
    'zelva_compute_embeddings', 'zelva_converse', 'zelva_create', 'zelva_create_graha', 'zelva_create_nabha',
    'zelva_ingest_patra', 'zelva_search_memory', 'zelva_supersede_node',
  ]), { names, bridgeLog });
} catch (e) {
  check('the bridge run', false, String(e));
} finally {
  bridge?.kill();
  await program.end();
  fs.rmSync(home, { recursive: true, force: true });
}
checks.finish();
