// Allocation failures swept over the geometry calls: on a source of every
// storage kind and depth, each allocation of each kind fails in turn
// (tests/support/alloc_sweep.h).
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "tests/support/alloc_sweep.h"

#include <vector>

namespace {

using sweep::Call;
using sweep::Made;

// A destination of the given size like the source, made before the call.
void Like(BitmapRecord* s, Made* m, int32_t w, int32_t h) {
    // The depth comes from the source and only the size differs, so the calls that write into a
    // finished bitmap get one that matches the source in everything but w and h. Those two numbers
    // alone choose the scaling.
    CreateBitmapLike(m->second.get(), s, 164, w, h, s->bitsPerPixel, BP_STORAGE | BP_PALETTE);
}

// The destination the call filled, read once the seam is off.
int32_t Filled(int32_t rc, Made* m) {
    // A failed call leaves extra untouched, so nothing half written in the destination is recorded
    // as a result. The code itself passes through unchanged either way.
    if (rc == VS_OK) {
        // Must come before the reading below. A failure still armed at this point could strike the
        // reading instead of the call under test, and the sweep would then judge the wrong thing.
        sweep::Disarm();
        m->extra = sweep::Bytes(m->second.get());
    }
    return rc;
}

// A 1-bit overlay on the source, in slot 2, its origin inside the image:
// what follows the image through a call must come back as it was when the
// call fails.
void AddOverlay(BitmapRecord* s, Made*) {
    TestBitmap overlay;
    // Half the source plus one is never 0, even for a side of 1. With the origin 5, 3 set below
    // the overlay stays within any source at least 11 wide and 7 high: a width of 40 gives 21
    // columns, which cover columns 5 to 25.
    CreateBitmap(overlay.get(), 164, BMT_CONVENTIONAL, s->width / 2 + 1, s->height / 2 + 1, 1, CO_BGR, nullptr, 1,
                 nullptr, 0);
    model::Write(overlay.get(), model::Pattern(overlay->width, overlay->height, 1, 9));
    // This answer and the one for the attributes are both checked, because a setup that failed
    // unnoticed would leave the sweep running on a source without the overlay it is meant to
    // follow.
    EXPECT_EQ(SetOverlayBitmap(s, 2, overlay.get(), OVM_COPY), VS_OK);
    OverlayAttributes a{};
    a.structSize = OVERLAY_ATTR_SIZE;
    a.x = 5;
    a.y = 3;
    a.colour = 0x0000FF00;
    // The mask names just the origin and the colour, the fields filled in above; the rest of the
    // record is zero apart from its size.
    EXPECT_EQ(SetOverlayAttributes(s, 2, &a, OVA_ORIGIN | OVA_COLOUR), VS_OK);
}

// 33 x 40 lines of the source resampled through a stream, into `bits`
// (0: the source's) with the palette and flags given.
int32_t Streamed(BitmapRecord* s, Made* m, int32_t bits, const RGBQUAD* palette, uint32_t colours, uint32_t flags) {
    // Runs a whole stream, from start through 40 rows to end, and gathers the rows in extra, since
    // the output never lands in a bitmap that could be compared. A start that fails returns at
    // once, before there is a row to read or a context to end.
    ResampleStreamContext* context = nullptr;
    int32_t rc = StartResampleStream(s, 33, 40, bits, palette, colours, flags, nullptr, nullptr, &context);
    if (rc != VS_OK) return rc;
    // 264 bytes, room for 33 pixels of up to 64 bits, so one buffer serves every depth asked for.
    std::vector<uint8_t> line(33 * 8);
    // The row length follows the output depth, not the source's: with bits at 24, 33 pixels take
    // 99 bytes whatever the source holds.
    const uint32_t bytes = (uint32_t)PixelsToBytes(bits ? bits : s->bitsPerPixel, 33);
    for (int32_t y = 0; y < 40 && rc == VS_OK; ++y) {
        rc = GetResampledRow(context, line.data(), y, 0, bytes);
        // The full 264 bytes are appended, not just the bytes asked for. The buffer starts as
        // zeros, so the tail is defined and two good runs can be compared byte for byte. A row
        // that fails is appended too, which is why extra is cleared further down.
        m->extra.insert(m->extra.end(), line.begin(), line.end());
    }
    // Reached after a failed row as well, as the loop ends through its condition and not by a
    // return. Leaving early would keep the context allocated.
    EndResampleStream(context);
    if (rc != VS_OK) m->extra.clear();
    return rc;
}

// An entry is a name, an optional setup and the call. What must exist beforehand belongs in the
// setup, and the call returns its code so that the sweep can tell success from failure. Angles are
// in hundredths of a degree: 2000 is 20 degrees and 27000 is 270, a right angle. Entries that
// chain a modifier spell out Call, because a bare braced list has no member to call.
const Call kCalls[] = {
    {"a quarter turn", nullptr, [](BitmapRecord* s, Made*) { return Rotate90(s, 1, 0, 100); }},
    {"a quarter turn back", nullptr, [](BitmapRecord* s, Made*) { return Rotate90(s, 0, 0, 100); }},
    {"a half turn", nullptr, [](BitmapRecord* s, Made*) { return Rotate180(s, 0, 100); }},
    {"a stored quarter turn", nullptr, [](BitmapRecord* s, Made*) { return TurnStoredImage90(s, 1, 1); }},
    {"a rotation by 20 degrees", nullptr, [](BitmapRecord* s, Made*) { return RotateBitmap(s, 2000, 0, 0); }},
    {"a fitted bilinear rotation", nullptr,
     [](BitmapRecord* s, Made*) { return RotateBitmap(s, -3300, RF_FIT | RF_BILINEAR, 0x00102030); }},
    {"a cubic rotation about a point", nullptr,
     [](BitmapRecord* s, Made*) { return RotateBitmapEx(s, 4500, RF_CUBIC | RF_CENTRE, 0, 0, 100, 10.0f, 7.0f); }},
    {"a rotation by a right angle", nullptr, [](BitmapRecord* s, Made*) { return RotateBitmap(s, 27000, 0, 0); }},
    {"a flip", nullptr, [](BitmapRecord* s, Made*) { return FlipBitmap(s); }},
    {"a mirror", nullptr, [](BitmapRecord* s, Made*) { return ReverseBitmap(s); }},
    {"stored lines flipped", nullptr, [](BitmapRecord* s, Made*) { return FlipBitmapLines(s); }},
    {"stored lines mirrored", nullptr, [](BitmapRecord* s, Made*) { return ReverseBitmapLines(s); }},
    {"an orientation change", nullptr,
     [](BitmapRecord* s, Made*) { return ChangeBitmapOrientation(nullptr, s, 164, 6); }},
    {"an orientation change into a copy", nullptr,
     [](BitmapRecord* s, Made* m) { return ChangeBitmapOrientation(m->result.get(), s, 164, 7); }},
    Call{"an orientation change from code 8", nullptr,
         [](BitmapRecord* s, Made*) { return ChangeBitmapOrientation(nullptr, s, 164, 1); }}
        .Orientation(8),
    Call{"a fill", nullptr, [](BitmapRecord* s, Made*) { return FillBitmapWithColor(s, 0x00336699); }}.MayWritePart(),
    Call{"a clear", nullptr, [](BitmapRecord* s, Made*) { return ClearBitmapData(s); }}.MayWritePart(),
    Call{"a combination",
         [](BitmapRecord* s, Made* m) {
             // Sized to the 20 x 10 area asked for in the call below, and of the source's own
             // depth and colour order.
             CreateBitmap(m->second.get(), 164, BMT_CONVENTIONAL, 20, 10, s->bitsPerPixel, s->colorOrder, nullptr, 1,
                          nullptr, 0);
             model::Write(m->second.get(), model::Pattern(20, 10, s->bitsPerPixel, 5));
         },
         [](BitmapRecord* s, Made* m) { return CombineBitmap(s, 9, 5, 20, 10, m->second.get(), 0, 0, 0x300); }}
        .MayWritePart(),
    Call{"a combination of itself", nullptr,
         [](BitmapRecord* s, Made*) { return CombineBitmap(s, 4, 3, 25, 11, s, 2, 1, 0x600); }}
        .MayWritePart(),
    {"a horizontal shear", nullptr, [](BitmapRecord* s, Made*) { return ShearBitmap(s, 1500, 1, 0); }},
    Call{"a vertical shear", nullptr, [](BitmapRecord* s, Made*) { return ShearBitmap(s, -2000, 0, 0); }}.Lasting(),
    Call{"a horizontal shear to the left", nullptr, [](BitmapRecord* s, Made*) { return ShearBitmap(s, -1500, 1, 0); }}
        .Lasting(),
    {"a resize", nullptr, [](BitmapRecord* s, Made*) { return ResizeBitmap(s, 67, 14, 0); }},
    {"a resize by area for 1 bit", nullptr,
     [](BitmapRecord* s, Made*) { return ResizeBitmap(s, 20, 13, RZ_BILEVEL_AREA); }},
    {"a resample", nullptr, [](BitmapRecord* s, Made*) { return ResizeBitmap(s, 29, 58, RZ_RESAMPLE); }},
    {"a cubic resize", nullptr, [](BitmapRecord* s, Made*) { return ResizeBitmap(s, 71, 40, RZ_CUBIC); }},
    {"a resample in place", nullptr, [](BitmapRecord* s, Made*) { return ResampleBitmap(s, 31, 47); }},
    {"a bicubic resample in place", nullptr, [](BitmapRecord* s, Made*) { return ResampleBitmapBicubic(s, 60, 19); }},
    {"a resize into a bitmap", [](BitmapRecord* s, Made* m) { Like(s, m, 70, 11); },
     [](BitmapRecord* s, Made* m) { return Filled(ResizeBitmapInto(s, m->second.get(), 0), m); }},
    {"a resample into a bitmap", [](BitmapRecord* s, Made* m) { Like(s, m, 23, 50); },
     [](BitmapRecord* s, Made* m) { return Filled(ResampleBitmapData(s, m->second.get(), 164), m); }},
    {"a bicubic resample into a bitmap", [](BitmapRecord* s, Made* m) { Like(s, m, 90, 30); },
     [](BitmapRecord* s, Made* m) { return Filled(ResampleBitmapBicubicData(s, m->second.get(), 164), m); }},
    {"a streamed resample", nullptr, [](BitmapRecord* s, Made* m) { return Streamed(s, m, 0, nullptr, 0, 0); }},
    {"a streamed linear resample to 24 bits", nullptr,
     [](BitmapRecord* s, Made* m) { return Streamed(s, m, 24, nullptr, 0, SF_LINEAR | SF_BGR); }},
    {"a streamed cubic resample to 8-bit gray", nullptr,
     [](BitmapRecord* s, Made* m) { return Streamed(s, m, 8, nullptr, 0, SF_CUBIC | SF_GRAY); }},
    {"a streamed resample to a palette of 16", nullptr,
     [](BitmapRecord* s, Made* m) {
         // The palette has to outlive the stream. It does, because Streamed starts and ends the
         // stream before it returns.
         const std::vector<RGBQUAD> p = sweep::ColourfulPalette(4);
         return Streamed(s, m, 4, p.data(), 16, SF_LINEAR);
     }},
    {"an orientation change into a copy with every part", nullptr,
     [](BitmapRecord* s, Made* m) { return ChangeOrientationCore(m->result.get(), s, 164, 3, BP_ALL); }},
    {"a streamed row resize", nullptr,
     [](BitmapRecord* s, Made* m) {
         RowResizeContext* context = nullptr;
         int32_t rc = StartRowResize(s->width, s->height, 70, 50, &context);
         if (rc != VS_OK) return rc;
         // One buffer takes the source row in and the resized row out, so it has room for both:
         // 560 bytes for 70 pixels of up to 64 bits, plus a full source line.
         std::vector<uint8_t> line(70 * 8 + s->bytesPerLine);
         for (int32_t y = 0; y < s->height; ++y) {
             // Read afresh for every y, since the resize call works in this same buffer and may
             // have replaced the previous row.
             GetBitmapRow(s, line.data(), y, s->bytesPerLine);
             uint32_t width = 0, repeat = 0;
             const int32_t lines = ResizeNextRow(line.data(), y, s->bitsPerPixel, &width, &repeat, context);
             // Only a negative answer is an error. Zero is accepted and the loop goes on to the
             // next source row.
             if (lines < 0) {
                 rc = lines;
                 break;
             }
             // The whole buffer is kept whatever the count in lines, so the record has one entry
             // of equal length per source row.
             m->extra.insert(m->extra.end(), line.begin(), line.end());
         }
         // The error path leaves the loop by break, not return, so that the context is ended here
         // in both cases.
         EndRowResize(context);
         // Rows gathered before the failing one are dropped: a failed call must show no result.
         if (rc != VS_OK) m->extra.clear();
         return rc;
     }},
};

// Calls that take the source's overlays along.
const Call kOverlayCalls[] = {
    {"a quarter turn with an overlay", AddOverlay, [](BitmapRecord* s, Made*) { return Rotate90(s, 1, 0, 100); }},
    {"a half turn with an overlay", AddOverlay, [](BitmapRecord* s, Made*) { return Rotate180(s, 0, 100); }},
    {"a rotation with an overlay", AddOverlay,
     [](BitmapRecord* s, Made*) { return RotateBitmap(s, 2500, RF_FIT | RF_BILINEAR, 0); }},
    {"a flip with an overlay", AddOverlay, [](BitmapRecord* s, Made*) { return FlipBitmap(s); }},
    {"a mirror with an overlay", AddOverlay, [](BitmapRecord* s, Made*) { return ReverseBitmap(s); }},
    {"a shear with an overlay", AddOverlay, [](BitmapRecord* s, Made*) { return ShearBitmap(s, 1200, 1, 0); }},
    {"a resize with an overlay", AddOverlay,
     [](BitmapRecord* s, Made*) { return ResizeBitmap(s, 51, 30, RZ_RESAMPLE); }},
    {"an orientation change with an overlay", AddOverlay,
     [](BitmapRecord* s, Made*) { return ChangeBitmapOrientation(nullptr, s, 164, 5); }},
    {"an orientation change into a copy with an overlay", AddOverlay,
     [](BitmapRecord* s, Made* m) { return ChangeBitmapOrientation(m->result.get(), s, 164, 8); }},
    {"an overlay taken out as a copy", AddOverlay,
     [](BitmapRecord* s, Made* m) { return GetOverlayBitmap(s, 2, m->result.get(), 164, OVM_COPY); }},
    {"an overlay set again", AddOverlay,
     [](BitmapRecord* s, Made*) {
         // Slot 2 already holds the overlay from the setup, so this replaces one of another size.
         // The new bitmap is created inside the call, not in the setup, so its allocations are
         // swept too; that is why its code is returned here instead of being expected to succeed.
         TestBitmap overlay;
         const int32_t rc = CreateBitmap(overlay.get(), 164, BMT_CONVENTIONAL, 9, 7, 1, CO_BGR, nullptr, 1, nullptr, 0);
         if (rc != VS_OK) return rc;
         model::Write(overlay.get(), model::Pattern(9, 7, 1, 4));
         return SetOverlayBitmap(s, 2, overlay.get(), OVM_COPY);
     }},
};

}  // namespace

