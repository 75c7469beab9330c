// Kernel entry points handed a bitmap record whose size word is wrong: short
// records that end before their flags word, and garbage that claims storage.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/kernel.h"
#include "kernel/owners.h"
#include "tests/support/fenced_record.h"

namespace {

// Shared buffers for the calls below. Being globals, they can be used by lambdas without a
// capture. The compressed row calls get the second half of g_line, from 2048, as their second
// buffer.
uint8_t g_line[4096];
RGBQUAD g_colours[256];

// Pairs the record under test with a correctly sized one, so that only r can be the reason for a
// refusal. asDestination puts r on the receiving side, otherwise it is the source. The partner is
// initialised again on each call, so nothing carries over from an earlier one.
int32_t Source(BitmapRecord* other, bool asDestination, BitmapRecord* r) {
    InitBitmapHandle(other, sizeof *other, 0, 0, 0);
    return asDestination ? CopyBitmapPalette(r, other) : CopyBitmapPalette(other, r);
}

}  // namespace

TEST(RecordSizes, StatusEntryPointsRefuseWrongSizeWords) {
    // Static so that the lambdas can write to them without capturing anything. Their contents
    // don't matter, since a refused call has nothing to report.
    static RECT bounds;
    static uint32_t count;
    static int32_t spans[8];
    static BitmapRecord other;
    // Each row names a call and wraps it so that it takes only the record. The other arguments
    // point to real storage in nearly every row, which leaves the size word as the cause of the
    // refusal.
    ExpectWrongSizesRefused({
        {"SetUserBitmapData", [](BitmapRecord* r) { return SetUserBitmapData(r, g_line, 16); }},
        {"SetUserBitmapData(null)", [](BitmapRecord* r) { return SetUserBitmapData(r, nullptr, 0); }},
        {"GetRegionBounds", [](BitmapRecord* r) { return GetRegionBounds(r, 0, &bounds, 1); }},
        {"GetRegionSpanWords", [](BitmapRecord* r) { return GetRegionSpanWords(r, &count); }},
        {"GetRegionRowSpans", [](BitmapRecord* r) { return GetRegionRowSpans(r, 0, spans, &count); }},
        {"AllocateBitmap", [](BitmapRecord* r) { return AllocateBitmap(r, BMT_CONVENTIONAL); }},
        {"AllocateBitmapUncleared", [](BitmapRecord* r) { return AllocateBitmapUncleared(r, BMT_CONVENTIONAL); }},
        {"GetBitmapMemoryInfo",
         [](BitmapRecord* r) {
             // Throwaway outputs: only the status is looked at, so the values are never read.
             uint32_t t, a, b, c, d, e;
             return GetBitmapMemoryInfo(r, &t, &a, &b, &c, &d, &e);
         }},
        {"SetBitmapMemoryInfo", [](BitmapRecord* r) { return SetBitmapMemoryInfo(r, 1, 0, 0, 0, 0, 0, 0); }},
        {"GetBitmapRow", [](BitmapRecord* r) { return GetBitmapRow(r, g_line, 0, 16); }},
        {"PutBitmapRow", [](BitmapRecord* r) { return PutBitmapRow(r, g_line, 0, 16); }},
        {"GetBitmapRowCol", [](BitmapRecord* r) { return GetBitmapRowCol(r, g_line, 0, 0, 4); }},
        {"PutBitmapRowCol", [](BitmapRecord* r) { return PutBitmapRowCol(r, g_line, 0, 0, 4); }},
        {"GetBitmapRowsCompressed",
         [](BitmapRecord* r) { return GetBitmapRowsCompressed(r, g_line, g_line + 2048, 0, 1); }},
        {"PutBitmapRowsCompressed",
         [](BitmapRecord* r) { return PutBitmapRowsCompressed(r, g_line, g_line + 2048, 0, 1); }},
        {"GetCompressedRow", [](BitmapRecord* r) { return GetCompressedRow(r, g_line, g_line + 2048, 0, 0, 4); }},
        {"PutCompressedRow", [](BitmapRecord* r) { return PutCompressedRow(r, g_line, g_line + 2048, 0, 0, 4); }},
        {"GetPixelBytes", [](BitmapRecord* r) { return GetPixelBytes(r, g_line, 0, 0); }},
        {"GetBitmapColors", [](BitmapRecord* r) { return GetBitmapColors(r, 0, 4, g_colours); }},
        {"SetBitmapColors", [](BitmapRecord* r) { return SetBitmapColors(r, 0, 4, g_colours); }},
        {"CopyBitmapPalette(destination)", [](BitmapRecord* r) { return Source(&other, true, r); }},
        {"CopyBitmapPalette(source)", [](BitmapRecord* r) { return Source(&other, false, r); }},
        {"SetGrayPalette", [](BitmapRecord* r) { return SetGrayPalette(r); }},
        {"SetFixedPalette", [](BitmapRecord* r) { return SetFixedPalette(r); }},
        {"GetBitmapGrayKind", [](BitmapRecord* r) { return GetBitmapGrayKind(r); }},
        {"SetPaletteFromHPalette",
         [](BitmapRecord* r) {
             // A real 16-entry palette object, so that the handle gives no reason for a refusal.
             // The owner lives until the result has been computed, which keeps the handle valid
             // throughout the call.
             vorn::GdiObject palette(CreatePaletteFromColors(g_colours, 16));
             return SetPaletteFromHPalette(r, static_cast<HPALETTE>(palette.get()));
         }},
    });
}

