// Quarter turns of plain bitmaps larger than the turn's bands and tiles:
// every byte of every line, padding included, against a bitmap made from
// the turned model image.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "geometry/geometry.h"
#include "geometry/turn_level.h"
#include "kernel/kernel_seam.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "storage_kinds.h"

namespace {

std::vector<std::vector<uint8_t>> Lines(BitmapRecord* b) {
    std::vector<std::vector<uint8_t>> lines;
    for (int32_t y = 0; y < b->height; ++y) {
        std::vector<uint8_t> line(b->bytesPerLine);
        EXPECT_EQ(int32_t(b->bytesPerLine), GetBitmapRow(b, line.data(), y, b->bytesPerLine));
        lines.push_back(line);
    }
    return lines;
}

TEST(Rotate90, BandsAndTilesOfEveryWholeByteDepthAndOneBit) {
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {67, 3}, {5, 130}, {131, 67}, {17, 200}, {64, 64}, {9, 65}, {7, 1100}, {70, 1030}};
    for (int32_t bits : {1, 8, 16, 24, 32, 48, 64})
        for (const Size& size : sizes) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << size.w << " x " << size.h);
            const model::Image im = model::Pattern(size.w, size.h, bits, uint32_t(bits + size.w));
            model::Bitmap b, want, back;
            ASSERT_EQ(model::Make(&b.r, im, 1), 1);
            ASSERT_EQ(model::Make(&want.r, model::TurnClockwise(im), 1), 1);
            ASSERT_EQ(model::Make(&back.r, im, 1), 1);
            ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
            EXPECT_TRUE(Lines(&b.r) == Lines(&want.r));
            ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
            EXPECT_TRUE(Lines(&b.r) == Lines(&back.r));
        }
}

// The 24-bit block path against the pixel-by-pixel one: seeded sizes with
// odd widths and heights, from a pixel to several bands and tiles, both
// senses and flipped storage, and every result against the model.
TEST(Rotate90, VectorBlocksGiveThePlainPathsBytes) {
    struct PlainGuard {
        ~PlainGuard() { vorn::geometry::SetPlainTurns(false); }
    } restore;
    uint32_t seed = 23;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return int32_t((seed >> 16) % n);
    };
    for (int i = 0; i < 40; ++i) {
        const int32_t w = i < 30 ? 1 + next(67) : 60 + next(200), h = i < 30 ? 1 + next(67) : 1000 + next(1200);
        const uint32_t orientation = i % 2 ? 4 : 1;
        const int32_t d = next(2);
        SCOPED_TRACE(testing::Message() << w << " x " << h << ", orientation " << orientation << ", sense " << d);
        const model::Image im = model::Pattern(w, h, 24, uint32_t(i));
        model::Bitmap fast, plain, want;
        ASSERT_EQ(model::Make(&fast.r, im, 1), 1);
        ASSERT_EQ(model::Make(&plain.r, im, 1), 1);
        ASSERT_EQ(model::Make(&want.r, orientation == 1 && d == 1 ? model::TurnClockwise(im) : im, 1), 1);
        fast.r.orientation = plain.r.orientation = orientation;
        vorn::geometry::SetPlainTurns(false);
        ASSERT_EQ(Rotate90(&fast.r, d, 0, 100), 1);
        vorn::geometry::SetPlainTurns(true);
        ASSERT_EQ(Rotate90(&plain.r, d, 0, 100), 1);
        EXPECT_TRUE(Lines(&fast.r) == Lines(&plain.r));
        if (orientation == 1 && d == 1) {
            EXPECT_TRUE(Lines(&fast.r) == Lines(&want.r));
        }
    }
}

