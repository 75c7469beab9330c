// Row conversion: the checks of the dispatcher, the worked values of each
// source family, guard bytes and seeded round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "golden_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

int32_t convert(Bytes& b, int32_t n, uint32_t s, uint32_t d, uint32_t so, uint32_t dorder, const RGBQUAD* sp = nullptr,
                const RGBQUAD* dp = nullptr, uint32_t flags = 0, int32_t low = -1, int32_t high = -1) {
    return ConvertPixelRows(b.data(), n, s, d, so, dorder, sp, dp, flags, low, high);
}

RGBQUAD rgb(uint8_t r, uint8_t g, uint8_t b) { return RGBQUAD{b, g, r, 0}; }

TEST(ConvertChecks, RefusalsLeaveTheBufferAlone) {
    struct Case {
        const char* what;
        uint32_t s, d, so, dorder, flags;
        int32_t n, low, high;
    };
    const Case cases[] = {
        {"no pixels", 24, 32, 1, 1, 0, 0, -1, -1},
        {"both windows", 16, 16, 2, 2, 12, 3, 4, 11},
        {"source window without gray source", 16, 24, 1, 1, 4, 3, 4, 11},
        {"destination window without gray destination", 24, 16, 1, 1, 8, 3, 4, 11},
        {"12-bit source not gray", 12, 8, 1, 0, 0, 3, -1, -1},
        {"12-bit destination not gray", 8, 12, 0, 1, 0, 3, -1, -1},
        {"unknown source depth", 10, 8, 0, 0, 0, 3, -1, -1},
        {"unknown destination depth", 8, 10, 0, 0, 0, 3, -1, -1},
        {"24-bit destination in gray order", 8, 24, 0, 2, 0, 3, -1, -1},
        {"5-5-5 destination in order 5", 8, 16, 0, 5, 0, 3, -1, -1},
        {"16-bit source in order 5", 16, 24, 5, 1, 0, 3, -1, -1},
        {"32-bit source in order 5", 32, 24, 5, 1, 0, 3, -1, -1},
        {"order 5 for a 32-bit destination", 24, 32, 1, 5, 0, 3, -1, -1},
        {"order 5 for 24 bits from 32 bits", 32, 24, 1, 5, 0, 3, -1, -1},
        {"order 5 for 48 bits from 64 bits", 64, 48, 1, 5, 0, 3, -1, -1},
        {"24-bit gray order to 24", 24, 24, 1, 2, 0, 3, -1, -1},
        // An order-5 line refused for its destination keeps its values.
        {"order-5 line to a 32-bit order-5 destination", 24, 32, 5, 5, 0, 3, -1, -1},
        {"order-5 line to gray-order 24 bits", 48, 48, 5, 2, 0, 3, -1, -1},
        {"order-5 line to an order-5 palette", 24, 8, 5, 5, 0, 3, -1, -1},
    };
    for (const Case& c : cases) {
        Bytes b = golden::Rng(7).fill(64);
        const Bytes before = b;
        EXPECT_EQ(-13, convert(b, c.n, c.s, c.d, c.so, c.dorder, nullptr, nullptr, c.flags, c.low, c.high)) << c.what;
        EXPECT_EQ(before, b) << c.what;
    }
    EXPECT_EQ(-13, ConvertPixelRows(nullptr, 3, 24, 32, 1, 1, nullptr, nullptr, 0, -1, -1));
}

TEST(ConvertChecks, NegativeCountConvertsNothing) {
    Bytes b = golden::Rng(3).fill(32);
    const Bytes before = b;
    for (uint32_t s : {0u, 3u, 12u, 16u, 24u, 64u}) {
        EXPECT_EQ(1, convert(b, -5, s, 32, s == 12 ? 2 : 1, 1));
        EXPECT_EQ(before, b) << s;
    }
}

