// Overlays that follow their image through every geometric road, checked
// against a model of the displayed image built from the orientation map:
// each stored pixel shows at the place the map gives, a right-angle turn,
// flip or mirror moves displayed points by its formula, a resize by whole
// factors repeats them. An overlay is placed where its displayed pixels lie
// over the image's displayed pixels, whatever codes the two are stored
// under. Failing operations, forced through the allocation seam at every
// point, leave image and overlays as they were.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"
#include "tests/support/resource_probe.h"

#include "storage_kinds.h"

using model::Image;

namespace {

using Point = std::pair<int32_t, int32_t>;  // displayed (x, y)
using Points = std::set<Point>;

// Stored pixels that show `shown` under `code`: the orientation map run
// backwards, through the map itself applied to stored positions.
Image StoredFor(const Image& shown, uint32_t code) {
    const bool swap = code >= 5;
    Image where;
    where.w = swap ? shown.h : shown.w;
    where.h = swap ? shown.w : shown.h;
    where.bits = 32;
    where.px.resize(shown.px.size());
    for (size_t i = 0; i < where.px.size(); ++i) where.px[i] = i;
    const Image at = model::Displayed(where, code);  // displayed place -> stored index
    Image stored = where;
    stored.bits = shown.bits;
    for (size_t i = 0; i < at.px.size(); ++i) stored.px[at.px[i]] = shown.px[i];
    return stored;
}

Image Shown(BitmapRecord* b) { return model::Displayed(model::Read(b), b->orientation); }

// A bitmap whose displayed image is `shown`, stored under `code`.
int32_t MakeShown(BitmapRecord* b, const Image& shown, uint32_t code) {
    return model::Make(b, StoredFor(shown, code), code);
}

Image Blank(int32_t w, int32_t h, int32_t bits) {
    Image im;
    im.w = w;
    im.h = h;
    im.bits = bits;
    im.px.assign((size_t)w * h, 0);
    return im;
}

// The test image: every displayed pixel has its own value.
Image Numbered(int32_t w, int32_t h) {
    Image im = Blank(w, h, 8);
    for (size_t i = 0; i < im.px.size(); ++i) im.px[i] = 1 + i % 250;
    return im;
}

// A 1-bit overlay pattern with no symmetry.
Image OverlayPattern() {
    static const char* rows[] = {"10110", "01001", "11100"};
    Image im = Blank(5, 3, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) im.at(x, y) = rows[y][x] == '1';
    return im;
}

// Where an overlay sits: its rectangle and its set pixels, in displayed
// image coordinates.
struct Placed {
    int32_t x = 0, y = 0, w = 0, h = 0;
    Points points;
    bool operator==(const Placed& o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h && points == o.points;
    }
};

std::ostream& operator<<(std::ostream& os, const Placed& p) {
    return os << "(" << p.x << ", " << p.y << ") " << p.w << " x " << p.h << ", " << p.points.size() << " pixels";
}

Placed PlacedOverlay(BitmapRecord* image, int32_t index) {
    Placed p;
    OverlayAttributes a{};
    EXPECT_EQ(GetOverlayAttributes(image, index, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
    BitmapRecord shared;
    EXPECT_EQ(GetOverlayBitmap(image, index, &shared, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    p.x = a.x;
    p.y = a.y;
    if (!(shared.flags & BF_ALLOCATED)) return p;
    const Image d = Shown(&shared);
    p.w = d.w;
    p.h = d.h;
    for (int32_t r = 0; r < d.h; ++r)
        for (int32_t c = 0; c < d.w; ++c)
            if (d.at(c, r)) p.points.insert({a.x + c, a.y + r});
    return p;
}

// Gives the image an overlay showing `pattern` under `code` at (x, y).
void AddOverlay(BitmapRecord* image, int32_t index, const Image& pattern, uint32_t code, int32_t x, int32_t y,
                bool follows = true) {
    TestBitmap o;
    ASSERT_EQ(MakeShown(o.get(), pattern, code), VS_OK);
    ASSERT_EQ(SetOverlayBitmap(image, index, o.get(), OVM_COPY), VS_OK);
    OverlayAttributes a{};
    a.x = x;
    a.y = y;
    a.colour = 0x0000FF;
    a.flags = follows ? (uint32_t)OVF_FOLLOWS : 0u;
    ASSERT_EQ(SetOverlayAttributes(image, index, &a, OVA_ORIGIN | OVA_COLOUR | OVA_FLAGS), VS_OK);
}

// Displayed-point maps of the right-angle roads on a W x H displayed image.
enum class Road { Clockwise, CounterClockwise, Half, Flip, Mirror, Same };

Point MapPoint(Road road, int32_t W, int32_t H, Point p) {
    const int32_t X = p.first, Y = p.second;
    switch (road) {
        case Road::Clockwise: return {H - 1 - Y, X};
        case Road::CounterClockwise: return {Y, W - 1 - X};
        case Road::Half: return {W - 1 - X, H - 1 - Y};
        case Road::Flip: return {X, H - 1 - Y};
        case Road::Mirror: return {W - 1 - X, Y};
        case Road::Same: return p;
    }
    return p;
}

Placed MapPlaced(Road road, int32_t W, int32_t H, const Placed& before) {
    Placed after;
    const Point a = MapPoint(road, W, H, {before.x, before.y});
    const Point b = MapPoint(road, W, H, {before.x + before.w - 1, before.y + before.h - 1});
    after.x = std::min(a.first, b.first);
    after.y = std::min(a.second, b.second);
    after.w = std::abs(a.first - b.first) + 1;
    after.h = std::abs(a.second - b.second) + 1;
    for (const Point& p : before.points) after.points.insert(MapPoint(road, W, H, p));
    return after;
}

Image MapImage(Road road, const Image& shown) {
    const bool swap = road == Road::Clockwise || road == Road::CounterClockwise;
    Image out = Blank(swap ? shown.h : shown.w, swap ? shown.w : shown.h, shown.bits);
    for (int32_t y = 0; y < shown.h; ++y)
        for (int32_t x = 0; x < shown.w; ++x) {
            const Point q = MapPoint(road, shown.w, shown.h, {x, y});
            out.at(q.first, q.second) = shown.at(x, y);
        }
    return out;
}

struct RightAngleCase {
    const char* name;
    Road road;
    std::function<int32_t(BitmapRecord*)> run;
};

const std::vector<RightAngleCase>& RightAngleCases() {
    static const std::vector<RightAngleCase> cases = {
        {"Rotate90 clockwise", Road::Clockwise, [](BitmapRecord* b) { return Rotate90(b, 1, 0, 100); }},
        {"Rotate90 counter-clockwise", Road::CounterClockwise, [](BitmapRecord* b) { return Rotate90(b, 0, 0, 100); }},
        {"Rotate180", Road::Half, [](BitmapRecord* b) { return Rotate180(b, 0, 100); }},
        {"RotateBitmap 9000", Road::Clockwise, [](BitmapRecord* b) { return RotateBitmap(b, 9000, RF_FIT, 0); }},
        {"RotateBitmap -9000", Road::CounterClockwise,
         [](BitmapRecord* b) { return RotateBitmap(b, -9000, RF_FIT, 0); }},
        {"RotateBitmap 18000", Road::Half, [](BitmapRecord* b) { return RotateBitmap(b, 18000, RF_FIT, 0); }},
        {"RotateBitmap 0 (orientation folded)", Road::Same,
         [](BitmapRecord* b) { return RotateBitmap(b, 0, RF_FIT, 0); }},
        {"RotateBitmap 18000, canvas kept", Road::Half, [](BitmapRecord* b) { return RotateBitmap(b, 18000, 0, 0); }},
        {"RotateBitmap 0, canvas kept", Road::Same, [](BitmapRecord* b) { return RotateBitmap(b, 0, 0, 0); }},
        {"FlipBitmap", Road::Flip, [](BitmapRecord* b) { return FlipBitmap(b); }},
        {"ReverseBitmap", Road::Mirror, [](BitmapRecord* b) { return ReverseBitmap(b); }},
        {"ChangeBitmapOrientation", Road::Same,
         [](BitmapRecord* b) {
             return ChangeBitmapOrientation(nullptr, b, BITMAP_RECORD_SIZE, b->orientation % 8 + 1);
         }},
    };
    return cases;
}

// Image 13 x 7 as displayed, three following overlays stored under other
// codes (one reaching past the left edge, one past the top), and one that
// does not follow.
const uint32_t kOverlayCodes[] = {1, 4, 6, 7};
const Point kOrigins[] = {{2, 1}, {-2, 3}, {10, -1}};
const int32_t kSlots[] = {0, 3, 15};

void MakeScene(BitmapRecord* b, uint32_t code) {
    ASSERT_EQ(MakeShown(b, Numbered(13, 7), code), VS_OK);
    for (int i = 0; i < 3; ++i)
        AddOverlay(b, kSlots[i], OverlayPattern(), kOverlayCodes[(code + i) % 4], kOrigins[i].first,
                   kOrigins[i].second);
    AddOverlay(b, 9, OverlayPattern(), 4, 5, 2, false);
}

struct Scene {
    Image shown;
    Placed overlays[4];
    uint32_t count = 0;
};

Scene Capture(BitmapRecord* b) {
    Scene s;
    s.shown = Shown(b);
    for (int i = 0; i < 3; ++i) s.overlays[i] = PlacedOverlay(b, kSlots[i]);
    s.overlays[3] = PlacedOverlay(b, 9);
    GetOverlayCount(b, &s.count, 0);
    return s;
}

void ExpectSameScene(const Scene& a, const Scene& b, const std::string& what) {
    EXPECT_TRUE(a.shown == b.shown) << what << ": image changed";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.overlays[i], b.overlays[i]) << what << ": overlay " << i;
    EXPECT_EQ(a.count, b.count) << what;
}

void ExpectMoved(Road road, const Scene& before, BitmapRecord* b, const std::string& what) {
    const Scene after = Capture(b);
    const int32_t W = before.shown.w, H = before.shown.h;
    EXPECT_TRUE(after.shown == MapImage(road, before.shown)) << what << ": image";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(after.overlays[i], MapPlaced(road, W, H, before.overlays[i])) << what << ": overlay " << i;
    EXPECT_EQ(after.overlays[3], before.overlays[3]) << what << ": an overlay that does not follow stays";
}

}  // namespace

TEST(Overlays, FollowEveryRightAngleRoadUnderEveryOrientation) {
    for (const RightAngleCase& c : RightAngleCases())
        for (uint32_t code = 1; code <= 8; ++code) {
            const std::string what = std::string(c.name) + ", code " + std::to_string(code);
            TestBitmap b;
            MakeScene(b.get(), code);
            const Scene before = Capture(b.get());
            ASSERT_EQ(c.run(b.get()), VS_OK) << what;
            ExpectMoved(c.road, before, b.get(), what);
        }
}

TEST(Overlays, FollowResizesByDisplayedFactors) {
    struct Case {
        int32_t sx, sy;
        uint32_t flags;
        bool pixels;
    };
    // Whole factors repeat every displayed point; halving with a resampler
    // is checked for its rectangles.
    const Case cases[] = {{2, 2, 0, true}, {3, 1, 0, true}, {1, 2, 0, true}, {2, 1, RZ_RESAMPLE, false}};
    for (const Case& k : cases)
        for (uint32_t code = 1; code <= 8; ++code) {
            const std::string what = std::to_string(k.sx) + " x " + std::to_string(k.sy) + " flags " +
                                     std::to_string(k.flags) + ", code " + std::to_string(code);
            TestBitmap b;
            MakeScene(b.get(), code);
            const Scene before = Capture(b.get());
            const int32_t W = 13 * k.sx, H = 7 * k.sy;
            const bool swap = code >= 5;
            ASSERT_EQ(ResizeBitmap(b.get(), swap ? H : W, swap ? W : H, k.flags), VS_OK) << what;
            const Scene after = Capture(b.get());
            ASSERT_EQ(after.shown.w, W) << what;
            ASSERT_EQ(after.shown.h, H) << what;
            for (int i = 0; i < 3; ++i) {
                const Placed& p = before.overlays[i];
                Placed want;
                want.x = p.x * k.sx;
                want.y = p.y * k.sy;
                want.w = p.w * k.sx;
                want.h = p.h * k.sy;
                const Placed& got = after.overlays[i];
                EXPECT_EQ(got.x, want.x) << what << ": overlay " << i;
                EXPECT_EQ(got.y, want.y) << what << ": overlay " << i;
                EXPECT_EQ(got.w, want.w) << what << ": overlay " << i;
                EXPECT_EQ(got.h, want.h) << what << ": overlay " << i;
                if (!k.pixels) continue;
                for (const Point& q : p.points)
                    for (int32_t j = 0; j < k.sy; ++j)
                        for (int32_t i2 = 0; i2 < k.sx; ++i2)
                            want.points.insert({q.first * k.sx + i2, q.second * k.sy + j});
                EXPECT_EQ(got.points, want.points) << what << ": overlay " << i;
            }
            EXPECT_EQ(after.overlays[3], before.overlays[3]) << what;
            if (k.pixels) {
                for (int32_t y = 0; y < H; ++y)
                    for (int32_t x = 0; x < W; ++x)
                        ASSERT_EQ(after.shown.at(x, y), before.shown.at(x / k.sx, y / k.sy)) << what;
            }
        }
}

TEST(Overlays, HalvingScalesTheRectangles) {
    for (uint32_t code : {1u, 4u, 6u, 8u}) {
        TestBitmap b;
        ASSERT_EQ(MakeShown(b.get(), Numbered(16, 8), code), VS_OK);
        TestBitmap o;
        ASSERT_EQ(MakeShown(o.get(), Blank(6, 4, 1), 4), VS_OK);
        ASSERT_EQ(SetOverlayBitmap(b.get(), 1, o.get(), OVM_COPY), VS_OK);
        OverlayAttributes a{};
        a.x = 4;
        a.y = -2;
        a.flags = OVF_FOLLOWS;
        ASSERT_EQ(SetOverlayAttributes(b.get(), 1, &a, OVA_ORIGIN | OVA_FLAGS), VS_OK);
        const bool swap = code >= 5;
        ASSERT_EQ(ResizeBitmap(b.get(), swap ? 4 : 8, swap ? 8 : 4, 0), VS_OK);
        const Placed p = PlacedOverlay(b.get(), 1);
        EXPECT_EQ(p.x, 2) << code;
        EXPECT_EQ(p.y, -1) << code;
        EXPECT_EQ(p.w, 3) << code;
        EXPECT_EQ(p.h, 2) << code;
    }
}

namespace {

// A w x 9 image stored under `code` whose pixels under the overlay pattern
// at (4, 3) are 255 (all others below), carrying that pattern as overlay 2
// stored under `overlayCode`.
void MakeStamped(BitmapRecord* b, int32_t w, uint32_t code, uint32_t overlayCode) {
    Image shown = Blank(w, 9, 8);
    for (size_t i = 0; i < shown.px.size(); ++i) shown.px[i] = 1 + i % 90;
    const Image pattern = OverlayPattern();
    for (int32_t y = 0; y < pattern.h; ++y)
        for (int32_t x = 0; x < pattern.w; ++x)
            if (pattern.at(x, y)) shown.at(4 + x, 3 + y) = 255;
    ASSERT_EQ(MakeShown(b, shown, code), VS_OK);
    AddOverlay(b, 2, pattern, overlayCode, 4, 3);
}

// The displayed pixels of 255.
Points Stamped(BitmapRecord* b) {
    const Image after = Shown(b);
    Points stamped;
    for (int32_t y = 0; y < after.h; ++y)
        for (int32_t x = 0; x < after.w; ++x)
            if (after.at(x, y) == 255) stamped.insert({x, y});
    return stamped;
}

}  // namespace

// The image's own pixels witness where an overlay must land: the overlay's
// pixels are stamped into the image at 255, everything else is below it.
TEST(Overlays, ShearAtFortyFiveDegreesKeepsOverlayOverItsPixels) {
    struct Case {
        int32_t angle, horizontal;
    };
    for (const Case k : {Case{4500, 1}, Case{-4500, 1}, Case{4500, 0}, Case{-4500, 0}})
        for (uint32_t code : {1u, 4u, 6u, 7u}) {
            const std::string what = "angle " + std::to_string(k.angle) + (k.horizontal ? " horizontal" : " vertical") +
                                     ", code " + std::to_string(code);
            TestBitmap b;
            MakeStamped(b.get(), 12, code, kOverlayCodes[code % 4]);
            ASSERT_EQ(ShearBitmap(b.get(), k.angle, k.horizontal, 0), VS_OK) << what;
            EXPECT_EQ(PlacedOverlay(b.get(), 2).points, Stamped(b.get())) << what;
        }
}

namespace {

// A 40 x 30 image stored under `code` with an 8 x 8 square of 255 at
// (left, 6), carrying the square as overlay 0 stored under code 4.
void MakeSquare(BitmapRecord* b, uint32_t code, int32_t left) {
    Image shown = Blank(40, 30, 8);
    for (auto& v : shown.px) v = 10;
    for (int32_t y = 6; y < 14; ++y)
        for (int32_t x = left; x < left + 8; ++x) shown.at(x, y) = 255;
    Image square = Blank(8, 8, 1);
    for (auto& v : square.px) v = 1;
    ASSERT_EQ(MakeShown(b, shown, code), VS_OK);
    AddOverlay(b, 0, square, 4, left, 6);
}

}  // namespace

TEST(Overlays, RotationByAnyAngleKeepsOverlayOverItsPixels) {
    for (int32_t angle : {3000, -5000, 12000})
        for (uint32_t flags : {(uint32_t)RF_FIT, 0u})
            for (uint32_t code : {1u, 4u, 5u, 8u}) {
                const std::string what = "angle " + std::to_string(angle) + ", flags " + std::to_string(flags) +
                                         ", code " + std::to_string(code);
                TestBitmap b;
                MakeSquare(b.get(), code, 25);
                ASSERT_EQ(RotateBitmap(b.get(), angle, flags, 0), VS_OK) << what;
                const Image after = Shown(b.get());
                if (!flags) {
                    ASSERT_EQ(after.w, 40) << what;
                    ASSERT_EQ(after.h, 30) << what;
                }
                double sx = 0, sy = 0, n = 0;
                for (int32_t y = 0; y < after.h; ++y)
                    for (int32_t x = 0; x < after.w; ++x)
                        if (after.at(x, y) == 255) sx += x, sy += y, ++n;
                const Placed p = PlacedOverlay(b.get(), 0);
                double ox = 0, oy = 0;
                for (const Point& q : p.points) ox += q.first, oy += q.second;
                ASSERT_GT(n, 40) << what;
                ASSERT_GT(p.points.size(), 40u) << what;
                EXPECT_NEAR(ox / p.points.size(), sx / n, 1.0) << what;
                EXPECT_NEAR(oy / p.points.size(), sy / n, 1.0) << what;
                EXPECT_NEAR((double)p.points.size(), n, n / 4) << what;
            }
}

TEST(Overlays, CopiesOwnTheirOverlays) {
    TestBitmap b;
    MakeScene(b.get(), 6);
    const Scene before = Capture(b.get());
    TestBitmap copy;
    ASSERT_EQ(CopyBitmap(copy.get(), b.get(), BITMAP_RECORD_SIZE), VS_OK);
    ASSERT_NE(copy->overlays, nullptr);
    EXPECT_NE(copy->overlays, b->overlays);
    ExpectSameScene(Capture(copy.get()), before, "copy");
    // Turning the copy leaves the original's overlays where they are.
    ASSERT_EQ(Rotate90(copy.get(), 1, 0, 100), VS_OK);
    ExpectSameScene(Capture(b.get()), before, "original");
    // A rectangle copy moves the overlays by the rectangle's corner.
    TestBitmap part;
    ASSERT_EQ(CopyBitmapRect(part.get(), b.get(), BITMAP_RECORD_SIZE, 3, 1, 8, 5), VS_OK);
    for (int i = 0; i < 3; ++i) {
        Placed want;
        const Placed& p = before.overlays[i];
        want = p;
        want.points.clear();
        // The copy of a stored rectangle is a displayed rectangle at the
        // corner the orientation map gives.
        RECT r{3, 1, 11, 6};
        RectFromBitmapOrientation(b.get(), 1, &r);
        want.x = p.x - r.left;
        want.y = p.y - r.top;
        const Placed got = PlacedOverlay(part.get(), kSlots[i]);
        EXPECT_EQ(got.x, want.x) << i;
        EXPECT_EQ(got.y, want.y) << i;
    }
}

TEST(Overlays, DepthChangeCarriesACopy) {
    TestBitmap b;
    MakeScene(b.get(), 1);
    const Scene before = Capture(b.get());
    OverlayBlock* old = b->overlays;
    ASSERT_EQ(
        ChangeBitmapDepth(b.get(), b.get(), BITMAP_RECORD_SIZE, 24, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr),
        VS_OK);
    EXPECT_NE(b->overlays, old);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PlacedOverlay(b.get(), i < 3 ? kSlots[i] : 9), before.overlays[i]);
    TestBitmap other;
    ASSERT_EQ(ChangeBitmapDepth(b.get(), other.get(), BITMAP_RECORD_SIZE, 8, PK_OPTIMISED, nullptr, nullptr, 0, nullptr,
                                nullptr),
              VS_OK);
    EXPECT_NE(other->overlays, b->overlays);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PlacedOverlay(other.get(), i < 3 ? kSlots[i] : 9), before.overlays[i]);
}

// A bitmap turned gray at any depth comes out without overlays: they go with
// the old storage, and nothing of them is left on the heap.
TEST(Overlays, GrayConversionLeavesNone) {
    GetKernelThreadBlock();  // the thread's block is not the test's
    for (const int32_t bits : {8, 12, 16}) {
        SCOPED_TRACE(bits);
        const int32_t live = KernelSeamLive(SEAM_HEAP);
        {
            TestBitmap b;
            MakeScene(b.get(), 1);
            uint32_t count = 0;
            ASSERT_EQ(GetOverlayCount(b.get(), &count, 0), VS_OK);
            ASSERT_GT(count, 0u);
            ASSERT_EQ(ConvertToGrayscale(b.get(), bits), VS_OK);
            EXPECT_EQ(b->bitsPerPixel, bits);
            EXPECT_EQ(b->overlays, nullptr);
            count = 99;
            EXPECT_EQ(GetOverlayCount(b.get(), &count, 0), VS_OK);
            EXPECT_EQ(count, 0u);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), live);
    }
}

