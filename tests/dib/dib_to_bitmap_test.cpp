// Packed DIBs to bitmap records: adoption, decoding and refusal of bad blocks.
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "geometry/geometry.h"
#include "tests/support/bitfield_model.h"
#include "dib_builder.h"
#include "tests/support/pixel_model.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using model::Bitmap;

std::vector<uint8_t> StoredRows(BitmapRecord* b) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b->height; ++y) {
        const std::vector<uint8_t> line = model::StoredLine(b, y);
        out.insert(out.end(), line.begin(), line.begin() + (line.empty() ? 0 : b->bytesPerLine));
    }
    return out;
}

std::vector<RGBQUAD> Palette(BitmapRecord* b) {
    std::vector<RGBQUAD> p(b->colors);
    if (b->colors) GetBitmapPaletteEntries(b, 0, b->colors, p.data());
    return p;
}

bool SameColours(const std::vector<RGBQUAD>& a, const std::vector<RGBQUAD>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].rgbRed != b[i].rgbRed || a[i].rgbGreen != b[i].rgbGreen || a[i].rgbBlue != b[i].rgbBlue) return false;
    return true;
}

// One line of `width` pixels with bit-field masks.
DibSpec BitFieldLine(int32_t width, uint16_t bits, std::vector<uint32_t> masks, std::vector<uint8_t> pixels) {
    DibSpec s;
    s.width = width;
    s.height = 1;
    s.bits = bits;
    s.compression = 3;
    s.masks = std::move(masks);
    s.pixels = std::move(pixels);
    return s;
}

template <typename T, size_t N>
std::vector<uint8_t> BytesOf(const T (&values)[N]) {
    return std::vector<uint8_t>((const uint8_t*)values, (const uint8_t*)values + sizeof values);
}

struct AdoptCase {
    const char* name;
    uint16_t bits;
    std::vector<RGBQUAD> palette;
    std::vector<uint32_t> masks;
};

}  // namespace

// Every header size, depth and row order that adoption takes: the block
// becomes the storage, rows stay where they are.
TEST(BitmapFromDIB, AdoptsUncompressedDibs) {
    const std::vector<AdoptCase> cases = {
        {"1 bit", 1, GrayTable(2), {}},
        {"4 bit", 4, ColourTable(16), {}},
        {"8 bit gray", 8, GrayTable(256), {}},
        {"8 bit palette", 8, ColourTable(256), {}},
        {"16 bit 555", 16, {}, {}},
        {"16 bit fields 555", 16, {}, {0x7C00, 0x3E0, 0x1F}},
        {"24 bit", 24, {}, {}},
        {"32 bit", 32, {}, {}},
        {"32 bit fields BGR", 32, {}, {0xFF0000, 0xFF00, 0xFF}},
    };
    for (uint32_t headerSize : {12u, 40u, 108u, 124u})
        for (const AdoptCase& c : cases)
            for (int32_t sign : {1, -1}) {
                if (headerSize == 12 && (sign < 0 || c.bits == 16 || c.bits == 32)) continue;
                SCOPED_TRACE(std::string(c.name) + " header " + std::to_string(headerSize) +
                             (sign < 0 ? " top-down" : ""));
                DibSpec s;
                s.headerSize = headerSize;
                s.width = 13;
                s.height = 5 * sign;
                s.bits = c.bits;
                s.compression = c.masks.empty() ? 0 : 3;
                s.palette = c.palette;
                s.masks = c.masks;
                s.pixels = PatternRows(13, 5, c.bits);
                HGLOBAL h = MakeDib(s);
                Bitmap b;
                ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
                EXPECT_EQ(b.r.storageHandle, (uint32_t)(uintptr_t)h);
                EXPECT_EQ(b.r.flags & 0x1403u, 0x1003u);
                uint32_t entry = headerSize == 12 ? 3 : 4;
                EXPECT_EQ(b.r.dataOffset, headerSize + entry * c.palette.size() + 4 * c.masks.size());
                EXPECT_EQ(b.r.width, 13);
                EXPECT_EQ(b.r.height, 5);
                EXPECT_EQ(b.r.bitsPerPixel, c.bits);
                EXPECT_EQ(b.r.orientation, sign < 0 ? 1u : 4u);
                EXPECT_EQ(b.r.colorOrder, c.bits > 8 ? 1u : 0u);
                EXPECT_TRUE(SameColours(Palette(&b.r), c.palette));
                ASSERT_NE(b.r.byteTable, nullptr);
                EXPECT_EQ(b.r.byteTable[200], 200);
                EXPECT_EQ(StoredRows(&b.r), s.pixels);
                if (headerSize != 12) {
                    EXPECT_EQ(b.r.xResolution, 96);  // (3780 * 254 + 5000) / 10000
                    EXPECT_EQ(b.r.yResolution, 96);
                }
                FreeBitmap(&b.r);
                EXPECT_TRUE(GlobalBlockFreed(h)) << "the bitmap owned the block";
            }
}

TEST(BitmapFromDIB, BitFieldsAreNormalisedInPlace) {
    // 5-6-5 becomes 5-5-5, the low bit of green dropped.
    {
        const uint16_t px[2] = {0xFFFF, (uint16_t)((21 << 11) | (43 << 5) | 9)};
        DibSpec s = BitFieldLine(2, 16, {0xF800, 0x7E0, 0x1F}, BytesOf(px));
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(b.r.colorOrder, 1u);
        EXPECT_EQ(b.r.palette, nullptr);
        std::vector<uint8_t> rows = StoredRows(&b.r);
        uint16_t out[2];
        memcpy(out, rows.data(), 4);
        EXPECT_EQ(out[0], 0x7FFF);
        EXPECT_EQ(out[1], (21 << 10) | (21 << 5) | 9);
    }
    // 32-bit RGB masks keep their bytes and give colour order 0.
    {
        DibSpec s = BitFieldLine(1, 32, {0xFF, 0xFF00, 0xFF0000}, {1, 2, 3, 4});
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(b.r.colorOrder, 0u);
        EXPECT_EQ(StoredRows(&b.r), (std::vector<uint8_t>{1, 2, 3, 4}));
    }
    // 10-bit channels keep their top 8 bits, in B, G, R, 0 order.
    for (int keep : {0, 1}) {
        const uint32_t px[2] = {(1023u << 20) | (512u << 10) | 4u, (3u << 20) | (1020u << 10) | 1000u};
        DibSpec s = BitFieldLine(2, 32, {0x3FF00000, 0xFFC00, 0x3FF}, BytesOf(px));
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        ASSERT_EQ(keep ? BitmapFromDIBKeep(&b.r, 164, h) : BitmapFromDIB(&b.r, 164, h), 1);
        EXPECT_EQ(b.r.colorOrder, 1u);
        EXPECT_EQ(StoredRows(&b.r), (std::vector<uint8_t>{1, 128, 255, 0, 250, 255, 0, 0}));
        if (keep) {
            // Decoded into own storage: the caller's block is untouched.
            EXPECT_NE(b.r.storageHandle, (uint32_t)(uintptr_t)h);
            FreeBitmap(&b.r);
            EXPECT_FALSE(GlobalBlockFreed(h));
            GlobalFree(h);
        }
    }
    // One-bit channels widen to 0 or 255, five-bit ones to 8 bits by x 255 / 31.
    {
        DibSpec s = BitFieldLine(1, 32, {0x1, 0x3E, 0x0}, {0x3F, 0, 0, 0});
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(StoredRows(&b.r), (std::vector<uint8_t>{255, 255, 255, 0}));  // zero mask: bit 0
    }
}

