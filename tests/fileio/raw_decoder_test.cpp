// The raw strip decoder: the start record's checks and the bilevel palette,
// the data description it gives the load, strips placed after one another,
// at their own lines or as tiles (packed depths bit-exact, rows clipped to the
// page), the load-info callback put back with its own user data, and real
// code streams cut into uneven strips decoding to what a plain load gives.
#include "fileio/fileio_internal.h"
#include "kernel/kernel_seam.h"
#include "support.h"
#include "tests/support/bitmap.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

RawDecoderStart Start(BitmapRecord* page, int32_t code, uint32_t width, uint32_t height, uint32_t bits) {
    RawDecoderStart s;
    memset(&s, 0, sizeof s);
    s.structSize = sizeof s;
    s.bitmap = page;
    s.bitmapStructSize = 164;
    s.rawCode = code;
    s.width = width;
    s.height = height;
    s.bitsPerPixel = bits;
    s.orientation = 1;
    s.byteOrder = 1;
    s.colorOrder = CO_BGR;
    s.xResolution = 200;
    s.yResolution = 100;
    return s;
}

RawStripRecord Strip(const void* data, uint32_t bytes, uint32_t width, uint32_t height, uint32_t flags = 0) {
    RawStripRecord r;
    memset(&r, 0, sizeof r);
    r.structSize = sizeof r;
    r.data = data;
    r.byteCount = bytes;
    r.width = width;
    r.height = height;
    r.flags = flags;
    return r;
}

std::vector<uint8_t> Line(BitmapRecord* b, int32_t y, uint32_t bytes) {
    std::vector<uint8_t> line = model::StoredLine(b, y);
    line.resize(bytes);
    return line;
}

TEST(RawDecoder, TheStartRecordIsCheckedAndRawCodesTakenByTheTable) {
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 160, 8, 2, 8);
    EXPECT_EQ(-13, StartRawDecoder(nullptr, &s));
    EXPECT_EQ(-13, StartRawDecoder(&h, nullptr));
    s.structSize = 1111;
    EXPECT_EQ(-789, StartRawDecoder(&h, &s));
    s.structSize = 1112;
    s.flags = 0x1;
    EXPECT_EQ(-13, StartRawDecoder(&h, &s));
    EXPECT_EQ(nullptr, h);
    const struct {
        int32_t code;
        uint32_t bits;
        bool taken;
    } codes[] = {{10, 24, true},  {66, 8, true},  {67, 1, true},   {68, 1, true},   {156, 24, true}, {157, 4, true},
                 {157, 8, false}, {158, 8, true}, {158, 4, false}, {159, 16, true}, {160, 1, true},  {162, 1, true},
                 {161, 24, true}, {161, 8, true}, {161, 1, false}, {153, 8, false}, {200, 8, false}, {0, 8, false}};
    for (const auto& c : codes) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " at " + std::to_string(c.bits) + " bits");
        TestBitmap b;
        RawDecoderHandle d = nullptr;
        RawDecoderStart r = Start(b.get(), c.code, 8, 2, c.bits);
        const int32_t rc = StartRawDecoder(&d, &r);
        if (!c.taken) {
            EXPECT_EQ(-13, rc);
            EXPECT_EQ(nullptr, d);
            continue;
        }
        EXPECT_EQ(1, rc);
        ASSERT_NE(nullptr, d);
        EXPECT_TRUE(b->flags & BF_ALLOCATED);
        EXPECT_EQ(1, EndRawDecoder(d));  // no load ran
    }
    // Another record size keeps the bitmap as it is; the decoder is there all the same.
    TestBitmap kept;
    ASSERT_EQ(1, CreateBitmap(kept.get(), 164, BMT_CONVENTIONAL, 8, 2, 8, CO_BGR, nullptr, 1, nullptr, 0));
    RawDecoderStart k = Start(kept.get(), 160, 8, 2, 8);
    k.bitmapStructSize = 0;
    EXPECT_EQ(-789, StartRawDecoder(&h, &k));
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(kept->flags & BF_ALLOCATED);
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ(-13, EndRawDecoder(nullptr));
    EXPECT_EQ(-13, DecodeRawStrip(nullptr, nullptr));
}

