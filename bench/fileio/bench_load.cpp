// Loads each file named on the command line into a bitmap record at its own
// depth (LoadBitmapFile), the best of several rounds, and prints one line per
// file: its name, the milliseconds of the best load, width, height and bits.
#include "fileio/fileio.h"

#include "bench_util.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const int rounds = getenv("VORN_BENCH_ROUNDS") ? atoi(getenv("VORN_BENCH_ROUNDS")) : 5;
    // ColorOrder asked: 1 (BGR, the default) or, with VORN_BENCH_ORDER, another.
    const int32_t order = getenv("VORN_BENCH_ORDER") ? atoi(getenv("VORN_BENCH_ORDER")) : 1;
    for (int i = 1; i < argc; ++i) {
        double best = 1e30;
        BitmapRecord bitmap = {};
        for (int r = 0; r < rounds; ++r) {
            memset(&bitmap, 0, sizeof bitmap);
            const double start = Now();
            // VORN_BENCH_DECODE_ONLY: rows decoded and delivered, nothing stored.
            const int32_t rc = getenv("VORN_BENCH_DECODE_ONLY")
                                   ? LoadFile(argv[i], &bitmap, 164, 0, order, 0, nullptr, nullptr, nullptr, nullptr)
                                   : LoadBitmapFile(argv[i], &bitmap, 164, 0, order, nullptr, nullptr);
            const double took = Now() - start;
            if (rc != 1) {
                printf("%s failed %d\n", argv[i], rc);
                return 1;
            }
            if (took < best) best = took;
            if (r + 1 < rounds) FreeBitmap(&bitmap);
        }
        printf("%s %.2f %d %d %d\n", argv[i], best * 1000, bitmap.width, bitmap.height, bitmap.bitsPerPixel);
        FreeBitmap(&bitmap);
    }
    return 0;
}
