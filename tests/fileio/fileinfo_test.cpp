// File information on files written by independent tools, on shortcuts and on
// headerless fax data described by a load-info callback.
#include "support.h"
#include "tests/support/bitmap.h"
#include "tests/support/watchdog.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <thread>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// Builds fresh options for each call, so a page number cannot carry over from one test to the
// next. 44 and 1140 are the record sizes the layer checks; RefusesBadArgumentsAndMissingFiles
// shows that another size is answered with -789.
int32_t Info(const std::string& path, FileInfoRecord* info, int32_t page = 0, int32_t flags = 1) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = page;
    return GetFileInformation(path.c_str(), info, 1140, flags, &options);
}

// One row is one page of one fixture, and a file with several pages may appear several times. The
// rows are filled by position, so a new field belongs at the end or every row has to change.
struct Expect {
    const char* file;
    int page;
    int32_t format, width, height, bits;
    const char* compression;
    uint32_t colorOrder, orientation;
    int32_t xres, yres;  // 150: none in the file (the default); 0: not checked
    int32_t pages;
};

TEST(GetFileInformation, FilesWrittenByIndependentTools) {
    const Expect rows[] = {
        // libtiff (tiffcp) and Pillow TIFFs: compressions, byte orders, pages.
        {"tif_rgb_none.tif", 1, 3, 40, 30, 24, "None", 0, 1, 300, 300, 1},
        {"tif_rgb_lzw.tif", 1, 17, 40, 30, 24, "LZW", 0, 1, 300, 300, 1},
        {"tif_rgb_packbits_mm.tif", 1, 131, 40, 30, 24, "PackBits", 0, 1, 300, 300, 1},
        {"tif_rgb_deflate.tif", 1, 86, 40, 30, 24, "Deflate", 0, 1, 300, 300, 1},
        {"tif_rgb_jpeg.tif", 1, 85, 40, 30, 24, "JPEG", 0, 1, 300, 300, 1},
        {"tif_bw_g3.tif", 1, 27, 200, 50, 1, "CCITT Group 3 Fax", 1, 1, 200, 200, 1},
        {"tif_bw_g3_2d.tif", 1, 28, 200, 50, 1, "CCITT Group 3 Fax", 1, 1, 200, 200, 1},
        {"tif_bw_g4.tif", 1, 29, 200, 50, 1, "CCITT Group 4 Fax", 1, 1, 200, 200, 1},
        {"tif_bw_mh.tif", 1, 25, 200, 50, 1, "CCITT RLE", 1, 1, 200, 200, 1},
        {"tif_3pages.tif", 1, 3, 40, 30, 24, "None", 0, 1, 300, 300, 3},
        {"tif_3pages.tif", 2, 3, 200, 50, 1, "None", 1, 1, 200, 200, 3},
        {"tif_3pages.tif", 3, 3, 24, 16, 8, "None", 1, 1, 150, 150, 3},
        {"tif_gray16.tif", 1, 3, 32, 8, 16, "None", 2, 1, 150, 150, 1},
        {"tif_orient6_cm.tif", 1, 3, 24, 16, 8, "None", 1, 6, 254, 254, 1},
        // BMP: ImageMagick's V3, V5 and OS/2 headers, RLE, an icon; a top-down file.
        {"bmp_v3_24.bmp", 1, 6, 40, 30, 24, "None", 1, 4, 300, 300, 1},
        {"bmp_v3_rle.bmp", 1, 6, 40, 30, 8, "RLE8", 1, 4, 300, 300, 1},
        {"bmp_v5_24.bmp", 1, 6, 40, 30, 24, "None", 1, 4, 300, 300, 1},
        {"bmp_os2.bmp", 1, 14, 40, 30, 24, "None", 1, 4, 150, 150, 1},
        {"bmp_topdown.bmp", 1, 6, 12, 5, 24, "None", 1, 1, 96, 96, 1},
        {"bmp_icon.ico", 1, 74, 32, 32, 32, "None", 1, 4, 300, 300, 2},
        {"bmp_icon.ico", 2, 74, 16, 16, 32, "None", 1, 4, 300, 300, 2},
        // PCX and DCX (ImageMagick, Pillow).
        {"pcx_24.pcx", 1, 1, 40, 30, 24, "RLE", 0, 1, 0, 0, 1},
        {"pcx_8.pcx", 1, 1, 40, 30, 8, "RLE", 1, 1, 0, 0, 1},
        {"pcx_2pages.dcx", 2, 1, 24, 16, 24, "RLE", 0, 1, 150, 150, 2},
        // GIF (ImageMagick, Pillow with three frames, each a local image of its own size).
        {"gif_single.gif", 1, 2, 40, 30, 3, "LZW", 1, 1, 150, 150, 1},
        {"gif_3frames.gif", 3, 2, 24, 11, 7, "LZW", 1, 1, 150, 150, 3},
        // PNG (Pillow).
        {"png_rgb.png", 1, 75, 40, 30, 24, "Deflate", 0, 1, 72, 72, 1},
        {"png_rgba.png", 1, 75, 40, 30, 32, "Deflate", 0, 1, 150, 150, 1},
        {"png_gray16.png", 1, 75, 16, 4, 16, "Deflate", 2, 1, 150, 150, 1},
        {"png_palette.png", 1, 75, 40, 30, 8, "Deflate", 1, 1, 150, 150, 1},
        // JPEG (Pillow, ImageMagick).
        {"jpg_jfif.jpg", 1, 10, 40, 30, 24, "JPEG", 1, 1, 96, 96, 1},
        {"jpg_progressive.jpg", 1, 10, 40, 30, 24, "Progressive JPEG", 1, 1, 300, 300, 1},
        {"jpg_gray.jpg", 1, 10, 40, 30, 8, "JPEG", 1, 1, 150, 150, 1},
        {"jpg_exif_orient6.jpg", 1, 10, 40, 30, 24, "JPEG", 1, 6, 150, 150, 1},
    };
    for (const Expect& e : rows) {
        SCOPED_TRACE(std::string(e.file) + " page " + std::to_string(e.page));
        FileInfoRecord info;
        // A page that cannot be described ends the whole test here, because the comparisons below
        // would read a record that was not filled.
        ASSERT_EQ(Info(Fixture(e.file), &info, e.page), 1);
        EXPECT_EQ(info.structSize, 1140u);
        EXPECT_EQ(info.format, e.format);
        EXPECT_EQ(info.width, e.width);
        EXPECT_EQ(info.height, e.height);
        EXPECT_EQ(info.bitsPerPixel, e.bits);
        EXPECT_STREQ(info.compression, e.compression);
        EXPECT_EQ(info.colorOrder, e.colorOrder);
        EXPECT_EQ(info.orientation, e.orientation);
        // A row with 0 skips both resolutions; the two single-page PCX files do this. A row with
        // 150 does check them, against the default that stands in when the file gives none.
        if (e.xres) {
            EXPECT_EQ(info.xResolution, e.xres);
            EXPECT_EQ(info.yResolution, e.yres);
        }
        EXPECT_EQ(info.page, e.page);
        EXPECT_EQ(info.pageCount, e.pages);
        // The expected size comes from the layer's own routine, so this checks that the record
        // agrees with that routine; worked sizes are checked in the load-info tests below.
        uint32_t dataSize = 0;
        ModuleImageDataSize(e.width, e.height, e.bits, &dataSize);
        EXPECT_EQ(info.dataSize, dataSize);
        EXPECT_EQ(info.width2, e.width);
        EXPECT_EQ(info.height2, e.height);
        EXPECT_TRUE(info.flags & FIF_COMPLETE);
        EXPECT_FALSE(info.flags & FIF_KEEP_FORMAT);
        // Orientations 1 and 4, the top-down and bottom-up orders of unrotated lines, do not count
        // as turned. In this table only the two files of orientation 6 set the flag.
        EXPECT_EQ((info.flags & FIF_TURNED) != 0, e.orientation != 1 && e.orientation != 4);
        // Depth alone decides: the 32-bit icon and RGBA PNG set the flag, the 16-bit gray files
        // and the 24-bit ones do not.
        EXPECT_EQ((info.flags & FIF_DEEP_PIXELS) != 0, e.bits == 32 || e.bits == 64);
        EXPECT_EQ(info.moduleField76, 1u);
        const uint32_t size = GetFileSize(
            CreateFileA(Fixture(e.file).c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr), nullptr);
        EXPECT_EQ(info.fileSize, size);
    }
}

