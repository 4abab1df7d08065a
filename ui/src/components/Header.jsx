// The signed-in header: brand, page tabs, store switcher, flavour menu,
// settings and the user pill.
import { useRef, useState } from 'preact/hooks';
import { useApp } from '../state/context.js';
import { FLAVORS } from '../state/flavors.js';
import { useFocusTrap } from '../state/focus.js';
import { LAYERS } from '../state/layers.js';
import { singleClick } from '../state/limits.js';

const TABS = [
  { page: 'dashboard', label: 'Dashboard', tip: 'Server admin panel — uptime, Zelvas, hardware, Rosetta Stone' },
  { page: 'query', label: 'Query', tip: 'Client IDE — ZelvaLang editor + schema browser' },
  { page: 'help', label: 'Help', tip: 'Examples, ZelvaLang reference, MCP setup, FAQ' },
];

export function reviewTip(n) {
  return `${n} ${n > 1 ? 'Ashrus' : 'Ashru'} need clarification — ZELVA couldn't resolve a pronoun and is asking you who it refers to.`;
}

// A transparent layer under a drop-down: a click anywhere else closes it.
function Outside({ onClose }) {
  return <div class="outside" onClick={onClose} onContextMenu={(e) => { e.preventDefault(); onClose(); }} />;
}

// An open drop-down: takes the keyboard (Tab stays in it, Escape closes it).
function Menu({ side, label, onClose, children }) {
  const box = useRef(null);
  useFocusTrap(box, { layer: LAYERS.menu, onEscape: onClose });
  return (
    <div ref={box} class={`menu ${side}`} role="menu" aria-label={label} tabIndex={-1}>{children}</div>
  );
}

function StoreSwitcher() {
  const app = useApp();
  const { stores, activeStore } = app;
  const open = app.switcherOpen;
  const close = () => app.setSwitcherOpen(false);
  const active = stores.find((s) => activeStore && s.id === activeStore.id);
  const others = stores.filter((s) => !activeStore || s.id !== activeStore.id);
  return (
    <div class="dropdown store-switcher">
      <button type="button" class="pill" title="Switch Zelva" onClick={() => app.setSwitcherOpen(!open)}>
        <span>📂</span><span class="pill-name">{activeStore?.display_name || '—'}</span><span>▾</span>
      </button>
      {open && <Outside onClose={close} />}
      {open && (
        <Menu side="menu-left" label="Switch Zelva" onClose={close}>
          <div class="menu-head">ACTIVE</div>
          {activeStore && (
            <div class="menu-row menu-active">
              <span class="menu-mark">✓ 📂</span>
              <span class="menu-stack">
                <span class="bold menu-name">{activeStore.display_name}</span>
                {active && <span class="mono dim menu-name">{`zelvas/${active.file_name}`}</span>}
              </span>
            </div>
          )}
          {others.length > 0 && <div class="menu-divider" />}
          {others.length > 0 && <div class="menu-head">OTHER</div>}
          {others.map((s) => (
            <button type="button" key={s.id} class="menu-row" title={s.display_name}
              onClick={singleClick(() => app.openStore(s.id))}>
              <span class="menu-mark">📂</span><span class="menu-name">{s.display_name}</span>
            </button>
          ))}
          <div class="menu-divider" />
          <button type="button" class="menu-row" onClick={() => { close(); app.openCreateStore(); }}>
            <span class="menu-stack">
              <span>Create new Zelva…</span>
              <span class="dim small">Pick a template, name it, done</span>
            </span>
          </button>
        </Menu>
      )}
    </div>
  );
}

function FlavorMenu() {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const f = app.fl;
  return (
    <div class="dropdown flavor-menu">
      <button type="button" class="pill" title={`Vibe: ${f.label}`} onClick={() => setOpen(!open)}>
        {f.emoji} {f.label} ▾
      </button>
      {open && <Outside onClose={() => setOpen(false)} />}
      {open && (
        <Menu side="menu-right" label="Vibe" onClose={() => setOpen(false)}>
          <div class="menu-head">{`Vibe · per ${f.l1}`}</div>
          {FLAVORS.map((row) => (
            <button type="button" key={row.flavor} class={`menu-row${row.flavor === f.flavor ? ' current' : ''}`}
              onClick={() => { setOpen(false); app.changeFlavor(row.flavor); }}>
              <span>{row.emoji}</span>
              <span class="menu-stack">
                <span class={row.flavor === f.flavor ? 'bold' : ''}>{row.label}</span>
                <span class="dim small">{[row.l1, row.l3, row.l6].join(' · ')}</span>
              </span>
            </button>
          ))}
        </Menu>
      )}
    </div>
  );
}

export function Header() {
  const app = useApp();
  const n = app.unresolved.length;
  return (
    <header class="header">
      <div class="header-main">
        <div class="brand">ZELVA <span class="version-tag">{`v${app.version} β`}</span></div>
        <nav class="tabs">
          {TABS.map((t) => (
            <button type="button" key={t.page} class={`tab${app.page === t.page ? ' active' : ''}`} title={t.tip}
              onClick={() => app.setPage(t.page)}>{t.label}</button>
          ))}
          {n > 0 && (
            <button type="button" class={`tab${app.page === 'review' ? ' active' : ''}`} title={reviewTip(n)}
              onClick={() => app.setPage('review')}>
              Review <span class="badge">{n}</span>
            </button>
          )}
        </nav>
      </div>
      <div class="header-tools">
        <StoreSwitcher />
        <div class="header-right">
          <FlavorMenu />
          <button type="button" class="icon-btn" title="Settings" onClick={app.openSettings}>⚙</button>
          <div class="user-pill">
            <span class="user-name" title={app.user.name || app.user.email}>{app.user.name || app.user.email}</span>
            {app.user.is_dev === true && <span class="dev-badge">DEV</span>}
            <button type="button" class="btn btn-small" onClick={singleClick(app.signOut)}>Sign out</button>
          </div>
        </div>
      </div>
    </header>
  );
}
