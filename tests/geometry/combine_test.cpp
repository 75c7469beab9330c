// Combining: byte and arithmetic operations against numpy, the flag
// reduction, clipping, orientations, a bitmap combined into itself, and
// failing line transfers.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/kernel_hooks.h"
#include "tests/support/pixel_model.h"
#include "status_recorder.h"
#include "references.h"
#include "tests/support/swapped_file.h"
#include "storage_kinds.h"

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using model::Bitmap;
using model::Image;

uint32_t TightBytes(int32_t w, int32_t bits) { return (uint32_t)((w * bits + 7) / 8); }

// A bitmap of tight rows (as numpy packs them).
int32_t FromRows(BitmapRecord* b, const uint8_t* rows, int32_t w, int32_t h, int32_t bits, uint32_t order, int32_t low,
                 int32_t high, uint32_t type) {
    int32_t r = InitBitmapHandle(b, 164, w, h, bits);
    if (r != 1) return r;
    if (bits > 8) b->colorOrder = order;
    if (low >= 0) b->lowBit = low;
    if (high >= 0) b->highBit = high;
    if ((r = AllocateBitmap(b, type)) != 1) return r;
    if (bits <= 8 && (r = SetGrayPalette(b)) != 1) return r;
    b->orientation = 1;
    std::vector<uint8_t> line(b->bytesPerLine, 0);
    for (int32_t y = 0; y < h; ++y) {
        memcpy(line.data(), rows + (size_t)y * TightBytes(w, bits), TightBytes(w, bits));
        if (PutBitmapRow(b, line.data(), y, b->bytesPerLine) != (int32_t)b->bytesPerLine) return -5;
    }
    return 1;
}

Image Rows(const uint8_t* rows, int32_t w, int32_t h, int32_t bits) {
    Image im;
    im.w = w;
    im.h = h;
    im.bits = bits;
    im.px.resize((size_t)w * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            im.at(x, y) = model::Get(rows + (size_t)y * TightBytes(w, bits), (uint32_t)x, bits);
    return im;
}

}  // namespace

// Every case numpy computed: byte operations on packed pixels at odd bit
// offsets, arithmetic on samples of every kind, products of 16-bit samples,
// inverted gray values above the window's maximum. In memory and on disk.
TEST(CombineBitmap, AgreesWithNumpy) {
    const std::vector<uint8_t> data = refs::Load("combine.raw");
    ASSERT_GE(data.size(), 8u);
    refs::Reader rd{data};
    ASSERT_EQ(memcmp(rd.Bytes(4), "CMB1", 4), 0);
    const uint32_t count = rd.U32();
    ASSERT_GT(count, 300u);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t bits = rd.I32();
        const uint32_t order = rd.U32(), flags = rd.U32();
        const int32_t low = rd.I32(), high = rd.I32();
        const int32_t dw = rd.I32(), dh = rd.I32(), sw = rd.I32(), sh = rd.I32();
        const int32_t x = rd.I32(), y = rd.I32(), w = rd.I32(), h = rd.I32(), sx = rd.I32(), sy = rd.I32();
        const uint8_t* drows = rd.Bytes((size_t)dh * TightBytes(dw, bits));
        const uint8_t* srows = rd.Bytes((size_t)sh * TightBytes(sw, bits));
        const uint8_t* want = rd.Bytes((size_t)dh * TightBytes(dw, bits));
        ASSERT_NE(want, nullptr) << "case " << i;
        for (uint32_t dtype : {1u, 128u}) {
            SCOPED_TRACE(testing::Message() << "case " << i << ": bits " << bits << " order " << order << " flags 0x"
                                            << std::hex << flags << std::dec << " type " << dtype);
            Bitmap d, s;
            ASSERT_EQ(FromRows(&d.r, drows, dw, dh, bits, order, low, high, dtype), 1);
            ASSERT_EQ(FromRows(&s.r, srows, sw, sh, bits, order, low, high, dtype), 1);
            ASSERT_EQ(CombineBitmap(&d.r, x, y, w, h, &s.r, sx, sy, flags), 1);
            const Image got = model::Read(&d.r), expected = Rows(want, dw, dh, bits);
            for (int32_t yy = 0; yy < dh; ++yy)
                for (int32_t xx = 0; xx < dw; ++xx)
                    ASSERT_EQ(got.at(xx, yy), expected.at(xx, yy)) << "pixel " << xx << " " << yy;
        }
    }
}

