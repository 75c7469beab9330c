#!/usr/bin/env bash
# Runs the acquisition-to-files program under Wine, then reads what it wrote
# with libtiff's tools and Pillow (check_tofiles.py).
#   run-tofiles-checks.sh PROGRAM SOURCE_DIR OUT_DIR   (inside tools/wine-harness.sh)
set -u
prog=$1; src=$2; out=$3
rm -rf "$out"
mkdir -p "$out"
VORN_TOFILES_OUT=$(winepath -w "$out") wine "$prog" --gtest_color=no || exit 1
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" "$src/check_tofiles.py" "$out" || exit 1
rm -rf "$out"
