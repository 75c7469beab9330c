// Storage-kind change, signed-sample clamping, the gray bit window and
// look-up table, aspect completion and data-size recomputation.
#include "storage_change.h"
#include "copy.h"
#include "kernel_internal.h"
#include "orientation.h"
#include "owners.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

using vorn::BitmapAccess;
using vorn::HeapBlock;
using vorn::LineResult;
using vorn::StatusProgress;

}  // namespace

extern "C" {

// Creates the destination in the wanted kind by letting CreateBitmapLike see changed flags on the
// source. The source is therefore written to for a moment, and no other thread may use it during
// the call.
int32_t VORN_API CopyWithStorageKind(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                     int32_t runLength, int32_t strips) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!destination || !source) return VS_INVALID_PARAM;
    const uint32_t saved = source->flags & (BF_RUNLENGTH | BF_STRIPS);
    source->flags = (source->flags & ~(uint32_t)(BF_RUNLENGTH | BF_STRIPS)) |
                    (runLength ? (uint32_t)BF_RUNLENGTH : 0u) | (strips ? (uint32_t)BF_STRIPS : 0u);
    int32_t r = CreateBitmapLike(destination, source, structSize, source->width, source->height, source->bitsPerPixel,
                                 BP_STORAGE);
    // Restored before the result is checked and before the copy, because the copy must read the
    // source by its real storage kind.
    source->flags = (source->flags & ~(uint32_t)(BF_RUNLENGTH | BF_STRIPS)) | saved;
    if (r != VS_OK) return r;
    r = CopyBitmapData(destination, source);
    if (r != VS_OK) DestroyBitmapLike(destination, BP_STORAGE);
    return r;
}

// Builds a complete copy in the new kind and then swaps it in, so old and new storage exist
// together for a time. If the copy fails, the bitmap keeps its storage. Asking for the present
// kind succeeds without work.
int32_t VORN_API ChangeStorageKind(BitmapRecord* bitmap, int32_t kind) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (kind < SK_PLAIN || kind > SK_STRIPS) return VS_INVALID_PARAM;
    const bool rl = (bitmap->flags & BF_RUNLENGTH) != 0, st = (bitmap->flags & BF_STRIPS) != 0;
    if ((kind == SK_RUN_LENGTH && rl) || (kind == SK_STRIPS && st) || (kind == SK_PLAIN && !rl && !st)) return VS_OK;
    BitmapRecord temp;
    int32_t r = CopyWithStorageKind(&temp, bitmap, BITMAP_RECORD_SIZE, kind == SK_RUN_LENGTH, kind == SK_STRIPS);
    if (r != VS_OK) return r;
    DestroyBitmapLike(bitmap, BP_STORAGE);
    // Ownership moves with the bytes: temp must not be destroyed afterwards, since the bitmap now
    // holds its storage.
    memcpy(bitmap, &temp, sizeof temp);
    if (bitmap->flags & BF_RUNLENGTH) CompactCompressedStorage(bitmap);
    return VS_OK;
}

// For 1-bit bitmaps without signed samples. Run-length and strip storage both turn plain, and
// plain turns run-length, so two calls on a strip bitmap end in run-length storage.
int32_t VORN_API ToggleRunLengthStorage(BitmapRecord* bitmap) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED) || bitmap->bitsPerPixel != 1) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (bitmap->flags & BF_SIGNED) return VS_SIGNED_SAMPLES;
    return ChangeStorageKind(bitmap, (bitmap->flags & (BF_RUNLENGTH | BF_STRIPS)) ? SK_PLAIN : SK_RUN_LENGTH);
}

