// Shared helpers of the depth-change, optimiser and list tests: bitmaps of
// given pixels, colours of every pixel, the photographic fixtures and PSNR.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"

namespace depth {

using Bitmap = TestBitmap;

inline RGBQUAD rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t flags = 0) { return RGBQUAD{b, g, r, flags}; }
inline bool sameRgb(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

inline uint32_t readCode(const uint8_t* line, uint32_t x, uint32_t bits) {
    return uint32_t(model::Get(line, x, int32_t(bits)));
}

inline std::vector<uint8_t> lineOf(BitmapRecord* b, int32_t y) {
    std::vector<uint8_t> l = model::StoredLine(b, y);
    EXPECT_FALSE(l.empty()) << "line " << y;
    if (l.empty()) l.resize(b->bytesPerLine + 8);
    return l;
}

inline std::vector<RGBQUAD> paletteOf(const BitmapRecord* b) {
    std::vector<RGBQUAD> p(b->colors);
    if (b->colors) GetBitmapPaletteEntries(b, 0, b->colors, p.data());
    return p;
}

// Palette index of every pixel, line by line (1..8 bits).
inline std::vector<uint32_t> indicesOf(BitmapRecord* b) {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < b->height; ++y) {
        const std::vector<uint8_t> l = lineOf(b, y);
        for (int32_t x = 0; x < b->width; ++x)
            out.push_back(readCode(l.data(), uint32_t(x), uint32_t(b->bitsPerPixel)));
    }
    return out;
}

// R, G, B of every pixel, line by line: palette depths through the palette,
// 24 and 32 bits in their colour order, 48 and 64 bits by their high bytes.
inline std::vector<RGBQUAD> coloursOf(BitmapRecord* b) {
    std::vector<RGBQUAD> out;
    const uint32_t bits = uint32_t(b->bitsPerPixel);
    const std::vector<RGBQUAD> pal = paletteOf(b);
    for (int32_t y = 0; y < b->height; ++y) {
        const std::vector<uint8_t> l = lineOf(b, y);
        for (uint32_t x = 0; x < uint32_t(b->width); ++x) {
            if (bits <= 8) {
                const uint32_t i = readCode(l.data(), x, bits);
                out.push_back(i < pal.size() ? pal[i] : rgb(1, 2, 3, 0xEE));
                continue;
            }
            const uint32_t per = bits / 8, step = bits >= 48 ? 2 : 1, hi = bits >= 48 ? 1 : 0;
            const uint8_t* p = &l[x * per + hi];
            const bool bgr = b->colorOrder == CO_BGR;
            out.push_back(bgr ? rgb(p[2 * step], p[step], p[0]) : rgb(p[0], p[step], p[2 * step]));
        }
    }
    return out;
}

// A conventional bitmap of the given pixels (line by line), 24-bit in the
// given colour order.
inline void make24(Bitmap& b, int32_t width, int32_t height, const std::vector<RGBQUAD>& pixels,
                   uint32_t order = CO_BGR) {
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, width, height, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
    b->colorOrder = order;
    std::vector<uint8_t> line(b->bytesPerLine);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const RGBQUAD& q = pixels[size_t(y) * size_t(width) + size_t(x)];
            uint8_t* p = &line[size_t(x) * 3];
            p[0] = order == CO_RGB ? q.rgbRed : q.rgbBlue;
            p[1] = q.rgbGreen;
            p[2] = order == CO_RGB ? q.rgbBlue : q.rgbRed;
        }
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
    }
}

// A palette bitmap of the given indices.
inline void makeIndexed(Bitmap& b, int32_t width, int32_t height, int32_t bits, const std::vector<RGBQUAD>& palette,
                        const std::vector<uint32_t>& indices) {
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, width, height, bits, CO_RGB, palette.data(), 4, nullptr, 0),
              1);
    ASSERT_EQ(SetBitmapPalette(b.get(), palette.data(), uint32_t(palette.size())), 1);
    std::vector<uint8_t> line(b->bytesPerLine);
    for (int32_t y = 0; y < height; ++y) {
        std::fill(line.begin(), line.end(), 0);
        for (int32_t x = 0; x < width; ++x)
            model::Set(line.data(), uint32_t(x), bits, indices[size_t(y) * size_t(width) + size_t(x)]);
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
    }
}

inline std::string exeFolder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// A BMP fixture beside the test program, read through the kernel's DIB adoption.
inline void loadBmp(Bitmap& b, const char* name) {
    const std::string path = exeFolder() + "fixtures\\" + name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    ASSERT_GT(bytes.size(), 54u);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size() - 14);
    ASSERT_NE(h, nullptr);
    memcpy(GlobalLock(h), bytes.data() + 14, bytes.size() - 14);
    GlobalUnlock(h);
    ASSERT_EQ(BitmapFromDIB(b.get(), 164, h), 1);
}

