#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs `ovu encoder` with any extra options.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's progress goes to standard error; standard output is the summary alone.
bash scripts/build.sh release --target ovu >&2
exec build/release/tools/ovu/ovu encoder "$@"
