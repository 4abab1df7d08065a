// The engine set-up in a real browser engine, with the program stood in and
// the page's clock faked: the one-shot detection's decisions, the overlay
// through a whole set-up, a failed stage, Cancel, the red model's
// confirmation, the safety notice and the status bar's model item.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, PageUnderTest, RUNTIME_STATUS } from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const welcomed = { zelva_welcomed: '1' };
const open = (answers, storage = {}) => PageUnderTest.open(browser, { answers, storage: { ...welcomed, ...storage } });

// Sends one event to the page as the program does.
function emit(t, event, payload) {
  return t.page.evaluate(([e, p]) => window.__zelvaEmit(e, p), [event, JSON.stringify(payload)]);
}

const overlayStage = (t) => t.page.evaluate(() => document.querySelector('.engine-backdrop')?.dataset.stage ?? 'hidden');
const overlayText = (t) => t.page.evaluate(() => document.querySelector('.engine-box')?.innerText ?? '');
const callsOf = (t, cmd) => t.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function untilCalled(t, cmd) {
  for (let i = 0; i < 100 && t.count(cmd) === 0; i += 1) await t.settle(1);
  assert.ok(t.count(cmd) > 0, `${cmd} called`);
}

async function untilStage(t, stage) {
  await t.until((s) => (document.querySelector('.engine-backdrop')?.dataset.stage ?? 'hidden') === s, stage, `stage ${stage}`);
}

// A detect_engine_state that answers only when released, so the
// "detecting" stage can be seen.
function gated(reply) {
  let release;
  const gate = new Promise((r) => { release = r; });
  return { answer: async () => { await gate; return reply; }, release: () => release() };
}

const RUNTIME = RUNTIME_STATUS;

const chooserAnswers = (extra = {}) => ({
  detect_engine_state: { state: 'NeedsModel', ollama_version: '0.9.0', installed_models: ['nomic-embed-text:latest'], recommended_model: 'gemma3:4b' },
  get_model_runtime_status: RUNTIME,
  start_engine_bootstrap: null,
  ...extra,
});

// No model server at all: the program found no engine to start.
const noEngineAnswers = () => ({
  detect_engine_state: { state: 'NeedsOllama', installed_models: [] },
  detect_ollama: { reachable: false, version: null, models: [], has_gemma4: false },
  start_engine_bootstrap: null,
});

