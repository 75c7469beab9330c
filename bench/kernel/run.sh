#!/usr/bin/env bash
# Runs bench_kernel under Wine and, for the temporary-file lines, the numpy
# memmap baseline natively, printing its MB/s and the ratios beside them.
# Usage: bench/kernel/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
ours=$("$here/tools/wine-harness.sh" "$build" wine "$build/bench/kernel/bench_kernel.exe" | tr -d '\r')
base=$("$py" "$here/bench/kernel/numpy_lines.py")
echo "$ours" | while IFS= read -r line; do
  bits=$(echo "$line" | awk '{print $1}')
  if echo "$line" | grep -q "temporary file"; then
    b=$(echo "$base" | awk -v n="$bits" '$1 == n {print $4, $5}')
    w=$(echo "$line" | awk '{print $(NF - 1)}')
    r=$(echo "$line" | awk '{print $NF}')
    bw=${b% *}
    br=${b#* }
    echo "$line   numpy memmap $bw / $br MB/s, ours/numpy $(awk -v a="$w" -v b="$bw" 'BEGIN {printf "%.2fx", a / b}') / $(awk -v a="$r" -v b="$br" 'BEGIN {printf "%.2fx", a / b}')"
  else
    echo "$line"
  fi
done
