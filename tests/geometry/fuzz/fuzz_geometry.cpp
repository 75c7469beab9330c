// Seeded random differential tester of the geometric transforms: each case
// draws an operation (quarter and half turns, flips and mirrors of stored
// lines and of the displayed image, orientation changes, rotation by any
// angle with each sampler and canvas, nearest, bilevel and resampling
// resizes in place and into a destination, shear, combining with every
// operation and rectangles partly or wholly outside, fill and clear), a
// depth with its colour order or palette, a size (1-67, sometimes large and
// odd), an orientation code and a storage kind, sometimes a status callback
// that stops the work, and checks the result against a model written here
// from the operations' rules: pixel moves by the orientation map, the
// nearest and bilevel steppings, the rotation's fixed-point stepping and
// samplers, the shear's offsets, the combine truth tables and saturating
// arithmetic. Reports crashes, hangs, leaks of kernel blocks, and every
// difference, and exits non-zero on any.
//
//   fuzz_geometry.exe [CASES [SEED]]
//   fuzz_geometry.exe replay CASE_SEED [nostop|nofail|plain]
//                       (one case a report names, again, or a list of them
//                       separated by commas; without its stop, its failing
//                       allocation, or both)
//
// The test command runs a short slice; the long run is this program with
// 20000 or more cases.
#include "tests/support/fuzz_watch.h"
#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"
#include "../storage_kinds.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using fuzzwatch::g_case;
using fuzzwatch::g_started;
using model::Image;

namespace {

// --- pictures and their formats ----------------------------------------------
enum class Pal { GrayUp, GrayDown, Colour };

// A pixel's raw value and the way it falls into channels. Split and Join work by bit position
// alone, so the rotation model and the plain-colour check need not know which channel is red;
// `order` matters here only to tell 16-bit gray from 5-5-5 colour.
struct Format {
    int32_t bits;
    uint32_t order;  // colour order from 12 bits on
    Pal pal;         // palette depths
    // The gray bit window, lowest and highest bit. -1 stands for no window: kCombine then reads it
    // as 0 to bits - 1, and StreamCase runs just for formats that have none.
    int32_t low = -1, high = -1;
    // A palette depth is not gray here even with a gray palette, because its values are indexes.
    // Gray formats go through the bit window in CombinePixel.
    bool gray() const { return bits == 12 || (bits == 16 && order == CO_GRAY); }
    int Channels() const {
        if (bits == 16) return gray() ? 1 : 3;
        if (bits == 24 || bits == 48) return 3;
        if (bits == 32 || bits == 64) return 4;
        return 1;
    }
    // The limit belongs to the values Split hands out, not to the stored fields. A 5-5-5 pixel
    // therefore answers 255: its fields are widened to 8 bits first.
    int32_t ChannelMax() const {
        if (bits == 12) return 4095;
        if (bits == 16) return gray() ? 65535 : 255;
        return bits >= 48 ? 65535 : 255;
    }
    // Writes Channels() entries of `ch`. From 24 bits on, ch[0] is the lowest byte or word; in
    // 5-5-5 it is the top field. Join uses the same order, which is what makes the two fit
    // together.
    void Split(uint64_t v, int32_t* ch) const {
        if (bits == 16 && !gray()) {
            // Repeats the top bits below the field so that the ends of the range meet: 31 gives
            // 248 | 7 = 255, 16 gives 128 | 4 = 132, 0 stays 0. Join's mask 0xF8 drops the
            // repeated bits again, so 132 goes back to 16.
            auto widen = [](uint32_t f) { return int32_t((f << 3) | (f >> 2)); };
            ch[0] = widen(uint32_t(v >> 10) & 31);
            ch[1] = widen(uint32_t(v >> 5) & 31);
            ch[2] = widen(uint32_t(v) & 31);
        } else if (bits == 24 || bits == 32) {
            for (int c = 0; c < Channels(); ++c) ch[c] = int32_t((v >> (8 * c)) & 255);
        } else if (bits == 48 || bits == 64) {
            for (int c = 0; c < Channels(); ++c) ch[c] = int32_t((v >> (16 * c)) & 65535);
        } else {
            ch[0] = int32_t(v);
        }
    }
    // The inverse of Split. `centre` supplies bit 15 of a 5-5-5 pixel, which belongs to no channel
    // and would otherwise be lost; the other formats ignore it.
    uint64_t Join(const int32_t* ch, uint64_t centre) const {
        if (bits == 16 && !gray())
            return (uint64_t(ch[0] & 0xF8) << 7) | (uint64_t(ch[1] & 0xF8) << 2) | (uint64_t(ch[2]) >> 3) |
                   (centre & 0x8000);
        // The channels are or-ed in without a mask, so a value above ChannelMax() would spill into
        // the next channel and a negative one into all those above. Callers clamp before they
        // join.
        uint64_t v = 0;
        if (bits == 24 || bits == 32) {
            for (int c = 0; c < Channels(); ++c) v |= uint64_t(ch[c]) << (8 * c);
        } else if (bits == 48 || bits == 64) {
            for (int c = 0; c < Channels(); ++c) v |= uint64_t(ch[c]) << (16 * c);
        } else {
            v = uint64_t(ch[0]);
        }
        return v;
    }
};

// The stored image of a displayed one under a code (the inverse of model::Displayed).
Image StoredOf(const Image& d, uint32_t code) {
    // Codes 5 to 8 swap the axes, so the stored width is the displayed height. The pixel count is
    // the same either way.
    Image s;
    s.bits = d.bits;
    s.w = code >= 5 ? d.h : d.w;
    s.h = code >= 5 ? d.w : d.h;
    s.px.resize(d.px.size());
    Image probe;  // the displayed position of each stored pixel, through model::Displayed
    // The probe's pixels are their own stored indexes, so 64 bits leave room for any of them. If
    // stored pixel 3 is displayed in place 0, where.px[0] is 3 and s.px[3] receives d.px[0]. Going
    // through model::Displayed keeps one definition of the orientation codes instead of a second
    // table that could disagree.
    probe.bits = 64;
    probe.w = s.w, probe.h = s.h;
    probe.px.resize(s.px.size());
    for (size_t i = 0; i < probe.px.size(); ++i) probe.px[i] = i;
    const Image where = model::Displayed(probe, code);
    for (size_t i = 0; i < where.px.size(); ++i) s.px[where.px[i]] = d.px[i];
    return s;
}

// Three quarter turns clockwise make one counter-clockwise, so the model needs a single turning
// routine.
Image TurnCounter(const Image& a) {
    Image t = model::TurnClockwise(a);
    t = model::TurnClockwise(t);
    return model::TurnClockwise(t);
}

// Copies first to get the size and depth, then reads from `a` and writes to `t`, so no line is
// read after it was overwritten. RunCase applies it to the displayed picture for kFlip and to the
// stored lines for kFlipLines.
Image FlipRows(const Image& a) {
    Image t = a;
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) t.at(x, y) = a.at(x, a.h - 1 - y);
    return t;
}

// Columns reversed, lines kept in place. Like FlipRows it serves both displayed and stored images;
// under codes 5 to 8 the two uses give different pictures.
Image Mirror(const Image& a) {
    Image t = a;
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x) t.at(x, y) = a.at(a.w - 1 - x, y);
    return t;
}

// One value everywhere. The product is formed in size_t, so a large sheared canvas does not
// overflow 32 bits.
Image Filled(int32_t w, int32_t h, int32_t bits, uint64_t v) {
    Image im;
    im.w = w, im.h = h, im.bits = bits;
    im.px.assign(size_t(w) * h, v);
    return im;
}

// A bitmap of the format, kind and code holding the stored pixels `im`.
int32_t MakeBitmap(BitmapRecord* b, const Image& im, const Format& f, uint32_t code, int kind, std::mt19937& r) {
    // Passes on the code of kinds::Make when it is not 1. Above 8 bits there is no palette to set
    // and the work ends here; the bit window goes in with the making.
    const int32_t rc = kinds::Make(b, im, code, kind, f.order, f.low, f.high);
    if (rc != 1 || f.bits > 8) return rc;
    // At least two entries even at 1 bit, so the division by n - 1 below cannot be by zero.
    const uint32_t n = 1u << f.bits;
    std::vector<RGBQUAD> pal(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Even gray steps from black to white: 2 bits give 0, 85, 170 and 255, 1 bit gives 0 and
        // 255. GrayDown is the same ramp taken from 255, so index 0 is then white.
        const uint8_t g = uint8_t(i * 255 / (n - 1));
        if (f.pal == Pal::GrayUp) pal[i] = {g, g, g, 0};
        if (f.pal == Pal::GrayDown) pal[i] = {uint8_t(255 - g), uint8_t(255 - g), uint8_t(255 - g), 0};
        // Draws from the case's own generator, so a colour palette shifts the draws that follow.
        // Braces evaluate from left to right, which keeps a seed's palette the same from run to
        // run.
        if (f.pal == Pal::Colour) pal[i] = {uint8_t(r()), uint8_t(r()), uint8_t(r()), 0};
    }
    return SetBitmapPalette(b, pal.data(), n) ? 1 : -1;
}

// The pixel a KernelColor gives in the bitmap's format.
uint64_t PixelOf(BitmapRecord* b, KernelColor colour) {
    // Lets the library convert the colour for one pixel, so the fill checks test where the pixel
    // is written and not the colour match itself. Callers take it before Arm, so that a drawn
    // failure is spent on the operation under test. The buffer exceeds the 8 bytes of the widest
    // pixel.
    uint8_t buf[16] = {};
    FillLineWithColor(b, colour, buf, 1);
    return model::Get(buf, 0, b->bitsPerPixel);
}

// The allocation a case makes fail, from the next one on.
struct Case;
void Arm(const Case& c);

// --- status callbacks ---------------------------------------------------------
int32_t g_calls = 0, g_stopAt = 0, g_stopValue = 0;
// The percentages of the running case in the order they came. RunCase empties the list before the
// operation and afterwards checks that it rises from 0 to 100.
std::vector<int32_t> g_reports;
// Records a percentage and says whether to go on; 1 continues. From call number g_stopAt on it
// keeps answering g_stopValue, so a caller that asks once more after a stop is told the same. With
// g_stopAt 0 it just records.
int32_t VORN_API Stopper(int32_t percent, void*) {
    ++g_calls;
    g_reports.push_back(percent);
    return g_stopAt && g_calls >= g_stopAt ? g_stopValue : 1;
}

// --- the operations -------------------------------------------------------------
enum Op {
    kTurn90,
    kTurn180,
    kFlip,
    kReverse,
    kFlipLines,
    kReverseLines,
    kOrientation,
    kRotate,
    kResize,
    kResizeInto,
    kResample,
    kShear,
    kCombine,
    kFill,
    kClear,
    kRowResize,
    kTransposeDIB,
    kDIB180,
    kStream,
    kFar,
    // The divisor of the draw in Draw. A new operation changes this number and with it the case
    // that a given seed stands for.
    kOpCount
};
// Indexed by Op, so the names must stand in the order of the enumerators. The assertion below
// compares counts and would not notice two names exchanged.
const char* const kOpNames[] = {"Rotate90",
                                "Rotate180",
                                "FlipBitmap",
                                "ReverseBitmap",
                                "FlipBitmapLines",
                                "ReverseBitmapLines",
                                "ChangeBitmapOrientation",
                                "RotateBitmap",
                                "ResizeBitmap",
                                "ResizeBitmapInto",
                                "Resample",
                                "ShearBitmap",
                                "CombineBitmap",
                                "FillBitmapWithColor",
                                "ClearBitmapData",
                                "ResizeNextRow",
                                "PutTransposedDIB",
                                "RotateDIB180",
                                "GetResampledRow",
                                "extreme sizes"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kOpCount, "a name for every operation");

// Draw takes an index modulo 14, the length of this table; a depth added here is not drawn until
// that number follows.
const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};

// What is drawn before the bitmap exists. The operation's own arguments, such as an angle or a
// target size, come later in RunCase from the same generator.
struct Case {
    Op op;
    Format f;
    int32_t w, h;
    uint32_t code;
    int kind;
    bool stop;
    int fail;  // 0, or 1 + the SeamKind of an allocation made to fail
    // Which allocation of that kind fails, 1 to 8. An operation that makes fewer of them simply
    // succeeds and is then checked in full.
    int32_t failNth;
    int32_t stopAt, stopValue;
};

