// Loading into other depths, colour orders and regions, the caller's row
// callback, pages one after another, and the row routine's guards against a
// module's rows: checked against the corpus references Pillow decoded.
#include "colour/colour.h"
#include "fileio/fileio_internal.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "load_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

std::string CorpusFile(const std::string& name) { return ExeFolder() + "corpus\\" + name; }

Reference Ref(const std::string& name) {
    Reference r;
    EXPECT_TRUE(ReadReference(CorpusFile(name + ".p1.ref"), &r)) << name;
    return r;
}

int32_t Load(const std::string& name, BitmapRecord* b, int32_t bits, int32_t order, uint32_t flags = 0x3,
             const RECT* region = nullptr, LoadRowCallback callback = nullptr, void* user = nullptr,
             const LoadOptions* options = nullptr) {
    return LoadRegion(CorpusFile(name).c_str(), b, bits, order, flags, region, callback, user, options);
}

// Largest channel difference from the reference over the (cropped) image.
int32_t MaxDifference(BitmapRecord* b, const Reference& ref, const RECT* crop = nullptr) {
    DisplayedPixels px(b);
    const int32_t left = crop ? crop->left : 0, top = crop ? std::min(crop->top, crop->bottom) : 0;
    EXPECT_EQ(px.width(), crop ? crop->right - crop->left : int32_t(ref.width));
    EXPECT_EQ(px.height(), crop ? abs(crop->bottom - crop->top) : int32_t(ref.height));
    if (px.width() != (crop ? crop->right - crop->left : int32_t(ref.width))) return 9999;
    if (px.height() != (crop ? abs(crop->bottom - crop->top) : int32_t(ref.height))) return 9999;
    int32_t worst = 0;
    for (int32_t y = 0; y < px.height(); ++y)
        for (int32_t x = 0; x < px.width(); ++x)
            for (int c = 0; c < (ref.kind == 1 ? 1 : 3); ++c) {
                const int32_t d = abs(int32_t(px.At(y, x, c)) - int32_t(ref.channel(y + top, x + left, c)));
                worst = std::max(worst, d);
            }
    return worst;
}

TEST(LoadDepths, EachConversionModeGivesTheFilesColours) {
    struct Case {
        const char* what;
        const char* file;
        int32_t bits, order;
        uint32_t flags;
        int32_t mode;           // the mode the load takes
        int32_t tolerance;      // largest channel difference from Pillow's pixels
        int32_t targetColours;  // palette entries of the target, 0 above 8 bits
    } cases[] = {
        {"1 bit as 8 bits expands indices with the file's palette", "tif_bw_g4.tif", 8, 1, 0x3, 2, 0, 2},
        {"1 bit as 8 bits dithered to the fixed palette", "tif_bw_g4.tif", 8, 1, 0x7, 4, 0, 256},
        {"1 bit as 24 bits", "tif_bw_g4.tif", 24, 1, 0x3, 2, 0, 0},
        {"8-bit palette as 24 bits", "tif_pal8_lzw.tif", 24, 1, 0x3, 2, 0, 0},
        {"8-bit palette as 32 bits", "tif_pal8_lzw.tif", 32, 0, 0x3, 2, 0, 0},
        {"24-bit RGB as BGR (the same depth, another order)", "tif_rgb_lzw.tif", 24, 1, 0x3, 1, 0, 0},
        {"24-bit RGB as RGB", "tif_rgb_lzw.tif", 24, 0, 0x3, 0, 0, 0},
        {"24 bits as 48", "tif_rgb_lzw.tif", 48, 1, 0x3, 2, 0, 0},
        {"48 bits as 24", "tif_rgb48.tif", 24, 1, 0x3, 2, 0, 0},
        {"24 bits dithered to the 16 fixed colours", "tif_rgb_lzw.tif", 4, 1, 0x3, 3, 255, 16},
        {"JPEG in colour order 5 and back", "jpg_baseline.jpg", 24, 5, 0x3, 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        ASSERT_EQ(Load(c.file, b.get(), c.bits, c.order, c.flags), 1);
        EXPECT_EQ(b->bitsPerPixel, c.bits);
        EXPECT_EQ(b->colors, c.targetColours ? uint32_t(c.targetColours) : b->colors);
        if (c.bits <= 8) {
            ASSERT_NE(b->palette, nullptr);
        }
        if (c.order == 5) {
            // Back to BGR with the colour library's inverse, then compared.
            ASSERT_EQ(b->colorOrder, 5u);
            std::vector<uint8_t> line(b->bytesPerLine);
            for (int32_t y = 0; y < b->height; ++y) {
                GetBitmapRow(b.get(), line.data(), y, b->bytesPerLine);
                FromOrder5Row24(line.data(), uint32_t(b->width));
                PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine);
            }
            b->colorOrder = 1;
        }
        EXPECT_LE(MaxDifference(b.get(), Ref(c.file)), c.tolerance);
    }
}

TEST(LoadDepths, DitheringToTheFixedPaletteStaysNearTheColours) {
    TestBitmap b;
    ASSERT_EQ(Load("tif_rgb_lzw.tif", b.get(), 8, 1, 0x3), 1);
    const Reference ref = Ref("tif_rgb_lzw.tif");
    const RGBQUAD* fixed = GetFixedPalette(8);
    ASSERT_EQ(memcmp(b->palette, fixed, 256 * sizeof(RGBQUAD)), 0);
    // Error diffusion keeps the mean colour of the page.
    DisplayedPixels px(b.get());
    for (int c = 0; c < 3; ++c) {
        double ours = 0, theirs = 0;
        for (int32_t y = 0; y < px.height(); ++y)
            for (int32_t x = 0; x < px.width(); ++x) {
                ours += px.At(y, x, c);
                theirs += ref.channel(y, x, c);
            }
        EXPECT_NEAR(ours / (px.width() * px.height()), theirs / (px.width() * px.height()), 6.0) << c;
    }
}

TEST(LoadDepths, SixteenBitGrayAsEightBitsTakesTheHighByte) {
    TestBitmap b;
    ASSERT_EQ(Load("tif_gray16.tif", b.get(), 8, 1, 0x3), 1);
    const Reference ref = Ref("tif_gray16.tif");
    ASSERT_EQ(ref.kind, 1u);
    EXPECT_EQ(GetBitmapGrayKind(b.get()), 1);
    DisplayedPixels px(b.get());
    int bad = 0;
    for (int32_t y = 0; y < px.height(); ++y)
        for (int32_t x = 0; x < px.width(); ++x) bad += int32_t(px.At(y, x, 0)) != int32_t(ref.channel(y, x, 0) >> 8);
    EXPECT_EQ(bad, 0);
}

TEST(LoadDepths, ColourOrdersThatDoNotFitTheDepthAreRefused) {
    TestBitmap b;
    EXPECT_EQ(Load("tif_rgb_lzw.tif", b.get(), 12, 1), -13);
    EXPECT_EQ(Load("tif_rgb_lzw.tif", b.get(), 8, 2), -13);
    // Deep gray: order 3 gives gray order, colour files give RGB.
    ASSERT_EQ(Load("tif_gray16.tif", b.get(), 0, 3), 1);
    EXPECT_EQ(b->colorOrder, 2u);
    FreeBitmap(b.get());
    ASSERT_EQ(Load("tif_rgb_lzw.tif", b.get(), 0, 3), 1);
    EXPECT_EQ(b->colorOrder, 0u);
}

