// Push-fed loading: the bytes of a file pushed in pieces of any size (1 byte,
// odd sizes, seeded random sizes, all at once) give the same bitmap and the
// same row deliveries as a plain load of the file, on the caller's thread;
// the worker leaves nothing behind (its thread records, its thread, its
// handles) over thousands of loads; a watchdog fails any hang.
#include "fileio/fileio_internal.h"
#include "kernel/kernel_seam.h"
#include "load_support.h"
#include "tests/support/resource_probe.h"
#include "tests/support/watchdog.h"
#include "mutants.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <random>
#include <thread>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// One row delivery as the caller's callback saw it (the first word, a
// pointer of the load's, is left out).
struct Delivery {
    uint32_t flags;
    int32_t first, count, width, height, bits;
    uint32_t bytesPerLine, colorOrder;
    uint64_t hash;
    DWORD thread;
    bool operator==(const Delivery& o) const {
        return flags == o.flags && first == o.first && count == o.count && width == o.width && height == o.height &&
               bits == o.bits && bytesPerLine == o.bytesPerLine && colorOrder == o.colorOrder && hash == o.hash &&
               thread == o.thread;
    }
};

struct Log {
    std::vector<Delivery> rows;
    int stopAfter = -1;  // answer 0 at this delivery (from 0)
};

uint64_t Hash(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

int32_t VORN_API Record(uint32_t, ModuleBitmap* target, const uint8_t* rows, uint32_t flags, int32_t first,
                        int32_t count, void* user) {
    auto* log = static_cast<Log*>(user);
    Delivery d = {flags,
                  first,
                  count,
                  target->width,
                  target->height,
                  target->bitsPerPixel,
                  target->bytesPerLine,
                  target->colorOrder,
                  rows && count > 0 ? Hash(rows, size_t(count) * target->bytesPerLine) : 0,
                  GetCurrentThreadId()};
    log->rows.push_back(d);
    return log->stopAfter == int(log->rows.size()) - 1 ? 0 : 1;
}

// What a load left: its status, the bitmap's form and lines, the deliveries.
struct Outcome {
    int32_t status = 0;
    int32_t width = 0, height = 0, bits = 0;
    uint32_t orientation = 0, colorOrder = 0;
    std::vector<uint8_t> palette, pixels;
    Log log;
};

void Keep(BitmapRecord* b, Outcome* o) {
    o->width = b->width, o->height = b->height, o->bits = b->bitsPerPixel;
    o->orientation = b->orientation, o->colorOrder = b->colorOrder;
    if (b->palette)
        o->palette.assign(reinterpret_cast<uint8_t*>(b->palette), reinterpret_cast<uint8_t*>(b->palette + b->colors));
    if (!(b->flags & BF_ALLOCATED)) return;
    for (int32_t y = 0; y < b->height; ++y) {
        std::vector<uint8_t> line(b->bytesPerLine);
        GetBitmapRow(b, line.data(), y, b->bytesPerLine);
        o->pixels.insert(o->pixels.end(), line.begin(), line.end());
    }
}

constexpr uint32_t kFlags = LF_ALLOCATE | LF_STORE;

Outcome PlainLoad(const std::string& file, LoadOptions* options, int stopAfter = -1) {
    Outcome o;
    o.log.stopAfter = stopAfter;
    TestBitmap b;
    o.status = LoadFile(file.c_str(), b.get(), 164, 0, 4, kFlags, &Record, &o.log, options, nullptr);
    Keep(b.get(), &o);
    return o;
}

// Pushes `bytes` in the pieces `sizes` gives (cycled).
Outcome PushedLoad(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& sizes, LoadOptions* options,
                   int stopAfter = -1) {
    Outcome o;
    o.log.stopAfter = stopAfter;
    TestBitmap b;
    PushLoadHandle h = nullptr;
    o.status = StartPushLoad(b.get(), 164, 0, 4, kFlags, &Record, &o.log, &h, options, nullptr);
    if (o.status != 1) return o;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k) {
        const size_t n = std::min<size_t>(sizes[k % sizes.size()], bytes.size() - at);
        const int32_t rc = PushLoadData(h, bytes.data() + at, uint32_t(n));
        at += n;
        if (rc != 1) break;  // the load ended; the rest is not wanted
    }
    o.status = EndPushLoad(h);
    Keep(b.get(), &o);
    return o;
}

