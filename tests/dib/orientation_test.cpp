// Orientation changes of bitmap records, checked against stored images made
// by an independent reference (Pillow's transpose, see golden/make_orient.py).
#include <gtest/gtest.h>

#include <algorithm>

#include "geometry/geometry.h"
#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"
#include "tests/support/pixel_model.h"

#include <string>

#include "golden/orient_golden.inc"

namespace {

using model::Bitmap;

// The golden stored image of a code at a depth: 8 bits as generated; other
// depths spread the values so that neighbouring pixels still differ.
model::Image Golden(uint32_t code, int32_t bits) {
    // Codes run from 1 to 8 while the table starts at 0, so code 1 reads entry 0. There is no
    // range check here, and a caller must pass a code in that range.
    const OrientStored& g = kOrientStored[code - 1];
    model::Image im;
    im.w = g.width;
    im.h = g.height;
    im.bits = bits;
    im.px.resize((size_t)im.w * im.h);
    for (size_t i = 0; i < im.px.size(); ++i) {
        uint64_t v = g.pixels[i];
        // The wide depths get three different bytes from one value: v = 10 gives 10, 10 * 7 = 70
        // and 255 - 10 = 245, which is 0xF5460A, so swapped colour bytes show up as well as moved
        // pixels. Elsewhere the product is shifted and cut to the depth: v = 1 gives 0x9E37 >> 3 =
        // 0x13C6, which at 4 bits is 6.
        im.px[i] = (bits == 24 || bits == 32) ? (v | (v * 7 % 256) << 8 | (255 - v) << 16)
                                              : (v * 0x9E37u >> 3) & model::Mask(bits);
        // At 8 bits the generated value replaces the spread one, so that depth is compared with
        // the reference's own bytes.
        if (bits == 8) im.px[i] = v;
    }
    return im;
}

// The turn table, as (flip, angle) from each code (rows) to each code (columns).
const char* const kTurnTable[8][8] = {
    {"-", "f180", "180", "f0", "f90", "270", "f270", "90"}, {"f180", "-", "f0", "180", "270", "f90", "90", "f270"},
    {"180", "f0", "-", "f180", "f270", "90", "f90", "270"}, {"f0", "180", "f180", "-", "90", "f270", "270", "f90"},
    {"f90", "90", "f270", "270", "-", "f0", "180", "f180"}, {"90", "f90", "270", "f270", "f0", "-", "f180", "180"},
    {"f270", "270", "f90", "90", "180", "f180", "-", "f0"}, {"270", "f270", "90", "f90", "f180", "180", "f0", "-"},
};

}  // namespace

// Each answer is written in the table's notation: a flip with angle 90 becomes "f90", a plain
// quarter turn "90", and a flip without a turn "f0". Code 1 to code 6, for instance, is row 0,
// column 5: "270".
TEST(OrientationTransform, MatchesTheTurnTable) {
    for (uint32_t f = 1; f <= 8; ++f)
        for (uint32_t t = 1; t <= 8; ++t) {
            // Starting from -1 exposes an output that the call did not set: it would read "f-1",
            // which is not in the table.
            int32_t flip = -1, angle = -1;
            ASSERT_EQ(OrientationTransform(f, t, &flip, &angle), 1);
            std::string want = kTurnTable[f - 1][t - 1];
            std::string got = f == t ? "-" : (flip ? "f" : "") + std::to_string(angle);
            // On the diagonal the string is "-" whatever the call returned, so the two outputs
            // need this check of their own.
            if (f == t) {
                EXPECT_TRUE(flip == 0 && angle == 0);
            }
            EXPECT_EQ(got, want) << f << " -> " << t;
        }
    int32_t a, b;
    // Codes 0 and 9 lie just outside the range on either side, and a null output pointer gives the
    // same result as a bad code.
    EXPECT_EQ(OrientationTransform(0, 1, &a, &b), -13);
    EXPECT_EQ(OrientationTransform(1, 9, &a, &b), -13);
    EXPECT_EQ(OrientationTransform(1, 2, nullptr, &b), -13);
}

