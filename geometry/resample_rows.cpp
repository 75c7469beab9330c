// One-axis plans of the resamplers and the workers that apply them: area
// averages in units of 1/1024 of a sample, linear interpolation by the floor
// rule, and the vertical combinations of whole working lines (SSE2 where a
// line is long enough to pay).
#include "resize_internal.h"

#include <emmintrin.h>

namespace vorn {
namespace geometry {

// ---------------------------------------------------------------------------
// Plans
// ---------------------------------------------------------------------------

// Bands of q + f/1024 input samples, f rounded: each band takes its first
// sample with the weight left over by the band before, its whole samples with
// 1024 and its end sample with the fraction; a band that the rounding carries
// past the end reads the last sample only.
bool AreaPlan::build(uint32_t source, uint32_t dest) {
    // Source 5 and dest 2 give q = 2 and f = 512. Band 0 takes samples 0 and 1 at 1024 and sample
    // 2 at 512; band 1 takes sample 2 at the remaining 512 and samples 3 and 4 at 1024. Both
    // totals are 2560. Dest must not be zero.
    outputs = dest;
    maxTotal = 0;
    // A band adds at most one first and one end entry besides its whole samples, and the whole
    // samples of all bands together number at most source.
    const uint64_t capacity = uint64_t(source) + 2 * uint64_t(dest) + 2;
    if (!first.allocate(uint64_t(dest) + 1) || !index.allocate(capacity) || !weight.allocate(capacity) ||
        !total.allocate(dest) || !divide.allocate(dest))
        return false;
    const uint32_t q = source / dest;
    const uint32_t f = uint32_t(((uint64_t(source) * 1024 + dest / 2) / dest) & 1023);
    // The current band runs from b to e, with wb the weight of its first sample and we that of its
    // end sample; taps counts the entries written so far.
    uint32_t b = 1, wb = 1024, e = q, we = f, taps = 0;
    uint64_t p = 0;
    auto add = [&](uint64_t i, uint32_t w) {
        index[taps] = uint32_t(i);
        weight[taps] = w;
        ++taps;
    };
    for (uint32_t i = 0; i < dest; ++i) {
        first[i] = taps;
        // Here p is the sample the band before ended on, so a shared sample appears in both bands
        // with its weight split between them.
        add(p < source ? p : source - 1, wb);
        uint32_t m = 0;
        for (uint32_t k = b; k < e; ++k) {
            add(++p, 1024);
            ++m;
        }
        ++p;
        uint64_t t = uint64_t(m) * 1024 + wb;
        // At the end of the input there is no sample left for the fraction, and a zero weight
        // would only add an idle entry. The total counts just the weights stored.
        if (e < source && we) {
            add(p, we);
            t += we;
        }
        total[i] = t;
        // A total beyond 32 bits gets a divider of 1 as a filler; the 64-bit loop of AreaRowN
        // divides by total[i] instead.
        divide[i] = Divider(t < 0xFFFFFFFFu ? uint32_t(t) : 1);
        if (t > maxTotal) maxTotal = t;
        b = e + 1;
        wb = 1024 - we;
        e += q;
        we += f;
        // A full 1024 in the fraction is one more whole sample, so the next band ends one later.
        if (we > 1023) {
            we -= 1024;
            ++e;
        }
        if (e > source) e = source;
    }
    // The closing entry lets output i read its range as first[i] up to first[i + 1], the last
    // output included.
    first[dest] = taps;
    // A whole factor: output i averages inputs i m .. i m + m - 1 alike.
    box = source % dest == 0 ? q : 0;
    // Confirms the shortcut against the stored entries: with a factor of 3, output 2 must hold
    // samples 6, 7 and 8 at weight 1024. One mismatch clears box, and the general weighted path is
    // used.
    for (uint32_t i = 0; i < dest && box; ++i) {
        if (first[i + 1] - first[i] != box) box = 0;
        for (uint32_t k = first[i]; k < first[i + 1] && box; ++k)
            if (weight[k] != 1024 || index[k] != i * box + (k - first[i])) box = 0;
    }
    return true;
}

// Intervals of q or q + 1 outputs (the longer ones spread by a carry), each
// running from one input sample towards the next; the first interval is
// preceded by half its span of copies and the last input is held flat.
bool LinearPlan::build(uint32_t source, uint32_t dest) {
    // Source 2 and dest 5 give spans of 2 and 3. The taps are one copy of input 0, then input 0
    // with j = 0 and j = 1 of 2, then two taps on input 1 alone. Samples 10 and 20 become 10, 10,
    // 15, 20, 20. Source must not be zero.
    outputs = dest;
    if (!taps.allocate(dest)) return false;
    const uint32_t q = dest / source, r = dest % source;
    maxSpan = r ? q + 1 : q;
    copies = 0;
    uint32_t a = 0, x = 0;
    for (uint32_t t = 0; x < dest; ++t) {
        uint32_t p = q;
        // The remainder accumulates as in line drawing: whenever it reaches source, this interval
        // gets one of the r extra outputs.
        a += r;
        if (a >= source) {
            a -= source;
            p = q + 1;
        }
        // Past the last input both sides name the same sample, so the blend yields that sample
        // whatever j is.
        const uint32_t left = t < source ? t : source - 1;
        const uint32_t right = t + 1 < source ? t + 1 : source - 1;
        if (t == 0) {
            // The cap at dest - 1 leaves room for at least one regular tap.
            copies = p / 2 < dest - 1 ? p / 2 : dest - 1;
            for (uint32_t c = 0; c < copies; ++c) taps[x++] = LinearTap{left, right, 0, p};
        }
        for (uint32_t j = 0; j < p && x < dest; ++j) taps[x++] = LinearTap{left, right, j, p};
    }
    return true;
}

// The weights assume samples one unit apart. At t = 0 both derivative weights vanish and the left
// sample comes back unchanged; at t = 0.25 they are -0.0546875 for the left and -0.0390625 for the
// right.
void CubicCoefficients(float t, CubicTap* tap) {
    const float a = 1.0f - t;
    tap->t = t;
    tap->a = a;
    tap->a3 = (a * a * a - a) / 6.0f;
    tap->b3 = (t * t * t - t) / 6.0f;
}

// Positions step by source / dest (a float) from the first input; the first
// output is followed by trunc(0.5 / step) copies, and the line ends flat on
// its last input.
bool CubicPlan::build(uint32_t source, uint32_t dest) {
    outputs = dest;
    inputs = source;
    if (!taps.allocate(dest)) return false;
    const float ratio = float(source) / float(dest);
    // With source 2 and dest 8 the step is 0.25 and copies is 2, so the first three outputs have t
    // = 0, followed by 0.25, 0.5 and 0.75 before the second input is reached.
    const uint32_t copies = uint32_t(0.5f / ratio);
    float t = 0.0f;
    uint32_t left = 0, right = source > 1 ? 1 : 0, x = 0;
    while (x < dest) {
        CubicTap tap;
        tap.left = left;
        tap.right = right;
        CubicCoefficients(t, &tap);
        taps[x++] = tap;
        if (x == 1)
            for (uint32_t c = 0; c < copies && x < dest; ++c) taps[x++] = tap;
        // The position is a running float sum whose rounding carries from output to output;
        // computing it afresh from x could change results.
        t += ratio;
        // A single subtraction brings t back below 1 only while the step is at most 1, that is,
        // while source does not exceed dest.
        if (t >= 1.0f) {
            t -= 1.0f;
            // On the last input left and right coincide. LineDerivatives leaves a zero derivative
            // there, so the cubic sum reduces to that sample and the end stays flat.
            left = right;
            if (right + 1 < source) ++right;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Row workers
// ---------------------------------------------------------------------------
namespace {

// Whole-factor averages of 8-bit samples: sums of m inputs, divided by m.
template <uint32_t C>
void BoxRow8(const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t count, uint32_t m) {
    // The pointer in addresses input sample base, not the start of the line, so the offset is
    // taken relative to it.
    const uint8_t* p = in + (size_t(first) * m - base) * C;
    uint32_t i = 0;
    if (m == 2 && C == 1) {
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; i + 16 <= count; i += 16, p += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            // Every 16-bit lane holds two neighbouring samples; masking isolates one and shifting
            // the other, so their sum of at most 510 cannot overflow. Halving drops the remainder,
            // as the scalar loop below does.
            const __m128i sa = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)), 1);
            const __m128i sb = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)), 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sa, sb));
        }
    }
    if (m == 2) {
        for (; i < count; ++i, p += 2 * C)
            for (uint32_t c = 0; c < C; ++c) out[i * C + c] = uint8_t((p[c] + p[C + c]) >> 1);
        return;
    }
    const Divider d(m);
    for (; i < count; ++i, p += m * C)
        for (uint32_t c = 0; c < C; ++c) {
            uint32_t sum = 0;
            // With m below 65536, as AreaRowN ensures, the sum stays under 2^24.
            for (uint32_t j = 0; j < m; ++j) sum += p[j * C + c];
            out[i * C + c] = uint8_t(d(sum));
        }
}

