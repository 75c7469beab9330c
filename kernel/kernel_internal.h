// Helpers shared by the kernel's own sources; not part of the public API.
#pragma once

#include "kernel.h"
#include "owners.h"

// Spin flag taken by an atomic increment; a holder sees 1. Never recursive.
inline void TakeFlag(volatile LONG* flag) {
    while (InterlockedIncrement(flag) != 1) {
        InterlockedDecrement(flag);
        SwitchToThread();
    }
}
inline void ReleaseFlag(volatile LONG* flag) { InterlockedDecrement(flag); }

struct FlagGuard {
    explicit FlagGuard(volatile LONG* f) : flag(f) { TakeFlag(flag); }
    ~FlagGuard() { ReleaseFlag(flag); }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;
    volatile LONG* flag;
};

// The calling thread's block, started when missing, else the fallback block.
KernelThreadBlock* CurrentKernelBlock();
// The calling thread's own block, started when missing; null instead of the
// fallback block. For settings that the thread keeps for its later calls.
KernelThreadBlock* OwnKernelBlock();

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

// Transfers of temporary-file storage (disk_cache.cpp): reads through windows
// of the files held in memory, writes straight to the file. The count, or -4,
// -5 or -7. DiskAdopt windows a file made for a bitmap's storage; DiskDrop
// lets a file's windows go before code writes or cuts the file directly;
// DiskForget lets them go for good before the file is closed.
int32_t DiskRead(int32_t file, uint32_t offset, void* buffer, uint32_t count);
int32_t DiskWrite(int32_t file, uint32_t offset, const void* buffer, uint32_t count);
void DiskAdopt(int32_t file);
void DiskDrop(int32_t file);
void DiskForget(int32_t file);

// Releases a record's storage of any kind and clears its storage flags;
// palette, region, overlays and tables stay.
void ReleaseBitmapStorage(BitmapRecord* record);

// The kept page-file mapping (kept_mapping.cpp): taken when its size suits
// `bytes` (cleared, unless through AllocateBitmapUncleared), else let go;
// plain storage is released into it when large.
bool TakeKeptMapping(uint64_t bytes, HANDLE* mapping, uint8_t** view);
void ReleasePlainMapping(HANDLE mapping, uint8_t* data, uint32_t alignment);
// Closes the kept mapping (when the kernel's records are let go, or memory
// runs short); true when there was one.
bool DropKeptMapping();
// Counts the views the kernel has unmapped (storage.cpp): address space may
// have come free since a mapping failed when the count has moved.
uint32_t UnmappedViews();
void CountUnmappedView();
// Frees the look-up table and the byte table of a record.
void ReleaseBitmapTables(BitmapRecord* record);

// The hot-key window class, registered while the kernel has thread blocks;
// registering again (a class that outlived a window of another thread) is
// not a failure.
void RegisterHotKeyClass();
void UnregisterHotKeyClass();
// Removes the block's hot key: the window is destroyed on its own thread,
// or asked to close when the block is released from another one.
void RemoveBlockHotKey(KernelThreadBlock* block);
