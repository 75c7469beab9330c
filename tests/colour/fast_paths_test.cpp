// The vector paths of the row conversions, the gray conversion and the
// ditherer against the plain loops (the ones the golden rows pin), at every
// level this processor runs: seeded random lines of odd widths 1 to 67 at
// unaligned starts, with guard bytes around them, for every pair of depth
// codes and colour orders.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "colour/simd_level.h"
#include "golden_support.h"

namespace {

using vorn::colour::CpuSimdLevel;
using vorn::colour::SetSimdCeiling;
using vorn::colour::SimdLevel;

// These are depth codes, not all of them bit counts: code 0 is sized as 8 bits a pixel by
// BytesFor, and the 16-bit gray test uses it as an 8-bit destination. The 15 codes are crossed
// with themselves, so each entry added here adds a whole row and column of pairs to two tests.
const uint32_t kDepths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};

// The orders a source of this depth takes, and one it refuses.
std::vector<uint32_t> SourceOrders(uint32_t bits) {
    // CO_GRAY has to be offered for the indexed depths, 12 and 16, because the callers key on it:
    // it allows the source window, and at 12 and 16 bits it turns the source palette argument into
    // a lookup table.
    if (bits <= 8) return {CO_RGB, CO_GRAY};
    if (bits == 12) return {CO_GRAY, CO_RGB};
    if (bits == 16) return {CO_RGB, CO_BGR, CO_GRAY};
    if (bits == 24 || bits == 48) return {CO_RGB, CO_BGR, CO_ORDER5};
    return {CO_RGB, CO_BGR, CO_ORDER5};
}

// Rounds a line up to whole bytes, so a partly filled last byte counts: 3 pixels of 12 bits are 36
// bits, (36 + 7) / 8 = 5 bytes. Depth code 0 would give no bytes at all, hence its replacement by
// 8.
uint32_t BytesFor(uint32_t bits, uint32_t n) {
    const uint32_t width = bits == 0 ? 8 : bits;
    return (n * width + 7) / 8;
}

// The levels to compare with the plain loops.
std::vector<SimdLevel> FastLevels() {
    std::vector<SimdLevel> levels;
    // Counts in uint32_t because the enumeration has no increment of its own. The list starts at
    // SSE2 and stops at what the processor reports, so it is empty when that is lower, and a loop
    // over it would then pass without comparing anything.
    for (uint32_t l = vorn::colour::SIMD_SSE2; l <= CpuSimdLevel(); ++l) levels.push_back(SimdLevel(l));
    return levels;
}

// The ceiling set by one call stays in force for the calls after it, so a test that ended at a low
// level would change the ones that follow. A destructor does the resetting because a failing
// ASSERT returns from the middle of the test body. It sets SIMD_AVX2 and not the value found on
// entry.
struct CeilingGuard {
    ~CeilingGuard() { SetSimdCeiling(vorn::colour::SIMD_AVX2); }
};

// Lines of channels often at 0 and 255, where clamping and the gray
// threshold decide, and of random bytes.
std::vector<uint8_t> RandomLine(golden::Rng& rng, size_t n) {
    std::vector<uint8_t> v = rng.fill(n);
    // One draw picks the character of the whole line. Style 0 leaves the random bytes alone, style
    // 1 turns about a quarter of them into 0 or 255, and style 2 pushes every byte to an end of
    // the range.
    const uint32_t style = rng.next() % 3;
    for (auto& b : v) {
        // The short circuit means these extra draws happen in style 1 alone, so the number of
        // values taken from the generator depends on the line. Changing anything here shifts every
        // later case of a seeded test.
        if (style == 1 && (rng.next() & 3) == 0) b = (rng.next() & 1) ? 255 : 0;
        // Results lie in 0 to 7 or 248 to 255: 100 becomes 100 & 7 = 4, and 200 becomes 255 - (200
        // & 7) = 255.
        if (style == 2) b = uint8_t(b > 127 ? 255 - (b & 7) : b & 7);
    }
    return v;
}

