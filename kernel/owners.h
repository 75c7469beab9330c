// Owners of every kind of handle the libraries hold, one type per kind, and
// the scoped helpers that go with bitmap records and the thread's status
// callback. The kernel's shared C++ header: every folder may include it.
#pragma once

#include "kernel.h"

#include <string.h>
#include <wrl/client.h>

#include <utility>

namespace vorn {

// The one shape of every owner: it holds a handle and frees it with Free when
// it goes or is reset; it moves, it does not copy.
template <typename Handle, typename Free>
class Owner {
public:
    Owner() = default;
    explicit Owner(Handle h) : h_(h) {}
    ~Owner() { reset(); }
    Owner(Owner&& o) noexcept : h_(o.release()) {}
    Owner& operator=(Owner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    Handle release() { return std::exchange(h_, nullptr); }
    void reset(Handle h = nullptr) {
        Handle old = std::exchange(h_, h);
        if (old) Free()(old);
    }

private:
    Handle h_ = nullptr;
};

struct FreeHeapBlock {
    void operator()(void* p) const { KernelFree(p); }
};
struct FreeLockedGlobal {
    void operator()(void* p) const { GlobalFreePtr(p); }
};
struct FreeGlobalHandle {
    void operator()(HGLOBAL h) const { GlobalFree(h); }
};
struct DeleteGdiObject {
    void operator()(HGDIOBJ h) const { DeleteObject(h); }
};
// A record that is not a 164-byte record is left alone.
struct FreeBitmapStorage {
    void operator()(BitmapRecord* r) const {
        if (r->structSize == BITMAP_RECORD_SIZE) FreeBitmap(r);
    }
};

// A kernel heap block (KernelAlloc). HeapBlock(n) allocates n bytes (at least
// one); the block is null when the allocation failed.
class HeapBlock : public Owner<void*, FreeHeapBlock> {
public:
    HeapBlock() = default;
    explicit HeapBlock(uint32_t size) : Owner(KernelAlloc(size ? size : 1)) {}
    // Takes a block made by KernelAlloc (or null).
    static HeapBlock Adopt(void* block) {
        HeapBlock b;
        b.reset(block);
        return b;
    }
    uint8_t* bytes() const { return static_cast<uint8_t*>(get()); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(get());
    }
};

// A movable global block locked for its whole life and known by its locked
// address (GlobalAllocPtr and friends; the engine's AllocGlobalBlock).
class GlobalBlock : public Owner<void*, FreeLockedGlobal> {
public:
    GlobalBlock() = default;
    // Takes a locked block (or null).
    explicit GlobalBlock(void* locked) : Owner(locked) {}
    // A new zero-filled block; null when it cannot be had.
    static GlobalBlock Allocate(uint32_t size) { return GlobalBlock(GlobalAllocPtr(size, 1)); }
    uint8_t* bytes() const { return static_cast<uint8_t*>(get()); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(get());
    }
    // The block's handle (GlobalHandle of the address), or null.
    HGLOBAL handle() const { return get() ? ::GlobalHandle(get()) : nullptr; }
};

// A global handle that is not kept locked: a TWAIN container, a DIB, a block
// a data source allocated. Freed with GlobalFree.
using OwnedGlobal = Owner<HGLOBAL, FreeGlobalHandle>;

// The global block that a handle given from outside names: the handle
// itself, or the movable block whose locked address a giver handed over in
// place of its handle (that address names no block that GlobalFree frees).
inline HGLOBAL GivenBlock(HGLOBAL h) {
    HGLOBAL owner = h ? ::GlobalHandle(h) : nullptr;
    return owner ? owner : h;
}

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
using GdiObject = Owner<HGDIOBJ, DeleteGdiObject>;

// A COM reference.
using Microsoft::WRL::ComPtr;

// The storage of a bitmap record (not the record's own memory): FreeBitmap at
// the end of the scope unless released.
class BitmapOwner : public Owner<BitmapRecord*, FreeBitmapStorage> {
public:
    BitmapOwner() = default;
    explicit BitmapOwner(BitmapRecord* record) : Owner(record) {}
    BitmapRecord* operator->() const { return get(); }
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

// A slim reader/writer lock held exclusively for the life of the object.
class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK* lock_;
};

// True when both records hold storage and it is the same storage.
inline bool SameStorage(const BitmapRecord& a, const BitmapRecord& b) {
    if (!(a.flags & BF_ALLOCATED) || !(b.flags & BF_ALLOCATED)) return false;
    if (a.storageHandle || b.storageHandle) return a.storageHandle == b.storageHandle;
    return a.data && a.data == b.data;
}

// Lets go of what `r` shares with `other` (its palette, region, overlays and
// storage), so that freeing `r` leaves them to `other`.
inline void LetGoOfShared(BitmapRecord* r, const BitmapRecord& other) {
    auto shared = [](const void* p, const void* q) { return p && p == q; };
    if (shared(r->palette, other.palette)) r->palette = nullptr;
    if (shared(r->region, other.region)) r->region = nullptr;
    if (shared(r->overlays, other.overlays)) r->overlays = nullptr;
    if (SameStorage(*r, other)) r->flags &= ~static_cast<uint32_t>(BF_ALLOCATED);
}

// A bitmap's storage and shape as a job found it when it began: the status
// or line callback the job calls may free or change the bitmap, and its
// lines are then no longer where the job would read or write them.
class HeldLines {
public:
    explicit HeldLines(const BitmapRecord* b)
        : b_(b),
          data_(b->data),
          handle_(b->storageHandle),
          flags_(b->flags & kKind),
          width_(b->width),
          height_(b->height),
          bits_(b->bitsPerPixel),
          line_(b->bytesPerLine) {}
    bool Kept() const {
        return b_->data == data_ && b_->storageHandle == handle_ && (b_->flags & kKind) == flags_ &&
               b_->width == width_ && b_->height == height_ && b_->bitsPerPixel == bits_ && b_->bytesPerLine == line_;
    }

private:
    static constexpr uint32_t kKind = BF_ALLOCATED | BF_MEMORY | BF_DISK | BF_RUNLENGTH | BF_TILES | BF_STRIPS;
    const BitmapRecord* b_;
    const uint8_t* data_;
    uint32_t handle_;
    uint32_t flags_;
    int32_t width_, height_, bits_;
    uint32_t line_;
};

// Puts the thread's status callback back after a job called it through a
// wrapper: unless the callback itself installed another meanwhile, which stays.
inline void Unwatch(StatusCallback wrapper, void* wrapperUser, StatusCallback callback, void* user) {
    void* current = nullptr;
    if (GetStatusCallback(&current) == wrapper && current == wrapperUser)
        SetStatusCallback(callback, user, nullptr, nullptr);
}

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

// A record's gray look-up table is active with its flag and at least one
// entry; a sample past the end of a short table takes its last entry.
inline bool HasGrayLookupTable(const BitmapRecord* r) {
    return r->lut && (r->flags & BF_LUT_ACTIVE) && r->lutEntries > 0;
}
inline const RGBQUAD& GrayLookupEntry(const BitmapRecord* r, uint32_t sample) {
    return r->lut[sample < r->lutEntries ? sample : r->lutEntries - 1];
}

// The active gray look-up table of a record as one table for every sample of
// `bits` when they are 12 or 16: a shorter table is read through a copy that
// follows GrayLookupEntry. get() is null without an active table, and when
// the copy could not be made (failed() then tells).
class GrayLookupTable {
public:
    GrayLookupTable() = default;
    GrayLookupTable(const BitmapRecord* r, uint32_t bits) {
        if (!HasGrayLookupTable(r)) return;
        active_ = true;
        const uint32_t samples = bits == 12 || bits == 16 ? 1u << bits : 0, entries = r->lutEntries;
        if (entries >= samples) {
            table_ = r->lut;
            return;
        }
        copy_ = HeapBlock(samples * uint32_t(sizeof(RGBQUAD)));
        RGBQUAD* whole = copy_.as<RGBQUAD>();
        if (!whole) return;
        memcpy(whole, r->lut, size_t(entries) * sizeof(RGBQUAD));
        for (uint32_t v = entries; v < samples; ++v) whole[v] = GrayLookupEntry(r, v);
        table_ = whole;
    }
    const RGBQUAD* get() const { return table_; }
    bool active() const { return active_; }
    bool failed() const { return active_ && !table_; }

private:
    bool active_ = false;
    const RGBQUAD* table_ = nullptr;
    HeapBlock copy_;
};

}  // namespace vorn