// Every colour order a load may ask, on colour, JPEG (delivered by the CMP
// module), deep gray and palette files at their own depth: the order the
// target gets, or -13 where it does not fit the depth, and the file's pixels
// in it. Orders outside 0..6 take the file's own.
TEST(LoadDepths, EveryColourOrderAskedGivesTheOrderItNames) {
    constexpr int32_t kFile = -100;  // the file's own order
    struct Case {
        const char* file;
        int32_t tolerance;
        int32_t expect[9];  // for orders -1 .. 7: the target's order, -13, or kFile
    } cases[] = {
        {"tif_rgb_lzw.tif", 0, {kFile, 0, 1, -13, 0, 1, 5, 1, kFile}},
        {"jpg_baseline.jpg", 3, {kFile, 0, 1, -13, 0, 1, 5, 5, kFile}},
        {"tif_gray16.tif", 0, {kFile, 0, 1, 2, 2, 2, 2, 2, kFile}},
        {"tif_pal8_lzw.tif", 0, {1, 1, 1, -13, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        FileInfoRecord info;
        ASSERT_EQ(GetFileInformation(CorpusFile(c.file).c_str(), &info, 1140, 1, nullptr), 1);
        const Reference ref = Ref(c.file);
        for (int32_t order = -1; order <= 7; ++order) {
            SCOPED_TRACE(std::string(c.file) + ", order " + std::to_string(order));
            const int32_t expect = c.expect[order + 1] == kFile ? int32_t(info.colorOrder) : c.expect[order + 1];
            TestBitmap b;
            const int32_t rc = Load(c.file, b.get(), 0, order);
            if (expect == -13) {
                EXPECT_EQ(rc, -13);
                EXPECT_FALSE(b->flags & BF_ALLOCATED);
                continue;
            }
            ASSERT_EQ(rc, 1);
            EXPECT_EQ(b->bitsPerPixel, info.bitsPerPixel);
            if (b->bitsPerPixel > 8) {
                EXPECT_EQ(int32_t(b->colorOrder), expect);
            }
            // Order 5 goes back to BGR through the colour library's inverse,
            // which may round a level away.
            int32_t tolerance = c.tolerance;
            if (b->colorOrder == 5) {
                std::vector<uint8_t> line(b->bytesPerLine);
                for (int32_t y = 0; y < b->height; ++y) {
                    GetBitmapRow(b.get(), line.data(), y, b->bytesPerLine);
                    FromOrder5Row24(line.data(), uint32_t(b->width));
                    PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine);
                }
                b->colorOrder = 1;
                tolerance += 1;
            }
            // 16 bits in a colour order hold five bits a channel: only the order is checked.
            if (b->bitsPerPixel == 16 && b->colorOrder != 2) continue;
            EXPECT_LE(MaxDifference(b.get(), ref), tolerance);
        }
    }
}

TEST(LoadRegions, ARegionLoadsTheCropAsDisplayed) {
    struct Case {
        const char* what;
        const char* file;
        RECT region;
        int32_t bits;
    } cases[] = {
        {"RGB, inside", "tif_rgb_lzw.tif", {5, 3, 30, 20}, 0},
        {"RGB, to the right and bottom edges", "tif_rgb_lzw.tif", {10, 7, 37, 23}, 0},
        {"1 bit from pixel 3: cut with a bit shift", "tif_bw_g4.tif", {3, 2, 200, 50}, 0},
        {"1 bit from pixel 3, the last byte of the row", "tif_bw_g4.tif", {3, 0, 203, 61}, 0},
        {"1 bit cut and expanded to 24 bits", "tif_bw_g4.tif", {11, 5, 190, 40}, 24},
        {"bottom-up BMP", "bmp_24bit.bmp", {4, 2, 20, 21}, 0},
        {"stored in orientation 6, turned", "tif_rgb_orient6.tif", {2, 5, 20, 30}, 0},
        {"stored in orientation 8, 1 bit", "tif_bw_orient8.tif", {7, 9, 50, 150}, 0},
        {"bottom above top: the rows between", "tif_rgb_lzw.tif", {5, 20, 30, 10}, 0},
        {"palette dithered to 4 bits", "tif_pal8_lzw.tif", {1, 1, 36, 22}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        ASSERT_EQ(Load(c.file, b.get(), c.bits, 1, 0x3, &c.region), 1);
        EXPECT_LE(MaxDifference(b.get(), Ref(c.file), &c.region), c.bits == 4 ? 255 : 0);
    }
}

// Regions of layouts other writers seldom use, in every storage kind: tiles
// cut by the edges and delivered a band at a time, planes in one strip of
// more rows than the page, subsampled YCbCr, 16-bit gray tiles, JPEG tiles,
// fill order 2, a reduced-resolution subfile, a DCX page, a GIF frame.
TEST(LoadRegions, ARegionOfAnUnusualLayoutIsTheCropAsDisplayed) {
    const struct {
        const char* file;
        int32_t page;
        RECT region;
        int32_t tolerance;
    } cases[] = {
        {"tif_fx_wide_tiled.tif", 1, {63, 47, 250, 149}, 0},
        {"tif_fx_wide_tiled.tif", 1, {0, 70, 300, 71}, 0},
        {"tif_fx_wide_planar.tif", 1, {1, 65, 299, 130}, 0},
        {"tif_fx_wide_ycbcr.tif", 1, {3, 9, 201, 150}, 0},
        {"tif_fx_wide16_tiled.tif", 1, {31, 79, 290, 141}, 0},
        {"tif_fx_rgb_jpeg_tiled.tif", 1, {15, 15, 37, 23}, 2},
        {"tif_fx_bw_lsb_g4.tif", 1, {5, 3, 198, 58}, 0},
        {"tif_fx_thumbnail.tif", 2, {1, 1, 9, 5}, 0},
        {"pcx_2pages.dcx", 2, {2, 3, 30, 20}, 0},
        {"gif_edge_frames.gif", 2, {4, 2, 25, 12}, 0},
    };
    for (const auto& c : cases)
        for (uint32_t flags : {0x3u, 0x43u, 0x83u}) {
            SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page) + ", flags " + std::to_string(flags));
            Reference ref;
            ASSERT_TRUE(ReadReference(CorpusFile(c.file + (".p" + std::to_string(c.page)) + ".ref"), &ref));
            LoadOptions options;
            InitLoadOptions(&options, 44);
            options.pageNumber = c.page;
            TestBitmap b;
            ASSERT_EQ(Load(c.file, b.get(), 0, 1, flags, &c.region, nullptr, nullptr, &options), 1);
            EXPECT_LE(MaxDifference(b.get(), ref, &c.region), c.tolerance);
        }
}

TEST(LoadRegions, RegionsOutsideTheImageAreRefusedFromBothSides) {
    const RECT bad[] = {
        {0, 0, 38, 23},   // one past the right edge
        {0, 0, 37, 24},   // one past the bottom
        {-1, 0, 10, 10},  // left of the image
        {0, -1, 10, 10},  // above it
        {0, 5, 10, -3},   // bottom above the image
        {20, 0, 10, 10},  // right before left
        {5, 5, 5, 10},    // no columns
        {5, 5, 10, 5},    // no rows
    };
    for (const RECT& r : bad) {
        SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                     std::to_string(r.bottom));
        TestBitmap b;
        EXPECT_EQ(Load("tif_rgb_lzw.tif", b.get(), 0, 1, 0x3, &r), -28);
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
    }
}

struct Seen {
    std::vector<int32_t> rows;
    std::vector<uint32_t> flags;       // of each row's call
    std::vector<int32_t> firstWidths;  // the target's width at each call with the first row
    int32_t stopAt = -1;
};

