// Bitmap copies: line-for-line data copy, whole copies, rectangle copies with
// exact bit alignment and trimming in place.
#include "copy.h"
#include "orientation.h"
#include "overlays.h"
#include "storage_change.h"
#include "owners.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

using vorn::BitmapAccess;
using vorn::HeapBlock;
using vorn::LineResult;
using vorn::Read12;
using vorn::Write12;

// First bit of pixel x inside its byte.
uint32_t BitOffset(int32_t bits, uint32_t x) {
    switch (bits) {
        case 1: return x & 7;
        case 2: return (x & 3) * 2;
        case 3: return (3 * x) & 7;
        case 4:
        case 12: return (x & 1) * 4;
        case 5: return (5 * x) & 7;
        case 6: return (6 * x) & 7;
        case 7: return (7 * x) & 7;
        default: return 0;
    }
}

// The part of a rectangle that lies on the source: its first column and line
// and its size, empty when they share no pixel.
struct SourceClip {
    int32_t sx, sy;
    int64_t w, h;
    bool empty() const { return w < 1 || h < 1; }
};
SourceClip ClipToSource(const BitmapRecord* source, int32_t left, int32_t top, int32_t width, int32_t height) {
    const int32_t sx = left > 0 ? left : 0, sy = top > 0 ? top : 0;
    int64_t right = (int64_t)left + width, bottom = (int64_t)top + height;
    if (right > source->width) right = source->width;
    if (bottom > source->height) bottom = source->height;
    return SourceClip{sx, sy, right - sx, bottom - sy};
}

// Clears the bits of a packed line buffer past its first `usedBits` bits, so
// that what the source line holds after the rectangle (its neighbours or its
// padding) does not reach the destination.
void ClearPastPixels(uint8_t* b, int32_t bits, uint64_t usedBits) {
    const uint32_t tail = (uint32_t)(usedBits & 7);
    if (tail == 0) return;
    uint8_t& last = b[usedBits / 8];
    if (bits == 12)
        last &= 0x0F;  // the half byte after a sample starts the next one
    else
        last &= (uint8_t)(0xFF00u >> tail);
}

// Copies the rectangle's pixels from `source` into `dest` (made like the
// source with the rectangle's size). 1, a line failure or the callback's stop.
int32_t CopyRectPixels(BitmapRecord* dest, BitmapRecord* source, int32_t left, int32_t top, int32_t width,
                       int32_t height) {
    const SourceClip clip = ClipToSource(source, left, top, width, height);
    if (clip.empty()) return VS_OK;
    const int32_t sx = clip.sx, sy = clip.sy;
    const int64_t w = clip.w, h = clip.h;
    const int32_t dx = sx - left, dy = sy - top;
    const int32_t bits = source->bitsPerPixel;
    const uint32_t so = BitOffset(bits, (uint32_t)sx), doff = BitOffset(bits, (uint32_t)dx);
    const uint64_t srcBytes = ((uint64_t)bits * (uint64_t)w + so + 7) / 8;
    const uint64_t dstBytes = ((uint64_t)bits * (uint64_t)w + doff + 7) / 8;
    const uint64_t size = (srcBytes > dstBytes ? srcBytes : dstBytes) + 4;
    HeapBlock buf((uint32_t)size);
    HeapBlock spare(bits == 12 ? (uint32_t)size + 3 : 1);
    if (!buf || !spare) return VS_NO_MEMORY;
    BitmapAccess sa(source), da(dest);
    CopyProgress progress;
    int32_t r = BeginCopyProgress(&progress, (uint32_t)height);
    const int32_t shift = (int32_t)so - (int32_t)doff;
    for (int64_t i = 0; i < h && r == VS_OK; ++i) {
        uint8_t* b = buf.bytes();
        memset(b, 0, (size_t)size);
        if (shift != 0 && bits == 12) {
            // Pairs of 12-bit samples do not line up: repack pixel by pixel,
            // reading and writing from the first pixel of each pair.
            const uint32_t sFirst = (uint32_t)sx & 1u, dFirst = (uint32_t)dx & 1u;
            const uint32_t sBytes = (uint32_t)((3 * (sFirst + w) + 1) / 2),
                           dBytes = (uint32_t)((3 * (dFirst + w) + 1) / 2);
            int32_t got = GetBitmapRowCol(source, b, (int32_t)(sy + i), (uint32_t)sx - sFirst, sBytes);
            if ((r = LineResult(got, sBytes, VS_READ_ERROR)) != VS_OK) break;
            uint8_t* out = spare.bytes();
            memset(out, 0, (size_t)size + 3);
            for (uint32_t k = 0; k < (uint32_t)w; ++k) Write12(out, dFirst + k, Read12(b, sFirst + k));
            int32_t put = PutBitmapRowCol(dest, out, (int32_t)(dy + i), (uint32_t)dx - dFirst, dBytes);
            if ((r = LineResult(put, dBytes, VS_WRITE_ERROR)) != VS_OK) break;
            r = StepCopyProgress(&progress);
            continue;
        }
        int32_t got = GetBitmapRowCol(source, b, (int32_t)(sy + i), (uint32_t)sx, (uint32_t)srcBytes);
        if ((r = LineResult(got, (uint32_t)srcBytes, VS_READ_ERROR)) != VS_OK) break;
        if (shift > 0) {
            for (uint64_t k = 0; k + 1 < srcBytes; ++k) b[k] = (uint8_t)((b[k] << shift) | (b[k + 1] >> (8 - shift)));
            b[srcBytes - 1] = (uint8_t)(b[srcBytes - 1] << shift);
        } else if (shift < 0) {
            const int32_t s = -shift;
            for (uint64_t k = dstBytes - 1; k > 0; --k) b[k] = (uint8_t)((b[k] >> s) | (b[k - 1] << (8 - s)));
            b[0] = (uint8_t)(b[0] >> s);
        }
        ClearPastPixels(b, bits, (uint64_t)doff + (uint64_t)bits * (uint64_t)w);
        int32_t put = PutBitmapRowCol(dest, b, (int32_t)(dy + i), (uint32_t)dx, (uint32_t)dstBytes);
        if ((r = LineResult(put, (uint32_t)dstBytes, VS_WRITE_ERROR)) != VS_OK) break;
        r = StepCopyProgress(&progress);
    }
    return r;
}

