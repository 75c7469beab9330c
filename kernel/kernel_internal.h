// Helpers shared by the kernel's own sources; not part of the public API.
#pragma once

#include "kernel.h"

// The calling thread's block, started when missing, else the fallback block.
KernelThreadBlock* CurrentKernelBlock();

// Storage flags that describe where a record's pixels live.
constexpr uint32_t kStorageFlags = BF_ALLOCATED | BF_MEMORY | BF_DISK | BF_LOCKED | BF_RUNLENGTH | BF_USER_MEMORY |
                                   BF_GLOBAL_BLOCK | BF_TILES | BF_STRIPS;

inline bool IsRecord(const BitmapRecord* r) { return r && r->structSize == BITMAP_RECORD_SIZE; }
inline bool ValidDepth(int32_t bits) {
    return (bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64;
}
inline HANDLE ToHandle(int32_t h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
inline int32_t FromHandle(HANDLE h) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(h)); }

// The folder of the thread's scratch files: its temporary directory, or for a
// block without one the system's temporary folder (copied into `system`);
// null when there is none.
const char* ScratchFolder(char system[VORN_TEMP_DIR_CHARS]);

// Decodes run-length rows into the bitmap's lines. With `clearedStorage` the
// lines are known to be zero, so rows that the stream leaves empty (past its
// end, or skipped by a delta) are not written and the work follows the stream.
int32_t DecodeRunLengthRows(BitmapRecord* bitmap, const void* data, uint8_t* workRow, uint32_t imageSize,
                            bool clearedStorage);

// Releases a record's storage of any kind and clears its storage flags;
// palette, region, overlays and tables stay.
void ReleaseBitmapStorage(BitmapRecord* record);
// Frees the look-up table and the byte table of a record.
void ReleaseBitmapTables(BitmapRecord* record);

// Owner of a movable global block known by its locked address.
class GlobalPtr {
public:
    GlobalPtr() = default;
    explicit GlobalPtr(void* p) : p_(p) {}
    ~GlobalPtr() { GlobalFreePtr(p_); }
    GlobalPtr(const GlobalPtr&) = delete;
    GlobalPtr& operator=(const GlobalPtr&) = delete;
    void* get() const { return p_; }
    void* release() {
        void* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    void* p_ = nullptr;
};

// Owner of a heap block.
class HeapPtr {
public:
    explicit HeapPtr(void* p) : p_(p) {}
    ~HeapPtr() { KernelFree(p_); }
    HeapPtr(const HeapPtr&) = delete;
    HeapPtr& operator=(const HeapPtr&) = delete;
    void* get() const { return p_; }

private:
    void* p_;
};

// Owner of a GDI object.
class GdiObject {
public:
    explicit GdiObject(HGDIOBJ h) : h_(h) {}
    ~GdiObject() {
        if (h_) DeleteObject(h_);
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ get() const { return h_; }

private:
    HGDIOBJ h_;
};
