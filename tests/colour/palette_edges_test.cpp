// Depth changes at the edges of their palettes, against models written here:
// exact optimised palettes from every direct depth, given palettes of 1 to
// more than 256 entries and with repeated colours, the nearest-colour rule
// (squared distance, black and white at the palette's ends, ties by the
// colour's order class) at every vector level, Floyd-Steinberg onto two
// colours that are not black and white, and sources whose indices pass their
// colour count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <tuple>

#include "colour/simd_level.h"
#include "depth_support.h"
#include "golden_support.h"
#include "nearest_model.h"
#include "kernel/kernel_seam.h"

using namespace depth;

namespace {

// Writes 16-bit little-endian at p.
void put16(uint8_t* p, uint32_t v) {
    // Low byte first, whatever the host's byte order: 0x1234 is stored as 0x34, 0x12. Anything
    // above bit 15 is dropped, so callers pass values that already fit in 16 bits.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A direct-colour bitmap of `bits` (16, 24, 32, 48, 64) in `order` whose
// pixels take the 16-bit channels given (r, g, b per pixel); returns the
// colour every pixel has by the depth's rule: 5-bit channels widened with
// their top bits repeated, 16-bit channels by their high bytes.
std::vector<RGBQUAD> makeDirect(Bitmap& b, int32_t w, int32_t h, int32_t bits, uint32_t order,
                                const std::vector<std::array<uint16_t, 3>>& px) {
    // EXPECT rather than ASSERT, because Google Test's ASSERT macros leave with a plain return,
    // which a function returning a vector cannot contain. A failed creation is therefore reported,
    // but the code below it still runs.
    EXPECT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, w, h, bits, order, nullptr, 4, nullptr, 0), 1);
    b->colorOrder = order;
    std::vector<RGBQUAD> want;
    std::vector<uint8_t> line(b->bytesPerLine);
    for (int32_t y = 0; y < h; ++y) {
        // The whole stride is cleared, since the loop writes only the pixels' colour bytes. The
        // fourth channel at 32 and 64 bits and the padding at the end of the line then hold zeros
        // instead of what the line above left there.
        std::fill(line.begin(), line.end(), 0);
        for (int32_t x = 0; x < w; ++x) {
            const auto& c = px[size_t(y) * size_t(w) + size_t(x)];
            const bool bgr = order == CO_BGR;
            // The channels as they lie in memory: red goes first unless the order is CO_BGR, when
            // blue does. Green is in the middle either way, so only the two ends are swapped. The
            // 16-bit case packs bit fields and does not use them.
            const uint32_t first = bgr ? c[2] : c[0], last = bgr ? c[0] : c[2];
            switch (bits) {
                case 16: {
                    // Keeps the top 5 of 16 bits, so close channels merge: 0x0AFF and 0x0B00 both
                    // give 1. The expected colour is built from the same cut values, and it
                    // therefore has fewer distinct colours than the input.
                    const uint32_t r5 = c[0] >> 11, g5 = c[1] >> 11, b5 = c[2] >> 11;
                    // Order 1: red in bits 10..14; other orders blue there.
                    const uint32_t v = bgr ? (r5 << 10 | g5 << 5 | b5) : (b5 << 10 | g5 << 5 | r5);
                    put16(&line[2 * x], v);
                    // Repeating the top bits in the low ones makes the widened range reach both
                    // ends: 0 stays 0, 1 becomes 8, 16 becomes 128 + 4 = 132 and 31 becomes 248 +
                    // 7 = 255. A bare shift would leave white at 248.
                    auto wide = [](uint32_t c5) { return uint8_t(c5 << 3 | c5 >> 2); };
                    want.push_back(rgb(wide(r5), wide(g5), wide(b5)));
                    break;
                }
                case 24:
                case 32: {
                    uint8_t* p = &line[size_t(x) * size_t(bits / 8)];
                    p[0] = uint8_t(first >> 8), p[1] = uint8_t(c[1] >> 8), p[2] = uint8_t(last >> 8);
                    want.push_back(rgb(uint8_t(c[0] >> 8), uint8_t(c[1] >> 8), uint8_t(c[2] >> 8)));
                    break;
                }
                default: {
                    uint8_t* p = &line[size_t(x) * size_t(bits / 8)];
                    // 48 and 64 bits: all 16 bits of each channel are stored, yet the expected
                    // colour keeps the high byte alone, because palette entries hold 8 bits a
                    // channel. 0x14FF is thus expected as 0x14, cut and not rounded up to 0x15.
                    put16(p, first), put16(p + 2, c[1]), put16(p + 4, last);
                    want.push_back(rgb(uint8_t(c[0] >> 8), uint8_t(c[1] >> 8), uint8_t(c[2] >> 8)));
                    break;
                }
            }
        }
        EXPECT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
    }
    return want;
}

// The ceiling outlives the test that sets it, so it is put back in a destructor: a failed ASSERT
// returns from the middle of a loop and would skip a reset written at the end of the test.
struct CeilingGuard {
    ~CeilingGuard() { vorn::colour::SetSimdCeiling(vorn::colour::SIMD_AVX2); }
};

// The levels this processor can run, from the plain one up. The loop counts through the
// enumeration's values, so it relies on them being consecutive and ordered by capability.
std::vector<vorn::colour::SimdLevel> everyLevel() {
    std::vector<vorn::colour::SimdLevel> v;
    for (uint32_t l = vorn::colour::SIMD_PLAIN; l <= vorn::colour::CpuSimdLevel(); ++l)
        v.push_back(vorn::colour::SimdLevel(l));
    return v;
}

}  // namespace

// A few colours from each direct depth come back exactly: 1-level steps of a
// channel, black and white, at 1, 3, 4 and 8 bits.
TEST(PaletteEdges, ExactPalettesFromEveryDirectDepth) {
    // Chosen so that some colours merge and others stay just apart. By high bytes, entries 3 and 4
    // (counting from 0) are both (0x0B, 0x14, 0x20), one red step from entry 2, which leaves 7
    // distinct colours. Cut to 5 bits, entries 2, 3 and 4 are all (1, 2, 4), which leaves 6. The
    // first two are black and white, the pair used at 1 bit.
    const std::vector<std::array<uint16_t, 3>> colours = {
        {0x0000, 0x0000, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x0AFF, 0x1400, 0x2000}, {0x0B00, 0x1400, 0x2000},
        {0x0B80, 0x14FF, 0x2000}, {0x8000, 0x0800, 0xF000}, {0x7FFF, 0x0800, 0xF000}, {0x1000, 0x1000, 0x1000},
    };
    struct Source {
        int32_t bits;
        uint32_t order;
    };
    const Source sources[] = {{16, CO_RGB}, {16, CO_BGR}, {24, CO_RGB}, {24, CO_BGR}, {32, CO_RGB},
                              {32, CO_BGR}, {48, CO_RGB}, {48, CO_BGR}, {64, CO_RGB}, {64, CO_BGR}};
    const int32_t w = 13, h = 5;
    for (const Source& s : sources)
        for (const int32_t bits : {1, 3, 4, 8})
            for (const uint32_t method : {0u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << s.bits << " bits, order " << s.order << " -> " << bits << ", method " << method);
                const size_t used = bits == 1 ? 2 : std::min<size_t>(colours.size(), size_t(1) << bits);
                std::vector<std::array<uint16_t, 3>> px;
                // Steps through the colours out of order, so neighbours differ: with 8 in use the
                // first indices are 0, 5, 2, 7, 4, 1, 6. The i / 7 term shifts the pattern as it
                // goes on.
                for (int32_t i = 0; i < w * h; ++i) px.push_back(colours[size_t(i * 5 + i / 7) % used]);
                Bitmap b;
                const std::vector<RGBQUAD> want = makeDirect(b, w, h, s.bits, s.order, px);
                // Counted from the expected colours, not from the 16-bit input, because channels
                // that differ only in their low bits become one colour. The palette's count is
                // compared with this number.
                std::set<uint32_t> distinct;
                for (const RGBQUAD& q : want) distinct.insert(uint32_t(q.rgbRed) << 16 | q.rgbGreen << 8 | q.rgbBlue);
                // The same record is source and destination here, so the change happens in place.
                // That is why the expected colours were collected before this call.
                ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, bits, PK_OPTIMISED | DEPTH_DITHER(method), nullptr,
                                            nullptr, 0, nullptr, nullptr),
                          1);
                EXPECT_EQ(b->colors, distinct.size());
                const std::vector<RGBQUAD> got = coloursOf(b.get());
                const std::vector<uint32_t> idx = indicesOf(b.get());
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_LT(idx[i], b->colors) << i;
                    ASSERT_TRUE(sameRgb(got[i], want[i]))
                        << "pixel " << i << ": " << int(got[i].rgbRed) << "," << int(got[i].rgbGreen) << ","
                        << int(got[i].rgbBlue) << " for " << int(want[i].rgbRed) << "," << int(want[i].rgbGreen) << ","
                        << int(want[i].rgbBlue);
                }
            }
}

