// Tiled storage: the tile store, its budget of memory and disk tiles, the
// queue of mapped disk-tile views, retuning, height changes and the tiled
// line, pixel and column transfers.
#include "tiles.h"
#include "kernel_internal.h"
#include "kernel_seam.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

// See EnsureTileView.
struct Unmappable {
    // Compared by address and not dereferenced, so a record left behind by a freed store does no
    // harm until a new store takes that address.
    const TileStore* store;
    uint32_t tile;
    // The count from UnmappedViews() when the mapping failed; a different count now means that a
    // view has gone since and a new try may succeed.
    uint32_t unmapped;
};
// One record per thread, so it needs no lock. It remembers just the latest failure, and a null
// store matches no tile.
thread_local Unmappable t_unmappable = {nullptr, 0, 0};

TileStore* StoreOf(const BitmapRecord* r) { return reinterpret_cast<TileStore*>(r->data); }

// The product is done in 32 bits, so callers bound count before they ask for the size.
uint32_t StoreBytes(uint32_t count) { return static_cast<uint32_t>(offsetof(TileStore, tiles)) + 16u * count; }

// The file field tells the two kinds apart: TILE_MEMORY marks a page-file mapping, another value
// is the handle of the tile's temporary file. The view field can't serve for this, since a disk
// tile may be mapped too.
bool IsMemoryTile(const TileEntry& t) { return t.file == TILE_MEMORY; }

HANDLE MappingOf(const TileEntry& t) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t.mapping)); }

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Tile bytes of tile i of a bitmap `height` lines high.
uint32_t BytesOfTile(uint32_t bpl, int32_t height, uint32_t linesPerTile, uint32_t i) {
    // With 100 bytes per line, 250 lines and 100 lines per tile, tiles 0 and 1 have 10000 bytes,
    // tile 2 has 5000 and tile 3 has 0. The 64-bit product keeps a high tile index from wrapping.
    const uint64_t first = static_cast<uint64_t>(i) * linesPerTile;
    const uint64_t lines = static_cast<uint64_t>(height) > first ? static_cast<uint64_t>(height) - first : 0;
    return static_cast<uint32_t>((lines < linesPerTile ? lines : linesPerTile) * bpl);
}

// Takes tile `index` out of the view queue; false when it was not queued.
bool DropFromQueue(TileStore* s, uint32_t index) {
    // The queue lives in the queueSlot fields of the first mappedViews entries, oldest first.
    // Entry k holds the k-th queued tile index, which has nothing to do with tile k itself.
    for (uint32_t k = 0; k < s->mappedViews; ++k) {
        if (s->tiles[k].queueSlot != index) continue;
        // Closing the gap by shifting keeps the age order on which ReleaseOldestTileView relies.
        for (uint32_t j = k + 1; j < s->mappedViews; ++j) s->tiles[j - 1].queueSlot = s->tiles[j].queueSlot;
        --s->mappedViews;
        return true;
    }
    return false;
}

// Unmaps a disk tile's view, leaving the queue without it.
void ReleaseDiskView(TileStore* s, uint32_t index) {
    TileEntry& t = s->tiles[index];
    // Memory tiles must be left alone here: their view is their storage. A disk tile loses just
    // the mapping, and its file stays open with the bytes.
    if (IsMemoryTile(t) || !t.view) return;
    DropFromQueue(s, index);
    ReleaseMapping(MappingOf(t), t.view, 0);
    t.mapping = 0;
    t.view = nullptr;
}

// Releases every resource of one tile.
void ReleaseTile(TileStore* s, uint32_t index) {
    TileEntry& t = s->tiles[index];
    if (IsMemoryTile(t)) {
        ReleaseMapping(MappingOf(t), t.view, 0);
    } else {
        // The view goes, and leaves the queue, before the file under it is closed.
        ReleaseDiskView(s, index);
        if (t.file) CloseSizedTempFile(static_cast<int32_t>(t.file));
    }
    t.mapping = 0;
    t.view = nullptr;
    // The entry now reads as a disk tile without file or view, so releasing it again does nothing.
    t.file = 0;
}

// A page-file mapping of `bytes` for a memory tile; false when none.
bool MakeMemoryTile(TileEntry* t, uint32_t bytes) {
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    // The entry is written after the mapping exists, so a failure leaves it untouched. queueSlot
    // is left alone on success too, because it belongs to the queue and not to this tile.
    if (!CreatePageFileMapping(bytes, PAGE_FILE_HANDLE, &mapping, &view, nullptr)) return false;
    t->mapping = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping));
    t->view = view;
    t->file = TILE_MEMORY;
    return true;
}

