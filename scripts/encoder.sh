#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs `ovu encoder` with any extra options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release --target ovu >/dev/null
exec build/release/tools/ovu/ovu encoder "$@"
