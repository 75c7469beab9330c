/*
 * Builds Wine paths to the test DLLs, runs their registration entries, reads back registry and COM
 * error state, and opens objects with a session for the tests. A global googletest environment
 * initialises COM and registers both DLLs before the first test, and the other helpers rely on
 * that. OpenScanningObject then creates the registered class and hands back its event connection
 * point.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

std::wstring BuildPath(const char* relative) {
    const char* build = getenv("VORN_BUILD_DIR");
    // With the variable set to /b, "shipped/X.DLL" becomes Z:\b\shipped\X.DLL once the slashes are
    // turned.
    std::string p = std::string("Z:") + (build ? build : "") + "/" + relative;
    std::wstring w(p.begin(), p.end());
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

std::wstring ComponentPath() { return BuildPath("shipped/VXACQ14N.DLL"); }
std::wstring SafeComponentPath() { return BuildPath("tests/automation/safe/VXACQ14N.DLL"); }
std::wstring PolyvalPath() { return BuildPath("shipped/VXPOLYVALN.DLL"); }

// A failed load returns the Win32 error as an HRESULT (126 gives 0x8007007E), a missing entry
// E_NOINTERFACE, so neither passes for S_OK.
HRESULT CallDllEntry(const std::wstring& dll, const char* entry) {
    HMODULE m = LoadLibraryW(dll.c_str());
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    auto fn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(m, entry)));
    HRESULT hr = fn ? fn() : E_NOINTERFACE;
    FreeLibrary(m);
    return hr;
}

// False means the key could not be opened for reading, whether absent or denied.
bool KeyExists(const std::wstring& path) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

std::wstring DefaultValue(const std::wstring& path, const wchar_t* name) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    // Any failed read gives the marker, including text too long for the buffer, so an empty value
    // stays distinct from a missing one.
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buf;
}

std::wstring GuidText(const GUID& g) {
    wchar_t buf[64];
    StringFromGUID2(g, buf, 64);
    return buf;
}

std::wstring TakeErrorDescription(std::wstring* source, GUID* guid) {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo also clears the thread's error object: a second call returns "" and leaves
    // source and guid untouched.
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK || !info) return L"";
    TestBstr d, s;
    info->GetDescription(d.out());
    info->GetSource(s.out());
    if (source) *source = s.str();
    if (guid) info->GetGUID(guid);
    return d.str();
}

namespace {

// Registers Polyval and the component once for the whole program (COM is
// initialised on the main thread, where every test runs).
class Registered : public ::testing::Environment {
public:
    void SetUp() override {
        CoInitialize(nullptr);
        ASSERT_EQ(S_OK, CallDllEntry(PolyvalPath(), "DllRegisterServer"));
        ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
    }
    void TearDown() override {
        CallDllEntry(ComponentPath(), "DllUnregisterServer");
        CallDllEntry(PolyvalPath(), "DllUnregisterServer");
        CoUninitialize();
    }
};

// Dynamic initialisation registers the environment before main runs the tests; googletest owns and
// deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Registered);

}  // namespace

// ASSERT_* needs a void function and leaves only this one, so after a failure the caller runs on
// with *point unset.
void OpenScanningObject(HWND window, ComPtr<IVORNAcquiro>* object, ComPtr<IConnectionPoint>* point) {
    *object = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(*object);
    short ret = 0;
    ASSERT_EQ(S_OK, (*object)->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(window)), &ret));
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(S_OK, object->As(&cpc));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point->GetAddressOf()));
}
