// The settings dialog: the engine, the account, the local server's switches,
// the Rosetta table, hardware, encryption, path embeddings, the wipe, About
// and, for developers, where the files are.
import './settings.css';
import { errorText, invoke } from '../bridge.js';
import { Modal } from '../components/Dialogs.jsx';
import { BUNDLE_ID, DOCS_URL, LOCAL_SERVER_PORT, WEBSITE_URL } from '../config.js';
import { AVAILABILITY_NOTE, engineAvailability } from '../engine/engine_state.js';
import { ModelRow } from '../pages/DashboardPage.jsx';
import { useApp } from '../state/context.js';
import { singleClick, useLock } from '../state/limits.js';
import { ROSETTA_TABLE } from '../state/rosetta.js';
import {
  WIPE_CANCELLED, WIPE_CONFIRM, WIPE_PROMPT, isWipeConfirmed, wipeCompleteNotice,
} from './wipe.js';

function Section({ title, danger, children }) {
  return (
    <section class="settings-section">
      <h3 class={danger ? 'settings-title danger' : 'settings-title'}>{title}</h3>
      {children}
    </section>
  );
}

function Row({ label, children }) {
  return (
    <div class="settings-row">
      <span class="settings-label">{label}</span>
      <span class="settings-value">{children}</span>
    </div>
  );
}

// One server switch: shows only the state the program confirmed; a failed
// call changes nothing and reports nothing.
function ServerSwitch({ name, path, line, on, command, onSwitches }) {
  const flip = async () => {
    try {
      onSwitches(await invoke(command, { enabled: !on }));
    } catch {
      // The switch keeps the last confirmed state.
    }
  };
  return (
    <div class="settings-switch-row">
      <div>
        <div class="settings-switch-name">
          {name} <code>{path}</code>
        </div>
        <div class="settings-switch-line">{line}</div>
      </div>
      <button type="button" class={`switch ${on ? 'switch-on' : 'switch-off'}`} data-command={command} aria-pressed={on} onClick={flip}>
        {on ? 'ON' : 'OFF'}
      </button>
    </div>
  );
}

// Open while the application's `settingsOpen` holds.
export function SettingsDialog() {
  const app = useApp();
  if (!app.settingsOpen) return null;
  return <SettingsBody app={app} />;
}

