// Builds packed DIBs in movable global blocks for the tests.
#pragma once

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <vector>

struct DibSpec {
    uint32_t headerSize = 40;  // 12, 40, 108 or 124
    int32_t width = 4;
    int32_t height = 2;  // negative: rows top down
    uint16_t bits = 24;
    uint16_t planes = 1;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    int32_t xPelsPerMetre = 3780;
    int32_t yPelsPerMetre = 3780;
    int32_t imageSize = -1;             // -1: the size of `pixels`
    std::vector<RGBQUAD> palette;       // colour table (written in the header's entry size)
    std::vector<uint32_t> masks;        // bit-field masks, after the header (and inside V4/V5 headers)
    bool masksAfterLargeHeader = true;  // false: a header of 52 bytes or more carries them alone
    std::vector<uint8_t> pixels;        // rows or compressed data as they follow the table
    uint32_t extraBytes = 0;            // slack after the pixels
    int32_t truncateBy = 0;             // make the block this many bytes shorter than its content
};

inline uint32_t DibRowBytes(int32_t width, uint32_t bits) { return ((uint32_t)width * bits + 31) / 32 * 4; }

inline std::vector<uint8_t> DibBytes(const DibSpec& s) {
    // The fields are written into at least the 40 bytes they span; a header
    // said to be shorter keeps only its first bytes.
    std::vector<uint8_t> b(s.headerSize == 12 || s.headerSize >= 40 ? s.headerSize : 40, 0);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
    put32(0, s.headerSize);
    if (s.headerSize == 12) {
        put16(4, (uint16_t)s.width);
        put16(6, (uint16_t)s.height);
        put16(8, s.planes);
        put16(10, s.bits);
    } else {
        put32(4, (uint32_t)s.width);
        put32(8, (uint32_t)s.height);
        put16(12, s.planes);
        put16(14, s.bits);
        put32(16, s.compression);
        put32(20, s.imageSize >= 0 ? (uint32_t)s.imageSize : (uint32_t)s.pixels.size());
        put32(24, (uint32_t)s.xPelsPerMetre);
        put32(28, (uint32_t)s.yPelsPerMetre);
        put32(32, s.colorsUsed);
        if (s.headerSize >= 52)
            for (size_t i = 0; i < s.masks.size() && i < 3; ++i) put32(40 + 4 * i, s.masks[i]);
        if (s.headerSize >= 108) put32(56, 0x73524742);  // "BGRs"
        b.resize(s.headerSize);
    }
    for (const RGBQUAD& q : s.palette) {
        b.push_back(q.rgbBlue);
        b.push_back(q.rgbGreen);
        b.push_back(q.rgbRed);
        if (s.headerSize != 12) b.push_back(0);
    }
    for (uint32_t m : s.masks) {
        if (s.headerSize >= 52 && !s.masksAfterLargeHeader) break;
        uint8_t t[4];
        memcpy(t, &m, 4);
        b.insert(b.end(), t, t + 4);
    }
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    b.resize(b.size() + s.extraBytes, 0);
    return b;
}

inline HGLOBAL MakeDib(const DibSpec& s) {
    std::vector<uint8_t> bytes = DibBytes(s);
    size_t size = bytes.size() - (size_t)s.truncateBy;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    void* p = GlobalLock(h);
    memcpy(p, bytes.data(), size);
    GlobalUnlock(h);
    return h;
}

inline std::vector<RGBQUAD> GrayTable(uint32_t n) {
    std::vector<RGBQUAD> t(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t v = (uint8_t)(n > 1 ? i * 255 / (n - 1) : 0);
        t[i] = RGBQUAD{v, v, v, 0};
    }
    return t;
}

// A colour table whose entries are all distinct and not gray.
inline std::vector<RGBQUAD> ColourTable(uint32_t n) {
    std::vector<RGBQUAD> t(n);
    for (uint32_t i = 0; i < n; ++i) t[i] = RGBQUAD{(uint8_t)(i * 7), (uint8_t)(255 - i), (uint8_t)(i * 3 + 1), 0};
    return t;
}

// Rows of a test pattern: byte k of row y is (y * 31 + k * 7 + 3) & 0xFF,
// with the padding bytes zero.
inline std::vector<uint8_t> PatternRows(int32_t width, int32_t height, uint32_t bits) {
    uint32_t row = DibRowBytes(width, bits), used = ((uint32_t)width * bits + 7) / 8;
    std::vector<uint8_t> p((size_t)row * (uint32_t)height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (uint32_t k = 0; k < used; ++k) p[(size_t)y * row + k] = (uint8_t)((y * 31 + k * 7 + 3) & 0xFF);
    // Keep the bits after the last pixel of sub-byte depths clear.
    if ((width * bits) % 8)
        for (int32_t y = 0; y < height; ++y)
            p[(size_t)y * row + used - 1] &= (uint8_t)(0xFF << (8 - (width * bits) % 8));
    return p;
}

// True when the handle no longer names a live global block.
inline bool GlobalBlockFreed(HGLOBAL h) { return GlobalFlags(h) == GMEM_INVALID_HANDLE; }
