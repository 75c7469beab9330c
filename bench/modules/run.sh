#!/usr/bin/env bash
# Saving an A4 page at 300 dpi (TIFF G4 of the bilevel page; TIFF LZW and
# Deflate with the horizontal predictor, PNG and JPEG quality 75 of the
# colour page) through the format modules' fltSave alone and through the
# whole SaveFile road (a BGR page, as scanned), beside libtiff's tiffcp at
# the same settings, cjpeg -quality 75 and Pillow (the same predictor and
# quality, into files as ours), all in the same run:
#   bash bench/modules/run.sh [BUILD_DIR]
# Prints milliseconds (best of five) and the ratios SaveFile / tool and
# SaveFile / Pillow (below 1 is faster).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
pages=$build/bench/modules/page
/usr/bin/python3 "$here/bench/modules/make_page.py" "$pages"
ours=$(VORN_REUSE_PREFIX=1 "$here/tools/wine-harness.sh" "$build" wine "$build/bench/modules/bench_save.exe" \
  "Z:$pages/a4.rgb" "Z:$pages/a4.bw" "Z:$pages" | tr -d '\r')
layer=$(VORN_REUSE_PREFIX=1 "$here/tools/wine-harness.sh" "$build" wine "$build/bench/fileio/bench_savefile.exe" \
  "Z:$pages/a4.rgb" "Z:$pages/a4.bw" "Z:$pages" | tr -d '\r')
pillow=$(/usr/bin/python3 "$here/bench/modules/pillow_save.py" "$pages/a4_rgb.tif" "$pages/a4_bw.tif" "$pages")
best() {  # best of five runs of a command, in ms
  local b=
  for _ in 1 2 3 4 5; do
    local s e t
    s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
    t=$(( (e - s) / 1000 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  awk -v t="$b" 'BEGIN {printf "%.1f", t / 1000}'
}
tool_g4=$(best tiffcp -c g4 "$pages/a4_bw.tif" "$pages/tool_g4.tif")
tool_lzw=$(best tiffcp -c lzw:2 "$pages/a4_rgb.tif" "$pages/tool_lzw.tif")
tool_zip=$(best tiffcp -c zip:2 "$pages/a4_rgb.tif" "$pages/tool_zip.tif")
tool_jpeg=$(best cjpeg -quality 75 -outfile "$pages/tool.jpg" "$pages/a4.ppm")
printf '%-12s %10s %11s %9s %9s %10s %10s\n' save "module ms" "SaveFile ms" "tool ms" "Pillow ms" "Save/tool" \
  "Save/Pillow"
row() {  # name tool-ms
  local m o p
  m=$(echo "$ours" | awk -v n="$1" '$1 == n {print $2}')
  o=$(echo "$layer" | awk -v n="$1" '$1 == n {print $2}')
  p=$(echo "$pillow" | awk -v n="$1" '$1 == n {print $2}')
  printf '%-12s %10s %11s %9s %9s %10s %10s\n' "$1" "$m" "$o" "${2:--}" "$p" \
    "$( [ -n "${2:-}" ] && awk -v a="$o" -v b="$2" 'BEGIN {printf "%.2f", a / b}' || echo -)" \
    "$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.2f", a / b}')"
}
row tif_g4 "$tool_g4"
row tif_lzw "$tool_lzw"
row tif_deflate "$tool_zip"
row png ""
row jpeg_q75 "$tool_jpeg"
echo "tools: tiffcp -c g4 | lzw:2 | zip:2 on uncompressed TIFFs, cjpeg -quality 75 on a PPM (each a process reading its"
echo "input file, timed whole); Pillow saves into files with predictor 2 for LZW and Deflate; PNG has no tool of its own here"