// Headers of 108 and 124 bytes carry the masks themselves; some writers also
// put the three masks after them. Both layouts, on both roads (adopted and
// decoded for a kept block), at 16 and 32 bits.
TEST(BitmapFromDIB, BitFieldMasksOfLargeHeadersAreTakenFromTheHeader) {
    const struct {
        uint16_t bits;
        std::vector<uint32_t> masks;
    } sets[] = {
        {16, {0xF800, 0x7E0, 0x1F}},
        {16, {0x0F00, 0x00F0, 0x000F}},
        {32, {0x3FF00000, 0xFFC00, 0x3FF}},
        {32, {0xFF, 0xFF00, 0xFF0000}},
    };
    for (uint32_t headerSize : {40u, 108u, 124u})
        for (bool after : {false, true})
            for (const auto& set : sets)
                for (int keep : {0, 1}) {
                    if (headerSize == 40 && !after) continue;  // a 40-byte header has no room for them
                    SCOPED_TRACE("header " + std::to_string(headerSize) + (after ? " masks after" : " masks inside") +
                                 " bits " + std::to_string(set.bits) + " mask " + std::to_string(set.masks[0]) +
                                 (keep ? " kept" : ""));
                    const int32_t width = 5, height = 3;
                    std::vector<uint8_t> rows = PatternRows(width, height, set.bits);
                    DibSpec s;
                    s.headerSize = headerSize;
                    s.width = width;
                    s.height = height;
                    s.bits = set.bits;
                    s.compression = 3;
                    s.masks = set.masks;
                    s.masksAfterLargeHeader = after;
                    s.pixels = rows;
                    HGLOBAL h = MakeDib(s);
                    Bitmap b;
                    ASSERT_EQ(keep ? BitmapFromDIBKeep(&b.r, 164, h) : BitmapFromDIB(&b.r, 164, h), 1);
                    if (!keep) {
                        EXPECT_EQ(b.r.dataOffset, headerSize + (after ? 12u : 0u));
                    }
                    const bool rgb = set.masks[0] == 0xFF && set.bits == 32;
                    EXPECT_EQ(b.r.colorOrder, rgb ? 0u : 1u);
                    std::vector<uint8_t> expected;
                    const uint32_t line = DibRowBytes(width, set.bits);
                    for (int32_t y = 0; y < height; ++y) {
                        std::vector<uint8_t> raw(rows.begin() + y * line, rows.begin() + (y + 1) * line);
                        std::vector<uint8_t> m = ModelBitFields(raw, set.bits, set.masks);
                        expected.insert(expected.end(), m.begin(), m.end());
                    }
                    EXPECT_EQ(StoredRows(&b.r), expected);  // the zero pad pixel of a 16-bit line stays zero
                    FreeBitmap(&b.r);
                    if (keep) GlobalFree(h);
                }
}

TEST(BitmapFromDIB, PaletteRules) {
    // colours used 16 on 8 bits: 16 entries, data after them.
    DibSpec s;
    s.width = 4;
    s.height = 2;
    s.bits = 8;
    s.colorsUsed = 16;
    s.palette = ColourTable(16);
    s.pixels = PatternRows(4, 2, 8);
    {
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(b.r.colors, 16u);
        EXPECT_EQ(b.r.dataOffset, 40u + 64u);
    }
    // More colours than 4 bits hold: the palette is clamped, the rows still follow the whole table.
    s.bits = 4;
    s.colorsUsed = 256;
    s.palette = ColourTable(256);
    s.pixels = PatternRows(4, 2, 4);
    {
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(b.r.colors, 16u);
        EXPECT_EQ(b.r.dataOffset, 40u + 1024u);
        EXPECT_EQ(StoredRows(&b.r), s.pixels);
    }
}

// A colour table in front of 16-, 24- or 32-bit rows (colours used not 0)
// is stepped over: the rows begin after it, and the bitmap has no palette.
TEST(BitmapFromDIB, TablesInFrontOfDirectColourRowsAreSteppedOver) {
    for (const uint32_t headerSize : {40u, 124u})
        for (const uint16_t bits : {16, 24, 32})
            for (const bool keep : {false, true}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, header " << headerSize << (keep ? ", kept" : ""));
                DibSpec s;
                s.headerSize = headerSize;
                s.width = 5;
                s.height = 3;
                s.bits = bits;
                s.colorsUsed = 3;
                s.palette = ColourTable(3);
                s.pixels = PatternRows(5, 3, bits);
                HGLOBAL h = MakeDib(s);
                Bitmap b;
                ASSERT_EQ(keep ? BitmapFromDIBKeep(&b.r, 164, h) : BitmapFromDIB(&b.r, 164, h), 1);
                EXPECT_EQ(b.r.storageHandle, (uint32_t)(uintptr_t)h);
                EXPECT_EQ(b.r.dataOffset, headerSize + 3 * 4);
                EXPECT_EQ(b.r.palette, nullptr);
                EXPECT_EQ(b.r.colors, 0u);
                EXPECT_EQ(b.r.colorOrder, 1u);
                EXPECT_EQ(StoredRows(&b.r), s.pixels);
                FreeBitmap(&b.r);
                EXPECT_EQ(GlobalBlockFreed(h), !keep);
                if (keep) GlobalFree(h);
            }
}

TEST(BitmapFromDIB, KeepLeavesTheBlockWithTheCaller) {
    DibSpec s;
    s.pixels = PatternRows(4, 2, 24);
    HGLOBAL h = MakeDib(s);
    {
        Bitmap b;
        ASSERT_EQ(BitmapFromDIBKeep(&b.r, 164, h), 1);
        EXPECT_EQ(b.r.flags & 0x1400u, 0x1400u);
        EXPECT_EQ(StoredRows(&b.r), s.pixels);
    }
    EXPECT_FALSE(GlobalBlockFreed(h));
    GlobalFree(h);
}

// An adopted DIB changes height in its own block: the block is resized for
// the header, table and new lines, the lines both heights hold are kept, new
// lines read as 0, and the block still goes back as the DIB. A DIB the
// caller keeps cannot change height (-13).
TEST(BitmapFromDIB, AnAdoptedBlockChangesHeightInPlace) {
    for (uint16_t bits : {24, 8}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        DibSpec s;
        s.width = 7;
        s.height = 5;
        s.bits = bits;
        if (bits == 8) s.palette = GrayTable(256);
        s.pixels = PatternRows(7, 5, bits);
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
        const uint32_t offset = b.r.dataOffset, bpl = b.r.bytesPerLine;
        ASSERT_EQ(offset, 40u + (bits == 8 ? 1024u : 0u));
        const std::vector<uint8_t> rows = StoredRows(&b.r);
        for (int32_t height : {12, 3, 9}) {
            SCOPED_TRACE(testing::Message() << "height " << height);
            const int32_t old = b.r.height;
            ASSERT_EQ(SetBitmapHeight(&b.r, height), 1);
            EXPECT_EQ(b.r.height, height);
            EXPECT_EQ(b.r.flags & 0x1003u, 0x1003u);
            const HGLOBAL now = (HGLOBAL)(uintptr_t)b.r.storageHandle;
            EXPECT_GE(GlobalSize(now), offset + bpl * (uint32_t)height);
            const std::vector<uint8_t> got = StoredRows(&b.r);
            ASSERT_EQ(got.size(), (size_t)bpl * height);
            for (int32_t y = 0; y < height; ++y)
                for (uint32_t i = 0; i < bpl; ++i) {
                    const uint8_t want = y < old && y < 5 ? rows[(size_t)y * bpl + i] : 0;
                    ASSERT_EQ(got[(size_t)y * bpl + i], want) << y << "/" << i;
                }
        }
        HGLOBAL dib = MoveBitmapToDIB(&b.r, DHK_INFO);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(GlobalSize(dib), offset + bpl * 9u);
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
        int32_t dibHeight;
        memcpy(&dibHeight, p + 8, 4);
        EXPECT_EQ(dibHeight, 9);
        EXPECT_EQ(memcmp(p + offset, rows.data(), (size_t)bpl * 3), 0);
        GlobalUnlock(dib);
        GlobalFree(dib);
    }
    DibSpec s;
    s.pixels = PatternRows(4, 2, 24);
    HGLOBAL kept = MakeDib(s);
    Bitmap b;
    ASSERT_EQ(BitmapFromDIBKeep(&b.r, 164, kept), 1);
    EXPECT_EQ(SetBitmapHeight(&b.r, 4), -13);
    EXPECT_EQ(GlobalSize(kept), DibBytes(s).size());
    FreeBitmap(&b.r);
    GlobalFree(kept);
}