// Computes a weighted mean rounded down. With the plan of 5 inputs to 2 outputs, samples 10, 20,
// 30, 40, 50 give 46080 / 2560 = 18 and 107520 / 2560 = 42. The input must cover all samples the
// requested outputs refer to, starting at base.
template <typename S, uint32_t C>
void AreaRowN(const AreaPlan& plan, const S* in, uint32_t base, S* out, uint32_t first, uint32_t count) {
    const uint32_t maxSample = sizeof(S) == 1 ? 255 : 65535;
    // The box path ignores the stored weights and divides by the factor itself, giving the same
    // quotient because 1024 cancels.
    if (sizeof(S) == 1 && plan.box && plan.box < 65536) {
        BoxRow8<C>(reinterpret_cast<const uint8_t*>(in), base, reinterpret_cast<uint8_t*>(out), first, count, plan.box);
        return;
    }
    if (plan.fits32(maxSample)) {
        for (uint32_t i = first; i < first + count; ++i) {
            uint32_t acc[C] = {};
            for (uint32_t k = plan.first[i]; k < plan.first[i + 1]; ++k) {
                const S* px = in + size_t(plan.index[k] - base) * C;
                const uint32_t w = plan.weight[k];
                for (uint32_t c = 0; c < C; ++c) acc[c] += w * px[c];
            }
            S* o = out + size_t(i - first) * C;
            for (uint32_t c = 0; c < C; ++c) o[c] = S(plan.divide[i](acc[c]));
        }
        return;
    }
    // The same sum in 64 bits, for plans whose weighted sums may not fit 32.
    for (uint32_t i = first; i < first + count; ++i) {
        uint64_t acc[C] = {};
        for (uint32_t k = plan.first[i]; k < plan.first[i + 1]; ++k) {
            const S* px = in + size_t(plan.index[k] - base) * C;
            const uint64_t w = plan.weight[k];
            for (uint32_t c = 0; c < C; ++c) acc[c] += w * px[c];
        }
        S* o = out + size_t(i - first) * C;
        for (uint32_t c = 0; c < C; ++c) {
            const uint64_t v = acc[c] / plan.total[i];
            o[c] = S(v > maxSample ? maxSample : v);
        }
    }
}

