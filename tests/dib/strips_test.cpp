// Compressed strips through the CMP and FAX modules beside the program: the
// strip cache, line, pixel, column and span access, height changes, failures
// of the codecs' memory, and JPEG data in device-independent bitmaps.
#include <gtest/gtest.h>

#include "dib_builder.h"
#include "kernel/kernel.h"
#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"

#include <cstring>
#include <functional>

#include "golden/jpeg_golden.inc"

namespace {

using model::Bitmap;

StripCodecStore* Store(BitmapRecord* b) { return reinterpret_cast<StripCodecStore*>(b->data); }

int32_t MakeStrips(BitmapRecord* b, int32_t width, int32_t height, int32_t bits) {
    return CreateBitmap(b, 164, BMT_SUPER_COMPRESSED, width, height, bits, CO_BGR, nullptr, 1, nullptr, 0);
}

// Every byte of every line, padding included.
std::vector<uint8_t> AllBytes(BitmapRecord* b) {
    std::vector<uint8_t> all((size_t)b->bytesPerLine * b->height);
    for (int32_t y = 0; y < b->height; ++y)
        if (GetBitmapRow(b, all.data() + (size_t)y * b->bytesPerLine, y, b->bytesPerLine) != (int32_t)b->bytesPerLine)
            return {};
    return all;
}

std::vector<uint8_t> RandomLine(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> line(bytes);
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& v : line) {
        s = s * 1103515245u + 12345u;
        v = (uint8_t)(s >> 16);
    }
    return line;
}

}  // namespace

// A new strip bitmap has (height + 15) / 16 strips, no compressed data, and
// reads as zeroes; each one holds a use of its codec module.
TEST(StripStore, NewBitmapsReadAsZeroes) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        const uint32_t codec = bits == 24 ? 0 : 1;
        const int32_t uses = GetCodecModuleUses(codec);
        {
            Bitmap b;
            ASSERT_EQ(MakeStrips(&b.r, 30, 40, bits), 1);
            EXPECT_EQ(b.r.flags, BF_ALLOCATED | BF_MEMORY | BF_STRIPS);
            EXPECT_EQ(GetCodecModuleUses(codec), uses + 1);
            StripCodecStore* s = Store(&b.r);
            ASSERT_EQ(s->stripCount, 3u);
            EXPECT_EQ(s->strips[0].lineCount, 16u);
            EXPECT_EQ(s->strips[1].lineCount, 16u);
            EXPECT_EQ(s->strips[2].lineCount, 8u);
            EXPECT_EQ(s->formatCode, bits == 24 ? 20u : 68u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s->stripBuffer) % 32, 0u);
            const std::vector<uint8_t> all = AllBytes(&b.r);
            ASSERT_EQ(all.size(), (size_t)b.r.bytesPerLine * 40);
            EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t v) { return v == 0; }));
            // No strip was written: nothing was compressed.
            for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(s->strips[i].mapping, 0u);
            EXPECT_EQ(b.r.dataSize, 0u);
            uint32_t type = 0;
            ASSERT_EQ(GetBitmapMemoryInfo(&b.r, &type, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
            EXPECT_EQ(type, BMT_SUPER_COMPRESSED);
        }
        EXPECT_EQ(GetCodecModuleUses(codec), uses);
    }
    Bitmap gray;
    ASSERT_EQ(InitBitmapHandle(&gray.r, 164, 10, 10, 8), 1);
    EXPECT_EQ(AllocateBitmap(&gray.r, BMT_SUPER_COMPRESSED), VS_INVALID_PARAM);
    EXPECT_EQ(AllocateBitmap(&gray.r, BMT_SUPER_COMPRESSED | BMT_CONVENTIONAL), 1);
    EXPECT_EQ(gray.r.flags & BF_STRIPS, 0u);
}

