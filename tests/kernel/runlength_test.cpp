// Run-length 1-bit line storage: the store and its heap, range, span,
// column and exchange transfers, mirroring, shifted copies and the public
// exchange calls, checked against runs written out by hand and against the
// pixel model.
#include "test_util.h"
#include "tests/support/pixel_model.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using Runs = std::vector<uint16_t>;

// One exchange line of the given runs.
std::vector<uint8_t> Exchange(const Runs& runs) {
    std::vector<uint8_t> line(4 + 2 * runs.size());
    const uint32_t n = (uint32_t)runs.size();
    memcpy(line.data(), &n, 4);
    if (n) memcpy(line.data() + 4, runs.data(), 2 * n);
    return line;
}

// The runs of exchange line k of an area.
Runs ExchangeRuns(const uint8_t* area, uint32_t k = 0) {
    for (; k; --k) {
        uint32_t n;
        memcpy(&n, area, 4);
        area += 4 + 2 * n;
    }
    uint32_t n;
    memcpy(&n, area, 4);
    Runs r(n);
    if (n) memcpy(r.data(), area + 4, 2 * n);
    return r;
}

// The stored runs of a line as GetBitmapRowsCompressed gives them.
Runs StoredRuns(BitmapRecord* b, int32_t line) {
    std::vector<uint8_t> out(4 + 2 * (b->width + 16));
    EXPECT_EQ(GetBitmapRowsCompressed(b, nullptr, out.data(), line, 1), 1);
    return ExchangeRuns(out.data());
}

RunLengthLineStore* Store(BitmapRecord* b) { return reinterpret_cast<RunLengthLineStore*>(b->data); }

uint32_t HeapSize(BitmapRecord* b) { return reinterpret_cast<OffsetHeapHead*>(Store(b)->heap)->size; }

int32_t MakeRuns(BitmapRecord* b, int32_t width, int32_t height) {
    return CreateBitmap(b, 164, BMT_COMPRESSED, width, height, 1, 0, nullptr, 4, nullptr, 0);
}

void PutRuns(BitmapRecord* b, int32_t line, const Runs& runs) {
    const std::vector<uint8_t> l = Exchange(runs);
    ASSERT_EQ(PutBitmapRowsCompressed(b, nullptr, l.data(), line, 1), 1);
}

// Packed bits of a line given as a string of '0' and '1'.
std::vector<uint8_t> Bits(const char* s, size_t bytes) {
    std::vector<uint8_t> v(bytes, 0);
    for (size_t i = 0; s[i]; ++i)
        if (s[i] == '1') v[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return v;
}

}  // namespace

TEST(RunLengthStore, AllocationAndNeverWrittenLines) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 15, 4), 1);
    EXPECT_EQ(b->flags, BF_ALLOCATED | BF_MEMORY | BF_RUNLENGTH);
    EXPECT_EQ(b->storageHandle, 0u);
    EXPECT_EQ(b->dataSize, HeapSize(b.get()));
    EXPECT_EQ(HeapSize(b.get()), 262144u);
    // A line never written is all 0 bits and copies out as one run of the width.
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(GetBitmapRow(b.get(), bytes, 2, 4), 4);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(StoredRuns(b.get(), 2), (Runs{15}));
    uint8_t px = 0xEE;
    EXPECT_EQ(GetPixelBytes(b.get(), &px, 1, 13), 1);
    EXPECT_EQ(px, 0);
    // Pixel 13 of a width-15 line: the byte of pixels 8 to 14.
    PutRuns(b.get(), 1, {9, 2, 2, 2});  // ones at 9, 10, 13, 14
    EXPECT_EQ(GetPixelBytes(b.get(), &px, 1, 13), 1);
    EXPECT_EQ(px, 0x66);
    // A large page starts with a 4 MB heap; 512 on other depths is refused.
    TestBitmap big;
    ASSERT_EQ(MakeRuns(big.get(), 20000, 1000), 1);
    EXPECT_EQ(HeapSize(big.get()), 4194304u);
    TestBitmap gray;
    ASSERT_EQ(InitBitmapHandle(gray.get(), 164, 10, 10, 8), 1);
    EXPECT_EQ(AllocateBitmap(gray.get(), BMT_COMPRESSED), VS_INVALID_PARAM);
}