// A JPEG with an Exif segment spliced in after the start-of-image marker,
// followed by a segment of `next` (marker, length, zero payload).
std::vector<uint8_t> JpegWithExif(const std::vector<uint8_t>& tiff, const std::vector<uint8_t>& next) {
    // A real JPEG supplies the rest of the stream, so the probe still finds a valid frame header
    // behind the spliced segments.
    const std::vector<uint8_t> jpeg = ReadBytes(Fixture("jpg_jfif.jpg"));
    // The first two bytes are the start-of-image marker. The new segments go right after them, and
    // the rest of the fixture follows from its third byte.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    // A segment's length counts its own two bytes, the six of the Exif identifier and the TIFF
    // data: 30 (00 1E) for the whole 22-byte directory, 24 (00 18) for the cut one.
    const size_t length = 2 + 6 + tiff.size();
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), tiff.begin(), tiff.end());
    out.insert(out.end(), next.begin(), next.end());
    // The length announced in `next` sets the zeros that follow, less its own two bytes: 00 10
    // gives 14 and 06 00 gives 1534. The segment is thus complete and a reader that skips it lands
    // on the fixture's next marker. Fewer than four bytes in `next` get no filler.
    const size_t nextLength = next.size() >= 4 ? size_t(next[2]) << 8 | next[3] : 0;
    out.insert(out.end(), nextLength >= 2 ? nextLength - 2 : 0, 0);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The orientation tag counts only when its whole directory entry lies inside
// the Exif segment (Pillow finds no orientation in the cut cases).
TEST(GetFileInformation, ExifOrientationIsReadOnlyInsideItsSegment) {
    // Little-endian header, directory at 8 with one entry: orientation 6.
    const std::vector<uint8_t> whole = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};
    // 16 of the 22 bytes remain: the header (8), the entry count (2) and the entry's tag, type and
    // half of its own count (6). The value is gone, so a 6 can only come from reading on past the
    // segment.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 6);
    struct Case {
        const char* what;
        std::vector<uint8_t> tiff, next;
        uint32_t orientation;
    } cases[] = {
        {"whole entry", whole, {0xFF, 0xE2, 0x00, 0x10}, 6},
        // The segment ends six bytes into the entry; the next segment's
        // marker and length (06 00) would complete it as orientation 6.
        {"entry cut by the segment's end", cut, {0xFF, 0xE2, 0x06, 0x00}, 1},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder / "exif.jpg";
        WriteBytes(path, JpegWithExif(c.tiff, c.next));
        FileInfoRecord info;
        ASSERT_EQ(Info(path, &info), 1);
        // The width of the fixture shows that the probe got past both spliced segments to the
        // frame header. Without it, orientation 1 in the cut case could simply mean that the
        // reading had stopped early.
        EXPECT_EQ(info.width, 40);
        EXPECT_EQ(info.orientation, c.orientation);
    }
}

// The GIF carries no resolution, so the options' 123 and 456 replace the usual 150 and the flag
// marks them as assumed. The PNG has 72 of its own, which leaves the flag clear; its call also
// shows that null options are accepted.
TEST(GetFileInformation, ResolutionZeroTakesTheOptionsResolution) {
    FileInfoRecord info;
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.xResolution = 123;
    options.yResolution = 456;
    ASSERT_EQ(GetFileInformation(Fixture("gif_single.gif").c_str(), &info, 1140, 1, &options), 1);
    EXPECT_EQ(info.xResolution, 123);
    EXPECT_EQ(info.yResolution, 456);
    EXPECT_TRUE(info.flags & FIF_DEFAULT_RES);
    ASSERT_EQ(GetFileInformation(Fixture("png_rgb.png").c_str(), &info, 1140, 1, nullptr), 1);
    EXPECT_FALSE(info.flags & FIF_DEFAULT_RES);
}

// The short name keeps eight characters before the dot, so "tif_rgb_packbits_mm.tif" becomes
// "tif_rgb_.tif". The fourth page of three is refused here, unlike a request made with a page
// record, which ARememberedModuleDescribesTheNextPage shows being held to the last page.
TEST(GetFileInformation, ShortNameAndPagesBeyondTheEnd) {
    FileInfoRecord info;
    ASSERT_EQ(Info(Fixture("tif_rgb_packbits_mm.tif"), &info), 1);
    EXPECT_STREQ(info.shortName, "tif_rgb_.tif");
    EXPECT_EQ(Info(Fixture("tif_3pages.tif"), &info, 4), -9) << "no module describes a fourth page";
}

TEST(GetFileInformation, RefusesBadArgumentsAndMissingFiles) {
    FileInfoRecord info;
    // Bad arguments are answered before the file matters: these calls give -13 or -789 for a name
    // that need not exist, not the -10 of a missing file.
    EXPECT_EQ(GetFileInformation(nullptr, &info, 1140, 1, nullptr), -13);
    EXPECT_EQ(GetFileInformation("x", nullptr, 1140, 1, nullptr), -13);
    EXPECT_EQ(GetFileInformation("x", &info, 1139, 1, nullptr), -789);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    // The file is a good one here, so -789 can only come from the size in the options.
    options.structSize = 40;
    EXPECT_EQ(GetFileInformation(Fixture("png_rgb.png").c_str(), &info, 1140, 1, &options), -789);
    EXPECT_EQ(Info(Fixture("no_such_file.png"), &info), -10);
    TempFolder folder;
    WriteBytes(folder / "short.bin", {1, 2, 3});
    EXPECT_EQ(Info(folder / "short.bin", &info), -9) << "short file, no load-info callback";
    WriteBytes(folder / "empty.bin", {});
    EXPECT_EQ(Info(folder / "empty.bin", &info), -9);
    WriteBytes(folder / "broken.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13});
    EXPECT_EQ(Info(folder / "broken.png", &info), -9) << "a PNG signature with a truncated header";
    // An OLE compound file while the PDF, FPX, PCD and AWD modules are refused.
    WriteBytes(folder / "compound.doc", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0, 0, 0});
    // The same file with different flags: -1 refuses it because of its class (-16), while 1 lets
    // the probe run and end as unrecognised (-9).
    EXPECT_EQ(Info(folder / "compound.doc", &info, 1, -1), -16);
    EXPECT_EQ(Info(folder / "compound.doc", &info, 1, 1), -9);
}

