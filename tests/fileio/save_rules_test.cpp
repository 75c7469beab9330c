// The save path's format rules (default depth, gray, orientation) and the
// fax page, checked against tables and a pixel model of the page.
#include "save_support.h"

#include "geometry/geometry.h"
#include "tests/support/pixel_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// A bitmap record of a depth, with a palette kind for 8 bits and fewer;
// DefaultSaveBits reads only the record.
struct Described {
    BitmapRecord r{};
    RGBQUAD palette[256] = {};
    // Builds the record in place and hangs the object's own palette array on it, so a Described
    // must stay where it was built: a copy's record would still point into the first object's
    // array. The colour order is set above 8 bits; at 8 and fewer the order argument is ignored
    // and the palette decides.
    Described(int32_t bits, bool grayPalette = true, uint32_t order = CO_BGR) {
        InitBitmapHandle(&r, BITMAP_RECORD_SIZE, 8, 8, bits);
        if (bits > 8) r.colorOrder = order;
        if (bits <= 8) {
            const uint32_t n = 1u << bits;
            for (uint32_t i = 0; i < n; ++i) {
                // Spreads the entries evenly from 0 to 255, both ends included: at 4 bits n is 16,
                // so entry 1 gets 255 / 15 = 17 and entry 15 gets 255. The other palette has blue
                // v, green 255 - v and red 40, and since v and 255 - v cannot be equal, no entry
                // of it is a gray.
                const uint8_t v = uint8_t(i * 255 / (n - 1));
                palette[i] = grayPalette ? RGBQUAD{v, v, v, 0} : RGBQUAD{v, uint8_t(255 - v), 40, 0};
            }
            r.palette = palette;
            r.colors = n;
        }
    }
};

TEST(SaveRules, DefaultDepthOfEachFormat) {
    struct Case {
        int32_t format, bits;
        bool grayPalette;
        int32_t expected;
    };
    // Rows are format, depth of the bitmap, palette kind and the depth expected for the save. The
    // palette kind counts for 8 bits and fewer; the two rows for format 5 at 8 bits differ in it
    // alone and expect 8 with grays and 24 with colours.
    const Case cases[] = {
        {2, 24, true, 8},    {2, 4, true, 4},     {2, 8, true, 8},     {132, 24, true, 8},  {132, 2, true, 2},
        {6, 12, true, 24},   {6, 16, true, 16},   {6, 64, true, 32},   {6, 2, true, 4},     {6, 1, true, 1},
        {142, 16, true, 24}, {142, 12, true, 8},  {142, 64, true, 32}, {3, 48, true, 24},   {3, 64, true, 32},
        {3, 16, true, 16},   {3, 1, true, 1},     {305, 12, true, 12}, {0, 24, true, 24},   {5, 8, true, 8},
        {5, 8, false, 24},   {10, 24, true, 24},  {10, 4, true, 24},   {23, 8, true, 8},    {75, 24, true, 24},
        {75, 6, true, 8},    {75, 3, true, 4},    {75, 16, true, 24},  {1, 48, true, 24},   {4, 48, true, 24},
        {4, 4, true, 8},     {4, 16, true, 16},   {15, 4, true, 8},    {15, 32, true, 24},  {16, 24, true, 8},
        {29, 24, true, 1},   {131, 24, true, 1},  {66, 8, true, 1},    {302, 24, true, 1},  {54, 6, true, 8},
        {55, 64, true, 32},  {55, 16, true, 24},  {62, 1, true, 24},   {76, 1, true, 1},    {76, 4, true, 8},
        {76, 12, true, 24},  {84, 4, true, 4},    {84, 8, true, 8},    {85, 8, true, 24},   {86, 48, true, 48},
        {111, 4, true, 4},   {111, 32, true, 24}, {114, 2, true, 2},   {114, 16, true, 16}, {114, 48, true, 24},
        {174, 1, true, 16},  {17, 64, true, 32},
    };
    for (const Case& c : cases) {
        Described d(c.bits, c.grayPalette);
        EXPECT_EQ(DefaultSaveBits(&d.r, c.format), c.expected) << "format " << c.format << " at " << c.bits;
    }
    // Both records have 16 bits and differ in colour order alone, which the table above has no
    // column for: its 16-bit rows take the constructor's default, CO_BGR. Format 89 must answer 16
    // for gray and 8 for colour.
    Described gray16(16, true, CO_GRAY), colour16(16, true, CO_BGR);
    EXPECT_EQ(DefaultSaveBits(&gray16.r, 89), 16);
    EXPECT_EQ(DefaultSaveBits(&colour16.r, 89), 8);
}

