#!/usr/bin/env bash
# Runs one fuzz driver for longer than CI does, under AddressSanitizer and
# UndefinedBehaviorSanitizer, with a fresh seed (printed, so a failure can be replayed).
# Usage: scripts/fuzz.sh DRIVER SECONDS [SEED]
#   DRIVER: one of fuzz/<driver>_fuzz.cpp (graph, memory, exchange, schedule, planners, import, cli)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -lt 2 ]; then
  echo "usage: scripts/fuzz.sh DRIVER SECONDS [SEED]" >&2
  echo "drivers: $(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||' | tr '\n' ' ')" >&2
  exit 2
fi
driver="$1"
seconds="$2"
seed="${3:-$(date +%s)}"
if [ ! -f "fuzz/${driver}_fuzz.cpp" ]; then
  echo "no fuzz driver '$driver' (fuzz/${driver}_fuzz.cpp)" >&2
  exit 2
fi
[ -d build/asan ] || cmake --preset asan >/dev/null
targets=("ovu-fuzz-$driver")
extra=()
if [ "$driver" = cli ]; then
  targets+=(ovu)
  extra=(--ovu build/asan/tools/ovu/ovu)
fi
cmake --build build/asan --target "${targets[@]}" -j"$(nproc)"
echo "== fuzzing '$driver' for $seconds s with seed $seed"
exec "build/asan/fuzz/ovu-fuzz-$driver" --seconds "$seconds" --seed "$seed" "${extra[@]}"
