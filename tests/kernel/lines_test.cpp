/*
 * Checks reading and writing bitmap lines, single pixels and run-length lines against
 * memory-backed and temporary-file storage, with run-length storage added in the exchange tests.
 * Each test creates its bitmaps with CreateBitmap, usually writes a pattern in which a byte's
 * value tells its place, then reads it back and compares both the return code and the bytes. Line
 * calls answer with the byte count on success, while pixel reads and whole-line run exchanges
 * answer 1, so the expected values differ by call. Failure tests alter the header, swap the file
 * or make an allocation fail, and put header fields back before the bitmap goes out of scope.
 */
#include "test_util.h"
#include "tests/support/swapped_file.h"

#include <algorithm>
#include <cstring>

namespace {
// Lines of every storage kind built here: mapping and temporary file.
const uint32_t kKinds[] = {BMT_CONVENTIONAL, BMT_DISK};

void Fill(BitmapRecord* r) {
    std::vector<uint8_t> line(r->bytesPerLine);
    for (int32_t y = 0; y < r->height; ++y) {
        for (uint32_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(y * 7 + i);
        ASSERT_EQ(PutBitmapRow(r, line.data(), y, r->bytesPerLine), (int32_t)r->bytesPerLine);
    }
}
// Must stay the same formula as in Fill. The cast wraps at 256 in both, so large line numbers
// still compare equal.
uint8_t Expected(int32_t y, uint32_t i) { return static_cast<uint8_t>(y * 7 + i); }
}  // namespace

TEST(LineAccess, LineCacheWalksUpAndDown) {
    for (uint32_t kind : kKinds) {
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, kind, 10, 12, 8, 0, nullptr, 4, nullptr, 0), 1);
        Fill(b.get());
        uint8_t line[12];
        // The order steps forward, steps back, then jumps to the first and last lines, so a cached
        // position that is wrong after any kind of move shows up as bytes of another line.
        for (int32_t y : {5, 6, 7, 6, 0, 11, 3}) {
            ASSERT_EQ(GetBitmapRow(b.get(), line, y, 12), 12);
            EXPECT_EQ(line[0], Expected(y, 0)) << y;
            EXPECT_EQ(line[11], Expected(y, 11)) << y;
            if (y == 6) {
                EXPECT_EQ(b->lineCacheOffset, 6 * b->bytesPerLine);
            }
        }
        EXPECT_EQ(b->lineCacheLine, 3u);
    }
}

TEST(LineAccess, CountsRunIntoFollowingLines) {
    for (uint32_t kind : kKinds) {
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, kind, 8, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
        Fill(b.get());
        uint8_t got[16];
        ASSERT_EQ(GetBitmapRowCol(b.get(), got, 1, 4, 12), 12);
        EXPECT_EQ(got[0], Expected(1, 4));
        EXPECT_EQ(got[4], Expected(2, 0));
        EXPECT_EQ(got[11], Expected(2, 7));
        // Whole rest of the bitmap from line 2: allowed, one byte more is not.
        EXPECT_EQ(GetBitmapRow(b.get(), got, 2, 16), 16);
        EXPECT_EQ(GetBitmapRow(b.get(), got, 2, 17), VS_INVALID_PARAM);
    }
}

