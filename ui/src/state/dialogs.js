// The three shared dialogs: prompt, confirm and notice. Each is closed (null)
// or open with its record; prompt and confirm carry a busy flag.
import { useCallback, useMemo, useState } from 'preact/hooks';

export function useDialogs() {
  const [prompt, setPrompt] = useState(null); // { title, placeholder, defaultValue, onSubmit, text, busy }
  const [confirm, setConfirm] = useState(null); // { title, message, onConfirm, okLabel, danger, busy }
  const [notice, setNotice] = useState(null); // { title, message, kind }

  const openPrompt = useCallback((p) => setPrompt({ ...p, text: p.defaultValue ?? '', busy: false }), []);
  const openConfirm = useCallback((c) => setConfirm({ ...c, busy: false }), []);
  const openNotice = useCallback((n) => setNotice({ ...n }), []);

  const submitPrompt = useCallback(async (record) => {
    const text = record.text.trim();
    if (!text || record.busy) return;
    setPrompt((p) => (p === record ? { ...p, busy: true } : p));
    try {
      await record.onSubmit(text);
    } catch {
      // onSubmit reports its own failures
    } finally {
      setPrompt(null);
    }
  }, []);

  const runConfirm = useCallback(async (record) => {
    if (record.busy) return;
    setConfirm((c) => (c === record ? { ...c, busy: true } : c));
    try {
      await record.onConfirm();
    } catch {
      // onConfirm reports its own failures
    } finally {
      setConfirm(null);
    }
  }, []);

  return useMemo(() => ({
    prompt, confirm, notice,
    openPrompt, openConfirm, openNotice,
    setPromptText: (text) => setPrompt((p) => (p ? { ...p, text } : p)),
    closePrompt: () => setPrompt((p) => (p && !p.busy ? null : p)),
    closeConfirm: () => setConfirm((c) => (c && !c.busy ? null : c)),
    closeNotice: () => setNotice(null),
    submitPrompt, runConfirm,
  }), [prompt, confirm, notice, openPrompt, openConfirm, openNotice, submitPrompt, runConfirm]);
}
