#!/usr/bin/python3
"""Writes an A4 page at 300 dpi (2480 x 3508) in the benchmark's formats:
TIFF G4 (bilevel) and TIFF LZW, PNG, BMP and JPEG (24-bit colour), made with
Pillow and libtiff's tiffcp, and two bit-field BMPs that Pillow reads (16-bit
5-6-5 and 32-bit with red in the top byte), written here with numpy.

    /usr/bin/python3 make_pages.py OUT_DIR
"""
import os
import struct
import subprocess
import sys

import numpy as np
from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
W, H = 2480, 3508
rng = np.random.default_rng(3)
page = np.full((H, W, 3), 250, dtype=np.uint8)
# Lines of "text": short dark runs on a light page.
for top in range(300, H - 600, 60):
    x = 200
    while x < W - 300:
        n = int(rng.integers(20, 120))
        page[top:top + 30, x:x + n] = rng.integers(0, 60)
        x += n + int(rng.integers(15, 40))
# A photograph: smooth colour with grain.
y, x = np.mgrid[0:900, 0:1600]
photo = np.stack([x * 255 // 1599, y * 255 // 899, (x + y) % 256], axis=2).astype(np.int16)
photo += rng.integers(-12, 12, photo.shape, dtype=np.int16)
page[H - 1100:H - 200, 440:2040] = np.clip(photo, 0, 255).astype(np.uint8)
rgb = Image.fromarray(page, "RGB")
rgb.save(os.path.join(out, "a4_rgb.tif"), dpi=(300, 300))
rgb.convert("L").point(lambda v: 255 if v > 128 else 0).convert("1").save(os.path.join(out, "a4_bw.tif"))
subprocess.run(["tiffcp", "-c", "g4", os.path.join(out, "a4_bw.tif"), os.path.join(out, "a4_g4.tif")], check=True)
subprocess.run(["tiffcp", "-c", "lzw", "-r", "64", os.path.join(out, "a4_rgb.tif"), os.path.join(out, "a4_lzw.tif")],
               check=True)
rgb.save(os.path.join(out, "a4.png"))
rgb.save(os.path.join(out, "a4.bmp"))
rgb.save(os.path.join(out, "a4.jpg"), quality=90)


def fields_bmp(name, bits, masks, pixels):
    """A bottom-up BI_BITFIELDS BMP of `pixels` (one integer a pixel)."""
    stride = (W * bits // 8 + 3) & ~3
    rows = np.zeros((H, stride), dtype=np.uint8)
    rows[:, :W * bits // 8] = pixels[::-1].view(np.uint8).reshape(H, -1)
    at = 14 + 40 + 12
    head = b"BM" + struct.pack("<IHHI", at + rows.size, 0, 0, at)
    head += struct.pack("<IiiHHIIiiII", 40, W, H, 1, bits, 3, rows.size, 11811, 11811, 0, 0)
    with open(os.path.join(out, name), "wb") as f:
        f.write(head + struct.pack("<III", *masks) + rows.tobytes())


r, g, b = (page[..., k].astype(np.uint32) for k in range(3))
fields_bmp("a4_565.bmp", 16, (0xF800, 0x07E0, 0x001F), ((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)).astype("<u2"))
fields_bmp("a4_xbgr.bmp", 32, (0xFF000000, 0x00FF0000, 0x0000FF00), (r << 24 | g << 16 | b << 8).astype("<u4"))
for name in ("a4_rgb.tif", "a4_bw.tif"):
    os.remove(os.path.join(out, name))