// The seek counts as done when the position reported back equals the one asked for.
int32_t FileSeekTo(int32_t file, uint32_t offset) {
    return DefaultFileSeek(file, static_cast<int32_t>(offset), 0, nullptr) == offset ? VS_OK : VS_SEEK_ERROR;
}

// Moves `count` bytes at `offset` of tile `index`: through its view, else its file.
int32_t MoveTileBytes(TileStore* s, uint32_t index, uint32_t tileBytes, uint32_t offset, void* buffer, uint32_t count,
                      bool write) {
    // This may unmap the view of another disk tile to make room, so a view address taken earlier
    // for a different tile can't be relied on after this call. Whether it worked shows in t.view.
    EnsureTileView(s, index, tileBytes);
    TileEntry& t = s->tiles[index];
    if (t.view) {
        if (write)
            memcpy(t.view + offset, buffer, count);
        else
            memcpy(buffer, t.view + offset, count);
        return VS_OK;
    }
    const int32_t file = static_cast<int32_t>(t.file);
    const int32_t rc = FileSeekTo(file, offset);
    if (rc != VS_OK) return rc;
    if (write)
        return DefaultFileWrite(file, buffer, count, nullptr) == static_cast<int32_t>(count) ? VS_OK : VS_WRITE_ERROR;
    return DefaultFileRead(file, buffer, count, nullptr) == static_cast<int32_t>(count) ? VS_OK : VS_READ_ERROR;
}

// Shared body of ReadTiledLine and WriteTiledLine. firstPixel counts pixels but count is in bytes,
// and success returns count rather than VS_OK. The bytes may run on over following lines and
// tiles.
int32_t TiledTransfer(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count, bool write) {
    if (!r || !buffer || !(r->flags & BF_TILES) || !r->data) return VS_INVALID_PARAM;
    TileStore* s = StoreOf(r);
    const uint32_t bpl = r->bytesPerLine;
    if (line < 0 || line >= r->height || s->linesPerTile == 0) return VS_INVALID_PARAM;
    const uint64_t start = static_cast<uint64_t>(line) * bpl + PixelsToBytes(r->bitsPerPixel, firstPixel);
    // The whole range is checked against the bitmap before a byte moves. A later failure can still
    // leave the earlier tiles of the range transferred.
    if (start + count > static_cast<uint64_t>(bpl) * static_cast<uint32_t>(r->height)) return VS_INVALID_PARAM;
    const uint32_t T = s->linesPerTile;
    uint32_t index = static_cast<uint32_t>(line) / T;
    uint32_t offset = (static_cast<uint32_t>(line) % T) * bpl + PixelsToBytes(r->bitsPerPixel, firstPixel);
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t left = count;
    while (left) {
        if (index >= s->tileCount) return VS_INVALID_PARAM;
        const uint32_t tileBytes = GetTileBytes(r, s, index);
        if (offset >= tileBytes) return VS_INVALID_PARAM;
        const uint32_t n = Min(tileBytes - offset, left);
        const int32_t rc = MoveTileBytes(s, index, tileBytes, offset, p, n, write);
        if (rc != VS_OK) return rc;
        p += n;
        left -= n;
        ++index;
        offset = 0;
    }
    return static_cast<int32_t>(count);
}

// Resizes one tile to `newBytes`, keeping the bytes both sizes hold. 1 or -1.
int32_t ResizeTile(TileStore* s, uint32_t index, uint32_t oldBytes, uint32_t newBytes) {
    if (oldBytes == newBytes) return VS_OK;
    TileEntry& t = s->tiles[index];
    if (IsMemoryTile(t)) {
        // The old mapping is released after the copy, so running out of memory leaves the tile as
        // it was.
        TileEntry fresh{};
        if (!MakeMemoryTile(&fresh, newBytes)) return VS_NO_MEMORY;
        memcpy(fresh.view, t.view, Min(oldBytes, newBytes));
        ReleaseMapping(MappingOf(t), t.view, 0);
        t.mapping = fresh.mapping;
        t.view = fresh.view;
        return VS_OK;
    }
    // Windows refuses to truncate a file while a view of it is mapped, so the view goes first. It
    // is not mapped again here; the next EnsureTileView sees to that.
    ReleaseDiskView(s, index);
    const int32_t file = static_cast<int32_t>(t.file);
    if (newBytes < oldBytes) return TruncateFileAt(file, newBytes) == 0 ? VS_OK : VS_NO_MEMORY;
    const uint8_t zero = 0;
    // Writing one byte at the new end extends the file to newBytes without touching the bytes
    // already there.
    if (FileSeekTo(file, newBytes - 1) != VS_OK || DefaultFileWrite(file, &zero, 1, nullptr) != 1) return VS_NO_MEMORY;
    return VS_OK;
}

