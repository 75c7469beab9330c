// The engine's own rules of acquisition to files, on a session without a
// manager: page file names, the compression choice, the saver of a page and
// the strips a page cannot hold.
#include "fake_dsm.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

int TiffPages(const std::string& name);

std::string PageName(TwainSession& s, const char* base, uint32_t page, int32_t format, uint32_t multi) {
    memset(s.BaseFileName, 0, sizeof s.BaseFileName);
    strncpy(s.BaseFileName, base, sizeof s.BaseFileName - 1);
    s.PageNumber = page;
    s.SaveFormat = format;
    s.MultiPageFile = multi;
    char name[260];
    return s.BuildPageFileName(name) ? std::string(name) : std::string("<refused>");
}

TEST(PageFileNames, TheNumberFollowsTheTitleAndTheNameFitsItsBuffer) {
    BareSession b;
    const struct {
        const char* base;
        uint32_t page;
        int32_t format;
        uint32_t multi;
        const char* name;
    } rows[] = {
        {"C:\\a.b\\scan", 3, 3, 0, "C:\\a.b\\scan0003"},       // a dot in the folder is not an extension
        {"C:\\x\\page.tif", 1, 10, 1, "C:\\x\\page0001.tif"},  // JPEG holds one page: numbered
        {"C:\\x\\page.tif.jpg", 1, 10, 0, "C:\\x\\page.tif0001.jpg"},
        {"D:\\out\\scan.pcx", 2, 1, 0, "D:\\out\\scan0002.pcx"},
        {"scan", 1, 3, 0, "scan0001"},
        {"C:/a.b/scan", 12, 3, 0, "C:/a.b/scan00012"},  // either separator ends the folder
        {"C:scan.tif", 1, 3, 0, "C:scan0001.tif"},      // a drive without a folder
        {"..\\up\\scan.tif", 1, 3, 0, "..\\up\\scan0001.tif"},
        {"C:\\scans\\", 1, 3, 0, "C:\\scans\\0001"},  // no title: the number alone
        {"C:\\scans\\.tif", 1, 3, 0, "C:\\scans\\0001.tif"},
        {"C:\\scans\\scan.", 1, 3, 0, "C:\\scans\\scan0001."},
        {"scan%s%n.tif", 1, 3, 0, "scan%s%n0001.tif"},  // the name is text, not a pattern
        {"C:\\x\\scan.tif", 4294967295u, 3, 0, "C:\\x\\scan0004294967295.tif"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.name, PageName(b.s, r.base, r.page, r.format, r.multi)) << r.base;
    // 255 characters and the number make 259: they fit; 256 do not, and nothing is cut.
    const std::string fits = std::string(251, 'n') + ".tif", longer = std::string(252, 'n') + ".tif";
    EXPECT_EQ(259u, PageName(b.s, fits.c_str(), 1, 3, 0).size());
    EXPECT_EQ("<refused>", PageName(b.s, longer.c_str(), 1, 3, 0));
    EXPECT_EQ("<refused>", PageName(b.s, fits.c_str(), 10, 3, 0));
    EXPECT_EQ(longer, PageName(b.s, longer.c_str(), 10, 3, 1));  // the multi-page file is the base
}

// The TWAIN file format a file transfer asks for serves these FileFormatCodes
// and no others; SPIFF and the values past EXIF serve none.
TEST(TransferFileFormat, EachTwainFormatServesItsCodes) {
    auto span = [](int32_t from, int32_t to) {
        std::vector<int32_t> v;
        for (int32_t c = from; c <= to; ++c) v.push_back(c);
        return v;
    };
    std::vector<int32_t> tiff = {3, 17, 22, 24, 166, 167};
    for (const auto& part : {span(85, 88), span(93, 95), span(138, 140)})
        tiff.insert(tiff.end(), part.begin(), part.end());
    const std::vector<std::vector<int32_t>> serves = {
        tiff,               // TWFF_TIFF
        {56},               // TWFF_PICT
        {6, 84},            // TWFF_BMP
        {110},              // TWFF_XBM
        {10, 21, 23},       // TWFF_JFIF
        span(80, 83),       // TWFF_FPX
        tiff,               // TWFF_TIFFMULTI
        {75},               // TWFF_PNG
        {},                 // TWFF_SPIFF
        {96, 97, 98, 101},  // TWFF_EXIF
        {},
        {},
    };
    BareSession b;
    b.s.MultiPageFile = 0;
    for (uint16_t twff = 0; twff < serves.size(); ++twff)
        for (int32_t code = 0; code <= 300; ++code) {
            const bool served = std::count(serves[twff].begin(), serves[twff].end(), code) > 0;
            b.s.SaveFormat = code;
            b.s.ChosenFileFormat = 0xFFFF;
            EXPECT_EQ(served ? 1 : -13, b.s.MatchFileFormat(&twff, 1)) << "TWFF " << twff << ", code " << code;
            EXPECT_EQ(served ? twff : 0xFFFF, b.s.ChosenFileFormat) << "TWFF " << twff << ", code " << code;
        }
}

// The buffer of a memory transfer: the source's preferred size, the caller's
// size, or during a search the size under test.
TEST(MemoryBuffer, TheSizeIsThePreferredTheCallersOrTheTestsSize) {
    const struct {
        const char* what;
        uint32_t usePreferred;
        int32_t bufferSize;
        uint32_t testMode, testSize;
        bool refused;  // DAT_SETUPMEMXFER / MSG_GET fails (TWCC_SEQERROR)
        int32_t rc;
        uint32_t size;
    } rows[] = {
        {"preferred", 1, 5000, 0, 0, false, 1, 32000},
        {"the caller's", 0, 5000, 0, 0, false, 1, 5000},
        {"the test's", 0, 5000, 1, 777, false, 1, 777},
        {"the test's over the preferred", 1, 5000, 1, 777, false, 1, 777},
        {"no sizes", 1, 5000, 0, 0, true, -569, 0},
        {"more than memory holds", 0, -2, 0, 0, false, -1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BareSession b;
        b.dsm.handler = [&r](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_STATUS) {
                static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_SEQERROR;
                return TWRC_SUCCESS;
            }
            if (dat != DAT_SETUPMEMXFER || r.refused) return TWRC_FAILURE;
            *static_cast<TW_SETUPMEMXFER*>(data) = {1000, 64000, 32000};
            return TWRC_SUCCESS;
        };
        b.s.UsePreferredSize = r.usePreferred;
        b.s.BufferSize = r.bufferSize;
        b.s.TestMode = r.testMode;
        b.s.TestBufferSize = r.testSize;
        EXPECT_EQ(r.rc, b.s.SetupMemoryBuffer());
        EXPECT_EQ(r.size, b.s.TransferBufferSize);
        if (r.rc != 1) {
            if (r.rc == -1) {
                EXPECT_EQ(nullptr, b.s.TransferBuffer);
            }
            continue;
        }
        ASSERT_NE(nullptr, b.s.TransferBuffer);
        EXPECT_EQ(r.size, b.s.MemXfer.Memory.Length);
        EXPECT_EQ(b.s.TransferBuffer, b.s.MemXfer.Memory.TheMem);
        EXPECT_LE(r.size, GlobalSize(GlobalHandle(b.s.TransferBuffer)));
        const auto* bytes = static_cast<const uint8_t*>(b.s.TransferBuffer);
        EXPECT_EQ(r.size, static_cast<uint32_t>(std::count(bytes, bytes + r.size, 0)));  // zero-filled
        FreeGlobalBlock(&b.s.TransferBuffer);
    }
}

// Whole pages are saved with quality factor 2 in the formats of the JPEG
// family and 0 in every other; pages saved strip by strip only in 10, 11, 21 and 23.
TEST(PageQuality, TheJpegFamilyIsSavedAtQualityTwo) {
    std::vector<int32_t> two = {5, 10, 11, 26, 30, 31, 82, 83, 98, 127, 128, 138, 161, 276};
    for (int32_t c = 20; c <= 24; ++c) two.push_back(c);
    for (int32_t c = 150; c <= 152; ++c) two.push_back(c);
    for (int32_t c = 163; c <= 167; ++c) two.push_back(c);
    for (int32_t c = 171; c <= 173; ++c) two.push_back(c);
    const std::vector<int32_t> strips = {10, 11, 21, 23};
    for (int32_t code = 0; code <= 300; ++code) {
        SCOPED_TRACE(code);
        BareSession b;
        // The page's image information is refused: each loop ends at its first page.
        b.dsm.handler = [](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF) -> TW_UINT16 {
            return dat == DAT_IMAGEINFO ? TWRC_FAILURE : TWRC_SUCCESS;
        };
        strcpy(b.s.BaseFileName, "page.bin");
        b.s.SaveFormat = code;
        b.s.QualityFactor = 77;
        b.s.NativePagesToFiles();
        EXPECT_EQ(std::count(two.begin(), two.end(), code) ? 2 : 0, b.s.QualityFactor);
        b.s.SaveFormat = code;
        b.s.QualityFactor = 77;
        b.s.MemoryStripLoop();
        EXPECT_EQ(std::count(strips.begin(), strips.end(), code) ? 2 : 0, b.s.QualityFactor);
    }
}

TEST(PageFileNames, FormatsThatHoldSeveralPages) {
    BareSession b;
    for (int32_t code : {1,  2,  3,  4,  17,  22,  24,  27,  28,  29,  66,  67,  68, 71,
                         85, 88, 91, 95, 112, 119, 134, 138, 140, 146, 152, 166, 167}) {
        b.s.SaveFormat = code;
        EXPECT_EQ(1, b.s.IsMultiPageFormat()) << code;
    }
    for (int32_t code : {0, 5, 6, 10, 21, 23, 26, 69, 75, 84, 115, 162, 168}) {
        b.s.SaveFormat = code;
        EXPECT_EQ(0, b.s.IsMultiPageFormat()) << code;
    }
}

TEST(CompressionChoice, ByTheWantedFormatOrTheBestCodingOffered) {
    BareSession b;
    const struct {
        int32_t format, bits;
        std::vector<uint16_t> offered;
        uint16_t chosen;
        int32_t formatAfter;
    } rows[] = {
        {6, 1, {TWCP_GROUP31D, TWCP_JBIG, TWCP_GROUP32D}, TWCP_JBIG, 115},
        {6, 1, {TWCP_GROUP31D, TWCP_JBIG, TWCP_GROUP4, TWCP_GROUP32D}, TWCP_GROUP4, 68},
        {6, 1, {TWCP_NONE, TWCP_GROUP31D}, TWCP_GROUP31D, 162},
        {6, 1, {TWCP_NONE, TWCP_PACKBITS}, TWCP_NONE, 6},
        {3, 1, {TWCP_GROUP4}, TWCP_NONE, 3},
        {29, 1, {TWCP_NONE, TWCP_GROUP4}, TWCP_GROUP4, 29},
        {29, 1, {TWCP_NONE}, TWCP_NONE, 29},
        {27, 1, {TWCP_GROUP31DEOL}, TWCP_GROUP31DEOL, 27},
        {67, 1, {TWCP_GROUP4}, TWCP_NONE, 67},
        {115, 1, {TWCP_JBIG}, TWCP_JBIG, 115},
        {162, 1, {TWCP_GROUP31D}, TWCP_GROUP31D, 162},
        {10, 24, {TWCP_NONE, TWCP_JPEG}, TWCP_JPEG, 10},
        {10, 8, {TWCP_JPEG}, TWCP_JPEG, 10},
        {21, 24, {TWCP_JPEG}, TWCP_NONE, 21},
        {10, 4, {TWCP_JPEG}, TWCP_NONE, 10},
        {10, 24, {TWCP_PACKBITS}, TWCP_NONE, 10},
    };
    for (const auto& r : rows) {
        b.s.SaveFormat = r.format;
        b.s.SaveBitsPerPixel = r.bits;
        b.s.ChosenCompression = 99;
        b.s.ChooseCompressionForDepth(r.offered.data(), static_cast<uint32_t>(r.offered.size()));
        EXPECT_EQ(r.chosen, b.s.ChosenCompression) << r.format << " at " << r.bits;
        EXPECT_EQ(r.formatAfter, b.s.SaveFormat) << r.format << " at " << r.bits;
    }
}

// A memory page as the source describes it, and its first strip.
struct StripPage : ::testing::Test {
    BareSession b;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096, 0x5A);
    void Describe(int32_t width, int32_t length, int16_t bits, int16_t type, int32_t format, uint16_t compression) {
        TwainSession& s = b.s;
        memset(&s.ImageInfo, 0, sizeof s.ImageInfo);
        s.ImageInfo.ImageWidth = width;
        s.ImageInfo.ImageLength = length;
        s.ImageInfo.BitsPerPixel = bits;
        s.ImageInfo.PixelType = type;
        s.SaveFormat = format;
        memset(&s.MemXfer, 0, sizeof s.MemXfer);
        s.MemXfer.Compression = compression;
        s.MemXfer.Columns = static_cast<uint32_t>(width);
        s.MemXfer.BytesPerRow = static_cast<uint32_t>((int64_t(width) * bits + 7) / 8);
        s.MemXfer.Memory.TheMem = buffer.data();
        s.TransferBuffer = nullptr;
        s.TransferBufferSize = static_cast<uint32_t>(buffer.size());
        s.PageSaver = s.ChooseStripSaver();
        s.FirstStrip = 1;
    }
    void Rows(uint32_t yOffset, uint32_t rows) {
        b.s.MemXfer.YOffset = yOffset;
        b.s.MemXfer.Rows = rows;
        b.s.MemXfer.BytesWritten = rows * b.s.MemXfer.BytesPerRow;
    }
};

