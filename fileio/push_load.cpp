// Push-fed loading: an ordinary load of the pseudo file "DUMMY" runs on a
// worker thread whose file routines read the bytes the caller pushes. Caller
// and worker take strict turns through two auto-reset events, so only one of
// them runs at a time and the context needs no lock: the caller hands over
// (go) and waits (stop); the worker runs until it needs bytes that have not
// arrived, or has rows for the caller, or has ended.
//
// A seek to the end waits for the end of the data, so every position a
// module sees is a real one and a push-fed load sees what a plain load of the
// same bytes sees. Rows reach the caller's callback on the caller's thread.
// The worker lets go of its thread records before it ends, and the caller
// waits for it to end before its block is freed.
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {
namespace {

constexpr const char* kDummyName = "DUMMY";
constexpr uint32_t kPushBlockValue = 1024;
constexpr uint32_t kLoadMode1 = 0x20000000;
constexpr uint32_t kDataStep = 32768;
// Reserved stack of the worker: the modules' load paths keep buffers of tens
// of kilobytes on the stack, and the codec libraries recurse.
constexpr SIZE_T kWorkerStack = 1u << 20;
constexpr uint32_t kNoWant = 0xFFFFFFFFu;

enum ContextState : uint32_t { PS_FINISHED = 0, PS_RUNNING = 1, PS_ROWS = 2, PS_NEEDS_DATA = 3 };
enum WorkerState : LONG { WS_STOPPED = 1, WS_ENDED = 2 };

struct PushLoadContext;

struct PushWorkerBlock {
    volatile LONG state;  // WorkerState
    void (*body)(PushLoadContext*);
    PushLoadContext* context;  // the context served
    HANDLE stopEvent;
    HANDLE goEvent;
    HANDLE thread;
};

struct PushLoadContext {
    uint32_t state;  // ContextState
    PushWorkerBlock* worker;
    int32_t result;
    // The load's arguments.
    BitmapRecord* bitmap;
    uint32_t structSize;
    int32_t bits;
    int32_t colorOrder;
    uint32_t flags;
    LoadRowCallback callback;
    void* userData;
    // The row delivery handed over to the caller.
    uint32_t rowWord;
    ModuleBitmap* rowTarget;
    const uint8_t* rowData;
    uint32_t rowFlags;
    int32_t rowFirst;
    int32_t rowCount;
    // The worker's file routines while it loads (write is left alone).
    FileRoutines routines;
    uint32_t endOfData;
    // The pushed bytes, kept until the end so that the load can seek back.
    uint8_t* data;
    uint32_t capacity;
    uint32_t position;
    uint32_t pushed;
    // A seek to the end waits for the end of the data; meanwhile the position is end-relative.
    uint32_t endRelative;
    int32_t endOffset;
    // The worker waits until this many bytes are pushed (or the data ends).
    uint32_t wanted;
    uint32_t busy;  // an entry point of this load is running
    LoadOptions options;
    FileInfoRecord info;
    // The caller's load-info callback, its user data and the 69 words after them.
    uint32_t loadInfoWords[71];
};

constexpr size_t kLoadInfoWordsAt = offsetof(FileThreadBlock, loadInfoCallback);
static_assert(kLoadInfoWordsAt + sizeof(PushLoadContext::loadInfoWords) == offsetof(FileThreadBlock, markerBlock), "");

// Worker side: hands back to the caller and waits to be resumed.
void PushWorkerYield(PushWorkerBlock* block) {
    block->state = WS_STOPPED;
    SetEvent(block->stopEvent);
    WaitForSingleObject(block->goEvent, INFINITE);
}

void FreeWorker(PushWorkerBlock* block) {
    if (block->thread) {
        WaitForSingleObject(block->thread, INFINITE);
        CloseHandle(block->thread);
    }
    if (block->stopEvent) CloseHandle(block->stopEvent);
    if (block->goEvent) CloseHandle(block->goEvent);
    GlobalFreePtr(block);
}

// Caller side: lets the worker run until it stops or ends. A worker that has
// ended is joined, and its block freed.
void ResumePushWorker(PushLoadContext* c) {
    PushWorkerBlock* block = c->worker;
    if (!block) return;
    block->context = c;
    SignalObjectAndWait(block->goEvent, block->stopEvent, INFINITE, FALSE);
    if (block->state == WS_ENDED) {
        FreeWorker(block);
        c->worker = nullptr;
    }
}

// Worker side: waits until `wanted` bytes are pushed or the data ends.
void WaitForData(PushLoadContext* c, uint32_t wanted) {
    while (!c->endOfData && (wanted == kNoWant || c->pushed < wanted)) {
        c->wanted = wanted;
        c->state = PS_NEEDS_DATA;
        PushWorkerYield(c->worker);
        c->state = PS_RUNNING;
    }
    c->wanted = 0;
}

int32_t VORN_API PushOpen(const char*, uint32_t, uint32_t, void* context) {
    auto* c = static_cast<PushLoadContext*>(context);
    c->position = 0;
    c->endRelative = 0;
    return kMemoryFileHandle;
}

int32_t VORN_API PushRead(int32_t handle, void* buffer, uint32_t count, void* context) {
    auto* c = static_cast<PushLoadContext*>(context);
    if (handle != kMemoryFileHandle || !buffer) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    while (copied < count) {
        if (c->position >= c->pushed) {
            if (c->endOfData) break;
            const uint64_t want = uint64_t(c->position) + (count - copied);
            WaitForData(c, want >= kNoWant ? kNoWant - 1 : uint32_t(want));
            continue;
        }
        const uint32_t available = c->pushed - c->position;
        const uint32_t n = count - copied < available ? count - copied : available;
        memcpy(out + copied, c->data + c->position, n);
        c->position += n;
        copied += n;
    }
    return int32_t(copied);
}

uint32_t VORN_API PushSeek(int32_t, int32_t offset, uint32_t origin, void* context) {
    auto* c = static_cast<PushLoadContext*>(context);
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = c->position; break;
        case 2:
            // The end is known only when the data ends.
            c->endRelative = 1;
            c->endOffset = offset;
            WaitForData(c, kNoWant);
            c->endRelative = 0;
            base = c->pushed;
            break;
        default: return 0xFFFFFFFFu;
    }
    const int64_t to = base + offset;
    if (to < 0 || to >= 0xFFFFFFFF) return 0xFFFFFFFFu;  // as on disk: nothing moves
    c->position = uint32_t(to);
    return c->position;
}

int32_t VORN_API PushClose(int32_t handle, void*) { return handle == kMemoryFileHandle ? 0 : -1; }

// The load's row callback, on the worker: the delivery is handed to the
// caller, whose callback's answer comes back.
int32_t VORN_API PushRowRelay(uint32_t firstWord, ModuleBitmap* target, const uint8_t* rows, uint32_t flags,
                              int32_t first, int32_t count, void* context) {
    auto* c = static_cast<PushLoadContext*>(context);
    c->rowWord = firstWord;
    c->rowTarget = target;
    c->rowData = rows;
    c->rowFlags = flags;
    c->rowFirst = first;
    c->rowCount = count;
    c->state = PS_ROWS;
    PushWorkerYield(c->worker);
    c->state = PS_RUNNING;
    return c->result;
}

void PushWorkerBody(PushLoadContext* c) {
    c->result = VS_OK;
    c->routines.open = &PushOpen;
    c->routines.read = &PushRead;
    c->routines.write = nullptr;
    c->routines.seek = &PushSeek;
    c->routines.close = &PushClose;
    c->routines.openData = c->routines.readData = c->routines.seekData = c->routines.closeData = c;
    FileThreadBlock* block = GetFileThreadBlock();
    memcpy(reinterpret_cast<uint8_t*>(block) + kLoadInfoWordsAt, c->loadInfoWords, sizeof c->loadInfoWords);
    FileRoutines& r = c->routines;
    ExchangeFileRoutines(&r.open, &r.read, nullptr, &r.seek, &r.close, &r.openData, &r.readData, nullptr, &r.seekData,
                         &r.closeData);
    LoadRequest q = {};
    q.fileName = kDummyName;
    q.bitmap = c->bitmap;
    q.structSize = c->structSize;
    q.bits = c->bits;
    q.colorOrder = c->colorOrder;
    q.flags = c->flags | kLoadMode1;
    q.callback = c->callback ? &PushRowRelay : nullptr;
    q.userData = c;
    q.blockValue = kPushBlockValue;
    q.options = &c->options;
    q.info = &c->info;
    int32_t rc = VS_NO_MEMORY;
    try {
        rc = LoadFileCore(q);
    } catch (...) {}
    c->result = rc;
    ExchangeFileRoutines(&r.open, &r.read, nullptr, &r.seek, &r.close, &r.openData, &r.readData, nullptr, &r.seekData,
                         &r.closeData);
    c->state = PS_FINISHED;
}

DWORD WINAPI PushWorkerEntry(void* argument) {
    auto* block = static_cast<PushWorkerBlock*>(argument);
    GetFileThreadBlock()->pushBlock = block;
    PushWorkerYield(block);
    block->body(block->context);
    // The worker's kernel and file-layer records go with it: threads end
    // unannounced in this process, so nothing else would let them go.
    GetFileThreadBlock()->pushBlock = nullptr;
    ReleaseKernelThreadData(0);
    block->state = WS_ENDED;
    SetEvent(block->stopEvent);  // the last touch of the block: the caller joins the thread before freeing it
    return 0;
}

int32_t StartPushWorker(PushLoadContext* c) {
    auto* block = static_cast<PushWorkerBlock*>(GlobalAllocPtr(sizeof(PushWorkerBlock), 1));
    if (!block) return VS_NO_MEMORY;
    block->body = &PushWorkerBody;
    block->context = c;
    block->stopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    block->goEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (block->stopEvent && block->goEvent)
        block->thread =
            CreateThread(nullptr, kWorkerStack, &PushWorkerEntry, block, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!block->thread) {
        FreeWorker(block);
        return VS_NO_MEMORY;
    }
    WaitForSingleObject(block->stopEvent, INFINITE);  // the worker's first stop
    c->worker = block;
    return VS_OK;
}

// Caller side: runs the worker, handing each row delivery to the caller's
// callback, until the load needs data or has ended.
int32_t RunPushWorker(PushLoadContext* c) {
    while (c->state != PS_FINISHED && c->worker) {
        ResumePushWorker(c);
        if (c->state != PS_ROWS) break;
        c->result =
            c->callback(c->rowWord, c->rowTarget, c->rowData, c->rowFlags, c->rowFirst, c->rowCount, c->userData);
    }
    return c->result;
}

// Ends the data and lets the load run to its end.
void FinishPushLoad(PushLoadContext* c) {
    c->endOfData = 1;
    while (c->worker) RunPushWorker(c);
}

void FreePushLoad(HGLOBAL handle, PushLoadContext* c) {
    KernelFree(c->data);
    GlobalUnlock(handle);  // the entry point's lock
    GlobalUnlock(handle);  // the lock kept for the context's life
    GlobalFree(handle);
}

// The context of a handle, locked, or null.
PushLoadContext* Lock(HGLOBAL handle) {
    if (!handle || GlobalSize(handle) < sizeof(PushLoadContext)) return nullptr;
    return static_cast<PushLoadContext*>(GlobalLock(handle));
}

}  // namespace

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" {

