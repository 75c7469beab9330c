// Change of colour depth: refusals, the three destinations, stops that leave
// the bitmap byte for byte, progress, deep destinations, every palette kind
// and dithering method, and the references from numpy and Pillow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "colour/simd_level.h"
#include "depth_support.h"
#include "golden_support.h"
#include "kernel/kernel_seam.h"
#include "tests/support/fenced_table.h"
#include "tests/support/swapped_file.h"
#include "tests/support/kernel_hooks.h"
#include "tests/support/live_counts.h"

#include "golden/golden_depth.inc"

using namespace depth;

namespace {

std::vector<RGBQUAD> fromHex(const char* hex) {
    const std::vector<uint8_t> b = golden::hex(hex);
    std::vector<RGBQUAD> out;
    for (size_t i = 0; i + 2 < b.size(); i += 3) out.push_back(rgb(b[i], b[i + 1], b[i + 2]));
    return out;
}

// A smooth colour field with some texture: many colours, none dominant.
std::vector<RGBQUAD> field(int32_t w, int32_t h, uint32_t seed = 7) {
    golden::Rng rng(seed);
    std::vector<RGBQUAD> px;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            px.push_back(rgb(uint8_t(x * 255 / (w > 1 ? w - 1 : 1)), uint8_t(y * 255 / (h > 1 ? h - 1 : 1)),
                             uint8_t((x * 3 + y * 5 + (rng.next() & 15)) & 255)));
    return px;
}

std::vector<uint8_t> pixelBytes(BitmapRecord* b) {
    std::vector<uint8_t> all;
    for (int32_t y = 0; y < b->height; ++y) {
        std::vector<uint8_t> l = lineOf(b, y);
        all.insert(all.end(), l.begin(), l.begin() + b->bytesPerLine);
    }
    return all;
}

struct Lines {
    std::vector<std::vector<uint8_t>> got;
    BitmapRecord* seenRecord = nullptr;
    uint32_t bytes = 0;
    int32_t stopAt = -1;
    static int32_t VORN_API collect(BitmapRecord* d, uint8_t* line, uint32_t count, void* user) {
        auto* l = static_cast<Lines*>(user);
        EXPECT_EQ(count, 1u);
        l->seenRecord = d;
        if (int32_t(l->got.size()) == l->stopAt) return 0;
        l->got.emplace_back(line, line + d->bytesPerLine);
        return 1;
    }
};

const uint32_t kMethods = 9;

}  // namespace

TEST(DepthChange, RefusesBadArguments) {
    Bitmap b;
    make24(b, 8, 4, field(8, 4));
    const BitmapRecord before = b.r;
    RGBQUAD pal[2] = {rgb(0, 0, 0), rgb(255, 255, 255)};
    HPALETTE hp = CreatePaletteFromColors(pal, 2);
    struct Case {
        const char* what;
        int32_t bits;
        uint32_t flags;
        RGBQUAD* palette;
        HPALETTE logical;
        int32_t want;
    };
    const Case cases[] = {
        {"palette and logical palette together", 8, PK_GIVEN, pal, hp, -13},
        {"10 bits", 10, 0, nullptr, nullptr, -13},
        {"0 bits", 0, 0, nullptr, nullptr, -13},
        {"BGR and order 5 together", 24, DF_BGR | DF_ORDER5, nullptr, nullptr, -13},
        {"gray and order 5 together", 16, DF_GRAY | DF_ORDER5, nullptr, nullptr, -13},
        {"a palette kind outside the table", 8, 0x3, nullptr, nullptr, -13},
        {"the cube at 4 bits", 4, PK_CUBE, nullptr, nullptr, -13},
        {"a given palette that is missing", 8, PK_GIVEN, nullptr, nullptr, -13},
        {"dithering method 9", 1, PK_FIXED | DEPTH_DITHER(9), nullptr, nullptr, -13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, c.bits, c.flags, c.palette, c.logical, 0, nullptr, nullptr),
                  c.want);
        EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
    }
    DeleteObject(hp);
    EXPECT_EQ(ChangeBitmapDepth(nullptr, nullptr, 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), -13);
    EXPECT_EQ(ChangeBitmapDepth(b.get(), nullptr, 100, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), -789);
    Bitmap empty;
    ASSERT_EQ(InitBitmapHandle(empty.get(), 164, 4, 4, 24), 1);
    EXPECT_EQ(ChangeBitmapDepth(empty.get(), nullptr, 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), -13);
    empty->structSize = 7;
    EXPECT_EQ(ChangeBitmapDepth(empty.get(), nullptr, 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), -789);
    empty->structSize = 164;
    // Signed samples without a look-up table are refused before anything is made.
    Bitmap s;
    ASSERT_EQ(CreateBitmap(s.get(), 164, BMT_CONVENTIONAL, 4, 4, 16, CO_GRAY, nullptr, 4, nullptr, 0), 1);
    s->flags |= BF_SIGNED;
    EXPECT_EQ(ChangeBitmapDepth(s.get(), s.get(), 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), -1360);
    s->flags &= ~uint32_t(BF_SIGNED);
}

TEST(DepthChange, ColourCountFollowsTheDepth) {
    struct Case {
        int32_t bits;
        uint32_t colours, want;
    };
    for (const Case& c : {Case{4, 0, 16}, Case{8, 300, 256}, Case{8, 20, 20}, Case{1, 0, 2}}) {
        Bitmap b, d;
        make24(b, 6, 3, field(6, 3));
        ASSERT_EQ(
            ChangeBitmapDepth(b.get(), d.get(), 164, c.bits, PK_FIXED, nullptr, nullptr, c.colours, nullptr, nullptr),
            1);
        EXPECT_EQ(d->colors, c.want);
        EXPECT_EQ(d->bitsPerPixel, c.bits);
    }
}

TEST(DepthChange, InPlaceKeepsGeometryAndAttributes) {
    Bitmap b;
    make24(b, 37, 21, field(37, 21));
    b->orientation = 1;
    b->xResolution = 300;
    b->yResolution = 200;
    b->flags |= BF_ATTR1;
    b->attrWord1 = 0x1234;
    ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr,
                                nullptr, 0, nullptr, nullptr),
              1);
    EXPECT_EQ(b->bitsPerPixel, 8);
    EXPECT_EQ(b->width, 37);
    EXPECT_EQ(b->height, 21);
    EXPECT_EQ(b->orientation, 1u);
    EXPECT_EQ(b->xResolution, 300);
    EXPECT_EQ(b->yResolution, 200);
    EXPECT_TRUE(b->flags & BF_ATTR1);
    EXPECT_EQ(b->attrWord1, 0x1234u);
    EXPECT_EQ(b->overlays, nullptr);
    ASSERT_EQ(b->colors, 256u);
    const std::vector<RGBQUAD> pal = paletteOf(b.get());
    for (size_t i = 1; i < pal.size(); ++i) {
        const auto key = [](const RGBQUAD& q) { return q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue; };
        EXPECT_LE(key(pal[i - 1]), key(pal[i])) << i;  // sorted by red, green, blue
    }
}

TEST(DepthChange, NullDestinationStreamsLinesAndLeavesTheSource) {
    Bitmap b;
    make24(b, 19, 13, field(19, 13));
    const BitmapRecord before = b.r;
    const std::vector<uint8_t> pixels = pixelBytes(b.get());
    Lines lines;
    int tag = 0;
    ASSERT_EQ(ChangeBitmapDepth(b.get(), nullptr, 164, 4, PK_FIXED | DEPTH_DITHER(DM_BAYER), nullptr, nullptr, 0,
                                &Lines::collect, &lines),
              1);
    (void)tag;
    EXPECT_EQ(lines.got.size(), 13u);
    EXPECT_NE(lines.seenRecord, b.get());
    EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
    EXPECT_EQ(pixelBytes(b.get()), pixels);
    // The same lines as a conversion into another record.
    Bitmap d;
    ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 4, PK_FIXED | DEPTH_DITHER(DM_BAYER), nullptr, nullptr, 0,
                                nullptr, nullptr),
              1);
    for (int32_t y = 0; y < 13; ++y) {
        std::vector<uint8_t> l = lineOf(d.get(), y);
        l.resize(d->bytesPerLine);
        EXPECT_EQ(lines.got[size_t(y)], l) << y;
    }
}