// Sets negative samples to 0 and drops the signed flag. Up to 8 bits the palette is changed and
// the pixels stay; deeper bitmaps are read, clamped and written back row by row.
int32_t VORN_API ClampSignedBitmap(BitmapRecord* bitmap) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    HeapBlock row(bitmap->bytesPerLine);
    if (!row) return VS_NO_MEMORY;
    StatusProgress progress(0, 100, (uint32_t)bitmap->height);
    const int32_t bits = bitmap->bitsPerPixel;
    if (!(bitmap->flags & BF_SIGNED) || (bits == 16 && bitmap->colorOrder != CO_GRAY)) {
        // Nothing to clamp: the bitmap is unsigned, or 16-bit and not gray. The progress callback
        // still hears 100, so its user sees the operation finish, and its answer becomes the
        // result.
        int32_t r = progress.Start();
        if (r != VS_OK) return r;
        return progress.cb ? progress.cb(100, progress.user) : VS_OK;
    }
    bitmap->flags &= ~(uint32_t)BF_SIGNED;
    if (bits <= 8) {
        RGBQUAD pal[256];
        uint32_t n = GetBitmapPaletteEntries(bitmap, 0, 256, pal);
        for (uint32_t i = 0; i < n; ++i) {
            if (pal[i].rgbBlue & 0x80) pal[i].rgbBlue = 0;
            if (pal[i].rgbGreen & 0x80) pal[i].rgbGreen = 0;
            if (pal[i].rgbRed & 0x80) pal[i].rgbRed = 0;
        }
        // Rewritten in place: a new palette needs memory, and when none can
        // be had SetBitmapPalette leaves the bitmap with no palette at all.
        return n ? SetBitmapColors(bitmap, 0, n, pal) : VS_OK;
    }
    BitmapAccess access(bitmap);
    int32_t r = progress.Start();
    const int32_t n = (int32_t)bitmap->bytesPerLine;
    uint8_t* p = (uint8_t*)row.get();
    for (int32_t y = 0; y < bitmap->height && r == VS_OK; ++y) {
        int32_t got = GetBitmapRow(bitmap, p, y, (uint32_t)n);
        if ((r = LineResult(got, (uint32_t)n, VS_READ_ERROR)) != VS_OK) break;
        if (bits == 16 || bits == 48 || bits == 64) {
            // 16-bit rows are clamped up to the width, leaving any padding alone; the deeper kinds
            // go through every 16-bit word of the row.
            uint32_t count = bits == 16 ? (uint32_t)bitmap->width : (uint32_t)n / 2;
            for (uint32_t i = 0; i < count; ++i) {
                int16_t v;
                // Copying the bytes avoids reading an int16_t through a byte pointer. A sample of
                // 0x8001 reads as -32767 and becomes 0.
                memcpy(&v, p + 2 * i, 2);
                if (v < 0) memset(p + 2 * i, 0, 2);
            }
        } else if (bits == 12) {
            for (uint32_t x = 0; x < (uint32_t)bitmap->width; ++x) {
                // Two 12-bit pixels share three bytes. The even one has its low bits in q[0] and
                // its sign at 0x08 of q[1]; the odd one starts in the high half of q[1] and has
                // its sign at 0x80 of q[2]. Bytes 34 F8 12 hold 0x834 and 0x12F: the first is
                // negative, so the result is 00 F0 12.
                uint8_t* q = p + (x / 2) * 3;
                if (x & 1) {
                    if (q[2] & 0x80) {
                        q[1] &= 0x0F;
                        q[2] = 0;
                    }
                } else {
                    if (q[1] & 0x08) {
                        q[0] = 0;
                        q[1] &= 0xF0;
                    }
                }
            }
        } else {
            for (int32_t i = 0; i < n; ++i)
                if (p[i] & 0x80) p[i] = 0;
        }
        int32_t put = PutBitmapRow(bitmap, p, y, (uint32_t)n);
        if ((r = LineResult(put, (uint32_t)n, VS_WRITE_ERROR)) != VS_OK) break;
        r = progress.Step();
    }
    return r;
}

// Negative ends select the full range. If the window is wider than maxBits, its top bits are kept:
// 16 bits with maxBits 8 and both ends -1 give count 8, mask 0xFF and shift 8. An empty window
// gives mask 0.
void VORN_API GetBitWindow(uint32_t bits, int32_t maxBits, int32_t lowBit, int32_t highBit, int32_t* count,
                           uint32_t* mask, int32_t* shift) {
    if (!mask || !shift) return;
    if (lowBit < 0) lowBit = 0;
    if (highBit < 0) highBit = (int32_t)bits - 1;
    int32_t n = highBit - lowBit + 1;
    if (n > maxBits) n = maxBits;
    if (count) *count = n;
    *mask = n >= 32 ? 0xFFFFFFFFu : (n <= 0 ? 0u : (1u << n) - 1);
    *shift = highBit - n + 1;
}

