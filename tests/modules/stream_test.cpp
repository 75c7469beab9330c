// Strip-data streams of the TIF, PCX, GIF and BMP modules, fed as
// StartSaveData, SaveData and StopSaveData feed them: strips that other
// tools coded (strips\, from make_strips.py) split into blocks of every
// size, and uncompressed rows. The files go to the read-back manifest.
#include "module_host.h"

using namespace vorn::modules::test;

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The strip is kept exactly as read, together with the size and photometric value from its text
// file. Width 0 means that the description could not be read.
struct Coded {
    std::vector<uint8_t> strip;
    uint32_t width = 0, height = 0, photometric = 0;
};

Coded ReadCoded(const std::string& name) {
    Coded c;
    const std::string base = ExeDir() + "strips\\" + name;
    c.strip = ReadAll(base + ".strip");
    FILE* f = fopen((base + ".txt").c_str(), "r");
    if (f) {
        // Fewer than three numbers make the description unusable. Only width is reset, since
        // height may already hold a value read before the mismatch, so width is the field to
        // check.
        if (fscanf(f, "%u %u %u", &c.width, &c.height, &c.photometric) != 3) c.width = 0;
        fclose(f);
    }
    return c;
}

// A stream context as StartSaveData builds it.
struct StreamSetup {
    // The context holds raw pointers to the kernel block, file block, name and palette of this
    // same object. It must therefore stay in place, neither moved nor destroyed, for as long as a
    // stream started on it runs.
    KernelBlock kernel;
    FileThreadBlock fileBlock{};
    std::unique_ptr<SaveDataContext> context{new SaveDataContext()};
    std::string name;
    std::vector<uint8_t> palette;

    StreamSetup(const std::string& file, uint32_t code, uint32_t width, uint32_t height, uint32_t bits,
                std::vector<uint8_t> rgbq = {}, uint32_t multiPage = 0) {
        // The name and palette are taken over before the context points at them. Callers pass
        // temporaries such as SavedDir() + "once.tif", whose buffers are gone once the constructor
        // call ends.
        name = file;
        palette = std::move(rgbq);
        SaveDataContext& c = *context;
        // Fields not set below stay zero. That includes moduleStream, so a null pointer after a
        // refused start shows that the module left no stream behind.
        memset(&c, 0, sizeof c);
        c.fileName = name.c_str();
        c.compression = code;
        c.mode1 = c.mode2 = 1;
        c.width = width, c.height = height, c.bits = bits;
        // A palette has four bytes an entry, so the 8 bytes of BlackWhite give 2 colors and the
        // 1024 bytes of a gray ramp give 256. With no palette the pointer is null and the count 0.
        c.palette = palette.empty() ? nullptr : palette.data();
        c.colors = uint32_t(palette.size() / 4);
        c.multiPage = multiPage;
        c.options.structSize = 1646;
        c.options.flags = SOF_STRIP_STREAM;
        c.options.pageNumber = 1;
        // The two resolutions differ so that swapped axes would show on reading back. Line and the
        // dpi entry of the row tests repeat these values and must change with them.
        c.xResolution = 200, c.yResolution = 100;
        c.kernelBlock = &kernel.block;
        c.fileBlock = &fileBlock;
    }
};