TEST(DepthChange, StopsAndFailuresInPlaceLeaveTheBitmapByteForByte) {
    struct Case {
        const char* what;
        int32_t lineStop, statusStop, want;
    };
    const Case cases[] = {
        {"line callback answers 0 at line 10", 10, -1, 0},
        {"status callback answers 7 at 50 percent", -1, 50, 7},
        {"status callback answers 3 at the start", -1, 0, 3},
    };
    for (const Case& c : cases) {
        for (const uint32_t flags : {PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG), uint32_t(DF_BGR)}) {
            SCOPED_TRACE(c.what);
            const int32_t bits = flags == DF_BGR ? 48 : 8;
            Bitmap b;
            make24(b, 23, 40, field(23, 40), CO_RGB);
            const BitmapRecord before = b.r;
            const std::vector<uint8_t> pixels = pixelBytes(b.get());
            Lines lines;
            lines.stopAt = c.lineStop;
            Reports reports;
            reports.stopAt = c.statusStop;
            reports.stop = c.want;
            EXPECT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, bits, flags, nullptr, nullptr, 0,
                                        c.lineStop >= 0 ? &Lines::collect : nullptr, &lines),
                      c.want);
            EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
            EXPECT_EQ(pixelBytes(b.get()), pixels);
        }
    }
}

namespace {

// A region-copy hook: it answers a region of its own whose bounds name the
// source's size and counts its calls; set to fail, it answers -5.
struct RegionCopies {
    static int& calls() {
        static int n = 0;
        return n;
    }
    static bool& failing() {
        static bool f = false;
        return f;
    }
    static int32_t VORN_API Copy(BitmapRecord* dst, const BitmapRecord* src, int32_t x, int32_t y) {
        ++calls();
        if (failing()) return -5;
        return GiveRegion(dst, RECT{x, y, x + src->width, y + src->height});
    }
};

}  // namespace

// With a region-copy hook set, the converted bitmap gets its own copy of the
// source's region, in place and into another record; a hook that fails ends
// the conversion with its status, the source as it was and nothing leaked.
TEST(DepthChange, RegionCopyHookGivesTheResultItsOwnRegion) {
    {
        Bitmap warm, out;
        make24(warm, 2, 2, field(2, 2));
        ASSERT_EQ(ChangeBitmapDepth(warm.get(), out.get(), 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), VS_OK);
    }
    const LiveCounts start = LiveCounts::Now();
    {
        KernelHookScope hooks({{1, HookSlot(&RegionCopies::Copy)}});
        ASSERT_TRUE(hooks.set);
        for (const bool inPlace : {false, true})
            for (const bool fail : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << (inPlace ? "in place" : "into another record") << (fail ? ", failing hook" : ""));
                Bitmap b, d;
                make24(b, 11, 6, field(11, 6));
                auto* own = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
                ASSERT_NE(own, nullptr);
                own->bounds = RECT{1, 2, 3, 4};
                b->region = own;
                const BitmapRecord before = b.r;
                const std::vector<uint8_t> pixels = pixelBytes(b.get());
                RegionCopies::calls() = 0;
                RegionCopies::failing() = fail;
                BitmapRecord* to = inPlace ? b.get() : d.get();
                const int32_t rc =
                    ChangeBitmapDepth(b.get(), to, 164, 8, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
                EXPECT_EQ(RegionCopies::calls(), 1);
                if (fail) {
                    EXPECT_EQ(rc, -5);
                    EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
                    EXPECT_EQ(pixelBytes(b.get()), pixels);
                    if (!inPlace) {
                        EXPECT_EQ(d->flags & BF_ALLOCATED, 0u);
                        EXPECT_EQ(d->region, nullptr);
                    }
                    continue;
                }
                ASSERT_EQ(rc, 1);
                EXPECT_EQ(to->bitsPerPixel, 8);
                ASSERT_NE(to->region, nullptr);
                EXPECT_NE(to->region, own);
                EXPECT_EQ(to->region->bounds.right, 11);
                EXPECT_EQ(to->region->bounds.bottom, 6);
                if (!inPlace) {
                    EXPECT_EQ(b->region, own);
                    EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
                }
            }
    }
    EXPECT_EQ(LiveCounts::Now(), start);
}

TEST(DepthChange, ProgressReportsEachPercentOnce) {
    for (const int32_t height : {1, 3, 300}) {
        SCOPED_TRACE(height);
        Bitmap b, d;
        make24(b, 5, height, field(5, height));
        Reports reports;
        ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr,
                                    nullptr, 0, nullptr, nullptr),
                  1);
        ASSERT_FALSE(reports.seen.empty());
        EXPECT_EQ(reports.seen.front(), 0);
        EXPECT_EQ(reports.seen.back(), 100);
        for (size_t i = 1; i < reports.seen.size(); ++i) EXPECT_GT(reports.seen[i], reports.seen[i - 1]);
        if (height == 1) {
            EXPECT_EQ(reports.seen, (std::vector<int32_t>{0, 100}));
        }
        if (height == 300) {
            EXPECT_EQ(reports.seen.size(), 101u);
        }
    }
}

