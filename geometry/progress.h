// Progress from a start to an end value over n steps through the calling
// thread's status callback.
#pragma once

#include "kernel/kernel.h"

namespace vorn_geometry {

struct RangeProgress {
    // Must stay declared ahead of cb: members initialise in declaration order, and a later
    // user(nullptr) would wipe what GetStatusCallback stored through &user.
    void* user;
    StatusCallback cb;
    int32_t value, end;
    uint32_t n, rem, acc = 0;
    int32_t step;
    RangeProgress(int32_t start, int32_t stop, uint32_t steps)
        : user(nullptr), cb(GetStatusCallback(&user)), value(start), end(stop), n(steps) {
        int32_t span = stop - start;
        // Whole part and remainder of the span per step; with n at 0 both stay 0, which avoids the
        // division. From 0 to 100 in 30 steps, step is 3 and rem 10.
        step = n ? span / (int32_t)n : 0;
        rem = n ? (uint32_t)(span % (int32_t)n) : 0;
    }
    int32_t Start() { return cb ? cb(value, user) : VS_OK; }
    int32_t Step() {
        int32_t before = value;
        value += step;
        acc += rem;
        // The remainders add up to one extra unit: with step 3 and rem 10 over 30, the values run
        // 3, 6, 10.
        if (n && acc >= n) {
            acc -= n;
            ++value;
        }
        // Steps that leave the value unchanged skip the callback and return VS_OK.
        return (cb && value != before) ? cb(value, user) : VS_OK;
    }
    // For jobs without steps: report the end when it differs.
    int32_t Finish() { return (cb && n == 0 && end != value) ? cb(value = end, user) : VS_OK; }
};

struct HeapBlock {
    void* p;
    explicit HeapBlock(uint32_t size) : p(KernelAlloc(size ? size : 1)) {}
    ~HeapBlock() { KernelFree(p); }
    uint8_t* bytes() const { return (uint8_t*)p; }
};

// The record must outlive this object, whose destructor hands the token back through it.
struct Access {
    BitmapRecord* b;
    int32_t token;
    explicit Access(BitmapRecord* r) : b(r), token(AccessBitmap(r)) {}
    ~Access() { ReleaseBitmapAccess(b, token); }
};

inline int32_t LineResult(int32_t moved, uint32_t expected, int32_t shortCode) {
    // A negative count is passed on as the error status; 60 bytes of 100 give shortCode.
    if (moved == (int32_t)expected) return VS_OK;
    return moved < 0 ? moved : shortCode;
}

}  // namespace vorn_geometry
