// Mutated fixtures: truncated, bit-flipped, field-mangled and spliced copies
// of every committed fixture, some on a file whose reads fail part way, go
// through signature detection and the file information probe. Each must end
// with a documented result, describe only what fits the record's rules,
// close every file it opens, use no handle it did not open and leave no
// kernel block behind. Seeds are fixed, so a failure names a case that can
// be replayed alone; VORN_MUTANTS sets the cases per fixture (default 120).
#include "kernel/kernel_seam.h"
#include "mutants.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// What the load-info callback says about data no module recognises: fax
// codes with unknown sizes, raw codes with given ones, and nonsense.
struct Description {
    int32_t code, width, height, bits;
};
const Description kDescriptions[] = {
    {66, -1, -1, 1},         {67, 1728, -1, 1},   {68, -1, -1, 1},    {68, 1728, -1, 1},
    {66, 0x7FFFFFFF, -1, 1}, {153, 640, 480, 24}, {158, 100, 100, 8}, {162, 0x7FFFFFFF, 0x7FFFFFFF, 1},
    {156, 0, 10, 24},        {66, -5, -1, 1},     {999, 10, 10, 1},   {157, 10, 10, 0},
    {160, 65536, 65536, 64},
};
Description g_description;

int32_t VORN_API Describe(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_description.code;
    record->width = g_description.width;
    record->height = g_description.height;
    record->bitsPerPixel = g_description.bits;
    record->xResolution = 204;
    record->yResolution = 196;
    record->flags = 0x1;
    return 1;
}

bool Terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

// The rules every described record keeps.
void CheckDescription(const FileInfoRecord& info, size_t fileSize) {
    EXPECT_EQ(info.structSize, 1140u);
    EXPECT_GT(info.width, 0);
    EXPECT_GT(info.height, 0);
    EXPECT_GT(info.bitsPerPixel, 0);
    EXPECT_TRUE(Terminated(info.compression, sizeof info.compression));
    EXPECT_TRUE(Terminated(info.shortName, sizeof info.shortName));
    EXPECT_GE(info.orientation, 1u);
    EXPECT_LE(info.orientation, 8u);
    EXPECT_GE(info.page, 1);
    if (info.pageCount > 0) {
        EXPECT_LE(info.page, info.pageCount);
    }
    EXPECT_EQ(info.fileSize, fileSize);
    // A palette holds at most one entry per pixel value, and no format has
    // palettes of more than 16 bits.
    EXPECT_LE(info.paletteColors, info.bitsPerPixel <= 8 ? 1u << info.bitsPerPixel : 65536u)
        << "format " << info.format << " bits " << info.bitsPerPixel;
    uint32_t expected = 0;
    EXPECT_TRUE(ModuleImageDataSize(info.width, info.height, info.bitsPerPixel, &expected));
    EXPECT_EQ(info.dataSize, expected);
    // Only a complete load-info description skips the final adjustments.
    if (!(info.flags & FIF_FROM_LOADINFO)) {
        EXPECT_TRUE(info.flags & FIF_COMPLETE);
        EXPECT_GT(info.xResolution, 0);
        EXPECT_GT(info.yResolution, 0);
    }
}

bool DocumentedDetection(const DetectResult& r) {
    if (r.kind == DETECT_MODULE) return r.entry != nullptr && FilterIndexOf(r.entry) >= 0;
    return r.kind <= 0 && r.kind >= DETECT_TIFF;
}

std::vector<std::string> FixtureNames() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((ExeFolder() + "fixtures\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0) continue;
        names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

class MutatedFixtures : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetLoadInfoCallback(&Describe, 0); }
    void TearDown() override { SetLoadInfoCallback(previous_, 0); }
    LoadInfoCallback previous_ = nullptr;
};

