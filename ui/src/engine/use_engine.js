// The engine set-up's live state, held for the application root: the overlay's
// stage and message, the download progress, the chosen and installed models,
// the active model tag, the safety notice and the runtime status as last
// fetched. App forwards "engine_progress" to onProgress and
// "model_safety_event" to onSafety, and calls startDetection() once the
// "engine_progress" subscription is in place the first time a user is known.
// `overlayShown` lifts the shared confirm dialog above the overlay.
// `activeModel` is the one model the page names as in use (the status bar
// and the settings): the active model tag, else the chosen model.
//
// The program records the chosen model for extraction (the set-up does, when
// it ends "done"); the runtime status names it (`chosen_tag`) and the model
// the extraction runs (`active_tag`, worked out from the program's start; null
// while no installed model can run), which is also the model a set-up's
// "done" names. The page follows both: the recorded choice replaces the one
// in local storage, and every choice the page settles on goes to the set-up,
// which records it. While no model can run, the chosen model is the one named
// (the model to pull is only in the safety notice).
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge.js';
import { readChosenModel, writeChosenModel } from '../state/storage.js';
import { useLock } from '../state/limits.js';
import {
  DEFAULT_MODEL, DETECTING_MESSAGE, DONE_HIDE_MS, INSTALL_DEFAULT_MODEL, INSTALLED_DONE_HIDE_MS,
  applyEngineProgress, decideDetection, generationModels, initialEngineState, isEmbeddingModel, programChoice,
  redModelMessage, safetyActiveModel,
} from './engine_state.js';

export const SAFETY_NOTICE_MS = 8000;

// The stored model choice, or null when none (or an empty one) is stored.
function storedChoice() {
  return readChosenModel() || null;
}

