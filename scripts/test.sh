#!/usr/bin/env bash
# Sets everything up, builds and runs every test (unit tests and the named scenarios).
# Usage: scripts/test.sh [preset...]   (default: dev)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(dev)
# The SRAM map is also checked in a headless browser when one can be installed.
bash scripts/setup.sh --browser
for preset in "${presets[@]}"; do
  echo "== building and testing preset '$preset'"
  bash scripts/build.sh "$preset"
  ctest --preset "$preset" -j"$(nproc)"
done
