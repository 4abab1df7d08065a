#!/bin/sh
# Inside a private D-Bus session (dbus-run-session): starts gnome-keyring's
# Secret Service with its login keyring unlocked, runs the command, then ends
# the keyring daemon (it outlives the session otherwise) and exits with the
# command's status.
#   dbus-run-session -- keyring_session.sh <command> [arguments]
printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
# The daemon has forked off once the keyring is unlocked; its name may reach
# the bus a moment later.
gdbus wait --session --timeout 30 org.freedesktop.secrets || exit 1
status=0
"$@" || status=$?
# The daemon that owns the name now (the command may have restarted it), as
# the bus knows its process: "(uint32 1234,)".
keyring=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
  sed -n 's/^(uint32 \([0-9][0-9]*\),)$/\1/p')
if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; fi
exit "$status"
