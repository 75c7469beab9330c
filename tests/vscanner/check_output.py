#!/usr/bin/env python3
"""Reads what output_test.cpp made the virtual scanner write, with decoders that
share nothing with it: libtiff's tools (tiffinfo, tiffcp), djpeg, ImageMagick and
Pillow.

  check_output.py OUT_DIR

- Document pages: the size of their paper at their resolution, the resolution in
  every file format, the same pixels in TIFF, BMP, PNG and the native DIB, JPEG
  near them; gray pages are the colour page's luma, 4-bit pages its top bits, 1-bit
  pages its threshold (or a dither of it); a 300 dpi page resized to 200 dpi is the
  200 dpi page; the content holds text strokes, a gray wedge, colour patches and
  smooth, textured areas.
- Memory strips: the bytes of every compression, wrapped in a TIFF (CCITT codes,
  PackBits) or BMP (run-length codes, bit fields) or read as a JFIF stream, decode
  to the page the same script sent uncompressed (JPEG above a PSNR floor).
- Multi-page TIFF files: the page count tiffinfo and Pillow see, and each page.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from checklist import check, failures  # noqa: E402

OUT = sys.argv[1]


def path(name):
    return os.path.join(OUT, name)


def meta(name):
    with open(path(name + ".meta")) as f:
        return {k: (int(v) if v.lstrip("-").isdigit() else v) for k, v in (line.strip().split("=", 1) for line in f if "=" in line)}


def run(args, **kw):
    """A tool's output; its warnings and errors (stderr) count as a failure."""
    p = subprocess.run(args, capture_output=True, **kw)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace").strip()


def pixels(name):
    return np.asarray(Image.open(path(name)))


def luma(name):
    return np.asarray(Image.open(path(name)).convert("L")).astype(int)


def psnr(a, b):
    mse = ((a.astype(float) - b.astype(float)) ** 2).mean()
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


# --- document pages --------------------------------------------------------------

def paper_pixels(paper, dpi):
    inches = {"letter": (8.5, 11.0), "a4": (210 / 25.4, 297 / 25.4)}[paper]
    return int(np.floor(inches[0] * dpi + 0.5)), int(np.floor(inches[1] * dpi + 0.5))


def check_tiffinfo(name, width, height, dpi, photometric=None, pages=1):
    rc, out, err = run(["tiffinfo", path(name)])
    text = out.decode(errors="replace")
    check(rc == 0 and not err, f"{name}: tiffinfo reads it without complaint ({err[:120]})")
    check(text.count("TIFF Directory at offset") == pages, f"{name}: tiffinfo sees {pages} page(s)")
    check(f"Image Width: {width} Image Length: {height}" in text, f"{name}: tiffinfo size {width} x {height}")
    check(f"Resolution: {dpi}, {dpi} pixels/inch" in text, f"{name}: tiffinfo resolution {dpi} dpi")
    if photometric:
        check(f"Photometric Interpretation: {photometric}" in text, f"{name}: photometric {photometric}")