describe('one-shot detection', () => {
  test('wanted model ready with an embedding model: detecting shows, then the overlay hides and nothing starts', async () => {
    const detect = gated({ state: 'Ready', ollama_version: '0.9.0', installed_models: ['gemma3:4b', 'nomic-embed-text:latest'] });
    const t = await open({ detect_engine_state: detect.answer, start_engine_bootstrap: null });
    try {
      await untilStage(t, 'detecting');
      assert.match(await overlayText(t), /Detecting installed AI engines…/);
      assert.match(await overlayText(t), /Checking what's already installed…/);
      detect.release();
      await untilStage(t, 'hidden');
      await t.settle();
      assert.deepEqual(callsOf(t, 'detect_engine_state'), [{ preferredModel: 'gemma3:4b' }]);
      assert.equal(t.count('start_engine_bootstrap'), 0);
    } finally { await t.close(); }
  });

  test('ready but no embedding model: the set-up is started for the stored model, to pull the embedding model', async () => {
    const t = await open({
      detect_engine_state: { state: 'Ready', installed_models: ['gemma3:12b'] },
      start_engine_bootstrap: null,
    }, { zelva_chosen_model: 'gemma3:12b' });
    try {
      await untilCalled(t, 'start_engine_bootstrap');
      assert.deepEqual(callsOf(t, 'detect_engine_state'), [{ preferredModel: 'gemma3:12b' }]);
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:12b' }]);
      // The set-up's own events show the overlay, which names the embedding
      // model it pulls as such; the chosen model stays.
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'nomic-embed-text', bytes_done: 0, bytes_total: 0, ollama_status: 'pulling manifest' });
      await untilStage(t, 'pulling_model');
      assert.match(await overlayText(t), /Downloading nomic-embed-text \(the embedding model\) — runs entirely on your computer/);
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zelva_chosen_model')), 'gemma3:12b');
      await emit(t, 'engine_progress', { stage: 'done', model: 'gemma3:12b' });
      await untilStage(t, 'done');
    } finally { await t.close(); }
  });

  test('another installed model is taken as the choice, stored and handed to the set-up; embedding models are never taken', async () => {
    const t = await open({
      detect_engine_state: { state: 'NeedsModel', installed_models: ['all-MiniLM-EMBED', 'gemma3:12b', 'nomic-embed-text'] },
      start_engine_bootstrap: null,
    });
    try {
      await t.until(() => localStorage.getItem('zelva_chosen_model') === 'gemma3:12b', undefined, 'stored choice');
      await untilCalled(t, 'start_engine_bootstrap');
      await t.settle();
      assert.equal(await overlayStage(t), 'hidden');
      // The program records it as the model extraction uses.
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:12b' }]);
    } finally { await t.close(); }
  });

  test('the program\'s recorded choice comes before the stored one; the model items name the one extraction runs', async () => {
    const t = await open({
      get_model_runtime_status: { ...RUNTIME, chosen_tag: 'llama3.2:3b', active_tag: 'gemma3:1b' },
      detect_engine_state: { state: 'Ready', installed_models: ['llama3.2:3b', 'gemma3:1b', 'nomic-embed-text'] },
      start_engine_bootstrap: null,
    }, { zelva_chosen_model: 'gemma3:4b' });
    try {
      await t.until(() => localStorage.getItem('zelva_chosen_model') === 'llama3.2:3b', undefined, 'recorded choice');
      await t.until(() => document.querySelector('.status-model') !== null, undefined, 'model item');
      await t.settle();
      assert.deepEqual(callsOf(t, 'detect_engine_state'), [{ preferredModel: 'llama3.2:3b' }]);
      assert.equal(t.count('start_engine_bootstrap'), 0, 'already recorded');
      assert.equal(await t.page.locator('.status-model').innerText(), '🧠 gemma3:1b · 12.0 GB free');
      await t.page.locator('button[title="Settings"]').click();
      await t.untilText('Active model');
      assert.match(await t.text(), /Active model\s*gemma3:1b/);
    } finally { await t.close(); }
  });

  test('the engine the program installed is started, never offered for download', async () => {
    const t = await open({
      detect_engine_state: { state: 'NeedsOllama', installed_models: [], engine_installed: true },
      start_engine_bootstrap: null,
    }, { zelva_chosen_model: 'gemma3:12b' });
    try {
      await untilCalled(t, 'start_engine_bootstrap');
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:12b' }]);
      assert.equal(await overlayStage(t), 'waiting_ollama');
      assert.doesNotMatch(await overlayText(t), /Install Local AI Engine|One-time download/);
      await emit(t, 'engine_progress', { stage: 'done', model: 'gemma3:12b' });
      await untilStage(t, 'done');
    } finally { await t.close(); }
  });

  test('no engine: the install offer; Install starts the set-up with the small model; Skip hides', async () => {
    for (const button of ['Install Ollama', 'Skip — limited mode']) {
      const t = await open(noEngineAnswers());
      try {
        await untilStage(t, 'needs_ollama');
        const text = await overlayText(t);
        assert.match(text, /Install Local AI Engine\?/);
        assert.match(text, /ZELVA uses Ollama — a local AI engine that runs entirely on your computer\. Nothing is sent to a cloud\. One-time download\./);
        await t.page.getByText(button).click();
        if (button === 'Install Ollama') {
          await untilStage(t, 'downloading_ollama');
          assert.match(await overlayText(t), /Downloading the local AI engine\. This is a one-time setup\./);
          await t.settle();
          assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:1b' }]);
        } else {
          await untilStage(t, 'hidden');
          assert.equal(t.count('start_engine_bootstrap'), 0);
        }
      } finally { await t.close(); }
    }
  });

  test('the install offer goes once the model server answers: the detection runs again', async () => {
    const t = await open(noEngineAnswers());
    try {
      await untilStage(t, 'needs_ollama');
      // Polls that find no server leave the offer where it is.
      await t.advance(10000);
      assert.equal(await overlayStage(t), 'needs_ollama');
      assert.equal(t.count('detect_engine_state'), 1);
      // The person started Ollama by hand.
      t.answers.detect_engine_state = { state: 'Ready', ollama_version: '0.9.0', installed_models: ['gemma3:4b', 'nomic-embed-text:latest'] };
      t.answers.detect_ollama = { reachable: true, version: '0.9.0', models: ['gemma3:4b', 'nomic-embed-text:latest'], has_gemma4: true };
      await t.advance(5000);
      await untilStage(t, 'hidden');
      assert.equal(t.count('detect_engine_state'), 2);
      assert.equal(t.count('start_engine_bootstrap'), 0);
      assert.doesNotMatch(await t.text(), /Install Local AI Engine/);
    } finally { await t.close(); }
  });

  test('no generation model: the chooser, without the embedding model, with marks and the recommendation', async () => {
    const t = await open(chooserAnswers());
    try {
      await untilStage(t, 'choose_model');
      const text = await overlayText(t);
      assert.match(text, /Choose a Cognitive Engine/);
      assert.doesNotMatch(text, /Already on your computer/);
      assert.doesNotMatch(text, /nomic/);
      // The heading ends with its colon; the free memory stands apart from it.
      assert.equal(await t.page.locator('.engine-download-head > span').first().innerText(), 'Download new (Ollama fetches from registry):');
      assert.equal(await t.page.locator('.engine-memory').innerText(), '12.0 GB free / 16.0 GB total');
      assert.doesNotMatch(text, /\): ·/);
      const rows = await t.page.locator('.engine-model').allInnerTexts();
      assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), [
        '🟢gemma3:1b — small, fast ~815 MB',
        '🟢gemma3:4b · Recommended for your system ~3.1 GB',
        '🟡gemma3:12b — high quality ~7 GB',
        '🔴gemma3:27b — best quality ~17 GB',
      ]);
      assert.equal(await t.page.locator('.engine-model[data-tag="gemma3:27b"]').getAttribute('title'), RUNTIME.models[3].reason);
    } finally { await t.close(); }
  });

  test('a failed detection shows the setup issue with the error text', async () => {
    const t = await open({ detect_engine_state: () => { throw new Error('probe: client refused'); } });
    try {
      await untilStage(t, 'failed');
      const text = await overlayText(t);
      assert.match(text, /Setup Issue/);
      assert.match(text, /Bootstrap error: probe: client refused/);
      await t.page.getByText('Dismiss — continue without local AI').click();
      await untilStage(t, 'hidden');
    } finally { await t.close(); }
  });
});

