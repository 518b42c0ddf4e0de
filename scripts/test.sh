#!/usr/bin/env bash
# Sets everything up, builds and runs every test (unit tests and the named scenarios).
# Usage: scripts/test.sh [preset...]   (default: dev)
# The build shows its progress; each preset ends with the time its build and its tests took.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(dev)
# The SRAM map is also checked in a headless browser when one can be installed.
bash scripts/setup.sh --browser
for preset in "${presets[@]}"; do
  echo "== building and testing preset '$preset'"
  start=$SECONDS
  bash scripts/build.sh "$preset"
  built=$SECONDS
  # CTest starts the longest tests first (their COST, then its own timings of earlier runs).
  ctest --preset "$preset" -j"${OVU_JOBS:-$(nproc)}"
  echo "== preset '$preset': build $((built - start)) s, tests $((SECONDS - built)) s"
done
