// An assistant's whole road through the MCP endpoint with the official
// TypeScript SDK client: a store and a templated nabha, two notes (one under
// a named node, one routed by path embeddings), extraction, search, a
// correction and its extraction, a question answered in prose from the notes,
// and the question again once the model server has stopped. The program runs
// under the harness on a private HOME; the fake model server runs as a
// program of its own, so that it can be stopped.
//
// usage: node mcp_tools_e2e.mjs HARNESS FAKE_BROWSER FAKE_MODEL_SERVER
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Checks, Harness as HarnessRun, PATIENCE_MS, freePorts, privateHome, sleep, startProviderAndSettings } from '../support/harness_e2e.mjs';

const [harnessPath, browserPath, modelServerPath] = process.argv.slice(2);
const checks = new Checks();
const check = checks.check.bind(checks);
const SEP = ' \u203A ';

// The fake model server program on `port`; `url` resolves once it prints its address.
function startModelServer(port) {
  const proc = spawn(modelServerPath, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r(signal ?? code)));
  const url = new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', () => reject(new Error('fake model server ended before listening')));
  });
  return { proc, exited, url };
}

// One tool call: the parsed value of a success, or { error } with the text of a tool error.
async function tool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text ?? '';
  return result.isError ? { error: text } : JSON.parse(text);
}

// Polls `probe` until `done(value)` holds, for at most `timeoutMs`; answers the last value.
async function until(probe, done, timeoutMs = PATIENCE_MS) {
  const end = Date.now() + timeoutMs;
  let value = await probe();
  while (!done(value) && Date.now() < end) {
    await sleep(100);
    value = await probe();
  }
  return value;
}

// The embedding-search match for root item `id` whose best child item (one
// that extraction made) is named, if any.
const extractedMatch = (found, id) =>
  found.engine === 'smart_cosine' && (found.matches ?? []).find((m) => m.id === id && m.best_baby_patra_id);

const { provider, dir, env: providerEnv } = await startProviderAndSettings(
  { email: 'mcp.person@example.com', email_verified: true, name: 'Mcp Person' }, 'e2e-secret-5e9b');
const env = privateHome(providerEnv, dir);
const ports = await freePorts();
const model = startModelServer(ports.model);
let h = null;
let client = null;

