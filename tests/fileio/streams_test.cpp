// The strip-data stream and the compressed stream through the layer, on the
// shipped TIF and CMP modules: strips other tools coded (the modules' strip
// fixture, from tests/modules/make_strips.py) fed in blocks of every size,
// from another thread too; handles that end once; a compressed stream fed
// its last block only as long as the rows it holds, rows of every depth it
// takes, and refused a second start while it runs.
#include "kernel/kernel_seam.h"
#include "save_support.h"
#include "tests/support/seam_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

struct Coded {
    std::vector<uint8_t> strip;
    uint32_t width = 0, height = 0, photometric = 0;
    std::string ref;
};

Coded ReadCoded(const std::string& name) {
    Coded c;
    const std::string base = ExeFolder() + "..\\modules\\strips\\" + name;
    c.strip = ReadFileBytes(base + ".strip");
    c.ref = base + ".ref";
    const std::string text = ReadText(base + ".txt");
    if (sscanf(text.c_str(), "%u %u %u", &c.width, &c.height, &c.photometric) != 3) c.width = 0;
    return c;
}

std::vector<RGBQUAD> BlackWhite(uint32_t photometric) {
    // MinIsWhite data: entry 0 white; MinIsBlack: entry 0 black.
    if (photometric == 0) return {{255, 255, 255, 0}, {0, 0, 0, 0}};
    return {{0, 0, 0, 0}, {255, 255, 255, 0}};
}
std::vector<RGBQUAD> GrayRamp() {
    std::vector<RGBQUAD> p(256);
    for (int i = 0; i < 256; ++i) p[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    return p;
}

// Feeds the bytes in blocks of pseudo-random sizes (a seed of 0: one block)
// and an empty block; the first failure.
int32_t FeedBlocks(SaveDataHandle h, const std::vector<uint8_t>& bytes, uint32_t seed) {
    uint32_t x = seed;
    for (size_t at = 0; at < bytes.size();) {
        x = x * 1664525u + 1013904223u;
        size_t n = seed == 0 ? bytes.size() : 1 + (x >> 8) % (seed * 97);
        if (n > bytes.size() - at) n = bytes.size() - at;
        const int32_t rc = SaveData(h, bytes.data() + at, uint32_t(n));
        if (rc != 1) return rc;
        at += n;
    }
    return SaveData(h, nullptr, 0);
}

std::string TiffLine(const std::string& file, const std::string& expect, const char* compression, int page, int pages) {
    return "type=tiff;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";page=" + Num(page) + ";pages=" + Num(pages) +
           ";compression=" + compression + ";orientation=1;xres=200;yres=100;psnr=0";
}

TEST(SaveDataStream, CodedStripsBecomePagesOfOneFile) {
    const struct {
        const char* strip;
        uint32_t code;
        const char* compression;
    } pages[] = {
        {"g4", 4, "CCITT Group 4"}, {"g3_2d", 65537, "CCITT Group 3"}, {"lzw", 5, "LZW"}, {"mh", 2, "CCITT RLE"}};
    const std::string file = SavedFolder() + "stream_pages.tif";
    DeleteFileA(file.c_str());
    const int n = int(sizeof pages / sizeof pages[0]);
    for (int p = 0; p < n; ++p) {
        SCOPED_TRACE(pages[p].strip);
        const Coded coded = ReadCoded(pages[p].strip);
        ASSERT_FALSE(coded.strip.empty()) << "make_strips.py made no " << pages[p].strip;
        const bool bilevel = pages[p].code != 5;
        const std::vector<RGBQUAD> palette = bilevel ? BlackWhite(coded.photometric) : GrayRamp();
        SaveOptions options;
        InitSaveOptions(&options, sizeof options);
        options.structSize = 0;  // the engine's own record: its size word is not read here
        options.flags = SOF_STRIP_STREAM;
        options.pageNumber = uint32_t(p + 1);
        SaveDataHandle h = nullptr;
        ASSERT_EQ(StartSaveData(&h, file.c_str(), pages[p].code, 1, 1, coded.width, coded.height, bilevel ? 1 : 8,
                                palette.data(), uint32_t(palette.size()), 200, 100, 1, &options),
                  1);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(FeedBlocks(h, coded.strip, uint32_t(1 + 3 * p)), 1);
        EXPECT_EQ(StopSaveData(h), 1);
        const std::string expect = file + ".p" + Num(p) + ".ref";
        WriteBytes(expect, ReadFileBytes(coded.ref));
        Manifest(TiffLine(file, expect, pages[p].compression, p, n));
    }
    // The strips are in the file byte for byte.
    const std::vector<uint8_t> bytes = ReadFileBytes(file);
    const Coded g4 = ReadCoded("g4");
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), g4.strip.begin(), g4.strip.end()), bytes.end());
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
}

struct ThreadFeed {
    SaveDataHandle handle;
    const std::vector<uint8_t>* bytes;
    int32_t result;
};
DWORD WINAPI FeedOnAnotherThread(void* raw) {
    auto* f = static_cast<ThreadFeed*>(raw);
    f->result = FeedBlocks(f->handle, *f->bytes, 5);
    return 0;
}