int32_t VORN_API Remember(uint32_t, ModuleBitmap* target, const uint8_t*, uint32_t flags, int32_t row, int32_t count,
                          void* user) {
    auto* s = static_cast<Seen*>(user);
    for (int32_t i = 0; i < count; ++i) {
        s->rows.push_back(row + i);
        s->flags.push_back(flags);
    }
    if (flags & ROW_FIRST) s->firstWidths.push_back(target->width);
    return s->stopAt >= 0 && row >= s->stopAt ? -77 : 1;
}

TEST(LoadCallback, ARegionOfRowsTenToNineteenReachesTheCallbackAsRowsZeroToNine) {
    Seen seen;
    TestBitmap b;
    const RECT region = {0, 10, 37, 20};
    ASSERT_EQ(Load("tif_rgb_lzw.tif", b.get(), 0, 1, 0x3, &region, &Remember, &seen), 1);
    ASSERT_EQ(seen.rows.size(), 10u);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(seen.rows[size_t(i)], i);
    EXPECT_TRUE(seen.flags.front() & ROW_FIRST);
    EXPECT_FALSE(seen.flags.front() & ROW_LAST);
    EXPECT_TRUE(seen.flags.back() & ROW_LAST);
    EXPECT_FALSE(seen.flags.back() & ROW_FIRST);
}

TEST(LoadCallback, ACallbacksStopEndsTheLoadAndFreesWhatItAllocated) {
    Seen seen;
    seen.stopAt = 5;
    TestBitmap b;
    EXPECT_EQ(Load("png_rgb.png", b.get(), 0, 1, 0x3, nullptr, &Remember, &seen), -77);
    EXPECT_FALSE(b->flags & BF_ALLOCATED);
    EXPECT_EQ(seen.rows.size(), 6u);
}

// A row callback that changes the very bitmap being loaded into: its depth
// or size no longer fit the rows still to come, and the load ends refused
// rather than writing them by the old shape; one that frees it ends with
// the storage's error. Every row before the change was passed.
struct Changing {
    enum What { Depth, Grow, Shrink, Free } what = Depth;
    int32_t rows = 0;
    bool changed = false;
    bool changedOnLast = false;  // in the call that held the last row
    int32_t callsAfter = 0;      // calls that came after the change
};
int32_t VORN_API ChangeTarget(uint32_t, ModuleBitmap* target, const uint8_t*, uint32_t flags, int32_t, int32_t count,
                              void* user) {
    auto* c = static_cast<Changing*>(user);
    if (c->changed) {
        ++c->callsAfter;
        return 1;
    }
    c->rows += count;
    if (c->rows < 3) return 1;
    c->changed = true;
    c->changedOnLast = (flags & ROW_LAST) != 0;
    BitmapRecord* b = Bmp(target);
    switch (c->what) {
        case Changing::Depth:
            EXPECT_EQ(ChangeBitmapDepth(b, b, BITMAP_RECORD_SIZE, 32, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
            break;
        case Changing::Grow: EXPECT_EQ(ResizeBitmap(b, b->width * 2, b->height * 2, 0), 1); break;
        case Changing::Shrink: EXPECT_EQ(ResizeBitmap(b, b->width / 2, b->height / 2, 0), 1); break;
        case Changing::Free: FreeBitmap(b); break;
    }
    return 1;
}

TEST(LoadCallback, ACallbackThatChangesTheTargetEndsTheLoad) {
    const struct {
        Changing::What what;
        const char* file;
        int32_t bits;
        bool region;
    } cases[] = {
        {Changing::Depth, "tif_pal8_lzw.tif", 24, false},  // converted rows (mode 2)
        {Changing::Depth, "tif_rgb_lzw.tif", 24, false},   // rows as they come (mode 0)
        {Changing::Depth, "tif_rgb_lzw.tif", 4, false},    // dithered rows (mode 3)
        {Changing::Depth, "tif_rgb_lzw.tif", 24, true},    // rows cut to a region
        {Changing::Grow, "tif_pal8_lzw.tif", 24, false},  {Changing::Grow, "tif_rgb_lzw.tif", 24, false},
        {Changing::Shrink, "tif_rgb_lzw.tif", 24, false}, {Changing::Free, "tif_rgb_lzw.tif", 24, false},
    };
    const RECT region = {2, 1, 30, 17};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        Changing changing;
        changing.what = c.what;
        TestBitmap b;
        const int32_t rc =
            Load(c.file, b.get(), c.bits, 1, 0x3, c.region ? &region : nullptr, &ChangeTarget, &changing);
        ASSERT_TRUE(changing.changed);
        ASSERT_FALSE(changing.changedOnLast) << "the rows came in too few calls";
        if (c.what == Changing::Free)
            EXPECT_LT(rc, 0);
        else
            EXPECT_EQ(rc, -13);
        EXPECT_EQ(changing.callsAfter, 0) << "no row is passed after the change";
    }
}

TEST(LoadCallback, EveryPageLoadsOneAfterAnotherAndStopsAfterTheLast) {
    Seen seen;
    TestBitmap b;
    // No storage: the callback gets the rows of each page.
    ASSERT_EQ(Load("tif_3pages.tif", b.get(), 0, 1, 0x10, nullptr, &Remember, &seen), 1);
    EXPECT_EQ(seen.firstWidths, (std::vector<int32_t>{37, 203, 20}));
    EXPECT_EQ(seen.rows.size(), size_t(23 + 61 + 11));
}

// A walk over every page, each page stored and checked when its last row
// has come: page after page is the one Pillow decodes, in TIFF, GIF and DCX
// files, from the first page or from a later one.
struct Walk {
    std::string file;
    int32_t page = 0;     // the page the next last row ends
    int32_t worst = 0;    // largest channel difference over the pages
    int32_t missing = 0;  // pages without a reference
};

int32_t VORN_API CheckPage(uint32_t, ModuleBitmap* target, const uint8_t*, uint32_t flags, int32_t, int32_t,
                           void* user) {
    auto* w = static_cast<Walk*>(user);
    if (!(flags & ROW_LAST)) return 1;
    Reference ref;
    if (!ReadReference(CorpusFile(w->file + ".p" + std::to_string(w->page) + ".ref"), &ref)) {
        ++w->missing;
    } else {
        w->worst = std::max(w->worst, MaxDifference(reinterpret_cast<BitmapRecord*>(target), ref));
    }
    ++w->page;
    return 1;
}

TEST(LoadCallback, EveryPageOfAWalkIsThePageItNames) {
    struct Case {
        const char* file;
        int32_t first, pages;  // first page asked, pages of the file
    } cases[] = {{"tif_3pages.tif", 0, 3},  {"tif_3pages.tif", 2, 3},      {"gif_3frames.gif", 1, 3},
                 {"gif_3frames.gif", 3, 3}, {"gif_edge_frames.gif", 0, 4}, {"gif_edge_local_only.gif", 0, 2},
                 {"pcx_2pages.dcx", 0, 2},  {"dcx_reversed.dcx", 2, 2}};
    for (const Case& c : cases)
        for (uint32_t flags : {0x13u, 0x53u, 0x93u}) {
            SCOPED_TRACE(std::string(c.file) + " from page " + std::to_string(c.first) + ", flags " +
                         std::to_string(flags));
            LoadOptions options;
            InitLoadOptions(&options, 44);
            options.pageNumber = c.first;
            Walk walk;
            walk.file = c.file;
            walk.page = c.first > 0 ? c.first : 1;
            TestBitmap b;
            ASSERT_EQ(Load(c.file, b.get(), 0, 1, flags, nullptr, &CheckPage, &walk, &options), 1);
            EXPECT_EQ(walk.page, c.pages + 1) << "every page from the first asked, and no more";
            EXPECT_EQ(walk.missing, 0);
            EXPECT_EQ(walk.worst, 0);
        }
}

// Every page allocated and stored: each page's storage is the load's until
// the next page replaces it; the target ends holding the last page, and
// freeing it leaves nothing of the earlier pages behind.
TEST(LoadCallback, EveryPageAllocatedLeavesOnlyTheLastPage) {
    struct Case {
        const char* file;
        uint32_t flags;
    } cases[] = {
        {"tif_3pages.tif", 0x13}, {"tif_3pages.tif", 0x53}, {"tif_3pages.tif", 0x93}, {"gif_3frames.gif", 0x13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", flags " + std::to_string(c.flags));
        Reference last;
        ASSERT_TRUE(ReadReference(CorpusFile(std::string(c.file) + ".p3.ref"), &last));
        const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL),
                      mapping = KernelSeamLive(SEAM_MAPPING), files = KernelSeamLive(SEAM_FILE);
        {
            Seen seen;
            TestBitmap b;
            ASSERT_EQ(Load(c.file, b.get(), 0, 1, c.flags, nullptr, &Remember, &seen), 1);
            EXPECT_EQ(seen.firstWidths.size(), 3u);
            EXPECT_EQ(MaxDifference(b.get(), last), 0);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
        EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), mapping);
        EXPECT_EQ(KernelSeamLive(SEAM_FILE), files);
    }
}

