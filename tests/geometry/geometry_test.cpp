#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "colour/colour.h"
#include "tests/support/fenced_record.h"
#include "tests/support/pixel_model.h"
#include "status_recorder.h"

#include <math.h>

#include <functional>
#include <vector>

namespace {

const int32_t kDepths[] = {1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 48, 64};

using model::Bitmap;

using progress::g_reports;
using progress::Record;
using progress::StatusGuard;
using progress::StopAtOnce;

}  // namespace

TEST(SineTable, ValuesAndQuadrants) {
    struct {
        int32_t a, s, c;
    } cases[] = {{0, 0, 16384},     {9000, 16384, 0},     {18000, 0, -16384}, {27000, -16384, 0}, {36000, 0, 16384},
                 {100, 286, 16382}, {4500, 11585, 11585}, {8999, 16384, 3},   {9001, 16384, -3}};
    for (auto& c : cases) {
        EXPECT_EQ(LookupSine(c.a), c.s) << c.a;
        EXPECT_EQ(GetCosine(c.a), c.c) << c.a;
    }
    EXPECT_EQ(GetSineTable()[9000], 16384);
}

// Every entry of the sine table is 16384 x sin(i / 100 degrees) rounded, and
// every entry of the bit-spread table has bit 0x80 >> k in byte i (memory
// order) exactly when bit 3 - i of its nibble is set.
TEST(SineTable, EveryEntryFollowsTheRule) {
    const double pi = 3.14159265358979323846;
    const int32_t* t = GetSineTable();
    for (int32_t i = 0; i <= 9000; ++i)
        ASSERT_EQ(t[i], (int32_t)floor(16384.0 * sin(i / 100.0 * pi / 180.0) + 0.5)) << i;
    EXPECT_EQ(t[4500], 11585);
    EXPECT_EQ(t[8999], 16384);
    const uint32_t* spread = GetBitSpreadTable();
    for (uint32_t k = 0; k < 8; ++k)
        for (uint32_t n = 0; n < 16; ++n) {
            uint8_t want[4];
            for (uint32_t i = 0; i < 4; ++i) want[i] = (n >> (3 - i)) & 1 ? uint8_t(0x80 >> k) : 0;
            EXPECT_EQ(memcmp(&spread[k * 16 + n], want, 4), 0) << "row " << k << " nibble " << n;
        }
    const uint8_t* row0 = reinterpret_cast<const uint8_t*>(&spread[1]);
    EXPECT_TRUE(row0[0] == 0 && row0[1] == 0 && row0[2] == 0 && row0[3] == 0x80);
    EXPECT_EQ(spread[7 * 16 + 15], 0x01010101u);
}

// An angle outside 0 .. 36000 reads as the same angle reduced into it, for
// the lookups and for the point turn that uses them; none reads outside the
// table.
TEST(SineTable, AnglesOutsideOneTurnAreReduced) {
    const double pi = 3.14159265358979323846;
    for (int32_t a :
         {-1, -100, -4500, -9000, -35999, 36001, 36100, 3 * 36000 + 4500, -59000 * 36000 + 100, INT32_MIN, INT32_MAX}) {
        const int64_t reduced = ((int64_t)a % 36000 + 36000) % 36000;
        const double radians = (double)reduced / 100.0 * pi / 180.0;
        EXPECT_EQ(LookupSine(a), (int32_t)floor(16384.0 * sin(radians) + 0.5)) << a;
        EXPECT_EQ(LookupCosine(a), (int32_t)floor(16384.0 * cos(radians) + 0.5)) << a;
        EXPECT_EQ(GetSine(a), LookupSine((int32_t)reduced)) << a;
        EXPECT_EQ(GetCosine(a), LookupCosine((int32_t)reduced)) << a;
    }
    // (1, 0) about the origin by -9000 (a quarter turn clockwise on screen) lands on (0, 1).
    float p[2] = {1.0f, 0.0f};
    RotatePoint(p, 0.0f, 0.0f, -9000);
    EXPECT_FLOAT_EQ(p[0], 0.0f);
    EXPECT_FLOAT_EQ(p[1], 1.0f);
}

TEST(RotatedBounds, QuarterTurnAndRounding) {
    float b[4];
    GetRotatedBounds(0, 0, 10, 20, 5.0f, 10.0f, 9000, b);
    EXPECT_FLOAT_EQ(b[0], -5);
    EXPECT_FLOAT_EQ(b[1], 5);
    EXPECT_FLOAT_EQ(b[2], 15);
    EXPECT_FLOAT_EQ(b[3], 15);
    GetRotatedBounds(3, 4, 10, 20, 1.5f, 2.5f, 0, b);
    EXPECT_FLOAT_EQ(b[0], 3);
    EXPECT_FLOAT_EQ(b[3], 24);
    const float in[4] = {2.95f, -0.5f, 3.05f, 7.2f};
    int32_t r[4];
    RoundOutBounds(in, r);
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 3);
    EXPECT_EQ(r[3], 8);
}