// PCX, GIF and BMP streams take the page's packed rows, top line first.
TEST(SaveDataStream, PcxGifAndBmpStreamsTakePackedRows) {
    const struct {
        uint32_t code;
        Picture picture;
        const char* ext;
    } cases[] = {
        {50000, {97, 40, 8, 0, 1, Picture::Colour, true}, ".pcx"},
        {50000, {97, 40, 24, CO_RGB, 1, Picture::Gray, true}, ".pcx"},
        {50005, {83, 31, 4, 0, 1, Picture::Colour, true}, ".gif"},
        {50006, {61, 29, 24, CO_RGB, 1, Picture::Gray, true}, ".bmp"},
        {50006, {61, 29, 1, 0, 1, Picture::BlackWhite, true}, ".bmp"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), c.picture, uint32_t(90 + i)), 1);
        const uint32_t packed = uint32_t((uint64_t(picture->width) * picture->bitsPerPixel + 7) / 8);
        std::vector<uint8_t> rows, line(picture->bytesPerLine);
        for (int32_t y = 0; y < picture->height; ++y) {
            GetBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
            rows.insert(rows.end(), line.begin(), line.begin() + packed);
        }
        const std::string file = SavedFolder() + "stream_rows" + Num(i) + c.ext;
        DeleteFileA(file.c_str());
        SaveDataHandle h = nullptr;
        const uint32_t colors = picture->bitsPerPixel <= 8 ? picture->colors : 0;
        ASSERT_EQ(StartSaveData(&h, file.c_str(), c.code, 1, 1, uint32_t(picture->width), uint32_t(picture->height),
                                uint32_t(picture->bitsPerPixel), picture->palette, colors, 300, 200, 0, nullptr),
                  1);
        EXPECT_EQ(FeedBlocks(h, rows, uint32_t(2 + i)), 1);
        EXPECT_EQ(StopSaveData(h), 1);
        WriteExpected(file + ".ref", PixelsOf(picture.get(), Rows::Stored));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=0");
        ++i;
    }
}

// A BMP holds one page: a stream asked to add its page to a file that holds
// something is refused at its start with -16 and leaves the file as it was;
// onto a missing or an empty file the page is written.
TEST(SaveDataStream, ABmpStreamAddsNoPageToAFileThatHoldsOne) {
    TestBitmap picture;
    ASSERT_EQ(MakePicture(picture.get(), {37, 11, 8, 0, 1, Picture::Colour, true}, 31), 1);
    const uint32_t packed = uint32_t(picture->width);
    std::vector<uint8_t> rows, line(picture->bytesPerLine);
    for (int32_t y = 0; y < picture->height; ++y) {
        GetBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
        rows.insert(rows.end(), line.begin(), line.begin() + packed);
    }
    auto start = [&](const std::string& file, SaveDataHandle* h) {
        return StartSaveData(h, file.c_str(), 50006, 1, 1, uint32_t(picture->width), uint32_t(picture->height), 8,
                             picture->palette, picture->colors, 300, 200, 1, nullptr);
    };
    const std::string own = SavedFolder() + "stream_added_own.bmp", other = SavedFolder() + "stream_added_other.bmp";
    DeleteFileA(own.c_str());
    ASSERT_EQ(SaveFile(own.c_str(), picture.get(), 6, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    WriteBytes(other, {'B', 'M', 'x'});
    for (const std::string& held : {own, other}) {
        SCOPED_TRACE(Leaf(held));
        const std::vector<uint8_t> before = ReadFileBytes(held);
        ASSERT_FALSE(before.empty());
        SaveDataHandle h = nullptr;
        EXPECT_EQ(start(held, &h), -16);
        if (h) StopSaveData(h);
        EXPECT_EQ(LiveSaveDataStreams(), 0u);
        EXPECT_TRUE(ReadFileBytes(held) == before) << "the file changed";
    }
    for (bool empty : {false, true}) {
        const std::string file = SavedFolder() + (empty ? "stream_added_empty.bmp" : "stream_added_missing.bmp");
        SCOPED_TRACE(Leaf(file));
        DeleteFileA(file.c_str());
        if (empty) WriteBytes(file, {});
        SaveDataHandle h = nullptr;
        ASSERT_EQ(start(file, &h), 1);
        EXPECT_EQ(FeedBlocks(h, rows, 3), 1);
        EXPECT_EQ(StopSaveData(h), 1);
        WriteExpected(file + ".ref", PixelsOf(picture.get(), Rows::Stored));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=0");
    }
}

// Palette rows streamed without a palette are gray levels, as the TIF
// stream takes them: index i of 2^bits is level i x 255 / (2^bits - 1).
TEST(SaveDataStream, PaletteRowsWithoutAPaletteAreGray) {
    const struct {
        uint32_t code;
        int32_t bits;
        bool null;  // else a palette pointer with no colours
        const char* ext;
    } cases[] = {
        {50000, 8, true, ".pcx"},  {50000, 4, false, ".pcx"}, {50000, 1, true, ".pcx"}, {50005, 8, true, ".gif"},
        {50005, 2, false, ".gif"}, {50006, 8, true, ".bmp"},  {50006, 4, true, ".bmp"}, {50006, 1, false, ".bmp"},
        {1, 8, true, ".tif"},      {50001, 4, false, ".tif"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(Num(c.code) + " at " + Num(c.bits) + (c.null ? " without a palette" : " with no colours"));
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), {45, 23, c.bits, 0, 1, Picture::Gray, true}, uint32_t(40 + i)), 1);
        const uint32_t packed = uint32_t((uint64_t(picture->width) * picture->bitsPerPixel + 7) / 8);
        std::vector<uint8_t> rows, line(picture->bytesPerLine);
        for (int32_t y = 0; y < picture->height; ++y) {
            GetBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
            rows.insert(rows.end(), line.begin(), line.begin() + packed);
        }
        const std::string file = SavedFolder() + "stream_gray" + Num(i) + c.ext;
        DeleteFileA(file.c_str());
        SaveDataHandle h = nullptr;
        ASSERT_EQ(StartSaveData(&h, file.c_str(), c.code, 1, 1, uint32_t(picture->width), uint32_t(picture->height),
                                uint32_t(c.bits), c.null ? nullptr : picture->palette, 0, 300, 200, 0, nullptr),
                  1);
        EXPECT_EQ(FeedBlocks(h, rows, 3), 1);
        EXPECT_EQ(StopSaveData(h), 1);
        const std::string expect = file + ".ref";
        WriteExpected(expect, PixelsOf(picture.get(), Rows::Stored));
        if (c.code == 1 || c.code == 50001)
            Manifest("type=tiff;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";page=0;pages=1;compression=" +
                     (c.code == 1 ? "None" : "LZW") + ";orientation=1;xres=300;yres=200;psnr=0");
        else
            Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=0" +
                     (c.code == 50000 && c.bits == 1 ? ";readers=pillow" : ""));  // ImageMagick: set bits black
        ++i;
    }
}

