// fltSave of every module, called as SaveFile calls it. Each saved file is
// listed in saved\manifest.txt with the pixels it must hold (the lines the
// row services handed over); check_saved.py reads them back with libtiff's
// tools, ImageMagick and Pillow. Here: results, failures and what a file
// holds byte for byte.
#include "module_host.h"

using namespace vorn::modules::test;

namespace {

// Gives plain decimal digits: Hex(17) is "17". The 16 bytes hold the longest result, ten digits
// and the terminator. An int argument is converted to uint32_t first, so a negative one would come
// out as a large number.
std::string Hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%u", v);
    return b;
}

// ---------------------------------------------------------------------------
// TIF
// ---------------------------------------------------------------------------
struct TifCase {
    const char* name;
    // The code and the depth passed to SaveSetup. In the row that dithers, bits stays 8, the depth
    // of the source, although the coding stores 1 bit a pixel.
    int32_t format, bits;
    // Width, height, bits, channel order (1 in the BGR rows), orientation (4 is bottom up),
    // palette kind.
    Picture picture;
    uint32_t flags;
    const char* compression;  // as tiffinfo names it
    // Only the two JPEG rows use another value, 38, because that coding is lossy and cannot give
    // back the exact pixels.
    int psnr;                 // 0: exact
};

// A row's index is part of its file name and of its picture's seed, so a row inserted in the
// middle changes the files and pixels of the rows after it. New rows fit best at the end.
const TifCase kTifCases[] = {
    {"g4 of a 1-bit page, white first", 29, 1, {301, 97, 1, 0, 1, Picture::WhiteBlack}, 0, "CCITT Group 4", 0},
    {"g3 1-D, black first, bottom up", 27, 1, {200, 64, 1, 0, 4, Picture::BlackWhite}, 0, "CCITT Group 3", 0},
    {"g3 2-D", 28, 1, {1728, 40, 1, 0, 1, Picture::WhiteBlack}, 0, "CCITT Group 3", 0},
    {"modified Huffman", 25, 1, {99, 33, 1, 0, 1, Picture::WhiteBlack}, 0, "CCITT RLE", 0},
    {"modified Huffman as 162", 162, 1, {64, 20, 1, 0, 1, Picture::BlackWhite}, 0, "CCITT RLE", 0},
    {"g4 of an 8-bit image is dithered to 1 bit", 29, 8, {120, 50, 8, 0, 1, Picture::Gray}, 0, "CCITT Group 4", 0},
    {"1-bit none", 3, 1, {77, 21, 1, 0, 4, Picture::BlackWhite}, 0, "None", 0},
    {"1-bit colour palette, LZW", 17, 1, {50, 9, 1, 0, 1, Picture::Colour}, 0, "LZW", 0},
    {"4-bit gray PackBits", 131, 4, {91, 30, 4, 0, 1, Picture::Gray}, 0, "PackBits", 0},
    {"4-bit colour palette, none", 3, 4, {33, 17, 4, 0, 1, Picture::Colour}, 0, "None", 0},
    {"8-bit gray LZW", 17, 8, {257, 70, 8, 0, 1, Picture::Gray}, 0, "LZW", 0},
    {"8-bit descending gray, Deflate", 86, 8, {64, 64, 8, 0, 4, Picture::GrayDown}, 0, "AdobeDeflate", 0},
    {"8-bit colour palette, Deflate", 86, 8, {130, 40, 8, 0, 1, Picture::Colour}, 0, "AdobeDeflate", 0},
    {"8-bit colour as gray values (0x8)", 3, 8, {40, 30, 8, 0, 1, Picture::Colour}, SFF_GRAY, "None", 0},
    {"24-bit RGB none, orientation 6", 3, 24, {61, 45, 24, 0, 6, Picture::Gray}, 0, "None", 0},
    {"24-bit BGR LZW, bottom up", 17, 24, {203, 101, 24, 1, 4, Picture::Gray}, 0, "LZW", 0},
    {"24-bit Deflate, orientation 8", 86, 24, {150, 77, 24, 0, 8, Picture::Gray}, 0, "AdobeDeflate", 0},
    {"24-bit PackBits", 131, 24, {66, 12, 24, 1, 1, Picture::Gray}, 0, "PackBits", 0},
    {"24-bit JPEG", 85, 24, {160, 120, 24, 1, 1, Picture::Gray}, 0, "JPEG", 38},
    {"8-bit gray JPEG", 85, 8, {100, 75, 8, 0, 1, Picture::Gray}, 0, "JPEG", 38},
    {"16-bit gray none", 3, 16, {70, 20, 16, 2, 1, Picture::Gray}, 0, "None", 0},
    {"16-bit gray LZW", 17, 16, {70, 20, 16, 2, 4, Picture::Gray}, 0, "LZW", 0},
    {"32-bit none", 3, 32, {31, 19, 32, 0, 1, Picture::Gray}, 0, "None", 0},
    {"48-bit LZW", 17, 48, {45, 25, 48, 0, 1, Picture::Gray}, 0, "LZW", 0},
    {"64-bit Deflate", 86, 64, {20, 10, 64, 1, 1, Picture::Gray}, 0, "AdobeDeflate", 0},
};

