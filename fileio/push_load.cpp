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
#include "kernel/owners.h"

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

// The pushed bytes, in blocks that never move: the list of blocks grows, the
// blocks do not, so what has arrived is copied once (growing one buffer would
// copy a large page's bytes again and again, at more cost than its load).
struct PushedBlock {
    uint8_t* data;
    uint32_t start;  // position of its first byte
    uint32_t size;
    uint32_t capacity;
};
struct PushedBytes {
    PushedBlock* blocks;
    uint32_t count;
    uint32_t room;    // entries the list has
    uint32_t total;   // bytes pushed
    uint32_t cursor;  // the block the last read ended in
};

constexpr uint32_t kLargestBlock = 16u << 20;

uint32_t RoundUp(uint64_t n) { return uint32_t((n + kDataStep - 1) / kDataStep * kDataStep); }

// Appends all the bytes or none (false: no memory).
bool Append(PushedBytes* p, const uint8_t* data, uint32_t count) {
    if (uint64_t(p->total) + count > 0x7FFFFFFFu) return false;
    PushedBlock* last = p->count ? &p->blocks[p->count - 1] : nullptr;
    const uint32_t free = last ? last->capacity - last->size : 0;
    const uint32_t rest = count > free ? count - free : 0;
    if (rest) {
        if (p->count == p->room) {
            const uint32_t room = p->room ? p->room * 2 : 16;
            auto* grown = static_cast<PushedBlock*>(KernelRealloc(p->blocks, room * sizeof(PushedBlock)));
            if (!grown) return false;
            p->blocks = grown;
            p->room = room;
            if (last) last = &p->blocks[p->count - 1];  // the list may have moved
        }
        // Steps of 32 KB, and half of what has come at least (up to 16 MB).
        uint32_t size = RoundUp(rest);
        const uint32_t half = RoundUp(p->total / 2 < kLargestBlock ? p->total / 2 : kLargestBlock);
        if (half > size) size = half;
        auto* block = static_cast<uint8_t*>(KernelAlloc(size));
        if (!block && size > RoundUp(rest)) block = static_cast<uint8_t*>(KernelAlloc(size = RoundUp(rest)));
        if (!block) return false;
        if (free) {
            memcpy(last->data + last->size, data, free);
            last->size += free;
        }
        p->blocks[p->count++] = PushedBlock{block, p->total + free, 0, size};
        last = &p->blocks[p->count - 1];
        data += free;
        count = rest;
    }
    if (count) memcpy(last->data + last->size, data, count);
    if (last) last->size += count;
    p->total += count + (rest ? free : 0);
    return true;
}

// Copies what there is of `count` bytes from `position`; answers the bytes copied.
uint32_t CopyOut(PushedBytes* p, uint32_t position, uint8_t* out, uint32_t count) {
    if (position >= p->total || !p->count) return 0;
    uint32_t k = p->cursor < p->count ? p->cursor : 0;
    if (position < p->blocks[k].start || position >= p->blocks[k].start + p->blocks[k].size) {
        uint32_t low = 0, high = p->count;  // the block holding the position
        while (high - low > 1) {
            const uint32_t mid = (low + high) / 2;
            (p->blocks[mid].start <= position ? low : high) = mid;
        }
        k = low;
    }
    uint32_t copied = 0;
    while (copied < count && k < p->count) {
        const PushedBlock& b = p->blocks[k];
        const uint32_t at = position + copied - b.start;
        uint32_t n = b.size - at;
        if (n > count - copied) n = count - copied;
        memcpy(out + copied, b.data + at, n);
        copied += n;
        if (at + n == b.size) ++k;
    }
    p->cursor = k;
    return copied;
}

void FreeBytes(PushedBytes* p) {
    for (uint32_t k = 0; k < p->count; ++k) KernelFree(p->blocks[k].data);
    KernelFree(p->blocks);
    memset(p, 0, sizeof *p);
}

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
    PushedBytes bytes;
    uint32_t position;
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
    while (!c->endOfData && (wanted == kNoWant || c->bytes.total < wanted)) {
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
        if (c->position >= c->bytes.total) {
            if (c->endOfData) break;
            const uint64_t want = uint64_t(c->position) + (count - copied);
            WaitForData(c, want >= kNoWant ? kNoWant - 1 : uint32_t(want));
            continue;
        }
        const uint32_t n = CopyOut(&c->bytes, c->position, out + copied, count - copied);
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
            base = c->bytes.total;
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
    // The push routines go into the worker's own kernel block: on the shared
    // fallback block they would serve other threads, and the load would run
    // on a block made meanwhile, with the disk routines.
    if (!GetKernelThreadBlock()) {
        c->result = VS_NO_MEMORY;
        c->state = PS_FINISHED;
        return;
    }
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
    // The worker block is named in the worker's own file block only: the
    // shared fallback block would name it to every thread that falls back.
    FileThreadBlock* own = GetFileThreadBlock();
    if (own == FallbackFileThreadBlock()) own = nullptr;
    if (own) own->pushBlock = block;
    PushWorkerYield(block);
    if (own) {
        block->body(block->context);
        own->pushBlock = nullptr;
    } else {
        block->context->result = VS_NO_MEMORY;
        block->context->state = PS_FINISHED;
    }
    // The worker's kernel and file-layer records go with it: threads end
    // unannounced in this process, so nothing else would let them go.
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
    FreeBytes(&c->bytes);
    GlobalUnlock(handle);  // the entry point's lock
    GlobalUnlock(handle);  // the lock kept for the context's life
    GlobalFree(handle);
}

LiveHandles g_live;  // the push loads started and not yet ended

// The context of a live push load's handle, locked, or null.
PushLoadContext* Lock(HGLOBAL handle) {
    if (!handle || !g_live.Has(handle) || GlobalSize(handle) < sizeof(PushLoadContext)) return nullptr;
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
    if (!g_live.Add(h)) {
        FinishPushLoad(c);
        FreePushLoad(h, c);
        return VS_NO_MEMORY;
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
    if (!Append(&c->bytes, static_cast<const uint8_t*>(data), count)) {
        GlobalUnlock(handle);
        return VS_NO_MEMORY;  // nothing is appended
    }
    // A worker waiting for more than has arrived is not woken.
    if (!(c->state == PS_NEEDS_DATA && c->wanted != 0 && c->bytes.total < c->wanted)) {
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
    g_live.Remove(handle);  // before the block goes: a new one may get its handle
    FreePushLoad(handle, c);
    return rc;
}

}  // extern "C"
