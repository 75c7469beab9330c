// Scans a feeder batch with VORN Acquiro from C++ and prints each page's size and
// depth: the C++ counterpart of scan.vbs. Then scans a second batch straight to
// one multi-page Group 4 TIFF (AcquireMulti through memory transfer, 300 dpi
// black and white) and prints each file as AcquireMultiEvent reports it.
//
//   scan.exe [source name [TIFF file]]   (the file: scan-cpp.tif in the temporary folder)
//
// Early bound: the interfaces, class and interface identifiers and the V_ constants
// come from vxacquiro.h and vxacquiro_i.c, which widl makes from the component's
// type library source (automation/vxacquiro.idl). Pages arrive in AcquirePageEvent
// at an event sink of this program's own, connected through the object's connection
// point; the page is valid only while the event runs, so a host copies what it keeps
// inside the handler. Needs the registered component (VXACQ14N.DLL, VXPOLYVALN.DLL).
#include "kernel/kernel.h"  // BitmapRecord: the page record the hand-over block points to
#include "vxacquiro.h"

#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <stdio.h>
#include <wrl/client.h>

#include <string>

using Microsoft::WRL::ComPtr;

namespace {

// A BSTR freed on scope exit.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : s_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return s_; }
    BSTR* out() {
        SysFreeString(s_);
        s_ = nullptr;
        return &s_;
    }
    std::string narrow() const { return Narrow(s_); }
    static std::string Narrow(BSTR s) {
        if (!s) return std::string();
        int n = WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(SysStringLen(s)), nullptr, 0, nullptr, nullptr);
        std::string a(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(SysStringLen(s)), &a[0], n, nullptr, nullptr);
        return a;
    }

private:
    BSTR s_ = nullptr;
};

// A failed call with the component's own error text (its error number is in the HRESULT).
bool Failed(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return false;
    ComPtr<IErrorInfo> info;
    Bstr text;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) info->GetDescription(text.out());
    fprintf(stderr, "%s failed: 0x%08lx %s\n", what, static_cast<unsigned long>(hr), text.narrow().c_str());
    return true;
}

// The sink of _VORNAcquiroEvents: the page events, by dispatch identifier.
class PageEvents final : public IDispatch {
public:
    int pages = 0, files = 0;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID__VORNAcquiroEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        return static_cast<ULONG>(InterlockedDecrement(&refs_));
    }  // on the stack
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == 1 && params && params->cArgs == 1) {  // AcquirePageEvent(long pBitmap)
            VARIANT handover;
            VariantInit(&handover);
            if (SUCCEEDED(VariantChangeType(&handover, &params->rgvarg[0], 0, VT_I4))) OnPage(handover.lVal);
        } else if (id == 5 && params && params->cArgs == 3 && params->rgvarg[0].vt == VT_BOOL &&
                   params->rgvarg[1].vt == VT_BSTR && params->rgvarg[2].vt == VT_I2) {
            // AcquireMultiEvent(short nPage, BSTR bstrFileName, VARIANT_BOOL bFinishScan): arguments in reverse.
            OnFile(params->rgvarg[2].iVal, params->rgvarg[1].bstrVal, params->rgvarg[0].boolVal != VARIANT_FALSE);
        }
        return S_OK;
    }

private:
    // Each page is reported before its transfer and again once its file is written.
    void OnFile(short page, BSTR name, bool saved) {
        if (!saved) return;
        ++files;
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        const std::string file = Bstr::Narrow(name);
        const unsigned long bytes =
            GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
        printf("file page %d: %s (%lu bytes)\n", page, file.c_str(), bytes);
        fflush(stdout);
    }
    // The hand-over block: "vorn", its size 24, then the address of the page's record.
    void OnPage(long handle) {
        ++pages;
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
        const uint8_t* block = h && GlobalSize(h) >= 24 ? static_cast<const uint8_t*>(GlobalLock(h)) : nullptr;
        if (!block) {
            printf("page %d: no hand-over block\n", pages);
            return;
        }
        uint32_t size, address;
        memcpy(&size, block + 4, 4);
        memcpy(&address, block + 8, 4);
        const BitmapRecord* page = reinterpret_cast<const BitmapRecord*>(static_cast<uintptr_t>(address));
        if (memcmp(block, "vorn", 4) != 0 || size != 24 || !page)
            printf("page %d: not a page hand-over block\n", pages);
        else
            printf("page %d: %ld x %ld pixels, %ld bits per pixel\n", pages, static_cast<long>(page->width),
                   static_cast<long>(page->height), static_cast<long>(page->bitsPerPixel));
        GlobalUnlock(h);
        fflush(stdout);
    }
    LONG refs_ = 1;
};

