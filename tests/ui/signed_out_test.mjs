// The signed-out layout, the welcome steps, sign-in, the error toasts and
// the zoom, in a real browser engine.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_USER, defaultAnswers, sharedBrowser } from './page_harness.mjs';

const open = sharedBrowser();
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

describe('a session that could not be restored', () => {
  test('the store\'s reason shows on the sign-in card once the status reports it, as text', async () => {
    const reason = 'the Zelva "Mine" (/z/mine.db) is damaged or sealed with another key: <b>file is not a database</b>';
    const t = await open({ storage: { zelva_welcomed: '1' }, answers: signedOut });
    try {
      await t.untilText('Sign in with Google');
      assert.doesNotMatch(await t.text(), /could not be restored/);
      // The restore ends after the page has started; the next poll brings its reason.
      t.answers.get_status = { ...t.answers.get_status, active_zelva_path: null, restore_problem: reason };
      await t.advance(5000);
      await t.untilText('Your last session could not be restored');
      assert.equal(await t.page.locator('.signin-problem[role="alert"]').innerText().then((x) => x.includes(reason)), true);
      assert.equal(await t.page.locator('.signin-problem b').count(), 0, 'shown as text');
      assert.match(await t.text(), /Sign in with Google/, 'signing in stays possible');
      // Someone signed in meanwhile (the program clears the reason): it goes.
      t.answers.get_status = { ...t.answers.get_status, restore_problem: null };
      await t.advance(5000);
      await t.until(() => !document.body.innerText.includes('could not be restored'));
    } finally { await t.close(); }
  });
});

describe('a last store that did not open while signed in', () => {
  test('its reason is said once, in a notice, and the page stays usable', async () => {
    const reason = 'the file of the Zelva "Lost" is missing (/z/lost.db): it was moved or removed; put it back, then open the Zelva again';
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilText('Sign out');
      t.answers.get_status = { ...t.answers.get_status, active_zelva_path: null, restore_problem: reason };
      await t.advance(5000);
      await t.untilText('Zelva not opened');
      assert.equal(await t.page.getByText(reason).count(), 1);
      await t.page.getByRole('button', { name: 'OK', exact: true }).click();
      await t.until(() => !document.body.innerText.includes('Zelva not opened'));
      // The same reason at the next polls is not said again.
      await t.advance(5000);
      await t.advance(5000);
      assert.doesNotMatch(await t.text(), /Zelva not opened/);
    } finally { await t.close(); }
  });
});

describe('a last store that did not open at each sign-in', () => {
  test('its reason is said again at the next sign-in, once; a sign-in whose store opened says nothing', async () => {
    const reason = 'the file of the Zelva "Lost" is missing (/z/lost.db): it was moved or removed; put it back, then open the Zelva again';
    const user = DEFAULT_USER;
    const missing = (problem) => ({ ...defaultAnswers().get_status, active_zelva_path: null, active_zelva_size_bytes: 0, active_zelva_table_count: 0, schema_initialized: false, restore_problem: problem });
    // As the program does: sign-out leaves the last reason in the status, and
    // a sign-in replaces it with its own before the person is known.
    let storeThere = false;
    const t = await open({
      storage: { zelva_welcomed: '1' },
      answers: {
        get_status: missing(reason),
        list_zelvas: [],
        get_active_zelva_summary: null,
        sign_out: () => { t.answers.get_signed_in_user = null; return null; },
        start_sign_in: () => {
          t.answers.get_status = missing(storeThere ? null : reason);
          t.answers.get_signed_in_user = user;
          return user;
        },
      },
    });
    const notices = () => t.page.locator('.layer-notice').count();
    const signOutAndIn = async () => {
      await t.page.getByText('Sign out').click();
      await t.untilText('Sign in with Google');
      await t.page.getByText('Sign in with Google').click();
      await t.untilText('Sign out');
      await t.settle();
    };
    try {
      await t.untilText('Zelva not opened');
      // It opens on its OK (the engine's check, above it for a moment, closes
      // meanwhile): Enter reads as "understood".
      await t.settle();
      assert.equal(await t.page.evaluate(() => document.activeElement?.textContent), 'OK');
      await t.page.keyboard.press('Enter');
      await t.until(() => !document.querySelector('.layer-notice'), undefined, 'the notice closed');

      await signOutAndIn();
      await t.untilText('Zelva not opened');
      assert.equal(await t.page.getByText(reason).count(), 1);
      await t.page.getByRole('button', { name: 'OK', exact: true }).click();
      await t.until(() => !document.querySelector('.layer-notice'), undefined, 'the notice closed');
      await t.advance(5000);
      await t.advance(5000);
      assert.equal(await notices(), 0, 'said once per sign-in');

      // The file is back: the next sign-in opens the store, and the reason the
      // page still holds from the last one is not said.
      storeThere = true;
      await signOutAndIn();
      await t.advance(5000);
      assert.equal(await notices(), 0, 'nothing said for a store that opened');
      assert.deepEqual(t.errors, []);
    } finally { await t.close(); }
  });
});

describe('a wipe cut short that a sign-in finished', () => {
  test('is said once, in a notice, when the status reports it', async () => {
    const said = 'A wipe that was cut short has been finished: 2 Zelva file(s) removed.';
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await t.untilText('Sign out');
      // The program gives it once: the next status no longer holds it.
      let given = false;
      const status = t.answers.get_status;
      t.answers.get_status = () => {
        const once = given ? null : said;
        given = true;
        return { ...status, wipe_finished: once };
      };
      await t.advance(5000);
      await t.untilText('Wipe finished');
      assert.equal(await t.page.getByText(said).count(), 1);
      await t.page.getByRole('button', { name: 'OK', exact: true }).click();
      await t.until(() => !document.body.innerText.includes('Wipe finished'));
      await t.advance(5000);
      await t.advance(5000);
      assert.doesNotMatch(await t.text(), /Wipe finished/);
    } finally { await t.close(); }
  });
});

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

// The status bar's zoom line says `percent` (the line is in the page even
// where the bar is too narrow to show it).
const zoomShown = (t, percent) => t.until(
  (p) => document.querySelector('.statusbar-right')?.textContent.startsWith(`zoom ${p}%`), percent, `zoom ${percent}%`);

describe('zoom', () => {
  test('Ctrl or Meta with + - 0 moves the zoom within 0.6 and 2', async () => {
    const t = await open({ storage: { zelva_welcomed: '1' } });
    try {
      await zoomShown(t, 125);
      for (let i = 0; i < 9; i += 1) await t.page.keyboard.press('Control+=');
      await zoomShown(t, 200);
      for (let i = 0; i < 20; i += 1) await t.page.keyboard.press('Meta+-');
      await zoomShown(t, 60);
      await t.page.keyboard.press('Control+0');
      await zoomShown(t, 100);
      const box = await t.page.evaluate(() => document.querySelector('.zoom-root').getBoundingClientRect().width);
      assert.equal(Math.round(box), 1440, 'the scaled layout fills the window');
      await t.page.keyboard.press('Control+Shift+_');
      await zoomShown(t, 90);
      assert.deepEqual(t.csp, [], 'no policy violations');
    } finally { await t.close(); }
  });
});
