#!/usr/bin/env bash
# Fresh machine to a scan: install packages, build, then, through the registered
# component and the virtual scanner, scan a three-page batch into bitmaps
# (examples/scan.vbs) and a three-page batch straight to TIFF files in build/scans
# (examples/scan-to-files.vbs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
"$here/tools/run-example.sh" "$here/build"
mkdir -p "$here/build/scans"
VORN_REUSE_PREFIX=1 "$here/tools/run-example.sh" "$here/build" "$here/examples/scan-to-files.vbs" "$here/build/scans"
