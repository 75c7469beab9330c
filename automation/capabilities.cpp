// The configuration view and the capability classes. Capability negotiation
// through these objects is not built yet: their members answer -16
// ("Feature not available") through the class's error raiser.
#include "acquiro_private.h"

namespace vorn {

namespace {

// ---------------------------------------------------------------------------
// VXFastConfig: a view on one 28-byte configuration record (its own copy when
// made by a host).
class FastConfig : public comlib::ObjectRoot, public comlib::DispatchImpl<IVXFastConfig> {
public:
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IVXFastConfig))
            return static_cast<IVXFastConfig*>(this);
        return nullptr;
    }
    STDMETHODIMP get_TransferMode(short* v) override { return Get(rec_.TransferMode, v); }
    STDMETHODIMP put_TransferMode(short v) override { rec_.TransferMode = static_cast<uint16_t>(v); return S_OK; }
    STDMETHODIMP get_FileFormat(short* v) override { return Get(rec_.FileFormat, v); }
    STDMETHODIMP put_FileFormat(short v) override { rec_.FileFormat = static_cast<uint32_t>(v); return S_OK; }
    STDMETHODIMP get_BufferSize(long* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<long>(rec_.BufferSize);
        return S_OK;
    }
    STDMETHODIMP put_BufferSize(long v) override { rec_.BufferSize = static_cast<uint32_t>(v); return S_OK; }
    STDMETHODIMP get_RequiredTime(long* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<long>(rec_.RequiredTime);
        return S_OK;
    }
    STDMETHODIMP put_RequiredTime(long v) override { rec_.RequiredTime = static_cast<uint32_t>(v); return S_OK; }
    STDMETHODIMP get_BitsPerPixel(short* v) override { return Get(rec_.BitsPerPixel, v); }
    STDMETHODIMP put_BitsPerPixel(short v) override { rec_.BitsPerPixel = static_cast<uint32_t>(v); return S_OK; }
    STDMETHODIMP get_Success(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        *v = rec_.Success ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
private:
    static HRESULT Get(uint32_t field, short* v) {
        if (!v) return E_POINTER;
        *v = static_cast<short>(field);
        return S_OK;
    }
    FastConfigRecord rec_{FAST_CONFIG_RECORD_SIZE, 0, 0, 0, 0, 0, 0};
};

// ---------------------------------------------------------------------------
#define NA_GET(name, type) \
    STDMETHODIMP get_##name(type* v) override { if (v) *v = {}; return NotAvailable(); }
#define NA_PUT(name, type) \
    STDMETHODIMP put_##name(type) override { return NotAvailable(); }
#define NA_GETPUT(name, type) NA_GET(name, type) NA_PUT(name, type)
#define NA_IGET(name, type) \
    STDMETHODIMP get_##name(long, type* v) override { if (v) *v = {}; return NotAvailable(); }
#define NA_IPUT(name, type) \
    STDMETHODIMP put_##name(long, type) override { return NotAvailable(); }

class CapabilityBase : public comlib::ObjectRoot {
public:
    explicit CapabilityBase(const ErrorIdentity& who) : who_(who) {}
protected:
    HRESULT NotAvailable() { return ReportMethodError(VS_NOT_AVAILABLE, nullptr, enableErrors_, who_); }
    HRESULT GetErrors(VARIANT_BOOL* v) {
        if (!v) return E_POINTER;
        *v = enableErrors_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT PutErrors(VARIANT_BOOL v) { enableErrors_ = v; return S_OK; }
    int32_t enableErrors_ = 1;
    ErrorIdentity who_;
};

// First generation: one object with the five container interfaces.
class Capability : public CapabilityBase, public ICapability, public ICapabilityOneValue,
                   public ICapabilityEnumeration, public ICapabilityArray, public ICapabilityRange {
public:
    Capability() : CapabilityBase({&CLSID_VORNAcquiroCapability, &IID_ICapability}) {}
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_ICapability)) return static_cast<ICapability*>(this);
        if (IsEqualIID(iid, IID_ICapabilityOneValue)) return static_cast<ICapabilityOneValue*>(this);
        if (IsEqualIID(iid, IID_ICapabilityEnumeration)) return static_cast<ICapabilityEnumeration*>(this);
        if (IsEqualIID(iid, IID_ICapabilityArray)) return static_cast<ICapabilityArray*>(this);
        if (IsEqualIID(iid, IID_ICapabilityRange)) return static_cast<ICapabilityRange*>(this);
        return nullptr;
    }
    NA_GETPUT(ConType, short)
    NA_GETPUT(Capability, short)
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override { return GetErrors(v); }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL v) override { return PutErrors(v); }
    NA_GETPUT(OneValItemType, short)
    NA_GETPUT(OneValCapValue, IVORNPolyval*)
    NA_GETPUT(EnumItemType, short)
    NA_IGET(EnumCapValue, IVORNPolyval*)
    NA_IPUT(EnumCapValue, IVORNPolyval*)
    NA_GETPUT(EnumNumOfItems, long)
    NA_GETPUT(EnumCurrentIndex, long)
    NA_GETPUT(EnumDefaultIndex, long)
    NA_GETPUT(ArrayItemType, short)
    NA_IGET(ArrayCapValue, IVORNPolyval*)
    NA_IPUT(ArrayCapValue, IVORNPolyval*)
    NA_GETPUT(ArrayNumOfItems, long)
    NA_GETPUT(RangeItemType, short)
    NA_GETPUT(RangeCurrentValue, IVORNPolyval*)
    NA_GETPUT(RangeDefaultValue, IVORNPolyval*)
    NA_GETPUT(RangeMinimumValue, IVORNPolyval*)
    NA_GETPUT(RangeMaximumValue, IVORNPolyval*)
    NA_GETPUT(RangeStepSize, IVORNPolyval*)
};

