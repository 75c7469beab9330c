// Second-generation capabilities: the holder VORNTwainCapability, which owns one
// TW_CAPABILITY with its container and a value object, and the five views on it.
//
// Views keep their holder alive and work on the holder's current container; a
// view whose container was replaced since it was handed out (by another view,
// ConType put or TwCap put) answers -1 instead of reading freed memory.
#include "containers.h"

#include <mutex>
#include <vector>

namespace vorn {

namespace {

enum : uint16_t { ON_ARRAY = TWON_ARRAY, ON_ENUM = TWON_ENUMERATION, ON_ONE = TWON_ONEVALUE, ON_RANGE = TWON_RANGE };

using Locked = LockedContainer;

class Holder;

// Every live holder, so that a TwCap put of another holder's record moves the
// container instead of leaving two owners that would both free it.
std::mutex g_holdersLock;
std::vector<Holder*> g_holders;

class Holder : public comlib::ObjectRoot, public comlib::DispatchImpl<IVORNTwainCapability> {
public:
    COMLIB_IUNKNOWN
    HRESULT FinalConstruct() override {
        record_ = GlobalBlock::Allocate(sizeof(TW_CAPABILITY));
        if (!record_) return E_OUTOFMEMORY;
        // TwCap shows the record's address: no other object may take the block.
        if (!ClaimBlock(record_.get())) return E_OUTOFMEMORY;
        claimed_ = true;
        value_ = CreatePolyval();
        try {
            std::lock_guard<std::mutex> hold(g_holdersLock);
            g_holders.push_back(this);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        listed_ = true;
        return S_OK;
    }
    ~Holder() {
        if (listed_) {
            std::lock_guard<std::mutex> hold(g_holdersLock);
            for (size_t i = 0; i < g_holders.size(); ++i)
                if (g_holders[i] == this) {
                    g_holders[i] = g_holders.back();
                    g_holders.pop_back();
                    break;
                }
        }
        FreeContainer();
        if (claimed_) DisclaimBlock(record_.get());
    }
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IVORNTwainCapability))
            return static_cast<IVORNTwainCapability*>(this);
        return nullptr;
    }

    TW_CAPABILITY& record() { return *static_cast<TW_CAPABILITY*>(record_.get()); }
    uint32_t generation() const { return generation_; }
    IVORNPolyval* value() const { return value_.Get(); }
    uint16_t recordedType = 0;
    bool typeRecorded = false;

    void FreeContainer() {
        if (!record_) return;  // a construction that could not allocate the record
        TW_CAPABILITY& r = record();
        if (r.hContainer) GlobalFree(r.hContainer);
        r.hContainer = nullptr;
        ++generation_;
    }
    void ReplaceContainer(HANDLE h) {
        FreeContainer();
        record().hContainer = h;
    }

    STDMETHODIMP get_CapInfo(ICapability2** out) override { return MakeView(0, reinterpret_cast<IDispatch**>(out)); }
    STDMETHODIMP get_CapArray(ICapabilityArray2** out) override {
        return MakeView(ON_ARRAY, reinterpret_cast<IDispatch**>(out));
    }
    STDMETHODIMP get_CapEnum(ICapabilityEnumeration2** out) override {
        return MakeView(ON_ENUM, reinterpret_cast<IDispatch**>(out));
    }
    STDMETHODIMP get_CapOneValue(ICapabilityOneValue2** out) override {
        return MakeView(ON_ONE, reinterpret_cast<IDispatch**>(out));
    }
    STDMETHODIMP get_CapRange(ICapabilityRange2** out) override {
        return MakeView(ON_RANGE, reinterpret_cast<IDispatch**>(out));
    }
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        *v = enableErrors_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL v) override {
        enableErrors_ = v;
        return S_OK;
    }
    STDMETHODIMP get_TwCap(long* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<long>(reinterpret_cast<uintptr_t>(record_.get()));
        return S_OK;
    }
    // Takes over the capability record at the address, with its container. The
    // address must name a readable record whose container, if any, is a global block.
    STDMETHODIMP put_TwCap(long v) override {
        auto* src = reinterpret_cast<const TW_CAPABILITY*>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
        if (!src || IsBadReadPtr(src, sizeof *src)) return E_INVALIDARG;
        if (src == &record()) return S_OK;
        if (src->hContainer && GlobalSize(src->hContainer) == 0) return E_INVALIDARG;
        TW_CAPABILITY copy = *src;
        {
            // Another holder's record, or a copy of one: its container moves here
            // and its views retire.
            std::lock_guard<std::mutex> hold(g_holdersLock);
            for (Holder* other : g_holders) {
                if (other == this) continue;
                if (src == &other->record() || (copy.hContainer && other->record().hContainer == copy.hContainer)) {
                    other->record().hContainer = nullptr;
                    ++other->generation_;
                }
            }
        }
        if (copy.hContainer && copy.hContainer == record().hContainer)
            ++generation_;  // a copy of this holder's own record: the container stays
        else
            FreeContainer();
        record() = copy;
        return S_OK;
    }

    int32_t enableErrors() const { return enableErrors_; }

