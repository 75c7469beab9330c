// A bitmap kept in a temporary file, its file swapped for another one opened
// read-only or write-only for the life of the object, so that the bitmap's
// line writes or reads fail as a full or damaged disk makes them fail.
#pragma once

#include "kernel/kernel.h"

struct SwappedFile {
    BitmapRecord* b;
    uint32_t own;
    int32_t handle;
    char name[VORN_TEMP_DIR_CHARS];
    // VORN_OPEN_READ: writes fail; VORN_OPEN_WRITE | VORN_OPEN_CREATE: reads fail.
    SwappedFile(BitmapRecord* bitmap, uint32_t flags) : b(bitmap), own(bitmap->storageHandle), handle(-1) {
        if (MakeScratchFileName(name) == 0) handle = DefaultFileOpen(name, flags, VORN_SHARE_READWRITE, nullptr);
        b->storageHandle = (uint32_t)handle;
    }
    ~SwappedFile() {
        b->storageHandle = own;
        if (handle != -1) DefaultFileClose(handle, nullptr);
        DeleteFileByName(name);
    }
    SwappedFile(const SwappedFile&) = delete;
    SwappedFile& operator=(const SwappedFile&) = delete;
    bool Ready() const { return handle != -1; }
};
