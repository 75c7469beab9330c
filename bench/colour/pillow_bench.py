#!/usr/bin/python3
"""The baseline of bench/colour: Pillow (numpy where Pillow has no such mode)
doing the same operations on an A4 page at 300 dpi, in megapixels per second."""
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402

W, H = 2480, 3508


def page(channels, dtype=np.uint8):
    rng = np.random.default_rng(12345)
    x = np.linspace(0, 255, W)[None, :, None]
    y = np.linspace(0, 255, H)[:, None, None]
    base = ((x + y) / 2 + rng.integers(0, 16, (H, W, channels))).clip(0, 255)
    if dtype == np.uint16:
        return (base * 257).astype(np.uint16)
    return base.astype(np.uint8)


def report(name, seconds, who):
    print('%-22s %9.1f Mpx/s   (%s)' % (name, W * H / 1e6 / seconds, who))


rgb = Image.fromarray(page(3), 'RGB')
report('24->8 gray', best(lambda: rgb.convert('L', matrix=(0.25, 0.625, 0.125, 0))), 'Pillow')
report('24->8 gray page', best(lambda: rgb.convert('L', matrix=(0.25, 0.625, 0.125, 0))), 'Pillow, the same call')
report('24->32', best(lambda: rgb.convert('RGBA')), 'Pillow')
report('24->32 page', best(lambda: rgb.convert('RGBA')), 'Pillow, the same call')
rgb48 = page(3, np.uint16)
report('48->24', best(lambda: (rgb48 >> 8).astype(np.uint8)), 'numpy')
bw = rgb.convert('1')
report('1->24', best(lambda: bw.convert('RGB')), 'Pillow')
p16 = rgb.quantize(16)
report('4->24', best(lambda: p16.convert('RGB')), 'Pillow, 8-bit P of 16 colours')
p256 = rgb.quantize(256)
report('8->24', best(lambda: p256.convert('RGB')), 'Pillow')
g16 = page(1, np.uint16)[:, :, 0]
report('16 gray->8', best(lambda: (g16 >> 8).astype(np.uint8)), 'numpy')
report('16 gray->8 page', best(lambda: (g16 >> 8).astype(np.uint8)), 'numpy, the same call')
# Pillow maps through a cache of approximate answers: about one pixel in
# eleven of a random page does not get its nearest entry. Ours gives every
# pixel the entry of the whole-palette search.
report('24->8 cube, nearest', best(lambda: rgb.convert('P', palette=Image.Palette.WEB,
                                                       dither=Image.Dither.NONE)), 'Pillow, approximate')
report('FS 24->1', best(lambda: rgb.convert('1', dither=Image.Dither.FLOYDSTEINBERG)), 'Pillow')
report('FS 24->8 cube', best(lambda: rgb.convert('P', palette=Image.Palette.WEB,
                                                 dither=Image.Dither.FLOYDSTEINBERG)), 'Pillow')
print('%-22s %9s         (Pillow has no ordered dither)' % ('ordered 24->1', 'n/a'))
print('%-22s %9s         (Pillow has no ordered dither)' % ('ordered 24->8 cube', 'n/a'))
