// Shear by an angle below a right angle, horizontally or vertically as
// displayed: stored lines moved sideways by whole pixels on a canvas widened
// by the total offset, the uncovered area in a fill colour. A vertical shear
// is a horizontal one between two quarter turns, a negative angle a positive
// one between two mirrors.
//
// The turn and the mirror are made on a record of the shear's own, so every
// failure, a refusal for too long a line among them, leaves the bitmap as it
// was, its storage kind included.
#include "geometry.h"
#include "follow_overlays.h"
#include "geometry_private.h"
#include "colour/colour.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

constexpr uint32_t kLineLimit = 32768;  // bytes of pixels in a sheared line

// Stores `nbits` bits from the start of `src` at bit `bit` of `dst`; the
// bits of dst around the run keep their values.
void InsertBits(uint8_t* dst, uint64_t bit, const uint8_t* src, uint64_t nbits) {
    if (!nbits) return;
    uint8_t* d = dst + (bit >> 3);
    const uint32_t k = (uint32_t)(bit & 7);
    const uint64_t end = k + nbits;
    const uint32_t bytes = (uint32_t)((end + 7) >> 3), srcBytes = (uint32_t)((nbits + 7) >> 3);
    const uint8_t firstMask = (uint8_t)(0xFFu >> k);
    const uint8_t lastMask = (end & 7) ? (uint8_t)(0xFFu << (8 - (end & 7))) : (uint8_t)0xFF;
    for (uint32_t i = 0; i < bytes; ++i) {
        uint32_t v;
        if (k == 0) {
            v = src[i];
        } else {
            v = (i > 0 ? (uint32_t)src[i - 1] << (8 - k) : 0u) | (i < srcBytes ? (uint32_t)src[i] >> k : 0u);
        }
        uint8_t m = 0xFF;
        if (i == 0) m &= firstMask;
        if (i == bytes - 1) m &= lastMask;
        if (m == 0xFF)
            d[i] = (uint8_t)v;
        else
            d[i] = (uint8_t)((d[i] & ~m) | (v & m));
    }
}

// Puts the source line's pixels into the result line from offset o (bytes
// from 8 bits on, pixels below and at 12 bits).
void PlaceLine(uint8_t* out, const uint8_t* in, int32_t bits, uint32_t width, uint32_t o) {
    if (bits == 12) {
        for (uint32_t x = 0; x < width; ++x) Write12(out, o + x, Read12(in, x));
        return;
    }
    if (bits < 8) {
        InsertBits(out, (uint64_t)o * (uint32_t)bits, in, (uint64_t)width * (uint32_t)bits);
        return;
    }
    memcpy(out + o, in, (size_t)width * ((uint32_t)bits / 8));
}

