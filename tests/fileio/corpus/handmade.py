"""BMP and PCX files written byte by byte, for the layouts no tool writes
(RLE escapes, bit-field masks, OS/2 2.x headers, short palettes, bit planes,
runs across lines, DCX tables out of order), each with its reference from a
model of the format written here: pixels as displayed, top row first.

make_corpus.py calls write_all(path, add_ref) after the tool-made files.
"""
import struct

import numpy as np


def rng_indices(w, h, n, seed):
    return np.random.default_rng(seed).integers(0, n, size=(h, w)).astype(np.uint8)


def random_palette(n, seed):
    return [tuple(int(v) for v in c) for c in np.random.default_rng(seed).integers(0, 256, size=(n, 3))]


def lookup(indices, palette, size=256):
    """RGB of indices; entries past the palette are black."""
    table = np.zeros((size, 3), dtype=np.uint8)
    for i, c in enumerate(palette[:size]):
        table[i] = c
    return table[indices]


# --- BMP ------------------------------------------------------------------

def bmp_file(w, h, bits, data, palette=(), compression=0, header=40, masks=None, masks_after=False,
             colours_used=None, offbits=None, entry=4):
    """A BMP: file header, an info header of `header` bytes, the bit-field
    masks after it when masks_after, the palette (entries of `entry` bytes),
    then data at offbits (default: right after the palette)."""
    if header == 12:
        info = struct.pack("<IHHHH", 12, w, h & 0xFFFF, 1, bits)
    else:
        fields = struct.pack("<IiiHHIIiiII", header, w, h, 1, bits, compression, len(data), 2835, 2835,
                             len(palette) if colours_used is None else colours_used, 0)
        if masks and not masks_after:
            fields += b"".join(struct.pack("<I", m) for m in masks)
        info = fields[:header] + bytes(max(0, header - len(fields)))
    extra = b"".join(struct.pack("<I", m) for m in masks) if masks and masks_after else b""
    pal = b"".join(bytes([b, g, r]) + (b"\0" if entry == 4 else b"") for r, g, b in palette)
    at = 14 + len(info) + len(extra) + len(pal)
    if offbits is not None:
        at = offbits
    body = info + extra + pal
    out = bytearray(b"BM" + struct.pack("<IHHI", 0, 0, 0, at) + body)
    out += bytes(max(0, at - len(out))) + data
    struct.pack_into("<I", out, 2, len(out))
    return bytes(out)


