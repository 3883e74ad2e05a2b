#!/usr/bin/env bash
# Builds the process-event benchmark optimised, without sanitizers, and measures the time
# from exec to creation event and the events missed under an exec storm (the kernel's
# process-event connector needs root; otherwise the /proc poll serves and short-lived
# programs go unseen).
# Usage: bench/run-wmievents.sh [execs per second, default 500] [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_wmievents -j 4 > /dev/null
build/bench/bench/wmievents/bench_wmievents "${1:-500}" "${2:-60}"
