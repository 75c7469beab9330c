// Row sampling of the rotation by any angle: one destination row at a time,
// the source position stepped in 1/16384 of a pixel, sampled by nearest
// neighbour, bilinear or cubic-spline interpolation per pixel depth.
//
// Each row runs the stepping exactly as specified (one normalisation per
// axis and step), but wherever the position is in its normal form and the
// whole neighbourhood of the sampler lies inside the source, the run of
// pixels up to the edge is done without per-pixel tests: in normal form the
// whole pixel is the position accumulator shifted right by 14 bits.
#include "geometry.h"
#include "geometry_private.h"
#include "kernel/owners.h"

#include <emmintrin.h>
#include <string.h>

#include <type_traits>

namespace vorn {

namespace {

// One source pixel in position units. The sine and cosine steps use the same scale, so a step of
// 16384 moves one whole pixel. The shifts by 14 and the masks with kOne - 1 further down depend on
// this exact power of two.
constexpr int32_t kOne = 16384;

// Fractions count from the pixel's centre. The range holds exactly 16384 values, so adding 8191
// maps it onto 0..16383: pixel 10 with fraction 4096 becomes the accumulator 163840 + 4096 + 8191
// = 176127, and a shift by 14 gives 10 back. A fraction outside the range would spill into a
// neighbouring pixel.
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
    // Copying through a local array puts no alignment demand on px and reads 16-bit channels in
    // the machine's byte order.
    static void Decode(const uint8_t* px, int32_t* v) {
        T t[CH];
        memcpy(t, px, kBytes);
        for (int c = 0; c < CH; ++c) v[c] = t[c];
    }
    static void Load(const uint8_t* line, int32_t x, int32_t* v) { Decode(line + (size_t)x * kBytes, v); }
    static void LoadFill(const uint8_t* fill, int32_t* v) { Decode(fill, v); }
    static uint32_t Aux(const uint8_t*, int32_t) { return 0; }
    // Narrows without a test, so the values must already lie in 0..kMax. The spline clamps its
    // result, and a bilinear blend in normal form lies between its two samples.
    static void Store(uint8_t* row, uint32_t k, const int32_t* v, uint32_t) {
        T t[CH];
        for (int c = 0; c < CH; ++c) t[c] = (T)v[c];
        memcpy(row + (size_t)k * kBytes, t, kBytes);
    }
    // Pixels of three and four channels are interpolated with one channel a
    // vector lane; reads never go past the pixel's own bytes.
    static constexpr bool kChannelLanes = CH >= 3;
    // Widens the channels of one pixel to 32-bit lanes. With three channels the fourth lane is
    // zero. A 24-bit pixel is put together byte by byte, since a 4-byte load at the last pixel of
    // a line would run past its end.
    static __m128i LoadLanes(const uint8_t* line, int32_t x) {
        const uint8_t* p = line + (size_t)x * kBytes;
        const __m128i zero = _mm_setzero_si128();
        if (sizeof(T) == 1) {
            uint32_t w = CH == 4 ? 0u : (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
            if (CH == 4) memcpy(&w, p, 4);
            return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)w), zero), zero);
        }
        uint32_t lo, hi = 0;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, CH == 4 ? 4 : 2);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi32(_mm_cvtsi32_si128((int)lo), _mm_cvtsi32_si128((int)hi)), zero);
    }
    // Pixels x .. x + 3 of a line as four vectors of channels, from one
    // 16-byte read; at 24 bits the read runs 4 bytes past pixel x + 3.
    static constexpr bool kWideLanes = sizeof(T) == 1 && CH >= 3;
    static void LoadFour(const uint8_t* line, int32_t x, __m128i* out) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i v = _mm_loadu_si128((const __m128i*)(line + (size_t)x * kBytes));
        if (CH == 4) {
            const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
            out[0] = _mm_unpacklo_epi16(lo, zero);
            out[1] = _mm_unpackhi_epi16(lo, zero);
            out[2] = _mm_unpacklo_epi16(hi, zero);
            out[3] = _mm_unpackhi_epi16(hi, zero);
            return;
        }
        // Shifts of 3, 6 and 9 bytes bring each 24-bit pixel to the front. The fourth lane then
        // holds the first byte of the following pixel; it goes through the spline like the others,
        // and StoreLanes drops it by writing kBytes bytes.
        out[0] = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
        out[1] = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_srli_si128(v, 3), zero), zero);
        out[2] = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_srli_si128(v, 6), zero), zero);
        out[3] = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_srli_si128(v, 9), zero), zero);
    }
    // Takes lanes already clamped to 0..kMax, so the two packs for 8-bit channels change no value.
    // The signed 32-to-16-bit pack would cut 16-bit channels off at 32767, so those go through
    // memory and Store instead.
    static void StoreLanes(uint8_t* row, uint32_t k, __m128i v) {
        if (sizeof(T) == 1) {
            const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), v));
            memcpy(row + (size_t)k * kBytes, &w, kBytes);
            return;
        }
        int32_t lanes[4];
        _mm_storeu_si128((__m128i*)lanes, v);
        Store(row, k, lanes, 0);
    }
};

