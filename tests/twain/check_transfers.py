#!/usr/bin/env python3
"""Reads what transfer_output_test.cpp made the engine write, with readers that
share nothing with it: libtiff's tiffinfo and Pillow.

  check_transfers.py OUT_DIR

- JPEG memory strips: the page the strip decoder made is the page Pillow decodes
  from the same strips (the source's JFIF stream), within one level of rounding.
- A three-page file transfer collected into one TIFF: tiffinfo reads three
  directories without a complaint, and Pillow reads three pages whose pixels are
  the ones the scanner rendered.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from checklist import check, failures  # noqa: E402

OUT = sys.argv[1]


def path(name):
    return os.path.join(OUT, name)


for name in ("jpeg_rgb", "jpeg_gray", "jpeg_doc"):
    try:
        ours = np.asarray(Image.open(path(name + ".pnm"))).astype(int)
        with Image.open(path(name + ".jpg")) as im:
            mode = "L" if ours.ndim == 2 else "RGB"
            pillow = np.asarray(im.convert(mode)).astype(int)
        same = ours.shape == pillow.shape
        worst = int(np.abs(ours - pillow).max()) if same else -1
        check(same and worst <= 1, f"{name}: the decoded strips are Pillow's decoding within 1 (worst {worst})")
    except (OSError, ValueError) as e:
        check(False, f"{name}: {e}")

tif = path("collected.tif")
p = subprocess.run(["tiffinfo", tif], capture_output=True)
text = p.stdout.decode(errors="replace")
err = p.stderr.decode(errors="replace").strip()
check(p.returncode == 0 and not err, f"collected.tif: tiffinfo reads it without a complaint ({err[:80]})")
check(text.count("TIFF Directory") == 3, f"collected.tif: tiffinfo sees 3 directories ({text.count('TIFF Directory')})")
try:
    with Image.open(tif) as im:
        check(im.n_frames == 3, f"collected.tif: Pillow sees 3 pages ({im.n_frames})")
        for k in range(min(im.n_frames, 3)):
            im.seek(k)
            got = np.asarray(im.convert("RGB"))
            want = np.asarray(Image.open(path("collected_%d.ppm" % (k + 1))))
            check(got.shape == want.shape and (got == want).all(),
                  f"collected.tif page {k + 1}: Pillow's pixels are the scanner's ({im.mode} {im.size})")
except OSError as e:
    check(False, f"collected.tif: {e}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all transfer checks passed")
