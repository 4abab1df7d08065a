#!/usr/bin/env bash
# One set-up or build at a time in a clone: two at once would remove each
# other's Node.js, node_modules or build outputs under each other's feet.
# Sourced by the set-up, build and test scripts, from the top of the tree:
#   zelva_one_at_a_time "$@"
# first checks that the tree is writable (everything these scripts make is
# made in it), then runs the calling script again under a lock on
# .tools/lock; a second run waits for the first, saying so. The lock is held
# by the outermost script only: the scripts it runs (the build runs set-up,
# the tests run the build) see ZELVA_CLONE_LOCK and go on at once. Nothing
# the script starts holds the lock itself (its descriptor is not handed on),
# so a program or daemon that outlives it never keeps the next one waiting.
# The lock's holder ends only once the script has ended (by a signal when the
# script did: Ctrl-C ends both), so nothing the script says comes after the
# prompt has returned.

# Says so and fails when the tree cannot be written.
zelva_check_writable() {
  local dir
  for dir in . .tools node_modules build; do
    if [ -e "$dir" ] && [ ! -w "$dir" ]; then
      echo "[setup] $(cd "$dir" && pwd) is not writable by $(id -un 2>/dev/null || id -u): set-up and the build" \
        "write into this tree (.tools/, node_modules/, build/). Clone it into a folder you can write, or make" \
        "it yours, then run this command again." >&2
      return 1
    fi
  done
}

zelva_one_at_a_time() {
  [ -z "${ZELVA_CLONE_LOCK:-}" ] || return 0
  zelva_check_writable || exit 1
  mkdir -p .tools
  export ZELVA_CLONE_LOCK="$PWD/.tools/lock"
  local lock status=0
  exec {lock}>>"$ZELVA_CLONE_LOCK"
  if ! flock -n "$lock"; then
    echo "[setup] another set-up or build is running in this clone; waiting for it to end" >&2
    flock "$lock" || exit 1
  fi
  # On Ctrl-C bash waits for the script to end, and then ends by the same
  # signal when the script did.
  "$BASH" "$PWD/scripts/$(basename "$0")" "$@" {lock}>&- || status=$?
  exit "$status"
}