// Memory tiles of a budget: M from the setting cut to what the memory holds,
// less the views of the disk tiles; see AllocateTileStore.
void PlanTiles(uint32_t count, uint32_t tileBytes, uint64_t available, int32_t tileSetting, int32_t viewSetting,
               uint32_t* memoryTiles, uint32_t* viewBudget) {
    // A negative setting is a percentage of the tile count, rounded to the nearest: -50 with 7
    // tiles gives (350 + 50) / 100 = 4. Otherwise it is a number of tiles.
    uint64_t m = tileSetting >= 0 ? static_cast<uint64_t>(tileSetting)
                                  : (static_cast<uint64_t>(count) * static_cast<uint32_t>(-tileSetting) + 50) / 100;
    // Mapped views take address space like memory tiles do, so m is a joint allowance for both,
    // and the steps below split it.
    const uint64_t fit = tileBytes ? available / tileBytes : 0;
    if (m > fit) m = fit;
    // With room for every tile there are no disk tiles, hence no views to budget.
    if (m >= count) {
        *memoryTiles = count;
        *viewBudget = 0;
        return;
    }
    // v is the part of the allowance m given to views of disk tiles.
    uint64_t v;
    if (viewSetting >= 0) {
        v = static_cast<uint64_t>(viewSetting);
    } else if (viewSetting == -100) {
        // At 100 percent the formula below would divide by zero; the whole allowance goes to views
        // instead.
        v = m;
    } else {
        // v becomes p percent of the disk tiles, whose number itself grows by v as memory tiles
        // are given up. With 100 tiles, m = 40 and p = 20, v = (60 * 20 + 40) / 80 = 15, leaving
        // 25 memory tiles and 75 disk tiles, 20 percent of them mapped.
        const uint64_t p = static_cast<uint32_t>(-viewSetting);
        v = ((count - m) * p + (100 - p) / 2) / (100 - p);
        if (v == 0) v = 1;
    }
    // The views alone would exceed the allowance, so no tile stays in memory and the views get all
    // of it, at least one.
    if (v > m) {
        *memoryTiles = 0;
        *viewBudget = m ? static_cast<uint32_t>(m) : 1;
    } else {
        *memoryTiles = static_cast<uint32_t>(m - v);
        *viewBudget = static_cast<uint32_t>(v);
    }
}

// One try of AllocateTileStore at one tile size.
int32_t BuildTileStore(BitmapRecord* r, uint32_t tileSize, uint64_t available, int32_t viewSetting) {
    if (r->height <= 0 || r->bytesPerLine == 0) return VS_INVALID_BITMAP;
    const uint32_t bpl = r->bytesPerLine;
    // Tiles hold whole lines, at least one. A tile size of 1000 with 300 bytes per line becomes
    // 900 bytes, or 3 lines, and 10 lines then need 4 tiles.
    const uint32_t tileBytes = (tileSize < bpl ? bpl : tileSize) / bpl * bpl;
    const uint32_t T = tileBytes / bpl;
    const uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(r->height) + T - 1) / T);
    uint32_t memoryTiles = 0, viewBudget = 0;
    PlanTiles(count, tileBytes, available, CurrentKernelBlock()->memoryTiles, viewSetting, &memoryTiles, &viewBudget);
    // Disk tiles the scratch folder cannot hold are not tried.
    if (count > memoryTiles && !DiskHasRoom(static_cast<uint64_t>(count - memoryTiles) * tileBytes))
        return VS_DISK_FULL;
    // The final 0 asks for no views up front; they are mapped as tiles are touched.
    return CreateTileStore(r, T, count, memoryTiles, viewBudget, 0);
}

}  // namespace

// Works out the figures a tile store would get, with the same rounding and PlanTiles split as
// BuildTileStore, but creates nothing. A nonzero givenBytes is used as it stands; zero takes the
// tile size from the thread's setting.
void PlanTileFigures(const BitmapRecord* r, uint32_t givenBytes, uint32_t* tileBytes, uint32_t* memoryTiles,
                     uint32_t* viewBudget) {
    const KernelThreadBlock* b = CurrentKernelBlock();
    const uint32_t bpl = r->bytesPerLine;
    uint32_t bytes = givenBytes;
    if (!bytes && bpl) {
        const uint32_t tileSize = GetTileSizeSetting(b->tileSize);
        bytes = (tileSize < bpl ? bpl : tileSize) / bpl * bpl;
    }
    *tileBytes = bytes;
    *memoryTiles = *viewBudget = 0;
    // An empty bitmap leaves both budgets at zero.
    if (!bytes || r->height <= 0) return;
    const uint32_t T = bytes / bpl;
    const uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(r->height) + T - 1) / T);
    uint64_t available = 0;
    GetAvailableMemory(b->memoryReserve, &available);
    PlanTiles(count, bytes, available, b->memoryTiles, b->viewSetting, memoryTiles, viewBudget);
}

