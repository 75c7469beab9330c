// DIB adoption, RLE8 and YUY2 decoding and quarter turns on an A4 page at
// 300 dpi, each beside a memcpy of the same bytes measured in the same run.
// Run: tools/wine-harness.sh <build> wine <build>/bench/dib/bench_dib.exe
#include "geometry/geometry.h"
#include "kernel/kernel.h"

#include <stdio.h>
#include <string.h>

#include <vector>
#include "bench/support/clock.h"

namespace {

const int32_t kW = 2480, kH = 3508;

// Best of `reps` runs of the timed part of `run`; `run` returns its own seconds.
template <class F>
double Best(int reps, F run) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        double t = run();
        if (t < best) best = t;
    }
    return best;
}

double MemcpySeconds(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    return Best(5, [&] {
        double t0 = Now();
        memcpy(b.data(), a.data(), bytes);
        double t = Now() - t0;
        a[bytes / 2] = b[bytes / 3];
        return t;
    });
}

HGLOBAL MakeDib(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const std::vector<uint8_t>& table,
                const std::vector<uint8_t>& pixels) {
    size_t size = 40 + table.size() + pixels.size();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    uint8_t* p = (uint8_t*)GlobalLock(h);
    BITMAPINFOHEADER hd{};
    hd.biSize = 40;
    hd.biWidth = width;
    hd.biHeight = height;
    hd.biPlanes = 1;
    hd.biBitCount = bits;
    hd.biCompression = compression;
    hd.biSizeImage = (DWORD)pixels.size();
    hd.biXPelsPerMeter = hd.biYPelsPerMeter = 11811;
    memcpy(p, &hd, 40);
    memcpy(p + 40, table.data(), table.size());
    memcpy(p + 40 + table.size(), pixels.data(), pixels.size());
    GlobalUnlock(h);
    return h;
}

void Report(const char* what, double seconds, double pixels, double copySeconds) {
    printf("%-34s %9.3f ms  %9.1f MP/s  ratio to memcpy %8.3f\n", what, seconds * 1e3, pixels / seconds / 1e6,
           seconds / copySeconds);
}

// A decoder writes into fresh storage: allocating a page and writing each
// line once is the floor that decoding cannot go below.
double FreshPageSeconds(int32_t width, int32_t height, int32_t bits) {
    return Best(3, [&] {
        BitmapRecord b;
        std::vector<uint8_t> line(((size_t)width * bits + 31) / 32 * 4, 7);
        double t0 = Now();
        InitBitmapHandle(&b, 164, width, height, bits);
        AllocateBitmap(&b, 1);
        for (int32_t y = 0; y < height; ++y) PutBitmapRow(&b, line.data(), y, b.bytesPerLine);
        double s = Now() - t0;
        FreeBitmap(&b);
        return s;
    });
}

// Best of three decodes of `h` into own storage; the block stays the caller's.
double DecodeSeconds(HGLOBAL h, const char* what) {
    return Best(3, [&] {
        BitmapRecord b;
        double t0 = Now();
        int32_t r = BitmapFromDIBKeep(&b, 164, h);
        double s = Now() - t0;
        if (r != 1) printf("%s decode failed: %d\n", what, r);
        FreeBitmap(&b);
        return s;
    });
}

}  // namespace

int main() {
    const double pixels = (double)kW * kH;
    // Adoption of a 24-bit page: the block becomes the storage, no rows move.
    {
        const uint32_t row = (kW * 24 + 31) / 32 * 4;
        std::vector<uint8_t> rows((size_t)row * kH, 0x5A);
        double copy = MemcpySeconds(rows.size());
        double t = Best(5, [&] {
            HGLOBAL h = MakeDib(kW, kH, 24, 0, {}, rows);
            BitmapRecord b;
            double t0 = Now();
            int32_t r = BitmapFromDIB(&b, 164, h);
            double s = Now() - t0;
            if (r != 1) printf("adoption failed: %d\n", r);
            FreeBitmap(&b);
            return s;
        });
        printf("A4 24-bit page: %u bytes, memcpy %.3f ms\n", (unsigned)rows.size(), copy * 1e3);
        Report("adopt 24-bit DIB", t, pixels, copy);
    }
    // RLE8: runs of 16 pixels of changing value, one end of line per row.
    {
        std::vector<uint8_t> rle;
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; x += 16) {
                rle.push_back((uint8_t)(kW - x < 16 ? kW - x : 16));
                rle.push_back((uint8_t)(x / 16 + y));
            }
            rle.push_back(0);
            rle.push_back(0);
        }
        rle.push_back(0);
        rle.push_back(1);
        std::vector<uint8_t> table(1024);
        for (int i = 0; i < 256; ++i) table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = (uint8_t)i;
        const uint32_t row = (kW * 8 + 31) / 32 * 4;
        double copy = MemcpySeconds((size_t)row * kH);
        HGLOBAL h = MakeDib(kW, kH, 8, 1, table, rle);
        double t = DecodeSeconds(h, "RLE8");
        GlobalFree(h);
        Report("decode RLE8 page", t, pixels, copy);
        Report("  (fresh 8-bit page, line writes)", FreshPageSeconds(kW, kH, 8), pixels, copy);
    }
    // YUY2 at a width that is a multiple of 16.
    {
        const int32_t w = 2496;
        std::vector<uint8_t> yuy2((size_t)w * 2 * kH);
        for (size_t i = 0; i < yuy2.size(); ++i) yuy2[i] = (uint8_t)(i * 13);
        const uint32_t row = (w * 24 + 31) / 32 * 4;
        double copy = MemcpySeconds((size_t)row * kH);
        HGLOBAL h = MakeDib(w, kH, 16, 0x32595559, {}, yuy2);
        double t = DecodeSeconds(h, "YUY2");
        GlobalFree(h);
        Report("decode YUY2 page (24-bit out)", t, (double)w * kH, copy);
        Report("  (fresh 24-bit page, line writes)", FreshPageSeconds(w, kH, 24), (double)w * kH, copy);
    }
    // Quarter turns. Each makes a new page and frees the old one, whose
    // mapping the next page of its size takes (as Pillow's next image takes
    // the memory of the one freed before). With fresh pages, a bitmap of
    // another size is made and freed before each turn, which lets the kept
    // mapping go: every page of the turned image is then touched for the
    // first time, as Pillow's are when each block comes new from the system.
    for (int fresh = 0; fresh < 2; ++fresh)
        for (int32_t bits : {1, 24}) {
            BitmapRecord b;
            InitBitmapHandle(&b, 164, kW, kH, bits);
            AllocateBitmap(&b, 1);
            double copy = MemcpySeconds(b.dataSize);
            double t = Best(3, [&] {
                if (fresh) {
                    BitmapRecord other;
                    InitBitmapHandle(&other, 164, 1000, 1600, 24);
                    AllocateBitmap(&other, 1);
                    FreeBitmap(&other);
                }
                double t0 = Now();
                int32_t r = Rotate90(&b, 1, 0, 100);
                double s = Now() - t0;
                if (r != 1) printf("turn failed: %d\n", r);
                return s;
            });
            FreeBitmap(&b);
            char name[64];
            snprintf(name, sizeof name, "quarter turn %s%s", bits == 1 ? "1-bit" : "24-bit",
                     fresh ? ", fresh pages" : "");
            Report(name, t, pixels, copy);
        }
    return 0;
}
