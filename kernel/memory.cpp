// Heap and movable global-memory wrappers.
#include "kernel.h"
#include "kernel_internal.h"
#include "kernel_seam.h"

#include <stdlib.h>
#include <string.h>

namespace {
const UINT kGlobalFlags = GMEM_MOVEABLE | GMEM_DDESHARE;

void* LockNew(HGLOBAL h) {
    void* p = GlobalLock(h);
    if (!p) {
        GlobalFree(h);
        return nullptr;
    }
    KernelSeamCountAlloc(SEAM_GLOBAL);
    return p;
}

void* AllocGlobal(uint32_t flags, uint32_t size, bool zero) {
    if (KernelSeamShouldFail(SEAM_GLOBAL)) return nullptr;
    const UINT how = (flags & ~static_cast<UINT>(GMEM_ZEROINIT)) | (zero ? GMEM_ZEROINIT : 0);
    HGLOBAL h = GlobalAlloc(how, size);
    // The kept mapping of a freed bitmap never stands between a caller and memory.
    if (!h && DropKeptMapping()) h = GlobalAlloc(how, size);
    return h ? LockNew(h) : nullptr;
}

void* AllocGlobal(uint32_t size, bool zero) { return AllocGlobal(kGlobalFlags, size, zero); }

void* ReAllocGlobal(void* address, uint32_t size, bool zero) {
    HGLOBAL h = GlobalHandle(address);
    if (!h) return nullptr;
    if (KernelSeamShouldFail(SEAM_GLOBAL)) return nullptr;
    const SIZE_T oldSize = GlobalSize(h);
    // A movable block resized to 0 bytes would be discarded, its address
    // dead while the caller still holds it: the block keeps one byte.
    if (size == 0) size = 1;
    GlobalUnlock(h);
    HGLOBAL resized = GlobalReAlloc(h, size, GMEM_MOVEABLE);
    if (!resized && DropKeptMapping()) resized = GlobalReAlloc(h, size, GMEM_MOVEABLE);
    if (!resized) {
        GlobalLock(h);  // the old block stays allocated and locked
        return nullptr;
    }
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(resized));
    if (p && zero && size > oldSize) memset(p + oldSize, 0, size - oldSize);
    return p;
}
}  // namespace

extern "C" {

void* VORN_API KernelAlloc(uint32_t size) {
    if (KernelSeamShouldFail(SEAM_HEAP)) return nullptr;
    void* p = malloc(size ? size : 1);
    // Nor does the kept mapping stand between a caller and heap memory.
    if (!p && DropKeptMapping()) p = malloc(size ? size : 1);
    if (p) KernelSeamCountAlloc(SEAM_HEAP);
    return p;
}

void VORN_API KernelFree(void* block) {
    if (!block) return;
    free(block);
    KernelSeamCountFree(SEAM_HEAP);
}

void* VORN_API KernelRealloc(void* block, uint32_t size) {
    if (!block) return KernelAlloc(size);
    if (KernelSeamShouldFail(SEAM_HEAP)) return nullptr;
    void* p = realloc(block, size ? size : 1);
    if (!p && DropKeptMapping()) p = realloc(block, size ? size : 1);
    return p;
}

void* VORN_API KernelCalloc(uint32_t count, uint32_t size) {
    const uint64_t total = static_cast<uint64_t>(count) * size;
    if (total > 0xFFFFFFFFull) return nullptr;
    void* p = KernelAlloc(static_cast<uint32_t>(total));
    if (p) memset(p, 0, static_cast<size_t>(total));
    return p;
}

char* VORN_API KernelStrTok(char* string, const char* delimiters) {
    if (!string || !delimiters) return nullptr;
    char* start = string + strspn(string, delimiters);
    if (!*start) return nullptr;
    char* end = start + strcspn(start, delimiters);
    if (*end) *end = '\0';
    return start;
}

void* VORN_API GlobalAllocPtr(uint32_t size, int32_t zero) { return AllocGlobal(size, zero != 0); }
void* VORN_API GlobalAllocPtrFlags(uint32_t flags, uint32_t size, int32_t zero) {
    return AllocGlobal(flags, size, zero != 0);
}
void* VORN_API GlobalAllocPtrNoZero(uint32_t size) { return AllocGlobal(size, false); }

void* VORN_API GlobalReAllocPtr(void* address, uint32_t size) {
    return address ? ReAllocGlobal(address, size, false) : AllocGlobal(size, false);
}

void* VORN_API GlobalReAllocPtrZero(void* address, uint32_t size) {
    return address ? ReAllocGlobal(address, size, true) : AllocGlobal(size, true);
}

int32_t VORN_API GlobalFreePtr(void* address) {
    if (!address) return 0;
    HGLOBAL h = GlobalHandle(address);
    if (!h) return 0;
    GlobalUnlock(h);
    GlobalFree(h);
    KernelSeamCountFree(SEAM_GLOBAL);
    return 0;
}

void* VORN_API KernelAllocEx(uint32_t size, uint32_t, uint32_t) { return KernelAlloc(size); }
void VORN_API KernelFreeEx(void* block, uint32_t, uint32_t) { KernelFree(block); }
void* VORN_API KernelReallocEx(void* block, uint32_t size, uint32_t, uint32_t) { return KernelRealloc(block, size); }
void* VORN_API KernelCallocEx(uint32_t count, uint32_t size, uint32_t, uint32_t) { return KernelCalloc(count, size); }
void* VORN_API GlobalAllocPtrNoZeroEx(uint32_t size, uint32_t, uint32_t) { return GlobalAllocPtrNoZero(size); }
void* VORN_API GlobalAllocPtrEx(uint32_t size, int32_t zero, uint32_t, uint32_t) { return GlobalAllocPtr(size, zero); }
int32_t VORN_API GlobalFreePtrEx(void* address, uint32_t, uint32_t) { return GlobalFreePtr(address); }
void* VORN_API GlobalReAllocPtrEx(void* address, uint32_t size, uint32_t, uint32_t) {
    return GlobalReAllocPtr(address, size);
}
void* VORN_API GlobalReAllocPtrZeroEx(void* address, uint32_t size, uint32_t, uint32_t) {
    return GlobalReAllocPtrZero(address, size);
}

}  // extern "C"
