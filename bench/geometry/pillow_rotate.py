#!/usr/bin/python3
"""The baseline of bench/geometry: Pillow, single-threaded, doing the same
operations on an A4 page at 300 dpi, in megapixels per second."""
import os
import sys

import numpy as np
from PIL import Image, ImageChops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402

W, H = 2480, 3508


def page(mode):
    rng = np.random.default_rng(12345)
    x = np.linspace(0, 255, W)[None, :]
    y = np.linspace(0, 255, H)[:, None]
    base = ((x + y) / 2 + rng.integers(0, 16, (H, W))).clip(0, 255).astype(np.uint8)
    if mode == 'RGB':
        return Image.fromarray(np.dstack([base, base[::-1], base[:, ::-1]]), 'RGB')
    if mode == '1':
        return Image.fromarray(base, 'L').convert('1', dither=Image.Dither.NONE)
    return Image.fromarray(base, 'L')


def report(name, seconds, what):
    print('%-22s %9.1f Mpx/s   (%s)' % (name, W * H / 1e6 / seconds, what))


filters = {'nearest': Image.Resampling.NEAREST, 'bilinear': Image.Resampling.BILINEAR,
           'cubic': Image.Resampling.BICUBIC}
pages = {24: page('RGB'), 8: page('L'), 1: page('1')}
for bits, kinds in ((24, ('nearest', 'bilinear', 'cubic')), (8, ('nearest', 'bilinear', 'cubic')), (1, ('nearest',))):
    for kind in kinds:
        im = pages[bits]
        report('rotate 3 %s %d' % (kind, bits), best(lambda: im.rotate(3, resample=filters[kind], fillcolor=None)),
               'Pillow rotate')
for bits, fill in ((24, (0x99, 0x66, 0x33)), (8, 0x66)):
    im = pages[bits].copy()
    report('fill %d' % bits, best(lambda: im.paste(fill, (0, 0, W, H))), 'Pillow paste colour')
rgb, other = pages[24].copy(), page('RGB')
report('combine copy 24', best(lambda: rgb.paste(other, (0, 0))), 'Pillow paste')
report('combine add 24', best(lambda: ImageChops.add(rgb, other)), 'ImageChops.add')
bw, bw2 = pages[1].copy(), pages[1].copy()
report('combine copy 1', best(lambda: bw.paste(bw2, (0, 0))), 'Pillow paste')