// Belongs right before the call under test, after the bitmaps are made, so that their allocations
// are not counted. KernelSeamReset takes the setting back once the call returns.
void Arm(const Case& c) {
    if (c.fail) KernelSeamFailNth(SeamKind(c.fail - 1), c.failNth);
}

// --- models ---------------------------------------------------------------------
void Normalise(int32_t& whole, int32_t& fraction) {
    // Keeps a position as a whole pixel and an offset from its centre in 1/16384 pixel, within
    // -8191 to 8192. Pixel 10 with 9000 becomes pixel 11 with -7384. One correction is enough for
    // a step of up to 16384: 8192 + 16384 = 24576 comes back to 8192.
    if (fraction > 8192) {
        ++whole;
        fraction -= 16384;
    } else if (fraction < -8191) {
        --whole;
        fraction += 16384;
    }
}

// The cubic spline between y1 and y2, at fraction / 16384 of the way. d1 and d2 are the second
// differences, m0 and m1 the curvatures solved from them, and A and B their weights. Samples in a
// straight line have no curvature: 0, 10, 20, 30 at the middle give 10 / 2 + 20 / 2 + 0.5, cut to
// 15.
int32_t Segment(int32_t y0, int32_t y1, int32_t y2, int32_t y3, int32_t fraction, int32_t max) {
    // Results are compared bit for bit, so the mixture of float and double and the order of the
    // terms count. Rearranging them can move a value across a rounding step.
    const float t = float(fraction) / 16384.0f, u = 1.0f - t;
    const float A = (t * t * t - t) / 6.0f, B = (u * u * u - u) / 6.0f;
    const int32_t d1 = y0 + y2 - 2 * y1, d2 = y1 + y3 - 2 * y2;
    float m0 = 1.5f * float(d1), m1 = 0.0f;
    if (d2 != 0) {
        m1 = (6.0f * float(d2) - m0) * 0.266667f;
        m0 = m0 - m1 / 4.0f;
    }
    const int32_t v = int32_t(double(y1) * u + double(y2) * t + double(m0) * B + double(m1) * A + 0.5);
    // The curve can leave the range of its samples. 0, 255, 255, 0 at the middle has curvatures
    // near -306 and weights of -0.0625, which adds about 38 to 255; the result is then held to
    // `max`.
    return v < 0 ? 0 : v > max ? max : v;
}

// Rotation by any angle: the stored result and its code, or a status for
// a canvas that cannot be made.
int32_t ModelRotate(const Image& src, uint32_t code, int32_t angle, uint32_t flags, uint64_t fill, const Format& f,
                    bool interpolate, Image* out, uint32_t* newCode, bool* exactQuarter) {
    // Angles are in hundredths of a degree. The entry is the turn by which the code's stored lines
    // differ from lines of code 1 or 4: code 2 is treated as code 4 with 18000 more. Entry 0 only
    // fills the place, since codes start at 1.
    static const int32_t kAdd[9] = {0, 0, 18000, 18000, 0, 27000, 27000, 9000, 9000};
    // The code the result carries: 1, 3, 6 and 8 become 1, while 2, 4, 5 and 7 become 4. The turn
    // within a code is absorbed by kAdd, but its mirroring is not, hence two outcomes.
    static const uint32_t kCode[9] = {0, 1, 4, 1, 4, 4, 1, 4, 1};
    // The sign is turned because the model walks the canvas and looks up the source, against the
    // direction of the rotation. An angle of 9000 under code 6 gives -9000 + 27000 = 18000. Both
    // reductions are needed, as % keeps the sign in C++.
    int32_t a = -(angle % 36000) + kAdd[code];
    a %= 36000;
    if (a < 0) a += 36000;
    const int32_t w = src.w, h = src.h;
    // The canvas kept without flag 1 is the displayed size.
    const int32_t kw = code >= 5 ? h : w, kh = code >= 5 ? w : h;
    const bool quarter = a == 9000 || a == 27000;
    // A right angle only moves pixels when the canvas has the turned shape. Without RF_FIT this
    // depends on the code: below 5 a quarter turn needs a square picture, while from 5 on kw is h,
    // so the quarter turn fits and the half turn needs the square.
    const bool exact = a % 9000 == 0 && ((flags & RF_FIT) || (quarter ? (h == kw && w == kh) : (w == kw && h == kh)));
    // The code folds to 1 or 4 on every path, the exact ones included.
    *newCode = kCode[code];
    *exactQuarter = exact && quarter;
    if (exact) {
        // Clockwise as displayed by the caller's angle.
        int32_t turn = angle % 36000;
        // The caller's angle is a multiple of 9000 here, since `a` is and so are the entries of
        // kAdd. -9000 becomes 27000, which is three turns clockwise.
        if (turn < 0) turn += 36000;
        Image d = model::Displayed(src, code);
        for (int32_t k = 0; k < turn / 9000; ++k) d = model::TurnClockwise(d);
        *out = StoredOf(d, *newCode);
        return 1;
    }
    // The rotation runs about the middle of the source, in coordinates where pixel n covers n to n
    // + 1 and has its centre at n + 0.5.
    const float cx = float(w) / 2, cy = float(h) / 2;
    float ncx, ncy;
    int32_t cw, ch;
    if (flags & RF_FIT) {
        float b[4];
        GetRotatedBounds(0, 0, w, h, cx, cy, a, b);
        // The source's centre as seen from the corner of the fitted canvas. It takes up the shift
        // of the bounding box, whose corner is in general not at 0.
        ncx = cx - b[0];
        ncy = cy - b[1];
        // Adding 0.6 before cutting takes an extent up from a fraction of about 0.4 on: 10.3 gives
        // 10, 10.5 gives 11. The canvas size is compared with the library's, so the constant is
        // part of the model.
        cw = int32_t(b[2] - b[0] + 0.6f);
        ch = int32_t(b[3] - b[1] + 0.6f);
    } else {
        // Without RF_FIT the displayed size stays and the two centres are laid on each other;
        // corners that turn outside are cut off.
        cw = kw, ch = kh;
        ncx = float(kw) / 2, ncy = float(kh) / 2;
    }
    // Lines of code 4 run from the bottom up, which reverses the sense of a turn seen in stored
    // lines. With `a` 0 this asks the tables for 36000, so they are used at the full circle too.
    if (*newCode == 4) a = 36000 - a;
    // Fixed-point values in which 16384 stands for 1. The integers step the position from pixel to
    // pixel; the floats serve just for the starting point.
    const int32_t c = LookupCosine(a), s = LookupSine(a);
    const float cf = float(c) / 16384.0f, sf = float(s) / 16384.0f;
    // The centre of canvas pixel (0, 0) relative to the canvas centre, turned back into the source
    // on the next line.
    const float u = 0.5f - ncx, v = 0.5f - ncy;
    const float x0 = u * cf - v * sf + cx, y0 = u * sf + v * cf + cy;
    // Splits the start into a pixel and an offset from its centre: 3.75 gives pixel 3 and (3.75 -
    // 3.5) * 16384 = 4096. The pair is used for the first pixel as it is; Normalise first acts
    // after a step.
    int32_t rxi = int32_t(x0), rxf = int32_t((x0 - (float(rxi) + 0.5f)) * 16384.0f);
    int32_t ryi = int32_t(y0), ryf = int32_t((y0 - (float(ryi) + 0.5f)) * 16384.0f);
    // RF_CUBIC wins when both samplers are asked for, and 0 means nearest. RunCase passes
    // `interpolate` false for palette indexes other than 8-bit rising gray, because a mean of two
    // indexes is not a mean of their colours.
    const uint32_t sampler = !interpolate ? 0 : (flags & RF_CUBIC) ? RF_CUBIC : (flags & RF_BILINEAR);
    const int n = f.Channels();
    auto inside = [&](int32_t x, int32_t y) { return x >= 0 && x < w && y >= 0 && y < h; };
    // A neighbour outside the source counts as the fill colour, so with a sampler the picture's
    // edge blends into the background.
    auto get = [&](int32_t x, int32_t y, int32_t* chs) { f.Split(inside(x, y) ? src.at(x, y) : fill, chs); };
    *out = Filled(cw, ch, f.bits, 0);
    for (int32_t row = 0; row < ch; ++row) {
        // Works on copies of the row's start. The row start itself moves once per row, so steps
        // along one row cannot disturb the next.
        int32_t xi = rxi, xf = rxf, yi = ryi, yf = ryf;
        for (int32_t k = 0; k < cw; ++k) {
            // Whether a pixel is fill is decided by its nearest source pixel alone, even where a
            // sampler's neighbourhood would still touch the picture.
            uint64_t value = fill;
            if (inside(xi, yi)) {
                if (sampler == 0) {
                    value = src.at(xi, yi);
                } else if (sampler == RF_BILINEAR) {
                    // Blends first across, then down, from three source pixels: the centre and its
                    // neighbours on the sides the fractions point to. The diagonal one is not
                    // read.
                    int32_t p[4] = {}, q[4] = {};
                    get(xi, yi, p);
                    // A fraction of 0 leaves the neighbour unread. The sign picks its side and the
                    // size gives the weight: from 100 to 200 at 4096 it is 100 + 100 * 4096 /
                    // 16384 = 125.
                    if (xf != 0) {
                        get(xf > 0 ? xi + 1 : xi - 1, yi, q);
                        for (int i = 0; i < n; ++i) p[i] += (q[i] - p[i]) * (xf > 0 ? xf : -xf) / 16384;
                    }
                    // Starts from the value already blended across, and both divisions cut towards
                    // 0. Exchanging the two steps could therefore change the last digit.
                    if (yf != 0) {
                        get(xi, yf > 0 ? yi + 1 : yi - 1, q);
                        for (int i = 0; i < n; ++i) p[i] += (q[i] - p[i]) * (yf > 0 ? yf : -yf) / 16384;
                    }
                    // A start fraction beyond half a pixel (a start point
                    // left of 0 truncates to 0) weighs past the neighbour:
                    // the result is held to the channel's range.
                    for (int i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], 0), f.ChannelMax());
                    value = f.Join(p, src.at(xi, yi));
                } else {
                    // The spline needs a fraction from 0 up, so a negative one is counted from the
                    // pixel before: pixel 5 with -4096 becomes pixel 4 with 12288. The 4 x 4
                    // samples begin one pixel ahead of that.
                    const int32_t x = xf >= 0 ? xi : xi - 1, tx = xf >= 0 ? xf : xf + 16384;
                    const int32_t y = yf >= 0 ? yi : yi - 1, ty = yf >= 0 ? yf : yf + 16384;
                    // 12-bit samples are computed 16 times larger, in the range of 16 bits, and
                    // divided at the end. Rounding between the two passes thus happens at 1/16 of
                    // a level, and the limit 65535 / 16 comes back to 4095.
                    const int32_t scale = f.bits == 12 ? 16 : 1, max = f.bits == 12 ? 65535 : f.ChannelMax();
                    // across[j] holds the four lines already interpolated horizontally; `res` runs
                    // the same spline down through them. Segment rounds and clamps in each pass,
                    // so the order of the passes shows in the result.
                    int32_t across[4][4], sample[4][4], res[4];
                    for (int j = 0; j < 4; ++j) {
                        for (int i = 0; i < 4; ++i) get(x - 1 + i, y - 1 + j, sample[i]);
                        for (int q = 0; q < n; ++q)
                            across[j][q] = Segment(sample[0][q] * scale, sample[1][q] * scale, sample[2][q] * scale,
                                                   sample[3][q] * scale, tx, max);
                    }
                    for (int q = 0; q < n; ++q)
                        res[q] = Segment(across[0][q], across[1][q], across[2][q], across[3][q], ty, max) / scale;
                    value = f.Join(res, src.at(xi, yi));
                }
            }
            out->at(k, row) = value;
            // One canvas pixel to the right is (cos, sin) in the source, and one row down, after
            // the inner loop, is (-sin, cos).
            xf += c;
            Normalise(xi, xf);
            yf += s;
            Normalise(yi, yf);
        }
        rxf -= s;
        Normalise(rxi, rxf);
        ryf += c;
        Normalise(ryi, ryf);
    }
    return 1;
}