TEST(LoadTarget, AnExistingTargetOfAnotherSizeIsRefusedAndLeftAlone) {
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 10, 10, 24), 1);
    ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
    const uint8_t* data = b->data;
    EXPECT_EQ(Load("tif_rgb_lzw.tif", b.get(), 24, 1, 0x22), -13);
    EXPECT_TRUE(b->flags & BF_ALLOCATED);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->width, 10);
    // Of the right size it is loaded in place.
    TestBitmap right;
    ASSERT_EQ(InitBitmapHandle(right.get(), 164, 37, 23, 24), 1);
    ASSERT_EQ(AllocateBitmap(right.get(), 1), 1);
    ASSERT_EQ(Load("tif_rgb_lzw.tif", right.get(), 24, 1, 0x22), 1);
    EXPECT_EQ(MaxDifference(right.get(), Ref("tif_rgb_lzw.tif")), 0);
}

// What LoadFile answers for each refused call, and which refusal comes
// first: the arguments, then the file (its probe), then the bitmap record.
TEST(LoadFile, RefusalsAndTheirStatuses) {
    const std::string good = CorpusFile("tif_rgb_lzw.tif");
    const std::string missing = CorpusFile("no_such_file.tif");
    TempFolder folder;
    const std::string junk = folder / "junk.bin";
    WriteBytes(junk, std::vector<uint8_t>(64, 'q'));
    LoadOptions options, shortOptions, longOptions;
    InitLoadOptions(&options, 44);
    shortOptions = longOptions = options;
    shortOptions.structSize = 43;
    longOptions.structSize = 45;
    const struct {
        const char* what;
        const char* file;
        bool bitmap;
        uint32_t structSize;
        const LoadOptions* options;
        int32_t result;
    } cases[] = {
        {"no name", nullptr, true, 164, nullptr, -13},
        {"no bitmap", good.c_str(), false, 164, nullptr, -13},
        {"no name and short options", nullptr, true, 164, &shortOptions, -13},
        {"options of 43 bytes", good.c_str(), true, 164, &shortOptions, -789},
        {"options of 45 bytes", good.c_str(), true, 164, &longOptions, -789},
        {"a record of 163 bytes", good.c_str(), true, 163, &options, -789},
        {"a record of 165 bytes", good.c_str(), true, 165, nullptr, -789},
        {"a record of 0 bytes", good.c_str(), true, 0, nullptr, -789},
        {"a missing file", missing.c_str(), true, 164, nullptr, -10},
        {"a missing file and a record of 163 bytes", missing.c_str(), true, 163, nullptr, -10},
        {"a file no module knows", junk.c_str(), true, 164, nullptr, -9},
        {"a file no module knows and a record of 163 bytes", junk.c_str(), true, 163, nullptr, -9},
        {"options of 43 bytes and a missing file", missing.c_str(), true, 164, &shortOptions, -789},
        {"a good file", good.c_str(), true, 164, &options, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        for (uint32_t flags : {0x3u, 0x43u}) {
            const int32_t rc = LoadFile(c.file, c.bitmap ? b.get() : nullptr, c.structSize, 0, 1, flags, nullptr,
                                        nullptr, const_cast<LoadOptions*>(c.options), nullptr);
            EXPECT_EQ(rc, c.result) << "flags " << flags;
            if (rc == 1) {
                EXPECT_EQ(MaxDifference(b.get(), Ref("tif_rgb_lzw.tif")), 0);
                FreeBitmap(b.get());
                continue;
            }
            EXPECT_FALSE(b->flags & BF_ALLOCATED);
            EXPECT_EQ(b->width, 0) << "the record is left as it was";
        }
        if (c.bitmap && c.file) {
            EXPECT_EQ(LoadBitmapFile(c.file, b.get(), c.structSize, 0, 1, const_cast<LoadOptions*>(c.options), nullptr),
                      c.result);
        }
    }
}

// A page without a resolution takes the options' pair; one of the two
// missing takes the other.
TEST(LoadTarget, MissingResolutionsAreFilledFromTheOtherOrTheOptions) {
    GetFileThreadBlock();  // the layer runs, with its default options
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.xResolution = 123;
    options.yResolution = 456;
    const struct {
        int32_t x, y;
        const LoadOptions* options;
        int32_t wantX, wantY;
    } cases[] = {
        {0, 0, &options, 123, 456},   {0, 0, nullptr, 150, 150},  {0, 200, &options, 200, 200},
        {300, 0, &options, 300, 300}, {72, 96, &options, 72, 96}, {-5, 0, nullptr, -5, -5},
    };
    for (const auto& c : cases) {
        int32_t x = c.x, y = c.y;
        ResolutionDefaults(&x, &y, c.options);
        EXPECT_EQ(x, c.wantX) << c.x << " " << c.y;
        EXPECT_EQ(y, c.wantY) << c.x << " " << c.y;
    }
}

// The information record a load hands back describes the page as loaded;
// handed to the next load of the same file, it loads the same pixels,
// whether the stored orientation was turned or not.
TEST(LoadTarget, TheRecordALoadGaveBackLoadsTheFileAgain) {
    for (const char* kind : {"rgb", "bw"})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const std::string file = std::string("tif_") + kind + "_orient" + std::to_string(orientation) + ".tif";
            SCOPED_TRACE(file);
            const Reference ref = Ref(file);
            FileInfoRecord info = {};
            info.structSize = 1140;
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                TestBitmap b;
                ASSERT_EQ(LoadBitmapFile(CorpusFile(file).c_str(), b.get(), 164, 0, 1, nullptr, &info), 1);
                EXPECT_EQ(MaxDifference(b.get(), ref), 0);
                EXPECT_EQ(info.width, int32_t(ref.width));
                EXPECT_EQ(info.height, int32_t(ref.height));
            }
        }
}

