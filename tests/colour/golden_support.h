// Shared helpers of the colour tests: the palettes and lookup tables of
// make_golden.py (its generator is tests/support/xorshift.h), and hex decoding
// of golden bytes.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "tests/support/xorshift.h"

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

inline std::vector<uint8_t> hex(const char* s) {
    std::vector<uint8_t> v;
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(nib(s[0]) << 4 | nib(s[1])));
    return v;
}

inline std::string hexOf(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += d[b >> 4], s += d[b & 15];
    return s;
}

}  // namespace golden
