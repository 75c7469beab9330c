// Damaged files: every module reads only what the file holds and ends.
#include "modules/common/ccitt.h"
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

const char* const kFixtures[] = {
    "tif_rgb_lzw.tif", "tif_rgb_packbits_mm.tif", "tif_3pages.tif", "tif_bw_g4.tif", "bmp_v3_rle.bmp",
    "bmp_v5_24.bmp", "bmp_os2.bmp", "bmp_icon.ico", "pcx_24.pcx", "pcx_2pages.dcx", "gif_3frames.gif",
    "png_rgb.png", "png_palette.png", "jpg_jfif.jpg", "jpg_progressive.jpg", "jpg_exif_orient6.jpg",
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

TEST(DamagedFiles, CcittDecodingOfNoiseEnds) {
    using vorn::modules::CcittDecoder;
    using vorn::modules::CcittMode;
    std::mt19937 random(99);
    for (size_t size : {1u, 2u, 7u, 64u, 1000u, 20000u}) {
        std::vector<uint8_t> noise(size);
        for (auto& b : noise) b = uint8_t(random());
        for (CcittMode mode : {CcittMode::G3_1D, CcittMode::G3_2D, CcittMode::G4}) {
            const uint32_t lines = CcittDecoder::CountLines(noise.data(), noise.size(), 1728, mode);
            EXPECT_LE(lines, size * 8) << size;
        }
    }
    // Zeros only: no line, no endless search for an end-of-line code.
    std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(CcittDecoder::CountLines(zeros.data(), zeros.size(), 1728, CcittMode::G3_1D), 0u);
    // An all-white G4 page: one V0 code per line.
    std::vector<uint8_t> white(25, 0xFF);
    EXPECT_EQ(CcittDecoder::CountLines(white.data(), white.size(), 1728, CcittMode::G4), 200u);
}

}  // namespace