// Each side is 2^30 pixels. A line of 24-bit pixels then takes 24 * 2^30 bits, which is 6 * 2^32
// and would wrap to 0 in 32 bits, so the image would seem to need no storage at all.
TEST(GetFileInformation, HeaderSizesAreCheckedInSixtyFourBits) {
    // A BMP whose width times height does not fit: refused, not wrapped.
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    const uint32_t fields[] = {40, 0x40000000, 0x40000000};
    memcpy(&bmp[14], fields, sizeof fields);
    bmp[26] = 1;
    bmp[28] = 24;
    TempFolder folder;
    WriteBytes(folder / "huge.bmp", bmp);
    FileInfoRecord info;
    EXPECT_EQ(Info(folder / "huge.bmp", &info), -9);
    LoadInfoRecord record = {};
    // Code 68 is accepted elsewhere, so the size must be the cause of the refusal: a line of 2^31
    // - 1 one-bit pixels takes 2^28 bytes, and nearly 2^31 such lines come to about 2^59 bytes.
    record.rawCode = 68;
    record.width = 0x7FFFFFFF;
    record.height = 0x7FFFFFFF;
    record.bitsPerPixel = 1;
    EXPECT_FALSE(FillInfoFromLoadInfo(record, &info));
}

// --- Headerless fax data and the load-info callback -------------------------

struct FaxDescription {
    // What DescribeFax is to report. A height of -1 stands for an unknown number of lines, which
    // makes the layer have them counted.
    int32_t code, width, height;
    uint32_t flags;
};
// Shared between a test and its callback without a lock. Set it before the call that triggers the
// callback, on the same thread.
FaxDescription g_fax;

// Checks its own inputs as well: it must get an open handle and the user value 99 that the fixture
// registered. The depth and the 204 x 196 resolution are fixed, so a test can recognise them in
// the record; the 1 returned means that the data was described.
int32_t VORN_API DescribeFax(int32_t handle, LoadInfoRecord* record, uint32_t user) {
    EXPECT_NE(handle, -1);
    EXPECT_EQ(user, 99u);
    record->rawCode = g_fax.code;
    record->width = g_fax.width;
    record->height = g_fax.height;
    record->bitsPerPixel = 1;
    record->xResolution = 204;
    record->yResolution = 196;
    record->flags = g_fax.flags;
    return 1;
}

// SetLoadInfoCallback returns the callback it replaces, and TearDown puts that one back, so that
// tests expecting unknown files to stay unrecognised are not answered by DescribeFax. The user
// value is not kept: it is restored as 0.
class LoadInfo : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetLoadInfoCallback(&DescribeFax, 99); }
    void TearDown() override { SetLoadInfoCallback(previous_, 0); }
    LoadInfoCallback previous_ = nullptr;
};

