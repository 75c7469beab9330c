#!/usr/bin/python3
"""Strips already coded by other tools, for the strip-stream tests: a 1-bit
page coded by Pillow's libtiff writer (CCITT modified Huffman, Group 3 1-D
and 2-D, Group 4) and by tiffcp (JBIG), and an 8-bit gray page coded LZW
and PackBits, each as the bytes of its one strip (<name>.strip), with the
photometric it was coded under (<name>.txt) and its pixels (<name>.ref,
RGB as check_saved.py reads them); a GIF89a and a PCX by Pillow for the
saves that add pages."""
import os
import struct
import subprocess
import sys

import numpy
from PIL import Image


def bilevel(w, h):
    y, x = numpy.mgrid[0:h, 0:w]
    a = ((x // 7 + y // 5) % 3 == 0) | ((x - w // 2) ** 2 + (y - h // 2) ** 2 < (h // 3) ** 2)
    a[::17, :] = True
    return Image.fromarray(numpy.where(a, 0, 255).astype(numpy.uint8)).convert("1")


def gray(w, h):
    y, x = numpy.mgrid[0:h, 0:w]
    return Image.fromarray(((x * 3 + y * 5 + (x * y) % 7) % 256).astype(numpy.uint8), "L")


def one_strip(path):
    """The first page's one strip and photometric, read from the IFD."""
    with open(path, "rb") as f:
        data = f.read()
    order = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[ifd:ifd + 2])
    tags = {}
    for i in range(count):
        tag, typ, n, value = struct.unpack(order + "HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if typ == 3 and n == 1:
            value = struct.unpack(order + "H", data[ifd + 10 + 12 * i:ifd + 12 + 12 * i])[0]
        tags[tag] = (n, value)
    if tags[273][0] != 1:
        raise SystemExit(f"{path}: {tags[273][0]} strips")
    offset, length = tags[273][1], tags[279][1]
    return data[offset:offset + length], tags[262][1]


def write(folder, name, tif, image):
    strip, photometric = one_strip(tif)
    with open(os.path.join(folder, name + ".strip"), "wb") as f:
        f.write(strip)
    with open(os.path.join(folder, name + ".txt"), "w") as f:
        f.write(f"{image.size[0]} {image.size[1]} {photometric}\n")
    rgb = numpy.array(image.convert("RGB"))
    with open(os.path.join(folder, name + ".ref"), "wb") as f:
        f.write(b"VREF" + struct.pack("<III", image.size[0], image.size[1], 0) + rgb.tobytes())


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    page = bilevel(203, 150)
    for name, compression in [("mh", "tiff_ccitt"), ("g3", "group3"), ("g4", "group4")]:
        tif = os.path.join(folder, name + ".tif")
        page.save(tif, compression=compression)
        write(folder, name, tif, page)
    # Group 3 two-dimensional and JBIG: libtiff's own tool.
    plain = os.path.join(folder, "plain.tif")
    page.save(plain)
    for name, option in [("g3_2d", "g3:2d"), ("jbig", "jbig")]:
        tif = os.path.join(folder, name + ".tif")
        subprocess.run(["tiffcp", "-c", option, "-r", "150", plain, tif], check=True)
        write(folder, name, tif, page)
    levels = gray(97, 60)
    for name, compression in [("lzw", "tiff_lzw"), ("packbits", "packbits")]:
        tif = os.path.join(folder, name + ".tif")
        levels.save(tif, compression=compression)
        write(folder, name, tif, levels)
    # Files of other tools that pages are added to: a GIF89a by Pillow (a
    # comment and a loop extension, a global table) and a 24-bit PCX by
    # Pillow (planes padded to an even count), with their pixels.
    y, x = numpy.mgrid[0:20, 0:33]
    rgb = Image.fromarray(numpy.dstack([(x * 7) % 256, (y * 13) % 256, ((x + y) * 5) % 256]).astype(numpy.uint8))
    rgb.save(os.path.join(folder, "foreign.pcx"))
    indexed = rgb.convert("P", palette=Image.ADAPTIVE, colors=64)
    indexed.save(os.path.join(folder, "foreign.gif"), comment=b"made by Pillow", loop=0)
    for name, image in [("foreign_pcx", rgb), ("foreign_gif", indexed)]:
        pixels = numpy.array(image.convert("RGB"))
        with open(os.path.join(folder, name + ".ref"), "wb") as f:
            f.write(b"VREF" + struct.pack("<III", pixels.shape[1], pixels.shape[0], 0) + pixels.tobytes())
    # A JPEG by Pillow and Pillow's decode of it, for fltLoadBuffer's format 10.
    y, x = numpy.mgrid[0:48, 0:70]
    photo = Image.fromarray(numpy.dstack([(x * 3) % 256, (y * 5) % 256, ((x + y) * 2) % 256]).astype(numpy.uint8))
    jpeg = os.path.join(folder, "photo.jpg")
    photo.save(jpeg, quality=85)
    with Image.open(jpeg) as im:
        rgb = numpy.array(im.convert("RGB"))
    with open(os.path.join(folder, "photo.ref"), "wb") as f:
        f.write(b"VREF" + struct.pack("<III", 70, 48, 0) + rgb.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