// The corners come in the order (x0, y0), (x1, y0), (x1, y1), (x0, y1); a
// positive angle turns a point counter-clockwise on the screen, (x, y) about
// the origin going to (x cos a + y sin a, -x sin a + y cos a); the bounds are
// the smallest and largest of each axis.
TEST(RotatedBounds, CornersTurnAndBound) {
    float c[8];
    GetRectCorners(c, 1, 2, 5, 7);
    const float corners[8] = {1, 2, 5, 2, 5, 7, 1, 7};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c[i], corners[i]) << i;
    RotateCorners(c, 0.0f, 0.0f, 9000);
    const float turned[8] = {2, -1, 2, -5, 7, -5, 7, -1};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c[i], turned[i]) << i;
    float b[4];
    GetCornerBounds(c, b);
    EXPECT_FLOAT_EQ(b[0], 2);
    EXPECT_FLOAT_EQ(b[1], -5);
    EXPECT_FLOAT_EQ(b[2], 7);
    EXPECT_FLOAT_EQ(b[3], -1);
    // About a centre of its own, by 3000 (sine 8192 / 16384 = 0.5).
    float p[2] = {13.0f, 4.0f};
    RotatePoint(p, 3.0f, 4.0f, 3000);
    const double cs = LookupCosine(3000) / 16384.0;
    EXPECT_NEAR(p[0], 3.0 + 10.0 * cs, 1e-4);
    EXPECT_NEAR(p[1], 4.0 - 10.0 * 0.5, 1e-4);
}

// A rectangle whose far edge lies past the largest 32-bit coordinate keeps
// that edge where it is: the corners are the rectangle's own, not wrapped
// round to the far negative end.
TEST(RotatedBounds, FarEdgesPastTheLargestCoordinate) {
    struct Case {
        int32_t x, y, w, h;
    } cases[] = {{INT32_MAX - 100, 0, 1000, 10},
                 {0, INT32_MAX - 5, 10, 400},
                 {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
                 {INT32_MIN, INT32_MAX - 1, INT32_MAX, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << " " << c.w << " x " << c.h);
        const double x0 = c.x, y0 = c.y, x1 = (double)c.x + c.w, y1 = (double)c.y + c.h;
        float b[4];
        GetRotatedBounds(c.x, c.y, c.w, c.h, 0.0f, 0.0f, 0, b);
        EXPECT_FLOAT_EQ(b[0], (float)x0);
        EXPECT_FLOAT_EQ(b[1], (float)y0);
        EXPECT_FLOAT_EQ(b[2], (float)x1);
        EXPECT_FLOAT_EQ(b[3], (float)y1);
        // A half turn about the origin: (x, y) goes to (-x, -y).
        GetRotatedBounds(c.x, c.y, c.w, c.h, 0.0f, 0.0f, 18000, b);
        EXPECT_FLOAT_EQ(b[0], (float)-x1);
        EXPECT_FLOAT_EQ(b[1], (float)-y1);
        EXPECT_FLOAT_EQ(b[2], (float)-x0);
        EXPECT_FLOAT_EQ(b[3], (float)-y0);
    }
}

// Bounds beyond the 32-bit range round out to its ends, each on its own side.
TEST(RotatedBounds, RoundingOutHoldsTheEndsOfTheRange) {
    struct Case {
        float in[4];
        int32_t out[4];
    } cases[] = {{{-3e9f, -2147483904.0f, 3e9f, 2147483904.0f}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}},
                 {{-2147483648.0f, 1e38f, 2147483520.0f, -1e38f}, {INT32_MIN, INT32_MAX, 2147483520, INT32_MIN}},
                 {{1e10f, 1e10f, 2e10f, 2e10f}, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}}};
    for (const Case& c : cases) {
        int32_t r[4];
        RoundOutBounds(c.in, r);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], c.out[i]) << c.in[i];
    }
}

// A quarter turn clockwise turns the displayed image clockwise under every
// orientation code and depth, swaps the resolutions and keeps the code.
TEST(Rotate90, TurnsTheDisplayedImageForEveryCodeAndDepth) {
    for (int32_t bits : kDepths)
        for (uint32_t code = 1; code <= 8; ++code) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " code " << code);
            model::Image im = model::Pattern(13, 10, bits, code);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, code), 1);
            b.r.xResolution = 300;
            b.r.yResolution = 150;
            ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
            EXPECT_EQ(b.r.orientation, code);
            EXPECT_EQ(b.r.xResolution, 150);
            EXPECT_EQ(b.r.yResolution, 300);
            model::Image after = model::Read(&b.r);
            EXPECT_TRUE(model::Displayed(after, code) == model::TurnClockwise(model::Displayed(im, code)));
            // The other direction brings the picture back.
            ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
            EXPECT_TRUE(model::Read(&b.r) == im);
        }
}

