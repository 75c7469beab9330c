// Per-thread kernel state: thread slots, the kernel's thread blocks, the
// fallback block and the status callbacks.
#include "kernel.h"
#include "kernel_internal.h"

#include <string.h>

namespace {

// Process-wide state.
volatile LONG g_startStopFlag = 0;
volatile LONG g_slotListFlag = 0;
ThreadDataSlot* g_slots = nullptr;  // newest first
ThreadDataSlot* g_kernelSlot = THREAD_SLOT_NONE;
LONG g_liveBlocks = 0;
HINSTANCE g_moduleInstance = nullptr;
KernelThreadBlock g_fallback;  // all zero, never given defaults

// Set once the thread has looked up or bound a slot value.
thread_local bool t_metSlots = false;
// No running thread has the identifier 0.
constexpr uint32_t kEndedThread = 0;

// Caller holds the slot-list flag. The system hands out the identifier of an
// ended thread again, and a thread that ended without releasing its data left
// values under it: the first time a thread meets the slots, such values are
// marked as ended, so that it never takes a dead thread's block, settings or
// callbacks for its own. They are destroyed with their slot or at process
// detach, as every value of an ended thread is.
void MarkValuesOfEndedThread(DWORD me) {
    if (t_metSlots) return;
    t_metSlots = true;
    for (ThreadDataSlot* s = g_slots; s; s = s->next)
        for (ThreadSlotValue* v = s->values; v; v = v->next)
            if (v->threadId == me) v->threadId = kEndedThread;
}

// Slots a thread release leaves in place; guarded by the slot-list flag.
constexpr int kKeptSlots = 8;
ThreadDataSlot* g_keptSlots[kKeptSlots] = {};

// Caller holds the slot-list flag.
bool IsKept(const ThreadDataSlot* slot) {
    for (ThreadDataSlot* k : g_keptSlots)
        if (k == slot) return true;
    return false;
}

// Caller holds the slot-list flag.
void Unkeep(const ThreadDataSlot* slot) {
    for (ThreadDataSlot*& k : g_keptSlots)
        if (k == slot) k = nullptr;
}

// Caller holds the slot-list flag.
bool SlotKnown(ThreadDataSlot* slot) {
    for (ThreadDataSlot* s = g_slots; s; s = s->next)
        if (s == slot) return true;
    return false;
}

void UnlinkSlot(ThreadDataSlot* slot) {
    if (slot->previous)
        slot->previous->next = slot->next;
    else
        g_slots = slot->next;
    if (slot->next) slot->next->previous = slot->previous;
    slot->previous = slot->next = nullptr;
}

void UnlinkValue(ThreadDataSlot* slot, ThreadSlotValue* v) {
    if (v->previous)
        v->previous->next = v->next;
    else
        slot->values = v->next;
    if (v->next) v->next->previous = v->previous;
    v->previous = v->next = nullptr;
}

void VORN_API DestroyKernelBlock(void* value) {
    auto* block = static_cast<KernelThreadBlock*>(value);
    if (!block) return;
    // The window work runs before the flag is taken: destroying a window
    // calls its procedure, which must be free to look up the thread's block.
    RemoveBlockHotKey(block);
    FlagGuard guard(&g_startStopFlag);
    KernelFree(block);
    // The slot itself stays: other threads may be looking it up or binding
    // their blocks to it right now. It goes at process release.
    if (--g_liveBlocks <= 0) {
        g_liveBlocks = 0;
        UnregisterHotKeyClass();
    }
}

void ApplyDefaults(KernelThreadBlock* b) {
    b->files.open = DefaultFileOpen;
    b->files.read = DefaultFileRead;
    b->files.write = DefaultFileWrite;
    b->files.seek = DefaultFileSeek;
    b->files.close = DefaultFileClose;
    b->ditheringMethod = 7;
    b->xResolution = 150;
    b->yResolution = 150;
    b->loaderMemoryType = BMT_CONVENTIONAL;
    b->conventionalCeiling = 0x7FFFFFFF;
    b->memoryReserve = 0;
    b->tileSize = 0;
    b->memoryTiles = -100;
    b->viewSetting = 1;
    const DWORD n = GetTempPathA(VORN_TEMP_DIR_CHARS, b->tempDirectory);
    if (n == 0 || n >= VORN_TEMP_DIR_CHARS) strcpy(b->tempDirectory, ".");
    b->tempDirectory[VORN_TEMP_DIR_CHARS - 1] = '\0';
}

KernelThreadBlock* LookupBlock() {
    ThreadDataSlot* slot = g_kernelSlot;
    if (slot == THREAD_SLOT_NONE) return nullptr;
    return static_cast<KernelThreadBlock*>(GetThreadSlotValue(slot));
}

}  // namespace