TEST(SaveRules, GrayAndOrientationOfEachFormat) {
    struct Case {
        int32_t format, bits;
        uint32_t flags;
        int32_t gray;
    };
    // Neighbouring rows change one input at a time: format 20 is gray at 8 bits and not at 16, and
    // format 3 at 8 bits turns from 0 to 1 when flags goes from 0 to 8.
    const Case cases[] = {
        {20, 8, 0, 1},  {20, 16, 0, 0}, {10, 16, 0, 1}, {3, 12, 0, 1},  {75, 12, 0, 1}, {3, 8, 0, 0},
        {3, 8, 8, 1},   {3, 24, 8, 1},  {16, 24, 0, 1}, {174, 1, 0, 1}, {104, 8, 0, 1}, {295, 8, 0, 1},
        {10, 24, 0, 0}, {82, 8, 0, 1},  {82, 16, 0, 0}, {2, 8, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsGraySave(c.format, c.bits, c.flags), c.gray) << c.format << " " << c.bits << " " << c.flags;

    const int32_t keeping[] = {3,  11, 17, 22, 24,  25,  27,  28,  29,  50,  85,  86,  87,
                               88, 93, 94, 95, 130, 131, 138, 139, 140, 153, 166, 167, 174};
    // The sum of the answers pins the size of the set as well: a change made to the list and the
    // function together still fails until the 26 is changed too.
    int32_t kept = 0;
    for (int32_t format = 0; format <= 310; ++format) {
        const bool listed = std::find(std::begin(keeping), std::end(keeping), format) != std::end(keeping);
        EXPECT_EQ(FormatKeepsOrientation(format), listed ? 1 : 0) << format;
        kept += FormatKeepsOrientation(format);
    }
    EXPECT_EQ(kept, 26);
}

// ---------------------------------------------------------------------------
// The fax page.
// ---------------------------------------------------------------------------
int32_t PixelAt(BitmapRecord* b, int32_t line, int32_t column) {
    const std::vector<uint8_t> l = model::StoredLine(b, line);
    return int32_t(model::Get(l.data(), uint32_t(column), b->bitsPerPixel));
}

// A 1-bit bitmap with entry 0 black, entry 1 white, its stored pixels set by `ink(line, column)`.
template <typename Ink>
int32_t MakeBilevel(BitmapRecord* b, int32_t w, int32_t h, int32_t xres, int32_t yres, uint32_t orientation, Ink ink) {
    const RGBQUAD palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    int32_t rc = CreateBitmap(b, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, w, h, 1, 0, palette, orientation, nullptr, 0);
    if (rc != VS_OK) return rc;
    b->xResolution = xres, b->yResolution = yres;
    std::vector<uint8_t> line(b->bytesPerLine + 8);
    for (int32_t y = 0; y < h; ++y) {
        memset(line.data(), 0, line.size());
        for (int32_t x = 0; x < w; ++x) model::Set(line.data(), uint32_t(x), 1, ink(y, x) ? 0 : 1);
        PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    }
    return VS_OK;
}

// The page must hold the image's pixels (white elsewhere) in the box at
// stored column `left`, stored lines [0, height).
void ExpectPage(BitmapRecord* page, int32_t left, int32_t width, int32_t height,
                const std::function<bool(int32_t, int32_t)>& black) {
    // The shape is asserted before the loops because they read 1728 columns of each line. A failed
    // assertion leaves this helper alone; the test that called it goes on.
    ASSERT_EQ(page->width, 1728);
    ASSERT_EQ(page->bitsPerPixel, 1);
    EXPECT_EQ(page->xResolution, 204);
    EXPECT_EQ(page->yResolution, 196);
    ASSERT_EQ(page->height % 128, 0);
    RGBQUAD entries[2];
    ASSERT_EQ(GetBitmapColors(page, 0, 2, entries), 1);
    // Finds which index is black from the page's own palette, so the comparison holds for either
    // order of the two entries.
    const int32_t blackIndex = entries[0].rgbRed == 0 ? 0 : 1;
    int32_t wrong = 0;
    for (int32_t y = 0; y < page->height; ++y) {
        const std::vector<uint8_t> l = model::StoredLine(page, y);
        for (int32_t x = 0; x < 1728; ++x) {
            const bool inside = x >= left && x < left + width && y < height;
            // The ink function is asked just inside the box, with a column counted from its left
            // edge, 0 to width - 1. Lines from height to the page's end, which pad it to a
            // multiple of 128, must be white over their full width.
            const bool want = inside && black(y, x - left);
            const bool got = int32_t(model::Get(l.data(), uint32_t(x), 1)) == blackIndex;
            if (want != got && ++wrong < 5) ADD_FAILURE() << "line " << y << " column " << x;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(FaxPage, AnA4PageAt300DpiIsScaledAndPlacedOnTheStoredTopOfTheFaxPage) {
    for (uint32_t orientation : {1u, 4u}) {
        SCOPED_TRACE(orientation);
        TestBitmap a4;
        ASSERT_EQ(MakeBilevel(a4.get(), 2480, 3508, 300, 300, orientation, [](int32_t, int32_t) { return true; }), 1);
        TestBitmap page;
        ASSERT_EQ(MakeFaxPage(a4.get(), page.get()), 1);
        EXPECT_EQ(page->height, 2304);
        EXPECT_EQ(page->orientation, orientation);
        // 2480 x 204 / 300 = 1686 columns and 3508 x 196 / 300 = 2291 lines, fractions dropped,
        // with (1728 - 1686) / 2 = 21 white columns at the left. 2291 lines round up to 18 x 128 =
        // 2304, which leaves 13 white lines at the end of the stored page.
        ExpectPage(page.get(), 21, 1686, 2291, [](int32_t, int32_t) { return true; });
        // Displayed: the image's top is line 0 of a top-down page, line 13 of a bottom-up one.
        EXPECT_EQ(PixelAt(page.get(), orientation == 4 ? 2303 - 13 : 0, 21), 0);
        EXPECT_EQ(PixelAt(page.get(), orientation == 4 ? 2303 - 12 : 0, 21), orientation == 4 ? 1 : 0);
        EXPECT_EQ(a4->width, 2480) << "the source is left as it was";
    }
}

TEST(FaxPage, AnImageAtFaxResolutionIsPlacedPixelForPixel) {
    // Odd left edge: the image lands across byte boundaries.
    auto ink = [](int32_t y, int32_t x) { return ((x * 7 + y * 3) % 11) < 4 || x == 0 || y == 0; };
    TestBitmap image;
    ASSERT_EQ(MakeBilevel(image.get(), 1001, 300, 204, 196, 1, ink), 1);
    TestBitmap page;
    ASSERT_EQ(MakeFaxPage(image.get(), page.get()), 1);
    EXPECT_EQ(page->height, 384);
    // The left edge is 727 / 2 = 363, three bits into byte 45. The ink rule blackens the whole
    // first row and first column, so a picture placed one pixel off shows at its border.
    ExpectPage(page.get(), (1728 - 1001) / 2, 1001, 300, ink);
}

TEST(FaxPage, WideImagesShrinkToThePageWidthAndMissingResolutionsCountAs150) {
    TestBitmap wide;
    ASSERT_EQ(MakeBilevel(wide.get(), 4000, 400, 200, 200, 1, [](int32_t, int32_t) { return true; }), 1);
    TestBitmap page;
    ASSERT_EQ(MakeFaxPage(wide.get(), page.get()), 1);
    // 4080 x 392 at fax resolution, then 1728 wide: 392 x 1728 / 4080 = 166 lines.
    ExpectPage(page.get(), 0, 1728, 166, [](int32_t, int32_t) { return true; });
    EXPECT_EQ(page->height, 256);

    TestBitmap unset;
    ASSERT_EQ(MakeBilevel(unset.get(), 300, 150, 0, 0, 1, [](int32_t, int32_t) { return true; }), 1);
    TestBitmap page2;
    ASSERT_EQ(MakeFaxPage(unset.get(), page2.get()), 1);
    // 300 x 204 / 150 = 408 wide, 150 x 196 / 150 = 196 lines.
    ExpectPage(page2.get(), (1728 - 408) / 2, 408, 196, [](int32_t, int32_t) { return true; });
}

TEST(FaxPage, TurnedAndDeepImagesAndThePlacesThePageGoes) {
    // Orientation 6: the displayed image (its stored columns as lines) goes
    // on the page; its resolutions are exchanged with its sides.
    auto ink = [](int32_t y, int32_t x) { return x < 10 && y < 40; };  // stored: 10 columns, 40 lines
    TestBitmap turned;
    // Width 64 and height 100 with resolutions 196 x 204 become 100 x 64 at 204 x 196 once
    // displayed. That is the fax resolution, so no pixel is scaled and the ink can be compared one
    // to one.
    ASSERT_EQ(MakeBilevel(turned.get(), 64, 100, 196, 204, 6, ink), 1);
    TestBitmap page;
    ASSERT_EQ(MakeFaxPage(turned.get(), page.get()), 1);
    EXPECT_EQ(page->orientation, 1u);
    // Displayed 100 x 64: stored (s, p) shows at row p, column h - 1 - s.
    ExpectPage(page.get(), (1728 - 100) / 2, 100, 64, [](int32_t row, int32_t col) {
        // Undoes the turn: column 99 - s means s = 99 - col. The stored ink of 10 columns and 40
        // lines therefore shows in rows 0 to 9 and columns 60 to 99 of the image, its top right
        // corner.
        const int32_t s = 99 - col, p = row;
        return p < 10 && s < 40;
    });

    // 8-bit gray: dithered to the black-and-white fixed palette.
    TestBitmap gray;
    ASSERT_EQ(MakePicture(gray.get(), {200, 50, 8, 0, 1, Picture::Gray, false}), 1);
    gray->xResolution = 204, gray->yResolution = 196;
    ASSERT_EQ(MakeFaxPage(gray.get(), nullptr), 1) << "null: the page replaces the source";
    EXPECT_EQ(gray->width, 1728);
    EXPECT_EQ(gray->bitsPerPixel, 1);
    EXPECT_EQ(gray->height, 128);

    // In place: the source record holds the page.
    TestBitmap same;
    ASSERT_EQ(MakeBilevel(same.get(), 100, 100, 204, 196, 1, [](int32_t, int32_t) { return true; }), 1);
    ASSERT_EQ(MakeFaxPage(same.get(), same.get()), 1);
    ExpectPage(same.get(), 814, 100, 100, [](int32_t, int32_t) { return true; });
}

// A 1-bit image whose palette holds one colour (white): its index 1 reads as
// black past the palette, as every writer reads it, and the page is made.
TEST(FaxPage, APaletteOfOneColourReadsBlackPastItsEnd) {
    auto ink = [](int32_t y, int32_t x) { return (x * 5 + y * 3) % 7 < 3; };
    for (uint32_t orientation : {1u, 4u}) {
        SCOPED_TRACE(orientation);
        TestBitmap image;
        ASSERT_EQ(MakeBilevel(image.get(), 301, 77, 204, 196, orientation, ink), 1);
        // Index 0 (black) becomes index 1 past the palette; index 1 (white) entry 0.
        const RGBQUAD white = {255, 255, 255, 0};
        std::vector<uint8_t> line(image->bytesPerLine);
        for (int32_t y = 0; y < image->height; ++y) {
            GetBitmapRow(image.get(), line.data(), y, image->bytesPerLine);
            // Turns the indices over, padding bits included, so the black pixels hold index 1 and
            // the white ones 0. With the single white entry set below, index 1 lies past the
            // palette, and the page must still show the ink the image was drawn with.
            for (uint8_t& b : line) b = uint8_t(~b);
            PutBitmapRow(image.get(), line.data(), y, image->bytesPerLine);
        }
        ASSERT_EQ(SetBitmapPalette(image.get(), &white, 1), 1);
        ASSERT_EQ(image->colors, 1u);
        const model::Image before = model::Read(image.get());
        TestBitmap page;
        ASSERT_EQ(MakeFaxPage(image.get(), page.get()), 1);
        EXPECT_EQ(page->orientation, orientation);
        ExpectPage(page.get(), (1728 - 301) / 2, 301, 77, ink);
        EXPECT_TRUE(model::Read(image.get()) == before) << "the source is left as it was";
        EXPECT_EQ(image->colors, 1u);
        // In place as well.
        ASSERT_EQ(MakeFaxPage(image.get(), image.get()), 1);
        ExpectPage(image.get(), (1728 - 301) / 2, 301, 77, ink);
    }
}

int32_t g_statusCalls = 0;
int32_t VORN_API CountStatus(int32_t, void*) {
    ++g_statusCalls;
    return 1;
}

TEST(FaxPage, ReportsNoProgressAndPutsTheCallbackBack) {
    TestBitmap image;
    ASSERT_EQ(MakePicture(image.get(), {300, 300, 24, CO_BGR, 8, Picture::Gray, false}), 1);
    // The counter's address doubles as the user pointer: the callback ignores it, and the test
    // compares it afterwards to see that both the routine and its pointer came back.
    SetStatusCallback(&CountStatus, &g_statusCalls, nullptr, nullptr);
    g_statusCalls = 0;
    TestBitmap page;
    EXPECT_EQ(MakeFaxPage(image.get(), page.get()), 1);
    EXPECT_EQ(g_statusCalls, 0);
    void* user = nullptr;
    EXPECT_EQ(GetStatusCallback(&user), &CountStatus);
    EXPECT_EQ(user, &g_statusCalls);
    // A failure (no storage) also puts it back.
    BitmapRecord empty{};
    InitBitmapHandle(&empty, BITMAP_RECORD_SIZE, 10, 10, 8);
    EXPECT_NE(MakeFaxPage(&empty, page.get()), 1);
    EXPECT_EQ(GetStatusCallback(&user), &CountStatus);
    SetStatusCallback(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
