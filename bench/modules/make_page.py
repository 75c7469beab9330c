#!/usr/bin/python3
"""The benchmark's A4 page at 300 dpi (2480 x 3508): a photographic page in
24-bit colour (text lines and a grainy photograph) and its bilevel form, as
raw rows for bench_save (a4.rgb, a4.bw: packed rows, 1 = black) and as
uncompressed TIFF and PPM for the tools it is compared with.

    /usr/bin/python3 make_page.py OUT_DIR
"""
import os
import sys

import numpy as np
from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
W, H = 2480, 3508
rng = np.random.default_rng(3)
page = np.full((H, W, 3), 250, dtype=np.uint8)
for top in range(300, H - 600, 60):
    x = 200
    while x < W - 300:
        n = int(rng.integers(20, 120))
        page[top:top + 30, x:x + n] = rng.integers(0, 60)
        x += n + int(rng.integers(15, 40))
y, x = np.mgrid[0:900, 0:1600]
photo = np.stack([x * 255 // 1599, y * 255 // 899, (x + y) % 256], axis=2).astype(np.int16)
photo += rng.integers(-12, 12, photo.shape, dtype=np.int16)
page[H - 1100:H - 200, 440:2040] = np.clip(photo, 0, 255).astype(np.uint8)
rgb = Image.fromarray(page, "RGB")
bw = rgb.convert("L").point(lambda v: 255 if v > 128 else 0).convert("1")
rgb.save(os.path.join(out, "a4_rgb.tif"), dpi=(300, 300))
bw.save(os.path.join(out, "a4_bw.tif"), dpi=(300, 300))
rgb.save(os.path.join(out, "a4.ppm"))
with open(os.path.join(out, "a4.rgb"), "wb") as f:
    f.write(page.tobytes())
with open(os.path.join(out, "a4.bw"), "wb") as f:
    f.write(np.packbits(~np.array(bw), axis=1).tobytes())