// The cache is compressed only when another strip is needed, and a strip
// never written is loaded as zeroes; every byte comes back.
TEST(StripStore, TheCacheIsSavedOnlyWhenAnotherStripIsNeeded) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        Bitmap b;
        ASSERT_EQ(MakeStrips(&b.r, 45, 40, bits), 1);
        StripCodecStore* s = Store(&b.r);
        const uint32_t bpl = b.r.bytesPerLine;
        const std::vector<uint8_t> line3 = RandomLine(bpl, 3);
        ASSERT_EQ(PutBitmapRow(&b.r, line3.data(), 3, bpl), (int32_t)bpl);
        std::vector<uint8_t> got(bpl);
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 5, bpl), (int32_t)bpl);
        EXPECT_EQ(s->strips[0].mapping, 0u) << "line 5 lies in the cached strip";
        EXPECT_EQ(s->dirty, 1u);
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 20, bpl), (int32_t)bpl);
        EXPECT_NE(s->strips[0].mapping, 0u);
        EXPECT_GT(s->strips[0].compressedBytes, 0u);
        EXPECT_EQ(b.r.dataSize, s->strips[0].compressedBytes);
        EXPECT_EQ(s->cachedFirstLine, 16);
        EXPECT_EQ(s->dirty, 0u);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0; }));
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 3, bpl), (int32_t)bpl);
        EXPECT_EQ(got, line3);
        // Every line written, read back in another order, every byte kept.
        std::vector<uint8_t> all;
        for (int32_t y = 0; y < 40; ++y) {
            const std::vector<uint8_t> l = RandomLine(bpl, 100 + y);
            ASSERT_EQ(PutBitmapRow(&b.r, l.data(), y, bpl), (int32_t)bpl);
            all.insert(all.end(), l.begin(), l.end());
        }
        for (int32_t y : {39, 0, 17, 16, 15, 33}) {
            ASSERT_EQ(GetBitmapRow(&b.r, got.data(), y, bpl), (int32_t)bpl);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + (size_t)y * bpl)) << y;
        }
        // Three lines' bytes from line 15: the last line of strip 0 and two of strip 1.
        std::vector<uint8_t> three(3 * bpl);
        ASSERT_EQ(GetBitmapRow(&b.r, three.data(), 15, 3 * bpl), (int32_t)(3 * bpl));
        EXPECT_TRUE(std::equal(three.begin(), three.end(), all.begin() + 15 * (size_t)bpl));
        uint8_t px[8] = {0};
        ASSERT_EQ(GetPixelBytes(&b.r, px, 22, 9), 1);
        const size_t at = 22 * (size_t)bpl + (bits == 24 ? 27 : 1);
        EXPECT_EQ(px[0], all[at]);
        EXPECT_EQ(AllBytes(&b.r), all);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < s->stripCount; ++i) sum += s->strips[i].compressedBytes;
        EXPECT_EQ(b.r.dataSize, sum);
    }
}

// A strip bitmap of 33 x 40 pixels of `bits` filled with random lines (line y
// seeded k * y + bits), and all its bytes line by line.
static void FortyRandomLines(Bitmap* b, int32_t bits, uint32_t k, std::vector<uint8_t>* all) {
    ASSERT_EQ(MakeStrips(&b->r, 33, 40, bits), 1);
    const uint32_t bpl = b->r.bytesPerLine;
    for (int32_t y = 0; y < 40; ++y) {
        const std::vector<uint8_t> l = RandomLine(bpl, k * uint32_t(y) + uint32_t(bits));
        ASSERT_EQ(PutBitmapRow(&b->r, l.data(), y, bpl), (int32_t)bpl);
        all->insert(all->end(), l.begin(), l.end());
    }
}

