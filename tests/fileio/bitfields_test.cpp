// Bit-field BMPs and rows of zeros: seeded files of every field width at
// random places, odd widths, rows of zeros among the data and files cut short
// (lines past the data are zeros), loaded in two colour orders and checked
// pixel by pixel against a model of the scaling written here; palette files
// whose index 0 is a colour, with rows of zeros among theirs, against their
// palette.
#include "load_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using namespace vorn::fileio::test;

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { Put16(b, at, v), Put16(b, at + 2, v >> 16); }

// A bottom-up BMP of `lines` stored lines of `rowBytes` bytes each (padded
// here to 4), after a header of `extra` bytes (masks or a palette).
std::vector<uint8_t> Bmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                         const std::vector<uint8_t>& extra, const std::vector<uint8_t>& pixels, uint32_t colours = 0) {
    const size_t at = 14 + 40 + extra.size();
    std::vector<uint8_t> b(at, 0);
    b[0] = 'B', b[1] = 'M';
    Put32(b, 2, uint32_t(at + pixels.size()));
    Put32(b, 10, uint32_t(at));
    Put32(b, 14, 40);
    Put32(b, 18, uint32_t(width));
    Put32(b, 22, uint32_t(height));
    Put16(b, 26, 1);
    Put16(b, 28, bits);
    Put32(b, 30, compression);
    Put32(b, 46, colours);
    std::copy(extra.begin(), extra.end(), b.begin() + 54);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// The model: a field's value scaled to 0..255, v * 255 / largest truncated,
// the top 8 bits of a field wider than 8.
uint8_t Scaled(uint32_t pixel, uint32_t mask) {
    uint32_t shift = 0, width = 0;
    while (!((mask >> shift) & 1)) ++shift;
    while (shift + width < 32 && ((mask >> (shift + width)) & 1)) ++width;
    const uint64_t v = (uint64_t(pixel) & mask) >> shift;
    return width > 8 ? uint8_t(v >> (width - 8)) : uint8_t(v * 255 / ((uint64_t(1) << width) - 1));
}

uint32_t Mask(uint32_t width, uint32_t shift) { return uint32_t(((uint64_t(1) << width) - 1) << shift); }

// While it lives, new pages are held in tiles on disk: the layer then takes
// the rows through its line buffer rather than converting them in place.
struct PagesOnDisk {
    int32_t reserve = 0, ceiling = 0, tile = 0, tiles = 0, view = 0;
    PagesOnDisk() {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        EXPECT_EQ(SetMemoryThresholds(-100, 0, 1, 0, 0, 1 | 4), 1);
    }
    ~PagesOnDisk() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
};

// Loads `bytes` at 24 bits in ColorOrder `order`, into memory and into tiles
// on disk, and compares every pixel of every stored line with `want` (B, G, R
// a pixel, line by line as stored).
void ExpectPixelsIn(bool disk, const std::vector<uint8_t>& bytes, int32_t width, int32_t height, int32_t order,
                    const std::vector<uint8_t>& want) {
    SCOPED_TRACE(disk ? "tiles on disk" : "in memory");
    MemoryFiles files(bytes);
    TestBitmap b;
    {
        std::unique_ptr<PagesOnDisk> onDisk(disk ? new PagesOnDisk : nullptr);
        ASSERT_EQ(LoadBitmapFile("DUMMY", b.get(), 164, 24, order, nullptr, nullptr), 1);
    }
    ASSERT_EQ(b->width, width);
    ASSERT_EQ(b->height, height);
    ASSERT_EQ(b->bitsPerPixel, 24);
    const bool rgb = b->colorOrder == CO_RGB;
    std::vector<uint8_t> line(b->bytesPerLine);
    int32_t wrong = 0;
    for (int32_t y = 0; y < height && wrong < 5; ++y) {
        ASSERT_EQ(GetBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint8_t expected = want[(size_t(y) * width + x) * 3 + (rgb ? 2 - c : c)];
                if (line[size_t(x) * 3 + c] != expected && wrong++ < 5)
                    ADD_FAILURE() << "line " << y << " pixel " << x << " channel " << c << ": "
                                  << int(line[size_t(x) * 3 + c]) << ", want " << int(expected);
            }
    }
}
void ExpectPixels(const std::vector<uint8_t>& bytes, int32_t width, int32_t height, int32_t order,
                  const std::vector<uint8_t>& want, bool alsoOnDisk = true) {
    for (bool disk : {false, true})
        if (!disk || alsoOnDisk) ExpectPixelsIn(disk, bytes, width, height, order, want);
}

// Every field width of 16- and 32-bit pixels, in turn for each of red, green
// and blue, at a random place, the other two fields random; odd widths,
// heights across more than one band of lines, a fifth of the lines zeros,
// and most files cut short at a random byte; one file in eight also into
// tiles on disk.
TEST(BmpBitFields, EveryFieldWidthScalesAsTheModel) {
    std::mt19937 random(20261230);
    const int32_t widths[] = {1, 3, 5, 7, 13, 31};
    int32_t files = 0;
    for (uint16_t bits : {uint16_t(16), uint16_t(32)}) {
        for (uint32_t field = 1; field <= bits; ++field) {
            for (int channel = 0; channel < 3; ++channel) {
                uint32_t masks[3];
                for (int k = 0; k < 3; ++k) {
                    const uint32_t w = k == channel ? field : 1 + random() % bits;
                    masks[k] = Mask(w, random() % (bits - w + 1));
                }
                if (bits == 16 && masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) continue;
                if (bits == 32 && masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF) continue;
                const int32_t width = widths[random() % 6], height = 1 + int32_t(random() % 150);
                const uint32_t stride = (uint32_t(width) * bits / 8 + 3) & ~3u;
                std::vector<uint8_t> pixels(size_t(stride) * height, 0);
                std::vector<uint8_t> want(size_t(width) * height * 3, 0);
                const bool cut = random() % 4 != 0;
                const size_t kept = cut ? random() % (pixels.size() + 1) : pixels.size();
                for (int32_t y = 0; y < height; ++y) {
                    if (random() % 5 == 0) continue;  // a line of zeros
                    for (int32_t x = 0; x < width; ++x) {
                        const size_t at = size_t(y) * stride + size_t(x) * bits / 8;
                        uint32_t p = random();
                        if (bits == 16) {
                            p &= 0xFFFF;
                            Put16(pixels, at, p);
                        } else {
                            Put32(pixels, at, p);
                        }
                        // Bytes past the cut read as zeros.
                        uint32_t seen = 0;
                        for (uint32_t k = 0; k < bits / 8u; ++k)
                            if (at + k < kept) seen |= uint32_t(pixels[at + k]) << (8 * k);
                        uint8_t* w = &want[(size_t(y) * width + x) * 3];
                        w[0] = Scaled(seen, masks[2]), w[1] = Scaled(seen, masks[1]), w[2] = Scaled(seen, masks[0]);
                    }
                }
                pixels.resize(kept);
                std::vector<uint8_t> extra(12);
                for (int k = 0; k < 3; ++k) Put32(extra, size_t(4 * k), masks[k]);
                const std::vector<uint8_t> bytes = Bmp(width, height, bits, 3, extra, pixels);
                for (int32_t order : {1, 0}) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, masks " << std::hex << masks[0] << " "
                                                    << masks[1] << " " << masks[2] << std::dec << ", " << width << " x "
                                                    << height << ", " << kept << " bytes, order " << order);
                    ExpectPixels(bytes, width, height, order, want, files % 16 < 2);
                    ++files;
                }
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(files, 250);
}

// Palette files loaded at 24 bits: a row of zeros is index 0, whose colour is
// not black, wherever it falls (alone, in runs, after other rows).
TEST(BmpBitFields, RowsOfIndexZeroTakeTheirPaletteColour) {
    std::mt19937 random(7);
    for (uint16_t bits : {uint16_t(1), uint16_t(4), uint16_t(8)}) {
        const int32_t width = 13, height = 140;
        const uint32_t colours = 1u << bits;
        std::vector<uint8_t> palette(size_t(colours) * 4);
        for (uint8_t& v : palette) v = uint8_t(1 + random() % 255);
        const uint32_t stride = (uint32_t(width) * bits + 31) / 32 * 4;
        std::vector<uint8_t> pixels(size_t(stride) * height, 0);
        std::vector<uint8_t> want(size_t(width) * height * 3);
        for (int32_t y = 0; y < height; ++y) {
            const bool zeros = (y / 7) % 3 != 1 || y % 2 == 0;
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t index = zeros ? 0 : random() % colours;
                const uint32_t bit = uint32_t(x) * bits;
                pixels[size_t(y) * stride + bit / 8] |= uint8_t(index << (8 - bits - bit % 8));
                for (int c = 0; c < 3; ++c) want[(size_t(y) * width + x) * 3 + c] = palette[index * 4 + c];
            }
        }
        const std::vector<uint8_t> bytes = Bmp(width, height, bits, 0, palette, pixels, colours);
        for (int32_t order : {1, 0}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, order " << order);
            ExpectPixels(bytes, width, height, order, want);
        }
    }
}

}  // namespace