TEST(ConvertChecks, NegativeCountsConvertNothingAtEveryPair) {
    // Every source and destination depth and each side's orders, with and
    // without palettes: a count below 0 converts nothing, the buffer keeps
    // every byte and the result is 1 where the pair is accepted. The palette lines to 24 and 32 bits have vector forms too.
    const uint32_t depths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};
    const auto pal = golden::randomPalette(41);
    for (uint32_t s : depths)
        for (uint32_t d : depths)
            for (uint32_t so : {0u, 1u, 2u})
                for (uint32_t dorder : {0u, 1u, 2u})
                    for (const RGBQUAD* p : {static_cast<const RGBQUAD*>(nullptr), pal.data()})
                        for (int32_t n : {-1, -9, -70000}) {
                            if ((s == 12 && so != 2) || (d == 12 && dorder != 2)) continue;
                            const RGBQUAD* sp = (s == 12 || s == 16) && so == 2 ? nullptr : p;
                            Bytes b = golden::Rng(s * 97 + d).fill(64);
                            const Bytes before = b;
                            // The pair's refusals hold whatever the count.
                            Bytes one = b;
                            const int32_t want = convert(one, 1, s, d, so, dorder, sp, p);
                            EXPECT_EQ(want, convert(b, n, s, d, so, dorder, sp, p)) << s << " to " << d;
                            EXPECT_EQ(before, b) << s << " to " << d << " orders " << so << "/" << dorder << " n " << n;
                        }
}

TEST(ConvertChecks, GrayFlagsFollowTheOrders) {
    // Flag 1 with source order 1: read as 5-5-5 colour, not as gray.
    Bytes b = {0x00, 0x7C, 0, 0};  // red 31 in bits 10-14
    ASSERT_EQ(1, convert(b, 1, 16, 24, 1, 0, nullptr, nullptr, 1));
    EXPECT_EQ((Bytes{255, 0, 0, 0}), b);
    // A window over the whole depth is dropped: the line stays as it is.
    b = {0x34, 0x12, 0x78, 0x56};
    ASSERT_EQ(1, convert(b, 2, 16, 16, 2, 2, nullptr, nullptr, 4, 0, 15));
    EXPECT_EQ((Bytes{0x34, 0x12, 0x78, 0x56}), b);
    // Low bit 4 with high bit -1 is a real window: bits 4..15 stretched.
    ASSERT_EQ(1, convert(b, 2, 16, 16, 2, 2, nullptr, nullptr, 4, 4, -1));
    const uint32_t s0 = 0x123, s1 = 0x567;
    EXPECT_EQ(s0 * 65535 / 4095, uint32_t(b[0] | b[1] << 8));
    EXPECT_EQ(s1 * 65535 / 4095, uint32_t(b[2] | b[3] << 8));
}

TEST(ConvertChecks, EmptyAndInvertedWindowsConvertWithoutFaulting) {
    // What such windows yield is open; every conversion still runs to its end
    // and stays inside the line.
    struct Case {
        uint32_t s, d, so, dorder, flags;
        int32_t low, high;
    };
    const Case cases[] = {
        {12, 0, 2, 2, 4, 5, 4},  {12, 4, 2, 0, 4, 9, 2},  {12, 16, 2, 1, 4, 5, 4},         {12, 24, 2, 1, 4, 5, 4},
        {12, 48, 2, 1, 4, 5, 4}, {12, 16, 2, 2, 4, 5, 4}, {12, 12, 2, 2, 4, 5, 4},         {16, 0, 2, 2, 4, 5, 4},
        {16, 8, 2, 0, 4, 12, 3}, {16, 16, 2, 1, 4, 5, 4}, {16, 32, 2, 1, 4, 5, 4},         {16, 64, 2, 1, 4, 5, 4},
        {16, 16, 2, 2, 4, 5, 4}, {16, 12, 2, 2, 4, 5, 4}, {16, 16, 2, 2, 4, 0, INT32_MAX}, {8, 16, 0, 2, 8, 5, 4},
        {24, 12, 1, 2, 8, 9, 2}, {12, 16, 2, 2, 8, 5, 4}, {16, 12, 2, 2, 8, 5, 4},         {0, 16, 2, 2, 8, 5, 4},
    };
    for (const Case& c : cases) {
        Bytes b = golden::Rng(11).fill(80);
        const Bytes tail(b.begin() + 64, b.end());
        EXPECT_EQ(1, convert(b, 8, c.s, c.d, c.so, c.dorder, nullptr, nullptr, c.flags, c.low, c.high))
            << c.s << " to " << c.d << " window " << c.low << ".." << c.high;
        EXPECT_EQ(tail, Bytes(b.begin() + 64, b.end())) << c.s << " to " << c.d;
    }
}

