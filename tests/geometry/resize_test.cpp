// Resizing of whole bitmaps: nearest neighbour, the bilevel area count, and
// the linear, area-average and cubic-spline resamplers, against numpy,
// Pillow and a literal model of the rules (golden/make_golden.py), and the
// worked rows of the rules themselves.
#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/pixel_model.h"
#include "resize_support.h"
#include "status_recorder.h"
#include "storage_kinds.h"

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace {

#include "golden/resize_golden.inc"

using model::Bitmap;
using resize::Bytes;
using resize::MakeBitmap;
using resize::MakeLike;

const int32_t kDepths[] = {1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 48, 64};
const uint32_t kStorage[] = {1, 128};  // page-file mapping, temporary file

using progress::g_reports;
using progress::Record;
using progress::StatusGuard;
using progress::StopAtOnce;

// One line (or one column) of samples at 8-bit gray, 24 or 48 bits (every
// channel alike), or 16-bit gray order.
struct Line {
    int32_t bits;
    uint32_t order;
};
const Line kLines[] = {{8, CO_BGR}, {24, CO_BGR}, {48, CO_BGR}, {16, CO_GRAY}};

std::vector<uint8_t> LineBytes(const std::vector<uint32_t>& samples, const Line& f) {
    std::vector<uint8_t> v;
    const int ch = f.bits == 24 || f.bits == 48 ? 3 : 1;
    const bool wide = f.bits == 16 || f.bits == 48;
    for (uint32_t s : samples)
        for (int c = 0; c < ch; ++c) {
            v.push_back(uint8_t(s));
            if (wide) v.push_back(uint8_t(s >> 8));
        }
    return v;
}

// Resamples a line of samples across (vertical: down a column) to n.
std::vector<uint32_t> ResampleLine(const std::vector<uint32_t>& samples, uint32_t n, uint32_t flags, bool vertical,
                                   const Line& f) {
    const int32_t count = int32_t(samples.size());
    Bitmap src, dst;
    const int32_t w = vertical ? 1 : count, h = vertical ? count : 1;
    EXPECT_EQ(MakeBitmap(&src.r, w, h, f.bits, LineBytes(samples, f), 1, 1, f.order), 1);
    EXPECT_EQ(MakeLike(&dst.r, &src.r, vertical ? 1 : int32_t(n), vertical ? int32_t(n) : 1), 1);
    EXPECT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
    const std::vector<uint8_t> out = Bytes(&dst.r);
    const int ch = f.bits == 24 || f.bits == 48 ? 3 : 1;
    const bool wide = f.bits == 16 || f.bits == 48;
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = size_t(i) * ch * (wide ? 2 : 1);
        uint32_t v = out[at];
        if (wide) v |= uint32_t(out[at + 1]) << 8;
        // Every channel of a gray line stays alike.
        for (int c = 1; c < ch; ++c) {
            const size_t k = at + size_t(c) * (wide ? 2 : 1);
            EXPECT_EQ(wide ? (out[k] | out[k + 1] << 8) : out[k], int(v));
        }
        values.push_back(v);
    }
    return values;
}

}  // namespace

// The rules' own worked rows, across and down, at every sample width. The
// spline across a line runs through the whole line; down, through a window
// of four lines, so its worked values differ by axis.
TEST(Resample, WorkedRows) {
    std::vector<uint32_t> ramp5100(5100);
    for (uint32_t i = 0; i < 5100; ++i) ramp5100[i] = i % 200;
    ramp5100[5099] = 250;
    enum { kAcross = 1, kDown = 2, kBoth = 3 };
    struct Case {
        const char* name;
        int axes;
        std::vector<uint32_t> in;
        uint32_t n, flags;
        std::vector<uint32_t> out;  // empty: check the last value only
        uint32_t last;
    } cases[] = {
        {"8 to 4 averages pairs with truncation", kBoth, {3, 4, 10, 20, 7, 7, 0, 255}, 4, 2, {3, 15, 7, 127}, 0},
        {"10 to 4 in bands of 2.5", kBoth, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 4, 2, {18, 42, 68, 92}, 0},
        {"5100 to 4000 ends on the last pixel", kBoth, ramp5100, 4000, 2, {}, 250},
        {"2 to 4 linear", kBoth, {0, 100}, 4, 2, {0, 0, 50, 100}, 0},
        {"2 to 8 steps down by the floor rule", kBoth, {10, 0}, 8, 2, {10, 10, 10, 7, 5, 2, 0, 0}, 0},
        {"2 to 4 spline is linear", kBoth, {0, 100}, 4, 4, {0, 0, 50, 100}, 0},
        {"0 100 0 to 6 spline across", kAcross, {0, 100, 0}, 6, 4, {0, 0, 69, 100, 69, 0}, 0},
        // Second derivatives 0, 0, -75, 0: halfway values 25, 75 + 75/16, 100 + 75/16.
        {"0 50 100 100 splits at the straight part",
         kAcross,
         {0, 50, 100, 100},
         8,
         4,
         {0, 0, 25, 50, 80, 100, 105, 100},
         0},
        {"0 100 150 to 6 spline down", kDown, {0, 100, 150}, 6, 4, {0, 0, 46, 100, 133, 150}, 0},
        {"one sample to 5 repeats it", kBoth, {77}, 5, 2, {77, 77, 77, 77, 77}, 0},
        {"one sample to 5 by spline", kBoth, {77}, 5, 4, {77, 77, 77, 77, 77}, 0},
        {"same size is untouched", kBoth, {9, 200, 3}, 3, 4, {9, 200, 3}, 0},
    };
    for (const Line& f : kLines)
        for (const auto& c : cases)
            for (bool vertical : {false, true}) {
                if (!(c.axes & (vertical ? kDown : kAcross))) continue;
                SCOPED_TRACE(testing::Message() << c.name << " bits " << f.bits << (vertical ? " down" : " across"));
                const std::vector<uint32_t> got = ResampleLine(c.in, c.n, c.flags, vertical, f);
                if (c.out.empty()) {
                    EXPECT_EQ(got.back(), c.last);
                } else {
                    EXPECT_EQ(got, c.out);
                }
            }
}

// Values that overshoot near a sharp edge are clamped to the sample range:
// 8-bit samples give the 16-bit results cut at 255.
TEST(Resample, SplineOvershootIsClamped) {
    const Line eight{24, CO_BGR}, sixteen{48, CO_BGR};
    for (bool vertical : {false, true}) {
        const std::vector<uint32_t> in = {0, 0, 255, 255, 0, 0};
        const std::vector<uint32_t> a = ResampleLine(in, 17, 4, vertical, eight);
        const std::vector<uint32_t> b = ResampleLine(in, 17, 4, vertical, sixteen);
        EXPECT_GT(*std::max_element(b.begin(), b.end()), 255u) << vertical;
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], std::min(b[i], 255u)) << vertical << " " << i;
    }
}