// The stream as the layer runs it: start on the context, then the handle
// (a copy taken after the start) for every block and the stop.
struct Fed {
    // data starts at 1 and is overwritten only by an answer other than 1, so it ends as the last
    // failure met. After a refused start it is still 1 and stop still 0, which is why callers look
    // at start first.
    int32_t start = 0, data = 1, stop = 0;
    SaveDataContext handle{};
};
Fed Feed(const Module& m, StreamSetup& s, const std::vector<uint8_t>& bytes, uint32_t seed) {
    Fed r;
    r.start = m.startSaveData(s.context.get());
    if (r.start != 1) return r;
    // The copy has to follow the start, because the start is what puts moduleStream into the
    // context. From here on only the copy is used, so the stop clears the pointer in the handle
    // and not in s.context.
    memcpy(&r.handle, s.context.get(), sizeof r.handle);
    uint32_t x = seed;
    for (size_t at = 0; at < bytes.size();) {
        // Unsigned arithmetic wraps, and the sequence depends on the seed alone, so a failing
        // split comes back the same on the next run.
        x = x * 1664525u + 1013904223u;
        // Seed 0 feeds everything as one block; other seeds give blocks of 1 to seed * 97 bytes.
        // For seed 1, x becomes 1015568748, x >> 8 is 3967065, the remainder by 97 is 56, and the
        // first block has 57 bytes. The shift drops the low bits, which repeat quickly in a
        // generator of this kind.
        size_t n = seed == 0 ? bytes.size() : 1 + (x >> 8) % (seed * 97);
        // The last block is cut to what is left. As n is at least 1 before the cut and bytes
        // remain, the loop moves on with each pass and ends exactly at the end of the data.
        if (n > bytes.size() - at) n = bytes.size() - at;
        r.handle.data = bytes.data() + at;
        r.handle.dataCount = uint32_t(n);
        r.handle.kernelBlock = &s.kernel.block;
        const int32_t rc = m.saveData(&r.handle);
        // A failed block does not end the feeding: the remaining blocks and the stop still run.
        // The disk-full tests need this, as they check the answer of the stop and the state of the
        // file after it.
        if (rc != 1) r.data = rc;
        at += n;
    }
    r.handle.data = nullptr, r.handle.dataCount = 0;
    // This holds even when an earlier block has failed, since the disk-full tests come through
    // here too: a block without bytes must be answered 1 in either state.
    EXPECT_EQ(m.saveData(&r.handle), 1) << "an empty block";
    r.stop = m.stopSaveData(&r.handle);
    return r;
}

// Two entries of four bytes, the last of each being 0. Any value but 0 gives black first, which is
// what callers with plain rows ask for by passing 1.
std::vector<uint8_t> BlackWhite(uint32_t photometric) {
    // MinIsWhite data: entry 0 white; MinIsBlack: entry 0 black.
    return photometric == 0 ? std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 0, 0}
                            : std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0};
}

// Builds one manifest entry. Pages count from 0, and file and expect are bare names, so both files
// have to lie in the folder of saved files.
std::string Line(const std::string& type, const std::string& file, const std::string& expect, const char* compression,
                 int page, int pages) {
    return "type=" + type + ";file=" + file + ";expect=" + expect + ";page=" + Num(page) + ";pages=" + Num(pages) +
           ";compression=" + compression + ";orientation=1;xres=200;yres=100;psnr=0";
}

struct CodedCase {
    const char* strip;
    uint32_t code;
    const char* compression;
};
// The mh strip is fed under two codes, 2 and 32771, and codes 3 and 65537 must both read back
// under one compression name. Neither the strip nor the compression identifies a case, only its
// position does.
const CodedCase kCoded[] = {
    {"g4", 4, "CCITT Group 4"}, {"g3", 3, "CCITT Group 3"},      {"g3_2d", 65537, "CCITT Group 3"},
    {"mh", 2, "CCITT RLE"},     {"mh", 32771, "CCITT RLE"},      {"jbig", 34661, "ISO JBIG"},
    {"lzw", 5, "LZW"},          {"packbits", 32773, "PackBits"},
};