// Nearest neighbour between stored images: destination (x, y) takes source
// (x * W / w, y * H / h).
Image ModelNearest(const Image& s, int32_t w, int32_t h) {
    // The products are taken in 64 bits. The last index is (w - 1) * s.w / w, which stays below
    // s.w, so no clamp is needed. Three pixels onto five take 0, 0, 1, 1, 2.
    Image d = Filled(w, h, s.bits, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) d.at(x, y) = s.at(int32_t(int64_t(x) * s.w / w), int32_t(int64_t(y) * s.h / h));
    return d;
}

// The integer square root, rounded down. The double gives a first guess and the two loops settle
// it exactly; their products are 64-bit so that the test itself cannot wrap.
uint32_t Isqrt(uint32_t n) {
    uint32_t r = uint32_t(sqrt(double(n)));
    while (uint64_t(r) * r > n) --r;
    while (uint64_t(r + 1) * (r + 1) <= n) ++r;
    return r;
}

// The black-preserving area count on display lines (code 4 bottom-up) of
// 1-bit images; `c` is the counted value.
Image ModelBilevel(const Image& s, int32_t W, int32_t H, uint32_t code, uint64_t c) {
    // Each destination line stands for a band of source lines. Its pixels count how many source
    // pixels of value `c` fall into their cell and take `c` when the count reaches T. Lines are
    // walked in display order and turned into stored ones just for access.
    const int32_t Ws = s.w, Hs = s.h;
    auto pair = [](int32_t S, int32_t D, int32_t* q, int32_t* r) {
        *q = S / D, *r = S % D;
        // The condition holds for equal sizes alone. They are written as step 0 with remainder D,
        // so the carry moves on by one line each time: S = D = 5 gives q 0, r 5, and `a` returns
        // to 0 after each line.
        if (D >= S && *r == 0) *q = 0, *r = D;
    };
    // qy and ry move the vertical position; of the horizontal pair only the whole step qx is used,
    // for the cell area in T.
    int32_t qx, rx, qy, ry;
    pair(Ws, W, &qx, &rx);
    pair(Hs, H, &qy, &ry);
    // Enlarging has a whole step of 0; the cell is then one pixel wide or high, not empty.
    const uint32_t bx = uint32_t(std::max(qx, 1)), by = uint32_t(std::max(qy, 1));
    const uint32_t sq = Isqrt(bx * by);
    // The count needed grows with the side of the cell and not with its area. Cells of 3 x 3 have
    // sq 3 and T 2, so two counted pixels of nine are enough; 5 x 5 needs 5 of 25. This is how
    // thin lines survive shrinking.
    const uint32_t T = sq <= 2 ? 1 : sq <= 4 ? sq - 1 : sq;
    auto stored = [&](int32_t line, int32_t rows) { return code == 4 ? rows - 1 - line : line; };
    Image d = Filled(W, H, 1, 0);
    // p is the source line the position stands on, `a` its remainder in units of 1 / H, and `last`
    // the line for which `built` was made.
    int32_t p = 0, a = 0, last = -1;
    std::vector<uint32_t> counts(size_t(W), 0), built(size_t(W), 0);
    for (int32_t y = 0; y < H; ++y) {
        // When enlarging, several destination lines stand on one source line; they reuse `built`
        // and no new count is made.
        if (p > last) {
            last = p;
            // The band gets one more line when the remainder is about to carry, so that shrinking
            // skips no line. Seven lines onto three have qy 2 and ry 1, and the bands are 2, 2 and
            // 3 lines high.
            const int32_t n = int32_t(by) + (a + ry >= H ? 1 : 0);
            std::fill(counts.begin(), counts.end(), 0u);
            // Held to the last source line, since the extra line of the last band could lie beyond
            // it. That line may then be counted twice.
            int32_t line = std::min(p, Hs - 1);
            for (int32_t k = 0; k < n; ++k, line = std::min(line + 1, Hs - 1)) {
                const int32_t sl = stored(line, Hs);
                for (int32_t x = 0; x < W; ++x) {
                    if (W >= Ws) {
                        // Wider or equal: one source pixel per destination pixel and line.
                        // Narrower: the pixels from..to, which join without gap or overlap across
                        // the line.
                        counts[size_t(x)] += s.at(int32_t(int64_t(x) * Ws / W), sl) == c;
                    } else {
                        const int32_t from = int32_t(int64_t(x) * Ws / W), to = int32_t(int64_t(x + 1) * Ws / W);
                        for (int32_t k2 = from; k2 < to; ++k2) counts[size_t(x)] += s.at(k2, sl) == c;
                    }
                }
            }
            for (int32_t x = 0; x < W; ++x) built[size_t(x)] = counts[size_t(x)] >= T;
        }
        // Whole step, then the remainder with its carry. ry is at most H, so a single carry per
        // line is enough.
        p += qy;
        a += ry;
        if (a >= H) a -= H, ++p;
        for (int32_t x = 0; x < W; ++x) d.at(x, stored(y, H)) = built[size_t(x)] ? c : 1 - c;
    }
    return d;
}

// The horizontal shear of stored lines: line order by code, the offsets by
// the ratio of the sine table.
Image ModelShearLines(const Image& s, uint32_t code, int32_t a, uint64_t fill) {
    // Shears by whole pixels: line k is moved right by about k times the tangent, taken as sine
    // over cosine from one table. The angle must be from 0 to below 9000, because the divisor is
    // the sine at 9000 - a; negative angles are mirrored away in ModelShear.
    const int32_t* T = GetSineTable();
    const int32_t n = T[a], d = T[9000 - a];
    // The offset per line as a whole part and a remainder in units of d, stepped below without
    // fractions. At 4500 both sines are equal, so q is 1 and r is 0.
    const int32_t q = n / d, r = n % d;
    // The extra width for the full height. At 4500 ten lines add 10 pixels, though the last line
    // is moved by just 9.
    const int32_t total = int32_t(int64_t(n) * s.h / d);
    // An image of width 0 is the sign of a refusal. ModelShear passes it through, and RunCase then
    // expects -11.
    if ((int64_t(s.w) + total) * s.bits / 8 > 32768) return Image{};  // past the line limit: refused
    Image out = Filled(s.w + total, s.h, s.bits, fill);
    const bool down = code == 3 || code == 4 || code == 5 || code == 7;
    int32_t o = 0, carry = 0;
    for (int32_t k = 0; k < s.h; ++k) {
        const int32_t line = down ? k : s.h - 1 - k;
        for (int32_t x = 0; x < s.w; ++x) out.at(x + o, line) = s.at(x, line);
        o += q;
        carry += r;
        // The carry must pass d, not just reach it. With n 1 and d 2 the offsets run 0, 0, 0, 1,
        // 1, 2; with >= the first step would come one line earlier.
        if (carry > d) carry -= d, ++o;
    }
    return out;
}

// Reduces every shear to ModelShearLines: a vertical one by a quarter turn before and back after,
// a negative angle by a mirror before and after. Stored lines of codes 5 to 8 run along displayed
// columns, so there the horizontal shear is the one that needs the turn.
Image ModelShear(const Image& s, uint32_t code, int32_t angle, int32_t horizontal, uint64_t fill) {
    if (code >= 5) horizontal = !horizontal;
    Image im = s;
    // Takes the stored image to its displayed form, applies the move and stores it again under the
    // same code, so turn and mirror mean what a viewer would see.
    auto displayed = [&](Image (*f)(const Image&)) { im = StoredOf(f(model::Displayed(im, code)), code); };
    if (!horizontal) displayed(model::TurnClockwise);
    if (angle < 0) displayed(Mirror);
    im = ModelShearLines(im, code, angle < 0 ? -angle : angle, fill);
    // Leaves before the moves are undone, since a refused shear has no pixels to turn back.
    if (im.w == 0) return im;
    // Undone in the reverse order of the way in; turn and mirror do not commute.
    if (angle < 0) displayed(Mirror);
    if (!horizontal) displayed(TurnCounter);
    return im;
}

// Combining: the decoded operation, and the value of one pixel.
struct Decoded {
    // byteMode selects the truth table over the arithmetic. needSource decides whether the
    // rectangle is cut to the source's extent: an operation that does not read the source also
    // writes where there is none.
    bool byteMode, needSource, needDest;
    // Bit (s << 1 | d) of `nibble` is the result for source bit s and destination bit d. `arith`
    // counts just when byteMode is false.
    uint32_t nibble, arith;  // arith 16..24
    bool invS, invD, invR;
};

// Four fields of 4 bits: source operand, destination operand, operation, result. An operand can be
// taken as it is, inverted, as zeros or as ones.
Decoded Decode(uint32_t flags, bool oneBit) {
    const uint32_t so = flags & 0xF, dop = (flags >> 4) & 0xF, op = (flags >> 8) & 0xF, res = (flags >> 12) & 0xF;
    // 0xCC and 0xAA are the columns of source and destination bits in a truth table, so working
    // out the operation once on them yields the whole table. AND gives 0x88, whose low nibble 8
    // has just the entry for both bits set.
    const uint32_t S = so == 0 ? 0xCC : so == 1 ? 0x33 : so == 2 ? 0x00 : 0xFF;
    const uint32_t D = dop == 0 ? 0xAA : dop == 1 ? 0x55 : dop == 2 ? 0x00 : 0xFF;
    Decoded c{};
    c.byteMode = oneBit;
    uint32_t t = 0;
    // Operations 0 to 2 are bitwise at all depths. The others get the table that matches them on
    // single bits, such as OR for the saturating sum and AND for the product; it is used at 1 bit,
    // or when a constant operand makes the arithmetic needless.
    switch (op) {
        case 0: t = D & S, c.byteMode = true; break;
        case 1: t = D | S, c.byteMode = true; break;
        case 2: t = D ^ S, c.byteMode = true; break;
        case 3:
        case 9:
        case 11: t = D | S; break;
        case 4: t = D & ~S; break;
        case 5: t = S & ~D; break;
        case 6:
        case 10: t = D & S; break;
        case 7: t = D; break;
        case 8: t = S; break;
    }
    if (res == 1) t = ~t;
    if (res == 2) t = 0;
    if (res == 3) t = 0xFF;
    // ~t sets the high bits as well; the mask keeps the four entries that count.
    c.nibble = t & 15;
    // The table of a division names one operand alone, but away from 1 bit the quotient needs
    // both. The switch below makes that exception.
    const bool division = op == 7 || op == 8;
    switch (c.nibble) {
        // The result is constant, so neither operand is read and the area is filled without being
        // cut to the source.
        case 0:
        case 15: c.byteMode = true; break;
        case 3:
        case 12:
            // The result follows the source alone, as a copy or inverted. A sum with the
            // destination taken as zeros, 0x320, ends here with nibble 12 and becomes a plain
            // copy.
            c.needSource = true;
            if (!oneBit && division)
                c.needDest = true;
            else
                c.byteMode = true;
            break;
        case 5:
        case 10:
            // The result follows the destination alone, so the source's extent sets no limit.
            // Nibble 10 leaves the pixels unchanged.
            c.needDest = true;
            if (!oneBit && division)
                c.needSource = true;
            else
                c.byteMode = true;
            break;
        default: c.needSource = c.needDest = true;
    }
    // Operations 3 to 11 become codes 16 to 24 for Arith. Operations 0 to 2 also get 16, which is
    // not used since they are in byteMode.
    c.arith = 16 + (op >= 3 ? op - 3 : 0);
    c.invS = so == 1, c.invD = dop == 1, c.invR = res == 1;
    return c;
}

// One sample of an arithmetic operation, M being its largest value. The 64-bit operands keep d * M
// and the differences from wrapping. With M 255, 200 + 100 stops at 255 and 128 * 128 / 255 gives
// 64.
uint32_t Arith(uint32_t code, int64_t d, int64_t s, int64_t M) {
    int64_t v = 0;
    switch (code) {
        case 16: v = std::min(d + s, M); break;
        case 17: v = std::max(d - s, int64_t(0)); break;
        case 18: v = std::max(s - d, int64_t(0)); break;
        case 19: v = s * d / M; break;
        // A zero divisor gives the maximum, for 0 / 0 as well. Otherwise the quotient is scaled by
        // M and cut off there: 100 over 200 at M 255 is 127.
        case 20: v = s == 0 ? M : std::min(d * M / s, M); break;
        case 21: v = d == 0 ? M : std::min(s * M / d, M); break;
        case 22: v = (s + d) / 2; break;
        case 23: v = std::min(s, d); break;
        case 24: v = std::max(s, d); break;
    }
    return uint32_t(v);
}

