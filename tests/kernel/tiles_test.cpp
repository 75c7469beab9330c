// Tiled storage: the budget of memory and disk tiles, the view queue, tiled
// line, pixel and column access, retuning and height changes.
#include "test_util.h"
#include "tests/support/pixel_model.h"

#include <cstring>

namespace {

TileStore* Store(BitmapRecord* r) { return reinterpret_cast<TileStore*>(r->data); }

uint32_t DiskTiles(const TileStore* s) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->tileCount; ++i) n += s->tiles[i].file != TILE_MEMORY;
    return n;
}

// Disk tiles whose view is mapped now, counted from the entries.
uint32_t ViewsMapped(const TileStore* s) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->tileCount; ++i) n += s->tiles[i].file != TILE_MEMORY && s->tiles[i].view != nullptr;
    return n;
}

// An 8-bit bitmap of `lines` lines of 1024 bytes in tiles of `linesPerTile`
// lines, of which the first `memory` are memory tiles.
int32_t MakeTiled(BitmapRecord* r, int32_t lines, uint32_t linesPerTile, uint32_t memory, uint32_t budget,
                  int32_t width = 1024) {
    if (InitBitmapHandle(r, 164, width, lines, 8) != 1) return 0;
    Thresholds saved;
    SetMemoryThresholds(0, 0, 1, 0, 0, 4);  // any size takes the tiles asked
    return AllocateStorageWithTiles(r, BMT_TILES, linesPerTile * r->bytesPerLine, 0, memory, budget, 0);
}

// Puts the image through line writes and checks it back through line reads.
void WriteAndCheck(BitmapRecord* r, const model::Image& im) {
    model::Write(r, im);
    EXPECT_TRUE(model::Read(r) == im);
}

}  // namespace

// How a store divides its tiles between memory and disk.
TEST(TileStore, BudgetOfMemoryAndDiskTiles) {
    struct Case {
        const char* what;
        uint32_t tiles;           // of 4 lines of 1024 bytes
        uint64_t memoryForTiles;  // whole tiles the available memory holds
        int32_t memorySetting, viewSetting;
        uint32_t memoryTiles, viewBudget;
    };
    const Case cases[] = {
        {"enough memory for every tile", 12, 1000, -100, 1, 12, 0},
        {"memory for 5 of 12 tiles", 12, 5, -100, 1, 4, 1},
        {"half of 10 tiles asked, memory for all", 10, 1000, -50, 1, 4, 1},
        {"a view share of 20 percent", 15, 5, -100, -20, 2, 3},
        {"a view share of all", 12, 5, -100, -100, 0, 5},
        {"no memory at all", 6, 0, -100, 1, 0, 1},
        {"two memory tiles by count", 6, 1000, 2, 1, 1, 1},
    };
    Thresholds saved;
    const LiveCounts before = LiveCounts::Now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SetMemoryThresholds(0, 0, 0, c.memorySetting, 0, 8), 1);
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, 1024, (int32_t)(4 * c.tiles), 8), 1);
        ASSERT_EQ(AllocateTileStore(b.get(), 4096, c.memoryForTiles * 4096 + 100, c.viewSetting), 1);
        b->flags |= BF_ALLOCATED | BF_MEMORY | BF_TILES;
        const TileStore* s = Store(b.get());
        EXPECT_EQ(s->tileCount, c.tiles);
        EXPECT_EQ(s->linesPerTile, 4u);
        EXPECT_EQ(s->memoryTiles, c.memoryTiles);
        EXPECT_EQ(s->viewBudget, c.viewBudget);
        EXPECT_EQ(DiskTiles(s), c.tiles - c.memoryTiles);
        EXPECT_EQ(s->mappedViews, 0u);
        for (uint32_t i = 0; i < s->tileCount; ++i)
            EXPECT_EQ(s->tiles[i].file == TILE_MEMORY, i < c.memoryTiles) << "tile " << i;
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

