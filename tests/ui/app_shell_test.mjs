// The page's skeleton in a real browser engine: layouts, status poll and its
// refresh cascade, toasts, zoom, welcome steps and the flavour.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, PageUnderTest } from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const open = (opts) => PageUnderTest.open(browser, opts);
const signedOut = { get_signed_in_user: null };

describe('signed-out layout and welcome', () => {
  test('first visit shows the welcome from step 1; finishing it stores the mark', async () => {
    const t = await open({ answers: signedOut });
    try {
      await t.untilText('Welcome to ZELVA · 1 of 3');
      await t.page.getByText('Next →').click();
      await t.untilText('Welcome to ZELVA · 2 of 3');
      assert.match(await t.text(), /The key lives in your desktop keyring/);
      await t.page.getByText('Next →').click();
      await t.untilText('Get started →');
      await t.page.getByText('← Back').click();
      await t.untilText('Welcome to ZELVA · 2 of 3');
      await t.page.getByText('Skip').click();
      await t.until(() => !document.body.innerText.includes('Welcome to ZELVA'));
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zelva_welcomed')), '1');
      assert.match(await t.text(), /Sign in with Google/);
      assert.match(await t.text(), /64-bit Linux desktop required/);
    } finally { await t.close(); }
  });

  test('a stored mark, or no local storage at all, skips the welcome', async () => {
    for (const opts of [{ storage: { zelva_welcomed: '1' } }, { noStorage: true }]) {
      const t = await open({ answers: signedOut, ...opts });
      try {
        await t.untilText('Sign in with Google');
        assert.doesNotMatch(await t.text(), /Welcome to ZELVA/);
      } finally { await t.close(); }
    }
  });

  test('before the first status the configured version shows; sign-in switches the layout', async () => {
    let release;
    let signedIn = false;
    const gate = new Promise((r) => { release = r; });
    const t = await open({
      storage: { zelva_welcomed: '1' },
      answers: {
        get_status: async () => { await gate; return { app_version: '9.9.9', schema_initialized: true, localhost_port: 5000 }; },
        get_signed_in_user: async () => { await gate; return signedIn ? { email: 'ada@example.com', name: '', is_dev: true } : null; },
        start_sign_in: { email: 'ada@example.com', name: '', is_dev: true },
      },
    });
    try {
      await t.untilText('v1.5.0 β');
      await t.page.getByText('Sign in with Google').click();
      await t.untilText('ada@example.com');
      assert.match(await t.text(), /DEV/);
      assert.match(await t.text(), /connecting…/);
      assert.match(await t.text(), /port 4096/);
      signedIn = true;
      release();
      await t.untilText('v9.9.9 β');
      await t.untilText('port 5000');
    } finally { await t.close(); }
  });

  test('a failed sign-in raises its text and leaves the button usable', async () => {
    const t = await open({
      storage: { zelva_welcomed: '1' },
      answers: { get_signed_in_user: null, start_sign_in: () => { throw new Error('sign-in timed out <b>x</b>'); } },
    });
    try {
      await t.page.getByText('Sign in with Google').click();
      await t.untilText('sign-in timed out <b>x</b>');
      assert.equal(await t.page.locator('.toast b').count(), 0);
      assert.equal(await t.page.getByText('Sign in with Google').isEnabled(), true);
    } finally { await t.close(); }
  });
});

