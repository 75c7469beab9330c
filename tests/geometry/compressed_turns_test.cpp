// Turns, flips and mirrors of bitmaps kept compressed: run-length lines on
// their line table and runs, against the pixel model.
#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/pixel_model.h"

#include <cstring>

namespace {

using model::Bitmap;

RunLengthLineStore* RunStore(BitmapRecord* b) { return reinterpret_cast<RunLengthLineStore*>(b->data); }

// Stored pixels turned a quarter in storage: with e = 1 destination line j,
// column i holds source line h - 1 - i, column j; with e = 0 destination
// line w - 1 - j, column i holds source line i, column j.
model::Image StoredTurn(const model::Image& s, int32_t e) {
    model::Image t;
    t.bits = s.bits;
    t.w = s.h;
    t.h = s.w;
    t.px.resize(s.px.size());
    for (int32_t j = 0; j < s.w; ++j)
        for (int32_t i = 0; i < s.h; ++i) {
            if (e)
                t.at(i, j) = s.at(j, s.h - 1 - i);
            else
                t.at(i, s.w - 1 - j) = s.at(j, i);
        }
    return t;
}

bool InvertsTurn(uint32_t code) { return code == 2 || code == 4 || code == 5 || code == 7; }

}  // namespace

// The quarter turn on runs: every orientation code turns the same way as
// displayed; runs of more than 32767 pixels close and go on.
TEST(RotateRunLengthLines90, TurnsOnTheRuns) {
    struct Case {
        int32_t w, h;
    };
    for (const Case c : {Case{13, 10}, Case{70, 3}, Case{5, 40000}})
        for (uint32_t code : {1u, 4u, 6u, 7u})
            for (int32_t d : {0, 1}) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", code " << code << ", direction " << d);
                model::Image im = model::Pattern(c.w, c.h, 1, code + 7 * d);
                // Tall bitmaps get columns of long runs: all ones in column 2,
                // ten ones and then zeros in column 3.
                for (int32_t y = 0; y < c.h && c.h > 1000; ++y) {
                    im.at(2, y) = 1;
                    im.at(3, y) = y < 10 ? 1 : 0;
                }
                Bitmap src, dst;
                ASSERT_EQ(model::Make(&src.r, im, code, BMT_COMPRESSED), 1);
                ASSERT_NE(src.r.flags & BF_RUNLENGTH, 0u);
                ASSERT_EQ(CreateBitmap(&dst.r, 164, BMT_COMPRESSED, c.h, c.w, 1, 0, nullptr, code, nullptr, 0), 1);
                ASSERT_EQ(RotateRunLengthLines90(&src.r, &dst.r, d, 0, 100), 1);
                const int32_t e = InvertsTurn(code) ? !d : d;
                EXPECT_TRUE(model::Read(&dst.r) == StoredTurn(im, e));
                EXPECT_EQ(dst.r.dataSize, reinterpret_cast<OffsetHeapHead*>(RunStore(&dst.r)->heap)->size);
            }
    Bitmap plain, dst;
    ASSERT_EQ(model::Make(&plain.r, model::Pattern(4, 4, 1), 1), 1);
    ASSERT_EQ(CreateBitmap(&dst.r, 164, BMT_COMPRESSED, 4, 4, 1, 0, nullptr, 1, nullptr, 0), 1);
    EXPECT_EQ(RotateRunLengthLines90(&plain.r, &dst.r, 1, 0, 100), VS_INVALID_PARAM);
}

