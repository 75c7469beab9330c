// A caller's record of a given number of bytes placed at the very end of
// committed memory, so that any read or write past those bytes faults; and a
// guard that turns such a fault into a result, so a table of calls goes on
// after one that faults.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <stdint.h>
#include <string.h>
#include <vector>

#include "kernel/kernel.h"

class FencedBytes {
public:
    // `bytes` bytes filled with `fill`; at least 4, so a size word fits.
    explicit FencedBytes(uint32_t bytes, uint8_t fill = 0xCC) : size_(bytes < 4 ? 4 : bytes) {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
        if (base_ && VirtualAlloc(base_, kCommitted, MEM_COMMIT, PAGE_READWRITE)) {
            data_ = base_ + kCommitted - size_;
            memset(data_, fill, size_);
        }
    }
    ~FencedBytes() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    FencedBytes(const FencedBytes&) = delete;
    FencedBytes& operator=(const FencedBytes&) = delete;

    template <typename T>
    T* as() const {
        return reinterpret_cast<T*>(data_);
    }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    void setWord(uint32_t offset, uint32_t value) { memcpy(data_ + offset, &value, 4); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    static constexpr uint32_t kCommitted = 1 << 16;
    uint32_t size_;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

namespace fenced_detail {
inline thread_local void* jump[5];
inline thread_local bool armed = false;
inline thread_local uintptr_t faultAddress = 0;

[[noreturn]] inline void __attribute__((noinline)) Land() { __builtin_longjmp(jump, 1); }

inline LONG CALLBACK Catch(EXCEPTION_POINTERS* e) {
    if (!armed || e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    armed = false;
    faultAddress = e->ExceptionRecord->NumberParameters > 1 ? e->ExceptionRecord->ExceptionInformation[1] : 0;
    e->ContextRecord->Esp = (e->ContextRecord->Esp - 64) & ~uintptr_t(15);
    e->ContextRecord->Eip = reinterpret_cast<uintptr_t>(&Land);
    return EXCEPTION_CONTINUE_EXECUTION;
}
}  // namespace fenced_detail

// Runs `call`; false (and the address touched in `address`) when it faulted.
inline bool RunsWithoutFault(const std::function<void()>& call, uintptr_t* address = nullptr) {
    using namespace fenced_detail;
    void* handler = AddVectoredExceptionHandler(1, &Catch);
    bool clean = true;
    if (__builtin_setjmp(jump) == 0) {
        armed = true;
        call();
        armed = false;
    } else {
        clean = false;
        if (address) *address = faultAddress;
    }
    RemoveVectoredExceptionHandler(handler);
    return clean;
}

// One entry point called on a caller's bitmap record.
struct RecordCall {
    const char* name;
    std::function<int32_t(BitmapRecord*)> call;
    // The answer to a whole record of garbage that claims storage, where a
    // test the entry point makes before the size word refuses it otherwise.
    int32_t garbageAnswer = kSameAnswer;
    static constexpr int32_t kSameAnswer = INT32_MIN;
};

// Size words a caller may leave in a record, each with the bytes the caller
// really gave (the record ends there, at the end of readable memory). The
// short ones stop before the flags word; the others (a size word of 0 among
// them: a zeroed record is read whole) hold flags that claim allocated
// storage over 0xCC garbage, so only the size word tells them apart.
struct RecordSizeCase {
    uint32_t sizeWord;
    uint32_t bytes;
};
inline const std::vector<RecordSizeCase>& WrongRecordSizes() {
    static const std::vector<RecordSizeCase> cases = {{1, 4},   {4, 4},     {39, 39},   {0, 164},
                                                      {40, 40}, {163, 163}, {165, 164}, {0xCCCCCCCCu, 164}};
    return cases;
}

// Each call, on a record of each wrong size word, answers `refusal` (or its
// own answer to garbage) without faulting and without changing a byte of the
// record. A record that ends before its flags word always gets `refusal`.
inline void ExpectWrongSizesRefused(const std::vector<RecordCall>& calls, int32_t refusal = -789) {
    for (const RecordCall& c : calls) {
        for (const RecordSizeCase& s : WrongRecordSizes()) {
            FencedBytes record(s.bytes);
            record.setWord(0, s.sizeWord);
            if (s.bytes >= 40) record.setWord(36, 0xCCCCCCCDu);  // BF_ALLOCATED among the garbage
            const std::vector<uint8_t> before = record.bytes();
            int32_t result = 0;
            uintptr_t at = 0;
            const bool clean = RunsWithoutFault([&] { result = c.call(record.as<BitmapRecord>()); }, &at);
            EXPECT_TRUE(clean) << c.name << " size word " << s.sizeWord << " faulted at 0x" << std::hex << at;
            if (!clean) continue;
            const bool garbage = s.bytes >= 40 && c.garbageAnswer != RecordCall::kSameAnswer;
            EXPECT_EQ(result, garbage ? c.garbageAnswer : refusal) << c.name << " size word " << s.sizeWord;
            EXPECT_TRUE(record.bytes() == before) << c.name << " size word " << s.sizeWord << " changed the record";
        }
    }
}