TEST(ConvertPacking, StraddlingCodesTouchOnlyTheirBits) {
    // Three 3-bit indices 5, 6, 7 from an 8-bit line whose palette is the fixed 3-bit one.
    const RGBQUAD* fixed3 = GetFixedPalette(3);
    std::vector<RGBQUAD> pal(256, rgb(1, 2, 3));
    std::copy(fixed3, fixed3 + 8, pal.begin());
    Bytes b = {5, 6, 7, 0xEE};
    ASSERT_EQ(1, convert(b, 3, 8, 3, 0, 0, pal.data()));
    EXPECT_EQ(0xBB, b[0]);
    EXPECT_EQ(0x86, b[1]);  // top bit 1, the rest kept from the source byte 6
    EXPECT_EQ(7, b[2]);
    EXPECT_EQ(0xEE, b[3]);
}

TEST(ConvertPacking, TwelveBitPairsAndOddTails) {
    Bytes b = {0xC0, 0xAB, 0xF0, 0xDE, 0x99};
    ASSERT_EQ(1, convert(b, 2, 16, 12, 2, 2));
    EXPECT_EQ((Bytes{0xBC, 0xFA, 0xDE, 0xDE, 0x99}), b);
    // An odd 12-bit line ends in a byte whose high nibble keeps what it held.
    b = {0x00, 0xA5, 0xF0, 0x7F, 0x55};
    ASSERT_EQ(1, convert(b, 1, 16, 12, 2, 2));
    EXPECT_EQ((Bytes{0x50, 0xAA, 0xF0, 0x7F, 0x55}), b);  // 0xA50; the high nibble 0xA kept
    // The last odd pixel of a growing line comes from the word at its own byte.
    b = {0x21, 0x43, 0x65, 0xBC, 0x3A, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(1, convert(b, 3, 12, 0, 2, 2));  // top 8 bits of 0x321, 0x654, 0xABC
    EXPECT_EQ(0x32, b[0]);
    EXPECT_EQ(0x65, b[1]);
    EXPECT_EQ(0xAB, b[2]);
}

TEST(ConvertPacking, GrowingLinesRunBackwardsWithinTheirBytes) {
    // A 1-bit line of 9 pixels to 24 bits needs exactly 27 bytes.
    Bytes b(27 + 4, 0xA5);
    b[0] = 0xB4;  // 1011 0100
    b[1] = 0x80;  // pixel 8 set
    ASSERT_EQ(1, convert(b, 9, 1, 24, 0, 1));
    const int bits[9] = {1, 0, 1, 1, 0, 1, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bits[i] ? 255 : 0, b[3 * i + k]) << i;
    for (int i = 27; i < 31; ++i) EXPECT_EQ(0xA5, b[i]);
    // A 7-bit line of 3 pixels: forwards to 4 bits, backwards to 8; bytes beyond keep.
    std::vector<RGBQUAD> pal7(128);
    for (int i = 0; i < 128; ++i) pal7[i] = GetFixedPalette(4)[i % 16];
    b = {0, 0, 0, 0xC3, 0x3C};
    const uint32_t codes[3] = {9, 16 + 12, 15};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 7; ++k)
            if ((codes[i] >> (6 - k)) & 1) b[(i * 7 + k) / 8] |= uint8_t(0x80 >> ((i * 7 + k) % 8));
    Bytes wide = b;
    wide.resize(8, 0x77);
    ASSERT_EQ(1, convert(b, 3, 7, 4, 0, 0, pal7.data()));
    EXPECT_EQ(0x9C, b[0]);
    EXPECT_EQ(0xF0, b[1] & 0xF0);
    EXPECT_EQ(0xC3, b[3]);
    EXPECT_EQ(0x3C, b[4]);
    std::vector<RGBQUAD> pal8(256);
    for (int i = 0; i < 256; ++i) pal8[i] = pal7[i % 128];
    ASSERT_EQ(1, convert(wide, 3, 7, 8, 0, 0, pal7.data(), pal8.data()));
    EXPECT_EQ((Bytes{9, 28, 15, 0xC3, 0x3C, 0x77, 0x77, 0x77}), wide);
}