// Each call of the table on sources of the group's kinds, with each
// allocation of each kind failing in turn: the unarmed answer with the
// unarmed result, or a failure with the source whole, no result, nothing
// left allocated and no temporary file left.
TEST(AllocationSweep, GeometryCallsOnPlainMemory) { sweep::SweepTable(kCalls, sweep::kPlainGroup); }

// Sharing the table means an entry must work for every storage kind, so a new one should reach the
// pixels through the bitmap calls and not assume lines in plain memory.
TEST(AllocationSweep, GeometryCallsOnDisk) { sweep::SweepTable(kCalls, sweep::kDiskGroup); }

TEST(AllocationSweep, GeometryCallsOnMemoryTilesAndCompressedKinds) {
    sweep::SweepTable(kCalls, sweep::kCompressedGroup);
}

TEST(AllocationSweep, OverlayCallsOnPlainMemory) { sweep::SweepTable(kOverlayCalls, sweep::kPlainGroup); }

TEST(AllocationSweep, OverlayCallsOnDisk) { sweep::SweepTable(kOverlayCalls, sweep::kDiskGroup); }

TEST(AllocationSweep, OverlayCallsOnMemoryTilesAndCompressedKinds) {
    sweep::SweepTable(kOverlayCalls, sweep::kCompressedGroup);
}
