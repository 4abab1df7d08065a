// The review inbox, the settings dialog and the help page in a real browser
// engine, with the program stood in and the page's clock faked.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, PageUnderTest } from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const open = (answers) => PageUnderTest.open(browser, { answers, storage: { zelva_welcomed: '1' } });
const callsOf = (t, cmd) => t.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const button = (t, name) => t.page.getByRole('button', { name, exact: true });

const FACTS = [
  { ashru_id: 'a_1', baby_patra_id: 'p_1', baby_patra_text: 'She called me.\nTwice.', parent_patra_id: null, original_pronoun: 'she', unresolved_role: 'karta_actor', created_at: '2026-02-27T09:15:00Z', surya_path: 'Family/Sister' },
  { ashru_id: 'a_2', baby_patra_id: 'p_2', baby_patra_text: 'He sent the report.', parent_patra_id: null, original_pronoun: 'he', unresolved_role: 'karta_actor', created_at: '2026-02-28 10:00:00', surya_path: '' },
];

describe('review inbox', () => {
  test('round trip: first fact only, names offered, resolve, re-fetch, a skip lasts until the page is opened again', async () => {
    let facts = FACTS.map((f) => ({ ...f }));
    const t = await open({
      list_unresolved_ashrus: () => facts,
      list_known_names: ['Maya', 'Ravi'],
      resolve_pronoun: (args) => { facts = facts.filter((f) => f.ashru_id !== args.ashruId); return null; },
    });
    try {
      await t.untilText('Review');
      await t.page.locator('.tab', { hasText: 'Review' }).click();
      await t.untilText('Review Inbox');
      let text = await t.text();
      assert.match(text, /ZELVA couldn't resolve 2 pronouns during ingestion\. Tell us who they refer to/);
      assert.match(text, /In Family\/Sister · 2026-02-27/);
      assert.match(text, /She called me\.\nTwice\./);
      assert.match(text, /Who is "she"\? \(karta actor\)/);
      assert.match(text, /\+ 1 more after this one/);
      assert.doesNotMatch(text, /He sent the report/);
      // The known names are offered as the person types, in the page's own
      // list (dark, not the engine's white one); a click takes one.
      const field = t.page.locator('.review-name');
      await t.until(() => document.activeElement?.classList.contains('review-name'), undefined, 'the field focused');
      const offered = () => t.page.locator('#review-known-names li').evaluateAll((o) => o.map((x) => x.textContent));
      await field.fill('a');
      assert.deepEqual(await offered(), ['Maya', 'Ravi']);
      assert.notEqual(await t.page.locator('#review-known-names').evaluate((l) => getComputedStyle(l).backgroundColor), 'rgb(255, 255, 255)');
      await field.fill('ra');
      assert.deepEqual(await offered(), ['Ravi', 'Maya'].filter((n) => n.toLowerCase().includes('ra')));
      await t.page.locator('#review-known-names li', { hasText: 'Ravi' }).click();
      assert.equal(await field.inputValue(), 'Ravi');
      assert.equal(await t.page.locator('#review-known-names').count(), 0, 'the one match typed in full offers nothing');

      // Blanks only cannot be resolved.
      await field.fill('   ');
      assert.equal(await button(t, 'Resolve').isDisabled(), true);
      await field.press('Enter');
      await t.settle();
      assert.equal(t.count('resolve_pronoun'), 0);

      const fetchesBefore = [t.count('list_unresolved_ashrus'), t.count('list_known_names')];
      await field.fill('  Maya ');
      await field.press('Enter');
      await t.untilText('He sent the report.');
      assert.deepEqual(callsOf(t, 'resolve_pronoun'), [{ ashruId: 'a_1', name: 'Maya' }]);
      assert.ok(t.count('list_unresolved_ashrus') > fetchesBefore[0]);
      assert.ok(t.count('list_known_names') > fetchesBefore[1]);
      text = await t.text();
      assert.match(text, /ZELVA couldn't resolve a pronoun during/);
      assert.match(text, /In \(unrouted\) · 2026-02-28 10:00:00/);
      assert.equal(await field.inputValue(), '');

      // A skipped fact waits while the page stays open, through the polls,
      // and comes back when the page is opened again.
      await field.fill('Ravi');
      await button(t, 'Skip for now').click();
      await t.untilText('1 skipped for now');
      assert.doesNotMatch(await t.text(), /He sent the report/);
      assert.equal(t.count('resolve_pronoun'), 1);
      const fetched = t.count('list_unresolved_ashrus');
      await t.advance(30000);
      assert.ok(t.count('list_unresolved_ashrus') > fetched);
      assert.doesNotMatch(await t.text(), /He sent the report/);
      await t.page.locator('.tab', { hasText: 'Dashboard' }).click();
      await t.page.locator('.tab', { hasText: 'Review' }).click();
      await t.untilText('He sent the report.');
      assert.equal(await t.page.locator('.review-name').inputValue(), '', 'the field was emptied');
    } finally { await t.close(); }
  });

  test('a failing resolve shows "Could not resolve" with the text and keeps the card', async () => {
    const t = await open({
      list_unresolved_ashrus: [FACTS[0]],
      resolve_pronoun: () => { throw new Error('unknown unresolved_role: x'); },
    });
    try {
      await t.untilText('Review');
      await t.page.locator('.tab', { hasText: 'Review' }).click();
      await t.page.locator('.review-name').fill('Maya');
      await button(t, 'Resolve').click();
      await t.untilText('Could not resolve');
      assert.match(await t.text(), /unknown unresolved_role: x/);
      assert.equal(await button(t, 'Resolve').isEnabled(), true);
      assert.match(await t.text(), /She called me/);
    } finally { await t.close(); }
  });
});

describe('settings dialog', () => {
  const openSettings = async (t) => {
    await t.untilText('Ada');
    await t.page.locator('button[title="Settings"]').click();
    await t.untilText('ZELVA Settings');
  };

  test('the wipe proceeds only on the typed word; "Cancelled" and nothing deleted otherwise', async () => {
    const table = [[' WIPE ', true], ['wipe', true], ['Wipe', true], ['wipe it', false], ['wip', false], ['delete', false]];
    for (const [typed, proceeds] of table) {
      const t = await open({ wipe_and_clean_all_zelvas: 2 });
      try {
        await openSettings(t);
        await t.page.getByText('🗑 Wipe and Start Clean').click();
        await t.untilText('Delete ALL Zelvas?');
        assert.match(await t.text(), /This wipes the \.db file of every Zelva of yours under your ZELVA data folder; the Zelvas of other accounts stay\. Your sign-in stays intact — you'll land back on the empty Dashboard\.\n\nThis cannot be undone\./);
        await t.page.getByText('Yes, continue to typed confirmation').click();
        await t.untilText('Type "wipe" exactly to confirm');
        const field = t.page.locator('input[placeholder="wipe"]');
        await field.fill(typed);
        await field.press('Enter');
        if (proceeds) {
          await t.untilText('Wipe complete');
          assert.match(await t.text(), /Removed 2 Zelva\(s\)\. The Dashboard is now empty\./);
          assert.equal(t.count('wipe_and_clean_all_zelvas'), 1, typed);
          await t.until(() => !document.body.innerText.includes('ZELVA Settings'), undefined, 'settings closed');
          await t.until(() => document.querySelector('.tab.active')?.textContent === 'Dashboard', undefined, 'dashboard');
        } else {
          await t.untilText('Cancelled');
          assert.match(await t.text(), /You must type 'wipe' exactly to proceed\./);
          await t.settle();
          assert.equal(t.count('wipe_and_clean_all_zelvas'), 0, typed);
          assert.match(await t.text(), /ZELVA Settings/);
        }
      } finally { await t.close(); }
    }
  });

  test('the typed confirmation opens with the keyboard in its field: typing and Enter alone wipe or say why not', async () => {
    for (const [typed, proceeds] of [['wipe', true], ['nope', false]]) {
      const t = await open({ wipe_and_clean_all_zelvas: 1 });
      try {
        await openSettings(t);
        await t.page.getByText('🗑 Wipe and Start Clean').click();
        await t.untilText('Delete ALL Zelvas?');
        await t.page.getByText('Yes, continue to typed confirmation').click();
        await t.untilText('Type "wipe" exactly to confirm');
        await t.settle();
        assert.equal(await t.page.evaluate(() => document.activeElement?.placeholder), 'wipe', typed);
        await t.page.keyboard.type(typed);
        await t.page.keyboard.press('Enter');
        await t.untilText(proceeds ? 'Wipe complete' : 'Cancelled');
        assert.equal(t.count('wipe_and_clean_all_zelvas'), proceeds ? 1 : 0, typed);
        if (!proceeds) assert.match(await t.text(), /You must type 'wipe' exactly to proceed\./);
      } finally { await t.close(); }
    }
  });

  test('cancelling the first step never shows the prompt; a failed wipe says so', async () => {
    const t = await open({ wipe_and_clean_all_zelvas: () => { throw new Error('wipe: disk busy'); } });
    try {
      await openSettings(t);
      await t.page.getByText('🗑 Wipe and Start Clean').click();
      await t.untilText('Delete ALL Zelvas?');
      await button(t, 'Cancel').click();
      await t.until(() => !document.body.innerText.includes('Delete ALL Zelvas?'));
      await t.settle();
      assert.doesNotMatch(await t.text(), /Type "wipe" exactly/);
      await t.page.getByText('🗑 Wipe and Start Clean').click();
      await t.page.getByText('Yes, continue to typed confirmation').click();
      await t.page.locator('input[placeholder="wipe"]').fill('wipe');
      await button(t, 'OK').click();
      await t.untilText('Wipe failed');
      assert.match(await t.text(), /wipe: disk busy/);
    } finally { await t.close(); }
  });

  test('switches show only what the program confirmed', async () => {
    let fail = true;
    const t = await open({
      set_api_enabled: (a) => { if (fail) throw new Error('nope'); return { api_enabled: a.enabled, mcp_enabled: true, port: 4096 }; },
      set_mcp_enabled: () => { throw new Error('nope'); },
    });
    try {
      await openSettings(t);
      const api = t.page.locator('button[data-command="set_api_enabled"]');
      const mcp = t.page.locator('button[data-command="set_mcp_enabled"]');
      assert.equal(await api.innerText(), 'ON');
      await api.click();
      await mcp.click();
      await t.settle();
      assert.deepEqual(callsOf(t, 'set_api_enabled'), [{ enabled: false }]);
      assert.deepEqual(callsOf(t, 'set_mcp_enabled'), [{ enabled: false }]);
      assert.equal(await api.innerText(), 'ON');
      assert.equal(await mcp.innerText(), 'ON');
      assert.equal(await t.page.locator('.toast').count(), 0, 'nothing reported');
      fail = false;
      await api.click();
      await t.until(() => document.querySelector('button[data-command="set_api_enabled"]').textContent === 'OFF', undefined, 'OFF');
      assert.match(await t.text(), /Test: curl http:\/\/127\.0\.0\.1:4096\/api\/health — always responds/);
    } finally { await t.close(); }
  });

  test('sections follow the state: engine reachable, developer info, hardware wording', async () => {
    const t = await open({
      detect_ollama: { reachable: false, version: null, has_gemma4: false },
      get_signed_in_user: { user_id: 'g_1', google_id: '1', email: 'ada@example.com', name: 'Ada', is_dev: true },
      open_db_in_finder: () => { throw new Error('no file manager'); },
      compute_path_embeddings: { computed: 3, skipped: 2, failed: 1, total: 6, error: null },
    });
    try {
      await openSettings(t);
      assert.equal(await t.page.getByText('Change Cognitive Engine').isDisabled(), true);
      const text = await t.page.locator('.settings-body').innerText();
      for (const s of [
        '✗ not detected', 'Runs entirely on your computer via Ollama.', 'Signed in as', 'Local Server (port 4096)',
        'Architecture', 'x86_64', '64-bit Linux desktop required. This is your personal memory — it never leaves your laptop.',
        'Desktop keyring (Secret Service) · service com.orvikalabs.zelva',
        '8 GB (forces multi-Zelva sharding before throttling entry-level laptops)',
        'Developer info', 'Master DB', '/m', 'UI zoom', '125%', 'Reveal data folder in Files', 'Bundle ID',
      ]) assert.ok(text.includes(s), s);
      assert.doesNotMatch(text, /Apple Silicon|Mac|Finder/);
      await t.page.getByText('Reveal data folder in Files').click();
      await t.settle();
      assert.equal(t.count('open_db_in_finder'), 1);
      // No file manager answered: the notice says so, with the program's reason.
      await t.untilText('Could not show the data folder');
      assert.match(await t.page.locator('.layer-notice').innerText(), /no file manager/);
      await t.page.locator('.layer-notice').getByRole('button', { name: 'OK', exact: true }).click();
      await t.until(() => document.querySelector('.layer-notice') === null, undefined, 'the notice closed');
      const links = await t.page.locator('.settings-body a[target="_blank"]').evaluateAll((a) => a.map((x) => x.href));
      assert.equal(links.length, 2);
      await t.page.getByText('Compute path embeddings').click();
      await t.untilText('Path embeddings computed');
      assert.match(await t.text(), /Computed 3, skipped 2 \(already embedded\), failed 1 of 6 total\./);
      assert.deepEqual(callsOf(t, 'compute_path_embeddings'), [{ force: false }]);
    } finally { await t.close(); }
    const plain = await open({});
    try {
      await openSettings(plain);
      assert.doesNotMatch(await plain.text(), /Developer info/);
      assert.equal(await plain.page.getByText('Change Cognitive Engine').isEnabled(), true);
    } finally { await plain.close(); }
  });
});

describe('help page', () => {
  // Headless Chromium offers no clipboard to a plain http page: stand one in.
  const standInClipboard = (t, fails = false) => t.page.evaluate((failing) => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (s) => { if (failing) throw new Error('denied'); window.__copied.push(s); } },
    });
  }, fails);

  test('copying shows "✓ copied" beside that example only, for 1.2 s', async () => {
    const t = await open({});
    try {
      await t.untilText('Ada');
      await t.page.locator('.tab', { hasText: 'Help' }).click();
      await t.untilText('Quick Start — 5 commands to learn the model');
      await standInClipboard(t);
      await t.page.getByText('add "Shipped V1.0 of ZELVA today" to "Day Job"', { exact: true }).click();
      await t.settle(1);
      assert.deepEqual(await t.page.evaluate(() => window.__copied), ['add "Shipped V1.0 of ZELVA today" to "Day Job"']);
      const marks = () => t.page.locator('.copied').evaluateAll((m) => m.map((x) => x.closest('td').querySelector('code').textContent));
      assert.deepEqual(await marks(), ['add "Shipped V1.0 of ZELVA today" to "Day Job"']);
      await t.page.clock.runFor(1100);
      assert.equal((await marks()).length, 1);
      await t.page.clock.runFor(150);
      await t.until(() => document.querySelectorAll('.copied').length === 0, undefined, 'mark gone');

      const config = t.page.locator('[data-copy-id="mcp-config"]');
      await config.getByRole('button').click();
      await t.settle(1);
      assert.equal(await config.getByRole('button').innerText(), '✓ copied');
      assert.equal(await t.page.locator('[data-copy-id="mcp-smoke"]').getByRole('button').innerText(), 'Copy');
      const copied = JSON.parse((await t.page.evaluate(() => window.__copied)).at(-1));
      assert.deepEqual(copied, { mcpServers: { zelva: { command: 'npx', args: ['-y', 'mcp-remote', 'http://127.0.0.1:4096/mcp'] } } });
      assert.equal(await t.page.locator('[data-copy-id="mcp-url"] pre').innerText(), 'http://127.0.0.1:4096/mcp');

      await t.page.getByText('Open the Query editor →').click();
      await t.until(() => document.querySelector('.tab.active')?.textContent === 'Query', undefined, 'query page');
    } finally { await t.close(); }
  });

  test('a failed copy shows nothing; Linux wording throughout', async () => {
    const t = await open({});
    try {
      await t.untilText('Ada');
      await t.page.locator('.tab', { hasText: 'Help' }).click();
      await t.untilText('Privacy & encryption');
      await standInClipboard(t, true);
      await t.page.getByText('list suryas', { exact: true }).first().click();
      await t.page.locator('[data-copy-id="mcp-smoke"]').getByRole('button').click();
      await t.settle(2);
      assert.equal(await t.page.locator('.copied').count(), 0);
      assert.equal(await t.page.locator('[data-copy-id="mcp-smoke"]').getByRole('button').innerText(), 'Copy');
      const text = await t.text();
      for (const s of [
        'Stolen laptop without disk encryption', 'Backup or cloud-sync leak',
        'Curious roommate browsing files (separate Linux user)', '✓ Different keyring',
        'Roommate on the SAME Linux user account', '⚠️ Same keyring — V0.5.1 adds per-Google-sub key derivation',
        'For developer accounts:', 'SELECT hex(substr(raw_text,1,4)) AS magic FROM zelva_patra LIMIT 1',
        'Should print 4B453031', '64-bit Linux desktop required.', '~/.config/Claude/claude_desktop_config.json',
      ]) assert.ok(text.includes(s), s);
      assert.doesNotMatch(text, /Mac|FileVault|Time Machine|Keychain|Library\/Application Support/);
      assert.doesNotMatch(text, /"command": "curl"/);
      await t.page.getByText('Where exactly does my data live?').click();
      await t.untilText('~/.local/share/com.orvikalabs.zelva/zelvas/<name>.db');
    } finally { await t.close(); }
  });
});