// Given palettes of every awkward size, nearest colour without diffusion:
// each pixel takes the entry the rule gives for its colour cut to the 5-5-5
// cell corner, and no index reaches past the colour count.
TEST(PaletteEdges, GivenPalettesOfEverySize) {
    const int32_t w = 37, h = 11;
    golden::Rng rng(99);
    std::vector<RGBQUAD> px;
    for (int32_t i = 0; i < w * h; ++i) {
        // About a quarter of the pixels are black and a quarter white, far more than random bytes
        // would give, so the rule for those two is exercised by every palette below. The fixed
        // seed gives the same pixels on each run.
        const uint32_t k = rng.next() % 4;
        if (k == 0)
            px.push_back(rgb(0, 0, 0));
        else if (k == 1)
            px.push_back(rgb(255, 255, 255));
        else
            px.push_back(rgb(rng.byte(), rng.byte(), rng.byte()));
    }
    std::vector<RGBQUAD> fixed256(GetFixedPalette(8), GetFixedPalette(8) + 256);
    std::vector<RGBQUAD> repeated;
    // The three remainders repeat together after 7 * 5 * 3 = 105 entries, so entry 105 equals
    // entry 0 and the 256 entries hold 105 colours. Many pixels then have more than one entry at
    // the same distance, and the choice among them is what is tested.
    for (int i = 0; i < 256; ++i)
        repeated.push_back(rgb(uint8_t((i % 7) * 40), uint8_t((i % 5) * 60), uint8_t((i % 3) * 120)));
    std::vector<RGBQUAD> blackAtEnds = {rgb(10, 10, 10), rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 0)};
    // The palette and the count asked for are separate on purpose: 255 is asked of a palette of
    // 256 entries, and 300 of a depth that holds 256. The count must not pass the palette's own
    // length, since the call is given a bare pointer.
    struct Case {
        const char* what;
        int32_t bits;
        std::vector<RGBQUAD> palette;
        uint32_t colours;
    };
    std::vector<RGBQUAD> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = rgb(uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29));
    const Case cases[] = {
        {"one entry, 1 bit", 1, {rgb(200, 30, 40)}, 1},
        {"one black entry, 1 bit", 1, {rgb(0, 0, 0)}, 1},
        {"one black entry, 8 bits", 8, {rgb(0, 0, 0)}, 1},
        {"two colours, not black and white", 1, {rgb(200, 30, 40), rgb(20, 60, 220)}, 2},
        {"black and white at 4 bits", 4, {rgb(0, 0, 0), rgb(255, 255, 255)}, 2},
        {"three grays of the four", 2, {rgb(0, 0, 0), rgb(85, 85, 85), rgb(170, 170, 170)}, 3},
        {"three grays of the four at 8 bits", 8, {rgb(0, 0, 0), rgb(85, 85, 85), rgb(170, 170, 170)}, 3},
        {"255 of the fixed 256", 8, fixed256, 255},
        {"repeated colours", 8, repeated, 256},
        {"black at both ends", 2, blackAtEnds, 4},
        {"300 entries asked", 8, big, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap b, d;
        make24(b, w, h, px);
        std::vector<RGBQUAD> given = c.palette;
        ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, c.bits, PK_GIVEN | DEPTH_DITHER(0), given.data(), nullptr,
                                    c.colours, nullptr, nullptr),
                  1);
        // The depth caps the count: 300 entries asked at 8 bits leave 256, while 255 stays 255.
        // Everything after this, the model included, looks at the first n entries only.
        const uint32_t n = std::min<uint32_t>(c.colours, 1u << c.bits);
        ASSERT_EQ(d->colors, n);
        const std::vector<uint32_t> idx = indicesOf(d.get());
        // Complete fixed palettes match by their bit rules instead.
        const bool fixedKind =
            (n == 256 || n == 2) && memcmp(given.data(), GetFixedPalette(n == 2 ? 1 : 8), n * 4) == 0;
        // A cell that holds an entry's colour answers its first such entry.
        std::vector<int32_t> seeded(32768, -1);
        // The key packs the top 5 bits of each channel into 15, which is why there are 32768
        // cells. For (200, 30, 40) it is 25 << 10 | 3 << 5 | 5 = 25701, and a pixel (205, 30, 47)
        // falls in the same cell.
        for (uint32_t e = 0; e < n; ++e) {
            const uint32_t key = uint32_t(given[e].rgbRed >> 3) << 10 | uint32_t(given[e].rgbGreen >> 3) << 5 |
                                 uint32_t(given[e].rgbBlue >> 3);
            // The first entry to claim a cell keeps it. With black at entries 1 and 3, both have
            // key 0 and black pixels are expected to take entry 1. Letting later entries overwrite
            // it would expect 3.
            if (seeded[key] < 0) seeded[key] = int32_t(e);
        }
        for (size_t i = 0; i < px.size(); ++i) {
            ASSERT_LT(idx[i], n) << i;
            // The model covers the nearest-colour rule alone, so a complete fixed palette gets
            // just the range check above. The first 255 entries of the fixed 256 are not complete,
            // and are held to the nearest-colour rule.
            if (fixedKind) continue;
            const uint32_t key =
                uint32_t(px[i].rgbRed >> 3) << 10 | uint32_t(px[i].rgbGreen >> 3) << 5 | uint32_t(px[i].rgbBlue >> 3);
            // A cell without an entry of its own is answered for its lowest corner, found by
            // clearing the low 3 bits: a channel of 205 is looked up as 200. All pixels of one
            // cell must therefore get one index, even where the nearest entry to the exact colour
            // would be another.
            const int32_t want = seeded[key] >= 0 ? seeded[key]
                                                  : model::NearestEntry(given.data(), n, px[i].rgbRed & 0xF8,
                                                                        px[i].rgbGreen & 0xF8, px[i].rgbBlue & 0xF8);
            ASSERT_EQ(int32_t(idx[i]), want) << "pixel " << i << " (" << int(px[i].rgbRed) << "," << int(px[i].rgbGreen)
                                             << "," << int(px[i].rgbBlue) << ")";
        }
    }
}