// Quarter turns of 1- and 4-bit bitmaps whose heights leave a last group of
// every size (13 lines: a group of 8, then 5), both ways, under codes that do
// and do not invert the turn.
TEST(Rotate90, LastGroupsOfEverySize) {
    for (int32_t bits : {1, 2, 4})
        for (int32_t h : {1, 2, 5, 7, 8, 9, 13, 16, 17})
            for (int32_t w : {1, 9, 13})
                for (uint32_t code : {1u, 2u, 6u})
                    for (int32_t d : {1, 0}) {
                        SCOPED_TRACE(testing::Message()
                                     << bits << " bits " << w << " x " << h << " code " << code << " direction " << d);
                        const model::Image im = model::Pattern(w, h, bits, uint32_t(w * 37 + h));
                        Bitmap b;
                        ASSERT_EQ(model::Make(&b.r, im, code), 1);
                        ASSERT_EQ(Rotate90(&b.r, d, 0, 100), 1);
                        ASSERT_EQ(b.r.width, h);
                        ASSERT_EQ(b.r.height, w);
                        model::Image want = model::Displayed(im, code);
                        for (int32_t k = 0; k < (d ? 1 : 3); ++k) want = model::TurnClockwise(want);
                        EXPECT_TRUE(model::Displayed(model::Read(&b.r), code) == want);
                    }
}

TEST(Rotate90, SmallCaseAndTwoTurnsMakeAHalfTurn) {
    // 3 x 2, code 1: the displayed bottom-left pixel becomes the top-left.
    model::Image im = model::Pattern(3, 2, 8);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
    model::Image t = model::Read(&b.r);
    ASSERT_EQ(t.w, 2);
    ASSERT_EQ(t.h, 3);
    EXPECT_EQ(t.at(0, 0), im.at(0, 1));
    EXPECT_EQ(t.at(1, 0), im.at(0, 0));
    ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
    Bitmap half;
    ASSERT_EQ(model::Make(&half.r, im, 1), 1);
    ASSERT_EQ(Rotate180(&half.r, 0, 100), 1);
    EXPECT_TRUE(model::Read(&b.r) == model::Read(&half.r));
}

TEST(Rotate180, OddHeightAndOneLine) {
    for (int32_t bits : kDepths)
        for (int32_t h : {1, 3, 4}) {
            model::Image im = model::Pattern(11, h, bits);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, 1), 1);
            ASSERT_EQ(Rotate180(&b.r, 0, 100), 1);
            model::Image t = model::Read(&b.r);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < 11; ++x) ASSERT_EQ(t.at(x, y), im.at(10 - x, h - 1 - y)) << bits << " " << h;
        }
}

TEST(Rotate, ArgumentErrors) {
    EXPECT_EQ(Rotate90(nullptr, 1, 0, 100), -814);
    EXPECT_EQ(Rotate180(nullptr, 0, 100), -814);
    EXPECT_EQ(RotateBitmap(nullptr, 9000, 1, 0), -814);
    BitmapRecord r{};
    r.structSize = 100;
    EXPECT_EQ(Rotate90(&r, 1, 0, 100), -789);
    EXPECT_EQ(RotateBitmap(&r, 9000, 1, 0), -789);
    EXPECT_EQ(PutTransposedDIB(nullptr, nullptr, 0, 1, 1, 8), -13);
}

TEST(RotateBitmap, FoldsTheOrientationCode) {
    model::Image im = model::Pattern(5, 4, 8);
    {
        // Code 3 turned by 18000 only changes its code to 1.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 3), 1);
        ASSERT_EQ(RotateBitmap(&b.r, 18000, 0, 0), 1);
        EXPECT_EQ(b.r.orientation, 1u);
        EXPECT_TRUE(model::Read(&b.r) == im);
    }
    {
        // Code 6 turned by 0 with flag 1: code 1, the same displayed picture.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 6), 1);
        ASSERT_EQ(RotateBitmap(&b.r, 0, 1, 0), 1);
        EXPECT_EQ(b.r.orientation, 1u);
        EXPECT_TRUE(model::Displayed(model::Read(&b.r), 1) == model::Displayed(im, 6));
    }
    for (int32_t angle : {-9000, 27000, 36000, -36000, 9000}) {
        for (uint32_t code = 1; code <= 8; ++code) {
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, code), 1);
            ASSERT_EQ(RotateBitmap(&b.r, angle, 1, 0), 1) << angle;
            model::Image want = model::Displayed(im, code);
            int32_t quarters = ((angle / 9000) % 4 + 4) % 4;
            for (int32_t k = 0; k < quarters; ++k) want = model::TurnClockwise(want);
            EXPECT_TRUE(model::Displayed(model::Read(&b.r), b.r.orientation) == want) << angle << " " << code;
        }
    }
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    {
        StatusGuard g(Record);
        ASSERT_EQ(RotateBitmap(&b.r, 0, 0, 0), 1);
        EXPECT_EQ(g_reports, (std::vector<int32_t>{0, 100}));
    }
    ASSERT_EQ(RotateBitmap(&b.r, 4500, 1, 0), 1);  // a general turn grows the canvas
    EXPECT_EQ(b.r.width, 6);                       // (5 + 4) x cos 45 degrees + 0.6, truncated
}

