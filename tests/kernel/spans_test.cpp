// Span writes into stored lines (in memory and in temporary files), column
// writes into line buffers, colour maps and the inversion of every byte.
#include "test_util.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

#include <string.h>

#include <vector>

namespace {

const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};

std::vector<uint8_t> Line(BitmapRecord* b, int32_t y) {
    std::vector<uint8_t> v(b->bytesPerLine);
    EXPECT_EQ(GetBitmapRow(b, v.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
    return v;
}

void SetLine(BitmapRecord* b, int32_t y, const std::vector<uint8_t>& v) {
    ASSERT_EQ(PutBitmapRow(b, v.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
}

// A bitmap of three lines of bytes from a simple generator, padding included.
void MakeLines(TestBitmap& b, int32_t width, int32_t bits, uint32_t type, uint32_t seed) {
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, width, 3, bits), 1);
    ASSERT_EQ(AllocateBitmap(b.get(), type), 1);
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t y = 0; y < 3; ++y) {
        std::vector<uint8_t> v(b->bytesPerLine);
        for (auto& c : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = (uint8_t)(x >> 24);
        }
        SetLine(b.get(), y, v);
    }
}

}  // namespace

// The Part's edge masks: only the span's own bits change.
TEST(PutRowSpans, EdgeMasksTouchOnlyTheSpan) {
    struct Case {
        int32_t bits;
        uint32_t start, end;
        uint8_t mask0, mask1;
    } cases[] = {{1, 3, 13, 0x1F, 0xF8}, {1, 8, 16, 0x00, 0xFF}, {1, 2, 5, 0x38, 0x00}, {2, 2, 4, 0x0F, 0x00},
                 {2, 2, 3, 0x0C, 0x00},  {4, 1, 3, 0x0F, 0xF0},  {1, 7, 9, 0x01, 0x80}, {3, 2, 3, 0x03, 0x80}};
    for (const Case& c : cases)
        for (uint8_t old : {0x00, 0xFF}) {
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, 32, 1, c.bits), 1);
            ASSERT_EQ(AllocateBitmap(b.get(), 1), 1);
            std::vector<uint8_t> line(b->bytesPerLine, old), colour(b->bytesPerLine, (uint8_t)~old);
            SetLine(b.get(), 0, line);
            const uint32_t span[2] = {c.start, c.end};
            ASSERT_EQ(PutRowSpans(b.get(), colour.data(), 0, 0, span, 2, 0), 1);
            const std::vector<uint8_t> got = Line(b.get(), 0);
            EXPECT_EQ(got[0] ^ old, c.mask0) << c.bits << " {" << c.start << ", " << c.end << "}";
            EXPECT_EQ(got[1] ^ old, c.mask1) << c.bits << " {" << c.start << ", " << c.end << "}";
            for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], old);
        }
}

// Every depth, several spans a line, offsets on and off the colour line's
// byte alignment, the keep flag, memory and disk: the stored line is the old
// one with exactly the span pixels replaced.
TEST(PutRowSpans, EveryDepthMatchesThePixelModel) {
    for (int32_t bits : kDepths)
        for (uint32_t type : {1u, 128u})
            for (uint32_t xOffset : {0u, 8u, 3u})
                for (int32_t keep : {0, 1}) {
                    SCOPED_TRACE(testing::Message()
                                 << "bits " << bits << " type " << type << " offset " << xOffset << " keep " << keep);
                    const int32_t width = 45;
                    TestBitmap b, c;
                    MakeLines(b, width, bits, type, (uint32_t)bits);
                    MakeLines(c, width, bits, 1, (uint32_t)bits + 100);
                    const std::vector<uint8_t> colour = Line(c.get(), 1);
                    // Spans relative to the offset; the last runs past the line's end.
                    const uint32_t spans[] = {0, 1, 3, 11, 12, 13, 17, 30, 33, 60};
                    std::vector<uint8_t> want = Line(b.get(), 1);
                    for (uint32_t k = 0; k < 10; k += 2)
                        for (uint32_t p = spans[k]; p < spans[k + 1] && xOffset + p < (uint32_t)width; ++p) {
                            uint64_t v = model::Get(colour.data(), p, bits);
                            const uint64_t old = model::Get(want.data(), xOffset + p, bits);
                            if (keep && bits == 16) v = (v & 0x7FFF) | (old & 0x8000);
                            if (keep && bits == 32) v = (v & 0xFFFFFF) | (old & 0xFF000000u);
                            if (keep && bits == 64) v = (v & 0xFFFFFFFFFFFFull) | (old & 0xFFFF000000000000ull);
                            model::Set(want.data(), xOffset + p, bits, v);
                        }
                    const std::vector<uint8_t> before0 = Line(b.get(), 0), before2 = Line(b.get(), 2);
                    ASSERT_EQ(PutRowSpans(b.get(), colour.data(), 1, xOffset, spans, 10, keep), 1);
                    EXPECT_EQ(Line(b.get(), 1), want);
                    EXPECT_EQ(Line(b.get(), 0), before0);
                    EXPECT_EQ(Line(b.get(), 2), before2);
                }
}