def packed_rows(indices, bits):
    """Bottom-up rows of indices packed at `bits`, each padded to 4 bytes."""
    h, w = indices.shape
    stride = ((w * bits + 31) // 32) * 4
    out = bytearray()
    for y in range(h - 1, -1, -1):
        row = np.zeros(stride * 8 // bits, dtype=np.uint8)
        row[:w] = indices[y]
        bitsarr = np.unpackbits(row[:, None], axis=1)[:, 8 - bits:].reshape(-1)
        out += np.packbits(bitsarr).tobytes()
    return bytes(out)


def rle_decode(data, w, h, bits):
    """Indices of DIB RLE8/RLE4 data: pixels right of the image and rows
    above it are dropped, skipped pixels stay 0; rows bottom-up."""
    img = np.zeros((h, w), dtype=np.uint8)
    x = y = i = 0
    while i + 1 < len(data) and y < h:
        n, v = data[i], data[i + 1]
        i += 2
        if n:
            for k in range(n):
                p = v if bits == 8 else (v >> 4 if k % 2 == 0 else v & 15)
                if x < w:
                    img[y, x] = p
                x += 1
        elif v == 0:
            x, y = 0, y + 1
        elif v == 1:
            break
        elif v == 2:
            if i + 1 >= len(data):
                break
            x, y = x + data[i], y + data[i + 1]
            i += 2
        else:
            nbytes = v if bits == 8 else (v + 1) // 2
            if i + nbytes > len(data):
                break
            for k in range(v):
                p = data[i + k] if bits == 8 else (data[i + k // 2] >> 4 if k % 2 == 0 else data[i + k // 2] & 15)
                if x < w:
                    img[y, x] = p
                x += 1
            i += nbytes + (nbytes & 1)
    return img[::-1]  # displayed: the last stored row on top


def channel(p, mask):
    """A bit field's value scaled to 8 bits: wider fields keep their top 8
    bits, narrower ones stretch to 0..255."""
    if mask == 0:
        return 0
    shift = (mask & -mask).bit_length() - 1
    width = bin(mask).count("1")
    v = (p & mask) >> shift
    if width > 8:
        return v >> (width - 8)
    return v * 255 // ((1 << width) - 1)


def fields_bmp(w, h, bits, masks, seed, header=40, masks_after=True):
    """A bit-field BMP of random pixels and its reference."""
    rng = np.random.default_rng(seed)
    px = rng.integers(0, 1 << bits, size=(h, w), dtype=np.uint64).astype(np.uint32)
    stride = ((w * bits + 31) // 32) * 4
    data = bytearray()
    for y in range(h - 1, -1, -1):
        row = b"".join(struct.pack("<H" if bits == 16 else "<I", int(p)) for p in px[y])
        data += row + bytes(stride - len(row))
    ref = np.zeros((h, w, 3), dtype=np.uint8)
    for y in range(h):
        for x in range(w):
            ref[y, x] = [channel(int(px[y, x]), m) for m in masks[:3]]
    return bmp_file(w, h, bits, bytes(data), compression=3, header=header, masks=masks, masks_after=masks_after), ref


def bmp_cases():
    cases = []
    pal16 = random_palette(16, 1)
    pal256 = random_palette(256, 2)

    # RLE4 with every pixel a run of one: four times the bytes of its rows.
    w, h = 41, 13
    idx = rng_indices(w, h, 16, 3)
    data = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            data += bytes([1, idx[y, x] << 4])
        data += b"\0\0"
    data += b"\0\1"
    cases.append(("bmp_rle4_unit_runs.bmp", bmp_file(w, h, 4, bytes(data), pal16, compression=2),
                  lookup(rle_decode(data, w, h, 4), pal16)))

    # RLE8 with every pixel a run of one and a delta of (0, 0) after each.
    w, h = 23, 9
    idx = rng_indices(w, h, 256, 4)
    data = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            data += bytes([1, idx[y, x], 0, 2, 0, 0])
        data += b"\0\0"
    data += b"\0\1"
    cases.append(("bmp_rle8_unit_runs.bmp", bmp_file(w, h, 8, bytes(data), pal256, compression=1),
                  lookup(rle_decode(data, w, h, 8), pal256)))

    # RLE8 escapes: a short line, deltas right and up, a run past the right
    # edge, an absolute run past it, a delta past the top, no end of bitmap.
    w, h = 19, 11
    data = bytes([5, 7, 0, 0,                     # line 0: five pixels, end of line
                  3, 9, 0, 2, 4, 2, 6, 11,        # line 1: three, a delta 4 right 2 up, six
                  0, 0,                           # end of line 3
                  40, 13, 0, 0,                   # line 4: a run longer than the line
                  2, 14, 0, 5, 1, 2, 3, 4, 5, 0,  # line 5: two, absolute run of five (padded)
                  0, 0, 0, 2, 0, 1,               # line 6, delta 0 right 1 up
                  0, 21] + list(range(30, 51)) + [0,  # line 7: absolute run of 21 past the edge
                  0, 0, 0, 2, 3, 200, 5, 99])     # line 8: a delta far past the top, a run it drops
    cases.append(("bmp_rle8_escapes.bmp", bmp_file(w, h, 8, data, pal256, compression=1),
                  lookup(rle_decode(data, w, h, 8), pal256)))

    # RLE4 escapes: odd absolute runs, a run across the right edge, deltas.
    w, h = 17, 7
    data = bytes([0, 5, 0x12, 0x34, 0x50, 0,      # absolute 5 (3 bytes, padded)
                  7, 0xAB, 0, 0,                  # a run of 7, end of line
                  0, 2, 3, 1, 0, 3, 0xCD, 0xE0,   # delta 3 right 1 up; absolute 3 (2 bytes)
                  30, 0x9F, 0, 0,                 # a run across the edge, end of line
                  0, 2, 16, 0, 3, 0x77,           # delta to the last column, a run over the edge
                  0, 1])
    cases.append(("bmp_rle4_escapes.bmp", bmp_file(w, h, 4, data, pal16, compression=2),
                  lookup(rle_decode(data, w, h, 4), pal16)))

    # A palette of 5 entries (colours used 5) for indices up to 9; one of
    # 256 entries before 16-colour pixels.
    w, h = 13, 6
    idx = rng_indices(w, h, 10, 5)
    cases.append(("bmp_short_palette.bmp", bmp_file(w, h, 8, packed_rows(idx, 8), pal256[:5]),
                  lookup(idx, pal256[:5])))
    idx = rng_indices(w, h, 16, 6)
    cases.append(("bmp_long_palette.bmp", bmp_file(w, h, 4, packed_rows(idx, 4), pal256), lookup(idx, pal256[:16])))

    # 2-bit and a coloured 1-bit bitmap.
    idx = rng_indices(w, h, 4, 7)
    pal4 = random_palette(4, 8)
    cases.append(("bmp_2bit.bmp", bmp_file(w, h, 2, packed_rows(idx, 2), pal4), lookup(idx, pal4)))
    idx = rng_indices(w, h, 2, 9)
    pal2 = [(200, 30, 40), (10, 220, 90)]
    cases.append(("bmp_1bit_colour.bmp", bmp_file(w, h, 1, packed_rows(idx, 1), pal2), lookup(idx, pal2)))

    # OS/2 2.x headers: 64 bytes at 8 bits, 16 bytes at 24 bits.
    idx = rng_indices(w, h, 256, 10)
    cases.append(("bmp_os2v2_64.bmp", bmp_file(w, h, 8, packed_rows(idx, 8), pal256, header=64), lookup(idx, pal256)))
    rgb = np.random.default_rng(11).integers(0, 256, size=(h, w, 3)).astype(np.uint8)
    stride = (w * 3 + 3) & ~3
    data = b"".join(rgb[y, :, ::-1].tobytes() + bytes(stride - 3 * w) for y in range(h - 1, -1, -1))
    cases.append(("bmp_os2v2_16.bmp", bmp_file(w, h, 24, data, header=16), rgb))
    # An OS/2 1.x core header at 4 bits (3-byte palette entries).
    idx = rng_indices(w, h, 16, 12)
    cases.append(("bmp_os2v1_4bit.bmp", bmp_file(w, h, 4, packed_rows(idx, 4), pal16, header=12, entry=3),
                  lookup(idx, pal16)))

    # Top-down 8-bit, and an 8-bit file cut inside its rows (missing rows index 0).
    idx = rng_indices(w, h, 256, 13)
    top = packed_rows(idx[::-1].copy(), 8)
    cases.append(("bmp_topdown_8bit.bmp", bmp_file(w, -h, 8, top, pal256), lookup(idx, pal256)))
    full = packed_rows(idx, 8)
    stride = (w + 3) & ~3
    cut = full[:stride * 2 + 5]
    kept = np.zeros_like(idx)
    kept[h - 2:] = idx[h - 2:]
    kept[h - 3, :5] = idx[h - 3, :5]
    cases.append(("bmp_cut_8bit.bmp", bmp_file(w, h, 8, cut, pal256), lookup(kept, pal256)))

    # Pixel data said to start inside the info header: the rows are read from there.
    w, h = 5, 3
    stride = (w * 3 + 3) & ~3
    f = bytearray(bmp_file(w, h, 24, bytes(stride * h)))
    struct.pack_into("<I", f, 10, 18)
    f += bytes(18 + stride * h - len(f)) if len(f) < 18 + stride * h else b""
    raw = bytes(f[18:18 + stride * h])
    ref = np.zeros((h, w, 3), dtype=np.uint8)
    for y in range(h):
        line = raw[(h - 1 - y) * stride:]
        for x in range(w):
            ref[y, x] = [line[3 * x + 2], line[3 * x + 1], line[3 * x]]
    cases.append(("bmp_data_in_header.bmp", bytes(f), ref))

    # Pixel data said to start past the end of a file whose header says it
    # is longer: a file cut short before its rows, which load as zeros.
    for bits, pal in ((24, ()), (8, pal256)):
        f = bytearray(bmp_file(w, h, bits, b"", pal))
        struct.pack_into("<II", f, 2, len(f) + 4096, 0)
        struct.pack_into("<I", f, 10, len(f) + 16)
        cases.append(("bmp_data_past_end_%d.bmp" % bits, bytes(f), lookup(np.zeros((h, w), dtype=np.uint8), pal256
                                                                          if bits == 8 else [(0, 0, 0)])))

    # Bit fields: 4-4-4 in 16 bits (masks after a 40-byte header), 10-10-10
    # in 32 bits (in a 108-byte header), one mask for all three channels,
    # masks in 52 and 56-byte headers, 5-6-5 with the fields out of order,
    # whole bytes in a scrambled order.
    for name, bits, masks, header, after in [
            ("bmp_fields_444.bmp", 16, (0x0F00, 0x00F0, 0x000F), 40, True),
            ("bmp_fields_101010.bmp", 32, (0x3FF00000, 0x000FFC00, 0x000003FF, 0), 108, False),
            ("bmp_fields_overlap.bmp", 16, (0xFF00, 0xFF00, 0xFF00), 40, True),
            ("bmp_fields_v2.bmp", 16, (0x001F, 0x07E0, 0xF800), 52, False),
            ("bmp_fields_v3.bmp", 32, (0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000), 56, False),
            ("bmp_fields_wide.bmp", 32, (0xFFF00000, 0x000FFC00, 0x000003FF), 40, True),
            ("bmp_fields_bytes.bmp", 32, (0xFF000000, 0x000000FF, 0x00FF0000), 40, True)]:
        data, ref = fields_bmp(11, 5, bits, masks, len(name), header, after)
        cases.append((name, data, ref))
    return cases


# --- PCX ------------------------------------------------------------------

def pcx_encode(data):
    """PCX run-length coding of a byte string (runs up to 63)."""
    out = bytearray()
    i = 0
    while i < len(data):
        n = 1
        while i + n < len(data) and n < 63 and data[i + n] == data[i]:
            n += 1
        if n > 1 or data[i] >= 0xC0:
            out += bytes([0xC0 | n, data[i]])
        else:
            out.append(data[i])
        i += n
    return bytes(out)


def pcx_file(w, h, bits, planes, line, scan_lines, palette16=(), tail=None, xmin=0, ymin=0, across=False):
    """A PCX: header, the scan lines (each planes x line bytes), coded line
    by line, or as one stream (runs across lines) when across."""
    head = bytearray(128)
    struct.pack_into("<BBBBHHHHHH", head, 0, 10, 5, 1, bits, xmin, ymin, xmin + w - 1, ymin + h - 1, 96, 96)
    for i, (r, g, b) in enumerate(palette16[:16]):
        head[16 + 3 * i:19 + 3 * i] = bytes([r, g, b])
    head[65] = planes
    struct.pack_into("<HH", head, 66, line, 1)
    raw = b"".join(scan_lines)
    body = pcx_encode(raw) if across else b"".join(pcx_encode(s) for s in scan_lines)
    out = bytes(head) + body
    if tail is not None:
        out += tail
    return out


def pcx_planes_lines(idx, planes, line):
    """Scan lines of 1-bit planes (plane p holds bit p of each index)."""
    lines = []
    for y in range(idx.shape[0]):
        s = bytearray()
        for p in range(planes):
            bits = np.zeros(line * 8, dtype=np.uint8)
            bits[:idx.shape[1]] = (idx[y] >> p) & 1
            s += np.packbits(bits).tobytes()
        lines.append(bytes(s))
    return lines


def pcx_packed_lines(idx, bits, line):
    lines = []
    for y in range(idx.shape[0]):
        row = np.zeros(line * 8 // bits, dtype=np.uint8)
        row[:idx.shape[1]] = idx[y]
        b = np.unpackbits(row[:, None], axis=1)[:, 8 - bits:].reshape(-1)
        lines.append(np.packbits(b).tobytes())
    return lines


def pcx_tail(palette):
    return b"\x0c" + b"".join(bytes(c) for c in palette)


def pcx_cases():
    cases = []
    pal16 = random_palette(16, 20)
    pal256 = random_palette(256, 21)
    w, h = 21, 7
    # Bit planes: 2, 3 and 4 planes of 1 bit, an odd and an even byte count per plane.
    for planes, line in [(2, 3), (3, 3), (3, 4), (4, 3)]:
        idx = rng_indices(w, h, 1 << planes, 22 + planes)
        name = "pcx_%dplanes_%dbytes.pcx" % (planes, line)
        cases.append((name, pcx_file(w, h, 1, planes, line, pcx_planes_lines(idx, planes, line), pal16),
                      lookup(idx, pal16)))
    # One plane of 2 and of 4 bits with the header's palette.
    for bits in (2, 4):
        idx = rng_indices(w, h, 1 << bits, 30 + bits)
        line = (w * bits + 7) // 8
        cases.append(("pcx_%dbit.pcx" % bits, pcx_file(w, h, bits, 1, line, pcx_packed_lines(idx, bits, line), pal16),
                      lookup(idx, pal16)))
    # 8 bits, runs going on across the ends of lines; odd padded lines; a window not at 0.
    idx = np.zeros((h, w), dtype=np.uint8)
    idx[:, :] = 7
    idx[2:4, :] = 200
    idx[5, 3:9] = 0xC5
    lines = [bytes(r) for r in idx]
    cases.append(("pcx_8bit_runs_across.pcx", pcx_file(w, h, 8, 1, w, lines, tail=pcx_tail(pal256), across=True),
                  lookup(idx, pal256)))
    idx = rng_indices(w, h, 256, 40)
    lines = [bytes(r) + b"\xC7\x00" for r in idx]
    cases.append(("pcx_8bit_padded.pcx", pcx_file(w, h, 8, 1, w + 2, lines, tail=pcx_tail(pal256), xmin=100, ymin=7),
                  lookup(idx, pal256)))
    # 24 bits with runs across planes and lines; 32 bits as four planes.
    rgb = np.zeros((h, w, 3), dtype=np.uint8)
    rgb[:, :, 0] = 10
    rgb[:, :, 1] = 10
    rgb[:, :, 2] = 10
    rgb[3:, :, 2] = 250
    lines = [b"".join(bytes(rgb[y, :, p]) for p in range(3)) for y in range(h)]
    cases.append(("pcx_24bit_runs_across.pcx", pcx_file(w, h, 8, 3, w, lines, across=True), rgb))
    rgba = np.random.default_rng(41).integers(0, 256, size=(h, w, 4)).astype(np.uint8)
    lines = [b"".join(bytes(rgba[y, :, p]) for p in range(4)) for y in range(h)]
    cases.append(("pcx_32bit.pcx", pcx_file(w, h, 8, 4, w, lines), rgba[:, :, :3].copy()))
    return cases


def dcx_reversed():
    """A DCX of two 8-bit pages with their own palettes, the second page
    stored first in the file."""
    pages = []
    for k in range(2):
        w, h = 9 + 4 * k, 5 + k
        idx = rng_indices(w, h, 256, 50 + k)
        pal = random_palette(256, 60 + k)
        pages.append((pcx_file(w, h, 8, 1, w + (w & 1), [bytes(r) + bytes(w & 1) for r in idx], tail=pcx_tail(pal)),
                      lookup(idx, pal)))
    table = 4 + 4 * 1024
    second = table
    first = table + len(pages[1][0])
    head = bytearray(table)
    struct.pack_into("<III", head, 0, 0x3ADE68B1, first, second)
    return bytes(head) + pages[1][0] + pages[0][0], [pages[0][1], pages[1][1]]


def write_all(path, add_ref):
    for name, data, ref in bmp_cases() + pcx_cases():
        with open(path(name), "wb") as f:
            f.write(data)
        add_ref(name, 1, ref)
    data, refs = dcx_reversed()
    with open(path("dcx_reversed.dcx"), "wb") as f:
        f.write(data)
    for page, ref in enumerate(refs, 1):
        add_ref("dcx_reversed.dcx", page, ref)


def refusals():
    """Files that cannot be read: (name, bytes, the load's status, what is wrong)."""
    out = []
    # A bit field whose mask is not one run of bits has no value to scale.
    for name, masks in [("bmp_fields_split_red.bmp", (0xF00F, 0x0F00, 0x00F0)),
                        ("bmp_fields_split_blue.bmp", (0x7C00, 0x03E0, 0x0015))]:
        data, _ = fields_bmp(7, 3, 16, masks, 70)
        out.append((name, data, -9, "bmp:bit-field-mask-not-contiguous"))
    return out