// 12-bit gray, two pixels in three bytes; the cubic spline runs on 16 times
// the value.
struct Gray12 {
    static constexpr bool kChannelLanes = false;
    static constexpr bool kWideLanes = false;
    static constexpr int kChannels = 1;
    static constexpr int32_t kMax = 4095;
    static constexpr int32_t kCubicMax = 65535;
    static constexpr int32_t kCubicScale = 16;
    // The value is the whole first byte plus the low four bits of the second as its top: bytes
    // 0x34, 0x12 give 0x234, which is 564.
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
    static constexpr uint32_t kBytes = 2;
    static constexpr bool kChannelLanes = false;
    static constexpr bool kWideLanes = false;
    static constexpr int kChannels = 3;
    static constexpr int32_t kMax = 255;
    static constexpr int32_t kCubicMax = 255;
    static constexpr int32_t kCubicScale = 1;
    // Repeats the top bits at the bottom so that the five-bit range fills 0..255: 31 becomes 248 +
    // 7 = 255 and 16 becomes 128 + 4 = 132. Store keeps the top five bits, so a value that was not
    // blended comes back unchanged (132 gives 16 again).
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
    // The fields are cut down to five bits, not rounded. The value in aux is already at bit 15 and
    // is OR-ed in as it is, so it must have no other bit set.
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
    // The fill value is read from the top B bits of the first fill byte: at 4 bits, 0xA0 gives 10.
    static void CopyFill(uint8_t* row, uint32_t k, const uint8_t* fill) { WriteCode(row, k, B, fill[0] >> (8 - B)); }
};

// --- cubic spline ------------------------------------------------------------
struct SplineWeights {
    float t, u, a, b;
};

// Here t is the way from the second sample to the third and u the way back; a and b weigh the
// second derivatives at the third and second samples. Both are zero at t = 0 and t = 1, so the
// curve passes through the samples. Halfway, at fraction 8192, t = u = 0.5 and a = b = (0.125 -
// 0.5) / 6 = -0.0625.
SplineWeights WeightsAt(int32_t fraction) {
    SplineWeights w;
    w.t = (float)fraction / 16384.0f;
    w.u = 1.0f - w.t;
    w.a = (w.t * w.t * w.t - w.t) / 6.0f;
    w.b = (w.u * w.u * w.u - w.u) / 6.0f;
    return w;
}

// Holds the weights of each normal fraction, 16 bytes for each of 16384 entries, or 256 KB in all.
// An index must be in 0..16383; the fast paths mask with kOne - 1 for that.
struct WeightTable {
    SplineWeights w[kOne];
    WeightTable() {
        for (int32_t i = 0; i < kOne; ++i) w[i] = WeightsAt(i);
    }
};

// The table is a local static: the first call builds it, and the language makes other threads wait
// until it is complete.
const WeightTable& Weights() {
    static const WeightTable table;
    return table;
}

// Row starts outside the normal form can give fractions beyond the table. Their weights are
// computed directly, and the spline is then carried on past its segment.
inline SplineWeights WeightsFor(int32_t fraction) {
    return (fraction >= 0 && fraction < kOne) ? Weights().w[fraction] : WeightsAt(fraction);
}

// One segment of the natural spline through four samples, between the
// middle two, rounded and clamped to 0..max.
inline int32_t Segment(int32_t y0, int32_t y1, int32_t y2, int32_t y3, const SplineWeights& w, int32_t max) {
    // d1 and d2 are the second differences at the middle samples. With the outer derivatives zero,
    // the spline equations are 4 * m0 + m1 = 6 * d1 and m0 + 4 * m1 = 6 * d2, hence the 1.5 and
    // the 0.266667 (1 / 3.75). Samples 0, 100, 100, 0 give d1 = d2 = -100 and m0 = m1 = -120.
    const int32_t d1 = y0 + y2 - 2 * y1, d2 = y1 + y3 - 2 * y2;
    float m0 = 1.5f * (float)d1, m1 = 0.0f;
    // When d2 is zero, m1 stays 0 and m0 stays 1.5 * d1, without solving the pair. SegmentLanes
    // selects the same case with its mask, and the two must agree.
    if (d2 != 0) {
        m1 = (6.0f * (float)d2 - m0) * 0.266667f;
        m0 = m0 - m1 / 4.0f;
    }
    // For samples 0, 100, 100, 0 halfway, this is 50 + 50 + 7.5 + 7.5 + 0.5 = 115.5, cut to 115.
    // The curve can overshoot its samples, so the clamp is needed: 0, 255, 255, 0 reaches 293 and
    // is held at 255 for 8-bit channels.
    const double v = (double)y1 * w.u + (double)y2 * w.t + (double)m0 * w.b + (double)m1 * w.a + 0.5;
    const int32_t r = (int32_t)v;
    return r < 0 ? 0 : (r > max ? max : r);
}

