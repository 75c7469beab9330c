// Rotation by any angle in hundredths of a degree, clockwise as displayed:
// the orientation fold, the exact quarter and half turns, and the general
// inverse mapping onto a canvas of the source's displayed size or one grown
// to the turned image.
//
// A turn that fails or is stopped leaves the bitmap as it was, its
// orientation code included.
#include "geometry.h"
#include "follow_overlays.h"
#include "geometry_private.h"
#include "colour/colour.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

// Interpolation the bitmap allows: none below 8 bits, for gray data with a
// lookup table, or for 8-bit palettes other than an ascending gray ramp.
uint32_t UsableInterpolation(BitmapRecord* b, uint32_t flags) {
    const uint32_t wanted = flags & (RF_BILINEAR | RF_CUBIC);
    if (!wanted || b->bitsPerPixel < 8) return 0;
    if (b->colorOrder == CO_GRAY && b->lut) return 0;
    if (b->bitsPerPixel == 8 && GetBitmapGrayKind(b) != GK_RAMP_FROM_BLACK) return 0;
    return (wanted & RF_CUBIC) ? (uint32_t)RF_CUBIC : (uint32_t)RF_BILINEAR;
}

// Resolution of the turned image: the extents of a w x h image, each seen
// through its share of the two resolutions.
void TurnedResolution(const BitmapRecord* src, BitmapRecord* dst, int32_t a) {
    const int32_t X = src->xResolution, Y = src->yResolution;
    if (X == 0 || Y == 0) return;
    const int32_t sv = LookupSine(a), cv = LookupCosine(a);
    const double s = sv < 0 ? -sv : sv, c = cv < 0 ? -cv : cv;
    const double w = src->width, h = src->height;
    dst->xResolution = (int32_t)((w * c + h * s) / (w * c / X + h * s / Y) + 0.5);
    dst->yResolution = (int32_t)((w * s + h * c) / (w * s / X + h * c / Y) + 0.5);
}

// Canvas of the general path and the centre of the turned image on it.
struct Canvas {
    int32_t width, height;
    float ncx, ncy;
    int32_t status;
};

// The size a turn keeps: the source as displayed, which once folded to code
// 1 or 4 is the stored size with width and height exchanged for codes 5..8.
struct Size {
    int32_t width, height;
};

Size KeptSize(const BitmapRecord* b, uint32_t code) {
    if (code >= 5 && code <= 8) return Size{b->height, b->width};
    return Size{b->width, b->height};
}

// Whether the folded angle `a` is an exact quarter or half turn: not about a
// given centre, and its result has the canvas's size (any size with flag 1).
bool TakesExactPath(const BitmapRecord* b, int32_t a, uint32_t flags, Size kept) {
    if ((flags & RF_CENTRE) || a % 9000 != 0) return false;
    if (flags & RF_FIT) return true;
    const bool quarter = a == 9000 || a == 27000;
    const Size result = quarter ? Size{b->height, b->width} : Size{b->width, b->height};
    return result.width == kept.width && result.height == kept.height;
}

// `kept` is the canvas without growth, its centre in the middle.
Canvas CanvasOf(int32_t w, int32_t h, Size kept, int32_t a, float cx, float cy, bool grow) {
    if (!grow) return Canvas{kept.width, kept.height, (float)kept.width / 2, (float)kept.height / 2, VS_OK};
    float bounds[4];
    GetRotatedBounds(0, 0, w, h, cx, cy, a, bounds);
    Canvas c{0, 0, cx - bounds[0], cy - bounds[1], VS_OK};
    const float fw = bounds[2] - bounds[0] + 0.6f, fh = bounds[3] - bounds[1] + 0.6f;
    if (!(fw < 1073741824.0f && fh < 1073741824.0f)) {
        c.status = VS_INVALID_SIZE;
        return c;
    }
    c.width = (int32_t)fw;
    c.height = (int32_t)fh;
    if (c.width <= 0 || c.height <= 0) c.status = VS_INVALID_SIZE;
    return c;
}

// A point of the stored image (x right, y down the stored lines) where it
// shows under orientation `code`.
void DisplayedPoint(uint32_t code, float w, float h, float x, float y, float* dx, float* dy) {
    switch (code) {
        case 2: *dx = w - x, *dy = y; break;
        case 3: *dx = w - x, *dy = h - y; break;
        case 4: *dx = x, *dy = h - y; break;
        case 5: *dx = y, *dy = x; break;
        case 6: *dx = h - y, *dy = x; break;
        case 7: *dx = h - y, *dy = w - x; break;
        case 8: *dx = y, *dy = w - x; break;
        default: *dx = x, *dy = y; break;
    }
}

