// The command language end to end through the harness: sign in against an
// independent OpenID provider (oauth2-mock-server), then make, open and fill a
// store with typed lines only, and read the answers the page would get.
//
// usage: node lang_e2e.mjs HARNESS FAKE_BROWSER
import fs from 'node:fs';
import { Checks, Harness as HarnessRun, freePorts, privateHome, startProviderAndSettings } from '../support/harness_e2e.mjs';

const [harnessPath, browserPath] = process.argv.slice(2);
const checks = new Checks();
const check = checks.check.bind(checks);

// The harness with the in-memory credential store, plus one-line language calls.
class Harness extends HarnessRun {
  constructor(env, ports) {
    super(harnessPath, browserPath, env, ports, 'memory');
  }

  lang(query) { return this.call('run_zelvalang', { query }); }
}

const { provider, dir, env: providerEnv } = await startProviderAndSettings(
  { email: 'lang.person@example.com', email_verified: true, name: 'Lang Person' }, 'e2e-secret-3c1d');
const env = privateHome(providerEnv, dir);

try {
  const h = new Harness(env, await freePorts());
  const signedOut = await h.lang('create zelva Life');
  check('signed out, no store is made', signedOut.err === 'not signed in — sign in with Google first', signedOut);
  const signIn = await h.call('start_sign_in');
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

  const long = await h.lang(`add ${'w'.repeat(10_000)} to Spouse`);
  check('a text of 10,000 characters is stored whole',
        long.ok?.message === `Added fact #2 under "Spouse" — "${'w'.repeat(80)}"`, long.ok?.message ?? long.err?.slice(0, 80));
  const children = await h.lang('list children of Spouse');
  check('as one more node', children.ok?.message === '"Spouse" has 2 child node(s)', children);
  const keep = await h.lang('delete “Work”');
  check('default SURYAs are kept',
        keep.ok?.message === 'Cannot delete a default SURYA. Use `rename` instead.', keep);
  check('run ends cleanly', (await h.end()) === 0, h.stderr);
} catch (e) {
  check(`no exception (${e.message})`, false);
} finally {
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

checks.finish();
