// One colour across a line in every pixel format, and the fill and clear of
// whole bitmaps in memory and in temporary files.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "tests/geometry/pixel_model.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using model::Bitmap;

std::vector<int32_t> g_reports;
int32_t g_answer = 1;
int32_t VORN_API Record(int32_t percent, void*) {
    g_reports.push_back(percent);
    return g_answer;
}
struct Callback {
    StatusCallback old;
    void* oldUser;
    explicit Callback(int32_t answer = 1) {
        g_reports.clear();
        g_answer = answer;
        SetStatusCallback(Record, nullptr, &old, &oldUser);
    }
    ~Callback() { SetStatusCallback(old, oldUser, nullptr, nullptr); }
};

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
        Bitmap owner;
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

// The fill writes every pixel up to the width, keeps the bits beyond it, and
// works the same in memory and in a temporary file.
TEST(FillBitmapWithColor, EveryDepthAndStorageKind) {
    for (int32_t bits : {1, 2, 3, 4, 5, 7, 8, 12, 16, 24, 32, 48, 64})
        for (uint32_t type : {1u, 128u}) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " type " << type);
            const int32_t w = 13, h = 5;
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, model::Pattern(w, h, bits), 1, type), 1);
            // Mark the padding bits beyond the width (12-bit pairs have none
            // in this sense: the last pixel's high half sits low in its byte).
            std::vector<uint8_t> line(b.r.bytesPerLine);
            const bool padding = bits != 12;
            for (int32_t y = 0; y < h && padding; ++y) {
                ASSERT_EQ(GetBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
                for (uint32_t bit = (uint32_t)(w * bits); bit < b.r.bytesPerLine * 8; ++bit)
                    line[bit / 8] |= (uint8_t)(0x80 >> (bit & 7));
                ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
            }
            const KernelColor colour = bits <= 8 ? 0x01000001u : bits == 12 || bits == 16 ? 0x01000555u : 0x00445566u;
            uint8_t one[16] = {0};
            FillLineWithColor(&b.r, colour, one, 1);
            ASSERT_EQ(FillBitmapWithColor(&b.r, colour), 1);
            const uint64_t want = model::Get(one, 0, bits);
            const model::Image got = model::Read(&b.r);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) ASSERT_EQ(got.at(x, y), want) << x << " " << y;
            for (int32_t y = 0; y < h && padding; ++y) {
                ASSERT_EQ(GetBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
                for (uint32_t bit = (uint32_t)(w * bits); bit < b.r.bytesPerLine * 8; ++bit)
                    ASSERT_TRUE(line[bit / 8] & (0x80 >> (bit & 7))) << "bit " << bit << " beyond the width";
            }
            ASSERT_EQ(ClearBitmapData(&b.r), 1);
            const model::Image cleared = model::Read(&b.r);
            for (uint64_t v : cleared.px) ASSERT_EQ(v, 0u);
        }
}

TEST(FillBitmapWithColor, WorkedCases) {
    {
        // An 8-bit palette bitmap filled with RGB white takes the entry nearest white.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(5, 3, 8), 1), 1);
        ASSERT_EQ(SetFixedPalette(&b.r), 1);
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x00FFFFFF), 1);
        RGBQUAD e;
        ASSERT_EQ(GetBitmapPaletteEntries(&b.r, (uint32_t)model::Read(&b.r).at(2, 1), 1, &e), 1u);
        EXPECT_EQ(e.rgbRed + e.rgbGreen + e.rgbBlue, 3 * 255);
    }
    {
        // A 24-bit BGR bitmap filled with pure red holds 0, 0, 255.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(5, 3, 24), 1), 1);
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x000000FF), 1);
        EXPECT_EQ(model::Read(&b.r).at(4, 2), 0xFF0000u);
    }
    {
        // Signed samples: the fill refuses and changes nothing, the clear zeroes.
        const model::Image im = model::Pattern(5, 3, 16);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        b.r.flags |= BF_SIGNED;
        EXPECT_EQ(FillBitmapWithColor(&b.r, 0), -1360);
        EXPECT_TRUE(model::Read(&b.r) == im);
        EXPECT_EQ(ClearBitmapData(&b.r), 1);
        EXPECT_EQ(model::Read(&b.r).at(1, 1), 0u);
    }
    BitmapRecord none{};
    EXPECT_EQ(FillBitmapWithColor(nullptr, 0), -13);
    EXPECT_EQ(ClearBitmapData(&none), -13);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, model::Pattern(5, 3, 8), 1), 1);
    b.r.structSize = 100;
    EXPECT_EQ(FillBitmapWithColor(&b.r, 0), -789);
    b.r.structSize = 164;
}

// Memory bitmaps report 0 and 100; a disk bitmap of 50 lines 0, 2, ..., 100.
// A stop at 100 still leaves every line written, and is the result.
TEST(FillBitmapWithColor, Progress) {
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 50, 8), 1), 1);
        Callback cb;
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x01000007), 1);
        EXPECT_EQ(g_reports, (std::vector<int32_t>{0, 100}));
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 50, 8), 1, 128), 1);
        Callback cb;
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x01000007), 1);
        ASSERT_EQ(g_reports.size(), 51u);
        for (size_t i = 0; i < g_reports.size(); ++i) EXPECT_EQ(g_reports[i], (int32_t)(2 * i));
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 7, 8), 1, 128), 1);
        Callback cb;
        ASSERT_EQ(ClearBitmapData(&b.r), 1);
        EXPECT_EQ(g_reports.back(), 100);  // 100 / 7 with the remainder carried
        EXPECT_EQ(g_reports.size(), 8u);
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 6, 8), 1), 1);
        g_answer = 1;
        struct StopAtEnd {
            static int32_t VORN_API Answer(int32_t percent, void*) { return percent == 100 ? 0 : 1; }
        };
        StatusCallback old;
        void* oldUser;
        SetStatusCallback(StopAtEnd::Answer, nullptr, &old, &oldUser);
        EXPECT_EQ(FillBitmapWithColor(&b.r, 0x01000009), 0);
        SetStatusCallback(old, oldUser, nullptr, nullptr);
        for (uint64_t v : model::Read(&b.r).px) EXPECT_EQ(v, 9u);
    }
}

// A line that cannot be written ends the fill with the write's code.
TEST(FillBitmapWithColor, WriteFailureIsReturned) {
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 6, 8), 1, 128), 1);
    char name[MAX_PATH];
    ASSERT_EQ(MakeScratchFileName(name), 0);
    const int32_t readOnly = DefaultFileOpen(name, VORN_OPEN_READ, VORN_SHARE_READWRITE, nullptr);
    ASSERT_NE(readOnly, -1);
    const uint32_t own = b.r.storageHandle;
    b.r.storageHandle = (uint32_t)readOnly;
    const int32_t fill = FillBitmapWithColor(&b.r, 0x01000003);
    const int32_t clear = ClearBitmapData(&b.r);
    b.r.storageHandle = own;
    DefaultFileClose(readOnly, nullptr);
    DeleteFileByName(name);
    EXPECT_EQ(fill, -5);
    EXPECT_EQ(clear, -5);
}
