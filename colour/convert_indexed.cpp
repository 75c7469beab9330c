// Row conversion from palette sources (1..8 bits) and 8-bit gray (depth code 0).
// Every pixel costs one look-up in a table built once per call.
#include "pixels.h"
#include "rows_simd.h"

namespace vorn {
namespace colour {
namespace {

template <uint32_t S>
struct IndexReader {
    const uint8_t* line;
    uint32_t operator()(uint32_t i) const {
        // Gray and 8-bit codes are whole bytes; narrower codes are packed and need ReadCode.
        if (S == 0 || S == 8) return line[i];
        return ReadCode(line, i, S);
    }
};

// S is the source depth, with 0 for gray. Each branch fills a table indexed by source value, then
// walks the line in place; the vector forms and the case where nothing changes return earlier.
template <uint32_t S>
int32_t fromIndexed(uint8_t* buf, int32_t n, uint32_t d, uint32_t dorder, const RGBQUAD* sp, const RGBQUAD* dp,
                    uint32_t flags, int32_t low, int32_t high) {
    constexpr bool kGray8 = S == 0;
    // Gray needs its own case, since 1 << 0 would give a table of one entry.
    constexpr uint32_t kEntries = kGray8 ? 256 : 1u << S;
    constexpr uint32_t kWidth = kGray8 ? 8 : S;

    Window win{d, 0, 0};
    if ((flags & CF_DEST_GRAY) && (flags & CF_DEST_WINDOW) && (d == 12 || d == 16))
        win = bitWindow(int32_t(d), int32_t(d), low, high);
    // P is null for gray, so every direct read of P[x] must stay behind a kGray8 test.
    const RGBQUAD* P = kGray8 ? nullptr : paletteOrFixed(sp, S);
    if (!isDepthCode(d)) return VS_INVALID_PARAM;

    const IndexReader<S> code{buf};
    uint8_t map[256];

    // Gray level of every source value.
    auto grayMap = [&]() {
        if (kGray8) {
            for (uint32_t i = 0; i < 256; ++i) map[i] = uint8_t(i);
        } else {
            BuildColorMap(P, kEntries, nullptr, 256, map);
        }
    };
    // Channels of every source value.
    auto colourOf = [&](uint32_t x, uint32_t& r, uint32_t& g, uint32_t& b) {
        if (kGray8) {
            r = g = b = x;
        } else {
            r = P[x].rgbRed;
            g = P[x].rgbGreen;
            b = P[x].rgbBlue;
        }
    };

    if (d == 0) {
        if (kGray8) return VS_OK;
        grayMap();
        // Codes narrower than a byte grow here, so walk gets true; 8-bit codes are replaced one
        // for one.
        walk(n, kWidth < 8, [&](uint32_t i) { buf[i] = map[code(i)]; });
        return VS_OK;
    }
    if (d <= 8) {
        const RGBQUAD* Q = paletteOrFixed(dp, d);
        const int32_t identity = BuildColorMap(P, kGray8 ? 256 : kEntries, Q, 1u << d, map);
        // With equal depths and every code mapped to itself, the line already holds the result.
        if (d == kWidth && identity == 1) return VS_OK;
        if (d == 8) {
            walk(n, d > kWidth, [&](uint32_t i) { buf[i] = map[code(i)]; });
        } else {
            walk(n, d > kWidth, [&](uint32_t i) { WriteCode(buf, i, d, map[code(i)]); });
        }
        return VS_OK;
    }
    if (d == 12 || (d == 16 && (flags & CF_DEST_GRAY))) {
        grayMap();
        uint16_t table[256];
        const uint32_t keep = d == 12 ? 0xFFF : 0xFFFF;
        // Scaling, shifting and masking are done once per source value, so the walk only copies
        // 16-bit entries.
        for (uint32_t x = 0; x < kEntries; ++x)
            table[x] = uint16_t((scaleGray8(map[x], win.width) << win.shift) & keep);
        if (d == 12) {
            walk(n, true, [&](uint32_t i) { Write12(buf, i, table[code(i)]); });
        } else {
            walk(n, true, [&](uint32_t i) { store16(buf + 2 * i, table[code(i)]); });
        }
        return VS_OK;
    }
    // Colour destinations.
    if (dorder > CO_BGR) return VS_INVALID_PARAM;
    if (n <= 0) return VS_OK;  // the vector forms take unsigned counts
    // Gray gives three equal channels, so the colour order does not matter and no swap is asked
    // for. 16-bit pixels are packed rather than made of whole bytes, so they go through the table.
    if (kGray8 && d != 16 && FastMovePixels(buf, buf, uint32_t(n), 1, d / 8, false)) return VS_OK;
    if (S == 8 && (d == 24 || d == 32) &&
        FastExpandBytes(buf, uint32_t(n), d / 8, reinterpret_cast<const uint8_t*>(P), dorder == CO_BGR))
        return VS_OK;
    // One finished destination pixel per source value; eight bytes hold the widest, a 64-bit
    // pixel.
    uint8_t table[256][8];
    uint32_t size = 0;
    for (uint32_t x = 0; x < kEntries; ++x) {
        uint32_t r, g, b;
        colourOf(x, r, g, b);
        const uint32_t c0 = dorder == CO_RGB ? r : b, c2 = dorder == CO_RGB ? b : r;
        uint8_t* t = table[x];
        // Leaves the fourth channel of 32- and 64-bit pixels at 0, and gives the four-byte copies
        // of 24-bit entries below a defined last byte.
        memset(t, 0, 8);
        switch (d) {
            case 16:
                store16(t, pack555(r >> 3, g >> 3, b >> 3, dorder));
                size = 2;
                break;
            case 24:
            case 32:
                t[0] = uint8_t(c0);
                t[1] = uint8_t(g);
                t[2] = uint8_t(c2);
                size = d / 8;
                break;
            default:  // 48, 64
                // 257 maps 0..255 onto 0..65535 exactly, 255 becoming 65535.
                store16(t, c0 * 257);
                store16(t + 2, g * 257);
                store16(t + 4, c2 * 257);
                size = d / 8;
                break;
        }
    }
    if (S == 1 && (size == 3 || size == 4) && FastExpandBilevel(buf, uint32_t(n), size, table[0], table[1]))
        return VS_OK;
    if (S == 4 && (size == 3 || size == 4) && FastExpandNibbles(buf, uint32_t(n), size, table)) return VS_OK;
    if (S == 1 && size == 3 && n >= 8) {
        // Bilevel lines: eight pixels per source byte, from the last byte back.
        uint32_t t[2];
        memcpy(&t[0], table[0], 4);
        memcpy(&t[1], table[1], 4);
        const uint32_t whole = uint32_t(n) / 8;
        // The pixels past the last whole byte go first. With n = 20, whole is 2 and pixels 19 to
        // 16 are read from byte 2, which the output of byte 0, bytes 0 to 23, later covers.
        for (uint32_t i = uint32_t(n); i-- > whole * 8;) memcpy(buf + 3 * i, table[code(i)], 3);
        for (uint32_t k = whole; k-- > 0;) {
            // Taken into a local because for k = 0 the output starts on this very byte.
            const uint32_t v = buf[k];
            uint8_t* q = buf + 24 * k;
            // Four-byte stores run one byte into the next pixel, which is written after.
            for (uint32_t j = 0; j < 7; ++j) memcpy(q + 3 * j, &t[(v >> (7 - j)) & 1], 4);
            // Only three bytes for the eighth pixel: a fourth would damage the next group, already
            // written, or run past the end of the row.
            memcpy(q + 21, &t[v & 1], 3);
        }
        return VS_OK;
    }
    // Separate cases give each memcpy a constant size. All outputs here are wider than the source
    // code, hence true for each walk.
    switch (size) {
        case 2: walk(n, true, [&](uint32_t i) { memcpy(buf + 2 * i, table[code(i)], 2); }); break;
        case 3: walk(n, true, [&](uint32_t i) { memcpy(buf + 3 * i, table[code(i)], 3); }); break;
        case 4: walk(n, true, [&](uint32_t i) { memcpy(buf + 4 * i, table[code(i)], 4); }); break;
        case 6: walk(n, true, [&](uint32_t i) { memcpy(buf + 6 * i, table[code(i)], 6); }); break;
        default: walk(n, true, [&](uint32_t i) { memcpy(buf + 8 * i, table[code(i)], 8); }); break;
    }
    return VS_OK;
}

}  // namespace

int32_t convertFromIndexed(uint8_t* buf, int32_t n, uint32_t s, uint32_t d, uint32_t dorder, const RGBQUAD* sp,
                           const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high) {
    // One converter per source depth, 8-bit gray (0) to 8 bits of index.
    using Converter =
        int32_t (*)(uint8_t*, int32_t, uint32_t, uint32_t, const RGBQUAD*, const RGBQUAD*, uint32_t, int32_t, int32_t);
    static const Converter kBySource[9] = {fromIndexed<0>, fromIndexed<1>, fromIndexed<2>,
                                           fromIndexed<3>, fromIndexed<4>, fromIndexed<5>,
                                           fromIndexed<6>, fromIndexed<7>, fromIndexed<8>};
    // The index is the source depth itself; anything above 8 is read as 8-bit codes.
    return kBySource[s < 9 ? s : 8](buf, n, d, dorder, sp, dp, flags, low, high);
}

}  // namespace colour
}  // namespace vorn