// All 64 pairs at several depths, in place and into a destination.
TEST(ChangeBitmapOrientation, AllPairsAgreeWithTheReference) {
    // 1 and 4 bits put several pixels in a byte, 12 bits lets pixels start inside a byte, and 8
    // and 24 bits use whole bytes.
    for (int32_t bits : {1, 4, 8, 12, 24})
        for (uint32_t from = 1; from <= 8; ++from)
            for (uint32_t to = 1; to <= 8; ++to) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << from << " -> " << to);
                model::Image src = Golden(from, bits), want = Golden(to, bits);
                Bitmap b;
                ASSERT_EQ(model::Make(&b.r, src, from), 1);
                // Two different resolutions make an exchange of the axes visible.
                b.r.xResolution = 300;
                b.r.yResolution = 200;
                Bitmap d;
                // The copy comes first because the change in place below overwrites the source.
                // Both must start from the same pixels and code.
                ASSERT_EQ(ChangeBitmapOrientation(&d.r, &b.r, 164, to), 1);
                EXPECT_EQ(d.r.orientation, to);
                EXPECT_TRUE(model::Read(&d.r) == want);
                EXPECT_TRUE(model::Read(&b.r) == src) << "the source changed";
                ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, to), 1);
                EXPECT_EQ(b.r.orientation, to);
                EXPECT_TRUE(model::Read(&b.r) == want);
                // Codes 5 to 8 store the image with its sides exchanged, so the resolutions swap
                // when just one of the two codes is among them: 2 to 6 turns 300 into 200, 5 to 8
                // keeps 300.
                bool swapped = (from >= 5) != (to >= 5);
                EXPECT_EQ(b.r.xResolution, swapped ? 200 : 300);
            }
}

// Bitmaps in a temporary file change through a work copy.
TEST(ChangeBitmapOrientation, DiskStoredPairsAgreeWithTheReference) {
    for (int32_t bits : {1, 24})
        for (uint32_t from = 1; from <= 8; ++from)
            for (uint32_t to = 1; to <= 8; ++to) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << from << " -> " << to);
                Bitmap b;
                ASSERT_EQ(model::Make(&b.r, Golden(from, bits), from, 128), 1);
                ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, to), 1);
                // The storage flag has to survive the change, also when both codes are equal and
                // when the sides are exchanged.
                EXPECT_EQ(b.r.flags & 0x4u, 0x4u);
                EXPECT_TRUE(model::Read(&b.r) == Golden(to, bits));
            }
}

// A point is followed by its pixel: the value at (x, y) in the stored image of `from` must be
// found at the mapped point in the stored image of `to`. Point and rectangle calls in both
// directions are then held to that one answer.
TEST(PointMapping, AllPairsAgreeWithTheReference) {
    for (uint32_t from = 1; from <= 8; ++from)
        for (uint32_t to = 1; to <= 8; ++to) {
            const OrientStored& f = kOrientStored[from - 1];
            const OrientStored& t = kOrientStored[to - 1];
            // The records carry just a size and an orientation, since this test writes no pixels
            // into them.
            BitmapRecord r;
            ASSERT_EQ(InitBitmapHandle(&r, 164, f.width, f.height, 8), 1);
            r.orientation = from;
            BitmapRecord q;
            ASSERT_EQ(InitBitmapHandle(&q, 164, t.width, t.height, 8), 1);
            q.orientation = to;
            for (int32_t y = 0; y < f.height; ++y)
                for (int32_t x = 0; x < f.width; ++x) {
                    int32_t mx = x, my = y;
                    ASSERT_EQ(PointFromBitmapOrientation(&r, to, &mx, &my), 1);
                    // This has to stop the test before the next line, which would otherwise index
                    // the golden pixels out of range.
                    ASSERT_TRUE(mx >= 0 && mx < t.width && my >= 0 && my < t.height) << from << "->" << to;
                    ASSERT_EQ(t.pixels[my * t.width + mx], f.pixels[y * f.width + x]) << from << "->" << to;
                    // The same point given under `from` lands in a record of code `to`.
                    int32_t gx = x, gy = y;
                    // The record is now the one of code `to`, and the code passed is that of the
                    // point given. With the roles exchanged in this way the mapping is the same
                    // one, so the results must be equal.
                    ASSERT_EQ(PointToBitmapOrientation(&q, from, &gx, &gy), 1);
                    ASSERT_EQ(gx, mx);
                    ASSERT_EQ(gy, my);
                    // A one-pixel rectangle maps to the pixel's rectangle.
                    RECT rc{x, y, x + 1, y + 1};
                    ASSERT_EQ(RectFromBitmapOrientation(&r, to, &rc), 1);
                    ASSERT_EQ(rc.left, mx);
                    ASSERT_EQ(rc.top, my);
                    ASSERT_EQ(rc.right, mx + 1);
                    ASSERT_EQ(rc.bottom, my + 1);
                    RECT gr{x, y, x + 1, y + 1};
                    ASSERT_EQ(RectToBitmapOrientation(&q, from, &gr), 1);
                    ASSERT_EQ(gr.left, mx);
                    ASSERT_EQ(gr.bottom, my + 1);
                }
        }
}

