// The engine set-up overlay (shown above everything but the safety notice).
export function EngineOverlay() {
  return null;
}