TEST(DepthChange, DeepDestinations) {
    const std::vector<RGBQUAD> px = {rgb(255, 0, 8), rgb(0, 128, 255), rgb(77, 77, 77), rgb(12, 200, 99)};
    struct Case {
        const char* what;
        int32_t bits;
        uint32_t flags, order;
    };
    const Case cases[] = {
        {"48 bits RGB", 48, 0, CO_RGB},
        {"48 bits BGR", 48, DF_BGR, CO_BGR},
        {"32 bits BGR", 32, DF_BGR, CO_BGR},
        {"64 bits RGB", 64, 0, CO_RGB},
        {"24 bits BGR from RGB", 24, DF_BGR, CO_BGR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap b;
        make24(b, 4, 1, px, CO_RGB);
        ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, c.bits, c.flags, nullptr, nullptr, 0, nullptr, nullptr), 1);
        EXPECT_EQ(b->bitsPerPixel, c.bits);
        EXPECT_EQ(b->colorOrder, c.order);
        const std::vector<RGBQUAD> got = coloursOf(b.get());
        for (size_t i = 0; i < px.size(); ++i) EXPECT_TRUE(sameRgb(got[i], px[i])) << i;
        if (c.bits == 48) {  // 8-bit channels widen by 257
            const std::vector<uint8_t> l = lineOf(b.get(), 0);
            EXPECT_EQ(l[0] | l[1] << 8, c.order == CO_RGB ? 65535 : 8 * 257);
        }
    }
    // 5-5-5 in BGR order: the top five bits of each channel.
    Bitmap b;
    make24(b, 4, 1, px, CO_RGB);
    ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, 16, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr), 1);
    const std::vector<uint8_t> l = lineOf(b.get(), 0);
    EXPECT_EQ(l[2] | l[3] << 8, (0 << 10) | (128 >> 3 << 5) | (255 >> 3));
    // 0x84 at 16 bits: 16-bit gray with a reset bit window.
    Bitmap g;
    make24(g, 4, 1, px, CO_RGB);
    g->lowBit = 2;
    ASSERT_EQ(ChangeBitmapDepth(g.get(), g.get(), 164, 16, DF_GRAY | DF_BGR, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(g->colorOrder, CO_GRAY);
    EXPECT_EQ(g->lowBit, 0);
    EXPECT_EQ(g->highBit, 15);
    const std::vector<uint8_t> gl = lineOf(g.get(), 0);
    EXPECT_EQ(gl[4] | gl[5] << 8, 77 * 257);  // a gray pixel keeps its level
    // Order 5 and back to BGR reproduces the pixels within rounding.
    Bitmap o;
    make24(o, 4, 1, px, CO_BGR);
    ASSERT_EQ(ChangeBitmapDepth(o.get(), o.get(), 164, 24, DF_ORDER5, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(o->colorOrder, CO_ORDER5);
    ASSERT_EQ(ChangeBitmapDepth(o.get(), o.get(), 164, 24, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr), 1);
    const std::vector<RGBQUAD> back = coloursOf(o.get());
    for (size_t i = 0; i < px.size(); ++i) {
        EXPECT_NEAR(back[i].rgbRed, px[i].rgbRed, 2);
        EXPECT_NEAR(back[i].rgbGreen, px[i].rgbGreen, 2);
        EXPECT_NEAR(back[i].rgbBlue, px[i].rgbBlue, 2);
    }
}

// Every kind and every method gives indices below the colour count, never an
// index of a flagged entry, and colours near the source.
TEST(DepthChange, EveryPaletteKindAndMethod) {
    const int32_t w = 31, h = 17;
    const std::vector<RGBQUAD> px = field(w, h);
    std::vector<RGBQUAD> given5 = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255)};
    std::vector<RGBQUAD> logical10;
    for (int i = 0; i < 10; ++i) logical10.push_back(rgb(uint8_t(i * 28), uint8_t(255 - i * 28), uint8_t(i * 9)));
    struct Case {
        const char* what;
        int32_t bits;
        uint32_t kind, colours;
        bool givenArray, logical;
        uint32_t wantColours;
        const RGBQUAD* wantPalette;
    };
    const Case cases[] = {
        {"fixed 1 bit", 1, PK_FIXED, 0, false, false, 2, GetFixedPalette(1)},
        {"fixed 2 bits", 2, PK_FIXED, 0, false, false, 4, GetFixedPalette(2)},
        {"fixed 4 bits: the VGA colours", 4, PK_FIXED, 16, false, false, 16, GetFixedPalette(4)},
        {"fixed 8 bits", 8, PK_FIXED, 0, false, false, 256, GetFixedPalette(8)},
        {"cube or fixed at 4 bits", 4, PK_CUBE | PK_FIXED, 0, false, false, 16, GetFixedPalette(4)},
        {"cube or fixed at 8 bits", 8, PK_CUBE | PK_FIXED, 0, false, false, 256, CubePalette216},
        {"cube", 8, PK_CUBE, 0, false, false, 256, CubePalette216},
        {"given array", 4, PK_GIVEN, 5, true, false, 5, nullptr},
        {"given with the thread's table", 4, PK_GIVEN | PK_THREAD_TABLE, 5, true, false, 5, nullptr},
        {"logical palette", 4, PK_LOGICAL, 16, false, true, 16, nullptr},
        {"logical palette with the thread's table", 4, PK_LOGICAL | PK_THREAD_TABLE, 16, false, true, 16, nullptr},
        {"optimised", 8, PK_OPTIMISED, 0, false, false, 256, nullptr},
        {"optimised, kind 2", 6, 2, 0, false, false, 64, nullptr},
        {"optimised without the optimiser's table", 8, PK_NO_OPTIMISER_TABLE, 0, false, false, 256, nullptr},
        {"optimised with one reserved box", 7, PK_OPTIMISED | DF_ONE_RESERVED_BOX, 0, false, false, 128, nullptr},
        {"optimised around static colours", 8, PK_STATIC_COLOURS, 0, false, false, 256, nullptr},
    };
    for (const Case& c : cases) {
        for (uint32_t method = 0; method < kMethods; ++method) {
            SCOPED_TRACE(testing::Message() << c.what << ", method " << method);
            Bitmap b, d;
            make24(b, w, h, px);
            std::vector<RGBQUAD> given = given5;
            HPALETTE hp = c.logical ? CreatePaletteFromColors(logical10.data(), 10) : nullptr;
            ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, c.bits, c.kind | DEPTH_DITHER(method),
                                        c.givenArray ? given.data() : nullptr, hp, c.colours, nullptr, nullptr),
                      1);
            if (hp) DeleteObject(hp);
            EXPECT_EQ(d->colors, c.wantColours);
            const std::vector<RGBQUAD> pal = paletteOf(d.get());
            if (c.wantPalette) {
                for (size_t i = 0; i < pal.size(); ++i) EXPECT_TRUE(sameRgb(pal[i], c.wantPalette[i])) << i;
            }
            if (c.givenArray) {
                for (size_t i = 0; i < pal.size(); ++i) EXPECT_TRUE(sameRgb(pal[i], given5[i])) << i;
            }
            if (c.logical) {
                for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(sameRgb(pal[i], logical10[i])) << i;
                for (size_t i = 10; i < 16; ++i) EXPECT_EQ(pal[i].rgbReserved, PALETTE_ENTRY_FREE) << i;
            }
            for (const uint32_t i : indicesOf(d.get())) {
                ASSERT_LT(i, d->colors);
                ASSERT_EQ(pal[i].rgbReserved & 3, 0) << "index " << i;
            }
            if (c.bits == 8 && c.kind != PK_FIXED && c.kind != (PK_CUBE | PK_FIXED) && c.kind != PK_CUBE &&
                method == DM_NEAREST) {
                EXPECT_GT(psnr(coloursOf(d.get()), px), 30.0);
            }
        }
    }
}

TEST(DepthChange, GivenPaletteUsesAndKeepsTheThreadsTable) {
    std::vector<RGBQUAD> pal = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255)};
    InverseColorTable* table = static_cast<InverseColorTable*>(KernelCalloc(INVERSE_TABLE_ENTRIES, 4));
    ASSERT_NE(table, nullptr);
    uint32_t* previous = SetThreadColorTable(table);
    Bitmap b, d;
    make24(b, 16, 16, field(16, 16));
    EXPECT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 4, PK_GIVEN | PK_THREAD_TABLE, pal.data(), nullptr, 5, nullptr,
                                nullptr),
              1);
    EXPECT_EQ(GetThreadColorTable(), table);  // still installed, so not freed
    EXPECT_TRUE(std::any_of(table, table + INVERSE_TABLE_ENTRIES, [](uint32_t v) { return v != 0; }));
    SetThreadColorTable(previous);
    KernelFree(table);
}

TEST(DepthChange, FortyColoursComeThroughExactly) {
    const std::vector<RGBQUAD> base = fromHex(golden_depth::kFortyBase);
    const std::vector<RGBQUAD> sorted = fromHex(golden_depth::kFortySorted);
    ASSERT_EQ(sorted.size(), 40u);
    golden::Rng rng(golden_depth::kFortySeed);
    for (int i = 0; i < 120; ++i) rng.byte();  // the generator drew the 40 colours first
    std::vector<RGBQUAD> px;
    for (uint32_t i = 0; i < golden_depth::kFortyWidth * golden_depth::kFortyHeight; ++i)
        px.push_back(base[rng.next() % 40]);
    Bitmap b;
    make24(b, int32_t(golden_depth::kFortyWidth), int32_t(golden_depth::kFortyHeight), px, CO_RGB);
    // Method 9 cannot make a dither state: success shows the lines went
    // through plain nearest colour.
    ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(9), nullptr, nullptr, 0, nullptr,
                                nullptr),
              1);
    ASSERT_EQ(b->colors, 40u);
    const std::vector<RGBQUAD> pal = paletteOf(b.get());
    for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(sameRgb(pal[i], sorted[i])) << i;
    const std::vector<RGBQUAD> got = coloursOf(b.get());
    for (size_t i = 0; i < px.size(); ++i) ASSERT_TRUE(sameRgb(got[i], px[i])) << i;
}

TEST(DepthChange, FourBitsIntoEightKeepTheirOwnPalette) {
    std::vector<RGBQUAD> pal;
    for (int i = 0; i < 16; ++i) pal.push_back(rgb(uint8_t(250 - i * 15), uint8_t(i * 16), uint8_t(i * 7)));
    std::vector<uint32_t> idx;
    for (int i = 0; i < 9 * 5; ++i) idx.push_back(uint32_t(i * 7) % 16);
    Bitmap b;
    makeIndexed(b, 9, 5, 4, pal, idx);
    ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(9), nullptr, nullptr, 0, nullptr,
                                nullptr),
              1);
    EXPECT_EQ(b->colors, 16u);
    const std::vector<RGBQUAD> got = paletteOf(b.get());
    for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(sameRgb(got[i], pal[i])) << i;
    EXPECT_EQ(indicesOf(b.get()), idx);
}

