// File layer start and stop, per-thread blocks, default option records, OLE32.
#include "fileio_internal.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

static_assert(offsetof(KernelThreadBlock, files) == offsetof(ModuleFileRoutines, open),
              "modules read the file routines at the kernel block's offset 4");
static_assert(offsetof(KernelThreadBlock, files) + offsetof(FileRoutines, closeData) ==
                  offsetof(ModuleFileRoutines, closeData),
              "");
static_assert(offsetof(KernelThreadBlock, ditheringMethod) == offsetof(ModuleKernelBlock, ditheringMethod), "");
static_assert(offsetof(KernelThreadBlock, xResolution) == offsetof(ModuleKernelBlock, xResolution), "");
static_assert(offsetof(KernelThreadBlock, yResolution) == offsetof(ModuleKernelBlock, yResolution), "");

ThreadDataSlot* g_slot = THREAD_SLOT_NONE;
uint32_t g_blockCount = 0;
// Set when the last block went while strip streams were open: their modules
// and the filter table were kept for the thread that goes on with them.
bool g_tableKept = false;
volatile LONG g_startFlag = 0;
LoadOptions g_defaultLoad;
SaveOptions g_defaultSave;
FileThreadBlock g_fallback;  // zero-filled, never given defaults

// Threads meeting their first shortcuts at once take the library in turn: a
// thread must never see the handle before the entry points.
SRWLOCK g_oleLock = SRWLOCK_INIT;
HMODULE g_ole32 = nullptr;
Ole32Entries g_ole = {};

// Interlocked spin flag: held by the thread whose increment gave 1.
class SpinFlag {
public:
    explicit SpinFlag(volatile LONG& flag) : flag_(flag) {
        while (InterlockedIncrement(&flag_) != 1) {
            InterlockedDecrement(&flag_);
            YieldProcessor();
        }
    }
    ~SpinFlag() { InterlockedDecrement(&flag_); }
    SpinFlag(const SpinFlag&) = delete;
    SpinFlag& operator=(const SpinFlag&) = delete;

private:
    volatile LONG& flag_;
};

const uint32_t kSaveOptionRecord[35] = {
    140, 1, 1, 1, 0 /* 25.0f */, 10240, 0, 0, 640, 480, 0, 0, 1, 1, 1, 1, 1, 1, 5, 0, 64, 64, 0, 2, 0, 8,
    0,   0, 0, 0, 0 /* 0.5f */,  0,     0, 0, 0};

uint32_t FloatBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

void InitFilterLock();
void DeleteFilterLock();

uint32_t StartFileLayer() {
    SpinFlag lock(g_startFlag);
    if (g_blockCount == 0) {
        // A slot left by a start whose block could not be bound is reused.
        if (g_slot == THREAD_SLOT_NONE) {
            ThreadDataSlot* slot = CreateThreadSlot(&DestroyFileThreadBlock);
            if (slot == THREAD_SLOT_NONE || slot == nullptr) return 0;
            // Kept when a thread release takes its last value: a thread
            // starting meanwhile binds to it, never to a slot that is gone.
            KeepThreadSlot(slot, 1);
            g_slot = slot;
        }
        InitLoadOptions(&g_defaultLoad, kLoadOptionsSize);
        InitSaveOptions(&g_defaultSave, kSaveOptionsSize);
    }
    auto* block = static_cast<FileThreadBlock*>(KernelCalloc(1, sizeof(FileThreadBlock)));
    if (!block) return 0;
    if (SetThreadSlotValue(g_slot, block) != VS_OK) {
        KernelFree(block);
        return 0;
    }
    InitFileThreadBlock(block);
    if (g_blockCount == 0 && !g_tableKept) {
        InitFilterLock();
        BuildFilterTable();
    }
    g_tableKept = false;
    ++g_blockCount;
    return VS_OK;
}

FileThreadBlock* GetFileThreadBlock() {
    if (g_slot != THREAD_SLOT_NONE) {
        if (auto* block = static_cast<FileThreadBlock*>(GetThreadSlotValue(g_slot))) return block;
    }
    if (StartFileLayer()) {
        if (auto* block = static_cast<FileThreadBlock*>(GetThreadSlotValue(g_slot))) return block;
    }
    return &g_fallback;
}

FileThreadBlock* FallbackFileThreadBlock() { return &g_fallback; }

