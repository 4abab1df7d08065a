// The status bar's two items of the local AI: the model in use and the
// extraction queue. Each is one status-bar item (components/StatusBar.jsx).
import { useApp } from '../state/context.js';
import { AVAILABILITY_NOTE, engineAvailability, oneDecimal } from './engine_state.js';

// The model item's text, tooltip and whether it is greyed; null while neither
// the active model tag nor the runtime status is known. The model named is
// the engine's `activeModel` (the same one the settings show); it is greyed,
// with "offline", "not installed" or "cannot run" (installed, but nothing
// installed fits the memory free now), when the engine check says the model
// server cannot run it.
export function modelItemView({ activeModelTag, runtimeStatus, activeModel }, engineCheck) {
  if (activeModelTag == null && runtimeStatus == null) return null;
  const availability = engineAvailability(engineCheck);
  const note = AVAILABILITY_NOTE[availability];
  let text = `🧠 ${activeModel}`;
  if (runtimeStatus) text += ` · ${oneDecimal(runtimeStatus.available_ram_gb)} GB free`;
  if (note) text += ` · ${note}`;
  const greyed = Boolean(note)
    || (activeModelTag != null && activeModelTag !== runtimeStatus?.recommended_tag && activeModelTag.endsWith('1b'));
  let title = runtimeStatus
    ? `Active cognitive engine. ${oneDecimal(runtimeStatus.available_ram_gb)} GB free / ${oneDecimal(runtimeStatus.total_ram_gb)} GB total. Click to change.`
    : 'Click to change cognitive engine';
  if (availability === 'offline') title = `Ollama offline — ${activeModel} is not running. ${title}`;
  if (availability === 'missing') title = `${activeModel} is not installed on the model server. ${title}`;
  if (availability === 'unusable') {
    title = `${activeModel} cannot run: no installed model fits the memory free now. ${title}`;
  }
  const refusing = unusableModelsNote(runtimeStatus);
  if (refusing) title = `${title} ${refusing}`;
  return { text, title, greyed };
}

// What the model item's tooltip says of the installed models the model
// server refused to generate with (the runtime status's `unusable_models`);
// empty when there are none. The mark lasts until the program restarts.
export function unusableModelsNote(runtimeStatus) {
  const names = Array.isArray(runtimeStatus?.unusable_models)
    ? runtimeStatus.unusable_models.filter((m) => typeof m === 'string' && m !== '')
    : [];
  if (names.length === 0) return '';
  return `Not used for extraction, as Ollama refused to generate with ${names.length === 1 ? 'it' : 'them'}: `
    + `${names.join(', ')} (until ZELVA restarts).`;
}

export function ModelItem() {
  const app = useApp();
  const view = modelItemView(app.engine, app.engineCheck);
  if (!view) return null;
  return (
    <span class="sb-item sb-model">
      <button
        type="button"
        class={`status-model ${view.greyed ? 'status-model-greyed' : 'status-model-ok'}`}
        title={view.title}
        onClick={app.openSettings}
      >
        {view.text}
      </button>
    </span>
  );
}

// The queue item's text: the waiting count, and the failed count when there
// are failed items (the queue leaves them out).
export function queueItemText(fl, queueCount, failedCount) {
  const text = `${fl.l6Plural.toLowerCase()} queue ${queueCount}`;
  const failed = Number(failedCount);
  if (!Number.isFinite(failed) || failed <= 0) return text;
  return `${text} · ${failed} ${(failed === 1 ? fl.l5 : fl.l5Plural).toLowerCase()} failed`;
}

export function QueueItem() {
  const app = useApp();
  const f = app.fl;
  return (
    <span
      class="sb-item sb-queue status-queue"
      title={`Pāṇini-cased fact extraction. Each ingested ${f.l5} is parsed by Gemma into 10-column ${f.l6} rows in the background.`}
    >
      {queueItemText(f, app.queueCount, app.status?.extraction_failed)}
    </span>
  );
}
