// Copies of bitmaps: pixel copy between records of one geometry, whole
// copies, rectangle copies with exact bit alignment, trimming in place.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t VORN_API CopyBitmapData(BitmapRecord* destination, BitmapRecord* source);
int32_t VORN_API CopyBitmap(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize);
int32_t VORN_API CopyBitmapToType(BitmapRecord* destination, BitmapRecord* source, uint32_t memoryType,
                                  uint32_t structSize);
int32_t VORN_API CopyBitmapRect(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize, int32_t left,
                                int32_t top, int32_t width, int32_t height);
int32_t VORN_API CopyBitmapRectToType(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                      int32_t left, int32_t top, int32_t width, int32_t height, uint32_t memoryType);
int32_t VORN_API TrimBitmap(BitmapRecord* record, int32_t left, int32_t top, int32_t width, int32_t height);
int32_t VORN_API CopyBitmapRecord(BitmapRecord* destination, const BitmapRecord* source, uint32_t structSize);

#ifdef __cplusplus
}  // extern "C"
#endif