// Handles of tile files are closed through here so that the count of open files kept by the seam
// stays right.
void CloseSizedTempFile(int32_t file) {
    CloseHandle(ToHandle(file));
    KernelSeamCountFree(SEAM_FILE);
}

// Clearing data makes a second call do nothing. The flags and the byte table of the record are not
// touched.
void FreeTileStore(BitmapRecord* r) {
    TileStore* s = StoreOf(r);
    if (!s) return;
    for (uint32_t i = s->tileCount; i-- > 0;) ReleaseTile(s, i);
    GlobalFreePtr(s);
    r->data = nullptr;
}

// Each output may be null, but the bitmap must have a store. The size reported is that of a full
// tile, even when the last tile is shorter.
void GetTileFigures(const BitmapRecord* r, uint32_t* tileBytes, uint32_t* tileCount, uint32_t* memoryTiles,
                    uint32_t* viewBudget, uint32_t* mappedViews) {
    const TileStore* s = StoreOf(r);
    if (tileBytes) *tileBytes = s->linesPerTile * r->bytesPerLine;
    if (tileCount) *tileCount = s->tileCount;
    if (memoryTiles) *memoryTiles = s->memoryTiles;
    if (viewBudget) *viewBudget = s->viewBudget;
    if (mappedViews) *mappedViews = s->mappedViews;
}

// Unlike TiledTransfer, this checks no range and does not cross into the next tile: the line must
// exist, and offset plus count must stay inside its tile. It returns VS_OK, not the byte count.
int32_t ReadTiledBytes(BitmapRecord* r, int32_t line, uint32_t offset, void* out, uint32_t count) {
    TileStore* s = StoreOf(r);
    const uint32_t T = s->linesPerTile;
    const uint32_t index = static_cast<uint32_t>(line) / T;
    return MoveTileBytes(s, index, GetTileBytes(r, s, index),
                         (static_cast<uint32_t>(line) % T) * r->bytesPerLine + offset, out, count, false);
}

// Gives either an address or a file, with the other set to null or VORN_FILE_NONE; the offset
// within the tile is set in both cases. For a disk tile the address lasts until its view is
// released, which work on another tile can cause.
void LocateTiledLine(BitmapRecord* r, int32_t line, uint8_t** address, int32_t* file, uint32_t* fileOffset) {
    TileStore* s = StoreOf(r);
    const uint32_t T = s->linesPerTile;
    const uint32_t index = static_cast<uint32_t>(line) / T;
    const uint32_t offset = (static_cast<uint32_t>(line) % T) * r->bytesPerLine;
    EnsureTileView(s, index, GetTileBytes(r, s, index));
    const TileEntry& t = s->tiles[index];
    *address = t.view ? t.view + offset : nullptr;
    *file = t.view ? VORN_FILE_NONE : static_cast<int32_t>(t.file);
    *fileOffset = offset;
}

int32_t WriteColumnToTiles(BitmapRecord* r, const void* pixels, int32_t column, int32_t count, int32_t bottomUp) {
    TileStore* s = StoreOf(r);
    const int32_t bits = r->bitsPerPixel;
    // Below 8 bits per pixel the unit is a whole byte, so the neighbouring pixels in that byte are
    // replaced along with the column.
    const uint32_t unit = bits < 8 ? 1u : static_cast<uint32_t>(bits) / 8;
    const uint32_t at =
        bits < 8 ? PixelsToBytes(bits, static_cast<uint32_t>(column)) : static_cast<uint32_t>(column) * unit;
    const uint32_t bpl = r->bytesPerLine, T = s->linesPerTile;
    const auto* src = static_cast<const uint8_t*>(pixels);
    // Whole tiles at a time, in line order; unit j of the stream belongs to
    // line j (top down) or count - 1 - j (bottom up).
    for (int32_t first = 0; first < count;) {
        const uint32_t index = static_cast<uint32_t>(first) / T;
        const int32_t end = static_cast<int32_t>(Min(static_cast<uint32_t>(count), (index + 1) * T));
        const uint32_t tileBytes = GetTileBytes(r, s, index);
        // Once per tile is enough: nothing in the line loop maps or unmaps, so t.view holds until
        // the next tile.
        EnsureTileView(s, index, tileBytes);
        const TileEntry& t = s->tiles[index];
        for (int32_t line = first; line < end; ++line) {
            const int32_t j = bottomUp ? count - 1 - line : line;
            const uint8_t* u = src + static_cast<size_t>(j) * unit;
            const uint32_t offset = (static_cast<uint32_t>(line) - index * T) * bpl + at;
            if (t.view) {
                memcpy(t.view + offset, u, unit);
                continue;
            }
            const int32_t file = static_cast<int32_t>(t.file);
            int32_t rc = FileSeekTo(file, offset);
            if (rc == VS_OK && DefaultFileWrite(file, u, unit, nullptr) != static_cast<int32_t>(unit))
                rc = VS_WRITE_ERROR;
            if (rc != VS_OK) return rc;
        }
        first = end;
    }
    return VS_OK;
}

