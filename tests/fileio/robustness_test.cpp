// Damaged files: every module reads only what the file holds and ends.
#include "load_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

const char* const kFixtures[] = {
    "tif_rgb_lzw.tif",     "tif_rgb_packbits_mm.tif",
    "tif_3pages.tif",      "tif_bw_g4.tif",
    "bmp_v3_rle.bmp",      "bmp_v5_24.bmp",
    "bmp_os2.bmp",         "bmp_icon.ico",
    "pcx_24.pcx",          "pcx_2pages.dcx",
    "gif_3frames.gif",     "png_rgb.png",
    "png_palette.png",     "jpg_jfif.jpg",
    "jpg_progressive.jpg", "jpg_exif_orient6.jpg",
};

int32_t Describe(const std::vector<uint8_t>& bytes, int32_t page) {
    MemoryFiles files(bytes);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = page;
    FileInfoRecord info;
    const int32_t result = GetFileInformation("DUMMY", &info, 1140, 1, &options);
    if (result == 1) {
        // Whatever was described fits the record's own rules.
        EXPECT_GT(info.width, 0);
        EXPECT_GT(info.height, 0);
        EXPECT_GT(info.bitsPerPixel, 0);
    }
    return result;
}

TEST(DamagedFiles, CutAndCorruptedFixturesAreRefusedOrDescribed) {
    std::mt19937 random(1234);
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string text = ReadText(Fixture(name));
        const std::vector<uint8_t> whole(text.begin(), text.end());
        ASSERT_FALSE(whole.empty());
        for (size_t cut = 0; cut < whole.size(); cut += cut < 64 ? 1 : 1 + whole.size() / 24) {
            const int32_t r = Describe(std::vector<uint8_t>(whole.begin(), whole.begin() + cut), 1);
            EXPECT_TRUE(r == 1 || r == -9) << "cut at " << cut << ": " << r;
        }
        for (int round = 0; round < 24; ++round) {
            std::vector<uint8_t> damaged = whole;
            for (int k = 0; k < 6; ++k) damaged[8 + random() % (damaged.size() - 8)] = uint8_t(random());
            const int32_t r = Describe(damaged, 1 + round % 3);
            EXPECT_TRUE(r == 1 || r == -9) << "round " << round << ": " << r;
        }
    }
}

// Headers whose palette fields say more than the pixels can index.
std::vector<uint8_t> BmpWithColoursUsed(uint16_t bits, uint32_t coloursUsed) {
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    const uint32_t header[] = {40, 2, 2};
    memcpy(&b[14], header, sizeof header);
    b[26] = 1;
    memcpy(&b[28], &bits, 2);
    memcpy(&b[46], &coloursUsed, 4);
    return b;
}

// A 4 by 4 PNG whose PLTE chunk holds paletteBytes bytes (complete, with its
// CRC, and an image data chunk after it), or only claims them when `complete`
// is false.
std::vector<uint8_t> PngWithPalette(uint8_t depth, uint8_t type, uint32_t paletteBytes, bool complete = true) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    auto chunk = [&b](const char* name, const std::vector<uint8_t>& data, uint32_t length) {
        const uint8_t head[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                 uint8_t(name[0]),      uint8_t(name[1]),      uint8_t(name[2]),     uint8_t(name[3])};
        b.insert(b.end(), head, head + 8);
        b.insert(b.end(), data.begin(), data.end());
        std::vector<uint8_t> crced(head + 4, head + 8);
        crced.insert(crced.end(), data.begin(), data.end());
        const uint32_t crc = Crc32(crced.data(), crced.size());
        const uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        b.insert(b.end(), tail, tail + 4);
    };
    chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 4, depth, type, 0, 0, 0}, 13);
    if (!complete) {
        const uint8_t head[8] = {uint8_t(paletteBytes >> 24),
                                 uint8_t(paletteBytes >> 16),
                                 uint8_t(paletteBytes >> 8),
                                 uint8_t(paletteBytes),
                                 'P',
                                 'L',
                                 'T',
                                 'E'};
        b.insert(b.end(), head, head + 8);
        return b;
    }
    chunk("PLTE", std::vector<uint8_t>(paletteBytes, 0x80), paletteBytes);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 8);
    chunk("IEND", {}, 0);
    return b;
}

