#!/usr/bin/env bash
# Builds the process-monitor benchmark optimised, without sanitizers, and measures the
# time from a program's exec to the process manager's post-create notification (with the
# process-event connector, which needs root, and with the /proc poll), then a load run.
# Usage: bench/run-processmon.sh [connector starts, default 300] [poll starts, default 60]
#        [load processes, default 3000] [load seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_processmon -j 4 > /dev/null
build/bench/bench/processmon/bench_processmon "${1:-300}" "${2:-60}" "${3:-3000}" "${4:-60}" | grep -v '^Call complete'
