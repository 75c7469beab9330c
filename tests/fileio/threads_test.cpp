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

}  // namespace
