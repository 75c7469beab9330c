// The kernel, colour, geometry and file layer driven from several threads at
// once, as a host with worker threads drives them: every thread saves, loads,
// describes, converts, resizes and turns pictures of several formats and
// sizes in a loop, and every result (the bytes of each saved file, the pixels
// of each loaded or changed bitmap) must equal what one thread alone made.
// The one-thread results themselves are checked against the picture's own
// pixel model for the lossless formats, and each worker's allocations must
// all be gone when it stops.
#include "save_support.h"
#include "tests/support/live_counts.h"
#include "tests/support/together.h"

#include "geometry/geometry.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

struct Job {
    const char* name;
    int32_t format;  // save format code
    const char* ext;
    Picture picture;
    bool lossless;  // the file loads back as the picture's own pixels
};

// clang-format off
const Job kJobs[] = {
    {"TIFF LZW 24-bit", 3, ".tif", {173, 91, 24, CO_BGR, 1, Picture::Gray, true}, true},
    {"TIFF 8-bit palette", 3, ".tif", {64, 257, 8, 0, 1, Picture::Colour, true}, true},
    {"TIFF G4 1-bit", 17, ".tif", {333, 120, 1, 0, 1, Picture::WhiteBlack, true}, false},
    {"BMP 24-bit", 6, ".bmp", {127, 66, 24, CO_BGR, 1, Picture::Gray, true}, true},
    {"BMP 4-bit", 6, ".bmp", {99, 40, 4, 0, 1, Picture::Colour, true}, true},
    {"PCX 8-bit", 1, ".pcx", {210, 77, 8, 0, 1, Picture::Ramp, true}, true},
    {"GIF 8-bit", 2, ".gif", {150, 100, 8, 0, 1, Picture::Colour, true}, true},
    {"PNG 24-bit", 75, ".png", {301, 45, 24, CO_BGR, 1, Picture::Gray, true}, true},
    {"PNG 1-bit", 75, ".png", {1000, 9, 1, 0, 1, Picture::BlackWhite, true}, true},
    {"JPEG 24-bit", 10, ".jpg", {160, 120, 24, CO_BGR, 1, Picture::Gray, false}, false},
    {"JPEG gray", 10, ".jpg", {90, 70, 8, 0, 1, Picture::Gray, false}, false},
};
// clang-format on
constexpr size_t kJobCount = sizeof kJobs / sizeof kJobs[0];

// What one run of a job makes.
struct Result {
    int32_t saved = 0, infoRc = 0, loadRc = 0, depthRc = 0, resizeRc = 0, turnRc = 0;
    std::vector<uint8_t> bytes;
    int32_t infoFormat = 0, infoWidth = 0, infoHeight = 0, infoBits = 0;
    model::Image source, loaded, depth, resized, turned;
    std::vector<uint8_t> sourceShown, loadedShown;  // displayed RGB
    bool operator==(const Result& o) const {
        return saved == o.saved && infoRc == o.infoRc && loadRc == o.loadRc && depthRc == o.depthRc &&
               resizeRc == o.resizeRc && turnRc == o.turnRc && bytes == o.bytes && infoFormat == o.infoFormat &&
               infoWidth == o.infoWidth && infoHeight == o.infoHeight && infoBits == o.infoBits && source == o.source &&
               loaded == o.loaded && depth == o.depth && resized == o.resized && turned == o.turned &&
               sourceShown == o.sourceShown && loadedShown == o.loadedShown;
    }
};

Result RunJob(const Job& job, const std::string& file) {
    Result r;
    TestBitmap source;
    if (MakePicture(source.get(), job.picture, 29) != 1) return r;
    r.source = model::Read(source.get());
    r.sourceShown = PixelsOf(source.get(), Rows::Displayed).pixels;
    DeleteFileA(file.c_str());
    r.saved = SaveFile(file.c_str(), source.get(), job.format, 0, 0, 0, nullptr, nullptr, nullptr);
    r.bytes = ReadFileBytes(file);
    FileInfoRecord info = {};
    info.structSize = sizeof info;
    r.infoRc = GetFileInformation(file.c_str(), &info, sizeof info, 0, nullptr);
    r.infoFormat = info.format, r.infoWidth = info.width, r.infoHeight = info.height, r.infoBits = info.bitsPerPixel;
    TestBitmap loaded;
    r.loadRc = LoadBitmapFile(file.c_str(), loaded.get(), BITMAP_RECORD_SIZE, 0, 0, nullptr, nullptr);
    DeleteFileA(file.c_str());
    if (r.loadRc != 1) return r;
    r.loaded = model::Read(loaded.get());
    r.loadedShown = PixelsOf(loaded.get(), Rows::Displayed).pixels;
    // Dithered to a fixed 4-bit palette and to a colour depth: the ditherer
    // and the thread's inverse colour table are in play.
    TestBitmap depth;
    const int32_t bits = loaded->bitsPerPixel > 8 ? 4 : 24;
    const uint32_t flags = bits > 8 ? uint32_t(DF_BGR) : DEPTH_DITHER(DM_FLOYD_STEINBERG) | PK_FIXED;
    r.depthRc = ChangeBitmapDepth(loaded.get(), depth.get(), BITMAP_RECORD_SIZE, bits, flags, nullptr, nullptr, 0,
                                  nullptr, nullptr);
    if (r.depthRc == 1) r.depth = model::Read(depth.get());
    r.resizeRc = ResizeBitmap(loaded.get(), loaded->width * 2 / 3 + 1, loaded->height * 3 / 2, RZ_RESAMPLE);
    if (r.resizeRc == 1) r.resized = model::Read(loaded.get());
    r.turnRc = Rotate90(loaded.get(), 1, 0, 100);
    if (r.turnRc == 1) r.turned = model::Read(loaded.get());
    return r;
}