// The gray window in the form CombinePixel needs: shift down, then mask. Bits 4 to 11 give shift 4
// and mask 0xFF.
struct Window {
    uint32_t mask, shift;
};

// One combined pixel: the truth table on its bits, or the arithmetic on its
// samples (gray values through the window, inverted over 16 bits).
uint64_t CombinePixel(const Decoded& c, const Format& f, const Window& win, uint64_t d, uint64_t s) {
    const int32_t bits = f.bits;
    if (c.byteMode && c.nibble == 10) return d;  // nothing to do: the pixels are not even repacked
    if (c.byteMode) {
        // Works bit by bit through the table. For XOR, nibble 6, source 1 and destination 0 give
        // index 2, and bit 2 of 6 is set.
        auto rop = [&](uint64_t dv, uint64_t sv, int width) {
            uint64_t v = 0;
            for (int i = 0; i < width; ++i) {
                const uint32_t idx = uint32_t(((sv >> i) & 1) << 1 | ((dv >> i) & 1));
                v |= uint64_t((c.nibble >> idx) & 1) << i;
            }
            return v;
        };
        // The result is built from the window alone, so the bits of a gray value outside it come
        // out as 0.
        if (f.gray()) {
            const uint64_t dv = (d >> win.shift) & win.mask, sv = (s >> win.shift) & win.mask;
            return (rop(dv, sv, 16) & win.mask) << win.shift;
        }
        // Works on the whole pixel, so the truth table applies to bit 15 of a 5-5-5 pixel too.
        return rop(d, s, bits);
    }
    if (f.gray()) {
        uint64_t dv = (d >> win.shift) & win.mask, sv = (s >> win.shift) & win.mask;
        // The inversion goes over 16 bits even when the window is narrower, so the operand may
        // exceed the mask. With an 8-bit window 0x12 becomes 0xFFED, and adding it to 0 gives the
        // limit 0xFF, not 0xED.
        if (c.invS) sv ^= 0xFFFF;
        if (c.invD) dv ^= 0xFFFF;
        uint64_t v = Arith(c.arith, int64_t(dv), int64_t(sv), win.mask);
        v = (v & win.mask) << win.shift;
        // Inverts within the window, unlike the operands above.
        if (c.invR) v = (~(v >> win.shift) & win.mask) << win.shift;
        return v;
    }
    // Samples: fields of packed pixels, bytes, 5-5-5 fields, 16-bit channels.
    int fields, width;
    // The samples are calculated one by one, so no sum carries into its neighbour. Three fields of
    // 5 bits leave out bit 15, which comes out as 0 in the model; at 32 and 64 bits the fourth
    // channel is combined like the others.
    if (bits < 8)
        fields = 1, width = bits;
    else if (bits == 16)
        fields = 3, width = 5;
    else if (bits >= 48)
        fields = bits / 16, width = 16;
    else
        fields = bits / 8, width = 8;
    const uint64_t M = (1ull << width) - 1;
    uint64_t v = 0;
    for (int k = 0; k < fields; ++k) {
        uint64_t dv = (d >> (k * width)) & M, sv = (s >> (k * width)) & M;
        if (c.invS) sv ^= M;
        if (c.invD) dv ^= M;
        uint64_t x = Arith(c.arith, int64_t(dv), int64_t(sv), int64_t(M));
        if (c.invR) x ^= M;
        v |= (x & M) << (k * width);
    }
    return v;
}

// --- drawing a case ---------------------------------------------------------------
Case Draw(std::mt19937& r) {
    // The order of the draws is what gives a seed its meaning. A draw added, removed or made
    // conditional changes the rest of the case, so seeds noted earlier then name other cases.
    Case c{};
    c.op = Op(r() % kOpCount);
    c.f.bits = kDepths[r() % 14];
    if (c.op == kResize && r() % 3 == 0) c.f.bits = 1;  // the bilevel count
    // 12 bits are gray in any case and take no draw. At palette depths the order is drawn too,
    // although the pixels are indexes.
    c.f.order = c.f.bits == 12 ? CO_GRAY : c.f.bits == 16 ? (r() % 2 ? CO_GRAY : CO_BGR) : r() % 2 ? CO_BGR : CO_RGB;
    c.f.pal = Pal(r() % 3);
    if (c.f.gray() && r() % 3 == 0) {  // a bit window inside the depth
        // The high bit first, then a low bit not above it, so the window has at least one bit. A
        // high bit of 0 leaves the window 0..0.
        const int32_t hi = int32_t(r() % uint32_t(c.f.bits));
        c.f.high = hi;
        c.f.low = int32_t(r() % uint32_t(hi + 1));
    }
    // One case in twenty is a single pixel and one has sides of 2 to 4, where the edge cases of
    // line padding and samplers lie; the others have sides of 1 to 67.
    const uint32_t size = r() % 20;
    auto extent = [&]() { return size == 0 ? 1 : size == 1 ? 2 + int32_t(r() % 3) : 1 + int32_t(r() % 67); };
    c.w = extent();
    c.h = extent();
    // Now and then a long side, in odd numbers from 301 to 1099 across and 201 to 599 down, so
    // that lines do not end on a whole byte at the low depths.
    if (r() % 40 == 0) c.w = 301 + int32_t(r() % 400) * 2;
    if (r() % 40 == 0) c.h = 201 + int32_t(r() % 200) * 2;
    c.code = 1 + r() % 8;
    c.kind = int(r() % 6);
    // The second draw takes one of the first four kinds and is not tested again, so these must
    // serve all depths of kDepths.
    if (!kinds::Serves(c.kind, c.f.bits)) c.kind = int(r() % 4);
    // One case in six stops, at its first to fourth report. The answer is 0 or 7, so a caller that
    // turned a stop into a fixed code of its own would show.
    c.stop = r() % 6 == 0;
    c.stopAt = 1 + int32_t(r() % 4);
    c.stopValue = r() % 2 ? 0 : 7;
    c.fail = r() % 4 == 0 ? 1 + int(r() % 4) : 0;
    c.failNth = 1 + int32_t(r() % 8);
    return c;
}

// One line that names the case. RunCase copies it into g_case, which the reports print together
// with the details of the operation.
std::string Describe(const Case& c) {
    char s[400];
    snprintf(s, sizeof s, "%s on %d x %d x %d order %u palette %d window %d..%d code %u %s%s", kOpNames[c.op], c.w, c.h,
             c.f.bits, c.f.order, int(c.f.pal), c.f.low, c.f.high, c.code, kinds::kNames[c.kind],
             (c.stop ? " stopped at report " + std::to_string(c.stopAt) + " with " + std::to_string(c.stopValue)
                     : std::string())
                 .c_str());
    if (c.fail) {
        // In the order of SeamKind, as c.fail - 1 is used both here and in Arm.
        static const char* const kSeams[] = {"global", "heap", "mapping", "temporary file"};
        snprintf(s + strlen(s), sizeof s - strlen(s), " %s allocation %d fails", kSeams[c.fail - 1], c.failNth);
    }
    return s;
}

// Compares the sizes first, since the loops read `want` at the positions of `got`. Bits set in
// `ignore` are left out on both sides. It ends at the first difference and fills `where` just
// then.
bool Compare(const Image& got, const Image& want, std::string* where, uint64_t ignore = 0) {
    if (got.w != want.w || got.h != want.h) {
        *where = "size " + std::to_string(got.w) + " x " + std::to_string(got.h) + ", the model " +
                 std::to_string(want.w) + " x " + std::to_string(want.h);
        return false;
    }
    for (int32_t y = 0; y < got.h; ++y)
        for (int32_t x = 0; x < got.w; ++x)
            if ((got.at(x, y) & ~ignore) != (want.at(x, y) & ~ignore)) {
                char s[160];
                snprintf(s, sizeof s, "stored pixel (%d, %d) is 0x%llX, the model 0x%llX", x, y,
                         (unsigned long long)got.at(x, y), (unsigned long long)want.at(x, y));
                *where = s;
                return false;
            }
    return true;
}

// Spare bytes after a buffer, to see writes past its end.
constexpr size_t kGuard = 32;
// Counts on the caller to have set the whole buffer to 0xA5 and then filled no more than the first
// `end` bytes.
bool GuardKept(const std::vector<uint8_t>& buffer, size_t end) {
    for (size_t k = end; k < buffer.size(); ++k)
        if (buffer[k] != 0xA5) return false;
    return true;
}

// The row resizer: lines handed in a drawn order, each answered with the
// destination lines it stands for (floor((i + 1) D / H) - floor(i D / H)
// in either direction) and scaled in place by nearest neighbour. 1, a
// failure of the start, or -1000 after a report.
int32_t RowResizeCase(const Case& c, const Image& im, std::mt19937& r, std::string* detail) {
    // Checks each answer against formulas of the line number alone, so a context that depends
    // wrongly on the lines before it shows up. Failures of the start go back to RunCase, which
    // knows whether one was to be expected.
    const int32_t bits = c.f.bits, W = im.w, H = im.h;
    int32_t DW = 1 + int32_t(r() % 67), DH = 1 + int32_t(r() % 67);
    // Equal widths or heights are drawn more often because the resizer then has to leave the
    // line's pixels as they were.
    if (r() % 4 == 0) DW = W;
    if (r() % 4 == 0) DH = H;
    if (r() % 6 == 0)
        DW = 0;
    else if (r() % 6 == 0)
        DH = 0;
    const uint32_t order = r() % 3;
    const bool window = r() % 2;
    char buf[160];
    snprintf(buf, sizeof buf, "to %d x %d order %s%s", DW, DH,
             order == 0   ? "up"
             : order == 1 ? "down"
                          : "jumping",
             window ? " windows" : "");
    *detail = buf;
    RowResizeContext* ctx = nullptr;
    // Set for the start alone and taken back right after, so the lines themselves run without a
    // failing allocation.
    Arm(c);
    int32_t rc = StartRowResize(W, H, DW, DH, &ctx);
    KernelSeamReset();
    int32_t w2 = DW, h2 = DH;
    // A zero side follows the aspect ratio, rounded to nearest. One pixel by 60 asked for a height
    // of 20 has a width of 20 / 60 + 0.5, cut to 0, which must be refused with -13.
    if (w2 == 0) w2 = int32_t(floor(double(DH) * W / H + 0.5));
    if (h2 == 0) h2 = int32_t(floor(double(DW) * H / W + 0.5));
    if (w2 <= 0 || h2 <= 0) {  // the size completed to nothing
        if (rc == -13) return 1;
        printf("BAD starts with %d for a size completed to 0, the model -13: %s %s\n", rc, g_case, detail->c_str());
        // A start that succeeded against the model still has to be ended, or its blocks would be
        // counted as a leak as well.
        if (rc == 1) EndRowResize(ctx);
        return -1000;
    }
    if (rc != 1) return rc;
    if (ctx->destinationWidth != w2 || ctx->destinationHeight != h2) {
        printf("BAD the context is for %d x %d, the model %d x %d: %s %s\n", ctx->destinationWidth,
               ctx->destinationHeight, w2, h2, g_case, detail->c_str());
        EndRowResize(ctx);
        return -1000;
    }
    std::vector<int32_t> lines;
    if (order == 0)
        for (int32_t i = 0; i < H; ++i) lines.push_back(i);
    if (order == 1)
        for (int32_t i = H - 1; i >= 0; --i) lines.push_back(i);
    // Twice as many lines as the source has, with steps back, jumps and repeats: a quarter of the
    // steps jump, a quarter go back, and half go forward.
    if (order == 2) {
        int32_t i = int32_t(r() % uint32_t(H));
        for (int32_t k = 0; k < 2 * H; ++k) {
            lines.push_back(i);
            const uint32_t step = r() % 4;
            i = step == 0 ? int32_t(r() % uint32_t(H)) : step == 1 ? i - 1 : i + 1;
            if (i < 0 || i >= H) i = int32_t(r() % uint32_t(H));
        }
    }
    const size_t srcBytes = size_t((int64_t(bits) * W + 7) / 8), dstBytes = size_t((int64_t(bits) * w2 + 7) / 8);
    // Scaling happens in place, so the buffer must hold the longer of the source and the
    // destination line.
    const size_t size = std::max(srcBytes, dstBytes);
    int32_t result = 1;
    for (const int32_t i : lines) {
        std::vector<uint8_t> line(size + kGuard, 0xA5);
        // Noise first, then the pixels. The unused bits of the last byte are thus not zero, and a
        // change to a dropped line can be seen.
        for (size_t k = 0; k < size; ++k) line[k] = uint8_t(r());
        for (int32_t x = 0; x < W; ++x) model::Set(line.data(), uint32_t(x), bits, im.at(x, i));
        const std::vector<uint8_t> given = line;
        uint32_t width = 0, repeat = 0;
        int32_t first = 0, count = w2;
        // Any start within the destination, and a count that may be 0 but does not pass its end.
        if (window) {
            first = int32_t(r() % uint32_t(w2));
            count = int32_t(r() % uint32_t(w2 - first + 1));
        }
        const int32_t n = window ? ResizeNextRowWindow(line.data(), i, bits, first, count, &width, &repeat, ctx)
                                 : ResizeNextRow(line.data(), i, bits, &width, &repeat, ctx);
        const bool same = W == w2 && H == h2;
        // The counts add up to h2 over all lines. Three lines onto five answer 1, 2, 2; five onto
        // three answer 0, 1, 0, 1, 1, where 0 means the line is dropped.
        const int32_t want = same ? 1 : int32_t((int64_t(i) + 1) * h2 / H - int64_t(i) * h2 / H);
        if (n != want || int32_t(repeat) != want || int32_t(width) != w2) {
            printf("BAD line %d answers %d, repeat %u, width %u; the model %d lines of %d: %s %s\n", i, n, repeat,
                   width, want, w2, g_case, detail->c_str());
            result = -1000;
            break;
        }
        if (!GuardKept(line, size)) {
            printf("BAD line %d is written past the longer line (%zu bytes): %s %s\n", i, size, g_case,
                   detail->c_str());
            result = -1000;
            break;
        }
        if (n == 0 || same || w2 == W) {
            // Dropped, equal sizes or equal widths: the line as it was.
            bool kept = true;
            // Compares pixels, not bytes, so spare bits may change; a dropped line is held to its
            // exact bytes on the next line.
            for (int32_t x = 0; x < W; ++x) kept &= model::Get(line.data(), uint32_t(x), bits) == im.at(x, i);
            if (n == 0 && line != given) kept = false;
            if (!kept) {
                printf("BAD line %d (%d lines) is not left as it was: %s %s\n", i, n, g_case, detail->c_str());
                result = -1000;
                break;
            }
            continue;
        }
        // Pixels outside the window are left unchecked. They are addressed by their place in the
        // full line, not from the window's start.
        for (int32_t x = first; x < first + count; ++x) {
            const uint64_t got = model::Get(line.data(), uint32_t(x), bits);
            const uint64_t model = im.at(int32_t(int64_t(x) * W / w2), i);
            if (got != model) {
                printf("BAD line %d pixel %d is 0x%llX, the model 0x%llX: %s %s\n", i, x, (unsigned long long)got,
                       (unsigned long long)model, g_case, detail->c_str());
                result = -1000;
                break;
            }
        }
        if (result != 1) break;
    }
    // Reached from each way out of the loop, since reports break instead of returning.
    EndRowResize(ctx);
    return result;
}

