#!/usr/bin/python3
"""Prints the best of several Pillow open().load() times, in milliseconds,
for each file named: NAME MS."""
import sys
import time

from PIL import Image

rounds = 5
for name in sys.argv[1:]:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        with Image.open(name) as im:
            im.load()
        best = min(best, time.perf_counter() - start)
    print(name, "%.2f" % (best * 1000))