// `app` is the application's shared state: `runtimeStatus` (the 30-s poll's
// last answer), `engineCheck` (the status poll's look at the model server)
// and `openConfirm` are read here.
export function useEngine(app) {
  const [engine, setEngine] = useState(initialEngineState);
  const [runtimeStatus, setRuntimeStatus] = useState(null);
  const [activeModelTag, setActiveModelTag] = useState(null);
  const [safetyNotice, setSafetyNotice] = useState(null);
  const [doneTimer, setDoneTimer] = useState(null);
  const timerSeq = useRef(0);
  const openConfirm = useRef(app.openConfirm);
  openConfirm.current = app.openConfirm;

  // A runtime status: the model the extraction runs becomes the active model
  // tag, and the program's recorded choice the chosen model (not while the
  // overlay shows a set-up of another). When it says that none can run, the
  // recorded (else the stored) choice becomes the active model tag; a status
  // without the key leaves a known tag and otherwise takes the stored choice.
  const followProgram = useCallback((status) => {
    const recorded = programChoice(status);
    if (recorded !== null) {
      if (storedChoice() !== recorded) writeChosenModel(recorded);
      setEngine((s) => (s.stage === 'hidden' && s.chosenModel !== recorded ? { ...s, chosenModel: recorded } : s));
    }
    const running = status?.active_tag;
    if (typeof running === 'string' && running !== '') setActiveModelTag(running);
    else if (running === null) setActiveModelTag(recorded ?? storedChoice());
    else setActiveModelTag((t) => t ?? storedChoice());
  }, []);

  useEffect(() => {
    if (app.runtimeStatus == null) return;
    setRuntimeStatus(app.runtimeStatus);
    followProgram(app.runtimeStatus);
  }, [app.runtimeStatus, followProgram]);

  const hideAfter = useCallback((ms) => setDoneTimer({ ms, seq: ++timerSeq.current }), []);

  // "done" hides the overlay after its delay unless another stage came first.
  useEffect(() => {
    if (!doneTimer) return undefined;
    const t = setTimeout(() => setEngine((s) => (s.stage === 'done' ? { ...s, stage: 'hidden' } : s)), doneTimer.ms);
    return () => clearTimeout(t);
  }, [doneTimer]);

  // The safety notice stays until 8 s after its event; a newer one replaces it.
  useEffect(() => {
    if (!safetyNotice) return undefined;
    const t = setTimeout(() => setSafetyNotice((n) => (n === safetyNotice ? null : n)), SAFETY_NOTICE_MS);
    return () => clearTimeout(t);
  }, [safetyNotice]);

  const onProgress = useCallback((payload) => {
    setEngine((s) => applyEngineProgress(s, payload));
    if (payload && typeof payload.stage === 'string') {
      if (payload.stage === 'done') {
        hideAfter(DONE_HIDE_MS);
        // The set-up finished with this model: it is the one in use now.
        if (typeof payload.model === 'string' && !isEmbeddingModel(payload.model)) setActiveModelTag(payload.model);
      } else {
        setDoneTimer(null);
      }
    }
  }, [hideAfter]);

  const onSafety = useCallback((payload) => {
    if (payload === null || typeof payload !== 'object') return;
    const active = safetyActiveModel(payload);
    if (active !== null) setActiveModelTag(active);
    setSafetyNotice({ ...payload });
  }, []);

  // The runtime status, or null when it cannot be had (it then stays as it was).
  const fetchRuntimeStatus = useCallback(async () => {
    try {
      const status = await invoke('get_model_runtime_status');
      setRuntimeStatus(status);
      return status;
    } catch {
      return null;
    }
  }, []);

  const failWith = useCallback((prefix, e) => {
    setDoneTimer(null);
    setEngine((s) => ({ ...s, stage: 'failed', message: `${prefix}${errorText(e)}` }));
  }, []);

  // The one-shot detection.
  const startDetection = useCallback(async () => {
    setEngine((s) => ({ ...s, stage: 'detecting', message: DETECTING_MESSAGE }));
    // The program's recorded choice comes first; without one, the stored
    // choice (which the program has not recorded) or the default (which is
    // the program's default too).
    const status = await fetchRuntimeStatus();
    const recorded = programChoice(status);
    const stored = storedChoice();
    if (recorded !== null && recorded !== stored) writeChosenModel(recorded);
    const wanted = recorded ?? stored ?? DEFAULT_MODEL;
    const known = status === null ? wanted : recorded ?? (stored === null ? DEFAULT_MODEL : null);
    let reply;
    try {
      reply = await invoke('detect_engine_state', { preferredModel: wanted });
    } catch (e) {
      failWith('Bootstrap error: ', e);
      return;
    }
    const d = decideDetection(reply, wanted, known);
    if (d.storeChoice) writeChosenModel(d.storeChoice);
    if (d.fetchRuntime) await fetchRuntimeStatus();
    setEngine((s) => ({
      ...s,
      stage: d.stage,
      installedModels: d.installedModels,
      chosenModel: d.chosenModel ?? s.chosenModel,
    }));
    // The set-up pulls a missing embedding model and records the model.
    if (d.pullEmbedding) {
      try {
        await invoke('start_engine_bootstrap', { preferredModel: d.pullEmbedding });
      } catch (e) {
        failWith('Bootstrap error: ', e);
      }
    }
  }, [failWith, fetchRuntimeStatus]);

  // The install offer goes once the model server answers the status poll
  // (started by hand, or by another program): the detection runs again and
  // decides what comes next. Once per poll's answer at most.
  const recheckedFor = useRef(null);
  useEffect(() => {
    const check = app.engineCheck;
    if (engine.stage !== 'needs_ollama' || check?.reachable !== true || recheckedFor.current === check) return;
    recheckedFor.current = check;
    startDetection();
  }, [engine.stage, app.engineCheck, startDetection]);

  const hide = useCallback(() => {
    setDoneTimer(null);
    setEngine((s) => ({ ...s, stage: 'hidden' }));
  }, []);

  // One start of the set-up at a time: a second click before the page has
  // redrawn starts nothing.
  const lock = useLock();

  const installOllama = useCallback(() => lock(async () => {
    setDoneTimer(null);
    setEngine((s) => ({ ...s, stage: 'downloading_ollama', message: 'Downloading Ollama…' }));
    try {
      await invoke('start_engine_bootstrap', { preferredModel: storedChoice() ?? INSTALL_DEFAULT_MODEL });
    } catch (e) {
      failWith('Bootstrap error: ', e);
    }
  }), [failWith, lock]);

  // An installed model from the chooser: nothing is downloaded, but the
  // set-up records it as the model extraction uses (its events follow). The
  // model items keep naming the model in use until the set-up's "done" names
  // the one extraction runs with this choice (a smaller one while free memory
  // does not allow it).
  const takeInstalled = useCallback((tag) => lock(async () => {
    writeChosenModel(tag);
    setEngine((s) => ({ ...s, chosenModel: tag, stage: 'done' }));
    hideAfter(INSTALLED_DONE_HIDE_MS);
    try {
      await invoke('start_engine_bootstrap', { preferredModel: tag });
    } catch (e) {
      failWith('Bootstrap error: ', e);
    }
  }), [failWith, hideAfter, lock]);

  const pull = useCallback((tag) => lock(async () => {
    writeChosenModel(tag);
    setDoneTimer(null);
    setEngine((s) => ({
      ...s,
      chosenModel: tag,
      pullModel: tag,
      stage: 'pulling_model',
      message: `Downloading ${tag}…`,
      progress: { done: 0, total: 0 },
    }));
    try {
      await invoke('start_engine_bootstrap', { preferredModel: tag });
    } catch (e) {
      failWith('Pull error: ', e);
    }
  }), [failWith, lock]);

  // A model of the download list (a chooser entry); a red one asks first,
  // in the confirm dialog shown above the overlay.
  const chooseDownload = useCallback((entry) => {
    if (entry.installed) {
      takeInstalled(entry.tag);
      return;
    }
    if (!entry.red) {
      pull(entry.tag);
      return;
    }
    openConfirm.current({
      title: 'Are you sure?',
      message: redModelMessage(entry.reason),
      okLabel: 'Continue anyway',
      danger: true,
      aboveOverlay: true,
      onConfirm: () => pull(entry.tag),
    });
  }, [pull, takeInstalled]);

  // The settings dialog's "Change Cognitive Engine": the chooser, with the
  // installed models asked of the model server again (what was pulled since
  // the detection is offered as installed, never downloaded twice); a failed
  // ask keeps the models the detection left.
  const openChooser = useCallback(async () => {
    const [, detected] = await Promise.all([
      fetchRuntimeStatus(),
      invoke('detect_engine_state', { preferredModel: storedChoice() ?? DEFAULT_MODEL }).catch(() => null),
    ]);
    setDoneTimer(null);
    setEngine((s) => ({
      ...s,
      stage: 'choose_model',
      installedModels: Array.isArray(detected?.installed_models)
        ? generationModels(detected.installed_models) : s.installedModels,
    }));
  }, [fetchRuntimeStatus]);

  const dismissSafetyNotice = useCallback(() => setSafetyNotice(null), []);

  return useMemo(() => ({
    ...engine,
    activeModel: activeModelTag ?? engine.chosenModel,
    overlayShown: engine.stage !== 'hidden',
    runtimeStatus,
    activeModelTag,
    safetyNotice,
    onProgress,
    onSafety,
    startDetection,
    hide,
    installOllama,
    takeInstalled,
    chooseDownload,
    openChooser,
    dismissSafetyNotice,
  }), [engine, runtimeStatus, activeModelTag, safetyNotice, onProgress, onSafety, startDetection, hide,
    installOllama, takeInstalled, chooseDownload, openChooser, dismissSafetyNotice]);
}
