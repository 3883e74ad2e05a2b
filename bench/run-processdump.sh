#!/usr/bin/env bash
# Builds the process-record benchmark optimised, without sanitizers, and compares the PROCESS
# record with file information against ps and md5sum on a host with extra helper processes.
# Usage: bench/run-processdump.sh [helper processes, default 2000] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_processdump -j "$(nproc)" > /dev/null
build/bench/bench/processdump/bench_processdump "${1:-2000}" "${2:-5}"
