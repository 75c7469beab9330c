// Line transfers of bitmaps kept in temporary files, through windows of the
// files held in memory: a few 128 KiB windows, aligned in the file and in
// memory, serve every bitmap's file, so that lines move by memcpy and the
// files by whole windows. A window's changed bytes go to its file when the
// window is given to another part of a file, or to another file; a change
// that cannot be written stays in its window, where reads still find it,
// and the failure is answered to the transfer that needed the window. The
// files are deleted when they are closed, so a window's unwritten bytes go
// with its file (DiskForget).
#include "kernel.h"
#include "kernel_internal.h"

#include <string.h>

namespace {

constexpr uint32_t kWindowBytes = 128 * 1024;
constexpr uint32_t kWindows = 4;

struct Window {
    int32_t file = VORN_FILE_NONE;
    uint32_t base = 0;                    // file offset of the window's first byte
    bool loaded = false;                  // all of it read from the file, else only the changed bytes are known
    uint32_t dirtyFrom = 0, dirtyTo = 0;  // changed bytes not yet in the file
    uint32_t lastUse = 0;
    uint8_t* bytes = nullptr;
};

class WindowCache {
public:
    WindowCache() { InitializeCriticalSection(&lock_); }
    ~WindowCache() {
        for (Window& w : windows_)
            if (w.bytes) VirtualFree(w.bytes, 0, MEM_RELEASE);
        DeleteCriticalSection(&lock_);
    }
    WindowCache(const WindowCache&) = delete;
    WindowCache& operator=(const WindowCache&) = delete;

    int32_t Transfer(int32_t file, uint32_t offset, void* buffer, uint32_t count, bool write) {
        EnterCriticalSection(&lock_);
        int32_t rc = VS_OK;
        uint8_t* at = static_cast<uint8_t*>(buffer);
        for (uint32_t done = 0; done < count && rc == VS_OK;) {
            const uint32_t position = offset + done;
            const uint32_t base = position - position % kWindowBytes;
            const uint32_t inWindow = position - base;
            const uint32_t n = count - done < kWindowBytes - inWindow ? count - done : kWindowBytes - inWindow;
            Window* w = Find(file, base);
            if (!w) rc = Claim(file, base, write, &w);
            if (rc != VS_OK) break;
            if (w) {
                w->lastUse = ++clock_;
                // Bytes not read from the file yet, outside what was written.
                const bool dirty = w->dirtyFrom != w->dirtyTo;
                const bool known = write ? !dirty || (inWindow <= w->dirtyTo && inWindow + n >= w->dirtyFrom)
                                         : inWindow >= w->dirtyFrom && inWindow + n <= w->dirtyTo;
                if (!w->loaded && !known) rc = Load(*w);
                if (rc != VS_OK) break;
                if (write) {
                    memcpy(w->bytes + inWindow, at + done, n);
                    if (!dirty) {
                        w->dirtyFrom = inWindow;
                        w->dirtyTo = inWindow + n;
                    } else {
                        if (inWindow < w->dirtyFrom) w->dirtyFrom = inWindow;
                        if (inWindow + n > w->dirtyTo) w->dirtyTo = inWindow + n;
                    }
                } else {
                    memcpy(at + done, w->bytes + inWindow, n);
                }
            } else {
                rc = Direct(file, position, at + done, n, write);  // every window holds changes it cannot write
            }
            done += n;
        }
        LeaveCriticalSection(&lock_);
        return rc == VS_OK ? static_cast<int32_t>(count) : rc;
    }

    void Forget(int32_t file) {
        EnterCriticalSection(&lock_);
        for (Window& w : windows_)
            if (w.file == file) {
                w.file = VORN_FILE_NONE;
                w.dirtyFrom = w.dirtyTo = 0;
            }
        LeaveCriticalSection(&lock_);
    }

private:
    Window* Find(int32_t file, uint32_t base) {
        for (Window& w : windows_)
            if (w.file == file && w.base == base) return &w;
        return nullptr;
    }

    static int32_t Seek(int32_t file, uint32_t offset) {
        return DefaultFileSeek(file, static_cast<int32_t>(offset), 0, nullptr) == offset ? VS_OK : VS_SEEK_ERROR;
    }