// The plain run of a case supplies both the expected bytes and the expected return value. A
// combination that the conversion refuses is therefore compared too: the fast level has to return
// the same code and leave the same buffer.
TEST(FastPaths, RowConversionsEqualThePlainLoops) {
    CeilingGuard restore;
    const auto srcPal = golden::randomPalette(7001);
    const auto dstPal = golden::randomPalette(7002);
    // For gray sources of 12 and 16 bits the source palette parameter carries one of these tables,
    // chosen by depth.
    const auto lut12 = golden::lookupTable(12);
    const auto lut16 = golden::lookupTable(16);
    const std::vector<SimdLevel> levels = FastLevels();
    // Without this check a processor that offers no fast level would let the test pass with no
    // comparison made.
    ASSERT_FALSE(levels.empty());
    golden::Rng rng(20240611);
    int failures = 0, cases = 0;
    for (uint32_t s : kDepths)
        for (uint32_t d : kDepths)
            for (uint32_t so : SourceOrders(s))
                for (uint32_t dorder : {CO_RGB, CO_BGR, CO_GRAY, CO_ORDER5})
                    for (uint32_t n = 1; n <= 67; n += 2) {
                        // A single draw sets the independent options by its bits: bit 0 the source
                        // palette, bit 1 the destination palette, bit 2 the gray lookup table,
                        // bits 3 and 4 the window. Optional arguments are thus mixed over the
                        // widths without more nested loops.
                        const uint32_t pick = rng.next();
                        const RGBQUAD* sp = (pick & 1) ? srcPal.data() : nullptr;
                        const RGBQUAD* dp = (pick & 2) ? dstPal.data() : nullptr;
                        // Replaces the palette chosen above, since a 256-entry colour palette is
                        // not what a 12- or 16-bit gray source expects in this argument.
                        if (so == CO_GRAY && (s == 12 || s == 16))
                            sp = (pick & 4) ? (s == 12 ? lut12.data() : lut16.data()) : nullptr;
                        uint32_t flags = 0;
                        int32_t low = -1, high = -1;
                        // Bits 3 and 4 equal to 01 ask for a source window, 10 for a destination
                        // window, and 00 or 11 for none; a window also needs the gray order on its
                        // side. For 8 bits low falls in 0 to 3 and high in 5 to 7. At the smallest
                        // depths high can drop below low, and the plain loops' answer still sets
                        // the expectation.
                        if ((pick & 24) == 8 && so == CO_GRAY) {
                            flags = CF_SOURCE_WINDOW;
                            low = int32_t(rng.next() % 4), high = int32_t(s) - 1 - int32_t(rng.next() % 3);
                        } else if ((pick & 24) == 16 && dorder == CO_GRAY) {
                            flags = CF_DEST_WINDOW;
                            low = int32_t(rng.next() % 4), high = int32_t(d) - 1 - int32_t(rng.next() % 3);
                        }
                        const uint32_t offset = 1 + rng.next() % 15;  // an unaligned start
                        // The conversion works in place, so the buffer must hold the wider of the
                        // two lines. The 24 bytes added lie past both, and together with the
                        // offset bytes in front they show a write outside the line when whole
                        // buffers are compared.
                        const uint32_t bytes = std::max(BytesFor(s, n), BytesFor(d, n)) + 24;
                        const std::vector<uint8_t> start = RandomLine(rng, bytes + offset);
                        std::vector<uint8_t> plain = start;
                        // Needed for every case, because the loop below leaves the ceiling at the
                        // last fast level it tried.
                        SetSimdCeiling(vorn::colour::SIMD_PLAIN);
                        const int32_t want = ConvertPixelRows(plain.data() + offset, int32_t(n), s, d, so, dorder, sp,
                                                              dp, flags, low, high);
                        for (SimdLevel level : levels) {
                            // Starts again from the untouched line: the previous run has
                            // overwritten its own copy in place.
                            std::vector<uint8_t> fast = start;
                            SetSimdCeiling(level);
                            const int32_t got = ConvertPixelRows(fast.data() + offset, int32_t(n), s, d, so, dorder, sp,
                                                                 dp, flags, low, high);
                            ++cases;
                            // The counter goes up for each mismatch, while the text is printed for
                            // the first 20 only. The total checked at the end therefore still
                            // reflects all of them.
                            if ((got != want || fast != plain) && ++failures <= 20)
                                ADD_FAILURE() << s << " -> " << d << " orders " << so << "/" << dorder << " n " << n
                                              << " flags " << flags << " level " << level << "\n  plain "
                                              << golden::hexOf(plain) << "\n  fast  " << golden::hexOf(fast);
                        }
                    }
    EXPECT_EQ(0, failures) << "of " << cases;
}

// Palette lines of 1, 4 and 8 bits to 24 and 32 bits, in place, against the
// entry of each index (the first pixel in the high bits), at every level:
// widths across the 16- and 32-pixel blocks and their tails and whole page
// lines, from unaligned starts, with a random palette (its reserved bytes
// not 0) and the fixed one. Byte 3 of a 32-bit pixel is 0; the bytes before
// the line and past its n pixels keep their values.
TEST(FastPaths, PaletteLinesTakeTheColourOfEachIndex) {
    CeilingGuard restore;
    std::vector<RGBQUAD> random = golden::randomPalette(7006);
    // Multiplying by the odd number 37 gives the entries differing reserved bytes, such as 1, 38
    // and 75 for the first three. A path that copies whole palette entries into 32-bit pixels
    // would leave such a byte where 0 is expected.
    for (size_t i = 0; i < random.size(); ++i) random[i].rgbReserved = uint8_t(i * 37 + 1);
    std::vector<uint32_t> widths;
    for (uint32_t n = 1; n <= 67; ++n) widths.push_back(n);
    for (uint32_t n : {96u, 127u, 2480u, 4099u}) widths.push_back(n);
    std::vector<SimdLevel> levels = FastLevels();
    // The plain loops are tested here as well, since the expectation comes from the index
    // arithmetic below and not from a run of them.
    levels.insert(levels.begin(), vorn::colour::SIMD_PLAIN);
    golden::Rng rng(1724);
    int failures = 0;
    for (uint32_t s : {1u, 4u, 8u})
        for (uint32_t d : {24u, 32u})
            for (uint32_t order : {uint32_t(CO_RGB), uint32_t(CO_BGR)})
                for (const RGBQUAD* palette :
                     {static_cast<const RGBQUAD*>(random.data()), static_cast<const RGBQUAD*>(nullptr)})
                    for (uint32_t n : widths) {
                        // With a null palette the conversion is expected to use the fixed palette
                        // of the source depth, so the model looks its colours up there.
                        const RGBQUAD* colours = palette ? palette : GetFixedPalette(int32_t(s));
                        // The offset runs from 0 to 15, so unlike in the row test the line may
                        // also begin right at the start of the buffer.
                        const uint32_t db = d / 8, offset = rng.next() % 16;
                        // The line grows in place, so the buffer is sized by the output: 67 pixels
                        // of 1 bit take 9 bytes going in and 268 coming out at 32 bits. The 40
                        // bytes after that must come back unchanged.
                        const std::vector<uint8_t> start = RandomLine(rng, offset + db * n + 40);
                        std::vector<uint8_t> want = start;
                        for (uint32_t i = 0; i < n; ++i) {
                            const uint32_t bit = i * s;
                            // Reads from start and not from want, whose index bytes are
                            // overwritten as the pixels grow. For 4 bits and pixel 1, bit is 4 and
                            // the shift 8 - 4 - 4 = 0, which gives the low half of the byte; for 1
                            // bit and pixel 10 it is byte 1 shifted by 8 - 1 - 2 = 5.
                            const uint32_t x = start[offset + bit / 8] >> (8 - s - bit % 8) & ((1u << s) - 1);
                            const RGBQUAD& c = colours[x];
                            uint8_t* q = &want[offset + db * i];
                            q[0] = order == CO_RGB ? c.rgbRed : c.rgbBlue;
                            q[1] = c.rgbGreen;
                            q[2] = order == CO_RGB ? c.rgbBlue : c.rgbRed;
                            if (db == 4) q[3] = 0;
                        }
                        for (SimdLevel level : levels) {
                            std::vector<uint8_t> got = start;
                            SetSimdCeiling(level);
                            const int32_t rc = ConvertPixelRowsBasic(got.data() + offset, int32_t(n), s, d, CO_RGB,
                                                                     order, palette, nullptr);
                            // Every combination in these loops is a supported one, so a return
                            // other than 1 counts as a failure even if the bytes happen to agree.
                            if ((rc != 1 || got != want) && ++failures <= 10)
                                ADD_FAILURE()
                                    << s << " -> " << d << " order " << order << (palette ? " random" : " fixed")
                                    << " n " << n << " offset " << offset << " level " << level << "\n  want "
                                    << golden::hexOf(want) << "\n  got  " << golden::hexOf(got);
                        }
                    }
    EXPECT_EQ(0, failures);
}