def check_documents():
    files = {
        "doc_l200_rgb": ["tif", "bmp", "png", "jpg"], "doc_l200_gray": ["tif", "png"], "doc_l200_gray4": ["bmp"],
        "doc_l200_bw": ["tif"], "doc_l200_bwdither": ["png"], "doc_a4300_rgb": ["bmp"], "doc_a4300_gray": ["tif"],
        "doc_a4300_bw": ["tif"], "doc_a4200_gray": ["tif"],
    }
    for base, exts in files.items():
        m = meta(base)
        w, h = paper_pixels(m["paper"], m["dpi"])
        check((m["width"], m["height"]) == (w, h), f"{base}: the scanner reports {w} x {h} for {m['paper']} at {m['dpi']} dpi")
        for ext in exts:
            name = f"{base}.{ext}"
            im = Image.open(path(name))
            check(im.size == (w, h), f"{name}: Pillow sees {w} x {h}")
            dpi = im.info.get("dpi", (0, 0))
            check(abs(dpi[0] - m["dpi"]) < 0.5 and abs(dpi[1] - m["dpi"]) < 0.5, f"{name}: {m['dpi']} dpi in the file ({dpi})")
            if ext == "tif":
                check_tiffinfo(name, w, h, m["dpi"])

    # One page, every lossless format alike; the native DIB is the same page.
    ref = pixels("doc_l200_rgb.tif")
    for other in ["doc_l200_rgb.bmp", "doc_l200_rgb.png", "native_l200_rgb.bmp"]:
        check(np.array_equal(pixels(other), ref), f"{other}: the pixels of doc_l200_rgb.tif")
    check(psnr(pixels("doc_l200_rgb.jpg"), ref) > 38, "doc_l200_rgb.jpg: above 38 dB against the TIFF")
    rc, _, err = run(["djpeg", "-outfile", os.devnull, path("doc_l200_rgb.jpg")])
    check(rc == 0 and not err, f"doc_l200_rgb.jpg: djpeg decodes it without complaint ({err[:80]})")
    check(np.array_equal(pixels("doc_l200_gray.png"), pixels("doc_l200_gray.tif")), "doc_l200_gray: PNG and TIFF alike")

    # Depths: gray is the colour page's luma, 4 bits its top bits, 1 bit its threshold.
    for res in ["l200", "a4300"]:
        rgb_file = "doc_l200_rgb.tif" if res == "l200" else "doc_a4300_rgb.bmp"
        gray = pixels(f"doc_{res}_gray.tif").astype(int)
        check(np.abs(luma(rgb_file) - gray).max() <= 1, f"doc_{res}_gray: Pillow's luma of the colour page")
        bw = luma(f"doc_{res}_bw.tif")
        check(np.array_equal(bw, np.where(gray >= 128, 255, 0)), f"doc_{res}_bw: the gray page at threshold 128")
    gray = pixels("doc_l200_gray.tif").astype(int)
    check(np.array_equal(luma("doc_l200_gray4.bmp"), (gray >> 4) * 17), "doc_l200_gray4: the top four bits of gray")
    check(np.array_equal(luma("doc_l200_bwvanilla.tif"), luma("doc_l200_bw.tif")), "doc_l200_bwvanilla: looks the same")
    check_tiffinfo("doc_l200_bwvanilla.tif", *paper_pixels("letter", 200), 200, photometric="min-is-white")
    check_tiffinfo("doc_l200_bw.tif", *paper_pixels("letter", 200), 200, photometric="min-is-black")
    dither = luma("doc_l200_bwdither.png")
    blocks = lambda a: a.reshape(a.shape[0] // 8, 8, a.shape[1] // 8 * 8 // 8, 8).mean(axis=(1, 3))
    crop = lambda a: a[: a.shape[0] // 8 * 8, : a.shape[1] // 8 * 8]
    check(set(np.unique(dither)) <= {0, 255} and not np.array_equal(dither, luma("doc_l200_bw.tif")),
          "doc_l200_bwdither: bilevel, not the threshold")
    check(np.abs(blocks(crop(dither)) - blocks(crop(gray))).mean() < 12, "doc_l200_bwdither: 8x8 means follow the gray page")

    # The same document at two resolutions.
    hi = Image.open(path("doc_a4300_gray.tif"))
    lo = pixels("doc_a4200_gray.tif").astype(int)
    down = np.asarray(hi.resize((lo.shape[1], lo.shape[0]), Image.BOX)).astype(int)
    check(np.abs(down - lo).mean() < 6 and np.corrcoef(down.ravel(), lo.ravel())[0, 1] > 0.97,
          "doc_a4300_gray resized to 200 dpi is doc_a4200_gray")

    # What a scanner sees on the page.
    hist = np.bincount(gray.ravel(), minlength=256)
    check((gray == 255).mean() > 0.4, "paper: most of the page is white")
    step = (8.5 - 1.5) * 200 / 16 * 0.55 * 200  # one wedge step at 200 dpi
    check(all(hist[k * 17] > 0.8 * step for k in range(16)), "gray wedge: sixteen flat steps from black to white")
    dark = np.pad((gray < 128).astype(int), ((0, 0), (1, 1)))
    edges = np.diff(dark, axis=1)
    runs = np.argwhere(edges == -1)[:, 1] - np.argwhere(edges == 1)[:, 1]
    check(((runs >= 2) & (runs <= 12)).sum() > 30000, "text: tens of thousands of short dark strokes")
    dx = np.abs(np.diff(gray, axis=1))
    check(((dx >= 1) & (dx <= 12)).mean() > 0.08 and (hist > 0).sum() > 200, "photograph: smooth, textured areas")
    rgb = pixels("doc_l200_rgb.tif").astype(int)
    check(((rgb.max(axis=2) - rgb.min(axis=2)) > 100).sum() > 100000, "colour: saturated patches and areas")
    check(len(np.unique(rgb.reshape(-1, 3) @ np.array([65536, 256, 1]))) > 5000, "colour: thousands of colours")

    # The second page of a batch: other text, the same wedge.
    p2 = pixels("doc_l200_gray_p2.tif").astype(int)
    check(not np.array_equal(p2, gray) and np.abs(np.bincount(p2.ravel(), minlength=256)[::17] - hist[::17]).max() <
          0.1 * hist[::17].max(), "doc_l200_gray_p2: another page of the same kind")


# --- memory strips ---------------------------------------------------------------

def tiff_wrap(data, width, height, bits, samples, compression, photometric, t4options=None):
    """A little-endian TIFF of one strip holding data."""
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits) if samples == 1 else None,
            (259, 3, 1, compression), (262, 3, 1, photometric), (266, 3, 1, 1), (273, 4, 1, 0),
            (277, 3, 1, samples), (278, 4, 1, height), (279, 4, 1, len(data))]
    if t4options is not None:
        tags.append((292, 4, 1, t4options))
    tags = [t for t in tags if t]
    extra = b""
    if samples == 3:
        tags.insert(2, (258, 3, 3, None))
    head = 8 + 2 + 12 * len(tags) + 4
    if samples == 3:
        extra = struct.pack("<3H", bits, bits, bits)
    data_at = head + len(extra)
    ifd = struct.pack("<H", len(tags))
    for tag, typ, count, value in tags:
        if tag == 258 and samples == 3:
            ifd += struct.pack("<HHII", tag, typ, count, head)
        elif tag == 273:
            ifd += struct.pack("<HHII", tag, typ, count, data_at)
        elif typ == 3:
            ifd += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, typ, count, value)
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + extra + data