TEST(TifStream, CodedStripsBecomeThePageUnchanged) {
    Module tif(ModuleFile("TIF"));
    // The entry points are checked before use, so a module lacking one fails here instead of
    // crashing on a null call.
    ASSERT_TRUE(tif.startSaveData && tif.saveData && tif.stopSaveData);
    int n = 0;
    for (const CodedCase& k : kCoded) {
        SCOPED_TRACE(std::string(k.strip) + " as " + Num(k.code));
        const Coded coded = ReadCoded(k.strip);
        ASSERT_FALSE(coded.strip.empty()) << "make_strips.py made no " << k.strip;
        // Codes 5 and 32773 carry 8-bit gray strips and need a palette of 256 grays. The other
        // codes of the table are 1-bit and take their two colours in the order that the strip's
        // photometric value asks for.
        const bool bilevel = k.code != 5 && k.code != 32773;
        std::vector<uint8_t> gray;
        if (!bilevel)
            for (int i = 0; i < 256; ++i) gray.insert(gray.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
        // Numbered by case and not named after the strip, because mh occurs twice and the second
        // file would replace the first.
        const std::string file = SavedDir() + "stream" + Num(n) + ".tif";
        StreamSetup s(file, k.code, coded.width, coded.height, bilevel ? 1 : 8,
                      bilevel ? BlackWhite(coded.photometric) : gray);
        // The seeds run 1, 4, 7 and so on up to 22 for the eighth case, so the largest possible
        // block grows from 97 to 2134 bytes and the cases split their strips differently.
        const Fed r = Feed(tif, s, coded.strip, uint32_t(1 + n * 3));
        ASSERT_EQ(r.start, 1);
        EXPECT_EQ(r.data, 1);
        EXPECT_EQ(r.stop, 1);
        EXPECT_EQ(r.handle.moduleStream, nullptr);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        // The strip is in the file byte for byte.
        const std::vector<uint8_t> bytes = ReadAll(file);
        // The strip is searched for in the whole file because TIFF fixes no place for strip data:
        // an offset in the directory points to it. A strip that was decoded and coded again would
        // not be expected to match.
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), coded.strip.begin(), coded.strip.end()), bytes.end());
        const std::string ref = ExeDir() + "strips\\" + k.strip + ".ref";
        // The reference is copied beside the output since the manifest names it without a folder.
        WriteAll(file + ".ref", ReadAll(ref));
        // JBIG: only libtiff's tools decode it (tiffcp with the system's JBIG-KIT).
        Manifest(Line(k.code == 34661 ? "tiffonly" : "tiff", "stream" + Num(n) + ".tif", "stream" + Num(n) + ".tif.ref",
                      k.compression, 0, 1));
        ++n;
    }
}

// Uncompressed rows (code 1 as they come, 50001 LZW-coded by the module),
// several pages into one file with the multi-page word.
TEST(TifStream, RowsMakePagesOfOneFile) {
    Module tif(ModuleFile("TIF"));
    const std::string file = SavedDir() + "stream_pages.tif";
    // The pages are added to whatever file is there, so one left by an earlier run would shift the
    // page numbers and spoil the count of four.
    DeleteFileA(file.c_str());
    const struct {
        uint32_t code, bits, width, height;
        const char* compression;
    } pages[] = {
        {1, 24, 61, 17, "None"}, {50001, 24, 203, 99, "LZW"}, {50001, 1, 77, 30, "LZW"}, {1, 8, 33, 9, "None"}};
    int page = 0;
    for (const auto& p : pages) {
        Image image(int32_t(p.width), int32_t(p.height), int32_t(p.bits), 0, 1);
        if (p.bits == 1) image.SetPalette({255, 255, 255, 0, 0, 0, 0, 0});
        image.Fill(uint32_t(page + 11), true);
        std::vector<uint8_t> rows;
        for (uint32_t y = 0; y < p.height; ++y) {
            const uint8_t* l = image.line(int32_t(y));
            // Only the packed bytes of a line are fed, with no gap between rows. The blocks that
            // Feed cuts therefore end in the middle of rows too, and the module has to join them.
            rows.insert(rows.end(), l, l + Packed(int32_t(p.width), int32_t(p.bits)));
        }
        StreamSetup s(file, p.code, p.width, p.height, p.bits, image.palette, 1);
        // The count follows from the depth: 2 for 1 bit, 256 for 8 bits, 0 for 24. It replaces the
        // one StreamSetup took from the palette's length.
        s.context->colors = p.bits <= 8 ? 1u << p.bits : 0;
        const Fed r = Feed(tif, s, rows, uint32_t(page + 2));
        ASSERT_EQ(r.start, 1);
        EXPECT_EQ(r.data, 1);
        // The later pages go into the same file, so after a failed stop their results would mean
        // nothing and the test ends.
        ASSERT_EQ(r.stop, 1);
        // Expected pixels from the rows themselves.
        RowRecord rec;
        rec.descriptor = image.record;
        rec.palette = image.palette;
        // Brought to 256 entries of four bytes, with zeros after the colours the image has.
        rec.palette.resize(1024);
        for (uint32_t y = 0; y < p.height; ++y) {
            const uint8_t* l = image.line(int32_t(y));
            rec.lines.emplace_back(l, l + Packed(int32_t(p.width), int32_t(p.bits)));
        }
        const std::string ref = file + ".p" + Num(page) + ".ref";
        WriteExpected(ref, FromRecord(rec));
        // The 4 is the length of the table above; a page added there has to be counted here.
        Manifest(Line("tiff", "stream_pages.tif", "stream_pages.tif.p" + Num(page) + ".ref", p.compression, page, 4));
        ++page;
    }
}

