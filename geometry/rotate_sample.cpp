// Row sampling of the rotation by any angle: one destination row at a time,
// the source position stepped in 1/16384 of a pixel, sampled by nearest
// neighbour, bilinear or cubic-spline interpolation per pixel depth.
//
// Each row runs the stepping exactly as specified (one normalisation per
// axis and step), but wherever the position is in its normal form and the
// whole neighbourhood of the sampler lies inside the source, the run of
// pixels up to the edge is done without per-pixel tests: in normal form the
// whole pixel is the position accumulator shifted right by 14 bits.
#include "geometry/geometry.h"
#include "geometry/geometry_private.h"
#include "kernel/kernel_util.h"

#include <string.h>

namespace vorn {

namespace {

constexpr int32_t kOne = 16384;

inline bool NormalForm(int32_t fraction) { return fraction >= -8191 && fraction <= 8192; }

// --- sources ---------------------------------------------------------------
struct MemorySource {
    const uint8_t* base;
    uint32_t stride;
    const uint8_t* Line(int32_t y) const { return base + (size_t)y * stride; }
};
struct CachedSource {
    SourceLines* lines;
    const uint8_t* Line(int32_t y) const { return lines->Line(y); }
};

// --- pixel formats ---------------------------------------------------------
// Whole-byte channels: 8, 24, 32 bits (8-bit channels), 16-bit gray, 48 and
// 64 bits (16-bit channels).
template <typename T, int CH>
struct Channels {
    static constexpr int kChannels = CH;
    static constexpr uint32_t kBytes = sizeof(T) * CH;
    static constexpr int32_t kMax = sizeof(T) == 1 ? 255 : 65535;
    static constexpr int32_t kCubicMax = kMax;
    static constexpr int32_t kCubicScale = 1;
    static void CopyPixel(uint8_t* row, uint32_t k, const uint8_t* line, int32_t x) {
        memcpy(row + (size_t)k * kBytes, line + (size_t)x * kBytes, kBytes);
    }
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) {
        memcpy(row + (size_t)k * kBytes, fill, kBytes);
    }
    static void Decode(const uint8_t* px, int32_t* v) {
        T t[CH];
        memcpy(t, px, kBytes);
        for (int c = 0; c < CH; ++c) v[c] = t[c];
    }
    static void Load(const uint8_t* line, int32_t x, int32_t* v) { Decode(line + (size_t)x * kBytes, v); }
    static void LoadFill(const uint8_t* fill, int32_t* v) { Decode(fill, v); }
    static uint32_t Aux(const uint8_t*, int32_t) { return 0; }
    static void Store(uint8_t* row, uint32_t k, const int32_t* v, uint32_t) {
        T t[CH];
        for (int c = 0; c < CH; ++c) t[c] = (T)v[c];
        memcpy(row + (size_t)k * kBytes, t, kBytes);
    }
};

// 12-bit gray, two pixels in three bytes; the cubic spline runs on 16 times
// the value.
struct Gray12 {
    static constexpr int kChannels = 1;
    static constexpr int32_t kMax = 4095;
    static constexpr int32_t kCubicMax = 65535;
    static constexpr int32_t kCubicScale = 16;
    static uint32_t FillValue(const uint8_t* fill) { return fill[0] | ((uint32_t)(fill[1] & 0x0F) << 8); }
    static void CopyPixel(uint8_t* row, uint32_t k, const uint8_t* line, int32_t x) {
        Write12(row, k, Read12(line, (uint32_t)x));
    }
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) { Write12(row, k, FillValue(fill)); }
    static void Load(const uint8_t* line, int32_t x, int32_t* v) { v[0] = (int32_t)Read12(line, (uint32_t)x); }
    static void LoadFill(const uint8_t* fill, int32_t* v) { v[0] = (int32_t)FillValue(fill); }
    static uint32_t Aux(const uint8_t*, int32_t) { return 0; }
    static void Store(uint8_t* row, uint32_t k, const int32_t* v, uint32_t) { Write12(row, k, (uint32_t)v[0]); }
};

