// The geometry tests' status callback: records every percentage it is
// handed, and answers 1 (go on) or 0 (stop at once).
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

}  // namespace progress