std::string WorkFile(int thread, size_t job) {
    return SavedFolder() + "thr" + Num(thread) + "_" + Num(int64_t(job)) + kJobs[job].ext;
}

std::vector<Result> Expected() {
    std::vector<Result> expected(kJobCount);
    for (size_t j = 0; j < kJobCount; ++j) {
        SCOPED_TRACE(kJobs[j].name);
        expected[j] = RunJob(kJobs[j], WorkFile(99, j));
        const Result& e = expected[j];
        EXPECT_EQ(e.saved, 1);
        EXPECT_EQ(e.infoRc, 1);
        EXPECT_EQ(e.infoWidth, kJobs[j].picture.width);
        EXPECT_EQ(e.infoHeight, kJobs[j].picture.height);
        EXPECT_EQ(e.loadRc, 1);
        EXPECT_EQ(e.depthRc, 1);
        EXPECT_EQ(e.resizeRc, 1);
        EXPECT_EQ(e.turnRc, 1);
        if (kJobs[j].lossless) {
            EXPECT_TRUE(e.loadedShown == e.sourceShown) << "the file holds the picture";
        }
        EXPECT_EQ(e.turned.w, e.resized.h);
        EXPECT_EQ(e.turned.h, e.resized.w);
    }
    return expected;
}

// Six workers at once. With `releaseEachJob` every worker releases its data
// after each job, so that the layer stops (its modules unloaded) and starts
// again while the others load and save; otherwise half of them end without
// releasing their data, as a host's threads do, and it goes at process
// release.
void RunWorkers(const std::vector<Result>& expected, bool releaseEachJob) {
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::string> first(kThreads);
    ReleaseKernelThreadData(1);  // every thread's data, so that the counts below start from nothing
    const LiveCounts before = LiveCounts::Now();
    RunTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round)
            for (size_t k = 0; k < kJobCount; ++k) {
                const size_t j = (k + size_t(t) * 5 + size_t(round)) % kJobCount;
                if (!(RunJob(kJobs[j], WorkFile(t, j)) == expected[j]) && !mismatches[t]++) first[t] = kJobs[j].name;
                if (releaseEachJob) ReleaseKernelThreadData(0);
            }
        if (t % 2 == 0) ReleaseKernelThreadData(0);
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t << ", first " << first[t];
    for (int i = 0; i < kFilterCount; ++i) EXPECT_EQ(FilterByIndex(i)->useCount, 0u) << FilterByIndex(i)->code;
    ReleaseKernelThreadData(1);
    EXPECT_EQ(LiveCounts::Now(), before) << "every worker's allocations are gone";
}

TEST(Threads, SavesLoadsAndChangesOnManyThreadsMatchOneThread) {
    const std::vector<Result> expected = Expected();
    ASSERT_FALSE(HasFailure());
    RunWorkers(expected, false);
}

TEST(Threads, WorkersThatReleaseTheirDataAfterEachJobMatchOneThread) {
    const std::vector<Result> expected = Expected();
    ASSERT_FALSE(HasFailure());
    RunWorkers(expected, true);
}

// Streams, memory files and push loads on several threads at once: each
// round a worker saves a picture into memory as BMP, loads it back from
// memory and by pushing it in odd pieces, writes it through a strip stream
// (code 50001, TIFF) and compresses it through the compressed stream. The
// bytes must be the one-thread bytes, and every load must show the picture's
// own pixels. Odd workers release their data after every round, so the
// layer stops and starts while the others' streams, memory files and push
// workers run; one push load and one strip stream per worker are started
// on the worker and ended by the test's thread after the worker has gone.
struct StreamsResult {
    std::vector<uint8_t> memoryBmp, streamedTif, jpeg;
    std::vector<uint8_t> fromMemory, pushed, fromStream;  // displayed RGB
    int32_t failures = 0;
    bool operator==(const StreamsResult& o) const {
        return memoryBmp == o.memoryBmp && streamedTif == o.streamedTif && jpeg == o.jpeg &&
               fromMemory == o.fromMemory && pushed == o.pushed && fromStream == o.fromStream && failures == o.failures;
    }
};