try {
  const modelUrl = await model.url;
  h = new HarnessRun(harnessPath, browserPath, env, ports, 'memory');
  const signIn = await h.call('start_sign_in');
  check('sign-in answers the user', signIn.ok?.email === 'mcp.person@example.com', signIn);

  client = new Client({ name: 'zelva-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${ports.server}/mcp`)));
  const listed = await client.listTools();
  check('the catalogue lists the three tools',
        ['zelva_ingest_patra', 'zelva_supersede_node', 'zelva_converse'].every((n) => listed.tools.some((t) => t.name === n)),
        listed.tools.map((t) => t.name));

  const store = await tool(client, 'zelva_create', { name: 'Life' });
  check('a store is created', typeof store.zelva_id === 'string', store);
  const opened = await h.call('open_zelva', { zelvaId: store.zelva_id });
  check('and opened in the program', opened.ok?.is_active === true, opened);

  const nabha = await tool(client, 'zelva_create_nabha', { name: 'work life', template: 'enterprise' });
  check('a nabha seeded from its template', nabha.seeded_grahas === 72, nabha);

  const hinted = await tool(client, 'zelva_ingest_patra', {
    content: 'Standup moved to 9:30.\r\nThe team meets on Tuesdays.', hint: 'day job' });
  check('a hinted note goes under Day Job', hinted.auto_routed === false && hinted.extraction_status === 'pending' &&
        hinted.parent_path === `Work${SEP}Day Job${SEP}Standup moved to 9:30.` && hinted.position === 1, hinted);

  // Routing compares the note's embedding with the paths of the two upper
  // levels. The fake embeds words and their trigrams, so this note (sharing
  // "medical" with "Health › Medical") is nearest to that node, well ahead of
  // the top-level nodes, whose eight children leave no room.
  const routedText = 'Dentist checkup on Friday, a medical visit.';
  const unrouted = await tool(client, 'zelva_ingest_patra', { content: routedText, auto_route: true });
  check('routing needs path embeddings first', unrouted.error?.startsWith('auto_route failed: '), unrouted);
  const embedded = await tool(client, 'zelva_compute_embeddings');
  check('path embeddings computed for every node', embedded.computed >= 72 && embedded.failed === 0, embedded);
  const routed = await tool(client, 'zelva_ingest_patra', { content: routedText, auto_route: true });
  check('an auto-routed note goes under the nearest path', routed.auto_routed === true &&
        routed.extraction_status === 'pending' && routed.parent_path === `Health${SEP}Medical${SEP}${routedText}` &&
        routed.position === 1, routed);

  const drained = await until(() => h.call('get_extraction_queue'), (q) => q.ok === 0);
  check('extraction takes both notes', drained.ok === 0, drained);

  const standup = await tool(client, 'zelva_search_memory', { query: 'standup moved' });
  check('search finds the hinted note by what extraction made of it', extractedMatch(standup, hinted.patra_id), standup);
  const dentist = await tool(client, 'zelva_search_memory', { query: 'dentist checkup' });
  check('search finds the routed note by what extraction made of it', extractedMatch(dentist, routed.patra_id), dentist);

  const correctedText = 'Standup moved to 10:15. The team meets on Wednesdays.';
  const corrected = await tool(client, 'zelva_supersede_node', {
    old_patra_id: hinted.patra_id, new_content: correctedText });
  check('the note is superseded', corrected.supersedes === hinted.patra_id &&
        typeof corrected.new_patra_id === 'string' && corrected.new_patra_id !== hinted.patra_id &&
        corrected.graha_path === `Work${SEP}Day Job${SEP}${correctedText}`, corrected);
  const extractedAgain = await until(() => tool(client, 'zelva_search_memory', { query: 'team meets on wednesdays' }),
                                     (r) => extractedMatch(r, corrected.new_patra_id));
  check('the successor is extracted and found', extractedMatch(extractedAgain, corrected.new_patra_id), extractedAgain);

  // Converse runs the same search on the trimmed question and numbers what it found.
  const shown = await tool(client, 'zelva_search_memory', { query: 'dentist checkup' });
  const asked = (await fetch(`${modelUrl}/__fake/requests`).then((r) => r.json())).length;
  const answer = await tool(client, 'zelva_converse', { question: '  dentist checkup  ' });
  const shownIds = (shown.matches ?? []).slice(0, 8).map((m) => m.id);
  check('converse answers prose citing the ids it was shown', typeof answer.answer === 'string' &&
        /\[1\]/.test(answer.answer) && answer.model === 'gemma3:1b' && answer.top_k === shownIds.length &&
        shownIds.includes(routed.patra_id) && JSON.stringify(answer.citations) === JSON.stringify(shownIds),
        { answer, shown });
  check('converse says the data stayed on this computer',
        answer.note === 'prose generated locally via Ollama — your ZELVA data never left your computer', answer);
  const generations = (await fetch(`${modelUrl}/__fake/requests`).then((r) => r.json()))
    .slice(asked).filter((r) => r.path === '/api/generate').map((r) => JSON.parse(r.body));
  const prompt = generations.at(-1)?.prompt ?? '';
  check('the model was shown those entries, numbered, and the question', generations.length === 1 &&
        generations[0].model === 'gemma3:1b' &&
        (shown.matches ?? []).slice(0, 8).every((m, i) => prompt.includes(`\n[${i + 1}] (${m.parent_path}) ${m.preview}\n`)) &&
        prompt.includes('\nUSER QUESTION: dentist checkup\n'), generations);

  model.proc.kill('SIGTERM');
  await model.exited;
  const offline = await tool(client, 'zelva_converse', { question: 'standup' });
  check('a stopped model server gives the request-failed text',
        offline.error?.startsWith('converse:request failed: ') &&
        offline.error.endsWith('. Is Ollama running? Start Ollama and pull `gemma3:1b` (https://ollama.com).'), offline);
} catch (e) {
  check(`no exception (${e.stack})`, false);
} finally {
  if (client) await client.close().catch(() => {});
  if (h) check('the program ends cleanly', (await h.end()) === 0, h.stderr);
  if (model.proc.exitCode === null && model.proc.signalCode === null) model.proc.kill('SIGTERM');
  await provider.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

checks.finish();