// A memory tile that cannot be mapped gives up the memory tiles still
// planned: they become disk tiles and the view budget takes them, and the
// store is made. A disk tile whose file cannot be made fails the store with
// -295 and leaves nothing behind; a store of no tiles is refused with -2.
TEST(TileStore, MemoryTilesFallBackToDiskAndFilesFail) {
    SeamGuard seam;
    struct Case {
        const char* what;
        SeamKind kind;
        int32_t nth;  // the failing allocation of its kind
        int32_t result;
        uint32_t memoryTiles, viewBudget;
    } cases[] = {
        {"third mapping fails", SEAM_MAPPING, 3, 1, 2, 3},
        {"first mapping fails", SEAM_MAPPING, 1, 1, 0, 5},
        {"no failure", SEAM_MAPPING, 0, 1, 4, 1},
        {"second file fails", SEAM_FILE, 2, VS_DISK_FULL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiveCounts before = LiveCounts::Now();
        {
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, 64, 22, 8), 1);  // 6 tiles of 4 lines, the last of 2
            if (c.nth) KernelSeamFailNth(c.kind, c.nth);
            EXPECT_EQ(CreateTileStore(b.get(), 4, 6, 4, 1, 0), c.result);
            KernelSeamReset();
            if (c.result != 1) {
                EXPECT_EQ(b->data, nullptr);
                continue;
            }
            b->flags |= BF_ALLOCATED | BF_MEMORY | BF_TILES;
            const TileStore* s = Store(b.get());
            EXPECT_EQ(s->tileCount, 6u);
            EXPECT_EQ(s->memoryTiles, c.memoryTiles);
            EXPECT_EQ(s->viewBudget, c.viewBudget);
            for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(s->tiles[i].file == TILE_MEMORY, i < c.memoryTiles) << i;
            WriteAndCheck(b.get(), model::Pattern(64, 22, 8, 31));
            EXPECT_LE(s->mappedViews, s->viewBudget);
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 64, 22, 8), 1);
    EXPECT_EQ(CreateTileStore(b.get(), 4, 0, 0, 0, 0), VS_INVALID_BITMAP);
    b->height = 0;
    EXPECT_EQ(AllocateTileStore(b.get(), 4096, 1u << 20, 1), VS_INVALID_BITMAP);
    EXPECT_EQ(b->data, nullptr);
}

// Lines per tile follow the tile size in whole lines; the last tile holds
// the rest; a transfer longer than the rest of a line goes on into the next
// lines, across tile boundaries.
TEST(TileStore, GeometryAndTransfersAcrossTiles) {
    {
        TestBitmap one;
        ASSERT_EQ(InitBitmapHandle(one.get(), 164, 1000, 5, 8), 1);
        ASSERT_EQ(AllocateTileStore(one.get(), 100, ~0ull >> 2, 1), 1);  // smaller than one line
        one->flags |= BF_ALLOCATED | BF_MEMORY | BF_TILES;
        EXPECT_EQ(Store(one.get())->linesPerTile, 1u);
        EXPECT_EQ(Store(one.get())->tileCount, 5u);
    }
    for (uint32_t memory : {3u, 0u}) {
        SCOPED_TRACE(memory ? "memory tiles" : "disk tiles");
        TestBitmap b;
        ASSERT_EQ(MakeTiled(b.get(), 37, 16, memory, 1, 100), 1);
        EXPECT_EQ(b->flags, BF_ALLOCATED | BF_MEMORY | BF_TILES);
        const TileStore* s = Store(b.get());
        ASSERT_EQ(s->tileCount, 3u);
        EXPECT_EQ(GetTileBytes(b.get(), s, 2), 5u * 100);
        const model::Image im = model::Pattern(100, 37, 8, 3);
        WriteAndCheck(b.get(), im);
        // A whole line of the last, shorter tile.
        std::vector<uint8_t> line(100);
        EXPECT_EQ(GetBitmapRow(b.get(), line.data(), 36, 100), 100);
        for (int32_t x = 0; x < 100; ++x) ASSERT_EQ(line[x], im.at(x, 36));
        // Three lines' bytes from the middle of line 15: across the first tile boundary.
        std::vector<uint8_t> three(250);
        EXPECT_EQ(GetBitmapRowCol(b.get(), three.data(), 15, 50, 250), 250);
        for (int32_t i = 0; i < 250; ++i) ASSERT_EQ(three[i], im.at((50 + i) % 100, 15 + (50 + i) / 100)) << i;
        EXPECT_EQ(GetBitmapRowCol(b.get(), three.data(), 36, 50, 51), VS_INVALID_PARAM) << "past the last line";
        uint8_t px[8] = {0};
        EXPECT_EQ(GetPixelBytes(b.get(), px, 33, 7), 1);
        EXPECT_EQ(px[0], im.at(7, 33));
    }
}

