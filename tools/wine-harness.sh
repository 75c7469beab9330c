#!/usr/bin/env bash
# Runs a command inside a fresh 32-bit Wine prefix made in the build folder,
# with its own Xvfb display and one persistent wineserver, and stops both after.
#   tools/wine-harness.sh BUILD_DIR COMMAND [ARGS...]
# Environment: VORN_REUSE_PREFIX=1 keeps an existing prefix (faster local runs).
set -euo pipefail

build=$(cd "$1" && pwd); shift
[ $# -gt 0 ] || { echo "usage: $0 BUILD_DIR COMMAND..." >&2; exit 2; }

# A display of our own: re-run under xvfb-run, which picks a free server number.
if [ -z "${VORN_HARNESS_DISPLAY:-}" ]; then
  export VORN_HARNESS_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$build" "$@"
fi

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts in a test prefix.
# Our virtual scanner is installed as sane.ds and must load as a native DLL.
export WINEDLLOVERRIDES="mscoree,mshtml=;sane.ds=n${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export VORN_BUILD_DIR="$build"

if [ "${VORN_REUSE_PREFIX:-0}" != 1 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"

keeper="$build/.wine-keeper"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  exec 9>&- 2>/dev/null || true
  rm -f "$keeper"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  # A crashing test program prints its backtrace and ends: no crash dialog
  # waiting under the invisible display until the test's timeout.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p
# Start the prefix's services once, detached from our output, and keep them alive
# with an idle process, so test programs neither wait for nor inherit them.
rm -f "$keeper"; mkfifo "$keeper"
(wine cmd /k <"$keeper" >/dev/null 2>&1 &)
exec 9>"$keeper"   # closed when this script ends, which lets the idle process go
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# Fixed TWAIN source list: only our virtual scanner, under the name Wine's manager loads.
twain_dir="$WINEPREFIX/drive_c/windows/twain_32"
mkdir -p "$twain_dir"
rm -f "$twain_dir/gphoto2.ds" "$twain_dir/sane.ds"
if [ -f "$build/testing/vscanner.ds" ]; then  # built by testing/vscanner
  cp "$build/testing/vscanner.ds" "$twain_dir/sane.ds"
fi

set +e
"$@"
rc=$?
set -e
exit $rc
