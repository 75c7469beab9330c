// Every pair of depth codes and colour orders against golden rows of 1, 3 and 9
// pixels. The rows come from tests/colour/golden/make_golden.py, an independent
// numpy model of the pixel formats whose gray rule is checked against Pillow.
// Each buffer is filled from the generator beyond the longer of the two line
// forms, so the golden bytes also pin the untouched bits and guard bytes.
#include <gtest/gtest.h>

#include "golden_support.h"

namespace {

// One call of ConvertPixelRows and its outcome. pal is a set of bits: 1 passes a source palette, 2
// a destination palette, 4 the source palette's entries as the destination's. size is the length
// of the whole buffer in bytes, and bytes is the hex text of that buffer after the call.
struct RowCase {
    int s, d, so, dorder, pal, lut, flags, low, high, n, size, rc;
    const char* bytes;
};

const RowCase kRows[] = {
#include "golden/golden_rows.inc"
};

// method goes to the record as it is. setup names the palette that setupPalette builds, and lines
// holds one hex string for each of the five image rows, guard bytes included.
struct DitherCase {
    const char* setup;
    int method, destBits;
    const char* lines[5];
};

const DitherCase kDither[] = {
#include "golden/golden_dither.inc"
};

// Hex text of the gray levels for the 4096 pixels that seed 77 gives, so it holds only for that
// seed and that count.
const char kPillowGray[] =
#include "golden/golden_gray.inc"
    ;

TEST(GoldenRows, EveryPairMatchesTheModel) {
    const auto srcPal = golden::randomPalette(9001);
    const auto dstPal = golden::randomPalette(9002);
    const auto lut12 = golden::lookupTable(12);
    const auto lut16 = golden::lookupTable(16);
    int failures = 0;
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        const RowCase& c = kRows[i];
        // The seed is the index of the row, so the order of the entries in golden_rows.inc
        // matters: one inserted in the middle changes the input of every case after it.
        golden::Rng rng{uint32_t(i)};
        std::vector<uint8_t> buf = rng.fill(size_t(c.size));
        const RGBQUAD* sp = (c.pal & 1) ? srcPal.data() : nullptr;
        // Bit 4 wins over bit 2. With pal 5 both pointers are the same array, with pal 3 they are
        // two different palettes.
        const RGBQUAD* dp = (c.pal & 4) ? srcPal.data() : (c.pal & 2) ? dstPal.data() : nullptr;
        // A lookup table takes the place of the source palette whatever pal says, with 4096
        // entries for 12-bit sources and 65536 otherwise.
        if (c.lut) sp = c.s == 12 ? lut12.data() : lut16.data();
        const int32_t rc = ConvertPixelRows(buf.data(), c.n, uint32_t(c.s), uint32_t(c.d),
                                            uint32_t(c.so), uint32_t(c.dorder), sp, dp,
                                            uint32_t(c.flags), c.low, c.high);
        const std::vector<uint8_t> want = golden::hex(c.bytes);
        // The whole buffer is compared, not just the converted pixels, so a stray write behind the
        // line fails the case too.
        if (rc != c.rc || buf != want) {
            // Every failure counts, but only the first 40 are printed; the check after the loop
            // reports the total.
            if (++failures <= 40)
                ADD_FAILURE() << "case " << i << ": " << c.s << " -> " << c.d << " orders " << c.so
                              << "/" << c.dorder << " pal " << c.pal << " lut " << c.lut
                              << " flags " << c.flags << " window " << c.low << ".." << c.high
                              << " n " << c.n << "\n  rc " << rc << " want " << c.rc
                              << "\n  got  " << golden::hexOf(buf) << "\n  want " << c.bytes;
        }
    }
    EXPECT_EQ(0, failures);
}

TEST(GoldenRows, GrayOfRgbMatchesPillow) {
    golden::Rng rng(77);
    std::vector<uint8_t> buf = rng.fill(3 * 4096);
    ASSERT_EQ(1, ConvertPixelRowsBasic(buf.data(), 4096, 24, 0, CO_RGB, CO_GRAY, nullptr, nullptr));
    // The conversion runs in place and leaves one byte per pixel at the front; the 8192 bytes
    // behind them are dropped before the comparison.
    buf.resize(4096);
    EXPECT_EQ(golden::hex(kPillowGray), buf);
}

// The same 9 x 5 RGB image through every method and match kind; the golden
// lines come from the Python model of the ditherer in make_golden.py.
class GoldenDither : public ::testing::TestWithParam<int> {};

