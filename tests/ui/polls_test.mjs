// The page's polls, its refresh cascade and failure rules, the event
// subscriptions and the flavour, in a real browser engine.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_USER as defaultUser, sharedBrowser } from './page_harness.mjs';

const open = sharedBrowser();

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
      // The store list read before the answers change is followed by its active store.
      await t.untilAnswered(() => t.count('get_active_zelva_summary') >= t.count('list_zelvas'));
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
    const t = await open({
      answers: {
        get_signed_in_user: null,
        // As the program: the person is known from the sign-in on.
        start_sign_in: (args, page) => { page.answers.get_signed_in_user = defaultUser; return defaultUser; },
      },
    });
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
