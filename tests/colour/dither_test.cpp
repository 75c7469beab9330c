// Row ditherer: creation checks, the choice of match kind, flagged entries,
// ordered rows, edge weights, gray windows and packing.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/kernel.h"
#include "diffusion_weights.h"
#include "golden_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

RGBQUAD rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t flags = 0) { return RGBQUAD{b, g, r, flags}; }

BitmapRecord record(int32_t width, int32_t bits, uint32_t order, uint32_t method) {
    BitmapRecord r{};
    r.structSize = sizeof r;
    r.width = width;
    r.height = 1;
    r.bitsPerPixel = bits;
    r.colorOrder = order;
    r.ditheringMethod = method;
    r.lowBit = 0;
    r.highBit = bits - 1;
    return r;
}

struct StateGuard {
    BitmapRecord* r;
    ~StateGuard() { FreeDitherState(r); }
};

TEST(DitherCreate, RefusesBadArguments) {
    const RGBQUAD* two = GetFixedPalette(1);
    BitmapRecord r = record(4, 24, CO_RGB, DM_FLOYD_STEINBERG);
    EXPECT_EQ(-13, CreateDitherState(nullptr, two, 2, 1, nullptr));
    BitmapRecord bad = r;
    bad.structSize = 100;
    EXPECT_EQ(-789, CreateDitherState(&bad, two, 2, 1, nullptr));
    EXPECT_EQ(-13, CreateDitherState(&r, two, 0, 1, nullptr));
    EXPECT_EQ(-13, CreateDitherState(&r, nullptr, 257, 8, nullptr));
    EXPECT_EQ(-13, BeginRowDithering(&r, two, 0));
    EXPECT_EQ(-13, BeginRowDithering(&r, nullptr, 300));
    BitmapRecord m9 = record(4, 24, CO_RGB, 9);
    EXPECT_EQ(-13, CreateDitherState(&m9, two, 2, 1, nullptr));
    BitmapRecord b10 = record(4, 10, CO_RGB, 0);
    EXPECT_EQ(-13, CreateDitherState(&b10, two, 2, 1, nullptr));
    // A 12-bit record must be gray: its samples are read through the gray window.
    BitmapRecord g12 = record(4, 12, CO_BGR, 0);
    EXPECT_EQ(-13, CreateDitherState(&g12, two, 2, 1, nullptr));
    // A palette without a usable entry leaves nothing to match.
    const RGBQUAD flagged[3] = {rgb(0, 0, 0, 1), rgb(255, 255, 255, 2), rgb(9, 9, 9, 3)};
    EXPECT_EQ(-13, CreateDitherState(&r, flagged, 3, 2, nullptr));
    InverseColorTable* table = CreateInverseColorTable(flagged, 3);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(-13, CreateDitherState(&r, flagged, 3, 2, table));
    FreeInverseColorTable(table);
    // Every refusal leaves the record without a state.
    for (BitmapRecord* p : {&r, &m9, &b10, &g12}) EXPECT_EQ(nullptr, p->ditherState);
}

// Widths whose scratch line (3 bytes a pixel) and error rows (3 cells a
// pixel) pass 4 GiB cannot be had; their sizes once wrapped to a few bytes,
// which a narrower line then overran.
TEST(DitherCreate, WidthsWhoseBuffersPassTheAddressSpaceAreRefused) {
    for (int32_t width : {0x55555556, 0x55555560, 0x7FFFFFFF})
        for (uint32_t method : {DM_NEAREST, DM_FLOYD_STEINBERG, DM_STEVENSON_ARCE}) {
            BitmapRecord r = record(width, 24, CO_RGB, method);
            EXPECT_EQ(-1, CreateDitherState(&r, nullptr, 16, 4, nullptr)) << width << " " << method;
            EXPECT_EQ(nullptr, r.ditherState);
            if (r.ditherState) {  // what a narrower line did with the wrapped sizes
                r.width = 100;
                Bytes src(300, 7), dest(64, 0);
                DitherRow(&r, src.data(), dest.data());
                FreeDitherState(&r);
            }
        }
}

