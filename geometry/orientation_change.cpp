// The change of a record's orientation code with the pixels turned to match:
// specified with the kernel's orientation services, built here because it
// turns and flips through this library.
#include "follow_overlays.h"
#include "geometry.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

bool ValidCode(uint32_t c) { return c >= 1 && c <= 8; }

// Fills `work` (made like `source`) with the source's lines, in reverse order
// when `flip` is set. Returns 1 or the first failing line transfer.
int32_t CopyLines(BitmapRecord* work, BitmapRecord* source, bool flip) {
    HeapBlock line(source->bytesPerLine);
    if (!line) return VS_NO_MEMORY;
    BitmapAccess sa(source), wa(work);
    int32_t result = VS_OK;
    const uint32_t n = source->bytesPerLine;
    for (int32_t i = 0; i < source->height && result == VS_OK; ++i) {
        if ((result = LineResult(GetBitmapRow(source, line.get(), i, n), n, VS_READ_ERROR)) != VS_OK) break;
        result = LineResult(PutBitmapRow(work, line.get(), flip ? source->height - 1 - i : i, n), n, VS_WRITE_ERROR);
    }
    return result;
}

}  // namespace

extern "C" {

int32_t VORN_API ChangeOrientationCore(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                       uint32_t newCode, uint32_t parts) {
    if (!source) return VS_INVALID_PARAM;
    if (destination == source) destination = nullptr;
    if (!destination && source->orientation == newCode) return VS_OK;
    int32_t flip = 0, angle = 0;
    if (OrientationTransform(source->orientation, newCode, &flip, &angle) != VS_OK) return VS_INVALID_PARAM;
    MutedStatus muted;
    // The displayed image stays as it is, and so do the overlays: the turns
    // below must not move them.
    geometry::OverlaysSetAside sourceOverlays(source);

    if (!destination) {
        // Quarter turns build new storage that replaces the old one only when
        // complete; the flip is folded into the same pass.
        if (angle == 90 || angle == 270) {
            int32_t r = TurnStoredImage90(source, angle == 90, flip);
            if (r == VS_OK) source->orientation = newCode;
            return r;
        }
        // In memory, flips and half turns work in place: they take their
        // buffers before the first line moves, and memory lines cannot fail.
        if (InPlainMemory(source)) {
            int32_t r = angle == 0 ? FlipBitmapLines(source)
                        : flip     ? ReverseBitmapLines(source)  // a flip and a half turn mirror the lines
                                   : Rotate180(source, 0, 100);
            if (r == VS_OK) source->orientation = newCode;
            return r;
        }
    }

    // The work record receives the source's lines (flipped when asked), then
    // the turn; an in-place source changes only once everything succeeded.
    BitmapRecord temp;
    BitmapRecord* work = destination ? destination : &temp;
    const uint32_t workParts = destination ? parts : (uint32_t)BP_STORAGE;
    int32_t r = CreateBitmapLike(work, source, structSize, source->width, source->height, source->bitsPerPixel,
                                 (workParts | BP_STORAGE) & ~static_cast<uint32_t>(BP_OVERLAYS));
    if (r != VS_OK) return r;
    r = CopyLines(work, source, flip != 0);
    if (r == VS_OK && angle != 0) {
        work->orientation = 1;
        r = RotateBitmap(work, angle * 100, 1, 0);
    }
    // A separate destination gets its overlays, own or shared as asked.
    if (r == VS_OK && destination) {
        if (parts & BP_OVERLAYS)
            r = CopyOverlays(&work->overlays, sourceOverlays.kept());
        else
            work->overlays = sourceOverlays.kept();
    }
    if (r != VS_OK) {
        DestroyBitmapLike(work, workParts | BP_STORAGE);
        return r;
    }
    work->orientation = newCode;
    if (!destination) {
        DestroyBitmapLike(source, BP_STORAGE);
        memcpy(source, &temp, sizeof temp);
    }
    return VS_OK;
}

int32_t VORN_API ChangeBitmapOrientation(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                         uint32_t newCode) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (source->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!ValidCode(newCode) || !ValidCode(source->orientation)) return VS_INVALID_PARAM;
    if (destination && destination != source) {
        if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
        return ChangeOrientationCore(destination, source, structSize, newCode, BP_ALL);
    }
    return ChangeOrientationCore(nullptr, source, BITMAP_RECORD_SIZE, newCode, 0);
}

}  // extern "C"
