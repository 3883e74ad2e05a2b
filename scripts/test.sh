#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer,
# UndefinedBehaviorSanitizer and -Werror, runs every test, then a 3-minute soak of that build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${QEL_BUILD_DIR:-build/test}"
jobs="$(nproc)"

launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_WERROR=ON \
      -DCMAKE_CXX_FLAGS="-O1" "${launcher[@]}" > "$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
root="$PWD"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 600)

# A short soak of the sanitizer build made above: faults, load, and what must hold after.
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
QEL_BUILD_DIR="$build_dir" QEL_SOAK_ASAN=1 bash "$root/scripts/soak.sh" 3
