// Rotation by any angle: against a model of the fixed-point stepping written
// from its definition (one pixel at a time, every sample read through the
// pixel model), against Pillow's affine transform, and on planar ramps.
#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/pixel_model.h"
#include "status_recorder.h"
#include "references.h"
#include "tests/support/swapped_file.h"
#include "storage_kinds.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using model::Bitmap;
using model::Image;

// --- the model ---------------------------------------------------------------
// A pixel value as channels: widths and ranges by depth.
struct Format {
    int32_t bits;
    bool gray16;  // 16 bits of colour order 2 (else 5-5-5 colour)
    int Channels() const {
        switch (bits) {
            case 16: return gray16 ? 1 : 3;
            case 24:
            case 48: return 3;
            case 32:
            case 64: return 4;
            default: return 1;
        }
    }
    int32_t Max() const {
        if (bits == 12) return 4095;
        if (bits == 16) return gray16 ? 65535 : 255;
        return bits >= 48 ? 65535 : 255;
    }
    void Split(uint64_t v, int32_t* ch) const {
        if (bits == 16 && !gray16) {
            auto widen = [](uint32_t f) { return (int32_t)((f << 3) | (f >> 2)); };
            ch[0] = widen((uint32_t)(v >> 10) & 31);
            ch[1] = widen((uint32_t)(v >> 5) & 31);
            ch[2] = widen((uint32_t)v & 31);
            return;
        }
        if (bits == 24 || bits == 32) {
            for (int c = 0; c < Channels(); ++c) ch[c] = (int32_t)((v >> (8 * c)) & 255);
            return;
        }
        if (bits == 48 || bits == 64) {
            for (int c = 0; c < Channels(); ++c) ch[c] = (int32_t)((v >> (16 * c)) & 65535);
            return;
        }
        ch[0] = (int32_t)v;
    }
    uint64_t Join(const int32_t* ch, uint64_t centre) const {
        if (bits == 16 && !gray16)
            return ((uint64_t)(ch[0] & 0xF8) << 7) | ((uint64_t)(ch[1] & 0xF8) << 2) | ((uint64_t)ch[2] >> 3) |
                   (centre & 0x8000);
        if (bits == 24 || bits == 32) {
            uint64_t v = 0;
            for (int c = 0; c < Channels(); ++c) v |= (uint64_t)ch[c] << (8 * c);
            return v;
        }
        if (bits == 48 || bits == 64) {
            uint64_t v = 0;
            for (int c = 0; c < Channels(); ++c) v |= (uint64_t)ch[c] << (16 * c);
            return v;
        }
        return (uint64_t)ch[0];
    }
};

int32_t Segment(int32_t y0, int32_t y1, int32_t y2, int32_t y3, int32_t fraction, int32_t max) {
    const float t = (float)fraction / 16384.0f, u = 1.0f - t;
    const float A = (t * t * t - t) / 6.0f, B = (u * u * u - u) / 6.0f;
    const int32_t d1 = y0 + y2 - 2 * y1, d2 = y1 + y3 - 2 * y2;
    float m0 = 1.5f * (float)d1, m1 = 0.0f;
    if (d2 != 0) {
        m1 = (6.0f * (float)d2 - m0) * 0.266667f;
        m0 = m0 - m1 / 4.0f;
    }
    const int32_t r = (int32_t)((double)y1 * u + (double)y2 * t + (double)m0 * B + (double)m1 * A + 0.5);
    return r < 0 ? 0 : r > max ? max : r;
}

void Normalise(int32_t& whole, int32_t& fraction) {
    if (fraction > 8192) {
        ++whole;
        fraction -= 16384;
    } else if (fraction < -8191) {
        --whole;
        fraction += 16384;
    }
}

enum Sampler { kNearest = 0, kBilinear = RF_BILINEAR, kCubic = RF_CUBIC };

