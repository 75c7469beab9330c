#include "containers.h"

#include <vector>

namespace vorn {

int32_t ConvertValue(IVORNPolyval* value, uint16_t type, ConvertedItem* out) {
    uint32_t word = 0;
    void* item = &word;
    int32_t r = PolyvalToTwainItem(value, type, &item, nullptr);
    if (r != VS_OK) return r;
    const uint32_t size = TwainItemSize(type);
    if (type <= TWTY_BOOL) {
        memcpy(out->bytes, &word, size);
        out->any = true;
        return r;
    }
    if (item && item != &word) {  // types 7 to 14 come back in a block of their own
        memcpy(out->bytes, item, size);
        out->any = true;
        FreeGlobalBlock(&item);
    }
    return r;
}

void PlaceItem(const ConvertedItem& item, uint16_t type, uint8_t* at, uint32_t room) {
    if (!item.any) return;
    const uint32_t size = TwainItemSize(type);
    if (type <= TWTY_BOOL)
        memcpy(at, item.bytes, size < room ? size : room);
    else if (size <= room)
        memcpy(at, item.bytes, size);
}

int32_t StoreValue(IVORNPolyval* value, uint16_t type, uint8_t* at, uint32_t room) {
    ConvertedItem item;
    int32_t r = ConvertValue(value, type, &item);
    if (r == VS_OK) PlaceItem(item, type, at, room);
    return r;
}

int32_t ValueToBuffer(IVORNPolyval* value, uint16_t type, uint8_t* buffer) {
    return StoreValue(value, type, buffer, TwainItemSize(type));
}

int32_t RebuildList(HANDLE old, uint16_t cap, uint16_t conType, long type, long count, TW_CAPABILITY* scratch) {
    uint32_t current = 0, deflt = 0;
    {
        LockedContainer c(old);
        if (!c.data()) return VS_NO_MEMORY;
        if (type < 0) type = c.ItemType();
        if (count < 0) count = static_cast<long>(c.Word(2));
        current = c.Word(6);
        deflt = c.Word(10);
    }
    const uint32_t size = TwainItemSize(static_cast<uint32_t>(type));
    if (!size) return VS_INVALID_PARAM;
    if (static_cast<uint64_t>(count) * size > 0x10000000u) return VS_INVALID_PARAM;
    try {
        std::vector<uint8_t> zero(static_cast<size_t>(count) * size + 1, 0);
        *scratch = TW_CAPABILITY{cap, conType, nullptr};
        int32_t r = conType == TWON_ARRAY
                        ? MakeArray(scratch, static_cast<uint32_t>(type), static_cast<uint32_t>(count), zero.data())
                        : MakeEnumeration(scratch, static_cast<uint32_t>(type), static_cast<uint32_t>(count), current,
                                          deflt, zero.data());
        if (r != VS_OK) return r;
        return scratch->hContainer ? VS_OK : VS_NO_MEMORY;
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

}  // namespace vorn