// AllocateBitmap's budget: past the ceiling a bitmap gets tiles of the
// thread's tile size, reported by GetBitmapMemoryInfo.
TEST(TileStore, AllocationReportsTheTileFigures) {
    Thresholds saved;
    ASSERT_EQ(SetMemoryThresholds(0, 0, 4096, 2, 1, 2 | 4 | 8 | 16), 1);
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 1000, 30, 8, 0, nullptr, 4, nullptr, 0), 1);
    uint32_t type = 0, bytes = 0, count = 0, memory = 0, budget = 0, views = 9;
    ASSERT_EQ(GetBitmapMemoryInfo(b.get(), &type, &bytes, &count, &memory, &budget, &views), 1);
    EXPECT_EQ(type, BMT_TILES);
    EXPECT_EQ(bytes, 4u * 1000);
    EXPECT_EQ(count, 8u);   // 30 lines in tiles of 4
    EXPECT_EQ(memory, 1u);  // two asked: one of them pays for the view
    EXPECT_EQ(budget, 1u);
    EXPECT_EQ(views, 0u);
    WriteAndCheck(b.get(), model::Pattern(1000, 30, 8, 5));
    ASSERT_EQ(GetBitmapMemoryInfo(b.get(), &type, nullptr, nullptr, nullptr, nullptr, &views), 1);
    EXPECT_EQ(views, 1u) << "the view budget bounds the mapped views";
}

// Disk tiles are seen through at most the view budget's views, recycled
// oldest first; a tile that cannot be mapped is read and written through
// its file.
TEST(TileStore, ViewsStayWithinTheBudgetAndFallBackToTheFile) {
    SeamGuard seam;
    for (uint32_t budget : {1u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << "budget " << budget);
        TestBitmap b;
        ASSERT_EQ(MakeTiled(b.get(), 40, 4, 1, budget, 64), 1);
        const model::Image im = model::Pattern(64, 40, 8, budget + 1);
        model::Write(b.get(), im);
        TileStore* s = Store(b.get());
        EXPECT_EQ(s->mappedViews, budget);
        EXPECT_EQ(ViewsMapped(s), budget);
        // The queue names the last tiles mapped, oldest first.
        for (uint32_t k = 0; k < s->mappedViews; ++k) EXPECT_EQ(s->tiles[k].queueSlot, 10 - budget + k);
        EXPECT_TRUE(model::Read(b.get()) == im);
        KernelSeamFailAll(SEAM_MAPPING, true);
        // Reading back in reverse order drops every view and then goes to the files.
        for (int32_t y = 39; y >= 0; --y) {
            const std::vector<uint8_t> line = model::StoredLine(b.get(), y);
            ASSERT_FALSE(line.empty());
            for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(line[x], im.at(x, y));
        }
        const model::Image other = model::Pattern(64, 40, 8, 99);
        model::Write(b.get(), other);
        KernelSeamFailAll(SEAM_MAPPING, false);
        EXPECT_EQ(s->mappedViews, 0u);
        EXPECT_TRUE(model::Read(b.get()) == other);
    }
}