// A source that hands the locked address of its DIB's block in place of the
// block's handle: the page is that block, adopted (the bitmap's storage is
// the handle, free of the source's lock), decoded or refused, and the block
// is freed with the bitmap, after the decode or with the refusal.
TEST(BitmapFromDIB, TheLockedAddressOfABlockIsTakenAsTheBlock) {
    enum Road { Adopted, Decoded, Refused };
    for (Road road : {Adopted, Decoded, Refused}) {
        SCOPED_TRACE(road);
        DibSpec s;
        s.width = 8;
        s.height = 4;
        s.pixels = PatternRows(8, 4, 24);
        if (road == Decoded) {
            s.bits = 8;
            s.compression = 1;
            s.palette = GrayTable(256);
            s.pixels = {8, 5, 0, 0, 8, 6, 0, 0, 8, 7, 0, 0, 8, 9, 0, 1};
        }
        if (road == Refused) s.truncateBy = 1;
        HGLOBAL h = MakeDib(s);
        void* locked = GlobalLock(h);
        ASSERT_NE(nullptr, locked);
        ASSERT_NE((void*)h, locked);
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, (HGLOBAL)locked), road == Refused ? -13 : 1);
        if (road == Adopted) {
            EXPECT_EQ(b.r.storageHandle, (uint32_t)(uintptr_t)h);
            EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
            EXPECT_EQ(StoredRows(&b.r), s.pixels);
            EXPECT_FALSE(GlobalBlockFreed(h));
            FreeBitmap(&b.r);
        } else if (road == Decoded) {
            std::vector<uint8_t> rows;
            for (uint8_t v : {5, 6, 7, 9}) rows.insert(rows.end(), 8, v);
            EXPECT_EQ(StoredRows(&b.r), rows);
        }
        EXPECT_TRUE(GlobalBlockFreed(h));
    }
}

// A call refused for its own arguments (a size word other than 164, checked
// before anything else, or no record) does not start: the block stays the
// caller's, untouched and unfreed, on both roads; the size word wins over a
// missing record only where it is checked first.
TEST(BitmapFromDIB, ArgumentRefusalsLeaveTheBlockWithTheCaller) {
    struct Case {
        const char* what;
        bool record;
        uint32_t size;
        bool keep;
        int32_t result;
    } cases[] = {
        {"size word 100", true, 100, false, -789},
        {"size word 0", true, 0, false, -789},
        {"size word 165, kept", true, 165, true, -789},
        {"no record", false, 164, false, -13},
        {"no record, kept", false, 164, true, -13},
        {"no record and size 100", false, 100, false, -789},
        {"no record and size 100, kept", false, 100, true, -13},
    };
    DibSpec s;
    s.width = 5;
    s.height = 3;
    s.pixels = PatternRows(5, 3, 24);
    const std::vector<uint8_t> bytes = DibBytes(s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        BitmapRecord* r = c.record ? &b.r : nullptr;
        EXPECT_EQ(c.keep ? BitmapFromDIBKeep(r, c.size, h) : BitmapFromDIB(r, c.size, h), c.result);
        EXPECT_EQ(b.r.flags & BF_ALLOCATED, 0u);
        ASSERT_FALSE(GlobalBlockFreed(h));
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
        ASSERT_EQ(GlobalSize(h), bytes.size());
        EXPECT_EQ(memcmp(GlobalLock(h), bytes.data(), bytes.size()), 0);
        GlobalUnlock(h);
        // The same block is still good for a call that is made right.
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
        EXPECT_EQ(b.r.storageHandle, (uint32_t)(uintptr_t)h);
    }
}

TEST(BitmapFromDIB, ScreenResolutionWhenUnset) {
    DibSpec s;
    s.xPelsPerMetre = 0;
    s.yPelsPerMetre = 0;
    s.pixels = PatternRows(4, 2, 24);
    Bitmap b;
    ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
    HDC dc = GetDC(nullptr);
    int32_t ppm = MulDiv(GetDeviceCaps(dc, HORZRES), 1000, GetDeviceCaps(dc, HORZSIZE));
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(b.r.xResolution, (ppm * 254 + 5000) / 10000);
    EXPECT_GT(b.r.xResolution, 0);
}