// Pages of every depth each row stream takes, of odd widths and every kind
// of palette (short ones too), streamed in blocks of 0 to 6 bytes; some
// pages come short (their missing rows are zero), some with bytes past the
// page (not part of it). The tools read each file back to the page.
TEST(SaveDataStream, RowsSplitAnywhereMakeThePageAtEveryDepth) {
    const struct {
        uint32_t code;
        const char* ext;
        std::vector<int32_t> bits;
    } streams[] = {{50000, ".pcx", {1, 2, 4, 8, 24}},
                   {50005, ".gif", {1, 2, 3, 4, 5, 6, 7, 8}},
                   {50006, ".bmp", {1, 4, 8, 24}},
                   {50001, ".tif", {1, 2, 4, 8, 16, 24}}};
    const Picture::Palette palettes[] = {Picture::Colour, Picture::Gray, Picture::GrayDown,
                                         Picture::Short,  Picture::Ramp, Picture::WhiteBlack};
    uint32_t seed = 777;
    for (int i = 0; i < 160; ++i) {
        const auto& st = streams[NextRandom(&seed) % 4];
        const int32_t bits = st.bits[NextRandom(&seed) % st.bits.size()];
        const int32_t width = int32_t(NextRandom(&seed) % 70 + 1), height = int32_t(NextRandom(&seed) % 9 + 1);
        const Picture::Palette palette = bits <= 8 ? palettes[NextRandom(&seed) % 6] : Picture::Gray;
        SCOPED_TRACE("page " + Num(i) + ": code " + Num(st.code) + ", " + Num(width) + " x " + Num(height) + " x " +
                     Num(bits));
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), {width, height, bits, bits == 16 ? CO_GRAY : CO_RGB, 1, palette, true},
                              uint32_t(i)),
                  1);
        const uint32_t packed = uint32_t((uint64_t(width) * uint32_t(bits) + 7) / 8);
        const int32_t given = NextRandom(&seed) % 3 == 0 ? int32_t(NextRandom(&seed) % uint32_t(height + 1)) : height;
        std::vector<uint8_t> rows, line(picture->bytesPerLine);
        for (int32_t y = 0; y < height; ++y) {
            if (y >= given) {  // the page's model: the rows that never came are zero
                std::fill(line.begin(), line.end(), uint8_t(0));
                PutBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
                continue;
            }
            GetBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
            rows.insert(rows.end(), line.begin(), line.begin() + packed);
        }
        if (given == height && NextRandom(&seed) % 2) rows.insert(rows.end(), 37, uint8_t(0xA5));
        const std::string file = SavedFolder() + "stream_split" + Num(i) + st.ext;
        DeleteFileA(file.c_str());
        SaveDataHandle h = nullptr;
        ASSERT_EQ(StartSaveData(&h, file.c_str(), st.code, 1, 1, uint32_t(width), uint32_t(height), uint32_t(bits),
                                picture->palette, bits <= 8 ? picture->colors : 0, 200, 100, 0, nullptr),
                  1);
        for (size_t at = 0; at < rows.size();) {
            const size_t n = std::min<size_t>(NextRandom(&seed) % 7, rows.size() - at);
            ASSERT_EQ(SaveData(h, rows.data() + at, uint32_t(n)), 1);
            at += n;
        }
        ASSERT_EQ(StopSaveData(h), 1);
        const std::string expect = file + ".ref";
        WriteExpected(expect, PixelsOf(picture.get(), Rows::Stored));
        if (st.code == 50001) {
            Manifest(TiffLine(file, expect, "LZW", 0, 1));
        } else {
            const bool mono = st.code == 50000 && bits == 1 && palette != Picture::Colour;
            Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=0" +
                     (mono ? ";readers=pillow" : ""));  // ImageMagick: set bits black
        }
    }
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
}

