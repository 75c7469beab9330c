// Shear as displayed: against a model of the line offsets on the displayed
// picture, the worked cases, and refusals and stops that leave the bitmap as
// it was.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "status_recorder.h"
#include "storage_kinds.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace {

using model::Bitmap;
using model::Image;

// Offsets of the k-th line taken, in pixels: q per line and one more
// whenever the carried remainder exceeds the denominator.
std::vector<int64_t> Offsets(int32_t angle, int32_t lines, int64_t* total) {
    const int32_t a = angle < 0 ? -angle : angle;
    const int64_t n = GetSineTable()[a], d = GetSineTable()[9000 - a];
    std::vector<int64_t> o((size_t)lines);
    int64_t at = 0, carry = 0;
    for (int32_t k = 0; k < lines; ++k) {
        o[(size_t)k] = at;
        at += n / d;
        carry += n % d;
        if (carry > d) {
            carry -= d;
            ++at;
        }
    }
    *total = n * lines / d;
    return o;
}

// The stored image that shows `shown` under `code`.
Image StoredFor(const Image& shown, uint32_t code) {
    const bool swap = code >= 5;
    Image s;
    s.bits = shown.bits;
    s.w = swap ? shown.h : shown.w;
    s.h = swap ? shown.w : shown.h;
    s.px.assign(shown.px.size(), 0);
    // Displayed() of a stored image of marked pixels tells where each goes.
    Image marks = s;
    marks.bits = 64;
    for (size_t i = 0; i < marks.px.size(); ++i) marks.px[i] = i;
    const Image where = model::Displayed(marks, code);
    for (int32_t y = 0; y < where.h; ++y)
        for (int32_t x = 0; x < where.w; ++x) s.px[(size_t)where.at(x, y)] = shown.at(x, y);
    return s;
}

Image Mirrored(const Image& a) {
    Image m = a;
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) m.at(x, y) = a.at(a.w - 1 - x, y);
    return m;
}

Image TurnedBack(const Image& a) {  // a quarter turn counter-clockwise
    Image t = model::TurnClockwise(model::TurnClockwise(model::TurnClockwise(a)));
    return t;
}

// The shear by its definition on stored lines: the k-th line taken (from
// line 0 for codes 3, 4, 5 and 7, else from the last) moves o(k) pixels
// along the wider line; a vertical shear between quarter turns, a negative
// angle between mirrors, both as displayed.
Image ModelShear(const Image& stored, uint32_t code, int32_t angle, bool horizontal, uint64_t fill) {
    if (code >= 5) horizontal = !horizontal;
    Image s = stored;
    if (!horizontal) s = StoredFor(model::TurnClockwise(model::Displayed(s, code)), code);
    if (angle < 0) s = StoredFor(Mirrored(model::Displayed(s, code)), code);
    int64_t total;
    const std::vector<int64_t> o = Offsets(angle, s.h, &total);
    Image r;
    r.bits = s.bits;
    r.w = s.w + (int32_t)total;
    r.h = s.h;
    r.px.assign((size_t)r.w * r.h, fill);
    const bool fromTop = code == 3 || code == 4 || code == 5 || code == 7;
    for (int32_t k = 0; k < s.h; ++k) {
        const int32_t line = fromTop ? k : s.h - 1 - k;
        for (int32_t x = 0; x < s.w; ++x) r.at((int32_t)o[(size_t)k] + x, line) = s.at(x, line);
    }
    if (angle < 0) r = StoredFor(Mirrored(model::Displayed(r, code)), code);
    if (!horizontal) r = StoredFor(TurnedBack(model::Displayed(r, code)), code);
    return r;
}

uint64_t FillOf(BitmapRecord* b, KernelColor colour) {
    uint8_t px[16] = {0};
    FillLineWithColor(b, colour, px, 1);
    return model::Get(px, 0, b->bitsPerPixel);
}

}  // namespace

// Every depth and orientation code, both directions and signs, in memory
// and in a temporary file.
TEST(ShearBitmap, EveryDepthCodeDirectionAndSignMatchesTheDefinition) {
    for (int32_t bits : {1, 2, 3, 4, 8, 12, 16, 24, 48})
        for (uint32_t code = 1; code <= 8; ++code)
            for (int32_t horizontal : {1, 0})
                for (int32_t angle : {2000, -3100, 4500})
                    for (uint32_t type : {1u, 128u}) {
                        SCOPED_TRACE(testing::Message() << "bits " << bits << " code " << code << " horizontal "
                                                        << horizontal << " angle " << angle << " type " << type);
                        const Image im = model::Pattern(13, 7, bits, code * 3 + (uint32_t)bits);
                        Bitmap b;
                        ASSERT_EQ(model::Make(&b.r, im, code, type), 1);
                        const KernelColor colour = bits <= 8 ? 0x01000001u : 0x00808080u;
                        const uint64_t fill = FillOf(&b.r, colour);
                        ASSERT_EQ(ShearBitmap(&b.r, angle, horizontal, colour), 1);
                        EXPECT_EQ(b.r.orientation, code);
                        EXPECT_EQ((b.r.flags & BF_DISK) != 0, type == 128);
                        const Image want = ModelShear(im, code, angle, horizontal != 0, fill);
                        ASSERT_TRUE(model::Read(&b.r) == want);
                    }
}

