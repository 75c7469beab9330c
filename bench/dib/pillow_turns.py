#!/usr/bin/python3
"""The baseline of bench_dib's quarter turns: Pillow's transpose(ROTATE_90) of
an A4 page at 300 dpi in the same modes, in megapixels per second. With the
argument "fresh" (run with glibc's mmap threshold fixed low, so that every
block comes new from the system) the names end in ", fresh pages"."""
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402

W, H = 2480, 3508


rng = np.random.default_rng(7)
rgb = Image.fromarray(rng.integers(0, 256, (H, W, 3), dtype=np.uint8), 'RGB')
bilevel = rgb.convert('1')
suffix = ', fresh pages' if sys.argv[1:] == ['fresh'] else ''
for name, im in (('quarter turn 1-bit', bilevel), ('quarter turn 24-bit', rgb)):
    name += suffix
    seconds = best(lambda: im.transpose(Image.Transpose.ROTATE_90))
    print('%-34s %9.1f MP/s (Pillow)' % (name, W * H / 1e6 / seconds))
