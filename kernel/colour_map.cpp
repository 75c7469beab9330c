// BuildColorMap: one byte per source value, so that converting a pixel costs one look-up.
#include "colour_values.h"

#include <string.h>

extern "C" int32_t VORN_API BuildColorMap(const RGBQUAD* source, uint32_t m, const RGBQUAD* destination, uint32_t n,
                                          uint8_t* map) {
    if (!map) return 0;
    int32_t identity = 1;
    auto put = [&](uint32_t i, int32_t index) {
        map[i] = uint8_t(index);  // -1 becomes 255
        if (map[i] != i) identity = 0;
    };
    if (!source) {
        if (!destination) return 1;
        for (uint32_t v = 0; v < 256; ++v) put(v, NearestColorIndex(destination, n, v, v, v));
        return identity;
    }
    if (m > 256) m = 256;
    if (!destination) {
        // The weights 2, 5 and 1 add up to 8, and the 4 rounds: pure red gives (510 + 4) >> 3 =
        // 64, white gives 255.
        for (uint32_t i = 0; i < m; ++i)
            put(i, int32_t((2u * source[i].rgbRed + 5u * source[i].rgbGreen + source[i].rgbBlue + 4) >> 3));
        return identity;
    }
    // Equal tables must map straight through. The search below stops at the first exact match, so
    // a repeated colour at entry 5 would go to its twin at entry 2 and the map would lose its
    // identity.
    if (n >= m && memcmp(source, destination, m * sizeof(RGBQUAD)) == 0) {
        for (uint32_t i = 0; i < m; ++i) map[i] = uint8_t(i);
        return 1;
    }
    for (uint32_t i = 0; i < m; ++i)
        put(i, NearestColorIndex(destination, n, source[i].rgbRed, source[i].rgbGreen, source[i].rgbBlue));
    return identity;
}