// A 4 by 4 palette TIFF, complete (strip and, up to 16 bits, colour map).
std::vector<uint8_t> PaletteTiff(uint16_t bitsPerSample) {
    const uint32_t stripBytes = 4 * ((4u * bitsPerSample + 7) / 8);
    const uint32_t mapEntries = bitsPerSample <= 16 ? 3u << bitsPerSample : 0;
    const uint32_t count = mapEntries ? 10 : 9;
    const uint32_t strip = 8 + 2 + count * 12 + 4, map = strip + stripBytes;
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, uint8_t(count), 0};
    auto entry = [&b](uint16_t tag, uint16_t type, uint32_t n, uint32_t value) {
        const uint8_t e[12] = {uint8_t(tag),   uint8_t(tag >> 8),   uint8_t(type),        0,
                               uint8_t(n),     uint8_t(n >> 8),     uint8_t(n >> 16),     uint8_t(n >> 24),
                               uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        b.insert(b.end(), e, e + 12);
    };
    entry(256, 3, 1, 4);
    entry(257, 3, 1, 4);
    entry(258, 3, 1, bitsPerSample);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 3);
    entry(273, 4, 1, strip);
    entry(277, 3, 1, 1);
    entry(278, 3, 1, 4);
    entry(279, 4, 1, stripBytes);
    if (mapEntries) entry(320, 3, mapEntries, map);
    b.resize(b.size() + 4, 0);
    b.resize(size_t(map) + 2 * mapEntries, 0x40);
    return b;
}

TEST(DamagedFiles, PaletteCountsStayWithinWhatThePixelsIndex) {
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t bits;
        uint32_t paletteColors;
        int32_t result = 1;
    };
    const Row rows[] = {
        {"BMP 8 bits, 4096 colours used", BmpWithColoursUsed(8, 4096), 8, 256},
        {"BMP 24 bits, 100 colours used", BmpWithColoursUsed(24, 100), 24, 100},
        {"BMP 24 bits, 0xFFFFFFFF colours used", BmpWithColoursUsed(24, 0xFFFFFFFF), 24, 0},
        {"BMP 32 bits, 257 colours used", BmpWithColoursUsed(32, 257), 32, 0},
        // libpng refuses a palette of more than 256 entries in a palette image,
        // drops one in an RGB image, and keeps no more than the pixels index.
        {"PNG 8-bit palette of 1000 entries", PngWithPalette(8, 3, 3000), 0, 0, -9},
        {"PNG 2-bit palette of 10 entries", PngWithPalette(2, 3, 30), 2, 4},
        {"PNG 8-bit palette of 200 entries", PngWithPalette(8, 3, 600), 8, 200},
        {"PNG RGB with a suggested palette of 1000 entries", PngWithPalette(8, 2, 3000), 24, 0},
        {"PNG RGB with a suggested palette of 100 entries", PngWithPalette(8, 2, 300), 24, 100},
        {"PNG RGB claiming a palette of 0x55555555 entries", PngWithPalette(8, 2, 0xFFFFFFFF, false), 0, 0, -9},
        {"PNG 2-bit palette cut short", PngWithPalette(2, 3, 30, false), 0, 0, -9},
        {"TIFF palette of 8 bits", PaletteTiff(8), 8, 256},
        {"TIFF palette of 4 bits", PaletteTiff(4), 4, 16},
        // Read through libtiff's RGBA interface: RGB pixels, no palette.
        {"TIFF palette of 16 bits", PaletteTiff(16), 24, 0},
    };
    // Palettes of more than 16 bits have no colour map libtiff reads.
    for (uint16_t bits : {24, 32}) {
        MemoryFiles files(PaletteTiff(bits));
        FileInfoRecord info;
        LoadOptions defaults;
        InitLoadOptions(&defaults, 44);
        EXPECT_EQ(GetFileInformation("DUMMY", &info, 1140, 1, &defaults), -9) << bits;
    }
    LoadOptions options;
    InitLoadOptions(&options, 44);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MemoryFiles files(row.bytes);
        FileInfoRecord info;
        ASSERT_EQ(GetFileInformation("DUMMY", &info, 1140, 1, &options), row.result);
        if (row.result != 1) continue;
        EXPECT_EQ(info.bitsPerPixel, row.bits);
        EXPECT_EQ(info.paletteColors, row.paletteColors);
    }
}

