// Builds the front end into one script bundle, one style sheet and the index
// page, with content hashes in the asset names so a rebuilt front end brings
// new names and a matching page together.
//
// Usage: node ui/build.mjs [output folder]   (default: dist/ beside ui/)
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(uiDir, '..', 'dist'));
// The product's one version lives in package.json; the program gets it
// through CMake, the page through this definition.
const { version } = JSON.parse(readFileSync(join(uiDir, '..', 'package.json'), 'utf8'));

// A node_modules that lost a package (esbuild's binary for this machine, say)
// fails here with advice meant for npm's own users; say what fixes it here.
function failBuild(error) {
  console.error(error?.message ?? String(error));
  // esbuild's own findings in the sources (it has logged them already).
  if (Array.isArray(error?.errors) && error.errors.length > 0) process.exit(1);
  console.error(
    'ui build: the front end could not be built. If node_modules is damaged or incomplete, ' +
      'remove it (rm -rf node_modules) and run the command again: set-up installs it anew.',
  );
  process.exit(1);
}

let result;
try {
  const esbuild = await import('esbuild');
  result = await esbuild.build({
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
} catch (error) {
  failBuild(error);
}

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