TEST(RawDecoder, BilevelCodesGetOneBitAndAPaletteByPolarity) {
    for (uint32_t polarity : {0u, 1u}) {
        SCOPED_TRACE("polarity " + std::to_string(polarity));
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 68, 16, 4, 8);
        s.polarity = polarity;
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        EXPECT_EQ(1u, s.bitsPerPixel);
        EXPECT_TRUE(s.flags & RDF_PALETTE);
        EXPECT_EQ(polarity == 0, (s.flags & RDF_WHITE_AT_ZERO) != 0);
        const uint32_t white = polarity ? 1 : 0;
        EXPECT_EQ(255, s.palette[white].rgbRed);
        EXPECT_EQ(0, s.palette[1 - white].rgbRed);
        EXPECT_EQ(1, page->bitsPerPixel);
        ASSERT_NE(nullptr, page->palette);
        EXPECT_EQ(255, page->palette[white].rgbGreen);
        EXPECT_EQ(0, page->palette[1 - white].rgbGreen);
        EXPECT_EQ(1, EndRawDecoder(h));
    }
    // A given palette must have a white and a black entry where the polarity puts them.
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 68, 16, 4, 1);
    s.polarity = 1;
    s.flags = RDF_PALETTE;
    s.palette[1] = RGBQUAD{254, 254, 254, 0};
    EXPECT_EQ(-13, StartRawDecoder(&h, &s));
    EXPECT_EQ(nullptr, h);
    s.palette[1] = RGBQUAD{255, 254, 254, 0};
    s.palette[0] = RGBQUAD{10, 0, 10, 0};
    EXPECT_EQ(1, StartRawDecoder(&h, &s));
    EXPECT_EQ(1, EndRawDecoder(h));
}

// Bit fields whose mask is not one run of bits are refused, as in BMP files:
// such a field has no one value to scale.
TEST(RawDecoder, FieldsOfSplitMasksAreRefused) {
    const uint32_t masks[][3] = {{0xF001, 0x07E0, 0x001E}, {0xF800, 0x0660, 0x001F}, {0xF800, 0x07E0, 0x0015}};
    for (const auto& m : masks) {
        SCOPED_TRACE(testing::Message() << std::hex << m[0] << " " << m[1] << " " << m[2]);
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 159, 4, 2, 16);
        s.descriptionWords[0] = m[0], s.descriptionWords[1] = m[1], s.descriptionWords[2] = m[2];
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        const uint8_t pixels[16] = {0x1F, 0x00, 0xE0, 0x07, 0x00, 0xF8, 0xFF, 0xFF,
                                    0x00, 0x00, 0x21, 0x08, 0x00, 0x00, 0x00, 0x00};
        RawStripRecord strip = Strip(pixels, 16, 4, 2, RSF_FIRST | RSF_LAST);
        EXPECT_EQ(-9, DecodeRawStrip(h, &strip));
        EndRawDecoder(h);
    }
}

uint32_t g_calls = 0;
int32_t VORN_API OtherDescription(int32_t, LoadInfoRecord*, uint32_t) {
    ++g_calls;
    return 1;
}

TEST(RawDecoder, TheDescriptionComesFromTheRecordsAndTheOldCallbackComesBackWithItsUserData) {
    const LoadInfoCallback before = SetLoadInfoCallback(&OtherDescription, 1234);
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 159, 4, 2, 16);
    s.byteOrder = 0;
    s.orientation = 6;
    s.descriptionWords[0] = 0xF800, s.descriptionWords[1] = 0x07E0, s.descriptionWords[2] = 0x001F;
    s.descriptionWord1080 = 5;
    s.polarity = 3;
    ASSERT_EQ(1, StartRawDecoder(&h, &s));
    EXPECT_TRUE(s.flags & RDF_FIELDS);  // the caller's record only
    EXPECT_EQ(uint32_t(uintptr_t(h)), GetLoadInfoUserData());
    // 5-6-5 fields become the bitmap's 5-5-5; the rows land as stored under
    // the page's orientation, not turned.
    const uint8_t pixels[16] = {0x1F, 0x00, 0xE0, 0x07, 0x00, 0xF8, 0xFF, 0xFF,
                                0x00, 0x00, 0x21, 0x08, 0x00, 0x00, 0x00, 0x00};
    RawStripRecord strip = Strip(pixels, 16, 4, 2, RSF_FIRST | RSF_LAST);
    strip.word16 = 77;
    EXPECT_EQ(1, DecodeRawStrip(h, &strip));
    LoadInfoRecord d;
    memset(&d, 0xCC, sizeof d);
    EXPECT_EQ(1, RawLoadInfoCallback(0, &d, GetLoadInfoUserData()));
    EXPECT_EQ(159, d.rawCode);
    EXPECT_EQ(4, d.width);
    EXPECT_EQ(2, d.height);
    EXPECT_EQ(16, d.bitsPerPixel);
    EXPECT_EQ(200, d.xResolution);
    EXPECT_EQ(100, d.yResolution);
    EXPECT_EQ(77u, d.moduleWord);
    EXPECT_EQ(uint32_t(LIF_ORIENT_6 | LIF_ORDER_RGB), d.flags);  // no palette flag, no 0x2000
    EXPECT_EQ(0xF800u, d.moduleWords[0]);
    EXPECT_EQ(0x001Fu, d.moduleWords[2]);
    EXPECT_EQ(16u, d.moduleWords[3]);
    EXPECT_EQ(3u, d.moduleWords[4]);
    EXPECT_EQ(5u, d.moduleWords[5]);
    EXPECT_EQ(0u, g_calls);  // the decoder's description was in force during the load
    EXPECT_EQ(6u, page->orientation);
    EXPECT_EQ(4, page->width);
    EXPECT_EQ((std::vector<uint8_t>{0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0x7F}), Line(page.get(), 0, 8));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}), Line(page.get(), 1, 8));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ(&OtherDescription, SetLoadInfoCallback(before, 0));
    SetLoadInfoCallback(&OtherDescription, 1234);
    RawDecoderStart t = Start(page.get(), 160, 4, 2, 8);
    FreeBitmap(page.get());
    ASSERT_EQ(1, StartRawDecoder(&h, &t));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ(1234u, GetLoadInfoUserData());
    SetLoadInfoCallback(before, 0);
}

