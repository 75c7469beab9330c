// Floyd-Steinberg lines for the two palettes whose match is a rule rather
// than a search: the fixed black and white (1 bit) and the 216-colour cube.
// Both give exactly the indices and error cells of the plain kernel loop.
#include <emmintrin.h>
#include <tmmintrin.h>

#include "dither_rows.h"
#include "simd_level.h"

namespace vorn {
namespace colour {
namespace {

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Four 16-bit lanes as 32-bit cells; the fourth lane is 0 and lands in the
// red cell of the next pixel, which its own store writes afterwards.
inline void StoreCells(int32_t* cell, __m128i v16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16));
}

inline __m128i NextLineCells(__m128i e, __m128i e1, __m128i e2) {
    // 3 e(p + 1) + 5 e(p) + e(p - 1)
    const __m128i three = _mm_add_epi16(_mm_add_epi16(e, e), e);
    const __m128i five = _mm_add_epi16(_mm_slli_epi16(e1, 2), e1);
    return _mm_add_epi16(_mm_add_epi16(three, five), e2);
}

// The fixed black and white: the index is the gray of the corrected colour
// from 128 up, so the next pixel waits on that decision. Each register holds
// the R, G, B lanes twice, the low half as if the pixel before took black
// and the high half as if it took white (its carried error then 7 x 255
// lower); the decision only picks a half, beside the next sums.
__attribute__((target("ssse3"))) void FloydSteinbergBilevel(const uint8_t* rgb, uint32_t w, const int32_t* cur,
                                                            int32_t* next, uint8_t* dest) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i keepRgb = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i white = _mm_setr_epi16(0, 0, 0, 0, -7 * 255, -7 * 255, -7 * 255, 0);
    // Bytes r, g, b into 16-bit lanes 0..2 of both halves; with 4 added to
    // its byte numbers it takes the high half's lanes of a packed register.
    const __m128i spread = _mm_setr_epi8(0, -128, 1, -128, 2, -128, -128, -128, 0, -128, 1, -128, 2, -128, -128, -128);
    const __m128i four = _mm_set1_epi8(4);
    const __m128i grayWeights = _mm_setr_epi16(2, 5, 1, 0, 2, 5, 1, 0);
    const __m128i threshold = _mm_set1_epi32(1019);  // 2R + 5G + B + 4 >= 1024
    const __m128i whiteLevel = _mm_setr_epi16(255, 255, 255, 0, 255, 255, 255, 0);

    __m128i v = zero, m = zero, pick = spread;
    __m128i e1 = zero, e2 = zero;
    uint32_t bits = 0;
    uint8_t* d = dest;
    for (uint32_t x = 0; x < w; ++x) {
        const __m128i source = _mm_shuffle_epi8(_mm_cvtsi32_si128(int(Load32(rgb + 3 * x))), spread);
        const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + 3 * (x + 1)));
        const __m128i carried = _mm_add_epi16(_mm_and_si128(_mm_packs_epi32(cells, cells), keepRgb), white);
        // (cells + 7 e) / 16, truncated toward zero, + source, clamped.
        const __m128i y = _mm_add_epi16(_mm_sub_epi16(carried, v), _mm_slli_epi16(v, 3));
        const __m128i q = _mm_sign_epi16(_mm_srli_epi16(_mm_abs_epi16(y), 4), y);
        const __m128i sum = _mm_add_epi16(q, source);
        const __m128i corrected = _mm_shuffle_epi8(_mm_packus_epi16(sum, sum), pick);
        if (x > 0) {
            const __m128i e = _mm_sub_epi16(v, _mm_and_si128(m, whiteLevel));
            bits = (bits << 1) | (uint32_t(_mm_cvtsi128_si32(m)) & 1);
            if ((x & 7) == 0) {
                *d++ = uint8_t(bits);
                bits = 0;
            }
            StoreCells(next + 3 * (x - 1), NextLineCells(e, e1, e2));
            e2 = e1;
            e1 = e;
        }
        v = corrected;
        __m128i g = _mm_madd_epi16(v, grayWeights);
        g = _mm_add_epi32(g, _mm_shuffle_epi32(g, 0xB1));
        m = _mm_cmpgt_epi32(g, threshold);
        pick = _mm_or_si128(spread, _mm_and_si128(m, four));
    }
    const __m128i e = _mm_sub_epi16(v, _mm_and_si128(m, whiteLevel));
    bits = (bits << 1) | (uint32_t(_mm_cvtsi128_si32(m)) & 1);
    StoreCells(next + 3 * (w - 1), NextLineCells(e, e1, e2));
    StoreCells(next + 3 * w, NextLineCells(zero, e, e1));
    const uint32_t have = w & 7;
    if (have == 0) {
        *d = uint8_t(bits);
    } else {
        const uint32_t keep = (1u << (8 - have)) - 1;
        *d = uint8_t((*d & keep) | (bits << (8 - have)));
    }
}

// The cube: each channel's level is its own, v / 51, and its error v mod 51
// is never negative, so every cell stays 0 or more and the division by 16
// of the sums is a shift.
struct CubeTables {
    uint8_t level[256];
    int16_t carry[256];  // 7 x (v mod 51)
    int16_t error[256];  // v mod 51
    CubeTables() {
        for (uint32_t v = 0; v < 256; ++v) {
            level[v] = uint8_t(v / 51);
            error[v] = int16_t(v % 51);
            carry[v] = int16_t(7 * (v % 51));
        }
    }
};

void FloydSteinbergCube(const uint8_t* rgb, uint32_t w, const int32_t* cur, int32_t* next, uint8_t* dest) {
    static const CubeTables t;
    int32_t carry[3] = {0, 0, 0}, e1[3] = {0, 0, 0}, e2[3] = {0, 0, 0};
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = rgb + 3 * x;
        const int32_t* a = cur + 3 * (x + 1);
        int32_t* b = next + 3 * x;  // the cell of the pixel before
        uint32_t levels[3];
        for (int c = 0; c < 3; ++c) {
            int32_t v = p[c] + ((a[c] + carry[c]) >> 4);
            v = v > 255 ? 255 : v;
            levels[c] = t.level[v];
            carry[c] = t.carry[v];
            const int32_t e = t.error[v];
            b[c] = 3 * e + 5 * e1[c] + e2[c];
            e2[c] = e1[c];
            e1[c] = e;
        }
        dest[x] = uint8_t(levels[0] * 36 + levels[1] * 6 + levels[2]);
    }
    int32_t* b = next + 3 * w;
    for (int c = 0; c < 3; ++c) {
        b[c] = 5 * e1[c] + e2[c];
        b[c + 3] = e1[c];
    }
}

}  // namespace

bool FastFloydSteinberg(DitherState* s, const uint8_t* rgb, uint32_t width, uint8_t* dest) {
    if (width == 0) return false;
    const SimdLevel level = ActiveSimdLevel();
    if (s->kind == DK_FIXED2 && s->destBits == 1 && level >= SIMD_SSSE3) {
        FloydSteinbergBilevel(rgb, width, s->errorLines[0], s->errorLines[1], dest);
    } else if (s->kind == DK_CUBE216 && s->destBits == 8 && level >= SIMD_SSE2) {
        FloydSteinbergCube(rgb, width, s->errorLines[0], s->errorLines[1], dest);
    } else {
        return false;
    }
    RollErrorLines(s, 1, 1, width);
    return true;
}

}  // namespace colour
}  // namespace vorn