TEST_F(StripPage, EachPageGoesToTheSaverThatTakesIt) {
    const struct {
        int16_t bits, type;
        int32_t format;
        uint16_t compression;
        uint32_t planar;
        uint32_t saver;
    } rows[] = {
        {1, TWPT_BW, 3, TWCP_NONE, 0, PAGE_SAVER_BITONAL},      {1, TWPT_BW, 68, TWCP_NONE, 0, PAGE_SAVER_BITONAL},
        {1, TWPT_BW, 29, TWCP_GROUP4, 0, PAGE_SAVER_BITONAL},   {1, TWPT_BW, 29, TWCP_NONE, 0, PAGE_SAVER_BITMAP},
        {1, TWPT_BW, 3, TWCP_PACKBITS, 0, PAGE_SAVER_BITMAP},   {4, TWPT_GRAY, 3, TWCP_NONE, 0, PAGE_SAVER_TIFF},
        {8, TWPT_GRAY, 3, TWCP_NONE, 0, PAGE_SAVER_TIFF},       {8, TWPT_GRAY, 3, TWCP_PACKBITS, 0, PAGE_SAVER_BITMAP},
        {24, TWPT_RGB, 3, TWCP_NONE, 0, PAGE_SAVER_TIFF},       {24, TWPT_RGB, 3, TWCP_NONE, 1, PAGE_SAVER_BITMAP},
        {16, TWPT_RGB, 3, TWCP_NONE, 0, PAGE_SAVER_BITMAP},     {32, TWPT_RGB, 3, TWCP_NONE, 0, PAGE_SAVER_BITMAP},
        {24, TWPT_RGB, 10, TWCP_NONE, 0, PAGE_SAVER_JPEG},      {8, TWPT_GRAY, 21, TWCP_NONE, 0, PAGE_SAVER_JPEG},
        {8, TWPT_PALETTE, 10, TWCP_NONE, 0, PAGE_SAVER_BITMAP}, {24, TWPT_RGB, 10, TWCP_JPEG, 0, PAGE_SAVER_RAW_JPEG},
        {24, TWPT_RGB, 23, TWCP_JPEG, 0, PAGE_SAVER_RAW_JPEG},  {24, TWPT_RGB, 6, TWCP_NONE, 0, PAGE_SAVER_BITMAP},
    };
    for (const auto& r : rows) {
        Describe(40, 10, r.bits, r.type, r.format, r.compression);
        b.s.ImageInfo.Planar = static_cast<TW_BOOL>(r.planar);
        EXPECT_EQ(r.saver, b.s.ChooseStripSaver())
            << r.bits << " bits, format " << r.format << ", compression " << r.compression;
    }
    // A strip of part of a row's width cannot be streamed.
    Describe(40, 10, 8, TWPT_GRAY, 3, TWCP_NONE);
    b.s.MemXfer.Columns = 20;
    EXPECT_EQ(PAGE_SAVER_BITMAP, b.s.ChooseStripSaver());
}

