// The query page in a real browser engine: the tree browser and its context
// menu, the command-language editor (word cap, readiness, refresh rule), the
// result views, the developer console and the two create dialogs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, PageUnderTest } from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A small tree held by the fake back end; create/rename/delete change it.
function treeBackend() {
  const nodes = new Map([
    ['g1', { id: 'g1', name: 'Work', parent: null }],
    ['g2', { id: 'g2', name: 'Family', parent: null }],
    ['g3', { id: 'g3', name: '<img src=x onerror=alert(1)>', parent: 'g1' }],
  ]);
  let next = 10;
  const kids = (p) => [...nodes.values()].filter((n) => n.parent === p);
  return {
    list_children: ({ parentId }) => kids(parentId).map((n) => ({ id: n.id, name: n.name, child_count: kids(n.id).length })),
    create_graha_under: ({ parentId, name }) => {
      if (name === 'Dup') throw new Error('a node named "Dup" already exists');
      const id = `g${next++}`;
      nodes.set(id, { id, name, parent: parentId });
      return { id };
    },
    rename_graha: ({ grahaId, newName }) => { nodes.get(grahaId).name = newName; return null; },
    delete_graha: ({ grahaId }) => {
      if (grahaId === 'g2') throw new Error('the default surya cannot be deleted');
      const drop = (id) => { kids(id).forEach((k) => drop(k.id)); nodes.delete(id); };
      drop(grahaId);
      return null;
    },
  };
}

async function openQuery(opts = {}) {
  const t = await PageUnderTest.open(browser, { storage: { zelva_welcomed: '1' }, ...opts });
  await t.untilText('Query');
  await t.page.locator('.tab', { hasText: 'Query' }).click();
  await t.untilText('Schema browser');
  return t;
}

const row = (t, name) => t.page.locator('.tree-node > .tree-row', { hasText: name }).first();

describe('tree browser', () => {
  test('expanding fetches children once; names are text, never markup', async () => {
    const t = await openQuery({ answers: treeBackend() });
    try {
      await t.untilText('Work');
      assert.match(await t.text(), /2 SURYAs/);
      await row(t, 'Work').click();
      await t.untilText('<img src=x onerror=alert(1)>');
      assert.equal(await t.page.locator('.tree img').count(), 0);
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'list_children').map((c) => c.args.parentId).filter((p) => p !== null), ['g1']);
      await row(t, 'Work').click();
      await t.until(() => !document.body.innerText.includes('onerror'));
    } finally { await t.close(); }
  });

  test('a child created from the menu shows under its expanded parent without a second click', async () => {
    const t = await openQuery({ answers: treeBackend() });
    try {
      await t.untilText('Family');
      const box = await row(t, 'Family').boundingBox();
      await row(t, 'Family').click({ button: 'right', position: { x: 20, y: 5 } });
      const menu = await t.page.locator('.context-menu').boundingBox();
      assert.ok(Math.abs(menu.x - (box.x + 20)) < 2 && Math.abs(menu.y - (box.y + 5)) < 2, 'the menu opens at the pointer');
      await t.page.getByText('+ New child under "Family"').click();
      await t.untilText('New child under "Family"');
      await t.page.locator('.layer-prompt input').fill('  Kids  ');
      await t.page.keyboard.press('Enter');
      await t.untilText('Kids');
      const created = t.calls.find((c) => c.cmd === 'create_graha_under');
      assert.deepEqual(created.args, { parentId: 'g2', name: 'Kids' });
      assert.equal(await t.page.locator('.layer-prompt').count(), 0);
    } finally { await t.close(); }
  });

  test('rename to the same name calls nothing; a new name shows after the refresh', async () => {
    const t = await openQuery({ answers: treeBackend() });
    try {
      await t.untilText('Family');
      await row(t, 'Family').click({ button: 'right' });
      await t.page.getByText('Rename…').click();
      await t.untilText('Rename "Family"');
      assert.equal(await t.page.locator('.layer-prompt input').inputValue(), 'Family');
      await t.page.getByRole('button', { name: 'OK' }).click();
      await t.settle();
      assert.equal(t.count('rename_graha'), 0);
      await row(t, 'Family').click({ button: 'right' });
      await t.page.getByText('Rename…').click();
      await t.page.locator('.layer-prompt input').fill('Home');
      await t.page.keyboard.press('Enter');
      await t.untilText('Home');
      assert.doesNotMatch(await t.page.locator('.tree').innerText(), /Family/);
    } finally { await t.close(); }
  });

  test('delete asks first; a refusal arrives as a toast and the tree stays', async () => {
    const t = await openQuery({ answers: treeBackend() });
    try {
      await t.untilText('Family');
      await row(t, 'Family').click({ button: 'right' });
      await t.page.getByText('Delete (cascades to children)').click();
      await t.untilText('This will delete "Family" and all its descendants. This cannot be undone.');
      await t.page.getByRole('button', { name: 'Delete' }).click();
      await t.untilText('the default surya cannot be deleted');
      assert.match(await t.page.locator('.tree').innerText(), /Family/);
      await row(t, 'Work').click();
      await t.untilText('onerror');
      await row(t, 'Work').click({ button: 'right' });
      await t.page.getByText('Delete (cascades to children)').click();
      await t.page.getByRole('button', { name: 'Delete' }).click();
      await t.until(() => !document.querySelector('.tree').innerText.includes('Work'));
      assert.doesNotMatch(await t.page.locator('.tree').innerText(), /onerror/);
    } finally { await t.close(); }
  });

  test('a failed top-level create opens the notice above the prompt', async () => {
    const t = await openQuery({ answers: treeBackend() });
    try {
      await t.untilText('Family');
      await t.page.getByTitle('Add SURYA').click();
      await t.untilText('Name your new SURYA');
      await t.page.locator('.layer-prompt input').fill('Dup');
      await t.page.getByRole('button', { name: 'OK' }).click();
      await t.untilText('Could not create SURYA');
      assert.match(await t.text(), /a node named "Dup" already exists/);
    } finally { await t.close(); }
  });
});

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

