// Private helpers of the colour library: pixel access and the shared numeric rules.
#pragma once

#include <stdint.h>
#include <string.h>

#include "colour.h"
#include "kernel/owners.h"

namespace vorn {
namespace colour {

inline bool isDepthCode(uint32_t bits) {
    return bits <= 8 || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64;
}

// Gray level of a colour, on 8- or 16-bit channels.
inline uint32_t grayOf(uint32_t r, uint32_t g, uint32_t b) { return (2 * r + 5 * g + b + 4) >> 3; }
inline uint32_t grayOf(const RGBQUAD& q) { return grayOf(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// A 5-bit field widened to 8 bits.
inline uint32_t widen5(uint32_t f) { return (f << 3) | (f >> 2); }

// Channels of a 5-5-5 pixel widened to 8 bits: red in the high field in
// colour order 1, in the low field otherwise.
struct Rgb8 {
    uint32_t r, g, b;
};
inline Rgb8 unpack555(uint32_t v, uint32_t order) {
    const uint32_t rs = order == CO_BGR ? 10 : 0, bs = order == CO_BGR ? 0 : 10;
    return Rgb8{widen5((v >> rs) & 31), widen5((v >> 5) & 31), widen5((v >> bs) & 31)};
}

// An 8-bit gray level at w bits.
inline uint32_t scaleGray8(uint32_t g, uint32_t w) {
    if (w > 8) return ((g << w) - g) / 255;
    return g >> (8 - w);
}

inline uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline void store16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Packed fields and the 12-bit gray packing.
using vorn::Read12;
using vorn::ReadCode;
using vorn::Write12;
using vorn::WriteCode;

// Palette index i of a d-bit destination (1..8 bits).
inline void putIndex(uint8_t* buf, uint32_t i, uint32_t d, uint32_t v) {
    if (d == 8)
        buf[i] = uint8_t(v);
    else
        WriteCode(buf, i, d, v);
}

struct Window {
    uint32_t width, mask, shift;
};
inline Window bitWindow(int32_t bits, int32_t cap, int32_t low, int32_t high) {
    int32_t width = 0, shift = 0;
    uint32_t mask = 0;
    GetReadableBitWindow(bits, cap, low, high, &width, &mask, &shift);
    return Window{uint32_t(width), mask, uint32_t(shift)};
}

// The gray lookup table of a record when it is active; a table without
// entries maps no sample and counts as none.
inline const RGBQUAD* ActiveLookupTable(const BitmapRecord* r) {
    return r->lut && (r->flags & BF_LUT_ACTIVE) && r->lutEntries > 0 ? r->lut : nullptr;
}

// Makes `lut` (of `entries` entries, at least one) hold an entry for every
// sample up to `mask` (below 2^16): a shorter table is copied into `hold`, the samples
// past its end taking its last entry. False when the copy cannot be made.
inline bool CoverLookupTable(const RGBQUAD*& lut, uint32_t entries, uint32_t mask, HeapBlock& hold) {
    if (entries > mask) return true;
    hold = HeapBlock((mask + 1) * uint32_t(sizeof(RGBQUAD)));
    RGBQUAD* whole = hold.as<RGBQUAD>();
    if (!whole) return false;
    memcpy(whole, lut, size_t(entries) * sizeof(RGBQUAD));
    for (uint32_t v = entries; v <= mask; ++v) whole[v] = lut[entries - 1];
    lut = whole;
    return true;
}

// Runs body(i) over n pixels, forwards or from the last pixel backwards.
template <typename F>
inline void walk(int32_t n, bool backwards, F body) {
    if (backwards) {
        for (int32_t i = n - 1; i >= 0; --i) body(uint32_t(i));
    } else {
        for (int32_t i = 0; i < n; ++i) body(uint32_t(i));
    }
}

inline const RGBQUAD* paletteOrFixed(const RGBQUAD* palette, uint32_t bits) {
    return palette ? palette : GetFixedPalette(int32_t(bits));
}

// Colour destinations of 16 (5-5-5), 24, 32, 48 and 64 bits: bytes of one pixel
// from 8-bit channels, red first for order 0, blue first otherwise.
inline uint32_t pack555(uint32_t r5, uint32_t g5, uint32_t b5, uint32_t order) {
    return order == 0 ? (b5 << 10) | (g5 << 5) | r5 : (r5 << 10) | (g5 << 5) | b5;
}

int32_t convertFromIndexed(uint8_t* buf, int32_t n, uint32_t s, uint32_t d, uint32_t dorder, const RGBQUAD* sp,
                           const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high);
int32_t convertFrom12(uint8_t* buf, int32_t n, uint32_t d, uint32_t dorder, const RGBQUAD* lut, const RGBQUAD* dp,
                      uint32_t flags, int32_t low, int32_t high);
int32_t convertFrom16(uint8_t* buf, int32_t n, uint32_t d, uint32_t sorder, uint32_t dorder, const RGBQUAD* lut,
                      const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high);
int32_t convertFromDirect(uint8_t* buf, int32_t n, uint32_t s, uint32_t d, uint32_t sorder, uint32_t dorder,
                          const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high);
// Whether a line of s bits in order sorder becomes d bits in order dorder by
// moving channels alone (24, 32, 48 and 64 bits, red or blue first), with a
// vector form that runs here.
bool MovesChannelsInto(uint32_t s, uint32_t d, uint32_t sorder, uint32_t dorder);
// Such a line (one MovesChannelsInto allows) from src into a separate dst,
// with exactly the bytes that ConvertPixelRows gives in place; false when the
// move does not run.
bool MoveChannelsInto(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t s, uint32_t d, uint32_t sorder,
                      uint32_t dorder);

// Clears the bits and bytes of a converted line past its last pixel, which
// the in-place conversions leave as the source line had them. Codes below
// 8 bits are packed from the most significant bit; an odd last 12-bit pixel
// leaves the high half of its second byte.
inline void ClearLinePadding(uint8_t* line, uint32_t width, uint32_t bits, uint32_t lineBytes) {
    uint32_t from;
    if (bits == 12) {
        from = (3 * width + 1) / 2;
        if (width & 1) line[from - 1] &= 0x0F;
    } else {
        const uint64_t used = uint64_t(width) * bits;
        from = uint32_t(used >> 3);
        if (used & 7) line[from++] &= uint8_t(0xFF00u >> (used & 7));
    }
    if (from < lineBytes) memset(line + from, 0, lineBytes - from);
}

// Free entries of a template palette (fourth byte: bit 1 set, bit 0 clear):
// how many, the first and last, and whether they follow one another.
struct FreeEntries {
    uint32_t count = 0, first = 0, last = 0;
    bool contiguous = false;
};
inline FreeEntries findFreeEntries(const RGBQUAD* palette, uint32_t n) {
    FreeEntries f;
    bool gap = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (!PALETTE_ENTRY_IS_FREE(palette[i])) continue;
        if (f.count == 0)
            f.first = i;
        else if (i != f.last + 1)
            gap = true;
        f.last = i;
        ++f.count;
    }
    f.contiguous = f.count && !gap;
    return f;
}

// The colour count once the free entries an exact palette left over are
// dropped, unless a fixed entry lies past the new count: every index written
// stays below the count.
inline uint32_t trimmedCount(const RGBQUAD* palette, uint32_t n, uint32_t freeCount, uint32_t found) {
    const uint32_t shrunk = n - (freeCount - found);
    for (uint32_t i = shrunk; i < n; ++i)
        if (!PALETTE_ENTRY_IS_FREE(palette[i])) return n;
    return shrunk;
}

// The optimiser's table counts positions among the optimised colours; a
// palette whose free run starts at `first` is read at palette positions.
inline void offsetTable(uint32_t* table, uint32_t first) {
    if (!table || !first) return;
    for (uint32_t k = 0; k < INVERSE_TABLE_ENTRIES; ++k)
        if (table[k]) table[k] += first;
}

}  // namespace colour
}  // namespace vorn
