// The engine set-up's state and the pure rules that move it: what the one-shot
// detection decides, how an "engine_progress" event changes the state, and how
// sizes and the fit of a model are shown. No timers or calls live here.

// The model the set-up wants when nothing has been chosen yet.
export const DEFAULT_MODEL = 'gemma3:4b';
// The model the engine install pulls when nothing has been chosen yet.
export const INSTALL_DEFAULT_MODEL = 'gemma3:1b';
// How long the overlay stays on "done" after an event, and after an installed
// model was taken from the chooser (milliseconds).
export const DONE_HIDE_MS = 3000;
export const INSTALLED_DONE_HIDE_MS = 1500;

// The overlay's stages; other stage words from events are shown as "any other".
export const STAGES = [
  'hidden', 'detecting', 'needs_ollama', 'choose_model', 'downloading_ollama',
  'waiting_ollama', 'pulling_model', 'done', 'failed',
];

export const DETECTING_MESSAGE = "Checking what's already installed…";

// The four models offered for download, in the chooser's order.
export const DOWNLOADABLE_MODELS = [
  { tag: 'gemma3:1b', label: 'gemma3:1b — small, fast', size: '~815 MB' },
  { tag: 'gemma3:4b', label: 'gemma3:4b — recommended', size: '~3.1 GB' },
  { tag: 'gemma3:12b', label: 'gemma3:12b — high quality', size: '~7 GB' },
  { tag: 'gemma3:27b', label: 'gemma3:27b — best quality', size: '~17 GB' },
];

// The mark shown for each fit rating of the runtime status.
export const FIT_MARKS = { green: '🟢', yellow: '🟡', red: '🔴' };

// The state the page starts with.
export function initialEngineState() {
  return {
    stage: 'hidden',
    message: '',
    progress: { done: 0, total: 0 },
    chosenModel: DEFAULT_MODEL,
    // The model the running download is for, as the last event named it
    // (the embedding model among them); null when no event named one.
    pullModel: null,
    installedModels: [],
  };
}

// True when a model name names an embedding model ("embed" in any case).
export function isEmbeddingModel(name) {
  return typeof name === 'string' && name.toLowerCase().includes('embed');
}

// The installed models of a detection reply, less the embedding models.
export function generationModels(names) {
  if (!Array.isArray(names)) return [];
  return names.filter((n) => typeof n === 'string' && !isEmbeddingModel(n));
}

// The model the program records as chosen for extraction: the
// `chosen_tag` of a runtime status, or null when it has none.
export function programChoice(runtimeStatus) {
  const tag = runtimeStatus?.chosen_tag;
  return typeof tag === 'string' && tag !== '' ? tag : null;
}

// What the one-shot detection does with the reply of `detect_engine_state`
// for the wanted model. `recorded` is the model the program has recorded as
// chosen (null when none). Answers:
//   stage           the overlay's next stage
//   installedModels the installed models without embedding models
//   chosenModel     the chosen model when the detection settles one, else null
//   storeChoice     a model to keep in local storage, else null
//   fetchRuntime    true when the chooser needs the runtime status
//   pullEmbedding   a model to hand to `start_engine_bootstrap`, else null:
//                   the set-up pulls the missing embedding model and records
//                   the model as the one extraction uses; handed over also
//                   when the program has not recorded the settled model, and
//                   when the engine the program installed is to be started
export function decideDetection(reply, wanted, recorded = wanted) {
  const raw = Array.isArray(reply?.installed_models) ? reply.installed_models : [];
  const installedModels = generationModels(raw);
  const hasEmbedding = raw.some(isEmbeddingModel);
  const decision = {
    stage: 'hidden',
    installedModels,
    chosenModel: null,
    storeChoice: null,
    fetchRuntime: false,
    pullEmbedding: null,
  };
  if (reply?.state === 'Ready') {
    decision.chosenModel = wanted;
  } else if (reply?.state === 'NeedsOllama' && reply?.engine_installed === true) {
    // The engine the program installed is not running: the set-up starts it;
    // nothing is offered for download.
    decision.stage = 'waiting_ollama';
    decision.pullEmbedding = wanted;
    return decision;
  } else if (reply?.state === 'NeedsOllama') {
    decision.stage = 'needs_ollama';
  } else if (installedModels.length > 0) {
    decision.chosenModel = installedModels[0];
    decision.storeChoice = installedModels[0];
  } else {
    decision.stage = 'choose_model';
    decision.fetchRuntime = true;
  }
  if (decision.chosenModel !== null && (!hasEmbedding || decision.chosenModel !== recorded)) {
    decision.pullEmbedding = decision.chosenModel;
  }
  return decision;
}

// The state after one "engine_progress" payload. Every field is read only
// when present; the byte counts only when both are numbers. A model that
// names an embedding model leaves the chosen model as it was: it becomes only
// the model of the download shown, and a download of another model than the
// last starts its bar from nothing. A "done" event's model counts as
// installed from then on.
export function applyEngineProgress(state, payload) {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return state;
  const next = { ...state };
  if (typeof payload.stage === 'string') next.stage = payload.stage;
  if (typeof payload.message === 'string') next.message = payload.message;
  if (typeof payload.model === 'string') {
    if (payload.model !== state.pullModel) next.progress = { done: 0, total: 0 };
    next.pullModel = payload.model;
    if (!isEmbeddingModel(payload.model)) next.chosenModel = payload.model;
    if (payload.stage === 'done' && !isEmbeddingModel(payload.model)
        && !(state.installedModels ?? []).includes(payload.model)) {
      next.installedModels = [...(state.installedModels ?? []), payload.model];
    }
  }
  if (isByteCount(payload.bytes_done) && isByteCount(payload.bytes_total)) {
    next.progress = { done: payload.bytes_done, total: payload.bytes_total };
  }
  return next;
}