// The index keeps names apart within one prefix: prefix "tif" and index 3 give tif3.tif in the
// saved directory.
std::string FileName(const char* prefix, size_t i, const char* ext) {
    return SavedDir() + prefix + Hex(uint32_t(i)) + ext;
}

// Builds one manifest line of key=value fields parted by semicolons; nothing is escaped, so no
// value may hold a semicolon. Orientation and resolution are taken from the source bitmap, which
// makes the check demand that the file carries them over unchanged.
std::string TiffLine(const std::string& file, const std::string& expect, const ModuleBitmap& bm,
                     const char* compression, int page, int pages, int psnr) {
    return "type=tiff;file=" + file + ";expect=" + expect + ";page=" + Hex(page) + ";pages=" + Hex(pages) +
           ";compression=" + compression + ";orientation=" + Hex(bm.orientation) + ";xres=" + Hex(bm.xResolution) +
           ";yres=" + Hex(bm.yResolution) + ";psnr=" + Hex(psnr);
}

// A path without a backslash comes back whole: find_last_of gives npos, and npos + 1 wraps to 0.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// Each case is saved, described again by the module itself, and then listed for the outside
// readers. The ASSERT lines end the whole test, so after one fails the later cases get no manifest
// line.
TEST(TifSave, EveryCodingWritesWhatTheRowsHold) {
    Module tif(ModuleFile("TIF"));
    ASSERT_TRUE(tif.save);
    for (size_t i = 0; i < sizeof kTifCases / sizeof kTifCases[0]; ++i) {
        const TifCase& t = kTifCases[i];
        SCOPED_TRACE(t.name);
        auto image = MakePicture(t.picture, uint32_t(i + 3));
        const std::string file = FileName("tif", i, ".tif");
        SaveSetup s(file, image->get(), t.format, t.bits, t.flags);
        ASSERT_EQ(s.Run(tif), 1);
        EXPECT_EQ(s.rows.starts, 1);
        EXPECT_EQ(s.rows.ends, 1);
        // Equal counts mean that no file handle is left open after the save.
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        // The module describes the page by the code it was saved with (162
        // writes the coding of 25 and is described as 25).
        FileInfoRecord info;
        ASSERT_EQ(Describe(tif, file, &info), 1);
        EXPECT_EQ(info.format, t.format == 162 ? 25 : t.format);
        // The TIFF keeps the orientation as a value beside the rows, so 4, 6 and 8 must come back
        // as they were given.
        EXPECT_EQ(info.orientation, t.picture.orientation);
        // Fax codings write 0 as white, whatever the palette's order.
        Expected e = FromRecord(s.rows);
        const std::string expect = file + ".ref";
        WriteExpected(expect, e);
        // The expected pixels are the rows recorded during Run, not the source picture. That is
        // why even the dithered case can ask for an exact match.
        Manifest(TiffLine(Leaf(file), Leaf(expect), image->record, t.compression, 0, 1, t.psnr));
    }
}

