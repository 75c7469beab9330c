// Entry points of the component: DllMain, class objects, registration.
#include "acquiro_private.h"

#include <comcat.h>
#include <string.h>

#ifndef VORN_SAFE_FOR_SCRIPTING
// Used both in #if and inside ordinary expressions, so a build that sets it must give it a number;
// an empty definition would not compile. With 1, registration also enters the Acquiro class in the
// two safety categories.
#define VORN_SAFE_FOR_SCRIPTING 0
#endif

namespace vorn {

const ClassInfo kClasses[12] = {
    {&CLSID_VORNAcquiro, 101, L"VORNAcquiro.VORNAcquiro.140", L"VORNAcquiro.VORNAcquiro",
     L"VORN Acquiro Object Library (14.0)"},
    {&CLSID_VORNAcquiroCapability, 107, L"VORNAcquiroCapability.VORNAcquiroCapability.140",
     L"VORNAcquiroCapability.VORNAcquiroCapability", L"VORNAcquiroCapability Class"},
    {&CLSID_twFrame, 101, L"twFrame.twFrame.140", L"twFrame.twFrame", L"twFrame Class"},
    {&CLSID_twExtImageInfo, 108, L"twExtImageInfo.twExtImageInfo.140", L"twExtImageInfo.twExtImageInfo",
     L"twExtImageInfo Class"},
    {&CLSID_twInfo, 109, L"twInfo.twInfo.140", L"twInfo.twInfo", L"twInfo Class"},
    {&CLSID_VXFastConfig, 202, L"VXFastCongig.VXFastCongig.140", L"VXFastCongig.VXFastCongig", L"VXFastCongig Class"},
    {&CLSID_VORNTwainCapability, 110, L"VORNTwainCapability.VORNTwainCapability.140",
     L"VORNTwainCapability.VORNTwainCapability", L"VORNTwainCapability Class"},
    {&CLSID_Capability2, 111, L"VORNTwnCapability2.VORNTwnCapability2.140", L"VORNTwnCapability2.VORNTwnCapability2",
     L"VORNTwnCapability2 Class"},
    {&CLSID_CapabilityRange2, 115, L"VORNTwnCapabilityRange2.VORNTwnCapabilityRange2.140",
     L"VORNTwnCapabilityRange2.VORNTwnCapabilityRange2", L"VORNTwnCapabilityRange2 Class"},
    {&CLSID_CapabilityArray2, 114, L"VORNTwnCapabilityArray2.VORNTwnCapabilityArray2.140",
     L"VORNTwnCapabilityArray2.VORNTwnCapabilityArray2", L"VORNTwnCapabilityArray2 Class"},
    {&CLSID_CapabilityOneValue2, 112, L"VORNTwnCapabilityOneValue2.VORNTwnCapabilityOneValue2.140",
     L"VORNTwnCapabilityOneValue2.VORNTwnCapabilityOneValue2", L"VORNTwnCapabilityOneValue2 Class"},
    {&CLSID_CapabilityEnumeration2, 113, L"VORNTwnCapabilityEnum2.VORNTwnCapabilityEnum2.140",
     L"VORNTwnCapabilityEnum2.VORNTwnCapabilityEnum2", L"VORNTwnCapabilityEnum2 Class"},
};

// Serves both directions, writing the entries when doRegister is true and removing them when it is
// false. The index is not checked and must be below 12.
HRESULT UpdateRegistryOf(size_t i, bool doRegister) {
    const ClassInfo& c = kClasses[i];
    return comlib::UpdateClassRegistry(c.script, *c.clsid, c.progId, c.viProgId, c.name, doRegister);
}

namespace {

// The standard component categories for safe scripting and safe initialising.
const CATID kSafeForScripting = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const CATID kSafeForInitializing = {0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

// A map entry holds a plain function taking only the flag, so the row number is fixed at compile
// time, with one instance for each class.
template <size_t I>
HRESULT UpdateRegistry(bool doRegister) {
    return UpdateRegistryOf(I, doRegister);
}

// Ties each CLSID to its creation function and its registry function. DllMain passes the table to
// the module with a written-out count of 12, which must change together with the array size.
comlib::ClassEntry g_map[12] = {
    {&CLSID_VORNAcquiro, CreateAcquiro, UpdateRegistry<0>, nullptr},
    {&CLSID_VORNAcquiroCapability, CreateCapability, UpdateRegistry<1>, nullptr},
    {&CLSID_twFrame, CreateFrame, UpdateRegistry<2>, nullptr},
    {&CLSID_twExtImageInfo, CreateExtImageInfo, UpdateRegistry<3>, nullptr},
    {&CLSID_twInfo, CreateInfo, UpdateRegistry<4>, nullptr},
    {&CLSID_VXFastConfig, CreateFastConfig, UpdateRegistry<5>, nullptr},
    {&CLSID_VORNTwainCapability, CreateTwainCapability, UpdateRegistry<6>, nullptr},
    {&CLSID_Capability2, CreateCapability2, UpdateRegistry<7>, nullptr},
    {&CLSID_CapabilityRange2, CreateCapabilityRange2, UpdateRegistry<8>, nullptr},
    {&CLSID_CapabilityArray2, CreateCapabilityArray2, UpdateRegistry<9>, nullptr},
    {&CLSID_CapabilityOneValue2, CreateCapabilityOneValue2, UpdateRegistry<10>, nullptr},
    {&CLSID_CapabilityEnumeration2, CreateCapabilityEnumeration2, UpdateRegistry<11>, nullptr},
};

// The outcome is in hr; on failure the returned pointer is null, so callers must test hr before
// using it. The calling thread needs COM initialised.
ComPtr<ICatRegister> CategoryManager(HRESULT& hr) {
    ComPtr<ICatRegister> reg;
    hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                          reinterpret_cast<void**>(reg.GetAddressOf()));
    return reg;
}

}  // namespace

HRESULT RegisterComponentCategory(const CATID& catid, const wchar_t* description) {
    HRESULT hr;
    ComPtr<ICatRegister> reg = CategoryManager(hr);
    if (FAILED(hr)) return hr;
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = 1033;
    size_t n = wcslen(description);
    // szDescription has 128 characters, so at most 127 are copied and one is left for the
    // terminator. "Controls safely scriptable!" has 27: 54 bytes are copied and the NUL goes to
    // index 27.
    if (n > 127) n = 127;
    memcpy(info.szDescription, description, n * sizeof(wchar_t));
    info.szDescription[n] = L'\0';
    return reg->RegisterCategories(1, &info);
}

// Only links the class to a category. DllRegisterServer registers the category itself first, then
// calls this.
HRESULT RegisterClassImplCategory(const CLSID& clsid, const CATID& catid) {
    HRESULT hr;
    ComPtr<ICatRegister> reg = CategoryManager(hr);
    if (FAILED(hr)) return hr;
    CATID ids[1] = {catid};
    return reg->RegisterClassImplCategories(clsid, 1, ids);
}

// Removes the link of this one class. The category stays registered, since other components on the
// machine may use it too.
HRESULT UnregisterClassImplCategory(const CLSID& clsid, const CATID& catid) {
    HRESULT hr;
    ComPtr<ICatRegister> reg = CategoryManager(hr);
    if (FAILED(hr)) return hr;
    CATID ids[1] = {catid};
    return reg->UnRegisterClassImplCategories(clsid, 1, ids);
}

}  // namespace vorn

