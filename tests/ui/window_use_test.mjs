// The window as a person uses it: every control in view at every allowed
// window size and zoom, nothing of one person's memory shown to the next,
// one call per action however fast the clicks, and dialogs that answer the
// keyboard.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_USER, sharedBrowser } from './page_harness.mjs';
import { treeBackend } from './query_fixture.mjs';

const open = sharedBrowser();
const welcomed = { zelva_welcomed: '1' };
const callsOf = (t, cmd) => t.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const button = (t, name) => t.page.getByRole('button', { name, exact: true });

// A promise with its resolve function, to hold an answer back.
function held() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

async function setZoom(t, zoom) {
  await t.page.keyboard.press('Control+0');
  const steps = Math.round((zoom - 1) * 10);
  for (let i = 0; i < Math.abs(steps); i += 1) await t.page.keyboard.press(steps > 0 ? 'Control+Equal' : 'Control+Minus');
  await t.settle();
  await t.until((z) => document.querySelector('.zoom-root').style.transform === `scale(${z})`, zoom, `zoom ${zoom}`);
}

// The controls of `selector` that lie (after scrolling them into view where
// the page scrolls) outside the window or over one another, and tabs that
// wrapped onto a second line.
function misplaced(selector) {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const els = [...document.querySelectorAll(selector)].filter((e) => e.getClientRects().length > 0);
  const out = [];
  const name = (e) => (e.title || e.textContent).trim().slice(0, 24);
  const rects = [];
  els.forEach((e, i) => {
    // Where the page scrolls, each control is looked at as it is brought in view.
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    rects[i] = r;
    if (r.width < 4 || r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
      out.push(`${name(e)} outside: ${[r.left, r.top, r.right, r.bottom].map(Math.round)}`);
    }
    // One line of text: a wrapped label is twice as tall as its font.
    const line = parseFloat(getComputedStyle(e).lineHeight) || parseFloat(getComputedStyle(e).fontSize) * 1.3;
    const scale = r.height / e.offsetHeight;
    if (e.matches('.tab') && e.scrollHeight > line * 1.6 + 14) out.push(`${name(e)} wraps (${e.scrollHeight} px at ${scale})`);
  });
  // Controls in one view (nothing scrolled between them) never cover one another.
  const now = els.map((e) => e.getBoundingClientRect());
  if (now.some((r, i) => r.top !== rects[i].top || r.left !== rects[i].left)) return out;
  for (let i = 0; i < els.length; i += 1) {
    for (let j = i + 1; j < els.length; j += 1) {
      if (els[i].contains(els[j]) || els[j].contains(els[i])) continue;
      const a = rects[i];
      const b = rects[j];
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1) out.push(`${name(els[i])} over ${name(els[j])}`);
    }
  }
  return out;
}

// What the status bar shows past its own right edge (nothing may).
function statusOverflow() {
  const bar = document.querySelector('.statusbar');
  const b = bar.getBoundingClientRect();
  const out = [];
  if (b.right > window.innerWidth + 0.5 || b.bottom > window.innerHeight + 0.5) out.push('the bar is outside the window');
  for (const item of bar.querySelectorAll('.sb-item')) {
    const r = item.getBoundingClientRect();
    if (r.width > 0 && r.right > b.right + 0.5) out.push(`${item.textContent.slice(0, 20)} past the bar`);
  }
  const model = bar.querySelector('.status-model').getBoundingClientRect();
  if (model.width < 20 || model.right > b.right) out.push('the model item is not in view');
  return out;
}

const LONG_STORE = 'Quarterly planning notes for the research group and family archive'.slice(0, 64);
const crowded = {
  get_signed_in_user: { ...DEFAULT_USER, name: 'Alexandra Konstantinopoulou-Rasmussen', is_dev: true },
  list_zelvas: [{ id: 'z1', display_name: LONG_STORE, file_name: 'z1.db', is_active: true, created_at: '2026-01-01 10:00:00', last_opened_at: null }],
  get_active_zelva_summary: { id: 'z1', display_name: LONG_STORE },
  list_unresolved_ashrus: [{ ashru_id: 'a1', baby_patra_text: 'She called.', original_pronoun: 'she', unresolved_role: 'karta_actor', created_at: '2026-02-01', surya_path: 'Family' }],
  run_zelvalang: { ok: true, message: '8 SURYAs in active Zelva', view: 'summary', rows: { suryas: [] } },
};

