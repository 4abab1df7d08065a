// The application root. There is no router: App holds all state and decides
// from it what to show. Everything below reaches that state through
// `useApp()` (state/context.js), which returns one object:
//
//   from the polls   status, engineCheck, user, hardware (every 5 s, together),
//                    queueCount (3 s after each call while a store is active),
//                    runtimeStatus (every 30 s), unresolved and knownNames
//                    (while a user is known; refreshUnresolved(),
//                    refreshKnownNames() fetch them again; skipUnresolved(id)
//                    puts a fact in `skipped`, which the review page leaves
//                    out until it is opened again), pollStatus()
//   stores and tree  stores, activeStore, nabhas, serverSwitches,
//                    setServerSwitches, childrenByParent, expanded, treeVersion,
//                    bumpTree(), refreshStores(), refreshTopLevel(),
//                    emptyTreeCache(), openStore(id), signOut()
//   flavour          flavor (key), fl (its words), changeFlavor(key)
//   page             page, setPage(name), zoom, startTime, version
//   account          account (a key naming the signed-in person, null for
//                    nobody) and sameAccount(key): an answer that comes back
//                    after the person changed is dropped, and everything that
//                    came from one person's memory is cleared when the key
//                    changes (the layout effect on `clearedFor` below)
//   reports          raise(text) (a toast), openPrompt, openConfirm, openNotice
//   dialogs          openCreateStore(), openCreateNabha(), settingsOpen,
//                    openSettings(), closeSettings()
//   engine           the object useEngine() (engine/use_engine.js) returns;
//                    App forwards "engine_progress" to engine.onProgress (a
//                    set-up's "done" also marks the engine check ready and
//                    polls the status at once) and
//                    "model_safety_event" to engine.onSafety, and calls
//                    engine.startDetection() once the first user is known;
//                    while engine.overlayShown is true the confirm dialog is
//                    drawn above the overlay.
//
// The engine overlay and safety notice (engine/), the review page (review/),
// the settings dialog (settings/) and the help page (help/) are drawn from
// their own folders at the places marked below.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from './bridge.js';
import { ConfirmDialog, NoticeDialog, PromptDialog } from './components/Dialogs.jsx';
import { Header } from './components/Header.jsx';
import { SignInCard, WelcomeOverlay } from './components/SignedOut.jsx';
import { StatusBar } from './components/StatusBar.jsx';
import { Toasts } from './components/Toasts.jsx';
import { EngineOverlay } from './engine/EngineOverlay.jsx';
import { isEmbeddingModel } from './engine/engine_state.js';
import { SafetyNotice } from './engine/SafetyNotice.jsx';
import { useEngine } from './engine/use_engine.js';
import { HelpPage } from './help/HelpPage.jsx';
import { CreateNabhaDialog, CreateStoreDialog } from './pages/CreateDialogs.jsx';
import { ContextMenu } from './pages/ContextMenu.jsx';
import { DashboardPage } from './pages/DashboardPage.jsx';
import { QueryPage } from './pages/QueryPage.jsx';
import { ReviewPage } from './review/ReviewPage.jsx';
import { pathEmbeddingNotice } from './settings/wipe.js';
import { SettingsDialog } from './settings/SettingsDialog.jsx';
import { AppContext } from './state/context.js';
import { useDialogs } from './state/dialogs.js';
import { flavorOf } from './state/flavors.js';
import { installPageKeys } from './state/focus.js';
import { useLock } from './state/limits.js';
import { usePageState } from './state/pages.js';
import { useAfterEach, useEvery } from './state/polls.js';
import { initialWelcomeStep, markWelcomed } from './state/storage.js';
import { useStores } from './state/stores.js';
import { useToasts } from './state/toasts.js';
import { useZoom } from './state/zoom.js';

export const CONFIGURED_VERSION = __ZELVA_VERSION__; // package.json's version, set by the build
const asList = (v) => (Array.isArray(v) ? v : []);

