// Capability calls, the four TWAIN containers and the supported-capabilities list.
#include "engine.h"

static const uint32_t kMaxItemType = TWTY_UNI512;

static uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static void WriteU16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void WriteU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Header sizes of the containers (2-byte packing).
enum : size_t { kArrayHeader = 6, kEnumHeader = 14, kOneValueHeader = 2, kRangeSize = 22 };

int32_t ParseContainer(uint32_t conType, const uint8_t* bytes, size_t size, ContainerView* view) {
    if (!bytes || !view || size < 2) return VS_INVALID_PARAM;
    ContainerView v;
    v.ConType = conType;
    v.Base = bytes;
    v.ItemType = ReadU16(bytes);
    v.ItemSize = TwainItemSize(v.ItemType);
    if (v.ItemSize == 0) return VS_INVALID_PARAM;
    size_t header = 0;
    switch (conType) {
        case TWON_ARRAY:
            if (size < kArrayHeader) return VS_INVALID_PARAM;
            v.NumItems = ReadU32(bytes + 2);
            header = kArrayHeader;
            break;
        case TWON_ENUMERATION:
            if (size < kEnumHeader) return VS_INVALID_PARAM;
            v.NumItems = ReadU32(bytes + 2);
            v.CurrentIndex = ReadU32(bytes + 6);
            v.DefaultIndex = ReadU32(bytes + 10);
            header = kEnumHeader;
            break;
        case TWON_ONEVALUE: {
            // Types up to FIX32 keep a 32-bit item; larger types the whole item.
            size_t item = v.ItemSize < 4 ? 4 : v.ItemSize;
            if (size < kOneValueHeader + item) return VS_INVALID_PARAM;
            v.NumItems = 1;
            v.Items = bytes + kOneValueHeader;
            *view = v;
            return VS_OK;
        }
        case TWON_RANGE:
            if (size < kRangeSize) return VS_INVALID_PARAM;
            v.Items = bytes + 2;
            *view = v;
            return VS_OK;
        default: return VS_INVALID_PARAM;
    }
    // Items of an array or enumeration must lie inside the block.
    uint64_t need = static_cast<uint64_t>(v.NumItems) * v.ItemSize + header;
    if (need > size) return VS_INVALID_PARAM;
    v.Items = bytes + header;
    *view = v;
    return VS_OK;
}

uint32_t RangeWord(const ContainerView& view, int index) { return ReadU32(view.Items + 4 * index); }

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------
HGLOBAL NewContainerBlock(size_t size, uint8_t** locked) {
    OwnedGlobal h(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size));
    uint8_t* p = h ? static_cast<uint8_t*>(GlobalLock(h.get())) : nullptr;
    if (!p) return nullptr;
    memset(p, 0, size);
    *locked = p;
    return h.release();
}

static int32_t NewContainer(TW_CAPABILITY* cap, size_t size, uint8_t** locked) {
    HGLOBAL h = NewContainerBlock(size, locked);
    if (!h) return VS_NO_MEMORY;
    cap->hContainer = h;
    return VS_OK;
}

static void DoneContainer(TW_CAPABILITY* cap) { GlobalUnlock(cap->hContainer); }

int32_t VORN_API MakeOneValue(TW_CAPABILITY* cap, uint32_t itemType, uintptr_t value) {
    if (!cap || itemType > kMaxItemType) return VS_INVALID_PARAM;
    uint32_t itemSize = TwainItemSize(itemType);
    size_t item = itemSize < 4 ? 4 : itemSize;
    uint8_t* p = nullptr;
    int32_t rc = NewContainer(cap, kOneValueHeader + item, &p);
    if (rc != VS_OK) return rc;
    WriteU16(p, static_cast<uint16_t>(itemType));
    if (itemType < TWTY_FIX32)
        WriteU32(p + 2, static_cast<uint32_t>(value));
    else if (value)
        memcpy(p + 2, reinterpret_cast<const void*>(value), itemSize);
    DoneContainer(cap);
    return VS_OK;
}

