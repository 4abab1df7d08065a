// The status bar's two items of the local AI: the model in use and the
// extraction queue. Each draws its own leading "·".
import { useApp } from '../state/context.js';
import { oneDecimal } from './engine_state.js';

// The model item's text, tooltip and whether it is greyed; null while neither
// the active model tag nor the runtime status is known.
export function modelItemView({ activeModelTag, runtimeStatus, chosenModel }) {
  if (activeModelTag == null && runtimeStatus == null) return null;
  let text = `🧠 ${activeModelTag ?? chosenModel}`;
  if (runtimeStatus) text += ` · ${oneDecimal(runtimeStatus.available_ram_gb)} GB free`;
  const greyed =
    activeModelTag != null && activeModelTag !== runtimeStatus?.recommended_tag && activeModelTag.endsWith('1b');
  const title = runtimeStatus
    ? `Active cognitive engine. ${oneDecimal(runtimeStatus.available_ram_gb)} GB free / ${oneDecimal(runtimeStatus.total_ram_gb)} GB total. Click to change.`
    : 'Click to change cognitive engine';
  return { text, title, greyed };
}

export function ModelItem() {
  const app = useApp();
  const view = modelItemView(app.engine);
  if (!view) return null;
  return (
    <>
      <span class="sep">·</span>
      <button
        type="button"
        class={`status-model ${view.greyed ? 'status-model-greyed' : 'status-model-ok'}`}
        title={view.title}
        onClick={app.openSettings}
      >
        {view.text}
      </button>
    </>
  );
}

export function QueueItem() {
  const app = useApp();
  const f = app.fl;
  return (
    <>
      <span class="sep">·</span>
      <span
        class="status-queue"
        title={`Pāṇini-cased fact extraction. Each ingested ${f.l5} is parsed by Gemma into 10-column ${f.l6} rows in the background.`}
      >
        {`${f.l6Plural.toLowerCase()} queue ${app.queueCount}`}
      </span>
    </>
  );
}