// Only a decoder's own handle, while it runs, is taken: a block of another
// kind (a push load's, any global block of the decoder's size or more) and a
// handle already ended get -13 and are left as they are; the thread's
// load-info callback stays. Such a block was taken for a decoder: a strip
// was written over it, and an end installed its words as the thread's
// callback and freed it.
TEST(RawDecoder, HandlesOfAnotherKindAndEndedHandlesAreRefusedAndLeftAlone) {
    const LoadInfoCallback before = SetLoadInfoCallback(&OtherDescription, 4321);
    const uint8_t rows[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    RawStripRecord strip = Strip(rows, 10, 5, 2, RSF_FIRST | RSF_LAST);

    const SIZE_T bytes = 8192;
    HGLOBAL foreign = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(-13, DecodeRawStrip(foreign, &strip));
    EXPECT_EQ(-13, EndRawDecoder(foreign));
    ASSERT_EQ(bytes, GlobalSize(foreign)) << "the block is not freed";
    {
        auto* p = static_cast<uint8_t*>(GlobalLock(foreign));
        ASSERT_NE(p, nullptr);
        SIZE_T changed = 0;
        for (SIZE_T i = 0; i < bytes; ++i) changed += p[i] != 0;
        EXPECT_EQ(0u, changed) << "bytes of the block changed";
        GlobalUnlock(foreign);
    }
    GlobalFree(foreign);
    EXPECT_EQ(&OtherDescription, SetLoadInfoCallback(&OtherDescription, 4321));
    EXPECT_EQ(4321u, GetLoadInfoUserData());

    // A push load handed to the decoder goes on to load its file whole.
    const std::vector<uint8_t> bmp = ReadBytes(Fixture("bmp_v3_24.bmp"));
    ASSERT_GT(bmp.size(), 100u);
    TestBitmap plain, pushed;
    ASSERT_EQ(1, LoadBitmapFile(Fixture("bmp_v3_24.bmp").c_str(), plain.get(), 164, 0, 1, nullptr, nullptr));
    PushLoadHandle push = nullptr;
    ASSERT_EQ(
        1, StartPushLoad(pushed.get(), 164, 0, 1, LF_ALLOCATE | LF_STORE, nullptr, nullptr, &push, nullptr, nullptr));
    ASSERT_EQ(1, PushLoadData(push, bmp.data(), 60));
    EXPECT_EQ(-13, DecodeRawStrip(push, &strip));
    EXPECT_EQ(-13, EndRawDecoder(push));
    EXPECT_EQ(1, PushLoadData(push, bmp.data() + 60, uint32_t(bmp.size() - 60)));
    EXPECT_EQ(1, EndPushLoad(push));
    ASSERT_EQ(plain->height, pushed->height);
    for (int32_t y = 0; y < plain->height; ++y)
        ASSERT_EQ(model::StoredLine(plain.get(), y), model::StoredLine(pushed.get(), y)) << "line " << y;

    // An ended decoder's handle.
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 156, 5, 2, 8);
    ASSERT_EQ(1, StartRawDecoder(&h, &s));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ(-13, DecodeRawStrip(h, &strip));
    EXPECT_EQ(-13, EndRawDecoder(h));
    EXPECT_EQ(&OtherDescription, SetLoadInfoCallback(before, 0));
}

