// A small COM class library: module state and lock count, the class map with
// cached class factories, objects with aggregation, dispatch through the module's
// type library, IProvideClassInfo2, connection points and a registry-script registrar.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <ocidl.h>
#include <oleauto.h>
#include <new>
#include <utility>
#include <vector>
#include <wrl/client.h>

namespace comlib {

using Microsoft::WRL::ComPtr;

// ---------------------------------------------------------------------------
// Owners of BSTRs and VARIANTs.
// ---------------------------------------------------------------------------
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* s) : s_(s ? SysAllocString(s) : nullptr) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Bstr& operator=(Bstr&& o) noexcept {
        if (this != &o) {
            SysFreeString(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    static Bstr FromAnsi(const char* text);  // ANSI code page; null gives null
    BSTR get() const { return s_; }
    BSTR* out() {
        SysFreeString(s_);
        s_ = nullptr;
        return &s_;
    }
    BSTR release() {
        BSTR s = s_;
        s_ = nullptr;
        return s;
    }
    void reset(BSTR s = nullptr) {
        SysFreeString(s_);
        s_ = s;
    }
    UINT length() const { return SysStringLen(s_); }

private:
    BSTR s_ = nullptr;
};

class Variant {
public:
    Variant() { VariantInit(&v_); }
    ~Variant() { VariantClear(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &v_; }
    const VARIANT* get() const { return &v_; }
    void clear() { VariantClear(&v_); }

private:
    VARIANT v_;
};

// ANSI text from a BSTR (ANSI code page); null BSTR gives an empty string.
std::vector<char> BstrToAnsi(BSTR s);
// A name (of a file, of a source) from a BSTR in ANSI; false when the code page
// cannot carry it as it stands (a character without its own ANSI form, or an
// embedded NUL), so that a look-alike or a shorter name is never used in its place.
bool BstrToAnsiFileName(BSTR s, std::vector<char>* out);

// ---------------------------------------------------------------------------
// Class map and module.
// ---------------------------------------------------------------------------
using CreatorFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** ppv);
using UpdateRegistryFn = HRESULT (*)(bool doRegister);

struct ClassEntry {
    const CLSID* clsid;
    CreatorFn create;
    UpdateRegistryFn updateRegistry;
    IClassFactory* factory;  // cached on first request, released at module end
};

class Module {
public:
    void Init(HINSTANCE instance, ClassEntry* map, size_t count);
    void Term();  // releases cached factories and the type library
    HINSTANCE instance() const { return instance_; }
    LONG Lock() { return InterlockedIncrement(&locks_); }
    LONG Unlock() { return InterlockedDecrement(&locks_); }
    LONG LockCount() const { return locks_; }
    // IClassFactory::LockServer: an unlock without a lock of its own is refused.
    void LockServer();
    bool UnlockServer();

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv);
    HRESULT CanUnloadNow() const { return locks_ == 0 ? S_OK : S_FALSE; }
    // Runs every class's registry update in map order; stops at the first failure.
    HRESULT RegisterClasses();
    // Runs every class's removal; returns the first failure but runs them all.
    HRESULT UnregisterClasses();
    HRESULT RegisterTypeLib();
    HRESULT UnregisterTypeLib();
    // Type information of an interface or class of the module's type library (resource 1).
    HRESULT GetTypeInfo(REFGUID guid, ITypeInfo** info);
    HRESULT GetModulePath(wchar_t* path, DWORD capacity) const;

private:
    HRESULT LoadTypeLibrary(ITypeLib** lib);
    void PinOnce();  // keeps the module loaded for the rest of the process

    HINSTANCE instance_ = nullptr;
    ClassEntry* map_ = nullptr;
    size_t count_ = 0;
    volatile LONG locks_ = 0;
    volatile LONG serverLocks_ = 0;  // the part of locks_ taken through LockServer
    volatile LONG pinned_ = 0;
    CRITICAL_SECTION mapLock_;       // creation of class factories
    CRITICAL_SECTION typeInfoLock_;  // the type library and its type information
    bool ready_ = false;
    ITypeLib* typeLib_ = nullptr;
    struct CachedInfo {
        GUID guid;
        ITypeInfo* info;
    };
    std::vector<CachedInfo> infos_;
};

Module& module();

// ---------------------------------------------------------------------------
// Objects. A class derives from ObjectRoot and its interfaces, names its
// interfaces in FindInterface, and uses COMLIB_IUNKNOWN to route IUnknown
// through the controlling unknown (the outer object when aggregated).
// ---------------------------------------------------------------------------
class ObjectRoot {
public:
    ObjectRoot();
    virtual ~ObjectRoot();
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return outer_->QueryInterface(iid, ppv); }
    ULONG OuterAddRef() { return outer_->AddRef(); }
    ULONG OuterRelease() { return outer_->Release(); }

    HRESULT InnerQueryInterface(REFIID iid, void** ppv);
    ULONG InnerAddRef() { return InterlockedIncrement(&refs_); }
    ULONG InnerRelease();

    IUnknown* inner() { return &inner_; }
    IUnknown* controlling() { return outer_; }
    void SetOuter(IUnknown* outer) { outer_ = outer ? outer : &inner_; }

    // The interface pointer for iid, without a reference, or null.
    virtual void* FindInterface(REFIID iid) = 0;
    virtual HRESULT FinalConstruct() { return S_OK; }
    // Called once when the last reference goes, before destruction.
    virtual void FinalRelease() {}

private:
    struct InnerUnknown : IUnknown {
        ObjectRoot* owner = nullptr;
        STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return owner->InnerQueryInterface(iid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->InnerAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->InnerRelease(); }
    };
    InnerUnknown inner_;
    IUnknown* outer_;
    volatile LONG refs_ = 0;
};