// An existing target that is set up but holds no storage yet: with the
// allocate flag the load gives it storage of the memory type the flags ask,
// and takes it back when the load fails. One that holds storage keeps it.
TEST(LoadTarget, AnExistingTargetWithoutStorageIsAllocatedWhenAsked) {
    struct Case {
        const char* file;
        int32_t bits;
        uint32_t flags;
        uint32_t storage;  // storage flag the allocation gives
    } cases[] = {{"tif_rgb_lzw.tif", 24, 0x23, 0},
                 {"tif_bw_g4.tif", 1, 0x63, BF_RUNLENGTH},
                 {"tif_rgb_lzw.tif", 24, 0xA3, BF_STRIPS},
                 {"tif_rgb_orient6.tif", 24, 0x23, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", flags " + std::to_string(c.flags));
        const Reference ref = Ref(c.file);
        TestBitmap b;
        ASSERT_EQ(InitBitmapHandle(b.get(), 164, int32_t(ref.width), int32_t(ref.height), c.bits), 1);
        ASSERT_EQ(Load(c.file, b.get(), c.bits, 1, c.flags), 1);
        EXPECT_TRUE(b->flags & BF_ALLOCATED);
        EXPECT_EQ(b->flags & (BF_RUNLENGTH | BF_STRIPS), c.storage);
        EXPECT_EQ(MaxDifference(b.get(), ref), 0);
        // Allocated already: the storage stays the caller's.
        const uint8_t* data = b->data;
        const uint32_t storage = b->flags & (BF_RUNLENGTH | BF_STRIPS | BF_TILES);
        ASSERT_EQ(Load(c.file, b.get(), c.bits, 1, c.flags), 1);
        EXPECT_EQ(b->data, data);
        EXPECT_EQ(b->flags & (BF_RUNLENGTH | BF_STRIPS | BF_TILES), storage);
        EXPECT_EQ(MaxDifference(b.get(), ref), 0);
        // A load that fails gives back what it allocated.
        TestBitmap stopped;
        ASSERT_EQ(InitBitmapHandle(stopped.get(), 164, int32_t(ref.width), int32_t(ref.height), c.bits), 1);
        Seen seen;
        seen.stopAt = 0;
        EXPECT_EQ(Load(c.file, stopped.get(), c.bits, 1, c.flags, nullptr, &Remember, &seen), -77);
        EXPECT_FALSE(stopped->flags & BF_ALLOCATED);
    }
}

TEST(LoadTarget, TheOrientationStaysWhenTheOptionsSaySo) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.flags = 0x10;
    TestBitmap b;
    ASSERT_EQ(Load("tif_rgb_orient8.tif", b.get(), 0, 1, 0x3, nullptr, nullptr, nullptr, &options), 1);
    EXPECT_EQ(b->orientation, 8u);
    EXPECT_EQ(b->width, 37);
    EXPECT_EQ(b->height, 23);
    TestBitmap turned;
    ASSERT_EQ(Load("tif_rgb_orient8.tif", turned.get(), 0, 1), 1);
    EXPECT_EQ(turned->orientation, 1u);
    EXPECT_EQ(turned->width, 23);
    EXPECT_EQ(turned->height, 37);
}

TEST(LoadTarget, AnExistingTargetGetsEveryRowBlankOnesToo) {
    // White-is-zero rows are zeros; the target held something else before.
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 203, 61, 1), 1);
    ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
    std::vector<uint8_t> old(b->bytesPerLine, 0xAA);
    for (int32_t y = 0; y < b->height; ++y) PutBitmapRow(b.get(), old.data(), y, b->bytesPerLine);
    ASSERT_EQ(Load("tif_bw_blank_g4.tif", b.get(), 1, 1, 0x22), 1);
    EXPECT_EQ(MaxDifference(b.get(), Ref("tif_bw_blank_g4.tif")), 0);
}

// An existing target of any storage kind, holding other pixels, gets every
// pixel of the file: plain memory, a temporary file, run-length lines and
// compressed strips, with the rows converted, turned or dithered on the way.
TEST(LoadTarget, ExistingTargetsOfEveryStorageKindGetTheFilesPixels) {
    struct Case {
        const char* file;
        int32_t bits, order;
        uint32_t flags;     // besides store and existing
        int32_t tolerance;  // 255: dithered, only the size and the load are checked
    } cases[] = {
        {"tif_rgb_lzw.tif", 24, 1, 0, 0},
        {"tif_rgb_lzw.tif", 24, 0, 0, 0},
        {"bmp_24bit.bmp", 24, 1, 0, 0},
        {"tif_rgb_orient6.tif", 24, 1, 0, 0},
        {"tif_bw_g4.tif", 1, 1, 0, 0},
        {"tif_bw_g4.tif", 1, 1, LF_RUNLENGTH, 0},
        {"tif_bw_orient8.tif", 1, 1, LF_RUNLENGTH, 0},
        {"tif_pal8_lzw.tif", 8, 1, 0, 0},
        {"tif_pal8_lzw.tif", 24, 1, 0, 0},
        {"tif_gray16.tif", 16, 4, 0, 0},
        {"tif_rgb_lzw.tif", 1, 1, 0, 255},
        {"tif_bw_g4.tif", 8, 1, 0, 0},
    };
    for (const Case& c : cases)
        for (uint32_t type : {1u, 128u, 513u, 1025u}) {
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.bits) + " bits, order " +
                         std::to_string(c.order) + ", memory type " + std::to_string(type));
            const Reference ref = Ref(c.file);
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, int32_t(ref.width), int32_t(ref.height), c.bits), 1);
            ASSERT_EQ(AllocateBitmap(b.get(), type), 1);
            std::vector<uint8_t> other(b->bytesPerLine, 0xA5);
            for (int32_t y = 0; y < b->height; ++y)
                ASSERT_EQ(PutBitmapRow(b.get(), other.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
            const uint32_t storage = b->flags & (BF_RUNLENGTH | BF_STRIPS | BF_TILES);
            ASSERT_EQ(Load(c.file, b.get(), c.bits, c.order, 0x22 | c.flags), 1);
            EXPECT_EQ(b->flags & (BF_RUNLENGTH | BF_STRIPS | BF_TILES), storage) << "the storage stays as it was";
            EXPECT_LE(MaxDifference(b.get(), ref), c.tolerance);
        }
}

// A region is given as displayed; the rows of a file stored in any
// orientation are cut to it, whether the orientation is turned or kept.
TEST(LoadRegions, ARegionOfAFileStoredInAnyOrientationIsTheCropAsDisplayed) {
    for (const char* kind : {"rgb", "bw"})
        for (int orientation = 1; orientation <= 8; ++orientation)
            for (bool keep : {false, true})
                for (uint32_t flags : {0x3u, 0x43u, 0x83u}) {
                    const std::string file =
                        std::string("tif_") + kind + "_orient" + std::to_string(orientation) + ".tif";
                    SCOPED_TRACE(file + (keep ? ", orientation kept" : "") + ", flags " + std::to_string(flags));
                    const Reference ref = Ref(file);
                    ASSERT_GT(ref.width, 8u);
                    LoadOptions options;
                    InitLoadOptions(&options, 44);
                    if (keep) options.flags |= 0x10;
                    const RECT region = {LONG(ref.width / 5), LONG(ref.height / 4), LONG(ref.width - ref.width / 3),
                                         LONG(ref.height - 2)};
                    TestBitmap b;
                    ASSERT_EQ(Load(file, b.get(), 0, 1, flags, &region, nullptr, nullptr, &options), 1);
                    EXPECT_EQ(b->orientation, keep ? uint32_t(orientation) : orientation == 4 ? 4u : 1u);
                    EXPECT_EQ(MaxDifference(b.get(), ref, &region), 0);
                }
}