void InitFileThreadBlock(FileThreadBlock* block) {
    memcpy(block->saveOptionRecord, kSaveOptionRecord, sizeof kSaveOptionRecord);
    block->saveOptionRecord[4] = FloatBits(25.0f);
    block->saveOptionRecord[30] = FloatBits(0.5f);
    const int32_t words[8] = {-1, 0, 0, 0, 0, 640, 480, 0};
    memcpy(block->defaultWords, words, sizeof words);
    memset(block->moduleDefaults, 0, sizeof block->moduleDefaults);
    const uint32_t defaults[7] = {96, 1, 72, 72, 24, 4, 1};
    memcpy(block->moduleDefaults, defaults, sizeof defaults);
    const uint32_t colours[17] = {68,       1,        1,        1,        1,        1,        1,        1,       1,
                                  0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00};
    memcpy(block->colourRecord, colours, sizeof colours);
    block->word3096 = 8;
    block->word3100 = 96;
    block->word3104 = 0;
    block->pageDefaults.structSize = 52;
    const double page[6] = {1.0, 1.0, 1.25, 1.25, 8.27, 11.69};
    memcpy(block->pageDefaults.values, page, sizeof page);
}

void __stdcall DestroyFileThreadBlock(void* value) {
    SpinFlag lock(g_startFlag);
    if (g_blockCount > 0) --g_blockCount;
    // A strip stream started on one thread may go on on another: its module
    // stays loaded while the stream is open, whichever thread ends first.
    const bool keepTable = g_blockCount == 0 && LiveSaveDataStreams() > 0;
    if (g_blockCount == 0 && !keepTable) {
        UnloadOle32();
        UnloadAllFilters();
    }
    if (auto* block = static_cast<FileThreadBlock*>(value)) {
        if (block->moduleBlockFlag && block->moduleBlock) KernelFree(block->moduleBlock);
        block->moduleBlock = nullptr;
        for (auto& entry : block->allocations) {
            if (entry.pointer) {
                KernelFree(entry.pointer);
                entry.pointer = nullptr;
                entry.word = 0;
            }
        }
        for (ModuleNode* node = block->nodeChain; node;) {
            ModuleNode* next = node->next;
            if (node->data) KernelFree(node->data);
            KernelFree(node);
            node = next;
        }
        block->nodeChain = nullptr;
        if (auto* marker = static_cast<uint32_t*>(block->markerBlock)) {
            if (memcmp(marker, "VMRK", 4) == 0) {
                void* inner = reinterpret_cast<void*>(uintptr_t(marker[2]));
                if (inner) GlobalFreePtr(inner);
                GlobalFreePtr(marker);
            }
        }
        if (block != &g_fallback) KernelFree(block);
    }
    if (g_blockCount == 0) {
        // The slot goes with its last block, here under the flag: a thread
        // release leaves the kept slot in place (the process release has
        // deleted it already, and this finds nothing).
        KeepThreadSlot(g_slot, 0);
        g_slot = THREAD_SLOT_NONE;
        if (keepTable)
            g_tableKept = true;
        else
            DeleteFilterLock();
    }
}

const LoadOptions* DefaultLoadOptions() { return &g_defaultLoad; }
const SaveOptions* DefaultSaveOptions() { return &g_defaultSave; }
uint32_t FileThreadBlockCount() { return g_blockCount; }

void LoadOle32() {
    ExclusiveLock lock(&g_oleLock);
    if (g_ole32) return;
    // OLE32 is a system library: never look for it beside the host.
    g_ole32 = LoadLibraryExA("OLE32.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!g_ole32) return;
    g_ole.coInitialize = reinterpret_cast<decltype(g_ole.coInitialize)>(
        reinterpret_cast<void*>(GetProcAddress(g_ole32, "CoInitialize")));
    g_ole.coUninitialize = reinterpret_cast<decltype(g_ole.coUninitialize)>(
        reinterpret_cast<void*>(GetProcAddress(g_ole32, "CoUninitialize")));
    g_ole.coCreateInstance = reinterpret_cast<decltype(g_ole.coCreateInstance)>(
        reinterpret_cast<void*>(GetProcAddress(g_ole32, "CoCreateInstance")));
}

void UnloadOle32() {
    ExclusiveLock lock(&g_oleLock);
    g_ole = {};
    if (g_ole32) FreeLibrary(g_ole32);
    g_ole32 = nullptr;
}

const Ole32Entries* Ole32() { return &g_ole; }

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" int32_t VORN_API InitLoadOptions(LoadOptions* record, uint32_t structSize) {
    if (!record) return VS_INVALID_PARAM;
    if (structSize != kLoadOptionsSize) return VS_BAD_STRUCT_SIZE;
    memset(record, 0, sizeof *record);
    record->structSize = kLoadOptionsSize;
    record->xResolution = 150;
    record->yResolution = 150;
    record->moduleWord24 = 1;
    return VS_OK;
}

extern "C" int32_t VORN_API InitSaveOptions(SaveOptions* record, uint32_t structSize) {
    if (!record) return VS_INVALID_PARAM;
    if (structSize != kSaveOptionsSize) return VS_BAD_STRUCT_SIZE;
    memset(record, 0, sizeof *record);
    record->structSize = kSaveOptionsSize;
    record->flags = 0x1000;
    return VS_OK;
}