// The height must be positive, since the last tile is found as the count less one. The record
// keeps its old height until the end, so the new sizes come from BytesOfTile with the height
// passed in, not from GetTileBytes.
int32_t SetTiledHeight(BitmapRecord* r, int32_t height) {
    TileStore* s = StoreOf(r);
    const uint32_t T = s->linesPerTile, bpl = r->bytesPerLine;
    const uint32_t oldCount = s->tileCount;
    const uint32_t newCount = static_cast<uint32_t>((static_cast<uint64_t>(height) + T - 1) / T);
    const uint32_t oldLast = GetTileBytes(r, s, oldCount - 1);
    if (newCount > oldCount) {
        // The table of tiles must stay addressable in 32 bits.
        if (newCount > (0xFFFFFFFFu - offsetof(TileStore, tiles)) / 16) return VS_NO_MEMORY;
        auto* grown = static_cast<TileStore*>(GlobalReAllocPtrZero(s, StoreBytes(newCount)));
        if (!grown) return VS_NO_MEMORY;
        // The block may have moved, so the record must point to the new one at once, even if a
        // later step fails. The longer table does no harm while tileCount still has the old value.
        r->data = reinterpret_cast<uint8_t*>(grown);
        s = grown;
        // The new tiles are made first and the old last tile grown after, so
        // that a failure leaves the bitmap as it was.
        auto dropNew = [&](uint32_t made) {
            for (uint32_t i = oldCount; i < made; ++i) {
                CloseSizedTempFile(static_cast<int32_t>(s->tiles[i].file));
                s->tiles[i].file = 0;
            }
        };
        // Added tiles are disk tiles whatever the budget says; RetuneTileStore can move them into
        // memory later.
        for (uint32_t i = oldCount; i < newCount; ++i) {
            const int32_t file = CreateSizedTempFile(BytesOfTile(bpl, height, T, i));
            if (file == VORN_FILE_NONE) {
                dropNew(i);
                return VS_DISK_FULL;
            }
            s->tiles[i] = TileEntry{0, nullptr, static_cast<uint32_t>(file), s->tiles[i].queueSlot};
        }
        // The old last tile may have been short. It now has tiles after it and must hold a full
        // set of lines.
        if (ResizeTile(s, oldCount - 1, oldLast, T * bpl) != VS_OK) {
            dropNew(newCount);
            return VS_NO_MEMORY;
        }
        // Raised once all the new tiles exist, because other code takes every index below
        // tileCount as a usable tile.
        s->tileCount = newCount;
    } else {
        // Released tiles leave the view queue with their views.
        for (uint32_t i = oldCount; i-- > newCount;) {
            ReleaseTile(s, i);
            --s->tileCount;
        }
        const uint32_t last = newCount - 1;
        // If tiles were dropped, the new last tile used to be an inner one and was full. With 10
        // bytes per line and 4 per tile, going from 10 lines to 6 releases tile 2 and cuts tile 1
        // from 40 bytes to 20.
        const uint32_t before = last == oldCount - 1 ? oldLast : T * bpl;
        const uint32_t after = BytesOfTile(bpl, height, T, last);
        // Growing inside the last tile must succeed; a tile kept larger than
        // its lines still holds them.
        if (ResizeTile(s, last, before, after) != VS_OK && after > before) return VS_NO_MEMORY;
        // Dropping tiles can cut into the memory tiles, which stand at the front of the table.
        s->memoryTiles = Min(s->memoryTiles, s->tileCount);
    }
    r->height = height;
    r->dataSize = bpl * static_cast<uint32_t>(height);
    return VS_OK;
}