describe('status poll and refresh cascade', () => {
  test('every successful poll fetches stores, nodes, switches, nabhas and flavour again', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilText('Notes');
      await t.settle();
      const before = Object.fromEntries(['list_zelvas', 'get_active_zelva_summary', 'list_children', 'get_server_toggles', 'list_nabhas', 'get_ui_flavor', 'list_unresolved_ashrus', 'list_known_names', 'get_status'].map((c) => [c, t.count(c)]));
      await t.advance(5000);
      for (const c of Object.keys(before)) assert.ok(t.count(c) > before[c], `${c} fetched again`);
    } finally { await t.close(); }
  });

  test('one failing status command replaces nothing and raises its text each poll', async () => {
    let fail = false;
    const t = await open({
      storage: { zelva_welcomed: '1' },
      answers: {
        get_hardware_capabilities: () => {
          if (fail) throw new Error('probe failed');
          return { os: 'linux', arch: 'x86_64', cpu_brand: 'Test CPU', ram_gb: 8, apple_silicon: false, gemma: {} };
        },
      },
    });
    try {
      await t.untilText('Test CPU');
      fail = true;
      t.answers.get_status = { app_version: '2.0.0', schema_initialized: true, localhost_port: 4096 };
      t.answers.get_signed_in_user = null;
      await t.advance(5000);
      await t.untilText('probe failed');
      const text = await t.text();
      assert.match(text, /v1\.5\.0 β/, 'status not replaced');
      assert.match(text, /Ada/, 'user not replaced');
      await t.advance(5000);
      assert.equal(await t.page.locator('.toast').count(), 2, 'a lasting failure adds a toast per poll');
    } finally { await t.close(); }
  });

  test('without a user the stores and the tree are emptied; a failing store list keeps the last', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilText('Notes');
      t.answers.list_zelvas = () => { throw new Error('locked'); };
      t.answers.get_active_zelva_summary = { id: 'z9', display_name: 'Other' };
      await t.advance(5000);
      const text = await t.text();
      assert.match(text, /Notes/);
      assert.doesNotMatch(text, /Other/, 'active store kept when the list fails');
      t.answers.get_signed_in_user = null;
      await t.advance(5000);
      await t.untilText('Sign in with Google');
      t.answers.get_signed_in_user = defaultUser;
      t.answers.list_zelvas = () => new Promise(() => {});
      await t.advance(5000);
      await t.untilText('No Zelvas yet');
    } finally { await t.close(); }
  });

  test('the review tab appears with its count once the 30-second poll finds a fact', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' }, answers: { get_signed_in_user: () => defaultUser } });
    try {
      await t.untilText('Dashboard');
      assert.doesNotMatch(await t.text(), /Review/);
      // the user's record is the same object each time, so only the 30 s timer refetches
      t.answers.get_signed_in_user = null;
      await t.advance(5000);
      t.answers.get_signed_in_user = defaultUser;
      t.answers.list_unresolved_ashrus = [{ ashru_id: 'a1' }, { ashru_id: 'a2' }];
      await t.advance(30000);
      await t.untilText('Review');
      const tip = await t.page.locator('.tab', { hasText: 'Review' }).getAttribute('title');
      assert.equal(tip, "2 Ashrus need clarification — ZELVA couldn't resolve a pronoun and is asking you who it refers to.");
    } finally { await t.close(); }
  });
});

describe('other polls and the event subscriptions', () => {
  test('the queue is polled 3 s after each call only while a store is active; runtime every 30 s', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' }, answers: { get_signed_in_user: () => defaultUser } });
    try {
      await t.untilCalled('get_extraction_queue');
      const q = t.count('get_extraction_queue');
      const runtime = t.count('get_model_runtime_status');
      await t.advance(3100);
      assert.equal(t.count('get_extraction_queue'), q + 1);
      await t.advance(27000);
      assert.equal(t.count('get_model_runtime_status'), runtime + 1);
      t.answers.get_active_zelva_summary = null;
      await t.advance(5000);
      const stopped = t.count('get_extraction_queue');
      await t.advance(6500);
      assert.equal(t.count('get_extraction_queue'), stopped, 'no queue poll without a store');
    } finally { await t.close(); }
  });

  test('model safety events from the start; engine progress once a user is known', async () => {
    const t = await open({ answers: { get_signed_in_user: null, start_sign_in: defaultUser } });
    try {
      await t.untilCalled('get_status');
      const listeners = () => t.page.evaluate(() => [window.__zelvaListeners('model_safety_event'), window.__zelvaListeners('engine_progress')]);
      assert.deepEqual(await listeners(), [1, 0]);
      await t.page.getByText('Skip').click();
      await t.page.getByText('Sign in with Google').click();
      await t.untilText('Sign out');
      await t.settle();
      assert.deepEqual(await listeners(), [1, 1]);
      t.answers.sign_out = null;
      t.answers.get_signed_in_user = null;
      await t.page.getByText('Sign out').click();
      await t.untilText('Sign in with Google');
      assert.deepEqual(await listeners(), [1, 1], 'the engine subscription stays after sign-out');
    } finally { await t.close(); }
  });
});