TEST(BitmapFromDIB, RunLengthDibsAreDecodedAndTheBlockFreed) {
    for (int four : {0, 1}) {
        DibSpec s;
        s.width = 6;
        s.height = 3;
        s.bits = four ? 4 : 8;
        s.compression = four ? 2 : 1;
        s.palette = ColourTable(four ? 16 : 256);
        // Row 0: 6 x 5; row 1: absolute 1 2 3; then end of bitmap.
        s.pixels = four ? std::vector<uint8_t>{6, 0x55, 0, 0, 0, 3, 0x12, 0x30, 0, 1}
                        : std::vector<uint8_t>{6, 5, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1};
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
        EXPECT_TRUE(GlobalBlockFreed(h));
        EXPECT_NE(b.r.storageHandle, (uint32_t)(uintptr_t)h);
        EXPECT_EQ(b.r.orientation, 4u);
        EXPECT_EQ(b.r.colors, four ? 16u : 256u);
        std::vector<uint8_t> rows = StoredRows(&b.r);
        if (four) {
            EXPECT_EQ(rows, (std::vector<uint8_t>{0x55, 0x55, 0x55, 0, 0x12, 0x30, 0, 0, 0, 0, 0, 0}));
        } else {
            EXPECT_EQ(rows,
                      (std::vector<uint8_t>{5, 5, 5, 5, 5, 5, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST(BitmapFromDIB, DecodedPagesTakeTheLoaderMemoryType) {
    ASSERT_EQ(SetLoaderMemoryType(128), 1);
    DibSpec s;
    s.width = 4;
    s.height = 2;
    s.bits = 8;
    s.compression = 1;
    s.palette = GrayTable(256);
    s.pixels = {4, 9, 0, 0, 2, 3, 0, 1};
    Bitmap b;
    int32_t r = BitmapFromDIB(&b.r, 164, MakeDib(s));
    SetLoaderMemoryType(1);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(b.r.flags & 0x6u, 0x4u);
    EXPECT_EQ(StoredRows(&b.r), (std::vector<uint8_t>{9, 9, 9, 9, 3, 3, 0, 0}));
}

namespace {

struct YuvCase {
    const char* code;
    uint16_t bits;
    uint32_t bytes;  // of a 16 x 4 image
    bool followsSign;
};

}  // namespace

// Each YUV code decodes its planes with the layout's chroma sharing; a flat
// gray image checks the plane walk, a coloured chroma sample checks the formula.
TEST(BitmapFromDIB, YuvCodesDecodeTo24Bits) {
    const YuvCase cases[] = {
        {"YVU9", 9, 64 + 2 * 4, false},   {"IF09", 24, 64 + 2 * 4, false},  {"I420", 12, 64 + 2 * 16, false},
        {"IYUV", 12, 64 + 2 * 16, false}, {"YV12", 12, 64 + 2 * 16, false}, {"YUY2", 16, 128, true},
        {"UYVY", 16, 128, false},         {"cyuv", 16, 128, true},          {"YVYU", 16, 128, false},
        {"Y42T", 24, 128, false},         {"Y41P", 12, 96, false},          {"Y41T", 12, 96, false},
        {"Y211", 8, 64, false},
    };
    for (const YuvCase& c : cases)
        for (int32_t sign : {1, -1}) {
            SCOPED_TRACE(std::string(c.code) + (sign < 0 ? " top-down" : ""));
            DibSpec s;
            s.width = 16;
            s.height = 4 * sign;
            s.bits = c.bits;
            s.compression = VORN_FOURCC(c.code[0], c.code[1], c.code[2], c.code[3]);
            s.pixels.assign(c.bytes, 128);  // luma 128 and neutral chroma everywhere
            HGLOBAL h = MakeDib(s);
            Bitmap b;
            ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
            EXPECT_TRUE(GlobalBlockFreed(h));
            EXPECT_EQ(b.r.bitsPerPixel, 24);
            EXPECT_EQ(b.r.colorOrder, 1u);
            EXPECT_EQ(b.r.orientation, (c.followsSign && sign < 0) ? 1u : 4u);
            EXPECT_EQ(b.r.palette, nullptr);
            std::vector<uint8_t> rows = StoredRows(&b.r);
            bool video = std::string("UYVY cyuv YVYU Y42T YVU9 IF09 I420 IYUV").find(c.code) != std::string::npos;
            uint8_t gray = video ? (uint8_t)(1164 * (128 - 16) / 1000) : 128;
            for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], gray) << i;
        }
    // I420: U then V planes; the last chroma sample (V of the bottom-right block) turns red.
    DibSpec s;
    s.width = 16;
    s.height = 2;
    s.bits = 12;
    s.compression = VORN_FOURCC('I', '4', '2', '0');
    s.pixels.assign(32 + 8 + 8, 128);
    s.pixels[32 + 8 + 7] = 255;  // V of pixels 14 and 15
    Bitmap b;
    ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
    std::vector<uint8_t> all = StoredRows(&b.r);
    const uint8_t* row = all.data() + 48;
    uint8_t expect[3];
    YCbCrVideoToBGR(128, 128, 255, expect);
    EXPECT_EQ(row[45], expect[0]);
    EXPECT_EQ(row[47], expect[2]);
    EXPECT_EQ(row[39 + 2], row[0 + 2]);  // pixel 13 lies in a neutral block
}

// Outside input: every announced size is checked against the block; a bad
// DIB answers -13 (or -16 for a form not served), nothing is read outside it,
// and BitmapFromDIB frees the block while BitmapFromDIBKeep leaves it.
TEST(BitmapFromDIB, RefusesBadBlocksAndFreesThem) {
    struct BadCase {
        const char* name;
        DibSpec spec;
        int32_t result;
    };
    std::vector<BadCase> cases;
    auto base = [] {
        DibSpec s;
        s.width = 8;
        s.height = 4;
        s.bits = 24;
        s.pixels = PatternRows(8, 4, 24);
        return s;
    };
    {
        DibSpec s = base();
        s.truncateBy = 1;
        cases.push_back({"rows one byte short", s, -13});
    }
    {
        DibSpec s = base();
        s.height = 40000;
        cases.push_back({"height beyond the block", s, -13});
    }
    {
        DibSpec s = base();
        s.height = -40000;
        cases.push_back({"top-down height beyond the block", s, -13});
    }
    {
        DibSpec s = base();
        s.width = 0x40000000;
        cases.push_back({"line size overflows", s, -13});
    }
    {
        DibSpec s = base();
        s.width = -8;
        cases.push_back({"negative width", s, -13});
    }
    {
        DibSpec s = base();
        s.height = 0;
        cases.push_back({"zero height", s, -13});
    }
    {
        DibSpec s = base();
        s.headerSize = 20;
        cases.push_back({"header size", s, -13});
    }
    {
        DibSpec s = base();
        s.headerSize = 4000;
        s.truncateBy = 3000;
        cases.push_back({"header larger than the block", s, -13});
    }
    {
        DibSpec s = base();
        s.bits = 8;
        s.colorsUsed = 0x20000000;
        cases.push_back({"colour count beyond the block", s, -13});
    }
    {
        DibSpec s = base();
        s.planes = 2;
        cases.push_back({"two planes", s, -16});
    }
    {
        DibSpec s = base();
        s.compression = 7;
        cases.push_back({"unknown compression", s, -16});
    }
    {
        DibSpec s = base();
        s.compression = 3;
        s.masks = {0xFF0000, 0xFF00, 0xFF};
        cases.push_back({"bit fields at 24 bits", s, -16});
    }
    {
        DibSpec s = base();
        s.bits = 8;
        s.compression = 1;
        s.palette = GrayTable(256);
        s.pixels = {4, 1, 0, 1};
        s.imageSize = 5000;
        cases.push_back({"run-length stream beyond the block", s, -13});
    }
    {
        DibSpec s = base();
        s.bits = 4;
        s.compression = 1;
        s.palette = GrayTable(16);
        s.pixels = {0, 1};
        cases.push_back({"RLE8 at 4 bits", s, -16});
    }
    {
        DibSpec s = base();
        s.width = 16;
        s.bits = 16;
        s.compression = VORN_FOURCC('Y', 'U', 'Y', '2');
        s.pixels.assign(127, 0);
        cases.push_back({"YUV data short", s, -13});
    }
    {
        DibSpec s = base();
        s.width = 16;
        s.bits = 12;
        s.compression = VORN_FOURCC('I', '4', '2', '0');
        s.pixels.assign(16 * 4 + 16, 0);
        cases.push_back({"YUV chroma planes short", s, -13});
    }
    {
        DibSpec s = base();
        s.width = 8;
        s.bits = 16;
        s.compression = VORN_FOURCC('Y', 'U', 'Y', '2');
        cases.push_back({"YUV width not a multiple of 16", s, -16});
    }
    {
        DibSpec s = base();
        s.compression = VORN_FOURCC('J', 'P', 'E', 'G');
        cases.push_back({"JPEG data that does not decode", s, -9});
    }
    {
        DibSpec s = base();
        s.bits = 8;
        s.compression = 2;
        s.palette = GrayTable(256);
        s.pixels = {0, 1};
        cases.push_back({"RLE4 at 8 bits", s, -16});
    }
    static const struct {
        uint16_t bits;
        const char* name;
    } kDepths[] = {{0, "0 bits"},   {2, "2 bits"},   {3, "3 bits"},  {7, "7 bits"},
                   {12, "12 bits"}, {48, "48 bits"}, {64, "64 bits"}};
    for (const auto& d : kDepths) {
        DibSpec s = base();
        s.bits = d.bits;
        s.pixels.assign((size_t)DibRowBytes(8, d.bits) * 4 + 1024, 0);  // room for rows and any table
        cases.push_back({d.name, s, -16});
    }
    {
        DibSpec s = base();
        s.bits = 8;
        s.colorsUsed = 0xFFFFFFFFu;
        s.palette = GrayTable(256);
        s.pixels = PatternRows(8, 4, 8);
        cases.push_back({"colours used 2^32 - 1", s, -13});
    }
    {
        DibSpec s = base();
        s.bits = 16;
        s.compression = 3;
        s.pixels.clear();
        cases.push_back({"bit fields, the block ends with the header", s, -13});
    }
    {
        DibSpec s = base();
        s.width = 0x10000;
        s.height = -0x10000;
        s.bits = 8;
        s.palette = GrayTable(256);
        cases.push_back({"page of 2^32 bytes", s, -13});
    }
    {
        DibSpec s = base();
        s.width = 24;
        s.bits = 12;
        s.compression = VORN_FOURCC('Y', '4', '1', 'P');
        s.pixels.assign(36 * 4, 0);
        cases.push_back({"Y41P width not a multiple of 16", s, -16});
    }

    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL h = MakeDib(c.spec);
        Bitmap kept;
        EXPECT_EQ(BitmapFromDIBKeep(&kept.r, 164, h), c.result);
        EXPECT_EQ(kept.r.flags & 1u, 0u);
        EXPECT_FALSE(GlobalBlockFreed(h));
        Bitmap b;
        EXPECT_EQ(BitmapFromDIB(&b.r, 164, h), c.result);
        EXPECT_EQ(b.r.flags & 1u, 0u);
        EXPECT_TRUE(GlobalBlockFreed(h));
    }
    // A header shorter than its size word.
    HGLOBAL tiny = GlobalAlloc(GMEM_MOVEABLE, 8);
    uint32_t* p = (uint32_t*)GlobalLock(tiny);
    p[0] = 40;
    p[1] = 4;
    GlobalUnlock(tiny);
    Bitmap b;
    EXPECT_EQ(BitmapFromDIB(&b.r, 164, tiny), -13);
    EXPECT_TRUE(GlobalBlockFreed(tiny));
    EXPECT_EQ(BitmapFromDIB(nullptr, 164, nullptr), -13);
    EXPECT_EQ(BitmapFromDIB(&b.r, 100, nullptr), -789);
}

#include "kernel/kernel_seam.h"

// Whatever allocation fails on the way, the DIB either becomes a record or
// is freed (kept, for BitmapFromDIBKeep), and nothing the kernel made leaks.
TEST(BitmapFromDIB, AllocationFailuresLeakNothing) {
    std::vector<DibSpec> specs(3);
    specs[0].pixels = PatternRows(4, 2, 24);
    specs[1].bits = 8;
    specs[1].compression = 1;
    specs[1].palette = GrayTable(256);
    specs[1].pixels = {4, 9, 0, 0, 2, 3, 0, 1};
    specs[2].width = 16;
    specs[2].bits = 16;
    specs[2].compression = VORN_FOURCC('Y', 'U', 'Y', '2');
    specs[2].pixels.assign(16 * 2 * 2, 100);
    for (size_t c = 0; c < specs.size(); ++c)
        for (int keep : {0, 1})
            for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING})
                for (int32_t n = 1; n <= 4; ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << "case " << c << " keep " << keep << " kind " << kind << " n " << n);
                    HGLOBAL h = MakeDib(specs[c]);
                    int32_t global = KernelSeamLive(SEAM_GLOBAL), heap = KernelSeamLive(SEAM_HEAP),
                            maps = KernelSeamLive(SEAM_MAPPING);
                    BitmapRecord b{};
                    KernelSeamFailNth(kind, n);
                    int32_t r = keep ? BitmapFromDIBKeep(&b, 164, h) : BitmapFromDIB(&b, 164, h);
                    KernelSeamReset();
                    if (r == 1) {
                        FreeBitmap(&b);
                    } else {
                        EXPECT_EQ(b.flags & 1u, 0u);
                    }
                    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
                    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                    EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
                    if (keep) {
                        EXPECT_FALSE(GlobalBlockFreed(h));
                        GlobalFree(h);
                    } else {
                        EXPECT_TRUE(GlobalBlockFreed(h)) << "result " << r;
                    }
                }
}