// Range writes replace only the pixels of the range, encoded a byte at a
// time; a line starting with a 1-bit starts with a run of 0.
TEST(RunLengthStore, RangeWritesAndTheirRuns) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 16, 2), 1);
    PutRuns(b.get(), 0, {16});
    const uint8_t ones = 0xFF, zeros = 0;
    ASSERT_EQ(PutBitmapRowCol(b.get(), &ones, 0, 8, 1), 1);  // pixels 8..15
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{8, 8}));
    ASSERT_EQ(PutBitmapRowCol(b.get(), &zeros, 0, 8, 1), 1);
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{16}));
    const std::vector<uint8_t> line = Bits("1100000000000011", 4);
    ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 1, 4), 4);
    EXPECT_EQ(StoredRuns(b.get(), 1), (Runs{0, 2, 12, 2}));
    EXPECT_EQ(b->dataSize, HeapSize(b.get()));
    // A write of more bytes than the line holds goes on into the next line.
    const std::vector<uint8_t> two = Bits("00000000000000001111000000000000", 8);
    ASSERT_EQ(PutBitmapRow(b.get(), two.data(), 0, 4), 4);
    ASSERT_EQ(PutBitmapRow(b.get(), two.data() + 2, 1, 2), 2);
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{16}));
    EXPECT_EQ(StoredRuns(b.get(), 1), (Runs{0, 4, 12}));
    // Across lines in one call, from a byte inside the first line: the rest
    // of line 0 (its byte 1 and the two padding bytes), then line 1.
    const std::vector<uint8_t> across = Bits(
        "10000001"
        "11111111"
        "11111111"
        "11110000"
        "00000011",
        5);
    ASSERT_EQ(PutBitmapRowCol(b.get(), across.data(), 0, 8, 5), 5);
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{8, 1, 6, 1}));
    EXPECT_EQ(StoredRuns(b.get(), 1), (Runs{0, 4, 10, 2}));
    uint8_t back[6] = {};
    ASSERT_EQ(GetBitmapRowCol(b.get(), back, 0, 9, 5), 5);
    EXPECT_EQ(back[0], 0x81);
    EXPECT_EQ(back[1], 0);  // the padding of line 0 reads as 0
    EXPECT_EQ(back[2], 0);
    EXPECT_EQ(back[3], 0xF0);
    EXPECT_EQ(back[4], 0x03);
    EXPECT_EQ(GetBitmapRowCol(b.get(), back, 0, 16, 1), VS_INVALID_PARAM);
}

// Span writes keep the stored pixels outside the spans and work on the
// runs; the data size follows the heap.
TEST(RunLengthStore, SpanWritesAgainstThePlainLine) {
    const std::vector<std::vector<uint32_t>> spanSets = {
        {3, 13}, {8, 16}, {2, 5}, {0, 70}, {5, 9, 20, 33, 40, 41}, {30, 40, 1, 6, 4, 12}, {60, 200}};
    for (uint32_t x : {0u, 8u, 16u}) {
        for (const auto& spans : spanSets) {
            SCOPED_TRACE(testing::Message() << "x offset " << x << ", first span " << spans[0]);
            TestBitmap runs, plain;
            ASSERT_EQ(MakeRuns(runs.get(), 70, 1), 1);
            ASSERT_EQ(CreateBitmap(plain.get(), 164, 1, 70, 1, 1, 0, nullptr, 4, nullptr, 0), 1);
            model::Image im = model::Pattern(70, 1, 1, x + spans[0]);
            model::Write(runs.get(), im);
            model::Write(plain.get(), im);
            std::vector<uint8_t> colour(16);
            for (size_t i = 0; i < colour.size(); ++i) colour[i] = (uint8_t)(0x5A ^ (i * 29));
            ASSERT_EQ(PutRowSpans(runs.get(), colour.data(), 0, x, spans.data(), (uint32_t)spans.size(), 0), 1);
            ASSERT_EQ(PutRowSpans(plain.get(), colour.data(), 0, x, spans.data(), (uint32_t)spans.size(), 0), 1);
            EXPECT_TRUE(model::Read(runs.get()) == model::Read(plain.get()));
            EXPECT_EQ(runs->dataSize, HeapSize(runs.get()));
        }
    }
}