TEST(LineAccess, RequestsOutsideTheBitmapAreRefused) {
    for (uint32_t kind : kKinds) {
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, kind, 9, 5, 24, 1, nullptr, 4, nullptr, 0), 1);
        uint8_t buf[64] = {};
        // 9 pixels of 3 bytes make 27, padded to a multiple of 4. The whole bitmap is 5 * 28 = 140
        // bytes, the limit that the cases below are measured against.
        const uint32_t bpl = b->bytesPerLine;  // 28
        struct Case {
            int32_t line;
            uint32_t pixel;
            uint32_t count;
            bool column;
        };
        const Case bad[] = {
            {5, 0, 1, false},         {-1, 0, 1, false}, {INT32_MIN, 0, 1, false}, {0, 9, 1, true},
            {0, 0xFFFFFFFF, 1, true}, {4, 8, 5, true},   {4, 0, bpl + 1, false},   {0, 0, 0xFFFFFFFF, false},
        };
        for (const Case& c : bad) {
            const int32_t get = c.column ? GetBitmapRowCol(b.get(), buf, c.line, c.pixel, c.count)
                                         : GetBitmapRow(b.get(), buf, c.line, c.count);
            const int32_t put = c.column ? PutBitmapRowCol(b.get(), buf, c.line, c.pixel, c.count)
                                         : PutBitmapRow(b.get(), buf, c.line, c.count);
            EXPECT_EQ(get, VS_INVALID_PARAM) << c.line << "/" << c.pixel << "/" << c.count;
            EXPECT_EQ(put, VS_INVALID_PARAM) << c.line << "/" << c.pixel << "/" << c.count;
        }
        // Offset 136 plus 4 is exactly 140: three bytes of colour and one of padding. This is the
        // accepted neighbour of the refused 5-byte case.
        EXPECT_EQ(GetBitmapRowCol(b.get(), buf, 4, 8, 4), 4);  // the last pixel's bytes
        EXPECT_EQ(GetBitmapRow(nullptr, buf, 0, 1), VS_INVALID_PARAM);
        EXPECT_EQ(GetBitmapRow(b.get(), nullptr, 0, 1), VS_INVALID_PARAM);
        // One less than the 164 given at creation. The arguments are otherwise valid, so the
        // answer can only come from the size check, and the field is restored before b is
        // destroyed.
        b->structSize = 163;
        EXPECT_EQ(GetBitmapRow(b.get(), buf, 0, 1), VS_BAD_STRUCT_SIZE);
        EXPECT_EQ(PutBitmapRow(b.get(), buf, 0, 1), VS_BAD_STRUCT_SIZE);
        b->structSize = 164;
    }
}

// Plain storage without its data: memory flagged but no data pointer
// answers -2 for lines and -1 for a pixel; neither memory nor a file
// answers -1 for both.
TEST(LineAccess, PlainStorageWithoutItsData) {
    struct Case {
        const char* what;
        bool memory;
        int32_t line, pixel;
    } cases[] = {{"memory without a data pointer", true, -2, -1}, {"neither memory nor a file", false, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 10, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
        // Both fields are saved because each case damages one of them. They go back at the end of
        // the loop body, so the bitmap is whole again when b is destroyed.
        uint8_t* const data = b->data;
        const uint32_t flags = b->flags;
        if (c.memory)
            b->data = nullptr;
        else
            b->flags &= ~(uint32_t)(BF_MEMORY | BF_DISK);
        uint8_t buf[16] = {};
        EXPECT_EQ(GetBitmapRow(b.get(), buf, 1, 12), c.line);
        EXPECT_EQ(PutBitmapRow(b.get(), buf, 1, 12), c.line);
        EXPECT_EQ(GetBitmapRowCol(b.get(), buf, 1, 3, 4), c.line);
        EXPECT_EQ(PutBitmapRowCol(b.get(), buf, 1, 3, 4), c.line);
        EXPECT_EQ(GetPixelBytes(b.get(), buf, 1, 3), c.pixel);
        b->data = data;
        b->flags = flags;
    }
}

TEST(LineAccess, ZeroByteWriteKeepsATemporaryFileWhole) {
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 16, 16, 8, 0, nullptr, 4, nullptr, 0), 1);
    Fill(b.get());
    uint8_t buf[16];
    EXPECT_EQ(PutBitmapRow(b.get(), buf, 2, 0), 0);
    EXPECT_EQ(GetBitmapRow(b.get(), buf, 15, 16), 16);
    EXPECT_EQ(buf[15], Expected(15, 15));
}

TEST(LineAccess, ColumnOffsetsByDepth) {
    struct Case {
        int32_t bits;
        uint32_t pixel;
        uint32_t byte;
    };
    // The byte is pixel * bits / 8, rounded down: 12 bits at pixel 3 is 36 / 8 = 4, and 2 bits at
    // pixel 7 is 14 / 8 = 1. Pixels that start inside a byte thus give the byte holding their
    // first bit.
    const Case cases[] = {{1, 9, 1}, {12, 3, 4}, {4, 5, 2},  {2, 7, 1},  {3, 8, 3},  {5, 8, 5}, {6, 4, 3},
                          {7, 8, 7}, {16, 3, 6}, {24, 2, 6}, {32, 2, 8}, {48, 1, 6}, {64, 1, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(PixelsToBytes(c.bits, c.pixel), c.byte) << c.bits;
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 16, 2, c.bits, 1, nullptr, 4, nullptr, 0), 1);
        std::vector<uint8_t> line(b->bytesPerLine);
        // Each byte holds its own index, so the single byte read below is itself the offset that
        // was used. The longest line is 16 * 8 = 128 bytes, so no value repeats.
        for (uint32_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 1, b->bytesPerLine), (int32_t)b->bytesPerLine);
        uint8_t got = 0xFF;
        ASSERT_EQ(GetBitmapRowCol(b.get(), &got, 1, c.pixel, 1), 1);
        EXPECT_EQ(got, c.byte) << c.bits;
    }
}

