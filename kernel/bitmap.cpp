// The bitmap record: initialisation, creation, locking, caller memory,
// release, the hook table and the region queries.
#include "kernel.h"
#include "kernel_internal.h"
#include "kernel_seam.h"
#include "storage_kinds.h"

#include <string.h>

namespace {
// SetKernelHooks and GetKernelHooks copy this table whole. The region queries below call slots 3,
// 4 and 7 when they are filled and otherwise answer for the whole bitmap.
void* g_hooks[KERNEL_HOOK_COUNT];
// Set by the first SetKernelHooks or ResetKernelHooks; from then on ResetKernelHooks leaves the
// table alone.
bool g_hooksMarked = false;
uint32_t g_fileLayerHook = 0;
// Kept apart from the word because 0 is a value a caller may set; GetFileLayerHook tells "never
// set" from "set to 0" by it.
bool g_fileLayerHookSet = false;

// Line and data sizes in 64 bits; false when they do not fit the record.
bool ComputeSizes(int32_t width, int32_t height, int32_t bits, uint32_t* bytesPerLine, uint32_t* dataSize) {
    if (width < 0 || height < 0) return false;
    // Rounds the line up to a multiple of 4 bytes: width 10 at 24 bits is 240 bits, (240 + 31) >>
    // 3 is 33, and clearing the low two bits gives 32.
    const uint64_t line =
        ((static_cast<uint64_t>(width) * static_cast<uint32_t>(bits) + 31) >> 3) & ~static_cast<uint64_t>(3);
    // While the line is within the limit tested next, this product stays below 2^62 and cannot
    // wrap; a longer line is refused by its own test, whatever the product came to.
    const uint64_t data = line * static_cast<uint64_t>(height);
    // Byte counts travel as positive i32 results of the line calls.
    if (line > 0x7FFFFFFFull || data > 0x7FFFFFFFull) return false;
    *bytesPerLine = static_cast<uint32_t>(line);
    *dataSize = static_cast<uint32_t>(data);
    return true;
}

// Run-length lines and strips keep their stored bytes in the data size; once
// their store is gone the record is sized for its lines again, as
// InitBitmapHandle sized it, so that it can be allocated anew.
void RestorePlainDataSize(BitmapRecord* r) {
    const uint64_t lines =
        static_cast<uint64_t>(r->bytesPerLine) * static_cast<uint32_t>(r->height > 0 ? r->height : 0);
    // A product too large for the record leaves the stored size as it was.
    if (lines <= 0x7FFFFFFFull) r->dataSize = static_cast<uint32_t>(lines);
}

void ZeroRecord(BitmapRecord* r) {
    memset(r, 0, sizeof(*r));
    r->structSize = BITMAP_RECORD_SIZE;
}
}  // namespace

// Each pointer is cleared after its block is freed, so a second call finds nothing to free.
void ReleaseBitmapTables(BitmapRecord* r) {
    if (r->lut) GlobalFreePtr(r->lut);
    r->lut = nullptr;
    r->lutEntries = 0;
    r->flags &= ~static_cast<uint32_t>(BF_LUT_ACTIVE);
    if (r->byteTable) GlobalFreePtr(r->byteTable);
    r->byteTable = nullptr;
}

// The order of the tests matters. Caller memory comes first, because it may carry the other
// storage flags too and must not reach a branch that frees. Run-length, tile and strip stores come
// before plain memory, because they can have BF_MEMORY set as well.
void ReleaseBitmapStorage(BitmapRecord* r) {
    if (!(r->flags & BF_ALLOCATED)) {
        r->flags &= ~kStorageFlags;
        return;
    }
    if (r->flags & BF_USER_MEMORY) {
        // The caller's memory is never freed here.
        if ((r->flags & BF_GLOBAL_BLOCK) && (r->flags & BF_LOCKED)) UnlockBitmapMemory(r);
        r->flags &=
            ~static_cast<uint32_t>(BF_RUNLENGTH | BF_MEMORY | BF_DISK | BF_USER_MEMORY | BF_GLOBAL_BLOCK | BF_LOCKED);
    } else if (r->flags & BF_RUNLENGTH) {
        FreeRunLengthStore(r);
        r->flags &= ~static_cast<uint32_t>(BF_RUNLENGTH | BF_MEMORY);
        RestorePlainDataSize(r);
    } else if (r->flags & BF_TILES) {
        FreeTileStore(r);
        r->flags &= ~static_cast<uint32_t>(BF_TILES | BF_MEMORY);
    } else if (r->flags & BF_STRIPS) {
        FreeStripStore(r);
        r->flags &= ~static_cast<uint32_t>(BF_STRIPS | BF_MEMORY);
        RestorePlainDataSize(r);
    } else if (r->flags & BF_MEMORY) {
        // This acts only on a locked global block, whose lock must end before GlobalFree. For a
        // mapping it returns early and leaves r->data in place, which ReleasePlainMapping needs
        // below.
        UnlockBitmapMemory(r);
        if (r->flags & BF_GLOBAL_BLOCK) {
            HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(r->storageHandle));
            if (h) GlobalFree(h);
        } else if (r->storageHandle) {
            ReleasePlainMapping(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->storageHandle)), r->data,
                                r->dataOffset);
        }
        r->flags &= ~static_cast<uint32_t>(BF_MEMORY | BF_GLOBAL_BLOCK | BF_LOCKED);
    } else if (r->flags & BF_DISK) {
        if (r->storageHandle) {
            // Done while the handle is still open: once it is closed, Windows may give the same
            // value to another object.
            DiskForget(static_cast<int32_t>(r->storageHandle));
            CloseHandle(ToHandle(static_cast<int32_t>(r->storageHandle)));
            KernelSeamCountFree(SEAM_FILE);
        }
        r->flags &= ~static_cast<uint32_t>(BF_DISK);
    }
    // Cleared for every kind of storage, so the record keeps no handle or pointer to what was just
    // released.
    r->storageHandle = 0;
    r->data = nullptr;
    r->flags &= ~kStorageFlags;
}