// Column writes take one byte (8 pixels) per line at the column rounded
// down to 8, of which only the pixels inside the width count.
TEST(RunLengthStore, ColumnWrites) {
    TestBitmap runs, plain;
    ASSERT_EQ(MakeRuns(runs.get(), 13, 5), 1);
    ASSERT_EQ(CreateBitmap(plain.get(), 164, 1, 13, 5, 1, 0, nullptr, 4, nullptr, 0), 1);
    const uint8_t column[5] = {0xFF, 0x81, 0x0F, 0xA5, 0x3C};
    for (int32_t bottomUp : {0, 1}) {
        ASSERT_EQ(PutBitmapColumn(runs.get(), column, 11, 5, bottomUp), 1);
        ASSERT_EQ(PutBitmapColumn(plain.get(), column, 11, 5, bottomUp), 1);
        EXPECT_TRUE(model::Read(runs.get()) == model::Read(plain.get()));
        ASSERT_EQ(PutBitmapColumn(runs.get(), column, 2, 3, bottomUp), 1);
        ASSERT_EQ(PutBitmapColumn(plain.get(), column, 2, 3, bottomUp), 1);
        EXPECT_TRUE(model::Read(runs.get()) == model::Read(plain.get()));
    }
    EXPECT_EQ(runs->dataSize, HeapSize(runs.get()));
}

// Mirrors, shifted copies and the exchange calls on the runs.
TEST(RunLengthStore, MirrorsAndShiftedCopies) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 8, 3), 1);
    PutRuns(b.get(), 0, {0, 3, 5});
    PutRuns(b.get(), 1, {2, 3, 3});
    ASSERT_EQ(ReverseCompressedLine(b.get(), 0), 1);
    ASSERT_EQ(ReverseCompressedLine(b.get(), 1), 1);
    ASSERT_EQ(ReverseCompressedLine(b.get(), 2), 1);  // no runs: nothing to do
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{5, 3}));
    EXPECT_EQ(StoredRuns(b.get(), 1), (Runs{3, 3, 2}));
    EXPECT_EQ(Store(b.get())->lines[2].block, 0u);
    TestBitmap five;
    ASSERT_EQ(MakeRuns(five.get(), 5, 1), 1);
    PutRuns(five.get(), 0, {2, 3});
    ASSERT_EQ(ReverseCompressedLine(five.get(), 0), 1);
    EXPECT_EQ(StoredRuns(five.get(), 0), (Runs{0, 3, 2}));
    EXPECT_EQ(ReverseCompressedLine(five.get(), 1), VS_INVALID_PARAM);

    // Shift 3 with fill 1 of [4, 2] into a line 4 pixels wider.
    TestBitmap src, wide;
    ASSERT_EQ(MakeRuns(src.get(), 6, 1), 1);
    ASSERT_EQ(MakeRuns(wide.get(), 10, 1), 1);
    PutRuns(src.get(), 0, {4, 2});
    ASSERT_EQ(CopyCompressedLineShifted(wide.get(), src.get(), 0, 3, 1), 1);
    EXPECT_EQ(StoredRuns(wide.get(), 0), (Runs{0, 3, 4, 3}));
    ASSERT_EQ(CopyCompressedLineShifted(wide.get(), src.get(), 0, 2, 0), 1);
    EXPECT_EQ(StoredRuns(wide.get(), 0), (Runs{6, 2, 2}));
    EXPECT_EQ(CopyCompressedLineShifted(wide.get(), src.get(), 0, 5, 0), VS_INVALID_PARAM);

    // The exchange calls on lines in memory.
    std::vector<uint8_t> area;
    for (const Runs& r : {Runs{0, 3, 5}, Runs{2, 3, 3}, Runs{8}})
        for (uint8_t byte : Exchange(r)) area.push_back(byte);
    std::vector<uint8_t> out(area.size() + 8, 0xEE);
    ASSERT_EQ(MirrorCompressedLines(area.data(), out.data(), 3), 1);
    EXPECT_EQ(ExchangeRuns(out.data(), 0), (Runs{5, 3}));
    EXPECT_EQ(ExchangeRuns(out.data(), 1), (Runs{3, 3, 2}));
    EXPECT_EQ(ExchangeRuns(out.data(), 2), (Runs{8}));
    ASSERT_EQ(ReverseCompressedLineOrder(area.data(), out.data(), 3), 1);
    EXPECT_EQ(ExchangeRuns(out.data(), 0), (Runs{8}));
    EXPECT_EQ(ExchangeRuns(out.data(), 1), (Runs{2, 3, 3}));
    EXPECT_EQ(ExchangeRuns(out.data(), 2), (Runs{0, 3, 5}));
    uint8_t rows[12] = {};
    ASSERT_EQ(ExpandCompressedLines(area.data(), rows, 8, 3), 1);
    EXPECT_EQ(rows[0], 0xE0);
    EXPECT_EQ(rows[4], 0x38);
    EXPECT_EQ(rows[8], 0x00);
    std::vector<uint8_t> encoded(64);
    ASSERT_EQ(EncodeCompressedLines(encoded.data(), rows, 8, 3), 1);
    EXPECT_EQ(memcmp(encoded.data(), area.data(), area.size()), 0);
    uint8_t bits[2] = {0x0F, 0xF0};
    ASSERT_EQ(EncodeCompressedLine(encoded.data(), bits, 3, 10), 10);
    EXPECT_EQ(ExchangeRuns(encoded.data()), (Runs{1, 8, 1}));
    EXPECT_EQ(bits[0], 0x0F);  // the first byte is as it was
    uint8_t some[2] = {0xFF, 0xFF};
    ASSERT_EQ(ExpandCompressedLine(Exchange({2, 3, 3}).data(), some, 1, 6), 1);
    EXPECT_EQ(some[0], 0x73);  // pixels 1..6: 0, 1, 1, 1, 0, 0, then the two bits kept
    EXPECT_EQ(some[1], 0xFF);
    EXPECT_EQ(EncodeCompressedLine(encoded.data(), bits, 8, 1), VS_INVALID_PARAM);
    EXPECT_EQ(ExpandCompressedLine(nullptr, some, 0, 1), VS_INVALID_PARAM);
}

