// The nearest palette entry of a colour, as the tests' models find it:
// pure black and white go to an end entry of that colour, other colours to
// the entry of least squared distance, ties to the first of the colour's
// order class.
#pragma once

#include <stdint.h>
#include <windows.h>

#include <algorithm>

namespace model {

// Bits 4, 2 and 1 of the colour order class: red below blue, green below
// both, green above both.
inline uint32_t ColourClass(int32_t r, int32_t g, int32_t b) {
    const int32_t hi = std::max(r, b), lo = std::min(r, b);
    return (r < b ? 4u : 0u) | (g < lo ? 2u : g > hi ? 1u : 0u);
}

// The nearest entry by the written rule.
inline int32_t NearestEntry(const RGBQUAD* p, uint32_t n, int32_t r, int32_t g, int32_t b) {
    if (!n) return -1;
    auto is = [&](uint32_t i, int32_t v) { return p[i].rgbRed == v && p[i].rgbGreen == v && p[i].rgbBlue == v; };
    if (r == 0 && g == 0 && b == 0) {
        if (is(0, 0)) return 0;
        if (is(n - 1, 0)) return int32_t(n - 1);
    }
    if (r == 255 && g == 255 && b == 255) {
        if (is(n - 1, 255)) return int32_t(n - 1);
        if (is(0, 255)) return 0;
    }
    int64_t best = -1;
    int32_t at = -1;
    const uint32_t want = ColourClass(r, g, b);
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t dr = p[i].rgbRed - r, dg = p[i].rgbGreen - g, db = p[i].rgbBlue - b;
        const int64_t d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < best || (d == best && ColourClass(p[i].rgbRed, p[i].rgbGreen, p[i].rgbBlue) == want)) {
            best = d;
            at = int32_t(i);
            if (d == 0) break;
        }
    }
    return at;
}

}  // namespace model
