// Vector forms of the channel moves and the gray rule of 8-bit channels.
// Every pixel move of the direct-colour members is a byte permutation of the
// pixel (a 16-bit channel narrows to its high byte, a byte widens by 257 to
// itself twice), so one byte shuffle per block of four pixels does them all.
#include <emmintrin.h>
#include <immintrin.h>
#include <string.h>
#include <tmmintrin.h>

#include "kernel/kernel.h"
#include "rows_simd.h"
#include "simd_level.h"

namespace vorn {
namespace colour {
namespace {

constexpr int kZero = -1;

// The source byte that byte k of a destination pixel takes, or kZero.
constexpr int SourceByte(uint32_t sb, uint32_t db, bool swap, uint32_t k) {
    const bool wideSource = sb >= 6, wideDest = db >= 6;
    const uint32_t width = wideDest ? 2 : 1;
    uint32_t channel = k / width;
    const uint32_t part = k % width;
    if (sb == 1) return channel == 3 ? kZero : 0;  // a gray level in every channel
    if (channel == 3) {
        if (sb == 3 || sb == 6) return kZero;
    } else if (swap && channel != 1) {
        channel = 2 - channel;
    }
    if (wideSource) return int(channel * 2 + (wideDest ? part : 1));
    return int(channel);
}

struct Masks {
    // Output register r takes bytes from source register 0 and 1.
    uint8_t m[2][2][16];
};

// Shuffles of a block of four pixels.
constexpr Masks MakeMasks(uint32_t sb, uint32_t db, bool swap) {
    Masks masks{};
    for (uint32_t j = 0; j < 32; ++j) {
        const uint32_t r = j / 16, byte = j % 16;
        masks.m[r][0][byte] = masks.m[r][1][byte] = 0x80;
        if (j >= 4 * db) continue;
        const int s = SourceByte(sb, db, swap, j % db);
        if (s == kZero) continue;
        const uint32_t from = (j / db) * sb + uint32_t(s);
        if (from < 16)
            masks.m[r][0][byte] = uint8_t(from);
        else
            masks.m[r][1][byte] = uint8_t(from - 16);
    }
    return masks;
}

// Exactly n bytes in and out, so that no byte outside the pixels is touched.
template <uint32_t N>
inline void LoadBlock(const uint8_t* p, __m128i& a, __m128i& b) {
    b = _mm_setzero_si128();
    if (N == 4) {
        a = _mm_cvtsi32_si128(int(Load32(p)));
    } else if (N == 12) {
        a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_cvtsi32_si128(int(Load32(p + 8))));
    } else {
        a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (N == 24) b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
        if (N == 32) b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    }
}

template <uint32_t N>
inline void StoreBlock(uint8_t* p, __m128i a, __m128i b) {
    if (N == 12) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), a);
        Store32(p + 8, uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(a, 8))));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
        if (N == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), b);
        if (N == 32) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), b);
    }
}

template <uint32_t SB, uint32_t DB, bool SWAP>
inline void MoveOne(const uint8_t* src, uint8_t* dst, uint32_t i) {
    uint8_t t[8];
    memcpy(t, src + SB * i, SB);
    uint8_t* q = dst + DB * i;
    for (uint32_t k = 0; k < DB; ++k) {
        const int s = SourceByte(SB, DB, SWAP, k);
        q[k] = s == kZero ? 0 : t[s];
    }
}

// Block k of four pixels.
template <uint32_t SB, uint32_t DB>
__attribute__((target("ssse3"))) inline void MoveBlock(const uint8_t* src, uint8_t* dst, uint32_t k, const __m128i* m) {
    __m128i a, b;
    LoadBlock<4 * SB>(src + 4 * SB * k, a, b);
    __m128i lo = _mm_shuffle_epi8(a, m[0]), hi = _mm_setzero_si128();
    if (4 * SB > 16) lo = _mm_or_si128(lo, _mm_shuffle_epi8(b, m[1]));
    if (4 * DB > 16) {
        hi = _mm_shuffle_epi8(a, m[2]);
        if (4 * SB > 16) hi = _mm_or_si128(hi, _mm_shuffle_epi8(b, m[3]));
    }
    StoreBlock<4 * DB>(dst + 4 * DB * k, lo, hi);
}

// 24 to 32 bits, eight pixels a step from the last block back: each 16-byte
// half of the register takes four pixels' 12 bytes (and 4 of the next
// pixels', so a block is taken only with two pixels after it) and widens them
// with the shuffle of four. The stores of a block reach no byte of the source
// that a block before it has still to read.
__attribute__((target("avx2"))) uint32_t Widen24To32Avx2(const uint8_t* src, uint8_t* dst, uint32_t n,
                                                         const __m128i& mask) {
    const __m256i m = _mm256_broadcastsi128_si256(mask);
    const uint32_t blocks = n >= 2 ? (n - 2) / 8 : 0;
    for (uint32_t k = blocks; k-- > 0;) {
        const uint8_t* p = src + 24 * k;
        const __m256i in =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), _mm256_shuffle_epi8(in, m));
    }
    return 8 * blocks;
}

