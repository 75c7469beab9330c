// VORNAcquiroCapability: the first-generation capability object. It owns one
// TW_CAPABILITY and its container (unlocked between calls) and shows it through
// ICapability and the four container interfaces; values cross as Polyval objects.
#include "containers.h"

namespace vorn {

namespace {

// A host first sets ConType, which allocates a zeroed container of that type, then sets the item
// type or item count, then reads and writes values. Each container method passes Preamble, locks
// the container for its own duration and checks that the bytes it needs lie inside it. Changing
// the type or count of a list, or the type of a single value, builds a second container and swaps
// it in only on success, so a failed call leaves the old one in place.
class Capability : public comlib::ObjectRoot,
                   public ICapability,
                   public ICapabilityOneValue,
                   public ICapabilityEnumeration,
                   public ICapabilityArray,
                   public ICapabilityRange {
public:
    COMLIB_IUNKNOWN
    HRESULT FinalConstruct() override {
        // May be null, and construction still succeeds: the value getters then answer
        // VS_NO_MEMORY, while puts and the plain number properties work without it.
        value_ = CreatePolyval();
        return S_OK;
    }
    ~Capability() { FreeContainer(); }
    // Each base has its own vtable pointer at its own place in the object, so the cast decides the
    // address returned; a plain this would hand out the wrong interface.
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_ICapability)) return static_cast<ICapability*>(this);
        if (IsEqualIID(iid, IID_ICapabilityOneValue)) return static_cast<ICapabilityOneValue*>(this);
        if (IsEqualIID(iid, IID_ICapabilityEnumeration)) return static_cast<ICapabilityEnumeration*>(this);
        if (IsEqualIID(iid, IID_ICapabilityArray)) return static_cast<ICapabilityArray*>(this);
        if (IsEqualIID(iid, IID_ICapabilityRange)) return static_cast<ICapabilityRange*>(this);
        return nullptr;
    }

    // -- ICapability ------------------------------------------------------------
    STDMETHODIMP get_ConType(short* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<short>(cap_.ConType);
        return Raise(VS_OK);
    }
    STDMETHODIMP put_ConType(short v) override {
        // The property is signed but container types are unsigned: -1 arrives as 0xFFFF, which the
        // test below takes, like 255, as a request for no container.
        const uint16_t t = static_cast<uint16_t>(v);
        cap_.ConType = t;  // stored first, whatever it is
        if (t == 0xFFFF || t == 255) {
            FreeContainer();
            return Raise(VS_OK);
        }
        // Packed TWAIN layouts: a 2-byte item type, then for an array a 4-byte count and 1 item
        // byte (7), for an enumeration two more 4-byte indexes (15), for a single value 4 bytes
        // (6), and for a range five 4-byte fields (22).
        const SIZE_T bytes = t == TWON_ARRAY         ? 7
                             : t == TWON_ENUMERATION ? 15
                             : t == TWON_ONEVALUE    ? 6
                             : t == TWON_RANGE       ? 22
                                                     : 0;
        // The old container is kept here, but since ConType has already changed to a type no
        // container method asks for, Preamble refuses them all until a supported type is set.
        if (!bytes) return Raise(VS_INVALID_PARAM);
        FreeContainer();
        // Zero filling makes the new container readable at once: its item type is 0 (TWTY_INT8)
        // and a list has a count of 0. Setting the same ConType again also lands here and discards
        // the values held.
        cap_.hContainer = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        return Raise(cap_.hContainer ? VS_OK : VS_NO_MEMORY);
    }
    STDMETHODIMP get_Capability(short* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<short>(cap_.Cap);
        return Raise(VS_OK);
    }
    STDMETHODIMP put_Capability(short v) override {
        cap_.Cap = static_cast<uint16_t>(v);
        return Raise(VS_OK);
    }
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        *v = enableErrors_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL v) override {
        // Kept as given, so VARIANT_TRUE is stored as -1; the getter turns a nonzero value back
        // into VARIANT_TRUE.
        enableErrors_ = v;
        return S_OK;
    }

    // -- one value ----------------------------------------------------------------
    STDMETHODIMP get_OneValItemType(short* v) override { return ItemType(TWON_ONEVALUE, v); }
    STDMETHODIMP put_OneValItemType(short t) override {
        int32_t r = Preamble(TWON_ONEVALUE);
        if (r != VS_OK) return Raise(r);
        if (t < 0 || t > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
        uint8_t zero[1026] = {};
        TW_CAPABILITY scratch{cap_.Cap, TWON_ONEVALUE, nullptr};
        // Types up to TWTY_BOOL pass the value itself, here 0; the later ones, such as frames and
        // strings, pass the address of the zeros. Either way the new type starts from a zero value
        // and the previous value is not converted.
        r = MakeOneValue(&scratch, static_cast<uint32_t>(t), t <= TWTY_BOOL ? 0 : reinterpret_cast<uintptr_t>(zero));
        if (r != VS_OK || !scratch.hContainer) return Raise(r != VS_OK ? VS_NO_MEMORY : VS_NO_MEMORY);
        Replace(scratch.hContainer);
        return Raise(VS_OK);
    }
    // Offset 2 is just past the item type, where the value of this container starts.
    STDMETHODIMP get_OneValCapValue(IVORNPolyval** v) override { return GetAt(TWON_ONEVALUE, 2, v); }
    STDMETHODIMP put_OneValCapValue(IVORNPolyval* v) override { return PutAt(TWON_ONEVALUE, 2, false, v); }

    // -- enumeration --------------------------------------------------------------
    STDMETHODIMP get_EnumItemType(short* v) override { return ItemType(TWON_ENUMERATION, v); }
    // The cast keeps a put of -1 from meaning "keep the type" in Rebuild: it becomes 65535, which
    // is above TWTY_UNI512 and is refused.
    STDMETHODIMP put_EnumItemType(short v) override { return Rebuild(TWON_ENUMERATION, static_cast<uint16_t>(v), -1); }
    STDMETHODIMP get_EnumCapValue(long i, IVORNPolyval** v) override { return GetIndexed(TWON_ENUMERATION, i, v); }
    STDMETHODIMP put_EnumCapValue(long i, IVORNPolyval* v) override { return PutIndexed(TWON_ENUMERATION, i, v); }
    // In an enumeration the count is at byte 2, the current index at 6 and the default index at
    // 10; the items follow from 14.
    STDMETHODIMP get_EnumNumOfItems(long* v) override { return GetWord(TWON_ENUMERATION, 2, v); }
    STDMETHODIMP put_EnumNumOfItems(long n) override {
        int32_t r = Preamble(TWON_ENUMERATION);  // the container type is tested first
        if (r != VS_OK) return Raise(r);
        // Needed before Rebuild, which would read a count of -1 as "keep the old count" and report
        // success.
        if (n < 0) return Raise(VS_INVALID_PARAM);
        return Rebuild(TWON_ENUMERATION, -1, n);
    }
    STDMETHODIMP get_EnumCurrentIndex(long* v) override { return GetWord(TWON_ENUMERATION, 6, v); }
    STDMETHODIMP put_EnumCurrentIndex(long v) override { return PutWord(TWON_ENUMERATION, 6, v); }
    STDMETHODIMP get_EnumDefaultIndex(long* v) override { return GetWord(TWON_ENUMERATION, 10, v); }
    STDMETHODIMP put_EnumDefaultIndex(long v) override { return PutWord(TWON_ENUMERATION, 10, v); }

    // -- array --------------------------------------------------------------------
    STDMETHODIMP get_ArrayItemType(short* v) override { return ItemType(TWON_ARRAY, v); }
    STDMETHODIMP put_ArrayItemType(short v) override { return Rebuild(TWON_ARRAY, static_cast<uint16_t>(v), -1); }
    STDMETHODIMP get_ArrayCapValue(long i, IVORNPolyval** v) override { return GetIndexed(TWON_ARRAY, i, v); }
    STDMETHODIMP put_ArrayCapValue(long i, IVORNPolyval* v) override { return PutIndexed(TWON_ARRAY, i, v); }
    // An array has no index fields, so its items start right after this count, at byte 6.
    STDMETHODIMP get_ArrayNumOfItems(long* v) override { return GetWord(TWON_ARRAY, 2, v); }
    STDMETHODIMP put_ArrayNumOfItems(long n) override {
        int32_t r = Preamble(TWON_ARRAY);  // the container type is tested first
        if (r != VS_OK) return Raise(r);
        if (n < 0) return Raise(VS_INVALID_PARAM);
        return Rebuild(TWON_ARRAY, -1, n);
    }

    // -- range --------------------------------------------------------------------
    STDMETHODIMP get_RangeItemType(short* v) override { return ItemType(TWON_RANGE, v); }
    STDMETHODIMP put_RangeItemType(short v) override {
        int32_t r = Preamble(TWON_RANGE);
        if (r != VS_OK) return Raise(r);
        LockedContainer c(cap_.hContainer);
        if (!c.Holds(0, 2)) return Raise(VS_NO_MEMORY);
        const uint16_t t = static_cast<uint16_t>(v);
        // Only the type word changes; the five range fields keep their bytes and are read as the
        // new type from then on. A TW_FIX32 of 1.0 (Whole 1, Frac 0), for example, has the bytes
        // of a TWTY_UINT32 of 1. A host therefore sets the type before the fields.
        memcpy(c.data(), &t, 2);
        return Raise(VS_OK);
    }
    STDMETHODIMP get_RangeCurrentValue(IVORNPolyval** v) override { return GetAt(TWON_RANGE, RF_CURRENT, v); }
    // The true marks a range field, which takes 4 bytes whatever the item type.
    STDMETHODIMP put_RangeCurrentValue(IVORNPolyval* v) override { return PutAt(TWON_RANGE, RF_CURRENT, true, v); }
    STDMETHODIMP get_RangeDefaultValue(IVORNPolyval** v) override { return GetAt(TWON_RANGE, RF_DEFAULT, v); }
    STDMETHODIMP put_RangeDefaultValue(IVORNPolyval* v) override { return PutAt(TWON_RANGE, RF_DEFAULT, true, v); }
    STDMETHODIMP get_RangeMinimumValue(IVORNPolyval** v) override { return GetAt(TWON_RANGE, RF_MIN, v); }
    STDMETHODIMP put_RangeMinimumValue(IVORNPolyval* v) override { return PutAt(TWON_RANGE, RF_MIN, true, v); }
    STDMETHODIMP get_RangeMaximumValue(IVORNPolyval** v) override { return GetAt(TWON_RANGE, RF_MAX, v); }
    STDMETHODIMP put_RangeMaximumValue(IVORNPolyval* v) override { return PutAt(TWON_RANGE, RF_MAX, true, v); }
    STDMETHODIMP get_RangeStepSize(IVORNPolyval** v) override { return GetAt(TWON_RANGE, RF_STEP, v); }
    STDMETHODIMP put_RangeStepSize(IVORNPolyval* v) override { return PutAt(TWON_RANGE, RF_STEP, true, v); }

private:
    // Success passes through here too. Errors from all five interfaces are reported under
    // ICapability, whichever one was called. Null out pointers bypass this and return E_POINTER
    // directly, even with method errors disabled.
    HRESULT Raise(int32_t status) {
        static const ErrorIdentity who = {&CLSID_VORNAcquiroCapability, &IID_ICapability};
        return ReportMethodError(status, nullptr, enableErrors_, who);
    }
    void FreeContainer() {
        if (cap_.hContainer) GlobalFree(cap_.hContainer);
        // Cleared so that the destructor or a later Replace cannot free the same handle twice.
        cap_.hContainer = nullptr;
    }
    // Takes ownership of h. The old container is freed first, so h must be a new handle and no
    // lock may be held on the old one.
    void Replace(HANDLE h) {
        FreeContainer();
        cap_.hContainer = h;
    }
    // The container interfaces work only on a container of their own type.
    int32_t Preamble(uint16_t conType) const {
        // The handle test covers a ConType that matches while no container exists, as after a
        // failed allocation in put_ConType.
        if (cap_.ConType != conType || !cap_.hContainer) return VS_FAIL;
        return VS_OK;
    }
    HRESULT ItemType(uint16_t conType, short* v) {
        if (!v) return E_POINTER;
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        LockedContainer c(cap_.hContainer);
        if (!c.data()) return Raise(VS_NO_MEMORY);
        *v = static_cast<short>(c.ItemType());
        return Raise(VS_OK);
    }
    HRESULT GetWord(uint16_t conType, size_t at, long* v) {
        if (!v) return E_POINTER;
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        LockedContainer c(cap_.hContainer);
        // The offset counts bytes from the start of the container, and all 4 bytes must lie inside
        // it: the default index at 10 needs at least 14.
        if (!c.Holds(at, 4)) return Raise(VS_NO_MEMORY);
        *v = static_cast<long>(c.Word(at));
        return Raise(VS_OK);
    }
    HRESULT PutWord(uint16_t conType, size_t at, long v) {
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        LockedContainer c(cap_.hContainer);
        if (!c.Holds(at, 4)) return Raise(VS_NO_MEMORY);
        c.SetWord(at, static_cast<uint32_t>(v));
        return Raise(VS_OK);
    }
    // Type or count -1 keeps the old one; item types come in as u16, so no put means -1.
    HRESULT Rebuild(uint16_t conType, long type, long count) {
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        // A type of -1 passes this test, since it asks to keep the present one.
        if (type > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
        TW_CAPABILITY scratch{};
        r = RebuildList(cap_.hContainer, cap_.Cap, conType, type, count, &scratch);
        if (r != VS_OK) return Raise(r);
        // Reached only once the new list is complete; RebuildList reads the old container, so it
        // cannot be freed any earlier.
        Replace(scratch.hContainer);
        return Raise(VS_OK);
    }
    HRESULT GetAt(uint16_t conType, uint32_t offset, IVORNPolyval** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        if (!value_) return Raise(VS_NO_MEMORY);
        LockedContainer c(cap_.hContainer);
        if (!c.data()) return Raise(VS_NO_MEMORY);
        const uint16_t type = c.ItemType();
        // The whole item must lie in the container: a range field holds 4 bytes, a
        // frame or text item read from one would run past its end.
        const uint32_t size = TwainItemSize(type);
        // In a range even a 1-byte type must have the full 4-byte field present; in the other
        // containers the item's own size is enough.
        if (!c.Holds(offset, conType == TWON_RANGE && size < 4 ? 4 : size)) return Raise(VS_INVALID_PARAM);
        // Every getter fills this same object, so a host that keeps a returned value sees it
        // change at the next get and must read it out first.
        r = TwainItemToPolyval(type, c.data() + offset, value_.Get());
        if (r != VS_OK) return Raise(r);
        // Done last, so *out stays null on every failure after the pointer check.
        value_.CopyTo(out);
        return Raise(VS_OK);
    }
    HRESULT PutAt(uint16_t conType, uint32_t offset, bool rangeField, IVORNPolyval* value) {
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        uint16_t type = 0;
        uint32_t room = 0;
        {
            LockedContainer c(cap_.hContainer);
            if (!c.data()) return Raise(VS_NO_MEMORY);
            type = c.ItemType();
            // Tested before the type is used to look up an item size; put_RangeItemType stores a
            // type without a range check, so an unknown one can be met here.
            if (type > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
            room = rangeField ? 4 : TwainItemSize(type);
            if (!c.Holds(offset, room)) return Raise(VS_INVALID_PARAM);
        }
        // Converted before the container is locked: reading the value may run
        // host code that changes this object, so the container is looked at anew.
        ConvertedItem item;
        r = ConvertValue(value, type, &item);
        if (r != VS_OK) return Raise(r);
        // The conversion may have let the host change ConType or drop the container, which makes
        // the first check stale.
        r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        LockedContainer c(cap_.hContainer);
        if (!c.data()) return Raise(VS_NO_MEMORY);
        // The item was converted for the earlier type and room, so a container that now has
        // another type or is too short is refused rather than filled with bytes of the wrong form.
        if (c.ItemType() != type || !c.Holds(offset, room)) return Raise(VS_INVALID_PARAM);
        PlaceItem(item, type, c.data() + offset, room);
        return Raise(VS_OK);
    }
    HRESULT GetIndexed(uint16_t conType, long index, IVORNPolyval** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        uint32_t offset = 0;
        {
            LockedContainer c(cap_.hContainer);
            if (!c.data()) return Raise(VS_NO_MEMORY);
            // Fails for an index that has no item in the list. The lock ends with this block,
            // before GetAt takes its own.
            if (!c.ItemAt(conType, index, &offset)) return Raise(VS_INVALID_PARAM);
        }
        return GetAt(conType, offset, out);
    }
    HRESULT PutIndexed(uint16_t conType, long index, IVORNPolyval* value) {
        int32_t r = Preamble(conType);
        if (r != VS_OK) return Raise(r);
        uint32_t offset = 0;
        {
            LockedContainer c(cap_.hContainer);
            if (!c.data()) return Raise(VS_NO_MEMORY);
            if (!c.ItemAt(conType, index, &offset)) return Raise(VS_INVALID_PARAM);
        }
        // The offset is worked out before PutAt converts the value. It follows from the container
        // type, item type and index, so PutAt's second look at both types keeps it valid even if
        // the host swapped the container meanwhile.
        return PutAt(conType, offset, false, value);
    }

    // Starts with ConType 0 and no container, so the container methods fail until put_ConType has
    // succeeded. The handle is owned here and freed by the destructor.
    TW_CAPABILITY cap_{};
    int32_t enableErrors_ = 1;
    ComPtr<IVORNPolyval> value_;
};

}  // namespace

// The class is local to this file, so other code creates it through this function and sees only
// its interfaces.
HRESULT CreateCapability(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Capability>(o, iid, ppv);
}

}  // namespace vorn