// 16-bit gray to 8 bits without a table or window goes straight to the high
// bytes; a destination window over bits 0..7 takes the general path to the
// same bytes. Both against the model, at widths across the 32- and 16-pixel
// blocks and their tails, in place at unaligned starts.
TEST(FastPaths, SixteenBitGrayToEightTakesTheHighBytes) {
    CeilingGuard restore;
    golden::Rng rng(16808);
    std::vector<SimdLevel> levels = FastLevels();
    levels.insert(levels.begin(), vorn::colour::SIMD_PLAIN);
    int failures = 0;
    for (uint32_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 2480u})
        for (uint32_t offset : {0u, 1u, 5u}) {
            const std::vector<uint8_t> start = RandomLine(rng, 2 * n + offset + 16);
            std::vector<uint8_t> want = start;
            // The high byte of a little-endian 16-bit pixel is its second one. As want begins as a
            // copy, the second half of the source line must survive: for two pixels 34 12 78 56
            // (hex) the expected bytes are 12 56 78 56.
            for (uint32_t i = 0; i < n; ++i) want[offset + i] = start[offset + 2 * i + 1];
            for (SimdLevel level : levels) {
                SetSimdCeiling(level);
                // Two copies, because both routes write over their source and each has to begin
                // with the same 16-bit line.
                std::vector<uint8_t> direct = start, general = start;
                const int32_t a = ConvertPixelRowsBasic(direct.data() + offset, int32_t(n), 16, 0, CO_GRAY, CO_GRAY,
                                                        nullptr, nullptr);
                // Bits 0 to 7 are the full range of an 8-bit destination, so this window changes
                // no value; it serves to send the call down the other route.
                const int32_t b = ConvertPixelRows(general.data() + offset, int32_t(n), 16, 0, CO_GRAY, CO_GRAY,
                                                   nullptr, nullptr, CF_DEST_WINDOW, 0, 7);
                if ((a != 1 || b != 1 || direct != want || general != want) && ++failures <= 10)
                    ADD_FAILURE() << "n " << n << " offset " << offset << " level " << level << "\n  want    "
                                  << golden::hexOf(want) << "\n  direct  " << golden::hexOf(direct) << "\n  general "
                                  << golden::hexOf(general);
            }
        }
    EXPECT_EQ(0, failures);
}

// Lines to a palette without dithering find each pixel's entry among the few
// that can be nearest to its 5-5-5 cell; the answer must be the whole
// palette's, ties included: palettes with repeated entries and colours
// midway between grid levels, where many entries tie.
TEST(FastPaths, PaletteLinesTakeTheEntryOfTheWholeSearch) {
    CeilingGuard restore;
    golden::Rng rng(2718);
    std::vector<std::vector<RGBQUAD>> palettes;
    palettes.push_back(golden::randomPalette(7005));
    std::vector<RGBQUAD> grid(256), ramp(256);
    for (uint32_t i = 0; i < 256; ++i) {
        // Five levels in three channels allow 125 colours, so 256 entries must contain repeats.
        // For equal colours the expected index depends on how the whole search breaks ties, which
        // is what this palette checks.
        const uint8_t levels[] = {0, 64, 128, 192, 255};
        grid[i] = RGBQUAD{levels[rng.next() % 5], levels[rng.next() % 5], levels[rng.next() % 5], 0};
        // Clearing the low three bits makes 32 grays, each present eight times in a row: entries 8
        // to 15 all hold 8.
        ramp[i] = RGBQUAD{uint8_t(i & ~7u), uint8_t(i & ~7u), uint8_t(i & ~7u), 0};
    }
    palettes.push_back(grid);
    palettes.push_back(ramp);
    palettes.push_back(std::vector<RGBQUAD>(CubePalette216, CubePalette216 + 256));
    const uint32_t n = 2000;
    for (const auto& palette : palettes)
        for (uint32_t d : {8u, 5u}) {
            std::vector<uint8_t> line(3 * n);
            for (uint32_t i = 0; i < n; ++i) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t v = rng.next();
                    // Half of the channels become 32, 96, 160 or 224. The first three lie exactly
                    // between neighbouring grid levels (32 is as far from 0 as from 64), so ties
                    // are frequent. The other half take the top byte of the same draw.
                    line[3 * i + c] = (v & 1) ? uint8_t(32 + 64 * ((v >> 1) % 4)) : uint8_t(v >> 24);
                }
                // Puts pure black and white at regular places. 97 is odd, so its multiples
                // alternate in parity: pixel 0 is black, 97 white, 194 black.
                if (i % 97 == 0) line[3 * i] = line[3 * i + 1] = line[3 * i + 2] = (i & 1) ? 255 : 0;
            }
            for (SimdLevel level : FastLevels()) {
                std::vector<uint8_t> buf = line;
                SetSimdCeiling(level);
                ASSERT_EQ(
                    1, ConvertPixelRowsBasic(buf.data(), int32_t(n), 24, d, CO_RGB, CO_RGB, nullptr, palette.data()));
                int failures = 0;
                for (uint32_t i = 0; i < n && failures < 5; ++i) {
                    const uint8_t* p = &line[3 * i];
                    // The search covers just the entries the destination can address: all 256 for
                    // 8 bits, but the first 32 of the same palette for 5 bits.
                    const int32_t want = NearestColorIndex(palette.data(), 1u << d, p[0], p[1], p[2]);
                    // Indexes of 5 bits are packed from the high bit and may straddle two bytes,
                    // so two bytes are joined and shifted. Pixel 3 starts at bit 15: byte 1, shift
                    // 11 - 7 = 4. The second byte is inside the buffer even for the last pixel, as
                    // buf keeps the length of the 24-bit line.
                    const uint32_t got =
                        d == 8 ? buf[i] : (uint32_t(buf[5 * i / 8]) << 8 | buf[5 * i / 8 + 1]) >> (11 - 5 * i % 8) & 31;
                    if (int32_t(got) != want && ++failures)
                        ADD_FAILURE() << "pixel " << i << " (" << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2])
                                      << ") bits " << d << " level " << level << ": " << got << ", want " << want;
                }
            }
        }
}