// A DIB made of a bitmap with overlays leaves them on the bitmap; moving the
// bitmap into a DIB lets them go with it.
TEST(Overlays, BitmapsWithOverlaysBecomeDibs) {
    GetKernelThreadBlock();  // the thread's block is not the test's
    for (uint32_t code : {4u, 6u}) {
        const int32_t live[2] = {KernelSeamLive(SEAM_GLOBAL), KernelSeamLive(SEAM_HEAP)};
        {
            TestBitmap b;
            MakeScene(b.get(), code);
            const Scene before = Capture(b.get());
            HGLOBAL dib = DIBFromBitmap(b.get(), DHK_INFO);
            ASSERT_NE(dib, nullptr) << code;
            GlobalFree(dib);
            ExpectSameScene(Capture(b.get()), before, "after DIBFromBitmap");
            dib = MoveBitmapToDIB(b.get(), DHK_INFO);
            ASSERT_NE(dib, nullptr) << code;
            GlobalFree(dib);
            EXPECT_EQ(b->overlays, nullptr);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), live[0]) << code;
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), live[1]) << code;
    }
}

// Every allocation an operation makes is failed in turn: a failed operation
// leaves the image and every overlay as they were and frees what it took; a
// successful one moves them as the model says.
TEST(Overlays, FailingOperationsLeaveOverlaysAsTheyWere) {
    struct Op {
        const char* name;
        std::function<int32_t(BitmapRecord*)> run;
        bool keepsImage;  // a failure also leaves the pixels as they were
    };
    const Op ops[] = {
        {"Rotate90", [](BitmapRecord* b) { return Rotate90(b, 1, 0, 100); }, true},
        {"Rotate180", [](BitmapRecord* b) { return Rotate180(b, 0, 100); }, true},
        {"RotateBitmap 3000", [](BitmapRecord* b) { return RotateBitmap(b, 3000, RF_FIT, 0); }, true},
        {"FlipBitmap", [](BitmapRecord* b) { return FlipBitmap(b); }, true},
        {"ReverseBitmap", [](BitmapRecord* b) { return ReverseBitmap(b); }, true},
        {"ResizeBitmap", [](BitmapRecord* b) { return ResizeBitmap(b, 26, 14, 0); }, true},
        {"ResizeBitmap resampled", [](BitmapRecord* b) { return ResizeBitmap(b, 20, 9, RZ_RESAMPLE); }, true},
        {"ShearBitmap", [](BitmapRecord* b) { return ShearBitmap(b, 2000, 1, 0); }, false},
        {"ChangeBitmapOrientation", [](BitmapRecord* b) { return ChangeBitmapOrientation(nullptr, b, 164, 6); }, true},
        {"CopyBitmapToType",
         [](BitmapRecord* b) {
             TestBitmap copy;
             return CopyBitmapToType(copy.get(), b, BMT_CONVENTIONAL, BITMAP_RECORD_SIZE);
         },
         true},
        {"ChangeBitmapDepth",
         [](BitmapRecord* b) {
             return ChangeBitmapDepth(b, b, 164, 24, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr);
         },
         true},
    };
    struct SeamGuard {
        ~SeamGuard() { KernelSeamReset(); }
    } guard;
    for (const Op& op : ops) {
        // What the operation gives when nothing fails.
        Scene reference;
        {
            TestBitmap b;
            MakeScene(b.get(), 1);
            ASSERT_EQ(op.run(b.get()), VS_OK) << op.name;
            reference = Capture(b.get());
        }
        for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING}) {
            int failures = 0;
            for (int32_t n = 1; n < 200; ++n) {
                const std::string what =
                    std::string(op.name) + ", kind " + std::to_string(kind) + ", allocation " + std::to_string(n);
                const int32_t live[3] = {KernelSeamLive(SEAM_GLOBAL), KernelSeamLive(SEAM_HEAP),
                                         KernelSeamLive(SEAM_MAPPING)};
                int32_t r;
                {
                    TestBitmap b;
                    MakeScene(b.get(), 1);
                    const Scene before = Capture(b.get());
                    KernelSeamFailNth(kind, n);
                    r = op.run(b.get());
                    KernelSeamReset();
                    if (r != VS_OK) {
                        ++failures;
                        const Scene after = Capture(b.get());
                        for (int i = 0; i < 4; ++i)
                            EXPECT_EQ(after.overlays[i], before.overlays[i]) << what << ": overlay " << i;
                        EXPECT_EQ(after.count, before.count) << what;
                        if (op.keepsImage) {
                            EXPECT_TRUE(after.shown == before.shown) << what << ": image";
                        }
                    } else {
                        // A success is a whole one, even when an allocation failed on the way.
                        ExpectSameScene(Capture(b.get()), reference, what);
                    }
                }
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), live[0]) << what << ": global blocks left";
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), live[1]) << what << ": heap blocks left";
                EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), live[2]) << what << ": mappings left";
                if (r == VS_OK) break;
            }
            // The orientation change keeps the overlays: it copies none.
            if (kind == SEAM_GLOBAL && std::string(op.name) != "ChangeBitmapOrientation") {
                EXPECT_GT(failures, 2) << op.name << ": the overlays' own allocations fail too";
            }
        }
    }
}