inline double psnr(const std::vector<RGBQUAD>& a, const std::vector<RGBQUAD>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double dr = double(a[i].rgbRed) - b[i].rgbRed, dg = double(a[i].rgbGreen) - b[i].rgbGreen,
                     db = double(a[i].rgbBlue) - b[i].rgbBlue;
        se += dr * dr + dg * dg + db * db;
    }
    const double mse = se / (3.0 * double(a.size()));
    return 10 * log10(255.0 * 255.0 / mse);
}

// The storage kinds a colour test can make without a codec module.
enum StoreKind { kPlainStore, kDiskStore, kMemoryTiles, kDiskTiles, kRunLength, kStoreKinds };
inline const char* const kStoreNames[] = {"plain", "disk", "memory tiles", "disk tiles", "run-length"};

// An allocated bitmap of the kind (run-length only for 1 bit) holding the
// stored pixel values `px`, line by line. Tiles are made small, so that every
// bitmap past two lines gets several, in memory or on disk.
inline int32_t makeStored(BitmapRecord* b, int32_t w, int32_t h, int32_t bits, uint32_t order, int kind,
                          const std::vector<uint64_t>& px) {
    int32_t r = InitBitmapHandle(b, 164, w, h, bits);
    if (r != 1) return r;
    if (bits > 8) b->colorOrder = order;
    const uint32_t type = kind == kDiskStore ? BMT_DISK : kind == kRunLength ? BMT_COMPRESSED : BMT_CONVENTIONAL;
    if (kind == kMemoryTiles || kind == kDiskTiles) {
        int32_t reserve, ceiling, tile, tiles, view;
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        SetMemoryThresholds(0, 0, int32_t(2 * b->bytesPerLine), kind == kMemoryTiles ? -100 : 1, 1, 31);
        r = AllocateBitmap(b, type);
        SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
        if (r == 1 && !(b->flags & BF_TILES) && h > 2) return -100;
    } else {
        r = AllocateBitmap(b, type);
    }
    if (r != 1) return r;
    std::vector<uint8_t> line(b->bytesPerLine + 8);
    vorn::BitmapAccess access(b);
    for (int32_t y = 0; y < h; ++y) {
        std::fill(line.begin(), line.end(), 0);
        for (int32_t x = 0; x < w; ++x)
            model::Set(line.data(), uint32_t(x), bits, px[size_t(y) * size_t(w) + size_t(x)]);
        if (PutBitmapRow(b, line.data(), y, b->bytesPerLine) != int32_t(b->bytesPerLine)) return -101;
    }
    return 1;
}

// Four colours that every depth holds exactly: each channel is a 5-5-5
// field widened to 8 bits.
inline const RGBQUAD kFour[4] = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}, RGBQUAD{255, 66, 132, 0},
                                 RGBQUAD{0, 255, 66, 0}};
inline uint32_t grayOfFour(uint32_t i) {
    const RGBQUAD& q = kFour[i];
    return (2u * q.rgbRed + 5u * q.rgbGreen + q.rgbBlue + 4) >> 3;
}
// The source depths and colour orders the model's colours are stored in.
struct ModelSource {
    int32_t bits;
    uint32_t order;
};
inline constexpr ModelSource kModelSources[] = {{1, CO_RGB},  {2, CO_RGB},  {4, CO_RGB},  {8, CO_RGB},  {16, CO_RGB},
                                                {16, CO_BGR}, {24, CO_RGB}, {24, CO_BGR}, {32, CO_RGB}, {32, CO_BGR},
                                                {48, CO_RGB}, {48, CO_BGR}, {64, CO_RGB}, {64, CO_BGR}};
// The stored value of colour i at a depth and colour order: the index at 1
// to 8 bits (the palette being kFour), the 5-5-5 fields at 16, the bytes at
// 24 and 32 and the byte x 257 words at 48 and 64.
inline uint64_t storedFour(int32_t bits, uint32_t order, uint32_t i) {
    const RGBQUAD& q = kFour[i];
    if (bits <= 8) return i;
    const bool bgr = order == CO_BGR;
    const uint64_t first = bgr ? q.rgbBlue : q.rgbRed, second = q.rgbGreen, third = bgr ? q.rgbRed : q.rgbBlue;
    if (bits == 16) return ((third >> 3) << 10) | ((second >> 3) << 5) | (first >> 3);
    if (bits <= 32) return first | (second << 8) | (third << 16);
    return first * 257 | (second * 257) << 16 | (third * 257) << 32;
}

// Records the thread's status reports; answers `stop` at `stopAt`.
struct Reports {
    std::vector<int32_t> seen;
    int32_t stopAt = -1, stop = 1;
    StatusCallback oldCb = nullptr;
    void* oldUser = nullptr;
    Reports() { SetStatusCallback(&Reports::record, this, &oldCb, &oldUser); }
    ~Reports() { SetStatusCallback(oldCb, oldUser, nullptr, nullptr); }
    static int32_t VORN_API record(int32_t percent, void* user) {
        auto* r = static_cast<Reports*>(user);
        r->seen.push_back(percent);
        return percent == r->stopAt ? r->stop : 1;
    }
};

}  // namespace depth
