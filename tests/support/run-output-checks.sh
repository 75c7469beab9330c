#!/usr/bin/env bash
# Runs a test program under Wine that writes files into OUT_DIR (named to it in
# the environment variable VARIABLE, as a Windows path), then reads them with an
# independent checker (libtiff's tools, djpeg, ImageMagick, Pillow). The folder
# is removed when every check passes and kept for a look when one fails.
#   run-output-checks.sh PROGRAM CHECKER.py VARIABLE OUT_DIR   (inside tools/wine-harness.sh)
set -u
prog=$1; checker=$2; variable=$3; out=$4
rm -rf "$out"
mkdir -p "$out"
env "$variable=$(winepath -w "$out")" wine "$prog" --gtest_color=no || exit 1
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" "$checker" "$out" || exit 1
rm -rf "$out"
