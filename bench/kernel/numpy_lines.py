#!/usr/bin/python3
"""The baseline of bench_kernel's temporary-file lines: a numpy memmap of a
temporary file holding an A4 page at 300 dpi, written and read line by line
(best of 3), in MB/s."""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from besttime import best  # noqa: E402

W, H = 2480, 3508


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