TEST(CombineFlags, ReductionAndRefusal) {
    struct {
        uint32_t flags;
        int32_t oneBit;
        uint32_t code;
    } cases[] = {
        {0x0030, 0, COP_BYTE_MODE | COP_NEEDS_SOURCE | 12},                   // destination ones AND source: a copy
        {0x0120, 0, COP_BYTE_MODE | COP_NEEDS_SOURCE | 12},                   // destination zeros OR source: a copy
        {0x0302, 0, COP_BYTE_MODE | COP_NEEDS_DEST | 10},                     // add nothing: unchanged
        {0x0300, 0, COP_NEEDS_SOURCE | COP_NEEDS_DEST | 16},                  // saturating add
        {0x0300, 1, COP_BYTE_MODE | COP_NEEDS_SOURCE | COP_NEEDS_DEST | 14},  // on 1 bit: OR
        {0x2000, 0, COP_BYTE_MODE | 0},
        {0x3000, 0, COP_BYTE_MODE | 15},
        {0x0700, 0, COP_NEEDS_SOURCE | COP_NEEDS_DEST | 20},  // a division stays arithmetic
        {0x0720, 0, COP_BYTE_MODE | 0},                       // ... unless an operand makes it constant
        {0x0902, 0, COP_BYTE_MODE | COP_NEEDS_DEST | 10},     // average with zeros reduces to nothing
        {0x1511, 0, COP_NEEDS_SOURCE | COP_NEEDS_DEST | 18 | COP_INVERT_SOURCE | COP_INVERT_DEST | COP_INVERT_RESULT},
        {0x1200, 0, COP_BYTE_MODE | COP_NEEDS_SOURCE | COP_NEEDS_DEST | 9},  // XOR, result inverted
        {0x0213, 0, COP_BYTE_MODE | COP_NEEDS_DEST | 10},  // ones XOR inverted destination: the destination
    };
    for (auto& c : cases) EXPECT_EQ(DecodeCombineFlags(c.flags, c.oneBit), c.code) << std::hex << c.flags;
    for (uint32_t bad : {0x40u, 0xC00u, 0x10000u, 0x4000u, 0x4u})
        EXPECT_EQ(CheckCombineFlags(bad), 0) << std::hex << bad;
    EXPECT_EQ(CheckCombineFlags(0x3B33), 1);
    Bitmap d, s;
    ASSERT_EQ(model::Make(&d.r, model::Pattern(8, 4, 8), 1), 1);
    ASSERT_EQ(model::Make(&s.r, model::Pattern(8, 4, 8), 1), 1);
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &s.r, 0, 0, 0xC00), -13);
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, nullptr, 0, 0, 0x120), -13);
    EXPECT_EQ(CombineBitmap(nullptr, 0, 0, 8, 4, &s.r, 0, 0, 0x120), -13);
    s.r.structSize = 100;
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &s.r, 0, 0, 0x120), -789);
    s.r.structSize = 164;
    Bitmap other;
    ASSERT_EQ(model::Make(&other.r, model::Pattern(8, 4, 24), 1), 1);
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &other.r, 0, 0, 0x120), -13);  // another depth
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &other.r, 0, 0, 0x2000), 1);   // not read at all
    // Another colour order at the same depth.
    Bitmap gray, colour;
    ASSERT_EQ(kinds::Make(&gray.r, model::Pattern(8, 4, 16), 1, kinds::kPlain, CO_GRAY, -1, -1), 1);
    ASSERT_EQ(kinds::Make(&colour.r, model::Pattern(8, 4, 16), 1, kinds::kPlain, CO_BGR, -1, -1), 1);
    EXPECT_EQ(CombineBitmap(&gray.r, 0, 0, 8, 4, &colour.r, 0, 0, 0x120), -13);
    EXPECT_EQ(CombineBitmap(&colour.r, 0, 0, 8, 4, &gray.r, 0, 0, 0x300), -13);
    // A source that holds no pixels, under the destination's code or another.
    for (uint32_t code : {1u, 4u, 6u, 7u}) {
        BitmapRecord empty{};
        ASSERT_EQ(InitBitmapHandle(&empty, 164, 8, 4, 8), 1);
        empty.orientation = code;
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &empty, 0, 0, 0x120), -13) << code;
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 8, 4, &empty, 0, 0, 0x2000), 1) << code;
    }
}

TEST(CombineBitmap, WorkedCases) {
    {
        // Nothing changes: progress 0 and 100 only.
        const Image im = model::Pattern(9, 5, 8);
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, im, 1), 1);
        ASSERT_EQ(model::Make(&s.r, model::Pattern(9, 5, 8, 2), 1), 1);
        progress::StatusGuard cb(progress::Record);
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 9, 5, &s.r, 0, 0, 0x302), 1);
        EXPECT_EQ(progress::g_reports, (std::vector<int32_t>{0, 100}));
        EXPECT_TRUE(model::Read(&d.r) == im);
    }
    {
        // Saturating add at 8 bits; OR at 1 bit.
        Image a = model::Pattern(4, 1, 8), b = a;
        a.px = {200, 100, 0, 255};
        b.px = {100, 100, 7, 1};
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, a, 1), 1);
        ASSERT_EQ(model::Make(&s.r, b, 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 0, 0, 4, 1, &s.r, 0, 0, 0x300), 1);
        EXPECT_EQ(model::Read(&d.r).px, (std::vector<uint64_t>{255, 200, 7, 255}));
        // Destination divided by a zero source gives the maximum.
        ASSERT_EQ(model::Make(&d.r, a, 1), 1);
        b.px = {0, 200, 0, 255};
        ASSERT_EQ(model::Make(&s.r, b, 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 0, 0, 4, 1, &s.r, 0, 0, 0x700), 1);
        EXPECT_EQ(model::Read(&d.r).px, (std::vector<uint64_t>{255, 127, 255, 255}));
    }
    {
        // A 1-bit rectangle from 3 to 13 changes bits 3..12 only.
        Image zero = model::Pattern(16, 1, 1), ones = zero;
        for (auto& v : zero.px) v = 0;
        for (auto& v : ones.px) v = 1;
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, zero, 1), 1);
        ASSERT_EQ(model::Make(&s.r, ones, 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 3, 0, 10, 1, &s.r, 3, 0, 0x120), 1);
        uint8_t line[4];
        ASSERT_EQ(GetBitmapRow(&d.r, line, 0, 4), 4);
        EXPECT_EQ(line[0], 0x1F);
        EXPECT_EQ(line[1], 0xF8);
    }
    {
        // A rectangle past the source's right edge is cut to the source; a
        // source x of -5 moves the destination's left edge 5 pixels right.
        const Image di = model::Pattern(20, 3, 8, 1), si = model::Pattern(10, 3, 8, 2);
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, di, 1), 1);
        ASSERT_EQ(model::Make(&s.r, si, 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 2, 0, 20, 3, &s.r, -5, 0, 0x120), 1);
        const Image got = model::Read(&d.r);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 20; ++x) {
                const bool copied = x >= 7 && x < 17;  // source columns 0..9
                ASSERT_EQ(got.at(x, y), copied ? si.at(x - 7, y) : di.at(x, y)) << x << " " << y;
            }
    }
    {
        // Rectangles of any size and place are cut to both bitmaps.
        const Image di = model::Pattern(12, 5, 8, 3), si = model::Pattern(7, 9, 8, 4);
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, di, 1), 1);
        ASSERT_EQ(model::Make(&s.r, si, 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, -1000000000, -5, 0x7FFFFFFF, 0x7FFFFFFF, &s.r, -1000000000, -5, 0x120), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 0x7FFFFFF0, 0, 0x7FFFFFFF, 3, &s.r, 0, 0, 0x120), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 0, 0, -4, 3, &s.r, 0, 0, 0x120), 1);
        const Image got = model::Read(&d.r);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 12; ++x)
                ASSERT_EQ(got.at(x, y), x < 7 ? si.at(x, y) : di.at(x, y)) << x << " " << y;
    }
    {
        // Result zeros clears the rectangle without the source.
        Bitmap d, s;
        ASSERT_EQ(model::Make(&d.r, model::Pattern(6, 6, 24), 1), 1);
        ASSERT_EQ(model::Make(&s.r, model::Pattern(2, 2, 24), 1), 1);
        ASSERT_EQ(CombineBitmap(&d.r, 1, 1, 4, 4, &s.r, 50, 50, 0x2000), 1);
        const Image got = model::Read(&d.r);
        for (int32_t y = 1; y < 5; ++y)
            for (int32_t x = 1; x < 5; ++x) EXPECT_EQ(got.at(x, y), 0u);
        EXPECT_NE(got.at(0, 0), 0u);
    }
}

