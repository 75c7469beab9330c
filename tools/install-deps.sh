#!/usr/bin/env bash
# Installs every package the build and the tests need on a Debian machine.
# Idempotent: quiet when everything is already there.
set -euo pipefail

packages=(
  g++-mingw-w64-i686 mingw-w64-tools
  wine wine32:i386 libwine-dev
  xvfb xauth cmake googletest
  libz-mingw-w64-dev libstb-dev
  libtiff-tools libjpeg-turbo-progs imagemagick python3 python3-pil python3-numpy
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
