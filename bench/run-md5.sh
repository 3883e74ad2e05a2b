#!/usr/bin/env bash
# Builds the MD5 benchmark optimised, without sanitizers, and compares GetFileMd5 with md5sum.
# Usage: bench/run-md5.sh [size in MiB, default 256] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_md5 -j "$(nproc)" > /dev/null
build/bench/bench/md5/bench_md5 "${1:-256}" "${2:-3}"
