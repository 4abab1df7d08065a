// Drives the built front end in headless Chromium (Debian's package, through
// playwright-core) with the program stood in by a fake back end.
//
// The page is served from the build's dist/ folder under the same
// Content-Security-Policy the program sends, so the policy still applies.
// The bridge is replaced by an init script that keeps its contract: calls
// carry JSON text in and out, failures reject with an Error whose message is
// the command's error text. The page's clock is Playwright's fake clock,
// paused: polls run only when a test moves time on.
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const DIST = process.env.ZELVA_UI_DIST ?? join(import.meta.dirname, '..', '..', 'build', 'dist');
const ORIGIN = 'http://zelva.test';
const CHROMIUM = process.env.ZELVA_CHROMIUM ?? '/usr/bin/chromium';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The policy the program sends with every file (see the shell's embedded assets).
function policy() {
  const script = readdirSync(join(DIST, 'assets')).find((f) => f.endsWith('.js'));
  const hash = createHash('sha256').update(readFileSync(join(DIST, 'assets', script))).digest('base64');
  return `default-src 'none'; script-src 'sha256-${hash}'; style-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'`;
}

// The bound of the browser's start and of Playwright's own waits (30 s by
// default): ample for a machine running eight times the work it has cores for.
const PATIENCE_MS = 240_000;

// The browser runs on a HOME of its own (Chromium writes its settings, the
// desktop settings cache and shader caches there), removed once it closes.
export async function launchBrowser() {
  const home = mkdtempSync(join(tmpdir(), 'zelva-chromium-'));
  const env = { ...process.env, HOME: home };
  for (const k of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[k];
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: PATIENCE_MS,
      env,
      args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  browser.on('disconnected', () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

// One browser for the test file: launched before its tests, closed after.
// Returns open(options), which opens a PageUnderTest in it.
export function sharedBrowser() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });
  return (options) => PageUnderTest.open(browser, options);
}

export const DEFAULT_USER = { user_id: 'g_1', google_id: '1', email: 'ada@example.com', name: 'Ada', is_dev: false };

// The answers of a signed-in program with one store and one nabha; tests
// replace entries to shape the scenario.
export function defaultAnswers() {
  return {
    get_status: { app_version: '1.5.0', active_zelva_path: '/z', active_zelva_size_bytes: 4096, active_zelva_table_count: 12, schema_initialized: true, master_db_path: '/m', localhost_port: 4096, restore_problem: null, extraction_failed: 0, wipe_finished: null },
    detect_ollama: { reachable: true, version: '0.9.0', models: ['gemma3:4b', 'nomic-embed-text:latest'], has_gemma4: true },
    get_signed_in_user: DEFAULT_USER,
    get_hardware_capabilities: {
      os: 'linux', arch: 'x86_64', cpu_brand: 'Test CPU', ram_gb: 15.6, apple_silicon: false,
      gemma: {
        e2b: { supported: true, reason: 'fits', min_ram_gb: 4 },
        e4b: { supported: true, reason: 'fits', min_ram_gb: 8 },
        b26: { supported: false, reason: 'needs 24 GB', min_ram_gb: 24 },
      },
    },
    get_extraction_queue: 0,
    get_model_runtime_status: { total_ram_gb: 16, available_ram_gb: 8, recommended_tag: 'gemma3:4b', models: [], chosen_tag: null, active_tag: null, unusable_models: [], embedding_model_installed: true, items_of_another_length: 0 },
    detect_engine_state: { state: 'Ready', ollama_version: '0.9.0', installed_models: ['gemma3:4b', 'nomic-embed-text:latest'], recommended_model: 'gemma3:4b', engine_installed: false },
    start_engine_bootstrap: null,
    list_unresolved_ashrus: [],
    list_known_names: [],
    list_zelvas: [{ id: 'z1', display_name: 'Notes', file_name: 'notes.db', is_active: true, created_at: '2026-01-01 10:00:00', last_opened_at: '2026-01-02 10:00:00' }],
    get_active_zelva_summary: { id: 'z1', display_name: 'Notes', file_name: 'notes.db', is_active: true, created_at: '2026-01-01 10:00:00', last_opened_at: '2026-01-02 10:00:00' },
    list_nabhas: [{ id: 'n1', zelva_id: 'z1', name: 'personal', template: 'enterprise', created_at: '2026-01-01 10:00:00' }],
    list_children: (args) => (args.parentId === null ? [{ id: 'g1', name: 'Work', position: 1, child_count: 0, nabha_id: 'n1' }] : []),
    get_server_toggles: { api_enabled: true, mcp_enabled: true, port: 4096 },
    get_ui_flavor: 'original',
    set_ui_flavor: null,
  };
}

// A runtime status as the program reports it for 16 GB with 12 GB free.
const runtimeRow = (tag, label, size, need, status, reason) => ({ tag, label, size_gb: size, need_gb: need, status, reason });
export const RUNTIME_STATUS = {
  total_ram_gb: 16, available_ram_gb: 12.04, recommended_tag: 'gemma3:4b',
  models: [
    runtimeRow('gemma3:1b', 'small, fast', 0.8, 1.5, 'green', 'Fits comfortably (12.0 GB free)'),
    runtimeRow('gemma3:4b', 'recommended', 3.3, 4, 'green', 'Fits comfortably (12.0 GB free)'),
    runtimeRow('gemma3:12b', 'high quality', 8.1, 9, 'yellow', 'Fits but may slow other apps (12.0 GB free, 10.0 GB needed)'),
    runtimeRow('gemma3:27b', 'best quality', 17, 17, 'red', 'Not recommended — only 12.0 GB free, 18.0 GB needed. Extractor will auto-downgrade.'),
  ],
  // The model chosen for extraction and the one it runs (none recorded yet).
  chosen_tag: null,
  active_tag: null,
  // Models the server cannot run for extraction, whether its last list held
  // the embedding model, and items whose vectors have another length than
  // the query's.
  unusable_models: [],
  embedding_model_installed: true,
  items_of_another_length: 0,
};

// An unresolved fact as the review inbox lists it.
export const UNRESOLVED_FACT = {
  ashru_id: 'a_1', baby_patra_id: 'p_1', baby_patra_text: 'She called me.', parent_patra_id: null,
  original_pronoun: 'she', unresolved_role: 'karta_actor', created_at: '2026-02-27T09:15:00Z', surya_path: 'Family/Sister',
};

// Answers some tests give instead of the defaults, checked against the
// program's own answers with the defaults (stand_in_matches_program.mjs).
export const STAND_IN_SAMPLES = {
  get_model_runtime_status: [RUNTIME_STATUS],
  list_unresolved_ashrus: [[UNRESOLVED_FACT]],
  // A command-language answer; its rows differ by command (null: not compared).
  run_zelvalang: [{ ok: true, message: 'Added fact #1 under "Day Job"', view: 'detail', rows: null }],
};

// One page with the fake back end. `answers` maps a command to a value, or to
// a function of the arguments that returns a value (or a promise of one);
// a thrown Error (or a rejected promise) becomes the command's error text.
export class PageUnderTest {
  static async open(browser, { answers = {}, storage = {}, noStorage = false, viewport = { width: 1440, height: 960 } } = {}) {
    const t = new PageUnderTest();
    t.answers = { ...defaultAnswers(), ...answers };
    t.calls = [];
    t.context = await browser.newContext({ viewport });
    t.context.setDefaultTimeout(PATIENCE_MS);
    t.page = await t.context.newPage();
    t.page.on('pageerror', (e) => t.errors.push(String(e)));
    t.errors = [];
    t.csp = [];
    t.page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) t.csp.push(m.text()); });
    const csp = policy();
    await t.context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      let path = url.pathname === '/' ? '/index.html' : url.pathname;
      let body;
      try {
        body = readFileSync(join(DIST, path));
      } catch {
        path = '/index.html';
        body = readFileSync(join(DIST, path));
      }
      return route.fulfill({ status: 200, body, headers: { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'content-security-policy': csp } });
    });
    await t.page.exposeFunction('__zelvaHost', async (cmd, argsText) => {
      const args = JSON.parse(argsText);
      const call = { cmd, args, answered: false };
      t.calls.push(call);
      if (!(cmd in t.answers)) {
        call.answered = true;
        return JSON.stringify({ err: `Command ${cmd} not found` });
      }
      try {
        const a = t.answers[cmd];
        const value = typeof a === 'function' ? await a(args, t) : a;
        return JSON.stringify({ ok: JSON.stringify(value ?? null) });
      } catch (e) {
        return JSON.stringify({ err: e instanceof Error ? e.message : String(e) });
      } finally {
        call.answered = true;
      }
    });
    await t.page.addInitScript(({ storage, noStorage }) => {
      if (noStorage) {
        Object.defineProperty(window, 'localStorage', { get() { throw new Error('SecurityError: storage disabled'); } });
      } else if (location.protocol === 'http:') {
        for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
      }
      const listeners = new Map();
      const invoke = async (cmd, args = {}) => {
        const reply = JSON.parse(await window.__zelvaHost(cmd, JSON.stringify(args)));
        if ('err' in reply) throw new Error(reply.err);
        return JSON.parse(reply.ok);
      };
      const listen = (event, handler) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        const entry = (e) => handler(e);
        listeners.get(event).add(entry);
        return Promise.resolve(() => listeners.get(event).delete(entry));
      };
      window.__zelvaEmit = (event, payloadText) => {
        for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload: JSON.parse(payloadText) });
      };
      window.__zelvaListeners = (event) => (listeners.get(event) ?? new Set()).size;
      Object.defineProperty(window, 'zelva', { value: Object.freeze({ invoke, listen }) });
    }, { storage, noStorage });
    await t.page.clock.install({ time: new Date('2026-03-01T12:00:00') });
    await t.page.clock.pauseAt(new Date('2026-03-01T12:00:10'));
    await t.page.goto(`${ORIGIN}/index.html`);
    return t;
  }

  // Moves the page's clock on by `ms`, in small steps so that rendering and
  // effects keep up.
  async advance(ms) {
    const step = 250;
    for (let done = 0; done < ms; done += step) {
      await this.page.clock.runFor(Math.min(step, ms - done));
    }
    await this.settle();
  }

  // Lets pending answers and renders through: runs the clock a few frames.
  async settle(rounds = 4) {
    for (let i = 0; i < rounds; i += 1) {
      await this.page.clock.runFor(20);
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Waits (moving the clock by frames) until `fn` holds in the page.
  async until(fn, arg, what = 'condition') {
    for (let i = 0; i < 200; i += 1) {
      if (await this.page.evaluate(fn, arg)) return;
      await this.page.clock.runFor(20);
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  // Waits (moving the clock by frames) until every call made so far has been
  // answered and `fn` holds on this side, for instance that a cascade's last
  // call has been made.
  async untilAnswered(fn = () => true, what = 'the calls to be answered') {
    for (let i = 0; i < 200; i += 1) {
      if (this.calls.every((c) => c.answered) && fn()) return;
      await this.page.clock.runFor(20);
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  // Waits until the page's text contains `text`.
  async untilText(text) {
    await this.until((s) => document.body.innerText.includes(s), text, `text ${JSON.stringify(text)}`);
  }

  // Waits until `cmd` has been called `times` times, then lets its answer through.
  async untilCalled(cmd, times = 1) {
    for (let i = 0; i < 200 && this.count(cmd) < times; i += 1) {
      await this.page.clock.runFor(20);
      await new Promise((r) => setTimeout(r, 5));
    }
    if (this.count(cmd) < times) throw new Error(`timed out waiting for ${cmd}`);
    await this.settle();
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  text() {
    return this.page.evaluate(() => document.body.innerText);
  }

  async close() {
    await this.context.close();
  }
}
