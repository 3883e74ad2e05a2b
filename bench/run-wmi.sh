#!/usr/bin/env bash
# Builds the WMI benchmark optimised, without sanitizers, and compares the process
# command-line query with ps on the same host.
# Usage: bench/run-wmi.sh [helper processes, default 2000] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_wmi -j "$(nproc)" > /dev/null
build/bench/bench/wmi/bench_wmi "${1:-2000}" "${2:-5}"