extern "C" {

// Overwrites the record without freeing anything it holds, so a record in use must go through
// FreeBitmap first. Only the description is set here; storage comes from AllocateBitmap.
int32_t VORN_API InitBitmapHandle(BitmapRecord* record, uint32_t structSize, int32_t width, int32_t height,
                                  int32_t bits) {
    if (!record) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Zeroing comes before the depth and size checks, so a call that fails there leaves an empty
    // record with a valid size word. All three dimensions at 0 ask for just that and succeed.
    ZeroRecord(record);
    if (width == 0 && height == 0 && bits == 0) return VS_OK;
    if (!ValidDepth(bits)) return VS_INVALID_BPP;
    uint32_t bytesPerLine = 0, dataSize = 0;
    if (!ComputeSizes(width, height, bits, &bytesPerLine, &dataSize)) return VS_INVALID_SIZE;
    record->width = width;
    record->height = height;
    record->bitsPerPixel = bits;
    record->bytesPerLine = bytesPerLine;
    record->dataSize = dataSize;
    record->ditheringMethod = GetDefaultDitheringMethod();
    record->orientation = 4;
    if (bits <= 8) {
        // The palette size follows from the depth: 2 colors at 1 bit, 256 at 8 bits.
        record->colors = 1u << bits;
        record->colorOrder = CO_RGB;
    } else {
        record->colorOrder = bits == 12 ? CO_GRAY : CO_BGR;
    }
    const int32_t xr = GetDefaultXResolution(), yr = GetDefaultYResolution();
    // A default that is zero or negative is replaced by 150.
    record->xResolution = xr > 0 ? xr : 150;
    record->yResolution = yr > 0 ? yr : 150;
    record->lowBit = 0;
    record->highBit = bits - 1;
    record->savedLowBit = 0;
    record->savedHighBit = bits - 1;
    record->word140 = 100;
    return VS_OK;
}

// Region, palette and overlays are freed even when the record has no storage. A caller that shares
// one of them with another record must therefore clear that pointer first, as the bitmap lists do,
// or clear BF_ALLOCATED for shared storage.
void VORN_API FreeBitmap(BitmapRecord* record) {
    if (!IsRecord(record)) return;
    if (record->region) FreeRegionRecord(record->region);
    record->region = nullptr;
    if (record->palette) GlobalFreePtr(record->palette);
    record->palette = nullptr;
    if (record->overlays) FreeOverlays(record->overlays);
    record->overlays = nullptr;
    if (record->flags & BF_ALLOCATED) {
        // Must run before BF_ALLOCATED is cleared, because without that flag it returns without
        // freeing the store.
        ReleaseBitmapStorage(record);
        record->flags &= ~static_cast<uint32_t>(BF_ALLOCATED);
        ReleaseBitmapTables(record);
    }
}

// Reports no result: when GlobalLock fails, data and BF_LOCKED stay unchanged. Locks are not
// counted, so a second call on a locked record does nothing and one unlock ends the lock.
void VORN_API LockBitmapMemory(BitmapRecord* record) {
    if (!IsRecord(record)) return;
    const uint32_t f = record->flags;
    if (!vorn::InPlainMemory(record) || (f & BF_LOCKED)) return;
    if (!(f & BF_GLOBAL_BLOCK)) return;  // mappings and caller memory stay addressable
    HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(record->storageHandle));
    auto* p = static_cast<uint8_t*>(h ? GlobalLock(h) : nullptr);
    if (!p) return;
    record->data = p + record->dataOffset;
    record->flags |= BF_LOCKED;
}

