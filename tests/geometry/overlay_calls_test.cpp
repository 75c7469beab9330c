// The overlay calls one by one: slots, attributes and counts, the palette a
// given bitmap is brought to, the bit-plane transfer against a model of the
// samples, and the refusals.
#include <gtest/gtest.h>

#include <string.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "tests/support/bitmap.h"
#include "tests/support/kernel_hooks.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "storage_kinds.h"

using model::Image;

namespace {

Image Filled(int32_t w, int32_t h, int32_t bits, uint64_t v) {
    Image im;
    im.w = w;
    im.h = h;
    im.bits = bits;
    im.px.assign((size_t)w * h, v);
    return im;
}

void Attach(BitmapRecord* image, int32_t index, const Image& pattern, uint32_t code) {
    TestBitmap o;
    ASSERT_EQ(model::Make(o.get(), pattern, code), VS_OK);
    ASSERT_EQ(SetOverlayBitmap(image, index, o.get(), OVM_COPY), VS_OK);
}

void SetOrigin(BitmapRecord* image, int32_t index, int32_t x, int32_t y, uint32_t flags) {
    OverlayAttributes a{};
    a.x = x;
    a.y = y;
    a.flags = flags;
    ASSERT_EQ(SetOverlayAttributes(image, index, &a, OVA_ORIGIN | OVA_FLAGS), VS_OK);
}

void SetBit(BitmapRecord* image, int32_t index, uint16_t bit) {
    OverlayAttributes a{};
    a.bitPosition = bit;
    ASSERT_EQ(SetOverlayAttributes(image, index, &a, OVA_BIT_POSITION), VS_OK);
}

}  // namespace

