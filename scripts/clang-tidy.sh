#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy, warnings as errors) over src/,
# in parallel, on the compile commands of an existing build in build/, with
# clang's thread-safety analysis on (the annotations of platform/mutex.h).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || { echo "[clang-tidy] build first: build/compile_commands.json is missing" >&2; exit 1; }
# ZELVA_TIDY_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
jobs="${ZELVA_TIDY_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
echo "[clang-tidy] src/ with $jobs jobs"
run-clang-tidy -p build -j "$jobs" -quiet -extra-arg=-Wthread-safety "$PWD/src/" > build/clang-tidy.log 2>&1 || {
  grep -E "(warning|error):" build/clang-tidy.log | sort -u >&2
  echo "[clang-tidy] findings above (full output in build/clang-tidy.log)" >&2
  exit 1
}
echo "[clang-tidy] clean"
