// Bitmap lists: an 8-byte header in a locked movable global block and a
// global array of 164-byte records. The count and the array change only once
// the memory they need has been obtained.
#include "bitmap_list.h"

#include <string.h>

#include <algorithm>

#include "kernel_internal.h"
#include "owners.h"

namespace {

constexpr uint32_t kItem = BITMAP_RECORD_SIZE;

// The header of a list; the block stays locked for the life of the list.
BitmapListHeader* HeaderOf(BitmapList list) {
    if (!list) return nullptr;
    auto* h = static_cast<BitmapListHeader*>(GlobalLock(list));
    if (h) GlobalUnlock(list);
    return h;
}

// Arrays of this many items or more keep room: grown one item at a time, a
// long list would be copied again at each insertion.
constexpr uint32_t kRoomyItems = 65536 / kItem;

// Items the array has room for.
uint32_t RoomOf(const BitmapListHeader* h) {
    return h->items ? uint32_t(GlobalSize(GlobalHandle(h->items)) / kItem) : 0;
}

// Resizes the array to n items (n > 0); false leaves the old array in place.
bool ResizeItems(BitmapListHeader* h, uint32_t n) {
    if (uint64_t(n) * kItem > 0xFFFFFFFFull) return false;
    auto* a = static_cast<BitmapRecord*>(GlobalReAllocPtr(h->items, n * kItem));
    if (!a) return false;
    h->items = a;
    return true;
}

// Room for n items: a small array is resized to exactly n; a large one
// keeps its room, and one that must grow grows by an eighth at least (just n
// when that much cannot be had).
bool ReserveItems(BitmapListHeader* h, uint32_t n) {
    const uint32_t room = RoomOf(h);
    if (room >= kRoomyItems) {
        if (n <= room) return true;
        const uint32_t roomy = room + room / 8;
        if (roomy > n && ResizeItems(h, roomy)) return true;
    }
    return ResizeItems(h, n);
}

// After removals: frees the array at count 0, else gives back what it can.
// A large array keeps its room until a quarter of it is spare.
void ShrinkItems(BitmapListHeader* h) {
    if (h->count == 0) {
        GlobalFreePtr(h->items);
        h->items = nullptr;
        return;
    }
    const uint32_t room = RoomOf(h);
    if (h->count >= kRoomyItems && uint64_t(room - h->count) * 4 <= room) return;
    ResizeItems(h, h->count);  // a failed shrink keeps the larger array
}

// The items [first, first + n) of a range request, cut to what exists.
uint32_t RangeCount(const BitmapListHeader* h, uint32_t first, uint32_t n) {
    const uint32_t left = h->count - first;
    return n < left ? n : left;
}

// What another item still held shares with an item about to be freed.
enum : uint8_t { kSharedPalette = 1, kSharedRegion = 2, kSharedOverlays = 4, kSharedStorage = 8 };

// Lets go of what `shared` marks, then frees the item.
void FreeMarked(BitmapRecord* item, uint8_t shared) {
    if (shared & kSharedPalette) item->palette = nullptr;
    if (shared & kSharedRegion) item->region = nullptr;
    if (shared & kSharedOverlays) item->overlays = nullptr;
    if (shared & kSharedStorage) item->flags &= ~static_cast<uint32_t>(BF_ALLOCATED);
    FreeBitmap(item);
}

// One thing an item holds, as a sortable key (0: nothing) and its index.
struct Held {
    uint64_t key;
    uint32_t index;
    bool operator<(const Held& o) const { return key != o.key ? key < o.key : index < o.index; }
};

uint64_t KeyOf(const BitmapRecord& r, uint8_t what) {
    switch (what) {
        case kSharedPalette: return uintptr_t(r.palette);
        case kSharedRegion: return uintptr_t(r.region);
        case kSharedOverlays: return uintptr_t(r.overlays);
        default:
            // The identity vorn::SameStorage compares: the storage handle, or
            // the data of storage without one.
            if (!(r.flags & BF_ALLOCATED)) return 0;
            if (r.storageHandle) return (uint64_t(1) << 32) | r.storageHandle;
            return uintptr_t(r.data);
    }
}

// Frees items [first, end) of the n in `items`, in order, each except what a
// record still held names too: one outside the range or later in it (the
// same page inserted twice goes with the last item that names it). Sorting
// what the items hold finds the sharers in n log n; without the memory for
// that, each item is compared with every one still held.
void FreeRange(BitmapRecord* items, uint32_t n, uint32_t first, uint32_t end) {
    if (first >= end) return;
    const auto held = [&](uint32_t k) { return items[k].structSize == BITMAP_RECORD_SIZE; };
    vorn::HeapBlock marks(n), sorted(n > 0xFFFFFFFFu / sizeof(Held) ? 0 : n * uint32_t(sizeof(Held)));
    if (!marks.get() || !sorted.get()) {
        for (uint32_t i = first; i < end; ++i) {
            BitmapRecord* item = &items[i];
            for (uint32_t k = 0; k < n; ++k)
                if ((k < first || k > i) && held(k)) vorn::LetGoOfShared(item, items[k]);
            FreeBitmap(item);
        }
        return;
    }
    auto* mark = static_cast<uint8_t*>(marks.get());
    auto* by = static_cast<Held*>(sorted.get());
    memset(mark, 0, n);
    for (uint8_t what : {kSharedPalette, kSharedRegion, kSharedOverlays, kSharedStorage}) {
        uint32_t m = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t key = held(k) || (k >= first && k < end) ? KeyOf(items[k], what) : 0;
            if (key) by[m++] = {key, k};
        }
        std::sort(by, by + m);
        for (uint32_t a = 0, b; a < m; a = b) {
            for (b = a + 1; b < m && by[b].key == by[a].key;) ++b;
            // Within a run the indices ascend: an item before the range is
            // held, and the reverse walk knows whether a later one is.
            const bool before = by[a].index < first;
            bool later = false;
            for (uint32_t r = b; r-- > a;) {
                const uint32_t i = by[r].index;
                if (i >= first && i < end && (before || later)) mark[i] |= what;
                later = later || held(i);
            }
        }
    }
    for (uint32_t i = first; i < end; ++i) FreeMarked(&items[i], mark[i]);
}

}  // namespace