TEST(PointMapping, SmallCasesAndErrors) {
    BitmapRecord r;
    ASSERT_EQ(InitBitmapHandle(&r, 164, 5, 3, 8), 1);
    int32_t x = 0, y = 0;
    // A point given under code 1 lands in a record of code 4, whose lines are stored in reverse
    // order: with 3 lines, y = 0 becomes 2.
    ASSERT_EQ(PointToBitmapOrientation(&r, 1, &x, &y), 1);  // new records are code 4
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 2);
    r.orientation = 1;
    x = 0, y = 0;
    // Under code 7 the image is 3 wide and 5 high, and its first pixel is the last one of the 5 x
    // 3 record of code 1, at (4, 2).
    ASSERT_EQ(PointToBitmapOrientation(&r, 7, &x, &y), 1);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 2);
    x = 1, y = 1;
    // The refused code must leave the caller's x as it was.
    EXPECT_EQ(PointFromBitmapOrientation(&r, 9, &x, &y), -13);
    EXPECT_EQ(x, 1);
    // Code 2 is in range, so this result comes from the record's size field.
    r.structSize = 0;
    EXPECT_EQ(PointFromBitmapOrientation(&r, 2, &x, &y), -789);
}

// Equal codes must keep the same storage handle, a quarter turn must exchange the sides, and
// refused calls are told apart by result: -13 for a bad code, a null source or a record without
// pixels, -789 for a wrong structure size.
TEST(ChangeBitmapOrientation, SameCodeAndShapeAndErrors) {
    model::Image im = model::Pattern(4, 2, 8);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    uint32_t handle = b.r.storageHandle;
    ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, 1), 1);
    EXPECT_EQ(b.r.storageHandle, handle);  // nothing moved
    ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, 6), 1);
    EXPECT_EQ(b.r.width, 2);
    EXPECT_EQ(b.r.height, 4);
    EXPECT_EQ(b.r.orientation, 6u);
    EXPECT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, 0), -13);
    EXPECT_EQ(ChangeBitmapOrientation(nullptr, nullptr, 164, 1), -13);
    Bitmap d;
    EXPECT_EQ(ChangeBitmapOrientation(&d.r, &b.r, 100, 1), -789);
    BitmapRecord empty;
    InitBitmapHandle(&empty, 164, 4, 4, 8);
    EXPECT_EQ(ChangeBitmapOrientation(nullptr, &empty, 164, 1), -13);
}

