// Rotation by 3 degrees, fill and combining on an A4 page at 300 dpi, in
// megapixels per second, beside the memcpy roofline of the page's bytes
// measured in this run.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "geometry/geometry.h"
#include "bench/support/clock.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;

// Best of three; `prepare` runs untimed before each.
double best(const std::function<void()>& prepare, const std::function<void()>& run) {
    double b = 1e30;
    for (int i = 0; i < 3; ++i) {
        prepare();
        const double t0 = Now();
        run();
        b = std::min(b, Now() - t0);
    }
    return b;
}

// A page of the depth: gradients with a little texture, the same picture
// the Pillow baseline makes.
void makePage(BitmapRecord* b, int32_t bits) {
    InitBitmapHandle(b, 164, kWidth, kHeight, bits);
    b->colorOrder = CO_RGB;
    AllocateBitmap(b, 1);
    if (bits <= 8) SetGrayPalette(b);
    b->orientation = 1;
    std::vector<uint8_t> line(b->bytesPerLine);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (uint32_t i = 0; i < b->bytesPerLine; ++i) {
            seed = seed * 1103515245u + 12345u;
            line[i] = uint8_t((i * 255 / b->bytesPerLine + y * 255 / kHeight) / 2 + ((seed >> 16) & 15));
        }
        if (bits == 1)
            for (uint32_t i = 0; i < b->bytesPerLine; ++i) line[i] = (line[i] & 0x80) ? 0xF0 : 0x0F;
        PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    }
}

double roofline(int32_t bits) {
    const size_t bytes = size_t((kWidth * bits + 31) / 32 * 4) * kHeight;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    return best([] {}, [&] { memcpy(b.data(), a.data(), bytes); });
}

void report(const char* name, double seconds, double roof) {
    const double mpx = double(kWidth) * kHeight / 1e6;
    printf("%-22s %9.1f Mpx/s   memcpy %9.1f Mpx/s   ratio %.2f\n", name, mpx / seconds, mpx / roof, roof / seconds);
    fflush(stdout);
}

void benchRotate(const char* name, int32_t bits, uint32_t flags) {
    BitmapRecord page, work{};
    makePage(&page, bits);
    const double t = best(
        [&] {
            FreeBitmap(&work);
            CopyBitmap(&work, &page, 164);
        },
        [&] { RotateBitmap(&work, 300, flags, 0x00FFFFFF); });
    FreeBitmap(&work);
    FreeBitmap(&page);
    report(name, t, roofline(bits));
}

void benchFill(const char* name, int32_t bits) {
    BitmapRecord page;
    makePage(&page, bits);
    const double t = best([] {}, [&] { FillBitmapWithColor(&page, 0x00336699); });
    FreeBitmap(&page);
    report(name, t, roofline(bits));
}

void benchCombine(const char* name, int32_t bits, uint32_t flags) {
    BitmapRecord a, b;
    makePage(&a, bits);
    makePage(&b, bits);
    const double t = best([] {}, [&] { CombineBitmap(&a, 0, 0, kWidth, kHeight, &b, 0, 0, flags); });
    FreeBitmap(&a);
    FreeBitmap(&b);
    report(name, t, roofline(bits));
}

}  // namespace

int main() {
    printf("A4 page at 300 dpi: %d x %d pixels\n", kWidth, kHeight);
    benchRotate("rotate 3 nearest 24", 24, 0);
    benchRotate("rotate 3 bilinear 24", 24, RF_BILINEAR);
    benchRotate("rotate 3 cubic 24", 24, RF_CUBIC);
    benchRotate("rotate 3 nearest 8", 8, 0);
    benchRotate("rotate 3 bilinear 8", 8, RF_BILINEAR);
    benchRotate("rotate 3 cubic 8", 8, RF_CUBIC);
    benchRotate("rotate 3 nearest 1", 1, 0);
    benchFill("fill 24", 24);
    benchFill("fill 8", 8);
    benchCombine("combine copy 24", 24, CB_DEST_ZEROS | CB_OR);
    benchCombine("combine add 24", 24, CB_ADD);
    benchCombine("combine copy 1", 1, CB_DEST_ZEROS | CB_OR);
    return 0;
}