// The rectangle is as displayed: under every pair of orientation codes the
// displayed source shows upright in the displayed destination.
TEST(CombineBitmap, OrientationsShowTheSourceUpright) {
    for (int32_t bits : {1, 8, 24})
        for (uint32_t dc = 1; dc <= 8; ++dc)
            for (uint32_t sc = 1; sc <= 8; ++sc) {
                SCOPED_TRACE(testing::Message() << "bits " << bits << " codes " << dc << " " << sc);
                const Image di = model::Pattern(19, 14, bits, dc), si = model::Pattern(11, 9, bits, sc + 10);
                Bitmap d, s;
                ASSERT_EQ(model::Make(&d.r, di, dc), 1);
                ASSERT_EQ(model::Make(&s.r, si, sc), 1);
                ASSERT_EQ(CombineBitmap(&d.r, 3, 2, 6, 5, &s.r, 1, 2, 0x120), 1);
                const Image shownD = model::Displayed(di, dc), shownS = model::Displayed(si, sc);
                const Image got = model::Displayed(model::Read(&d.r), dc);
                for (int32_t y = 0; y < got.h; ++y)
                    for (int32_t x = 0; x < got.w; ++x) {
                        const bool inside = x >= 3 && x < 9 && y >= 2 && y < 7;
                        ASSERT_EQ(got.at(x, y), inside ? shownS.at(x - 2, y) : shownD.at(x, y)) << x << " " << y;
                    }
            }
}

// A turned source is combined through a turned copy; without a source
// operation no copy is made.
TEST(CombineBitmap, TurnedCopyOnlyWhenTheSourceIsRead) {
    Bitmap d, s;
    ASSERT_EQ(model::Make(&d.r, model::Pattern(12, 12, 8), 1), 1);
    ASSERT_EQ(model::Make(&s.r, model::Pattern(12, 12, 8, 3), 6), 1);
    struct Guard {
        ~Guard() { KernelSeamReset(); }
    } guard;
    KernelSeamFailAll(SEAM_GLOBAL, true);
    KernelSeamFailAll(SEAM_MAPPING, true);
    KernelSeamFailAll(SEAM_FILE, true);
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 5, 5, &s.r, 0, 0, 0x2000), 1);
    EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 5, 5, &s.r, 0, 0, 0x120), -1);
}

// Combining a bitmap into itself at an overlapping offset gives what
// combining from a copy gives, in every direction.
TEST(CombineBitmap, IntoItselfLikeFromACopy) {
    for (int32_t bits : {1, 4, 8, 24})
        for (uint32_t flags : {0x120u, 0x200u, 0x300u, 0x1600u})
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -3; dx <= 3; ++dx)
                    for (uint32_t type : {1u, 128u}) {
                        SCOPED_TRACE(testing::Message() << "bits " << bits << " flags " << std::hex << flags << std::dec
                                                        << " offset " << dx << " " << dy << " type " << type);
                        const Image im = model::Pattern(23, 11, bits, (uint32_t)(dx + 7 * dy + 40));
                        Bitmap self, d, copy;
                        ASSERT_EQ(model::Make(&self.r, im, 1, type), 1);
                        ASSERT_EQ(model::Make(&d.r, im, 1), 1);
                        ASSERT_EQ(model::Make(&copy.r, im, 1), 1);
                        ASSERT_EQ(CombineBitmap(&self.r, 5 + dx, 3 + dy, 14, 6, &self.r, 5, 3, flags), 1);
                        ASSERT_EQ(CombineBitmap(&d.r, 5 + dx, 3 + dy, 14, 6, &copy.r, 5, 3, flags), 1);
                        ASSERT_TRUE(model::Read(&self.r) == model::Read(&d.r));
                    }
}

// Line reads and writes that fail end the operation with their codes.
TEST(CombineBitmap, LineFailuresAreReturned) {
    Bitmap d, s;
    ASSERT_EQ(model::Make(&d.r, model::Pattern(12, 6, 8), 1, 128), 1);
    ASSERT_EQ(model::Make(&s.r, model::Pattern(12, 6, 8, 2), 1, 128), 1);
    {
        SwappedFile readOnly(&d.r, VORN_OPEN_READ);
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 12, 6, &s.r, 0, 0, 0x120), -5);
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 12, 6, &s.r, 0, 0, 0x300), -7);  // the empty file has no lines to read
    }
    {
        SwappedFile writeOnly(&s.r, VORN_OPEN_WRITE | VORN_OPEN_CREATE);
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 12, 6, &s.r, 0, 0, 0x120), -7);
    }
}

namespace {

// The combining rule on one pair of pixels, written from the flag word's
// fields: the truth table of the operation on operand bits, byte operations
// on the stored bits, arithmetic on the samples of each depth.
struct CombineRule {
    uint32_t flags;
    int32_t bits;
    bool gray;  // 12- or 16-bit gray through its bit window
    uint32_t mask = 0;
    int32_t shift = 0;
    uint32_t table = 0;  // bit (s << 1 | d)
    bool byteMode = false, needSource = false;

