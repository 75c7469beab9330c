/*
 * Checks the kernel's palette calls in three layers: constant tables and gray classification, the
 * palette block that a bitmap record points to, and GDI palette objects. Most tests build a record
 * through TestBitmap, make a call, then compare its status, the record's palette and colors, and
 * often LiveCounts taken before and after, so that a leaked or doubly held block shows up as a
 * changed count. Colours travel as RGBQUAD arrays, and a GDI entry's flags travel in the reserved
 * byte. Failures matter as much as successes here, since some refused calls keep the old palette
 * while others drop it.
 */
#include "test_util.h"

#include <cstring>
#include <functional>

#include "tests/support/fenced_record.h"
#include "tests/support/fenced_table.h"

namespace {
// RGBQUAD stores blue first, so the arguments are swapped here and callers can write red, green,
// blue. The optional x lands in rgbReserved, which the GDI tests use for palette entry flags.
RGBQUAD Rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t x = 0) { return RGBQUAD{b, g, r, x}; }
// Leaves rgbReserved out of the comparison. Tests that care about the flags must use memcmp or
// read the byte directly.
bool SameRgb(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}
}  // namespace

TEST(FixedPalettes, Tables) {
    const RGBQUAD* p4 = GetFixedPalette(4);
    ASSERT_NE(p4, nullptr);
    EXPECT_TRUE(SameRgb(p4[0], Rgb(0, 0, 0)));
    EXPECT_TRUE(SameRgb(p4[1], Rgb(128, 0, 0)));
    EXPECT_TRUE(SameRgb(p4[8], Rgb(192, 192, 192)));
    EXPECT_TRUE(SameRgb(p4[15], Rgb(255, 255, 255)));
    EXPECT_EQ(GetFixedPalette(9), nullptr);
    EXPECT_EQ(GetFixedPalette(0), nullptr);
    const RGBQUAD* p8 = GetFixedPalette(8);
    // At 8 bits the index splits into 3 red, 3 green and 2 blue bits. 37 is 001 001 01, so red and
    // green are level 1 of 7 (36) and blue is level 1 of 3 (85).
    EXPECT_TRUE(SameRgb(p8[37], Rgb(36, 36, 85)));
    EXPECT_TRUE(SameRgb(p8[255], Rgb(255, 255, 255)));
    // The eight levels are i x 255 / 7 rounded to nearest: 2 x 255 / 7 = 72.86 gives 73.
    // CreateGrayPalette truncates instead and has 72 there, so the two tables can't be swapped for
    // each other. Shifting i by 5 puts it into the red bits with green and blue at 0.
    const uint8_t levels8[] = {0, 36, 73, 109, 146, 182, 219, 255};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p8[i << 5].rgbRed, levels8[i]);
    EXPECT_TRUE(SameRgb(GetFixedPalette(2)[2], Rgb(170, 170, 170)));
    // With 3 bits there is one bit per channel: 5 is 101, so red and blue are full and green is 0.
    EXPECT_TRUE(SameRgb(GetFixedPalette(3)[5], Rgb(255, 0, 255)));
    EXPECT_TRUE(SameRgb(GetFixedPalette(5)[31], Rgb(255, 255, 255)));
    EXPECT_TRUE(SameRgb(GetFixedPalette(5)[6], Rgb(0, 255, 0)));  // green 3 of 4 levels, blue 0
    EXPECT_TRUE(SameRgb(GetFixedPalette(7)[0x7F], Rgb(255, 255, 255)));
    // At 7 bits the split is 2 red, 3 green, 2 blue. Index 4 is 00 001 00, the lowest green bit,
    // and 36 is the first step of an eight-level channel.
    EXPECT_TRUE(SameRgb(GetFixedPalette(7)[4], Rgb(0, 36, 0)));
    for (int bits = 1; bits <= 8; ++bits)
        for (int i = 0; i < (1 << bits); ++i) ASSERT_EQ(GetFixedPalette(bits)[i].rgbReserved, 0);

    RGBQUAD out[256];
    // Zero bits means the 256-entry gray ramp for this call only, where entry i has the value i.
    // GetFixedPalette and DuplicateFixedPalette answer null for the same 0, so the argument can't
    // be passed on between them unchecked.
    EXPECT_EQ(CopyFixedPalette(out, 0), 1);
    EXPECT_EQ(out[77].rgbGreen, 77);
    EXPECT_EQ(CopyFixedPalette(out, 9), VS_INVALID_PARAM);
    EXPECT_EQ(CopyFixedPalette(nullptr, 1), VS_INVALID_PARAM);
    RGBQUAD* dup = DuplicateFixedPalette(1);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(SameRgb(dup[1], Rgb(255, 255, 255)));
    // The duplicate is a block owned by the caller, who has to release it with GlobalFreePtr. The
    // pointers from GetFixedPalette are never freed in these tests.
    GlobalFreePtr(dup);
    EXPECT_EQ(DuplicateFixedPalette(0), nullptr);
}

