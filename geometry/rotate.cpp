// Rotation entry points: the orientation fold and the exact quarter and half
// turns. Turns by other angles need the resampling rotation, not in this build.
#include "geometry.h"

extern "C" {

int32_t VORN_API RotateBitmapEx(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill, int32_t start,
                                int32_t end, float centreX, float centreY) {
    (void)fill;
    (void)centreX;
    (void)centreY;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    // Fold codes 2, 3 and 5..8 into 1 or 4; the change of code is a displayed turn.
    static const int32_t kAdd[9] = {0, 0, 18000, 18000, 0, 27000, 27000, 9000, 9000};
    static const uint32_t kCode[9] = {0, 1, 4, 1, 4, 4, 1, 4, 1};
    const uint32_t code = bitmap->orientation;
    int32_t a = -(angle % 36000);
    uint32_t newCode = code;
    if (code >= 1 && code <= 8) {
        a += kAdd[code];
        newCode = kCode[code];
    }
    a %= 36000;
    if (a < 0) a += 36000;
    const bool fit = (flags & RF_FIT) || bitmap->width == bitmap->height;
    const bool exact = !(flags & RF_CENTRE) && (a == 0 || a == 18000 || ((a == 9000 || a == 27000) && fit));
    if (!exact) return VS_NOT_AVAILABLE;
    bitmap->orientation = newCode;
    if (a == 9000) return Rotate90(bitmap, 0, start, end);
    if (a == 27000) return Rotate90(bitmap, 1, start, end);
    if (a == 18000) return Rotate180(bitmap, start, end);
    StatusCallback cb;
    void* user = nullptr;
    cb = GetStatusCallback(&user);
    int32_t r = VS_OK;
    if (cb) {
        r = cb(start, user);
        if (end != start) r = cb(end, user);
    }
    return r;
}

int32_t VORN_API RotateBitmap(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    return RotateBitmapEx(bitmap, angle, flags, fill, 0, 100, 0.0f, 0.0f);
}

}  // extern "C"
