#!/usr/bin/env bash
# The test wrappers (private keyring; window under a virtual display) remove
# everything they make: run with a HOME and a temporary folder of their own,
# both are empty afterwards, and the wrapped command's status comes through.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp"
printf '#!/bin/sh\nexit 3\n' > "$scratch/probe"
chmod +x "$scratch/probe"

run() {
  local status=0
  env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
    HOME="$scratch/home" TMPDIR="$scratch/tmp" "$@" > "$scratch/out" 2>&1 || status=$?
  if [ "$status" -ne 3 ]; then
    echo "$* ended with status $status, not the command's 3:" >&2
    cat "$scratch/out" >&2
    exit 1
  fi
  local left
  left=$(cd "$scratch" && find home tmp -mindepth 1)
  if [ -n "$left" ]; then
    echo "$* left behind:" >&2
    echo "$left" >&2
    exit 1
  fi
}

run "$here/with_private_keyring.sh" "$scratch/probe"
run "$here/../window/run_window_test.sh" "$scratch/probe" "$scratch/artifacts"
rm -rf "$scratch/artifacts"
echo "the wrappers left nothing behind"
