// Gray line converters and ConvertToGrayscale.
#include <gtest/gtest.h>

#include <vector>

#include "depth_support.h"
#include "golden_support.h"
#include "tests/support/bitmap.h"
#include "tests/support/fenced_table.h"
#include "tests/support/swapped_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the channels in reading order and stores them in RGBQUAD's order, which starts with blue.
RGBQUAD rgb(uint8_t r, uint8_t g, uint8_t b) { return RGBQUAD{b, g, r, 0}; }

// Packs two samples into three bytes. The even sample puts its low 8 bits in the first byte and
// its top 4 in the low half of the second; the odd one puts its low 4 bits in the high half of the
// second and the rest in the third. {0xFFF, 0x001} becomes FF 1F 00.
Bytes pack12(const std::vector<uint32_t>& v) {
    // An odd count ends in half a byte, which is rounded up; the two further zero bytes keep the
    // buffer longer than the samples need.
    Bytes b((3 * v.size() + 1) / 2 + 2, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        uint8_t* p = &b[3 * (i / 2)];
        if (i & 1) {
            p[1] = uint8_t((p[1] & 0x0F) | ((v[i] & 15) << 4));
            p[2] = uint8_t(v[i] >> 4);
        } else {
            p[0] = uint8_t(v[i]);
            p[1] = uint8_t((p[1] & 0xF0) | (v[i] >> 8));
        }
    }
    return b;
}
// The inverse of pack12. The bytes don't tell where the samples end, so the caller gives the
// count.
std::vector<uint32_t> unpack12(const Bytes& b, size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &b[3 * (i / 2)];
        v.push_back(i & 1 ? (p[1] >> 4) | (p[2] << 4) : p[0] | ((p[1] & 15) << 8));
    }
    return v;
}
// Writes each value as two bytes, low byte first; bits above 16 are dropped. unwords reads them
// back.
Bytes words(const std::vector<uint32_t>& v) {
    Bytes b;
    for (uint32_t x : v) b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8));
    return b;
}
std::vector<uint32_t> unwords(const Bytes& b, size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(b[2 * i] | b[2 * i + 1] << 8);
    return v;
}

TEST(GrayRows, WindowsStretchAndTablesGiveTheirGray) {
    // LUT entry v has gray v & 255 (R = G = B).
    std::vector<RGBQUAD> lut(65536);
    for (uint32_t v = 0; v < lut.size(); ++v) lut[v] = rgb(uint8_t(v), uint8_t(v), uint8_t(v));
    const Bytes s12 = pack12({0xFFF, 0x001, 0x800, 0x0F0, 0x0AB});
    Bytes out(16, 0);
    // The last two arguments are a mask and a shift: the level is (sample >> shift) & mask. With
    // 0xFF and 4 this is the top 8 of the 12 bits, so 0x0AB gives 0x0A.
    Gray12ToGray8Row(5, nullptr, s12.data(), out.data(), 0xFF, 4);
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x80, 0x0F, 0x0A}), Bytes(out.begin(), out.begin() + 5));
    // A mask narrower than the output is scaled so that its largest value reaches the top level:
    // 0x0AB gives 10 under the mask, and 10 * 255 / 15 = 170. 0x800 has no bit inside the window
    // and gives 0.
    Gray12ToGray8Row(5, nullptr, s12.data(), out.data(), 0x0F, 4);  // 4-bit window stretched
    EXPECT_EQ((Bytes{255, 0, 0, 255, 170}), Bytes(out.begin(), out.begin() + 5));
    // With a table the masked sample is an index, and the gray of that entry is the result: 0x800
    // picks an entry whose gray is 0.
    Gray12ToGray8Row(5, lut.data(), s12.data(), out.data(), 0xFFF, 0);
    EXPECT_EQ((Bytes{0xFF, 0x01, 0x00, 0xF0, 0xAB}), Bytes(out.begin(), out.begin() + 5));
    Gray12ToGray16Row(5, nullptr, s12.data(), out.data(), 0xFFF, 0);
    EXPECT_EQ((std::vector<uint32_t>{65535, 16, 0x800 * 65535 / 4095, 0xF0 * 65535 / 4095, 0xAB * 65535 / 4095}),
              unwords(out, 5));
    // The table's 8-bit gray is widened by 257, so sample 1 becomes 257 here, while the call
    // without a table scales it to 16.
    Gray12ToGray16Row(2, lut.data(), s12.data(), out.data(), 0xFFF, 0);
    EXPECT_EQ((std::vector<uint32_t>{65535, 257}), unwords(out, 2));
    Bytes t12 = s12;
    // Source and destination are the same line. The 8-bit level 0x80 becomes 128 * 4095 / 255 =
    // 2055, rounded down.
    Gray12ToGray12Row(5, nullptr, t12.data(), t12.data(), 0xFF, 4);  // in place, stretched
    EXPECT_EQ((std::vector<uint32_t>{4095, 0, 0x80 * 4095 / 255, 0x0F * 4095 / 255, 0x0A * 4095 / 255}),
              unpack12(t12, 5));
    Gray12ToGray12Row(1, lut.data(), s12.data(), out.data(), 0xFFF, 0);
    EXPECT_EQ(4095u, unpack12(out, 1)[0]);

    const Bytes s16 = words({0xFFFF, 0x0010, 0x8000, 0x1234});
    Gray16ToGray8Row(4, nullptr, s16.data(), out.data(), 0xFF, 8);
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x80, 0x12}), Bytes(out.begin(), out.begin() + 4));
    // This window leaves out the top four bits: 0x8000 loses its only set bit and gives 0, and
    // 0x1234 gives 0x23.
    Gray16ToGray8Row(4, nullptr, s16.data(), out.data(), 0xFF, 4);  // bits 4..11
    EXPECT_EQ((Bytes{0xFF, 0x01, 0x00, 0x23}), Bytes(out.begin(), out.begin() + 4));
    Gray16ToGray8Row(4, lut.data(), s16.data(), out.data(), 0xFFFF, 0);
    EXPECT_EQ((Bytes{0xFF, 0x10, 0x00, 0x34}), Bytes(out.begin(), out.begin() + 4));
    Gray16ToGray12Row(4, nullptr, s16.data(), out.data(), 0xFFF, 4);
    EXPECT_EQ((std::vector<uint32_t>{0xFFF, 0x001, 0x800, 0x123}), unpack12(out, 4));
    Gray16ToGray12Row(4, nullptr, s16.data(), out.data(), 0xFF, 8);  // 8 bits stretched to 12
    EXPECT_EQ((std::vector<uint32_t>{4095, 0, 0x80 * 4095 / 255, 0x12 * 4095 / 255}), unpack12(out, 4));
    Gray16ToGray12Row(1, lut.data(), s16.data(), out.data(), 0xFFFF, 0);
    EXPECT_EQ(4095u, unpack12(out, 1)[0]);
    // Twelve window bits stretched to 16: 0x0010 is level 1 in the window and comes out as 65535 /
    // 4095 = 16, rounded down.
    Gray16ToGray16Row(4, nullptr, s16.data(), out.data(), 0xFFF, 4);
    EXPECT_EQ((std::vector<uint32_t>{65535, 16, 0x800 * 65535 / 4095, 0x123 * 65535 / 4095}), unwords(out, 4));
    Gray16ToGray16Row(2, lut.data(), s16.data(), out.data(), 0xFFFF, 0);
    EXPECT_EQ((std::vector<uint32_t>{65535, 16 * 257}), unwords(out, 2));
}

