#!/usr/bin/env bash
# Runs the geometry benchmarks under Wine and Pillow natively in the same
# run, and prints both per operation: rotation, fill and combining (through
# bench/compare.sh), then resizing. Usage: bench/geometry/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
"$here/bench/compare.sh" "$build" bench/geometry/rotate_bench.exe bench/geometry/pillow_rotate.py
echo
py=/usr/bin/python3
[ -x "$py" ] || py=python3
ours=$("$here/tools/wine-harness.sh" "$build" wine "$build/bench/geometry/resize_bench.exe" | tr -d '\r')
base=$("$py" "$here/bench/geometry/pillow_resize.py")
echo "$ours" | head -1
printf '%-22s %14s %14s %9s   %s\n' operation ours Pillow ratio filter
echo "$ours" | tail -n +2 | while IFS= read -r line; do
  name=$(echo "$line" | cut -c1-22 | sed 's/ *$//')
  mpx=$(echo "$line" | awk '{for (i=1;i<=NF;i++) if ($i=="Mpx/s") {print $(i-1); exit}}')
  b=$(echo "$base" | awk -v n="$name" 'substr($0,1,22) ~ "^"n" *$" {print substr($0,23)}')
  bm=$(echo "$b" | awk '{print $1}')
  filt=$(echo "$b" | sed 's/.*(Pillow \(.*\))/\1/')
  ratio=$(awk -v a="$mpx" -v b="$bm" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "n/a"}')
  printf '%-22s %8s Mpx/s %8s Mpx/s %9s   %s\n' "$name" "$mpx" "$bm" "$ratio" "$filt"
done