// A typed copy of a gray image with a look-up table, each of its global
// allocations failed in turn: whatever it had made, its own overlays
// included, goes again.
TEST(Overlays, FailedTypedCopyKeepsNothing) {
    GetKernelThreadBlock();
    struct SeamGuard {
        ~SeamGuard() { KernelSeamReset(); }
    } guard;
    TestBitmap b;
    ASSERT_EQ(MakeShown(b.get(), Blank(13, 7, 16), 1), VS_OK);
    b->colorOrder = CO_GRAY;
    b->lut = static_cast<RGBQUAD*>(GlobalAllocPtr(256 * sizeof(RGBQUAD), 1));
    b->lutEntries = 256;
    for (int i = 0; i < 3; ++i) AddOverlay(b.get(), kSlots[i], OverlayPattern(), kOverlayCodes[i], i, i);
    int failures = 0;
    for (int32_t n = 1; n < 100; ++n) {
        const int32_t global = KernelSeamLive(SEAM_GLOBAL), heap = KernelSeamLive(SEAM_HEAP),
                      mapping = KernelSeamLive(SEAM_MAPPING);
        int32_t r;
        // A plain record: a failed copy must leave nothing for a FreeBitmap to find.
        BitmapRecord copy{};
        copy.structSize = BITMAP_RECORD_SIZE;
        KernelSeamFailNth(SEAM_GLOBAL, n);
        r = CopyBitmapToType(&copy, b.get(), BMT_CONVENTIONAL, BITMAP_RECORD_SIZE);
        KernelSeamReset();
        if (r != VS_OK) {
            ++failures;
            EXPECT_EQ(copy.overlays, nullptr) << "allocation " << n;
        } else {
            FreeBitmap(&copy);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global) << "allocation " << n << ": global blocks left";
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap) << "allocation " << n;
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), mapping) << "allocation " << n;
        if (r == VS_OK) break;
    }
    EXPECT_GT(failures, 3);
}