// Four segments at once, one a lane, with the same weights: the same
// single-precision derivatives and double-precision sum as Segment.
struct LaneWeights {
    __m128d tLo, tHi, uLo, uHi, aLo, aHi, bLo, bHi;  // lanes 0, 1 and 2, 3
};

// One set of weights for all lanes fits lanes that share a position, such as the channels of one
// pixel or four rows crossed at the same column. The overload below gives each lane its own
// fraction, for four different pixels in a column pass.
inline LaneWeights Lanes(const SplineWeights& w) {
    const __m128d t = _mm_set1_pd(w.t), u = _mm_set1_pd(w.u), a = _mm_set1_pd(w.a), b = _mm_set1_pd(w.b);
    return {t, t, u, u, a, a, b, b};
}

inline LaneWeights Lanes(const SplineWeights& w0, const SplineWeights& w1, const SplineWeights& w2,
                         const SplineWeights& w3) {
    return {_mm_setr_pd(w0.t, w1.t), _mm_setr_pd(w2.t, w3.t), _mm_setr_pd(w0.u, w1.u), _mm_setr_pd(w2.u, w3.u),
            _mm_setr_pd(w0.a, w1.a), _mm_setr_pd(w2.a, w3.a), _mm_setr_pd(w0.b, w1.b), _mm_setr_pd(w2.b, w3.b)};
}

// Must match Segment bit for bit: edge pixels and the ends of runs are computed there, so a
// different rounding would show as seams between them and the vector runs. This is why the
// derivatives stay in single precision and the sum in double, added in the same order.
inline __m128i SegmentLanes(__m128i y0, __m128i y1, __m128i y2, __m128i y3, const LaneWeights& w, __m128i max) {
    const __m128i d1 = _mm_sub_epi32(_mm_add_epi32(y0, y2), _mm_add_epi32(y1, y1));
    const __m128i d2 = _mm_sub_epi32(_mm_add_epi32(y1, y3), _mm_add_epi32(y2, y2));
    const __m128 m0 = _mm_mul_ps(_mm_set1_ps(1.5f), _mm_cvtepi32_ps(d1));
    const __m128 m1 =
        _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_set1_ps(6.0f), _mm_cvtepi32_ps(d2)), m0), _mm_set1_ps(0.266667f));
    // Lanes with d2 = 0 have all bits set here. They take m1 = 0 and the unreduced m0, as the
    // skipped branch of Segment does.
    const __m128 flat = _mm_castsi128_ps(_mm_cmpeq_epi32(d2, _mm_setzero_si128()));
    const __m128 M1 = _mm_andnot_ps(flat, m1);
    const __m128 M0 =
        _mm_or_ps(_mm_and_ps(flat, m0), _mm_andnot_ps(flat, _mm_sub_ps(m0, _mm_mul_ps(m1, _mm_set1_ps(0.25f)))));
    auto sum = [&](__m128i a1, __m128i a2, __m128 f0, __m128 f1, __m128d u, __m128d t, __m128d wb, __m128d wa) {
        __m128d v = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(a1), u), _mm_mul_pd(_mm_cvtepi32_pd(a2), t));
        v = _mm_add_pd(v, _mm_mul_pd(_mm_cvtps_pd(f0), wb));
        v = _mm_add_pd(v, _mm_mul_pd(_mm_cvtps_pd(f1), wa));
        return _mm_cvttpd_epi32(_mm_add_pd(v, _mm_set1_pd(0.5)));
    };
    // Each double vector holds two lanes, so lanes 2 and 3 are moved down for a second sum. The
    // conversion in `sum` cuts toward zero like the cast in Segment; the masks after it set
    // negative lanes to 0 and larger ones to max.
    const __m128i lo = sum(y1, y2, M0, M1, w.uLo, w.tLo, w.bLo, w.aLo);
    const __m128i hi = sum(_mm_shuffle_epi32(y1, 0xEE), _mm_shuffle_epi32(y2, 0xEE), _mm_movehl_ps(M0, M0),
                           _mm_movehl_ps(M1, M1), w.uHi, w.tHi, w.bHi, w.aHi);
    __m128i v = _mm_unpacklo_epi64(lo, hi);
    v = _mm_and_si128(v, _mm_cmpgt_epi32(v, _mm_setzero_si128()));
    const __m128i over = _mm_cmpgt_epi32(v, max);
    return _mm_or_si128(_mm_and_si128(over, max), _mm_andnot_si128(over, v));
}

