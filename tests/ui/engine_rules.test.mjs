// The front end's pure rules: the one-shot detection's decisions, the
// "engine_progress" reducer, the chooser's marks and the wipe's typed
// confirmation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  applyEngineProgress, chooserEntry, decideDetection, initialEngineState, progressView, DOWNLOADABLE_MODELS,
} from '../../ui/src/engine/engine_state.js';
import { isWipeConfirmed, pathEmbeddingNotice } from '../../ui/src/settings/wipe.js';
import { createdDay, reviewLead, roleText, suggestNames } from '../../ui/src/review/review.js';
import { reportText } from '../../ui/src/bridge.js';
import { nabhaGroups } from '../../ui/src/pages/tree_groups.js';
import { clipChars } from '../../ui/src/state/limits.js';

test('detection decisions', () => {
  const cases = [
    // [reply, wanted, stage, chosen, stored, runtime, pullEmbedding, installed]
    [{ state: 'Ready', installed_models: ['gemma3:4b', 'nomic-embed-text:latest'] }, 'gemma3:4b',
      'hidden', 'gemma3:4b', null, false, null, ['gemma3:4b']],
    [{ state: 'Ready', installed_models: ['gemma3:4b'] }, 'gemma3:4b',
      'hidden', 'gemma3:4b', null, false, 'gemma3:4b', ['gemma3:4b']],
    [{ state: 'NeedsOllama', installed_models: [] }, 'gemma3:4b', 'needs_ollama', null, null, false, null, []],
    // Another installed model settled on: the set-up records it (and pulls nothing more).
    [{ state: 'NeedsModel', installed_models: ['Nomic-EMBED-text', 'gemma3:12b', 'gemma3:1b'] }, 'gemma3:4b',
      'hidden', 'gemma3:12b', 'gemma3:12b', false, 'gemma3:12b', ['gemma3:12b', 'gemma3:1b']],
    // The engine the program installed is there but stopped: the set-up starts it, no download offered.
    [{ state: 'NeedsOllama', installed_models: [], engine_installed: true }, 'gemma3:4b',
      'waiting_ollama', null, null, false, 'gemma3:4b', []],
    [{ state: 'NeedsModel', installed_models: ['llama3:8b'] }, 'gemma3:4b',
      'hidden', 'llama3:8b', 'llama3:8b', false, 'llama3:8b', ['llama3:8b']],
    [{ state: 'NeedsModel', installed_models: ['mxbai-Embed-large'] }, 'gemma3:4b',
      'choose_model', null, null, true, null, []],
    [{ state: 'NeedsModel', installed_models: null }, 'gemma3:4b', 'choose_model', null, null, true, null, []],
    [{ state: 'NeedsModel' }, 'gemma3:4b', 'choose_model', null, null, true, null, []],
  ];
  // Ready, but the program has not recorded the wanted model: the set-up records it.
  assert.equal(decideDetection({ state: 'Ready', installed_models: ['gemma3:12b', 'nomic-embed-text'] }, 'gemma3:12b', null)
    .pullEmbedding, 'gemma3:12b');
  assert.equal(decideDetection({ state: 'Ready', installed_models: ['gemma3:12b', 'nomic-embed-text'] }, 'gemma3:12b', 'gemma3:12b')
    .pullEmbedding, null);
  for (const [reply, wanted, stage, chosen, stored, runtime, pullEmbedding, installed] of cases) {
    const d = decideDetection(reply, wanted);
    const label = JSON.stringify(reply);
    assert.equal(d.stage, stage, label);
    assert.equal(d.chosenModel, chosen, label);
    assert.equal(d.storeChoice, stored, label);
    assert.equal(d.fetchRuntime, runtime, label);
    assert.equal(d.pullEmbedding, pullEmbedding, label);
    assert.deepEqual(d.installedModels, installed, label);
  }
});

