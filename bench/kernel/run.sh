#!/usr/bin/env bash
# Runs the kernel's line-access benchmark under Wine, puts a numpy memmap of a
# temporary file (written and read line by line) beside the temporary-file
# lines, then codes the 1-bit page it wrote with libtiff's tiffcp (Group 4)
# and prints that size beside the page's run-length size.
# Usage: bench/kernel/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$("$here/tools/wine-harness.sh" "$build" wine "$build/bench/kernel/bench_kernel.exe" "Z:$work/page.pbm" |
  tr -d '\r')
base=$("$py" "$here/bench/kernel/numpy_lines.py")
echo "$out" | while IFS= read -r line; do
  if echo "$line" | grep -q "^[0-9]* *temporary file"; then
    bits=$(echo "$line" | awk '{print $1}')
    w=$(echo "$line" | cut -c24- | awk '{print $3}')
    r=$(echo "$line" | cut -c24- | awk '{print $4}')
    bw=$(echo "$base" | awk -v n="$bits" '$1 == n {print $4}')
    br=$(echo "$base" | awk -v n="$bits" '$1 == n {print $5}')
    echo "$line   numpy memmap $bw / $br MB/s, ours/numpy $(awk -v a="$w" -v b="$bw" 'BEGIN {printf "%.2fx", a / b}') / $(awk -v a="$r" -v b="$br" 'BEGIN {printf "%.2fx", a / b}')"
  else
    echo "$line"
  fi
done
runs=$(echo "$out" | sed -n 's/.*run-length runs \([0-9]*\) bytes.*/\1/p')
convert "$work/page.pbm" -compress none "$work/page.tif"
tiffcp -c g4 -r 100000 "$work/page.tif" "$work/g4.tif"
g4=$(tiffdump "$work/g4.tif" | sed -n 's/^StripByteCounts.*<\([0-9]*\)>.*/\1/p')
awk -v r="$runs" -v g="$g4" 'BEGIN { printf "Group 4 (tiffcp -c g4): %d bytes; run-length runs / Group 4 = %.2f\n", g, r / g }'
