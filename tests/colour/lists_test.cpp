// Depth change of bitmap lists: one shared palette from the union of the
// page palettes or from one histogram of all pages, a shared table, the line
// callback's page and line indices, stops, and the thread's table around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "depth_support.h"
#include "kernel/kernel_seam.h"

using namespace depth;

namespace {

// A list that owns its pages: destroyed, with their storage, at the end.
struct List {
    BitmapList h = nullptr;
    List() { EXPECT_EQ(CreateBitmapList(&h), 1); }
    ~List() { DestroyBitmapList(h); }
    void add(Bitmap& page) {
        EXPECT_EQ(InsertBitmapListItem(h, UINT32_MAX, page.get()), 1);
        page.r = BitmapRecord{};  // the list holds the storage now
        page.r.structSize = 164;
    }
    BitmapRecord page(uint32_t i) {
        BitmapRecord r;
        EXPECT_EQ(GetBitmapListItem(h, i, &r, 164), 1);
        return r;
    }
};

// An 8-bit page whose palette holds `colours` and whose pixels use each.
void paletteImage(Bitmap& b, const std::vector<RGBQUAD>& colours) {
    std::vector<uint32_t> idx;
    for (size_t i = 0; i < 16 * 16; ++i) idx.push_back(uint32_t(i % colours.size()));
    std::vector<RGBQUAD> pal = colours;
    makeIndexed(b, 16, 16, 8, pal, idx);
}

std::vector<RGBQUAD> distinctColours(uint32_t first, uint32_t n) {
    std::vector<RGBQUAD> v;
    for (uint32_t i = first; i < first + n; ++i) v.push_back(rgb(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
    return v;
}

std::vector<RGBQUAD> pageColours(BitmapRecord r) { return coloursOf(&r); }

struct Calls {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    uint32_t stopPage = 99, stopLine = 99;
    bool sawFilledTable = false;
    const uint32_t* tables[2] = {};
    static int32_t VORN_API record(BitmapRecord*, uint8_t*, uint32_t page, uint32_t line, uint32_t count, void* user) {
        auto* c = static_cast<Calls*>(user);
        EXPECT_EQ(count, 1u);
        c->seen.emplace_back(page, line);
        if (line == 0 && page < 2) c->tables[page] = GetThreadColorTable();
        if (page == 1 && line == 0) {
            const uint32_t* t = GetThreadColorTable();
            c->sawFilledTable = t && std::any_of(t, t + INVERSE_TABLE_ENTRIES, [](uint32_t v) { return v != 0; });
        }
        return page == c->stopPage && line == c->stopLine ? 0 : 1;
    }
};

}  // namespace

TEST(ListDepth, RefusesBadArguments) {
    List list;
    RGBQUAD pal[2] = {};
    HPALETTE hp = CreatePaletteFromColors(pal, 2);
    EXPECT_EQ(ChangeBitmapListDepth(list.h, 8, PK_GIVEN, pal, hp, 2), -13);
    DeleteObject(hp);
    EXPECT_EQ(ChangeBitmapListDepth(list.h, 10, 0, nullptr, nullptr, 0), -13);
    EXPECT_EQ(ChangeBitmapListDepth(nullptr, 8, PK_FIXED, nullptr, nullptr, 0), -13);
    // The shared palette of an empty list has nothing to be made from.
    EXPECT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), -2);
    EXPECT_EQ(ChangeBitmapListDepth(list.h, 8, PK_FIXED, nullptr, nullptr, 0), 1);
}

TEST(ListDepth, PalettesThatFitMakeOneSortedUnion) {
    // 100 and 120 colours, 60 of them the same: 160 in the union.
    List list;
    Bitmap a, b;
    paletteImage(a, distinctColours(0, 100));
    paletteImage(b, distinctColours(40, 120));
    list.add(a);
    list.add(b);
    const std::vector<RGBQUAD> before0 = pageColours(list.page(0)), before1 = pageColours(list.page(1));
    ASSERT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), 1);
    std::vector<RGBQUAD> want = distinctColours(0, 160);
    std::sort(want.begin(), want.end(), [](const RGBQUAD& x, const RGBQUAD& y) {
        return (x.rgbRed << 16 | x.rgbGreen << 8 | x.rgbBlue) < (y.rgbRed << 16 | y.rgbGreen << 8 | y.rgbBlue);
    });
    for (uint32_t i = 0; i < 2; ++i) {
        BitmapRecord p = list.page(i);
        ASSERT_EQ(p.colors, 160u);
        const std::vector<RGBQUAD> pal = paletteOf(&p);
        for (size_t j = 0; j < 160; ++j) ASSERT_TRUE(sameRgb(pal[j], want[j])) << j;
    }
    // The pages are matched to the shared palette through 5-5-5 cells.
    EXPECT_GT(psnr(pageColours(list.page(0)), before0), 35.0);
    EXPECT_GT(psnr(pageColours(list.page(1)), before1), 35.0);
}

