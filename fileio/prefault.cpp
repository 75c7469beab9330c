// Touching a fresh bitmap's pages ahead of the rows: the first write to each
// page of new storage costs a page fault, and for a page of several megabytes
// those faults cost as much as decoding it. A helper thread takes them while
// the format module decodes. The storage is zero when made, and the helper
// writes a zero once per page, only to pages above the frontier: the rows
// claim their bytes first (Claim), and nothing the load writes is touched.
#include "fileio_internal.h"

#include <atomic>

namespace vorn::fileio {

StoragePrefault::StoragePrefault(uint8_t* data, uint32_t size) : data_(data), size_(size) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    page_ = system.dwPageSize ? system.dwPageSize : 4096;
    InitializeCriticalSection(&lock_);
    thread_ = CreateThread(nullptr, 64 * 1024, &Run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

StoragePrefault::~StoragePrefault() {
    Claim(size_);  // the helper stops at its next page
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    DeleteCriticalSection(&lock_);
}

void StoragePrefault::Claim(uint32_t end) {
    // Pages below the frontier are touched already, or claimed: nothing to wait for.
    if (frontier_.load(std::memory_order_acquire) >= end) return;
    EnterCriticalSection(&lock_);
    if (end > frontier_.load(std::memory_order_relaxed)) frontier_.store(end, std::memory_order_relaxed);
    LeaveCriticalSection(&lock_);
}

DWORD WINAPI StoragePrefault::Run(void* self) {
    auto* p = static_cast<StoragePrefault*>(self);
    for (;;) {
        // The lock is held while the page is touched: a claim waits for at
        // most one page, and no page below a claim is touched after it.
        EnterCriticalSection(&p->lock_);
        const uint32_t frontier = p->frontier_.load(std::memory_order_relaxed);
        const uint32_t at = frontier / p->page_ * p->page_ + (frontier % p->page_ ? p->page_ : 0);
        const bool more = frontier < p->size_ && at < p->size_;
        if (more) {
            reinterpret_cast<volatile uint8_t*>(p->data_)[at] = 0;
            p->frontier_.store(at + 1, std::memory_order_release);
        }
        LeaveCriticalSection(&p->lock_);
        if (!more) return 0;
    }
}

}  // namespace vorn::fileio