// A destination that already holds pixels is rebuilt whole: every line is
// the turned column, not the old runs followed by the new ones.
TEST(RotateRunLengthLines90, IntoADestinationThatHoldsPixels) {
    for (int32_t d : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "direction " << d);
        const model::Image im = model::Pattern(13, 10, 1, 3);
        Bitmap src, dst;
        ASSERT_EQ(model::Make(&src.r, im, 1, BMT_COMPRESSED), 1);
        ASSERT_EQ(CreateBitmap(&dst.r, 164, BMT_COMPRESSED, 10, 13, 1, 0, nullptr, 1, nullptr, 0), 1);
        model::Write(&dst.r, model::Pattern(10, 13, 1, 9));
        ASSERT_EQ(RotateRunLengthLines90(&src.r, &dst.r, d, 0, 100), 1);
        EXPECT_TRUE(model::Read(&dst.r) == StoredTurn(im, d));
        // Every line's runs cover exactly its width.
        for (int32_t y = 0; y < dst.r.height; ++y) {
            const RunLengthLine& e = RunStore(&dst.r)->lines[y];
            const uint8_t* runs = RunStore(&dst.r)->heap + e.block + sizeof(OffsetHeapBlock);
            uint32_t sum = 0;
            for (uint32_t k = 0; k < e.runCount; ++k) sum += (uint32_t)runs[2 * k] | (uint32_t)runs[2 * k + 1] << 8;
            EXPECT_EQ(sum, 10u) << "line " << y;
        }
    }
}

