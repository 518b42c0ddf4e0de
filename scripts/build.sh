#!/usr/bin/env bash
# Configures and builds one CMake preset (dev, release or asan) after installing what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
shift || true  # further arguments go to `cmake --build`, e.g. --target ovu
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@" -- -j"${OVU_JOBS:-$(nproc)}"
