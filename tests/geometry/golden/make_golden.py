#!/usr/bin/python3
"""Makes the golden data of the resizing tests (resize_golden.inc).

Three kinds of reference, none of them the product's code:
- numpy: nearest-neighbour index maps by floor indexing, and block means of
  integer-factor reductions (truncated per axis, across first, as the
  resampler averages lines that are already averaged across);
- a literal transcription of the resampling rules, step by step as they are
  written (band loop with 1/1024 weights, interval stepping with quotient,
  remainder and carry, the four-line window spline), with numpy.float32 for
  the spline quantities and Python floats (doubles) for the weighted sums;
- Pillow: resize(BOX) for integer factors, and BILINEAR through an affine
  transform that samples the positions the linear rule samples, each with
  the tolerance that the rules' truncation allows.

Run with Debian's python3-numpy and python3-pil:
    /usr/bin/python3 tests/geometry/golden/make_golden.py
The test fills every source from the same xorshift generator, so only the
expected bytes are stored.
"""
import importlib.util
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
f32 = np.float32


def _colour_golden():
    """The xorshift generator is the colour goldens' own."""
    path = os.path.join(HERE, '..', '..', 'colour', 'golden', 'make_golden.py')
    found = importlib.util.spec_from_file_location('colour_golden', path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


Rng = _colour_golden().Rng


# Formats: bits per pixel -> (channels, bytes per sample).
FORMATS = {8: (1, 1), 24: (3, 1), 48: (3, 2)}


def source_image(w, h, bits, seed):
    """(h, w, channels) samples, filled line by line as the test fills them."""
    ch, sb = FORMATS[bits]
    rng = Rng(seed)
    raw = bytes(rng.byte() for _ in range(w * h * ch * sb))
    dt = np.uint8 if sb == 1 else np.dtype('<u2')
    return np.frombuffer(raw, dt).reshape(h, w, ch).astype(np.int64)


def to_bytes(img, bits):
    _, sb = FORMATS[bits]
    dt = np.uint8 if sb == 1 else np.dtype('<u2')
    return img.astype(dt).tobytes()


# ------------------------------------------------------------- the rules
def area_row(pix, S, D, top):
    q = S // D
    f = ((S * 1024 + D // 2) // D) & 1023
    b, wb, e, we, p = 1, 1024, q, f, 0
    out = []
    for _ in range(D):
        first = pix[min(p, S - 1)] * wb
        full, m = 0, 0
        for _k in range(b, e):
            p += 1
            full += pix[p]
            m += 1
        p += 1
        T = m * 1024 + wb
        if e < S:
            first += pix[p] * we
            T += we
        out.append(min((full * 1024 + first) // T, top))
        b = e + 1
        wb = 1024 - we
        e += q
        we += f
        if we > 1023:
            we -= 1024
            e += 1
        e = min(e, S)
    return out


def linear_row(pix, S, D, top, copies_less):
    q, r = D // S, D % S
    out = []
    right, ptr, s, a, first = pix[0], 1, 0, 0, True
    while len(out) < D:
        if s == 0:
            left = right
            p = q
            a += r
            if a >= S:
                a -= S
                p = q + 1
            if ptr < S:
                right = pix[ptr]
                ptr += 1
            d = right - left
            Q = d // p
            R = d - Q * p
            val, carry = left, 0
            if first:
                first = False
                left_after = D - len(out) - 1 - copies_less
                out += [left] * max(0, min(p // 2, left_after))
            out.append(val)
            s = p
        else:
            val = (val + Q) % (top + 1)
            carry += R
            if carry >= p:
                carry -= p
                val += 1
            out.append(val)
        s -= 1
    return out[:D]


def spline_derivatives(y):
    n = len(y)
    M = [f32(0)] * n
    U = [f32(0)] * n
    if n <= 2:
        return M
    for i in range(1, n - 1):
        d = 6 * (y[i + 1] - 2 * y[i] + y[i - 1])
        if d != 0:
            M[i] = f32(-1) / (M[i - 1] + f32(4))
            U[i] = (U[i - 1] - f32(d)) * M[i]
        else:
            M[i] = f32(0)
            U[i] = f32(0)
    M[n - 1] = f32(0)
    for i in range(n - 2, 0, -1):
        M[i] = M[i] * M[i + 1] + U[i]
    return M


def cubic_value(A, B, MA, MB, t, top):
    a = f32(1) - t
    a3 = (a * a * a - a) / f32(6)
    b3 = (t * t * t - t) / f32(6)
    v = float(A) * float(a) + float(B) * float(t) + float(MA) * float(a3) + float(MB) * float(b3) + 0.5
    v = int(v)
    return 0 if v < 0 else top if v > top else v


def cubic_row(pix, S, D, top):
    M = spline_derivatives(pix)
    ratio = f32(S) / f32(D)
    t = f32(0)
    li, ri = 0, min(1, S - 1)
    copies = int(f32(0.5) / ratio)
    out = []
    while len(out) < D:
        out.append(pix[li] if t <= 0 else cubic_value(pix[li], pix[ri], M[li], M[ri], t, top))
        if len(out) == 1:
            for _ in range(copies):
                if len(out) < D:
                    out.append(out[0])
        t = f32(t + ratio)
        if t >= 1:
            t = f32(t - f32(1))
            li = ri
            if ri + 1 < S:
                ri += 1
    return out


def rows_across(img, W, method, top, copies_less):
    h, w, ch = img.shape
    out = np.zeros((h, W, ch), np.int64)
    for y in range(h):
        for c in range(ch):
            pix = [int(v) for v in img[y, :, c]]
            if W < w:
                out[y, :, c] = area_row(pix, w, W, top)
            elif method == 'cubic':
                out[y, :, c] = cubic_row(pix, w, W, top)
            else:
                out[y, :, c] = linear_row(pix, w, W, top, copies_less)
    return out


def area_down(rows, H, top):
    Sh = rows.shape[0]
    q = Sh // H
    f = ((Sh * 1024 + H // 2) // H) & 1023
    b, wb, e, we, n = 1, 1024, q, f, 0
    out = []
    for _ in range(H):
        P = rows[min(n, Sh - 1)] * wb
        n += 1
        m, F = 0, 0
        for _k in range(b, e):
            F = F + rows[n]
            n += 1
            m += 1
        A = rows[min(n, Sh - 1)]
        T = m * 1024 + wb
        if e < Sh:
            P = P + A * we
            T += we
        out.append(np.minimum((F * 1024 + P) // T, top))
        b = e + 1
        wb = 1024 - we
        e += q
        we += f
        if we > 1023:
            we -= 1024
            e += 1
        e = min(e, Sh)
    return np.array(out)


def linear_down(rows, H, top):
    Sh = rows.shape[0]
    qv, rv = H // Sh, H % Sh
    c, s, first = 0, 0, True
    B = rows[0].copy()
    n = 1
    out = [None] * H
    y = 0
    while y < H:
        if s == 0:
            A = B.copy()
            p = qv
            c += rv
            if c >= Sh:
                c -= Sh
                p = qv + 1
            if n < Sh:
                B = rows[n].copy()
                n += 1
            else:
                B = A.copy()
            d = B - A
            Q = d // p
            R = d - Q * p
            E = np.zeros_like(A)
            if first:
                first = False
                for _ in range(p // 2):
                    if y > H - 2:
                        break
                    out[y] = A.copy()
                    y += 1
            out[y] = A.copy()
            s = p - 1
        else:
            A = (A + Q) % (top + 1)
            E = E + R
            carry = E >= p
            E = np.where(carry, E - p, E)
            A = np.where(carry, A + 1, A)
            out[y] = A.copy()
            s -= 1
        y += 1
    return np.array(out)


def column_derivatives(g0, g1, g2, g3):
    d1 = (g0 + g2 - 2 * g1).astype(np.float32)
    d2 = ((g1 + g3 - 2 * g2) * 6).astype(np.float32)
    m1 = d1 * f32(1.5)
    m2 = (d2 - m1) * f32(0.266667)
    m1 = m1 - m2 / f32(4)
    return m1, m2


def interpolate_line(A, B, MA, MB, t, top):
    if t <= 0:
        return A.copy()
    a = f32(1) - t
    a3 = (a * a * a - a) / f32(6)
    b3 = (t * t * t - t) / f32(6)
    v = (A.astype(np.float64) * float(a) + B.astype(np.float64) * float(t) + MA.astype(np.float64) * float(a3) +
         MB.astype(np.float64) * float(b3) + 0.5)
    v = np.trunc(v).astype(np.int64)
    return np.clip(v, 0, top)


def cubic_down(rows, H, top):
    Sh = rows.shape[0]
    G = [rows[0], rows[0], rows[min(1, Sh - 1)], rows[min(2, Sh - 1)]]
    n = min(3, Sh)
    M1, M2 = column_derivatives(*G)
    step = f32(Sh) / f32(H)
    t = f32(0)
    out = [None] * H
    y = 0
    while y < H:
        line = interpolate_line(G[1], G[2], M1, M2, t, top)
        t = f32(t + step)
        if t >= 1:
            t = f32(t - f32(1))
            G = [G[1], G[2], G[3], rows[n] if n < Sh else G[3]]
            n += 1
            M1, M2 = column_derivatives(*G)
        out[y] = line
        if y == 0:
            for _ in range(int(f32(0.5) / step)):
                if y + 1 < H:
                    y += 1
                    out[y] = line
        y += 1
    return np.array(out)


def resample_model(img, W, H, bits, method):
    top = 255 if FORMATS[bits][1] == 1 else 65535
    # The 8-bit gray ramp works in 24-bit colour (3 channels of 8 bits); 16-bit
    # samples take one copy fewer at the line start.
    copies_less = 1 if FORMATS[bits][1] == 2 else 0
    rows = rows_across(img, W, method, top, copies_less)
    if H < img.shape[0]:
        return area_down(rows, H, top)
    if method == 'cubic':
        return cubic_down(rows, H, top)
    return linear_down(rows, H, top)


# ------------------------------------------------------------- numpy references
def block_mean(img, fx, fy):
    """Integer-factor reduction: truncated means across, then down."""
    h, w, ch = img.shape
    across = img.reshape(h, w // fx, fx, ch).sum(axis=2) // fx
    return across.reshape(h // fy, fy, w // fx, ch).sum(axis=1) // fy


def nearest_map(S, D):
    return (np.arange(D, dtype=np.int64) * S // D).tolist()


# ------------------------------------------------------------- Pillow references
def pillow_mode(bits):
    return {8: 'L', 24: 'RGB'}[bits]


def pil_image(img, bits):
    a = img.astype(np.uint8)
    return Image.fromarray(a[:, :, 0] if bits == 8 else a, pillow_mode(bits))


def pil_array(im, bits):
    a = np.asarray(im).astype(np.int64)
    return a.reshape(a.shape[0], a.shape[1], FORMATS[bits][0])


def linear_affine(img, k, bits):
    """Pillow's bilinear at the positions of the linear rule for a whole
    factor k: destination x >= k // 2 samples source (x - k // 2) / k."""
    h, w, _ = img.shape
    c = k // 2
    a = 1.0 / k
    b = 0.5 - (0.5 + c) / k
    im = pil_image(img, bits).transform((w * k, h * k), Image.AFFINE, (a, 0, b, 0, a, b), Image.BILINEAR)
    return pil_array(im, bits)


# ------------------------------------------------------------- output
def hexs(b):
    return b.hex()


def c_string(s, indent='     '):
    parts = [s[i:i + 100] for i in range(0, len(s), 100)] or ['']
    return '\n'.join(indent + '"' + p + '"' for p in parts)


def main():
    out = ['// Generated by make_golden.py; do not edit.', '']

    # Nearest-neighbour index maps.
    maps = [(3, 6), (6, 3), (5, 3), (7, 16), (16, 7), (100, 37), (37, 100), (1, 5), (5, 1), (13, 13)]
    for i, (S, D) in enumerate(maps):
        m = nearest_map(S, D)
        out.append('static const uint16_t kNearestMap%d[] = {%s};' % (i, ', '.join(map(str, m))))
    out.append('struct NearestMapCase {\n    uint32_t source, dest;\n    const uint16_t* map;\n};')
    out.append('static const NearestMapCase kNearestMaps[] = {')
    for i, (S, D) in enumerate(maps):
        out.append('    {%d, %d, kNearestMap%d},' % (S, D, i))
    out.append('};\n')

    # Exact cases: block means and the literal rules.
    out.append('struct ExactCase {\n    const char* name;\n    int32_t w, h, W, H, bits;\n    uint32_t flags, seed;\n'
               '    const char* expected;\n};')
    out.append('static const ExactCase kExactCases[] = {')
    blocks = [(24, 18, 2, 2, 8, 11), (24, 18, 3, 3, 8, 12), (24, 24, 4, 4, 8, 13), (24, 18, 2, 3, 24, 14),
              (24, 18, 3, 2, 48, 15), (30, 20, 5, 4, 24, 16), (96, 8, 2, 2, 8, 17), (96, 8, 2, 2, 24, 18),
              (96, 8, 4, 2, 8, 19)]
    for (w, h, fx, fy, bits, seed) in blocks:
        img = source_image(w, h, bits, seed)
        exp = block_mean(img, fx, fy)
        out.append('    {"numpy block mean %dx%d /%d,%d at %d bits", %d, %d, %d, %d, %d, 2, %d,\n%s},' %
                   (w, h, fx, fy, bits, w, h, w // fx, h // fy, bits, seed, c_string(hexs(to_bytes(exp, bits)))))
    rules = [(37, 29, 15, 11, 8, 'linear', 21), (37, 29, 15, 11, 24, 'linear', 22), (37, 29, 15, 11, 48, 'linear', 23),
             (13, 9, 31, 22, 8, 'linear', 24), (13, 9, 31, 22, 24, 'linear', 25), (13, 9, 31, 22, 48, 'linear', 26),
             (13, 29, 31, 11, 24, 'linear', 27), (37, 9, 15, 22, 24, 'linear', 28), (16, 12, 32, 24, 8, 'linear', 29),
             (13, 9, 31, 22, 8, 'cubic', 31), (13, 9, 31, 22, 24, 'cubic', 32), (13, 9, 31, 22, 48, 'cubic', 33),
             (13, 29, 31, 11, 24, 'cubic', 34), (37, 9, 15, 22, 24, 'cubic', 35), (16, 12, 32, 24, 8, 'cubic', 36),
             (1, 1, 5, 3, 24, 'cubic', 37), (2, 3, 7, 1, 48, 'cubic', 38), (5100, 2, 4000, 2, 8, 'linear', 39),
             (61, 5, 113, 13, 8, 'linear', 40), (61, 5, 113, 13, 8, 'cubic', 41), (113, 13, 61, 5, 8, 'linear', 42)]
    for (w, h, W, H, bits, method, seed) in rules:
        img = source_image(w, h, bits, seed)
        exp = resample_model(img, W, H, bits, method)
        flags = 4 if method == 'cubic' else 2
        out.append('    {"%s rules %dx%d to %dx%d at %d bits", %d, %d, %d, %d, %d, %d, %d,\n%s},' %
                   (method, w, h, W, H, bits, w, h, W, H, bits, flags, seed, c_string(hexs(to_bytes(exp, bits)))))
    out.append('};\n')

    # Pillow cases: expected bytes and the allowed difference ours - Pillow.
    out.append('struct PillowCase {\n    const char* name;\n    int32_t w, h, W, H, bits;\n    uint32_t seed;\n'
               '    int32_t margin;  // border pixels left out\n    int32_t low, high;  // allowed ours - Pillow\n'
               '    const char* expected;\n};')
    out.append('static const PillowCase kPillowCases[] = {')
    # BOX, whole factors: both passes truncate where Pillow rounds, so ours is
    # 0 to 2 below.
    for (w, h, f, bits, seed) in [(64, 48, 2, 8, 41), (64, 48, 2, 24, 42), (60, 45, 3, 8, 43), (60, 45, 3, 24, 44),
                                  (64, 64, 4, 24, 45)]:
        img = source_image(w, h, bits, seed)
        pil = pil_array(pil_image(img, bits).resize((w // f, h // f), Image.BOX), bits)
        ours = block_mean(img, f, f)
        d = ours - pil
        assert d.min() >= -2 and d.max() <= 0, (w, h, f, bits, d.min(), d.max())
        out.append('    {"Pillow BOX %dx%d /%d at %d bits", %d, %d, %d, %d, %d, %d, 0, -2, 0,\n%s},' %
                   (w, h, f, bits, w, h, w // f, h // f, bits, seed, c_string(hexs(to_bytes(pil, bits)))))
    # BILINEAR at the rule's positions (away from the border, where Pillow
    # fills outside the image): two truncating passes against one rounding.
    for (w, h, k, bits, seed) in [(20, 15, 2, 8, 51), (20, 15, 2, 24, 52), (16, 12, 3, 8, 53), (16, 12, 4, 24, 54)]:
        img = source_image(w, h, bits, seed)
        pil = linear_affine(img, k, bits)
        ours = resample_model(img, w * k, h * k, bits, 'linear')
        margin = 2 * k
        d = (ours - pil)[margin:-margin, margin:-margin]
        assert d.min() >= -2 and d.max() <= 1, (w, h, k, bits, d.min(), d.max())
        out.append('    {"Pillow BILINEAR %dx%d x%d at %d bits", %d, %d, %d, %d, %d, %d, %d, -2, 1,\n%s},' %
                   (w, h, k, bits, w, h, w * k, h * k, bits, seed, margin, c_string(hexs(to_bytes(pil, bits)))))
    out.append('};\n')

    with open(os.path.join(HERE, 'resize_golden.inc'), 'w') as fh:
        fh.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
