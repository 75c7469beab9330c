// Orientation codes of bitmap records, point and rectangle mapping between
// them, the "like" copy of a record, and small geometry helpers. Changing a
// record's orientation turns its pixels: ChangeBitmapOrientation is declared
// with the turns in geometry/geometry.h.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parts of a record for the like copy and its undo: a clear bit shares the
// source's pointer. With BP_UNCLEARED the new storage may come uncleared: for
// a caller that writes every byte of every line, padding included, before
// anything reads them.
enum BitmapParts : uint32_t {
    BP_STORAGE = 1,
    BP_PALETTE = 2,
    BP_REGION = 4,
    BP_OVERLAYS = 8,
    BP_ALL = 15,
    BP_UNCLEARED = 16
};

// Turn from one code to another: first swap the stored lines (flip), then
// turn the stored image clockwise by angle degrees (0, 90, 180, 270).
int32_t VORN_API OrientationTransform(uint32_t fromCode, uint32_t toCode, int32_t* flip, int32_t* angle);

int32_t VORN_API PointFromBitmapOrientation(const BitmapRecord* record, uint32_t targetCode, int32_t* x, int32_t* y);
int32_t VORN_API PointToBitmapOrientation(const BitmapRecord* record, uint32_t givenCode, int32_t* x, int32_t* y);
int32_t VORN_API RectFromBitmapOrientation(const BitmapRecord* record, uint32_t targetCode, RECT* rect);
int32_t VORN_API RectToBitmapOrientation(const BitmapRecord* record, uint32_t givenCode, RECT* rect);

int32_t VORN_API CreateBitmapLike(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize, int32_t width,
                                  int32_t height, int32_t bits, uint32_t parts);
int32_t VORN_API DestroyBitmapLike(BitmapRecord* record, uint32_t parts);

uint32_t VORN_API IntegerSqrt(uint32_t n);
const uint8_t* VORN_API GetBitCountTable(void);
// Bytes of `height` 4-byte-aligned lines; 0xFFFFFFFF when that passes 32 bits.
uint32_t VORN_API ImageDataSize(uint32_t width, uint32_t height, uint32_t bits);
uint32_t VORN_API FillBitmapInfoHeader(BITMAPINFOHEADER* header, int32_t width, int32_t height, int32_t bits);
RECT* VORN_API SetRectValues(RECT* rect, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t VORN_API RectIsEmpty(const RECT* rect);
int32_t VORN_API IntersectRectValues(RECT* out, const RECT* a, const RECT* b);

#ifdef __cplusplus
}  // extern "C"
#endif
