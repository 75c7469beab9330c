// Kernel colour values (RGB, palette index, gray level), their adaptation to
// a bitmap, nearest-colour search, the colour map between palettes, and
// mirroring of one packed line.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Top byte of a KernelColor.
enum KernelColorForm : uint32_t { KC_RGB = 0x00, KC_INDEX = 0x01, KC_GRAY = 0x04 };
typedef uint32_t KernelColor;

int32_t VORN_API NearestColorIndex(const RGBQUAD* table, uint32_t count, uint32_t red, uint32_t green, uint32_t blue);
// Maps each source entry (or, without a source, each of the 256 gray levels)
// to the nearest destination entry, or without a destination to its gray
// level. Returns 1 when every written entry equals its own index, else 0.
int32_t VORN_API BuildColorMap(const RGBQUAD* source, uint32_t sourceCount, const RGBQUAD* destination,
                               uint32_t destinationCount, uint8_t* map);
int32_t VORN_API FindPaletteColor(const RGBQUAD* table, uint32_t count, uint32_t red, uint32_t green, uint32_t blue);
int32_t VORN_API ReverseLine(void* buffer, uint32_t pixels, int32_t bits);
KernelColor VORN_API AdaptColorToBitmap(const BitmapRecord* bitmap, const BitmapRecord* reference, KernelColor color);
int32_t VORN_API CopyBitmapAttributes(BitmapRecord* destination, const BitmapRecord* source);
uint32_t VORN_API MaxLineBytes(uint32_t width, uint32_t bits, uint32_t height, uint32_t otherBits);
// Complements every byte of every stored line. 1, or 0 when a line cannot be
// read or written whole (or no line buffer can be had).
int32_t VORN_API InvertBitmapBytes(BitmapRecord* bitmap);

#ifdef __cplusplus
}  // extern "C"
#endif