TEST(DitherCreate, MatchKinds) {
    struct Case {
        const char* what;
        const RGBQUAD* palette;
        uint32_t colours, kind;
    };
    std::vector<RGBQUAD> cube(CubePalette216, CubePalette216 + 256);
    const Case cases[] = {
        {"fixed 2", GetFixedPalette(1), 2, DK_FIXED2},
        {"null palette, 4 colours", nullptr, 4, DK_FIXED4},
        {"fixed 16", GetFixedPalette(4), 16, DK_FIXED16},
        {"null palette, 256 colours", nullptr, 256, DK_FIXED256},
        {"fixed 128", GetFixedPalette(7), 128, DK_FIXED128},
        {"cube", cube.data(), 256, DK_CUBE216},
        {"cube without its blacks", cube.data(), 216, DK_CUBE216},
        // Incomplete fixed palettes are matched by search, never by bit slicing.
        {"three of the four grays", GetFixedPalette(2), 3, DK_PRIVATE_TABLE},
        {"null palette, 200 colours", nullptr, 200, DK_PRIVATE_TABLE},
        {"the cube's first 100", cube.data(), 100, DK_PRIVATE_TABLE},
    };
    for (const Case& c : cases) {
        BitmapRecord r = record(4, 24, CO_RGB, DM_NEAREST);
        ASSERT_EQ(1, BeginRowDithering(&r, c.palette, c.colours)) << c.what;
        StateGuard g{&r};
        EXPECT_EQ(c.kind, r.ditherState->kind) << c.what;
    }
    // Destination bits of the short form follow the colour count.
    const struct {
        uint32_t colours, bits;
    } bits[] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {9, 4}, {17, 5}, {33, 6}, {65, 7}, {129, 8}, {256, 8}};
    for (auto b : bits) {
        BitmapRecord r = record(4, 24, CO_RGB, DM_NEAREST);
        ASSERT_EQ(1, BeginRowDithering(&r, nullptr, b.colours));
        StateGuard g{&r};
        EXPECT_EQ(b.bits, r.ditherState->destBits) << b.colours;
    }
}

// Dithers one line of 24-bit RGB pixels; returns the indices.
std::vector<uint32_t> ditherLine(BitmapRecord& r, Bytes src) {
    Bytes dest((size_t(r.width) * r.ditherState->destBits + 7) / 8 + 4, 0);
    EXPECT_EQ(1, DitherRow(&r, src.data(), dest.data()));
    std::vector<uint32_t> out;
    const uint32_t bits = r.ditherState->destBits;
    for (int32_t x = 0; x < r.width; ++x) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < bits; ++k) {
            const uint32_t bit = uint32_t(x) * bits + k;
            v = v << 1 | ((dest[bit / 8] >> (7 - bit % 8)) & 1);
        }
        out.push_back(v);
    }
    return out;
}

TEST(DitherMatch, IncompleteAndFlaggedPalettesNeverYieldForeignIndices) {
    // Three grays: white must not become index 3, under any method.
    for (uint32_t method = 0; method <= DM_CLUSTER; ++method) {
        BitmapRecord r = record(16, 24, CO_RGB, method);
        ASSERT_EQ(1, CreateDitherState(&r, GetFixedPalette(2), 3, 2, nullptr));
        StateGuard g{&r};
        for (int y = 0; y < 4; ++y)
            for (uint32_t v : ditherLine(r, golden::Rng(uint32_t(y)).fill(48))) EXPECT_LT(v, 3u) << method;
        for (uint32_t v : ditherLine(r, Bytes(48, 255))) EXPECT_LT(v, 3u) << method;
    }
    // Entries flagged reserved (bit 0) or explicit (bit 1) are never written.
    const RGBQUAD pal[4] = {rgb(255, 255, 255, 1), rgb(0, 0, 0), rgb(250, 250, 250), rgb(0, 0, 0, 2)};
    InverseColorTable* caller = CreateInverseColorTable(pal, 4);
    for (InverseColorTable* table : {static_cast<InverseColorTable*>(nullptr), caller}) {
        for (uint32_t method : {0u, 1u, 7u}) {
            BitmapRecord r = record(8, 24, CO_RGB, method);
            ASSERT_EQ(1, CreateDitherState(&r, pal, 4, 2, table));
            StateGuard g{&r};
            for (uint32_t v : ditherLine(r, Bytes(24, 255))) EXPECT_EQ(2u, v);
            for (uint32_t v : ditherLine(r, Bytes(24, 0))) EXPECT_EQ(1u, v);
        }
    }
    FreeInverseColorTable(caller);
}

