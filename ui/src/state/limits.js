// What the program accepts in the fields the page offers, and the page's
// guards against a second run of an action while the first is under way.
import { useCallback, useRef } from 'preact/hooks';

// Longest names the program takes, in characters (Unicode scalar values).
export const STORE_NAME_MAX = 64;
export const NABHA_NAME_MAX = 64;
export const NODE_NAME_MAX = 80;
// Most top-level nodes (SURYAs) one nabha holds.
export const NABHA_TOP_MAX = 8;

// `text` cut to at most `max` characters (never inside a surrogate pair).
export function clipChars(text, max) {
  const chars = [...String(text)];
  return chars.length <= max ? String(text) : chars.slice(0, max).join('');
}

// An input handler that keeps a field within `max` characters.
export function clippedInput(max, set) {
  return (e) => {
    const el = e.currentTarget;
    const clipped = clipChars(el.value, max);
    if (clipped !== el.value) el.value = clipped;
    set(clipped);
  };
}

// A click handler that ignores the later clicks of a double click.
export function singleClick(fn) {
  return (e) => {
    if (e && e.detail > 1) return;
    fn(e);
  };
}

// Returns run(fn): calls fn unless a call of this lock is under way, so an
// action started twice before the page redraws runs once.
export function useLock() {
  const busy = useRef(false);
  return useCallback(async (fn) => {
    if (busy.current) return undefined;
    busy.current = true;
    try {
      return await fn();
    } finally {
      busy.current = false;
    }
  }, []);
}