describe('every control in view', () => {
  for (const viewport of [{ width: 960, height: 640 }, { width: 1440, height: 960 }]) {
    test(`at ${viewport.width}×${viewport.height}, zoom 80–200 %: header, status bar, editor and result tabs`, async () => {
      const t = await open({ answers: crowded, storage: welcomed, viewport });
      try {
        await t.untilText('Review');
        await t.until(() => document.querySelector('.status-model') !== null, undefined, 'the model item');
        await t.page.locator('.tab', { hasText: 'Query' }).click();
        await t.untilText('Schema browser');
        await button(t, '▶ Run').click();
        await t.untilText('8 SURYAs in active Zelva');
        for (const zoom of [1.25, 0.8, 1, 1.5, 2]) {
          if (zoom !== 1.25) await setZoom(t, zoom);
          const where = `${viewport.width}×${viewport.height} at ${zoom * 100} %`;
          assert.deepEqual(await t.page.evaluate(misplaced, '.header button, .header .pill'), [], `header, ${where}`);
          assert.deepEqual(await t.page.evaluate(statusOverflow), [], `status bar, ${where}`);
          assert.deepEqual(await t.page.evaluate(misplaced, '.view-tabs button, .editor-foot button, .mode-select'), [],
            `editor and result tabs, ${where}`);
        }
        // The long names give way with an ellipsis, never the buttons.
        const pill = await t.page.locator('.pill-name').evaluate((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
        assert.deepEqual(pill, [true, 'ellipsis']);
        assert.deepEqual(t.errors, []);
      } finally { await t.close(); }
    });
  }

  test('the status bar cuts the zoom line, then drops its least important items, never the connection', async () => {
    const t = await open({ storage: welcomed });
    try {
      await t.until(() => /GB free/.test(document.querySelector('.status-model')?.textContent), undefined, 'the model item');
      await t.settle();
      const shown = () => t.page.evaluate(() => [...document.querySelectorAll('.statusbar .sb-item')]
        .filter((e) => e.getClientRects().length > 0)
        .map((e) => [e.className.split(' ').find((c) => c !== 'sb-item' && c !== 'status-queue'), e.scrollWidth > e.clientWidth + 1]));
      // At 1440 × 960 and 125 %: every item, only the zoom line cut.
      let items = await shown();
      assert.deepEqual(items.map(([c]) => c), ['sb-conn', 'sb-port', 'sb-tables', 'sb-engine', 'sb-model', 'sb-queue', 'sb-cipher', 'statusbar-right']);
      assert.deepEqual(items.filter(([c, cut]) => cut && c !== 'statusbar-right'), []);
      assert.match(await t.page.locator('.statusbar-right').innerText(), /^zoom 125%/);
      // Larger, the items go in their order (the zoom line first, then the
      // cipher, the table count, the port, the queue, the engine), never the
      // connection or the model.
      const order = ['statusbar-right', 'sb-cipher', 'sb-tables', 'sb-port', 'sb-queue', 'sb-engine'];
      for (const zoom of [1.5, 1.7, 2]) {
        await setZoom(t, zoom);
        items = (await shown()).map(([c]) => c);
        const gone = order.filter((c) => !items.includes(c));
        assert.deepEqual(gone, order.slice(0, gone.length), `at ${zoom * 100} %: ${items.join()}`);
        assert.ok(items.includes('sb-conn') && items.includes('sb-model'), items.join());
        if (zoom === 2) assert.ok(gone.length >= 2, `at 200 % the zoom line and the cipher are gone: ${items.join()}`);
      }
      assert.match(await t.page.locator('.sb-conn').innerText(), /^connected/);
    } finally { await t.close(); }
  });
});

describe('the dashboard\'s store table', () => {
  // A store's file name as the program makes it: long, and free to break.
  const store = (id, name, active) => ({
    id, display_name: name, file_name: `z_${id}_0123456789abcdef0123456789abcdef.db`, is_active: active,
    created_at: '2026-02-27 15:19:35', last_opened_at: '2026-03-01 09:05:41',
  });
  for (const [viewport, name] of [
    [{ width: 960, height: 640 }, 'Notes'],
    [{ width: 960, height: 640 }, 'Family notes'],
    [{ width: 960, height: 640 }, LONG_STORE],
    [{ width: 1440, height: 960 }, LONG_STORE],
  ]) {
    test(`each date stays on one line, a name's short words whole (${viewport.width} x ${viewport.height}, a ${name.length}-character name)`, async () => {
      const t = await open({
        storage: welcomed, viewport,
        answers: { list_zelvas: [store('a', name, true), store('b', `${name} (archive)`, false)] },
      });
      try {
        await t.untilText('2026-03-01 09:05:41');
        const lines = await t.page.locator('.dashboard .table td').evaluateAll((cells) => cells
          .filter((c) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(c.textContent))
          .map((c) => {
            const range = document.createRange();
            range.selectNodeContents(c);
            return [c.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
          }));
        assert.equal(lines.length, 4);
        for (const [date, count] of lines) assert.equal(count, 1, `${date} on one line`);
        // A word of a store's name breaks only when it could not fit a line of its own.
        const broken = await t.page.locator('.dashboard .table td.store-name').evaluateAll((cells) => cells
          .flatMap((c) => {
            const text = c.firstChild;
            const out = [];
            for (const m of text.textContent.matchAll(/\S+/g)) {
              if (m[0].length > 12) continue;
              const range = document.createRange();
              range.setStart(text, m.index);
              range.setEnd(text, m.index + m[0].length);
              if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push(m[0]);
            }
            return out;
          }));
        assert.deepEqual(broken, []);
      } finally { await t.close(); }
    });
  }
});

describe('one person at a time', () => {
  const ADA = { ...DEFAULT_USER, is_dev: true };
  const BEN = { user_id: 'g_2', google_id: '2', email: 'ben@example.com', name: 'Ben', is_dev: true };

  test('a second sign-in shows none of the first person\'s texts; a late answer for the first is dropped', async () => {
    let user = ADA;
    const late = held();
    const t = await open({
      storage: welcomed,
      answers: {
        get_signed_in_user: () => user,
        start_sign_in: () => { user = BEN; return BEN; },
        sign_out: () => { user = null; return null; },
        list_zelvas: () => (user === ADA
          ? [{ id: 'z1', display_name: 'Ada private', file_name: 'z1.db', is_active: true, created_at: 'c', last_opened_at: null }]
          : []),
        get_active_zelva_summary: () => (user === ADA ? { id: 'z1', display_name: 'Ada private' } : null),
        list_children: ({ parentId }) => (user === ADA && parentId === null ? [{ id: 'g1', name: 'Ada secret node', child_count: 0 }] : []),
        list_unresolved_ashrus: () => (user === ADA
          ? [{ ashru_id: 'a1', baby_patra_text: 'Ada wrote: she phoned the clinic.', original_pronoun: 'she', unresolved_role: 'karta_actor', created_at: '2026-02-01', surya_path: 'Health' }]
          : []),
        list_known_names: () => (user === ADA ? ['Adas sister'] : []),
        run_zelvalang: ({ query }) => (query.includes('late')
          ? late.promise
          : { ok: true, message: 'Added "Ada diary entry" under "Work"', view: 'plain', rows: { text: 'Ada diary entry' } }),
        dev_sql_query: { columns: ['secret'], row_count: 1, rows: [{ secret: 'Ada console row' }] },
        delete_graha: () => { throw new Error('Ada toast text'); },
      },
    });
    try {
      await t.untilText('Ada private');
      // Ada's review card, query and result, console result and a toast.
      await t.page.locator('.tab', { hasText: 'Review' }).click();
      await t.untilText('Ada wrote: she phoned the clinic.');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Ada secret node');
      await t.page.locator('.editor textarea').fill('add "Ada diary entry" to "Work"');
      await button(t, '▶ Run').click();
      await t.untilText('Added "Ada diary entry" under "Work"');
      await t.untilText('Ada secret node');
      await t.page.locator('.tree-node > .tree-row', { hasText: 'Ada secret node' }).click({ button: 'right' });
      await t.page.getByText('Delete (cascades to children)').click();
      await button(t, 'Delete').click();
      await t.untilText('Ada toast text');
      await t.page.locator('.mode-select').selectOption('sql');
      await button(t, '▶ Run').click();
      await t.untilText('Ada console row');
      await t.page.locator('.mode-select').selectOption('zelvalang');
      // A query whose answer is still on its way when Ada signs out.
      await t.page.locator('.editor textarea').fill('add "late" to "Work"');
      await button(t, '▶ Run').click();
      await t.untilCalled('run_zelvalang', 2);

      await button(t, 'Sign out').click();
      await t.untilText('Sign in with Google');
      await button(t, 'Sign in with Google').click();
      await t.untilText('Ben');
      late.resolve({ ok: true, message: 'Ada late result', view: 'plain', rows: {} });
      await t.advance(5000);
      await t.untilText('No Zelvas yet');
      const text = await t.page.evaluate(() => document.body.innerText
        + [...document.querySelectorAll('textarea, input')].map((e) => e.value).join(' '));
      for (const ada of ['Ada private', 'Ada secret node', 'Ada diary entry', 'Ada toast text', 'Ada console row',
        'Ada wrote', 'Ada late result', 'late']) {
        assert.ok(!text.includes(ada), `"${ada}" is gone`);
      }
      assert.match(text, /Dashboard/);
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      assert.equal(await t.page.locator('.editor textarea').inputValue(), 'list suryas');
      assert.match(await t.text(), /Run a query to see results\./);
      assert.doesNotMatch(await t.text(), /Review/);
    } finally { await t.close(); }
  });
});

describe('one call per action', () => {
  test('a double click on Run, Create, OK, Resolve or a model sends one call; so does a click during the call', async () => {
    const slow = held();
    const t = await open({
      storage: welcomed,
      answers: {
        ...treeBackend(),
        run_zelvalang: ({ query }) => (query.startsWith('slow')
          ? slow.promise : { ok: true, message: 'Added "x"', view: 'plain', rows: {} }),
        create_zelva: { id: 'z2', display_name: 'Research' },
        open_zelva: null,
        list_unresolved_ashrus: [{ ashru_id: 'a1', baby_patra_text: 'She came.', original_pronoun: 'she', unresolved_role: 'karta_actor', created_at: '2026-02-01', surya_path: 'X' }],
        resolve_pronoun: null,
      },
    });
    try {
      await t.untilText('Query');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Work');
      const area = t.page.locator('.editor textarea');
      await area.fill('add "x" to "Work"');
      await button(t, '▶ Run').dblclick();
      await t.settle();
      assert.equal(t.count('run_zelvalang'), 1, 'a double click on a fast Run');
      await area.fill('slow add "y" to "Work"');
      await button(t, '▶ Run').click();
      await area.press('Control+Enter');
      await t.settle();
      assert.equal(t.count('run_zelvalang'), 2, 'Ctrl+Enter while the call runs');
      slow.resolve({ ok: true, message: 'ok', view: 'plain', rows: {} });
      await t.settle();

      await t.page.getByTitle('Add SURYA').click();
      await t.page.locator('.layer-prompt input').fill('Hobbies');
      await button(t, 'OK').dblclick();
      await t.settle();
      assert.equal(t.count('create_graha_under'), 1, 'a double click on OK');

      await t.page.getByTitle('Switch Zelva').click();
      await t.page.getByText('Create new Zelva…').click();
      await t.page.locator('.layer-create input').fill('Research');
      await button(t, 'Create Zelva').dblclick();
      await t.settle();
      assert.equal(t.count('create_zelva'), 1, 'a double click on Create Zelva');

      await t.page.locator('.tab', { hasText: 'Review' }).click();
      await t.page.locator('.review-name').fill('Maya');
      await button(t, 'Resolve').dblclick();
      await t.settle();
      assert.equal(t.count('resolve_pronoun'), 1, 'a double click on Resolve');
    } finally { await t.close(); }
  });

  test('a double click on a model of the chooser starts one download', async () => {
    const t = await open({
      storage: welcomed,
      answers: { detect_engine_state: { state: 'NeedsModel', installed_models: [] }, start_engine_bootstrap: null },
    });
    try {
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'choose_model', undefined, 'the chooser');
      await t.page.locator('.engine-model[data-tag="gemma3:1b"]').dblclick();
      await t.settle();
      assert.deepEqual(callsOf(t, 'start_engine_bootstrap'), [{ preferredModel: 'gemma3:1b' }]);
    } finally { await t.close(); }
  });
});

describe('dialogs answer the keyboard', () => {
  const focusIn = (t, selector) => t.page.evaluate((s) => Boolean(document.querySelector(s)?.contains(document.activeElement)), selector);
  async function tabAround(t, selector, times = 25) {
    for (let i = 0; i < times; i += 1) {
      await t.page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await focusIn(t, selector), `focus stays in ${selector} after ${i + 1} presses`);
    }
  }

  test('settings, create dialogs, prompt, confirm, notice and the context menu: focus in, kept, Escape, focus back', async () => {
    const t = await open({
      storage: welcomed,
      answers: { ...treeBackend(), create_nabha: () => { throw new Error('at most 8 nabhas per store'); } },
    });
    try {
      await t.untilText('Dashboard');
      // Settings: from ⚙ and back to it.
      await t.page.getByTitle('Settings').focus();
      await t.page.keyboard.press('Enter');
      await t.untilText('ZELVA Settings');
      assert.ok(await focusIn(t, '.layer-settings .modal'));
      await tabAround(t, '.layer-settings .modal');
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-settings').count(), 0);
      assert.equal(await t.page.evaluate(() => document.activeElement?.title), 'Settings');

      // The create-store dialog: its field first.
      await button(t, '+ New Zelva').click();
      await t.untilText('Create a new Zelva');
      assert.equal(await t.page.evaluate(() => document.activeElement?.placeholder), 'e.g. "Company", "Research", "Notes"');
      await tabAround(t, '.layer-create .modal', 8);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-create').count(), 0);

      // The prompt, from the tree's "+", and back to it.
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Work');
      await t.page.getByTitle('Add SURYA').click();
      await t.untilText('Name your new SURYA');
      assert.equal(await t.page.evaluate(() => document.activeElement?.placeholder), 'SURYA name');
      await tabAround(t, '.layer-prompt .modal', 6);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-prompt').count(), 0);
      assert.equal(await t.page.evaluate(() => document.activeElement?.title), 'Add SURYA');

      // The context menu, the confirm and the notice.
      await t.page.locator('.tree-node > .tree-row', { hasText: 'Family' }).click({ button: 'right' });
      assert.ok(await focusIn(t, '.context-menu'));
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.context-menu').count(), 0);
      await t.page.locator('.tree-node > .tree-row', { hasText: 'Family' }).click({ button: 'right' });
      await t.page.getByText('Delete (cascades to children)').click();
      await t.untilText('Delete "Family"?');
      assert.equal(await t.page.evaluate(() => document.activeElement?.textContent), 'Cancel', 'a dangerous confirmation starts on Cancel');
      await tabAround(t, '.layer-confirm .modal', 5);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-confirm').count(), 0);
      assert.equal(t.count('delete_graha'), 0);
      await t.page.getByTitle('Add SURYA').click();
      await t.page.locator('.layer-prompt input').fill('Dup');
      await t.page.keyboard.press('Enter');
      await t.untilText('Could not create SURYA');
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-prompt').count(), 0);

      // The create-nabha dialog and a notice above it: Escape closes the
      // notice first, then the dialog.
      await t.page.getByTitle('Add another NABHA').click();
      await t.untilText('Create a new NABHA');
      assert.equal(await t.page.evaluate(() => document.activeElement?.placeholder), 'e.g. work, family, side-project');
      await t.page.keyboard.type('work');
      await t.page.keyboard.press('Enter');
      await t.untilText('Could not create NABHA');
      assert.equal(await t.page.evaluate(() => document.activeElement?.textContent), 'OK', 'the notice takes the focus');
      await tabAround(t, '.layer-notice .modal', 4);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-notice').count(), 0);
      assert.equal(await t.page.locator('.layer-create').count(), 1);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-create').count(), 0);
      assert.deepEqual(t.errors, []);
    } finally { await t.close(); }
  });

  test('the welcome overlay keeps the keyboard: Tab stays in it, Enter never reaches the sign-in beneath, Escape skips', async () => {
    const t = await open({ answers: { get_signed_in_user: null, start_sign_in: () => new Promise(() => {}) } });
    try {
      await t.untilText('Welcome to ZELVA · 1 of 3');
      assert.ok(await focusIn(t, '.layer-welcome .modal'));
      await tabAround(t, '.layer-welcome .modal', 12);
      await t.page.keyboard.press('Enter');
      await t.settle();
      assert.equal(t.count('start_sign_in'), 0);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.layer-welcome').count(), 0);
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zelva_welcomed')), '1');
    } finally { await t.close(); }
  });

  test('the engine overlay: Escape leaves where it has a way out, never while detecting; Ctrl+A selects only in fields', async () => {
    const detection = held();
    const t = await open({ storage: welcomed, answers: { detect_engine_state: () => detection.promise } });
    try {
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'detecting', undefined, 'detecting');
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.engine-backdrop').getAttribute('data-stage'), 'detecting');
      detection.resolve({ state: 'NeedsModel', installed_models: [] });
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'choose_model', undefined, 'the chooser');
      assert.ok(await focusIn(t, '.engine-box'));
      await tabAround(t, '.engine-box', 8);
      await t.page.keyboard.press('Escape');
      await t.settle();
      assert.equal(await t.page.locator('.engine-backdrop').count(), 0);
      assert.equal(t.count('start_engine_bootstrap'), 0);

      await t.page.locator('.header .brand').click();
      await t.page.keyboard.press('Control+A');
      assert.equal(await t.page.evaluate(() => String(window.getSelection())), '');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.page.locator('.editor textarea').click();
      await t.page.keyboard.press('Control+A');
      assert.equal(await t.page.evaluate(() => { const a = document.activeElement; return a.value.slice(a.selectionStart, a.selectionEnd); }), 'list suryas');
    } finally { await t.close(); }
  });
});

