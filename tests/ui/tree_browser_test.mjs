// The tree browser, its context menu and the two create dialogs, in a real
// browser engine.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { sharedBrowser } from './page_harness.mjs';
import { openQuery as openQueryWith, row, treeBackend } from './query_fixture.mjs';

const open = sharedBrowser();
const openQuery = (opts) => openQueryWith(open, opts);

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
      await t.untilText('name taken');
      assert.equal(t.count('create_zelva'), 1, 'Enter submits');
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
      // The label and its hint stand apart; the Empty template's code reads as code.
      const label = await t.page.locator('.layer-create .field-label-hinted').evaluate((l) => {
        const [name, hint] = [...l.children].map((c) => c.getBoundingClientRect());
        return { name: l.children[0].textContent, gap: hint.left - name.right, sameLine: Math.abs(hint.top - name.top) < name.height };
      });
      assert.equal(label.name, 'Template');
      assert.ok(!label.sameLine || label.gap >= 6, `the hint runs into the label: ${JSON.stringify(label)}`);
      const empty = t.page.locator('.template-card', { hasText: 'Empty' });
      assert.doesNotMatch(await empty.innerText(), /`/);
      assert.equal(await empty.locator('code').innerText(), '+ New child');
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