// A disk tile whose view cannot be mapped, with no view left to release,
// is not tried again on every line of that tile (each failed try costs
// system calls: a page of millions of lines took minutes); the next tile,
// or any mapping released meanwhile, brings the tries back.
TEST(TileStore, AnUnmappableTileIsNotRetriedOnEveryLine) {
    SeamGuard seam;
    TestBitmap b;
    ASSERT_EQ(MakeTiled(b.get(), 40, 4, 0, 1, 64), 1);
    const model::Image im = model::Pattern(64, 40, 8, 5);
    model::Write(b.get(), im);
    TileStore* s = Store(b.get());
    ASSERT_EQ(s->mappedViews, 1u);
    KernelSeamFailAll(SEAM_MAPPING, true);
    auto lineIsRight = [&](int32_t y) {
        const std::vector<uint8_t> line = model::StoredLine(b.get(), y);
        if (line.size() < 64) return false;
        for (int32_t x = 0; x < 64; ++x)
            if (line[x] != im.at(x, y)) return false;
        return true;
    };
    EXPECT_TRUE(lineIsRight(4));  // tile 1: the view of tile 9 goes, mapping fails, the file answers
    EXPECT_EQ(s->mappedViews, 0u);
    KernelSeamFailAll(SEAM_MAPPING, false);
    const int32_t live = KernelSeamLive(SEAM_MAPPING);
    for (int32_t y = 5; y < 8; ++y) EXPECT_TRUE(lineIsRight(y)) << y;
    EXPECT_EQ(s->mappedViews, 0u) << "the rest of tile 1 comes from its file";
    EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), live);
    EXPECT_TRUE(lineIsRight(8));  // tile 2 is tried again, and mapped
    EXPECT_EQ(s->mappedViews, 1u);
    EXPECT_EQ(s->tiles[0].queueSlot, 2u);
    EXPECT_TRUE(model::Read(b.get()) == im);
}

// Columns go into the tiles piece by piece: bottom up over 40 lines in
// tiles of 16, the first piece is the 8 lines of the last tile.
TEST(TileStore, ColumnWritesAcrossTiles) {
    for (int32_t bits : {1, 4, 8, 24, 2, 12}) {
        for (int32_t bottomUp : {0, 1}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, bottom-up " << bottomUp);
            TestBitmap t, plain;
            ASSERT_EQ(InitBitmapHandle(t.get(), 164, 40, 40, bits), 1);
            {
                Thresholds saved;
                SetMemoryThresholds(0, 0, 1, 0, 0, 4);
                ASSERT_EQ(AllocateStorageWithTiles(t.get(), BMT_TILES, 16 * t->bytesPerLine, 0, 1, 1, 0), 1);
            }
            ASSERT_EQ(Store(t.get())->tileCount, 3u);
            ASSERT_EQ(CreateBitmap(plain.get(), 164, 1, 40, 40, bits, 1, nullptr, 4, nullptr, 0), 1);
            const model::Image im = model::Pattern(40, 40, bits, 7);
            model::Write(t.get(), im);
            model::Write(plain.get(), im);
            std::vector<uint8_t> column(40 * 8);
            for (size_t i = 0; i < column.size(); ++i) column[i] = (uint8_t)(i * 37 + 11);
            for (int32_t col : {0, 9, 17, 39}) {
                ASSERT_EQ(PutBitmapColumn(t.get(), column.data(), col, 40, bottomUp), 1);
                ASSERT_EQ(PutBitmapColumn(plain.get(), column.data(), col, 40, bottomUp), 1);
            }
            ASSERT_EQ(PutBitmapColumn(t.get(), column.data(), 5, 23, bottomUp), 1);
            ASSERT_EQ(PutBitmapColumn(plain.get(), column.data(), 5, 23, bottomUp), 1);
            EXPECT_TRUE(model::Read(t.get()) == model::Read(plain.get()));
        }
    }
}