const Picture kStreamed = {91, 37, 24, CO_RGB, 1, Picture::Gray, true};

int32_t VORN_MODULE_API CollectJpeg(uint32_t, const uint8_t* buffer, uint32_t count, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), buffer, buffer + count);
    return 1;
}

std::vector<uint8_t> PackedRows(BitmapRecord* b) {
    const uint32_t packed = uint32_t(b->width) * 3;
    std::vector<uint8_t> rows, line(b->bytesPerLine);
    for (int32_t y = 0; y < b->height; ++y) {
        GetBitmapRow(b, line.data(), y, b->bytesPerLine);
        rows.insert(rows.end(), line.begin(), line.begin() + packed);
    }
    return rows;
}

StreamsResult RunStreams(const std::string& file) {
    StreamsResult r;
    TestBitmap source;
    if (MakePicture(source.get(), kStreamed, 31) != 1) return r;
    HGLOBAL block = nullptr;
    uint32_t bytes = 0;
    r.failures += SaveBitmapToMemory(&block, source.get(), 6, 0, 0, &bytes, nullptr) != 1;
    if (block) {
        r.memoryBmp.resize(bytes);
        void* saved = GlobalLock(block);
        memcpy(r.memoryBmp.data(), saved, bytes);
        GlobalFreePtr(saved);  // as the kernel made it, so that the live counts see it go
    }
    TestBitmap fromMemory;
    if (LoadBitmapFromMemory(r.memoryBmp.data(), fromMemory.get(), 164, 0, 0, uint32_t(r.memoryBmp.size()), nullptr,
                             nullptr) == 1)
        r.fromMemory = PixelsOf(fromMemory.get(), Rows::Displayed).pixels;
    else
        ++r.failures;
    TestBitmap pushed;
    PushLoadHandle h = nullptr;
    if (StartPushLoad(pushed.get(), 164, 0, 0, LF_ALLOCATE | LF_STORE, nullptr, nullptr, &h, nullptr, nullptr) == 1) {
        const uint32_t pieces[] = {1, 53, 7, 4099, 333};
        int32_t rc = 1;
        for (size_t at = 0, k = 0; at < r.memoryBmp.size() && rc == 1; ++k) {
            const size_t n = std::min<size_t>(pieces[k % 5], r.memoryBmp.size() - at);
            rc = PushLoadData(h, r.memoryBmp.data() + at, uint32_t(n));
            at += n;
        }
        if (EndPushLoad(h) == 1 && rc == 1)
            r.pushed = PixelsOf(pushed.get(), Rows::Displayed).pixels;
        else
            ++r.failures;
    } else {
        ++r.failures;
    }
    const std::vector<uint8_t> rows = PackedRows(source.get());
    DeleteFileA(file.c_str());
    SaveDataHandle stream = nullptr;
    if (StartSaveData(&stream, file.c_str(), 50001, 1, 1, uint32_t(kStreamed.width), uint32_t(kStreamed.height), 24,
                      nullptr, 0, 200, 200, 0, nullptr) == 1) {
        int32_t rc = 1;
        for (size_t at = 0; at < rows.size() && rc == 1; at += 1000)
            rc = SaveData(stream, rows.data() + at, uint32_t(std::min<size_t>(1000, rows.size() - at)));
        r.failures += (StopSaveData(stream) != 1) + (rc != 1);
    } else {
        ++r.failures;
    }
    r.streamedTif = ReadFileBytes(file);
    TestBitmap fromStream;
    if (LoadBitmapFile(file.c_str(), fromStream.get(), 164, 0, 0, nullptr, nullptr) == 1)
        r.fromStream = PixelsOf(fromStream.get(), Rows::Displayed).pixels;
    else
        ++r.failures;
    DeleteFileA(file.c_str());
    std::vector<uint8_t> output(777);
    const uint32_t blockBytes = uint32_t(kStreamed.width) * 3 * 16;
    if (StartCompressBuffer(source.get(), &CollectJpeg, blockBytes, uint32_t(output.size()), output.data(), 1, 0,
                            &r.jpeg, nullptr) == 1) {
        int32_t rc = 1;
        for (size_t at = 0; at < rows.size() && rc == 1; at += blockBytes) {
            std::vector<uint8_t> piece(blockBytes, 0);
            memcpy(piece.data(), rows.data() + at, std::min<size_t>(blockBytes, rows.size() - at));
            rc = CompressBuffer(piece.data());
        }
        r.failures += (EndCompressBuffer() != 1) + (rc != 1);
    } else {
        ++r.failures;
    }
    return r;
}