TEST_F(StripPage, AStripThePageOrTheBufferCannotHoldIsRefused) {
    const struct {
        const char* what;
        uint32_t yOffset, rows, bytesPerRow, written, xOffset;
        int32_t status;
    } rows[] = {
        {"inside", 8, 2, 40, 80, 0, 1},
        {"past the last row", 9, 2, 40, 80, 0, -13},
        {"a wrapped offset", 0xFFFFFFFF, 2, 40, 80, 0, -13},
        {"more rows than bytes", 0, 3, 40, 80, 0, -13},
        {"rows shorter than the width", 0, 2, 39, 80, 0, -13},
        {"more bytes than the buffer", 0, 2, 40, 4097, 0, -13},
        {"another column", 0, 2, 40, 80, 1, -13},
    };
    for (const auto& r : rows) {
        Describe(40, 10, 8, TWPT_GRAY, 10, TWCP_NONE);
        ASSERT_EQ(PAGE_SAVER_JPEG, b.s.PageSaver);
        b.s.MemXfer.YOffset = r.yOffset;
        b.s.MemXfer.Rows = r.rows;
        b.s.MemXfer.BytesPerRow = r.bytesPerRow;
        b.s.MemXfer.BytesWritten = r.written;
        b.s.MemXfer.XOffset = r.xOffset;
        EXPECT_EQ(r.status, b.s.SaveStrip(false)) << r.what;
    }
}

TEST_F(StripPage, AStripInAnotherCompressionThanItsPageIsRefused) {
    // Pages gathered whole: a later strip that claims a compression skips the
    // row checks, and its rows would land past the page's buffer.
    const struct {
        int16_t bits, type;
        int32_t format;
        uint32_t saver;
    } pages[] = {
        {8, TWPT_GRAY, 10, PAGE_SAVER_JPEG},
        {1, TWPT_BW, 68, PAGE_SAVER_BITONAL},
    };
    for (const auto& p : pages) {
        Describe(40, 10, p.bits, p.type, p.format, TWCP_NONE);
        ASSERT_EQ(p.saver, b.s.PageSaver);
        Rows(0, 2);
        ASSERT_EQ(1, b.s.SaveStrip(false)) << p.format;
        b.s.FirstStrip = 0;
        b.s.MemXfer.Compression = TWCP_PACKBITS;
        Rows(9, 5);
        EXPECT_EQ(-13, b.s.SaveStrip(false)) << p.format;
        b.s.EndPageSavers(true);
    }
}

TEST_F(StripPage, AnEmptyLastStripEndsAGroup3PageTheEngineCodes) {
    // Group 3 pages are coded strip by strip; a last strip without rows codes
    // to nothing and the page is complete.
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string name = std::string(folder) + "vorn_empty_last_strip.tif";
    DeleteFileA(name.c_str());
    Describe(40, 10, 1, TWPT_BW, 66, TWCP_NONE);
    ASSERT_EQ(PAGE_SAVER_BITONAL, b.s.PageSaver);
    strcpy(b.s.PageFileName, name.c_str());
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i % 7 ? 0xFF : 0x00);
    Rows(0, 10);
    ASSERT_EQ(1, b.s.SaveStrip(false));
    b.s.FirstStrip = 0;
    Rows(10, 0);
    EXPECT_EQ(1, b.s.SaveStrip(true));
    EXPECT_EQ(1, b.s.EndPageSavers(false));
    const DWORD attributes = GetFileAttributesA(name.c_str());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, attributes) << "the page's file is kept";
    DeleteFileA(name.c_str());
}

