// The status bar at the foot of the signed-in layout.
import { useApp } from '../state/context.js';
import { ModelItem, QueueItem } from '../engine/StatusItems.jsx';

export function engineText(check) {
  if (check?.has_gemma4 === true) return 'Gemma 4 ✓';
  if (check?.reachable === true) return 'Gemma not pulled';
  return 'Ollama offline';
}

export function StatusBar() {
  const app = useApp();
  const s = app.status;
  const sep = <span class="sep">·</span>;
  return (
    <footer class="statusbar">
      <span>
        <span class={`dot ${s?.schema_initialized ? 'dot-ok' : 'dot-wait'}`} />
        {s?.schema_initialized ? 'connected' : 'connecting…'}
        {app.activeStore && ` · ${app.activeStore.display_name}`}
      </span>
      {sep}
      <span>{`port ${s?.localhost_port ?? 4096}`}</span>
      {sep}
      <span>{`${s?.active_zelva_table_count ?? 0} tables`}</span>
      {sep}
      <span>{engineText(app.engineCheck)}</span>
      <ModelItem />
      <QueueItem />
      {sep}
      <span title="Content encrypted at rest with AES-256-GCM. Key in the desktop keyring. Cap: 8 GB / Zelva.">🔒 AES-256</span>
      <span class="statusbar-right">
        {`zoom ${Math.round(app.zoom * 100)}% · Ctrl+/Ctrl-/Ctrl0 · Linux · never leaves your laptop`}
      </span>
    </footer>
  );
}
