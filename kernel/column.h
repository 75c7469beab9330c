// Column writes (a run of pixels down one pixel column, one unit per line)
// and span writes (runs of pixels into one line).
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Units per line: 1 bit one byte (8 adjacent columns from column & ~7),
// 4 bits one byte (2 columns from column & ~1), deeper pixels one pixel.
// bottomUp 0 puts unit j into line j, 1 into line count - 1 - j.
// PutColumnBits writes nothing at a depth the kernel has no pixels of.
int32_t VORN_API PutBitmapColumn(BitmapRecord* bitmap, const void* pixels, int32_t column, int32_t count,
                                 int32_t bottomUp);
void VORN_API PutColumnBits(void* lines, const void* pixels, int32_t column, int32_t count, int32_t bits,
                            uint32_t bytesPerLine, int32_t bottomUp);

// Span writes: colour-line pixels p of each {start, end} pair (end exclusive)
// go to pixel xOffset + p of the stored line; bits outside the spans keep
// their values. Spans are cut at the line's end. keep != 0 leaves the spare
// bits of each pixel: bit 15 of 16-bit colour, the fourth byte at 32 bits,
// the fourth word at 64. 1, -13, -789, -1, -2, -4, -5, -7, -16 (storage
// kinds without span writes).
int32_t VORN_API PutRowSpans(BitmapRecord* bitmap, const void* colourLine, int32_t line, uint32_t xOffset,
                             const uint32_t* spans, uint32_t spanWords, int32_t keep);
// The same into a file whose line starts at lineOffset. 1, -1, -4, -5, -7.
int32_t VORN_API WriteSpansToFile(BitmapRecord* bitmap, const void* colourLine, const uint32_t* spans,
                                  uint32_t spanWords, int32_t keep, int32_t file, uint32_t xOffset,
                                  uint32_t lineOffset);

#ifdef __cplusplus
}  // extern "C"
#endif
