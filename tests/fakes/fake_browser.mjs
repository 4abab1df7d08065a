// Loads an address the way a browser would, following redirects, and reads
// the final page.
const url = process.argv[2];
const res = await fetch(url, { redirect: 'follow', signal: AbortSignal.timeout(90_000) });
await res.text();
