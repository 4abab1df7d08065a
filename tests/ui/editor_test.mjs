// The command-language editor (word cap, readiness, refresh rule), the result
// views and the developer console, in a real browser engine.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { sharedBrowser } from './page_harness.mjs';
import { openQuery as openQueryWith, row, treeBackend } from './query_fixture.mjs';

const open = sharedBrowser();
const openQuery = (opts) => openQueryWith(open, opts);

describe('editor', () => {
  const words = (n) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ');

  test('pasting past the cap is refused whole; deleting above the cap works', async () => {
    const t = await openQuery();
    try {
      const area = t.page.locator('.editor textarea');
      await area.fill('');
      await t.settle();
      await area.focus();
      await t.page.keyboard.insertText(words(1501));
      await t.settle();
      assert.equal(await area.inputValue(), '', 'a 1,501-word paste leaves the editor empty');
      await t.page.keyboard.insertText(words(1500));
      await t.untilText('1,500 / 1,500 words · LIMIT');
      await t.page.keyboard.insertText(' more');
      await t.settle();
      assert.equal(await area.inputValue(), words(1500), 'typing past the cap refused');
      await t.page.keyboard.press('Backspace');
      await t.untilText('1,500 / 1,500 words · LIMIT');
      assert.equal((await area.inputValue()).length, words(1500).length - 1);
    } finally { await t.close(); }
  });

  test('readiness: no store, then no nabha, covers the editor', async () => {
    const t = await openQuery({ answers: { get_active_zelva_summary: null, list_zelvas: [] } });
    try {
      await t.untilText('Create a Zelva to start querying.');
      assert.equal(await t.page.locator('.editor textarea').isDisabled(), true);
      t.answers.list_zelvas = [{ id: 'z1', display_name: 'Notes', file_name: 'notes.db' }];
      t.answers.get_active_zelva_summary = { id: 'z1', display_name: 'Notes' };
      t.answers.list_nabhas = [];
      await t.advance(5000);
      await t.untilText('Create a NABHA inside this Zelva to enable queries.');
      assert.match(await t.text(), /\+ Create your first NABHA/);
    } finally { await t.close(); }
  });

  test('a changing query refreshes the tree, a reading one does not', async () => {
    const t = await openQuery({
      answers: {
        run_zelvalang: ({ query }) => ({ ok: true, message: `did ${query}`, view: 'summary', rows: { suryas: [{ position: 1, name: '<b>Inbox</b>', fact_count: 0 }] } }),
      },
    });
    try {
      await t.untilText('Work');
      await t.settle();
      const area = t.page.locator('.editor textarea');
      let before = t.count('list_children');
      await area.fill('list suryas');
      await t.page.keyboard.press('Control+Enter');
      await t.untilText('did list suryas');
      await t.settle();
      assert.equal(t.count('list_children'), before, 'list suryas refreshes nothing');
      assert.equal(await t.page.locator('.results table b').count(), 0);
      assert.match(await t.page.locator('.results').innerText(), /<b>Inbox<\/b>/);
      before = t.count('list_children');
      const zelvas = t.count('list_zelvas');
      await area.fill('create surya "X"');
      await t.page.keyboard.press('Meta+Enter');
      await t.untilText('did create surya "X"');
      await t.settle();
      assert.ok(t.count('list_children') > before && t.count('list_zelvas') > zelvas, 'create refreshes the tree and stores');
    } finally { await t.close(); }
  });

  test('a node added by a command line shows under its expanded parent', async () => {
    const backend = treeBackend();
    const t = await openQuery({
      answers: {
        ...backend,
        run_zelvalang: ({ query }) => {
          backend.create_graha_under({ parentId: 'g1', name: 'Roadmap' });
          return { ok: true, message: `ran ${query}`, view: 'detail', rows: {} };
        },
      },
    });
    try {
      await row(t, 'Work').click();
      await t.untilText('onerror');
      await t.page.locator('.editor textarea').fill('create graha "Roadmap" under "Work"');
      await t.page.keyboard.press('Control+Enter');
      await t.until(() => document.querySelector('.tree').innerText.includes('Roadmap'), undefined, 'the new node');
      assert.match(await t.page.locator('.tree').innerText(), /onerror/, 'the parent stays expanded');
    } finally { await t.close(); }
  });

  test('a date in the summary table stays on one line beside a long item at the smallest window', async () => {
    const long = 'Quarterly planning notes for the research group, the family archive and the garden, '.repeat(3);
    const facts = [1, 2].map((position) => ({ position, name: `Item ${position}`, preview: long, created_at: '2026-02-27 15:19:35' }));
    const t = await openQuery({
      viewport: { width: 960, height: 640 },
      answers: { run_zelvalang: { ok: true, message: 'two facts', view: 'summary', rows: { facts } } },
    });
    try {
      await t.page.getByRole('button', { name: '▶ Run' }).click();
      await t.untilText('two facts');
      await t.page.getByRole('button', { name: 'Summary' }).click();
      await t.untilText('Item 1 — ');
      const lines = await t.page.locator('.results .table td').evaluateAll((cells) => cells
        .filter((c) => c.textContent === '2026-02-27 15:19:35')
        .map((c) => {
          const range = document.createRange();
          range.selectNodeContents(c);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        }));
      assert.deepEqual(lines, [1, 1]);
    } finally { await t.close(); }
  });

  test('the three views; a failed query clears the result and raises its text', async () => {
    const t = await openQuery({
      answers: { run_zelvalang: { ok: true, message: 'two facts', view: 'plain', rows: { facts: [{ position: 1, name: 'A', preview: 'A longer', created_at: 'd1' }, { position: 2, name: 'B', preview: 'B', created_at: 'd2' }] } } },
    });
    try {
      await t.page.getByRole('button', { name: '▶ Run' }).click();
      await t.untilText('two facts');
      assert.equal(await t.page.locator('.view-tabs .active').innerText(), 'Plain English');
      await t.page.getByRole('button', { name: 'Summary' }).click();
      await t.untilText('A — A longer');
      assert.doesNotMatch(await t.page.locator('.results').innerText(), /B — B/);
      await t.page.getByRole('button', { name: 'Detail' }).click();
      await t.untilText('"preview": "A longer"');
      t.answers.run_zelvalang = () => { throw new Error('unknown verb'); };
      await t.page.getByRole('button', { name: '▶ Run' }).click();
      await t.untilText('unknown verb');
      await t.untilText('Run a query to see results.');
    } finally { await t.close(); }
  });
});