namespace {

// An RLE8 page 4 pixels wide that claims 93 million rows (372 MB) with a stream
// of 1 KB: 250 rows of one run each, then the end of the bitmap.
const int32_t kClaimedRows = 93000000;
DibSpec HugeRunLengthPage() {
    DibSpec s;
    s.width = 4;
    s.height = kClaimedRows;
    s.bits = 8;
    s.compression = 1;
    s.palette = GrayTable(256);
    for (int i = 0; i < 250; ++i) s.pixels.insert(s.pixels.end(), {4, (uint8_t)(1 + i % 200), 0, 0});
    s.pixels.insert(s.pixels.end(), {0, 1});
    return s;
}

}  // namespace

// The work follows the stream, not the claimed height: rows past the end of
// the stream are not written one by one and keep the cleared storage. Both
// the mapping and the disk road.
TEST(BitmapFromDIB, RunLengthWorkFollowsTheStreamNotTheClaimedHeight) {
    const DibSpec s = HugeRunLengthPage();
    for (uint32_t type : {1u, 128u}) {
        SCOPED_TRACE(type == 1 ? "memory" : "disk");
        ASSERT_EQ(SetLoaderMemoryType(type), 1);
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        const DWORD start = GetTickCount();
        const int32_t r = BitmapFromDIB(&b.r, 164, h);
        const DWORD took = GetTickCount() - start;
        SetLoaderMemoryType(1);
        ASSERT_EQ(r, 1);
        // Writing every claimed row takes minutes; the stream takes milliseconds.
        EXPECT_LT(took, 20000u);
        EXPECT_EQ(b.r.height, kClaimedRows);
        auto line = [&](int32_t y) {
            std::vector<uint8_t> l = model::StoredLine(&b.r, y);
            l.resize(l.empty() ? 0 : 4);
            return l;
        };
        EXPECT_EQ(line(0), (std::vector<uint8_t>{1, 1, 1, 1}));
        EXPECT_EQ(line(249), (std::vector<uint8_t>{50, 50, 50, 50}));
        EXPECT_EQ(line(250), (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_EQ(line(kClaimedRows - 1), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
}

// When neither the memory budget nor the temporary folder's disk can hold
// the claimed size, the page is refused before a mapping or a file is tried.
TEST(BitmapFromDIB, ASizeNeitherMemoryNorDiskCanHoldIsRefusedFirst) {
    int32_t reserve = 0;
    GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(SetMemoryThresholds(-100, 0, 0, 0, 0, 1), 1);  // keep everything free: memory holds nothing
    KernelSeamLimitDiskSpace(1 << 20);                       // and the disk shows 1 MB free
    HGLOBAL h = MakeDib(HugeRunLengthPage());
    Bitmap b;
    KernelSeamFailNth(SEAM_MAPPING, 1);
    KernelSeamFailNth(SEAM_FILE, 1);
    const int32_t r = BitmapFromDIB(&b.r, 164, h);
    // The armed failures are still waiting: neither a mapping nor a file was tried.
    HANDLE mapping = nullptr;
    uint8_t* data = nullptr;
    const int32_t mapped = CreatePageFileMapping(4096, PAGE_FILE_HANDLE, &mapping, &data, nullptr);
    const int32_t file = CreateSizedTempFile(16);
    KernelSeamReset();
    KernelSeamLimitDiskSpace(0);
    SetMemoryThresholds(reserve, 0, 0, 0, 0, 1);
    if (mapped) ReleaseMapping(mapping, data, 0);
    if (file != VORN_FILE_NONE) CloseHandle((HANDLE)(intptr_t)file);
    EXPECT_EQ(mapped, 0) << "a mapping was tried";
    EXPECT_EQ(file, VORN_FILE_NONE) << "a temporary file was tried";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(b.r.flags & 1u, 0u);
    EXPECT_TRUE(GlobalBlockFreed(h));

    // With the disk's real space (or memory back) the same page is taken.
    HGLOBAL again = MakeDib(HugeRunLengthPage());
    Bitmap c;
    EXPECT_EQ(BitmapFromDIB(&c.r, 164, again), 1);
}

// A run-length DIB whose image-size field is 0 has no stream to read, even
// with data after its table: every row is empty, and the page is taken.
TEST(BitmapFromDIB, RunLengthDibOfImageSizeZeroIsAllZero) {
    for (const bool four : {false, true}) {
        SCOPED_TRACE(four ? "RLE4" : "RLE8");
        DibSpec s;
        s.width = 6;
        s.height = 3;
        s.bits = four ? 4 : 8;
        s.compression = four ? 2 : 1;
        s.palette = GrayTable(four ? 16 : 256);
        s.pixels = {6, 0x99, 0, 0, 6, 0x77, 0, 0, 3, 0x11, 0, 1};
        s.imageSize = 0;
        HGLOBAL h = MakeDib(s);
        Bitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, h), 1);
        EXPECT_TRUE(GlobalBlockFreed(h));
        EXPECT_EQ(b.r.bitsPerPixel, s.bits);
        const std::vector<uint8_t> rows = StoredRows(&b.r);
        ASSERT_EQ(rows.size(), (size_t)b.r.bytesPerLine * 3);
        EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint8_t v) { return v == 0; }));
        // The same stream with its size decodes.
        s.imageSize = -1;
        Bitmap c;
        ASSERT_EQ(BitmapFromDIB(&c.r, 164, MakeDib(s)), 1);
        EXPECT_EQ(StoredRows(&c.r)[0], 0x99);
        EXPECT_NE(StoredRows(&c.r), rows);
    }
}

// Rows a delta steps over and rows after the stream are empty on both roads:
// new storage keeps them cleared, and DecodeRLEDIB into a bitmap of the
// caller's still writes each of them.
TEST(BitmapFromDIB, RunLengthRowsSkippedOrPastTheStreamAreEmpty) {
    DibSpec s;
    s.width = 4;
    s.height = 6;
    s.bits = 8;
    s.compression = 1;
    s.palette = GrayTable(256);
    // Delta right 1 and down 2, a 9; end of line; a run of two 5s; a delta of 200 rows.
    s.pixels = {0, 2, 1, 2, 1, 9, 0, 0, 2, 5, 0, 2, 0, 200};
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bitmap b;
    ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(s)), 1);
    EXPECT_EQ(StoredRows(&b.r), expected);

    Bitmap used;
    ASSERT_EQ(CreateBitmap(&used.r, 164, 1, 4, 6, 8, 0, nullptr, 4, nullptr, 0), 1);
    LockBitmapMemory(&used.r);
    std::vector<uint8_t> full(4, 0xFF);
    for (int32_t y = 0; y < 6; ++y) PutBitmapRow(&used.r, full.data(), y, 4);
    uint8_t work[4];
    EXPECT_EQ(DecodeRLEDIB(&used.r, s.pixels.data(), work, (uint32_t)s.pixels.size()), 1);
    UnlockBitmapMemory(&used.r);
    EXPECT_EQ(StoredRows(&used.r), expected);
}

#include "tests/support/fenced_record.h"

