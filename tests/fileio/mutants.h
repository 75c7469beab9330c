// Mutants of a file for the robustness tests and the fuzz program: cut
// short, bits flipped, a field set to an extreme value, a block copied over
// another place; each chosen by its seed alone, so that a case can be replayed.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vorn::fileio::test {

// Values that headers rarely hold and parsers must survive.
inline constexpr uint32_t kExtremes[] = {0,       1,          2,           0x7F,        0x80,
                                         0xFF,    0x100,      0x7FFF,      0x8000,      0xFFFF,
                                         0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};

inline void Store(std::vector<uint8_t>& b, size_t at, uint32_t value, int width, bool bigEndian) {
    for (int k = 0; k < width && at + k < b.size(); ++k) {
        const int shift = bigEndian ? 8 * (width - 1 - k) : 8 * k;
        b[at + k] = uint8_t(value >> shift);
    }
}

// One mutant of a fixture, chosen by the seed alone.
inline std::vector<uint8_t> Mutate(const std::vector<uint8_t>& whole, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> b = whole;
    const size_t n = b.size();
    // Headers hold the fields that matter: most damage goes there.
    auto anywhere = [&] { return size_t(random() % n); };
    auto header = [&] { return random() % 4 ? size_t(random() % std::min<size_t>(n, 256)) : anywhere(); };
    switch (seed % 5) {
        case 0:  // cut short
            b.resize(random() % 2 ? random() % std::min<size_t>(n, 300) : anywhere());
            break;
        case 1:  // flipped bits
            for (int k = 1 + random() % 4; k > 0; --k) b[header()] ^= uint8_t(1u << (random() % 8));
            break;
        case 2:  // a field set to an extreme value, either byte order
        case 3: {
            const int widths[] = {1, 2, 4};
            const int width = widths[random() % 3];
            const size_t at = header() & ~size_t(width - 1);
            uint32_t value = kExtremes[random() % (sizeof kExtremes / sizeof kExtremes[0])];
            if (random() % 5 == 0) value = uint32_t(n + random() % 3) - 1;  // just inside or past the end
            Store(b, at, value, width, random() % 2 != 0);
            if (seed % 5 == 3) b.resize(n - random() % std::min<size_t>(n, 64));
            break;
        }
        default: {  // a block of the file copied over another place (loops in offset chains)
            const size_t from = anywhere(), to = header();
            const size_t length = 1 + random() % 64;
            for (size_t k = 0; k < length && from + k < n && to + k < n; ++k) b[to + k] = whole[from + k];
            break;
        }
    }
    return b;
}

}  // namespace vorn::fileio::test
