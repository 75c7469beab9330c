// Cubic-spline arithmetic: natural-spline second derivatives along a line
// and across four lines, and the cubic value between two samples. Spline
// quantities are 32-bit floats; the weighted sum of a sample is formed in
// double precision. Whole lines evaluate four samples at a time in single
// precision and take the double sum wherever the single one lies within its
// error bound of a whole number.
#include "resize_internal.h"

#include <emmintrin.h>

namespace vorn {
namespace geometry {
namespace {

// Elimination factors -1 / (previous + 4) after k steps since the last
// split; the sequence settles on a fixed float within a few dozen steps.
struct SplineChain {
    enum { kMax = 64 };
    float value[kMax];
    uint32_t settled;
    SplineChain() {
        value[0] = 0.0f;
        settled = kMax - 1;
        // The first factors are -0.25, -0.266667 and -0.267857, closing in on about -0.267949.
        // Each one feeds the next, so the table has to be filled upwards from value[0] = 0, which
        // stands for a sample with no unknown before it.
        for (uint32_t k = 1; k < kMax; ++k) {
            value[k] = -1.0f / (value[k - 1] + 4.0f);
            // The test on settled keeps the first repeat found; later equal entries do not move
            // it.
            if (value[k] == value[k - 1] && settled == kMax - 1) settled = k;
        }
    }
    // Steps past settled read the repeated value, so a run of any length stays inside the table.
    float operator[](uint32_t k) const { return value[k < settled ? k : settled]; }
};

// Built on first use and constant afterwards; since C++11 the initialisation of a static local is
// thread-safe.
const SplineChain& Chain() {
    static const SplineChain chain;
    return chain;
}

template <typename S>
void LineDerivatives(const S* line, uint32_t n, float* m, float* u, uint32_t channels) {
    // The natural end condition makes the first derivative zero, and a zero u gives the first
    // elimination step nothing to carry. These entries are written even when n is 0, so both
    // buffers need room for one pixel.
    for (uint32_t c = 0; c < channels; ++c) m[c] = u[c] = 0.0f;
    if (n < 2) return;
    for (uint32_t c = 0; c < channels; ++c) m[size_t(n - 1) * channels + c] = 0.0f;
    if (n == 2) return;
    const SplineChain& chain = Chain();
    uint32_t run[4] = {0, 0, 0, 0};
    for (uint32_t i = 1; i + 1 < n; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t at = size_t(i) * channels + c;
            // At 16 bits the extreme is 6 * 2 * 65535 = 786420, which fits an int32_t and converts
            // to float exactly.
            const int32_t d = 6 * (int32_t(line[at + channels]) - 2 * int32_t(line[at]) + int32_t(line[at - channels]));
            if (d != 0) {
                const float mi = chain[++run[c]];
                m[at] = mi;
                u[at] = (u[at - channels] - float(d)) * mi;
            } else {
                // A sample on the straight line between its neighbours gets derivative zero, which
                // cuts the system in two: the next bent sample starts again at factor 1 with a
                // zero u before it. A full natural spline would in general give this sample a
                // nonzero value, so dropping the reset changes results.
                run[c] = 0;
                m[at] = 0.0f;
                u[at] = 0.0f;
            }
        }
    }
    // Goes downwards because m[at + channels] must already be a finished derivative while m[at]
    // still holds its elimination factor. At least three samples exist here, so n - 2 cannot wrap.
    for (uint32_t i = n - 2; i >= 1; --i)
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t at = size_t(i) * channels + c;
            m[at] = m[at] * m[at + channels] + u[at];
        }
}

template <typename S>
inline int32_t CubicValue(S a, S b, float ma, float mb, const CubicTap& k) {
    const double v =
        double(a) * double(k.a) + double(b) * double(k.t) + double(ma) * double(k.a3) + double(mb) * double(k.b3) + 0.5;
    // Truncation after adding 0.5 rounds non-negative values to nearest. Negative sums can come
    // out below zero, so callers pass the result through Clamp.
    return int32_t(v);
}

// The curve may overshoot its samples near sharp edges, hence both limits. The size test
// distinguishes only one-byte samples from 16-bit ones.
template <typename S>
inline S Clamp(int32_t v) {
    const int32_t top = sizeof(S) == 1 ? 255 : 65535;
    return S(v < 0 ? 0 : v > top ? top : v);
}

// Four samples in single precision; false when a lane lies within the error
// bound of that precision (below 5e-4 for 8-bit sums under 1024) of a whole
// number, where the double sum decides.
inline bool Cubic4(__m128 a, __m128 b, __m128 ma, __m128 mb, __m128 ka, __m128 kt, __m128 ka3, __m128 kb3, int lanes,
                   __m128i* result) {
    __m128 v = _mm_add_ps(_mm_mul_ps(a, ka), _mm_mul_ps(b, kt));
    v = _mm_add_ps(v, _mm_mul_ps(ma, ka3));
    v = _mm_add_ps(v, _mm_mul_ps(mb, kb3));
    v = _mm_add_ps(v, _mm_set1_ps(0.5f));
    // Clearing the sign bit leaves the absolute distance to the nearest whole number.
    const __m128 off =
        _mm_and_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(_mm_cvtps_epi32(v))), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    // A single sum of 7.9996 would truncate to 7 where the double sum may reach 8. Lanes outside
    // the mask cannot force the fallback, and on false the result is left unwritten.
    if (_mm_movemask_ps(_mm_cmple_ps(off, _mm_set1_ps(1e-3f))) & lanes) return false;
    // Truncation matches the cast in CubicValue, and the two saturating packs do the work of
    // Clamp. The samples end up in the low four bytes.
    const __m128i q = _mm_cvttps_epi32(v);
    const __m128i w = _mm_packs_epi32(q, q);
    *result = _mm_packus_epi16(w, w);
    return true;
}