// Storage outside plain memory (the memory budget holding nothing: tiles on
// disk) gets the rows a band at a time; every conversion mode and a region
// load as in memory.
TEST(LoadStorage, PagesInATemporaryFileLoadAsInMemory) {
    struct Thresholds {
        int32_t reserve = 0, ceiling = 0, tile = 0, tiles = 0, view = 0;
        Thresholds() { GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view); }
        ~Thresholds() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
    } restore;
    ASSERT_EQ(SetMemoryThresholds(-100, 0, 1, 0, 0, 1 | 4), 1);
    struct Case {
        const char* what;
        const char* file;
        int32_t bits;
        RECT region;
    } cases[] = {
        {"as stored", "bmp_24bit.bmp", 0, {}},
        {"another colour order", "tif_rgb_lzw.tif", 0, {}},
        {"palette expanded to 24 bits", "tif_pal8_lzw.tif", 24, {}},
        {"blank rows", "tif_bw_blank_g4.tif", 0, {}},
        {"turned from orientation 6", "tif_rgb_orient6.tif", 0, {}},
        {"a region", "tif_rgb_lzw.tif", 0, {5, 3, 30, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        const RECT* region = c.region.right ? &c.region : nullptr;
        ASSERT_EQ(Load(c.file, b.get(), c.bits, 1, 0x3, region), 1);
        EXPECT_TRUE(b->flags & BF_TILES);
        EXPECT_GT(reinterpret_cast<const TileStore*>(b->data)->tileCount, 1u);
        EXPECT_EQ(reinterpret_cast<const TileStore*>(b->data)->memoryTiles, 0u);
        EXPECT_EQ(MaxDifference(b.get(), Ref(c.file), region), 0);
    }
}

// --- The row routine and what a module may hand it ------------------------

// A work record for rows of `width` by `height` at `bits`, stored into a
// target of the same size.
class RowRoutine {
public:
    RowRoutine(int32_t width, int32_t height, int32_t bits) {
        memset(&work_, 0, sizeof work_);
        work_.record.marker = -1;
        InitBitmapHandle(Bmp(&work_.record.fileDescription), 164, width, height, bits);
        if (bits <= 8) {
            RGBQUAD gray[256] = {};
            SetBitmapPalette(Bmp(&work_.record.fileDescription), gray, 1u << bits);
        }
        InitBitmapHandle(target_.get(), 164, width, height, bits);
        AllocateBitmap(target_.get(), 1);
        work_.record.target = reinterpret_cast<ModuleBitmap*>(target_.get());
        work_.record.storeRows = 1;
        LoadOptions* options = &options_;
        InitLoadOptions(options, 44);
        work_.record.options = options;
    }
    ~RowRoutine() {
        FreeBitmap(Bmp(&work_.record.fileDescription));
        FreeBitmap(&work_.rowFormat);
        KernelFree(work_.record.lineBuffer1);
        KernelFree(work_.writtenRows);
    }
    void SetRegion(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t bits) {
        work_.record.hasRegion = 1;
        work_.record.region[0] = left, work_.record.region[1] = top;
        work_.record.region[2] = right, work_.record.region[3] = bottom;
        FreeBitmap(target_.get());
        InitBitmapHandle(target_.get(), 164, right - left, bottom - top, bits);
        AllocateBitmap(target_.get(), 1);
        work_.record.lineBuffer1 = static_cast<uint8_t*>(KernelCalloc(1, 4096));
    }
    int32_t Deliver(const uint8_t* rows, uint32_t flags, int32_t first, int32_t count) {
        return LoadRowRoutine(0, &work_.record.fileDescription, rows, flags, first, count, &work_.record);
    }
    BitmapRecord* target() { return target_.get(); }
    uint32_t stride() { return work_.record.fileDescription.bytesPerLine; }
    // Stored rows gather in a band of `rows` rows, as for storage in a file.
    void UseStoreBand(int32_t rows) {
        band_.assign(size_t(rows) * target_->bytesPerLine, 0);
        work_.storeBand = band_.data();
        work_.storeBandRows = rows;
    }
    int32_t Flush() { return FlushStoredRows(&work_); }
    void SetCallback(LoadRowCallback callback, void* user) {
        work_.record.callback = callback;
        work_.record.callbackUser = user;
    }
    // The target with run-length line storage in place of plain memory.
    void RunLengthTarget() {
        const int32_t w = target_->width, h = target_->height, bits = target_->bitsPerPixel;
        FreeBitmap(target_.get());
        InitBitmapHandle(target_.get(), 164, w, h, bits);
        AllocateBitmap(target_.get(), BMT_COMPRESSED);
    }
    // The target as a load makes it: fresh storage, rows noted as written.
    void FreshTarget() {
        work_.freshTarget = true;
        work_.writtenRows = static_cast<uint8_t*>(KernelCalloc(1, (uint32_t(target_->height) + 7) / 8));
    }

private:
    LoadWork work_;
    std::vector<uint8_t> band_;
    TestBitmap target_;
    LoadOptions options_;
};

TEST(RowRoutine, RowsNumberedOutsideTheBitmapAreDropped) {
    RowRoutine r(8, 4, 8);
    std::vector<uint8_t> rows(r.stride() * 6);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i / r.stride() + 1);
    // Rows 2 to 7 of a 4-row bitmap: 2 and 3 are stored, the rest dropped.
    EXPECT_EQ(r.Deliver(rows.data(), 0, 2, 6), 1);
    // Rows -3 to 2: 0 to 2 are stored.
    EXPECT_EQ(r.Deliver(rows.data(), 0, -3, 6), 1);
    std::vector<uint8_t> line(r.stride());
    const uint8_t want[4] = {4, 5, 6, 2};
    for (int32_t y = 0; y < 4; ++y) {
        GetBitmapRow(r.target(), line.data(), y, r.stride());
        EXPECT_EQ(line[0], want[y]) << y;
    }
    EXPECT_EQ(r.Deliver(rows.data(), 0, 1000, 6), 1);
    EXPECT_EQ(r.Deliver(rows.data(), 0, -1000, 6), 1);
}

// 1-bit rows a module hands over as runs (a u32 count, then runs of 0-bits
// and 1-bits in turn, 0-bits first): a plain target stores their pixels and
// its callback gets them expanded, one row a call; a target of run-length
// storage takes them as they come, and so does its callback. Cut to a region,
// each row is the region's part of the pixels.
struct RunRows {
    std::vector<uint8_t> bytes;  // the rows as the module hands them over
    std::vector<std::vector<int>> pixels;
    void Add(std::initializer_list<uint16_t> runs) {
        const uint32_t n = uint32_t(runs.size());
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        std::vector<int> line;
        int value = 0;
        for (uint16_t run : runs) {
            bytes.push_back(uint8_t(run)), bytes.push_back(uint8_t(run >> 8));
            line.insert(line.end(), run, value);
            value ^= 1;
        }
        pixels.push_back(line);
    }
};

struct RunCalls {
    std::vector<int32_t> first, count;
    std::vector<uint32_t> flags;
    std::vector<std::vector<uint8_t>> data;  // the call's first row, as passed
    uint32_t rowBytes = 0;
};
int32_t VORN_API NoteRunCall(uint32_t, ModuleBitmap*, const uint8_t* rows, uint32_t flags, int32_t first, int32_t count,
                             void* user) {
    auto* c = static_cast<RunCalls*>(user);
    c->first.push_back(first);
    c->count.push_back(count);
    c->flags.push_back(flags);
    c->data.emplace_back(rows, rows + c->rowBytes);
    return 1;
}