// Retuning moves the boundary between memory and disk tiles and keeps every
// byte; promoting a mapped disk tile takes it off the view queue.
TEST(TileStore, RetuningKeepsThePixels) {
    SeamGuard seam;
    TestBitmap b;
    ASSERT_EQ(MakeTiled(b.get(), 48, 4, 2, 2, 256), 1);
    const model::Image im = model::Pattern(256, 48, 8, 11);
    model::Write(b.get(), im);
    TileStore* s = Store(b.get());
    ASSERT_EQ(s->mappedViews, 2u);
    // Map tile 2 (the first disk tile) and promote it.
    std::vector<uint8_t> line(256);
    ASSERT_EQ(GetBitmapRow(b.get(), line.data(), 8, 256), 256);
    ASSERT_NE(s->tiles[2].view, nullptr);
    const uint32_t views = s->mappedViews;
    ASSERT_EQ(RetuneTileStore(b.get(), 3, 0, 0, 8), 1);
    s = Store(b.get());
    EXPECT_EQ(s->memoryTiles, 3u);
    EXPECT_EQ(s->tiles[2].file, TILE_MEMORY);
    EXPECT_EQ(s->mappedViews, views - 1);
    EXPECT_EQ(ViewsMapped(s), s->mappedViews);
    EXPECT_TRUE(model::Read(b.get()) == im);
    // Promote unmapped tiles read from their files; demote through the views.
    ASSERT_EQ(RetuneTileStore(b.get(), 9, 0, 0, 8), 1);
    EXPECT_EQ(Store(b.get())->memoryTiles, 9u);
    EXPECT_TRUE(model::Read(b.get()) == im);
    ASSERT_EQ(RetuneTileStore(b.get(), 0, 4, 4, 8 | 16 | 32), 1);
    s = Store(b.get());
    EXPECT_EQ(s->memoryTiles, 0u);
    EXPECT_EQ(s->viewBudget, 4u);
    EXPECT_EQ(s->mappedViews, 4u);
    EXPECT_EQ(DiskTiles(s), 12u);
    EXPECT_TRUE(model::Read(b.get()) == im);
    // Through SetBitmapMemoryInfo: figures in place, and new lines per tile rebuild.
    Thresholds saved;
    ASSERT_EQ(SetMemoryThresholds(0, 0, 4096, 0, 0, 4), 1);
    ASSERT_EQ(SetBitmapMemoryInfo(b.get(), BMT_TILES, 0, 0, 12, 0, 0, 1 | 8), 1);
    EXPECT_EQ(Store(b.get())->memoryTiles, 12u);
    ASSERT_EQ(SetBitmapMemoryInfo(b.get(), 0, 5 * 256 + 1, 0, 2, 1, 1, 2 | 8 | 16 | 32), 1);
    s = Store(b.get());
    EXPECT_EQ(s->linesPerTile, 6u);  // rounded up
    EXPECT_EQ(s->tileCount, 8u);
    EXPECT_EQ(s->memoryTiles, 2u);
    EXPECT_TRUE(model::Read(b.get()) == im);
    // A failed promotion leaves the store as it was.
    KernelSeamFailNth(SEAM_MAPPING, 1);
    EXPECT_EQ(RetuneTileStore(b.get(), 8, 0, 0, 8), VS_NO_MEMORY);
    EXPECT_EQ(Store(b.get())->memoryTiles, 2u);
    EXPECT_TRUE(model::Read(b.get()) == im);
    // Tile bytes near 4 GB round up to more lines than the bitmap has: one
    // tile of every line, not tiles of one line.
    for (uint32_t tileBytes : {0xFFFFFFFFu, 0xFFFFFF01u}) {
        ASSERT_EQ(SetBitmapMemoryInfo(b.get(), 0, tileBytes, 0, 1, 0, 0, 2 | 8), 1);
        s = Store(b.get());
        EXPECT_EQ(s->linesPerTile, 48u) << tileBytes;
        EXPECT_EQ(s->tileCount, 1u) << tileBytes;
        EXPECT_TRUE(model::Read(b.get()) == im);
        ASSERT_EQ(SetBitmapMemoryInfo(b.get(), 0, 4 * 256, 0, 2, 1, 1, 2 | 8 | 16 | 32), 1);
        EXPECT_EQ(Store(b.get())->linesPerTile, 4u);
    }
}