// The rows of an uncompressed one-strip-per-IFD-list TIFF page, strips joined
// in file order (little-endian; empty when the file is not such a TIFF).
std::vector<uint8_t> TiffStripBytes(const std::string& name) {
    std::vector<uint8_t> bytes, rows;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return rows;
    uint8_t chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    auto u16 = [&](size_t at) { return at + 2 <= bytes.size() ? uint32_t(bytes[at] | bytes[at + 1] << 8) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= bytes.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'I' || u16(2) != 42) return rows;
    const uint32_t ifd = u32(4);
    std::vector<uint32_t> offsets, counts;
    uint32_t compression = 1;
    for (uint32_t i = 0; i < u16(ifd); ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        const uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        auto value = [&](uint32_t k) {
            const size_t at = n * (type == 3 ? 2 : 4) <= 4 ? e + 8 : u32(e + 8);
            return type == 3 ? u16(at + 2 * k) : u32(at + 4 * k);
        };
        if (tag == 259) compression = value(0);
        for (uint32_t k = 0; k < n && (tag == 273 || tag == 279); ++k)
            (tag == 273 ? offsets : counts).push_back(value(k));
    }
    if (compression != 1 || offsets.size() != counts.size()) return rows;
    for (size_t k = 0; k < offsets.size(); ++k) {
        if (size_t(offsets[k]) + counts[k] > bytes.size()) return {};
        rows.insert(rows.end(), bytes.begin() + offsets[k], bytes.begin() + offsets[k] + counts[k]);
    }
    return rows;
}

// Pages streamed strip by strip write their rows in the order the strips
// come: a strip that does not begin at the row after the rows streamed so far
// (a strip sent again, rows left out) would put its rows at another place of
// the page, so it is refused, as strips the page cannot hold are. Strips
// without rows say nothing of their place.
TEST_F(StripPage, AStreamedStripMustBeginAtTheNextRow) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string name = std::string(folder) + "vorn_stream_rows.tif";
    const struct Page {
        int16_t bits, type;
        int32_t format;
    } pages[] = {{8, TWPT_GRAY, 3}, {1, TWPT_BW, 3}, {1, TWPT_BW, 66}};
    const struct Run {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> strips;  // YOffset, Rows; the last ends the page
        int32_t refusedAt;                                  // the strip refused, or -1
    } runs[] = {
        {"in order", {{0, 5}, {5, 5}}, -1},
        {"in order, empty strips between", {{0, 5}, {77, 0}, {5, 3}, {0, 0}, {8, 2}}, -1},
        {"a strip again", {{0, 5}, {0, 5}, {5, 5}}, 1},
        {"rows left out", {{0, 4}, {6, 4}}, 1},
        {"the second strip first", {{5, 5}, {0, 5}}, 0},
    };
    for (const Page& p : pages) {
        for (const Run& r : runs) {
            SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(p.bits) + " bits, format " +
                         std::to_string(p.format));
            DeleteFileA(name.c_str());
            Describe(40, 10, p.bits, p.type, p.format, TWCP_NONE);
            ASSERT_NE(PAGE_SAVER_BITMAP, b.s.PageSaver);
            strcpy(b.s.PageFileName, name.c_str());
            std::vector<uint8_t> expected;
            int32_t failed = 1;
            for (size_t k = 0; k < r.strips.size(); ++k) {
                const uint32_t row = r.strips[k].first, count = r.strips[k].second;
                const uint32_t stride = b.s.MemXfer.BytesPerRow;
                for (uint32_t i = 0; i < count * stride; ++i) buffer[i] = static_cast<uint8_t>(row * 16 + i);
                expected.insert(expected.end(), buffer.begin(), buffer.begin() + count * stride);
                Rows(row, count);
                const int32_t rc = b.s.SaveStrip(k + 1 == r.strips.size());
                b.s.FirstStrip = 0;
                EXPECT_EQ(static_cast<int>(k) == r.refusedAt ? -13 : 1, rc) << "strip " << k;
                if (rc != 1) {
                    failed = rc;
                    break;
                }
            }
            const int32_t ended = b.s.EndPageSavers(failed != 1);
            if (r.refusedAt >= 0) continue;
            EXPECT_EQ(1, ended);
            if (p.bits == 8) {
                EXPECT_EQ(expected, TiffStripBytes(name));
            }
            EXPECT_EQ(1, TiffPages(name));
        }
    }
    DeleteFileA(name.c_str());
}

TEST_F(StripPage, APageGatheredWholeIsSizedWithoutWrapping) {
    // 65536 x 65536 RGB is 12 GB: its 32-bit size would wrap to 0.
    Describe(65536, 65536, 24, TWPT_RGB, 10, TWCP_NONE);
    ASSERT_EQ(PAGE_SAVER_JPEG, b.s.PageSaver);
    Rows(0, 0);
    EXPECT_EQ(-1, b.s.SaveStrip(false));
    EXPECT_EQ(nullptr, b.s.PageBuffer);
    // The same for a 1-bit page the engine codes whole.
    Describe(0x7FFFFFF0, 4096, 1, TWPT_BW, 68, TWCP_NONE);
    ASSERT_EQ(PAGE_SAVER_BITONAL, b.s.PageSaver);
    Rows(0, 0);
    EXPECT_EQ(-1, b.s.SaveStrip(false));
    EXPECT_EQ(nullptr, b.s.PageBuffer);
    // A page that fits is gathered at its rows' places.
    Describe(40, 10, 8, TWPT_GRAY, 10, TWCP_NONE);
    for (size_t i = 0; i < 80; ++i) buffer[i] = static_cast<uint8_t>(i);
    Rows(3, 2);
    ASSERT_EQ(1, b.s.SaveStrip(false));
    ASSERT_NE(nullptr, b.s.PageBuffer);
    EXPECT_EQ(400u, b.s.PageBufferSize);
    EXPECT_EQ(0, memcmp(b.s.PageBuffer + 120, buffer.data(), 80));
    EXPECT_EQ(0, b.s.PageBuffer[119]);
    EXPECT_EQ(0, b.s.PageBuffer[200]);
    b.s.EndPageSavers(false);
    EXPECT_EQ(nullptr, b.s.PageBuffer);
}

TEST_F(StripPage, TheBatchsNextPageOfOneSizeIsGatheredIntoTheSameBlockWithNothingOfTheLast) {
    Describe(40, 10, 8, TWPT_GRAY, 10, TWCP_NONE);
    for (size_t i = 0; i < 400; ++i) buffer[i] = static_cast<uint8_t>(i % 251 + 1);
    Rows(0, 10);
    ASSERT_EQ(1, b.s.SaveStrip(false));
    const uint8_t* first = b.s.PageBuffer;
    b.s.EndPageSavers(false, true);
    ASSERT_EQ(first, b.s.PageBuffer);
    // The next page sends two rows only: the others are blank, not the last page's.
    Describe(40, 10, 8, TWPT_GRAY, 10, TWCP_NONE);
    Rows(4, 2);
    ASSERT_EQ(1, b.s.SaveStrip(false));
    EXPECT_EQ(first, b.s.PageBuffer);
    std::vector<uint8_t> want(400, 0);
    memcpy(&want[160], buffer.data(), 80);
    EXPECT_EQ(0, memcmp(want.data(), b.s.PageBuffer, 400));
    // A page of another size gets a block of its own size.
    b.s.EndPageSavers(false, true);
    Describe(40, 20, 8, TWPT_GRAY, 10, TWCP_NONE);
    Rows(0, 1);
    ASSERT_EQ(1, b.s.SaveStrip(false));
    EXPECT_EQ(800u, b.s.PageBufferSize);
    EXPECT_EQ(0, b.s.PageBuffer[40]);
    b.s.FreeStripBuffers();
    EXPECT_EQ(nullptr, b.s.PageBuffer);
}

