// Shared helpers of the colour tests: the palettes and lookup tables of
// make_golden.py (its generator and hex decoding are tests/support/golden.h).
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "tests/support/golden.h"

namespace golden {

inline std::vector<RGBQUAD> randomPalette(uint32_t seed, size_t count = 256) {
    Rng rng(seed);
    std::vector<RGBQUAD> p(count);
    for (auto& q : p) {
        q.rgbRed = rng.byte();
        q.rgbGreen = rng.byte();
        q.rgbBlue = rng.byte();
        q.rgbReserved = 0;
    }
    return p;
}

inline std::vector<RGBQUAD> lookupTable(uint32_t bits) {
    std::vector<RGBQUAD> t(size_t(1) << bits);
    for (uint32_t v = 0; v < t.size(); ++v) {
        t[v].rgbRed = uint8_t(v * 11 + 3);
        t[v].rgbGreen = uint8_t(v >> 4);
        t[v].rgbBlue = uint8_t(v * 37);
        t[v].rgbReserved = 0;
    }
    return t;
}

}  // namespace golden
