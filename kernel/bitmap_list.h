// Lists of bitmap records held by value: the pages of a multi-page image.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// A list is a movable global block holding a BitmapListHeader, locked for
// the life of the list. Items are 164-byte copies of bitmap records: the list
// owns its array, and an item's storage is freed only where an operation says
// so. Every operation answers -13 for a null handle.
typedef HGLOBAL BitmapList;

struct BitmapListHeader {
    uint32_t count;       // 0  items
    BitmapRecord* items;  // 4  global array of count records; null when empty
};

int32_t VORN_API CreateBitmapList(BitmapList* list);
int32_t VORN_API GetBitmapListCount(BitmapList list, uint32_t* count);
// The item's 164 bytes: the caller then shares the item's storage.
int32_t VORN_API GetBitmapListItem(BitmapList list, uint32_t index, BitmapRecord* record, uint32_t structSize);
// Overwrites the item (zeros for a null record); the old item is not freed.
int32_t VORN_API SetBitmapListItem(BitmapList list, uint32_t index, const BitmapRecord* record);
// Inserts at index, or appends when index is at or beyond the count.
int32_t VORN_API InsertBitmapListItem(BitmapList list, uint32_t index, const BitmapRecord* record);
// Takes an item out; with a record the caller owns its storage afterwards.
int32_t VORN_API RemoveBitmapListItem(BitmapList list, uint32_t index, BitmapRecord* record);
// Removes and frees up to count items from first.
int32_t VORN_API DeleteBitmapListItems(BitmapList list, uint32_t first, uint32_t count);
// Frees every item's storage, the array and the list, empty items included.
int32_t VORN_API DestroyBitmapList(BitmapList list);
// A new list of deep copies of up to count items from first.
int32_t VORN_API CopyBitmapListItems(BitmapList* copy, BitmapList list, uint32_t first, uint32_t count);
// A new list that takes up to count items from first, with their storage.
int32_t VORN_API ExtractBitmapListItems(BitmapList* extract, BitmapList list, uint32_t first, uint32_t count);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(BitmapListHeader) == 8, "BitmapListHeader layout");
static_assert(offsetof(BitmapListHeader, items) == 4, "");
#endif
