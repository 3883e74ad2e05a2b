#!/usr/bin/env bash
# Builds the process-pass benchmark optimised, without sanitizers, and compares the full
# process pass with ps on a host with extra helper processes.
# Usage: bench/run-procpass.sh [helper processes, default 2000] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_procpass -j "$(nproc)" > /dev/null
build/bench/bench/procpass/bench_procpass "${1:-2000}" "${2:-5}"
