// Builds the front end into one script bundle, one style sheet and the index
// page, with content hashes in the asset names so a rebuilt front end brings
// new names and a matching page together.
//
// Usage: node ui/build.mjs [output folder]   (default: dist/ beside ui/)
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(uiDir, '..', 'dist'));
// The product's one version lives in package.json; the program gets it
// through CMake, the page through this definition.
const { version } = JSON.parse(readFileSync(join(uiDir, '..', 'package.json'), 'utf8'));

const result = await esbuild.build({
  entryPoints: [join(uiDir, 'src', 'main.jsx')],
  bundle: true,
  write: false,
  minify: true,
  format: 'esm',
  target: 'es2020',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  outdir: join(outDir, 'assets'),
  logLevel: 'warning',
  define: { __ZELVA_VERSION__: JSON.stringify(version) },
});

// Eight-character content hash for a file name.
function shortHash(bytes) {
  return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

const script = result.outputFiles.find((f) => f.path.endsWith('.js'));
const style = result.outputFiles.find((f) => f.path.endsWith('.css'));
if (!script || !style) {
  console.error('ui build: expected one script bundle and one style sheet');
  process.exit(1);
}
const scriptName = `index-${shortHash(script.contents)}.js`;
const styleName = `index-${shortHash(style.contents)}.css`;
// The page names the bundle with its SHA-256 as integrity, which is also the
// script hash the Content-Security-Policy allows.
const integrity = `sha256-${createHash('sha256').update(script.contents).digest('base64')}`;

const tags = [
  `<script type="module" crossorigin integrity="${integrity}" src="/assets/${scriptName}"></script>`,
  `<link rel="stylesheet" crossorigin href="/assets/${styleName}" />`,
].join('\n    ');
const page = readFileSync(join(uiDir, 'index.html'), 'utf8').replace('<!-- assets -->', tags);

rmSync(outDir, { recursive: true, force: true });
mkdirSync(join(outDir, 'assets'), { recursive: true });
writeFileSync(join(outDir, 'assets', scriptName), script.contents);
writeFileSync(join(outDir, 'assets', styleName), style.contents);
writeFileSync(join(outDir, 'index.html'), page);
