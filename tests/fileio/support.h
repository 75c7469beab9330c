// Helpers of the file-layer tests: paths beside the test program, temporary
// folders, the stub module's script and log, and in-memory file routines.
#pragma once

#include "fileio/fileio_internal.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace vorn::fileio::test {

// Folder of the test program, with a trailing backslash.
inline std::string ExeFolder() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path);
    return s.substr(0, s.rfind('\\') + 1);
}

inline std::string Fixture(const char* name) { return ExeFolder() + "fixtures\\" + name; }

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline std::string ReadText(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// A file's bytes (none when it cannot be read).
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The CRC-32 of PNG chunks and zlib (reflected, polynomial 0xEDB88320).
inline uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A fresh folder under the system's temporary folder, removed with its files.
class TempFolder {
public:
    // Named by process and count and made in one step: a name taken from a
    // temporary file and then freed could be handed to a test running beside
    // this one, and the two would share (and empty) one folder.
    TempFolder() {
        static LONG count = 0;
        char base[MAX_PATH], name[MAX_PATH + 32];
        GetTempPathA(MAX_PATH, base);
        do {
            snprintf(name, sizeof name, "%svft%lx_%lx.d", base, GetCurrentProcessId(),
                     static_cast<unsigned long>(InterlockedIncrement(&count)));
        } while (!CreateDirectoryA(name, nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
        path_ = std::string(name) + "\\";
    }
    ~TempFolder() {
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((path_ + "*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::string item = path_ + found.cFileName;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryA(item.c_str());
                else
                    DeleteFileA(item.c_str());
            } while (FindNextFileA(h, &found));
            FindClose(h);
        }
        RemoveDirectoryA(path_.substr(0, path_.size() - 1).c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const char* name) const { return path_ + name; }

private:
    std::string path_;
};

// The stub module's script and log, set up through the environment for the
// lifetime of the object.
class StubSession {
public:
    explicit StubSession(const std::string& script = "") {
        scriptPath_ = folder_ / "script.txt";
        logPath_ = folder_ / "log.txt";
        SetScript(script);
        SetEnvironmentVariableA("VORN_STUB_SCRIPT", scriptPath_.c_str());
        SetEnvironmentVariableA("VORN_STUB_LOG", logPath_.c_str());
    }
    ~StubSession() {
        SetEnvironmentVariableA("VORN_STUB_SCRIPT", nullptr);
        SetEnvironmentVariableA("VORN_STUB_LOG", nullptr);
    }
    void SetScript(const std::string& script) {
        WriteBytes(scriptPath_, std::vector<uint8_t>(script.begin(), script.end()));
    }
    std::string Log() const { return ReadText(logPath_); }
    void ClearLog() const { DeleteFileA(logPath_.c_str()); }
    // The log's lines reduced to their first words ("fltInfo KDC open" ...).
    std::vector<std::string> Calls(int words = 3) const {
        std::vector<std::string> calls;
        const std::string log = Log();
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            at = end + 1;
            std::string kept;
            int n = 0;
            size_t p = 0;
            while (p < line.size() && n < words + 1) {
                size_t q = line.find(' ', p);
                if (q == std::string::npos) q = line.size();
                const std::string word = line.substr(p, q - p);
                // The third field of a call is the thread id: skipped.
                if (!(n == 2 && line.rfind("flt", 0) == 0)) kept += (kept.empty() ? "" : " ") + word;
                ++n;
                p = q + 1;
            }
            if (!kept.empty()) calls.push_back(kept);
        }
        return calls;
    }
    const TempFolder& folder() const { return folder_; }

private:
    TempFolder folder_;
    std::string scriptPath_, logPath_;
};

// A load as LoadFile runs it, with a region (displayed coordinates, or null).
inline int32_t LoadRegion(const char* file, BitmapRecord* bitmap, int32_t bits, int32_t order, uint32_t flags,
                          const RECT* region, LoadRowCallback callback = nullptr, void* user = nullptr,
                          const LoadOptions* options = nullptr) {
    LoadRequest q = {};
    q.fileName = file;
    q.bitmap = bitmap;
    q.structSize = BITMAP_RECORD_SIZE;
    q.region = region;
    q.bits = bits;
    q.colorOrder = order;
    q.flags = flags;
    q.callback = callback;
    q.userData = user;
    q.blockValue = 31744;
    q.options = options;
    return LoadFileCore(q);
}

// Headerless fax data as the load-info callback describes it: the raw code
// in g_faxCode (66, 67, 68 or 162), 1728 pixels wide, g_faxHeight rows (-1:
// unknown), 204 by 196 dpi, stored top down.
inline int32_t g_faxCode = 68;
inline int32_t g_faxHeight = -1;
inline int32_t VORN_API DescribeFax(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_faxCode;
    record->width = 1728;
    record->height = g_faxHeight;
    record->bitsPerPixel = 1;
    record->xResolution = 204;
    record->yResolution = 196;
    record->flags = 0x1;
    return 1;
}

// In-memory files installed as the calling thread's file routines while
// alive: every open, of any name, reads the current bytes through a handle
// of its own. Opens, closes and calls on handles that are not open are
// counted; reads may be made to fail from one on (a failing disk).
class MemoryFiles {
public:
    MemoryFiles() { Install(); }
    explicit MemoryFiles(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { Install(); }
    ~MemoryFiles() { Exchange(); }
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    // New bytes and counts; failingRead: reads from this one on (1 = the first) fail, 0 never.
    void Set(std::vector<uint8_t> bytes, uint32_t failingRead = 0) {
        bytes_ = std::move(bytes);
        opens_ = closes_ = stray_ = reads_ = 0;
        failingRead_ = failingRead;
        handles_.clear();
    }
    uint32_t opens() const { return opens_; }
    uint32_t closes() const { return closes_; }
    uint32_t stray() const { return stray_; }
    size_t stillOpen() const { return handles_.size(); }

private:
    void Install() {
        open_ = &Open;
        read_ = &Read;
        seek_ = &Seek;
        close_ = &Close;
        openData_ = readData_ = seekData_ = closeData_ = this;
        Exchange();
    }
    void Exchange() {
        ExchangeFileRoutines(&open_, &read_, nullptr, &seek_, &close_, &openData_, &readData_, nullptr, &seekData_,
                             &closeData_);
    }
    static MemoryFiles* Self(void* user) { return static_cast<MemoryFiles*>(user); }
    static int32_t VORN_API Open(const char* name, uint32_t, uint32_t, void* user) {
        MemoryFiles* m = Self(user);
        if (!name) return -1;
        ++m->opens_;
        const int32_t handle = m->next_++;
        m->handles_[handle] = 0;
        return handle;
    }
    static int32_t VORN_API Read(int32_t handle, void* buffer, uint32_t count, void* user) {
        MemoryFiles* m = Self(user);
        auto it = m->handles_.find(handle);
        if (it == m->handles_.end() || !buffer) {
            ++m->stray_;
            return -1;
        }
        if (m->failingRead_ && ++m->reads_ >= m->failingRead_) return -1;
        const size_t at = it->second;
        const size_t left = at < m->bytes_.size() ? m->bytes_.size() - at : 0;
        const size_t n = count < left ? count : left;
        if (n) memcpy(buffer, m->bytes_.data() + at, n);
        it->second = at + n;
        return int32_t(n);
    }
    static uint32_t VORN_API Seek(int32_t handle, int32_t offset, uint32_t origin, void* user) {
        MemoryFiles* m = Self(user);
        auto it = m->handles_.find(handle);
        if (it == m->handles_.end()) {
            ++m->stray_;
            return 0xFFFFFFFFu;
        }
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(it->second) : int64_t(m->bytes_.size());
        const int64_t to = base + offset;
        if (to < 0) return 0xFFFFFFFFu;
        it->second = size_t(to);
        return uint32_t(to);
    }
    static int32_t VORN_API Close(int32_t handle, void* user) {
        MemoryFiles* m = Self(user);
        if (m->handles_.erase(handle) == 0) {
            ++m->stray_;
            return -1;
        }
        ++m->closes_;
        return 0;
    }

    std::vector<uint8_t> bytes_;
    std::map<int32_t, size_t> handles_;
    int32_t next_ = 100;
    uint32_t opens_ = 0, closes_ = 0, stray_ = 0, reads_ = 0, failingRead_ = 0;
    FileOpenRoutine open_;
    FileReadRoutine read_;
    FileSeekRoutine seek_;
    FileCloseRoutine close_;
    void *openData_, *readData_, *seekData_, *closeData_;
};

}  // namespace vorn::fileio::test
