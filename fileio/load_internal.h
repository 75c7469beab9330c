// Internals of loading shared by the page loop and the row routine.
#pragma once

#include "fileio/fileio.h"

#include <utility>

namespace vorn::fileio {

static_assert(sizeof(ModuleBitmap) == sizeof(BitmapRecord), "");
static_assert(offsetof(ModuleBitmap, width) == offsetof(BitmapRecord, width), "");
static_assert(offsetof(ModuleBitmap, height) == offsetof(BitmapRecord, height), "");
static_assert(offsetof(ModuleBitmap, bitsPerPixel) == offsetof(BitmapRecord, bitsPerPixel), "");
static_assert(offsetof(ModuleBitmap, bytesPerLine) == offsetof(BitmapRecord, bytesPerLine), "");
static_assert(offsetof(ModuleBitmap, flags) == offsetof(BitmapRecord, flags), "");
static_assert(offsetof(ModuleBitmap, colors) == offsetof(BitmapRecord, colors), "");
static_assert(offsetof(ModuleBitmap, palette) == offsetof(BitmapRecord, palette), "");
static_assert(offsetof(ModuleBitmap, orientation) == offsetof(BitmapRecord, orientation), "");
static_assert(offsetof(ModuleBitmap, colorOrder) == offsetof(BitmapRecord, colorOrder), "");
static_assert(offsetof(ModuleBitmap, region) == offsetof(BitmapRecord, region), "");
static_assert(offsetof(ModuleBitmap, xResolution) == offsetof(BitmapRecord, xResolution), "");
static_assert(offsetof(ModuleBitmap, yResolution) == offsetof(BitmapRecord, yResolution), "");
static_assert(offsetof(ModuleBitmap, lowBit) == offsetof(BitmapRecord, lowBit), "");
static_assert(offsetof(ModuleBitmap, highBit) == offsetof(BitmapRecord, highBit), "");
static_assert(offsetof(ModuleBitmap, lut) == offsetof(BitmapRecord, lut), "");
static_assert(offsetof(ModuleBitmap, rangeLow) == offsetof(BitmapRecord, rangeLow), "");

inline BitmapRecord* Bmp(ModuleBitmap* b) { return reinterpret_cast<BitmapRecord*>(b); }
inline ModuleBitmap* Mod(BitmapRecord* b) { return reinterpret_cast<ModuleBitmap*>(b); }

// The work record of one page with the layer's own state behind it.
struct LoadWork {
    LoadWorkRecord record;   // first: the row routine gets its address
    BitmapRecord rowFormat;  // one delivered (cut) row: what the converters and the ditherer read
};
static_assert(offsetof(LoadWork, record) == 0, "");

// A kernel-heap block owned for a scope.
class HeapBlock {
public:
    explicit HeapBlock(uint32_t size) : p_(static_cast<uint8_t*>(KernelAlloc(size))) {}
    ~HeapBlock() { KernelFree(p_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_;
};

void ResolutionDefaults(int32_t* x, int32_t* y, const LoadOptions* options);
// Copies count bytes shifted left by `shift` bits; only `available` bytes of
// the source are read (the rest of the destination becomes 0).
void CopyShiftedBytes(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t shift, uint32_t available);
int32_t PutRows(BitmapRecord* target, const uint8_t* buffer, int32_t firstRow, int32_t count);
int32_t VORN_API LoadRowRoutine(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                int32_t firstRow, int32_t count, LoadWorkRecord* work);
int32_t VORN_API CollectStoredRows(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                   int32_t firstRow, int32_t count, LoadWorkRecord* work);
int32_t FeedCollectedRows(LoadWorkRecord* work);

}  // namespace vorn::fileio
