#!/usr/bin/env bash
# The set-up's npm step and its package step, on a copy of the set-up scripts
# in a temporary tree, with stand-ins for every outside command on a PATH of
# their own (no network, no real npm, no sudo, not root):
#   - an `npm ci` that ends with status 0 without finishing leaves no stamp:
#     the set-up says so and fails, and the next set-up runs `npm ci` again;
#   - a complete install is stamped, and the next set-up leaves it alone;
#   - a stamp beside an incomplete install (as an older set-up left it), or
#     beside an install that lost a package the lock file lists for this
#     machine (esbuild's binary), does not stop the next set-up from running
#     `npm ci`;
#   - an `npm ci` that fails says what to check and to run set-up again;
#   - without sudo, a missing package is reported as one that cannot be
#     installed, and the set-up never says it is installing it.
#   setup_npm_install.sh <source tree>
set -euo pipefail
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {
  if eval "$1"; then echo "ok   $2"; else
    echo "FAIL $2"
    failures=$((failures + 1))
  fi
}

tree=$tmp/tree
bin=$tmp/bin
mkdir -p "$tree/scripts" "$bin"
cp "$src/scripts/setup.sh" "$src/scripts/node.sh" "$src/scripts/missing-npm-packages.mjs" "$tree/scripts/"
cp "$src/package-lock.json" "$tree/"
for c in bash dirname grep cmp cp mkdir rm cat touch; do ln -s "$(command -v "$c")" "$bin/$c"; done
cat >"$bin/id" <<'EOF'
#!/usr/bin/env bash
echo 1000
EOF
# A new enough node; scripts run on the real one.
real_node=$(command -v node)
cat >"$bin/node" <<EOF
#!/usr/bin/env bash
[ "\${1:-}" = --version ] && echo v22.0.0 && exit 0
exec "$real_node" "\$@"
EOF
# Every package installed but those named in $tree/missing.
cat >"$bin/dpkg-query" <<EOF
#!/usr/bin/env bash
grep -qx "\${@: -1}" "$tree/missing" 2>/dev/null || echo "install ok installed"
EOF
# `npm ci`: counts its runs; the run whose number is in $tree/broken-runs ends
# with status 0 having installed part of the tree only, as npm 10.8.2 does
# offline ("Exit handler never called!").
cat >"$bin/npm" <<EOF
#!/usr/bin/env bash
[ "\$1" = ci ] || exit 2
n=\$((\$(cat "$tree/npm-runs" 2>/dev/null || echo 0) + 1))
echo "\$n" >"$tree/npm-runs"
rm -rf node_modules
if grep -qx "\$n" "$tree/failed-runs" 2>/dev/null; then
  echo "npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY" >&2
  exit 1
fi
mkdir -p node_modules/esbuild node_modules/preact
touch node_modules/esbuild/package.json
if grep -qx "\$n" "$tree/broken-runs" 2>/dev/null; then
  echo "npm error Exit handler never called!" >&2
  exit 0
fi
# Every package of the lock file, each with its package.json.
"$real_node" -e 'for (const p of Object.keys(require("./package-lock.json").packages)) if (p)
  require("fs").mkdirSync(p, { recursive: true }), require("fs").writeFileSync(p + "/package.json", "{}")'
mkdir -p node_modules/@commapp/sqlcipher-amalgamation/src
touch node_modules/.package-lock.json node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c
EOF
chmod +x "$bin"/id "$bin"/node "$bin"/dpkg-query "$bin"/npm
touch "$tree/missing"

runs() { cat "$tree/npm-runs" 2>/dev/null || echo 0; }
setup() {
  status=0
  env -i PATH="$bin" HOME="$tmp" bash "$tree/scripts/setup.sh" program >"$tmp/out" 2>&1 || status=$?
  sed 's/^/    | /' "$tmp/out"
}
stamp=$tree/node_modules/.zelva-lock-stamp

echo 1 >"$tree/broken-runs"
setup
check '[ "$status" -ne 0 ]' "an npm ci that did not finish fails the set-up"
check 'grep -q "ended without installing every package" "$tmp/out"' "the set-up says the install is incomplete"
check '[ ! -e "$stamp" ]' "no stamp for an incomplete install"
setup
check '[ "$status" -eq 0 ] && [ "$(runs)" -eq 2 ]' "the next set-up runs npm ci again and ends well"
check 'cmp -s "$stamp" "$tree/package-lock.json"' "a complete install is stamped"
setup
check '[ "$status" -eq 0 ] && [ "$(runs)" -eq 2 ]' "a stamped complete install is left alone"

# A stamp that an older set-up wrote over an incomplete install.
rm "$tree/node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c"
setup
check '[ "$status" -eq 0 ] && [ "$(runs)" -eq 3 ]' "a stamp over an incomplete install does not skip npm ci"
check '[ -f "$tree/node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c" ]' "the install is complete again"

# A complete install that lost esbuild's binary for this machine afterwards.
rm -rf "$tree/node_modules/@esbuild/linux-x64"
setup
check '[ "$status" -eq 0 ] && [ "$(runs)" -eq 4 ]' "a stamped install missing a package of the lock file runs npm ci again"
check '[ -f "$tree/node_modules/@esbuild/linux-x64/package.json" ]' "the missing package is installed again"

echo 5 >"$tree/failed-runs"
rm "$tree/node_modules/.package-lock.json"
setup
check '[ "$status" -eq 1 ] && grep -q "NODE_EXTRA_CA_CERTS" "$tmp/out" && grep -q "run this command again" "$tmp/out"' \
  "a failed npm ci says what to check and to run set-up again"

echo ninja-build >"$tree/missing"
setup
check '[ "$status" -eq 1 ]' "without sudo a missing package stops the set-up"
check 'grep -q "needs root, and sudo is not installed" "$tmp/out" && grep -q "apt-get install.*ninja-build" "$tmp/out"' \
  "it says it cannot install, and what to run as root"
check '! grep -q "installing:" "$tmp/out"' "it never says it is installing"

[ "$failures" -eq 0 ] && echo "all set-up checks passed"
exit $((failures > 0))
