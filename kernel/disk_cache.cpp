// Line transfers of bitmaps kept in temporary files. Reads go through a few
// 128 KiB windows of the files held in memory, aligned in the file and in
// memory and shared by every bitmap's file, so that a line moves by memcpy
// and a file by whole windows. Writes go to the file at once, so that a
// write that fails is answered by the transfer that made it, as the line
// calls promise; they also change the windows that hold their bytes. The
// cache remembers where each file stands, and positions a file only when a
// transfer starts elsewhere.
//
// Only the files made for bitmap storage are windowed (DiskAdopt); any other
// handle a record may carry is read and written directly. A file's windows
// go when the file is closed (DiskForget) and before code that writes or
// cuts the file itself does so (DiskDrop).
#include "kernel.h"
#include "kernel_internal.h"

#include <string.h>

namespace {

constexpr uint32_t kWindowBytes = 128 * 1024;
constexpr uint32_t kWindows = 4;
constexpr uint32_t kAdopted = 256;  // files windowed at once; others go direct

// A file made for a bitmap's storage, and where its file position stands
// when the cache knows it: a transfer that starts there needs no seek.
struct Adopted {
    int32_t file = VORN_FILE_NONE;
    bool placed = false;
    uint32_t position = 0;
};

struct Window {
    int32_t file = VORN_FILE_NONE;
    uint32_t base = 0;  // file offset of the window's first byte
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

    int32_t Read(int32_t file, uint32_t offset, uint8_t* out, uint32_t count) {
        EnterCriticalSection(&lock_);
        int32_t rc = VS_OK;
        Adopted* a = Find(file);
        if (!a) {
            rc = Unwindowed(file, offset, out, count, false);
            LeaveCriticalSection(&lock_);
            return rc;
        }
        for (uint32_t done = 0; done < count;) {
            const uint32_t position = offset + done;
            const uint32_t base = position - position % kWindowBytes;
            const uint32_t inWindow = position - base;
            const uint32_t n = count - done < kWindowBytes - inWindow ? count - done : kWindowBytes - inWindow;
            Window* w = Find(file, base);
            if (!w) rc = Load(*a, base, &w);
            if (rc != VS_OK) break;
            if (w) {
                w->lastUse = ++clock_;
                memcpy(out + done, w->bytes + inWindow, n);
            } else if (At(*a, position, out + done, n, false) != static_cast<int32_t>(n)) {
                rc = VS_READ_ERROR;  // no window memory: straight from the file
                break;
            }
            done += n;
        }
        LeaveCriticalSection(&lock_);
        return rc == VS_OK ? static_cast<int32_t>(count) : rc;
    }

    int32_t Write(int32_t file, uint32_t offset, const uint8_t* in, uint32_t count) {
        EnterCriticalSection(&lock_);
        int32_t rc;
        Adopted* a = Find(file);
        if (!a) {
            rc = Unwindowed(file, offset, const_cast<uint8_t*>(in), count, true);
        } else if (At(*a, offset, const_cast<uint8_t*>(in), count, true) != static_cast<int32_t>(count)) {
            rc = VS_WRITE_ERROR;
        } else {
            rc = static_cast<int32_t>(count);
            for (Window& w : windows_) {
                if (w.file != file || offset >= w.base + kWindowBytes || offset + count <= w.base) continue;
                const uint32_t from = offset > w.base ? offset : w.base;
                const uint32_t to = offset + count < w.base + kWindowBytes ? offset + count : w.base + kWindowBytes;
                memcpy(w.bytes + (from - w.base), in + (from - offset), to - from);
            }
        }
        LeaveCriticalSection(&lock_);
        return rc;
    }

    void Adopt(int32_t file) {
        EnterCriticalSection(&lock_);
        for (Adopted& a : adopted_)
            if (a.file == VORN_FILE_NONE) {
                a.file = file;
                a.placed = false;
                break;
            }
        LeaveCriticalSection(&lock_);
    }