// A stream is not bound to a thread: started here, fed from a page-saving
// thread, stopped here.
TEST(SaveDataStream, AStreamMayBeFedFromAnotherThread) {
    const Coded coded = ReadCoded("g4");
    ASSERT_FALSE(coded.strip.empty());
    const std::string file = SavedFolder() + "stream_thread.tif";
    const std::vector<RGBQUAD> palette = BlackWhite(coded.photometric);
    SaveDataHandle h = nullptr;
    ASSERT_EQ(
        StartSaveData(&h, file.c_str(), 4, 1, 1, coded.width, coded.height, 1, palette.data(), 2, 200, 100, 0, nullptr),
        1);
    ThreadFeed feed{h, &coded.strip, 0};
    HANDLE t = CreateThread(nullptr, 0, &FeedOnAnotherThread, &feed, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(feed.result, 1);
    EXPECT_EQ(StopSaveData(h), 1);
    WriteBytes(file + ".ref", ReadFileBytes(coded.ref));
    Manifest(TiffLine(file, file + ".ref", "CCITT Group 4", 0, 1));
}

// One owner: the layer releases a handle once, at its stop; a stopped
// handle, or one that was never made, is refused and never freed again.
TEST(SaveDataStream, AHandleIsStoppedAndReleasedOnce) {
    const std::string file = SavedFolder() + "stream_once.tif";
    const std::vector<RGBQUAD> gray = GrayRamp();
    SaveDataHandle h = nullptr;
    ASSERT_EQ(StartSaveData(&h, file.c_str(), 1, 1, 1, 8, 4, 8, gray.data(), 256, 200, 100, 0, nullptr), 1);
    EXPECT_EQ(LiveSaveDataStreams(), 1u);
    const std::vector<uint8_t> rows(32, 0x80);
    EXPECT_EQ(SaveData(h, rows.data(), uint32_t(rows.size())), 1);
    EXPECT_EQ(StopSaveData(h), 1);
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
    EXPECT_EQ(StopSaveData(h), -13);
    EXPECT_EQ(SaveData(h, rows.data(), 8), -13);
    SaveDataContext never{};
    EXPECT_EQ(StopSaveData(&never), -13);
    EXPECT_EQ(SaveData(&never, rows.data(), 8), -13);
    EXPECT_EQ(StopSaveData(nullptr), -13);
    EXPECT_EQ(SaveData(nullptr, rows.data(), 8), -13);
}

TEST(SaveDataStream, CodesWithoutAModuleAndBadArgumentsAreRefused) {
    const std::string file = SavedFolder() + "stream_refused.tif";
    DeleteFileA(file.c_str());
    SaveDataHandle h = reinterpret_cast<SaveDataHandle>(intptr_t(0x1234));
    for (uint32_t code : {0u, 7u, 50002u, 65536u, 99999u})
        EXPECT_EQ(StartSaveData(&h, file.c_str(), code, 1, 1, 10, 10, 1, nullptr, 0, 200, 200, 0, nullptr), -16)
            << code;
    EXPECT_EQ(h, reinterpret_cast<SaveDataHandle>(intptr_t(0x1234))) << "left as it was";
    EXPECT_EQ(StartSaveData(&h, nullptr, 4, 1, 1, 10, 10, 1, nullptr, 0, 200, 200, 0, nullptr), -13);
    EXPECT_EQ(StartSaveData(nullptr, file.c_str(), 4, 1, 1, 10, 10, 1, nullptr, 0, 200, 200, 0, nullptr), -13);
    // The module's own refusal (a fax coding of 8-bit pixels) comes back, no handle made.
    EXPECT_EQ(StartSaveData(&h, file.c_str(), 4, 1, 1, 10, 10, 8, nullptr, 0, 200, 200, 0, nullptr), -27);
    EXPECT_EQ(h, reinterpret_cast<SaveDataHandle>(intptr_t(0x1234)));
    // Without memory for the handle nothing is started: no file.
    KernelSeamFailAll(SEAM_HEAP, true);
    const int32_t rc = StartSaveData(&h, file.c_str(), 1, 1, 1, 10, 10, 8, nullptr, 0, 200, 200, 0, nullptr);
    KernelSeamReset();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
}

// ---------------------------------------------------------------------------
// Compressed stream.
// ---------------------------------------------------------------------------
struct Collected {
    std::vector<uint8_t> bytes;
    int32_t calls = 0;
    int32_t answer = 1;  // what the callback answers
};
int32_t VORN_MODULE_API Collect(uint32_t, const uint8_t* buffer, uint32_t count, void* user) {
    auto* c = static_cast<Collected*>(user);
    ++c->calls;
    c->bytes.insert(c->bytes.end(), buffer, buffer + count);
    return c->answer;
}

// Feeds a picture in blocks of 16 packed rows; the last block holds only the
// rows left and lies against an inaccessible page.
int32_t FeedPicture(BitmapRecord* picture, uint32_t rowsPerBlock) {
    const uint32_t packed = uint32_t((uint64_t(picture->width) * picture->bitsPerPixel + 7) / 8);
    std::vector<uint8_t> line(picture->bytesPerLine);
    for (int32_t first = 0; first < picture->height; first += int32_t(rowsPerBlock)) {
        const uint32_t n = std::min<uint32_t>(rowsPerBlock, uint32_t(picture->height - first));
        GuardedBuffer block(size_t(packed) * n);
        for (uint32_t y = 0; y < n; ++y) {
            GetBitmapRow(picture, line.data(), first + int32_t(y), picture->bytesPerLine);
            memcpy(block.data() + size_t(y) * packed, line.data(), packed);
        }
        const int32_t rc = CompressBuffer(block.data());
        if (rc != 1) return rc;
    }
    return 1;
}

TEST(CompressedStream, BlocksOfRowsBecomeAJpegTheToolsRead) {
    const struct {
        Picture picture;
        uint32_t subtype;
    } cases[] = {
        {{203, 77, 24, CO_BGR, 1, Picture::Gray, false}, 1},  // 77 rows: a last block of 13
        {{96, 50, 24, CO_RGB, 1, Picture::Gray, false}, 3},
        {{120, 40, 8, 0, 1, Picture::Gray, false}, 5},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), c.picture, uint32_t(70 + i)), 1);
        const uint32_t packed = uint32_t((uint64_t(picture->width) * picture->bitsPerPixel + 7) / 8);
        Collected out;
        std::vector<uint8_t> buffer(8192);
        ASSERT_EQ(StartCompressBuffer(picture.get(), &Collect, packed * 16, uint32_t(buffer.size()), buffer.data(),
                                      c.subtype, 0, &out, nullptr),
                  1);
        EXPECT_NE(GetFileThreadBlock()->compressStream, 0u);
        EXPECT_EQ(FeedPicture(picture.get(), 16), 1);
        EXPECT_EQ(EndCompressBuffer(), 1);
        EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u);
        EXPECT_GT(out.calls, 0);
        const std::string file = SavedFolder() + "compressed" + Num(i) + ".jpg";
        WriteBytes(file, out.bytes);
        const bool gray = c.picture.bits == 8;
        WriteExpected(file + ".ref", PixelsOf(picture.get(), Rows::Stored, gray ? Samples::Gray : Samples::Colour));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=35");
        ++i;
    }
}