// Makes `dest` like `source` at width x height, with palette, region and
// overlays but its own storage of `memoryType`; a gray source's bit window
// goes along. `typeDecidesKind` drops the source's run-length, strip and disk
// kinds first. On failure nothing is left made.
int32_t CreateTypedLike(BitmapRecord* dest, BitmapRecord* source, uint32_t structSize, int32_t width, int32_t height,
                        uint32_t memoryType, bool typeDecidesKind) {
    const uint32_t parts = BP_PALETTE | BP_REGION | BP_OVERLAYS;
    int32_t r = CreateBitmapLike(dest, source, structSize, width, height, source->bitsPerPixel, parts);
    if (r != VS_OK) return r;
    if (typeDecidesKind) dest->flags &= ~(uint32_t)(BF_RUNLENGTH | BF_STRIPS | BF_DISK);
    if (source->colorOrder == CO_GRAY) {
        dest->colorOrder = CO_GRAY;
        r = CopyBitWindow(dest, source);
    }
    if (r == VS_OK) r = AllocateBitmap(dest, memoryType);
    if (r != VS_OK) {
        // The look-up table copied with the bit window is ours too.
        if (dest->lut) GlobalFreePtr(dest->lut);
        dest->lut = nullptr;
        dest->lutEntries = 0;
        DestroyBitmapLike(dest, parts);
    }
    return r;
}

// The displayed top-left corner of a stored rectangle of `source`.
POINT ShownCorner(const BitmapRecord* source, int32_t left, int32_t top, int32_t width, int32_t height) {
    auto clamp = [](int64_t v) { return (LONG)(v > 0x3FFFFFFF ? 0x3FFFFFFF : v < -0x3FFFFFFF ? -0x3FFFFFFF : v); };
    RECT r{clamp(left), clamp(top), clamp((int64_t)left + width), clamp((int64_t)top + height)};
    RectFromBitmapOrientation(source, 1, &r);
    return POINT{r.left, r.top};
}