// Reads exactly four bytes at any alignment, so the caller must make sure that all four exist.
inline __m128 Widen4(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
}

// Pixels of three or four 8-bit channels, one pixel a vector.
template <uint32_t C>
void CubicRowPixels8(const CubicPlan& plan, const uint8_t* in, const float* m, uint8_t* out, uint32_t first,
                     uint32_t count) {
    // Taps, samples and derivatives are addressed by their place in the whole line, while out
    // begins at output first. Ranges of one line can therefore be computed separately.
    for (uint32_t i = first; i < first + count; ++i) {
        const CubicTap& k = plan.taps[i];
        const size_t l = size_t(k.left) * C, r = size_t(k.right) * C;
        uint8_t* o = out + size_t(i - first) * C;
        if (k.t <= 0.0f) {
            for (uint32_t c = 0; c < C; ++c) o[c] = in[l + c];
            continue;
        }
        __m128i q;
        // Four bytes of a three-channel pixel run into the next one: not past the line.
        const bool room = C == 4 || k.right + 1 < plan.inputs;
        // The derivative loads also take four floats, so the same check covers them. It covers the
        // left pixel too, since a plan never puts left beyond right.
        if (room && Cubic4(Widen4(in + l), Widen4(in + r), _mm_loadu_ps(m + l), _mm_loadu_ps(m + r), _mm_set1_ps(k.a),
                           _mm_set1_ps(k.t), _mm_set1_ps(k.a3), _mm_set1_ps(k.b3), (1 << C) - 1, &q)) {
            const int32_t bytes = _mm_cvtsi128_si32(q);
            // Copying C bytes rather than four keeps a three-channel pixel from writing over its
            // neighbour.
            memcpy(o, &bytes, C);
            continue;
        }
        // Reached when a lane is too close to a whole number or when the four-wide load has no
        // room.
        for (uint32_t c = 0; c < C; ++c) o[c] = Clamp<uint8_t>(CubicValue(in[l + c], in[r + c], m[l + c], m[r + c], k));
    }
}

