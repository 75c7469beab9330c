#!/usr/bin/python3
"""Makes the reference data of the geometry tests in the folder given.

rotate_*.raw: Pillow's affine transform (nearest neighbour) of a 1000 x 1000
picture, with the canvas and centre of the rotation by any angle: the
internal counter-clockwise angle, sine and cosine from the 16384-scaled
table, the canvas from the turned corners in single precision. Each file is
u32 width, u32 height, then the rows as Pillow's tobytes() gives them.

combine.raw: numpy's results of combining one bitmap into another: the 16
byte operations on packed pixels (1, 4, 8 bits, rectangles at odd bit
offsets) and the arithmetic operations on samples (2, 4, 8, 24, 32 and 48
bits, 5-5-5 colour, 16-bit gray through a 12-bit window), operands and
results as stored or inverted.

Run with Debian's python3-numpy and python3-pil:
    /usr/bin/python3 tests/geometry/references/make_references.py OUTDIR
"""
import math
import os
import struct
import sys

import numpy as np
from PIL import Image

F = np.float32
SIZE = 1000


# ------------------------------------------------------------------ rotation
def sine_table():
    return [int(math.floor(16384.0 * math.sin(i / 100.0 * math.pi / 180.0) + 0.5)) for i in range(9001)]


T = sine_table()


def lookup_sine(a):
    if a <= 9000:
        return T[a]
    if a <= 18000:
        return T[18000 - a]
    if a <= 27000:
        return -T[a - 18000]
    return -T[36000 - a]


def lookup_cosine(a):
    if a <= 9000:
        return T[9000 - a]
    if a <= 18000:
        return -T[a - 9000]
    if a <= 27000:
        return -T[27000 - a]
    return T[a - 27000]


def rotated_bounds(w, h, cx, cy, a):
    s = F(lookup_sine(a)) / F(16384)
    c = F(lookup_cosine(a)) / F(16384)
    xs, ys = [], []
    for (px, py) in ((0, 0), (w, 0), (w, h), (0, h)):
        dx = F(px) - cx
        dy = F(py) - cy
        xs.append(dx * c + dy * s + cx)
        ys.append(-dx * s + dy * c + cy)
    return min(xs), min(ys), max(xs), max(ys)


def canvas(w, h, a, grow):
    """Canvas size, source centre and canvas centre, as the rotation has them."""
    cx, cy = F(w) / F(2), F(h) / F(2)
    if not grow:
        return w, h, cx, cy, cx, cy
    x0, y0, x1, y1 = rotated_bounds(w, h, cx, cy, a)
    cw = int(F(x1 - x0) + F(0.6))
    ch = int(F(y1 - y0) + F(0.6))
    return cw, ch, cx, cy, cx - x0, cy - y0