// A freed strip bitmap is sized for its lines again: the data word counted
// its compressed bytes, which its release took back to 0, and the record can
// be allocated anew as strips or as plain memory.
TEST(StripStore, AFreedStripBitmapCanBeAllocatedAgain) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        const LiveCounts before = LiveCounts::Now();
        {
            Bitmap b;
            std::vector<uint8_t> all;
            FortyRandomLines(&b, bits, 7, &all);
            const uint32_t bpl = (33 * uint32_t(bits) + 31) / 32 * 4;
            ASSERT_EQ(b.r.bytesPerLine, bpl);
            EXPECT_GT(b.r.dataSize, 0u);  // the strips written so far, compressed
            FreeBitmap(&b.r);
            EXPECT_EQ(b.r.dataSize, bpl * 40);
            for (uint32_t type : {uint32_t(BMT_SUPER_COMPRESSED), uint32_t(BMT_CONVENTIONAL)}) {
                SCOPED_TRACE(type);
                ASSERT_EQ(AllocateBitmap(&b.r, type), 1);
                EXPECT_EQ(b.r.flags & BF_STRIPS, type == BMT_SUPER_COMPRESSED ? uint32_t(BF_STRIPS) : 0u);
                // Fresh storage reads as zeroes; the last line written comes back.
                const std::vector<uint8_t> fresh = AllBytes(&b.r);
                ASSERT_EQ(fresh.size(), size_t(bpl) * 40);
                EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](uint8_t v) { return v == 0; }));
                const std::vector<uint8_t> l = RandomLine(bpl, 99);
                ASSERT_EQ(PutBitmapRow(&b.r, l.data(), 39, bpl), (int32_t)bpl);
                std::vector<uint8_t> got(bpl);
                ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 39, bpl), (int32_t)bpl);
                EXPECT_EQ(got, l);
                FreeBitmap(&b.r);
                EXPECT_EQ(b.r.dataSize, bpl * 40);
            }
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// Height changes: a strip bitmap of 40 lines grown to 50 has 4 strips, the
// third grown to 16 lines and the fourth of 2 lines without data; the lines
// of the old last strip stay readable. Shrinking drops the strips past the
// height.
TEST(StripStore, HeightChangesKeepTheLines) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        Bitmap b;
        std::vector<uint8_t> all;
        ASSERT_NO_FATAL_FAILURE(FortyRandomLines(&b, bits, 7, &all));
        const uint32_t bpl = b.r.bytesPerLine;
        std::vector<uint8_t> got(bpl);
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 0, bpl), (int32_t)bpl);  // the 8-line strip is compressed
        ASSERT_NE(Store(&b.r)->strips[2].mapping, 0u);
        ASSERT_EQ(SetBitmapHeight(&b.r, 50), 1);
        StripCodecStore* s = Store(&b.r);
        ASSERT_EQ(s->stripCount, 4u);
        EXPECT_EQ(s->strips[2].lineCount, 16u);
        EXPECT_EQ(s->strips[3].lineCount, 2u);
        EXPECT_EQ(s->strips[3].mapping, 0u);
        std::vector<uint8_t> grown = all;
        grown.resize((size_t)bpl * 50, 0);

        EXPECT_EQ(AllBytes(&b.r), grown);
        ASSERT_EQ(SetBitmapHeight(&b.r, 20), 1);
        EXPECT_EQ(Store(&b.r)->stripCount, 2u);
        EXPECT_EQ(Store(&b.r)->strips[1].lineCount, 4u);
        grown.resize((size_t)bpl * 20);
        EXPECT_EQ(AllBytes(&b.r), grown);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < Store(&b.r)->stripCount; ++i) sum += Store(&b.r)->strips[i].compressedBytes;
        EXPECT_EQ(b.r.dataSize, sum);
    }
}

