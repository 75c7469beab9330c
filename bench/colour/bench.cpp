// Row conversion and dithering on an A4 page at 300 dpi, in megapixels per
// second, beside the memcpy roofline of the same bytes measured in this run;
// and whole pages changed into new bitmaps.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "colour/colour.h"
#include "bench/support/clock.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;

double best(const std::function<void()>& run) {
    double b = 1e30;
    for (int i = 0; i < 3; ++i) {
        const double t0 = Now();
        run();
        b = std::min(b, Now() - t0);
    }
    return b;
}

// The best of three runs that time their own part.
double bestOf(const std::function<double()>& run) {
    double b = 1e30;
    for (int i = 0; i < 3; ++i) b = std::min(b, run());
    return b;
}

uint32_t lineBytes(uint32_t bits) { return (kWidth * bits + 7) / 8; }

// A page of the source depth: gradients with a little texture.
std::vector<uint8_t> page(uint32_t bits) {
    const uint32_t bpl = lineBytes(bits);
    std::vector<uint8_t> p(size_t(bpl) * kHeight);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* l = &p[size_t(y) * bpl];
        for (uint32_t i = 0; i < bpl; ++i) {
            seed = seed * 1103515245u + 12345u;
            l[i] = uint8_t((i * 255 / bpl + y * 255 / kHeight) / 2 + ((seed >> 16) & 15));
        }
    }
    return p;
}

void report(const char* name, double seconds, double roof) {
    const double mpx = double(kWidth) * kHeight / 1e6;
    printf("%-22s %9.1f Mpx/s   memcpy %9.1f Mpx/s   ratio %.2f\n", name, mpx / seconds, mpx / roof, roof / seconds);
}

// Line by line: copy the source line into a work line and convert it there.
void benchConvert(const char* name, uint32_t s, uint32_t d, uint32_t so, uint32_t dorder,
                  const RGBQUAD* palette = nullptr) {
    const std::vector<uint8_t> src = page(s);
    const uint32_t sb = lineBytes(s), db = lineBytes(d);
    std::vector<uint8_t> work(std::max(sb, db) + 16), out(size_t(db) * kHeight);
    const double t = best([&] {
        for (int y = 0; y < kHeight; ++y) {
            memcpy(work.data(), &src[size_t(y) * sb], sb);
            ConvertPixelRowsBasic(work.data(), kWidth, s, d, so, dorder, nullptr, palette);
            memcpy(&out[size_t(y) * db], work.data(), db);
        }
    });
    const double roof = best([&] {
        for (int y = 0; y < kHeight; ++y) {
            memcpy(work.data(), &src[size_t(y) * sb], sb);
            memcpy(&out[size_t(y) * db], work.data(), db);
        }
    });
    report(name, t, roof);
}

void benchDither(const char* name, uint32_t method, const RGBQUAD* palette, uint32_t colours, uint32_t destBits) {
    const std::vector<uint8_t> src = page(24);
    const uint32_t sb = lineBytes(24), db = lineBytes(destBits);
    std::vector<uint8_t> work(sb + 16), out(size_t(db) * kHeight);
    BitmapRecord rec{};
    rec.structSize = sizeof rec;
    rec.width = kWidth;
    rec.height = kHeight;
    rec.bitsPerPixel = 24;
    rec.colorOrder = CO_BGR;
    rec.ditheringMethod = method;
    const double t = best([&] {
        if (CreateDitherState(&rec, palette, colours, destBits, nullptr) != 1) return;
        for (int y = 0; y < kHeight; ++y) {
            memcpy(work.data(), &src[size_t(y) * sb], sb);
            DitherRow(&rec, work.data(), &out[size_t(y) * db]);
        }
        FreeDitherState(&rec);
    });
    const double roof = best([&] {
        for (int y = 0; y < kHeight; ++y) {
            memcpy(work.data(), &src[size_t(y) * sb], sb);
            memcpy(&out[size_t(y) * db], work.data(), db);
        }
    });
    report(name, t, roof);
}

