#!/usr/bin/env bash
# Builds the connection-table benchmark optimised, without sanitizers, and compares
# GetConnections with `ss -tanup` while the benchmark holds about 5,000 extra sockets.
# Usage: bench/run-connections.sh [extra sockets, default 5000] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_connections -j "$(nproc)" > /dev/null
build/bench/bench/connections/bench_connections "${1:-5000}" "${2:-5}"