// Nearest neighbour takes source pixel floor(x S / D) on both axes at every
// depth, by numpy's floor indexing.
TEST(ResizeNearest, MatchesNumpyFloorIndexing) {
    const size_t n = sizeof kNearestMaps / sizeof kNearestMaps[0];
    for (int32_t bits : kDepths)
        for (size_t i = 0; i < n; ++i) {
            const NearestMapCase& across = kNearestMaps[i];
            const NearestMapCase& down = kNearestMaps[(i + 3) % n];
            SCOPED_TRACE(testing::Message() << "bits " << bits << " " << across.source << "->" << across.dest << " x "
                                            << down.source << "->" << down.dest);
            model::Image im = model::Pattern(int32_t(across.source), int32_t(down.source), bits, uint32_t(i + 1));
            Bitmap src, dst;
            ASSERT_EQ(model::Make(&src.r, im, 1), 1);
            ASSERT_EQ(MakeLike(&dst.r, &src.r, int32_t(across.dest), int32_t(down.dest)), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 0), 1);
            const model::Image out = model::Read(&dst.r);
            for (uint32_t y = 0; y < down.dest; ++y)
                for (uint32_t x = 0; x < across.dest; ++x)
                    ASSERT_EQ(out.at(int32_t(x), int32_t(y)), im.at(across.map[x], down.map[y])) << x << "," << y;
        }
}

// Block means (numpy) and the literal model of the rules: exact, through
// the bitmap into another, in place, on both storage kinds.
TEST(Resample, MatchesNumpyAndTheRulesExactly) {
    for (const ExactCase& c : kExactCases)
        for (uint32_t type : kStorage) {
            SCOPED_TRACE(testing::Message() << c.name << " storage " << type);
            const std::vector<uint8_t> in = resize::SeededBytes(c.w, c.h, c.bits, c.seed);
            const std::vector<uint8_t> want = resize::Hex(c.expected);
            Bitmap src, dst;
            ASSERT_EQ(MakeBitmap(&src.r, c.w, c.h, c.bits, in, 1, type), 1);
            ASSERT_EQ(MakeLike(&dst.r, &src.r, c.W, c.H, type), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, c.flags), 1);
            EXPECT_TRUE(Bytes(&dst.r) == want);
            ASSERT_EQ(ResizeBitmap(&src.r, c.W, c.H, c.flags), 1);
            EXPECT_EQ(src.r.width, c.W);
            EXPECT_EQ(src.r.height, c.H);
            EXPECT_TRUE(Bytes(&src.r) == want);
        }
}

// Pillow's BOX (whole factors) and BILINEAR (at the rule's positions) within
// what the rules' truncation of each pass allows.
TEST(Resample, AgreesWithPillowWithinTheTruncation) {
    for (const PillowCase& c : kPillowCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = resize::SeededBytes(c.w, c.h, c.bits, c.seed);
        const std::vector<uint8_t> pil = resize::Hex(c.expected);
        Bitmap src, dst;
        ASSERT_EQ(MakeBitmap(&src.r, c.w, c.h, c.bits, in), 1);
        ASSERT_EQ(MakeLike(&dst.r, &src.r, c.W, c.H), 1);
        ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 2), 1);
        const std::vector<uint8_t> ours = Bytes(&dst.r);
        ASSERT_EQ(ours.size(), pil.size());
        const int32_t ch = c.bits == 8 ? 1 : 3;
        int32_t low = 0, high = 0;
        for (int32_t y = c.margin; y < c.H - c.margin; ++y)
            for (int32_t x = c.margin; x < c.W - c.margin; ++x)
                for (int32_t k = 0; k < ch; ++k) {
                    const size_t at = (size_t(y) * c.W + x) * ch + k;
                    const int32_t d = int32_t(ours[at]) - int32_t(pil[at]);
                    low = std::min(low, d);
                    high = std::max(high, d);
                }
        EXPECT_GE(low, c.low);
        EXPECT_LE(high, c.high);
    }
}

// Every pair of 8-bit samples interpolates exactly by the floor rule at
// spans from 2 to 200 lines (or pixels), in each line of each interval.
TEST(Resample, LinearStepsAreExactForEveryPairOfSamples) {
    const uint32_t spans[] = {2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 63, 64, 100, 127, 128, 129, 200};
    for (bool vertical : {true, false}) {
        // Pairs (a, b) = (k & 255, k >> 8) across the other axis.
        const int32_t n = 65536, w = vertical ? n : 2, h = vertical ? 2 : n;
        std::vector<uint8_t> in(size_t(n) * 2);
        for (int32_t k = 0; k < n; ++k) {
            in[vertical ? k : 2 * k] = uint8_t(k);
            in[vertical ? n + k : 2 * k + 1] = uint8_t(k >> 8);
        }
        Bitmap src;
        ASSERT_EQ(MakeBitmap(&src.r, w, h, 8, in), 1);
        for (uint32_t p : spans) {
            SCOPED_TRACE(testing::Message() << "span " << p << (vertical ? " down" : " across"));
            // Two intervals of p outputs: p / 2 copies of the first sample, then
            // j = 0 .. p - 1 from a towards b.
            const int32_t out = int32_t(2 * p);
            Bitmap dst;
            ASSERT_EQ(MakeLike(&dst.r, &src.r, vertical ? w : out, vertical ? out : h), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 2), 1);
            const std::vector<uint8_t> got = Bytes(&dst.r);
            for (uint32_t j = 0; j < p && p / 2 + j < uint32_t(out); ++j)
                for (int32_t k = 0; k < n; ++k) {
                    const uint32_t a = uint32_t(k) & 255, b = uint32_t(k) >> 8;
                    const uint32_t line = p / 2 + j;
                    const uint8_t v = vertical ? got[size_t(line) * n + k] : got[size_t(k) * out + line];
                    ASSERT_EQ(v, ((p - j) * a + j * b) / p) << "j " << j << " a " << a << " b " << b;
                }
        }
    }
}

