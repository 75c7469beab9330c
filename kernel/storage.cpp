// Storage allocation within the memory budget, page-file mappings, sized
// temporary files and the thread's memory settings.
#include "kernel.h"
#include "kernel_internal.h"
#include "kernel_seam.h"
#include "storage_kinds.h"
#include "copy.h"

#include <atomic>
#include <initializer_list>
#include <string.h>

namespace {
// Stands in for a tile size setting below 1, and so also marks the size up to which a bitmap is
// first tried as one mapping.
const uint32_t kDefaultTileSize = 0x1000000;  // 16 MB

struct MemoryStatus {
    uint64_t totalPhys, availPhys, totalPage, availPage;
};

// If Windows refuses the query, all four figures stay 0. Callers then see no available memory, and
// MemoryWouldFit answers false for any size above 0.
MemoryStatus ReadMemoryStatus() {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof(ms);
    MemoryStatus s = {0, 0, 0, 0};
    if (GlobalMemoryStatusEx(&ms)) {
        s.totalPhys = ms.ullTotalPhys;
        s.availPhys = ms.ullAvailPhys;
        s.totalPage = ms.ullTotalPageFile;
        s.availPage = ms.ullAvailPageFile;
    }
    return s;
}

// Tested after AllocateBitmap has dropped the bits that do not suit the pixel depth. A type left
// with no bits at all is 0, which is not in the list and is refused.
bool AcceptedType(uint32_t t) {
    switch (t) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 128:
        case 256:
        case 768:
        case 1024:
        case 1025: return true;
        default: return false;
    }
}

// Fills the table with the identity mapping, entry i holding i. The record owns the block until
// DropByteTable or FreeBitmapExtras frees it.
bool MakeByteTable(BitmapRecord* r) {
    auto* table = static_cast<uint8_t*>(GlobalAllocPtrNoZero(256));
    if (!table) return false;
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    r->byteTable = table;
    return true;
}

void DropByteTable(BitmapRecord* r) {
    GlobalFreePtr(r->byteTable);
    r->byteTable = nullptr;
}

// A temporary file of the data size for the record; 1, -1 or -5.
int32_t AllocateDisk(BitmapRecord* r) {
    // The caller has already passed the size through DiskCanHold, so the signed casts in the seeks
    // below cannot go negative.
    const int32_t file = CreateSizedTempFile(r->dataSize);
    if (file == VORN_FILE_NONE) return VS_NO_MEMORY;
    // CreateSizedTempFile has counted the file as allocated, so giving up must both close the
    // handle and count it as freed, or the tally would drift.
    auto fail = [&](int32_t rc) {
        CloseHandle(ToHandle(file));
        KernelSeamCountFree(SEAM_FILE);
        return rc;
    };
    // Seeks to the byte after the data and writes there, which makes the file one byte longer than
    // the data: for 1000 bytes the write lands at offset 1000 and the length becomes 1001.
    if (DefaultFileSeek(file, static_cast<int32_t>(r->dataSize), 0, nullptr) != r->dataSize) return fail(VS_NO_MEMORY);
    const uint8_t zero = 0;
    if (DefaultFileWrite(file, &zero, 1, nullptr) != 1) return fail(VS_WRITE_ERROR);
    DefaultFileSeek(file, 0, 0, nullptr);
    // Reached only once the size is in place, so the failure path above never has to undo an
    // adoption.
    DiskAdopt(file);
    r->storageHandle = static_cast<uint32_t>(file);
    r->data = nullptr;
    r->dataOffset = 0;
    r->flags |= BF_ALLOCATED | BF_DISK;
    // The storage flags must describe one kind only. A leftover user-memory or global-block flag
    // would misstate who owns the pixels.
    r->flags &= ~static_cast<uint32_t>(BF_USER_MEMORY | BF_GLOBAL_BLOCK);
    return VS_OK;
}

// Whether a temporary file of `bytes` can be had: the file routines address
// at most 2 GB - 1.
bool DiskCanHold(uint64_t bytes) { return bytes <= 0x7FFFFFFFu && DiskHasRoom(bytes); }