// The cube's rule against the whole search: every colour of channels 0 to
// 30 (nearest to black, whose 41 copies tie) and of a grid with the levels'
// midpoints, from 24 and 32 bits in both orders.
TEST(FastPaths, CubeLinesTakeTheEntryOfTheWholeSearch) {
    CeilingGuard restore;
    std::vector<uint8_t> values;
    // Multiples of 3 include the multiples of 51, and remainders 25 and 26 stand on both sides of
    // the midpoint 25.5 between them, where the nearest level changes. This makes 114 values a
    // channel, or 1,481,544 colours.
    for (uint32_t v = 0; v < 256; ++v)
        if (v <= 30 || v % 3 == 0 || v % 51 == 25 || v % 51 == 26) values.push_back(uint8_t(v));
    std::vector<uint8_t> colours;
    for (uint8_t r : values)
        for (uint8_t g : values)
            for (uint8_t b : values) colours.insert(colours.end(), {r, g, b});
    const uint32_t n = uint32_t(colours.size() / 3);
    // The expected entries do not depend on level, depth or order, so the costly search through
    // 256 entries for each colour is done once, before those loops.
    std::vector<int32_t> want(n);
    for (uint32_t i = 0; i < n; ++i)
        want[i] = NearestColorIndex(CubePalette216, 256, colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
    for (SimdLevel level : FastLevels())
        for (uint32_t bits : {24u, 32u})
            for (uint32_t order : {uint32_t(CO_RGB), uint32_t(CO_BGR)}) {
                const uint32_t bytes = bits / 8;
                // The filler also stays in byte 3 of the 32-bit pixels, because the loop below
                // writes three bytes of each. The conversion has to find the right entry with that
                // byte at 0x77 and not 0.
                std::vector<uint8_t> buf(size_t(bytes) * n + 16, 0x77);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* c = &colours[3 * i];
                    uint8_t* p = &buf[size_t(bytes) * i];
                    p[0] = order == CO_RGB ? c[0] : c[2], p[1] = c[1], p[2] = order == CO_RGB ? c[2] : c[0];
                }
                SetSimdCeiling(level);
                int failures = 0;
                // Odd lengths from unaligned starts: the blocks and the pixels after them.
                golden::Rng rng(bits + order);
                // These short cuts must come before the conversion of the whole buffer, which
                // replaces the colours in buf by indexes. The failure count is shared with that
                // later comparison, so five failures here also silence it.
                for (uint32_t len = 1; len <= 67; ++len) {
                    // The start is at most n - 68, so even the longest cut of 67 pixels ends
                    // inside buf and want.
                    const uint32_t from = rng.next() % (n - 67), offset = 1 + rng.next() % 15;
                    std::vector<uint8_t> part(size_t(bytes) * len + 32, 0x55);
                    memcpy(part.data() + offset, buf.data() + size_t(bytes) * from, size_t(bytes) * len);
                    // The longer guard areas are not compared here; the index of each pixel is,
                    // against the entry found for the same colour in the full list.
                    ASSERT_EQ(1, ConvertPixelRowsBasic(part.data() + offset, int32_t(len), bits, 8, order, CO_RGB,
                                                       nullptr, CubePalette216));
                    for (uint32_t i = 0; i < len && failures < 5; ++i)
                        if (int32_t(part[offset + i]) != want[from + i] && ++failures)
                            ADD_FAILURE() << len << " pixels from " << from << ", pixel " << i << ": "
                                          << int(part[offset + i]) << ", want " << want[from + i];
                }
                ASSERT_EQ(
                    1, ConvertPixelRowsBasic(buf.data(), int32_t(n), bits, 8, order, CO_RGB, nullptr, CubePalette216));
                for (uint32_t i = 0; i < n && failures < 5; ++i)
                    if (int32_t(buf[i]) != want[i] && ++failures)
                        ADD_FAILURE() << "(" << int(colours[3 * i]) << ", " << int(colours[3 * i + 1]) << ", "
                                      << int(colours[3 * i + 2]) << ") " << bits << " bits order " << order << " level "
                                      << level << ": " << int(buf[i]) << ", want " << want[i];
            }
}

