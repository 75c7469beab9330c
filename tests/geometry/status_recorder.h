// The geometry tests' status callback: records every percentage it is
// handed, and answers 1 (go on), 0 (stop at once) or 0 from a percentage on.
#pragma once

#include "kernel/kernel.h"

#include <vector>

namespace progress {

inline std::vector<int32_t> g_reports;

inline int32_t VORN_API Record(int32_t percent, void*) {
    g_reports.push_back(percent);
    return 1;
}

inline int32_t VORN_API StopAtOnce(int32_t percent, void*) {
    g_reports.push_back(percent);
    return 0;
}

// Records, and answers 0 from the percentage g_stopAt on.
inline int32_t g_stopAt = 0x7FFFFFFF;
inline int32_t VORN_API StopAtPercent(int32_t percent, void*) {
    g_reports.push_back(percent);
    return percent >= g_stopAt ? 0 : 1;
}

// Installs a callback on the calling thread for a scope, reports cleared.
struct StatusGuard {
    StatusCallback old;
    void* oldUser;
    explicit StatusGuard(StatusCallback cb) {
        g_reports.clear();
        SetStatusCallback(cb, nullptr, &old, &oldUser);
    }
    ~StatusGuard() { SetStatusCallback(old, oldUser, nullptr, nullptr); }
};

// Stops the job from a percentage on.
struct StopGuard : StatusGuard {
    explicit StopGuard(int32_t stopAt) : StatusGuard(StopAtPercent) { g_stopAt = stopAt; }
};

}  // namespace progress
