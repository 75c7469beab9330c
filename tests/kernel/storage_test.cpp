#include "test_util.h"

#include <cstring>

namespace {
uint32_t KindOf(BitmapRecord* r) {
    uint32_t type = 0;
    EXPECT_EQ(GetBitmapMemoryInfo(r, &type, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    return type;
}
}  // namespace

TEST(AllocateBitmap, MemoryTypes) {
    struct Case {
        int32_t bits;
        uint32_t type;
        int32_t rc;
        uint32_t flags;
    };
    const uint32_t mem = BF_ALLOCATED | BF_MEMORY;
    const uint32_t disk = BF_ALLOCATED | BF_DISK;
    const Case cases[] = {
        {8, 1, 1, mem},
        {8, 4, 1, mem},  // small bitmaps always take one mapping
        {8, 8, 1, mem},
        {8, 9, 1, mem},
        {8, 128, 1, disk},
        {8, 256, 1, mem},
        {8, 2, 1, mem | BF_USER_MEMORY},
        {8, 513, 1, mem},
        {8, 1025, 1, mem},
        {8, 512, VS_INVALID_PARAM, 0},
        {8, 1024, VS_INVALID_PARAM, 0},
        {8, 3, VS_INVALID_PARAM, 0},
        {8, 5, VS_INVALID_PARAM, 0},
        {8, 16, VS_INVALID_PARAM, 0},
        {8, 0, VS_INVALID_PARAM, 0},
        {1, 512, 1, mem | BF_RUNLENGTH},
        // Strips need their codec modules, which this program does not have.
        {24, 1024, VS_NEED_CMP, 0},
        {1, 1024, VS_NEED_FAX, 0},
        {24, 1025, VS_NEED_CMP, 0},
    };
    const LiveCounts before = LiveCounts::Now();
    for (const Case& c : cases) {
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, 40, 30, c.bits), 1);
        EXPECT_EQ(AllocateBitmap(b.get(), c.type), c.rc) << "type " << c.type << " bits " << c.bits;
        EXPECT_EQ(b->flags, c.flags) << "type " << c.type << " bits " << c.bits;
        if (c.rc == 1 && c.type != 2) {
            std::vector<uint8_t> line(b->bytesPerLine, 0x3C), got(b->bytesPerLine);
            EXPECT_EQ(PutBitmapRow(b.get(), line.data(), 29, b->bytesPerLine), (int32_t)b->bytesPerLine);
            EXPECT_EQ(GetBitmapRow(b.get(), got.data(), 29, b->bytesPerLine), (int32_t)b->bytesPerLine);
            // Run-length lines keep the pixels only: the padding reads as 0.
            if (c.flags & BF_RUNLENGTH)
                memset(line.data() + (40 * c.bits + 7) / 8, 0, line.size() - (40 * c.bits + 7) / 8);
            EXPECT_EQ(got, line);
        }
        if (c.rc == 1 && (c.flags & BF_MEMORY) && c.type != 2 && !(c.flags & (BF_RUNLENGTH | BF_TILES | BF_STRIPS))) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 32, 0u) << "aligned to 32 bytes";
        }
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(AllocateBitmap, ChecksComeFirst) {
    TestBitmap b;
    EXPECT_EQ(AllocateBitmap(nullptr, 1), VS_INVALID_PARAM);
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 0, 0, 0), 1);
    b->flags = BF_ATTR1;
    EXPECT_EQ(AllocateBitmap(b.get(), 1), VS_INVALID_SIZE);
    EXPECT_EQ(b->flags, BF_ATTR1);  // untouched
    b->structSize = 1;
    EXPECT_EQ(AllocateBitmap(b.get(), 1), VS_BAD_STRUCT_SIZE);
    b->structSize = 164;
    // A data size too small for the lines is refused.
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 10, 10, 8), 1);
    b->dataSize = 50;
    EXPECT_EQ(AllocateBitmap(b.get(), 1), VS_INVALID_SIZE);
}

