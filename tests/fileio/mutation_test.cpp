// Mutated fixtures: truncated, bit-flipped, field-mangled and spliced copies
// of every committed fixture, some on a file whose reads fail part way, go
// through signature detection and the file information probe. Each must end
// with a documented result, describe only what fits the record's rules,
// close every file it opens, use no handle it did not open and leave no
// kernel block behind. Seeds are fixed, so a failure names a case that can
// be replayed alone; VORN_MUTANTS sets the cases per fixture (default 120).
#include "kernel/kernel_seam.h"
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

// In-memory files for the calling thread: every open of any name reads the
// current bytes through a handle of its own; opens, closes and calls on
// handles that are not open are counted.
class MutantFiles {
public:
    MutantFiles() {
        open_ = &Open;
        read_ = &Read;
        seek_ = &Seek;
        close_ = &Close;
        openData_ = readData_ = seekData_ = closeData_ = this;
        Exchange();
    }
    ~MutantFiles() { Exchange(); }
    MutantFiles(const MutantFiles&) = delete;
    MutantFiles& operator=(const MutantFiles&) = delete;

    // failingRead: reads from this one on (1 = the first) fail; 0 never.
    void Set(const std::vector<uint8_t>& bytes, uint32_t failingRead = 0) {
        bytes_ = bytes;
        opens_ = closes_ = stray_ = reads_ = 0;
        failingRead_ = failingRead;
        handles_.clear();
    }
    uint32_t opens() const { return opens_; }
    uint32_t closes() const { return closes_; }
    uint32_t stray() const { return stray_; }
    size_t stillOpen() const { return handles_.size(); }

private:
    void Exchange() {
        ExchangeFileRoutines(&open_, &read_, nullptr, &seek_, &close_, &openData_, &readData_, nullptr, &seekData_,
                             &closeData_);
    }
    static MutantFiles* Self(void* user) { return static_cast<MutantFiles*>(user); }
    static int32_t VORN_API Open(const char* name, uint32_t, uint32_t, void* user) {
        MutantFiles* m = Self(user);
        if (!name) return -1;
        ++m->opens_;
        const int32_t handle = m->next_++;
        m->handles_[handle] = 0;
        return handle;
    }
    static int32_t VORN_API Read(int32_t handle, void* buffer, uint32_t count, void* user) {
        MutantFiles* m = Self(user);
        auto it = m->handles_.find(handle);
        if (it == m->handles_.end() || !buffer) {
            ++m->stray_;
            return -1;
        }
        if (m->failingRead_ && ++m->reads_ >= m->failingRead_) return -1;  // a failing disk
        const size_t at = it->second;
        const size_t left = at < m->bytes_.size() ? m->bytes_.size() - at : 0;
        const size_t n = count < left ? count : left;
        if (n) memcpy(buffer, m->bytes_.data() + at, n);
        it->second = at + n;
        return int32_t(n);
    }
    static uint32_t VORN_API Seek(int32_t handle, int32_t offset, uint32_t origin, void* user) {
        MutantFiles* m = Self(user);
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
        MutantFiles* m = Self(user);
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

// Values that headers rarely hold and parsers must survive.
const uint32_t kExtremes[] = {0,      1,      2,       0x7F,       0x80,        0xFF,        0x100,      0x7FFF,
                              0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu};

void Store(std::vector<uint8_t>& b, size_t at, uint32_t value, int width, bool bigEndian) {
    for (int k = 0; k < width && at + k < b.size(); ++k) {
        const int shift = bigEndian ? 8 * (width - 1 - k) : 8 * k;
        b[at + k] = uint8_t(value >> shift);
    }
}

// One mutant of a fixture, chosen by the seed alone.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& whole, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> b = whole;
    const size_t n = b.size();
    // Headers hold the fields that matter: most damage goes there.
    auto anywhere = [&] { return size_t(random() % n); };
    auto header = [&] { return random() % 4 ? size_t(random() % std::min<size_t>(n, 256)) : anywhere(); };
    switch (seed % 5) {
        case 0:  // cut short
            b.resize(random() % 2 ? random() % std::min<size_t>(n, 300) : anywhere());
            break;
        case 1:  // flipped bits
            for (int k = 1 + random() % 4; k > 0; --k) b[header()] ^= uint8_t(1u << (random() % 8));
            break;
        case 2:  // a field set to an extreme value, either byte order
        case 3: {
            const int widths[] = {1, 2, 4};
            const int width = widths[random() % 3];
            const size_t at = header() & ~size_t(width - 1);
            uint32_t value = kExtremes[random() % (sizeof kExtremes / sizeof kExtremes[0])];
            if (random() % 5 == 0) value = uint32_t(n + random() % 3) - 1;  // just inside or past the end
            Store(b, at, value, width, random() % 2 != 0);
            if (seed % 5 == 3) b.resize(n - random() % std::min<size_t>(n, 64));
            break;
        }
        default: {  // a block of the file copied over another place (loops in offset chains)
            const size_t from = anywhere(), to = header();
            const size_t length = 1 + random() % 64;
            for (size_t k = 0; k < length && from + k < n && to + k < n; ++k) b[to + k] = whole[from + k];
            break;
        }
    }
    return b;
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

    MutantFiles files;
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
