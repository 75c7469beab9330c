#!/usr/bin/python3
"""The baseline of bench/geometry: Pillow's resize of an A4 page at 300 dpi
with the matching filter, single-threaded, in megapixels of source per
second (best of three after one warm-up)."""
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402

W, H = 2480, 3508


def page(channels):
    rng = np.random.default_rng(12345)
    x = np.linspace(0, 255, W)[None, :, None]
    y = np.linspace(0, 255, H)[:, None, None]
    base = ((x + y) / 2 + rng.integers(0, 16, (H, W, channels))).clip(0, 255).astype(np.uint8)
    return Image.fromarray(base[:, :, 0] if channels == 1 else base, 'L' if channels == 1 else 'RGB')


OPS = [('nearest x0.5', 0.5, Image.NEAREST, 'NEAREST'), ('nearest x2', 2.0, Image.NEAREST, 'NEAREST'),
       ('area x0.5', 0.5, Image.BOX, 'BOX'), ('linear x2', 2.0, Image.BILINEAR, 'BILINEAR'),
       ('cubic x2', 2.0, Image.BICUBIC, 'BICUBIC')]

for bits, channels in ((8, 1), (24, 3)):
    im = page(channels)
    for name, scale, flt, fname in OPS:
        size = (int(W * scale), int(H * scale))
        t = best(lambda: im.resize(size, flt), warm=True)
        print('%-22s %9.1f Mpx/s   (Pillow %s)' % ('%d-bit %s' % (bits, name), W * H / 1e6 / t, fname))
