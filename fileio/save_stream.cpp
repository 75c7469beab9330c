// The strip-data stream: strips already coded in a file format's own
// compression written into an image file as they come, through the module
// that the compression code names. StartSaveData makes the handle, SaveData
// hands one block of bytes to the module, StopSaveData lets the module
// finish the file and releases the handle.
//
// The layer owns every handle from its start to its stop: live handles are
// kept in one list, and a handle that is not in it (stopped already, or
// never made) is refused with -13, so nothing is stopped or freed twice.
#include "fileio_internal.h"

#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

// A handle: the context that crosses to the module, then the list links.
struct StreamHandle {
    SaveDataContext context;  // first: the module gets this address
    StreamHandle* next;
    StreamHandle* previous;
};
static_assert(offsetof(StreamHandle, context) == 0, "");

SRWLOCK g_streamLock = SRWLOCK_INIT;
StreamHandle* g_streams = nullptr;

void Register(StreamHandle* h) {
    vorn::ExclusiveLock lock(&g_streamLock);
    h->previous = nullptr;
    h->next = g_streams;
    if (g_streams) g_streams->previous = h;
    g_streams = h;
}

bool IsLive(const SaveDataContext* handle) {
    vorn::ExclusiveLock lock(&g_streamLock);
    for (StreamHandle* h = g_streams; h; h = h->next)
        if (&h->context == handle) return true;
    return false;
}

// Takes the handle out of the list; false when it was not in it.
bool Unregister(SaveDataContext* handle) {
    vorn::ExclusiveLock lock(&g_streamLock);
    for (StreamHandle* h = g_streams; h; h = h->next) {
        if (&h->context != handle) continue;
        if (h->previous)
            h->previous->next = h->next;
        else
            g_streams = h->next;
        if (h->next) h->next->previous = h->previous;
        h->next = h->previous = nullptr;
        return true;
    }
    return false;
}

struct StreamModule {
    uint32_t first, last;
    const char* code;
};
const StreamModule kStreamModules[] = {
    {1, 6, "TIF"},         {32771, 32771, "TIF"}, {32773, 32773, "TIF"}, {34661, 34661, "TIF"}, {50001, 50001, "TIF"},
    {65537, 65537, "TIF"}, {50000, 50000, "PCX"}, {50005, 50005, "GIF"}, {50006, 50006, "BMP"},
};

FilterEntry* StreamModuleOf(uint32_t compression) {
    for (const auto& m : kStreamModules)
        if (compression >= m.first && compression <= m.last) return FilterByCode(m.code);
    return nullptr;
}

ModuleKernelBlock* CallerKernelBlock() { return reinterpret_cast<ModuleKernelBlock*>(GetCurrentKernelBlock()); }

}  // namespace

uint32_t LiveSaveDataStreams() {
    vorn::ExclusiveLock lock(&g_streamLock);
    uint32_t n = 0;
    for (StreamHandle* h = g_streams; h; h = h->next) ++n;
    return n;
}

}  // namespace vorn::fileio

using namespace vorn;
using namespace vorn::fileio;

extern "C" int32_t VORN_API StartSaveData(SaveDataHandle* handleOut, const char* fileName, uint32_t compression,
                                          uint32_t mode1, uint32_t mode2, uint32_t width, uint32_t height,
                                          uint32_t bits, const RGBQUAD* palette, uint32_t colors, uint32_t xResolution,
                                          uint32_t yResolution, uint32_t multiPage, SaveOptions* options) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (CheckFileName(fileName) != VS_OK || !handleOut) return VS_INVALID_PARAM;
    const SaveOptions* o = options ? options : DefaultSaveOptions();
    FilterEntry* entry = StreamModuleOf(compression);
    if (!entry) return VS_NOT_AVAILABLE;

    // The handle is made first: once the module has started its stream,
    // nothing but the module can fail.
    HeapBlock memory(sizeof(StreamHandle));
    auto* h = memory.as<StreamHandle>();
    if (!h) return VS_NO_MEMORY;
    memset(h, 0, sizeof *h);
    SaveDataContext& c = h->context;
    c.fileName = fileName;
    c.compression = compression;
    c.mode1 = mode1;
    c.mode2 = mode2;
    c.width = width;
    c.height = height;
    c.bits = bits;
    c.palette = reinterpret_cast<const uint8_t*>(palette);
    c.colors = colors;
    c.multiPage = multiPage;
    memcpy(&c.options, o, sizeof c.options);
    c.nodeChain = block->nodeChain;
    c.filterIndex = uint32_t(FilterIndexOf(entry));
    c.xResolution = xResolution;
    c.yResolution = yResolution;
    c.kernelBlock = CallerKernelBlock();
    c.fileBlock = block;
    // The module stays loaded while its stream runs: its state lives in it,
    // and the cache would otherwise unload it between two blocks.
    if (!AcquireFilter(entry)) return VS_NOT_AVAILABLE;
    const int32_t rc = CallFilter(entry, FLT_START_SAVE_DATA, &c);
    if (rc != VS_OK) return ReleaseFilter(rc, entry);
    Register(h);
    *handleOut = reinterpret_cast<SaveDataHandle>(memory.release());
    return VS_OK;
}

extern "C" int32_t VORN_API SaveData(SaveDataHandle handle, const void* data, uint32_t count) {
    auto* c = reinterpret_cast<SaveDataContext*>(handle);
    if (!c || !IsLive(c) || c->filterIndex >= uint32_t(kFilterCount)) return VS_INVALID_PARAM;
    c->data = static_cast<const uint8_t*>(data);
    c->dataCount = count;
    c->kernelBlock = CallerKernelBlock();
    return CallFilter(FilterByIndex(int32_t(c->filterIndex)), FLT_SAVE_DATA, c);
}

extern "C" int32_t VORN_API StopSaveData(SaveDataHandle handle) {
    auto* c = reinterpret_cast<SaveDataContext*>(handle);
    if (!c || !Unregister(c)) return VS_INVALID_PARAM;
    HeapBlock owner = HeapBlock::Adopt(c);  // released whatever the module answers
    if (c->filterIndex >= uint32_t(kFilterCount)) return VS_INVALID_PARAM;
    c->kernelBlock = CallerKernelBlock();
    FilterEntry* entry = FilterByIndex(int32_t(c->filterIndex));
    return ReleaseFilter(CallFilter(entry, FLT_STOP_SAVE_DATA, c), entry);  // and the stream's own hold
}