int32_t VORN_API MakeRange(TW_CAPABILITY* cap, uint32_t itemType, uint32_t minimum, uint32_t maximum, uint32_t step,
                           uint32_t defaultValue, uint32_t current) {
    if (!cap || itemType > kMaxItemType) return VS_INVALID_PARAM;
    uint8_t* p = nullptr;
    int32_t rc = NewContainer(cap, kRangeSize, &p);
    if (rc != VS_OK) return rc;
    WriteU16(p, static_cast<uint16_t>(itemType));
    const uint32_t words[5] = {minimum, maximum, step, defaultValue, current};
    memcpy(p + 2, words, sizeof(words));
    DoneContainer(cap);
    return VS_OK;
}

static int32_t MakeList(TW_CAPABILITY* cap, uint32_t itemType, uint32_t count, const void* items, bool enumeration,
                        uint32_t currentIndex, uint32_t defaultIndex) {
    if (!cap || itemType > kMaxItemType) return VS_INVALID_PARAM;
    uint64_t bytes = static_cast<uint64_t>(count) * TwainItemSize(itemType);
    uint64_t total = bytes + (enumeration ? 16 : 8);
    if (total > 0x7FFFFFFF) return VS_NO_MEMORY;
    uint8_t* p = nullptr;
    int32_t rc = NewContainer(cap, static_cast<size_t>(total), &p);
    if (rc != VS_OK) return rc;
    WriteU16(p, static_cast<uint16_t>(itemType));
    WriteU32(p + 2, count);
    size_t header = kArrayHeader;
    if (enumeration) {
        WriteU32(p + 6, currentIndex);
        WriteU32(p + 10, defaultIndex);
        header = kEnumHeader;
    }
    if (items && bytes) memcpy(p + header, items, static_cast<size_t>(bytes));
    DoneContainer(cap);
    return VS_OK;
}

int32_t VORN_API MakeArray(TW_CAPABILITY* cap, uint32_t itemType, uint32_t count, const void* items) {
    return MakeList(cap, itemType, count, items, false, 0, 0);
}

int32_t VORN_API MakeEnumeration(TW_CAPABILITY* cap, uint32_t itemType, uint32_t count, uint32_t currentIndex,
                                 uint32_t defaultIndex, const void* items) {
    return MakeList(cap, itemType, count, items, true, currentIndex, defaultIndex);
}

int32_t VORN_API FreeCapContainer(TW_CAPABILITY* cap) {
    if (!cap) return VS_INVALID_PARAM;
    DropContainer(cap);
    memset(cap, 0, sizeof(*cap));
    return VS_OK;
}

void FreeCapRecord(TW_CAPABILITY* cap) {
    if (!cap) return;
    DropContainer(cap);
    void* p = cap;
    FreeGlobalBlock(&p);
}

int32_t VORN_API GetContainerValue(const TW_CAPABILITY* cap, int32_t index, void** value) {
    if (!cap || !value || !cap->hContainer || index < V_VTWAIN_VALUE_STEPSIZE) return VS_INVALID_PARAM;
    GlobalView lock(cap->hContainer);
    ContainerView v;
    if (ParseContainer(cap->ConType, lock.data(), lock.size(), &v) != VS_OK) return VS_INVALID_PARAM;

    const uint8_t* from = nullptr;
    uint32_t length = 4;
    uint32_t field = 0;
    const bool list = v.ConType == TWON_ARRAY || v.ConType == TWON_ENUMERATION;
    if (index >= 0) {
        if (list) {
            if (static_cast<uint32_t>(index) >= v.NumItems) return VS_INVALID_PARAM;
            from = v.Items + static_cast<size_t>(index) * v.ItemSize;
            length = v.ItemSize;
        } else if (v.ConType == TWON_ONEVALUE && index == 0) {
            from = v.Items;
            length = v.ItemSize;
        } else {
            return VS_INVALID_PARAM;
        }
    } else {
        switch (index) {
            case V_VTWAIN_VALUE_COUNT:
                if (!list) return VS_INVALID_PARAM;
                field = v.NumItems;
                break;
            case V_VTWAIN_VALUE_CURRENT:
                if (v.ConType == TWON_ENUMERATION)
                    field = v.CurrentIndex;
                else if (v.ConType == TWON_RANGE)
                    field = RangeWord(v, 4);
                else
                    return VS_INVALID_PARAM;
                break;
            case V_VTWAIN_VALUE_DEFAULT:
                if (v.ConType == TWON_ENUMERATION)
                    field = v.DefaultIndex;
                else if (v.ConType == TWON_RANGE)
                    field = RangeWord(v, 3);
                else
                    return VS_INVALID_PARAM;
                break;
            default:  // minimum, maximum, step
                if (v.ConType != TWON_RANGE) return VS_INVALID_PARAM;
                field = RangeWord(v, -index - 4);
                break;
        }
    }
    void* out = AllocGlobalBlock(GMEM_MOVEABLE, length);
    if (!out) return VS_NO_MEMORY;
    if (from)
        memcpy(out, from, length);
    else
        memcpy(out, &field, 4);
    *value = out;
    return VS_OK;
}

