// Column writes: a run of pixels down one pixel column, one unit per line.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Units per line: 1 bit one byte (8 adjacent columns from column & ~7),
// 4 bits one byte (2 columns from column & ~1), deeper pixels one pixel.
// bottomUp 0 puts unit j into line j, 1 into line count - 1 - j.
int32_t VORN_API PutBitmapColumn(BitmapRecord* bitmap, const void* pixels, int32_t column, int32_t count,
                                 int32_t bottomUp);
void VORN_API PutColumnBits(void* lines, const void* pixels, int32_t column, int32_t count, int32_t bits,
                            uint32_t bytesPerLine, int32_t bottomUp);

#ifdef __cplusplus
}  // extern "C"
#endif