TEST(CompressedStream, ASecondStartIsRefusedWhileTheStreamRuns) {
    TestBitmap picture;
    ASSERT_EQ(MakePicture(picture.get(), {64, 32, 24, CO_BGR, 1, Picture::Gray, false}), 1);
    const uint32_t block = 64 * 3 * 16;
    Collected first, second;
    std::vector<uint8_t> buffer(4096), other(4096);
    ASSERT_EQ(StartCompressBuffer(picture.get(), &Collect, block, 4096, buffer.data(), 1, 0, &first, nullptr), 1);
    const uint32_t running = GetFileThreadBlock()->compressStream;
    EXPECT_EQ(StartCompressBuffer(picture.get(), &Collect, block, 4096, other.data(), 1, 0, &second, nullptr), -13);
    EXPECT_EQ(GetFileThreadBlock()->compressStream, running) << "the running stream is kept";
    EXPECT_EQ(FeedPicture(picture.get(), 16), 1);
    EXPECT_EQ(EndCompressBuffer(), 1);
    EXPECT_TRUE(second.bytes.empty());
    ASSERT_GT(first.bytes.size(), 4u);
    EXPECT_EQ(first.bytes[0], 0xFF);
    EXPECT_EQ(first.bytes[1], 0xD8);
    EXPECT_EQ(first.bytes[first.bytes.size() - 1], 0xD9);
    // Ended: a new stream starts, and an end whose output is refused still clears the handle.
    ASSERT_EQ(StartCompressBuffer(picture.get(), &Collect, block, 4096, other.data(), 1, 0, &second, nullptr), 1);
    EXPECT_EQ(FeedPicture(picture.get(), 16), 1);
    second.answer = -5555;
    EXPECT_EQ(EndCompressBuffer(), -5555);
    EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u);
    second.answer = 1;
    ASSERT_EQ(StartCompressBuffer(picture.get(), &Collect, block, 4096, other.data(), 1, 0, &second, nullptr), 1);
    EXPECT_EQ(EndCompressBuffer(), 1);
    // Without a stream the module gets no handle and refuses.
    EXPECT_EQ(CompressBuffer(buffer.data()), -13);
    EXPECT_EQ(EndCompressBuffer(), -13);
}

