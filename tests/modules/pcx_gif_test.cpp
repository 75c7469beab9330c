// fltSave of the PCX and GIF modules, called as SaveFile calls it: every
// layout each writes, read back by ImageMagick and Pillow (check_saved.py,
// through the manifest); pages added to a PCX or DCX and frames added to a
// GIF; an addition that fails at any byte takes nothing away.
#include "module_host.h"

using namespace vorn::modules::test;

namespace {

std::string Num(int64_t v) { return std::to_string(v); }
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

struct Case {
    const char* name;
    const char* module;
    int32_t format, bits;
    Picture picture;
    uint32_t flags;
    bool noisy;
};
const Case kCases[] = {
    {"PCX 1 bit, white first", "PCX", 1, 1, {77, 20, 1, 0, 1, Picture::WhiteBlack}, 0, false},
    {"PCX 1 bit, black first, bottom up", "PCX", 1, 1, {64, 21, 1, 0, 4, Picture::BlackWhite}, 0, false},
    {"PCX 1 bit of two colours, as planes", "PCX", 1, 1, {50, 9, 1, 0, 1, Picture::Colour}, 0, false},
    {"PCX 4 bits as planes, odd bytes a plane", "PCX", 1, 4, {33, 17, 4, 0, 1, Picture::Colour}, 0, true},
    {"PCX 4-bit gray, bottom up", "PCX", 1, 4, {40, 12, 4, 0, 4, Picture::Gray}, 0, false},
    {"PCX 8-bit colour", "PCX", 1, 8, {101, 40, 8, 0, 1, Picture::Colour}, 0, true},
    {"PCX 8-bit gray", "PCX", 1, 8, {99, 30, 8, 0, 1, Picture::Gray}, 0, false},
    {"PCX 8-bit colour as gray values", "PCX", 1, 8, {40, 30, 8, 0, 1, Picture::Colour}, SFF_GRAY, false},
    {"PCX 24 bits from BGR", "PCX", 1, 24, {99, 31, 24, 1, 1, Picture::Gray}, 0, false},
    {"PCX 24 bits, odd width, bottom up", "PCX", 1, 24, {61, 45, 24, 0, 4, Picture::Gray}, 0, true},
    {"GIF 1 bit", "GIF", 2, 1, {61, 20, 1, 0, 1, Picture::BlackWhite}, 0, false},
    {"GIF 2 bits", "GIF", 2, 2, {30, 11, 2, 0, 1, Picture::Colour}, 0, true},
    {"GIF 3 bits", "GIF", 2, 3, {45, 13, 3, 0, 1, Picture::Colour}, 0, true},
    {"GIF 4-bit gray, bottom up", "GIF", 2, 4, {33, 21, 4, 0, 4, Picture::Gray}, 0, false},
    {"GIF 5 bits", "GIF", 2, 5, {70, 19, 5, 0, 1, Picture::Colour}, 0, true},
    {"GIF 7 bits", "GIF", 2, 7, {23, 40, 7, 0, 1, Picture::Colour}, 0, true},
    {"GIF 8-bit colour, past the code table's 4096 entries", "GIF", 2, 8, {257, 70, 8, 0, 1, Picture::Colour}, 0, true},
    {"GIF 8-bit gray", "GIF", 2, 8, {64, 64, 8, 0, 1, Picture::Gray}, 0, false},
    {"GIF 8-bit colour as gray values", "GIF", 2, 8, {40, 30, 8, 0, 1, Picture::Colour}, SFF_GRAY, false},
};

std::unique_ptr<Image> Make(const Picture& p, uint32_t seed, bool noisy) {
    auto image = MakePicture(p, seed);
    if (noisy) {
        std::fill(image->data.begin(), image->data.end(), uint8_t(0));
        image->Fill(seed, true);
    }
    return image;
}

// ImageMagick 6 takes a set bit of a 1-bit PCX as black, against Pillow,
// GIMP and our own reader (and the palette in the header): those files are
// read back by Pillow alone.
std::string OneBitPcx(int32_t format, const SaveSetup& s) {
    if (format != 1 || s.rows.descriptor.bitsPerPixel != 1) return "";
    const uint8_t* p = s.rows.palette.data();
    auto is = [p](int i, uint8_t v) { return p[4 * i] == v && p[4 * i + 1] == v && p[4 * i + 2] == v; };
    const bool blackWhite = (is(0, 0) && is(1, 255)) || (is(0, 255) && is(1, 0));
    return blackWhite ? ";readers=pillow" : "";
}

std::string ImageLine(const std::string& file, const std::string& expect, int page = -1, int pages = 0) {
    std::string line = "type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=0";
    if (page >= 0) line += ";page=" + Num(page) + ";pages=" + Num(pages);
    return line;
}

TEST(PcxGifSave, EveryLayoutReadsBackExactly) {
    int i = 0;
    for (const Case& t : kCases) {
        SCOPED_TRACE(t.name);
        Module m(ModuleFile(t.module));
        ASSERT_TRUE(m.save);
        auto image = Make(t.picture, uint32_t(i + 20), t.noisy);
        const std::string file = SavedDir() + "pg" + Num(i) + (t.format == 1 ? ".pcx" : ".gif");
        SaveSetup s(file, image->get(), t.format, t.bits, t.flags);
        ASSERT_EQ(s.Run(m), 1);
        EXPECT_EQ(s.rows.starts, 1);
        EXPECT_EQ(s.rows.ends, 1);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        WriteExpected(file + ".ref", FromRecord(s.rows, t.picture.orientation == 4));
        // PCX keeps the resolution in its header; GIF has none.
        Manifest(ImageLine(file, file + ".ref") + (t.format == 1 ? ";dpi=300,200" : "") + OneBitPcx(t.format, s));
        ++i;
    }
}

// A page added to a file that holds something else: refused, untouched.
TEST(PcxGifSave, AddingToAnotherFormatLeavesItAlone) {
    const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'G', 'I', 'F'};
    for (const char* module : {"PCX", "GIF"}) {
        SCOPED_TRACE(module);
        Module m(ModuleFile(module));
        const std::string file = SavedDir() + "not_" + module + ".bin";
        WriteAll(file, text);
        auto image = MakePicture({16, 16, 8, 0, 1, Picture::Gray});
        SaveSetup s(file, image->get(), module[0] == 'P' ? 1 : 2, 8, SFF_APPEND);
        EXPECT_EQ(s.Run(m), -9);
        EXPECT_EQ(ReadAll(file), text);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
    }
}

