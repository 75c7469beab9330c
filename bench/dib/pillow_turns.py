#!/usr/bin/python3
"""The baseline of bench_dib's quarter turns: Pillow's transpose(ROTATE_90) of
an A4 page at 300 dpi in the same modes, in megapixels per second. With the
argument "fresh" (run with glibc's mmap threshold fixed low, so that every
block comes new from the system) the names end in ", fresh pages"."""
import sys
import time

import numpy as np
from PIL import Image

W, H = 2480, 3508


def best(fn):
    b = 1e30
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t0)
    return b


rng = np.random.default_rng(7)
rgb = Image.fromarray(rng.integers(0, 256, (H, W, 3), dtype=np.uint8), 'RGB')
bilevel = rgb.convert('1')
suffix = ', fresh pages' if sys.argv[1:] == ['fresh'] else ''
for name, im in (('quarter turn 1-bit', bilevel), ('quarter turn 24-bit', rgb)):
    name += suffix
    seconds = best(lambda: im.transpose(Image.Transpose.ROTATE_90))
    print('%-34s %9.1f MP/s (Pillow)' % (name, W * H / 1e6 / seconds))
