#!/usr/bin/env bash
# Whole-process figures of the command-line program, as a user runs it: CPU time (user + system)
# and peak resident memory of each workload, min and median of RUNS fresh runs, and the sha256 of
# each workload's standard output and JSON document, for comparing two builds byte for byte.
# Usage: bench/scripts/whole_process.sh [times|hashes|all] [OVU] [RUNS] [NAMES]
#   OVU defaults to build/release/tools/ovu/ovu; RUNS to 3; NAMES, a regular expression, picks
#   the workloads by name (all by default).
set -euo pipefail
mode="${1:-all}"
ovu="${2:-build/release/tools/ovu/ovu}"
runs="${3:-3}"
only="${4:-.}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# name | arguments
timed=(
  "gemm-4096-plan|gemm --rows 4096 --inner 4096 --columns 4096"
  "gemm-4096-lower|gemm --rows 4096 --inner 4096 --columns 4096 --lower"
  "gemm-4096-verify|gemm --rows 4096 --inner 4096 --columns 4096 --lower --verify"
  "gemm-2048-lower|gemm --rows 2048 --inner 2048 --columns 2048 --lower"
  "gemm-1024-lower|gemm --lower"
  "gemm-1024-json|gemm --lower --json JSON"
  "mlp-lower|mlp --batch 512 --width 2048 --layers 8 --lower"
  "attention-4096-lower|attention --batch 8 --sequence 4096 --hidden 1024 --heads 16 --data-base 0x98000 --lower"
  "attention-1024-lower|attention --batch 8 --sequence 1024 --hidden 1024 --heads 16 --lower"
  "attention-256-lower|attention --batch 8 --sequence 256 --hidden 1024 --heads 16 --lower"
  "layer-lower|layer --lower"
  "encoder|encoder --no-reference"
)

# name | arguments (the document goes to standard output: --json -)
hashed=(
  "gemm|gemm --lower"
  "gemm-f16|gemm --data-type f16 --lower"
  "mlp|mlp --layers 2 --lower"
  "attention|attention --lower"
  "attention-1024|attention --batch 8 --sequence 1024 --hidden 1024 --heads 16 --lower"
  "layernorm|layernorm --lower"
  "layer|layer --lower"
  "encoder|encoder"
)

if [ "$mode" = times ] || [ "$mode" = all ]; then
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-22s %10s %10s %10s\n' workload cpu_min_s cpu_med_s peak_MB
  for entry in "${timed[@]}"; do
    name="${entry%%|*}"
    [[ "$name" =~ $only ]] || continue
    read -r -a args <<<"${entry#*|}"
    for i in "${!args[@]}"; do [ "${args[$i]}" = JSON ] && args[$i]="$scratch/out.json"; done
    cpus=()
    peak=0
    for _ in $(seq "$runs"); do
      status=0
      /usr/bin/time -f '%U %S %M' -o "$scratch/time" "$ovu" "${args[@]}" >/dev/null 2>"$scratch/err" || status=$?
      [ "$status" -eq 0 ] || echo "$name: exit $status: $(head -c 200 "$scratch/err")" >&2
      read -r user sys kb < <(tail -n 1 "$scratch/time")
      cpus+=("$(echo "$user + $sys" | bc)")
      [ "$kb" -gt "$peak" ] && peak="$kb"
    done
    sorted=($(printf '%s\n' "${cpus[@]}" | sort -n))
    printf '%-22s %10s %10s %10d\n' "$name" "${sorted[0]}" "${sorted[$(((${#sorted[@]} - 1) / 2))]}" "$((peak / 1024))"
    rm -f "$scratch/out.json"
  done
fi

if [ "$mode" = hashes ] || [ "$mode" = all ]; then
  for entry in "${hashed[@]}"; do
    name="${entry%%|*}"
    [[ "$name" =~ $only ]] || continue
    read -r -a args <<<"${entry#*|}"
    stdout_hash="$("$ovu" "${args[@]}" 2>/dev/null | sha256sum | cut -c1-16)"
    json_hash="$("$ovu" "${args[@]}" --json - 2>/dev/null | sha256sum | cut -c1-16)"
    printf '%-16s stdout %s json %s\n' "$name" "$stdout_hash" "$json_hash"
  done
fi
