// Mutation fuzzing of loading: every decoder is fed mutated copies of the
// corpus files of its format (cut short, bits flipped, header fields set to
// extreme values, blocks spliced over other places), loaded from memory
// through the exchangeable file routines at several depths, pages and
// regions. Reports crashes (an unhandled exception names the case), hangs (a
// case running longer than the watchdog allows), leaks (kernel blocks and
// handles left after the run, file handles left open) and results outside
// the documented ones; exits non-zero on any of them.
//
//   fuzz_load.exe [CASES_PER_FORMAT [SEED [CORPUS_FOLDER]]]
//
// The corpus folder defaults to corpus\ beside the program (the test run
// writes it there).
//
// The test command runs a short seeded slice; the long run is this program
// with 20000 or more cases per format (see the README).
#include "fileio/fileio_internal.h"
#include "kernel/kernel_seam.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The case running, for the crash and hang reports.
char g_case[512] = "none";
volatile LONG g_started = 0;  // GetTickCount of the running case's start, 0 between cases
constexpr DWORD kHangMs = 20000;

LONG WINAPI OnCrash(EXCEPTION_POINTERS* e) {
    fprintf(stdout, "CRASH 0x%08lX at %p in case %s\n", e->ExceptionRecord->ExceptionCode,
            e->ExceptionRecord->ExceptionAddress, g_case);
    fflush(stdout);
    ExitProcess(3);
}

DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(500);
        const LONG started = g_started;
        if (started && LONG(GetTickCount() - DWORD(started)) > LONG(kHangMs)) {
            fprintf(stdout, "HANG over %lu ms in case %s\n", kHangMs, g_case);
            fflush(stdout);
            ExitProcess(4);
        }
    }
}

// Files in memory for the calling thread: every open reads the current bytes.
class MemoryFiles {
public:
    MemoryFiles() {
        open_ = &Open, read_ = &Read, seek_ = &Seek, close_ = &Close;
        data_[0] = data_[1] = data_[2] = data_[3] = this;
        Exchange();
    }
    ~MemoryFiles() { Exchange(); }
    void Set(const std::vector<uint8_t>* bytes) { bytes_ = bytes; }
    size_t open() const { return handles_.size(); }
    uint32_t stray() const { return stray_; }

private:
    void Exchange() {
        ExchangeFileRoutines(&open_, &read_, nullptr, &seek_, &close_, &data_[0], &data_[1], nullptr, &data_[2],
                             &data_[3]);
    }
    static MemoryFiles* Self(void* u) { return static_cast<MemoryFiles*>(u); }
    static int32_t VORN_API Open(const char*, uint32_t, uint32_t, void* u) {
        MemoryFiles* m = Self(u);
        const int32_t h = m->next_++;
        m->handles_[h] = 0;
        return h;
    }
    static int32_t VORN_API Read(int32_t h, void* buffer, uint32_t count, void* u) {
        MemoryFiles* m = Self(u);
        auto it = m->handles_.find(h);
        if (it == m->handles_.end()) return ++m->stray_, -1;
        const size_t size = m->bytes_->size(), at = it->second;
        const size_t n = at < size ? std::min<size_t>(count, size - at) : 0;
        if (n) memcpy(buffer, m->bytes_->data() + at, n);
        it->second = at + n;
        return int32_t(n);
    }
    static uint32_t VORN_API Seek(int32_t h, int32_t offset, uint32_t origin, void* u) {
        MemoryFiles* m = Self(u);
        auto it = m->handles_.find(h);
        if (it == m->handles_.end()) return ++m->stray_, 0xFFFFFFFFu;
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(it->second) : int64_t(m->bytes_->size());
        if (base + offset < 0) return 0xFFFFFFFFu;
        it->second = size_t(base + offset);
        return uint32_t(it->second);
    }
    static int32_t VORN_API Close(int32_t h, void* u) {
        MemoryFiles* m = Self(u);
        if (m->handles_.erase(h) == 0) return ++m->stray_, -1;
        return 0;
    }
    const std::vector<uint8_t>* bytes_ = nullptr;
    std::map<int32_t, size_t> handles_;
    int32_t next_ = 100;
    uint32_t stray_ = 0;
    FileOpenRoutine open_;
    FileReadRoutine read_;
    FileSeekRoutine seek_;
    FileCloseRoutine close_;
    void* data_[4];
};