// Rotate90 keeps run-length storage above 18,000,000 bytes of lines and
// gives smaller run-length bitmaps plain storage.
TEST(Rotate90, RunLengthLinesKeepTheirKindWhenLarge) {
    {
        const model::Image im = model::Pattern(1000, 1000, 1, 3);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1, BMT_COMPRESSED), 1);
        ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
        EXPECT_EQ(b.r.flags & BF_RUNLENGTH, 0u);
        EXPECT_TRUE(model::Read(&b.r) == StoredTurn(im, 1));
    }
    // 12032 x 12000 at 1 bit: 1504 x 12000 = 18,048,000 bytes of lines.
    const int32_t w = 12032, h = 12000;
    Bitmap b;
    ASSERT_EQ(CreateBitmap(&b.r, 164, BMT_COMPRESSED, w, h, 1, 0, nullptr, 1, nullptr, 0), 1);
    b.r.xResolution = 300;
    b.r.yResolution = 200;
    auto source = [](int32_t x, int32_t y) { return ((x / 1000 + y / 700) & 1) || y == 5 || x == 7; };
    std::vector<uint8_t> line(b.r.bytesPerLine);
    for (int32_t y = 0; y < h; ++y) {
        memset(line.data(), 0, line.size());
        for (int32_t x = 0; x < w; ++x)
            if (source(x, y)) line[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
        ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
    }
    ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
    ASSERT_NE(b.r.flags & BF_RUNLENGTH, 0u);
    ASSERT_EQ(b.r.width, h);
    ASSERT_EQ(b.r.height, w);
    EXPECT_EQ(b.r.xResolution, 200);
    EXPECT_EQ(b.r.yResolution, 300);
    // Destination line j, column i: source line h - 1 - i, column j.
    std::vector<uint8_t> turned(b.r.bytesPerLine);
    for (int32_t j = 0; j < w; j += 37) {
        ASSERT_EQ(GetBitmapRow(&b.r, turned.data(), j, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
        for (int32_t i = 0; i < h; ++i)
            ASSERT_EQ((turned[i >> 3] >> (7 - (i & 7))) & 1, source(j, h - 1 - i) ? 1 : 0) << j << "," << i;
    }
}

// 12000 x 12000 at 1 bit: 1500 x 12000 = 18,000,000 bytes of lines, not more
// than the limit, so the turn is made on a plain copy and its result is plain.
TEST(Rotate90, RunLengthLinesOfExactlyTheLimitComeBackPlain) {
    const int32_t n = 12000;
    Bitmap b;
    ASSERT_EQ(CreateBitmap(&b.r, 164, BMT_COMPRESSED, n, n, 1, 0, nullptr, 1, nullptr, 0), 1);
    ASSERT_EQ(uint64_t(b.r.bytesPerLine) * uint32_t(n), 18000000u);
    auto source = [](int32_t x, int32_t y) { return y == 3 || x == 11 || (x == 9000 && y == 100); };
    std::vector<uint8_t> line(b.r.bytesPerLine);
    for (int32_t y = 0; y < n; ++y) {
        memset(line.data(), 0, line.size());
        for (int32_t x = 0; x < n; ++x)
            if (source(x, y)) line[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
        ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
    }
    ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
    EXPECT_EQ(b.r.flags & (BF_RUNLENGTH | BF_STRIPS), 0u);
    // Destination line j, column i: source line n - 1 - i, column j.
    for (int32_t j : {0, 3, 11, 100, 9000, n - 1}) {
        ASSERT_EQ(GetBitmapRow(&b.r, line.data(), j, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ((line[i >> 3] >> (7 - (i & 7))) & 1, source(j, n - 1 - i) ? 1 : 0) << j << "," << i;
    }
}

// Half turns reverse every line and exchange the line entries; a flip of the
// stored lines exchanges the entries only; mirrors reverse each line.
TEST(RunLengthLines, HalfTurnsFlipsAndMirrors) {
    for (int32_t h : {1, 4, 7}) {
        SCOPED_TRACE(testing::Message() << "height " << h);
        const model::Image im = model::Pattern(29, h, 1, h);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1, BMT_COMPRESSED), 1);
        ASSERT_EQ(Rotate180(&b.r, 0, 100), 1);
        model::Image t = model::Read(&b.r);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < 29; ++x) ASSERT_EQ(t.at(x, y), im.at(28 - x, h - 1 - y));
        ASSERT_EQ(Rotate180(&b.r, 0, 100), 1);
        EXPECT_TRUE(model::Read(&b.r) == im);

        std::vector<RunLengthLine> entries(RunStore(&b.r)->lines, RunStore(&b.r)->lines + h);
        ASSERT_EQ(FlipBitmapLines(&b.r), 1);
        for (int32_t y = 0; y < h; ++y) {
            EXPECT_EQ(RunStore(&b.r)->lines[y].block, entries[h - 1 - y].block) << "the runs stay where they were";
            for (int32_t x = 0; x < 29; ++x) ASSERT_EQ(model::Read(&b.r).at(x, y), im.at(x, h - 1 - y));
        }
        ASSERT_EQ(FlipBitmapLines(&b.r), 1);
        ASSERT_EQ(ReverseBitmapLines(&b.r), 1);
        t = model::Read(&b.r);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < 29; ++x) ASSERT_EQ(t.at(x, y), im.at(28 - x, y));
        EXPECT_NE(b.r.flags & BF_RUNLENGTH, 0u);
    }
}

// A half turn by any-angle rotation that cannot have the memory it needs
// puts every line back.
TEST(RunLengthLines, FailedHalfTurnPutsTheLinesBack) {
    const int32_t w = 4000, h = 40;
    Bitmap b;
    ASSERT_EQ(CreateBitmap(&b.r, 164, BMT_COMPRESSED, w, h, 1, 0, nullptr, 1, nullptr, 0), 1);
    // Lines of single-pixel runs in a heap without free space: the ten
    // lines at either end start with a 1-bit and mirror into their blocks;
    // the middle ones start with a 0-bit and need one run more.
    std::vector<uint8_t> line(b.r.bytesPerLine);
    for (int32_t y = 0; y < h; ++y) {
        memset(line.data(), y < 10 || y >= h - 10 ? 0xAA : 0x55, line.size());
        ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
    }
    ASSERT_EQ(CompactCompressedStorage(&b.r), 1);
    const model::Image before = model::Read(&b.r);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    const int32_t r = RotateBitmapEx(&b.r, 18000, 0, 0, 0, 100, 0.0f, 0.0f);
    KernelSeamFailAll(SEAM_GLOBAL, false);
    if (r == VS_OK) {
        model::Image t = model::Read(&b.r);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(t.at(x, y), before.at(w - 1 - x, h - 1 - y));
        GTEST_FAIL() << "the heap was large enough: no failure to see";
    }
    EXPECT_EQ(r, VS_NO_MEMORY);
    EXPECT_TRUE(model::Read(&b.r) == before);
}

namespace {

std::vector<int32_t> g_percents;
int32_t VORN_API RecordPercent(int32_t percent, void*) {
    g_percents.push_back(percent);
    return 1;
}

int32_t MakeStrips(BitmapRecord* b, const model::Image& im, uint32_t code) {
    int32_t r = CreateBitmap(b, 164, BMT_SUPER_COMPRESSED, im.w, im.h, im.bits, CO_BGR, nullptr, code, nullptr, 0);
    if (r == VS_OK) model::Write(b, im);
    return r;
}

}  // namespace

// The quarter turn of strips, 16 source columns at a time: a 24-bit bitmap
// of width 20 turned with direction 1 takes a group of 16 columns, then one
// of 4; every orientation code turns the same way as displayed.
TEST(Rotate90StripBitmap, TurnsSixteenColumnsAtATime) {
    struct Case {
        int32_t w, h, bits;
    };
    for (const Case c : {Case{20, 13, 24}, Case{37, 19, 1}, Case{32, 5, 24}, Case{16, 40, 1}})
        for (uint32_t code : {1u, 4u, 6u, 7u})
            for (int32_t d : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << c.w << "x" << c.h << "x" << c.bits << ", code " << code << ", direction " << d);
                const model::Image im = model::Pattern(c.w, c.h, c.bits, code + 5 * d);
                Bitmap src, dst;
                ASSERT_EQ(MakeStrips(&src.r, im, code), 1);
                ASSERT_EQ(CreateBitmap(&dst.r, 164, BMT_SUPER_COMPRESSED, c.h, c.w, c.bits, CO_BGR, nullptr, code,
                                       nullptr, 0),
                          1);
                StatusCallback old = nullptr;
                void* oldUser = nullptr;
                g_percents.clear();
                SetStatusCallback(RecordPercent, nullptr, &old, &oldUser);
                const int32_t r = Rotate90StripBitmap(&src.r, &dst.r, d, 0, 100);
                SetStatusCallback(old, oldUser, nullptr, nullptr);
                ASSERT_EQ(r, 1);
                EXPECT_TRUE(model::Read(&dst.r) == StoredTurn(im, InvertsTurn(code) ? !d : d));
                if (c.w == 20) {
                    EXPECT_EQ(g_percents, (std::vector<int32_t>{0, 50, 100})) << "two groups: 16 columns, then 4";
                }
            }
}

