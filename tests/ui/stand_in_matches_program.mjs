// The page tests' stand-in of the program (page_harness.mjs) against the
// program itself: every answer the stand-in gives must have the shape of the
// real program's answer to the same command — the same keys, recursively,
// with values of the same JSON type — so the page is tested against what it
// will really get.
//
// The program runs under the harness on a private HOME, signed in through an
// independent OpenID provider (oauth2-mock-server), with the fake model
// server as its model server, a store, two seeded nabhas and a note whose
// pronoun the extraction leaves open.
//
// usage: node stand_in_matches_program.mjs HARNESS FAKE_BROWSER FAKE_MODEL_SERVER
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { Checks, Harness, freePorts, privateHome, sleep, startProviderAndSettings } from '../support/harness_e2e.mjs';
import { STAND_IN_SAMPLES, defaultAnswers } from './page_harness.mjs';
import { SQL_EXAMPLES } from '../../ui/src/pages/sql_examples.js';

const [harnessPath, browserPath, modelServerPath] = process.argv.slice(2);
const checks = new Checks();
const check = checks.check.bind(checks);

const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

// Where `stand` differs in shape from `real`: keys one has and the other
// lacks, and values of another JSON type (null stands for any value the
// program may leave empty, and is matched by it). Arrays compare their first
// elements.
export function shapeDifferences(stand, real, path = '') {
  const out = [];
  const ks = kind(stand);
  const kr = kind(real);
  if (ks === 'null' || kr === 'null') return out;
  if (ks !== kr) return [`${path || '(answer)'}: ${ks} where the program answers ${kr}`];
  if (ks === 'array') {
    if (stand.length > 0 && real.length > 0) out.push(...shapeDifferences(stand[0], real[0], `${path}[0]`));
    return out;
  }
  if (ks !== 'object') return out;
  for (const k of Object.keys(real)) if (!(k in stand)) out.push(`${path}.${k}: missing in the stand-in`);
  for (const k of Object.keys(stand)) {
    if (!(k in real)) out.push(`${path}.${k}: the program has no such key`);
    else out.push(...shapeDifferences(stand[k], real[k], `${path}.${k}`));
  }
  return out;
}

function startModelServer(port) {
  const proc = spawn(modelServerPath, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', () => reject(new Error('fake model server ended before listening')));
  });
  return { proc, url };
}

async function until(probe, done, timeoutMs = 90_000) {
  const end = Date.now() + timeoutMs;
  let value = await probe();
  while (!done(value) && Date.now() < end) {
    await sleep(200);
    value = await probe();
  }
  return value;
}

const { provider, dir, env: providerEnv } = await startProviderAndSettings(
  { email: 'stand.in@example.com', email_verified: true, name: 'Stand In' }, 'e2e-secret-41c7',
  { dev_emails: ['stand.in@example.com'] });
const env = privateHome(providerEnv, dir);
const ports = await freePorts();
const model = startModelServer(ports.model);
let h = null;

try {
  await model.url;
  h = new Harness(harnessPath, browserPath, env, ports, 'memory');
  const real = {};
  const ask = async (cmd, args = {}) => {
    const reply = await h.call(cmd, args);
    check(`${cmd} answers`, 'ok' in reply, reply);
    return reply.ok;
  };
  const signedIn = (await h.call('start_sign_in')).ok;
  check('signed in', signedIn?.email === 'stand.in@example.com', signedIn);
  const created = await ask('create_zelva', { displayName: 'Notes', template: 'empty' });
  await ask('open_zelva', { zelvaId: created?.id });
  await ask('create_nabha', { name: 'personal', template: 'enterprise' });
  await ask('create_nabha', { name: 'work', template: 'developer' });
  const added = await ask('run_zelvalang', { query: 'add "She booked the flights to Lisbon." to "Day Job"' });
  check('a note added', added?.ok === true, added);
  // The extraction leaves "she" open; the inbox then has a row to compare.
  await until(() => h.call('list_unresolved_ashrus'), (r) => (r.ok ?? []).length > 0);

  const ARGS = {
    list_children: { parentId: null },
    list_known_names: { prefix: null },
    detect_engine_state: { preferredModel: 'gemma3:4b' },
  };
  const answers = defaultAnswers();
  for (const [cmd, stand] of Object.entries(answers)) {
    // Commands that change the store or start the set-up are compared by
    // their samples only.
    if (['start_engine_bootstrap', 'set_ui_flavor'].includes(cmd)) continue;
    if (!(cmd in real)) real[cmd] = await ask(cmd, ARGS[cmd] ?? {});
    const value = typeof stand === 'function' ? stand(ARGS[cmd] ?? {}) : stand;
    const diff = shapeDifferences(value, real[cmd]);
    check(`the stand-in's ${cmd} has the program's shape`, diff.length === 0, { diff, program: real[cmd] });
  }
  // With two nabhas the top level holds the nodes of both, each naming its
  // own nabha (the page groups them by it).
  const nabhaIds = (real.list_nabhas ?? []).map((n) => n.id);
  const owners = new Set((real.list_children ?? []).map((n) => n.nabha_id));
  check('the top-level nodes name both nabhas, and no other',
    nabhaIds.length === 2 && owners.size === 2 && nabhaIds.every((id) => owners.has(id)),
    { nabhas: real.list_nabhas, top: real.list_children });
  // Answers the stand-in gives only in some tests, shaped after the program's.
  real.run_zelvalang = added;
  for (const [cmd, samples] of Object.entries(STAND_IN_SAMPLES)) {
    if (!(cmd in real)) real[cmd] = await ask(cmd, ARGS[cmd] ?? {});
    for (const sample of samples) {
      const diff = shapeDifferences(sample, real[cmd]);
      check(`a sample answer of ${cmd} has the program's shape`, diff.length === 0, { diff, program: real[cmd] });
    }
  }
  // Every built-in example of the developer console runs on master.db or on
  // the person's own store, whichever holds its tables; the recent facts
  // example lists the fact the extraction made.
  for (const ex of SQL_EXAMPLES) {
    const onMaster = await h.call('dev_sql_query', { db: 'master', sql: ex.sql });
    const onStore = await h.call('dev_sql_query', { db: created?.id, sql: ex.sql });
    check(`the console example "${ex.label}" runs`, 'ok' in onMaster || 'ok' in onStore,
      { master: onMaster.err, store: onStore.err });
  }
  const recentFacts = SQL_EXAMPLES.find((ex) => ex.label === 'Recent ASHRU');
  const recent = await h.call('dev_sql_query', { db: created?.id, sql: recentFacts?.sql ?? '' });
  check('the recent facts example lists the extracted facts', (recent.ok?.row_count ?? 0) > 0, recent);
  check('the program ends cleanly', (await h.end()) === 0, h.stderr);
  h = null;
} catch (e) {
  check(`no exception (${e.message})`, false);
} finally {
  if (h) h.proc.kill();
  model.proc.kill();
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

checks.finish();
