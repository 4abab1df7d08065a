// The page's only way to the program: the bridge the window installs.
//   invoke(name, args) resolves to the command's JSON result or rejects with an
//   Error whose message is the command's error text;
//   listen(event, cb) resolves to a function that ends the subscription.
export function invoke(name, args = {}) {
  return window.zelva.invoke(name, args);
}

export function listen(event, handler) {
  return window.zelva.listen(event, handler);
}

// The text shown for a failed call: the command's error text as it came.
export function errorText(e) {
  if (e instanceof Error) return String(e.message);
  return String(e);
}

// A failure's text as a toast shows it: without what is meant for developers
// only, a bracketed column test such as "(is_default_surya=1)", and with a
// transfer library's own account of a failed connection ("Failed to connect
// to H port P after N ms: …") said as what it means.
export function reportText(text) {
  return String(text)
    .replace(/\s*\([a-z_]+\s*=\s*[^()\s]+\)/g, '')
    .replace(/Failed to connect to (\S+) port (\d+)(?: after \d+ ms)?: [^;\n]*/g, 'cannot reach $1:$2');
}
