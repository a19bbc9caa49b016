#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test.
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
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" --timeout 300
