// The notice shown for 8 s when the back end switches the extraction model
// for lack of memory ("fallback") or back to the configured one. While the
// engine check finds the model server unreachable, a switch back is shown
// grey and says so: no model runs until the server is back.
import { useApp } from '../state/context.js';
import { engineAvailability, safetyHeading } from './engine_state.js';

export function SafetyNotice() {
  const { engine, engineCheck } = useApp();
  const notice = engine.safetyNotice;
  if (!notice) return null;
  const { heading, warning: fallback } = safetyHeading(notice);
  const offline = engineAvailability(engineCheck) === 'offline';
  let look = fallback ? 'safety-fallback' : 'safety-back';
  if (offline && !fallback) look = 'safety-offline';
  return (
    <div
      class={`safety-notice layer-safety ${look}`}
      title="Click to dismiss"
      onClick={engine.dismissSafetyNotice}
    >
      <b>{heading}</b>
      {notice.reason != null && <div class="safety-reason">{String(notice.reason)}</div>}
      {offline && <div class="safety-reason">Ollama offline — the model server cannot be reached.</div>}
    </div>
  );
}