// Raw line buffers: the transposed writer and the half turn.
int32_t DibCase(const Case& c, const Image& im, std::mt19937& r, std::string* detail) {
    const int32_t bits = c.f.bits, W = im.w, H = im.h;
    // Lines padded to whole groups of 4 bytes, as in a DIB: five 8-bit pixels give (40 + 31) >> 3
    // = 8. `col` is the same for the transposed lines, which are H pixels long.
    const size_t row = size_t(((int64_t(W) * bits + 31) >> 3) & ~3), col = size_t(((int64_t(H) * bits + 31) >> 3) & ~3);
    std::vector<uint8_t> src(row * size_t(H) + kGuard, 0xA5);
    // Noise in the padding shows whether spare source bits leak into pixels; the destination gets
    // noise too, so a pixel left unwritten is likely to differ from the model.
    for (size_t k = 0; k < row * size_t(H); ++k) src[k] = uint8_t(r());
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) model::Set(src.data() + row * size_t(y), uint32_t(x), bits, im.at(x, y));
    const bool transpose = c.op == kTransposeDIB;
    const int32_t bottomUp = int32_t(r() % 2);
    *detail = transpose ? "bottom-up " + std::to_string(bottomUp) : "";
    const size_t dstSize = transpose ? col * size_t(W) : row * size_t(H);
    std::vector<uint8_t> dst(dstSize + kGuard, 0xA5);
    for (size_t k = 0; k < dstSize; ++k) dst[k] = uint8_t(r());
    Arm(c);
    const int32_t rc =
        transpose ? PutTransposedDIB(src.data(), dst.data(), bottomUp, uint32_t(W), uint32_t(H), uint32_t(bits))
                  : RotateDIB180(src.data(), dst.data(), uint32_t(W), uint32_t(H), uint32_t(bits));
    KernelSeamReset();
    if (rc != 1) return rc;
    // The source is tested as well as the destination, since a routine that writes back into it
    // would pass the pixel check.
    if (!GuardKept(dst, dstSize) || !GuardKept(src, row * size_t(H))) {
        printf("BAD written past the buffer's end: %s %s\n", g_case, detail->c_str());
        return -1000;
    }
    const int32_t lines = transpose ? W : H, pixels = transpose ? H : W;
    const size_t stride = transpose ? col : row;
    for (int32_t j = 0; j < lines; ++j)
        for (int32_t k = 0; k < pixels; ++k) {
            uint64_t model;
            // The half turn takes the pixel opposite. Transposed, line j is source column j read
            // from the last line up, or column W - 1 - j read from the first line down. For 3 x 2
            // pixels bottom-up, the first pixel is (0, 1).
            if (!transpose)
                model = im.at(W - 1 - k, H - 1 - j);
            else if (bottomUp)
                model = im.at(j, H - 1 - k);
            else
                model = im.at(W - 1 - j, k);
            const uint64_t got = model::Get(dst.data() + stride * size_t(j), uint32_t(k), bits);
            if (got != model) {
                printf("BAD line %d pixel %d is 0x%llX, the model 0x%llX: %s %s\n", j, k, (unsigned long long)got,
                       (unsigned long long)model, g_case, detail->c_str());
                return -1000;
            }
        }
    return 1;
}

// A caller's line source that fails once, at its n-th call.
struct FailingSource {
    // Handed to FailOnce through its user pointer. `calls` goes on counting past the failure, so
    // the same read succeeds when it is tried again.
    int32_t calls = 0, failAt = 0;
};
// Stands in for the normal line read. It answers 5 once, a value that must reach the caller of
// GetResampledRow unchanged; a short read becomes -7.
int32_t VORN_API FailOnce(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t first, uint32_t bytes,
                          void* user) {
    FailingSource* f = static_cast<FailingSource*>(user);
    if (++f->calls == f->failAt) return 5;
    return GetBitmapRowCol(source, buffer, line, first, bytes) == int32_t(bytes) ? 1 : -7;
}

// The resample stream by nearest neighbour, out in the source's own format
// (whose way through the working format and back keeps every value):
// destination pixel x of line y is source pixel floor(x Ws / Wd) of line
// floor(y S / D) when shrinking, and of the line whose group
// [floor(s D / S), floor((s + 1) D / S)) holds y when not.
int32_t StreamCase(const Case& c, BitmapRecord* b, const Image& im, std::mt19937& r, std::string* detail) {
    const Format& f = c.f;
    // Palette output is dithered through a cache of 5-5-5 keys, which tells
    // gray levels closer than 8 apart from each other only by the error it
    // carries on: exact for up to 16 grays and for 8-bit gray bytes.
    if ((f.bits <= 8 && f.pal == Pal::Colour) || (f.bits > 4 && f.bits <= 8 && !(f.bits == 8 && f.pal == Pal::GrayUp)))
        return 1;
    // An answer of 1 counts as passed, so formats whose values would not come back exactly are
    // skipped here and not reported.
    if (f.bits == 32 || f.bits == 64 || f.low >= 0) return 1;
    // 5-5-5 colour keeps its fields; the flag bit does not pass the working format.
    const uint64_t keep = f.bits == 16 && !f.gray() ? 0x7FFF : ~0ull;
    const int32_t W = im.w, H = im.h;
    const int32_t DW = 1 + int32_t(r() % 67), DH = 1 + int32_t(r() % 67);
    // Asks for output in the order the source has, so that raw pixel values can be compared.
    // Palette depths are asked for as BGR.
    const uint32_t flags = f.gray() ? SF_GRAY : f.bits <= 8 || f.order == CO_BGR ? SF_BGR : 0u;
    const bool failing = r() % 4 == 0;
    FailingSource fs;
    fs.failAt = 1 + int32_t(r() % 6);
    char buf[120];
    snprintf(buf, sizeof buf, "to %d x %d flags 0x%X%s", DW, DH, flags, failing ? " a line source failing once" : "");
    *detail = buf;
    ResampleStreamContext* ctx = nullptr;
    Arm(c);
    // Arm covers the start alone. The stream keeps a pointer to `fs`, which therefore has to live
    // until the last line is read.
    int32_t rc = StartResampleStream(b, DW, DH, 0, nullptr, 0, flags, failing ? &FailOnce : nullptr, &fs, &ctx);
    KernelSeamReset();
    if (rc != 1) return rc;
    // The displayed picture does not matter here: lines are stored lines.
    const int32_t bits = f.bits;
    const uint32_t lineBytes = uint32_t((int64_t(DW) * bits + 7) / 8);
    int32_t y = int32_t(r() % uint32_t(DH));
    int32_t first = 0;
    uint32_t bytes = lineBytes;
    int32_t result = 1;
    // Three requests per destination line on average. Of eight steps three go forward, two go
    // back, one jumps and two ask for the same line again, so lines kept from earlier requests are
    // put to the test.
    for (int32_t k = 0; k < 3 * DH && result == 1; ++k) {
        const uint32_t step = r() % 8;
        if (step == 0) {  // a new window
            // A window has to begin on a whole byte: at a multiple of 8 pixels below 8 bits, at an
            // even pixel for 12 bits and anywhere otherwise.
            const int32_t align = bits >= 8 && bits != 12 ? 1 : bits == 12 ? 2 : 8;
            first = int32_t(r() % uint32_t(DW)) / align * align;
            // May reach up to 4 bytes beyond the line. The pixels checked are limited to those
            // that exist, while the guard still covers what lies after the request.
            bytes = 1 + r() % (lineBytes + 4);
        }
        y = step < 3 ? y + 1 : step < 5 ? y - 1 : step == 5 ? int32_t(r() % uint32_t(DH)) : y;
        if (y < 0 || y >= DH) y = int32_t(r() % uint32_t(DH));
        std::vector<uint8_t> out(bytes + kGuard, 0xA5);
        for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(r());
        int32_t got = GetResampledRow(ctx, out.data(), y, first, bytes);
        // One repeat is enough, since the source fails a single time. A stream that kept a
        // half-read line as finished would give wrong pixels here.
        if (failing && got == 5) got = GetResampledRow(ctx, out.data(), y, first, bytes);  // tried again
        if (got != 1) {
            printf("BAD line %d from pixel %d (%u bytes) answers %d: %s %s\n", y, first, bytes, got, g_case,
                   detail->c_str());
            result = -1000;
            break;
        }
        if (!GuardKept(out, bytes)) {
            printf("BAD line %d from pixel %d is written past its %u bytes: %s %s\n", y, first, bytes, g_case,
                   detail->c_str());
            result = -1000;
            break;
        }
        // When not shrinking this is ceil((y + 1) * H / DH) - 1. Three lines onto five give 0, 1,
        // 1, 2, 2, where ModelNearest would give 0, 0, 1, 1, 2; the two rules must not be
        // exchanged.
        const int32_t s = DH < H ? int32_t(int64_t(y) * H / DH) : int32_t(((int64_t(y) + 1) * H + DH - 1) / DH - 1);
        // Whole pixels that fit into the bytes asked for, cut at the end of the line.
        const int32_t count = std::min(int32_t(8 * int64_t(bytes) / bits), DW - first);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t x = first + i;
            const uint64_t want = im.at(int32_t(int64_t(x) * W / DW), s);
            const uint64_t have = model::Get(out.data(), uint32_t(i), bits);
            if ((have & keep) != (want & keep)) {
                printf(
                    "BAD line %d pixel %d (from pixel %d, %u bytes) is 0x%llX, the model 0x%llX (source line %d): "
                    "%s %s\n",
                    y, x, first, bytes, (unsigned long long)have, (unsigned long long)want, s, g_case, detail->c_str());
                result = -1000;
                break;
            }
        }
    }
    EndResampleStream(ctx);
    return result;
}

