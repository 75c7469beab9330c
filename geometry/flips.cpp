// Flips and mirrors of stored lines and of the displayed image, and the
// orientation-code turns that change the display without moving a pixel.
#include "geometry.h"
#include "follow_overlays.h"
#include "geometry_private.h"
#include "kernel/owners.h"

using namespace vorn;

namespace {

// Flips and mirrors a bitmap either by moving its pixels or by looking up a new orientation code.
// The displayed operations choose between the two stored ones: under codes 5 to 8 a displayed row
// is a stored column, so a displayed flip mirrors each stored line and a displayed mirror
// exchanges whole lines. Both run inside WithFollowingOverlays, which moves the overlays too. The
// code operations write only the orientation field.
bool SwapsAxes(uint32_t c) { return c >= 5 && c <= 8; }

//                                    -  1  2  3  4  5  6  7  8
const int32_t kFlipCode[9] = {0, 4, 3, 2, 1, 8, 7, 6, 5};
// Codes pair up, 1 with 2 and 5 with 6, so a second mirror restores the first code; entry 0 only
// fills the index.
const int32_t kReverseCode[9] = {0, 2, 1, 4, 3, 6, 5, 8, 7};
// One quarter turn per lookup, in two closed rings: 1, 6, 3, 8 and back to 1, and 2, 7, 4, 5 and
// back to 2.
const int32_t kTurnCode[9] = {0, 6, 7, 8, 5, 2, 3, 4, 1};

}  // namespace

extern "C" {

int32_t VORN_API FlipBitmapLines(BitmapRecord* bitmap) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->flags & BF_RUNLENGTH) return FlipRunLengthLines(bitmap);
    if (bitmap->flags & BF_STRIPS) return FlipStripBitmap(bitmap, 0, 100, 0);
    const uint32_t n = bitmap->bytesPerLine;
    HeapBlock a(n), b(n);
    if (!a || !b) return VS_NO_MEMORY;
    BitmapAccess access(bitmap);
    const int32_t h = bitmap->height;
    // A single line has nothing to exchange: the job has no steps.
    StatusProgress progress(0, 100, (uint32_t)h / 2);
    int32_t r = progress.Start();
    for (int32_t i = 0, j = h - 1; i < j && r == VS_OK; ++i, --j) {
        if ((r = LineResult(GetBitmapRow(bitmap, a.get(), i, n), n, VS_READ_ERROR)) != VS_OK) break;
        // Both lines must be in their buffers before either is written, or the first write would
        // destroy the line still needed.
        if ((r = LineResult(GetBitmapRow(bitmap, b.get(), j, n), n, VS_READ_ERROR)) != VS_OK) break;
        if ((r = LineResult(PutBitmapRow(bitmap, b.get(), i, n), n, VS_WRITE_ERROR)) != VS_OK) break;
        if ((r = LineResult(PutBitmapRow(bitmap, a.get(), j, n), n, VS_WRITE_ERROR)) != VS_OK) break;
        r = progress.Step();
    }
    if (r == VS_OK) r = progress.Finish();
    return r;
}

int32_t VORN_API ReverseBitmapLines(BitmapRecord* bitmap) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->flags & BF_RUNLENGTH) return ReverseRunLengthLines(bitmap);
    if (bitmap->flags & BF_STRIPS) return MirrorStripBitmap(bitmap, 0, 100);
    const uint32_t n = bitmap->bytesPerLine;
    HeapBlock line(n + 1);
    if (!line) return VS_NO_MEMORY;
    BitmapAccess access(bitmap);
    StatusProgress progress(0, 100, (uint32_t)bitmap->height);
    int32_t r = progress.Start();
    for (int32_t y = 0; y < bitmap->height && r == VS_OK; ++y) {
        if ((r = LineResult(GetBitmapRow(bitmap, line.get(), y, n), n, VS_READ_ERROR)) != VS_OK) break;
        ReverseLine(line.get(), (uint32_t)bitmap->width, bitmap->bitsPerPixel);
        // The line returns to the row it came from, so one buffer is enough and no row depends on
        // another.
        if ((r = LineResult(PutBitmapRow(bitmap, line.get(), y, n), n, VS_WRITE_ERROR)) != VS_OK) break;
        r = progress.Step();
    }
    return r;
}