// The general path: inverse mapping of every pixel of `canvas` into the
// source about (cx, cy).
int32_t TurnByMapping(BitmapRecord* bitmap, int32_t a, uint32_t flags, KernelColor fill, int32_t start, int32_t end,
                      float cx, float cy, const Canvas& canvas) {
    if (canvas.status != VS_OK) return canvas.status;
    const int32_t cw = canvas.width, ch = canvas.height;
    const float ncx = canvas.ncx, ncy = canvas.ncy;
    // Bottom-up storage turns the other way in stored coordinates.
    if (bitmap->orientation == 4) a = 36000 - a;

    // Compressed kinds are sampled from a plain copy, which shares the
    // bitmap's parts; the bitmap itself changes only at the end. Without
    // the copy the lines are read from the compressed storage itself.
    const uint32_t compressed = bitmap->flags & (BF_RUNLENGTH | BF_STRIPS);
    struct PlainCopy {
        BitmapRecord r;
        bool made = false;
        ~PlainCopy() {
            if (made) DestroyBitmapLike(&r, BP_STORAGE);
        }
    } plain;
    BitmapRecord* source = bitmap;
    if (compressed && CopyWithStorageKind(&plain.r, bitmap, BITMAP_RECORD_SIZE, 0, 0) == VS_OK) {
        plain.made = true;
        source = &plain.r;
    }
    const uint32_t interpolation = UsableInterpolation(source, flags);

    BitmapRecord turned;
    int32_t r = CreateBitmapLike(&turned, bitmap, BITMAP_RECORD_SIZE, cw, ch, bitmap->bitsPerPixel, BP_STORAGE);
    if (r != VS_OK) return r;
    const bool direct = InPlainMemory(&turned) && turned.data;
    HeapBlock rowBuffer(turned.bytesPerLine + 16);
    if (!rowBuffer) {
        DestroyBitmapLike(&turned, BP_STORAGE);
        return VS_NO_MEMORY;
    }
    TurnedResolution(bitmap, &turned, a);

    {
        BitmapAccess sa(source), da(&turned);
        SourceLines lines(source);
        r = lines.Status();
        const int32_t c = LookupCosine(a), s = LookupSine(a);
        const float cf = (float)c / 16384.0f, sf = (float)s / 16384.0f;
        const float u = 0.5f - ncx, v = 0.5f - ncy;
        const float x0 = u * cf - v * sf + cx, y0 = u * sf + v * cf + cy;
        RotatePosition at;
        at.xi = (int32_t)x0;
        at.xf = (int32_t)((x0 - ((float)at.xi + 0.5f)) * 16384.0f);
        at.yi = (int32_t)y0;
        at.yf = (int32_t)((y0 - ((float)at.yi + 0.5f)) * 16384.0f);
        // Lines read where they lie are the bitmap's as the job found it.
        const HeldLines held(source);
        StatusProgress progress(start, end, (uint32_t)ch);
        if (r == VS_OK) r = progress.Start();
        if (r == VS_OK && !held.Kept()) r = VS_INVALID_BITMAP;
        uint8_t fillPixel[16] = {0};
        FillLineWithColor(bitmap, fill, fillPixel, 1);
        for (int32_t y = 0; y < ch && r == VS_OK; ++y) {
            uint8_t* row = direct ? turned.data + (size_t)y * turned.bytesPerLine : rowBuffer.bytes();
            SampleRotatedRow(lines, source, row, (uint32_t)cw, at, c, s, fillPixel, interpolation);
            if ((r = lines.Status()) != VS_OK) break;
            if (!direct) {
                r = LineResult(PutBitmapRow(&turned, row, y, turned.bytesPerLine), turned.bytesPerLine, VS_WRITE_ERROR);
                if (r != VS_OK) break;
            }
            StepFraction(at.xi, at.xf, -s);
            StepFraction(at.yi, at.yf, c);
            r = progress.Step();
            if (r == VS_OK && !held.Kept()) r = VS_INVALID_BITMAP;
        }
    }
    if (r != VS_OK) {
        DestroyBitmapLike(&turned, BP_STORAGE);
        return r;
    }
    if (compressed && !(turned.flags & compressed)) {
        BitmapRecord packed;
        if (CopyWithStorageKind(&packed, &turned, BITMAP_RECORD_SIZE, (compressed & BF_RUNLENGTH) != 0,
                                (compressed & BF_STRIPS) != 0) == VS_OK) {
            DestroyBitmapLike(&turned, BP_STORAGE);
            memcpy(&turned, &packed, sizeof packed);
        }
    }
    DestroyBitmapLike(bitmap, BP_STORAGE);
    memcpy(bitmap, &turned, sizeof turned);
    return VS_OK;
}