TEST(TifStream, CodesWithoutAStreamAreRefused) {
    Module tif(ModuleFile("TIF"));
    // The list holds codes that other modules do take, 50000, 50005 and 50006, so the refusal
    // depends on the module and not just on the number. No file may have been opened by then.
    for (uint32_t code : {0u, 6u, 7u, 8u, 50000u, 50002u, 50005u, 50006u, 65536u}) {
        StreamSetup s(SavedDir() + "refused_stream.tif", code, 10, 10, 1);
        EXPECT_EQ(tif.startSaveData(s.context.get()), -16) << code;
        EXPECT_EQ(s.context->moduleStream, nullptr);
        EXPECT_EQ(s.kernel.fs.opens, 0u);
    }
    // Code 4 is taken at 1 bit elsewhere in these tests, so the depth of 8 is what brings the
    // different answer -27.
    StreamSetup s(SavedDir() + "refused_stream.tif", 4, 10, 10, 8);
    EXPECT_EQ(tif.startSaveData(s.context.get()), -27) << "fax codes are 1-bit";
}

// One owner: a stopped stream is ended once; a copy of its handle, or a
// handle that never held a stream, is refused instead of freed again.
TEST(TifStream, AStreamEndsOnce) {
    Module tif(ModuleFile("TIF"));
    const Coded coded = ReadCoded("g4");
    ASSERT_FALSE(coded.strip.empty());
    StreamSetup s(SavedDir() + "once.tif", 4, coded.width, coded.height, 1, BlackWhite(coded.photometric));
    ASSERT_EQ(tif.startSaveData(s.context.get()), 1);
    SaveDataContext handle, stale;
    memcpy(&handle, s.context.get(), sizeof handle);
    // This copy is made while the stream runs and is not touched by the stop, so it goes on
    // holding the old non-null pointer.
    memcpy(&stale, &handle, sizeof stale);
    handle.data = coded.strip.data(), handle.dataCount = uint32_t(coded.strip.size());
    EXPECT_EQ(tif.saveData(&handle), 1);
    EXPECT_EQ(tif.stopSaveData(&handle), 1);
    EXPECT_EQ(tif.stopSaveData(&handle), -13);
    // The handle was cleared by its stop, but the stale copy was not. A check for null would do
    // for the former only; here the module has to know that the stream behind the pointer has
    // ended.
    EXPECT_EQ(tif.stopSaveData(&stale), -13);
    EXPECT_EQ(tif.saveData(&stale), -13);
    SaveDataContext never{};
    EXPECT_EQ(tif.stopSaveData(&never), -13);
    EXPECT_EQ(tif.saveData(&never), -13);
    EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
}