// 16-bit 5-5-5 colour: three fields widened to 8 bits; bit 15 comes from
// the pixel at the sampled position.
struct Colour555 {
    static constexpr int kChannels = 3;
    static constexpr int32_t kMax = 255;
    static constexpr int32_t kCubicMax = 255;
    static constexpr int32_t kCubicScale = 1;
    static int32_t Widen(uint32_t f) { return (int32_t)((f << 3) | (f >> 2)); }
    static uint32_t Raw(const uint8_t* p) { return p[0] | ((uint32_t)p[1] << 8); }
    static void Decode(uint32_t raw, int32_t* v) {
        v[0] = Widen((raw >> 10) & 31);
        v[1] = Widen((raw >> 5) & 31);
        v[2] = Widen(raw & 31);
    }
    static void CopyPixel(uint8_t* row, uint32_t k, const uint8_t* line, int32_t x) {
        memcpy(row + 2 * (size_t)k, line + 2 * (size_t)x, 2);
    }
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) { memcpy(row + 2 * (size_t)k, fill, 2); }
    static void Load(const uint8_t* line, int32_t x, int32_t* v) { Decode(Raw(line + 2 * (size_t)x), v); }
    static void LoadFill(const uint8_t* fill, int32_t* v) { Decode(Raw(fill), v); }
    static uint32_t Aux(const uint8_t* line, int32_t x) { return Raw(line + 2 * (size_t)x) & 0x8000; }
    static void Store(uint8_t* row, uint32_t k, const int32_t* v, uint32_t aux) {
        const uint32_t w =
            (((uint32_t)v[0] & 0xF8) << 7) | (((uint32_t)v[1] & 0xF8) << 2) | ((uint32_t)v[2] >> 3) | aux;
        row[2 * k] = (uint8_t)w;
        row[2 * k + 1] = (uint8_t)(w >> 8);
    }
};

// 1 bit: the row is cleared first and set bits are OR-ed in.
struct Packed1 {
    static void CopyPixel(uint8_t* row, uint32_t k, const uint8_t* line, int32_t x) {
        if ((line[x >> 3] >> (7 - (x & 7))) & 1) row[k >> 3] |= (uint8_t)(0x80u >> (k & 7));
    }
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) {
        if ((fill[0] >> (7 - (k & 7))) & 1) row[k >> 3] |= (uint8_t)(0x80u >> (k & 7));
    }
};

// 2 to 7 bits: each value inserted at its bit position.
template <uint32_t B>
struct Packed {
    static void CopyPixel(uint8_t* row, uint32_t k, const uint8_t* line, int32_t x) {
        WriteCode(row, k, B, ReadCode(line, (uint32_t)x, B));
    }
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) { WriteCode(row, k, B, fill[0] >> (8 - B)); }
};

// --- cubic spline ------------------------------------------------------------
struct SplineWeights {
    float t, u, a, b;
};

SplineWeights WeightsAt(int32_t fraction) {
    SplineWeights w;
    w.t = (float)fraction / 16384.0f;
    w.u = 1.0f - w.t;
    w.a = (w.t * w.t * w.t - w.t) / 6.0f;
    w.b = (w.u * w.u * w.u - w.u) / 6.0f;
    return w;
}

struct WeightTable {
    SplineWeights w[kOne];
    WeightTable() {
        for (int32_t i = 0; i < kOne; ++i) w[i] = WeightsAt(i);
    }
};

const WeightTable& Weights() {
    static const WeightTable table;
    return table;
}

inline SplineWeights WeightsFor(int32_t fraction) {
    return (fraction >= 0 && fraction < kOne) ? Weights().w[fraction] : WeightsAt(fraction);
}

// One segment of the natural spline through four samples, between the
// middle two, rounded and clamped to 0..max.
inline int32_t Segment(int32_t y0, int32_t y1, int32_t y2, int32_t y3, const SplineWeights& w, int32_t max) {
    const int32_t d1 = y0 + y2 - 2 * y1, d2 = y1 + y3 - 2 * y2;
    float m0 = 1.5f * (float)d1, m1 = 0.0f;
    if (d2 != 0) {
        m1 = (6.0f * (float)d2 - m0) * 0.266667f;
        m0 = m0 - m1 / 4.0f;
    }
    const double v = (double)y1 * w.u + (double)y2 * w.t + (double)m0 * w.b + (double)m1 * w.a + 0.5;
    const int32_t r = (int32_t)v;
    return r < 0 ? 0 : (r > max ? max : r);
}