// A source whose every page fails on the way to its file (a native page that
// is no DIB, a file page the source wrote nothing into, a memory strip that
// claims more bytes than the buffer holds) and whose count of pending
// transfers never reaches 0: nothing would end the batch, so after 64 failed
// pages in a row the engine ends and drops the transfers and answers the failure.
TEST(PagesToFiles, PagesThatKeepFailingEndTheBatch) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    enum Road { Native, File, Memory };
    for (Road road : {Native, File, Memory}) {
        SCOPED_TRACE(road);
        BareSession b;
        TwainSession& s = b.s;
        b.s.SourceClosed = 0;
        int taken = 0;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_IMAGEINFO: {
                    auto* info = static_cast<TW_IMAGEINFO*>(data);
                    info->ImageWidth = 8, info->ImageLength = 4, info->BitsPerPixel = 8, info->PixelType = TWPT_GRAY;
                    info->SamplesPerPixel = 1, info->BitsPerSample[0] = 8;
                    return TWRC_SUCCESS;
                }
                case DAT_SETUPMEMXFER: {
                    auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
                    setup->MinBufSize = 16, setup->MaxBufSize = setup->Preferred = 4096;
                    return TWRC_SUCCESS;
                }
                case DAT_IMAGENATIVEXFER:
                    if (++taken > 20000) return TWRC_FAILURE;  // the test's own end
                    *static_cast<TW_HANDLE*>(data) = nullptr;
                    return TWRC_XFERDONE;
                case DAT_IMAGEFILEXFER: return ++taken > 20000 ? TWRC_FAILURE : TWRC_XFERDONE;
                case DAT_IMAGEMEMXFER: {
                    if (++taken > 20000) return TWRC_FAILURE;
                    auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                    m->Compression = TWCP_NONE, m->BytesPerRow = 8, m->Columns = 8, m->Rows = 4;
                    m->XOffset = m->YOffset = 0;
                    m->BytesWritten = 5000;
                    return TWRC_XFERDONE;
                }
                case DAT_PENDINGXFERS:
                    static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET ? 0 : 1;
                    return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        memset(s.BaseFileName, 0, sizeof s.BaseFileName);
        strcpy(s.BaseFileName, (std::string(folder) + "vorn_failing_pages.tif").c_str());
        s.SaveBitsPerPixel = 8;
        s.ChosenCompression = TWCP_NONE;
        s.UsePreferredSize = 1;
        int32_t rc = VS_OK;
        switch (road) {
            case Native:
                s.SaveFormat = 6;
                rc = s.NativePagesToFiles();
                break;
            case File:
                // One shared plain TIFF: each page is collected from a file of its own.
                s.SaveFormat = 3;
                s.MultiPageFile = 1;
                s.ChosenFileFormat = TWFF_TIFF;
                rc = s.FilePagesToFiles();
                break;
            case Memory:
                s.SaveFormat = 6;
                rc = s.MemoryPagesToFiles();
                break;
        }
        EXPECT_NE(1, rc);
        EXPECT_EQ(64, taken);
        EXPECT_EQ(1u, b.dsm.Count(DAT_PENDINGXFERS, MSG_RESET));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(s.BaseFileName));
    }
}

// A source of file pages on the bare manager: it takes `pages` transfers,
// calls `write` with each page's number and the file name it was given (the
// page's file is written or not there), and its count of pending transfers
// reaches 0 after the last page. Other requests go to `other`, when set.
struct FilePageSource {
    FilePageSource(int n, std::function<void(int page, const std::string& name)> w) : pages(n), write(std::move(w)) {}
    int pages;
    std::function<void(int page, const std::string& name)> write;
    std::function<TW_UINT16(TW_UINT16 dat, TW_MEMREF data)> other = nullptr;
    int taken = 0;
    std::string name;
    void Attach(BareSession& b) {
        b.dsm.handler = [this](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_SETUPFILEXFER: name = static_cast<TW_SETUPFILEXFER*>(data)->FileName; return TWRC_SUCCESS;
                case DAT_IMAGEFILEXFER: write(++taken, name); return TWRC_XFERDONE;
                case DAT_PENDINGXFERS:
                    static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET || taken >= pages ? 0 : 1;
                    return TWRC_SUCCESS;
                default: return other ? other(dat, data) : TWRC_SUCCESS;
            }
        };
    }
};

// Writes `bytes` into the file `name`: a new file, or at the end of the old one with `append`.
void WriteFileBytes(const std::string& name, const void* bytes, DWORD count, bool append = false) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
    if (append) SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(h, bytes, count, &written, nullptr);
    CloseHandle(h);
}

// A 16 x 8 BMP of 24 bits, every byte page x 40, as a source writes it.
void WriteSmallBmp(const std::string& name, int page) {
    const uint32_t pixels = 48 * 8;
    BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(14 + 40 + pixels), 0, 0, 14 + 40};
    BITMAPINFOHEADER ih = {40, 16, 8, 1, 24, BI_RGB, pixels, 2835, 2835, 0, 0};
    std::vector<uint8_t> file(14 + 40 + pixels, static_cast<uint8_t>(page * 40));
    memcpy(file.data(), &fh, 14);
    memcpy(file.data() + 14, &ih, 40);
    WriteFileBytes(name, file.data(), static_cast<DWORD>(file.size()));
}

// A source's answer to every capability request: ICAP_XFERMECH allows
// native, file and memory transfers.
TW_UINT16 AllMechanisms(TW_UINT16 dat, TW_MEMREF data) {
    if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
    const uint8_t items[] = {TWTY_UINT16, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0};
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof items);
    memcpy(GlobalLock(h), items, sizeof items);
    GlobalUnlock(h);
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    cap->ConType = TWON_ENUMERATION;
    cap->hContainer = h;
    return TWRC_SUCCESS;
}