// The turn of a stored image under `code` by the caller's angle, by the
// definition of the general path; returns the stored result and its code.
Image ModelRotate(const Image& src, uint32_t code, int32_t angle, uint32_t flags, uint64_t fill, Format f,
                  uint32_t* newCode) {
    static const int32_t kAdd[9] = {0, 0, 18000, 18000, 0, 27000, 27000, 9000, 9000};
    static const uint32_t kCode[9] = {0, 1, 4, 1, 4, 4, 1, 4, 1};
    int32_t a = -(angle % 36000) + kAdd[code];
    a %= 36000;
    if (a < 0) a += 36000;
    *newCode = kCode[code];
    const int32_t w = src.w, h = src.h;
    const float cx = (float)w / 2, cy = (float)h / 2;
    float ncx = cx, ncy = cy;
    int32_t cw = w, ch = h;
    if (flags & RF_FIT) {
        float b[4];
        GetRotatedBounds(0, 0, w, h, cx, cy, a, b);
        ncx = cx - b[0];
        ncy = cy - b[1];
        cw = (int32_t)(b[2] - b[0] + 0.6f);
        ch = (int32_t)(b[3] - b[1] + 0.6f);
    } else if (code >= 5) {
        // The kept canvas is the source as displayed: codes 5 to 8 show the
        // stored lines as columns.
        cw = h;
        ch = w;
        ncx = (float)h / 2;
        ncy = (float)w / 2;
    }
    if (*newCode == 4) a = 36000 - a;
    const int32_t c = LookupCosine(a), s = LookupSine(a);
    const float cf = (float)c / 16384.0f, sf = (float)s / 16384.0f;
    const float u = 0.5f - ncx, v = 0.5f - ncy;
    const float x0 = u * cf - v * sf + cx, y0 = u * sf + v * cf + cy;
    int32_t rxi = (int32_t)x0, rxf = (int32_t)((x0 - ((float)rxi + 0.5f)) * 16384.0f);
    int32_t ryi = (int32_t)y0, ryf = (int32_t)((y0 - ((float)ryi + 0.5f)) * 16384.0f);
    const uint32_t sampler = f.bits < 8 ? 0 : (flags & RF_CUBIC) ? RF_CUBIC : (flags & RF_BILINEAR);
    const int n = f.Channels();
    auto inside = [&](int32_t x, int32_t y) { return x >= 0 && x < w && y >= 0 && y < h; };
    auto get = [&](int32_t x, int32_t y, int32_t* chs) { f.Split(inside(x, y) ? src.at(x, y) : fill, chs); };
    Image out;
    out.w = cw;
    out.h = ch;
    out.bits = f.bits;
    out.px.assign((size_t)cw * ch, 0);
    for (int32_t row = 0; row < ch; ++row) {
        int32_t xi = rxi, xf = rxf, yi = ryi, yf = ryf;
        for (int32_t k = 0; k < cw; ++k) {
            uint64_t value = fill;
            if (inside(xi, yi)) {
                if (sampler == 0) {
                    value = src.at(xi, yi);
                } else if (sampler == RF_BILINEAR) {
                    int32_t p[4] = {}, q[4] = {};
                    get(xi, yi, p);
                    if (xf != 0) {
                        get(xf > 0 ? xi + 1 : xi - 1, yi, q);
                        for (int i = 0; i < n; ++i) p[i] += (q[i] - p[i]) * (xf > 0 ? xf : -xf) / 16384;
                    }
                    if (yf != 0) {
                        get(xi, yf > 0 ? yi + 1 : yi - 1, q);
                        for (int i = 0; i < n; ++i) p[i] += (q[i] - p[i]) * (yf > 0 ? yf : -yf) / 16384;
                    }
                    for (int i = 0; i < n; ++i) p[i] = p[i] < 0 ? 0 : p[i] > f.Max() ? f.Max() : p[i];
                    value = f.Join(p, src.at(xi, yi));
                } else {
                    const int32_t x = xf >= 0 ? xi : xi - 1, tx = xf >= 0 ? xf : xf + 16384;
                    const int32_t y = yf >= 0 ? yi : yi - 1, ty = yf >= 0 ? yf : yf + 16384;
                    const int32_t scale = f.bits == 12 ? 16 : 1, max = f.bits == 12 ? 65535 : f.Max();
                    int32_t across[4][4], sample[4][4], out4[4];
                    for (int j = 0; j < 4; ++j) {
                        for (int i = 0; i < 4; ++i) get(x - 1 + i, y - 1 + j, sample[i]);
                        for (int c2 = 0; c2 < n; ++c2)
                            across[j][c2] = Segment(sample[0][c2] * scale, sample[1][c2] * scale, sample[2][c2] * scale,
                                                    sample[3][c2] * scale, tx, max);
                    }
                    for (int c2 = 0; c2 < n; ++c2)
                        out4[c2] = Segment(across[0][c2], across[1][c2], across[2][c2], across[3][c2], ty, max) / scale;
                    value = f.Join(out4, src.at(xi, yi));
                }
            }
            out.at(k, row) = value;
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
    return out;
}

// A bitmap of the format holding the image; order 1 from 16 bits on, except
// 12 bits and 16-bit gray (order 2).
int32_t MakeFormat(BitmapRecord* b, const Image& im, Format f, uint32_t code, uint32_t memoryType) {
    int32_t r = InitBitmapHandle(b, 164, im.w, im.h, im.bits);
    if (r != 1) return r;
    if (f.bits == 16) b->colorOrder = f.gray16 ? CO_GRAY : CO_BGR;
    b->highBit = f.bits - 1;
    if ((r = AllocateBitmap(b, memoryType)) != 1) return r;
    if (im.bits <= 8 && (r = SetGrayPalette(b)) != 1) return r;
    b->orientation = code;
    model::Write(b, im);
    return 1;
}

// The fill colour used with the model and the pixel value it gives.
KernelColor FillColour(Format f) {
    return f.bits <= 8 || f.bits == 12 || (f.bits == 16 && f.gray16) ? 0x01000001u + (f.bits > 1 ? 2 : 0) : 0x00123456u;
}
uint64_t FillValue(Format f) {
    if (f.bits == 1) return 1;
    if (f.bits <= 8 || f.bits == 12 || (f.bits == 16 && f.gray16)) return 3;
    const uint64_t r = 0x56, g = 0x34, b = 0x12;  // KernelColor 0x00123456: red 0x56, blue 0x12
    switch (f.bits) {
        case 16: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        case 24: return b | g << 8 | r << 16;
        case 32: return b | g << 8 | r << 16;
        case 48: return b * 257 | (g * 257) << 16 | (r * 257) << 32;
        default: return b * 257 | (g * 257) << 16 | (r * 257) << 32;
    }
}

const Format kFormats[] = {{1, false},  {2, false},  {3, false},  {4, false},  {5, false},
                           {6, false},  {7, false},  {8, false},  {12, false}, {16, true},
                           {16, false}, {24, false}, {32, false}, {48, false}, {64, false}};

bool Same(const Image& a, const Image& b, std::string* where) {
    if (a.w != b.w || a.h != b.h) {
        *where = "size " + std::to_string(a.w) + "x" + std::to_string(a.h) + " against " + std::to_string(b.w) + "x" +
                 std::to_string(b.h);
        return false;
    }
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = 0; x < a.w; ++x)
            if (a.at(x, y) != b.at(x, y)) {
                *where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") " + std::to_string(a.at(x, y)) +
                         " against " + std::to_string(b.at(x, y));
                return false;
            }
    return true;
}

}  // namespace

