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
// Whether the scratch folder's disk has room for `bytes` (true when its free
// space cannot be read: making the files tells).
bool DiskHasRoom(uint64_t bytes);
// Closes a temporary file made by CreateSizedTempFile.
void CloseSizedTempFile(int32_t file);
