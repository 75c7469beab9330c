"""Files of other writers in layouts that are legal but seldom written:
TIFF planes of 16 bits and with alpha, tiles larger than the page or of
odd shapes, tiled 2- and 4-bit and 16-bit colour, predictors on big-endian
and 48-bit data, associated alpha, min-is-white deeper than 1 bit, fill
order 2, JPEG in RGB and in tiles, YCbCr with subsampling uncompressed
(written here byte by byte), one strip taller than the page, a full page
with a reduced-resolution subfile, CMYK; JPEG of 4:1:1, 4:2:2, 4:4:0 and
mixed sampling, arithmetic coding, restart intervals in blocks,
progressive gray, one-pixel lines; PNG with palettes shorter than the
depth allows, tRNS on 16-bit and on part of a palette, ancillary and
private chunks, image data split over many chunks (one empty); GIF with
plain-text, comment and application extensions between frames; DCX whose
table holds only its pages.

Each page's reference is Pillow's decoding, libtiff's own (tiff2rgba) where
Pillow has no reading of the layout, or a model of what was written (the
pixels as stored, for associated alpha and fill order). Beside the pages,
info.txt lists what tiffinfo, ImageMagick's identify or the writer says of
each file (see write_info). Used by make_corpus.py."""
import os
import re
import struct
import subprocess
import zlib

import numpy as np
from PIL import Image

import gif_png_edges as edges

INFO = []