TEST(ConvertPalette, WorkedValues) {
    struct Case {
        const char* what;
        uint32_t s, d, dorder;
        int32_t n;
        Bytes in, want;
    };
    const Case cases[] = {
        {"4-bit index 9 (red) to gray", 4, 0, 0, 1, {0x90}, {64}},
        {"3-bit index 5 (red and blue) to gray", 3, 0, 0, 1, {0xA0}, {96}},
        {"2-bit index 1 to 12-bit gray", 2, 12, 2, 1, {0x40, 0, 0}, {0x55, 0x05}},
        {"2-bit index 1 to 16-bit gray", 2, 16, 2, 1, {0x40, 0}, {0x55, 0x55}},
        // bits 0 and 1, the other six bits of the byte kept from 127
        {"gray 127 and 128 to 1 bit", 0, 1, 0, 2, {127, 128}, {0x7F, 128}},
        {"gray 160 to 4 bits ties towards light gray", 0, 4, 0, 1, {160}, {0x80}},
        {"gray 77 to 5-5-5", 0, 16, 1, 1, {77, 0}, {0x29, 0x25}},
        {"gray 200 to 12 bits", 0, 12, 2, 1, {200, 0}, {0x8B, 0x0C}},
        {"gray 200 to 16 bits", 0, 16, 2, 1, {200, 0}, {0xC8, 0xC8}},
    };
    for (const Case& c : cases) {
        Bytes b = c.in;
        ASSERT_EQ(1, convert(b, c.n, c.s, c.d, 0, c.dorder)) << c.what;
        b.resize(c.want.size());
        EXPECT_EQ(c.want, b) << c.what;
    }
    // Gray 200 through a destination window of bits 8..11: 200 >> 4 at shift 8.
    Bytes b = {200, 0};
    ASSERT_EQ(1, convert(b, 1, 0, 16, 2, 2, nullptr, nullptr, 8, 8, 11));
    EXPECT_EQ((Bytes{0x00, 0x0C}), b);
    // A destination window on a palette destination changes nothing.
    Bytes p = {10, 200, 90}, q = p;
    ASSERT_EQ(1, convert(p, 3, 0, 4, 2, 2, nullptr, nullptr, 8, 1, 2));
    ASSERT_EQ(1, convert(q, 3, 0, 4, 2, 2));
    EXPECT_EQ(q, p);
}

// Gray levels onto the fixed black and white palette, at every level of each
// gray source: the top 8 bits of the level decide, 128 and above white.
TEST(ConvertPalette, EveryGrayLevelOntoBlackAndWhite) {
    struct Source {
        uint32_t bits, levels;
    };
    for (const Source src : {Source{0, 256}, Source{12, 4096}, Source{16, 65536}}) {
        SCOPED_TRACE(src.bits);
        const uint32_t n = src.levels;
        Bytes b(src.bits == 12 ? (3 * n + 1) / 2 : src.bits == 16 ? 2 * n : n, 0);
        for (uint32_t v = 0; v < n; ++v) {
            if (src.bits == 0) {
                b[v] = uint8_t(v);
            } else if (src.bits == 16) {
                b[2 * v] = uint8_t(v);
                b[2 * v + 1] = uint8_t(v >> 8);
            } else if (v & 1) {
                b[3 * (v / 2) + 1] = uint8_t((b[3 * (v / 2) + 1] & 0x0F) | (v & 0x0F) << 4);
                b[3 * (v / 2) + 2] = uint8_t(v >> 4);
            } else {
                b[3 * (v / 2)] = uint8_t(v);
                b[3 * (v / 2) + 1] = uint8_t((b[3 * (v / 2) + 1] & 0xF0) | v >> 8);
            }
        }
        ASSERT_EQ(1, convert(b, int32_t(n), src.bits, 1, 2, 0));
        const uint32_t depth = src.bits == 0 ? 8 : src.bits;
        for (uint32_t v = 0; v < n; ++v) {
            const uint32_t top8 = v >> (depth - 8);
            ASSERT_EQ(top8 >= 128 ? 1 : 0, (b[v / 8] >> (7 - v % 8)) & 1) << "level " << v;
        }
    }
}