namespace {

// A colour table of `n` entries, each entry different from a gray ramp.
std::vector<RGBQUAD> Rainbow(uint32_t n) {
    std::vector<RGBQUAD> t(n);
    for (uint32_t i = 0; i < n; ++i) t[i] = {uint8_t(3 * i + 1), uint8_t(255 - i), uint8_t(7 * i), 0};
    return t;
}

struct DecodeCase {
    const char* name;
    DibSpec spec;
    // Where the pixel pointer is given: bytes after the start of the DIB.
    uint32_t split;
    std::vector<uint8_t> rows;  // stored lines expected, bottom line first
};

}  // namespace

// The decode call takes a header block (the header with what follows it up
// to the pixel pointer) and the pixels apart; each sits at the end of
// readable memory, holding exactly what the DIB gives: the colour table of
// uncompressed palette rows follows the header, the rows are at the pixel
// pointer, and nothing past either block is read.
TEST(DecodeDIBToBitmap, ReadsTheTableAfterTheHeaderAndTheRowsAtThePixels) {
    std::vector<DecodeCase> cases;
    {
        DibSpec s;
        s.width = 5, s.height = 3, s.bits = 8, s.palette = Rainbow(256);
        s.pixels = PatternRows(5, 3, 8);
        cases.push_back({"8 bits, full table", s, 40 + 1024, s.pixels});
    }
    {
        DibSpec s;
        s.width = 7, s.height = 2, s.bits = 4, s.colorsUsed = 9, s.palette = Rainbow(9);
        s.pixels = PatternRows(7, 2, 4);
        cases.push_back({"4 bits, 9 colours used", s, 40 + 36, s.pixels});
    }
    {
        DibSpec s;
        s.headerSize = 12, s.width = 3, s.height = 2, s.bits = 8, s.palette = Rainbow(256);
        s.pixels = PatternRows(3, 2, 8);
        cases.push_back({"core header, 3-byte entries", s, 12 + 768, s.pixels});
    }
    {
        DibSpec s;
        s.width = 3, s.height = 2, s.bits = 24;
        s.pixels = PatternRows(3, 2, 24);
        cases.push_back({"24 bits", s, 40, s.pixels});
    }
    {
        DibSpec s;
        s.width = 2, s.height = 1, s.bits = 16, s.compression = 3, s.masks = {0xF800, 0x7E0, 0x1F};
        s.pixels = {0xFF, 0xFF, 0x41, 0x08};  // 0xFFFF and 0x0841 in 5-6-5
        cases.push_back({"16-bit 5-6-5 bit fields", s, 52, {0xFF, 0x7F, 0x21, 0x04}});
    }
    {
        DibSpec s;
        s.width = 4, s.height = 2, s.bits = 8, s.compression = 1, s.palette = Rainbow(256);
        s.pixels = {3, 7, 0, 0, 2, 9, 0, 1};
        cases.push_back({"RLE8: the table is at the pixel pointer", s, 40, {7, 7, 7, 0, 9, 9, 0, 0}});
    }
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> dib = DibBytes(c.spec);
        ASSERT_LE(c.split, dib.size());
        FencedBytes header(c.split), pixels((uint32_t)dib.size() - c.split);
        memcpy(header.data(), dib.data(), c.split);
        memcpy(pixels.data(), dib.data() + c.split, dib.size() - c.split);
        Bitmap b;
        int32_t rc = 0;
        uintptr_t at = 0;
        EXPECT_TRUE(RunsWithoutFault([&] { rc = DecodeDIBToBitmap(&b.r, 164, header.data(), pixels.data()); }, &at))
            << "faulted at 0x" << std::hex << at;
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(StoredRows(&b.r), c.rows);
        EXPECT_TRUE(SameColours(Palette(&b.r), c.spec.palette));
    }
}