TEST(PutRowSpans, Refusals) {
    TestBitmap b;
    MakeLines(b, 20, 8, 1, 1);
    const uint8_t colour[32] = {0};
    const uint32_t span[2] = {0, 4};
    EXPECT_EQ(PutRowSpans(nullptr, colour, 0, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), nullptr, 0, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, nullptr, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, 3, 0, span, 2, 0), -13);
    EXPECT_EQ(PutRowSpans(b.get(), colour, -1, 0, span, 2, 0), -13);
    b->structSize = 100;
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, span, 2, 0), -789);
    b->structSize = 164;
    // Neither memory nor a file: nothing to position on.
    const uint32_t flags = b->flags;
    b->flags &= ~(uint32_t)BF_MEMORY;
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, span, 2, 0), -4);
    b->flags = flags;
}

// The file path reports its failures: a shared edge byte that cannot be
// read gives -7, a write that fails -5.
TEST(PutRowSpans, FileFailures) {
    TestBitmap b;
    MakeLines(b, 20, 1, 128, 2);
    const uint8_t colour[8] = {0xFF, 0xFF, 0xFF};
    const uint32_t shared[2] = {3, 13}, whole[2] = {0, 16};
    {
        SwappedFile writeOnly(b.get(), VORN_OPEN_WRITE | VORN_OPEN_CREATE);
        ASSERT_TRUE(writeOnly.Ready());
        EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, shared, 2, 0), -7);
    }
    SwappedFile readOnly(b.get(), VORN_OPEN_READ);
    ASSERT_TRUE(readOnly.Ready());
    EXPECT_EQ(PutRowSpans(b.get(), colour, 0, 0, whole, 2, 0), -5);
}

TEST(InvertBitmapBytes, EveryByteOfEveryLine) {
    for (uint32_t type : {1u, 128u}) {
        TestBitmap b;
        MakeLines(b, 13, 12, type, 5);
        std::vector<std::vector<uint8_t>> before;
        for (int32_t y = 0; y < 3; ++y) before.push_back(Line(b.get(), y));
        ASSERT_EQ(InvertBitmapBytes(b.get()), 1);
        for (int32_t y = 0; y < 3; ++y) {
            std::vector<uint8_t> got = Line(b.get(), y);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (uint8_t)~before[(size_t)y][i]);
        }
    }
    // A line that cannot be written gives 0.
    TestBitmap b;
    MakeLines(b, 13, 8, 128, 6);
    {
        SwappedFile readOnly(b.get(), VORN_OPEN_READ);
        ASSERT_TRUE(readOnly.Ready());
        EXPECT_EQ(InvertBitmapBytes(b.get()), 0);
    }
    EXPECT_EQ(InvertBitmapBytes(nullptr), 0);
}