// ---------------------------------------------------------------------------
// Value tests
// ---------------------------------------------------------------------------
int32_t IsCapInList(uint32_t id, const uint16_t* list, uint32_t count) {
    if (!list) return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (list[i] == static_cast<uint16_t>(id)) return 1;
    return 0;
}

// Reads an item of a testable type at its width; false for the other types.
static bool ReadTestable(uint32_t itemType, const uint8_t* p, int64_t* out) {
    switch (itemType) {
        case TWTY_INT8: *out = static_cast<int8_t>(p[0]); return true;
        case TWTY_UINT8: *out = p[0]; return true;
        case TWTY_INT16: *out = static_cast<int16_t>(ReadU16(p)); return true;
        case TWTY_UINT16:
        case TWTY_BOOL: *out = ReadU16(p); return true;
        case TWTY_INT32: *out = static_cast<int32_t>(ReadU32(p)); return true;
        case TWTY_UINT32: *out = ReadU32(p); return true;
        default: return false;
    }
}

// A 32-bit range word seen at the item type's width and sign.
static int64_t RangeValue(uint32_t itemType, uint32_t word) {
    uint8_t bytes[4];
    memcpy(bytes, &word, 4);
    int64_t v = 0;
    ReadTestable(itemType, bytes, &v);
    return v;
}

static int32_t RangeHolds(const ContainerView& v, int64_t value) {
    int64_t lo = RangeValue(v.ItemType, RangeWord(v, 0));
    int64_t hi = RangeValue(v.ItemType, RangeWord(v, 1));
    int64_t step = RangeValue(v.ItemType, RangeWord(v, 2));
    if (value < lo || value > hi) return 0;
    if (value == lo) return 1;
    if (step <= 0) return 0;  // no step: only the minimum is reachable
    return (value - lo) % step == 0 ? 1 : 0;
}

