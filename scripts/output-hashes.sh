#!/usr/bin/env bash
# Prints the sha256 of the JSON document and of standard output of every planning command, with its
# defaults and with a few small configurations, one line per run. A refactoring that must leave plans
# unchanged compares this listing before and after: `scripts/output-hashes.sh > before.txt`, change,
# then `scripts/output-hashes.sh | diff before.txt -`.
# Usage: scripts/output-hashes.sh [path to ovu] [regex of run names]
# (default build/dev/tools/ovu/ovu, every run; the defaults take minutes in a Debug build)
set -euo pipefail
ovu="${1:-$(dirname "$0")/../build/dev/tools/ovu/ovu}"
only="${2:-.}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run() {
  local name="$1"
  shift
  [[ "$name" =~ $only ]] || return 0
  local status=0
  "$ovu" "$@" --json "$work/plan.json" >"$work/stdout" 2>/dev/null || status=$?
  local json="-"
  [[ -f "$work/plan.json" ]] && json="$(sha256sum <"$work/plan.json" | cut -c1-64)"
  # Standard output names the JSON file, whose directory changes from run to run.
  printf '%-28s exit %d json %s stdout %s\n' "$name" "$status" "$json" \
    "$(sed "s|$work|WORK|g" "$work/stdout" | sha256sum | cut -c1-64)"
  rm -f "$work/plan.json"
}

run gemm-default gemm
run gemm-small gemm --rows 96 --inner 128 --columns 128 --tiles 6
run gemm-f8 gemm --rows 64 --inner 256 --columns 192 --tiles 8 --data-type f16-f8:0
run mlp-default mlp
run mlp-small mlp --batch 96 --width 128 --layers 2 --tiles 64
run mlp-one-wave mlp --batch 32 --width 256 --layers 3 --tiles 64
run attention-default attention
run attention-small attention --batch 1 --sequence 64 --hidden 64 --heads 2 --tiles 8
run attention-blocks attention --batch 2 --sequence 96 --hidden 128 --heads 4 --tiles 8 --key-block-rows 32
run layernorm-default layernorm
run layernorm-small layernorm --rows 40 --columns 64 --rows-per-shard 8 --tiles 5
run layer-default layer
run layer-small layer --sequence 48 --hidden 128 --heads 2 --feed-forward 256 --tiles 16
run layer-rows layer --sequence 64 --hidden 256 --heads 4 --feed-forward 512 --tiles 32 --row-block 16
run layer-two layer --sequence 48 --hidden 128 --heads 2 --feed-forward 256 --tiles 16 --layers 2
run layer-lowered layer --sequence 48 --hidden 128 --heads 2 --feed-forward 256 --tiles 16 --lower
run encoder-default encoder
run encoder-small encoder --sequence 32 --hidden 64 --heads 2 --feed-forward 128 --tiles 8
run compile-feed-forward compile "$(dirname "$0")/../tools/ovu/testdata/feed_forward.onnx" --tiles 16
