// Exchangeable file routines, the default routines on system files, and
// scratch files.
#include "kernel.h"
#include "kernel_internal.h"

#include <string.h>

namespace {
template <typename T>
void ExchangeRoutine(T* callerWord, T& installed) {
    if (!callerWord) return;
    T previous = installed;
    if (*callerWord) installed = *callerWord;
    *callerWord = previous;
}

void SwapData(void** callerWord, void*& installed) {
    if (!callerWord) return;
    void* previous = installed;
    installed = *callerWord;
    *callerWord = previous;
}
}  // namespace

const char* ScratchFolder(char system[VORN_TEMP_DIR_CHARS]) {
    const KernelThreadBlock* b = CurrentKernelBlock();
    // A block without a directory (the fallback block) takes the system's
    // temporary folder: pixels never go to whatever the current folder is.
    if (b->tempDirectory[0]) return b->tempDirectory;
    const DWORD n = GetTempPathA(VORN_TEMP_DIR_CHARS, system);
    return n > 0 && n < VORN_TEMP_DIR_CHARS ? system : nullptr;
}

extern "C" {

int32_t VORN_API RoutedOpen(const char* name, uint32_t flags, uint32_t permission) {
    const FileRoutines& f = CurrentKernelBlock()->files;
    return f.open ? f.open(name, flags, permission, f.openData) : VORN_FILE_NONE;
}

int32_t VORN_API RoutedRead(int32_t handle, void* buffer, uint32_t count) {
    const FileRoutines& f = CurrentKernelBlock()->files;
    return f.read ? f.read(handle, buffer, count, f.readData) : -1;
}

int32_t VORN_API RoutedWrite(int32_t handle, const void* buffer, uint32_t count) {
    const FileRoutines& f = CurrentKernelBlock()->files;
    return f.write ? f.write(handle, buffer, count, f.writeData) : -1;
}

uint32_t VORN_API RoutedSeek(int32_t handle, int32_t offset, uint32_t origin) {
    const FileRoutines& f = CurrentKernelBlock()->files;
    return f.seek ? f.seek(handle, offset, origin, f.seekData) : 0xFFFFFFFFu;
}

void VORN_API RoutedClose(int32_t handle) {
    const FileRoutines& f = CurrentKernelBlock()->files;
    if (f.close) f.close(handle, f.closeData);
}

void VORN_API ExchangeFileRoutines(FileOpenRoutine* open, FileReadRoutine* read, FileWriteRoutine* write,
                                   FileSeekRoutine* seek, FileCloseRoutine* close, void** openData, void** readData,
                                   void** writeData, void** seekData, void** closeData) {
    // A thread without a block of its own installs nothing: in the shared
    // fallback block its routines would serve other threads, and its next
    // call would run on a block made meanwhile, with the disk routines. It
    // is handed the routines in force there, none.
    KernelThreadBlock* b = OwnKernelBlock();
    FileRoutines none = {};
    FileRoutines& f = b ? b->files : none;
    ExchangeRoutine(open, f.open);
    ExchangeRoutine(read, f.read);
    ExchangeRoutine(write, f.write);
    ExchangeRoutine(seek, f.seek);
    ExchangeRoutine(close, f.close);
    SwapData(openData, f.openData);
    SwapData(readData, f.readData);
    SwapData(writeData, f.writeData);
    SwapData(seekData, f.seekData);
    SwapData(closeData, f.closeData);
}

int32_t VORN_API DefaultFileOpen(const char* name, uint32_t flags, uint32_t permission, void*) {
    if (!name) return VORN_FILE_NONE;
    DWORD access = GENERIC_READ;
    DWORD attributes = FILE_ATTRIBUTE_READONLY;
    switch (flags & 3) {
        case 0: break;
        case 1:
            access = GENERIC_WRITE;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
        default:
            access = GENERIC_READ | GENERIC_WRITE;
            attributes = FILE_ATTRIBUTE_NORMAL;
            break;
    }
    DWORD creation = OPEN_EXISTING;
    if (flags & VORN_OPEN_CREATE)
        creation = CREATE_ALWAYS;
    else if (flags & VORN_OPEN_TRUNCATE)
        creation = TRUNCATE_EXISTING;
    DWORD share = 0;
    if ((permission & 0x180) == 0x180)
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    else if (permission & 0x100)
        share = FILE_SHARE_READ;
    HANDLE h = CreateFileA(name, access, share, nullptr, creation, attributes, nullptr);
    return h == INVALID_HANDLE_VALUE ? VORN_FILE_NONE : FromHandle(h);
}

int32_t VORN_API DefaultFileRead(int32_t handle, void* buffer, uint32_t count, void*) {
    if (!buffer) return -1;
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), buffer, count, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t VORN_API DefaultFileWrite(int32_t handle, const void* buffer, uint32_t count, void*) {
    if (count == 0) return SetEndOfFile(ToHandle(handle)) ? 0 : -1;
    if (!buffer) return -1;
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), buffer, count, &put, nullptr)) return -1;
    return static_cast<int32_t>(put);
}