TEST(DepthChange, OneFreeTemplateEntryTakesTheOptimisedColour) {
    std::vector<RGBQUAD> tpl(16);
    for (int i = 0; i < 16; ++i) tpl[size_t(i)] = rgb(uint8_t(i), uint8_t(i), uint8_t(i));
    tpl[5] = rgb(0, 0, 0, PALETTE_ENTRY_FREE);
    Bitmap b, d;
    make24(b, 8, 8, std::vector<RGBQUAD>(64, rgb(200, 40, 90)));
    ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 4, PK_OPTIMISED, tpl.data(), nullptr, 16, nullptr, nullptr), 1);
    EXPECT_TRUE(sameRgb(tpl[5], rgb(200, 40, 90)));  // written back into the caller's array
    const std::vector<RGBQUAD> pal = paletteOf(d.get());
    EXPECT_TRUE(sameRgb(pal[5], rgb(200, 40, 90)));
    EXPECT_TRUE(sameRgb(pal[4], rgb(4, 4, 4)));
    for (const uint32_t i : indicesOf(d.get())) EXPECT_EQ(i, 5u);
}

// Fixed template entries after the free run stay inside the colour count:
// white, the last entry, is the index plain nearest colour picks for white.
TEST(DepthChange, FixedEntriesAfterTheFreeRunStayInThePalette) {
    std::vector<RGBQUAD> tpl(256);
    for (int i = 0; i < 200; ++i) tpl[size_t(i)] = rgb(0, 0, 0, PALETTE_ENTRY_FREE);
    for (int i = 200; i < 255; ++i) tpl[size_t(i)] = rgb(uint8_t(i), 0, 0);
    tpl[255] = rgb(255, 255, 255);
    std::vector<RGBQUAD> base = fromHex(golden_depth::kFortyBase);
    base[0] = rgb(255, 255, 255);
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 40 * 6; ++i) px.push_back(base[size_t(i) % 40]);
    Bitmap b;
    make24(b, 40, 6, px);
    ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, 8, PK_OPTIMISED, tpl.data(), nullptr, 256, nullptr, nullptr), 1);
    const std::vector<RGBQUAD> pal = paletteOf(b.get());
    ASSERT_EQ(b->colors, 256u);
    EXPECT_TRUE(sameRgb(pal[255], rgb(255, 255, 255)));
    for (const uint32_t i : indicesOf(b.get())) ASSERT_LT(i, b->colors);
    const std::vector<RGBQUAD> got = coloursOf(b.get());
    for (size_t i = 0; i < px.size(); ++i) ASSERT_TRUE(sameRgb(got[i], px[i])) << i;
}

// Fixed entries in front of the free run: the optimiser's table is read at
// palette positions, so the colours stay as close as without them.
TEST(DepthChange, FixedEntriesInFrontKeepTheTableRight) {
    Bitmap photo;
    loadBmp(photo, "photo.bmp");
    const std::vector<RGBQUAD> source = coloursOf(photo.get());
    std::vector<RGBQUAD> tpl(256, rgb(0, 0, 0, PALETTE_ENTRY_FREE));
    for (int i = 0; i < 10; ++i) tpl[size_t(i)] = rgb(uint8_t(i * 25), 0, uint8_t(250 - i * 25));
    double plain = 0, fronted = 0;
    for (const bool withTemplate : {false, true}) {
        Bitmap d;
        ASSERT_EQ(ChangeBitmapDepth(photo.get(), d.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(DM_NEAREST),
                                    withTemplate ? tpl.data() : nullptr, nullptr, 0, nullptr, nullptr),
                  1);
        (withTemplate ? fronted : plain) = psnr(coloursOf(d.get()), source);
    }
    EXPECT_GT(fronted, plain - 1.0) << "plain " << plain << " dB, with 10 fixed entries in front " << fronted;
}

// Median cut against Pillow's quantize(256, method=MEDIANCUT) on a photograph.
TEST(DepthChange, MedianCutIsWithinAFewDecibelsOfPillow) {
    Bitmap photo, d;
    loadBmp(photo, "photo.bmp");
    const std::vector<RGBQUAD> source = coloursOf(photo.get());
    ASSERT_EQ(ChangeBitmapDepth(photo.get(), d.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(DM_NEAREST), nullptr, nullptr,
                                0, nullptr, nullptr),
              1);
    const double ours = psnr(coloursOf(d.get()), source);
    const double pillow = golden_depth::kPillowMedianCutPsnr100 / 100.0;
    printf("median cut PSNR: ours %.2f dB, Pillow %.2f dB\n", ours, pillow);
    EXPECT_GT(ours, pillow - 3.0) << "ours " << ours << " dB, Pillow " << pillow << " dB";
}

// Floyd-Steinberg to 1 bit against Pillow's convert("1") of the same gray
// photograph: the same share of white, and the same local densities.
TEST(DepthChange, FloydSteinbergMatchesPillowStatistics) {
    Bitmap gray, d;
    loadBmp(gray, "photo_gray.bmp");
    ASSERT_EQ(gray->bitsPerPixel, 8);
    ASSERT_EQ(ChangeBitmapDepth(gray.get(), d.get(), 164, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr,
                                nullptr, 0, nullptr, nullptr),
              1);
    const std::vector<uint32_t> idx = indicesOf(d.get());
    const uint32_t w = uint32_t(d->width), h = uint32_t(d->height);
    uint32_t white = 0;
    for (uint32_t v : idx) white += v;
    EXPECT_NEAR(double(white) / idx.size(), double(golden_depth::kPillowWhite) / idx.size(), 0.005);
    // Blocks from the top: line 0 of the bitmap is the bottom row.
    const uint32_t k = golden_depth::kBlock;
    double diff = 0;
    for (uint32_t by = 0; by < golden_depth::kBlocksDown; ++by)
        for (uint32_t bx = 0; bx < golden_depth::kBlocksAcross; ++bx) {
            uint32_t n = 0;
            for (uint32_t y = by * k; y < by * k + k; ++y)
                for (uint32_t x = bx * k; x < bx * k + k; ++x) n += idx[(h - 1 - y) * w + x];
            diff += fabs(double(n) - golden_depth::kPillowBlockWhite[by * golden_depth::kBlocksAcross + bx]);
        }
    diff /= golden_depth::kBlocksAcross * golden_depth::kBlocksDown;
    EXPECT_LT(diff, 4.0) << "mean white-count difference per " << k << " x " << k << " block";
}

// Every allocation of a conversion failing in turn: the answer is the
// failure, the source is as it was, and nothing is left allocated.
TEST(DepthChange, EachFailedAllocationLeavesTheSourceAndNoLeak) {
    struct Case {
        const char* what;
        int32_t bits;
        uint32_t flags;
    };
    const Case cases[] = {
        {"optimised with Floyd-Steinberg", 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
        {"fixed, ordered", 4, PK_FIXED | DEPTH_DITHER(DM_BAYER)},
        {"48 bits", 48, DF_BGR},
    };
    {
        // The thread's kernel records are made on first use: not counted below.
        Bitmap warm, out;
        make24(warm, 2, 2, field(2, 2));
        ASSERT_EQ(ChangeBitmapDepth(warm.get(), out.get(), 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), VS_OK);
    }
    for (const Case& c : cases)
        for (const SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL, SEAM_MAPPING}) {
            bool succeeded = false;
            int32_t failures = 0;
            for (int32_t n = 1; n <= 40 && !succeeded; ++n) {
                SCOPED_TRACE(testing::Message() << c.what << ", allocation " << n << " of kind " << kind);
                const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                              maps = KernelSeamLive(SEAM_MAPPING);
                {
                    Bitmap b;
                    make24(b, 29, 11, field(29, 11));
                    const BitmapRecord before = b.r;
                    const std::vector<uint8_t> pixels = pixelBytes(b.get());
                    KernelSeamFailNth(kind, n);
                    const int32_t rc = ChangeBitmapDepth(b.get(), b.get(), 164, c.bits, c.flags, nullptr, nullptr, 0,
                                                         nullptr, nullptr);
                    KernelSeamReset();
                    succeeded = rc == VS_OK;
                    if (!succeeded) {
                        ++failures;
                        EXPECT_EQ(rc, VS_NO_MEMORY);
                        EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
                        EXPECT_EQ(pixelBytes(b.get()), pixels);
                    }
                }
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
                EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
            }
            EXPECT_TRUE(succeeded) << c.what;
            if (kind == SEAM_HEAP) {
                EXPECT_GE(failures, 3) << c.what;
            }
        }
}

