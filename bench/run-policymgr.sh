#!/usr/bin/env bash
# Builds the policy-pass benchmark optimised, without sanitizers, and prints the cost of a
# pass over a snapshot of N policies and N schedules and the offline store's write, and
# the process's resident memory after the first pass.
# Usage: bench/run-policymgr.sh [N, default 500] [repetitions, default 5] [interval, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_policymgr -j "$(nproc)" > /dev/null
build/bench/bench/policymgr/bench_policymgr "${1:-500}" "${2:-5}" "${3:-1}"