// A stream started on one thread goes on on another after the first has
// ended and its kernel block is gone: the file keeps the routines it was
// opened with, and later calls bring the calling thread's block.
TEST(TifStream, GoesOnAfterTheStartingThreadsBlockIsGone) {
    const Coded coded = ReadCoded("g4");
    ASSERT_FALSE(coded.strip.empty());
    // TIF gets the coded g4 strip. The other three get plain 1-bit rows, 64 pixels wide and 8
    // high, which makes 8 bytes a row and 64 in all.
    const struct {
        const char* module;
        uint32_t code;
        const char* ext;
    } rows[] = {{"TIF", 4, ".tif"}, {"BMP", 50006, ".bmp"}, {"GIF", 50005, ".gif"}, {"PCX", 50000, ".pcx"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.module);
        Module m(ModuleFile(r.module));
        ASSERT_TRUE(m.startSaveData && m.saveData && m.stopSaveData);
        const std::string file = SavedDir() + "handover" + r.ext;
        const bool coded4 = r.code == 4;
        const uint32_t width = coded4 ? coded.width : 64, height = coded4 ? coded.height : 8;
        StreamSetup s(file, r.code, width, height, 1, coded4 ? BlackWhite(coded.photometric) : BlackWhite(1));
        ASSERT_EQ(m.startSaveData(s.context.get()), 1);
        SaveDataContext handle;
        memcpy(&handle, s.context.get(), sizeof handle);
        // The starting thread's block is freed: whatever lies there now is not routines.
        FileSystem& fs = s.kernel.fs;
        // Only the block is overwritten, and the counts checked below lie outside it. A module
        // that still took a routine from the starting block would call through a pointer of 0xCC
        // bytes.
        memset(&s.kernel.block, 0xCC, sizeof s.kernel.block);
        KernelBlock other;
        handle.kernelBlock = &other.block;
        const std::vector<uint8_t> plain(size_t(8) * height, 0x0F);
        const std::vector<uint8_t>& bytes = coded4 ? coded.strip : plain;
        for (size_t at = 0; at < bytes.size(); at += 100) {
            handle.data = bytes.data() + at;
            // Blocks of 100 bytes with a shorter last one: a strip of 250 bytes would go as 100,
            // 100 and 50, while the 64 bytes of plain rows go as a single block.
            handle.dataCount = uint32_t(bytes.size() - at < 100 ? bytes.size() - at : 100);
            EXPECT_EQ(m.saveData(&handle), 1);
        }
        EXPECT_EQ(m.stopSaveData(&handle), 1);
        EXPECT_EQ(fs.opens, fs.closes);
        // The second block serves the later calls, but the file must stay with the first: the
        // opens and closes balance there, and nothing is opened through the new one.
        EXPECT_EQ(other.fs.opens, 0u);
        // A loose lower bound, as the modules may code the rows shorter than they came. It shows
        // that data reached the file after the handover; the pixels are not compared here.
        EXPECT_GT(ReadAll(file).size(), bytes.size() / 2);
    }
}

