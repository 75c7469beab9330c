// Palette optimiser: the exact paths, the table it hands out, dominant
// colours, halving of the histogram, early stops, and box sums that hold for
// any weight.
#include <gtest/gtest.h>

#include <cstring>

#include "depth_support.h"
#include "golden_support.h"
#include "tests/support/bitmap.h"
#include "tests/support/swapped_file.h"

using namespace depth;

namespace {

uint32_t key555(const RGBQUAD& q) { return (q.rgbRed >> 3) << 10 | (q.rgbGreen >> 3) << 5 | (q.rgbBlue >> 3); }

bool sortedByColour(const RGBQUAD* p, uint32_t n) {
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t a = p[i - 1].rgbRed << 16 | p[i - 1].rgbGreen << 8 | p[i - 1].rgbBlue;
        const uint32_t b = p[i].rgbRed << 16 | p[i].rgbGreen << 8 | p[i].rgbBlue;
        if (a > b) return false;
    }
    return true;
}

}  // namespace

TEST(Optimiser, RefusesBadArguments) {
    RGBQUAD pal[4];
    uint32_t n = 4, exact = 9;
    EXPECT_EQ(CreateOptimizedPalette(nullptr, pal, &n, nullptr, &exact, 0), -2);
    Bitmap empty;
    ASSERT_EQ(InitBitmapHandle(empty.get(), 164, 4, 4, 24), 1);
    EXPECT_EQ(CreateOptimizedPalette(empty.get(), pal, &n, nullptr, &exact, 0), -2);
    Bitmap b;
    make24(b, 2, 2, std::vector<RGBQUAD>(4, rgb(1, 2, 3)));
    EXPECT_EQ(TryExactPalette(b.get(), nullptr, &n, nullptr, &exact), -13);
    EXPECT_EQ(TryExactPalette(b.get(), pal, nullptr, nullptr, &exact), -13);
    uint32_t zero = 0;
    EXPECT_EQ(TryExactPalette(b.get(), pal, &zero, nullptr, &exact), -13);
    QuantizerContext q;
    EXPECT_EQ(InitQuantizer(&q, pal, 0, nullptr, 0), -13);
    EXPECT_EQ(InitQuantizer(nullptr, pal, 4, nullptr, 0), -13);
    EXPECT_EQ(QuantizeHistogram(nullptr), -13);
    EXPECT_EQ(FreeQuantizer(nullptr, 1), -13);
}

TEST(Optimiser, PaletteImagesWithFewEnoughColoursKeepTheirPalette) {
    std::vector<RGBQUAD> pal;
    for (int i = 0; i < 16; ++i) pal.push_back(rgb(uint8_t(200 - i * 9), uint8_t(i * 3), uint8_t(i * 15)));
    Bitmap b;
    makeIndexed(b, 5, 5, 4, pal, std::vector<uint32_t>(25, 3));
    for (const uint32_t asked : {16u, 200u}) {
        std::vector<RGBQUAD> out(asked);
        uint32_t n = asked, exact = 9;
        uint32_t* table = reinterpret_cast<uint32_t*>(1);
        ASSERT_EQ(CreateOptimizedPalette(b.get(), out.data(), &n, &table, &exact, 0), 1);
        EXPECT_EQ(exact, 0u);
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(table, nullptr);
        for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(sameRgb(out[i], pal[i])) << i;  // in its own order
    }
}

TEST(Optimiser, FewDistinctColoursComeBackSorted) {
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 200; ++i) px.push_back(rgb(uint8_t(255 - i), uint8_t(i * 7), uint8_t(i % 3)));
    Bitmap b;
    make24(b, 20, 10, px);
    RGBQUAD out[256];
    uint32_t n = 256, exact = 9;
    ASSERT_EQ(CreateOptimizedPalette(b.get(), out, &n, nullptr, &exact, 0), 1);
    EXPECT_EQ(exact, 0u);
    EXPECT_EQ(n, 200u);
    EXPECT_TRUE(sortedByColour(out, 200));
    EXPECT_TRUE(sameRgb(out[0], rgb(56, 199 * 7 % 256, 199 % 3)));
}