// Rows of raw code 156 (packed rows as they come) land where the placement says.
TEST(RawDecoder, StripsFollowOneAnotherOrTakeTheirOwnLinesClippedToThePage) {
    uint8_t rows[6 * 6];
    for (int i = 0; i < 36; ++i) rows[i] = uint8_t(10 + i);
    {
        // Each strip its own load of two lines: the running offset stacks them.
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 156, 6, 6, 8);
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        for (int k = 0; k < 3; ++k) {
            RawStripRecord strip = Strip(rows + 12 * k, 12, 6, 2, RSF_FIRST | RSF_LAST);
            EXPECT_EQ(1, DecodeRawStrip(h, &strip));
        }
        EXPECT_EQ(1, EndRawDecoder(h));
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(std::vector<uint8_t>(rows + 6 * y, rows + 6 * y + 6), Line(page.get(), y, 6)) << y;
    }
    {
        // Strips without flags feed one load, however the bytes are cut.
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 156, 6, 6, 8);
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        const uint32_t cuts[] = {0, 5, 6, 29, 36};
        for (int k = 0; k + 1 < 5; ++k) {
            RawStripRecord strip = Strip(rows + cuts[k], cuts[k + 1] - cuts[k], 6, 6);
            EXPECT_EQ(1, DecodeRawStrip(h, &strip));
        }
        EXPECT_EQ(1, EndRawDecoder(h));
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(std::vector<uint8_t>(rows + 6 * y, rows + 6 * y + 6), Line(page.get(), y, 6)) << y;
    }
    {
        // At its own line: rows below the page are dropped; a strip wider than
        // the page puts each row's start into its own line.
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 156, 6, 6, 8);
        s.placement = 1;
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        RawStripRecord strip = Strip(rows, 36, 9, 4, RSF_FIRST | RSF_LAST);
        strip.firstLine = 4;
        EXPECT_EQ(1, DecodeRawStrip(h, &strip));
        EXPECT_EQ(1, EndRawDecoder(h));
        for (int y = 0; y < 4; ++y) EXPECT_EQ(std::vector<uint8_t>(6, 0), Line(page.get(), y, 6)) << y;
        EXPECT_EQ(std::vector<uint8_t>(rows, rows + 6), Line(page.get(), 4, 6));
        EXPECT_EQ(std::vector<uint8_t>(rows + 9, rows + 15), Line(page.get(), 5, 6));
    }
}

struct Seen {
    int calls = 0;
    int32_t first = -1, count = 0;
    void* user = nullptr;
};
int32_t VORN_API SeeRows(uint32_t, ModuleBitmap*, const uint8_t*, uint32_t, int32_t first, int32_t count, void* user) {
    auto* seen = static_cast<Seen*>(user);
    ++seen->calls;
    seen->first = first;
    seen->count += count;
    seen->user = user;
    return 0;  // not used
}

TEST(RawDecoder, TilesOfPackedDepthsLandBitExactAndTheirNeighboursStay) {
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 156, 16, 4, 1);
    s.placement = RP_TILES;
    ASSERT_EQ(1, StartRawDecoder(&h, &s));
    // Every pixel set first, then tiles of other bits.
    for (int y = 0; y < 4; ++y) {
        const uint8_t ones[4] = {0xFF, 0xFF, 0, 0};
        PutBitmapRow(page.get(), ones, y, 2);
    }
    const uint8_t zeros[2] = {0x00, 0x00};  // a 5 x 2 tile of 0
    RawStripRecord a = Strip(zeros, 2, 5, 2, RSF_FIRST | RSF_LAST);
    a.firstLine = 1, a.firstColumn = 3;
    EXPECT_EQ(1, DecodeRawStrip(h, &a));
    const uint8_t pattern[1] = {0xA0};  // 3 x 1: 1 0 1, at the right edge it is cut to 2
    RawStripRecord b = Strip(pattern, 1, 3, 1, RSF_FIRST | RSF_LAST);
    b.firstLine = 3, b.firstColumn = 14;
    EXPECT_EQ(1, DecodeRawStrip(h, &b));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF}), Line(page.get(), 0, 2));
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0xFF}), Line(page.get(), 1, 2));
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0xFF}), Line(page.get(), 2, 2));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFE}), Line(page.get(), 3, 2));

    // 8-bit tiles: bytes at their column, cut at the page's edge; the row
    // callback is not called for tiles, and is for other placements.
    TestBitmap gray;
    RawDecoderStart g = Start(gray.get(), 156, 5, 2, 8);
    g.placement = RP_TILES;
    ASSERT_EQ(1, StartRawDecoder(&h, &g));
    const uint8_t tile[6] = {1, 2, 3, 4, 5, 6};
    RawStripRecord t = Strip(tile, 6, 3, 2, RSF_FIRST | RSF_LAST);
    t.firstColumn = 3;
    EXPECT_EQ(1, DecodeRawStrip(h, &t));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 2}), Line(gray.get(), 0, 5));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 4, 5}), Line(gray.get(), 1, 5));

    Seen seen;
    TestBitmap other;
    RawDecoderStart o = Start(other.get(), 156, 3, 2, 8);
    o.rowCallback = &SeeRows;
    o.rowUser = &seen;
    ASSERT_EQ(1, StartRawDecoder(&h, &o));
    RawStripRecord r = Strip(tile, 6, 3, 2);
    RawStripRecord small = Strip(tile, 6, 3, 2);
    small.structSize = 36;
    EXPECT_EQ(-13, DecodeRawStrip(h, &small));  // and the decoder goes on
    EXPECT_EQ(1, DecodeRawStrip(h, &r));
    EXPECT_EQ(1, EndRawDecoder(h));
    EXPECT_EQ(2, seen.count);
    EXPECT_EQ(&seen, seen.user);
    EXPECT_EQ((std::vector<uint8_t>{4, 5, 6}), Line(other.get(), 1, 3));
}

