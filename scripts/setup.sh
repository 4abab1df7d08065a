#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (as root), a Node.js new enough for
# the pinned npm packages (see scripts/node.sh), then those packages.
# Idempotent: when every package is present it only runs `npm ci` when node_modules is stale.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
  libicu-dev libfmt-dev libbrotli-dev brotli libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev libarchive-dev
  dbus dbus-x11 gnome-keyring xvfb xauth imagemagick chromium
  fonts-noto-color-emoji
  nodejs binutils ca-certificates openssl
  clang libclang-rt-dev clang-tidy
  libboost-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come from Node's own distribution; install Debian's only when none is on PATH.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

zelva_ensure_node

stamp=node_modules/.zelva-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "[setup] npm ci"
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
