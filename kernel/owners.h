// Owners of every kind of handle the libraries hold, one type per kind, and
// the scoped helpers that go with bitmap records and the thread's status
// callback. The kernel's shared C++ header: every folder may include it.
#pragma once

#include "kernel.h"

#include <wrl/client.h>

#include <utility>

namespace vorn {

// A kernel heap block (KernelAlloc). HeapBlock(n) allocates n bytes (at least
// one); the block is null when the allocation failed.
class HeapBlock {
public:
    HeapBlock() = default;
    explicit HeapBlock(uint32_t size) : p_(KernelAlloc(size ? size : 1)) {}
    // Takes a block made by KernelAlloc (or null).
    static HeapBlock Adopt(void* block) {
        HeapBlock b;
        b.p_ = block;
        return b;
    }
    ~HeapBlock() { KernelFree(p_); }
    HeapBlock(HeapBlock&& o) noexcept : p_(o.release()) {}
    HeapBlock& operator=(HeapBlock&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    void* get() const { return p_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(p_); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    void* release() { return std::exchange(p_, nullptr); }
    void reset(void* block = nullptr) { KernelFree(std::exchange(p_, block)); }

private:
    void* p_ = nullptr;
};

// A movable global block locked for its whole life and known by its locked
// address (GlobalAllocPtr and friends; the engine's AllocGlobalBlock).
class GlobalBlock {
public:
    GlobalBlock() = default;
    // Takes a locked block (or null).
    explicit GlobalBlock(void* locked) : p_(locked) {}
    // A new zero-filled block; null when it cannot be had.
    static GlobalBlock Allocate(uint32_t size) { return GlobalBlock(GlobalAllocPtr(size, 1)); }
    ~GlobalBlock() { GlobalFreePtr(p_); }
    GlobalBlock(GlobalBlock&& o) noexcept : p_(o.release()) {}
    GlobalBlock& operator=(GlobalBlock&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

    void* get() const { return p_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(p_); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    // The block's handle (GlobalHandle of the address), or null.
    HGLOBAL handle() const { return p_ ? ::GlobalHandle(p_) : nullptr; }
    void* release() { return std::exchange(p_, nullptr); }
    void reset(void* locked = nullptr) { GlobalFreePtr(std::exchange(p_, locked)); }

private:
    void* p_ = nullptr;
};

// A global handle that is not kept locked: a TWAIN container, a DIB, a block
// a data source allocated. Freed with GlobalFree.
class OwnedGlobal {
public:
    OwnedGlobal() = default;
    explicit OwnedGlobal(HGLOBAL h) : h_(h) {}
    ~OwnedGlobal() { reset(); }
    OwnedGlobal(OwnedGlobal&& o) noexcept : h_(o.release()) {}
    OwnedGlobal& operator=(OwnedGlobal&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    OwnedGlobal(const OwnedGlobal&) = delete;
    OwnedGlobal& operator=(const OwnedGlobal&) = delete;

    HGLOBAL get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HGLOBAL release() { return std::exchange(h_, nullptr); }
    void reset(HGLOBAL h = nullptr) {
        HGLOBAL old = std::exchange(h_, h);
        if (old) GlobalFree(old);
    }

private:
    HGLOBAL h_ = nullptr;
};

// A lock of a global handle for a scope, with the block's size so that every
// access can be checked against it. data() is null when the lock failed.
class GlobalView {
public:
    explicit GlobalView(HGLOBAL h)
        : h_(h), p_(h ? static_cast<uint8_t*>(GlobalLock(h)) : nullptr), size_(p_ ? GlobalSize(h) : 0) {}
    ~GlobalView() { Unlock(); }
    GlobalView(const GlobalView&) = delete;
    GlobalView& operator=(const GlobalView&) = delete;

    uint8_t* data() const { return p_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return p_ != nullptr; }
    // True when `bytes` bytes from `offset` lie inside the block.
    bool Holds(size_t offset, size_t bytes) const { return p_ && offset <= size_ && size_ - offset >= bytes; }
    // Ends the lock early; data() is null afterwards.
    void Unlock() {
        if (p_) GlobalUnlock(h_);
        p_ = nullptr;
        size_ = 0;
    }

private:
    HGLOBAL h_;
    uint8_t* p_;
    size_t size_;
};

// A GDI object (palette, bitmap, brush, region).
class GdiObject {
public:
    GdiObject() = default;
    explicit GdiObject(HGDIOBJ h) : h_(h) {}
    ~GdiObject() { reset(); }
    GdiObject(GdiObject&& o) noexcept : h_(o.release()) {}
    GdiObject& operator=(GdiObject&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;

    HGDIOBJ get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HGDIOBJ release() { return std::exchange(h_, nullptr); }
    void reset(HGDIOBJ h = nullptr) {
        HGDIOBJ old = std::exchange(h_, h);
        if (old) DeleteObject(old);
    }

private:
    HGDIOBJ h_ = nullptr;
};

// A COM reference.
using Microsoft::WRL::ComPtr;

// The storage of a bitmap record (not the record's own memory): FreeBitmap at
// the end of the scope unless released. A record that is not a 164-byte
// record is left alone.
class BitmapOwner {
public:
    BitmapOwner() = default;
    explicit BitmapOwner(BitmapRecord* record) : r_(record) {}
    ~BitmapOwner() { reset(); }
    BitmapOwner(BitmapOwner&& o) noexcept : r_(o.release()) {}
    BitmapOwner& operator=(BitmapOwner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    BitmapOwner(const BitmapOwner&) = delete;
    BitmapOwner& operator=(const BitmapOwner&) = delete;

    BitmapRecord* get() const { return r_; }
    BitmapRecord* operator->() const { return r_; }
    BitmapRecord* release() { return std::exchange(r_, nullptr); }
    void reset(BitmapRecord* record = nullptr) {
        BitmapRecord* old = std::exchange(r_, record);
        if (old && old->structSize == BITMAP_RECORD_SIZE) FreeBitmap(old);
    }

private:
    BitmapRecord* r_ = nullptr;
};

// AccessBitmap for the life of the object, then ReleaseBitmapAccess.
class BitmapAccess {
public:
    explicit BitmapAccess(BitmapRecord* r) : r_(r), token_(AccessBitmap(r)) {}
    ~BitmapAccess() { ReleaseBitmapAccess(r_, token_); }
    BitmapAccess(const BitmapAccess&) = delete;
    BitmapAccess& operator=(const BitmapAccess&) = delete;

private:
    BitmapRecord* r_;
    int32_t token_;
};

// The thread's status callback muted for the life of the object (a nested
// job reports nothing of its own), then restored.
class MutedStatus {
public:
    MutedStatus() { SetStatusCallback(nullptr, nullptr, &old_, &oldUser_); }
    ~MutedStatus() { SetStatusCallback(old_, oldUser_, nullptr, nullptr); }
    MutedStatus(const MutedStatus&) = delete;
    MutedStatus& operator=(const MutedStatus&) = delete;

private:
    StatusCallback old_ = nullptr;
    void* oldUser_ = nullptr;
};

// Progress from a start to an end value over n steps through the calling
// thread's status callback. The remainder of the span is carried so the last
// step lands on the end; a step reports only when the value moved.
struct StatusProgress {
    void* user;
    StatusCallback cb;
    int32_t value, end;
    uint32_t n, rem, acc = 0;
    int32_t step;
    StatusProgress(int32_t start, int32_t stop, uint32_t steps)
        : user(nullptr), cb(GetStatusCallback(&user)), value(start), end(stop), n(steps) {
        int32_t span = stop - start;
        step = n ? span / (int32_t)n : 0;
        rem = n ? (uint32_t)(span % (int32_t)n) : 0;
    }
    int32_t Start() { return cb ? cb(value, user) : VS_OK; }
    int32_t Step() {
        int32_t before = value;
        value += step;
        acc += rem;
        if (n && acc >= n) {
            acc -= n;
            ++value;
        }
        return (cb && value != before) ? cb(value, user) : VS_OK;
    }
    // For jobs without steps: report the end when it differs.
    int32_t Finish() { return (cb && n == 0 && end != value) ? cb(value = end, user) : VS_OK; }
};

}  // namespace vorn
