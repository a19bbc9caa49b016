#!/usr/bin/env bash
# Builds the library and runs the demo host program. It prints the address of the collector's
# debug view, which is up while the demo runs; `scripts/demo.sh --stay` keeps it up afterwards,
# until Enter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
# Only what the demo needs is built; the other parts keep their setting, so that the build
# directory stays ready for scripts/test.sh.
cmake -S . -B "$build_dir" -G Ninja -DPULSEGRAM_FUZZ=OFF -DPULSEGRAM_BUILD_TOOLS=ON -DPULSEGRAM_BUILD_EXAMPLES=ON \
  >/dev/null
if [ -d examples/demo ]; then target=pulsegram_demo; else target=pulsegram_minimal; fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "$target"
"$build_dir/examples/$target" "$@"