extern "C" {

uint32_t VORN_API GetTileBytes(const BitmapRecord* r, const TileStore* s, uint32_t tile) {
    return BytesOfTile(r->bytesPerLine, r->height, s->linesPerTile, tile);
}

// Returns 1 when the disk tile has a view, whether new or already there, and 0 otherwise, also for
// a memory tile. The view budget is not checked here; that is left to the callers.
int32_t VORN_API MapTileView(TileStore* s, uint32_t tile, uint32_t tileBytes) {
    if (!s || tile >= s->tileCount) return 0;
    TileEntry& t = s->tiles[tile];
    if (IsMemoryTile(t)) return 0;
    if (t.view) return 1;
    // The queue has one slot for each tile, so a longer queue would run past the table.
    if (s->mappedViews >= s->tileCount) return 0;
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    // Given the tile's own file, the mapping shows that file's bytes instead of page-file memory.
    if (!CreatePageFileMapping(tileBytes, static_cast<int32_t>(t.file), &mapping, &view, nullptr)) return 0;
    t.mapping = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping));
    t.view = view;
    s->tiles[s->mappedViews++].queueSlot = tile;
    return 1;
}

// Takes the head off the queue even if that entry turns out to have no view to release. Thus
// mappedViews drops on every call with a queue, and loops that wait for it to shrink come to an
// end.
void VORN_API ReleaseOldestTileView(TileStore* s) {
    if (!s || s->mappedViews == 0) return;
    const uint32_t index = s->tiles[0].queueSlot;
    for (uint32_t j = 1; j < s->mappedViews; ++j) s->tiles[j - 1].queueSlot = s->tiles[j].queueSlot;
    --s->mappedViews;
    if (index >= s->tileCount) return;
    TileEntry& t = s->tiles[index];
    if (IsMemoryTile(t) || !t.view) return;
    ReleaseMapping(MappingOf(t), t.view, 0);
    t.mapping = 0;
    t.view = nullptr;
}

// Tries to give a disk tile a view and reports nothing: callers look at the tile's view and use
// its file when there is none.
void VORN_API EnsureTileView(TileStore* s, uint32_t tile, uint32_t tileBytes) {
    const TileEntry& t = s->tiles[tile];
    if (IsMemoryTile(t) || t.view) return;
    // The tile this thread last failed to map with no view left to release:
    // until a view is unmapped somewhere, its lines go straight to its file
    // (every try costs system calls, line after line).
    Unmappable& u = t_unmappable;
    if (s->mappedViews == 0 && u.store == s && u.tile == tile && u.unmapped == UnmappedViews()) return;
    if (s->mappedViews < s->viewBudget && MapTileView(s, tile, tileBytes)) return;
    // Reached when the budget is used up or mapping failed below it. Normally one old view makes
    // way for the new one; if mapping still fails, further views go until it works or none is
    // left.
    while (s->mappedViews > 0) {
        ReleaseOldestTileView(s);
        if (MapTileView(s, tile, tileBytes)) return;
    }
    // The count is read after the releases above, so they do not themselves invalidate the record.
    u = Unmappable{s, tile, UnmappedViews()};
}

// Brings the number of mapped views to wanted, releasing the oldest or mapping disk tiles in index
// order. Having fewer disk tiles than wanted is no error; a failed mapping returns 0 and keeps the
// views made so far. The budget is for callers to apply.
int32_t VORN_API SetMappedTileViews(BitmapRecord* r, TileStore* s, uint32_t wanted) {
    if (!r || !s) return 0;
    while (s->mappedViews > wanted) ReleaseOldestTileView(s);
    for (uint32_t i = s->memoryTiles; i < s->tileCount && s->mappedViews < wanted; ++i) {
        const TileEntry& t = s->tiles[i];
        if (IsMemoryTile(t)) {
            // A memory tile found just past the counted ones is added to the count, so that
            // memoryTiles again marks the first disk tile.
            ++s->memoryTiles;
            continue;
        }
        if (t.view) continue;
        if (!MapTileView(s, i, GetTileBytes(r, s, i))) return 0;
    }
    return VS_OK;
}

