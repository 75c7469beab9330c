// twFrame, twInfo and twExtImageInfo: TWAIN frames and extended image information.
#include "acquiro_private.h"

#include <mutex>
#include <string.h>
#include <vector>

namespace vorn {

namespace {

// ---------------------------------------------------------------------------
class Frame : public comlib::ObjectRoot, public comlib::DispatchImpl<ItwFrame> {
public:
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ItwFrame)) return static_cast<ItwFrame*>(this);
        return nullptr;
    }
    void SetFrame(const TW_FRAME* frame) {
        if (frame) memcpy(&frame_, frame, sizeof frame_);
    }

    STDMETHODIMP get_RightMargin(float* v) override { return Get(frame_.Right, v); }
    STDMETHODIMP put_RightMargin(float v) override { return Put(frame_.Right, v); }
    STDMETHODIMP get_LeftMargin(float* v) override { return Get(frame_.Left, v); }
    STDMETHODIMP put_LeftMargin(float v) override { return Put(frame_.Left, v); }
    STDMETHODIMP get_TopMargin(float* v) override { return Get(frame_.Top, v); }
    STDMETHODIMP put_TopMargin(float v) override { return Put(frame_.Top, v); }
    STDMETHODIMP get_BottomMargin(float* v) override { return Get(frame_.Bottom, v); }
    STDMETHODIMP put_BottomMargin(float v) override { return Put(frame_.Bottom, v); }

private:
    static HRESULT Get(const TW_FIX32& f, float* v) {
        if (!v) return E_POINTER;
        *v = Fix32ToFloat(&f);
        return S_OK;
    }
    // A margin that has no TW_FIX32 (NaN, out of range) is refused.
    static HRESULT Put(TW_FIX32& f, float v) {
        TW_FIX32 out;
        if (FloatToFix32(v, &out) != VS_OK) return E_INVALIDARG;
        f = out;
        return S_OK;
    }
    TW_FRAME frame_{};
};

// ---------------------------------------------------------------------------
// Where the data of an entry lies: the item's own word or a global block that
// Item names (locked address or handle). Unlocks on destruction.
class ItemData {
public:
    ~ItemData() {
        if (locked_) GlobalUnlock(locked_);
    }
    // Resolves address; bytes is how much must be readable from its start.
    bool Open(uint32_t address, uint32_t bytes) {
        void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
        HGLOBAL h = GlobalHandle(p);
        if (h) {
            uint8_t* base = static_cast<uint8_t*>(GlobalLock(h));
            if (!base) return false;
            GlobalUnlock(h);
            const SIZE_T total = GlobalSize(h);
            const uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
            if (reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(base) || off > total ||
                total - off < bytes)
                return false;
            data_ = static_cast<uint8_t*>(p);
            return true;
        }
        HGLOBAL handle = reinterpret_cast<HGLOBAL>(p);
        const SIZE_T total = GlobalSize(handle);
        if (total == 0 || total < bytes) return false;
        data_ = static_cast<uint8_t*>(GlobalLock(handle));
        if (!data_) return false;
        locked_ = handle;
        return true;
    }
    const uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    HGLOBAL locked_ = nullptr;
};

