#!/usr/bin/env bash
# Set-up, build, then start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ ! -x build/src/zelva ]; then
  echo "scripts/run.sh: the build did not produce build/src/zelva" >&2
  exit 1
fi
exec build/src/zelva "$@"