// One aligned page-file mapping of the data size; true on success.
bool AllocateMapping(BitmapRecord* r) {
    HANDLE mapping = nullptr;
    uint8_t* data = nullptr;
    uint32_t alignment = 0;
    // Passing an alignment pointer asks for 32-byte aligned data and also lets the call reuse the
    // kept mapping.
    if (!CreatePageFileMapping(r->dataSize, PAGE_FILE_HANDLE, &mapping, &data, &alignment)) return false;
    // Windows handles carry no more than 32 significant bits, so the narrowing loses nothing on
    // 64-bit systems.
    r->storageHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping));
    r->data = data;
    // The shift has to be remembered: unmapping needs the view's base address, which is data minus
    // this offset.
    r->dataOffset = alignment;
    r->flags |= BF_ALLOCATED | BF_MEMORY;
    return true;
}

// The budget's choice among mapping, tiles and disk for types 1, 4, 8, 9, 128, 256.
int32_t AllocateBudgeted(BitmapRecord* r, uint32_t type) {
    const KernelThreadBlock* b = CurrentKernelBlock();
    const uint32_t tileSize = GetTileSizeSetting(b->tileSize);
    uint64_t available = 0;
    bool measured = false;
    if (r->dataSize <= tileSize) {
        // Data that fits in a single tile gains nothing from tiling at first, so a request for
        // tiles is turned into one for a plain mapping. Tiles can still follow below if that
        // mapping fails.
        type = (type & ~static_cast<uint32_t>(BMT_TILES)) | BMT_CONVENTIONAL;
    } else {
        GetAvailableMemory(b->memoryReserve, &available);
        measured = true;
        // Either limit is enough to force tiles: what is left after the reserve, or the ceiling
        // set for conventional storage.
        if (r->dataSize > available || r->dataSize > GetMemoryCeiling(b->conventionalCeiling)) type |= BMT_TILES;
    }
    if (!(type & (BMT_TILES | BMT_DISK)) && AllocateMapping(r)) return VS_OK;
    if (!(type & (BMT_NO_TILES | BMT_DISK))) {
        // The small-bitmap branch skipped the measurement, and the tile store needs the figure, so
        // it is taken here at the latest.
        if (!measured) GetAvailableMemory(b->memoryReserve, &available);
        if (AllocateTileStore(r, tileSize, available, b->viewSetting) == VS_OK) {
            r->flags |= BF_ALLOCATED | BF_MEMORY | BF_TILES;
            return VS_OK;
        }
    }
    // The temporary file, unless the disk cannot hold it; then nothing is
    // made at all.
    if (!(type & BMT_NO_DISK) && DiskCanHold(r->dataSize)) return AllocateDisk(r);
    return VS_NO_MEMORY;
}

// Lines per tile for `tileBytes` asked: rounded up to whole lines, at most
// the bitmap's height (so that a tile's bytes fit 32 bits). Bytes per line
// not 0.
uint32_t TileLines(const BitmapRecord* r, uint32_t tileBytes) {
    const uint64_t lines = (static_cast<uint64_t>(tileBytes) + r->bytesPerLine - 1) / r->bytesPerLine;
    const uint64_t height = r->height > 0 ? static_cast<uint64_t>(r->height) : 1;
    return static_cast<uint32_t>(lines < height ? lines : height);
}

}  // namespace

// A nonzero figure from the seam replaces the real free space. When the folder or its free space
// cannot be read, the answer is true, which leaves it to the file creation itself to succeed or
// fail.
bool DiskHasRoom(uint64_t bytes) {
    uint64_t room = KernelSeamDiskSpace();
    if (!room) {
        char system[VORN_TEMP_DIR_CHARS];
        const char* dir = ScratchFolder(system);
        ULARGE_INTEGER free;
        // The first figure asked for is the space available to the calling user, which disk quotas
        // can make smaller than the free space of the volume.
        if (!dir || !GetDiskFreeSpaceExA(dir, &free, nullptr, nullptr)) return true;
        room = free.QuadPart;
    }
    return bytes <= room;
}