// Entry flags of a logical palette: reserved and no-collapse entries become
// fixed colours, an explicit entry takes the screen's static colour it names
// or, on a screen without a palette, becomes a free entry; an entry the
// palette lacks is free.
TEST(DepthChange, LogicalPaletteFlags) {
    struct {
        WORD version, entries;
        PALETTEENTRY e[4];
    } lp = {0x300, 4, {{200, 0, 0, PC_RESERVED}, {0, 200, 0, PC_NOCOLLAPSE}, {3, 0, 0, PC_EXPLICIT}, {0, 0, 200, 0}}};
    HPALETTE hp = CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp));
    ASSERT_NE(hp, nullptr);
    RGBQUAD* p = nullptr;
    uint32_t colours = 6;
    ASSERT_EQ(ImportLogicalPalette(&p, hp, &colours), VS_OK);
    DeleteObject(hp);
    EXPECT_EQ(colours, 6u);
    EXPECT_TRUE(sameRgb(p[0], rgb(200, 0, 0)));
    EXPECT_EQ(p[0].rgbReserved, 0);
    EXPECT_TRUE(sameRgb(p[1], rgb(0, 200, 0)));
    EXPECT_EQ(p[1].rgbReserved, 0);
    EXPECT_TRUE(sameRgb(p[3], rgb(0, 0, 200)));
    EXPECT_EQ(p[3].rgbReserved, 0);
    RGBQUAD statics[256] = {};
    if (GetStaticSystemColors(statics, 256) > 3) {
        EXPECT_TRUE(sameRgb(p[2], statics[3]));
        EXPECT_EQ(p[2].rgbReserved, 0);
    } else {
        EXPECT_EQ(p[2].rgbReserved, PALETTE_ENTRY_FREE);
    }
    EXPECT_EQ(p[4].rgbReserved, PALETTE_ENTRY_FREE);
    EXPECT_EQ(p[5].rgbReserved, PALETTE_ENTRY_FREE);
    KernelFree(p);
    // Colours 0 asks for every entry and learns how many there were.
    HPALETTE four = CreatePalette(reinterpret_cast<LOGPALETTE*>(&lp));
    ASSERT_NE(four, nullptr);
    colours = 0;
    ASSERT_EQ(ImportLogicalPalette(&p, four, &colours), VS_OK);
    DeleteObject(four);
    EXPECT_EQ(colours, 4u);
    EXPECT_TRUE(sameRgb(p[0], rgb(200, 0, 0)));
    EXPECT_TRUE(sameRgb(p[3], rgb(0, 0, 200)));
    EXPECT_EQ(p[3].rgbReserved, 0);
    KernelFree(p);
    EXPECT_EQ(ImportLogicalPalette(&p, nullptr, &colours), VS_INVALID_PARAM);
}

// Lines converted in place end with clear padding, whatever the source line
// held there.
TEST(DepthChange, PaddingPastTheLastPixelIsClear) {
    struct Case {
        int32_t bits;
        uint32_t flags;
        uint32_t usedBits;  // of the last byte holding pixels, from the top
    };
    for (const Case& c : {Case{1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), 5}, Case{4, PK_FIXED, 4},
                          Case{3, PK_FIXED | DEPTH_DITHER(DM_BAYER), 7}}) {
        SCOPED_TRACE(c.bits);
        Bitmap b;
        make24(b, 13, 2, std::vector<RGBQUAD>(26, rgb(255, 255, 255)));
        ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, c.bits, c.flags, nullptr, nullptr, 0, nullptr, nullptr),
                  VS_OK);
        const std::vector<uint8_t> l = lineOf(b.get(), 1);
        const uint32_t last = (13 * uint32_t(c.bits) - 1) / 8;
        EXPECT_EQ(l[last] & (0xFF >> c.usedBits), 0) << "bits after the last pixel";
        for (uint32_t i = last + 1; i < b->bytesPerLine; ++i) EXPECT_EQ(l[i], 0) << i;
    }
    Bitmap g;
    make24(g, 5, 1, std::vector<RGBQUAD>(5, rgb(255, 255, 255)));
    ASSERT_EQ(ChangeBitmapDepth(g.get(), g.get(), 164, 12, DF_GRAY, nullptr, nullptr, 0, nullptr, nullptr), VS_OK);
    const std::vector<uint8_t> l = lineOf(g.get(), 0);
    EXPECT_EQ(model::Get(l.data(), 4, 12), 4095u);
    EXPECT_EQ(l[7] & 0xF0, 0);  // the half byte after the fifth pixel
}

namespace {

// A colour bitmap of s bits in the given order with random bytes in every
// pixel.
void makeRandomColour(Bitmap& b, int32_t width, int32_t height, int32_t bits, uint32_t order, golden::Rng& rng) {
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, width, height, bits, order, nullptr, 4, nullptr, 0), 1);
    for (int32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> line = rng.fill(b->bytesPerLine);
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
    }
}

// The stored lines, padding included, of a move of every pixel's channels
// from the source's depth and order to d bits in order dorder: a 16-bit
// channel narrows to its high byte, a byte widens by 257, a fourth channel
// is carried where both have one and is 0 otherwise.
std::vector<uint8_t> movedLines(BitmapRecord* src, int32_t d, uint32_t dorder) {
    const uint32_t sb = uint32_t(src->bitsPerPixel) / 8, db = uint32_t(d) / 8;
    const bool sw = sb >= 6, dw = db >= 6;
    const uint32_t destLine = ((uint32_t(src->width) * uint32_t(d) + 31) / 32) * 4;
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < src->height; ++y) {
        const std::vector<uint8_t> l = lineOf(src, y);
        std::vector<uint8_t> o(destLine, 0);
        for (uint32_t x = 0; x < uint32_t(src->width); ++x) {
            uint32_t c[4];  // 16-bit values
            for (uint32_t k = 0; k < 4; ++k) {
                const uint8_t* p = &l[x * sb + k * (sw ? 2 : 1)];
                c[k] = k * (sw ? 2 : 1) >= sb ? 0 : sw ? uint32_t(p[0] | p[1] << 8) : p[0] * 257u;
            }
            if (src->colorOrder != dorder) std::swap(c[0], c[2]);
            uint8_t* q = &o[x * db];
            for (uint32_t k = 0; k < db / (dw ? 2 : 1); ++k) {
                if (dw)
                    q[2 * k] = uint8_t(c[k]), q[2 * k + 1] = uint8_t(c[k] >> 8);
                else
                    q[k] = uint8_t(c[k] >> 8);
            }
        }
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

struct StatusReader {
    BitmapRecord* watched;
    bool sawOnlyZeros = true;
    int32_t calls = 0;
    static int32_t VORN_API read(int32_t percent, void* user) {
        auto* r = static_cast<StatusReader*>(user);
        ++r->calls;
        if (percent >= 100) return 1;  // after the last line
        const std::vector<uint8_t> last = lineOf(r->watched, r->watched->height - 1);
        for (uint32_t i = 0; i < r->watched->bytesPerLine; ++i) r->sawOnlyZeros = r->sawOnlyZeros && last[i] == 0;
        return 1;
    }
};

}  // namespace