// Every depth, sampler and canvas mode, in memory and in a temporary file,
// gives exactly what the stepping's definition gives, fill pixels included.
TEST(RotateBitmap, EveryDepthSamplerAndCanvasMatchTheSteppingModel) {
    const int32_t angles[] = {300,   4500,  -12345,           9000,      17999,    8999,
                              27001, 35999, 36000 * 5 + 4500, INT32_MAX, INT32_MIN};
    for (const Format& f : kFormats)
        for (uint32_t sampler : {0u, (uint32_t)RF_BILINEAR, (uint32_t)RF_CUBIC}) {
            if (f.bits < 8 && sampler) continue;
            for (uint32_t canvas : {0u, (uint32_t)RF_FIT})
                for (int32_t angle : angles)
                    for (uint32_t memoryType : {1u, 128u}) {
                        SCOPED_TRACE(testing::Message()
                                     << "bits " << f.bits << (f.gray16 ? " gray" : "") << " sampler " << sampler
                                     << " canvas " << canvas << " angle " << angle << " type " << memoryType);
                        const Image im = model::Pattern(37, 23, f.bits, (uint32_t)angle + f.bits);
                        Bitmap b;
                        ASSERT_EQ(MakeFormat(&b.r, im, f, 1, memoryType), 1);
                        ASSERT_EQ(RotateBitmap(&b.r, angle, canvas | sampler, FillColour(f)), 1);
                        uint32_t code;
                        const Image want = ModelRotate(im, 1, angle, canvas | sampler, FillValue(f), f, &code);
                        EXPECT_EQ(b.r.orientation, code);
                        EXPECT_EQ((b.r.flags & BF_DISK) != 0, memoryType == 128);
                        std::string where;
                        EXPECT_TRUE(Same(model::Read(&b.r), want, &where)) << where;
                    }
        }
}

// Bitmaps of one pixel, one line and one column, and 2 x 2, at every depth,
// sampler and canvas mode and in every storage kind: the stepping's
// definition, and the storage kind kept.
TEST(RotateBitmap, TinyBitmapsInEveryStorageKind) {
    struct Size {
        int32_t w, h;
    } sizes[] = {{1, 1}, {1, 5}, {6, 1}, {2, 2}, {3, 2}};
    const int32_t angles[] = {1, 4500, 13500, 27001, -100};
    uint32_t n = 0;
    for (const Format& f : kFormats)
        for (uint32_t sampler : {0u, (uint32_t)RF_BILINEAR, (uint32_t)RF_CUBIC}) {
            if (f.bits < 8 && sampler) continue;
            for (const Size& z : sizes)
                for (int32_t angle : angles) {
                    const uint32_t canvas = ++n % 2 ? (uint32_t)RF_FIT : 0u;
                    for (int kind = 0; kind < 6; ++kind) {
                        if (!kinds::Serves(kind, f.bits)) continue;
                        SCOPED_TRACE(testing::Message() << "bits " << f.bits << (f.gray16 ? " gray" : "") << " sampler "
                                                        << sampler << " canvas " << canvas << " angle " << angle << " "
                                                        << z.w << "x" << z.h << " " << kinds::kNames[kind]);
                        const Image im = model::Pattern(z.w, z.h, f.bits, n);
                        Bitmap b;
                        ASSERT_EQ(
                            kinds::Make(&b.r, im, 1, kind, f.bits == 16 && f.gray16 ? CO_GRAY : CO_BGR, -1, f.bits - 1),
                            1);
                        const uint32_t kindFlags = b.r.flags & (BF_RUNLENGTH | BF_STRIPS | BF_DISK);
                        ASSERT_EQ(RotateBitmap(&b.r, angle, canvas | sampler, FillColour(f)), 1);
                        uint32_t code;
                        const Image want = ModelRotate(im, 1, angle, canvas | sampler, FillValue(f), f, &code);
                        EXPECT_EQ(b.r.orientation, code);
                        EXPECT_EQ(b.r.flags & (BF_RUNLENGTH | BF_STRIPS | BF_DISK), kindFlags);
                        std::string where;
                        EXPECT_TRUE(Same(model::Read(&b.r), want, &where)) << where;
                    }
                }
        }
}