int32_t g_faxCode = 68;
int32_t g_faxHeight = -1;
int32_t VORN_API DescribeFax(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_faxCode;
    record->width = 1728;
    record->height = g_faxHeight;
    record->bitsPerPixel = 1;
    record->flags = 0x1;
    return 1;
}

const uint32_t kExtremes[] = {0,      1,      2,       0x7F,       0x80,        0xFF,        0x100,      0x7FFF,
                              0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};

std::vector<uint8_t> Mutate(const std::vector<uint8_t>& whole, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> b = whole;
    const size_t n = b.size();
    auto anywhere = [&] { return size_t(random() % n); };
    auto header = [&] { return random() % 4 ? size_t(random() % std::min<size_t>(n, 512)) : anywhere(); };
    const int rounds = 1 + int(random() % 3);
    for (int round = 0; round < rounds && !b.empty(); ++round) {
        switch (random() % 5) {
            case 0: b.resize(random() % 2 ? random() % std::min<size_t>(b.size(), 400) : random() % b.size()); break;
            case 1:
                for (int k = 1 + int(random() % 6); k > 0; --k) b[header() % b.size()] ^= uint8_t(1u << (random() % 8));
                break;
            case 2:
            case 3: {
                const int width = 1 << (random() % 3);
                const size_t at = (header() % b.size()) & ~size_t(width - 1);
                uint32_t value = kExtremes[random() % (sizeof kExtremes / sizeof kExtremes[0])];
                if (random() % 5 == 0) value = uint32_t(n + random() % 3) - 1;
                const bool big = random() % 2;
                for (int k = 0; k < width && at + k < b.size(); ++k)
                    b[at + k] = uint8_t(value >> (big ? 8 * (width - 1 - k) : 8 * k));
                break;
            }
            default: {
                const size_t from = anywhere(), to = header() % b.size(), length = 1 + random() % 64;
                for (size_t k = 0; k < length && from + k < n && to + k < b.size(); ++k) b[to + k] = whole[from + k];
                break;
            }
        }
    }
    return b;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
    return bytes;
}

