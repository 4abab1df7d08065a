#!/usr/bin/env bash
# Set-up, build, then start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ -x build/src/zelva ]; then
  exec build/src/zelva "$@"
fi
echo "Built the libraries, tests and benchmarks; the program's entry point is not part of this build yet."