// The model a "pulling_model" overlay names: the one its events named, shown
// as the embedding model where it is one, else the chosen model.
export function pullingText(state) {
  const model = state.pullModel ?? state.chosenModel;
  const what = isEmbeddingModel(model) ? `${model} (the embedding model)` : model;
  return `Downloading ${what} — runs entirely on your computer, never sent to a cloud.`;
}

function isByteCount(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A byte count in MB (2^20 bytes) with one decimal.
export function formatMB(bytes) {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The download's progress text and bar width (percent, at most 100).
export function progressView(progress) {
  const total = progress?.total ?? 0;
  if (!(total > 0)) return null;
  const done = progress.done ?? 0;
  return {
    percent: Math.max(0, Math.min(100, (done / total) * 100)),
    text: `${formatMB(done)} / ${formatMB(total)}`,
  };
}

// A figure with one decimal, as the runtime status's memory sizes are shown.
export function oneDecimal(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(1) : String(value);
}

// The runtime status row of a model, or null.
export function runtimeRow(runtimeStatus, tag) {
  const rows = Array.isArray(runtimeStatus?.models) ? runtimeStatus.models : [];
  return rows.find((r) => r && r.tag === tag) ?? null;
}

// The label's own recommendation, which gives way to the runtime status's.
const FIXED_RECOMMENDATION = ' — recommended';

// One chooser entry: mark, label (with the recommendation), size, tooltip,
// whether choosing it asks "Are you sure?" first, and whether the model
// server has it already (then choosing it downloads nothing). One model is
// called recommended: once the runtime status recommends one, the label's
// own "— recommended" is left out.
export function chooserEntry(model, runtimeStatus, installedModels = []) {
  const row = runtimeRow(runtimeStatus, model.tag);
  const recommended = row !== null && row.tag === runtimeStatus?.recommended_tag;
  const installed = Array.isArray(installedModels) && installedModels.includes(model.tag);
  let label = model.label;
  if (typeof runtimeStatus?.recommended_tag === 'string' && label.endsWith(FIXED_RECOMMENDATION)) {
    label = label.slice(0, -FIXED_RECOMMENDATION.length);
  }
  return {
    tag: model.tag,
    mark: row ? FIT_MARKS[row.status] ?? '' : '',
    label: recommended ? `${label} · Recommended for your system` : label,
    size: installed ? 'installed' : model.size,
    reason: row?.reason ?? '',
    red: !installed && row?.status === 'red',
    installed,
  };
}

// The text that the red model's confirmation shows.
export function redModelMessage(reason) {
  return `${reason}\n\nYou'll likely see slow extraction and the system may downgrade automatically. Continue anyway?`;
}

// Whether the model server can run the active model, from the engine check
// (`detect_ollama`: `reachable`, `models`, and `has_gemma4`, true when a
// generation model the extraction can use is installed): "offline",
// "missing" (no generation model installed), "unusable" (one is installed,
// but none can run now), "ready", or "unknown" before the first check.
export function engineAvailability(engineCheck) {
  if (!engineCheck || typeof engineCheck !== 'object') return 'unknown';
  if (engineCheck.reachable !== true) return 'offline';
  if (engineCheck.has_gemma4 === true) return 'ready';
  const models = Array.isArray(engineCheck.models) ? engineCheck.models : [];
  return models.some((m) => typeof m === 'string' && !isEmbeddingModel(m)) ? 'unusable' : 'missing';
}

// The bold line of a safety notice and whether it warns (amber): a switch
// away from the chosen model ("fallback" to a smaller one, "substitute" for a
// missing one) names the model switched to; "cannot_run" names the chosen
// model, which cannot run (the model to pull is in the reason); "installed"
// names the chosen model, in use now that it is installed; any other kind
// ("upgrade") is the way back to the chosen model.
export function safetyHeading(notice) {
  const tag = typeof notice?.active_tag === 'string' ? notice.active_tag : '';
  switch (notice?.kind) {
    case 'fallback':
    case 'substitute':
      return { heading: `⚠️ Switched to ${tag}`, warning: true };
    case 'cannot_run':
      return { heading: `⚠️ ${notice.chosen_tag ?? 'The chosen model'} cannot run`, warning: true };
    case 'installed':
      return { heading: `✅ Now using ${tag}`, warning: false };
    default:
      return { heading: `✅ Back to ${tag}`, warning: false };
  }
}

// The model a safety event leaves in use: its active tag, or, when none can
// run ("cannot_run", no active tag), the chosen model it names (null when
// it names none).
export function safetyActiveModel(payload) {
  if (typeof payload?.active_tag === 'string') return payload.active_tag;
  return typeof payload?.chosen_tag === 'string' && payload.chosen_tag !== '' ? payload.chosen_tag : null;
}

// The words added after the active model where it cannot run.
export const AVAILABILITY_NOTE = { offline: 'offline', missing: 'not installed', unusable: 'cannot run' };
