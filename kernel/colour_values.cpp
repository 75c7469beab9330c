// Kernel colour values, nearest-colour search and the mirror of one line.
#include "colour_values.h"
#include "owners.h"

#include <string.h>

namespace {

using vorn::ReadField;
using vorn::WriteField;

// Colour order class 0..6: 4 when red < blue, 2 when green is below both,
// 1 when green is above both.
uint32_t OrderClass(uint32_t r, uint32_t g, uint32_t b) {
    // Used to break ties in NearestColorIndex. A green equal to either bound sets no bit, and bits
    // 1 and 2 exclude each other: (10, 200, 50) gives 4 + 1 = 5.
    uint32_t hi = r > b ? r : b, lo = r < b ? r : b;
    uint32_t c = r < b ? 4u : 0u;
    if (g < lo)
        c |= 2;
    else if (g > hi)
        c |= 1;
    return c;
}

// Byte tables for mirroring packed lines: bit order reversed (1 bit),
// 2-bit fields reversed, nibbles swapped (4 bits).
struct ReverseTables {
    uint8_t bits1[256], bits2[256], nibbles[256];
    ReverseTables() {
        for (int i = 0; i < 256; ++i) {
            uint8_t r1 = 0, r2 = 0;
            for (int k = 0; k < 8; ++k)
                if (i & (1 << k)) r1 |= (uint8_t)(0x80 >> k);
            // Moves field k to the mirrored place: 0x1B, fields 0 1 2 3, becomes 0xE4, fields 3 2
            // 1 0.
            for (int k = 0; k < 4; ++k) r2 |= (uint8_t)(((i >> (2 * k)) & 3) << (6 - 2 * k));
            bits1[i] = r1;
            bits2[i] = r2;
            nibbles[i] = (uint8_t)((i << 4) | (i >> 4));
        }
    }
};

const ReverseTables& Tables() {
    static const ReverseTables t;  // initialised once, thread-safe
    return t;
}

// Reverses bytes end to end through `table`, then shifts the line toward its
// start by `shift` bits, zeros entering at the end.
void ReverseBytesAndShift(uint8_t* p, uint32_t bytes, const uint8_t* table, uint32_t shift) {
    // Needs at least one byte, or bytes - 1 would wrap; ReverseLine returns early for an empty
    // line.
    for (uint32_t i = 0, j = bytes - 1; i < j; ++i, --j) {
        uint8_t a = table[p[i]];
        p[i] = table[p[j]];
        p[j] = a;
    }
    // The loop stops when both ends meet, so the middle byte of an odd count still has to go
    // through the table.
    if (bytes & 1) p[bytes / 2] = table[p[bytes / 2]];
    if (shift == 0) return;
    // Runs forward so that p[i + 1] has not yet been shifted when its top bits are taken.
    for (uint32_t i = 0; i + 1 < bytes; ++i) p[i] = (uint8_t)((p[i] << shift) | (p[i + 1] >> (8 - shift)));
    p[bytes - 1] = (uint8_t)(p[bytes - 1] << shift);
}

// Swaps whole pixels from both ends inward. The size may be at most 8, the length of the
// temporary, and n must not be 0.
void ReverseUnits(uint8_t* p, uint32_t n, uint32_t size) {
    uint8_t t[8];
    for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
        memcpy(t, p + i * size, size);
        memcpy(p + i * size, p + j * size, size);
        memcpy(p + j * size, t, size);
    }
}

}  // namespace