// Every orientation code folds into 1 or 4 and turns the stored pixels by
// the folded angle; bottom-up storage turns the other way.
TEST(RotateBitmap, EveryOrientationCodeFoldsAndTurns) {
    const Format f{24, false};
    for (uint32_t code = 1; code <= 8; ++code)
        for (uint32_t flags : {0u, 1u | (uint32_t)RF_BILINEAR}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " flags " << flags);
            const Image im = model::Pattern(29, 17, 24, code);
            Bitmap b;
            ASSERT_EQ(MakeFormat(&b.r, im, f, code, 1), 1);
            ASSERT_EQ(RotateBitmap(&b.r, 1234, flags, FillColour(f)), 1);
            uint32_t folded;
            const Image want = ModelRotate(im, code, 1234, flags, FillValue(f), f, &folded);
            EXPECT_EQ(b.r.orientation, folded);
            std::string where;
            EXPECT_TRUE(Same(model::Read(&b.r), want, &where)) << where;
        }
}

// A quarter turn through the general path (non-square, canvas kept) turns the
// displayed picture clockwise about its centre under every code, as the
// exact path does; its ends are cut and the rest takes the fill.
TEST(RotateBitmap, GeneralQuarterTurnMatchesTheDisplayedSense) {
    for (uint32_t code = 1; code <= 8; ++code) {
        const Image im = model::Pattern(100, 50, 8, code);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, code), 1);
        ASSERT_EQ(RotateBitmap(&b.r, 9000, 0, 0x010000FFu), 1);
        const Image shown = model::Displayed(model::Read(&b.r), b.r.orientation);
        const Image turned = model::TurnClockwise(model::Displayed(im, code));
        ASSERT_EQ(shown.w * shown.h, 5000);
        const int32_t dx = (shown.w - turned.w) / 2, dy = (shown.h - turned.h) / 2;
        for (int32_t y = 0; y < shown.h; ++y)
            for (int32_t x = 0; x < shown.w; ++x) {
                const int32_t tx = x - dx, ty = y - dy;
                const bool covered = tx >= 0 && tx < turned.w && ty >= 0 && ty < turned.h;
                ASSERT_EQ(shown.at(x, y), covered ? turned.at(tx, ty) : 0xFFu) << code << " " << x << " " << y;
            }
    }
}

// Codes 5 to 8 without flag 1 keep the source's displayed size. 0 and 18000
// show the whole picture (upright or upside down); the other right angles
// show the displayed picture turned, centred on that canvas, its ends cut and
// the rest filled; a general angle shows what the same turn of a copy
// first brought to code 1 shows, and what the stepping's definition gives.
TEST(RotateBitmap, KeptCanvasIsTheDisplayedSizeUnderTurnedCodes) {
    const Format formats[] = {{1, false}, {8, false}, {24, false}};
    const int32_t angles[] = {0, 9000, 18000, 27000, -9000, 2345};
    for (const Format& f : formats)
        for (uint32_t code = 5; code <= 8; ++code)
            for (int32_t angle : angles) {
                SCOPED_TRACE(testing::Message() << "bits " << f.bits << " code " << code << " angle " << angle);
                // Odd sides, an even difference: the centred picture lands
                // on whole pixels.
                const Image im = model::Pattern(37, 21, f.bits, code * 7 + (uint32_t)f.bits);
                const Image before = model::Displayed(im, code);
                Bitmap b;
                ASSERT_EQ(MakeFormat(&b.r, im, f, code, 1), 1);
                ASSERT_EQ(RotateBitmap(&b.r, angle, 0, FillColour(f)), 1);
                const Image shown = model::Displayed(model::Read(&b.r), b.r.orientation);
                ASSERT_EQ(shown.w, before.w);
                ASSERT_EQ(shown.h, before.h);
                std::string where;
                if (angle % 9000 == 0) {
                    Image turned = before;
                    for (int32_t k = 0; k < ((angle / 9000) % 4 + 4) % 4; ++k) turned = model::TurnClockwise(turned);
                    Image want = before;
                    const int32_t dx = (want.w - turned.w) / 2, dy = (want.h - turned.h) / 2;
                    for (int32_t y = 0; y < want.h; ++y)
                        for (int32_t x = 0; x < want.w; ++x) {
                            const int32_t tx = x - dx, ty = y - dy;
                            const bool covered = tx >= 0 && tx < turned.w && ty >= 0 && ty < turned.h;
                            want.at(x, y) = covered ? turned.at(tx, ty) : FillValue(f);
                        }
                    EXPECT_TRUE(Same(shown, want, &where)) << where;
                    continue;
                }
                Bitmap upright;
                ASSERT_EQ(MakeFormat(&upright.r, im, f, code, 1), 1);
                ASSERT_EQ(ChangeBitmapOrientation(nullptr, &upright.r, BITMAP_RECORD_SIZE, 1), 1);
                ASSERT_EQ(RotateBitmap(&upright.r, angle, 0, FillColour(f)), 1);
                EXPECT_TRUE(Same(shown, model::Displayed(model::Read(&upright.r), upright.r.orientation), &where))
                    << "against the upright copy: " << where;
                uint32_t folded;
                const Image want = ModelRotate(im, code, angle, 0, FillValue(f), f, &folded);
                EXPECT_EQ(b.r.orientation, folded);
                EXPECT_TRUE(Same(model::Read(&b.r), want, &where)) << "against the model: " << where;
            }
}