TEST(TifSave, UnservedCodesAndDepthsAreRefused) {
    Module tif(ModuleFile("TIF"));
    auto image = MakePicture({16, 16, 24, 0, 1, Picture::Gray});
    const std::string file = SavedDir() + "refused.tif";
    // The depth of 24 stays valid here, so the refusal can only be about the format code.
    for (int32_t format : {87, 88, 93, 174, 2, 0}) {
        SaveSetup s(file, image->get(), format, 24);
        EXPECT_EQ(s.Run(tif), -16) << format;
        // With no open at all, a file already standing under that name cannot have been truncated
        // by a refused save.
        EXPECT_EQ(s.kernel.fs.opens, 0u) << format;
    }
    // Here the code is a served one, 3, and only the depth is wrong, which has its own status, -27
    // instead of -16.
    for (int32_t bits : {9, 40, 0}) {
        SaveSetup s(file, image->get(), 3, bits);
        EXPECT_EQ(s.Run(tif), -27) << bits;
    }
}

// A page added to a file that is not a TIFF: refused, the file untouched.
TEST(TifSave, AppendToAnotherFormatLeavesItAlone) {
    Module tif(ModuleFile("TIF"));
    const std::string file = SavedDir() + "not_a_tiff.tif";
    // Eleven bytes are more than the 8 of a TIFF header, so the text is not merely too short to be
    // one.
    const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    WriteAll(file, text);
    auto image = MakePicture({16, 16, 8, 0, 1, Picture::Gray});
    SaveSetup s(file, image->get(), 3, 8, SFF_APPEND);
    EXPECT_EQ(s.Run(tif), -9);
    EXPECT_EQ(ReadAll(file), text);
}

// Pages added one by one; a page whose save fails at any byte leaves the
// file exactly as it was, so its pages stay readable.
TEST(TifSave, AppendAddsPagesAndAFailedPageTakesNothingAway) {
    Module tif(ModuleFile("TIF"));
    const std::string file = SavedDir() + "pages.tif";
    // Pages left by an earlier run would shift the page numbers below. The result is ignored
    // because the file may not exist yet.
    DeleteFileA(file.c_str());
    const Picture pictures[] = {
        {120, 40, 1, 0, 1, Picture::WhiteBlack},
        {64, 30, 24, 1, 4, Picture::Gray},
        {50, 50, 8, 0, 1, Picture::Colour},
    };
    // The three pages differ in coding as well as in depth, so a page that took over its
    // neighbour's settings would show.
    const int32_t formats[] = {29, 17, 86};
    const char* names[] = {"CCITT Group 4", "LZW", "AdobeDeflate"};
    for (int page = 0; page < 3; ++page) {
        auto image = MakePicture(pictures[page], uint32_t(40 + page));
        SaveSetup s(file, image->get(), formats[page], pictures[page].bits, SFF_APPEND);
        ASSERT_EQ(s.Run(tif), 1) << page;
        const std::string expect = file + ".p" + Hex(page) + ".ref";
        WriteExpected(expect, FromRecord(s.rows));
        // The total is 3 from the first line on, because the lines describe the finished file and
        // not its state at this moment.
        Manifest(TiffLine(Leaf(file), Leaf(expect), image->record, names[page], page, 3, 0));
    }
    const std::vector<uint8_t> before = ReadAll(file);
    ASSERT_FALSE(before.empty());

    auto extra = MakePicture({90, 31, 24, 0, 1, Picture::Gray}, 99);
    const std::string copy = SavedDir() + "pages_failing.tif";
    // Budgets from nothing to almost the whole page, so the failure falls in
    // the strips, the directory and the link in turn.
    uint32_t failures = 0;
    // The raw rows take 90 x 31 x 3 = 8370 bytes and code 3 does not compress, so no budget below
    // that can be enough. In steps of 23 that makes 364 failing budgets, 0 to 8349, before the
    // directory is even reached; the extra 400 leaves room for it.
    for (int64_t budget = 0; budget < 90 * 31 * 3 + 400; budget += 23) {
        // The copy is restored for each budget, so one failure cannot hide or cause the next.
        WriteAll(copy, before);
        SaveSetup s(copy, extra->get(), 3, 24, SFF_APPEND);
        s.kernel.fs.writeBudget = budget;
        const int32_t rc = s.Run(tif);
        if (rc == 1) break;  // the budget covered the page
        ++failures;
        EXPECT_EQ(rc, -5) << budget;
        // An ASSERT, since further budgets would tell nothing new once the old pages are damaged.
        ASSERT_EQ(ReadAll(copy), before) << "budget " << budget;
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
    }
    // Guards the loop itself: if the write budget had no effect, the first save would succeed, the
    // loop would end at once and nothing would have been tested.
    EXPECT_GT(failures, 100u);
    // A row source that fails midway: its status, and the file as it was.
    WriteAll(copy, before);
    SaveSetup s(copy, extra->get(), 17, 24, SFF_APPEND);
    s.rows.failAtLine = 20;
    s.rows.failStatus = -2222;
    // The row source's own status must come through, not the -5 of a failed write.
    EXPECT_EQ(s.Run(tif), -2222);
    EXPECT_EQ(ReadAll(copy), before);
    // The row source has to be ended exactly once, even when it was the one that failed.
    EXPECT_EQ(s.rows.ends, 1);
}