// Sets one capability through a capability holder: the source's current value
// first, then the new one through its one-value view.
void SetOneValue(IVORNAcquiro* scanner, short capability, double value, const char* what) {
    ComPtr<IVORNTwainCapability> cap;
    ComPtr<ICapability2> info;
    ComPtr<ICapabilityOneValue2> one;
    ComPtr<IVORNPolyval> v;
    short rc = 0;
    HRESULT hr = CoCreateInstance(CLSID_VORNTwainCapability, nullptr, CLSCTX_INPROC_SERVER, IID_IVORNTwainCapability,
                                  reinterpret_cast<void**>(cap.GetAddressOf()));
    if (SUCCEEDED(hr)) hr = cap->get_CapInfo(info.GetAddressOf());
    if (SUCCEEDED(hr)) hr = info->put_Capability(capability);
    if (SUCCEEDED(hr)) hr = scanner->GetCapability2(cap.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &rc);
    if (SUCCEEDED(hr)) hr = cap->get_CapOneValue(one.GetAddressOf());
    if (SUCCEEDED(hr)) hr = one->get_OneValCapValue(v.GetAddressOf());
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = value;
    if (SUCCEEDED(hr)) hr = v->put_Value(x);
    if (SUCCEEDED(hr)) hr = one->put_OneValCapValue(v.Get());
    if (SUCCEEDED(hr)) hr = scanner->SetCapability2(cap.Get(), V_VTWAIN_CAPABILITY_SET, &rc);
    if (Failed(hr, what)) return;
    // Read back what the source took.
    v.Reset();
    one.Reset();
    VARIANT now, text;
    VariantInit(&now);
    VariantInit(&text);
    if (SUCCEEDED(scanner->GetCapability2(cap.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &rc)) &&
        SUCCEEDED(cap->get_CapOneValue(one.GetAddressOf())) && SUCCEEDED(one->get_OneValCapValue(v.GetAddressOf())) &&
        SUCCEEDED(v->get_Value(&now)) && SUCCEEDED(VariantChangeType(&text, &now, 0, VT_BSTR)))
        printf("%s: set, the source reports %s\n", what, Bstr::Narrow(text.bstrVal).c_str());
    VariantClear(&text);
    VariantClear(&now);
}

// The second batch: every page into one Group 4 TIFF, saved by the component
// strip by strip as the memory transfer delivers them.
bool ScanToFile(IVORNAcquiro* scanner, const PageEvents& events, const std::wstring& file) {
    SetOneValue(scanner, V_ICAP_XRESOLUTION, 300, "resolution 300 dpi");
    SetOneValue(scanner, V_ICAP_PIXELTYPE, V_TWPT_BW, "pixel type black and white");
    DeleteFileW(file.c_str());
    scanner->put_FastTransferMode(2);  // memory
    scanner->put_FastFormat(68);       // TIFF Group 4
    scanner->put_FastBitsPerPixel(1);
    scanner->put_FastUsePreferredBufferSize(VARIANT_TRUE);
    scanner->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    fflush(stdout);
    Bstr name(file.c_str());
    short rc = 0;
    if (Failed(scanner->AcquireMulti(name.get(), 0, VARIANT_TRUE, &rc), "AcquireMulti")) return false;
    printf("%d file(s) written\n", events.files);
    return true;
}

int Scan(const char* wantedSource, const char* tiffFile) {
    ComPtr<IVORNAcquiro> scanner;
    HRESULT hr = CoCreateInstance(CLSID_VORNAcquiro, nullptr, CLSCTX_INPROC_SERVER, IID_IVORNAcquiro,
                                  reinterpret_cast<void**>(scanner.GetAddressOf()));
    if (Failed(hr, "creating VORNAcquiro.VORNAcquiro (is VXACQ14N.DLL registered?)")) return 1;

    // The event sink, connected for the whole session.
    PageEvents events;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = scanner.As(&container);
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf());
    if (SUCCEEDED(hr)) hr = point->Advise(&events, &cookie);
    if (Failed(hr, "connecting the event sink")) return 1;

    // A window of our own for the TWAIN session.
    HWND window = CreateWindowExW(0, L"STATIC", L"scan.exe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    int result = 1;
    short rc = 0;
    Bstr man(L"VORN"), family(L"Examples"), version(L"1.0"), app(L"scan.exe");
    scanner->put_ManName(man.get());
    scanner->put_ProdFamily(family.get());
    scanner->put_Version(version.get());
    scanner->put_AppName(app.get());
    hr = scanner->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(window)), &rc);
    if (!Failed(hr, "InitSession")) {
        long count = 0;
        scanner->get_SourceCount(&count);
        printf("%ld source(s):\n", count);
        std::wstring pick;
        for (long i = 0; i < count; ++i) {
            Bstr name, maker;
            scanner->get_SourceName(i, name.out());
            scanner->get_ManufacturerName(i, maker.out());
            printf("  %s (%s)\n", name.narrow().c_str(), maker.narrow().c_str());
            if (i == 0 || (wantedSource && name.narrow() == wantedSource))
                pick.assign(name.get(), SysStringLen(name.get()));
        }
        Bstr source(pick.c_str()), selected;
        hr = count ? scanner->put_AcquireSourceName(source.get()) : E_FAIL;
        if (!Failed(hr, "selecting the source")) {
            scanner->get_SelectedSourceName(selected.out());
            printf("selected: %s\n", selected.narrow().c_str());
            SetOneValue(scanner.Get(), V_ICAP_XRESOLUTION, 200, "resolution 200 dpi");
            SetOneValue(scanner.Get(), V_ICAP_PIXELTYPE, V_TWPT_GRAY, "pixel type gray");
            fflush(stdout);
            // The batch: AcquirePageEvent fires for every page before Acquire returns.
            hr = scanner->Acquire(0, &rc);
            if (!Failed(hr, "Acquire")) {
                printf("%d page(s) scanned\n", events.pages);
                wchar_t file[MAX_PATH + 16] = L"";
                if (tiffFile)
                    MultiByteToWideChar(CP_ACP, 0, tiffFile, -1, file, MAX_PATH);
                else if (GetTempPathW(MAX_PATH, file))
                    wcscat(file, L"scan-cpp.tif");
                if (ScanToFile(scanner.Get(), events, file)) result = 0;
            }
        }
        scanner->EndSession(&rc);
    }
    point->Unadvise(cookie);
    if (window) DestroyWindow(window);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    int rc = Scan(argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    CoUninitialize();
    return rc;
}