const defaultUser = { user_id: 'g_1', google_id: '1', email: 'ada@example.com', name: 'Ada', is_dev: false };

describe('toasts', () => {
  test('same text within 2 s merges, after 2 s repeats, at most 8 kept newest first', async () => {
    let next = 'same';
    const t = await open({
      storage: { zelva_welcomed: '1' },
      answers: { get_signed_in_user: null, start_sign_in: () => { throw new Error(next); } },
    });
    try {
      const click = async () => {
        await t.page.getByText('Sign in with Google').click();
        await t.settle();
      };
      await click();
      await t.page.clock.runFor(1000);
      await click();
      assert.equal(await t.page.locator('.toast').count(), 1, 'merged within 2 s');
      await t.page.clock.runFor(2100);
      await click();
      assert.equal(await t.page.locator('.toast').count(), 2, 'repeated after 2 s');
      for (let i = 1; i <= 8; i += 1) {
        next = `failure ${i}`;
        await click();
      }
      const messages = await t.page.locator('.toast-msg').allInnerTexts();
      assert.deepEqual(messages, ['failure 8', 'failure 7', 'failure 6', 'failure 5', 'failure 4', 'failure 3', 'failure 2', 'failure 1']);
      await t.page.getByText('dismiss all (8) ×').click();
      await t.settle();
      assert.equal(await t.page.locator('.toast').count(), 0);
    } finally { await t.close(); }
  });
});

describe('zoom', () => {
  test('Ctrl or Meta with + - 0 moves the zoom within 0.6 and 2', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilText('zoom 125%');
      for (let i = 0; i < 9; i += 1) await t.page.keyboard.press('Control+=');
      await t.untilText('zoom 200%');
      for (let i = 0; i < 20; i += 1) await t.page.keyboard.press('Meta+-');
      await t.untilText('zoom 60%');
      await t.page.keyboard.press('Control+0');
      await t.untilText('zoom 100%');
      const box = await t.page.evaluate(() => document.querySelector('.zoom-root').getBoundingClientRect().width);
      assert.equal(Math.round(box), 1440, 'the scaled layout fills the window');
      await t.page.keyboard.press('Control+Shift+_');
      await t.untilText('zoom 90%');
      assert.deepEqual(t.csp, [], 'no policy violations');
    } finally { await t.close(); }
  });
});

describe('flavour', () => {
  test('a chosen flavour is saved; a refused save restores the old one with a notice', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilCalled('get_ui_flavor');
      await t.page.getByTitle('Vibe: Original').click();
      await t.page.getByText('Forest · Tree · Seed').click();
      await t.untilText('Organic');
      assert.deepEqual(t.calls.filter((c) => c.cmd === 'set_ui_flavor').map((c) => c.args), [{ flavor: 'organic' }]);
      t.answers.set_ui_flavor = () => { throw new Error('store is read-only'); };
      await t.page.getByTitle('Vibe: Organic').click();
      await t.page.getByText('Universe · Star System · Photon').click();
      await t.untilText('Could not save vibe');
      assert.match(await t.text(), /store is read-only/);
      assert.equal(await t.page.getByTitle('Vibe: Organic').count(), 1);
    } finally { await t.close(); }
  });

  test('opening another store brings its flavour; an unknown key is ignored', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' }, answers: { get_ui_flavor: 'bogus' } });
    try {
      await t.untilText('Notes');
      await t.settle();
      assert.equal(await t.page.getByTitle('Vibe: Original').count(), 1);
      t.answers.list_zelvas = [
        { id: 'z1', display_name: 'Notes', file_name: 'notes.db', created_at: 'a' },
        { id: 'z2', display_name: 'Work', file_name: 'work.db', created_at: 'b' },
      ];
      await t.advance(5000);
      t.answers.open_zelva = null;
      t.answers.get_active_zelva_summary = { id: 'z2', display_name: 'Work' };
      t.answers.get_ui_flavor = 'palace';
      await t.page.getByText('Open', { exact: true }).click();
      await t.untilText('Palace');
      assert.deepEqual(t.calls.find((c) => c.cmd === 'open_zelva').args, { zelvaId: 'z2' });
    } finally { await t.close(); }
  });
});
