// Mutation fuzzing of loading: every decoder is fed mutated copies of the
// corpus files of its format (cut short, bits flipped, header fields set to
// extreme values, blocks spliced over other places), loaded from memory
// through the exchangeable file routines at several depths, pages and
// regions, and pushed in pieces to a push-fed load, which must give what the
// plain load gives; a third of the whole loads that succeed are checked
// against the file's information on the same bytes and against loads of the
// page into strips or tiles, into the caller's bitmap, dithered, at 24
// bits, and of a region of it. Reports
// crashes (an unhandled exception names the case), hangs (a case running
// longer than the watchdog allows), leaks (kernel blocks and
// handles left after the run, file handles left open) and results outside
// the documented ones; exits non-zero on any of them.
//
//   fuzz_load.exe [CASES_PER_FORMAT [SEED [CORPUS_FOLDER]]]
//   fuzz_load.exe replay FILE CASE_SEED [OUT]  (one case a report names, again;
//                                               OUT keeps its mutant)
//
// The corpus folder defaults to corpus\ beside the program (the test run
// writes it there).
//
// The test command runs a short seeded slice; the long run is this program
// with 20000 or more cases per format (see the README).
#include "tests/support/fuzz_watch.h"
#include "../mutants.h"
#include "../load_support.h"
#include "kernel/kernel_seam.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vorn::fileio::test;

using fuzzwatch::g_case;
using fuzzwatch::g_started;