TEST(FlipBitmapLines, OddHeightAndOneLineWithProgress) {
    for (int32_t h : {1, 2, 5}) {
        model::Image im = model::Pattern(7, h, 24);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 4), 1);
        StatusGuard g(Record);
        ASSERT_EQ(FlipBitmapLines(&b.r), 1) << h;
        EXPECT_EQ(g_reports.front(), 0);
        EXPECT_EQ(g_reports.back(), 100) << h;
        model::Image t = model::Read(&b.r);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < 7; ++x) ASSERT_EQ(t.at(x, y), im.at(x, h - 1 - y));
        EXPECT_EQ(b.r.orientation, 4u);
    }
    EXPECT_EQ(FlipBitmapLines(nullptr), -2);
}

TEST(FlipAndReverse, ActAsDisplayedAndUndoThemselves) {
    for (int32_t bits : {1, 4, 12, 24})
        for (uint32_t code = 1; code <= 8; ++code) {
            model::Image im = model::Pattern(9, 6, bits, code);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, code), 1);
            model::Image d = model::Displayed(im, code);
            ASSERT_EQ(FlipBitmap(&b.r), 1);
            model::Image f = model::Displayed(model::Read(&b.r), code);
            for (int32_t y = 0; y < d.h; ++y)
                for (int32_t x = 0; x < d.w; ++x) ASSERT_EQ(f.at(x, y), d.at(x, d.h - 1 - y));
            ASSERT_EQ(FlipBitmap(&b.r), 1);
            ASSERT_EQ(ReverseBitmap(&b.r), 1);
            model::Image m = model::Displayed(model::Read(&b.r), code);
            for (int32_t y = 0; y < d.h; ++y)
                for (int32_t x = 0; x < d.w; ++x) ASSERT_EQ(m.at(x, y), d.at(d.w - 1 - x, y));
            ASSERT_EQ(ReverseBitmap(&b.r), 1);
            EXPECT_TRUE(model::Read(&b.r) == im);
        }
    BitmapRecord r{};
    EXPECT_EQ(FlipBitmap(nullptr), -13);
    EXPECT_EQ(ReverseBitmap(nullptr), -13);
    EXPECT_EQ(FlipBitmap(&r), -13);
    r.structSize = 164;
    EXPECT_EQ(ReverseBitmap(&r), -2);
}

TEST(ReverseBitmapLines, CallbackStopChangesNothing) {
    model::Image im = model::Pattern(9, 6, 8);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    StatusGuard g(StopAtOnce);
    EXPECT_EQ(ReverseBitmapLines(&b.r), 0);
    EXPECT_TRUE(model::Read(&b.r) == im);
}

TEST(OrientationCodes, TurnsFlipsAndMirrors) {
    BitmapRecord r{};
    r.structSize = 164;
    struct {
        uint32_t from;
        int32_t degrees;
        int32_t result;
        uint32_t to;
    } cases[] = {{1, -90, 1, 8}, {1, 450, 1, 6}, {1, 45, -13, 1}, {1, 180, 1, 3},
                 {4, 90, 1, 5},  {7, 0, 1, 7},   {8, 270, 1, 3}};
    for (auto& c : cases) {
        r.orientation = c.from;
        EXPECT_EQ(RotateOrientation(&r, c.degrees), c.result) << c.from << " " << c.degrees;
        EXPECT_EQ(r.orientation, c.to) << c.from << " " << c.degrees;
    }
    for (uint32_t code = 1; code <= 8; ++code) {
        r.orientation = code;
        ASSERT_EQ(FlipOrientation(&r), 1);
        EXPECT_NE(r.orientation, code);
        ASSERT_EQ(FlipOrientation(&r), 1);
        EXPECT_EQ(r.orientation, code);
        ASSERT_EQ(ReverseOrientation(&r), 1);
        ASSERT_EQ(ReverseOrientation(&r), 1);
        EXPECT_EQ(r.orientation, code);
    }
    r.orientation = 9;
    EXPECT_EQ(FlipOrientation(&r), 1);
    EXPECT_EQ(r.orientation, 9u);
    EXPECT_EQ(TurnOrientation90(0), -13);
    EXPECT_EQ(TurnOrientation90(8), 1);
    r.structSize = 0;
    EXPECT_EQ(RotateOrientation(&r, 90), -789);
}

