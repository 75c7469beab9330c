// Module state, class factories, objects and type information.
#include "comlib.h"
#include <wchar.h>

namespace comlib {

namespace {

Module g_module;

class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(CreatorFn create) : create_(create) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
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
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override { return create_(outer, iid, ppv); }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            g_module.LockServer();
            return S_OK;
        }
        return g_module.UnlockServer() ? S_OK : E_UNEXPECTED;
    }

private:
    CreatorFn create_;
    volatile LONG refs_ = 1;
};

}  // namespace

Module& module() { return g_module; }

std::vector<char> BstrToAnsi(BSTR s) {
    UINT len = SysStringLen(s);
    if (!s || len == 0) return std::vector<char>(1, '\0');
    int bytes = WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::vector<char> out(static_cast<size_t>(bytes) + 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(len), out.data(), bytes, nullptr, nullptr);
    return out;
}

bool BstrToAnsiFileName(BSTR s, std::vector<char>* out) {
    const UINT len = SysStringLen(s);
    if (!s || len == 0) {
        out->assign(1, '\0');
        return true;
    }
    if (wmemchr(s, L'\0', len)) return false;
    // A UTF-8 code page carries every character; it takes no default character,
    // and refuses a broken surrogate pair instead.
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL changed = FALSE;
    const int bytes =
        WideCharToMultiByte(CP_ACP, flags, s, static_cast<int>(len), nullptr, 0, nullptr, utf8 ? nullptr : &changed);
    if (bytes <= 0 || changed) return false;
    out->assign(static_cast<size_t>(bytes) + 1, '\0');
    WideCharToMultiByte(CP_ACP, flags, s, static_cast<int>(len), out->data(), bytes, nullptr, nullptr);
    return true;
}

Bstr Bstr::FromAnsi(const char* text) {
    Bstr b;
    if (!text) return b;
    int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (chars <= 0) return b;
    b.s_ = SysAllocStringLen(nullptr, static_cast<UINT>(chars - 1));
    if (b.s_) MultiByteToWideChar(CP_ACP, 0, text, -1, b.s_, chars);
    return b;
}

void Module::Init(HINSTANCE instance, ClassEntry* map, size_t count) {
    instance_ = instance;
    map_ = map;
    count_ = count;
    InitializeCriticalSection(&mapLock_);
    InitializeCriticalSection(&typeInfoLock_);
    ready_ = true;
}

void Module::Term() {
    if (!ready_) return;
    for (size_t i = 0; i < count_; ++i) {
        if (map_[i].factory) {
            map_[i].factory->Release();
            map_[i].factory = nullptr;
        }
    }
    for (auto& c : infos_) c.info->Release();
    infos_.clear();
    if (typeLib_) typeLib_->Release();
    typeLib_ = nullptr;
    DeleteCriticalSection(&mapLock_);
    DeleteCriticalSection(&typeInfoLock_);
    ready_ = false;
}

void Module::LockServer() {
    InterlockedIncrement(&serverLocks_);
    Lock();
}

bool Module::UnlockServer() {
    for (;;) {
        LONG held = serverLocks_;
        if (held <= 0) return false;
        if (InterlockedCompareExchange(&serverLocks_, held - 1, held) == held) break;
    }
    Unlock();
    return true;
}

// The static runtime of the module takes a thread-local-storage index and a
// few handles at every load and never gives them back: a host that lets COM
// unload and load the module again and again (CoFreeUnusedLibraries between
// its objects) ran out of indexes after about a thousand rounds, and the
// process was aborted. Once a class object is handed out, the module stays
// loaded until the process ends; DllCanUnloadNow answers as before.
void Module::PinOnce() {
    if (InterlockedExchange(&pinned_, 1)) return;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(instance_), &self);
}