// The same blocks from the first on, for a destination apart from the
// source: the lines are then read and written in the order the processor
// fetches ahead. A block of three-byte pixels is read as 16 bytes while as
// many lie within the line.
__attribute__((target("avx2"))) void Widen24To32Avx2Forward(const uint8_t* src, uint8_t* dst, uint32_t blocks,
                                                            const __m128i& mask) {
    const __m256i m = _mm256_broadcastsi128_si256(mask);
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint8_t* p = src + 24 * k;
        const __m256i in =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k), _mm256_shuffle_epi8(in, m));
    }
}

template <uint32_t SB, uint32_t DB, bool SWAP>
__attribute__((target("ssse3"))) void MovePixelsForward(const uint8_t* src, uint8_t* dst, uint32_t n,
                                                        const __m128i* m) {
    const uint32_t blocks = n / 4;
    uint32_t k = 0;
    if (SB == 3 && DB == 4 && ActiveSimdLevel() >= SIMD_AVX2) {
        const uint32_t wide = n >= 2 ? (n - 2) / 8 : 0;  // each reads 28 bytes from its first
        Widen24To32Avx2Forward(src, dst, wide, m[0]);
        k = 2 * wide;
    }
    if (4 * SB < 16) {
        for (; k < blocks && 4 * SB * k + 16 <= SB * n; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * SB * k));
            StoreBlock<4 * DB>(dst + 4 * DB * k, _mm_shuffle_epi8(a, m[0]),
                               4 * DB > 16 ? _mm_shuffle_epi8(a, m[2]) : _mm_setzero_si128());
        }
    }
    for (; k < blocks; ++k) MoveBlock<SB, DB>(src, dst, k, m);
    for (uint32_t i = 4 * blocks; i < n; ++i) MoveOne<SB, DB, SWAP>(src, dst, i);
}

template <uint32_t SB, uint32_t DB, bool SWAP>
__attribute__((target("ssse3"))) void MovePixels(const uint8_t* src, uint8_t* dst, uint32_t n) {
    static constexpr Masks kMasks = MakeMasks(SB, DB, SWAP);
    const __m128i m[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.m[0][0])),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.m[0][1])),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.m[1][0])),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.m[1][1]))};
    const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    if (d + uintptr_t(DB) * n <= s || s + uintptr_t(SB) * n <= d) {
        MovePixelsForward<SB, DB, SWAP>(src, dst, n, m);
        return;
    }
    const uint32_t blocks = n / 4;
    if (SB == 3 && DB == 4 && ActiveSimdLevel() >= SIMD_AVX2) {
        // The pixels after the wide blocks first, then the blocks.
        const uint32_t done = 8 * ((n >= 2 ? n - 2 : 0) / 8);
        for (uint32_t i = n; i-- > done + 4 * ((n - done) / 4);) MoveOne<SB, DB, SWAP>(src, dst, i);
        for (uint32_t k = n / 4; k-- > done / 4;) MoveBlock<SB, DB>(src, dst, k, m);
        Widen24To32Avx2(src, dst, n, m[0]);
        return;
    }
    if (DB > SB) {  // wider: from the last pixel back
        for (uint32_t i = n; i-- > 4 * blocks;) MoveOne<SB, DB, SWAP>(src, dst, i);
        for (uint32_t k = blocks; k-- > 0;) MoveBlock<SB, DB>(src, dst, k, m);
    } else {
        for (uint32_t k = 0; k < blocks; ++k) MoveBlock<SB, DB>(src, dst, k, m);
        for (uint32_t i = 4 * blocks; i < n; ++i) MoveOne<SB, DB, SWAP>(src, dst, i);
    }
}

template <uint32_t SB, uint32_t DB>
bool MoveTo(const uint8_t* src, uint8_t* dst, uint32_t n, bool swap) {
    if (swap)
        MovePixels<SB, DB, true>(src, dst, n);
    else
        MovePixels<SB, DB, false>(src, dst, n);
    return true;
}

template <uint32_t SB>
bool MoveFrom(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t db, bool swap) {
    switch (db) {
        case 3: return MoveTo<SB, 3>(src, dst, n, swap);
        case 4: return MoveTo<SB, 4>(src, dst, n, swap);
        case 6: return MoveTo<SB, 6>(src, dst, n, swap);
        case 8: return MoveTo<SB, 8>(src, dst, n, swap);
        default: return false;
    }
}