// Tiles, run-length lines and strips, and the depths of 32 and 64 bits and
// of 5 and 7 bits: the same definition. A horizontal shear keeps the storage
// kind (run-length lines stay run-length, the uncovered area taking the fill
// bit); a vertical one has the kind its quarter turns give.
TEST(ShearBitmap, EveryStorageKindMatchesTheDefinition) {
    for (int32_t bits : {1, 5, 7, 12, 24, 32, 64})
        for (int kind = 0; kind < 6; ++kind)
            for (uint32_t code : {1u, 3u, 6u})
                for (int32_t horizontal : {1, 0})
                    for (int32_t angle : {2000, -4500}) {
                        if (!kinds::Serves(kind, bits)) continue;
                        SCOPED_TRACE(testing::Message() << "bits " << bits << " " << kinds::kNames[kind] << " code "
                                                        << code << " horizontal " << horizontal << " angle " << angle);
                        const Image im = model::Pattern(21, 9, bits, code + (uint32_t)bits);
                        Bitmap b;
                        ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                        const uint32_t storage = b.r.flags & (BF_RUNLENGTH | BF_STRIPS);
                        const KernelColor colour = bits <= 8 ? 0x01000001u : 0x00808080u;
                        const uint64_t fill = FillOf(&b.r, colour);
                        ASSERT_EQ(ShearBitmap(&b.r, angle, horizontal, colour), 1);
                        EXPECT_EQ(b.r.orientation, code);
                        const bool stored = (code >= 5) != (horizontal != 0);  // sheared along the stored lines
                        if (stored) {
                            EXPECT_EQ(b.r.flags & (BF_RUNLENGTH | BF_STRIPS), storage);
                        }
                        ASSERT_TRUE(model::Read(&b.r) == ModelShear(im, code, angle, horizontal != 0, fill));
                    }
}

TEST(ShearBitmap, WorkedCases) {
    const Image im = model::Pattern(10, 4, 8, 1);
    {
        // 4500 on 10 x 4, orientation 4: 14 x 4, the bottom line at 0..9 and
        // the top line at 3..12; column 13 is fill everywhere.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 4), 1);
        ASSERT_EQ(ShearBitmap(&b.r, 4500, 1, 0x010000FF), 1);
        ASSERT_EQ(b.r.width, 14);
        const Image shown = model::Displayed(model::Read(&b.r), 4), before = model::Displayed(im, 4);
        for (int32_t x = 0; x < 10; ++x) {
            EXPECT_EQ(shown.at(x, 3), before.at(x, 3));
            EXPECT_EQ(shown.at(x + 3, 0), before.at(x, 0));
        }
        for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(shown.at(13, y), 0xFFu);
    }
    {
        // -4500 leans the other way: the top line at 1..10, the bottom at 4..13.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 4), 1);
        ASSERT_EQ(ShearBitmap(&b.r, -4500, 1, 0x010000FF), 1);
        const Image shown = model::Displayed(model::Read(&b.r), 4), before = model::Displayed(im, 4);
        for (int32_t x = 0; x < 10; ++x) {
            EXPECT_EQ(shown.at(x + 1, 0), before.at(x, 0));
            EXPECT_EQ(shown.at(x + 4, 3), before.at(x, 3));
        }
        for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(shown.at(0, y), 0xFFu);
    }
    {
        // Vertically 4500 on 10 x 4 gives 10 x 14; at 20 degrees 100 lines
        // grow by 36; angle 0 keeps size and pixels.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        ASSERT_EQ(ShearBitmap(&b.r, 4500, 0, 0x010000FF), 1);
        EXPECT_EQ(b.r.width, 10);
        EXPECT_EQ(b.r.height, 14);
        // Columns move down the further right they are: the rightmost by the
        // whole growth, the leftmost by one (its offset is 9 of 10).
        const Image shown = model::Displayed(model::Read(&b.r), 1), before = model::Displayed(im, 1);
        for (int32_t y = 0; y < 4; ++y) {
            EXPECT_EQ(shown.at(9, y + 10), before.at(9, y));
            EXPECT_EQ(shown.at(0, y + 1), before.at(0, y));
        }
        EXPECT_EQ(shown.at(0, 0), 0xFFu);
        Bitmap tall;
        ASSERT_EQ(model::Make(&tall.r, model::Pattern(5, 100, 1), 1), 1);
        ASSERT_EQ(ShearBitmap(&tall.r, 2000, 1, 0), 1);
        EXPECT_EQ(tall.r.width, 41);
        Bitmap same;
        ASSERT_EQ(model::Make(&same.r, im, 1), 1);
        ASSERT_EQ(ShearBitmap(&same.r, 0, 1, 0), 1);
        EXPECT_TRUE(model::Read(&same.r) == im);
    }
    {
        // A right angle is refused and nothing changes.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        EXPECT_EQ(ShearBitmap(&b.r, 9000, 1, 0), -13);
        EXPECT_EQ(ShearBitmap(&b.r, -9000, 0, 0), -13);
        EXPECT_TRUE(model::Read(&b.r) == im);
        EXPECT_EQ(ShearBitmap(nullptr, 100, 1, 0), -2);
    }
}