TEST(Optimiser, PhotographGetsASortedApproximationAndItsTable) {
    Bitmap photo;
    loadBmp(photo, "photo.bmp");
    RGBQUAD out[256];
    uint32_t n = 256, exact = 9;
    uint32_t* table = nullptr;
    ASSERT_EQ(CreateOptimizedPalette(photo.get(), out, &n, &table, &exact, 0), 1);
    EXPECT_EQ(exact, 1u);
    EXPECT_EQ(n, 256u);
    EXPECT_TRUE(sortedByColour(out, 256));
    ASSERT_NE(table, nullptr);
    // Every colour of the image has its cell filled with a palette index + 1,
    // and the entry it names is near the colour.
    const std::vector<RGBQUAD> px = coloursOf(photo.get());
    std::vector<RGBQUAD> mapped;
    for (const RGBQUAD& q : px) {
        const uint32_t cell = table[key555(q)];
        ASSERT_GE(cell, 1u);
        ASSERT_LE(cell, 256u);
        mapped.push_back(out[cell - 1]);
    }
    EXPECT_GT(psnr(mapped, px), 33.0);
    FreeInverseColorTable(table);
}

TEST(Optimiser, ADominantColourGetsAnEntryOfItsOwn) {
    std::vector<RGBQUAD> px;
    golden::Rng rng(3);
    for (int i = 0; i < 4000; ++i)
        px.push_back(i % 5 ? rgb(90, 140, 33) : rgb(rng.byte(), rng.byte(), rng.byte()));  // 80 % one colour
    Bitmap b;
    make24(b, 80, 50, px);
    RGBQUAD out[64];
    uint32_t n = 64, exact = 9;
    ASSERT_EQ(CreateOptimizedPalette(b.get(), out, &n, nullptr, &exact, 0), 1);
    EXPECT_EQ(exact, 1u);
    bool found = false;
    for (const RGBQUAD& q : out) found |= sameRgb(q, rgb(90, 140, 33));
    EXPECT_TRUE(found);
}

TEST(Optimiser, FullCountsHalveRoundingUp) {
    // 32768 pixels of one colour and one of another, then the first again.
    std::vector<RGBQUAD> px(32769, rgb(200, 10, 10));
    px.back() = rgb(10, 200, 10);
    Bitmap b, once;
    make24(b, 32769, 1, px);
    make24(once, 1, 1, {rgb(200, 10, 10)});
    RGBQUAD pal[4];
    QuantizerContext q;
    ASSERT_EQ(InitQuantizer(&q, pal, 4, nullptr, 0), 1);
    ASSERT_EQ(AddBitmapToHistogram(&q, b.get()), 1);
    EXPECT_EQ(q.histogram[key555(rgb(200, 10, 10))], 32768u);
    ASSERT_EQ(AddBitmapToHistogram(&q, once.get()), 1);
    EXPECT_EQ(q.histogram[key555(rgb(200, 10, 10))], 16385u);
    EXPECT_EQ(q.histogram[key555(rgb(10, 200, 10))], 1u);  // a colour seen once stays
    EXPECT_EQ(q.current->count, 2u);
    ASSERT_EQ(QuantizeHistogram(&q), 1);
    EXPECT_TRUE(sameRgb(pal[0], rgb(10, 200, 10)));
    EXPECT_TRUE(sameRgb(pal[1], rgb(200, 10, 10)));
    EXPECT_TRUE(sameRgb(pal[2], rgb(0, 0, 0)));  // fewer keys than colours: black after them
    FreeQuantizer(&q, 1);
}

TEST(Optimiser, FewerKeysThanColoursStopEarly) {
    // 300 colours in 10 cells of the 5-5-5 histogram.
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 300; ++i) px.push_back(rgb(uint8_t((i % 10) * 24 + i / 10 % 8), 17, uint8_t(i / 80)));
    Bitmap b;
    make24(b, 30, 10, px);
    RGBQUAD out[256];
    uint32_t n = 256, exact = 9;
    ASSERT_EQ(CreateOptimizedPalette(b.get(), out, &n, nullptr, &exact, 0), 1);
    EXPECT_EQ(exact, 1u);
    EXPECT_EQ(n, 256u);
    for (int i = 10; i < 256; ++i) EXPECT_TRUE(sameRgb(out[i], rgb(0, 0, 0))) << i;
    EXPECT_FALSE(sameRgb(out[9], rgb(0, 0, 0)));
}

