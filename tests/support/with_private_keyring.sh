#!/usr/bin/env bash
# Runs a command under a private D-Bus session and an unlocked gnome-keyring,
# so the real Secret Service backend is exercised without touching the user's.
# Everything it makes lives in one temporary folder, removed when it ends.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$tmp/data" "$tmp/run" "$tmp/home"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
# Not exec: the folder is removed once the session has ended.
status=0
dbus-run-session -- "$(dirname "$0")/keyring_session.sh" "$@" || status=$?
exit "$status"