describe('developer console', () => {
  const dev = { get_signed_in_user: { email: 'dev@example.com', name: 'Dev', is_dev: true } };

  test('cells are text; null shows —; the row count and no-rows line', async () => {
    const t = await openQuery({
      answers: {
        ...dev,
        dev_sql_query: ({ sql }) => (sql.includes('none')
          ? { columns: [], row_count: 0, rows: [] }
          : { columns: ['id', 'name', 'n', 'meta'], row_count: 1, rows: [{ id: 1, name: '<script>alert(1)</script>\nline', n: null, meta: { a: [1] } }] }),
      },
    });
    try {
      await t.page.getByTitle('DEV: switch input mode').selectOption('sql');
      await t.untilText('SQL query');
      const area = t.page.locator('.console textarea');
      assert.match(await area.inputValue(), /FROM zelva_registry/);
      await t.page.getByRole('button', { name: '▶ Run' }).click();
      await t.untilText('1 row · table');
      const cells = await t.page.locator('.sql-table td').allInnerTexts();
      assert.deepEqual(cells, ['1', '<script>alert(1)</script>\nline', '—', '{"a":[1]}']);
      assert.equal(await t.page.locator('.sql-table script').count(), 0);
      assert.deepEqual(t.calls.find((c) => c.cmd === 'dev_sql_query').args.db, 'master');
      await area.fill('select none');
      await t.page.keyboard.press('Control+Enter');
      await t.untilText('(no rows)');
      assert.match(await t.text(), /0 rows · table/);
    } finally { await t.close(); }
  });

  test('an error shows in the red box with its line breaks; examples and Clear', async () => {
    const t = await openQuery({
      answers: { ...dev, dev_sql_query: () => { throw new Error('sql: no such column: karta\nat line 1'); } },
    });
    try {
      await t.page.getByTitle('DEV: switch input mode').selectOption('sql');
      await t.page.locator('.console select').nth(1).selectOption({ label: 'Recent ASHRU' });
      const area = t.page.locator('.console textarea');
      await t.until(() => document.querySelector('.console textarea').value.includes('zelva_ashru'));
      await t.page.locator('.console select').nth(0).selectOption({ label: 'Notes' });
      await t.page.getByRole('button', { name: '▶ Run' }).click();
      await t.untilText('no such column');
      assert.equal(await t.page.locator('.error-box').innerText(), 'sql: no such column: karta\nat line 1');
      assert.equal(t.calls.find((c) => c.cmd === 'dev_sql_query').args.db, 'z1');
      await t.page.getByRole('button', { name: 'Clear' }).click();
      await t.untilText('Run a SQL query to see results.');
      assert.equal(await area.inputValue(), '');
      assert.equal(await t.page.getByRole('button', { name: '▶ Run' }).isDisabled(), true);
    } finally { await t.close(); }
  });

  test('a user who is not a developer has no mode menu', async () => {
    const t = await openQuery();
    try {
      assert.equal(await t.page.getByTitle('DEV: switch input mode').count(), 0);
      assert.match(await t.text(), /Ctrl\+Enter to run · plain English, no SQL/);
    } finally { await t.close(); }
  });
});
