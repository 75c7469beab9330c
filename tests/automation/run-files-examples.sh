#!/usr/bin/env bash
# The main job's two batches to files, as tools/main-job.sh runs them through
# examples/scan-to-files.vbs under cscript (AcquireMulti, events through the
# script helper): one Group 4 TIFF of three 300 dpi pages through memory
# transfer, three 200 dpi JPEG files through native transfer; Pillow and
# tiffinfo read every page back.
#   run-files-examples.sh BUILD_DIR SOURCE_DIR OUT_DIR
set -euo pipefail
build=$1; src=$2; out=$3
rm -rf "$out"; mkdir -p "$out/g4" "$out/jpeg"
run() { bash "$src/tools/run-example.sh" "$build" "$src/examples/scan-to-files.vbs" "$@"; }
run "$out/g4" memory 68 bw 300 one | tee "$out/g4.log"
VORN_REUSE_PREFIX=1 run "$out/jpeg" native 10 rgb 200 | tee "$out/jpeg.log"
grep -q '3 file(s) written' "$out/g4.log"
grep -q 'page 3: .*page0003\.jpg' "$out/jpeg.log"
tiffinfo "$out/g4/page.tif" | grep -c 'Compression Scheme: CCITT Group 4' | grep -qx 3
/usr/bin/python3 - "$out" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
with Image.open(out + "/g4/page.tif") as im:
    assert im.n_frames == 3, im.n_frames
    for i in range(3):
        im.seek(i)
        im.load()
        assert (im.size, im.mode) == ((2550, 3300), "1"), (im.size, im.mode)
        assert tuple(round(v) for v in im.info["dpi"]) == (300, 300), im.info.get("dpi")
        # A document page: mostly white paper with dark strokes on it.
        dark = im.histogram()[0] / (2550 * 3300)
        assert 0.005 < dark < 0.5, dark
for p in range(1, 4):
    with Image.open("%s/jpeg/page%04d.jpg" % (out, p)) as im:
        im.load()
        assert (im.format, im.size, im.mode) == ("JPEG", (1700, 2200), "RGB"), (im.format, im.size, im.mode)
        assert tuple(round(v) for v in im.info["dpi"]) == (200, 200), im.info.get("dpi")
        lo, hi = im.convert("L").getextrema()
        assert lo < 60 and hi > 200, (lo, hi)
print("files read back: 1 TIFF of 3 Group 4 pages, 3 JPEG pages")
PY
rm -rf "$out"
