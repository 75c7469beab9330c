// Stamps: which formats take which stamp, the box a stamp is fitted into
// (checked pixel by pixel on solid pictures), and JPEG files whose JFXX
// thumbnail the checker compares with the stamp the save made.
#include "save_support.h"

#include "tests/support/pixel_model.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

TEST(Stamp, EachFormatTakesTheStampItCanHold) {
    struct Case {
        int32_t format, w, h, bits;
        int32_t result;
        bool wanted;
        int32_t plannedW, plannedH, plannedBits;
    };
    const Case cases[] = {
        {10, 120, 90, 24, 1, true, 120, 90, 24},   {10, 150, 150, 24, -141, false, 0, 0, 0},
        {10, 255, 255, 8, -141, false, 0, 0, 0},   {10, 250, 250, 8, 1, true, 250, 250, 8},
        {10, 100, 100, 4, -141, false, 0, 0, 0},   {10, 0, 10, 24, -141, false, 0, 0, 0},
        {10, 256, 10, 24, -141, false, 0, 0, 0},   {5, 160, 120, 24, 1, true, 160, 120, 24},
        {173, 60, 40, 8, 1, true, 60, 40, 8},      {98, 10, 10, 8, 1, true, 160, 120, 24},
        {135, 0, 0, 0, 1, true, 160, 120, 24},     {61, 300, 200, 8, 1, true, 300, 200, 8},
        {134, 300, 200, 24, -141, false, 0, 0, 0}, {96, 20, 20, 24, 1, true, 20, 20, 24},
        {97, 20, 0, 24, -141, false, 0, 0, 0},     {2, 160, 120, 24, 1, false, 0, 0, 0},
        {11, 160, 120, 24, 1, false, 0, 0, 0},     {3, 9999, 0, 3, 1, false, 0, 0, 0},
    };
    TestBitmap bitmap;
    ASSERT_EQ(MakePicture(bitmap.get(), {8, 8, 24, CO_BGR, 1, Picture::Gray, false}), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + "x" +
                     std::to_string(c.bits));
        StampPlan plan;
        EXPECT_EQ(PlanStamp(c.format, 0, bitmap.get(), c.w, c.h, c.bits, false, &plan), c.result);
        if (c.result != 1) continue;
        EXPECT_EQ(plan.wanted, c.wanted);
        if (!c.wanted) continue;
        EXPECT_EQ(plan.width, c.plannedW);
        EXPECT_EQ(plan.height, c.plannedH);
        EXPECT_EQ(plan.bits, c.plannedBits);
    }
    // JPEG stamps: gray for an 8-bit save or a gray page at the default depth;
    // 8-bit stamps on the fixed palette when the options ask for it.
    StampPlan plan;
    ASSERT_EQ(PlanStamp(10, 8, bitmap.get(), 50, 50, 8, true, &plan), 1);
    EXPECT_TRUE(plan.gray);
    EXPECT_EQ(plan.depthFlags, 0x10001u);
    ASSERT_EQ(PlanStamp(10, 24, bitmap.get(), 50, 50, 8, false, &plan), 1);
    EXPECT_FALSE(plan.gray);
    EXPECT_EQ(plan.depthFlags, 0x10002u);
    TestBitmap gray;
    ASSERT_EQ(MakePicture(gray.get(), {8, 8, 8, 0, 1, Picture::Gray, false}), 1);
    ASSERT_EQ(PlanStamp(10, 0, gray.get(), 50, 50, 24, false, &plan), 1);
    EXPECT_TRUE(plan.gray);
    EXPECT_EQ(plan.depthFlags, 0u);
}

// A solid picture of one colour: the fitted stamp is that colour in its box
// and black around it.
int32_t MakeSolid(BitmapRecord* b, int32_t w, int32_t h) {
    int32_t rc = CreateBitmap(b, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, w, h, 24, CO_BGR, nullptr, 1, nullptr, 0);
    if (rc != VS_OK) return rc;
    std::vector<uint8_t> line(b->bytesPerLine, 0);
    for (int32_t x = 0; x < w; ++x) line[3 * x] = 50, line[3 * x + 1] = 100, line[3 * x + 2] = 200;
    for (int32_t y = 0; y < h; ++y) PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    return VS_OK;
}