// The heap: the data size follows it after every change; compaction gives
// back a free tail of 129 bytes or more and keeps 128; a reservation sizes
// the free tail.
TEST(RunLengthStore, HeapCompactionAndReservation) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 64, 4), 1);
    EXPECT_EQ(CompactCompressedStorage(b.get()), 1);
    const uint32_t compact = HeapSize(b.get());
    EXPECT_LT(compact, 400u);
    EXPECT_EQ(b->dataSize, compact);
    EXPECT_EQ(CompactCompressedStorage(b.get()), 0) << "128 bytes left: nothing to give back";
    // Lines still go in: the heap grows again by steps of 256 KB.
    model::Image im = model::Pattern(64, 4, 1, 5);
    model::Write(b.get(), im);
    EXPECT_TRUE(model::Read(b.get()) == im);
    EXPECT_EQ(HeapSize(b.get()) % 262144, 0u);
    EXPECT_EQ(b->dataSize, HeapSize(b.get()));
    ASSERT_EQ(ReserveCompressedStorage(b.get(), 600000), 1);
    EXPECT_EQ(HeapSize(b.get()), 786432u);
    ASSERT_EQ(ReserveCompressedStorage(b.get(), 1000), 1);
    EXPECT_EQ(HeapSize(b.get()), 262144u) << "a reservation also trims a larger free tail";
    EXPECT_TRUE(model::Read(b.get()) == im);
    // Reservations past what a heap can hold are refused and change nothing,
    // also where the heap's new size would pass 4 GB.
    const uint32_t last = reinterpret_cast<OffsetHeapHead*>(Store(b.get())->heap)->last;
    for (uint32_t bytes : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFF00u, 0xFFFFFFFFu - 200, 0xFFFFFFFFu, ~last - 1000}) {
        EXPECT_EQ(ReserveCompressedStorage(b.get(), bytes), 0) << bytes;
        EXPECT_EQ(HeapSize(b.get()), 262144u) << bytes;
        EXPECT_EQ(b->dataSize, 262144u) << bytes;
        EXPECT_TRUE(model::Read(b.get()) == im) << bytes;
    }
    model::Write(b.get(), model::Pattern(64, 4, 1, 6));
    EXPECT_TRUE(model::Read(b.get()) == model::Pattern(64, 4, 1, 6));
    model::Write(b.get(), im);
    // Data size recomputed from the line table: the runs' bytes.
    uint32_t runs = 0;
    for (int32_t y = 0; y < 4; ++y) runs += 2 * (uint32_t)StoredRuns(b.get(), y).size();
    ASSERT_EQ(RecomputeDataSize(b.get()), 1);
    EXPECT_EQ(b->dataSize, runs);
    TestBitmap plain;
    ASSERT_EQ(CreateBitmap(plain.get(), 164, 1, 8, 8, 1, 0, nullptr, 4, nullptr, 0), 1);
    EXPECT_EQ(CompactCompressedStorage(plain.get()), VS_INVALID_PARAM);
    EXPECT_EQ(ReserveCompressedStorage(plain.get(), 10), VS_INVALID_PARAM);
    EXPECT_EQ(CompactCompressedStorage(nullptr), VS_INVALID_PARAM);
}

