#!/usr/bin/env bash
# Builds the library with warnings as errors, fuzzes briefly (with clang) and runs every test.
# Usage: scripts/test.sh            (build directory: build/)
#        BUILD_DIR=... CMAKE_ARGS="..." scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
# Every part on, whatever an earlier configuration of the same directory (scripts/demo.sh, say)
# left in its cache; CMAKE_ARGS come last, so they may turn some off again.
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DPULSEGRAM_WERROR=ON -DPULSEGRAM_FUZZ=OFF \
  -DPULSEGRAM_BUILD_TESTS=ON -DPULSEGRAM_BUILD_TOOLS=ON -DPULSEGRAM_BUILD_BENCH=ON -DPULSEGRAM_BUILD_EXAMPLES=ON \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" --parallel "$jobs"
# A short fuzzing round first, so that ctest's summary stays the last line.
if command -v clang++ >/dev/null 2>&1; then
  scripts/fuzz.sh 3
else
  echo "fuzzers skipped: clang++ is not installed"
fi
cd "$build_dir"
# A build without tests is a failure, not a pass.
ctest --output-on-failure --no-tests=error --parallel "$jobs" --timeout 300
