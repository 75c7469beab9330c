// Temporary-file storage moves lines through windows of the files held in
// memory: seeded random line, part-line and pixel transfers on several disk
// bitmaps at once (more than the windows hold, so windows are written back
// and read again) against the same transfers on mapped bitmaps.
#include "test_util.h"

#include <string>
#include <vector>

#include "tests/support/golden.h"

namespace {

struct Pair {
    TestBitmap disk, memory;
};

TEST(DiskWindows, RandomTransfersMatchMappedStorage) {
    struct Shape {
        int32_t w, h, bits;
    };
    const Shape shapes[] = {{1000, 400, 8}, {500, 300, 24}, {2000, 1500, 1}, {37, 5, 12}};
    std::vector<Pair> pairs(sizeof shapes / sizeof shapes[0]);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Shape& s = shapes[i];
        ASSERT_EQ(CreateBitmap(pairs[i].disk.get(), 164, BMT_DISK, s.w, s.h, s.bits, 0, nullptr, 4, nullptr, 0), 1);
        ASSERT_EQ(pairs[i].disk->flags & BF_DISK, uint32_t(BF_DISK));
        ASSERT_EQ(
            CreateBitmap(pairs[i].memory.get(), 164, BMT_CONVENTIONAL, s.w, s.h, s.bits, 0, nullptr, 4, nullptr, 0), 1);
    }
    golden::Rng rng(314);
    int failures = 0;
    for (int op = 0; op < 4000 && failures < 10; ++op) {
        Pair& p = pairs[rng.next() % pairs.size()];
        BitmapRecord* d = p.disk.get();
        BitmapRecord* m = p.memory.get();
        const int32_t line = int32_t(rng.next() % uint32_t(d->height));
        const uint32_t left = (uint32_t(d->height) - uint32_t(line)) * d->bytesPerLine;
        const uint32_t count = 1 + rng.next() % (left < 3 * d->bytesPerLine ? left : 3 * d->bytesPerLine);
        const uint32_t pixel = rng.next() % uint32_t(d->width);
        std::vector<uint8_t> a = rng.fill(count + 8), b = a;
        switch (rng.next() % 5) {
            case 0: EXPECT_EQ(PutBitmapRow(m, a.data(), line, count), PutBitmapRow(d, a.data(), line, count)); break;
            case 1: {
                const uint32_t from = PixelsToBytes(d->bitsPerPixel, pixel);
                const uint32_t n = count > from ? count - from : 1;
                EXPECT_EQ(PutBitmapRowCol(m, a.data(), line, pixel, n), PutBitmapRowCol(d, a.data(), line, pixel, n));
                break;
            }
            case 2: EXPECT_EQ(GetBitmapRow(m, a.data(), line, count), GetBitmapRow(d, b.data(), line, count)); break;
            case 3: {
                const uint32_t from = PixelsToBytes(d->bitsPerPixel, pixel);
                const uint32_t n = count > from ? count - from : 1;
                EXPECT_EQ(GetBitmapRowCol(m, a.data(), line, pixel, n), GetBitmapRowCol(d, b.data(), line, pixel, n));
                break;
            }
            default:
                EXPECT_EQ(GetPixelBytes(m, a.data(), line, int32_t(pixel)),
                          GetPixelBytes(d, b.data(), line, int32_t(pixel)));
                break;
        }
        if (a != b && ++failures) ADD_FAILURE() << "operation " << op << " on line " << line << " count " << count;
    }
    for (Pair& p : pairs) {
        for (int32_t y = 0; y < p.disk->height; ++y) {
            std::vector<uint8_t> a(p.disk->bytesPerLine), b(p.disk->bytesPerLine);
            ASSERT_EQ(GetBitmapRow(p.memory.get(), a.data(), y, p.disk->bytesPerLine),
                      GetBitmapRow(p.disk.get(), b.data(), y, p.disk->bytesPerLine));
            ASSERT_EQ(a, b) << "line " << y;
        }
    }
}

