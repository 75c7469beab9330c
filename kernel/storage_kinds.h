// What the kernel's dispatch sites call of the storage kinds that keep their
// own descriptors: tiles, run-length lines and compressed strips. Private to
// the kernel.
#pragma once

#include "kernel.h"

// --- tiles (tiles.cpp)
void FreeTileStore(BitmapRecord* record);
// 1, -1, -295.
int32_t SetTiledHeight(BitmapRecord* record, int32_t height);
// Copies `count` bytes (within one line) from `offset` of the line. 1, -4, -7.
int32_t ReadTiledBytes(BitmapRecord* record, int32_t line, uint32_t offset, void* out, uint32_t count);
// Where a stored line lies: its address in a mapped view, or (address null)
// the tile's file and the line's offset in it.
void LocateTiledLine(BitmapRecord* record, int32_t line, uint8_t** address, int32_t* file, uint32_t* fileOffset);
// Column write of whole-byte units (1, 4, 8 bits and up). 1, -4, -5, -7.
int32_t WriteColumnToTiles(BitmapRecord* record, const void* pixels, int32_t column, int32_t count, int32_t bottomUp);
void GetTileFigures(const BitmapRecord* record, uint32_t* tileBytes, uint32_t* tileCount, uint32_t* memoryTiles,
                    uint32_t* viewBudget, uint32_t* mappedViews);
// The figures the budget gives a new tile store of the record, as
// AllocateBitmap plans its own: tile bytes (`givenBytes`, else the thread's
// tile size in whole lines, at least one), memory tiles and view budget.
void PlanTileFigures(const BitmapRecord* record, uint32_t givenBytes, uint32_t* tileBytes, uint32_t* memoryTiles,
                     uint32_t* viewBudget);
// Whether the scratch folder's disk has room for `bytes` (true when its free
// space cannot be read: making the files tells).
bool DiskHasRoom(uint64_t bytes);
// Closes a temporary file made by CreateSizedTempFile.
void CloseSizedTempFile(int32_t file);

// --- run-length lines (runlength.cpp)
// Makes the store, its line table and the heap. 1, or 0 with nothing made.
int32_t InitBitmapStorageTable(BitmapRecord* record);
void FreeRunLengthStore(BitmapRecord* record);
// 1, -1.
int32_t SetRunLengthHeight(BitmapRecord* record, int32_t height);
// Bytes of packed bits from the byte that holds `firstPixel`, going on into
// the next lines. The count, -13, or -1 (the heap cannot grow).
int32_t ReadRunLengthLine(BitmapRecord* record, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count);
int32_t WriteRunLengthLine(BitmapRecord* record, const void* buffer, int32_t line, uint32_t firstPixel, uint32_t count);
// The byte of up to 8 pixels from the column rounded down to 8.
void ReadRunLengthPixelByte(BitmapRecord* record, int32_t line, int32_t column, uint8_t* out);
// Lines in exchange form out of and into the store. 1, or -1 (in).
int32_t CopyRunLengthLinesOut(BitmapRecord* record, void* area, int32_t firstLine, uint32_t lineCount);
int32_t CopyRunLengthLinesIn(BitmapRecord* record, const void* area, int32_t firstLine, uint32_t lineCount);
// A pixel range as runs, going on into the next lines, each an exchange line
// of its own; and a range of one line replaced by runs. The count, -13, -1.
int32_t ReadRunLengthRangeAsRuns(BitmapRecord* record, void* output, int32_t line, uint32_t first, uint32_t count);
int32_t WriteRunLengthRangeFromRuns(BitmapRecord* record, const void* runs, int32_t line, uint32_t first,
                                    uint32_t count);
// Span write on runs. 1, -1.
int32_t WriteRunLengthSpans(BitmapRecord* record, const void* colourLine, int32_t line, uint32_t xOffset,
                            const uint32_t* spans, uint32_t words);
// Sum of the stored runs' bytes.
uint32_t RunLengthStoredBytes(const BitmapRecord* record);
// The most bytes one exchange line of `width` pixels takes.
uint32_t RunLengthLineBytes(uint32_t width);
// Encodes packed bits into one exchange line; the bytes it takes.
uint32_t EncodeRunsFromBits(const uint8_t* bits, uint32_t firstBit, uint32_t count, uint8_t* out);
// `count` pixels of an exchange line into bits from bit `outBit` of `out`;
// the other bits keep their values.
void ExpandRunsIntoBits(const void* line, uint8_t* out, uint32_t outBit, uint32_t count);

// --- compressed strips (strips.cpp)
// Takes a use of the depth's codec module and makes the store. 1, -13 (a
// depth other than 24 or 1), -356, -357, -2 (no lines), -1.
int32_t CreateStripStore(BitmapRecord* record);
void FreeStripStore(BitmapRecord* record);
// 1, -1.
int32_t SetStripHeight(BitmapRecord* record, int32_t height);
// Sum of the strips' compressed bytes.
uint32_t StripStoredBytes(const BitmapRecord* record);
// Whether codec module `index` is loaded with its entries; its
// fltLoadBuffer, or -356 / -357 when it is not loaded.
bool CodecCanLoad(uint32_t index);
int32_t CodecLoadBuffer(uint32_t index, const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format,
                        int32_t width, int32_t lines, int32_t bits);