// A new file whose save fails is left empty: nothing claims to be an image.
TEST(TifSave, AFailedNewFileIsLeftEmpty) {
    Module tif(ModuleFile("TIF"));
    const std::string file = SavedDir() + "failed_new.tif";
    auto image = MakePicture({100, 60, 24, 0, 1, Picture::Gray});
    SaveSetup s(file, image->get(), 17, 24);
    // The raw rows are 100 x 60 x 3 = 18000 bytes. The budget must stay below what LZW makes of
    // them; a picture that packs into less than 3000 bytes would save without failing.
    s.kernel.fs.writeBudget = 3000;
    EXPECT_EQ(s.Run(tif), -5);
    EXPECT_TRUE(ReadAll(file).empty());
}

// Saving into a memory file gives the bytes a system file gets.
TEST(TifSave, MemoryFileGetsTheSameBytes) {
    Module tif(ModuleFile("TIF"));
    auto image = MakePicture({81, 33, 24, 1, 4, Picture::Gray});
    const std::string file = SavedDir() + "memory_twin.tif";
    SaveSetup a(file, image->get(), 17, 24);
    ASSERT_EQ(a.Run(tif), 1);
    SaveSetup b("DUMMY", image->get(), 17, 24);
    b.kernel.fs.memory = true;
    b.kernel.fs.block.assign(100000, 0xEE);  // a caller's block: truncated by the open
    ASSERT_EQ(b.Run(tif), 1);
    // The vectors are compared with their lengths, so a tail of 0xEE left from the 100000-byte
    // block would fail here too.
    EXPECT_EQ(b.kernel.fs.block, ReadAll(file));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// PNG and BMP: files that store rows top down (PNG) or bottom up (BMP),
// whatever the bitmap's orientation.
// ---------------------------------------------------------------------------
struct ImageCase {
    const char* module;
    int32_t format, bits;
    Picture picture;
    uint32_t flags;
    const char* ext;
};
// As with the TIFF table, the index feeds both the file name and the seed, so the order of the
// rows matters.
const ImageCase kImageCases[] = {
    {"PNG", 75, 1, {61, 20, 1, 0, 1, Picture::BlackWhite}, 0, ".png"},
    {"PNG", 75, 1, {61, 20, 1, 0, 4, Picture::Colour}, 0, ".png"},
    {"PNG", 75, 4, {33, 21, 4, 0, 1, Picture::Colour}, 0, ".png"},
    {"PNG", 75, 8, {100, 37, 8, 0, 4, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 8, {64, 30, 8, 0, 1, Picture::Colour}, SFF_GRAY, ".png"},
    {"PNG", 75, 16, {50, 20, 16, 2, 1, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 24, {203, 77, 24, 1, 4, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 32, {40, 22, 32, 0, 1, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 48, {30, 12, 48, 0, 1, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 2, {29, 13, 2, 0, 1, Picture::Colour}, 0, ".png"},
    {"PNG", 75, 2, {27, 5, 2, 0, 4, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 8, {41, 17, 8, 0, 1, Picture::Colour}, 0, ".png"},
    {"PNG", 75, 32, {37, 11, 32, 1, 4, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 48, {23, 9, 48, 1, 1, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 64, {21, 7, 64, 0, 1, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 64, {19, 6, 64, 1, 4, Picture::Gray}, 0, ".png"},
    {"PNG", 75, 1, {1, 1, 1, 0, 1, Picture::Colour}, 0, ".png"},
    {"BMP", 6, 1, {77, 20, 1, 0, 1, Picture::WhiteBlack}, 0, ".bmp"},
    {"BMP", 6, 4, {33, 21, 4, 0, 4, Picture::Colour}, 0, ".bmp"},
    {"BMP", 6, 8, {101, 40, 8, 0, 1, Picture::Colour}, 0, ".bmp"},
    {"BMP", 6, 24, {99, 31, 24, 1, 4, Picture::Gray}, 0, ".bmp"},
    {"BMP", 6, 24, {98, 30, 24, 0, 1, Picture::Gray}, 0, ".bmp"},
    {"BMP", 6, 32, {45, 17, 32, 1, 1, Picture::Gray}, 0, ".bmp"},
    {"BMP", 14, 8, {55, 19, 8, 0, 1, Picture::Gray}, 0, ".bmp"},
    {"BMP", 14, 24, {31, 9, 24, 1, 4, Picture::Gray}, 0, ".bmp"},
};

TEST(ImageSave, PngAndBmpHoldTheDisplayedRows) {
    int i = 0;
    for (const ImageCase& t : kImageCases) {
        SCOPED_TRACE(std::string(t.module) + " " + Hex(uint32_t(i)));
        Module m(ModuleFile(t.module));
        ASSERT_TRUE(m.save);
        auto image = MakePicture(t.picture, uint32_t(i + 60));
        const std::string file = SavedDir() + "img" + Hex(uint32_t(i)) + t.ext;
        SaveSetup s(file, image->get(), t.format, t.bits, t.flags);
        ASSERT_EQ(s.Run(m), 1);
        // Rows are recorded in the bitmap's own order. For orientation 4 that is bottom line
        // first, so the flag asks for them in displayed order, which is how the readers return
        // them. The TIFF test passes no flag because there the orientation is checked separately.
        WriteExpected(file + ".ref", FromRecord(s.rows, t.picture.orientation == 4));
        // The two resolutions differ so that swapped axes are noticed. The format 14 rows carry no
        // dpi check.
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=0" +
                 (t.format == 75 || t.format == 6 ? ";dpi=300,200" : ""));
        ++i;
    }
}

// No byte of a file comes from memory the module did not set: the same
// image saved over heaps and line padding full of different garbage gives
// the same bytes.
TEST(AllSaves, NoUninitialisedByteReachesAFile) {
    // Most widths leave unused space at the end of a row: 61 pixels of 1 bit fill 8 bytes with 3
    // bits to spare, and 61 pixels of 24 bits take 183 bytes, which BMP pads to 184.
    const struct {
        const char* module;
        int32_t format, bits;
        Picture picture;
    } cases[] = {
        {"TIF", 17, 24, {131, 40, 24, 1, 1, Picture::Gray}},
        {"TIF", 29, 1, {301, 40, 1, 0, 4, Picture::WhiteBlack}},
        {"TIF", 85, 24, {64, 48, 24, 1, 1, Picture::Gray}},
        {"TIF", 3, 4, {33, 9, 4, 0, 1, Picture::Colour}},
        {"CMP", 10, 24, {77, 40, 24, 1, 1, Picture::Gray}},
        {"FAX", 68, 1, {203, 30, 1, 0, 1, Picture::WhiteBlack}},
        {"FAX", 66, 1, {203, 30, 1, 0, 1, Picture::WhiteBlack}},
        {"PNG", 75, 1, {61, 20, 1, 0, 1, Picture::Colour}},
        {"PNG", 75, 24, {61, 20, 24, 1, 1, Picture::Gray}},
        {"BMP", 6, 1, {61, 20, 1, 0, 1, Picture::Colour}},
        {"BMP", 6, 24, {61, 20, 24, 1, 1, Picture::Gray}},
        {"PCX", 1, 1, {61, 20, 1, 0, 1, Picture::Colour}},
        {"PCX", 1, 4, {33, 9, 4, 0, 1, Picture::Colour}},
        {"PCX", 1, 8, {61, 20, 8, 0, 1, Picture::Colour}},
        {"PCX", 1, 24, {61, 20, 24, 1, 1, Picture::Gray}},
        {"GIF", 2, 3, {61, 20, 3, 0, 1, Picture::Colour}},
        {"GIF", 2, 8, {61, 20, 8, 0, 1, Picture::Colour}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.module) + " " + Hex(uint32_t(t.format)));
        Module m(ModuleFile(t.module));
        std::vector<uint8_t> first;
        for (int round = 0; round < 2; ++round) {
            // The seed is the same in both rounds, so the pixels are equal and any difference in
            // the output must come from the garbage.
            auto image = MakePicture(t.picture, 5);
            // Each pair of fill values is complementary (0x00 and 0xFF, 0x5A and 0xA5, 0x3C and
            // 0xC3), so even a single stray bit differs between the rounds.
            image->Garbage(round ? 0xFF : 0x00);
            // This has to come before Run, so that the memory the module allocates there can be
            // memory already filled with the pattern.
            DirtyHeap(round ? 0xA5 : 0x5A);
            SaveSetup s("DUMMY", image->get(), t.format, t.bits);
            s.kernel.fs.memory = true;
            s.rows.garbage = round ? 0xC3 : 0x3C;
            ASSERT_EQ(s.Run(m), 1);
            if (round == 0)
                first = s.kernel.fs.block;
            else
                EXPECT_EQ(s.kernel.fs.block, first);
        }
    }
}

}  // namespace

namespace {

// A new file whose save fails at any byte, the last flush included, is left
// empty: nothing claims to be the image.
TEST(AllSaves, AFailedWriteAnywhereLeavesANewFileEmpty) {
    const struct {
        const char* module;
        int32_t format, bits;
        Picture picture;
    } cases[] = {
        {"TIF", 17, 24, {100, 60, 24, 1, 1, Picture::Gray}}, {"TIF", 29, 1, {301, 40, 1, 0, 1, Picture::WhiteBlack}},
        {"CMP", 10, 24, {77, 40, 24, 1, 1, Picture::Gray}},  {"FAX", 68, 1, {203, 30, 1, 0, 1, Picture::WhiteBlack}},
        {"PNG", 75, 24, {61, 20, 24, 1, 1, Picture::Gray}},  {"BMP", 6, 8, {61, 20, 8, 0, 1, Picture::Colour}},
        {"PCX", 1, 24, {61, 20, 24, 1, 1, Picture::Gray}},   {"GIF", 2, 8, {61, 20, 8, 0, 1, Picture::Colour}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.module) + " " + Hex(uint32_t(t.format)));
        Module m(ModuleFile(t.module));
        auto image = MakePicture(t.picture, 5);
        const std::string file = SavedDir() + "failing_new." + t.module;
        // A complete save first, to learn how many bytes the file takes. It also leaves a full
        // image under that name, so the failing saves below must really empty the file.
        SaveSetup whole(file, image->get(), t.format, t.bits);
        ASSERT_EQ(whole.Run(m), 1);
        const int64_t size = int64_t(ReadAll(file).size());
        ASSERT_GT(size, 0);
        // The step is always more than a fortieth of the size, so there are at most 40 budgets: a
        // file of 1000 bytes is tried at 0, 26, 52 and so on to 988. Files under 40 bytes would be
        // tried at every byte. The budget stays below the size, so no save can succeed.
        for (int64_t budget = 0; budget < size; budget += 1 + size / 40) {
            SaveSetup s(file, image->get(), t.format, t.bits);
            s.kernel.fs.writeBudget = budget;
            EXPECT_EQ(s.Run(m), -5) << budget;
            EXPECT_TRUE(ReadAll(file).empty()) << budget;
            EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        }
    }
}

}  // namespace