// 16-bit samples shrunk more than 64:1 need sums wider than 32 bits.
TEST(Resample, SixteenBitAreaAveragesOfLongBandsDoNotWrap) {
    for (bool vertical : {false, true}) {
        const int32_t w = vertical ? 1 : 200, h = vertical ? 200 : 1;
        std::vector<uint8_t> in(size_t(w) * h * 6, 0xFF);
        Bitmap src, dst;
        ASSERT_EQ(MakeBitmap(&src.r, w, h, 48, in), 1);
        ASSERT_EQ(MakeLike(&dst.r, &src.r, vertical ? 1 : 2, vertical ? 2 : 1), 1);
        for (uint32_t flags : {2u, 4u}) {
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
            for (uint8_t b : Bytes(&dst.r)) ASSERT_EQ(b, 0xFF) << vertical << " " << flags;
        }
    }
}

// The area average of one line by its rule: bands of S / D samples, the
// boundary samples weighted in 1/1024, the band's sum over its total weight.
std::vector<uint32_t> AreaAverage(const std::vector<uint32_t>& pix, uint32_t D, uint32_t top) {
    const uint64_t S = pix.size(), q = S / D, f = ((S * 1024 + D / 2) / D) & 1023;
    uint64_t b = 1, wb = 1024, e = q, we = f, p = 0;
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < D; ++i) {
        uint64_t first = pix[std::min<uint64_t>(p, S - 1)] * wb, full = 0, m = 0;
        for (uint64_t k = b; k < e; ++k, ++m) full += pix[++p];
        ++p;
        uint64_t total = m * 1024 + wb;
        if (e < S) {
            first += pix[p] * we;
            total += we;
        }
        out.push_back(uint32_t(std::min<uint64_t>((full * 1024 + first) / total, top)));
        b = e + 1;
        wb = 1024 - we;
        e += q;
        we += f;
        if (we > 1023) {
            we -= 1024;
            ++e;
        }
        e = std::min(e, S);
    }
    return out;
}

// Bands of two million samples and more: their total weights reach 2^31
// (and 2^32), where the division set up for a band must still end.
TEST(Resample, AreaAveragesOfBandsOverTwoMillionSamples) {
    struct Case {
        bool vertical;
        int32_t bits;
        uint32_t S, D;
    } cases[] = {{false, 8, 2097152, 1},  {false, 8, 3000001, 1}, {false, 8, 6291459, 3},
                 {false, 48, 2097153, 1}, {true, 8, 2097152, 1},  {true, 24, 2500000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.vertical ? "down " : "across ") << c.S << " to " << c.D << " at "
                                        << c.bits << " bits");
        const Line f{c.bits, CO_BGR};
        golden::Rng rng(c.S + c.D);
        std::vector<uint32_t> samples(c.S);
        for (auto& v : samples) v = c.bits == 48 ? uint32_t(rng.byte() | rng.byte() << 8) : rng.byte();
        const std::vector<uint32_t> want = AreaAverage(samples, c.D, c.bits == 48 ? 65535 : 255);
        EXPECT_EQ(ResampleLine(samples, c.D, 2, c.vertical, f), want);
        if (c.vertical || c.bits != 8) continue;
        // The stream plans the same bands across.
        Bitmap src;
        ASSERT_EQ(MakeBitmap(&src.r, int32_t(c.S), 1, 8, LineBytes(samples, f)), 1);
        ResampleStreamContext* stream = nullptr;
        ASSERT_EQ(StartResampleStream(&src.r, int32_t(c.D), 1, 8, nullptr, 0, SF_LINEAR, nullptr, nullptr, &stream), 1);
        std::vector<uint8_t> out(c.D);
        EXPECT_EQ(GetResampledRow(stream, out.data(), 0, 0, c.D), 1);
        EXPECT_EQ(EndResampleStream(stream), 1);
        for (uint32_t i = 0; i < c.D; ++i) EXPECT_EQ(out[i], want[i]) << i;
    }
}

// A line that cannot be read or written ends the resize with its failure,
// for every method.
TEST(Resize, LineFailuresAreReturned) {
    for (uint32_t flags : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        const int32_t bits = flags == 1 ? 1 : 8;
        for (bool reading : {true, false}) {
            Bitmap src, dst;
            ASSERT_EQ(MakeBitmap(&src.r, 16, 12, bits, {}), 1);
            ASSERT_EQ(MakeLike(&dst.r, &src.r, 24, 18), 1);
            // Storage that ends after two lines: later lines are refused.
            BitmapRecord& cut = reading ? src.r : dst.r;
            const uint32_t size = cut.dataSize;
            cut.dataSize = 2 * cut.bytesPerLine;
            EXPECT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), VS_INVALID_PARAM) << (reading ? "read" : "write");
            cut.dataSize = size;
        }
    }
}