// A sheared line longer than 32768 bytes is refused with -11, and the turn
// and mirror made before the check are undone: the bitmap is byte for byte
// as it was, its orientation code included.
TEST(ShearBitmap, LineLimitRefusalLeavesTheBitmapAsItWas) {
    struct Case {
        int32_t w, h, angle, horizontal;
        uint32_t code;
    } cases[] = {{13, 7, 8999, 1, 1}, {13, 7, -8999, 1, 6}, {13, 7, 8999, 0, 1}, {13, 7, -8999, 0, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " angle " << c.angle << " code " << c.code);
        const Image im = model::Pattern(c.w, c.h, 24, 3);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, c.code), 1);
        // At 89.99 degrees each line moves on by 5461 pixels.
        EXPECT_EQ(ShearBitmap(&b.r, c.angle, c.horizontal, 0), -11);
        EXPECT_EQ(b.r.orientation, c.code);
        EXPECT_TRUE(model::Read(&b.r) == im);
    }
    // The worked case: 10,000 x 2,000 at 24 bits would need 36,000 bytes.
    Bitmap big;
    ASSERT_EQ(InitBitmapHandle(&big.r, 164, 10000, 2000, 24), 1);
    ASSERT_EQ(AllocateBitmap(&big.r, 1), 1);
    big.r.orientation = 1;
    EXPECT_EQ(ShearBitmap(&big.r, 4500, 1, 0), -11);
    EXPECT_EQ(big.r.width, 10000);
    // At the limit: (new width x bits) / 8, truncated, may reach 32768 bytes
    // and no more. Two lines at 45 degrees widen by 2.
    struct Edge {
        int32_t w, bits;
        bool fits;
    } edges[] = {{10920, 24, true},  {10921, 24, false}, {262149, 1, true},
                 {262150, 1, false}, {16382, 16, true},  {16383, 16, false}};
    for (const Edge& e : edges) {
        SCOPED_TRACE(testing::Message() << e.w << " pixels of " << e.bits << " bits");
        Bitmap edge;
        ASSERT_EQ(InitBitmapHandle(&edge.r, 164, e.w, 2, e.bits), 1);
        ASSERT_EQ(AllocateBitmap(&edge.r, 1), 1);
        EXPECT_EQ(ShearBitmap(&edge.r, 4500, 1, 0), e.fits ? 1 : -11);
        EXPECT_EQ(edge.r.width, e.fits ? e.w + 2 : e.w);
    }
}

// Progress: the quarter turn 0..20, the mirror 5, the lines, the mirror back
// 5 and the turn back to 100; a stop during the lines leaves the bitmap as
// it was.
TEST(ShearBitmap, ProgressAndStop) {
    const Image im = model::Pattern(9, 60, 8, 5);
    {
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        progress::StatusGuard cb(progress::Record);
        ASSERT_EQ(ShearBitmap(&b.r, -2000, 0, 0), 1);
        ASSERT_FALSE(progress::g_reports.empty());
        EXPECT_EQ(progress::g_reports.front(), 0);
        EXPECT_EQ(progress::g_reports.back(), 100);
        EXPECT_NE(std::find(progress::g_reports.begin(), progress::g_reports.end(), 25), progress::g_reports.end());
        EXPECT_NE(std::find(progress::g_reports.begin(), progress::g_reports.end(), 80), progress::g_reports.end());
        for (size_t i = 1; i < progress::g_reports.size(); ++i)
            EXPECT_GE(progress::g_reports[i], progress::g_reports[i - 1]);
    }
    for (int32_t horizontal : {1, 0})
        for (uint32_t code : {1u, 3u, 6u}) {
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, code), 1);
            progress::StopGuard cb(50);
            EXPECT_EQ(ShearBitmap(&b.r, -2000, horizontal, 0), 0);
            EXPECT_EQ(b.r.orientation, code);
            EXPECT_TRUE(model::Read(&b.r) == im) << horizontal << " " << code;
        }
}

