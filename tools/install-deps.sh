#!/usr/bin/env bash
# Installs every package the build and the tests need on a Debian machine, and
# fetches the Debian source packages of the codec libraries (libtiff,
# libjpeg-turbo, libpng, giflib, and libdeflate, which libtiff's Deflate
# coder uses for whole strips as Debian's own libtiff does) into the cache
# folder that the build cross-builds them from (default: .codecs/ in the
# checkout; VORN_CODEC_SOURCES names another). Idempotent: quiet when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sources=${VORN_CODEC_SOURCES:-$here/.codecs}

packages=(
  g++-mingw-w64-i686 mingw-w64-tools
  wine wine32:i386 libwine-dev
  xvfb xauth cmake googletest
  libz-mingw-w64-dev libstb-dev
  dpkg-dev nasm
  libtiff-tools libjpeg-turbo-progs imagemagick python3 python3-pil python3-numpy
)
# Source packages, and the folder each unpacks into (version-suffixed).
codec_packages=(tiff libjpeg-turbo libpng1.6 giflib libdeflate)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT=($SUDO apt-get -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

updated=0
apt_update() {
  if [ "$updated" = 0 ]; then "${APT[@]}" update -qq; updated=1; fi
}

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_update
  "${APT[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

# A deb-src entry made from the machine's own Debian entry, its type changed,
# so that apt-get source reaches the same archive the binaries come from.
src_list=/etc/apt/sources.list.d/vorn-deb-src
add_deb_src() {
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
     grep -rqs '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
    return 0
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee "$src_list.sources" >/dev/null
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "$src_list.list" >/dev/null
  else
    echo "install-deps: no Debian sources entry to copy for deb-src" >&2
    return 1
  fi
  updated=0
}

fetch=()
for p in "${codec_packages[@]}"; do
  if ! compgen -G "$sources/$p-[0-9]*/" >/dev/null; then fetch+=("$p"); fi
done
if [ ${#fetch[@]} -gt 0 ]; then
  add_deb_src
  apt_update
  mkdir -p "$sources"
  echo "fetching sources: ${fetch[*]}"
  # Newest version first; a version whose files the archive no longer serves
  # (a security update withdrawn from the mirror) falls back to the next.
  for p in "${fetch[@]}"; do
    ok=0
    for v in $(apt-cache showsrc "$p" | sed -n 's/^Version: //p' | sort -ruV); do
      if (cd "$sources" && apt-get -o APT::Sandbox::User=root -qq source "$p=$v" >/dev/null 2>&1); then
        ok=1; break
      fi
    done
    if [ "$ok" = 0 ]; then echo "install-deps: cannot fetch the source of $p" >&2; exit 1; fi
  done
  # Only the unpacked trees are needed.
  rm -f "$sources"/*.dsc "$sources"/*.tar.* "$sources"/*.diff.gz
fi