// A 24-bit turn whose page takes the freed mapping of a bitmap whose every
// byte was set: turned lines with and without padding, sizes off the bands,
// groups and blocks, both senses. Every byte, padding included, against the
// model.
TEST(Rotate90, RgbOntoAKeptMappingWritesEveryByte) {
    struct Size {
        int32_t w, h;
    };
    // Both pages of each size are large enough to be kept.
    const Size sizes[] = {{1400003, 1}, {470003, 3}, {280003, 5}, {345, 4097}, {1370, 1031}};
    // Frees a bitmap of the given size with every byte set; returns its data.
    auto dirtyKept = [](int32_t w, int32_t h, uint8_t value) {
        model::Bitmap d;
        EXPECT_EQ(InitBitmapHandle(&d.r, 164, w, h, 24), 1);
        EXPECT_EQ(AllocateBitmap(&d.r, 1), 1);
        memset(d.r.data, value, d.r.dataSize);
        return d.r.data;
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        const model::Image im = model::Pattern(size.w, size.h, 24, uint32_t(size.w + size.h));
        model::Bitmap b, want, back;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        ASSERT_EQ(model::Make(&want.r, model::TurnClockwise(im), 1), 1);
        ASSERT_EQ(model::Make(&back.r, im, 1), 1);
        uint8_t* kept = dirtyKept(size.h, size.w, 0xA5);
        ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
        EXPECT_EQ(b.r.data, kept) << "the turn takes the kept mapping";
        EXPECT_TRUE(Lines(&b.r) == Lines(&want.r));
        kept = dirtyKept(size.w, size.h, 0xFF);
        ASSERT_EQ(Rotate90(&b.r, 0, 0, 100), 1);
        EXPECT_EQ(b.r.data, kept) << "the turn back takes the kept mapping";
        EXPECT_TRUE(Lines(&b.r) == Lines(&back.r));
    }
}

}  // namespace

namespace {

// The displayed picture turned, flipped or mirrored.
model::Image Mirror(const model::Image& a) {
    model::Image t = a;
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) t.at(x, y) = a.at(a.w - 1 - x, y);
    return t;
}
model::Image UpsideDown(const model::Image& a) {
    model::Image t = a;
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) t.at(x, y) = a.at(x, a.h - 1 - y);
    return t;
}

// Bits of a stored line after its last pixel.
bool PaddingIsZero(BitmapRecord* b) {
    const uint64_t used = (uint64_t)b->width * (uint32_t)b->bitsPerPixel;
    for (int32_t y = 0; y < b->height; ++y) {
        const std::vector<uint8_t> line = model::StoredLine(b, y);
        if (line.empty()) return false;
        if (b->bitsPerPixel == 12) {
            // Pairs in three bytes: an odd last pixel leaves the high nibble
            // of its second byte.
            const uint32_t pairs = (uint32_t)b->width / 2, end = 3 * pairs + (b->width & 1 ? 2 : 0);
            if ((b->width & 1) && (line[3 * pairs + 1] & 0xF0)) return false;
            for (uint32_t i = end; i < b->bytesPerLine; ++i)
                if (line[i]) return false;
            continue;
        }
        for (uint64_t bit = used; bit < (uint64_t)b->bytesPerLine * 8; ++bit)
            if (line[bit / 8] & (0x80 >> (bit % 8))) return false;
    }
    return true;
}

}  // namespace

