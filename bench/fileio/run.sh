#!/usr/bin/env bash
# Loading an A4 page at 300 dpi into a bitmap record (LoadBitmapFile at the
# file's depth) as TIFF G4, TIFF LZW, PNG, BMP, bit-field BMPs (16-bit 5-6-5
# and 32-bit, both delivered as 24 bits) and JPEG, beside Pillow's
# open().load() and djpeg on the same files in the same run:
#   bash bench/fileio/run.sh [BUILD_DIR]
# Prints milliseconds (best of five) and the ratio ours / Pillow (below 1 is faster).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
pages=$build/bench/fileio/pages
/usr/bin/python3 "$here/bench/fileio/make_pages.py" "$pages"
files=(a4_g4.tif a4_lzw.tif a4.png a4.bmp a4_565.bmp a4_xbgr.bmp a4.jpg)
args=()
for f in "${files[@]}"; do args+=("Z:$pages/$f"); done
ours=$(VORN_REUSE_PREFIX=1 "$here/tools/wine-harness.sh" "$build" wine "$build/bench/fileio/bench_load.exe" "${args[@]}" | tr -d '\r')
pillow=$(cd "$pages" && /usr/bin/python3 "$here/bench/fileio/pillow_load.py" "${files[@]}")
djpeg_best=
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); djpeg -outfile /dev/null "$pages/a4.jpg"; e=$(date +%s%N)
  t=$(( (e - s) / 1000 ))
  if [ -z "$djpeg_best" ] || [ "$t" -lt "$djpeg_best" ]; then djpeg_best=$t; fi
done
printf '%-12s %10s %10s %8s   %s\n' file "ours ms" "Pillow ms" ratio "(width x height x bits)"
for f in "${files[@]}"; do
  o=$(echo "$ours" | awk -v f="$f" 'index($1, f) {print $2, $3 "x" $4 "x" $5}')
  p=$(echo "$pillow" | awk -v f="$f" '$1 == f {print $2}')
  ms=${o%% *}
  printf '%-12s %10s %10s %8s   %s\n' "$f" "$ms" "$p" "$(awk -v a="$ms" -v b="$p" 'BEGIN {printf "%.2f", a / b}')" "${o#* }"
done
printf 'djpeg a4.jpg (to /dev/null): %s ms\n' "$(awk -v t="$djpeg_best" 'BEGIN {printf "%.2f", t / 1000}')"
# The same pages reaching the layer from memory, pushed, and as raw JPEG strips.
echo
VORN_REUSE_PREFIX=1 "$here/tools/wine-harness.sh" "$build" wine "$build/bench/fileio/bench_fed.exe" "${args[@]}" | tr -d '\r'
