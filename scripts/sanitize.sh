#!/usr/bin/env bash
# Runs the whole test suite under a sanitizer.
# Usage: scripts/sanitize.sh address   (AddressSanitizer + UndefinedBehaviorSanitizer)
#        scripts/sanitize.sh thread    (ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address|thread}
case "$kind" in
  address) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
  thread) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
BUILD_DIR=build-$kind CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DPULSEGRAM_SANITIZE=$kind -DPULSEGRAM_BUILD_BENCH=OFF -DPULSEGRAM_BUILD_EXAMPLES=OFF" \
  scripts/test.sh