extern "C" {

int32_t VORN_API CreateBitmapList(BitmapList* list) {
    if (!list) return VS_INVALID_PARAM;
    *list = nullptr;
    void* p = GlobalAllocPtr(sizeof(BitmapListHeader), 1);
    if (!p) return VS_NO_MEMORY;
    *list = GlobalHandle(p);
    return VS_OK;
}

int32_t VORN_API GetBitmapListCount(BitmapList list, uint32_t* count) {
    const BitmapListHeader* h = HeaderOf(list);
    if (!h || !count) return VS_INVALID_PARAM;
    *count = h->count;
    return VS_OK;
}

int32_t VORN_API GetBitmapListItem(BitmapList list, uint32_t index, BitmapRecord* record, uint32_t structSize) {
    const BitmapListHeader* h = HeaderOf(list);
    if (!h || !record || index >= h->count) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    memcpy(record, &h->items[index], kItem);
    return VS_OK;
}

int32_t VORN_API SetBitmapListItem(BitmapList list, uint32_t index, const BitmapRecord* record) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h || index >= h->count) return VS_INVALID_PARAM;
    if (record && record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (record)
        memcpy(&h->items[index], record, kItem);
    else
        memset(&h->items[index], 0, kItem);
    return VS_OK;
}

int32_t VORN_API InsertBitmapListItem(BitmapList list, uint32_t index, const BitmapRecord* record) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h) return VS_INVALID_PARAM;
    if (record && record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!ReserveItems(h, h->count + 1)) return VS_NO_MEMORY;
    const uint32_t at = index < h->count ? index : h->count;
    memmove(&h->items[at + 1], &h->items[at], size_t(h->count - at) * kItem);
    if (record)
        memcpy(&h->items[at], record, kItem);
    else
        memset(&h->items[at], 0, kItem);
    h->count++;
    return VS_OK;
}