// Height changes of every plain kind and of tiles keep the lines both
// heights hold; new lines read as 0.
TEST(SetBitmapHeight, GrowsAndShrinksKeepingTheLines) {
    struct Kind {
        const char* what;
        uint32_t type;
        bool tiled;
    };
    const Kind kinds[] = {
        {"mapping", BMT_CONVENTIONAL, false}, {"temporary file", BMT_DISK, false}, {"tiles", BMT_TILES, true}};
    GetKernelThreadBlock();  // the thread's block is not the test's
    const LiveCounts before = LiveCounts::Now();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        TestBitmap b;
        if (k.tiled)
            ASSERT_EQ(MakeTiled(b.get(), 37, 16, 1, 1, 30), 1);
        else
            ASSERT_EQ(CreateBitmap(b.get(), 164, k.type, 30, 37, 8, 0, nullptr, 4, nullptr, 0), 1);
        // Every height writes the first lines of one pattern.
        const model::Image all = model::Pattern(30, 70, 8, 13);
        auto prefix = [&](int32_t h) {
            model::Image p = all;
            p.h = h;
            p.px.resize((size_t)30 * h);
            return p;
        };
        model::Write(b.get(), prefix(37));
        for (int32_t h : {50, 20, 16, 3, 70, 37}) {
            SCOPED_TRACE(testing::Message() << "height " << h);
            const int32_t old = b->height;
            ASSERT_EQ(SetBitmapHeight(b.get(), h), 1);
            EXPECT_EQ(b->height, h);
            EXPECT_EQ(b->dataSize, b->bytesPerLine * (uint32_t)h);
            const model::Image got = model::Read(b.get());
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < 30; ++x) ASSERT_EQ(got.at(x, y), y < old ? all.at(x, y) : 0u) << x << "," << y;
            model::Write(b.get(), prefix(h));
        }
        if (k.tiled) {
            EXPECT_EQ(Store(b.get())->tileCount, 3u);
        }
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(SetBitmapHeight, Refusals) {
    EXPECT_EQ(SetBitmapHeight(nullptr, 3), VS_INVALID_BITMAP);
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 10, 10, 8), 1);
    EXPECT_EQ(SetBitmapHeight(b.get(), 3), VS_INVALID_BITMAP);
    ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
    EXPECT_EQ(SetBitmapHeight(b.get(), 10), 1);
    EXPECT_EQ(SetBitmapHeight(b.get(), 0), VS_INVALID_PARAM);
    b->structSize = 1;
    EXPECT_EQ(SetBitmapHeight(b.get(), 3), VS_BAD_STRUCT_SIZE);
    b->structSize = 164;
    b->flags |= BF_LOCKED;
    EXPECT_EQ(SetBitmapHeight(b.get(), 3), VS_INVALID_PARAM);
    b->flags &= ~(uint32_t)BF_LOCKED;
    std::vector<uint8_t> mine(b->dataSize);
    TestBitmap user;
    ASSERT_EQ(CreateBitmap(user.get(), 164, BMT_USER, 10, 10, 8, 0, nullptr, 4, mine.data(), b->dataSize), 1);
    EXPECT_EQ(SetBitmapHeight(user.get(), 3), VS_INVALID_PARAM);
}

