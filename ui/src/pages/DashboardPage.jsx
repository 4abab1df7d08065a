// The dashboard: uptime, port and store count, the stores, the hardware and the Rosetta table.
import { useApp } from '../state/context.js';
import { singleClick } from '../state/limits.js';
import { ROSETTA_TABLE } from '../state/rosetta.js';
import { engineAvailability } from '../engine/engine_state.js';

export function uptimeText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h > 0) return `${h}h ${m}m ${sec}s`;
  if (m > 0) return `${m}m ${sec}s`;
  return `${sec}s`;
}

function Figure({ label, value, note }) {
  return (
    <div class="figure">
      <div class="figure-label">{label}</div>
      <div class="figure-value mono">{value}</div>
      <div class="figure-note">{note}</div>
    </div>
  );
}

export function ModelRow({ label, m }) {
  const ok = m?.supported === true;
  return (
    <div class={`model-row ${ok ? 'ok' : 'bad'}`}>
      <span>{ok ? '✓' : '✗'}</span> <span class="bold">{label}</span> <span class="small">{m?.reason ?? ''}</span>
    </div>
  );
}

function StoresTable({ zelvas, activeId, onSwitchZelva, onGoToQuery }) {
  return (
    <div class="table-scroll">
    <table class="table">
      <thead>
        <tr><th /><th>Name</th><th>File</th><th>Created</th><th>Last opened</th><th /></tr>
      </thead>
      <tbody>
        {zelvas.map((z) => {
          const active = z.id === activeId;
          return (
            <tr key={z.id} class={active ? 'row-active' : ''}>
              <td class="mint">{active ? '●' : ''}</td>
              <td class="bold store-name">{z.display_name}</td>
              <td class="mono file-name">{`zelvas/${z.file_name}`}</td>
              <td class="mono date">{z.created_at}</td>
              <td class="mono date">{z.last_opened_at || '—'}</td>
              <td>
                {active
                  ? <button type="button" class="btn btn-small btn-primary" onClick={onGoToQuery}>Query →</button>
                  : <button type="button" class="btn btn-small" onClick={singleClick(() => onSwitchZelva(z.id))}>Open</button>}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
    </div>
  );
}

// The dashboard's "Gemma 4" row: an installed model that cannot run now is
// said to be installed.
function gemmaText(ollama) {
  if (ollama?.has_gemma4) return '✓ pulled';
  return engineAvailability(ollama) === 'unusable' ? 'installed, cannot run' : 'not pulled';
}

function Hardware({ hardware, ollama }) {
  const g = hardware.gemma ?? {};
  return (
    <section class="card">
      <h3>Hardware</h3>
      <div class="hardware">
        <dl class="facts">
          <dt>OS</dt><dd>{`${hardware.os} (${hardware.arch})`}</dd>
          <dt>CPU</dt><dd>{hardware.cpu_brand}</dd>
          <dt>RAM</dt><dd>{`${Number(hardware.ram_gb).toFixed(1)} GB`}</dd>
          <dt>Architecture</dt><dd>{hardware.arch}</dd>
          <dt>Ollama</dt><dd>{ollama?.reachable ? `✓ running (${ollama.version ?? ''})` : '✗ not detected'}</dd>
          <dt>Gemma 4</dt><dd>{gemmaText(ollama)}</dd>
        </dl>
        <div class="models">
          <ModelRow label="Gemma 4 e2b (~4 GB)" m={g.e2b} />
          <ModelRow label="Gemma 4 e4b (~8 GB)" m={g.e4b} />
          <ModelRow label="Gemma 4 26b (~24 GB)" m={g.b26} />
        </div>
      </div>
    </section>
  );
}

export function RosettaTable() {
  return (
    <table class="table">
      <thead><tr><th>ZELVA term</th><th>What it is</th><th>Equivalent in RDBMS</th><th>Equivalent in Graph</th></tr></thead>
      <tbody>
        {ROSETTA_TABLE.map((r) => (
          <tr key={r.k}><td class="bold mono">{r.k}</td><td>{r.meaning}</td><td>{r.sql}</td><td>{r.graph}</td></tr>
        ))}
      </tbody>
    </table>
  );
}

export function DashboardPage() {
  const app = useApp();
  const zelvas = app.stores;
  const uptime = uptimeText((Date.now() - app.startTime) / 1000);
  return (
    <div class="page dashboard">
      <div class="figures">
        <Figure label="Server uptime" value={uptime} note="since this session started" />
        <Figure label="Localhost JSON-RPC" value={`:${app.status?.localhost_port ?? 4096}`} note="read-only · always on" />
        <Figure label="Zelvas" value={String(zelvas.length)} note="on this machine" />
      </div>
      <section class="card">
        <div class="card-head">
          <h3>Your Zelvas</h3>
          <button type="button" class="btn btn-primary" onClick={app.openCreateStore}>+ New Zelva</button>
        </div>
        {zelvas.length === 0
          ? <p class="muted">No Zelvas yet. Click <b>+ New Zelva</b> to create one.</p>
          : <StoresTable zelvas={zelvas} activeId={app.activeStore?.id} onSwitchZelva={app.openStore}
              onGoToQuery={() => app.setPage('query')} />}
      </section>
      {app.hardware && <Hardware hardware={app.hardware} ollama={app.engineCheck} />}
      <section class="card">
        <h3>Rosetta Stone — ZELVA / RDBMS / Graph</h3>
        <p class="muted">ZELVA's labels are pure Sanskrit, but the structure maps cleanly to the two legacy paradigms ZELVA stands beside. We compete with the technology, never the companies.</p>
        <RosettaTable />
      </section>
    </div>
  );
}