int32_t IsCapValueSupported(const CapValueRecord* record, const void* value) {
    if (!record || !value || !record->Container) return VS_INVALID_PARAM;
    const uint8_t* base = static_cast<const uint8_t*>(record->Container);
    HGLOBAL h = GlobalHandle(record->Container);
    size_t size = h ? GlobalSize(h) : 0;
    if (record->ConType < TWON_ARRAY || record->ConType > TWON_RANGE) return 0;
    ContainerView v;
    if (ParseContainer(record->ConType, base, size, &v) != VS_OK) return VS_INVALID_PARAM;
    int64_t wanted = 0;
    if (!ReadTestable(v.ItemType, static_cast<const uint8_t*>(value), &wanted)) return VS_INVALID_PARAM;
    if (v.ConType == TWON_RANGE) return RangeHolds(v, wanted);
    for (uint32_t i = 0; i < v.NumItems; ++i) {
        int64_t item = 0;
        ReadTestable(v.ItemType, v.Items + static_cast<size_t>(i) * v.ItemSize, &item);
        if (item == wanted) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Calls on the current source
// ---------------------------------------------------------------------------
int32_t TwainSession::SendCapSet(TW_CAPABILITY* cap, TW_UINT16 msg) {
    if (!cap || (msg != MSG_SET && msg != MSG_RESET)) return VS_INVALID_PARAM;
    return SendToSource(DG_CONTROL, DAT_CAPABILITY, msg, cap);
}

int32_t TwainSession::SendCapGet(TW_CAPABILITY* cap, TW_UINT16 msg) {
    if (!cap || (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT)) return VS_INVALID_PARAM;
    return SendToSource(DG_CONTROL, DAT_CAPABILITY, msg, cap);
}

int32_t VORN_API SetCap(TwainSession* session, TW_CAPABILITY* cap, uint32_t mode) {
    if (!session || !cap) return VS_INVALID_PARAM;
    switch (mode) {
        case V_VTWAIN_CAPABILITY_SET: return session->SendCapSet(cap, MSG_SET);
        case V_VTWAIN_CAPABILITY_RESET: return session->SendCapSet(cap, MSG_RESET);
        default: return VS_INVALID_PARAM;
    }
}

int32_t VORN_API GetCap(TwainSession* session, TW_CAPABILITY* cap, uint32_t mode) {
    if (!session || !cap) return VS_INVALID_PARAM;
    switch (mode) {
        case V_VTWAIN_CAPABILITY_GETCURRENT: return session->SendCapGet(cap, MSG_GETCURRENT);
        case V_VTWAIN_CAPABILITY_GETDEFAULT: return session->SendCapGet(cap, MSG_GETDEFAULT);
        case V_VTWAIN_CAPABILITY_GETVALUES: return session->SendCapGet(cap, MSG_GET);
        default: return VS_INVALID_PARAM;
    }
}

void FreeCapValueRecord(CapValueRecord* record) {
    if (!record) return;
    FreeLockedContainer(record->Container);
    void* p = record;
    FreeGlobalBlock(&p);
}

int32_t TwainSession::WrapCapAnswer(TW_CAPABILITY* cap, CapValueRecord** out, uint32_t structSize) {
    if (cap->ConType < TWON_ARRAY || cap->ConType > TWON_RANGE) {
        // Nobody else holds the answer's container.
        DropContainer(cap);
        return VS_FAIL;
    }
    void* locked = cap->hContainer ? GlobalLock(cap->hContainer) : nullptr;
    if (!locked) {
        DropContainer(cap);
        return VS_FAIL;
    }
    auto* record = static_cast<CapValueRecord*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(CapValueRecord)));
    if (!record) {
        FreeLockedContainer(locked);
        cap->hContainer = nullptr;
        return VS_NO_MEMORY;
    }
    record->StructSize = structSize;
    record->ConType = cap->ConType;
    record->Container = locked;  // the record holds the container now
    cap->hContainer = nullptr;
    *out = record;
    return VS_OK;
}

int32_t TwainSession::QueryCap(uint16_t id, TW_UINT16 msg, CapValueRecord** out, uint32_t structSize) {
    if (!out) return VS_INVALID_PARAM;
    CapContainer answer(id);
    int32_t rc = SendCapGet(&answer.cap, msg);
    if (rc != VS_OK) return rc;
    return WrapCapAnswer(&answer.cap, out, structSize);
}

int32_t TwainSession::GetCapValues(uint16_t id, CapValueRecord** out) {
    return QueryCap(id, MSG_GET, out, CAP_VALUE_RECORD_SIZE);
}

int32_t TwainSession::GetCapDefault(uint16_t id, CapValueRecord** out) { return QueryCap(id, MSG_GETDEFAULT, out, 0); }
int32_t TwainSession::GetCapCurrent(uint16_t id, CapValueRecord** out) { return QueryCap(id, MSG_GETCURRENT, out, 0); }

int32_t TwainSession::ResetCap(uint16_t id) {
    CapContainer answer(id);
    return SendCapSet(&answer.cap, MSG_RESET);
}