// A height change that must bring in a strip the codec cannot decode fails
// and leaves every line it could read as it was, the lines of a changed
// cache past the new height included.
TEST(StripStore, AFailedShrinkKeepsTheCachedLines) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        Bitmap b;
        std::vector<uint8_t> all;
        ASSERT_NO_FATAL_FAILURE(FortyRandomLines(&b, bits, 11, &all));
        const uint32_t bpl = b.r.bytesPerLine;
        StripCodecStore* s = Store(&b.r);
        ASSERT_EQ(s->cachedFirstLine, 32);
        ASSERT_EQ(s->dirty, 1u);
        ASSERT_NE(s->strips[1].mapping, 0u);
        // Strip 1's compressed bytes spoilt: the codec refuses them.
        memset(s->strips[1].view, 0xFF, s->strips[1].compressedBytes);
        std::vector<uint8_t> got(bpl);
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 20, bpl), 0);
        ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 35, bpl), (int32_t)bpl);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), all.begin() + 35 * (size_t)bpl));
        // Line 36 changed in the cache only.
        const std::vector<uint8_t> line36 = RandomLine(bpl, 999);
        ASSERT_EQ(PutBitmapRow(&b.r, line36.data(), 36, bpl), (int32_t)bpl);
        std::copy(line36.begin(), line36.end(), all.begin() + 36 * (size_t)bpl);

        EXPECT_EQ(SetBitmapHeight(&b.r, 30), VS_NO_MEMORY);
        EXPECT_EQ(b.r.height, 40);
        EXPECT_EQ(Store(&b.r)->stripCount, 3u);
        for (int32_t y : {0, 15, 32, 36, 39}) {
            ASSERT_EQ(GetBitmapRow(&b.r, got.data(), y, bpl), (int32_t)bpl) << y;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + (size_t)y * bpl)) << y;
        }
    }
}

// When the strip of a line cannot be brought in (the cache cannot be saved),
// a pixel read and a span write fail and leave the cached strip as it was,
// and a line read moves nothing.
TEST(StripStore, AStripThatCannotBeBroughtInFails) {
    Bitmap b;
    ASSERT_EQ(MakeStrips(&b.r, 40, 40, 24), 1);
    const uint32_t bpl = b.r.bytesPerLine;
    const std::vector<uint8_t> line4 = RandomLine(bpl, 4);
    ASSERT_EQ(PutBitmapRow(&b.r, line4.data(), 4, bpl), (int32_t)bpl);
    KernelSeamFailAll(SEAM_MAPPING, true);
    uint8_t px[8];
    EXPECT_EQ(GetPixelBytes(&b.r, px, 20, 0), VS_NO_MEMORY);
    const std::vector<uint8_t> colour(bpl, 0xEE);
    const uint32_t spans[] = {0, 40};
    EXPECT_EQ(PutRowSpans(&b.r, colour.data(), 20, 0, spans, 2, 0), VS_NO_MEMORY);
    std::vector<uint8_t> got(bpl, 0x11);
    EXPECT_EQ(GetBitmapRow(&b.r, got.data(), 20, bpl), 0);
    EXPECT_EQ(PutBitmapRow(&b.r, colour.data(), 20, bpl), 0);
    KernelSeamFailAll(SEAM_MAPPING, false);
    ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 4, bpl), (int32_t)bpl);
    EXPECT_EQ(got, line4);
    ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 20, bpl), (int32_t)bpl);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0; }));
}