// Column writes into raw line buffers, every depth, odd widths, both
// directions, against the pixel model; bytes outside the column keep theirs.
TEST(PutColumnBits, EveryDepthMatchesThePixelModel) {
    uint32_t seed = 7;
    auto next = [&]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int32_t bits : kDepths)
        for (uint32_t width : {1u, 7u, 13u, 33u})
            for (int32_t up = 0; up < 2; ++up) {
                const uint32_t stride = ((width * (uint32_t)bits + 31) / 32) * 4;
                const int32_t lines = 5, count = 4;
                const uint32_t column = (next() % width);
                std::vector<uint8_t> got((size_t)stride * lines), want;
                for (auto& c : got) c = (uint8_t)next();
                want = got;
                std::vector<uint8_t> src(64);
                for (auto& c : src) c = (uint8_t)next();
                // Units per line: a byte of pixels at 1 and 4 bits, else one pixel.
                const uint32_t unitBits = bits == 1 || bits == 4 ? 8 : (uint32_t)bits;
                for (int32_t j = 0; j < count; ++j) {
                    uint8_t* line = want.data() + (size_t)(up ? count - 1 - j : j) * stride;
                    if (unitBits == 8 && bits < 8) {
                        line[column * (uint32_t)bits / 8] = src[j];
                    } else if (bits >= 16) {
                        memcpy(line + column * (uint32_t)bits / 8, src.data() + j * bits / 8, bits / 8);
                    } else {
                        model::Set(line, column, bits, model::Get(src.data(), (uint32_t)j, bits));
                    }
                }
                PutColumnBits(got.data(), src.data(), (int32_t)column, count, bits, stride, up);
                ASSERT_EQ(got, want) << "bits " << bits << " width " << width << " column " << column << " up " << up;
            }
}

// A depth the kernel has no pixels of writes nothing: neither the lines nor
// the bytes around them change, whatever the column and direction.
TEST(PutColumnBits, OtherDepthsWriteNothing) {
    for (int32_t bits : {0, 9, 10, 11, 13, 15, 17, 20, 40, 65, -1, -8, -24})
        for (int32_t up = 0; up < 2; ++up)
            for (int32_t column : {0, 1, 3}) {
                std::vector<uint8_t> lines(4 * 16, 0x5A);
                const std::vector<uint8_t> src(64, 0xA5), before = lines;
                PutColumnBits(lines.data() + 16, src.data(), column, 2, bits, 16, up);
                EXPECT_EQ(lines, before) << "bits " << bits << " up " << up << " column " << column;
            }
}