// --- samplers ----------------------------------------------------------------
struct RowJob {
    uint8_t* row;
    const uint8_t* fill;
    int32_t width, height, c, s;
    bool Inside(int32_t x, int32_t y) const { return x >= 0 && x < width && y >= 0 && y < height; }
};

template <class Px, class Src>
struct Nearest {
    static constexpr int32_t kMargin = 0;
    RowJob job;
    Src src;
    void Slow(uint32_t k, int32_t xi, int32_t, int32_t yi, int32_t) {
        if (job.Inside(xi, yi))
            Px::CopyPixel(job.row, k, src.Line(yi), xi);
        else
            Px::CopyFill(job.row, k, job.fill);
    }
    void Fast(uint32_t k, uint32_t n, int32_t X, int32_t Y) {
        const int32_t c = job.c, s = job.s;
        uint8_t* row = job.row;
        for (uint32_t i = 0; i < n; ++i, X += c, Y += s) Px::CopyPixel(row, k + i, src.Line(Y >> 14), X >> 14);
    }
};

template <class Px, class Src>
struct Bilinear {
    static constexpr int32_t kMargin = 1;
    RowJob job;
    Src src;
    template <bool kChecked>
    void Pixel(uint32_t k, int32_t xi, int32_t xf, int32_t yi, int32_t yf) {
        constexpr int CH = Px::kChannels;
        const uint8_t* line = src.Line(yi);
        int32_t v[4], q[4];
        Px::Load(line, xi, v);
        const uint32_t aux = Px::Aux(line, xi);
        if (xf != 0) {
            const int32_t nx = xf > 0 ? xi + 1 : xi - 1, w = xf > 0 ? xf : -xf;
            if (kChecked && (nx < 0 || nx >= job.width))
                Px::LoadFill(job.fill, q);
            else
                Px::Load(line, nx, q);
            for (int c = 0; c < CH; ++c) v[c] += (q[c] - v[c]) * w / kOne;
        }
        if (yf != 0) {
            const int32_t ny = yf > 0 ? yi + 1 : yi - 1, w = yf > 0 ? yf : -yf;
            if (kChecked && (ny < 0 || ny >= job.height))
                Px::LoadFill(job.fill, q);
            else
                Px::Load(src.Line(ny), xi, q);
            for (int c = 0; c < CH; ++c) v[c] += (q[c] - v[c]) * w / kOne;
        }
        if (kChecked) {
            // A row start outside the normal form weighs a neighbour by more
            // than one pixel; keep such a value in the channel's range.
            for (int c = 0; c < CH; ++c) v[c] = v[c] < 0 ? 0 : (v[c] > Px::kMax ? Px::kMax : v[c]);
        }
        Px::Store(job.row, k, v, aux);
    }
    void Slow(uint32_t k, int32_t xi, int32_t xf, int32_t yi, int32_t yf) {
        if (job.Inside(xi, yi))
            Pixel<true>(k, xi, xf, yi, yf);
        else
            Px::CopyFill(job.row, k, job.fill);
    }
    void Fast(uint32_t k, uint32_t n, int32_t X, int32_t Y) {
        for (uint32_t i = 0; i < n; ++i, X += job.c, Y += job.s)
            Pixel<false>(k + i, X >> 14, (X & (kOne - 1)) - 8191, Y >> 14, (Y & (kOne - 1)) - 8191);
    }
};