    static int32_t Flush(Window& w) {
        if (w.dirtyFrom == w.dirtyTo) return VS_OK;
        const int32_t rc = Seek(w.file, w.base + w.dirtyFrom);
        if (rc != VS_OK) return rc;
        const uint32_t n = w.dirtyTo - w.dirtyFrom;
        if (DefaultFileWrite(w.file, w.bytes + w.dirtyFrom, n, nullptr) != static_cast<int32_t>(n))
            return VS_WRITE_ERROR;
        w.dirtyFrom = w.dirtyTo = 0;
        return VS_OK;
    }

    // A window for (file, base), loaded from the file: the least recently
    // used one whose changes can be written. Null with VS_OK when none can
    // be freed; an error of the file's own window or of the load otherwise.
    int32_t Claim(int32_t file, uint32_t base, bool write, Window** out) {
        *out = nullptr;
        int32_t ownFailure = VS_OK;
        bool tried[kWindows] = {};
        for (uint32_t attempt = 0; attempt < kWindows; ++attempt) {
            Window* pick = nullptr;
            for (uint32_t i = 0; i < kWindows; ++i) {
                Window& w = windows_[i];
                if (tried[i]) continue;
                if (!pick || (pick->file != VORN_FILE_NONE && (w.file == VORN_FILE_NONE || w.lastUse < pick->lastUse)))
                    pick = &w;
            }
            tried[pick - windows_] = true;
            if (!pick->bytes) {
                pick->bytes = static_cast<uint8_t*>(
                    VirtualAlloc(nullptr, kWindowBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
                if (!pick->bytes) continue;
            }
            if (pick->file != VORN_FILE_NONE) {
                const int32_t rc = Flush(*pick);
                if (rc != VS_OK) {
                    if (pick->file == file) ownFailure = write ? VS_WRITE_ERROR : VS_READ_ERROR;
                    continue;
                }
            }
            // A window claimed for a write is read from the file only when
            // a transfer needs bytes beside the ones written.
            pick->file = file;
            pick->base = base;
            pick->loaded = false;
            pick->dirtyFrom = pick->dirtyTo = 0;
            if (!write) {
                const int32_t rc = Load(*pick);
                if (rc != VS_OK) {
                    pick->file = VORN_FILE_NONE;
                    return rc;
                }
            }
            *out = pick;
            return VS_OK;
        }
        return ownFailure;
    }

    // Reads the whole window from its file, after writing its changes there.
    static int32_t Load(Window& w) {
        int32_t rc = Flush(w);
        if (rc == VS_OK) rc = Seek(w.file, w.base);
        DWORD got = 0;
        if (rc == VS_OK && !ReadFile(ToHandle(w.file), w.bytes, kWindowBytes, &got, nullptr)) rc = VS_READ_ERROR;
        if (rc != VS_OK) return rc;
        memset(w.bytes + got, 0, kWindowBytes - got);  // past the end of the file
        w.loaded = true;
        return VS_OK;
    }

    static int32_t Direct(int32_t file, uint32_t offset, uint8_t* bytes, uint32_t n, bool write) {
        const int32_t rc = Seek(file, offset);
        if (rc != VS_OK) return rc;
        if (write) return DefaultFileWrite(file, bytes, n, nullptr) == static_cast<int32_t>(n) ? VS_OK : VS_WRITE_ERROR;
        return DefaultFileRead(file, bytes, n, nullptr) == static_cast<int32_t>(n) ? VS_OK : VS_READ_ERROR;
    }

    CRITICAL_SECTION lock_;
    Window windows_[kWindows];
    uint32_t clock_ = 0;
};

WindowCache& Cache() {
    static WindowCache cache;
    return cache;
}

}  // namespace

int32_t DiskRead(int32_t file, uint32_t offset, void* buffer, uint32_t count) {
    return Cache().Transfer(file, offset, buffer, count, false);
}

int32_t DiskWrite(int32_t file, uint32_t offset, const void* buffer, uint32_t count) {
    return Cache().Transfer(file, offset, const_cast<void*>(buffer), count, true);
}

void DiskForget(int32_t file) { Cache().Forget(file); }