// Corpus files by format, from the names the corpus gives them.
std::map<std::string, std::vector<std::string>> Formats(const std::string& folder) {
    std::map<std::string, std::vector<std::string>> formats;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return formats;
    do {
        const std::string name = found.cFileName;
        if (name.size() < 5 || name.find(".ref") != std::string::npos || name == "corpus.txt") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        formats[name.substr(0, name.find('_'))].push_back(folder + "\\" + name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    for (auto& f : formats) std::sort(f.second.begin(), f.second.end());
    return formats;
}

bool Documented(int32_t rc) {
    switch (rc) {
        case 1:
        case 0:
        case -1:
        case -7:
        case -9:
        case -10:
        case -11:
        case -13:
        case -16:
        case -27:
        case -28:
        case -310: return true;
        default: return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t cases = argc > 1 ? uint32_t(atoi(argv[1])) : 20000;
    const uint32_t seed = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1;
    std::string folder;
    if (argc > 3) {
        folder = argv[3];
    } else {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        folder = self;
        folder = folder.substr(0, folder.rfind('\\')) + "\\corpus";
    }
    SetUnhandledExceptionFilter(&OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    CloseHandle(CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));

    const auto formats = Formats(folder);
    if (formats.size() < 7) {
        printf("FAIL: %u formats in %s (the corpus is missing)\n", unsigned(formats.size()), folder.c_str());
        return 1;
    }
    MemoryFiles files;
    LoadOptions options;
    InitLoadOptions(&options, 44);
    // The layer's own blocks and the modules exist before counting starts.
    {
        std::vector<uint8_t> first = ReadFile(formats.begin()->second.front());
        files.Set(&first);
        BitmapRecord b = {};
        LoadBitmapFile("DUMMY", &b, 164, 0, 1, &options, nullptr);
        FreeBitmap(&b);
    }
    const int32_t liveGlobal = KernelSeamLive(SEAM_GLOBAL), liveHeap = KernelSeamLive(SEAM_HEAP);
    const DWORD handlesBefore = [] {
        DWORD n = 0;
        GetProcessHandleCount(GetCurrentProcess(), &n);
        return n;
    }();

    int failures = 0;
    const DWORD start = GetTickCount();
    for (const auto& format : formats) {
        std::vector<std::vector<uint8_t>> originals;
        for (const std::string& f : format.second) originals.push_back(ReadFile(f));
        const bool fax = format.first == "fax";
        std::map<int32_t, uint32_t> results;
        uint32_t slowest = 0;
        const DWORD formatStart = GetTickCount();
        for (uint32_t k = 0; k < cases; ++k) {
            const uint32_t caseSeed = seed * 1000003u + k * 7919u + uint32_t(std::hash<std::string>()(format.first));
            const size_t which = k % originals.size();
            const std::vector<uint8_t> bytes = Mutate(originals[which], caseSeed);
            if (bytes.empty()) continue;
            snprintf(g_case, sizeof g_case, "format %s file %s seed %u", format.first.c_str(),
                     format.second[which].c_str(), caseSeed);
            files.Set(&bytes);
            if (fax) {
                g_faxCode = 66 + int32_t(caseSeed % 3);
                g_faxHeight = caseSeed % 4 == 0 ? int32_t(caseSeed % 3000) : -1;
            }
            LoadInfoCallback previous = SetLoadInfoCallback(fax ? &DescribeFax : nullptr, 0);
            static const int32_t kBits[] = {0, 0, 0, 1, 8, 24, 4, 32};
            options.pageNumber = int32_t(caseSeed % 7 == 0 ? 2 + caseSeed % 3 : 1);
            options.flags = caseSeed % 5 == 0 ? 0x10 : 0;
            BitmapRecord b = {};
            const DWORD caseStart = GetTickCount();
            g_started = LONG(caseStart ? caseStart : 1);
            int32_t rc;
            if (caseSeed % 6 == 0) {
                vorn::fileio::LoadRequest q = {};
                const RECT region = {LONG(caseSeed % 9), LONG(caseSeed % 5), LONG(9 + caseSeed % 20),
                                     LONG(6 + caseSeed % 17)};
                q.fileName = "DUMMY";
                q.bitmap = &b;
                q.structSize = 164;
                q.region = &region;
                q.bits = kBits[caseSeed % 8];
                q.colorOrder = 1;
                q.flags = 0x3;
                q.blockValue = 31744;
                q.options = &options;
                rc = vorn::fileio::LoadFileCore(q);
            } else {
                rc = LoadBitmapFile("DUMMY", &b, 164, kBits[caseSeed % 8], int32_t(caseSeed % 5), &options, nullptr);
            }
            g_started = 0;
            slowest = std::max<uint32_t>(slowest, GetTickCount() - caseStart);
            SetLoadInfoCallback(previous, 0);
            ++results[rc];
            if (rc == 1 && (!(b.flags & BF_ALLOCATED) || b.width <= 0 || b.height <= 0)) {
                printf("BAD success without a bitmap: %s\n", g_case);
                ++failures;
            }
            FreeBitmap(&b);
            if (!Documented(rc)) {
                printf("UNDOCUMENTED result %d: %s\n", rc, g_case);
                ++failures;
            }
            if (files.open() || files.stray()) {
                printf("FILES left open %u, stray calls %u: %s\n", unsigned(files.open()), files.stray(), g_case);
                ++failures;
                break;
            }
        }
        printf("%-4s %6u cases in %6lu ms, slowest %4u ms; results:", format.first.c_str(), cases,
               GetTickCount() - formatStart, slowest);
        for (const auto& r : results) printf(" %d x%u", r.first, r.second);
        printf("\n");
        fflush(stdout);
    }
    const int32_t leakedGlobal = KernelSeamLive(SEAM_GLOBAL) - liveGlobal;
    const int32_t leakedHeap = KernelSeamLive(SEAM_HEAP) - liveHeap;
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    PROCESS_MEMORY_COUNTERS memory = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    printf("kernel blocks left: %d global, %d heap; handles %lu -> %lu; peak working set %lu MB; %lu ms\n",
           leakedGlobal, leakedHeap, handlesBefore, handlesAfter, (unsigned long)(memory.PeakWorkingSetSize >> 20),
           GetTickCount() - start);
    if (leakedGlobal || leakedHeap) {
        printf("LEAK of kernel blocks\n");
        ++failures;
    }
    if (handlesAfter > handlesBefore + 8) {
        printf("LEAK of handles\n");
        ++failures;
    }
    printf(failures ? "fuzz: %d failures\n" : "fuzz: clean\n", failures);
    return failures ? 1 : 0;
}
