// Keyboard rules for dialogs and overlays, and the page's own select-all.
//
// Every open dialog or overlay registers a trap with its layer (the z-order
// of the style sheet). The topmost trap (highest layer, then the last opened)
// owns the keyboard: Tab and Shift+Tab cycle through its controls and never
// leave it, and Escape calls its `onEscape` when it has one (a dialog without
// a cancel has none). A trap takes the focus when it opens and gives it back
// to what held it before when it closes.
//
// Ctrl+A (or Meta+A) outside a text field selects nothing: the page is an
// interface, not a document.
import { useLayoutEffect, useRef } from 'preact/hooks';

const traps = [];
let order = 0;

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), '
  + 'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function topTrap() {
  let top = null;
  for (const t of traps) {
    if (!t.ref.current) continue;
    if (!top || t.layer > top.layer || (t.layer === top.layer && t.order > top.order)) top = t;
  }
  return top;
}

// True for a control that takes typed text.
export function isTextField(el) {
  if (!el || !(el instanceof Element)) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === 'TEXTAREA') return true;
  if (el.tagName !== 'INPUT') return false;
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(el.type);
}

function onKeyDown(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'a' || e.key === 'A') && !isTextField(e.target)) {
    e.preventDefault();
    return;
  }
  const top = topTrap();
  if (!top) return;
  const root = top.ref.current;
  if (e.key === 'Escape') {
    if (top.onEscape.current) {
      e.preventDefault();
      e.stopPropagation();
      top.onEscape.current();
    }
    return;
  }
  if (e.key !== 'Tab') return;
  const list = focusables(root);
  e.preventDefault();
  if (list.length === 0) {
    root.focus();
    return;
  }
  const at = list.indexOf(document.activeElement);
  let next;
  if (at < 0) next = e.shiftKey ? list[list.length - 1] : list[0];
  else next = list[(at + (e.shiftKey ? list.length - 1 : 1)) % list.length];
  next.focus();
}

// Focus that lands outside the top trap (a click on the page beneath is
// already stopped by the backdrop; this catches script and pointer focus)
// goes back into it.
function onFocusIn(e) {
  const top = topTrap();
  if (!top) return;
  const root = top.ref.current;
  if (root.contains(e.target)) return;
  const first = focusables(root)[0];
  (first ?? root).focus();
}

let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', onFocusIn, true);
}

// Select-all stays out of the interface even where no dialog is open.
export function installPageKeys() {
  listen();
}

// Makes the element of `ref` a focus trap on `layer` while mounted.
// `onEscape`: what Escape does (null: nothing). `initial`: a ref of the
// element to focus first (default: the first control, else the box itself).
export function useFocusTrap(ref, { layer, onEscape = null, initial = null }) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Before the page is drawn: no key can reach what lies beneath meanwhile.
  useLayoutEffect(() => {
    listen();
    const trap = { ref, layer, order: (order += 1), onEscape: escape, initial };
    traps.push(trap);
    const before = document.activeElement;
    const root = ref.current;
    if (root && !root.contains(document.activeElement)) {
      const target = initial?.current ?? focusables(root)[0] ?? root;
      target.focus();
    }
    return () => {
      traps.splice(traps.indexOf(trap), 1);
      const top = topTrap();
      // A trap that opened above this one (a confirmation that leads to a
      // prompt) keeps the focus it took.
      if (top && top.ref.current.contains(document.activeElement)) return;
      // Back to what held the focus before, when it is still there and not
      // under another trap that has since closed too.
      if (before && before.isConnected && typeof before.focus === 'function'
          && (!top || top.ref.current.contains(before))) {
        before.focus();
      } else if (top) {
        // Else where the trap beneath would start (a notice on its OK, not
        // its ✕), as when it opened.
        const first = top.initial?.current ?? focusables(top.ref.current)[0];
        (first ?? top.ref.current).focus();
      }
    };
    // The trap lives as long as its element; layer and initial are fixed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
