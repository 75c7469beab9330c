// Inversion of every byte of a bitmap, line by line through line access.
#include "colour_values.h"
#include "owners.h"

#include <string.h>

extern "C" int32_t VORN_API InvertBitmapBytes(BitmapRecord* bitmap) {
    if (!bitmap || bitmap->structSize != BITMAP_RECORD_SIZE) return VS_FAIL;
    const uint32_t n = bitmap->bytesPerLine;
    vorn::HeapBlock line(n);
    if (!line) return VS_FAIL;
    vorn::BitmapAccess access(bitmap);
    uint8_t* p = line.bytes();
    for (int32_t y = 0; y < bitmap->height; ++y) {
        if (GetBitmapRow(bitmap, p, y, n) != (int32_t)n) return VS_FAIL;
        // Words first; the compiler widens this loop to vector registers.
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint32_t w;
            memcpy(&w, p + i, 4);
            w = ~w;
            memcpy(p + i, &w, 4);
        }
        for (; i < n; ++i) p[i] = (uint8_t)~p[i];
        if (PutBitmapRow(bitmap, p, y, n) != (int32_t)n) return VS_FAIL;
    }
    return VS_OK;
}
