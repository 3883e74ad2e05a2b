#!/usr/bin/env bash
# Builds the query-language fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 60). Exits non-zero when the fuzzer finds a crash, leak or UB.
# Usage: scripts/fuzz-fql.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_dir="${QEL_FUZZ_BUILD_DIR:-build/fuzz-fql}"
cxx="${QEL_FUZZ_CXX:-clang++}"

if ! command -v "$cxx" > /dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed"; then
  bash scripts/install-deps.sh clang libclang-rt-14-dev
fi

mkdir -p "$build_dir/corpus" "$build_dir/artifacts"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I. \
  fuzz/fql/fqlfuzzer.cpp agent/fql/*.cpp framework_app/json/jsonschema.cpp \
  -lPocoNet -lPocoJSON -lPocoFoundation -o "$build_dir/fqlfuzzer"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
echo "Fuzzing the query language for ${seconds}s (corpus: $build_dir/corpus)"
"$build_dir/fqlfuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/fql/fql.dict -artifact_prefix="$build_dir/artifacts/" -print_final_stats=1 \
  "$build_dir/corpus" fuzz/fql/corpus