// Adds `extra` to a copy of `before` with the disk filling at every few
// bytes: each failure answers -5 and leaves the copy as it was; a row
// source that fails midway gives its status and the same.
void ExpectFailedAdditionsTakeNothing(const Module& m, int32_t format, const std::vector<uint8_t>& before,
                                      const std::string& copy, const Picture& extra) {
    auto image = MakePicture(extra, 99);
    uint32_t failures = 0;
    bool written = false;
    for (int64_t budget = 0; !written; budget += 17) {
        WriteAll(copy, before);
        SaveSetup s(copy, image->get(), format, extra.bits, SFF_APPEND);
        s.kernel.fs.writeBudget = budget;
        const int32_t rc = s.Run(m);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        if (rc == 1) {
            written = true;
            break;
        }
        ++failures;
        EXPECT_EQ(rc, -5) << budget;
        ASSERT_EQ(ReadAll(copy), before) << "budget " << budget;
        ASSERT_LT(budget, 1 << 20) << "never written";
    }
    EXPECT_GT(failures, 20u);
    EXPECT_NE(ReadAll(copy), before);
    WriteAll(copy, before);
    SaveSetup s(copy, image->get(), format, extra.bits, SFF_APPEND);
    s.rows.failAtLine = extra.height / 2;
    s.rows.failStatus = -2222;
    EXPECT_EQ(s.Run(m), -2222);
    EXPECT_EQ(ReadAll(copy), before);
    EXPECT_EQ(s.rows.ends, 1);
}

// Pages added one by one: the first makes a PCX, the second turns it into a
// DCX, the others extend the DCX's table.
TEST(PcxGifSave, PagesAddedMakeADcx) {
    Module pcx(ModuleFile("PCX"));
    const std::string file = SavedDir() + "pages.dcx";
    DeleteFileA(file.c_str());
    const Picture pages[] = {
        {120, 40, 1, 0, 1, Picture::WhiteBlack},
        {33, 17, 4, 0, 1, Picture::Colour},
        {64, 30, 24, 1, 4, Picture::Gray},
        {50, 50, 8, 0, 1, Picture::Colour},
    };
    std::vector<uint8_t> singlePcx;
    for (int page = 0; page < 4; ++page) {
        auto image = MakePicture(pages[page], uint32_t(40 + page));
        SaveSetup s(file, image->get(), 1, pages[page].bits, SFF_APPEND);
        ASSERT_EQ(s.Run(pcx), 1) << page;
        const std::vector<uint8_t> bytes = ReadAll(file);
        ASSERT_GE(bytes.size(), 4u);
        if (page == 0) {
            EXPECT_EQ(bytes[0], 0x0A) << "one page is a PCX";
            singlePcx = bytes;
        } else {
            EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24, 0x3ADE68B1u);
        }
        const std::string expect = file + ".p" + Num(page) + ".ref";
        WriteExpected(expect, FromRecord(s.rows, pages[page].orientation == 4));
        // Pillow's DCX reader takes an 8-bit page's palette from the end of
        // the file and its rows from offset 128: only ImageMagick reads it.
        Manifest(ImageLine(file, expect, page, 4) + (pages[page].bits == 8 ? ";readers=magick" : "") + OneBitPcx(1, s));
    }
    const std::string copy = SavedDir() + "pages_failing.dcx";
    SCOPED_TRACE("a PCX becoming a DCX");
    ExpectFailedAdditionsTakeNothing(pcx, 1, singlePcx, copy, {90, 31, 24, 0, 1, Picture::Gray});
    SCOPED_TRACE("a DCX of four pages");
    ExpectFailedAdditionsTakeNothing(pcx, 1, ReadAll(file), copy, {90, 31, 8, 0, 1, Picture::Colour});
}

