// Quarter turns of plain bitmaps larger than the turn's bands and tiles:
// every byte of every line, padding included, against a bitmap made from
// the turned model image.
#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry.h"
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

}  // namespace
