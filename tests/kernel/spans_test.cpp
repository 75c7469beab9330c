// Span writes into stored lines and the inversion of every byte, in memory
// and in temporary files.
#include "test_util.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

#include <string.h>

#include <vector>

namespace {

const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};

std::vector<uint8_t> Line(BitmapRecord* b, int32_t y) {
    std::vector<uint8_t> v(b->bytesPerLine);
    EXPECT_EQ(GetBitmapRow(b, v.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
    return v;
}

void SetLine(BitmapRecord* b, int32_t y, const std::vector<uint8_t>& v) {
    ASSERT_EQ(PutBitmapRow(b, v.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
}

// A bitmap of three lines of bytes from a simple generator, padding included.
void MakeLines(TestBitmap& b, int32_t width, int32_t bits, uint32_t type, uint32_t seed) {
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, width, 3, bits), 1);
    ASSERT_EQ(AllocateBitmap(b.get(), type), 1);
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t y = 0; y < 3; ++y) {
        std::vector<uint8_t> v(b->bytesPerLine);
        for (auto& c : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = (uint8_t)(x >> 24);
        }
        SetLine(b.get(), y, v);
    }
}

}  // namespace

// The Part's edge masks: only the span's own bits change.
TEST(PutRowSpans, EdgeMasksTouchOnlyTheSpan) {
    struct Case {
        int32_t bits;
        uint32_t start, end;
        uint8_t mask0, mask1;
    } cases[] = {{1, 3, 13, 0x1F, 0xF8}, {1, 8, 16, 0x00, 0xFF}, {1, 2, 5, 0x38, 0x00}, {2, 2, 4, 0x0F, 0x00},
                 {2, 2, 3, 0x0C, 0x00},  {4, 1, 3, 0x0F, 0xF0},  {1, 7, 9, 0x01, 0x80}, {3, 2, 3, 0x03, 0x80}};
    for (const Case& c : cases)
        for (uint8_t old : {0x00, 0xFF}) {
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, 32, 1, c.bits), 1);
            ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
            std::vector<uint8_t> line(b->bytesPerLine, old), colour(b->bytesPerLine, (uint8_t)~old);
            SetLine(b.get(), 0, line);
            const uint32_t span[2] = {c.start, c.end};
            ASSERT_EQ(PutRowSpans(b.get(), colour.data(), 0, 0, span, 2, 0), 1);
            const std::vector<uint8_t> got = Line(b.get(), 0);
            EXPECT_EQ(got[0] ^ old, c.mask0) << c.bits << " {" << c.start << ", " << c.end << "}";
            EXPECT_EQ(got[1] ^ old, c.mask1) << c.bits << " {" << c.start << ", " << c.end << "}";
            for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], old);
        }
}

// Every depth, several spans a line, offsets on and off the colour line's
// byte alignment, the keep flag, memory and disk: the stored line is the old
// one with exactly the span pixels replaced.
TEST(PutRowSpans, EveryDepthMatchesThePixelModel) {
    for (int32_t bits : kDepths)
        for (uint32_t type : {1u, 128u})
            for (uint32_t xOffset : {0u, 8u, 3u})
                for (int32_t keep : {0, 1}) {
                    SCOPED_TRACE(testing::Message()
                                 << "bits " << bits << " type " << type << " offset " << xOffset << " keep " << keep);
                    const int32_t width = 45;
                    TestBitmap b, c;
                    MakeLines(b, width, bits, type, (uint32_t)bits);
                    MakeLines(c, width, bits, 1, (uint32_t)bits + 100);
                    const std::vector<uint8_t> colour = Line(c.get(), 1);
                    // Spans relative to the offset; the last runs past the line's end.
                    const uint32_t spans[] = {0, 1, 3, 11, 12, 13, 17, 30, 33, 60};
                    std::vector<uint8_t> want = Line(b.get(), 1);
                    for (uint32_t k = 0; k < 10; k += 2)
                        for (uint32_t p = spans[k]; p < spans[k + 1] && xOffset + p < (uint32_t)width; ++p) {
                            uint64_t v = model::Get(colour.data(), p, bits);
                            const uint64_t old = model::Get(want.data(), xOffset + p, bits);
                            if (keep && bits == 16) v = (v & 0x7FFF) | (old & 0x8000);
                            if (keep && bits == 32) v = (v & 0xFFFFFF) | (old & 0xFF000000u);
                            if (keep && bits == 64) v = (v & 0xFFFFFFFFFFFFull) | (old & 0xFFFF000000000000ull);
                            model::Set(want.data(), xOffset + p, bits, v);
                        }
                    const std::vector<uint8_t> before0 = Line(b.get(), 0), before2 = Line(b.get(), 2);
                    ASSERT_EQ(PutRowSpans(b.get(), colour.data(), 1, xOffset, spans, 10, keep), 1);
                    EXPECT_EQ(Line(b.get(), 1), want);
                    EXPECT_EQ(Line(b.get(), 0), before0);
                    EXPECT_EQ(Line(b.get(), 2), before2);
                }
}

TEST(PutRowSpans, Refusals) {
    TestBitmap b;
    MakeLines(b, 20, 8, 1, 1);
    const uint8_t colour[32] = {0};
    const uint32_t span[2] = {0, 4};
    EXPECT_EQ(PutRowSpans(nullptr, colour, 0, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), nullptr, 0, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, nullptr, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, 3, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, -1, 0, span, 2, 0), -13);
    b->structSize = 100;
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, span, 2, 0), -789);
    b->structSize = 164;
    // Neither memory nor a file: nothing to position on.
    const uint32_t flags = b->flags;
    b->flags &= ~(uint32_t)BF_MEMORY;
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, span, 2, 0), -4);
    b->flags = flags;
}

// The file path reports its failures: a shared edge byte that cannot be
// read gives -7, a write that fails -5.
TEST(PutRowSpans, FileFailures) {
    TestBitmap b;
    MakeLines(b, 20, 1, 128, 2);
    const uint8_t colour[8] = {0xFF, 0xFF, 0xFF};
    const uint32_t shared[2] = {3, 13}, whole[2] = {0, 16};
    {
        SwappedFile writeOnly(b.get(), VORN_OPEN_WRITE | VORN_OPEN_CREATE);
        ASSERT_TRUE(writeOnly.Ready());
        EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, shared, 2, 0), -7);
    }
    SwappedFile readOnly(b.get(), VORN_OPEN_READ);
    ASSERT_TRUE(readOnly.Ready());
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, whole, 2, 0), -5);
}

TEST(InvertBitmapBytes, EveryByteOfEveryLine) {
    for (uint32_t type : {1u, 128u}) {
        TestBitmap b;
        MakeLines(b, 13, 12, type, 5);
        std::vector<std::vector<uint8_t>> before;
        for (int32_t y = 0; y < 3; ++y) before.push_back(Line(b.get(), y));
        ASSERT_EQ(InvertBitmapBytes(b.get()), 1);
        for (int32_t y = 0; y < 3; ++y) {
            std::vector<uint8_t> got = Line(b.get(), y);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (uint8_t)~before[(size_t)y][i]);
        }
    }
    // A line that cannot be written gives 0.
    TestBitmap b;
    MakeLines(b, 13, 8, 128, 6);
    {
        SwappedFile readOnly(b.get(), VORN_OPEN_READ);
        ASSERT_TRUE(readOnly.Ready());
        EXPECT_EQ(InvertBitmapBytes(b.get()), 0);
    }
    EXPECT_EQ(InvertBitmapBytes(nullptr), 0);
}
