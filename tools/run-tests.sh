#!/usr/bin/env bash
# Runs every test of a built tree under Wine: tools/run-tests.sh [BUILD_DIR] [ctest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
exec "$here/tools/wine-harness.sh" "$build" \
  ctest --test-dir "$build" --output-on-failure -j"${VORN_TEST_JOBS:-$(nproc)}" "$@"