// A change that cannot complete (any allocation on its way failing) leaves
// the bitmap exactly as it was and leaks nothing.
TEST(ChangeBitmapOrientation, FailureLeavesTheBitmapAsItWas) {
    for (SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL, SEAM_MAPPING})
        for (int32_t n = 1; n <= 12; ++n) {
            // The bitmap is made anew in each round, as a round whose change succeeds leaves it
            // turned.
            model::Image im = model::Pattern(13, 10, 8);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, 4), 1);
            BitmapRecord before = b.r;
            // The counts are taken after the bitmap is made, so that its own storage belongs to
            // the baseline.
            int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                    maps = KernelSeamLive(SEAM_MAPPING);
            KernelSeamFailNth(kind, n);
            // Row 4, column 7 of the turn table is "270", so success would turn 13 x 10 into 10 x
            // 13 and a half-made change would be visible in the record.
            int32_t r = ChangeBitmapOrientation(nullptr, &b.r, 164, 7);  // flip + 90
            // The failure has to be disarmed before the checks, because reading the bitmap could
            // otherwise meet it.
            KernelSeamReset();
            // Once n is larger than the number of allocations of this kind, nothing fails and
            // there is nothing to compare.
            if (r == 1) continue;
            SCOPED_TRACE(testing::Message() << "kind " << kind << " n " << n << " result " << r);
            before.lineCacheOffset = b.r.lineCacheOffset;  // reads may move the line cache
            before.lineCacheLine = b.r.lineCacheLine;
            EXPECT_EQ(memcmp(&before, &b.r, sizeof before), 0);
            EXPECT_TRUE(model::Read(&b.r) == im);
            EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
            EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
            EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
        }
}

// A rectangle of many pixels maps to the bounding box of its pixels' points,
// under every pair of codes, both ways.
TEST(PointMapping, RectanglesAreTheBoxesOfTheirPixels) {
    // Unequal sides make a mix-up of width and height visible.
    const int32_t W = 7, H = 4;
    for (uint32_t from = 1; from <= 8; ++from)
        for (uint32_t to = 1; to <= 8; ++to) {
            BitmapRecord r;
            ASSERT_EQ(InitBitmapHandle(&r, 164, W, H, 8), 1);
            r.orientation = from;
            BitmapRecord q;
            const bool swap = (from >= 5) != (to >= 5);
            ASSERT_EQ(InitBitmapHandle(&q, 164, swap ? H : W, swap ? W : H, 8), 1);
            q.orientation = to;
            // Widths go up in steps of two from one pixel to keep the sweep short, while heights
            // take each value that fits.
            for (int32_t l = 0; l < W; ++l)
                for (int32_t t = 0; t < H; ++t)
                    for (int32_t rr = l + 1; rr <= W; rr += 2)
                        for (int32_t b = t + 1; b <= H; ++b) {
                            SCOPED_TRACE(testing::Message()
                                         << from << "->" << to << " " << l << "," << t << "," << rr << "," << b);
                            // The box starts inside out, so the first mapped pixel sets all four
                            // sides.
                            LONG bl = 1 << 30, bt = 1 << 30, br = -(1 << 30), bb = -(1 << 30);
                            for (int32_t y = t; y < b; ++y)
                                for (int32_t x = l; x < rr; ++x) {
                                    int32_t mx = x, my = y;
                                    ASSERT_EQ(PointFromBitmapOrientation(&r, to, &mx, &my), 1);
                                    bl = std::min<LONG>(bl, mx);
                                    bt = std::min<LONG>(bt, my);
                                    // Right and bottom lie one past the last pixel: mapped columns
                                    // 2 to 4 give left 2 and right 5.
                                    br = std::max<LONG>(br, mx + 1);
                                    bb = std::max<LONG>(bb, my + 1);
                                }
                            RECT rc{l, t, rr, b};
                            ASSERT_EQ(RectFromBitmapOrientation(&r, to, &rc), 1);
                            EXPECT_TRUE(rc.left == bl && rc.top == bt && rc.right == br && rc.bottom == bb)
                                << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
                            RECT gr{l, t, rr, b};
                            ASSERT_EQ(RectToBitmapOrientation(&q, from, &gr), 1);
                            EXPECT_TRUE(gr.left == bl && gr.top == bt && gr.right == br && gr.bottom == bb)
                                << gr.left << "," << gr.top << "," << gr.right << "," << gr.bottom;
                        }
        }
}
