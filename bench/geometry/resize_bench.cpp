// Resizing an A4 page at 300 dpi, 8-bit gray and 24-bit colour, in megapixels
// of source per second: nearest neighbour, area average x0.5, linear x2 and
// cubic spline x2, each into an allocated destination (best of three).
// bench/geometry/run.sh prints these beside Pillow's resize measured in the
// same run.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "geometry/geometry.h"
#include "bench/support/clock.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;

// A page of gradients with a little texture, gray or colour.
bool makePage(BitmapRecord* b, int bits) {
    if (InitBitmapHandle(b, 164, kWidth, kHeight, bits) != VS_OK || AllocateBitmap(b, 1) != VS_OK) return false;
    if (bits == 8 && SetGrayPalette(b) != VS_OK) return false;
    b->orientation = 1;
    uint32_t seed = 12345;
    const uint32_t n = uint32_t(kWidth) * uint32_t(bits / 8);
    uint8_t* line = new uint8_t[b->bytesPerLine]();
    for (int y = 0; y < kHeight; ++y) {
        for (uint32_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            line[i] = uint8_t((i * 255 / n + y * 255 / kHeight) / 2 + ((seed >> 16) & 15));
        }
        PutBitmapRow(b, line, y, b->bytesPerLine);
    }
    delete[] line;
    return true;
}

void run(const char* name, BitmapRecord* src, double scale, uint32_t flags) {
    BitmapRecord dst{};
    const int w = int(kWidth * scale), h = int(kHeight * scale);
    if (InitBitmapHandle(&dst, 164, w, h, src->bitsPerPixel) != VS_OK || AllocateBitmap(&dst, 1) != VS_OK) {
        printf("%-22s allocation failed\n", name);
        return;
    }
    if (src->palette) SetBitmapPalette(&dst, src->palette, src->colors);
    dst.orientation = src->orientation;
    double best = 1e30;
    for (int i = 0; i < 4; ++i) {  // the first run touches the destination's pages
        const double t0 = Now();
        const int32_t rc = ResizeBitmapInto(src, &dst, flags);
        const double t = Now() - t0;
        if (rc != VS_OK) {
            printf("%-22s failed with %d\n", name, rc);
            break;
        }
        if (i) best = std::min(best, t);
    }
    printf("%-22s %9.1f Mpx/s\n", name, double(kWidth) * kHeight / 1e6 / best);
    FreeBitmap(&dst);
}

}  // namespace

int main() {
    printf("A4 page at 300 dpi: %d x %d pixels, megapixels of source per second\n", kWidth, kHeight);
    for (int bits : {8, 24}) {
        BitmapRecord page{};
        if (!makePage(&page, bits)) {
            printf("no page at %d bits\n", bits);
            return 1;
        }
        char name[64];
        struct {
            const char* what;
            double scale;
            uint32_t flags;
        } ops[] = {{"nearest x0.5", 0.5, 0},
                   {"nearest x2", 2.0, 0},
                   {"area x0.5", 0.5, RZ_RESAMPLE},
                   {"linear x2", 2.0, RZ_RESAMPLE},
                   {"cubic x2", 2.0, RZ_CUBIC}};
        for (const auto& op : ops) {
            snprintf(name, sizeof name, "%d-bit %s", bits, op.what);
            run(name, &page, op.scale, op.flags);
        }
        FreeBitmap(&page);
    }
    return 0;
}