class Info : public comlib::ObjectRoot, public comlib::DispatchImpl<ItwInfo> {
public:
    COMLIB_IUNKNOWN
    HRESULT FinalConstruct() override {
        value_ = CreatePolyval();  // the view lives on without a value object
        return S_OK;
    }
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ItwInfo)) return static_cast<ItwInfo*>(this);
        return nullptr;
    }
    // alive, when given, turns false once the block that holds the entry is gone.
    void SetInfo(TW_INFO* entry, std::shared_ptr<bool> alive = nullptr) {
        entry_ = entry;
        alive_ = std::move(alive);
    }

    STDMETHODIMP get_InfoID(short* v) override { return Get(&TW_INFO::InfoID, v); }
    STDMETHODIMP put_InfoID(short v) override { return Put(&TW_INFO::InfoID, v); }
    STDMETHODIMP get_ItemType(short* v) override { return Get(&TW_INFO::ItemType, v); }
    STDMETHODIMP put_ItemType(short v) override { return Put(&TW_INFO::ItemType, v); }
    STDMETHODIMP get_NumOfItems(short* v) override { return Get(&TW_INFO::NumItems, v); }
    STDMETHODIMP put_NumOfItems(short v) override { return Put(&TW_INFO::NumItems, v); }
    STDMETHODIMP get_CondCode(short* v) override { return Get(&TW_INFO::CondCode, v); }
    STDMETHODIMP put_CondCode(short v) override { return Put(&TW_INFO::CondCode, v); }

    STDMETHODIMP get_Item(int index, int param1, IVORNPolyval** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        TW_INFO* entry = Entry();
        if (!entry || entry->NumItems == 0 || index < 0 || index >= entry->NumItems || !value_) return S_FALSE;
        ComPtr<IVORNPolyval> value;
        if (FAILED(value_.As(&value))) return S_FALSE;

        const uint32_t n = entry->NumItems;
        const uint32_t i = static_cast<uint32_t>(index);
        uint16_t type = 0;
        const uint8_t* item = nullptr;
        ItemData data;
        switch (entry->ItemType) {
            case TWTY_UINT16:
                type = TWTY_UINT16;
                if (n <= 2) {
                    item = reinterpret_cast<const uint8_t*>(&entry->Item) + 2 * i;
                } else {
                    if (!entry->Item) return Unchanged(value, out);
                    if (!data.Open(entry->Item, 2 * n)) return S_FALSE;
                    item = data.data() + 2 * i;
                }
                break;
            case TWTY_UINT32:
                type = TWTY_UINT32;
                if (n == 1) {
                    item = reinterpret_cast<const uint8_t*>(&entry->Item);
                } else {
                    if (!entry->Item) return Unchanged(value, out);
                    if (!data.Open(entry->Item, 4 * n)) return S_FALSE;
                    item = data.data() + 4 * i;
                }
                break;
            case TWTY_FRAME:
                type = TWTY_FRAME;
                if (!entry->Item) return Unchanged(value, out);
                if (!data.Open(entry->Item, sizeof(TW_FRAME))) return S_FALSE;
                item = data.data();
                break;
            case TWTY_STR255:
                type = TWTY_STR255;
                if (!entry->Item) return Unchanged(value, out);
                if (!data.Open(entry->Item, 256 * n)) return S_FALSE;
                item = data.data() + 256 * i;
                break;
            default: {
                if (entry->InfoID != TWEI_BARCODETEXT) return S_FALSE;
                type = TWTY_STR255;
                if (!entry->Item) return Unchanged(value, out);
                if (param1 < 0 || !data.Open(entry->Item, static_cast<uint32_t>(param1) + 1)) return S_FALSE;
                item = data.data() + param1;
                // The text ends within its block: read no further than the block holds.
                if (!BarcodeText(entry->Item, static_cast<uint32_t>(param1), value)) return S_FALSE;
                *out = value.Detach();
                return S_OK;
            }
        }
        if (TwainItemToPolyval(type, item, value.Get()) != VS_OK) return S_OK;  // no value in the result
        *out = value.Detach();
        return S_OK;
    }

private:
    HRESULT Unchanged(ComPtr<IVORNPolyval>& value, IVORNPolyval** out) {
        *out = value.Detach();
        return S_OK;
    }
    static bool BarcodeText(uint32_t address, uint32_t offset, const ComPtr<IVORNPolyval>& value) {
        ItemData data;
        if (!data.Open(address, offset + 1)) return false;
        void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
        HGLOBAL h = GlobalHandle(p);
        SIZE_T total = h ? GlobalSize(h) - (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(GlobalLock(h)))
                         : GlobalSize(reinterpret_cast<HGLOBAL>(p));
        if (h) GlobalUnlock(h);
        const size_t room = total - offset;
        const char* s = reinterpret_cast<const char*>(data.data()) + offset;
        const size_t len = strnlen(s, room < 256 ? room : 256);
        char text[257];
        memcpy(text, s, len);
        text[len] = '\0';
        return TwainItemToPolyval(TWTY_STR255, text, value.Get()) == VS_OK;
    }
    HRESULT Get(TW_UINT16 TW_INFO::*field, short* v) {
        if (!v) return E_POINTER;
        TW_INFO* entry = Entry();
        if (!entry) return S_FALSE;
        *v = static_cast<short>(entry->*field);
        return S_OK;
    }
    HRESULT Put(TW_UINT16 TW_INFO::*field, short v) {
        TW_INFO* entry = Entry();
        if (!entry) return S_FALSE;
        entry->*field = static_cast<TW_UINT16>(v);
        return S_OK;
    }
    // The entry, or null once its block was freed or replaced.
    TW_INFO* Entry() const { return alive_ && !*alive_ ? nullptr : entry_; }
    TW_INFO* entry_ = nullptr;
    std::shared_ptr<bool> alive_;
    ComPtr<IVORNPolyval> value_;
};

// ---------------------------------------------------------------------------
constexpr uint32_t kMaxInfos = (0xFFFFFFFFu - 4) / sizeof(TW_INFO);

uint32_t BlockBytes(uint32_t count) { return 4 + static_cast<uint32_t>(sizeof(TW_INFO)) * count; }

// The blocks that objects of the component own and show by address: a block
// has one owner, or two objects would free it.
class OwnedBlocks {
public:
    bool Add(const void* block) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const void* b : blocks_)
            if (b == block) return false;
        try {
            blocks_.push_back(block);
        } catch (...) {
            return false;
        }
        return true;
    }
    void Remove(const void* block) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < blocks_.size(); ++i) {
            if (blocks_[i] == block) {
                blocks_[i] = blocks_.back();
                blocks_.pop_back();
                return;
            }
        }
    }

