#!/usr/bin/env bash
# Set-up, build, then the whole test suite. Tests use temporary homes and a
# private keyring; they never touch the real home folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check-includes.sh
ZELVA_WERROR="${ZELVA_WERROR:-ON}" scripts/build.sh
scripts/clang-tidy.sh  # static checks on the build's compile commands, warnings as errors
source scripts/node.sh
zelva_use_project_node  # the tests run `node` too
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 300
cd ..
# The readers of outside input under libFuzzer, about a minute each (a small
# clang build of their own in build/fuzz).
tests/fuzz/run_fuzzers.sh build/fuzz "${ZELVA_FUZZ_SECONDS:-60}"