// Every 5-5-5 key with red 0..31, green 0..15, blue 0..7 equally often: red
// varies most, so the one cut of a 2-colour palette is across red. Past about
// 50 million pixels the squared deviations overflow 32 bits, which would turn
// the cut across green.
TEST(Optimiser, BoxSumsHoldPastThirtyTwoBits) {
    std::vector<RGBQUAD> px;
    for (uint32_t i = 0; i < 256 * 256; ++i) {
        const uint32_t k = i % 4096;
        px.push_back(rgb(uint8_t((k % 32) * 8 + 4), uint8_t((k / 32 % 16) * 8 + 4), uint8_t((k / 512) * 8 + 4)));
    }
    Bitmap b;
    make24(b, 256, 256, px);
    RGBQUAD pal[2];
    QuantizerContext q;
    ASSERT_EQ(InitQuantizer(&q, pal, 2, nullptr, 0), 1);
    for (int pass = 0; pass < 940; ++pass) ASSERT_EQ(AddBitmapToHistogram(&q, b.get()), 1);  // 61.6 Mpx
    ASSERT_EQ(QuantizeHistogram(&q), 1);
    FreeQuantizer(&q, 1);
    EXPECT_LT(pal[0].rgbRed, 128);
    EXPECT_GE(pal[1].rgbRed, 128);
    EXPECT_EQ(pal[0].rgbGreen, pal[1].rgbGreen);
}

TEST(Optimiser, SortsByRedGreenBlueAndReportsTheMoves) {
    RGBQUAD p[4] = {rgb(9, 0, 0), rgb(1, 5, 0), rgb(1, 2, 7), rgb(1, 2, 3)};
    uint32_t index[4];
    SortPaletteByColor(p, 4, index);
    EXPECT_TRUE(sameRgb(p[0], rgb(1, 2, 3)));
    EXPECT_TRUE(sameRgb(p[1], rgb(1, 2, 7)));
    EXPECT_TRUE(sameRgb(p[2], rgb(1, 5, 0)));
    EXPECT_TRUE(sameRgb(p[3], rgb(9, 0, 0)));
    EXPECT_EQ(index[0], 3u);
    EXPECT_EQ(index[1], 2u);
    EXPECT_EQ(index[2], 1u);
    EXPECT_EQ(index[3], 0u);
}

// Lines that cannot be read whole end the histogram: a bitmap in a temporary
// file whose file fails (-7) or holds fewer bytes than its lines (an empty
// file: a short read, -7 too) adds nothing, and no palette is made of bytes
// that were never read.
TEST(Optimiser, LinesThatCannotBeReadEndTheHistogram) {
    for (const bool writeOnly : {true, false}) {
        SCOPED_TRACE(writeOnly ? "write-only file" : "empty file");
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 7, 4, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
        SwappedFile file(b.get(), writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
        ASSERT_TRUE(file.Ready());
        RGBQUAD pal[4];
        QuantizerContext q;
        ASSERT_EQ(InitQuantizer(&q, pal, 4, nullptr, 0), 1);
        EXPECT_EQ(AddBitmapToHistogram(&q, b.get()), -7);
        EXPECT_EQ(q.current->count, 0u);
        uint32_t seen = 0;
        for (uint32_t k = 0; k < 32768; ++k) seen += q.histogram[k] != 0;
        EXPECT_EQ(seen, 0u);
        FreeQuantizer(&q, 1);
        RGBQUAD out[4];
        uint32_t n = 4, exact = 9;
        EXPECT_EQ(CreateOptimizedPalette(b.get(), out, &n, nullptr, &exact, 0), -7);
    }
}