// The run-length exchange calls on a 1-bit strip bitmap whose strip cannot
// be brought in: a line read or written short ends the call with -5 (a
// whole-line exchange write passes the line call's 0 on), and the cached
// strip keeps its lines.
TEST(StripStore, ExchangeCallsOnAStripThatCannotBeBroughtIn) {
    Bitmap b;
    ASSERT_EQ(MakeStrips(&b.r, 40, 40, 1), 1);
    const uint32_t bpl = b.r.bytesPerLine;
    const std::vector<uint8_t> line4 = RandomLine(bpl, 4);
    ASSERT_EQ(PutBitmapRow(&b.r, line4.data(), 4, bpl), (int32_t)bpl);
    // One exchange line of 40 pixels: 8 zeros, 32 ones.
    uint8_t runs[8] = {2, 0, 0, 0, 8, 0, 32, 0};
    std::vector<uint8_t> out(4 + 2 * 48, 0xEE);
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t result;
    } cases[] = {
        {"GetCompressedRow", [&] { return GetCompressedRow(&b.r, nullptr, out.data(), 20, 3, 30); }, -5},
        {"GetBitmapRowsCompressed", [&] { return GetBitmapRowsCompressed(&b.r, nullptr, out.data(), 20, 2); }, -5},
        {"PutCompressedRow", [&] { return PutCompressedRow(&b.r, nullptr, runs, 20, 0, 40); }, -5},
        {"PutBitmapRowsCompressed", [&] { return PutBitmapRowsCompressed(&b.r, nullptr, runs, 20, 1); }, 0},
    };
    const LiveCounts before = LiveCounts::Now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelSeamFailAll(SEAM_MAPPING, true);
        EXPECT_EQ(c.call(), c.result);
        KernelSeamFailAll(SEAM_MAPPING, false);
        EXPECT_EQ(Store(&b.r)->cachedFirstLine, 0);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
    std::vector<uint8_t> got(bpl);
    ASSERT_EQ(GetBitmapRow(&b.r, got.data(), 4, bpl), (int32_t)bpl);
    EXPECT_EQ(got, line4);
    // Once the strip can be had, the same calls work.
    ASSERT_EQ(PutCompressedRow(&b.r, nullptr, runs, 20, 0, 40), 40);
    ASSERT_EQ(GetCompressedRow(&b.r, nullptr, out.data(), 20, 0, 40), 40);
    EXPECT_EQ(memcmp(out.data(), runs, sizeof runs), 0);
    KernelSeamReset();
}

// Columns and spans on strips match plain storage.
TEST(StripStore, ColumnsAndSpans) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        Bitmap st, plain;
        ASSERT_EQ(MakeStrips(&st.r, 45, 37, bits), 1);
        ASSERT_EQ(CreateBitmap(&plain.r, 164, 1, 45, 37, bits, CO_BGR, nullptr, 1, nullptr, 0), 1);
        const model::Image im = model::Pattern(45, 37, bits, 5);
        model::Write(&st.r, im);
        model::Write(&plain.r, im);
        std::vector<uint8_t> column(37 * 3);
        for (size_t i = 0; i < column.size(); ++i) column[i] = (uint8_t)(i * 53 + 7);
        for (int32_t bottomUp : {0, 1}) {
            for (int32_t c : {0, 17, 40}) {
                ASSERT_EQ(PutBitmapColumn(&st.r, column.data(), c, 37, bottomUp), 1);
                ASSERT_EQ(PutBitmapColumn(&plain.r, column.data(), c, 37, bottomUp), 1);
            }
        }
        const std::vector<uint8_t> colour = RandomLine(200, 9);
        const uint32_t spans[] = {3, 13, 20, 44};
        for (int32_t y : {0, 16, 36, 5}) {
            ASSERT_EQ(PutRowSpans(&st.r, colour.data(), y, 0, spans, 4, 0), 1);
            ASSERT_EQ(PutRowSpans(&plain.r, colour.data(), y, 0, spans, 4, 0), 1);
        }
        EXPECT_TRUE(model::Read(&st.r) == model::Read(&plain.r));
    }
}

