// Change of colour depth of bitmaps and bitmap lists, the destination
// palettes it builds, and the palette optimiser. Included by colour.h.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// DepthFlags of ChangeBitmapDepth. Bits 0..9 without 0x4 and 0x80 are the
// PaletteKind (destinations of 1..8 bits); bits 16..23 the DitheringMethod.
// ---------------------------------------------------------------------------
enum DepthFlagBits : uint32_t {
    DF_BGR = 0x4,                  // colour order 1 above 8 bits
    DF_GRAY = 0x80,                // colour order 2 above 8 bits, a gray destination
    DF_ONE_RESERVED_BOX = 0x400,   // optimiser: reserve 1 box instead of 63
    DF_ORDER5 = 0x800,             // colour order 5 above 8 bits
    DF_ORDER_MASK = 0x884,         // the colour-order bits
    DF_PALETTE_KIND_MASK = 0x37B,  // bits 0..9 without 0x4 and 0x80
    DF_DITHER_SHIFT = 16,
};
#define DEPTH_DITHER(method) ((uint32_t)(method) << DF_DITHER_SHIFT)

enum PaletteKind : uint32_t {
    PK_OPTIMISED = 0,               // also 2
    PK_FIXED = 1,                   // the fixed palette of the depth
    PK_STATIC_COLOURS = 0x8,        // optimised around the screen's static colours
    PK_GIVEN = 0x10,                // the caller's palette
    PK_THREAD_TABLE = 0x20,         // given, with the thread's InverseColorTable
    PK_CUBE = 0x40,                 // the 216-colour cube (8 bits only; 0x41 falls back to fixed)
    PK_LOGICAL = 0x100,             // the caller's HPALETTE
    PK_NO_OPTIMISER_TABLE = 0x200,  // optimised, without the optimiser's table
};

// Fourth byte of a template entry: bit 1 set and bit 0 clear marks a free
// entry for the optimiser to fill; every other entry is fixed.
#define PALETTE_ENTRY_FREE       2
#define PALETTE_ENTRY_IS_FREE(q) (((q).rgbReserved & 3) == PALETTE_ENTRY_FREE)

// A converted line in the destination's format; 1 goes on, anything else
// stops the conversion and becomes its result.
typedef int32_t(VORN_API* DepthLineCallback)(BitmapRecord* destination, uint8_t* line, uint32_t lineCount,
                                             void* userData);

// Converts a whole bitmap to 1..8, 12, 16, 24, 32, 48 or 64 bits: in place
// (destination = source), into another record that holds no storage, or
// only to the line callback (null destination). For computed palette kinds
// with a given palette, the colours chosen for its free entries are written
// back into it. A failure or a stop leaves an in-place source exactly as it
// was. 1, -13, -789, -1360, -1, or a callback's answer.
int32_t VORN_API ChangeBitmapDepth(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, int32_t bits,
                                   uint32_t flags, RGBQUAD* palette, HPALETTE logicalPalette, uint32_t colors,
                                   DepthLineCallback callback, void* userData);
// The same after the public checks; note colours before the HPALETTE.
int32_t VORN_API ChangeBitmapDepthWorker(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize,
                                         int32_t bits, uint32_t flags, RGBQUAD* palette, uint32_t colors,
                                         HPALETTE logicalPalette, DepthLineCallback callback, void* userData);
// One conversion from a work copy of the source; destinationWanted is 0 when
// the destination is a private record that only carries the lines.
int32_t VORN_API ChangeBitmapDepthCore(BitmapRecord* work, BitmapRecord* destination, uint32_t structSize, int32_t bits,
                                       uint32_t flags, RGBQUAD* palette, uint32_t colors, HPALETTE logicalPalette,
                                       DepthLineCallback callback, void* userData, uint32_t destinationWanted);

// ---------------------------------------------------------------------------
// Destination palettes
// ---------------------------------------------------------------------------
// Builds the palette of a 1..8-bit destination from the PaletteKind, sets it
// on the destination, and decides whether lines go through the ditherer.
// `imported` receives a palette imported from the HPALETTE (a heap block the
// caller frees); `table` an InverseColorTable the caller frees unless it is
// the thread's.
int32_t VORN_API BuildTargetPalette(BitmapRecord* source, BitmapRecord* destination, uint32_t* flags,
                                    HPALETTE logicalPalette, RGBQUAD* palette, RGBQUAD** imported,
                                    uint32_t* useDitherer, uint32_t* colors, RGBQUAD* work, RGBQUAD* destinationPalette,
                                    uint32_t** table);