TEST(DitherMatch, CallerTableAgreesWithPrivateOneAndIsSeededInPlace) {
    const auto pal = golden::randomPalette(21, 16);
    InverseColorTable* table = CreateInverseColorTable(pal.data(), 16);
    ASSERT_NE(nullptr, table);
    for (uint32_t k = 0; k < INVERSE_TABLE_ENTRIES; k += 997)
        EXPECT_EQ(uint32_t(NearestColorIndex(pal.data(), 16, (k >> 10) * 8, ((k >> 5) & 31) * 8, (k & 31) * 8)) + 1,
                  table[k]);
    BitmapRecord a = record(9, 24, CO_RGB, DM_STUCKI), b = a;
    ASSERT_EQ(1, CreateDitherState(&a, pal.data(), 16, 4, nullptr));
    ASSERT_EQ(1, CreateDitherState(&b, pal.data(), 16, 4, table));
    StateGuard ga{&a}, gb{&b};
    EXPECT_EQ(DK_PRIVATE_TABLE, a.ditherState->kind);
    EXPECT_EQ(DK_CALLER_TABLE, b.ditherState->kind);
    EXPECT_EQ(table, b.ditherState->table);
    for (int y = 0; y < 6; ++y) {
        const Bytes line = golden::Rng(uint32_t(50 + y)).fill(27);
        EXPECT_EQ(ditherLine(a, line), ditherLine(b, line)) << y;
    }
    FreeDitherState(&b);
    EXPECT_NE(0u, table[0]);  // the caller's table stays the caller's
    FreeInverseColorTable(table);
    EXPECT_EQ(nullptr, CreateInverseColorTable(nullptr, 4));
}

TEST(DitherMatch, FirstColourOfACellWins) {
    // (15,15,15) and (8,8,8) share a 5-5-5 cell; seeding keeps the first.
    const RGBQUAD pal[3] = {rgb(15, 15, 15), rgb(8, 8, 8), rgb(200, 0, 0)};
    BitmapRecord r = record(2, 24, CO_RGB, DM_NEAREST);
    ASSERT_EQ(1, CreateDitherState(&r, pal, 3, 2, nullptr));
    StateGuard g{&r};
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), ditherLine(r, {8, 8, 8, 12, 12, 12}));
}

TEST(DitherOrdered, MatrixRowsFollowTheLinesOfEachState) {
    // Gray 128 against the Bayer rows: index 1 where 128 > m.
    auto expected = [](int row) {
        std::vector<uint32_t> v;
        for (int x = 0; x < 8; ++x) v.push_back(128 > BayerMatrix8[row][x] ? 1u : 0u);
        return v;
    };
    BitmapRecord a = record(8, 24, CO_RGB, DM_BAYER), b = a;
    ASSERT_EQ(1, CreateDitherState(&a, nullptr, 2, 1, nullptr));
    StateGuard ga{&a};
    const Bytes gray(24, 128);
    for (int y = 0; y < 11; ++y) EXPECT_EQ(expected(y & 7), ditherLine(a, gray)) << y;
    ASSERT_EQ(1, CreateDitherState(&b, nullptr, 2, 1, nullptr));
    StateGuard gb{&b};
    EXPECT_EQ(expected(0), ditherLine(b, gray));
    EXPECT_EQ(expected(3), ditherLine(a, gray));  // a goes on with its own count
    // The irregular entries are the stored ones.
    EXPECT_EQ(236, BayerMatrix8[3][0]);
    EXPECT_EQ(244, BayerMatrix8[3][4]);
    EXPECT_EQ(232, BayerMatrix8[5][2]);
    EXPECT_EQ(248, BayerMatrix8[7][0]);
    EXPECT_EQ(240, BayerMatrix8[7][4]);
    EXPECT_EQ(252, ClusterMatrix8[6][2]);
}

