#!/usr/bin/env bash
# Builds the JSON benchmark optimised, without sanitizers, and prints what the JSON
# library's documents take per container, value and string byte beside the gate's
# prices, and the price of the largest legitimate reply and of megabytes of empty objects.
# Usage: bench/run-json.sh [items, default 200000] [rules, default 25000] [MiB of empties, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_json -j "$(nproc)" > /dev/null
build/bench/bench/json/bench_json "${1:-200000}" "${2:-25000}" "${3:-8}"