    void Drop(int32_t file, bool forget) {
        EnterCriticalSection(&lock_);
        for (Window& w : windows_)
            if (w.file == file) w.file = VORN_FILE_NONE;
        if (Adopted* a = Find(file)) {
            a->placed = false;  // the code that takes the file over moves its position
            if (forget) a->file = VORN_FILE_NONE;
        }
        LeaveCriticalSection(&lock_);
    }

private:
    Adopted* Find(int32_t file) {
        for (Adopted& a : adopted_)
            if (a.file == file) return &a;
        return nullptr;
    }

    // The file positioned at `offset` (unless it stands there), then read or
    // written: the count moved, or -1.
    static int32_t At(Adopted& a, uint32_t offset, uint8_t* bytes, uint32_t count, bool write) {
        if (!a.placed || a.position != offset) {
            a.placed = false;
            if (DefaultFileSeek(a.file, static_cast<int32_t>(offset), 0, nullptr) != offset) return -1;
        }
        const int32_t moved =
            write ? DefaultFileWrite(a.file, bytes, count, nullptr) : DefaultFileRead(a.file, bytes, count, nullptr);
        a.placed = moved >= 0;
        a.position = offset + static_cast<uint32_t>(moved);
        return moved;
    }

    Window* Find(int32_t file, uint32_t base) {
        for (Window& w : windows_)
            if (w.file == file && w.base == base) return &w;
        return nullptr;
    }

    // The least recently used window (a free one first), read from the file
    // at `base`; null with 1 when no window memory can be had.
    int32_t Load(Adopted& a, uint32_t base, Window** out) {
        *out = nullptr;
        Window* pick = &windows_[0];
        for (Window& w : windows_)
            if (pick->file != VORN_FILE_NONE && (w.file == VORN_FILE_NONE || w.lastUse < pick->lastUse)) pick = &w;
        if (!pick->bytes) {
            pick->bytes =
                static_cast<uint8_t*>(VirtualAlloc(nullptr, kWindowBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            if (!pick->bytes) return VS_OK;
        }
        pick->file = VORN_FILE_NONE;
        const int32_t got = At(a, base, pick->bytes, kWindowBytes, false);
        if (got < 0) return VS_READ_ERROR;
        memset(pick->bytes + got, 0, kWindowBytes - static_cast<uint32_t>(got));  // past the end of the file
        pick->file = a.file;
        pick->base = base;
        *out = pick;
        return VS_OK;
    }

    // A handle that is not a storage file of ours, as the file routines
    // see it: positioned (-4), then read (-7) or written (-5); the count
    // moved, which may be short at the end of the file.
    static int32_t Unwindowed(int32_t file, uint32_t offset, uint8_t* bytes, uint32_t n, bool write) {
        if (DefaultFileSeek(file, static_cast<int32_t>(offset), 0, nullptr) != offset) return VS_SEEK_ERROR;
        if (write) {
            const int32_t put = DefaultFileWrite(file, bytes, n, nullptr);
            return put < 0 ? VS_WRITE_ERROR : put;
        }
        const int32_t got = DefaultFileRead(file, bytes, n, nullptr);
        return got < 0 ? VS_READ_ERROR : got;
    }

    CRITICAL_SECTION lock_;
    Window windows_[kWindows];
    Adopted adopted_[kAdopted];
    uint32_t clock_ = 0;
};

WindowCache& Cache() {
    static WindowCache cache;
    return cache;
}

}  // namespace

int32_t DiskRead(int32_t file, uint32_t offset, void* buffer, uint32_t count) {
    return Cache().Read(file, offset, static_cast<uint8_t*>(buffer), count);
}

int32_t DiskWrite(int32_t file, uint32_t offset, const void* buffer, uint32_t count) {
    return Cache().Write(file, offset, static_cast<const uint8_t*>(buffer), count);
}

void DiskAdopt(int32_t file) { Cache().Adopt(file); }

void DiskDrop(int32_t file) { Cache().Drop(file, false); }

void DiskForget(int32_t file) { Cache().Drop(file, true); }
