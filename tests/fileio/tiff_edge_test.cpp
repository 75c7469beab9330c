// TIFF and JPEG files that bend the rules: IFD chains that loop or end in a
// link to nowhere, and the layouts the format modules read by themselves.
// Each file is a corpus file (written by libtiff's tools or Pillow) changed
// in place here, checked against Pillow's pixels of the unchanged file.
#include "fileio/fileio_internal.h"
#include "load_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Offsets of the IFDs of a little-endian TIFF, and where the last one keeps its link.
std::vector<uint32_t> Ifds(const std::vector<uint8_t>& b, size_t* lastLink) {
    std::vector<uint32_t> ifds;
    size_t link = 4;
    for (uint32_t at = Le32(b, 4); at != 0 && ifds.size() < 64; at = Le32(b, link)) {
        ifds.push_back(at);
        link = at + 2 + 12u * (b[at] | b[at + 1] << 8);
    }
    *lastLink = link;
    return ifds;
}

// Loads a page as stored and answers the pixels that differ from the reference.
int32_t LoadPage(const std::string& file, int32_t page, const std::string& refName, int* bad) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = page;
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    info.structSize = 1140;
    TestBitmap bitmap;
    const int32_t rc = LoadBitmapFile(file.c_str(), bitmap.get(), 164, 0, 4, &options, &info);
    *bad = 0;
    if (rc != 1) return rc;
    Reference ref;
    EXPECT_TRUE(ReadReference(CorpusFile(refName), &ref)) << refName;
    DisplayedPixels pixels(bitmap.get());
    EXPECT_EQ(uint32_t(pixels.width()), ref.width);
    EXPECT_EQ(uint32_t(pixels.height()), ref.height);
    if (uint32_t(pixels.width()) != ref.width || uint32_t(pixels.height()) != ref.height) return *bad = 1, rc;
    for (uint32_t y = 0; y < ref.height; ++y)
        for (uint32_t x = 0; x < ref.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                if (pixels.At(int32_t(y), int32_t(x), int(c)) != ref.channel(y, x, c)) ++*bad;
    return rc;
}

int32_t PageCount(const std::string& file) {
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    return GetFileInformation(file.c_str(), &info, 1140, 0, &options) == 1 ? info.pageCount : -1;
}

// The last page's link pointing past the end, back to the first or second
// page, or at an IFD cut off by the end of the file: every page before it
// still counts and loads whole.
TEST(TiffPages, EveryPageBeforeABrokenLinkLoads) {
    const std::vector<uint8_t> whole = ReadBytes(CorpusFile("tif_3pages.tif"));
    ASSERT_GT(whole.size(), 16u);
    ASSERT_EQ(whole[0], 'I');
    size_t lastLink = 0;
    const std::vector<uint32_t> ifds = Ifds(whole, &lastLink);
    ASSERT_EQ(ifds.size(), 3u);
    const uint32_t size = uint32_t(whole.size());
    struct Case {
        const char* name;
        uint32_t link;
    } cases[] = {{"past the end", size + 1000},
                 {"just past the end", size + 2},
                 {"to page 1", ifds[0]},
                 {"to page 2", ifds[1]},
                 {"into the last bytes", size - 1}};
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = whole;
        PutLe32(b, lastLink, c.link);
        const std::string file = folder / "chain.tif";
        WriteBytes(file, b);
        EXPECT_EQ(PageCount(file), 3);
        for (int32_t page = 1; page <= 3; ++page) {
            SCOPED_TRACE(page);
            int bad = 0;
            EXPECT_EQ(LoadPage(file, page, "tif_3pages.tif.p" + std::to_string(page) + ".ref", &bad), 1);
            EXPECT_EQ(bad, 0);
        }
    }
}