TEST_F(MutatedFixtures, EndWithDocumentedResultsAndCloseWhatTheyOpen) {
    const std::vector<std::string> names = FixtureNames();
    ASSERT_GE(names.size(), 30u);
    // VORN_MUTANTS raises the count for a longer search.
    char more[16] = {};
    const uint32_t asked = GetEnvironmentVariableA("VORN_MUTANTS", more, sizeof more) ? uint32_t(atoi(more)) : 0;
    const uint32_t kCasesPerFixture = asked > 0 ? asked : 120;
    const int32_t kPages[] = {1, 1, 1, 2, 3, 0x7FFFFFFF};

    MemoryFiles files;
    LoadOptions options;
    InitLoadOptions(&options, 44);
    FileInfoRecord info;
    // The layer's own blocks exist before the count starts.
    files.Set(std::vector<uint8_t>(1, 0));
    GetFileInformation("DUMMY", &info, 1140, 1, &options);
    const int32_t liveGlobal = KernelSeamLive(SEAM_GLOBAL), liveHeap = KernelSeamLive(SEAM_HEAP);

    uint32_t described = 0, cases = 0, failed = 0;
    int reported = 0;
    for (size_t f = 0; f < names.size(); ++f) {
        const std::string text = ReadText(Fixture(names[f].c_str()));
        const std::vector<uint8_t> whole(text.begin(), text.end());
        ASSERT_FALSE(whole.empty()) << names[f];
        for (uint32_t k = 0; k < kCasesPerFixture; ++k, ++cases) {
            const uint32_t seed = uint32_t(f) * 100003u + k;
            const std::vector<uint8_t> bytes = Mutate(whole, seed);
            SCOPED_TRACE(names[f] + " seed " + std::to_string(seed) + " size " + std::to_string(bytes.size()));
            g_description = kDescriptions[seed % (sizeof kDescriptions / sizeof kDescriptions[0])];
            // Every seventh case reads from a file that fails part way.
            files.Set(bytes, k % 7 == 3 ? 1 + seed % 9 : 0);

            InfoContext context = {};
            context.fileHandle = RoutedOpen("DUMMY", MODULE_OPEN_READ, MODULE_SHARE_READ);
            ASSERT_NE(context.fileHandle, -1);
            const DetectResult detected = DetectFileFormat(&context);
            RoutedClose(context.fileHandle);
            EXPECT_TRUE(DocumentedDetection(detected)) << detected.kind;

            options.pageNumber = kPages[seed % (sizeof kPages / sizeof kPages[0])];
            const int32_t result = GetFileInformation("DUMMY", &info, 1140, 1, &options);
            EXPECT_TRUE(result == 1 || result == -9) << result;
            if (result == 1) {
                ++described;
                CheckDescription(info, bytes.size());
            }

            // The road of a load: a page record remembers the module, the
            // next page goes to it first.
            if (k % 4 == 0) {
                LoadPageRecord page;
                memset(&page, 0, sizeof page);
                FileInfoRecord pageInfo;
                memset(&pageInfo, 0, sizeof pageInfo);
                pageInfo.structSize = 1140;
                options.pageNumber = 1;
                int32_t r = GetFileInformationCore("DUMMY", &pageInfo, &page, nullptr, &options);
                EXPECT_TRUE(r == 1 || r == -9) << "page 1: " << r;
                if (r == 1) {
                    pageInfo.flags = (pageInfo.flags & ~FIF_COMPLETE) | FIF_KEEP_FORMAT;
                    pageInfo.width = pageInfo.height = 0;
                    page.flags &= 1;
                    options.pageNumber = 2;
                    r = GetFileInformationCore("DUMMY", &pageInfo, &page, nullptr, &options);
                    EXPECT_TRUE(r == 1 || r == -9) << "page 2: " << r;
                    if (r == 1) CheckDescription(pageInfo, bytes.size());
                }
                if (page.moduleData) FreeModuleData(page.filterIndex, page.moduleData);
            }

            EXPECT_EQ(files.stray(), 0u);
            EXPECT_EQ(files.stillOpen(), 0u);
            EXPECT_EQ(files.opens(), files.closes());
            // A few replayable cases are enough.
            const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            if (parts != reported && ++failed >= 10) return;
            reported = parts;
        }
    }
    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), liveGlobal);
    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), liveHeap);
    // The mutants are not all refused: most damage leaves a readable header.
    EXPECT_GT(described, cases / 4);
}

}  // namespace
