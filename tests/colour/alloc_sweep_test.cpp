// Allocation failures swept over the colour calls: on a source of every
// storage kind and depth, each allocation of each kind fails in turn
// (tests/support/alloc_sweep.h).
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "tests/support/alloc_sweep.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using sweep::Call;
using sweep::Made;

// Builds a table of colour operations and hands it to the allocation sweep once for each group of
// source bitmaps. A row's function receives the source and a Made record, performs one operation
// and returns its status; output goes to m->result, to m->extra as bytes, or back into the source
// when the call works in place. Since a call may fail at any allocation, each function has to
// release what it acquired on failure as well as on success, and leave nothing in extra when it
// fails.
int32_t Depth(BitmapRecord* s, Made* m, int32_t bits, uint32_t flags) {
    return ChangeBitmapDepth(s, m->result.get(), 164, bits, flags, nullptr, nullptr, 0, nullptr, nullptr);
}

// Source and destination are the same record, so the rows using this leave their Made argument
// unnamed: the changed source is the outcome.
int32_t DepthInPlace(BitmapRecord* s, int32_t bits, uint32_t flags) {
    return ChangeBitmapDepth(s, s, 164, bits, flags, nullptr, nullptr, 0, nullptr, nullptr);
}

// Rows whose output is not a bitmap record something comparable in extra instead. Adding a row
// here extends all three tests at the end, as they share the table.
const Call kCalls[] = {
    {"to 24 bits", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 24, DF_BGR); }},
    {"to 24 bits in place", nullptr, [](BitmapRecord* s, Made*) { return DepthInPlace(s, 24, DF_BGR); }},
    {"to 48 bits", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 48, 0); }},
    {"to 16-bit gray", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 16, DF_GRAY); }},
    {"to 12-bit gray", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 12, DF_GRAY); }},
    {"to 64 bits", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 64, 0); }},
    {"to 8 bits, optimised without the optimiser's table", nullptr,
     [](BitmapRecord* s, Made* m) { return Depth(s, m, 8, PK_NO_OPTIMISER_TABLE | DEPTH_DITHER(DM_SIERRA)); }},
    {"to 4 bits, optimised around the static colours", nullptr,
     [](BitmapRecord* s, Made* m) { return Depth(s, m, 4, PK_STATIC_COLOURS); }},
    {"to 8 bits, a logical palette", nullptr,
     [](BitmapRecord* s, Made* m) {
         // Declared before the logical palette because its colours are read while that palette is
         // created.
         const std::vector<RGBQUAD> p = sweep::ColourfulPalette(8);
         HPALETTE logical = CreatePaletteFromColors(p.data(), 256);
         const int32_t rc =
             ChangeBitmapDepth(s, m->result.get(), 164, 8, PK_LOGICAL, nullptr, logical, 256, nullptr, nullptr);
         // The status is held in rc so that the GDI palette is deleted whether or not the
         // conversion succeeded; returning the call directly would leak the handle.
         DeleteObject(logical);
         return rc;
     }},
    {"to 8 bits, optimised", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 8, PK_OPTIMISED); }},
    {"to 8 bits, optimised, in place", nullptr,
     [](BitmapRecord* s, Made*) { return DepthInPlace(s, 8, PK_OPTIMISED); }},
    {"to 8 bits, the cube, dithered", nullptr,
     [](BitmapRecord* s, Made* m) { return Depth(s, m, 8, PK_CUBE | DEPTH_DITHER(DM_FLOYD_STEINBERG)); }},
    {"to 4 bits, fixed", nullptr, [](BitmapRecord* s, Made* m) { return Depth(s, m, 4, PK_FIXED); }},
    {"to 4 bits, optimised, dithered by Stucki", nullptr,
     [](BitmapRecord* s, Made* m) { return Depth(s, m, 4, PK_OPTIMISED | DEPTH_DITHER(DM_STUCKI)); }},
    {"to 1 bit, dithered", nullptr,
     [](BitmapRecord* s, Made* m) { return Depth(s, m, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG)); }},
    {"to 1 bit, ordered, in place", nullptr,
     [](BitmapRecord* s, Made*) { return DepthInPlace(s, 1, PK_FIXED | DEPTH_DITHER(DM_BAYER)); }},
    {"to 2 bits, given palette", nullptr,
     [](BitmapRecord* s, Made* m) {
         // Four entries, one for each value a 2-bit pixel can take, matching the count of 4 passed
         // with them.
         RGBQUAD p[4] = {{0, 0, 0, 0}, {200, 10, 10, 0}, {10, 200, 10, 0}, {250, 250, 250, 0}};
         return ChangeBitmapDepth(s, m->result.get(), 164, 2, PK_GIVEN, p, nullptr, 4, nullptr, nullptr);
     }},
    {"to 8 bits, given palette and the thread's table", nullptr,
     [](BitmapRecord* s, Made* m) {
         std::vector<RGBQUAD> p = sweep::ColourfulPalette(8);
         return ChangeBitmapDepth(s, m->result.get(), 164, 8, PK_GIVEN | DEPTH_DITHER(DM_BURKES), p.data(), nullptr,
                                  256, nullptr, nullptr);
     }},
    {"to 8-bit gray", nullptr, [](BitmapRecord* s, Made*) { return ConvertToGrayscale(s, 8); }},
    {"to 12-bit gray", nullptr, [](BitmapRecord* s, Made*) { return ConvertToGrayscale(s, 12); }},
    {"to 16-bit gray", nullptr, [](BitmapRecord* s, Made*) { return ConvertToGrayscale(s, 16); }},
    Call{"an optimised palette", nullptr,
         [](BitmapRecord* s, Made* m) {
             RGBQUAD p[256] = {};
             // colours goes in as 236 and is read again afterwards as the number of entries to
             // keep. exact has a defined start value because it is recorded below.
             uint32_t colours = 236, exact = 7;
             uint32_t* table = nullptr;
             const int32_t rc = CreateOptimizedPalette(s, p, &colours, &table, &exact, 0);
             if (rc == VS_OK) {
                 // The colours in an order of their own. A count of the colours
                 // that cannot be made gives an approximate palette instead.
                 std::vector<uint32_t> entries(colours);
                 // An RGBQUAD is four bytes, so each colour becomes one integer that can be
                 // sorted.
                 memcpy(entries.data(), p, colours * sizeof(RGBQUAD));
                 std::sort(entries.begin(), entries.end());
                 // Four bytes per colour and then one for exact: with 236 colours, extra holds 945
                 // bytes.
                 m->extra.assign((const uint8_t*)entries.data(), (const uint8_t*)(entries.data() + colours));
                 m->extra.push_back((uint8_t)exact);
             }
             // Outside the success branch, so that a table handed out by a call that then failed
             // is released too.
             if (table) KernelFree(table);
             return rc;
         }}
        .MayDiffer(),
    {"a dithering state",
     nullptr,
     [](BitmapRecord* s, Made* m) {
         // Sixteen colours, as many as a 4-bit index can address.
         const std::vector<RGBQUAD> p = sweep::ColourfulPalette(4);
         int32_t rc = CreateDitherState(s, p.data(), 16, 4, nullptr);
         // This return skips FreeDitherState, so a failed creation must have left no state behind.
         if (rc != VS_OK) return rc;
         std::vector<uint8_t> line(s->bytesPerLine + 8), out(s->width + 8);
         // Rows go in order from the top, since error diffusion carries over from one row to the
         // next. DitherRow is given only the bitmap, through which it finds the state made above.
         // The loop ends at the first failure.
         for (int32_t y = 0; y < 3 && rc == VS_OK; ++y) {
             GetBitmapRow(s, line.data(), y, s->bytesPerLine);
             rc = DitherRow(s, line.data(), out.data());
             // Appends the whole buffer with its 8 spare bytes, so a full run records 3 * (width +
             // 8) bytes.
             m->extra.insert(m->extra.end(), out.begin(), out.end());
         }
         FreeDitherState(s);
         // A failure in the second row has already appended two buffers by now; they are dropped
         // so that a failed call shows no partial result.
         if (rc != VS_OK) m->extra.clear();
         return rc;
     },
     {8, 24}},
    {"an inverse colour table",
     nullptr,
     [](BitmapRecord*, Made* m) -> int32_t {
         const std::vector<RGBQUAD> p = sweep::ColourfulPalette(8);
         InverseColorTable* t = CreateInverseColorTable(p.data(), 256);
         // Creation reports failure only through a null pointer, which is turned into a status
         // here.
         if (!t) return VS_NO_MEMORY;
         // A single byte marks success; the contents of the table are not compared.
         m->extra.push_back(1);
         FreeInverseColorTable(t);
         return VS_OK;
     },
     {8}},
    Call{"a list of two to 4 bits", nullptr,
         [](BitmapRecord* s, Made* m) {
             BitmapList list = nullptr;
             int32_t rc = CreateBitmapList(&list);
             // No list exists yet on this path, so nothing needs destroying. Later failures fall
             // through to DestroyBitmapList instead.
             if (rc != VS_OK) return rc;
             for (int i = 0; i < 2 && rc == VS_OK; ++i) {
                 TestBitmap copy;
                 rc = CopyBitmap(copy.get(), s, 164);
                 if (rc == VS_OK) rc = InsertBitmapListItem(list, (uint32_t)i, copy.get());
                 // Once inserted, the bitmap belongs to the list, and the copy has to let go of it
                 // or it would be freed twice. If the insertion fails, the copy keeps ownership
                 // and cleans up at the end of the iteration.
                 if (rc == VS_OK) copy.owner.release();
             }
             if (rc == VS_OK) rc = ChangeBitmapListDepth(list, 4, PK_OPTIMISED, nullptr, nullptr, 0);
             if (rc == VS_OK) {
                 // The operation under test is complete, so failures are switched off before the
                 // result is read back; otherwise one could hit the reading instead.
                 sweep::Disarm();
                 BitmapRecord item{};
                 // Index 1 is the second bitmap, so the recorded bytes show that the conversion
                 // got past the first item. They are taken before the list is destroyed.
                 GetBitmapListItem(list, 1, &item, 164);
                 m->extra = sweep::Bytes(&item);
             }
             DestroyBitmapList(list);
             return rc;
         }}
        .MayDiffer(),
};

}  // namespace

// Each call of the table on sources of the group's kinds, with each
// allocation of each kind failing in turn: the unarmed answer with the
// unarmed result, or a failure with the source whole, no result, nothing
// left allocated and no temporary file left.
TEST(AllocationSweep, ColourCallsOnPlainMemory) { sweep::SweepTable(kCalls, sweep::kPlainGroup); }

TEST(AllocationSweep, ColourCallsOnDisk) { sweep::SweepTable(kCalls, sweep::kDiskGroup); }

TEST(AllocationSweep, ColourCallsOnMemoryTilesAndCompressedKinds) {
    sweep::SweepTable(kCalls, sweep::kCompressedGroup);
}
