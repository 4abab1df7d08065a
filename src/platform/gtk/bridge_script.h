// The script installed at the start of every page of the window: it gives the
// page `window.zelva` (invoke and listen) over the web view's message channel
// "zelva", and `window.__zelvaDispatch`, through which the program delivers
// events (called with arguments, never spliced into script text).
#pragma once

namespace zelva::platform::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.zelva) return;
  const channel = window.webkit.messageHandlers.zelva;
  const listeners = new Map();

  const invoke = (cmd, args = {}) =>
    channel.postMessage(JSON.stringify({ cmd, args })).then(
      (text) => JSON.parse(text),
      (e) => {
        throw new Error(e && typeof e.message === 'string' ? e.message : String(e));
      });

  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    });
  };

  const dispatch = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
  };

  Object.defineProperty(window, 'zelva', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__zelvaDispatch', { value: dispatch });
})();)JS";

// Delivers one event: `name` and `payload` (a JSON text) are the arguments.
inline constexpr const char* kDispatchCall = "if (window.__zelvaDispatch) window.__zelvaDispatch(name, payload);";

}  // namespace zelva::platform::gtk
