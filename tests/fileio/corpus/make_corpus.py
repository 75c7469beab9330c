#!/usr/bin/python3
"""Writes the loading corpus into a folder, at test time: image files made by
libtiff's tools (tiffcp, tiffset), ImageMagick and Pillow in every depth,
compression, orientation and page count the format modules load, and beside
each page the pixels Pillow decodes from it (the reference); and BMP and PCX
files written byte by byte in the layouts no tool writes (handmade.py), whose
reference is a model of the format.

    /usr/bin/python3 make_corpus.py OUT_DIR

OUT_DIR/corpus.txt lists one page a line: file, page, reference, tolerance,
flags ("keep": load with the stored orientation kept). A reference is
"VREF", then u32 width, height, kind (0 RGB bytes, 1 16-bit gray words,
2 RGB words) and the rows top to bottom as displayed.
"""
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
from PIL import Image, ImageOps

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import foreign_layouts  # noqa: E402
import gif_png_edges  # noqa: E402
import handmade  # noqa: E402

OUT = sys.argv[1]
CONVERT = shutil.which("convert-im6.q16") or shutil.which("convert") or "/usr/bin/convert"
TMP = os.path.join(OUT, "tmp")
LINES = []


def path(name):
    return os.path.join(OUT, name)


def tmp(name):
    return os.path.join(TMP, name)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def pattern_rgb(w, h, seed=0):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 255 // max(w - 1, 1)), (y * 255 // max(h - 1, 1)), ((x * 3 + y * 7 + seed) * 13) % 256],
                    axis=2).astype(np.uint8)