// A thread whose file block cannot be made at its stream's start (the next
// heap allocation fails) and can a moment later: the start kept the handle
// in the shared fallback block, so the thread's own block, made by the next
// call, had none (the blocks went to the module without a handle and were
// refused, the stream never ended and its module never let go), and any
// thread falling back later found another thread's stream. Now such a
// start either runs a stream its thread feeds and ends, or refuses with -1,
// and the fallback block holds no stream.
TEST(CompressedStream, AThreadWithoutItsFileBlockAtTheStartLeavesNoStreamInTheFallbackBlock) {
    TestBitmap picture;
    ASSERT_EQ(MakePicture(picture.get(), {64, 32, 24, CO_BGR, 1, Picture::Gray, false}), 1);
    const uint32_t block = 64 * 3 * 16;
    GetFileThreadBlock();  // the layer runs: the worker's first allocation is its file block
    ASSERT_EQ(FallbackFileThreadBlock()->compressStream, 0u);
    const uint32_t uses = FilterByCode("CMP")->useCount;
    int32_t started = 0, fed = 0, ended = 0;
    Collected out;
    std::thread worker([&] {
        std::vector<uint8_t> buffer(4096);
        KernelSeamFailNth(SEAM_HEAP, 1);
        started = StartCompressBuffer(picture.get(), &Collect, block, 4096, buffer.data(), 1, 0, &out, nullptr);
        KernelSeamReset();
        if (started == 1) {
            fed = FeedPicture(picture.get(), 16);
            ended = EndCompressBuffer();
        }
        ReleaseKernelThreadData(0);
    });
    worker.join();
    EXPECT_TRUE(started == 1 || started == -1) << started;
    if (started == 1) {
        EXPECT_EQ(fed, 1);
        EXPECT_EQ(ended, 1);
        const bool jpeg = out.bytes.size() > 4 && out.bytes[0] == 0xFF && out.bytes[1] == 0xD8 &&
                          out.bytes[out.bytes.size() - 1] == 0xD9;
        EXPECT_TRUE(jpeg) << "no whole JPEG came out";
    }
    EXPECT_EQ(FallbackFileThreadBlock()->compressStream, 0u) << "a stream left in the fallback block";
    EXPECT_EQ(FilterByCode("CMP")->useCount, uses) << "the stream's module is still held";
    FallbackFileThreadBlock()->compressStream = 0;
}

TEST(CompressedStream, BadArgumentsAreRefusedAndADescribedBitmapIsEnough) {
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 40, 20, 24), 1);
    Collected out;
    std::vector<uint8_t> buffer(1024);
    SaveOptions options;
    InitSaveOptions(&options, sizeof options);
    options.structSize = 0;
    EXPECT_EQ(StartCompressBuffer(&described, &Collect, 40 * 3 * 16, 1024, buffer.data(), 1, 0, &out, &options), -789);
    EXPECT_EQ(StartCompressBuffer(nullptr, &Collect, 1, 1024, buffer.data(), 1, 0, &out, nullptr), -13);
    EXPECT_EQ(StartCompressBuffer(&described, nullptr, 1, 1024, buffer.data(), 1, 0, &out, nullptr), -13);
    EXPECT_EQ(StartCompressBuffer(&described, &Collect, 1, 1024, nullptr, 1, 0, &out, nullptr), -13);
    described.structSize = 163;
    EXPECT_EQ(StartCompressBuffer(&described, &Collect, 1, 1024, buffer.data(), 1, 0, &out, nullptr), -789);
    described.structSize = BITMAP_RECORD_SIZE;
    described.flags |= BF_SIGNED;
    EXPECT_EQ(StartCompressBuffer(&described, &Collect, 1, 1024, buffer.data(), 1, 0, &out, nullptr), -1360);
    described.flags &= ~uint32_t(BF_SIGNED);
    EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u);
    EXPECT_EQ(CompressBuffer(nullptr), -13);
    // An initialised record without data describes the image.
    ASSERT_EQ(StartCompressBuffer(&described, &Collect, 40 * 3 * 16, 1024, buffer.data(), 1, 0, &out, nullptr), 1);
    std::vector<uint8_t> rows(40 * 3 * 16, 0x40);
    EXPECT_EQ(CompressBuffer(rows.data()), 1);
    EXPECT_EQ(CompressBuffer(rows.data()), 1);
    EXPECT_EQ(EndCompressBuffer(), 1);
}

