"""GIF and PNG files at the edges of the two formats, written byte by byte
here (an LZW coder and a PNG chunk writer of a few lines each): Adam7 images
of 1 x 1 to 9 x 9 in every colour type and depth, whose passes are partly
empty; interlaced GIFs of 1 to 9 lines; GIF frames smaller than the logical
screen or partly outside it, with their own colour tables, and LZW minimum
code sizes of 1 to 8.

A GIF page's reference is the pixels the writer put in it (Pillow
composes frames on the screen and takes no code size of 1); a PNG page's is
Pillow's decoding. Used by make_corpus.py."""
import struct
import zlib

import numpy as np
from PIL import Image


# --- GIF ---------------------------------------------------------------------

def lzw(indices, minimum):
    """GIF LZW codes of a list of indices, packed into bytes (LSB first)."""
    clear, end = 1 << minimum, (1 << minimum) + 1
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 255)
            acc >>= 8
            nbits -= 8

    def reset():
        return {(i,): i for i in range(clear)}, end + 1, minimum + 1

    table, following, width = reset()
    put(clear, width)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        put(table[w], width)
        if following < 4096:
            table[wk] = following
            following += 1
            if following > (1 << width) and width < 12:
                width += 1
        else:
            put(clear, width)
            table, following, width = reset()
        w = (k,)
    if w:
        put(table[w], width)
    put(end, width)
    if nbits:
        out.append(acc & 255)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\x00"


def table_bytes(colours, bits):
    t = bytearray()
    for i in range(1 << bits):
        t += bytes(colours[i]) if i < len(colours) else b"\x00\x00\x00"
    return bytes(t)


def interlace_order(height):
    rows = []
    for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)):
        rows += list(range(start, height, step))
    return rows


def gif_frame(left, top, indices, bits=None, colours=None, interlaced=False, minimum=None, gce=None):
    """An image descriptor with its data; indices is a 2-D array."""
    h, w = indices.shape
    flags = (0x40 if interlaced else 0) | ((0x80 | (bits - 1)) if colours is not None else 0)
    out = bytearray()
    if gce is not None:  # graphic control extension: transparent index
        out += b"\x21\xf9\x04" + bytes([1, 0, 0, gce]) + b"\x00"
    out += b"\x2c" + struct.pack("<HHHHB", left, top, w, h, flags)
    if colours is not None:
        out += table_bytes(colours, bits)
    order = interlace_order(h) if interlaced else range(h)
    data = [int(v) for y in order for v in indices[y]]
    size = minimum if minimum is not None else max(2, bits or 8)
    out += bytes([size]) + sub_blocks(lzw(data, size))
    return bytes(out)


def gif_file(screen, frames, bits=None, colours=None, version=b"GIF89a"):
    flags = (0x80 | ((bits - 1) << 4) | (bits - 1)) if colours is not None else 0
    out = version + struct.pack("<HHBBB", screen[0], screen[1], flags, 0, 0)
    if colours is not None:
        out += table_bytes(colours, bits)
    return out + b"".join(frames) + b"\x3b"


def colours_of(n, seed):
    return [((i * 73 + seed) % 256, (i * 151 + 3 * seed) % 256, (i * 29 + 7) % 256) for i in range(n)]


def rgb_of(indices, colours):
    table = np.array(colours, dtype=np.uint8)
    return table[indices]


def indices_of(w, h, n, seed=0):
    y, x = np.mgrid[0:h, 0:w]
    return ((x * 5 + y * 3 + seed + (x * y) % 7) % n).astype(np.uint8)


