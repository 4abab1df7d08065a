// The status bar at the foot of the signed-in layout. Where the window is too
// narrow for all of it, the least important items give way first, each cut
// with an ellipsis (see .sb-* in style.css): the zoom line, the cipher, the
// store's name, the port and table count, the queue, the engine; the
// connection and the model stay.
import { useApp } from '../state/context.js';
import { ModelItem, QueueItem } from '../engine/StatusItems.jsx';

export function engineText(check) {
  if (check?.has_gemma4 === true) return 'Gemma 4 ✓';
  if (check?.reachable === true) return 'Gemma not pulled';
  return 'Ollama offline';
}

// "connected" once the program has answered a status poll with a store whose
// schema is in place, or with no store open (nothing to set up);
// "connecting…" before the first answer and while an open store's schema is
// missing.
export function connectionView(status) {
  const connected = status != null && (status.schema_initialized === true || status.active_zelva_path == null);
  return { connected, text: connected ? 'connected' : 'connecting…' };
}

export function StatusBar() {
  const app = useApp();
  const s = app.status;
  const conn = connectionView(s);
  const store = app.activeStore?.display_name;
  return (
    <footer class="statusbar">
      <span class="sb-item sb-conn">
        <span class={`dot ${conn.connected ? 'dot-ok' : 'dot-wait'}`} />
        {conn.text}
        {app.activeStore && <span class="sb-store" title={store}>{` · ${store}`}</span>}
      </span>
      <span class="sb-item sb-port">{`port ${s?.localhost_port ?? 4096}`}</span>
      <span class="sb-item sb-tables">{`${s?.active_zelva_table_count ?? 0} tables`}</span>
      <span class="sb-item sb-engine">{engineText(app.engineCheck)}</span>
      <ModelItem />
      <QueueItem />
      <span class="sb-item sb-cipher" title="Content encrypted at rest with AES-256-GCM. Key in the desktop keyring. Cap: 8 GB / Zelva.">🔒 AES-256</span>
      <span class="sb-item statusbar-right">
        {`zoom ${Math.round(app.zoom * 100)}% · Ctrl+/Ctrl-/Ctrl0 · Linux · never leaves your laptop`}
      </span>
    </footer>
  );
}