test('engine_progress fields are read one by one', () => {
  const start = {
    ...initialEngineState(), stage: 'pulling_model', message: 'm', chosenModel: 'gemma3:4b', pullModel: 'gemma3:4b',
    progress: { done: 3, total: 9 },
  };
  const zero = { done: 0, total: 0 };
  const cases = [
    [{ stage: 'waiting_ollama' }, { stage: 'waiting_ollama' }],
    [{ message: 'Starting AI engine…' }, { message: 'Starting AI engine…' }],
    // The model of the running download keeps its bar; another model's
    // download starts it from nothing.
    [{ model: 'gemma3:4b' }, {}],
    [{ model: 'gemma3:12b' }, { chosenModel: 'gemma3:12b', pullModel: 'gemma3:12b', progress: zero }],
    // An embedding model is only the download's model, never the chosen one.
    [{ model: 'nomic-embed-text' }, { pullModel: 'nomic-embed-text', progress: zero }],
    [{ model: 'Nomic-EMBED-Text' }, { pullModel: 'Nomic-EMBED-Text', progress: zero }],
    [{ model: 'nomic-embed-text', bytes_done: 1, bytes_total: 2 }, { pullModel: 'nomic-embed-text', progress: { done: 1, total: 2 } }],
    // What "done" names counts as installed.
    [{ stage: 'done', model: 'gemma3:4b' }, { stage: 'done', installedModels: ['gemma3:4b'] }],
    [{ stage: 'done', model: 'nomic-embed-text' }, { stage: 'done', pullModel: 'nomic-embed-text', progress: zero }],
    [{ bytes_done: 5, bytes_total: 10 }, { progress: { done: 5, total: 10 } }],
    [{ bytes_done: 5 }, {}],
    [{ bytes_done: '5', bytes_total: 10 }, {}],
    [{ bytes_done: 5, bytes_total: null }, {}],
    [{ stage: 'detect', installed_models: ['x'], ollama_version: '0.5' }, { stage: 'detect' }],
    [null, {}],
    ['text', {}],
    [[1, 2], {}],
  ];
  for (const [payload, change] of cases) {
    assert.deepEqual(applyEngineProgress(start, payload), { ...start, ...change }, JSON.stringify(payload));
  }
});

test('progress in MB with one decimal, bar at most full', () => {
  assert.equal(progressView({ done: 0, total: 0 }), null);
  assert.deepEqual(progressView({ done: 1572864, total: 3328599654 }), {
    percent: (1572864 / 3328599654) * 100, text: '1.5 MB / 3174.4 MB',
  });
  assert.equal(progressView({ done: 20, total: 10 }).percent, 100);
});

test('chooser marks and recommendation follow the runtime status', () => {
  const rs = {
    recommended_tag: 'gemma3:4b',
    models: [
      { tag: 'gemma3:1b', status: 'green', reason: 'Fits comfortably (12.0 GB free)' },
      { tag: 'gemma3:4b', status: 'green', reason: 'Fits comfortably (12.0 GB free)' },
      { tag: 'gemma3:12b', status: 'yellow', reason: 'Fits but may slow other apps' },
      { tag: 'gemma3:27b', status: 'red', reason: 'Not recommended — only 12.0 GB free, 18.0 GB needed.' },
    ],
  };
  const entries = DOWNLOADABLE_MODELS.map((m) => chooserEntry(m, rs));
  assert.deepEqual(entries.map((e) => e.mark), ['🟢', '🟢', '🟡', '🔴']);
  assert.deepEqual(entries.map((e) => e.red), [false, false, false, true]);
  assert.equal(entries[0].label, 'gemma3:1b — small, fast');
  const bare = chooserEntry(DOWNLOADABLE_MODELS[0], null);
  assert.deepEqual([bare.mark, bare.red, bare.reason], ['', false, '']);
  // One model is called recommended: the runtime status's pick, else the label's own.
  const recommending = (tag) => (tag === null ? null : { ...rs, recommended_tag: tag });
  for (const [tag, labels] of [
    ['gemma3:4b', ['gemma3:1b — small, fast', 'gemma3:4b · Recommended for your system', 'gemma3:12b — high quality', 'gemma3:27b — best quality']],
    ['gemma3:12b', ['gemma3:1b — small, fast', 'gemma3:4b', 'gemma3:12b — high quality · Recommended for your system', 'gemma3:27b — best quality']],
    [null, ['gemma3:1b — small, fast', 'gemma3:4b — recommended', 'gemma3:12b — high quality', 'gemma3:27b — best quality']],
  ]) {
    const shown = DOWNLOADABLE_MODELS.map((m) => chooserEntry(m, recommending(tag)).label);
    assert.deepEqual(shown, labels, String(tag));
    assert.equal(shown.filter((l) => /recommended/i.test(l)).length, 1, String(tag));
  }
});