HRESULT Module::GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < count_; ++i) {
        ClassEntry& e = map_[i];
        if (!IsEqualCLSID(clsid, *e.clsid)) continue;
        PinOnce();
        if (!e.factory) {
            EnterCriticalSection(&mapLock_);
            if (!e.factory) e.factory = new (std::nothrow) ClassFactory(e.create);
            LeaveCriticalSection(&mapLock_);
            if (!e.factory) return E_OUTOFMEMORY;
        }
        return e.factory->QueryInterface(iid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT Module::RegisterClasses() {
    for (size_t i = 0; i < count_; ++i) {
        HRESULT hr = map_[i].updateRegistry(true);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT Module::UnregisterClasses() {
    HRESULT first = S_OK;
    for (size_t i = 0; i < count_; ++i) {
        HRESULT hr = map_[i].updateRegistry(false);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

HRESULT Module::GetModulePath(wchar_t* path, DWORD capacity) const {
    DWORD n = GetModuleFileNameW(instance_, path, capacity);
    if (n == 0 || n >= capacity) return E_FAIL;
    return S_OK;
}

HRESULT Module::LoadTypeLibrary(ITypeLib** lib) {
    wchar_t path[MAX_PATH];
    HRESULT hr = GetModulePath(path, MAX_PATH);
    if (FAILED(hr)) return hr;
    return LoadTypeLibEx(path, REGKIND_NONE, lib);
}

HRESULT Module::RegisterTypeLib() {
    wchar_t path[MAX_PATH];
    HRESULT hr = GetModulePath(path, MAX_PATH);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    hr = LoadTypeLibEx(path, REGKIND_NONE, lib.GetAddressOf());
    if (FAILED(hr)) return hr;
    return ::RegisterTypeLib(lib.Get(), path, nullptr);
}

HRESULT Module::UnregisterTypeLib() {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibrary(lib.GetAddressOf());
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    GUID id = attr->guid;
    WORD major = attr->wMajorVerNum, minor = attr->wMinorVerNum;
    lib->ReleaseTLibAttr(attr);
    return UnRegisterTypeLib(id, major, minor, 0, SYS_WIN32);
}

HRESULT Module::GetTypeInfo(REFGUID guid, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    HRESULT hr = S_OK;
    EnterCriticalSection(&typeInfoLock_);
    for (const auto& c : infos_) {
        if (IsEqualGUID(c.guid, guid)) {
            *info = c.info;
            (*info)->AddRef();
            LeaveCriticalSection(&typeInfoLock_);
            return S_OK;
        }
    }
    if (!typeLib_) hr = LoadTypeLibrary(&typeLib_);
    if (SUCCEEDED(hr)) hr = typeLib_->GetTypeInfoOfGuid(guid, info);
    if (SUCCEEDED(hr)) {
        try {
            infos_.push_back({guid, *info});
            (*info)->AddRef();
        } catch (...) {}
    }
    LeaveCriticalSection(&typeInfoLock_);
    return hr;
}

// ---------------------------------------------------------------------------
ObjectRoot::ObjectRoot() : outer_(&inner_) {
    inner_.owner = this;
    g_module.Lock();
}

ObjectRoot::~ObjectRoot() { g_module.Unlock(); }

HRESULT ObjectRoot::InnerQueryInterface(REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *ppv = &inner_;
        InnerAddRef();
        return S_OK;
    }
    void* p = FindInterface(iid);
    if (!p) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = p;
    OuterAddRef();
    return S_OK;
}

ULONG ObjectRoot::InnerRelease() {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
        refs_ = 1;  // guard against re-entry while tearing down
        FinalRelease();
        delete this;
    }
    return static_cast<ULONG>(n);
}

// ---------------------------------------------------------------------------
namespace {

// True when the property get of `id` takes no parameter besides its result,
// and that result is an object or a VARIANT. (The functions are walked: the
// platform's index by member id does not match GetFuncDesc in the dispatch
// view of a dual interface.)
bool GetterWithoutParameters(ITypeInfo* info, DISPID id) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || !attr) return false;
    const UINT count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    // The dispatch view shows the result as the function's type; the
    // interface view as its last parameter.
    auto object = [](const TYPEDESC& t) {
        return t.vt == VT_PTR || t.vt == VT_DISPATCH || t.vt == VT_UNKNOWN || t.vt == VT_VARIANT;
    };
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* desc = nullptr;
        if (FAILED(info->GetFuncDesc(i, &desc)) || !desc) continue;
        bool found = false, match = false;
        if (desc->memid == id && desc->invkind == INVOKE_PROPERTYGET) {
            found = true;
            const ELEMDESC* last = desc->cParams == 1 ? &desc->lprgelemdescParam[0] : nullptr;
            if (desc->cParams == 0)
                match = object(desc->elemdescFunc.tdesc);
            else if (last && (last->paramdesc.wParamFlags & PARAMFLAG_FRETVAL))
                match = last->tdesc.vt == VT_PTR && last->tdesc.lptdesc && object(*last->tdesc.lptdesc);
        }
        info->ReleaseFuncDesc(desc);
        if (found) return match;
    }
    return false;
}

// The objects of this thread that are passing arguments on to an answer's
// default member (plain storage: nothing to run when the thread ends).
constexpr unsigned kMaxPassing = 16;
thread_local void* t_passing[kMaxPassing];
thread_local unsigned t_passingCount = 0;

bool Passing(void* instance) {
    for (unsigned i = 0; i < t_passingCount; ++i)
        if (t_passing[i] == instance) return true;
    return false;
}

// Arguments given to a property get that takes none are for the default
// member of the object it answers, as the type information does it; an answer
// that is no object takes no arguments. (The type information of the platform
// would call through a null object.)
HRESULT InvokeOnAnswer(ITypeInfo* info, void* instance, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT answer;
    VariantInit(&answer);
    HRESULT hr = info->Invoke(instance, id, DISPATCH_PROPERTYGET, &none, &answer, excep, argErr);
    if (FAILED(hr)) return hr;
    if (V_VT(&answer) == VT_DISPATCH && V_DISPATCH(&answer) && !Passing(instance)) {
        // A default member that leads back here would pass the arguments on
        // without end: it is refused when its turn comes again.
        if (t_passingCount == kMaxPassing) {
            hr = DISP_E_NOTACOLLECTION;
        } else {
            t_passing[t_passingCount++] = instance;
            hr = V_DISPATCH(&answer)->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, flags, params, result, excep,
                                             argErr);
            --t_passingCount;
        }
    } else {
        hr = DISP_E_NOTACOLLECTION;
    }
    VariantClear(&answer);
    return hr;
}

}  // namespace