// The key that tells one signed-in person from another (null: nobody).
export function accountKey(user) {
  if (!user || typeof user !== 'object') return null;
  return String(user.user_id ?? user.google_id ?? user.email ?? '');
}

// Subscribes to `event` while `active`; the handler always sees the latest `onEvent`.
function useSubscription(event, active, onEvent) {
  const latest = useRef(onEvent);
  latest.current = onEvent;
  const [subscribed, setSubscribed] = useState(false);
  useEffect(() => {
    if (!active) return undefined;
    let ended = false;
    let unlisten = null;
    listen(event, (e) => latest.current(e?.payload)).then((u) => {
      if (ended) u();
      else {
        unlisten = u;
        setSubscribed(true);
      }
    }, () => {});
    return () => {
      ended = true;
      if (unlisten) unlisten();
    };
  }, [event, active]);
  return subscribed;
}

export function App() {
  const [startTime] = useState(() => Date.now());
  const [, setTick] = useState(0);
  const [status, setStatus] = useState(null);
  const [engineCheck, setEngineCheck] = useState(null);
  const [user, setUser] = useState(null);
  const [hardware, setHardware] = useState(null);
  const [signingIn, setSigningIn] = useState(false);
  const [queueCount, setQueueCount] = useState(0);
  const [welcomeStep, setWelcomeStep] = useState(initialWelcomeStep);
  const [page, setPage] = useState('dashboard');
  const [runtimeStatus, setRuntimeStatus] = useState(null);
  const [unresolved, setUnresolved] = useState([]);
  const [knownNames, setKnownNames] = useState([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [embeddingsBusy, setEmbeddingsBusy] = useState(false);
  // Facts skipped on the review page: they wait behind the others until the
  // person opens the page again (a fetch does not bring them back at once).
  const [skipped, setSkipped] = useState(() => new Set());

  const zoom = useZoom();
  const { toasts, raise, dismiss, dismissAll } = useToasts();
  const dialogs = useDialogs();
  const account = accountKey(user);
  const accountNow = useRef(account);
  accountNow.current = account;
  const sameAccount = useCallback((key) => accountNow.current === key, []);
  const data = useStores({ user, account, raise, openNotice: dialogs.openNotice });
  const pages = usePageState();
  useEffect(() => installPageKeys(), []);

  // The redraw tick keeps the uptime current.
  useEvery(true, 1000, () => setTick((t) => t + 1));

  // The status poll: all four answers replace the state together, or none
  // does; the answers of a poll that a later one overtook are dropped.
  const pollSeq = useRef(0);
  const pollStatus = useCallback(async () => {
    const seq = ++pollSeq.current;
    try {
      const [s, o, u, h] = await Promise.all([
        invoke('get_status'), invoke('detect_ollama'), invoke('get_signed_in_user'),
        invoke('get_hardware_capabilities'),
      ]);
      if (seq !== pollSeq.current) return;
      setStatus(s);
      setEngineCheck(o);
      setUser(u ?? null);
      setHardware(h);
    } catch (e) {
      raise(errorText(e));
    }
  }, [raise]);
  useEvery(true, 5000, pollStatus);

  const shownProblem = useRef(null);
  // A wipe cut short that the start or a sign-in finished: the status says
  // it once, and so does the page.
  const wipeFinished = status?.wipe_finished ?? null;
  useEffect(() => {
    if (wipeFinished) dialogs.openNotice({ title: 'Wipe finished', message: wipeFinished });
  }, [wipeFinished, dialogs.openNotice]);

  useAfterEach(Boolean(data.activeStore), 3000, async () => {
    try {
      setQueueCount(await invoke('get_extraction_queue'));
    } catch {
      // the queue count stays
    }
  }, [data.activeStore]);

  useEvery(true, 30000, async () => {
    try {
      setRuntimeStatus(await invoke('get_model_runtime_status'));
    } catch {
      // the runtime status stays
    }
  });

  const refreshUnresolved = useCallback(async () => {
    const asked = accountNow.current;
    let list = [];
    try {
      list = asList(await invoke('list_unresolved_ashrus'));
    } catch {
      list = [];
    }
    if (accountNow.current === asked) setUnresolved(list);
  }, []);
  const refreshKnownNames = useCallback(async () => {
    const asked = accountNow.current;
    try {
      const names = asList(await invoke('list_known_names', { prefix: null }));
      if (accountNow.current === asked) setKnownNames(names);
    } catch {
      // the known names stay
    }
  }, []);
  // At once (with the known names) whenever the user's record is replaced,
  // then 30 s after each fetch.
  useAfterEach(Boolean(user), 30000, async (first) => {
    if (first) refreshKnownNames();
    await refreshUnresolved();
  }, [user]);
  useEffect(() => { if (!user) setUnresolved([]); }, [user]);
  useEffect(() => { if (page !== 'review') setSkipped((set) => (set.size ? new Set() : set)); }, [page]);

  // Another person signed in, or nobody is: everything that came from the
  // last person's memory goes before the page is drawn again. Until then the
  // signed-in layout is not drawn (clearedFor lags behind).
  const [clearedFor, setClearedFor] = useState(account);
  useLayoutEffect(() => {
    if (clearedFor === account) return;
    pages.resetPages();
    data.resetStores();
    dialogs.closeAll();
    dismissAll();
    setUnresolved([]);
    setKnownNames([]);
    setSkipped(new Set());
    setQueueCount(0);
    setPage('dashboard');
    setSettingsOpen(false);
    setSwitcherOpen(false);
    // A status that came with the new person's record is already theirs;
    // signed out, the last one's store is no longer reported. Why a store did
    // not open, though, is taken only from a status asked for after the
    // change (asked for at once here: a sign-in's answer comes without one),
    // and is said again even when its text is the last sign-in's.
    if (account === null) {
      setStatus((s) => (s ? { ...s, active_zelva_path: null, active_zelva_table_count: 0, schema_initialized: false } : s));
    }
    setStatus((s) => (s ? { ...s, restore_problem: null } : s));
    shownProblem.current = null;
    pollStatus();
    setClearedFor(account);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account, clearedFor]);

  // A store that did not open at sign-in is said once per sign-in (each
  // sign-in starts afresh above); the person may open any other store
  // meanwhile.
  const storeProblem = user && clearedFor === account ? status?.restore_problem ?? null : null;
  useEffect(() => {
    if (!storeProblem || shownProblem.current === storeProblem) return;
    shownProblem.current = storeProblem;
    dialogs.openNotice({ title: 'Zelva not opened', message: storeProblem, kind: 'error' });
  }, [storeProblem, dialogs.openNotice]);

  const core = {
    status, engineCheck, user, hardware, queueCount, runtimeStatus, unresolved, knownNames,
    refreshUnresolved, refreshKnownNames, pollStatus,
    // The review page's skipped facts (ids), and skipping one.
    skipped,
    skipUnresolved: (id) => setSkipped((set) => new Set(set).add(id)),
    ...data,
    fl: flavorOf(data.flavor),
    page, setPage, zoom, startTime, account, sameAccount,
    version: status?.app_version ?? CONFIGURED_VERSION,
    raise,
    openPrompt: dialogs.openPrompt, openConfirm: dialogs.openConfirm, openNotice: dialogs.openNotice,
    settingsOpen, openSettings: () => setSettingsOpen(true), closeSettings: () => setSettingsOpen(false),
    switcherOpen, setSwitcherOpen,
    ...pages,
  };
  const engine = useEngine(core);
  const engineNow = useRef(engine);
  engineNow.current = engine;

  useSubscription('model_safety_event', true, (p) => engineNow.current.onSafety(p));
  const [userSeen, setUserSeen] = useState(false);
  useEffect(() => { if (user) setUserSeen(true); }, [user]);
  const progressSubscribed = useSubscription('engine_progress', userSeen, (p) => {
    engineNow.current.onProgress(p);
    // A set-up that ended with a generation model leaves the model server
    // running with that model: it shows as ready at once, and the status is
    // asked again (overtaking a poll sent before the model was there).
    if (p && p.stage === 'done' && typeof p.model === 'string' && !isEmbeddingModel(p.model)) {
      setEngineCheck((c) => ({ ...(c ?? {}), reachable: true, has_gemma4: true }));
      pollStatus();
    }
  });
  useEffect(() => {
    if (progressSubscribed) engineNow.current.startDetection();
  }, [progressSubscribed]);

  const lockSignIn = useLock();
  const lockSignOut = useLock();
  const lockOpen = useLock();
  const signIn = () => lockSignIn(async () => {
    setSigningIn(true);
    try {
      setUser((await invoke('start_sign_in')) ?? null);
    } catch (e) {
      raise(errorText(e));
    } finally {
      setSigningIn(false);
    }
  });
  const signOut = () => lockSignOut(async () => {
    try {
      await invoke('sign_out');
      setUser(null);
    } catch (e) {
      raise(errorText(e));
    }
  });
  const openStore = (id) => lockOpen(async () => {
    setSwitcherOpen(false);
    const asked = accountNow.current;
    try {
      await invoke('open_zelva', { zelvaId: id });
      if (accountNow.current !== asked) return;
      data.emptyTreeCache();
      data.refreshStores();
      data.refreshTopLevel();
    } catch (e) {
      raise(errorText(e));
    }
  });

  // The settings' path-embedding pass (about 16 s on a full store): its button
  // says so and takes no second click until the answer is in, even with the
  // settings closed and opened again meanwhile.
  const lockEmbeddings = useLock();
  const computeEmbeddings = () => lockEmbeddings(async () => {
    setEmbeddingsBusy(true);
    try {
      dialogs.openNotice(pathEmbeddingNotice(await invoke('compute_path_embeddings', { force: false })));
    } catch (e) {
      raise(errorText(e));
    } finally {
      setEmbeddingsBusy(false);
    }
  });

  const app = { ...core, engine, signOut, openStore, embeddingsBusy, computeEmbeddings };

  const finishWelcome = () => {
    markWelcomed();
    setWelcomeStep(-1);
  };

  return (
    <AppContext.Provider value={app}>
      <div class="zoom-root" style={{ transform: `scale(${zoom})`, width: `${100 / zoom}vw`, height: `${100 / zoom}vh` }}>
        {user && clearedFor !== account && <div class="signed-in" />}
        {user && clearedFor === account ? (
          <div class="signed-in">
            <Header />
            <main class="page-area">
              {page === 'dashboard' && <DashboardPage />}
              {page === 'query' && <QueryPage />}
              {page === 'help' && <HelpPage />}
              {page === 'review' && <ReviewPage />}
            </main>
            <StatusBar />
            <SettingsDialog />
            <CreateStoreDialog />
            <CreateNabhaDialog />
            <Toasts toasts={toasts} dismiss={dismiss} dismissAll={dismissAll} />
            <ContextMenu />
            <ConfirmDialog d={dialogs} layer={engine.overlayShown ? 'engine-confirm' : 'confirm'} />
            <PromptDialog d={dialogs} />
            <NoticeDialog d={dialogs} />
            <EngineOverlay />
            <SafetyNotice />
          </div>
        ) : !user && (
          <div class="signed-out">
            <SignInCard version={app.version} signingIn={signingIn} onSignIn={signIn} problem={status?.restore_problem} />
            <Toasts toasts={toasts} dismiss={dismiss} dismissAll={dismissAll} />
            <NoticeDialog d={dialogs} />
            {welcomeStep >= 0 && <WelcomeOverlay step={welcomeStep} setStep={setWelcomeStep} finish={finishWelcome} />}
          </div>
        )}
      </div>
    </AppContext.Provider>
  );
}