int PixelOf(const uint8_t* line, int32_t x) { return (line[x / 8] >> (7 - x % 8)) & 1; }

TEST(RowRoutine, RunLengthRowsReachPlainAndRunLengthTargetsAndRegions) {
    RunRows runs;
    runs.Add({3, 5, 2, 10});
    runs.Add({0, 20});
    runs.Add({7, 1, 1, 1, 10});
    const uint32_t all = ROW_RUNS | ROW_FIRST | ROW_LAST;
    for (bool runTarget : {false, true}) {
        SCOPED_TRACE(runTarget ? "run-length target" : "plain target");
        RowRoutine r(20, 3, 1);
        if (runTarget) r.RunLengthTarget();
        RunCalls calls;
        calls.rowBytes = 4;
        r.SetCallback(&NoteRunCall, &calls);
        ASSERT_EQ(r.Deliver(runs.bytes.data(), all, 0, 3), 1);
        std::vector<uint8_t> line(r.target()->bytesPerLine + 4);
        for (int32_t y = 0; y < 3; ++y) {
            ASSERT_EQ(GetBitmapRow(r.target(), line.data(), y, r.target()->bytesPerLine),
                      int32_t(r.target()->bytesPerLine));
            for (int32_t x = 0; x < 20; ++x) EXPECT_EQ(PixelOf(line.data(), x), runs.pixels[size_t(y)][size_t(x)]) << y;
        }
        if (runTarget) {
            ASSERT_EQ(calls.count, std::vector<int32_t>{3});
            EXPECT_EQ(calls.flags[0], all);
            EXPECT_EQ(calls.first[0], 0);
            EXPECT_EQ(memcmp(calls.data[0].data(), runs.bytes.data(), 4), 0) << "the runs as they came";
            continue;
        }
        ASSERT_EQ(calls.count, (std::vector<int32_t>{1, 1, 1}));
        EXPECT_EQ(calls.first, (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(calls.flags, (std::vector<uint32_t>{ROW_FIRST, 0, ROW_LAST}));
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 20; ++x)
                EXPECT_EQ(PixelOf(calls.data[size_t(y)].data(), x), runs.pixels[size_t(y)][size_t(x)]) << y << "," << x;
    }
    // Columns 3 to 14 of displayed rows 1 and 2: of these bottom-up rows,
    // the stored rows 0 and 1.
    RowRoutine r(20, 3, 1);
    r.SetRegion(3, 1, 15, 3, 1);
    RunCalls calls;
    calls.rowBytes = 2;
    r.SetCallback(&NoteRunCall, &calls);
    EXPECT_EQ(r.Deliver(runs.bytes.data(), all, 0, 3), 2) << "the region is complete";
    EXPECT_EQ(calls.first, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(calls.flags, (std::vector<uint32_t>{ROW_FIRST, ROW_LAST}));
    std::vector<uint8_t> line(r.target()->bytesPerLine);
    for (int32_t y = 0; y < 2; ++y) {
        GetBitmapRow(r.target(), line.data(), y, r.target()->bytesPerLine);
        for (int32_t x = 0; x < 12; ++x) {
            const int want = runs.pixels[size_t(y)][size_t(x + 3)];
            EXPECT_EQ(PixelOf(line.data(), x), want) << y << "," << x;
            EXPECT_EQ(PixelOf(calls.data[size_t(y)].data(), x), want) << y << "," << x;
        }
    }
}

// A module may deliver a row again (a later pass, a corrected band): into a
// fresh target the last delivery of each row is what stays, a row of zeros too.
TEST(RowRoutine, ARowDeliveredAgainKeepsItsLastDelivery) {
    for (bool banded : {false, true}) {
        SCOPED_TRACE(banded ? "through a store band" : "stored at once");
        RowRoutine r(8, 4, 8);
        r.FreshTarget();
        if (banded) r.UseStoreBand(3);
        const uint32_t stride = r.stride();
        uint8_t model[4] = {0, 0, 0, 0};
        auto deliver = [&](int32_t first, std::vector<uint8_t> values) {
            std::vector<uint8_t> rows(stride * values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                memset(rows.data() + i * stride, values[i], stride);
                model[size_t(first) + i] = values[i];
            }
            ASSERT_EQ(r.Deliver(rows.data(), 0, first, int32_t(values.size())), 1);
        };
        deliver(0, {0x11, 0x22, 0x33, 0x44});
        deliver(1, {0x00, 0x00});
        deliver(3, {0x55});
        deliver(0, {0x00});
        ASSERT_EQ(r.Flush(), 1);
        std::vector<uint8_t> line(stride);
        for (int32_t y = 0; y < 4; ++y) {
            GetBitmapRow(r.target(), line.data(), y, stride);
            EXPECT_EQ(line[0], model[y]) << y;
            EXPECT_EQ(line[stride - 1], model[y]) << y;
        }
    }
}

TEST(RowRoutine, TheOrientationCollectorDropsRowsOutsideTheStoredCopy) {
    LoadWork work;
    memset(&work, 0, sizeof work);
    work.record.marker = -1;
    BitmapRecord* copy = Bmp(&work.record.storedCopy);
    ASSERT_EQ(InitBitmapHandle(copy, 164, 8, 4, 8), 1);
    copy->orientation = 6;
    const uint32_t stride = copy->bytesPerLine;
    std::vector<uint8_t> rows(stride * 6);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i / stride + 1);
    // Rows 2 to 7 of a 4-row copy, then rows -3 to 2, as in the row routine.
    EXPECT_EQ(CollectStoredRows(0, &work.record.storedCopy, rows.data(), 0, 2, 6, &work.record), 1);
    EXPECT_EQ(CollectStoredRows(0, &work.record.storedCopy, rows.data(), 0, -3, 6, &work.record), 1);
    EXPECT_EQ(CollectStoredRows(0, &work.record.storedCopy, rows.data(), 0, 1000, 6, &work.record), 1);
    std::vector<uint8_t> line(stride);
    const uint8_t want[4] = {4, 5, 6, 2};
    for (int32_t y = 0; y < 4; ++y) {
        GetBitmapRow(copy, line.data(), y, stride);
        EXPECT_EQ(line[0], want[y]) << y;
    }
    FreeBitmap(copy);
}

// The same for 1-bit rows as runs: the rows inside the copy are kept.
TEST(RowRoutine, TheOrientationCollectorKeepsRunLengthRowsInsideTheStoredCopy) {
    LoadWork work;
    memset(&work, 0, sizeof work);
    work.record.marker = -1;
    BitmapRecord* copy = Bmp(&work.record.storedCopy);
    ASSERT_EQ(InitBitmapHandle(copy, 164, 16, 4, 1), 1);
    copy->orientation = 6;
    // Run lines of 16 pixels: so many 0-bits, then 1-bits.
    auto lines = [](std::vector<uint16_t> zeros) {
        std::vector<uint8_t> out;
        for (uint16_t z : zeros) {
            const uint32_t runs = 2;
            const uint16_t lengths[2] = {z, uint16_t(16 - z)};
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&runs), reinterpret_cast<const uint8_t*>(&runs) + 4);
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(lengths),
                       reinterpret_cast<const uint8_t*>(lengths) + 4);
        }
        return out;
    };
    // Rows 2 to 7 of a 4-row copy, then rows -3 to 2; row y is to hold y + 1 0-bits.
    std::vector<uint8_t> late = lines({9, 4, 9, 9, 9, 9}), early = lines({9, 9, 9, 1, 2, 3});
    EXPECT_EQ(CollectStoredRows(0, &work.record.storedCopy, late.data(), ROW_RUNS, 2, 6, &work.record), 1);
    EXPECT_EQ(CollectStoredRows(0, &work.record.storedCopy, early.data(), ROW_RUNS, -3, 6, &work.record), 1);
    ASSERT_TRUE(copy->flags & BF_RUNLENGTH);
    std::vector<uint8_t> line(copy->bytesPerLine);
    for (int32_t y = 0; y < 4; ++y) {
        const int32_t zeros = y + 1;
        GetBitmapRow(copy, line.data(), y, copy->bytesPerLine);
        const uint16_t bits = uint16_t(line[0] << 8 | line[1]);
        EXPECT_EQ(bits, uint16_t(0xFFFFu >> zeros)) << y;
    }
    FreeBitmap(copy);
}

