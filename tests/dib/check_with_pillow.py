#!/usr/bin/python3
"""Reads the BMP files that to_dib_test wrote (DIBs made by DIBFromBitmap and
MoveBitmapToDIB, and DIBs given to BitmapFromDIB, each behind a BMP file
header) with Pillow, and compares their pixels with the colours the source
bitmaps (or the bitmaps made of them) showed.

Usage: check_with_pillow.py <folder with manifest.txt>. 16-bit files are
compared on their 5-bit channels: Pillow widens 5 bits its own way.
"""
import os
import sys

import numpy as np
from PIL import Image


def main(folder):
    manifest = os.path.join(folder, 'manifest.txt')
    with open(manifest) as f:
        entries = [line.split() for line in f if line.strip()]
    failed = 0
    for name, w, h in entries:
        w, h = int(w), int(h)
        with Image.open(os.path.join(folder, name + '.bmp')) as im:
            got = np.asarray(im.convert('RGB'))
        want = np.fromfile(os.path.join(folder, name + '.rgb'), dtype=np.uint8).reshape(h, w, 3)
        if '16-bit-bgr' in name or '16-bit-rgb' in name:
            got, want = got >> 3, want >> 3
        if got.shape != want.shape or not np.array_equal(got, want):
            failed += 1
            print('%s: Pillow reads other pixels (%s against %s)' % (name, got.shape, want.shape))
    print('%d passed, %d failed' % (len(entries) - failed, failed))
    return 1 if failed or len(entries) < 50 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