// A real code stream cut into strips of uneven sizes decodes to what the
// plain load of its file gives: Group 4 fax data at both polarities, and a
// JFIF stream described in either byte order.
TEST(RawDecoder, CodeStreamsInUnevenStripsDecodeAsTheirFilesLoad) {
    const std::string fax = Fixture("fax_g4.raw");
    const std::vector<uint8_t> g4 = ReadBytes(fax);
    ASSERT_FALSE(g4.empty());
    g_faxCode = 68;
    g_faxHeight = -1;
    const LoadInfoCallback previous = SetLoadInfoCallback(&DescribeFax, 0);
    TestBitmap plain;
    ASSERT_EQ(1, LoadBitmapFile(fax.c_str(), plain.get(), 164, 0, 1, nullptr, nullptr));
    SetLoadInfoCallback(previous, 0);
    const uint32_t bytes = (uint32_t(plain->width) + 7) / 8;
    for (uint32_t polarity : {0u, 1u}) {
        SCOPED_TRACE("polarity " + std::to_string(polarity));
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 68, uint32_t(plain->width), uint32_t(plain->height), 1);
        s.polarity = polarity;
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        const uint32_t sizes[] = {1, 17, 300, 2, 999};
        size_t at = 0;
        for (int k = 0; at < g4.size(); ++k) {
            const uint32_t n = uint32_t(std::min<size_t>(sizes[k % 5], g4.size() - at));
            RawStripRecord strip = Strip(g4.data() + at, n, s.width, s.height);
            ASSERT_EQ(1, DecodeRawStrip(h, &strip));
            at += n;
        }
        EXPECT_EQ(1, EndRawDecoder(h));
        int wrong = 0;
        for (int32_t y = 0; y < plain->height; ++y) {
            std::vector<uint8_t> want = Line(plain.get(), y, bytes);
            if (polarity)
                for (uint8_t& v : want) v = uint8_t(~v);
            if (plain->width % 8) want.back() &= uint8_t(0xFF00 >> (plain->width % 8));
            wrong += want != Line(page.get(), y, bytes);
        }
        EXPECT_EQ(0, wrong);
    }

    const std::string jpg = Fixture("jpg_jfif.jpg");
    const std::vector<uint8_t> jfif = ReadBytes(jpg);
    TestBitmap photo;
    ASSERT_EQ(1, LoadBitmapFile(jpg.c_str(), photo.get(), 164, 0, 1, nullptr, nullptr));
    ASSERT_EQ(24, photo->bitsPerPixel);
    for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE("byte order " + std::to_string(order));
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 161, uint32_t(photo->width), uint32_t(photo->height), 24);
        s.byteOrder = order;
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        for (size_t at = 0; at < jfif.size(); at += 500) {
            RawStripRecord strip =
                Strip(jfif.data() + at, uint32_t(std::min<size_t>(500, jfif.size() - at)), s.width, s.height);
            ASSERT_EQ(1, DecodeRawStrip(h, &strip));
        }
        EXPECT_EQ(1, EndRawDecoder(h));
        int wrong = 0;
        for (int32_t y = 0; y < photo->height; ++y)
            wrong += Line(photo.get(), y, photo->bytesPerLine) != Line(page.get(), y, photo->bytesPerLine);
        EXPECT_EQ(0, wrong);
    }
}

// DIB RLE4 codes of one pixel a run take four bytes for each byte of their
// rows: every row of the strip decodes, against the indices coded.
TEST(RawDecoder, Rle4CodedInRunsOfOnePixelDecodesWhole) {
    const uint32_t width = 37, height = 21, bytes = (width + 1) / 2;
    auto index = [](uint32_t x, uint32_t y) { return uint8_t((x * 7 + y * 3 + x / 5) % 16); };
    std::vector<uint8_t> codes;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) codes.insert(codes.end(), {1, uint8_t(index(x, y) << 4)});
        codes.insert(codes.end(), {0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    TestBitmap page;
    RawDecoderHandle h = nullptr;
    RawDecoderStart s = Start(page.get(), 157, width, height, 4);
    ASSERT_EQ(1, StartRawDecoder(&h, &s));
    RawStripRecord strip = Strip(codes.data(), uint32_t(codes.size()), width, height);
    ASSERT_EQ(1, DecodeRawStrip(h, &strip));
    EXPECT_EQ(1, EndRawDecoder(h));
    int wrong = 0;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> want(bytes, 0);
        for (uint32_t x = 0; x < width; ++x) want[x / 2] |= uint8_t(index(x, y) << ((x & 1) ? 0 : 4));
        wrong += want != Line(page.get(), int32_t(y), bytes);
    }
    EXPECT_EQ(0, wrong) << "of " << height << " rows";
}

}  // namespace

