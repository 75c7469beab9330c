// The bit-field rule as a model for the tests: each channel keeps the top
// bits of its mask's span (at most 8, or 5 for 16-bit pixels; a zero mask is
// bit 0), widened by x full / mask when narrower; pixels end as 5-5-5 or as
// B, G, R, 0, and the sets that already are so keep their bytes.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

inline uint32_t ModelChannel(uint32_t pixel, uint32_t mask, uint32_t maxBits) {
    if (!mask) mask = 1;
    uint32_t low = 0, high = 31;
    while (!(mask >> low & 1)) ++low;
    while (!(mask >> high & 1)) --high;
    const uint32_t n = high - low + 1 < maxBits ? high - low + 1 : maxBits;
    const uint32_t m = (1u << n) - 1, full = (1u << maxBits) - 1;
    const uint32_t v = (pixel >> (high - n + 1)) & m;
    return m < full ? v * full / m : v;
}

// The stored bytes of raw bit-field pixels.
inline std::vector<uint8_t> ModelBitFields(const std::vector<uint8_t>& raw, uint16_t bits,
                                           const std::vector<uint32_t>& m) {
    std::vector<uint8_t> out = raw;
    const bool kept = bits == 32 ? (m == std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF} ||
                                    m == std::vector<uint32_t>{0xFF, 0xFF00, 0xFF0000})
                                 : m == std::vector<uint32_t>{0x7C00, 0x3E0, 0x1F};
    if (kept) return out;
    for (size_t i = 0; i + bits / 8 <= raw.size(); i += bits / 8) {
        uint32_t p = 0;
        memcpy(&p, &raw[i], bits / 8);
        if (bits == 32) {
            out[i] = (uint8_t)ModelChannel(p, m[2], 8);
            out[i + 1] = (uint8_t)ModelChannel(p, m[1], 8);
            out[i + 2] = (uint8_t)ModelChannel(p, m[0], 8);
            out[i + 3] = 0;
        } else {
            const uint16_t q =
                (uint16_t)(ModelChannel(p, m[0], 5) << 10 | ModelChannel(p, m[1], 5) << 5 | ModelChannel(p, m[2], 5));
            memcpy(&out[i], &q, 2);
        }
    }
    return out;
}

// One packed pixel as the bitmap stores it after the rule.
inline uint32_t ModelBitFieldPixel(uint32_t pixel, uint16_t bits, const std::vector<uint32_t>& masks) {
    std::vector<uint8_t> raw(bits / 8);
    memcpy(raw.data(), &pixel, bits / 8);
    std::vector<uint8_t> out = ModelBitFields(raw, bits, masks);
    uint32_t v = 0;
    memcpy(&v, out.data(), bits / 8);
    return v;
}
