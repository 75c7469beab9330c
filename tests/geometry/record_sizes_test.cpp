// Geometry entry points handed a bitmap record whose size word is wrong:
// short records that end before their flags word, and garbage that claims
// storage.
#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "tests/support/fenced_record.h"

namespace {

// A real 4 x 4 8-bit bitmap on the other side of a two-record call.
template <typename Call>
int32_t WithGood(Call call) {
    // The record starts uninitialised, so CreateBitmap must fill it before the call sees it. The
    // row length of 4 is 4 pixels at 8 bits, with no padding bytes.
    BitmapRecord good;
    CreateBitmap(&good, sizeof good, BMT_CONVENTIONAL, 4, 4, 8, CO_RGB, nullptr, 4, nullptr, 0);
    // The result is held so that FreeBitmap runs before the return. The good record lives only for
    // this call, so a callable must not keep its pointer.
    const int32_t result = call(&good);
    FreeBitmap(&good);
    return result;
}

}  // namespace

// Each row wraps one entry point as a callable taking just the record under test, with the
// remaining arguments fixed. The helper supplies the record. A row's third value names an expected
// answer that differs from the other rows.
TEST(RecordSizes, GeometryEntryPointsRefuseWrongSizeWords) {
    // Static storage lets the captureless lambdas below use the value. An automatic variable set
    // by this call would have to be captured.
    static const uint32_t kXor = DecodeCombineFlags(CB_XOR, 0);
    ExpectWrongSizesRefused({
        {"Rotate90", [](BitmapRecord* r) { return Rotate90(r, 1, 0, 100); }},
        {"Rotate180", [](BitmapRecord* r) { return Rotate180(r, 0, 100); }},
        {"RotateBitmap", [](BitmapRecord* r) { return RotateBitmap(r, 1000, 0, 0); }},
        {"RotateBitmapEx", [](BitmapRecord* r) { return RotateBitmapEx(r, 1000, 0, 0, 0, 100, 0, 0); }},
        {"TurnStoredImage90", [](BitmapRecord* r) { return TurnStoredImage90(r, 1, 0); }},
        // These two test no size word: garbage fails on its first line buffer.
        {"FlipBitmapLines", [](BitmapRecord* r) { return FlipBitmapLines(r); }, -1},
        {"ReverseBitmapLines", [](BitmapRecord* r) { return ReverseBitmapLines(r); }, -1},
        {"FlipBitmap", [](BitmapRecord* r) { return FlipBitmap(r); }},
        {"ReverseBitmap", [](BitmapRecord* r) { return ReverseBitmap(r); }},
        {"ChangeBitmapOrientation(source)",
         [](BitmapRecord* r) { return ChangeBitmapOrientation(nullptr, r, 164, 1); }},
        {"FillBitmapWithColor", [](BitmapRecord* r) { return FillBitmapWithColor(r, 0); }},
        {"ClearBitmapData", [](BitmapRecord* r) { return ClearBitmapData(r); }},
        {"CombineBitmap(destination)",
         [](BitmapRecord* r) {
             // The record under test is the destination and the good bitmap the source. The 4 x 4
             // area at 0, 0 covers the good bitmap exactly.
             return WithGood([r](BitmapRecord* g) { return CombineBitmap(r, 0, 0, 4, 4, g, 0, 0, 0); });
         }},
        {"CombineBitmap(source)",
         [](BitmapRecord* r) {
             // With the roles swapped, the destination is valid, so a refusal has to come from the
             // source record.
             return WithGood([r](BitmapRecord* g) { return CombineBitmap(g, 0, 0, 4, 4, r, 0, 0, 0); });
         }},
        {"CombineRows(destination)",
         [](BitmapRecord* r) {
             // CombineRows is given an operation word already decoded, where CombineBitmap above
             // gets plain flags. XOR depends on both operands, so neither record is irrelevant to
             // the operation.
             return WithGood([r](BitmapRecord* g) { return CombineRows(r, 0, 0, 4, 4, g, 0, 0, kXor); });
         }},
        {"CombineRows(source)",
         [](BitmapRecord* r) {
             return WithGood([r](BitmapRecord* g) { return CombineRows(g, 0, 0, 4, 4, r, 0, 0, kXor); });
         },
         -13},
        {"ShearBitmap", [](BitmapRecord* r) { return ShearBitmap(r, 1000, 1, 0); }},
        {"RotateOrientation", [](BitmapRecord* r) { return RotateOrientation(r, 90); }},
        {"FlipOrientation", [](BitmapRecord* r) { return FlipOrientation(r); }},
        {"ReverseOrientation", [](BitmapRecord* r) { return ReverseOrientation(r); }},
        {"ResizeBitmap", [](BitmapRecord* r) { return ResizeBitmap(r, 8, 8, 0); }},
        {"ResizeBitmapInto(source)",
         [](BitmapRecord* r) { return WithGood([r](BitmapRecord* g) { return ResizeBitmapInto(r, g, 0); }); }},
        {"ResizeBitmapInto(destination)",
         [](BitmapRecord* r) { return WithGood([r](BitmapRecord* g) { return ResizeBitmapInto(g, r, 0); }); }},
        {"ResampleBitmap", [](BitmapRecord* r) { return ResampleBitmap(r, 8, 8); }},
        {"ResampleBitmapBicubic", [](BitmapRecord* r) { return ResampleBitmapBicubic(r, 8, 8); }},
        {"ResampleBitmapData(source)",
         [](BitmapRecord* r) { return WithGood([r](BitmapRecord* g) { return ResampleBitmapData(r, g, 164); }); }},
        {"ResampleBitmapData(destination)",
         [](BitmapRecord* r) { return WithGood([r](BitmapRecord* g) { return ResampleBitmapData(g, r, 164); }); }},
        {"ResampleBitmapBicubicData(source)",
         [](BitmapRecord* r) {
             return WithGood([r](BitmapRecord* g) { return ResampleBitmapBicubicData(r, g, 164); });
         }},
        {"StartResampleStream",
         [](BitmapRecord* r) {
             // The context only receives the stream. The row reports the start's result alone, and
             // a refused start is expected, so no stream is ended here.
             ResampleStreamContext* context = nullptr;
             return StartResampleStream(r, 8, 8, 8, nullptr, 0, 0, nullptr, nullptr, &context);
         }},
        {"CopyOverlayBitPlane", [](BitmapRecord* r) { return CopyOverlayBitPlane(r, 0, 0); }},
    });
}