TEST(Overlays, RefusedOrFailedSetKeepsThePreviousOverlay) {
    TestBitmap b;
    MakeScene(b.get(), 4);
    const Placed before = PlacedOverlay(b.get(), 3);
    // Checked before the previous bitmap goes: a 4-bit bitmap, an unknown mode.
    TestBitmap four;
    ASSERT_EQ(model::Make(four.get(), Blank(4, 4, 4)), VS_OK);
    EXPECT_EQ(SetOverlayBitmap(b.get(), 3, four.get(), OVM_COPY), VS_INVALID_PARAM);
    EXPECT_EQ(PlacedOverlay(b.get(), 3), before);
    TestBitmap one;
    ASSERT_EQ(MakeShown(one.get(), Blank(7, 7, 1), 1), VS_OK);
    EXPECT_EQ(SetOverlayBitmap(b.get(), 3, one.get(), 2), VS_INVALID_PARAM);
    EXPECT_EQ(PlacedOverlay(b.get(), 3), before);
    // A copy that cannot be made.
    struct SeamGuard {
        ~SeamGuard() { KernelSeamReset(); }
    } guard;
    KernelSeamFailAll(SEAM_MAPPING, true);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    KernelSeamFailAll(SEAM_FILE, true);
    EXPECT_NE(SetOverlayBitmap(b.get(), 3, one.get(), OVM_COPY), VS_OK);
    KernelSeamReset();
    EXPECT_EQ(PlacedOverlay(b.get(), 3), before);
    // A slot the failed set would have made is not left behind.
    uint32_t count = 0;
    GetOverlayCount(b.get(), &count, 0);
    KernelSeamFailAll(SEAM_MAPPING, true);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    KernelSeamFailAll(SEAM_FILE, true);
    EXPECT_NE(SetOverlayBitmap(b.get(), 7, one.get(), OVM_COPY), VS_OK);
    KernelSeamReset();
    uint32_t after = 0;
    GetOverlayCount(b.get(), &after, 0);
    EXPECT_EQ(after, count);
}

