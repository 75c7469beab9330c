// Change of colour depth and colour counting on an A4 page at 300 dpi made
// from a photograph, in megapixels per second. The page is a 24-bit BMP file
// (bench/colour/photo_page.py writes it); run_depth.sh runs this program and
// Pillow on the same page and prints the ratios.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "colour/colour.h"
#include "bench/support/clock.h"

namespace {

double best(const std::function<bool()>& run) {
    double b = 1e30;
    for (int i = 0; i < 3; ++i) {
        const double t0 = Now();
        if (!run()) return -1;
        b = std::min(b, Now() - t0);
    }
    return b;
}

bool loadPage(const char* path, BitmapRecord* page) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 14, SEEK_SET);  // past the file header
    HGLOBAL h = size > 14 ? GlobalAlloc(GMEM_MOVEABLE, SIZE_T(size - 14)) : nullptr;
    const bool read = h && fread(GlobalLock(h), 1, size_t(size - 14), f) == size_t(size - 14);
    fclose(f);
    if (!h) return false;
    GlobalUnlock(h);
    page->structSize = sizeof *page;
    return read && BitmapFromDIB(page, sizeof *page, h) == VS_OK;
}

void report(const char* name, double seconds, double mpx) {
    if (seconds < 0)
        printf("%-24s    failed\n", name);
    else
        printf("%-24s %9.2f Mpx/s\n", name, mpx / seconds);
}

// One conversion of the page into a new record, freed after each run.
void depth(const char* name, BitmapRecord* page, int32_t bits, uint32_t flags, double mpx) {
    report(name, best([&] {
               BitmapRecord out{};
               out.structSize = sizeof out;
               const int32_t rc =
                   ChangeBitmapDepth(page, &out, sizeof out, bits, flags, nullptr, nullptr, 0, nullptr, nullptr);
               FreeBitmap(&out);
               return rc == VS_OK;
           }),
           mpx);
}

}  // namespace

int main(int argc, char** argv) {
    BitmapRecord page{};
    if (argc < 2 || !loadPage(argv[1], &page)) {
        fprintf(stderr, "usage: depth_bench <24-bit BMP page>\n");
        return 2;
    }
    const double mpx = double(page.width) * page.height / 1e6;
    printf("photographic page: %d x %d pixels, %d bits\n", page.width, page.height, page.bitsPerPixel);
    depth("24->8 optimised FS", &page, 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG), mpx);
    depth("24->8 optimised", &page, 8, PK_OPTIMISED | DEPTH_DITHER(DM_NEAREST), mpx);
    depth("24->8 cube FS", &page, 8, PK_CUBE | DEPTH_DITHER(DM_FLOYD_STEINBERG), mpx);
    depth("24->1 FS", &page, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), mpx);
    depth("24->1 ordered", &page, 1, PK_FIXED | DEPTH_DITHER(DM_BAYER), mpx);
    report("colour count", best([&] {
               uint32_t n = 0;
               return CountBitmapColors(&page, &n, nullptr) == VS_OK && n > 0;
           }),
           mpx);
    FreeBitmap(&page);
    return 0;
}
