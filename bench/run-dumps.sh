#!/usr/bin/env bash
# Builds the dumps benchmark optimised, without sanitizers, and runs the first full round
# of dumps (one per family) on this host with extra helper processes against the host's
# own tools, then further rounds for the resident memory.
# Usage: bench/run-dumps.sh [helper processes, default 2000] [rounds, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_dumps -j "$(nproc)" > /dev/null
build/bench/bench/dumps/bench_dumps "${1:-2000}" "${2:-10}"