int32_t TwainSession::GetSupportedCaps(TW_CAPABILITY* cap, TW_UINT16 msg) {
    cap->Cap = CAP_SUPPORTEDCAPS;
    cap->ConType = TWON_ARRAY;
    cap->hContainer = nullptr;
    int32_t rc = SendCapGet(cap, msg);
    if (rc != VS_OK) {
        DropContainer(cap);
        return rc;
    }
    if (cap->Cap != CAP_SUPPORTEDCAPS || cap->ConType != TWON_ARRAY || !cap->hContainer) {
        DropContainer(cap);
        return VS_FAIL;
    }
    return VS_OK;
}

void TwainSession::FreeSupportedCapList() {
    if (SupportedCaps) {
        void* p = SupportedCaps;
        FreeGlobalBlock(&p);
    }
    SupportedCaps = nullptr;
    SupportedCapCount = 0;
}

// The u16 ids of a locked CAP_SUPPORTEDCAPS array, checked against its block.
static int32_t ViewIdList(GlobalView& lock, ContainerView* view) {
    if (!lock.data()) return VS_FAIL;
    if (ParseContainer(TWON_ARRAY, lock.data(), lock.size(), view) != VS_OK || view->ItemType != TWTY_UINT16)
        return VS_FAIL;
    return VS_OK;
}

int32_t TwainSession::ReadSupportedCapList(uint16_t** list, uint32_t* count) {
    if (!list || !count) return VS_INVALID_PARAM;
    FreeSupportedCapList();
    *list = nullptr;
    *count = 0;
    CapContainer supported(CAP_SUPPORTEDCAPS, TWON_ARRAY);
    // A refused query leaves no list (nothing counts as supported) and is no
    // failure; an answer that is no array of the list is one.
    if (SendCapGet(&supported.cap, MSG_GET) != VS_OK) return VS_OK;
    if (supported.cap.Cap != CAP_SUPPORTEDCAPS || supported.cap.ConType != TWON_ARRAY || !supported.cap.hContainer)
        return VS_FAIL;
    ContainerView v;
    {
        GlobalView lock(supported.cap.hContainer);
        if (ViewIdList(lock, &v) != VS_OK) return VS_FAIL;
        auto* ids = static_cast<uint16_t*>(AllocGlobalBlock(GMEM_MOVEABLE, v.NumItems * 2));
        if (!ids) return VS_NO_MEMORY;
        memcpy(ids, v.Items, v.NumItems * 2);
        SupportedCaps = ids;
        SupportedCapCount = v.NumItems;
    }
    *list = SupportedCaps;
    *count = SupportedCapCount;
    return VS_OK;
}

int32_t VORN_API ForEachSupportedCap(TwainSession* session, CapCallback callback, uint32_t getMode, uint32_t user) {
    if (!session || !callback) return VS_INVALID_PARAM;
    if (getMode != 0 && (getMode < V_VTWAIN_CAPABILITY_GETCURRENT || getMode > V_VTWAIN_CAPABILITY_GETVALUES))
        return VS_INVALID_PARAM;
    CapContainer list(CAP_SUPPORTEDCAPS, TWON_ARRAY);
    int32_t rc = session->GetSupportedCaps(&list.cap, MSG_GET);
    if (rc != VS_OK) return rc;
    GlobalView lock(list.cap.hContainer);
    ContainerView v;
    if (ViewIdList(lock, &v) != VS_OK) return VS_FAIL;
    for (uint32_t i = 0; i < v.NumItems; ++i) {
        uint16_t id = ReadU16(v.Items + 2 * i);
        if (getMode == 0) continue;
        auto* cap = static_cast<TW_CAPABILITY*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(TW_CAPABILITY)));
        if (!cap) return VS_NO_MEMORY;
        cap->Cap = id;
        cap->ConType = TWON_DONTCARE16;
        cap->hContainer = nullptr;
        if (GetCap(session, cap, getMode) != VS_OK) {
            FreeCapRecord(cap);
            cap = nullptr;
        }
        {
            CallbackScope inCallback(session->InCallback);
            rc = callback(session, id, cap, user);
        }
        if (rc == 2) return VS_OK;
        if (rc != VS_OK) return rc;
    }
    return VS_OK;
}