    CombineRule(uint32_t f, int32_t b, uint32_t order, int32_t low, int32_t high) : flags(f), bits(b) {
        gray = order == CO_GRAY && (b == 12 || b == 16);
        if (gray) {
            const int32_t lo = low < 0 ? 0 : low, hi = high < 0 ? b - 1 : high;
            const int32_t n = hi - lo + 1 > b ? b : hi - lo + 1;
            mask = (1u << n) - 1;
            shift = hi - n + 1;
        }
        const uint32_t op = (f >> 8) & 15;
        for (uint32_t s = 0; s < 2; ++s)
            for (uint32_t d = 0; d < 2; ++d) {
                const uint32_t so = Operand(f & 15, s), dop = Operand((f >> 4) & 15, d);
                uint32_t v;
                switch (op) {
                    case 0: v = so & dop; break;
                    case 1: v = so | dop; break;
                    case 2: v = so ^ dop; break;
                    case 4: v = dop & !so; break;
                    case 5: v = so & !dop; break;
                    case 6:
                    case 10: v = so & dop; break;
                    case 7: v = dop; break;
                    case 8: v = so; break;
                    default: v = so | dop; break;
                }
                switch ((f >> 12) & 15) {
                    case 1: v = !v; break;
                    case 2: v = 0; break;
                    case 3: v = 1; break;
                }
                table |= v << (s << 1 | d);
            }
        const bool onSource = ((table >> 2) & 3) != (table & 3);
        const bool onDest = ((table >> 1) & 5) != (table & 5);
        const bool division = op == 7 || op == 8;
        byteMode = b == 1 || op <= 2 || (!(onSource && onDest) && !(division && (onSource || onDest)));
        needSource = byteMode ? onSource : true;
    }
    static uint32_t Operand(uint32_t field, uint32_t bit) {
        return field == 0 ? bit : field == 1 ? !bit : field == 2 ? 0 : 1;
    }
    uint64_t Rop(uint64_t s, uint64_t d, uint64_t all) const {
        uint64_t r = 0;
        for (uint32_t i = 0; i < 4; ++i)
            if (table >> i & 1) r |= ((i >> 1) ? s : ~s) & ((i & 1) ? d : ~d);
        return r & all;
    }
    static uint64_t Arith(uint32_t op, uint64_t d, uint64_t s, uint64_t M) {
        switch (op) {
            case 3: return std::min(d + s, M);
            case 4: return d > s ? d - s : 0;
            case 5: return s > d ? s - d : 0;
            case 6: return s * d / M;
            case 7: return s == 0 ? M : std::min(d * M / s, M);
            case 8: return d == 0 ? M : std::min(s * M / d, M);
            case 9: return (s + d) / 2;
            case 10: return std::min(s, d);
            default: return std::max(s, d);
        }
    }
    // One sample: operands inverted over `all`, the result over `all` too.
    uint64_t Sample(uint64_t d, uint64_t s, uint64_t M, uint64_t all) const {
        if ((flags & 15) == 1) s = ~s & all;
        if (((flags >> 4) & 15) == 1) d = ~d & all;
        uint64_t r = Arith((flags >> 8) & 15, d, s, M);
        if (((flags >> 12) & 15) == 1) r = ~r & all;
        return r;
    }
    uint64_t Pixel(uint64_t d, uint64_t s) const {
        const uint64_t all = model::Mask(bits);
        if (byteMode && table == 10) return d;  // nothing is written at all
        if (gray) {
            const uint64_t dv = (d >> shift) & mask, sv = (s >> shift) & mask;
            const uint64_t r = byteMode ? Rop(sv, dv, 0xFFFF) : Sample(dv, sv, mask, 0xFFFF);
            return (r & mask) << shift;
        }
        if (byteMode) return Rop(s, d, all);
        if (bits < 8) return Sample(d, s, all, all);
        uint64_t out = 0;
        if (bits == 16) {
            for (int32_t sh = 0; sh <= 10; sh += 5) out |= (Sample(d >> sh & 31, s >> sh & 31, 31, 31) & 31) << sh;
            return out;
        }
        const int32_t unit = bits >= 48 ? 16 : 8;
        const uint64_t M = unit == 16 ? 0xFFFF : 0xFF;
        for (int32_t sh = 0; sh < bits; sh += unit) out |= Sample(d >> sh & M, s >> sh & M, M, M) << sh;
        return out;
    }
};

}  // namespace