// A window of no bits (mask 0) reads every sample as 0: each converter
// writes level 0 and divides by nothing.
TEST(GrayRows, EmptyMasksGiveLevelZero) {
    const Bytes s12 = pack12({0xFFF, 0x001, 0x800}), s16 = words({0xFFFF, 0x0001, 0x8000});
    using Row = void(VORN_API*)(uint32_t, const RGBQUAD*, const uint8_t*, uint8_t*, uint32_t, uint32_t);
    // The six converters share one signature, so one loop can drive them through a function
    // pointer.
    const struct {
        const char* what;
        Row row;
        bool from16;
        // Three 12-bit pixels fill four and a half bytes; only the four whole ones are compared,
        // since the other half of the fifth belongs to no pixel.
        size_t bytes;  // whole bytes of the three pixels written
    } rows[] = {{"12 to 8", Gray12ToGray8Row, false, 3},   {"12 to 12", Gray12ToGray12Row, false, 4},
                {"12 to 16", Gray12ToGray16Row, false, 6}, {"16 to 8", Gray16ToGray8Row, true, 3},
                {"16 to 12", Gray16ToGray12Row, true, 4},  {"16 to 16", Gray16ToGray16Row, true, 6}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Filled with a value other than 0, so that a zero read back was written by the converter
        // and was not there before.
        Bytes out(8, 0xEE);
        r.row(3, nullptr, r.from16 ? s16.data() : s12.data(), out.data(), 0, 0);
        for (size_t i = 0; i < r.bytes; ++i) EXPECT_EQ(out[i], 0) << i;
    }
}

TEST(GrayRows, WideningWorksInPlace) {
    Bytes b = {0, 1, 128, 255, 0, 0, 0, 0};
    // Source and destination are the same buffer and each pixel doubles in size: writing pixel 0
    // first would destroy the source byte of pixel 1 before it is read.
    Gray8ToGray16Row(b.data(), b.data(), 4);
    EXPECT_EQ((std::vector<uint32_t>{0, 257, 128 * 257, 65535}), unwords(b, 4));
    Bytes c = {0, 1, 128, 255, 0, 0, 7, 0};
    Gray8ToGray12Row(c.data(), c.data(), 4);
    // Gray g becomes g * 16 + g / 17 at 12 bits: 128 gives 2048 + 7 = 2055, and 255 gives 4080 +
    // 15 = 4095.
    EXPECT_EQ((std::vector<uint32_t>{0, 16, 2055, 4095}), unpack12(c, 4));
    // Four 12-bit pixels end at byte 5, so the 7 in byte 6 must survive.
    EXPECT_EQ(7, c[6]);  // beyond the line
    Bytes d = pack12({0xFFF, 0x001, 0x7FF});
    d.resize(8, 0);
    // Here four and a half bytes grow to six in the same buffer, so the order of reading and
    // writing matters again.
    Gray12ToGray16Row(3, nullptr, d.data(), d.data(), 0xFFF, 0);
    EXPECT_EQ((std::vector<uint32_t>{65535, 16, 0x7FF * 65535 / 4095}), unwords(d, 3));
}

