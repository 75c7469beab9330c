// Pixel-level model of bitmap records for the tests: every pixel read and
// written through the kernel's line access, packed as the kernel packs them.
#pragma once

#include "kernel/kernel.h"
#include "bitmap.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace model {

// Value of pixel x in a packed line: MSB-first fields below 8 bits, the
// kernel's pair packing at 12 bits, little-endian units above.
inline uint64_t Get(const uint8_t* line, uint32_t x, int32_t bits) {
    if (bits == 12) {
        const uint8_t* p = line + (x / 2) * 3;
        return (x & 1) ? (uint64_t)(p[1] >> 4) | ((uint64_t)p[2] << 4)
                       : (uint64_t)p[0] | ((uint64_t)(p[1] & 0x0F) << 8);
    }
    if (bits < 8) {
        uint32_t bit = x * (uint32_t)bits, byte = bit >> 3, off = bit & 7;
        uint32_t word = ((uint32_t)line[byte] << 8) | (off + bits > 8 ? line[byte + 1] : 0);
        return (word >> (16 - off - bits)) & ((1u << bits) - 1);
    }
    uint64_t v = 0;
    memcpy(&v, line + (size_t)x * (bits / 8), (size_t)bits / 8);
    return v;
}

inline void Set(uint8_t* line, uint32_t x, int32_t bits, uint64_t v) {
    if (bits == 12) {
        uint8_t* p = line + (x / 2) * 3;
        if (x & 1) {
            p[1] = (uint8_t)((p[1] & 0x0F) | ((v & 0x0F) << 4));
            p[2] = (uint8_t)(v >> 4);
        } else {
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)((p[1] & 0xF0) | ((v >> 8) & 0x0F));
        }
        return;
    }
    if (bits < 8) {
        uint32_t bit = x * (uint32_t)bits, byte = bit >> 3, off = bit & 7;
        uint32_t shift = 16 - off - (uint32_t)bits;
        uint32_t mask = ((1u << bits) - 1) << shift;
        uint32_t word = ((uint32_t)line[byte] << 8) | (off + bits > 8 ? line[byte + 1] : 0);
        word = (word & ~mask) | (((uint32_t)v << shift) & mask);
        line[byte] = (uint8_t)(word >> 8);
        if (off + bits > 8) line[byte + 1] = (uint8_t)word;
        return;
    }
    memcpy(line + (size_t)x * (bits / 8), &v, (size_t)bits / 8);
}

using Bitmap = ::TestBitmap;

inline uint64_t Mask(int32_t bits) { return bits >= 64 ? ~0ull : ((1ull << bits) - 1); }

// Stored pixels of a record, row-major (line, column).
struct Image {
    int32_t w = 0, h = 0, bits = 0;
    std::vector<uint64_t> px;
    uint64_t& at(int32_t x, int32_t y) { return px[(size_t)y * w + x]; }
    uint64_t at(int32_t x, int32_t y) const { return px[(size_t)y * w + x]; }
    bool operator==(const Image& o) const { return w == o.w && h == o.h && bits == o.bits && px == o.px; }
};

// The bytes of one stored line (bytes per line of them, and 8 spare zero
// bytes for field reads); empty when the line cannot be read.
inline std::vector<uint8_t> StoredLine(BitmapRecord* b, int32_t line) {
    std::vector<uint8_t> bytes(b->bytesPerLine + 8, 0);
    vorn::BitmapAccess access(b);
    if (GetBitmapRow(b, bytes.data(), line, b->bytesPerLine) != (int32_t)b->bytesPerLine) return {};
    return bytes;
}

// The pixel reader: every stored pixel of a record.
inline Image Read(BitmapRecord* b) {
    Image im;
    im.w = b->width;
    im.h = b->height;
    im.bits = b->bitsPerPixel;
    im.px.resize((size_t)im.w * im.h);
    vorn::BitmapAccess access(b);
    for (int32_t y = 0; y < im.h; ++y) {
        const std::vector<uint8_t> line = StoredLine(b, y);
        if (line.empty()) continue;
        for (int32_t x = 0; x < im.w; ++x) im.at(x, y) = Get(line.data(), (uint32_t)x, im.bits);
    }
    return im;
}

inline void Write(BitmapRecord* b, const Image& im) {
    std::vector<uint8_t> line(b->bytesPerLine + 8, 0);
    int32_t access = AccessBitmap(b);
    for (int32_t y = 0; y < im.h; ++y) {
        memset(line.data(), 0, line.size());
        for (int32_t x = 0; x < im.w; ++x) Set(line.data(), (uint32_t)x, im.bits, im.at(x, y));
        PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    }
    ReleaseBitmapAccess(b, access);
}

// A pattern whose pixels differ wherever the depth allows.
inline Image Pattern(int32_t w, int32_t h, int32_t bits, uint32_t seed = 1) {
    Image im;
    im.w = w;
    im.h = h;
    im.bits = bits;
    im.px.resize((size_t)w * h);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            im.at(x, y) = ((uint64_t)(y * w + x) ^ (s >> 20)) & Mask(bits);
        }
    return im;
}

// The displayed image of stored pixels under an orientation code: stored
// line s, column p of a w x h store lands at displayed (row, column).
inline Image Displayed(const Image& s, uint32_t code) {
    Image d;
    d.bits = s.bits;
    bool swap = code >= 5;
    d.w = swap ? s.h : s.w;
    d.h = swap ? s.w : s.h;
    d.px.resize(s.px.size());
    for (int32_t line = 0; line < s.h; ++line)
        for (int32_t p = 0; p < s.w; ++p) {
            int32_t r = 0, c = 0, w = s.w, h = s.h;
            switch (code) {
                case 1:
                    r = line;
                    c = p;
                    break;
                case 2:
                    r = line;
                    c = w - 1 - p;
                    break;
                case 3:
                    r = h - 1 - line;
                    c = w - 1 - p;
                    break;
                case 4:
                    r = h - 1 - line;
                    c = p;
                    break;
                case 5:
                    r = p;
                    c = line;
                    break;
                case 6:
                    r = p;
                    c = h - 1 - line;
                    break;
                case 7:
                    r = w - 1 - p;
                    c = h - 1 - line;
                    break;
                case 8:
                    r = w - 1 - p;
                    c = line;
                    break;
            }
            d.at(c, r) = s.at(p, line);
        }
    return d;
}

// Turned a quarter clockwise.
inline Image TurnClockwise(const Image& a) {
    Image t;
    t.bits = a.bits;
    t.w = a.h;
    t.h = a.w;
    t.px.resize(a.px.size());
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) t.at(a.h - 1 - y, x) = a.at(x, y);
    return t;
}

// A plain bitmap of the given geometry holding the image.
inline int32_t Make(BitmapRecord* b, const Image& im, uint32_t code = 1, uint32_t memoryType = 1) {
    int32_t r = InitBitmapHandle(b, 164, im.w, im.h, im.bits);
    if (r != 1) return r;
    r = AllocateBitmap(b, memoryType);
    if (r != 1) return r;
    if (im.bits <= 8 && (r = SetGrayPalette(b)) != 1) return r;
    b->orientation = code;
    Write(b, im);
    return 1;
}

}  // namespace model