TEST(ConvertPalette, EqualPalettesKeepTheLineAndSwappedOnesInvert) {
    const RGBQUAD bw[2] = {rgb(0, 0, 0), rgb(255, 255, 255)};
    const RGBQUAD wb[2] = {rgb(255, 255, 255), rgb(0, 0, 0)};
    Bytes b = {0x5A, 0xC3, 0x81};
    ASSERT_EQ(1, convert(b, 20, 1, 1, 0, 0, bw, bw));
    EXPECT_EQ((Bytes{0x5A, 0xC3, 0x81}), b);
    ASSERT_EQ(1, convert(b, 20, 1, 1, 0, 0, bw, wb));
    EXPECT_EQ((Bytes{0xA5, 0x3C, 0x71}), b);  // last 4 bits beyond the line kept
    const auto pal = golden::randomPalette(5);
    Bytes c = golden::Rng(9).fill(40), before = c;
    ASSERT_EQ(1, convert(c, 40, 8, 8, 0, 0, pal.data(), pal.data()));
    EXPECT_EQ(before, c);
}

TEST(ConvertDeep, WorkedValues) {
    // Lines left exactly as they are.
    const struct {
        uint32_t s, d, so, dorder;
    } same[] = {{12, 12, 2, 2}, {16, 16, 2, 2}, {16, 16, 1, 1}, {16, 16, 0, 0}};
    for (auto c : same) {
        Bytes b = golden::Rng(c.s + c.so).fill(20), before = b;
        ASSERT_EQ(1, convert(b, 9, c.s, c.d, c.so, c.dorder));
        EXPECT_EQ(before, b);
    }
    // 12-bit to the fixed black and white palette: 2048 and above become 1.
    Bytes b = {0xFF, 0xF7, 0x80, 0x00};  // 0x7FF, 0x800
    ASSERT_EQ(1, convert(b, 2, 12, 1, 2, 0));
    EXPECT_EQ(0x40, b[0] & 0xC0);
    // 5-5-5 bit 15 carries to the fourth channel.
    b = {0x00, 0x80, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 16, 32, 1, 1));
    EXPECT_EQ((Bytes{0, 0, 0, 255}), b);
    b = {0x00, 0x80, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 16, 64, 1, 1));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), b);
    // Field 31 widens to 255 and field 16 to 132.
    b = {uint8_t(16 << 5 | 31), uint8_t(16 >> 3), 0};
    b.resize(3);
    ASSERT_EQ(1, convert(b, 1, 16, 24, 1, 1));
    EXPECT_EQ((Bytes{255, 132, 0}), b);
    // 4095 to 16 bits; 0xFF0 through the window 4..11.
    b = {0xFF, 0x0F, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 12, 16, 2, 2));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 0}), b);
    b = {0xF0, 0x0F, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 12, 16, 2, 2, nullptr, nullptr, 4, 4, 11));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0, 0}), b);
    // 16-bit gray with a lookup table: level × 256 without a window, × 257 with one.
    std::vector<RGBQUAD> lut(65536, rgb(255, 255, 255));
    b = {0x34, 0x12};
    ASSERT_EQ(1, convert(b, 1, 16, 16, 2, 2, lut.data()));
    EXPECT_EQ((Bytes{0x00, 0xFF}), b);
    b = {0x34, 0x12};
    ASSERT_EQ(1, convert(b, 1, 16, 16, 2, 2, lut.data(), nullptr, 4, 0, 11));
    EXPECT_EQ((Bytes{0xFF, 0xFF}), b);
    // Gray sources write 0 into the fourth byte or word whatever it held.
    b = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(1, convert(b, 1, 16, 32, 2, 1));
    EXPECT_EQ(0, b[3]);
    b.assign(8, 0xFF);
    ASSERT_EQ(1, convert(b, 1, 12, 64, 2, 1));
    EXPECT_EQ(0, b[6] | b[7]);
}