describe('the model as it is', () => {
  const safety = (t, payload) => t.page.evaluate((p) => window.__zelvaEmit('model_safety_event', JSON.stringify(p)), payload);

  test('offline or missing models are grey and say so; settings and the status bar name one model', async () => {
    const t = await open({
      storage: { ...welcomed, zelva_chosen_model: 'gemma3:4b' },
      answers: { detect_ollama: { reachable: false, version: null, models: [], has_gemma4: false } },
    });
    try {
      await t.until(() => document.querySelector('.status-model') !== null, undefined, 'the model item');
      const item = t.page.locator('.status-model');
      assert.equal(await item.innerText(), '🧠 gemma3:4b · 8.0 GB free · offline');
      assert.match(await item.getAttribute('class'), /greyed/);
      assert.match(await t.text(), /Ollama offline/);
      await t.until(() => window.__zelvaListeners('model_safety_event') > 0, undefined, 'subscription');
      await safety(t, { kind: 'recovered', active_tag: 'gemma3:1b', reason: 'System has freed up' });
      await t.untilText('✅ Back to gemma3:1b');
      const notice = t.page.locator('.safety-notice');
      assert.notEqual(await notice.evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(52, 211, 153)', 'not green');
      assert.match(await notice.innerText(), /Ollama offline/);
      assert.match(await item.innerText(), /^🧠 gemma3:1b/);
      await item.click();
      await t.untilText('ZELVA Settings');
      assert.match(await t.page.locator('.settings-row', { hasText: 'Active model' }).innerText(), /gemma3:1b · offline/);

      t.answers.detect_ollama = { reachable: true, version: '0.9.0', models: ['nomic-embed-text:latest'], has_gemma4: false };
      await t.advance(5000);
      await t.until(() => document.querySelector('.status-model').innerText.endsWith('not installed'), undefined, 'not installed');
      // Installed, but too large for the memory free now: not "not installed".
      t.answers.detect_ollama = { reachable: true, version: '0.9.0', models: ['gemma3:27b', 'nomic-embed-text:latest'], has_gemma4: false };
      await t.advance(5000);
      await t.until(() => document.querySelector('.status-model').innerText.endsWith('cannot run'), undefined, 'cannot run');
      assert.equal(await t.page.locator('.sb-engine').innerText(), 'Gemma installed, cannot run');
      assert.doesNotMatch(await item.getAttribute('title'), /not installed/);
      assert.match(await item.getAttribute('title'), /no installed model fits the memory free now/);
      t.answers.detect_ollama = { reachable: true, version: '0.9.0', models: ['gemma3:1b'], has_gemma4: true };
      await t.advance(5000);
      await t.until(() => document.querySelector('.status-model').innerText === '🧠 gemma3:1b · 8.0 GB free', undefined, 'ready');
      assert.match(await t.page.locator('.settings-row', { hasText: 'Active model' }).innerText(), /gemma3:1b$/);
    } finally { await t.close(); }
  });

  test('a model the set-up has just installed shows as ready at once, whatever an earlier check answers later', async () => {
    const missing = { reachable: true, version: '0.9.0', models: ['nomic-embed-text:latest'], has_gemma4: false };
    const ready = { reachable: true, version: '0.9.0', models: ['gemma3:4b', 'nomic-embed-text:latest'], has_gemma4: true };
    let late = null;  // the check sent before the model was there, answered once the set-up is done
    const t = await open({
      storage: welcomed,
      answers: {
        detect_ollama: () => (late ? late.promise : missing),
        detect_engine_state: { state: 'NeedsModel', installed_models: ['nomic-embed-text'] },
        start_engine_bootstrap: null,
      },
    });
    try {
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'choose_model', undefined, 'the chooser');
      await t.page.locator('.engine-model[data-tag="gemma3:4b"]').click();
      await t.until(() => /not installed/.test(document.querySelector('.status-model')?.innerText), undefined, 'not installed');
      late = held();
      const before = t.count('detect_ollama');
      await t.advance(5000);
      assert.equal(t.count('detect_ollama'), before + 1, 'a check is under way');
      const earlier = late;
      late = null;
      t.answers.detect_ollama = ready;
      await t.page.evaluate(() => window.__zelvaEmit('engine_progress', JSON.stringify({ stage: 'done', model: 'gemma3:4b' })));
      await t.settle();
      const item = t.page.locator('.status-model');
      assert.equal(await item.innerText(), '🧠 gemma3:4b · 8.0 GB free');
      assert.doesNotMatch(await item.getAttribute('class'), /greyed/);
      earlier.resolve(missing);
      await t.settle();
      assert.equal(await item.innerText(), '🧠 gemma3:4b · 8.0 GB free', 'the earlier check does not grey it again');
    } finally { await t.close(); }
  });

  test('a model pulled earlier is offered as installed by "Change Cognitive Engine", never downloaded again', async () => {
    const t = await open({
      storage: welcomed,
      answers: {
        detect_engine_state: { state: 'NeedsModel', installed_models: ['nomic-embed-text'] },
        start_engine_bootstrap: null,
      },
    });
    try {
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'choose_model', undefined, 'the chooser');
      await t.page.locator('.engine-model[data-tag="gemma3:1b"]').click();
      await t.page.evaluate(() => window.__zelvaEmit('engine_progress', JSON.stringify({ stage: 'done', model: 'gemma3:1b' })));
      await t.advance(3500);
      t.answers.detect_engine_state = { state: 'Ready', installed_models: ['gemma3:1b', 'nomic-embed-text'] };
      await t.page.getByTitle('Settings').click();
      await button(t, 'Change Cognitive Engine').click();
      await t.until(() => document.querySelector('.engine-backdrop')?.dataset.stage === 'choose_model', undefined, 'the chooser again');
      const row = t.page.locator('.engine-model[data-tag="gemma3:1b"]');
      assert.match(await row.innerText(), /installed/);
      assert.doesNotMatch(await row.innerText(), /815 MB/);
      await row.click();
      await t.settle();
      // The second set-up only records the choice: the program pulls nothing it holds.
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'start_engine_bootstrap').map((c) => c.args),
        [{ preferredModel: 'gemma3:1b' }, { preferredModel: 'gemma3:1b' }]);
      assert.equal(await t.page.locator('.engine-backdrop').getAttribute('data-stage'), 'done');
    } finally { await t.close(); }
  });
});