TEST(DitherDiffusion, OnePixelWideStevensonArceKeepsOnlyTheDownwardWeight) {
    // Only 26/200 of each error reaches the pixel two lines down.
    BitmapRecord r = record(1, 24, CO_RGB, DM_STEVENSON_ARCE);
    ASSERT_EQ(1, CreateDitherState(&r, nullptr, 2, 1, nullptr));
    StateGuard g{&r};
    std::vector<uint32_t> got;
    for (int y = 0; y < 8; ++y) got.push_back(ditherLine(r, {120, 120, 120})[0]);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 1, 1, 0, 0, 1, 1}), got);
}

TEST(DitherSources, GrayWindowsLookupTablesAndOrder5) {
    // 12-bit gray with a 4-bit window (bits 8..11) is stretched by 255 / 15.
    BitmapRecord r = record(4, 12, CO_GRAY, DM_NEAREST);
    r.lowBit = 8;
    r.highBit = 11;
    ASSERT_EQ(1, CreateDitherState(&r, nullptr, 4, 2, nullptr));
    {
        StateGuard g{&r};
        EXPECT_EQ(DK_FIXED4, r.ditherState->kind);
        Bytes line = {0x00, 0x05, 0xA0, 0x00, 0xFF, 0xFF};  // 0x500, 0xA00, 0xF00, 0xFFF
        Bytes dest = {0x00, 0xAA};
        ASSERT_EQ(1, DitherRow(&r, line.data(), dest.data()));
        EXPECT_EQ(0x6F, dest[0]);  // 85 -> 1, 170 -> 2, 255 -> 3, 255 -> 3
        EXPECT_EQ(0xAA, dest[1]);
    }
    // 16-bit gray with an active lookup table reads the table's colours.
    std::vector<RGBQUAD> lut(65536, rgb(0, 0, 0));
    lut[0x1234] = rgb(255, 255, 255);
    BitmapRecord l = record(2, 16, CO_GRAY, DM_NEAREST);
    l.lut = lut.data();
    l.lutEntries = 65536;
    l.flags = BF_LUT_ACTIVE;
    ASSERT_EQ(1, CreateDitherState(&l, nullptr, 2, 1, nullptr));
    {
        StateGuard g{&l};
        EXPECT_EQ((std::vector<uint32_t>{1, 0}), ditherLine(l, {0x34, 0x12, 0x35, 0x12}));
    }
    // An order-5 line is turned into BGR in the caller's buffer.
    BitmapRecord o = record(2, 24, CO_ORDER5, DM_NEAREST);
    ASSERT_EQ(1, CreateDitherState(&o, nullptr, 8, 3, nullptr));
    StateGuard g{&o};
    Bytes line = {5, 23, 133, 255, 255, 255}, dest(2, 0);
    ASSERT_EQ(1, DitherRow(&o, line.data(), dest.data()));
    EXPECT_EQ((Bytes{1, 0, 254, 255, 255, 255}), line);
    EXPECT_EQ(0x9C, dest[0]);  // red (100) then white (111), two bits kept
}

TEST(DitherRowChecks, ArgumentsSignedSamplesAndPacking) {
    BitmapRecord r = record(3, 24, CO_RGB, DM_NEAREST);
    Bytes src(9, 0), dest(2, 0);
    EXPECT_EQ(-13, DitherRow(&r, src.data(), dest.data()));  // no state
    EXPECT_EQ(-13, DitherRow(nullptr, src.data(), dest.data()));
    ASSERT_EQ(1, CreateDitherState(&r, nullptr, 8, 3, nullptr));
    EXPECT_EQ(-13, DitherRow(&r, nullptr, dest.data()));
    EXPECT_EQ(-13, DitherRow(&r, src.data(), nullptr));
    r.structSize = 1;
    EXPECT_EQ(-789, DitherRow(&r, src.data(), dest.data()));
    r.structSize = sizeof r;
    r.flags |= BF_SIGNED;
    EXPECT_EQ(-1360, DitherRow(&r, src.data(), dest.data()));
    r.flags = 0;
    // Three 3-bit codes fill bits 7..0 of byte 0 and bit 7 of byte 1; the rest stays.
    src = {255, 255, 255, 255, 0, 0, 0, 0, 255};  // white 7, red 4, blue 1
    dest = {0x00, 0x55};
    ASSERT_EQ(1, DitherRow(&r, src.data(), dest.data()));
    EXPECT_EQ(0xF0, dest[0]);  // 111 100 00
    EXPECT_EQ(0xD5, dest[1]);  // 1 then 1010101 kept
    EXPECT_EQ(1, FreeDitherState(&r));
    EXPECT_EQ(nullptr, r.ditherState);
    EXPECT_EQ(1, FreeDitherState(&r));
    EXPECT_EQ(-13, FreeDitherState(nullptr));
}

}  // namespace

