// VXFastConfig: the view on one configuration record of the configuration search.
#include "acquiro_private.h"

namespace vorn {

namespace {

// ---------------------------------------------------------------------------
// VXFastConfig: a view on one configuration record that it does not own. The
// owner's token says whether the record still exists: a view on a list that was
// replaced or freed, or on an event's record after the event, answers S_FALSE.
class FastConfig : public comlib::ObjectRoot, public comlib::DispatchImpl<IVXFastConfig> {
public:
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IVXFastConfig))
            return static_cast<IVXFastConfig*>(this);
        return nullptr;
    }
    void Attach(FastConfigRecord* record, bool readOnly, std::shared_ptr<bool> alive) {
        if (!record) return;
        rec_ = record;
        readOnly_ = readOnly;
        alive_ = std::move(alive);
    }
    STDMETHODIMP get_TransferMode(short* v) override { return GetShort(&FastConfigRecord::TransferMode, v); }
    STDMETHODIMP put_TransferMode(short v) override { return PutWord(&FastConfigRecord::TransferMode, v); }
    STDMETHODIMP get_FileFormat(short* v) override { return GetShort(&FastConfigRecord::FileFormat, v); }
    STDMETHODIMP put_FileFormat(short v) override { return PutWord(&FastConfigRecord::FileFormat, v); }
    STDMETHODIMP get_BufferSize(long* v) override { return GetLong(&FastConfigRecord::BufferSize, v); }
    STDMETHODIMP put_BufferSize(long v) override { return PutWord(&FastConfigRecord::BufferSize, v); }
    STDMETHODIMP get_RequiredTime(long* v) override { return GetLong(&FastConfigRecord::RequiredTime, v); }
    STDMETHODIMP put_RequiredTime(long v) override { return PutWord(&FastConfigRecord::RequiredTime, v); }
    STDMETHODIMP get_BitsPerPixel(short* v) override { return GetShort(&FastConfigRecord::BitsPerPixel, v); }
    STDMETHODIMP put_BitsPerPixel(short v) override { return PutWord(&FastConfigRecord::BitsPerPixel, v); }
    STDMETHODIMP get_Success(VARIANT_BOOL* v) override {
        // The low 16 bits as stored, not made VARIANT_TRUE.
        return GetShort(&FastConfigRecord::Success, reinterpret_cast<short*>(v));
    }

private:
    bool Attached() const { return rec_ && alive_ && *alive_; }
    HRESULT GetShort(uint32_t FastConfigRecord::*field, short* v) {
        if (!v) return E_POINTER;
        if (!Attached()) return S_FALSE;
        *v = static_cast<short>(rec_->*field);
        return S_OK;
    }
    HRESULT GetLong(uint32_t FastConfigRecord::*field, long* v) {
        if (!v) return E_POINTER;
        if (!Attached()) return S_FALSE;
        *v = static_cast<long>(rec_->*field);
        return S_OK;
    }
    HRESULT PutWord(uint32_t FastConfigRecord::*field, long v) {
        if (!Attached()) return S_FALSE;
        if (!readOnly_) rec_->*field = static_cast<uint32_t>(v);  // shorts arrive sign-extended
        return S_OK;
    }
    FastConfigRecord* rec_ = nullptr;
    bool readOnly_ = false;
    std::shared_ptr<bool> alive_;
};

}  // namespace

HRESULT CreateFastConfig(IUnknown* o, REFIID iid, void** ppv) {
    return comlib::CreateInstance<FastConfig>(o, iid, ppv);
}

HRESULT NewFastConfigView(FastConfigRecord* record, bool readOnly, std::shared_ptr<bool> alive, IDispatch** out) {
    *out = nullptr;
    FastConfig* view = nullptr;
    HRESULT hr = comlib::CreateLocal(&view);
    if (FAILED(hr)) return hr;
    view->Attach(record, readOnly, std::move(alive));
    hr = view->InnerQueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
    view->InnerRelease();
    return hr;
}

}  // namespace vorn
