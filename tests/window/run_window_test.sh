#!/usr/bin/env bash
# Runs the window test program on an empty HOME, under a private D-Bus session
# with an unlocked keyring, on a virtual X display of 1600 x 1000. Everything
# it makes lives in one temporary folder, removed when it ends.
#   run_window_test.sh <window program> <artifact folder> [more arguments for it]
set -euo pipefail
probe=$1
artifacts=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$tmp/home" "$tmp/run" "$artifacts"
chmod 700 "$tmp/run"
# The cache folder is named: Mesa's shader cache ignores HOME and would
# otherwise go to the account's home folder from the password database.
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CACHE_HOME="$tmp/home/.cache"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# Not exec: the folder is removed once the session has ended.
status=0
dbus-run-session -- "$(dirname "$0")/../support/keyring_session.sh" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$@" || status=$?
exit "$status"
