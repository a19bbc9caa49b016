#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/ and runs each for a while on
# its corpus in tests/fuzz/corpus/<target>/. Inputs found on the way go to a scratch directory,
# not into the repository. Fails on any crash, sanitizer report or uncaught exception.
# Usage: scripts/fuzz.sh [seconds per target, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPULSEGRAM_FUZZ=ON \
  -DPULSEGRAM_WERROR=ON -DPULSEGRAM_BUILD_TESTS=OFF -DPULSEGRAM_BUILD_BENCH=OFF -DPULSEGRAM_BUILD_EXAMPLES=OFF >/dev/null
nice cmake --build "$build_dir" --parallel "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "$build_dir"/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  # The scratch directory comes first: libFuzzer writes new inputs to its first corpus directory.
  if nice "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name-" \
    "$scratch/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs, no crash"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 40 "$log" >&2
    for artifact in "$scratch/$name"-*; do
      [ -e "$artifact" ] || continue
      mkdir -p "$build_dir/artifacts"
      cp "$artifact" "$build_dir/artifacts/"
      echo "  input kept in $build_dir/artifacts/$(basename "$artifact")" >&2
    done
    status=1
  fi
done
exit "$status"