// Create, attach, turn, copy and free a thousand times: memory, handles,
// GDI objects and the kernel's own allocations stay where they were.
TEST(Overlays, ThousandCyclesStayFlat) {
    auto cycle = [](int i) {
        TestBitmap b;
        ASSERT_EQ(MakeShown(b.get(), Numbered(64, 48), 1 + i % 8), VS_OK);
        for (int k = 0; k < 3; ++k) AddOverlay(b.get(), k * 5, OverlayPattern(), kOverlayCodes[(i + k) % 4], k, 2 * k);
        ASSERT_EQ(Rotate90(b.get(), i & 1, 0, 100), VS_OK);
        ASSERT_EQ(RotateBitmap(b.get(), 1500 + i, RF_FIT, 0), VS_OK);
        ASSERT_EQ(ResizeBitmap(b.get(), 50, 40, 0), VS_OK);
        ASSERT_EQ(FlipBitmap(b.get()), VS_OK);
        TestBitmap copy;
        ASSERT_EQ(CopyBitmap(copy.get(), b.get(), BITMAP_RECORD_SIZE), VS_OK);
        ASSERT_EQ(ShearBitmap(copy.get(), 1000, 0, 0), VS_OK);
    };
    for (int i = 0; i < 100; ++i) cycle(i);
    const int32_t live[3] = {KernelSeamLive(SEAM_GLOBAL), KernelSeamLive(SEAM_HEAP), KernelSeamLive(SEAM_MAPPING)};
    const probe::Snapshot before = probe::Take();
    for (int i = 100; i < 1000; ++i) cycle(i);
    const probe::Snapshot after = probe::Take();
    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), live[0]);
    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), live[1]);
    EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), live[2]);
    const int64_t grown = (int64_t)after.committed - (int64_t)before.committed;
    EXPECT_LT(grown, 1 << 20) << "committed memory grew by " << grown << " bytes";
    EXPECT_LE(after.handles, before.handles + 2);
    EXPECT_LE(after.gdiSlot, before.gdiSlot + 2) << "GDI objects kept";
}

