#!/usr/bin/python3
"""Writes an A4 page at 300 dpi (2480 x 3508) made from the photographic test
fixture, mirrored tile by tile so that no seam breaks the picture, as a 24-bit
BMP file. Usage: photo_page.py <output.bmp>"""
import os
import sys

import numpy as np
from PIL import Image

W, H = 2480, 3508
HERE = os.path.dirname(os.path.abspath(__file__))
PHOTO = os.path.join(HERE, '..', '..', 'tests', 'colour', 'fixtures', 'photo.bmp')


def page():
    tile = np.asarray(Image.open(PHOTO).convert('RGB'))
    row = np.concatenate([tile, tile[:, ::-1]], axis=1)
    block = np.concatenate([row, row[::-1]], axis=0)
    reps = (H // block.shape[0] + 1, W // block.shape[1] + 1, 1)
    return np.tile(block, reps)[:H, :W]


if __name__ == '__main__':
    Image.fromarray(page()).save(sys.argv[1])