namespace {

// The plain diffusion of every kernel over a whole image of accumulators,
// matched through the state's own rule (seeded 5-5-5 cells, nearest at the
// cell's corner, or bit slicing of the fixed palettes).

int32_t clampModel(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

std::vector<std::vector<uint32_t>> modelDiffusion(const std::vector<Bytes>& lines, uint32_t width, uint32_t method,
                                                  const RGBQUAD* pal, uint32_t colours, bool fixed8) {
    std::vector<uint32_t> cells(32768, 0);
    std::vector<uint32_t> usable;
    for (uint32_t i = 0; i < colours; ++i)
        if (!(pal[i].rgbReserved & 3)) usable.push_back(i);
    std::vector<RGBQUAD> list;
    for (uint32_t i : usable) list.push_back(pal[i]);
    for (uint32_t p = 0; p < usable.size(); ++p) {
        const RGBQUAD& q = list[p];
        uint32_t& c = cells[((q.rgbRed & 0xF8u) << 7) | ((q.rgbGreen & 0xF8u) << 2) | (q.rgbBlue >> 3)];
        if (!c) c = p + 1;
    }
    auto match = [&](int32_t r, int32_t g, int32_t b) -> uint32_t {
        if (fixed8) return uint32_t(((r >> 7) << 2) | ((g >> 7) << 1) | (b >> 7));
        uint32_t& c = cells[((uint32_t(r) & 0xF8) << 7) | ((uint32_t(g) & 0xF8) << 2) | ((uint32_t(b) & 0xF8) >> 3)];
        if (!c) c = uint32_t(NearestColorIndex(list.data(), uint32_t(list.size()), r & 0xF8, g & 0xF8, b & 0xF8)) + 1;
        return usable[c - 1];
    };
    const model::DiffusionKernel& k = model::DiffusionWeights(method);
    const size_t h = lines.size();
    std::vector<std::vector<std::array<int32_t, 3>>> acc(h + 4, std::vector<std::array<int32_t, 3>>(width));
    std::vector<std::vector<uint32_t>> out(h);
    for (size_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            int32_t c[3];
            for (int i = 0; i < 3; ++i) {
                const int32_t e = acc[y][x][i];
                c[i] = clampModel(int32_t(lines[y][3 * x + i]) + (e < 0 ? -(-e / k.divisor) : e / k.divisor));
            }
            const uint32_t index = match(c[0], c[1], c[2]);
            out[y].push_back(index);
            const int32_t err[3] = {c[0] - pal[index].rgbRed, c[1] - pal[index].rgbGreen, c[2] - pal[index].rgbBlue};
            for (const auto& w : k.weights) {
                const int64_t tx = int64_t(x) + w[1];
                if (tx < 0 || tx >= int64_t(width)) continue;
                for (int i = 0; i < 3; ++i) acc[y + size_t(w[0])][size_t(tx)][i] += err[i] * w[2];
            }
        }
    return out;
}

TEST(DitherDiffusion, EveryKernelAtEveryWidthMatchesAWholeImageModel) {
    const auto custom = golden::randomPalette(8801, 24);
    int failures = 0;
    for (uint32_t method = DM_FLOYD_STEINBERG; method <= DM_JARVIS; ++method)
        for (bool fixed8 : {false, true})
            for (uint32_t width = 1; width <= 67; ++width) {
                const RGBQUAD* pal = fixed8 ? GetFixedPalette(3) : custom.data();
                const uint32_t colours = fixed8 ? 8 : 24;
                BitmapRecord r = record(int32_t(width), 24, CO_RGB, method);
                ASSERT_EQ(1, CreateDitherState(&r, pal, colours, fixed8 ? 3 : 5, nullptr));
                StateGuard g{&r};
                std::vector<Bytes> lines;
                for (uint32_t y = 0; y < 6; ++y)
                    lines.push_back(golden::Rng(width * 31 + y + method * 977).fill(3 * width));
                const auto want = modelDiffusion(lines, width, method, pal, colours, fixed8);
                for (size_t y = 0; y < lines.size(); ++y)
                    if (ditherLine(r, lines[y]) != want[y] && ++failures <= 10)
                        ADD_FAILURE() << "method " << method << " fixed " << fixed8 << " width " << width << " line "
                                      << y;
            }
    EXPECT_EQ(0, failures);
}

// More colours than the destination bits can index: only the entries that
// can be written are matched, as if the palette held just those, so no code
// spills into the codes beside it.
TEST(DitherMatch, ColoursBeyondTheDestinationBitsAreNeverWritten) {
    const auto pal = golden::randomPalette(8802, 256);
    for (const RGBQUAD* p : {pal.data(), static_cast<const RGBQUAD*>(nullptr)})
        for (uint32_t bits : {1u, 2u, 4u, 7u})
            for (uint32_t method = 0; method <= DM_CLUSTER; ++method) {
                BitmapRecord wide = record(37, 24, CO_RGB, method), exact = wide;
                ASSERT_EQ(1, CreateDitherState(&wide, p, 256, bits, nullptr));
                StateGuard gw{&wide};
                ASSERT_EQ(1, CreateDitherState(&exact, p ? p : GetFixedPalette(8), 1u << bits, bits, nullptr));
                StateGuard ge{&exact};
                for (uint32_t y = 0; y < 4; ++y) {
                    Bytes line = golden::Rng(y + 7 * bits).fill(3 * 37);
                    for (uint32_t x = 0; x < 37; x += 3) {  // some pixels exactly entries past the writable ones
                        const RGBQUAD& q = (p ? p : GetFixedPalette(8))[255 - x];
                        line[3 * x] = q.rgbRed, line[3 * x + 1] = q.rgbGreen, line[3 * x + 2] = q.rgbBlue;
                    }
                    Bytes a((37 * bits + 7) / 8 + 4, 0xA5), b = a;
                    ASSERT_EQ(1, DitherRow(&wide, line.data(), a.data()));
                    ASSERT_EQ(1, DitherRow(&exact, line.data(), b.data()));
                    ASSERT_EQ(golden::hexOf(b), golden::hexOf(a)) << "bits " << bits << " method " << method;
                }
            }
}

// A record changed after its state was made: the state reads lines as the
// record was then, so a line of another depth or colour order is refused
// (a 16-bit state turned gray had no gray window and divided by zero; a
// 64-bit state read a line of the record's new 8 bits as 64-bit pixels).
TEST(DitherRowChecks, RecordsChangedAfterCreationAreRefused) {
    Bytes src(64 * 8, 0x5A), dest(64, 0);
    BitmapRecord r = record(8, 16, CO_BGR, DM_FLOYD_STEINBERG);
    ASSERT_EQ(1, CreateDitherState(&r, nullptr, 16, 4, nullptr));
    StateGuard g{&r};
    r.colorOrder = CO_GRAY;
    EXPECT_EQ(-13, DitherRow(&r, src.data(), dest.data()));
    r.colorOrder = CO_BGR;
    r.width = 9;  // wider than the error rows
    EXPECT_EQ(-13, DitherRow(&r, src.data(), dest.data()));
    r.width = 5;  // narrower lines are fine
    EXPECT_EQ(1, DitherRow(&r, src.data(), dest.data()));
    BitmapRecord deep = record(8, 64, CO_BGR, DM_NEAREST);
    ASSERT_EQ(1, CreateDitherState(&deep, nullptr, 16, 4, nullptr));
    StateGuard gd{&deep};
    deep.bitsPerPixel = 8;
    EXPECT_EQ(-13, DitherRow(&deep, src.data(), dest.data()));
    deep.bitsPerPixel = 64;
    EXPECT_EQ(1, DitherRow(&deep, src.data(), dest.data()));
}

}  // namespace