private:
    std::mutex lock_;
    std::vector<const void*> blocks_;
};
OwnedBlocks g_ownedBlocks;

}  // namespace

bool ClaimBlock(const void* block) { return g_ownedBlocks.Add(block); }
void DisclaimBlock(const void* block) { g_ownedBlocks.Remove(block); }

namespace {

class ExtImageInfo : public comlib::ObjectRoot, public comlib::DispatchImpl<ItwExtImageInfo> {
public:
    COMLIB_IUNKNOWN
    ~ExtImageInfo() { Free(); }
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ItwExtImageInfo))
            return static_cast<ItwExtImageInfo*>(this);
        return nullptr;
    }

    STDMETHODIMP get_NumOfInfos(long* v) override {
        if (!v) return E_POINTER;
        if (!block_) return S_FALSE;
        *v = static_cast<long>(block_->NumInfos);
        return S_OK;
    }
    STDMETHODIMP put_NumOfInfos(long n) override {
        if (n >= 1 && static_cast<uint32_t>(n) > kMaxInfos) return E_INVALIDARG;  // size would overflow
        Free();
        if (n < 1) return S_OK;
        block_ = static_cast<TW_EXTIMAGEINFO*>(
            AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, BlockBytes(static_cast<uint32_t>(n))));
        if (!block_) return S_FALSE;
        if (!ClaimBlock(block_)) {
            void* fresh = block_;
            FreeGlobalBlock(&fresh);
            block_ = nullptr;
            return S_FALSE;
        }
        block_->NumInfos = static_cast<uint32_t>(n);
        return S_OK;
    }
    STDMETHODIMP get_ptwInfo(int index, ItwInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!block_ || index < 0 || static_cast<uint32_t>(index) >= block_->NumInfos) return S_FALSE;
        Info* view = nullptr;
        try {
            if (!alive_) alive_ = std::make_shared<bool>(true);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = comlib::CreateLocal(&view);
        if (FAILED(hr)) return hr;
        view->SetInfo(&block_->Info[index], alive_);
        hr = view->QueryInterface(IID_ItwInfo, reinterpret_cast<void**>(out));
        view->InnerRelease();
        return hr;
    }
    STDMETHODIMP get_ExtImageInfoHandle(long* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<long>(reinterpret_cast<uintptr_t>(block_));
        return S_OK;
    }
    // Takes a locked global block that holds its NumInfos entries; the old block is freed.
    STDMETHODIMP put_ExtImageInfoHandle(long v) override {
        auto* p = reinterpret_cast<TW_EXTIMAGEINFO*>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
        if (p == block_) return S_OK;
        if (p) {
            HGLOBAL h = GlobalHandle(p);
            if (!h || GlobalLock(h) != p) {
                if (h) GlobalUnlock(h);
                return E_INVALIDARG;
            }
            GlobalUnlock(h);
            const SIZE_T total = GlobalSize(h);
            if (total < 4 || p->NumInfos > kMaxInfos || total < BlockBytes(p->NumInfos)) return E_INVALIDARG;
            if (!ClaimBlock(p)) return E_INVALIDARG;  // another object's block
        }
        Free();
        block_ = p;
        return S_OK;
    }

private:
    // Views made on the old block answer S_FALSE from now on.
    void Free() {
        if (alive_) *alive_ = false;
        alive_.reset();
        if (block_) {
            DisclaimBlock(block_);
            FreeExtImageInfo(&block_);
        }
        block_ = nullptr;
    }
    TW_EXTIMAGEINFO* block_ = nullptr;
    std::shared_ptr<bool> alive_;  // shared with the views on the current block
};

}  // namespace

HRESULT CreateFrame(IUnknown* outer, REFIID iid, void** ppv) { return comlib::CreateInstance<Frame>(outer, iid, ppv); }
HRESULT CreateInfo(IUnknown* outer, REFIID iid, void** ppv) { return comlib::CreateInstance<Info>(outer, iid, ppv); }
HRESULT CreateExtImageInfo(IUnknown* outer, REFIID iid, void** ppv) {
    return comlib::CreateInstance<ExtImageInfo>(outer, iid, ppv);
}

HRESULT NewFrameObject(const TW_FRAME& frame, IDispatch** out) {
    *out = nullptr;
    Frame* f = nullptr;
    HRESULT hr = comlib::CreateLocal(&f);
    if (FAILED(hr)) return hr;
    f->SetFrame(&frame);
    *out = static_cast<ItwFrame*>(f);  // carries CreateLocal's reference
    return S_OK;
}

HRESULT NewInfoView(TW_INFO* entry, IDispatch** out) {
    *out = nullptr;
    Info* info = nullptr;
    HRESULT hr = comlib::CreateLocal(&info);
    if (FAILED(hr)) return hr;
    info->SetInfo(entry);
    *out = static_cast<ItwInfo*>(info);
    return S_OK;
}

}  // namespace vorn
