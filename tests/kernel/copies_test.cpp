// Rectangle copies at their edges: rectangles that miss the image.
#include "test_util.h"
#include "tests/support/pixel_model.h"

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
