#!/usr/bin/python3
"""Reads back every file test_modules saved (saved/manifest.txt) with tools
that are not ours: libtiff's tiffinfo and tiffcp, ImageMagick and Pillow,
and compares the pixels with what the module was handed (the .ref files):
exactly, or for JPEG above the PSNR floor the manifest names. For TIFFs it
also checks the compression, orientation, resolution and page count that
tiffinfo reports. Exits 1 on any difference, or when there is nothing to
check."""
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

failures = []
checked = 0


def fail(entry, what):
    failures.append(f"{entry.get('file')}: {what}")


def read_ref(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"VREF":
        raise ValueError("not a reference")
    w, h, kind = struct.unpack("<III", data[4:16])
    if kind == 0:
        return numpy.frombuffer(data[16:], numpy.uint8).reshape(h, w, 3), kind
    if kind == 1:
        return numpy.frombuffer(data[16:], "<u2").reshape(h, w), kind
    return numpy.frombuffer(data[16:], "<u2").reshape(h, w, 3), kind


def psnr(a, b):
    err = numpy.mean((a.astype(numpy.float64) - b.astype(numpy.float64)) ** 2)
    return 99.0 if err == 0 else 10 * math.log10(255.0 ** 2 / err)


def displayed(a, orientation):
    """The stored pixels as the TIFF Orientation shows them."""
    return {1: lambda a: a, 2: lambda a: a[:, ::-1], 3: lambda a: a[::-1, ::-1], 4: lambda a: a[::-1],
            5: lambda a: a.swapaxes(0, 1), 6: lambda a: numpy.rot90(a, -1),
            7: lambda a: a[::-1, ::-1].swapaxes(0, 1), 8: lambda a: numpy.rot90(a, 1)}[orientation](a)


def mse(a, b):
    return numpy.mean((a.astype(numpy.float64) - b.astype(numpy.float64)) ** 2)


def compare(entry, tool, got, want, kind):
    global checked
    checked += 1
    # Some readers apply the Orientation tag (tiffinfo checks the tag itself):
    # their pixels are those of the displayed image.
    orientation = int(entry.get("orientation", "1"))
    if got is not None and orientation != 1:
        shown = displayed(want, orientation)
        if got.shape == shown.shape and (got.shape != want.shape or mse(got, shown) < mse(got, want)):
            want = shown
    if got is None:
        fail(entry, f"{tool}: could not read")
        return
    if got.shape != want.shape:
        fail(entry, f"{tool}: shape {got.shape}, expected {want.shape}")
        return
    floor = int(entry.get("psnr", "0"))
    if floor:
        value = psnr(got, want)
        if value < floor:
            fail(entry, f"{tool}: PSNR {value:.1f} below {floor}")
        return
    if not numpy.array_equal(got, want):
        diff = numpy.argwhere(got != want)
        fail(entry, f"{tool}: {len(diff)} samples differ, first at {diff[0].tolist()}")


def pillow(path, page, kind):
    with Image.open(path) as im:
        im.seek(page)
        if kind == 1:
            return numpy.array(im.convert("I"), dtype=numpy.int64).astype("<u2")
        if kind == 2:
            return None
        return numpy.array(im.convert("RGB"))


def magick(path, page, kind, shape):
    h, w = shape[0], shape[1]
    fmt, depth, dtype = ("gray", 16, "<u2") if kind == 1 else ("rgb", 16 if kind == 2 else 8, "<u2" if kind == 2 else numpy.uint8)
    out = subprocess.run(["convert", f"{path}[{page}]", "-alpha", "off", "-endian", "LSB", "-depth", str(depth),
                          f"{fmt}:-"], capture_output=True)
    if out.returncode != 0:
        return None
    a = numpy.frombuffer(out.stdout, dtype)
    n = h * w * (1 if kind == 1 else 3)
    if a.size != n:
        return None
    return a.reshape((h, w) if kind == 1 else (h, w, 3))


def tiffinfo(entry, path):
    out = subprocess.run(["tiffinfo", path], capture_output=True, text=True)
    if out.returncode != 0:
        fail(entry, "tiffinfo failed: " + out.stderr.strip())
        return
    text = out.stdout
    dirs = re.split(r"=== TIFF directory \d+ ===|TIFF Directory at offset", text)
    pages = len(re.findall(r"TIFF Directory at offset", text))
    if pages != int(entry["pages"]):
        fail(entry, f"tiffinfo: {pages} pages, expected {entry['pages']}")
        return
    page = int(entry["page"])
    blocks = re.split(r"TIFF Directory at offset", text)[1:]
    block = blocks[page]
    m = re.search(r"Compression Scheme: (.*)", block)
    if not m or not m.group(1).strip().startswith(entry["compression"]):
        fail(entry, f"tiffinfo: compression {m.group(1) if m else None}, expected {entry['compression']}")
    names = {1: "row 0 top, col 0 lhs", 2: "row 0 top, col 0 rhs", 3: "row 0 bottom, col 0 rhs",
             4: "row 0 bottom, col 0 lhs", 5: "row 0 lhs, col 0 top", 6: "row 0 rhs, col 0 top",
             7: "row 0 rhs, col 0 bottom", 8: "row 0 lhs, col 0 bottom"}
    m = re.search(r"Orientation: (.*)", block)
    want = names[int(entry["orientation"])]
    if not m or m.group(1).strip() != want:
        fail(entry, f"tiffinfo: orientation {m.group(1) if m else None}, expected {want}")
    m = re.search(r"Resolution: ([\d.]+), ([\d.]+) pixels/inch", block)
    if not m or (round(float(m.group(1))), round(float(m.group(2)))) != (int(entry["xres"]), int(entry["yres"])):
        fail(entry, f"tiffinfo: resolution {m.group(0) if m else None}, expected {entry['xres']}, {entry['yres']}")


def check_tiff(entry, path, want, kind):
    tiffinfo(entry, path)
    page = int(entry["page"])
    # tiffcp decodes every page into an uncompressed copy.
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.tif")
        out = subprocess.run(["tiffcp", "-c", "none", path, plain], capture_output=True, text=True)
        if out.returncode != 0 or out.stderr.strip():
            fail(entry, "tiffcp: " + (out.stderr.strip() or "failed"))
        elif kind != 2:
            compare(entry, "tiffcp+Pillow", pillow(plain, page, kind), want, kind)
    compare(entry, "ImageMagick", magick(path, page, kind, want.shape), want, kind)
    if kind != 2:
        compare(entry, "Pillow", pillow(path, page, kind), want, kind)


def check_tiff_tools(entry, path, want, kind):
    """Only libtiff's tools decode this coding (JBIG through JBIG-KIT)."""
    tiffinfo(entry, path)
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.tif")
        out = subprocess.run(["tiffcp", "-c", "none", path, plain], capture_output=True, text=True)
        if out.returncode != 0 or out.stderr.strip():
            fail(entry, "tiffcp: " + (out.stderr.strip() or "failed"))
        else:
            compare(entry, "tiffcp+Pillow", pillow(plain, int(entry["page"]), kind), want, kind)


def jfxx_thumbnail(path):
    """The JFXX thumbnail of a JPEG as RGB (extension 0x11 with its palette, or 0x13)."""
    with open(path, "rb") as f:
        data = f.read()
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xDA, 0xD9):
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        body = data[at + 4:at + 2 + length]
        if data[at + 1] == 0xE0 and body[:5] == b"JFXX\0":
            code, w, h = body[5], body[6], body[7]
            if code == 0x13:
                return numpy.frombuffer(body[8:8 + 3 * w * h], numpy.uint8).reshape(h, w, 3)
            if code == 0x11:
                palette = numpy.frombuffer(body[8:8 + 768], numpy.uint8).reshape(256, 3)
                return palette[numpy.frombuffer(body[776:776 + w * h], numpy.uint8)].reshape(h, w, 3)
        at += 2 + length
    return None