using namespace vorn;

// Runs under the loader lock, so the work here must stay small. The module has to be initialised
// on attach, because the exported functions below all work through it and the class map it is
// given.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            comlib::module().Init(instance, g_map, 12);
            // Thread start and exit notices are not needed, as the switch does nothing with them.
            DisableThreadLibraryCalls(instance);
            SetKernelModuleInstance(instance);
            break;
        case DLL_PROCESS_DETACH:
            // At process exit nothing is torn down. On FreeLibrary only our own
            // memory goes: libraries the kernel loaded are released in DllCanUnloadNow,
            // never under the loader lock.
            if (!reserved) comlib::module().Term();
            break;
        default: break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return comlib::module().GetClassObject(clsid, iid, ppv);
}

STDAPI DllCanUnloadNow() {
    HRESULT hr = comlib::module().CanUnloadNow();
    // Kernel data is released only on an exact S_OK. S_FALSE, the answer while the component is
    // still in use, is a success code too, so SUCCEEDED would release it too early.
    if (hr == S_OK) ReleaseKernelThreadData(1);
    return hr;
}

// Stops at the first failure and does not undo the steps already done. Classes come first because
// the category links are stored beneath the key of the class.
STDAPI DllRegisterServer() {
    HRESULT hr = comlib::module().RegisterClasses();
    if (FAILED(hr)) return hr;
    hr = comlib::module().RegisterTypeLib();
    if (FAILED(hr)) return hr;
#if VORN_SAFE_FOR_SCRIPTING
    hr = RegisterComponentCategory(kSafeForInitializing, L"Controls safely initializable from persistent data!");
    if (FAILED(hr)) return hr;
    hr = RegisterClassImplCategory(CLSID_VORNAcquiro, kSafeForInitializing);
    if (FAILED(hr)) return hr;
    hr = RegisterComponentCategory(kSafeForScripting, L"Controls safely scriptable!");
    if (FAILED(hr)) return hr;
    hr = RegisterClassImplCategory(CLSID_VORNAcquiro, kSafeForScripting);
    if (FAILED(hr)) return hr;
#endif
    return S_OK;
}

// Every step runs, also when an earlier one failed (a type library that is
// already gone must not leave the classes behind); the first failure is answered.
STDAPI DllUnregisterServer() {
    HRESULT first = comlib::module().UnregisterTypeLib();
    // Both links are removed in every build, but a failure counts only where
    // VORN_SAFE_FOR_SCRIPTING is on; otherwise registration never made them and a failure is
    // expected. This comes before UnregisterClasses, which removes the class entries the links sit
    // under.
    HRESULT hr = UnregisterClassImplCategory(CLSID_VORNAcquiro, kSafeForInitializing);
    // An earlier error is kept: if the type library step failed, first already holds its code and
    // later failures do not replace it.
    if (VORN_SAFE_FOR_SCRIPTING && SUCCEEDED(first) && FAILED(hr)) first = hr;
    hr = UnregisterClassImplCategory(CLSID_VORNAcquiro, kSafeForScripting);
    if (VORN_SAFE_FOR_SCRIPTING && SUCCEEDED(first) && FAILED(hr)) first = hr;
    comlib::module().UnregisterClasses();
    return first;
}