void ExpectSame(const Outcome& plain, const Outcome& pushed) {
    EXPECT_EQ(plain.status, pushed.status);
    EXPECT_EQ(plain.width, pushed.width);
    EXPECT_EQ(plain.height, pushed.height);
    EXPECT_EQ(plain.bits, pushed.bits);
    EXPECT_EQ(plain.orientation, pushed.orientation);
    EXPECT_EQ(plain.colorOrder, pushed.colorOrder);
    EXPECT_TRUE(plain.palette == pushed.palette);
    EXPECT_TRUE(plain.pixels == pushed.pixels) << "the pixels differ";
    ASSERT_EQ(plain.log.rows.size(), pushed.log.rows.size());
    for (size_t i = 0; i < plain.log.rows.size(); ++i)
        EXPECT_TRUE(plain.log.rows[i] == pushed.log.rows[i]) << "delivery " << i;
}

// The pieces of one way of pushing.
std::vector<uint32_t> Pieces(const std::string& how, size_t size, uint32_t seed) {
    if (how == "whole") return {uint32_t(size ? size : 1)};
    if (how == "bytes") return {1};
    if (how == "odd") return {1, 3, 7, 333, 4099, 65537};
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> piece(1, uint32_t(size / 5 + 2));
    std::vector<uint32_t> sizes(64);
    for (uint32_t& s : sizes) s = piece(random);
    return sizes;
}

class PushLoad : public ::testing::Test {
protected:
    void SetUp() override { InitLoadOptions(&options, 44); }
    LoadOptions options;
};

TEST_F(PushLoad, EveryCorpusPageLoadsAsAPlainLoadDoesUnderEveryChunking) {
    Watchdog watchdog("push-fed loads of the corpus", 240000);
    const std::vector<CorpusPage> pages = ReadCorpus();
    ASSERT_GE(pages.size(), 60u) << "the corpus was not generated";
    int loads = 0;
    for (const CorpusPage& p : pages) {
        options.pageNumber = p.page;
        options.flags = p.keep ? 0x10 : 0;
        g_faxCode = p.fax;
        const LoadInfoCallback previous = SetLoadInfoCallback(p.fax ? &DescribeFax : nullptr, 0);
        const std::string file = CorpusFile(p.file);
        const std::vector<uint8_t> bytes = ReadBytes(file);
        const Outcome plain = PlainLoad(file, &options);
        EXPECT_EQ(1, plain.status) << p.file;
        for (const char* how : {"whole", "bytes", "odd", "random"}) {
            // Pushing byte by byte is kept to the smaller files.
            if (!strcmp(how, "bytes") && bytes.size() > 200000) continue;
            SCOPED_TRACE(p.file + " page " + std::to_string(p.page) + " pushed " + how);
            ExpectSame(plain, PushedLoad(bytes, Pieces(how, bytes.size(), uint32_t(loads)), &options));
            ++loads;
        }
        SetLoadInfoCallback(previous, 0);
    }
    EXPECT_GE(loads, 200);
}

TEST_F(PushLoad, RandomPiecesGiveThePlainLoadHundredsOfTimes) {
    Watchdog watchdog("repeated push-fed loads", 120000);
    for (const char* name : {"png_rgb.png", "tif_rgb_lzw.tif", "jpg_progressive.jpg", "bmp_v3_rle.bmp"}) {
        const std::string file = Fixture(name);
        const std::vector<uint8_t> bytes = ReadBytes(file);
        ASSERT_FALSE(bytes.empty()) << name;
        const Outcome plain = PlainLoad(file, &options);
        ASSERT_EQ(1, plain.status) << name;
        for (uint32_t seed = 0; seed < 75; ++seed) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            ExpectSame(plain, PushedLoad(bytes, Pieces("random", bytes.size(), seed), &options));
            if (HasFailure()) return;
        }
    }
}

// A 24-bit BMP of width x height, its samples a pattern of their place.
std::vector<uint8_t> LargeBmp(uint32_t width, uint32_t height) {
    return Bmp24(width, height, [](uint32_t i, uint32_t y) { return i * 7 + y * 13 + i / 3; });
}