describe('create dialogs', () => {
  test('a new store is created, opened and shown; a failure keeps the dialog open', async () => {
    const t = await openQuery({ answers: { create_zelva: () => { throw new Error('name taken'); }, open_zelva: null } });
    try {
      await t.page.getByTitle('Switch Zelva').click();
      await t.page.getByText('Create new Zelva…').click();
      await t.untilText('Create a new Zelva');
      const name = t.page.locator('.layer-create input');
      await name.fill('Research');
      await t.page.keyboard.press('Enter');
      await t.settle();
      assert.equal(t.count('create_zelva'), 0, 'Enter does not submit');
      await t.page.getByRole('button', { name: 'Create Zelva' }).click();
      await t.untilText('name taken');
      assert.equal(await t.page.locator('.layer-create').count(), 1);
      t.answers.create_zelva = { id: 'z7' };
      t.answers.list_zelvas = [{ id: 'z7', display_name: 'Research', file_name: 'research.db' }];
      t.answers.get_active_zelva_summary = { id: 'z7', display_name: 'Research' };
      await t.page.getByRole('button', { name: 'Create Zelva' }).click();
      await t.until(() => !document.querySelector('.layer-create'));
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'create_zelva').at(-1).args, { displayName: 'Research', template: 'empty' });
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'open_zelva').at(-1).args, { zelvaId: 'z7' });
      await t.untilText('ZELVA — Research');
    } finally { await t.close(); }
  });

  test('a new nabha takes the chosen template; a failure opens the notice', async () => {
    const t = await openQuery({ answers: { list_nabhas: [], create_nabha: () => { throw new Error('bad name'); } } });
    try {
      await t.untilText('No NABHAS yet — create one to enable queries.');
      await t.page.getByRole('button', { name: '+ Create your first NABHA' }).first().click();
      await t.untilText('Create a new NABHA');
      await t.page.locator('.layer-create input').fill('work');
      await t.page.getByText('Developer', { exact: true }).click();
      await t.page.locator('.layer-create input').press('Enter');
      await t.untilText('Could not create NABHA');
      assert.match(await t.text(), /bad name/);
      await t.page.locator('.layer-notice').getByRole('button', { name: 'OK' }).click();
      t.answers.create_nabha = null;
      t.answers.list_nabhas = [{ id: 'n1', name: 'work' }];
      await t.page.getByRole('button', { name: 'Create NABHA' }).click();
      await t.until(() => !document.querySelector('.layer-create'));
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'create_nabha').map((c) => c.args),
        [{ name: 'work', template: 'developer' }, { name: 'work', template: 'developer' }]);
      await t.untilText('NABHA — work');
    } finally { await t.close(); }
  });
});