// Nearest neighbour at 1000 x 1000 against Pillow's affine transform with the
// same canvas and centre: at least 99.9 % of the pixels identical.
TEST(RotateBitmap, NearestAgreesWithPillowsAffineTransform) {
    struct Case {
        int32_t bits, angle;
        uint32_t flags;
        KernelColor fill;
    } cases[] = {{24, 300, 0, 0x563412},    {24, 300, 1, 0x563412},        {24, 4500, 1, 0xFFFFFF},
                 {24, -13333, 0, 0x030201}, {8, 2000, 1, 0x01000000 | 77}, {8, 31000, 0, 0x01000000 | 200},
                 {1, 700, 1, 0x01000001},   {1, -4100, 0, 0x01000000}};
    const int32_t n = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << " angle " << c.angle << " flags " << c.flags);
        const std::vector<uint8_t> ref = refs::Load("rotate_" + std::to_string(c.bits) + "_" + std::to_string(c.angle) +
                                                    "_" + std::to_string(c.flags) + ".raw");
        ASSERT_GE(ref.size(), 8u);
        refs::Reader rd{ref};
        const int32_t rw = rd.I32(), rh = rd.I32();
        Bitmap b;
        ASSERT_EQ(InitBitmapHandle(&b.r, 164, n, n, c.bits), 1);
        b.r.colorOrder = CO_RGB;
        ASSERT_EQ(AllocateBitmap(&b.r, 1), 1);
        if (c.bits <= 8) {
            ASSERT_EQ(SetGrayPalette(&b.r), 1);
        }
        b.r.orientation = 1;
        std::vector<uint8_t> line(b.r.bytesPerLine, 0);
        for (int32_t y = 0; y < n; ++y) {
            std::fill(line.begin(), line.end(), 0);
            for (int32_t x = 0; x < n; ++x) {
                const uint8_t r = (uint8_t)((x ^ y) & 255), g = (uint8_t)((x * 7 + y * 3) & 255),
                              bl = (uint8_t)(((x * y) >> 3) & 255);
                if (c.bits == 24) {
                    line[3 * x] = r;
                    line[3 * x + 1] = g;
                    line[3 * x + 2] = bl;
                } else if (c.bits == 8) {
                    line[x] = g;
                } else if (((x / 3) ^ (y / 5)) & 1) {
                    line[x / 8] |= (uint8_t)(0x80 >> (x & 7));
                }
            }
            ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
        }
        ASSERT_EQ(RotateBitmap(&b.r, c.angle, c.flags, c.fill), 1);
        ASSERT_EQ(b.r.width, rw);
        ASSERT_EQ(b.r.height, rh);
        const uint32_t rowBytes = (uint32_t)((rw * c.bits + 7) / 8);
        const uint8_t* pix = rd.Bytes((size_t)rowBytes * rh);
        ASSERT_NE(pix, nullptr);
        std::vector<uint8_t> got(b.r.bytesPerLine);
        int64_t same = 0;
        for (int32_t y = 0; y < rh; ++y) {
            ASSERT_EQ(GetBitmapRow(&b.r, got.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
            for (int32_t x = 0; x < rw; ++x) {
                const uint8_t* want = pix + (size_t)y * rowBytes;
                if (c.bits == 1)
                    same += ((got[x / 8] ^ want[x / 8]) & (0x80 >> (x & 7))) == 0;
                else
                    same += memcmp(&got[(size_t)x * (c.bits / 8)], want + (size_t)x * (c.bits / 8), c.bits / 8) == 0;
            }
        }
        const double share = (double)same / ((double)rw * rh);
        EXPECT_GE(share, 0.999) << same << " of " << (int64_t)rw * rh;
    }
}

// Bilinear and cubic sampling of planar ramps land within 1 of the plane at
// the sampled position, wherever the sampler's neighbourhood is inside.
TEST(RotateBitmap, BilinearAndCubicFollowPlanarRamps) {
    const Format formats[] = {{8, false}, {12, false}, {16, true}, {24, false}, {32, false}, {48, false}, {64, false}};
    for (const Format& f : formats)
        for (uint32_t sampler : {(uint32_t)RF_BILINEAR, (uint32_t)RF_CUBIC})
            for (int32_t angle : {300, 3700, -7100}) {
                SCOPED_TRACE(testing::Message() << "bits " << f.bits << " sampler " << sampler << " angle " << angle);
                const int32_t w = 90, h = 70;
                // Channel c of pixel (x, y): base_c + x + y (slopes of one level a pixel).
                auto plane = [&](double x, double y, int c) { return 20.0 + 10 * c + x + y; };
                Image im;
                im.w = w;
                im.h = h;
                im.bits = f.bits;
                im.px.resize((size_t)w * h);
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        int32_t ch[4];
                        for (int c = 0; c < 4; ++c) ch[c] = (int32_t)plane(x, y, c);
                        im.at(x, y) = f.Join(ch, 0);
                    }
                Bitmap b;
                ASSERT_EQ(MakeFormat(&b.r, im, f, 1, 1), 1);
                ASSERT_EQ(RotateBitmap(&b.r, angle, sampler, 0x01000000), 1);
                const Image got = model::Read(&b.r);
                // The sampled position of each destination pixel, in the
                // same single-precision start and exact steps.
                const int32_t a = ((-angle) % 36000 + 36000) % 36000;
                const int32_t c = LookupCosine(a), s = LookupSine(a);
                const float cf = (float)c / 16384.0f, sf = (float)s / 16384.0f, cx = (float)w / 2, cy = (float)h / 2;
                int checked = 0;
                for (int32_t Y = 0; Y < h; ++Y)
                    for (int32_t X = 0; X < w; ++X) {
                        const double u = X + 0.5 - cx, v = Y + 0.5 - cy;
                        const double px = u * cf - v * sf + cx - 0.5, py = u * sf + v * cf + cy - 0.5;
                        const int32_t margin = sampler == RF_CUBIC ? 3 : 2;
                        if (px < margin || py < margin || px > w - 1 - margin || py > h - 1 - margin) continue;
                        int32_t ch[4];
                        f.Split(got.at(X, Y), ch);
                        for (int k = 0; k < f.Channels(); ++k)
                            ASSERT_NEAR(ch[k], plane(px, py, k), 1.0) << X << " " << Y << " channel " << k;
                        ++checked;
                    }
                EXPECT_GT(checked, w * h / 10);
            }
}