template <typename S, uint32_t C>
void CubicRowN(const CubicPlan& plan, const S* in, const float* m, S* out, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        const CubicTap& k = plan.taps[i];
        const size_t l = size_t(k.left) * C, r = size_t(k.right) * C;
        S* o = out + size_t(i - first) * C;
        if (k.t <= 0.0f) {
            for (uint32_t c = 0; c < C; ++c) o[c] = in[l + c];
            continue;
        }
        for (uint32_t c = 0; c < C; ++c) o[c] = Clamp<S>(CubicValue(in[l + c], in[r + c], m[l + c], m[r + c], k));
    }
}

// Solves 4 M1 + M2 = 6 d1 and M1 + 4 M2 = 6 d2 for the two middle lines, with zero derivatives on
// the outer ones. For values 0, 10, 0, 0, d1 is -20 and d2 is 10; a starts at -30, b is 90 *
// 0.266667 = 24, and a ends at -36.
template <typename S>
void ColumnDerivatives(uint32_t count, const S* g0, const S* g1, const S* g2, const S* g3, float* m1, float* m2) {
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t d1 = int32_t(g0[i]) + int32_t(g2[i]) - 2 * int32_t(g1[i]);
        const int32_t d2 = int32_t(g1[i]) + int32_t(g3[i]) - 2 * int32_t(g2[i]);
        float a = float(d1) * 1.5f;
        // The factor is a rounded 4/15. The SSE2 loop uses the same constant, and both must change
        // together or results would depend on a sample's position in the line.
        const float b = (float(d2 * 6) - a) * 0.266667f;
        a = a - b / 4.0f;
        m1[i] = a;
        m2[i] = b;
    }
}

}  // namespace

void SplineLineDerivatives8(const uint8_t* line, uint32_t n, float* m, float* u, uint32_t channels) {
    LineDerivatives(line, n, m, u, channels);
}
void SplineLineDerivatives16(const uint16_t* line, uint32_t n, float* m, float* u, uint32_t channels) {
    LineDerivatives(line, n, m, u, channels);
}

void CubicRow8(const CubicPlan& plan, const uint8_t* in, const float* m, uint8_t* out, uint32_t first, uint32_t count,
               uint32_t channels) {
    switch (channels) {
        case 1: CubicRowN<uint8_t, 1>(plan, in, m, out, first, count); break;
        case 3: CubicRowPixels8<3>(plan, in, m, out, first, count); break;
        default: CubicRowPixels8<4>(plan, in, m, out, first, count); break;
    }
}

void CubicRow16(const CubicPlan& plan, const uint16_t* in, const float* m, uint16_t* out, uint32_t first,
                uint32_t count, uint32_t channels) {
    switch (channels) {
        case 1: CubicRowN<uint16_t, 1>(plan, in, m, out, first, count); break;
        case 3: CubicRowN<uint16_t, 3>(plan, in, m, out, first, count); break;
        default: CubicRowN<uint16_t, 4>(plan, in, m, out, first, count); break;
    }
}

void SplineColumnDerivatives8(uint32_t count, const uint8_t* g0, const uint8_t* g1, const uint8_t* g2,
                              const uint8_t* g3, float* m1, float* m2) {
    uint32_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    // Multiplying by 0.25 gives the same float as the scalar division by 4, a power of two.
    const __m128 k15 = _mm_set1_ps(1.5f), k6 = _mm_set1_ps(6.0f), kc = _mm_set1_ps(0.266667f), k4 = _mm_set1_ps(0.25f);
    auto widen = [&](const uint8_t* p) {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
    };
    for (; i + 4 <= count; i += 4) {
        const __m128i a0 = widen(g0 + i), a1 = widen(g1 + i), a2 = widen(g2 + i), a3 = widen(g3 + i);
        const __m128i d1 = _mm_sub_epi32(_mm_add_epi32(a0, a2), _mm_add_epi32(a1, a1));
        const __m128i d2 = _mm_sub_epi32(_mm_add_epi32(a1, a3), _mm_add_epi32(a2, a2));
        // float(d2 * 6) equals float(d2) * 6 exactly: both are small integers.
        __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(d1), k15);
        const __m128 y = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(d2), k6), x), kc);
        x = _mm_sub_ps(x, _mm_mul_ps(y, k4));
        _mm_storeu_ps(m1 + i, x);
        _mm_storeu_ps(m2 + i, y);
    }
    // Takes the last zero to three samples, with all pointers moved on by the part already done.
    ColumnDerivatives(count - i, g0 + i, g1 + i, g2 + i, g3 + i, m1 + i, m2 + i);
}