namespace {
// Shared by all threads. Relaxed order is enough because the count is a plain tally and no other
// data is published through it.
std::atomic<uint32_t> g_unmappedViews{0};
}  // namespace

uint32_t UnmappedViews() { return g_unmappedViews.load(std::memory_order_relaxed); }
void CountUnmappedView() { g_unmappedViews.fetch_add(1, std::memory_order_relaxed); }

extern "C" {

// Returns an open file of the given size, or VORN_FILE_NONE with nothing left open. The caller
// owns the handle and must balance the count with KernelSeamCountFree when closing it, as
// AllocateDisk does on failure.
int32_t VORN_API CreateSizedTempFile(uint32_t size) {
    if (KernelSeamShouldFail(SEAM_FILE)) return VORN_FILE_NONE;
    char name[VORN_TEMP_DIR_CHARS];
    if (MakeScratchFileName(name) != 0) return VORN_FILE_NONE;
    const int32_t file = OpenScratchFile(name, SCRATCH_DELETE_ON_CLOSE);
    if (file == VORN_FILE_NONE) {
        // No handle was opened that could delete the file on close, so the name is removed
        // explicitly.
        DeleteFileByName(name);
        return VORN_FILE_NONE;
    }
    // Writing the last byte extends the file: size 4096 writes at offset 4095. Size 0 must skip
    // this, since size - 1 would wrap. The file position ends up after the last byte, so users
    // that start at the beginning must seek back.
    if (size > 0) {
        const uint8_t zero = 0;
        if (DefaultFileSeek(file, static_cast<int32_t>(size - 1), 0, nullptr) != size - 1 ||
            DefaultFileWrite(file, &zero, 1, nullptr) != 1) {
            CloseHandle(ToHandle(file));
            return VORN_FILE_NONE;
        }
    }
    KernelSeamCountAlloc(SEAM_FILE);
    return file;
}

// Returns VS_OK, or 0 on failure with the outputs untouched. With an alignment pointer the data
// starts on a 32-byte boundary, and the caller must pass the same shift to ReleaseMapping.
int32_t VORN_API CreatePageFileMapping(uint32_t size, int32_t file, HANDLE* mapping, uint8_t** data,
                                       uint32_t* alignment) {
    if (!mapping || !data || size == 0) return 0;
    // Up to 31 bytes may be skipped to reach the boundary, so they are added to the request. The
    // sum is 64-bit because a size of 0xFFFFFFF0 plus 31 would wrap to a tiny mapping; it is
    // refused instead.
    const uint64_t total = static_cast<uint64_t>(size) + (alignment ? 31 : 0);
    if (total > 0xFFFFFFFFull) return 0;
    if (KernelSeamShouldFail(SEAM_MAPPING)) return 0;
    HANDLE h = nullptr;
    uint8_t* view = nullptr;
    // Plain storage of the paging file may take the kept mapping; other
    // mappings of the paging file let it go first.
    if (file == PAGE_FILE_HANDLE && !alignment) DropKeptMapping();
    // The order of the tests matters: TakeKeptMapping runs only for an aligned request on the
    // paging file. If it declines, a new mapping is created.
    if (file != PAGE_FILE_HANDLE || !alignment || !TakeKeptMapping(total, &h, &view)) {
        h = CreateFileMappingA(ToHandle(file), nullptr, PAGE_READWRITE | SEC_COMMIT, 0, static_cast<DWORD>(total),
                               nullptr);
        if (!h) return 0;
        view = static_cast<uint8_t*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(total)));
        if (!view) {
            CloseHandle(h);
            return 0;
        }
    }
    uint32_t shift = 0;
    if (alignment) {
        // An address whose low five bits are 20 needs (32 - 20) & 31 = 12 bytes. The outer mask
        // turns the 32 of an already aligned address into 0.
        shift = static_cast<uint32_t>((32 - (reinterpret_cast<uintptr_t>(view) & 31)) & 31);
        *alignment = shift;
    }
    *mapping = h;
    *data = view + shift;
    KernelSeamCountAlloc(SEAM_MAPPING);
    return VS_OK;
}