// The same picture on every storage kind that exists: memory, temporary
// file, and the caller's own memory.
TEST(Resize, EveryStorageKindGivesTheSamePixels) {
    const std::vector<uint8_t> in = resize::SeededBytes(21, 17, 24, 5);
    for (uint32_t flags : {0u, 2u, 4u})
        for (auto size : {std::pair<int32_t, int32_t>{9, 7}, {45, 40}}) {
            Bitmap src, dst;
            ASSERT_EQ(MakeBitmap(&src.r, 21, 17, 24, in), 1);
            ASSERT_EQ(MakeLike(&dst.r, &src.r, size.first, size.second), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
            const std::vector<uint8_t> want = Bytes(&dst.r);
            for (uint32_t type : {128u, 2u}) {
                SCOPED_TRACE(testing::Message() << "flags " << flags << " type " << type);
                std::vector<uint8_t> srcMemory, dstMemory;
                Bitmap s, d;
                if (type == 2) {
                    ASSERT_EQ(InitBitmapHandle(&s.r, 164, 21, 17, 24), 1);
                    srcMemory.resize(s.r.dataSize);
                    ASSERT_EQ(AllocateBitmap(&s.r, 2), 1);
                    ASSERT_EQ(SetUserBitmapData(&s.r, srcMemory.data(), s.r.dataSize), 1);
                    s.r.orientation = 1;
                    std::vector<uint8_t> line(s.r.bytesPerLine, 0);
                    for (int32_t y = 0; y < 17; ++y) {
                        memcpy(line.data(), in.data() + size_t(y) * 63, 63);
                        ASSERT_EQ(PutBitmapRow(&s.r, line.data(), y, s.r.bytesPerLine), int32_t(s.r.bytesPerLine));
                    }
                    ASSERT_EQ(InitBitmapHandle(&d.r, 164, size.first, size.second, 24), 1);
                    dstMemory.resize(d.r.dataSize);
                    ASSERT_EQ(AllocateBitmap(&d.r, 2), 1);
                    ASSERT_EQ(SetUserBitmapData(&d.r, dstMemory.data(), d.r.dataSize), 1);
                    d.r.orientation = 1;
                } else {
                    ASSERT_EQ(MakeBitmap(&s.r, 21, 17, 24, in, 1, type), 1);
                    ASSERT_EQ(MakeLike(&d.r, &s.r, size.first, size.second, type), 1);
                }
                ASSERT_EQ(ResizeBitmapInto(&s.r, &d.r, flags), 1);
                EXPECT_TRUE(Bytes(&d.r) == want);
                if (type == 2) {
                    SetUserBitmapData(&s.r, nullptr, 0);
                    SetUserBitmapData(&d.r, nullptr, 0);
                }
            }
        }
}

TEST(ResizeBitmap, SizesAndAspect) {
    Bitmap b;
    ASSERT_EQ(MakeBitmap(&b.r, 400, 100, 8, {}), 1);
    const std::vector<uint8_t> before = Bytes(&b.r);
    for (uint32_t flags : {0u, 1u, 2u, 4u, 7u}) EXPECT_EQ(ResizeBitmap(&b.r, 400, 100, flags), 1);
    EXPECT_TRUE(Bytes(&b.r) == before);
    EXPECT_EQ(ResizeBitmap(&b.r, 0, 0, 0), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeBitmap(&b.r, -5, 10, 0), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeBitmap(&b.r, 0, 200, 0), 1);
    EXPECT_EQ(b.r.width, 800);
    EXPECT_EQ(b.r.height, 200);
    EXPECT_EQ(ResizeBitmap(nullptr, 1, 1, 0), VS_INVALID_PARAM);
    Bitmap empty;
    ASSERT_EQ(InitBitmapHandle(&empty.r, 164, 4, 4, 8), 1);
    EXPECT_EQ(ResizeBitmap(&empty.r, 2, 2, 0), VS_INVALID_PARAM);
    b.r.structSize = 100;
    EXPECT_EQ(ResizeBitmap(&b.r, 2, 2, 0), VS_BAD_STRUCT_SIZE);
    b.r.structSize = 164;
    Bitmap other;
    ASSERT_EQ(MakeBitmap(&other.r, 4, 4, 24, {}), 1);
    EXPECT_EQ(ResizeBitmapInto(&b.r, &other.r, 0), VS_INVALID_PARAM);  // depths differ
    EXPECT_EQ(ResizeBitmapInto(nullptr, &other.r, 0), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeBitmapInto(&empty.r, &other.r, 0), VS_INVALID_BITMAP);
}

// Which method a flag word picks, seen through what each method does to a
// 1-bit picture: nearest keeps pixels, the area count keeps thin black lines,
// the resamplers dither.
TEST(ResizeBitmap, FlagsChooseTheMethod) {
    // A 1-bit gray bitmap (index 0 black) with one black column at x = 1.
    auto make = [](BitmapRecord* b, bool grayPalette) {
        std::vector<uint8_t> bytes(8 * 1, 0xBF);  // 8 lines of one byte: 10111111
        ASSERT_EQ(MakeBitmap(b, 8, 8, 1, bytes), 1);
        if (!grayPalette) {
            const RGBQUAD colours[2] = {{0, 0, 255, 0}, {255, 0, 0, 0}};
            ASSERT_EQ(SetBitmapPalette(b, colours, 2), 1);
        }
    };
    Bitmap a, n, c;
    make(&a.r, true);
    ASSERT_EQ(ResizeBitmap(&a.r, 4, 4, 1), 1);  // 2x2 blocks, threshold 1: the column survives
    for (uint8_t v : Bytes(&a.r)) EXPECT_EQ(v & 0xF0, 0x70);
    make(&n.r, true);
    ASSERT_EQ(ResizeBitmap(&n.r, 4, 4, 0), 1);  // nearest takes columns 0, 2, 4, 6: all white
    for (uint8_t v : Bytes(&n.r)) EXPECT_EQ(v & 0xF0, 0xF0);
    make(&c.r, false);
    ASSERT_EQ(ResizeBitmap(&c.r, 4, 4, 1), 1);  // not a gray palette: nearest
    for (uint8_t v : Bytes(&c.r)) EXPECT_EQ(v & 0xF0, 0xF0);
    // Flag 4 with a kept flag 1 goes to the resamplers, as flag 4 alone does.
    Bitmap both, cubic;
    make(&both.r, true);
    make(&cubic.r, true);
    ASSERT_EQ(ResizeBitmap(&both.r, 4, 4, 5), 1);
    ASSERT_EQ(ResizeBitmap(&cubic.r, 4, 4, 4), 1);
    EXPECT_TRUE(Bytes(&both.r) == Bytes(&cubic.r));
    EXPECT_FALSE(Bytes(&both.r) == Bytes(&a.r));
    Bitmap e;
    ASSERT_EQ(MakeBitmap(&e.r, 8, 8, 8, std::vector<uint8_t>(64, 9)), 1);
    ASSERT_EQ(ResizeBitmap(&e.r, 4, 4, 1), 1);  // 8 bits: nearest
    for (uint8_t v : Bytes(&e.r)) EXPECT_EQ(v, 9);
}

TEST(ResizeBilevel, ThresholdsFollowTheBlockSide) {
    // One black pixel (of the counted value) in the first block of each size.
    struct Case {
        int32_t block;
        int32_t black;  // black pixels placed in the first block
        bool blackOut;
    } cases[] = {{2, 1, true}, {4, 2, false}, {4, 3, true}, {5, 4, false}, {5, 5, true}};
    for (const auto& c : cases)
        for (bool fromWhite : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "block " << c.block << " black " << c.black << " fromWhite " << fromWhite);
            const int32_t size = c.block * 2;
            model::Image im;
            im.w = im.h = size;
            im.bits = 1;
            // Index 0 is black with a ramp from black, index 1 with one from white.
            const uint64_t black = fromWhite ? 1 : 0, white = 1 - black;
            im.px.assign(size_t(size) * size, white);
            for (int32_t k = 0; k < c.black; ++k) im.at(k % c.block, k / c.block) = black;
            Bitmap src, dst;
            ASSERT_EQ(model::Make(&src.r, im, 1), 1);
            if (fromWhite) {
                const RGBQUAD ramp[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
                ASSERT_EQ(SetBitmapPalette(&src.r, ramp, 2), 1);
            }
            ASSERT_EQ(MakeLike(&dst.r, &src.r, 2, 2), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 1), 1);
            const model::Image out = model::Read(&dst.r);
            EXPECT_EQ(out.at(0, 0), c.blackOut ? black : white);
            EXPECT_EQ(out.at(1, 0), white);
            EXPECT_EQ(out.at(1, 1), white);
        }
}

