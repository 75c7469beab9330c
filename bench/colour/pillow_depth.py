#!/usr/bin/python3
"""The baseline of depth_bench: Pillow on the same photographic A4 page, in
megapixels per second. Usage: pillow_depth.py <page.bmp>"""
import os
import sys

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402


def report(name, seconds, who):
    print('%-24s %9.2f Mpx/s   (%s)' % (name, W * H / 1e6 / seconds, who))


rgb = Image.open(sys.argv[1]).convert('RGB')
rgb.load()
W, H = rgb.size
report('quantize(256)', best(lambda: rgb.quantize(256)), 'Pillow')
report('convert P ADAPTIVE', best(lambda: rgb.convert('P', palette=Image.Palette.ADAPTIVE, colors=256)), 'Pillow')
report('convert P WEB FS', best(lambda: rgb.convert('P', palette=Image.Palette.WEB,
                                                    dither=Image.Dither.FLOYDSTEINBERG)), 'Pillow')
report('convert 1', best(lambda: rgb.convert('1')), 'Pillow')
report('getcolors', best(lambda: rgb.getcolors(W * H)), 'Pillow')