// The general path's resolution: the turned image's extent along each new
// axis in source pixels over its extent in inches, each share of the source
// taken at its own resolution, with |sine| and |cosine| of the turn as
// 16384ths (rounded from sin and cos here, not read from the table). A code
// of 5 to 8 turns the stored lines a quarter more, which exchanges the two.
TEST(RotateBitmap, TheGeneralPathRecomputesTheResolutionFromTheTurn) {
    const double kPi = 3.14159265358979323846;
    const struct {
        int32_t angle;
        uint32_t code;
        int32_t x, y;
    } cases[] = {
        {1000, 1, 300, 150}, {3000, 1, 300, 150}, {4500, 1, 200, 600}, {-2000, 1, 300, 150}, {12345, 4, 300, 150},
        {6000, 4, 72, 300},  {3000, 6, 300, 150}, {1733, 8, 100, 400}, {27100, 1, 300, 150}, {4500, 1, 1, 2400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.angle) + " code " + std::to_string(c.code));
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(61, 37, 8), c.code), 1);
        b.r.xResolution = c.x, b.r.yResolution = c.y;
        ASSERT_EQ(RotateBitmap(&b.r, c.angle, RF_FIT, 0), 1);
        const double t = c.angle / 100.0 * kPi / 180.0;
        double s = floor(16384 * fabs(sin(t)) + 0.5), k = floor(16384 * fabs(cos(t)) + 0.5);
        if (c.code >= 5) std::swap(s, k);
        const double w = 61, h = 37;
        EXPECT_EQ(b.r.xResolution, int32_t((w * k + h * s) / (w * k / c.x + h * s / c.y) + 0.5));
        EXPECT_EQ(b.r.yResolution, int32_t((w * s + h * k) / (w * s / c.x + h * k / c.y) + 0.5));
    }
    // A resolution of 0 on either axis: both stay as they were.
    Bitmap z;
    ASSERT_EQ(model::Make(&z.r, model::Pattern(61, 37, 8), 1), 1);
    z.r.xResolution = 0, z.r.yResolution = 300;
    ASSERT_EQ(RotateBitmap(&z.r, 3000, RF_FIT, 0), 1);
    EXPECT_EQ(z.r.xResolution, 0);
    EXPECT_EQ(z.r.yResolution, 300);
}

TEST(RotateBitmap, WorkedCases) {
    {
        // 4500 with flag 1 on 100 x 100 gives a 142 x 142 canvas.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(100, 100, 8), 1), 1);
        ASSERT_EQ(RotateBitmap(&b.r, 4500, RF_FIT, 0), 1);
        EXPECT_EQ(b.r.width, 142);
        EXPECT_EQ(b.r.height, 142);
    }
    {
        // 300 dpi stays 300 at any angle; 200 x 100 dpi at 9000 through the
        // general path become 100 x 200.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(60, 40, 24), 1), 1);
        b.r.xResolution = b.r.yResolution = 300;
        ASSERT_EQ(RotateBitmap(&b.r, 1733, RF_FIT, 0), 1);
        EXPECT_EQ(b.r.xResolution, 300);
        EXPECT_EQ(b.r.yResolution, 300);
        Bitmap q;
        ASSERT_EQ(model::Make(&q.r, model::Pattern(60, 40, 24), 1), 1);
        q.r.xResolution = 200;
        q.r.yResolution = 100;
        ASSERT_EQ(RotateBitmap(&q.r, 9000, 0, 0), 1);
        EXPECT_EQ(q.r.width, 60);
        EXPECT_EQ(q.r.xResolution, 100);
        EXPECT_EQ(q.r.yResolution, 200);
    }
    {
        // A 48-bit fill: each 8-bit value in both bytes of its channel, in
        // the colour order (order 1: blue, green, red).
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(20, 20, 48), 1), 1);
        ASSERT_EQ(RotateBitmap(&b.r, 4500, RF_FIT, 0x00563412u), 1);
        std::vector<uint8_t> line(b.r.bytesPerLine);
        ASSERT_EQ(GetBitmapRow(&b.r, line.data(), 0, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
        const uint8_t want[6] = {0x56, 0x56, 0x34, 0x34, 0x12, 0x12};
        EXPECT_EQ(memcmp(line.data(), want, 6), 0);
    }
    {
        // An 8-bit colour palette is sampled by nearest neighbour even with
        // flag 4; an 8-bit gray ramp by the spline.
        const Image im = model::Pattern(30, 30, 8, 5);
        Bitmap colour, gray;
        ASSERT_EQ(model::Make(&colour.r, im, 1), 1);
        ASSERT_EQ(SetFixedPalette(&colour.r), 1);
        ASSERT_EQ(model::Make(&gray.r, im, 1), 1);
        ASSERT_EQ(RotateBitmap(&colour.r, 2500, RF_CUBIC, 0), 1);
        ASSERT_EQ(RotateBitmap(&gray.r, 2500, RF_CUBIC, 0), 1);
        uint32_t code;
        const Format f{8, false};
        std::string where;
        EXPECT_TRUE(Same(model::Read(&colour.r), ModelRotate(im, 1, 2500, 0, 0, f, &code), &where)) << where;
        EXPECT_TRUE(Same(model::Read(&gray.r), ModelRotate(im, 1, 2500, RF_CUBIC, 0, f, &code), &where)) << where;
    }
    {
        // Progress runs from start to end over the canvas lines.
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(10, 10, 8), 1), 1);
        progress::StatusGuard cb(progress::Record);
        ASSERT_EQ(RotateBitmapEx(&b.r, 1000, 0, 0, 20, 70, 0, 0), 1);
        ASSERT_EQ(progress::g_reports.size(), 11u);
        EXPECT_EQ(progress::g_reports.front(), 20);
        EXPECT_EQ(progress::g_reports.back(), 70);
    }
}

