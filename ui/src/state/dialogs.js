// The three shared dialogs: prompt, confirm and notice. Each is closed (null)
// or open with its record; prompt and confirm carry a busy flag.
//
// A prompt's `onSubmit` may reject: the prompt then stays open with the typed
// text and shows the rejection's text beside the field. `maxLength` limits
// the field to what the program accepts.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge.js';

export function useDialogs() {
  const [prompt, setPrompt] = useState(null); // { title, placeholder, defaultValue, onSubmit, maxLength, text, busy, error }
  const [confirm, setConfirm] = useState(null); // { title, message, onConfirm, okLabel, danger, busy }
  const [notice, setNotice] = useState(null); // { title, message, kind }
  // Set from the first submit until its call has ended: a second Enter or
  // click in between does nothing, even before the page has redrawn.
  const submitting = useRef(null);
  const confirming = useRef(null);

  const openPrompt = useCallback((p) => setPrompt({ ...p, text: p.defaultValue ?? '', busy: false, error: null }), []);
  const openConfirm = useCallback((c) => setConfirm({ ...c, busy: false }), []);
  const openNotice = useCallback((n) => setNotice({ ...n }), []);

  const submitPrompt = useCallback(async (record) => {
    const text = record.text.trim();
    if (!text || record.busy || submitting.current) return;
    submitting.current = record;
    setPrompt((p) => (p === record ? { ...p, busy: true, error: null } : p));
    let error = null;
    try {
      await record.onSubmit(text);
    } catch (e) {
      error = errorText(e) || 'Refused.';
    } finally {
      submitting.current = null;
    }
    if (error === null) setPrompt((p) => (p && p.onSubmit === record.onSubmit ? null : p));
    else setPrompt((p) => (p && p.onSubmit === record.onSubmit ? { ...p, busy: false, error } : p));
  }, []);

  const runConfirm = useCallback(async (record) => {
    if (record.busy || confirming.current) return;
    confirming.current = record;
    setConfirm((c) => (c === record ? { ...c, busy: true } : c));
    try {
      await record.onConfirm();
    } catch {
      // onConfirm reports its own failures
    } finally {
      confirming.current = null;
      setConfirm((c) => (c && c.onConfirm === record.onConfirm ? null : c));
    }
  }, []);

  const closeAll = useCallback(() => {
    setPrompt(null);
    setConfirm(null);
    setNotice(null);
  }, []);

  return useMemo(() => ({
    prompt, confirm, notice,
    openPrompt, openConfirm, openNotice,
    setPromptText: (text) => setPrompt((p) => (p ? { ...p, text, error: null } : p)),
    closePrompt: () => setPrompt((p) => (p && !p.busy ? null : p)),
    closeConfirm: () => setConfirm((c) => (c && !c.busy ? null : c)),
    closeNotice: () => setNotice(null),
    submitPrompt, runConfirm, closeAll,
  }), [prompt, confirm, notice, openPrompt, openConfirm, openNotice, submitPrompt, runConfirm, closeAll]);
}