// A little-endian TIFF of one strip, made here: entries of one SHORT or
// LONG value, and one array of SHORTs (tag `arrayTag`) placed after the data.
std::vector<uint8_t> SmallTiff(const std::vector<std::pair<uint16_t, uint32_t>>& values, uint16_t arrayTag,
                               const std::vector<uint16_t>& array, const std::vector<uint8_t>& strip) {
    const uint32_t entries = uint32_t(values.size()) + 3;  // the array, StripOffsets, StripByteCounts
    const uint32_t dataAt = 8, arrayAt = dataAt + uint32_t(strip.size() + 1) / 2 * 2;
    const uint32_t ifd = arrayAt + uint32_t(array.size()) * 2;
    std::vector<uint8_t> b(ifd + 2 + 12 * entries + 4, 0);
    b[0] = b[1] = 'I', b[2] = 42;
    PutLe32(b, 4, ifd);
    memcpy(&b[dataAt], strip.data(), strip.size());
    for (size_t i = 0; i < array.size(); ++i)
        b[arrayAt + 2 * i] = uint8_t(array[i]), b[arrayAt + 2 * i + 1] = uint8_t(array[i] >> 8);
    std::vector<std::pair<uint16_t, uint32_t>> all = values;
    all.push_back({273, dataAt});
    all.push_back({279, uint32_t(strip.size())});
    all.push_back({arrayTag, 0});
    std::sort(all.begin(), all.end());
    b[ifd] = uint8_t(entries);
    size_t at = ifd + 2;
    for (const auto& [tag, value] : all) {
        const bool isArray = tag == arrayTag,
                   isLong = tag == 273 || tag == 279 || tag == 256 || tag == 257 || tag == 278;
        b[at] = uint8_t(tag), b[at + 1] = uint8_t(tag >> 8);
        b[at + 2] = isLong && !isArray ? 4 : 3;
        PutLe32(b, at + 4, isArray ? uint32_t(array.size()) : 1);
        PutLe32(b, at + 8, isArray ? arrayAt : value);
        at += 12;
    }
    return b;
}

// 8-bit palette pages whose ColorMap holds fewer than 256 entries (as some
// writers store only the colours used), or more: the map's entries are the
// page's colours, in 16-bit and in 8-bit values, not a gray ramp.
TEST(TiffPalettes, AColorMapOfAnotherLengthGivesItsColours) {
    const uint32_t width = 21, height = 5;
    for (const uint32_t entries : {16u, 200u, 300u}) {
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(std::to_string(entries) + (wide ? " 16-bit values" : " 8-bit values"));
            std::vector<uint16_t> map(3 * entries);
            for (uint32_t i = 0; i < 3 * entries; ++i) {
                const uint32_t level = (i * 97 + 31) % 256;
                map[i] = uint16_t(wide ? level * 257 : level);
            }
            std::vector<uint8_t> strip(width * height);
            for (uint32_t i = 0; i < strip.size(); ++i) strip[i] = uint8_t((i * 7) % entries);
            const std::vector<uint8_t> file = SmallTiff(
                {{256, width}, {257, height}, {258, 8}, {259, 1}, {262, 3}, {277, 1}, {278, height}}, 320, map, strip);
            TempFolder folder;
            WriteBytes(folder / "short.tif", file);
            TestBitmap bitmap;
            ASSERT_EQ(LoadBitmapFile((folder / "short.tif").c_str(), bitmap.get(), 164, 0, 4, nullptr, nullptr), 1);
            ASSERT_EQ(bitmap->bitsPerPixel, 8);
            DisplayedPixels pixels(bitmap.get());
            int bad = 0;
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t index = strip[y * width + x];
                    for (uint32_t c = 0; c < 3; ++c) {
                        const uint32_t want = wide ? map[c * entries + index] >> 8 : map[c * entries + index];
                        if (pixels.At(int32_t(y), int32_t(x), int(c)) != want && ++bad <= 3)
                            ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": "
                                          << pixels.At(int32_t(y), int32_t(x), int(c)) << ", want " << want;
                    }
                }
            EXPECT_EQ(bad, 0);
        }
    }
}

// JPEG strips of four components (CMYK and YCCK) through the raw strip
// decoder, described in RGB and in BGR byte order: the page holds the
// colours Pillow decodes either way.
TEST(JpegInks, RawStripsOfInksKeepTheirColoursInEitherByteOrder) {
    for (const char* name : {"jpg_ycck.jpg", "jpg_cmyk.jpg"}) {
        const std::vector<uint8_t> jpeg = ReadBytes(CorpusFile(name));
        ASSERT_FALSE(jpeg.empty()) << name;
        Reference ref;
        ASSERT_TRUE(ReadReference(CorpusFile(std::string(name) + ".p1.ref"), &ref)) << name;
        for (uint32_t order : {0u, 1u}) {
            SCOPED_TRACE(std::string(name) + " byte order " + std::to_string(order));
            TestBitmap page;
            RawDecoderStart s;
            memset(&s, 0, sizeof s);
            s.structSize = sizeof s;
            s.bitmap = page.get();
            s.bitmapStructSize = 164;
            s.rawCode = 161;
            s.width = ref.width;
            s.height = ref.height;
            s.bitsPerPixel = 24;
            s.orientation = 1;
            s.byteOrder = order;
            s.colorOrder = CO_BGR;
            RawDecoderHandle h = nullptr;
            ASSERT_EQ(1, StartRawDecoder(&h, &s));
            RawStripRecord strip;
            memset(&strip, 0, sizeof strip);
            strip.structSize = sizeof strip;
            strip.data = jpeg.data();
            strip.byteCount = uint32_t(jpeg.size());
            strip.width = ref.width;
            strip.height = ref.height;
            EXPECT_EQ(1, DecodeRawStrip(h, &strip));
            EXPECT_EQ(1, EndRawDecoder(h));
            DisplayedPixels pixels(page.get());
            int bad = 0;
            for (uint32_t y = 0; y < ref.height; ++y)
                for (uint32_t x = 0; x < ref.width; ++x)
                    for (uint32_t c = 0; c < 3; ++c)
                        if (abs(int(pixels.At(int32_t(y), int32_t(x), int(c))) - int(ref.channel(y, x, c))) > 1 &&
                            ++bad <= 3)
                            ADD_FAILURE()
                                << "(" << x << ", " << y << ") channel " << c << ": "
                                << pixels.At(int32_t(y), int32_t(x), int(c)) << ", Pillow " << ref.channel(y, x, c);
            EXPECT_EQ(bad, 0);
        }
    }
}

