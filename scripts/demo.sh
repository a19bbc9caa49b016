#!/usr/bin/env bash
# Builds the library and runs the demo host program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DPULSEGRAM_BUILD_TESTS=OFF -DPULSEGRAM_BUILD_BENCH=OFF >/dev/null
if [ -d examples/demo ]; then target=pulsegram_demo; else target=pulsegram_minimal; fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "$target"
"$build_dir/examples/$target"