// Seeded random rectangles, flag words, depths, storage kinds and
// orientation pairs against the rule, pixel by pixel as displayed: every
// pixel outside the clipped rectangle keeps its value (neighbours in shared
// bytes among them), every pixel inside is the rule's result.
#ifndef VORN_COMBINE_CASES
#define VORN_COMBINE_CASES 6000
#endif
TEST(CombineBitmap, RandomCasesAgreeWithTheRule) {
    struct Depth {
        int32_t bits;
        uint32_t order;
        int32_t low, high;
    } depths[] = {{1, 0, -1, -1}, {2, 0, -1, -1},  {3, 0, -1, -1},  {4, 0, -1, -1},  {5, 0, -1, -1},  {6, 0, -1, -1},
                  {7, 0, -1, -1}, {8, 0, -1, -1},  {12, 2, -1, -1}, {12, 2, 2, 9},   {16, 1, -1, -1}, {16, 2, -1, -1},
                  {16, 2, 3, 13}, {24, 1, -1, -1}, {32, 1, -1, -1}, {48, 1, -1, -1}, {64, 1, -1, -1}};
    std::mt19937 rng(20261230);
    auto pick = [&](int32_t lo, int32_t hi) { return lo + (int32_t)(rng() % (uint32_t)(hi - lo + 1)); };
    for (int32_t n = 0; n < VORN_COMBINE_CASES; ++n) {
        const Depth& dp = depths[rng() % (sizeof depths / sizeof depths[0])];
        uint32_t flags;
        do {
            flags = (rng() % 4) | (rng() % 4) << 4 | (rng() % 12) << 8 | (rng() % 4) << 12;
        } while (!CheckCombineFlags(flags));
        int dkind = pick(0, 5), skind = pick(0, 5);
        if (!kinds::Serves(dkind, dp.bits)) dkind = kinds::kPlain;
        if (!kinds::Serves(skind, dp.bits)) skind = kinds::kDisk;
        const uint32_t dc = n % 3 ? 1 : (uint32_t)pick(1, 8), sc = n % 3 ? (n % 2 ? 1 : 4) : (uint32_t)pick(1, 8);
        const Image di = model::Pattern(pick(1, 37), pick(1, 6), dp.bits, (uint32_t)n * 2 + 1);
        const Image si = model::Pattern(pick(1, 37), pick(1, 6), dp.bits, (uint32_t)n * 2 + 2);
        const bool self = n % 5 == 4;  // the bitmap combined with a part of itself
        const Image shownD = model::Displayed(di, dc), shownS = self ? shownD : model::Displayed(si, sc);
        const int32_t x = pick(-6, shownD.w + 2), y = pick(-3, shownD.h + 1), w = pick(-1, 40), h = pick(-1, 8);
        const int32_t sx = pick(-6, shownS.w + 2), sy = pick(-3, shownS.h + 1);
        SCOPED_TRACE(testing::Message() << "case " << n << ": bits " << dp.bits << " order " << dp.order << " window "
                                        << dp.low << ".." << dp.high << (self ? " self" : "") << " flags 0x" << std::hex
                                        << flags << std::dec << " kinds " << kinds::kNames[dkind] << " "
                                        << kinds::kNames[skind] << " codes " << dc << " " << sc << " dst " << di.w
                                        << "x" << di.h << " src " << si.w << "x" << si.h << " rect " << x << "," << y
                                        << " " << w << "x" << h << " from " << sx << "," << sy);
        const CombineRule rule(flags, dp.bits, dp.order, dp.low, dp.high);
        Image want = shownD;
        for (int32_t yy = 0; yy < shownD.h; ++yy)
            for (int32_t xx = 0; xx < shownD.w; ++xx) {
                if (xx < x || xx >= x + w || yy < y || yy >= y + h) continue;
                const int32_t px = sx + xx - x, py = sy + yy - y;
                const bool inSource = px >= 0 && px < shownS.w && py >= 0 && py < shownS.h;
                if (rule.needSource && !inSource) continue;
                want.at(xx, yy) = rule.Pixel(shownD.at(xx, yy), inSource ? shownS.at(px, py) : 0);
            }
        Bitmap d, s;
        ASSERT_EQ(kinds::Make(&d.r, di, dc, dkind, dp.order, dp.low, dp.high), 1);
        ASSERT_EQ(kinds::Make(&s.r, si, sc, skind, dp.order, dp.low, dp.high), 1);
        ASSERT_EQ(CombineBitmap(&d.r, x, y, w, h, self ? &d.r : &s.r, sx, sy, flags), 1);
        const Image got = model::Displayed(model::Read(&d.r), dc);
        for (int32_t yy = 0; yy < got.h; ++yy)
            for (int32_t xx = 0; xx < got.w; ++xx)
                ASSERT_EQ(got.at(xx, yy), want.at(xx, yy)) << "pixel " << xx << " " << yy;
    }
}
// Rectangles reaching far outside both bitmaps (a width or height of
// INT_MAX meaning "to the end", origins far off) place the source exactly as
// a model of the displayed rectangles does, under every pair of codes.
TEST(CombineBitmap, HugeRectanglesKeepTheSourceInPlace) {
    const int32_t M = 0x7FFFFFFF, m = (int32_t)0x80000000u;
    struct Rect {
        int32_t x, y, w, h, sx, sy;
    } rects[] = {{-5, -5, M, M, -3, -2},      {2, 1, M, M, 0, 0},
                 {0, 0, M, M, 3, 2},          {-2, 3, M, 2, 0, 1},
                 {1, -4, 3, M, 2, -1},        {m, m, M, M, m + 7, m},
                 {2, 1, M, M, m, m},          {M - 1, 0, 10, 5, 0, 0},
                 {m, 0, -1, 5, 0, 0},         {2, 2, 100, 100, -2147483000, 0},
                 {0, 1, 6, 2, 2, -2147483000}};
    for (int32_t bits : {1, 8, 24})
        for (uint32_t flags : {0x120u, 0x200u})
            for (uint32_t dc = 1; dc <= 8; ++dc)
                for (uint32_t sc : {1u, 3u, 4u, 6u})
                    for (const Rect& r : rects) {
                        SCOPED_TRACE(testing::Message()
                                     << "bits " << bits << " flags 0x" << std::hex << flags << std::dec << " codes "
                                     << dc << " " << sc << " rect " << r.x << "," << r.y << " " << r.w << "x" << r.h
                                     << " from " << r.sx << "," << r.sy);
                        const Image di = model::Pattern(9, 7, bits, dc), si = model::Pattern(8, 6, bits, sc + 10);
                        Bitmap d, s;
                        ASSERT_EQ(model::Make(&d.r, di, dc), 1);
                        ASSERT_EQ(model::Make(&s.r, si, sc), 1);
                        const Image shownD = model::Displayed(di, dc), shownS = model::Displayed(si, sc);
                        Image want = shownD;
                        for (int64_t yy = 0; yy < shownD.h; ++yy)
                            for (int64_t xx = 0; xx < shownD.w; ++xx) {
                                if (xx < r.x || xx >= (int64_t)r.x + r.w || yy < r.y || yy >= (int64_t)r.y + r.h)
                                    continue;
                                const int64_t px = (int64_t)r.sx + xx - r.x, py = (int64_t)r.sy + yy - r.y;
                                if (px < 0 || px >= shownS.w || py < 0 || py >= shownS.h) continue;
                                const uint64_t v = shownS.at((int32_t)px, (int32_t)py);
                                uint64_t& o = want.at((int32_t)xx, (int32_t)yy);
                                o = flags == 0x120u ? v : o ^ v;
                            }
                        ASSERT_EQ(CombineBitmap(&d.r, r.x, r.y, r.w, r.h, &s.r, r.sx, r.sy, flags), 1);
                        EXPECT_TRUE(model::Displayed(model::Read(&d.r), dc) == want);
                    }
}

// A 12-bit source whose rectangle ends on the last pixel of an odd-width
// line: the bytes read end within the line (widths 5 and 13 leave no spare
// byte after the last half pair).
TEST(CombineBitmap, TwelveBitSourceToItsLastPixel) {
    for (int32_t w : {1, 3, 5, 7, 13})
        for (int32_t from = 0; from < w; ++from) {
            SCOPED_TRACE(testing::Message() << "width " << w << " from " << from);
            const Image di = model::Pattern(w + 3, 2, 12, 1), si = model::Pattern(w, 2, 12, 2);
            Bitmap d, s;
            ASSERT_EQ(model::Make(&d.r, di), 1);
            ASSERT_EQ(model::Make(&s.r, si), 1);
            ASSERT_EQ(CombineBitmap(&d.r, 1, 0, w, 2, &s.r, from, 0, 0x120), 1);
            const Image got = model::Read(&d.r);
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < w + 3; ++x) {
                    const bool copied = x >= 1 && x < 1 + w - from;
                    ASSERT_EQ(got.at(x, y), copied ? si.at(x - 1 + from, y) : di.at(x, y)) << x << " " << y;
                }
        }
}