TEST(ListDepth, PalettesThatDoNotFitShareOneHistogram) {
    List list;
    Bitmap a, b;
    paletteImage(a, distinctColours(0, 100));
    paletteImage(b, distinctColours(40, 120));
    // The palette one histogram of both pages gives.
    RGBQUAD want[128];
    QuantizerContext q;
    ASSERT_EQ(InitQuantizer(&q, want, 128, nullptr, 0), 1);
    ASSERT_EQ(AddBitmapToHistogram(&q, a.get()), 1);
    ASSERT_EQ(AddBitmapToHistogram(&q, b.get()), 1);
    ASSERT_EQ(QuantizeHistogram(&q), 1);
    FreeQuantizer(&q, 1);
    list.add(a);
    list.add(b);
    ASSERT_EQ(ChangeBitmapListDepth(list.h, 7, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr, nullptr, 0),
              1);
    for (uint32_t i = 0; i < 2; ++i) {
        BitmapRecord p = list.page(i);
        EXPECT_EQ(p.bitsPerPixel, 7);
        ASSERT_EQ(p.colors, 128u);
        const std::vector<RGBQUAD> pal = paletteOf(&p);
        for (size_t j = 0; j < 128; ++j) ASSERT_TRUE(sameRgb(pal[j], want[j])) << j;
    }
}

TEST(ListDepth, OnePageGetsItsOwnOptimisedPaletteThroughTheDitherer) {
    Bitmap photo;
    loadBmp(photo, "photo.bmp");
    RGBQUAD want[256];
    uint32_t n = 256, exact = 9;
    ASSERT_EQ(CreateOptimizedPalette(photo.get(), want, &n, nullptr, &exact, 0), 1);
    List list;
    list.add(photo);
    // Method 9 cannot make a dither state: the page goes through the ditherer.
    EXPECT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED | DEPTH_DITHER(9), nullptr, nullptr, 0), -13);
    EXPECT_EQ(list.page(0).bitsPerPixel, 24);
    ASSERT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), 1);
    BitmapRecord p = list.page(0);
    const std::vector<RGBQUAD> pal = paletteOf(&p);
    ASSERT_EQ(pal.size(), 256u);
    for (size_t j = 0; j < 256; ++j) ASSERT_TRUE(sameRgb(pal[j], want[j])) << j;
}

TEST(ListDepth, AGivenPaletteSharesItsLookUpsAcrossPages) {
    List list;
    for (int i = 0; i < 2; ++i) {
        Bitmap page;
        std::vector<RGBQUAD> px;
        for (int j = 0; j < 64 * 8; ++j) px.push_back(rgb(uint8_t(j * 5), uint8_t(j), uint8_t(255 - j)));
        make24(page, 64, 8, px);
        list.add(page);
    }
    uint32_t* mine = static_cast<uint32_t*>(KernelCalloc(INVERSE_TABLE_ENTRIES, 4));
    uint32_t* previous = SetThreadColorTable(mine);
    std::vector<RGBQUAD> pal = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255)};
    Calls calls;
    ASSERT_EQ(ChangeBitmapListDepthEx(list.h, 4, PK_GIVEN | DEPTH_DITHER(DM_NEAREST), pal.data(), nullptr, 5,
                                      &Calls::record, &calls),
              1);
    EXPECT_TRUE(calls.sawFilledTable);
    EXPECT_NE(calls.tables[0], nullptr);
    EXPECT_NE(calls.tables[0], mine);
    EXPECT_EQ(calls.tables[0], calls.tables[1]);  // one table for both pages
    EXPECT_EQ(GetThreadColorTable(), mine);       // the thread's own table is back
    EXPECT_TRUE(std::none_of(mine, mine + INVERSE_TABLE_ENTRIES, [](uint32_t v) { return v != 0; }));
    SetThreadColorTable(previous);
    KernelFree(mine);
    ASSERT_EQ(calls.seen.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(calls.seen[i], std::make_pair(i / 8, i % 8));
    for (uint32_t i = 0; i < 2; ++i) {
        BitmapRecord p = list.page(i);
        const std::vector<RGBQUAD> got = paletteOf(&p);
        ASSERT_EQ(got.size(), 5u);
        for (size_t j = 0; j < 5; ++j) EXPECT_TRUE(sameRgb(got[j], pal[j]));
    }
}