// A freed disk bitmap's file takes its windows along: a new file, which may
// be given the same handle, reads as zeros however the old one was written.
TEST(DiskWindows, AFreedFileLeavesNothingBehind) {
    for (int round = 0; round < 3; ++round) {
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 300, 40, 8, 0, nullptr, 4, nullptr, 0), 1);
        std::vector<uint8_t> line(b->bytesPerLine);
        for (int32_t y = 0; y < b->height; ++y) {
            ASSERT_EQ(GetBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
            for (uint8_t v : line) ASSERT_EQ(0, v) << "round " << round << " line " << y;
            std::fill(line.begin(), line.end(), uint8_t(0xA5 + round));
            ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
        }
    }
}

// More disk bitmaps at once than the cache windows files for, freed in an
// odd order and replaced while the others live: each reads back exactly the
// bytes last written to it, lines that cross the windows' edges included.
TEST(DiskWindows, ManyFilesFreedInAnyOrderKeepTheirOwnBytes) {
    const int32_t w = 3000, h = 60;  // 180 KB: every file spans two windows
    const size_t count = 300;
    std::vector<TestBitmap> bitmaps(count);
    std::vector<uint32_t> stamp(count);
    uint32_t next = 1;
    // Each byte from the bitmap's stamp, its line and its column.
    auto byteAt = [](uint32_t s, int32_t y, uint32_t x) {
        return uint8_t(s * 131 + uint32_t(y) * 7 + x * 3 + (x >> 8));
    };
    auto fill = [&](size_t i) {
        BitmapRecord* b = bitmaps[i].get();
        ASSERT_EQ(CreateBitmap(b, 164, BMT_DISK, w, h, 8, 0, nullptr, 4, nullptr, 0), 1) << i;
        ASSERT_EQ(b->flags & BF_DISK, uint32_t(BF_DISK));
        stamp[i] = next++;
        std::vector<uint8_t> line(b->bytesPerLine);
        for (int32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < line.size(); ++x) line[x] = byteAt(stamp[i], y, x);
            ASSERT_EQ(PutBitmapRow(b, line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
        }
    };
    auto check = [&](size_t i) {
        BitmapRecord* b = bitmaps[i].get();
        // Two lines at a time from odd starts, so that reads cross the edges.
        std::vector<uint8_t> got(2 * b->bytesPerLine);
        for (int32_t y = 0; y + 1 < h; y += 7) {
            const uint32_t from = uint32_t(y) % 5;
            ASSERT_EQ(GetBitmapRowCol(b, got.data(), y, from, 2 * b->bytesPerLine - from),
                      int32_t(2 * b->bytesPerLine - from));
            for (uint32_t k = 0; k < 2 * b->bytesPerLine - from; ++k) {
                const uint32_t at = from + k;
                const int32_t line = y + int32_t(at / b->bytesPerLine);
                ASSERT_EQ(got[k], byteAt(stamp[i], line, at % b->bytesPerLine))
                    << "bitmap " << i << " line " << line << " byte " << at % b->bytesPerLine;
            }
        }
    };
    for (size_t i = 0; i < count; ++i) fill(i);
    for (size_t i = 0; i < count; i += 13) check(i);
    // Free every third, from the end, and a run in the middle, then refill.
    std::vector<size_t> freed;
    for (size_t i = count; i-- > 0;)
        if (i % 3 == 1 || (i >= 100 && i < 140)) freed.push_back(i);
    for (size_t i : freed) FreeBitmap(bitmaps[i].get());
    for (size_t i = 0; i < freed.size(); i += 2) fill(freed[i]);
    for (size_t i = 0; i < freed.size(); i += 2) check(freed[i]);
    for (size_t i = 0; i < count; ++i)
        if (bitmaps[i]->flags & BF_ALLOCATED) check(i);
}

// A temporary folder that is gone by the time the file is made: the disk
// bitmap is refused, and the next one in a folder that exists works.
TEST(DiskWindows, AMissingTemporaryFolderRefusesTheBitmap) {
    char saved[VORN_TEMP_DIR_CHARS];
    ASSERT_EQ(GetTempDirectory(saved, sizeof saved), 1);
    char system[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, system), 0u);
    const std::string gone = std::string(system) + "vorn_gone_folder";
    ASSERT_TRUE(CreateDirectoryA(gone.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_EQ(SetTempDirectory(gone.c_str()), 1);
    ASSERT_TRUE(RemoveDirectoryA(gone.c_str()));
    {
        TestBitmap b;
        EXPECT_NE(CreateBitmap(b.get(), 164, BMT_DISK, 100, 100, 8, 0, nullptr, 4, nullptr, 0), 1);
        EXPECT_EQ(b->flags & BF_ALLOCATED, 0u);
    }
    if (saved[0])
        ASSERT_EQ(SetTempDirectory(saved), 1);
    else
        ASSERT_EQ(SetTempDirectory(system), 1);
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 100, 100, 8, 0, nullptr, 4, nullptr, 0), 1);
    std::vector<uint8_t> line(b->bytesPerLine, 0x5A), back(b->bytesPerLine);
    ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 99, b->bytesPerLine), int32_t(b->bytesPerLine));
    ASSERT_EQ(GetBitmapRow(b.get(), back.data(), 99, b->bytesPerLine), int32_t(b->bytesPerLine));
    EXPECT_EQ(line, back);
}

