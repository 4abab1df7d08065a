// The shared dialogs (prompt, confirm, notice) and the dimmed backdrop they sit on.
import { useRef } from 'preact/hooks';
import { useFocusTrap } from '../state/focus.js';
import { LAYERS } from '../state/layers.js';
import { clippedInput } from '../state/limits.js';

// A dialog box on a backdrop; a click on the backdrop or on ✕ calls onClose.
// A backdrop click counts only when the button went down on the backdrop
// itself while the dialog was open, and only as the first click of its
// series: the second click of a double click that opened the dialog (or a
// press that began before it opened) leaves it open.
// The box takes the keyboard while open (state/focus.js): Escape closes it
// (through onClose, which refuses while busy), Tab stays inside, and a press
// on the backdrop leaves the focus where it is.
// `initial`: a ref of the control to focus first.
export function Modal({ layer = 'dialog', title, titleClass = '', onClose, children, wide = false, initial = null,
  bodyClass = '' }) {
  const box = useRef(null);
  const pressed = useRef(false);
  useFocusTrap(box, { layer: LAYERS[layer] ?? 0, onEscape: onClose, initial });
  return (
    <div class={`backdrop layer-${layer}`}
      onMouseDown={(e) => {
        pressed.current = backdropPress(e);
        // A press on the backdrop never takes the focus from the dialog's field.
        if (e.target === e.currentTarget) e.preventDefault();
      }}
      onClick={(e) => {
        const counts = pressed.current && backdropPress(e);
        pressed.current = false;
        if (counts) onClose();
      }}>
      <div ref={box} class={`modal${wide ? ' modal-wide' : ''}`} role="dialog" aria-modal="true" aria-label={title}
        tabIndex={-1}>
        <div class="modal-head">
          <div class={`modal-title ${titleClass}`}>{title}</div>
          <button type="button" class="modal-x" title="Close" onClick={onClose}>✕</button>
        </div>
        <div class={`modal-body ${bodyClass}`}>{children}</div>
      </div>
    </div>
  );
}

// A press or click on the backdrop itself, the first of its series.
function backdropPress(e) {
  return e.target === e.currentTarget && e.button === 0 && e.detail <= 1;
}

export function PromptDialog({ d }) {
  const p = d.prompt;
  const field = useRef(null);
  if (!p) return null;
  const empty = p.text.trim() === '';
  return (
    <Modal layer="prompt" title={p.title} onClose={d.closePrompt} initial={field}>
      <input ref={field} class="field" type="text" value={p.text} placeholder={p.placeholder}
        disabled={p.busy} aria-invalid={p.error ? 'true' : undefined}
        onInput={p.maxLength ? clippedInput(p.maxLength, d.setPromptText) : (e) => d.setPromptText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !empty) { e.preventDefault(); d.submitPrompt(p); }
        }} />
      {p.error && <div class="field-error" role="alert">{p.error}</div>}
      <div class="modal-actions">
        <button type="button" class="btn" disabled={p.busy} onClick={d.closePrompt}>Cancel</button>
        <button type="button" class="btn btn-primary" disabled={empty || p.busy}
          onClick={(e) => { if (e.detail <= 1) d.submitPrompt(p); }}>
          {p.busy ? 'Working…' : 'OK'}
        </button>
      </div>
    </Modal>
  );
}

export function ConfirmDialog({ d, layer = 'confirm' }) {
  const c = d.confirm;
  const ok = useRef(null);
  const cancel = useRef(null);
  if (!c) return null;
  // A dangerous confirmation starts on Cancel, so Enter alone never confirms it.
  return (
    <Modal layer={layer} title={c.title} titleClass={c.danger ? 'danger' : ''} onClose={d.closeConfirm}
      initial={c.danger ? cancel : ok}>
      <p class="pre-line">{c.message}</p>
      <div class="modal-actions">
        <button ref={cancel} type="button" class="btn" disabled={c.busy} onClick={d.closeConfirm}>Cancel</button>
        <button ref={ok} type="button" class={`btn ${c.danger ? 'btn-danger' : 'btn-primary'}`} disabled={c.busy}
          onClick={(e) => { if (e.detail <= 1) d.runConfirm(c); }}>
          {c.busy ? 'Working…' : (c.okLabel || 'OK')}
        </button>
      </div>
    </Modal>
  );
}

export function NoticeDialog({ d }) {
  const n = d.notice;
  const ok = useRef(null);
  if (!n) return null;
  return (
    <Modal layer="notice" title={n.title} titleClass={n.kind === 'error' ? 'danger' : ''} onClose={d.closeNotice}
      initial={ok}>
      <p class="pre-line">{n.message}</p>
      <div class="modal-actions">
        <button ref={ok} type="button" class="btn btn-primary" onClick={d.closeNotice}>OK</button>
      </div>
    </Modal>
  );
}
