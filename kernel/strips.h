// Compressed strip storage: the lines of a 24- or 1-bit bitmap in strips of
// 16 lines, each kept compressed in a page-file mapping of its own size by
// the strip codec modules ("DUZEZ14I.DLL" for 24 bits, "DADIZ14U.DLL" for
// 1 bit, through their fltSaveBuffer and fltLoadBuffer), one strip at a time
// held uncompressed in a cache.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STRIP_LINES 16

// One strip: the mapping of its compressed bytes (0: never written, the
// strip reads as 0 bytes), their view and count, and its lines.
struct StripEntry {
    uint32_t mapping;          //  0
    uint8_t* view;             //  4
    uint32_t compressedBytes;  //  8
    uint32_t lineCount;        // 12  16; the last strip the rest
};

// The descriptor a strip record's data word points at (flag BF_STRIPS); the
// record's storage handle is 0 and its data size the sum of the strips'
// compressed bytes.
struct StripCodecStore {
    uint32_t stripCount;        //  0  (height + 15) / 16
    int32_t cachedFirstLine;    //  4  first line of the strip in the cache; -16 when none
    uint8_t* stripBuffer;       //  8  the cache: 16 lines, aligned to 32
    uint8_t* stripBufferBlock;  // 12  the block that holds it
    uint32_t dirty;             // 16  1 when the cache was written since it was loaded
    BITMAPINFOHEADER* header;   // 20  width and depth; the height is set before each compression
    uint8_t* output;            // 24  compressed bytes of one strip
    uint32_t outputSize;        // 28  32 x bytes per line
    uint32_t codecIndex;        // 32  0 for 24 bits, 1 for 1 bit
    uint32_t formatCode;        // 36  20 for 24 bits, 68 for 1 bit
    int32_t codecOption;        // 40  -1 for 24 bits, 0 for 1 bit
    StripEntry strips[1];       // 44  stripCount entries
};

// Loads (on first use) and counts a use of codec module 0 (24 bits) or 1
// (1 bit). 1, -356 (24-bit module or an entry missing), -357 (1-bit module).
int32_t VORN_API AcquireCodecModule(uint32_t index);
void VORN_API ReleaseCodecModule(uint32_t index);
// The use count of a codec module.
int32_t VORN_API GetCodecModuleUses(uint32_t index);

// Brings the strip that holds `line` into the cache, saving a changed cache
// first. 1, or 0 when a strip could not be saved or loaded.
int32_t VORN_API EnsureStripCached(BitmapRecord* record, int32_t line);
// Address of a pixel in the cache, the strip marked changed unless
// `readOnly`; null when the strip cannot be brought in.
uint8_t* VORN_API GetStripPixelAddress(BitmapRecord* record, int32_t line, uint32_t column, int32_t readOnly);
// Line transfers of strips: the bytes moved (fewer when a strip cannot be
// brought in, 0 when the first cannot).
int32_t VORN_API ReadStripLines(BitmapRecord* record, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count);
int32_t VORN_API WriteStripLines(BitmapRecord* record, const void* buffer, int32_t line, uint32_t firstPixel,
                                 uint32_t count);
// Column write, one unit (a byte of 8 pixels at 1 bit, a pixel at 24) per
// line. 1, or -1 when a strip cannot be brought in.
int32_t VORN_API PutStripColumn(BitmapRecord* record, const void* pixels, int32_t column, int32_t count,
                                int32_t bottomUp);
// The stored lines turned top to bottom (and each mirrored with
// `mirror`) into a new strip store that replaces the bitmap's only when
// complete. 1, -1, or a copy's or the callback's status.
int32_t VORN_API FlipStripBitmap(BitmapRecord* record, int32_t progressStart, int32_t progressEnd, int32_t mirror);
// Every line mirrored, into a new strip store the same way.
int32_t VORN_API MirrorStripBitmap(BitmapRecord* record, int32_t progressStart, int32_t progressEnd);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(StripEntry) == 16, "StripEntry layout");
static_assert(offsetof(StripCodecStore, dirty) == 16, "");
static_assert(offsetof(StripCodecStore, outputSize) == 28, "");
static_assert(offsetof(StripCodecStore, codecOption) == 40, "");
static_assert(offsetof(StripCodecStore, strips) == 44, "StripCodecStore layout");
#endif
