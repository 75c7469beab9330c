// Polyval value component: one value with a type code.
#include "automation/classlib/comlib.h"
#include "vxpolyvaln.h"

#include <math.h>

namespace {

using comlib::ComPtr;

class Polyval : public comlib::ObjectRoot, public comlib::DispatchImpl<IVORNPolyval> {
public:
    COMLIB_IUNKNOWN
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IVORNPolyval))
            return static_cast<IVORNPolyval*>(this);
        return nullptr;
    }
    STDMETHODIMP get_ValueType(long* v) override {
        if (!v) return E_POINTER;
        *v = type_;
        return S_OK;
    }
    STDMETHODIMP put_ValueType(long v) override {
        type_ = v;
        return S_OK;
    }
    STDMETHODIMP get_ShortValue(short* v) override { return Read(VT_I2, v, &VARIANT::iVal); }
    STDMETHODIMP put_ShortValue(short v) override { return Store(VT_I2, &VARIANT::iVal, v); }
    STDMETHODIMP get_LongValue(long* v) override { return Read(VT_I4, v, &VARIANT::lVal); }
    STDMETHODIMP put_LongValue(long v) override { return Store(VT_I4, &VARIANT::lVal, v); }
    STDMETHODIMP get_FloatValue(float* v) override { return Read(VT_R4, v, &VARIANT::fltVal); }
    STDMETHODIMP put_FloatValue(float v) override { return Store(VT_R4, &VARIANT::fltVal, v); }
    STDMETHODIMP get_ULongValue(unsigned long* v) override {
        // Scripts have no unsigned 32-bit type (&HFFFFFFFF is the long -1): a
        // signed integer gives its 32-bit form, as the other integer kinds keep
        // their low bytes.
        if (!v) return E_POINTER;
        const VARIANT* held = value_.get();
        switch (V_VT(held)) {
            case VT_I1:
                *v = static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(V_I1(held))));
                return S_OK;
            case VT_I2: *v = static_cast<unsigned long>(static_cast<long>(V_I2(held))); return S_OK;
            case VT_I4: *v = static_cast<unsigned long>(V_I4(held)); return S_OK;
            case VT_INT: *v = static_cast<unsigned long>(static_cast<long>(V_INT(held))); return S_OK;
            default: return Read(VT_UI4, v, &VARIANT::ulVal);
        }
    }
    STDMETHODIMP get_DoubleValue(double* v) override { return Read(VT_R8, v, &VARIANT::dblVal); }
    STDMETHODIMP put_DoubleValue(double v) override { return Store(VT_R8, &VARIANT::dblVal, v); }
    STDMETHODIMP get_BoolValue(VARIANT_BOOL* v) override {
        // Booleans keep their 16 bits: no conversion to -1/0.
        if (!v) return E_POINTER;
        if (V_VT(value_.get()) == VT_BOOL) {
            *v = V_BOOL(value_.get());
            return S_OK;
        }
        return Read(VT_BOOL, v, &VARIANT::boolVal);
    }
    STDMETHODIMP put_BoolValue(VARIANT_BOOL v) override { return Store(VT_BOOL, &VARIANT::boolVal, v); }
    STDMETHODIMP get_StringValue(BSTR* v) override {
        if (!v) return E_POINTER;
        *v = nullptr;
        comlib::Variant copy;
        HRESULT hr = Change(copy.get(), VT_BSTR);
        if (FAILED(hr)) return hr;
        *v = V_BSTR(copy.get());
        V_VT(copy.get()) = VT_EMPTY;
        return S_OK;
    }
    STDMETHODIMP put_StringValue(BSTR v) override {
        BSTR copy = SysAllocStringLen(v, SysStringLen(v));
        if (!copy) return E_OUTOFMEMORY;
        VARIANT fresh;
        V_VT(&fresh) = VT_BSTR;
        V_BSTR(&fresh) = copy;
        Assign(fresh);
        return S_OK;
    }
    STDMETHODIMP get_ObjectValue(IDispatch** v) override {
        if (!v) return E_POINTER;
        *v = nullptr;
        if (V_VT(value_.get()) != VT_DISPATCH) return S_FALSE;
        *v = V_DISPATCH(value_.get());
        if (*v) (*v)->AddRef();
        return S_OK;
    }
    STDMETHODIMP put_ObjectValue(IDispatch* v) override {
        if (v) v->AddRef();
        VARIANT fresh;
        V_VT(&fresh) = VT_DISPATCH;
        V_DISPATCH(&fresh) = v;
        Assign(fresh);
        return S_OK;
    }
    STDMETHODIMP get_EmptyFlag(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        VARTYPE t = V_VT(value_.get());
        *v = (t == VT_EMPTY || t == VT_NULL) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_Value(VARIANT* v) override {
        if (!v) return E_POINTER;
        VariantInit(v);
        // Asked again while its own object is being read: the objects hold each other.
        if (changing_) return E_FAIL;
        return VariantCopy(v, value_.get());
    }
    STDMETHODIMP put_Value(VARIANT v) override {
        comlib::Variant copy;
        HRESULT hr = VariantCopyInd(copy.get(), &v);
        if (FAILED(hr)) return hr;
        Assign(*copy.get());
        V_VT(copy.get()) = VT_EMPTY;
        return S_OK;
    }

private:
    template <class T, class M>
    HRESULT Read(VARTYPE vt, T* out, M VARIANT::*member) {
        if (!out) return E_POINTER;
        comlib::Variant copy;
        HRESULT hr = Change(copy.get(), vt);
        if (FAILED(hr)) return hr;  // the caller's storage stays as it was
        *out = static_cast<T>(copy.get()->*member);
        return S_OK;
    }
    // An object value is read through its default property, which may lead back
    // here; the mark ends such a loop instead of following it.
    HRESULT Change(VARIANT* out, VARTYPE vt) {
        // NaN has no integer or boolean form (the conversion would give 32767 or true).
        if (vt != VT_R4 && vt != VT_R8 && vt != VT_BSTR && IsNaN(value_.get())) return DISP_E_OVERFLOW;
        ++changing_;
        HRESULT hr = VariantChangeType(out, value_.get(), 0, vt);
        --changing_;
        return hr;
    }
    static bool IsNaN(const VARIANT* v) {
        switch (V_VT(v)) {
            case VT_R4: return isnan(V_R4(v));
            case VT_R8: return isnan(V_R8(v));
            case VT_DATE: return isnan(V_DATE(v));
            default: return false;
        }
    }
    template <class M, class T>
    HRESULT Store(VARTYPE vt, M VARIANT::*member, T v) {
        VARIANT fresh;
        VariantInit(&fresh);
        V_VT(&fresh) = vt;
        fresh.*member = v;
        Assign(fresh);
        return S_OK;
    }
    // Takes over fresh. The old value is let go only once the new one is in
    // place: releasing an object may run host code (a script class's terminate
    // handler) that reads or writes this value.
    void Assign(const VARIANT& fresh) {
        VARIANT old = *value_.get();
        *value_.get() = fresh;
        VariantClear(&old);
    }
    long type_ = 0;
    comlib::Variant value_;
    int changing_ = 0;  // conversions of this value under way
};

HRESULT CreatePolyval(IUnknown* outer, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Polyval>(outer, iid, ppv);
}

HRESULT UpdateRegistry(bool doRegister) {
    return comlib::UpdateClassRegistry(1, CLSID_VORNPolyval, L"VORNPolyval.VORNPolyval.1", L"VORNPolyval.VORNPolyval",
                                       L"VORNPolyval Class", doRegister);
}

comlib::ClassEntry g_map[] = {{&CLSID_VORNPolyval, CreatePolyval, UpdateRegistry, nullptr}};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        comlib::module().Init(instance, g_map, 1);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        comlib::module().Term();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return comlib::module().GetClassObject(clsid, iid, ppv);
}
STDAPI DllCanUnloadNow() { return comlib::module().CanUnloadNow(); }
STDAPI DllRegisterServer() {
    HRESULT hr = comlib::module().RegisterClasses();
    if (FAILED(hr)) return hr;
    return comlib::module().RegisterTypeLib();
}
STDAPI DllUnregisterServer() {
    HRESULT first = comlib::module().UnregisterTypeLib();
    HRESULT hr = comlib::module().UnregisterClasses();
    return FAILED(first) ? first : hr;
}
