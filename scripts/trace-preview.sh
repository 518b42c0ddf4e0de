#!/usr/bin/env bash
# Writes the still-picture page of a trace file (scripts/trace-preview.html) to standard output:
# the trace JSON sits inside a script element, so every '<' in it is written as \u003c, which
# means the same character inside a JSON string (the only place JSON holds one): a kernel or
# tensor name holding "</script>" or "<!--" cannot end the element early.
set -euo pipefail
here="$(dirname "$0")"
cat "$here/trace-preview.html"
sed 's/</\\u003c/g' "$1"
cat "$here/trace-preview-tail.html"