namespace {

// The overlay's set pixels that lie on the image and the image's pixels of
// 255 (the overlay's stamp) have the same count and the same centroid.
void ExpectOverlayOverStamp(BitmapRecord* b, int32_t index, const std::string& what) {
    const Image after = Shown(b);
    double sx = 0, sy = 0, n = 0;
    for (int32_t y = 0; y < after.h; ++y)
        for (int32_t x = 0; x < after.w; ++x)
            if (after.at(x, y) == 255) sx += x, sy += y, ++n;
    double ox = 0, oy = 0, m = 0;
    for (const Point& q : PlacedOverlay(b, index).points)
        if (q.first >= 0 && q.second >= 0 && q.first < after.w && q.second < after.h)
            ox += q.first, oy += q.second, ++m;
    ASSERT_GT(n, 10) << what;
    ASSERT_GT(m, 10) << what;
    EXPECT_NEAR(m, n, n / 4) << what;
    EXPECT_NEAR(ox / m, sx / n, 1.0) << what;
    EXPECT_NEAR(oy / m, sy / n, 1.0) << what;
}

}  // namespace

// About a centre the caller gives, under every code: a turn by a whole
// number of full turns on a bitmap whose code folds to 4 still moves the
// picture on its new canvas, and the overlays must go with it.
TEST(Overlays, RotationAboutAGivenCentreKeepsOverlayOverItsPixels) {
    for (int32_t angle : {0, 36000, -36000, 9000, -9000, 18000, 3000, 12000})
        for (uint32_t flags : {(uint32_t)RF_CENTRE, (uint32_t)(RF_CENTRE | RF_FIT)})
            for (uint32_t code = 1; code <= 8; ++code) {
                const std::string what = "angle " + std::to_string(angle) + ", flags " + std::to_string(flags) +
                                         ", code " + std::to_string(code);
                TestBitmap b;
                MakeSquare(b.get(), code, 20);
                ASSERT_EQ(RotateBitmapEx(b.get(), angle, flags, 0, 0, 100, 14.0f, 11.0f), VS_OK) << what;
                ExpectOverlayOverStamp(b.get(), 0, what);
            }
}

// Every pair of codes for image and overlay: the pixels of codes 2 and 3
// shift in stored order and lean the other way, and codes take their lines
// in different orders; the overlays must lean and step with the image. An
// overlay pixel lies at most one pixel (a carried remainder) from its stamp,
// also where one line's step is several pixels.
TEST(Overlays, ShearKeepsOverlaysOfEveryCodeOnTheirPixels) {
    for (int32_t angle : {4500, -4500, 8000, -8000, 2000})
        for (int32_t horizontal : {1, 0})
            for (uint32_t code = 1; code <= 8; ++code)
                for (uint32_t overlayCode = 1; overlayCode <= 8; ++overlayCode) {
                    const std::string what = "angle " + std::to_string(angle) +
                                             (horizontal ? " horizontal" : " vertical") + ", code " +
                                             std::to_string(code) + ", overlay code " + std::to_string(overlayCode);
                    TestBitmap b;
                    MakeStamped(b.get(), 12, code, overlayCode);
                    ASSERT_EQ(ShearBitmap(b.get(), angle, horizontal, 0), VS_OK) << what;
                    const Points stamped = Stamped(b.get());
                    const Points points = PlacedOverlay(b.get(), 2).points;
                    ASSERT_EQ(points.size(), stamped.size()) << what;
                    for (const Point& p : points) {
                        int32_t nearest = 1 << 30;
                        for (const Point& q : stamped)
                            nearest = std::min(nearest, std::abs(p.first - q.first) + std::abs(p.second - q.second));
                        EXPECT_LE(nearest, 1) << what << ": overlay pixel at " << p.first << ", " << p.second;
                    }
                }
}