// A bitmap in kernel storage filled from lines of bytes.
struct Bitmap : TestBitmap {
    // Uses EXPECT because the fatal ASSERT macros return from the function and can't be used in a
    // constructor. A test therefore goes on even if the set-up failed.
    Bitmap(int32_t w, int32_t h, int32_t bits, uint32_t order, const std::vector<Bytes>& lines) {
        EXPECT_EQ(1, InitBitmapHandle(&r, sizeof r, w, h, bits));
        EXPECT_EQ(1, AllocateBitmap(&r, BMT_CONVENTIONAL));
        // Only depths above 8 bits take the order argument; for palette bitmaps it is ignored and
        // the record keeps what InitBitmapHandle set.
        if (bits > 8) r.colorOrder = order;
        for (int32_t y = 0; y < h; ++y) {
            Bytes line = lines[size_t(y)];
            // Lines may be given shorter or longer than the stored line: they are padded with
            // zeros or cut to bytesPerLine, the length passed to PutBitmapRow.
            line.resize(r.bytesPerLine, 0);
            EXPECT_EQ(int32_t(r.bytesPerLine), PutBitmapRow(&r, line.data(), y, r.bytesPerLine));
        }
    }
    // Returns the whole stored line with its padding, so callers cut it to the pixels they want to
    // compare.
    Bytes line(int32_t y) {
        Bytes b(r.bytesPerLine);
        EXPECT_EQ(int32_t(r.bytesPerLine), GetBitmapRow(&r, b.data(), y, r.bytesPerLine));
        return b;
    }
};

std::vector<int32_t> g_reports;
// The percentage at which recordProgress asks for a stop; -1 matches no report, so nothing is
// stopped.
int32_t g_stopAt = -1;
// Notes each report and returns 1 to go on, or 7 to stop. The 7 is told apart easily from the
// converter's own results, 1 and the negative codes.
int32_t VORN_API recordProgress(int32_t percent, void*) {
    g_reports.push_back(percent);
    return percent == g_stopAt ? 7 : 1;
}

// Installs recordProgress for the length of a scope; the destructor removes it even when an ASSERT
// leaves the test early. The reports and the stop value are globals, so only one hook may be alive
// at a time.
struct ProgressHook {
    ProgressHook(int32_t stopAt = -1) {
        g_reports.clear();
        g_stopAt = stopAt;
        SetStatusCallback(recordProgress, nullptr, nullptr, nullptr);
    }
    ~ProgressHook() { SetStatusCallback(nullptr, nullptr, nullptr, nullptr); }
};

TEST(ConvertToGrayscale, Refusals) {
    EXPECT_EQ(-2, ConvertToGrayscale(nullptr, 8));
    BitmapRecord none{};
    // The record is set up but no storage is allocated, and it gets the same answer as a null
    // pointer.
    ASSERT_EQ(1, InitBitmapHandle(&none, sizeof none, 4, 4, 24));
    EXPECT_EQ(-2, ConvertToGrayscale(&none, 8));
    Bitmap b(4, 2, 24, CO_BGR, {Bytes(12, 9), Bytes(12, 9)});
    // A plain copy of the record that shares b's storage, so one field can be spoilt while b
    // itself stays valid. The same goes for the signed record below.
    BitmapRecord bad = b.r;
    bad.structSize = 100;
    EXPECT_EQ(-789, ConvertToGrayscale(&bad, 8));
    BitmapRecord sign = b.r;
    sign.flags |= BF_SIGNED;
    EXPECT_EQ(-1360, ConvertToGrayscale(&sign, 8));
    // 24 bits has an answer of its own; the other depths tried here, which are no gray depths
    // either, give -13.
    EXPECT_EQ(-27, ConvertToGrayscale(&b.r, 24));
    for (int32_t bits : {0, 4, 10, 13, 15}) EXPECT_EQ(-13, ConvertToGrayscale(&b.r, bits)) << bits;
    // After all these refusals the bitmap still has its first depth.
    EXPECT_EQ(24, b.r.bitsPerPixel);
    // A palette bitmap whose palette cannot be read whole is not a bitmap to
    // convert, and stays as it was.
    Bitmap p(4, 1, 8, CO_RGB, {Bytes{1, 2, 3, 4}});
    ASSERT_GT(p.r.colors, 0u);
    RGBQUAD* const palette = p.r.palette;
    uint8_t* const data = p.r.data;
    // Only the pointer is taken away while colors stays above 0, so the record promises entries
    // that can't be read. The pointer is put back afterwards, and the record is whole again for
    // the checks that follow.
    p.r.palette = nullptr;
    EXPECT_EQ(-2, ConvertToGrayscale(&p.r, 8));
    EXPECT_EQ(-2, ConvertToGrayscale(&p.r, 16));
    p.r.palette = palette;
    EXPECT_EQ(8, p.r.bitsPerPixel);
    // The same data pointer shows that no new storage took the place of the old.
    EXPECT_EQ(data, p.r.data);
    const Bytes kept = p.line(0);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(kept.begin(), kept.begin() + 4));
}