template <typename S, uint32_t C>
void LinearRowN(const LinearPlan& plan, const S* in, uint32_t base, S* out, uint32_t first, uint32_t count) {
    // A span is either maxSpan or one less, so two dividers serve the whole row. The lower bound
    // of 1 avoids a divider of zero.
    const Divider byQ(plan.maxSpan > 1 ? plan.maxSpan - 1 : 1), byQ1(plan.maxSpan);
    // The two weights add up to the span, so the largest sample times maxSpan bounds the blend.
    const bool narrow = uint64_t(sizeof(S) == 1 ? 255 : 65535) * plan.maxSpan < 0x80000000u;
    for (uint32_t i = first; i < first + count; ++i) {
        const LinearTap& tap = plan.taps[i];
        const S* l = in + size_t(tap.left - base) * C;
        S* o = out + size_t(i - first) * C;
        // A tap at the start of its interval reads the left sample alone.
        if (tap.j == 0) {
            for (uint32_t c = 0; c < C; ++c) o[c] = l[c];
            continue;
        }
        const S* r = in + size_t(tap.right - base) * C;
        const uint32_t wl = tap.p - tap.j, wr = tap.j;
        if (narrow) {
            const Divider& d = tap.p == plan.maxSpan ? byQ1 : byQ;
            // The quotient is rounded down: samples 10 and 21 at j = 2 of 3 give (10 + 42) / 3 =
            // 17.
            for (uint32_t c = 0; c < C; ++c) o[c] = S(d(wl * l[c] + wr * r[c]));
        } else {
            for (uint32_t c = 0; c < C; ++c) o[c] = S((uint64_t(wl) * l[c] + uint64_t(wr) * r[c]) / tap.p);
        }
    }
}

}  // namespace

// Relies on a variable named channels where it is used and expands to a complete switch. F may
// take just the channel count as template argument, which is why the wrappers below fix the sample
// type. Counts other than 1 and 3 are handled as 4.
#define VORN_BY_CHANNELS(F, ...)           \
    switch (channels) {                    \
        case 1: F<1>(__VA_ARGS__); break;  \
        case 3: F<3>(__VA_ARGS__); break;  \
        default: F<4>(__VA_ARGS__); break; \
    }