// A trim or a rectangle copy, of rectangles inside, across and beyond the
// edges, under every code: the overlay's pixels stay on their stamp.
TEST(Overlays, TrimsAndRectangleCopiesKeepOverlaysOnTheirPixels) {
    struct R {
        int32_t l, t, w, h;
    };
    for (const R rc : {R{3, 1, 8, 5}, R{-2, -1, 9, 6}, R{5, 2, 100, 100}})
        for (uint32_t code = 1; code <= 8; ++code)
            for (int trim = 0; trim < 2; ++trim) {
                const std::string what = "rect " + std::to_string(rc.l) + "," + std::to_string(rc.t) + " code " +
                                         std::to_string(code) + (trim ? " trim" : " copy");
                TestBitmap b;
                MakeStamped(b.get(), 13, code, kOverlayCodes[code % 4]);
                TestBitmap part;
                BitmapRecord* res = b.get();
                if (trim) {
                    ASSERT_EQ(TrimBitmap(b.get(), rc.l, rc.t, rc.w, rc.h), VS_OK) << what;
                } else {
                    ASSERT_EQ(CopyBitmapRect(part.get(), b.get(), BITMAP_RECORD_SIZE, rc.l, rc.t, rc.w, rc.h), VS_OK)
                        << what;
                    res = part.get();
                }
                const Image after = Shown(res);
                Points covered;
                for (const Point& q : PlacedOverlay(res, 2).points)
                    if (q.first >= 0 && q.second >= 0 && q.first < after.w && q.second < after.h) covered.insert(q);
                EXPECT_EQ(covered, Stamped(res)) << what;
            }
}

// A resize into a bitmap of its own overlays scales them from the source's
// displayed size to the destination's, whatever codes the two have.
TEST(Overlays, ResizeIntoScalesTheDestinationsOverlays) {
    for (uint32_t sc : {1u, 6u})
        for (uint32_t dc : {1u, 4u, 6u}) {
            const std::string what = "source " + std::to_string(sc) + " dest " + std::to_string(dc);
            TestBitmap src;
            ASSERT_EQ(MakeShown(src.get(), Numbered(10, 6), sc), VS_OK);
            TestBitmap dst;
            ASSERT_EQ(MakeShown(dst.get(), Blank(20, 12, 8), dc), VS_OK);
            AddOverlay(dst.get(), 1, OverlayPattern(), 1, 2, 1);
            const Placed before = PlacedOverlay(dst.get(), 1);
            ASSERT_EQ(ResizeBitmapInto(src.get(), dst.get(), 0), VS_OK) << what;
            const Placed got = PlacedOverlay(dst.get(), 1);
            EXPECT_EQ(got.x, 4) << what;
            EXPECT_EQ(got.y, 2) << what;
            EXPECT_EQ(got.w, before.w * 2) << what;
            EXPECT_EQ(got.h, before.h * 2) << what;
            const Image shown = Shown(dst.get());
            const Image want = Numbered(10, 6);
            for (int32_t y = 0; y < 12; ++y)
                for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(shown.at(x, y), want.at(x / 2, y / 2)) << what;
        }
}

// Bit planes of 8-, 12- and 16-bit images under every code, the overlay
// under another one and reaching past each edge: put (with and without
// clearing first) against a model of the displayed samples, then taken back
// out from another origin.
TEST(Overlays, BitPlanesUnderEveryCode) {
    struct O {
        int32_t x, y;
    };
    for (int32_t bits : {8, 12, 16})
        for (uint32_t code = 1; code <= 8; ++code)
            for (const O o : {O{-3, 2}, O{5, -2}, O{9, 4}, O{-20, -20}})
                for (int clear = 0; clear < 2; ++clear) {
                    const uint32_t oc = (code * 3) % 8 + 1;
                    const std::string what = "bits " + std::to_string(bits) + " code " + std::to_string(code) + " oc " +
                                             std::to_string(oc) + " at " + std::to_string(o.x) + "," +
                                             std::to_string(o.y) + (clear ? " clear" : "");
                    const int32_t W = 13, H = 9;
                    const uint32_t bit = (uint32_t)bits - 2;
                    Image shown = model::Pattern(W, H, bits, code + 7);
                    TestBitmap b;
                    ASSERT_EQ(MakeShown(b.get(), shown, code), VS_OK);
                    if (bits > 8) b->colorOrder = CO_GRAY;
                    Image pat = model::Pattern(7, 5, 1, 3);
                    AddOverlay(b.get(), 6, pat, oc, o.x, o.y, false);
                    OverlayAttributes a{};
                    a.bitPosition = (uint16_t)bit;
                    ASSERT_EQ(SetOverlayAttributes(b.get(), 6, &a, OVA_BIT_POSITION), VS_OK);
                    ASSERT_EQ(CopyOverlayBitPlane(b.get(), 6, OVP_PUT | (clear ? (uint32_t)OVP_CLEAR_FIRST : 0u)),
                              VS_OK)
                        << what;
                    const Image after = Shown(b.get());
                    ASSERT_EQ(after.w, W);
                    const uint64_t m = 1ull << bit;
                    for (int32_t Y = 0; Y < H; ++Y)
                        for (int32_t X = 0; X < W; ++X) {
                            const int32_t i = X - o.x, j = Y - o.y;
                            uint64_t want = shown.at(X, Y);
                            if (i >= 0 && j >= 0 && i < 7 && j < 5)
                                want = pat.at(i, j) ? (want | m) : (want & ~m);
                            else if (clear)
                                want &= ~m;
                            ASSERT_EQ(after.at(X, Y), want) << what << " at " << X << "," << Y;
                        }
                    // Take it back out from another origin.
                    OverlayAttributes a2{};
                    a2.x = o.x + 1;
                    a2.y = o.y - 1;
                    ASSERT_EQ(SetOverlayAttributes(b.get(), 6, &a2, OVA_ORIGIN), VS_OK);
                    if (a2.x >= W || a2.y >= H) continue;
                    ASSERT_EQ(CopyOverlayBitPlane(b.get(), 6, 0), VS_OK) << what;
                    const Placed p = PlacedOverlay(b.get(), 6);
                    ASSERT_EQ(p.w, 7) << what;
                    ASSERT_EQ(p.h, 5) << what;
                    Points want;
                    for (int32_t j = 0; j < 5; ++j)
                        for (int32_t i = 0; i < 7; ++i) {
                            const int32_t X = a2.x + i, Y = a2.y + j;
                            if (X >= 0 && Y >= 0 && X < W && Y < H && (after.at(X, Y) & m)) want.insert({X, Y});
                        }
                    EXPECT_EQ(p.points, want) << what;
                }
}