extern "C" {

int32_t VORN_API NearestColorIndex(const RGBQUAD* t, uint32_t n, uint32_t r, uint32_t g, uint32_t b) {
    if (!t) return 0;
    if (n == 0) return -1;
    auto is = [&](uint32_t i, uint32_t v) { return t[i].rgbRed == v && t[i].rgbGreen == v && t[i].rgbBlue == v; };
    // Black prefers the first entry and then the last, white the last and then the first. The scan
    // alone would return the lowest exact match: with white at both 0 and 255, this answers 255.
    if (r == 0 && g == 0 && b == 0) {
        if (is(0, 0)) return 0;
        if (is(n - 1, 0)) return (int32_t)(n - 1);
    }
    if (r == 255 && g == 255 && b == 255) {
        if (is(n - 1, 255)) return (int32_t)(n - 1);
        if (is(0, 255)) return 0;
    }
    const uint32_t cls = OrderClass(r, g, b);
    int32_t best = -1;
    uint32_t bestDistance = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t dr = (int32_t)t[i].rgbRed - (int32_t)r, dg = (int32_t)t[i].rgbGreen - (int32_t)g,
                db = (int32_t)t[i].rgbBlue - (int32_t)b;
        uint32_t d = (uint32_t)(dr * dr + dg * dg + db * db);
        // On equal distance, an entry of the target's class replaces the best so far. For (100,
        // 100, 102), entries (102, 100, 102) and (100, 100, 104) are both at distance 4; the
        // second wins because it shares class 4.
        if (d < bestDistance || (d == bestDistance && OrderClass(t[i].rgbRed, t[i].rgbGreen, t[i].rgbBlue) == cls)) {
            best = (int32_t)i;
            bestDistance = d;
            if (d == 0) break;
        }
    }
    return best;
}

// Exact matches only, lowest index first. A null table answers -1 here, but 0 in
// NearestColorIndex.
int32_t VORN_API FindPaletteColor(const RGBQUAD* t, uint32_t n, uint32_t r, uint32_t g, uint32_t b) {
    if (!t) return -1;
    for (uint32_t i = 0; i < n; ++i)
        if (t[i].rgbRed == r && t[i].rgbGreen == g && t[i].rgbBlue == b) return (int32_t)i;
    return -1;
}

int32_t VORN_API ReverseLine(void* buffer, uint32_t n, int32_t bits) {
    if (!buffer) return VS_INVALID_PARAM;
    if (n == 0) return VS_OK;
    uint8_t* p = (uint8_t*)buffer;
    const ReverseTables& t = Tables();
    // Byte counts of packed lines are rounded up in 64 bits: near 2^32 pixels
    // the sum would wrap to a count of 0.
    auto packed = [n](uint32_t perByte) { return (uint32_t)(((uint64_t)n + perByte - 1) / perByte); };
    switch (bits) {
        // Mirroring moves the unused bits of the last byte to the front, and the shift pushes them
        // out again: 10 pixels take 2 bytes with 6 bits unused, and 7 - (9 % 8) = 6.
        case 1: ReverseBytesAndShift(p, packed(8), t.bits1, n % 8 ? 7 - ((n - 1) % 8) : 0); break;
        case 2: ReverseBytesAndShift(p, packed(4), t.bits2, 2 * ((4 - n % 4) % 4)); break;
        case 4: ReverseBytesAndShift(p, packed(2), t.nibbles, (n & 1) ? 4 : 0); break;
        case 3:
        case 5:
        case 6:
        case 7:
        case 12:
            // These fields can cross byte borders, so pixels are swapped singly, both being read
            // before either is written. They land on pixel positions, so no shift follows.
            for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
                uint32_t a = ReadField(p, i, (uint32_t)bits), c = ReadField(p, j, (uint32_t)bits);
                WriteField(p, i, (uint32_t)bits, c);
                WriteField(p, j, (uint32_t)bits, a);
            }
            break;
        case 8: ReverseUnits(p, n, 1); break;
        case 16: ReverseUnits(p, n, 2); break;
        case 24: ReverseUnits(p, n, 3); break;
        case 32: ReverseUnits(p, n, 4); break;
        case 48: ReverseUnits(p, n, 6); break;
        case 64: ReverseUnits(p, n, 8); break;
        // Any other depth leaves the buffer unchanged and still answers VS_OK.
        default: break;
    }
    return VS_OK;
}

