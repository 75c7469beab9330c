// Kernel services used here that kernel/kernel.h does not declare yet.
#pragma once
#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif
int32_t VORN_API NearestColorIndex(const RGBQUAD* table, uint32_t count, uint32_t red,
                                   uint32_t green, uint32_t blue);
int32_t VORN_API BuildColorMap(const RGBQUAD* source, uint32_t sourceCount,
                               const RGBQUAD* destination, uint32_t destinationCount,
                               uint8_t* map);
void VORN_API GetBitWindow(int32_t bits, int32_t maxBits, int32_t lowBit, int32_t highBit,
                           uint32_t* count, uint32_t* mask, uint32_t* shift);
void VORN_API ResetBitWindow(BitmapRecord* record);
int32_t VORN_API CopyBitmapAttributes(BitmapRecord* destination, const BitmapRecord* source);
#ifdef __cplusplus
}
#endif
