// Rectangle copies at their edges: rectangles that miss the image, and
// source lines whose padding bits are not zero.
#include "test_util.h"
#include "tests/support/pixel_model.h"

namespace {

// Writes the image with every padding bit of every line set.
void WriteWithSetPadding(BitmapRecord* b, const model::Image& im) {
    std::vector<uint8_t> line(b->bytesPerLine + 8);
    vorn::BitmapAccess access(b);
    for (int32_t y = 0; y < im.h; ++y) {
        std::fill(line.begin(), line.end(), 0xFF);
        for (int32_t x = 0; x < im.w; ++x) model::Set(line.data(), (uint32_t)x, im.bits, im.at(x, y));
        ASSERT_EQ(PutBitmapRow(b, line.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
    }
}

}  // namespace

// A rectangle that misses the image copies nothing; in place the bitmap
// stays as it was, with another destination that gets a blank bitmap.
TEST(CopyBitmapRect, RectangleOutsideTheImage) {
    struct Case {
        int32_t left, top, width, height;
    };
    for (Case c : {Case{20, 20, 4, 4}, Case{-6, 0, 5, 3}, Case{0, -9, 3, 9}, Case{10, 0, 4, 10}}) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " " << c.width << "x" << c.height);
        const model::Image im = model::Pattern(10, 10, 8);
        model::Bitmap src;
        ASSERT_EQ(model::Make(&src.r, im, 1), 1);
        const LiveCounts before = LiveCounts::Now();
        EXPECT_EQ(CopyBitmapRect(nullptr, &src.r, 164, c.left, c.top, c.width, c.height), 1);
        EXPECT_EQ(src.r.width, 10);
        EXPECT_EQ(src.r.height, 10);
        EXPECT_TRUE(model::Read(&src.r) == im);
        EXPECT_EQ(LiveCounts::Now(), before);  // the stand-in record went
        EXPECT_EQ(CopyBitmapRectToType(&src.r, &src.r, 164, c.left, c.top, c.width, c.height, 1), 1);
        EXPECT_TRUE(model::Read(&src.r) == im);

        model::Bitmap dst;
        ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, c.left, c.top, c.width, c.height), 1);
        EXPECT_EQ(dst.r.width, c.width);
        EXPECT_EQ(dst.r.height, c.height);
        const model::Image out = model::Read(&dst.r);
        for (uint64_t v : out.px) ASSERT_EQ(v, 0u);
    }
}

// Bits a source line keeps past its last pixel never reach the copy: the
// pixels of the new bitmap outside the image stay 0, at every packed depth
// and every alignment, with the rectangle past the right edge.
TEST(CopyBitmapRect, SourcePaddingStaysOutOfTheCopy) {
    for (int32_t bits : {1, 2, 3, 4, 5, 7, 12})
        for (int32_t width : {17, 23})
            for (int32_t left : {-7, -5, -2, -1, 0, 1, 2, 3, 6}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << width << " wide, left " << left);
                const model::Image im = model::Pattern(width, 3, bits, 7);
                model::Bitmap src;
                ASSERT_EQ(model::Make(&src.r, im, 1), 1);
                WriteWithSetPadding(&src.r, im);
                const int32_t copyWidth = width + 12;
                model::Bitmap dst;
                ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, left, 0, copyWidth, 3), 1);
                const model::Image out = model::Read(&dst.r);
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < copyWidth; ++x) {
                        const int32_t sx = left + x;
                        const uint64_t want = sx >= 0 && sx < width ? im.at(sx, y) : 0;
                        ASSERT_EQ(out.at(x, y), want) << "pixel " << x << ", line " << y;
                    }
            }
}

// The inverted bitmap (padding bits inverted too) copied past its right edge.
TEST(CopyBitmapRect, InvertedBitmapCopiedPastItsEdge) {
    const model::Image im = model::Pattern(23, 4, 1);
    model::Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(InvertBitmapBytes(&src.r), 1);
    for (int32_t left : {-5, 3}) {
        model::Bitmap dst;
        ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, left, 0, 40, 4), 1);
        const model::Image out = model::Read(&dst.r);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const int32_t sx = left + x;
                const uint64_t want = sx >= 0 && sx < 23 ? (im.at(sx, y) ^ 1u) : 0;
                ASSERT_EQ(out.at(x, y), want) << "left " << left << ", pixel " << x << ", line " << y;
            }
    }
}