// One copy of a page of the given depth: the roof of a whole-page change.
double pageCopy(uint32_t bits) {
    const size_t bytes = size_t(lineBytes(bits)) * kHeight;
    std::vector<uint8_t> from(bytes, 1), to(bytes, 2);
    return best([&] { memcpy(to.data(), from.data(), bytes); });
}

// A whole page into a new bitmap through ChangeBitmapDepth, freed after each
// run, beside one copy of the new page's bytes.
void benchPage(const char* name, uint32_t s, uint32_t d) {
    const std::vector<uint8_t> src = page(s);
    BitmapRecord rec{};
    rec.structSize = sizeof rec;
    if (CreateBitmap(&rec, sizeof rec, BMT_CONVENTIONAL, kWidth, kHeight, int32_t(s), CO_RGB, nullptr, 4, nullptr,
                     0) != 1)
        return;
    for (int y = 0; y < kHeight; ++y) PutBitmapRow(&rec, &src[size_t(y) * lineBytes(s)], y, lineBytes(s));
    const double t = best([&] {
        BitmapRecord out{};
        out.structSize = sizeof out;
        if (ChangeBitmapDepth(&rec, &out, sizeof out, int32_t(d), 0, nullptr, nullptr, 0, nullptr, nullptr) == 1)
            FreeBitmap(&out);
    });
    FreeBitmap(&rec);
    report(name, t, pageCopy(d));
}

// A whole page to 8-bit gray through ConvertToGrayscale, which replaces the
// record's storage: each run starts from a record over a copy of the page in
// the program's own memory (made untimed), so that the gray page of the run
// before is what its new storage reuses.
void benchGrayPage(const char* name, uint32_t s, uint32_t order) {
    const std::vector<uint8_t> src = page(s);
    std::vector<uint8_t> copy(src.size());
    const double t = bestOf([&] {
        memcpy(copy.data(), src.data(), src.size());
        BitmapRecord rec{};
        rec.structSize = sizeof rec;
        if (CreateBitmap(&rec, sizeof rec, BMT_USER, kWidth, kHeight, int32_t(s), order, nullptr, 4, copy.data(),
                         uint32_t(copy.size())) != 1)
            return 1e30;
        const double t0 = Now();
        const int32_t rc = ConvertToGrayscale(&rec, 8);
        const double spent = Now() - t0;
        FreeBitmap(&rec);
        return rc == 1 ? spent : 1e30;
    });
    report(name, t, pageCopy(8));
}

}  // namespace

int main() {
    printf("A4 page at 300 dpi: %d x %d pixels\n", kWidth, kHeight);
    benchConvert("24->8 gray", 24, 0, CO_RGB, CO_GRAY);
    benchGrayPage("24->8 gray page", 24, CO_RGB);
    benchConvert("24->32", 24, 32, CO_RGB, CO_RGB);
    benchPage("24->32 page", 24, 32);
    benchConvert("48->24", 48, 24, CO_RGB, CO_RGB);
    benchConvert("1->24", 1, 24, CO_RGB, CO_RGB);
    benchConvert("4->24", 4, 24, CO_RGB, CO_RGB);
    benchConvert("8->24", 8, 24, CO_RGB, CO_RGB);
    benchConvert("16 gray->8", 16, 0, CO_GRAY, CO_GRAY);
    benchGrayPage("16 gray->8 page", 16, CO_GRAY);
    benchConvert("24->8 cube, nearest", 24, 8, CO_RGB, CO_RGB, CubePalette216);
    benchDither("FS 24->1", DM_FLOYD_STEINBERG, nullptr, 2, 1);
    benchDither("FS 24->8 cube", DM_FLOYD_STEINBERG, CubePalette216, 256, 8);
    benchDither("ordered 24->1", DM_BAYER, nullptr, 2, 1);
    benchDither("ordered 24->8 cube", DM_BAYER, CubePalette216, 256, 8);
    return 0;
}
