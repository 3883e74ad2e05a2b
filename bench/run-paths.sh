#!/usr/bin/env bash
# Builds the path benchmark optimised, without sanitizers, and compares resolving and opening
# upper-case Windows image paths through the layer with stat() of the same Linux paths.
# Usage: bench/run-paths.sh [files, default 4000] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_paths -j 4 > /dev/null
QEL_WINAPI_STATE="$(mktemp -d)" build/bench/bench/paths/bench_paths "${1:-4000}" "${2:-5}"
