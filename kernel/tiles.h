// Tiled storage: a large bitmap split into tiles of whole lines, the first
// tiles in page-file mappings, the rest in temporary files seen through a
// bounded number of mapped views; and the height change of every kind.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// One tile. A memory tile has file TILE_MEMORY and keeps its mapping and
// view for life; a disk tile has a temporary file and, while it is in the
// view queue, a mapping and view of that file.
#define TILE_MEMORY 0xFFFFFFFFu
struct TileEntry {
    uint32_t mapping;    //  0  mapping handle, 0 when none
    uint8_t* view;       //  4  mapped view, null when not mapped
    uint32_t file;       //  8  temporary file, or TILE_MEMORY
    uint32_t queueSlot;  // 12  view queue: slot k of entry k names the k-th mapped disk tile, oldest first
};

// The descriptor a tiled record's data word points at (flag BF_TILES); the
// record's storage handle is 0.
struct TileStore {
    uint32_t tileCount;     //  0
    uint32_t memoryTiles;   //  4  tiles 0 .. memoryTiles - 1 are memory tiles
    uint32_t linesPerTile;  //  8  every tile but the last holds this many lines
    uint32_t mappedViews;   // 12  disk tiles whose view is mapped now
    uint32_t viewBudget;    // 16  the most disk-tile views mapped at once
    TileEntry tiles[1];     // 20  tileCount entries
};

// Height change of a bitmap of any storage kind, in place. 1, -2 (null or
// unallocated), -789, -13 (locked or caller-owned data), -1, -295 (a disk
// tile could not be made: the height becomes what the tiles hold), or the
// strip store's result.
int32_t VORN_API SetBitmapHeight(BitmapRecord* record, int32_t height);

// Builds the store for the thread's tile settings: halves the tile size after
// a failure (down to 8 lines) when the data would fit in memory at all.
// 1, -2 (no lines), -1, -295.
int32_t VORN_API AllocateTileStore(BitmapRecord* record, uint32_t tileSize, uint64_t available, int32_t viewSetting);
// A store of the given geometry: memory tiles first (those whose mapping
// fails become disk tiles, their number added to the view budget), the rest
// disk tiles; `viewsNow` disk-tile views mapped at once. Sets the record's
// data word, not its flags. 1, -2 (no tiles), -1, -295.
int32_t VORN_API CreateTileStore(BitmapRecord* record, uint32_t linesPerTile, uint32_t tileCount, uint32_t memoryTiles,
                                 uint32_t viewBudget, uint32_t viewsNow);
// Maps a disk tile's view and queues it. 1, or 0 for a memory tile or a failed mapping.
int32_t VORN_API MapTileView(TileStore* store, uint32_t tile, uint32_t tileBytes);
// Unmaps the oldest view of the queue.
void VORN_API ReleaseOldestTileView(TileStore* store);
// Brings the mapped views to `wanted`, oldest released first, disk tiles
// mapped from the first on. 1, or 0 when a mapping failed.
int32_t VORN_API SetMappedTileViews(BitmapRecord* record, TileStore* store, uint32_t wanted);
uint32_t VORN_API GetTileBytes(const BitmapRecord* record, const TileStore* store, uint32_t tile);
// Maps a disk tile within the view budget, releasing the oldest views when
// needed; a tile that cannot be mapped is read and written through its file.
void VORN_API EnsureTileView(TileStore* store, uint32_t tile, uint32_t tileBytes);
// Type 4 with the given figures when the data size is at least the thread's
// tile size (type 1 below it); any other type through AllocateBitmap.
int32_t VORN_API AllocateStorageWithTiles(BitmapRecord* record, uint32_t memoryType, uint32_t tileBytes,
                                          uint32_t tileCount, uint32_t memoryTiles, uint32_t viewBudget,
                                          uint32_t viewsNow);
// Moves the boundary between memory and disk tiles and the view figures.
// Mask: 8 memory tiles given, 16 view budget given, 32 views to map given.
// 1, -1, -295, or 0 when a view could not be mapped.
int32_t VORN_API RetuneTileStore(BitmapRecord* record, uint32_t memoryTiles, uint32_t viewBudget, uint32_t viewsWanted,
                                 uint32_t mask);
// Line transfers of tiled storage: bytes moved, or -4, -5, -7 (the file of a
// tile without a view), -13 (outside the data).
int32_t VORN_API ReadTiledLine(BitmapRecord* record, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count);
int32_t VORN_API WriteTiledLine(BitmapRecord* record, const void* buffer, int32_t line, uint32_t firstPixel,
                                uint32_t count);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(TileEntry) == 16, "TileEntry layout");
static_assert(offsetof(TileEntry, view) == 4, "");
static_assert(offsetof(TileEntry, file) == 8, "");
static_assert(offsetof(TileEntry, queueSlot) == 12, "");
static_assert(offsetof(TileStore, mappedViews) == 12, "");
static_assert(offsetof(TileStore, viewBudget) == 16, "");
static_assert(offsetof(TileStore, tiles) == 20, "TileStore layout");
#endif