// Frames added one by one, the second larger than the logical screen.
TEST(PcxGifSave, FramesAddedToAGif) {
    Module gif(ModuleFile("GIF"));
    const std::string file = SavedDir() + "frames.gif";
    DeleteFileA(file.c_str());
    const Picture frames[] = {
        {40, 30, 8, 0, 1, Picture::Colour},
        {70, 50, 4, 0, 1, Picture::Colour},
        {20, 10, 1, 0, 4, Picture::WhiteBlack},
    };
    for (int frame = 0; frame < 3; ++frame) {
        auto image = MakePicture(frames[frame], uint32_t(60 + frame));
        SaveSetup s(file, image->get(), 2, frames[frame].bits, SFF_APPEND);
        ASSERT_EQ(s.Run(gif), 1) << frame;
        const std::string expect = file + ".p" + Num(frame) + ".ref";
        WriteExpected(expect, FromRecord(s.rows, frames[frame].orientation == 4));
        Manifest(ImageLine(file, expect, frame, 3) + ";crop=1");
    }
    const std::vector<uint8_t> bytes = ReadAll(file);
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF87a");
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 70) << "the screen holds the widest frame";
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 50);
    EXPECT_EQ(bytes.back(), 0x3B);
    ExpectFailedAdditionsTakeNothing(gif, 2, bytes, SavedDir() + "frames_failing.gif",
                                     {90, 61, 8, 0, 1, Picture::Colour});
}

// A page added to a file another tool wrote: Pillow's GIF89a (with
// extensions) gets a frame and keeps its version, Pillow's PCX becomes page
// 1 of a DCX; both pages read back.
TEST(PcxGifSave, PagesAddedToFilesOfOtherTools) {
    const struct {
        const char* module;
        int32_t format;
        const char* foreign;
        Picture added;
    } cases[] = {{"GIF", 2, "foreign.gif", {50, 12, 4, 0, 1, Picture::Colour}},
                 {"PCX", 1, "foreign.pcx", {50, 12, 4, 0, 1, Picture::Colour}}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.foreign);
        Module m(ModuleFile(t.module));
        const std::string strips = ExeDir() + "strips\\", file = SavedDir() + "added_" + t.foreign;
        const std::vector<uint8_t> original = ReadAll(strips + t.foreign);
        ASSERT_FALSE(original.empty()) << "make_strips.py made no " << t.foreign;
        WriteAll(file, original);
        auto image = MakePicture(t.added, 77);
        SaveSetup s(file, image->get(), t.format, t.added.bits, SFF_APPEND);
        ASSERT_EQ(s.Run(m), 1);
        const std::vector<uint8_t> bytes = ReadAll(file);
        if (t.format == 2) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
        }
        WriteAll(file + ".p0.ref", ReadAll(strips + (t.format == 2 ? "foreign_gif.ref" : "foreign_pcx.ref")));
        WriteExpected(file + ".p1.ref", FromRecord(s.rows));
        const std::string crop = t.format == 2 ? ";crop=1" : "";
        Manifest(ImageLine(file, file + ".p0.ref", 0, 2) + crop);
        Manifest(ImageLine(file, file + ".p1.ref", 1, 2) + crop);
    }
}

// What cannot be written is refused before anything is opened; a write
// that fails gives -5 and leaves a new file empty.
TEST(PcxGifSave, RefusalsAndFailures) {
    for (const char* module : {"PCX", "GIF"}) {
        SCOPED_TRACE(module);
        Module m(ModuleFile(module));
        const int32_t format = module[0] == 'P' ? 1 : 2;
        const std::string file = SavedDir() + "refused_" + module;
        auto wide = MakePicture({65536, 2, 1, 0, 1, Picture::BlackWhite});
        SaveSetup tooWide(file, wide->get(), format, 1);
        EXPECT_EQ(tooWide.Run(m), -13);
        auto image = MakePicture({100, 60, 8, 0, 1, Picture::Colour});
        SaveSetup other(file, image->get(), format == 1 ? 2 : 1, 8);
        EXPECT_EQ(other.Run(m), -16);
        SaveSetup noBits(file, image->get(), format, 0);
        EXPECT_EQ(noBits.Run(m), -27);
        EXPECT_EQ(tooWide.kernel.fs.opens + other.kernel.fs.opens + noBits.kernel.fs.opens, 0u);
        SaveSetup full(file, image->get(), format, 8);
        full.kernel.fs.writeBudget = 1000;
        EXPECT_EQ(full.Run(m), -5);
        EXPECT_TRUE(ReadAll(file).empty());
        EXPECT_EQ(full.kernel.fs.opens, full.kernel.fs.closes);
    }
}

}  // namespace