// Gray pages of signed samples (SampleFormat 2): the samples load as stored
// with the bitmap marked signed (flag 0x200), as stored or turned, and at 8
// bits from 16 (the high byte keeps the sign); clamped, every negative sample
// is 0 and the others keep their values. Unsigned pages are not marked.
TEST(TiffSamples, SignedGraySamplesLoadMarkedSigned) {
    const int32_t samples[] = {-32768, -1, 0, 1, 32767, -300, 255, -256};
    const uint32_t width = 8, height = 2;
    struct Case {
        uint32_t bps, format, orientation;
        int32_t bits;  // asked
    } cases[] = {
        {16, 2, 1, 0}, {16, 2, 6, 0}, {16, 2, 1, 8}, {16, 1, 1, 0}, {8, 2, 1, 0}, {8, 2, 8, 0}, {8, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " bits, SampleFormat " + std::to_string(c.format) + ", Orientation " +
                     std::to_string(c.orientation) + ", asked " + std::to_string(c.bits));
        // Row 1 holds row 0's samples in reverse order.
        std::vector<int32_t> stored;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const int32_t v = samples[y ? width - 1 - x : x];
                stored.push_back(c.bps == 8 ? int32_t(int8_t(uint8_t(v))) : v);
            }
        std::vector<uint8_t> strip;
        for (int32_t v : stored) {
            strip.push_back(uint8_t(v));
            if (c.bps == 16) strip.push_back(uint8_t(uint32_t(v) >> 8));
        }
        const std::vector<uint8_t> file = SmallTiff({{256, width},
                                                     {257, height},
                                                     {258, c.bps},
                                                     {259, 1},
                                                     {262, 1},
                                                     {274, c.orientation},
                                                     {277, 1},
                                                     {278, height},
                                                     {339, c.format}},
                                                    65000, {0, 0, 0}, strip);
        TempFolder folder;
        WriteBytes(folder / "signed.tif", file);
        TestBitmap bitmap;
        ASSERT_EQ(LoadBitmapFile((folder / "signed.tif").c_str(), bitmap.get(), 164, c.bits, 3, nullptr, nullptr), 1);
        const bool isSigned = c.format == 2;
        EXPECT_EQ((bitmap->flags & BF_SIGNED) != 0, isSigned);
        const int32_t bits = c.bits ? c.bits : int32_t(c.bps);
        ASSERT_EQ(bitmap->bitsPerPixel, bits);
        ASSERT_EQ(ClampSignedBitmap(bitmap.get()), 1);
        EXPECT_FALSE(bitmap->flags & BF_SIGNED);
        DisplayedPixels pixels(bitmap.get());
        ASSERT_EQ(uint32_t(pixels.width() * pixels.height()), width * height);
        int bad = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Where the stored pixel (x, y) is displayed.
                uint32_t row = y, column = x;
                if (c.orientation == 6) row = x, column = height - 1 - y;
                if (c.orientation == 8) row = width - 1 - x, column = y;
                int32_t v = stored[y * width + x];
                if (bits == 8 && c.bps == 16) v = v >> 8;  // arithmetic: the signed high byte
                int32_t want = isSigned && v < 0 ? 0 : v;
                if (!isSigned) want = c.bps == 16 && bits == 16 ? int32_t(uint16_t(v)) : int32_t(uint8_t(v));
                const int32_t got = int32_t(pixels.At(int32_t(row), int32_t(column), 0));
                if (got != want && ++bad <= 3)
                    ADD_FAILURE() << "stored (" << x << ", " << y << "): " << got << ", want " << want;
            }
        EXPECT_EQ(bad, 0);
    }
}

}  // namespace