TEST(GrayPalettes, Classification) {
    const RGBQUAD* p2 = GetFixedPalette(2);
    // The 2-bit table is 0, 85, 170, 255, whose steps are equal.
    EXPECT_EQ(ClassifyGrayPalette(p2, 4), GK_RAMP_FROM_BLACK);
    RGBQUAD reversed[4] = {p2[3], p2[2], p2[1], p2[0]};
    EXPECT_EQ(ClassifyGrayPalette(reversed, 4), GK_RAMP_FROM_WHITE);
    RGBQUAD* ramp8 = CreateGrayPalette(3);
    // Running from black to white is not enough to count as a ramp. The truncated 3-bit entries
    // are 0, 36, 72, 109, 145, 182, 218, 255, with steps of 36 or 37, and the answer is irregular.
    // With 256 entries the step is exactly 1 and the ramp is recognised.
    EXPECT_EQ(ClassifyGrayPalette(ramp8, 8), GK_GRAY_IRREGULAR);
    GlobalFreePtr(ramp8);
    RGBQUAD* ramp256 = CreateGrayPalette(0);
    EXPECT_EQ(ClassifyGrayPalette(ramp256, 256), GK_RAMP_FROM_BLACK);
    GlobalFreePtr(ramp256);
    RGBQUAD colour[2] = {Rgb(0, 0, 0), Rgb(255, 0, 0)};
    EXPECT_EQ(ClassifyGrayPalette(colour, 2), GK_NOT_GRAY);
    RGBQUAD mid = Rgb(128, 128, 128);
    // A single entry has no steps, so its value alone decides: white counts as a ramp from white,
    // black as one from black, and 128 as irregular.
    EXPECT_EQ(ClassifyGrayPalette(&mid, 1), GK_GRAY_IRREGULAR);
    RGBQUAD white = Rgb(255, 255, 255);
    EXPECT_EQ(ClassifyGrayPalette(&white, 1), GK_RAMP_FROM_WHITE);
    EXPECT_EQ(ClassifyGrayPalette(nullptr, 2), VS_INVALID_PARAM);
    EXPECT_EQ(ClassifyGrayPalette(&mid, 0), VS_INVALID_PARAM);

    TestBitmap twelve;
    ASSERT_EQ(InitBitmapHandle(twelve.get(), 164, 4, 4, 12), 1);
    // The record was only initialised and has no table set on it, so the answer follows from the
    // depth: 12 bits reads as gray from black, 24 bits as not gray.
    EXPECT_EQ(GetBitmapGrayKind(twelve.get()), GK_RAMP_FROM_BLACK);
    TestBitmap rgb;
    ASSERT_EQ(InitBitmapHandle(rgb.get(), 164, 4, 4, 24), 1);
    EXPECT_EQ(GetBitmapGrayKind(rgb.get()), GK_NOT_GRAY);
    // A gray look-up table decides by its first entry.
    RGBQUAD lut[16];
    for (int i = 0; i < 16; ++i) lut[i] = Rgb(255 - i, 255 - i, 255 - i);
    twelve->lut = lut;
    twelve->lutEntries = 16;
    twelve->flags |= BF_LUT_ACTIVE;
    EXPECT_EQ(GetBitmapGrayKind(twelve.get()), GK_RAMP_FROM_WHITE);
    // One coloured entry among the sixteen is enough to turn the whole table's answer to not gray,
    // although the first entry is still white.
    lut[3] = Rgb(1, 2, 3);
    EXPECT_EQ(GetBitmapGrayKind(twelve.get()), GK_NOT_GRAY);
    // The table is a local array declared after the bitmap, so it goes out of scope first. The
    // pointer and the flag are cleared while both exist, so that the record never refers to a dead
    // array.
    twelve->lut = nullptr;
    twelve->flags = 0;
    EXPECT_EQ(GetBitmapGrayKind(nullptr), VS_INVALID_PARAM);
}

