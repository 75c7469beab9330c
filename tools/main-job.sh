#!/usr/bin/env bash
# Fresh machine to a scan: install packages, build, then scan a three-page batch
# from the virtual scanner through the registered component (examples/scan.vbs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
"$here/tools/run-example.sh" "$here/build"
