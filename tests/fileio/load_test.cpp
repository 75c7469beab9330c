// Loading through the format modules: every page of the corpus made at test
// time by libtiff's tools, ImageMagick and Pillow loads to exactly the pixels
// Pillow decodes (JPEG within the decoders' rounding), as displayed or with
// the stored orientation kept.
#include "kernel/kernel_seam.h"
#include "load_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <utility>
#include <vector>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// Compares a loaded bitmap with a reference; answers the number of pixels
// outside the tolerance (and reports the first few).
int Compare(BitmapRecord* b, const Reference& ref, uint32_t tolerance, bool stored, const RECT* crop = nullptr) {
    DisplayedPixels pixels(b, stored);
    const int32_t left = crop ? crop->left : 0, top = crop ? crop->top : 0;
    EXPECT_EQ(pixels.width(), crop ? crop->right - crop->left : int32_t(ref.width));
    EXPECT_EQ(pixels.height(), crop ? crop->bottom - crop->top : int32_t(ref.height));
    const int32_t wantWidth = crop ? crop->right - crop->left : int32_t(ref.width);
    const int32_t wantHeight = crop ? crop->bottom - crop->top : int32_t(ref.height);
    if (pixels.width() != wantWidth || pixels.height() != wantHeight || pixels.width() <= 0) return 1;
    int bad = 0;
    const int channels = ref.kind == 1 ? 1 : 3;
    for (int32_t y = 0; y < pixels.height(); ++y)
        for (int32_t x = 0; x < pixels.width(); ++x)
            for (int c = 0; c < channels; ++c) {
                const int32_t want = int32_t(ref.channel(uint32_t(y + top), uint32_t(x + left), uint32_t(c)));
                const int32_t got = int32_t(pixels.At(y, x, c));
                if (uint32_t(abs(want - got)) > tolerance && ++bad <= 3)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got << ", Pillow "
                                  << want;
            }
    return bad;
}

TEST(Corpus, EveryPageLoadsToThePixelsPillowDecodes) {
    const std::vector<CorpusPage> pages = ReadCorpus();
    ASSERT_GE(pages.size(), 60u) << "the corpus was not generated";
    for (const CorpusPage& p : pages) {
        SCOPED_TRACE(p.file + " page " + std::to_string(p.page) + (p.keep ? " kept" : ""));
        Reference ref;
        ASSERT_TRUE(ReadReference(CorpusFile(p.ref), &ref));
        LoadOptions options;
        InitLoadOptions(&options, 44);
        options.pageNumber = p.page;
        if (p.keep) options.flags |= 0x10;
        FileInfoRecord info;
        memset(&info, 0, sizeof info);
        info.structSize = 1140;
        TestBitmap bitmap;
        g_faxCode = p.fax;
        LoadInfoCallback previous = SetLoadInfoCallback(p.fax ? &DescribeFax : nullptr, 0);
        // ColorOrder 4: BGR, or gray order for deep gray files.
        const int32_t rc = LoadBitmapFile(CorpusFile(p.file).c_str(), bitmap.get(), 164, 0, 4, &options, &info);
        SetLoadInfoCallback(previous, 0);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        EXPECT_EQ(bitmap->bitsPerPixel, info.bitsPerPixel);
        EXPECT_TRUE(bitmap->flags & BF_ALLOCATED);
        if (!p.keep) {
            EXPECT_TRUE(bitmap->orientation == 1 || bitmap->orientation == 4) << bitmap->orientation;
        }
        EXPECT_EQ(Compare(bitmap.get(), ref, p.tolerance, p.keep), 0);
    }
}