// Takes the aligned pointer and steps back by the shift, because UnmapViewOfFile accepts only the
// address that MapViewOfFile returned. Either part may be null, so a view or a mapping can be
// released alone.
void VORN_API ReleaseMapping(HANDLE mapping, uint8_t* data, uint32_t alignment) {
    if (data) {
        UnmapViewOfFile(data - alignment);
        CountUnmappedView();
    }
    if (mapping) {
        CloseHandle(mapping);
        KernelSeamCountFree(SEAM_MAPPING);
    }
}

// A setting of 0 or more is a byte count; a negative one is a percentage of the memory available
// now. With -50 and 10,000,000,000 bytes available, the ceiling is 50 * 100,000,000 =
// 5,000,000,000. Widening before the negation keeps the lowest int32 value from overflowing.
uint64_t VORN_API GetMemoryCeiling(int32_t setting) {
    if (setting >= 0) return static_cast<uint64_t>(setting);
    const MemoryStatus s = ReadMemoryStatus();
    return static_cast<uint64_t>(-static_cast<int64_t>(setting)) * ((s.availPhys + s.availPage) / 100);
}

// A negative reserve is a percentage of the total memory, not of the available part. With -10, a
// total of 20,000,000,000 and 5,000,000,000 available, 2,000,000,000 is held back and
// 3,000,000,000 reported. A reserve above the available sum yields 0 rather than wrapping to a
// huge number.
void VORN_API GetAvailableMemory(int32_t reserveSetting, uint64_t* bytes) {
    if (!bytes) return;
    const MemoryStatus s = ReadMemoryStatus();
    const uint64_t reserve = reserveSetting >= 0 ? static_cast<uint64_t>(reserveSetting)
                                                 : static_cast<uint64_t>(-static_cast<int64_t>(reserveSetting)) *
                                                       ((s.totalPhys + s.totalPage) / 100);
    const uint64_t sum = s.availPhys + s.availPage;
    *bytes = sum < reserve ? 0 : sum - reserve;
}

uint32_t VORN_API GetTileSizeSetting(int32_t setting) {
    return setting >= 1 ? static_cast<uint32_t>(setting) : kDefaultTileSize;
}

// Compares with the raw available sum; the thread's reserve is not taken off, unlike in
// GetAvailableMemory.
BOOL VORN_API MemoryWouldFit(uint64_t bytes) {
    const MemoryStatus s = ReadMemoryStatus();
    return s.availPhys + s.availPage >= bytes;
}