function SettingsBody({ app }) {
  const { engine, engineCheck, user, serverSwitches: toggles, hardware, status, zoom, version } = app;
  const onClose = app.closeSettings;
  const port = toggles?.port ?? LOCAL_SERVER_PORT;
  const reachable = engineCheck?.reachable === true;
  const modelNote = AVAILABILITY_NOTE[engineAvailability(engineCheck)];
  const lockSignOut = useLock();

  const signOut = () => lockSignOut(async () => {
    try {
      await invoke('sign_out');
      onClose();
      app.pollStatus();
    } catch (e) {
      app.openNotice({ title: 'Sign out error', message: errorText(e), kind: 'error' });
    }
  });

  const wipe = () => {
    app.openConfirm({
      ...WIPE_CONFIRM,
      onConfirm: () =>
        app.openPrompt({
          ...WIPE_PROMPT,
          onSubmit: async (typed) => {
            if (!isWipeConfirmed(typed)) {
              app.openNotice(WIPE_CANCELLED);
              return;
            }
            try {
              const removed = await invoke('wipe_and_clean_all_zelvas');
              app.openNotice(wipeCompleteNotice(removed));
              onClose();
              app.pollStatus();
              app.refreshStores();
              app.setPage('dashboard');
            } catch (e) {
              app.openNotice({ title: 'Wipe failed', message: errorText(e), kind: 'error' });
            }
          },
        }),
    });
  };

  return (
    <Modal layer="settings" title="ZELVA Settings" onClose={onClose} wide bodyClass="settings-body">

        <Section title="Cognitive Engine">
          <p>The local AI model ZELVA uses to extract Pāṇini facts from your text. Runs entirely on your computer via Ollama.</p>
          <Row label="Active model">
            <code class={modelNote ? 'dim' : ''}>{engine.activeModel}</code>
            {modelNote && <span class="dim">{` · ${modelNote}`}</span>}
          </Row>
          <Row label="Ollama">
            {reachable ? (
              `✓ running${engineCheck.version != null ? ` (${engineCheck.version})` : ''}`
            ) : (
              <span class="danger">✗ not detected</span>
            )}
          </Row>
          <button
            class="btn"
            disabled={!reachable}
            onClick={() => {
              onClose();
              engine.openChooser();
            }}
          >
            Change Cognitive Engine
          </button>
        </Section>

        {user && (
          <Section title="Account">
            <Row label="Signed in as">{user.name ? user.name : user.email}</Row>
            <Row label="Email">{user.email}</Row>
            <button type="button" class="btn" onClick={singleClick(signOut)}>Sign out</button>
          </Section>
        )}

        <Section title={`Local Server (port ${port})`}>
          <p>
            ZELVA exposes two localhost endpoints. Toggle either off if you don't want external apps reading your data.
            Port stays fixed for security.
          </p>
          {toggles && (
            <>
              <ServerSwitch
                name="REST API"
                path="/api/*"
                line="For SDKs, CLI tools, and external apps reading your Zelvas."
                on={toggles.api_enabled === true}
                command="set_api_enabled"
                onSwitches={app.setServerSwitches}
              />
              <ServerSwitch
                name="MCP for AI Agents"
                path="/mcp"
                line="For Claude Desktop and other MCP-aware AI clients to use ZELVA as memory."
                on={toggles.mcp_enabled === true}
                command="set_mcp_enabled"
                onSwitches={app.setServerSwitches}
              />
            </>
          )}
          <p class="settings-test">
            Test: <code>{`curl http://127.0.0.1:${port}/api/health`}</code> — always responds (health is exempt from the API
            toggle).
          </p>
        </Section>

        <Section title="Rosetta Stone — ZELVA / SQL / Graph">
          <p>
            ZELVA's structural model is the kāraka case roles formalized in Pāṇini's <i>Aṣṭādhyāyī</i> (~5th century BCE).
            Every concept maps cleanly to row-based and graph-based storage:
          </p>
          <table class="table">
            <thead>
              <tr><th>ZELVA term</th><th>What it is</th><th>SQL equivalent</th><th>Graph equivalent</th></tr>
            </thead>
            <tbody>
              {ROSETTA_TABLE.map((r) => (
                <tr key={r.k}><td><b>{r.k}</b></td><td>{r.meaning}</td><td>{r.sql}</td><td>{r.graph}</td></tr>
              ))}
            </tbody>
          </table>
        </Section>

        {hardware && (
          <Section title="Hardware">
            <Row label="OS">{`${hardware.os} (${hardware.arch})`}</Row>
            <Row label="CPU">{hardware.cpu_brand}</Row>
            <Row label="RAM">{`${Number(hardware.ram_gb).toFixed(1)} GB`}</Row>
            <Row label="Architecture">{hardware.arch}</Row>
          </Section>
        )}

        <Section title="Local Gemma 4 models">
          <p>64-bit Linux desktop required. This is your personal memory — it never leaves your laptop.</p>
          {hardware && (
            <div class="settings-models">
              <ModelRow label="Gemma 4 e2b (~4 GB)" m={hardware.gemma?.e2b} />
              <ModelRow label="Gemma 4 e4b (~8 GB)" m={hardware.gemma?.e4b} />
              <ModelRow label="Gemma 4 26b (~24 GB)" m={hardware.gemma?.b26} />
            </div>
          )}
        </Section>

        <Section title="Encryption & safety">
          <Row label="Content encryption">AES-256-GCM (per-row, authenticated)</Row>
          <Row label="Key location">
            Desktop keyring (Secret Service) · service <code>{BUNDLE_ID}</code>
          </Row>
          <Row label="Per-Zelva size cap">8 GB (forces multi-Zelva sharding before throttling entry-level laptops)</Row>
          <Row label="Schema">Plain (column names + structure are public per Rosetta Stone)</Row>
          <p>
            Every paragraph you save (the <code>content</code> column of <code>zelva_grahas</code>) is encrypted with a
            256-bit key made at first launch and kept in the desktop keyring. A copied <code>.db</code> file is unreadable
            without that key. Each Zelva file is capped at 8 GB to keep entry-level laptops fast.
          </p>
        </Section>

        <Section title="Path embeddings (Power steering)">
          <p>
            Computes a path embedding for every node of the active Zelva. Auto-routing of MCP ingest (
            <code>zelva_ingest_patra(auto_route=true)</code>) needs them. The local engine must be running with{' '}
            <code>nomic-embed-text</code>.
          </p>
          <button type="button" class="btn" disabled={app.embeddingsBusy} onClick={singleClick(app.computeEmbeddings)}>
            {app.embeddingsBusy ? 'Computing path embeddings…' : 'Compute path embeddings'}
          </button>
        </Section>

        <Section title="Danger Zone" danger>
          <p>
            An earlier version created a "Personal" Zelva at first sign-in; this one does not. The button below deletes
            every Zelva of yours and its data and keeps only your sign-in. <b>This cannot be undone.</b>
          </p>
          <button type="button" class="btn btn-danger-outline" onClick={singleClick(wipe)}>🗑 Wipe and Start Clean</button>
        </Section>

        <Section title="About">
          <Row label="Version">{`v${version}`}</Row>
          <Row label="Bundle ID"><code>{BUNDLE_ID}</code></Row>
          <Row label="Website">
            <a href={WEBSITE_URL} target="_blank" rel="noreferrer">{WEBSITE_URL}</a>
          </Row>
          <Row label="Docs">
            <a href={DOCS_URL} target="_blank" rel="noreferrer">{DOCS_URL}</a>
          </Row>
        </Section>

        {user?.is_dev === true && (
          <Section title="Developer info">
            <Row label="Master DB"><code>{status?.master_db_path}</code></Row>
            <Row label="Active Zelva"><code>{status?.active_zelva_path ? status.active_zelva_path : '—'}</code></Row>
            <Row label="Email">{user.email}</Row>
            <Row label="UI zoom">{`${Math.round(zoom * 100)}%`}</Row>
            <button type="button" class="btn" onClick={() => invoke('open_db_in_finder').catch((e) => {
              app.openNotice({ title: 'Could not show the data folder', message: errorText(e), kind: 'error' });
            })}>
              Reveal data folder in Files
            </button>
          </Section>
        )}
    </Modal>
  );
}