describe('the set-up as the program reports it', () => {
  test('detect to done: stages, progress in MB, the chosen model, and the overlay hides 3 s after done', async () => {
    const t = await open(chooserAnswers());
    try {
      await untilStage(t, 'choose_model');
      await t.page.locator('.engine-model[data-tag="gemma3:4b"]').click();
      await untilStage(t, 'pulling_model');
      assert.match(await overlayText(t), /Downloading gemma3:4b — runs entirely on your computer, never sent to a cloud\./);
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zelva_chosen_model')), 'gemma3:4b');
      await t.settle();
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:4b' }]);

      await emit(t, 'engine_progress', { stage: 'detect', installed_models: [], ollama_version: '0.9.0' });
      await untilStage(t, 'detect');
      assert.match(await overlayText(t), /Initializing Cognitive Engine/);
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'gemma3:4b', ollama_status: 'pulling', bytes_done: 1572864, bytes_total: 3328599654 });
      await untilStage(t, 'pulling_model');
      await t.untilText('1.5 MB / 3174.4 MB');
      const width = await t.page.evaluate(() => document.querySelector('.engine-bar-fill').style.width);
      assert.ok(Math.abs(parseFloat(width) - (1572864 / 3328599654) * 100) < 1e-6, width);
      // Byte counts count only as a pair of numbers.
      await emit(t, 'engine_progress', { stage: 'pulling_model', bytes_done: 3328599654 });
      await emit(t, 'engine_progress', { stage: 'pulling_model', bytes_done: 'x', bytes_total: 3328599654 });
      await t.settle();
      assert.match(await overlayText(t), /1\.5 MB \/ 3174\.4 MB/);
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'gemma3:4b', bytes_done: 3328599654, bytes_total: 3328599654 });
      await t.untilText('3174.4 MB / 3174.4 MB');
      // The program pulls the embedding model next: the overlay names it, its
      // bar starts from nothing, and the chosen model stays.
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'Nomic-Embed-Text', bytes_done: 0, bytes_total: 0 });
      await t.settle();
      const embedding = await overlayText(t);
      assert.match(embedding, /Downloading Nomic-Embed-Text \(the embedding model\)/);
      assert.doesNotMatch(embedding, /3174\.4 MB/);
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'Nomic-Embed-Text', bytes_done: 1048576, bytes_total: 287309824 });
      await t.untilText('1.0 MB / 274.0 MB');

      await emit(t, 'engine_progress', { stage: 'done', model: 'gemma3:4b' });
      await untilStage(t, 'done');
      const done = await overlayText(t);
      assert.match(done, /Cognitive Engine Ready/);
      assert.match(done, /Initialization Complete\. gemma3:4b is loaded\. ZELVA will now extract Pāṇini facts/);
      assert.match(done, /\(auto-dismisses in 3 seconds — or click anywhere\)/);
      assert.doesNotMatch(done, /MB \//, 'no bar once done');
      await t.page.clock.runFor(2900);
      await t.settle(1);
      assert.equal(await overlayStage(t), 'done');
      await t.page.clock.runFor(200);
      await untilStage(t, 'hidden');
    } finally { await t.close(); }
  });

  test('a failed stage shows its message; a pull that cannot start shows "Pull error: "', async () => {
    const t = await open(chooserAnswers({ start_engine_bootstrap: () => { throw new Error('engine busy'); } }));
    try {
      await untilStage(t, 'choose_model');
      await t.page.locator('.engine-model[data-tag="gemma3:1b"]').click();
      await untilStage(t, 'failed');
      assert.match(await overlayText(t), /Pull error: engine busy/);
      await emit(t, 'engine_progress', { stage: 'failed', message: 'Model pull failed: pull HTTP 500 Internal Server Error' });
      await t.untilText('Model pull failed: pull HTTP 500 Internal Server Error');
      assert.match(await overlayText(t), /Setup Issue/);
      // A click on the backdrop does not close a failed set-up.
      await t.page.mouse.click(10, 10);
      await t.settle();
      assert.equal(await overlayStage(t), 'failed');
    } finally { await t.close(); }
  });

  test('Cancel hides the overlay; the next event shows it again', async () => {
    const t = await open(chooserAnswers());
    try {
      await untilStage(t, 'choose_model');
      await t.page.locator('.engine-model[data-tag="gemma3:4b"]').click();
      await untilStage(t, 'pulling_model');
      await t.page.getByText('Cancel — limited mode').click();
      await untilStage(t, 'hidden');
      await emit(t, 'engine_progress', { stage: 'pulling_model', model: 'gemma3:4b', bytes_done: 524288, bytes_total: 1048576 });
      await untilStage(t, 'pulling_model');
      await t.untilText('0.5 MB / 1.0 MB');
    } finally { await t.close(); }
  });

  test('a red model asks "Are you sure?" above the overlay; cancelling starts nothing', async () => {
    const t = await open(chooserAnswers(), { zelva_chosen_model: 'gemma3:4b' });
    try {
      await untilStage(t, 'choose_model');
      await t.page.locator('.engine-model[data-tag="gemma3:27b"]').click();
      await t.untilText('Are you sure?');
      const text = await t.text();
      assert.ok(text.includes(`${RUNTIME.models[3].reason}\n\nYou'll likely see slow extraction and the system may downgrade automatically. Continue anyway?`));
      // The confirm dialog is the topmost element where its button is.
      const onTop = await t.page.evaluate(() => {
        const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Continue anyway');
        const r = b.getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b;
      });
      assert.ok(onTop, 'the confirmation is above the overlay');
      await t.page.getByRole('button', { name: 'Cancel', exact: true }).click();
      await t.until(() => !document.body.innerText.includes('Are you sure?'));
      await t.settle();
      assert.equal(t.count('start_engine_bootstrap'), 0);
      assert.equal(await overlayStage(t), 'choose_model');
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zelva_chosen_model')), 'gemma3:4b');

      await t.page.locator('.engine-model[data-tag="gemma3:27b"]').click();
      await t.page.getByRole('button', { name: 'Continue anyway', exact: true }).click();
      await untilStage(t, 'pulling_model');
      await t.settle();
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:27b' }]);
    } finally { await t.close(); }
  });

  test('an installed model chosen from the chooser: done, then hidden after 1.5 s; the set-up records it', async () => {
    const t = await open(chooserAnswers({
      detect_engine_state: { state: 'NeedsModel', installed_models: ['llama3:8b', 'nomic-embed-text'] },
    }));
    try {
      // Detection took llama3:8b; the settings' "Change Cognitive Engine" reopens the chooser.
      await t.until(() => localStorage.getItem('zelva_chosen_model') === 'llama3:8b', undefined, 'stored choice');
      await t.page.locator('button[title="Settings"]').click();
      await t.page.getByText('Change Cognitive Engine').click();
      await untilStage(t, 'choose_model');
      assert.match(await overlayText(t), /Already on your computer \(no download\):\s*✓ Use llama3:8b/);
      await t.page.getByText('✓ Use llama3:8b').click();
      await untilStage(t, 'done');
      await t.page.clock.runFor(1400);
      await t.settle(1);
      assert.equal(await overlayStage(t), 'done');
      await t.page.clock.runFor(200);
      await untilStage(t, 'hidden');
      // Detection handed llama3:8b to the set-up, and so did the chooser: it reaches the extraction.
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'llama3:8b' }, { preferredModel: 'llama3:8b' }]);
    } finally { await t.close(); }
  });
});