TEST(ListDepth, AStopLeavesLaterPagesAsTheyWere) {
    List list;
    std::vector<std::vector<RGBQUAD>> pages;
    for (int i = 0; i < 3; ++i) {
        Bitmap page;
        std::vector<RGBQUAD> px;
        for (int j = 0; j < 20 * 9; ++j) px.push_back(rgb(uint8_t(j + i), uint8_t(j * 3), uint8_t(i * 50)));
        make24(page, 20, 9, px);
        pages.push_back(px);
        list.add(page);
    }
    const BitmapRecord page1 = list.page(1);
    Calls calls;
    calls.stopPage = 1;
    calls.stopLine = 5;
    EXPECT_EQ(ChangeBitmapListDepthEx(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0, &Calls::record, &calls), 0);
    EXPECT_EQ(list.page(0).bitsPerPixel, 8);
    const BitmapRecord after1 = list.page(1);
    EXPECT_EQ(memcmp(&after1, &page1, sizeof page1), 0);
    EXPECT_EQ(list.page(2).bitsPerPixel, 24);
    const std::vector<RGBQUAD> got = pageColours(list.page(1));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(sameRgb(got[i], pages[1][i])) << i;
}

// Fixed entries in front of the free run: the list optimiser's table is read
// at shared-palette positions.
TEST(ListDepth, FixedEntriesInFrontKeepTheSharedTableRight) {
    double plain = 0, fronted = 0;
    for (const bool withTemplate : {false, true}) {
        List list;
        Bitmap a, b;
        loadBmp(a, "photo.bmp");
        loadBmp(b, "photo.bmp");
        const std::vector<RGBQUAD> source = coloursOf(a.get());
        list.add(a);
        list.add(b);
        std::vector<RGBQUAD> tpl(256, rgb(0, 0, 0, PALETTE_ENTRY_FREE));
        for (int i = 0; i < 10; ++i) tpl[size_t(i)] = rgb(uint8_t(i * 25), 0, uint8_t(250 - i * 25));
        ASSERT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED | DEPTH_DITHER(DM_NEAREST),
                                        withTemplate ? tpl.data() : nullptr, nullptr, 0),
                  1);
        (withTemplate ? fronted : plain) = psnr(pageColours(list.page(1)), source);
    }
    EXPECT_GT(fronted, plain - 1.0) << "plain " << plain << " dB, with 10 fixed entries in front " << fronted;
}

// A template that fixes every entry leaves nothing to optimise: the pages
// share an empty table, never the one the thread had for another palette.
TEST(ListDepth, NoFreeEntryMeansAnEmptyTableNotAStaleOne) {
    std::vector<RGBQUAD> gray(256), inverted(256);
    for (int i = 0; i < 256; ++i) {
        gray[size_t(i)] = rgb(uint8_t(i), uint8_t(i), uint8_t(i));
        inverted[size_t(i)] = rgb(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i));
    }
    uint32_t* stale = CreateInverseColorTable(inverted.data(), 256);
    ASSERT_NE(stale, nullptr);
    uint32_t* previous = SetThreadColorTable(stale);
    List list;
    std::vector<RGBQUAD> px;
    for (int j = 0; j < 32 * 4; ++j) px.push_back(rgb(uint8_t(j * 2), uint8_t(j * 2), uint8_t(j * 2)));
    Bitmap page;
    make24(page, 32, 4, px);
    list.add(page);
    std::vector<RGBQUAD> tpl = gray;
    const int32_t rc =
        ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED | DEPTH_DITHER(DM_NEAREST), tpl.data(), nullptr, 0);
    EXPECT_EQ(GetThreadColorTable(), stale);
    SetThreadColorTable(previous);
    FreeInverseColorTable(stale);
    ASSERT_EQ(rc, 1);
    const std::vector<RGBQUAD> got = pageColours(list.page(0));
    for (size_t i = 0; i < px.size(); ++i)
        ASSERT_NEAR(got[i].rgbRed, px[i].rgbRed, 8) << i;  // near its level, not its inverse
}

