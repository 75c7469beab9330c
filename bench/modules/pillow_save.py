#!/usr/bin/python3
"""Pillow's save of the benchmark page in each format, best of five, in ms,
at the settings the modules use: TIFF LZW and Deflate with the horizontal
predictor, JPEG quality 75 (4:2:0), into files beside the page as the
modules write theirs.

    pillow_save.py PAGE_RGB.tif PAGE_BW.tif OUT_DIR
"""
import os
import sys
import time

from PIL import Image, TiffImagePlugin

rgb = Image.open(sys.argv[1]).convert("RGB")
bw = Image.open(sys.argv[2]).convert("1")
out = sys.argv[3]
predictor = TiffImagePlugin.ImageFileDirectory_v2()
predictor[317] = 2  # Predictor: horizontal differencing
runs = [("tif_g4", bw, "pillow_g4.tif", dict(format="TIFF", compression="group4")),
        ("tif_lzw", rgb, "pillow_lzw.tif", dict(format="TIFF", compression="tiff_lzw", tiffinfo=predictor)),
        ("tif_deflate", rgb, "pillow_zip.tif",
         dict(format="TIFF", compression="tiff_adobe_deflate", tiffinfo=predictor)),
        ("png", rgb, "pillow.png", dict(format="PNG")),
        ("jpeg_q75", rgb, "pillow.jpg", dict(format="JPEG", quality=75))]
for name, image, file, options in runs:
    best = None
    for _ in range(5):
        start = time.perf_counter()
        image.save(os.path.join(out, file), **options)
        took = (time.perf_counter() - start) * 1000
        best = took if best is None else min(best, took)
    print(name, f"{best:.1f}")