def bmp_wrap(data, width, height, bits, compression, palette=None, masks=None):
    """A BMP file around a DIB's bits: height > 0 bottom row first, < 0 top row first."""
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in (palette or []))
    mask_bytes = struct.pack("<3I", *masks) if masks else b""
    off = 14 + 40 + len(mask_bytes) + len(pal)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(data), 7874, 7874,
                       len(palette or []), 0)
    return b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off) + info + mask_bytes + pal + data


def decode_tiff(wrapped):
    """libtiff decodes: tiffcp writes the image uncompressed, Pillow reads that."""
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.tif"), os.path.join(d, "out.tif")
        with open(src, "wb") as f:
            f.write(wrapped)
        rc, _, err = run(["tiffcp", "-c", "none", src, dst])
        if rc != 0 or err:
            return None, err
        return np.asarray(Image.open(dst).convert("L" if Image.open(dst).mode in ("1", "L") else "RGB")).astype(int), ""


def expected(raw, m):
    """The uncompressed page as Pillow's L or RGB values."""
    w, h, bpp = m["width"], m["height"], m["bpp"]
    row = (w * bpp + 7) // 8
    a = np.frombuffer(raw, dtype=np.uint8).reshape(h, row)
    if bpp == 1:
        return np.unpackbits(a, axis=1)[:, :w].astype(int) * 255  # chocolate: 1 is white
    if bpp == 4:
        return np.stack([a >> 4, a & 15], axis=2).reshape(h, row * 2)[:, :w].astype(int) * 17
    if bpp == 8:
        return a.astype(int)
    return a.reshape(h, w, 3).astype(int)


