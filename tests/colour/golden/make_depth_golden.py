#!/usr/bin/python3
"""Makes the references of the depth-change and palette tests (golden_depth.inc),
of the colour-count tests (tests/kernel/golden/colour_count.inc), and the
photographic fixtures (../fixtures/photo.bmp, ../fixtures/photo_gray.bmp).

- Colour counts and the 40-colour image: pixels come from the xorshift
  generator of make_golden.py (the tests have the same one); numpy counts the
  distinct keys (numpy.unique on rows) and gives the first-seen colours.
- The photograph is "Chelsea the cat" (CC0, by Stefan van der Walt), taken from
  Debian's python3-skimage package without installing it (apt-get download,
  dpkg-deb -x) when the fixture is missing. Pillow writes it as a 24-bit BMP
  and its gray version (Pillow's convert("L")) as an 8-bit BMP.
- Median cut: the PSNR of Pillow's quantize(256, method=MEDIANCUT) on the
  photograph. Floyd-Steinberg: Pillow's convert("1") of the gray photograph,
  as white counts per 16 x 16 block.

Run with Debian's python3-numpy and python3-pil:
    /usr/bin/python3 tests/colour/golden/make_depth_golden.py
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_golden import Rng  # noqa: E402

FIXTURES = os.path.join(HERE, '..', 'fixtures')
KERNEL_GOLDEN = os.path.join(HERE, '..', '..', 'kernel', 'golden')
BLOCK = 16


def photo_source():
    tmp = tempfile.mkdtemp()
    subprocess.run(['apt-get', 'download', 'python3-skimage'], cwd=tmp, check=True)
    deb = glob.glob(os.path.join(tmp, 'python3-skimage_*.deb'))[0]
    subprocess.run(['dpkg-deb', '-x', deb, os.path.join(tmp, 'x')], check=True)
    return glob.glob(os.path.join(tmp, 'x', 'usr', 'lib', 'python3*', 'dist-packages', 'skimage', 'data',
                                  'chelsea.png'))[0]


def make_photos():
    os.makedirs(FIXTURES, exist_ok=True)
    colour = os.path.join(FIXTURES, 'photo.bmp')
    gray = os.path.join(FIXTURES, 'photo_gray.bmp')
    if not os.path.exists(colour):
        Image.open(photo_source()).convert('RGB').save(colour)
    if not os.path.exists(gray):
        Image.open(colour).convert('L').save(gray)
    return Image.open(colour).convert('RGB'), Image.open(gray).convert('L')


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 * 255.0 / mse)


def hexrgb(rows):
    return ''.join('%02x%02x%02x' % tuple(int(v) for v in r) for r in rows)


# ------------------------------------------------------------- colour counts
# Each case draws its pixels from Rng(seed) in line order; the test packs the
# same values into the bitmap's format.
LEVELS = (0, 63, 127, 191, 255)


def palette_of(seed, distinct):
    """256 entries repeating `distinct` random colours (r, g, b)."""
    rng = Rng(seed)
    base = [(rng.byte(), rng.byte(), rng.byte()) for _ in range(distinct)]
    return [base[i % distinct] for i in range(256)]


def lut12():
    return [((v * 11 + 3) & 255, (v >> 4) & 255, (v * 37) & 255) for v in range(4096)]


def count_case(name, bits, order, w, h, seed, capacity, low=-1, high=-1, lut=False, pal_seed=0, distinct=0):
    rng = Rng(seed)
    n = w * h
    if bits <= 8:
        pal = palette_of(pal_seed, distinct)
        idx = np.array([rng.next() % (1 << bits) for _ in range(n)])
        colours = np.array([pal[i] for i in idx])
        keys = colours  # equal entries are one colour
    elif bits in (24, 32, 48, 64):
        per = bits // 8
        raw = np.array([[rng.byte() for _ in range(per)] for _ in range(n)], dtype=np.int64)
        if bits in (24, 32):
            for c in range(3):
                raw[:, c] = np.array(LEVELS)[raw[:, c] % 5]
            key3 = raw[:, 0:3]
        else:
            for c in range(3):
                raw[:, 2 * c + 1] = np.array(LEVELS)[raw[:, 2 * c + 1] % 5]
            key3 = raw[:, 1:6:2]
        keys = key3
        bgr = order == 1 or (order == 5 and bits in (24, 48))
        colours = key3[:, ::-1] if bgr else key3
    elif bits == 16 and order != 2:
        v = np.array([rng.next() & 0xFFFF for _ in range(n)])
        keys = v & 0x7FFF
        lo, mid, hi = [(keys >> s) & 31 for s in (0, 5, 10)]
        wide = [c * 8 + c // 4 for c in (lo, mid, hi)]
        colours = np.stack([wide[2], wide[1], wide[0]] if order == 1 else [wide[0], wide[1], wide[2]], axis=1)
    else:  # gray
        s = np.array([rng.next() & ((1 << bits) - 1) for _ in range(n)])
        lo = 0 if low < 0 else low
        hi = bits - 1 if high < 0 else high
        width = min(hi - lo + 1, bits if (lut or capacity == 0) else 8)
        v = (s >> (hi - width + 1)) & ((1 << width) - 1)
        if lut:
            t = lut12()
            colours = np.array([t[x] for x in v])
            keys = colours
        else:
            keys = v
            colours = np.stack([v, v, v], axis=1)
    keys = keys.reshape(n, -1)
    uniq, first_index = np.unique(keys, axis=0, return_index=True)
    total = len(uniq)
    order_seen = np.sort(first_index)
    if capacity:
        count = min(total, capacity + 1)
        listed = hexrgb(colours.reshape(n, 3)[order_seen[:min(total, capacity)]])
    else:
        count, listed = total, ''
    return ('{"%s", %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, "%s"},'
            % (name, bits, order, w, h, seed, capacity, low, high, int(lut), pal_seed, distinct, count, listed))


COUNT_CASES = [
    ('24 bits RGB, five levels per channel', 24, 0, 40, 30, 101, 0),
    ('24 bits BGR with an array of 16', 24, 1, 40, 30, 102, 16),
    ('24 bits RGB with an array of 16', 24, 0, 40, 30, 102, 16),
    ('32 bits BGR, fourth byte ignored', 32, 1, 33, 17, 103, 0),
    ('32 bits order 5 read reversed, array of 8', 32, 5, 33, 17, 104, 8),
    ('48 bits RGB, high bytes', 48, 0, 29, 23, 105, 0),
    ('64 bits BGR with an array of 12', 64, 1, 29, 23, 106, 12),
    ('16 bits 5-5-5 BGR, top bit ignored', 16, 1, 41, 27, 107, 0),
    ('16 bits 5-5-5 RGB with an array of 8', 16, 0, 41, 27, 108, 8),
    ('12-bit gray, all 12 bits without an array', 12, 2, 37, 29, 109, 0),
    ('12-bit gray with an array: the top 8 bits', 12, 2, 37, 29, 110, 300),
    ('16-bit gray, window 4..11 with an array', 16, 2, 37, 29, 111, 300, 4, 11),
    ('12-bit gray through its look-up table', 12, 2, 31, 19, 112, 20, -1, -1, True),
]
PALETTE_CASES = [
    ('8 bits, duplicate palette entries count once', 8, 0, 45, 21, 113, 0, -1, -1, False, 7, 50),
    ('8 bits with an array of 10', 8, 0, 45, 21, 114, 10, -1, -1, False, 8, 50),
    ('4 bits with a palette of 5 colours', 4, 0, 45, 21, 115, 16, -1, -1, False, 9, 5),
    ('3 bits straddling bytes', 3, 0, 45, 21, 116, 8, -1, -1, False, 10, 8),
    ('1 bit', 1, 0, 45, 21, 117, 2, -1, -1, False, 11, 2),
]


# ------------------------------------------------------------ forty colours
def forty_colours():
    rng = Rng(4040)
    base = [(rng.byte(), rng.byte(), rng.byte()) for _ in range(40)]
    w, h = 64, 48
    pix = np.array([base[rng.next() % 40] for _ in range(w * h)])
    uniq = np.unique(pix, axis=0)  # sorted by red, green, blue
    assert len(uniq) == 40
    return w, h, hexrgb(base), hexrgb(uniq)


def main():
    photo, gray = make_photos()
    rgb = np.asarray(photo)
    quant = photo.quantize(256, method=Image.Quantize.MEDIANCUT).convert('RGB')
    mc_psnr = psnr(rgb, np.asarray(quant))
    bw = np.asarray(gray.convert('1')).astype(np.int32)  # Floyd-Steinberg by default
    gh, gw = bw.shape
    blocks = []
    for by in range(0, gh - gh % BLOCK, BLOCK):
        for bx in range(0, gw - gw % BLOCK, BLOCK):
            blocks.append(int(bw[by:by + BLOCK, bx:bx + BLOCK].sum()))
    w40, h40, base40, sorted40 = forty_colours()

    os.makedirs(KERNEL_GOLDEN, exist_ok=True)
    with open(os.path.join(KERNEL_GOLDEN, 'colour_count.inc'), 'w') as f:
        f.write('// Generated by tests/colour/golden/make_depth_golden.py (numpy). Do not edit.\n')
        f.write('// Colour counts: what, bits, order, width, height, seed, capacity, low bit, high bit,\n')
        f.write('// look-up table, palette seed, distinct palette colours, count, first colours (rrggbb).\n')
        f.write('const CountCase kCountCases[] = {\n')
        for c in COUNT_CASES + PALETTE_CASES:
            f.write(count_case(*c) + '\n')
        f.write('};\n')
    with open(os.path.join(HERE, 'golden_depth.inc'), 'w') as f:
        f.write('// Generated by make_depth_golden.py (numpy and Pillow). Do not edit.\n')
        f.write('namespace golden_depth {\n')
        f.write('const uint32_t kFortyWidth = %d, kFortyHeight = %d, kFortySeed = 4040;\n' % (w40, h40))
        f.write('const char* const kFortyBase = "%s";\n' % base40)
        f.write('const char* const kFortySorted = "%s";\n' % sorted40)
        f.write('// Pillow quantize(256, method=MEDIANCUT) on photo.bmp, PSNR in hundredths of a dB.\n')
        f.write('const int32_t kPillowMedianCutPsnr100 = %d;\n' % int(round(mc_psnr * 100)))
        f.write('// Pillow convert("1") of photo_gray.bmp: white pixels, and per %d x %d block from the top.\n'
                % (BLOCK, BLOCK))
        f.write('const uint32_t kPillowWhite = %d;\n' % int(bw.sum()))
        f.write('const uint32_t kBlock = %d, kBlocksAcross = %d, kBlocksDown = %d;\n'
                % (BLOCK, gw // BLOCK, gh // BLOCK))
        f.write('const uint16_t kPillowBlockWhite[] = {')
        f.write(', '.join(str(b) for b in blocks))
        f.write('};\n')
        f.write('}  // namespace golden_depth\n')
    print('median cut PSNR %.2f dB, white %d of %d' % (mc_psnr, bw.sum(), bw.size))


if __name__ == '__main__':
    main()