// The 4 x 4 samples of a one-channel cell as four columns, a row a lane,
// scaled for the spline.
template <class Px, class Src>
inline void GatherRows(const Src& lines, int32_t x, int32_t y, __m128i* col) {
    if constexpr (std::is_same_v<Px, Channels<uint8_t, 1>>) {
        // Each row's four samples in one word; a 4 x 4 byte transpose.
        int32_t w[4];
        // Reads columns x - 1 to x + 2 of rows y - 1 to y + 2, and the caller must keep them all
        // inside the source. After the transpose, lane j of col[q] is row j at column x - 1 + q,
        // so one SegmentLanes call crosses four rows.
        for (int j = 0; j < 4; ++j) memcpy(&w[j], lines.Line(y - 1 + j) + x - 1, 4);
        const __m128i zero = _mm_setzero_si128();
        const __m128i v = _mm_setr_epi32(w[0], w[1], w[2], w[3]);
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        const __m128i t0 = _mm_unpacklo_epi16(lo, hi), t1 = _mm_unpackhi_epi16(lo, hi);
        const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
        col[0] = _mm_unpacklo_epi16(u0, zero);
        col[1] = _mm_unpackhi_epi16(u0, zero);
        col[2] = _mm_unpacklo_epi16(u1, zero);
        col[3] = _mm_unpackhi_epi16(u1, zero);
    } else {
        int32_t v[4][4];
        for (int j = 0; j < 4; ++j) {
            const uint8_t* p = lines.Line(y - 1 + j);
            // Load writes kChannels values from the address it gets, so this layout holds for
            // one-channel formats alone.
            for (int q = 0; q < 4; ++q) Px::Load(p, x - 1 + q, &v[q][j]);
        }
        for (int q = 0; q < 4; ++q) {
            const __m128i t = _mm_loadu_si128((const __m128i*)v[q]);
            // The shift by 4 stands for kCubicScale = 16, as does the shift back in FourColumns.
            // Another scale would need both changed.
            col[q] = Px::kCubicScale == 1 ? t : _mm_slli_epi32(t, 4);
        }
    }
}

// --- samplers ----------------------------------------------------------------
struct RowJob {
    // The steps c and s are what the source column and source line move by for each pixel along
    // the destination row, in 1/16384 of a pixel.
    uint8_t* row;
    const uint8_t* fill;
    int32_t width, height, c, s;
    bool Inside(int32_t x, int32_t y) const { return x >= 0 && x < width && y >= 0 && y < height; }
};

