// The command language's results: Detail (JSON), Summary (a table) and Plain English.
import { useApp } from '../state/context.js';

const VIEWS = [['detail', 'Detail'], ['summary', 'Summary'], ['plain', 'Plain English']];
const json = (v) => JSON.stringify(v, null, 2);
const withPreview = (r) => (r.preview && r.preview !== r.name ? `${r.name} — ${r.preview}` : r.name);

// Per kind of rows: its key, the column heads, the cells of a row and, where
// a column needs one, its cells' class (a date never wraps inside itself).
const SUMMARIES = [
  ['suryas', ['#', 'SURYA', 'Children'], (r) => [r.position, r.name, r.fact_count]],
  ['zelvas', ['', 'Zelva', 'File'], (r) => [r.active ? '✓' : '', r.name, `zelvas/${r.file}`]],
  ['facts', ['#', 'Item', 'Created'], (r) => [r.position, withPreview(r), r.created_at], [null, null, 'date']],
  ['matches', ['#', 'Match'], (r) => [r.position, withPreview(r)]],
  ['children', ['#', 'Child', 'Depth', 'Children'], (r) => [r.position, r.name, r.depth, r.child_count]],
];

const cellText = (v) => (v == null ? '' : String(v));

export function SummaryView({ res }) {
  const rows = res?.rows;
  const found = rows && typeof rows === 'object'
    ? SUMMARIES.find(([key]) => Array.isArray(rows[key])) : null;
  if (!found) return <pre class="json">{json(rows)}</pre>;
  const [key, heads, cells, classes = []] = found;
  return (
    <table class="table">
      <thead><tr>{heads.map((h, i) => <th key={i}>{h}</th>)}</tr></thead>
      <tbody>
        {rows[key].map((r, i) => (
          <tr key={i}>{cells(r ?? {}).map((c, j) => <td key={j} class={classes[j] ?? 'pre-line'}>{cellText(c)}</td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

export function Results() {
  const app = useApp();
  const res = app.result;
  return (
    <div class="results">
      <div class="pane-head">
        <span class="pane-title">Results</span>
        {res && <span class="hint">{cellText(res.message)}</span>}
        <span class="view-tabs">
          {VIEWS.map(([v, label]) => (
            <button type="button" key={v} class={`tab tab-small${app.view === v ? ' active' : ''}`}
              onClick={() => app.setView(v)}>{label}</button>
          ))}
        </span>
      </div>
      <div class="results-body">
        {!res && <p class="muted">Run a query to see results.</p>}
        {res && app.view === 'detail' && <pre class="json">{json(res.rows)}</pre>}
        {res && app.view === 'plain' && <p class="pre-line">{cellText(res.message)}</p>}
        {res && app.view === 'summary' && <SummaryView res={res} />}
      </div>
    </div>
  );
}