// Checks the record, reduces the type to what the pixel depth supports, then makes the byte table
// and the storage. On success the record owns both; if the storage fails, the table and the
// storage flags are withdrawn again.
int32_t VORN_API AllocateBitmap(BitmapRecord* record, uint32_t type) {
    if (!record) return VS_INVALID_PARAM;
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (record->dataSize == 0) return VS_INVALID_SIZE;
    // Storage smaller than the lines it must hold would let line access leave it.
    if (record->width < 0 || record->height < 0 ||
        static_cast<uint64_t>(record->bytesPerLine) * static_cast<uint32_t>(record->height) > record->dataSize)
        return VS_INVALID_SIZE;
    // Clearing the flags frees nothing, so storage the record already holds must be released
    // before this call.
    record->flags &= ~kStorageFlags;
    if (type & BMT_COMPRESSED) {
        // Run-length storage exists for 1-bit bitmaps only. Other depths lose the bit and go on
        // with whatever remains; if nothing remains, the type is refused below.
        type = record->bitsPerPixel == 1 ? (BMT_COMPRESSED | BMT_NO_DISK)
                                         : (type & ~static_cast<uint32_t>(BMT_COMPRESSED));
    }
    if ((type & BMT_SUPER_COMPRESSED) && record->bitsPerPixel != 24 && record->bitsPerPixel != 1)
        type &= ~static_cast<uint32_t>(BMT_SUPER_COMPRESSED);
    if (!AcceptedType(type)) return VS_INVALID_PARAM;
    if (!MakeByteTable(record)) return VS_NO_MEMORY;

    int32_t rc;
    // The user supplies the pixels, so the record is marked allocated while its data pointer is
    // still null. The byte table is made for this kind too.
    if (type == BMT_USER) {
        record->storageHandle = 0;
        record->data = nullptr;
        record->flags |= BF_ALLOCATED | BF_MEMORY | BF_USER_MEMORY;
        return VS_OK;
    }
    if (type & BMT_COMPRESSED) {
        rc = InitBitmapStorageTable(record) ? VS_OK : VS_NO_MEMORY;
        if (rc == VS_OK) record->flags |= BF_ALLOCATED | BF_MEMORY | BF_RUNLENGTH;
    } else if (type & BMT_SUPER_COMPRESSED) {
        rc = CreateStripStore(record);
        if (rc == VS_OK) record->flags |= BF_ALLOCATED | BF_MEMORY | BF_STRIPS;
    } else {
        rc = AllocateBudgeted(record, type);
    }
    if (rc != VS_OK) {
        DropByteTable(record);
        record->flags &= ~kStorageFlags;
    }
    return rc;
}