// Entry points without a status (or with only 1 and 0): a record of the
// wrong size is left alone and answers nothing.
TEST(RecordSizes, EntryPointsWithoutStatusLeaveWrongSizeWordsAlone) {
    // The 0 at the end of this call is the answer expected from these rows, in place of a status
    // code.
    ExpectWrongSizesRefused(
        {
            {"FreeBitmap",
             [](BitmapRecord* r) {
                 // FreeBitmap has no result to compare, so the lambda supplies the 0 itself, as do
                 // the lock and unlock rows. For them the test rests on the record being left
                 // alone, not on the answer.
                 FreeBitmap(r);
                 return 0;
             }},
            {"LockBitmapMemory",
             [](BitmapRecord* r) {
                 LockBitmapMemory(r);
                 return 0;
             }},
            {"UnlockBitmapMemory",
             [](BitmapRecord* r) {
                 UnlockBitmapMemory(r);
                 return 0;
             }},
            {"AccessBitmap",
             [](BitmapRecord* r) {
                 // The answer is handed straight back to ReleaseBitmapAccess, so both halves of
                 // the pair meet the wrong size word. The expected access value is 0.
                 const int32_t access = AccessBitmap(r);
                 ReleaseBitmapAccess(r, access);
                 return access;
             }},
            {"GetBitmapPaletteEntries",
             [](BitmapRecord* r) { return int32_t(GetBitmapPaletteEntries(r, 0, 4, g_colours)); }},
            {"SetBitmapPalette", [](BitmapRecord* r) { return SetBitmapPalette(r, g_colours, 4); }},
            {"ComparePaletteColors", [](BitmapRecord* r) { return ComparePaletteColors(r, g_colours, 4); }},
            {"CreateBitmapHPalette",
             [](BitmapRecord* r) {
                 // If a palette were made after all, it is deleted so that the failing row does
                 // not leak it, and the row answers 1 instead of 0.
                 HPALETTE p = CreateBitmapHPalette(r);
                 if (p) DeleteObject(p);
                 return int32_t(p != nullptr);
             }},
            {"NearestPaletteIndex", [](BitmapRecord* r) { return int32_t(NearestPaletteIndex(r, RGB(1, 2, 3))); }},
            {"InvertBitmapBytes", [](BitmapRecord* r) { return InvertBitmapBytes(r); }},
        },
        0);
}

