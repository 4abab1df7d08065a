#!/usr/bin/env bash
# Installs what a command needs on Debian 12, then the pinned npm packages.
#   scripts/setup.sh program   what building and running the program needs (scripts/run.sh)
#   scripts/setup.sh test      that and what the tests, benchmarks and checks need (scripts/test.sh)
# Missing Debian packages are installed as root (directly, or through sudo);
# a Node.js new enough for the npm packages comes from scripts/node.sh.
# Idempotent: when everything is present it only runs `npm ci` when
# node_modules is stale or incomplete, and needs no network. One set-up or
# build runs at a time in a clone (scripts/clone-lock.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clone-lock.sh
zelva_one_at_a_time "$@"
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

# One question to dpkg for every package (it names those it does not know on
# stderr and then fails).
installed=$'\n'$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)$'\n'
missing=()
for p in "${packages[@]}"; do
  case "$installed" in
    *$'\n'"$p install ok installed"$'\n'*) ;;
    *) missing+=("$p") ;;
  esac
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
# The folder of npm's logs.
npm_logs_dir() {
  local logs
  logs=$(npm config get logs-dir 2>/dev/null || true)
  case "$logs" in
    "" | null | undefined) logs="$(npm config get cache 2>/dev/null || echo "$HOME/.npm")/_logs" ;;
  esac
  echo "$logs"
}
# The first text matching the extended PATTERN in npm's logs of this run.
npm_log_words() {
  find "$(npm_logs_dir)" -maxdepth 1 -name '*.log' -newer "$npm_started" -exec grep -ohE "$1" {} + 2>/dev/null |
    head -n 1 || true
}
# What to do when `npm ci` did not install everything: a certificate error
# in npm's log of this run (npm 10 may end with status 0 and "Exit handler
# never called!" after one) is named as such.
npm_next_steps() {
  local logs cert
  logs=$(npm_logs_dir)
  cert=$(npm_log_words \
    'SELF_SIGNED_CERT_IN_CHAIN|DEPTH_ZERO_SELF_SIGNED_CERT|UNABLE_TO_GET_ISSUER_CERT(_LOCALLY)?|UNABLE_TO_VERIFY_LEAF_SIGNATURE|CERT_HAS_EXPIRED|CERT_NOT_YET_VALID|CERT_UNTRUSTED|CERT_SIGNATURE_FAILURE|ERR_TLS_CERT_ALTNAME_INVALID')
  if [ -n "$cert" ]; then
    echo "[setup] npm could not trust the registry's TLS certificate ($cert in its log, $logs): the network" \
      "in between presents a certificate of its own." >&2
  else
    echo "[setup] Check that the npm registry ($(npm config get registry 2>/dev/null || true)) is reachable;" \
      "behind a network that inspects TLS, npm cannot trust the registry's certificate." >&2
  fi
  echo "[setup] For such a network, set NODE_EXTRA_CA_CERTS to its certificate's file (PEM) for the command," \
    "for instance \`NODE_EXTRA_CA_CERTS=/usr/local/share/ca-certificates/proxy.crt scripts/run.sh\` (see the" \
    "README). Then run this command again." >&2
}

if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp" || ! install_complete; then
  rm -f "$stamp"
  echo "[setup] npm ci"
  # npm's logs of this run are those written after this file.
  npm_started=$(mktemp)
  trap 'rm -f "$npm_started"' EXIT
  npm_status=0
  # Ctrl-C reaches npm and this script alike, and npm 10 then ends with
  # status 1 ("npm error signal SIGINT"): the signal is noted here, and the
  # set-up ends with it once npm has ended.
  interrupted=
  trap 'interrupted=INT' INT
  trap 'interrupted=TERM' TERM
  trap 'interrupted=HUP' HUP
  # --no-update-notifier: no advice to upgrade the pinned npm.
  npm ci --no-audit --no-fund --no-update-notifier || npm_status=$?
  trap - INT TERM HUP
  if [ -z "$interrupted" ] && [ "$npm_status" -gt 128 ]; then
    interrupted=$(kill -l "$npm_status" 2>/dev/null || echo INT)
  elif [ -z "$interrupted" ] && [ "$npm_status" -ne 0 ]; then
    # A signal only npm met, in its own words.
    interrupted=$(npm_log_words 'error signal SIG(INT|TERM|HUP)')
    interrupted=${interrupted##*SIG}
  fi
  if [ -n "$interrupted" ]; then
    echo "[setup] \`npm ci\` was interrupted; run this command again" >&2
    rm -f "$npm_started"
    # Ended by the signal itself, so that whatever ran the set-up stops too.
    trap - EXIT
    case "$interrupted" in INT | TERM | HUP) kill -s "$interrupted" "$$" ;; esac
    exit $((128 + $(kill -l "$interrupted")))
  fi
  if [ "$npm_status" -ne 0 ]; then
    echo "[setup] \`npm ci\` failed (its reason is above)." >&2
    npm_next_steps
    exit 1
  fi
  if ! install_complete; then
    echo "[setup] \`npm ci\` ended without installing every package." >&2
    [ -z "${missing_packages:-}" ] || echo "[setup] missing: ${missing_packages//$'\n'/ }" >&2
    npm_next_steps
    exit 1
  fi
  cp package-lock.json "$stamp"
fi