// A turn about a given centre (flag 8) grows the canvas to the turned image
// and takes no exact path; the centre lands on the canvas's centre offset.
TEST(RotateBitmap, TurnAboutAGivenCentre) {
    const Image im = model::Pattern(40, 20, 8, 9);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    ASSERT_EQ(RotateBitmapEx(&b.r, 9000, RF_CENTRE, 0, 0, 100, 10.0f, 10.0f), 1);
    EXPECT_EQ(b.r.width, 20);
    EXPECT_EQ(b.r.height, 40);
    // A clockwise quarter turn of the stored picture (code 1).
    EXPECT_TRUE(model::Read(&b.r) == model::TurnClockwise(im));
}

// A turn that fails or is stopped leaves the bitmap as it was, its
// orientation code included, on every road.
TEST(RotateBitmap, FailedOrStoppedTurnLeavesTheBitmapAsItWas) {
    struct Road {
        const char* name;
        int32_t angle;
        uint32_t flags;
        int32_t stopAt;
    } roads[] = {{"general", 1500, 0, 50},
                 {"general at the last line", 1500, RF_FIT, 100},
                 {"quarter", 9000, RF_FIT, 50},
                 {"half", 18000, 0, 50},
                 {"no move", 0, 0, 100}};
    for (const Road& road : roads)
        for (uint32_t code : {1u, 3u, 6u}) {
            SCOPED_TRACE(testing::Message() << road.name << " code " << code);
            const Image im = model::Pattern(21, 13, 24, code);
            Bitmap b;
            ASSERT_EQ(model::Make(&b.r, im, code), 1);
            // Code 3 turned by 18000 has nothing to move: give it another angle.
            const int32_t angle = road.angle + (code == 3 && road.angle == 0 ? 18000 : 0);
            int32_t r;
            {
                progress::StopGuard cb(road.stopAt);
                r = RotateBitmap(&b.r, code == 3 && road.angle == 18000 ? 0 : angle, road.flags, 0);
            }
            EXPECT_EQ(r, 0);
            EXPECT_EQ(b.r.orientation, code);
            EXPECT_EQ(b.r.width, 21);
            EXPECT_TRUE(model::Read(&b.r) == im);
        }
    // A failed allocation.
    for (int32_t nth = 1; nth <= 3; ++nth) {
        const Image im = model::Pattern(21, 13, 24, 2);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 6), 1);
        KernelSeamFailNth(SEAM_HEAP, nth);
        const int32_t r = RotateBitmap(&b.r, 1500, RF_FIT | RF_CUBIC, 0);
        KernelSeamReset();
        if (r == 1) continue;  // the n-th block was not needed
        EXPECT_EQ(r, -1) << nth;
        EXPECT_EQ(b.r.orientation, 6u);
        EXPECT_TRUE(model::Read(&b.r) == im);
    }
}

// Run-length lines whose plain copy cannot be had (no mapping and no
// temporary file for plain storage) are turned from the runs themselves and
// come back as runs; the turn is not refused.
TEST(RotateBitmap, RunLengthLinesWithoutAPlainCopyAreTurnedFromTheRuns) {
    const Format f{1, false};
    for (int32_t angle : {3000, -12345})
        for (uint32_t canvas : {0u, (uint32_t)RF_FIT}) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " canvas " << canvas);
            const Image im = model::Pattern(40, 30, 1, (uint32_t)angle);
            Bitmap b;
            ASSERT_EQ(kinds::Make(&b.r, im, 1, kinds::kRuns, CO_BGR, -1, -1), 1);
            KernelSeamFailAll(SEAM_MAPPING, true);
            KernelSeamFailAll(SEAM_FILE, true);
            const int32_t r = RotateBitmap(&b.r, angle, canvas, FillColour(f));
            KernelSeamFailAll(SEAM_MAPPING, false);
            KernelSeamFailAll(SEAM_FILE, false);
            ASSERT_EQ(r, 1);
            EXPECT_NE(b.r.flags & BF_RUNLENGTH, 0u);
            uint32_t code;
            const Image want = ModelRotate(im, 1, angle, canvas, FillValue(f), f, &code);
            std::string where;
            EXPECT_TRUE(Same(model::Read(&b.r), want, &where)) << where;
        }
}

