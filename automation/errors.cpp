// Status codes become automation errors: number 20000 - c, text "VORN Error: %s".
#include "acquiro_private.h"

#include <stdio.h>
#include <wchar.h>

namespace vorn {

namespace {
// 20000 - status in 32 bits, wrapping for the most negative codes.
int32_t ErrorNumber(int32_t status) { return static_cast<int32_t>(20000u - static_cast<uint32_t>(status)); }

// Whether the registry names a ProgID for the class. ProgIDFromCLSID is asked
// only then: under Wine it answers a class without one after closing a handle
// it never opened (whatever value its stack held), which may be any handle of
// the host's, its desktop's included.
bool HasRegisteredProgId(const CLSID& clsid) {
    wchar_t path[64] = L"CLSID\\";
    const size_t prefix = wcslen(path);
    if (!StringFromGUID2(clsid, path + prefix, static_cast<int>(64 - prefix))) return false;
    wcscat(path, L"\\ProgID");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}
}  // namespace

HRESULT ReportedError(int32_t status) {
    return static_cast<HRESULT>(0x800A0000u | (static_cast<uint32_t>(ErrorNumber(status)) & 0xFFFFu));
}

void FormatStatusText(int32_t status, char* text, size_t capacity) {
    const int32_t number = ErrorNumber(status);
    const char* row = status <= 0 ? GetStatusMessage(status) : nullptr;
    if (row && *row)
        snprintf(text, capacity, "VORN Error: %s", row);
    else
        snprintf(text, capacity, "VORN Error: Internal Error %d - call VORN", static_cast<int>(number));
}

HRESULT ReportMethodError(int32_t status, short* shortResult, int32_t enableErrors, const ErrorIdentity& who) {
    if (status == VS_OK) {
        if (shortResult) *shortResult = 0;
        return S_OK;
    }
    const int32_t number = ErrorNumber(status);
    if (shortResult) *shortResult = static_cast<short>(number);
    char text[256];
    FormatStatusText(status, text, sizeof text);
    if (!enableErrors) return S_OK;

    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.GetAddressOf()))) {
        Bstr description = Bstr::FromAnsi(text);
        create->SetDescription(description.get());
        create->SetGUID(*who.iid);
        LPOLESTR progId = nullptr;
        if (HasRegisteredProgId(*who.clsid) && SUCCEEDED(ProgIDFromCLSID(*who.clsid, &progId)) && progId) {
            create->SetSource(progId);
            CoTaskMemFree(progId);
        }
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.Get());
    }
    return ReportedError(status);
}

void CopyText(char* dst, size_t capacity, const char* src) {
    if (!capacity) return;
    size_t n = 0;
    if (src)
        while (n + 1 < capacity && src[n]) {
            dst[n] = src[n];
            ++n;
        }
    dst[n] = '\0';
}

}  // namespace vorn