TEST(ResizeBilevel, KeptHeightCountsTheNextLineAndBottomUpStartsAtTheTop) {
    // Height kept, width halved: line y counts lines y and y + 1 (the last held).
    model::Image im;
    im.w = 4, im.h = 4, im.bits = 1;
    im.px.assign(16, 1);
    im.at(0, 2) = 0;  // black at line 2
    Bitmap src, dst;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(MakeLike(&dst.r, &src.r, 2, 4), 1);
    ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 1), 1);
    model::Image out = model::Read(&dst.r);
    EXPECT_EQ(out.at(0, 0), 1u);
    EXPECT_EQ(out.at(0, 1), 0u);
    EXPECT_EQ(out.at(0, 2), 0u);
    EXPECT_EQ(out.at(0, 3), 1u);
    // The same picture stored bottom up (code 4) looks the same after the count.
    model::Image flipped = im;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) flipped.at(x, y) = im.at(x, 3 - y);
    Bitmap up, upDst;
    ASSERT_EQ(model::Make(&up.r, flipped, 4), 1);
    ASSERT_EQ(MakeLike(&upDst.r, &up.r, 2, 4), 1);
    ASSERT_EQ(ResizeBitmapInto(&up.r, &upDst.r, 1), 1);
    const model::Image upOut = model::Read(&upDst.r);
    for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(upOut.at(0, 3 - y), out.at(0, y)) << y;
}

// The area count against its rule at sizes from one pixel to large factors,
// in memory and on run-length lines: destination line y counts b_y source
// lines (one more on a carry) from the stepped position, each destination
// pixel the black pixels of its span, against the threshold of the block side.
TEST(ResizeBilevel, MatchesTheRuleAtEverySize) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},   {1, 9},   {9, 1},   {8, 4},   {4, 8},
                                                   {10, 4},  {4, 10},  {13, 13}, {100, 3}, {3, 100},
                                                   {97, 31}, {31, 97}, {17, 16}, {16, 17}};
    for (auto sx : sizes)
        for (auto sy : sizes)
            for (uint32_t type : {1u, (uint32_t)BMT_COMPRESSED}) {
                const uint32_t Sw = sx.first, W = sx.second, Sh = sy.first, H = sy.second;
                SCOPED_TRACE(testing::Message() << Sw << "->" << W << " x " << Sh << "->" << H << " type " << type);
                model::Image im = model::Pattern(int32_t(Sw), int32_t(Sh), 1, Sw * 3 + Sh);
                Bitmap src, dst;
                ASSERT_EQ(model::Make(&src.r, im, 1, type), 1);
                ASSERT_EQ(InitBitmapHandle(&dst.r, 164, int32_t(W), int32_t(H), 1), 1);
                ASSERT_EQ(AllocateBitmap(&dst.r, type), 1);
                ASSERT_EQ(SetGrayPalette(&dst.r), 1);
                dst.r.orientation = 1;
                ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 1), 1);
                const model::Image out = model::Read(&dst.r);
                auto pair = [](uint32_t S, uint32_t D) {
                    uint32_t q = S / D, r = S % D;
                    if (D >= S && r == 0) q = 0, r = D;
                    return std::pair<uint32_t, uint32_t>(q, r);
                };
                auto px = pair(Sw, W), py = pair(Sh, H);
                const uint64_t bx = std::max(px.first, 1u), by = std::max(py.first, 1u);
                uint32_t s = 0;
                while (uint64_t(s + 1) * (s + 1) <= bx * by) ++s;
                const uint32_t T = s <= 2 ? 1 : s <= 4 ? s - 1 : s;
                uint64_t p = 0, a = 0;
                int64_t last = -1;
                std::vector<uint32_t> row(W);
                for (uint32_t y = 0; y < H; ++y) {
                    if (int64_t(p) > last) {
                        last = int64_t(p);
                        const uint64_t n = by + (a + py.second >= H ? 1 : 0);
                        std::vector<uint32_t> counts(W, 0);
                        uint64_t line = std::min<uint64_t>(p, Sh - 1);
                        for (uint64_t i = 0; i < n; ++i) {
                            for (uint32_t x = 0; x < W; ++x) {
                                if (W >= Sw) {
                                    counts[x] += im.at(int32_t(uint64_t(x) * Sw / W), int32_t(line)) == 0;
                                } else {
                                    for (uint64_t k = uint64_t(x) * Sw / W; k < uint64_t(x + 1) * Sw / W; ++k)
                                        counts[x] += im.at(int32_t(k), int32_t(line)) == 0;
                                }
                            }
                            line = std::min<uint64_t>(line + 1, Sh - 1);
                        }
                        for (uint32_t x = 0; x < W; ++x) row[x] = counts[x] >= T ? 0 : 1;
                    }
                    p += py.first;
                    a += py.second;
                    if (a >= H) a -= H, ++p;
                    for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(out.at(int32_t(x), int32_t(y)), row[x]) << x << "," << y;
                }
            }
}

// Lines stored top down into a bottom-up destination (and back) are written
// in the other order, so that the picture looks the same, by every method;
// other codes go through a turned copy.
TEST(ResizeBitmapInto, OrientationCodes) {
    const std::vector<uint8_t> in = resize::SeededBytes(13, 9, 24, 7);
    for (uint32_t flags : {0u, 2u, 4u})
        for (auto size : {std::pair<int32_t, int32_t>{13, 9}, {7, 5}, {30, 20}}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " " << size.first << "x" << size.second);
            Bitmap src, same, flipped;
            ASSERT_EQ(MakeBitmap(&src.r, 13, 9, 24, in, 1), 1);
            ASSERT_EQ(MakeLike(&same.r, &src.r, size.first, size.second), 1);
            ASSERT_EQ(MakeLike(&flipped.r, &src.r, size.first, size.second), 1);
            flipped.r.orientation = 4;
            ASSERT_EQ(ResizeBitmapInto(&src.r, &same.r, flags), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &flipped.r, flags), 1);
            const std::vector<uint8_t> a = Bytes(&same.r), b = Bytes(&flipped.r);
            const size_t n = size_t(size.first) * 3;
            for (int32_t y = 0; y < size.second; ++y)
                ASSERT_EQ(memcmp(&a[y * n], &b[(size.second - 1 - y) * n], n), 0) << y;
        }
    // Code 1 into code 6 (a quarter turn): the displayed picture is the same
    // as through code 1.
    model::Image im = model::Pattern(6, 4, 8, 3);
    Bitmap src, turned, plain;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(MakeLike(&turned.r, &src.r, 8, 12), 1);  // stored 8 x 12 shows 12 x 8
    turned.r.orientation = 6;
    ASSERT_EQ(ResizeBitmapInto(&src.r, &turned.r, 0), 1);
    ASSERT_EQ(MakeLike(&plain.r, &src.r, 12, 8), 1);
    ASSERT_EQ(ResizeBitmapInto(&src.r, &plain.r, 0), 1);
    EXPECT_TRUE(model::Displayed(model::Read(&turned.r), 6) == model::Read(&plain.r));
}

