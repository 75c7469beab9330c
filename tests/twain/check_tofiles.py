#!/usr/bin/env python3
"""Reads the files that tofiles_test.cpp made the engine write, with readers
that share nothing with it: libtiff's tiffinfo and Pillow.

  check_tofiles.py OUT_DIR

manifest.txt lists one file a line:
  file|reference pages (PGM/PPM, comma-separated)|dpi|exact or psnr:<floor>|tiff compression or -|sampling or -
- every page decodes to the page the scanner rendered: exactly, or for JPEG at
  a PSNR of at least the floor;
- the file has as many pages as the batch put into it, and the resolution the
  source reported;
- TIFF files: tiffinfo reads them without a complaint and names the compression;
- JPEG files: the chroma subsampling of their format code, the page as the
  Exif orientation shows it;
- bare fax files (compression "bare:g4"): the codes wrapped in a one-strip
  TIFF of the reference's size, which tiffinfo and Pillow then read (the file
  itself carries no resolution).
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageOps, JpegImagePlugin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from checklist import check, failures  # noqa: E402

OUT = sys.argv[1]


def psnr(a, b):
    mse = float(np.mean((a.astype(float) - b.astype(float)) ** 2))
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


SAMPLING = {0: "444", 1: "422", 2: "420"}


def bare_fax_as_tiff(path, ref, out):
    """The Group 4 codes of `path` in a little-endian one-strip TIFF as big as the reference page."""
    with open(path, "rb") as f:
        data = f.read()
    with Image.open(ref) as im:
        width, height = im.size
    entries = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 4), (262, 3, 0), (273, 4, 0),
               (277, 3, 1), (278, 4, height), (279, 4, len(data))]
    start = 8 + 2 + 12 * len(entries) + 4
    tiff = bytearray(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
    for tag, typ, value in entries:
        value = start if tag == 273 else value
        tiff += struct.pack("<HHI", tag, typ, 1) + (struct.pack("<HH", value, 0) if typ == 3 else struct.pack("<I", value))
    tiff += b"\0\0\0\0" + data
    with open(out, "wb") as f:
        f.write(tiff)

with open(os.path.join(OUT, "manifest.txt")) as f:
    entries = [line.rstrip("\n").split("|") for line in f if line.strip()]
check(len(entries) > 0, "the manifest lists files")

scratch = tempfile.TemporaryDirectory()
for name, refs, dpi, how, compression, sampling in entries:
    path = os.path.join(OUT, name)
    refs = refs.split(",")
    dpi = int(dpi)
    bare = compression.startswith("bare:")
    if bare:
        check(len(refs) == 1, f"{name}: a bare fax file holds one page")
        wrapped = os.path.join(scratch.name, name + ".tif")
        bare_fax_as_tiff(path, os.path.join(OUT, refs[0]), wrapped)
        p = subprocess.run(["tiffinfo", "-D", wrapped], capture_output=True)
        err = p.stderr.decode(errors="replace").strip()
        check(p.returncode == 0 and not err, f"{name}: tiffinfo decodes its codes without a complaint {err[:100]}")
        path = wrapped
    elif compression != "-":
        p = subprocess.run(["tiffinfo", path], capture_output=True)
        text = p.stdout.decode(errors="replace")
        err = p.stderr.decode(errors="replace").strip()
        check(p.returncode == 0 and not err, f"{name}: tiffinfo reads it without a complaint {err[:100]}")
        dirs = text.count("TIFF Directory")
        check(dirs == len(refs), f"{name}: tiffinfo sees {dirs} directories of {len(refs)}")
        schemes = [l.split(":", 1)[1].strip() for l in text.splitlines() if "Compression Scheme:" in l]
        check(schemes and all(s == compression for s in schemes), f"{name}: compression {schemes} is {compression}")
        res = [l.strip() for l in text.splitlines() if "Resolution:" in l]
        check(res and all(r.startswith(f"Resolution: {dpi}, {dpi}") for r in res), f"{name}: {res[:1]} is {dpi} dpi")
    try:
        with Image.open(path) as im:
            frames = getattr(im, "n_frames", 1)
            check(frames == len(refs), f"{name}: Pillow sees {frames} page(s) of {len(refs)}")
            got_dpi = im.info.get("dpi")
            check(bare or got_dpi is not None and all(abs(float(d) - dpi) < 1 for d in got_dpi),
                  f"{name}: Pillow's resolution {got_dpi} is {dpi}")
            if sampling != "-":
                s = SAMPLING.get(JpegImagePlugin.get_sampling(im), "?")
                check(s == sampling, f"{name}: chroma subsampling {s} is {sampling}")
            for k, ref in enumerate(refs[:frames]):
                im.seek(k)
                want = np.asarray(Image.open(os.path.join(OUT, ref)))
                # An Exif JPEG (codes 11, 22, 24) keeps the page as stored, with its orientation.
                shown = ImageOps.exif_transpose(im) if im.format == "JPEG" else im
                got = np.asarray(shown.convert("RGB" if want.ndim == 3 else "L"))
                if got.shape != want.shape:
                    check(False, f"{name} page {k + 1}: {got.shape} is {want.shape}")
                elif how == "exact":
                    wrong = int(np.count_nonzero(got != want))
                    check(wrong == 0, f"{name} page {k + 1}: every pixel is the scanner's ({wrong} differ)")
                else:
                    floor = float(how.split(":")[1])
                    value = psnr(got, want)
                    check(value >= floor, f"{name} page {k + 1}: PSNR {value:.1f} dB of at least {floor}")
    except OSError as e:
        check(False, f"{name}: {e}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print(f"all {len(entries)} files read back as sent")