namespace {

// PackBits codes that take more bytes than their rows, as valid as any:
// every byte a literal of its own (two bytes a byte), or runs of two beside
// single bytes (four bytes for three), with no-op codes between rows.
TEST(RawDecoder, PackBitsCodedInShortRunsDecodesWhole) {
    const uint32_t width = 37, height = 21;
    auto value = [](uint32_t x, uint32_t y) { return uint8_t((x / 2) * 7 + y * 13); };
    for (int style = 0; style < 2; ++style) {
        SCOPED_TRACE(style ? "runs of two and single bytes" : "every byte a literal");
        std::vector<uint8_t> codes;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width;) {
                if (style == 1 && x + 1 < width && value(x, y) == value(x + 1, y)) {
                    codes.insert(codes.end(), {uint8_t(-1), value(x, y)});
                    x += 2;
                } else {
                    codes.insert(codes.end(), {0, value(x, y)});
                    x += 1;
                }
            }
            codes.push_back(0x80);
        }
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 160, width, height, 8);
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        RawStripRecord strip = Strip(codes.data(), uint32_t(codes.size()), width, height, RSF_FIRST | RSF_LAST);
        EXPECT_EQ(1, DecodeRawStrip(h, &strip));
        EXPECT_EQ(1, EndRawDecoder(h));
        int wrong = 0;
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint8_t> want(width);
            for (uint32_t x = 0; x < width; ++x) want[x] = value(x, y);
            wrong += want != Line(page.get(), int32_t(y), width);
        }
        EXPECT_EQ(0, wrong) << "of " << height << " rows";
    }
}

}  // namespace
namespace {

// A JPEG strip (10) whose stream is gray, in a page described at 24 bits:
// the module decodes the stream as it is stored, 8-bit gray rows, and the
// page receives them as its own BGR pixels, at every placement.
TEST(RawDecoder, RowsOfAnotherDepthThanThePageAreConvertedToIt) {
    const std::string jpg = Fixture("jpg_gray.jpg");
    const std::vector<uint8_t> gray = ReadBytes(jpg);
    ASSERT_FALSE(gray.empty());
    TestBitmap plain;
    ASSERT_EQ(1, LoadBitmapFile(jpg.c_str(), plain.get(), 164, 0, 1, nullptr, nullptr));
    ASSERT_EQ(8, plain->bitsPerPixel);
    const int32_t width = plain->width, height = plain->height;
    for (uint32_t placement : {0u, 1u, 2u}) {
        SCOPED_TRACE("placement " + std::to_string(placement));
        TestBitmap page;
        RawDecoderHandle h = nullptr;
        RawDecoderStart s = Start(page.get(), 10, uint32_t(width) + 3, uint32_t(height), 24);
        s.placement = placement;
        ASSERT_EQ(1, StartRawDecoder(&h, &s));
        RawStripRecord strip =
            Strip(gray.data(), uint32_t(gray.size()), uint32_t(width), uint32_t(height), RSF_FIRST | RSF_LAST);
        strip.firstColumn = 3;  // tiles only
        EXPECT_EQ(1, DecodeRawStrip(h, &strip));
        EXPECT_EQ(1, EndRawDecoder(h));
        const int32_t left = placement == 2 ? 3 : 0;
        int wrong = 0;
        for (int32_t y = 0; y < height; ++y) {
            const std::vector<uint8_t> levels = Line(plain.get(), y, uint32_t(width));
            const std::vector<uint8_t> got = Line(page.get(), y, uint32_t(width + 3) * 3);
            std::vector<uint8_t> want(size_t(width + 3) * 3, 0);
            for (int32_t x = 0; x < width; ++x) {
                RGBQUAD q = plain->palette[levels[size_t(x)]];
                uint8_t* px = want.data() + size_t(x + left) * 3;
                px[0] = q.rgbBlue, px[1] = q.rgbGreen, px[2] = q.rgbRed;
            }
            wrong += want != got;
        }
        EXPECT_EQ(0, wrong) << "of " << height << " rows";
    }
}

// A thread whose file block cannot be made while it starts a decoder (heap
// allocations fail) and can a moment later: the start installed
// the decoder's description in the shared fallback block, so the load of
// the thread's first strip, on the block of its own made meanwhile, found
// no description and failed (-9), and every thread falling back later was
// described another thread's decoder. Now such a start either decodes its
// strips or refuses with -1, and the fallback block holds no callback.
TEST(RawDecoder, AThreadWithoutItsFileBlockAtTheStartLeavesNoDescriptionInTheFallbackBlock) {
    GetFileThreadBlock();  // the layer runs
    ASSERT_EQ(FallbackFileThreadBlock()->loadInfoCallback, nullptr);
    uint8_t rows[6 * 2];
    for (int i = 0; i < 12; ++i) rows[i] = uint8_t(40 + 3 * i);
    TestBitmap page;
    int32_t started = 0, decoded = 0, ended = 0;
    RawDecoderHandle h = nullptr;
    LoadInfoCallback inFallback = nullptr, leftOnThread = &OtherDescription;
    std::thread worker([&] {
        RawDecoderStart s = Start(page.get(), 156, 6, 2, 8);
        KernelSeamFailAll(SEAM_HEAP, true);
        started = StartRawDecoder(&h, &s);
        KernelSeamReset();
        inFallback = FallbackFileThreadBlock()->loadInfoCallback;
        if (h) {
            RawStripRecord strip = Strip(rows, 12, 6, 2, RSF_FIRST | RSF_LAST);
            decoded = DecodeRawStrip(h, &strip);
            ended = EndRawDecoder(h);
        }
        leftOnThread = SetLoadInfoCallback(nullptr, 0);
        ReleaseKernelThreadData(0);
    });
    worker.join();
    EXPECT_TRUE(started == 1 || started == -1) << started;
    if (h) {
        EXPECT_EQ(decoded, 1);
        EXPECT_EQ(ended, 1);
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(std::vector<uint8_t>(rows + 6 * y, rows + 6 * y + 6), Line(page.get(), y, 6)) << y;
    } else {
        EXPECT_EQ(h, nullptr) << "a refused start hands out no decoder";
        EXPECT_FALSE(page->flags & BF_ALLOCATED);
    }
    EXPECT_EQ(inFallback, nullptr) << "the decoder's description was left in the fallback block";
    EXPECT_EQ(FallbackFileThreadBlock()->loadInfoCallback, nullptr);
    EXPECT_EQ(leftOnThread, nullptr) << "the decoder's end left a callback on the thread";
    FallbackFileThreadBlock()->loadInfoCallback = nullptr;
    FallbackFileThreadBlock()->loadInfoUser = 0;
}

// A row callback that ends its decoder, or hands it another strip, while
// the strip that called it is being decoded. The end freed the decoder
// block under the running strip (which went on in freed memory) after
// forgetting a push load that was still running, and a new first strip let
// go of the rows' bitmap under the running load, which was never ended. Such calls are refused
// with -13 and the page decodes whole; the decoder is ended afterwards.
struct Reentry {
    RawDecoderHandle decoder = nullptr;
    int mode = 0;  // 0 end the decoder, 1 a new first strip, 2 a plain strip
    std::vector<int32_t> answers;
    const uint8_t* bytes = nullptr;
};
int32_t VORN_API ReenterDecoder(uint32_t, ModuleBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, void* user) {
    auto* r = static_cast<Reentry*>(user);
    if (r->mode == 0) {
        r->answers.push_back(EndRawDecoder(r->decoder));
    } else {
        RawStripRecord strip = Strip(r->bytes, 6, 6, 1, r->mode == 1 ? RSF_FIRST | RSF_LAST : 0);
        r->answers.push_back(DecodeRawStrip(r->decoder, &strip));
    }
    return 1;
}

TEST(RawDecoder, ARowCallbackCannotEndOrFeedItsDecoderWhileAStripDecodes) {
    uint8_t rows[6 * 4];
    for (int i = 0; i < 24; ++i) rows[i] = uint8_t(7 + 5 * i);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const LiveCounts before = LiveCounts::Now();
        TestBitmap page;
        Reentry r;
        r.mode = mode;
        r.bytes = rows;
        RawDecoderStart s = Start(page.get(), 156, 6, 4, 8);
        s.rowCallback = &ReenterDecoder;
        s.rowUser = &r;
        ASSERT_EQ(1, StartRawDecoder(&r.decoder, &s));
        RawStripRecord strip = Strip(rows, 24, 6, 4, RSF_FIRST | RSF_LAST);
        EXPECT_EQ(1, DecodeRawStrip(r.decoder, &strip));
        ASSERT_FALSE(r.answers.empty());
        for (int32_t a : r.answers) EXPECT_EQ(-13, a);
        for (int y = 0; y < 4; ++y)
            EXPECT_EQ(std::vector<uint8_t>(rows + 6 * y, rows + 6 * y + 6), Line(page.get(), y, 6)) << y;
        EXPECT_EQ(1, EndRawDecoder(r.decoder)) << "the decoder still runs and ends";
        EXPECT_EQ(-13, EndRawDecoder(r.decoder));
        FreeBitmap(page.get());
        EXPECT_EQ(before, LiveCounts::Now()) << "a push load was left running";
    }
}