private:
    HRESULT MakeView(uint16_t kind, IDispatch** out);

    GlobalBlock record_;
    ComPtr<IVORNPolyval> value_;
    int32_t enableErrors_ = 1;
    uint32_t generation_ = 0;
    bool listed_ = false;
    bool claimed_ = false;
};

// ---------------------------------------------------------------------------
// What every view shares: its holder, the container generation it was made
// for, its copy of EnableMethodErrors and its error identity.
class ViewBase : public comlib::ObjectRoot {
public:
    void Attach(Holder* holder) {
        holder_ = holder;
        holder_->InnerAddRef();
        generation_ = holder->generation();
        enableErrors_ = holder->enableErrors();
    }
    ~ViewBase() {
        if (holder_) holder_->InnerRelease();
    }

protected:
    ViewBase(const CLSID* clsid, const IID* iid) : who_{clsid, iid} {}
    HRESULT Raise(int32_t status) { return ReportMethodError(status, nullptr, enableErrors_, who_); }
    // The holder's record, or null for a view made by a host.
    TW_CAPABILITY* Record() { return holder_ ? &holder_->record() : nullptr; }
    // True when the container this view was made for is still the holder's.
    bool Current() const { return holder_ && holder_->generation() == generation_ && holder_->record().hContainer; }
    void Adopt() { generation_ = holder_->generation(); }

    HRESULT GetItemType(short* v) {
        if (!v) return E_POINTER;
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (!c.Holds(0, 2)) return Raise(VS_NO_MEMORY);
        *v = static_cast<short>(c.ItemType());
        return Raise(VS_OK);
    }
    // Item i (index -1: the one-value item; offsets >= 0x100: a range field).
    HRESULT GetItem(uint32_t offset, IVORNPolyval** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!Current()) return Raise(VS_NO_MEMORY);
        if (!holder_->value()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        const uint16_t type = c.ItemType();
        if (!c.Holds(offset, TwainItemSize(type))) return Raise(VS_INVALID_PARAM);
        int32_t r = TwainItemToPolyval(type, c.data() + offset, holder_->value());
        if (r != VS_OK) return Raise(r);
        holder_->value()->QueryInterface(IID_IVORNPolyval, reinterpret_cast<void**>(out));
        return Raise(VS_OK);
    }
    // The value into the item at offset; a range field holds 4 bytes.
    HRESULT PutItem(uint32_t offset, IVORNPolyval* value, bool rangeField) {
        if (!Current()) return Raise(VS_NO_MEMORY);
        uint16_t type = 0;
        uint32_t room = 0;
        {
            Locked c(holder_->record().hContainer);
            type = c.ItemType();
            if (type > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
            room = rangeField ? 4 : TwainItemSize(type);
            if (!c.Holds(offset, room)) return Raise(VS_INVALID_PARAM);
        }
        // Converted before the container is locked: reading the value may run
        // host code that changes the holder, so the container is looked at anew.
        ConvertedItem item;
        int32_t r = ConvertValue(value, type, &item);
        if (r != VS_OK) return Raise(r);
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (c.ItemType() != type || !c.Holds(offset, room)) return Raise(VS_INVALID_PARAM);
        PlaceItem(item, type, c.data() + offset, room);
        return Raise(VS_OK);
    }

    Holder* holder_ = nullptr;
    uint32_t generation_ = 0;
    int32_t enableErrors_ = 1;
    ErrorIdentity who_;
};

template <class I>
class View : public ViewBase, public comlib::DispatchImpl<I> {
public:
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, __uuidof(I))) return static_cast<I*>(this);
        return nullptr;
    }
    // A value that is not a Polyval object is refused before the property runs:
    // it is raised as an invalid parameter, like the property's own failures.
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        UINT local = static_cast<UINT>(-1);
        if (!argErr) argErr = &local;
        const HRESULT hr = comlib::DispatchImpl<I>::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
        if (!comlib::RefusedObjectArgument(hr, params, *argErr)) return hr;
        return comlib::DispatchException(Raise(VS_INVALID_PARAM), excep);
    }