// Quarter and half turns, flips and mirrors of small and one-pixel-wide or
// -high bitmaps of every depth, storage kind and orientation code: the
// displayed picture moves as asked, every line keeps zero padding, and the
// orientation code stays.
TEST(TurnsAndFlips, EveryDepthKindAndThinShape) {
    const int32_t depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};
    const int32_t lengths[] = {1, 2, 3, 5, 7, 9, 13, 17, 33};
    std::mt19937 rng(1230);
    for (int32_t n = 0; n < 1500; ++n) {
        const int32_t bits = depths[rng() % 14];
        int kind = (int)(rng() % 6);
        if (!kinds::Serves(kind, bits)) kind = kinds::kPlain;
        const uint32_t code = 1 + rng() % 8;
        const int32_t w = n % 4 == 0 ? 1 : lengths[rng() % 9], h = n % 4 == 1 ? 1 : lengths[rng() % 9];
        const int op = (int)(rng() % 7);
        SCOPED_TRACE(testing::Message() << "case " << n << ": bits " << bits << " " << kinds::kNames[kind] << " code "
                                        << code << " " << w << "x" << h << " op " << op);
        const model::Image im = model::Pattern(w, h, bits, (uint32_t)n + 5);
        TestBitmap b;
        ASSERT_EQ(kinds::Make(&b.r, im, code, kind, bits == 16 && n % 2 ? CO_GRAY : CO_BGR, -1, -1), 1);
        const model::Image shown = model::Displayed(im, code);
        model::Image want;
        int32_t r = 0;
        switch (op) {
            case 0: r = Rotate90(&b.r, 1, 0, 100), want = model::TurnClockwise(shown); break;
            case 1:
                r = Rotate90(&b.r, 0, 0, 100),
                want = model::TurnClockwise(model::TurnClockwise(model::TurnClockwise(shown)));
                break;
            case 2: r = Rotate180(&b.r, 0, 100), want = UpsideDown(Mirror(shown)); break;
            case 3: r = FlipBitmap(&b.r), want = UpsideDown(shown); break;
            case 4: r = ReverseBitmap(&b.r), want = Mirror(shown); break;
            case 5: r = RotateBitmap(&b.r, 9000, 1, 0), want = model::TurnClockwise(shown); break;
            default:
                r = RotateBitmap(&b.r, -9000, 1, 0),
                want = model::TurnClockwise(model::TurnClockwise(model::TurnClockwise(shown)));
                break;
        }
        ASSERT_EQ(r, 1);
        if (op < 5) {
            EXPECT_EQ(b.r.orientation, code);
        }
        const model::Image got = model::Displayed(model::Read(&b.r), b.r.orientation);
        ASSERT_EQ(got.w, want.w);
        ASSERT_EQ(got.h, want.h);
        for (int32_t y = 0; y < got.h; ++y)
            for (int32_t x = 0; x < got.w; ++x) ASSERT_EQ(got.at(x, y), want.at(x, y)) << "pixel " << x << " " << y;
        EXPECT_TRUE(PaddingIsZero(&b.r));
    }
}

// Every bitmap an operation makes takes the kind the thread's budget gives at
// the time: tiles in memory (a small tile size, tiles of odd line counts),
// tiles on disk mapped or read through their files, and, when no mapping can
// be had, tiles read through their files. The half turn stays where it is.
// The result matches the model in each.
TEST(TurnsAndFlips, NewBitmapsTakeTheKindTheBudgetGives) {
    struct Budget {
        const char* name;
        int32_t tileSize, memoryTiles, view;
        bool noMappings;
        uint32_t kind;  // the new bitmap's kind by GetBitmapMemoryInfo
    };
    const Budget budgets[] = {{"memory tiles", 700, -100, 1, false, BMT_TILES},
                              {"disk tiles", 700, 0, 1, false, BMT_TILES},
                              {"unmapped disk tiles", 700, 0, 0, false, BMT_TILES},
                              {"no mappings", 0, -100, 1, true, BMT_TILES}};
    const int32_t depths[] = {1, 4, 8, 12, 16, 24, 32, 48};
    for (const Budget& budget : budgets)
        for (int32_t bits : depths)
            for (int op = 0; op < 7; ++op) {
                SCOPED_TRACE(testing::Message() << budget.name << ", " << bits << " bits, op " << op);
                const int32_t w = 37, h = 29;
                const model::Image im = model::Pattern(w, h, bits, uint32_t(bits * 7 + op));
                TestBitmap b, out;
                ASSERT_EQ(model::Make(&b.r, im, 1), 1);
                int32_t reserve, ceiling, tile, tiles, view;
                GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
                const int32_t tileSize = budget.tileSize ? int32_t(3 * b.r.bytesPerLine + 5) : 0;
                ASSERT_EQ(1, SetMemoryThresholds(0, 0, tileSize, budget.memoryTiles, budget.view, 31));
                if (budget.noMappings) KernelSeamFailAll(SEAM_MAPPING, true);
                model::Image want;
                BitmapRecord* result = &b.r;
                int32_t r = 0;
                switch (op) {
                    case 0: r = Rotate90(&b.r, 1, 0, 100), want = model::TurnClockwise(im); break;
                    case 1: r = Rotate180(&b.r, 0, 100), want = UpsideDown(Mirror(im)); break;
                    case 2: r = RotateBitmap(&b.r, 9000, 1, 0), want = model::TurnClockwise(im); break;
                    case 3:
                        r = RotateBitmap(&b.r, -9000, 1, 0),
                        want = model::TurnClockwise(model::TurnClockwise(model::TurnClockwise(im)));
                        break;
                    case 4: r = CopyBitmap(&out.r, &b.r, BITMAP_RECORD_SIZE), want = im, result = &out.r; break;
                    case 5: {
                        r = CopyBitmapRect(&out.r, &b.r, BITMAP_RECORD_SIZE, 3, 2, 31, 25);
                        want.w = 31, want.h = 25, want.bits = bits, want.px.resize(31 * 25);
                        for (int32_t y = 0; y < 25; ++y)
                            for (int32_t x = 0; x < 31; ++x) want.at(x, y) = im.at(x + 3, y + 2);
                        result = &out.r;
                        break;
                    }
                    default:
                        r = CopyBitmapRect(nullptr, &b.r, BITMAP_RECORD_SIZE, 1, 1, 35, 27);
                        want.w = 35, want.h = 27, want.bits = bits, want.px.resize(35 * 27);
                        for (int32_t y = 0; y < 27; ++y)
                            for (int32_t x = 0; x < 35; ++x) want.at(x, y) = im.at(x + 1, y + 1);
                        break;
                }
                KernelSeamReset();
                SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
                ASSERT_EQ(r, 1);
                uint32_t kind = 0;
                ASSERT_EQ(1, GetBitmapMemoryInfo(result, &kind, nullptr, nullptr, nullptr, nullptr, nullptr));
                EXPECT_EQ(kind, op == 1 ? uint32_t(BMT_CONVENTIONAL) : budget.kind);
                const model::Image got = model::Displayed(model::Read(result), result->orientation);
                ASSERT_EQ(got.w, want.w);
                ASSERT_EQ(got.h, want.h);
                for (int32_t y = 0; y < got.h; ++y)
                    for (int32_t x = 0; x < got.w; ++x)
                        ASSERT_EQ(got.at(x, y), want.at(x, y)) << "pixel " << x << " " << y;
                EXPECT_TRUE(PaddingIsZero(result));
            }
}