template <class Px, class Src>
struct Cubic {
    static constexpr int32_t kMargin = 2;
    RowJob job;
    Src src;
    // Cell (x, y) with fractions tx, ty in 0..16383 except at row starts
    // outside the normal form.
    template <bool kChecked>
    void Cell(uint32_t k, int32_t x, int32_t tx, int32_t y, int32_t ty, uint32_t aux) {
        constexpr int CH = Px::kChannels;
        const SplineWeights wx = WeightsFor(tx), wy = WeightsFor(ty);
        int32_t across[4][4];
        for (int j = 0; j < 4; ++j) {
            const int32_t line = y - 1 + j;
            const bool lineInside = !kChecked || (line >= 0 && line < job.height);
            const uint8_t* p = lineInside ? src.Line(line) : nullptr;
            int32_t sample[4][4];
            for (int i = 0; i < 4; ++i) {
                const int32_t col = x - 1 + i;
                if (kChecked && (!lineInside || col < 0 || col >= job.width))
                    Px::LoadFill(job.fill, sample[i]);
                else
                    Px::Load(p, col, sample[i]);
            }
            for (int c = 0; c < CH; ++c)
                across[j][c] =
                    Segment(sample[0][c] * Px::kCubicScale, sample[1][c] * Px::kCubicScale,
                            sample[2][c] * Px::kCubicScale, sample[3][c] * Px::kCubicScale, wx, Px::kCubicMax);
        }
        int32_t v[4];
        for (int c = 0; c < CH; ++c)
            v[c] = Segment(across[0][c], across[1][c], across[2][c], across[3][c], wy, Px::kCubicMax) / Px::kCubicScale;
        Px::Store(job.row, k, v, aux);
    }
    void Slow(uint32_t k, int32_t xi, int32_t xf, int32_t yi, int32_t yf) {
        if (!job.Inside(xi, yi)) {
            Px::CopyFill(job.row, k, job.fill);
            return;
        }
        const uint32_t aux = Px::Aux(src.Line(yi), xi);
        Cell<true>(k, xf >= 0 ? xi : xi - 1, xf >= 0 ? xf : xf + kOne, yf >= 0 ? yi : yi - 1, yf >= 0 ? yf : yf + kOne,
                   aux);
    }
    void Fast(uint32_t k, uint32_t n, int32_t X, int32_t Y) {
        for (uint32_t i = 0; i < n; ++i, X += job.c, Y += job.s) {
            // In normal form the cell's corner is (position - 8191) >> 14.
            const int32_t cx = X - 8191, cy = Y - 8191;
            const uint32_t aux = Px::Aux(src.Line(Y >> 14), X >> 14);
            Cell<false>(k + i, cx >> 14, cx & (kOne - 1), cy >> 14, cy & (kOne - 1), aux);
        }
    }
};

// Steps a position accumulator may take from X while staying in [lo, hi).
inline int64_t StepsInside(int32_t X, int32_t c, int64_t lo, int64_t hi) {
    if (c > 0) return (hi - 1 - X) / c + 1;
    if (c < 0) return (X - lo) / -c + 1;
    return INT64_MAX;
}

// Runs one row: exact single steps where needed, unchecked runs where the
// sampler's whole neighbourhood is inside the source.
template <class K>
void DriveRow(K& kernel, RotatePosition at, uint32_t count) {
    const RowJob& job = kernel.job;
    const int32_t c = job.c, s = job.s, m = K::kMargin;
    // Accumulators stay below 2^30 inside sources of fewer than 65536 pixels a side.
    const bool runs = job.width < 65536 && job.height < 65536;
    const int32_t xLo = m, xHi = job.width - m, yLo = m, yHi = job.height - m;
    int32_t xi = at.xi, xf = at.xf, yi = at.yi, yf = at.yf;
    uint32_t k = 0;
    while (k < count) {
        if (runs && NormalForm(xf) && NormalForm(yf) && xi >= xLo && xi < xHi && yi >= yLo && yi < yHi) {
            const int32_t X = xi * kOne + xf + 8191, Y = yi * kOne + yf + 8191;
            int64_t n = StepsInside(X, c, (int64_t)xLo * kOne, (int64_t)xHi * kOne);
            const int64_t ny = StepsInside(Y, s, (int64_t)yLo * kOne, (int64_t)yHi * kOne);
            if (ny < n) n = ny;
            if (n > count - k) n = count - k;
            kernel.Fast(k, (uint32_t)n, X, Y);
            const int64_t X2 = X + n * c, Y2 = Y + n * s;
            xi = (int32_t)(X2 >> 14);
            xf = (int32_t)(X2 - (int64_t)xi * kOne - 8191);
            yi = (int32_t)(Y2 >> 14);
            yf = (int32_t)(Y2 - (int64_t)yi * kOne - 8191);
            k += (uint32_t)n;
            continue;
        }
        kernel.Slow(k, xi, xf, yi, yf);
        StepFraction(xi, xf, c);
        StepFraction(yi, yf, s);
        ++k;
    }
}

template <template <class, class> class Sampler, class Px>
void RunWith(SourceLines& lines, const RowJob& job, RotatePosition at, uint32_t count) {
    if (lines.Base()) {
        Sampler<Px, MemorySource> k{job, MemorySource{lines.Base(), lines.Stride()}};
        DriveRow(k, at, count);
    } else {
        Sampler<Px, CachedSource> k{job, CachedSource{&lines}};
        DriveRow(k, at, count);
    }
}

