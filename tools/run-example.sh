#!/usr/bin/env bash
# Runs examples/scan.vbs (or another example) against the virtual scanner under Wine:
#   tools/run-example.sh BUILD_DIR [SCRIPT [ARGS...]]
# SCRIPT is a VBScript (run by cscript) or a program (.exe, such as build/examples/scan.exe).
# Arguments that are absolute Unix paths reach the script as Windows paths.
# Inside tools/wine-harness.sh it registers Polyval, the component and the script
# helper with regsvr32, runs the script with cscript and unregisters them again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [SCRIPT]}" && pwd)
script=${2:-$here/examples/scan.vbs}
shift $(( $# < 2 ? $# : 2 ))
if [ -z "${VORN_BUILD_DIR:-}" ]; then
  exec "$here/tools/wine-harness.sh" "$build" "$0" "$build" "$script" "$@"
fi
args=()
for a in "$@"; do
  case "$a" in /*) args+=("$(winepath -w "$a")") ;; *) args+=("$a") ;; esac
done
dlls=("$build/shipped/VXPOLYVALN.DLL" "$build/shipped/VXACQ14N.DLL"
      "$build/testing/scripthelper/VORNSCRIPTHELPER.DLL")
for d in "${dlls[@]}"; do
  wine regsvr32 /s "$(winepath -w "$d")"
done
export VSCANNER_SCRIPT=$(winepath -w "$here/examples/virtual-feeder.txt")
set +e
case "$script" in
  *.exe) wine "$script" "${args[@]}" | tr -d '\r' ;;
  *) wine cscript //nologo "$(winepath -w "$script")" "${args[@]}" | tr -d '\r' ;;
esac
rc=${PIPESTATUS[0]}
set -e
for ((i=${#dlls[@]}-1; i>=0; i--)); do
  wine regsvr32 /s /u "$(winepath -w "${dlls[$i]}")"
done
exit "$rc"