// The top byte of the colour selects the path. Gray and index colours are turned into RGB where
// needed, and a bitmap of up to 8 bits then gets the nearest index of its own palette.
KernelColor VORN_API AdaptColorToBitmap(const BitmapRecord* bitmap, const BitmapRecord* reference, KernelColor color) {
    if (!bitmap) return color;
    const uint32_t form = color >> 24;
    const bool palette = bitmap->bitsPerPixel <= 8;
    auto nearestIndexForm = [&](COLORREF c) { return (KC_INDEX << 24) | (NearestPaletteIndex(bitmap, c) & 0xFF); };
    if (form == KC_GRAY) {
        if (bitmap->colorOrder == CO_GRAY) {
            if ((bitmap->flags & BF_LUT_ACTIVE) && bitmap->lut) {
                uint32_t level = (color >> 8) & 0xFF;
                uint32_t entries = bitmap->lutEntries == 0x10000 ? 65535 : bitmap->lutEntries;
                int32_t i = NearestColorIndex(bitmap->lut, entries, level, level, level);
                // Keeps 24 bits of the index, since the table can have more than 256 entries.
                return (KC_INDEX << 24) | ((uint32_t)i & 0xFFFFFF);
            }
            return color;
        }
        uint32_t level = (color >> 8) & 0xFF;
        // Copies the level into all three bytes: 0x80 becomes 0x808080.
        color = level * 0x010101u;  // continue as RGB
        return palette ? nearestIndexForm(color) : color;
    }
    if (form == KC_INDEX) {
        if (reference && reference->bitsPerPixel <= 8) {
            RGBQUAD e;
            if (GetBitmapPaletteEntries(reference, color & 0xFF, 1, &e) == 1) {
                COLORREF c = RGB(e.rgbRed, e.rgbGreen, e.rgbBlue);
                if (!palette) return c;
                RGBQUAD own;
                // Keeps the index when both palettes hold the same colour there; a nearest search
                // could move it to another entry of equal colour.
                if (GetBitmapPaletteEntries(bitmap, color & 0xFF, 1, &own) == 1 && own.rgbRed == e.rgbRed &&
                    own.rgbGreen == e.rgbGreen && own.rgbBlue == e.rgbBlue)
                    return color;
                return nearestIndexForm(c);
            }
            return palette ? nearestIndexForm(0) : 0;
        }
        // Without a reference palette the index has no known colour, so black stands in for it.
        return palette ? nearestIndexForm(0) : 0;
    }
    return palette ? nearestIndexForm(color & 0xFFFFFF) : color;
}

int32_t VORN_API CopyBitmapAttributes(BitmapRecord* d, const BitmapRecord* s) {
    if (!d || !s) return VS_INVALID_PARAM;
    d->flags = (d->flags & ~(uint32_t)(BF_ATTR1 | BF_ATTR2)) | (s->flags & (BF_ATTR1 | BF_ATTR2));
    d->attrWord1 = s->attrWord1;
    d->attrWord2 = s->attrWord2;
    d->attrWord3 = s->attrWord3;
    d->attrWord4 = s->attrWord4;
    // The source is the reference, so its index colours are resolved through its own palette. The
    // destination's depth, colour order and palette must therefore be set before this call.
    d->attrColor1 = AdaptColorToBitmap(d, s, s->attrColor1);
    d->attrColor2 = AdaptColorToBitmap(d, s, s->attrColor2);
    return VS_OK;
}

// Takes the largest of three lines: width pixels at bits, and height pixels at bits and at
// otherBits. A depth of 0 counts as 8.
uint32_t VORN_API MaxLineBytes(uint32_t width, uint32_t bits, uint32_t height, uint32_t otherBits) {
    if (!bits) bits = 8;
    if (!otherBits) otherBits = 8;
    // In 64 bits: a line past 32 bits answers the largest, which no block
    // meets, never the few bytes left after the top bits are cut.
    const uint64_t a = vorn::AlignedRowBytes(width, bits), b = vorn::AlignedRowBytes(height, bits),
                   c = vorn::AlignedRowBytes(height, otherBits);
    const uint64_t m = a > b ? (a > c ? a : c) : (b > c ? b : c);
    return m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}

}  // extern "C"
