// The geometry tests' status callback: records every percentage it is given
// and answers 0 (stop) from a chosen percentage on, while the object lives.
#pragma once

#include "kernel/kernel.h"

#include <vector>

struct ProgressRecorder {
    static std::vector<int32_t>& Reports() {
        static std::vector<int32_t> reports;
        return reports;
    }
    static int32_t& StopAt() {
        static int32_t stopAt = 0x7FFFFFFF;
        return stopAt;
    }
    static int32_t VORN_API Answer(int32_t percent, void*) {
        Reports().push_back(percent);
        return percent >= StopAt() ? 0 : 1;
    }
    explicit ProgressRecorder(int32_t stopAt = 0x7FFFFFFF) {
        Reports().clear();
        StopAt() = stopAt;
        SetStatusCallback(Answer, nullptr, &old_, &oldUser_);
    }
    ~ProgressRecorder() { SetStatusCallback(old_, oldUser_, nullptr, nullptr); }
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;
    const std::vector<int32_t>& reports() const { return Reports(); }

private:
    StatusCallback old_ = nullptr;
    void* oldUser_ = nullptr;
};