void VORN_API ResetBitWindow(BitmapRecord* b) {
    if (!b) return;
    b->lowBit = b->savedLowBit = 0;
    b->highBit = b->savedHighBit = b->bitsPerPixel - 1;
    b->rangeLow = 0;
    // The highest sample value, such as 4095 for 12 bits. Shifting a 32-bit value by 32 is
    // undefined, so 32 bits and more use -1, which has all bits set.
    b->rangeHigh = b->bitsPerPixel >= 32 ? -1 : (int32_t)((1u << b->bitsPerPixel) - 1);
    if (b->lut) GlobalFreePtr(b->lut);
    b->lut = nullptr;
    b->lutEntries = 0;
}

// Gives the destination its own copy of the look-up table, so each record can free its table
// separately. The old table pointer is overwritten, not freed.
int32_t VORN_API CopyBitWindow(BitmapRecord* d, const BitmapRecord* s) {
    if (!d || !s) return VS_INVALID_PARAM;
    d->lowBit = s->lowBit;
    d->highBit = s->highBit;
    d->savedLowBit = s->savedLowBit;
    d->savedHighBit = s->savedHighBit;
    d->rangeLow = s->rangeLow;
    d->rangeHigh = s->rangeHigh;
    d->flags = (d->flags & ~(uint32_t)BF_LUT_ACTIVE) | (s->flags & BF_LUT_ACTIVE);
    if (s->lut && s->lutEntries) {
        // Four bytes per entry, the size of an RGBQUAD.
        RGBQUAD* copy = (RGBQUAD*)GlobalAllocPtr(s->lutEntries * 4, 0);
        if (!copy) return VS_NO_MEMORY;
        memcpy(copy, s->lut, (size_t)s->lutEntries * 4);
        d->lut = copy;
        d->lutEntries = s->lutEntries;
    } else {
        d->lut = nullptr;
        d->lutEntries = 0;
    }
    return VS_OK;
}

// Pointers are cleared after freeing, so a second call on the same record does nothing.
void VORN_API FreeBitmapExtras(BitmapRecord* b) {
    if (!b) return;
    if (b->lut) GlobalFreePtr(b->lut);
    b->lut = nullptr;
    b->lutEntries = 0;
    if (b->byteTable) GlobalFreePtr(b->byteTable);
    b->byteTable = nullptr;
}

// Fills in the one side that is 0 from the reference proportions and returns 1 if both sides are
// usable. Width 0 and height 100 with a 640 by 480 reference give 100 * 640 / 480, rounded to 133.
int32_t VORN_API CompleteAspectSize(int32_t* width, int32_t* height, int32_t refWidth, int32_t refHeight) {
    if (!width || !height || *width < 0 || *height < 0) return 0;
    if (*width == 0 && *height == 0) return 0;
    if (*width && *height) return 1;
    if (*width == 0) {
        *width = MulDiv(*height, refWidth, refHeight);
        // MulDiv returns -1 for a zero divisor or an overflow, and a very flat shape can round to
        // 0; both count as failure.
        return *width > 0 ? 1 : 0;
    }
    *height = MulDiv(*width, refHeight, refWidth);
    return *height > 0 ? 1 : 0;
}

// For run-length and strip storage the size becomes the bytes actually stored, which need the data
// pointer; for other kinds it is bytes per line times height.
int32_t VORN_API RecomputeDataSize(BitmapRecord* b) {
    if (vorn::ShortOfFlags(b)) return VS_BAD_STRUCT_SIZE;
    if (!b || !(b->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    // Only a record of the right size has a data word to follow.
    if (b->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if ((b->flags & (BF_RUNLENGTH | BF_STRIPS)) && !b->data) return VS_INVALID_BITMAP;
    if (b->flags & BF_RUNLENGTH) {
        b->dataSize = RunLengthStoredBytes(b);
        return VS_OK;
    }
    if (b->flags & BF_STRIPS) {
        b->dataSize = StripStoredBytes(b);
        return VS_OK;
    }
    b->dataSize = b->bytesPerLine * (uint32_t)b->height;
    return VS_OK;
}

}  // extern "C"