// A square bitmap handed in as its own destination, or with a record that
// shares its storage, would be read while its lines are rewritten: both
// compressed turns refuse it and leave the pixels as they were.
TEST(CompressedTurns, IntoTheSourceItselfIsRefused) {
    struct Case {
        const char* name;
        int32_t bits;
        bool strips;
    };
    for (const Case c :
         {Case{"run-length lines", 1, false}, Case{"1-bit strips", 1, true}, Case{"24-bit strips", 24, true}})
        for (bool shared : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (shared ? ", record sharing the storage" : ", same record"));
            const model::Image im = model::Pattern(32, 32, c.bits, 9);
            Bitmap b;
            ASSERT_EQ(c.strips ? MakeStrips(&b.r, im, 1) : model::Make(&b.r, im, 1, BMT_COMPRESSED), 1);
            ASSERT_NE(b.r.flags & (c.strips ? BF_STRIPS : BF_RUNLENGTH), 0u);
            BitmapRecord alias;
            ASSERT_EQ(CopyBitmapRecord(&alias, &b.r, BITMAP_RECORD_SIZE), 1);
            BitmapRecord* destination = shared ? &alias : &b.r;
            for (int32_t d : {0, 1}) {
                const int32_t r = c.strips ? Rotate90StripBitmap(&b.r, destination, d, 0, 100)
                                           : RotateRunLengthLines90(&b.r, destination, d, 0, 100);
                EXPECT_EQ(r, VS_INVALID_PARAM) << "direction " << d;
                EXPECT_TRUE(model::Read(&b.r) == im) << "direction " << d;
            }
        }
}