TEST(ListDepth, UnionBuilding) {
    RGBQUAD u[4] = {};
    uint32_t n = 0;
    const RGBQUAD a[3] = {rgb(1, 1, 1), rgb(2, 2, 2), rgb(1, 1, 1, 9)};
    EXPECT_EQ(AppendUniqueColors(u, &n, a, 3, 4), 1);
    EXPECT_EQ(n, 2u);  // the fourth byte is not compared
    const RGBQUAD b[3] = {rgb(3, 3, 3), rgb(4, 4, 4), rgb(5, 5, 5)};
    EXPECT_EQ(AppendUniqueColors(u, &n, b, 3, 4), 0);
    EXPECT_EQ(n, 4u);
}

// Pages whose records count more palette entries than 8 bits can index
// (a caller's record, edited): only the first 256 can be reached, so only
// they are read into the 256-entry page buffer and join the union.
TEST(ListDepth, PaletteCountsPastTheDepthJoinOnlyTheirReachableEntries) {
    List list;
    Bitmap a, b;
    std::vector<RGBQUAD> before[2];
    for (uint32_t p = 0; p < 2; ++p) {
        Bitmap& page = p ? b : a;
        std::vector<RGBQUAD> pal(256);
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t k = p * 40 + i % 120;
            pal[i] = rgb(uint8_t(k), uint8_t(255 - k), uint8_t(k * 3));
        }
        std::vector<uint32_t> idx;
        for (uint32_t i = 0; i < 16 * 16; ++i) idx.push_back(i);
        makeIndexed(page, 16, 16, 8, pal, idx);
        before[p] = coloursOf(page.get());
        page->colors = 300;
        list.add(page);
    }
    ASSERT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), 1);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(list.page(i).colors, 160u);
        EXPECT_GT(psnr(pageColours(list.page(i)), before[i]), 35.0);
    }
}

// Page palettes whose fourth bytes carry flags (as palettes taken from a
// logical palette do): the union's entries are colours, so none of them may
// read as reserved or free to the pages' ditherer.
TEST(ListDepth, FlaggedPagePalettesMakeAUnionOfPlainColours) {
    for (const uint8_t flag : {uint8_t(PC_RESERVED), uint8_t(PALETTE_ENTRY_FREE), uint8_t(3)}) {
        SCOPED_TRACE(int(flag));
        List list;
        Bitmap a, b;
        std::vector<RGBQUAD> ca = distinctColours(0, 30), cb = distinctColours(20, 30);
        for (RGBQUAD& q : ca) q.rgbReserved = flag;
        for (RGBQUAD& q : cb) q.rgbReserved = flag;
        paletteImage(a, ca);
        paletteImage(b, cb);
        list.add(a);
        list.add(b);
        const std::vector<RGBQUAD> before0 = pageColours(list.page(0)), before1 = pageColours(list.page(1));
        ASSERT_EQ(ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), 1);
        for (uint32_t i = 0; i < 2; ++i) {
            BitmapRecord p = list.page(i);
            EXPECT_EQ(p.colors, 50u);
            for (const RGBQUAD& q : paletteOf(&p)) EXPECT_EQ(q.rgbReserved, 0);
            EXPECT_GT(psnr(pageColours(p), i ? before1 : before0), 35.0);
        }
    }
}