def tool_output(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def tiffinfo_pages(file):
    """Width, height and resolution of every directory as tiffinfo prints them."""
    pages = []
    for block in re.split(r"TIFF Directory at offset", tool_output("tiffinfo", file))[1:]:
        m = re.search(r"Image Width: (\d+) Image Length: (\d+)", block)
        r = re.search(r"Resolution: ([\d.]+), ([\d.]+)(?: pixels/(\w+))?", block)
        xres = yres = 0
        if r:
            scale = 2.54 if r.group(3) == "cm" else 1.0
            xres, yres = int(float(r.group(1)) * scale + 0.5), int(float(r.group(2)) * scale + 0.5)
        pages.append((int(m.group(1)), int(m.group(2)), xres, yres))
    return pages


def record_tiff(name, path, bits):
    """info.txt lines of every page of a TIFF: tiffinfo's size, page count and
    resolution, with the bits the module delivers the layout at."""
    pages = tiffinfo_pages(path(name))
    for n, (w, h, xres, yres) in enumerate(pages):
        INFO.append("%s %d %d %d %d %d %d %d" % (name, n + 1, w, h, bits[n] if isinstance(bits, list) else bits,
                                                   len(pages), xres, yres))


def record_identify(name, path, bits, frames=1):
    """An info.txt line of a one-page file from ImageMagick's identify."""
    out = tool_output("identify", "-format", "%w %h %[units]\n", path(name)).split("\n")[0]
    w, h, units = out.split()
    x = y = 0  # JFIF units 0 (an aspect ratio only): no resolution
    if units != "Undefined":
        out = tool_output("identify", "-units", "PixelsPerInch", "-format", "%x %y\n", path(name)).split("\n")[0]
        x, y = out.split()
    INFO.append("%s 1 %s %s %d %d %d %d" % (name, w, h, bits, frames, int(float(x) + 0.5), int(float(y) + 0.5)))


def tiff_bytes(entries, data):
    """A little-endian TIFF of one directory: entries (tag, type, values),
    the strip data after the header; offsets 273/279 are filled in."""
    out = bytearray(b"II*\0" + struct.pack("<I", 0))
    strip_at = len(out)
    out += data
    if len(out) % 2:
        out += b"\0"
    entries = sorted(entries + [(273, 4, [strip_at]), (279, 4, [len(data)])])
    extra = bytearray()
    ifd_at = len(out)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    body = bytearray(struct.pack("<H", len(entries)))
    sizes = {3: 2, 4: 4, 5: 8}
    for tag, kind, values in entries:
        if kind == 5:
            raw = b"".join(struct.pack("<II", a, b) for a, b in values)
        else:
            raw = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
        count = len(raw) // sizes[kind]
        if len(raw) <= 4:
            body += struct.pack("<HHI", tag, kind, count) + raw + bytes(4 - len(raw))
        else:
            body += struct.pack("<HHII", tag, kind, count, extra_at + len(extra))
            extra += raw
            if len(extra) % 2:
                extra += b"\0"
    body += struct.pack("<I", 0)
    struct.pack_into("<I", out, 4, ifd_at)
    return bytes(out + body + extra)


def ycbcr_tiff(rgb, sub_h, sub_v):
    """Uncompressed YCbCr of 8 bits with subsampling sub_h x sub_v (chroma
    averaged over each block); the page is padded to whole blocks."""
    h, w = rgb.shape[:2]
    bw, bh = -(-w // sub_h) * sub_h, -(-h // sub_v) * sub_v
    padded = np.zeros((bh, bw, 3), dtype=np.float64)
    padded[:h, :w] = rgb
    padded[h:, :] = padded[h - 1:h, :]
    padded[:, w:] = padded[:, w - 1:w]
    r, g, b = padded[:, :, 0], padded[:, :, 1], padded[:, :, 2]
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = (b - y) / 1.772 + 128
    cr = (r - y) / 1.402 + 128
    data = bytearray()
    for by in range(0, bh, sub_v):
        for bx in range(0, bw, sub_h):
            block = (slice(by, by + sub_v), slice(bx, bx + sub_h))
            data += bytes(int(np.clip(round(v), 0, 255)) for v in y[block].reshape(-1))
            data += bytes([int(np.clip(round(cb[block].mean()), 0, 255)), int(np.clip(round(cr[block].mean()), 0, 255))])
    entries = [(256, 3, [w]), (257, 3, [h]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [6]), (277, 3, [3]),
               (278, 3, [bh]), (282, 5, [(72, 1)]), (283, 5, [(72, 1)]), (284, 3, [1]), (296, 3, [2]),
               (530, 3, [sub_h, sub_v]), (532, 5, [(0, 1), (255, 1), (128, 1), (255, 1), (128, 1), (255, 1)])]
    return tiff_bytes(entries, bytes(data))


def rgba_of_libtiff(file, tmpfile):
    """The page as libtiff's own RGBA reading gives it (tiff2rgba, alpha dropped)."""
    subprocess.run(["tiff2rgba", "-n", "-c", "none", file, tmpfile], check=True)
    return 0, np.asarray(Image.open(tmpfile).convert("RGB"), dtype=np.uint8)


def tiffs(path, tmp, run, convert, add, add_model, rgb, gray, bw, g16, write_ref_pixels):
    H, W = gray.shape
    Image.fromarray(rgb, "RGB").save(tmp("fx_rgb.tif"), dpi=(300, 150))
    Image.fromarray(gray, "L").save(tmp("fx_gray.tif"), dpi=(96, 96))
    Image.fromarray(bw).convert("1").save(tmp("fx_bw.tif"), dpi=(204, 98))
    Image.fromarray(g16, "I;16").save(tmp("fx_gray16.tif"))
    run(convert, tmp("fx_rgb.tif"), "-depth", "16", "-compress", "None", tmp("fx_rgb48.tif"))
    # tiffcp turns only 8-bit samples into planes.
    run(convert, tmp("fx_rgb.tif"), "-depth", "16", "-interlace", "Plane", "-compress", "None",
        tmp("fx_rgb48_planar.tif"))
    alpha = ((np.arange(W * H).reshape(H, W) * 11) % 256).astype(np.uint8)
    Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(tmp("fx_rgba.tif"))
    Image.fromarray(np.dstack([gray, alpha]), "LA").save(tmp("fx_la.tif"))
    run(convert, tmp("fx_rgb.tif"), "-colors", "16", "-type", "Palette", "-depth", "4", "-compress", "None",
        tmp("fx_pal4.tif"))
    run(convert, tmp("fx_gray.tif"), "-depth", "2", "-compress", "None", tmp("fx_gray2.tif"))
    gray_model = np.repeat(gray[:, :, None], 3, axis=2)
    bw_model = np.repeat(np.where(bw, 255, 0).astype(np.uint8)[:, :, None], 3, axis=2)

    def g16_high(a):
        high = (a >> 8).astype(np.uint8)
        return 0, np.dstack([high, high, high])

    # Planes of 16-bit colour and of colour with alpha, with predictors;
    # planes in tiles.
    cases = [
        ("tif_fx_rgb48_planar_lzw2.tif", ["-c", "lzw:2"], "fx_rgb48_planar", 48, 0),
        ("tif_fx_rgba_planar_zip2.tif", ["-p", "separate", "-c", "zip:2"], "fx_rgba", 32, 0),
        ("tif_fx_rgb_planar_tiled.tif", ["-p", "separate", "-t", "-w", "16", "-l", "32", "-c", "lzw"], "fx_rgb", 24, 0),
        # Tiles larger than the page, tall and flat tiles.
        ("tif_fx_rgb_tile_64x48.tif", ["-t", "-w", "64", "-l", "48", "-c", "none"], "fx_rgb", 24, 0),
        ("tif_fx_rgb_tile_16x64.tif", ["-t", "-w", "16", "-l", "64", "-c", "packbits"], "fx_rgb", 24, 0),
        ("tif_fx_gray_tile_48x16.tif", ["-t", "-w", "48", "-l", "16", "-c", "zip"], "fx_gray", 24, 0),
        # Tiles of 2 and 4 bits, of 16-bit colour, of 1 bit in G4.
        ("tif_fx_pal4_tiled.tif", ["-t", "-w", "16", "-l", "16", "-c", "none"], "fx_pal4", 24, 0),
        ("tif_fx_gray2_tiled.tif", ["-t", "-w", "32", "-l", "16", "-c", "lzw"], "fx_gray2", 24, 0),
        ("tif_fx_rgb48_tiled.tif", ["-t", "-w", "16", "-l", "16", "-c", "zip"], "fx_rgb48", 24, 1),
        ("tif_fx_bw_tiled_g4.tif", ["-t", "-w", "128", "-l", "32", "-c", "g4"], "fx_bw", 24, 0),
        # Predictors on big-endian 16-bit gray and on 48-bit colour.
        ("tif_fx_gray16_mm_zip2.tif", ["-B", "-c", "zip:2"], "fx_gray16", 16, 0),
        ("tif_fx_rgb48_lzw2.tif", ["-c", "lzw:2"], "fx_rgb48", 48, 0),
        # One strip of 1000 rows over a page of 23 and of 61.
        ("tif_fx_rgb_rows1000.tif", ["-r", "1000", "-c", "packbits"], "fx_rgb", 24, 0),
        ("tif_fx_bw_rows1000_g3.tif", ["-r", "1000", "-c", "g3:2d"], "fx_bw", 1, 0),
        # JPEG of RGB samples (no YCbCr), in tiles, of gray in tiles.
        ("tif_fx_rgb_jpeg_rgb.tif", ["-c", "jpeg:r:90"], "fx_rgb", 24, 1),
        ("tif_fx_rgb_jpeg_tiled.tif", ["-t", "-w", "16", "-l", "16", "-c", "jpeg:90"], "fx_rgb", 24, 2),
        ("tif_fx_gray_jpeg_tiled.tif", ["-t", "-w", "32", "-l", "16", "-c", "jpeg:90"], "fx_gray", 24, 1),
    ]
    for name, options, src, bits, tolerance in cases:
        run("tiffcp", *options, tmp(src + ".tif"), path(name))
        if src == "fx_gray16":
            add(name)
        elif src.startswith("fx_rgb48") and bits == 24:
            # libtiff's RGBA reading rounds 16-bit samples to 8 bits.
            add(name, ref=rgba_of_libtiff(path(name), tmp("rgba.tif")), tolerance=0)
        else:
            add(name, tolerance=tolerance)
        record_tiff(name, path, bits)

    # Fill order 2 (bits of each byte from the lowest), uncompressed and
    # coded: the pixels are the page that was written.
    for c in ("none", "packbits", "g3:1d", "g4"):
        name = "tif_fx_bw_lsb_%s.tif" % c.replace(":", "")
        run("tiffcp", "-f", "lsb2msb", "-c", c, tmp("fx_bw.tif"), path(name))
        add_model(name, 1, bw_model)
        record_tiff(name, path, 1)

    # Min-is-white at 4 bits (ImageMagick) and at 16 bits (the tag set on a
    # min-is-black page: the levels are read the other way round).
    run(convert, tmp("fx_gray.tif"), "-depth", "4", "-define", "quantum:polarity=min-is-white", "-compress", "LZW",
        path("tif_fx_gray4_white.tif"))
    add("tif_fx_gray4_white.tif")
    record_tiff("tif_fx_gray4_white.tif", path, 4)
    run("tiffcp", "-c", "none", tmp("fx_gray16.tif"), path("tif_fx_gray16_white.tif"))
    run("tiffset", "-s", "262", "0", path("tif_fx_gray16_white.tif"))
    write_ref_pixels("tif_fx_gray16_white.tif", 1, (65535 - g16.astype(np.uint32)).astype(np.uint16))
    record_tiff("tif_fx_gray16_white.tif", path, 16)

    # Associated alpha (ExtraSamples 1): colours stored multiplied by the
    # alpha, loaded as stored; in strips (32 bits) and in tiles (24 bits).
    pre = (rgb.astype(np.uint32) * alpha[:, :, None] // 255).astype(np.uint8)
    Image.fromarray(np.dstack([pre, alpha]), "RGBA").save(path("tif_fx_rgba_assoc.tif"))
    run("tiffset", "-s", "338", "1", "1", path("tif_fx_rgba_assoc.tif"))
    add_model("tif_fx_rgba_assoc.tif", 1, pre)
    record_tiff("tif_fx_rgba_assoc.tif", path, 32)
    run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", "lzw", path("tif_fx_rgba_assoc.tif"),
        path("tif_fx_rgba_assoc_tiled.tif"))
    add_model("tif_fx_rgba_assoc_tiled.tif", 1, pre)
    record_tiff("tif_fx_rgba_assoc_tiled.tif", path, 24)
    # Gray with alpha in strips, unassociated and associated: the gray as stored.
    for kind in (2, 1):
        name = "tif_fx_la_extra%d.tif" % kind
        run("tiffcp", "-c", "lzw", tmp("fx_la.tif"), path(name))
        run("tiffset", "-s", "338", "1", str(kind), path(name))
        add_model(name, 1, gray_model)
        record_tiff(name, path, 24)

    # YCbCr uncompressed, subsampled 2 x 2, 2 x 1, 4 x 2 and 1 x 1, against
    # libtiff's own conversion.
    for sh, sv in ((2, 2), (2, 1), (4, 2), (1, 1)):
        name = "tif_fx_ycbcr_%dx%d.tif" % (sh, sv)
        with open(path(name), "wb") as f:
            f.write(ycbcr_tiff(rgb, sh, sv))
        write_ref_pixels(name, *rgba_of_libtiff(path(name), tmp("rgba.tif")))  # Pillow reads these short
        record_tiff(name, path, 24)

    # CMYK (ImageMagick), against libtiff's conversion.
    run(convert, tmp("fx_rgb.tif"), "-colorspace", "CMYK", "-compress", "LZW", path("tif_fx_cmyk.tif"))
    add("tif_fx_cmyk.tif", ref=rgba_of_libtiff(path("tif_fx_cmyk.tif"), tmp("rgba.tif")))
    record_tiff("tif_fx_cmyk.tif", path, 24)

    # Pages of more than one band of rows: tiles of 64 x 48 cut by both
    # edges, planes in strips of 1000 rows, subsampled YCbCr, 16-bit gray
    # tiles in JPEG-free Deflate.
    wide = np.zeros((150, 300, 3), dtype=np.uint8)
    yy, xx = np.mgrid[0:150, 0:300]
    wide[:, :, 0], wide[:, :, 1], wide[:, :, 2] = xx * 255 // 299, yy * 255 // 149, (xx * 7 + yy * 3) % 256
    Image.fromarray(wide, "RGB").save(tmp("fx_wide.tif"))
    wide16 = ((xx * 211 + yy * 97) % 65536).astype(np.uint16)
    Image.fromarray(wide16, "I;16").save(tmp("fx_wide16.tif"))
    for name, options, src in (("tif_fx_wide_tiled.tif", ["-t", "-w", "64", "-l", "48", "-c", "lzw"], "fx_wide"),
                               ("tif_fx_wide_planar.tif", ["-p", "separate", "-r", "1000", "-c", "zip:2"], "fx_wide"),
                               ("tif_fx_wide16_tiled.tif", ["-t", "-w", "32", "-l", "80", "-c", "zip"], "fx_wide16")):
        run("tiffcp", *options, tmp(src + ".tif"), path(name))
        if src == "fx_wide16":
            # Loaded as 24-bit RGB of the high byte (libtiff's
            # own tiff2rgba misplaces the samples of tiles cut by the edge).
            add(name, ref=g16_high(wide16))
        else:
            add(name)
        record_tiff(name, path, 24)
    with open(path("tif_fx_wide_ycbcr.tif"), "wb") as f:
        f.write(ycbcr_tiff(wide, 2, 2))
    write_ref_pixels("tif_fx_wide_ycbcr.tif", *rgba_of_libtiff(path("tif_fx_wide_ycbcr.tif"), tmp("rgba.tif")))
    record_tiff("tif_fx_wide_ycbcr.tif", path, 24)

    # A full page and its reduced-resolution copy (NewSubfileType 1), and a
    # reduced page ahead of the full one.
    Image.fromarray(rgb[::4, ::4].copy(), "RGB").save(tmp("fx_thumb.tif"))
    run("tiffcp", "-c", "lzw", tmp("fx_rgb.tif"), tmp("fx_thumb.tif"), path("tif_fx_thumbnail.tif"))
    run("tiffset", "-d", "1", "-s", "254", "1", path("tif_fx_thumbnail.tif"))
    run("tiffcp", "-c", "lzw", tmp("fx_thumb.tif"), tmp("fx_bw.tif"), path("tif_fx_thumbnail_first.tif"))
    run("tiffset", "-d", "0", "-s", "254", "1", path("tif_fx_thumbnail_first.tif"))
    for name, bits in (("tif_fx_thumbnail.tif", [24, 24]), ("tif_fx_thumbnail_first.tif", [24, 1])):
        add(name, page=1)
        add(name, page=2)
        record_tiff(name, path, bits)


def jpegs(path, tmp, run, add, big):
    Image.fromarray(big, "RGB").save(tmp("fx_big.ppm"))
    Image.fromarray(big[:, :, 1], "L").save(tmp("fx_big.pgm"))
    cases = [
        ("jpg_fx_411.jpg", ["-sample", "4x1"], "ppm"),
        ("jpg_fx_422.jpg", ["-sample", "2x1"], "ppm"),
        ("jpg_fx_440.jpg", ["-sample", "1x2"], "ppm"),
        ("jpg_fx_mixed.jpg", ["-sample", "2x2,2x1,1x2"], "ppm"),
        ("jpg_fx_arith.jpg", ["-arithmetic"], "ppm"),
        ("jpg_fx_arith_progressive.jpg", ["-arithmetic", "-progressive"], "ppm"),
        ("jpg_fx_restart_blocks.jpg", ["-restart", "5B"], "ppm"),
        ("jpg_fx_progressive_restart.jpg", ["-progressive", "-restart", "1"], "ppm"),
        ("jpg_fx_gray_progressive.jpg", ["-grayscale", "-progressive"], "pgm"),
        ("jpg_fx_411_progressive.jpg", ["-sample", "4x1", "-progressive", "-restart", "2B"], "ppm"),
    ]
    for name, options, src in cases:
        run("cjpeg", "-quality", "85", *options, "-outfile", path(name), tmp("fx_big." + src))
        add(name, tolerance=1)
        record_identify(name, path, 8 if src == "pgm" else 24)
    # Lines of one pixel, and a page of one.
    for w, h in ((1, 17), (17, 1), (1, 1)):
        name = "jpg_fx_%dx%d.jpg" % (w, h)
        Image.fromarray(np.ascontiguousarray(big[:h, :w]), "RGB").save(tmp("fx_small.ppm"))
        run("cjpeg", "-quality", "90", "-outfile", path(name), tmp("fx_small.ppm"))
        add(name, tolerance=1)
        record_identify(name, path, 24)
    # Density in dots per centimetre (JFIF units 2).
    Image.fromarray(big, "RGB").save(tmp("fx_dpcm.jpg"), quality=85)
    with open(tmp("fx_dpcm.jpg"), "rb") as f:
        data = bytearray(f.read())
    assert data[6:11] == b"JFIF\0"
    data[13] = 2
    struct.pack_into(">HH", data, 14, 118, 59)  # 118 and 59 per centimetre: 300 and 150 dpi (rounded)
    with open(path("jpg_fx_dpcm.jpg"), "wb") as f:
        f.write(data)
    add("jpg_fx_dpcm.jpg", tolerance=1)
    INFO.append("jpg_fx_dpcm.jpg 1 %d %d 24 1 300 150" % (big.shape[1], big.shape[0]))


def pngs(path, add):
    chunk = edges.chunk

    def png(name, samples, depth, colour_type, before=b"", after=b"", split=0, interlaced=False):
        whole = edges.png_file(samples, depth, colour_type, interlaced)
        ihdr_end = 8 + 25
        idat_at = whole.index(b"IDAT") - 4
        length = struct.unpack_from(">I", whole, idat_at)[0]
        data = whole[idat_at + 8: idat_at + 8 + length]
        if split:
            idats = chunk(b"IDAT", b"") + b"".join(chunk(b"IDAT", data[i:i + split]) for i in range(0, len(data), split))
        else:
            idats = chunk(b"IDAT", data)
        body = whole[:ihdr_end] + before + idats + after + chunk(b"IEND", b"")
        with open(path(name), "wb") as f:
            f.write(body)

    def indices(w, h, n, seed):
        y, x = np.mgrid[0:h, 0:w]
        return ((x * 3 + y * 5 + seed) % n).astype(np.uint8)[:, :, None]

    def plte(n, seed):
        return chunk(b"PLTE", b"".join(bytes(((i * 89 + seed) % 256, (i * 37) % 256, (200 - i * 13) % 256))
                                        for i in range(n)))

    # Palettes shorter than the depth allows (indices within them).
    for depth, n in ((1, 1), (2, 3), (4, 5), (8, 3), (8, 129)):
        name = "png_fx_pal%d_of%d.png" % (depth, n)
        png(name, indices(13, 7, n, depth), depth, 3, before=plte(n, depth))
        add(name)
    # tRNS on 16-bit gray and RGB, and on the first three of nine entries.
    y, x = np.mgrid[0:9, 0:11]
    g16 = ((x * 6007 + y * 3001) % 65536).astype(np.uint16)[:, :, None]
    png("png_fx_gray16_trns.png", g16, 16, 0, before=chunk(b"tRNS", struct.pack(">H", int(g16[2, 3, 0]))))
    add("png_fx_gray16_trns.png")
    rgb16 = np.dstack([(x * 5003) % 65536, (y * 7001) % 65536, (x * y * 911) % 65536]).astype(np.uint16)
    png("png_fx_rgb16_trns.png", rgb16, 16, 2, before=chunk(b"tRNS", struct.pack(">HHH", *[int(v) for v in rgb16[1, 1]])),
        interlaced=True)
    add("png_fx_rgb16_trns.png")
    png("png_fx_pal_trns_short.png", indices(11, 9, 9, 4), 4, 3, before=plte(9, 4) + chunk(b"tRNS", b"\x00\x80\xff"))
    add("png_fx_pal_trns_short.png")
    # Ancillary chunks of every kind before and after the data, a private
    # chunk, the data split over 17-byte chunks after an empty one.
    rgb8 = np.dstack([x * 23 % 256, y * 29 % 256, (x + y) * 11 % 256]).astype(np.uint8)
    before = (chunk(b"gAMA", struct.pack(">I", 45455)) +
              chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)) +
              chunk(b"sBIT", b"\x05\x06\x05") + chunk(b"bKGD", struct.pack(">HHH", 1, 2, 3)) +
              chunk(b"pHYs", struct.pack(">IIB", 11811, 3937, 1)) + chunk(b"tIME", struct.pack(">HBBBBB", 2020, 2, 29, 23, 59, 60)) +
              chunk(b"tEXt", b"Comment\0from a writer of our own") + chunk(b"prVt", b"private bytes"))
    after = (chunk(b"zTXt", b"Title\0\0" + zlib.compress(b"compressed text")) +
             chunk(b"iTXt", b"Author\0\0\0en\0Author\0someone") + chunk(b"prVu", b""))
    png("png_fx_chunks.png", rgb8, 8, 2, before=before, after=after, split=17)
    add("png_fx_chunks.png")
    INFO.append("png_fx_chunks.png 1 11 9 24 1 300 100")
    png("png_fx_srgb.png", rgb8, 8, 2, before=chunk(b"sRGB", b"\x00") + chunk(b"gAMA", struct.pack(">I", 100000)),
        split=1)
    add("png_fx_srgb.png")