// A bitmap resized into itself, or into a record that shares its storage,
// keeps its pixels: equal extents map every pixel onto itself.
TEST(ResizeBitmapInto, IntoTheSourcesOwnStorageKeepsThePixels) {
    for (int32_t bits : {1, 2, 4, 12, 8, 24, 48})
        for (bool shared : {false, true}) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << (shared ? ", record sharing the storage" : ""));
            const model::Image im = model::Pattern(21, 7, bits, 4);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, 1), 1);
            BitmapRecord alias;
            ASSERT_EQ(CopyBitmapRecord(&alias, &b.r, BITMAP_RECORD_SIZE), 1);
            ASSERT_EQ(ResizeBitmapInto(&b.r, shared ? &alias : &b.r, 0), 1);
            EXPECT_TRUE(model::Read(&b.r) == im);
        }
}

// Palette images are resampled in 24-bit colour and dithered back; deep
// colour in its own bytes; 5-5-5 in 32-bit colour; 12-bit gray through its
// window.
TEST(Resample, FormatsOfEveryDepth) {
    // A flat picture of one palette colour stays that colour at every depth.
    for (int32_t bits : {1, 2, 4, 8}) {
        Bitmap src, dst;
        ASSERT_EQ(InitBitmapHandle(&src.r, 164, 10, 6, bits), 1);
        ASSERT_EQ(AllocateBitmap(&src.r, 1), 1);
        src.r.orientation = 1;
        std::vector<RGBQUAD> palette(size_t(1) << bits);
        for (size_t i = 0; i < palette.size(); ++i)
            // Colours apart in 5-bit steps, as the ditherer's look-up sees them.
            palette[i] = RGBQUAD{uint8_t((i >> 6) * 85), uint8_t(((i >> 3) & 7) * 36), uint8_t((i & 7) * 36), 0};
        ASSERT_EQ(SetBitmapPalette(&src.r, palette.data(), uint32_t(palette.size())), 1);
        const uint32_t index = uint32_t(palette.size()) / 2;
        model::Image flat;
        flat.w = 10, flat.h = 6, flat.bits = bits;
        flat.px.assign(60, index);
        model::Write(&src.r, flat);
        for (uint32_t flags : {2u, 4u}) {
            ASSERT_EQ(MakeLike(&dst.r, &src.r, 23, 4), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
            const model::Image out = model::Read(&dst.r);
            for (uint64_t v : out.px) ASSERT_EQ(v, index) << bits << " " << flags;
            FreeBitmap(&dst.r);
        }
    }
    // Same size leaves colour and gray-ramp images unchanged.
    for (int32_t bits : {8, 16, 24, 32, 48, 64}) {
        model::Image im = model::Pattern(9, 7, bits, 4);
        if (bits == 16)
            for (auto& v : im.px) v &= 0x7FFF;  // 5-5-5
        Bitmap src, dst;
        ASSERT_EQ(model::Make(&src.r, im, 1), 1);
        for (uint32_t flags : {2u, 4u}) {
            ASSERT_EQ(MakeLike(&dst.r, &src.r, 9, 7), 1);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
            EXPECT_TRUE(model::Read(&dst.r) == im) << bits;
            FreeBitmap(&dst.r);
        }
    }
    // 5-5-5 enlarged: channels of 5 bits interpolate in 8-bit colour.
    {
        Bitmap src, dst;
        const std::vector<uint8_t> px = {0x00, 0x00, 0xFF, 0x7F};  // black, white
        ASSERT_EQ(MakeBitmap(&src.r, 2, 1, 16, px, 1, 1, CO_BGR), 1);
        ASSERT_EQ(MakeLike(&dst.r, &src.r, 4, 1), 1);
        ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 2), 1);
        const std::vector<uint8_t> out = Bytes(&dst.r);
        const uint16_t mid = uint16_t(out[4] | out[5] << 8);
        EXPECT_EQ(mid, (15u << 10) | (15u << 5) | 15u);  // 127 >> 3 in every channel
        EXPECT_EQ(out[6] | out[7] << 8, 0x7FFF);
    }
    // 12-bit gray through 16-bit gray: 0, 100 to 4 gives 0, 0, 50, 100.
    {
        Bitmap src, dst;
        ASSERT_EQ(InitBitmapHandle(&src.r, 164, 2, 1, 12), 1);
        ASSERT_EQ(AllocateBitmap(&src.r, 1), 1);
        src.r.orientation = 1;
        model::Image im;
        im.w = 2, im.h = 1, im.bits = 12;
        im.px = {0, 100};
        model::Write(&src.r, im);
        ASSERT_EQ(MakeLike(&dst.r, &src.r, 4, 1), 1);
        ResetBitWindow(&dst.r);
        ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, 2), 1);
        EXPECT_EQ(model::Read(&dst.r).px, (std::vector<uint64_t>{0, 0, 50, 100}));
    }
}

// A palette record may hold more colours than the ditherer takes: only the
// first 256 are read, into the palette copy and by the ditherer. Blocks of
// one index averaged, and an image resampled at its own size, keep their
// indices; the heap stays whole.
TEST(Resample, PalettesOfMoreThan256ColoursAreReadTo256) {
    for (uint32_t colours : {257u, 300u, 1024u}) {
        SCOPED_TRACE(testing::Message() << colours << " colours");
        // Colours apart in 5-bit steps, as the ditherer's look-up sees them.
        auto colour = [](uint32_t i) {
            i &= 255;
            return RGBQUAD{uint8_t((i >> 6) * 85), uint8_t(((i >> 3) & 7) * 36), uint8_t((i & 7) * 36), 0};
        };
        auto give = [&](Bitmap& b) {
            GlobalFreePtr(b.r.palette);
            b.r.palette = static_cast<RGBQUAD*>(GlobalAllocPtr(colours * sizeof(RGBQUAD), 0));
            ASSERT_NE(b.r.palette, nullptr);
            for (uint32_t i = 0; i < colours; ++i) b.r.palette[i] = colour(i);
            b.r.colors = colours;
        };
        model::Image blocks = model::Pattern(4, 3, 8, colours);
        model::Image im;
        im.w = 8, im.h = 6, im.bits = 8;
        im.px.resize(48);
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 8; ++x) im.at(x, y) = blocks.at(x / 2, y / 2);
        ASSERT_EQ(_heapchk(), _HEAPOK);
        {
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im), 1);
            give(b);
            ASSERT_EQ(ResizeBitmap(&b.r, 4, 3, 2), 1);
            EXPECT_EQ(_heapchk(), _HEAPOK);
            EXPECT_TRUE(model::Read(&b.r) == blocks);
        }
        for (bool cubic : {false, true}) {
            Bitmap src, dst;
            ASSERT_EQ(model::Make(&src.r, im), 1);
            ASSERT_EQ(model::Make(&dst.r, model::Pattern(8, 6, 8, 9)), 1);
            give(src);
            give(dst);
            EXPECT_EQ(cubic ? ResampleBitmapBicubicData(&src.r, &dst.r, 164) : ResampleBitmapData(&src.r, &dst.r, 164),
                      1);
            EXPECT_EQ(_heapchk(), _HEAPOK) << cubic;
            EXPECT_TRUE(model::Read(&dst.r) == im) << cubic;
        }
    }
}

