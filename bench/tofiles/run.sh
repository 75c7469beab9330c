#!/usr/bin/env bash
# Acquisition straight to files: 20-page batches of A4 document pages at 300
# dpi from the virtual scanner with no delay (VSCANNER_NODELAY=1), 1-bit into
# one Group 4 TIFF and 24-bit into JPEG files, native against memory transfer
# and thread mode off and on, each batch in a process of its own (its peak
# private bytes are its own); beside memcpy of a page and beside tiffcp -c g4
# and cjpeg of the scanner's same page, in the same run. Then a 500-page
# memory batch in thread mode, private bytes and handles after pages 10, 100,
# 250 and 500 (they must stay flat).
#   bash bench/tofiles/run.sh [BUILD_DIR] [SOAK_PAGES]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
soak=${2:-500}
if [ -z "${VORN_BUILD_DIR:-}" ]; then
  VORN_REUSE_PREFIX=1 exec "$here/tools/wine-harness.sh" "$build" bash "$0" "$build" "$soak"
fi
export VSCANNER_NODELAY=1
out=$build/bench/tofiles/out
rm -rf "$out"; mkdir -p "$out"
win=$(winepath -w "$out")
exe=$build/bench/tofiles/bench_tofiles.exe
run() { wine "$exe" "$@" | tr -d '\r'; }

echo "== baselines: the scanner's first page (A4, 300 dpi)"
run page "$win" 1
run page "$win" 24
/usr/bin/python3 - "$out" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
Image.open(out + "/page.pbm").save(out + "/page_bw.tif", compression="raw")
PY
rate() {  # pages per second of 20 runs of a command
  local s e
  s=$(date +%s%N)
  for _ in $(seq 20); do "$@" >/dev/null; done
  e=$(date +%s%N)
  awk -v t="$(( e - s ))" 'BEGIN {printf "%.2f", 20 / (t / 1e9)}'
}
echo "tiffcp -c g4 (1-bit page): $(rate tiffcp -c g4 "$out/page_bw.tif" "$out/tool.tif") pages/s"
echo "cjpeg -quality 75 (24-bit page): $(rate cjpeg -quality 75 -outfile "$out/tool.jpg" "$out/page.ppm") pages/s"

echo "== 20-page batches"
for spec in "2 68 1" "4 68 1" "2 10 24" "4 10 24"; do
  for thread in 0 1; do
    # shellcheck disable=SC2086
    run batch "$win" $spec "$thread"
    rm -f "$out"/bench*
  done
done

echo "== $soak-page memory batch, thread mode, Group 4 files"
run soak "$win" "$soak"
rm -rf "$out"
