// Test-side view of the virtual scanner: the records and exports of vscanner.ds and a
// small loader that finds the module in the current process. Tests only; the product
// never includes this.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>

// One received triplet. Data holds the record after the call (up to 64 bytes);
// Container the capability container: the caller's for MSG_SET / MSG_RESET, the
// answer for the gets.
typedef struct VScanTraceEntry {
    uint32_t Seq;
    uint32_t OriginId;
    uint32_t DG;
    uint16_t DAT;
    uint16_t MSG;
    uint16_t ReturnCode;
    uint16_t ConditionCode;
    uint16_t StateBefore;
    uint16_t StateAfter;
    uint16_t Cap;      // DAT_CAPABILITY: capability id as received
    uint16_t ConType;  // DAT_CAPABILITY: container type as received
    uint32_t DataSize;
    uint8_t Data[64];
    uint32_t ContainerSize;
    uint8_t Container[512];
} VScanTraceEntry;
static_assert(sizeof(VScanTraceEntry) == 612, "VScanTraceEntry size");

// Buttons of the scanner's window (control ids).
#define VSCAN_BUTTON_SCAN  1001
#define VSCAN_BUTTON_CLOSE 1002
#define VSCAN_WINDOW_CLASS "VScannerWindow"

extern "C" {
typedef int(WINAPI* VScanSetScriptProc)(const char* text);
typedef int(WINAPI* VScanLoadScriptFileProc)(const char* path);
typedef int(WINAPI* VScanGetLastErrorProc)(char* buffer, int size);
typedef int(WINAPI* VScanGetStateProc)(void);
typedef int(WINAPI* VScanTraceCountProc)(void);
typedef int(WINAPI* VScanTraceGetProc)(int index, VScanTraceEntry* entry);
typedef void(WINAPI* VScanTraceClearProc)(void);
typedef int(WINAPI* VScanTraceTextProc)(char* buffer, int size);
typedef HWND(WINAPI* VScanGetWindowProc)(void);
typedef int(WINAPI* VScanPressProc)(int button);
typedef uint32_t(WINAPI* VScanPixelProc)(int page, int x, int y);
typedef int(WINAPI* VScanPagesDeliveredProc)(void);
typedef void(WINAPI* VScanResetProc)(void);
typedef int(WINAPI* VScanDelayTotalProc)(void);
}

// Loads (or finds) the scanner module and resolves its exports. The module is
// pinned by the scanner itself, so the trace survives the manager's unloading.
struct VScanClient {
    HMODULE module = nullptr;
    VScanSetScriptProc SetScript = nullptr;
    VScanLoadScriptFileProc LoadScriptFile = nullptr;
    VScanGetLastErrorProc GetLastError = nullptr;
    VScanGetStateProc GetState = nullptr;
    VScanTraceCountProc TraceCount = nullptr;
    VScanTraceGetProc TraceGet = nullptr;
    VScanTraceClearProc TraceClear = nullptr;
    VScanTraceTextProc TraceTextRaw = nullptr;
    VScanGetWindowProc GetWindow = nullptr;
    VScanPressProc Press = nullptr;
    VScanPixelProc Pixel = nullptr;
    VScanPagesDeliveredProc PagesDelivered = nullptr;
    VScanResetProc Reset = nullptr;
    VScanDelayTotalProc DelayTotal = nullptr;  // milliseconds of scripted delay since the script was set

    // Where the harness installs the scanner for Wine's manager.
    static std::string InstalledPath() {
        char dir[MAX_PATH];
        UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
        if (!n || n >= MAX_PATH) return std::string();
        return std::string(dir) + "\\twain_32\\sane.ds";
    }

    // path: null for the installed scanner (an already loaded sane.ds or vscanner.ds first).
    bool Load(const char* path = nullptr) {
        if (!path) {
            module = GetModuleHandleA("sane.ds");
            if (!module) module = GetModuleHandleA("vscanner.ds");
        }
        if (!module) {
            std::string p = path ? std::string(path) : InstalledPath();
            module = LoadLibraryA(p.c_str());
        }
        if (!module) return false;
#define VSCAN_RESOLVE(field, name) \
    field = reinterpret_cast<decltype(field)>(reinterpret_cast<void*>(GetProcAddress(module, name)))
        VSCAN_RESOLVE(SetScript, "VScanSetScript");
        VSCAN_RESOLVE(LoadScriptFile, "VScanLoadScriptFile");
        VSCAN_RESOLVE(GetLastError, "VScanGetLastError");
        VSCAN_RESOLVE(GetState, "VScanGetState");
        VSCAN_RESOLVE(TraceCount, "VScanTraceCount");
        VSCAN_RESOLVE(TraceGet, "VScanTraceGet");
        VSCAN_RESOLVE(TraceClear, "VScanTraceClear");
        VSCAN_RESOLVE(TraceTextRaw, "VScanTraceText");
        VSCAN_RESOLVE(GetWindow, "VScanGetWindow");
        VSCAN_RESOLVE(Press, "VScanPress");
        VSCAN_RESOLVE(Pixel, "VScanPixel");
        VSCAN_RESOLVE(PagesDelivered, "VScanPagesDelivered");
        VSCAN_RESOLVE(Reset, "VScanReset");
        VSCAN_RESOLVE(DelayTotal, "VScanDelayTotal");
#undef VSCAN_RESOLVE
        return SetScript && GetState && TraceCount && TraceGet && TraceClear && TraceTextRaw && Press && Pixel &&
               Reset && DelayTotal;
    }

    std::string LastError() const {
        char buf[512] = {0};
        if (GetLastError) GetLastError(buf, sizeof buf);
        return buf;
    }

    // The whole trace as text, one triplet a line.
    std::string TraceText() const {
        int n = TraceTextRaw(nullptr, 0);
        std::string s(static_cast<size_t>(n) + 1, '\0');
        TraceTextRaw(&s[0], n + 1);
        s.resize(static_cast<size_t>(n));
        return s;
    }

    // The scanner's window in this process (tests run side by side on one desktop).
    static HWND FindScannerWindow() {
        HWND w = nullptr;
        while ((w = FindWindowExA(nullptr, w, VSCAN_WINDOW_CLASS, nullptr)) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId()) return w;
        }
        return nullptr;
    }

    // Clicks a button of the scanner's window from any thread (posted; the
    // application's message loop delivers it). Waits for the window to appear.
    static bool ClickButton(int id, DWORD timeoutMs = 5000) {
        DWORD start = GetTickCount();
        for (;;) {
            HWND w = FindScannerWindow();
            HWND b = w ? GetDlgItem(w, id) : nullptr;
            if (b) return PostMessageA(b, BM_CLICK, 0, 0) != 0;
            if (GetTickCount() - start > timeoutMs) return false;
            Sleep(20);
        }
    }
};