// Lines converted without the ditherer take the entry the rule gives for
// each pixel's own colour, at every vector level: palettes with repeated
// entries, black and white at both ends, and colours midway between entries.
TEST(PaletteEdges, PlainLinesTakeTheNearestEntryAtEveryLevel) {
    // Declared before the first change of the ceiling, so that every way out of the test restores
    // it, a failed assertion included.
    CeilingGuard restore;
    golden::Rng rng(5);
    std::vector<std::vector<RGBQUAD>> palettes;
    {
        std::vector<RGBQUAD> p;
        // Six steps of 51 a channel make 216 colours, after which the pattern starts over: entries
        // 216 to 255 repeat entries 0 to 39. A pixel whose nearest colour is among those has two
        // equal candidates.
        for (int i = 0; i < 256; ++i)
            p.push_back(rgb(uint8_t((i % 6) * 51), uint8_t((i / 6 % 6) * 51), uint8_t((i / 36 % 6) * 51)));
        palettes.push_back(p);  // the cube's colours, each repeated, without its black tail
    }
    {
        std::vector<RGBQUAD> p(256, rgb(0, 0, 0));
        // Red is the index's high nibble, green its low nibble moved up, and blue the whole index,
        // so entry 0x5A is (0x50, 0xA0, 0x5A). Running from 1 to 254 leaves the black set at both
        // ends alone.
        for (int i = 1; i < 255; ++i) p[size_t(i)] = rgb(uint8_t(i & 0xF0), uint8_t((i * 16) & 0xF0), uint8_t(i));
        p[100] = rgb(255, 255, 255);
        palettes.push_back(p);  // black at both ends, white inside
    }
    {
        std::vector<RGBQUAD> p;
        // Three bits of red, three of green and two of blue from the index. With entry 0
        // overwritten by white below, no black is left: a black pixel is at squared distance 1024
        // from both entry 4 (0, 32, 0) and entry 32 (32, 0, 0), a tie to be settled by the rule.
        for (int i = 0; i < 256; ++i)
            p.push_back(rgb(uint8_t(i & 0xE0), uint8_t((i << 3) & 0xE0), uint8_t((i << 6) & 0xC0)));
        p[255] = rgb(255, 255, 255), p[0] = rgb(255, 255, 255);
        palettes.push_back(p);  // white at both ends
    }
    for (size_t pi = 0; pi < palettes.size(); ++pi) {
        const std::vector<RGBQUAD>& pal = palettes[pi];
        // Filled once for a palette and left unchanged, so each vector level converts the same
        // pixels and the model can still read them after the conversion has overwritten its own
        // copy.
        std::vector<uint8_t> rgbLine;
        const uint32_t n = 4096;
        for (uint32_t i = 0; i < n; ++i) {
            // One draw for the pixel sets the kind of all three channels: any byte, a value beside
            // the midpoint of two steps of the 51 grid, or 0 and 255 only. Between 0 and 51 the
            // midpoint is 25.5, so 25 is just nearer to 0 and 26 just nearer to 51, where a small
            // error in the distance would change the entry.
            const uint32_t k = rng.next() % 3;
            uint8_t c[3];
            for (auto& v : c)
                v = k == 0   ? uint8_t(rng.byte())
                    : k == 1 ? uint8_t((rng.next() % 6) * 51 + 25 + (rng.next() % 2))
                             : uint8_t((rng.next() % 2) * 255);
            rgbLine.insert(rgbLine.end(), c, c + 3);
        }
        for (const auto level : everyLevel()) {
            SCOPED_TRACE(testing::Message() << "palette " << pi << ", level " << level);
            vorn::colour::SetSimdCeiling(level);
            // The rows are converted in place: 3 bytes a pixel go in and 1 byte of index comes out
            // at the front of the same buffer. A fresh copy is needed for every level, and only
            // its first n bytes are read afterwards.
            std::vector<uint8_t> buf = rgbLine;
            ASSERT_EQ(ConvertPixelRows(buf.data(), int32_t(n), 24, 8, CO_RGB, CO_RGB, nullptr, pal.data(), 0, 0, -1),
                      1);
            for (uint32_t i = 0; i < n; ++i) {
                // The pixel's full 8-bit channels go to the model, with no cut to a cell corner
                // and no claimed cells. This differs from the tests that go through the ditherer,
                // and the two models are not interchangeable.
                const int32_t want =
                    model::NearestEntry(pal.data(), 256, rgbLine[3 * i], rgbLine[3 * i + 1], rgbLine[3 * i + 2]);
                ASSERT_EQ(int32_t(buf[i]), want) << "pixel " << i;
            }
        }
    }
}

// Two colours that are neither black nor white, at 1, 4 and 8 bits, against
// a model of each method: nearest colour; Floyd-Steinberg, the corrected
// colour's 5-5-5 corner picking the entry and its error going 7, 3, 5, 1
// sixteenths right and below; and the ordered matrices, whose value m moves
// every channel by m - 128, m / 4 - 32 or m / 8 - 16 by the depth. A cell
// that holds an entry's colour answers that entry.
TEST(PaletteEdges, DitheringOntoTwoColours) {
    const int32_t w = 23, h = 11;
    golden::Rng rng(3);
    std::vector<RGBQUAD> px;
    for (int32_t i = 0; i < w * h; ++i) px.push_back(rgb(rng.byte(), rng.byte(), rng.byte()));
    const std::vector<RGBQUAD> pal = {rgb(200, 30, 40), rgb(20, 60, 220)};
    auto key = [](int32_t r, int32_t g, int32_t b) {
        return uint32_t(r >> 3) << 10 | uint32_t(g >> 3) << 5 | uint32_t(b >> 3);
    };
    // Cells holding an entry's colour are tried first, then the nearest entry to the cell's
    // corner. The keys of the two entries are 25701 and 2299, so they do not share a cell and the
    // order of the loop does not affect the result.
    auto match = [&](int32_t r, int32_t g, int32_t b) {
        for (int32_t e = 0; e < 2; ++e)
            if (key(pal[size_t(e)].rgbRed, pal[size_t(e)].rgbGreen, pal[size_t(e)].rgbBlue) == key(r, g, b)) return e;
        return model::NearestEntry(pal.data(), 2, r & 0xF8, g & 0xF8, b & 0xF8);
    };
    for (const int32_t bits : {1, 4, 8})
        for (const uint32_t method :
             {uint32_t(DM_NEAREST), uint32_t(DM_FLOYD_STEINBERG), uint32_t(DM_BAYER), uint32_t(DM_CLUSTER)}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, method " << method);
            Bitmap b, d;
            make24(b, w, h, px);
            std::vector<RGBQUAD> given = pal;
            ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, bits, PK_GIVEN | DEPTH_DITHER(method), given.data(),
                                        nullptr, 2, nullptr, nullptr),
                      1);
            const std::vector<uint32_t> got = indicesOf(d.get());
            // Errors are kept in sixteenths, for three channels, with one spare column on each
            // side and one spare row below. For 23 by 11 pixels that is 25 * 12 * 3 = 900 values.
            // The spare row takes what the last line passes down, so that line needs no special
            // case.
            std::vector<int32_t> err(size_t(w + 2) * size_t(h + 1) * 3, 0);
            // The x + 1 maps column 0 to the second slot of a row, which keeps the index in range
            // even for x = -1. The reference returned is used both to read the errors gathered so
            // far and to add to them.
            auto cell = [&](int32_t x, int32_t y, int32_t c) -> int32_t& {
                return err[(size_t(y) * size_t(w + 2) + size_t(x + 1)) * 3 + size_t(c)];
            };
            // The order matters for Floyd-Steinberg: rows from the top and pixels from the left,
            // so everything a pixel receives from its left and from the row above has been added
            // before it is read.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const RGBQUAD& q = px[size_t(y) * size_t(w) + size_t(x)];
                    int32_t c[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
                    int32_t offset = 0;
                    if (method == DM_BAYER || method == DM_CLUSTER) {
                        // The 8 by 8 matrix is tiled over the image by the low 3 bits of each
                        // coordinate, the row index coming first. A value of 200 gives an offset
                        // of 72 at 1 bit, 18 at 4 bits and 9 at 8 bits, so more colours mean a
                        // smaller shift.
                        const int32_t m = (method == DM_BAYER ? BayerMatrix8 : ClusterMatrix8)[y & 7][x & 7];
                        offset = bits == 1 ? m - 128 : bits == 4 ? m / 4 - 32 : m / 8 - 16;
                    }
                    // The division truncates towards zero, so a gathered error of -17 takes off 1,
                    // where an arithmetic shift would take off 2. Clamping comes before the match,
                    // and the clamped colour is also the one the new error is measured from. For
                    // the other methods the error cells stay zero.
                    for (int32_t k = 0; k < 3; ++k)
                        c[k] = std::min(255, std::max(0, c[k] + offset + cell(x, y, k) / 16));
                    const int32_t i = match(c[0], c[1], c[2]);
                    // The model spreads its own errors and not those of the result, so the first
                    // mismatch is the first pixel at which the two part.
                    ASSERT_EQ(int32_t(got[size_t(y) * size_t(w) + size_t(x)]), i) << x << "," << y;
                    if (method != DM_FLOYD_STEINBERG) continue;
                    // Measured from the corrected colour with all its bits, although the entry was
                    // chosen by the cell's corner. A red of 210 that takes entry 0 (red 200)
                    // leaves 10, which goes out as 70, 30, 50 and 10 sixteenths, 160 in all.
                    const int32_t e[3] = {c[0] - pal[size_t(i)].rgbRed, c[1] - pal[size_t(i)].rgbGreen,
                                          c[2] - pal[size_t(i)].rgbBlue};
                    for (int32_t k = 0; k < 3; ++k) {
                        // Shares that would cross the left or right edge are dropped, not handed
                        // to another neighbour, so the outer columns pass on less than the whole
                        // error. Writing them into the spare columns would give the same result,
                        // as those are not read.
                        if (x + 1 < w) cell(x + 1, y, k) += 7 * e[k];
                        if (x > 0) cell(x - 1, y + 1, k) += 3 * e[k];
                        cell(x, y + 1, k) += 5 * e[k];
                        if (x + 1 < w) cell(x + 1, y + 1, k) += e[k];
                    }
                }
        }
}

