#!/usr/bin/env bash
# Change of colour depth and colour counting on a photographic A4 page at
# 300 dpi: ours under Wine, Pillow natively on the same page, and the ratio of
# each operation to the Pillow call that does its job.
# Usage: bench/colour/run_depth.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
page="$build/bench/colour/photo_page.bmp"
"$py" "$here/bench/colour/photo_page.py" "$page"
ours=$("$here/tools/wine-harness.sh" "$build" wine "$build/bench/colour/depth_bench.exe" "$page" | tr -d '\r')
base=$("$py" "$here/bench/colour/pillow_depth.py" "$page")
# The figure of the line whose name (the first 24 columns) is exactly $2.
value() {
  echo "$1" | awk -v n="$2" '{k = substr($0, 1, 24); sub(/ +$/, "", k)}
    k == n {for (i = 1; i <= NF; i++) if ($i == "Mpx/s") {print $(i - 1); exit}}'
}
echo "$ours" | head -1
printf '%-22s %12s   %-22s %12s %8s\n' operation ours "Pillow" "" ratio
while IFS='|' read -r op theirs; do
  a=$(value "$ours" "$op")
  b=$(value "$base" "$theirs")
  r=$(awk -v a="$a" -v b="$b" 'BEGIN {if (a > 0 && b > 0) printf "%.2fx", a / b; else print "n/a"}')
  printf '%-22s %6s Mpx/s   %-22s %6s Mpx/s %8s\n' "$op" "$a" "$theirs" "$b" "$r"
done <<'PAIRS'
24->8 optimised FS|quantize(256)
24->8 optimised FS|convert P ADAPTIVE
24->8 optimised|quantize(256)
24->8 cube FS|convert P WEB FS
24->1 FS|convert 1
24->1 ordered|convert 1
colour count|getcolors
PAIRS