template <class Px>
void RunDeep(SourceLines& lines, const RowJob& job, RotatePosition at, uint32_t count, uint32_t flags) {
    if (flags & RF_CUBIC)
        RunWith<Cubic, Px>(lines, job, at, count);
    else if (flags & RF_BILINEAR)
        RunWith<Bilinear, Px>(lines, job, at, count);
    else
        RunWith<Nearest, Px>(lines, job, at, count);
}

}  // namespace

void SampleRotatedRow(SourceLines& lines, const BitmapRecord* source, uint8_t* row, uint32_t count, RotatePosition at,
                      int32_t c, int32_t s, const uint8_t* fill, uint32_t flags) {
    const RowJob job{row, fill, source->width, source->height, c, s};
    switch (source->bitsPerPixel) {
        case 1:
            memset(row, 0, (count + 7) / 8);
            RunWith<Nearest, Packed1>(lines, job, at, count);
            break;
        case 2: RunWith<Nearest, Packed<2>>(lines, job, at, count); break;
        case 3: RunWith<Nearest, Packed<3>>(lines, job, at, count); break;
        case 4: RunWith<Nearest, Packed<4>>(lines, job, at, count); break;
        case 5: RunWith<Nearest, Packed<5>>(lines, job, at, count); break;
        case 6: RunWith<Nearest, Packed<6>>(lines, job, at, count); break;
        case 7: RunWith<Nearest, Packed<7>>(lines, job, at, count); break;
        case 8: RunDeep<Channels<uint8_t, 1>>(lines, job, at, count, flags); break;
        case 12: RunDeep<Gray12>(lines, job, at, count, flags); break;
        case 16:
            if (source->colorOrder == CO_GRAY)
                RunDeep<Channels<uint16_t, 1>>(lines, job, at, count, flags);
            else
                RunDeep<Colour555>(lines, job, at, count, flags);
            break;
        case 24: RunDeep<Channels<uint8_t, 3>>(lines, job, at, count, flags); break;
        case 32: RunDeep<Channels<uint8_t, 4>>(lines, job, at, count, flags); break;
        case 48: RunDeep<Channels<uint16_t, 3>>(lines, job, at, count, flags); break;
        case 64: RunDeep<Channels<uint16_t, 4>>(lines, job, at, count, flags); break;
        default: break;
    }
}

// --- source lines ------------------------------------------------------------

SourceLines::SourceLines(BitmapRecord* source) : source_(source), stride_(source->bytesPerLine) {
    const uint32_t f = source->flags;
    if ((f & BF_MEMORY) && !(f & (BF_DISK | BF_RUNLENGTH | BF_TILES | BF_STRIPS)) && source->data) {
        base_ = source->data;
        return;
    }
    // A cache of up to 32 MB of lines (at least 16), each slot holding the
    // line of its number modulo the slot count.
    const uint32_t height = source->height > 0 ? (uint32_t)source->height : 1;
    uint32_t slots = stride_ ? (32u << 20) / stride_ : height;
    if (slots < 16) slots = 16;
    if (slots > height) slots = height;
    cache_ = (uint8_t*)KernelAlloc(slots * stride_ + 16);
    tags_ = (int32_t*)KernelAlloc(slots * sizeof(int32_t));
    if (!cache_ || !tags_) {
        status_ = VS_NO_MEMORY;
        slots = 0;
        return;
    }
    memset(cache_, 0, stride_ + 16);
    for (uint32_t i = 0; i < slots; ++i) tags_[i] = -1;
    slots_ = slots;
}

SourceLines::~SourceLines() {
    KernelFree(cache_);
    KernelFree(tags_);
}

const uint8_t* SourceLines::Cached(int32_t y) {
    if (!slots_) return nullptr;
    const uint32_t slot = (uint32_t)y % slots_;
    uint8_t* p = cache_ + (size_t)slot * stride_;
    if (tags_[slot] != y) {
        const int32_t got = GetBitmapRow(source_, p, y, stride_);
        if (got != (int32_t)stride_) {
            if (status_ == VS_OK) status_ = got < 0 ? got : VS_READ_ERROR;
            memset(p, 0, stride_);
            tags_[slot] = -1;
            return p;
        }
        tags_[slot] = y;
    }
    return p;
}

}  // namespace vorn