// Rotate90 keeps strips above 18,000,000 bytes of lines and turns smaller
// strip bitmaps through plain storage.
TEST(Rotate90, StripsKeepTheirKindWhenLarge) {
    {
        const model::Image im = model::Pattern(21, 35, 24, 4);
        Bitmap b;
        ASSERT_EQ(MakeStrips(&b.r, im, 1), 1);
        ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
        EXPECT_EQ(b.r.flags & BF_STRIPS, 0u);
        EXPECT_TRUE(model::Read(&b.r) == StoredTurn(im, 1));
    }
    // 2450 x 2460 at 24 bits: 7352 x 2460 = 18,085,920 bytes of lines.
    const int32_t w = 2450, h = 2460;
    Bitmap b;
    ASSERT_EQ(CreateBitmap(&b.r, 164, BMT_SUPER_COMPRESSED, w, h, 24, CO_BGR, nullptr, 1, nullptr, 0), 1);
    auto source = [](int32_t x, int32_t y, int32_t k) {
        return (uint8_t)(k == 0 ? x / 10 : k == 1 ? y / 10 : (x ^ y) & 0x80);
    };
    std::vector<uint8_t> line(b.r.bytesPerLine);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x)
            for (int32_t k = 0; k < 3; ++k) line[3 * x + k] = source(x, y, k);
        ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
    }
    ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
    ASSERT_NE(b.r.flags & BF_STRIPS, 0u);
    ASSERT_EQ(b.r.width, h);
    ASSERT_EQ(b.r.height, w);
    // Destination line w - 1 - j, column i: source line i, column j.
    std::vector<uint8_t> turned(b.r.bytesPerLine);
    for (int32_t j = 0; j < w; j += 41) {
        ASSERT_EQ(GetBitmapRow(&b.r, turned.data(), w - 1 - j, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
        for (int32_t i = 0; i < h; ++i)
            for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(turned[3 * i + k], source(j, i, k)) << j << "," << i;
    }
}

// Flips, half turns and mirrors of strips build a new strip store; one that
// fails part way leaves the source's strips and pixels as they were.
TEST(StripBitmaps, FlipsHalfTurnsAndMirrors) {
    for (int32_t bits : {24, 1}) {
        SCOPED_TRACE(bits);
        const model::Image im = model::Pattern(27, 45, bits, 2);
        Bitmap b;
        ASSERT_EQ(MakeStrips(&b.r, im, 1), 1);
        ASSERT_EQ(FlipBitmapLines(&b.r), 1);
        EXPECT_NE(b.r.flags & BF_STRIPS, 0u);
        model::Image t = model::Read(&b.r);
        for (int32_t y = 0; y < 45; ++y)
            for (int32_t x = 0; x < 27; ++x) ASSERT_EQ(t.at(x, y), im.at(x, 44 - y));
        ASSERT_EQ(Rotate180(&b.r, 0, 100), 1);
        t = model::Read(&b.r);
        for (int32_t y = 0; y < 45; ++y)
            for (int32_t x = 0; x < 27; ++x) ASSERT_EQ(t.at(x, y), im.at(26 - x, y));
        ASSERT_EQ(ReverseBitmapLines(&b.r), 1);
        EXPECT_TRUE(model::Read(&b.r) == im);
        // The new store's strips are saved as the flip goes: a mapping that
        // fails there stops the flip.
        for (int32_t n : {1, 2}) {
            const int32_t mappings = KernelSeamLive(SEAM_MAPPING);
            KernelSeamFailNth(SEAM_MAPPING, n);
            const int32_t r = FlipStripBitmap(&b.r, 0, 100, 1);
            KernelSeamReset();
            EXPECT_EQ(r, VS_NO_MEMORY) << n;
            EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), mappings);
            EXPECT_TRUE(model::Read(&b.r) == im) << n;
        }
    }
}