// A file transfer the source answers as done without writing the page's file:
// the page is a failure, not a page saved, also where an earlier scan left a
// file under its name; the pages around it are kept. A shared multi-page file
// the source never writes is a failure too.
TEST(PagesToFiles, AFilePageTheSourceDidNotWriteIsAFailure) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_unwritten.tif";
    auto numbered = [&](int page) { return std::string(folder) + "vorn_unwritten000" + std::to_string(page) + ".tif"; };
    for (uint32_t multi : {0u, 1u}) {
        SCOPED_TRACE(multi);
        for (int page = 1; page <= 3; ++page) DeleteFileA(numbered(page).c_str());
        DeleteFileA(base.c_str());
        // What an earlier scan left under the second page's name.
        if (!multi) {
            HANDLE f = CreateFileA(numbered(2).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, f);
            DWORD n = 0;
            WriteFile(f, "stale", 5, &n, nullptr);
            CloseHandle(f);
        }
        BareSession b;
        TwainSession& s = b.s;
        s.SourceClosed = 0;
        // The source writes the first and third pages only; none at all into a shared file.
        FilePageSource source{3, [&](int page, const std::string& name) {
                                  if (page != 2 && !multi) WriteFileBytes(name, "page", 4);
                              }};
        source.Attach(b);
        const int& taken = source.taken;
        memset(s.BaseFileName, 0, sizeof s.BaseFileName);
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = 3;
        s.MultiPageFile = multi;
        s.ChosenFileFormat = multi ? TWFF_TIFFMULTI : TWFF_TIFF;
        EXPECT_EQ(VS_FAIL, s.FilePagesToFiles());
        EXPECT_EQ(3, taken);
        if (!multi) {
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(1).c_str()));
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(2).c_str())) << "no file claims the page";
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(3).c_str()));
        }
        for (int page = 1; page <= 3; ++page) DeleteFileA(numbered(page).c_str());
        DeleteFileA(base.c_str());
    }
}

// The shared multi-page file that the source adds each page to: a later page
// that the source answered as done without adding to the file is a failure,
// though the file holds the pages before it.
TEST(PagesToFiles, ASharedFilePageTheSourceDidNotAddIsAFailure) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_shared_unwritten.tif";
    for (int skipped : {0, 2, 3}) {
        SCOPED_TRACE(skipped);
        DeleteFileA(base.c_str());
        BareSession b;
        TwainSession& s = b.s;
        s.SourceClosed = 0;
        // Each page is added at the end of the file, as a multi-page TIFF grows.
        FilePageSource source{3, [&](int page, const std::string& name) {
                                  if (page != skipped) WriteFileBytes(name, "page", 4, true);
                              }};
        source.Attach(b);
        const int& taken = source.taken;
        memset(s.BaseFileName, 0, sizeof s.BaseFileName);
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = 3;
        s.MultiPageFile = 1;
        s.ChosenFileFormat = TWFF_TIFFMULTI;
        EXPECT_EQ(skipped ? VS_FAIL : VS_OK, s.FilePagesToFiles());
        EXPECT_EQ(3, taken);
        DeleteFileA(base.c_str());
    }
}

// Pages in a TIFF file: its IFDs followed from the header (little-endian).
int TiffPages(const std::string& name) {
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return -1;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    auto u16 = [&](size_t at) { return at + 2 <= bytes.size() ? uint32_t(bytes[at] | bytes[at + 1] << 8) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= bytes.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'I' || u16(2) != 42) return -1;
    int pages = 0;
    for (uint32_t ifd = u32(4); ifd && pages < 100; ++pages) ifd = u32(ifd + 2 + 12 * size_t(u16(ifd)));
    return pages;
}

// Pages collected from the source's files into one multi-page TIFF (pages
// straight to a shared file, and the file road of AcquirePages): a page the
// source answered as done without writing its file adds nothing, not the page
// before it again, and the batch answers the failure.
TEST(PagesToFiles, ACollectedPageTheSourceDidNotWriteAddsNothing) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_collected_unwritten.tif";
    for (bool toFiles : {true, false}) {
        SCOPED_TRACE(toFiles);
        DeleteFileA(base.c_str());
        BareSession b;
        TwainSession& s = b.s;
        s.SourceClosed = 0;
        FilePageSource source{3, [&](int page, const std::string& name) {
                                  if (page != 2) WriteSmallBmp(name, page);
                              }};
        source.other = AllMechanisms;
        source.Attach(b);
        const int& taken = source.taken;
        if (toFiles) {
            memset(s.BaseFileName, 0, sizeof s.BaseFileName);
            strcpy(s.BaseFileName, base.c_str());
            s.SaveFormat = 3;
            s.MultiPageFile = 1;
            s.ChosenFileFormat = TWFF_TIFF;
            EXPECT_NE(VS_OK, s.FilePagesToFiles());
            EXPECT_EQ(3, taken);
            EXPECT_EQ(2, TiffPages(base)) << "the first and third pages, once each";
        } else {
            strcpy(s.FileTransferName, base.c_str());
            s.FileTransferFormat = TWFF_TIFFMULTI;
            s.AppendPages = 1;
            s.KeepFile = 0;
            EXPECT_NE(VS_OK, s.FileTransferLoop());
            EXPECT_EQ(2, taken);  // the road ends at the page it cannot add
            EXPECT_EQ(1, TiffPages(base)) << "the first page, once";
        }
        DeleteFileA(base.c_str());
    }
}
// Failed pages with a saved page now and then: the count of failures in a row
// starts again at each saved page, and every page of the batch is taken.
TEST(PagesToFiles, ASavedPageStartsTheCountOfFailedPagesAgain) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_now_and_then.tif";
    BareSession b;
    TwainSession& s = b.s;
    s.SourceClosed = 0;
    std::vector<std::string> written;
    // Pages 60, 120 and 180 of 200 are written; the others are not.
    FilePageSource source{200, [&](int page, const std::string& name) {
                              if (page % 60 != 0) return;
                              WriteFileBytes(name, "page", 4);
                              written.push_back(name);
                          }};
    source.Attach(b);
    const int& taken = source.taken;
    memset(s.BaseFileName, 0, sizeof s.BaseFileName);
    strcpy(s.BaseFileName, base.c_str());
    s.SaveFormat = 3;
    s.ChosenFileFormat = TWFF_TIFF;
    EXPECT_EQ(VS_FAIL, s.FilePagesToFiles());
    EXPECT_EQ(200, taken);
    EXPECT_EQ(0u, b.dsm.Count(DAT_PENDINGXFERS, MSG_RESET));
    ASSERT_EQ(3u, written.size());
    for (const std::string& page : written) {
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(page.c_str())) << page;
        DeleteFileA(page.c_str());
    }
}

// An 8 x 4 DIB of 24 bits in one gray level, as a source hands a native page over.
HGLOBAL GrayDib(uint8_t level) {
    const uint32_t pixels = 24 * 4;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 40 + pixels);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    BITMAPINFOHEADER ih = {40, 8, 4, 1, 24, BI_RGB, pixels, 2835, 2835, 0, 0};
    memcpy(p, &ih, 40);
    memset(p + 40, level, pixels);
    GlobalUnlock(h);
    return h;
}

// The thread's write routine, failing while `failing` is set: a disk that is full for one page.
bool g_writesFail = false;
int32_t VORN_API WriteUnlessFull(int32_t handle, const void* buffer, uint32_t count, void* user) {
    return g_writesFail && count ? -1 : DefaultFileWrite(handle, buffer, count, user);
}

