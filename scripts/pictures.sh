#!/usr/bin/env bash
# Remakes the README pictures: the SRAM map and the timeline trace of the scaled encoder, written
# by `ovu encoder --map/--trace` and photographed with headless Chromium (scripts/setup.sh --browser).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser
cmake --preset release >/dev/null
cmake --build build/release --target ovu >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build/release/tools/ovu/ovu encoder --sequence 512 --hidden 1024 --heads 16 --feed-forward 4096 --tiles 1472 \
  --trace "$work/encoder.trace.json" --map "$work/encoder-sram.html" >/dev/null
bash scripts/trace-preview.sh "$work/encoder.trace.json" >"$work/trace.html"
shoot() {  # shoot URL PNG WIDTH,HEIGHT
  # Our own local pages only: the sandbox (unavailable to root in containers) is not needed.
  timeout 300 chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$work/profile" --window-size="$3" --screenshot="$2" "$1" >/dev/null 2>&1
}
shoot "file://$work/encoder-sram.html#tile=1024" docs/images/sram-map.png 1300,1250
shoot "file://$work/trace.html" docs/images/trace.png 1530,960
ls -l docs/images/sram-map.png docs/images/trace.png
