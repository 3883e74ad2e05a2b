#!/usr/bin/env bash
# Builds the process-query benchmark optimised, without sanitizers, and runs it
# with the given number of extra helper processes (default 2000), after timing each
# case-insensitive text operator against its case-sensitive twin.
# Usage: bench/run-fql.sh [helpers]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_fql -j "$(nproc)" > /dev/null
build/bench/bench/fql/bench_fql "${1:-2000}"