TEST(BitmapPalettes, EntriesAndReplacement) {
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    RGBQUAD out[256];
    // The two readers treat an overrun differently. GetBitmapPaletteEntries cuts it and returns
    // the number read, here 256 - 250 = 6, while GetBitmapColors refuses the same range and also
    // refuses a count of 0.
    EXPECT_EQ(GetBitmapPaletteEntries(b.get(), 250, 10, out), 6u);
    EXPECT_EQ(GetBitmapPaletteEntries(b.get(), 256, 1, out), 0u);
    EXPECT_EQ(GetBitmapColors(b.get(), 250, 10, out), VS_INVALID_PARAM);
    EXPECT_EQ(GetBitmapColors(b.get(), 0, 0, out), VS_INVALID_PARAM);
    EXPECT_EQ(GetBitmapColors(b.get(), 0, 256, out), 1);
    RGBQUAD ten[10];
    for (auto& q : ten) q = Rgb(1, 2, 3);
    EXPECT_EQ(SetBitmapColors(b.get(), 250, 10, ten), VS_INVALID_PARAM);
    EXPECT_EQ(SetBitmapColors(b.get(), -1, 1, ten), VS_INVALID_PARAM);
    // 246 + 10 is exactly 256, the last range that fits. Starting at 250 would end at 260, and the
    // call above refuses it outright instead of writing the six entries that fit.
    EXPECT_EQ(SetBitmapColors(b.get(), 246, 10, ten), 1);
    EXPECT_TRUE(SameRgb(b->palette[255], Rgb(1, 2, 3)));
    EXPECT_EQ(ComparePaletteColors(b.get(), b->palette, 256), 1);
    // Entries 0 and 1 were not touched by the write at 246, so they still differ from the (1, 2,
    // 3) in the array.
    EXPECT_EQ(ComparePaletteColors(b.get(), ten, 2), 0);

    const LiveCounts before = LiveCounts::Now();
    EXPECT_EQ(SetBitmapPalette(b.get(), ten, 10), 1);
    EXPECT_EQ(b->colors, 10u);
    EXPECT_EQ(LiveCounts::Now(), before);  // the old palette was released
    // A count above 256 is refused with 0, yet the old palette is gone afterwards. Callers must
    // not expect the previous colours to survive this failure.
    EXPECT_EQ(SetBitmapPalette(b.get(), ten, 257), 0);
    EXPECT_EQ(b->palette, nullptr);
    EXPECT_EQ(SetBitmapPalette(b.get(), nullptr, 0), 1);
    EXPECT_EQ(SetBitmapPalette(nullptr, ten, 1), 0);

    // Copies; a source without palette leaves none and no colours.
    TestBitmap src, dst;
    ASSERT_EQ(CreateBitmap(src.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(dst.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    // Marks one source entry so that a real copy can be told from the palette the destination
    // already had.
    src->palette[3] = Rgb(9, 9, 9);
    EXPECT_EQ(CopyBitmapPalette(dst.get(), src.get()), 1);
    EXPECT_NE(dst->palette, src->palette);
    EXPECT_TRUE(SameRgb(dst->palette[3], Rgb(9, 9, 9)));
    // Dropping the palette leaves the source's own colors unchanged, but copying from that source
    // sets the destination's colors to 0 along with its null palette.
    EXPECT_EQ(SetBitmapPalette(src.get(), nullptr, 0), 1);
    EXPECT_EQ(CopyBitmapPalette(dst.get(), src.get()), 1);
    EXPECT_EQ(dst->colors, 0u);
    EXPECT_EQ(dst->palette, nullptr);
    EXPECT_EQ(CopyBitmapPalette(nullptr, src.get()), VS_INVALID_PARAM);

    // Gray and fixed palettes on records without one.
    dst->colors = 12;
    EXPECT_EQ(SetFixedPalette(dst.get()), 0);
    EXPECT_EQ(dst->palette, nullptr);
    dst->colors = 16;
    EXPECT_EQ(SetFixedPalette(dst.get()), 1);
    EXPECT_EQ(memcmp(dst->palette, GetFixedPalette(4), 64), 0);
    // The test releases the block itself and clears the pointer, so that SetGrayPalette again
    // starts from a record without a palette and nothing leaks.
    GlobalFreePtr(dst->palette);
    dst->palette = nullptr;
    EXPECT_EQ(SetGrayPalette(dst.get()), 1);
    EXPECT_EQ(dst->palette[15].rgbBlue, 255);
    // Sixteen entries span 0 to 255, so one step is 255 / 15 = 17.
    EXPECT_EQ(dst->palette[1].rgbBlue, 17);
    TestBitmap deep;
    ASSERT_EQ(InitBitmapHandle(deep.get(), 164, 1, 1, 16), 1);
    EXPECT_EQ(SetGrayPalette(deep.get()), VS_INVALID_BPP);
}

TEST(SystemPalettes, RoundTripThroughGdi) {
    RGBQUAD colors[256];
    // Every third entry carries PC_NOCOLLAPSE in the reserved byte, to prove that flags pass
    // through GDI in both directions. Masking with 255 keeps the blue value within a byte.
    for (int i = 0; i < 256; ++i) colors[i] = Rgb(i, 255 - i, (i * 7) & 255, i % 3 == 0 ? PC_NOCOLLAPSE : 0);
    HPALETTE hp = CreatePaletteFromColors(colors, 256);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(GetPaletteEntryCount(hp), 256u);
    RGBQUAD back[256];
    EXPECT_EQ(GetPaletteColors(hp, 0, 256, back), 256u);
    EXPECT_EQ(memcmp(back, colors, sizeof(colors)), 0);  // flags return as the reserved byte
    // Reading past the end is cut to the 6 entries that remain, whereas the write of 300 entries
    // from 10 further down is refused whole with 0.
    EXPECT_EQ(GetPaletteColors(hp, 250, 100, back), 6u);
    EXPECT_EQ(GetPaletteColors(hp, 0, 1, nullptr), 0u);

    RGBQUAD two[2] = {Rgb(1, 1, 1), Rgb(2, 2, 2)};
    EXPECT_EQ(SetPaletteColors(hp, 10, 2, two), 2u);
    EXPECT_EQ(SetPaletteColors(hp, 10, 300, two), 0u);
    // Duplicated after entries 10 and 11 were changed, so finding (2, 2, 2) at 11 shows that the
    // current entries are copied, not those the object was created with.
    HPALETTE dup = DuplicateHPalette(hp);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(GetPaletteColors(dup, 10, 2, back), 2u);
    EXPECT_TRUE(SameRgb(back[1], Rgb(2, 2, 2)));

    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    const LiveCounts before = LiveCounts::Now();
    EXPECT_EQ(SetPaletteFromHPalette(b.get(), dup), 1);
    // The bitmap gives up one palette block and gains another, so the counts have to balance.
    EXPECT_EQ(LiveCounts::Now(), before);
    EXPECT_EQ(b->colors, 256u);
    EXPECT_TRUE(SameRgb(b->palette[11], Rgb(2, 2, 2)));
    // 9 is a multiple of 3, so its entry was created with the flag, and the change at 10 and 11
    // did not reach it.
    EXPECT_EQ(b->palette[9].rgbReserved, PC_NOCOLLAPSE);
    HPALETTE fromBitmap = CreateBitmapHPalette(b.get());
    ASSERT_NE(fromBitmap, nullptr);
    EXPECT_EQ(GetPaletteColors(fromBitmap, 0, 256, back), 256u);
    EXPECT_EQ(memcmp(back, b->palette, 1024), 0);

    HPALETTE one = CreatePaletteFromColors(two, 1);
    // A palette object with one entry is refused for this 8-bit bitmap with the same code as a
    // null handle. A null record has its own code, even though the handle passed with it is also
    // unsuitable.
    EXPECT_EQ(SetPaletteFromHPalette(b.get(), one), VS_INVALID_PARAM);
    EXPECT_EQ(SetPaletteFromHPalette(b.get(), nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(SetPaletteFromHPalette(nullptr, one), VS_INVALID_BITMAP);
    EXPECT_EQ(b->colors, 256u);  // argument errors change nothing
    EXPECT_EQ(CreatePaletteFromColors(nullptr, 2), nullptr);
    EXPECT_EQ(CreatePaletteFromColors(colors, 257), nullptr);
    EXPECT_EQ(GetPaletteEntryCount(nullptr), 0u);
    EXPECT_EQ(DuplicateHPalette(nullptr), nullptr);
    for (HPALETTE h : {hp, dup, fromBitmap, one}) DeleteObject(h);

    HPALETTE system = CreateSystemPaletteCopy();
    // The copy may be null on some displays, so its entries are checked only when there is one.
    if (system) {
        EXPECT_GT(GetPaletteEntryCount(system), 0u);
        DeleteObject(system);
    }
}

// A palette object may hold more than 256 entries; its duplicate holds the
// same ones, flags included, whatever their number.
TEST(SystemPalettes, DuplicateOfEveryEntryCount) {
    // The sizes sit on both sides of 256, so a duplicate built through a fixed 256-entry buffer
    // would fail from 257 on.
    for (WORD n : {1, 2, 256, 257, 300, 1024}) {
        // LOGPALETTE already contains one entry, so the block has room for one more than n and is
        // never too small.
        std::vector<uint8_t> block(sizeof(LOGPALETTE) + n * sizeof(PALETTEENTRY));
        auto* lp = reinterpret_cast<LOGPALETTE*>(block.data());
        lp->palVersion = 0x300;
        lp->palNumEntries = n;
        // Red repeats after 256 entries, so green takes the higher bits: entries 1 and 257 share
        // red 1 but have green 0 and 64. Up to 1024 entries stay distinct, and a copy that wrapped
        // around at 256 would be noticed.
        for (WORD i = 0; i < n; ++i)
            lp->palPalEntry[i] =
                PALETTEENTRY{(BYTE)i, (BYTE)(i >> 2), (BYTE)(255 - i), (BYTE)(i % 5 == 0 ? PC_NOCOLLAPSE : 0)};
        HPALETTE original = CreatePalette(lp);
        ASSERT_NE(original, nullptr) << n;
        HPALETTE dup = DuplicateHPalette(original);
        ASSERT_NE(dup, nullptr) << n << " entries";
        EXPECT_NE(dup, original);
        EXPECT_EQ(GetPaletteEntryCount(dup), n);
        std::vector<PALETTEENTRY> back(n);
        // Reads through GDI itself, so the comparison does not depend on the kernel's own reader
        // and covers the flag byte as well.
        ASSERT_EQ(GetPaletteEntries(dup, 0, n, back.data()), n);
        EXPECT_EQ(memcmp(back.data(), lp->palPalEntry, n * sizeof(PALETTEENTRY)), 0) << n << " entries";
        DeleteObject(dup);
        DeleteObject(original);
    }
}

// Objects of other kinds have no palette entries: their count is 0, and
// nothing is made or set from them.
TEST(SystemPalettes, OtherObjectsHoldNoEntries) {
    HFONT font = CreateFontA(-24, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
    LOGBRUSH hatch{BS_HATCHED, RGB(1, 2, 3), HS_CROSS};
    HBRUSH brush = CreateBrushIndirect(&hatch);
    HPEN pen = CreatePen(PS_DOT, 7, RGB(4, 5, 6));
    for (HGDIOBJ object : {(HGDIOBJ)font, (HGDIOBJ)brush, (HGDIOBJ)pen}) {
        ASSERT_NE(object, nullptr);
        // The cast only changes the static type. The handle still names a font, brush or pen, so
        // the calls have to find that out at run time.
        HPALETTE asPalette = static_cast<HPALETTE>(object);
        EXPECT_EQ(GetPaletteEntryCount(asPalette), 0u) << "object type " << GetObjectType(object);
        EXPECT_EQ(DuplicateHPalette(asPalette), nullptr);
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
        EXPECT_EQ(SetPaletteFromHPalette(b.get(), asPalette), VS_INVALID_PARAM);
        DeleteObject(object);
    }
}

TEST(SystemPalettes, NearestIndexThroughGdi) {
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    EXPECT_EQ(NearestPaletteIndex(b.get(), RGB(250, 5, 5)), 9u);
    // The fixed 4-bit palette has (192, 192, 192) at entry 8, only 2, 2 and 3 away from this
    // colour.
    EXPECT_EQ(NearestPaletteIndex(b.get(), RGB(190, 190, 195)), 8u);
    EXPECT_EQ(NearestPaletteIndex(b.get(), RGB(0, 0, 120)), 4u);
    // A null record answers 0, which is also a valid index, so the result alone does not tell a
    // caller that the lookup failed.
    EXPECT_EQ(NearestPaletteIndex(nullptr, RGB(0, 0, 0)), 0u);
    const LiveCounts before = LiveCounts::Now();
    EXPECT_EQ(DuplicateColors(nullptr, 3), nullptr);
    EXPECT_EQ(DuplicateColors(b->palette, 257), nullptr);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(BitmapPalettes, OutOfMemoryLeavesNoPaletteAndNoLeak) {
    SeamGuard seam;
    TestBitmap b, src;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(src.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    HPALETTE hp = CreateBitmapHPalette(src.get());
    ASSERT_NE(hp, nullptr);
    const LiveCounts start = LiveCounts::Now();
    // One call to run while allocation fails. The functions don't share a failure code:
    // SetBitmapPalette answers 0, the others VS_NO_MEMORY. The lambdas capture nothing, so they
    // convert to the plain function pointer and get their records as arguments.
    struct Op {
        const char* name;
        int32_t expected;
        int32_t (*run)(BitmapRecord*, BitmapRecord*, HPALETTE);
    };
    const Op ops[] = {
        {"SetBitmapPalette", 0,
         [](BitmapRecord* r, BitmapRecord* s, HPALETTE) { return SetBitmapPalette(r, s->palette, 16); }},
        {"CopyBitmapPalette", VS_NO_MEMORY,
         [](BitmapRecord* r, BitmapRecord* s, HPALETTE) { return CopyBitmapPalette(r, s); }},
        {"SetPaletteFromHPalette", VS_NO_MEMORY,
         [](BitmapRecord* r, BitmapRecord*, HPALETTE h) { return SetPaletteFromHPalette(r, h); }},
        {"SetGrayPalette", VS_NO_MEMORY,
         [](BitmapRecord* r, BitmapRecord*, HPALETTE) {
             // The old block is released here by the test, so for the gray and fixed cases the
             // drop of one in the global count comes from this line and not from the call under
             // test.
             GlobalFreePtr(r->palette);
             r->palette = nullptr;
             return SetGrayPalette(r);
         }},
        {"SetFixedPalette", VS_NO_MEMORY,
         [](BitmapRecord* r, BitmapRecord*, HPALETTE) {
             GlobalFreePtr(r->palette);
             r->palette = nullptr;
             return SetFixedPalette(r);
         }},
    };
    for (const Op& op : ops) {
        // The previous round left the record without a palette, so each round needs a new one.
        // This has to succeed before the failure is armed.
        ASSERT_EQ(SetBitmapPalette(b.get(), src->palette, 16), 1);
        const LiveCounts before = LiveCounts::Now();
        KernelSeamFailNth(SEAM_GLOBAL, 1);
        EXPECT_EQ(op.run(b.get(), src.get(), hp), op.expected) << op.name;
        // Failures are switched off before the next round, whose setup needs to allocate again.
        KernelSeamReset();
        EXPECT_EQ(b->palette, nullptr) << op.name;
        EXPECT_EQ(LiveCounts::Now().global, before.global - 1) << op.name;  // the old one is gone
    }
    DeleteObject(hp);
    // At the start the record held a palette and after the last round it holds none, hence exactly
    // one block fewer.
    EXPECT_EQ(LiveCounts::Now().global, start.global - 1);
}

// A palette replaced by entries of its own: the entries are read before the
// old palette is released.
TEST(BitmapPalettes, ReplacedByItsOwnEntries) {
    struct Case {
        uint32_t first, count;
    };
    // The ranges cover the whole palette, its front, a middle piece and its tail, where 200 + 56 =
    // 256. For the range 4 + 8, new entry 0 must be old entry 4, which is (4, 251, 28).
    for (const Case c : {Case{0, 256}, Case{0, 16}, Case{4, 8}, Case{200, 56}}) {
        SCOPED_TRACE(testing::Message() << "entries " << c.first << " + " << c.count);
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
        RGBQUAD want[256];
        // The expected colours are kept in a separate array, because the palette block they are
        // written to is the one about to be replaced.
        for (uint32_t i = 0; i < 256; ++i)
            b->palette[i] = want[i] = Rgb(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0);
        const LiveCounts before = LiveCounts::Now();
        ASSERT_EQ(SetBitmapPalette(b.get(), b->palette + c.first, c.count), 1);
        EXPECT_EQ(LiveCounts::Now(), before);
        ASSERT_EQ(b->colors, c.count);
        for (uint32_t i = 0; i < c.count; ++i) ASSERT_TRUE(SameRgb(b->palette[i], want[c.first + i])) << i;
    }
}

// A bitmap made like another without a palette of its own points at its
// source's entries; copying the source's palette into it gives it a copy of
// its own and leaves the source's entries where they were.
TEST(BitmapPalettes, CopyIntoARecordSharingTheSourcePalette) {
    TestBitmap source, like;
    ASSERT_EQ(CreateBitmap(source.get(), 164, 1, 6, 3, 8, 0, nullptr, 4, nullptr, 0), 1);
    RGBQUAD want[256];
    for (uint32_t i = 0; i < 256; ++i)
        source->palette[i] = want[i] = Rgb(uint8_t(i * 3), uint8_t(200 - i), uint8_t(i ^ 0x55), 0);
    // BP_STORAGE leaves the new record pointing at the source's palette, which the next check
    // confirms. Releasing that pointer as if it were the record's own would take the palette away
    // from the source too.
    ASSERT_EQ(CreateBitmapLike(like.get(), source.get(), 164, 6, 3, 8, BP_STORAGE), 1);
    ASSERT_EQ(like->palette, source->palette);
    const LiveCounts before = LiveCounts::Now();
    ASSERT_EQ(CopyBitmapPalette(like.get(), source.get()), 1);
    LiveCounts after = before;
    after.global += 1;  // the like bitmap's own copy; the source's block stays
    EXPECT_EQ(LiveCounts::Now(), after);
    ASSERT_NE(like->palette, source->palette);
    ASSERT_EQ(like->colors, 256u);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_TRUE(SameRgb(source->palette[i], want[i])) << i;
        ASSERT_TRUE(SameRgb(like->palette[i], want[i])) << i;
    }
}

// Colour arrays of exactly the entries a call may touch, each ending where
// readable memory ends: every call reads or writes no entry past them, and
// counts beyond the palette are cut or refused as the calls answer them.
TEST(Palette, CallsStayInsideTheColoursGiven) {
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(b->colors, 16u);
    struct Case {
        const char* name;
        uint32_t entries;  // of the caller's array
        // A std::function is needed because the lambdas capture the bitmap and the palette handle.
        // The 64-bit answer holds both negative status codes and unsigned entry counts.
        std::function<int64_t(RGBQUAD*)> call;
        int64_t answer;
    };
    HPALETTE hp = CreatePaletteFromColors(GetFixedPalette(8), 256);
    ASSERT_NE(hp, nullptr);
    // The cases run in order on the same bitmap. The one that sets 257 entries leaves it without a
    // palette, so cases that need the bitmap's colours have to stand before it. Of 16 entries, 10
    // + 6 just fits and 11 + 6 is refused with -13.
    const std::vector<Case> cases = {
        {"SetBitmapColors at the end", 6, [&](RGBQUAD* t) { return SetBitmapColors(b.get(), 10, 6, t); }, 1},
        {"SetBitmapColors past the palette", 6, [&](RGBQUAD* t) { return SetBitmapColors(b.get(), 11, 6, t); }, -13},
        {"SetBitmapColors from a negative entry", 6, [&](RGBQUAD* t) { return SetBitmapColors(b.get(), -1, 6, t); },
         -13},
        {"GetBitmapColors at the end", 6, [&](RGBQUAD* t) { return GetBitmapColors(b.get(), 10, 6, t); }, 1},
        {"GetBitmapPaletteEntries cut to the palette", 2,
         [&](RGBQUAD* t) { return GetBitmapPaletteEntries(b.get(), 14, 1000, t); }, 2},
        {"ComparePaletteColors beyond the palette", 16,
         [&](RGBQUAD* t) {
             // Fills the array with the bitmap's own colours first, so that the comparison can
             // only answer 1. It is asked for 300 entries but the array holds 16, so it has to
             // stop at the palette's end.
             GetBitmapPaletteEntries(b.get(), 0, 16, t);
             return ComparePaletteColors(b.get(), t, 300);
         },
         1},
        {"SetBitmapPalette", 16, [&](RGBQUAD* t) { return SetBitmapPalette(b.get(), t, 16); }, 1},
        {"SetBitmapPalette above 256", 16, [&](RGBQUAD* t) { return SetBitmapPalette(b.get(), t, 257); }, 0},
        {"DuplicateColors", 3,
         [&](RGBQUAD* t) {
             RGBQUAD* d = DuplicateColors(t, 3);
             GlobalFreePtr(d);
             return d != nullptr;
         },
         1},
        {"ClassifyGrayPalette", 5, [&](RGBQUAD* t) { return ClassifyGrayPalette(t, 5) >= 0; }, 1},
        {"CreatePaletteFromColors", 256,
         [&](RGBQUAD* t) {
             HPALETTE p = CreatePaletteFromColors(t, 256);
             DeleteObject(p);
             return p != nullptr;
         },
         1},
        {"SetPaletteColors", 200, [&](RGBQUAD* t) { return SetPaletteColors(hp, 56, 200, t); }, 200},
        {"GetPaletteColors cut to the object", 6, [&](RGBQUAD* t) { return GetPaletteColors(hp, 250, 100, t); }, 6},
        {"CopyFixedPalette 1 bit", 2, [&](RGBQUAD* t) { return CopyFixedPalette(t, 1); }, 1},
        {"CopyFixedPalette 5 bits", 32, [&](RGBQUAD* t) { return CopyFixedPalette(t, 5); }, 1},
        {"CopyFixedPalette gray ramp", 256, [&](RGBQUAD* t) { return CopyFixedPalette(t, 0); }, 1},
    };
    for (const Case& c : cases) {
        FencedTable t(c.entries);
        // Gray values in ascending order, so the classification case meets gray entries only, and
        // a reserved byte of 0.
        for (uint32_t i = 0; i < c.entries; ++i) t.table[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
        // A value that no case expects, so a call that faults before it returns also fails the
        // comparison below.
        int64_t got = -999;
        uintptr_t at = 0;
        EXPECT_TRUE(RunsWithoutFault([&] { got = c.call(t.table); }, &at))
            << c.name << " faulted at 0x" << std::hex << at;
        EXPECT_EQ(got, c.answer) << c.name;
    }
    DeleteObject(hp);
}

// The answers of the palette calls for each refused or edge input: a null or
// unallocated record, a depth above 8 bits, a record without palette, and
// the sizes of the gray ramps.
TEST(BitmapPalettes, StatusCodesOfEachRefusal) {
    TestBitmap pal, deep, bare;
    ASSERT_EQ(CreateBitmap(pal.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(deep.get(), 164, 1, 4, 4, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(bare.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(SetBitmapPalette(bare.get(), nullptr, 0), 1);  // allocated, no palette
    // Only initialised and never given storage, so there is nothing to release at the end. It
    // separates the refusal of an unallocated record from that of a null one.
    BitmapRecord unallocated;
    ASSERT_EQ(InitBitmapHandle(&unallocated, 164, 4, 4, 8), 1);
    RGBQUAD four[4] = {Rgb(1, 1, 1), Rgb(2, 2, 2), Rgb(3, 3, 3), Rgb(4, 4, 4)};
    // The calls run while this array is being initialised, from top to bottom. The write of the
    // last four entries therefore happens before the colour cube is classified and before entry
    // 255 is checked for (4, 4, 4).
    struct Case {
        const char* call;
        int32_t got, want;
    } cases[] = {
        {"GetBitmapColors(null)", GetBitmapColors(nullptr, 0, 4, four), VS_INVALID_BITMAP},
        {"GetBitmapColors(24 bits)", GetBitmapColors(deep.get(), 0, 1, four), VS_INVALID_PARAM},
        {"GetBitmapColors(no palette)", GetBitmapColors(bare.get(), 0, 1, four), VS_INVALID_PARAM},
        {"SetBitmapColors(null)", SetBitmapColors(nullptr, 0, 4, four), VS_INVALID_BITMAP},
        {"SetBitmapColors(unallocated)", SetBitmapColors(&unallocated, 0, 4, four), VS_INVALID_BITMAP},
        {"SetBitmapColors(24 bits)", SetBitmapColors(deep.get(), 0, 1, four), VS_INVALID_PARAM},
        {"SetBitmapColors(no palette)", SetBitmapColors(bare.get(), 0, 1, four), VS_INVALID_PARAM},
        {"SetBitmapColors(last four)", SetBitmapColors(pal.get(), 252, 4, four), 1},
        {"SetGrayPalette(null)", SetGrayPalette(nullptr), VS_INVALID_PARAM},
        {"SetFixedPalette(null)", SetFixedPalette(nullptr), VS_INVALID_PARAM},
        {"SetBitmapPalette(null)", SetBitmapPalette(nullptr, nullptr, 0), 0},
        {"ComparePaletteColors(null)", ComparePaletteColors(nullptr, four, 4), 0},
        {"GetBitmapPaletteEntries(no palette)", (int32_t)GetBitmapPaletteEntries(bare.get(), 0, 4, four), 0},
        {"GetBitmapGrayKind(24 bits)", GetBitmapGrayKind(deep.get()), GK_NOT_GRAY},
        {"GetBitmapGrayKind(no palette)", GetBitmapGrayKind(bare.get()), GK_NOT_GRAY},
        {"GetBitmapGrayKind(colour cube)", GetBitmapGrayKind(pal.get()), GK_NOT_GRAY},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
    EXPECT_TRUE(SameRgb(pal->palette[255], Rgb(4, 4, 4)));
    EXPECT_EQ(bare->colors, 256u) << "a palette released with null keeps the colour count";

    // Gray ramps: bits 0 means 8; entry i is i x 255 / (n - 1), truncated.
    for (int32_t bits : {0, 1, 2, 3, 8}) {
        RGBQUAD* ramp = CreateGrayPalette(bits);
        ASSERT_NE(ramp, nullptr) << bits;
        // Two bits give n = 4 and entries 0, 85, 170, 255; three bits give 510 / 7 = 72 for entry
        // 2, where the fixed tables round to 73.
        const uint32_t n = 1u << (bits ? bits : 8);
        EXPECT_GE(GlobalSize(GlobalHandle(ramp)), n * sizeof(RGBQUAD));
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_TRUE(SameRgb(ramp[i], Rgb(i * 255 / (n - 1), i * 255 / (n - 1), i * 255 / (n - 1))))
                << bits << " " << i;
        GlobalFreePtr(ramp);
    }
    EXPECT_EQ(CreateGrayPalette(9), nullptr);
    EXPECT_EQ(CreateGrayPalette(-1), nullptr);
    const RGBQUAD black = Rgb(0, 0, 0);
    EXPECT_EQ(ClassifyGrayPalette(&black, 1), GK_RAMP_FROM_BLACK);
}

// A gray bitmap with an active look-up table: only the entries the bit
// window reaches must be gray, and the middle entry decides for signed
// samples, the first for unsigned ones.
TEST(GrayPalettes, LookUpTableWindowAndSignedSamples) {
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 4, 4, 16), 1);
    b->colorOrder = CO_GRAY;
    RGBQUAD lut[32];
    for (int i = 0; i < 32; ++i) lut[i] = Rgb(i * 8, i * 8, i * 8);
    // 16 is the middle of the 32-entry table, not of the 4-bit window, which covers entries 0 to
    // 15. The middle of the window would be entry 8 with the value 64, which is not white.
    lut[16] = Rgb(255, 255, 255);  // the middle entry
    lut[20] = Rgb(1, 2, 3);        // outside a 4-bit window
    b->lut = lut;
    b->lutEntries = 32;
    b->flags = BF_LUT_ACTIVE;
    b->lowBit = 0;
    b->highBit = 3;
    struct Case {
        int32_t high;
        uint32_t flags;
        int32_t kind;
    } cases[] = {
        {3, BF_LUT_ACTIVE, GK_RAMP_FROM_BLACK},
        {3, BF_LUT_ACTIVE | BF_SIGNED, GK_RAMP_FROM_WHITE},
        {4, BF_LUT_ACTIVE, GK_NOT_GRAY},   // a 5-bit window reaches entry 20
        {15, BF_LUT_ACTIVE, GK_NOT_GRAY},  // no more than the table holds is read
        {3, 0, GK_RAMP_FROM_BLACK},        // not active: a gray bitmap
    };
    for (const Case& c : cases) {
        b->highBit = c.high;
        b->flags = c.flags;
        EXPECT_EQ(GetBitmapGrayKind(b.get()), c.kind) << "high bit " << c.high << " flags " << c.flags;
    }
    // With a signed bitmap the middle entry decides, and 77 is neither black nor white, so the
    // table is gray but irregular.
    lut[16] = Rgb(77, 77, 77);
    b->highBit = 3;
    b->flags = BF_LUT_ACTIVE | BF_SIGNED;
    EXPECT_EQ(GetBitmapGrayKind(b.get()), GK_GRAY_IRREGULAR);
    b->lut = nullptr;
    b->flags = 0;
}