// Two decoders on one thread, ended in the order they were started: the
// first end put back the callback from before both while the second still
// ran, so the second decoder's next load was described by that callback
// (and failed, -9), and the second end installed the first decoder's
// description, over a handle already freed, for the thread's later loads.
// Each end now takes its own description out of the thread's chain: the
// other decoder goes on decoding, and the thread ends with the callback it
// had before.
TEST(RawDecoder, DecodersEndedInTheOrderTheyStartedLeaveTheThreadItsOwnCallback) {
    const LoadInfoCallback before = SetLoadInfoCallback(&OtherDescription, 99);
    uint8_t rows[6 * 2];
    for (int i = 0; i < 12; ++i) rows[i] = uint8_t(90 + i);
    for (bool inOrder : {true, false}) {
        SCOPED_TRACE(inOrder ? "first started, first ended" : "last started, first ended");
        TestBitmap pageA, pageB;
        RawDecoderHandle a = nullptr, b = nullptr;
        RawDecoderStart sa = Start(pageA.get(), 156, 6, 2, 8), sb = Start(pageB.get(), 156, 6, 2, 8);
        ASSERT_EQ(1, StartRawDecoder(&a, &sa));
        ASSERT_EQ(1, StartRawDecoder(&b, &sb));
        RawDecoderHandle first = inOrder ? a : b, second = inOrder ? b : a;
        BitmapRecord* secondPage = inOrder ? pageB.get() : pageA.get();
        EXPECT_EQ(1, EndRawDecoder(first));
        RawStripRecord strip = Strip(rows, 12, 6, 2, RSF_FIRST | RSF_LAST);
        EXPECT_EQ(1, DecodeRawStrip(second, &strip)) << "the running decoder lost its description";
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(std::vector<uint8_t>(rows + 6 * y, rows + 6 * y + 6), Line(secondPage, y, 6)) << y;
        EXPECT_EQ(1, EndRawDecoder(second));
        EXPECT_EQ(99u, GetLoadInfoUserData());
        EXPECT_EQ(&OtherDescription, SetLoadInfoCallback(&OtherDescription, 99));
    }
    SetLoadInfoCallback(before, 0);
}

}  // namespace