// The row loop called directly with stored coordinates near the ends of the
// 32-bit range: a source stored the other way up maps destination line y + i
// to its stored line sy + height - 1 - i, and lines outside it are left alone.
TEST(CombineRows, ExtremeStoredCoordinatesOfAFlippedSource) {
    const int32_t M = 0x7FFFFFFF, m = (int32_t)0x80000000u;
    struct Rect {
        int32_t x, y, w, h, sx, sy;
    } rects[] = {{0, 0, 9, M, 0, M},      {0, 0, 9, M, 0, M - 3}, {0, 2, 9, M, 1, M - 10},
                 {0, 0, 9, M, 0, m},      {0, 0, 9, 5, 0, m},     {0, 0, 9, M, 0, -M + 3},
                 {1, 1, 5, 3, 0, 1},      {0, 0, 9, M, 0, 2 - M}, {0, 0, 9, 4, 0, M - 2}};
    for (int32_t bits : {1, 8, 24})
        for (uint32_t kind : {1u, 128u})
            for (const Rect& r : rects) {
                SCOPED_TRACE(testing::Message() << "bits " << bits << " memory " << kind << " rect " << r.x << ","
                                                << r.y << " " << r.w << "x" << r.h << " from " << r.sx << "," << r.sy);
                const Image di = model::Pattern(9, 7, bits, 3), si = model::Pattern(8, 6, bits, 4);
                Bitmap d, s;
                ASSERT_EQ(model::Make(&d.r, di, 1, kind), 1);
                ASSERT_EQ(model::Make(&s.r, si, 4, kind), 1);
                Image want = di;
                for (int64_t yy = 0; yy < di.h; ++yy)
                    for (int64_t xx = 0; xx < di.w; ++xx) {
                        if (xx < r.x || xx >= (int64_t)r.x + r.w || yy < r.y || yy >= (int64_t)r.y + r.h) continue;
                        const int64_t i = yy - r.y;
                        const int64_t px = (int64_t)r.sx + xx - r.x, py = (int64_t)r.sy + r.h - 1 - i;
                        if (px < 0 || px >= si.w || py < 0 || py >= si.h) continue;
                        want.at((int32_t)xx, (int32_t)yy) = si.at((int32_t)px, (int32_t)py);
                    }
                const uint32_t op = DecodeCombineFlags(0x120, bits == 1);
                ASSERT_EQ(CombineRows(&d.r, r.x, r.y, r.w, r.h, &s.r, r.sx, r.sy, op), 1);
                EXPECT_TRUE(model::Read(&d.r) == want);
            }
}

namespace {

// A region of two windows inside the image on the lines 2 to 5 of one
// bitmap (pixels 3, 4 and 8 to 10), through the kernel's region hooks;
// every other bitmap is whole.
struct WindowRegion {
    static BitmapRecord* target;
    static int32_t VORN_API Words(BitmapRecord*, uint32_t* count) {
        *count = 4;
        return 1;
    }
    static int32_t VORN_API Spans(BitmapRecord* b, int32_t line, int32_t* spans, uint32_t* count) {
        if (b != target) {
            spans[0] = 0, spans[1] = b->width, *count = 2;
        } else if (line < 2 || line >= 6) {
            *count = 0;
        } else {
            spans[0] = 3, spans[1] = 5, spans[2] = 8, spans[3] = 11, *count = 4;
        }
        return 1;
    }
    static int32_t VORN_API Bounds(BitmapRecord* b, uint32_t, RECT* r) {
        *r = b == target ? RECT{3, 2, 11, 6} : RECT{0, 0, b->width, b->height};
        return 1;
    }
    static bool Inside(int32_t x, int32_t y) { return y >= 2 && y < 6 && ((x >= 3 && x < 5) || (x >= 8 && x < 11)); }
};
BitmapRecord* WindowRegion::target = nullptr;

// Combines the rectangle 2..11 x 1..7 from source column sx, line 0, into a
// bitmap of the kind under the windows, against the model.
void CombineThroughWindows(int32_t bits, uint32_t order, int kind, int32_t sx, uint32_t flags) {
    const Image di = model::Pattern(13, 8, bits, 5), si = model::Pattern(9, 7, bits, 6);
    Bitmap d, s;
    ASSERT_EQ(kinds::Make(&d.r, di, 1, kind, order, -1, -1), 1);
    ASSERT_EQ(kinds::Make(&s.r, si, 1, kinds::kPlain, order, -1, -1), 1);
    WindowRegion::target = &d.r;
    ASSERT_EQ(CombineBitmap(&d.r, 2, 1, 9, 6, &s.r, sx, 0, flags), 1);
    WindowRegion::target = nullptr;
    Image want = di;
    for (int32_t y = 1; y < 7; ++y)
        for (int32_t x = 2; x < 11; ++x) {
            if (!WindowRegion::Inside(x, y) || x - 2 + sx >= si.w) continue;
            const uint64_t v = si.at(x - 2 + sx, y - 1);
            want.at(x, y) = flags == 0x120u ? v : want.at(x, y) ^ v;
        }
    EXPECT_TRUE(model::Read(&d.r) == want);
}

}  // namespace

// Combining into a bitmap with a region of windows in mid-line, at packed
// depths whose windows start and end inside bytes, in every storage kind:
// only pixels inside both the rectangle and the region change.
TEST(CombineBitmap, RegionWindowsInMidLine) {
    void* saved[KERNEL_HOOK_COUNT];
    GetKernelHooks(saved);
    struct Restore {
        void** saved;
        ~Restore() {
            SetKernelHooks(saved);
            WindowRegion::target = nullptr;
        }
    } restore{saved};
    void* table[KERNEL_HOOK_COUNT] = {};
    table[3] = reinterpret_cast<void*>(&WindowRegion::Words);
    table[4] = reinterpret_cast<void*>(&WindowRegion::Spans);
    table[7] = reinterpret_cast<void*>(&WindowRegion::Bounds);
    ASSERT_EQ(SetKernelHooks(table), 1);
    // Source columns 0 to 2 put the first source pixel at the destination's
    // bit offset for 4 bits (1) and 1 bit (2), so that plain memory is combined in place.
    for (int32_t bits : {1, 2, 4, 8, 24})
        for (uint32_t flags : {0x120u, 0x200u})
            for (int kind = 0; kind < 6; ++kind)
                for (int32_t sx = 0; sx < 3; ++sx) {
                    if (!kinds::Serves(kind, bits)) continue;
                    SCOPED_TRACE(testing::Message() << "bits " << bits << " flags 0x" << std::hex << flags << std::dec
                                                    << " " << kinds::kNames[kind] << " from column " << sx);
                    CombineThroughWindows(bits, CO_BGR, kind, sx, flags);
                }
}