TEST(ConvertDirect, Order5Transforms) {
    struct Case {
        uint8_t bgr[3], order5[3], back[3];
    };
    const Case cases[] = {
        {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
        {{128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
        {{0, 0, 255}, {5, 23, 133}, {1, 0, 254}},
        {{255, 0, 0}, {223, 12, 33}, {255, 0, 0}},
        {{0, 255, 0}, {28, 220, 88}, {0, 255, 0}},
    };
    for (const Case& c : cases) {
        uint8_t p[3] = {c.bgr[0], c.bgr[1], c.bgr[2]};
        ToOrder5Row24(p, 1);
        EXPECT_EQ(0, memcmp(p, c.order5, 3)) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        FromOrder5Row24(p, 1);
        EXPECT_EQ(0, memcmp(p, c.back, 3)) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    }
    for (int g = 0; g < 256; ++g) {
        uint8_t p[3] = {uint8_t(g), uint8_t(g), uint8_t(g)};
        ToOrder5Row24(p, 1);
        EXPECT_TRUE(p[0] == g && p[1] == g && p[2] == g) << g;
        FromOrder5Row24(p, 1);
        EXPECT_TRUE(p[0] == g && p[1] == g && p[2] == g) << g;
    }
    uint16_t w[3] = {65535, 65535, 65535};
    ToOrder5Row48(w, 1);
    EXPECT_TRUE(w[0] == 65535 && w[1] == 65535 && w[2] == 65535);
    // One BGR pixel to 48-bit order 5: widened, then transformed at 16 bits.
    Bytes b = {10, 200, 77, 0, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 24, 48, 1, 5));
    uint16_t v[3] = {10 * 257, 200 * 257, 77 * 257};
    ToOrder5Row48(v, 1);
    EXPECT_EQ(v[0], b[0] | b[1] << 8);
    EXPECT_EQ(v[1], b[2] | b[3] << 8);
    EXPECT_EQ(v[2], b[4] | b[5] << 8);
    // Order 5 to order 5 and BGR to BGR leave lines alone.
    for (uint32_t s : {24u, 48u}) {
        for (uint32_t order : {1u, 5u}) {
            Bytes l = golden::Rng(s + order).fill(60), before = l;
            ASSERT_EQ(1, convert(l, 9, s, s, order, order));
            EXPECT_EQ(before, l);
        }
    }
    // The short form moves lines into and out of order 5.
    Bytes l = {0, 0, 255}, m = l;
    ASSERT_EQ(1, ConvertPixelRowsBasic(l.data(), 1, 24, 24, 1, 5, nullptr, nullptr));
    EXPECT_EQ((Bytes{5, 23, 133}), l);
    ASSERT_EQ(1, ConvertPixelRowsBasic(l.data(), 1, 24, 24, 5, 1, nullptr, nullptr));
    EXPECT_EQ((Bytes{1, 0, 254}), l);
    (void)m;
}

// The 16-bit transforms of colour order 5, pixel by pixel against values
// worked from the matrices: forward limited to 65535, inverse limited to
// 0..65535 (white comes back 65527 in its first channel, whose row sums to
// 8191). The row forms reach the same values from 48-bit lines.
TEST(ConvertDirect, Order5Transforms48) {
    struct Case {
        uint16_t in[3], forward[3], inverse[3];
    };
    const Case cases[] = {
        {{65535, 0, 0}, {57207, 3152, 8536}, {65535, 0, 0}},
        {{0, 65535, 0}, {7176, 56535, 22728}, {0, 65535, 0}},
        {{0, 0, 65535}, {1160, 5848, 34271}, {0, 0, 65535}},
        {{1000, 50000, 30000}, {6879, 45859, 33159}, {0, 56060, 21768}},
        {{12345, 54321, 40000}, {17432, 51024, 41365}, {6024, 58917, 35919}},
        {{65535, 65535, 65535}, {65535, 65535, 65535}, {65527, 65535, 65535}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{300, 200, 100}, {286, 196, 161}, {317, 217, 0}},
    };
    std::vector<uint16_t> line, forward, inverse;
    for (const Case& c : cases) {
        line.insert(line.end(), c.in, c.in + 3);
        forward.insert(forward.end(), c.forward, c.forward + 3);
        inverse.insert(inverse.end(), c.inverse, c.inverse + 3);
    }
    const uint32_t n = uint32_t(sizeof cases / sizeof cases[0]);
    std::vector<uint16_t> f = line, i = line;
    ToOrder5Row48(f.data(), n);
    FromOrder5Row48(i.data(), n);
    EXPECT_EQ(forward, f);
    EXPECT_EQ(inverse, i);
    // Through the row conversion: BGR to order 5 and order 5 to BGR.
    Bytes b(line.size() * 2);
    memcpy(b.data(), line.data(), b.size());
    Bytes o = b;
    ASSERT_EQ(1, ConvertPixelRowsBasic(b.data(), int32_t(n), 48, 48, CO_BGR, CO_ORDER5, nullptr, nullptr));
    ASSERT_EQ(1, ConvertPixelRowsBasic(o.data(), int32_t(n), 48, 48, CO_ORDER5, CO_BGR, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(b.data(), forward.data(), b.size()));
    EXPECT_EQ(0, memcmp(o.data(), inverse.data(), o.size()));
    // A count of 0 moves nothing.
    std::vector<uint16_t> same = line;
    ToOrder5Row48(same.data(), 0);
    FromOrder5Row48(same.data(), 0);
    EXPECT_EQ(line, same);
}

TEST(ConvertDirect, WorkedValues) {
    // Gray of pure red, green, blue and white.
    Bytes b = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    ASSERT_EQ(1, convert(b, 4, 24, 0, 0, 2));
    EXPECT_EQ((Bytes{64, 159, 32, 255}), Bytes(b.begin(), b.begin() + 4));
    // RGB (255, 128, 7) as 5-5-5 in order 1, and back.
    b = {255, 128, 7};
    ASSERT_EQ(1, convert(b, 1, 24, 16, 0, 1));
    EXPECT_EQ(0x7E00, b[0] | b[1] << 8);
    ASSERT_EQ(1, convert(b, 1, 16, 24, 1, 0));
    EXPECT_EQ((Bytes{255, 132, 0}), b);
    // 32-bit fourth byte 200: bit 15 of 5-5-5, 200 × 257 at 64 bits.
    b = {1, 2, 3, 200};
    ASSERT_EQ(1, convert(b, 1, 32, 16, 0, 0));
    EXPECT_EQ(0x8000, (b[0] | b[1] << 8) & 0x8000);
    b = {1, 2, 3, 200, 0, 0, 0, 0};
    ASSERT_EQ(1, convert(b, 1, 32, 64, 0, 0));
    EXPECT_EQ(200 * 257, b[6] | b[7] << 8);
    // 48-bit channels narrow by their high byte.
    b = {0xFF, 0x12, 0xFF, 0x34, 0xFF, 0x56};
    ASSERT_EQ(1, convert(b, 1, 48, 24, 1, 1));
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56}), Bytes(b.begin(), b.begin() + 3));
    // An order-5 line to a palette finds the colour after the inverse transform.
    const auto pal = golden::randomPalette(11);
    Bytes o5 = {5, 23, 133}, bgr = {1, 0, 254};
    ASSERT_EQ(1, convert(o5, 1, 24, 8, 5, 0, nullptr, pal.data()));
    ASSERT_EQ(1, convert(bgr, 1, 24, 8, 1, 0, nullptr, pal.data()));
    EXPECT_EQ(bgr[0], o5[0]);
}

