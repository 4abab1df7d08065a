#!/usr/bin/env bash
# Set-up, the program's build, then the program (in the desktop session of the
# user who runs it: it keeps its data in that user's home).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh program
if [ ! -x build/src/zelva ]; then
  echo "scripts/run.sh: the build did not produce build/src/zelva" >&2
  exit 1
fi
exec build/src/zelva "$@"