// The copies' answers for missing records: the data copy answers -2 for a
// null or unallocated record on either side, the other copies -13 for a null
// destination and a null or unallocated source; a record copy from or into
// nothing copies nothing and answers 1.
TEST(Copies, NullAndUnallocatedRecords) {
    const model::Image im = model::Pattern(6, 5, 8);
    model::Bitmap src, dst;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(model::Make(&dst.r, model::Pattern(6, 5, 8, 3), 1), 1);
    BitmapRecord bare;
    ASSERT_EQ(InitBitmapHandle(&bare, 164, 6, 5, 8), 1);
    const LiveCounts before = LiveCounts::Now();
    BitmapRecord out;
    struct Case {
        const char* call;
        int32_t got, want;
    } cases[] = {
        {"CopyBitmapData(destination, null)", CopyBitmapData(&dst.r, nullptr), VS_INVALID_BITMAP},
        {"CopyBitmapData(destination, unallocated)", CopyBitmapData(&dst.r, &bare), VS_INVALID_BITMAP},
        {"CopyBitmapData(unallocated, source)", CopyBitmapData(&bare, &src.r), VS_INVALID_BITMAP},
        {"CopyBitmap(null, source)", CopyBitmap(nullptr, &src.r, 164), VS_INVALID_PARAM},
        {"CopyBitmap(out, null)", CopyBitmap(&out, nullptr, 164), VS_INVALID_PARAM},
        {"CopyBitmap(out, unallocated)", CopyBitmap(&out, &bare, 164), VS_INVALID_PARAM},
        {"CopyBitmapToType(null, source)", CopyBitmapToType(nullptr, &src.r, 1, 164), VS_INVALID_PARAM},
        {"CopyBitmapToType(out, unallocated)", CopyBitmapToType(&out, &bare, 1, 164), VS_INVALID_PARAM},
        {"CopyBitmapToType(out, source, 100)", CopyBitmapToType(&out, &src.r, 1, 100), VS_BAD_STRUCT_SIZE},
        {"CopyBitmapToType(type 3)", CopyBitmapToType(&out, &src.r, 3, 164), VS_INVALID_PARAM},
        {"CopyBitmapRect(out, null)", CopyBitmapRect(&out, nullptr, 164, 0, 0, 2, 2), VS_INVALID_PARAM},
        {"CopyBitmapRect(out, unallocated)", CopyBitmapRect(&out, &bare, 164, 0, 0, 2, 2), VS_INVALID_PARAM},
        {"CopyBitmapRect(null, unallocated)", CopyBitmapRect(nullptr, &bare, 164, 0, 0, 2, 2), VS_INVALID_PARAM},
        {"CopyBitmapRectToType(out, unallocated)", CopyBitmapRectToType(&out, &bare, 164, 0, 0, 2, 2, 1),
         VS_INVALID_PARAM},
        {"CopyBitmapRectToType(type 3)", CopyBitmapRectToType(&out, &src.r, 164, 0, 0, 2, 2, 3), VS_INVALID_PARAM},
        {"TrimBitmap(unallocated)", TrimBitmap(&bare, 0, 0, 2, 2), VS_INVALID_PARAM},
        {"CopyBitmapRecord(out, null)", CopyBitmapRecord(&dst.r, nullptr, 164), 1},
        {"CopyBitmapRecord(null, null, 100)", CopyBitmapRecord(nullptr, nullptr, 100), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
    EXPECT_EQ(LiveCounts::Now(), before) << "a refused copy leaves nothing behind";
    EXPECT_TRUE(model::Read(&dst.r) == model::Pattern(6, 5, 8, 3)) << "the record copy from nothing changed it";
    EXPECT_TRUE(model::Read(&src.r) == im);
}

// A rectangle copy into a storage type of its own: the type decides the
// kind, the copy owns its palette, and the pixels are the rectangle's.
TEST(CopyBitmapRectToType, StorageOfTheTypeAndOwnPalette) {
    const model::Image im = model::Pattern(9, 7, 4);
    model::Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    for (uint32_t type : {BMT_CONVENTIONAL, BMT_DISK}) {
        SCOPED_TRACE(type);
        model::Bitmap d;
        ASSERT_EQ(CopyBitmapRectToType(&d.r, &src.r, 164, 2, 1, 5, 4, type), 1);
        EXPECT_EQ(d.r.flags & (BF_MEMORY | BF_DISK), type == BMT_DISK ? (uint32_t)BF_DISK : (uint32_t)BF_MEMORY);
        EXPECT_NE(d.r.palette, src.r.palette);
        EXPECT_EQ(memcmp(d.r.palette, src.r.palette, 16 * sizeof(RGBQUAD)), 0);
        const model::Image got = model::Read(&d.r);
        ASSERT_EQ(got.w, 5);
        ASSERT_EQ(got.h, 4);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(got.at(x, y), im.at(x + 2, y + 1)) << x << "," << y;
    }
}