test('the wipe proceeds only on "wipe" in any case with blanks around', () => {
  const table = [
    ['wipe', true], [' WIPE ', true], ['Wipe', true], ['\twipe\n', true],
    ['wipe it', false], ['wip', false], ['', false], ['w i p e', false], ['wipe.', false], ['WİPE', false],
  ];
  for (const [typed, ok] of table) assert.equal(isWipeConfirmed(typed), ok, JSON.stringify(typed));
});

test('path-embedding notices', () => {
  assert.deepEqual(pathEmbeddingNotice({ computed: 3, skipped: 2, failed: 1, total: 6, error: null }), {
    title: 'Path embeddings computed', message: 'Computed 3, skipped 2 (already embedded), failed 1 of 6 total.',
  });
  assert.deepEqual(pathEmbeddingNotice({ computed: 0, skipped: 0, failed: 4, total: 4, error: 'Ollama unreachable' }), {
    title: 'Path embeddings failed', message: 'Ollama unreachable', kind: 'error',
  });
});

test('review texts', () => {
  assert.equal(createdDay('2026-12-14T10:00:00Z'), '2026-12-14');
  assert.equal(createdDay('2026-12-14 10:00:00'), '2026-12-14 10:00:00');
  assert.equal(roleText('karta_actor'), 'karta actor');
  assert.match(reviewLead(1), /^ZELVA couldn't resolve a pronoun during/);
  assert.match(reviewLead(3), /^ZELVA couldn't resolve 3 pronouns during/);
});

test('toasts keep developers\' notes out of the program\'s texts', () => {
  const cases = [
    ['Cannot delete a default SURYA (is_default_surya=1). Rename it instead.', 'Cannot delete a default SURYA. Rename it instead.'],
    ["model server: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server",
      'model server: cannot reach 127.0.0.1:11434'],
    ['a (plain) remark stays', 'a (plain) remark stays'],
  ];
  for (const [raw, shown] of cases) assert.equal(reportText(raw), shown);
});

test('nabha groups and name limits', () => {
  const nabhas = [{ id: 'n1' }, { id: 'n2' }];
  const named = [{ id: 'a', nabha_id: 'n2' }, { id: 'b', nabha_id: 'n1' }, { id: 'c', nabha_id: 'gone' }];
  assert.deepEqual(nabhaGroups(nabhas, named), {
    groups: [{ nabha: nabhas[0], nodes: [named[1]], count: 1 }, { nabha: nabhas[1], nodes: [named[0]], count: 1 }],
    rest: [named[2]],
  });
  const plain = [{ id: 'a' }, { id: 'b' }];
  assert.deepEqual(nabhaGroups([nabhas[0]], plain), { groups: [{ nabha: nabhas[0], nodes: plain, count: 2 }], rest: [] });
  assert.deepEqual(nabhaGroups(nabhas, plain).rest, plain);
  assert.deepEqual(nabhaGroups(nabhas, plain).groups.map((g) => g.count), [null, null]);
  assert.deepEqual(nabhaGroups(nabhas, []).groups.map((g) => g.count), [0, 0]);
  assert.equal(clipChars('🌿'.repeat(5), 3), '🌿🌿🌿');
  assert.equal(clipChars('abc', 3), 'abc');
  assert.deepEqual(suggestNames(['Maya', 'Ravi', 'Amara'], 'ma'), ['Maya', 'Amara']);
  assert.deepEqual(suggestNames(['Maya'], 'maya'), []);
  assert.deepEqual(suggestNames(['Maya'], '  '), []);
});