// Every code's partner under each code turn, and the answers for a missing
// record: the bare code turns answer -2 or -13 as each is made, the public
// forms -13, then -789 for a wrong size word.
TEST(OrientationCodes, PartnersAndRefusals) {
    const uint32_t flip[9] = {0, 4, 3, 2, 1, 8, 7, 6, 5};
    const uint32_t reverse[9] = {0, 2, 1, 4, 3, 6, 5, 8, 7};
    const uint32_t turn[9] = {0, 6, 7, 8, 5, 2, 3, 4, 1};
    BitmapRecord r{};
    r.structSize = 164;
    for (uint32_t code = 1; code <= 8; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(TurnOrientation90((int32_t)code), (int32_t)turn[code]);
        r.orientation = code;
        ASSERT_EQ(FlipOrientation(&r), 1);
        EXPECT_EQ(r.orientation, flip[code]);
        r.orientation = code;
        ASSERT_EQ(FlipOrientationCode(&r), 1);
        EXPECT_EQ(r.orientation, flip[code]);
        r.orientation = code;
        ASSERT_EQ(ReverseOrientation(&r), 1);
        EXPECT_EQ(r.orientation, reverse[code]);
        r.orientation = code;
        ASSERT_EQ(ReverseOrientationCode(&r), 1);
        EXPECT_EQ(r.orientation, reverse[code]);
        for (int32_t quarters = 0; quarters < 4; ++quarters) {
            uint32_t want = code;
            for (int32_t k = 0; k < quarters; ++k) want = turn[want];
            r.orientation = code;
            ASSERT_EQ(RotateOrientationCode(&r, 90 * quarters), 1);
            EXPECT_EQ(r.orientation, want) << quarters;
        }
    }
    EXPECT_EQ(TurnOrientation90(9), -13);
    EXPECT_EQ(TurnOrientation90(-1), -13);
    r.orientation = 9;
    EXPECT_EQ(ReverseOrientation(&r), 1);
    EXPECT_EQ(r.orientation, 9u);
    EXPECT_EQ(FlipOrientationCode(nullptr), -2);
    EXPECT_EQ(ReverseOrientationCode(nullptr), -2);
    EXPECT_EQ(RotateOrientationCode(nullptr, 90), -13);
    EXPECT_EQ(FlipOrientation(nullptr), -13);
    EXPECT_EQ(ReverseOrientation(nullptr), -13);
    EXPECT_EQ(RotateOrientation(nullptr, 90), -13);
    r.structSize = 100;
    r.orientation = 1;
    EXPECT_EQ(FlipOrientation(&r), -789);
    EXPECT_EQ(ReverseOrientation(&r), -789);
    EXPECT_EQ(r.orientation, 1u);
}

// The answers for a record without pixels: the stored-line operations and
// the turn by any angle say -2, the displayed flip -13, and the mirror -2
// from its line operation once the size word is right.
TEST(FlipsAndTurns, RecordsWithoutPixels) {
    EXPECT_EQ(ReverseBitmapLines(nullptr), -2);
    EXPECT_EQ(RotateBitmapEx(nullptr, 1000, 0, 0, 0, 100, 0.0f, 0.0f), -2);
    BitmapRecord r{};
    ASSERT_EQ(InitBitmapHandle(&r, 164, 6, 4, 8), 1);
    ASSERT_EQ(r.flags & BF_ALLOCATED, 0u);
    EXPECT_EQ(FlipBitmapLines(&r), -2);
    EXPECT_EQ(ReverseBitmapLines(&r), -2);
    EXPECT_EQ(FlipBitmap(&r), -13);
    EXPECT_EQ(ReverseBitmap(&r), -2);
    for (int32_t angle : {1000, 9000, 18000, 0})
        for (uint32_t flags : {0u, 1u, 8u}) {
            EXPECT_EQ(RotateBitmapEx(&r, angle, flags, 0, 0, 100, 3.0f, 2.0f), -2) << angle << " " << flags;
            EXPECT_EQ(RotateBitmap(&r, angle, flags, 0), -2) << angle << " " << flags;
        }
    EXPECT_EQ(r.width, 6);
    EXPECT_EQ(r.height, 4);
}

// The code turns show the same picture as moving the pixels.
TEST(OrientationCodes, MatchPixelMoves) {
    model::Image im = model::Pattern(6, 4, 8);
    for (uint32_t code = 1; code <= 8; ++code) {
        Bitmap moved, coded;
        ASSERT_EQ(model::Make(&moved.r, im, code), 1);
        ASSERT_EQ(model::Make(&coded.r, im, code), 1);
        ASSERT_EQ(RotateBitmap(&moved.r, 9000, 1, 0), 1);
        ASSERT_EQ(RotateOrientation(&coded.r, 90), 1);
        EXPECT_TRUE(model::Displayed(model::Read(&moved.r), moved.r.orientation) ==
                    model::Displayed(model::Read(&coded.r), coded.r.orientation))
            << code;
        ASSERT_EQ(FlipBitmap(&moved.r), 1);
        ASSERT_EQ(FlipOrientation(&coded.r), 1);
        ASSERT_EQ(ReverseBitmap(&moved.r), 1);
        ASSERT_EQ(ReverseOrientation(&coded.r), 1);
        EXPECT_TRUE(model::Displayed(model::Read(&moved.r), moved.r.orientation) ==
                    model::Displayed(model::Read(&coded.r), coded.r.orientation))
            << code;
    }
}

