#!/usr/bin/env bash
# Set-up, then the build in build/.
#   scripts/build.sh program   the program and its headless harness
#                              (build/src/zelva-harness; what scripts/run.sh needs)
#   scripts/build.sh all       the program, the tests and the benchmarks
# Both use one configuration of the one build folder, so either reuses what
# the other built. ZELVA_WERROR=OFF builds with warnings not treated as errors
# (changing it rebuilds nearly everything); CMAKE_BUILD_PARALLEL_LEVEL sets the
# number of compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clone-lock.sh
zelva_one_at_a_time "$@"  # one set-up or build at a time in this clone
mode=${1:-all}
case "$mode" in
  program) scripts/setup.sh program ;;
  all) scripts/setup.sh test ;;
  *)
    echo "usage: scripts/build.sh program|all" >&2
    exit 2
    ;;
esac
source scripts/node.sh
zelva_use_project_node  # CMake and the tests find `node` on PATH

options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVA_WERROR="${ZELVA_WERROR:-ON}")
if [ "$mode" = all ]; then
  options+=(-DZELVA_BUILD_TESTS=ON)
elif [ ! -f build/CMakeCache.txt ]; then
  # A first build for the program alone: the tests' libraries may not be
  # installed. A later `all` adds them without touching the program's build.
  options+=(-DZELVA_BUILD_TESTS=OFF)
fi
cmake -S . -B build -G Ninja "${options[@]}" >/dev/null
if [ "$mode" = all ]; then
  cmake --build build
else
  cmake --build build --target zelva zelva-harness
fi
