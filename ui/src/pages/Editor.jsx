// The command-language editor: text area with its word cap, readiness cover,
// Run button and word counter.
import { useRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { singleClick } from '../state/limits.js';
import { editAllowed, WORD_CAP, wordCount } from './word_cap.js';

const REFRESHING = ['create ', 'add ', 'open zelva'];

// Runs the editor's text. A run that starts while one is under way (a second
// click, or Ctrl+Enter, before the page has redrawn) does nothing; an answer
// that arrives after another person signed in is dropped.
let runUnderWay = false;

export function useRunQuery() {
  const app = useApp();
  return async () => {
    if (runUnderWay) return;
    runUnderWay = true;
    const asked = app.account;
    app.setRunning(true);
    try {
      const res = await invoke('run_zelvalang', { query: app.query });
      if (!app.sameAccount(asked)) return;
      app.setResult(res);
      app.setView(res?.view);
      const lower = app.query.toLowerCase();
      if (REFRESHING.some((p) => lower.startsWith(p))) {
        // A new tree version fetches the stores and the top-level nodes again;
        // the cached children go too, so expanded nodes show the change.
        app.setChildrenByParent({});
        app.bumpTree();
      }
    } catch (e) {
      if (!app.sameAccount(asked)) return;
      app.raise(errorText(e));
      app.setResult(null);
    } finally {
      runUnderWay = false;
      app.setRunning(false);
    }
  };
}

export const isRunKey = (e) => e.key === 'Enter' && (e.ctrlKey || e.metaKey);

export function Editor() {
  const app = useApp();
  const run = useRunQuery();
  const area = useRef(null);
  const selection = useRef([0, 0]);
  const ready = Boolean(app.activeStore) && app.nabhas.length > 0;
  const words = wordCount(app.query);
  const atCap = words >= WORD_CAP;
  const canRun = ready && !app.running && app.query.trim() !== '';

  const remember = (e) => { selection.current = [e.currentTarget.selectionStart, e.currentTarget.selectionEnd]; };
  const onInput = (e) => {
    const el = e.currentTarget;
    if (editAllowed(app.query, el.value)) {
      app.setQuery(el.value);
    } else {
      // Refused: the area goes back to exactly what it held.
      el.value = app.query;
      el.setSelectionRange(selection.current[0], selection.current[1]);
    }
  };

  return (
    <div class="editor">
      <div class="editor-area">
        <textarea ref={area} class="code-area" value={app.query} disabled={!ready} spellcheck={false}
          autocomplete="off" autocorrect="off" autocapitalize="off" data-gramm="false"
          placeholder={'Try: list suryas · summary "Work" · add "<paragraph>" to "Day Job" · create surya "Inbox"'}
          onBeforeInput={remember} onKeyDown={(e) => {
            remember(e);
            if (isRunKey(e)) {
              e.preventDefault();
              if (canRun) run();
            }
          }} onInput={onInput} />
        {!app.activeStore && (
          <div class="cover">
            <div class="cover-sign">📚</div>
            <p>Create a Zelva to start querying.</p>
            <button type="button" class="btn btn-primary" onClick={app.openCreateStore}>+ Create your first Zelva</button>
          </div>
        )}
        {app.activeStore && app.nabhas.length === 0 && (
          <div class="cover">
            <div class="cover-sign">🌌</div>
            <p>Create a NABHA inside this Zelva to enable queries.</p>
            <button type="button" class="btn btn-primary" onClick={app.openCreateNabha}>+ Create your first NABHA</button>
          </div>
        )}
      </div>
      <div class="editor-foot">
        <button type="button" class="btn btn-primary" disabled={!canRun} onClick={singleClick(run)}>{app.running ? 'Running…' : '▶ Run'}</button>
        <span class={`counter mono${atCap ? ' danger' : ''}`}>
          {`${words.toLocaleString('en-US')} / 1,500 words${atCap ? ' · LIMIT' : ''}`}
        </span>
      </div>
    </div>
  );
}