// Span lists from a region hook that answer more words than announced, run
// out of order, overlap or leave the line: combining uses only the announced
// words and changes each pixel inside them once, and none outside.
TEST(CombineBitmap, HostileRegionSpanLists) {
    ListedSpansScope hooks;
    ASSERT_TRUE(hooks.set);
    for (const HostileSpanCase& c : kHostileSpanCases)
        for (int32_t bits : {1, 8, 24})
            for (int kind = 0; kind < 6; ++kind) {
                if (!kinds::Serves(kind, bits)) continue;
                SCOPED_TRACE(testing::Message() << c.what << ", bits " << bits << " " << kinds::kNames[kind]);
                const Image di = model::Pattern(13, 4, bits, 5), si = model::Pattern(13, 4, bits, 6);
                Bitmap d, s;
                ASSERT_EQ(kinds::Make(&d.r, di, 1, kind, CO_BGR, -1, -1), 1);
                ASSERT_EQ(kinds::Make(&s.r, si, 1, kinds::kPlain, CO_BGR, -1, -1), 1);
                ListedSpans::Use(&d.r, c.announced, c.answered, c.list);
                ASSERT_EQ(CombineBitmap(&d.r, 0, 0, 13, 4, &s.r, 0, 0, 0x200), 1);
                ListedSpans::target = nullptr;
                Image want = di;
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < 13; ++x)
                        if (c.inside[x]) want.at(x, y) ^= si.at(x, y);
                EXPECT_TRUE(model::Read(&d.r) == want);
            }
}

// A region that announces more span words than memory can hold (their byte
// size wraps in 32 bits): the span list cannot be had, so combining and the
// bit-plane put answer -1 and leave the image as it was; a region whose word
// count fails gives its status.
TEST(CombineBitmap, RegionAnnouncingMoreSpanWordsThanMemoryHolds) {
    ListedSpansScope hooks;
    ASSERT_TRUE(hooks.set);
    struct Case {
        uint32_t announced;
        int32_t status, want;
    };
    for (const Case& c : {Case{0x20000000u, 1, VS_NO_MEMORY}, Case{0x40000000u, 1, VS_NO_MEMORY},
                          Case{0xFFFFFFFFu, 1, VS_NO_MEMORY}, Case{2, -5, -5}}) {
        SCOPED_TRACE(testing::Message() << "announced 0x" << std::hex << c.announced << " status " << c.status);
        ListedSpans::wordsStatus = c.status;
        const Image di = model::Pattern(13, 4, 8, 5), si = model::Pattern(13, 4, 8, 6);
        Bitmap d, s;
        ASSERT_EQ(kinds::Make(&d.r, di, 1, kinds::kPlain, CO_BGR, -1, -1), 1);
        ASSERT_EQ(kinds::Make(&s.r, si, 1, kinds::kPlain, CO_BGR, -1, -1), 1);
        ListedSpans::Use(&d.r, c.announced, 2, {0, 13});
        EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 13, 4, &s.r, 0, 0, 0x200), c.want);
        // An overlay into bit 0 of the same image.
        const RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
        Bitmap o;
        ASSERT_EQ(CreateBitmap(&o.r, 164, BMT_CONVENTIONAL, 4, 4, 1, CO_RGB, bw, 1, nullptr, 0), 1);
        ASSERT_EQ(SetOverlayBitmap(&d.r, 0, &o.r, OVM_COPY), 1);
        OverlayAttributes a{};
        a.bitPosition = 0;
        ASSERT_EQ(SetOverlayAttributes(&d.r, 0, &a, OVA_BIT_POSITION), 1);
        EXPECT_EQ(CopyOverlayBitPlane(&d.r, 0, OVP_PUT | OVP_CLEAR_FIRST), c.want);
        ListedSpans::Reset();
        EXPECT_TRUE(model::Read(&d.r) == di);
    }
}

// The region windows in mid-line at the deep depths: 12-bit gray, whose
// windows start inside a byte, and 16 to 64 bits, gray and colour.
TEST(CombineBitmap, RegionWindowsAtDeepDepths) {
    KernelHookScope hooks({{3, HookSlot(&WindowRegion::Words)},
                           {4, HookSlot(&WindowRegion::Spans)},
                           {7, HookSlot(&WindowRegion::Bounds)}});
    ASSERT_TRUE(hooks.set);
    struct Reset {
        ~Reset() { WindowRegion::target = nullptr; }
    } reset;
    struct Depth {
        int32_t bits;
        uint32_t order;
    };
    for (const Depth dp : {Depth{12, CO_GRAY}, Depth{16, CO_GRAY}, Depth{16, CO_BGR}, Depth{32, CO_BGR},
                           Depth{48, CO_BGR}, Depth{64, CO_BGR}})
        for (uint32_t flags : {0x120u, 0x200u})
            for (int kind = 0; kind < 4; ++kind)
                for (int32_t sx = 0; sx < 2; ++sx) {
                    SCOPED_TRACE(testing::Message()
                                 << "bits " << dp.bits << " order " << dp.order << " flags 0x" << std::hex << flags
                                 << std::dec << " " << kinds::kNames[kind] << " from column " << sx);
                    CombineThroughWindows(dp.bits, dp.order, kind, sx, flags);
                }
}

// A bitmap combined into itself, in every storage kind and orientation code,
// against a model of the displayed pixels: copy and exclusive-or, the source
// rectangle shifted each way across the destination's.
TEST(CombineBitmap, IntoItselfInEveryStorageKindAndOrientation) {
    for (int kind = kinds::kPlain; kind <= kinds::kStrips; ++kind)
        for (int32_t bits : {1, 8, 24}) {
            if (!kinds::Serves(kind, bits)) continue;
            for (uint32_t code = 1; code <= 8; ++code)
                for (uint32_t flags : {0x120u, 0x200u})
                    for (int32_t dy : {-2, 0, 3})
                        for (int32_t dx : {-3, 0, 2}) {
                            SCOPED_TRACE(testing::Message()
                                         << kinds::kNames[kind] << " bits " << bits << " code " << code << " flags "
                                         << std::hex << flags << std::dec << " offset " << dx << " " << dy);
                            const Image stored = model::Pattern(19, 13, bits, (uint32_t)(code * 31 + dx + 5 * dy));
                            Bitmap b;
                            ASSERT_EQ(kinds::Make(&b.r, stored, code, kind, CO_BGR, -1, -1), 1);
                            const Image before = model::Displayed(stored, code);
                            const int32_t x = 4 + dx, y = 3 + dy, w = 9, h = 6, sx = 4, sy = 3;
                            Image want = before;
                            for (int32_t Y = y; Y < y + h; ++Y)
                                for (int32_t X = x; X < x + w; ++X) {
                                    const int32_t SX = X - x + sx, SY = Y - y + sy;
                                    if (X < 0 || Y < 0 || X >= before.w || Y >= before.h) continue;
                                    if (SX < 0 || SY < 0 || SX >= before.w || SY >= before.h) continue;
                                    const uint64_t s = before.at(SX, SY), d = before.at(X, Y);
                                    want.at(X, Y) = flags == 0x120u ? s : (s ^ d);
                                }
                            ASSERT_EQ(CombineBitmap(&b.r, x, y, w, h, &b.r, sx, sy, flags), 1);
                            ASSERT_EQ(b.r.orientation, code);
                            ASSERT_TRUE(model::Displayed(model::Read(&b.r), code) == want);
                        }
        }
}