// Height changes free the lines past the new height; lines added read as 0.
TEST(RunLengthStore, HeightChanges) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 40, 6), 1);
    const model::Image im = model::Pattern(40, 6, 1, 9);
    model::Write(b.get(), im);
    ASSERT_EQ(SetBitmapHeight(b.get(), 3), 1);
    EXPECT_EQ(b->height, 3);
    ASSERT_EQ(SetBitmapHeight(b.get(), 9), 1);
    const model::Image got = model::Read(b.get());
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(got.at(x, y), y < 3 ? im.at(x, y) : 0u) << x << "," << y;
    EXPECT_EQ(b->dataSize, HeapSize(b.get()));
}

// A tall page written line by line: the heap may move at every growth, so
// the bytes it holds summed over its growths must stay in proportion to its
// final size (steps of a fixed size made a page of millions of short lines
// take minutes). The lines read back as written.
TEST(RunLengthStore, TallPagesGrowTheHeapInProportion) {
    TestBitmap b;
    constexpr int32_t kWidth = 37, kHeight = 600000;
    ASSERT_EQ(MakeRuns(b.get(), kWidth, kHeight), 1);
    uint64_t moved = 0;
    uint32_t size = HeapSize(b.get()), growths = 0;
    uint8_t line[8] = {};
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint32_t v = uint32_t(y) * 2654435761u;
        memcpy(line, &v, 4);
        line[4] = uint8_t(y);
        ASSERT_EQ(PutBitmapRow(b.get(), line, y, 5), 5);
        if (HeapSize(b.get()) != size) {
            size = HeapSize(b.get());
            moved += size;
            ++growths;
        }
    }
    EXPECT_EQ(size % 262144, 0u);
    EXPECT_EQ(b->dataSize, size);
    EXPECT_GT(growths, 0u);
    EXPECT_LE(moved, 12ull * size) << growths << " growths to " << size << " bytes";
    for (int32_t y : {0, 1, 4097, kHeight / 2, kHeight - 1}) {
        uint8_t back[8] = {};
        ASSERT_EQ(GetBitmapRow(b.get(), back, y, 5), 5);
        const uint32_t v = uint32_t(y) * 2654435761u;
        EXPECT_EQ(memcmp(back, &v, 4), 0) << y;
        EXPECT_EQ(back[4], uint8_t(uint8_t(y) & 0xF8)) << y;  // the last byte holds 5 pixels
    }
}

// Wide lines: runs of more than 65535 pixels are split, and the all-0 line
// of a never-written wide line is made of pieces.
TEST(RunLengthStore, WideLines) {
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), 140000, 2), 1);
    EXPECT_EQ(StoredRuns(b.get(), 0), (Runs{65535, 0, 65535, 0, 8930}));
    std::vector<uint8_t> line(b->bytesPerLine, 0xFF);
    ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 1, b->bytesPerLine), (int32_t)b->bytesPerLine);
    EXPECT_EQ(StoredRuns(b.get(), 1), (Runs{0, 65528, 0, 65528, 0, 8944}));
    ASSERT_EQ(ReverseCompressedLine(b.get(), 1), 1);
    std::vector<uint8_t> back(b->bytesPerLine);
    ASSERT_EQ(GetBitmapRow(b.get(), back.data(), 1, b->bytesPerLine), (int32_t)b->bytesPerLine);
    EXPECT_EQ(back, line);
}

