// The configuration view and the first-generation capability class, whose
// members answer -16 ("Feature not available") through its error raiser until
// the first generation is built.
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

}  // namespace

HRESULT CreateFastConfig(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<FastConfig>(o, iid, ppv); }
HRESULT CreateCapability(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<Capability>(o, iid, ppv); }

}  // namespace vorn