int32_t VORN_API FlipBitmap(BitmapRecord* bitmap) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // The overlay step needs the displayed height, since it mirrors positions in the image as
    // shown, whichever stored operation is chosen below.
    const int32_t h = DisplayedHeight(bitmap);
    return geometry::WithFollowingOverlays(
        bitmap, true, [&](OverlayBlock* o) { return FlipOverlays(o, h); },
        [&] { return SwapsAxes(bitmap->orientation) ? ReverseBitmapLines(bitmap) : FlipBitmapLines(bitmap); });
}

// The allocation check is left to the line functions, which answer VS_INVALID_BITMAP where
// FlipBitmap itself answers VS_INVALID_PARAM.
int32_t VORN_API ReverseBitmap(BitmapRecord* bitmap) {
    if (!bitmap) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const int32_t w = DisplayedWidth(bitmap);
    return geometry::WithFollowingOverlays(
        bitmap, true, [&](OverlayBlock* o) { return ReverseOverlays(o, w); },
        [&] { return SwapsAxes(bitmap->orientation) ? FlipBitmapLines(bitmap) : ReverseBitmapLines(bitmap); });
}

int32_t VORN_API TurnOrientation90(int32_t code) { return code >= 1 && code <= 8 ? kTurnCode[code] : VS_INVALID_PARAM; }

int32_t VORN_API RotateOrientationCode(BitmapRecord* bitmap, int32_t degrees) {
    if (!bitmap) return VS_INVALID_PARAM;
    while (degrees < 0) degrees += 360;
    while (degrees >= 360) degrees -= 360;
    // Whole turns succeed before the orientation is looked at, so even a code outside 1..8 passes
    // with 0 or 360 degrees.
    if (degrees == 0) return VS_OK;
    if (degrees % 90) return VS_INVALID_PARAM;
    // A code outside 1..8 has no partner and stays as it is.
    uint32_t code = bitmap->orientation;
    if (code < 1 || code > 8) return VS_INVALID_PARAM;
    // Negative angles have become positive turns by now: -90 is 270, three lookups, taking code 1
    // through 6 and 3 to 8.
    for (int32_t k = degrees / 90; k > 0; --k) code = (uint32_t)kTurnCode[code];
    bitmap->orientation = code;
    return VS_OK;
}

int32_t VORN_API RotateOrientation(BitmapRecord* bitmap, int32_t degrees) {
    if (!bitmap) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    return RotateOrientationCode(bitmap, degrees);
}

// Unlike RotateOrientationCode, a code outside 1..8 is left alone and still reported as VS_OK.
int32_t VORN_API FlipOrientationCode(BitmapRecord* bitmap) {
    if (!bitmap) return VS_INVALID_BITMAP;
    if (bitmap->orientation >= 1 && bitmap->orientation <= 8)
        bitmap->orientation = (uint32_t)kFlipCode[bitmap->orientation];
    return VS_OK;
}

// Adds the record size check that FlipOrientationCode does without, and answers a null bitmap with
// VS_INVALID_PARAM instead of VS_INVALID_BITMAP.
int32_t VORN_API FlipOrientation(BitmapRecord* bitmap) {
    if (!bitmap) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    return FlipOrientationCode(bitmap);
}

int32_t VORN_API ReverseOrientationCode(BitmapRecord* bitmap) {
    if (!bitmap) return VS_INVALID_BITMAP;
    // The range test also guards the table, which has no entry beyond 8.
    if (bitmap->orientation >= 1 && bitmap->orientation <= 8)
        bitmap->orientation = (uint32_t)kReverseCode[bitmap->orientation];
    return VS_OK;
}

int32_t VORN_API ReverseOrientation(BitmapRecord* bitmap) {
    if (!bitmap) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    return ReverseOrientationCode(bitmap);
}

}  // extern "C"
