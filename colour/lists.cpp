// Depth change of bitmap lists: every page in place, with one shared palette
// for optimised kinds (the exact union of the page palettes when it fits,
// else one histogram over all pages) and one shared InverseColorTable, so
// the colour look-ups of one page serve the next.
#include "pixels.h"

#include <optional>

using namespace vorn::colour;

namespace {

// The page being converted as the list holds it: its storage is read in
// place, so a line or status callback that removes, replaces or frees it,
// or changes the list's length, stops the conversion with -2.
struct ListWatch {
    BitmapList list = nullptr;
    uint32_t index = 0, count = 0;
    BitmapRecord current{};
    std::optional<vorn::HeldLines> held;
    bool lost = false;
    StatusCallback status = nullptr;
    void* statusUser = nullptr;
    void Hold(uint32_t i, const BitmapRecord& page) {
        index = i;
        current = page;
        held.emplace(&current);
    }
    bool Kept() {
        uint32_t n = 0;
        if (lost || GetBitmapListCount(list, &n) != VS_OK || n != count ||
            GetBitmapListItem(list, index, &current, sizeof current) != VS_OK || !held->Kept())
            lost = true;
        return !lost;
    }
    static int32_t VORN_API Status(int32_t percent, void* user) {
        auto* w = static_cast<ListWatch*>(user);
        const int32_t rc = w->status(percent, w->statusUser);
        return rc == VS_OK && !w->Kept() ? VS_INVALID_BITMAP : rc;
    }
};

struct AdapterContext {
    uint32_t page;
    uint32_t line;
    ListLineCallback callback;
    void* userData;
    ListWatch* watch;
};

int32_t VORN_API ListLineCallbackAdapter(BitmapRecord* destination, uint8_t* line, uint32_t lineCount, void* context) {
    auto* a = static_cast<AdapterContext*>(context);
    const int32_t rc = a->callback(destination, line, a->page, a->line, lineCount, a->userData);
    a->line += lineCount;
    return rc == VS_OK && !a->watch->Kept() ? VS_INVALID_BITMAP : rc;
}

// True when an item before `index` holds the storage of `page`: a page the
// list holds twice, already converted through that item.
bool heldBefore(BitmapList list, uint32_t index, const BitmapRecord& page) {
    BitmapRecord earlier;
    for (uint32_t j = 0; j < index; ++j)
        if (GetBitmapListItem(list, j, &earlier, sizeof earlier) == VS_OK && vorn::SameStorage(earlier, page))
            return true;
    return false;
}

// The converted page stored into every later item that held it as it was.
void shareConverted(BitmapList list, uint32_t index, uint32_t pages, const BitmapRecord& was,
                    const BitmapRecord& converted) {
    BitmapRecord later;
    for (uint32_t k = index + 1; k < pages; ++k)
        if (GetBitmapListItem(list, k, &later, sizeof later) == VS_OK && vorn::SameStorage(later, was))
            SetBitmapListItem(list, k, &converted);
}

uint32_t* newTable() { return static_cast<uint32_t*>(KernelCalloc(INVERSE_TABLE_ENTRIES, sizeof(uint32_t))); }

bool isFixed(const RGBQUAD& q) { return !PALETTE_ENTRY_IS_FREE(q); }

}  // namespace

extern "C" {

int32_t VORN_API AppendUniqueColors(RGBQUAD* unionPalette, uint32_t* unionCount, const RGBQUAD* pagePalette,
                                    uint32_t pageColors, uint32_t capacity) {
    for (uint32_t i = 0; i < pageColors; ++i) {
        const RGBQUAD& c = pagePalette[i];
        bool present = false;
        for (uint32_t j = 0; j < *unionCount && !present; ++j) {
            const RGBQUAD& u = unionPalette[j];
            present = u.rgbRed == c.rgbRed && u.rgbGreen == c.rgbGreen && u.rgbBlue == c.rgbBlue;
        }
        if (present) continue;
        if (*unionCount >= capacity) return 0;
        unionPalette[(*unionCount)++] = c;
    }
    return 1;
}

int32_t VORN_API MergeListPalettes(BitmapList list, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                   uint32_t* unionMade) {
    if (!list || !palette || !colors || *colors == 0 || !unionMade) return VS_INVALID_PARAM;
    if (table) *table = nullptr;
    *unionMade = 1;
    uint32_t pages = 0;
    int32_t rc = GetBitmapListCount(list, &pages);
    if (rc != VS_OK) {
        *unionMade = 0;
        return rc;
    }
    BitmapRecord page;
    for (uint32_t i = 0; i < pages; ++i) {
        rc = GetBitmapListItem(list, i, &page, sizeof page);
        if (rc != VS_OK) {
            *unionMade = 0;
            return rc;
        }
        if (page.bitsPerPixel > 8) {
            *unionMade = 0;
            return VS_OK;
        }
    }
    memset(palette, 0, 256 * sizeof(RGBQUAD));
    uint32_t count = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        GetBitmapListItem(list, i, &page, sizeof page);
        // No index of a page reaches past entry 255.
        RGBQUAD own[256];
        const uint32_t n = GetBitmapPaletteEntries(&page, 0, page.colors < 256 ? page.colors : 256, own);
        if (!AppendUniqueColors(palette, &count, own, n, *colors)) {
            *unionMade = 0;
            return VS_OK;
        }
    }
    *colors = count;
    return VS_OK;
}