TEST(PutTransposedDIB, BothDirectionsAndDepths) {
    for (uint32_t bits : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 16u, 24u, 32u, 48u, 64u})
        for (int32_t bottomUp : {0, 1})
            for (uint32_t R : {1u, 7u, 10u, 17u}) {
                const uint32_t n = R == 7 ? 1 : 13;
                model::Image rows = model::Pattern((int32_t)n, (int32_t)R, (int32_t)bits, bits + bottomUp);
                uint32_t rowBytes = (n * bits + 31) / 32 * 4, lineBytes = (R * bits + 31) / 32 * 4;
                std::vector<uint8_t> src(rowBytes * R, 0), dst(lineBytes * n + 4, 0xEE);
                for (uint32_t y = 0; y < R; ++y)
                    for (uint32_t x = 0; x < n; ++x) model::Set(&src[y * rowBytes], x, (int32_t)bits, rows.at(x, y));
                ASSERT_EQ(PutTransposedDIB(src.data(), dst.data(), bottomUp, n, R, bits), 1);
                for (uint32_t r = 0; r < R; ++r)
                    for (uint32_t c = 0; c < n; ++c) {
                        uint32_t line = bottomUp ? c : n - 1 - c, col = bottomUp ? R - 1 - r : r;
                        ASSERT_EQ(model::Get(&dst[line * lineBytes], col, (int32_t)bits), rows.at(c, r))
                            << bits << " " << bottomUp << " " << r << " " << c;
                    }
                EXPECT_EQ(dst[lineBytes * n], 0xEE);  // nothing written past the lines
            }
}

// A half turn of DIB-aligned rows: destination row h - 1 - y holds source row
// y reversed, at every depth; the padding bytes of a row are the row's own.
TEST(RotateDIB180, EveryDepthAgainstAModel) {
    for (uint32_t bits : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 16u, 24u, 32u, 48u, 64u})
        for (uint32_t w : {1u, 5u, 13u})
            for (uint32_t h : {1u, 2u, 7u}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << w << " x " << h);
                model::Image im = model::Pattern((int32_t)w, (int32_t)h, (int32_t)bits, bits * 31 + w + h);
                const uint32_t rowBytes = (w * bits + 31) / 32 * 4;
                std::vector<uint8_t> src(rowBytes * h, 0), dst(rowBytes * h + 4, 0xEE);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) model::Set(&src[y * rowBytes], x, (int32_t)bits, im.at(x, y));
                const std::vector<uint8_t> before = src;
                ASSERT_EQ(RotateDIB180(src.data(), dst.data(), w, h, bits), 1);
                EXPECT_EQ(src, before);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x)
                        ASSERT_EQ(model::Get(&dst[(h - 1 - y) * rowBytes], w - 1 - x, (int32_t)bits), im.at(x, y))
                            << x << ", " << y;
                for (uint32_t i = rowBytes * h; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);
            }
    std::vector<uint8_t> rows(16, 0x5A), out(16, 0xEE);
    EXPECT_EQ(RotateDIB180(nullptr, out.data(), 2, 2, 8), -13);
    EXPECT_EQ(RotateDIB180(rows.data(), nullptr, 2, 2, 8), -13);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
    // A transposition with either buffer missing writes nothing.
    EXPECT_EQ(PutTransposedDIB(rows.data(), nullptr, 0, 2, 2, 8), -13);
    EXPECT_EQ(PutTransposedDIB(nullptr, out.data(), 1, 2, 2, 8), -13);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
}

// Bitmaps kept in a temporary file turn through the same column writes.
TEST(Rotate90, DiskStorage) {
    for (int32_t bits : kDepths) {
        model::Image im = model::Pattern(11, 9, bits, 3);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1, 128), 1);
        ASSERT_EQ(b.r.flags & 0x4u, 0x4u);
        ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1) << bits;
        EXPECT_EQ(b.r.flags & 0x4u, 0x4u);
        EXPECT_TRUE(model::Read(&b.r) == model::TurnClockwise(im)) << bits;
    }
}

// Palette bitmaps whose palette holds fewer entries than the depth allows
// (none, one, three) or more (256 at 4 bits), with pixels over every index.
// The entries lie at the very end of readable memory, so a read past them
// faults; every operation that reads a palette runs without a fault, and the
// colours of a depth change to 24 bits are the entries, black past them.
namespace {

struct ShortPaletteBitmap {
    BitmapRecord r{};
    FencedBytes entries;
    ShortPaletteBitmap(int32_t w, int32_t h, int32_t bits, uint32_t colours, uint32_t seed)
        : entries(colours ? colours * 4 : 4) {
        if (InitBitmapHandle(&r, 164, w, h, bits) != 1 || AllocateBitmap(&r, BMT_CONVENTIONAL) != 1) return;
        model::Write(&r, model::Pattern(w, h, bits, seed));
        RGBQUAD* p = entries.as<RGBQUAD>();
        for (uint32_t i = 0; i < colours; ++i)
            p[i] = RGBQUAD{uint8_t(40 + 13 * i), uint8_t(200 - 7 * i), uint8_t(90 + 29 * i), 0};
        r.colors = colours;
        r.palette = colours ? p : nullptr;
    }
    ~ShortPaletteBitmap() {
        r.palette = nullptr;  // not a global block
        FreeBitmap(&r);
    }
    const RGBQUAD* colour(uint64_t index) const {
        static const RGBQUAD black{0, 0, 0, 0};
        return index < r.colors ? entries.as<RGBQUAD>() + index : &black;
    }
};

// A record sharing the bitmap's palette with storage of its own, for the
// operations that work in place; it lets go of the palette before it is freed.
struct SharingCopy {
    BitmapRecord r{};
    int32_t made;
    explicit SharingCopy(BitmapRecord* source) {
        made = ChangeOrientationCore(&r, source, 164, source->orientation, 1);
    }
    ~SharingCopy() {
        r.palette = nullptr;
        FreeBitmap(&r);
    }
};

}  // namespace

