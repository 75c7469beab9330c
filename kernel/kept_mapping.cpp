// One page-file mapping of plain storage kept after its bitmap is freed, for
// the next bitmap of about its size. A fresh mapping takes each of its pages
// at the first write, at a few microseconds a page (a 300 dpi A4 page in
// colour is some 6400 pages); a kept one is only cleared. Only large
// mappings are kept, only one, and any allocation that cannot use it lets it
// go first, so it never stands between the memory budget and a new bitmap.
#include "kernel_internal.h"
#include "kernel_seam.h"

#include <emmintrin.h>
#include <string.h>

namespace {

constexpr uint64_t kSmallestKept = 4u << 20, kLargestKept = 256u << 20;

volatile LONG g_flag = 0;
HANDLE g_mapping = nullptr;
uint8_t* g_view = nullptr;
uint64_t g_bytes = 0;

// Clears a view (page aligned, `bytes` long) with stores that pass the caches:
// the bitmap's first writes come later, and a page of lines would only push
// other data out.
void Clear(uint8_t* view, size_t bytes) {
    const size_t whole = bytes & ~static_cast<size_t>(63);
    const __m128i zero = _mm_setzero_si128();
    for (size_t at = 0; at < whole; at += 64) {
        __m128i* p = reinterpret_cast<__m128i*>(view + at);
        _mm_stream_si128(p, zero);
        _mm_stream_si128(p + 1, zero);
        _mm_stream_si128(p + 2, zero);
        _mm_stream_si128(p + 3, zero);
    }
    _mm_sfence();
    memset(view + whole, 0, bytes - whole);
}

void CloseKept(HANDLE mapping, uint8_t* view) {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
}

}  // namespace

bool TakeKeptMapping(uint64_t bytes, HANDLE* mapping, uint8_t** view) {
    HANDLE m = nullptr;
    uint8_t* v = nullptr;
    bool fits = false;
    {
        FlagGuard guard(&g_flag);
        if (g_view) {
            fits = g_bytes >= bytes && g_bytes - bytes <= bytes / 8 + 0x10000;
            m = g_mapping;
            v = g_view;
            g_mapping = nullptr;
            g_view = nullptr;
            g_bytes = 0;
        }
    }
    if (!fits) {
        CloseKept(m, v);
        return false;
    }
    Clear(v, static_cast<size_t>(bytes));
    *mapping = m;
    *view = v;
    return true;
}

bool KeepMapping(HANDLE mapping, uint8_t* view) {
    MEMORY_BASIC_INFORMATION info;
    if (!mapping || !view || VirtualQuery(view, &info, sizeof info) != sizeof info || info.BaseAddress != view ||
        info.RegionSize < kSmallestKept || info.RegionSize > kLargestKept)
        return false;
    HANDLE oldMapping;
    uint8_t* oldView;
    {
        FlagGuard guard(&g_flag);
        oldMapping = g_mapping;
        oldView = g_view;
        g_mapping = mapping;
        g_view = view;
        g_bytes = info.RegionSize;
    }
    CloseKept(oldMapping, oldView);
    return true;
}

void DropKeptMapping() {
    HANDLE m;
    uint8_t* v;
    {
        FlagGuard guard(&g_flag);
        m = g_mapping;
        v = g_view;
        g_mapping = nullptr;
        g_view = nullptr;
        g_bytes = 0;
    }
    CloseKept(m, v);
}

void ReleasePlainMapping(HANDLE mapping, uint8_t* data, uint32_t alignment) {
    if (data && KeepMapping(mapping, data - alignment)) {
        KernelSeamCountFree(SEAM_MAPPING);
        return;
    }
    ReleaseMapping(mapping, data, alignment);
}