def gifs(path, page):
    """page(name, number, rgb) records a page with the writer's pixels as its reference."""
    def save(name, data):
        with open(path(name), "wb") as f:
            f.write(data)

    # Interlaced frames of 1 to 9 lines: passes 2 to 4 are empty below 5 lines.
    for h in range(1, 10):
        pal = colours_of(16, h)
        a = indices_of(7, h, 16, h)
        name = "gif_edge_interlaced_h%d.gif" % h
        save(name, gif_file((7, h), [gif_frame(0, 0, a, interlaced=True)], 4, pal))
        page(name, 1, rgb_of(a, pal))
    # LZW minimum code sizes 1 (two colours) to 8, over tables of that size.
    for bits in range(1, 9):
        pal = colours_of(1 << bits, 11 * bits)
        a = indices_of(41, 13, 1 << bits, bits)
        name = "gif_edge_code%d.gif" % bits
        save(name, gif_file((41, 13), [gif_frame(0, 0, a, minimum=bits)], bits, pal))
        page(name, 1, rgb_of(a, pal))
    # Frames: smaller than the screen at an offset, one partly outside it,
    # one with its own table of another size, one interlaced, a transparent
    # index; each page is the frame itself, at its own size.
    g = colours_of(8, 5)
    frames = [
        (3, 2, indices_of(20, 9, 8, 1), None, None, False, None),
        (30, 15, indices_of(25, 12, 4, 2), 2, colours_of(4, 77), False, None),
        (0, 0, indices_of(5, 3, 32, 3), 5, colours_of(32, 99), True, None),
        (10, 1, indices_of(11, 6, 8, 4), None, None, False, 2),
    ]
    name = "gif_edge_frames.gif"
    save(name, gif_file((40, 20), [gif_frame(l, t, a, b, c, i, gce=x) for l, t, a, b, c, i, x in frames], 3, g))
    for n, (l, t, a, b, c, i, x) in enumerate(frames):
        page(name, n + 1, rgb_of(a, c if c is not None else g))
    # No global table: every frame brings its own.
    name = "gif_edge_local_only.gif"
    f1, f2 = indices_of(9, 4, 2, 0), indices_of(6, 8, 64, 1)
    p1, p2 = colours_of(2, 13), colours_of(64, 17)
    save(name, gif_file((9, 8), [gif_frame(0, 0, f1, 1, p1), gif_frame(0, 0, f2, 6, p2, True)]))
    page(name, 1, rgb_of(f1, p1))
    page(name, 2, rgb_of(f2, p2))


# --- PNG ---------------------------------------------------------------------

ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_rows(samples, depth):
    """Packed rows (each with filter byte 0) of a 3-D array of samples."""
    out = bytearray()
    for row in samples:
        out.append(0)
        flat = row.reshape(-1)
        if depth == 16:
            out += flat.astype(">u2").tobytes()
        elif depth == 8:
            out += flat.astype(np.uint8).tobytes()
        else:
            out += np.packbits(np.unpackbits(flat.astype(np.uint8)[:, None], axis=1)[:, 8 - depth:]).tobytes()
    return bytes(out)


def png_file(samples, depth, colour_type, interlaced, extra=b""):
    h, w = samples.shape[0], samples.shape[1]
    if interlaced:
        raw = bytearray()
        for x0, y0, dx, dy in ADAM7:
            sub = samples[y0::dy, x0::dx]
            if sub.shape[0] and sub.shape[1]:  # an empty pass has no rows at all
                raw += png_rows(sub, depth)
    else:
        raw = png_rows(samples, depth)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 1 if interlaced else 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(bytes(raw))) + \
        chunk(b"IEND", b"")


def pngs(path, add):
    """Every colour type and depth, Adam7 at 1 x 1 to 9 x 9 (and 13 x 11, 1 x 9, 9 x 1);
    add(name) records a page with Pillow's pixels as its reference."""
    kinds = [(0, d, 1) for d in (1, 2, 4, 8, 16)] + [(3, d, 1) for d in (1, 2, 4, 8)] + \
            [(2, 8, 3), (2, 16, 3), (4, 8, 2), (4, 16, 2), (6, 8, 4), (6, 16, 4)]
    sizes = [(n, n) for n in range(1, 10)] + [(13, 11), (1, 9), (9, 1)]
    for colour_type, depth, channels in kinds:
        for w, h in sizes:
            y, x = np.mgrid[0:h, 0:w]
            top = (1 << depth) - 1
            s = np.stack([(x * 37 + y * 101 + c * 59 + depth) % (top + 1) for c in range(channels)], axis=2)
            extra = b""
            if colour_type == 3:
                n = 1 << depth
                extra = chunk(b"PLTE", b"".join(bytes(((i * 97) % 256, (i * 31 + 5) % 256, (255 - i) % 256))
                                                 for i in range(n)))
            name = "png_edge_t%d_d%d_%dx%d.png" % (colour_type, depth, w, h)
            with open(path(name), "wb") as f:
                f.write(png_file(s, depth, colour_type, True, extra))
            add(name)