describe('a choice that free memory does not allow', () => {
  test('the model items name the model the set-up\'s "done" names, never the choice before it', async () => {
    // Extraction runs the recorded choice, 4b.
    const t = await open(chooserAnswers({
      detect_engine_state: { state: 'Ready', installed_models: ['gemma3:4b', 'gemma3:27b', 'nomic-embed-text'] },
      get_model_runtime_status: { ...RUNTIME, chosen_tag: 'gemma3:4b', active_tag: 'gemma3:4b' },
    }));
    const modelItem = () => t.page.locator('.status-model').innerText();
    try {
      await t.until(() => localStorage.getItem('zelva_chosen_model') === 'gemma3:4b', undefined, 'stored choice');
      await t.until(() => document.querySelector('.status-model') !== null, undefined, 'model item');
      assert.equal(await modelItem(), '🧠 gemma3:4b · 12.0 GB free');

      // The set-up records 27b but extraction steps down to 4b: "done" names 4b.
      await t.page.locator('button[title="Settings"]').click();
      await t.page.getByText('Change Cognitive Engine').click();
      await untilStage(t, 'choose_model');
      await t.page.getByText('✓ Use gemma3:27b').click();
      await untilStage(t, 'done');
      assert.equal(await modelItem(), '🧠 gemma3:4b · 12.0 GB free');
      await emit(t, 'engine_progress', { stage: 'detect', installed_models: ['gemma3:4b', 'gemma3:27b', 'nomic-embed-text'], ollama_version: '0.9.0' });
      await emit(t, 'engine_progress', { stage: 'done', model: 'gemma3:4b' });
      await untilStage(t, 'done');
      assert.match(await overlayText(t), /Initialization Complete\. gemma3:4b is loaded\./);
      assert.equal(await modelItem(), '🧠 gemma3:4b · 12.0 GB free');
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap').at(-1), { preferredModel: 'gemma3:27b' });
    } finally { await t.close(); }
  });
});