// Rows that cannot be stored whole in a page kept in a temporary file fail
// the decoding, not a page left unwritten: a file that refuses writes
// (opened read-only) fails the row writes (-5), and the rows of packed tiles,
// read first to keep their neighbours' bits, fail on a file that refuses
// reads (-7) or holds fewer bytes than its lines (an empty file: -7 too).
// The failure comes back from the strip that met it, or from the end of the
// decoder when the load's last rows come there.
TEST(RawDecoder, RowsThatCannotBeStoredWholeFailTheDecoding) {
    struct Row {
        const char* what;
        int32_t placement, bits;
        uint32_t file;
        int32_t rc;
    };
    const Row rows[] = {
        {"following rows, read-only file", RP_FOLLOWING, 8, VORN_OPEN_READ, -5},
        {"own lines, read-only file", 1, 8, VORN_OPEN_READ, -5},
        {"byte tiles, read-only file", RP_TILES, 8, VORN_OPEN_READ, -5},
        {"packed tiles, read-only empty file", RP_TILES, 1, VORN_OPEN_READ, -7},
        {"packed tiles, write-only file", RP_TILES, 1, VORN_OPEN_WRITE | VORN_OPEN_CREATE, -7},
    };
    uint8_t data[6 * 4];
    for (int i = 0; i < 24; ++i) data[i] = uint8_t(0x35 + i);
    for (const Row& r : rows)
        for (const bool endsThere : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.what << (endsThere ? ", ended by EndRawDecoder" : ""));
            TestBitmap page;
            ASSERT_EQ(1, CreateBitmap(page.get(), 164, BMT_DISK, 16, 4, r.bits, CO_BGR, nullptr, 1, nullptr, 0));
            SwappedFile file(page.get(), r.file);
            ASSERT_TRUE(file.Ready());
            RawDecoderHandle h = nullptr;
            RawDecoderStart s = Start(page.get(), 156, r.bits == 1 ? 5 : 6, 4, uint32_t(r.bits));
            s.bitmapStructSize = 0;  // the page as it is
            s.placement = r.placement;
            StartRawDecoder(&h, &s);
            ASSERT_NE(h, nullptr);
            RawStripRecord strip =
                Strip(data, r.bits == 1 ? 4 : 24, r.bits == 1 ? 5 : 6, 4, endsThere ? RSF_FIRST : RSF_FIRST | RSF_LAST);
            strip.firstColumn = r.placement == RP_TILES ? 3 : 0;
            const int32_t decoded = DecodeRawStrip(h, &strip);
            const int32_t ended = EndRawDecoder(h);
            if (endsThere)
                EXPECT_EQ(r.rc, decoded == 1 ? ended : decoded);
            else
                EXPECT_EQ(r.rc, decoded);
            EXPECT_TRUE(decoded != 1 || ended != 1);
        }
}
