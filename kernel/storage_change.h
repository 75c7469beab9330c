// Storage-kind change of bitmaps, signed-sample clamping, the gray bit
// window with its value range and look-up table, aspect completion.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Storage kinds of ChangeStorageKind.
enum StorageKind : int32_t { SK_PLAIN = 0, SK_RUN_LENGTH = 1, SK_STRIPS = 2 };

int32_t VORN_API CopyWithStorageKind(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                     int32_t runLength, int32_t strips);
int32_t VORN_API ChangeStorageKind(BitmapRecord* bitmap, int32_t kind);
int32_t VORN_API ToggleRunLengthStorage(BitmapRecord* bitmap);
int32_t VORN_API ClampSignedBitmap(BitmapRecord* bitmap);

// Window of significant bits: the top n = min(high - low + 1, maxBits) bits.
void VORN_API GetBitWindow(uint32_t bits, int32_t maxBits, int32_t lowBit, int32_t highBit, int32_t* count,
                           uint32_t* mask, int32_t* shift);
void VORN_API ResetBitWindow(BitmapRecord* bitmap);
int32_t VORN_API CopyBitWindow(BitmapRecord* destination, const BitmapRecord* source);
void VORN_API FreeBitmapExtras(BitmapRecord* bitmap);
int32_t VORN_API CompleteAspectSize(int32_t* width, int32_t* height, int32_t referenceWidth, int32_t referenceHeight);
int32_t VORN_API RecomputeDataSize(BitmapRecord* bitmap);

#ifdef __cplusplus
}  // extern "C"

// The window the readers of gray samples use: one that holds no bit (low
// above high) reads its high bit alone, and a high bit past 31 counts as 31,
// so that every mask has a bit and every shift stays within a 32-bit sample.
inline void GetReadableBitWindow(int32_t bits, int32_t maxBits, int32_t lowBit, int32_t highBit, int32_t* count,
                                 uint32_t* mask, int32_t* shift) {
    if (highBit > 31) highBit = 31;
    const int32_t top = highBit < 0 ? bits - 1 : highBit;
    if (lowBit > top) lowBit = top;
    GetBitWindow(uint32_t(bits), maxBits, lowBit, highBit, count, mask, shift);
}
#endif