TEST(ConvertToGrayscale, FullWindowGrayIsLeftAloneAndNarrowWindowsConvert) {
    Bitmap b(2, 1, 16, CO_GRAY, {words({0x1234, 0xFFFF})});
    uint8_t* data = b.r.data;
    {
        ProgressHook hook;
        EXPECT_EQ(1, ConvertToGrayscale(&b.r, 16));
        // Even with nothing to convert, the start and the end are both reported.
        EXPECT_EQ((std::vector<int32_t>{0, 100}), g_reports);
    }
    EXPECT_EQ(data, b.r.data);
    // With nothing to do, a stop at the first report ends the reports there
    // and the answer is still 1; a stop at 100 is not heard.
    for (const int32_t stopAt : {0, 100}) {
        ProgressHook hook(stopAt);
        EXPECT_EQ(1, ConvertToGrayscale(&b.r, 16)) << stopAt;
        const std::vector<int32_t> want = stopAt == 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 100};
        EXPECT_EQ(want, g_reports) << stopAt;
    }
    EXPECT_EQ(data, b.r.data);
    // The window is now bits 4 to 15, so the call has work to do: 0x1234 is level 0x123 = 291 of
    // 4095 and becomes 291 * 65535 / 4095 = 4657. The record then names the full window, 0 to 15.
    b.r.lowBit = 4;
    ASSERT_EQ(1, ConvertToGrayscale(&b.r, 16));
    EXPECT_EQ(0, b.r.lowBit);
    EXPECT_EQ(15, b.r.highBit);
    EXPECT_EQ((std::vector<uint32_t>{0x123 * 65535 / 4095, 65535}), unwords(b.line(0), 2));

    // The window is bits 0 to 11 and its top 8 bits are kept: 0x0AB0 gives 0xAB. In 0xF00F the
    // upper F lies outside the window and the lower one is shifted out, which leaves 0.
    Bitmap w(2, 1, 16, CO_GRAY, {words({0x0AB0, 0xF00F})});
    w.r.lowBit = 0;
    w.r.highBit = 11;
    ASSERT_EQ(1, ConvertToGrayscale(&w.r, 8));
    EXPECT_EQ(8, w.r.bitsPerPixel);
    const Bytes wl = w.line(0);
    EXPECT_EQ((Bytes{0xAB, 0x00}), Bytes(wl.begin(), wl.begin() + 2));
}

TEST(ConvertToGrayscale, DepthsAndOrders) {
    Bitmap g12(2, 1, 12, CO_GRAY, {pack12({4095, 1})});
    ASSERT_EQ(1, ConvertToGrayscale(&g12.r, 16));
    EXPECT_EQ(CO_GRAY, g12.r.colorOrder);
    EXPECT_EQ((std::vector<uint32_t>{65535, 16}), unwords(g12.line(0), 2));

    Bitmap p8(3, 1, 8, CO_RGB, {Bytes{255, 128, 1}});
    // With the gray palette each index is its own level, so 255, 128 and 1 widen to 4095, 2055 and
    // 16.
    ASSERT_EQ(1, SetGrayPalette(&p8.r));
    ASSERT_EQ(1, ConvertToGrayscale(&p8.r, 12));
    EXPECT_EQ((std::vector<uint32_t>{4095, 2055, 16}), unpack12(p8.line(0), 3));

    // 48 bits: the high byte of the 16-bit gray.
    const uint32_t r = 0x1280, g = 0x80FF, bl = 0xFF01;
    Bitmap d48(1, 1, 48, CO_RGB, {words({r, g, bl})});
    ASSERT_EQ(1, ConvertToGrayscale(&d48.r, 8));
    // The weighting must come before the narrowing: the 16-bit gray is 29984, whose high byte is
    // 117, while weighting the high bytes 0x12, 0x80 and 0xFF alone would give 116.
    EXPECT_EQ(((2 * r + 5 * g + bl + 4) >> 3) >> 8, d48.line(0)[0]);
    // An 8-bit result carries a palette of 256 entries in which entry i is gray i; entry 77 is
    // taken as a sample.
    EXPECT_EQ(256u, d48.r.colors);
    RGBQUAD e[256];
    ASSERT_EQ(256u, GetBitmapPaletteEntries(&d48.r, 0, 256, e));
    EXPECT_TRUE(e[77].rgbRed == 77 && e[77].rgbGreen == 77 && e[77].rgbBlue == 77);

    // Order 5 is brought back to BGR first: (5, 23, 133) is BGR (1, 0, 254).
    Bitmap o5(1, 1, 24, CO_ORDER5, {Bytes{5, 23, 133}});
    ASSERT_EQ(1, ConvertToGrayscale(&o5.r, 8));
    // 508 + 0 + 1 + 4 = 513, and 513 >> 3 = 64.
    EXPECT_EQ((2 * 254 + 0 + 1 + 4) >> 3, o5.line(0)[0]);

    // 5-5-5 in order 1 and a 3-bit palette bitmap.
    Bitmap c16(1, 1, 16, CO_BGR, {words({0x7C00})});
    ASSERT_EQ(1, ConvertToGrayscale(&c16.r, 16));
    // 0x7C00 is full red in 5-5-5. Its 31 counts as 255, so the gray is (510 + 4) >> 3 = 64,
    // widened to 16 bits by 257.
    EXPECT_EQ(64u * 257, unwords(c16.line(0), 1)[0]);
    Bitmap p3(3, 1, 3, CO_RGB, {Bytes{0xA7, 0x80}});  // indices 5, 1, 7 of the fixed palette
    ASSERT_EQ(1, SetFixedPalette(&p3.r));
    ASSERT_EQ(1, ConvertToGrayscale(&p3.r, 8));
    const Bytes l = p3.line(0);
    EXPECT_EQ((Bytes{96, 32, 255}), Bytes(l.begin(), l.begin() + 3));
}