// Reads up to `colors` entries (256 when 0) of a logical palette into a new
// 256-entry heap palette; entries it lacks become free, explicit entries take
// the screen's static colours or become free. 1, -1, -13.
int32_t VORN_API ImportLogicalPalette(RGBQUAD** palette, HPALETTE logicalPalette, uint32_t* colors);
// The screen's static colours, the lower half at the start of the table and
// the upper half at its end; 0 when the screen has no palette.
uint32_t VORN_API GetStaticSystemColors(RGBQUAD* table, uint32_t size);

// ---------------------------------------------------------------------------
// Palette optimiser: median cut on a 5-5-5 histogram
// ---------------------------------------------------------------------------
struct ColorBox {
    uint32_t first;  // index in the colour list of the box's first colour
    uint32_t count;  // distinct colours
    uint32_t meanRed, meanGreen, meanBlue;
    uint32_t varianceRed, varianceGreen, varianceBlue;
    uint32_t totalVariance;
    uint64_t weight;  // sum of the colours' counts
    uint64_t sumRed, sumGreen, sumBlue;
};

struct QuantizerContext {
    uint32_t colors;      // n wanted
    uint32_t* histogram;  // 32768 counts; becomes the table when one is asked for
    uint32_t* colorList;  // distinct keys in order of first appearance
    uint32_t* index;      // n: box number of each sorted palette position
    ColorBox* boxes;      // n
    ColorBox* current;    // last box in use
    uint32_t** tableOut;  // caller's table pointer, or null
    RGBQUAD* palette;     // n entries out
    uint32_t option;      // nonzero: reserve 1 box instead of 63
    uint32_t* sums;       // 32768 x 3: 8-bit red, green and blue sums of each key
};

// A palette of at most *colors entries for the bitmap; *exact 0 when it holds
// every colour exactly (*colors then the number found, no table), else 1,
// with the table (palette index + 1 for each colour of the image) when asked.
int32_t VORN_API CreateOptimizedPalette(BitmapRecord* bitmap, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                        uint32_t* exact, uint32_t option);
int32_t VORN_API TryExactPalette(BitmapRecord* bitmap, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                 uint32_t* exact);
int32_t VORN_API InitQuantizer(QuantizerContext* q, RGBQUAD* palette, uint32_t colors, uint32_t** table,
                               uint32_t option);
// May be called for several bitmaps: their pixels go into one histogram.
int32_t VORN_API AddBitmapToHistogram(QuantizerContext* q, BitmapRecord* bitmap);
int32_t VORN_API QuantizeHistogram(QuantizerContext* q);
// Frees the work blocks; the histogram too, unless freeAll is 0 and it was
// handed out as the table.
int32_t VORN_API FreeQuantizer(QuantizerContext* q, uint32_t freeAll);
// Ascending by red, green, blue; index[i] receives the old position of entry i.
void VORN_API SortPaletteByColor(RGBQUAD* palette, uint32_t count, uint32_t* index);

// ---------------------------------------------------------------------------
// Depth change of bitmap lists: one shared palette for every page
// ---------------------------------------------------------------------------
typedef int32_t(VORN_API* ListLineCallback)(BitmapRecord* destination, uint8_t* line, uint32_t page, uint32_t lineIndex,
                                            uint32_t lineCount, void* userData);

int32_t VORN_API ChangeBitmapListDepthEx(BitmapList list, int32_t bits, uint32_t flags, RGBQUAD* palette,
                                         HPALETTE logicalPalette, uint32_t colors, ListLineCallback callback,
                                         void* userData);
int32_t VORN_API ChangeBitmapListDepth(BitmapList list, int32_t bits, uint32_t flags, RGBQUAD* palette,
                                       HPALETTE logicalPalette, uint32_t colors);

// Steps of the list conversion.
int32_t VORN_API BuildSharedListPalette(BitmapList list, RGBQUAD* templatePalette, RGBQUAD* shared, uint32_t** table,
                                        uint32_t* colors, uint32_t keepStatic, HPALETTE logicalPalette);
int32_t VORN_API CreateOptimizedListPalette(BitmapList list, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                            uint32_t* exact);
int32_t VORN_API MergeListPalettes(BitmapList list, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                   uint32_t* unionMade);
int32_t VORN_API AppendUniqueColors(RGBQUAD* unionPalette, uint32_t* unionCount, const RGBQUAD* pagePalette,
                                    uint32_t pageColors, uint32_t capacity);

#ifdef __cplusplus
}  // extern "C"
#endif