TEST(AllocateBitmap, BudgetSendsLargeBitmapsPastTheMapping) {
    Thresholds saved;
    ASSERT_EQ(SetMemoryThresholds(0, 1000, 1024, 0, 0, 2 | 4), 1);
    TestBitmap big;
    ASSERT_EQ(InitBitmapHandle(big.get(), 164, 100, 20, 8), 1);  // 2000 bytes
    ASSERT_EQ(AllocateBitmap(big.get(), 1), 1);
    // Past the ceiling the bitmap gets tiles.
    EXPECT_EQ(big->flags, BF_ALLOCATED | BF_MEMORY | BF_TILES);
    EXPECT_EQ(KindOf(big.get()), BMT_TILES);
    // Without tiles, the temporary file; without tiles or disk, nothing.
    TestBitmap noTiles;
    ASSERT_EQ(InitBitmapHandle(noTiles.get(), 164, 100, 20, 8), 1);
    ASSERT_EQ(AllocateBitmap(noTiles.get(), BMT_NO_TILES), 1);
    EXPECT_EQ(noTiles->flags, BF_ALLOCATED | BF_DISK);
    TestBitmap neither;
    ASSERT_EQ(InitBitmapHandle(neither.get(), 164, 100, 20, 8), 1);
    EXPECT_EQ(AllocateBitmap(neither.get(), BMT_NO_TILES | BMT_NO_DISK), VS_INVALID_PARAM);
    TestBitmap noDisk;
    ASSERT_EQ(InitBitmapHandle(noDisk.get(), 164, 100, 20, 8), 1);
    EXPECT_EQ(AllocateBitmap(noDisk.get(), BMT_NO_DISK), 1);
    EXPECT_EQ(noDisk->flags, BF_ALLOCATED | BF_MEMORY | BF_TILES);
    TestBitmap small;
    ASSERT_EQ(InitBitmapHandle(small.get(), 164, 100, 10, 8), 1);  // 1000 bytes <= tile size
    ASSERT_EQ(AllocateBitmap(small.get(), 4), 1);
    EXPECT_EQ(small->flags, BF_ALLOCATED | BF_MEMORY);
    // A negative ceiling is a share of the available memory.
    ASSERT_EQ(SetMemoryThresholds(0, -100, 0, 0, 0, 2 | 4), 1);
    TestBitmap fits;
    ASSERT_EQ(InitBitmapHandle(fits.get(), 164, 4096, 4100, 8), 1);  // just above 16 MB
    ASSERT_EQ(AllocateBitmap(fits.get(), 1), 1);
    EXPECT_EQ(fits->flags, BF_ALLOCATED | BF_MEMORY);
}

TEST(AllocateBitmap, ADiskWithoutRoomGetsNoTemporaryFile) {
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 1000, 2000, 8), 1);  // 2 MB
    KernelSeamLimitDiskSpace(1 << 20);
    KernelSeamFailNth(SEAM_FILE, 1);
    EXPECT_EQ(AllocateBitmap(b.get(), BMT_DISK), VS_NO_MEMORY);
    EXPECT_EQ(b->flags, 0u);
    EXPECT_EQ(b->byteTable, nullptr);
    // The armed failure still waits: no file was tried.
    EXPECT_EQ(CreateSizedTempFile(16), VORN_FILE_NONE);
    KernelSeamReset();
    KernelSeamLimitDiskSpace(4 << 20);
    EXPECT_EQ(AllocateBitmap(b.get(), BMT_DISK), 1);
    EXPECT_EQ(b->flags, BF_ALLOCATED | BF_DISK);
    KernelSeamLimitDiskSpace(0);
}

TEST(MemoryFigures, CeilingReserveAndTileSize) {
    EXPECT_EQ(GetMemoryCeiling(12345), 12345u);
    const uint64_t all = GetMemoryCeiling(-100);
    EXPECT_GT(all, 0u);
    EXPECT_LE(GetMemoryCeiling(-50), all);
    uint64_t none = 1, free = 0, some = 0;
    GetAvailableMemory(-100, &none);
    EXPECT_EQ(none, 0u);  // a reserve of all the memory leaves nothing
    GetAvailableMemory(0, &free);
    GetAvailableMemory(1 << 20, &some);
    EXPECT_GT(free, some);
    EXPECT_EQ(GetTileSizeSetting(0), 0x1000000u);
    EXPECT_EQ(GetTileSizeSetting(-5), 0x1000000u);
    EXPECT_EQ(GetTileSizeSetting(4096), 4096u);
    EXPECT_TRUE(MemoryWouldFit(1));
    EXPECT_FALSE(MemoryWouldFit(~0ull));
}

