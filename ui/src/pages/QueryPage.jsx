// The query page: the tree browser on the left; on the right the command
// language editor with its results, or (developers, SQL mode) the SQL console.
import { useApp } from '../state/context.js';
import { Editor } from './Editor.jsx';
import { Results } from './Results.jsx';
import { SqlConsole } from './SqlConsole.jsx';
import { TreeBrowser } from './TreeBrowser.jsx';

export function QueryPage() {
  const app = useApp();
  const isDev = app.user?.is_dev === true;
  const sqlMode = isDev && app.inputMode === 'sql';
  return (
    <div class="query-page">
      <TreeBrowser />
      <section class="query-main">
        <div class="pane-head">
          <span class="pane-title">{sqlMode ? 'SQL query' : 'ZelvaLang query'}</span>
          <span class="hint">
            {sqlMode
              ? 'Ctrl+Enter to run · raw SQL over the shell\'s command channel, no network surface'
              : 'Ctrl+Enter to run · plain English, no SQL'}
          </span>
          {isDev && (
            <select class="select mode-select" title="DEV: switch input mode" value={app.inputMode}
              onChange={(e) => app.setInputMode(e.currentTarget.value)}>
              <option value="zelvalang">Mode: ZelvaLang</option>
              <option value="sql">Mode: SQL (DEV)</option>
            </select>
          )}
        </div>
        {sqlMode ? <SqlConsole /> : <><Editor /><Results /></>}
      </section>
    </div>
  );
}