TEST(OverlayCalls, SlotsAndCounts) {
    TestBitmap b;
    ASSERT_EQ(model::Make(b.get(), Filled(8, 8, 8, 0)), VS_OK);
    uint32_t count = 99;
    EXPECT_EQ(GetOverlayCount(b.get(), &count, 0), VS_OK);
    EXPECT_EQ(count, 0u);
    OverlayAttributes a{};
    a.x = 3;
    ASSERT_EQ(SetOverlayAttributes(b.get(), 5, &a, OVA_ORIGIN), VS_OK);
    EXPECT_EQ(GetOverlayCount(b.get(), &count, 0), VS_OK);
    EXPECT_EQ(count, 1u);
    BitmapRecord shared;
    EXPECT_EQ(GetOverlayBitmap(b.get(), 5, &shared, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    EXPECT_EQ(shared.flags & BF_ALLOCATED, 0u) << "a slot made by attributes has no storage";
    TestBitmap copy;
    EXPECT_EQ(GetOverlayBitmap(b.get(), 5, copy.get(), BITMAP_RECORD_SIZE, OVM_COPY), VS_INVALID_PARAM);
    EXPECT_EQ(GetOverlayBitmap(b.get(), 4, copy.get(), BITMAP_RECORD_SIZE, OVM_SHARE), VS_NO_OVERLAY);
    EXPECT_EQ(GetOverlayAttributes(b.get(), 4, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_NO_OVERLAY);
    EXPECT_EQ(GetOverlayAttributes(b.get(), 5, &a, OVERLAY_ATTR_SIZE - 1, OVA_ORIGIN), VS_BAD_STRUCT_SIZE);
    EXPECT_EQ(GetOverlayCount(nullptr, &count, 0), VS_NULL_POINTER);
    EXPECT_EQ(GetOverlayCount(b.get(), nullptr, 0), VS_NULL_POINTER);
    EXPECT_EQ(SetOverlayAttributes(nullptr, 0, &a, OVA_ORIGIN), VS_NULL_POINTER);
    EXPECT_EQ(SetOverlayAttributes(b.get(), 16, &a, OVA_ORIGIN), VS_INVALID_PARAM);

    // A copy of the image copies a slot without storage as a bare record.
    TestBitmap image2;
    ASSERT_EQ(CopyBitmap(image2.get(), b.get(), BITMAP_RECORD_SIZE), VS_OK);
    EXPECT_EQ(GetOverlayCount(image2.get(), &count, 0), VS_OK);
    EXPECT_EQ(count, 1u);
    OverlayAttributes got{};
    EXPECT_EQ(GetOverlayAttributes(image2.get(), 5, &got, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
    EXPECT_EQ(got.x, 3);
}

TEST(OverlayCalls, AttributesRoundTripAndStopAtTheFirstRefusal) {
    TestBitmap b;
    ASSERT_EQ(model::Make(b.get(), Filled(8, 8, 16, 0)), VS_OK);
    OverlayAttributes a{};
    a.x = -4;
    a.y = 9;
    a.colour = 0x123456;
    a.flags = 0x80000000u | OVF_FOLLOWS | 0x40;
    a.bitPosition = 15;
    a.number1 = 7;
    strcpy(a.text2, "descriptive text");
    a.numbers[5] = 0xDEADBEEF;
    strcpy(a.text5, "sixteen chars!!!");
    ASSERT_EQ(SetOverlayAttributes(b.get(), 2, &a, 0x1F), VS_OK);
    OverlayAttributes got;
    memset(&got, 0xCC, sizeof got);
    ASSERT_EQ(GetOverlayAttributes(b.get(), 2, &got, OVERLAY_ATTR_SIZE, 0x1F), VS_OK);
    EXPECT_EQ(got.structSize, OVERLAY_ATTR_SIZE);
    EXPECT_EQ(got.x, -4);
    EXPECT_EQ(got.y, 9);
    EXPECT_EQ(got.colour, 0x123456u);
    EXPECT_EQ(got.flags, uint32_t(OVF_FOLLOWS | 0x40 | OVF_BIT_POSITION)) << "bit 31 never set, 0x8 with the position";
    EXPECT_EQ(got.bitPosition, 15);
    EXPECT_EQ(memcmp(&got.number1, &a.number1, OVERLAY_DESCRIPTION_BYTES), 0);
    OverlaySlot* slot = nullptr;
    ASSERT_EQ(GetOverlaySlot(b.get(), 2, &slot, 0), VS_OK);
    EXPECT_NE(slot->paletteHandle, nullptr);
    EXPECT_EQ(slot->palette[1].rgbRed, 0x56);
    EXPECT_EQ(slot->palette[1].rgbBlue, 0x12);

    // A colour out of range stops after the origin.
    OverlayAttributes bad{};
    bad.x = 11;
    bad.y = 12;
    bad.colour = 0x1000000;
    EXPECT_EQ(SetOverlayAttributes(b.get(), 2, &bad, OVA_ORIGIN | OVA_COLOUR), VS_INVALID_PARAM);
    ASSERT_EQ(GetOverlayAttributes(b.get(), 2, &got, OVERLAY_ATTR_SIZE, OVA_ORIGIN | OVA_COLOUR), VS_OK);
    EXPECT_EQ(got.x, 11);
    EXPECT_EQ(got.y, 12);
    EXPECT_EQ(got.colour, 0x123456u);
    bad.bitPosition = 16;
    EXPECT_EQ(SetOverlayAttributes(b.get(), 2, &bad, OVA_BIT_POSITION), VS_INVALID_PARAM);
}

TEST(OverlayCalls, BitmapWithBlackSecondIsBroughtToBlackWhite) {
    TestBitmap image;
    ASSERT_EQ(model::Make(image.get(), Filled(16, 16, 8, 0)), VS_OK);
    Image pattern = Filled(9, 4, 1, 0);
    for (int32_t x = 0; x < 9; x += 2) pattern.at(x, 1) = 1;
    for (uint32_t mode : {uint32_t(OVM_COPY), uint32_t(OVM_SHARE)}) {
        TestBitmap o;
        ASSERT_EQ(model::Make(o.get(), pattern), VS_OK);
        const RGBQUAD whiteBlack[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
        ASSERT_EQ(SetBitmapPalette(o.get(), whiteBlack, 2), VS_OK);
        ASSERT_EQ(SetOverlayBitmap(image.get(), 1, o.get(), mode), VS_OK);
        BitmapRecord shared;
        ASSERT_EQ(GetOverlayBitmap(image.get(), 1, &shared, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
        RGBQUAD e[2];
        ASSERT_EQ(GetBitmapPaletteEntries(&shared, 0, 2, e), 2u);
        EXPECT_EQ(e[0].rgbRed | e[0].rgbGreen | e[0].rgbBlue, 0) << "black first";
        EXPECT_EQ(e[1].rgbRed & e[1].rgbGreen & e[1].rgbBlue, 255);
        const Image now = model::Read(&shared);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 9; ++x)
                EXPECT_EQ(now.at(x, y), 1 - pattern.at(x, y)) << "white pixels, index 0 before, are the set ones";
        if (mode == OVM_SHARE) {
            // The caller's record names the converted storage, so it stays usable.
            EXPECT_EQ(o->data, shared.data);
            EXPECT_TRUE(model::Read(o.get()) == now);
            o.owner.release();  // the slot owns the shared storage now
        }
    }
    // Refusals: 4 bits, index 16, a null image, a record of another size.
    TestBitmap four;
    ASSERT_EQ(model::Make(four.get(), Filled(4, 4, 4, 0)), VS_OK);
    EXPECT_EQ(SetOverlayBitmap(image.get(), 2, four.get(), OVM_COPY), VS_INVALID_PARAM);
    EXPECT_EQ(SetOverlayBitmap(image.get(), 16, nullptr, OVM_COPY), VS_INVALID_PARAM);
    EXPECT_EQ(SetOverlayBitmap(nullptr, 0, nullptr, OVM_COPY), VS_NULL_POINTER);
    four->structSize = 160;
    EXPECT_EQ(SetOverlayBitmap(image.get(), 2, four.get(), OVM_COPY), VS_BAD_STRUCT_SIZE);
    four->structSize = BITMAP_RECORD_SIZE;
    // A move leaves the caller an empty record.
    TestBitmap moved;
    ASSERT_EQ(model::Make(moved.get(), pattern), VS_OK);
    ASSERT_EQ(SetOverlayBitmap(image.get(), 3, moved.get(), OVM_MOVE), VS_OK);
    EXPECT_EQ(moved->flags, 0u);
    EXPECT_EQ(moved->width, 0);
    // No bitmap: an empty record to the image's right and bottom edges.
    SetOrigin(image.get(), 4, 5, 6, 0);
    ASSERT_EQ(SetOverlayBitmap(image.get(), 4, nullptr, OVM_COPY), VS_OK);
    BitmapRecord empty;
    ASSERT_EQ(GetOverlayBitmap(image.get(), 4, &empty, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    EXPECT_EQ(empty.width, 11);
    EXPECT_EQ(empty.height, 10);
    EXPECT_EQ(empty.bitsPerPixel, 1);
}

TEST(OverlayCalls, PutIntoBitPlaneOfSixteenBitImage) {
    TestBitmap image;
    Image samples = model::Pattern(20, 12, 16, 5);
    ASSERT_EQ(model::Make(image.get(), samples, 1), VS_OK);
    Attach(image.get(), 0, Filled(10, 10, 1, 1), 1);
    SetOrigin(image.get(), 0, -3, 0, 0);
    SetBit(image.get(), 0, 12);
    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 0, OVP_PUT), VS_OK);
    const Image after = model::Read(image.get());
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            const uint64_t want = (y < 10 && x < 7) ? (samples.at(x, y) | 0x1000) : samples.at(x, y);
            ASSERT_EQ(after.at(x, y), want) << x << ", " << y;
        }
    // Clearing first leaves the bit only under the overlay.
    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 0, OVP_PUT | OVP_CLEAR_FIRST), VS_OK);
    const Image cleared = model::Read(image.get());
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            const uint64_t rest = samples.at(x, y) & ~0x1000ull;
            ASSERT_EQ(cleared.at(x, y), (y < 10 && x < 7) ? (rest | 0x1000) : rest) << x << ", " << y;
        }
}

TEST(OverlayCalls, BitPlanesOfImagesStoredBottomUp) {
    // An 8-bit image of code 4 and an overlay of code 6: the overlay shows
    // over the displayed pixels at its origin.
    TestBitmap image;
    ASSERT_EQ(model::Make(image.get(), Filled(9, 7, 8, 0x10), 4), VS_OK);
    Image mark = Filled(2, 3, 1, 0);  // stored 2 x 3 under code 6: shows 3 wide, 2 high
    mark.at(0, 0) = 1;                // stored line 0, column 0: displayed top right
    Attach(image.get(), 1, mark, 6);
    SetOrigin(image.get(), 1, 4, 2, 0);
    SetBit(image.get(), 1, 0);
    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 1, OVP_PUT), VS_OK);
    const Image shown = model::Displayed(model::Read(image.get()), 4);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(shown.at(x, y), (x == 6 && y == 2) ? 0x11u : 0x10u) << x << ", " << y;

    // Taken back out, it lands at the same displayed place.
    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 1, 0), VS_OK);
    BitmapRecord taken;
    ASSERT_EQ(GetOverlayBitmap(image.get(), 1, &taken, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    EXPECT_EQ(taken.orientation, 4u);
    const Image back = model::Displayed(model::Read(&taken), taken.orientation);
    ASSERT_EQ(back.w, 3);
    ASSERT_EQ(back.h, 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(back.at(x, y), (x == 2 && y == 0) ? 1u : 0u) << x << ", " << y;
}

TEST(OverlayCalls, TakeBitPlaneIntoNewOverlay) {
    TestBitmap image;
    Image samples = Filled(13, 3, 16, 0);
    for (int32_t x = 8; x < 13; ++x) samples.at(x, 1) = 0x8000;
    ASSERT_EQ(model::Make(image.get(), samples, 1), VS_OK);
    SetBit(image.get(), 0, 15);
    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 0, 0), VS_OK);
    BitmapRecord taken;
    ASSERT_EQ(GetOverlayBitmap(image.get(), 0, &taken, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    ASSERT_EQ(taken.width, 13);
    ASSERT_EQ(taken.height, 3);
    const std::vector<uint8_t> line = model::StoredLine(&taken, 1);
    EXPECT_EQ(line[0], 0x00);
    EXPECT_EQ(line[1], 0xF8) << "the last five pixels in the second byte's top bits";
    // An origin outside the image is refused and the overlay kept.
    SetOrigin(image.get(), 0, 13, 0, 0);
    SetBit(image.get(), 0, 15);
    EXPECT_EQ(CopyOverlayBitPlane(image.get(), 0, 0), VS_INVALID_PARAM);
    BitmapRecord kept;
    ASSERT_EQ(GetOverlayBitmap(image.get(), 0, &kept, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
    EXPECT_EQ(kept.data, taken.data);
    // Refusals.
    TestBitmap colour;
    ASSERT_EQ(model::Make(colour.get(), Filled(4, 4, 24, 0)), VS_OK);
    EXPECT_EQ(CopyOverlayBitPlane(colour.get(), 0, 0), VS_INVALID_BPP);
    SetOrigin(image.get(), 2, 0, 0, 0);
    EXPECT_EQ(CopyOverlayBitPlane(image.get(), 2, OVP_PUT), VS_BAD_OVERLAY_INDEX) << "no bit position set";
    EXPECT_EQ(CopyOverlayBitPlane(image.get(), 3, OVP_PUT), VS_NO_OVERLAY);
    EXPECT_EQ(CopyOverlayBitPlane(image.get(), 16, OVP_PUT), VS_INVALID_PARAM);
    EXPECT_EQ(CopyOverlayBitPlane(nullptr, 0, OVP_PUT), VS_NULL_POINTER);
}

TEST(OverlayCalls, MirrorAndFlipUseDisplayedSizes) {
    TestBitmap image;
    ASSERT_EQ(model::Make(image.get(), Filled(100, 50, 8, 0)), VS_OK);
    Attach(image.get(), 0, Filled(10, 20, 1, 1), 6);  // shows 20 wide, 10 high
    SetOrigin(image.get(), 0, 10, 5, OVF_FOLLOWS);
    ASSERT_EQ(ReverseOverlays(image->overlays, 100), VS_OK);
    ASSERT_EQ(FlipOverlays(image->overlays, 50), VS_OK);
    OverlayAttributes a{};
    ASSERT_EQ(GetOverlayAttributes(image.get(), 0, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
    EXPECT_EQ(a.x, 70);
    EXPECT_EQ(a.y, 35);
    EXPECT_EQ(ReverseOverlays(nullptr, 100), VS_OK);
    image->overlays->size = 4691;
    EXPECT_EQ(FlipOverlays(image->overlays, 50), VS_BAD_STRUCT_SIZE);
    image->overlays->size = OVERLAY_BLOCK_SIZE;
}

// An overlay turned to a place past either end of the 32-bit coordinates is
// held at that end, on its own side: a quarter turn moves an overlay near
// the largest y to near the largest x, not to the most negative x.
TEST(OverlayCalls, TurnedOriginsPastTheRangeStayOnTheirSide) {
    struct Case {
        int32_t angle, x, y, wantX, wantY;
    } cases[] = {{27000, 0, INT32_MAX - 10, INT32_MAX, -1},
                 {9000, 0, INT32_MIN + 10, INT32_MAX, 0},
                 {18000, INT32_MIN + 10, INT32_MIN + 10, INT32_MAX, INT32_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.angle << " at " << c.x << ", " << c.y);
        TestBitmap image;
        ASSERT_EQ(model::Make(image.get(), Filled(4, 4, 8, 0)), VS_OK);
        Attach(image.get(), 0, Filled(1, 1, 1, 1), 1);
        SetOrigin(image.get(), 0, c.x, c.y, OVF_FOLLOWS);
        // About the origin, which stays where it is.
        ASSERT_EQ(RotateOverlays(image->overlays, c.angle, 0.0f, 0.0f, 0.0f, 0.0f), VS_OK);
        OverlayAttributes a{};
        ASSERT_EQ(GetOverlayAttributes(image.get(), 0, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
        EXPECT_EQ(a.x, c.wantX);
        EXPECT_EQ(a.y, c.wantY);
    }
}

// Rectangle copies move the overlays by the rectangle's corner: an overlay
// moved past either end of the 32-bit coordinates is held at that end, as a
// turn holds it, and does not wrap round to the far side.
TEST(OverlayCalls, OffsetOriginsPastTheRangeStayOnTheirSide) {
    struct Case {
        int32_t x, y, left, top, wantX, wantY;
    } cases[] = {{INT32_MAX - 5, 3, -10, 0, INT32_MAX, 3},
                 {2, INT32_MIN + 3, 0, 5, 2, INT32_MIN},
                 {INT32_MIN + 1, INT32_MAX - 1, 4, -6, INT32_MIN, INT32_MAX},
                 {-7, 9, 2, -3, -9, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << ", " << c.y << ", rectangle at " << c.left << ", " << c.top);
        TestBitmap image;
        ASSERT_EQ(model::Make(image.get(), Filled(10, 10, 8, 0)), VS_OK);
        Attach(image.get(), 0, Filled(1, 1, 1, 1), 1);
        SetOrigin(image.get(), 0, c.x, c.y, OVF_FOLLOWS);
        TestBitmap part;
        ASSERT_EQ(CopyBitmapRect(part.get(), image.get(), BITMAP_RECORD_SIZE, c.left, c.top, 6, 6), VS_OK);
        OverlayAttributes a{};
        ASSERT_EQ(GetOverlayAttributes(part.get(), 0, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
        EXPECT_EQ(a.x, c.wantX);
        EXPECT_EQ(a.y, c.wantY);
        // The source's own overlay stays where it was.
        ASSERT_EQ(GetOverlayAttributes(image.get(), 0, &a, OVERLAY_ATTR_SIZE, OVA_ORIGIN), VS_OK);
        EXPECT_EQ(a.x, c.x);
        EXPECT_EQ(a.y, c.y);
    }
}

// One bitmap shared into two slots (mode 1 twice) names one storage from
// both: replacing one slot leaves the other whole, and freeing the image
// frees the bitmap once.
TEST(OverlayCalls, ABitmapSharedIntoTwoSlotsIsFreedOnce) {
    // 0: freed with the image; 1: one slot given no bitmap first; 2: one slot
    // taken from the image's bit plane first.
    for (int replace = 0; replace < 3; ++replace) {
        SCOPED_TRACE(replace);
        const LiveCounts before = LiveCounts::Now();
        {
            TestBitmap image;
            ASSERT_EQ(model::Make(image.get(), Filled(10, 10, 8, 0)), VS_OK);
            BitmapRecord shared{};
            ASSERT_EQ(model::Make(&shared, Filled(4, 3, 1, 1)), VS_OK);
            ASSERT_EQ(SetOverlayBitmap(image.get(), 2, &shared, OVM_SHARE), VS_OK);
            ASSERT_EQ(SetOverlayBitmap(image.get(), 9, &shared, OVM_SHARE), VS_OK);
            // The image holds the bitmap now; the caller's record only names it.
            if (replace) {
                if (replace == 1) {
                    ASSERT_EQ(SetOverlayBitmap(image.get(), 2, nullptr, OVM_COPY), VS_OK);
                } else {
                    OverlayAttributes a{};
                    a.bitPosition = 7;
                    ASSERT_EQ(SetOverlayAttributes(image.get(), 2, &a, OVA_BIT_POSITION), VS_OK);
                    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 2, 0), VS_OK);
                }
                BitmapRecord kept;
                ASSERT_EQ(GetOverlayBitmap(image.get(), 9, &kept, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
                const model::Image shown = model::Read(&kept);
                ASSERT_EQ(shown.w, 4);
                for (uint64_t v : shown.px) EXPECT_EQ(v, 1u);
            }
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// Span lists from a region hook that answer more words than announced, run
// out of order, overlap or start left of the line: the bit plane changes in
// the pixels of the announced spans, cut to the line, in every storage kind,
// with and without clearing first, and nowhere else.
TEST(OverlayCalls, BitPlaneUnderHostileRegionSpanLists) {
    ListedSpansScope hooks;
    ASSERT_TRUE(hooks.set);
    for (const HostileSpanCase& c : kHostileSpanCases)
        for (int kind = 0; kind < 4; ++kind)
            for (const bool clear : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << kinds::kNames[kind] << (clear ? ", clear" : ""));
                // Bit 0 is clear under the overlay (columns 0 to 5) and set right of it.
                Image samples = model::Pattern(13, 4, 8, 3);
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < 13; ++x)
                        samples.at(x, y) = x < 6 ? samples.at(x, y) & ~1ull : samples.at(x, y) | 1;
                TestBitmap image;
                ASSERT_EQ(kinds::Make(image.get(), samples, 1, kind, CO_RGB, -1, -1), VS_OK);
                Attach(image.get(), 0, Filled(6, 4, 1, 1), 1);
                SetOrigin(image.get(), 0, 0, 0, 0);
                SetBit(image.get(), 0, 0);
                ListedSpans::Use(image.get(), c.announced, c.answered, c.list);
                ASSERT_EQ(CopyOverlayBitPlane(image.get(), 0, OVP_PUT | (clear ? (uint32_t)OVP_CLEAR_FIRST : 0u)),
                          VS_OK);
                ListedSpans::Reset();
                Image want = samples;
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < 13; ++x)
                        if (c.inside[x] && x < 6)
                            want.at(x, y) |= 1;
                        else if (c.inside[x] && clear)
                            want.at(x, y) &= ~1ull;
                EXPECT_TRUE(model::Read(image.get()) == want);
            }
}

// One bitmap shared into two slots that follow the image: each follow-the-
// image operation turns what both slots show once, and freeing the image
// frees every bitmap once. A flip or mirror in place ran twice over the one
// storage (both slots shown unturned), and a resize or turn that gives the
// first slot new storage freed the storage the second slot still named.
TEST(OverlayCalls, FollowingOperationsOfABitmapSharedIntoTwoSlots) {
    const Image pattern = model::Pattern(5, 3, 1, 7);
    auto flipped = [&] {
        Image f = pattern;
        for (int32_t y = 0; y < f.h; ++y)
            for (int32_t x = 0; x < f.w; ++x) f.at(x, y) = pattern.at(x, f.h - 1 - y);
        return f;
    };
    auto mirrored = [&] {
        Image m = pattern;
        for (int32_t y = 0; y < m.h; ++y)
            for (int32_t x = 0; x < m.w; ++x) m.at(x, y) = pattern.at(m.w - 1 - x, y);
        return m;
    };
    enum Op { kFlip, kReverse, kResize, kRotate, kShear };
    for (Op op : {kFlip, kReverse, kResize, kRotate, kShear}) {
        SCOPED_TRACE(testing::Message() << "operation " << int(op));
        const LiveCounts before = LiveCounts::Now();
        {
            TestBitmap image;
            ASSERT_EQ(model::Make(image.get(), Filled(20, 10, 8, 0)), VS_OK);
            BitmapRecord shared{};
            ASSERT_EQ(model::Make(&shared, pattern), VS_OK);
            ASSERT_EQ(SetOverlayBitmap(image.get(), 2, &shared, OVM_SHARE), VS_OK);
            ASSERT_EQ(SetOverlayBitmap(image.get(), 9, &shared, OVM_SHARE), VS_OK);
            SetOrigin(image.get(), 2, 1, 1, OVF_FOLLOWS);
            SetOrigin(image.get(), 9, 4, 2, OVF_FOLLOWS);
            TestBitmap larger;
            ASSERT_EQ(model::Make(larger.get(), Filled(40, 20, 8, 0)), VS_OK);
            switch (op) {
                case kFlip: ASSERT_EQ(FlipOverlays(image->overlays, 10), VS_OK); break;
                case kReverse: ASSERT_EQ(ReverseOverlays(image->overlays, 20), VS_OK); break;
                case kResize: ASSERT_EQ(ResizeOverlays(image->overlays, image.get(), larger.get(), 0), VS_OK); break;
                case kRotate: ASSERT_EQ(RotateOverlays(image->overlays, 9000, 10.0f, 5.0f, 5.0f, 10.0f), VS_OK); break;
                case kShear: ASSERT_EQ(ShearOverlays(20, 10, image->overlays, 1, 2000), VS_OK); break;
            }
            for (int32_t slot : {2, 9}) {
                SCOPED_TRACE(testing::Message() << "slot " << slot);
                BitmapRecord kept;
                ASSERT_EQ(GetOverlayBitmap(image.get(), slot, &kept, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
                ASSERT_NE(kept.flags & BF_ALLOCATED, 0u);
                const Image shown = model::Displayed(model::Read(&kept), kept.orientation);
                switch (op) {
                    case kFlip: EXPECT_TRUE(shown == flipped()); break;
                    case kReverse: EXPECT_TRUE(shown == mirrored()); break;
                    case kResize:
                        EXPECT_EQ(shown.w, 10);
                        EXPECT_EQ(shown.h, 6);
                        break;
                    case kRotate:
                        EXPECT_EQ(shown.w, 3);
                        EXPECT_EQ(shown.h, 5);
                        break;
                    case kShear:
                        EXPECT_GT(shown.w, 5);
                        EXPECT_EQ(shown.h, 3);
                        break;
                }
            }
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// Of two slots sharing one bitmap, only the one that follows the image is
// resized: the other keeps the bitmap as it was.
TEST(OverlayCalls, ASharedBitmapResizedForTheFollowingSlotOnly) {
    const Image pattern = model::Pattern(5, 3, 1, 3);
    const LiveCounts before = LiveCounts::Now();
    {
        TestBitmap image, larger;
        ASSERT_EQ(model::Make(image.get(), Filled(20, 10, 8, 0)), VS_OK);
        ASSERT_EQ(model::Make(larger.get(), Filled(40, 20, 8, 0)), VS_OK);
        BitmapRecord shared{};
        ASSERT_EQ(model::Make(&shared, pattern), VS_OK);
        ASSERT_EQ(SetOverlayBitmap(image.get(), 2, &shared, OVM_SHARE), VS_OK);
        ASSERT_EQ(SetOverlayBitmap(image.get(), 9, &shared, OVM_SHARE), VS_OK);
        SetOrigin(image.get(), 2, 1, 1, OVF_FOLLOWS);
        SetOrigin(image.get(), 9, 4, 2, 0);
        ASSERT_EQ(ResizeOverlays(image->overlays, image.get(), larger.get(), 0), VS_OK);
        BitmapRecord kept;
        ASSERT_EQ(GetOverlayBitmap(image.get(), 2, &kept, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
        EXPECT_EQ(kept.width, 10);
        EXPECT_EQ(kept.height, 6);
        ASSERT_EQ(GetOverlayBitmap(image.get(), 9, &kept, BITMAP_RECORD_SIZE, OVM_SHARE), VS_OK);
        EXPECT_TRUE(model::Read(&kept) == pattern);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

namespace {

// A region of two windows on the stored lines 2 to 5 of one image (stored
// pixels 3, 4 and 8 to 10), through the kernel's region hooks.
struct PlaneWindows {
    static inline BitmapRecord* target = nullptr;
    static int32_t VORN_API Words(BitmapRecord*, uint32_t* count) {
        *count = 4;
        return 1;
    }
    static int32_t VORN_API Spans(BitmapRecord* b, int32_t line, int32_t* spans, uint32_t* count) {
        if (b != target) {
            spans[0] = 0, spans[1] = b->width, *count = 2;
        } else if (line < 2 || line >= 6) {
            *count = 0;
        } else {
            spans[0] = 3, spans[1] = 5, spans[2] = 8, spans[3] = 11, *count = 4;
        }
        return 1;
    }
    static int32_t VORN_API Bounds(BitmapRecord* b, uint32_t, RECT* r) {
        *r = b == target ? RECT{3, 2, 11, 6} : RECT{0, 0, b->width, b->height};
        return 1;
    }
    static bool Inside(int32_t x, int32_t y) { return y >= 2 && y < 6 && ((x >= 3 && x < 5) || (x >= 8 && x < 11)); }
};

}  // namespace

// An overlay put into the bit plane of an image with a region of windows in
// mid-line, at every bit-plane depth, in every storage kind that serves them
// and in upright, bottom-up and turned orientations, with and without
// clearing first: against a model of the displayed samples, only samples
// inside the region change, taking the overlay's bit under the overlay and,
// when clearing, a cleared bit elsewhere.
TEST(OverlayCalls, BitPlaneThroughRegionWindows) {
    KernelHookScope hooks({{3, HookSlot(&PlaneWindows::Words)},
                           {4, HookSlot(&PlaneWindows::Spans)},
                           {7, HookSlot(&PlaneWindows::Bounds)}});
    ASSERT_TRUE(hooks.set);
    struct Reset {
        ~Reset() { PlaneWindows::target = nullptr; }
    } reset;
    struct Depth {
        int32_t bits;
        uint16_t bit;
    };
    const int32_t ox = 2, oy = 1;
    const Image overlay = model::Pattern(7, 5, 1, 9);
    for (const Depth dp : {Depth{8, 3}, Depth{12, 10}, Depth{16, 13}})
        for (int kind = 0; kind < 4; ++kind)
            for (uint32_t code : {1u, 4u, 3u, 6u, 7u})
                for (const bool clear : {false, true}) {
                    SCOPED_TRACE(testing::Message() << dp.bits << " bits, " << kinds::kNames[kind] << ", code " << code
                                                    << (clear ? ", clear" : ""));
                    const Image stored = model::Pattern(13, 9, dp.bits, code * 7 + (uint32_t)kind);
                    TestBitmap image;
                    ASSERT_EQ(kinds::Make(image.get(), stored, code, kind, CO_GRAY, -1, -1), VS_OK);
                    Attach(image.get(), 0, overlay, 1);
                    SetOrigin(image.get(), 0, ox, oy, 0);
                    SetBit(image.get(), 0, dp.bit);
                    // The model: the region's stored windows as displayed.
                    Image windows = Filled(13, 9, 1, 0);
                    for (int32_t y = 0; y < 9; ++y)
                        for (int32_t x = 0; x < 13; ++x) windows.at(x, y) = PlaneWindows::Inside(x, y) ? 1 : 0;
                    const Image shownWindows = model::Displayed(windows, code);
                    Image want = model::Displayed(stored, code);
                    const uint64_t m = 1ull << dp.bit;
                    for (int32_t y = 0; y < want.h; ++y)
                        for (int32_t x = 0; x < want.w; ++x) {
                            if (!shownWindows.at(x, y)) continue;
                            const bool under = x >= ox && x < ox + overlay.w && y >= oy && y < oy + overlay.h;
                            if (under)
                                want.at(x, y) = overlay.at(x - ox, y - oy) ? want.at(x, y) | m : want.at(x, y) & ~m;
                            else if (clear)
                                want.at(x, y) &= ~m;
                        }
                    PlaneWindows::target = image.get();
                    ASSERT_EQ(CopyOverlayBitPlane(image.get(), 0, OVP_PUT | (clear ? (uint32_t)OVP_CLEAR_FIRST : 0u)),
                              VS_OK);
                    PlaneWindows::target = nullptr;
                    EXPECT_TRUE(model::Displayed(model::Read(image.get()), code) == want);
                }
}
