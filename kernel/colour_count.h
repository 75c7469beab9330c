// Count of the distinct colours of a bitmap.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Counts the distinct colours inside the bitmap's region. With an array, the
// count's value on entry is its capacity and it receives the first colours
// found (B, G, R, 0), in the order of their first pixel; a count of capacity
// + 1 on return says there are more. 1, -2, -13, -1, the status callback's
// stop code, or a line read's failure (-7 for a line not read whole); on the
// last two the count is not written.
int32_t VORN_API CountBitmapColors(BitmapRecord* bitmap, uint32_t* count, RGBQUAD* colors);

#ifdef __cplusplus
}  // extern "C"
#endif
