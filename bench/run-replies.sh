#!/usr/bin/env bash
# Builds the replies benchmark optimised, without sanitizers, and prints the peak memory
# (VmHWM) of the largest legitimate reply, held and then installed and read back offline, of
# a reply priced at the budget, of a series of immediate command polls whose replies are
# each at the budget, of a snapshot and its policy padded to the budget, of every thread
# that talks to a server answering every request at the budget, for a number of seconds,
# and of a rules policy whose filter contexts are priced near the budget, installed, then
# under that load, then installed again offline.
# Usage: bench/run-replies.sh [rules, default 25000] [polls, default 3] [seconds, default 180]
#                             [context seconds, default 120]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_replies -j "$(nproc)" > /dev/null
build/bench/bench/replies/bench_replies "${1:-25000}" "${2:-3}" "${3:-180}" "${4:-120}"
