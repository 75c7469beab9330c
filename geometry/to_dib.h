// Bitmap records back to packed DIBs in one movable global block: bottom-up
// rows, a header of 40, 108 or 124 bytes, a colour table for palette depths.
// Included by geometry.h.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Header kinds: 0 BITMAPINFOHEADER, 1 BITMAPV4HEADER, 2 BITMAPV5HEADER (sRGB);
// any other value writes 40 bytes.
enum DibHeaderKind : uint32_t { DHK_INFO = 0, DHK_V4 = 1, DHK_V5 = 2 };

// A new DIB of the bitmap, which stays unchanged; 0 on any failure. Depths
// that a DIB cannot hold go through ChangeBitmapDepth into a private copy:
// 2 and 3 bits to 4, 5 to 7 bits to 8 (optimised palette), gray and 48 bits
// to 24, 64 bits to 32, other colour orders to BGR.
HGLOBAL VORN_API DIBFromBitmap(BitmapRecord* bitmap, uint32_t headerKind);
HGLOBAL VORN_API DIBFromBitmapCore(BitmapRecord* bitmap, uint32_t headerKind);
// The bitmap becomes a DIB and is freed; 0 on failure (signed samples, a
// locked or unallocated bitmap, no memory). A DIB the bitmap adopted and
// owns is resized and handed back as it is when its rows already fit; a
// block the caller kept (flag 0x400) is never handed out.
HGLOBAL VORN_API MoveBitmapToDIB(BitmapRecord* bitmap, uint32_t headerKind);
HGLOBAL VORN_API MoveBitmapToDIBCore(BitmapRecord* bitmap, uint32_t headerKind);

#ifdef __cplusplus
}  // extern "C"
#endif