// The turned copy of 1-bit rows held as runs is fed line by line: a line
// that starts with a 1 and alternates holds width + 1 runs (a leading 0-run),
// and the line it is read into must hold them all.
int32_t VORN_API CheckRunLineFits(uint32_t, ModuleBitmap*, const uint8_t* rows, uint32_t flags, int32_t, int32_t count,
                                  void* user) {
    auto* fits = static_cast<std::vector<bool>*>(user);
    uint32_t runs;
    memcpy(&runs, rows, 4);
    fits->push_back(count == 1 && (flags & ROW_RUNS) && 4 + 2 * size_t(runs) <= _msize(const_cast<uint8_t*>(rows)));
    return 1;
}

TEST(RowRoutine, TurnedRunLengthRowsAreFedIntoALineThatHoldsThem) {
    for (int32_t width : {1, 9, 64, 1001}) {
        SCOPED_TRACE(width);
        LoadWork work;
        memset(&work, 0, sizeof work);
        LoadWorkRecord& r = work.record;
        r.marker = -1;
        LoadOptions options;
        InitLoadOptions(&options, 44);
        r.options = &options;
        BitmapRecord* copy = Bmp(&r.storedCopy);
        ASSERT_EQ(InitBitmapHandle(copy, 164, width, 2, 1), 1);
        copy->orientation = 1;
        ASSERT_EQ(AllocateBitmap(copy, BMT_COMPRESSED), 1);
        ASSERT_TRUE(copy->flags & BF_RUNLENGTH);
        std::vector<uint8_t> alternating(copy->bytesPerLine, 0xAA);  // 1, 0, 1, 0, ...
        for (int32_t y = 0; y < 2; ++y)
            ASSERT_EQ(PutBitmapRow(copy, alternating.data(), y, copy->bytesPerLine), int32_t(copy->bytesPerLine));
        TestBitmap target;
        ASSERT_EQ(InitBitmapHandle(target.get(), 164, width, 2, 1), 1);
        ASSERT_EQ(AllocateBitmap(target.get(), BMT_COMPRESSED), 1);
        r.target = reinterpret_cast<ModuleBitmap*>(target.get());
        std::vector<bool> fits;
        r.callback = &CheckRunLineFits;
        r.callbackUser = &fits;
        EXPECT_EQ(FeedCollectedRows(&r), 1);
        EXPECT_EQ(fits, std::vector<bool>(2, true));
        FreeBitmap(copy);
        FreeBitmap(&work.rowFormat);
    }
}

// The helper that touches fresh storage ahead of the rows writes only above
// what the load has claimed: rows written right after their claims, in steps
// of every size around a page, are all still there when it has gone.
TEST(StoragePrefault, TheHelperNeverWritesBelowAClaim) {
    const uint32_t size = 24u << 20;
    for (uint32_t step : {4093u, 4096u, 7440u, 65536u, 476160u}) {
        SCOPED_TRACE(step);
        auto* data = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(data, nullptr);
        uint32_t written = 0;
        {
            StoragePrefault prefault(data, size);
            EXPECT_TRUE(prefault.running());
            for (; written + step <= size; written += step) {
                prefault.Claim(written + step);
                memset(data + written, 0xA5, step);
            }
        }
        size_t lost = 0;
        for (uint32_t i = 0; i < written; ++i) lost += data[i] != 0xA5;
        EXPECT_EQ(lost, 0u);
        for (uint32_t i = written; i < size; ++i) ASSERT_EQ(data[i], 0) << i;
        VirtualFree(data, 0, MEM_RELEASE);
    }
}

TEST(RowRoutine, BandedRowsOutOfSequenceReachTheirOwnRows) {
    // Rows 2 and 3 first, then 0 and 1, through a band of three rows.
    RowRoutine r(8, 4, 8);
    r.SetRegion(0, 0, 8, 4, 8);
    r.UseStoreBand(3);
    std::vector<uint8_t> rows(r.stride() * 2);
    for (int32_t first : {2, 0}) {
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(first + i / r.stride() + 1);
        ASSERT_GE(r.Deliver(rows.data(), 0, first, 2), 1);
    }
    ASSERT_EQ(r.Flush(), 1);
    std::vector<uint8_t> line(r.target()->bytesPerLine);
    for (int32_t y = 0; y < 4; ++y) {
        GetBitmapRow(r.target(), line.data(), y, r.target()->bytesPerLine);
        EXPECT_EQ(line[0], y + 1) << y;
    }
}

// A row that ends at the last byte before a page the process may not read.
class GuardedRow {
public:
    explicit GuardedRow(uint32_t bytes) {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + 4096, 4096, PAGE_NOACCESS, &old);
        row_ = base_ + 4096 - bytes;
    }
    ~GuardedRow() { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* get() const { return row_; }

private:
    uint8_t* base_;
    uint8_t* row_;
};

TEST(RowRoutine, ARegionCutWithABitShiftReadsNoBytePastTheRow) {
    // 1-bit rows of 64 pixels: 8 bytes a row (the stride), the region from
    // pixel 3 to the end: every byte after the first is shifted in from the
    // next, and the row's last byte has none after it.
    RowRoutine r(64, 1, 1);
    r.SetRegion(3, 0, 64, 1, 1);
    GuardedRow row(r.stride());
    for (uint32_t i = 0; i < r.stride(); ++i) row.get()[i] = uint8_t(0xA5 + i);
    ASSERT_EQ(r.Deliver(row.get(), ROW_FIRST | ROW_LAST, 0, 1), 2);
    std::vector<uint8_t> line(r.target()->bytesPerLine);
    GetBitmapRow(r.target(), line.data(), 0, r.target()->bytesPerLine);
    for (uint32_t x = 0; x < 61; ++x) {
        const uint32_t s = x + 3;
        const int want = (row.get()[s / 8] >> (7 - s % 8)) & 1;
        ASSERT_EQ((line[x / 8] >> (7 - x % 8)) & 1, want) << x;
    }
}

TEST(RowRoutine, ARegionOf24BitRowsReadsNoBytePastTheRow) {
    // 5 pixels of 24 bits: 15 bytes of pixels in a stride of 16; a region
    // of the last two pixels must take 6 bytes, not a padded line.
    RowRoutine r(5, 1, 24);
    r.SetRegion(3, 0, 5, 1, 24);
    GuardedRow row(15);
    for (uint32_t i = 0; i < 15; ++i) row.get()[i] = uint8_t(i);
    ASSERT_EQ(r.Deliver(row.get(), ROW_FIRST | ROW_LAST, 0, 1), 2);
    uint8_t line[8] = {};
    GetBitmapRow(r.target(), line, 0, 8);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(line[i], 9 + i);
}

}  // namespace