// When StartSaveData cannot make the handle, the layer stops the stream on
// the context it started: the file is finished and the stream freed.
TEST(TifStream, StopOnTheStartContext) {
    Module tif(ModuleFile("TIF"));
    StreamSetup s(SavedDir() + "start_stop.tif", 1, 8, 4, 8);
    ASSERT_EQ(tif.startSaveData(s.context.get()), 1);
    // No row was fed, although the size promises 4 rows of 8 bytes. The stop must still succeed,
    // and since it gets the original context and not a copy, the pointer is cleared there.
    EXPECT_EQ(tif.stopSaveData(s.context.get()), 1);
    EXPECT_EQ(s.context->moduleStream, nullptr);
    EXPECT_EQ(s.kernel.fs.opens, 1u);
    EXPECT_EQ(s.kernel.fs.closes, 1u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// PCX (50000), GIF (50005) and BMP (50006): packed rows that the module codes.
// ---------------------------------------------------------------------------
struct RowsCase {
    // One stream of rows and the picture it must give. Where given is less than height, the stop
    // comes early and the module has to supply the remaining rows itself.
    const char* module;
    uint32_t code, bits, width, height;
    Picture::Kind palette;  // of 1 to 8 bits
    uint32_t given;         // rows fed; the rest come out as zero rows
    const char* ext;
};
const RowsCase kRowsCases[] = {
    {"PCX", 50000, 1, 77, 30, Picture::BlackWhite, 30, ".pcx"},
    {"PCX", 50000, 2, 41, 13, Picture::Colour, 13, ".pcx"},
    {"PCX", 50000, 4, 33, 17, Picture::Colour, 17, ".pcx"},
    {"PCX", 50000, 8, 101, 40, Picture::Colour, 25, ".pcx"},
    {"PCX", 50000, 24, 61, 20, Picture::Gray, 20, ".pcx"},
    {"GIF", 50005, 1, 61, 20, Picture::WhiteBlack, 20, ".gif"},
    {"GIF", 50005, 4, 33, 21, Picture::Colour, 21, ".gif"},
    {"GIF", 50005, 8, 203, 99, Picture::Colour, 60, ".gif"},
    {"BMP", 50006, 1, 77, 30, Picture::WhiteBlack, 30, ".bmp"},
    {"BMP", 50006, 4, 33, 21, Picture::Colour, 21, ".bmp"},
    {"BMP", 50006, 8, 101, 40, Picture::Gray, 40, ".bmp"},
    {"BMP", 50006, 24, 203, 99, Picture::Gray, 70, ".bmp"},
};

// Only the record and palette of the made picture are kept. Its pixels are zeroed before the new
// fill, so a byte that Fill leaves alone is zero and no remnant of the first picture.
std::unique_ptr<Image> RowsImage(const RowsCase& k, uint32_t seed) {
    auto image = MakePicture({int32_t(k.width), int32_t(k.height), int32_t(k.bits), 0, 1, k.palette}, seed);
    std::fill(image->data.begin(), image->data.end(), uint8_t(0));
    image->Fill(seed, true);
    return image;
}

// The packed rows of an image, its first `given` rows, and the pixels the
// file must hold (rows never given are zero).
std::vector<uint8_t> PackedRows(Image& image, uint32_t given) {
    std::vector<uint8_t> rows;
    const uint32_t packed = Packed(image.record.width, image.record.bitsPerPixel);
    for (uint32_t y = 0; y < given; ++y)
        rows.insert(rows.end(), image.line(int32_t(y)), image.line(int32_t(y)) + packed);
    return rows;
}
// Builds the expectation from the same image that PackedRows feeds, so the two must be called with
// the same count. The image itself is not changed; the zeroing is done on the copied lines.
Expected FromRows(Image& image, uint32_t given) {
    RowRecord rec;
    rec.descriptor = image.record;
    rec.palette = image.palette;
    rec.palette.resize(1024);
    const uint32_t packed = Packed(image.record.width, image.record.bitsPerPixel);
    for (int32_t y = 0; y < image.record.height; ++y) {
        rec.lines.emplace_back(image.line(y), image.line(y) + packed);
        // Only the expected rows are cleaned, while the fed ones keep whatever their last bytes
        // hold. At 77 pixels of 1 bit a row ends 5 bits into its tenth byte, leaving 3 bits that
        // are no pixels.
        CleanRowBits(rec.lines.back(), image.record.width, image.record.bitsPerPixel);
        // Missing rows hold index 0, not white: with 25 of 40 rows given, rows 25 to 39 show
        // palette entry 0, whatever its colour is.
        if (uint32_t(y) >= given) std::fill(rec.lines.back().begin(), rec.lines.back().end(), uint8_t(0));
    }
    return FromRecord(rec);
}

// 1-bit PCX files are read back by Pillow alone (see pcx_gif_test.cpp).
std::string Readers(const RowsCase& k) { return k.code == 50000 && k.bits == 1 ? ";readers=pillow" : ""; }

TEST(RowStreams, PcxGifAndBmpCodeTheRowsTheyAreGiven) {
    int n = 0;
    for (const RowsCase& k : kRowsCases) {
        SCOPED_TRACE(std::string(k.module) + " " + Num(k.bits) + " bits");
        Module m(ModuleFile(k.module));
        ASSERT_TRUE(m.startSaveData && m.saveData && m.stopSaveData);
        auto image = RowsImage(k, uint32_t(n + 5));
        const std::string file = SavedDir() + "rows" + Num(n) + k.ext;
        StreamSetup s(file, k.code, k.width, k.height, k.bits, image->palette);
        s.context->colors = k.bits <= 8 ? 1u << k.bits : 0;
        // The seed starts at 1 because Feed takes 0 as a request for one single block.
        const Fed r = Feed(m, s, PackedRows(*image, k.given), uint32_t(n + 1));
        ASSERT_EQ(r.start, 1);
        EXPECT_EQ(r.data, 1);
        EXPECT_EQ(r.stop, 1);
        EXPECT_EQ(r.handle.moduleStream, nullptr);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        WriteExpected(file + ".ref", FromRows(*image, k.given));
        // GIF has no resolution; PCX and BMP keep the context's.
        Manifest("type=image;file=rows" + Num(n) + k.ext + ";expect=rows" + Num(n) + k.ext + ".ref;psnr=0" +
                 (k.code == 50005 ? "" : ";dpi=200,100") + Readers(k));
        ++n;
    }
}

// With the multi-page word each stream adds its page: a DCX of three pages,
// a GIF of three frames.
TEST(RowStreams, PagesOfOneFile) {
    const struct {
        const char* module;
        uint32_t code;
        const char* file;
    } files[] = {{"PCX", 50000, "rows_pages.dcx"}, {"GIF", 50005, "rows_frames.gif"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.module);
        Module m(ModuleFile(f.module));
        const std::string file = SavedDir() + f.file;
        DeleteFileA(file.c_str());
        // The second page is larger than the first and the third smaller, so no page can borrow
        // the size of another. The last depth depends on the module, since GIF refuses 24 bits.
        // The extension is empty because the file name comes from the table above.
        const RowsCase pages[] = {
            {f.module, f.code, 8, 50, 30, Picture::Colour, 30, ""},
            {f.module, f.code, 4, 90, 40, Picture::Colour, 40, ""},
            {f.module, f.code, f.code == 50000 ? 24u : 2u, 20, 10, Picture::Gray, 10, ""},
        };
        int page = 0;
        for (const RowsCase& k : pages) {
            auto image = RowsImage(k, uint32_t(page + 31));
            StreamSetup s(file, k.code, k.width, k.height, k.bits, image->palette, 1);
            s.context->colors = k.bits <= 8 ? 1u << k.bits : 0;
            const Fed r = Feed(m, s, PackedRows(*image, k.given), uint32_t(page + 3));
            ASSERT_EQ(r.start, 1);
            EXPECT_EQ(r.data, 1);
            ASSERT_EQ(r.stop, 1);
            const std::string ref = file + ".p" + Num(page) + ".ref";
            WriteExpected(ref, FromRows(*image, k.given));
            // An 8-bit DCX page: ImageMagick alone (see pcx_gif_test.cpp).
            const std::string readers = f.code == 50000 && k.bits == 8 ? ";readers=magick" : "";
            // The 3 is the length of the pages table and has to follow it.
            Manifest(std::string("type=image;file=") + f.file + ";expect=" + f.file + ".p" + Num(page) +
                     ".ref;psnr=0;page=" + Num(page) + ";pages=3" + (f.code == 50005 ? ";crop=1" : "") + readers);
            ++page;
        }
    }
}

TEST(RowStreams, OtherCodesAndDepthsAreRefused) {
    const struct {
        const char* module;
        uint32_t code;
        std::vector<uint32_t> badBits;
    } modules[] = {{"PCX", 50000, {0, 3, 16, 32}}, {"GIF", 50005, {0, 9, 16, 24}}, {"BMP", 50006, {0, 2, 16, 32}}};
    for (const auto& t : modules) {
        SCOPED_TRACE(t.module);
        Module m(ModuleFile(t.module));
        for (uint32_t code : {0u, 1u, 4u, 50000u, 50001u, 50005u, 50006u, 65537u}) {
            if (code == t.code) continue;
            // Size and depth are ones that all three modules accept, so the code alone can cause
            // the -16. The loops below vary the depth and then the width under the module's own
            // code in the same way.
            StreamSetup s(SavedDir() + "refused_rows", code, 10, 10, 8);
            EXPECT_EQ(m.startSaveData(s.context.get()), -16) << code;
            EXPECT_EQ(s.context->moduleStream, nullptr);
            EXPECT_EQ(s.kernel.fs.opens, 0u);
        }
        for (uint32_t bits : t.badBits) {
            StreamSetup s(SavedDir() + "refused_rows", t.code, 10, 10, bits);
            EXPECT_EQ(m.startSaveData(s.context.get()), -27) << bits;
            EXPECT_EQ(s.kernel.fs.opens, 0u);
        }
        StreamSetup empty(SavedDir() + "refused_rows", t.code, 0, 10, 8);
        EXPECT_EQ(m.startSaveData(empty.context.get()), -13);
        EXPECT_EQ(empty.kernel.fs.opens, 0u);
    }
}

// One owner for every module's stream, as for the TIF module's.
TEST(RowStreams, AStreamEndsOnce) {
    for (const auto& [module, code] :
         {std::pair<const char*, uint32_t>{"PCX", 50000}, {"GIF", 50005}, {"BMP", 50006}}) {
        SCOPED_TRACE(module);
        Module m(ModuleFile(module));
        // No palette is passed, so the context has a null pointer and 0 colors at 8 bits; the
        // start must accept that.
        StreamSetup s(SavedDir() + "once_rows", code, 16, 4, 8);
        ASSERT_EQ(m.startSaveData(s.context.get()), 1);
        SaveDataContext handle, stale;
        memcpy(&handle, s.context.get(), sizeof handle);
        memcpy(&stale, &handle, sizeof stale);
        // 16 by 4 pixels of 8 bits, so these 64 bytes are the whole image in one block.
        const std::vector<uint8_t> rows(64, 7);
        handle.data = rows.data(), handle.dataCount = uint32_t(rows.size());
        EXPECT_EQ(m.saveData(&handle), 1);
        EXPECT_EQ(m.stopSaveData(&handle), 1);
        EXPECT_EQ(m.stopSaveData(&handle), -13);
        EXPECT_EQ(m.stopSaveData(&stale), -13);
        EXPECT_EQ(m.saveData(&stale), -13);
        SaveDataContext never{};
        EXPECT_EQ(m.stopSaveData(&never), -13);
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
    }
}

// A stream whose disk fills: its status, and a multi-page file as it was.
TEST(RowStreams, AFailingPageTakesNothingAway) {
    for (const auto& [module, code] : {std::pair<const char*, uint32_t>{"PCX", 50000}, {"GIF", 50005}}) {
        SCOPED_TRACE(module);
        Module m(ModuleFile(module));
        const std::string file = SavedDir() + "rows_failing." + module;
        DeleteFileA(file.c_str());
        const RowsCase k{module, code, 8, 64, 40, Picture::Colour, 40, ""};
        auto image = RowsImage(k, 3);
        const std::vector<uint8_t> rows = PackedRows(*image, k.given);
        {
            // A first page is written without a set budget, giving the failing runs an existing
            // file to protect.
            StreamSetup s(file, code, k.width, k.height, 8, image->palette, 1);
            ASSERT_EQ(Feed(m, s, rows, 2).stop, 1);
        }
        const std::vector<uint8_t> before = ReadAll(file);
        uint32_t failures = 0;
        // The budget grows until a run succeeds. That run has added its page, so the file no
        // longer equals the earlier copy and the loop must end there.
        for (int64_t budget = 0; budget < 8000; budget += 97) {
            StreamSetup s(file, code, k.width, k.height, 8, image->palette, 1);
            s.kernel.fs.writeBudget = budget;
            const Fed r = Feed(m, s, rows, 5);
            if (r.start == 1 && r.data == 1 && r.stop == 1) break;
            ++failures;
            // Which call meets the full disk depends on the budget and on when the module writes,
            // so -5 may come from any of the three.
            EXPECT_TRUE(r.start == -5 || r.data == -5 || r.stop == -5) << budget;
            // Ends the test at the first difference, because the next run starts from this file
            // and would be compared with a page that is already damaged.
            ASSERT_EQ(ReadAll(file), before) << budget;
            EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
        }
        // Failures run on from budget 0 without a gap, so more than ten means that the budgets 0
        // to 970 all fell short. Without this the test would pass even if the budget had no
        // effect.
        EXPECT_GT(failures, 10u);
    }
}

}  // namespace

namespace {

// A BMP stream whose disk fills leaves its new file empty.
TEST(RowStreams, AFailingBmpIsLeftEmpty) {
    Module bmp(ModuleFile("BMP"));
    const RowsCase k{"BMP", 50006, 24, 64, 40, Picture::Gray, 40, ""};
    auto image = RowsImage(k, 9);
    const std::vector<uint8_t> rows = PackedRows(*image, k.given);
    const std::string file = SavedDir() + "rows_failing.bmp";
    uint32_t failures = 0;
    for (int64_t budget = 0; budget < 8000; budget += 211) {
        // The multi-page word is 0, so there is no earlier page to keep and a failed run must
        // leave an empty file. At 24 bits no palette is needed.
        StreamSetup s(file, k.code, k.width, k.height, k.bits, {}, 0);
        s.kernel.fs.writeBudget = budget;
        const Fed r = Feed(bmp, s, rows, 4);
        // The start has to succeed even with a budget of 0; a full disk may show only later.
        ASSERT_EQ(r.start, 1);
        if (r.stop == 1) break;
        ++failures;
        // The stop must report the failure itself, even if an earlier block already met it. The
        // answers of the blocks are not checked here.
        EXPECT_EQ(r.stop, -5) << budget;
        EXPECT_TRUE(ReadAll(file).empty()) << budget;
        EXPECT_EQ(s.kernel.fs.opens, s.kernel.fs.closes);
    }
    EXPECT_GT(failures, 10u);
}

}  // namespace
