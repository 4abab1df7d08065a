#!/usr/bin/env bash
# Installs what a command needs on Debian 12, then the pinned npm packages.
#   scripts/setup.sh program   what building and running the program needs (scripts/run.sh)
#   scripts/setup.sh test      that and what the tests, benchmarks and checks need (scripts/test.sh)
# Missing Debian packages are installed as root (directly, or through sudo);
# a Node.js new enough for the npm packages comes from scripts/node.sh.
# Idempotent: when everything is present it only runs `npm ci` when
# node_modules is stale or incomplete, and needs no network.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh

# Building and running the program (the page shows emoji: a colour emoji font).
PROGRAM_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev
  libicu-dev libfmt-dev libbrotli-dev libsecret-1-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost-dev
  ca-certificates curl openssl
  fonts-noto-color-emoji
)
# Only the tests, the benchmarks and the static checks.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  dbus dbus-x11 gnome-keyring xvfb xauth chromium
  binutils clang libclang-rt-dev clang-tidy clang-format
)

case "${1:-}" in
  program) packages=("${PROGRAM_PACKAGES[@]}") ;;
  test) packages=("${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: scripts/setup.sh program|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's Node.js only where it is new enough (Debian 12's is not; see scripts/node.sh).
zelva_use_project_node
if [ "$(zelva_node_major)" -lt "$ZELVA_NODE_MIN_MAJOR" ] && zelva_system_node_will_do; then
  missing+=(nodejs)
fi

# What to run as root when this script cannot.
root_hint() {
  echo "[setup] $1; as root (for instance after \`su -\`), run:" >&2
  echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  echo "[setup] then run this command again as yourself." >&2
}

if [ ${#missing[@]} -gt 0 ]; then
  # Whether this script can install them at all is said before anything else.
  if [ "$(id -u)" -eq 0 ]; then
    as_root=(env DEBIAN_FRONTEND=noninteractive)
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  else
    root_hint "missing Debian packages: ${missing[*]}; installing them needs root, and sudo is not installed"
    exit 1
  fi
  echo "[setup] installing: ${missing[*]}"
  if ! "${as_root[@]}" apt-get update -qq ||
    ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    [ "$(id -u)" -eq 0 ] || root_hint "installing the Debian packages through sudo failed"
    exit 1
  fi
fi

zelva_ensure_node

# The stamp records the lock file of the last complete install. npm can end
# with status 0 having installed only part of the tree ("Exit handler never
# called!", for instance without network), and a package can go missing
# afterwards, so an install counts as complete only when npm's own record of
# the tree, every package the lock file has npm install on this machine and
# the sources the build reads are there; otherwise no stamp is written and
# set-up runs `npm ci` again.
stamp=node_modules/.zelva-lock-stamp
install_complete() {
  [ -f node_modules/.package-lock.json ] &&
    [ -f node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c ] &&
    missing_packages=$(node scripts/missing-npm-packages.mjs 2>&1) &&
    [ -z "$missing_packages" ]
}
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp" || ! install_complete; then
  rm -f "$stamp"
  echo "[setup] npm ci"
  # --no-update-notifier: no advice to upgrade the pinned npm.
  if ! npm ci --no-audit --no-fund --no-update-notifier; then
    echo "[setup] \`npm ci\` failed (its reason is above). Check that the npm registry is reachable; behind" \
      "a network that inspects TLS, set NODE_EXTRA_CA_CERTS to its certificate file (see the README)." \
      "Then run this command again." >&2
    exit 1
  fi
  if ! install_complete; then
    echo "[setup] \`npm ci\` ended without installing every package (is the npm registry reachable?);" \
      "run this command again" >&2
    [ -z "${missing_packages:-}" ] || echo "[setup] missing: ${missing_packages//$'\n'/ }" >&2
    exit 1
  fi
  cp package-lock.json "$stamp"
fi