def picture(mode):
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.int64)
    r = (x ^ y) & 255
    g = (x * 7 + y * 3) & 255
    b = ((x * y) >> 3) & 255
    if mode == 'RGB':
        return Image.fromarray(np.dstack([r, g, b]).astype(np.uint8), 'RGB')
    if mode == 'L':
        return Image.fromarray(g.astype(np.uint8), 'L')
    return Image.fromarray((((x // 3) ^ (y // 5)) & 1).astype(np.uint8) * 255, 'L').convert('1', dither=Image.Dither.NONE)


def rotation(out):
    # (mode, angle as the caller gives it, rotate flags, fill)
    cases = [('RGB', 300, 0, (0x12, 0x34, 0x56)), ('RGB', 300, 1, (0x12, 0x34, 0x56)),
             ('RGB', 4500, 1, (255, 255, 255)), ('RGB', -13333, 0, (1, 2, 3)),
             ('L', 2000, 1, 77), ('L', 31000, 0, 200),
             ('1', 700, 1, 255), ('1', -4100, 0, 0)]
    for mode, angle, flags, fill in cases:
        a = (-angle) % 36000
        cw, ch, cx, cy, ncx, ncy = canvas(SIZE, SIZE, a, flags & 1)
        cf = float(F(lookup_cosine(a)) / F(16384))
        sf = float(F(lookup_sine(a)) / F(16384))
        cx, cy, ncx, ncy = float(cx), float(cy), float(ncx), float(ncy)
        data = (cf, -sf, cx - ncx * cf + ncy * sf, sf, cf, cy - ncx * sf - ncy * cf)
        im = picture(mode).transform((cw, ch), Image.Transform.AFFINE, data, resample=Image.Resampling.NEAREST,
                                     fillcolor=fill)
        bits = {'RGB': 24, 'L': 8, '1': 1}[mode]
        name = 'rotate_%d_%d_%d.raw' % (bits, angle, flags)
        with open(os.path.join(out, name), 'wb') as f:
            f.write(struct.pack('<II', cw, ch))
            f.write(im.tobytes())


# ------------------------------------------------------------------ combining
def row_bytes(w, bits):
    return (w * bits + 7) // 8


def unpack(rows, w, bits):
    """Pixel values of tightly packed rows (h x row_bytes) as int64 (h x w)."""
    h = rows.shape[0]
    if bits < 8:
        b = np.unpackbits(rows, axis=1)[:, :w * bits].reshape(h, w, bits)
        weights = 1 << np.arange(bits - 1, -1, -1)
        return (b * weights).sum(axis=2).astype(np.int64)
    unit = bits // 8
    if bits in (16, 48, 64):
        return rows.view('<u2').astype(np.int64).reshape(h, w, unit // 2)
    return rows.astype(np.int64).reshape(h, w, unit)


def pack(values, w, bits):
    h = values.shape[0]
    if bits < 8:
        v = values.reshape(h, w, 1)
        b = ((v >> np.arange(bits - 1, -1, -1)) & 1).astype(np.uint8).reshape(h, w * bits)
        return np.packbits(b, axis=1)[:, :row_bytes(w, bits)]
    if bits in (16, 48, 64):
        return values.astype('<u2').reshape(h, -1).view(np.uint8)
    return values.astype(np.uint8).reshape(h, -1)


ROPS = {
    0: lambda s, d, M: 0 * d, 1: lambda s, d, M: ~(s | d) & M, 2: lambda s, d, M: d & ~s & M,
    3: lambda s, d, M: ~s & M, 4: lambda s, d, M: s & ~d & M, 5: lambda s, d, M: ~d & M,
    6: lambda s, d, M: s ^ d, 7: lambda s, d, M: ~(s & d) & M, 8: lambda s, d, M: s & d,
    9: lambda s, d, M: ~(s ^ d) & M, 10: lambda s, d, M: d, 11: lambda s, d, M: (d | ~s) & M,
    12: lambda s, d, M: s, 13: lambda s, d, M: (s | ~d) & M, 14: lambda s, d, M: s | d, 15: lambda s, d, M: M + 0 * d,
}

# Flag words whose truth table is each nibble (operands and result fields).
ROP_FLAGS = {0: 0x2000, 1: 0x1100, 2: 0x0001, 3: 0x0121, 4: 0x0010, 5: 0x0112, 6: 0x0200, 7: 0x1000,
             8: 0x0000, 9: 0x1200, 10: 0x0302, 11: 0x0101, 12: 0x0120, 13: 0x0110, 14: 0x0100, 15: 0x3000}


def arith(op, d, s, M):
    d = d.astype(np.uint64)
    s = s.astype(np.uint64)
    M = np.uint64(M)
    one = np.uint64(1)
    if op == 3:
        return np.minimum(d + s, M)
    if op == 4:
        return np.where(d > s, d - s, 0)
    if op == 5:
        return np.where(s > d, s - d, 0)
    if op == 6:
        return s * d // M
    if op == 7:
        return np.where(s == 0, M, np.minimum(d * M // np.maximum(s, one), M))
    if op == 8:
        return np.where(d == 0, M, np.minimum(s * M // np.maximum(d, one), M))
    if op == 9:
        return (s + d) // 2
    if op == 10:
        return np.minimum(s, d)
    return np.maximum(s, d)


def combine(out):
    cases = []
    rng = np.random.default_rng(7)

    def add_case(bits, order, flags, low, high, dw, dh, sw, sh, x, y, w, h, sx, sy, fn):
        drows = rng.integers(0, 256, (dh, row_bytes(dw, bits)), dtype=np.uint8)
        srows = rng.integers(0, 256, (sh, row_bytes(sw, bits)), dtype=np.uint8)
        if bits == 48 and flags & 0xF00 == 0x600:
            # Samples near the top of the range: products beyond 32 bits.
            drows = (drows.view('<u2') | 0xF000).view(np.uint8).reshape(dh, -1)
            srows = (srows.view('<u2') | 0xF000).view(np.uint8).reshape(sh, -1)
        dv, sv = unpack(drows, dw, bits), unpack(srows, sw, bits)
        res = dv.copy()
        res[y:y + h, x:x + w] = fn(sv[sy:sy + h, sx:sx + w], dv[y:y + h, x:x + w])
        cases.append(struct.pack('<IIIiiIIIIiiiiii', bits, order, flags, low, high, dw, dh, sw, sh,
                                 x, y, w, h, sx, sy) + drows.tobytes() + srows.tobytes() +
                     pack(res, dw, bits).tobytes())

    # Byte operations on packed pixels, the rectangle at odd bit offsets.
    for bits, geo in ((1, (61, 3, 50, 4, 3, 1, 40, 2, 5, 1)), (4, (13, 2, 15, 2, 1, 0, 9, 2, 4, 0)),
                      (8, (40, 2, 40, 3, 0, 0, 40, 2, 0, 1))):
        M = (1 << bits) - 1
        for nibble, flags in ROP_FLAGS.items():
            f = ROPS[nibble]
            add_case(bits, 0, flags, -1, -1, *geo, lambda s, d, f=f, M=M: f(s, d, M) & M)

    def arithmetic_cases(bits, order, low, high, dw, sw, geo, split):
        for op in range(3, 12):
            for inv in (0x0000, 0x0001, 0x0010, 0x1000, 0x1011):
                flags = (op << 8) | inv
                invs, invd, invr = inv & 1, inv & 0x10, inv & 0x1000

                def fn(s, d, op=op, invs=invs, invd=invd, invr=invr):
                    return split(s, d, lambda dd, ss, M: (
                        lambda r: (~r & M) if invr else r)(arith(op, (~dd & M) if invd else dd,
                                                                 (~ss & M) if invs else ss, M).astype(np.int64)))
                add_case(bits, order, flags, low, high, dw, 2, sw, 2, *geo, fn)

    def samples(M):
        return lambda s, d, f: f(d, s, M)

    for bits in (2, 4, 8, 24, 32, 48):
        arithmetic_cases(bits, 0, -1, -1, 19, 17, (2, 0, 13, 2, 3, 0), samples((1 << min(bits, 8)) - 1
                                                                               if bits != 48 else 65535))

    def fields555(s, d, f):
        s, d = s[..., 0], d[..., 0]
        out = np.zeros_like(d)
        for sh in (0, 5, 10):
            out |= (f((d >> sh) & 31, (s >> sh) & 31, 31) & 31) << sh
        return out[..., None]
    arithmetic_cases(16, 1, -1, -1, 11, 9, (1, 0, 8, 2, 1, 0), fields555)

    # Inversion of 12-bit window values covers all 16 bits: ~v lies above M.
    for op in range(3, 12):
        for inv in (0x0000, 0x0001, 0x0010, 0x0011, 0x1000):
            flags = (op << 8) | inv

            def fn(s, d, op=op, inv=inv):
                s, d = s[..., 0], d[..., 0]
                sv, dv = (s >> 4) & 0xFFF, (d >> 4) & 0xFFF
                if inv & 1:
                    sv = ~sv & 0xFFFF
                if inv & 0x10:
                    dv = ~dv & 0xFFFF
                r = arith(op, dv, sv, 0xFFF).astype(np.int64)
                if inv & 0x1000:
                    r = ~r
                return ((r & 0xFFF) << 4)[..., None]
            add_case(16, 2, flags, 4, 15, 11, 2, 9, 2, 1, 0, 8, 2, 1, 0, fn)

    with open(os.path.join(out, 'combine.raw'), 'wb') as f:
        f.write(b'CMB1' + struct.pack('<I', len(cases)))
        for c in cases:
            f.write(c)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else '.'
    os.makedirs(out, exist_ok=True)
    rotation(out)
    combine(out)


if __name__ == '__main__':
    main()
