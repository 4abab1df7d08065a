// End-to-end use of the memory tree through the harness: sign in against an
// independent OpenID provider (oauth2-mock-server), create and open a store,
// seed a nabha, add a text under a node and read it back, set the flavour;
// restart and find the same store open with its text and flavour; then wipe
// the user's stores. Run inside a private keyring (the session survives the
// restart through the real credential store backend).
//
// usage: node tree_e2e.mjs HARNESS FAKE_BROWSER
import fs from 'node:fs';
import { Checks, Harness as HarnessRun, freePorts, startProviderAndSettings } from '../support/harness_e2e.mjs';

const [harnessPath, browserPath] = process.argv.slice(2);
const checks = new Checks();
const check = checks.check.bind(checks);

class Harness extends HarnessRun {
  constructor(env, ports) {
    super(harnessPath, browserPath, env, ports);
  }
}

const { provider, dir, env } = await startProviderAndSettings({ email: 'tree.person@example.com', email_verified: true, name: 'Tree Person' }, 'e2e-secret-7a2f');
const text = 'Standup moved to 9:30\nThe team agreed on Tuesdays and Thursdays.';

try {
  // First start: sign in, then build a small tree.
  let h = new Harness(env, await freePorts());
  check('signed out, stores are refused', (await h.call('list_zelvas')).err === 'not signed in');
  const signIn = await h.call('start_sign_in');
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
  h = new Harness(env, await freePorts());
  await h.call('get_active_zelva_summary');  // start-up is done: the restore has begun
  await h.threadEnded('session-restore');
  const summary = (await h.call('get_active_zelva_summary')).ok ?? null;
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
  check(`no exception (${e.message})`, false);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

checks.finish();
