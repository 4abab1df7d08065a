// The status bar at the foot of the signed-in layout. Where the window is too
// narrow for all of it, the zoom line is cut with an ellipsis while a few
// words of it still show; beyond that the least important items are dropped,
// one by one: the zoom line, the cipher, the table count, the port, the
// queue, the engine; then the store's name and the model item are cut with an
// ellipsis. The connection stays.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { useApp } from '../state/context.js';
import { ModelItem, QueueItem } from '../engine/StatusItems.jsx';
import { engineAvailability } from '../engine/engine_state.js';

// The engine item: a generation model installed that cannot run now (too
// large for the memory free) is not "not pulled"; without the embedding model
// (the runtime status's `embedding_model_installed` false), search falls back
// to text, and the item says so.
export function engineText(check, runtimeStatus) {
  if (check?.has_gemma4 === true) {
    return runtimeStatus?.embedding_model_installed === false ? 'Gemma 4 ✓ · no embedding model: text search' : 'Gemma 4 ✓';
  }
  if (check?.reachable === true) {
    return engineAvailability(check) === 'unusable' ? 'Gemma installed, cannot run' : 'Gemma not pulled';
  }
  return 'Ollama offline';
}

// The engine item's tooltip: what a missing embedding model means; none otherwise.
export function engineTitle(check, runtimeStatus) {
  if (check?.reachable !== true || runtimeStatus?.embedding_model_installed !== false) return undefined;
  return 'No embedding model (nomic-embed-text) is installed in Ollama: search finds notes by their words only, '
    + 'not by meaning. Pull nomic-embed-text to search by meaning.';
}

// "connected" once the program has answered a status poll with a store whose
// schema is in place, or with no store open (nothing to set up);
// "connecting…" before the first answer and while an open store's schema is
// missing.
export function connectionView(status) {
  const connected = status != null && (status.schema_initialized === true || status.active_zelva_path == null);
  return { connected, text: connected ? 'connected' : 'connecting…' };
}

// The items dropped first, in order, while the bar is too narrow.
const DROP_ORDER = ['.statusbar-right', '.sb-cipher', '.sb-tables', '.sb-port', '.sb-queue', '.sb-engine'];

// The least of the zoom line that is worth showing, in its font's em.
const ZOOM_LINE_MIN_EM = 10;

// Makes the items of `bar` fit (measured with no item shrunk): the zoom line
// cut where enough of it is left, else items dropped in order. Runs after
// every drawing and whenever the bar changes size.
function useFitting(bar) {
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return undefined;
    const fit = () => {
      const items = DROP_ORDER.map((s) => el.querySelector(s)).filter(Boolean);
      items.forEach((e) => { e.style.display = ''; });
      el.classList.remove('sb-zoom-cut');
      el.classList.add('sb-measuring');
      const over = el.scrollWidth - el.clientWidth;
      const zoomLine = items[0];
      const least = ZOOM_LINE_MIN_EM * parseFloat(getComputedStyle(zoomLine).fontSize);
      if (over > 0 && zoomLine.offsetWidth - over >= least) {
        el.classList.add('sb-zoom-cut');
      } else {
        for (const e of items) {
          if (el.scrollWidth <= el.clientWidth) break;
          e.style.display = 'none';
        }
      }
      el.classList.remove('sb-measuring');
    };
    fit();
    const watch = new ResizeObserver(fit);
    watch.observe(el);
    return () => watch.disconnect();
  });
}

export function StatusBar() {
  const app = useApp();
  const bar = useRef(null);
  useFitting(bar);
  const s = app.status;
  const conn = connectionView(s);
  const store = app.activeStore?.display_name;
  return (
    <footer ref={bar} class="statusbar">
      <span class="sb-item sb-conn">
        <span class={`dot ${conn.connected ? 'dot-ok' : 'dot-wait'}`} />
        {conn.text}
        {app.activeStore && <span class="sb-store" title={store}>{` · ${store}`}</span>}
      </span>
      <span class="sb-item sb-port">{`port ${s?.localhost_port ?? 4096}`}</span>
      <span class="sb-item sb-tables">{`${s?.active_zelva_table_count ?? 0} tables`}</span>
      <span class="sb-item sb-engine" title={engineTitle(app.engineCheck, app.runtimeStatus)}>
        {engineText(app.engineCheck, app.runtimeStatus)}
      </span>
      <ModelItem />
      <QueueItem />
      <span class="sb-item sb-cipher" title="Content encrypted at rest with AES-256-GCM. Key in the desktop keyring. Cap: 8 GB / Zelva.">🔒 AES-256</span>
      <span class="sb-item statusbar-right">
        {`zoom ${Math.round(app.zoom * 100)}% · Ctrl+/Ctrl-/Ctrl0 · Linux · never leaves your laptop`}
      </span>
    </footer>
  );
}