// Every failed allocation on the way of a strip allocation, a copy, a height
// change or a change of kind leaves no leak, no module use and the bitmap as
// it was.
TEST(StripStore, AllocationFailuresLeaveNoLeakAndTheBitmapAsItWas) {
    for (int32_t bits : {24, 1}) {
        const uint32_t codec = bits == 24 ? 0 : 1;
        for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING}) {
            bool done = false;
            for (int32_t n = 1; n <= 40 && !done; ++n) {
                SCOPED_TRACE(testing::Message() << bits << " bits, kind " << kind << ", allocation " << n);
                const LiveCounts before = LiveCounts::Now();
                const int32_t uses = GetCodecModuleUses(codec);
                done = true;
                {
                    Bitmap b;
                    ASSERT_EQ(InitBitmapHandle(&b.r, 164, 50, 40, bits), 1);
                    KernelSeamFailNth(kind, n);
                    const int32_t rc = AllocateBitmap(&b.r, BMT_SUPER_COMPRESSED);
                    KernelSeamReset();
                    if (rc != 1) {
                        done = false;
                        EXPECT_EQ(b.r.flags, 0u);
                        EXPECT_EQ(GetCodecModuleUses(codec), uses);
                    }
                }
                {
                    Bitmap b;
                    ASSERT_EQ(MakeStrips(&b.r, 50, 40, bits), 1);
                    const model::Image im = model::Pattern(50, 40, bits, 3);
                    model::Write(&b.r, im);
                    const std::vector<uint8_t> bytes = AllBytes(&b.r);
                    Bitmap copy;
                    KernelSeamFailNth(kind, n);
                    int32_t rc = CopyBitmap(&copy.r, &b.r, 164);
                    KernelSeamReset();
                    if (rc != 1) {
                        done = false;
                        EXPECT_EQ(copy.r.flags & BF_ALLOCATED, 0u);
                    } else {
                        EXPECT_EQ(AllBytes(&copy.r), bytes);
                    }
                    EXPECT_EQ(AllBytes(&b.r), bytes);
                    KernelSeamFailNth(kind, n);
                    rc = SetBitmapHeight(&b.r, 70);
                    KernelSeamReset();
                    if (rc != 1) {
                        done = false;
                        EXPECT_EQ(b.r.height, 40);
                        EXPECT_EQ(AllBytes(&b.r), bytes);
                    } else {
                        ASSERT_EQ(SetBitmapHeight(&b.r, 40), 1);
                    }
                    KernelSeamFailNth(kind, n);
                    rc = ChangeStorageKind(&b.r, 0);
                    KernelSeamReset();
                    if (rc != 1) {
                        done = false;
                        EXPECT_NE(b.r.flags & BF_STRIPS, 0u);
                    }
                    EXPECT_EQ(AllBytes(&b.r), bytes);
                }
                EXPECT_EQ(LiveCounts::Now(), before);
                EXPECT_EQ(GetCodecModuleUses(codec), uses);
            }
            EXPECT_TRUE(done);
        }
    }
}

// JPEG data inside a device-independent bitmap decodes through the 24-bit
// codec module into one block of conventional memory, top line first.
TEST(BitmapFromDIB, JpegDataDecodesThroughTheCodecModule) {
    struct Case {
        const char* what;
        uint16_t bits;
        const unsigned char* jpeg;
        size_t bytes;
        const unsigned char* pixels;
    };
    const Case cases[] = {{"colour", 24, kColourJpeg, sizeof kColourJpeg, kColourPixels},
                          {"gray", 8, kGrayJpeg, sizeof kGrayJpeg, kGrayPixels}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DibSpec s;
        s.width = kJpegW;
        s.height = kJpegH;
        s.bits = c.bits;
        s.compression = VORN_FOURCC('J', 'P', 'E', 'G');
        s.pixels.assign(c.jpeg, c.jpeg + c.bytes);
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
        uint32_t type = 0;
        ASSERT_EQ(GetBitmapMemoryInfo(&b.r, &type, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(type, BMT_CONVENTIONAL);
        EXPECT_EQ(b.r.width, kJpegW);
        EXPECT_EQ(b.r.height, kJpegH);
        EXPECT_EQ(b.r.orientation, 1u);
        EXPECT_EQ(b.r.colorOrder, c.bits == 24 ? (uint32_t)CO_BGR : (uint32_t)CO_RGB);
        EXPECT_EQ(b.r.xResolution, 96);
        const uint32_t unit = c.bits / 8;
        for (int32_t y = 0; y < kJpegH; ++y) {
            const std::vector<uint8_t> line = model::StoredLine(&b.r, y);
            ASSERT_FALSE(line.empty());
            for (uint32_t i = 0; i < kJpegW * unit; ++i)
                ASSERT_EQ(line[i], c.pixels[(size_t)y * kJpegW * unit + i]) << y << "," << i;
        }
        if (c.bits == 8) {
            EXPECT_EQ(b.r.palette[200].rgbRed, 200) << "8-bit data is gray";
        }
        EXPECT_EQ(GetCodecModuleUses(0), 0);
    }
    // An image-size field past the block is refused; data that is not a
    // JPEG stream gives the module's answer, with the block still the caller's.
    DibSpec s;
    s.width = kJpegW;
    s.height = kJpegH;
    s.compression = VORN_FOURCC('J', 'P', 'E', 'G');
    s.pixels.assign(kColourJpeg, kColourJpeg + sizeof kColourJpeg);
    s.imageSize = (int32_t)sizeof kColourJpeg + 10;
    Bitmap b;
    HGLOBAL h = MakeDib(s);
    EXPECT_EQ(BitmapFromDIBKeep(&b.r, 164, h), VS_INVALID_PARAM);
    GlobalFree(h);
    s.imageSize = -1;
    s.pixels.assign(400, 0x5A);
    h = MakeDib(s);
    EXPECT_EQ(BitmapFromDIBKeep(&b.r, 164, h), VS_INVALID_FORMAT);
    EXPECT_EQ(b.r.flags & BF_ALLOCATED, 0u);
    GlobalFree(h);
}

namespace {
// What the strips of a strip bitmap hold, compressed.
uint64_t StripBytesHeld(BitmapRecord* r) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < Store(r)->stripCount; ++i) sum += Store(r)->strips[i].compressedBytes;
    return sum;
}
}  // namespace