// Sizes near the ends of the 32-bit range: line counts whose products with
// the remainders pass 2^31 and 2^32 in the row resizer and the resample
// stream (a line or two wide, so the buffers stay small), and resizes and
// turns to sizes that cannot be had, which must be refused cleanly.
int32_t FarCase(const Case& c, BitmapRecord* b, const Image& im, std::mt19937& r, std::string* detail) {
    // 65537 and 3 are among the extremes so that steep ratios occur in both directions. Both other
    // branches count on the smallest entry being at least 3, as they start up to three lines from
    // an end.
    static const int32_t kFarLines[] = {INT32_MAX, INT32_MAX - 1, 0x7FFF0001, 0x40000001, 0x10000003, 65537, 3};
    const uint32_t which = r() % 3;
    const int32_t S = kFarLines[r() % 7], D = kFarLines[r() % 7];
    char buf[160];
    if (which == 0) {
        // The row resizer, one pixel wide, lines near the end and the start, both ways.
        snprintf(buf, sizeof buf, "row resizer 1 x %d to 1 x %d", S, D);
        *detail = buf;
        RowResizeContext* ctx = nullptr;
        // No allocation is made to fail here or in the stream branch; Arm is used just for the
        // resize at the end.
        int32_t rc = StartRowResize(1, S, 1, D, &ctx);
        if (rc != 1) return rc;
        int32_t i = r() % 2 ? S - 1 - int32_t(r() % 3) : int32_t(r() % 3);
        for (int32_t k = 0; k < 12 && rc == 1; ++k) {
            uint8_t line[16] = {0x80};
            uint32_t width, repeat;
            const int32_t n = ResizeNextRow(line, i, 1, &width, &repeat, ctx);
            // In 64 bits the products stay below 2^62, so the model is free of the overflow it
            // looks for.
            const int64_t want = S == D ? 1 : (int64_t(i) + 1) * D / S - int64_t(i) * D / S;
            if (n != want) {
                printf("BAD line %d answers %d, the model %lld: %s %s\n", i, n, (long long)want, g_case,
                       detail->c_str());
                rc = -1000;
            }
            const uint32_t step = r() % 3;
            i = step == 0 ? i + 1 : step == 1 ? i - 1 : int32_t(r() % uint32_t(S));
            // The largest S is INT32_MAX, so i is at most INT32_MAX - 1 and stepping forward
            // cannot wrap before this test.
            if (i < 0 || i >= S) i = S - 1;
        }
        EndRowResize(ctx);
        return rc;
    }
    if (which == 1) {
        // The resample stream by nearest neighbour onto a column of D lines.
        snprintf(buf, sizeof buf, "resample stream of %d x %d to 1 x %d", im.w, im.h, D);
        *detail = buf;
        // Formats whose way through the working format keeps every value.
        if ((im.bits != 24 && im.bits != 48 && !(im.bits == 16 && c.f.gray())) || c.f.low >= 0) return 1;
        ResampleStreamContext* ctx = nullptr;
        int32_t rc = StartResampleStream(b, 1, D, 0, nullptr, 0,
                                         c.f.gray()            ? SF_GRAY
                                         : c.f.order == CO_BGR ? SF_BGR
                                                               : 0u,
                                         nullptr, nullptr, &ctx);
        if (rc != 1) return rc;
        const int32_t H = im.h;
        int32_t y = r() % 2 ? D - 1 - int32_t(r() % 3) : int32_t(r() % 3);
        for (int32_t k = 0; k < 12 && rc == 1; ++k) {
            // Room for one pixel, which has at most 6 bytes in the formats let through above, and
            // a guard after it.
            uint8_t out[8 + kGuard];
            memset(out, 0xA5, sizeof out);
            rc = GetResampledRow(ctx, out, y, 0, uint32_t(im.bits / 8));
            if (rc != 1) {
                printf("BAD line %d answers %d: %s %s\n", y, rc, g_case, detail->c_str());
                rc = -1000;
                break;
            }
            // The same rule as in StreamCase; the line number is cut to 32 bits only after the
            // division has brought it below H.
            const int64_t s = D < H ? int64_t(y) * H / D : ((int64_t(y) + 1) * H + D - 1) / D - 1;
            const uint64_t want = im.at(0, int32_t(s)), have = model::Get(out, 0, im.bits);
            if (have != want) {
                printf("BAD line %d is 0x%llX, the model 0x%llX (source line %lld): %s %s\n", y,
                       (unsigned long long)have, (unsigned long long)want, (long long)s, g_case, detail->c_str());
                rc = -1000;
            }
            const uint32_t step = r() % 3;
            y = step == 0 ? y + 1 : step == 1 ? y - 1 : int32_t(r() % uint32_t(D));
            if (y < 0 || y >= D) y = D - 1;
        }
        EndResampleStream(ctx);
        return rc;
    }
    // Resizes to sizes no memory holds, or negative ones: refused, the bitmap as it was.
    static const int32_t kSizes[] = {INT32_MAX, 0x40000000, 0x10001, 65536, -1, INT32_MIN, 0};
    // One side from the list and the other from it as well or just 1 to 3, so that a huge side
    // also comes with a small total. The exchange puts the huge side on either axis.
    int32_t w = kSizes[r() % 7], h = r() % 3 ? kSizes[r() % 7] : 1 + int32_t(r() % 3);
    if (r() % 2) std::swap(w, h);
    const uint32_t flags = r() % 5;
    snprintf(buf, sizeof buf, "resize to %d x %d flags %u", w, h, flags);
    *detail = buf;
    Arm(c);
    const int32_t rc = ResizeBitmap(b, w, h, flags);
    KernelSeamReset();
    // A zero extent follows the aspect ratio.
    double w2 = w, h2 = h;
    if (w == 0) w2 = floor(double(h) * im.w / im.h + 0.5);
    if (h == 0) h2 = floor(double(w) * im.h / im.w + 0.5);
    // Worked out in double, where these products cannot overflow. Beyond 2^31 bytes a success is
    // an error; below that the call may succeed or fail, as memory allows.
    const bool refused = w < 0 || h < 0 || w2 < 1 || h2 < 1 || w2 * h2 * c.f.bits / 8 > double(int64_t(1) << 31);
    if (rc == 1 && refused) {
        printf("BAD a resize to %d x %d is made: %s %s\n", b->width, b->height, g_case, detail->c_str());
        return -1000;
    }
    // An error code is a proper answer here and becomes 1. A value above 0 is passed on, since it
    // may be the callback's stop value that RunCase waits for.
    return rc < 0 ? 1 : rc;
}

// The two flags that tell how the pixels are stored. Most operations have to leave them as they
// were, which the last check of RunCase compares.
uint32_t KindFlags(const BitmapRecord* b) { return b->flags & (BF_RUNLENGTH | BF_STRIPS); }

// Replays without the stop (1), the failing allocation (2) or both.
int g_without = 0;

