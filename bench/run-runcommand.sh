#!/usr/bin/env bash
# Builds the command-run benchmark optimised, without sanitizers, and compares a run of
# "true" with posix_spawn of /bin/sh -c true.
# Usage: bench/run-runcommand.sh [runs, default 300]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_runcommand -j 4 > /dev/null
build/bench/bench/runcommand/bench_runcommand "${1:-300}"