TEST(Resample, EntryPointChecks) {
    Bitmap b, empty;
    ASSERT_EQ(MakeBitmap(&b.r, 4, 4, 24, {}), 1);
    ASSERT_EQ(InitBitmapHandle(&empty.r, 164, 4, 4, 24), 1);
    EXPECT_EQ(ResampleBitmap(nullptr, 2, 2), VS_INVALID_BITMAP);
    EXPECT_EQ(ResampleBitmap(&empty.r, 2, 2), VS_INVALID_BITMAP);
    EXPECT_EQ(ResampleBitmapBicubic(&empty.r, 2, 2), VS_INVALID_PARAM);
    EXPECT_EQ(ResampleBitmapData(&empty.r, &b.r, 164), VS_INVALID_BITMAP);
    EXPECT_EQ(ResampleBitmapBicubicData(&b.r, &empty.r, 164), VS_INVALID_BITMAP);
    b.r.structSize = 7;
    Bitmap d;
    ASSERT_EQ(MakeBitmap(&d.r, 4, 4, 24, {}), 1);
    EXPECT_EQ(ResampleBitmapData(&b.r, &d.r, 164), VS_BAD_STRUCT_SIZE);
    b.r.structSize = 164;
    ASSERT_EQ(ResampleBitmap(&b.r, 8, 3), 1);
    EXPECT_EQ(b.r.width, 8);
    EXPECT_EQ(b.r.height, 3);
    ASSERT_EQ(ResampleBitmapBicubic(&b.r, 9, 9), 1);
    EXPECT_EQ(b.r.width, 9);
}

// The resamplers write lines in the source's format: a destination of another
// depth or colour order is refused before any line is written (a shallower
// one would have taken lines longer than its own).
TEST(Resample, DestinationOfAnotherFormatIsRefused) {
    struct Case {
        int32_t sourceBits;
        uint32_t sourceOrder;
        int32_t destinationBits;
        uint32_t destinationOrder;
    };
    for (const Case c : {Case{24, CO_BGR, 8, CO_BGR}, Case{48, CO_BGR, 24, CO_BGR}, Case{24, CO_BGR, 24, CO_RGB},
                         Case{8, CO_BGR, 24, CO_BGR}})
        for (auto size : {std::pair<int32_t, int32_t>{7, 5}, {20, 12}})
            for (bool cubic : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.sourceBits << " bits order " << c.sourceOrder << " into "
                                                << c.destinationBits << " bits order " << c.destinationOrder << ", "
                                                << size.first << "x" << size.second << (cubic ? ", cubic" : ""));
                Bitmap src, dst;
                ASSERT_EQ(MakeBitmap(&src.r, 13, 9, c.sourceBits, resize::SeededBytes(13, 9, c.sourceBits, 3), 1, 1,
                                     c.sourceOrder),
                          1);
                ASSERT_EQ(MakeBitmap(&dst.r, size.first, size.second, c.destinationBits,
                                     resize::SeededBytes(size.first, size.second, c.destinationBits, 4), 1, 1,
                                     c.destinationOrder),
                          1);
                const std::vector<uint8_t> before = Bytes(&dst.r);
                EXPECT_EQ(
                    cubic ? ResampleBitmapBicubicData(&src.r, &dst.r, 164) : ResampleBitmapData(&src.r, &dst.r, 164),
                    VS_INVALID_PARAM);
                EXPECT_TRUE(Bytes(&dst.r) == before);
            }
}

TEST(Resize, ProgressAndStop) {
    for (uint32_t flags : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        const int32_t bits = flags == 1 ? 1 : 8;
        Bitmap src, dst;
        ASSERT_EQ(MakeBitmap(&src.r, 8, 10, bits, std::vector<uint8_t>(80, 0x55)), 1);
        ASSERT_EQ(MakeLike(&dst.r, &src.r, 6, 8), 1);
        {
            StatusGuard guard(Record);
            ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 1);
            ASSERT_FALSE(g_reports.empty());
            EXPECT_EQ(g_reports.front(), 0);
            EXPECT_EQ(g_reports.back(), 100);
        }
        const std::vector<uint8_t> before = Bytes(&src.r);
        const std::vector<uint8_t> zero(Bytes(&dst.r).size(), 0);
        std::vector<uint8_t> clean(dst.r.bytesPerLine, 0);
        for (int32_t y = 0; y < dst.r.height; ++y) PutBitmapRow(&dst.r, clean.data(), y, dst.r.bytesPerLine);
        {
            StatusGuard guard(StopAtOnce);
            EXPECT_EQ(ResizeBitmapInto(&src.r, &dst.r, flags), 0);
            EXPECT_EQ(g_reports, std::vector<int32_t>{0});
            EXPECT_TRUE(Bytes(&dst.r) == zero);  // stopped before any line
            EXPECT_EQ(ResizeBitmap(&src.r, 3, 3, flags), 0);
            EXPECT_EQ(src.r.width, 8);  // in place: the bitmap keeps its pixels
            EXPECT_TRUE(Bytes(&src.r) == before);
        }
    }
}