protected:
    View(const CLSID* clsid) : ViewBase(clsid, &__uuidof(I)) {}
};

class Info2 : public View<ICapability2> {
public:
    Info2() : View(&CLSID_Capability2) {}
    STDMETHODIMP get_ConType(short* v) override {
        if (!v) return E_POINTER;
        *v = Record() ? static_cast<short>(Record()->ConType) : 0;
        return S_OK;
    }
    STDMETHODIMP put_ConType(short v) override {
        TW_CAPABILITY* r = Record();
        if (!r) return Raise(VS_FAIL);
        r->ConType = static_cast<uint16_t>(v);
        const uint16_t t = static_cast<uint16_t>(v);
        if (t == 0xFFFF || t == 255) {
            holder_->FreeContainer();
            return Raise(VS_OK);
        }
        SIZE_T bytes = t == ON_ARRAY ? 7 : t == ON_ENUM ? 15 : t == ON_ONE ? 6 : t == ON_RANGE ? 22 : 0;
        if (!bytes) return Raise(VS_INVALID_PARAM);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        holder_->ReplaceContainer(h);
        return Raise(h ? VS_OK : VS_NO_MEMORY);
    }
    STDMETHODIMP get_Capability(short* v) override {
        if (!v) return E_POINTER;
        *v = Record() ? static_cast<short>(Record()->Cap) : 0;
        return S_OK;
    }
    STDMETHODIMP put_Capability(short v) override {
        if (!Record()) return Raise(VS_FAIL);
        Record()->Cap = static_cast<uint16_t>(v);
        return S_OK;
    }
};

// Array and enumeration views share their items and rebuilds.
template <class I>
class ListView : public View<I> {
protected:
    using View<I>::View;
    using ViewBase::Current;
    using ViewBase::holder_;
    using ViewBase::Raise;
    HRESULT Count(long* v) {
        if (!v) return E_POINTER;
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (!c.Holds(2, 4)) return Raise(VS_NO_MEMORY);  // a header its block does not hold
        *v = static_cast<long>(c.Word(2));
        return Raise(VS_OK);
    }
    HRESULT GetAt(long index, IVORNPolyval** out, uint16_t conType) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!Current()) return Raise(VS_NO_MEMORY);
        uint32_t off = 0;
        {
            Locked c(holder_->record().hContainer);
            if (!c.ItemAt(conType, index, &off)) return Raise(VS_INVALID_PARAM);
        }
        return this->GetItem(off, out);
    }
    HRESULT PutAt(long index, IVORNPolyval* value, uint16_t conType) {
        if (!Current()) return Raise(VS_NO_MEMORY);
        uint32_t off = 0;
        {
            Locked c(holder_->record().hContainer);
            if (!c.ItemAt(conType, index, &off)) return Raise(VS_INVALID_PARAM);
        }
        return this->PutItem(off, value, false);
    }
    // Rebuilds the container with a new item type or count (-1 keeps the old one; item
    // types come in as u16); the items become zero.
    HRESULT Rebuild(uint16_t conType, long type, long count) {
        if (!Current()) return Raise(VS_NO_MEMORY);
        if (type > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
        TW_CAPABILITY scratch{};
        int32_t r = RebuildList(holder_->record().hContainer, holder_->record().Cap, conType, type, count, &scratch);
        if (r != VS_OK) return Raise(r);
        holder_->ReplaceContainer(scratch.hContainer);
        this->Adopt();
        return Raise(VS_OK);
    }
};

