#!/usr/bin/env bash
# scripts/soak.sh [minutes]  (default 10)
# Builds the agent and the management-server double, installs the agent into a temporary
# prefix and runs it against the double under a fault schedule and a load: first in the
# console, then as a service under systemd's environment (INVOCATION_ID set), with command
# bursts, custom commands, kill rules, snapshot changes, threat-detection runs, dumps of
# every family and two storms of short processes. Samples the agent every 10 s and prints a
# PASS or FAIL line per check; exits non-zero when a check fails.
#   QEL_BUILD_DIR      build directory (default build/soak, or build/test with QEL_SOAK_ASAN)
#   QEL_SOAK_ASAN=1    the sanitizer build scripts/test.sh makes (same options, so a build
#                      it has made is reused); any sanitizer report fails the run
#   QEL_SOAK_WORK      where the run's files go (default: a new directory under /tmp,
#                      removed after a run that passes)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="${1:-10}"
asan="${QEL_SOAK_ASAN:-0}"
bash scripts/install-deps.sh python3

launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ "$asan" = 1 ]; then
    build_dir="${QEL_BUILD_DIR:-build/test}"
    config=(-DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_WERROR=ON -DCMAKE_CXX_FLAGS="-O1")
else
    build_dir="${QEL_BUILD_DIR:-build/soak}"
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_BENCH=OFF)
fi
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" "${config[@]}" "${launcher[@]}" > "$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" --target qel-agent qel-config-writer qel-mgmt-double -j "$(nproc)"

work="${QEL_SOAK_WORK:-$(mktemp -d /tmp/qel-soak.XXXXXX)}"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" --component agent > /dev/null

args=(--minutes "$minutes" --prefix "$prefix" --work "$work"
      --double "$build_dir/tests/support/mgmtserver/qel-mgmt-double"
      --writer "$build_dir/tests/support/configwriter/qel-config-writer")
[ "$asan" = 1 ] && args+=(--asan)
echo "soak: $minutes min, build $build_dir, files in $work"
status=0
python3 -u scripts/soak/soak.py "${args[@]}" &
driver=$!
# Stopping the script stops the run: the driver ends what it started.
trap 'kill -TERM "$driver" 2>/dev/null; wait "$driver"; exit 143' TERM INT
wait "$driver" || status=$?
trap - TERM INT
# A passing run's files go unless the caller named the directory; a failing run's stay.
if [ "$status" -eq 0 ] && [ -z "${QEL_SOAK_WORK:-}" ]; then rm -rf "$work"; fi
exit "$status"