uint32_t VORN_API DefaultFileSeek(int32_t handle, int32_t offset, uint32_t origin, void*) {
    DWORD method = origin == 1 ? FILE_CURRENT : origin == 0 ? FILE_BEGIN : FILE_END;
    return SetFilePointer(ToHandle(handle), offset, nullptr, method);
}

int32_t VORN_API DefaultFileClose(int32_t handle, void*) {
    // -1 and -2 are the system's handles of the own process and thread,
    // which "close" without failing: neither is ever a file of ours.
    if (handle == VORN_FILE_NONE || handle == -2) return -1;
    return CloseHandle(ToHandle(handle)) ? 0 : -1;
}

int32_t VORN_API MakeScratchFileName(char buffer[VORN_TEMP_DIR_CHARS]) {
    if (!buffer) return VS_INVALID_PARAM;
    char system[VORN_TEMP_DIR_CHARS];
    const char* dir = ScratchFolder(system);
    if (!dir || !vorn::TempFileNameFits(dir, 2, VORN_TEMP_DIR_CHARS) || GetTempFileNameA(dir, "VN", 0, buffer) == 0) {
        buffer[0] = '\0';  // no stale name for a caller to create
        return VS_CANNOT_OPEN;
    }
    return 0;
}

int32_t VORN_API OpenScratchFile(const char* name, uint32_t flags) {
    if (!name || !name[0]) return VORN_FILE_NONE;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & SCRATCH_READ_ONLY) {
        access = GENERIC_READ;
        attributes = FILE_ATTRIBUTE_READONLY;
    }
    if (flags & SCRATCH_HIDDEN) attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (flags & SCRATCH_SYSTEM) attributes |= FILE_ATTRIBUTE_SYSTEM;
    if (attributes != FILE_ATTRIBUTE_NORMAL) attributes &= ~FILE_ATTRIBUTE_NORMAL;
    if (flags & SCRATCH_DELETE_ON_CLOSE) attributes |= FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           attributes, nullptr);
    return h == INVALID_HANDLE_VALUE ? VORN_FILE_NONE : FromHandle(h);
}

int32_t VORN_API DeleteFileByName(const char* name) {
    if (!name) return -1;
    return DeleteFileA(name) ? 0 : -1;
}

int32_t VORN_API TruncateFileAt(int32_t handle, uint32_t size) {
    // The position is set with a signed 32-bit distance: 2 GB and more cannot
    // be reached, and 2^32 - 1 is also the answer of a failed positioning,
    // after which the file would be ended wherever it stood.
    if (size > 0x7FFFFFFFu) return -1;
    HANDLE h = ToHandle(handle);
    if (SetFilePointer(h, static_cast<LONG>(size), nullptr, FILE_BEGIN) != size) return -1;
    return SetEndOfFile(h) ? 0 : -1;
}

}  // extern "C"