// Colour to colour at 24, 32, 48 and 64 bits, both orders each side, whole
// bitmaps of widths across the vector blocks and their tails, at every
// vector level: every stored byte, padding included, is the model's.
TEST(DepthChange, ChannelMovesGiveEveryByteOfTheModel) {
    struct Restore {
        ~Restore() { vorn::colour::SetSimdCeiling(vorn::colour::SIMD_AVX2); }
    } restore;
    golden::Rng rng(4242);
    int failures = 0;
    for (uint32_t level = vorn::colour::SIMD_PLAIN; level <= vorn::colour::CpuSimdLevel(); ++level) {
        vorn::colour::SetSimdCeiling(vorn::colour::SimdLevel(level));
        for (int32_t s : {24, 32, 48, 64})
            for (int32_t d : {24, 32, 48, 64})
                for (uint32_t so : {CO_RGB, CO_BGR})
                    for (uint32_t dorder : {CO_RGB, CO_BGR})
                        for (int32_t w : {1, 2, 3, 5, 7, 9, 10, 11, 13, 17, 31, 33, 41, 67, 2483}) {
                            Bitmap b, out;
                            makeRandomColour(b, w, 3, s, so, rng);
                            const int32_t rc =
                                ChangeBitmapDepth(b.get(), out.get(), 164, d, dorder == CO_BGR ? DF_BGR : 0u, nullptr,
                                                  nullptr, 0, nullptr, nullptr);
                            const bool same = rc == VS_OK && out->colorOrder == dorder && out->bitsPerPixel == d &&
                                              pixelBytes(out.get()) == movedLines(b.get(), d, dorder);
                            if (!same && ++failures <= 10)
                                ADD_FAILURE() << s << " -> " << d << " orders " << so << "/" << dorder << " width " << w
                                              << " level " << level << " rc " << rc;
                        }
    }
    EXPECT_EQ(failures, 0);
}

// Storage taken over from a freed bitmap keeps that bitmap's bytes until the
// change writes them: with every byte of it set, the new bitmap still has
// every byte, padding included, of the model (channel moves, straight from
// page to page) or of the same change onto fresh storage (the line by line
// changes). With a status callback, whose code may read the record it gave
// while the lines are written, the storage comes cleared: the last line
// reads as 0 until it is written.
TEST(DepthChange, ChangesOntoAKeptMappingWriteEveryByte) {
    struct Case {
        int32_t s, d, w, h;  // each destination large enough to be kept
        uint32_t flags;
    };
    // Frees a bitmap of the given size with every byte set; returns its data.
    auto dirtyKept = [](int32_t w, int32_t h, int32_t bits, uint8_t value) -> uint8_t* {
        Bitmap dirty;
        EXPECT_EQ(InitBitmapHandle(dirty.get(), 164, w, h, bits), 1);
        EXPECT_EQ(AllocateBitmap(dirty.get(), BMT_CONVENTIONAL), 1);
        if (!dirty->data) return nullptr;
        memset(dirty->data, value, dirty->dataSize);
        return dirty->data;
    };
    golden::Rng rng(977);
    const Case cases[] = {{24, 32, 1031, 1100, 0},       {64, 24, 1031, 1500, 0},
                          {32, 48, 601, 1201, 0},        {24, 8, 2051, 2050, PK_CUBE | DEPTH_DITHER(DM_NEAREST)},
                          {24, 16, 1449, 1451, DF_GRAY}, {48, 24, 1451, 1001, DF_ORDER5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " -> " << c.d << " at " << c.w << " x " << c.h);
        Bitmap b;
        makeRandomColour(b, c.w, c.h, c.s, CO_BGR, rng);
        std::vector<uint8_t> want;
        if (c.flags == 0) {
            want = movedLines(b.get(), c.d, CO_RGB);
        } else {
            dirtyKept(c.w + 7, c.h + 400, c.d, 0x5A);  // kept, but of another size
            Bitmap fresh;
            ASSERT_EQ(ChangeBitmapDepth(b.get(), fresh.get(), 164, c.d, c.flags, nullptr, nullptr, 0, nullptr, nullptr),
                      1);
            want = pixelBytes(fresh.get());
        }
        for (uint8_t value : {uint8_t(0xA5), uint8_t(0xFF)}) {
            uint8_t* kept = dirtyKept(c.w, c.h, c.d, value);
            Bitmap out;
            ASSERT_EQ(ChangeBitmapDepth(b.get(), out.get(), 164, c.d, c.flags, nullptr, nullptr, 0, nullptr, nullptr),
                      1);
            EXPECT_EQ(out->data, kept) << "the change takes the kept mapping";
            EXPECT_TRUE(pixelBytes(out.get()) == want);
        }
        // In place with a status callback that reads the record's last line.
        dirtyKept(c.w, c.h, c.d, 0xA5);
        StatusReader reader{b.get()};
        StatusCallback old = nullptr;
        void* oldUser = nullptr;
        SetStatusCallback(&StatusReader::read, &reader, &old, &oldUser);
        const int32_t rc =
            ChangeBitmapDepth(b.get(), b.get(), 164, c.d, c.flags, nullptr, nullptr, 0, nullptr, nullptr);
        SetStatusCallback(old, oldUser, nullptr, nullptr);
        ASSERT_EQ(rc, 1);
        EXPECT_GT(reader.calls, 10);
        EXPECT_TRUE(reader.sawOnlyZeros) << "the host saw bytes of another bitmap";
        EXPECT_TRUE(pixelBytes(b.get()) == want);
    }
}

// A 16-bit gray page whose look-up table has 16 entries, with samples past
// the table's end: every reader of the table takes its last entry for them,
// and nothing reads past it (a read past it faults).
TEST(DepthChange, ShortLookupTablesEndAtTheirLastEntry) {
    const std::vector<uint32_t> samples = {0, 5, 15, 16, 0x100, 0x8000, 0xFFFE, 0xFFFF};
    FencedTable fence(16);
    for (uint32_t v = 0; v < 16; ++v) fence.table[v] = rgb(uint8_t(v * 16), uint8_t(200 - v * 9), uint8_t(v * v));
    std::vector<RGBQUAD> want;
    std::set<uint32_t> distinct;
    for (uint32_t s : samples) {
        const RGBQUAD e = fence.table[s < 16 ? s : 15];
        want.push_back(e);
        distinct.insert(uint32_t(e.rgbRed) << 16 | uint32_t(e.rgbGreen) << 8 | e.rgbBlue);
    }
    auto make = [&](Bitmap& b) { MakeGray16Line(b.get(), samples, fence); };
    struct Road {
        const char* what;
        int32_t bits;
        uint32_t flags;
    };
    const Road roads[] = {
        {"24 bits", 24, 0},
        {"8 bits, optimised", 8, PK_OPTIMISED},
        {"8 bits, optimised, Floyd-Steinberg", 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        Bitmap src, out;
        make(src);
        ASSERT_EQ(ChangeBitmapDepth(src.get(), out.get(), 164, r.bits, r.flags, nullptr, nullptr, 0, nullptr, nullptr),
                  1);
        const std::vector<RGBQUAD> got = coloursOf(out.get());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sameRgb(got[i], want[i])) << "sample " << samples[i];
    }
    // To black and white the page still reads within the table.
    {
        Bitmap src, out;
        make(src);
        EXPECT_EQ(ChangeBitmapDepth(src.get(), out.get(), 164, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr,
                                    nullptr, 0, nullptr, nullptr),
                  1);
    }
    // The colour count sees the entries the samples take.
    {
        Bitmap src;
        make(src);
        std::vector<RGBQUAD> colours(16);
        uint32_t count = 16;
        ASSERT_EQ(CountBitmapColors(src.get(), &count, colours.data()), 1);
        EXPECT_EQ(count, distinct.size());
        std::set<uint32_t> seen;
        for (uint32_t i = 0; i < count && i < 16; ++i)
            seen.insert(uint32_t(colours[i].rgbRed) << 16 | uint32_t(colours[i].rgbGreen) << 8 | colours[i].rgbBlue);
        EXPECT_EQ(seen, distinct);
    }
}