// Palette sources whose pixels hold indices at or past their colour count:
// every index written stays below the destination's count.
TEST(PaletteEdges, IndicesPastTheSourceCountStayInTheDestination) {
    std::vector<RGBQUAD> pal;
    for (int i = 0; i < 10; ++i) pal.push_back(rgb(uint8_t(100 + i * 15), uint8_t(200 - i * 10), uint8_t(60 + i * 3)));
    std::vector<uint32_t> idx;
    // Each row of 16 pixels holds every 4-bit index once, so 6 pixels of each row point past the
    // 10 colours of the palette.
    for (int i = 0; i < 16 * 3; ++i) idx.push_back(uint32_t(i % 16));
    for (const uint32_t kind : {uint32_t(PK_OPTIMISED), uint32_t(PK_FIXED)})
        for (const int32_t bits : {4, 8}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << bits << " bits");
            Bitmap b, d;
            makeIndexed(b, 16, 3, 4, pal, idx);
            // The test means something only if the source really reports 10 colours. With 16,
            // indices 10 to 15 would be ordinary ones.
            ASSERT_EQ(b->colors, 10u);
            ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, bits, kind, nullptr, nullptr, 0, nullptr, nullptr), 1);
            for (const uint32_t i : indicesOf(d.get())) ASSERT_LT(i, d->colors);
            const std::vector<RGBQUAD> got = coloursOf(d.get());
            // For the fixed palette only the range is checked, as its colours are not the source's
            // and the exact comparison below does not apply.
            if (kind != PK_OPTIMISED) continue;
            // The others read as black, as the ditherer reads them.
            const RGBQUAD dark = pal[size_t(model::NearestEntry(pal.data(), 10, 0, 0, 0))];
            // The test on 10 also keeps the lookup inside pal, which has no further entries. By
            // squared distance the entry nearest to black is entry 1, (115, 190, 63), at 53294
            // against 53600 for entry 0, so that is the colour expected for pixels 10 to 15 of
            // each row.
            for (size_t i = 0; i < idx.size(); ++i) EXPECT_TRUE(sameRgb(got[i], idx[i] < 10 ? pal[idx[i]] : dark)) << i;
        }
}

// Every allocation failing in turn, for the roads the other failure tests
// leave: into another record, only to a line callback, from a logical
// palette, a given palette with the thread's table, and a palette source
// kept without the ditherer. The answer is the failure, the source is as it
// was, another destination is left without storage, and nothing leaks.
TEST(PaletteEdges, EachFailedAllocationOnEveryRoad) {
    // The four switches choose the road. With separate the result goes into a second record, with
    // streamed there is no destination but the callback, and with neither the source is changed in
    // place. The other two add a logical palette, or a given palette together with a colour table
    // set for the thread.
    struct Case {
        const char* what;
        int32_t sourceBits, bits;
        uint32_t flags;
        bool separate, streamed, logical, given;
    };
    const Case cases[] = {
        {"24 to 8 into another record", 24, 8, PK_OPTIMISED | DEPTH_DITHER(DM_STUCKI), true, false, false, false},
        {"24 to 4 only to the callback", 24, 4, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), false, true, false, false},
        {"logical palette", 24, 4, PK_LOGICAL | DEPTH_DITHER(DM_NEAREST), false, false, true, false},
        {"given with the thread's table", 24, 8, PK_GIVEN | PK_THREAD_TABLE, true, false, false, true},
        {"4 to 8 keeping its palette", 4, 8, PK_OPTIMISED, false, false, false, false},
        {"8 to 1 optimised", 8, 1, PK_OPTIMISED | DEPTH_DITHER(DM_BAYER), true, false, false, false},
    };
    struct Sink {
        static int32_t VORN_API line(BitmapRecord*, uint8_t*, uint32_t, void*) { return 1; }
    };
    std::vector<RGBQUAD> pal16;
    for (int i = 0; i < 16; ++i) pal16.push_back(rgb(uint8_t(i * 17), uint8_t(255 - i * 9), uint8_t(i * 5)));
    {
        // One complete change before any counting. Storage that is allocated on first use and then
        // kept would otherwise raise the live counts during the first case and look like a leak.
        Bitmap warm, out;
        make24(warm, 2, 2, std::vector<RGBQUAD>(4, rgb(9, 8, 7)));
        ASSERT_EQ(ChangeBitmapDepth(warm.get(), out.get(), 164, 8, 0, nullptr, nullptr, 0, nullptr, nullptr), VS_OK);
    }
    for (const Case& c : cases)
        for (const SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL}) {
            bool succeeded = false;
            int32_t failures = 0;
            // Each round lets one more allocation succeed before the failure. A road with three
            // heap allocations fails for n = 1, 2 and 3 and succeeds at n = 4, where no allocation
            // is left to fail, and that ends the loop. The bound of 60 stops a road that does not
            // get there, and the check after the loop reports it.
            for (int32_t n = 1; n <= 60 && !succeeded; ++n) {
                SCOPED_TRACE(testing::Message() << c.what << ", allocation " << n << " of kind " << kind);
                // Taken before the inner block creates anything and compared after it has closed,
                // so the destructors of both bitmaps have run and whatever still counts as live
                // was left behind.
                const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
                {
                    Bitmap b, d;
                    std::vector<uint32_t> idx;
                    for (int i = 0; i < 19 * 7; ++i) idx.push_back(uint32_t(i * 7 % 16));
                    if (c.sourceBits == 24) {
                        std::vector<RGBQUAD> px;
                        for (int i = 0; i < 19 * 7; ++i) px.push_back(rgb(uint8_t(i * 3), uint8_t(i * 11), uint8_t(i)));
                        make24(b, 19, 7, px);
                    } else {
                        std::vector<RGBQUAD> p = pal16;
                        // An 8-bit source needs 256 entries, so the 16 colours are followed by 240
                        // of (1, 2, 3). At 4 bits the size is already 16 and nothing changes. The
                        // pixels use the first 16 entries in both cases.
                        p.resize(size_t(1) << c.sourceBits, rgb(1, 2, 3));
                        makeIndexed(b, 19, 7, c.sourceBits, p, idx);
                    }
                    // A byte copy of the record, its pointers included, together with the pixels
                    // read out separately. The copy shows that the record still refers to the same
                    // storage, and the pixels show that the storage was not written to before the
                    // failure.
                    const BitmapRecord before = b.r;
                    const std::vector<uint64_t> pixels = model::Read(b.get()).px;
                    HPALETTE hp = c.logical ? CreatePaletteFromColors(pal16.data(), 16) : nullptr;
                    // The call below passes a count of 0, which means the depth's full count, so
                    // at 8 bits the palette must really have 256 entries. The 16 colours alone
                    // would be too short an array.
                    std::vector<RGBQUAD> given = pal16;
                    given.resize(256, rgb(0, 0, 0));
                    InverseColorTable* table =
                        c.given ? static_cast<InverseColorTable*>(KernelCalloc(INVERSE_TABLE_ENTRIES, 4)) : nullptr;
                    uint32_t* previous = c.given ? SetThreadColorTable(table) : nullptr;
                    // Armed only once the bitmaps, the logical palette and the table exist.
                    // Earlier, the count would include the test's own allocations, and the failure
                    // could hit the setup instead of the change.
                    KernelSeamFailNth(kind, n);
                    BitmapRecord* to = c.streamed ? nullptr : c.separate ? d.get() : b.get();
                    const int32_t rc =
                        ChangeBitmapDepth(b.get(), to, 164, c.bits, c.flags, c.given ? given.data() : nullptr, hp, 0,
                                          c.streamed ? Sink::line : nullptr, nullptr);
                    // Switched off before anything else is done, so reading the pixels back and
                    // cleaning up cannot run into the failure that was armed.
                    KernelSeamReset();
                    if (c.given) {
                        // Setting the earlier table back returns the one being replaced, which
                        // shows that the change left the thread's table in place even when it
                        // failed. It has to come before the table is freed, or the thread would be
                        // left pointing at released memory.
                        EXPECT_EQ(SetThreadColorTable(previous), table);
                        KernelFree(table);
                    }
                    if (hp) DeleteObject(hp);
                    succeeded = rc == VS_OK;
                    if (!succeeded) {
                        ++failures;
                        EXPECT_EQ(rc, VS_NO_MEMORY);
                        EXPECT_EQ(memcmp(&b.r, &before, sizeof before), 0);
                        EXPECT_EQ(model::Read(b.get()).px, pixels);
                        if (c.separate) {
                            EXPECT_EQ(d->flags & BF_ALLOCATED, 0u);
                            EXPECT_EQ(d->palette, nullptr);
                        }
                    }
                }
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
            }
            EXPECT_TRUE(succeeded) << c.what;
            // Without a lower bound, a failure that was armed but did not reach the change would
            // let every round succeed at n = 1 and pass unnoticed. Two heap failures and one
            // global failure are the least each road must have shown.
            EXPECT_GE(failures, kind == SEAM_HEAP ? 2 : 1) << c.what;
        }
}