// A source line that cannot be read ends the turn with the read's code and
// leaves the bitmap as it was.
TEST(RotateBitmap, ReadFailureIsReturned) {
    const Image im = model::Pattern(21, 13, 8, 4);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1, 128), 1);
    int32_t r;
    {
        SwappedFile writeOnly(&b.r, VORN_OPEN_WRITE | VORN_OPEN_CREATE);
        ASSERT_TRUE(writeOnly.Ready());
        r = RotateBitmap(&b.r, 2000, 0, 0);
    }
    EXPECT_EQ(r, -7);
    EXPECT_EQ(b.r.width, 21);
    EXPECT_TRUE(model::Read(&b.r) == im);
}

// A centre outside the bitmap: the canvas is the bounds of the turned
// picture wherever the centre lies, so a quarter turn about whole-pixel
// centres far off the bitmap gives the plain quarter turn. Centres that are
// not numbers are refused with the bitmap unchanged; centres beyond the
// float's whole-pixel precision give a canvas no larger than the turned
// bounds, or the same refusal.
TEST(RotateBitmap, CentresOffTheBitmapOrNotANumber) {
    const Image im = model::Pattern(5, 4, 8, 3);
    const float whole[][2] = {{100, -50}, {-1000, 3000}, {-7, 9}};
    for (const auto& c : whole) {
        SCOPED_TRACE(testing::Message() << "centre " << c[0] << "," << c[1]);
        Bitmap b;
        ASSERT_EQ(MakeFormat(&b.r, im, Format{8, false}, 1, 1), 1);
        ASSERT_EQ(RotateBitmapEx(&b.r, 9000, RF_CENTRE, 0x01000003u, 0, 100, c[0], c[1]), 1);
        EXPECT_TRUE(model::Read(&b.r) == model::TurnClockwise(im));
    }
    const float inf = INFINITY, nan = NAN;
    const float wild[][2] = {{nan, 0}, {0, nan}, {inf, 0}, {-inf, 0}, {1e30f, -1e30f}, {3e9f, 3e9f}, {-3e9f, 5}};
    for (const auto& c : wild)
        for (int32_t angle : {4500, 9000, 100}) {
            SCOPED_TRACE(testing::Message() << "centre " << c[0] << "," << c[1] << " angle " << angle);
            Bitmap b;
            ASSERT_EQ(MakeFormat(&b.r, im, Format{8, false}, 1, 1), 1);
            const int32_t r = RotateBitmapEx(&b.r, angle, RF_CENTRE, 0x01000003u, 0, 100, c[0], c[1]);
            if (c[0] != c[0] || c[1] != c[1] || c[0] == inf || c[0] == -inf) {
                EXPECT_EQ(r, VS_INVALID_SIZE);
            }
            if (r != 1) {
                EXPECT_EQ(r, VS_INVALID_SIZE);
                EXPECT_TRUE(model::Read(&b.r) == im);
                continue;
            }
            EXPECT_LE(b.r.width, 8);
            EXPECT_LE(b.r.height, 8);
        }
}

// A turn stopped half way or short of a heap block, in every storage kind:
// the bitmap keeps its code, size, storage kind and pixels.
TEST(RotateBitmap, StoppedOrFailedTurnLeavesEveryStorageKindAsItWas) {
    const uint32_t kindFlags = BF_RUNLENGTH | BF_STRIPS | BF_TILES | BF_DISK;
    int32_t refusals = 0;
    for (int kind = kinds::kPlain; kind <= kinds::kStrips; ++kind)
        for (int32_t bits : {1, 24}) {
            if (!kinds::Serves(kind, bits)) continue;
            for (uint32_t code : {1u, 4u, 6u})
                for (int32_t angle : {1500, 9000, 18000, -9000}) {
                    SCOPED_TRACE(testing::Message()
                                 << kinds::kNames[kind] << " bits " << bits << " code " << code << " angle " << angle);
                    const Image im = model::Pattern(21, 13, bits, code + (uint32_t)bits);
                    Bitmap b;
                    ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                    const uint32_t storage = b.r.flags & kindFlags;
                    int32_t r;
                    {
                        progress::StopGuard cb(50);
                        r = RotateBitmap(&b.r, angle, RF_FIT, 0);
                    }
                    EXPECT_EQ(r, 0);
                    EXPECT_EQ(b.r.orientation, code);
                    EXPECT_EQ(b.r.width, 21);
                    EXPECT_EQ(b.r.height, 13);
                    EXPECT_EQ(b.r.flags & kindFlags, storage);
                    EXPECT_TRUE(model::Read(&b.r) == im);
                    for (int32_t nth = 1; nth <= 6; ++nth) {
                        KernelSeamFailNth(SEAM_HEAP, nth);
                        r = RotateBitmap(&b.r, 1500, RF_FIT, 0);
                        KernelSeamReset();
                        if (r == 1) break;  // the n-th block was not needed
                        ++refusals;
                        EXPECT_EQ(r, -1) << nth;
                        EXPECT_EQ(b.r.orientation, code) << nth;
                        EXPECT_EQ(b.r.flags & kindFlags, storage) << nth;
                        EXPECT_TRUE(model::Read(&b.r) == im) << nth;
                    }
                }
        }
    EXPECT_GT(refusals, 24);
}
