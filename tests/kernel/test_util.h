// Shared helpers of the kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"
#include "tests/support/live_counts.h"

// The thread's memory thresholds, put back when a test ends.
struct Thresholds {
    int32_t reserve, ceiling, tile, tiles, view;
    Thresholds() { GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view); }
    ~Thresholds() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
};

// Disarms the seam when a test ends, whatever happened.
struct SeamGuard {
    ~SeamGuard() { KernelSeamReset(); }
};

// Runs `fn` on a new thread and waits for it.
template <typename F>
void RunOnThread(F fn) {
    struct Box {
        F* f;
        static DWORD WINAPI Run(void* p) {
            (*static_cast<Box*>(p)->f)();
            return 0;
        }
    } box{&fn};
    HANDLE h = CreateThread(nullptr, 0, &Box::Run, &box, 0, nullptr);
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

inline std::string TempDir() {
    char buf[VORN_TEMP_DIR_CHARS];
    EXPECT_EQ(GetTempDirectory(buf, sizeof(buf)), 1);
    return buf;
}