// Every source depth and order into every destination depth and order, from
// every storage kind made without a codec, into the source itself, into
// another record and only to the line callback: the pixels hold the colours
// of the model (four colours that every depth stores exactly; gray as the
// gray level of each, widened or narrowed by the rules of the depths), and
// the lines the callback sees are the lines another record receives.
TEST(DepthChange, EveryPairFromEveryStorageKindAgainstAColourModel) {
    struct Target {
        int32_t bits;
        uint32_t flags;
    };
    const Target targets[] = {{1, PK_OPTIMISED}, {2, PK_OPTIMISED}, {4, PK_OPTIMISED}, {8, PK_OPTIMISED},
                              {16, 0},           {16, DF_BGR},      {16, DF_GRAY},     {12, DF_GRAY},
                              {24, 0},           {24, DF_BGR},      {32, 0},           {32, DF_BGR},
                              {48, 0},           {48, DF_BGR},      {64, 0},           {64, DF_BGR}};
    const int32_t w = 13, h = 5;
    for (const ModelSource& s : kModelSources) {
        const uint32_t colours = s.bits == 1 ? 2 : 4;
        std::vector<uint32_t> which;
        std::vector<uint64_t> stored;
        for (int32_t i = 0; i < w * h; ++i) {
            which.push_back(uint32_t(i * 7 + i / w) % colours);
            stored.push_back(storedFour(s.bits, s.order, which.back()));
        }
        for (const Target& t : targets)
            for (int kind = 0; kind < kStoreKinds; ++kind) {
                if (kind == kRunLength && s.bits != 1) continue;
                SCOPED_TRACE(testing::Message()
                             << s.bits << " bits order " << s.order << " to " << t.bits << " bits flags 0x" << std::hex
                             << t.flags << std::dec << ", " << kStoreNames[kind]);
                std::vector<std::vector<uint8_t>> intoOther;
                for (int mode = 0; mode < 3; ++mode) {
                    SCOPED_TRACE(mode == 0 ? "in place" : mode == 1 ? "into another record" : "lines only");
                    Bitmap b, other;
                    ASSERT_EQ(makeStored(b.get(), w, h, s.bits, s.order, kind, stored), 1);
                    if (s.bits <= 8) {
                        ASSERT_EQ(SetBitmapPalette(b.get(), kFour, colours), 1);
                    }
                    Lines lines;
                    BitmapRecord* out = mode == 0 ? b.get() : mode == 1 ? other.get() : nullptr;
                    ASSERT_EQ(ChangeBitmapDepth(b.get(), out, 164, t.bits, t.flags, nullptr, nullptr, 0,
                                                mode == 2 ? &Lines::collect : nullptr, &lines),
                              1);
                    if (mode == 2) {
                        ASSERT_EQ(lines.got.size(), size_t(h));
                        for (int32_t y = 0; y < h; ++y) {
                            lines.got[y].resize(intoOther[y].size());
                            EXPECT_EQ(lines.got[y], intoOther[y]) << "line " << y;
                        }
                        EXPECT_EQ(model::Read(b.get()).px, stored) << "the source";
                        continue;
                    }
                    ASSERT_EQ(out->bitsPerPixel, t.bits);
                    if (mode == 1) {
                        EXPECT_EQ(model::Read(b.get()).px, stored) << "the source";
                        for (int32_t y = 0; y < h; ++y) {
                            std::vector<uint8_t> l = lineOf(out, y);
                            l.resize(out->bytesPerLine);
                            intoOther.push_back(l);
                        }
                    }
                    if (t.bits <= 8) {
                        if (colours > (1u << t.bits)) continue;
                        const std::vector<RGBQUAD> got = coloursOf(out);
                        for (int32_t i = 0; i < w * h; ++i)
                            ASSERT_TRUE(sameRgb(got[i], kFour[which[i]])) << "pixel " << i;
                        continue;
                    }
                    const model::Image got = model::Read(out);
                    const bool deep = s.bits >= 48;
                    for (int32_t i = 0; i < w * h; ++i) {
                        const RGBQUAD& q = kFour[which[i]];
                        const uint32_t g8 = grayOfFour(which[i]);
                        const uint32_t g16 = (2u * q.rgbRed * 257 + 5u * q.rgbGreen * 257 + q.rgbBlue * 257 + 4) >> 3;
                        uint64_t want;
                        if (t.bits == 16 && (t.flags & DF_GRAY))
                            want = deep ? g16 : g8 * 257;
                        else if (t.bits == 12)
                            want = deep ? g16 >> 4 : s.bits == 16 ? g8 << 4 : g8 * 16 + g8 / 17;
                        else
                            want = storedFour(t.bits, (t.flags & DF_BGR) ? CO_BGR : CO_RGB, which[i]);
                        ASSERT_EQ(got.px[size_t(i)], want) << "pixel " << i;
                    }
                }
            }
    }
}

// Pixels whose fourth channel is set (bit 15 of 5-5-5 colour, the fourth byte
// of 32 bits, the fourth word of 64 bits) and varies from pixel to pixel: it
// is not colour, so the optimised palette, the dithered and plain lines, the
// 24-bit lines and the gray conversion give the colours the three channels
// hold, in every storage kind.
TEST(DepthChange, FourthChannelIsNotColour) {
    const ModelSource sources[] = {{16, CO_RGB}, {16, CO_BGR}, {32, CO_RGB}, {32, CO_BGR}, {64, CO_RGB}, {64, CO_BGR}};
    const int32_t h = 4;
    for (const ModelSource& s : sources)
        for (const int32_t w : {1, 5, 33})
            for (int kind = 0; kind < kStoreKinds; ++kind) {
                if (kind == kRunLength) continue;
                SCOPED_TRACE(testing::Message()
                             << s.bits << " bits order " << s.order << ", width " << w << ", " << kStoreNames[kind]);
                std::vector<uint32_t> which;
                std::vector<uint64_t> stored;
                for (int32_t i = 0; i < w * h; ++i) {
                    which.push_back(uint32_t(i * 7 + i / 3) % 4);
                    const uint64_t fourth = uint8_t(i * 37 + 11);
                    const uint64_t extra = s.bits == 16   ? (fourth & 1) << 15
                                           : s.bits == 32 ? fourth << 24
                                                          : (fourth * 257) << 48;
                    stored.push_back(storedFour(s.bits, s.order, which.back()) | extra);
                }
                struct Target {
                    int32_t bits;
                    uint32_t flags;
                };
                const Target targets[] = {{8, PK_OPTIMISED},
                                          {8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
                                          {4, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
                                          {2, PK_OPTIMISED},
                                          {24, DF_BGR}};
                for (const Target& t : targets) {
                    Bitmap b, d;
                    ASSERT_EQ(makeStored(b.get(), w, h, s.bits, s.order, kind, stored), 1);
                    ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, t.bits, t.flags, nullptr, nullptr, 0, nullptr,
                                                nullptr),
                              1)
                        << t.bits << " bits";
                    const model::Image out = model::Read(d.get());
                    const std::vector<RGBQUAD> got = t.bits <= 8 ? coloursOf(d.get()) : std::vector<RGBQUAD>();
                    for (int32_t i = 0; i < w * h; ++i) {
                        const RGBQUAD& want = kFour[which[size_t(i)]];
                        if (t.bits <= 8) {
                            ASSERT_TRUE(sameRgb(got[size_t(i)], want)) << t.bits << " bits, pixel " << i;
                        } else {
                            ASSERT_EQ(out.px[size_t(i)], storedFour(24, CO_BGR, which[size_t(i)])) << "pixel " << i;
                        }
                    }
                }
                Bitmap g;
                ASSERT_EQ(makeStored(g.get(), w, h, s.bits, s.order, kind, stored), 1);
                ASSERT_EQ(ConvertToGrayscale(g.get(), 8), 1);
                const model::Image gray = model::Read(g.get());
                for (int32_t i = 0; i < w * h; ++i) {
                    const RGBQUAD& q = kFour[which[size_t(i)]];
                    // 64 bits: the 16-bit gray of the 16-bit channels, then its high byte.
                    const uint32_t want = s.bits == 64 ? ((2u * q.rgbRed + 5u * q.rgbGreen + q.rgbBlue) * 257 + 4) >> 11
                                                       : grayOfFour(which[size_t(i)]);
                    ASSERT_EQ(gray.px[size_t(i)], want) << "gray of pixel " << i;
                }
            }
}

namespace {

// Frees the bitmap at the second report.
struct FreeingReports {
    BitmapRecord* victim = nullptr;
    int32_t reports = 0;
    StatusCallback oldCb = nullptr;
    void* oldUser = nullptr;
    explicit FreeingReports(BitmapRecord* b) : victim(b) {
        SetStatusCallback(&FreeingReports::record, this, &oldCb, &oldUser);
    }
    ~FreeingReports() { SetStatusCallback(oldCb, oldUser, nullptr, nullptr); }
    static int32_t VORN_API record(int32_t, void* user) {
        auto* r = static_cast<FreeingReports*>(user);
        if (++r->reports == 2) FreeBitmap(r->victim);
        return 1;
    }
};

}  // namespace