void VORN_API UnlockBitmapMemory(BitmapRecord* record) {
    if (!IsRecord(record)) return;
    const uint32_t need = BF_MEMORY | BF_GLOBAL_BLOCK | BF_LOCKED;
    if ((record->flags & need) != need) return;
    GlobalUnlock(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(record->storageHandle)));
    // An unlocked movable block may be moved by the system, so the old address must not be kept;
    // the next lock works it out again from the handle and dataOffset.
    record->data = nullptr;
    record->flags &= ~static_cast<uint32_t>(BF_LOCKED);
}

// Returns whether the record was locked already, for the caller to hand to ReleaseBitmapAccess. In
// nested use the outer call gets 0 and the inner one 1, so the inner release keeps the lock and
// the outer release ends it.
int32_t VORN_API AccessBitmap(BitmapRecord* record) {
    if (!IsRecord(record)) return 0;
    if (record->flags & BF_LOCKED) return 1;
    LockBitmapMemory(record);
    return 0;
}

void VORN_API ReleaseBitmapAccess(BitmapRecord* record, int32_t access) {
    if (access == 0) UnlockBitmapMemory(record);
}

int32_t VORN_API SetUserBitmapData(BitmapRecord* record, void* data, uint32_t size) {
    if (!record) return VS_INVALID_PARAM;
    if (vorn::ShortOfFlags(record)) return VS_BAD_STRUCT_SIZE;
    const uint32_t f = record->flags;
    // Only a record allocated for caller memory, and not backed by a global block, may have its
    // data pointer replaced.
    if (!(f & BF_ALLOCATED) || !(f & BF_USER_MEMORY) || (f & BF_GLOBAL_BLOCK)) return VS_INVALID_PARAM;
    // The data size is read only from a record of the right size.
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // A null pointer detaches the memory, and the size is then ignored; otherwise the size must
    // match exactly.
    if (data && size != record->dataSize) return VS_INVALID_PARAM;
    record->data = static_cast<uint8_t*>(data);
    return VS_OK;
}

int32_t VORN_API GetKernelHooks(void* table[KERNEL_HOOK_COUNT]) {
    if (!table) return VS_INVALID_PARAM;
    memcpy(table, g_hooks, sizeof(g_hooks));
    // The table has been copied out in either case; the result only says whether slot 0 is filled.
    return g_hooks[0] ? 1 : VS_HOOK_NOT_SET;
}

int32_t VORN_API SetKernelHooks(void* const table[KERNEL_HOOK_COUNT]) {
    if (!table) return VS_INVALID_PARAM;
    memcpy(g_hooks, table, sizeof(g_hooks));
    g_hooksMarked = true;
    return VS_OK;
}

void VORN_API ResetKernelHooks(void) {
    if (!g_hooksMarked) memset(g_hooks, 0, sizeof(g_hooks));
    g_hooksMarked = true;
}

void* VORN_API GetKernelHook(uint32_t slot) { return slot < KERNEL_HOOK_COUNT ? g_hooks[slot] : nullptr; }

// Empties the region but keeps the record itself, which can be used again; FreeRegionRecord frees
// that too.
int32_t VORN_API ClearRegionRecord(RegionRecord* region) {
    if (!region) return VS_INVALID_PARAM;
    SetRectEmpty(&region->bounds);
    if (region->buffer1) GlobalFreePtr(region->buffer1);
    region->buffer1 = nullptr;
    region->count1 = 0;
    if (region->buffer2) GlobalFreePtr(region->buffer2);
    region->buffer2 = nullptr;
    region->count2 = 0;
    if (region->gdiObject1) DeleteObject(region->gdiObject1);
    region->gdiObject1 = nullptr;
    if (region->gdiObject2) DeleteObject(region->gdiObject2);
    region->gdiObject2 = nullptr;
    return VS_OK;
}

int32_t VORN_API FreeRegionRecord(RegionRecord* region) {
    if (!region) return VS_INVALID_PARAM;
    ClearRegionRecord(region);
    GlobalFreePtr(region);
    return VS_OK;
}