// Three native gray pages (page k of value 60 k) saved as TIFF under `base`,
// one file a page or all in one; page `failing` comes without a DIB
// (`noDib`) or meets a full disk. Answers the batch's result.
int32_t NativePagesWithOneFailing(const std::string& base, bool oneFile, int failing, bool noDib, int* taken) {
    BareSession b;
    TwainSession& s = b.s;
    s.SourceClosed = 0;
    *taken = 0;
    b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        switch (dat) {
            case DAT_IMAGENATIVEXFER:
                ++*taken;
                g_writesFail = !noDib && *taken == failing;
                *static_cast<TW_HANDLE*>(data) = noDib && *taken == failing ? nullptr : GrayDib(uint8_t(*taken * 60));
                return TWRC_XFERDONE;
            case DAT_PENDINGXFERS:
                static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET || *taken >= 3 ? 0 : 1;
                return TWRC_SUCCESS;
            default: return TWRC_SUCCESS;
        }
    };
    FileWriteRoutine write = &WriteUnlessFull;
    ExchangeFileRoutines(nullptr, nullptr, &write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    memset(s.BaseFileName, 0, sizeof s.BaseFileName);
    strcpy(s.BaseFileName, base.c_str());
    s.SaveFormat = 3;
    s.MultiPageFile = oneFile ? 1 : 0;
    const int32_t rc = s.NativePagesToFiles();
    ExchangeFileRoutines(nullptr, nullptr, &write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_writesFail = false;
    return rc;
}

// A native page that cannot be saved leaves no file under its name: neither
// what an earlier scan left there nor the emptied file of a write that
// failed passes for the page. The pages around it are kept.
TEST(PagesToFiles, ANativePageThatFailsLeavesNoFileUnderItsName) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_native_failed.tif";
    auto numbered = [&](int page) {
        return std::string(folder) + "vorn_native_failed000" + std::to_string(page) + ".tif";
    };
    const struct {
        const char* what;
        bool noDib;
        int32_t rc;
    } rows[] = {{"no bitmap", true, VS_INVALID_PARAM}, {"write fails", false, VS_WRITE_ERROR}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (int page = 1; page <= 3; ++page) WriteFileBytes(numbered(page), "earlier scan", 12);
        int taken = 0;
        const int32_t rc = NativePagesWithOneFailing(base, false, 2, r.noDib, &taken);
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(3, taken);
        EXPECT_EQ(1, TiffPages(numbered(1)));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(2).c_str()));
        EXPECT_EQ(1, TiffPages(numbered(3)));
        for (int page = 1; page <= 3; ++page) DeleteFileA(numbered(page).c_str());
    }
}

// Points TMP and TEMP at `folder` while it lives.
struct TemporaryFolder {
    char tmp[MAX_PATH] = {}, temp[MAX_PATH] = {};
    explicit TemporaryFolder(const char* folder) {
        GetEnvironmentVariableA("TMP", tmp, MAX_PATH);
        GetEnvironmentVariableA("TEMP", temp, MAX_PATH);
        SetEnvironmentVariableA("TMP", folder);
        SetEnvironmentVariableA("TEMP", folder);
    }
    ~TemporaryFolder() {
        SetEnvironmentVariableA("TMP", tmp);
        SetEnvironmentVariableA("TEMP", temp);
    }
};

// Memory pages into one shared TIFF while the temporary folder cannot take
// a file: a page that breaks off, or whose strip is refused, is not added to
// the shared file; the pages before and after it are, and nothing of the
// pages' own files is left beside it.
TEST(PagesToFiles, AFailedMemoryPageIsNotAddedToASharedFileWithoutATemporaryFolder) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string dir = std::string(folder) + "vorn_shared_beside\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string base = dir + "shared.tif";
    const struct {
        const char* what;
        bool breaksOff;
        int32_t rc;
    } rows[] = {{"broken off", true, VS_TW_UNKNOWN}, {"strip refused", false, VS_INVALID_PARAM}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DeleteFileA(base.c_str());
        BareSession b;
        TwainSession& s = b.s;
        s.SourceClosed = 0;
        int taken = 0, strip = 0;
        // Pages of 16 x 8 gray pixels in two strips of 4 rows, page n all 60 n.
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_IMAGEINFO: {
                    auto* info = static_cast<TW_IMAGEINFO*>(data);
                    info->ImageWidth = 16, info->ImageLength = 8, info->BitsPerPixel = 8, info->PixelType = TWPT_GRAY;
                    info->SamplesPerPixel = 1, info->BitsPerSample[0] = 8;
                    info->XResolution.Whole = info->YResolution.Whole = 100;
                    return TWRC_SUCCESS;
                }
                case DAT_SETUPMEMXFER: {
                    auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
                    setup->MinBufSize = 16, setup->MaxBufSize = setup->Preferred = 4096;
                    return TWRC_SUCCESS;
                }
                case DAT_IMAGEMEMXFER: {
                    auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                    if (strip == 0) ++taken;
                    const bool second = strip == 1;
                    strip = second ? 0 : 1;
                    if (taken == 2 && second && r.breaksOff) return TWRC_FAILURE;
                    m->Compression = TWCP_NONE, m->BytesPerRow = 16, m->Columns = 16, m->Rows = 4;
                    m->XOffset = 0;
                    // The refused strip repeats the first rows of its page.
                    m->YOffset = second && taken != 2 ? 4 : 0;
                    m->BytesWritten = 64;
                    memset(m->Memory.TheMem, taken * 60, 64);
                    return second ? TWRC_XFERDONE : TWRC_SUCCESS;
                }
                case DAT_PENDINGXFERS:
                    static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET || taken >= 3 ? 0 : 1;
                    return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        memset(s.BaseFileName, 0, sizeof s.BaseFileName);
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = 3;
        s.MultiPageFile = 1;
        s.SaveBitsPerPixel = 8;
        s.ChosenCompression = TWCP_NONE;
        s.UsePreferredSize = 1;
        int32_t rc;
        {
            TemporaryFolder missing("C:\\vorn\\no\\such\\folder");
            rc = s.MemoryPagesToFiles();
        }
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.breaksOff ? 2 : 3, taken);
        EXPECT_EQ(r.breaksOff ? 1 : 2, TiffPages(base));
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "*").c_str(), &found);
        int files = 0;
        if (search != INVALID_HANDLE_VALUE) {
            do files += !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        EXPECT_EQ(1, files) << "only the shared file";
        DeleteFileA(base.c_str());
    }
    RemoveDirectoryA(dir.c_str());
}