// Names other than the two literals are read as five characters followed by a count: a count of 16
// ends the loop at 4 bits, and the first 16 entries of that fixed palette are copied. colours
// receives the number of entries in the returned vector.
std::vector<RGBQUAD> setupPalette(const std::string& name, uint32_t* colours) {
    if (name == "cube216") {
        *colours = 256;
        return std::vector<RGBQUAD>(CubePalette216, CubePalette216 + 256);
    }
    if (name == "custom8") {
        *colours = 8;
        return golden::randomPalette(9003, 8);
    }
    const uint32_t count = uint32_t(std::stoi(name.substr(5)));
    uint32_t bits = 0;
    while ((1u << bits) < count) ++bits;
    *colours = count;
    const RGBQUAD* f = GetFixedPalette(int32_t(bits));
    return std::vector<RGBQUAD>(f, f + count);
}

// Encodes the one RGB image in the asked source format, so the same golden lines serve every
// format. An ASSERT here leaves only this function, and the caller goes on with its next format.
void runDither(const DitherCase& c, uint32_t sourceBits, uint32_t order) {
    const int width = 9, height = 5;
    golden::Rng rng(4242);
    std::vector<uint8_t> rgb = rng.fill(size_t(width) * height * 3);
    uint32_t colours = 0;
    const std::vector<RGBQUAD> pal = setupPalette(c.setup, &colours);
    BitmapRecord rec{};
    rec.structSize = sizeof rec;
    rec.width = width;
    rec.height = height;
    rec.bitsPerPixel = int32_t(sourceBits);
    rec.colorOrder = order;
    rec.ditheringMethod = uint32_t(c.method);
    // 8 bits: every pixel of the image is an entry of the source palette.
    std::vector<RGBQUAD> image(size_t(width) * height);
    // RGBQUAD begins with blue while the generated bytes are taken as red, green, blue, hence the
    // reversed indices.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = RGBQUAD{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0};
    if (sourceBits == 8) {
        // The 45 pixels become 45 palette entries, and pixel (x, y) is index y * 9 + x, at most
        // 44.
        rec.palette = image.data();
        rec.colors = uint32_t(image.size());
    }
    ASSERT_EQ(1, CreateDitherState(&rec, pal.data(), colours, uint32_t(c.destBits), nullptr));
    // Rounded up to whole bytes: nine pixels take 2 bytes at 1 bit and 5 bytes at 4 bits.
    const size_t lineBytes = (size_t(width) * c.destBits + 7) / 8;
    for (int y = 0; y < height; ++y) {
        std::vector<uint8_t> src;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &rgb[size_t(3 * (y * width + x))];
            const uint8_t r = p[0], g = p[1], b = p[2];
            if (sourceBits == 24 && order == CO_RGB) src.insert(src.end(), {r, g, b});
            if (sourceBits == 24 && order == CO_BGR) src.insert(src.end(), {b, g, r});
            if (sourceBits == 32) src.insert(src.end(), {b, g, r, 0x5A});
            // 48 bits: the low bytes must not matter.
            if (sourceBits == 48) src.insert(src.end(), {0x33, b, 0xC4, g, 0x01, r});
            // Each 16-bit channel is stored low byte first, so the image's value sits in the
            // second byte of each pair.
            if (sourceBits == 64) src.insert(src.end(), {0x10, r, 0x20, g, 0x30, b, 0x40, 0x50});
            if (sourceBits == 8) src.push_back(uint8_t(y * width + x));
        }
        // Four bytes more than the line are filled from a seed of their own per row; the golden
        // text covers them, so writing past the line shows.
        golden::Rng guard(uint32_t(1000 + y));
        std::vector<uint8_t> dest = guard.fill(lineBytes + 4);
        // The call gets no line number, so the rows must go in from the top, one after the other,
        // on the same state.
        ASSERT_EQ(1, DitherRow(&rec, src.data(), dest.data()));
        // Decoding and encoding the golden text again gives both sides the same spelling, and a
        // mismatch prints as readable hex.
        EXPECT_EQ(golden::hexOf(golden::hex(c.lines[y])), golden::hexOf(dest))
            << c.setup << " method " << c.method << " source " << sourceBits << " line " << y;
    }
    EXPECT_EQ(1, FreeDitherState(&rec));
    EXPECT_EQ(nullptr, rec.ditherState);
}

TEST_P(GoldenDither, EveryMethodAndKindMatchesTheModel) {
    const DitherCase& c = kDither[GetParam()];
    runDither(c, 24, CO_RGB);
    runDither(c, 24, CO_BGR);
    runDither(c, 32, CO_BGR);
    runDither(c, 48, CO_BGR);
    runDither(c, 64, CO_RGB);
    runDither(c, 8, CO_RGB);
}

INSTANTIATE_TEST_SUITE_P(AllSetups, GoldenDither,
                         ::testing::Range(0, int(sizeof kDither / sizeof kDither[0])));

}  // namespace