HRESULT DispatchInvoke(ITypeInfo* info, void* instance, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr) {
    if ((flags & DISPATCH_PROPERTYGET) && params && params->cArgs > 0 && params->cNamedArgs == 0 &&
        GetterWithoutParameters(info, id))
        return InvokeOnAnswer(info, instance, id, flags, params, result, excep, argErr);
    HRESULT hr = info->Invoke(instance, id, flags, params, result, excep, argErr);
    // VBScript sends "Set obj.Prop = v" as a put-ref; our object properties are plain puts.
    if ((flags & DISPATCH_PROPERTYPUTREF) && (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT)) {
        WORD put = static_cast<WORD>((flags & ~DISPATCH_PROPERTYPUTREF) | DISPATCH_PROPERTYPUT);
        hr = info->Invoke(instance, id, put, params, result, excep, argErr);
    }
    return hr;
}

bool RefusedObjectArgument(HRESULT hr, const DISPPARAMS* params, UINT argErr) {
    if (hr == E_NOINTERFACE) return true;  // Wine: the argument's QueryInterface failed
    if (hr != DISP_E_TYPEMISMATCH || !params || argErr >= params->cArgs) return false;
    const VARIANT& arg = params->rgvarg[argErr];
    const VARTYPE type = V_VT(&arg) & VT_TYPEMASK;
    return type == VT_DISPATCH || type == VT_UNKNOWN;
}

HRESULT DispatchException(HRESULT raised, EXCEPINFO* excep) {
    if (SUCCEEDED(raised) || !excep) return raised;
    memset(excep, 0, sizeof *excep);
    excep->scode = raised;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) {
        info->GetSource(&excep->bstrSource);
        info->GetDescription(&excep->bstrDescription);
        info->GetHelpFile(&excep->bstrHelpFile);
        info->GetHelpContext(&excep->dwHelpContext);
    }
    return DISP_E_EXCEPTION;
}

STDMETHODIMP ProvideClassInfo2Impl::GetClassInfo(ITypeInfo** info) { return g_module.GetTypeInfo(clsid_, info); }

STDMETHODIMP ProvideClassInfo2Impl::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID || !source_) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = *source_;
    return S_OK;
}

}  // namespace comlib
