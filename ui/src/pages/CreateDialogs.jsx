// The dialogs that create a store and a nabha.
import { useRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { Modal } from '../components/Dialogs.jsx';
import { useApp } from '../state/context.js';
import { NABHA_NAME_MAX, STORE_NAME_MAX, clippedInput, singleClick, useLock } from '../state/limits.js';

export const NABHA_TEMPLATES = [
  { key: 'enterprise', label: 'Enterprise', count: '72 nodes', description: 'Human/lifestyle: 8 SURYAs (Work, Family, Health, Finance, Identity, Social, Logistics, Knowledge) × 8 sub-spheres each.' },
  { key: 'developer', label: 'Developer', count: '72 nodes', description: 'SDLC: 8 SURYAs (Projects, Architecture, Management, Training, Infrastructure, Security, Incidents, Tooling) × 8 sub-spheres each.' },
  { key: 'empty', label: 'Empty', count: '0 nodes', description: 'Start blank. Build your own tree via `+ New child` in the schema browser, or ZelvaLang.' },
];

// A description's `code` spans shown as code, without their back-ticks.
function withCode(text) {
  return text.split('`').map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part));
}

export function TemplateCard({ selected, onClick, label, count, description }) {
  return (
    <button type="button" class={`template-card${selected ? ' selected' : ''}`} onClick={onClick}>
      <span class="template-head">
        <span class="bold">{label}</span>
        <span class="dim small">{count}</span>
        {selected && <span class="mint">✓</span>}
      </span>
      <span class="small muted">{withCode(description)}</span>
    </button>
  );
}

function CreateStoreBody() {
  const app = useApp();
  const ref = useRef(null);
  const lock = useLock();
  const name = app.storeName.trim();
  const close = () => { if (!app.creatingStore) app.setCreateStoreOpen(false); };
  const create = () => lock(async () => {
    if (!name || app.creatingStore) return;
    app.setCreatingStore(true);
    try {
      const entry = await invoke('create_zelva', { displayName: name, template: 'empty' });
      await invoke('open_zelva', { zelvaId: entry.id });
      app.setStoreName('');
      app.setCreateStoreOpen(false);
      app.setSwitcherOpen(false);
      app.emptyTreeCache();
      app.refreshStores();
      app.refreshTopLevel();
    } catch (e) {
      app.raise(errorText(e));
    } finally {
      app.setCreatingStore(false);
    }
  });
  return (
    <Modal layer="create" title="Create a new Zelva" onClose={close} initial={ref}>
      <p class="muted">{`A Zelva is your encrypted database. Pick a name — that's it. After it's created, you'll add workspaces (${app.fl.l2Plural}) inside, and each one picks its own template.`}</p>
      <label class="field-label">Name
        <input ref={ref} class="field" type="text" value={app.storeName} placeholder={'e.g. "Company", "Research", "Notes"'}
          onInput={clippedInput(STORE_NAME_MAX, app.setStoreName)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && name) { e.preventDefault(); create(); }
          }} />
      </label>
      <div class="modal-actions">
        <button type="button" class="btn" disabled={app.creatingStore} onClick={close}>Cancel</button>
        <button type="button" class="btn btn-primary" disabled={app.creatingStore || !name} onClick={singleClick(create)}>
          {app.creatingStore ? 'Creating…' : 'Create Zelva'}
        </button>
      </div>
    </Modal>
  );
}

export function CreateStoreDialog() {
  const app = useApp();
  return app.createStoreOpen ? <CreateStoreBody /> : null;
}

function CreateNabhaBody() {
  const app = useApp();
  const ref = useRef(null);
  const lock = useLock();
  const { fl } = app;
  const name = app.nabhaName.trim();
  const close = () => { if (!app.creatingNabha) app.setCreateNabhaOpen(false); };
  const create = () => lock(async () => {
    if (!name || app.creatingNabha) return;
    app.setCreatingNabha(true);
    try {
      await invoke('create_nabha', { name, template: app.nabhaTemplate });
      app.setNabhaName('');
      app.setNabhaTemplate('enterprise');
      app.setCreateNabhaOpen(false);
      app.refreshNabhas();
      app.bumpTree();
    } catch (e) {
      app.openNotice({ title: 'Could not create NABHA', message: errorText(e), kind: 'error' });
    } finally {
      app.setCreatingNabha(false);
    }
  });
  return (
    <Modal layer="create" title={`Create a new ${fl.l2}`} onClose={close} initial={ref}>
      <p class="muted">
        {`A ${fl.l2} is a workspace inside `}<b class="long-name">{app.activeStore?.display_name || 'this Zelva'}</b>
        {`. Use separate ${fl.l2Plural} to keep work, family, and side-projects in their own context. Pick a template — it seeds the initial sphere tree.`}
      </p>
      <label class="field-label">Name
        <input ref={ref} class="field" type="text" value={app.nabhaName} placeholder="e.g. work, family, side-project"
          onInput={clippedInput(NABHA_NAME_MAX, app.setNabhaName)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && name) { e.preventDefault(); create(); }
          }} />
      </label>
      <div class="field-label field-label-hinted">
        <span>Template</span><span class="muted small">{`What should this ${fl.l2} start with?`}</span>
      </div>
      <div class="templates">
        {NABHA_TEMPLATES.map((t) => (
          <TemplateCard key={t.key} selected={app.nabhaTemplate === t.key} onClick={() => app.setNabhaTemplate(t.key)}
            label={t.label} count={t.count} description={t.description} />
        ))}
      </div>
      <div class="modal-actions">
        <button type="button" class="btn" disabled={app.creatingNabha} onClick={close}>Cancel</button>
        <button type="button" class="btn btn-primary" disabled={app.creatingNabha || !name} onClick={singleClick(create)}>
          {app.creatingNabha ? 'Creating…' : `Create ${fl.l2}`}
        </button>
      </div>
    </Modal>
  );
}

export function CreateNabhaDialog() {
  const app = useApp();
  return app.createNabhaOpen ? <CreateNabhaBody /> : null;
}