TEST_F(LoadInfo, FaxDataOfUnknownHeightIsMeasuredByTheFaxModule) {
    const struct {
        const char* file;
        int32_t code;
        const char* name;
    } rows[] = {
        {"fax_g3.raw", 66, "CCITT Group 3 Fax"},
        {"fax_g3_2d.raw", 67, "CCITT Group 3 Fax"},
        {"fax_g4.raw", 68, "CCITT Group 4 Fax"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        // Height -1 sends the file to the FAX module, which finds 120 lines. The flag 0x1 asks for
        // orientation 1; AKnownSizeIsTakenAsDescribed passes no flag and gets 4.
        g_fax = {row.code, 1728, -1, 0x1};
        FileInfoRecord info;
        ASSERT_EQ(Info(Fixture(row.file), &info), 1);
        EXPECT_EQ(info.format, row.code);
        EXPECT_STREQ(info.compression, row.name);
        EXPECT_EQ(info.width, 1728);
        EXPECT_EQ(info.height, 120) << "the lines the tool encoded";
        EXPECT_EQ(info.bitsPerPixel, 1);
        // 1728 one-bit pixels take 216 bytes, already a multiple of 4, so no padding is added: 216
        // * 120 = 25920.
        EXPECT_EQ(info.dataSize, 216u * 120);
        EXPECT_EQ(info.xResolution, 204);
        EXPECT_EQ(info.yResolution, 196);
        EXPECT_EQ(info.orientation, 1u);
        // Masked on both sides, so all three flags have to be set while other flags are left
        // unchecked.
        EXPECT_EQ(info.flags & (FIF_FROM_LOADINFO | FIF_RUNLENGTH_OK | FIF_COMPLETE),
                  FIF_FROM_LOADINFO | FIF_RUNLENGTH_OK | FIF_COMPLETE);
    }
}

TEST_F(LoadInfo, AKnownSizeIsTakenAsDescribed) {
    // The file holds 120 lines but 100 are described. The record must say 100, which shows that a
    // given height is not measured again; the data size follows it, 216 * 100 = 21600.
    g_fax = {68, 1728, 100, 0};
    FileInfoRecord info;
    ASSERT_EQ(Info(Fixture("fax_g4.raw"), &info), 1);
    EXPECT_EQ(info.height, 100);
    EXPECT_EQ(info.dataSize, 21600u);
    EXPECT_EQ(info.orientation, 4u) << "no orientation bit";
    EXPECT_EQ(info.colorOrder, 1u);
    EXPECT_FALSE(info.flags & FIF_COMPLETE) << "returned at once, without the final adjustments";
}

TEST_F(LoadInfo, DescriptionFlagsAndCodes) {
    // Flags are combined on purpose to show which one wins. 0x10 alone gives orientation 6, but
    // 0x11 gives 1; 0x400 alone gives 7, but 0x600 gives 2; 0x4000 alone gives colour order 2, but
    // 0x4002 gives 0.
    const struct {
        int32_t code;
        uint32_t flags;
        const char* name;
        uint32_t orientation, order;
        bool runLength;
        int32_t bits;  // the CCITT codings are of 1-bit pixels
        uint32_t dataSize;
    } rows[] = {
        {153, 0, "None", 4, 1, false, 8, 36},
        {156, 0x11, "Raw RGB", 1, 1, true, 8, 36},
        {157, 0x4002, "Raw RLE4", 4, 0, true, 8, 36},
        {158, 0x4000, "Raw RLE8", 4, 2, true, 8, 36},
        {159, 0x10000, "Raw BITFIELDS", 4, 5, true, 8, 36},
        {160, 0x80, "Raw PackBits", 3, 1, true, 8, 36},
        {161, 0x20, "Raw JPEG", 8, 1, true, 8, 36},
        {162, 0x600, "Raw CCITT", 2, 1, true, 1, 12},
        {66, 0x10, "CCITT Group 3 Fax", 6, 1, true, 1, 12},
        {67, 0x100, "CCITT Group 3 Fax", 5, 1, true, 1, 12},
        {68, 0x400, "CCITT Group 4 Fax", 7, 1, true, 1, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // The record goes straight to FillInfoFromLoadInfo, with no file and no callback. Lines
        // are padded to 4 bytes: ten 8-bit pixels take 12, so three lines make 36; ten 1-bit
        // pixels take 2 bytes padded to 4, so three lines make 12.
        LoadInfoRecord record = {};
        record.rawCode = row.code;
        record.width = 10;
        record.height = 3;
        record.bitsPerPixel = row.bits;
        record.flags = row.flags;
        FileInfoRecord info = {};
        ASSERT_TRUE(FillInfoFromLoadInfo(record, &info));
        EXPECT_STREQ(info.compression, row.name);
        EXPECT_EQ(info.orientation, row.orientation);
        EXPECT_EQ(info.colorOrder, row.order);
        EXPECT_EQ((info.flags & FIF_RUNLENGTH_OK) != 0, row.runLength);
        EXPECT_EQ(info.dataSize, row.dataSize);
    }
    // Code 65 lies just below the first fax code in the table, 66, and is refused instead of being
    // taken for a neighbour.
    LoadInfoRecord unknown = {};
    unknown.rawCode = 65;
    FileInfoRecord info = {};
    EXPECT_FALSE(FillInfoFromLoadInfo(unknown, &info));
    // The fixture's callback is in place here, so the missing record is what gives -13. With no
    // callback the same call gives -9, as the next test shows. A missing file is answered with -10
    // although a callback could describe it.
    EXPECT_EQ(InvokeLoadInfoCallback(-1, nullptr), -13);
    EXPECT_EQ(RawFileInfo(Fixture("no_such_file.raw").c_str(), &info, nullptr), -10);
}

TEST(LoadInfoCallback, WithoutACallbackNothingIsDescribed) {
    // Run on a thread of its own, which starts without a callback whatever the main thread has
    // registered. The null returned by the first call confirms that.
    std::thread fresh([] {
        EXPECT_EQ(SetLoadInfoCallback(nullptr, 0), nullptr);
        LoadInfoRecord record = {};
        EXPECT_EQ(InvokeLoadInfoCallback(-1, &record), -9);
        EXPECT_EQ(InvokeLoadInfoCallback(-1, nullptr), -9) << "no callback comes before no record";
        FileInfoRecord info;
        EXPECT_EQ(RawFileInfo(Fixture("fax_g4.raw").c_str(), &info, nullptr), -9);
        EXPECT_EQ(Info(Fixture("fax_g4.raw"), &info), -9);
    });
    fresh.join();
}

// A callback that cannot describe the data: its status comes back from the
// callback's own entry points, the file is not recognised, the load gets nothing.
int32_t VORN_API RefuseToDescribe(int32_t, LoadInfoRecord* record, uint32_t user) {
    // The record is filled completely with a believable fax page, so a caller that ignored the
    // status would describe the file from it.
    record->rawCode = 68;  // written, and then refused
    record->width = 1728;
    record->height = 120;
    record->bitsPerPixel = 1;
    // The user value picks the status: 55 comes back as -55, which a test can tell apart from the
    // layer's own -9.
    return -int32_t(user);
}

TEST(LoadInfoCallback, ACallbacksFailureIsItsOwnStatusAndDescribesNothing) {
    std::thread fresh([] {
        SetLoadInfoCallback(&RefuseToDescribe, 55);
        LoadInfoRecord record = {};
        EXPECT_EQ(InvokeLoadInfoCallback(-1, &record), -55);
        FileInfoRecord info = {};
        EXPECT_EQ(RawFileInfo(Fixture("fax_g4.raw").c_str(), &info, nullptr), -55);
        // The fields the callback wrote before refusing must not reach the caller's record, which
        // stays as it was zeroed.
        EXPECT_EQ(info.format, 0);
        EXPECT_EQ(info.flags, 0u);
        // The full probe does not pass the callback's -55 on. For its caller the file is simply
        // not recognised.
        EXPECT_EQ(Info(Fixture("fax_g4.raw"), &info), -9);
        // A kept fax or raw number is not described either.
        LoadOptions options;
        InitLoadOptions(&options, 44);
        // One fax number and one raw number: both kinds of kept format depend on the callback, and
        // neither may fall back on what it wrote before it refused.
        for (int32_t format : {68, 160}) {
            SCOPED_TRACE(format);
            info = {};
            info.format = format;
            info.flags = FIF_KEEP_FORMAT;
            EXPECT_EQ(GetFileInformationCore(Fixture("fax_g4.raw").c_str(), &info, nullptr, nullptr, &options), -9);
        }
        TestBitmap b;
        EXPECT_EQ(LoadBitmapFile(Fixture("fax_g4.raw").c_str(), b.get(), 164, 0, 1, nullptr, nullptr), -9);
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
        SetLoadInfoCallback(nullptr, 0);
    });
    fresh.join();
}

// --- Shortcuts ----------------------------------------------------------------

bool MakeShortcut(const std::string& link, const std::string& target) {
    // Needs COM initialised on the calling thread, so call it from tests of the Shortcut fixture.
    // On failure it returns false, and the tests stop at their ASSERT.
    IShellLinkA* shell = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&shell))))
        return false;
    IPersistFile* file = nullptr;
    // The file interface is requested only once the path was accepted, so `ok` being true also
    // means that `file` is set and has to be released below.
    bool ok = SUCCEEDED(shell->SetPath(target.c_str())) &&
              SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
    if (ok) {
        WCHAR wide[MAX_PATH];
        // IPersistFile::Save takes a wide path, while the tests build theirs in the ANSI code
        // page. The buffer limits links to MAX_PATH characters.
        MultiByteToWideChar(CP_ACP, 0, link.c_str(), -1, wide, MAX_PATH);
        ok = SUCCEEDED(file->Save(wide, TRUE));
        file->Release();
    }
    shell->Release();
    return ok;
}

// COM is initialised on the test's thread before the body and released after it. Each test gets a
// folder of its own, so links and targets of one test are not seen by another.
class Shortcut : public ::testing::Test {
protected:
    void SetUp() override { CoInitialize(nullptr); }
    void TearDown() override { CoUninitialize(); }
    TempFolder folder_;
};

