// Files whose fields contradict each other or the file: the probe answers the
// bad-file code (-9) for them, and still describes a file that is merely
// truncated, as other readers do. The crafted files start from fixtures
// written by tools (or from a minimal TIFF built here) with one field changed.
#include "support.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FixtureBytes(const char* name) {
    const std::string text = ReadText(Fixture(name));
    return Bytes(text.begin(), text.end());
}

void Put16(Bytes& b, size_t at, uint32_t v) {
    const uint16_t le = uint16_t(v);
    if (at + 2 <= b.size()) memcpy(b.data() + at, &le, 2);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    if (at + 4 <= b.size()) memcpy(b.data() + at, &v, 4);
}

// A little-endian TIFF of one strip: width x height, `samples` samples of
// `bits` bits, the given compression and photometric interpretation. The
// strip follows the directory; `stripBytes` of it are written.
Bytes Tiff(uint32_t width, uint32_t height, uint32_t samples, uint32_t bits, uint32_t compression, uint32_t photometric,
           uint32_t stripBytes) {
    struct Tag {
        uint16_t id, type;
        uint32_t count, value;
    };
    const uint32_t kTags = 10, ifd = 8, bitsAt = ifd + 2 + 12 * kTags + 4;
    const uint32_t stripAt = bitsAt + 2 * samples;
    const uint64_t rowBits = uint64_t(width) * samples * bits;
    const uint32_t fullStrip = uint32_t((rowBits + 7) / 8 * height);
    const Tag tags[kTags] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, samples, samples <= 2 ? (samples == 1 ? bits : bits | bits << 16) : bitsAt},
        {259, 3, 1, compression},
        {262, 3, 1, photometric},
        {273, 4, 1, stripAt},
        {277, 3, 1, samples},
        {278, 4, 1, height},
        {279, 4, 1, fullStrip},
        {284, 3, 1, 1},
    };
    Bytes f(stripAt + stripBytes, 0);
    f[0] = f[1] = 'I';
    Put16(f, 2, 42);
    Put32(f, 4, ifd);
    Put16(f, ifd, kTags);
    for (uint32_t i = 0; i < kTags; ++i) {
        const size_t at = ifd + 2 + 12 * i;
        Put16(f, at, tags[i].id);
        Put16(f, at + 2, tags[i].type);
        Put32(f, at + 4, tags[i].count);
        Put32(f, at + 8, tags[i].value);
    }
    for (uint32_t s = 0; s < samples; ++s) Put16(f, bitsAt + 2 * s, bits);
    for (uint32_t k = 0; k < stripBytes; ++k) f[stripAt + k] = uint8_t(k * 37);
    return f;
}

Bytes Cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

Bytes WithField16(Bytes b, size_t at, uint32_t v) {
    Put16(b, at, v);
    return b;
}

Bytes WithField32(Bytes b, size_t at, uint32_t v) {
    Put32(b, at, v);
    return b;
}

struct Case {
    const char* name;
    Bytes file;
    int32_t result;
    int32_t bits;  // when described
};

int32_t Describe(const Bytes& bytes, FileInfoRecord* info) {
    MemoryFiles files(bytes);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    return GetFileInformation("DUMMY", info, 1140, 1, &options);
}

}  // namespace