// 12-bit samples are gray whatever colour order the record names: a record
// made with order 0 or 1 turns gray as the same samples in order 2 do.
TEST(ConvertToGrayscale, TwelveBitSamplesAreGrayInEveryOrder) {
    const std::vector<uint32_t> v = {4095, 1, 0x800, 0x123, 0xFF0};
    for (const uint32_t order : {uint32_t(CO_RGB), uint32_t(CO_BGR)}) {
        for (const int32_t bits : {8, 12, 16}) {
            SCOPED_TRACE(testing::Message() << "order " << order << ", to " << bits << " bits");
            Bitmap b(5, 1, 12, order, {pack12(v)});
            // Makes sure the record really names the colour order under test; otherwise the case
            // would prove nothing.
            ASSERT_EQ(b.r.colorOrder, order);
            ASSERT_EQ(1, ConvertToGrayscale(&b.r, bits));
            ASSERT_EQ(b.r.bitsPerPixel, bits);
            const Bytes l = b.line(0);
            std::vector<uint32_t> got, want;
            for (size_t i = 0; i < v.size(); ++i) {
                // The expected levels come straight from the samples: 0x123 is 0x12 at 8 bits,
                // stays 0x123 at 12, and is scaled by 65535 / 4095 to 4657 at 16.
                if (bits == 8) got.push_back(l[i]), want.push_back(v[i] >> 4);
                if (bits == 16) want.push_back(v[i] * 65535 / 4095);
                if (bits == 12) want.push_back(v[i]);
            }
            if (bits == 12) got = unpack12(l, v.size());
            if (bits == 16) got = unwords(l, v.size());
            EXPECT_EQ(want, got);
        }
    }
}

// Lines end in zero padding: the work buffers hold source bytes or earlier
// lines past the new pixels (three 24-bit pixels widened to 12-bit gray fill
// four and a half of eight bytes).
TEST(ConvertToGrayscale, LinesEndInClearPadding) {
    for (int32_t bits : {8, 12, 16}) {
        // Three 24-bit pixels fill 9 of the 12 bytes, and the source padding is set as well, so
        // any source byte left behind in the new line is not zero.
        Bitmap b(3, 2, 24, CO_RGB, {Bytes(12, 0xFF), Bytes(12, 0xEE)});
        ASSERT_EQ(1, ConvertToGrayscale(&b.r, bits));
        for (int32_t y = 0; y < 2; ++y) {
            const Bytes l = b.line(y);
            const size_t used = bits == 8 ? 3 : bits == 12 ? 5 : 6;
            for (size_t i = used; i < l.size(); ++i) EXPECT_EQ(0, l[i]) << bits << " line " << y << " byte " << i;
            if (bits == 12) {
                // The third 12-bit pixel ends in the low half of byte 4; the high half is already
                // padding and is checked by itself, as the loop above starts at byte 5.
                EXPECT_EQ(0, l[4] >> 4) << "line " << y;
            }
        }
    }
}

// Gray bitmaps whose lookup table has fewer entries than their samples can
// take: a sample past the table takes its last entry.
TEST(ConvertToGrayscale, ShortLookupTablesEndAtTheirLastEntry) {
    // low and high are the record's window, where -1 stands for the whole sample; entries is the
    // length of the table, and the samples lie on both sides of its end.
    struct Case {
        int32_t bits, low, high;
        uint32_t entries;
        std::vector<uint32_t> samples;
    };
    const Case cases[] = {
        {16, -1, -1, 16, {0, 5, 15, 16, 0x8000, 0xFFFF}},
        {16, 0, 11, 256, {0x0FF, 0x100, 0xFFF, 0xF0FF}},
        {16, 4, 15, 4000, {0x0000, 0xF9F0, 0xFA00, 0xFFFF}},
        {12, -1, -1, 100, {0, 99, 100, 0xFFF}},
        {12, 0, 11, 1, {0, 1, 0x800}},
    };
    for (const Case& c : cases)
        for (int32_t to : {8, 12, 16}) {
            SCOPED_TRACE(testing::Message() << c.bits << "-bit window " << c.low << ".." << c.high << ", " << c.entries
                                            << " entries, to " << to);
            FencedTable fence(c.entries);
            for (uint32_t v = 0; v < c.entries; ++v)
                fence.table[v] = rgb(uint8_t(v * 7 + 1), uint8_t(255 - v * 3), uint8_t(v >> 3));
            const uint32_t n = uint32_t(c.samples.size());
            Bitmap b(int32_t(n), 1, c.bits, CO_GRAY, {c.bits == 16 ? words(c.samples) : pack12(c.samples)});
            b.r.lowBit = c.low;
            b.r.highBit = c.high;
            fence.attach(b.r);
            ASSERT_EQ(1, ConvertToGrayscale(&b.r, to));
            const uint32_t low = c.low < 0 ? 0 : uint32_t(c.low);
            const uint32_t high = c.high < 0 ? uint32_t(c.bits) - 1 : uint32_t(c.high);
            const Bytes got = b.line(0);
            // At 8 bits the pixel bytes are taken as levels directly, without going through the
            // palette.
            const std::vector<uint32_t> levels = to == 8    ? std::vector<uint32_t>(got.begin(), got.begin() + n)
                                                 : to == 12 ? unpack12(got, n)
                                                            : unwords(got, n);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t v = (c.samples[i] >> low) & ((1u << (high - low + 1)) - 1);
                // The window is applied first and the limit second. In the case with 4000 entries,
                // 0xF9F0 gives index 3999, the last entry, and 0xFA00 gives 4000, which is brought
                // back to 3999.
                if (v >= c.entries) v = c.entries - 1;
                const RGBQUAD& e = fence.table[v];
                const uint32_t g = (2 * e.rgbRed + 5 * e.rgbGreen + e.rgbBlue + 4) >> 3;
                // With 16 entries, sample 16 takes entry 15, which is (106, 210, 1): gray (212 +
                // 1050 + 1 + 4) >> 3 = 158. The three depths then expect 158, 2537 and 40606.
                const uint32_t want = to == 8 ? g : to == 12 ? g * 16 + g / 17 : g * 257;
                EXPECT_EQ(want, levels[i]) << "sample " << c.samples[i];
            }
        }
    // A table without entries maps nothing: the samples convert as without one.
    for (int32_t to : {8, 12, 16}) {
        FencedTable fence(0);
        const std::vector<uint32_t> samples = {0x0000, 0x1234, 0xFFFF};
        Bitmap b(3, 1, 16, CO_GRAY, {words(samples)});
        fence.attach(b.r);
        ASSERT_EQ(1, ConvertToGrayscale(&b.r, to)) << to;
        const Bytes got = b.line(0);
        const std::vector<uint32_t> levels = to == 8    ? std::vector<uint32_t>(got.begin(), got.begin() + 3)
                                             : to == 12 ? unpack12(got, 3)
                                                        : unwords(got, 3);
        // Without a usable table the top bits are kept: 0x1234 gives 0x12, 0x123 and 0x1234.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(samples[i] >> (16 - to), levels[i]) << to;
    }
}

