// Height change of a bitmap in place, for every storage kind.
#include "tiles.h"
#include "kernel_internal.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

// Plain storage: a new mapping (copying what both sizes hold), a
// reallocated movable block, or a temporary file with a new end.
int32_t SetPlainHeight(BitmapRecord* r, uint32_t newBytes) {
    // Still the old size here: the caller stores the new one only after this call succeeds.
    const uint32_t oldBytes = r->dataSize;
    if (r->flags & BF_MEMORY) {
        if (r->flags & BF_GLOBAL_BLOCK) {
            HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(r->storageHandle));
            // Added in 64 bits because the offset can carry an acceptable size past the limit: 16
            // + 0x7FFFFFFF is 0x8000000F, which is refused.
            const uint64_t total = static_cast<uint64_t>(r->dataOffset) + newBytes;
            if (total > 0x7FFFFFFFu) return VS_NO_MEMORY;
            HGLOBAL resized = GlobalReAlloc(h, static_cast<SIZE_T>(total), GMEM_MOVEABLE | GMEM_ZEROINIT);
            if (!resized) return VS_NO_MEMORY;
            r->storageHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(resized));
            return VS_OK;
        }
        HANDLE mapping = nullptr;
        uint8_t* data = nullptr;
        uint32_t alignment = 0;
        // The new mapping is made before the old one is touched, so a failure leaves the record as
        // it was.
        if (!CreatePageFileMapping(newBytes, PAGE_FILE_HANDLE, &mapping, &data, &alignment)) return VS_NO_MEMORY;
        if (r->data) memcpy(data, r->data, oldBytes < newBytes ? oldBytes : newBytes);
        // Needs the old handle, address and offset, so it must run before the three assignments
        // below.
        ReleasePlainMapping(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r->storageHandle)), r->data, r->dataOffset);
        r->storageHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping));
        r->data = data;
        r->dataOffset = alignment;
        return VS_OK;
    }
    if (r->flags & BF_DISK) {
        DiskDrop(static_cast<int32_t>(r->storageHandle));  // before the file is cut
        // TruncateFileAt answers 0 for success, where VS_OK is 1; a larger size extends the file.
        return TruncateFileAt(static_cast<int32_t>(r->storageHandle), newBytes) == 0 ? VS_OK : VS_NO_MEMORY;
    }
    return VS_NO_MEMORY;
}

}  // namespace

extern "C" {

int32_t VORN_API SetBitmapHeight(BitmapRecord* r, int32_t height) {
    // Runs before any read of the flags word; a null record passes it and is refused on the next
    // line.
    if (vorn::ShortOfFlags(r)) return VS_BAD_STRUCT_SIZE;
    if (!r || !(r->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (r->flags & (BF_LOCKED | BF_USER_MEMORY)) return VS_INVALID_PARAM;
    if (height == r->height) return VS_OK;
    // A negative height counts as 0 here, since -1 cast to unsigned would be 4294967295 lines.
    const uint64_t bytes = static_cast<uint64_t>(r->bytesPerLine) * static_cast<uint32_t>(height < 0 ? 0 : height);
    if (height < 1 || bytes > 0x7FFFFFFFu) return VS_INVALID_PARAM;
    int32_t rc;
    if (r->flags & BF_TILES) {
        // Tiles and strips return directly, so the updates after this chain serve only run-length
        // and plain storage.
        return SetTiledHeight(r, height);
    } else if (r->flags & BF_RUNLENGTH) {
        if ((rc = SetRunLengthHeight(r, height)) != VS_OK) return rc;
    } else if (r->flags & BF_STRIPS) {
        return SetStripHeight(r, height);
    } else {
        rc = SetPlainHeight(r, static_cast<uint32_t>(bytes));
        if (rc != VS_OK) return rc;
        r->dataSize = static_cast<uint32_t>(bytes);
    }
    r->height = height;
    r->lineCacheLine = r->lineCacheOffset = 0;
    return VS_OK;
}

}  // extern "C"
