#!/usr/bin/python3
"""Pillow's save of the benchmark page in each format, best of five, in ms;
the TIFF codings with the horizontal predictor, as ours and tiffcp's."""
import io
import sys
import time

from PIL import Image

rgb = Image.open(sys.argv[1]).convert("RGB")
bw = Image.open(sys.argv[2]).convert("1")
runs = [("tif_g4", bw, dict(format="TIFF", compression="group4")),
        ("tif_lzw", rgb, dict(format="TIFF", compression="tiff_lzw", tiffinfo={317: 2})),
        ("tif_deflate", rgb, dict(format="TIFF", compression="tiff_adobe_deflate", tiffinfo={317: 2})),
        ("png", rgb, dict(format="PNG")),
        ("jpeg_q75", rgb, dict(format="JPEG", quality=75))]
for name, image, options in runs:
    best = None
    for _ in range(5):
        buffer = io.BytesIO()
        start = time.perf_counter()
        image.save(buffer, **options)
        took = (time.perf_counter() - start) * 1000
        best = took if best is None else min(best, took)
    print(name, f"{best:.1f}")
