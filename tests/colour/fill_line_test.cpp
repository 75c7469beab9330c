// One colour across a line in every pixel format and colour order, through
// the bit window and the lookup table of gray bitmaps.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "tests/support/bitmap.h"

#include <string.h>

#include <string>

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A record with the given format but no storage (the fill reads only the
// format, the palette and the bit window).
BitmapRecord Format(int32_t bits, uint32_t order) {
    BitmapRecord r;
    InitBitmapHandle(&r, 164, 8, 1, bits);
    r.colorOrder = order;
    return r;
}

}  // namespace

TEST(FillLineWithColor, EveryDepthAndOrder) {
    static RGBQUAD gray16[16];
    for (int i = 0; i < 16; ++i) gray16[i] = RGBQUAD{(BYTE)(i * 17), (BYTE)(i * 17), (BYTE)(i * 17), 0};
    struct Case {
        int32_t bits;
        uint32_t order;
        KernelColor colour;
        uint32_t count;
        const char* bytes;
    } cases[] = {
        {4, 0, 0x01000003, 5, "333333"},  // index 3 repeated in each byte
        {1, 0, 0x01000001, 9, "ffff"},    // index above 0: every byte 0xFF
        {1, 0, 0x01000000, 9, "0000"},
        {2, 0, 0x01000002, 5, "aaaa"},
        {3, 0, 0x01000005, 3, "b6d5"},  // 101 101 101; the last byte's other bits kept (0x55)
        {8, 0, 0x010000AB, 3, "ababab"},
        {24, CO_BGR, 0x00112233, 2, "112233112233"},  // red 0x33, green 0x22, blue 0x11
        {24, CO_RGB, 0x00112233, 2, "332211332211"},
        {16, CO_BGR, 0x000000FF, 2, "007c007c"},  // pure red: 0x7C00
        {16, CO_RGB, 0x000000FF, 1, "1f00"},      // order 0: red in the low bits
        {32, CO_BGR, 0x00112233, 1, "11223300"},
        {32, CO_RGB, 0x00112233, 1, "33221100"},
        {48, CO_BGR, 0x00563412, 1, "565634341212"},  // each value x 257
        {48, CO_RGB, 0x00563412, 1, "121234345656"},
        {64, CO_BGR, 0x00563412, 1, "5656343412120000"},
        {64, CO_RGB, 0x00563412, 1, "1212343456560000"},
        {12, CO_GRAY, 0x01000ABC, 3, "bccaabbcea"},  // two samples in three bytes; the third's partner half kept
        {12, CO_GRAY, 0x000000FF, 1, "04e4"},        // gray of pure red: (2 x 255 + 4) >> 3 = 64, x 257, top 12 bits
        {16, CO_GRAY, 0x01001234, 1, "3412"},
        {16, CO_GRAY, 0x0400ABCD, 1, "cdab"},  // a gray-form colour without a table: a 16-bit level
        {16, CO_GRAY, 0x00FFFFFF, 1, "ffff"},
        {8, 0, 0x04008000, 1, "80"},  // gray form on a gray ramp: the entry nearest (128, 128, 128)
    };
    for (const Case& c : cases) {
        BitmapRecord r = Format(c.bits, c.order);
        TestBitmap owner;
        if (c.bits <= 8) {
            owner.r = r;
            ASSERT_EQ(AllocateBitmap(&owner.r, 1), 1);
            ASSERT_EQ(SetGrayPalette(&owner.r), 1);
            r = owner.r;
        }
        uint8_t buf[32];
        memset(buf, c.bits == 3 ? 0x55 : 0xEE, sizeof buf);
        EXPECT_EQ(FillLineWithColor(&r, c.colour, buf, c.count), 1);
        const size_t n = strlen(c.bytes) / 2;
        EXPECT_EQ(Hex(buf, n), c.bytes) << c.bits << " bits, order " << c.order << ", colour " << std::hex << c.colour;
        EXPECT_EQ(buf[n], c.bits == 3 ? 0x55 : 0xEE) << c.bits << ": nothing written past the pixels";
    }
}

// Order 5 goes through the row conversion; 48 bits take the 24-bit order-1
// colour to 48-bit order 5.
TEST(FillLineWithColor, ColourOrder5) {
    uint8_t want24[8] = {0x33, 0x22, 0x11}, want48[8] = {0x33, 0x22, 0x11};
    ConvertPixelRowsBasic(want24, 1, 24, 24, CO_BGR, CO_ORDER5, nullptr, nullptr);
    ConvertPixelRowsBasic(want48, 1, 24, 48, CO_BGR, CO_ORDER5, nullptr, nullptr);
    BitmapRecord r24 = Format(24, CO_ORDER5), r48 = Format(48, CO_ORDER5);
    uint8_t a[12], b[12];
    FillLineWithColor(&r24, 0x00332211, a, 2);
    FillLineWithColor(&r48, 0x00332211, b, 2);
    EXPECT_EQ(Hex(a, 6), Hex(want24, 3) + Hex(want24, 3));
    EXPECT_EQ(Hex(b, 12), Hex(want48, 6) + Hex(want48, 6));
}

// A 16-bit gray bitmap with a window of bits 4..11 takes the level's top
// eight bits at bit 4; with an active table the nearest entry's index.
TEST(FillLineWithColor, GrayWindowAndLookupTable) {
    BitmapRecord r = Format(16, CO_GRAY);
    r.lowBit = 4;
    r.highBit = 11;
    uint8_t buf[4];
    FillLineWithColor(&r, 0x01001234, buf, 1);  // low 16 bits >> 8, << 4
    EXPECT_EQ(Hex(buf, 2), "2001");
    RGBQUAD lut[4] = {{0, 0, 0, 0}, {60, 60, 60, 0}, {130, 130, 130, 0}, {255, 255, 255, 0}};
    r.lut = lut;
    r.lutEntries = 4;
    r.flags |= BF_LUT_ACTIVE;
    FillLineWithColor(&r, 0x00808080, buf, 1);  // nearest entry 2, << 4
    EXPECT_EQ(Hex(buf, 2), "2000");
    FillLineWithColor(&r, 0x04003C00, buf, 1);  // gray 60 through the table: entry 1
    EXPECT_EQ(Hex(buf, 2), "1000");
    r.lut = nullptr;
}