KernelThreadBlock* CurrentKernelBlock() {
    KernelThreadBlock* b = LookupBlock();
    if (b) return b;
    StartKernelThread();
    b = LookupBlock();
    return b ? b : &g_fallback;
}

KernelThreadBlock* OwnKernelBlock() {
    KernelThreadBlock* b = CurrentKernelBlock();
    return b == &g_fallback ? nullptr : b;
}

extern "C" {

int32_t VORN_API SetKernelModuleInstance(HINSTANCE instance) {
    if (!instance) return 0;
    g_moduleInstance = instance;
    return VS_OK;
}

HINSTANCE VORN_API GetKernelModuleInstance(void) { return g_moduleInstance; }

int32_t VORN_API StartKernelThread(void) {
    FlagGuard guard(&g_startStopFlag);
    if (g_liveBlocks == 0) {
        ResetKernelHooks();
        RegisterHotKeyClass();
    }
    if (g_kernelSlot == THREAD_SLOT_NONE) {
        ThreadDataSlot* slot = CreateThreadSlot(DestroyKernelBlock);
        if (slot == THREAD_SLOT_NONE) return 0;
        KeepThreadSlot(slot, 1);
        g_kernelSlot = slot;
    }
    if (GetThreadSlotValue(g_kernelSlot)) return VS_OK;  // the thread has its block already
    auto* block = static_cast<KernelThreadBlock*>(KernelCalloc(1, sizeof(KernelThreadBlock)));
    if (!block) return 0;
    if (!SetThreadSlotValue(g_kernelSlot, block)) {
        // Not bound: later lookups fall back. Nothing refers to the block.
        KernelFree(block);
        return 0;
    }
    ApplyDefaults(block);
    ++g_liveBlocks;
    return VS_OK;
}

KernelThreadBlock* VORN_API GetKernelThreadBlock(void) {
    {
        FlagGuard guard(&g_startStopFlag);
        if (g_kernelSlot != THREAD_SLOT_NONE) {
            auto* b = static_cast<KernelThreadBlock*>(GetThreadSlotValue(g_kernelSlot));
            if (b) return b;
        }
    }
    if (!StartKernelThread()) return nullptr;
    FlagGuard guard(&g_startStopFlag);
    if (g_kernelSlot == THREAD_SLOT_NONE) return nullptr;
    return static_cast<KernelThreadBlock*>(GetThreadSlotValue(g_kernelSlot));
}

KernelThreadBlock* VORN_API GetCurrentKernelBlock(void) { return CurrentKernelBlock(); }

void VORN_API ReleaseKernelThreadData(int32_t all) {
    ReleaseThreadSlots(all);
    if (all) DropKeptMapping();
}

ThreadDataSlot* VORN_API CreateThreadSlot(ThreadSlotDestructor destructor) {
    auto* slot = static_cast<ThreadDataSlot*>(KernelCalloc(1, sizeof(ThreadDataSlot)));
    if (!slot) return THREAD_SLOT_NONE;
    slot->destructor = destructor;
    FlagGuard guard(&g_slotListFlag);
    slot->next = g_slots;
    if (g_slots) g_slots->previous = slot;
    g_slots = slot;
    return slot;
}

int32_t VORN_API DeleteThreadSlot(ThreadDataSlot* slot) {
    if (!slot || slot == THREAD_SLOT_NONE) return 0;
    {
        FlagGuard guard(&g_slotListFlag);
        if (!SlotKnown(slot)) return 0;
        UnlinkSlot(slot);
        Unkeep(slot);
    }
    ThreadSlotValue* v = slot->values;
    while (v) {
        ThreadSlotValue* next = v->next;
        if (slot->destructor) slot->destructor(v->value);
        KernelFree(v);
        v = next;
    }
    KernelFree(slot);
    return VS_OK;
}

void VORN_API ReleaseThreadSlots(int32_t all) {
    const DWORD me = GetCurrentThreadId();
    ThreadDataSlot* emptied = nullptr;  // unlinked slots, chained through next
    // One value at a time: each is unlinked under the slot-list flag, and its
    // destructor runs after the flag is released, so that it may look up
    // thread values itself. Needs no memory of its own.
    for (;;) {
        ThreadSlotDestructor destructor = nullptr;
        ThreadSlotValue* doomed = nullptr;
        {
            FlagGuard guard(&g_slotListFlag);
            for (ThreadDataSlot* s = g_slots; s && !doomed; s = s->next) {
                for (ThreadSlotValue* v = s->values; v; v = v->next) {
                    if (all || v->threadId == me) {
                        doomed = v;
                        destructor = s->destructor;
                        UnlinkValue(s, v);
                        // A kept slot stays when a thread release empties it:
                        // a thread starting now may be binding to it.
                        if (!s->values && (all || !IsKept(s))) {
                            UnlinkSlot(s);
                            s->next = emptied;
                            emptied = s;
                        }
                        break;
                    }
                }
            }
        }
        if (!doomed) break;
        if (destructor) destructor(doomed->value);
        KernelFree(doomed);
    }
    if (all) {
        FlagGuard guard(&g_slotListFlag);
        for (ThreadDataSlot*& k : g_keptSlots) k = nullptr;
        while (g_slots) {
            ThreadDataSlot* s = g_slots;
            UnlinkSlot(s);
            s->next = emptied;
            emptied = s;
        }
    }
    while (emptied) {
        ThreadDataSlot* next = emptied->next;
        KernelFree(emptied);
        emptied = next;
    }
    if (all) {
        // Every slot is gone, the kernel's included, even one left without blocks.
        FlagGuard guard(&g_startStopFlag);
        g_kernelSlot = THREAD_SLOT_NONE;
        g_liveBlocks = 0;
    }
}

int32_t VORN_API KeepThreadSlot(ThreadDataSlot* slot, int32_t keep) {
    if (!slot || slot == THREAD_SLOT_NONE) return 0;
    {
        FlagGuard guard(&g_slotListFlag);
        if (!SlotKnown(slot)) return 0;
        if (keep) {
            if (IsKept(slot)) return VS_OK;
            for (ThreadDataSlot*& k : g_keptSlots)
                if (!k) {
                    k = slot;
                    return VS_OK;
                }
            return 0;
        }
        Unkeep(slot);
        if (slot->values) return VS_OK;
        UnlinkSlot(slot);
    }
    KernelFree(slot);
    return VS_OK;
}

int32_t VORN_API SetThreadSlotValue(ThreadDataSlot* slot, void* value) {
    if (!slot || slot == THREAD_SLOT_NONE) return 0;
    const DWORD me = GetCurrentThreadId();
    auto* fresh = static_cast<ThreadSlotValue*>(KernelCalloc(1, sizeof(ThreadSlotValue)));
    FlagGuard guard(&g_slotListFlag);
    MarkValuesOfEndedThread(me);
    if (!SlotKnown(slot)) {
        KernelFree(fresh);
        return 0;
    }
    for (ThreadSlotValue* v = slot->values; v; v = v->next)
        if (v->threadId == me) {
            v->value = value;  // the earlier value is not destroyed
            KernelFree(fresh);
            return VS_OK;
        }
    if (!fresh) return 0;
    fresh->value = value;
    fresh->threadId = me;
    fresh->next = slot->values;
    if (slot->values) slot->values->previous = fresh;
    slot->values = fresh;
    return VS_OK;
}

void* VORN_API GetThreadSlotValue(ThreadDataSlot* slot) {
    if (!slot || slot == THREAD_SLOT_NONE) return nullptr;
    const DWORD me = GetCurrentThreadId();
    FlagGuard guard(&g_slotListFlag);
    MarkValuesOfEndedThread(me);
    if (!SlotKnown(slot)) return nullptr;
    for (ThreadSlotValue* v = slot->values; v; v = v->next)
        if (v->threadId == me) return v->value;
    return nullptr;
}

int32_t VORN_API GetDefaultXResolution(void) { return CurrentKernelBlock()->xResolution; }
int32_t VORN_API GetDefaultYResolution(void) { return CurrentKernelBlock()->yResolution; }
uint32_t VORN_API GetDefaultDitheringMethod(void) { return CurrentKernelBlock()->ditheringMethod; }

uint32_t* VORN_API SetThreadColorTable(uint32_t* table) {
    KernelThreadBlock* b = OwnKernelBlock();  // as SetStatusCallback
    if (!b) return nullptr;
    uint32_t* old = b->colorTable;
    b->colorTable = table;
    return old;
}

uint32_t* VORN_API GetThreadColorTable(void) { return CurrentKernelBlock()->colorTable; }

StatusCallback VORN_API GetStatusCallback(void** userData) {
    KernelThreadBlock* b = CurrentKernelBlock();
    if (userData) *userData = b->statusUserData;
    return b->statusCallback;
}

// A thread without a block of its own keeps no callback: in the shared
// fallback block it would be called from other threads with this thread's
// user data, and be gone at this thread's next call. Such a thread has none
// to hand back.
void VORN_API SetStatusCallback(StatusCallback callback, void* userData, StatusCallback* oldCallback,
                                void** oldUserData) {
    KernelThreadBlock* b = OwnKernelBlock();
    if (oldCallback) *oldCallback = b ? b->statusCallback : nullptr;
    if (oldUserData) *oldUserData = b ? b->statusUserData : nullptr;
    if (!b) return;
    b->statusCallback = callback;
    b->statusUserData = userData;
}

CopyStatusCallback VORN_API GetCopyStatusCallback(void** userData) {
    KernelThreadBlock* b = CurrentKernelBlock();
    if (userData) *userData = b->copyStatusUserData;
    return b->copyStatusCallback;
}

CopyStatusCallback VORN_API SetCopyStatusCallback(CopyStatusCallback callback, void* userData,
                                                  CopyStatusCallback* oldCallback, void** oldUserData) {
    KernelThreadBlock* b = OwnKernelBlock();  // as SetStatusCallback
    if (oldCallback) *oldCallback = b ? b->copyStatusCallback : nullptr;
    if (oldUserData) *oldUserData = b ? b->copyStatusUserData : nullptr;
    if (!b) return callback;
    b->copyStatusCallback = callback;
    b->copyStatusUserData = userData;
    return callback;
}

int32_t VORN_API SetThreadSparePair(uint32_t a, uint32_t b) {
    KernelThreadBlock* k = OwnKernelBlock();
    if (!k) return VS_NO_MEMORY;
    k->spareA = a;
    k->spareB = b;
    return VS_OK;
}

int32_t VORN_API GetThreadSparePair(uint32_t* a, uint32_t* b) {
    if (!a || !b) return VS_INVALID_PARAM;
    KernelThreadBlock* k = CurrentKernelBlock();
    *a = k->spareA;
    *b = k->spareB;
    return VS_OK;
}

int32_t VORN_API BeginCopyProgress(CopyProgress* progress, uint32_t lines) {
    if (!progress) return VS_INVALID_PARAM;
    memset(progress, 0, sizeof(*progress));
    progress->callback = GetCopyStatusCallback(&progress->userData);
    progress->lines = lines;
    if (lines) {
        progress->step = 100 / lines;
        progress->remainder = 100 % lines;
    }
    if (!progress->callback) return VS_OK;
    return progress->callback(0, progress->userData);
}

int32_t VORN_API StepCopyProgress(CopyProgress* progress) {
    if (!progress) return VS_INVALID_PARAM;
    if (!progress->callback || progress->lines == 0) return VS_OK;
    progress->percent += static_cast<int32_t>(progress->step);
    progress->accumulator += progress->remainder;
    if (progress->accumulator >= progress->lines) {
        progress->percent += 1;
        progress->accumulator -= progress->lines;
        return progress->callback(progress->percent, progress->userData);
    }
    if (progress->step != 0) return progress->callback(progress->percent, progress->userData);
    return VS_OK;
}

}  // extern "C"