// Gray sources of 12 and 16 bits with few levels come back exactly through
// their bit window: the window's top 8 bits, or a narrower window stretched
// by 255 over its largest value.
TEST(PaletteEdges, ExactPalettesFromGrayWindows) {
    struct Case {
        int32_t bits, low, high;
    };
    // A bound of -1 stands for the end of the sample's own range, so 12 bits with -1, -1 means
    // bits 0 to 11. The others include windows wider than 8 bits, of exactly 8, and narrower ones,
    // down to the 3 bits of 3..5.
    const Case cases[] = {{16, -1, -1}, {16, 0, 11}, {16, 4, 11}, {16, 8, 11}, {16, 3, 5},
                          {12, -1, -1}, {12, 8, 11}, {12, 0, 3},  {12, 2, 10}};
    const uint32_t samples[] = {0x0000, 0xFFFF, 0x0FFF, 0x0800, 0x07FF, 0x1234, 0x0010, 0x00F0, 0xABCD, 0x0F0F};
    const int32_t w = 11, h = 3;
    for (const Case& c : cases)
        for (const int32_t bits : {4, 8})
            for (const uint32_t method : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << c.bits << "-bit gray, window " << c.low << ".." << c.high << " -> "
                                                << bits << ", method " << method);
                Bitmap b;
                ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, w, h, c.bits, CO_GRAY, nullptr, 4, nullptr, 0),
                          1);
                b->lowBit = c.low, b->highBit = c.high;
                const int32_t low = c.low < 0 ? 0 : c.low, high = c.high < 0 ? c.bits - 1 : c.high;
                // At most the 8 highest bits of the window count. Window 0..11 gives width 8 and
                // shift 4, and 2..10 gives width 8 and shift 3. The narrow window 3..5 gives width
                // 3 and shift 3, and its value 5 is stretched to 5 * 255 / 7 = 182.
                const int32_t width = std::min(8, high - low + 1), shift = high - width + 1;
                const uint32_t mask = (1u << width) - 1;
                std::vector<uint32_t> want;
                std::vector<uint8_t> line(b->bytesPerLine);
                for (int32_t y = 0; y < h; ++y) {
                    std::fill(line.begin(), line.end(), 0);
                    for (int32_t x = 0; x < w; ++x) {
                        // Samples are cut to the depth before they are stored, so at 12 bits
                        // 0xABCD becomes 0xBCD, and 0xFFFF and 0x0FFF become the same sample. The
                        // expected gray is worked out from the cut value.
                        const uint32_t s = samples[size_t(x * 3 + y) % 10] & ((1u << c.bits) - 1);
                        model::Set(line.data(), uint32_t(x), c.bits, s);
                        const uint32_t v = (s >> shift) & mask;
                        want.push_back(width < 8 ? v * 255 / mask : v);
                    }
                    ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
                }
                ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, bits, PK_OPTIMISED | DEPTH_DITHER(method), nullptr,
                                            nullptr, 0, nullptr, nullptr),
                          1);
                // The count comes from the grays after the window, as samples may merge there. At
                // 16 bits, window 8..11 turns the ten samples into six values: 0, 2, 7, 8, 11 and
                // 15. Ten samples at most also means that 4 bits have room for every case.
                ASSERT_EQ(b->colors, std::set<uint32_t>(want.begin(), want.end()).size());
                const std::vector<RGBQUAD> got = coloursOf(b.get());
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_TRUE(sameRgb(got[i], rgb(uint8_t(want[i]), uint8_t(want[i]), uint8_t(want[i]))))
                        << "pixel " << i << ": " << int(got[i].rgbRed) << " for " << want[i];
            }
}

// Every pair of palette depths: an optimised destination with room for the
// source's colours keeps each pixel's colour exactly (1 -> 1, 8 -> 8, 4 -> 8
// and the packed depths between), a given palette takes the nearest-colour
// rule, and a fixed one never writes past its count.
TEST(PaletteEdges, EveryPairOfPaletteDepths) {
    const int32_t w = 21, h = 4;
    for (int32_t s = 1; s <= 8; ++s)
        for (int32_t d = 1; d <= 8; ++d)
            for (const uint32_t kind : {uint32_t(PK_OPTIMISED), uint32_t(PK_GIVEN), uint32_t(PK_FIXED)}) {
                SCOPED_TRACE(testing::Message() << s << " -> " << d << " bits, kind " << kind);
                std::vector<RGBQUAD> pal;
                // Red steps by 97, an odd number, so it does not repeat within 256 entries even
                // though it wraps. All source entries are therefore different colours, and a
                // matching colour proves that the right entry was kept.
                for (uint32_t i = 0; i < (1u << s); ++i)
                    pal.push_back(rgb(uint8_t(30 + i * 97), uint8_t(200 - i * 3), uint8_t(i * 41 + (i & 1) * 100)));
                // As many colours as the destination holds, at most.
                const uint32_t used = std::min<uint32_t>(1u << s, 1u << d);
                std::vector<uint32_t> idx;
                for (int32_t i = 0; i < w * h; ++i) idx.push_back(uint32_t(i * 5 + i / 3) % used);
                Bitmap b, out;
                makeIndexed(b, w, h, s, pal, idx);
                std::vector<RGBQUAD> given = {rgb(250, 10, 10), rgb(10, 250, 10), rgb(10, 10, 250), rgb(128, 128, 128)};
                // A 1-bit destination has room for two entries, so only the first two of the four
                // are offered there, and the model is limited to the same count.
                const uint32_t givenCount = std::min<uint32_t>(4, 1u << d);
                ASSERT_EQ(ChangeBitmapDepth(b.get(), out.get(), 164, d, kind, kind == PK_GIVEN ? given.data() : nullptr,
                                            nullptr, kind == PK_GIVEN ? givenCount : 0, nullptr, nullptr),
                          1);
                ASSERT_EQ(out->bitsPerPixel, d);
                const std::vector<uint32_t> got = indicesOf(out.get());
                for (const uint32_t i : got) ASSERT_LT(i, out->colors);
                const std::vector<RGBQUAD> colours = coloursOf(out.get());
                for (size_t i = 0; i < idx.size(); ++i) {
                    const RGBQUAD& c = pal[idx[i]];
                    if (kind == PK_OPTIMISED) {
                        ASSERT_TRUE(sameRgb(colours[i], c)) << "pixel " << i;
                    } else if (kind == PK_GIVEN) {
                        // The corner of the colour's 5-5-5 cell is matched, as for other sources.
                        // Source entry 1 is (127, 197, 141), looked up as (120, 192, 136): it
                        // takes the gray entry 3 when four are given, and the green entry 1 when
                        // only two are.
                        const int32_t want = model::NearestEntry(given.data(), givenCount, c.rgbRed & 0xF8,
                                                                 c.rgbGreen & 0xF8, c.rgbBlue & 0xF8);
                        ASSERT_EQ(int32_t(got[i]), want) << "pixel " << i;
                    }
                }
            }
}