def pattern_bilevel(w, h):
    rng = np.random.default_rng(7)
    a = np.ones((h, w), dtype=bool)
    for _ in range(30):
        x0, y0 = rng.integers(0, w - 8), rng.integers(0, h - 4)
        a[y0:y0 + rng.integers(1, 6), x0:x0 + rng.integers(1, 60)] = False
    for i in range(min(w, h)):
        a[i, i] = False
    a[:, w // 3] = False
    return a


def reference(im, displayed=True):
    """Pixels of a Pillow image as displayed (orientation applied)."""
    if displayed:
        im = ImageOps.exif_transpose(im)
    if im.mode in ("I;16", "I;16B", "I;16L"):
        a = np.asarray(im, dtype=np.uint16)
        return 1, a
    if im.mode == "I":
        return 1, np.asarray(im).astype(np.uint16)
    return 0, np.asarray(im.convert("RGB"), dtype=np.uint8)


TURNS = {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM,
         5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270, 7: Image.Transpose.TRANSVERSE,
         8: Image.Transpose.ROTATE_90}


def oriented(im, code):
    """An image stored under an orientation code, as displayed."""
    return im.transpose(TURNS[code]) if code in TURNS else im


def write_ref(name, kind, a):
    h, w = a.shape[0], a.shape[1]
    with open(path(name), "wb") as f:
        f.write(b"VREF" + struct.pack("<III", w, h, kind))
        f.write(a.astype("<u2").tobytes() if kind else a.tobytes())


def add(name, page=1, tolerance=0, keep=False, ref=None):
    """Records a page of a corpus file with Pillow's pixels as its reference."""
    im = Image.open(path(name))
    im.seek(page - 1)
    im.load()
    kind, a = ref if ref is not None else reference(im, displayed=not keep)
    refname = "%s.p%d%s.ref" % (name, page, ".keep" if keep else "")
    write_ref(refname, kind, a)
    LINES.append("%s %d %s %d %s" % (name, page, refname, tolerance, "keep" if keep else "-"))


def add_model(name, page, rgb):
    """Records a page whose reference is a model's RGB pixels (no tool reads it)."""
    refname = "%s.p%d.ref" % (name, page)
    write_ref(refname, 0, rgb)
    LINES.append("%s %d %s 0 -" % (name, page, refname))


def add_pixels(name, kind, a):
    """Records page 1 of a corpus file whose reference is given (kind as in write_ref)."""
    refname = "%s.p1.ref" % name
    write_ref(refname, kind, a)
    LINES.append("%s 1 %s 0 -" % (name, refname))


def without_eols(data):
    """Group 3 one-dimensional data without its end-of-line codes: each code
    is the last twelve bits of eleven or more zeros and a one (no fill bits
    precede them here, so zeros before those twelve end the previous row)."""
    bits = "".join(format(b, "08b") for b in data)
    kept, at = [], 0
    for m in re.finditer("0{11,}1", bits):
        kept.append(bits[at:m.end() - 12])
        at = m.end()
    kept.append(bits[at:])
    packed = "".join(kept)
    packed += "0" * (-len(packed) % 8)
    return bytes(int(packed[i:i + 8], 2) for i in range(0, len(packed), 8))


def write_rle4(source, target):
    """An RLE4 copy of a 4-bit BMP: runs of one index, absolute runs for the
    rest (ImageMagick writes RLE8 only)."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    off = struct.unpack_from("<I", data, 10)[0]
    w, h = struct.unpack_from("<ii", data, 18)
    stride = ((w * 4 + 31) // 32) * 4
    out = bytearray()
    for y in range(h):
        line = data[off + y * stride: off + (y + 1) * stride]
        px = [(line[x // 2] >> 4) if x % 2 == 0 else (line[x // 2] & 15) for x in range(w)]
        x = 0
        while x < w:
            n = 1
            while x + n < w and px[x + n] == px[x] and n < 255:
                n += 1
            even = min(8, w - x) & ~1  # absolute runs of even length (Pillow reads odd ones short)
            if n >= 3 or even < 4:
                out += bytes([n, px[x] << 4 | px[x]])
            else:  # an absolute run of up to 8 pixels
                n = even
                out += bytes([0, n])
                chunk = px[x:x + n] + [0]
                packed = bytes(chunk[i] << 4 | chunk[i + 1] for i in range(0, n, 2))
                out += packed + (b"\0" if len(packed) % 2 else b"")
            x += n
        out += b"\0\0"
    out += b"\0\1"
    head = data[:off]
    struct.pack_into("<I", head, 30, 2)          # compression RLE4
    struct.pack_into("<I", head, 34, len(out))   # image size
    struct.pack_into("<I", head, 2, len(head) + len(out))
    with open(target, "wb") as f:
        f.write(head + out)


def write_pcx_planes(indices, palette, target):
    """A PCX of four 1-bit planes (16 colours, the palette in the header);
    neither Pillow nor ImageMagick writes one."""
    h, w = indices.shape
    line = ((w + 7) // 8 + 1) & ~1
    head = bytearray(128)
    struct.pack_into("<BBBBHHHHHH", head, 0, 10, 5, 1, 1, 0, 0, w - 1, h - 1, 72, 72)
    head[16:16 + 48] = bytes(palette[:48])
    head[65] = 4
    struct.pack_into("<HH", head, 66, line, 1)
    body = bytearray()
    for y in range(h):
        for p in range(4):
            bits = np.zeros(line * 8, dtype=np.uint8)
            bits[:w] = (indices[y] >> p) & 1
            for b in np.packbits(bits):
                body += bytes([0xC1, b]) if b >= 0xC0 else bytes([b])
    with open(target, "wb") as f:
        f.write(head + body)


def main():
    shutil.rmtree(OUT, ignore_errors=True)  # a fresh corpus every run
    os.makedirs(TMP)
    W, H = 37, 23
    rgb = pattern_rgb(W, H)
    gray = rgb[:, :, 0]
    bw = pattern_bilevel(203, 61)
    Image.fromarray(rgb, "RGB").save(tmp("rgb.tif"), dpi=(300, 300))
    Image.fromarray(gray, "L").save(tmp("gray.tif"))
    Image.fromarray(bw).convert("1").save(tmp("bw.tif"), dpi=(200, 200))
    Image.fromarray(rgb, "RGB").convert("P", colors=200).save(tmp("pal8.tif"))

    # --- TIFF: every compression, through libtiff's tiffcp -----------------
    for c, src in [("none", "rgb"), ("packbits", "rgb"), ("lzw", "rgb"), ("lzw:2", "rgb"), ("zip", "rgb"),
                   ("zip:2", "gray"), ("lzw", "pal8"), ("packbits", "gray"), ("none", "bw"), ("packbits", "bw"),
                   ("g3:1d", "bw"), ("g3:2d", "bw"), ("g4", "bw"), ("lzw", "bw")]:
        name = "tif_%s_%s.tif" % (src, c.replace(":", "p"))
        run("tiffcp", "-c", c, tmp(src + ".tif"), path(name))
        add(name)
    run("tiffcp", "-c", "jpeg:90", tmp("rgb.tif"), path("tif_rgb_jpeg.tif"))      # YCbCr JPEG
    add("tif_rgb_jpeg.tif", tolerance=1)
    run("tiffcp", "-c", "jpeg", "-r", "8", tmp("gray.tif"), path("tif_gray_jpeg.tif"))
    add("tif_gray_jpeg.tif", tolerance=1)
    run("tiffcp", "-B", "-c", "lzw", tmp("rgb.tif"), path("tif_rgb_lzw_mm.tif"))  # big-endian
    add("tif_rgb_lzw_mm.tif")
    run("tiffcp", "-p", "separate", "-c", "packbits", tmp("rgb.tif"), path("tif_rgb_planar.tif"))
    add("tif_rgb_planar.tif")
    run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", "lzw", tmp("rgb.tif"), path("tif_rgb_tiled.tif"))
    add("tif_rgb_tiled.tif")
    # Uncompressed tiles of sizes that are not whole kilobytes (32 bytes to
    # 4.5 KB), with edge tiles cut by the width and height.
    for src, w, l in [("rgb", 16, 16), ("gray", 16, 16), ("pal8", 32, 16), ("bw", 16, 16), ("rgb", 48, 32)]:
        name = "tif_%s_tiled_none_%dx%d.tif" % (src, w, l)
        run("tiffcp", "-t", "-w", str(w), "-l", str(l), "-c", "none", tmp(src + ".tif"), path(name))
        add(name)
    # Tiles cut by the right edge of samples wider than a byte, or of more
    # than one sample: 16-bit gray (loaded as 24-bit RGB of the high byte)
    # and gray with alpha, uncompressed and LZW.
    g16t = (np.arange(W * H, dtype=np.uint32).reshape(H, W) * 77 % 65536).astype(np.uint16)
    Image.fromarray(g16t, "I;16").save(tmp("gray16.tif"))
    Image.fromarray(np.dstack([gray, rgb[:, :, 1]]), "LA").save(tmp("la.tif"))
    for src, c in [("gray16", "none"), ("gray16", "lzw"), ("la", "none"), ("la", "lzw")]:
        name = "tif_%s_tiled_%s.tif" % (src, c)
        run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", c, tmp(src + ".tif"), path(name))
        if src == "gray16":
            high = (np.asarray(Image.open(path(name)), dtype=np.uint16) >> 8).astype(np.uint8)
            add(name, ref=(0, np.dstack([high, high, high])))
        else:
            add(name)
    run("tiffcp", "-r", "5", "-c", "lzw", tmp("rgb.tif"), path("tif_rgb_strips.tif"))  # many strips
    add("tif_rgb_strips.tif")
    Image.open(tmp("bw.tif")).save(path("tif_bw_mh.tif"), compression="tiff_ccitt")   # Pillow (libtiff)
    add("tif_bw_mh.tif")

    # Depths: 2 and 4-bit gray and palette (ImageMagick), miniswhite, 16-bit
    # gray, 48-bit RGB, RGBA.
    run(CONVERT, tmp("gray.tif"), "-depth", "4", "-compress", "None", path("tif_gray4.tif"))
    add("tif_gray4.tif")
    run(CONVERT, tmp("gray.tif"), "-depth", "2", "-compress", "LZW", path("tif_gray2.tif"))
    add("tif_gray2.tif")
    run(CONVERT, tmp("rgb.tif"), "-colors", "16", "-type", "Palette", "-depth", "4", "-compress", "None",
        path("tif_pal4.tif"))
    add("tif_pal4.tif")
    Image.fromarray(rgb, "RGB").convert("P", colors=4).save(tmp("pal2.png"))
    run(CONVERT, tmp("pal2.png"), "-type", "Palette", "-depth", "2", path("tif_pal2.tif"))
    add("tif_pal2.tif")
    run(CONVERT, tmp("gray.tif"), "-define", "quantum:polarity=min-is-white", "-compress", "None",
        path("tif_gray8_white.tif"))
    add("tif_gray8_white.tif")
    run(CONVERT, tmp("bw.tif"), "-define", "quantum:polarity=min-is-white", "-compress", "Group4",
        path("tif_bw_white_g4.tif"))
    add("tif_bw_white_g4.tif")
    # Blank rows, which a white-is-zero page stores as zeros: the top and bottom ten.
    blank = bw.copy()
    blank[:10] = True
    blank[-10:] = True
    Image.fromarray(blank).convert("1").save(tmp("blank.png"))
    run(CONVERT, tmp("blank.png"), "-type", "Bilevel", "-define", "quantum:polarity=min-is-white",
        "-compress", "Group4", path("tif_bw_blank_g4.tif"))
    add("tif_bw_blank_g4.tif")
    g16 = (np.arange(W * H, dtype=np.uint32).reshape(H, W) * 77 % 65536).astype(np.uint16)
    Image.fromarray(g16, "I;16").save(path("tif_gray16.tif"))                          # Pillow
    add("tif_gray16.tif")
    run("tiffcp", "-c", "lzw:2", path("tif_gray16.tif"), path("tif_gray16_lzw.tif"))
    add("tif_gray16_lzw.tif")
    run(CONVERT, tmp("rgb.tif"), "-depth", "16", "-compress", "Zip", path("tif_rgb48.tif"))
    add("tif_rgb48.tif")
    Image.fromarray(rgb, "RGB").convert("RGBA").save(path("tif_rgba.tif"), compression="tiff_lzw")
    add("tif_rgba.tif")
    # Colour with an unassociated alpha that varies, in strips and in tiles:
    # the colours are as stored, never multiplied by the alpha.
    alpha = ((np.arange(W * H).reshape(H, W) * 7) % 256).astype(np.uint8)
    Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(path("tif_rgba_alpha.tif"))
    add("tif_rgba_alpha.tif")
    for c in ("none", "lzw"):
        name = "tif_rgba_alpha_tiled_%s.tif" % c
        run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", c, path("tif_rgba_alpha.tif"), path(name))
        add(name)

    # Pages of more than 4 MB, whose fresh storage the load touches ahead of
    # the rows: colour turned to BGR on its way in (TIFF), and stored as is (BMP).
    large = pattern_rgb(1400, 1100, 9)
    Image.fromarray(large, "RGB").save(tmp("large.tif"))
    run("tiffcp", "-c", "lzw", "-r", "32", tmp("large.tif"), path("tif_rgb_large_lzw.tif"))
    add("tif_rgb_large_lzw.tif")
    Image.fromarray(large, "RGB").save(path("bmp_large_24bit.bmp"))

    # Pages: three pages of different sizes and depths in one file.
    Image.fromarray(pattern_rgb(20, 11, 5), "RGB").save(tmp("small.tif"))
    run("tiffcp", "-c", "lzw", tmp("rgb.tif"), tmp("bw.tif"), tmp("small.tif"), path("tif_3pages.tif"))
    for page in (1, 2, 3):
        add("tif_3pages.tif", page=page)

    # Orientations 1 to 8 (tiffset writes the tag), displayed and kept. The
    # reference is Pillow's decode of the same data without the tag, turned
    # by the tag's meaning (Pillow's own load turns some codes already).
    for o in range(1, 9):
        for src in ("rgb", "bw"):
            name = "tif_%s_orient%d.tif" % (src, o)
            run("tiffcp", "-c", "lzw" if src == "rgb" else "g4", tmp(src + ".tif"), path(name))
            stored = Image.open(path(name))
            stored.load()
            run("tiffset", "-s", "274", str(o), path(name))
            add(name, ref=reference(oriented(stored, o), displayed=False))
            add(name, keep=True, ref=reference(stored, displayed=False))

    # --- PNG: every colour type and depth, interlaced, tRNS ------------------
    rgba = np.dstack([rgb, ((np.arange(W * H).reshape(H, W) * 5) % 256).astype(np.uint8)])
    Image.fromarray(bw).convert("1").save(path("png_gray1.png"))                       # Pillow
    Image.fromarray(gray, "L").save(path("png_gray8.png"))
    Image.fromarray(g16, "I;16").save(path("png_gray16.png"))
    for d in (2, 4):
        run(CONVERT, tmp("gray.tif"), "-depth", str(d), "PNG:" + path("png_gray%d.png" % d))  # ImageMagick
    for d, n in ((1, 2), (2, 4), (4, 16), (8, 200)):
        Image.fromarray(rgb, "RGB").convert("P", colors=n).save(path("png_pal%d.png" % d), bits=d)
    Image.fromarray(rgb, "RGB").save(path("png_rgb.png"), dpi=(72, 72))
    run(CONVERT, tmp("rgb.tif"), "-depth", "16", "PNG48:" + path("png_rgb48.png"))
    Image.fromarray(rgba, "RGBA").save(path("png_rgba.png"))
    run(CONVERT, path("png_rgba.png"), "-depth", "16", "PNG64:" + path("png_rgba64.png"))
    Image.fromarray(np.dstack([gray, rgba[:, :, 3]]), "LA").save(path("png_la.png"))
    run(CONVERT, path("png_la.png"), "-define", "png:bit-depth=16", "-define", "png:color-type=4",
        path("png_la16.png"))
    run(CONVERT, tmp("rgb.tif"), "-interlace", "PNG", "PNG24:" + path("png_rgb_interlaced.png"))
    run(CONVERT, tmp("gray.tif"), "-interlace", "PNG", "-depth", "4", path("png_gray4_interlaced.png"))
    run(CONVERT, path("png_rgba64.png"), "-interlace", "PNG", "PNG64:" + path("png_rgba64_interlaced.png"))
    Image.fromarray(rgb, "RGB").save(path("png_rgb_trns.png"), transparency=(0, 0, 0))
    Image.fromarray(rgb, "RGB").convert("P", colors=16).save(path("png_pal_trns.png"), transparency=3)
    Image.fromarray(gray, "L").save(path("png_gray_trns.png"), transparency=7)
    for name in sorted(os.listdir(OUT)):
        if name.startswith("png_") and name.endswith(".png"):
            add(name)

    # --- JPEG: baseline, progressive, gray, subsampling, Exif orientation ---
    big = pattern_rgb(75, 41, 3)
    Image.fromarray(big, "RGB").save(path("jpg_baseline.jpg"), quality=85)            # Pillow
    Image.fromarray(big, "RGB").save(path("jpg_444.jpg"), quality=95, subsampling=0)
    Image.fromarray(big, "RGB").save(path("jpg_progressive.jpg"), quality=80, progressive=True)
    Image.fromarray(big[:, :, 1], "L").save(path("jpg_gray.jpg"))
    run(CONVERT, tmp("rgb.tif"), "-interlace", "Plane", "-quality", "70", path("jpg_im_progressive.jpg"))  # ImageMagick
    Image.fromarray(big, "RGB").save(tmp("big.ppm"))
    run("cjpeg", "-restart", "1", "-optimize", "-outfile", path("jpg_restart.jpg"), tmp("big.ppm"))  # libjpeg-turbo
    # Four components: Adobe YCCK (ImageMagick) and Adobe CMYK (Pillow), inks inverted.
    run(CONVERT, tmp("rgb.tif"), "-colorspace", "CMYK", "-quality", "95", path("jpg_ycck.jpg"))
    Image.fromarray(big, "RGB").convert("CMYK").save(path("jpg_cmyk.jpg"), quality=95)
    for name in ("jpg_baseline.jpg", "jpg_444.jpg", "jpg_progressive.jpg", "jpg_gray.jpg", "jpg_im_progressive.jpg",
                 "jpg_restart.jpg", "jpg_ycck.jpg", "jpg_cmyk.jpg"):
        add(name, tolerance=1)
    for o in (3, 6, 8):
        exif = Image.Exif()
        exif[274] = o
        name = "jpg_orient%d.jpg" % o
        Image.fromarray(big, "RGB").save(path(name), quality=85, exif=exif.tobytes())
        stored = Image.open(path(name))
        stored.load()
        add(name, tolerance=1, ref=reference(oriented(stored, o), displayed=False))
        add(name, tolerance=1, keep=True, ref=reference(stored, displayed=False))

    # --- GIF: 87a and 89a, table sizes 1 to 8 bits, interlaced, frames -----
    for bits in (1, 3, 4, 8):
        im = Image.fromarray(rgb, "RGB").convert("P", colors=1 << bits)
        im.save(path("gif_%dbit.gif" % bits))                                          # Pillow
        add("gif_%dbit.gif" % bits)
    Image.fromarray(rgb, "RGB").convert("P", colors=64).save(path("gif_interlaced.gif"), interlace=True)
    add("gif_interlaced.gif")
    run(CONVERT, tmp("rgb.tif"), "-colors", "32", "-interlace", "GIF", path("gif_im_interlaced.gif"))  # ImageMagick
    add("gif_im_interlaced.gif")
    run(CONVERT, tmp("gray.tif"), "-colors", "16", "GIF87:" + path("gif_87a.gif"))
    add("gif_87a.gif")
    for i in range(3):
        Image.fromarray(pattern_rgb(W, H, 40 * i), "RGB").convert("P", colors=8 << i).save(tmp("frame%d.gif" % i))
    run(CONVERT, tmp("frame0.gif"), tmp("frame1.gif"), tmp("frame2.gif"), path("gif_3frames.gif"))
    for page in (1, 2, 3):
        add("gif_3frames.gif", page=page)

    # --- BMP: headers V3 to V5 and OS/2, 1 to 32 bits, RLE, bit fields ------
    Image.fromarray(bw).convert("1").save(path("bmp_1bit.bmp"))                          # Pillow
    Image.fromarray(rgb, "RGB").convert("P", colors=200).save(path("bmp_8bit.bmp"))
    Image.fromarray(rgb, "RGB").save(path("bmp_24bit.bmp"))
    run(CONVERT, tmp("rgb.tif"), "-colors", "16", "BMP3:" + path("bmp_4bit.bmp"))          # ImageMagick
    run(CONVERT, tmp("rgb.tif"), "-colors", "200", "-compress", "RLE", "BMP3:" + path("bmp_rle8.bmp"))
    run(CONVERT, tmp("rgb.tif"), "BMP:" + path("bmp_v5_24.bmp"))
    run(CONVERT, tmp("rgb.tif"), "BMP2:" + path("bmp_os2.bmp"))
    run(CONVERT, tmp("rgb.tif"), "-define", "bmp:subtype=RGB565", "BMP:" + path("bmp_565.bmp"))
    run(CONVERT, tmp("rgb.tif"), "-define", "bmp:subtype=RGB555", "BMP:" + path("bmp_555.bmp"))
    run(CONVERT, path("png_rgba.png"), "BMP:" + path("bmp_32_alpha.bmp"))
    run(CONVERT, tmp("rgb.tif"), "-define", "bmp:subtype=ARGB8888", "BMP:" + path("bmp_32.bmp"))
    run(CONVERT, tmp("rgb.tif"), "-resize", "32x32!", "-colors", "16", path("bmp_icon.ico"))
    # Top-down: the same file with a negative height and its lines reversed.
    with open(path("bmp_24bit.bmp"), "rb") as f:
        data = bytearray(f.read())
    w, h = struct.unpack_from("<ii", data, 18)
    off = struct.unpack_from("<I", data, 10)[0]
    stride = (w * 3 + 3) & ~3
    rows = [data[off + i * stride: off + (i + 1) * stride] for i in range(h)]
    struct.pack_into("<i", data, 22, -h)
    data[off:] = b"".join(reversed(rows))
    with open(path("bmp_topdown.bmp"), "wb") as f:
        f.write(data)
    write_rle4(path("bmp_4bit.bmp"), path("bmp_rle4.bmp"))
    for name in sorted(os.listdir(OUT)):
        if name.startswith("bmp_") and name.endswith((".bmp", ".ico")):
            add(name)

    # --- PCX and DCX: 1 bit, 4 planes, 8 bits with its palette, 24 bits -----
    Image.fromarray(bw).convert("1").save(path("pcx_1bit.pcx"))                        # Pillow
    Image.fromarray(rgb, "RGB").convert("P", colors=200).save(path("pcx_8bit.pcx"))
    Image.fromarray(gray, "L").save(path("pcx_gray.pcx"))
    Image.fromarray(rgb, "RGB").save(path("pcx_24bit.pcx"))
    run(CONVERT, tmp("rgb.tif"), path("pcx_im_24bit.pcx"))                             # ImageMagick
    # 32 pixels wide: Pillow takes a plane as ceil(width / 8) bytes, not the
    # (even) bytes per line of the header, so it reads odd plane sizes wrong.
    pal16 = Image.fromarray(np.ascontiguousarray(rgb[:, :32]), "RGB").convert("P", colors=16)
    write_pcx_planes(np.asarray(pal16), pal16.getpalette(), path("pcx_16colours.pcx"))
    run(CONVERT, tmp("rgb.tif"), tmp("gray.tif"), "DCX:" + path("pcx_2pages.dcx"))
    for name in ("pcx_1bit.pcx", "pcx_8bit.pcx", "pcx_gray.pcx", "pcx_24bit.pcx", "pcx_im_24bit.pcx",
                 "pcx_16colours.pcx"):
        add(name)
    for page in (1, 2):  # Pillow reads DCX pages as PCX images
        add("pcx_2pages.dcx", page=page)

    # --- Headerless fax: the strip of a one-strip CCITT TIFF (libtiff) -----
    for c, code in (("g3:1d", 66), ("g3:2d", 67), ("g4", 68)):
        fax = pattern_bilevel(1728, 90)
        # Fax data codes white runs as white: the image is written white-is-zero.
        Image.fromarray(fax).convert("1").save(tmp("fax.png"))
        run(CONVERT, tmp("fax.png"), "-type", "Bilevel", "-depth", "1", "-define", "quantum:polarity=min-is-white", "-compress", "None",
            tmp("fax.tif"))
        run("tiffcp", "-c", c, "-r", "100000", "-f", "msb2lsb", tmp("fax.tif"), tmp("fax_%d.tif" % code))
        t = Image.open(tmp("fax_%d.tif" % code))
        offset, count = t.tag_v2[273][0], t.tag_v2[279][0]
        with open(tmp("fax_%d.tif" % code), "rb") as f:
            f.seek(offset)
            data = f.read(count)
        name = "fax_%d.raw" % code
        with open(path(name), "wb") as f:
            f.write(data)
        t.load()
        kind, a = reference(t, displayed=False)
        write_ref(name + ".ref", kind, a)
        LINES.append("%s 1 %s 0 fax%d" % (name, name + ".ref", code))
        if code == 66:
            # The same T.4 rows under the modified Huffman code, and with their
            # end-of-line codes taken out: modified Huffman rows packed bit after bit.
            shutil.copy(path(name), path("fax_162_eol.raw"))
            write_ref("fax_162_eol.raw.ref", kind, a)
            LINES.append("fax_162_eol.raw 1 fax_162_eol.raw.ref 0 fax162")
            with open(path("fax_66_mh_packed.raw"), "wb") as f:
                f.write(without_eols(data))
            write_ref("fax_66_mh_packed.raw.ref", kind, a)
            LINES.append("fax_66_mh_packed.raw 1 fax_66_mh_packed.raw.ref 0 fax66")
    # Modified Huffman rows on byte boundaries without end-of-line codes:
    # libtiff's CCITT RLE, written through Pillow. Pillow writes it black-is-zero,
    # so the page goes in inverted for white runs to be coded as white.
    fax = pattern_bilevel(1728, 90)
    Image.fromarray(~fax).convert("1").save(tmp("fax_mh.tif"), compression="tiff_ccitt")
    t = Image.open(tmp("fax_mh.tif"))
    assert t.tag_v2[259] == 2 and t.tag_v2[262] == 1
    offset, count = t.tag_v2[273][0], t.tag_v2[279][0]
    with open(tmp("fax_mh.tif"), "rb") as f:
        f.seek(offset)
        data = f.read(count)
    t.load()
    a = np.where(np.asarray(t.convert("L")) > 0, 0, 255).astype(np.uint8)
    for code in (66, 162):
        name = "fax_%d_mh.raw" % code
        with open(path(name), "wb") as f:
            f.write(data)
        write_ref(name + ".ref", 0, np.repeat(a[:, :, None], 3, axis=2))
        LINES.append("%s 1 %s 0 fax%d" % (name, name + ".ref", code))

    # --- BMP and PCX layouts no tool writes, against a model of the format -
    handmade.write_all(path, add_model)
    # --- GIF and PNG at the edges of the formats (gif_png_edges.py) ---------
    gif_png_edges.gifs(path, add_model)
    gif_png_edges.pngs(path, add)
    # --- Layouts of other writers seldom seen (foreign_layouts.py) ----------
    foreign_layouts.tiffs(path, tmp, run, CONVERT, add, add_model, rgb, gray, bw, g16, add_pixels)
    foreign_layouts.jpegs(path, tmp, run, add, big)
    foreign_layouts.pngs(path, add)
    foreign_layouts.gifs(path, add_model)
    foreign_layouts.dcxs(path, tmp, add, rgb, gray)
    foreign_layouts.write_info(OUT)

    with open(path("corpus.txt"), "w") as f:
        f.write("\n".join(LINES) + "\n")
    damaged()
    shutil.rmtree(TMP)


def damaged():
    """Files whose headers describe a page but whose data break inside a codec
    library (libjpeg's and libpng's error exits, libtiff's and giflib's
    decoder errors), in damaged/ with damaged/damaged.txt: file, the status
    the load must end with, what is wrong."""
    os.makedirs(path("damaged"))
    lines = []

    def put(name, data, status, what):
        with open(os.path.join(OUT, "damaged", name), "wb") as f:
            f.write(data)
        lines.append("%s %d %s" % (name, status, what))

    def read(name):
        with open(path(name), "rb") as f:
            return bytearray(f.read())

    def segment(data, marker):
        """Offset and length of the first JPEG segment with this marker."""
        at = 2
        while data[at] == 0xFF and data[at + 1] != marker:
            at += 2 + struct.unpack_from(">H", data, at + 2)[0]
        return at, 2 + struct.unpack_from(">H", data, at + 2)[0]

    jpg = read("jpg_baseline.jpg")
    sof, length = segment(jpg, 0xC0)
    put("jpg_no_scan.jpg", jpg[:sof + length], -9, "libjpeg:no-scan-after-the-frame-header")
    bad = bytearray(jpg)
    dht, _ = segment(bad, 0xC4)
    bad[dht + 5:dht + 5 + 16] = b"\xff" * 16  # code counts far past 256 codes
    put("jpg_bad_huffman.jpg", bad, -9, "libjpeg:bogus-Huffman-table")

    png = read("png_rgb.png")
    idat = png.index(b"IDAT")
    bad = bytearray(png)
    bad[idat + 4 + 10] ^= 0x5A  # the chunk's CRC no longer fits its data
    put("png_idat_crc.png", bad, -9, "libpng:IDAT-CRC-error")

    tif = read("tif_rgb_lzw.tif")
    t = Image.open(path("tif_rgb_lzw.tif"))
    offset, count = t.tag_v2[273][0], t.tag_v2[279][0]
    bad = bytearray(tif)
    bad[offset + 2:offset + count] = bytes((i * 37 + 11) % 256 for i in range(count - 2))
    put("tif_lzw_garbage.tif", bad, -9, "libtiff:LZW-codes-past-the-table")

    gif = read("gif_8bit.gif")
    bad = bytearray(gif)
    at = 13 + ((3 << ((bad[10] & 7) + 1)) if bad[10] & 0x80 else 0)  # past the global table
    while bad[at] == 0x21:  # extensions: label, then sub-blocks up to an empty one
        at += 2
        while bad[at]:
            at += 1 + bad[at]
        at += 1
    assert bad[at] == 0x2C
    at += 10 + ((3 << ((bad[at + 9] & 7) + 1)) if bad[at + 9] & 0x80 else 0)
    size = bad[at]  # the LZW minimum code size; the image data follow in sub-blocks
    # The data end at once: a clear code, then the end code, before any pixel.
    clear, width = 1 << size, size + 1
    bits = clear | (clear + 1) << width
    codes = bits.to_bytes((2 * width + 7) // 8, "little")
    put("gif_data_end_early.gif", bad[:at + 1] + bytes([len(codes)]) + codes + b"\x00\x3b", -9,
        "giflib:end-code-before-the-last-pixel")
    bad[at] = 12  # an LZW minimum code size above the largest giflib takes
    put("gif_code_size.gif", bad, -9, "giflib:LZW-code-size-out-of-range")

    for name, data, status, what in handmade.refusals():
        put(name, data, status, what)

    with open(os.path.join(OUT, "damaged", "damaged.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


main()
