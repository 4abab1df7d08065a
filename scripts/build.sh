#!/usr/bin/env bash
# Configures and builds everything into build/ (set-up first).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/node.sh
zelva_use_project_node  # CMake and the tests find `node` on PATH
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVA_WERROR="${ZELVA_WERROR:-OFF}" >/dev/null
cmake --build build