#define COMLIB_IUNKNOWN                                                                                    \
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return OuterQueryInterface(iid, ppv); } \
    STDMETHODIMP_(ULONG) AddRef() override { return OuterAddRef(); }                                       \
    STDMETHODIMP_(ULONG) Release() override { return OuterRelease(); }

// Makes a T (alone or aggregated) and answers the interface iid.
template <class T>
HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    T* p = nullptr;
    try {
        p = new T();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    p->SetOuter(outer);
    p->InnerAddRef();
    HRESULT hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->InnerQueryInterface(iid, ppv);
    p->InnerRelease();
    return hr;
}

// Makes a stand-alone T for use inside the module; *out carries one reference
// (give it back with (*out)->InnerRelease() or through any of its interfaces).
template <class T>
HRESULT CreateLocal(T** out) {
    *out = nullptr;
    T* p = nullptr;
    try {
        p = new T();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    p->SetOuter(nullptr);
    p->InnerAddRef();
    HRESULT hr = p->FinalConstruct();
    if (FAILED(hr)) {
        p->InnerRelease();
        return hr;
    }
    *out = p;
    return S_OK;
}

// ---------------------------------------------------------------------------
// IDispatch of a dual interface, through the module's type library.
// ---------------------------------------------------------------------------
HRESULT DispatchInvoke(ITypeInfo* info, void* instance, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr);
// True when the type information refused an argument before the method ran
// because it is an object without the interface its parameter names.
bool RefusedObjectArgument(HRESULT hr, const DISPPARAMS* params, UINT argErr);
// The Invoke answer for a failure a class raised (its error information set):
// DISP_E_EXCEPTION with the error information in `excep`; without `excep` the
// raised HRESULT itself. A success is answered as it is.
HRESULT DispatchException(HRESULT raised, EXCEPINFO* excep);

template <class I>
class DispatchImpl : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return module().GetTypeInfo(__uuidof(I), info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        ComPtr<ITypeInfo> info;
        HRESULT hr = module().GetTypeInfo(__uuidof(I), info.GetAddressOf());
        if (FAILED(hr)) return hr;
        return info->GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                        UINT* argErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        HRESULT hr = module().GetTypeInfo(__uuidof(I), info.GetAddressOf());
        if (FAILED(hr)) return hr;
        return DispatchInvoke(info.Get(), static_cast<I*>(this), id, flags, params, result, excep, argErr);
    }
};

// IProvideClassInfo2 for a class with a default source interface.
class ProvideClassInfo2Impl : public IProvideClassInfo2 {
public:
    ProvideClassInfo2Impl(const CLSID& clsid, const IID* source) : clsid_(clsid), source_(source) {}
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

private:
    const CLSID& clsid_;
    const IID* source_;
};

// ---------------------------------------------------------------------------
// Connection points. Sinks are kept in connection order; Sinks() hands out a
// snapshot with a reference on each, so a sink may disconnect inside its call,
// and a walk skips a connection that is gone by the time its turn comes.
// ---------------------------------------------------------------------------
class ConnectionPoint : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
    ~ConnectionPoint();
    // IUnknown: the point lives inside its container and shares its life.
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }
    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** cpc) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** e) override;

    struct Connection {
        DWORD cookie;
        ComPtr<IDispatch> sink;
    };
    std::vector<Connection> Sinks() const;
    bool IsConnected(DWORD cookie) const;
    void Clear();
    const IID& iid() const { return iid_; }

private:
    struct Slot {
        DWORD cookie;
        IDispatch* sink;
    };
    IConnectionPointContainer* container_;
    const IID& iid_;
    std::vector<Slot> slots_;
    DWORD nextCookie_ = 1;
};

// Answers the one connection point of a class.
HRESULT EnumOnePoint(IConnectionPoint* point, IEnumConnectionPoints** e);

// Calls Invoke on every sink with the arguments (already in reverse order);
// results of the sinks are ignored.
void FireEvent(const ConnectionPoint& point, DISPID id, VARIANTARG* args, UINT count);

// ---------------------------------------------------------------------------
// Registry scripts: a resource of type "REGISTRY" with %NAME% variables.
// ---------------------------------------------------------------------------
struct RegVar {
    const wchar_t* name;
    const wchar_t* value;
};
HRESULT RunRegistryScript(HINSTANCE instance, UINT resourceId, const RegVar* vars, size_t count, bool doRegister);
// The same on a script text (used by the resource form and by tests).
HRESULT ApplyRegistryScript(const wchar_t* script, const RegVar* vars, size_t count, bool doRegister);

// Runs a class's script with its four variables and MODULE.
HRESULT UpdateClassRegistry(UINT resourceId, const CLSID& clsid, const wchar_t* progId, const wchar_t* viProgId,
                            const wchar_t* name, bool doRegister);

}  // namespace comlib
