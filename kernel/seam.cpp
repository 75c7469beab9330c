// Allocation-failure seam and live counters.
#include "kernel_seam.h"

#include <windows.h>

namespace {
volatile LONG g_live[SEAM_KIND_COUNT];
volatile LONG g_failAt[SEAM_KIND_COUNT];
volatile LONG g_failAll[SEAM_KIND_COUNT];
volatile LONG g_sticky[SEAM_KIND_COUNT];
volatile LONG64 g_diskSpace;
}  // namespace

void KernelSeamFailNth(SeamKind kind, int32_t n) {
    InterlockedExchange(&g_sticky[kind], 0);
    InterlockedExchange(&g_failAt[kind], n);
}

void KernelSeamFailFrom(SeamKind kind, int32_t n) {
    InterlockedExchange(&g_sticky[kind], n > 0 ? 1 : 0);
    InterlockedExchange(&g_failAt[kind], n);
}

void KernelSeamFailAll(SeamKind kind, bool on) { InterlockedExchange(&g_failAll[kind], on ? 1 : 0); }

void KernelSeamReset() {
    for (int k = 0; k < SEAM_KIND_COUNT; ++k) {
        InterlockedExchange(&g_failAt[k], 0);
        InterlockedExchange(&g_failAll[k], 0);
        InterlockedExchange(&g_sticky[k], 0);
    }
}

int32_t KernelSeamLive(SeamKind kind) { return g_live[kind]; }

bool KernelSeamShouldFail(SeamKind kind) {
    if (g_failAll[kind]) return true;
    if (g_failAt[kind] <= 0) return false;
    if (InterlockedDecrement(&g_failAt[kind]) != 0) return false;
    if (g_sticky[kind]) InterlockedExchange(&g_failAll[kind], 1);
    return true;
}

void KernelSeamCountAlloc(SeamKind kind) { InterlockedIncrement(&g_live[kind]); }
void KernelSeamCountFree(SeamKind kind) { InterlockedDecrement(&g_live[kind]); }

void KernelSeamLimitDiskSpace(uint64_t bytes) { InterlockedExchange64(&g_diskSpace, static_cast<LONG64>(bytes)); }
uint64_t KernelSeamDiskSpace() { return static_cast<uint64_t>(InterlockedCompareExchange64(&g_diskSpace, 0, 0)); }