// A bitmap in a temporary file is turned and copied into another temporary
// file. When the disk cannot hold that file the call fails with no memory,
// the bitmap keeps every pixel and nothing stays allocated; with room it
// succeeds.
TEST(TurnsAndFlips, ADiskWithoutRoomForTheNewFileLeavesTheBitmap) {
    const model::Image im = model::Pattern(301, 203, 24, 9);  // some 180 KB
    for (int op = 0; op < 5; ++op) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        TestBitmap b, out;
        ASSERT_EQ(model::Make(&b.r, im, 1, BMT_DISK), 1);
        ASSERT_EQ(b.r.flags & BF_DISK, uint32_t(BF_DISK));
        auto run = [&]() {
            switch (op) {
                case 0: return Rotate90(&b.r, 1, 0, 100);
                case 1: return RotateBitmap(&b.r, 9000, 1, 0);
                case 2: return CopyBitmap(&out.r, &b.r, BITMAP_RECORD_SIZE);
                case 3: return CopyBitmapRect(nullptr, &b.r, BITMAP_RECORD_SIZE, 1, 1, 300, 200);
                default: return CopyBitmapRectToType(&out.r, &b.r, BITMAP_RECORD_SIZE, 0, 0, 301, 203, BMT_DISK);
            }
        };
        const LiveCounts before = LiveCounts::Now();
        KernelSeamLimitDiskSpace(64 << 10);
        const int32_t r = run();
        KernelSeamLimitDiskSpace(0);
        EXPECT_EQ(r, VS_NO_MEMORY);
        EXPECT_EQ(LiveCounts::Now(), before);
        EXPECT_EQ(out.r.flags & BF_ALLOCATED, 0u);
        EXPECT_TRUE(model::Read(&b.r) == im);
        ASSERT_EQ(run(), 1);
        BitmapRecord* result = op == 2 || op == 4 ? &out.r : &b.r;
        uint32_t kind = 0;
        ASSERT_EQ(1, GetBitmapMemoryInfo(result, &kind, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(kind, uint32_t(BMT_DISK));
    }
}