// Both streams with every allocation of every seam kind failing in turn: a
// strip stream that fails leaves no handle and no file; one that succeeds
// wrote the file the unfailed stream writes. A compressed stream gives the
// unfailed stream's bytes or a failure, and ends cleared either way.
TEST(StreamSweeps, EachAllocationFailingInTurnLeavesNoHandleFileOrStream) {
    const struct {
        const char* strip;
        uint32_t code, bits;
    } strips[] = {{"g4", 4, 1}, {"lzw", 5, 8}};
    for (const auto& c : strips) {
        SCOPED_TRACE(c.strip);
        const Coded coded = ReadCoded(c.strip);
        ASSERT_FALSE(coded.strip.empty()) << "make_strips.py made no " << c.strip;
        const std::vector<RGBQUAD> palette = c.bits == 1 ? BlackWhite(coded.photometric) : GrayRamp();
        const std::string file = SavedFolder() + "stream_sweep.tif";
        auto run = [&] {
            DeleteFileA(file.c_str());
            SaveDataHandle h = nullptr;
            int32_t rc = StartSaveData(&h, file.c_str(), c.code, 1, 1, coded.width, coded.height, c.bits,
                                       palette.data(), uint32_t(palette.size()), 200, 100, 0, nullptr);
            if (rc != 1) {
                EXPECT_EQ(nullptr, h) << "a failed start handed out a handle";
                return rc;
            }
            rc = FeedBlocks(h, coded.strip, 3);
            const int32_t stopped = StopSaveData(h);
            return rc == 1 ? stopped : rc;
        };
        ASSERT_EQ(1, run());
        const std::vector<uint8_t> wanted = ReadFileBytes(file);
        ASSERT_FALSE(wanted.empty());
        const int failed = SweepAllocations(run, [&](const SweepStep& s) {
            EXPECT_EQ(0u, LiveSaveDataStreams());
            if (s.status == 1) {
                EXPECT_TRUE(ReadFileBytes(file) == wanted) << "a stream that succeeded wrote another file";
            } else {
                EXPECT_EQ(-1, s.status);
                EXPECT_TRUE(ReadFileBytes(file).empty()) << "a failed stream left a file";
            }
        });
        EXPECT_GT(failed, 0);
        DeleteFileA(file.c_str());
    }
    TestBitmap picture;
    ASSERT_EQ(MakePicture(picture.get(), {96, 50, 24, CO_BGR, 1, Picture::Gray, false}, 9), 1);
    const uint32_t packed = uint32_t(picture->width) * 3;
    std::vector<uint8_t> buffer(8192);
    Collected out;
    auto compress = [&] {
        out = Collected();
        int32_t rc = StartCompressBuffer(picture.get(), &Collect, packed * 16, uint32_t(buffer.size()), buffer.data(),
                                         1, 0, &out, nullptr);
        if (rc != 1) return rc;
        rc = FeedPicture(picture.get(), 16);
        const int32_t ended = EndCompressBuffer();
        return rc == 1 ? ended : rc;
    };
    ASSERT_EQ(1, compress());
    const std::vector<uint8_t> jpeg = out.bytes;
    SweepAllocations(compress, [&](const SweepStep& s) {
        EXPECT_EQ(0u, GetFileThreadBlock()->compressStream);
        if (s.status == 1) {
            EXPECT_TRUE(out.bytes == jpeg) << "a stream that succeeded gave other bytes";
        } else {
            EXPECT_LT(s.status, 0);
        }
    });
}

}  // namespace

// Rows of every depth the stream takes become the JPEG of their colours:
// palette indices of 1 to 8 bits through their palette (a short one black
// past its end), 16-bit gray by its high byte, 32 bits with the fourth byte
// left out, RGB and BGR; blocks that hold a few spare bytes after their
// whole rows, and an output buffer of a few bytes, which the callback
// empties many times a block.
TEST(CompressedStream, RowsOfEveryDepthBecomeAJpegOfTheirColours) {
    const struct {
        Picture picture;
        uint32_t outputBytes;
    } cases[] = {
        {{203, 37, 1, 0, 1, Picture::WhiteBlack, false}, 4096},  {{203, 37, 2, 0, 1, Picture::Ramp, false}, 7},
        {{203, 37, 4, 0, 1, Picture::GrayDown, false}, 4096},    {{203, 37, 4, 0, 1, Picture::Gray, false}, 13},
        {{203, 37, 8, 0, 1, Picture::Ramp, false}, 4096},        {{203, 37, 8, 0, 1, Picture::Short, false}, 4096},
        {{203, 37, 16, CO_GRAY, 1, Picture::Gray, false}, 4096}, {{203, 37, 32, CO_BGR, 1, Picture::Gray, false}, 7},
        {{203, 37, 32, CO_RGB, 1, Picture::Gray, false}, 4096},  {{203, 37, 24, CO_RGB, 1, Picture::Gray, false}, 4096},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), c.picture, uint32_t(90 + i)), 1);
        const uint32_t packed = uint32_t((uint64_t(picture->width) * picture->bitsPerPixel + 7) / 8);
        const uint32_t rowsPerBlock = 5, blockBytes = packed * rowsPerBlock + 3;
        Collected out;
        std::vector<uint8_t> buffer(c.outputBytes);
        // Quality factor 2: the best quality.
        ASSERT_EQ(
            StartCompressBuffer(picture.get(), &Collect, blockBytes, c.outputBytes, buffer.data(), 5, 2, &out, nullptr),
            1);
        std::vector<uint8_t> line(picture->bytesPerLine);
        for (int32_t first = 0; first < picture->height; first += int32_t(rowsPerBlock)) {
            std::vector<uint8_t> block(blockBytes, 0xA5);
            for (int32_t y = first; y < first + int32_t(rowsPerBlock) && y < picture->height; ++y) {
                GetBitmapRow(picture.get(), line.data(), y, picture->bytesPerLine);
                memcpy(block.data() + size_t(y - first) * packed, line.data(), packed);
            }
            ASSERT_EQ(CompressBuffer(block.data()), 1);
        }
        ASSERT_EQ(EndCompressBuffer(), 1);
        if (c.outputBytes < 100) {
            EXPECT_GT(out.calls, int32_t(out.bytes.size() / c.outputBytes) - 1);
        }
        const std::string file = SavedFolder() + "compressed_depth" + Num(i) + ".jpg";
        WriteBytes(file, out.bytes);
        Expected e = PixelsOf(picture.get(), Rows::Stored);
        if (e.kind == 1) {  // 16-bit gray: its high byte in each channel
            std::vector<uint8_t> rgb;
            for (size_t k = 1; k < e.pixels.size(); k += 2) rgb.insert(rgb.end(), 3, e.pixels[k]);
            e.pixels = rgb, e.kind = 0;
        }
        WriteExpected(file + ".ref", e);
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=45");
        ++i;
    }
}