// The status callback frees the bitmap it is handed part way. Into another
// record (or to no record), the source's lines are gone: the change ends
// with -2, reads nothing of the freed storage, and leaves the source freed.
// In place, what it frees is the record being built: the change fails and
// the bitmap is as it was.
TEST(DepthChange, ASourceFreedByTheStatusCallbackEndsTheChange) {
    const struct {
        const char* what;
        int32_t bits;
        uint32_t flags;
    } cases[] = {
        {"dithered from the page", 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
        {"channels moved", 32, 0},
        {"channels moved to 48 bits", 48, uint32_t(DF_BGR)},
        {"converted line by line", 8, PK_FIXED},
    };
    Lines lines;
    for (const auto& c : cases)
        for (int into = 0; into < 3; ++into) {
            SCOPED_TRACE(std::string(c.what) + (into == 0   ? ", in place"
                                                : into == 1 ? ", into another record"
                                                            : ", to lines"));
            Bitmap b;
            make24(b, 300, 3000, field(300, 3000), CO_RGB);
            const std::vector<uint8_t> pixels = pixelBytes(b.get());
            Bitmap d;
            int32_t rc, reports;
            {
                FreeingReports freeing(b.get());
                rc = ChangeBitmapDepth(b.get(),
                                       into == 0   ? b.get()
                                       : into == 1 ? d.get()
                                                   : nullptr,
                                       164, c.bits, c.flags, nullptr, nullptr, 0, into == 2 ? &Lines::collect : nullptr,
                                       &lines);
                reports = freeing.reports;
            }
            EXPECT_GE(reports, 2);
            if (into == 0) {
                EXPECT_NE(rc, 1);
                ASSERT_TRUE(b->flags & BF_ALLOCATED);
                EXPECT_EQ(b->bitsPerPixel, 24);
                EXPECT_EQ(pixelBytes(b.get()), pixels);
            } else {
                EXPECT_EQ(rc, -2);
                EXPECT_FALSE(b->flags & BF_ALLOCATED);
                EXPECT_FALSE(d->flags & BF_ALLOCATED);
            }
        }
}

namespace {

int32_t VORN_API Quiet(int32_t, void*) { return 1; }
int32_t VORN_API SwitchToQuiet(int32_t, void* user) {
    int* calls = static_cast<int*>(user);
    if ((*calls)++ == 1) SetStatusCallback(&Quiet, calls, nullptr, nullptr);
    return 1;
}

}  // namespace

// A status callback that installs another one part way: the depth change
// goes on and the thread keeps the callback it installed, in place, into
// another record and for the pages of a list, of one page and of two (the
// second page's watch does not wrap the callback from before the change).
TEST(DepthChange, AStatusCallbackInstalledByTheCallbackStays) {
    for (int into = 0; into < 4; ++into) {
        SCOPED_TRACE(into);
        Bitmap b, d;
        make24(b, 40, 30, field(40, 30), CO_RGB);
        int calls = 0;
        StatusCallback oldCb = nullptr;
        void* oldUser = nullptr;
        SetStatusCallback(&SwitchToQuiet, &calls, &oldCb, &oldUser);
        int32_t rc;
        if (into >= 2) {
            BitmapList list = nullptr;
            ASSERT_EQ(CreateBitmapList(&list), 1);
            if (into == 3) {
                make24(d, 40, 30, field(40, 30), CO_RGB);
                ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, d.get()), 1);
                d.r = BitmapRecord{};
                d.r.structSize = 164;
            }
            ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, b.get()), 1);
            b.r = BitmapRecord{};
            b.r.structSize = 164;
            rc = ChangeBitmapListDepthEx(list, 8, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
            DestroyBitmapList(list);
        } else {
            rc = ChangeBitmapDepth(b.get(), into == 0 ? b.get() : d.get(), 164, 8, PK_FIXED, nullptr, nullptr, 0,
                                   nullptr, nullptr);
        }
        void* user = nullptr;
        const StatusCallback now = GetStatusCallback(&user);
        SetStatusCallback(oldCb, oldUser, nullptr, nullptr);
        EXPECT_EQ(rc, 1);
        EXPECT_GE(calls, 2);
        EXPECT_EQ(now, &Quiet);
        EXPECT_EQ(user, &calls);
    }
}

// A bitmap in a temporary file changes depth, into itself or into another
// record, and turns gray into another temporary file. When the disk cannot
// hold that file the call fails with no memory, the bitmap keeps every pixel
// and nothing stays allocated; with room the result is in a temporary file.
TEST(DepthChange, ADiskWithoutRoomForTheNewFileLeavesTheBitmap) {
    const int32_t w = 301, h = 203;  // some 180 KB at 24 bits
    std::vector<uint64_t> stored;
    for (int32_t i = 0; i < w * h; ++i) stored.push_back(uint64_t(i) * 2654435761u & 0xFFFFFF);
    for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        TestBitmap b, out;
        ASSERT_EQ(depth::makeStored(b.get(), w, h, 24, CO_BGR, depth::kDiskStore, stored), 1);
        const model::Image before = model::Read(b.get());
        auto run = [&]() {
            switch (op) {
                case 0: return ChangeBitmapDepth(b.get(), b.get(), 164, 32, 0, nullptr, nullptr, 0, nullptr, nullptr);
                case 1: return ChangeBitmapDepth(b.get(), out.get(), 164, 16, 0, nullptr, nullptr, 0, nullptr, nullptr);
                default: return ConvertToGrayscale(b.get(), 16);
            }
        };
        const LiveCounts live = LiveCounts::Now();
        KernelSeamLimitDiskSpace(64 << 10);
        const int32_t r = run();
        KernelSeamLimitDiskSpace(0);
        EXPECT_EQ(r, VS_NO_MEMORY);
        EXPECT_EQ(LiveCounts::Now(), live);
        EXPECT_EQ(out->flags & BF_ALLOCATED, 0u);
        EXPECT_EQ(b->bitsPerPixel, 24);
        EXPECT_TRUE(model::Read(b.get()) == before);
        ASSERT_EQ(run(), 1);
        BitmapRecord* result = op == 1 ? out.get() : b.get();
        EXPECT_EQ(result->bitsPerPixel, op == 0 ? 32 : 16);
        uint32_t kind = 0;
        ASSERT_EQ(1, GetBitmapMemoryInfo(result, &kind, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(kind, uint32_t(BMT_DISK));
    }
}

// Lines that cannot be read whole end the change: a source in a temporary
// file whose file fails (-7) or holds fewer bytes than its lines (an empty
// file: a short read, -7 too) is kept as it was, in place or not, a separate
// destination is left unallocated, and the line callback is never handed a
// line made of bytes that were not read.
TEST(ChangeBitmapDepth, LinesThatCannotBeReadKeepTheSource) {
    struct Calls {
        static int32_t VORN_API Line(BitmapRecord*, uint8_t*, uint32_t, void* user) {
            ++*static_cast<int*>(user);
            return 1;
        }
    };
    enum Target { InPlace, Separate, CallbackOnly };
    for (const bool writeOnly : {true, false})
        for (const Target target : {InPlace, Separate, CallbackOnly})
            for (const int32_t bits : {32, 16, 48, 8, 4, 1}) {
                SCOPED_TRACE(testing::Message() << (writeOnly ? "write-only file, " : "empty file, ") << "target "
                                                << target << ", 24 bits to " << bits);
                TestBitmap b, other;
                ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 7, 4, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
                SwappedFile file(b.get(), writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
                ASSERT_TRUE(file.Ready());
                int calls = 0;
                BitmapRecord* destination = target == InPlace ? b.get() : target == Separate ? other.get() : nullptr;
                EXPECT_EQ(ChangeBitmapDepth(b.get(), destination, 164, bits, 0, nullptr, nullptr, 0,
                                            target == CallbackOnly ? &Calls::Line : nullptr, &calls),
                          -7);
                EXPECT_EQ(calls, 0);
                EXPECT_EQ(b->bitsPerPixel, 24);
                EXPECT_EQ(b->storageHandle, uint32_t(file.handle));
                EXPECT_TRUE(b->flags & BF_DISK);
                EXPECT_FALSE(other->flags & BF_ALLOCATED);
            }
}