TEST(ShortPalettes, NoOperationReadsPastTheEntries) {
    struct Case {
        int32_t bits;
        uint32_t colours;
    };
    const Case cases[] = {{1, 0}, {1, 1}, {3, 3}, {4, 0}, {4, 1}, {4, 3}, {4, 256}, {8, 0}, {8, 1}, {8, 3}, {7, 3}};
    for (const Case& c : cases)
        for (const int32_t w : {1, 7, 33}) {
            const int32_t h = 3;
            SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.colours << " entries, width " << w);
            auto run = [&](const char* what, const std::function<int32_t(ShortPaletteBitmap&)>& op) {
                ShortPaletteBitmap b(w, h, c.bits, c.colours, uint32_t(w * 7 + c.colours));
                ASSERT_TRUE(b.r.flags & BF_ALLOCATED);
                int32_t rc = 0;
                uintptr_t at = 0;
                EXPECT_TRUE(RunsWithoutFault([&] { rc = op(b); }, &at)) << what << " faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, 1) << what;
            };
            // Depth changes: to 24 bits against the entries, and onto palettes
            // and gray with every palette kind and with and without dithering.
            run("to 24 bits", [&](ShortPaletteBitmap& b) {
                TestBitmap d;
                const int32_t rc =
                    ChangeBitmapDepth(&b.r, d.get(), 164, 24, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr);
                if (rc != 1) return rc;
                const model::Image in = model::Read(&b.r), out = model::Read(d.get());
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        const RGBQUAD* e = b.colour(in.at(x, y));
                        const uint64_t want = e->rgbBlue | uint32_t(e->rgbGreen) << 8 | uint32_t(e->rgbRed) << 16;
                        EXPECT_EQ(out.at(x, y), want) << x << "," << y;
                    }
                return rc;
            });
            for (const int32_t bits : {1, 4, 8})
                for (const uint32_t kind :
                     {uint32_t(PK_OPTIMISED), uint32_t(PK_FIXED), uint32_t(PK_NO_OPTIMISER_TABLE)})
                    for (const uint32_t method : {0u, 1u, 2u})
                        run("to a palette", [&](ShortPaletteBitmap& b) {
                            TestBitmap d;
                            const uint32_t flags = kind | DEPTH_DITHER(method);
                            const int32_t rc = ChangeBitmapDepth(&b.r, d.get(), 164, bits, flags, nullptr, nullptr, 0,
                                                                 nullptr, nullptr);
                            if (rc == 1) {
                                for (const uint64_t v : model::Read(d.get()).px) EXPECT_LT(v, d->colors);
                            }
                            return rc;
                        });
            run("to 16-bit gray", [&](ShortPaletteBitmap& b) {
                TestBitmap d;
                return ChangeBitmapDepth(&b.r, d.get(), 164, 16, DF_GRAY, nullptr, nullptr, 0, nullptr, nullptr);
            });
            // Resizing by every method, into a bitmap of the same depth and
            // through the stream (which dithers back onto the source's entries
            // and so refuses a source without any).
            for (const uint32_t flags : {0u, uint32_t(RZ_RESAMPLE), uint32_t(RZ_CUBIC)})
                for (const auto& size : {std::pair<int32_t, int32_t>{1, 1}, {2 * w + 1, 5}}) {
                    run("resize", [&](ShortPaletteBitmap& b) {
                        TestBitmap d;
                        if (InitBitmapHandle(d.get(), 164, size.first, size.second, c.bits) != 1 ||
                            AllocateBitmap(d.get(), BMT_CONVENTIONAL) != 1 || SetGrayPalette(d.get()) != 1)
                            return -100;
                        return ResizeBitmapInto(&b.r, d.get(), flags);
                    });
                    run("stream", [&](ShortPaletteBitmap& b) {
                        ResampleStreamContext* s = nullptr;
                        const uint32_t method = flags == RZ_RESAMPLE ? SF_LINEAR : flags == RZ_CUBIC ? SF_CUBIC : 0u;
                        for (const int32_t bits : {0, 24}) {
                            int32_t rc = StartResampleStream(&b.r, size.first, size.second, bits, nullptr, 0, method,
                                                             nullptr, nullptr, &s);
                            if (rc != 1) {
                                if (bits == 0 && c.colours == 0) continue;
                                return rc;
                            }
                            std::vector<uint8_t> out(size_t(size.first) * 3 + 8);
                            for (int32_t y = 0; y < size.second && rc == 1; ++y)
                                rc = GetResampledRow(s, out.data(), y, 0, uint32_t(out.size()));
                            EndResampleStream(s);
                            if (rc != 1) return rc;
                        }
                        return 1;
                    });
                }
            // In place on a copy that shares the entries.
            for (const uint32_t flags : {0u, uint32_t(RF_FIT | RF_BILINEAR), uint32_t(RF_CUBIC)})
                run("rotate", [&](ShortPaletteBitmap& b) {
                    SharingCopy copy(&b.r);
                    return copy.made != 1 ? copy.made : RotateBitmap(&copy.r, 3000, flags, 0x00FFFFFF);
                });
            run("shear", [&](ShortPaletteBitmap& b) {
                SharingCopy copy(&b.r);
                return copy.made != 1 ? copy.made : ShearBitmap(&copy.r, 2000, 1, 0x00808080);
            });
            run("fill", [&](ShortPaletteBitmap& b) { return FillBitmapWithColor(&b.r, 0x00123456); });
            run("turned copy", [&](ShortPaletteBitmap& b) {
                TestBitmap d;
                return ChangeBitmapOrientation(d.get(), &b.r, 164, 6);
            });
        }
}