// A thread that ends while its compressed stream runs leaves nothing that
// refuses a later thread: thread ids are handed out again, and a thread
// with the ended one's id starts and ends a stream of its own.
struct StreamThread {
    StreamThread(BitmapRecord* i, bool e) : image(i), end(e) {}
    BitmapRecord* image;
    bool end;
    int32_t result = 0;
    DWORD id = 0;
    Collected out;  // the stream's output, kept beyond the thread
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
};
DWORD WINAPI RunStream(void* raw) {
    auto* t = static_cast<StreamThread*>(raw);
    t->id = GetCurrentThreadId();
    t->result = StartCompressBuffer(t->image, &Collect, 40 * 3 * 16, uint32_t(t->buffer.size()), t->buffer.data(), 1, 0,
                                    &t->out, nullptr);
    if (t->result == 1 && t->end) t->result = EndCompressBuffer();
    return 0;
}

TEST(CompressedStream, AThreadThatEndsWithItsStreamRunningRefusesNoLaterThread) {
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 40, 20, 24), 1);
    StreamThread left(&described, false);
    HANDLE t = CreateThread(nullptr, 0, &RunStream, &left, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    ASSERT_EQ(left.result, 1);
    bool again = false;
    for (int i = 0; i < 5000 && !again; ++i) {
        StreamThread next(&described, true);
        HANDLE n = CreateThread(nullptr, 0, &RunStream, &next, 0, nullptr);
        ASSERT_NE(n, nullptr);
        WaitForSingleObject(n, INFINITE);
        CloseHandle(n);
        again = next.id == left.id;
        EXPECT_EQ(next.result, 1) << "thread " << next.id << (again ? ", the ended one's id" : "");
    }
    EXPECT_TRUE(again) << "no later thread had id " << left.id;
}

// The output callback of a running block calls the stream again: an end or
// another block from inside it is refused, and the stream goes on to a whole
// JPEG of the picture.
struct Reentering {
    Collected out;
    enum Call { End, Block, Start } call = End;
    BitmapRecord* picture = nullptr;
    std::vector<uint8_t> block;
    std::vector<uint8_t> other = std::vector<uint8_t>(4096);
    std::vector<int32_t> answers;  // what the nested calls answered
    bool feeding = false;          // the blocks are being fed
};
int32_t VORN_MODULE_API CallAgain(uint32_t handle, const uint8_t* buffer, uint32_t count, void* user) {
    auto* r = static_cast<Reentering*>(user);
    if (r->feeding && r->answers.size() < 3) {
        switch (r->call) {
            case Reentering::End: r->answers.push_back(EndCompressBuffer()); break;
            case Reentering::Block: r->answers.push_back(CompressBuffer(r->block.data())); break;
            case Reentering::Start: {
                Collected none;
                r->answers.push_back(StartCompressBuffer(r->picture, &Collect, uint32_t(r->block.size()), 4096,
                                                         r->other.data(), 1, 0, &none, nullptr));
                break;
            }
        }
    }
    return Collect(handle, buffer, count, &r->out);
}

TEST(CompressedStream, CallsFromInsideTheOutputCallbackAreRefusedAndTheStreamGoesOn) {
    const Reentering::Call calls[] = {Reentering::End, Reentering::Block, Reentering::Start};
    int i = 0;
    for (Reentering::Call call : calls) {
        SCOPED_TRACE(i);
        TestBitmap picture;
        ASSERT_EQ(MakePicture(picture.get(), {96, 64, 24, CO_BGR, 1, Picture::Gray, false}, uint32_t(90 + i)), 1);
        Reentering r;
        r.call = call;
        r.picture = picture.get();
        r.block.assign(96 * 3 * 16, 0x55);
        // A small output buffer: the callback runs inside the blocks.
        std::vector<uint8_t> buffer(256);
        ASSERT_EQ(StartCompressBuffer(picture.get(), &CallAgain, 96 * 3 * 16, uint32_t(buffer.size()), buffer.data(), 5,
                                      0, &r, nullptr),
                  1);
        const uint32_t running = GetFileThreadBlock()->compressStream;
        r.feeding = true;
        EXPECT_EQ(FeedPicture(picture.get(), 16), 1);
        r.feeding = false;
        EXPECT_EQ(GetFileThreadBlock()->compressStream, running);
        EXPECT_EQ(EndCompressBuffer(), 1);
        EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u);
        ASSERT_FALSE(r.answers.empty()) << "the callback never ran inside a block";
        for (int32_t a : r.answers) EXPECT_EQ(a, -13);
        const std::string file = SavedFolder() + "compressed_reentered" + Num(i) + ".jpg";
        WriteBytes(file, r.out.bytes);
        WriteExpected(file + ".ref", PixelsOf(picture.get(), Rows::Stored, Samples::Colour));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=35");
        ++i;
    }
}