// Some 27 MB in odd pieces: the list of blocks the pushed bytes are kept in
// grows (to 32 entries) while its last block still has room, and, with small
// holes in the heap, moves.
TEST_F(PushLoad, ALargeFileInOddPiecesKeepsEveryByte) {
    Watchdog watchdog("a large push-fed load", 120000);
    const std::vector<uint8_t> bytes = LargeBmp(3000, 3000);
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string file = std::string(folder) + "vorn_push_large.bmp";
    WriteBytes(file, bytes);
    const Outcome plain = PlainLoad(file, &options);
    DeleteFileA(file.c_str());
    ASSERT_EQ(1, plain.status);
    ASSERT_EQ(3000, plain.height);
    // Small holes in the heap, so that a grown list is likely to move.
    std::vector<void*> kept;
    for (int i = 0; i < 4000; ++i) {
        void* p = malloc(256);
        if (i % 2)
            free(p);
        else
            kept.push_back(p);
    }
    const Outcome pushed = PushedLoad(bytes, {10007}, &options);
    for (void* p : kept) free(p);
    ExpectSame(plain, pushed);
}

TEST_F(PushLoad, ACallbackThatAnswersZeroEndsTheLoadWithThatStatus) {
    const std::string file = Fixture("tif_rgb_none.tif");
    const std::vector<uint8_t> bytes = ReadBytes(file);
    const Outcome plain = PlainLoad(file, &options, 2);
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ(3u, plain.log.rows.size());
    for (const char* how : {"whole", "odd", "bytes"}) {
        SCOPED_TRACE(how);
        ExpectSame(plain, PushedLoad(bytes, Pieces(how, bytes.size(), 1), &options, 2));
    }
}

TEST_F(PushLoad, TheLoadWaitsForDataAndEndsWithItsStatus) {
    Watchdog watchdog("push-fed load answers", 30000);
    TestBitmap b;
    Log log;
    PushLoadHandle h = nullptr;
    // Before any byte the load waits in its first read.
    ASSERT_EQ(1, StartPushLoad(b.get(), 164, 0, 4, kFlags, &Record, &log, &h, nullptr, nullptr));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, PushLoadData(h, "", 0));  // nothing pushed: the current result
    const char junk[] = "this is no image file at all, in any format the modules know";
    EXPECT_EQ(1, PushLoadData(h, junk, sizeof junk));
    // Its end shows that no module knows the data.
    EXPECT_EQ(-9, EndPushLoad(h));
    EXPECT_TRUE(log.rows.empty());
    EXPECT_FALSE(b->flags & BF_ALLOCATED);

    // The arguments.
    EXPECT_EQ(-13, StartPushLoad(nullptr, 164, 0, 4, kFlags, nullptr, nullptr, &h, nullptr, nullptr));
    EXPECT_EQ(-13, StartPushLoad(b.get(), 164, 0, 4, kFlags, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-789, StartPushLoad(b.get(), 160, 0, 4, kFlags, nullptr, nullptr, &h, nullptr, nullptr));
    LoadOptions bad = options;
    bad.structSize = 40;
    EXPECT_EQ(-789, StartPushLoad(b.get(), 164, 0, 4, kFlags, nullptr, nullptr, &h, &bad, nullptr));
    EXPECT_EQ(-13, PushLoadData(nullptr, junk, 1));
    EXPECT_EQ(-13, EndPushLoad(nullptr));
}

// A load whose module sizes the file by seeking to its end sees the true end
// once the data ends: a TIFF whose first directory lies at the end of the
// file, pushed before its end is known, loads as from disk.
TEST_F(PushLoad, ASeekToTheEndWaitsForTheEndOfTheData) {
    const std::string file = Fixture("tif_3pages.tif");
    const std::vector<uint8_t> bytes = ReadBytes(file);
    options.pageNumber = 3;
    const Outcome plain = PlainLoad(file, &options);
    ASSERT_EQ(1, plain.status);
    ExpectSame(plain, PushedLoad(bytes, {100}, &options));
}