TEST_F(Shortcut, DescribesTheTargetAndNamesIt) {
    const std::string target = folder_ / "scan page.tiff";
    ASSERT_TRUE(CopyFileA(Fixture("tif_3pages.tif").c_str(), target.c_str(), FALSE));
    ASSERT_TRUE(MakeShortcut(folder_ / "scan.lnk", target));
    FileInfoRecord info;
    // The page number is applied to the target: page 2 of the TIFF is the one 200 pixels wide.
    ASSERT_EQ(Info(folder_ / "scan.lnk", &info, 2), 1);
    EXPECT_TRUE(info.flags & FIF_SHORTCUT);
    EXPECT_EQ(info.format, 3);
    EXPECT_EQ(info.width, 200);
    EXPECT_EQ(info.pageCount, 3);
    EXPECT_EQ(info.fileSize, 5730u);
    char resolved[MAX_PATH], expected[MAX_PATH];
    // The temporary folder may be spelled with short 8.3 names on either side. Both paths are
    // brought to their long form first, or equal files could compare as different strings.
    GetLongPathNameA(GetFileThreadBlock()->resolvedPath, resolved, MAX_PATH);
    GetLongPathNameA(target.c_str(), expected, MAX_PATH);
    EXPECT_STREQ(resolved, expected);
}

TEST_F(Shortcut, ShortcutsToShortcutsDirectoriesAndMissingTargetsAreRefused) {
    const std::string target = folder_ / "page.png";
    ASSERT_TRUE(CopyFileA(Fixture("png_rgb.png").c_str(), target.c_str(), FALSE));
    ASSERT_TRUE(MakeShortcut(folder_ / "one.lnk", target));
    ASSERT_TRUE(MakeShortcut(folder_ / "two.lnk", folder_ / "one.lnk"));
    CreateDirectoryA((folder_ / "sub").c_str(), nullptr);
    ASSERT_TRUE(MakeShortcut(folder_ / "dir.lnk", folder_ / "sub"));
    FileInfoRecord info;
    // The plain link has to work first. Only then does the refusal of two.lnk, which leads to the
    // same picture through one more link, say something about chains.
    EXPECT_EQ(Info(folder_ / "one.lnk", &info), 1);
    EXPECT_EQ(Info(folder_ / "two.lnk", &info), -9) << "a shortcut to a shortcut";
    EXPECT_EQ(Info(folder_ / "dir.lnk", &info), -9) << "a shortcut to a folder";
    RemoveDirectoryA((folder_ / "sub").c_str());
    DeleteFileA(target.c_str());
    // The status changes from -9 to -10 here: the link itself is still sound, but the file it
    // names cannot be found.
    EXPECT_EQ(Info(folder_ / "one.lnk", &info), -10) << "the target is gone and is not searched for";
}

// Threads that meet a shortcut at the same time, OLE32 not loaded yet: each
// resolves it, none finds the library half taken.
TEST_F(Shortcut, ThreadsResolvingTheFirstShortcutsAtOnceAllResolveThem) {
    const std::string target = folder_ / "page.png";
    ASSERT_TRUE(CopyFileA(Fixture("png_rgb.png").c_str(), target.c_str(), FALSE));
    const std::string link = folder_ / "page.lnk";
    ASSERT_TRUE(MakeShortcut(link, target));
    constexpr int kThreads = 8, kRounds = 100;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Repeated in every round, because only the first resolution after an unload has to take
        // the library, and that moment is what the threads are to meet.
        UnloadOle32();  // as before the first shortcut of the process
        // The threads count themselves in and spin on `go`, so they start together instead of in
        // the order of their creation. In the body, the delay t * (round % 20) * 100 is 0 in round
        // 0 and 13300 for thread 7 in round 19, which spreads the arrivals over different points
        // of the library's loading.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int32_t> results(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                char out[MAX_PATH];
                ++ready;
                while (!go) YieldProcessor();
                // Later threads come while the first is still taking the library.
                for (int spin = 0; spin < t * (round % 20) * 100; ++spin) YieldProcessor();
                // Each thread writes its own element and the results are read after the joins, so
                // the vector needs no lock. The output path is a buffer of the thread's own.
                results[size_t(t)] = ResolveShortcut(link.c_str(), out);
            });
        while (ready < kThreads) Sleep(0);
        go = true;
        for (auto& t : threads) t.join();
        // Counted rather than checked one by one, so a failing run gives a single number out of
        // 800 instead of hundreds of messages.
        for (int t = 0; t < kThreads; ++t) failures += results[size_t(t)] != 1;
    }
    EXPECT_EQ(failures, 0) << "of " << kThreads * kRounds << " resolutions";
}

// Names that are no image file: devices, a folder, names longer than the
// system takes, a share on a host that is not there, damaged shortcuts, and
// shortcuts to a share or to a name that is not there. Each is refused at once,
// by the load as by the description, and the bitmap gets nothing.
TEST_F(Shortcut, NamesThatAreNoImageFileAreRefused) {
    Watchdog watchdog("file information of odd names", 60000);
    std::vector<uint8_t> damaged(200, 0x41);
    // These four bytes are the ones detection takes for a shell link, so the file is treated as a
    // shortcut; the 196 bytes of 0x41 behind them make no usable link.
    damaged[0] = 0x4C, damaged[1] = damaged[2] = damaged[3] = 0;
    WriteBytes(folder_ / "header.lnk", {0x4C, 0, 0, 0});
    WriteBytes(folder_ / "damaged.lnk", damaged);
    ASSERT_TRUE(MakeShortcut(folder_ / "share.lnk", "\\\\nohost\\share\\page.png"));
    ASSERT_TRUE(MakeShortcut(folder_ / "gone.lnk", folder_ / "gone.png"));
    const struct {
        std::string name;
        int32_t expect;  // 0: any failure
    } rows[] = {
        {"NUL", 0},
        {"COM1", 0},
        {"\\\\.\\NUL", 0},
        {"\\\\.\\C:", 0},
        {"C:\\", -10},
        {folder_ / "", -10},
        {std::string(300, 'a'), -10},
        {std::string(40000, 'b'), -10},
        {folder_ / (std::string(300, 'c') + ".png").c_str(), -10},
        {"\\\\nohost\\share\\page.png", -10},
        {folder_ / "header.lnk", -9},
        {folder_ / "damaged.lnk", -9},
        {folder_ / "share.lnk", -9},
        {folder_ / "gone.lnk", -10},
        {"", -10},
    };
    for (const auto& r : rows) {
        // Cut to 60 characters, since one of the names is 40000 characters long and would fill the
        // report.
        SCOPED_TRACE(r.name.substr(0, 60));
        FileInfoRecord info;
        const int32_t described = Info(r.name, &info);
        TestBitmap b;
        const int32_t loaded = LoadBitmapFile(r.name.c_str(), b.get(), 164, 0, 4, nullptr, nullptr);
        // For the devices the exact status is left open and only success is excluded; the other
        // names must give the same fixed status from the description and from the load.
        if (r.expect) {
            EXPECT_EQ(r.expect, described);
            EXPECT_EQ(r.expect, loaded);
        } else {
            EXPECT_LT(described, 1);
            EXPECT_LT(loaded, 1);
        }
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
    }
}

// Pages of a shortcut loaded one after another, while the row callback loads
// through another shortcut on each page: every page comes from the first
// shortcut's target (tiffinfo: 40 x 30, 200 x 50, 24 x 16).
struct ShortcutPages {
    // What the row callback gathers: the size of each page as it begins, and how many of the loads
    // made from within the callback succeeded.
    std::string other;
    std::vector<int32_t> widths, heights;
    int32_t nested = 0;
};