def magick_pages(path):
    out = subprocess.run(["identify", path], capture_output=True, text=True)
    return len(out.stdout.splitlines()) if out.returncode == 0 else None


def check_image(entry, path, want, kind):
    """ImageMagick and Pillow (or the readers the entry names, with its reason
    in the test) read the page exactly; crop=1: Pillow shows a later GIF frame
    over the ones before it on the logical screen, the frame at its top left."""
    page = int(entry.get("page", "0"))
    readers = entry.get("readers", "magick,pillow").split(",")
    if "stamp" in entry:
        stamp, _ = read_ref(os.path.join(os.path.dirname(path), entry["stamp"]))
        exact = dict(entry)
        exact["psnr"] = "0"
        compare(exact, "JFXX thumbnail", jfxx_thumbnail(path), stamp, 0)
    if "magick" in readers:
        compare(entry, "ImageMagick", magick(path, page, kind, want.shape), want, kind)
    if kind != 2 and "pillow" in readers:  # Pillow keeps 8 bits of 16-bit RGB
        got = pillow(path, page, kind)
        if entry.get("crop") == "1" and got is not None:
            got = got[:want.shape[0], :want.shape[1]]
        compare(entry, "Pillow", got, want, kind)
    with Image.open(path) as im:
        if "exif" in entry and im.getexif().get(274) != int(entry["exif"]):
            fail(entry, f"Exif orientation {im.getexif().get(274)}, expected {entry['exif']}")
        if "dpi" in entry:
            dpi = tuple(round(float(v)) for v in im.info.get("dpi", (0, 0)))
            if dpi != tuple(int(v) for v in entry["dpi"].split(",")):
                fail(entry, f"resolution {dpi}, expected {entry['dpi']}")
        if "pages" in entry:
            counts = (getattr(im, "n_frames", 1), magick_pages(path))
            if counts != (int(entry["pages"]),) * 2:
                fail(entry, f"pages (Pillow, ImageMagick) {counts}, expected {entry['pages']}")