TEST(PixelBytes, CopiesTheBytesThatHoldOnePixel) {
    struct Case {
        int32_t bits;
        int32_t column;
        uint32_t bytes;
    };
    // The byte count is the number of bytes the pixel touches, not its size rounded up. At 5 bits,
    // column 0 covers bits 0 to 4 in one byte, while column 1 covers bits 5 to 9 and needs two.
    const Case cases[] = {{5, 0, 1},  {5, 1, 2},  {3, 2, 2},  {1, 13, 1}, {12, 1, 2},
                          {24, 3, 3}, {32, 1, 4}, {48, 1, 6}, {64, 2, 8}, {8, 9, 1}};
    for (uint32_t kind : kKinds) {
        for (const Case& c : cases) {
            TestBitmap b;
            ASSERT_EQ(CreateBitmap(b.get(), 164, kind, 15, 3, c.bits, 1, nullptr, 4, nullptr, 0), 1);
            std::vector<uint8_t> line(b->bytesPerLine);
            for (uint32_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(0xA0 + i);
            ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 2, b->bytesPerLine), (int32_t)b->bytesPerLine);
            // One byte more than the widest pixel, so there is always a zero byte after the copied
            // ones to show that nothing extra was written.
            uint8_t out[9];
            memset(out, 0, sizeof(out));
            ASSERT_EQ(GetPixelBytes(b.get(), out, 2, c.column), 1);
            const uint32_t at = PixelsToBytes(c.bits, c.column);
            // The highest value compared is 0xA0 + 16 + 7 = 0xB7, for 64 bits at column 2, so the
            // sum does not need the wrap to a byte that the fill applies.
            for (uint32_t i = 0; i < c.bytes; ++i) EXPECT_EQ(out[i], 0xA0 + at + i) << c.bits;
            EXPECT_EQ(out[c.bytes], 0) << "bits " << c.bits << " col " << c.column;
            EXPECT_EQ(GetPixelBytes(b.get(), out, 3, 0), VS_INVALID_PARAM);
            EXPECT_EQ(GetPixelBytes(b.get(), out, 0, 15), VS_INVALID_PARAM);
            EXPECT_EQ(GetPixelBytes(b.get(), out, 0, -1), VS_INVALID_PARAM);
        }
    }
}

// The bytes of a pixel of a bitmap in a temporary file that cannot be read
// whole (a file that fails, or one shorter than the lines) are a failed
// read: -7, not a pixel made of whatever the output held.
TEST(PixelBytes, AFileThatCannotGiveThePixelIsAFailedRead) {
    for (const bool writeOnly : {true, false})
        for (const int32_t bits : {8, 24, 64}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << (writeOnly ? "write-only" : "empty") << " file");
            TestBitmap b;
            ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 15, 3, bits, 1, nullptr, 4, nullptr, 0), 1);
            // Declared after b and so destroyed before it. Ready is asserted first, so that a file
            // that could not be set up is not mistaken for the expected read error.
            SwappedFile file(b.get(), writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
            ASSERT_TRUE(file.Ready());
            uint8_t out[8] = {};
            EXPECT_EQ(GetPixelBytes(b.get(), out, 2, 5), VS_READ_ERROR);
        }
}