// Group 4 bits, most significant first.
class BitWriter {
public:
    void Put(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((code >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// A page whose lines alternate colour at every pixel: the first line in
// horizontal mode (white 1, black 1), each further line one V0 code per change.
std::vector<uint8_t> DenseG4Page(uint32_t width, uint32_t lines) {
    BitWriter w;
    for (uint32_t x = 0; x < width; x += 2) {
        w.Put(0x1, 3);  // horizontal
        w.Put(0x7, 6);  // white run 1
        w.Put(0x2, 3);  // black run 1
    }
    for (uint32_t y = 1; y < lines; ++y)
        for (uint32_t x = 0; x < width; ++x) w.Put(0x1, 1);  // V0
    return w.bytes();
}

class FaxData : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetLoadInfoCallback(&DescribeFax, 0); }
    void TearDown() override { SetLoadInfoCallback(previous_, 0); }
    // The height the FAX module measures, or the probe's failure.
    static int32_t Lines(const std::vector<uint8_t>& data, int32_t code) {
        g_faxCode = code;
        MemoryFiles files(data);
        FileInfoRecord info;
        LoadOptions options;
        InitLoadOptions(&options, 44);
        const int32_t rc = GetFileInformation("DUMMY", &info, 1140, 1, &options);
        return rc == 1 ? info.height : rc;
    }
    LoadInfoCallback previous_ = nullptr;
};

TEST_F(FaxData, NoiseEndsAndZerosHoldNoLine) {
    std::mt19937 random(99);
    for (size_t size : {1u, 2u, 7u, 64u, 1000u, 20000u}) {
        std::vector<uint8_t> noise(size);
        for (auto& b : noise) b = uint8_t(random());
        for (int32_t code : {66, 67, 68}) {
            const int32_t lines = Lines(noise, code);
            EXPECT_TRUE(lines == -9 || (lines > 0 && uint64_t(lines) <= size * 8)) << size << " " << code;
        }
    }
    // Zeros only: no line, no endless search for an end-of-line code.
    EXPECT_EQ(Lines(std::vector<uint8_t>(4096, 0), 66), -9);
    // An all-white Group 4 page: one V0 code per line.
    EXPECT_EQ(Lines(std::vector<uint8_t>(25, 0xFF), 68), 200);
}

TEST_F(FaxData, DensePagesDecodeEveryChange) {
    const uint32_t width = 1728, lines = 300;
    const std::vector<uint8_t> page = DenseG4Page(width, lines);
    EXPECT_EQ(Lines(page, 68), int32_t(lines));
    g_faxCode = 68;
    MemoryFiles files(page);
    BitmapRecord bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    ASSERT_EQ(LoadBitmapFile("DUMMY", &bitmap, 164, 0, 1, nullptr, nullptr), 1);
    ASSERT_EQ(bitmap.height, int32_t(lines));
    ASSERT_EQ(bitmap.bitsPerPixel, 1);
    // Every line: white, black, white, ... from pixel 0; white is entry 0.
    EXPECT_EQ(bitmap.palette[0].rgbRed, 255);
    std::vector<uint8_t> line(bitmap.bytesPerLine);
    int bad = 0;
    for (int32_t y = 0; y < bitmap.height; ++y) {
        GetBitmapRow(&bitmap, line.data(), y, bitmap.bytesPerLine);
        for (uint32_t x = 0; x < width / 8; ++x) bad += line[x] != 0x55;
    }
    EXPECT_EQ(bad, 0);
    FreeBitmap(&bitmap);
}

TEST_F(FaxData, LinesWithMoreChangesThanPixelsAreBadData) {
    // Group 3 one-dimensional runs of length 0, white and black in turn after
    // an end-of-line code: they never advance along the line.
    BitWriter zeroRuns;
    zeroRuns.Put(0x001, 12);  // EOL
    for (int k = 0; k < 20000; ++k) {
        zeroRuns.Put(0x35, 8);   // white 0
        zeroRuns.Put(0x37, 10);  // black 0
    }
    EXPECT_EQ(Lines(zeroRuns.bytes(), 66), -9);
    // A line that starts black has one change at 0 and is not refused.
    BitWriter black;
    black.Put(0x001, 12);  // EOL
    black.Put(0x35, 8);    // white 0
    black.Put(0x65, 13);   // black makeup 1728
    black.Put(0x37, 10);   // black 0
    black.Put(0x001, 12);  // EOL
    EXPECT_EQ(Lines(black.bytes(), 66), 1);
}

// Fax data that says it is 60 MB long: its size is claimed by the end
// position, its bytes are few.
class ClaimedSizeFile {
public:
    explicit ClaimedSizeFile(uint32_t claimed) : claimed_(claimed) {
        open_ = &Open;
        read_ = &Read;
        seek_ = &Seek;
        close_ = &Close;
        Exchange();
    }
    ~ClaimedSizeFile() { Exchange(); }
    ClaimedSizeFile(const ClaimedSizeFile&) = delete;
    ClaimedSizeFile& operator=(const ClaimedSizeFile&) = delete;

private:
    void Exchange() {
        ExchangeFileRoutines(&open_, &read_, nullptr, &seek_, &close_, &data_[0], &data_[1], nullptr, &data_[2],
                             &data_[3]);
    }
    static int32_t VORN_API Open(const char*, uint32_t, uint32_t, void*) { return 5; }
    static int32_t VORN_API Read(int32_t, void* buffer, uint32_t count, void*) {
        memset(buffer, 0, count < 16 ? count : 16);
        return count < 16 ? int32_t(count) : 16;
    }
    static uint32_t VORN_API Seek(int32_t, int32_t offset, uint32_t origin, void* self) {
        return origin == 2 ? static_cast<ClaimedSizeFile*>(self)->claimed_ : uint32_t(offset);
    }
    static int32_t VORN_API Close(int32_t, void*) { return 0; }
    uint32_t claimed_;
    FileOpenRoutine open_;
    FileReadRoutine read_;
    FileSeekRoutine seek_;
    FileCloseRoutine close_;
    void* data_[4] = {this, this, this, this};
};

// Takes every free stretch of address space of 4 MB or more while alive, so
// that no large block can be had.
class AddressSpaceHog {
public:
    AddressSpaceHog() {
        for (SIZE_T size = SIZE_T(1) << 30; size >= (SIZE_T(4) << 20); size /= 2)
            while (void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) taken_.push_back(p);
    }
    ~AddressSpaceHog() {
        for (void* p : taken_) VirtualFree(p, 0, MEM_RELEASE);
    }
    AddressSpaceHog(const AddressSpaceHog&) = delete;
    AddressSpaceHog& operator=(const AddressSpaceHog&) = delete;

private:
    std::vector<void*> taken_;
};

int32_t VORN_API DescribeAsFax(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = 68;
    record->width = 1728;
    record->height = -1;
    record->bitsPerPixel = 1;
    return 1;
}

// The scans of a progressive JPEG: [start, end) of each SOS segment with its
// entropy-coded data.
std::vector<std::pair<size_t, size_t>> JpegScans(const std::vector<uint8_t>& d) {
    std::vector<std::pair<size_t, size_t>> scans;
    size_t i = 2;
    while (i + 4 <= d.size() && d[i] == 0xFF && d[i + 1] != 0xD9) {
        const size_t length = size_t(d[i + 2]) << 8 | d[i + 3];
        if (d[i + 1] != 0xDA) {
            i += 2 + length;
            continue;
        }
        size_t j = i + 2 + length;
        while (j + 1 < d.size() && !(d[j] == 0xFF && d[j + 1] != 0 && (d[j + 1] < 0xD0 || d[j + 1] > 0xD7))) ++j;
        scans.emplace_back(i, j);
        i = j;
    }
    return scans;
}

// Every scan of a progressive JPEG is a pass over the whole image: a small
// file repeating one scan thousands of times would keep a load busy for
// minutes on a large image. A file of more scans than any encoder writes is
// refused; a few repeated scans still load.
TEST(DamagedFiles, ProgressiveJpegsOfCountlessScansAreRefused) {
    const std::vector<uint8_t> whole = ReadBytes(Fixture("jpg_progressive.jpg"));
    const auto scans = JpegScans(whole);
    ASSERT_EQ(scans.size(), 10u);  // as Pillow wrote it
    const auto last = scans.back();
    TempFolder folder;
    for (const int extra : {0, 5, 600}) {
        SCOPED_TRACE(extra);
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + last.second);
        for (int k = 0; k < extra; ++k)
            bytes.insert(bytes.end(), whole.begin() + last.first, whole.begin() + last.second);
        bytes.insert(bytes.end(), whole.begin() + last.second, whole.end());
        const std::string path = folder / "scans.jpg";
        WriteBytes(path, bytes);
        FileInfoRecord info;
        ASSERT_EQ(GetFileInformation(path.c_str(), &info, 1140, 1, nullptr), 1);
        BitmapRecord bitmap;
        memset(&bitmap, 0, sizeof bitmap);
        EXPECT_EQ(LoadBitmapFile(path.c_str(), &bitmap, 164, 0, 1, nullptr, nullptr), extra < 100 ? 1 : -9);
        FreeBitmap(&bitmap);
    }
}

// The rows of a load from memory whose reads fail from read `failingRead`
// on (0: never); empty unless the load answers 1.
std::vector<uint8_t> LoadedRows(MemoryFiles& files, const std::vector<uint8_t>& bytes, uint32_t failingRead,
                                int32_t* result) {
    files.Set(bytes, failingRead);
    BitmapRecord bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    *result = LoadBitmapFile("DUMMY", &bitmap, 164, 0, 1, nullptr, nullptr);
    std::vector<uint8_t> rows;
    if (*result == 1) {
        rows.resize(size_t(bitmap.bytesPerLine) * bitmap.height);
        for (int32_t y = 0; y < bitmap.height; ++y)
            GetBitmapRow(&bitmap, rows.data() + size_t(y) * bitmap.bytesPerLine, y, bitmap.bytesPerLine);
        FreeBitmap(&bitmap);
    }
    return rows;
}

// A disk that fails part way through a load: the load either fails or
// answers with every row as a sound disk gives it.
TEST(DamagedFiles, AReadFailureIsNotASuccessfulLoad) {
    // A JPEG and a PCX of noise, larger than one read of the module.
    TempFolder folder;
    const std::string noise = folder / "noise.jpg", noisePcx = folder / "noise.pcx";
    {
        BitmapRecord image;
        memset(&image, 0, sizeof image);
        ASSERT_EQ(CreateBitmap(&image, 164, BMT_CONVENTIONAL, 512, 512, 24, CO_BGR, nullptr, 1, nullptr, 0), 1);
        std::vector<uint8_t> line(image.bytesPerLine);
        uint32_t seed = 7;
        for (int32_t y = 0; y < 512; ++y) {
            for (auto& v : line) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
            PutBitmapRow(&image, line.data(), y, image.bytesPerLine);
        }
        ASSERT_EQ(SaveFile(noise.c_str(), &image, 10, 24, 0, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(SaveFile(noisePcx.c_str(), &image, 1, 24, 0, 0, nullptr, nullptr, nullptr), 1);
        FreeBitmap(&image);
    }
    for (const std::string& name : {Fixture("jpg_progressive.jpg"), noise, noisePcx}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadBytes(name);
        MemoryFiles files;
        int32_t result = 0;
        const std::vector<uint8_t> sound = LoadedRows(files, bytes, 0, &result);
        ASSERT_EQ(result, 1);
        int failures = 0;
        for (uint32_t k = 1; k < 40; ++k) {
            const std::vector<uint8_t> rows = LoadedRows(files, bytes, k, &result);
            if (result != 1) {
                ++failures;
                continue;
            }
            EXPECT_TRUE(rows == sound) << "reads failing from read " << k << " answered 1 with other rows";
        }
        EXPECT_GT(failures, 0);
    }
}

TEST(DamagedFiles, AModuleOutOfMemoryAnswersAndDoesNotThrow) {
    LoadInfoCallback previous = SetLoadInfoCallback(&DescribeAsFax, 0);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    FileInfoRecord info;
    int32_t result;
    {
        ClaimedSizeFile file(60u << 20);
        AddressSpaceHog hog;
        result = GetFileInformation("DUMMY", &info, 1140, 1, &options);
    }
    SetLoadInfoCallback(previous, 0);
    // The fax module could not hold the data: nothing describes the file.
    EXPECT_EQ(result, -9);
}

// A PCX whose run-length data ends part way through a line: the whole lines
// before the cut keep their pixels, the cut line keeps the bytes it got, and
// every pixel after is index 0 (or black), in one plane and in several.
TEST(DamagedFiles, CutPcxKeepsTheRowsItHoldsAndZerosTheRest) {
    struct Case {
        uint32_t bits, planes, width, lineBytes;
    };
    const Case cases[] = {{1, 3, 21, 4}, {1, 4, 13, 2}, {1, 2, 9, 2}, {8, 3, 7, 8}, {4, 1, 5, 4}};
    const uint32_t height = 9;
    for (const Case& c : cases) {
        const uint32_t scan = c.lineBytes * c.planes;
        std::mt19937 random(c.bits * 100 + c.planes);
        std::vector<uint8_t> decoded(size_t(scan) * height);
        for (uint8_t& v : decoded) v = uint8_t(random());
        std::vector<uint8_t> file(128, 0);
        file[0] = 0x0A, file[1] = 5, file[2] = 1, file[3] = uint8_t(c.bits);
        file[8] = uint8_t(c.width - 1), file[10] = uint8_t(height - 1);
        for (uint32_t i = 0; i < 48; ++i) file[16 + i] = uint8_t(i * 5 + 3);
        file[65] = uint8_t(c.planes), file[66] = uint8_t(c.lineBytes), file[68] = 1;
        // Each byte coded alone: values of 0xC0 and up as a run of one. The
        // decoded bytes that lie before each coded offset.
        std::vector<size_t> before;
        for (size_t i = 0; i < decoded.size(); ++i) {
            before.push_back(i);
            if (decoded[i] >= 0xC0) {
                file.push_back(0xC1);
                before.push_back(i);  // a run marker whose value is cut off gives nothing
            }
            file.push_back(decoded[i]);
        }
        for (const size_t cut : {size_t(3 * scan + scan / 2), size_t(5 * scan + 1)}) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits x " << c.planes << " planes, cut " << cut);
            size_t at = 0;  // the coded offset of the decoded byte `cut`
            while (at < before.size() && before[at] < cut) ++at;
            std::vector<uint8_t> cutFile(file.begin(), file.begin() + 128 + at);
            if (cut % 2 && decoded[cut] < 0xC0) cutFile.push_back(0xC5);  // and a marker without its value
            std::vector<uint8_t> got = decoded;
            std::fill(got.begin() + cut, got.end(), 0);
            MemoryFiles files(cutFile);
            TestBitmap b;
            ASSERT_EQ(LoadBitmapFile("DUMMY", b.get(), 164, 24, 1, nullptr, nullptr), 1);
            ASSERT_EQ(b->width, int32_t(c.width));
            ASSERT_EQ(b->height, int32_t(height));
            const DisplayedPixels pixels(b.get());
            int32_t wrong = 0;
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < c.width; ++x) {
                    const uint8_t* line = &got[size_t(y) * scan];
                    uint8_t want[3];
                    if (c.bits == 8) {
                        for (int k = 0; k < 3; ++k) want[k] = line[k * c.lineBytes + x];
                    } else {
                        uint32_t index = 0;
                        if (c.planes == 1) {
                            index = (line[x * c.bits / 8] >> (8 - c.bits - x * c.bits % 8)) & ((1u << c.bits) - 1);
                        } else {
                            for (uint32_t p = 0; p < c.planes; ++p)
                                index |= uint32_t((line[p * c.lineBytes + x / 8] >> (7 - x % 8)) & 1) << p;
                        }
                        for (int k = 0; k < 3; ++k) want[k] = uint8_t(index * 15 + k * 5 + 3);
                    }
                    for (int k = 0; k < 3; ++k)
                        if (pixels.At(int32_t(y), int32_t(x), k) != want[k] && wrong++ < 5)
                            ADD_FAILURE() << "row " << y << " pixel " << x << " channel " << k << ": "
                                          << pixels.At(int32_t(y), int32_t(x), k) << " for " << int(want[k]);
                }
        }
    }
}

}  // namespace