// The pixels turned by the folded angle `a` (counter-clockwise in storage)
// once the code is folded to `folded`, by an exact path or onto `canvas`;
// the code is put back on failure.
int32_t TurnPixels(BitmapRecord* bitmap, uint32_t code, uint32_t folded, int32_t a, bool exact, uint32_t flags,
                   uint32_t fill, int32_t start, int32_t end, float centreX, float centreY, const Canvas& canvas) {
    bitmap->orientation = folded;
    int32_t r;
    if (exact && a == 0) {
        void* user = nullptr;
        const StatusCallback cb = GetStatusCallback(&user);
        r = VS_OK;
        if (cb) {
            r = cb(start, user);
            if (end != start) r = cb(end, user);
        }
    } else if (exact && a == 9000) {
        r = Rotate90(bitmap, 0, start, end);
    } else if (exact && a == 27000) {
        r = Rotate90(bitmap, 1, start, end);
    } else if (exact) {
        r = HalfTurnLines(bitmap, start, end, true);
    } else {
        r = TurnByMapping(bitmap, a, flags, fill, start, end, centreX, centreY, canvas);
    }
    if (r != VS_OK) bitmap->orientation = code;
    return r;
}

}  // namespace

extern "C" {

int32_t VORN_API RotateBitmapEx(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill, int32_t start,
                                int32_t end, float centreX, float centreY) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Internally angles count counter-clockwise. Codes 2, 3 and 5..8 fold
    // into 1 or 4: the change of code is itself a displayed turn.
    static const int32_t kAdd[9] = {0, 0, 18000, 18000, 0, 27000, 27000, 9000, 9000};
    static const uint32_t kCode[9] = {0, 1, 4, 1, 4, 4, 1, 4, 1};
    const uint32_t code = bitmap->orientation;
    int32_t a = -(angle % 36000);
    uint32_t folded = code;
    if (code >= 1 && code <= 8) {
        a += kAdd[code];
        folded = kCode[code];
    }
    a %= 36000;
    if (a < 0) a += 36000;

    const Size kept = KeptSize(bitmap, code);
    const bool exact = TakesExactPath(bitmap, a, flags, kept);
    if (!exact && !(flags & RF_CENTRE)) {
        centreX = (float)bitmap->width / 2;
        centreY = (float)bitmap->height / 2;
    }
    Canvas canvas{0, 0, 0.0f, 0.0f, VS_OK};
    if (!exact)
        canvas =
            CanvasOf(bitmap->width, bitmap->height, kept, a, centreX, centreY, (flags & (RF_FIT | RF_CENTRE)) != 0);

    // The overlays turn by the caller's angle as displayed: the centre of the
    // turn, where it shows now, lands where it shows on the result.
    const float w = (float)bitmap->width, h = (float)bitmap->height;
    float ocx, ocy, ncx, ncy;
    DisplayedPoint(code, w, h, exact ? w / 2 : centreX, exact ? h / 2 : centreY, &ocx, &ocy);
    if (!exact) {
        DisplayedPoint(folded, (float)canvas.width, (float)canvas.height, canvas.ncx, canvas.ncy, &ncx, &ncy);
    } else if (a == 9000 || a == 27000) {
        ncx = h / 2, ncy = w / 2;
    } else {
        ncx = w / 2, ncy = h / 2;
    }
    int32_t turn = angle % 36000;
    if (turn < 0) turn += 36000;
    bitmap->orientation = code;
    // The exact paths keep a displayed picture that does not turn where it
    // was; the mapping can move it on its canvas even then (a centre off the
    // middle), and the overlays go along.
    return geometry::WithFollowingOverlays(
        bitmap, turn != 0 || !exact, [&](OverlayBlock* o) { return RotateOverlays(o, turn, ocx, ocy, ncx, ncy); },
        [&] { return TurnPixels(bitmap, code, folded, a, exact, flags, fill, start, end, centreX, centreY, canvas); });
}

int32_t VORN_API RotateBitmap(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    return RotateBitmapEx(bitmap, angle, flags, fill, 0, 100, 0.0f, 0.0f);
}

}  // extern "C"