template <uint32_t C>
static void Area8(const AreaPlan& p, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t n) {
    AreaRowN<uint8_t, C>(p, in, base, out, first, n);
}
template <uint32_t C>
static void Area16(const AreaPlan& p, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first, uint32_t n) {
    AreaRowN<uint16_t, C>(p, in, base, out, first, n);
}
template <uint32_t C>
static void Linear8(const LinearPlan& p, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t n) {
    LinearRowN<uint8_t, C>(p, in, base, out, first, n);
}
template <uint32_t C>
static void Linear16(const LinearPlan& p, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first,
                     uint32_t n) {
    LinearRowN<uint16_t, C>(p, in, base, out, first, n);
}

void AreaRow8(const AreaPlan& plan, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t count,
              uint32_t channels) {
    VORN_BY_CHANNELS(Area8, plan, in, base, out, first, count)
}
void AreaRow16(const AreaPlan& plan, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first, uint32_t count,
               uint32_t channels) {
    VORN_BY_CHANNELS(Area16, plan, in, base, out, first, count)
}
void LinearRow8(const LinearPlan& plan, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t count,
                uint32_t channels) {
    VORN_BY_CHANNELS(Linear8, plan, in, base, out, first, count)
}
void LinearRow16(const LinearPlan& plan, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first,
                 uint32_t count, uint32_t channels) {
    VORN_BY_CHANNELS(Linear16, plan, in, base, out, first, count)
}

// ---------------------------------------------------------------------------
// Vertical combinations
// ---------------------------------------------------------------------------

void AccumulateRow8(uint32_t* sum, const uint8_t* row, uint32_t n, uint32_t weight) {
    uint32_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi32(int32_t(weight));  // (weight, 0) word pairs for pmaddwd
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        const __m128i parts[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                  _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int k = 0; k < 4; ++k) {
            __m128i* s = reinterpret_cast<__m128i*>(sum + i + 4 * k);
            // The multiply treats words as signed, so weight must stay below 32768; the weights of
            // an area plan reach at most 1024.
            _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), _mm_madd_epi16(parts[k], w)));
        }
    }
    for (; i < n; ++i) sum[i] += weight * row[i];
}

void AccumulateRow8Wide(uint64_t* sum, const uint8_t* row, uint32_t n, uint32_t weight) {
    for (uint32_t i = 0; i < n; ++i) sum[i] += uint64_t(weight) * row[i];
}

// Needs 65535 times the total weight to fit 32 bits: 64 whole lines at weight 1024 do, 65 do not.
// AccumulateRow16 keeps 64-bit sums for larger bands.
void AccumulateRow16Narrow(uint32_t* sum, const uint16_t* row, uint32_t n, uint32_t weight) {
    for (uint32_t i = 0; i < n; ++i) sum[i] += weight * row[i];
}

void AccumulateRow16(uint64_t* sum, const uint16_t* row, uint32_t n, uint32_t weight) {
    for (uint32_t i = 0; i < n; ++i) sum[i] += uint64_t(weight) * row[i];
}

namespace {
// Four quotients of a divider at once.
inline __m128i Divide4(__m128i s, const Divider& d, __m128i multiplier, __m128i shift, __m128i highMask) {
    // A power of two needs no multiplication. The multiplier and shift vectors must come from this
    // same divider.
    if (d.power) return _mm_srl_epi32(s, shift);
    // The multiply takes lanes 0 and 2 only, so lanes 1 and 3 are shifted down for a second one.
    // The upper halves of the four products are then merged: the even ones moved down, the odd
    // ones kept in place by the mask.
    const __m128i even = _mm_mul_epu32(s, multiplier);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(s, 32), multiplier);
    const __m128i q = _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, highMask));
    return _mm_srl_epi32(q, shift);
}
}  // namespace

void DivideRow8(uint8_t* out, const uint32_t* sum, uint32_t n, const Divider& divide) {
    uint32_t i = 0;
    const __m128i m = _mm_set1_epi32(int32_t(divide.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(int32_t(divide.shift));
    const __m128i high = _mm_set_epi32(-1, 0, -1, 0);
    for (; i + 16 <= n; i += 16) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = Divide4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + i + 4 * k)), divide, m, shift, high);
        // Quotients must not exceed 255: the packs would saturate larger ones, while the scalar
        // tail keeps just the low byte. A mean of 8-bit samples meets this.
        const __m128i w0 = _mm_packs_epi32(q[0], q[1]), w1 = _mm_packs_epi32(q[2], q[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w0, w1));
    }
    for (; i < n; ++i) out[i] = uint8_t(divide(sum[i]));
}