// Palettes a caller hands in with as many entries as it says and no more,
// at the very end of readable memory: the depth change with a given palette,
// the thread's table or an optimised template, and the resample stream onto
// an output palette read no entry past the count, and every index written
// names one of those entries.
TEST(ShortPalettes, GivenPalettesAreReadToTheirCount) {
    for (const int32_t sourceBits : {4, 8, 24})
        for (const uint32_t n : {1u, 3u, 16u, 200u})
            for (const int32_t bits : {1, 4, 8})
                for (const int32_t w : {1, 9}) {
                    SCOPED_TRACE(testing::Message()
                                 << sourceBits << " to " << bits << " bits, " << n << " entries, width " << w);
                    FencedBytes entries(n * 4);
                    RGBQUAD* pal = entries.as<RGBQUAD>();
                    for (uint32_t i = 0; i < n; ++i)
                        pal[i] = RGBQUAD{uint8_t(i * 11), uint8_t(i * 3), uint8_t(255 - i), 0};
                    TestBitmap s;
                    ASSERT_EQ(InitBitmapHandle(s.get(), 164, w, 3, sourceBits), 1);
                    ASSERT_EQ(AllocateBitmap(s.get(), BMT_CONVENTIONAL), 1);
                    if (sourceBits <= 8) {
                        ASSERT_EQ(SetGrayPalette(s.get()), 1);
                    }
                    model::Write(s.get(), model::Pattern(w, 3, sourceBits, n));
                    const uint32_t writable = n < (1u << bits) ? n : 1u << bits;
                    for (const uint32_t kind : {uint32_t(PK_GIVEN), uint32_t(PK_GIVEN | PK_THREAD_TABLE), 0u})
                        for (const uint32_t method : {0u, 1u, 7u}) {
                            int32_t rc = 0;
                            uintptr_t at = 0;
                            EXPECT_TRUE(RunsWithoutFault(
                                [&] {
                                    TestBitmap d;
                                    rc = ChangeBitmapDepth(s.get(), d.get(), 164, bits, kind | DEPTH_DITHER(method),
                                                           pal, nullptr, n, nullptr, nullptr);
                                    if (rc != 1) return;
                                    const uint32_t limit = kind == 0 ? d->colors : writable;
                                    for (const uint64_t v : model::Read(d.get()).px) EXPECT_LT(v, limit);
                                },
                                &at))
                                << "depth change, kind " << kind << ", faulted at 0x" << std::hex << at;
                            EXPECT_EQ(rc, 1) << "kind " << kind << ", method " << method;
                        }
                    for (const uint32_t flags : {0u, uint32_t(SF_LINEAR), uint32_t(SF_CUBIC)}) {
                        int32_t rc = 0;
                        uintptr_t at = 0;
                        EXPECT_TRUE(RunsWithoutFault(
                            [&] {
                                ResampleStreamContext* c = nullptr;
                                rc = StartResampleStream(s.get(), 2 * w + 1, 4, bits, pal, n, flags, nullptr, nullptr,
                                                         &c);
                                if (rc != 1) return;
                                std::vector<uint8_t> out(16);
                                for (int32_t y = 0; y < 4 && rc == 1; ++y) {
                                    rc = GetResampledRow(c, out.data(), y, 0, uint32_t(out.size()));
                                    for (int32_t x = 0; x < 2 * w + 1 && bits < 8; ++x)
                                        EXPECT_LT(model::Get(out.data(), uint32_t(x), bits), writable);
                                }
                                EndResampleStream(c);
                            },
                            &at))
                            << "stream faulted at 0x" << std::hex << at;
                        EXPECT_EQ(rc, 1) << "stream flags " << flags;
                    }
                }
}