// A file transfer that the source breaks off (fails or cancels) after writing
// part of the page's file: the part does not stay under the page's name, and
// the page saved before it is kept.
TEST(PagesToFiles, AFilePageBrokenOffLeavesNoFileUnderItsName) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_file_broken.tif";
    auto numbered = [&](int page) {
        return std::string(folder) + "vorn_file_broken000" + std::to_string(page) + ".tif";
    };
    for (TW_UINT16 ending : {TW_UINT16(TWRC_FAILURE), TW_UINT16(TWRC_CANCEL)}) {
        SCOPED_TRACE(ending);
        BareSession b;
        TwainSession& s = b.s;
        s.SourceClosed = 0;
        int taken = 0;
        std::string name;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_SETUPFILEXFER: name = static_cast<TW_SETUPFILEXFER*>(data)->FileName; return TWRC_SUCCESS;
                case DAT_IMAGEFILEXFER:
                    WriteFileBytes(name, "II*\0", 4);  // the start of a file
                    return ++taken == 2 ? ending : TWRC_XFERDONE;
                case DAT_PENDINGXFERS:
                    static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET || taken >= 3 ? 0 : 1;
                    return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        memset(s.BaseFileName, 0, sizeof s.BaseFileName);
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = 3;
        s.ChosenFileFormat = TWFF_TIFF;
        EXPECT_NE(VS_OK, s.FilePagesToFiles());
        EXPECT_EQ(2, taken);
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(1).c_str()));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(numbered(2).c_str()));
        for (int page = 1; page <= 2; ++page) DeleteFileA(numbered(page).c_str());
    }
}

// The first byte of each page's first strip in a little-endian TIFF, page by page.
std::vector<int> TiffFirstBytes(const std::string& name) {
    std::vector<int> firsts;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return firsts;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    auto u16 = [&](size_t at) { return at + 2 <= bytes.size() ? uint32_t(bytes[at] | bytes[at + 1] << 8) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= bytes.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
    if (bytes.size() < 8 || bytes[0] != 'I' || u16(2) != 42) return firsts;
    for (uint32_t ifd = u32(4); ifd && firsts.size() < 100;) {
        const uint32_t entries = u16(ifd);
        int first = -1;
        for (uint32_t e = 0; e < entries; ++e) {
            const size_t at = ifd + 2 + 12 * size_t(e);
            if (u16(at) != 273) continue;  // StripOffsets
            const uint32_t count = u32(at + 4), type = u16(at + 2);
            uint32_t offset = type == 3 ? u16(at + 8) : u32(at + 8);
            if (count > 1) offset = type == 3 ? u16(offset) : u32(offset);
            if (offset < bytes.size()) first = bytes[offset];
        }
        firsts.push_back(first);
        ifd = u32(ifd + 2 + 12 * size_t(entries));
    }
    return firsts;
}

// Native pages into one shared TIFF while the disk is full for one of them:
// the pages before and after it are in the file, each as it was sent, and
// nothing of the failed page is.
TEST(PagesToFiles, ANativePageThatCannotBeAddedLeavesTheSharedFilesPages) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn_native_shared_full.tif";
    for (int full = 1; full <= 3; ++full) {
        SCOPED_TRACE(full);
        DeleteFileA(base.c_str());
        int taken = 0;
        const int32_t rc = NativePagesWithOneFailing(base, true, full, false, &taken);
        EXPECT_EQ(VS_WRITE_ERROR, rc);
        EXPECT_EQ(3, taken);
        std::vector<int> kept;
        for (int page = 1; page <= 3; ++page)
            if (page != full) kept.push_back(page * 60);
        EXPECT_EQ(kept, TiffFirstBytes(base));
        DeleteFileA(base.c_str());
    }
}

// The entries of `dir` other than "." and "..", searched in the "\\?\" form
// that has no 260-character limit.
int CountEntries(std::string dir) {
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    const std::string pattern = "\\\\?\\" + dir + "\\*";
    const std::wstring wide(pattern.begin(), pattern.end());
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    do n += wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0;
    while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
}

// Pages collected through a temporary file (file pages into one shared plain
// TIFF, and the file road of AcquirePages) while the temporary folder is so
// long that the temporary file's name ("VOR", up to four hex digits, ".tmp")
// would not fit the source's 256-character field or 260 characters: the
// batch is refused before a page is taken, no file is made under a name cut
// short, and the folder is left empty. A folder that leaves room collects
// both pages and leaves nothing behind either.
TEST(PagesToFiles, ATemporaryFolderTooLongForTheCollectingFileIsRefused) {
    char system[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, system));
    const std::string top = std::string(system) + "vorn_long_tmp";
    const std::string middle = top + "\\" + std::string(120, 'd');
    CreateDirectoryA(top.c_str(), nullptr);
    CreateDirectoryA(middle.c_str(), nullptr);
    const std::string base = std::string(system) + "vorn_long_tmp_collected.tif";
    for (size_t length : {240u, 244u, 247u, 248u, 250u, 254u, 257u, 258u}) {
        const std::string folder = middle + "\\" + std::string(length - middle.size() - 1, 'e');
        ASSERT_EQ(length, folder.size());
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        // With the separator, the longest name is 12 characters longer than the folder.
        const bool fits = length + 12 < sizeof(TW_STR255);
        for (bool toFiles : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "folder of " << length << (toFiles ? ", pages to files" : ", file road"));
            DeleteFileA(base.c_str());
            BareSession b;
            TwainSession& s = b.s;
            s.SourceClosed = 0;
            FilePageSource source{2, [&](int page, const std::string& name) { WriteSmallBmp(name, page); }};
            source.other = AllMechanisms;
            source.Attach(b);
            int32_t rc;
            {
                TemporaryFolder tmp(folder.c_str());
                if (toFiles) {
                    memset(s.BaseFileName, 0, sizeof s.BaseFileName);
                    strcpy(s.BaseFileName, base.c_str());
                    s.SaveFormat = 3;
                    s.MultiPageFile = 1;
                    s.ChosenFileFormat = TWFF_TIFF;
                    rc = s.FilePagesToFiles();
                } else {
                    strcpy(s.FileTransferName, base.c_str());
                    s.FileTransferFormat = TWFF_TIFFMULTI;
                    s.AppendPages = 1;
                    s.KeepFile = 0;
                    rc = s.FileTransferLoop();
                }
            }
            if (fits) {
                EXPECT_EQ(VS_OK, rc);
                EXPECT_EQ(2, source.taken);
                EXPECT_EQ(2, TiffPages(base));
            } else {
                EXPECT_EQ(VS_TWAIN_CANNOT_OPEN_FILE, rc);
                EXPECT_EQ(0, source.taken);
                EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(base.c_str()));
            }
            EXPECT_EQ(0, CountEntries(folder));
            EXPECT_EQ(1, CountEntries(middle)) << "only the folder itself";
        }
        RemoveDirectoryA(folder.c_str());
    }
    DeleteFileA(base.c_str());
    RemoveDirectoryA(middle.c_str());
    RemoveDirectoryA(top.c_str());
}

}  // namespace
