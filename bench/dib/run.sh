#!/usr/bin/env bash
# Runs bench_dib under Wine and the Pillow baseline of its quarter turns
# natively, and prints Pillow's figure and the ratio beside those lines.
# Usage: bench/dib/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
ours=$("$here/tools/wine-harness.sh" "$build" wine "$build/bench/dib/bench_dib.exe" | tr -d '\r')
base=$("$py" "$here/bench/dib/pillow_turns.py"
  MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0 "$py" "$here/bench/dib/pillow_turns.py" fresh)
echo "$ours" | while IFS= read -r line; do
  name=$(echo "$line" | cut -c1-34 | sed 's/ *$//')
  b=$(echo "$base" | awk -v n="$name" '{k = substr($0, 1, 34); sub(/ +$/, "", k)} k == n {print $(NF - 2)}')
  if [ -n "$b" ]; then
    mp=$(echo "$line" | awk '{for (i = 1; i <= NF; i++) if ($i == "MP/s") {print $(i - 1); exit}}')
    echo "$line   Pillow $b MP/s, ours/Pillow $(awk -v a="$mp" -v b="$b" 'BEGIN {printf "%.2fx", a / b}')"
  else
    echo "$line"
  fi
done