int32_t VORN_API StartPushLoad(BitmapRecord* bitmap, uint32_t structSize, int32_t bits, int32_t colorOrder,
                               uint32_t flags, LoadRowCallback callback, void* userData, PushLoadHandle* handle,
                               LoadOptions* options, FileInfoRecord* info) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (!bitmap || !handle) return VS_INVALID_PARAM;
    *handle = nullptr;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    bitmap->structSize = BITMAP_RECORD_SIZE;
    const LoadOptions* o = options ? options : DefaultLoadOptions();
    if (o->structSize != kLoadOptionsSize) return VS_BAD_STRUCT_SIZE;

    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(PushLoadContext));
    auto* c = h ? static_cast<PushLoadContext*>(GlobalLock(h)) : nullptr;
    if (!c) {
        if (h) GlobalFree(h);
        return VS_NO_MEMORY;
    }
    GlobalLock(h);  // one lock for the context's life, one for this call
    c->bitmap = bitmap;
    c->structSize = structSize;
    c->bits = bits;
    c->colorOrder = colorOrder;
    c->flags = flags;
    c->callback = callback;
    c->userData = userData;
    c->options = *o;
    if (info) c->info = *info;
    memcpy(c->loadInfoWords, reinterpret_cast<const uint8_t*>(block) + kLoadInfoWordsAt, sizeof c->loadInfoWords);
    c->result = StartPushWorker(c);
    if (c->result != VS_OK) {
        FreePushLoad(h, c);
        return VS_NO_MEMORY;
    }
    c->state = PS_RUNNING;
    c->busy = 1;
    const int32_t rc = RunPushWorker(c);
    c->busy = 0;
    if (rc != VS_OK) {
        FinishPushLoad(c);
        FreePushLoad(h, c);
        return rc;
    }
    GlobalUnlock(h);
    *handle = h;
    return VS_OK;
}

