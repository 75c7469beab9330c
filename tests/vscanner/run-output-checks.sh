#!/usr/bin/env bash
# Runs the output program under Wine, then reads what it wrote with libtiff's
# tools, djpeg, ImageMagick and Pillow (check_output.py).
#   run-output-checks.sh PROGRAM SOURCE_DIR OUT_DIR   (inside tools/wine-harness.sh)
set -u
prog=$1; src=$2; out=$3
rm -rf "$out"
mkdir -p "$out"
VSCANNER_OUT=$(winepath -w "$out") wine "$prog" --gtest_color=no || exit 1
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" "$src/check_output.py" "$out" || exit 1
rm -rf "$out"  # a few hundred megabytes; kept when a check fails