// A write that cannot have the heap it needs leaves the line as it was and
// the data size equal to the heap's: span, range, whole-line and exchange
// writes, mirrors and shifted copies alike.
TEST(RunLengthStore, WritesThatCannotGrowTheHeapLeaveTheLineAsItWas) {
    SeamGuard seam;
    // Lines of single-pixel runs fill most of the first 256 KB.
    const int32_t width = 4000, height = 60;
    TestBitmap b;
    ASSERT_EQ(MakeRuns(b.get(), width, height), 1);
    std::vector<uint8_t> striped(b->bytesPerLine, 0xAA), blank(b->bytesPerLine, 0);
    for (int32_t y = 0; y < height; ++y)
        ASSERT_EQ(PutBitmapRow(b.get(), (y % 2 ? striped : blank).data(), y, b->bytesPerLine),
                  (int32_t)b->bytesPerLine);
    ASSERT_EQ(HeapSize(b.get()), 262144u);
    const model::Image before = model::Read(b.get());
    const uint32_t spans[] = {0, (uint32_t)width};
    const std::vector<uint8_t> stripedRuns = [&] {
        std::vector<uint8_t> out(4 + 2 * (width + 8));
        EncodeCompressedLine(out.data(), striped.data(), 0, (uint32_t)width);
        return out;
    }();
    struct Write {
        const char* what;
        std::function<int32_t(int32_t line)> call;
    };
    const Write writes[] = {
        {"span", [&](int32_t y) { return PutRowSpans(b.get(), striped.data(), y, 0, spans, 2, 0); }},
        {"whole line", [&](int32_t y) { return PutBitmapRow(b.get(), striped.data(), y, b->bytesPerLine); }},
        {"range", [&](int32_t y) { return PutBitmapRowCol(b.get(), striped.data(), y, 800, 200); }},
        {"exchange line",
         [&](int32_t y) { return PutBitmapRowsCompressed(b.get(), nullptr, stripedRuns.data(), y, 1); }},
        {"range of runs",
         [&](int32_t y) { return PutCompressedRow(b.get(), nullptr, stripedRuns.data(), y, 0, (uint32_t)width); }},
    };
    const LiveCounts live = LiveCounts::Now();
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        KernelSeamFailAll(SEAM_GLOBAL, true);
        // Even lines hold one run: every one of them needs a larger block.
        int32_t failed = 0;
        for (int32_t y = 0; y < height; y += 2) {
            const int32_t rc = w.call(y);
            EXPECT_EQ(b->dataSize, HeapSize(b.get()));
            if (rc == VS_NO_MEMORY) ++failed;
        }
        KernelSeamFailAll(SEAM_GLOBAL, false);
        EXPECT_GT(failed, 0);
        // The lines that failed are as they were; the ones that fit hold the stripes.
        const model::Image now = model::Read(b.get());
        for (int32_t y = 0; y < height; ++y) {
            const std::vector<uint8_t> stored = model::StoredLine(b.get(), y);
            const bool isBlank = std::all_of(stored.begin(), stored.begin() + width / 8, [](uint8_t v) { return !v; });
            if (y % 2 == 0 && !isBlank) continue;
            for (int32_t x = 0; x < width; ++x) ASSERT_EQ(now.at(x, y), before.at(x, y)) << x << "," << y;
        }
        // Put the blank lines back for the next kind of write.
        for (int32_t y = 0; y < height; y += 2)
            ASSERT_EQ(PutBitmapRow(b.get(), blank.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
    }
    EXPECT_EQ(LiveCounts::Now(), live);
}

// Every failed allocation of a run-length store's making leaves nothing
// behind; copies between run-length bitmaps travel as runs.
TEST(RunLengthStore, FailedAllocationsAndCopies) {
    SeamGuard seam;
    bool made = false;
    for (int32_t n = 1; n <= 8 && !made; ++n) {
        const LiveCounts before = LiveCounts::Now();
        {
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, 70000, 3, 1), 1);
            KernelSeamFailNth(SEAM_GLOBAL, n);
            const int32_t rc = AllocateBitmap(b.get(), BMT_COMPRESSED);
            KernelSeamReset();
            made = rc == 1;
            if (!made) {
                EXPECT_EQ(rc, VS_NO_MEMORY);
                EXPECT_EQ(b->flags, 0u);
                EXPECT_EQ(b->byteTable, nullptr);
            }
        }
        EXPECT_EQ(LiveCounts::Now(), before) << "allocation " << n;
    }
    EXPECT_TRUE(made);
    TestBitmap src, copy;
    ASSERT_EQ(MakeRuns(src.get(), 50, 7), 1);
    const model::Image im = model::Pattern(50, 7, 1, 2);
    model::Write(src.get(), im);
    ASSERT_EQ(CopyBitmap(copy.get(), src.get(), 164), 1);
    EXPECT_NE(copy->flags & BF_RUNLENGTH, 0u);
    for (int32_t y = 0; y < 7; ++y) EXPECT_EQ(StoredRuns(copy.get(), y), StoredRuns(src.get(), y)) << y;
}