namespace {

// An overlay without storage: its origin and its record's displayed size.
struct BareRect {
    int32_t x, y, w, h;
};

BareRect BareOf(BitmapRecord* image, int32_t index) {
    OverlayAttributes a{};
    EXPECT_EQ(GetOverlayAttributes(image, index, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
    BitmapRecord shared;
    EXPECT_EQ(GetOverlayBitmap(image, index, &shared, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    EXPECT_FALSE(shared.flags & BF_ALLOCATED);
    const bool swap = shared.orientation >= 5 && shared.orientation <= 8;
    return {a.x, a.y, swap ? shared.height : shared.width, swap ? shared.width : shared.height};
}

}  // namespace

// An overlay given only a size (a record without storage), inside the image
// and beyond each of its edges: every right-angle road moves its rectangle
// as the displayed-point map says and keeps its size, also where the turned
// rectangle lies left of or above the image.
TEST(Overlays, BareOverlaysKeepTheirSizeThroughRightAngleRoads) {
    const Point origins[] = {{2, 1}, {-10, -10}, {20, 12}, {-3, 5}, {11, -2}};
    for (const RightAngleCase& c : RightAngleCases())
        for (uint32_t code : {1u, 6u})
            for (const Point& o : origins) {
                const std::string what = std::string(c.name) + ", code " + std::to_string(code) + ", at " +
                                         std::to_string(o.first) + "," + std::to_string(o.second);
                TestBitmap b;
                ASSERT_EQ(MakeShown(b.get(), Numbered(13, 7), code), VS_OK);
                BitmapRecord bare;
                ASSERT_EQ(InitBitmapHandle(&bare, BITMAP_RECORD_SIZE, 5, 3, 1), VS_OK);
                ASSERT_EQ(SetOverlayBitmap(b.get(), 4, &bare, OVM_COPY), VS_OK);
                OverlayAttributes a{};
                a.x = o.first;
                a.y = o.second;
                a.flags = OVF_FOLLOWS;
                ASSERT_EQ(SetOverlayAttributes(b.get(), 4, &a, OVA_ORIGIN | OVA_FLAGS), VS_OK);
                const BareRect before = BareOf(b.get(), 4);
                ASSERT_EQ(before.w, 5) << what;
                ASSERT_EQ(before.h, 3) << what;
                Placed p;
                p.x = before.x;
                p.y = before.y;
                p.w = before.w;
                p.h = before.h;
                const Placed want = MapPlaced(c.road, 13, 7, p);
                ASSERT_EQ(c.run(b.get()), VS_OK) << what;
                const BareRect got = BareOf(b.get(), 4);
                EXPECT_EQ(got.x, want.x) << what;
                EXPECT_EQ(got.y, want.y) << what;
                EXPECT_EQ(got.w, want.w) << what;
                EXPECT_EQ(got.h, want.h) << what;
            }
}

// Images and overlay bitmaps of the storage kinds that keep lines their own
// way (run-length lines, strips, tiles): every right-angle road moves the
// overlays as the displayed-point map says.
TEST(Overlays, OverlaysOfEveryStorageKindFollowTheRightAngleRoads) {
    for (const RightAngleCase& c : RightAngleCases())
        for (uint32_t code : {1u, 6u})
            for (int imageKind : {kinds::kPlain, kinds::kRuns, kinds::kStrips, kinds::kMemoryTiles})
                for (int overlayKind : {kinds::kRuns, kinds::kStrips, kinds::kDiskTiles}) {
                    const std::string what = std::string(c.name) + ", code " + std::to_string(code) + ", image " +
                                             kinds::kNames[imageKind] + ", overlays " + kinds::kNames[overlayKind];
                    TestBitmap b;
                    Image shown = Blank(13, 7, 1);
                    for (size_t i = 0; i < shown.px.size(); ++i) shown.px[i] = (i * 7 / 3) & 1;
                    ASSERT_EQ(kinds::Make(b.get(), StoredFor(shown, code), code, imageKind, CO_RGB, -1, -1), VS_OK)
                        << what;
                    for (int i = 0; i < 3; ++i) {
                        const uint32_t oc = kOverlayCodes[(code + i) % 4];
                        TestBitmap o;
                        ASSERT_EQ(
                            kinds::Make(o.get(), StoredFor(OverlayPattern(), oc), oc, overlayKind, CO_RGB, -1, -1),
                            VS_OK)
                            << what;
                        ASSERT_EQ(SetOverlayBitmap(b.get(), kSlots[i], o.get(), OVM_COPY), VS_OK) << what;
                        OverlayAttributes a{};
                        a.x = kOrigins[i].first;
                        a.y = kOrigins[i].second;
                        a.flags = OVF_FOLLOWS;
                        ASSERT_EQ(SetOverlayAttributes(b.get(), kSlots[i], &a, OVA_ORIGIN | OVA_FLAGS), VS_OK) << what;
                    }
                    Placed before[3];
                    for (int i = 0; i < 3; ++i) before[i] = PlacedOverlay(b.get(), kSlots[i]);
                    ASSERT_EQ(c.run(b.get()), VS_OK) << what;
                    EXPECT_TRUE(Shown(b.get()) == MapImage(c.road, shown)) << what << ": image";
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(PlacedOverlay(b.get(), kSlots[i]), MapPlaced(c.road, 13, 7, before[i]))
                            << what << ": overlay " << i;
                }
}