// A height whose tile table would pass 4 GB (16 bytes a tile, one line of 4
// bytes a tile: 2^28 tiles) is refused with the bitmap as it was; the second
// temporary file fails, so that a table that was made anyway is not filled.
TEST(SetBitmapHeight, ATileTablePastFourGigabytesIsRefused) {
    SeamGuard seam;
    const LiveCounts before = LiveCounts::Now();
    {
        TestBitmap b;
        ASSERT_EQ(MakeTiled(b.get(), 40, 1, 0, 0, 4), 1);
        const model::Image im = model::Pattern(4, 40, 8, 23);
        model::Write(b.get(), im);
        KernelSeamFailNth(SEAM_FILE, 2);
        for (int32_t height : {0x10000000, 0x10000001, 0x1FFFFFFF}) {
            EXPECT_EQ(SetBitmapHeight(b.get(), height), VS_NO_MEMORY) << height;
            EXPECT_EQ(b->height, 40) << height;
            EXPECT_EQ(Store(b.get())->tileCount, 40u) << height;
            EXPECT_TRUE(model::Read(b.get()) == im) << height;
        }
        KernelSeamReset();
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

// Tiles released by a lower height leave the view queue with their views:
// the queue never names a tile that is gone, and growing again makes fresh
// tiles that are mapped anew.
TEST(SetBitmapHeight, ReleasedTilesLeaveTheViewQueue) {
    const LiveCounts before = LiveCounts::Now();
    {
        TestBitmap b;
        ASSERT_EQ(MakeTiled(b.get(), 40, 4, 1, 3, 64), 1);
        const model::Image im = model::Pattern(64, 40, 8, 17);
        model::Write(b.get(), im);  // the last three tiles keep their views
        TileStore* s = Store(b.get());
        ASSERT_EQ(s->mappedViews, 3u);
        const int32_t mappings = KernelSeamLive(SEAM_MAPPING);
        ASSERT_EQ(SetBitmapHeight(b.get(), 32), 1);  // tiles 8 and 9 go, tile 7 stays mapped
        s = Store(b.get());
        EXPECT_EQ(s->tileCount, 8u);
        EXPECT_EQ(s->mappedViews, 1u);
        EXPECT_EQ(s->tiles[0].queueSlot, 7u);
        EXPECT_EQ(ViewsMapped(s), 1u);
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), mappings - 2);
        ASSERT_EQ(SetBitmapHeight(b.get(), 40), 1);
        s = Store(b.get());
        EXPECT_EQ(s->mappedViews, 1u);
        EXPECT_EQ(ViewsMapped(s), 1u);
        model::Image grown = im;
        for (int32_t y = 32; y < 40; ++y)
            for (int32_t x = 0; x < 64; ++x) grown.at(x, y) = 0;
        EXPECT_TRUE(model::Read(b.get()) == grown);
        EXPECT_EQ(ViewsMapped(Store(b.get())), Store(b.get())->mappedViews);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

// Every failed allocation on the way of a tiled allocation, a height change
// and a rebuild leaves nothing behind and the bitmap as it was.
TEST(TileStore, AllocationFailuresLeaveNoLeakAndTheBitmapAsItWas) {
    SeamGuard seam;
    Thresholds saved;
    ASSERT_EQ(SetMemoryThresholds(0, 0, 4096, 3, 1, 2 | 4 | 8 | 16), 1);
    const model::Image im = model::Pattern(512, 40, 8, 21);
    for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING, SEAM_FILE}) {
        bool allocated = false, grown = false, rebuilt = false;
        for (int32_t n = 1; n <= 30 && !(allocated && grown && rebuilt); ++n) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", allocation " << n);
            const LiveCounts before = LiveCounts::Now();
            {
                TestBitmap b;
                ASSERT_EQ(InitBitmapHandle(b.get(), 164, 512, 40, 8), 1);
                KernelSeamFailNth(kind, n);
                const int32_t rc = AllocateBitmap(b.get(), BMT_NO_DISK);
                KernelSeamReset();
                if (rc != 1) {
                    EXPECT_EQ(b->flags, 0u);
                    EXPECT_EQ(b->byteTable, nullptr);
                } else {
                    allocated = true;
                    WriteAndCheck(b.get(), im);
                }
            }
            {
                TestBitmap b;
                ASSERT_EQ(MakeTiled(b.get(), 40, 8, 2, 1, 512), 1);
                model::Write(b.get(), im);
                const BitmapRecord record = b.r;
                KernelSeamFailNth(kind, n);
                const int32_t rc = SetBitmapHeight(b.get(), 61);
                KernelSeamReset();
                if (rc != 1) {
                    EXPECT_EQ(b->height, record.height);
                    EXPECT_EQ(Store(b.get())->tileCount, 5u);
                    EXPECT_TRUE(model::Read(b.get()) == im);
                } else {
                    grown = true;
                }
            }
            {
                TestBitmap b;
                ASSERT_EQ(MakeTiled(b.get(), 40, 8, 2, 1, 512), 1);
                model::Write(b.get(), im);
                KernelSeamFailNth(kind, n);
                const int32_t rc = SetBitmapMemoryInfo(b.get(), 0, 3 * 512, 0, 4, 1, 1, 2 | 8 | 16 | 32);
                KernelSeamReset();
                if (rc == 1) rebuilt = true;
                EXPECT_EQ(Store(b.get())->linesPerTile, rc == 1 ? 3u : 8u);
                EXPECT_TRUE(model::Read(b.get()) == im);
            }
            EXPECT_EQ(LiveCounts::Now(), before);
        }
        EXPECT_TRUE(allocated && grown && rebuilt) << "kind " << kind;
    }
}