TEST(ConvertToGrayscale, StoppedByTheStatusCallback) {
    // Four lines make the reports go up in steps of 25, so the stop at 50 falls in the middle of
    // the conversion.
    std::vector<Bytes> lines(4, Bytes{10, 20, 30});
    Bitmap b(1, 4, 24, CO_RGB, lines);
    {
        ProgressHook hook(50);
        // The callback's own value is the result of the call. The bitmap must then be as it was,
        // down to its last line.
        EXPECT_EQ(7, ConvertToGrayscale(&b.r, 8));
        EXPECT_EQ((std::vector<int32_t>{0, 25, 50}), g_reports);
    }
    EXPECT_EQ(24, b.r.bitsPerPixel);
    const Bytes l = b.line(3);
    EXPECT_EQ((Bytes{10, 20, 30}), Bytes(l.begin(), l.begin() + 3));
}

// Storage taken over from a freed bitmap keeps that bitmap's bytes until the
// conversion writes them: with every byte of it set, the gray bitmap still
// has every byte of the model, padding included, whether its lines go
// straight from page to page (colour and 16-bit gray to 8 bits) or through
// the work lines (to 16 bits).
TEST(ConvertToGrayscale, OntoAKeptMappingEveryByteIsWritten) {
    // w and h are the size in pixels. The gray bitmaps come to a little over 4 MiB each: 2051
    // pixels at 8 bits make lines of 2052 bytes, and 2050 of them are 4206600 bytes.
    struct Case {
        int32_t bits;
        uint32_t order;
        int32_t to, w, h;  // each gray bitmap large enough to be kept
    };
    golden::Rng rng(31);
    for (const Case& c : {Case{24, CO_RGB, 8, 2051, 2050}, Case{32, CO_BGR, 8, 2051, 2050},
                          Case{16, CO_GRAY, 8, 2053, 2049}, Case{24, CO_BGR, 16, 1449, 1451}}) {
        SCOPED_TRACE(testing::Message() << c.bits << "/" << c.order << " to " << c.to);
        std::vector<Bytes> lines;
        const uint32_t used = uint32_t(c.w) * uint32_t(c.bits) / 8;
        for (int32_t y = 0; y < c.h; ++y) lines.push_back(rng.fill(used));
        Bitmap b(c.w, c.h, c.bits, c.order, lines);
        Bytes want;
        // Lines are rounded up to whole 32-bit units: 1449 pixels of 16 bits are 2898 bytes in a
        // line of 2900. The two bytes left over stay 0 in the model, so the padding is compared as
        // well.
        const uint32_t outLine = ((uint32_t(c.w) * uint32_t(c.to) + 31) / 32) * 4;
        for (const Bytes& l : lines) {
            Bytes o(outLine, 0);
            for (uint32_t x = 0; x < uint32_t(c.w); ++x) {
                if (c.bits == 16) {
                    // 16-bit gray narrows to its high byte, which is the second one in memory.
                    o[x] = l[2 * x + 1];
                    continue;
                }
                const uint8_t* p = &l[x * uint32_t(c.bits) / 8];
                const uint32_t r = c.order == CO_RGB ? p[0] : p[2], g = p[1], bl = c.order == CO_RGB ? p[2] : p[0];
                const uint32_t level = (2 * r + 5 * g + bl + 4) >> 3;
                if (c.to == 8) {
                    o[x] = uint8_t(level);
                } else {
                    // Widening by 257 puts the same level in both bytes.
                    o[2 * x] = uint8_t(level);
                    o[2 * x + 1] = uint8_t(level);
                }
            }
            want.insert(want.end(), o.begin(), o.end());
        }
        // Two fill values are used because a byte the conversion skips could equal the model by
        // chance under one of them, but not under both.
        for (uint8_t value : {uint8_t(0xA5), uint8_t(0xFF)}) {
            // Made before the dirty bitmap is freed, so that the kept mapping is still free for
            // the conversion and isn't used up by this source.
            Bitmap copy(c.w, c.h, c.bits, c.order, lines);
            uint8_t* kept = nullptr;
            {
                TestBitmap dirty;
                ASSERT_EQ(1, InitBitmapHandle(dirty.get(), 164, c.w, c.h, c.to));
                ASSERT_EQ(1, AllocateBitmap(dirty.get(), BMT_CONVENTIONAL));
                memset(dirty->data, value, dirty->dataSize);
                // The address is noted before the closing brace frees the bitmap; from then on it
                // is only compared, not read through.
                kept = dirty->data;
            }
            ASSERT_EQ(1, ConvertToGrayscale(&copy.r, c.to));
            // Without this the test could pass for the wrong reason: in other storage the fill
            // value would not be there to show a byte that was missed.
            EXPECT_EQ(kept, copy.r.data) << "the gray bitmap takes the kept mapping";
            Bytes got;
            for (int32_t y = 0; y < c.h; ++y) {
                const Bytes l = copy.line(y);
                got.insert(got.end(), l.begin(), l.end());
            }
            EXPECT_TRUE(got == want);
        }
    }
}

}  // namespace

