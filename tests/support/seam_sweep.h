// Allocation-failure sweep over the kernel's seam: a call made again and
// again with the n-th allocation of one kind failing, n = 1, 2, 3, ... until
// it succeeds. After every answer nothing of any kind stays allocated; over
// the whole sweep no handle stays open. Programs that use it link
// vorn_kernel_internals (the seam's header).
#pragma once

#include "live_counts.h"
#include "resource_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

struct SweepStep {
    SeamKind kind;
    int32_t n;       // the allocation that failed (1 = the first)
    int32_t status;  // what the call answered
};

inline const char* SeamKindName(SeamKind kind) {
    switch (kind) {
        case SEAM_GLOBAL: return "global blocks";
        case SEAM_HEAP: return "heap blocks";
        case SEAM_MAPPING: return "mappings";
        case SEAM_FILE: return "temporary files";
        default: return "?";
    }
}

constexpr std::initializer_list<SeamKind> kEverySeamKind = {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING, SEAM_FILE};

// `call` makes the call and answers its status. `check` judges the step
// (status `success`: the whole result) and lets go of what a successful
// call handed out, before the live counts are compared. Answers the number
// of steps that did not succeed. A call that still fails after `limit`
// allocations fails the sweep. `handles` false leaves the handles unchecked
// (a first sweep over calls whose first failures make state of their own).
inline int SweepAllocations(const std::function<int32_t()>& call, const std::function<void(const SweepStep&)>& check,
                            std::initializer_list<SeamKind> kinds = kEverySeamKind, int32_t success = 1,
                            int32_t limit = 3000, bool handles = true) {
    int failed = 0;
    LiveCounts::Now();  // the thread's kernel block, made on its first use, holds handles of its own
    const int held = probe::OpenHandles();
    for (SeamKind kind : kinds) {
        const LiveCounts live = LiveCounts::Now();
        bool done = false;
        for (int32_t n = 1; n <= limit && !done; ++n) {
            SCOPED_TRACE(std::string(SeamKindName(kind)) + ": allocation " + std::to_string(n) + " failing");
            KernelSeamFailNth(kind, n);
            const int32_t status = call();
            KernelSeamReset();
            check({kind, n, status});
            done = status == success;
            failed += !done;
            const LiveCounts now = LiveCounts::Now();
            EXPECT_EQ(now, live);
            if (!(now == live) || testing::Test::HasFatalFailure()) return failed;
        }
        EXPECT_TRUE(done) << SeamKindName(kind) << ": no success within " << limit << " allocations";
    }
    if (handles) {
        EXPECT_EQ(probe::OpenHandles(), held) << "handles left open";
    }
    return failed;
}
