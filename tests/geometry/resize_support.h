// Helpers of the resizing tests: the xorshift generator of the golden
// scripts, bitmaps built from unpadded line bytes, and the bytes read back.
#pragma once

#include "geometry/geometry.h"
#include "tests/support/golden.h"
#include "tests/support/pixel_model.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace resize {

using golden::Rng;

inline uint32_t PixelBytes(int32_t bits) { return bits == 8 ? 1u : uint32_t(bits) / 8; }

// Unpadded bytes of a w x h image at 8 (gray), 24 or 48 bits.
inline std::vector<uint8_t> SeededBytes(int32_t w, int32_t h, int32_t bits, uint32_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v(size_t(w) * h * PixelBytes(bits));
    for (auto& b : v) b = rng.byte();
    return v;
}

inline std::vector<uint8_t> Hex(const char* s) { return golden::hex(s); }

// A bitmap of 8-bit gray (ascending ramp palette), 24-bit or 48-bit BGR, or
// 16-bit gray order, holding the given unpadded lines (line 0 stored first).
inline int32_t MakeBitmap(BitmapRecord* b, int32_t w, int32_t h, int32_t bits, const std::vector<uint8_t>& bytes,
                          uint32_t orientation = 1, uint32_t memoryType = 1, uint32_t order = CO_BGR) {
    int32_t r = InitBitmapHandle(b, 164, w, h, bits);
    if (r != 1) return r;
    if ((r = AllocateBitmap(b, memoryType)) != 1) return r;
    if (bits <= 8 && (r = SetGrayPalette(b)) != 1) return r;
    if (bits > 8) b->colorOrder = order;
    b->orientation = orientation;
    const uint32_t n = uint32_t(w) * uint32_t(bits) / 8;
    std::vector<uint8_t> line(b->bytesPerLine, 0);
    for (int32_t y = 0; y < h; ++y) {
        if (!bytes.empty()) memcpy(line.data(), bytes.data() + size_t(y) * n, n);
        if (PutBitmapRow(b, line.data(), y, b->bytesPerLine) != int32_t(b->bytesPerLine)) return -5;
    }
    return 1;
}

// A destination like the source, of another size and not filled.
inline int32_t MakeLike(BitmapRecord* b, const BitmapRecord* like, int32_t w, int32_t h, uint32_t memoryType = 1) {
    int32_t r = InitBitmapHandle(b, 164, w, h, like->bitsPerPixel);
    if (r != 1) return r;
    if ((r = AllocateBitmap(b, memoryType)) != 1) return r;
    if (like->palette && (r = SetBitmapPalette(b, like->palette, like->colors)) != 1) return r;
    b->colorOrder = like->colorOrder;
    b->orientation = like->orientation;
    return 1;
}

// Unpadded bytes of every stored line.
inline std::vector<uint8_t> Bytes(BitmapRecord* b) {
    const uint32_t n = (uint32_t(b->width) * uint32_t(b->bitsPerPixel) + 7) / 8;
    std::vector<uint8_t> v(size_t(n) * b->height), line(b->bytesPerLine);
    for (int32_t y = 0; y < b->height; ++y) {
        GetBitmapRow(b, line.data(), y, b->bytesPerLine);
        memcpy(v.data() + size_t(y) * n, line.data(), n);
    }
    return v;
}

}  // namespace resize
