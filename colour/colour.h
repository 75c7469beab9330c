// VORN imaging kernel: pixel-row conversion, gray conversion and the row ditherer.
// Chief header of the colour library.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Row conversion
// ---------------------------------------------------------------------------
// Depth codes: 0 (8-bit gray, no palette), 1..8 (packed palette indices,
// most significant bit first), 12 (packed gray), 16 (5-5-5 colour, or 16-bit
// gray in colour order 2), 24, 32, 48 and 64.
enum ConvertFlags : uint32_t {
    CF_SOURCE_GRAY = 1,
    CF_DEST_GRAY = 2,
    CF_SOURCE_WINDOW = 4,
    CF_DEST_WINDOW = 8,
};

// Converts one line in place; the buffer must hold the line in the larger of
// the two formats. Returns 1, or -13 for a call that is refused.
int32_t VORN_API ConvertPixelRows(uint8_t* buffer, int32_t pixels, uint32_t sourceBits, uint32_t destBits,
                                  uint32_t sourceOrder, uint32_t destOrder, const RGBQUAD* sourcePalette,
                                  const RGBQUAD* destPalette, uint32_t flags, int32_t lowBit, int32_t highBit);

// The same without a bit window; the gray flags come from the orders.
int32_t VORN_API ConvertPixelRowsBasic(uint8_t* buffer, int32_t pixels, uint32_t sourceBits, uint32_t destBits,
                                       uint32_t sourceOrder, uint32_t destOrder, const RGBQUAD* sourcePalette,
                                       const RGBQUAD* destPalette);

// Writes `count` pixels of the colour in the bitmap's pixel format from the
// start of `buffer`: the index or nearest palette entry, the gray level
// through the bit window, or the RGB bytes in the colour order (x 257 from 48
// bits on). Always 1.
int32_t VORN_API FillLineWithColor(const BitmapRecord* bitmap, KernelColor colour, void* buffer, uint32_t count);

// Colour order 5: fixed linear transforms of BGR pixels, in place.
void VORN_API ToOrder5Row24(uint8_t* pixels, uint32_t count);
void VORN_API ToOrder5Row48(uint16_t* pixels, uint32_t count);
void VORN_API FromOrder5Row24(uint8_t* pixels, uint32_t count);
void VORN_API FromOrder5Row48(uint16_t* pixels, uint32_t count);

// ---------------------------------------------------------------------------
// Gray lines and gray conversion
// ---------------------------------------------------------------------------
// Samples are v = (sample >> shift) & mask; with a lookup table the level is
// the gray of entry v. Converters that keep or shrink the sample size may run
// in place; the widening ones also accept the same buffer as source and
// destination (they work from the end of the line).
void VORN_API Gray12ToGray8Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest, uint32_t mask,
                               uint32_t shift);
void VORN_API Gray12ToGray16Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                uint32_t mask, uint32_t shift);
void VORN_API Gray12ToGray12Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                uint32_t mask, uint32_t shift);
void VORN_API Gray16ToGray12Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                uint32_t mask, uint32_t shift);
void VORN_API Gray16ToGray16Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                uint32_t mask, uint32_t shift);
void VORN_API Gray16ToGray8Row(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest, uint32_t mask,
                               uint32_t shift);
void VORN_API Gray8ToGray16Row(const uint8_t* source, uint8_t* dest, uint32_t pixels);
void VORN_API Gray8ToGray12Row(const uint8_t* source, uint8_t* dest, uint32_t pixels);

// Turns a bitmap of any depth into 8-bit (gray ramp palette), 12- or 16-bit
// gray, in place.
int32_t VORN_API ConvertToGrayscale(BitmapRecord* record, int32_t bits);

// Normalises the record's bit window and reports mask and shift for at most
// `wanted` bits.
void VORN_API GetGrayWindowBits(BitmapRecord* record, int32_t wanted, uint32_t* mask, uint32_t* shift);