namespace {

uint8_t Clamp8(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// B, G, R of one sample from the conversion formulas: video range (luma
// 16..235) or full range, each chroma term rounded as the decoders do.
void ModelBgr(bool video, int32_t y, int32_t u, int32_t v, uint8_t* out) {
    u -= 128;
    v -= 128;
    if (video) {
        const int32_t yy = 1164 * (y - 16);
        out[0] = Clamp8((yy + 2018 * u) / 1000);
        out[1] = Clamp8((yy - 391 * u - 813 * v) / 1000);
        out[2] = Clamp8((yy + 1596 * v) / 1000);
    } else {
        out[0] = Clamp8(y + (1772 * u + 500) / 1000);
        out[1] = Clamp8(y + (-344 * u - 714 * v + 500) / 1000);
        out[2] = Clamp8(y + (1402 * v + 500) / 1000);
    }
}

// Decodes YUV data of the code at `pixels`; false (with a failure) when the
// call faulted or did not answer 1.
bool DecodeYuv(Bitmap& b, const char* code, uint16_t bits, uint32_t w, int32_t h, const FencedBytes& pixels) {
    DibSpec s;
    s.width = (int32_t)w;
    s.height = h;
    s.bits = bits;
    s.compression = VORN_FOURCC(code[0], code[1], code[2], code[3]);
    const std::vector<uint8_t> header = DibBytes(s);
    int32_t rc = 0;
    uintptr_t at = 0;
    EXPECT_TRUE(RunsWithoutFault([&] { rc = DecodeDIBToBitmap(&b.r, 164, header.data(), pixels.data()); }, &at))
        << "faulted at 0x" << std::hex << at;
    EXPECT_EQ(rc, 1);
    return rc == 1;
}

// Stored pixel x of line y against the model's colour of its samples.
testing::AssertionResult ShowsSamples(const std::vector<uint8_t>& rows, uint32_t bytesPerLine, uint32_t x, uint32_t y,
                                      bool video, uint8_t luma, uint8_t u, uint8_t v) {
    uint8_t want[3];
    ModelBgr(video, luma, u, v, want);
    const uint8_t* got = rows.data() + (size_t)y * bytesPerLine + 3 * x;
    if (memcmp(got, want, 3) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "pixel " << x << "," << y << ": " << (int)got[0] << " " << (int)got[1] << " "
                                       << (int)got[2] << " against " << (int)want[0] << " " << (int)want[1] << " "
                                       << (int)want[2];
}

}  // namespace

// Planar YUV of odd heights: each luma row takes the chroma row of its block
// from the plane the code names first or second, and nothing is read past
// the planes, which end at the end of readable memory.
TEST(DecodeDIBToBitmap, PlanarYuvRowsTakeTheChromaOfTheirBlock) {
    struct Planar {
        const char* code;
        uint16_t bits;
        uint32_t div;
        bool vFirst, video;
    };
    const Planar cases[] = {{"YVU9", 9, 4, true, true},
                            {"IF09", 9, 4, true, true},
                            {"I420", 12, 2, false, true},
                            {"IYUV", 12, 2, false, true},
                            {"YV12", 12, 2, true, false}};
    uint32_t seed = 7;
    auto next = [&] { return (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Planar& c : cases)
        for (int32_t h : {1, 5, 7}) {
            SCOPED_TRACE(testing::Message() << c.code << ", height " << h);
            const uint32_t w = 32, cw = w / c.div, ch = ((uint32_t)h + c.div - 1) / c.div;
            const uint32_t bytes = w * (uint32_t)h + 2 * cw * ch;
            FencedBytes pixels(bytes);
            for (uint32_t i = 0; i < bytes; ++i) pixels.data()[i] = next();
            Bitmap b;
            ASSERT_TRUE(DecodeYuv(b, c.code, c.bits, w, h, pixels));
            const uint8_t* luma = pixels.data();
            const uint8_t* first = luma + w * (uint32_t)h;
            const uint8_t* second = first + cw * ch;
            const uint8_t* uPlane = c.vFirst ? second : first;
            const uint8_t* vPlane = c.vFirst ? first : second;
            const std::vector<uint8_t> rows = StoredRows(&b.r);
            ASSERT_EQ(rows.size(), (size_t)b.r.bytesPerLine * (uint32_t)h);
            for (uint32_t y = 0; y < (uint32_t)h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t k = (y / c.div) * cw + x / c.div;
                    ASSERT_TRUE(
                        ShowsSamples(rows, b.r.bytesPerLine, x, y, c.video, luma[y * w + x], uPlane[k], vPlane[k]));
                }
        }
}

// Packed YUV layouts: where each pixel's luma and its pair's or group's
// chroma lie in the row, from rows that end at the end of readable memory.
TEST(DecodeDIBToBitmap, PackedYuvPixelsTakeTheirOwnSamples) {
    struct Packed {
        const char* code;
        uint16_t bits;
        uint32_t groupPixels, groupBytes;
        bool video;
        std::vector<uint32_t> y;     // luma byte of each pixel of a group
        std::vector<uint32_t> u, v;  // chroma bytes of each pixel of a group
    };
    const Packed cases[] = {
        {"YUY2", 16, 2, 4, false, {0, 2}, {1, 1}, {3, 3}},
        {"UYVY", 16, 2, 4, true, {1, 3}, {0, 0}, {2, 2}},
        {"cyuv", 16, 2, 4, true, {1, 3}, {0, 0}, {2, 2}},
        {"Y42T", 16, 2, 4, true, {1, 3}, {0, 0}, {2, 2}},
        {"YVYU", 16, 2, 4, true, {0, 2}, {3, 3}, {1, 1}},
        {"Y41P", 12, 8, 12, false, {1, 3, 5, 7, 8, 9, 10, 11}, {0, 0, 0, 0, 4, 4, 4, 4}, {2, 2, 2, 2, 6, 6, 6, 6}},
        {"Y211", 8, 4, 4, false, {0, 0, 2, 2}, {1, 1, 1, 1}, {3, 3, 3, 3}},
    };
    uint32_t seed = 11;
    auto next = [&] { return (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Packed& c : cases) {
        SCOPED_TRACE(c.code);
        const uint32_t w = 32, h = 3, rowBytes = w / c.groupPixels * c.groupBytes;
        FencedBytes pixels(rowBytes * h);
        for (uint32_t i = 0; i < pixels.size(); ++i) pixels.data()[i] = next();
        Bitmap b;
        ASSERT_TRUE(DecodeYuv(b, c.code, c.bits, w, (int32_t)h, pixels));
        const std::vector<uint8_t> rows = StoredRows(&b.r);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* group = pixels.data() + y * rowBytes + x / c.groupPixels * c.groupBytes;
                const uint32_t k = x % c.groupPixels;
                ASSERT_TRUE(
                    ShowsSamples(rows, b.r.bytesPerLine, x, y, c.video, group[c.y[k]], group[c.u[k]], group[c.v[k]]));
            }
    }
}

namespace {

// The run-length decoder written from the published escapes, pixel by
// pixel: row i of the result is DIB row i; pixels past the width are dropped.
std::vector<uint8_t> DecodeRunLengthModel(const std::vector<uint8_t>& d, size_t size, int32_t w, int32_t h, bool four) {
    std::vector<uint8_t> px((size_t)w * h, 0);
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? d[pos++] : 0; };
    bool ended = false;
    int64_t skip = 0, start = 0;
    for (int32_t y = 0; y < h && !ended; ++y) {
        if (skip > 0) {
            --skip;
            continue;
        }
        int64_t x = start;
        start = 0;
        auto set = [&](int64_t at, uint8_t v) {
            if (at < w) px[(size_t)y * w + (size_t)at] = v;
        };
        for (;;) {
            if (pos >= size) {
                ended = true;
                break;
            }
            const uint8_t n = next(), v = next();
            if (n > 0) {
                for (int i = 0; i < n; ++i) set(x + i, four ? (uint8_t)((i & 1) ? v & 15 : v >> 4) : v);
                x += n;
            } else if (v == 0) {
                break;
            } else if (v == 1) {
                ended = true;
                break;
            } else if (v == 2) {
                const uint8_t dx = next(), dy = next();
                if (dy == 0) {
                    x += dx;
                    continue;
                }
                skip = dy - 1;
                start = x + dx;
                break;
            } else {
                uint8_t b = 0;
                for (int i = 0; i < v; ++i) {
                    if (!four || !(i & 1)) b = next();
                    set(x + i, four ? (uint8_t)((i & 1) ? b & 15 : b >> 4) : b);
                }
                x += v;
                if ((pos & 1) && pos < size) ++pos;
            }
        }
    }
    return px;
}

// A random run-length stream: runs and absolute runs of odd and even counts,
// deltas within the row, down the page and past it, ends of line, now and
// then an end of bitmap.
std::vector<uint8_t> RandomRunLengthStream(uint32_t& seed, int32_t w, int32_t h) {
    auto pick = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    std::vector<uint8_t> s;
    const uint32_t pairs = 1 + pick(12u * (uint32_t)h + 4);
    for (uint32_t k = 0; k < pairs; ++k) {
        switch (pick(10)) {
            case 0:
            case 1:
            case 2:
                s.push_back((uint8_t)(1 + pick(pick(4) ? (uint32_t)w + 2 : 255)));
                s.push_back((uint8_t)pick(256));
                break;
            case 3:
            case 4: {
                const uint32_t n = 3 + pick(pick(4) ? (uint32_t)w + 2 : 253);
                s.push_back(0);
                s.push_back((uint8_t)n);
                const uint32_t bytes = n;  // data for 8 bits; 4 bits uses (n + 1) / 2 of it
                for (uint32_t i = 0; i < bytes; ++i) s.push_back((uint8_t)pick(256));
                break;
            }
            case 5:
            case 6:
                s.push_back(0);
                s.push_back(0);
                break;
            case 7:
            case 8:
                s.push_back(0);
                s.push_back(2);
                s.push_back((uint8_t)pick(pick(4) ? 8 : 256));
                s.push_back((uint8_t)(pick(3) ? pick(3) : pick(256)));
                break;
            default:
                if (pick(6) == 0) {
                    s.push_back(0);
                    s.push_back(1);
                } else {
                    s.push_back(0);
                    s.push_back(0);
                }
        }
    }
    return s;
}

// Absolute runs in 4-bit data hold (n + 1) / 2 bytes, padded to a word: the
// generator's 8-bit sized runs are cut down to that.
std::vector<uint8_t> FitAbsoluteRunsToFourBits(const std::vector<uint8_t>& s8) {
    std::vector<uint8_t> s;
    size_t i = 0;
    while (i + 1 < s8.size()) {
        const uint8_t n = s8[i], v = s8[i + 1];
        if (n == 0 && v >= 3) {
            s.push_back(0);
            s.push_back(v);
            const size_t bytes = ((size_t)v + 1) / 2;
            for (size_t k = 0; k < bytes; ++k) s.push_back(s8[i + 2 + k]);
            if (bytes & 1) s.push_back(0);
            i += 2 + (size_t)v;
            continue;
        }
        const size_t len = (n == 0 && v == 2) ? 4 : 2;
        for (size_t k = 0; k < len && i + k < s8.size(); ++k) s.push_back(s8[i + k]);
        i += len;
    }
    return s;
}

}  // namespace

// Random RLE8 and RLE4 streams, whole and cut short, decoded through the DIB
// road (new storage) and through DecodeRLEDIB into a bitmap full of other
// pixels, against the model.
TEST(BitmapFromDIB, RandomRunLengthStreamsMatchTheModel) {
    uint32_t seed = 2024;
    for (int round = 0; round < 300; ++round) {
        const bool four = round & 1;
        seed = seed * 1664525u + 1013904223u;
        const int32_t w = 1 + (int32_t)((seed >> 8) % 70), h = 1 + (int32_t)((seed >> 16) % 30);
        std::vector<uint8_t> stream = RandomRunLengthStream(seed, w, h);
        // Absolute runs of 8 bits pad their odd counts; 4 bits pack two pixels a byte.
        if (four) {
            stream = FitAbsoluteRunsToFourBits(stream);
        } else {
            std::vector<uint8_t> padded;
            for (size_t i = 0; i < stream.size();) {
                const uint8_t n = stream[i], v = i + 1 < stream.size() ? stream[i + 1] : 0;
                const size_t len = n == 0 && v >= 3 ? 2 + v : n == 0 && v == 2 ? 4 : 2;
                padded.insert(padded.end(), stream.begin() + i,
                              stream.begin() + (long)std::min(stream.size(), i + len));
                if (n == 0 && v >= 3 && (v & 1)) padded.push_back(0);
                i += len;
            }
            stream = padded;
        }
        const size_t size = (round % 3 == 2 && !stream.empty()) ? (size_t)((seed >> 4) % stream.size()) : stream.size();
        SCOPED_TRACE(testing::Message() << "round " << round << (four ? ", RLE4 " : ", RLE8 ") << w << "x" << h << ", "
                                        << size << " of " << stream.size() << " bytes");
        const std::vector<uint8_t> want = DecodeRunLengthModel(stream, size, w, h, four);
        DibSpec s;
        s.width = w;
        s.height = h;
        s.bits = four ? 4 : 8;
        s.compression = four ? 2 : 1;
        s.palette = GrayTable(four ? 16 : 256);
        s.pixels.assign(stream.begin(), stream.begin() + (long)size);
        for (size_t i = 0; i < 16; ++i) s.pixels.push_back(0x5A);  // past the image size
        s.imageSize = (int32_t)size;
        // New storage of the loader's memory type: in memory, in a temporary
        // file, or in tiles of which all but one are on disk.
        const int kind = round % 4 == 3 ? 2 : round % 5 == 4 ? 1 : 0;
        uint32_t oldType = 1;
        GetLoaderMemoryType(&oldType);
        int32_t reserve, ceiling, tile, tiles, view;
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        SetLoaderMemoryType(kind == 1 ? BMT_DISK : BMT_CONVENTIONAL);
        if (kind == 2) SetMemoryThresholds(0, 0, (int32_t)DibRowBytes(w, four ? 4 : 8) * 2, 1, 1, 31);
        Bitmap b;
        const int32_t made = BitmapFromDIB(&b.r, 164, MakeDib(s));
        SetLoaderMemoryType(oldType);
        ASSERT_EQ(made, 1);
        ASSERT_EQ(b.r.bitsPerPixel, four ? 4 : 8);
        if (kind == 1) {
            EXPECT_TRUE(b.r.flags & BF_DISK);
        }
        if (kind == 2 && h > 2) {
            EXPECT_TRUE(b.r.flags & BF_TILES);
        }
        model::Image got = model::Read(&b.r);
        SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(got.at(x, y), want[(size_t)y * w + x]) << "new storage, pixel " << x << "," << y;

        Bitmap used;
        ASSERT_EQ(CreateBitmap(&used.r, 164, 1, w, h, four ? 4 : 8, 0, nullptr, 4, nullptr, 0), 1);
        LockBitmapMemory(&used.r);
        std::vector<uint8_t> full(used.r.bytesPerLine, 0xFF);
        for (int32_t y = 0; y < h; ++y) PutBitmapRow(&used.r, full.data(), y, used.r.bytesPerLine);
        std::vector<uint8_t> work(used.r.bytesPerLine);
        EXPECT_EQ(DecodeRLEDIB(&used.r, stream.data(), work.data(), (uint32_t)size), 1);
        UnlockBitmapMemory(&used.r);
        got = model::Read(&used.r);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(got.at(x, y), want[(size_t)y * w + x]) << "caller's bitmap, pixel " << x << "," << y;
    }
}

// A locked global block handed to the decode call is bounded by the block:
// a header, colour table, run-length stream or rows that the header says
// reach past it are refused with -13; the colour table of uncompressed rows
// follows the header, so its lies are refused with the pixels apart too. The
// same DIBs told truthfully decode.
TEST(DecodeDIBToBitmap, ALockedBlockBoundsWhatItsHeaderAnnounces) {
    struct LieCase {
        const char* name;
        DibSpec spec;
        uint32_t split;         // pixel pointer: bytes after the start of the block
        uint32_t field, value;  // header word overwritten with a lie (offset 0: none)
        std::vector<uint8_t> rows;
    };
    auto palette8 = [] {
        DibSpec s;
        s.width = 4, s.height = 2, s.bits = 8, s.palette = Rainbow(256);
        s.pixels = PatternRows(4, 2, 8);
        return s;
    };
    auto rle8 = [] {
        DibSpec s;
        s.width = 4, s.height = 2, s.bits = 8, s.compression = 1, s.palette = Rainbow(256);
        s.pixels = {3, 7, 0, 0, 2, 9, 0, 1};
        return s;
    };
    auto rgb24 = [] {
        DibSpec s;
        s.width = 3, s.height = 2, s.bits = 24;
        s.pixels = PatternRows(3, 2, 24);
        return s;
    };
    const std::vector<uint8_t> rleRows = {7, 7, 7, 0, 9, 9, 0, 0};
    const std::vector<LieCase> cases = {
        {"8 bits, truthful", palette8(), 40 + 1024, 0, 0, PatternRows(4, 2, 8)},
        {"8 bits, header size past the block", palette8(), 40 + 1024, 0, 0x00800000, {}},
        {"8 bits, header size ends the block before its table", palette8(), 40 + 1024, 0, 40 + 1024 + 4, {}},
        {"RLE8, truthful", rle8(), 40, 0, 0, rleRows},
        {"RLE8, image size past the block", rle8(), 40, 20, 0x00800000, {}},
        {"RLE8, header size past the block", rle8(), 40, 0, 0x00800000, {}},
        {"24 bits, truthful", rgb24(), 40, 0, 0, PatternRows(3, 2, 24)},
        {"24 bits, more rows than the block holds", rgb24(), 40, 8, 0x00100000, {}},
    };
    for (const LieCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dib = DibBytes(c.spec);
        if (c.value) memcpy(dib.data() + c.field, &c.value, 4);
        ASSERT_LE(c.split, dib.size());
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, dib.size());
        ASSERT_NE(h, nullptr);
        uint8_t* p = (uint8_t*)GlobalLock(h);
        ASSERT_NE(p, nullptr);
        memcpy(p, dib.data(), dib.size());
        const bool truthful = !c.rows.empty();
        // Pixels inside the block, then (for a table lie) in a buffer apart.
        const bool tableLie = !truthful && c.spec.compression == 0 && c.field == 0;
        for (int apart = 0; apart < (tableLie ? 2 : 1); ++apart) {
            std::vector<uint8_t> separate(p + c.split, p + dib.size());
            const uint8_t* pixels = apart ? separate.data() : p + c.split;
            Bitmap b;
            int32_t rc = 0;
            uintptr_t at = 0;
            EXPECT_TRUE(RunsWithoutFault([&] { rc = DecodeDIBToBitmap(&b.r, 164, p, pixels); }, &at))
                << "faulted at 0x" << std::hex << at;
            if (truthful) {
                ASSERT_EQ(rc, 1);
                EXPECT_EQ(StoredRows(&b.r), c.rows);
            } else {
                EXPECT_EQ(rc, -13) << (apart ? "pixels apart" : "pixels in the block");
            }
        }
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}

// The masks of a bit-field DIB with a 40-byte header follow the header: a
// locked block that ends with the header holds none, and is refused like
// the other announcements that reach past it. Headers of 52 bytes and more
// carry the masks themselves.
TEST(DecodeDIBToBitmap, BitFieldMasksPastALockedHeaderBlockAreRefused) {
    // 5-6-5 pixels, white and pure green; 5-5-5 drops green's low bit.
    const uint16_t px[2] = {0xFFFF, 0x07E0};
    const std::vector<uint8_t> rows = BytesOf(px);
    const std::vector<uint8_t> want = {0xFF, 0x7F, 0xE0, 0x03};
    struct Case {
        const char* name;
        uint32_t headerSize;
        bool masksInBlock;  // the block runs on past the header through the masks
        int32_t rc;
    };
    const Case cases[] = {
        {"40-byte header, masks in the block", 40, true, 1},
        {"40-byte header, block ends with the header", 40, false, -13},
        {"V4 header carries its masks", 108, false, 1},
        {"V5 header carries its masks", 124, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibSpec s = BitFieldLine(2, 16, {0xF800, 0x7E0, 0x1F}, rows);
        s.headerSize = c.headerSize;
        s.masksAfterLargeHeader = false;
        const std::vector<uint8_t> dib = DibBytes(s);
        const size_t headerBlock = c.masksInBlock ? c.headerSize + 12 : c.headerSize;
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, headerBlock);
        ASSERT_NE(h, nullptr);
        uint8_t* p = (uint8_t*)GlobalLock(h);
        ASSERT_NE(p, nullptr);
        memcpy(p, dib.data(), headerBlock);
        std::vector<uint8_t> pixels(dib.end() - (ptrdiff_t)rows.size(), dib.end());
        Bitmap b;
        EXPECT_EQ(DecodeDIBToBitmap(&b.r, 164, p, pixels.data()), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(StoredRows(&b.r), want);
        } else {
            EXPECT_FALSE(b.r.flags & BF_ALLOCATED);
        }
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}