describe('model items and the safety notice', () => {
  const ready = { detect_engine_state: { state: 'Ready', installed_models: ['gemma3:4b', 'nomic-embed-text'] } };
  const modelItem = (t) => t.page.locator('.status-model');

  test('a fallback shows the amber notice for 8 s; the model item names the fallback, also after the 30-s poll', async () => {
    const t = await open({ ...ready, get_model_runtime_status: RUNTIME }, { zelva_chosen_model: 'gemma3:4b' });
    try {
      await t.until(() => document.querySelector('.status-model') !== null, undefined, 'model item');
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:4b · 12.0 GB free');
      assert.equal(await modelItem(t).getAttribute('title'), 'Active cognitive engine. 12.0 GB free / 16.0 GB total. Click to change.');
      await t.until(() => window.__zelvaListeners('model_safety_event') > 0, undefined, 'subscription');
      // From now on the program's status names the model it steps down to.
      t.answers.get_model_runtime_status = { ...RUNTIME, active_tag: 'gemma3:1b' };
      await emit(t, 'model_safety_event', { kind: 'fallback', chosen_tag: 'gemma3:4b', active_tag: 'gemma3:1b', available_ram_gb: 2.1, needed_ram_gb: 6, reason: 'Only 2.1 GB free.' });
      await t.untilText('⚠️ Switched to gemma3:1b');
      const notice = t.page.locator('.safety-notice');
      assert.match(await notice.innerText(), /Only 2\.1 GB free\./);
      assert.equal(await notice.getAttribute('title'), 'Click to dismiss');
      assert.equal(await notice.evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(245, 158, 11)');
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:1b · 12.0 GB free');
      assert.match(await modelItem(t).getAttribute('class'), /greyed/);
      await t.page.clock.runFor(7900);
      await t.settle(1);
      assert.equal(await notice.count(), 1, 'still shown before 8 s');
      await t.page.clock.runFor(200);
      await t.until(() => document.querySelector('.safety-notice') === null, undefined, 'notice gone');
      await t.advance(30000);
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:1b · 12.0 GB free');
    } finally { await t.close(); }
  });

  test('each kind of change has its own bold line and colour, and the model items follow it', async () => {
    const AMBER = 'rgb(245, 158, 11)';
    const GREEN = 'rgb(52, 211, 153)';
    const cases = [
      [{ kind: 'fallback', chosen_tag: 'gemma3:12b', active_tag: 'gemma3:4b', reason: 'Only 6.0 GB free.' }, '⚠️ Switched to gemma3:4b', AMBER, 'gemma3:4b'],
      // A larger model for a missing one: switched to, but no step down.
      [{ kind: 'substitute', chosen_tag: 'gemma3:4b', active_tag: 'gemma3:12b', reason: "'gemma3:4b' is not installed in Ollama — ZELVA is using 'gemma3:12b' instead." }, '⚠️ Switched to gemma3:12b', AMBER, 'gemma3:12b'],
      [{ kind: 'installed', chosen_tag: 'gemma3:4b', active_tag: 'gemma3:4b', reason: 'gemma3:4b is installed now — ZELVA extracts with it from now on.' }, '✅ Now using gemma3:4b', GREEN, 'gemma3:4b'],
      [{ kind: 'upgrade', chosen_tag: 'gemma3:12b', active_tag: 'gemma3:12b', reason: 'System has freed up (20.0 GB free) — back to gemma3:12b for full quality.' }, '✅ Back to gemma3:12b', GREEN, 'gemma3:12b'],
    ];
    const t = await open(ready);
    try {
      await t.until(() => window.__zelvaListeners('model_safety_event') > 0, undefined, 'subscription');
      for (const [payload, heading, colour, named] of cases) {
        await emit(t, 'model_safety_event', payload);
        await t.untilText(heading);
        const notice = t.page.locator('.safety-notice');
        assert.equal(await notice.locator('b').innerText(), heading, payload.kind);
        assert.match(await notice.innerText(), new RegExp(payload.reason.replace(/[.()]/g, '\\$&')));
        assert.equal(await notice.evaluate((n) => getComputedStyle(n).backgroundColor), colour, payload.kind);
        assert.equal(await modelItem(t).innerText(), `🧠 ${named} · 8.0 GB free`, payload.kind);
      }
    } finally { await t.close(); }
  });

  test('models that refused to generate and a missing embedding model are said in the status bar', async () => {
    const t = await open({
      ...ready,
      get_model_runtime_status: { ...RUNTIME, unusable_models: ['all-minilm:latest', 'gemma3:4b'], embedding_model_installed: false },
    }, { zelva_chosen_model: 'gemma3:1b' });
    try {
      await t.advance(30000);
      await t.until(() => document.querySelector('.status-model')?.title.includes('refused'), undefined, 'unusable models');
      assert.equal(await modelItem(t).getAttribute('title'),
        'Active cognitive engine. 12.0 GB free / 16.0 GB total. Click to change. Not used for extraction, as Ollama '
        + 'refused to generate with them: all-minilm:latest, gemma3:4b (until ZELVA restarts).');
      const engineItem = t.page.locator('.sb-engine');
      assert.equal(await engineItem.innerText(), 'Gemma 4 ✓ · no embedding model: text search');
      assert.equal(await engineItem.getAttribute('title'),
        'No embedding model (nomic-embed-text) is installed in Ollama: search finds notes by their words only, not by '
        + 'meaning. Pull nomic-embed-text to search by meaning.');
      // Pulled: the engine item is plain again.
      t.answers.get_model_runtime_status = { ...RUNTIME, unusable_models: [], embedding_model_installed: true };
      await t.advance(30000);
      await t.until(() => document.querySelector('.sb-engine')?.innerText === 'Gemma 4 ✓', undefined, 'plain engine item');
      assert.equal((await engineItem.getAttribute('title')) ?? '', '');
      assert.doesNotMatch(await modelItem(t).getAttribute('title'), /refused/);
    } finally { await t.close(); }
  });

  test('when no installed model can run, the chosen model is named "cannot run" and the model to pull only in the notice', async () => {
    const tooLarge = { reachable: true, version: '0.9.0', models: ['gemma3:27b', 'nomic-embed-text:latest'], has_gemma4: false };
    const t = await open({
      detect_engine_state: { state: 'Ready', installed_models: ['gemma3:27b', 'nomic-embed-text'] },
      detect_ollama: tooLarge,
      // From the first poll: the recorded choice, and no model that runs.
      get_model_runtime_status: { ...RUNTIME, chosen_tag: 'gemma3:27b', active_tag: null },
    }, { zelva_chosen_model: 'gemma3:27b' });
    try {
      await t.until(() => document.querySelector('.status-model')?.innerText.endsWith('cannot run'), undefined, 'cannot run');
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:27b · 12.0 GB free · cannot run');
      assert.equal(await t.page.locator('.sb-engine').innerText(), 'Gemma installed, cannot run');
      await t.untilText('Hardware');
      assert.match(await t.text(), /Gemma 4\s*installed, cannot run/);
      await t.until(() => window.__zelvaListeners('model_safety_event') > 0, undefined, 'subscription');
      await emit(t, 'model_safety_event', {
        kind: 'cannot_run', chosen_tag: 'gemma3:27b', active_tag: null, available_ram_gb: 6, needed_ram_gb: 18,
        reason: 'No installed model can be used with 6.0 GB free. Pull gemma3:4b so that ZELVA can extract your notes.',
      });
      await t.untilText('⚠️ gemma3:27b cannot run');
      assert.match(await t.page.locator('.safety-notice').innerText(), /Pull gemma3:4b so that ZELVA can extract your notes\./);
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:27b · 12.0 GB free · cannot run');
      await t.advance(30000);
      assert.equal(await modelItem(t).innerText(), '🧠 gemma3:27b · 12.0 GB free · cannot run');
      assert.doesNotMatch(await t.page.locator('.statusbar').innerText(), /gemma3:4b/);
      await t.page.locator('button[title="Settings"]').click();
      await t.untilText('Active model');
      assert.match(await t.page.locator('.settings-row', { hasText: 'Active model' }).innerText(), /gemma3:27b · cannot run/);
    } finally { await t.close(); }
  });

  test('a newer event replaces the notice and its 8 s; a click dismisses it', async () => {
    const t = await open(ready);
    try {
      await t.until(() => window.__zelvaListeners('model_safety_event') > 0, undefined, 'subscription');
      await emit(t, 'model_safety_event', { kind: 'fallback', active_tag: 'gemma3:1b', reason: 'low' });
      await t.untilText('⚠️ Switched to gemma3:1b');
      await t.page.clock.runFor(6000);
      await emit(t, 'model_safety_event', { kind: 'upgrade', active_tag: 'gemma3:4b', reason: 'Memory is back.' });
      await t.untilText('✅ Back to gemma3:4b');
      assert.equal(await t.page.locator('.safety-notice').evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(52, 211, 153)');
      await t.page.clock.runFor(4000);
      await t.settle(1);
      assert.equal(await t.page.locator('.safety-notice').count(), 1, 'the newer notice has its own 8 s');
      await t.page.locator('.safety-notice').click();
      await t.until(() => document.querySelector('.safety-notice') === null, undefined, 'dismissed');
    } finally { await t.close(); }
  });

  test('the queue item uses the flavour\'s words', async () => {
    const t = await open({ ...ready, get_extraction_queue: 3, get_ui_flavor: 'palace' });
    try {
      await t.untilText('memories queue 3');
      assert.equal(await t.page.locator('.status-queue').getAttribute('title'),
        'Pāṇini-cased fact extraction. Each ingested Page is parsed by Gemma into 10-column Memory rows in the background.');
    } finally { await t.close(); }
  });

  test('the queue item says how many notes failed, beside the queue that leaves them out', async () => {
    const t = await open({ ...ready, get_extraction_queue: 0 });
    try {
      await t.untilText('ashrus queue 0');
      assert.equal(await t.page.locator('.status-queue').innerText(), 'ashrus queue 0');
      t.answers.get_status = { ...t.answers.get_status, extraction_failed: 1 };
      await t.advance(5000);
      await t.untilText('ashrus queue 0 · 1 patra failed');
      t.answers.get_status = { ...t.answers.get_status, extraction_failed: 5 };
      await t.advance(5000);
      await t.untilText('ashrus queue 0 · 5 patras failed');
    } finally { await t.close(); }
  });
});