int32_t VORN_API CreateOptimizedListPalette(BitmapList list, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                            uint32_t* exact) {
    if (!palette || !colors || !exact) return VS_INVALID_PARAM;
    if (table) *table = nullptr;
    uint32_t pages = 0;
    int32_t rc = GetBitmapListCount(list, &pages);
    if (rc != VS_OK) return rc;
    if (pages == 0) return VS_INVALID_BITMAP;
    BitmapRecord page;
    if (pages == 1) {
        rc = GetBitmapListItem(list, 0, &page, sizeof page);
        if (rc != VS_OK) return rc;
        return CreateOptimizedPalette(&page, palette, colors, table, exact, 0);
    }
    uint32_t unionSize = *colors, made = 0;
    rc = MergeListPalettes(list, palette, &unionSize, nullptr, &made);
    if (rc != VS_OK) return rc;
    if (made) {
        // The fourth bytes are the pages' flags, not colour: cleared, so that
        // no entry of the shared palette reads as reserved or free.
        for (uint32_t i = 0; i < unionSize; ++i) palette[i].rgbReserved = 0;
        uint32_t* index = static_cast<uint32_t*>(KernelAlloc(unionSize * sizeof(uint32_t)));
        SortPaletteByColor(palette, index ? unionSize : 0, index);
        KernelFree(index);
        // The union holds every colour of every page: the shared palette is
        // trimmed to it, so no page gains colours it never had.
        *colors = unionSize;
        *exact = 0;
        return VS_OK;
    }
    *exact = 1;
    QuantizerContext q;
    rc = InitQuantizer(&q, palette, *colors, table, 0);
    if (rc != VS_OK) return rc;
    for (uint32_t i = 0; i < pages && rc == VS_OK; ++i) {
        rc = GetBitmapListItem(list, i, &page, sizeof page);
        if (rc == VS_OK) rc = AddBitmapToHistogram(&q, &page);
    }
    if (rc == VS_OK) rc = QuantizeHistogram(&q);
    FreeQuantizer(&q, rc == VS_OK ? 0 : 1);
    return rc;
}

int32_t VORN_API BuildSharedListPalette(BitmapList list, RGBQUAD* templatePalette, RGBQUAD* shared, uint32_t** table,
                                        uint32_t* colors, uint32_t keepStatic, HPALETTE logicalPalette) {
    if (!shared || !table || !colors) return VS_INVALID_PARAM;
    *table = nullptr;
    uint32_t n = *colors > 256 ? 256 : *colors;
    RGBQUAD work[256];
    memset(work, PALETTE_ENTRY_FREE, sizeof work);
    if (keepStatic) GetStaticSystemColors(work, n);
    RGBQUAD* importedRaw = nullptr;
    const RGBQUAD* tpl = templatePalette;
    if (logicalPalette && !templatePalette) {
        uint32_t want = n;
        const int32_t rc = ImportLogicalPalette(&importedRaw, logicalPalette, &want);
        if (rc != VS_OK) return rc;
        tpl = importedRaw;
    }
    const vorn::HeapBlock importedOwner = vorn::HeapBlock::Adopt(importedRaw);
    if (tpl)
        for (uint32_t i = 0; i < n; ++i)
            if (isFixed(tpl[i])) work[i] = tpl[i];
    const FreeEntries free = findFreeEntries(work, n);
    const uint32_t freeCount = free.count;
    memcpy(shared, work, n * sizeof(RGBQUAD));
    if (freeCount == 0) {
        // No entry left to optimise: share an empty table all the same, so no
        // table installed earlier for another palette answers for this one.
        *table = newTable();
        return *table ? VS_OK : VS_NO_MEMORY;
    }
    uint32_t found = freeCount, exact = 1;
    uint32_t* t = nullptr;
    const int32_t rc = CreateOptimizedListPalette(list, shared, &found, free.contiguous ? &t : nullptr, &exact);
    if (rc != VS_OK) return rc;
    if (!t) {
        t = newTable();
        if (!t) return VS_NO_MEMORY;
    } else {
        offsetTable(t, free.first);
    }
    for (uint32_t i = n, j = freeCount; i-- > 0;) {
        if (isFixed(work[i])) {
            shared[i] = work[i];
        } else {
            shared[i] = shared[--j];
            if (templatePalette) templatePalette[i] = shared[i];
        }
    }
    if (exact == 0 && found <= freeCount) n = trimmedCount(work, n, freeCount, found);
    *colors = n;
    *table = t;
    return VS_OK;
}