// Scratch that cannot be had fails with -1 and leaves nothing behind.
TEST(Resize, AllocationFailuresFreeEverything) {
    const std::vector<uint8_t> in = resize::SeededBytes(19, 13, 24, 9);
    for (uint32_t flags : {0u, 2u, 4u})
        for (auto size : {std::pair<int32_t, int32_t>{7, 5}, {40, 30}}) {
            for (int32_t nth = 1; nth < 40; ++nth) {
                Bitmap src;
                ASSERT_EQ(MakeBitmap(&src.r, 19, 13, 24, in), 1);
                const std::vector<uint8_t> before = Bytes(&src.r);
                const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
                const int32_t maps = KernelSeamLive(SEAM_MAPPING);
                KernelSeamFailNth(SEAM_HEAP, nth);
                const int32_t rc = ResizeBitmap(&src.r, size.first, size.second, flags);
                KernelSeamReset();
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap) << flags << " " << nth;
                if (rc == 1) {
                    EXPECT_EQ(src.r.width, size.first);
                    break;
                }
                EXPECT_EQ(rc, VS_NO_MEMORY) << flags << " " << nth;
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
                EXPECT_EQ(KernelSeamLive(SEAM_MAPPING), maps);
                EXPECT_TRUE(Bytes(&src.r) == before);
            }
        }
}

namespace {

// Stored pixels that show `shown` under orientation code `code`.
model::Image StoredFor(const model::Image& shown, uint32_t code) {
    model::Image index;
    index.bits = 64;
    index.w = code >= 5 ? shown.h : shown.w;
    index.h = code >= 5 ? shown.w : shown.h;
    index.px.resize(shown.px.size());
    for (size_t i = 0; i < index.px.size(); ++i) index.px[i] = i;
    const model::Image where = model::Displayed(index, code);
    model::Image s = index;
    s.bits = shown.bits;
    for (int32_t y = 0; y < where.h; ++y)
        for (int32_t x = 0; x < where.w; ++x) s.px[size_t(where.at(x, y))] = shown.at(x, y);
    return s;
}

// Nearest neighbour in stored coordinates, line order reversed on request.
model::Image NearestModel(const model::Image& s, int32_t w, int32_t h, bool reverse) {
    model::Image d;
    d.bits = s.bits;
    d.w = w;
    d.h = h;
    d.px.resize(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            d.at(x, reverse ? h - 1 - y : y) = s.at(int32_t(int64_t(x) * s.w / w), int32_t(int64_t(y) * s.h / h));
    return d;
}

}  // namespace

// Every storage kind as source and destination, under orientation codes
// alike, flipped (1 and 4) and turned: nearest neighbour against the model,
// the bilevel count and the resamplers against the same resize on plain
// memory. In place on every kind too, and stopped half way there.
TEST(ResizeBitmapInto, StorageKindsAndOrientationsAgainstTheModel) {
    const std::pair<uint32_t, uint32_t> codes[] = {{1, 1}, {4, 4}, {1, 4}, {4, 1}, {6, 6}, {1, 6}, {8, 3}};
    for (int32_t bits : {1, 2, 4, 8, 24})
        for (const auto& c : codes)
            for (auto size : {std::pair<int32_t, int32_t>{5, 4}, {29, 19}})
                for (uint32_t flags : {0u, 1u, 2u}) {
                    if (flags == 1 && bits != 1) continue;
                    if (flags == 2 && bits < 8) continue;
                    const model::Image im = model::Pattern(13, 9, bits, 11);
                    const bool turned =
                        c.first != c.second && !((c.first == 1 || c.first == 4) && (c.second == 1 || c.second == 4));
                    const model::Image from = turned ? StoredFor(model::Displayed(im, c.first), c.second) : im;
                    model::Image want, wantInPlace;
                    if (flags == 0) {
                        want = NearestModel(from, size.first, size.second, c.first != c.second && !turned);
                        wantInPlace = NearestModel(from, size.first, size.second, false);
                    } else {
                        for (bool inPlace : {false, true}) {
                            Bitmap s, d;
                            ASSERT_EQ(kinds::Make(&s.r, inPlace ? from : im, inPlace ? c.second : c.first,
                                                  kinds::kPlain, CO_BGR, -1, -1),
                                      1);
                            ASSERT_EQ(kinds::Make(&d.r, model::Pattern(size.first, size.second, bits, 2), c.second,
                                                  kinds::kPlain, CO_BGR, -1, -1),
                                      1);
                            ASSERT_EQ(ResizeBitmapInto(&s.r, &d.r, flags), 1);
                            (inPlace ? wantInPlace : want) = model::Read(&d.r);
                        }
                    }
                    for (int sk = 0; sk < 6; ++sk)
                        for (int dk = 0; dk < 6; ++dk) {
                            if (!kinds::Serves(sk, bits) || !kinds::Serves(dk, bits)) continue;
                            SCOPED_TRACE(testing::Message()
                                         << "bits " << bits << " codes " << c.first << " " << c.second << " to "
                                         << size.first << "x" << size.second << " flags " << flags << " from "
                                         << kinds::kNames[sk] << " into " << kinds::kNames[dk]);
                            Bitmap s, d;
                            ASSERT_EQ(kinds::Make(&s.r, im, c.first, sk, CO_BGR, -1, -1), 1);
                            ASSERT_EQ(kinds::Make(&d.r, model::Pattern(size.first, size.second, bits, 2), c.second, dk,
                                                  CO_BGR, -1, -1),
                                      1);
                            ASSERT_EQ(ResizeBitmapInto(&s.r, &d.r, flags), 1);
                            ASSERT_TRUE(model::Read(&d.r) == want);
                            ASSERT_TRUE(model::Read(&s.r) == im);
                            // In place, on a source of the destination's kind and code.
                            if (sk != kinds::kPlain) continue;
                            Bitmap b;
                            ASSERT_EQ(kinds::Make(&b.r, from, c.second, dk, CO_BGR, -1, -1), 1);
                            ASSERT_EQ(ResizeBitmap(&b.r, size.first, size.second, flags), 1);
                            ASSERT_TRUE(model::Read(&b.r) == wantInPlace) << "in place";
                            // Stopped half way, in place: the bitmap keeps its size, kind and pixels.
                            Bitmap kept;
                            ASSERT_EQ(kinds::Make(&kept.r, from, c.second, dk, CO_BGR, -1, -1), 1);
                            const BitmapRecord before = kept.r;
                            {
                                progress::StopGuard stop(50);
                                ASSERT_EQ(ResizeBitmap(&kept.r, size.first, size.second, flags), 0);
                            }
                            ASSERT_TRUE(kept.r.data == before.data && kept.r.storageHandle == before.storageHandle &&
                                        kept.r.width == before.width && kept.r.height == before.height &&
                                        kept.r.flags == before.flags && kept.r.dataSize == before.dataSize)
                                << "stopped";
                            ASSERT_TRUE(model::Read(&kept.r) == from) << "stopped";
                        }
                }
}
