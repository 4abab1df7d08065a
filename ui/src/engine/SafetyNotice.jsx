// The notice shown for 8 s when the back end switches the extraction model
// for lack of memory ("fallback") or back to the configured one.
import { useApp } from '../state/context.js';

export function SafetyNotice() {
  const { engine } = useApp();
  const notice = engine.safetyNotice;
  if (!notice) return null;
  const fallback = notice.kind === 'fallback';
  const tag = notice.active_tag ?? '';
  return (
    <div
      class={`safety-notice layer-safety ${fallback ? 'safety-fallback' : 'safety-back'}`}
      title="Click to dismiss"
      onClick={engine.dismissSafetyNotice}
    >
      <b>{fallback ? `⚠️ Switched to ${tag}` : `✅ Back to ${tag}`}</b>
      {notice.reason != null && <div class="safety-reason">{String(notice.reason)}</div>}
    </div>
  );
}
