#!/usr/bin/env bash
# Builds the fuzz targets with clang in a small build of their own, then runs
# each for a while over a copy of its checked-in corpus (the corpus in the
# tree is never written). A crash, leak or sanitizer report fails the run; the
# input that caused it is kept in the build folder.
#   tests/fuzz/run_fuzzers.sh [BUILD_DIR] [SECONDS_EACH]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/fuzz}"
seconds="${2:-60}"

command -v clang++ >/dev/null || { echo "[fuzz] clang++ is missing (scripts/setup.sh installs it)" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-2}"

for target in strict_json lang_reader; do
  work="$build/run_$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$here/corpus/$target/"* "$work/corpus/"
  echo "[fuzz] $target for ${seconds}s"
  "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" > "$work/log.txt" 2>&1 || {
    tail -n 60 "$work/log.txt" >&2
    echo "[fuzz] $target failed; inputs in $work/artifacts" >&2
    exit 1
  }
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/log.txt" | sed "s/^/[fuzz] $target /"
done
