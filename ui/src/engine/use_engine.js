// The engine set-up's state (overlay stage, model choice, safety notice).
// App calls this hook once with its shared state and forwards the events it
// subscribes to: onProgress(payload) for "engine_progress", onSafety(payload)
// for "model_safety_event", and startDetection() once the "engine_progress"
// subscription is in place the first time a user is known. `overlayShown`
// lifts the shared confirm dialog above the overlay.
import { useMemo } from 'preact/hooks';

export function useEngine(_app) {
  return useMemo(() => ({
    onProgress() {},
    onSafety() {},
    startDetection() {},
    overlayShown: false,
  }), []);
}