TEST(ConvertDirect, LongLinesExchangeRedAndBlueOfEveryPixel) {
    // Around the sixteen-pixel groups the exchange takes at a time; the bytes
    // past the line stay as they were.
    for (int32_t n : {15, 16, 17, 31, 32, 33, 47, 48, 49, 77, 2480}) {
        for (uint32_t from : {0u, 1u}) {
            const Bytes before = golden::Rng(uint32_t(n) * 7 + from).fill(size_t(n) * 3 + 8);
            Bytes line = before;
            ASSERT_EQ(1, convert(line, n, 24, 24, from, 1 - from));
            Bytes want = before;
            for (int32_t i = 0; i < n; ++i) std::swap(want[3 * size_t(i)], want[3 * size_t(i) + 2]);
            EXPECT_EQ(want, line) << n << " pixels from order " << from;
        }
    }
}

TEST(ConvertRoundTrips, SeededLinesComeBack) {
    struct Trip {
        uint32_t s, so, mid, mo;
    };
    const Trip trips[] = {
        {24, 1, 32, 1}, {24, 0, 48, 1}, {24, 1, 64, 0}, {32, 1, 64, 0}, {48, 1, 64, 1}, {16, 1, 24, 1}, {16, 0, 48, 0},
        {0, 2, 16, 2},  {0, 2, 12, 2},  {0, 2, 24, 1},  {12, 2, 16, 2}, {16, 1, 16, 0}, {24, 1, 24, 0}, {48, 0, 48, 1},
    };
    for (const Trip& t : trips) {
        for (int32_t n : {1, 3, 9, 77}) {
            Bytes line = golden::Rng(uint32_t(n) * 31 + t.s).fill(size_t(n) * 8 + 4);
            const uint32_t bytes = t.s == 12 ? (3 * n + 1) / 2 : t.s == 0 ? n : n * t.s / 8;
            if (t.s == 16 && t.so != 2)
                for (int32_t i = 0; i < n; ++i) line[2 * i + 1] &= 0x7F;  // no fourth bit
            Bytes before = line;
            ASSERT_EQ(1, convert(line, n, t.s, t.mid, t.so, t.mo));
            ASSERT_EQ(1, convert(line, n, t.mid, t.s, t.mo, t.so));
            // An odd 12-bit line shares its last byte with what lies beyond it.
            const uint32_t whole = t.s == 12 && (n & 1) ? bytes - 1 : bytes;
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + whole, line.begin()))
                << t.s << " via " << t.mid << " n " << n;
            if (whole != bytes) {
                EXPECT_EQ(before[whole] & 0x0F, line[whole] & 0x0F);
            }
        }
    }
    // Palette indices of every depth survive a trip through 8 bits and 24 bits.
    for (uint32_t s = 1; s <= 8; ++s) {
        const auto pal = golden::randomPalette(100 + s);
        std::vector<RGBQUAD> wide(pal);
        for (uint32_t i = 1u << s; i < 256; ++i) wide[i] = rgb(0, 0, 1);  // never nearest
        Bytes line = golden::Rng(s).fill(9 * 3 + 4), before = line;
        ASSERT_EQ(1, convert(line, 9, s, 8, 0, 0, pal.data(), wide.data()));
        ASSERT_EQ(1, convert(line, 9, 8, 24, 0, 1, wide.data()));
        ASSERT_EQ(1, convert(line, 9, 24, s, 1, 0, nullptr, pal.data()));
        const uint32_t bytes = (9 * s) / 8;  // whole bytes of the line
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + bytes, line.begin())) << s;
        const uint32_t tail = (9 * s) % 8;
        if (tail) {
            const uint8_t keep = uint8_t(0xFF << (8 - tail));
            EXPECT_EQ(before[bytes] & keep, line[bytes] & keep) << s;
        }
    }
}

}  // namespace
