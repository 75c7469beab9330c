// Quarter turns of plain bitmaps larger than the turn's bands and tiles:
// every byte of every line, padding included, against a bitmap made from
// the turned model image.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "geometry/geometry.h"
#include "geometry/turn_level.h"
#include "tests/support/pixel_model.h"

namespace {

std::vector<std::vector<uint8_t>> Lines(BitmapRecord* b) {
    std::vector<std::vector<uint8_t>> lines;
    for (int32_t y = 0; y < b->height; ++y) {
        std::vector<uint8_t> line(b->bytesPerLine);
        EXPECT_EQ(int32_t(b->bytesPerLine), GetBitmapRow(b, line.data(), y, b->bytesPerLine));
        lines.push_back(line);
    }
    return lines;
}

TEST(Rotate90, BandsAndTilesOfEveryWholeByteDepthAndOneBit) {
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {67, 3}, {5, 130}, {131, 67}, {17, 200}, {64, 64}, {9, 65}, {7, 1100}, {70, 1030}};
    for (int32_t bits : {1, 8, 16, 24, 32, 48, 64})
        for (const Size& size : sizes) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << size.w << " x " << size.h);
            const model::Image im = model::Pattern(size.w, size.h, bits, uint32_t(bits + size.w));
            model::Bitmap b, want, back;
            ASSERT_EQ(model::Make(&b.r, im, 1), 1);
            ASSERT_EQ(model::Make(&want.r, model::TurnClockwise(im), 1), 1);
            ASSERT_EQ(model::Make(&back.r, im, 1), 1);
            ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
            EXPECT_TRUE(Lines(&b.r) == Lines(&want.r));
            ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
            EXPECT_TRUE(Lines(&b.r) == Lines(&back.r));
        }
}

// The 24-bit block path against the pixel-by-pixel one: seeded sizes with
// odd widths and heights, from a pixel to several bands and tiles, both
// senses and flipped storage, and every result against the model.
TEST(Rotate90, VectorBlocksGiveThePlainPathsBytes) {
    struct PlainGuard {
        ~PlainGuard() { vorn::geometry::SetPlainTurns(false); }
    } restore;
    uint32_t seed = 23;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 16) % n);
    };
    for (int i = 0; i < 40; ++i) {
        const int32_t w = i < 30 ? 1 + next(67) : 60 + next(200), h = i < 30 ? 1 + next(67) : 1000 + next(1200);
        const uint32_t orientation = i % 2 ? 4 : 1;
        const int32_t d = next(2);
        SCOPED_TRACE(testing::Message() << w << " x " << h << ", orientation " << orientation << ", sense " << d);
        const model::Image im = model::Pattern(w, h, 24, uint32_t(i));
        model::Bitmap fast, plain, want;
        ASSERT_EQ(model::Make(&fast.r, im, 1), 1);
        ASSERT_EQ(model::Make(&plain.r, im, 1), 1);
        ASSERT_EQ(model::Make(&want.r, orientation == 1 && d == 1 ? model::TurnClockwise(im) : im, 1), 1);
        fast.r.orientation = plain.r.orientation = orientation;
        vorn::geometry::SetPlainTurns(false);
        ASSERT_EQ(Rotate90(&fast.r, d, 0, 100), 1);
        vorn::geometry::SetPlainTurns(true);
        ASSERT_EQ(Rotate90(&plain.r, d, 0, 100), 1);
        EXPECT_TRUE(Lines(&fast.r) == Lines(&plain.r));
        if (orientation == 1 && d == 1) {
            EXPECT_TRUE(Lines(&fast.r) == Lines(&want.r));
        }
    }
}

// A 24-bit turn whose page takes the freed mapping of a bitmap whose every
// byte was set: turned lines with and without padding, sizes off the bands,
// groups and blocks, both senses. Every byte, padding included, against the
// model.
TEST(Rotate90, RgbOntoAKeptMappingWritesEveryByte) {
    struct Size {
        int32_t w, h;
    };
    // Both pages of each size are large enough to be kept.
    const Size sizes[] = {{1400003, 1}, {470003, 3}, {280003, 5}, {345, 4097}, {1370, 1031}};
    // Frees a bitmap of the given size with every byte set; returns its data.
    auto dirtyKept = [](int32_t w, int32_t h, uint8_t value) {
        model::Bitmap d;
        EXPECT_EQ(InitBitmapHandle(&d.r, 164, w, h, 24), 1);
        EXPECT_EQ(AllocateBitmap(&d.r, 1), 1);
        memset(d.r.data, value, d.r.dataSize);
        return d.r.data;
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        const model::Image im = model::Pattern(size.w, size.h, 24, uint32_t(size.w + size.h));
        model::Bitmap b, want, back;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        ASSERT_EQ(model::Make(&want.r, model::TurnClockwise(im), 1), 1);
        ASSERT_EQ(model::Make(&back.r, im, 1), 1);
        uint8_t* kept = dirtyKept(size.h, size.w, 0xA5);
        ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
        EXPECT_EQ(b.r.data, kept) << "the turn takes the kept mapping";
        EXPECT_TRUE(Lines(&b.r) == Lines(&want.r));
        kept = dirtyKept(size.w, size.h, 0xFF);
        ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
        EXPECT_EQ(b.r.data, kept) << "the turn back takes the kept mapping";
        EXPECT_TRUE(Lines(&b.r) == Lines(&back.r));
    }
}

}  // namespace
