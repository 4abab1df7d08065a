// End-to-end sign-in against an independent OpenID provider
// (oauth2-mock-server): sign in through the harness, restart and find the
// session restored from the credential store, sign out, restart and find
// nobody signed in. Run inside a private keyring (the real credential store
// backend keeps the entries between the harness runs).
//
// usage: node sign_in_e2e.mjs HARNESS FAKE_BROWSER
import fs from 'node:fs';
import { Checks, Harness as HarnessRun, freePorts, startProviderAndSettings } from '../support/harness_e2e.mjs';

const [harnessPath, browserPath] = process.argv.slice(2);
const checks = new Checks();
const check = checks.check.bind(checks);

class Harness extends HarnessRun {
  constructor(env, ports) {
    super(harnessPath, browserPath, env, ports);
    this.ports = ports;
  }
}

const { provider, dir, env } = await startProviderAndSettings({ email: 'E2E.Person@Example.com', email_verified: true, name: 'E2E Person' }, 'e2e-secret-5d1c', { dev_emails: ['e2e.person@example.com'] });
const NOBODY = 'No one is signed in to ZELVA. Open the ZELVA window and sign in.';

// One JSON-RPC message to the running program's MCP endpoint; the parsed
// reply, once the server listens.
async function mcp(h, method, params) {
  const request = {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  };
  await h.serverUp(h.ports.server);
  return (await fetch(`http://127.0.0.1:${h.ports.server}/mcp`, request)).json();
}

const expected = { user_id: 'g_johndoe', google_id: 'johndoe', email: 'e2e.person@example.com', name: 'E2E Person', is_dev: true };

try {
  // First start: sign in through the browser.
  let h = new Harness(env, await freePorts());
  const signIn = await h.call('start_sign_in');
  check('sign-in answers the session user', JSON.stringify(signIn.ok) === JSON.stringify(expected), signIn);
  const who = await h.call('get_signed_in_user');
  check('the session holds the user', JSON.stringify(who.ok) === JSON.stringify(expected), who);
  check('first run ends cleanly', (await h.end()) === 0, h.stderr);
  check('the client secret is never logged', !h.stderr.includes('e2e-secret-5d1c'), h.stderr);

  // Second start: the session comes back without a browser.
  h = new Harness(env, await freePorts());
  await h.call('get_signed_in_user');  // start-up is done: the restore has begun
  await h.threadEnded('session-restore');
  const restored = (await h.call('get_signed_in_user')).ok ?? null;
  check('restart restores the session', JSON.stringify(restored) === JSON.stringify(expected), restored);
  const listed = await mcp(h, 'resources/list');
  check('a restored session opens the memory to assistants', Array.isArray(listed.result?.resources), listed);
  const out = await h.call('sign_out');
  check('sign-out answers null', out.ok === null && !('err' in out), out);
  const after = await h.call('get_signed_in_user');
  check('nobody is signed in after sign-out', after.ok === null, after);
  const refused = await mcp(h, 'tools/call', { name: 'zelva_search_memory', arguments: {} });
  check('after sign-out the tools refuse', refused.result?.isError === true &&
        refused.result.content?.[0]?.text === NOBODY, refused);
  const unlisted = await mcp(h, 'resources/list');
  check('and the stores are not listed', unlisted.error?.message === NOBODY, unlisted);
  check('second run ends cleanly', (await h.end()) === 0, h.stderr);

  // Third start: nothing to restore, and nothing said about it.
  h = new Harness(env, await freePorts());
  await h.call('get_signed_in_user');  // start-up is done: the restore has begun
  await h.threadEnded('session-restore');
  const none = await h.call('get_signed_in_user');
  check('after sign-out a restart restores nothing', none.ok === null, none);
  const closed = await mcp(h, 'tools/call', { name: 'zelva_search_memory', arguments: {} });
  check('nor opens the memory to assistants', closed.result?.content?.[0]?.text === NOBODY, closed);
  check('third run ends cleanly', (await h.end()) === 0, h.stderr);
  check('a restore with nothing stored is quiet', !h.stderr.includes('[session_persistence]'), h.stderr);
} catch (e) {
  check(`no exception (${e.message})`, false);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

checks.finish();
