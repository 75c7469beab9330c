// One page-file mapping of plain storage kept after its bitmap is freed, for
// the next bitmap of about its size. A fresh mapping takes each of its pages
// at the first write, at a few microseconds a page (a 300 dpi A4 page in
// colour is some 6400 pages); a kept one is only cleared, and not even that
// for a taker that writes every byte (AllocateBitmapUncleared). Only large
// mappings are kept, only one, and a mapping of the paging file that does not
// take it (another size, tiles, strips) lets it go before it is made.
#include "kernel_internal.h"
#include "kernel_seam.h"

#include <emmintrin.h>
#include <string.h>

namespace {

constexpr uint64_t kSmallestKept = 4u << 20, kLargestKept = 256u << 20;

struct Kept {
    HANDLE mapping;
    uint8_t* view;
    uint64_t bytes;  // the view's size
};

volatile LONG g_flag = 0;
Kept g_kept = {};
thread_local bool t_uncleared = false;

// Puts `next` in the slot and returns what it held.
Kept Exchange(const Kept& next) {
    FlagGuard guard(&g_flag);
    const Kept old = g_kept;
    g_kept = next;
    return old;
}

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

void Close(const Kept& k) {
    if (k.view) {
        UnmapViewOfFile(k.view);
        CountUnmappedView();
    }
    if (k.mapping) CloseHandle(k.mapping);
}

}  // namespace

bool TakeKeptMapping(uint64_t bytes, HANDLE* mapping, uint8_t** view) {
    const Kept k = Exchange({});
    if (!k.view) return false;
    if (k.bytes < bytes || k.bytes - bytes > bytes / 8 + 0x10000) {
        Close(k);
        return false;
    }
    if (!t_uncleared) Clear(k.view, static_cast<size_t>(bytes));
    *mapping = k.mapping;
    *view = k.view;
    return true;
}

int32_t VORN_API AllocateBitmapUncleared(BitmapRecord* record, uint32_t memoryType) {
    const bool was = t_uncleared;
    t_uncleared = true;
    const int32_t rc = AllocateBitmap(record, memoryType);
    t_uncleared = was;
    return rc;
}

bool KeepMapping(HANDLE mapping, uint8_t* view) {
    MEMORY_BASIC_INFORMATION info;
    if (!mapping || !view || VirtualQuery(view, &info, sizeof info) != sizeof info || info.BaseAddress != view ||
        info.RegionSize < kSmallestKept || info.RegionSize > kLargestKept)
        return false;
    Close(Exchange({mapping, view, info.RegionSize}));
    return true;
}

bool DropKeptMapping() {
    const Kept k = Exchange({});
    Close(k);
    return k.view != nullptr;
}

void ReleasePlainMapping(HANDLE mapping, uint8_t* data, uint32_t alignment) {
    if (data && KeepMapping(mapping, data - alignment)) {
        KernelSeamCountFree(SEAM_MAPPING);
        return;
    }
    ReleaseMapping(mapping, data, alignment);
}