// Combining through the region windows into destinations stored bottom up,
// turned by half and quarter turns, from sources of the same code and of
// code 1 (read upright, or through a turned copy): against a model of the
// displayed pixels, only pixels inside the rectangle, the source and the
// region's windows (stored pixels, wherever they show) change.
TEST(CombineBitmap, RegionWindowsInTurnedDestinations) {
    KernelHookScope hooks({{3, HookSlot(&WindowRegion::Words)},
                           {4, HookSlot(&WindowRegion::Spans)},
                           {7, HookSlot(&WindowRegion::Bounds)}});
    ASSERT_TRUE(hooks.set);
    struct Reset {
        ~Reset() { WindowRegion::target = nullptr; }
    } reset;
    struct Depth {
        int32_t bits;
        uint32_t order;
    };
    Image windows;
    windows.w = 13, windows.h = 8, windows.bits = 1;
    windows.px.assign(13 * 8, 0);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 13; ++x) windows.at(x, y) = WindowRegion::Inside(x, y) ? 1 : 0;
    for (const Depth dp : {Depth{1, CO_RGB}, Depth{4, CO_RGB}, Depth{8, CO_RGB}, Depth{12, CO_GRAY}, Depth{24, CO_BGR}})
        for (int kind = 0; kind < 6; ++kind)
            for (uint32_t code : {4u, 3u, 6u, 8u})
                for (const bool sameCode : {true, false})
                    for (uint32_t flags : {0x120u, 0x200u}) {
                        if (!kinds::Serves(kind, dp.bits)) continue;
                        const uint32_t scode = sameCode ? code : 1u;
                        SCOPED_TRACE(testing::Message()
                                     << dp.bits << " bits, " << kinds::kNames[kind] << ", code " << code
                                     << ", source code " << scode << ", flags 0x" << std::hex << flags);
                        const Image di = model::Pattern(13, 8, dp.bits, 5 + code),
                                    si = model::Pattern(9, 7, dp.bits, 6);
                        Bitmap d, s;
                        ASSERT_EQ(kinds::Make(&d.r, di, code, kind, dp.order, -1, -1), 1);
                        ASSERT_EQ(kinds::Make(&s.r, si, scode, kinds::kPlain, dp.order, -1, -1), 1);
                        const Image shownD = model::Displayed(di, code), shownS = model::Displayed(si, scode);
                        const Image shownWindows = model::Displayed(windows, code);
                        const int32_t x = 1, y = 2, w = 11, h = 9, sx = 1, sy = 0;
                        Image want = shownD;
                        for (int32_t Y = y; Y < y + h && Y < shownD.h; ++Y)
                            for (int32_t X = x; X < x + w && X < shownD.w; ++X) {
                                const int32_t SX = X - x + sx, SY = Y - y + sy;
                                if (SX >= shownS.w || SY >= shownS.h || !shownWindows.at(X, Y)) continue;
                                const uint64_t v = shownS.at(SX, SY);
                                want.at(X, Y) = flags == 0x120u ? v : want.at(X, Y) ^ v;
                            }
                        WindowRegion::target = &d.r;
                        ASSERT_EQ(CombineBitmap(&d.r, x, y, w, h, &s.r, sx, sy, flags), 1);
                        WindowRegion::target = nullptr;
                        EXPECT_TRUE(model::Displayed(model::Read(&d.r), code) == want);
                    }
}

// A region that announces fewer span words than one span takes (none, or a
// lone word) has no span on any line, whatever its line hook answers:
// combining and the bit-plane put change no pixel.
TEST(CombineBitmap, RegionAnnouncingLessThanOneSpanChangesNothing) {
    ListedSpansScope hooks;
    ASSERT_TRUE(hooks.set);
    for (const uint32_t announced : {0u, 1u})
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(testing::Message() << "announced " << announced << ", " << kinds::kNames[kind]);
            const Image di = model::Pattern(13, 4, 8, 5), si = model::Pattern(13, 4, 8, 6);
            Bitmap d, s;
            ASSERT_EQ(kinds::Make(&d.r, di, 1, kind, CO_BGR, -1, -1), 1);
            ASSERT_EQ(kinds::Make(&s.r, si, 1, kinds::kPlain, CO_BGR, -1, -1), 1);
            ListedSpans::Use(&d.r, announced, 2, {3, 5});
            EXPECT_EQ(CombineBitmap(&d.r, 0, 0, 13, 4, &s.r, 0, 0, 0x200), 1);
            EXPECT_TRUE(model::Read(&d.r) == di);
            // An overlay of set pixels into bit 0 of the same image, clearing first.
            const RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
            Bitmap o;
            ASSERT_EQ(CreateBitmap(&o.r, 164, BMT_CONVENTIONAL, 6, 4, 1, CO_RGB, bw, 1, nullptr, 0), 1);
            ASSERT_EQ(FillBitmapWithColor(&o.r, 0x01000001u), 1);
            ASSERT_EQ(SetOverlayBitmap(&d.r, 0, &o.r, OVM_COPY), 1);
            OverlayAttributes a{};
            a.bitPosition = 0;
            ASSERT_EQ(SetOverlayAttributes(&d.r, 0, &a, OVA_BIT_POSITION), 1);
            EXPECT_EQ(CopyOverlayBitPlane(&d.r, 0, OVP_PUT | OVP_CLEAR_FIRST), 1);
            ListedSpans::Reset();
            EXPECT_TRUE(model::Read(&d.r) == di);
        }
}