void ExpectBox(BitmapRecord* b, int32_t left, int32_t top, int32_t w, int32_t h) {
    const Expected e = PixelsOf(b, Rows::Stored);
    int32_t wrong = 0;
    for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x) {
            const uint8_t* p = e.pixels.data() + (size_t(y) * b->width + x) * 3;
            const bool inside = x >= left && x < left + w && y >= top && y < top + h;
            const bool ok = inside ? (p[0] == 200 && p[1] == 100 && p[2] == 50) : (p[0] == 0 && p[1] == 0 && p[2] == 0);
            if (!ok && ++wrong < 4) ADD_FAILURE() << x << "," << y;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(Stamp, FittingKeepsTheAspectAndCentresOnBlack) {
    const struct {
        int32_t w, h;
        int32_t left, top, boxW, boxH;
    } cases[] = {
        {400, 100, 0, 40, 160, 40},
        {100, 400, 65, 0, 30, 120},
        {4, 3, 0, 0, 160, 120},
        {161, 121, 0, 0, 160, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TestBitmap b;
        ASSERT_EQ(MakeSolid(b.get(), c.w, c.h), 1);
        ASSERT_EQ(FitStamp(b.get(), 160, 120), 1);
        ASSERT_EQ(b->width, 160);
        ASSERT_EQ(b->height, 120);
        ExpectBox(b.get(), c.left, c.top, c.boxW, c.boxH);
    }
}

TEST(Stamp, AStampIsTheDisplayedImageInItsBoxAtTheDepthAsked) {
    // A 100 x 400 image shown turned (orientation 6) is 400 x 100 on screen.
    TestBitmap b;
    ASSERT_EQ(MakeSolid(b.get(), 100, 400), 1);
    b->orientation = 6;
    TestBitmap stamp;
    ASSERT_EQ(MakeStamp(b.get(), stamp.get(), BITMAP_RECORD_SIZE, false, 0, 160, 120, 24), 1);
    EXPECT_EQ(stamp->orientation, 1u);
    ExpectBox(stamp.get(), 0, 40, 160, 40);
    // Gray, then 8 bits on the fixed palette.
    TestBitmap gray;
    ASSERT_EQ(MakeStamp(b.get(), gray.get(), BITMAP_RECORD_SIZE, true, 0x10001, 60, 60, 8), 1);
    EXPECT_EQ(gray->bitsPerPixel, 8);
    EXPECT_EQ(gray->width, 60);
    EXPECT_EQ(MakeStamp(b.get(), gray.get(), 160, true, 0, 60, 60, 8), -789);
}

// JPEG saves with a stamp in the options: the file's JFXX thumbnail is the
// stamp the save made, read back by the checker beside the JPEG itself.
TEST(Stamp, JpegFilesCarryTheStampAsTheirThumbnail) {
    const struct {
        int32_t format, bits;
        Picture picture;
        uint32_t stampW, stampH, stampBits, flags;
    } cases[] = {
        {10, 0, {200, 150, 24, CO_BGR, 1, Picture::Gray, false}, 120, 90, 24, SOF_STAMP},
        {21, 0, {150, 200, 24, CO_BGR, 4, Picture::Gray, false}, 100, 100, 8, SOF_STAMP | SOF_STAMP_FIXED},
        {23, 0, {90, 60, 8, 0, 1, Picture::Gray, false}, 64, 48, 8, SOF_STAMP},
        {5, 0, {120, 80, 24, CO_BGR, 1, Picture::Gray, false}, 60, 60, 24, SOF_STAMP},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), c.picture, uint32_t(30 + i)), 1);
        SaveOptions options;
        ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
        options.flags |= c.flags;
        options.stampWidth = c.stampW, options.stampHeight = c.stampH, options.stampBits = c.stampBits;
        const std::string file = SavedFolder() + "stamp" + Num(i) + ".jpg";
        ASSERT_EQ(SaveFile(file.c_str(), source.get(), c.format, c.bits, 0, 0, nullptr, nullptr, &options), 1);
        // The stamp as the save makes it.
        StampPlan plan;
        ASSERT_EQ(PlanStamp(c.format, c.bits, source.get(), int32_t(c.stampW), int32_t(c.stampH), int32_t(c.stampBits),
                            (c.flags & SOF_STAMP_FIXED) != 0, &plan),
                  1);
        TestBitmap stamp;
        ASSERT_EQ(MakeStamp(source.get(), stamp.get(), BITMAP_RECORD_SIZE, plan.gray, plan.depthFlags, plan.width,
                            plan.height, plan.bits),
                  1);
        WriteExpected(file + ".stamp.ref", PixelsOf(stamp.get(), Rows::Displayed));
        const bool gray = c.picture.bits == 8;
        WriteExpected(file + ".ref", PixelsOf(source.get(), Rows::Displayed, gray ? Samples::Gray : Samples::Colour));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=35;stamp=" + Leaf(file) +
                 ".stamp.ref");
        ++i;
    }
    // A stamp the format cannot hold fails the save before anything is written.
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {50, 50, 24, CO_BGR, 1, Picture::Gray, false}), 1);
    SaveOptions options;
    InitSaveOptions(&options, sizeof options);
    options.flags |= SOF_STAMP;
    options.stampWidth = options.stampHeight = 150, options.stampBits = 24;
    const std::string file = SavedFolder() + "stamp_refused.jpg";
    DeleteFileA(file.c_str());
    EXPECT_EQ(SaveFile(file.c_str(), source.get(), 10, 0, 0, 0, nullptr, nullptr, &options), -141);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}


