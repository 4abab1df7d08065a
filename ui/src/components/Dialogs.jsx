// The shared dialogs (prompt, confirm, notice) and the dimmed backdrop they sit on.
import { useEffect, useRef } from 'preact/hooks';

// A dialog box on a backdrop; a click on the backdrop or on ✕ calls onClose.
export function Modal({ layer = 'dialog', title, titleClass = '', onClose, children, wide = false }) {
  return (
    <div class={`backdrop layer-${layer}`} onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class={`modal${wide ? ' modal-wide' : ''}`} role="dialog">
        <div class="modal-head">
          <div class={`modal-title ${titleClass}`}>{title}</div>
          <button type="button" class="modal-x" onClick={onClose}>✕</button>
        </div>
        {children}
      </div>
    </div>
  );
}

function FocusedInput({ value, placeholder, onInput, onKeyDown, disabled }) {
  const ref = useRef(null);
  useEffect(() => { ref.current?.focus(); }, []);
  return (
    <input ref={ref} class="field" type="text" value={value} placeholder={placeholder}
      disabled={disabled} onInput={onInput} onKeyDown={onKeyDown} />
  );
}

export function PromptDialog({ d }) {
  const p = d.prompt;
  if (!p) return null;
  const empty = p.text.trim() === '';
  return (
    <Modal layer="prompt" title={p.title} onClose={d.closePrompt}>
      <FocusedInput value={p.text} placeholder={p.placeholder} disabled={p.busy}
        onInput={(e) => d.setPromptText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !empty) { e.preventDefault(); d.submitPrompt(p); }
          if (e.key === 'Escape') d.closePrompt();
        }} />
      <div class="modal-actions">
        <button type="button" class="btn" disabled={p.busy} onClick={d.closePrompt}>Cancel</button>
        <button type="button" class="btn btn-primary" disabled={empty || p.busy} onClick={() => d.submitPrompt(p)}>
          {p.busy ? 'Working…' : 'OK'}
        </button>
      </div>
    </Modal>
  );
}

export function ConfirmDialog({ d, layer = 'confirm' }) {
  const c = d.confirm;
  if (!c) return null;
  return (
    <Modal layer={layer} title={c.title} titleClass={c.danger ? 'danger' : ''} onClose={d.closeConfirm}>
      <p class="pre-line">{c.message}</p>
      <div class="modal-actions">
        <button type="button" class="btn" disabled={c.busy} onClick={d.closeConfirm}>Cancel</button>
        <button type="button" class={`btn ${c.danger ? 'btn-danger' : 'btn-primary'}`} disabled={c.busy}
          onClick={() => d.runConfirm(c)}>
          {c.busy ? 'Working…' : (c.okLabel || 'OK')}
        </button>
      </div>
    </Modal>
  );
}

export function NoticeDialog({ d }) {
  const n = d.notice;
  if (!n) return null;
  return (
    <Modal layer="notice" title={n.title} titleClass={n.kind === 'error' ? 'danger' : ''} onClose={d.closeNotice}>
      <p class="pre-line">{n.message}</p>
      <div class="modal-actions">
        <button type="button" class="btn btn-primary" onClick={d.closeNotice}>OK</button>
      </div>
    </Modal>
  );
}
