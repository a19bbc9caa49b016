#!/usr/bin/env bash
# Checks the C interface's ABI (include/pulsegram/pulsegram_c.h) against the baseline kept in
# abi/: pulsegram_c.abi, compared with Debian's abi-dumper and abi-compliance-checker
# (scripts/setup.sh installs them), and pulsegram_c.constants, the enumerations' values and the
# length meaning "NUL-terminated", which no function's signature shows the dump (they travel as
# int32_t and size_t): a value may be added, never changed or removed.
#
# LIBRARY is the shared object the build makes for this check (CMake target pulsegram_c_abi:
# the C interface's own objects compiled with -O0 -g whatever the build type, so that every build
# dumps the same debugging information, under the library's version script). It is read, never
# loaded. Its dump is compared with the baseline: a function removed or changed, a structure's
# layout or an enumeration's values changed fail the check, warnings included; functions added
# pass.
#
# Usage: scripts/abi-check.sh LIBRARY             compare with the baseline
#        scripts/abi-check.sh --update LIBRARY    write the baseline anew (only when a release is
#                                                 allowed to break the C interface's ABI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
baseline=$root/abi/pulsegram_c.abi
constants_baseline=$root/abi/pulsegram_c.constants
header=$root/include/pulsegram/pulsegram_c.h

update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
library=${1:?usage: scripts/abi-check.sh [--update] LIBRARY}
for tool in abi-dumper abi-compliance-checker; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "abi-check: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The header as the only public one: the dump holds its functions and the types they reach,
# nothing of the C++ code behind them. The functions it declares are listed to check that each
# is in the dump.
sed -nE 's/^PULSEGRAM_EXPORT .*[ *](pulsegram_[a-z_0-9]+)\(.*/\1/p' "$header" | sort -u >"$work/symbols"
echo "$header" >"$work/headers"
if [ ! -s "$work/symbols" ]; then
  echo "abi-check: no function found in $header" >&2
  exit 2
fi

abi-dumper "$library" -o "$work/current.abi" -lver current -public-headers "$work/headers" -sort -quiet >"$work/dumper.log" 2>&1 || {
  cat "$work/dumper.log" >&2
  exit 2
}
# Every declared function must be in the dump: one the version script leaves local is missing.
for symbol in $(cat "$work/symbols"); do
  if ! grep -q "'ShortName' => '$symbol'" "$work/current.abi"; then
    echo "abi-check: $symbol is declared in pulsegram_c.h but not exported by $library" >&2
    exit 1
  fi
done

# "NAME value" of each enumerator (one a line in the header) and of PULSEGRAM_NUL_TERMINATED.
sed -nE -e 's/^[[:space:]]*(PULSEGRAM_[A-Z_0-9]+) = ([^,/ ]+).*/\1 \2/p' \
  -e 's/^#define (PULSEGRAM_NUL_TERMINATED) (.*)$/\1 \2/p' "$header" | sort >"$work/constants"

if [ "$update" = 1 ]; then
  mkdir -p "$(dirname "$baseline")"
  cp "$work/constants" "$constants_baseline"
  # The baseline's version is the library's, not the dump's working name.
  sed "s/'LibraryVersion' => 'current'/'LibraryVersion' => '1.0'/" "$work/current.abi" >"$baseline"
  echo "abi-check: wrote $baseline ($(wc -l <"$work/symbols") functions)"
  exit 0
fi
if [ ! -f "$baseline" ] || [ ! -f "$constants_baseline" ]; then
  echo "abi-check: no baseline in $root/abi (scripts/abi-check.sh --update LIBRARY writes it)" >&2
  exit 2
fi

changed=$(comm -23 "$constants_baseline" "$work/constants")
if [ -n "$changed" ]; then
  echo "abi-check: values of the baseline changed or removed in pulsegram_c.h (baseline's shown):" >&2
  echo "$changed" >&2
  exit 1
fi

if abi-compliance-checker -l pulsegram_c -old "$baseline" -new "$work/current.abi" -strict \
  -report-path "$work/report.html" >"$work/checker.log" 2>&1; then
  grep -E "compatibility" "$work/checker.log" || true  # the summary lines, when the tool prints them
  echo "abi-check: the C interface keeps the baseline's ABI ($(wc -l <"$work/symbols") functions)"
else
  cat "$work/checker.log" >&2
  # The report's text, without its markup, says what changed.
  sed -e 's/<[^>]*>/ /g' "$work/report.html" | tr -s ' \n' | grep -iE "problem|change|removed|size" | head -40 >&2 || true
  echo "abi-check: the C interface's ABI differs from the baseline $baseline" >&2
  exit 1
fi
