// Crash and hang reports of the fuzzers: both name the case running, and a
// case that runs past the limit ends the program.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

namespace fuzzwatch {

// The case running, for the reports.
inline char g_case[512] = "none";
inline volatile LONG g_started = 0;  // GetTickCount of the running case's start, 0 between cases
inline DWORD g_hangMs = 20000;

inline LONG WINAPI OnCrash(EXCEPTION_POINTERS* e) {
    fprintf(stdout, "CRASH 0x%08lX at %p in case %s\n", e->ExceptionRecord->ExceptionCode,
            e->ExceptionRecord->ExceptionAddress, g_case);
    fflush(stdout);
    ExitProcess(3);
}

inline DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(500);
        const LONG started = g_started;
        if (started && LONG(GetTickCount() - DWORD(started)) > LONG(g_hangMs)) {
            fprintf(stdout, "HANG over %lu ms in case %s\n", g_hangMs, g_case);
            fflush(stdout);
            ExitProcess(4);
        }
    }
}

// Reports crashes, and hangs past `hangMs`, from now on.
inline void StartWatch(DWORD hangMs) {
    g_hangMs = hangMs;
    SetUnhandledExceptionFilter(&OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    CloseHandle(CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
}

// The leaks a run left: kernel blocks still live, and more than a few
// handles (the thread's blocks and the modules hold some). Reports each and
// answers how many kinds leaked.
inline int ReportLeaks(int32_t leakedGlobal, int32_t leakedHeap, DWORD handlesBefore, DWORD handlesAfter) {
    int failures = 0;
    if (leakedGlobal || leakedHeap) {
        printf("LEAK of kernel blocks\n");
        ++failures;
    }
    if (handlesAfter > handlesBefore + 8) {
        printf("LEAK of handles\n");
        ++failures;
    }
    return failures;
}

}  // namespace fuzzwatch