// A TIFF whose directory offset points far past its end (where the data of
// an end-relative marker would be taken from the end of the data): the push
// load fails as the plain load does, rather than reading the bytes at the end.
TEST_F(PushLoad, PositionsNearTheTopOfTheRangeAreRealPositions) {
    std::vector<uint8_t> bytes = ReadBytes(Fixture("tif_rgb_none.tif"));
    ASSERT_GT(bytes.size(), 16u);
    ASSERT_EQ('I', bytes[0]);
    // Copy the first directory to the end of the file and point the header
    // where a marker 0x7FFFFFFF would make it the copy.
    const uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24;
    const uint32_t entries = bytes[ifd] | bytes[ifd + 1] << 8;
    const uint32_t length = 2 + 12 * entries + 4;
    std::vector<uint8_t> copy(bytes.begin() + ifd, bytes.begin() + ifd + length);
    bytes.insert(bytes.end(), copy.begin(), copy.end());
    const uint32_t beyond = 0x7FFFFFFFu - length;
    for (int k = 0; k < 4; ++k) bytes[4 + k] = uint8_t(beyond >> (8 * k));
    TempFolder folder;
    const std::string file = folder / "far.tif";
    WriteBytes(file, bytes);
    const Outcome plain = PlainLoad(file, &options);
    EXPECT_NE(1, plain.status);
    ExpectSame(plain, PushedLoad(bytes, {512}, &options));
    ExpectSame(plain, PushedLoad(bytes, {uint32_t(bytes.size())}, &options));
}

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e = {};
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &e); more; more = Thread32Next(snapshot, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
    return n;
}

// Thousands of push loads, ended, ended early and refused: the worker's
// thread records go with it, its thread has ended when EndPushLoad returns,
// and memory and handles stay flat.
TEST_F(PushLoad, WorkersLeaveNothingBehindOverThousandsOfLoads) {
    Watchdog watchdog("push-fed load cycles", 240000);
    const std::vector<uint8_t> png = ReadBytes(Fixture("png_palette.png"));
    const std::vector<uint8_t> bmp = ReadBytes(Fixture("bmp_v3_24.bmp"));
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(bmp.empty());
    auto cycle = [&](int i) {
        TestBitmap b;
        Log log;
        PushLoadHandle h = nullptr;
        ASSERT_EQ(1,
                  StartPushLoad(b.get(), 164, 0, 4, kFlags, (i % 3) ? &Record : nullptr, &log, &h, nullptr, nullptr));
        const std::vector<uint8_t>& bytes = (i & 1) ? png : bmp;
        const size_t n = (i % 5 == 4) ? bytes.size() / 3 : bytes.size();  // some loads end short
        PushLoadData(h, bytes.data(), uint32_t(n));
        EndPushLoad(h);
    };
    for (int i = 0; i < 50; ++i) cycle(i);  // the modules and the layer are loaded before the count starts
    const uint32_t blocks = FileThreadBlockCount();
    const int threads = ThreadsOfThisProcess();
    const probe::Snapshot before = probe::Take();
    for (int i = 0; i < 3000; ++i) {
        cycle(i);
        if (i % 50 == 0) {
            EXPECT_EQ(threads, ThreadsOfThisProcess()) << "a worker outlives its EndPushLoad (load " << i << ")";
            EXPECT_EQ(blocks, FileThreadBlockCount()) << "a worker's file block stays (load " << i << ")";
        }
        if (HasFailure()) return;
    }
    const probe::Snapshot after = probe::Take();
    EXPECT_EQ(blocks, FileThreadBlockCount());
    EXPECT_LE(after.handles, before.handles + 4);
    EXPECT_LE(after.committed, before.committed + (2u << 20)) << "committed memory grows";
}