class Array2View : public ListView<ICapabilityArray2> {
public:
    Array2View() : ListView(&CLSID_CapabilityArray2) {}
    STDMETHODIMP get_ArrayItemType(short* v) override { return GetItemType(v); }
    STDMETHODIMP put_ArrayItemType(short v) override { return Rebuild(ON_ARRAY, static_cast<uint16_t>(v), -1); }
    STDMETHODIMP get_ArrayCapValue(long i, IVORNPolyval** v) override { return GetAt(i, v, ON_ARRAY); }
    STDMETHODIMP put_ArrayCapValue(long i, IVORNPolyval* v) override { return PutAt(i, v, ON_ARRAY); }
    STDMETHODIMP get_ArrayNumOfItems(long* v) override { return Count(v); }
    STDMETHODIMP put_ArrayNumOfItems(long n) override {
        if (n < 0) return Raise(VS_INVALID_PARAM);
        return Rebuild(ON_ARRAY, -1, n);
    }
};

class Enum2View : public ListView<ICapabilityEnumeration2> {
public:
    Enum2View() : ListView(&CLSID_CapabilityEnumeration2) {}
    STDMETHODIMP get_EnumItemType(short* v) override { return GetItemType(v); }
    STDMETHODIMP put_EnumItemType(short v) override { return Rebuild(ON_ENUM, static_cast<uint16_t>(v), -1); }
    STDMETHODIMP get_EnumCapValue(long i, IVORNPolyval** v) override { return GetAt(i, v, ON_ENUM); }
    STDMETHODIMP put_EnumCapValue(long i, IVORNPolyval* v) override { return PutAt(i, v, ON_ENUM); }
    STDMETHODIMP get_EnumNumOfItems(long* v) override { return Count(v); }
    STDMETHODIMP put_EnumNumOfItems(long n) override {
        if (n < 0) return Raise(VS_INVALID_PARAM);
        return Rebuild(ON_ENUM, -1, n);
    }
    STDMETHODIMP get_EnumCurrentIndex(long* v) override { return GetWord(6, v); }
    STDMETHODIMP put_EnumCurrentIndex(long v) override { return PutWord(6, v); }
    STDMETHODIMP get_EnumDefaultIndex(long* v) override { return GetWord(10, v); }
    STDMETHODIMP put_EnumDefaultIndex(long v) override { return PutWord(10, v); }

private:
    HRESULT GetWord(size_t at, long* v) {
        if (!v) return E_POINTER;
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (!c.Holds(at, 4)) return Raise(VS_NO_MEMORY);
        *v = static_cast<long>(c.Word(at));
        return Raise(VS_OK);
    }
    HRESULT PutWord(size_t at, long v) {
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (!c.Holds(at, 4)) return Raise(VS_NO_MEMORY);
        c.SetWord(at, static_cast<uint32_t>(v));  // no range test: the indices are the host's
        return Raise(VS_OK);
    }
};