namespace {

// One to three mutations in turn, each chosen by its own seed.
std::vector<uint8_t> MutateRounds(const std::vector<uint8_t>& whole, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> b = whole;
    for (int rounds = 1 + int(random() % 3); rounds > 0 && !b.empty(); --rounds) b = Mutate(b, uint32_t(random()));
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

// A push-fed load of the bytes in seeded pieces gives what the plain load gave.
constexpr int32_t kDiffers = -99999;
bool PushedAsPlain(const std::vector<uint8_t>& bytes, uint32_t caseSeed, int32_t bits, LoadOptions& options,
                   int32_t plain, BitmapRecord* loaded) {
    BitmapRecord b = {};
    PushLoadHandle h = nullptr;
    int32_t rc = StartPushLoad(&b, 164, bits, int32_t(caseSeed % 5), LF_ALLOCATE | LF_STORE | LF_RUNLENGTH, nullptr,
                               nullptr, &h, &options, nullptr);
    if (rc == 1) {
        std::mt19937 random(caseSeed);
        std::uniform_int_distribution<uint32_t> piece(1, uint32_t(bytes.size() / 3 + 1));
        for (size_t at = 0; at < bytes.size() && rc == 1;) {
            const uint32_t n = uint32_t(std::min<size_t>(piece(random), bytes.size() - at));
            rc = PushLoadData(h, bytes.data() + at, n);
            at += n;
        }
        const int32_t end = EndPushLoad(h);
        if (rc == 1) rc = end;
    }
    bool same = rc == plain && b.width == loaded->width && b.height == loaded->height &&
                b.bitsPerPixel == loaded->bitsPerPixel && (b.flags & BF_ALLOCATED) == (loaded->flags & BF_ALLOCATED);
    if (same && (b.flags & BF_ALLOCATED) && b.bytesPerLine) {
        // Bands of lines, up to 1 MB a read: a page of millions of lines may
        // sit in disk tiles that are read through their files.
        const int32_t band = int32_t(std::max(1u, std::min(uint32_t(b.height), (1u << 20) / b.bytesPerLine)));
        std::vector<uint8_t> x(size_t(band) * b.bytesPerLine), y(x.size());
        for (int32_t line = 0; same && line < b.height; line += band) {
            const uint32_t bytes = uint32_t(std::min(band, b.height - line)) * b.bytesPerLine;
            same = GetBitmapRow(&b, x.data(), line, bytes) == int32_t(bytes) &&
                   GetBitmapRow(loaded, y.data(), line, bytes) == int32_t(bytes) &&
                   memcmp(x.data(), y.data(), bytes) == 0;
        }
    }
    // A page of hundreds of megabytes cannot be held twice in a 32-bit process:
    // the pushed load may then run short of memory beside the plain one.
    const uint64_t plainBytes = uint64_t(loaded->bytesPerLine) * uint32_t(loaded->height > 0 ? loaded->height : 0);
    if (!same && rc == -1 && plain == 1 && plainBytes > (256u << 20)) same = true;
    if (!same) printf("BAD push-fed load gives %d, the plain load %d: %s\n", rc, plain, g_case);
    FreeBitmap(&b);
    return same;
}

// Displayed pixels of two loads of one page agree, `b` showing `a`'s pixels
// from column `left` and row `top` on: true, or false after a report.
bool SameShown(BitmapRecord* a, BitmapRecord* b, int32_t left, int32_t top, const char* what) {
    const DisplayedPixels x(a), y(b);
    if (left + y.width() > x.width() || top + y.height() > x.height()) {
        printf("BAD %s is %d x %d beside the whole page's %d x %d: %s\n", what, y.width(), y.height(), x.width(),
               x.height(), g_case);
        return false;
    }
    const int channels = a->bitsPerPixel == 16 && a->colorOrder == CO_GRAY ? 1 : 3;
    for (int32_t row = 0; row < y.height(); ++row)
        for (int32_t col = 0; col < y.width(); ++col)
            for (int k = 0; k < channels; ++k)
                if (x.At(top + row, left + col, k) != y.At(row, col, k)) {
                    printf("BAD %s differs from the whole page at row %d column %d: %s\n", what, row, col, g_case);
                    return false;
                }
    return true;
}

// Loads of the same bytes that must agree with a whole load that succeeded:
// the file's information, the page in other storage kinds, at 24 bits, and a
// region of it. Pages of more than a few million pixels are left alone.
bool AgreesWithWhole(uint32_t caseSeed, int32_t bits, int32_t order, LoadOptions& options, BitmapRecord* whole) {
    FileInfoRecord info = {};
    int32_t rc = GetFileInformation("DUMMY", &info, 1140, 0, &options);
    const bool kept = (options.flags & 0x10) != 0;
    const bool swaps = !kept && info.orientation >= 5 && info.orientation <= 8;
    const int32_t iw = swaps ? info.height : info.width, ih = swaps ? info.width : info.height;
    if (rc != 1 || iw != whole->width || ih != whole->height ||
        (bits == 0 && info.bitsPerPixel != whole->bitsPerPixel)) {
        printf("BAD the information (%d) says %d x %d x %d, the load gave %d x %d x %d: %s\n", rc, info.width,
               info.height, info.bitsPerPixel, whole->width, whole->height, whole->bitsPerPixel, g_case);
        return false;
    }
    if (uint64_t(whole->width) * uint32_t(whole->height) > (4u << 20)) return true;
    std::mt19937 random(caseSeed ^ 0x5EEDu);
    // Another storage kind: strips for 1 and 24 bits, else tiles.
    {
        TestBitmap other;
        const bool strips = whole->bitsPerPixel == 1 || whole->bitsPerPixel == 24;
        int32_t reserve, ceiling, tile, tiles, view;
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (!strips || random() % 2) SetMemoryThresholds(0, 0, 4000, -100, 1, 31);
        rc = LoadFile("DUMMY", other.get(), 164, bits, order, LF_ALLOCATE | LF_STORE | (strips ? LF_STRIPS : 0u),
                      nullptr, nullptr, &options, nullptr);
        SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
        // A page held twice may not fit a 32-bit process.
        if (rc == -1) return true;
        if (rc != 1 || other->width != whole->width || other->height != whole->height ||
            other->bitsPerPixel != whole->bitsPerPixel) {
            printf("BAD a load into %s gives %d: %s\n", strips ? "strips" : "tiles", rc, g_case);
            return false;
        }
        if (!SameShown(whole, other.get(), 0, 0, strips ? "the load into strips" : "the load into tiles")) return false;
    }
    // Into the caller's bitmap of the page's size and depth; dithered to the fixed palette.
    {
        TestBitmap mine;
        rc = CreateBitmap(mine.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, whole->width, whole->height,
                          whole->bitsPerPixel, CO_BGR, nullptr, 1, nullptr, 0);
        if (rc == -1) return true;
        if (rc == 1)
            rc = LoadFile("DUMMY", mine.get(), 164, whole->bitsPerPixel, order, LF_EXISTING | LF_STORE, nullptr,
                          nullptr, &options, nullptr);
        if (rc == -1) return true;
        if (rc != 1) {
            printf("BAD a load into the caller's bitmap gives %d: %s\n", rc, g_case);
            return false;
        }
        if (!SameShown(whole, mine.get(), 0, 0, "the load into the caller's bitmap")) return false;
        if (whole->bitsPerPixel <= 8) {
            TestBitmap dithered;
            rc = LoadFile("DUMMY", dithered.get(), 164, bits, order, LF_ALLOCATE | LF_STORE | LF_DITHER, nullptr,
                          nullptr, &options, nullptr);
            if (rc != 1 && rc != -1) {
                printf("BAD a dithered load gives %d: %s\n", rc, g_case);
                return false;
            }
            if (rc == 1 && (dithered->width != whole->width || dithered->height != whole->height)) {
                printf("BAD a dithered load is %d x %d: %s\n", dithered->width, dithered->height, g_case);
                return false;
            }
        }
    }
    // The page at 24 bits shows the pixels of a page of palette indices.
    if (bits == 0 && whole->bitsPerPixel <= 8) {
        TestBitmap deep;
        rc = LoadFile("DUMMY", deep.get(), 164, 24, 1, LF_ALLOCATE | LF_STORE, nullptr, nullptr, &options, nullptr);
        if (rc == -1) return true;
        if (rc != 1 || deep->bitsPerPixel != 24) {
            printf("BAD the load at 24 bits gives %d: %s\n", rc, g_case);
            return false;
        }
        if (!SameShown(whole, deep.get(), 0, 0, "the load at 24 bits")) return false;
    }
    // A region: the whole page's pixels there, unless the rows are dithered
    // (a ditherer carries its error along the rows and down the page).
    if (bits != 0 && bits <= 8 && bits < info.bitsPerPixel) return true;
    // The region is given in displayed coordinates.
    const bool turned = whole->orientation >= 5 && whole->orientation <= 8;
    const int32_t dw = turned ? whole->height : whole->width, dh = turned ? whole->width : whole->height;
    RECT shown;
    shown.left = LONG(random() % uint32_t(dw));
    shown.right = LONG(shown.left + 1 + random() % uint32_t(dw - shown.left));
    shown.top = LONG(random() % uint32_t(dh));
    shown.bottom = LONG(shown.top + 1 + random() % uint32_t(dh - shown.top));
    TestBitmap part;
    rc = LoadRegion("DUMMY", part.get(), bits, order, LF_ALLOCATE | LF_STORE, &shown, nullptr, nullptr, &options);
    if (rc == -1) return true;
    if (rc != 1) {
        printf("BAD the region %ld,%ld-%ld,%ld loads with %d: %s\n", shown.left, shown.top, shown.right, shown.bottom,
               rc, g_case);
        return false;
    }
    return SameShown(whole, part.get(), shown.left, shown.top, "the region");
}

// One case: the mutant loaded as the seed says (depth, colour order, page,
// kept orientation, a region; for fax data the raw code and the height);
// every fourth whole load is pushed as well and must give the same.
int32_t RunCase(MemoryFiles& files, LoadOptions& options, const std::vector<uint8_t>& bytes, uint32_t caseSeed,
                bool fax, BitmapRecord* b) {
    files.Set(bytes);
    if (fax) {
        static const int32_t kFaxCodes[] = {66, 67, 68, 162};
        g_faxCode = kFaxCodes[(caseSeed / 7) % 4];
        g_faxHeight = caseSeed % 4 == 0 ? int32_t(caseSeed % 3000) : -1;
    }
    LoadInfoCallback previous = SetLoadInfoCallback(fax ? &DescribeFax : nullptr, 0);
    static const int32_t kBits[] = {0, 0, 0, 1, 8, 24, 4, 32};
    options.pageNumber = int32_t(caseSeed % 7 == 0 ? 2 + caseSeed % 3 : 1);
    options.flags = caseSeed % 5 == 0 ? 0x10 : 0;
    int32_t rc;
    if (caseSeed % 6 == 0) {
        const RECT region = {LONG(caseSeed % 9), LONG(caseSeed % 5), LONG(9 + caseSeed % 20), LONG(6 + caseSeed % 17)};
        rc = LoadRegion("DUMMY", b, kBits[caseSeed % 8], 1, 0x3, &region, nullptr, nullptr, &options);
    } else {
        rc = LoadBitmapFile("DUMMY", b, 164, kBits[caseSeed % 8], int32_t(caseSeed % 5), &options, nullptr);
        if (caseSeed % 4 == 1 && !PushedAsPlain(bytes, caseSeed, kBits[caseSeed % 8], options, rc, b))
            rc = kDiffers;
        else if (rc == 1 && caseSeed % 3 == 0 &&
                 !AgreesWithWhole(caseSeed, kBits[caseSeed % 8], int32_t(caseSeed % 5), options, b))
            rc = kDiffers;
    }
    SetLoadInfoCallback(previous, 0);
    return rc;
}

// fuzz_load.exe replay FILE SEED [OUT]: the one case again, with its result
// and time; with OUT, the mutant is written there too.
int Replay(const char* file, uint32_t caseSeed, const char* out) {
    const std::vector<uint8_t> original = ReadFile(file);
    if (original.empty()) {
        printf("FAIL: cannot read %s\n", file);
        return 1;
    }
    const std::string name = file;
    const bool fax = name.find("fax_") != std::string::npos;
    const std::vector<uint8_t> bytes = MutateRounds(original, caseSeed);
    if (out) {
        FILE* f = fopen(out, "wb");
        if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            printf("FAIL: cannot write %s\n", out);
            if (f) fclose(f);
            return 1;
        }
        fclose(f);
    }
    MemoryFiles files;
    LoadOptions options;
    InitLoadOptions(&options, 44);
    BitmapRecord b = {};
    const DWORD start = GetTickCount();
    const int32_t rc = RunCase(files, options, bytes, caseSeed, fax, &b);
    printf("%u bytes: result %d in %lu ms, %d x %d x %d\n", unsigned(bytes.size()), rc, GetTickCount() - start, b.width,
           b.height, b.bitsPerPixel);
    FreeBitmap(&b);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "replay") == 0)
        return Replay(argv[2], uint32_t(strtoul(argv[3], nullptr, 10)), argc == 5 ? argv[4] : nullptr);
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
    fuzzwatch::StartWatch(20000);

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
        files.Set(first);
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
        std::string slowestCase = "none";
        const DWORD formatStart = GetTickCount();
        for (uint32_t k = 0; k < cases; ++k) {
            const uint32_t caseSeed = seed * 1000003u + k * 7919u + uint32_t(std::hash<std::string>()(format.first));
            const size_t which = k % originals.size();
            const std::vector<uint8_t> bytes = MutateRounds(originals[which], caseSeed);
            if (bytes.empty()) continue;
            snprintf(g_case, sizeof g_case, "format %s file %s seed %u", format.first.c_str(),
                     format.second[which].c_str(), caseSeed);
            BitmapRecord b = {};
            const DWORD caseStart = GetTickCount();
            g_started = LONG(caseStart ? caseStart : 1);
            const int32_t rc = RunCase(files, options, bytes, caseSeed, fax, &b);
            g_started = 0;
            const uint32_t spent = GetTickCount() - caseStart;
            if (spent > slowest) slowest = spent, slowestCase = g_case;
            ++results[rc];
            if (rc == 1 && (!(b.flags & BF_ALLOCATED) || b.width <= 0 || b.height <= 0)) {
                printf("BAD success without a bitmap: %s\n", g_case);
                ++failures;
            }
            FreeBitmap(&b);
            if (rc == kDiffers) {
                ++failures;
            } else if (!Documented(rc)) {
                printf("UNDOCUMENTED result %d: %s\n", rc, g_case);
                ++failures;
            }
            if (files.stillOpen() || files.stray()) {
                printf("FILES left open %u, stray calls %u: %s\n", unsigned(files.stillOpen()), files.stray(), g_case);
                ++failures;
                break;
            }
        }
        printf("%-4s %6u cases in %6lu ms, slowest %4u ms; results:", format.first.c_str(), cases,
               GetTickCount() - formatStart, slowest);
        for (const auto& r : results) printf(" %d x%u", r.first, r.second);
        printf("\n     slowest: %s\n", slowestCase.c_str());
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
    failures += fuzzwatch::ReportLeaks(leakedGlobal, leakedHeap, handlesBefore, handlesAfter);
    printf(failures ? "fuzz: %d failures\n" : "fuzz: clean\n", failures);
    return failures ? 1 : 0;
}
