#!/usr/bin/env bash
# Set-up, the whole build, then the checks and the whole test suite.
# Tests use temporary homes and a private keyring; they never touch the real
# home folder. CTEST_PARALLEL_LEVEL sets how many tests run at once (default:
# one per processor), CMAKE_BUILD_PARALLEL_LEVEL the compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clone-lock.sh
zelva_one_at_a_time "$@"  # one set-up or build at a time in this clone
scripts/setup.sh test  # first: whether what the suite needs can be installed at all
scripts/check-includes.sh
scripts/build.sh all
scripts/check-format.sh  # every C++ file as .clang-format says
scripts/clang-tidy.sh  # static checks on the build's compile commands, warnings as errors
source scripts/node.sh
zelva_use_project_node  # the tests run `node` too

# The suite runs on a HOME, a temporary folder and a runtime folder of its
# own, away from the desktop's session bus and display (tests that need them
# make private ones); whatever a test leaves behind in the HOME or the
# temporary folder fails the run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/run"
chmod 700 "$scratch/run"
(
  cd build
  env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
    -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_RUNTIME_DIR="$scratch/run" \
    ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300
)
left=$(cd "$scratch" && find home tmp -mindepth 1 -maxdepth 3 | head -n 20)
if [ -n "$left" ]; then
  echo "[test] the suite left these behind in its HOME and temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi

# The README's examples, as written there.
tests/support/run_readme_examples.sh build

# The readers of outside input under libFuzzer, about a minute each (a small
# clang build of their own in build/fuzz).
tests/fuzz/run_fuzzers.sh build/fuzz "${ZELVA_FUZZ_SECONDS:-60}"