int32_t VORN_API RemoveBitmapListItem(BitmapList list, uint32_t index, BitmapRecord* record) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h || !h->items || index >= h->count) return VS_INVALID_PARAM;
    if (record) {
        memcpy(record, &h->items[index], kItem);
        if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    }
    memmove(&h->items[index], &h->items[index + 1], size_t(h->count - index - 1) * kItem);
    h->count--;
    ShrinkItems(h);
    return VS_OK;
}

int32_t VORN_API DeleteBitmapListItems(BitmapList list, uint32_t first, uint32_t count) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h || first >= h->count || count == 0) return VS_INVALID_PARAM;
    // The items go as removals one by one would take them: up to the first
    // without the size word, which stops the deletion.
    const uint32_t n = RangeCount(h, first, count);
    uint32_t gone = 0;
    while (gone < n && h->items[first + gone].structSize == BITMAP_RECORD_SIZE) ++gone;
    if (gone) {
        FreeRange(h->items, h->count, first, first + gone);
        memmove(&h->items[first], &h->items[first + gone], size_t(h->count - first - gone) * kItem);
        h->count -= gone;
        ShrinkItems(h);
    }
    return gone < n ? VS_BAD_STRUCT_SIZE : VS_OK;
}

int32_t VORN_API DestroyBitmapList(BitmapList list) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h) return VS_INVALID_PARAM;
    // Every item is freed, also past an empty one (FreeBitmap passes over
    // records without the size word), so no page's storage outlives its list;
    // a page held by several items is freed with the last of them.
    FreeRange(h->items, h->count, 0, h->count);
    GlobalFreePtr(h->items);
    GlobalFreePtr(h);
    return VS_OK;
}

int32_t VORN_API CopyBitmapListItems(BitmapList* copy, BitmapList list, uint32_t first, uint32_t count) {
    const BitmapListHeader* h = HeaderOf(list);
    if (!h || !copy || first >= h->count || count == 0) return VS_INVALID_PARAM;
    *copy = nullptr;
    BitmapList fresh = nullptr;
    int32_t rc = CreateBitmapList(&fresh);
    if (rc != VS_OK) return rc;
    const uint32_t n = RangeCount(h, first, count);
    for (uint32_t i = 0; i < n && rc == VS_OK; ++i) {
        BitmapRecord item{};
        rc = CopyBitmap(&item, &h->items[first + i], BITMAP_RECORD_SIZE);
        if (rc != VS_OK) break;
        rc = InsertBitmapListItem(fresh, UINT32_MAX, &item);
        if (rc != VS_OK) FreeBitmap(&item);
    }
    if (rc != VS_OK) {
        DestroyBitmapList(fresh);
        return rc;
    }
    *copy = fresh;
    return VS_OK;
}

int32_t VORN_API ExtractBitmapListItems(BitmapList* extract, BitmapList list, uint32_t first, uint32_t count) {
    BitmapListHeader* h = HeaderOf(list);
    if (!h || !extract || first >= h->count || count == 0) return VS_INVALID_PARAM;
    *extract = nullptr;
    BitmapList fresh = nullptr;
    int32_t rc = CreateBitmapList(&fresh);
    if (rc != VS_OK) return rc;
    BitmapListHeader* out = HeaderOf(fresh);
    const uint32_t n = RangeCount(h, first, count);
    if (!ResizeItems(out, n)) {
        DestroyBitmapList(fresh);
        return VS_NO_MEMORY;
    }
    memcpy(out->items, &h->items[first], size_t(n) * kItem);
    out->count = n;
    memmove(&h->items[first], &h->items[first + n], size_t(h->count - first - n) * kItem);
    h->count -= n;
    ShrinkItems(h);
    *extract = fresh;
    return VS_OK;
}

}  // extern "C"