// One line dithered from the same state by the plain loops and at `level`,
// into outputs that start alike (guard bytes around the line): true when
// the outputs, the source lines and every error line agree after.
bool SameDitheredLine(BitmapRecord& plainRec, BitmapRecord& fastRec, SimdLevel level, const std::vector<uint8_t>& line,
                      uint32_t offset, std::vector<uint8_t>& plainOut, std::vector<uint8_t>& fastOut) {
    // Each run gets its own copy of the source, so that changes made to the source line by either
    // path can be compared as well. The checks below are EXPECT and not ASSERT because a fatal
    // assertion cannot be used in a function that returns a value.
    std::vector<uint8_t> plainIn = line, fastIn = line;
    SetSimdCeiling(vorn::colour::SIMD_PLAIN);
    EXPECT_EQ(1, DitherRow(&plainRec, plainIn.data() + offset, plainOut.data() + offset));
    SetSimdCeiling(level);
    EXPECT_EQ(1, DitherRow(&fastRec, fastIn.data() + offset, fastOut.data() + offset));
    const DitherState* a = plainRec.ditherState;
    const DitherState* b = fastRec.ditherState;
    bool same = plainOut == fastOut && plainIn == fastIn;
    // The bound is inclusive: errorRowCount + 1 lines are compared, with three values for each
    // cell. Lines are paired by their index, so both states must also have rotated their lines
    // alike. A wrong carried error is caught here even when the current output does not show it
    // yet.
    for (uint32_t row = 0; row <= a->errorRowCount; ++row)
        same = same && std::equal(a->errorLines[row], a->errorLines[row] + 3 * a->errorRowLength, b->errorLines[row]);
    return same;
}

// Every source depth and order through each method into the palettes the
// fast paths know (black and white, the cube) and one they do not.
TEST(FastPaths, DitheredLinesAndCarriedErrorsEqualThePlainLoops) {
    CeilingGuard restore;
    const std::vector<SimdLevel> levels = FastLevels();
    const auto custom = golden::randomPalette(7003, 16);
    const auto srcPal = golden::randomPalette(7004);
    struct Target {
        const RGBQUAD* palette;
        uint32_t colours, bits;
    };
    // A null palette leaves the choice to the ditherer for the given number of colours. The
    // 16-entry random palette keeps the general search covered.
    const Target targets[] = {{nullptr, 2, 1}, {CubePalette216, 256, 8}, {custom.data(), 16, 4}, {nullptr, 256, 8}};
    struct Source {
        int32_t bits;
        uint32_t order;
    };
    const Source sources[] = {{1, CO_RGB},     {4, CO_RGB},  {8, CO_RGB},   {16, CO_BGR}, {24, CO_RGB}, {24, CO_BGR},
                              {24, CO_ORDER5}, {32, CO_RGB}, {32, CO_BGR},  {48, CO_RGB}, {48, CO_BGR}, {48, CO_ORDER5},
                              {64, CO_RGB},    {64, CO_BGR}, {16, CO_GRAY}, {12, CO_GRAY}};
    golden::Rng rng(99);
    int failures = 0;
    for (const Source& src : sources)
        for (const Target& t : targets)
            for (uint32_t method : {DM_NEAREST, DM_FLOYD_STEINBERG, DM_STUCKI, DM_BAYER})
                for (uint32_t width = 1; width <= 67; width += 2)
                    for (SimdLevel level : levels) {
                        BitmapRecord plainRec{}, fastRec{};
                        // Both records must be set up identically, as any difference between their
                        // states would later look like a difference between the code paths. The
                        // source palette is shared by the two.
                        for (BitmapRecord* r : {&plainRec, &fastRec}) {
                            r->structSize = sizeof(BitmapRecord);
                            r->width = int32_t(width);
                            r->height = 5;
                            r->bitsPerPixel = src.bits;
                            r->colorOrder = src.order;
                            r->ditheringMethod = method;
                            r->lowBit = -1;
                            r->highBit = -1;
                            if (src.bits <= 8) {
                                r->palette = const_cast<RGBQUAD*>(srcPal.data());
                                r->colors = 1u << src.bits;
                            }
                        }
                        // Each width and level starts with new states. The plain state has to
                        // advance line by line with the fast one, so it cannot be reused for the
                        // next level.
                        ASSERT_EQ(1, CreateDitherState(&plainRec, t.palette, t.colours, t.bits, nullptr));
                        ASSERT_EQ(1, CreateDitherState(&fastRec, t.palette, t.colours, t.bits, nullptr));
                        const uint32_t srcBytes = BytesFor(uint32_t(src.bits), width) + 8;
                        const uint32_t destBytes = BytesFor(t.bits, width) + 4;
                        // Several lines go through the same pair of states, so errors handed down
                        // by one line influence the next. A difference may therefore be reported
                        // again on the lines after the one that caused it.
                        for (int y = 0; y < 5; ++y) {
                            const uint32_t offset = 1 + rng.next() % 15;
                            const std::vector<uint8_t> line = RandomLine(rng, srcBytes + offset);
                            // The second buffer is a copy of the first random one. Guard bytes and
                            // unused bits of the last byte thus start equal, and a path that
                            // alters them differently is noticed.
                            std::vector<uint8_t> plainOut = rng.fill(destBytes + offset), fastOut = plainOut;
                            const bool same =
                                SameDitheredLine(plainRec, fastRec, level, line, offset, plainOut, fastOut);
                            if (!same && ++failures <= 20)
                                ADD_FAILURE() << "source " << src.bits << "/" << src.order << " colours " << t.colours
                                              << " method " << method << " width " << width << " line " << y
                                              << " level " << level << "\n  plain " << golden::hexOf(plainOut)
                                              << "\n  fast  " << golden::hexOf(fastOut);
                        }
                        FreeDitherState(&plainRec);
                        FreeDitherState(&fastRec);
                    }
    EXPECT_EQ(0, failures);
}