TEST(RunLengthExchange, RoundTripOnEveryStorage) {
    for (uint32_t kind : {BMT_CONVENTIONAL, BMT_DISK, BMT_COMPRESSED}) {
        SCOPED_TRACE(kind);
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, kind, 20, 3, 1, 0, nullptr, 4, nullptr, 0), 1);
        // Line 0: 3 zeros, 5 ones, 12 zeros; line 1: starts with ones; line 2: all zero.
        uint8_t area[64];
        uint8_t* p = area;
        // Appends one line in exchange form: a 4-byte count of runs, then 16-bit lengths that
        // alternate between zeros and ones, zeros first. A line starting with ones therefore opens
        // with a run of 0. Lines follow each other unpadded (the second starts at byte 10), so the
        // values are copied with memcpy rather than stored through wider pointers.
        auto line = [&](std::initializer_list<uint16_t> runs) {
            const uint32_t n = static_cast<uint32_t>(runs.size());
            memcpy(p, &n, 4);
            uint32_t k = 0;
            for (uint16_t v : runs) memcpy(p + 4 + 2 * k++, &v, 2);
            p += 4 + 2 * n;
        };
        line({3, 5, 12});
        line({0, 4, 16});
        line({20});
        ASSERT_EQ(PutBitmapRowsCompressed(b.get(), nullptr, area, 0, 3), 1);
        uint8_t raw[4];
        ASSERT_EQ(GetBitmapRow(b.get(), raw, 0, 3), 3);
        // The leftmost pixel is the highest bit: 3 zeros and 5 ones give 00011111.
        EXPECT_EQ(raw[0], 0x1F);
        EXPECT_EQ(raw[1], 0x00);
        ASSERT_EQ(GetBitmapRow(b.get(), raw, 1, 1), 1);
        EXPECT_EQ(raw[0], 0xF0);

        uint8_t back[64];
        memset(back, 0xEE, sizeof(back));
        ASSERT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, back, 0, 10), 1);  // clamped to 3 lines
        EXPECT_EQ(memcmp(back, area, static_cast<size_t>(p - area)), 0);
        EXPECT_EQ(back[p - area], 0xEE);  // nothing past the last line
        // First line at the height: nothing to do.
        EXPECT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, back, 3, 1), 1);
        EXPECT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, back, 4, 1), VS_INVALID_PARAM);

        // One range of one line, leaving the pixels beside it alone.
        uint8_t runs[8];
        const uint32_t count = 2;
        const uint16_t r0 = 0, r1 = 2;
        memcpy(runs, &count, 4);
        memcpy(runs + 4, &r0, 2);
        memcpy(runs + 6, &r1, 2);
        // Pixels 10 and 11 become ones, which are bits 0x20 and 0x10 of byte 1. Byte 0 must keep
        // its 0x1F. The answer is the number of pixels, not of bytes or runs.
        ASSERT_EQ(PutCompressedRow(b.get(), nullptr, runs, 0, 10, 2), 2);
        ASSERT_EQ(GetBitmapRow(b.get(), raw, 0, 3), 3);
        EXPECT_EQ(raw[0], 0x1F);
        EXPECT_EQ(raw[1], 0x30);
        uint8_t one[16];
        ASSERT_EQ(GetCompressedRow(b.get(), nullptr, one, 0, 2, 6), 6);
        uint32_t n;
        memcpy(&n, one, 4);
        ASSERT_EQ(n, 2u);  // pixels 2..7: one zero, five ones
        uint16_t a, c;
        memcpy(&a, one + 4, 2);
        memcpy(&c, one + 6, 2);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(c, 5);
        // 19 + 2 and, in the next call, 10 + 11 both end at 21, one past the width of 20.
        EXPECT_EQ(PutCompressedRow(b.get(), nullptr, runs, 0, 19, 2), VS_INVALID_PARAM);
        EXPECT_EQ(GetCompressedRow(b.get(), nullptr, one, 2, 10, 11), VS_INVALID_PARAM);
    }
    TestBitmap gray;
    ASSERT_EQ(CreateBitmap(gray.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    uint8_t area[64];
    // The exchange takes 1-bit bitmaps only, so an 8-bit one is refused.
    EXPECT_EQ(GetBitmapRowsCompressed(gray.get(), nullptr, area, 0, 1), VS_INVALID_BPP);
}

// A run longer than 65535 is closed where the next byte's run would take it
// past 65535, and a 0-length run of the other colour joins the pieces.
TEST(RunLengthExchange, LongRunsCloseAtTheLastWholeByteBelowTheLimit) {
    // 65528 is 8191 whole bytes, and 8 more would pass 65535. From pixel 3 the first byte gives
    // only 5 pixels, so the piece closes at 5 + 8 * 8191 = 65533. Run-length storage instead trims
    // its stored 65528 by 3, giving 65525, and keeps the following 4472 whole.
    const struct {
        const char* what;
        int32_t width;
        uint32_t ones, onesEnd;  // pixels [ones, onesEnd) are 1
        uint32_t first;          // exchange range from this pixel to the end of the line
        std::vector<uint16_t> runs;
        // A range read of run-length lines joins the stored runs: the piece
        // closes where the next stored run would take it past 65535.
        std::vector<uint16_t> storedRuns;
    } rows[] = {
        {"70000 zeros", 70000, 0, 0, 0, {65528, 0, 4472}, {65528, 0, 4472}},
        {"70000 ones", 70000, 0, 70000, 0, {0, 65528, 0, 4472}, {0, 65528, 0, 4472}},
        {"65540 zeros, then ones", 65600, 65540, 65600, 0, {65528, 0, 12, 60}, {65528, 0, 12, 60}},
        {"65535 zeros and a one", 65536, 65535, 65536, 0, {65535, 1}, {65535, 1}},
        {"69997 zeros from pixel 3", 70000, 0, 0, 3, {65533, 0, 4464}, {65525, 0, 4472}},
    };
    for (const auto& r : rows)
        for (uint32_t kind : {BMT_CONVENTIONAL, BMT_COMPRESSED}) {
            SCOPED_TRACE(testing::Message() << r.what << ", memory type " << kind);
            TestBitmap b;
            ASSERT_EQ(CreateBitmap(b.get(), 164, kind, r.width, 1, 1, 0, nullptr, 4, nullptr, 0), 1);
            std::vector<uint8_t> line(b->bytesPerLine, 0);
            for (uint32_t x = r.ones; x < r.onesEnd; ++x) line[x >> 3] |= uint8_t(0x80 >> (x & 7));
            ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 0, b->bytesPerLine), (int32_t)b->bytesPerLine);
            std::vector<uint8_t> out(64, 0xEE);
            const uint32_t pixels = uint32_t(r.width) - r.first;
            if (r.first == 0)
                ASSERT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, out.data(), 0, 1), 1);
            else
                ASSERT_EQ(GetCompressedRow(b.get(), nullptr, out.data(), 0, r.first, pixels), (int32_t)pixels);
            uint32_t n;
            memcpy(&n, out.data(), 4);
            ASSERT_EQ(n, r.runs.size());
            std::vector<uint16_t> runs(n);
            memcpy(runs.data(), out.data() + 4, 2 * n);
            EXPECT_EQ(runs, kind == BMT_COMPRESSED ? r.storedRuns : r.runs);
            if (r.first != 0) continue;
            // The runs write back every pixel.
            std::vector<uint8_t> blank(b->bytesPerLine, 0x55), back(b->bytesPerLine);
            // Overwrites the line with a mixed pattern first, so pixels that the runs fail to
            // write cannot pass by still holding their old values.
            ASSERT_EQ(PutBitmapRow(b.get(), blank.data(), 0, b->bytesPerLine), (int32_t)b->bytesPerLine);
            ASSERT_EQ(PutBitmapRowsCompressed(b.get(), nullptr, out.data(), 0, 1), 1);
            ASSERT_EQ(GetBitmapRow(b.get(), back.data(), 0, b->bytesPerLine), (int32_t)b->bytesPerLine);
            const uint32_t whole = uint32_t(r.width) / 8;
            // Every width in the table is a multiple of 8, so this compares all pixels. The
            // padding after them, 2 bytes at width 70000, is left out.
            EXPECT_TRUE(std::equal(line.begin(), line.begin() + whole, back.begin()));
        }
}

TEST(RunLengthExchange, WorkLineIsReleasedOnFailure) {
    SeamGuard seam;
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 16, 2, 1, 0, nullptr, 4, nullptr, 0), 1);
    uint8_t area[32] = {};
    // Counted after the bitmap exists, so its own resources are in both counts and only something
    // left behind by the two failing calls can make them differ.
    const LiveCounts before = LiveCounts::Now();
    KernelSeamFailNth(SEAM_HEAP, 1);
    EXPECT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, area, 0, 2), VS_NO_MEMORY);
    uint8_t* data = b->data;
    b->data = nullptr;  // line writes fail: the work line must still go
    EXPECT_EQ(PutBitmapRowsCompressed(b.get(), nullptr, area, 0, 2), VS_INVALID_BITMAP);
    b->data = data;
    EXPECT_EQ(LiveCounts::Now(), before);
}
