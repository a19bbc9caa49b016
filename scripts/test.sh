#!/usr/bin/env bash
# Builds the library with warnings as errors, fuzzes briefly (with clang) and runs every test.
# Usage: scripts/test.sh            (build directory: build/)
#        BUILD_DIR=... CMAKE_ARGS="..." scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DPULSEGRAM_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" --parallel "$jobs"
# A short fuzzing round first, so that ctest's summary stays the last line.
if command -v clang++ >/dev/null 2>&1; then
  scripts/fuzz.sh 3
else
  echo "fuzzers skipped: clang++ is not installed"
fi
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" --timeout 300
