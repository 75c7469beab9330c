// Memory files: the thread's five file routines exchanged for routines over a
// global memory block for the length of one load or save, under the pseudo
// file name "DUMMY". The block behaves as a disk file does: creating or
// truncating on open empties it, a zero-byte write ends it at the position,
// and a write past the end fills the gap with zeros.
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {
namespace {

constexpr const char* kDummyName = "DUMMY";
constexpr uint32_t kGrowStep = 32768;

MemoryFile* Of(void* file) { return static_cast<MemoryFile*>(file); }

// Capacity for `end` bytes: the block grows in steps of 32 KB and by half of
// itself at least, so a file written in small pieces is not copied again and
// again. -290 when the block may not grow, -1 when it cannot.
int32_t Reserve(MemoryFile* m, uint64_t end) {
    if (end <= m->capacity) return VS_OK;
    if (!(m->flags & MF_GROWS)) return VS_BUFFER_TOO_SMALL;
    uint64_t want = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
    const uint64_t half = uint64_t(m->capacity) + m->capacity / 2;
    if (half > want) want = (half + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (want > 0x7FFFFFFFu) want = end;
    if (want > 0x7FFFFFFFu) return VS_NO_MEMORY;
    // The full step first, then just what the write needs.
    const uint32_t tries[2] = {uint32_t(want), uint32_t(end)};
    for (uint32_t size : tries) {
        void* p = m->data ? GlobalReAllocPtr(m->data, size) : GlobalAllocPtrNoZero(size);
        if (p) {
            m->data = static_cast<uint8_t*>(p);
            m->capacity = size;
            return VS_OK;
        }
    }
    return VS_NO_MEMORY;  // the old block and capacity stay
}

// Bytes between the file's end and `to` (within the block) become zeros.
void ZeroGap(MemoryFile* m, uint32_t to) {
    if (to > m->capacity) to = m->capacity;
    if (to > m->size) memset(m->data + m->size, 0, to - m->size);
}

}  // namespace

int32_t VORN_API MemoryOpen(const char*, uint32_t flags, uint32_t, void* file) {
    MemoryFile* m = Of(file);
    m->position = 0;
    if (flags & (VORN_OPEN_CREATE | VORN_OPEN_TRUNCATE)) m->size = 0;
    return kMemoryFileHandle;
}

int32_t VORN_API MemoryRead(int32_t handle, void* buffer, uint32_t count, void* file) {
    MemoryFile* m = Of(file);
    if (handle != kMemoryFileHandle || !buffer || m->position > m->size) return -1;
    const uint32_t left = m->size - m->position;
    const uint32_t n = count < left ? count : left;
    if (n) memcpy(buffer, m->data + m->position, n);
    m->position += n;
    return int32_t(n);
}

int32_t VORN_API MemoryWrite(int32_t handle, const void* buffer, uint32_t count, void* file) {
    MemoryFile* m = Of(file);
    if (handle != kMemoryFileHandle || !buffer) return -1;
    if (count == 0) {
        // The file ends at the position: shorter, or longer by zeros.
        const int32_t rc = Reserve(m, m->position);
        if (rc != VS_OK) return rc == VS_BUFFER_TOO_SMALL ? rc : -1;
        ZeroGap(m, m->position);
        m->size = m->position;
        return 0;
    }
    const uint64_t end = uint64_t(m->position) + count;
    if (end > 0xFFFFFFFFu) return -1;
    const int32_t rc = Reserve(m, end);
    if (rc == VS_BUFFER_TOO_SMALL) return rc;  // a failed growth is a short write
    if (m->position > m->capacity) return -1;
    ZeroGap(m, m->position);
    const uint32_t room = m->capacity - m->position;
    const uint32_t n = count < room ? count : room;
    if (n) memcpy(m->data + m->position, buffer, n);
    m->position += n;
    if (m->position > m->size) m->size = m->position;
    return int32_t(n);
}

uint32_t VORN_API MemorySeek(int32_t, int32_t offset, uint32_t origin, void* file) {
    MemoryFile* m = Of(file);
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = m->position; break;
        case 2: base = m->size; break;
        default: return 0xFFFFFFFFu;
    }
    // As on disk, a position before the start is refused and nothing moves.
    const int64_t to = base + offset;
    if (to < 0 || to >= 0xFFFFFFFF) return 0xFFFFFFFFu;
    m->position = uint32_t(to);
    return m->position;
}

int32_t VORN_API MemoryClose(int32_t handle, void* file) {
    MemoryFile* m = Of(file);
    if (handle != kMemoryFileHandle) return -1;
    if (m->size < m->capacity) {
        if (!(m->flags & MF_GROWS)) {
            m->capacity = m->size;
        } else if (m->size > 0 && m->data) {
            // A block that cannot be shrunk keeps its room.
            if (void* p = GlobalReAllocPtr(m->data, m->size)) {
                m->data = static_cast<uint8_t*>(p);
                m->capacity = m->size;
            }
        }
    }
    return 0;
}

void AttachMemoryFile(MemoryFile* m, uint8_t* data, uint32_t length) {
    m->position = 0;
    m->data = data && length ? data : nullptr;
    m->capacity = m->size = m->data ? length : 0;
    m->routines.open = &MemoryOpen;
    m->routines.read = &MemoryRead;
    m->routines.write = &MemoryWrite;
    m->routines.seek = &MemorySeek;
    m->routines.close = &MemoryClose;
    m->routines.openData = m->routines.readData = m->routines.writeData = m->routines.seekData = m->routines.closeData =
        m;
    FileRoutines& r = m->routines;
    ExchangeFileRoutines(&r.open, &r.read, &r.write, &r.seek, &r.close, &r.openData, &r.readData, &r.writeData,
                         &r.seekData, &r.closeData);
}

void AttachMemoryFileForSave(MemoryFile* m, HGLOBAL* block) {
    m->flags = MF_OWNS_BLOCK | MF_GROWS;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (block && *block && GlobalFlags(*block) != GMEM_INVALID_HANDLE) {
        if (auto* p = static_cast<uint8_t*>(GlobalLock(*block))) {
            data = p;
            length = uint32_t(GlobalSize(*block));
            m->flags &= ~uint32_t(MF_OWNS_BLOCK);  // the block stays the caller's
        }
    }
    AttachMemoryFile(m, data, length);
}

void DetachMemoryFile(MemoryFile* m, HGLOBAL* block, uint32_t* bytes, int32_t status) {
    FileRoutines& r = m->routines;
    ExchangeFileRoutines(&r.open, &r.read, &r.write, &r.seek, &r.close, &r.openData, &r.readData, &r.writeData,
                         &r.seekData, &r.closeData);
    if (!block) return;
    if (status != VS_OK && (m->flags & MF_OWNS_BLOCK)) {
        *block = nullptr;
        if (bytes) *bytes = 0;
        GlobalFreePtr(m->data);
        m->data = nullptr;
        return;
    }
    HGLOBAL h = m->data ? GlobalHandle(m->data) : nullptr;
    if (h) GlobalUnlock(h);
    *block = h;
    if (bytes) *bytes = m->size;
}

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" int32_t VORN_API LoadBitmapFromMemory(const void* data, BitmapRecord* bitmap, uint32_t structSize,
                                                 int32_t bits, int32_t colorOrder, uint32_t length,
                                                 LoadOptions* options, FileInfoRecord* info) {
    GetFileThreadBlock();
    if (!data || length == 0 || !bitmap) return VS_INVALID_PARAM;
    // The routines go into the thread's own kernel block: on the shared
    // fallback block they would serve other threads, and the load would run
    // on a block made meanwhile, with the disk routines.
    if (!GetKernelThreadBlock()) return VS_NO_MEMORY;
    MemoryFile file = {};
    file.flags = 0;  // the caller's bytes: never grown, shrunk or freed
    AttachMemoryFile(&file, static_cast<uint8_t*>(const_cast<void*>(data)), length);
    int32_t rc = VS_NO_MEMORY;
    try {
        rc = LoadBitmapFile(kDummyName, bitmap, structSize, bits, colorOrder, options, info);
    } catch (...) {}
    DetachMemoryFile(&file, nullptr, nullptr, rc);
    return rc;
}

extern "C" int32_t VORN_API SaveBitmapToMemory(HGLOBAL* block, BitmapRecord* bitmap, int32_t format, int32_t bits,
                                               int32_t quality, uint32_t* bytes, SaveOptions* options) {
    GetFileThreadBlock();
    if (!block || !bytes || !bitmap) return VS_INVALID_PARAM;
    if (!GetKernelThreadBlock()) {  // as for a load from memory
        if (!*block) *bytes = 0;
        return VS_NO_MEMORY;
    }
    MemoryFile file = {};
    AttachMemoryFileForSave(&file, block);
    int32_t rc = VS_NO_MEMORY;
    try {
        rc = SaveFileFitted(kDummyName, bitmap, format, bits, quality, options);
    } catch (...) {}
    DetachMemoryFile(&file, block, bytes, rc);
    return rc;
}