// The pixels sheared; the turns and mirrors on the way leave the overlays
// to the caller.
int32_t ShearPixels(BitmapRecord* bitmap, int32_t angle, int32_t horizontal, uint32_t fill) {
    void* user = nullptr;
    const StatusCallback cb = GetStatusCallback(&user);
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const uint32_t code = bitmap->orientation;
    if (code >= 5 && code <= 8) horizontal = !horizontal;
    if (angle >= 9000 || angle <= -9000) return VS_INVALID_PARAM;
    const bool vertical = horizontal == 0, negative = angle < 0;
    if (negative) angle = -angle;

    int32_t current = 0;
    bool reported = false;
    auto advance = [&](int32_t by) -> int32_t {
        current += by;
        reported = true;
        return cb ? cb(current, user) : VS_OK;
    };
    // The turn and the mirror are made on a record of the shear's own, so
    // that the caller's bitmap stays as it is until the sheared one replaces
    // it: a failure, even one that would fail an undo, leaves it whole.
    BitmapRecord own;
    BitmapRecord* source = bitmap;
    auto undo = [&]() {
        if (source == &own) DestroyBitmapLike(&own, BP_STORAGE);
    };
    int32_t r;
    if (vertical) {
        if ((r = TurnedQuarter(&own, bitmap, 1, 0, 20)) != VS_OK) return r;
        source = &own;
        current = 20;
        reported = true;
    }
    if (negative) {
        if (source == bitmap) {
            r = CreateBitmapLike(&own, bitmap, BITMAP_RECORD_SIZE, bitmap->width, bitmap->height, bitmap->bitsPerPixel,
                                 BP_STORAGE);
            if (r != VS_OK) return r;
            source = &own;
            if ((r = CopyBitmapData(&own, bitmap)) != VS_OK) {
                undo();
                return r;
            }
        }
        {
            MutedStatus muted;
            r = ReverseBitmap(source);
        }
        if (r != VS_OK) {
            undo();
            return r;
        }
        if ((r = advance(5)) != VS_OK) {
            undo();
            return r;
        }
    }

    const int32_t* T = GetSineTable();
    const int64_t n = T[angle], d = T[9000 - angle];
    const int64_t q = n / d, rem = n % d;
    const int64_t total = n * source->height / d;
    const int64_t newWidth = source->width + total;
    const int32_t bits = source->bitsPerPixel;
    if ((newWidth * bits) / 8 > (int64_t)kLineLimit) {
        undo();
        return VS_INVALID_SIZE;
    }
    BitmapRecord result;
    r = CreateBitmapLike(&result, source, BITMAP_RECORD_SIZE, (int32_t)newWidth, source->height, bits, BP_STORAGE);
    if (r != VS_OK) {
        undo();
        return r;
    }
    auto fail = [&](int32_t status) {
        DestroyBitmapLike(&result, BP_STORAGE);
        undo();
        return status;
    };
    HeapBlock inLine(source->bytesPerLine + 8), outLine(result.bytesPerLine + 8);
    if (!inLine || !outLine) return fail(VS_NO_MEMORY);
    {
        MutedStatus muted;
        r = FillBitmapWithColor(&result, fill);
    }
    if (r != VS_OK) return fail(r);

    // The line displayed lowest (codes 1 to 4) is taken first, at offset 0.
    const bool fromTop = code == 3 || code == 4 || code == 5 || code == 7;
    const uint32_t unit = (bits >= 8 && bits != 12) ? (uint32_t)bits / 8 : 1;
    const int32_t h = source->height;
    {
        BitmapAccess sa(source), ra(&result);
        StatusProgress progress(current, 100 - (vertical ? 20 : 0) - (negative ? 5 : 0), (uint32_t)h);
        r = reported ? VS_OK : progress.Start();
        uint64_t o = 0, carry = 0;
        for (int32_t k = 0; k < h && r == VS_OK; ++k) {
            const int32_t line = fromTop ? k : h - 1 - k;
            r = LineResult(GetBitmapRow(&result, outLine.get(), line, result.bytesPerLine), result.bytesPerLine,
                           VS_READ_ERROR);
            if (r != VS_OK) break;
            r = LineResult(GetBitmapRow(source, inLine.get(), line, source->bytesPerLine), source->bytesPerLine,
                           VS_READ_ERROR);
            if (r != VS_OK) break;
            PlaceLine(outLine.bytes(), inLine.bytes(), bits, (uint32_t)source->width, (uint32_t)o);
            r = LineResult(PutBitmapRow(&result, outLine.get(), line, result.bytesPerLine), result.bytesPerLine,
                           VS_WRITE_ERROR);
            if (r != VS_OK) break;
            o += (uint64_t)q * unit;
            carry += (uint64_t)rem;
            if (carry > (uint64_t)d) {
                carry -= (uint64_t)d;
                o += unit;
            }
            r = progress.Step();
        }
        current = progress.value;
    }
    if (r != VS_OK) return fail(r);
    if (negative) {
        {
            MutedStatus muted;
            r = ReverseBitmap(&result);
        }
        if (r == VS_OK) r = advance(5);
        if (r != VS_OK) return fail(r);
    }
    if (vertical && (r = Rotate90(&result, 0, current, 100)) != VS_OK) return fail(r);
    undo();
    DestroyBitmapLike(bitmap, BP_STORAGE);
    memcpy(bitmap, &result, sizeof result);
    return VS_OK;
}

// Following overlays stored under another code than the image's `code` are
// stored under it (showing the same), so that their lines are taken in the
// image's order and shift by the offsets of the image's lines.
int32_t StoreOverlaysAs(OverlayBlock* block, uint32_t code) {
    if (code < 1 || code > 8 || block->size != OVERLAY_BLOCK_SIZE) return VS_OK;
    MutedStatus muted;
    for (OverlaySlot& slot : block->slots) {
        BitmapRecord* o = slot.bitmap;
        if (!FollowsImage(slot) || !(o->flags & BF_ALLOCATED) || o->orientation == code) continue;
        const int32_t r = ChangeBitmapOrientation(nullptr, o, BITMAP_RECORD_SIZE, code);
        if (r != VS_OK) return r;
    }
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API ShearBitmap(BitmapRecord* bitmap, int32_t angle, int32_t horizontal, uint32_t fill) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (angle >= 9000 || angle <= -9000) return VS_INVALID_PARAM;
    // The overlays are sheared as displayed, the way the pixels lean: codes
    // 2 and 3 shift in stored pixel order, which leans the other way.
    const int32_t w = DisplayedWidth(bitmap), h = DisplayedHeight(bitmap);
    const int32_t lean = MirrorsShear(bitmap->orientation) ? -angle : angle;
    return geometry::WithFollowingOverlays(
        bitmap, true,
        [&](OverlayBlock* o) {
            const int32_t r = StoreOverlaysAs(o, bitmap->orientation);
            return r == VS_OK ? ShearOverlays(w, h, o, horizontal, lean) : r;
        },
        [&] { return ShearPixels(bitmap, angle, horizontal, fill); });
}

}  // extern "C"