int32_t VORN_API ChangeBitmapListDepthEx(BitmapList list, int32_t bits, uint32_t flags, RGBQUAD* palette,
                                         HPALETTE logicalPalette, uint32_t colors, ListLineCallback callback,
                                         void* userData) {
    if (palette && logicalPalette) return VS_INVALID_PARAM;
    uint32_t pages = 0;
    int32_t rc = GetBitmapListCount(list, &pages);
    if (rc != VS_OK) return rc;
    if (bits >= 1 && bits <= 8) {
        if (colors == 0 || colors > (1u << bits)) colors = 1u << bits;
    } else if (!(bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64)) {
        return VS_INVALID_PARAM;
    }
    RGBQUAD shared[256];
    uint32_t* table = nullptr;
    if (bits <= 8) {
        flags &= ~uint32_t(DF_GRAY);
        const uint32_t kind = flags & 0x37F;
        if (kind == 0 || kind == 2 || kind == 8 || kind == 10) {
            rc = BuildSharedListPalette(list, palette, shared, &table, &colors, flags & PK_STATIC_COLOURS,
                                        logicalPalette);
            if (rc != VS_OK) return rc;
            flags = (flags & ~0x3FFu) | PK_GIVEN | PK_THREAD_TABLE;
            palette = shared;
            logicalPalette = nullptr;
        } else if (kind == PK_GIVEN || kind == PK_LOGICAL) {
            table = newTable();
            if (!table) return VS_NO_MEMORY;
            flags |= PK_THREAD_TABLE;
        }
    }
    uint32_t* previous = nullptr;
    if (table) previous = SetThreadColorTable(table);
    ListWatch watch;
    watch.list = list;
    watch.count = pages;
    AdapterContext adapter{0, 0, callback, userData, &watch};
    for (uint32_t i = 0; i < pages; ++i) {
        BitmapRecord page;
        rc = GetBitmapListItem(list, i, &page, sizeof page);
        if (rc != VS_OK) break;
        // Converting it again would read the storage its first conversion freed.
        if (heldBefore(list, i, page)) continue;
        const BitmapRecord was = page;
        adapter.page = i;
        adapter.line = 0;
        watch.Hold(i, page);
        // The thread's callback as it is now: one that an earlier page's
        // callback installed stays in force, wrapped for this page.
        watch.status = GetStatusCallback(&watch.statusUser);
        if (watch.status) SetStatusCallback(&ListWatch::Status, &watch, nullptr, nullptr);
        rc = ChangeBitmapDepthWorker(&page, &page, sizeof page, bits, flags, palette, colors, logicalPalette,
                                     callback ? ListLineCallbackAdapter : nullptr, &adapter);
        if (watch.status) vorn::Unwatch(&ListWatch::Status, &watch, watch.status, watch.statusUser);
        if (watch.lost) break;  // the list's page is no longer the one converted
        SetBitmapListItem(list, i, &page);
        if (rc != VS_OK) break;
        shareConverted(list, i, pages, was, page);
    }
    if (table) {
        SetThreadColorTable(previous);
        KernelFree(table);
    }
    return rc;
}

int32_t VORN_API ChangeBitmapListDepth(BitmapList list, int32_t bits, uint32_t flags, RGBQUAD* palette,
                                       HPALETTE logicalPalette, uint32_t colors) {
    return ChangeBitmapListDepthEx(list, bits, flags, palette, logicalPalette, colors, nullptr, nullptr);
}

}  // extern "C"