// The same pages from the file's bytes in memory: the memory file routines
// carry every layout, page and orientation to the same decoders.
TEST(Corpus, EveryPageLoadsFromMemoryToThePixelsPillowDecodes) {
    const std::vector<CorpusPage> pages = ReadCorpus();
    ASSERT_GE(pages.size(), 60u) << "the corpus was not generated";
    for (const CorpusPage& p : pages) {
        SCOPED_TRACE(p.file + " page " + std::to_string(p.page) + (p.keep ? " kept" : ""));
        Reference ref;
        ASSERT_TRUE(ReadReference(CorpusFile(p.ref), &ref));
        const std::string bytes = ReadText(CorpusFile(p.file));
        ASSERT_FALSE(bytes.empty());
        LoadOptions options;
        InitLoadOptions(&options, 44);
        options.pageNumber = p.page;
        if (p.keep) options.flags |= 0x10;
        FileInfoRecord info;
        memset(&info, 0, sizeof info);
        info.structSize = 1140;
        TestBitmap bitmap;
        g_faxCode = p.fax;
        LoadInfoCallback previous = SetLoadInfoCallback(p.fax ? &DescribeFax : nullptr, 0);
        const int32_t rc =
            LoadBitmapFromMemory(bytes.data(), bitmap.get(), 164, 0, 4, uint32_t(bytes.size()), &options, &info);
        SetLoadInfoCallback(previous, 0);
        EXPECT_EQ(rc, 1);
        if (rc != 1) continue;
        EXPECT_EQ(info.fileSize, uint32_t(bytes.size()));
        EXPECT_EQ(Compare(bitmap.get(), ref, p.tolerance, p.keep), 0);
    }
}

// File information of the layouts other writers seldom use (info.txt):
// size, pages and resolution as tiffinfo, identify or the writer give them,
// the bits as the module delivers the layout; a file without a resolution
// reports the options' 150.
TEST(Corpus, FileInformationAgreesWithTheWritersTools) {
    std::istringstream lines(ReadText(CorpusFile("info.txt")));
    std::string line;
    int files = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string file;
        int32_t page = 0, width = 0, height = 0, bits = 0, pages = 0, xres = 0, yres = 0;
        if (!(words >> file >> page >> width >> height >> bits >> pages >> xres >> yres)) continue;
        SCOPED_TRACE(file + " page " + std::to_string(page));
        ++files;
        LoadOptions options;
        InitLoadOptions(&options, 44);
        options.pageNumber = page;
        FileInfoRecord info;
        ASSERT_EQ(GetFileInformation(CorpusFile(file).c_str(), &info, 1140, 1, &options), 1);
        EXPECT_EQ(info.page, page);
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.bitsPerPixel, bits);
        EXPECT_EQ(info.pageCount, pages);
        EXPECT_EQ(info.xResolution, xres ? xres : 150);
        EXPECT_EQ(info.yResolution, yres ? yres : 150);
    }
    EXPECT_GE(files, 50) << "info.txt was not generated";
}

// A 1-bit page asked at 1 bit is stored as run-length lines, reserved ahead
// and compacted after the load: nothing is left to give back.
TEST(Corpus, OneBitPagesLoadIntoCompactRunLengthStorage) {
    for (const char* file : {"tif_bw_g4.tif", "tif_bw_white_g4.tif", "bmp_1bit.bmp", "gif_edge_code1.gif",
                             "png_edge_t0_d1_13x11.png", "png_edge_t3_d1_9x9.png", "png_edge_t0_d1_1x1.png"}) {
        SCOPED_TRACE(file);
        Reference ref;
        ASSERT_TRUE(ReadReference(CorpusFile(std::string(file) + ".p1.ref"), &ref));
        TestBitmap bitmap;
        ASSERT_EQ(LoadBitmapFile(CorpusFile(file).c_str(), bitmap.get(), 164, 1, 1, nullptr, nullptr), 1);
        EXPECT_TRUE(bitmap->flags & BF_RUNLENGTH);
        EXPECT_EQ(CompactCompressedStorage(bitmap.get()), 0);
        EXPECT_EQ(Compare(bitmap.get(), ref, 0, false), 0);
    }
}