void SplineColumnDerivatives16(uint32_t count, const uint16_t* g0, const uint16_t* g1, const uint16_t* g2,
                               const uint16_t* g3, float* m1, float* m2) {
    ColumnDerivatives(count, g0, g1, g2, g3, m1, m2);
}

void SplineInterpolateLine8(uint32_t count, uint8_t* out, float t, const uint8_t* a, const uint8_t* b, const float* ma,
                            const float* mb) {
    if (t <= 0.0f) {
        // Interpolating in place needs no copy, and memcpy must not be given overlapping ranges.
        if (out != a) memcpy(out, a, count);
        return;
    }
    CubicTap k;
    CubicCoefficients(t, &k);
    uint32_t i = 0;
    // Each single-precision rounding is below 2^-14 for sums under 1024, so
    // the single sum lies within 5e-4 of the exact one.
    const __m128i zero = _mm_setzero_si128();
    const __m128 ka = _mm_set1_ps(k.a), kt = _mm_set1_ps(k.t), ka3 = _mm_set1_ps(k.a3), kb3 = _mm_set1_ps(k.b3);
    const __m128 half = _mm_set1_ps(0.5f), closeBy = _mm_set1_ps(1e-3f);
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    auto widen = [&](const uint8_t* p) {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
    };
    for (; i + 4 <= count; i += 4) {
        __m128 v = _mm_add_ps(_mm_mul_ps(widen(a + i), ka), _mm_mul_ps(widen(b + i), kt));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(ma + i), ka3));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_loadu_ps(mb + i), kb3));
        v = _mm_add_ps(v, half);
        const __m128 off = _mm_and_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(_mm_cvtps_epi32(v))), sign);
        // One close lane sends the whole group of four through the double sum; the loop then still
        // advances by four.
        if (_mm_movemask_ps(_mm_cmple_ps(off, closeBy))) {
            for (uint32_t j = i; j < i + 4; ++j) out[j] = Clamp<uint8_t>(CubicValue(a[j], b[j], ma[j], mb[j], k));
            continue;
        }
        const __m128i q = _mm_cvttps_epi32(v);
        const __m128i w = _mm_packs_epi32(q, q);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
        memcpy(out + i, &bytes, 4);
    }
    for (; i < count; ++i) out[i] = Clamp<uint8_t>(CubicValue(a[i], b[i], ma[i], mb[i], k));
}

void SplineInterpolateLine16(uint32_t count, uint16_t* out, float t, const uint16_t* a, const uint16_t* b,
                             const float* ma, const float* mb) {
    if (t <= 0.0f) {
        if (out != a) memcpy(out, a, size_t(count) * 2);
        return;
    }
    CubicTap k;
    CubicCoefficients(t, &k);
    // Near 65535 neighbouring floats are 1/256 apart, coarser than the 1e-3 margin of the 8-bit
    // loop, so 16-bit samples go through the double sum throughout.
    for (uint32_t i = 0; i < count; ++i) out[i] = Clamp<uint16_t>(CubicValue(a[i], b[i], ma[i], mb[i], k));
}

}  // namespace geometry
}  // namespace vorn
