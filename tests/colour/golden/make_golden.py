#!/usr/bin/python3
"""Makes the golden rows of the colour tests (golden_rows.inc, golden_dither.inc).

An independent model of the pixel formats and conversion rules, written with
numpy (bit streams through numpy.unpackbits/packbits, 12-bit and 16-bit words
through numpy views). Gray levels of 24-bit sources are checked against
Pillow's convert("L", matrix=...) with the dyadic weights 2/8, 5/8, 1/8 (Pillow
rounds half up, which is (2R + 5G + B + 4) >> 3 for these exact weights).

Run with Debian's python3-numpy and python3-pil:
    /usr/bin/python3 tests/colour/golden/make_golden.py
The test fills every buffer from the same xorshift generator, so only the
expected bytes are stored.
"""
import os
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
DEPTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64]
GUARD = 4


class Rng:
    """xorshift32; the test has the same generator."""

    def __init__(self, seed):
        self.x = (seed * 2654435761 + 1) & 0xFFFFFFFF or 1

    def next(self):
        x = self.x
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.x = x
        return x

    def byte(self):
        return self.next() >> 24

    def fill(self, n):
        return bytearray(self.byte() for _ in range(n))


def line_bytes(depth, n):
    if depth == 0:
        return n
    if depth <= 8:
        return (n * depth + 7) // 8
    if depth == 12:
        return (3 * n + 1) // 2
    return n * depth // 8


# ---------------------------------------------------------------- palettes
def level(j, k):
    return int(np.floor(j * 255 / (k - 1) + 0.5))


