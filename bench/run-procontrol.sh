#!/usr/bin/env bash
# Builds the process-control benchmark optimised, without sanitizers, and measures the
# time from the exec of a program that a disallow rule matches to its death under 200 and
# under 2,000 rules (p95 at most 20 ms on a quiet machine), the time to install 20,000 rules
# over the host's processes, then the agent's CPU share while unmatched processes start at a
# steady rate under 200 rules, then how long 20 allowed programs started at once from a share
# that serves 4 MiB/s take to be judged, and how many are judged as not read in time, then
# how many of 24 runs of one allowed 12 MiB program started at once from that share are
# judged as not read in time and how much of it the agent read (the share does not cache for
# it), and last the time from the exec of local programs that an md5 rule kills to their
# alerts at the server while a share serving 2 MiB/s is held by big reads.
# Usage: bench/run-procontrol.sh [starts, default 300] [load seconds, default 60]
#        [load processes per second, default 50]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF > /dev/null
cmake --build build/bench --target bench_procontrol -j 2 > /dev/null
build/bench/bench/procontrol/bench_procontrol "${1:-300}" "${2:-60}" "${3:-50}" | grep -v '^Call complete'
