#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libicu-dev libssl-dev
  uuid-dev zlib1g-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates
  # The desktop example (GTK 4) and its test under a virtual X server
  libgtk-4-dev xvfb xauth fonts-dejavu-core
  # The collector's debug view, tested in a headless browser
  chromium chromium-driver python3-selenium
  # The C interface's ABI check against its baseline (abi/), and the Python binding's tests
  abi-dumper abi-compliance-checker python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