template <class I>
class Dual : public CapabilityBase, public comlib::DispatchImpl<I> {
public:
    explicit Dual(const ErrorIdentity& who) : CapabilityBase(who) {}
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, __uuidof(I))) return static_cast<I*>(this);
        return nullptr;
    }
};

class Capability2 : public Dual<ICapability2> {
public:
    Capability2() : Dual({&CLSID_Capability2, &IID_ICapability2}) {}
    NA_GETPUT(ConType, short)
    NA_GETPUT(Capability, short)
};

class OneValue2 : public Dual<ICapabilityOneValue2> {
public:
    OneValue2() : Dual({&CLSID_CapabilityOneValue2, &IID_ICapabilityOneValue2}) {}
    NA_GETPUT(OneValItemType, short)
    NA_GETPUT(OneValCapValue, IVORNPolyval*)
};

class Enumeration2 : public Dual<ICapabilityEnumeration2> {
public:
    Enumeration2() : Dual({&CLSID_CapabilityEnumeration2, &IID_ICapabilityEnumeration2}) {}
    NA_GETPUT(EnumItemType, short)
    NA_IGET(EnumCapValue, IVORNPolyval*)
    NA_IPUT(EnumCapValue, IVORNPolyval*)
    NA_GETPUT(EnumNumOfItems, long)
    NA_GETPUT(EnumCurrentIndex, long)
    NA_GETPUT(EnumDefaultIndex, long)
};

class Array2 : public Dual<ICapabilityArray2> {
public:
    Array2() : Dual({&CLSID_CapabilityArray2, &IID_ICapabilityArray2}) {}
    NA_GETPUT(ArrayItemType, short)
    NA_IGET(ArrayCapValue, IVORNPolyval*)
    NA_IPUT(ArrayCapValue, IVORNPolyval*)
    NA_GETPUT(ArrayNumOfItems, long)
};

class Range2 : public Dual<ICapabilityRange2> {
public:
    Range2() : Dual({&CLSID_CapabilityRange2, &IID_ICapabilityRange2}) {}
    NA_GETPUT(RangeItemType, short)
    NA_GETPUT(RangeCurrentValue, IVORNPolyval*)
    NA_GETPUT(RangeDefaultValue, IVORNPolyval*)
    NA_GETPUT(RangeMinimumValue, IVORNPolyval*)
    NA_GETPUT(RangeMaximumValue, IVORNPolyval*)
    NA_GETPUT(RangeStepSize, IVORNPolyval*)
};

class TwainCapability : public Dual<IVORNTwainCapability> {
public:
    TwainCapability() : Dual({&CLSID_VORNTwainCapability, &IID_IVORNTwainCapability}) {}
    NA_GET(CapInfo, ICapability2*)
    NA_GET(CapArray, ICapabilityArray2*)
    NA_GET(CapEnum, ICapabilityEnumeration2*)
    NA_GET(CapOneValue, ICapabilityOneValue2*)
    NA_GET(CapRange, ICapabilityRange2*)
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override { return GetErrors(v); }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL v) override { return PutErrors(v); }
    NA_GETPUT(TwCap, long)
};

}  // namespace

HRESULT CreateFastConfig(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<FastConfig>(o, iid, ppv); }
HRESULT CreateCapability(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Capability>(o, iid, ppv); }
HRESULT CreateTwainCapability(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<TwainCapability>(o, iid, ppv);
}
HRESULT CreateCapability2(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Capability2>(o, iid, ppv); }
HRESULT CreateCapabilityRange2(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Range2>(o, iid, ppv); }
HRESULT CreateCapabilityArray2(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Array2>(o, iid, ppv); }
HRESULT CreateCapabilityOneValue2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<OneValue2>(o, iid, ppv);
}
HRESULT CreateCapabilityEnumeration2(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Enumeration2>(o, iid, ppv);
}

}  // namespace vorn
