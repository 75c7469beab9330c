// VXFastConfig: the view on one configuration record of the configuration search.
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

}  // namespace

HRESULT CreateFastConfig(IUnknown* o, REFIID iid, void** ppv) { return comlib::CreateInstance<FastConfig>(o, iid, ppv); }

}  // namespace vorn
