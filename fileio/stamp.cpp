// Saving with a stamp: a small preview of the image, made to the size and
// depth the options ask for (checked against what the format can hold),
// fitted into its box with the aspect kept and centred on black, handed to
// the module beside the image. Formats that hold no stamp are saved without.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

// JFIF thumbnails live in one segment of at most 65535 bytes.
constexpr uint32_t kSegmentBytes = 65535;

}  // namespace

int32_t PlanStamp(int32_t format, int32_t bits, BitmapRecord* bitmap, int32_t width, int32_t height, int32_t stampBits,
                  bool fixedPalette, StampPlan* plan) {
    *plan = StampPlan{};
    plan->width = width, plan->height = height, plan->bits = stampBits;
    if (FormatListHas("5,10,20-21,23,138,171-173", format)) {
        if (width < 1 || width > 255 || height < 1 || height > 255 || (stampBits != 8 && stampBits != 24))
            return VS_STAMP_INVALID;
        const uint32_t pixels = uint32_t(width) * uint32_t(height);
        const uint32_t bytes = stampBits == 8 ? 10 + 768 + pixels : 10 + 3 * pixels;
        if (bytes > kSegmentBytes) return VS_STAMP_INVALID;
        plan->depthFlags = stampBits == 8 ? DEPTH_DITHER(DM_FLOYD_STEINBERG) | (fixedPalette ? PK_FIXED : 2u) : 0;
        plan->gray = bits == 8 || (bits == 0 && GetBitmapGrayKind(bitmap) > 0);
    } else if (FormatListHas("61,134", format)) {
        if (width == 0 || height == 0 || stampBits != 8) return VS_STAMP_INVALID;
    } else if (FormatListHas("96-97", format)) {
        if (width == 0 || height == 0 || stampBits != 24) return VS_STAMP_INVALID;
    } else if (FormatListHas("98,101,135", format)) {
        plan->width = 160, plan->height = 120, plan->bits = 24;
    } else {
        return VS_OK;  // no stamp
    }
    plan->wanted = true;
    return VS_OK;
}

int32_t FitStamp(BitmapRecord* bitmap, int32_t width, int32_t height) {
    if (!bitmap) return VS_INVALID_PARAM;
    const int64_t W = bitmap->width, H = bitmap->height, w = width, h = height;
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return VS_INVALID_PARAM;
    int64_t newWidth, newHeight;
    if (w * H <= h * W) {  // as wide as the box or wider
        newWidth = w;
        newHeight = (w * H + W - 1) / W;
        if (newHeight > h) newHeight = h;
    } else {
        newWidth = (h * W + H - 1) / H;
        newHeight = h;
        if (newWidth > w) newWidth = w;
    }
    int32_t rc = ResizeBitmap(bitmap, int32_t(newWidth), int32_t(newHeight), 2);
    if (rc != VS_OK) return rc;
    if (newWidth == w && newHeight == h) return VS_OK;

    BitmapRecord canvas;
    memset(&canvas, 0, sizeof canvas);
    rc = CreateBitmapLike(&canvas, bitmap, BITMAP_RECORD_SIZE, width, height, bitmap->bitsPerPixel, BP_STORAGE);
    if (rc != VS_OK) return rc;
    const int32_t x = newWidth < w ? int32_t((w - newWidth) / 2) : 0;
    const int32_t y = newWidth < w ? 0 : int32_t((h - newHeight) / 2);
    rc = FillBitmapWithColor(&canvas, 0);
    if (rc == VS_OK)
        rc = CombineBitmap(&canvas, x, y, int32_t(newWidth), int32_t(newHeight), bitmap, 0, 0, CB_DEST_ZEROS | CB_OR);
    if (rc != VS_OK) {
        DestroyBitmapLike(&canvas, BP_STORAGE);
        return rc;
    }
    // The canvas keeps the palette and region it shares; the image's own
    // storage (and its overlays) go.
    bitmap->palette = nullptr;
    bitmap->region = nullptr;
    canvas.overlays = nullptr;
    FreeBitmap(bitmap);
    *bitmap = canvas;
    return VS_OK;
}

int32_t MakeStamp(BitmapRecord* bitmap, BitmapRecord* stamp, uint32_t structSize, bool gray, uint32_t depthFlags,
                  int32_t width, int32_t height, int32_t bits) {
    if (!bitmap || !stamp) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    memset(stamp, 0, sizeof *stamp);
    int32_t rc;
    if (gray) {
        rc = CopyBitmap(stamp, bitmap, BITMAP_RECORD_SIZE);
        if (rc != VS_OK) return rc;
    }
    BitmapOwner owner(stamp);
    if (gray)
        rc = ConvertToGrayscale(stamp, 8);
    else
        rc = ChangeBitmapDepth(bitmap, stamp, BITMAP_RECORD_SIZE, 24, 0, nullptr, nullptr, 0, nullptr, nullptr);
    if (rc != VS_OK) return rc;
    // An image whose width and height are exchanged on display is turned
    // first, so that the stamp fits its box as it is seen.
    if (stamp->orientation >= 5 && stamp->orientation <= 8) {
        rc = ChangeBitmapOrientation(nullptr, stamp, BITMAP_RECORD_SIZE, 1);
        if (rc != VS_OK) return rc;
    }
    rc = FitStamp(stamp, width, height);
    if (rc != VS_OK) return rc;
    rc = ChangeBitmapDepth(stamp, stamp, BITMAP_RECORD_SIZE, bits, depthFlags, nullptr, nullptr, 0, nullptr, nullptr);
    if (rc != VS_OK) return rc;
    if (stamp->orientation != 1) {
        rc = ChangeBitmapOrientation(nullptr, stamp, BITMAP_RECORD_SIZE, 1);
        if (rc != VS_OK) return rc;
    }
    owner.release();
    return VS_OK;
}

int32_t SaveFileWithStamp(const SaveRequest& request, int32_t width, int32_t height, int32_t bits, bool fixedPalette) {
    SaveRequest q = request;
    GetFileThreadBlock();
    if (!q.options) q.options = DefaultSaveOptions();
    if (!q.bitmap || CheckFileName(q.fileName) != VS_OK) return VS_INVALID_PARAM;
    StampPlan plan;
    int32_t rc = PlanStamp(q.format, q.bits, q.bitmap, width, height, bits, fixedPalette, &plan);
    if (rc != VS_OK) return rc;
    if (!plan.wanted) return SaveFileCore(q);
    BitmapRecord stamp;
    {
        MutedStatus muted;
        rc = MakeStamp(q.bitmap, &stamp, BITMAP_RECORD_SIZE, plan.gray, plan.depthFlags, plan.width, plan.height,
                       plan.bits);
    }
    if (rc != VS_OK) return rc;
    BitmapOwner owner(&stamp);
    BitmapAccess access(&stamp);
    q.stamp = &stamp;
    return SaveFileCore(q);
}

}  // namespace vorn::fileio