// Rows reach the callback on the thread that pushes, inside PushLoadData or
// EndPushLoad; the worker's file routines are its own, the caller's stay.
TEST_F(PushLoad, RowsArriveOnTheCallersThreadAndItsRoutinesStay) {
    const std::vector<uint8_t> bytes = ReadBytes(Fixture("bmp_v3_24.bmp"));
    FileOpenRoutine open = nullptr;
    FileReadRoutine read = nullptr;
    ExchangeFileRoutines(&open, &read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Outcome o = PushedLoad(bytes, {777}, &options);
    EXPECT_EQ(1, o.status);
    ASSERT_FALSE(o.log.rows.empty());
    for (const Delivery& d : o.log.rows) EXPECT_EQ(GetCurrentThreadId(), d.thread);
    FileOpenRoutine openAfter = nullptr;
    FileReadRoutine readAfter = nullptr;
    ExchangeFileRoutines(&openAfter, &readAfter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    EXPECT_EQ(open, openAfter);
    EXPECT_EQ(read, readAfter);
    EXPECT_EQ(&DefaultFileOpen, open);
}

// Each of the first heap allocations of a push load failing in turn, the
// worker's kernel block among them: with that one the worker installed its
// routines over the pushed bytes in the shared fallback block, and its load
// then made the worker a block of its own with the disk routines and loaded
// the disk file "DUMMY" of the current folder. Whatever fails, a push load
// that answers 1 has loaded the pushed bytes, the disk file is never read,
// and the fallback block is left without routines.
TEST_F(PushLoad, AWorkerThatCannotMakeItsKernelBlockNeverLoadsTheDiskFile) {
    TempFolder folder;
    const std::vector<uint8_t> pushed = LargeBmp(9, 5);
    std::vector<uint8_t> other = pushed;
    for (size_t i = 54; i < other.size(); ++i) other[i] = uint8_t(~other[i]);
    const std::string pushedFile = folder / "pushed.bmp", dummy = folder / "DUMMY";
    for (const auto& [name, bytes] : {std::pair{pushedFile, pushed}, std::pair{dummy, other}}) {
        FILE* f = fopen(name.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    const Outcome plain = PlainLoad(pushedFile, &options), disk = PlainLoad(dummy, &options);
    ASSERT_EQ(1, plain.status);
    ASSERT_EQ(1, disk.status);
    ASSERT_FALSE(plain.pixels == disk.pixels);
    char previous[MAX_PATH];
    ASSERT_NE(0u, GetCurrentDirectoryA(MAX_PATH, previous));
    ASSERT_TRUE(SetCurrentDirectoryA(folder.path().c_str()));
    ASSERT_EQ(nullptr, FallbackOpenRoutine());
    for (int32_t failing = 1; failing <= 8; ++failing) {
        SCOPED_TRACE("heap allocation " + std::to_string(failing) + " fails");
        KernelSeamFailNth(SEAM_HEAP, failing);
        const Outcome o = PushedLoad(pushed, {uint32_t(pushed.size())}, &options);
        KernelSeamReset();
        if (o.status == 1) {
            EXPECT_TRUE(o.pixels == plain.pixels) << "not the pushed picture";
        }
        EXPECT_FALSE(o.status == 1 && o.pixels == disk.pixels) << "the disk file was loaded";
        EXPECT_EQ(nullptr, FallbackOpenRoutine()) << "the fallback block kept the worker's routines";
    }
    SetCurrentDirectoryA(previous);
}

// A worker that cannot make its file block when it starts (the first heap
// allocation fails) put its worker block into the shared fallback block,
// where every thread that falls back later found a worker block that had
// gone (the module interface promises 0 there on every thread but a
// worker). Now such a worker ends its load with -1 and names no worker
// block in the fallback block.
TEST_F(PushLoad, AWorkerWithoutItsFileBlockNamesNoWorkerInTheFallbackBlock) {
    const std::vector<uint8_t> pushed = LargeBmp(9, 5);
    // This thread's blocks exist: the next heap allocation is the worker's file block.
    GetFileThreadBlock();
    GetCurrentKernelBlock();
    ASSERT_EQ(FallbackFileThreadBlock()->pushBlock, nullptr);
    KernelSeamFailNth(SEAM_HEAP, 1);
    const Outcome o = PushedLoad(pushed, {uint32_t(pushed.size())}, &options);
    KernelSeamReset();
    EXPECT_TRUE(o.status == 1 || o.status == -1) << o.status;
    if (o.status == 1) {
        TestBitmap plain;
        ASSERT_EQ(
            1, LoadBitmapFromMemory(pushed.data(), plain.get(), 164, 0, 4, uint32_t(pushed.size()), &options, nullptr));
        Outcome p;
        Keep(plain.get(), &p);
        EXPECT_TRUE(o.pixels == p.pixels) << "not the pushed picture";
    }
    EXPECT_EQ(FallbackFileThreadBlock()->pushBlock, nullptr) << "the fallback block names a worker block";
    FallbackFileThreadBlock()->pushBlock = nullptr;
}

// A push load is driven from outside its callback: a call from inside it is refused.
PushLoadHandle g_handle = nullptr;
int32_t g_reentryAnswer = 0;
int32_t VORN_API PushFromCallback(uint32_t, ModuleBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, void*) {
    if (g_handle) g_reentryAnswer = PushLoadData(g_handle, "x", 1);
    return 1;
}

TEST_F(PushLoad, ACallFromInsideTheCallbackIsRefused) {
    const std::vector<uint8_t> bytes = ReadBytes(Fixture("bmp_v3_24.bmp"));
    TestBitmap b;
    ASSERT_EQ(1, StartPushLoad(b.get(), 164, 0, 4, kFlags, &PushFromCallback, nullptr, &g_handle, nullptr, nullptr));
    EXPECT_EQ(1, PushLoadData(g_handle, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(1, EndPushLoad(g_handle));
    g_handle = nullptr;
    EXPECT_EQ(-13, g_reentryAnswer);
}

// Pushes `bytes` in pieces of `piece` bytes, a zero-byte push after each when
// asked; stops pushing once the load has ended.
Outcome PushedInSteps(const std::vector<uint8_t>& bytes, uint32_t piece, bool empties, uint32_t flags,
                      LoadOptions* options, FileInfoRecord* info) {
    Outcome o;
    TestBitmap b;
    PushLoadHandle h = nullptr;
    o.status = StartPushLoad(b.get(), 164, 0, 4, flags, &Record, &o.log, &h, options, info);
    if (o.status != 1) return o;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        int32_t rc = PushLoadData(h, bytes.data() + at, uint32_t(std::min<size_t>(piece, bytes.size() - at)));
        if (rc == 1 && empties) rc = PushLoadData(h, bytes.data(), 0);
        if (rc != 1) break;
    }
    o.status = EndPushLoad(h);
    Keep(b.get(), &o);
    return o;
}

// Every page of a multi-page file, zero-byte pushes between the pieces, an
// empty file, and two loads pushed in turn from one thread.
TEST_F(PushLoad, EveryPageEmptyPushesAndInterleavedLoadsGiveThePlainLoads) {
    Watchdog watchdog("push-fed loads of every page", 60000);
    for (const char* name : {"tif_3pages.tif", "gif_3frames.gif", "pcx_2pages.dcx"}) {
        const std::string file = Fixture(name);
        const std::vector<uint8_t> bytes = ReadBytes(file);
        ASSERT_FALSE(bytes.empty()) << name;
        Outcome plain;
        {
            TestBitmap b;
            plain.status = LoadFile(file.c_str(), b.get(), 164, 0, 4, kFlags | LF_EVERY_PAGE, &Record, &plain.log,
                                    &options, nullptr);
            Keep(b.get(), &plain);
        }
        EXPECT_EQ(1, plain.status) << name;
        for (uint32_t piece : {1u, 100u, 100000u}) {
            SCOPED_TRACE(std::string(name) + " every page in pieces of " + std::to_string(piece));
            ExpectSame(plain, PushedInSteps(bytes, piece, piece == 100, kFlags | LF_EVERY_PAGE, &options, nullptr));
        }
    }
    {
        TempFolder folder;
        const std::string file = folder / "empty.bin";
        WriteBytes(file, {});
        const Outcome plain = PlainLoad(file, &options);
        EXPECT_NE(1, plain.status);
        ExpectSame(plain, PushedInSteps({}, 1, false, kFlags, &options, nullptr));
    }
    const std::string f1 = Fixture("bmp_v3_24.bmp"), f2 = Fixture("tif_rgb_lzw.tif");
    const std::vector<uint8_t> b1 = ReadBytes(f1), b2 = ReadBytes(f2);
    const Outcome p1 = PlainLoad(f1, &options), p2 = PlainLoad(f2, &options);
    Outcome o1, o2;
    TestBitmap x, y;
    PushLoadHandle h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(1, StartPushLoad(x.get(), 164, 0, 4, kFlags, &Record, &o1.log, &h1, &options, nullptr));
    ASSERT_EQ(1, StartPushLoad(y.get(), 164, 0, 4, kFlags, &Record, &o2.log, &h2, &options, nullptr));
    for (size_t a1 = 0, a2 = 0; a1 < b1.size() || a2 < b2.size();) {
        const size_t n1 = std::min<size_t>(97, b1.size() - a1), n2 = std::min<size_t>(61, b2.size() - a2);
        if (n1) {
            EXPECT_EQ(1, PushLoadData(h1, b1.data() + a1, uint32_t(n1)));
        }
        if (n2) {
            EXPECT_EQ(1, PushLoadData(h2, b2.data() + a2, uint32_t(n2)));
        }
        a1 += n1, a2 += n2;
    }
    o2.status = EndPushLoad(h2);
    o1.status = EndPushLoad(h1);
    Keep(x.get(), &o1);
    Keep(y.get(), &o2);
    ExpectSame(p1, o1);
    ExpectSame(p2, o2);
}

// Given a complete file-information record, the load decodes as the bytes
// arrive (its reads wait in the middle of the module's work): damaged files
// so pushed give what the plain load with the same record gives.
TEST_F(PushLoad, DamagedFilesPushedWithTheirInformationLoadAsPlainLoads) {
    Watchdog watchdog("push-fed loads of damaged files", 120000);
    const char* files[] = {"bmp_v3_24.bmp",  "bmp_v3_rle.bmp",      "gif_single.gif",       "gif_3frames.gif",
                           "jpg_jfif.jpg",   "jpg_progressive.jpg", "jpg_exif_orient6.jpg", "pcx_8.pcx",
                           "png_rgba.png",   "png_palette.png",     "tif_bw_g4.tif",        "tif_3pages.tif",
                           "tif_gray16.tif", "tif_rgb_lzw.tif",     "tif_rgb_jpeg.tif",     "tif_orient6_cm.tif"};
    TempFolder folder;
    const std::string file = folder / "damaged.img";
    int loads = 0, differences = 0;
    for (const char* name : files) {
        const std::vector<uint8_t> whole = ReadBytes(Fixture(name));
        ASSERT_FALSE(whole.empty()) << name;
        for (uint32_t seed = 0; seed < 40; ++seed) {
            const std::vector<uint8_t> bytes = seed == 0 ? whole : Mutate(whole, seed * 104729 + 11);
            if (bytes.empty()) continue;
            WriteBytes(file, bytes);
            FileInfoRecord info = {};
            if (GetFileInformation(file.c_str(), &info, 1140, 0, &options) != 1) continue;
            FileInfoRecord plainInfo = info, pushedInfo = info;
            Outcome plain;
            {
                TestBitmap b;
                plain.status =
                    LoadFile(file.c_str(), b.get(), 164, 0, 4, kFlags, &Record, &plain.log, &options, &plainInfo);
                Keep(b.get(), &plain);
            }
            const Outcome pushed =
                PushedInSteps(bytes, 1 + seed * 37 % 500, seed % 3 == 0, kFlags, &options, &pushedInfo);
            ++loads;
            const bool same = plain.status == pushed.status && plain.width == pushed.width &&
                              plain.height == pushed.height && plain.pixels == pushed.pixels &&
                              plain.log.rows.size() == pushed.log.rows.size();
            if (!same && differences++ < 20)
                ADD_FAILURE() << name << " mutant " << seed << ": plain " << plain.status << " with "
                              << plain.log.rows.size() << " deliveries, pushed " << pushed.status << " with "
                              << pushed.log.rows.size();
        }
    }
    EXPECT_GE(loads, 300);
}

// A handle that has been ended, or that is no push load's, is refused.
TEST_F(PushLoad, EndedAndForeignHandlesAreRefused) {
    TestBitmap b;
    PushLoadHandle h = nullptr;
    ASSERT_EQ(1, StartPushLoad(b.get(), 164, 0, 4, kFlags, nullptr, nullptr, &h, &options, nullptr));
    EXPECT_EQ(-9, EndPushLoad(h));  // nothing pushed: no format knows it
    EXPECT_EQ(-13, PushLoadData(h, "x", 1));
    EXPECT_EQ(-13, EndPushLoad(h));
    HGLOBAL small = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_EQ(-13, PushLoadData(small, "x", 1));
    EXPECT_EQ(-13, EndPushLoad(small));
    GlobalFree(small);
    // Blocks as large as a push load's, of zeros and of ones: neither is
    // taken for one, written to or freed.
    for (int fill : {0x00, 0xFF}) {
        SCOPED_TRACE(fill);
        const SIZE_T size = 65536;
        HGLOBAL large = GlobalAlloc(GMEM_MOVEABLE, size);
        ASSERT_NE(nullptr, large);
        memset(GlobalLock(large), fill, size);
        GlobalUnlock(large);
        EXPECT_EQ(-13, PushLoadData(large, "x", 1));
        EXPECT_EQ(-13, EndPushLoad(large));
        ASSERT_EQ(size, GlobalSize(large)) << "the block was freed";
        const auto* bytes = static_cast<const uint8_t*>(GlobalLock(large));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ(std::vector<uint8_t>(size, uint8_t(fill)), std::vector<uint8_t>(bytes, bytes + size));
        GlobalUnlock(large);
        EXPECT_EQ(nullptr, GlobalFree(large));
    }
}

}  // namespace