// A DIB made of a strip bitmap brings its strips in one after the other,
// saving a changed cache on the way; the record's data size stays the sum
// of what its strips hold, and the pixels stay as they were.
TEST(StripStore, ADibOfAStripBitmapKeepsItsDataSize) {
    for (int32_t bits : {24, 1}) {
        for (uint32_t orientation : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, orientation " << orientation);
            Bitmap b;
            ASSERT_EQ(MakeStrips(&b.r, 40, 40, bits), 1);
            b.r.orientation = orientation;
            const model::Image im = model::Pattern(40, 40, bits, 21);
            model::Write(&b.r, im);  // strips 0 and 1 saved, strip 2 changed in the cache
            auto held = [&] { return StripBytesHeld(&b.r); };
            EXPECT_EQ(b.r.dataSize, held());
            HGLOBAL dib = DIBFromBitmap(&b.r, 0);
            ASSERT_NE(dib, nullptr);
            EXPECT_EQ(GlobalFree(dib), nullptr);
            EXPECT_EQ(b.r.dataSize, held());
            // Changing strip 0 again and moving on saves it once more.
            const std::vector<uint8_t> line = RandomLine(b.r.bytesPerLine, 3);
            ASSERT_EQ(PutBitmapRow(&b.r, line.data(), 2, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
            ASSERT_FALSE(AllBytes(&b.r).empty());
            EXPECT_EQ(b.r.dataSize, held());
        }
    }
}

// A depth change from a strip bitmap into another record reads the strips
// one after the other, saving a changed cache on the way: the source's data
// size stays the sum of what its strips hold.
TEST(StripStore, ADepthChangeFromAStripBitmapKeepsItsDataSize) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        Bitmap b;
        ASSERT_EQ(MakeStrips(&b.r, 40, 40, bits), 1);
        const model::Image im = model::Pattern(40, 40, bits, 22);
        model::Write(&b.r, im);  // strips 0 and 1 saved, strip 2 changed in the cache
        auto held = [&] { return StripBytesHeld(&b.r); };
        ASSERT_EQ(b.r.dataSize, held());
        Bitmap out;
        ASSERT_EQ(ChangeBitmapDepth(&b.r, &out.r, 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
        EXPECT_EQ(b.r.dataSize, held());
        EXPECT_TRUE(model::Read(&b.r) == im);
    }
}
