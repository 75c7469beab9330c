// Device-independent bitmaps to bitmap records: adoption of packed DIBs,
// row decoders for run-length, bit-field and YUV data.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Four-character codes of the DIB compression word (little-endian).
#define VORN_FOURCC(a, b, c, d)                                                                \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

// A packed DIB in a movable global block becomes a bitmap record.
// The record is initialised afresh: free a record that owns storage first.
//
// BitmapFromDIB takes the handle once the call has started: on success the
// bitmap owns it (adopted) or it has been freed (decoded); on any failure of
// the DIB or its memory it is freed too, so the caller does not free it. A
// call refused for its own arguments (-789 for a size other than 164, checked
// first, then -13 for no record) has not started and leaves it with the caller.
int32_t VORN_API BitmapFromDIB(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib);
// BitmapFromDIBKeep leaves the handle with the caller in every case. An adopted
// DIB is then caller-owned memory (flag 0x400) that must outlive the bitmap.
int32_t VORN_API BitmapFromDIBKeep(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib);
int32_t VORN_API BitmapFromDIBCore(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib, int32_t keep);

// Decodes a locked DIB (header pointer, pixel pointer) into new storage.
// A header that begins a locked global block is bounded by that block (and
// pixels inside it); -13 for what would reach past it. Memory of any other
// kind is the caller's word that the header, table and pixels are readable.
int32_t VORN_API DecodeDIBToBitmap(BitmapRecord* bitmap, uint32_t structSize, const void* header, const void* pixels);

// Bit fields: data always ends as 5-5-5 (16 bits) or B, G, R, 0 (32 bits).
// NormalizeBitFieldsInPlace reads the masks from the 12 bytes before the pixels.
void VORN_API NormalizeBitFieldsInPlace(void* pixels, uint32_t bits, int32_t width, int32_t height, int32_t* rgbMasks);
int32_t VORN_API DecodeBitFieldRows(BitmapRecord* bitmap, const void* pixels, uint8_t* workRow, const uint32_t* masks,
                                    int32_t* rgbMasks);
uint32_t VORN_API LowestSetBit(uint32_t mask);
uint32_t VORN_API HighestSetBit(uint32_t mask);
int32_t VORN_API DecodeJPEGInDIB(BitmapRecord* bitmap, const void* data, const void* header);

// Run-length decoding state of one image.
struct RLEDecodeState {
    uint32_t ended;        // end-of-bitmap escape seen
    uint32_t startColumn;  // column where the next row resumes after a delta
    uint32_t rowsToSkip;   // rows still returned empty after a delta
    uint8_t currentByte;   // last byte read
    uint32_t count;        // pixels left in the current run
    const uint8_t* dataStart;
    const uint8_t* readPos;
    const uint8_t* dataEnd;
};

int32_t VORN_API DecodeRLEDIB(BitmapRecord* bitmap, const void* data, uint8_t* workRow, uint32_t imageSize);
uint32_t VORN_API DecodeRLE8Row(uint8_t* row, uint32_t rowSize, RLEDecodeState* state);
uint32_t VORN_API DecodeRLE4Row(uint8_t* row, uint32_t rowSize, RLEDecodeState* state);
uint8_t VORN_API NextRLEByte(RLEDecodeState* state);

// YUV rows to B, G, R (24 bits). Widths are in pixels.
void VORN_API YCbCrVideoToBGR(uint8_t y, uint8_t u, uint8_t v, uint8_t* out);
void VORN_API YUV410PlanarRow(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out,
                              uint32_t width);
void VORN_API YUV420PlanarRow(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out,
                              uint32_t width);
void VORN_API YV12Row(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out, uint32_t width);
void VORN_API YUY2Row(const uint8_t* row, uint8_t* out, uint32_t width);
void VORN_API PackedYUV422Row(const uint8_t* row, uint8_t* out, uint32_t width, uint32_t y0, uint32_t y1, uint32_t u,
                              uint32_t v);
void VORN_API Y41PRow(const uint8_t* row, uint8_t* out, uint32_t width);
void VORN_API Y211Row(const uint8_t* row, uint8_t* out, uint32_t width);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(RLEDecodeState) == 32, "RLEDecodeState layout");
#endif
