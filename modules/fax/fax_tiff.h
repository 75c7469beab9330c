// Headerless CCITT data as libtiff reads it: a small TIFF made in memory
// around the data (one strip, the size, the coding), so that the fax module
// decodes with the same CCITT decoder as the TIFF module.
#pragma once

#include "common/tiff_client.h"

#include <vector>

namespace vorn::modules {

enum class FaxCoding { G3_1D, G3_2D, G4 };

// Which coding a raw code names: 66 Group 3 one-dimensional, 67 Group 3
// two-dimensional, 68 Group 4.
inline bool FaxCodingOf(int32_t code, FaxCoding* out) {
    switch (code) {
        case 66: *out = FaxCoding::G3_1D; return true;
        case 67: *out = FaxCoding::G3_2D; return true;
        case 68: *out = FaxCoding::G4; return true;
        default: return false;
    }
}

// The data wrapped in a little-endian TIFF of `width` by `height`.
inline std::vector<uint8_t> FaxAsTiff(const std::vector<uint8_t>& data, uint32_t width, uint32_t height,
                                      FaxCoding coding) {
    const uint16_t count = coding == FaxCoding::G4 ? 9 : 10;
    const uint32_t ifd = 8, dataAt = ifd + 2 + count * 12u + 4;
    std::vector<uint8_t> b(dataAt + data.size(), 0);
    const uint8_t head[10] = {'I', 'I', 42, 0, uint8_t(ifd), 0, 0, 0, uint8_t(count), 0};
    memcpy(b.data(), head, sizeof head);
    size_t at = sizeof head;
    auto entry = [&b, &at](uint16_t tag, uint16_t type, uint32_t value) {
        const uint8_t e[12] = {
            uint8_t(tag),        uint8_t(tag >> 8),    uint8_t(type),       0, 1, 0, 0, 0, uint8_t(value),
            uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        memcpy(b.data() + at, e, sizeof e);
        at += sizeof e;
    };
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, 1);
    entry(259, 3, coding == FaxCoding::G4 ? 4 : 3);
    entry(262, 3, 0);  // white is zero
    entry(273, 4, dataAt);
    entry(277, 3, 1);
    entry(278, 4, height);
    entry(279, 4, uint32_t(data.size()));
    if (coding != FaxCoding::G4) entry(292, 4, coding == FaxCoding::G3_2D ? 1 : 0);  // T4Options
    if (!data.empty()) memcpy(b.data() + dataAt, data.data(), data.size());
    return b;
}

}  // namespace vorn::modules