inline uint32_t Gray(uint32_t c0, uint32_t c1, uint32_t c2, bool rgbFirst) {
    return rgbFirst ? (2 * c0 + 5 * c1 + c2 + 4) >> 3 : (c0 + 5 * c1 + 2 * c2 + 4) >> 3;
}

template <uint32_t SB>
inline void GrayTail(const uint8_t* src, uint8_t* dst, uint32_t from, uint32_t n, bool rgbFirst) {
    for (uint32_t i = from; i < n; ++i) {
        const uint8_t* p = src + SB * i;
        dst[i] = uint8_t(Gray(p[0], p[1], p[2], rgbFirst));
    }
}

// Four sums of two 16-bit pairs per pixel: (c0 w0 + 5 c1) + (c2 w2).
__attribute__((target("ssse3"))) inline __m128i PixelSums(__m128i px, __m128i weights) {
    return _mm_madd_epi16(_mm_maddubs_epi16(px, weights), _mm_set1_epi16(1));
}

// Sixteen levels from four registers of four sums each.
inline __m128i Levels(__m128i s0, __m128i s1, __m128i s2, __m128i s3) {
    const __m128i four = _mm_set1_epi16(4);
    const __m128i a = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(s0, s1), four), 3);
    const __m128i b = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(s2, s3), four), 3);
    return _mm_packus_epi16(a, b);
}

template <uint32_t SB>
__attribute__((target("ssse3"))) void Gray8Ssse3(const uint8_t* src, uint8_t* dst, uint32_t n, bool rgbFirst) {
    const __m128i weights = rgbFirst ? _mm_set1_epi32(0x00010502) : _mm_set1_epi32(0x00020501);
    // Pixels 0..3 of twelve bytes into four-byte slots, the fourth byte 0.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i spread4 = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const uint32_t blocks = n / 16;
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint8_t* p = src + 16 * SB * k;
        __m128i x0, x1, x2, x3;
        if (SB == 3) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            x0 = _mm_shuffle_epi8(a, spread);
            x1 = _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread);
            x2 = _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread);
            x3 = _mm_shuffle_epi8(c, spread4);
        } else {
            x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        }
        const __m128i g =
            Levels(PixelSums(x0, weights), PixelSums(x1, weights), PixelSums(x2, weights), PixelSums(x3, weights));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), g);
    }
    GrayTail<SB>(src, dst, 16 * blocks, n, rgbFirst);
}

// Four-byte pixels without byte shuffles: words, then pair sums.
inline __m128i PixelSumsSse2(__m128i px, __m128i weights) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weights);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weights);
    return _mm_madd_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(1));
}

void Gray8From32Sse2(const uint8_t* src, uint8_t* dst, uint32_t n, bool rgbFirst) {
    const __m128i weights = rgbFirst ? _mm_set1_epi64x(0x0000000100050002ll) : _mm_set1_epi64x(0x0000000200050001ll);
    const uint32_t blocks = n / 16;
    for (uint32_t k = 0; k < blocks; ++k) {
        const __m128i* p = reinterpret_cast<const __m128i*>(src + 64 * k);
        const __m128i g =
            Levels(PixelSumsSse2(_mm_loadu_si128(p), weights), PixelSumsSse2(_mm_loadu_si128(p + 1), weights),
                   PixelSumsSse2(_mm_loadu_si128(p + 2), weights), PixelSumsSse2(_mm_loadu_si128(p + 3), weights));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), g);
    }
    GrayTail<4>(src, dst, 16 * blocks, n, rgbFirst);
}

}  // namespace

bool FastMovePixels(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t sb, uint32_t db, bool swap) {
    if (ActiveSimdLevel() < SIMD_SSSE3) return false;
    switch (sb) {
        case 1: return MoveFrom<1>(src, dst, n, db, false);
        case 3: return MoveFrom<3>(src, dst, n, db, swap);
        case 4: return MoveFrom<4>(src, dst, n, db, swap);
        case 6: return MoveFrom<6>(src, dst, n, db, swap);
        case 8: return MoveFrom<8>(src, dst, n, db, swap);
        default: return false;
    }
}

bool FastGray8(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t sb, bool rgbFirst) {
    const SimdLevel level = ActiveSimdLevel();
    if (level >= SIMD_SSSE3) {
        if (sb == 3)
            Gray8Ssse3<3>(src, dst, n, rgbFirst);
        else
            Gray8Ssse3<4>(src, dst, n, rgbFirst);
        return true;
    }
    if (level >= SIMD_SSE2 && sb == 4) {
        Gray8From32Sse2(src, dst, n, rgbFirst);
        return true;
    }
    return false;
}

}  // namespace colour
}  // namespace vorn