namespace {

TEST(GrayWindow, NormalisesTheRecordAndKeepsTheTopBits) {
    BitmapRecord r{};
    r.structSize = sizeof r;
    r.bitsPerPixel = 16;
    r.lowBit = -1;
    r.highBit = -1;
    uint32_t mask = 0, shift = 0;
    // The whole 16-bit sample is the window and 8 bits are asked for, so the shift is 16 - 8 = 8.
    // The -1 limits are written back to the record as 0 and 15.
    GetGrayWindowBits(&r, 8, &mask, &shift);
    EXPECT_EQ(0, r.lowBit);
    EXPECT_EQ(15, r.highBit);
    EXPECT_EQ(0xFFu, mask);
    EXPECT_EQ(8u, shift);
    r.lowBit = 2;
    r.highBit = 5;
    // Bits 2 to 5 are four bits, fewer than the 8 asked for: the whole window is taken, with the
    // shift at its low end, and the mask stays at 0xF.
    GetGrayWindowBits(&r, 8, &mask, &shift);
    EXPECT_EQ(0xFu, mask);
    EXPECT_EQ(2u, shift);
}

TEST(GrayWindow, EmptyRecordWindowsConvertWithoutFaulting) {
    // A gray record whose low bit lies above its high bit: what it yields is
    // open, but every call that reads the window runs to its end.
    const struct { int32_t bits, low, high; } windows[] = {{16, 9, 8}, {16, 12, 3}, {12, 5, 4}};
    for (const auto& w : windows) {
        auto make = [&](Bitmap& b) {
            b.r.lowBit = w.low;
            b.r.highBit = w.high;
        };
        const Bytes line = w.bits == 16 ? words({0x1234, 0xFFFF, 0x0F0F}) : pack12({0x123, 0xFFF, 0x0F0});
        for (int32_t to : {8, 12, 16}) {
            Bitmap b(3, 2, w.bits, CO_GRAY, {line, line});
            make(b);
            // Only the return value is checked, as the pixels are left open.
            EXPECT_EQ(1, ConvertToGrayscale(&b.r, to)) << w.bits << " to " << to;
        }
        const struct {
            int32_t bits;
            uint32_t flags;
        } depths[] = {{24, 4}, {48, 4}, {16, 0x84}, {8, 2}, {4, 1 | (DM_FLOYD_STEINBERG << 16)}, {1, 1}};
        for (const auto& d : depths) {
            Bitmap b(3, 2, w.bits, CO_GRAY, {line, line});
            // Source and destination are the same record, so each depth starts from a new bitmap.
            make(b);
            EXPECT_EQ(1,
                      ChangeBitmapDepth(&b.r, &b.r, sizeof b.r, d.bits, d.flags, nullptr, nullptr, 0, nullptr, nullptr))
                << w.bits << " to " << d.bits;
        }
        for (uint32_t method : {DM_NEAREST, DM_BAYER, DM_FLOYD_STEINBERG}) {
            Bitmap b(3, 1, w.bits, CO_GRAY, {line});
            make(b);
            b.r.ditheringMethod = method;
            // The bitmap supplies only the record with its window; the samples go to DitherRow
            // from src. Three pixels of 2 bits fit in the first byte of dest.
            ASSERT_EQ(1, CreateDitherState(&b.r, nullptr, 4, 2, nullptr));
            Bytes src = line, dest(4, 0);
            src.resize(16, 0);
            EXPECT_EQ(1, DitherRow(&b.r, src.data(), dest.data())) << w.bits << " method " << method;
            // The dither state hangs on the record, so it is freed in each round before the next
            // bitmap is made.
            FreeDitherState(&b.r);
        }
    }
}

}  // namespace