int32_t RectCopy(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize, int32_t left, int32_t top,
                 int32_t width, int32_t height, const uint32_t* memoryType) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (source->structSize != BITMAP_RECORD_SIZE || structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const bool inPlace = !destination || destination == source;
    BitmapRecord temp;
    BitmapRecord* dest = inPlace ? &temp : destination;
    int32_t r = memoryType ? CreateTypedLike(dest, source, structSize, width, height, *memoryType, false)
                           : CreateBitmapLike(dest, source, structSize, width, height, source->bitsPerPixel, BP_ALL);
    if (r != VS_OK) return r;
    // A region-copy hook gives the copy the source's region moved by the
    // rectangle's corner, in place of the one the like copy took.
    if (auto hook = reinterpret_cast<RegionCopyHook>(GetKernelHook(1))) {
        if (dest->region) FreeRegionRecord(dest->region);
        dest->region = nullptr;
        r = hook(dest, source, (int32_t)(0u - (uint32_t)left), (int32_t)(0u - (uint32_t)top));
        if (r != VS_OK) {
            FreeBitmap(dest);
            return r;
        }
    }
    // The destination's own overlays keep their place on the image: they
    // move by the rectangle's corner as displayed.
    OffsetOverlays(dest->overlays, -ShownCorner(source, left, top, width, height).x,
                   -ShownCorner(source, left, top, width, height).y);
    r = CopyRectPixels(dest, source, left, top, width, height);
    if (r != VS_OK || (inPlace && ClipToSource(source, left, top, width, height).empty())) {
        // Stopped, failed or nothing to keep: the source stays as it was.
        FreeBitmap(dest);
        return r;
    }
    if (inPlace) {
        FreeBitmap(source);
        memcpy(source, &temp, sizeof temp);
    }
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API CopyBitmapData(BitmapRecord* destination, BitmapRecord* source) {
    if (vorn::ShortOfFlags(destination) || vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!destination || !source || !(destination->flags & BF_ALLOCATED) || !(source->flags & BF_ALLOCATED))
        return VS_INVALID_BITMAP;
    if (destination == source) return VS_OK;
    if (destination->structSize != BITMAP_RECORD_SIZE || source->structSize != BITMAP_RECORD_SIZE)
        return VS_BAD_STRUCT_SIZE;
    if (destination->bytesPerLine != source->bytesPerLine || destination->height != source->height)
        return VS_INVALID_PARAM;
    BitmapAccess sa(source), da(destination);
    CopyProgress progress;
    int32_t r = BeginCopyProgress(&progress, (uint32_t)source->height);
    if ((source->flags & BF_RUNLENGTH) && (destination->flags & BF_RUNLENGTH)) {
        // Lines travel in their run-length form: nothing is decoded.
        HeapBlock work(RunLengthLineBytes((uint32_t)source->width));
        if (!work) return VS_NO_MEMORY;
        for (int32_t i = 0; i < source->height && r == VS_OK; ++i) {
            if ((r = GetBitmapRowsCompressed(source, nullptr, work.get(), i, 1)) != VS_OK) break;
            int32_t put = PutBitmapRowsCompressed(destination, nullptr, work.get(), i, 1);
            if (put <= 0) {
                r = put;
                break;
            }
            r = StepCopyProgress(&progress);
        }
        return r;
    }
    const int32_t n = (int32_t)source->bytesPerLine;
    HeapBlock line((uint32_t)n);
    if (!line) return VS_NO_MEMORY;
    for (int32_t i = 0; i < source->height && r == VS_OK; ++i) {
        if ((r = LineResult(GetBitmapRow(source, line.get(), i, (uint32_t)n), (uint32_t)n, VS_READ_ERROR)) != VS_OK)
            break;
        if ((r = LineResult(PutBitmapRow(destination, line.get(), i, (uint32_t)n), (uint32_t)n, VS_WRITE_ERROR)) !=
            VS_OK)
            break;
        r = StepCopyProgress(&progress);
    }
    return r;
}

int32_t VORN_API CopyBitmap(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!destination || !source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (source->structSize != BITMAP_RECORD_SIZE || structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (destination == source) return VS_OK;
    destination->structSize = structSize;
    int32_t r =
        CreateBitmapLike(destination, source, structSize, source->width, source->height, source->bitsPerPixel, BP_ALL);
    if (r != VS_OK) return r;
    r = CopyBitmapData(destination, source);
    if (r != VS_OK) FreeBitmap(destination);
    return r;
}

int32_t VORN_API CopyBitmapToType(BitmapRecord* destination, BitmapRecord* source, uint32_t memoryType,
                                  uint32_t structSize) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!destination || !source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (source->structSize != BITMAP_RECORD_SIZE || structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (destination == source) return VS_OK;
    destination->structSize = structSize;
    // The requested type decides the storage kind, not the source's.
    int32_t r = CreateTypedLike(destination, source, structSize, source->width, source->height, memoryType, true);
    if (r != VS_OK) return r;
    r = CopyBitmapData(destination, source);
    if (r != VS_OK) FreeBitmap(destination);
    return r;
}

int32_t VORN_API CopyBitmapRect(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize, int32_t left,
                                int32_t top, int32_t width, int32_t height) {
    return RectCopy(destination, source, structSize, left, top, width, height, nullptr);
}

int32_t VORN_API CopyBitmapRectToType(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                      int32_t left, int32_t top, int32_t width, int32_t height, uint32_t memoryType) {
    return RectCopy(destination, source, structSize, left, top, width, height, &memoryType);
}

int32_t VORN_API TrimBitmap(BitmapRecord* record, int32_t left, int32_t top, int32_t width, int32_t height) {
    if (vorn::ShortOfFlags(record)) return VS_BAD_STRUCT_SIZE;
    if (!record || !(record->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    int32_t l = left > 0 ? left : 0, t = top > 0 ? top : 0;
    int64_t right = (int64_t)left + width, bottom = (int64_t)top + height;
    if (right > record->width) right = record->width;
    if (bottom > record->height) bottom = record->height;
    if (right - l < 1 || bottom - t < 1) return VS_INVALID_PARAM;
    return CopyBitmapRect(nullptr, record, BITMAP_RECORD_SIZE, l, t, (int32_t)(right - l), (int32_t)(bottom - t));
}

int32_t VORN_API CopyBitmapRecord(BitmapRecord* destination, const BitmapRecord* source, uint32_t structSize) {
    if (!destination || !source) return VS_OK;
    if (structSize != BITMAP_RECORD_SIZE || source->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    memcpy(destination, source, sizeof *destination);
    destination->structSize = structSize;
    return VS_OK;
}

}  // extern "C"
