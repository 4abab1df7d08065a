// The error toasts at the bottom right, newest first.
const two = (n) => String(n).padStart(2, '0');
export function clockTime(ts) {
  const t = new Date(ts);
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

export function Toasts({ toasts, dismiss, dismissAll }) {
  if (toasts.length === 0) return null;
  return (
    <div class="toasts">
      {toasts.length > 1 && (
        <button type="button" class="toast-all" onClick={dismissAll}>{`dismiss all (${toasts.length}) ×`}</button>
      )}
      {toasts.map((t) => (
        <div class="toast" key={t.id}>
          <span class="toast-time">{clockTime(t.ts)}</span>
          <span class="toast-msg">{t.message}</span>
          <button type="button" class="toast-x" onClick={() => dismiss(t.id)}>×</button>
        </div>
      ))}
    </div>
  );
}