// Every palette and colour depth and order, from every storage kind made
// without a codec, to 8, 12 and 16 bits: each pixel is the gray level of its
// colour, (2R + 5G + B + 4) >> 3 on 8-bit channels widened to 12 and 16
// bits, or on the 16-bit channels of 48- and 64-bit sources narrowed; the
// orientation and resolution stay.
TEST(ConvertToGrayscale, EveryDepthFromEveryStorageKindAgainstTheGrayModel) {
    const int32_t w = 13, h = 5;
    for (const depth::ModelSource& s : depth::kModelSources) {
        const uint32_t colours = s.bits == 1 ? 2 : 4;
        // which keeps the colour number of each pixel for the expected gray, and stored holds the
        // same pixel as the raw value of the source format.
        std::vector<uint32_t> which;
        std::vector<uint64_t> stored;
        for (int32_t i = 0; i < w * h; ++i) {
            which.push_back(uint32_t(i * 7 + i / w) % colours);
            stored.push_back(depth::storedFour(s.bits, s.order, which.back()));
        }
        for (int32_t bits : {8, 12, 16})
            for (int kind = 0; kind < depth::kStoreKinds; ++kind)
                for (int budget = 0; budget < 3; ++budget) {
                    // Run-length storage is tried with 1-bit sources only.
                    if (kind == depth::kRunLength && s.bits != 1) continue;
                    SCOPED_TRACE(testing::Message() << s.bits << " bits order " << s.order << " to " << bits << ", "
                                                    << depth::kStoreNames[kind] << ", budget " << budget);
                    TestBitmap b;
                    ASSERT_EQ(depth::makeStored(b.get(), w, h, s.bits, s.order, kind, stored), 1);
                    if (s.bits <= 8) {
                        ASSERT_EQ(SetBitmapPalette(b.get(), depth::kFour, colours), 1);
                    }
                    // Values that are easy to recognise, with two different resolutions so that an
                    // exchange of x and y would show.
                    b->orientation = 6;
                    b->xResolution = 300;
                    b->yResolution = 75;
                    // The new record under the default budget, or in tiles of
                    // two lines (in memory, or on disk read through their files).
                    int32_t reserve, ceiling, tile, tiles, view;
                    // The thresholds are settings of the whole process, so the present ones are
                    // read here and put back after the conversion.
                    GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
                    if (budget) {
                        // The tile size is two lines of the result: 13 pixels at 12 bits are 156
                        // bits, rounded up to 20 bytes, so a tile is 40 bytes.
                        ASSERT_EQ(1, SetMemoryThresholds(0, 0, 2 * ((w * bits + 31) / 32 * 4), budget == 1 ? -100 : 0,
                                                         budget == 1 ? 1 : 0, 31));
                    }
                    // The result is kept and checked only after the thresholds are restored; an
                    // ASSERT at the call itself would leave the small budget to the tests that
                    // follow.
                    const int32_t converted = ConvertToGrayscale(b.get(), bits);
                    SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
                    ASSERT_EQ(converted, 1);
                    ASSERT_EQ(b->bitsPerPixel, bits);
                    uint32_t storedKind = 0;
                    ASSERT_EQ(1,
                              GetBitmapMemoryInfo(b.get(), &storedKind, nullptr, nullptr, nullptr, nullptr, nullptr));
                    // A disk source gives a disk result under every budget. The other kinds give
                    // tiles under a small budget and conventional storage under the default one.
                    EXPECT_EQ(storedKind, kind == depth::kDiskStore ? uint32_t(BMT_DISK)
                                          : budget                  ? uint32_t(BMT_TILES)
                                                                    : uint32_t(BMT_CONVENTIONAL));
                    EXPECT_EQ(b->orientation, 6u);
                    EXPECT_EQ(b->xResolution, 300);
                    EXPECT_EQ(b->yResolution, 75);
                    const model::Image got = model::Read(b.get());
                    RGBQUAD ramp[256];
                    if (bits == 8) {
                        ASSERT_EQ(GetBitmapPaletteEntries(b.get(), 0, 256, ramp), 256u);
                    }
                    for (int32_t i = 0; i < w * h; ++i) {
                        const RGBQUAD& q = depth::kFour[which[i]];
                        uint64_t want;
                        if (s.bits >= 48) {
                            // Deep sources are weighted on 16-bit channels and narrowed
                            // afterwards, so they differ from 8-bit ones at 12 bits: pure red
                            // gives 16384 >> 4 = 1024 here, but 64 * 16 + 64 / 17 = 1027 below.
                            const uint32_t g16 =
                                (2u * q.rgbRed * 257 + 5u * q.rgbGreen * 257 + q.rgbBlue * 257 + 4) >> 3;
                            want = bits == 8 ? g16 >> 8 : bits == 12 ? g16 >> 4 : g16;
                        } else {
                            const uint32_t g = depth::grayOfFour(which[i]);
                            want = bits == 8 ? g : bits == 12 ? g * 16 + g / 17 : g * 257;
                        }
                        // An 8-bit pixel is an index, so its level is read through the palette of
                        // the result; at 12 and 16 bits the pixel is the level itself.
                        const uint64_t level = bits == 8 ? ramp[got.px[size_t(i)] & 255].rgbRed : got.px[size_t(i)];
                        ASSERT_EQ(level, want) << "pixel " << i;
                    }
                }
    }
}

// Lines that cannot be read whole end the conversion: a bitmap in a
// temporary file whose file fails (-7) or holds fewer bytes than its lines
// (an empty file: a short read, -7 too) keeps its depth and its storage, and
// no gray bitmap is made of bytes that were never read.
TEST(ConvertToGrayscale, LinesThatCannotBeReadKeepTheBitmap) {
    for (const bool writeOnly : {true, false})
        for (const int32_t sbits : {24, 8})
            for (const int32_t bits : {8, 16}) {
                SCOPED_TRACE(testing::Message()
                             << (writeOnly ? "write-only file, " : "empty file, ") << sbits << " bits to " << bits);
                TestBitmap b;
                ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 7, 4, sbits, sbits == 24 ? CO_BGR : CO_RGB, nullptr, 4,
                                       nullptr, 0),
                          1);
                if (sbits == 8) {
                    // RGBQUAD starts with blue, so these entries are red and green.
                    const RGBQUAD two[2] = {{0, 0, 255, 0}, {0, 255, 0, 0}};
                    ASSERT_EQ(SetBitmapPalette(b.get(), two, 2), 1);
                }
                // Puts another file behind the bitmap: one opened only for writing, where reading
                // fails, or one opened for reading that holds no bytes.
                SwappedFile file(b.get(), writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
                ASSERT_TRUE(file.Ready());
                EXPECT_EQ(ConvertToGrayscale(b.get(), bits), -7);
                EXPECT_EQ(b->bitsPerPixel, sbits);
                // The record still points at the swapped file, so the failed call neither closed
                // over it with new storage nor changed the kind of storage.
                EXPECT_EQ(b->storageHandle, uint32_t(file.handle));
                EXPECT_TRUE(b->flags & BF_DISK);
            }
}
