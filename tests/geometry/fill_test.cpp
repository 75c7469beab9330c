// The fill and clear of whole bitmaps in memory and in temporary files.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "status_recorder.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"
#include "storage_kinds.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using model::Bitmap;

}  // namespace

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
        progress::StatusGuard cb(progress::Record);
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x01000007), 1);
        EXPECT_EQ(progress::g_reports, (std::vector<int32_t>{0, 100}));
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 50, 8), 1, 128), 1);
        progress::StatusGuard cb(progress::Record);
        ASSERT_EQ(FillBitmapWithColor(&b.r, 0x01000007), 1);
        ASSERT_EQ(progress::g_reports.size(), 51u);
        for (size_t i = 0; i < progress::g_reports.size(); ++i) EXPECT_EQ(progress::g_reports[i], (int32_t)(2 * i));
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 7, 8), 1, 128), 1);
        progress::StatusGuard cb(progress::Record);
        ASSERT_EQ(ClearBitmapData(&b.r), 1);
        EXPECT_EQ(progress::g_reports.back(), 100);  // 100 / 7 with the remainder carried
        EXPECT_EQ(progress::g_reports.size(), 8u);
    }
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 6, 8), 1), 1);
        progress::StopGuard stopAtEnd(100);
        EXPECT_EQ(FillBitmapWithColor(&b.r, 0x01000009), 0);
        for (uint64_t v : model::Read(&b.r).px) EXPECT_EQ(v, 9u);
    }
}

// A line that cannot be written ends the fill with the write's code.
TEST(FillBitmapWithColor, WriteFailureIsReturned) {
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 6, 8), 1, 128), 1);
    SwappedFile readOnly(&b.r, VORN_OPEN_READ);
    ASSERT_TRUE(readOnly.Ready());
    const int32_t fill = FillBitmapWithColor(&b.r, 0x01000003);
    const int32_t clear = ClearBitmapData(&b.r);
    EXPECT_EQ(fill, -5);
    EXPECT_EQ(clear, -5);
}

// Narrow bitmaps of every depth in every storage kind: each pixel takes the
// colour's pixel and the bytes beyond the last pixel stay as they were read.
TEST(FillBitmapWithColor, NarrowBitmapsInEveryStorageKind) {
    for (int32_t bits : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64})
        for (int32_t w : {1, 2, 3, 5, 7, 9})
            for (int kind = 0; kind < 6; ++kind) {
                if (!kinds::Serves(kind, bits)) continue;
                SCOPED_TRACE(testing::Message() << "bits " << bits << " width " << w << " " << kinds::kNames[kind]);
                const int32_t h = 7;
                Bitmap b;
                ASSERT_EQ(kinds::Make(&b.r, model::Pattern(w, h, bits, (uint32_t)w), 1, kind,
                                      bits == 12 || bits == 16 ? CO_GRAY : CO_BGR, -1, -1),
                          1);
                std::vector<std::vector<uint8_t>> before;
                for (int32_t y = 0; y < h; ++y) before.push_back(model::StoredLine(&b.r, y));
                const KernelColor colour = bits <= 8                  ? 0x01000001u
                                           : bits == 12 || bits == 16 ? 0x04005500u
                                                                      : 0x00445566u;
                uint8_t one[16] = {0};
                FillLineWithColor(&b.r, colour, one, 1);
                const uint64_t want = model::Get(one, 0, bits);
                ASSERT_EQ(FillBitmapWithColor(&b.r, colour), 1);
                const model::Image got = model::Read(&b.r);
                for (int32_t y = 0; y < h; ++y) {
                    for (int32_t x = 0; x < w; ++x) ASSERT_EQ(got.at(x, y), want) << x << " " << y;
                    const std::vector<uint8_t> after = model::StoredLine(&b.r, y);
                    ASSERT_FALSE(after.empty());
                    // Whole bytes past the last pixel's byte are untouched.
                    const uint32_t used =
                        bits == 12 ? 3 * ((uint32_t)w / 2) + (w & 1 ? 2 : 0) : ((uint32_t)w * (uint32_t)bits + 7) / 8;
                    for (uint32_t i = used; i < b.r.bytesPerLine; ++i)
                        ASSERT_EQ(after[i], before[y][i]) << "byte " << i;
                }
            }
}
