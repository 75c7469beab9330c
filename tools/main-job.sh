#!/usr/bin/env bash
# Fresh machine to scans: install packages, build, then, through the registered
# component and the virtual scanner's feeder of US Letter office pages:
#   1. a three-page batch into bitmaps (examples/scan.vbs, AcquirePageEvent);
#   2. a batch at 300 dpi black and white into one multi-page Group 4 TIFF,
#      through memory transfer and the component's strip savers;
#   3. a batch at 200 dpi colour into one JPEG file per page, through native
#      transfer;
# and prints where each file went and what tiffinfo and Pillow read in it.
#   tools/main-job.sh [--no-build]   (--no-build: use the existing build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != --no-build ]; then
  "$here/tools/install-deps.sh"
  "$here/tools/build.sh" "$here/build"
fi
py=/usr/bin/python3
[ -x "$py" ] || py=python3
scans="$here/build/scans"
rm -rf "$scans"
mkdir -p "$scans/g4" "$scans/jpeg"

echo "== 1. a batch into bitmaps (examples/scan.vbs)"
"$here/tools/run-example.sh" "$here/build"

echo "== 2. 300 dpi black and white, memory transfer, one Group 4 TIFF"
VORN_REUSE_PREFIX=1 "$here/tools/run-example.sh" "$here/build" "$here/examples/scan-to-files.vbs" \
  "$scans/g4" memory 68 bw 300 one

echo "== 3. 200 dpi colour, native transfer, a JPEG file per page"
VORN_REUSE_PREFIX=1 "$here/tools/run-example.sh" "$here/build" "$here/examples/scan-to-files.vbs" \
  "$scans/jpeg" native 10 rgb 200

echo "== the files, as tiffinfo and Pillow read them"
"$py" "$here/tools/describe-scans.py" "$scans"/g4/*.tif "$scans"/jpeg/*.jpg