TEST(RecordSizes, CopiesOrientationsOverlaysAndStorageRefuseWrongSizeWords) {
    // One good record serves the rows for CopyBitmapData. It is created and freed around every
    // use, so whatever a call did to it is gone before the next one.
    static BitmapRecord good;
    static uint32_t count;
    static int32_t x, y;
    static RECT rect;
    static OverlayAttributes attributes;
    static uint32_t spans[2] = {0, 4};
    // A real bitmap on the other side of the two-record calls.
    auto withGood = [](BitmapRecord* r, int32_t (*call)(BitmapRecord*, BitmapRecord*)) {
        CreateBitmap(&good, sizeof good, BMT_CONVENTIONAL, 4, 4, 8, CO_RGB, nullptr, 4, nullptr, 0);
        // The good record always goes first and the one under test second. The callback decides
        // which of them is source and which destination. The result is kept until the good record
        // has been freed.
        const int32_t result = call(&good, r);
        FreeBitmap(&good);
        return result;
    };
    // Some rows have a third member, which gives an answer of their own: -2 for
    // ToggleRunLengthStorage, and -13 for PutBitmapColumn, CompactCompressedStorage and
    // ReserveCompressedStorage. Changing the status of one of these calls means changing its row
    // too.
    ExpectWrongSizesRefused({
        {"CountBitmapColors", [](BitmapRecord* r) { return CountBitmapColors(r, &count, g_colours); }},
        {"CopyBitmapData(source)",
         [=](BitmapRecord* r) {
             // The rows that use withGood capture it by value, as it is an ordinary local. The
             // inner lambda captures nothing, because it has to convert to a plain function
             // pointer. Here b, the record under test, is the source; the next row swaps the two.
             return withGood(r, [](BitmapRecord* g, BitmapRecord* b) { return CopyBitmapData(g, b); });
         }},
        {"CopyBitmapData(destination)",
         [=](BitmapRecord* r) {
             return withGood(r, [](BitmapRecord* g, BitmapRecord* b) { return CopyBitmapData(b, g); });
         }},
        {"CopyBitmap(source)",
         [](BitmapRecord* r) {
             BitmapRecord copy;
             const int32_t result = CopyBitmap(&copy, r, sizeof copy);
             // The copy is freed only after the answer 1. After a refusal nothing is known about
             // its fields, so it must not be treated as a bitmap. The other rows that create a
             // bitmap from r follow the same rule.
             if (result == 1) FreeBitmap(&copy);
             return result;
         }},
        {"CopyBitmapRect(source)",
         [](BitmapRecord* r) {
             BitmapRecord copy;
             const int32_t result = CopyBitmapRect(&copy, r, sizeof copy, 0, 0, 2, 2);
             if (result == 1) FreeBitmap(&copy);
             return result;
         }},
        {"TrimBitmap", [](BitmapRecord* r) { return TrimBitmap(r, 0, 0, 2, 2); }},
        {"CopyBitmapRecord(source)",
         [](BitmapRecord* r) {
             BitmapRecord copy;
             return CopyBitmapRecord(&copy, r, sizeof copy);
         }},
        {"PointFromBitmapOrientation", [](BitmapRecord* r) { return PointFromBitmapOrientation(r, 1, &x, &y); }},
        {"PointToBitmapOrientation", [](BitmapRecord* r) { return PointToBitmapOrientation(r, 1, &x, &y); }},
        {"RectFromBitmapOrientation", [](BitmapRecord* r) { return RectFromBitmapOrientation(r, 1, &rect); }},
        {"RectToBitmapOrientation", [](BitmapRecord* r) { return RectToBitmapOrientation(r, 1, &rect); }},
        {"CreateBitmapLike(source)",
         [](BitmapRecord* r) {
             BitmapRecord like;
             // The size passed is that of the new record and is correct, so the wrong size word is
             // in the source only.
             const int32_t result = CreateBitmapLike(&like, r, sizeof like, 4, 4, 8, 7);
             if (result == 1) FreeBitmap(&like);
             return result;
         }},
        {"GetOverlayBitmap(image)",
         [](BitmapRecord* r) {
             BitmapRecord out;
             return GetOverlayBitmap(r, 0, &out, sizeof out, 0);
         }},
        {"SetOverlayAttributes", [](BitmapRecord* r) { return SetOverlayAttributes(r, 0, &attributes, 0); }},
        {"GetOverlayAttributes",
         [](BitmapRecord* r) { return GetOverlayAttributes(r, 0, &attributes, sizeof attributes, 0); }},
        {"GetOverlayCount", [](BitmapRecord* r) { return GetOverlayCount(r, &count, 0); }},
        {"CopyWithStorageKind(source)",
         [](BitmapRecord* r) {
             BitmapRecord copy;
             const int32_t result = CopyWithStorageKind(&copy, r, sizeof copy, 0, 0);
             if (result == 1) FreeBitmap(&copy);
             return result;
         }},
        {"ChangeStorageKind", [](BitmapRecord* r) { return ChangeStorageKind(r, 0); }},
        {"ToggleRunLengthStorage", [](BitmapRecord* r) { return ToggleRunLengthStorage(r); }, -2},
        {"ClampSignedBitmap", [](BitmapRecord* r) { return ClampSignedBitmap(r); }},
        {"RecomputeDataSize", [](BitmapRecord* r) { return RecomputeDataSize(r); }},
        {"PutBitmapColumn", [](BitmapRecord* r) { return PutBitmapColumn(r, g_line, 0, 4, 0); }, -13},
        {"PutRowSpans", [](BitmapRecord* r) { return PutRowSpans(r, g_line, 0, 0, spans, 2, 0); }},
        {"SetBitmapHeight", [](BitmapRecord* r) { return SetBitmapHeight(r, 2); }},
        {"CompactCompressedStorage", [](BitmapRecord* r) { return CompactCompressedStorage(r); }, -13},
        {"ReserveCompressedStorage", [](BitmapRecord* r) { return ReserveCompressedStorage(r, 64); }, -13},
        {"InsertBitmapListItem",
         [](BitmapRecord* r) {
             BitmapList list = nullptr;
             CreateBitmapList(&list);
             // The list is new and empty and position 0 is a plain insertion, so only the record
             // can be refused. The result is saved first because the list is destroyed before
             // returning, which happens whether or not the item was accepted.
             const int32_t result = InsertBitmapListItem(list, 0, r);
             DestroyBitmapList(list);
             return result;
         }},
    });
}
