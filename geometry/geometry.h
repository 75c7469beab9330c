// VORN geometric transforms: sine table and rotated bounds, right-angle
// turns, flips, mirrors, orientation-code turns and the change of a record's
// orientation. Chief header of the geometry library.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rotation flags.
enum RotateFlags : uint32_t { RF_FIT = 1, RF_BILINEAR = 2, RF_CUBIC = 4, RF_CENTRE = 8 };

// Sine table: entry i = round(16384 x sin(i / 100 degrees)), i = 0..9000.
const int32_t* VORN_API GetSineTable(void);
int32_t VORN_API LookupSine(int32_t angle);
int32_t VORN_API LookupCosine(int32_t angle);
int32_t VORN_API GetSine(int32_t angle);
int32_t VORN_API GetCosine(int32_t angle);
void VORN_API RotatePoint(float point[2], float centreX, float centreY, int32_t angle);
void VORN_API GetRectCorners(float corners[8], int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void VORN_API RotateCorners(float corners[8], float centreX, float centreY, int32_t angle);
void VORN_API GetCornerBounds(const float corners[8], float bounds[4]);
void VORN_API GetRotatedBounds(int32_t x, int32_t y, int32_t width, int32_t height, float centreX, float centreY,
                               int32_t angle, float bounds[4]);
void VORN_API RoundOutBounds(const float bounds[4], int32_t rect[4]);

// Right-angle turns. direction 1 turns clockwise as displayed, 0 the other way.
int32_t VORN_API Rotate90(BitmapRecord* bitmap, int32_t direction, int32_t progressStart, int32_t progressEnd);
int32_t VORN_API PutTransposedDIB(const uint8_t* rows, uint8_t* lines, int32_t bottomUp, uint32_t width,
                                  uint32_t height, uint32_t bits);
int32_t VORN_API RotateDIB180(const uint8_t* rows, uint8_t* destination, uint32_t width, uint32_t height,
                              uint32_t bits);
// Row k, nibble n: byte i has bit 0x80 >> k when bit 3 - i of n is set.
const uint32_t* VORN_API GetBitSpreadTable(void);

// Rotation: exact quarter and half turns (any other angle answers -16 in this build).
int32_t VORN_API RotateBitmapEx(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill,
                                int32_t progressStart, int32_t progressEnd, float centreX, float centreY);

int32_t VORN_API Rotate180(BitmapRecord* bitmap, int32_t progressStart, int32_t progressEnd);
int32_t VORN_API RotateBitmap(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill);
// Turns the stored lines a quarter (clockwise in storage when `clockwise`),
// swapping them top to bottom first when `flipFirst`, in one pass into new
// storage that replaces the bitmap's only when the turn is complete.
int32_t VORN_API TurnStoredImage90(BitmapRecord* bitmap, int32_t clockwise, int32_t flipFirst);

// Flips and mirrors of stored lines and of the image as displayed.
int32_t VORN_API FlipBitmapLines(BitmapRecord* bitmap);
int32_t VORN_API ReverseBitmapLines(BitmapRecord* bitmap);
int32_t VORN_API FlipBitmap(BitmapRecord* bitmap);
int32_t VORN_API ReverseBitmap(BitmapRecord* bitmap);

// The record's orientation code changed to `newCode` with its pixels turned
// (and flipped) so that the displayed image stays the same; into a new record
// when a destination is given, else in place and all-or-nothing.
int32_t VORN_API ChangeBitmapOrientation(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                         uint32_t newCode);
int32_t VORN_API ChangeOrientationCore(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                       uint32_t newCode, uint32_t parts);

// Orientation-code turns: the displayed image changes, no pixel moves.
int32_t VORN_API RotateOrientationCode(BitmapRecord* bitmap, int32_t degrees);
int32_t VORN_API RotateOrientation(BitmapRecord* bitmap, int32_t degrees);
int32_t VORN_API FlipOrientationCode(BitmapRecord* bitmap);
int32_t VORN_API FlipOrientation(BitmapRecord* bitmap);
int32_t VORN_API ReverseOrientationCode(BitmapRecord* bitmap);
int32_t VORN_API ReverseOrientation(BitmapRecord* bitmap);
int32_t VORN_API TurnOrientation90(int32_t code);

#ifdef __cplusplus
}  // extern "C"
#endif

// Bitmaps back to DIBs.
#include "to_dib.h"