def gifs(path, add_model):
    """Frames separated by the extensions a reader must step over: plain
    text (whose grid draws nothing here), comments, an application block of
    several sub-blocks, a graphic control extension without a transparent
    index; the second frame at an offset with a local table."""
    pal = edges.colours_of(16, 3)
    a1 = edges.indices_of(12, 7, 16, 1)
    a2 = edges.indices_of(5, 4, 8, 2)
    p2 = edges.colours_of(8, 41)
    plain = b"\x21\x01\x0c" + struct.pack("<HHHHBBBB", 0, 0, 8, 8, 8, 8, 1, 0) + edges.sub_blocks(b"hello")
    comment = b"\x21\xfe" + edges.sub_blocks(b"a comment " * 40)
    app = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x04abcd\x00"
    gce = b"\x21\xf9\x04\x08\x0a\x00\x00\x00"
    frames = [app + comment + edges.gif_frame(0, 0, a1), plain + gce + comment,
              edges.gif_frame(6, 3, a2, 3, p2, interlaced=True) + comment]
    data = edges.gif_file((12, 7), frames, 4, pal)
    with open(path("gif_fx_extensions.gif"), "wb") as f:
        f.write(data)
    add_model("gif_fx_extensions.gif", 1, edges.rgb_of(a1, pal))
    add_model("gif_fx_extensions.gif", 2, edges.rgb_of(a2, p2))
    INFO.append("gif_fx_extensions.gif 1 12 7 4 2 0 0")  # bits: those of the frame's colour table
    INFO.append("gif_fx_extensions.gif 2 5 4 3 2 0 0")


