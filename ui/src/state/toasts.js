// Error reports shown at the bottom right. The newest comes first; the same
// text raised again within 2 s is not repeated; at most 8 are kept.
import { useCallback, useRef, useState } from 'preact/hooks';
import { reportText } from '../bridge.js';

export const TOAST_CAP = 8;
export const TOAST_MERGE_MS = 2000;

// The list after `message` is raised at `now` with the id `id`.
export function withToast(list, message, now, id) {
  if (!message) return list;
  const newest = list[0];
  if (newest && newest.message === message && now - newest.ts < TOAST_MERGE_MS) return list;
  return [{ id, message, ts: now }, ...list].slice(0, TOAST_CAP);
}

export function useToasts() {
  const [toasts, setToasts] = useState([]);
  const nextId = useRef(1);
  const raise = useCallback((message) => {
    const text = message == null ? '' : reportText(message);
    if (!text) return;
    setToasts((list) => {
      const next = withToast(list, text, Date.now(), nextId.current);
      if (next !== list) nextId.current += 1;
      return next;
    });
  }, []);
  const dismiss = useCallback((id) => setToasts((list) => list.filter((t) => t.id !== id)), []);
  const dismissAll = useCallback(() => setToasts([]), []);
  return { toasts, raise, dismiss, dismissAll };
}