describe('the tree and its fields', () => {
  const NABHAS = [{ id: 'n1', name: 'personal' }, { id: 'n2', name: 'work with a rather long workspace name here' }];
  const top = (named) => [
    ['w1', 'Work', 'n1'], ['w2', 'Work', 'n2'], ['f1', 'Family', 'n1'], ['f2', 'Projects', 'n2'], ['h1', 'Health', 'n1'],
  ].map(([id, name, nabha]) => ({ id, name, position: 1, child_count: 0, ...(named ? { nabha_id: nabha } : {}) }));

  // The program's answer: the top-level nodes of both nabhas in one list, by
  // position, each naming its nabha; below a node, its children.
  const listed = ({ parentId }) => {
    if (parentId === null) return top(true).map((n) => (n.id === 'w2' ? { ...n, child_count: 1 } : n));
    return parentId === 'w2' ? [{ id: 'w2c', name: 'Roadmap', position: 1, child_count: 0, nabha_id: 'n2' }] : [];
  };
  for (const viewport of [{ width: 1440, height: 960 }, { width: 960, height: 640 }]) {
    test(`two nabhas each show their own top-level nodes and count, each with its "+" in reach (${viewport.width} x ${viewport.height})`, async () => {
      const t = await open({
        storage: welcomed, viewport,
        answers: { list_nabhas: NABHAS, list_children: listed, create_graha_under: 'g_new' },
      });
      try {
        await t.untilText('Dashboard');
        await t.page.locator('.tab', { hasText: 'Query' }).click();
        await t.untilText('Health');
        const w2 = t.page.locator('.tree-group[data-nabha="n2"] .tree-node > .tree-row', { hasText: 'Work' });
        await w2.click();
        await t.untilText('Roadmap');
        const groups = await t.page.locator('.tree-group').evaluateAll((gs) => gs.map((g) => ({
          head: g.querySelector('.tree-nabha').innerText.replace(/\s+/g, ' ').trim(),
          nodes: [...g.querySelectorAll('.tree-node .tree-name')].map((n) => n.textContent),
        })));
        assert.deepEqual(groups, [
          { head: '🌌 NABHA — personal 3 SURYAs +', nodes: ['Work', 'Family', 'Health'] },
          { head: '🌌 NABHA — work with a rather long workspace name here 2 SURYAs +', nodes: ['Work', 'Roadmap', 'Projects'] },
        ]);
        // Nothing is listed outside the nabhas, so nothing twice.
        assert.equal(await t.page.locator('.tree > .tree-node').count(), 0);
        assert.deepEqual(await t.page.evaluate(misplaced, '.tree-nabha .icon-btn'), []);
        const pane = await t.page.locator('.tree-pane').evaluate((p) => p.getBoundingClientRect().right);
        const pluses = await t.page.getByTitle('Add SURYA').all();
        assert.equal(pluses.length, 2);
        for (const plus of pluses) {
          await plus.scrollIntoViewIfNeeded();
          const r = await plus.boundingBox();
          assert.ok(r.x + r.width <= pane, 'the "+" lies inside the tree pane');
        }
        // The second row's "+" takes a click (nothing lies over it) and asks for a name.
        await pluses[1].click();
        await t.untilText('Name your new SURYA');
        await t.page.locator('.layer-prompt input').fill('Clients');
        await t.page.keyboard.press('Enter');
        await t.until(() => !document.querySelector('.layer-prompt'), undefined, 'the prompt closed');
        // ...and makes the node in that nabha.
        assert.deepEqual(callsOf(t, 'create_graha_under'), [{ parentId: null, name: 'Clients', nabhaId: 'n2' }]);
        if (viewport.width > 1000) {
          // The level's explanation is never cut by the pane: all of it is in
          // the window and on top at its corners.
          for (const label of ['.tree-root .rosetta', '.tree-nabha .rosetta']) {
            await t.page.locator(label).first().hover();
            const tip = await t.page.locator('.rosetta-tip').evaluate((e) => {
              e.style.pointerEvents = 'auto';
              const r = e.getBoundingClientRect();
              const on = (x, y) => e.contains(document.elementFromPoint(x, y));
              return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight
                && on(r.left + 3, r.top + 3) && on(r.right - 3, r.bottom - 3);
            });
            assert.equal(tip, true, label);
            await t.page.mouse.move(900, 900);
          }
        }
      } finally { await t.close(); }
    });
  }

  test('a nabha that holds 8 SURYAs offers no "+"; the others keep theirs', async () => {
    const full = Array.from({ length: 8 }, (_, i) => ({ id: `s${i}`, name: `Area ${i + 1}`, position: i + 1, child_count: 0, nabha_id: 'n1' }));
    const t = await open({
      storage: welcomed,
      answers: {
        list_nabhas: NABHAS,
        list_children: ({ parentId }) => (parentId === null ? [...full, { id: 'w2', name: 'Work', position: 1, child_count: 0, nabha_id: 'n2' }] : []),
      },
    });
    try {
      await t.untilText('Dashboard');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Area 8');
      const heads = await t.page.locator('.tree-nabha').evaluateAll((hs) => hs.map((h) => ({
        count: h.querySelector('.tree-count')?.textContent, plus: h.querySelector('.icon-btn') !== null,
      })));
      assert.deepEqual(heads, [{ count: '8 SURYAs', plus: false }, { count: '1 SURYA', plus: true }]);
    } finally { await t.close(); }
  });

  test('without the nodes\' nabha the nodes are listed once, and no nabha claims a count', async () => {
    const t = await open({
      storage: welcomed,
      answers: { list_nabhas: NABHAS, list_children: ({ parentId }) => (parentId === null ? top(false) : []) },
    });
    try {
      await t.untilText('Dashboard');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Health');
      assert.equal(await t.page.locator('.tree-node').count(), 5);
      assert.doesNotMatch(await t.page.locator('.tree').innerText(), /\d+ SURYAs/);
      assert.equal(await t.page.getByTitle('Add SURYA').count(), 2, 'a nabha of unknown count keeps its "+"');
    } finally { await t.close(); }
  });

  test('a refused name keeps the prompt, its text and the reason; fields take no more than the program does', async () => {
    const t = await open({ storage: welcomed, answers: treeBackend() });
    try {
      await t.untilText('Dashboard');
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Work');
      await t.page.locator('.tree-node > .tree-row', { hasText: 'Work' }).click({ button: 'right' });
      await t.page.getByText('+ New child under "Work"').click();
      const field = t.page.locator('.layer-prompt input');
      await field.fill('Dup');
      await button(t, 'OK').click();
      await t.untilText('a node named "Dup" already exists');
      assert.equal(await field.inputValue(), 'Dup');
      assert.equal(await field.isDisabled(), false);
      await field.fill('x'.repeat(100));
      assert.equal(await field.inputValue(), 'x'.repeat(80));
      assert.doesNotMatch(await t.text(), /already exists/, 'the reason goes with a new text');
      await field.fill('🌿'.repeat(90));
      assert.equal([...await field.inputValue()].length, 80, 'characters, not code units');
      await field.fill('Roadmap');
      await button(t, 'OK').click();
      await t.until(() => !document.querySelector('.layer-prompt'), undefined, 'the prompt closed');
      assert.deepEqual(callsOf(t, 'create_graha_under').map((a) => a.name), ['Dup', 'Roadmap']);

      await t.page.getByTitle('Switch Zelva').click();
      await t.page.getByText('Create new Zelva…').click();
      await t.page.locator('.layer-create input').fill('s'.repeat(70));
      assert.equal(await t.page.locator('.layer-create input').inputValue(), 's'.repeat(64));
    } finally { await t.close(); }
  });
});