TEST(Threads, StreamsMemoryFilesAndPushLoadsOnManyThreadsMatchOneThread) {
    const StreamsResult expected = RunStreams(SavedFolder() + "thr_streams99.tif");
    {
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), kStreamed, 31), 1);
        const std::vector<uint8_t> shown = PixelsOf(source.get(), Rows::Displayed).pixels;
        ASSERT_EQ(expected.failures, 0);
        EXPECT_TRUE(expected.fromMemory == shown) << "the memory BMP holds the picture";
        EXPECT_TRUE(expected.pushed == shown) << "the pushed BMP holds the picture";
        EXPECT_TRUE(expected.fromStream == shown) << "the streamed TIFF holds the picture";
        ASSERT_GT(expected.jpeg.size(), 4u);
        EXPECT_EQ(expected.jpeg[0], 0xFF);
        EXPECT_EQ(expected.jpeg[1], 0xD8);
        EXPECT_EQ(expected.jpeg.back(), 0xD9);
        ASSERT_FALSE(HasFailure());
    }
    constexpr int kThreads = 6, kRounds = 20;
    std::vector<int> mismatches(kThreads, 0);
    // Left running by each worker, ended here once it has gone.
    std::vector<PushLoadHandle> leftLoads(kThreads, nullptr);
    std::vector<SaveDataHandle> leftStreams(kThreads, nullptr);
    std::vector<TestBitmap> leftBitmaps(kThreads);
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), kStreamed, 31), 1);
    const std::vector<uint8_t> rows = PackedRows(source.get());
    ReleaseKernelThreadData(1);
    const LiveCounts before = LiveCounts::Now();
    RunTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            if (!(RunStreams(SavedFolder() + "thr_streams" + Num(t) + ".tif") == expected)) ++mismatches[t];
            if (t % 2) ReleaseKernelThreadData(0);
        }
        // A push load with half its bytes and a strip stream with half its rows.
        if (StartPushLoad(leftBitmaps[size_t(t)].get(), 164, 0, 0, LF_ALLOCATE | LF_STORE, nullptr, nullptr,
                          &leftLoads[size_t(t)], nullptr, nullptr) == 1)
            PushLoadData(leftLoads[size_t(t)], expected.memoryBmp.data(), uint32_t(expected.memoryBmp.size() / 2));
        const std::string file = SavedFolder() + "thr_left" + Num(t) + ".tif";
        DeleteFileA(file.c_str());
        if (StartSaveData(&leftStreams[size_t(t)], file.c_str(), 50001, 1, 1, uint32_t(kStreamed.width),
                          uint32_t(kStreamed.height), 24, nullptr, 0, 200, 200, 0, nullptr) == 1)
            SaveData(leftStreams[size_t(t)], rows.data(), uint32_t(rows.size() / 2));
        ReleaseKernelThreadData(0);
    });
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + Num(t));
        EXPECT_EQ(mismatches[t], 0);
        ASSERT_NE(leftLoads[size_t(t)], nullptr);
        ASSERT_NE(leftStreams[size_t(t)], nullptr);
        const size_t half = expected.memoryBmp.size() / 2;
        EXPECT_EQ(PushLoadData(leftLoads[size_t(t)], expected.memoryBmp.data() + half,
                               uint32_t(expected.memoryBmp.size() - half)),
                  1);
        EXPECT_EQ(EndPushLoad(leftLoads[size_t(t)]), 1);
        EXPECT_TRUE(PixelsOf(leftBitmaps[size_t(t)].get(), Rows::Displayed).pixels == expected.pushed);
        const size_t rowsHalf = rows.size() / 2;
        EXPECT_EQ(SaveData(leftStreams[size_t(t)], rows.data() + rowsHalf, uint32_t(rows.size() - rowsHalf)), 1);
        EXPECT_EQ(StopSaveData(leftStreams[size_t(t)]), 1);
        const std::string file = SavedFolder() + "thr_left" + Num(t) + ".tif";
        EXPECT_TRUE(ReadFileBytes(file) == expected.streamedTif);
        DeleteFileA(file.c_str());
        FreeBitmap(leftBitmaps[size_t(t)].get());
    }
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
    for (int i = 0; i < kFilterCount; ++i) EXPECT_EQ(FilterByIndex(i)->useCount, 0u) << FilterByIndex(i)->code;
    ReleaseKernelThreadData(1);
    EXPECT_EQ(LiveCounts::Now(), before) << "every worker's allocations are gone";
}

}  // namespace