// The DIB makers answer no block for a record of the wrong size.
TEST(RecordSizes, DibMakersRefuseWrongSizeWords) {
    // Each row turns its pointer into a number, 0 for null and 1 for a block. The trailing 0 is
    // thus the expected answer "no block".
    ExpectWrongSizesRefused(
        {
            {"DIBFromBitmap", [](BitmapRecord* r) { return int32_t(DIBFromBitmap(r, 40) != nullptr); }},
            {"MoveBitmapToDIB", [](BitmapRecord* r) { return int32_t(MoveBitmapToDIB(r, 40) != nullptr); }},
        },
        0);
}

// Operation codes that DecodeCombineFlags never makes: reading a source the
// code does not ask for, or an arithmetic code outside 16..24.
TEST(RecordSizes, CombineRowsRefusesOperationsItCannotRun) {
    const uint32_t kXor = DecodeCombineFlags(CB_XOR, 0);
    // The first three words name no operand flag, although 16 itself lies in the arithmetic range.
    // The last two ask for both operands but carry 25 and 15, the codes just above and just below
    // 16..24.
    const uint32_t bad[] = {0, 16, COP_BYTE_MODE | 6, COP_NEEDS_SOURCE | COP_NEEDS_DEST | 25,
                            COP_NEEDS_SOURCE | COP_NEEDS_DEST | 15};
    for (const uint32_t op : bad) {
        // Starting from 0 matters if the call faults before assigning: the comparison with -13
        // then fails too, instead of passing on a value left from an earlier operation.
        int32_t result = 0;
        EXPECT_TRUE(RunsWithoutFault([&] {
            // One good bitmap serves as both source and destination, made anew for each operation,
            // so earlier operations cannot affect the pixels or record used here.
            result = WithGood([op](BitmapRecord* g) { return CombineRows(g, 0, 0, 4, 4, g, 0, 0, op); });
        })) << "op 0x"
            << std::hex << op;
        EXPECT_EQ(result, -13) << "op 0x" << std::hex << op;
    }
    // The same call with a valid operation must succeed. This shows that the refusals above come
    // from the operation word, not from the rectangle or from sharing one bitmap.
    EXPECT_EQ(WithGood([kXor](BitmapRecord* g) { return CombineRows(g, 0, 0, 4, 4, g, 0, 0, kXor); }), 1);
}