void DivideRow16(uint16_t* out, const uint32_t* sum, uint32_t n, const Divider& divide) {
    for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t(divide(sum[i]));
}

// Takes the 64-bit sums and divides by the total weight itself, which must not be zero.
void DivideRowWide8(uint8_t* out, const uint64_t* sum, uint32_t n, uint64_t total) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t v = sum[i] / total;
        out[i] = uint8_t(v > 255 ? 255 : v);
    }
}

void DivideRowWide16(uint16_t* out, const uint64_t* sum, uint32_t n, uint64_t total) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t v = sum[i] / total;
        out[i] = uint16_t(v > 65535 ? 65535 : v);
    }
}

void HalfSumRow8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint32_t i = 0;
    // The shift works on 16-bit lanes and moves the lowest bit of the upper byte into the top of
    // the lower one; the mask removes it.
    const __m128i seven = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // (a + b) >> 1 without carry out of the byte: (a & b) + ((a ^ b) >> 1).
        const __m128i half = _mm_and_si128(_mm_srli_epi16(_mm_xor_si128(va, vb), 1), seven);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(_mm_and_si128(va, vb), half));
    }
    // Rounds down like the vector part: 255 and 254 give 254.
    for (; i < n; ++i) out[i] = uint8_t((a[i] + b[i]) >> 1);
}

// Weights a by p - j and b by j and rounds down, so j = 1 of 3 with samples 10 and 20 gives 40 / 3
// = 13. It expects j below p. Both inputs are read before the output at the same place is written,
// so out may be the same line as a or b.
void BlendRow8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t j, uint32_t p) {
    if (j == 0) {
        if (out != a) memcpy(out, a, n);
        return;
    }
    const Divider d(p);
    uint32_t i = 0;
    // Sixteen-bit lanes hold (p - j) a + j b while 255 p fits; the quotient by
    // p is a shift, or a high multiply that is exact for spans below 128.
    if (d.power ? p <= 256 : p < 128) {
        const uint32_t k = d.shift;
        // The high multiply already divides by 65536; the shift by k completes the division by
        // 2^(16 + k), leaving the quotient by p.
        const uint16_t m16 = d.power ? 0 : uint16_t((1u << (16 + k)) / p + 1);
        const __m128i zero = _mm_setzero_si128();
        // Only the low 16 bits of the products are kept, so the sign of the lane type does not
        // matter.
        const __m128i wa = _mm_set1_epi16(int16_t(p - j)), wb = _mm_set1_epi16(int16_t(j));
        const __m128i mv = _mm_set1_epi16(int16_t(m16));
        const __m128i shift = _mm_cvtsi32_si128(int32_t(k));
        for (; i + 16 <= n; i += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), wa),
                                       _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), wb));
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), wa),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), wb));
            if (!d.power) {
                // The unsigned form is needed because the sums can exceed 32767, for example 255 *
                // 127 = 32385 does not but 255 * 256 = 65280 in the shift case does; the logical
                // shift below matters for the same reason.
                lo = _mm_mulhi_epu16(lo, mv);
                hi = _mm_mulhi_epu16(hi, mv);
            }
            lo = _mm_srl_epi16(lo, shift);
            hi = _mm_srl_epi16(hi, shift);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
        }
    }
    const uint32_t wa = p - j;
    // Also finishes the tail of the vector loop, and takes the whole line when the span is too
    // large for 16-bit lanes. The 32-bit form holds for p up to 8421504.
    if (uint64_t(255) * p < 0x80000000u) {
        for (; i < n; ++i) out[i] = uint8_t(d(wa * a[i] + j * b[i]));
    } else {
        for (; i < n; ++i) out[i] = uint8_t((uint64_t(wa) * a[i] + uint64_t(j) * b[i]) / p);
    }
}

void BlendRow16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t j, uint32_t p) {
    if (j == 0) {
        if (out != a) memcpy(out, a, size_t(n) * 2);
        return;
    }
    const uint32_t wa = p - j;
    // At 16 bits the 32-bit form reaches up to p = 32768; longer spans divide in 64 bits.
    if (uint64_t(65535) * p < 0x80000000u) {
        const Divider d(p);
        for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t(d(wa * a[i] + j * b[i]));
    } else {
        for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t((uint64_t(wa) * a[i] + uint64_t(j) * b[i]) / p);
    }
}

}  // namespace geometry
}  // namespace vorn