// An orientation change in place that turns a quarter keeps a large
// compressed bitmap in its kind, as Rotate90 does, with or without the flip
// the change starts with: the stored lines are flipped first, then turned.
TEST(ChangeBitmapOrientation, LargeCompressedKeepTheirKindInPlace) {
    struct Kind {
        const char* name;
        uint32_t type, flag;
        int32_t w, h, bits;  // just over 18,000,000 bytes of lines
    };
    const Kind kinds[] = {{"run-length", BMT_COMPRESSED, BF_RUNLENGTH, 12032, 12000, 1},
                          {"strips", BMT_SUPER_COMPRESSED, BF_STRIPS, 2450, 2460, 24}};
    // Sample k of stored pixel (x, y): 1-bit blocks with two lines, or three gradients.
    auto source = [](const Kind& k, int32_t x, int32_t y, int32_t c) -> uint32_t {
        if (k.bits == 1) return ((x / 1000 + y / 700) & 1) || y == 5 || x == 7;
        return (uint8_t)(c == 0 ? x / 10 : c == 1 ? y / 10 : (x ^ y) & 0x80);
    };
    for (const Kind& k : kinds)
        for (int32_t wantFlip : {0, 1}) {
            // A code reached from 1 by a quarter turn, with the flip or without.
            uint32_t code = 0;
            int32_t flip = 0, angle = 0;
            for (uint32_t c = 2; c <= 8 && !code; ++c)
                if (OrientationTransform(1, c, &flip, &angle) == 1 && (angle == 90 || angle == 270) && flip == wantFlip)
                    code = c;
            ASSERT_NE(code, 0u);
            SCOPED_TRACE(testing::Message() << k.name << ", code " << code << ", angle " << angle);
            Bitmap b;
            ASSERT_EQ(CreateBitmap(&b.r, 164, k.type, k.w, k.h, k.bits, CO_BGR, nullptr, 1, nullptr, 0), 1);
            std::vector<uint8_t> line(b.r.bytesPerLine);
            for (int32_t y = 0; y < k.h; ++y) {
                memset(line.data(), 0, line.size());
                for (int32_t x = 0; x < k.w; ++x) {
                    if (k.bits == 1) {
                        if (source(k, x, y, 0)) line[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
                    } else {
                        for (int32_t c = 0; c < 3; ++c) line[3 * x + c] = (uint8_t)source(k, x, y, c);
                    }
                }
                ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
            }
            ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, code), 1);
            EXPECT_NE(b.r.flags & k.flag, 0u);
            EXPECT_EQ(b.r.orientation, code);
            ASSERT_EQ(b.r.width, k.h);
            ASSERT_EQ(b.r.height, k.w);
            // The flipped source f(x, y) = s(x, h - 1 - y) turned: clockwise,
            // line j column i is f(j, h - 1 - i); else line j column i is f(w - 1 - j, i).
            auto expected = [&](int32_t j, int32_t i, int32_t c) {
                const int32_t x = angle == 90 ? j : k.w - 1 - j, y = angle == 90 ? k.h - 1 - i : i;
                return source(k, x, flip ? k.h - 1 - y : y, c);
            };
            std::vector<uint8_t> turned(b.r.bytesPerLine);
            for (int32_t j = 0; j < k.w; j += 37) {
                ASSERT_EQ(GetBitmapRow(&b.r, turned.data(), j, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
                for (int32_t i = 0; i < k.h; ++i) {
                    if (k.bits == 1) {
                        ASSERT_EQ((uint32_t)(turned[i >> 3] >> (7 - (i & 7))) & 1, expected(j, i, 0)) << j << "," << i;
                    } else {
                        for (int32_t c = 0; c < 3; ++c)
                            ASSERT_EQ(turned[3 * i + c], expected(j, i, c)) << j << "," << i;
                    }
                }
            }
        }
}
