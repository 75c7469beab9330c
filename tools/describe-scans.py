#!/usr/bin/env python3
"""Prints what libtiff's tiffinfo and Pillow read in the main job's image files.

    describe-scans.py FILE...
"""
import subprocess
import sys

from PIL import Image


def tiffinfo(path):
    try:
        out = subprocess.run(["tiffinfo", path], capture_output=True, text=True, check=False).stdout
    except FileNotFoundError:
        return ["  tiffinfo: not installed"]
    keep = ("=== TIFF directory", "Image Width", "Resolution", "Bits/Sample", "Compression Scheme",
            "Photometric")
    return ["  tiffinfo: " + line.strip() for line in out.splitlines() if line.strip().startswith(keep)]


def pillow(path):
    lines = []
    with Image.open(path) as im:
        frames = getattr(im, "n_frames", 1)
        for i in range(frames):
            im.seek(i)
            im.load()  # decodes the page: a damaged file fails here
            dpi = im.info.get("dpi")
            dpi = "%d x %d dpi" % (round(dpi[0]), round(dpi[1])) if dpi else "no resolution"
            lines.append("  Pillow: page %d of %d: %s %d x %d, mode %s, %s" %
                         (i + 1, frames, im.format, im.size[0], im.size[1], im.mode, dpi))
    return lines


def main(paths):
    for path in paths:
        print(path)
        if path.lower().endswith((".tif", ".tiff")):
            print("\n".join(tiffinfo(path)))
        print("\n".join(pillow(path)))


if __name__ == "__main__":
    main(sys.argv[1:])