// Gray sources with an active lookup table: each pixel is the table's entry
// at its windowed sample, exactly, through optimised palettes.
TEST(PaletteEdges, ExactPalettesThroughLookupTables) {
    struct Case {
        int32_t bits, low, high;
    };
    const Case cases[] = {{12, -1, -1}, {12, 4, 11}, {16, -1, -1}, {16, 8, 15}, {16, 2, 9}};
    const uint32_t samples[] = {0x0000, 0x0FFF, 0x0123, 0x0800, 0x07F0, 0x0010, 0x0ABC, 0x0F0F};
    // Large enough for any 16-bit sample, since the pixel's window may be the whole sample. The
    // three formulas give nearby entries clearly different reds, so a lookup that is off by one
    // shows up as a wrong colour.
    std::vector<RGBQUAD> lut(65536);
    for (uint32_t i = 0; i < lut.size(); ++i) lut[i] = rgb(uint8_t(i * 37), uint8_t(i >> 4), uint8_t(i * 5 + 3));
    const int32_t w = 9, h = 3;
    for (const Case& c : cases)
        for (const uint32_t method : {0u, 1u}) {
            SCOPED_TRACE(testing::Message()
                         << c.bits << "-bit gray, window " << c.low << ".." << c.high << ", method " << method);
            Bitmap b;
            ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, w, h, c.bits, CO_GRAY, nullptr, 4, nullptr, 0), 1);
            // The window and the table are set directly on the record after its creation. The
            // entry count is that of the full depth, 4096 or 65536, even where a narrower window
            // can reach only the first part of the table.
            b->lowBit = c.low, b->highBit = c.high;
            b->lut = lut.data();
            b->lutEntries = 1u << c.bits;
            b->flags |= BF_LUT_ACTIVE;
            const int32_t low = c.low < 0 ? 0 : c.low, high = c.high < 0 ? c.bits - 1 : c.high;
            // The window is not cut to 8 bits here, unlike for plain gray: all its bits form the
            // index. At 16 bits with window 2..9, the sample 0xABC0 gives 0x2AF0 & 0xFF = 240, and
            // entry 240 is (176, 15, 179).
            const int32_t width = high - low + 1, shift = low;
            std::vector<RGBQUAD> want;
            std::vector<uint8_t> line(b->bytesPerLine);
            for (int32_t y = 0; y < h; ++y) {
                std::fill(line.begin(), line.end(), 0);
                for (int32_t x = 0; x < w; ++x) {
                    // The samples are written as 12-bit values and moved up by 4 at 16 bits, so
                    // that their highest bits lie at the top of either depth.
                    const uint32_t s = samples[size_t(x * 3 + y) % 8] << (c.bits - 12);
                    model::Set(line.data(), uint32_t(x), c.bits, s);
                    want.push_back(lut[(s >> shift) & ((1u << width) - 1)]);
                }
                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
            }
            // The result is kept and checked only after the table has been detached below.
            // Asserting here could leave the test while the record still points into the vector's
            // memory.
            const int32_t rc = ChangeBitmapDepth(b.get(), b.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(method), nullptr,
                                                 nullptr, 0, nullptr, nullptr);
            b->lut = nullptr;  // the table is the test's
            b->flags &= ~uint32_t(BF_LUT_ACTIVE);
            ASSERT_EQ(rc, 1);
            const std::vector<RGBQUAD> got = coloursOf(b.get());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(sameRgb(got[i], want[i]))
                    << "pixel " << i << ": " << int(got[i].rgbRed) << "," << int(got[i].rgbGreen) << ","
                    << int(got[i].rgbBlue) << " for " << int(want[i].rgbRed) << "," << int(want[i].rgbGreen) << ","
                    << int(want[i].rgbBlue);
        }
}

// One colour, and one colour asked for: the palette is that colour alone, or
// the image's mean, and every pixel takes entry 0.
TEST(PaletteEdges, OneColour) {
    struct Case {
        const char* what;
        int32_t bits;
        uint32_t colours;
        bool many;
        uint32_t method;
    };
    const Case cases[] = {
        {"one colour to 1 bit", 1, 0, false, 0},
        {"one colour to 8 bits", 8, 0, false, 1},
        {"black alone to 4 bits", 4, 0, false, 1},
        {"one asked of many, 8 bits", 8, 1, true, 0},
        {"one asked of many, 1 bit, diffused", 1, 1, true, 1},
    };
    const int32_t w = 10, h = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RGBQUAD> px;
        // The depth picks the colour: the 4-bit case is the one that tests black alone, and the
        // other single-colour cases use (77, 155, 233). Another 4-bit case added to the list would
        // be black as well.
        const RGBQUAD one = c.bits == 4 ? rgb(0, 0, 0) : rgb(77, 155, 233);
        uint64_t sum[3] = {0, 0, 0};
        for (int32_t i = 0; i < w * h; ++i) {
            px.push_back(c.many ? rgb(uint8_t(i * 4), uint8_t(100 + i), uint8_t(200 - i * 3)) : one);
            sum[0] += px.back().rgbRed, sum[1] += px.back().rgbGreen, sum[2] += px.back().rgbBlue;
        }
        Bitmap b;
        make24(b, w, h, px);
        ASSERT_EQ(ChangeBitmapDepth(b.get(), b.get(), 164, c.bits, PK_OPTIMISED | DEPTH_DITHER(c.method), nullptr,
                                    nullptr, c.colours, nullptr, nullptr),
                  1);
        // A single entry is expected even where the depth offers more: at 1 bit there is room for
        // two and at 8 bits for 256, but the count follows the colours found or the one asked for.
        ASSERT_EQ(b->colors, 1u);
        const std::vector<RGBQUAD> pal = paletteOf(b.get());
        if (c.many) {
            // The mean of the pixels, rounded.
            const uint32_t n = uint32_t(w * h);
            // Adding half the divisor rounds to nearest, with halves going up. The 60 pixels sum
            // to 7080, 7770 and 6690, so the means 118, 129.5 and 111.5 become (118, 130, 112).
            EXPECT_TRUE(sameRgb(pal[0], rgb(uint8_t((sum[0] + n / 2) / n), uint8_t((sum[1] + n / 2) / n),
                                            uint8_t((sum[2] + n / 2) / n))));
        } else {
            EXPECT_TRUE(sameRgb(pal[0], one));
        }
        for (const uint32_t i : indicesOf(b.get())) ASSERT_EQ(i, 0u);
    }
}

// Palette sources whose entries carry flags in their fourth byte (a palette
// taken from a logical palette keeps them) or that have no palette at all:
// the change succeeds, every index stays below the destination's count, and
// a source of few colours keeps every pixel's colour.
TEST(PaletteEdges, FlaggedOrMissingSourcePalettes) {
    // The flags go into the source's own entries, while the template is a separate palette handed
    // to the call. A case with dropPalette checks success and index range but no colours, as there
    // are none to compare with.
    struct Case {
        const char* what;
        uint8_t flags;  // fourth byte of every source entry
        int32_t bits;
        uint32_t kind;
        const RGBQUAD* tpl;  // template palette or null
        bool dropPalette;
    };
    // Fifteen free places and one fixed entry at 3, which splits the free ones into two groups.
    // The ten source colours still fit around it, so exact colours are expected here too.
    std::vector<RGBQUAD> gapped(16, rgb(0, 0, 0, PALETTE_ENTRY_FREE));
    gapped[3] = rgb(10, 20, 30);  // a fixed entry inside the free ones
    const Case cases[] = {
        {"reserved flags to 4 bits", PC_RESERVED, 4, PK_OPTIMISED, nullptr, false},
        {"explicit flags to 4 bits", PC_EXPLICIT, 4, PK_OPTIMISED, nullptr, false},
        {"free flags to 4 bits", PALETTE_ENTRY_FREE, 4, PK_OPTIMISED | DEPTH_DITHER(1), nullptr, false},
        {"all flags to 4 bits, gapped template", 3, 4, PK_OPTIMISED, gapped.data(), false},
        {"free flags to 8 bits", PALETTE_ENTRY_FREE, 8, PK_OPTIMISED, nullptr, false},
        {"no palette to 8 bits", 0, 8, PK_OPTIMISED, nullptr, true},
        {"no palette to 4 bits", 0, 4, PK_OPTIMISED, nullptr, true},
    };
    std::vector<RGBQUAD> pal;
    for (int i = 0; i < 10; ++i) pal.push_back(rgb(uint8_t(30 + i * 20), uint8_t(200 - i * 15), uint8_t(5 + i * 9)));
    std::vector<uint32_t> idx;
    for (int i = 0; i < 12 * 5; ++i) idx.push_back(uint32_t(i * 7 % 10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RGBQUAD> flagged = pal;
        for (RGBQUAD& e : flagged) e.rgbReserved = c.flags;
        Bitmap b, d, bare;
        makeIndexed(b, 12, 5, 8, flagged, idx);
        if (c.dropPalette) {
            // A 24-bit bitmap has no palette, and copying its palette leaves the 8-bit source with
            // none, while its pixels keep the indices 0 to 9. The count of 0 checked below
            // confirms that state before the change is tried.
            ASSERT_EQ(CreateBitmap(bare.get(), 164, BMT_CONVENTIONAL, 1, 1, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
            ASSERT_EQ(CopyBitmapPalette(b.get(), bare.get()), 1);
            ASSERT_EQ(b->colors, 0u);
        }
        std::vector<RGBQUAD> tpl;
        // Each case hands over its own copy, so whatever the call does to the template cannot
        // reach a later case.
        if (c.tpl) tpl.assign(c.tpl, c.tpl + 16);
        ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, c.bits, c.kind, c.tpl ? tpl.data() : nullptr, nullptr,
                                    c.tpl ? 16 : 0, nullptr, nullptr),
                  1);
        ASSERT_GE(d->colors, 1u);
        for (const uint32_t i : indicesOf(d.get())) ASSERT_LT(i, d->colors);
        if (c.dropPalette) continue;
        const std::vector<RGBQUAD> got = coloursOf(d.get());
        for (size_t i = 0; i < idx.size(); ++i) EXPECT_TRUE(sameRgb(got[i], pal[idx[i]])) << i;
    }
}

// A palette source with more entries than the destination holds but few
// enough colours in use: the exact palette is made from the colours counted,
// and the flags in the source entries' fourth bytes stay behind, so no entry
// of the result reads as reserved or free.
TEST(PaletteEdges, FlaggedSourceEntriesCountedIntoAnExactPalette) {
    for (const uint8_t flag : {uint8_t(PC_RESERVED), uint8_t(PALETTE_ENTRY_FREE), uint8_t(3)}) {
        for (const uint32_t method : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "flag " << int(flag) << ", method " << method);
            std::vector<RGBQUAD> pal;
            // Red equals the index, so all 256 entries differ and the source cannot be shortened
            // by joining equal entries. It has more entries than the 16 of the destination, which
            // leaves counting the colours in use as the way to an exact palette.
            for (int i = 0; i < 256; ++i) pal.push_back(rgb(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), flag));
            std::vector<uint32_t> idx;
            // Uses ten entries spread over the palette: 0, 25, 50 and so on up to 225. They are
            // the ten colours the result must have, though all but the first lie past the 16
            // places of a 4-bit palette.
            for (int i = 0; i < 12 * 5; ++i) idx.push_back(uint32_t(i % 10) * 25);
            Bitmap b, d;
            makeIndexed(b, 12, 5, 8, pal, idx);
            ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 4, PK_OPTIMISED | DEPTH_DITHER(method), nullptr, nullptr,
                                        0, nullptr, nullptr),
                      1);
            ASSERT_EQ(d->colors, 10u);
            for (const RGBQUAD& q : paletteOf(d.get())) EXPECT_EQ(q.rgbReserved, 0);
            const std::vector<RGBQUAD> got = coloursOf(d.get());
            for (size_t i = 0; i < idx.size(); ++i) EXPECT_TRUE(sameRgb(got[i], pal[idx[i]])) << i;
        }
    }
}

