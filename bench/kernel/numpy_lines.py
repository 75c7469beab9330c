#!/usr/bin/python3
"""The baseline of bench_kernel's temporary-file lines: a numpy memmap of a
temporary file holding an A4 page at 300 dpi, written and read line by line
(best of 3), in MB/s."""
import tempfile
import time

import numpy as np

W, H = 2480, 3508


def best(fn):
    b = 1e30
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t0)
    return b


for bits in (1, 8, 24):
    bpl = ((W * bits + 31) // 32) * 4
    with tempfile.TemporaryFile() as f:
        page = np.memmap(f, dtype=np.uint8, mode='w+', shape=(H, bpl))
        line = np.full(bpl, 0x5A, dtype=np.uint8)

        def write():
            for y in range(H):
                page[y] = line

        def read():
            for y in range(H):
                line[:] = page[y]

        mb = bpl * H / (1024.0 * 1024.0)
        print('%-6d %-16s %12.0f %12.0f' % (bits, 'numpy memmap', mb / best(write), mb / best(read)))
        del page