TEST(PageFileMapping, AlignmentAndRelease) {
    SeamGuard seam;
    const LiveCounts before = LiveCounts::Now();
    HANDLE mapping = nullptr;
    uint8_t* data = nullptr;
    uint32_t alignment = 99;
    ASSERT_EQ(CreatePageFileMapping(1000, PAGE_FILE_HANDLE, &mapping, &data, &alignment), 1);
    EXPECT_LT(alignment, 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 32, 0u);
    memset(data, 1, 1000);
    ReleaseMapping(mapping, data, alignment);
    ASSERT_EQ(CreatePageFileMapping(100, PAGE_FILE_HANDLE, &mapping, &data, nullptr), 1);
    ReleaseMapping(mapping, data, 0);
    KernelSeamFailNth(SEAM_MAPPING, 1);
    EXPECT_EQ(CreatePageFileMapping(100, PAGE_FILE_HANDLE, &mapping, &data, nullptr), 0);
    EXPECT_EQ(CreatePageFileMapping(0, PAGE_FILE_HANDLE, &mapping, &data, nullptr), 0);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(SizedTempFile, HasItsSizeAndVanishesOnClose) {
    const int32_t h = CreateSizedTempFile(5000);
    ASSERT_NE(h, -1);
    EXPECT_EQ(DefaultFileSeek(h, 0, 2, nullptr), 5000u);
    DefaultFileClose(h, nullptr);
    KernelSeamCountFree(SEAM_FILE);
}

TEST(Thresholds, SetGetAndRangeChecks) {
    Thresholds saved;
    EXPECT_EQ(SetMemoryThresholds(10, -101, 0, 0, 0, 3), VS_INVALID_PARAM);
    int32_t reserve = 0, ceiling = 0;
    GetMemoryThresholds(&reserve, &ceiling, nullptr, nullptr, nullptr);
    EXPECT_EQ(reserve, 10);  // stored before the bad value
    EXPECT_EQ(ceiling, saved.ceiling);
    EXPECT_EQ(SetMemoryThresholds(0, 0, -1, 0, 0, 4), VS_INVALID_PARAM);
    EXPECT_EQ(SetMemoryThresholds(0, 0, 0, -101, 0, 8), VS_INVALID_PARAM);
    EXPECT_EQ(SetMemoryThresholds(0, 0, 0, 0, -101, 16), VS_INVALID_PARAM);
    EXPECT_EQ(SetMemoryThresholds(-100, -100, 0, -100, -100, 31), 1);
    GetMemoryThresholds(nullptr, nullptr, nullptr, nullptr, nullptr);

    EXPECT_EQ(SetLoaderMemoryType(4), VS_INVALID_PARAM);
    EXPECT_EQ(SetLoaderMemoryType(128), 1);
    uint32_t type = 0;
    EXPECT_EQ(GetLoaderMemoryType(&type), 1);
    EXPECT_EQ(type, 128u);
    EXPECT_EQ(SetLoaderMemoryType(1), 1);
    EXPECT_EQ(GetLoaderMemoryType(nullptr), VS_INVALID_PARAM);
}

TEST(TempDirectory, SetChecksAndGetAlwaysTerminates) {
    const std::string saved = TempDir();
    EXPECT_EQ(SetTempDirectory(nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(SetTempDirectory(""), VS_INVALID_PARAM);
    EXPECT_EQ(SetTempDirectory(std::string(300, 'a').c_str()), VS_INVALID_PARAM);
    // A file is not a directory.
    const std::string file = saved + "vorn_not_a_dir.txt";
    int32_t h = DefaultFileOpen(file.c_str(), 0x101, 0, nullptr);
    ASSERT_NE(h, -1);
    DefaultFileClose(h, nullptr);
    EXPECT_EQ(SetTempDirectory(file.c_str()), VS_INVALID_PARAM);
    DeleteFileByName(file.c_str());
    EXPECT_EQ(TempDir(), saved);

    char small[4];
    memset(small, 'X', sizeof(small));
    EXPECT_EQ(GetTempDirectory(small, sizeof(small)), 1);
    EXPECT_EQ(small[3], '\0');
    EXPECT_EQ(std::string(small), saved.substr(0, 3));
    EXPECT_EQ(GetTempDirectory(small, 0), VS_INVALID_PARAM);
    EXPECT_EQ(GetTempDirectory(nullptr, 10), VS_INVALID_PARAM);
    // Temporary files follow the directory.
    const std::string sub = saved + "vorn_temp_sub";
    CreateDirectoryA(sub.c_str(), nullptr);
    ASSERT_EQ(SetTempDirectory(sub.c_str()), 1);
    char name[VORN_TEMP_DIR_CHARS];
    ASSERT_EQ(MakeScratchFileName(name), 0);
    EXPECT_EQ(std::string(name).find(sub), 0u) << name;
    DeleteFileByName(name);
    ASSERT_EQ(SetTempDirectory(saved.c_str()), 1);
    RemoveDirectoryA(sub.c_str());
}

TEST(MemoryInfo, ReportsAndChangesTheStorageKind) {
    SeamGuard seam;
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 50, 40, 8, 0, nullptr, 4, nullptr, 0), 1);
    uint32_t type = 0, tiles = 7;
    EXPECT_EQ(GetBitmapMemoryInfo(b.get(), &type, nullptr, &tiles, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(type, BMT_CONVENTIONAL);
    EXPECT_EQ(tiles, 0u);
    EXPECT_EQ(GetBitmapMemoryInfo(b.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(GetBitmapMemoryInfo(nullptr, &type, nullptr, nullptr, nullptr, nullptr, nullptr), VS_INVALID_BITMAP);

    std::vector<uint8_t> line(b->bytesPerLine);
    for (int32_t y = 0; y < 40; ++y) {
        memset(line.data(), y, line.size());
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
    }
    RGBQUAD* palette = b->palette;
    const LiveCounts before = LiveCounts::Now();
    // To disk and back, keeping the pixels and the palette.
    ASSERT_EQ(SetBitmapMemoryInfo(b.get(), BMT_DISK, 0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(KindOf(b.get()), BMT_DISK);
    EXPECT_EQ(b->palette, palette);
    ASSERT_EQ(SetBitmapMemoryInfo(b.get(), BMT_CONVENTIONAL, 0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(KindOf(b.get()), BMT_CONVENTIONAL);
    for (int32_t y = 0; y < 40; ++y) {
        ASSERT_EQ(GetBitmapRow(b.get(), line.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
        ASSERT_EQ(line[49], y);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
    // Nothing to do, and a failed rebuild leaves the bitmap as it was.
    EXPECT_EQ(SetBitmapMemoryInfo(b.get(), BMT_CONVENTIONAL, 0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(SetBitmapMemoryInfo(b.get(), BMT_DISK, 0, 0, 0, 0, 0, 0), 1);
    KernelSeamFailNth(SEAM_FILE, 1);
    EXPECT_EQ(SetBitmapMemoryInfo(b.get(), BMT_DISK, 0, 0, 0, 0, 0, 1), VS_NO_MEMORY);
    EXPECT_EQ(KindOf(b.get()), BMT_CONVENTIONAL);
    EXPECT_EQ(LiveCounts::Now(), before);
    EXPECT_EQ(SetBitmapMemoryInfo(nullptr, 1, 0, 0, 0, 0, 0, 1), VS_NULL_POINTER);
    EXPECT_EQ(SetBitmapMemoryInfo(b.get(), BMT_USER, 0, 0, 0, 0, 0, 1), VS_INVALID_PARAM);
}

// A bitmap moved into tiles from another kind has no tile figures of its
// own: what the call does not give is planned as for a new tiled bitmap.
// With 1 MB tiles, a memory-tile setting of 5 and a view setting of 3, a
// 2500 x 3500 24-bit page (7500 bytes a line) gets tiles of 1048576 / 7500 =
// 139 lines, (3500 + 138) / 139 = 26 of them, 5 - 3 = 2 in memory and a
// budget of 3 views; given tile bytes or memory tiles are taken as given.
TEST(MemoryInfo, IntoTilesFromAnotherKindPlansTheFiguresNotGiven) {
    Thresholds saved;
    SeamGuard seam;
    ASSERT_EQ(SetMemoryThresholds(0, 0, 1 << 20, 5, 3, 4 | 8 | 16), 1);
    struct Case {
        uint32_t from, tileBytes, memoryTiles, mask;
        uint32_t linesPerTile, count, inMemory, budget;
    };
    const Case cases[] = {
        {BMT_CONVENTIONAL, 0, 0, 1, 139, 26, 2, 3},
        {BMT_DISK, 0, 0, 1, 139, 26, 2, 3},
        {BMT_CONVENTIONAL, 0, 4, 1 | 8, 139, 26, 4, 3},
        {BMT_DISK, 300 * 7500, 0, 1 | 2, 300, 12, 2, 3},
    };
    const uint32_t bpl = 7500;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " mask " << c.mask);
        const LiveCounts before = LiveCounts::Now();
        {
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, 2500, 3500, 24), 1);
            ASSERT_EQ(AllocateBitmap(b.get(), c.from), 1);
            std::vector<uint8_t> line(bpl), got(bpl);
            for (int32_t y : {0, 138, 139, 3499}) {
                for (uint32_t i = 0; i < bpl; ++i) line[i] = uint8_t(i * 3 + y);
                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, bpl), (int32_t)bpl);
            }
            ASSERT_EQ(SetBitmapMemoryInfo(b.get(), BMT_TILES, c.tileBytes, 0, c.memoryTiles, 0, 0, c.mask), 1);
            uint32_t type = 0, tileBytes = 0, count = 0, inMemory = 0, budget = 0, mapped = 9;
            ASSERT_EQ(GetBitmapMemoryInfo(b.get(), &type, &tileBytes, &count, &inMemory, &budget, &mapped), 1);
            EXPECT_EQ(type, BMT_TILES);
            EXPECT_EQ(tileBytes, c.linesPerTile * bpl);
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(inMemory, c.inMemory);
            EXPECT_EQ(budget, c.budget);
            // One temporary file per disk tile, no more.
            EXPECT_EQ(KernelSeamLive(SEAM_FILE) - before.file, int32_t(c.count - c.inMemory));
            for (int32_t y : {0, 138, 139, 3499}) {
                for (uint32_t i = 0; i < bpl; ++i) line[i] = uint8_t(i * 3 + y);
                ASSERT_EQ(GetBitmapRow(b.get(), got.data(), y, bpl), (int32_t)bpl);
                EXPECT_EQ(got, line) << "line " << y;
            }
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// Without the codec modules beside the program, strips cannot be made: the
// record stays without storage and no module use is counted; a JPEG DIB
// cannot be decoded either.
TEST(AllocateBitmap, StripsWithoutTheirCodecModules) {
    const LiveCounts before = LiveCounts::Now();
    for (int32_t bits : {24, 1}) {
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, 40, 40, bits), 1);
        EXPECT_EQ(AllocateBitmap(b.get(), BMT_SUPER_COMPRESSED), bits == 24 ? VS_NEED_CMP : VS_NEED_FAX);
        EXPECT_EQ(b->flags, 0u);
        EXPECT_EQ(b->dataSize, b->bytesPerLine * 40u) << "the record can be allocated again";
        EXPECT_EQ(AllocateBitmap(b.get(), BMT_CONVENTIONAL), 1);
    }
    EXPECT_EQ(AcquireCodecModule(1), VS_NEED_FAX);
    EXPECT_EQ(GetCodecModuleUses(1), 0);
    EXPECT_EQ(AcquireCodecModule(0), VS_NEED_CMP);
    EXPECT_EQ(GetCodecModuleUses(0), 0);
    EXPECT_EQ(AcquireCodecModule(2), VS_INVALID_PARAM);
    BITMAPINFOHEADER h = {};
    h.biSize = 40;
    h.biWidth = 8;
    h.biHeight = 8;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = 0x4745504A;  // "JPEG"
    h.biSizeImage = 4;
    const uint8_t data[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    TestBitmap j;
    EXPECT_EQ(DecodeJPEGInDIB(j.get(), data, &h), VS_NEED_CMP);
    EXPECT_EQ(j->flags, 0u);
    EXPECT_EQ(LiveCounts::Now(), before);
}

// A large bitmap's mapping is kept when it is freed and given to the next
// bitmap of about its size: that bitmap starts cleared, counts as live only
// while it lives, and a bitmap of another size or a failed mapping is not
// handed the kept one.
TEST(PageFileMapping, AKeptMappingComesBackCleared) {
    SeamGuard seam;
    {
        TestBitmap warm;  // the thread's kernel block is made before the count
        ASSERT_EQ(InitBitmapHandle(warm.get(), 164, 40, 30, 24), 1);
        ASSERT_EQ(AllocateBitmap(warm.get(), 1), 1);
    }
    const LiveCounts before = LiveCounts::Now();
    auto cleared = [](BitmapRecord* b) {
        const std::vector<uint8_t> zero(b->dataSize, 0);
        return memcmp(b->data, zero.data(), b->dataSize) == 0;
    };
    uint8_t* first = nullptr;
    {
        TestBitmap a;
        ASSERT_EQ(InitBitmapHandle(a.get(), 164, 1500, 1500, 24), 1);
        ASSERT_EQ(AllocateBitmap(a.get(), 1), 1);
        memset(a->data, 0xA5, a->dataSize);
        first = a->data;
    }
    EXPECT_EQ(LiveCounts::Now(), before);
    for (const int32_t h : {1500, 1480}) {
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, 1500, h, 24), 1);
        ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), before.mapping + 1);
        EXPECT_TRUE(cleared(b.get())) << "height " << h;
        if (h == 1500) {
            EXPECT_EQ(b->data, first) << "the kept mapping is reused";
        }
        memset(b->data, 0x5A, b->dataSize);
    }
    {
        KernelSeamFailNth(SEAM_MAPPING, 1);
        TestBitmap c;
        ASSERT_EQ(InitBitmapHandle(c.get(), 164, 1500, 1480, 24), 1);
        ASSERT_EQ(AllocateBitmap(c.get(), BMT_CONVENTIONAL | BMT_NO_TILES), 1);
        EXPECT_EQ(KindOf(c.get()), uint32_t(BMT_DISK)) << "a failing mapping is not stood in for by the kept one";
    }
    // A large bitmap made and freed: its view, kept.
    auto keepOne = [&cleared]() -> uint8_t* {
        TestBitmap d;
        EXPECT_EQ(InitBitmapHandle(d.get(), 164, 3000, 1500, 24), 1);
        EXPECT_EQ(AllocateBitmap(d.get(), 1), 1);
        if (!d->data) return nullptr;
        EXPECT_TRUE(cleared(d.get()));
        return d->data - d->dataOffset;
    };
    auto state = [](uint8_t* view) {
        MEMORY_BASIC_INFORMATION info{};
        return VirtualQuery(view, &info, sizeof info) == sizeof info ? info.State : DWORD(0);
    };
    uint8_t* kept = keepOne();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(LiveCounts::Now(), before);
    // A mapping of the paging file for other storage (tiles, strips) closes it.
    EXPECT_EQ(state(kept), DWORD(MEM_COMMIT));
    HANDLE mapping = nullptr;
    uint8_t* small = nullptr;
    ASSERT_EQ(CreatePageFileMapping(4096, PAGE_FILE_HANDLE, &mapping, &small, nullptr), 1);
    ReleaseMapping(mapping, small, 0);
    EXPECT_EQ(state(kept), DWORD(MEM_FREE)) << "a mapping without alignment lets the kept one go";
    // A global block that cannot be had lets it go before the caller is told so.
    ASSERT_NE(kept = keepOne(), nullptr);
    EXPECT_EQ(state(kept), DWORD(MEM_COMMIT));
    EXPECT_EQ(GlobalAllocPtr(0x7FFFFFF0u, 0), nullptr);
    EXPECT_EQ(state(kept), DWORD(MEM_FREE)) << "a failing global allocation lets the kept mapping go";
    // Letting the kernel's records go, as the component's unload does, closes it.
    ASSERT_NE(kept = keepOne(), nullptr);
    EXPECT_EQ(state(kept), DWORD(MEM_COMMIT));
    ReleaseKernelThreadData(1);
    EXPECT_EQ(state(kept), DWORD(MEM_FREE)) << "the kept view is unmapped";
}