// A source line that cannot be read ends the shear with the read's code.
TEST(ShearBitmap, ReadFailureIsReturned) {
    const Image im = model::Pattern(9, 6, 8, 5);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1, 128), 1);
    int32_t r;
    {
        SwappedFile writeOnly(&b.r, VORN_OPEN_WRITE | VORN_OPEN_CREATE);
        ASSERT_TRUE(writeOnly.Ready());
        r = ShearBitmap(&b.r, 2000, 1, 0);
    }
    EXPECT_EQ(r, -7);
    EXPECT_TRUE(model::Read(&b.r) == im);
}

// A shear stopped half way or short of a heap block, in every storage kind,
// horizontal and vertical, by positive and negative angles: the bitmap
// displays the picture it had, in the storage kind it had.

// A shear stopped half way or short of a heap block, in every storage kind,
// horizontal and vertical, by positive and negative angles: the bitmap
// displays the picture it had; a horizontal one keeps its storage kind (the
// quarter turns of a vertical one give small compressed bitmaps plain
// storage, and new bitmaps take the storage the memory thresholds give).
TEST(ShearBitmap, StoppedOrFailedShearLeavesEveryStorageKindAsItWas) {
    const uint32_t kindFlags = BF_RUNLENGTH | BF_STRIPS | BF_TILES | BF_DISK;
    int32_t refusals = 0;
    for (int kind = kinds::kPlain; kind <= kinds::kStrips; ++kind)
        for (int32_t bits : {1, 24}) {
            if (!kinds::Serves(kind, bits)) continue;
            for (uint32_t code : {1u, 4u})
                for (int32_t horizontal : {1, 0})
                    for (int32_t angle : {2000, -3000}) {
                        SCOPED_TRACE(testing::Message() << kinds::kNames[kind] << " bits " << bits << " code " << code
                                                        << " horizontal " << horizontal << " angle " << angle);
                        const Image im = model::Pattern(17, 11, bits, code + (uint32_t)bits);
                        const Image shown = model::Displayed(im, code);
                        Bitmap b;
                        ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                        const uint32_t storage = b.r.flags & kindFlags;
                        int32_t r;
                        {
                            progress::StopGuard cb(50);
                            r = ShearBitmap(&b.r, angle, horizontal, 0);
                        }
                        EXPECT_EQ(r, 0);
                        if (horizontal) {
                            EXPECT_EQ(b.r.flags & kindFlags, storage);
                        }
                        EXPECT_TRUE(model::Displayed(model::Read(&b.r), b.r.orientation) == shown);
                        for (int32_t nth = 1; nth <= 8; ++nth) {
                            KernelSeamFailNth(SEAM_HEAP, nth);
                            r = ShearBitmap(&b.r, angle, horizontal, 0);
                            KernelSeamReset();
                            if (r == 1) break;  // the n-th block was not needed
                            ++refusals;
                            EXPECT_EQ(r, -1) << nth;
                            if (horizontal) {
                                EXPECT_EQ(b.r.flags & kindFlags, storage) << nth;
                            }
                            EXPECT_TRUE(model::Displayed(model::Read(&b.r), b.r.orientation) == shown) << nth;
                        }
                    }
        }
    EXPECT_GT(refusals, 44);
}

namespace {
// Stops the shear at its first report past the quarter turn, with the heap
// refusing every block from then on: the undo of the turn and the mirror
// finds no memory.
int32_t VORN_API StopWithoutMemory(int32_t percent, void*) {
    progress::g_reports.push_back(percent);
    if (percent < 25) return 1;
    KernelSeamFailAll(SEAM_HEAP, true);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    return 0;
}
}  // namespace

// A shear stopped when no memory is left to turn and mirror the bitmap back
// still leaves it displaying the picture it had, every code and storage kind.
TEST(ShearBitmap, StoppedShearWithoutMemoryForTheUndoKeepsThePicture) {
    for (int kind : {kinds::kPlain, kinds::kMemoryTiles, kinds::kDisk})
        for (uint32_t code = 1; code <= 8; ++code)
            for (int32_t horizontal : {1, 0})
                for (int32_t angle : {2000, -3000}) {
                    SCOPED_TRACE(testing::Message() << kinds::kNames[kind] << " code " << code << " horizontal "
                                                    << horizontal << " angle " << angle);
                    const Image im = model::Pattern(13, 9, 24, code);
                    const Image shown = model::Displayed(im, code);
                    Bitmap b;
                    ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                    int32_t r;
                    {
                        progress::StatusGuard cb(StopWithoutMemory);
                        r = ShearBitmap(&b.r, angle, horizontal, 0);
                    }
                    KernelSeamReset();
                    EXPECT_EQ(r, 0);
                    EXPECT_TRUE(model::Displayed(model::Read(&b.r), b.r.orientation) == shown);
                }
}