class OneValue2View : public View<ICapabilityOneValue2> {
public:
    OneValue2View() : View(&CLSID_CapabilityOneValue2) {}
    STDMETHODIMP get_OneValItemType(short* v) override { return GetItemType(v); }
    // Records the item type of the next value put; the container is not touched.
    STDMETHODIMP put_OneValItemType(short t) override {
        if (!holder_) return Raise(VS_FAIL);
        if (t < 0 || t > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
        holder_->recordedType = static_cast<uint16_t>(t);
        holder_->typeRecorded = true;
        return S_OK;
    }
    STDMETHODIMP get_OneValCapValue(IVORNPolyval** v) override { return GetItem(2, v); }
    // Converts with the container's item type, then rebuilds the one value with
    // the recorded type (the container's own when none was recorded).
    STDMETHODIMP put_OneValCapValue(IVORNPolyval* value) override {
        if (!Current()) return Raise(VS_NO_MEMORY);
        uint16_t type;
        {
            Locked c(holder_->record().hContainer);
            type = c.ItemType();
        }
        if (type > TWTY_UNI512) return Raise(VS_INVALID_PARAM);
        uint32_t word = 0;
        void* item = &word;
        int32_t r = PolyvalToTwainItem(value, type, &item, nullptr);
        if (r != VS_OK) return Raise(r);
        const uint16_t target = holder_->typeRecorded ? holder_->recordedType : type;
        // The rebuild reads no more than the converted item holds.
        std::vector<uint8_t> buffer;
        uintptr_t arg = word;
        if (target > TWTY_BOOL) {
            try {
                buffer.assign(TwainItemSize(target), 0);
            } catch (...) {
                r = VS_NO_MEMORY;
            }
            if (r == VS_OK) {
                // An empty text converts to no block: the item is then the zero word.
                const bool block = type > TWTY_BOOL && item && item != &word;
                const void* from = block ? item : static_cast<const void*>(&word);
                const size_t have = block ? TwainItemSize(type) : 4;
                memcpy(buffer.data(), from, have < buffer.size() ? have : buffer.size());
                arg = reinterpret_cast<uintptr_t>(buffer.data());
            }
        } else if (type > TWTY_BOOL && item && item != &word) {
            memcpy(&word, item, 4);
            arg = word;
        }
        if (item && item != &word) FreeGlobalBlock(&item);
        if (r != VS_OK) return Raise(r);
        TW_CAPABILITY scratch{holder_->record().Cap, holder_->record().ConType, nullptr};
        r = MakeOneValue(&scratch, target, arg);
        if (r != VS_OK || !scratch.hContainer) return Raise(VS_NO_MEMORY);
        holder_->ReplaceContainer(scratch.hContainer);
        Adopt();
        return Raise(VS_OK);
    }
};

class Range2View : public View<ICapabilityRange2> {
public:
    Range2View() : View(&CLSID_CapabilityRange2) {}
    STDMETHODIMP get_RangeItemType(short* v) override { return GetItemType(v); }
    STDMETHODIMP put_RangeItemType(short v) override {
        if (!Current()) return Raise(VS_NO_MEMORY);
        Locked c(holder_->record().hContainer);
        if (!c.Holds(0, 2)) return Raise(VS_NO_MEMORY);
        const uint16_t t = static_cast<uint16_t>(v);
        memcpy(c.data(), &t, 2);
        return Raise(VS_OK);
    }
    STDMETHODIMP get_RangeCurrentValue(IVORNPolyval** v) override { return GetItem(18, v); }
    STDMETHODIMP put_RangeCurrentValue(IVORNPolyval* v) override { return PutItem(18, v, true); }
    STDMETHODIMP get_RangeDefaultValue(IVORNPolyval** v) override { return GetItem(14, v); }
    STDMETHODIMP put_RangeDefaultValue(IVORNPolyval* v) override { return PutItem(14, v, true); }
    STDMETHODIMP get_RangeMinimumValue(IVORNPolyval** v) override { return GetItem(2, v); }
    STDMETHODIMP put_RangeMinimumValue(IVORNPolyval* v) override { return PutItem(2, v, true); }
    STDMETHODIMP get_RangeMaximumValue(IVORNPolyval** v) override { return GetItem(6, v); }
    STDMETHODIMP put_RangeMaximumValue(IVORNPolyval* v) override { return PutItem(6, v, true); }
    STDMETHODIMP get_RangeStepSize(IVORNPolyval** v) override { return GetItem(10, v); }
    STDMETHODIMP put_RangeStepSize(IVORNPolyval* v) override { return PutItem(10, v, true); }
};

template <class T>
HRESULT NewView(Holder* holder, IDispatch** out) {
    T* view = nullptr;
    HRESULT hr = comlib::CreateLocal(&view);
    if (FAILED(hr)) return hr;
    view->Attach(holder);
    hr = view->InnerQueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
    view->InnerRelease();
    return hr;
}

HRESULT Holder::MakeView(uint16_t kind, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (kind == 0) return NewView<Info2>(this, out);
    const ErrorIdentity who = {&CLSID_VORNTwainCapability, &IID_IVORNTwainCapability};
    if (record().ConType != kind || !record().hContainer)
        return ReportMethodError(VS_NO_MEMORY, nullptr, enableErrors_, who);
    switch (kind) {
        case ON_ARRAY: return NewView<Array2View>(this, out);
        case ON_ENUM: return NewView<Enum2View>(this, out);
        case ON_ONE: return NewView<OneValue2View>(this, out);
        default: return NewView<Range2View>(this, out);
    }
}

}  // namespace

HRESULT CreateTwainCapability(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Holder>(o, iid, ppv);
}
HRESULT CreateCapability2(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Info2>(o, iid, ppv); }
HRESULT CreateCapabilityRange2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Range2View>(o, iid, ppv);
}
HRESULT CreateCapabilityArray2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Array2View>(o, iid, ppv);
}
HRESULT CreateCapabilityOneValue2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<OneValue2View>(o, iid, ppv);
}
HRESULT CreateCapabilityEnumeration2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Enum2View>(o, iid, ppv);
}

}  // namespace vorn