describe('settings and small faults', () => {
  test('settings: one scroll area with the head in view; path embeddings say they work and take one click', async () => {
    const pass = held();
    const t = await open({
      storage: welcomed,
      viewport: { width: 960, height: 640 },
      answers: { compute_path_embeddings: () => pass.promise },
    });
    try {
      await t.untilText('Dashboard');
      await t.page.getByTitle('Settings').click();
      await t.untilText('ZELVA Settings');
      const scrollers = await t.page.locator('.layer-settings').evaluate((root) => [root, ...root.querySelectorAll('*')]
        .filter((e) => /(auto|scroll)/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1).length);
      assert.equal(scrollers, 1, 'one scroll area');
      await t.page.locator('.settings-body').evaluate((b) => { b.scrollTop = b.scrollHeight; });
      assert.deepEqual(await t.page.evaluate(misplaced, '.layer-settings .modal-x'), []);
      const title = await t.page.locator('.layer-settings .modal-title').boundingBox();
      assert.ok(title.y >= 0, 'the title stays in view');

      const compute = t.page.locator('button', { hasText: /path embeddings/ });
      await compute.click();
      await t.settle();
      assert.equal(await compute.innerText(), 'Computing path embeddings…');
      assert.equal(await compute.isDisabled(), true);
      await compute.click({ force: true });
      assert.equal(t.count('compute_path_embeddings'), 1);
      pass.resolve({ computed: 3, skipped: 1, failed: 0, total: 4, error: null });
      await t.untilText('Path embeddings computed');
      assert.match(await t.text(), /Computed 3, skipped 1 \(already embedded\), failed 0 of 4 total\./);
      assert.equal(await compute.innerText(), 'Compute path embeddings');
    } finally { await t.close(); }
  });

  test('a double click that opens a notice leaves it open; a later click on its backdrop closes it', async () => {
    const t = await open({
      storage: welcomed,
      answers: { compute_path_embeddings: { computed: 3, skipped: 1, failed: 0, total: 4, error: null } },
    });
    try {
      await t.untilText('Dashboard');
      await t.page.getByTitle('Settings').click();
      await t.untilText('ZELVA Settings');
      const compute = t.page.locator('button', { hasText: /path embeddings/ });
      await compute.evaluate((b) => b.scrollIntoView({ block: 'end' }));
      const box = await compute.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      const noticeOpen = () => t.page.evaluate(() => document.querySelector('.layer-notice') !== null);
      const under = () => t.page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.className ?? '', [x, y]);
      // The first click of the double click opens the notice; the second
      // lands where the button was, now the notice's backdrop.
      await t.page.mouse.click(x, y);
      await t.untilText('Path embeddings computed');
      assert.match(await under(), /backdrop layer-notice/);
      await t.page.mouse.down({ clickCount: 2 });
      await t.page.mouse.up({ clickCount: 2 });
      await t.settle();
      assert.equal(await noticeOpen(), true, 'the second click of the double click leaves the notice open');
      assert.equal(t.count('compute_path_embeddings'), 1);
      // A press that begins inside the notice and ends on the backdrop is no click on the backdrop.
      const text = await t.page.locator('.layer-notice .modal-body p').boundingBox();
      await t.page.mouse.move(text.x + 5, text.y + 5);
      await t.page.mouse.down();
      await t.page.mouse.move(x, y);
      await t.page.mouse.up();
      await t.settle();
      assert.equal(await noticeOpen(), true, 'a drag out of the notice leaves it open');
      // A click of its own on the backdrop closes it.
      await t.page.mouse.click(x, y);
      await t.until(() => document.querySelector('.layer-notice') === null, undefined, 'the notice closed');
      assert.equal(await t.page.locator('.layer-settings').count(), 1, 'the settings stay open beneath');
    } finally { await t.close(); }
  });

  test('the status bar\'s model button shows a whole focus ring when the keyboard reaches it', async () => {
    const t = await open({ storage: welcomed });
    try {
      await t.until(() => document.querySelector('.status-model') !== null, undefined, 'the model item');
      for (let i = 0; i < 60; i += 1) {
        if (await t.page.evaluate(() => document.activeElement?.classList.contains('status-model'))) break;
        await t.page.keyboard.press('Tab');
      }
      // The ring's box (the button grown by the outline's width and offset)
      // must lie inside every ancestor that clips what overflows it.
      const clipped = await t.page.evaluate(() => {
        const b = document.activeElement;
        if (!b?.classList.contains('status-model')) return ['the keyboard never reached the model button'];
        const s = getComputedStyle(b);
        if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) < 2) return [`no ring: ${s.outlineStyle} ${s.outlineWidth}`];
        const grow = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
        const r = b.getBoundingClientRect();
        const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
        const out = [];
        for (let e = b.parentElement; e && e !== document.body; e = e.parentElement) {
          if (getComputedStyle(e).overflow === 'visible') continue;
          const c = e.getBoundingClientRect();
          if (ring.left < c.left - 0.5 || ring.top < c.top - 0.5 || ring.right > c.right + 0.5 || ring.bottom > c.bottom + 0.5) {
            out.push(`cut by ${e.className}`);
          }
        }
        return out;
      });
      assert.deepEqual(clipped, []);
    } finally { await t.close(); }
  });

  test('a double click on "+ New Zelva" leaves the focus in the name field, so typing goes there', async () => {
    const t = await open({ storage: welcomed });
    try {
      await t.untilText('Your Zelvas');
      await button(t, '+ New Zelva').dblclick();
      await t.untilText('Create a new Zelva');
      await t.settle();
      assert.equal(await t.page.evaluate(() => document.activeElement?.className), 'field');
      await t.page.keyboard.type('Garden');
      assert.equal(await t.page.locator('.layer-create input.field').inputValue(), 'Garden');
    } finally { await t.close(); }
  });

  test('Enter in "Create a new Zelva" creates as its button does, never with a blank name', async () => {
    const t = await open({
      storage: welcomed,
      answers: {
        create_zelva: ({ displayName }) => ({ id: 'z2', display_name: displayName, file_name: 'z2.db', is_active: false, created_at: '2026-03-01 12:00:00', last_opened_at: null }),
        open_zelva: null,
      },
    });
    try {
      await t.untilText('Your Zelvas');
      await button(t, '+ New Zelva').click();
      await t.untilText('Create a new Zelva');
      await t.settle();
      await t.page.keyboard.type('   ');
      await t.page.keyboard.press('Enter');
      await t.settle();
      assert.equal(t.count('create_zelva'), 0, 'a blank name');
      assert.equal(await t.page.locator('.layer-create').count(), 1);
      await t.page.keyboard.type(' Garden ');
      await t.page.keyboard.press('Enter');
      await t.until(() => !document.querySelector('.layer-create'), undefined, 'the dialog closed');
      assert.deepEqual(callsOf(t, 'create_zelva'), [{ displayName: 'Garden', template: 'empty' }]);
      assert.deepEqual(callsOf(t, 'open_zelva'), [{ zelvaId: 'z2' }]);
    } finally { await t.close(); }
  });

  test('no store yet: connected; an empty inbox never counts zero pronouns; toasts keep developers\' notes out', async () => {
    const t = await open({
      storage: welcomed,
      answers: {
        get_status: { app_version: '1.5.0', active_zelva_path: null, active_zelva_size_bytes: 0, active_zelva_table_count: 0, schema_initialized: false, master_db_path: '/m', localhost_port: 4096 },
        list_zelvas: [],
        get_active_zelva_summary: null,
        ...treeBackend(),
      },
    });
    try {
      await t.untilText('No Zelvas yet');
      await t.untilText('connected');
      assert.doesNotMatch(await t.text(), /connecting…/);
      t.answers.list_zelvas = [{ id: 'z1', display_name: 'Notes', file_name: 'notes.db', is_active: true, created_at: 'c', last_opened_at: null }];
      t.answers.get_active_zelva_summary = { id: 'z1', display_name: 'Notes' };
      t.answers.delete_graha = () => { throw new Error('Cannot delete a default SURYA (is_default_surya=1). Rename it instead.'); };
      await t.advance(5000);
      await t.page.locator('.tab', { hasText: 'Query' }).click();
      await t.untilText('Family');
      await t.page.locator('.tree-node > .tree-row', { hasText: 'Family' }).click({ button: 'right' });
      await t.page.getByText('Delete (cascades to children)').click();
      await button(t, 'Delete').click();
      await t.untilText('Cannot delete a default SURYA. Rename it instead.');
      assert.doesNotMatch(await t.text(), /is_default_surya/);

      // An inbox that empties while open.
      t.answers.list_unresolved_ashrus = [{ ashru_id: 'a1', baby_patra_text: 'x', original_pronoun: 'he', unresolved_role: 'karta_actor', created_at: 'c', surya_path: '' }];
      await t.advance(5000);
      await t.page.locator('.tab', { hasText: 'Review' }).click();
      t.answers.list_unresolved_ashrus = [];
      await t.advance(5000);
      await t.untilText('✨ Inbox empty — every pronoun is resolved.');
      assert.doesNotMatch(await t.text(), /0 pronouns/);
    } finally { await t.close(); }
  });
});