// A short copy inline: overlapping word moves that stay inside both ranges.
inline void CopyBytes(uint8_t* d, const uint8_t* s, size_t n) {
    // The last move is aligned to the end of the range and may copy some bytes twice: 20 bytes go
    // as 0..15 and 4..19, and 11 bytes as 0..7 and 3..10. The source and destination must not
    // overlap, since the long form stores before it has read everything.
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) _mm_storeu_si128((__m128i*)(d + i), _mm_loadu_si128((const __m128i*)(s + i)));
        if (i < n) _mm_storeu_si128((__m128i*)(d + n - 16), _mm_loadu_si128((const __m128i*)(s + n - 16)));
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// Formats whose pixels are whole bytes, copied as they are.
template <class Px>
constexpr bool kWholeBytes = false;
// Gray12 and the packed formats keep the false default: their pixels can share bytes and they
// define no kBytes. Nearest::Fast moves them one pixel at a time.
template <typename T, int CH>
constexpr bool kWholeBytes<Channels<T, CH>> = true;
template <>
constexpr bool kWholeBytes<Colour555> = true;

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
    // Steps left before an accumulator moving by `step` (> 0) leaves its
    // cell, where it has `room` (0..16383) to go, then how many the following
    // cells give: q or q + 1 by the carried remainder, without a division.
    struct CellSteps {
        uint32_t step, q, r, left, rho;
        // `by` must not be zero. With room 7000 and steps of 5000 there are 2 positions in the
        // cell, and rho = 2000 is carried over.
        void Start(uint32_t room, uint32_t by) {
            step = by;
            q = kOne / by;
            r = kOne % by;
            left = room / by + 1;
            rho = room % by;
        }
        // Entering a new cell leaves a room of 16384 + rho - step, which makes (16384 + rho) /
        // step positions: q, plus one when rho + r reaches the step. Steps of 5000 have q = 3 and
        // r = 1384; from rho = 2000 the next cells give 3, 3 and 4 positions.
        void Next() {
            const uint32_t carry = rho + r >= step ? 1u : 0u;
            left = q + carry;
            rho = rho + r - (carry ? step : 0u);
        }
    };
    // Whole-byte pixels at less than 60 degrees from the rows: the source
    // line changes only when the vertical accumulator leaves its cell, and on
    // a line the column grows by one a step until the fraction lost a step
    // (16384 - c) uses up the cell's, then repeats once. Each stretch is one
    // copy of consecutive source pixels.
    void CopyRuns(const Src& lines, uint8_t* row, uint32_t k, uint32_t n, int32_t X, int32_t Y) const {
        constexpr uint32_t B = Px::kBytes;
        const int32_t c = job.c, s = job.s;
        // With c = 16000 each step loses 384. A start fraction of 1000 allows 1000 / 384 + 1 = 3
        // columns in a row, x to x + 2; the next position, 1000 + 48000, is again in column x + 2,
        // which is the repeated pixel.
        const uint32_t lost = (uint32_t)(kOne - c), rise = (uint32_t)(s < 0 ? -s : s);
        CellSteps across{}, down{};
        if (lost) across.Start((uint32_t)(X & (kOne - 1)), lost);
        if (rise) down.Start(s < 0 ? (uint32_t)(Y & (kOne - 1)) : (uint32_t)(kOne - 1 - (Y & (kOne - 1))), rise);
        // An axis that loses or climbs nothing has no cell to leave. The largest count stands for
        // that, and the tests above keep a zero step out of the divisions in Start.
        const uint32_t none = 0xFFFFFFFFu;
        uint32_t xLeft = lost ? across.left : none, yLeft = rise ? down.left : none;
        for (uint32_t i = 0; i < n;) {
            const uint8_t* line = lines.Line(Y >> 14);
            uint32_t m = yLeft < n - i ? yLeft : n - i;
            const uint32_t onLine = m;
            while (m) {
                const uint32_t run = xLeft < m ? xLeft : m;
                CopyBytes(row + (size_t)(k + i) * B, line + (size_t)(X >> 14) * B, (size_t)run * B);
                i += run;
                m -= run;
                X += (int32_t)run * c;
                // The column count runs on when the source line changes, because X does too. Just
                // the stretch that uses it up loads the next count.
                if (lost && (xLeft -= run) == 0) {
                    across.Next();
                    xLeft = across.left;
                }
            }
            Y += (int32_t)onLine * s;
            if (rise && (yLeft -= onLine) == 0) {
                down.Next();
                yLeft = down.left;
            }
        }
    }
    // Pixels from one source line at a time: the line changes only when the
    // vertical accumulator crosses a multiple of 16384.
    void Fast(uint32_t k, uint32_t n, int32_t X, int32_t Y) {
        // Locals, so that the pixel stores cannot make the compiler reload them.
        const Src lines = src;
        const int32_t c = job.c, s = job.s;
        uint8_t* row = job.row;
        if constexpr (kWholeBytes<Px>) {
            if (c > 8192) {
                CopyRuns(lines, row, k, n, X, Y);
                return;
            }
        }
        for (uint32_t i = 0; i < n;) {
            const int32_t y = Y >> 14, base = y * kOne;
            uint32_t m = n - i;
            if (s != 0) {
                // Counts the positions from Y to the edge of this source line, the current one
                // included, so m is at least 1 and the loop moves on. The test for s = 0 keeps the
                // division valid.
                const uint32_t left = (uint32_t)(s < 0 ? (Y - base) / -s : (base + kOne - 1 - Y) / s) + 1;
                if (left < m) m = left;
            }
            const uint8_t* line = lines.Line(y);
            const uint32_t e = i + m;
            if constexpr (std::is_same_v<Px, Channels<uint8_t, 1>>) {
                // Four pixels to one 32-bit store.
                for (; i + 4 <= e; i += 4, X += 4 * c) {
                    // The first pixel goes into the lowest byte, which is the first in memory on
                    // this little-endian platform. All four positions belong to the n that
                    // DriveRow found inside the source.
                    const uint32_t w = (uint32_t)line[X >> 14] | (uint32_t)line[(X + c) >> 14] << 8 |
                                       (uint32_t)line[(X + 2 * c) >> 14] << 16 |
                                       (uint32_t)line[(X + 3 * c) >> 14] << 24;
                    memcpy(row + k + i, &w, 4);
                }
            }
            for (; i < e; ++i, X += c) Px::CopyPixel(row, k + i, line, X >> 14);
            Y += (int32_t)m * s;
        }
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
        // The sign of a fraction picks the neighbour and its size is the weight. Values 100 and
        // 200 with xf = 4096 give 100 + 100 * 4096 / 16384 = 125. The line below or above is then
        // read at column xi alone and blended into that result, so a pixel draws on at most three
        // samples.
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
        Bilinear local = *this;  // kept in registers across the pixel stores
        const int32_t c = job.c, s = job.s;
        for (uint32_t i = 0; i < n; ++i, X += c, Y += s)
            local.template Pixel<false>(k + i, X >> 14, (X & (kOne - 1)) - 8191, Y >> 14, (Y & (kOne - 1)) - 8191);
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
        // The four lines are interpolated across first, then the four results down the column. The
        // results in between stay on the kCubicScale scale, so 12-bit gray carries sixteenths of a
        // value into the second pass; the division comes at the very end.
        const SplineWeights wx = WeightsFor(tx), wy = WeightsFor(ty);
        int32_t across[4][4];
        for (int j = 0; j < 4; ++j) {
            const int32_t line = y - 1 + j;
            const bool lineInside = !kChecked || (line >= 0 && line < job.height);
            const uint8_t* p = lineInside ? src.Line(line) : nullptr;
            int32_t sample[4][4];
            for (int i = 0; i < 4; ++i) {
                const int32_t col = x - 1 + i;
                // Samples beyond the source take the fill colour, so the image blends into the
                // fill along its edges. A line outside the source has no pointer, and this test
                // must come before any load from it.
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
        // Taken at the sampled pixel and not at the cell's corner: with a negative fraction the
        // cell starts one pixel earlier.
        const uint32_t aux = Px::Aux(src.Line(yi), xi);
        Cell<true>(k, xf >= 0 ? xi : xi - 1, xf >= 0 ? xf : xf + kOne, yf >= 0 ? yi : yi - 1, yf >= 0 ? yf : yf + kOne,
                   aux);
    }
    // Rows across for the cell of accumulators (X, Y): one channel a lane.
    void Across(const Src& lines, int32_t X, int32_t Y, __m128i* across) const {
        // Taking off 8191 again leaves xi * 16384 + xf, and the shift rounds down to the cell's
        // left sample. Pixel 10 with fraction -4096 gives 159744: cell 9, fraction 12288, three
        // quarters of the way from pixel 9 to 10. Slow reaches the same cell by its sign tests.
        const int32_t cx = X - 8191, x = cx >> 14, y = (Y - 8191) >> 14;
        const LaneWeights wx = Lanes(Weights().w[cx & (kOne - 1)]);
        const __m128i max = _mm_set1_epi32(Px::kCubicMax);
        // The 16-byte read starts at pixel x - 1 and must end inside the line. At 24 bits and
        // width 100, x = 95 reads bytes 282..297 of 300, while x = 96 would read up to byte 300,
        // one too far, so it loads pixel by pixel.
        const bool wide = Px::kWideLanes && x + 4 < job.width;
        for (int j = 0; j < 4; ++j) {
            const uint8_t* p = lines.Line(y - 1 + j);
            __m128i q[4];
            if (wide) {
                Px::LoadFour(p, x - 1, q);
            } else {
                for (int m = 0; m < 4; ++m) q[m] = Px::LoadLanes(p, x - 1 + m);
            }
            across[j] = SegmentLanes(q[0], q[1], q[2], q[3], wx, max);
        }
    }
    // One-channel rows across for four cells, then their columns, a pixel a lane.
    void FourGray(const Src& lines, const int32_t* X, const int32_t* Y, __m128i* across) const {
        // Lane j of across[m] is row j of pixel m. Each pixel has its own columns and weights
        // here.
        const SplineWeights* table = Weights().w;
        const __m128i max = _mm_set1_epi32(Px::kCubicMax);
        for (int m = 0; m < 4; ++m) {
            const int32_t px = X[m] - 8191, py = Y[m] - 8191;
            __m128i col[4];
            GatherRows<Px>(lines, px >> 14, py >> 14, col);
            across[m] = SegmentLanes(col[0], col[1], col[2], col[3], Lanes(table[px & (kOne - 1)]), max);
        }
    }
    __m128i FourColumns(const __m128i* across, const int32_t* Y) const {
        const SplineWeights* table = Weights().w;
        // Transposes `across` so that each vector holds one row of all four pixels, which lets the
        // column pass finish four pixels in one call.
        const __m128i t0 = _mm_unpacklo_epi32(across[0], across[1]);
        const __m128i t1 = _mm_unpacklo_epi32(across[2], across[3]);
        const __m128i t2 = _mm_unpackhi_epi32(across[0], across[1]);
        const __m128i t3 = _mm_unpackhi_epi32(across[2], across[3]);
        auto w = [&](int m) -> const SplineWeights& { return table[(Y[m] - 8191) & (kOne - 1)]; };
        const __m128i v =
            SegmentLanes(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                         _mm_unpackhi_epi64(t2, t3), Lanes(w(0), w(1), w(2), w(3)), _mm_set1_epi32(Px::kCubicMax));
        // The lanes are clamped to zero or more, so the shift equals the division by 16 in Cell.
        return Px::kCubicScale != 1 ? _mm_srli_epi32(v, 4) : v;
    }
    // The columns of one pixel wait for the rows of the next, so that the
    // two dependency chains overlap.
    void Fast(uint32_t k, uint32_t n, int32_t X, int32_t Y) {
        const Src lines = src;
        const int32_t c = job.c, s = job.s;
        uint8_t* row = job.row;
        const SplineWeights* table = Weights().w;
        const __m128i max = _mm_set1_epi32(Px::kCubicMax);
        if constexpr (Px::kChannelLanes) {
            __m128i across[2][4];
            Across(lines, X, Y, across[0]);
            for (uint32_t i = 0; i < n; ++i, X += c, Y += s) {
                __m128i* now = across[i & 1];
                // The position after the last pixel is not known to lie inside the source, so the
                // work ahead stops at n.
                if (i + 1 < n) Across(lines, X + c, Y + s, across[(i + 1) & 1]);
                Px::StoreLanes(
                    row, k + i,
                    SegmentLanes(now[0], now[1], now[2], now[3], Lanes(table[(Y - 8191) & (kOne - 1)]), max));
            }
        } else if constexpr (Px::kChannels == 1) {
            uint32_t i = 0;
            if (n >= 4) {
                int32_t Xs[2][4], Ys[2][4];
                __m128i across[2][4];
                // Stores four positions and moves X and Y past them. X and Y therefore run ahead
                // of i while groups are pending.
                auto positions = [&](int b) {
                    for (int m = 0; m < 4; ++m, X += c, Y += s) {
                        Xs[b][m] = X;
                        Ys[b][m] = Y;
                    }
                };
                positions(0);
                FourGray(lines, Xs[0], Ys[0], across[0]);
                for (int b = 0; i + 4 <= n; i += 4, b ^= 1) {
                    // Looks one group ahead. With n = 10, pixels 0..3 are finished while 4..7 are
                    // prepared; then 12 > 10 ends the loop after the second group, with i at 8 and
                    // X and Y standing at pixel 8 for the single steps below.
                    const bool more = i + 8 <= n;
                    if (more) {
                        positions(b ^ 1);
                        FourGray(lines, Xs[b ^ 1], Ys[b ^ 1], across[b ^ 1]);
                    }
                    int32_t out[4];
                    _mm_storeu_si128((__m128i*)out, FourColumns(across[b], Ys[b]));
                    for (int m = 0; m < 4; ++m) Px::Store(row, k + i + (uint32_t)m, &out[m], 0);
                    if (!more) {
                        // The break skips the loop's own increment, so the finished group is
                        // counted here.
                        i += 4;
                        break;
                    }
                }
            }
            for (; i < n; ++i, X += c, Y += s) {
                const int32_t cx = X - 8191, cy = Y - 8191;
                __m128i col[4];
                GatherRows<Px>(lines, cx >> 14, cy >> 14, col);
                int32_t a[4];
                _mm_storeu_si128((__m128i*)a,
                                 SegmentLanes(col[0], col[1], col[2], col[3], Lanes(table[cx & (kOne - 1)]), max));
                int32_t out = Segment(a[0], a[1], a[2], a[3], table[cy & (kOne - 1)], Px::kCubicMax) / Px::kCubicScale;
                Px::Store(row, k + i, &out, 0);
            }
        } else {
            for (uint32_t i = 0; i < n; ++i, X += c, Y += s) {
                const int32_t cx = X - 8191, cy = Y - 8191;
                // The cell may start a pixel earlier than the sampled position, so the extra bit
                // is looked up with X and Y before 8191 is taken off.
                const uint32_t aux = Px::Aux(lines.Line(Y >> 14), X >> 14);
                Cell<false>(k + i, cx >> 14, cx & (kOne - 1), cy >> 14, cy & (kOne - 1), aux);
            }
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
    // The margin is the sampler's reach. For the cubic, xi = 2 with a negative fraction reads
    // columns 0..3, and xi = width - 3 reads up to width - 1, so a run needs no test inside.
    const int32_t xLo = m, xHi = job.width - m, yLo = m, yHi = job.height - m;
    int32_t xi = at.xi, xf = at.xf, yi = at.yi, yf = at.yf;
    uint32_t k = 0;
    while (k < count) {
        // A row can start outside the normal form: a start at x = -0.25 is cut to xi = 0 and gets
        // the fraction -12288. Such positions go through Slow, as do those near or beyond an edge
        // and whole rows of larger sources.
        if (runs && NormalForm(xf) && NormalForm(yf) && xi >= xLo && xi < xHi && yi >= yLo && yi < yHi) {
            const int32_t X = xi * kOne + xf + 8191, Y = yi * kOne + yf + 8191;
            int64_t n = StepsInside(X, c, (int64_t)xLo * kOne, (int64_t)xHi * kOne);
            const int64_t ny = StepsInside(Y, s, (int64_t)yLo * kOne, (int64_t)yHi * kOne);
            if (ny < n) n = ny;
            if (n > count - k) n = count - k;
            kernel.Fast(k, (uint32_t)n, X, Y);
            const int64_t X2 = X + n * c, Y2 = Y + n * s;
            // The shift rounds down, so the split is in normal form even when the run left over
            // the left edge: X2 = -100 gives xi = -1 and xf = -100 + 16384 - 8191 = 8093. Slow can
            // go on from there as if each step had been taken singly.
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
    // The kind of source is settled once a row, so the pixel loops are compiled separately for
    // direct memory and for the cache.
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
    // Cubic wins if both flags are set.
    if (flags & RF_CUBIC)
        RunWith<Cubic, Px>(lines, job, at, count);
    else if (flags & RF_BILINEAR)
        RunWith<Bilinear, Px>(lines, job, at, count);
    else
        RunWith<Nearest, Px>(lines, job, at, count);
}

}  // namespace

// `at` is the source position of the row's first pixel and comes by value; the caller moves it by
// (-s, c) to the next row, while pixels along a row move by (c, s). Read failures are not returned
// here: they stay in lines.Status(), which TurnByMapping tests after each row.
void SampleRotatedRow(SourceLines& lines, const BitmapRecord* source, uint8_t* row, uint32_t count, RotatePosition at,
                      int32_t c, int32_t s, const uint8_t* fill, uint32_t flags) {
    const RowJob job{row, fill, source->width, source->height, c, s};
    switch (source->bitsPerPixel) {
        case 1:
            // The caller may pass the same buffer for every row, and Packed1 sets bits without
            // clearing any, so bits of the row before would otherwise remain.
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
            // Sixteen bits hold either one gray channel or three colour fields; colorOrder tells
            // them apart.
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
    if (InPlainMemory(source) && source->data) {
        base_ = source->data;
        return;
    }
    // A cache of up to 32 MB of lines (at least 16), each slot holding the
    // line of its number modulo the slot count.
    const uint32_t height = source->height > 0 ? (uint32_t)source->height : 1;
    // A stride of 3000 bytes gives 11184 slots. A zero stride would divide by zero, so it takes
    // one slot a line. The later limit to the height comes last, so a small image can have fewer
    // than 16 slots, but then each line has its own.
    uint32_t slots = stride_ ? (32u << 20) / stride_ : height;
    if (slots < 16) slots = 16;
    if (slots > height) slots = height;
    // Computed in 64 bits before the plain product is used for the allocation: 16 slots of
    // 268435456 bytes already make 2^32, which would wrap to a tiny block.
    if ((uint64_t)slots * stride_ + 16 > 0xFFFFFFF0u) {
        status_ = VS_NO_MEMORY;
        return;
    }
    cache_ = HeapBlock(slots * stride_ + 16);
    tags_ = HeapBlock(slots * (uint32_t)sizeof(int32_t));
    if (!cache_ || !tags_) {
        status_ = VS_NO_MEMORY;
        return;
    }
    memset(cache_.bytes(), 0, stride_ + 16);
    // Line numbers start at 0, so -1 marks a slot that holds none.
    for (uint32_t i = 0; i < slots; ++i) tags_.as<int32_t>()[i] = -1;
    slots_ = slots;
}

// Lines whose numbers differ by a multiple of the slot count share a slot, and a returned pointer
// holds its line until another of them is asked for. The four neighbouring lines of a cubic cell
// cannot push each other out, since there are at least 16 slots or one for each line. y must not
// be negative.
const uint8_t* SourceLines::Cached(int32_t y) {
    // Without a cache there is no line to give, so Status() must be tested before the first row is
    // sampled, as TurnByMapping does.
    if (!slots_) return nullptr;
    const uint32_t slot = (uint32_t)y % slots_;
    uint8_t* p = cache_.bytes() + (size_t)slot * stride_;
    int32_t* tags = tags_.as<int32_t>();
    if (tags[slot] != y) {
        const int32_t got = GetBitmapRow(source_, p, y, stride_);
        // A failed or short read yields a line of zeros, so the samplers can finish the row
        // without tests of their own. The first error is the one kept: a negative result as it is,
        // a short count as VS_READ_ERROR. The slot is marked empty, so half-read data is not taken
        // for the line later.
        if (got != (int32_t)stride_) {
            if (status_ == VS_OK) status_ = got < 0 ? got : VS_READ_ERROR;
            memset(p, 0, stride_);
            tags[slot] = -1;
            return p;
        }
        tags[slot] = y;
    }
    return p;
}

}  // namespace vorn
