// Prints, one a line, the packages that package-lock.json has `npm ci` install
// on this machine but that node_modules lacks (no package.json where the lock
// file puts it); prints nothing when the install is whole. Packages built for
// another system or processor (their `os` or `cpu` rules this machine out)
// are not expected.
//
// Usage: node scripts/missing-npm-packages.mjs [tree]   (default: the current folder)
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const tree = process.argv[2] ?? '.';
const lock = JSON.parse(readFileSync(join(tree, 'package-lock.json'), 'utf8'));

// npm's rule for `os` and `cpu`: a list of allowed names, or of "!name"s to exclude.
function allows(list, value) {
  if (!Array.isArray(list) || list.length === 0) return true;
  const excluded = list.filter((v) => v.startsWith('!')).map((v) => v.slice(1));
  const allowed = list.filter((v) => !v.startsWith('!'));
  if (excluded.includes(value)) return false;
  return allowed.length === 0 || allowed.includes(value);
}

for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  if (path === '' || entry.link) continue;
  if (!allows(entry.os, process.platform) || !allows(entry.cpu, process.arch)) continue;
  if (!existsSync(join(tree, path, 'package.json'))) console.log(path.replace(/^.*node_modules\//, ''));
}