def fixed_palette(bits):
    """(r, g, b) tuples."""
    if bits == 1:
        return [(0, 0, 0), (255, 255, 255)]
    if bits == 2:
        return [(v, v, v) for v in (0, 85, 170, 255)]
    if bits == 4:
        return [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
                (0, 128, 128), (128, 128, 128), (192, 192, 192), (255, 0, 0), (0, 255, 0),
                (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
    rb, gb, bb = {3: (1, 1, 1), 5: (2, 2, 1), 6: (2, 2, 2), 7: (2, 3, 2), 8: (3, 3, 2)}[bits]
    out = []
    for i in range(1 << bits):
        out.append((level(i >> (gb + bb), 1 << rb), level((i >> bb) & ((1 << gb) - 1), 1 << gb),
                    level(i & ((1 << bb) - 1), 1 << bb)))
    return out


def random_palette(seed):
    rng = Rng(seed)
    return [(rng.byte(), rng.byte(), rng.byte()) for _ in range(256)]


SRC_PAL = random_palette(9001)
DST_PAL = random_palette(9002)


def lut_entry(v):
    return ((v * 11 + 3) & 255, (v >> 4) & 255, (v * 37) & 255)


def order_class(r, g, b):
    c = 4 if r < b else 0
    hi, lo = max(r, b), min(r, b)
    if g < lo:
        c |= 2
    elif g > hi:
        c |= 1
    return c


def nearest(pal, r, g, b):
    n = len(pal)
    if (r, g, b) == (0, 0, 0):
        if pal[0] == (0, 0, 0):
            return 0
        if pal[n - 1] == (0, 0, 0):
            return n - 1
    if (r, g, b) == (255, 255, 255):
        if pal[n - 1] == (255, 255, 255):
            return n - 1
        if pal[0] == (255, 255, 255):
            return 0
    cls = order_class(r, g, b)
    best, bestd = -1, None
    for i, (pr, pg, pb) in enumerate(pal):
        d = (pr - r) ** 2 + (pg - g) ** 2 + (pb - b) ** 2
        if bestd is None or d < bestd or (d == bestd and order_class(pr, pg, pb) == cls):
            best, bestd = i, d
        if bestd == 0:
            break
    return best


def gray(r, g, b):
    return (2 * r + 5 * g + b + 4) >> 3


def scale8(g, w):
    return ((g << w) - g) // 255 if w > 8 else g >> (8 - w)


def window(bits, cap, low, high):
    if low < 0:
        low = 0
    if high < 0:
        high = bits - 1
    n = min(high - low + 1, cap)
    return n, (1 << n) - 1, high - n + 1


# ---------------------------------------------------------- line access
class Line:
    def __init__(self, buf):
        self.b = np.frombuffer(bytes(buf), dtype=np.uint8).copy()

    def codes(self, depth, n):
        bits = np.unpackbits(self.b)[: n * depth].reshape(n, depth)
        weights = 1 << np.arange(depth - 1, -1, -1)
        return [int(v) for v in (bits * weights).sum(axis=1)]

    def put_codes(self, depth, vals):
        bits = np.unpackbits(self.b)
        for i, v in enumerate(vals):
            bits[i * depth:(i + 1) * depth] = [(v >> (depth - 1 - k)) & 1 for k in range(depth)]
        self.b = np.packbits(bits)[: len(self.b)]

    def words(self, offset, count):
        return [int(v) for v in self.b[offset:offset + 2 * count].view('<u2')]

    def put_words(self, offset, vals):
        self.b[offset:offset + 2 * len(vals)] = np.array(vals, dtype='<u2').view(np.uint8)

    def get12(self, n):
        out = []
        for i in range(n):
            k = 3 * (i // 2)
            if i % 2 == 0:
                out.append(int(self.b[k]) | ((int(self.b[k + 1]) & 15) << 8))
            else:
                out.append((int(self.b[k + 1]) >> 4) | (int(self.b[k + 2]) << 4))
        return out

    def put12(self, vals):
        for i, v in enumerate(vals):
            k = 3 * (i // 2)
            if i % 2 == 0:
                self.b[k] = v & 255
                self.b[k + 1] = (int(self.b[k + 1]) & 0xF0) | (v >> 8)
            else:
                self.b[k + 1] = (int(self.b[k + 1]) & 0x0F) | ((v & 15) << 4)
                self.b[k + 2] = v >> 4

    def read(self, depth, n):
        if depth == 0 or depth == 8:
            return [int(v) for v in self.b[:n]]
        if depth < 8:
            return self.codes(depth, n)
        if depth == 12:
            return self.get12(n)
        if depth == 16:
            return self.words(0, n)
        if depth in (24, 32):
            per = depth // 8
            return [tuple(int(v) for v in self.b[per * i:per * i + per]) for i in range(n)]
        per = depth // 16
        w = self.words(0, n * per)
        return [tuple(w[per * i:per * i + per]) for i in range(n)]

    def write(self, depth, vals):
        if depth == 0 or depth == 8:
            self.b[:len(vals)] = vals
        elif depth < 8:
            self.put_codes(depth, vals)
        elif depth == 12:
            self.put12([v & 0xFFF for v in vals])
        elif depth == 16:
            self.put_words(0, [v & 0xFFFF for v in vals])
        elif depth in (24, 32):
            flat = [c for px in vals for c in px]
            self.b[:len(flat)] = flat
        else:
            self.put_words(0, [c for px in vals for c in px])


# ------------------------------------------------------------ colour order 5
FWD = [[7151, 897, 145], [394, 7067, 731], [1067, 2841, 4284]]
INV = [[9467, -1151, -125], [-305, 10232, -1735], [-2156, -6498, 16846]]


def to5(px, limit):
    return tuple(min(limit, (sum(FWD[i][j] * px[j] for j in range(3)) + 4095) >> 13) for i in range(3))


def from5(px, limit):
    out = []
    for i in range(3):
        s = sum(INV[i][j] * px[j] for j in range(3)) + 4095
        q = int(s / 8192) if s >= 0 else -int(-s / 8192)
        out.append(max(0, min(limit, q)))
    return tuple(out)


# ------------------------------------------------------------ the model
class Refused(Exception):
    pass


def colour_bytes(d, order, r, g, b, x8=0):
    """Destination pixel of 16 (5-5-5), 24, 32, 48, 64 bits from 8-bit channels."""
    c0, c2 = (r, b) if order == 0 else (b, r)
    if d == 16:
        return ((c2 >> 3) << 10) | ((g >> 3) << 5) | (c0 >> 3)
    if d == 24:
        return (c0, g, c2)
    if d == 32:
        return (c0, g, c2, x8)
    if d == 48:
        return (c0 * 257, g * 257, c2 * 257)
    return (c0 * 257, g * 257, c2 * 257, x8 * 257)


def convert(buf, n, s, d, so, do, sp, dp, flags, low, high):
    flags &= ~3
    if so == 2:
        flags |= 1
    if do == 2:
        flags |= 2
    if (flags & 12) == 12 or (flags & 4 and not flags & 1) or (flags & 8 and not flags & 2):
        raise Refused
    if (s == 12 and not flags & 1) or (d == 12 and not flags & 2):
        raise Refused
    if flags & 4 and low <= 0 and (high < 0 or high == s - 1):
        flags &= ~4
    if flags & 8 and low <= 0 and (high < 0 or high == d - 1):
        flags &= ~8
    if s not in DEPTHS or d not in DEPTHS:
        raise Refused
    line = Line(buf)
    if s <= 8:
        out = from_indexed(line, n, s, d, do, sp, dp, flags, low, high)
    elif s == 12:
        out = from12(line, n, d, do, sp, dp, flags, low, high)
    elif s == 16:
        out = from16(line, n, d, so, do, sp, dp, flags, low, high)
    else:
        out = from_direct(line, n, s, d, so, do, dp, flags, low, high)
    if out is not None:
        line.write(d, out)
    return bytes(line.b)


def gray_dest_window(d, flags, low, high):
    if flags & 8:
        w, _, sh = window(d, d, low, high)
        return w, sh
    return d, 0


def from_indexed(line, n, s, d, do, sp, dp, flags, low, high):
    if s == 0:
        vals = line.read(8, n)
        cols = [(v, v, v) for v in vals]
    else:
        P = sp if sp is not None else fixed_palette(s)
        vals = line.read(s, n)
        cols = [P[v] for v in vals]
    if d == 0:
        return None if s == 0 else [gray(*c) for c in cols]
    if d <= 8:
        Q = dp if dp is not None else fixed_palette(d)
        if s == d and s != 0 and [tuple(c) for c in (sp or fixed_palette(s))[:1 << s]] == Q[:1 << s]:
            return None
        return [nearest(Q[:1 << d], *c) for c in cols]
    if d == 12 or (d == 16 and flags & 2):
        w, sh = gray_dest_window(d, flags, low, high)
        return [scale8(gray(*c) if s else c[0], w) << sh for c in cols]
    if do not in (0, 1):
        raise Refused
    return [colour_bytes(d, do, *c) for c in cols]


def cap_of(d, gray_dest):
    if d == 12:
        return 12
    if (d == 16 and gray_dest) or d in (48, 64):
        return 16
    return 8


def lvl8(sv, mask):
    return sv * 255 // mask if mask < 255 else sv


def from12(line, n, d, do, lut, dp, flags, low, high):
    gd = bool(flags & 2)
    deep = gd and d in (12, 16)
    T = None if deep else lut
    cap = 12 if T else cap_of(d, gd)
    if flags & 4:
        w, mask, sh = window(12, cap, low, high)
    elif flags & 8 and deep:
        w, mask, sh = window(d, 12, low, high)
    else:
        w, mask, sh = window(12, cap, -1, -1)
    if d >= 24 and do not in (0, 1):
        raise Refused
    if d == 16 and not (do in (0, 1) or gd):
        raise Refused
    v = line.read(12, n)
    smp = [(x >> sh) & mask for x in v]
    if d == 0:
        return [gray(*T[x]) for x in smp] if T else [lvl8(x, mask) for x in smp]
    if d <= 8:
        Q = (dp if dp is not None else fixed_palette(d))[:1 << d]
        if T:
            return [nearest(Q, *T[x]) for x in smp]
        return [nearest(Q, g, g, g) for g in (lvl8(x, mask) for x in smp)]
    if d == 12:
        if flags & 4:
            return smp
        if flags & 8:
            return [((x >> (12 - w)) << sh) & 0xFFF for x in v]
        return None
    if d == 16 and gd:
        if flags & 8:
            return [((x >> (12 - w)) << sh) & 0xFFFF for x in v]
        return [x * 65535 // mask for x in smp]
    if d == 16:
        if T:
            return [colour_bytes(16, do, *T[x]) for x in smp]
        return [colour_bytes(16, do, *(3 * (lvl8(x, mask),))) for x in smp]
    if d in (24, 32):
        if T:
            return [colour_bytes(d, do, *T[x]) for x in smp]
        return [colour_bytes(d, do, *(3 * (lvl8(x, mask),))) for x in smp]
    if T:
        return [colour_bytes(d, do, *T[x]) for x in smp]
    return [(y, y, y) + ((0,) if d == 64 else ()) for y in (x * 65535 // mask for x in smp)]


def from16(line, n, d, so, do, lut, dp, flags, low, high):
    gs, gd = bool(flags & 1), bool(flags & 2)
    deep = gd and d in (12, 16)
    T = lut if gs else None
    cap = 16 if T else cap_of(d, gd)
    if gs and flags & 4:
        w, mask, sh = window(16, cap, low, high)
    elif deep and flags & 8:
        w, mask, sh = window(d, 8 if T else d, low, high)
    elif deep and (not gs or T):
        w, mask, sh = window(d, 8, -1, -1)
    elif T:
        w, mask, sh = 16, 0xFFFF, 0
    else:
        w, mask, sh = window(16, cap, -1, -1)
    if so not in (0, 1, 2):
        raise Refused
    if d >= 24 and do not in (0, 1):
        raise Refused
    if d == 16 and not gd and do not in (0, 1):
        raise Refused
    v = line.read(16, n)
    Q = (dp if dp is not None else fixed_palette(d))[:1 << d] if 1 <= d <= 8 else None
    if gs:
        smp = [(x >> sh) & mask for x in v]
        if d == 0:
            return [gray(*T[x]) for x in smp] if T else [lvl8(x, mask) for x in smp]
        if d <= 8:
            if T:
                return [nearest(Q, *T[x]) for x in smp]
            return [nearest(Q, g, g, g) for g in (lvl8(x, mask) for x in smp)]
        if deep:
            keep = 0xFFF if d == 12 else 0xFFFF
            if d == 12 and flags & 4:
                if T:
                    return [gray(*T[x]) * 4095 // 255 for x in smp]
                return [(x * 4095 // mask if mask < 4095 else x) & keep for x in smp]
            if flags & 4:
                return [gray(*T[x]) * 257 for x in smp] if T else [x * 65535 // mask for x in smp]
            if flags & 8:
                if T:
                    return [((gray(*T[x]) * ((1 << w) - 1) // 255) << sh) & keep for x in v]
                return [((x >> (16 - w)) << sh) & keep for x in v]
            if d == 12:
                return [gray(*T[x]) * 273 // 17 for x in v] if T else [x >> 4 for x in v]
            return [gray(*T[x]) << 8 for x in v] if T else None
        if T:
            return [colour_bytes(d, do, *T[x]) for x in smp]
        if d in (16, 24, 32):
            return [colour_bytes(d, do, *(3 * (lvl8(x, mask),))) for x in smp]
        return [(y, y, y) + ((0,) if d == 64 else ()) for y in (x * 65535 // mask for x in smp)]
    rs, bs = (10, 0) if so == 1 else (0, 10)

    def w5(f):
        return (f << 3) | (f >> 2)

    cols = [(w5((x >> rs) & 31), w5((x >> 5) & 31), w5((x >> bs) & 31)) for x in v]
    if d == 0:
        return [gray(*c) for c in cols]
    if d <= 8:
        return [nearest(Q, *c) for c in cols]
    if deep:
        if d == 16 and not flags & 8:
            return [gray(*c) * 257 for c in cols]
        return [scale8(gray(*c), w) << sh for c in cols]
    if d == 16:
        if do == so:
            return None
        return [(x & 0x83E0) | ((x & 31) << 10) | ((x >> 10) & 31) for x in v]
    return [colour_bytes(d, do, *c, 255 if x & 0x8000 else 0) for c, x in zip(cols, v)]


def from_direct(line, n, s, d, so, do, dp, flags, low, high):
    k5 = s in (24, 48)
    wide = s in (48, 64)
    if so not in (0, 1) and not (k5 and so == 5):
        raise Refused
    deep = d == 12 or (d == 16 and flags & 2)
    if d in (24, 48):
        if do not in (0, 1) and not (k5 and do == 5):
            raise Refused
    elif d in (32, 64) or (d == 16 and not deep):
        if do not in (0, 1):
            raise Refused
    elif do == 5:
        raise Refused
    px = line.read(s, n)
    if so == 5 and do != 5:
        # turned into BGR in the caller's buffer before the conversion
        px = [from5(p[:3], 65535 if wide else 255) for p in px]
        line.write(s, px)
        so = 1
    rgb = [((p[0], p[1], p[2]) if so == 0 else (p[2], p[1], p[0])) + (p[3] if len(p) > 3 else 0,) for p in px]
    nar = 8 if wide else 0
    out = []
    for r, g, b, x in rgb:
        r8, g8, b8 = r >> nar, g >> nar, b >> nar
        if d == 0:
            out.append(gray(r8, g8, b8))
        elif d <= 8:
            out.append(nearest((dp if dp is not None else fixed_palette(d))[:1 << d], r8, g8, b8))
        elif deep:
            w, sh = gray_dest_window(d, flags, low, high)
            out.append((gray(r, g, b) >> (16 - w)) << sh if wide else scale8(gray(r, g, b), w) << sh)
        elif d == 16:
            t = 11 if wide else 3
            c0, c2 = (r, b) if do == 0 else (b, r)
            v = ((c2 >> t) << 10) | ((g >> t) << 5) | (c0 >> t)
            if s == 32 and x >= 128:
                v |= 0x8000
            out.append(v)
        else:
            c0, c2 = (r, b) if do == 0 else (b, r)
            if d in (24, 32):
                p = (c0 >> nar, g >> nar, c2 >> nar)
                out.append(p + ((x >> nar,) if d == 32 else ()))
            else:
                m = 1 if wide else 257
                p = (c0 * m, g * m, c2 * m)
                out.append(p + ((x * m,) if d == 64 else ()))
    if do == 5 and so != 5 and d in (24, 48):
        out = [to5(p, 65535 if d == 48 else 255) for p in out]
    return out


# ------------------------------------------------------------ cases
def orders_for(s, d):
    if s <= 8:
        srcs = [0]
    elif s == 12:
        srcs = [2]
    elif s == 16:
        srcs = [0, 1, 2]
    elif s in (24, 48):
        srcs = [0, 1, 5]
    else:
        srcs = [0, 1]
    combos = []
    for so in srcs:
        if d <= 8:
            dos = [0, 2]
        elif d == 12:
            dos = [2]
        elif d == 16:
            dos = [0, 1, 2]
        elif d in (24, 48):
            dos = [0, 1, 5] if s in (24, 48) else [0, 1]
        else:
            dos = [0, 1]
        combos += [(so, do) for do in dos]
    return combos


def cstr(data):
    return '"' + bytes(data).hex() + '"'


def make_rows():
    cases = []

    def add(s, d, so, do, pal, n, flags=0, low=-1, high=-1, lut=0):
        idx = len(cases)
        if s > 8:
            pal &= ~1  # deeper sources read a given palette as a lookup table
        size = max(line_bytes(s, n), line_bytes(d, n)) + GUARD
        buf = Rng(idx).fill(size)
        sp = SRC_PAL if pal & 1 else None
        dp = SRC_PAL if pal & 4 else (DST_PAL if pal & 2 else None)
        if lut:
            sp = [lut_entry(v) for v in range(1 << s)]
        try:
            out = convert(buf, n, s, d, so, do, sp, dp, flags, low, high)
            rc = 1
        except Refused:
            out, rc = bytes(buf), -13
        cases.append((s, d, so, do, pal, lut, flags, low, high, n, size, rc, out))

    for s in DEPTHS:
        for d in DEPTHS:
            for ci, (so, do) in enumerate(orders_for(s, d)):
                for n in (1, 3, 9):
                    pal = 0 if n == 1 else (1 if n == 3 else 3)
                    if n != 9 and ci > 0 and 5 not in (so, do):
                        continue
                    add(s, d, so, do, pal, n)
    # Windows and lookup tables of 12- and 16-bit gray sources.
    for s in (12, 16):
        for d in DEPTHS:
            for do in ([0, 2] if d <= 8 else [2] if d == 12 else [2, 1] if d == 16 else [1]):
                for flags, low, high in ((4, 4, 11), (4, 2, 5), (8, 8, 11), (8, 0, 7), (4, 0, 3)):
                    if flags == 8 and do != 2:
                        continue
                    add(s, d, 2, do, 0, 9, flags, low, high)
                add(s, d, 2, do, 0, 9, 0, -1, -1, lut=1)
                add(s, d, 2, do, 0, 9, 4, 4, 11, lut=1)
    # Destination windows from palette, gray and direct sources.
    for s in (0, 4, 16, 24, 32, 48, 64):
        for d in (12, 16):
            for low, high in ((8, 11), (2, 9), (0, 7)):
                add(s, d, 0 if s else 2, 2, 0, 9, 8, low, high)
    # Identical palettes leave the line alone; the test passes the source one twice.
    for s in range(1, 9):
        add(s, s, 0, 0, 1 | 4, 9)
    # Refusals.
    add(8, 24, 0, 2, 0, 3)
    add(8, 16, 0, 5, 0, 3)
    add(24, 24, 2, 1, 0, 3)
    add(32, 24, 0, 5, 0, 3)
    add(24, 8, 5, 5, 0, 3)
    add(48, 32, 5, 5, 0, 3)
    return cases


def check_gray_against_pillow():
    rng = Rng(77)
    data = rng.fill(3 * 4096)
    img = Image.frombytes('RGB', (4096, 1), bytes(data))
    ref = img.convert('L', matrix=(0.25, 0.625, 0.125, 0)).tobytes()
    model = bytes(gray(data[3 * i], data[3 * i + 1], data[3 * i + 2]) for i in range(4096))
    if ref != model:
        sys.exit('gray rule differs from Pillow')
    return data, ref


# ------------------------------------------------------------ ditherer model
KERNELS = {
    1: (16, [(0, 1, 7), (1, -1, 3), (1, 0, 5), (1, 1, 1)]),
    2: (42, [(0, 1, 8), (0, 2, 4), (1, -2, 2), (1, -1, 4), (1, 0, 8), (1, 1, 4), (1, 2, 2),
             (2, -2, 1), (2, -1, 2), (2, 0, 4), (2, 1, 2), (2, 2, 1)]),
    3: (32, [(0, 1, 8), (0, 2, 4), (1, -2, 2), (1, -1, 4), (1, 0, 8), (1, 1, 4), (1, 2, 2)]),
    4: (32, [(0, 1, 5), (0, 2, 3), (1, -2, 2), (1, -1, 4), (1, 0, 5), (1, 1, 4), (1, 2, 2),
             (2, -1, 2), (2, 0, 3), (2, 1, 2)]),
    5: (200, [(0, 2, 32), (1, -3, 12), (1, -1, 26), (1, 1, 30), (1, 3, 16), (2, -2, 12), (2, 0, 26),
              (2, 2, 12), (3, -3, 5), (3, -1, 12), (3, 1, 12), (3, 3, 5)]),
    6: (48, [(0, 1, 7), (0, 2, 5), (1, -2, 3), (1, -1, 5), (1, 0, 7), (1, 1, 5), (1, 2, 3),
             (2, -2, 1), (2, -1, 3), (2, 0, 5), (2, 1, 3), (2, 2, 1)]),
}
BAYER = [[0, 128, 32, 160, 8, 136, 40, 168], [192, 64, 224, 96, 200, 72, 232, 104],
         [48, 176, 16, 144, 56, 184, 24, 152], [236, 112, 208, 80, 244, 120, 216, 88],
         [12, 140, 44, 172, 4, 132, 36, 164], [204, 76, 232, 108, 196, 68, 228, 100],
         [60, 188, 28, 156, 52, 180, 20, 148], [248, 124, 220, 92, 240, 116, 212, 84]]
CLUSTER = [[112, 40, 72, 104, 144, 176, 208, 136], [88, 8, 16, 48, 192, 232, 240, 168],
           [56, 24, 0, 80, 160, 224, 248, 200], [96, 64, 32, 120, 128, 216, 184, 152],
           [148, 180, 212, 140, 116, 44, 76, 108], [196, 236, 244, 172, 92, 12, 20, 52],
           [164, 228, 252, 204, 60, 28, 4, 84], [132, 220, 188, 156, 100, 68, 36, 124]]
CUBE = [((i // 36) * 51, (i // 6 % 6) * 51, (i % 6) * 51) for i in range(216)] + [(0, 0, 0)] * 40


def clamp(v):
    return max(0, min(255, v))


def tdiv(a, b):
    return int(a / b) if a >= 0 else -int(-a / b)


def match(kind, pal, cache, r, g, b):
    if kind == 2:
        return gray(r, g, b) >> 7
    if kind == 3:
        return gray(r, g, b) >> 6
    if kind == 4:
        return ((r >> 7) << 2) | ((g >> 7) << 1) | (b >> 7)
    if kind == 5:
        v = (r >> 7) | ((g >> 7) << 1) | ((b >> 7) << 2)
        return v + 8 if v else 0
    if kind == 6:
        return ((r & 0xC0) >> 3) | ((g & 0xC0) >> 5) | ((b & 0x80) >> 7)
    if kind == 7:
        return ((r & 0xC0) >> 2) | ((g & 0xC0) >> 4) | ((b & 0xC0) >> 6)
    if kind == 8:
        return ((r & 0xC0) >> 1) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6)
    if kind == 9:
        return (r & 0xE0) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6)
    if kind == 10:
        return (r // 51) * 36 + (g // 51) * 6 + b // 51
    usable = [(i, c) for i, c in enumerate(pal)]
    key = ((r & 0xF8) << 7) | ((g & 0xF8) << 2) | ((b & 0xF8) >> 3)
    if key not in cache:
        pos = nearest([c for _, c in usable], r & 0xF8, g & 0xF8, b & 0xF8)
        cache[key] = usable[pos][0]
    return cache[key]


def ordered_offset(kind, dbits, m):
    div = {0: dbits, 3: 2, 4: 3, 6: 5, 7: 6, 8: 7, 9: 8, 10: 6}.get(kind)
    if div is None:
        return 0
    return tdiv(m, div) - {1: 128, 2: 64, 3: 42, 4: 32, 5: 25, 6: 21, 7: 18, 8: 16}[div]


def dither_image(img, width, height, method, kind, pal, dbits):
    """img: rows of (r, g, b); returns packed destination lines."""
    cache = {}
    # seed: the first colour of each 5-5-5 cell wins
    if kind == 0:
        for i, c in enumerate(pal):
            key = ((c[0] & 0xF8) << 7) | ((c[1] & 0xF8) << 2) | (c[2] >> 3)
            cache.setdefault(key, i)
    acc = {}
    lines = []
    for y in range(height):
        idx = []
        for x in range(width):
            r, g, b = img[y][x]
            if method in KERNELS:
                div, weights = KERNELS[method]
                e = acc.get((y, x), (0, 0, 0))
                r, g, b = clamp(r + tdiv(e[0], div)), clamp(g + tdiv(e[1], div)), clamp(b + tdiv(e[2], div))
                i = match(kind, pal, cache, r, g, b)
                q = pal[i]
                err = (r - q[0], g - q[1], b - q[2])
                for dy, dx, w in weights:
                    if 0 <= x + dx < width:
                        a = acc.get((y + dy, x + dx), (0, 0, 0))
                        acc[(y + dy, x + dx)] = tuple(a[k] + err[k] * w for k in range(3))
            elif method in (7, 8):
                m = (BAYER if method == 7 else CLUSTER)[y & 7][x & 7]
                if kind == 2:
                    i = 1 if gray(r, g, b) > m else 0
                elif kind == 5:
                    i = (1 if r > m else 0) | (2 if g > m else 0) | (4 if b > m else 0)
                    i = i + 8 if i else 0
                else:
                    o = ordered_offset(kind, dbits, m)
                    i = match(kind, pal, cache, clamp(r + o), clamp(g + o), clamp(b + o))
            else:
                i = match(kind, pal, cache, r, g, b)
            idx.append(i)
        ln = Line(bytes(Rng(1000 + y).fill(line_bytes(dbits, width) + GUARD)))
        ln.write(dbits if dbits < 8 else 8, idx)
        lines.append(bytes(ln.b))
    return lines


def make_dither():
    width, height = 9, 5
    rng = Rng(4242)
    img = [[(rng.byte(), rng.byte(), rng.byte()) for _ in range(width)] for _ in range(height)]
    custom = random_palette(9003)[:8]
    setups = [
        # (name, kind, palette given to the state (None: fixed), colours, destination bits)
        ('fixed2', 2, fixed_palette(1), 2, 1),
        ('fixed4', 3, fixed_palette(2), 4, 2),
        ('fixed8', 4, fixed_palette(3), 8, 3),
        ('fixed16', 5, fixed_palette(4), 16, 4),
        ('fixed32', 6, fixed_palette(5), 32, 5),
        ('fixed64', 7, fixed_palette(6), 64, 6),
        ('fixed128', 8, fixed_palette(7), 128, 7),
        ('fixed256', 9, fixed_palette(8), 256, 8),
        ('cube216', 10, CUBE, 256, 8),
        ('custom8', 0, custom, 8, 3),
    ]
    out = []
    for name, kind, pal, colours, dbits in setups:
        for method in range(9):
            out.append((name, method, dbits, dither_image(img, width, height, method, kind, pal, dbits)))
    return width, height, img, custom, out


def main():
    gray_data, gray_ref = check_gray_against_pillow()
    cases = make_rows()
    with open(os.path.join(HERE, 'golden_rows.inc'), 'w') as f:
        f.write('// Generated by make_golden.py (numpy model of the pixel formats). Do not edit.\n')
        f.write('// s, d, sorder, dorder, palettes, lut, flags, low, high, n, size, rc, bytes\n')
        for c in cases:
            f.write('{%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %s},\n' % (c[:12] + (cstr(c[12]),)))
    width, height, img, custom, dith = make_dither()
    with open(os.path.join(HERE, 'golden_dither.inc'), 'w') as f:
        f.write('// Generated by make_golden.py (Python model of the ditherer). Do not edit.\n')
        f.write('// setup, method, destination bits, lines (each line then %d guard bytes)\n' % GUARD)
        for name, method, dbits, lines in dith:
            f.write('{"%s", %d, %d, {%s}},\n' % (name, method, dbits, ', '.join(cstr(l) for l in lines)))
    with open(os.path.join(HERE, 'golden_gray.inc'), 'w') as f:
        f.write('// Generated by make_golden.py: Pillow convert("L", matrix=(0.25, 0.625, 0.125, 0))\n')
        f.write('// of 4096 RGB pixels from xorshift seed 77.\n')
        f.write(cstr(gray_ref) + '\n')
    print(len(cases), 'row cases,', len(dith), 'dither cases')


if __name__ == '__main__':
    main()
