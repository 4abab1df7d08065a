// The engine set-up overlay: detection, the offer to install the local engine,
// the model chooser and the progress of the back end's set-up.
import './engine.css';
import { useRef } from 'preact/hooks';
import { useApp } from '../state/context.js';
import { useFocusTrap } from '../state/focus.js';
import { LAYERS } from '../state/layers.js';
import { singleClick } from '../state/limits.js';
import {
  DETECTING_MESSAGE, DOWNLOADABLE_MODELS, chooserEntry, oneDecimal, progressView, pullingText,
} from './engine_state.js';

const HEADS = {
  done: ['✓', 'Cognitive Engine Ready'],
  failed: ['⚠️', 'Setup Issue'],
  needs_ollama: ['📦', 'Install Local AI Engine?'],
  choose_model: ['🤖', 'Choose a Cognitive Engine'],
  detecting: ['🌀', 'Detecting installed AI engines…'],
};
const OTHER_HEAD = ['🌀', 'Initializing Cognitive Engine'];
const PROGRESS_STAGES = new Set(['detecting', 'downloading_ollama', 'waiting_ollama', 'pulling_model', 'done', 'failed']);

function NeedsOllama({ engine }) {
  return (
    <div class="engine-body">
      <p>
        ZELVA uses <b>Ollama</b> — a local AI engine that runs entirely on your computer. Nothing is sent to a cloud.
        One-time download.
      </p>
      <div class="engine-buttons">
        <button type="button" class="btn btn-primary" onClick={singleClick(engine.installOllama)}>Install Ollama</button>
        <button type="button" class="btn" onClick={engine.hide}>Skip — limited mode</button>
      </div>
    </div>
  );
}

function ChooseModel({ engine }) {
  const { runtimeStatus } = engine;
  return (
    <div class="engine-body">
      <p>Pick a model. ZELVA runs it locally, on-device — never sent to a cloud.</p>
      {engine.installedModels.length > 0 && (
        <div class="engine-installed">
          <div class="engine-label">Already on your computer (no download):</div>
          {engine.installedModels.map((tag) => (
            <button type="button" key={tag} class="btn engine-installed-model" onClick={(e) => {
                // The overlay's "click anywhere" must not take this click.
                e.stopPropagation();
                if (e.detail <= 1) engine.takeInstalled(tag);
              }}>
              {`✓ Use ${tag}`}
            </button>
          ))}
        </div>
      )}
      <div class="engine-label engine-download-head">
        <span>Download new (Ollama fetches from registry):</span>
        {runtimeStatus && (
          <span class="engine-memory">
            {`${oneDecimal(runtimeStatus.available_ram_gb)} GB free / ${oneDecimal(runtimeStatus.total_ram_gb)} GB total`}
          </span>
        )}
      </div>
      <div class="engine-models">
        {DOWNLOADABLE_MODELS.map((m) => {
          const entry = chooserEntry(m, runtimeStatus, engine.installedModels);
          return (
            <button
              type="button"
              key={m.tag}
              class="btn engine-model"
              data-tag={m.tag}
              title={entry.reason}
              onClick={(e) => {
                e.stopPropagation();
                if (e.detail <= 1) engine.chooseDownload(entry);
              }}
            >
              <span class="engine-model-label">
                {entry.mark && <span class="engine-mark">{entry.mark}</span>}
                {entry.label}
              </span>
              <span class="engine-model-size">{entry.size}</span>
            </button>
          );
        })}
      </div>
      <button type="button" class="btn engine-skip" onClick={engine.hide}>Skip for now — limited mode</button>
    </div>
  );
}

function stageParagraph(engine) {
  switch (engine.stage) {
    case 'downloading_ollama':
      return 'Downloading the local AI engine. This is a one-time setup.';
    case 'waiting_ollama':
      return 'Starting the AI engine…';
    case 'pulling_model':
      return pullingText(engine);
    case 'detecting':
      return engine.message || DETECTING_MESSAGE;
    case 'failed':
      return engine.message;
    case 'done':
      return (
        <>
          <b class="mint">Initialization Complete.</b>
          {` ${engine.chosenModel} is loaded. ZELVA will now extract Pāṇini facts from every paragraph you ingest, fully on-device.`}
        </>
      );
    default:
      return null;
  }
}

function Progress({ engine }) {
  const bar = engine.stage !== 'done' && engine.stage !== 'failed' ? progressView(engine.progress) : null;
  return (
    <div class="engine-body">
      <p class="engine-text">{stageParagraph(engine)}</p>
      {bar && (
        <div class="engine-progress">
          <div class="engine-bar">
            <div class="engine-bar-fill" style={{ width: `${bar.percent}%` }} />
          </div>
          <div class="engine-progress-text">{bar.text}</div>
        </div>
      )}
      {(engine.stage === 'pulling_model' || engine.stage === 'downloading_ollama') && (
        <button type="button" class="btn" onClick={engine.hide}>Cancel — limited mode</button>
      )}
      {engine.stage === 'failed' && (
        <button type="button" class="btn" onClick={engine.hide}>Dismiss — continue without local AI</button>
      )}
      {engine.stage === 'done' && <div class="engine-hint">(auto-dismisses in 3 seconds — or click anywhere)</div>}
    </div>
  );
}

// The stages with a way out (Skip, Cancel, Dismiss or a click): Escape takes it.
const LEAVES = new Set(['needs_ollama', 'choose_model', 'downloading_ollama', 'pulling_model', 'failed', 'done']);

export function EngineOverlay() {
  const { engine } = useApp();
  if (engine.stage === 'hidden') return null;
  return <Overlay engine={engine} />;
}

function Overlay({ engine }) {
  const box = useRef(null);
  useFocusTrap(box, { layer: LAYERS.engine, onEscape: LEAVES.has(engine.stage) ? engine.hide : null });
  const [sign, title] = HEADS[engine.stage] ?? OTHER_HEAD;
  let body = null;
  if (engine.stage === 'needs_ollama') body = <NeedsOllama engine={engine} />;
  else if (engine.stage === 'choose_model') body = <ChooseModel engine={engine} />;
  else if (PROGRESS_STAGES.has(engine.stage)) body = <Progress engine={engine} />;
  return (
    <div
      class="engine-backdrop layer-engine"
      data-stage={engine.stage}
      onClick={() => {
        if (engine.stage === 'done') engine.hide();
      }}
    >
      <div ref={box} class="engine-box" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}>
        <div class="engine-sign">{sign}</div>
        <h2 class="engine-title">{title}</h2>
        {body}
      </div>
    </div>
  );
}