// The clip flag matters only for bounds from the hook, since the whole bitmap needs no clipping.
int32_t VORN_API GetRegionBounds(BitmapRecord* bitmap, uint32_t zero, RECT* bounds, int32_t clip) {
    if (!bitmap) return VS_INVALID_BITMAP;
    if (!bounds) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const RECT whole = {0, 0, bitmap->width, bitmap->height};
    if (auto hook = reinterpret_cast<RegionBoundsHook>(g_hooks[7])) {
        const int32_t rc = hook(bitmap, zero, bounds);
        if (rc == VS_OK && clip) {
            RECT clipped;
            // For a 100 by 50 bitmap, bounds of (80, 40, 120, 60) become (80, 40, 100, 50); bounds
            // wholly outside become the empty rectangle.
            if (!IntersectRect(&clipped, bounds, &whole)) SetRectEmpty(&clipped);
            *bounds = clipped;
        }
        return rc;
    }
    *bounds = whole;
    return VS_OK;
}

int32_t VORN_API GetRegionSpanWords(BitmapRecord* bitmap, uint32_t* count) {
    if (!bitmap) return VS_INVALID_BITMAP;
    if (!count) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (auto hook = reinterpret_cast<RegionSpanWordsHook>(g_hooks[3])) {
        // The limit below is exact: twice 0x1FFFFFFF words of 4 bytes is 0xFFFFFFF8 bytes, and one
        // word more would reach 2^32.
        const int32_t rc = hook(bitmap, count);
        // Callers size span lists of up to twice these words in 32 bits: a
        // list that no address space holds cannot be had.
        if (rc == VS_OK && *count > 0x1FFFFFFFu) return VS_NO_MEMORY;
        return rc;
    }
    *count = 2;
    return VS_OK;
}

int32_t VORN_API GetRegionRowSpans(BitmapRecord* bitmap, int32_t line, int32_t* spans, uint32_t* count) {
    if (!bitmap) return VS_INVALID_BITMAP;
    if (!spans || !count) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (auto hook = reinterpret_cast<RegionRowSpansHook>(g_hooks[4])) return hook(bitmap, line, spans, count);
    // Without a hook each line is one span from 0 to the width, two words, which agrees with the
    // count GetRegionSpanWords gives. The line number is not checked.
    spans[0] = 0;
    spans[1] = bitmap->width;
    *count = 2;
    return VS_OK;
}

int32_t VORN_API SetFileLayerHook(const uint32_t* word) {
    if (!word) return VS_INVALID_PARAM;
    g_fileLayerHook = *word;
    g_fileLayerHookSet = true;
    return VS_OK;
}

int32_t VORN_API GetFileLayerHook(uint32_t* word) {
    if (!word) return VS_INVALID_PARAM;
    if (!g_fileLayerHookSet) return VS_HOOK_NOT_SET;
    *word = g_fileLayerHook;
    return VS_OK;
}

}  // extern "C"

// Initialises, allocates, sets the palette and then attaches caller memory. A failure after the
// allocation goes through FreeBitmap, so the caller has nothing to release.
int32_t VORN_API CreateBitmap(BitmapRecord* record, uint32_t structSize, uint32_t memoryType, int32_t width,
                              int32_t height, int32_t bits, uint32_t colorOrder, const RGBQUAD* palette,
                              uint32_t orientation, void* userData, uint32_t userDataSize) {
    if (!record) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    record->structSize = BITMAP_RECORD_SIZE;
    // A depth of 0 asks for an 8-bit bitmap with a gray palette; a palette passed along with it is
    // ignored.
    const bool grayRamp = bits == 0;
    int32_t rc = InitBitmapHandle(record, structSize, width, height, grayRamp ? 8 : bits);
    if (rc != VS_OK) return rc;
    // Tested before the allocation, so there is nothing to undo on this return.
    if (colorOrder == CO_ORDER5 && record->bitsPerPixel != 24 && record->bitsPerPixel != 48) return VS_INVALID_BPP;
    rc = AllocateBitmap(record, memoryType);
    if (rc != VS_OK) return rc;
    // The caller's color order is taken only above 8 bits; palette bitmaps keep the CO_RGB set by
    // InitBitmapHandle.
    if (record->bitsPerPixel > 8) {
        record->colorOrder = colorOrder;
    } else {
        if (grayRamp)
            rc = SetGrayPalette(record);
        else if (palette)
            rc = SetBitmapPalette(record, palette, record->colors);
        else
            rc = SetFixedPalette(record);
        if (rc != VS_OK || !record->palette) {
            // A palette bitmap without its palette is not usable: undo.
            FreeBitmap(record);
            return VS_NO_MEMORY;
        }
    }
    record->orientation = orientation;
    // Comes after AllocateBitmap because SetUserBitmapData demands the allocated and caller-memory
    // flags. With null userData the bitmap is still created, and the memory can be attached later.
    if (memoryType == BMT_USER && userData) {
        rc = SetUserBitmapData(record, userData, userDataSize);
        if (rc != VS_OK) {
            FreeBitmap(record);
            return rc;
        }
    }
    return VS_OK;
}