int32_t VORN_API PageAndLoadAnother(uint32_t, ModuleBitmap* target, const uint8_t*, uint32_t flags, int32_t, int32_t,
                                    void* user) {
    auto* s = static_cast<ShortcutPages*>(user);
    // The callback runs for rows, but the size is noted and the second load made once a page, at
    // its first rows. The inner load resolves its own link on the same thread, whose block has one
    // resolvedPath, so the outer load must not depend on that path for its later pages.
    if (flags & ROW_FIRST) {
        s->widths.push_back(target->width);
        s->heights.push_back(target->height);
        TestBitmap other;
        if (LoadBitmapFile(s->other.c_str(), other.get(), 164, 0, 1, nullptr, nullptr) == 1) ++s->nested;
    }
    // Answering 1 lets the outer load go on even when the inner one failed; such a failure shows
    // in `nested`.
    return 1;
}

TEST_F(Shortcut, PagesOfAShortcutStayItsOwnWhileTheCallbackLoadsAnother) {
    const std::string pages = folder_ / "pages.tif", single = folder_ / "single.png";
    ASSERT_TRUE(CopyFileA(Fixture("tif_3pages.tif").c_str(), pages.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(Fixture("png_rgb.png").c_str(), single.c_str(), FALSE));
    ASSERT_TRUE(MakeShortcut(folder_ / "pages.lnk", pages));
    ASSERT_TRUE(MakeShortcut(folder_ / "single.lnk", single));
    for (uint32_t flags : {0x10u, 0x13u}) {
        SCOPED_TRACE(flags);
        ShortcutPages seen;
        seen.other = folder_ / "single.lnk";
        TestBitmap b;
        const std::string link = folder_ / "pages.lnk";
        ASSERT_EQ(LoadFile(link.c_str(), b.get(), 164, 0, 1, flags, &PageAndLoadAnother, &seen, nullptr, nullptr), 1);
        EXPECT_EQ(seen.widths, (std::vector<int32_t>{40, 200, 24}));
        EXPECT_EQ(seen.heights, (std::vector<int32_t>{30, 50, 16}));
        // Without three successful inner loads the sizes above would prove nothing, as no second
        // link would have been resolved between the pages.
        EXPECT_EQ(seen.nested, 3);
    }
}

// --- The probe itself ----------------------------------------------------------

TEST(ShortFileName, EightThreeForm) {
    // The rows fix the details. A backslash or a colon ends the folder part but a forward slash
    // does not, so "dir/file.png" stays whole; the extension starts at the first dot, so
    // "my.picture.tif" becomes "my.pic"; a trailing dot is dropped; a name starting with dots
    // gives an empty string.
    const struct {
        const char* path;
        const char* expected;
    } rows[] = {
        {"C:\\scans\\page.tiff", "page.tif"},
        {"my.picture.tif", "my.pic"},
        {"a.b", "a.b"},
        {"name.", "name"},
        {"D:longfilename.jpeg", "longfile.jpe"},
        {"dir/sub\\x.y", "x.y"},
        {"dir/file.png", "dir/file.png"},
        {"C:\\noext", "noext"},
        {"..x", ""},
    };
    for (const auto& row : rows) {
        char out[16];
        // Filled with a visible character, so a result written without its terminator would show
        // up in the comparison. The longest 8.3 name needs 13 bytes.
        memset(out, '#', sizeof out);
        EXPECT_EQ(ShortFileName(row.path, out), 1);
        EXPECT_STREQ(out, row.expected) << row.path;
    }
}

TEST(GetFileInformationCore, ARememberedPageIsAnsweredWithoutTheFile) {
    TempFolder folder;
    const std::string file = folder / "pages.tif";
    ASSERT_TRUE(CopyFileA(Fixture("tif_3pages.tif").c_str(), file.c_str(), FALSE));
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = 2;
    // The record starts zeroed, meaning that nothing is remembered. The first call fills it with
    // the module, the page count and the page's description; later calls get the same record back.
    LoadPageRecord page = {};
    FileInfoRecord info = {};
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    EXPECT_EQ(page.filterIndex, FilterCodeToIndex("TIF"));
    EXPECT_NE(page.infoRoutine, nullptr);
    EXPECT_EQ(page.pageCount, 3);
    EXPECT_EQ(page.info.width, 200);
    // With the file deleted, a second answer can come only from the page record.
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    FileInfoRecord again = {};
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &again, &page, nullptr, &options), 1);
    // All bytes are compared: the remembered answer must equal the first in every field, final
    // adjustments included.
    EXPECT_EQ(memcmp(&again, &info, sizeof info), 0);
    // Another page needs the file, which is gone.
    options.pageNumber = 3;
    EXPECT_EQ(GetFileInformationCore(file.c_str(), &again, &page, nullptr, &options), -10);
}

TEST(GetFileInformationCore, ARememberedModuleDescribesTheNextPage) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    LoadPageRecord page = {};
    FileInfoRecord info = {};
    const std::string file = Fixture("tif_3pages.tif");
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    // The same page record is passed again, so the module and the count of three from the first
    // call are at hand; the file has to be read once more because page 3 was not described yet.
    options.pageNumber = 3;
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    EXPECT_EQ(info.page, 3);
    EXPECT_EQ(info.width, 24);
    options.pageNumber = 9;  // beyond the counted pages: the last one is asked
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    EXPECT_EQ(info.page, 3);
}