// The colour map against a nearest-colour search written here: palettes
// without ties, an identical prefix, no destination, no source.
TEST(BuildColorMap, MapsAgreeWithANearestSearch) {
    auto nearest = [](const std::vector<RGBQUAD>& d, int r, int g, int b) {
        int best = -1, bestD = 1 << 30;
        for (size_t i = 0; i < d.size(); ++i) {
            const int dr = d[i].rgbRed - r, dg = d[i].rgbGreen - g, db = d[i].rgbBlue - b;
            const int dist = dr * dr + dg * dg + db * db;
            if (dist < bestD) bestD = dist, best = (int)i;
        }
        return best;
    };
    std::vector<RGBQUAD> dst, src;
    for (int i = 0; i < 16; ++i)
        dst.push_back(RGBQUAD{(uint8_t)(i * 17), (uint8_t)(255 - i * 16), (uint8_t)(i * 13 + 1), 0});
    for (int i = 0; i < 300; ++i) src.push_back(RGBQUAD{(uint8_t)(i * 7), (uint8_t)(i * 3), (uint8_t)(i * 11), 0});
    uint8_t map[256];
    memset(map, 0xAA, sizeof map);
    EXPECT_EQ(BuildColorMap(src.data(), 300, dst.data(), 16, map), 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(map[i], nearest(dst, src[i].rgbRed, src[i].rgbGreen, src[i].rgbBlue)) << i;
    // No source: the 256 gray levels.
    EXPECT_EQ(BuildColorMap(nullptr, 0, dst.data(), 16, map), 0);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(map[v], nearest(dst, v, v, v)) << v;
    // No destination: the gray value of each source entry.
    memset(map, 0xAA, sizeof map);
    EXPECT_EQ(BuildColorMap(src.data(), 5, nullptr, 0, map), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(map[i], (2 * src[i].rgbRed + 5 * src[i].rgbGreen + src[i].rgbBlue + 4) >> 3) << i;
    EXPECT_EQ(map[5], 0xAA);
    // Identical prefix: the identity, and the longer destination is fine.
    EXPECT_EQ(BuildColorMap(dst.data(), 8, dst.data(), 16, map), 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(map[i], i);
    // No source and no destination: nothing written.
    memset(map, 0xAA, sizeof map);
    EXPECT_EQ(BuildColorMap(nullptr, 0, nullptr, 0, map), 1);
    EXPECT_EQ(map[0], 0xAA);
    // An empty destination gives 255 for every entry.
    EXPECT_EQ(BuildColorMap(src.data(), 3, dst.data(), 0, map), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(map[i], 255);
}

// The nearest-colour search's shortcuts for black and white and its stop at
// an exact match, the exact-colour search, and the colour map's identity
// and gray cases, each against values worked out by hand.
TEST(ColourValues, SearchesAndMapsOfStatedCases) {
    auto q = [](uint8_t r, uint8_t g, uint8_t b) { return RGBQUAD{b, g, r, 0}; };
    const RGBQUAD whiteBoth[3] = {q(255, 255, 255), q(10, 20, 30), q(255, 255, 255)};
    const RGBQUAD whiteFirst[3] = {q(255, 255, 255), q(10, 20, 30), q(250, 250, 250)};
    const RGBQUAD blackBoth[3] = {q(0, 0, 0), q(10, 20, 30), q(0, 0, 0)};
    const RGBQUAD twice[4] = {q(9, 9, 9), q(50, 60, 70), q(50, 60, 70), q(50, 60, 71)};
    const RGBQUAD blackMiddle[3] = {q(5, 5, 5), q(0, 0, 0), q(9, 9, 9)};
    struct Case {
        const char* what;
        const RGBQUAD* table;
        uint32_t n;
        uint32_t r, g, b;
        int32_t want;
    } cases[] = {
        {"white, first and last white", whiteBoth, 3, 255, 255, 255, 2},
        {"white, only the first white", whiteFirst, 3, 255, 255, 255, 0},
        {"black, first and last black", blackBoth, 3, 0, 0, 0, 0},
        {"black in the middle only", blackMiddle, 3, 0, 0, 0, 1},
        {"exact match before an equal entry", twice, 4, 50, 60, 70, 1},
        {"nearest of the near ones", twice, 4, 50, 60, 72, 3},
        {"no table", nullptr, 3, 1, 2, 3, 0},
        {"no entries", twice, 0, 1, 2, 3, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(NearestColorIndex(c.table, c.n, c.r, c.g, c.b), c.want) << c.what;

    RGBQUAD reservedDiffers[3] = {q(1, 2, 3), q(4, 5, 6), q(4, 5, 6)};
    reservedDiffers[1].rgbReserved = 9;
    EXPECT_EQ(FindPaletteColor(reservedDiffers, 3, 4, 5, 6), 1);
    EXPECT_EQ(FindPaletteColor(reservedDiffers, 3, 4, 5, 7), -1);
    EXPECT_EQ(FindPaletteColor(reservedDiffers, 1, 4, 5, 6), -1);
    EXPECT_EQ(FindPaletteColor(nullptr, 3, 1, 2, 3), -1);

    // Two identical 16-entry palettes map to themselves.
    const RGBQUAD* fixed16 = GetFixedPalette(4);
    uint8_t map[256];
    memset(map, 0xAA, sizeof map);
    EXPECT_EQ(BuildColorMap(fixed16, 16, fixed16, 16, map), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], i);
    EXPECT_EQ(map[16], 0xAA);
    // Without a destination each entry maps to its gray: white 255, red 64.
    const RGBQUAD whiteRed[2] = {q(255, 255, 255), q(255, 0, 0)};
    EXPECT_EQ(BuildColorMap(whiteRed, 2, nullptr, 0, map), 0);
    EXPECT_EQ(map[0], 255);
    EXPECT_EQ(map[1], 64);
    // A reserved byte that differs is not the same palette: each entry is searched.
    RGBQUAD marked[16];
    memcpy(marked, fixed16, sizeof marked);
    marked[3].rgbReserved = 1;
    EXPECT_EQ(BuildColorMap(fixed16, 16, marked, 16, map), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], i);
}

// The attributes of a record: the two attribute flags and the four words
// are copied, the two attribute colours adapted to the destination.
TEST(ColourValues, AttributesAreCopiedAndTheirColoursAdapted) {
    TestBitmap src, rgb, pal;
    ASSERT_EQ(CreateBitmap(src.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(rgb.get(), 164, 1, 4, 4, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(pal.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    const RGBQUAD red{0, 0, 255, 0};
    ASSERT_EQ(SetBitmapColors(src.get(), 5, 1, &red), 1);
    src->flags |= BF_ATTR1;
    src->attrWord1 = 11;
    src->attrWord2 = 22;
    src->attrWord3 = 33;
    src->attrWord4 = 44;
    src->attrColor1 = 0x01000005;  // index 5 of the source: pure red
    src->attrColor2 = 0x00345678;  // an RGB colour
    rgb->flags |= BF_ATTR2;
    ASSERT_EQ(CopyBitmapAttributes(rgb.get(), src.get()), 1);
    EXPECT_EQ(rgb->flags & (BF_ATTR1 | BF_ATTR2), (uint32_t)BF_ATTR1);
    EXPECT_EQ(rgb->attrWord1, 11u);
    EXPECT_EQ(rgb->attrWord2, 22u);
    EXPECT_EQ(rgb->attrWord3, 33u);
    EXPECT_EQ(rgb->attrWord4, 44u);
    EXPECT_EQ(rgb->attrColor1, 0x000000FFu);
    EXPECT_EQ(rgb->attrColor2, 0x00345678u);
    // Into a 16-colour bitmap: index form of the nearest entries (red is 9).
    ASSERT_EQ(CopyBitmapAttributes(pal.get(), src.get()), 1);
    EXPECT_EQ(pal->attrColor1, 0x01000009u);
    EXPECT_EQ(pal->attrColor2 >> 24, 1u);
    EXPECT_EQ(CopyBitmapAttributes(nullptr, src.get()), VS_INVALID_PARAM);
    EXPECT_EQ(CopyBitmapAttributes(rgb.get(), nullptr), VS_INVALID_PARAM);

    // The forms for a bitmap without a palette.
    EXPECT_EQ(AdaptColorToBitmap(nullptr, nullptr, 0x04001234u), 0x04001234u);
    EXPECT_EQ(AdaptColorToBitmap(rgb.get(), nullptr, 0x04008000u), 0x00808080u);
    EXPECT_EQ(AdaptColorToBitmap(rgb.get(), nullptr, 0x01000007u), 0u);
    EXPECT_EQ(AdaptColorToBitmap(rgb.get(), rgb.get(), 0x01000007u), 0u);
    EXPECT_EQ(AdaptColorToBitmap(rgb.get(), nullptr, 0x00123456u), 0x00123456u);
    // And for one with a palette: nearest entries, or the index kept when
    // both palettes hold the same colour there.
    EXPECT_EQ(AdaptColorToBitmap(pal.get(), nullptr, 0x01000007u), 0x01000000u);  // nearest to black
    EXPECT_EQ(AdaptColorToBitmap(pal.get(), pal.get(), 0x01000007u), 0x01000007u);
    EXPECT_EQ(AdaptColorToBitmap(pal.get(), nullptr, 0x000000FFu), 0x01000009u);
    EXPECT_EQ(AdaptColorToBitmap(pal.get(), nullptr, 0x0400FF00u), 0x0100000Fu);  // gray 255: white
}
