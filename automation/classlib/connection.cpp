// Connection points with any number of sinks.
#include "comlib.h"

namespace comlib {

namespace {

// Enumerator over a fixed list of interface pointers (connections or points).
template <class IEnum, class Item>
class ListEnum final : public IEnum {
public:
    // The enumerator keeps the module loaded: it may outlive the object it came from.
    explicit ListEnum(std::vector<Item> items) : items_(std::move(items)) { module().Lock(); }
    // Each item in items_ carries one reference that belongs to the enumerator, taken by whoever
    // filled the list, and it is given back here. The module lock goes last, after the sinks or
    // the point have been released.
    ~ListEnum() {
        for (auto& i : items_) Unref(i);
        module().Unlock();
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IEnum))) {
            *ppv = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    // Copies items from pos_ onwards, each with a new reference that the caller must release. With
    // three items and pos_ at 2, a request for 2 yields one item, sets fetched to 1 and returns
    // S_FALSE.
    STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < items_.size()) {
            out[n] = items_[pos_++];
            Ref(out[n]);
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        if (count > items_.size() - pos_) {  // not pos_ + count: it wraps in 32 bits
            pos_ = items_.size();
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        pos_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnum** out) override {
        if (!out) return E_POINTER;
        std::vector<Item> copy;
        try {
            copy = items_;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The vector copy duplicates bare pointers only, so the clone needs references of its own
        // before its destructor may release them.
        for (auto& i : copy) Ref(i);
        auto* e = new (std::nothrow) ListEnum(std::move(copy));
        if (!e) return E_OUTOFMEMORY;
        // The clone continues from the current position, not from the start.
        e->pos_ = pos_;
        *out = e;
        return S_OK;
    }

private:
    static void Ref(CONNECTDATA& c) {
        if (c.pUnk) c.pUnk->AddRef();
    }
    static void Unref(CONNECTDATA& c) {
        if (c.pUnk) c.pUnk->Release();
    }
    static void Ref(IConnectionPoint* p) {
        if (p) p->AddRef();
    }
    static void Unref(IConnectionPoint* p) {
        if (p) p->Release();
    }
    std::vector<Item> items_;
    size_t pos_ = 0;
    // Starts at one: the creator passes this first reference straight to its caller without an
    // AddRef.
    volatile LONG refs_ = 1;
};

}  // namespace

ConnectionPoint::~ConnectionPoint() { Clear(); }

// The list is emptied before the first Release, because a sink's Release can run code that calls
// back into this point; it then finds no slots instead of a vector being walked. nextCookie_ keeps
// its value.
void ConnectionPoint::Clear() {
    std::vector<Slot> slots;
    slots.swap(slots_);
    for (auto& s : slots) s.sink->Release();
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** cpc) {
    if (!cpc) return E_POINTER;
    *cpc = container_;
    container_->AddRef();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IDispatch* disp = nullptr;
    // The source interface is asked for first, then plain IDispatch. Either pointer is stored as
    // IDispatch, so iid_ must name an interface derived from it. The reference from QueryInterface
    // becomes the slot's own.
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&disp))) || !disp) {
        if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || !disp)
            return CONNECT_E_CANNOTCONNECT;
    }
    try {
        // The counter moves on only once the slot is stored. Cookies start at 1 and are not reused
        // after a disconnect: with 1, 2 and 3 given out and 2 removed, the next is 4.
        slots_.push_back({nextCookie_, disp});
    } catch (...) {
        disp->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = nextCookie_++;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->cookie == cookie) {
            IDispatch* sink = it->sink;
            // The slot goes before the Release, which may re-enter this point and change slots_;
            // the iterator is not used afterwards.
            slots_.erase(it);
            sink->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    std::vector<CONNECTDATA> items;
    try {
        for (auto& s : slots_) {
            s.sink->AddRef();
            items.push_back({s.sink, s.cookie});
        }
    } catch (...) {
        for (auto& c : items) c.pUnk->Release();
        return E_OUTOFMEMORY;
    }
    // The enumerator takes over the references added above, and later Advise or Unadvise calls do
    // not alter its list.
    auto* en = new (std::nothrow) ListEnum<IEnumConnections, CONNECTDATA>(std::move(items));
    if (!en) return E_OUTOFMEMORY;
    *e = en;
    return S_OK;
}

std::vector<ConnectionPoint::Connection> ConnectionPoint::Sinks() const {
    std::vector<Connection> out;
    try {
        // Reserving first means the copies below need no further allocation, so the snapshot is
        // complete or, when memory runs out, empty.
        out.reserve(slots_.size());
        for (auto& s : slots_) out.push_back({s.cookie, s.sink});
    } catch (...) {}
    return out;
}

bool ConnectionPoint::IsConnected(DWORD cookie) const {
    for (auto& s : slots_)
        if (s.cookie == cookie) return true;
    return false;
}

HRESULT EnumOnePoint(IConnectionPoint* point, IEnumConnectionPoints** e) {
    if (!e) return E_POINTER;
    *e = nullptr;
    std::vector<IConnectionPoint*> items;
    try {
        items.push_back(point);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // This reference is for the enumerator, whose destructor releases it; if none can be made, it
    // is given back below.
    point->AddRef();
    auto* en = new (std::nothrow) ListEnum<IEnumConnectionPoints, IConnectionPoint*>(std::move(items));
    if (!en) {
        point->Release();
        return E_OUTOFMEMORY;
    }
    *e = en;
    return S_OK;
}

void FireEvent(const ConnectionPoint& point, DISPID id, VARIANTARG* args, UINT count) {
    // The snapshot holds a reference on each sink for the whole walk; a sink
    // that an earlier one disconnected is not called once Unadvise has answered.
    auto sinks = point.Sinks();
    for (auto& c : sinks) {
        // With cookies 1, 2 and 3, if sink 1 disconnects 2 during its call, 2 is skipped and 3 is
        // still called. A sink connected during the walk misses this event. The point is read
        // again after each call, so the caller must keep its container alive throughout.
        if (!c.sink || !point.IsConnected(c.cookie)) continue;
        DISPPARAMS params = {args, nullptr, count, 0};
        c.sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
}

}  // namespace comlib
