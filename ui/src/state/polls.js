// The page's timers. Each starts when its condition starts to hold and stops
// when it ends (or the page goes).
import { useEffect, useRef } from 'preact/hooks';

// Calls `run` at once and then every `everyMs`, while `enabled`.
export function useEvery(enabled, everyMs, run) {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    if (!enabled) return undefined;
    latest.current();
    const id = setInterval(() => latest.current(), everyMs);
    return () => clearInterval(id);
  }, [enabled, everyMs]);
}

// Calls `run(true)` at once whenever one of `deps` changes (while `enabled`),
// and `run(false)` again `afterMs` after each call has ended.
export function useAfterEach(enabled, afterMs, run, deps) {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    if (!enabled) return undefined;
    let stopped = false;
    let timer = null;
    let first = true;
    const loop = async () => {
      try {
        const isFirst = first;
        first = false;
        await latest.current(isFirst);
      } catch {
        // the caller decides what a failure means
      }
      if (!stopped) timer = setTimeout(loop, afterMs);
    };
    loop();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, afterMs, ...deps]);
}
