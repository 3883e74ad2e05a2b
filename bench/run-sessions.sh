#!/usr/bin/env bash
# Builds the sessions benchmark optimised, without sanitizers, and lists the logon and the
# terminal sessions of a utmp file of many logins, against `who` reading the same file.
# Usage: bench/run-sessions.sh [logins, default 4096] [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_sessions -j "$(nproc)" > /dev/null
build/bench/bench/sessions/bench_sessions "${1:-4096}" "${2:-5}"
