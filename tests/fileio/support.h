// Helpers of the file-layer tests: paths beside the test program, temporary
// folders, the stub module's script and log, and in-memory file routines.
#pragma once

#include "fileio/fileio_internal.h"

#include <stdio.h>
#include <string.h>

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

// A fresh folder under the system's temporary folder, removed with its files.
class TempFolder {
public:
    TempFolder() {
        char base[MAX_PATH], name[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        GetTempFileNameA(base, "vft", 0, name);
        DeleteFileA(name);
        CreateDirectoryA(name, nullptr);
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

// Headerless fax data as the load-info callback describes it: the raw code
// in g_faxCode (66, 67 or 68), 1728 pixels wide, of unknown height, 204 by
// 196 dpi, stored top down.
inline int32_t g_faxCode = 68;
inline int32_t VORN_API DescribeFax(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_faxCode;
    record->width = 1728;
    record->height = -1;
    record->bitsPerPixel = 1;
    record->xResolution = 204;
    record->yResolution = 196;
    record->flags = 0x1;
    return 1;
}

// In-memory file routines installed for the calling thread while alive: every
// file the layer opens reads the given bytes.
class MemoryFiles {
public:
    explicit MemoryFiles(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        open_ = &Open;
        read_ = &Read;
        seek_ = &Seek;
        close_ = &Close;
        data_ = this;
        openData_ = readData_ = seekData_ = closeData_ = this;
        Exchange();
    }
    ~MemoryFiles() { Exchange(); }
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;
    uint32_t opens() const { return opens_; }
    uint32_t largestReadEnd() const { return largestReadEnd_; }

private:
    void Exchange() {
        ExchangeFileRoutines(&open_, &read_, nullptr, &seek_, &close_, &openData_, &readData_, nullptr, &seekData_,
                             &closeData_);
    }
    static int32_t VORN_API Open(const char*, uint32_t, uint32_t, void* self) {
        auto* m = static_cast<MemoryFiles*>(self);
        ++m->opens_;
        m->pos_ = 0;
        return 7;
    }
    static int32_t VORN_API Read(int32_t, void* buffer, uint32_t count, void* self) {
        auto* m = static_cast<MemoryFiles*>(self);
        const size_t left = m->pos_ < m->bytes_.size() ? m->bytes_.size() - m->pos_ : 0;
        const size_t n = count < left ? count : left;
        if (n) memcpy(buffer, m->bytes_.data() + m->pos_, n);
        m->pos_ += n;
        if (m->pos_ > m->largestReadEnd_) m->largestReadEnd_ = uint32_t(m->pos_);
        return int32_t(n);
    }
    static uint32_t VORN_API Seek(int32_t, int32_t offset, uint32_t origin, void* self) {
        auto* m = static_cast<MemoryFiles*>(self);
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(m->pos_) : int64_t(m->bytes_.size());
        const int64_t to = base + offset;
        if (to < 0) return 0xFFFFFFFFu;
        m->pos_ = size_t(to);
        return uint32_t(to);
    }
    static int32_t VORN_API Close(int32_t, void*) { return 0; }

    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
    uint32_t opens_ = 0;
    uint32_t largestReadEnd_ = 0;
    FileOpenRoutine open_;
    FileReadRoutine read_;
    FileSeekRoutine seek_;
    FileCloseRoutine close_;
    void* data_;
    void *openData_, *readData_, *seekData_, *closeData_;
};

}  // namespace vorn::fileio::test