// Derives the kind from the record's flags. Each figure pointer may be null, but the type pointer
// is required.
int32_t VORN_API GetBitmapMemoryInfo(BitmapRecord* record, uint32_t* type, uint32_t* tileBytes, uint32_t* tileCount,
                                     uint32_t* memoryTiles, uint32_t* viewBudget, uint32_t* mappedViews) {
    if (vorn::ShortOfFlags(record)) return VS_BAD_STRUCT_SIZE;
    if (!record || !(record->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!type) return VS_INVALID_PARAM;
    const uint32_t f = record->flags;
    // The special kinds are tested first because their flags come together with BF_MEMORY; testing
    // that one earlier would report them all as conventional. A record with none of these flags is
    // on disk.
    if (f & BF_RUNLENGTH)
        *type = BMT_COMPRESSED;
    else if (f & BF_STRIPS)
        *type = BMT_SUPER_COMPRESSED;
    else if (f & BF_TILES)
        *type = BMT_TILES;
    else if (f & BF_MEMORY)
        *type = BMT_CONVENTIONAL;
    else
        *type = BMT_DISK;
    if (f & BF_TILES) {
        GetTileFigures(record, tileBytes, tileCount, memoryTiles, viewBudget, mappedViews);
        return VS_OK;
    }
    // Kinds without tiles report 0 for every figure, which SetBitmapMemoryInfo must allow for when
    // it plans a change to tiles.
    for (uint32_t* out : {tileBytes, tileCount, memoryTiles, viewBudget, mappedViews})
        if (out) *out = 0;
    return VS_OK;
}

// The mask says which arguments count: 1 type, 2 tile bytes, 4 tile count, 8 memory tiles, 16 view
// budget, 32 views to map. Tiles that keep their line count are retuned in place; a new kind or
// line count rebuilds the storage.
int32_t VORN_API SetBitmapMemoryInfo(BitmapRecord* record, uint32_t type, uint32_t tileBytes, uint32_t tileCount,
                                     uint32_t memoryTiles, uint32_t viewBudget, uint32_t viewsToMap, uint32_t mask) {
    if (!record) return VS_NULL_POINTER;
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    uint32_t current = 0, curBytes = 0, curCount = 0, curMemory = 0, curBudget = 0, curViews = 0;
    int32_t rc = GetBitmapMemoryInfo(record, &current, &curBytes, &curCount, &curMemory, &curBudget, &curViews);
    if (rc != VS_OK) return rc;
    const bool rebuildKind = (mask & 1) && type != current;
    if (!rebuildKind) {
        if (current != BMT_TILES) return VS_OK;
        // Retuning tiles; other lines per tile mean new tiles.
        const uint32_t bpl = record->bytesPerLine;
        // Compares whole lines, not bytes. With 1000 bytes per line, asking for 65536 bytes means
        // 66 lines, so tiles of 66000 bytes already match and no rebuild is needed.
        const bool newLines = (mask & 2) && bpl && TileLines(record, tileBytes) != curBytes / bpl;
        if (!newLines) return RetuneTileStore(record, memoryTiles, viewBudget, viewsToMap, mask);
        type = BMT_TILES;
    }
    if (record->flags & BF_USER_MEMORY) return VS_INVALID_PARAM;
    if (type == BMT_USER) return VS_INVALID_PARAM;  // nothing to copy the pixels into

    // Rebuild: a scratch record of the same geometry gets the new storage,
    // the pixels are copied, and the bitmap takes over the scratch storage.
    BitmapRecord scratch = *record;
    // The struct copy shares the bitmap's handle, data and byte table. They are cleared so that
    // releasing the scratch record after a failed copy cannot free what the bitmap still uses.
    scratch.flags &= ~kStorageFlags;
    scratch.byteTable = nullptr;
    scratch.storageHandle = 0;
    scratch.data = nullptr;
    scratch.dataOffset = 0;
    // Worked out from the geometry, since the data size of a compressed bitmap can be its stored
    // bytes (see RecomputeDataSize), too small for other kinds.
    scratch.dataSize = record->bytesPerLine * static_cast<uint32_t>(record->height);
    scratch.lineCacheLine = scratch.lineCacheOffset = 0;
    const uint32_t bpl = record->bytesPerLine;
    const bool bytesGiven = (mask & 2) && bpl;
    const uint32_t givenBytes = bytesGiven ? TileLines(record, tileBytes) * bpl : 0;
    // A bitmap outside tiles has no tile figures (they read as 0, which would
    // make a tile of every line, each on disk): those not given are planned
    // as for a new tiled bitmap.
    if (type == BMT_TILES && current != BMT_TILES)
        PlanTileFigures(record, givenBytes, &curBytes, &curMemory, &curBudget);
    const uint32_t wantBytes = bytesGiven ? givenBytes : curBytes;
    rc = AllocateStorageWithTiles(&scratch, type, wantBytes, (mask & 4) ? tileCount : curCount,
                                  (mask & 8) ? memoryTiles : curMemory, (mask & 16) ? viewBudget : curBudget,
                                  (mask & 32) ? viewsToMap : curViews);
    if (rc != VS_OK) return rc;
    // The old storage stays untouched until the copy has succeeded, so a failure returns with the
    // bitmap as it was. Both storages exist at once meanwhile.
    rc = CopyBitmapData(&scratch, record);
    if (rc != VS_OK) {
        ReleaseBitmapStorage(&scratch);
        DropByteTable(&scratch);
        return rc;
    }
    ReleaseBitmapStorage(record);
    DropByteTable(record);
    record->storageHandle = scratch.storageHandle;
    record->data = scratch.data;
    record->dataOffset = scratch.dataOffset;
    record->dataSize = scratch.dataSize;
    record->byteTable = scratch.byteTable;
    // Only the storage bits come from the scratch record; the bitmap's other flags stay.
    record->flags = (record->flags & ~kStorageFlags) | (scratch.flags & kStorageFlags);
    // The pixels now lie in different storage, so the line cache starts over.
    record->lineCacheLine = record->lineCacheOffset = 0;
    return VS_OK;
}

// The settings below are kept for the thread's later calls: they go into its
// own block only (see OwnKernelBlock).
int32_t VORN_API SetLoaderMemoryType(uint32_t type) {
    if (type != BMT_CONVENTIONAL && type != BMT_DISK) return VS_INVALID_PARAM;
    KernelThreadBlock* b = OwnKernelBlock();
    if (!b) return VS_NO_MEMORY;
    b->loaderMemoryType = type;
    return VS_OK;
}

int32_t VORN_API GetLoaderMemoryType(uint32_t* type) {
    if (!type) return VS_INVALID_PARAM;
    *type = CurrentKernelBlock()->loaderMemoryType;
    return VS_OK;
}

// Each value picked by the mask is checked and stored in turn. Negative values down to -100 are
// allowed where a setting can be a percentage; the tile size cannot, and 0 there selects the
// default.
int32_t VORN_API SetMemoryThresholds(int32_t reserve, int32_t ceiling, int32_t tileSize, int32_t memoryTiles,
                                     int32_t viewSetting, uint32_t mask) {
    KernelThreadBlock* b = OwnKernelBlock();
    if (!b) {
        // Without a block the arguments are still checked, so a bad value is reported as such and
        // not as a lack of memory.
        const bool bad = ((mask & 1) && reserve < -100) || ((mask & 2) && ceiling < -100) ||
                         ((mask & 4) && tileSize < 0) || ((mask & 8) && memoryTiles < -100) ||
                         ((mask & 16) && viewSetting < -100);
        return bad ? VS_INVALID_PARAM : VS_NO_MEMORY;
    }
    if (mask & 1) {
        if (reserve < -100) return VS_INVALID_PARAM;
        b->memoryReserve = reserve;
    }
    if (mask & 2) {
        if (ceiling < -100) return VS_INVALID_PARAM;
        b->conventionalCeiling = ceiling;
    }
    if (mask & 4) {
        if (tileSize < 0) return VS_INVALID_PARAM;
        b->tileSize = tileSize;
    }
    if (mask & 8) {
        if (memoryTiles < -100) return VS_INVALID_PARAM;
        b->memoryTiles = memoryTiles;
    }
    if (mask & 16) {
        if (viewSetting < -100) return VS_INVALID_PARAM;
        b->viewSetting = viewSetting;
    }
    return VS_OK;
}

void VORN_API GetMemoryThresholds(int32_t* reserve, int32_t* ceiling, int32_t* tileSize, int32_t* memoryTiles,
                                  int32_t* viewSetting) {
    const KernelThreadBlock* b = CurrentKernelBlock();
    if (reserve) *reserve = b->memoryReserve;
    if (ceiling) *ceiling = b->conventionalCeiling;
    if (tileSize) *tileSize = b->tileSize;
    if (memoryTiles) *memoryTiles = b->memoryTiles;
    if (viewSetting) *viewSetting = b->viewSetting;
}

int32_t VORN_API SetTempDirectory(const char* path) {
    if (!path) return VS_INVALID_PARAM;
    const size_t n = strnlen(path, VORN_TEMP_DIR_CHARS);
    // The limit includes the terminator, so a path that fills the whole buffer is refused rather
    // than cut. The bounded scan also stops on text without a terminator.
    if (n == 0 || n >= VORN_TEMP_DIR_CHARS) return VS_INVALID_PARAM;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return VS_INVALID_PARAM;
    // Asked for only after the path has been accepted, so a refused path leaves the thread's
    // settings alone.
    KernelThreadBlock* b = OwnKernelBlock();
    if (!b) return VS_NO_MEMORY;
    memcpy(b->tempDirectory, path, n);
    b->tempDirectory[n] = '\0';
    return VS_OK;
}

int32_t VORN_API GetTempDirectory(char* buffer, uint32_t length) {
    if (!buffer || length == 0) return VS_INVALID_PARAM;
    const KernelThreadBlock* b = CurrentKernelBlock();
    const size_t n = strnlen(b->tempDirectory, VORN_TEMP_DIR_CHARS - 1);
    // A short buffer gets a cut but terminated path and the call still succeeds: with length 4,
    // seven characters of path shrink to three plus the terminator.
    const size_t copy = n < length - 1 ? n : length - 1;
    memcpy(buffer, b->tempDirectory, copy);
    buffer[copy] = '\0';
    return VS_OK;
}

}  // extern "C"