TEST(GetFileInformationCore, ACompleteRecordGetsOnlyTheFinalAdjustments) {
    FileInfoRecord info = {};
    info.structSize = 1140;
    info.width = 7;
    info.height = 9;
    info.bitsPerPixel = 32;
    info.orientation = 8;
    // FIF_COMPLETE makes the name irrelevant: the file does not exist, the options are null, and
    // the call still answers 1.
    info.flags = FIF_COMPLETE | FIF_KEEP_FORMAT;
    EXPECT_EQ(GetFileInformationCore("no such file", &info, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(info.xResolution, 150);
    EXPECT_EQ(info.width2, 7);
    EXPECT_EQ(info.height2, 9);
    // Each flag follows from a field set above: 32 bits gives the deep-pixel flag, orientation 8
    // the turned flag, the missing resolution the default one. The request to keep the format has
    // been used up and is gone.
    EXPECT_EQ(info.flags, FIF_COMPLETE | FIF_DEEP_PIXELS | FIF_TURNED | FIF_DEFAULT_RES);
}

TEST(GetFileInformationCore, KeptFormatAsksThatModuleFirst) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    FileInfoRecord info = {};
    info.format = 10;  // a JPEG number for a TIFF file: CMP fails, TIF is asked next
    info.flags = FIF_KEEP_FORMAT;
    ASSERT_EQ(GetFileInformationCore(Fixture("tif_rgb_lzw.tif").c_str(), &info, nullptr, nullptr, &options), 1);
    // The kept number is a first guess, not an order: the record ends with 17, the number for an
    // LZW TIFF, and the flag is cleared.
    EXPECT_EQ(info.format, 17);
    EXPECT_FALSE(info.flags & FIF_KEEP_FORMAT);
}

TEST(GetFileInformation, ProbeOrderOfTheTiffClass) {
    StubSession stub;
    TempFolder folder;
    // TIFF byte order, but no TIFF structure: TIF and CMP refuse it.
    WriteBytes(folder / "odd.tif", {'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0});
    FileInfoRecord info;
    EXPECT_EQ(Info(folder / "odd.tif", &info), -9);
    std::vector<std::string> asked;
    // Searching with rfind from position 0 matches at the very start only, so this keeps the log
    // lines that begin with "fltInfo" and drops attaches and other calls.
    for (const auto& call : stub.Calls())
        if (call.rfind("fltInfo", 0) == 0) asked.push_back(call);
    const std::vector<std::string> expected = {"fltInfo KDC open", "fltInfo TFX open", "fltInfo DCS closed",
                                               "fltInfo DCR closed", "fltInfo DIC open"};
    EXPECT_EQ(asked, expected);
    // A module that recognises the file ends the probe, and the context it saw
    // names the file, the record and the page record.
    stub.SetScript("TFX fltInfo 1 w=5 h=6 bpp=8 fmt=270 pages=2 data=1\n");
    // Emptied so that the counts below cover this one probe and not the failed one before it.
    stub.ClearLog();
    ASSERT_EQ(Info(folder / "odd.tif", &info, 2), 1);
    EXPECT_EQ(info.format, 270);
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.page, 2);
    // Cut to the first two words, so the calls can be counted without regard to how the file was
    // handed over.
    const auto calls = stub.Calls(2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fltInfo TFX"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fltFreeData TFX"), 1) << "module data is freed by its module";
    // DCS came right after TFX in the order above, so its absence shows that the probe stopped at
    // the module that recognised the file.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fltInfo DCS"), 0);
}

TEST(GetFileInformation, UnknownFilesGoThroughTheGeneralList) {
    StubSession stub;
    TempFolder folder;
    // Forty bytes of one letter match no signature, so no module is preferred and the general list
    // is walked from its start.
    WriteBytes(folder / "plain.txt", std::vector<uint8_t>(40, 'q'));
    FileInfoRecord info;
    EXPECT_EQ(Info(folder / "plain.txt", &info), -9);
    std::vector<std::string> asked;
    // Dropping the eight characters of "fltInfo " leaves the module's code.
    for (const auto& call : stub.Calls(2))
        if (call.rfind("fltInfo", 0) == 0) asked.push_back(call.substr(8));
    const std::vector<std::string> expected = {"CAL", "IMG", "ICA", "DIC", "JBG", "PCT", "MAC", "WMF", "TXT"};
    EXPECT_EQ(asked, expected);
    // A file starting with these five letters is refused without the general list. The loop below
    // checks that no module routine was called at all.
    WriteBytes(folder / "note.txt", {'V', 'X', 'A', 'N', 'N', 0, 0, 0, 0, 0});
    stub.ClearLog();
    EXPECT_EQ(Info(folder / "note.txt", &info), -9);
    for (const auto& call : stub.Calls(2)) EXPECT_NE(call.rfind("flt", 0), 0u) << call;
}

// The module that loads a page is the one its format number names, not the
// one that described it: a number without a module is an invalid format; a
// module that cannot be had, or has no fltLoad (the stub modules have
// none), makes the load unavailable; number 16 goes to the PDF and then the
// EPS module.
TEST(LoadBitmapFile, TheFormatNumberChoosesTheLoadingModule) {
    ResetFilterTable();  // nothing loaded: the first use of a module attaches it
    StubSession stub;
    TempFolder folder;
    const std::string file = folder / "odd.tif";
    WriteBytes(file, {'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0});
    const struct {
        int32_t format;
        int32_t result;
    } cases[] = {{270, -16}, {146, -16}, {16, -16}, {7, -9}, {309, -9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // TFX goes on describing the same file while the number it reports changes, so a different
        // result of the load can come only from that number.
        stub.SetScript("TFX fltInfo 1 w=5 h=6 bpp=8 fmt=" + std::to_string(c.format) + " pages=1\n");
        stub.ClearLog();
        FileInfoRecord info;
        ASSERT_EQ(Info(file, &info), 1);
        EXPECT_EQ(info.format, c.format);
        TestBitmap b;
        EXPECT_EQ(LoadBitmapFile(file.c_str(), b.get(), 164, 0, 1, nullptr, nullptr), c.result);
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
        bool epsAsked = false;
        // The log is emptied for each case, so an attach seen here belongs to this case's
        // description or load.
        for (const auto& call : stub.Calls(2)) epsAsked = epsAsked || call == "attach EPS";
        EXPECT_EQ(epsAsked, c.format == 16) << "only the PostScript number reaches the EPS module";
    }
}

// The modules each class of detected file is offered to, in order, and
// whether the general list follows. Of the codes named, only the stub
// modules beside this program log; PDF, ANI, AVI, ITG, DGN, FPX, AWD and WRD
// are missing, and the real CMP module refuses these files.
TEST(GetFileInformation, ProbeOrderOfTheOtherClasses) {
    // The nine modules asked when nothing more specific has recognised a file, in their order. A
    // change to that list also has to be made in UnknownFilesGoThroughTheGeneralList.
    const std::vector<std::string> general = {"CAL open", "IMG open", "ICA open", "DIC open", "JBG open",
                                              "PCT open", "MAC open", "WMF open", "TXT open"};
    // Expects the class's own modules first and the general list after them. A case without this
    // helper is either the general list alone, a list of its own, or no module at all.
    auto then = [&](std::vector<std::string> first) {
        first.insert(first.end(), general.begin(), general.end());
        return first;
    };
    // Forty bytes, so a short head is judged by its signature and not refused for its length.
    auto padded = [](std::vector<uint8_t> head) {
        head.resize(40, 0);
        return head;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t flags;
        int32_t result;
        std::vector<std::string> asked;
    } cases[] = {
        {"PostScript", padded({'%', '!', 'P', 'S', '-', 'A', 'd', 'o'}), 1, -9, then({"EPS open"})},
        {"PostScript, restricted", padded({'%', '!', 'P', 'S', '-', 'A', 'd', 'o'}), -1, -9, then({"EPS open"})},
        {"RIFF", padded({'R', 'I', 'F', 'F', 0, 0, 0, 0}), 1, -9, general},
        {"bytes 08 09", padded({0x08, 0x09}), 1, -9, {}},
        {"OLE compound", padded({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), 1, -9, {}},
        {"empty", {}, 1, -9, {"TXT open"}},
        {"a module's signature", padded({'8', 'B', 'P', 'S'}), 1, -9, then({"PSD open"})},
        {"PDF", padded({'%', 'P', 'D', 'F', '-', '1', '.', '4'}), 1, -9, general},
        {"PDF, restricted", padded({'%', 'P', 'D', 'F', '-', '1', '.', '4'}), -1, -16, {}},
    };
    StubSession stub;
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(folder / "probe.bin", c.bytes);
        // The stub session is shared by all cases, so without this the calls of the earlier ones
        // would be counted again.
        stub.ClearLog();
        FileInfoRecord info;
        EXPECT_EQ(Info(folder / "probe.bin", &info, 1, c.flags), c.result);
        std::vector<std::string> asked;
        for (const auto& call : stub.Calls())
            if (call.rfind("fltInfo", 0) == 0) asked.push_back(call.substr(8));
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace

namespace {

TEST(GetFileInformation, ModulesReadThroughTheThreadsFileRoutines) {
    // Whatever the name, every open of this thread serves the PNG's bytes.
    MemoryFiles files(ReadBytes(Fixture("png_rgb.png")));
    FileInfoRecord info;
    ASSERT_EQ(Info("DUMMY", &info), 1);
    // Format, width and size are those of the PNG in memory although the name says nothing, so the
    // layer and the module both read through the thread's routines. The short name still comes
    // from the name passed in.
    EXPECT_EQ(info.format, 75);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.fileSize, 150u);
    EXPECT_STREQ(info.shortName, "DUMMY");
}

TEST_F(LoadInfo, FaxModuleOpensClosedFilesThroughTheRoutinesToo) {
    MemoryFiles files(ReadBytes(Fixture("fax_g4.raw")));
    // The unknown height makes the FAX module read the data itself. 120 lines come out only if its
    // own opening of "DUMMY" reached the bytes in memory.
    g_fax = {68, 1728, -1, 0};
    FileInfoRecord info;
    ASSERT_EQ(Info("DUMMY", &info), 1);
    EXPECT_EQ(info.height, 120);
}

TEST_F(LoadInfo, KeptRawFormatsAreDescribedByTheCallback) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    const std::string fax = Fixture("fax_g3_2d.raw");
    // A kept fax number with an unknown height goes to the FAX module at once.
    g_fax = {67, 1728, -1, 0x1};
    FileInfoRecord info = {};
    info.format = 67;
    info.flags = FIF_KEEP_FORMAT;
    ASSERT_EQ(GetFileInformationCore(fax.c_str(), &info, nullptr, nullptr, &options), 1);
    EXPECT_EQ(info.height, 120);
    EXPECT_TRUE(info.flags & FIF_COMPLETE);
    // A kept raw number: the callback alone decides.
    g_fax = {160, 100, 20, 0x2};
    info = {};
    info.format = 160;
    info.flags = FIF_KEEP_FORMAT;
    ASSERT_EQ(GetFileInformationCore(fax.c_str(), &info, nullptr, nullptr, &options), 1);
    // The file really holds two-dimensional Group 3 data, yet it is described as PackBits of 100 x
    // 20: for a kept raw number the contents are not consulted.
    EXPECT_STREQ(info.compression, "Raw PackBits");
    EXPECT_EQ(info.colorOrder, 0u);
    // 100 bits fill 13 bytes, and alignment to 4 makes that 16 a line.
    EXPECT_EQ(info.dataSize, 16u * 20) << "1-bit lines of 100 pixels, 4-byte aligned";
    // A load context receives the record and its last twelve bytes.
    std::vector<uint8_t> loadContext(1548, 0);
    // The context is checked at fixed offsets. The record the callback filled lies at 384; its
    // last twelve bytes, at 384 + 1072 = 1456, must appear again at 1480. A change to either
    // layout has to be followed here.
    info = {};
    info.format = 160;
    info.flags = FIF_KEEP_FORMAT;
    ASSERT_EQ(GetFileInformationCore(fax.c_str(), &info, nullptr, loadContext.data(), &options), 1);
    LoadInfoRecord seen;
    memcpy(&seen, &loadContext[384], sizeof seen);
    EXPECT_EQ(seen.rawCode, 160);
    EXPECT_EQ(seen.width, 100);
    EXPECT_EQ(memcmp(&loadContext[1480], &loadContext[384 + 1084 - 12], 12), 0);
}

TEST(GetFileInformationCore, RememberedModuleRoads) {
    StubSession stub("TFX fltInfo 1 w=5 h=6 bpp=8 fmt=270 pages=2\n");
    TempFolder folder;
    const std::string file = folder / "odd.tif";
    WriteBytes(file, {'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0});
    LoadOptions options;
    InitLoadOptions(&options, 44);
    LoadPageRecord page = {};
    FileInfoRecord info = {};
    ASSERT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    // The test depends on the stub being the remembered module, so it stops here if another one
    // has answered.
    ASSERT_EQ(page.filterIndex, FilterCodeToIndex("TFX"));
    EXPECT_EQ(page.probedOpen, 1u);
    // "Page not found" from the remembered module ends the probe as done.
    page.pageCount = 0;
    options.pageNumber = 3;
    stub.ClearLog();
    EXPECT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), 1);
    EXPECT_EQ(info.page, 1) << "the record describes no later page";
    // A remembered module other than TIF and CMP that no longer knows the file.
    stub.SetScript("");
    options.pageNumber = 2;
    // The remembered description must be of another page than the one requested, or it would be
    // returned without asking the module.
    page.info.page = 1;
    EXPECT_EQ(GetFileInformationCore(file.c_str(), &info, &page, nullptr, &options), -9);
    EXPECT_EQ(page.infoRoutine, nullptr) << "the module is forgotten";
    size_t asked = 0;
    for (const auto& call : stub.Calls(2)) asked += call.rfind("fltInfo", 0) == 0;
    // The log was last emptied before the request for page 3, so the two calls cover both
    // requests. A full probe would have added the other modules of the TIFF class.
    EXPECT_EQ(asked, 2u) << "no full probe after a remembered module other than TIF and CMP";
}

TEST(GetFileInformation, ThreadsShareTheModulesSafely) {
    const struct {
        const char* file;
        int32_t format;
    } files[] = {
        {"tif_rgb_lzw.tif", 17}, {"bmp_v3_24.bmp", 6}, {"pcx_8.pcx", 1},      {"gif_single.gif", 2},
        {"png_rgba.png", 75},    {"jpg_jfif.jpg", 10}, {"tif_bw_g4.tif", 29},
    };
    StubSession stub;  // the general list loads and trims stubs meanwhile
    TempFolder folder;
    WriteBytes(folder / "plain.bin", std::vector<uint8_t>(64, 'z'));
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Each thread starts at a different file: thread 0 at the first, thread 3 at the
                // fourth. Fifteen rounds take it twice through the seven files, so different
                // modules are in use at the same time.
                const auto& f = files[(t + i) % 7];
                FileInfoRecord info;
                // Each thread counts in its own element, read after the joins. The format is
                // looked at only when the call succeeded.
                if (Info(Fixture(f.file), &info) != 1 || info.format != f.format) ++failures[t];
                // The unrecognised file goes through the general list every time, which keeps stub
                // modules being loaded and dropped while the other threads use theirs.
                if (Info(folder / "plain.bin", &info) != -9) ++failures[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // With all threads finished, a count other than 0 would mean that a module was taken and not
    // given back, even if every answer above was right.
    for (int i = 0; i < kFilterCount; ++i) EXPECT_EQ(FilterByIndex(i)->useCount, 0u) << FilterByIndex(i)->code;
    EXPECT_LE(InspectFilterCache().count, kFilterCacheLimit);
}

}  // namespace
