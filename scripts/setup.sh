#!/usr/bin/env bash
# Installs what a command needs on Debian 12, then the pinned npm packages.
#   scripts/setup.sh program   what building and running the program needs (scripts/run.sh)
#   scripts/setup.sh test      that and what the tests, benchmarks and checks need (scripts/test.sh)
# Missing Debian packages are installed as root (directly, or through sudo);
# a Node.js new enough for the npm packages comes from scripts/node.sh.
# Idempotent: when everything is present it only runs `npm ci` when
# node_modules is stale, and needs no network.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh

# Building and running the program.
PROGRAM_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev
  libicu-dev libfmt-dev libbrotli-dev libsecret-1-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost-dev
  ca-certificates curl openssl
)
# Only the tests, the benchmarks and the static checks.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev libcpp-httplib-dev
  dbus dbus-x11 gnome-keyring xvfb xauth chromium fonts-noto-color-emoji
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
  echo "[setup] installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    as_root=(env DEBIAN_FRONTEND=noninteractive)
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  else
    root_hint "installing Debian packages needs root, and sudo is not installed"
    exit 1
  fi
  if ! "${as_root[@]}" apt-get update -qq ||
    ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    [ "$(id -u)" -eq 0 ] || root_hint "installing the Debian packages through sudo failed"
    exit 1
  fi
fi

zelva_ensure_node

stamp=node_modules/.zelva-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "[setup] npm ci"
  npm ci --no-audit --no-fund --no-update-notifier  # no advice to upgrade the pinned npm
  cp package-lock.json "$stamp"
fi