def check_strips():
    ccitt = {2: (2, None), 3: (3, 0), 4: (3, 1), 5: (4, None)}
    names = sorted(f[: -len(".bin")] for f in os.listdir(OUT) if f.startswith("strips_") and f.endswith(".bin")
                   and "bitfields" not in f)
    seen = set()
    for name in names:
        base, comp = name.rsplit("_", 1)
        comp = int(comp)
        m = meta(name)
        with open(path(name + ".bin"), "rb") as f:
            data = f.read()
        with open(path(base + "_none.raw"), "rb") as f:
            want = expected(f.read(), m)
        w, h, bpp = m["width"], m["height"], m["bpp"]
        what = f"{name}: compression {comp}"
        if comp in ccitt:
            tiff_comp, t4 = ccitt[comp]
            if m.get("eol") == "aligned":  # fill bits before EOLs; Group 3 1-D sent with EOLs
                tiff_comp, t4 = 3, (t4 or 0) | 4
            got, err = decode_tiff(tiff_wrap(data, w, h, 1, 1, tiff_comp, 0, t4))
            check(got is not None and np.array_equal(got, want), f"{what} decodes by libtiff to the page {err[:100]}")
        elif comp == 1:  # PackBits
            got, err = decode_tiff(tiff_wrap(data, w, h, 8 if bpp == 24 else bpp, 3 if bpp == 24 else 1, 32773,
                                             2 if bpp == 24 else 1))
            check(got is not None and np.array_equal(got, want), f"{what} (PackBits) decodes by libtiff to the page {err[:100]}")
        elif comp == 6:  # JPEG: the JFIF stream as a file
            with tempfile.TemporaryDirectory() as d:
                jpg, pnm = os.path.join(d, "s.jpg"), os.path.join(d, "s.pnm")
                with open(jpg, "wb") as f:
                    f.write(data)
                rc, _, err = run(["djpeg", "-pnm", "-outfile", pnm, jpg])
                got = np.asarray(Image.open(pnm)).astype(int) if rc == 0 else None
            floor = 50 if "q100" in name else 38
            ok = got is not None and got.shape == want.shape and not err
            check(ok and psnr(got, want) > floor, f"{what} (JPEG) decodes by djpeg above {floor} dB"
                  + (f" ({psnr(got, want):.1f} dB)" if ok else f" {err[:100]}"))
            if ok and "q100" in name:
                check(np.abs(got - want).max() <= 8, f"{what}: quality 100 within 8 levels everywhere")
        elif comp in (10, 11):  # RLE4, RLE8: top row first, so a bottom-up BMP shows the page upside down
            colours = 16 if comp == 10 else 256
            ramp = [(i * 255 // (colours - 1),) * 3 for i in range(colours)]
            bmp = bmp_wrap(data, w, h, 4 if comp == 10 else 8, 2 if comp == 10 else 1, ramp)
            with tempfile.TemporaryDirectory() as d:
                src, pgm = os.path.join(d, "s.bmp"), os.path.join(d, "s.pgm")
                with open(src, "wb") as f:
                    f.write(bmp)
                # ImageMagick for both; Pillow (9.4) reads odd absolute runs of RLE4 one nibble short.
                rc, _, err = run(["convert", src, pgm])
                got = np.flipud(np.asarray(Image.open(pgm)).astype(int)) if rc == 0 else None
                check(got is not None and np.array_equal(got, want),
                      f"{what} (BMP run lengths) decodes by ImageMagick to the page {err[:100]}")
                if comp == 11:
                    got = np.flipud(np.asarray(Image.open(src).convert("L")).astype(int))
                    check(np.array_equal(got, want), f"{what} (BMP run lengths) decodes by Pillow to the page")
        else:
            check(False, f"{what}: no decoder in the checker")
        seen.add(comp)
    check(seen >= {1, 2, 3, 4, 5, 6, 10, 11}, f"strips: every compression was sent ({sorted(seen)})")

    # Bit fields: the strips as a top-down BI_BITFIELDS BMP, against the masks read by hand.
    for bpp, masks in [(16, (0xF800, 0x7E0, 0x1F)), (32, (0xFF0000, 0xFF00, 0xFF))]:
        rows = {}
        for comp in (0, 12):
            m = meta(f"strips_bitfields{bpp}_{comp}")
            with open(path(f"strips_bitfields{bpp}_{comp}.bin"), "rb") as f:
                rows[comp] = f.read()
        w, h = m["width"], m["height"]
        row = w * bpp // 8
        stride = (row + 3) // 4 * 4
        padded = b"".join(rows[12][y * row:(y + 1) * row] + b"\0" * (stride - row) for y in range(h))
        with tempfile.NamedTemporaryFile(suffix=".bmp", delete=False) as f:
            f.write(bmp_wrap(padded, w, -h, bpp, 3, masks=masks))
        try:
            got = np.asarray(Image.open(f.name).convert("RGB")).astype(int)
        finally:
            os.unlink(f.name)
        v = np.frombuffer(rows[0], dtype=np.uint16 if bpp == 16 else np.uint32).reshape(h, w).astype(np.int64)
        ok = True
        for k, mask in enumerate(masks):
            shift = (mask & -mask).bit_length() - 1
            width = bin(mask).count("1")
            chan = (v & mask) >> shift
            ok = ok and np.array_equal(got[:, :, k] >> (8 - width), chan)
        check(ok, f"strips_bitfields{bpp}: BI_BITFIELDS strips decode by Pillow to the uncompressed pixels")


# --- multi-page files ---------------------------------------------------------------

def frames(name):
    im = Image.open(path(name + ".tif"))
    out = []
    for i in range(getattr(im, "n_frames", 1)):
        im.seek(i)
        out.append(np.asarray(im.convert("L")).astype(int))
    return out


def check_multipage():
    counts = meta("multi")
    w, h = paper_pixels("letter", 200)
    for name, n in counts.items():
        check_tiffinfo(name + ".tif", w, h, 200, pages=n)
        check(len(frames(name)) == n, f"{name}.tif: Pillow reads {n} page(s)")
    pages = [frames(f"multi_p{k}")[0] for k in (1, 2, 3)]
    check(all(np.array_equal(a, b) for a, b in zip(frames("multi_all"), pages)), "multi_all.tif: pages 1, 2 and 3 in order")
    check(not np.array_equal(pages[0], pages[1]), "multi pages: the pages differ")
    check(all(np.array_equal(a, b) for a, b in zip(frames("multi_a"), pages[:2])), "multi_a.tif: pages 1 and 2")
    check(np.array_equal(frames("multi_b")[0], pages[2]), "multi_b.tif: page 3")
    check(np.array_equal(frames("single_all")[0], pages[2]), "single_all.tif: the last page written")
    check(np.array_equal(frames("multi_restart")[0], pages[0]), "multi_restart.tif: the new batch's first page")


check_documents()
check_strips()
check_multipage()
print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
