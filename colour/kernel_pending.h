// Kernel services used here whose declarations are not in kernel/kernel.h yet;
// the declarations match the kernel's own.
#pragma once
#include "kernel/kernel.h"
#include "kernel/colour_map.h"

#ifdef __cplusplus
extern "C" {
#endif
int32_t VORN_API NearestColorIndex(const RGBQUAD* table, uint32_t count, uint32_t red,
                                   uint32_t green, uint32_t blue);
int32_t VORN_API CopyBitmapAttributes(BitmapRecord* destination, const BitmapRecord* source);
void VORN_API GetBitWindow(uint32_t bits, int32_t maxBits, int32_t lowBit, int32_t highBit,
                           int32_t* count, uint32_t* mask, int32_t* shift);
void VORN_API ResetBitWindow(BitmapRecord* bitmap);
#ifdef __cplusplus
}
#endif