int32_t VORN_API CreateTileStore(BitmapRecord* r, uint32_t linesPerTile, uint32_t count, uint32_t memoryTiles,
                                 uint32_t viewBudget, uint32_t viewsNow) {
    if (!r) return VS_INVALID_PARAM;
    if (count == 0 || linesPerTile == 0) return VS_INVALID_BITMAP;
    // Keeps the size computed by StoreBytes within 32 bits.
    if (count > (0xFFFFFFFFu - 20) / 16) return VS_NO_MEMORY;
    auto* s = static_cast<TileStore*>(GlobalAllocPtr(StoreBytes(count), 1));
    if (!s) return VS_NO_MEMORY;
    t_unmappable = Unmappable{nullptr, 0, 0};  // the store may stand where a freed one stood
    s->tileCount = count;
    s->linesPerTile = linesPerTile;
    s->memoryTiles = Min(memoryTiles, count);
    s->viewBudget = Min(viewBudget, count);
    const uint32_t bpl = r->bytesPerLine;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bytes = BytesOfTile(bpl, r->height, linesPerTile, i);
        if (i < s->memoryTiles) {
            if (MakeMemoryTile(&s->tiles[i], bytes)) continue;
            // No more memory tiles: the rest become disk tiles with views.
            s->viewBudget = Min(s->viewBudget + (s->memoryTiles - i), count);
            // With 10 tiles, 6 planned for memory and 2 views, a failure at tile 4 gives 4 memory
            // tiles and 4 views. This tile then goes on to get a file, and later ones skip the
            // memory attempt.
            s->memoryTiles = i;
        }
        const int32_t file = CreateSizedTempFile(bytes);
        if (file == VORN_FILE_NONE) {
            // Tile i owns nothing yet, so the cleanup starts below it.
            for (uint32_t k = i; k-- > 0;) ReleaseTile(s, k);
            GlobalFreePtr(s);
            return VS_DISK_FULL;
        }
        s->tiles[i].file = static_cast<uint32_t>(file);
    }
    // The record changes from here on, with all tiles made, so the failures above leave it as it
    // was.
    r->storageHandle = 0;
    r->data = reinterpret_cast<uint8_t*>(s);
    r->dataOffset = 0;
    // Views are only a speed-up: a tile that is not mapped goes through its file.
    if (viewsNow) SetMappedTileViews(r, s, Min(viewsNow, s->viewBudget));
    return VS_OK;
}

// A store that can't be built is tried again with tiles half the size, provided the bitmap would
// fit in memory as a whole.
int32_t VORN_API AllocateTileStore(BitmapRecord* r, uint32_t tileSize, uint64_t available, int32_t viewSetting) {
    if (!r) return VS_INVALID_PARAM;
    const bool fits = MemoryWouldFit(r->dataSize) != FALSE;
    int32_t rc = BuildTileStore(r, tileSize, available, viewSetting);
    // An invalid bitmap stays invalid at any tile size, so it is not retried. With 1000 bytes per
    // line and a size of 64000, the tries are 64000, 32000, 16000 and 8000, where the size no
    // longer exceeds 8 lines.
    while (rc != VS_OK && rc != VS_INVALID_BITMAP && fits && tileSize > 8ull * r->bytesPerLine) {
        tileSize /= 2;
        rc = BuildTileStore(r, tileSize, available, viewSetting);
    }
    return rc;
}

int32_t VORN_API AllocateStorageWithTiles(BitmapRecord* r, uint32_t type, uint32_t tileBytes, uint32_t tileCount,
                                          uint32_t memoryTiles, uint32_t viewBudget, uint32_t viewsNow) {
    if (!r) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (type != BMT_TILES) return AllocateBitmap(r, type);
    // Data smaller than one tile of the set size gains nothing from tiling and gets conventional
    // storage.
    if (r->dataSize < GetTileSizeSetting(CurrentKernelBlock()->tileSize)) return AllocateBitmap(r, BMT_CONVENTIONAL);
    if (r->height <= 0 || r->bytesPerLine == 0) return VS_INVALID_SIZE;
    const uint32_t bpl = r->bytesPerLine;
    // The lines per tile are kept between 1 and the height: 1000 bytes at 300 per line give 3
    // lines, and 10 lines then make 4 tiles.
    uint32_t T = tileBytes / bpl;
    if (T == 0) T = 1;
    if (T > static_cast<uint32_t>(r->height)) T = static_cast<uint32_t>(r->height);
    // The tiles cover the height exactly: the count follows the lines per tile.
    const uint32_t count = (static_cast<uint32_t>(r->height) + T - 1) / T;
    (void)tileCount;
    r->flags &= ~kStorageFlags;
    auto* table = static_cast<uint8_t*>(GlobalAllocPtrNoZero(256));
    if (!table) return VS_NO_MEMORY;
    // An identity table, in which each byte value maps to itself.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    memoryTiles = Min(memoryTiles, count);
    // Views are for disk tiles, so their budget is cut to the tiles not held in memory.
    const int32_t rc = CreateTileStore(r, T, count, memoryTiles, Min(viewBudget, count - memoryTiles), viewsNow);
    if (rc != VS_OK) {
        GlobalFreePtr(table);
        return rc;
    }
    // The record takes over the table after the store is built; on failure the table is freed
    // above.
    r->byteTable = table;
    r->flags |= BF_ALLOCATED | BF_MEMORY | BF_TILES;
    return VS_OK;
}