// Rows of a save that come from a row callback: the callback is asked for the
// page's lines only, each once; the stamp, which the layer made and holds,
// is read from its own storage. The stamp box is larger than the page, so a
// stamp read through the callback would ask for lines the page lacks.
struct PageRows {
    BitmapRecord* page;
    int32_t calls = 0, outside = 0;
};
int32_t VORN_API PageRow(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    auto* r = static_cast<PageRows*>(user);
    ++r->calls;
    if (y < 0 || y >= r->page->height) {
        ++r->outside;
        return 1;
    }
    GetBitmapRow(r->page, line, y, r->page->bytesPerLine);
    return 1;
}

TEST(Stamp, ARowCallbacksSaveTakesTheStampFromTheStamp) {
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {30, 20, 24, CO_BGR, 1, Picture::Gray, false}, 61), 1);
    SaveOptions options;
    ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
    options.flags |= SOF_STAMP;
    options.stampWidth = 120, options.stampHeight = 90, options.stampBits = 24;
    const std::string file = SavedFolder() + "stamp_callback.jpg";
    PageRows rows{source.get()};
    ASSERT_EQ(SaveFile(file.c_str(), source.get(), 10, 0, 0, 0, &PageRow, &rows, &options), 1);
    EXPECT_EQ(rows.calls, source->height);
    EXPECT_EQ(rows.outside, 0);
    StampPlan plan;
    ASSERT_EQ(PlanStamp(10, 0, source.get(), 120, 90, 24, false, &plan), 1);
    TestBitmap stamp;
    ASSERT_EQ(MakeStamp(source.get(), stamp.get(), BITMAP_RECORD_SIZE, plan.gray, plan.depthFlags, plan.width,
                        plan.height, plan.bits),
              1);
    WriteExpected(file + ".stamp.ref", PixelsOf(stamp.get(), Rows::Displayed));
    WriteExpected(file + ".ref", PixelsOf(source.get(), Rows::Displayed));
    Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=35;stamp=" + Leaf(file) +
             ".stamp.ref");
}

// A row callback's bitmap that only describes the page (no storage): the
// stamp cannot be made from it: the save is refused before a file is made.
TEST(Stamp, ADescribedBitmapHasNoStampToGive) {
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {30, 20, 24, CO_BGR, 1, Picture::Gray, false}, 61), 1);
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 30, 20, 24), 1);
    described.colorOrder = CO_BGR;
    SaveOptions options;
    ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
    options.flags |= SOF_STAMP;
    options.stampWidth = 120, options.stampHeight = 90, options.stampBits = 24;
    const std::string file = SavedFolder() + "stamp_described.jpg";
    DeleteFileA(file.c_str());
    PageRows rows{source.get()};
    const int32_t rc = SaveFile(file.c_str(), &described, 10, 0, 0, 0, &PageRow, &rows, &options);
    EXPECT_EQ(rc, -13);
    EXPECT_EQ(rows.calls, 0);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Formats that hold no stamp add their pages as they do without one, whatever
// stamp the options ask for.
TEST(Stamp, PagesAddedToFormatsWithoutAStampIgnoreTheStampAsked) {
    const struct {
        uint32_t width, height, bits;
    } asks[] = {{0, 0, 0}, {255, 255, 4}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {120, 90, 24}};
    for (int32_t format : {3, 29, 2, 1}) {
        TestBitmap first, second;
        ASSERT_EQ(MakePicture(first.get(), {40, 30, 8, 0, 1, Picture::Colour, true}, 5), 1);
        ASSERT_EQ(MakePicture(second.get(), {50, 20, 24, CO_BGR, 1, Picture::Gray, true}, 6), 1);
        const std::string plain = SavedFolder() + "nostamp_plain", file = SavedFolder() + "nostamp_file";
        DeleteFileA(plain.c_str());
        ASSERT_EQ(SaveFile(plain.c_str(), first.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(SaveFile(plain.c_str(), second.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
        for (const auto& a : asks) {
            SCOPED_TRACE("format " + Num(format) + ", stamp " + Num(int32_t(a.width)) + " x " + Num(int32_t(a.height)) +
                         " x " + Num(int32_t(a.bits)));
            SaveOptions options;
            ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
            options.flags |= SOF_STAMP;
            options.stampWidth = a.width, options.stampHeight = a.height, options.stampBits = a.bits;
            DeleteFileA(file.c_str());
            ASSERT_EQ(SaveFile(file.c_str(), first.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, &options), 1);
            ASSERT_EQ(SaveFile(file.c_str(), second.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, &options), 1);
            EXPECT_TRUE(ReadFileBytes(file) == ReadFileBytes(plain)) << "the files differ";
        }
        DeleteFileA(plain.c_str());
        DeleteFileA(file.c_str());
    }
}
}  // namespace
