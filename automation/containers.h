// TWAIN capability containers as the capability objects see them: layouts,
// one call's lock, and storing a converted value into an item.
#pragma once

#include "acquiro_private.h"

#include <string.h>

namespace vorn {

// Offset of item 0 in a container of the given type (one value and range: 2).
inline uint32_t FirstItemOffset(uint16_t conType) {
    return conType == TWON_ARRAY ? 6 : conType == TWON_ENUMERATION ? 14 : 2;
}

// Range fields: offsets of the five values in a TW_RANGE.
enum RangeField : uint32_t { RF_MIN = 2, RF_MAX = 6, RF_STEP = 10, RF_DEFAULT = 14, RF_CURRENT = 18 };

// A container locked for one call; every access is checked against its size.
class LockedContainer : public GlobalView {
public:
    explicit LockedContainer(HANDLE h) : GlobalView(static_cast<HGLOBAL>(h)) {}
    uint16_t ItemType() const {
        uint16_t t = 0;
        if (Holds(0, 2)) memcpy(&t, data(), 2);
        return t;
    }
    uint32_t Word(size_t offset) const {
        uint32_t w = 0;
        if (Holds(offset, 4)) memcpy(&w, data() + offset, 4);
        return w;
    }
    void SetWord(size_t offset, uint32_t w) {
        if (Holds(offset, 4)) memcpy(data() + offset, &w, 4);
    }
    // Offset of item i of an array or enumeration, or false past NumItems.
    bool ItemAt(uint16_t conType, long index, uint32_t* offset) const {
        if (index < 0 || static_cast<uint32_t>(index) >= Word(2)) return false;
        // In 64 bits: a count that does not fit the block must not wrap to an early item.
        const uint64_t at = FirstItemOffset(conType) + static_cast<uint64_t>(index) * TwainItemSize(ItemType());
        if (at > size()) return false;
        *offset = static_cast<uint32_t>(at);
        return Holds(*offset, TwainItemSize(ItemType()));
    }
};

// A value converted into an item of its own, apart from any container: reading
// the host's value may run host code (an object's default property) that
// changes or frees the container the item is meant for.
struct ConvertedItem {
    uint8_t bytes[1026] = {};
    bool any = false;  // false: a text that carries no string, which leaves the item as it was
};
int32_t ConvertValue(IVORNPolyval* value, uint16_t type, ConvertedItem* out);
// Copies a converted item to `at` (room bytes), as StoreValue stores it.
void PlaceItem(const ConvertedItem& item, uint16_t type, uint8_t* at, uint32_t room);

// Converts the value to an item of the type and stores it at `at` (room bytes):
// one, two or four bytes for types 0 to 6, the converted block for 7 to 14
// (a range field, room 4, takes only types 0 to 7). Answers the conversion's status.
int32_t StoreValue(IVORNPolyval* value, uint16_t type, uint8_t* at, uint32_t room);

// Converts the value into a zero-filled buffer of the item type's size
// (what the container builders take). Answers the conversion's status.
int32_t ValueToBuffer(IVORNPolyval* value, uint16_t type, uint8_t* buffer);

// Rebuilds an array or enumeration with its old header and zero items; the
// new container is in scratch on success.
int32_t RebuildList(HANDLE old, uint16_t cap, uint16_t conType, long type, long count, TW_CAPABILITY* scratch);

}  // namespace vorn