def fax_as_tiff(data, width, height, coding, path):
    """Bare CCITT codes in a one-strip little-endian TIFF, as a reader needs them."""
    comp = {"g3": 3, "g3-2d": 3, "g4": 4, "mh": 2}[coding]
    entries = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, comp), (262, 3, 0), (273, 4, 0),
               (277, 3, 1), (278, 4, height), (279, 4, len(data))]
    if comp == 3:
        entries.append((292, 4, 1 if coding == "g3-2d" else 0))
    ifd = 8
    start = ifd + 2 + 12 * len(entries) + 4
    out = bytearray(b"II*\0" + struct.pack("<I", ifd) + struct.pack("<H", len(entries)))
    for tag, typ, value in entries:
        if tag == 273:
            value = start
        out += struct.pack("<HHI", tag, typ, 1) + (struct.pack("<HH", value, 0) if typ == 3 else struct.pack("<I", value))
    out += b"\0\0\0\0" + data
    with open(path, "wb") as f:
        f.write(out)


def check_fax(entry, path, want, kind):
    with open(path, "rb") as f:
        data = f.read()
    if entry.get("rtc") == "none" and data.endswith(b"\x00\x10\x01\x00\x10\x01"):
        fail(entry, "ends with an RTC")
    with tempfile.TemporaryDirectory() as tmp:
        tif = os.path.join(tmp, "fax.tif")
        fax_as_tiff(data, int(entry["width"]), int(entry["height"]), entry["coding"], tif)
        plain = os.path.join(tmp, "plain.tif")
        out = subprocess.run(["tiffcp", "-c", "none", tif, plain], capture_output=True, text=True)
        if out.returncode != 0 or out.stderr.strip():
            fail(entry, "tiffcp: " + (out.stderr.strip() or "failed"))
        else:
            compare(entry, "tiffcp+Pillow", pillow(plain, 0, kind), want, kind)
        compare(entry, "ImageMagick", magick(tif, 0, kind, want.shape), want, kind)
        compare(entry, "Pillow", pillow(tif, 0, kind), want, kind)


def main():
    folder = sys.argv[1]
    manifest = os.path.join(folder, "manifest.txt")
    if not os.path.exists(manifest):
        print("no manifest: test_modules saved nothing")
        return 1
    entries = []
    with open(manifest) as f:
        for line in f:
            line = line.strip()
            if line:
                entries.append(dict(kv.split("=", 1) for kv in line.split(";")))
    for entry in entries:
        path = os.path.join(folder, entry["file"])
        try:
            want, kind = read_ref(os.path.join(folder, entry["expect"]))
            {"tiff": check_tiff, "tiffonly": check_tiff_tools, "image": check_image, "fax": check_fax}[entry["type"]](entry, path, want, kind)
        except Exception as e:  # a file a tool chokes on is a failure, not a crash of the checker
            fail(entry, f"{type(e).__name__}: {e}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(entries)} files, {checked} read-backs, {len(failures)} failures")
    return 1 if failures or not entries else 0


if __name__ == "__main__":
    sys.exit(main())
