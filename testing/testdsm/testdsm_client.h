// Test-side view of the scripted test manager (TWAIN_32.DLL beside a test program).
#pragma once

#include <windows.h>

#include <string>

extern "C" {
// Loads a manager DLL at run time and reaches its test exports through function pointers, so a
// test program needs no import library. Load must succeed before another member is used, because
// the wrappers call their pointers unchecked. SetScript passes text in, while LastError and
// TraceText turn buffer-filling exports into strings.
typedef int(WINAPI* VTestDsmSetScriptProc)(const char* text);
typedef int(WINAPI* VTestDsmGetLastErrorProc)(char* buffer, int size);
typedef int(WINAPI* VTestDsmTraceTextProc)(char* buffer, int size);
typedef void(WINAPI* VTestDsmTraceClearProc)(void);
typedef int(WINAPI* VTestDsmOpenSourceCountProc)(void);
typedef void*(WINAPI* VTestDsmLastAnswerProc)(void);
typedef int(WINAPI* VTestDsmAppIdentityProc)(void* out, int size);
}

struct VTestDsmClient {
    HMODULE module = nullptr;
    VTestDsmSetScriptProc SetScriptRaw = nullptr;
    VTestDsmGetLastErrorProc GetLastErrorRaw = nullptr;
    VTestDsmTraceTextProc TraceTextRaw = nullptr;
    VTestDsmTraceClearProc TraceClear = nullptr;
    VTestDsmOpenSourceCountProc OpenSourceCount = nullptr;
    VTestDsmLastAnswerProc LastAnswer = nullptr;    // the container of the latest scripted answer
    VTestDsmAppIdentityProc AppIdentity = nullptr;  // the application's identity at MSG_OPENDSM

    // Loads TWAIN_32.DLL as the engine would and checks that it is ours.
    bool Load() {
        module = LoadLibraryA("TWAIN_32.DLL");
        if (!module) return false;
// decltype takes the target type from the field itself; the step through void* avoids compiler
// warnings about casts between unlike function pointer types.
#define VTDSM_RESOLVE(field, name) \
    field = reinterpret_cast<decltype(field)>(reinterpret_cast<void*>(GetProcAddress(module, name)))
        VTDSM_RESOLVE(SetScriptRaw, "VTestDsmSetScript");
        VTDSM_RESOLVE(GetLastErrorRaw, "VTestDsmGetLastError");
        VTDSM_RESOLVE(TraceTextRaw, "VTestDsmTraceText");
        VTDSM_RESOLVE(TraceClear, "VTestDsmTraceClear");
        VTDSM_RESOLVE(OpenSourceCount, "VTestDsmOpenSourceCount");
        VTDSM_RESOLVE(LastAnswer, "VTestDsmLastAnswer");
        VTDSM_RESOLVE(AppIdentity, "VTestDsmAppIdentity");
#undef VTDSM_RESOLVE
        // A DLL of the same name without these exports leaves null pointers and fails here; the
        // module then stays loaded until the destructor.
        return SetScriptRaw && GetLastErrorRaw && TraceTextRaw && TraceClear && OpenSourceCount && LastAnswer &&
               AppIdentity;
    }
    bool SetScript(const std::string& text) const { return SetScriptRaw(text.c_str()) == 1; }
    std::string LastError() const {
        char buf[512] = {0};
        GetLastErrorRaw(buf, sizeof buf);
        return buf;
    }
    // The first call, with no buffer, asks for the length. For a length of 5 the second gets 6
    // bytes, and resize drops the terminator.
    std::string TraceText() const {
        int n = TraceTextRaw(nullptr, 0);
        std::string s(static_cast<size_t>(n) + 1, '\0');
        TraceTextRaw(&s[0], n + 1);
        s.resize(static_cast<size_t>(n));
        return s;
    }
    ~VTestDsmClient() {
        if (module) FreeLibrary(module);
    }
};