// One case; false after a report.
bool RunCase(uint32_t seed) {
    // Nothing of a case before: no allocation set to fail, no callback.
    KernelSeamReset();
    SetStatusCallback(nullptr, nullptr, nullptr, nullptr);
    // One generator for the whole case, from the draw of the operation down to the last argument,
    // so the seed alone repeats it.
    std::mt19937 r(seed);
    Case c = Draw(r);
    if (g_without & 1) c.stop = false;
    if (g_without & 2) c.fail = 0;
    std::string what = Describe(c);
    // Written before the bitmap is made, so that trouble from here on is reported under the right
    // case.
    snprintf(g_case, sizeof g_case, "seed %u: %s", seed, what.c_str());
    if (c.op == kResample) c.f.low = c.f.high = -1;  // the working format takes the whole value
    const Format& f = c.f;
    const Image im = model::Pattern(c.w, c.h, f.bits, seed);
    TestBitmap bm;
    BitmapRecord* b = bm.get();
    if (MakeBitmap(b, im, f, c.code, c.kind, r) != 1) {
        printf("BAD the bitmap cannot be made: %s\n", g_case);
        return false;
    }
    // Two different values, so that the exchange a quarter turn has to make can be seen.
    b->xResolution = 300, b->yResolution = 200;
    // Reads back before anything is done, so that a fault in making or reading the bitmap is not
    // put down to the operation.
    const Image before = model::Read(b);
    if (!(before == im)) {
        printf("BAD the bitmap does not hold its pixels: %s\n", g_case);
        return false;
    }
    const uint32_t kindBefore = KindFlags(b);
    StatusCallback oldCb;
    void* oldUser;
    g_calls = 0;
    g_reports.clear();
    g_stopAt = c.stop ? c.stopAt : 0;
    g_stopValue = c.stopValue;
    // Half of the cases without a stop still get the callback, for the progress check; the rest
    // run with none, which is a path of its own.
    const bool watched = c.stop || r() % 2;
    if (watched)
        SetStatusCallback(&Stopper, nullptr, &oldCb, &oldUser);
    else
        SetStatusCallback(nullptr, nullptr, &oldCb, &oldUser);

    Image want;
    // The branches of the switch fill these in and the common checks after it read them, so a new
    // operation mostly has to state its expectations here.
    uint32_t wantCode = c.code;
    int32_t rc = 0;
    // allOrNothing: after a failure or a stop the displayed picture must be the old one. kindKept:
    // the storage flags must survive. refused: the call was rightly turned down. checkPixels
    // false: the branch has made its own check.
    bool allOrNothing = false, checkPixels = true, kindKept = true, refused = false;
    uint64_t ignore = 0;
    std::string detail;
    char buf[200];
    // The second bitmap of a resize into, or of a combine.
    TestBitmap other;
    BitmapRecord* o = other.get();
    BitmapRecord* result = b;
    switch (c.op) {
        case kTurn90: {
            const int32_t dir = int32_t(r() % 2);
            detail = "direction " + std::to_string(dir);
            Arm(c);
            rc = Rotate90(b, dir, 0, 100);
            const Image d = model::Displayed(im, c.code);
            // The turn is defined on the displayed picture; StoredOf then gives the lines expected
            // under the unchanged code.
            want = StoredOf(dir ? model::TurnClockwise(d) : TurnCounter(d), c.code);
            allOrNothing = true;
            kindKept = false;
            if (rc == 1 && (b->xResolution != 200 || b->yResolution != 300)) {
                printf("BAD resolutions %d, %d after a quarter turn: %s %s\n", b->xResolution, b->yResolution, g_case,
                       detail.c_str());
                return false;
            }
            break;
        }
        case kTurn180:
            Arm(c);
            rc = Rotate180(b, 0, 100);
            // allOrNothing stays false for the half turn and for the flips, mirrors, fill and
            // clear, so a picture left half done by a stop is not compared.
            want = StoredOf(model::TurnClockwise(model::TurnClockwise(model::Displayed(im, c.code))), c.code);
            break;
        case kFlip:
            Arm(c);
            rc = FlipBitmap(b);
            want = StoredOf(FlipRows(model::Displayed(im, c.code)), c.code);
            break;
        case kReverse:
            Arm(c);
            rc = ReverseBitmap(b);
            want = StoredOf(Mirror(model::Displayed(im, c.code)), c.code);
            break;
        case kFlipLines:
            Arm(c);
            rc = FlipBitmapLines(b);
            // Works on stored lines whatever the code is, so no way through Displayed. Under codes
            // 5 to 8 this mirrors what the viewer sees instead of flipping it.
            want = FlipRows(im);
            break;
        case kReverseLines:
            Arm(c);
            rc = ReverseBitmapLines(b);
            want = Mirror(im);
            break;
        case kOrientation: {
            const uint32_t to = 1 + r() % 8;
            const bool into = r() % 2;
            snprintf(buf, sizeof buf, "to code %u%s", to, into ? " into a new record" : "");
            detail = buf;
            Arm(c);
            // With a record given the result goes there and `b` is just the source; with null the
            // bitmap itself is changed and must then survive a failure.
            rc = ChangeBitmapOrientation(into ? o : nullptr, b, 164, to);
            if (into) result = o;
            want = StoredOf(model::Displayed(im, c.code), to);
            wantCode = to;
            allOrNothing = !into;
            kindKept = false;
            break;
        }
        case kRotate: {
            // Right angles and their neighbours by a hundredth of a degree, where the exact path
            // ends and the sampled one begins. Up to two full circles are added, which must make
            // no difference.
            static const int32_t kSpecial[] = {0, 9000, 18000, 27000, -9000, 4500, 36000, 1, 35999, 8999, 9001};
            const int32_t angle =
                r() % 3 == 0 ? kSpecial[r() % 11] + int32_t(r() % 3) * 36000 : int32_t(r() % 72001) - 36000;
            const uint32_t flags = r() % 8 & 7;
            // Palette depths are filled by index, marked by the high byte, and an index stays
            // within the palette. The other formats take a 24-bit colour.
            const KernelColor fill = f.bits <= 8 ? 0x01000000u | (r() % (1u << f.bits)) : r() & 0xFFFFFF;
            snprintf(buf, sizeof buf, "angle %d flags %u fill 0x%X", angle, flags, fill);
            detail = buf;
            const uint64_t fillPixel = PixelOf(b, fill);
            // Only 8-bit pixels with rising gray have values that are gray levels themselves, so
            // this is the one palette format that may be averaged.
            const bool interpolate = f.bits >= 8 && !(f.bits == 8 && f.pal != Pal::GrayUp);
            Arm(c);
            rc = RotateBitmap(b, angle, flags, fill);
            bool quarter;
            ModelRotate(im, c.code, angle, flags, fillPixel, f, interpolate, &want, &wantCode, &quarter);
            allOrNothing = true;
            // An exact quarter turn gives a small compressed bitmap plain storage.
            kindKept = !quarter;
            break;
        }
        case kResize: {
            int32_t W = 1 + int32_t(r() % 67), H = 1 + int32_t(r() % 67);
            // Single lines and columns come more often than chance would give, and now and then
            // one side is 0, to be completed by the aspect ratio.
            if (r() % 5 == 0) W = 1;
            if (r() % 5 == 0) H = 1;
            if (r() % 6 == 0)
                W = 0;
            else if (r() % 6 == 0)
                H = 0;
            const uint32_t flags = f.bits == 1 && r() % 2 ? 1u : 0u;
            snprintf(buf, sizeof buf, "to %d x %d flags %u", W, H, flags);
            detail = buf;
            Arm(c);
            rc = ResizeBitmap(b, W, H, flags);
            int32_t w2 = W, h2 = H;
            if (w2 == 0) w2 = int32_t(floor(double(H) * im.w / im.h + 0.5));
            if (h2 == 0) h2 = int32_t(floor(double(W) * im.h / im.w + 0.5));
            if (w2 <= 0 || h2 <= 0) {
                if (rc != -13) {
                    printf("BAD answers %d for a completed size of 0, the model -13: %s %s\n", rc, g_case,
                           detail.c_str());
                    return false;
                }
                // The refusal was the right answer, so rc is set to 1 for the common checks and
                // the pixels are left out.
                checkPixels = false;
                rc = 1;
                want = im;
                break;
            }
            // The area count needs to know which value is black. With a colour palette the flag
            // has no effect and the resize is by nearest neighbour.
            const bool bilevel = flags == 1 && f.pal != Pal::Colour;
            // The index that shows black: 0 when the gray rises, 1 when it falls.
            const uint64_t counted = f.pal == Pal::GrayDown ? 1 : 0;
            want = bilevel ? ModelBilevel(im, w2, h2, c.code, counted) : ModelNearest(im, w2, h2);
            allOrNothing = true;
            break;
        }
        case kResizeInto: {
            int32_t W = 1 + int32_t(r() % 67), H = 1 + int32_t(r() % 67);
            const uint32_t to = 1 + r() % 8;
            uint32_t flags = f.bits == 1 && r() % 2 ? 1u : 0u;
            // Resampling at the same size keeps every value of the formats
            // whose way through the working format does: the picture as it was.
            const bool exactKind =
                (f.bits == 24 || f.bits == 48 || (f.bits == 16 && f.gray()) || (f.bits == 8 && f.pal == Pal::GrayUp)) &&
                f.low < 0;
            const bool resample = exactKind && r() % 3 == 0;
            if (resample) {
                flags = r() % 2 ? 2u : 4u;
                // Exactly one of the two codes swaps the axes, so the same picture needs its sides
                // exchanged in the destination.
                const bool turned = (c.code >= 5) != (to >= 5);
                W = turned ? im.h : im.w;
                H = turned ? im.w : im.h;
            }
            snprintf(buf, sizeof buf, "into %d x %d code %u flags %u", W, H, to, flags);
            detail = buf;
            if (CreateBitmap(o, 164, BMT_CONVENTIONAL, W, H, f.bits, b->colorOrder, b->palette, to, nullptr, 0) != 1) {
                printf("BAD the destination cannot be made: %s %s\n", g_case, detail.c_str());
                return false;
            }
            // The destination must match the source in palette and bit window, not just in depth,
            // for raw values to be comparable.
            if (b->palette) SetBitmapPalette(o, b->palette, b->colors);
            o->lowBit = b->lowBit, o->highBit = b->highBit;
            Arm(c);
            rc = ResizeBitmapInto(b, o, flags);
            result = o;
            wantCode = to;
            if (resample) {
                want = StoredOf(model::Displayed(im, c.code), to);
                kindKept = false;
                break;
            }
            // Into a destination the count takes any 1-bit palette (the gray check is the in-place resize's).
            const bool bilevel = flags == 1;
            const uint64_t counted = f.pal == Pal::GrayDown ? 1 : 0;
            Image src = im;
            uint32_t srcCode = c.code;
            const bool lineOrder = (c.code == 1 || c.code == 4) && (to == 1 || to == 4);
            if (c.code != to && !lineOrder) src = StoredOf(model::Displayed(im, c.code), to), srcCode = to;
            if (bilevel) {
                // Display lines on both sides: the source's by its code, the destination's by its own.
                Image s1 = srcCode == 4 ? FlipRows(src) : src;
                // The lines are in display order by now, so the count runs with code 1 and the
                // result is flipped for a destination of code 4.
                want = ModelBilevel(s1, W, H, 1, counted);
                if (to == 4) want = FlipRows(want);
            } else {
                want = ModelNearest(src, W, H);
                // True just for the pair 1 and 4, since in the other cases srcCode was set to
                // `to`.
                if (srcCode != to) want = FlipRows(want);
            }
            kindKept = false;
            break;
        }
        case kResample: {
            // A plain colour everywhere stays that colour (within a step) at any size.
            const int32_t W = 1 + int32_t(r() % 67), H = 1 + int32_t(r() % 67);
            const uint32_t flags = r() % 2 ? 2u : 4u;
            snprintf(buf, sizeof buf, "to %d x %d flags %u", W, H, flags);
            detail = buf;
            // Flat pictures make the check independent of the filter: whatever the weights are,
            // they have to add up to one, at the edges too.
            const uint64_t v = im.px[0];
            model::Write(b, Filled(im.w, im.h, f.bits, v));
            Arm(c);
            rc = ResizeBitmap(b, W, H, flags);
            // The check reads with nothing failing: a strip the call left to
            // be saved is saved by the first read of another one.
            KernelSeamReset();
            want = Filled(W, H, f.bits, v);
            const bool exactKind = f.bits > 8 || (f.bits == 8 && f.pal == Pal::GrayUp);
            checkPixels = false;
            if (rc == 1 && exactKind) {
                const Image got = model::Read(b);
                int32_t wc[4], gc[4];
                f.Split(v, wc);
                // Channels are compared as Split gives them. There one step of a 5-bit field
                // already counts 8 or so, hence the wider margin for 5-5-5.
                const int32_t slack = f.bits == 16 && !f.gray() ? 8 : 1;
                for (size_t i = 0; i < got.px.size(); ++i) {
                    f.Split(got.px[i], gc);
                    for (int k = 0; k < f.Channels(); ++k)
                        if (abs(gc[k] - wc[k]) > slack) {
                            printf("BAD pixel %d, %d is 0x%llX, the plain colour 0x%llX: %s %s\n", int(i % size_t(W)),
                                   int(i / size_t(W)), (unsigned long long)got.px[i], (unsigned long long)v, g_case,
                                   detail.c_str());
                            return false;
                        }
                }
            }
            if (rc == 1 && (b->width != W || b->height != H)) {
                printf("BAD the resampled size is %d x %d: %s %s\n", b->width, b->height, g_case, detail.c_str());
                return false;
            }
            break;
        }
        case kShear: {
            // A quarter of the cases take -4500, 0 or 4500. The others stay within 8999 either
            // way, since at 9000 the cosine and with it the model's divisor would be 0.
            int32_t angle = r() % 4 == 0 ? int32_t(r() % 3) * 4500 - 4500 : int32_t(r() % 17999) - 8999;
            if (int64_t(c.w) * c.h > 20000 && (angle > 4500 || angle < -4500)) angle /= 2;  // the model's memory
            const int32_t horizontal = int32_t(r() % 2);
            const KernelColor fill = f.bits <= 8 ? 0x01000000u | (r() % (1u << f.bits)) : r() & 0xFFFFFF;
            snprintf(buf, sizeof buf, "angle %d horizontal %d fill 0x%X", angle, horizontal, fill);
            detail = buf;
            uint64_t fillPixel = PixelOf(b, fill);
            if (b->flags & BF_RUNLENGTH) fillPixel = fillPixel ? 1 : 0;
            Arm(c);
            rc = ShearBitmap(b, angle, horizontal, fill);
            want = ModelShear(im, c.code, angle, horizontal, fillPixel);
            allOrNothing = true;
            if (want.w == 0) {  // refused, the picture kept
                // A stop or a failure in the quarter turn before comes first.
                if ((c.stop && g_calls >= c.stopAt && rc == c.stopValue) || (c.fail && rc < 0)) break;
                if (rc != -11) {
                    printf("BAD answers %d for a line past the limit, the model -11: %s %s\n", rc, g_case,
                           detail.c_str());
                    return false;
                }
                rc = 1;
                refused = true;
                want = im;
                // The quarter turn before the refused shear may have changed the record, so the
                // code is taken as found and the comparison is of the displayed picture.
                wantCode = b->orientation;
                want = StoredOf(model::Displayed(im, c.code), wantCode);
            }
            // A vertical shear goes through quarter turns, which give a small
            // compressed bitmap plain storage.
            kindKept = (horizontal != 0) != (c.code >= 5);
            break;
        }
        case kCombine: {
            // The source: another bitmap of the depth and order (or this one).
            const bool self = r() % 5 == 0;
            const uint32_t scode = self ? c.code : 1 + r() % 8;
            const int32_t sw = 1 + int32_t(r() % 67), sh = 1 + int32_t(r() % 67);
            int skind = int(r() % 6);
            if (!kinds::Serves(skind, f.bits)) skind = int(r() % 4);
            // Another seed, so that source and destination differ and an operation that confuses
            // them is seen.
            const Image simg = model::Pattern(sw, sh, f.bits, seed ^ 0x5A5A);
            if (!self && MakeBitmap(o, simg, f, scode, skind, r) != 1) {
                printf("BAD the source cannot be made: %s\n", g_case);
                return false;
            }
            BitmapRecord* src = self ? b : o;
            // Taken from the picture before the call. When a bitmap is combined with itself and
            // the areas overlap, the model therefore reads pixels not yet changed.
            const Image sstored = self ? im : simg;
            const Image sd = model::Displayed(sstored, scode), dd = model::Displayed(im, c.code);
            uint32_t flags;
            Decoded dc;
            for (;;) {
                // Drawn again until the combination has a settled meaning. The mask 0xF00 keeps
                // the operation and leaves operands and result as they are.
                flags = (r() % 4) | (r() % 4) << 4 | (r() % 12) << 8 | (r() % 4) << 12;
                if (r() % 3 == 0) flags &= 0xF00;  // the plain operations more often
                dc = Decode(flags, f.bits == 1);
                // Zeros or ones asked of an operand that stays arithmetic are open.
                if (!dc.byteMode && ((flags & 0xF) >= 2 || ((flags >> 4) & 0xF) >= 2)) continue;
                break;
            }
            // Now and then a coordinate or an extent near the ends of the
            // 32-bit range, so that sums of them overflow.
            static const int32_t kFar[] = {INT32_MIN, INT32_MIN + 1, -0x40000000, 0x40000000, INT32_MAX - 1, INT32_MAX};
            const bool wide = r() % 10 == 0;
            // From 10 before the edge to 9 past the far one, so rectangles hang over each side or
            // miss the picture altogether.
            auto coord = [&](int32_t extent) {
                return wide && r() % 3 == 0 ? kFar[r() % 6] : int32_t(r() % uint32_t(extent + 20)) - 10;
            };
            // From -5 to 74. An extent of 0 or less changes nothing in the model.
            auto span = [&]() { return wide && r() % 3 == 0 ? kFar[r() % 6] : int32_t(r() % 80) - 5; };
            const int32_t x = coord(dd.w), y = coord(dd.h), sx = coord(sd.w), sy = coord(sd.h);
            const int32_t rw = span(), rh = span();
            snprintf(buf, sizeof buf,
                     "flags 0x%X rectangle %d, %d, %d x %d from %d, %d of a %s%d x %d source code %u %s", flags, x, y,
                     rw, rh, sx, sy, self ? "self " : "", sw, sh, scode, kinds::kNames[skind]);
            detail = buf;
            Arm(c);
            rc = CombineBitmap(b, x, y, rw, rh, src, sx, sy, flags);
            // The gray window: bits low to high of each stored value.
            const int32_t low = f.low < 0 ? 0 : f.low, high = f.high < 0 ? f.bits - 1 : f.high;
            // A window of bits 4 to 11 gives mask 0xFF and shift 4; -1 stands for the whole depth.
            const Window win{(1u << (high - low + 1)) - 1, uint32_t(low)};
            // Starts as the old picture, so pixels outside the rectangle are expected unchanged.
            // Rectangles are in displayed coordinates of both bitmaps, whatever their codes.
            Image out = dd;
            for (int32_t Y = 0; Y < dd.h; ++Y)
                for (int32_t X = 0; X < dd.w; ++X) {
                    // 64-bit differences and sums, so the far coordinates do not wrap in the
                    // model.
                    const int64_t i = int64_t(X) - x, j = int64_t(Y) - y;
                    if (i < 0 || j < 0 || i >= rw || j >= rh) continue;
                    const int64_t SX = sx + i, SY = sy + j;
                    const bool in = SX >= 0 && SY >= 0 && SX < sd.w && SY < sd.h;
                    // Only an operation that reads the source is cut to it.
                    if (dc.needSource && !in) continue;
                    out.at(X, Y) = CombinePixel(dc, f, win, dd.at(X, Y), in ? sd.at(int32_t(SX), int32_t(SY)) : 0);
                }
            want = StoredOf(out, c.code);
            // Bit 15 belongs to no sample, and after arithmetic with an inverted result its value
            // is left open.
            if (!dc.byteMode && dc.invR && f.bits == 16 && !f.gray()) ignore = 0x8000;
            break;
        }
        case kFill: {
            // Palette depths are filled half by index and half by a colour that has to be matched
            // to an entry.
            const KernelColor fill = f.bits <= 8 && r() % 2 ? 0x01000000u | (r() % (1u << f.bits)) : r() & 0xFFFFFF;
            snprintf(buf, sizeof buf, "colour 0x%X", fill);
            detail = buf;
            const uint64_t px = PixelOf(b, fill);
            Arm(c);
            rc = FillBitmapWithColor(b, fill);
            want = Filled(im.w, im.h, f.bits, px);
            break;
        }
        case kClear:
            Arm(c);
            rc = ClearBitmapData(b);
            want = Filled(im.w, im.h, f.bits, 0);
            break;
        case kRowResize:
            // This and the next three operations draw their own sizes and make their own
            // comparison; what comes back is just a code for the checks below.
            checkPixels = false;
            rc = RowResizeCase(c, im, r, &detail);
            break;
        case kFar:
            checkPixels = false;
            allOrNothing = true;
            rc = FarCase(c, b, im, r, &detail);
            break;
        case kStream:
            checkPixels = false;
            rc = StreamCase(c, b, im, r, &detail);
            break;
        case kTransposeDIB:
        case kDIB180:
            checkPixels = false;
            rc = DibCase(c, im, r, &detail);
            break;
        default: break;
    }
    // Both settings go before the common checks, which read the bitmap: a failure would otherwise
    // hit those reads, and a report from them would be added to the operation's.
    KernelSeamReset();
    SetStatusCallback(oldCb, oldUser, nullptr, nullptr);

    // A stop: the callback's value comes back, and only when it was asked.
    const bool stopped = c.stop && g_calls >= c.stopAt;
    if (c.fail && rc < 0 && !stopped) {
        // A failed allocation: an error, and an operation that builds a new
        // record leaves the picture as it was.
        if (allOrNothing) {
            // Compared as displayed and under the code the record has now, because the same
            // picture may be held in other stored lines.
            const Image shown = model::Displayed(model::Read(b), b->orientation);
            std::string where;
            if (!Compare(shown, model::Displayed(im, c.code), &where)) {
                printf("BAD a failed operation (%d) changed the picture, %s: %s %s\n", rc, where.c_str(), g_case,
                       detail.c_str());
                return false;
            }
        }
        return true;
    }
    // What is left must answer exactly the stop value or 1. A failure that was set but not reached
    // falls under this too and gets the full checks.
    if (stopped ? rc != c.stopValue : rc != 1) {
        printf("BAD answers %d after %d reports, the model %d: %s %s\n", rc, g_calls, stopped ? c.stopValue : 1, g_case,
               detail.c_str());
        return false;
    }
    if (stopped) {
        if (allOrNothing) {
            const Image shown = model::Displayed(model::Read(b), b->orientation);
            std::string where;
            if (!Compare(shown, model::Displayed(im, c.code), &where)) {
                printf("BAD a stopped operation changed the picture, %s: %s %s\n", where.c_str(), g_case,
                       detail.c_str());
                return false;
            }
        }
        return true;
    }
    // Progress of a whole operation: from 0 to 100, never back.
    const bool reports = c.op != kOrientation && c.op != kRowResize && c.op != kTransposeDIB && c.op != kDIB180 &&
                         c.op != kStream && c.op != kFar && !(c.fail && rc != 1) && !refused;
    if (watched && reports && rc == 1 && !g_reports.empty()) {
        bool rising = true;
        // Equal neighbours are allowed, steps back are not.
        for (size_t k = 1; k < g_reports.size(); ++k) rising &= g_reports[k] >= g_reports[k - 1];
        // Vertical linear enlarging writes its first extra copies without
        // progress steps, so it ends short of 100.
        const bool whole = g_reports.back() == 100 || (c.op == kResample && g_reports.back() < 100);
        // A shear by a negative angle reports its first mirror (5) first.
        const bool start = g_reports.front() == 0 || (c.op == kShear && g_reports.front() == 5);
        if (!start || !whole || !rising) {
            std::string seen;
            for (int32_t v : g_reports) seen += " " + std::to_string(v);
            printf("BAD progress%s: %s %s\n", seen.c_str(), g_case, detail.c_str());
            return false;
        }
    }
    if (!checkPixels) return true;
    // Tested before the pixels, since stored pixels can be compared only under the same code.
    if (result->orientation != wantCode) {
        printf("BAD orientation %u, the model %u: %s %s\n", result->orientation, wantCode, g_case, detail.c_str());
        return false;
    }
    std::string where;
    if (!Compare(model::Read(result), want, &where, ignore)) {
        printf("BAD %s: %s %s\n", where.c_str(), g_case, detail.c_str());
        return false;
    }
    // A result in a second record has the storage of that record, so the check is for `b` alone.
    if (kindKept && result == b && KindFlags(b) != kindBefore) {
        printf("BAD storage flags 0x%X, before 0x%X: %s %s\n", KindFlags(b), kindBefore, g_case, detail.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "replay") == 0) {
        // A third word other than nostop and nofail, such as plain, sets both bits.
        if (argc > 3) g_without = !strcmp(argv[3], "nostop") ? 1 : !strcmp(argv[3], "nofail") ? 2 : 3;
        // Seeds separated by commas run one after another in this process.
        bool ok = true;
        fuzzwatch::StartWatch(30000);
        // strtoul ends at the comma and the next number starts after it. Without a comma `at`
        // stays on `end` and the loop is left, at the end of the text or at a stray character.
        for (const char* at = argv[2]; *at;) {
            char* end;
            // RunCase stands first in the expression so that the remaining seeds still run after
            // one has failed.
            ok = RunCase(uint32_t(strtoul(at, &end, 10))) && ok;
            at = *end == ',' ? end + 1 : end;
            if (at == end) break;
        }
        printf("%s: %s\n", ok ? "case passes" : "case fails", g_case);
        return ok ? 0 : 1;
    }
    const uint32_t cases = argc > 1 ? uint32_t(atoi(argv[1])) : 20000;
    const uint32_t seed = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1;
    fuzzwatch::StartWatch(30000);

    // What stays after the first cases (the thread's blocks, the modules) is not counted.
    for (uint32_t k = 0; k < 20; ++k) RunCase(k * 7u + 3u);
    // The live blocks from which the final count starts, taken once the warm-up cases have run.
    const int32_t liveGlobal = KernelSeamLive(SEAM_GLOBAL), liveHeap = KernelSeamLive(SEAM_HEAP);
    int failures = 0;
    const DWORD start = GetTickCount();
    for (uint32_t k = 0; k < cases; ++k) {
        // The number that reports name and replay takes, not the SEED argument. The unsigned
        // arithmetic wraps, and as 7919 is odd no two cases of a run get the same seed.
        const uint32_t caseSeed = seed * 1000003u + k * 7919u;
        const DWORD now = GetTickCount();
        // 0 marks that no case is running, as set at the end of the loop, so a tick count of 0 is
        // replaced by 1.
        g_started = LONG(now ? now : 1);
        const int32_t global = KernelSeamLive(SEAM_GLOBAL), heap = KernelSeamLive(SEAM_HEAP);
        bool ok = false;
        // An exception counts as one failed case and the run goes on with the next.
        try {
            ok = RunCase(caseSeed);
        } catch (const std::exception& e) {
            printf("BAD the model throws %s: %s\n", e.what(), g_case);
        }
        const int32_t moreGlobal = KernelSeamLive(SEAM_GLOBAL) - global, moreHeap = KernelSeamLive(SEAM_HEAP) - heap;
        // Counted per case so that the leak can be tied to a seed. A case that already failed is
        // not counted again.
        if (ok && (moreGlobal || moreHeap)) {
            printf("LEAK of %d global and %d heap blocks: %s\n", moreGlobal, moreHeap, g_case);
            ok = false;
        }
        if (!ok) ++failures;
        g_started = 0;
        // Written out after each case, so the reports so far survive a crash in a later one.
        fflush(stdout);
    }
    // Against the baseline taken before the loop, over the whole run and over failed cases too.
    const int32_t leakedGlobal = KernelSeamLive(SEAM_GLOBAL) - liveGlobal;
    const int32_t leakedHeap = KernelSeamLive(SEAM_HEAP) - liveHeap;
    printf("%u cases; kernel blocks left: %d global, %d heap; %lu ms\n", cases, leakedGlobal, leakedHeap,
           GetTickCount() - start);
    failures += fuzzwatch::ReportLeaks(leakedGlobal, leakedHeap, 0, 0);
    // The second text has no place for a number; printf ignores the argument it does not use.
    printf(failures ? "fuzz: %d failures\n" : "fuzz: clean\n", failures);
    return failures ? 1 : 0;
}