TEST(Contradictions, FieldsThatTheFileCannotHoldGiveTheBadFileAnswer) {
    const Bytes bmp = FixtureBytes("bmp_v3_24.bmp");   // ImageMagick, BI_RGB, 54-byte header
    const Bytes rle = FixtureBytes("bmp_v3_rle.bmp");  // ImageMagick, 8-bit RLE8 with its palette
    ASSERT_GT(bmp.size(), 200u);
    ASSERT_GT(rle.size(), 1100u);
    const uint32_t bmpSize = uint32_t(bmp.size());
    const Bytes pcx = FixtureBytes("pcx_8.pcx");  // ImageMagick, 8 bits, 40 pixels a line
    ASSERT_GT(pcx.size(), 900u);
    const std::vector<Case> cases = {
        // TIFF: depth and compression against each other.
        {"tiff 8-bit gray", Tiff(16, 4, 1, 8, 1, 1, 64), 1, 8},
        {"tiff RGBA of 16-bit samples: 64 bits", Tiff(4, 2, 4, 16, 1, 2, 64), 1, 64},
        {"tiff 9 samples of 8 bits: 72 bits", Tiff(4, 2, 9, 8, 1, 2, 72), -9, 0},
        {"tiff 14 samples of 8 bits: 112 bits", Tiff(4, 2, 14, 8, 1, 2, 112), -9, 0},
        {"tiff 16 samples of 8 bits: 128 bits", Tiff(4, 2, 16, 8, 1, 2, 128), -9, 0},
        {"tiff CCITT RLE on 1 bit", Tiff(16, 4, 1, 1, 2, 0, 8), 1, 1},
        {"tiff Group 4 on 1 bit", Tiff(16, 4, 1, 1, 4, 0, 8), 1, 1},
        {"tiff Group 4 on 8 bits", Tiff(16, 4, 1, 8, 4, 1, 64), -9, 0},
        {"tiff Group 3 on 2 bits", Tiff(16, 4, 1, 2, 3, 1, 16), -9, 0},
        {"tiff CCITT RLE word on 4 bits", Tiff(16, 4, 1, 4, 32771, 1, 32), -9, 0},
        {"tiff Group 4 on three 1-bit samples", Tiff(16, 4, 3, 1, 4, 2, 24), -9, 0},
        // Merely truncated: the directory is whole, the strip is cut.
        {"tiff cut inside its strip", Tiff(16, 4, 1, 8, 1, 1, 10), 1, 8},
        {"tiff cut before its strip", Tiff(16, 4, 1, 8, 1, 1, 0), 1, 8},
        // BMP: where the pixel data starts against the file.
        {"bmp as written", bmp, 1, 24},
        {"bmp data 4 GB past the end", WithField32(bmp, 10, 0xFFFFFF00u), -9, 0},
        {"bmp data just past the end", WithField32(bmp, 10, bmpSize + 1), -9, 0},
        {"bmp data at the end of a file saying it is longer",
         WithField32(WithField32(bmp, 10, bmpSize + 16), 2, bmpSize + 4096), 1, 24},
        {"bmp cut inside its pixels", Cut(bmp, bmpSize - 40), 1, 24},
        {"rle bmp cut inside its palette", Cut(rle, 300), 1, 8},
        // PCX: the bytes a plane of a scan line takes against the width.
        {"pcx as written", pcx, 1, 8},
        {"pcx lines of no bytes", WithField16(pcx, 66, 0), -9, 0},
        {"pcx lines a byte shorter than the width", WithField16(pcx, 66, 39), -9, 0},
        {"pcx lines longer than the width", WithField16(pcx, 66, 41), 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfoRecord info;
        const int32_t r = Describe(c.file, &info);
        EXPECT_EQ(r, c.result);
        if (r == 1) {
            EXPECT_EQ(info.bitsPerPixel, c.bits);
        }
    }
}

namespace {

struct RawDescription {
    int32_t code, bits;
};
RawDescription g_raw;

int32_t VORN_API DescribeRaw(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_raw.code;
    record->width = 64;
    record->height = 8;
    record->bitsPerPixel = g_raw.bits;
    return 1;
}

}  // namespace

// Headerless data described by the load-info callback: a bilevel compression
// on deeper pixels, or more than 64 bits a pixel, cannot be.
TEST(Contradictions, LoadInfoDescriptionsThatCannotBe) {
    const struct {
        int32_t code, bits, result;
    } rows[] = {
        {66, 1, 1},  {67, 1, 1},    {68, 1, 1},   {162, 1, 1},  {68, 8, -9},   {66, 2, -9},
        {67, 4, -9}, {162, 24, -9}, {156, 24, 1}, {156, 64, 1}, {156, 72, -9}, {153, 96, -9},
    };
    TempFolder folder;
    WriteBytes(folder / "strip.raw", Bytes(64, 0x55));
    LoadInfoCallback previous = SetLoadInfoCallback(&DescribeRaw, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << row.code << " bits " << row.bits);
        g_raw = {row.code, row.bits};
        FileInfoRecord info;
        LoadOptions options;
        InitLoadOptions(&options, 44);
        EXPECT_EQ(GetFileInformation((folder / "strip.raw").c_str(), &info, 1140, 1, &options), row.result);
        LoadInfoRecord record = {};
        record.rawCode = row.code;
        record.width = 64;
        record.height = 8;
        record.bitsPerPixel = row.bits;
        FileInfoRecord direct = {};
        EXPECT_EQ(FillInfoFromLoadInfo(record, &direct), row.result == 1);
    }
    SetLoadInfoCallback(previous, 0);
}
