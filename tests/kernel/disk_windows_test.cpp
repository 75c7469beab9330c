// Temporary-file storage moves lines through windows of the files held in
// memory: seeded random line, part-line and pixel transfers on several disk
// bitmaps at once (more than the windows hold, so windows are written back
// and read again) against the same transfers on mapped bitmaps.
#include "test_util.h"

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

}  // namespace