// Images of 1, 2, 255, 256, 257 and about a million colours, asked for 0
// (the depth's count), 1, 2, 255, 256 and more: the count stays within what
// was asked and the depth, every index below it, and an image that fits
// comes back exactly.
TEST(PaletteEdges, EveryCountAskedOfEveryColourCount) {
    golden::Rng rng(1234);
    struct Image {
        uint32_t distinct;
        int32_t w, h;
    };
    // A count of 0 marks the image of independent random pixels. The others must have at least as
    // many pixels as colours for each colour to appear: 32 * 24 = 768 covers 256 three times, and
    // 40 * 24 = 960 covers 257.
    const Image images[] = {{1, 7, 3}, {2, 9, 4}, {255, 32, 24}, {256, 32, 24}, {257, 40, 24}, {0, 1024, 1024}};
    for (const Image& im : images) {
        std::vector<RGBQUAD> colours;
        std::set<uint32_t> seen;
        // The set turns away colours drawn before, so the loop ends with exactly the number
        // wanted. With 0 it does not run, and the vector stays empty, which is why the pixels
        // below test im.distinct before taking a remainder by its size.
        while (im.distinct && colours.size() < im.distinct) {
            const RGBQUAD q = rgb(rng.byte(), rng.byte(), rng.byte());
            if (seen.insert(uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue).second)
                colours.push_back(q);
        }
        std::vector<RGBQUAD> px(size_t(im.w) * size_t(im.h));
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = im.distinct ? colours[i % colours.size()] : rgb(rng.byte(), rng.byte(), rng.byte());
        Bitmap b;
        make24(b, im.w, im.h, px);
        const uint32_t counts[] = {0, 1, 2, 255, 256, 257, 1000};
        for (const uint32_t asked : counts) {
            if (!im.distinct && asked != 256 && asked != 1) continue;  // the big image twice is enough
            SCOPED_TRACE(testing::Message() << im.distinct << " colours, " << asked << " asked");
            Bitmap d;
            ASSERT_EQ(
                ChangeBitmapDepth(b.get(), d.get(), 164, 8, PK_OPTIMISED, nullptr, nullptr, asked, nullptr, nullptr),
                1);
            // Both 0 and requests above the depth's 256 mean 256, so 257 and 1000 are expected to
            // behave like 256.
            const uint32_t limit = asked == 0 || asked > 256 ? 256 : asked;
            ASSERT_GE(d->colors, 1u);
            ASSERT_LE(d->colors, limit);
            const std::vector<RGBQUAD> pal = paletteOf(d.get());
            const std::vector<uint32_t> idx = indicesOf(d.get());
            // Exact colours are expected only when every one has an entry. 255 colours fit when
            // 255 are asked, 256 do not, and 257 fit in none of the requests at 8 bits. The random
            // image is left out because its number of colours is not known.
            const bool fits = im.distinct && im.distinct <= limit;
            if (fits) {
                EXPECT_EQ(d->colors, im.distinct);
            }
            for (size_t i = 0; i < px.size(); ++i) {
                ASSERT_LT(idx[i], d->colors) << i;
                if (fits) {
                    ASSERT_TRUE(sameRgb(pal[idx[i]], px[i])) << i;
                }
            }
        }
    }
}

// Fixed template entries in front, at both ends or between free ones, for
// sources of few enough colours (24-bit, 16-bit gray through a window, a
// palette with repeated entries): the fixed entries keep their places, every
// index stays below the count and, where the free entries follow one
// another, every pixel keeps its colour (free entries with gaps go through
// the ditherer, whose 5-5-5 cells may join close colours).
TEST(PaletteEdges, FixedTemplateEntriesAroundExactColours) {
    enum Source { kDirect, kGrayWindow, kRepeats };
    enum Layout { kFront, kBothEnds, kGaps };
    golden::Rng rng(77);
    for (const Source source : {kDirect, kGrayWindow, kRepeats})
        for (const Layout layout : {kFront, kBothEnds, kGaps})
            for (const uint32_t method : {0u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << "source " << source << ", layout " << layout << ", method " << method);
                const int32_t w = 30, h = 8;
                Bitmap b;
                std::vector<RGBQUAD> want;
                if (source == kDirect) {
                    std::vector<RGBQUAD> colours;
                    // At most 150 colours, to leave room for the fixed entries: 246 places are
                    // free in the first two layouts, and 228 in the one with gaps.
                    for (int i = 0; i < 150; ++i) colours.push_back(rgb(rng.byte(), rng.byte(), rng.byte()));
                    for (int i = 0; i < w * h; ++i) want.push_back(colours[size_t(i) % colours.size()]);
                    make24(b, w, h, want);
                } else if (source == kGrayWindow) {
                    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, w, h, 16, CO_GRAY, nullptr, 4, nullptr, 0),
                              1);
                    b->lowBit = 4, b->highBit = 11;
                    std::vector<uint8_t> line(b->bytesPerLine);
                    for (int32_t y = 0; y < h; ++y) {
                        for (int32_t x = 0; x < w; ++x) {
                            const uint32_t s = rng.next() & 0xFFFF;
                            put16(&line[2 * size_t(x)], s);
                            // The window 4..11 is exactly 8 bits wide, so the shift and the cut to
                            // a byte give the gray directly: 0xABCD becomes 0xBC. With 240 pixels
                            // there can be no more than 240 grays, which fit the 246 free places
                            // of the layouts that are checked for exact colour.
                            const uint8_t v = uint8_t(s >> 4);
                            want.push_back(rgb(v, v, v));
                        }
                        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
                    }
                } else {
                    std::vector<RGBQUAD> pal;
                    // Every colour stands three times, at i, i + 20 and i + 40, so the 60 entries
                    // hold 20 colours. The pixels are compared by colour and not by index, which
                    // leaves the change free to join the repeats.
                    for (int i = 0; i < 60; ++i) pal.push_back(rgb(uint8_t(i % 20 * 12), uint8_t(90 + i % 20), 7));
                    std::vector<uint32_t> idx;
                    for (int i = 0; i < w * h; ++i) idx.push_back(rng.next() % 60);
                    makeIndexed(b, w, h, 8, pal, idx);
                    for (const uint32_t i : idx) want.push_back(pal[i]);
                }
                std::vector<RGBQUAD> tpl(256, rgb(0, 0, 0, PALETTE_ENTRY_FREE));
                std::vector<uint32_t> fixed;
                for (uint32_t i = 0; i < 256; ++i) {
                    // The layouts fix entries 0 to 9, then 0 to 4 with 251 to 255, then every
                    // ninth entry from 4 to 247, which is 28 entries with free ones between them.
                    const bool isFixed = layout == kFront      ? i < 10
                                         : layout == kBothEnds ? (i < 5 || i >= 251)
                                                               : (i % 9 == 4);
                    if (isFixed) fixed.push_back(i);
                }
                for (const uint32_t i : fixed) tpl[i] = rgb(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
                // The call is handed tpl itself, so the fixed entries of the result are compared
                // with a copy taken beforehand. Otherwise a change made to the template would go
                // unseen.
                const std::vector<RGBQUAD> original = tpl;
                Bitmap d;
                ASSERT_EQ(ChangeBitmapDepth(b.get(), d.get(), 164, 8, PK_OPTIMISED | DEPTH_DITHER(method), tpl.data(),
                                            nullptr, 256, nullptr, nullptr),
                          1);
                const std::vector<RGBQUAD> pal = paletteOf(d.get());
                for (const uint32_t i : fixed) {
                    // The result's count may end before the last fixed places, for example those
                    // at 251 to 255. Entries at or past the count are skipped, since pal is only
                    // good for the entries counted.
                    if (i < d->colors) {
                        EXPECT_TRUE(sameRgb(pal[i], original[i])) << "fixed entry " << i;
                    }
                }
                const std::vector<uint32_t> idx = indicesOf(d.get());
                int failures = 0;
                // Wrong colours are reported without stopping, but at most five for a combination,
                // so a broken palette does not print hundreds of lines. An index out of range does
                // stop at once, because it would read past the palette.
                for (size_t i = 0; i < idx.size() && failures < 5; ++i) {
                    ASSERT_LT(idx[i], d->colors) << i;
                    if (layout != kGaps && !sameRgb(pal[idx[i]], want[i]) && ++failures)
                        ADD_FAILURE() << "pixel " << i << " takes entry " << idx[i] << " (" << int(pal[idx[i]].rgbRed)
                                      << ", " << int(pal[idx[i]].rgbGreen) << ", " << int(pal[idx[i]].rgbBlue)
                                      << ") for (" << int(want[i].rgbRed) << ", " << int(want[i].rgbGreen) << ", "
                                      << int(want[i].rgbBlue) << ")";
                }
            }
}

