#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs one target, or each in turn, for the given
# number of seconds (default 60). A target is a directory fuzz/NAME with a
# CMakeLists.txt defining NAMEfuzzer, seeds in fuzz/NAME/corpus, and optionally
# NAME.dict and an "options" file of extra libFuzzer flags. Exits non-zero when a
# fuzzer finds a crash, leak, hang or undefined behaviour; findings are kept in
# build/fuzz/artifacts.
# Usage: scripts/fuzz.sh [NAME|all] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-all}"
seconds="${2:-60}"
build_dir="${QEL_FUZZ_BUILD_DIR:-build/fuzz}"

bash scripts/install-deps.sh clang libclang-rt-14-dev

if [ "$target" = all ]; then
  targets=()
  for dir in fuzz/*/; do
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$(basename "$dir")")
  done
else
  [ -f "fuzz/$target/CMakeLists.txt" ] || { echo "No fuzz target '$target' (see fuzz/)." >&2; exit 2; }
  targets=("$target")
fi

mkdir -p "$build_dir"  # its configure log is written beside it
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF > "$build_dir.configure.log" 2>&1 \
  || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j "$(nproc)" -t "${targets[@]/%/fuzzer}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for name in "${targets[@]}"; do
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus" "$build_dir/artifacts"
  extra=()
  [ -f "fuzz/$name/$name.dict" ] && extra+=("-dict=fuzz/$name/$name.dict")
  [ -f "fuzz/$name/options" ] && read -r -a opts < "fuzz/$name/options" && extra+=("${opts[@]}")
  echo "== Fuzzing $name for ${seconds}s (corpus: $corpus)"
  "$build_dir/fuzz/$name/${name}fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build_dir/artifacts/$name-" -print_final_stats=1 "${extra[@]}" \
    "$corpus" "fuzz/$name/corpus" || status=1
done
exit "$status"