// Every allocation of a list conversion failing in turn: the failure is the
// answer, the thread's table is back, and the list frees all it holds.
TEST(ListDepth, EachFailedAllocationLeavesNoLeak) {
    {
        List warm;
        Bitmap page;
        make24(page, 2, 2, std::vector<RGBQUAD>(4, rgb(1, 2, 3)));
        warm.add(page);
        ASSERT_EQ(ChangeBitmapListDepth(warm.h, 8, PK_OPTIMISED, nullptr, nullptr, 0), 1);
    }
    bool succeeded = false;
    int32_t failures = 0;
    for (int32_t n = 1; n <= 60 && !succeeded; ++n) {
        SCOPED_TRACE(testing::Message() << "heap allocation " << n);
        const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                      maps = KernelSeamLive(SEAM_MAPPING);
        uint32_t* before = GetThreadColorTable();
        {
            List list;
            for (int i = 0; i < 2; ++i) {
                Bitmap page;
                std::vector<RGBQUAD> px;
                for (int j = 0; j < 30 * 7; ++j) px.push_back(rgb(uint8_t(j * 3 + i), uint8_t(j), uint8_t(9 * i)));
                make24(page, 30, 7, px);
                list.add(page);
            }
            KernelSeamFailNth(SEAM_HEAP, n);
            const int32_t rc =
                ChangeBitmapListDepth(list.h, 8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr, nullptr, 0);
            KernelSeamReset();
            succeeded = rc == VS_OK;
            if (!succeeded) {
                ++failures;
                EXPECT_EQ(rc, VS_NO_MEMORY);
            }
            EXPECT_EQ(GetThreadColorTable(), before);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failures, 5);
}

// A page that cannot be converted stops the list there: the pages before it
// stay converted, the bad item and the pages after it are as they were, and
// the list can still be destroyed with every page.
TEST(ListDepth, APageThatFailsStopsTheListThere) {
    for (int32_t bits : {24, 8, 4}) {
        SCOPED_TRACE(bits);
        List list;
        Bitmap a, c;
        std::vector<RGBQUAD> px;
        for (int j = 0; j < 7 * 3; ++j) px.push_back(rgb(uint8_t(j * 11), uint8_t(j * 5), uint8_t(200 - j)));
        make24(a, 7, 3, px);
        make24(c, 7, 3, px);
        list.add(a);
        ASSERT_EQ(InsertBitmapListItem(list.h, UINT32_MAX, nullptr), 1);
        list.add(c);
        const BitmapRecord third = list.page(2);
        EXPECT_NE(ChangeBitmapListDepth(list.h, bits, PK_OPTIMISED, nullptr, nullptr, 0), 1);
        BitmapRecord empty;
        ASSERT_EQ(GetBitmapListItem(list.h, 1, &empty, 164), 1);
        const BitmapRecord zero{};
        EXPECT_EQ(memcmp(&empty, &zero, sizeof zero), 0);
        const BitmapRecord after = list.page(2);
        EXPECT_EQ(memcmp(&after, &third, sizeof third), 0);
        const std::vector<RGBQUAD> got = pageColours(list.page(2));
        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(sameRgb(got[i], px[i])) << i;
    }
}

// Pages of different depths, sizes and storage kinds, with the n-th
// allocation of each kind failing in turn: the answer is the failure, each
// page is either converted whole or exactly as it was, no page after one
// left as it was is converted, the thread's table is back and nothing leaks.
// A conversion that succeeds converts every page to the model's colours.
TEST(ListDepth, MixedPagesWithEachFailedAllocationOfEveryKind) {
    struct PageSpec {
        int32_t bits;
        uint32_t order;
        int kind;
        int32_t w, h;
    };
    const PageSpec pages[] = {{24, CO_BGR, kDiskTiles, 17, 9},
                              {1, CO_RGB, kRunLength, 13, 20},
                              {8, CO_RGB, kDiskStore, 9, 30},
                              {48, CO_RGB, kMemoryTiles, 5, 3},
                              {4, CO_RGB, kPlainStore, 11, 12}};
    struct Job {
        int32_t bits;
        uint32_t flags;
    };
    const Job jobs[] = {{24, DF_BGR},
                        {8, PK_OPTIMISED | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
                        {4, PK_GIVEN | DEPTH_DITHER(DM_FLOYD_STEINBERG)},
                        {8, PK_OPTIMISED}};
    std::vector<RGBQUAD> given(kFour, kFour + 4);
    given.resize(16, rgb(9, 9, 9));
    auto colourAt = [&](uint32_t page, int32_t i) {
        return uint32_t(i * 7 + int32_t(page)) % (pages[page].bits == 1 ? 2 : 4);
    };
    for (const Job& job : jobs)
        for (SeamKind seam : {SEAM_HEAP, SEAM_GLOBAL, SEAM_MAPPING, SEAM_FILE}) {
            bool succeeded = false;
            // Round 0 runs without a failure, so that what a first call
            // keeps for the thread is in place before anything is counted.
            for (int32_t n = 0; n <= 200 && !succeeded; ++n) {
                SCOPED_TRACE(testing::Message() << job.bits << " bits flags 0x" << std::hex << job.flags << std::dec
                                                << ", seam " << seam << " allocation " << n);
                const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                              maps = KernelSeamLive(SEAM_MAPPING), files = KernelSeamLive(SEAM_FILE);
                uint32_t* table = GetThreadColorTable();
                {
                    List list;
                    std::vector<BitmapRecord> before;
                    std::vector<std::vector<uint64_t>> pixels;
                    for (uint32_t p = 0; p < 5; ++p) {
                        const PageSpec& s = pages[p];
                        std::vector<uint64_t> stored;
                        for (int32_t i = 0; i < s.w * s.h; ++i)
                            stored.push_back(storedFour(s.bits, s.order, colourAt(p, i)));
                        Bitmap page;
                        ASSERT_EQ(makeStored(page.get(), s.w, s.h, s.bits, s.order, s.kind, stored), 1);
                        if (s.bits <= 8) {
                            ASSERT_EQ(SetBitmapPalette(page.get(), kFour, s.bits == 1 ? 2 : 4), 1);
                        }
                        before.push_back(page.r);
                        pixels.push_back(stored);
                        list.add(page);
                    }
                    if (n) KernelSeamFailNth(seam, n);
                    const int32_t rc = ChangeBitmapListDepth(list.h, job.bits, job.flags,
                                                             (job.flags & PK_GIVEN) ? given.data() : nullptr, nullptr,
                                                             (job.flags & PK_GIVEN) ? 4 : 0);
                    KernelSeamReset();
                    EXPECT_EQ(GetThreadColorTable(), table);
                    if (n == 0) {
                        ASSERT_EQ(rc, 1);
                    }
                    succeeded = n > 0 && rc == 1;
                    if (rc != 1) {
                        EXPECT_LT(rc, 0);
                    }
                    bool keptOne = false;
                    for (uint32_t p = 0; p < 5; ++p) {
                        SCOPED_TRACE(testing::Message() << "page " << p);
                        BitmapRecord r = list.page(p);
                        if (memcmp(&r, &before[p], sizeof r) == 0) {
                            EXPECT_EQ(model::Read(&r).px, pixels[p]);
                            keptOne = true;
                            continue;
                        }
                        EXPECT_FALSE(keptOne) << "converted after a page left as it was";
                        EXPECT_EQ(r.bitsPerPixel, job.bits);
                        EXPECT_EQ(r.width, pages[p].w);
                        EXPECT_EQ(r.height, pages[p].h);
                        if (job.bits == 24) {
                            const std::vector<RGBQUAD> got = pageColours(r);
                            for (int32_t i = 0; i < r.width * r.height; ++i)
                                ASSERT_TRUE(sameRgb(got[size_t(i)], kFour[colourAt(p, i)])) << "pixel " << i;
                        }
                    }
                    EXPECT_TRUE(rc != 1 || !keptOne);
                }
                if (n > 0) {
                    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
                    EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
                    EXPECT_EQ(KernelSeamLive(SEAM_FILE), files);
                }
                if (HasFailure()) return;
            }
            EXPECT_TRUE(succeeded);
        }
}

namespace {

// Deletes the page being converted (its storage freed with it) at its
// second line, or part way through it from the status callback.
struct Deleting {
    BitmapList list = nullptr;
    bool done = false;
    int32_t lines = 0;
    static int32_t VORN_API line(BitmapRecord*, uint8_t*, uint32_t page, uint32_t line, uint32_t, void* user) {
        auto* d = static_cast<Deleting*>(user);
        ++d->lines;
        if (!d->done && page == 1 && line == 1) {
            EXPECT_EQ(DeleteBitmapListItems(d->list, 1, 1), 1);
            d->done = true;
        }
        return 1;
    }
    static int32_t VORN_API status(int32_t, void* user) {
        auto* d = static_cast<Deleting*>(user);
        if (!d->done && ++d->lines == 110) {  // page 1: each page reports 0 to 100
            EXPECT_EQ(DeleteBitmapListItems(d->list, 1, 1), 1);
            d->done = true;
        }
        return 1;
    }
};

}  // namespace

// A callback that deletes the page being converted: the list conversion
// stops with -2, reads nothing of the freed page, and leaves the pages that
// stay in the list whole: the one before converted, the ones after as they were.
TEST(ListDepth, APageDeletedByACallbackStopsTheListAndLeavesTheOthersWhole) {
    for (bool byStatus : {false, true}) {
        SCOPED_TRACE(byStatus ? "status callback" : "line callback");
        List list;
        std::vector<std::vector<RGBQUAD>> pages;
        for (int i = 0; i < 3; ++i) {
            Bitmap page;
            std::vector<RGBQUAD> px;
            for (int j = 0; j < 300 * 900; ++j) px.push_back(rgb(uint8_t(j + i), uint8_t(j * 3), uint8_t(i * 50)));
            make24(page, 300, 900, px);
            pages.push_back(px);
            list.add(page);
        }
        const BitmapRecord page2 = list.page(2);
        Deleting d;
        d.list = list.h;
        StatusCallback oldCb = nullptr;
        void* oldUser = nullptr;
        if (byStatus) SetStatusCallback(&Deleting::status, &d, &oldCb, &oldUser);
        // A given palette (no shared palette to build first): the status reports are the pages' own.
        const RGBQUAD grays[2] = {rgb(0, 0, 0), rgb(255, 255, 255)};
        const int32_t rc = ChangeBitmapListDepthEx(list.h, 1, PK_GIVEN, const_cast<RGBQUAD*>(grays), nullptr, 2,
                                                   byStatus ? nullptr : &Deleting::line, &d);
        if (byStatus) SetStatusCallback(oldCb, oldUser, nullptr, nullptr);
        ASSERT_TRUE(d.done);
        EXPECT_EQ(rc, -2);
        uint32_t count = 0;
        ASSERT_EQ(GetBitmapListCount(list.h, &count), 1);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(list.page(0).bitsPerPixel, 1);
        const BitmapRecord after = list.page(1);
        EXPECT_EQ(memcmp(&after, &page2, sizeof page2), 0) << "the last page is the one that was last";
        const std::vector<RGBQUAD> got = pageColours(list.page(1));
        ASSERT_EQ(got.size(), pages[2].size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(sameRgb(got[i], pages[2][i])) << i;
    }
}

// The same page inserted twice, beside another: it is converted once, both
// items then name the converted page, and the list frees it once.
TEST(ListDepth, APageHeldTwiceIsConvertedOnce) {
    struct Job {
        int32_t bits;
        uint32_t flags;
    };
    for (const Job job : {Job{8, PK_OPTIMISED}, Job{48, 0u}, Job{24, DF_BGR}}) {
        SCOPED_TRACE(job.bits);
        const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                      maps = KernelSeamLive(SEAM_MAPPING);
        {
            List list;
            std::vector<RGBQUAD> px[2];
            Bitmap a, c;
            for (int j = 0; j < 9 * 4; ++j) {
                px[0].push_back(rgb(uint8_t(j * 7), uint8_t(200 - j), uint8_t(j * 3)));
                px[1].push_back(rgb(uint8_t(j), uint8_t(j * 5), uint8_t(90)));
            }
            make24(a, 9, 4, px[0], CO_RGB);
            make24(c, 9, 4, px[1], CO_RGB);
            ASSERT_EQ(InsertBitmapListItem(list.h, UINT32_MAX, a.get()), 1);
            list.add(a);
            list.add(c);
            ASSERT_EQ(ChangeBitmapListDepth(list.h, job.bits, job.flags, nullptr, nullptr, 0), 1);
            const BitmapRecord first = list.page(0), second = list.page(1);
            EXPECT_EQ(memcmp(&first, &second, sizeof first), 0) << "both items name one converted page";
            for (uint32_t p = 0; p < 3; ++p) {
                const BitmapRecord r = list.page(p);
                EXPECT_EQ(r.bitsPerPixel, job.bits) << "page " << p;
                const std::vector<RGBQUAD> got = pageColours(r);
                const std::vector<RGBQUAD>& want = px[p == 2 ? 1 : 0];
                ASSERT_EQ(got.size(), want.size()) << "page " << p;
                // The shared palette of 8 bits comes from a histogram of 5-bit channels.
                const int32_t tolerance = job.bits == 8 ? 8 : 0;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_LE(std::abs(got[i].rgbRed - want[i].rgbRed), tolerance) << "page " << p << " pixel " << i;
                    ASSERT_LE(std::abs(got[i].rgbGreen - want[i].rgbGreen), tolerance)
                        << "page " << p << " pixel " << i;
                    ASSERT_LE(std::abs(got[i].rgbBlue - want[i].rgbBlue), tolerance) << "page " << p << " pixel " << i;
                }
            }
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
    }
}
