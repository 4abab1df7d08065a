// The developers' SQL console: one SELECT on the master database or a store.
import { errorText, invoke } from '../bridge.js';
import { useApp } from '../state/context.js';
import { singleClick, useLock } from '../state/limits.js';
import { isRunKey } from './Editor.jsx';
import { SQL_EXAMPLES } from './sql_examples.js';

const rowsText = (n) => `${n} ${n === 1 ? 'row' : 'rows'}`;

// A store's name as its menu entry shows it: long names cut with "…" (the
// entry's tooltip has the whole name).
const MENU_NAME_MAX = 40;
export function menuName(name) {
  const chars = [...String(name ?? '')];
  return chars.length <= MENU_NAME_MAX ? chars.join('') : `${chars.slice(0, MENU_NAME_MAX - 1).join('')}…`;
}

// One cell: "—" for null or missing, text unchanged, numbers and truth values
// as text, anything else as compact JSON.
export function cellOf(v) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

export function SqlConsole() {
  const app = useApp();
  const sql = app.consoleSql;
  const res = app.consoleResult;
  const err = app.consoleError;

  const lock = useLock();
  const run = () => lock(async () => {
    if (app.consoleRunning || sql.trim() === '') return;
    const asked = app.account;
    app.setConsoleRunning(true);
    app.setConsoleResult(null);
    app.setConsoleError(null);
    try {
      const answer = await invoke('dev_sql_query', { db: app.consoleDb, sql });
      if (app.sameAccount(asked)) app.setConsoleResult(answer);
    } catch (e) {
      if (app.sameAccount(asked)) app.setConsoleError(errorText(e));
    } finally {
      app.setConsoleRunning(false);
    }
  });
  const clear = () => {
    app.setConsoleSql('');
    app.setConsoleResult(null);
    app.setConsoleError(null);
  };
  const columns = Array.isArray(res?.columns) ? res.columns : [];
  const rows = Array.isArray(res?.rows) ? res.rows : [];

  return (
    <div class="console">
      <textarea class="code-area mono" value={sql} spellcheck={false} autocomplete="off" autocorrect="off"
        autocapitalize="off" data-gramm="false" placeholder="SELECT … FROM …"
        onInput={(e) => app.setConsoleSql(e.currentTarget.value)}
        onKeyDown={(e) => { if (isRunKey(e)) { e.preventDefault(); run(); } }} />
      <div class="editor-foot">
        <button type="button" class="btn btn-primary" disabled={app.consoleRunning || sql.trim() === ''} onClick={singleClick(run)}>
          {app.consoleRunning ? 'Running…' : '▶ Run'}
        </button>
        <label class="inline">DB:{' '}
          <select class="select select-db" value={app.consoleDb} onChange={(e) => app.setConsoleDb(e.currentTarget.value)}>
            <option value="master">master</option>
            {app.stores.map((s) => <option key={s.id} value={s.id} title={s.display_name}>{menuName(s.display_name)}</option>)}
          </select>
        </label>
        <label class="inline">Example:{' '}
          <select class="select" value="" onChange={(e) => {
            const ex = SQL_EXAMPLES[Number(e.currentTarget.value)];
            if (ex) app.setConsoleSql(ex.sql);
            e.currentTarget.value = '';
          }}>
            <option value="">—</option>
            {SQL_EXAMPLES.map((ex, i) => <option key={ex.label} value={String(i)}>{ex.label}</option>)}
          </select>
        </label>
        {res && !err && <span class="mono muted">{rowsText(res.row_count)}</span>}
        {sql !== '' && <button type="button" class="btn btn-ghost" onClick={clear}>Clear</button>}
      </div>
      <div class="results">
        <div class="pane-head">
          <span class="pane-title">Results</span>
          {err != null && <span class="hint danger">error</span>}
          {err == null && res && <span class="hint">{`${rowsText(res.row_count)} · table`}</span>}
        </div>
        <div class="results-body">
          {err == null && !res && <p class="muted">Run a SQL query to see results.</p>}
          {err != null && <div class="error-box pre-line">{err}</div>}
          {err == null && res && (
            <div class="sql-table">
              <table class="table">
                <thead><tr>{columns.map((c, i) => <th key={i}>{c}</th>)}</tr></thead>
                <tbody>
                  {rows.length === 0
                    ? <tr><td colSpan={Math.max(1, columns.length)} class="muted">(no rows)</td></tr>
                    : rows.map((r, i) => (
                      <tr key={i}>{columns.map((c, j) => <td key={j} class="mono pre-line">{cellOf(r?.[c])}</td>)}</tr>
                    ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