// Every page of a multi-page file in one load to a row callback, with no
// storage of the load's own: each page's rows (a palette page's indices
// with the palette the target holds as the page starts) are Pillow's
// pixels, and the palettes the pages were given are not left behind.
struct PageRows {
    BitmapRecord shown{};  // the page as it arrived, rebuilt
    bool bad = false;
};
int32_t VORN_API KeepPageRows(uint32_t, ModuleBitmap* target, const uint8_t* rows, uint32_t flags, int32_t first,
                              int32_t count, void* user) {
    auto* pages = static_cast<std::vector<PageRows>*>(user);
    if (count == 0) return 1;
    if ((flags & 0x4) && first == 0) {
        pages->emplace_back();
        BitmapRecord* b = &pages->back().shown;
        b->structSize = BITMAP_RECORD_SIZE;
        const auto* palette = reinterpret_cast<const RGBQUAD*>(target->palette);
        if (CreateBitmap(b, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, target->width, target->height, target->bitsPerPixel,
                         target->colorOrder, target->bitsPerPixel <= 8 ? palette : nullptr, target->orientation,
                         nullptr, 0) != 1)
            pages->back().bad = true;
        else if (target->bitsPerPixel <= 8 && palette)
            SetBitmapPalette(b, palette, target->colors);
    }
    if (pages->empty()) return 1;
    BitmapRecord* b = &pages->back().shown;
    for (int32_t k = 0; k < count; ++k)
        if (PutBitmapRow(b, rows + size_t(k) * target->bytesPerLine, first + k, b->bytesPerLine) !=
            int32_t(b->bytesPerLine))
            pages->back().bad = true;
    return 1;
}

TEST(Corpus, EveryPageToARowCallbackAloneLeavesNoPaletteBehind) {
    TestBitmap warm;  // the layer and the modules exist before the count starts
    LoadBitmapFile(CorpusFile("png_rgb.png").c_str(), warm.get(), 164, 0, 1, nullptr, nullptr);
    for (const auto& [file, pages] : std::vector<std::pair<const char*, int>>{
             {"tif_3pages.tif", 3}, {"gif_3frames.gif", 3}, {"pcx_2pages.dcx", 2}}) {
        for (const int32_t bits : {0, 24}) {
            SCOPED_TRACE(std::string(file) + " at " + std::to_string(bits) + " bits");
            const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
            {
                std::vector<PageRows> seen;
                seen.reserve(8);
                TestBitmap target;
                LoadOptions options;
                InitLoadOptions(&options, 44);
                EXPECT_EQ(LoadFile(CorpusFile(file).c_str(), target.get(), 164, bits, 1, LF_EVERY_PAGE, &KeepPageRows,
                                   &seen, &options, nullptr),
                          1);
                ASSERT_EQ(int(seen.size()), pages);
                for (int page = 1; page <= pages; ++page) {
                    SCOPED_TRACE(page);
                    Reference ref;
                    ASSERT_TRUE(
                        ReadReference(CorpusFile(std::string(file) + ".p" + std::to_string(page) + ".ref"), &ref));
                    EXPECT_FALSE(seen[size_t(page - 1)].bad);
                    EXPECT_EQ(Compare(&seen[size_t(page - 1)].shown, ref, 0, false), 0);
                    FreeBitmap(&seen[size_t(page - 1)].shown);
                }
            }
            EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
            EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
        }
    }
}

