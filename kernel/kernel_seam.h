// Test seam of the kernel: counts live allocations and makes the n-th
// allocation of a kind fail. Used by the kernel's own tests; the product
// never arms it, and an unarmed seam costs one counter update per call.
#pragma once

#include <stdint.h>

enum SeamKind : int {
    SEAM_GLOBAL = 0,   // movable global blocks (GlobalAllocPtr and friends)
    SEAM_HEAP = 1,     // heap blocks (KernelAlloc and friends)
    SEAM_MAPPING = 2,  // page-file and file mappings
    SEAM_FILE = 3,     // temporary files
    SEAM_KIND_COUNT = 4,
};

// Arms the seam: the n-th allocation of `kind` from now on fails (1 = the
// next one); 0 disarms it.
void KernelSeamFailNth(SeamKind kind, int32_t n);
// Arms the seam so that the n-th allocation of `kind` from now on and every
// later one fail, as when memory runs out for good; 0 disarms it.
void KernelSeamFailFrom(SeamKind kind, int32_t n);
// Makes every allocation of `kind` fail while `on` holds.
void KernelSeamFailAll(SeamKind kind, bool on);
// Disarms every kind.
void KernelSeamReset();
// Live allocations of a kind made through the kernel's wrappers.
int32_t KernelSeamLive(SeamKind kind);
// Makes the temporary folder's disk look as if it had `bytes` free (0: as it is).
void KernelSeamLimitDiskSpace(uint64_t bytes);

// Internal: true when this allocation must fail; counts it otherwise.
bool KernelSeamShouldFail(SeamKind kind);
void KernelSeamCountAlloc(SeamKind kind);
void KernelSeamCountFree(SeamKind kind);
// Internal: the free bytes a test made the disk show, or 0.
uint64_t KernelSeamDiskSpace();