// Bits of mask choose what changes: 8 the memory tiles, 16 the view budget, 32 the number of
// mapped views. Tiles move one at a time with memoryTiles kept in step, so a failure midway leaves
// a consistent store with the earlier moves in place.
int32_t VORN_API RetuneTileStore(BitmapRecord* r, uint32_t memoryTiles, uint32_t viewBudget, uint32_t viewsWanted,
                                 uint32_t mask) {
    if (!r || !(r->flags & BF_TILES) || !r->data) return VS_INVALID_PARAM;
    TileStore* s = StoreOf(r);
    const uint32_t wantMemory = (mask & 8) ? Min(memoryTiles, s->tileCount) : s->memoryTiles;
    if (mask & 16) s->viewBudget = Min(viewBudget, s->tileCount - wantMemory);
    while (s->memoryTiles < wantMemory) {
        // Promotion: the first disk tile gets a mapping of its own.
        const uint32_t i = s->memoryTiles;
        TileEntry& t = s->tiles[i];
        const uint32_t bytes = GetTileBytes(r, s, i);
        TileEntry fresh{};
        if (!MakeMemoryTile(&fresh, bytes)) return VS_NO_MEMORY;
        // A mapped tile is copied from its view, which then leaves the queue; an unmapped one is
        // read from its file. Until the copy is complete the tile keeps its old storage.
        if (t.view) {
            memcpy(fresh.view, t.view, bytes);
            ReleaseDiskView(s, i);
        } else {
            const int32_t file = static_cast<int32_t>(t.file);
            if (FileSeekTo(file, 0) != VS_OK ||
                DefaultFileRead(file, fresh.view, bytes, nullptr) != static_cast<int32_t>(bytes)) {
                ReleaseMapping(MappingOf(fresh), fresh.view, 0);
                return VS_READ_ERROR;
            }
        }
        // The file is closed after its bytes are in the new mapping and its view is gone.
        CloseSizedTempFile(static_cast<int32_t>(t.file));
        t.mapping = fresh.mapping;
        t.view = fresh.view;
        t.file = TILE_MEMORY;
        ++s->memoryTiles;
    }
    while (s->memoryTiles > wantMemory) {
        // Demotion: the last memory tile moves into a temporary file.
        const uint32_t i = s->memoryTiles - 1;
        TileEntry& t = s->tiles[i];
        const uint32_t bytes = GetTileBytes(r, s, i);
        const int32_t file = CreateSizedTempFile(bytes);
        if (file == VORN_FILE_NONE) return VS_DISK_FULL;
        const HANDLE oldMapping = MappingOf(t);
        uint8_t* oldView = t.view;
        // The entry becomes an empty disk tile before the write, so that WriteTiledLine sends the
        // bytes to the file or a view of it. The old mapping stays alive in the locals as the
        // source of the copy.
        t.mapping = 0;
        t.view = nullptr;
        t.file = static_cast<uint32_t>(file);
        --s->memoryTiles;
        // The write starts at the tile's first line and covers the whole tile, so success is a
        // return equal to bytes.
        const int32_t moved = WriteTiledLine(r, oldView, static_cast<int32_t>(i * s->linesPerTile), 0, bytes);
        s = StoreOf(r);
        if (moved != static_cast<int32_t>(bytes)) {
            // Back to memory: the tile keeps its bytes.
            ReleaseDiskView(s, i);
            // Any view the write mapped has been released and unqueued by now, so the file can be
            // closed and the old mapping put back in the entry.
            CloseSizedTempFile(file);
            s->tiles[i].mapping = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(oldMapping));
            s->tiles[i].view = oldView;
            s->tiles[i].file = TILE_MEMORY;
            ++s->memoryTiles;
            return moved < 0 ? moved : VS_WRITE_ERROR;
        }
        // Released last, when the file holds every byte.
        ReleaseMapping(oldMapping, oldView, 0);
    }
    // Without a number given, the views still mapped once the tiles moved.
    const uint32_t wantViews = Min((mask & 32) ? viewsWanted : s->mappedViews, s->viewBudget);
    // A view that can't be mapped makes the result 0, although the tiles have already moved.
    return SetMappedTileViews(r, s, wantViews);
}

int32_t VORN_API ReadTiledLine(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count) {
    return TiledTransfer(r, buffer, line, firstPixel, count, false);
}

int32_t VORN_API WriteTiledLine(BitmapRecord* r, const void* buffer, int32_t line, uint32_t firstPixel,
                                uint32_t count) {
    // The cast is sound because with write set the transfer just reads from the buffer.
    return TiledTransfer(r, const_cast<void*>(buffer), line, firstPixel, count, true);
}

}  // extern "C"