// A disk bitmap just under the 2 GB the file routines address, and one just
// past it: the first writes and reads its last lines and the lines across
// the last window edges exactly, the second is refused as a temporary file.
TEST(DiskWindows, FilesNearTwoGigabytes) {
    {
        TestBitmap big;
        EXPECT_NE(CreateBitmap(big.get(), 164, BMT_DISK, 65536, 32769, 8, 0, nullptr, 4, nullptr, 0), 1);
    }
    TestBitmap b;
    const int32_t w = 65536 - 12, h = 32767;  // about 2 GB - 64 KB
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, w, h, 8, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(b->flags & BF_DISK, uint32_t(BF_DISK));
    const uint32_t bpl = b->bytesPerLine;
    ASSERT_GT(uint64_t(bpl) * uint32_t(h), 0x7FF00000ull);
    auto byteAt = [](int32_t y, uint32_t x) { return uint8_t(uint32_t(y) * 29 + x * 5 + (x >> 9)); };
    std::vector<uint8_t> line(bpl);
    const int32_t lines[] = {0, 1, h - 6, h - 5, h - 4, h - 3, h - 2, h - 1};
    for (const int32_t y : lines) {
        for (uint32_t x = 0; x < bpl; ++x) line[x] = byteAt(y, x);
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, bpl), int32_t(bpl)) << y;
    }
    // Reads of all written lines from the end, then two lines across an
    // edge, then single pixels.
    for (size_t k = sizeof lines / sizeof lines[0]; k-- > 0;) {
        const int32_t y = lines[k];
        std::vector<uint8_t> got(bpl);
        ASSERT_EQ(GetBitmapRow(b.get(), got.data(), y, bpl), int32_t(bpl)) << y;
        for (uint32_t x = 0; x < bpl; ++x) ASSERT_EQ(got[x], byteAt(y, x)) << "line " << y << " byte " << x;
    }
    std::vector<uint8_t> two(2 * bpl);
    ASSERT_EQ(GetBitmapRowCol(b.get(), two.data(), h - 2, 0, 2 * bpl), int32_t(2 * bpl));
    for (uint32_t k = 0; k < 2 * bpl; ++k) ASSERT_EQ(two[k], byteAt(h - 2 + int32_t(k / bpl), k % bpl)) << k;
    uint8_t px[8] = {};
    ASSERT_EQ(GetPixelBytes(b.get(), px, h - 1, w - 1), 1);
    EXPECT_EQ(px[0], byteAt(h - 1, uint32_t(w - 1)));
    // An unwritten line in the middle reads as zeros.
    std::vector<uint8_t> mid(bpl, 0xEE);
    ASSERT_EQ(GetBitmapRow(b.get(), mid.data(), h / 2, bpl), int32_t(bpl));
    for (uint8_t v : mid) ASSERT_EQ(v, 0);
}

}  // namespace
