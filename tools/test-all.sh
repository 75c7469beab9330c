#!/usr/bin/env bash
# Fresh machine to green tests: install packages, build, run every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
"$here/tools/run-tests.sh" "$here/build"