int32_t VORN_API PushLoadData(PushLoadHandle handle, const void* data, uint32_t count) {
    if (!data) return VS_INVALID_PARAM;
    PushLoadContext* c = Lock(handle);
    if (!c) return VS_INVALID_PARAM;
    if (c->busy) {
        GlobalUnlock(handle);
        return VS_INVALID_PARAM;
    }
    if (uint64_t(c->pushed) + count > c->capacity) {
        // Steps of 32 KB, and half the buffer at least, so that pushing in
        // small pieces does not copy the data again and again.
        const uint64_t need = uint64_t(c->pushed) + count;
        uint64_t want = (need + kDataStep - 1) / kDataStep * kDataStep;
        const uint64_t half = uint64_t(c->capacity) + c->capacity / 2;
        if (half > want) want = (half + kDataStep - 1) / kDataStep * kDataStep;
        void* grown = nullptr;
        if (need <= 0x7FFFFFFFu) {
            if (want > 0x7FFFFFFFu) want = need;
            grown = KernelRealloc(c->data, uint32_t(want));
            if (!grown && want > need) grown = KernelRealloc(c->data, uint32_t(want = need));
        }
        if (!grown) {
            GlobalUnlock(handle);
            return VS_NO_MEMORY;  // nothing is appended
        }
        c->data = static_cast<uint8_t*>(grown);
        c->capacity = uint32_t(want);
    }
    if (count) memcpy(c->data + c->pushed, data, count);
    c->pushed += count;
    // A worker waiting for more than has arrived is not woken.
    if (!(c->state == PS_NEEDS_DATA && c->wanted != 0 && c->pushed < c->wanted)) {
        c->busy = 1;
        RunPushWorker(c);
        c->busy = 0;
    }
    const int32_t rc = c->result;
    GlobalUnlock(handle);
    return rc;
}

int32_t VORN_API EndPushLoad(PushLoadHandle handle) {
    PushLoadContext* c = Lock(handle);
    if (!c) return VS_INVALID_PARAM;
    if (c->busy) {
        GlobalUnlock(handle);
        return VS_INVALID_PARAM;
    }
    c->busy = 1;
    FinishPushLoad(c);
    const int32_t rc = c->result;
    FreePushLoad(handle, c);
    return rc;
}

}  // extern "C"