// Floyd-Steinberg into black and white from 24-bit lines that drive its
// cells to their ends: black, white, channels alternating 0 and 255, pure
// saturated colours held for many lines (a channel's error stays at +-255),
// colours at the gray threshold and random bytes, at every width 1 to 67 and
// two page widths, from unaligned starts, with the state carried over 24 lines.
TEST(FastPaths, BilevelDiffusionAtTheExtremesEqualsThePlainLoop) {
    CeilingGuard restore;
    // Two entries straddle the gray threshold under the weights 2, 5, 1: in RGB order 128, 127,
    // 128 gives (256 + 635 + 128 + 4) >> 3 = 127, black, and 127, 128, 126 gives 1024 >> 3 = 128,
    // white. Read in BGR order the latter sums to 1023 and falls to black.
    static const uint8_t kHeld[][3] = {{255, 0, 0},   {0, 255, 255},   {0, 0, 255},     {255, 255, 0},   {0, 255, 0},
                                       {255, 0, 255}, {128, 127, 128}, {127, 128, 126}, {255, 255, 255}, {0, 0, 0}};
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 67; ++w) widths.push_back(w);
    widths.insert(widths.end(), {2480, 2503});
    golden::Rng rng(4242);
    int failures = 0;
    for (SimdLevel level : FastLevels())
        for (uint32_t order : {uint32_t(CO_RGB), uint32_t(CO_BGR)})
            for (uint32_t width : widths) {
                BitmapRecord plainRec{}, fastRec{};
                for (BitmapRecord* r : {&plainRec, &fastRec}) {
                    r->structSize = sizeof(BitmapRecord);
                    r->width = int32_t(width);
                    r->height = 24;
                    r->bitsPerPixel = 24;
                    r->colorOrder = order;
                    r->ditheringMethod = DM_FLOYD_STEINBERG;
                    ASSERT_EQ(1, CreateDitherState(r, nullptr, 2, 1, nullptr));
                }
                uint32_t style = 0, held = 0;
                for (int y = 0; y < 24; ++y) {
                    // The style and the held colour change on about one line in four, so a colour
                    // usually lasts for several lines and its error has time to build up. The
                    // first line must choose, since the state begins empty.
                    if (y == 0 || rng.next() % 4 == 0) style = rng.next() % 6, held = rng.next() % 10;
                    const uint32_t offset = rng.next() % 16;
                    std::vector<uint8_t> line = rng.fill(3 * width + offset);
                    for (uint32_t x = 0; x < width; ++x)
                        for (uint32_t c = 0; c < 3; ++c) {
                            uint8_t& b = line[offset + 3 * x + c];
                            switch (style) {
                                case 0: b = kHeld[held][c]; break;
                                // The pattern moves by one with each line, so a channel that was 0
                                // is 255 directly below.
                                case 1: b = ((x + c + uint32_t(y)) & 1) ? 255 : 0; break;
                                case 2: b = (rng.next() & 1) ? 255 : 0; break;
                                // A new held colour every 7 pixels puts the colour edges at
                                // changing places within blocks of 8 or 16 pixels.
                                case 3: b = kHeld[(held + x / 7) % 10][c]; break;
                                // Stays within 3 of either end: 130 becomes 255 - 2 = 253 and 6
                                // becomes 2.
                                case 4: b = uint8_t(b > 127 ? 255 - (b & 3) : b & 3); break;
                                default: break;
                            }
                        }
                    // The offset of the source line is used for the output too, leaving that many
                    // guard bytes in front and two behind.
                    std::vector<uint8_t> plainOut = rng.fill((width + 7) / 8 + 2 + offset), fastOut = plainOut;
                    if (!SameDitheredLine(plainRec, fastRec, level, line, offset, plainOut, fastOut) &&
                        ++failures <= 10)
                        ADD_FAILURE() << "order " << order << " width " << width << " line " << y << " style " << style
                                      << " level " << level;
                }
                FreeDitherState(&plainRec);
                FreeDitherState(&fastRec);
            }
    EXPECT_EQ(0, failures);
}