// Loads into a bitmap of the caller's of the page's size and depth (or of
// another palette depth: fixed and gray palettes replace the caller's
// own), and loads dithered to the fixed palette: Pillow's pixels where the
// depth keeps them, and no kernel block left behind by any.
TEST(Corpus, LoadsIntoTheCallersBitmapAndDitheredLeaveNothingBehind) {
    TestBitmap warm;  // the layer and the modules exist before the count starts
    LoadBitmapFile(CorpusFile("png_rgb.png").c_str(), warm.get(), 164, 0, 1, nullptr, nullptr);
    for (const char* file : {"bmp_1bit.bmp", "bmp_4bit.bmp", "bmp_8bit.bmp", "gif_3frames.gif", "bmp_24bit.bmp",
                             "png_edge_t0_d16_13x11.png"}) {
        SCOPED_TRACE(file);
        Reference ref;
        ASSERT_TRUE(ReadReference(CorpusFile(std::string(file) + ".p1.ref"), &ref));
        FileInfoRecord info = {};
        ASSERT_EQ(GetFileInformation(CorpusFile(file).c_str(), &info, 1140, 0, nullptr), 1);
        const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
        {
            TestBitmap mine;
            ASSERT_EQ(CreateBitmap(mine.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, info.width, info.height,
                                   info.bitsPerPixel, CO_BGR, nullptr, 1, nullptr, 0),
                      1);
            const int32_t order = info.colorOrder == CO_GRAY ? 4 : 1;  // deep gray stays gray
            EXPECT_EQ(LoadFile(CorpusFile(file).c_str(), mine.get(), 164, info.bitsPerPixel, order,
                               LF_EXISTING | LF_STORE, nullptr, nullptr, nullptr, nullptr),
                      1);
            EXPECT_EQ(Compare(mine.get(), ref, 0, false), 0);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap) << "into the caller's bitmap";
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global) << "into the caller's bitmap";
        // At another depth of 8 bits or fewer: more bits take the file's
        // palette (Pillow's pixels), fewer are dithered to the fixed palette.
        for (const int32_t bits : {1, 4, 8}) {
            for (const uint32_t dither : {0u, uint32_t(LF_DITHER)}) {
                SCOPED_TRACE("into the caller's bitmap of " + std::to_string(bits) + " bits" +
                             (dither ? ", dithered" : ""));
                {
                    TestBitmap mine;
                    ASSERT_EQ(CreateBitmap(mine.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, info.width, info.height,
                                           bits, CO_BGR, nullptr, 1, nullptr, 0),
                              1);
                    EXPECT_EQ(LoadFile(CorpusFile(file).c_str(), mine.get(), 164, bits, 1,
                                       LF_EXISTING | LF_STORE | dither, nullptr, nullptr, nullptr, nullptr),
                              1);
                    if (bits > info.bitsPerPixel && !dither) {
                        EXPECT_EQ(Compare(mine.get(), ref, 0, false), 0);
                    }
                }
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
            }
        }
        // A caller's bitmap of fewer colours than its depth holds: dithered
        // to the fixed palette of its depth all the same.
        {
            TestBitmap mine;
            ASSERT_EQ(CreateBitmap(mine.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, info.width, info.height, 4, CO_BGR,
                                   nullptr, 1, nullptr, 0),
                      1);
            const RGBQUAD five[5] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}};
            ASSERT_EQ(SetBitmapPalette(mine.get(), five, 5), 1);
            EXPECT_EQ(LoadFile(CorpusFile(file).c_str(), mine.get(), 164, 4, 1, LF_EXISTING | LF_STORE | LF_DITHER,
                               nullptr, nullptr, nullptr, nullptr),
                      1)
                << "a caller's bitmap of five colours";
            EXPECT_EQ(mine->colors, 16u);
        }
        EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
        EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
        for (const int32_t bits : {0, 1, 4, 8}) {
            SCOPED_TRACE(bits);
            {
                TestBitmap dithered;
                EXPECT_EQ(LoadFile(CorpusFile(file).c_str(), dithered.get(), 164, bits, 1,
                                   LF_ALLOCATE | LF_STORE | LF_DITHER, nullptr, nullptr, nullptr, nullptr),
                          1);
                EXPECT_EQ(dithered->width, int32_t(ref.width));
            }
            EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap) << "dithered";
            EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global) << "dithered";
        }
    }
}

// Pages whose headers describe them but whose data break inside a codec
// library: libjpeg's and libpng's error exits jump back into the module, and
// libtiff's and giflib's errors are answers; the load ends with the status,
// frees what it allocated and leaves no kernel block behind.
TEST(DamagedFiles, ErrorsInsideTheCodecLibrariesEndTheLoadWithAStatus) {
    std::istringstream lines(ReadText(CorpusFile("damaged\\damaged.txt")));
    std::string line;
    int files = 0;
    TestBitmap warm;  // the layer and the modules exist before the count starts
    LoadBitmapFile(CorpusFile("png_rgb.png").c_str(), warm.get(), 164, 0, 1, nullptr, nullptr);
    const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string file, what;
        int32_t status = 0;
        if (!(words >> file >> status >> what)) continue;
        SCOPED_TRACE(file + ": " + what);
        ++files;
        TestBitmap b;
        EXPECT_EQ(LoadBitmapFile(CorpusFile("damaged\\" + file).c_str(), b.get(), 164, 0, 1, nullptr, nullptr), status);
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
    }
    EXPECT_EQ(files, 8) << "the damaged files were not generated";
    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
}

}  // namespace