namespace {
// Files in `dir` (without "." and "..").
int FilesIn(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    do n += !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}
}  // namespace

// What disk storage leaves in the thread's temporary directory, counted on
// disk: one file per disk tile or disk bitmap while it lives, none once the
// bitmap is freed, after height changes, retuning both ways, and every
// failure of a temporary file or a mapping on the way.
TEST(TileStore, TemporaryFilesLiveOnDiskOnlyAsLongAsTheirStorage) {
    SeamGuard seam;
    Thresholds saved;
    const std::string system = TempDir();
    const std::string dir = system + "vorn_tile_files_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_EQ(SetTempDirectory(dir.c_str()), 1);
    struct Restore {
        const std::string &system, &dir;
        ~Restore() {
            SetTempDirectory(system.c_str());
            RemoveDirectoryA(dir.c_str());
        }
    } restore{system, dir};
    const model::Image im = model::Pattern(64, 40, 8, 5);
    {
        TestBitmap b;
        ASSERT_EQ(MakeTiled(b.get(), 40, 4, 1, 1, 64), 1);  // 10 tiles, 9 on disk
        WriteAndCheck(b.get(), im);
        EXPECT_EQ(FilesIn(dir), 9);
        ASSERT_EQ(SetBitmapHeight(b.get(), 20), 1);
        EXPECT_EQ(FilesIn(dir), 4);
        ASSERT_EQ(SetBitmapHeight(b.get(), 48), 1);
        EXPECT_EQ(FilesIn(dir), 11);
        ASSERT_EQ(RetuneTileStore(b.get(), 6, 0, 0, 8), 1);  // five tiles come into memory
        EXPECT_EQ(FilesIn(dir), 6);
        ASSERT_EQ(RetuneTileStore(b.get(), 2, 0, 0, 8), 1);  // four go back to disk
        EXPECT_EQ(FilesIn(dir), 10);
    }
    EXPECT_EQ(FilesIn(dir), 0);
    {
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, 64, 40, 8), 1);
        ASSERT_EQ(AllocateBitmap(b.get(), BMT_DISK), 1);
        WriteAndCheck(b.get(), im);
        EXPECT_EQ(FilesIn(dir), 1);
        ASSERT_EQ(SetBitmapHeight(b.get(), 80), 1);
        EXPECT_EQ(FilesIn(dir), 1);
    }
    EXPECT_EQ(FilesIn(dir), 0);
    // Failures part way: a tile store that cannot be finished, and height
    // changes and retunings that fail, leave nothing once the bitmap goes.
    for (SeamKind kind : {SEAM_FILE, SEAM_MAPPING}) {
        for (int32_t n = 1; n <= 12; ++n) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", allocation " << n);
            {
                TestBitmap b;
                KernelSeamFailNth(kind, n);
                const int32_t made = MakeTiled(b.get(), 40, 4, 1, 1, 64);
                if (made == 1) {
                    SetBitmapHeight(b.get(), 60);
                    RetuneTileStore(b.get(), 8, 0, 0, 8);
                    RetuneTileStore(b.get(), 0, 0, 0, 8);
                }
                KernelSeamReset();
            }
            EXPECT_EQ(FilesIn(dir), 0);
        }
    }
}