def dcxs(path, tmp, add, rgb, gray):
    """DCX files whose table holds only their pages and its ending zero (the
    first page right after it), a small one and one larger than a full
    table: pages of Pillow's PCX (of 24 and 1 bits: Pillow looks for an
    8-bit page's palette at the end of the file, not of the page)."""
    Image.fromarray(rgb, "RGB").save(tmp("fx_page1.pcx"))
    Image.fromarray(gray > 100).convert("1").save(tmp("fx_page2.pcx"))
    Image.fromarray(np.ascontiguousarray(np.tile(rgb, (4, 3, 1))), "RGB").save(tmp("fx_page3.pcx"))
    for name, sources in (("dcx_fx_short_table.dcx", ["fx_page1", "fx_page2"]),
                          ("dcx_fx_short_table_large.dcx", ["fx_page3", "fx_page1"])):
        pages = []
        for src in sources:
            with open(tmp(src + ".pcx"), "rb") as f:
                pages.append(f.read())
        at = 4 + 4 * (len(pages) + 1)
        head = bytearray(struct.pack("<I", 0x3ADE68B1))
        for data in pages:
            head += struct.pack("<I", at)
            at += len(data)
        head += struct.pack("<I", 0)
        with open(path(name), "wb") as f:
            f.write(bytes(head) + b"".join(pages))
        for n in range(len(pages)):
            add(name, page=n + 1)
        # Size and resolution of each page as identify gives them; the bits
        # those of the page (24 or 1).
        lines = tool_output("identify", "-units", "PixelsPerInch", "-format", "%w %h %x %y\n", path(name)).split()
        for n, src in enumerate(sources):
            w, h, x, y = lines[4 * n:4 * n + 4]
            INFO.append("%s %d %s %s %d %d %d %d" % (name, n + 1, w, h, 1 if src == "fx_page2" else 24, len(pages),
                                                     int(float(x) + 0.5), int(float(y) + 0.5)))


def write_info(out):
    """info.txt: file, page, width, height, bits, pages, X and Y resolution
    (0: the file gives none)."""
    with open(os.path.join(out, "info.txt"), "w") as f:
        f.write("\n".join(INFO) + "\n")