// Floyd-Steinberg into black and white on one state whose lines are, for a
// while, narrower than the width it was made for, against a model of the
// kernel: a narrow line diffuses into its own cells only, so the wide lines
// after it see none of the errors of the wide lines before it. At every
// level, from 24-bit lines and 8-bit palette lines.
TEST(FastPaths, BilevelDiffusionOverNarrowerLinesEqualsAModel) {
    CeilingGuard restore;
    const auto srcPal = golden::randomPalette(7005);
    std::vector<SimdLevel> levels = FastLevels();
    levels.insert(levels.begin(), vorn::colour::SIMD_PLAIN);
    golden::Rng rng(5151);
    int failures = 0;
    for (SimdLevel level : levels)
        for (int32_t bits : {24, 8})
            for (uint32_t full : {9u, 40u, 67u, 1031u}) {
                BitmapRecord rec{};
                rec.structSize = sizeof(BitmapRecord);
                rec.width = int32_t(full);
                rec.height = 8;
                rec.bitsPerPixel = bits;
                rec.colorOrder = CO_RGB;
                rec.ditheringMethod = DM_FLOYD_STEINBERG;
                if (bits == 8) rec.palette = const_cast<RGBQUAD*>(srcPal.data()), rec.colors = 256;
                ASSERT_EQ(1, CreateDitherState(&rec, nullptr, 2, 1, nullptr));
                // The model's carried errors of each channel for this line and the next.
                std::vector<int32_t> cur(3 * (full + 2), 0), next(3 * (full + 2), 0);
                // The same state is used for all eight lines, and the model keeps its errors
                // beside it; a line is wrong if either the pixels or the errors carried from
                // earlier lines differ.
                for (uint32_t y = 0; y < 8; ++y) {
                    const uint32_t width = (y >= 2 && y <= 3) || y == 6 ? full / 2 + 1 : full;
                    // DitherRow takes its width from the record, so this has to be set before the
                    // call; the state itself keeps the size it was created with.
                    rec.width = int32_t(width);
                    const uint32_t pixelBytes = uint32_t(bits) / 8;
                    std::vector<uint8_t> line = rng.fill(pixelBytes * width);
                    std::vector<uint8_t> rgb(3 * width);
                    for (uint32_t x = 0; x < width; ++x)
                        for (uint32_t c = 0; c < 3; ++c) {
                            const RGBQUAD& q = srcPal[line[x]];
                            const uint8_t pal[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
                            // For 24-bit lines the palette entry read above is ignored. For 8-bit
                            // lines the model works on the palette's colours, put in RGB order.
                            rgb[3 * x + c] = bits == 8 ? pal[c] : line[3 * x + c];
                        }
                    // The model sets and clears single bits, so the bits after the last pixel keep
                    // the pattern of 0xA5, as do the two guard bytes. DitherRow must leave them
                    // alone to match.
                    std::vector<uint8_t> want((width + 7) / 8 + 2, 0xA5);
                    // Clears the full width even for a narrow line. Cells beyond the narrow line
                    // are then 0 after the swap, which is why the next wide line receives nothing
                    // there.
                    std::fill(next.begin(), next.end(), 0);
                    for (uint32_t x = 0; x < width; ++x) {
                        int32_t v[3];
                        // Errors are kept in sixteenths and divided only when used. The division
                        // rounds toward zero, so -889 / 16 is -55, where an arithmetic shift would
                        // give -56; a vector version has to reproduce this.
                        for (uint32_t c = 0; c < 3; ++c)
                            v[c] = std::min(255, std::max(0, rgb[3 * x + c] + cur[3 * (x + 1) + c] / 16));
                        // A weighted gray, rounded, whose top bit is the answer: 128 and above is
                        // white. A pixel of 128 in all channels gives 1028 >> 3 = 128, so index 1.
                        const uint32_t index = uint32_t((2 * v[0] + 5 * v[1] + v[2] + 4) >> 3) >> 7;
                        if (index)
                            want[x / 8] = uint8_t(want[x / 8] | (0x80 >> (x & 7)));
                        else
                            want[x / 8] = uint8_t(want[x / 8] & ~(0x80 >> (x & 7)));
                        for (uint32_t c = 0; c < 3; ++c) {
                            // The decision is made on the gray but the error is kept for each
                            // channel. The pixel of 128 shown white leaves -127 in each, and 7 *
                            // -127 = -889 goes to its right neighbour.
                            const int32_t e = v[c] - (index ? 255 : 0);
                            // Pixel x has its cell at x + 1, so x + 2 is the neighbour on the
                            // right. Shares that would fall outside the line are dropped and not
                            // given to other cells; the width tested is that of the current line,
                            // which keeps a narrow line out of the cells beyond it.
                            if (x + 1 < width) cur[3 * (x + 2) + c] += 7 * e;
                            if (x > 0) next[3 * x + c] += 3 * e;
                            next[3 * (x + 1) + c] += 5 * e;
                            if (x + 1 < width) next[3 * (x + 2) + c] += e;
                        }
                    }
                    // What was collected for the line below becomes the current errors. The old
                    // ones are cleared at the start of the next line.
                    std::swap(cur, next);
                    std::vector<uint8_t> got((width + 7) / 8 + 2, 0xA5);
                    SetSimdCeiling(level);
                    ASSERT_EQ(1, DitherRow(&rec, line.data(), got.data()));
                    if (got != want && ++failures <= 10)
                        ADD_FAILURE() << bits << " bits, made for " << full << ", line " << y << " of " << width
                                      << " level " << level << "\n  want " << golden::hexOf(want) << "\n  got  "
                                      << golden::hexOf(got);
                }
                FreeDitherState(&rec);
            }
    EXPECT_EQ(0, failures);
}

// Whole bitmaps of the gray conversion, which has fast lines of its own.
TEST(FastPaths, GrayConversionEqualsThePlainLoops) {
    CeilingGuard restore;
    golden::Rng rng(5);
    for (int32_t bits : {16, 24, 32, 48, 64})
        for (uint32_t order : {CO_RGB, CO_BGR, CO_ORDER5})
            for (int32_t to : {8, 12, 16})
                for (int32_t width : {1, 17, 67}) {
                    // Leaves CO_ORDER5 to the 24- and 48-bit bitmaps.
                    if (order == CO_ORDER5 && (bits == 16 || bits == 32 || bits == 64)) continue;
                    const int32_t height = 3;
                    BitmapRecord start{};
                    ASSERT_EQ(1, InitBitmapHandle(&start, sizeof start, width, height, bits));
                    ASSERT_EQ(1, AllocateBitmap(&start, BMT_CONVENTIONAL));
                    start.colorOrder = order;
                    std::vector<std::vector<uint8_t>> lines;
                    // The random lines are kept outside the bitmap, because both passes need the
                    // same source and the conversion replaces a bitmap's contents.
                    for (int32_t y = 0; y < height; ++y) {
                        lines.push_back(RandomLine(rng, start.bytesPerLine));
                        ASSERT_EQ(int32_t(start.bytesPerLine),
                                  PutBitmapRow(&start, lines.back().data(), y, start.bytesPerLine));
                    }
                    std::vector<std::vector<uint8_t>> results[2];
                    // Pass 0 runs the plain loops and pass 1 the highest level of this processor;
                    // the levels between them are not tried here. Each pass builds a new bitmap
                    // from the saved lines.
                    for (int fast = 0; fast < 2; ++fast) {
                        BitmapRecord b{};
                        ASSERT_EQ(1, InitBitmapHandle(&b, sizeof b, width, height, bits));
                        ASSERT_EQ(1, AllocateBitmap(&b, BMT_CONVENTIONAL));
                        b.colorOrder = order;
                        for (int32_t y = 0; y < height; ++y)
                            PutBitmapRow(&b, lines[size_t(y)].data(), y, b.bytesPerLine);
                        SetSimdCeiling(fast ? CpuSimdLevel() : vorn::colour::SIMD_PLAIN);
                        ASSERT_EQ(1, ConvertToGrayscale(&b, to));
                        for (int32_t y = 0; y < height; ++y) {
                            // Sized after the conversion, when bytesPerLine belongs to the gray
                            // bitmap and no longer to the colour one.
                            std::vector<uint8_t> out(b.bytesPerLine);
                            GetBitmapRow(&b, out.data(), y, b.bytesPerLine);
                            results[fast].push_back(out);
                        }
                        FreeBitmap(&b);
                    }
                    EXPECT_EQ(results[0], results[1]) << bits << "/" << order << " to " << to << " width " << width;
                    FreeBitmap(&start);
                }
}

// Lines that fill their buffer to the last byte, placed against a page that
// may not be touched (after the line, and for the conversions also before
// it): no conversion at any level, and no dithered line, reads or writes a
// byte outside the sizes the entry points promise.
TEST(FastPaths, LinesAgainstAnUnreadablePageStayInsideTheirBytes) {
    CeilingGuard restore;
    const auto srcPal = golden::randomPalette(7006);
    const auto dstPal = golden::randomPalette(7007);
    const auto lut12 = golden::lookupTable(12);
    const auto lut16 = golden::lookupTable(16);
    // 64 KB leave ample room: the longest conversion line, 1025 pixels of 64 bits, takes 8200
    // bytes.
    const size_t page = 4096, span = 16 * page;
    // Pages: [fenced][line starts here ... line ends here][fenced].
    uint8_t* base =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, span + 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, base);
    DWORD old = 0;
    // Any access to this page raises an access violation at the instruction that made it. This
    // also catches stray reads, which comparing guard bytes cannot show.
    ASSERT_TRUE(VirtualProtect(base, page, PAGE_NOACCESS, &old));
    ASSERT_TRUE(VirtualProtect(base + page + span, page, PAGE_NOACCESS, &old));
    uint8_t* const first = base + page;
    uint8_t* const end = first + span;
    std::vector<uint32_t> widths;
    for (uint32_t n = 1; n <= 34; ++n) widths.push_back(n);
    widths.insert(widths.end(), {47, 64, 67, 1025});
    std::vector<SimdLevel> levels = FastLevels();
    levels.insert(levels.begin(), vorn::colour::SIMD_PLAIN);
    golden::Rng rng(6161);
    for (SimdLevel level : levels) {
        SetSimdCeiling(level);
        for (uint32_t s : kDepths)
            for (uint32_t d : kDepths)
                for (uint32_t so : SourceOrders(s))
                    for (uint32_t dorder : {CO_RGB, CO_BGR, CO_GRAY, CO_ORDER5})
                        for (uint32_t n : widths) {
                            const uint32_t pick = rng.next();
                            const RGBQUAD* sp = (pick & 1) ? srcPal.data() : nullptr;
                            const RGBQUAD* dp = (pick & 2) ? dstPal.data() : nullptr;
                            if (so == CO_GRAY && (s == 12 || s == 16))
                                sp = (pick & 4) ? (s == 12 ? lut12.data() : lut16.data()) : nullptr;
                            // The conversion may use the larger of the source and destination
                            // sizes and no more, so the line is given exactly that many bytes,
                            // without slack.
                            const uint32_t bytes = std::max(BytesFor(s, n), BytesFor(d, n));
                            // At first, a byte touched before the line hits the front fence; at
                            // end - bytes, a byte touched past it hits the rear one. The second
                            // position also makes the start alignment vary with the size.
                            for (uint8_t* line : {first, end - bytes}) {
                                const std::vector<uint8_t> fill = rng.fill(bytes);
                                std::copy(fill.begin(), fill.end(), line);
                                // The result is ignored on purpose: some pairs may be refused, and
                                // the concern here is which bytes are touched, not their values.
                                ConvertPixelRows(line, int32_t(n), s, d, so, dorder, sp, dp, 0, -1, -1);
                            }
                        }
    }
    const auto custom = golden::randomPalette(7008, 16);
    struct Target {
        const RGBQUAD* palette;
        uint32_t colours, bits;
    };
    // The 3-bit target makes indexes cross byte borders, so writing the end of a line is tested
    // for packed output as well.
    const Target targets[] = {{nullptr, 2, 1}, {CubePalette216, 256, 8}, {custom.data(), 16, 4}, {nullptr, 8, 3}};
    struct Source {
        int32_t bits;
        uint32_t order;
    };
    const Source sources[] = {{1, CO_RGB},  {3, CO_RGB},     {8, CO_RGB},  {12, CO_GRAY},   {16, CO_GRAY},
                              {16, CO_BGR}, {24, CO_RGB},    {24, CO_BGR}, {24, CO_ORDER5}, {32, CO_BGR},
                              {48, CO_RGB}, {48, CO_ORDER5}, {64, CO_BGR}};
    for (SimdLevel level : levels)
        for (const Source& src : sources)
            for (const Target& t : targets)
                for (uint32_t method : {DM_NEAREST, DM_FLOYD_STEINBERG, DM_STUCKI, DM_BAYER})
                    for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 15u, 16u, 17u, 33u, 67u, 1031u}) {
                        SetSimdCeiling(level);
                        BitmapRecord rec{};
                        rec.structSize = sizeof(BitmapRecord);
                        rec.width = int32_t(n);
                        rec.height = 2;
                        rec.bitsPerPixel = src.bits;
                        rec.colorOrder = src.order;
                        rec.ditheringMethod = method;
                        rec.lowBit = -1;
                        rec.highBit = -1;
                        if (src.bits <= 8) {
                            rec.palette = const_cast<RGBQUAD*>(srcPal.data());
                            rec.colors = 1u << src.bits;
                        }
                        ASSERT_EQ(1, CreateDitherState(&rec, t.palette, t.colours, t.bits, nullptr));
                        const uint32_t sourceBytes = BytesFor(uint32_t(src.bits), n);
                        const uint32_t destBytes = BytesFor(t.bits, n);
                        // One line from a source against the last fence into
                        // a destination against the first, one the other way.
                        ASSERT_LE(destBytes + sourceBytes, span);
                        for (int y = 0; y < 2; ++y) {
                            // Source and destination share the span from opposite ends and swap
                            // places for the second line. Each of them is thus set once against
                            // the front fence and once against the rear one, and the size check
                            // above guarantees that they do not overlap.
                            uint8_t* line = y == 0 ? end - sourceBytes : first;
                            uint8_t* dest = y == 0 ? first : end - destBytes;
                            const std::vector<uint8_t> fill = rng.fill(sourceBytes);
                            std::copy(fill.begin(), fill.end(), line);
                            EXPECT_EQ(1, DitherRow(&rec, line, dest));
                        }
                        FreeDitherState(&rec);
                    }
    SetSimdCeiling(vorn::colour::SIMD_AVX2);
    // MEM_RELEASE requires a size of 0 and the address that VirtualAlloc returned; it frees the
    // whole region, both fenced pages included.
    VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace
