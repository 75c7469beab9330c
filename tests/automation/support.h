// Shared helpers of the automation tests: paths of the built DLLs under Wine,
// COM start-up and the registered component.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#include <functional>
#include <string>
#include <wrl/client.h>

#include "vxacquiro.h"

using Microsoft::WRL::ComPtr;

// A path of the build tree as Wine sees it (the harness exports VORN_BUILD_DIR).
std::wstring BuildPath(const char* relative);

// Loads a DLL of the build tree and calls one of its registration entries.
HRESULT CallDllEntry(const std::wstring& dll, const char* entry);

std::wstring ComponentPath();      // shipped/VXACQ14N.DLL
std::wstring SafeComponentPath();  // the build that marks the object safe for scripting
std::wstring PolyvalPath();

// Registry helpers (HKEY_CLASSES_ROOT).
bool KeyExists(const std::wstring& path);
std::wstring DefaultValue(const std::wstring& path, const wchar_t* name = nullptr);
std::wstring GuidText(const GUID& g);

// Owner of a BSTR for tests.
struct TestBstr {
    BSTR s = nullptr;
    TestBstr() = default;
    explicit TestBstr(const wchar_t* t) : s(SysAllocString(t)) {}
    ~TestBstr() { SysFreeString(s); }
    BSTR* out() {
        SysFreeString(s);
        s = nullptr;
        return &s;
    }
    std::wstring str() const { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }
};

template <class I>
ComPtr<I> Create(const CLSID& clsid) {
    ComPtr<I> p;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), reinterpret_cast<void**>(p.GetAddressOf()));
    return p;
}

// The description of the thread's error information, or "" when there is none.
std::wstring TakeErrorDescription(std::wstring* source = nullptr, GUID* guid = nullptr);

// A new scanning object with a session on `window`, and its event connection point.
void OpenScanningObject(HWND window, ComPtr<IVORNAcquiro>* object, ComPtr<IConnectionPoint>* point);

// A host object whose default property answers a long after running `onRead`:
// a script object whose default property getter does more than answer.
class DefaultValueObject : public IDispatch {
public:
    explicit DefaultValueObject(long value) : value_(value) {}
    std::function<void()> onRead;
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_VALUE || !result) return DISP_E_MEMBERNOTFOUND;
        if (onRead) onRead();
        VariantInit(result);
        V_VT(result) = VT_I4;
        V_I4(result) = value_;
        return S_OK;
    }

private:
    long value_;
    long refs_ = 1;
};