// ---------------------------------------------------------------------------
// Row ditherer
// ---------------------------------------------------------------------------
enum DitheringMethod : uint32_t {
    DM_NEAREST = 0,
    DM_FLOYD_STEINBERG = 1,
    DM_STUCKI = 2,
    DM_BURKES = 3,
    DM_SIERRA = 4,
    DM_STEVENSON_ARCE = 5,
    DM_JARVIS = 6,
    DM_BAYER = 7,
    DM_CLUSTER = 8,
};

enum DitherMatchKind : uint32_t {
    DK_PRIVATE_TABLE = 0,
    DK_CALLER_TABLE = 1,
    DK_FIXED2 = 2,
    DK_FIXED4 = 3,
    DK_FIXED8 = 4,
    DK_FIXED16 = 5,
    DK_FIXED32 = 6,
    DK_FIXED64 = 7,
    DK_FIXED128 = 8,
    DK_FIXED256 = 9,
    DK_CUBE216 = 10,
};

// 32768 entries indexed by (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3);
// 0 means not looked up yet, otherwise the match plus 1.
typedef uint32_t InverseColorTable;
enum { INVERSE_TABLE_ENTRIES = 32768 };

struct UsableColor {
    uint8_t blue, green, red, index;
};
static_assert(sizeof(UsableColor) == 4, "laid out like RGBQUAD");

struct DitherState {
    uint32_t lineCounter;        // lines dithered with an ordered method
    uint32_t colors;             // destination entries, 1..256
    RGBQUAD sourcePalette[256];  // sources of 1..8 bits
    RGBQUAD destPalette[256];    // first `colors` entries, zero beyond
    InverseColorTable* table;    // private (kind 0) or the caller's (kind 1)
    uint32_t sourceBits;
    uint32_t method;          // DitheringMethod
    uint32_t kind;            // DitherMatchKind
    uint32_t destBits;        // 1..8
    uint32_t errorRowCount;   // lines ahead, 0..3
    uint32_t errorRowLength;  // cells per error row
    int32_t* errorLines[4];   // [0] the current line, then the lines ahead;
                              // R, G, B cells of each pixel
    UsableColor usable[256];
    uint32_t usableCount;
    uint32_t grayBits, grayMask, grayShift;
    uint8_t* scratch;  // one line of R, G, B bytes
    uint32_t width;    // pixels a line, fixed at creation
};

int32_t VORN_API CreateDitherState(BitmapRecord* record, const RGBQUAD* palette, uint32_t colors, uint32_t destBits,
                                   InverseColorTable* table);
int32_t VORN_API DitherRow(BitmapRecord* record, uint8_t* source, uint8_t* dest);
int32_t VORN_API FreeDitherState(BitmapRecord* record);
int32_t VORN_API BeginRowDithering(BitmapRecord* record, const RGBQUAD* palette, uint32_t colors);
InverseColorTable* VORN_API CreateInverseColorTable(const RGBQUAD* palette, uint32_t colors);
int32_t VORN_API FreeInverseColorTable(InverseColorTable* table);
void VORN_API SeedInverseColorTable(DitherState* state);

// Constant palette of a 6 x 6 x 6 cube (index 36 r + 6 g + b) and 40 blacks.
extern const RGBQUAD CubePalette216[256];
extern const uint8_t BayerMatrix8[8][8];
extern const uint8_t ClusterMatrix8[8][8];

// ---------------------------------------------------------------------------
// Overlays
// ---------------------------------------------------------------------------
// The overlay's 1-bit bitmap copied (OVM_COPY), shared (OVM_SHARE) or moved
// (OVM_MOVE) into slot `index`; null gives an empty record reaching to the
// image's displayed right and bottom edges. A bitmap with black in entry 1
// only is brought to the palette black, white. The previous bitmap goes only
// once the new one is complete. 1, -814, -789, -13, -1 or a copy's status.
int32_t VORN_API SetOverlayBitmap(BitmapRecord* image, int32_t index, BitmapRecord* overlay, uint32_t mode);

#ifdef __cplusplus
}  // extern "C"
#endif

// Change of colour depth, destination palettes, the optimiser and bitmap lists.
#include "depth.h"
