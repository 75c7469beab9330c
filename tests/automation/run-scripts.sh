#!/usr/bin/env bash
# Registers Polyval, the component and the script helper under Wine's regsvr32,
# runs the VBScript and JScript tests under cscript, and unregisters again.
#   run-scripts.sh BUILD_DIR SOURCE_DIR   (inside tools/wine-harness.sh)
set -u
build=$1; src=$2
win() { winepath -w "$1"; }
dlls=("$build/shipped/VXPOLYVALN.DLL" "$build/shipped/VXACQ14N.DLL" "$build/testing/scripthelper/VORNSCRIPTHELPER.DLL")
for d in "${dlls[@]}"; do
  wine regsvr32 /s "$(win "$d")" || { echo "regsvr32 failed: $d"; exit 1; }
done
export VSCANNER_SCRIPT=$(win "$src/scripts/scanner.txt")
rc=0
for s in automation.vbs automation.js; do
  echo "== $s"
  out=$(wine cscript //nologo "$(win "$src/scripts/$s")" 2>&1 | tr -d '\r')
  status=$?
  echo "$out"
  if [ $status -ne 0 ] || ! grep -qx PASS <<<"$out"; then rc=1; fi
done
for ((i=${#dlls[@]}-1; i>=0; i--)); do
  wine regsvr32 /s /u "$(win "${dlls[$i]}")"
done
exit $rc