// Pixels in colour order 5 are colours only once brought back to blue first
// (the inverse transform, on the 16-bit words at 48 bits): the exact palette
// holds those colours, and every pixel of the change to a palette depth
// takes the entry of its own colour, in every storage kind that takes the
// depth.
TEST(PaletteEdges, ExactPalettesFromColourOrder5) {
    // Stored channels in blue, green, red positions, 16 bits each.
    const uint16_t stored[][3] = {{0x0000, 0x0000, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFF}, {0xDF12, 0x0C34, 0x2156},
                                  {0x05FF, 0x1700, 0x8500}, {0x1CFF, 0xDC01, 0x58F0}, {0x4020, 0x8040, 0xC080},
                                  {0x8877, 0x3344, 0x9911}};
    // Each row yields one output channel, blue first, from the stored channels in the same order,
    // in units of 1/8192. The rows add up to 8191, 8192 and 8192, so equal channels come back
    // practically unchanged.
    const int32_t inverse[3][3] = {{9467, -1151, -125}, {-305, 10232, -1735}, {-2156, -6498, 16846}};
    // The colour of stored channels c (blue first) at `top` (255 or 65535).
    auto colourOf = [&](const uint32_t c[3], uint32_t top) {
        uint32_t o[3];
        for (int i = 0; i < 3; ++i) {
            int64_t s = 4095;
            // The product is widened to int64_t first because c is unsigned: in 32 bits the
            // negative coefficients would turn into large positive numbers. The 4095 added
            // beforehand is the rounding term. At 24 bits, stored (223, 12, 33) gives 256 for
            // blue, cut to 255, and 0 for green and red, so the colour is pure blue.
            for (int j = 0; j < 3; ++j) s += int64_t(inverse[i][j]) * c[j];
            const int64_t q = s / 8192;
            o[i] = uint32_t(q < 0 ? 0 : q > int64_t(top) ? top : q);
        }
        // The results lie blue first, so they are turned round for rgb. At 48 bits the high bytes
        // are taken after the transform. Cutting the channels first would round differently and
        // could give a neighbouring colour.
        return top == 255 ? rgb(uint8_t(o[2]), uint8_t(o[1]), uint8_t(o[0]))
                          : rgb(uint8_t(o[2] >> 8), uint8_t(o[1] >> 8), uint8_t(o[0] >> 8));
    };
    const int32_t w = 11, h = 4;
    for (const int32_t bits : {24, 48})
        for (int kind = 0; kind < kStoreKinds; ++kind) {
            if (kind == kRunLength) continue;
            SCOPED_TRACE(testing::Message() << bits << " bits in order 5, " << kStoreNames[kind]);
            std::vector<uint64_t> px;
            std::vector<RGBQUAD> want;
            for (int32_t i = 0; i < w * h; ++i) {
                const uint16_t* s = stored[size_t(i * 3 + i / w) % 7];
                uint32_t c[3];
                if (bits == 24) {
                    for (int j = 0; j < 3; ++j) c[j] = s[j] >> 8;
                    px.push_back(uint64_t(c[0]) | uint64_t(c[1]) << 8 | uint64_t(c[2]) << 16);
                    want.push_back(colourOf(c, 255));
                } else {
                    for (int j = 0; j < 3; ++j) c[j] = s[j];
                    px.push_back(uint64_t(c[0]) | uint64_t(c[1]) << 16 | uint64_t(c[2]) << 32);
                    want.push_back(colourOf(c, 65535));
                }
            }
            std::vector<RGBQUAD> distinct;
            for (const RGBQUAD& q : want)
                if (std::none_of(distinct.begin(), distinct.end(), [&](const RGBQUAD& d) { return sameRgb(d, q); }))
                    distinct.push_back(q);
            // The palette is compared entry by entry below, so the order counts as well as the
            // colours: ascending by red, then green, then blue.
            std::sort(distinct.begin(), distinct.end(), [](const RGBQUAD& a, const RGBQUAD& b) {
                return std::make_tuple(a.rgbRed, a.rgbGreen, a.rgbBlue) <
                       std::make_tuple(b.rgbRed, b.rgbGreen, b.rgbBlue);
            });
            {
                Bitmap b;
                ASSERT_EQ(makeStored(b.get(), w, h, bits, CO_ORDER5, kind, px), 1);
                std::vector<RGBQUAD> pal(256);
                // Both values go in and come out. The 16 is the room offered and is replaced by
                // the number of entries made. The 7 is neither 0 nor otherwise expected, so a call
                // that left it alone would fail the check for 0.
                uint32_t colours = 16, exact = 7;
                ASSERT_EQ(CreateOptimizedPalette(b.get(), pal.data(), &colours, nullptr, &exact, 0), 1);
                EXPECT_EQ(exact, 0u);
                ASSERT_EQ(colours, distinct.size());
                for (size_t i = 0; i < distinct.size(); ++i) EXPECT_TRUE(sameRgb(pal[i], distinct[i])) << "entry " << i;
            }
            // Three bits have 8 entries, enough for the seven stored colours, so the result must
            // be exact at both depths. The change is made in place, which is why the bitmap is
            // built again for each of them.
            for (const int32_t to : {3, 8}) {
                Bitmap b;
                ASSERT_EQ(makeStored(b.get(), w, h, bits, CO_ORDER5, kind, px), 1);
                ASSERT_EQ(
                    ChangeBitmapDepth(b.get(), b.get(), 164, to, PK_OPTIMISED, nullptr, nullptr, 0, nullptr, nullptr),
                    1);
                EXPECT_EQ(b->colors, distinct.size()) << "to " << to;
                const std::vector<RGBQUAD> got = coloursOf(b.get());
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_TRUE(sameRgb(got[i], want[i])) << "to " << to << ", pixel " << i;
            }
        }
}
