// Vector form of bilevel lines to 24- and 32-bit colour. Every byte of a
// block of 16 pixels takes the source byte of its pixel by a byte shuffle,
// tests its pixel's bit, and picks that byte of one of the two colours
// repeated over the block.
#include <immintrin.h>
#include <string.h>
#include <tmmintrin.h>

#include "rows_simd.h"
#include "simd_level.h"

namespace vorn {
namespace colour {
namespace {

// Byte j of 32 pixels of DB bytes: its pixel's source byte (of four) and bit.
template <uint32_t DB>
struct BitMasks {
    uint8_t byte[32 * DB], bit[32 * DB];
};

template <uint32_t DB>
constexpr BitMasks<DB> MakeBitMasks() {
    BitMasks<DB> m{};
    for (uint32_t j = 0; j < 32 * DB; ++j) {
        m.byte[j] = uint8_t(j / DB / 8);
        m.bit[j] = uint8_t(0x80 >> (j / DB % 8));
    }
    return m;
}

// The masks and the two colours over 32 pixels.
template <uint32_t DB>
struct Patterns {
    static constexpr BitMasks<DB> kMasks = MakeBitMasks<DB>();
    uint8_t c0[32 * DB], diff[32 * DB];

    Patterns(const uint8_t* colour0, const uint8_t* colour1) {
        for (uint32_t j = 0; j < 32 * DB; ++j) c0[j] = colour0[j % DB], diff[j] = colour0[j % DB] ^ colour1[j % DB];
    }
};

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Blocks of 16 pixels first..end-1 from the last back. Block k takes source
// bytes 2k and 2k + 1, read before its stores to bytes 16 DB k on, which reach
// no source byte of an earlier block.
template <uint32_t DB>
__attribute__((target("ssse3"))) void ExpandSsse3(uint8_t* line, uint32_t first, uint32_t end, const Patterns<DB>& p) {
    __m128i byte[DB], bit[DB], c0[DB], diff[DB];
    for (uint32_t r = 0; r < DB; ++r) {
        byte[r] = Load16(p.kMasks.byte + 16 * r);
        bit[r] = Load16(p.kMasks.bit + 16 * r);
        c0[r] = Load16(p.c0 + 16 * r);
        diff[r] = Load16(p.diff + 16 * r);
    }
    for (uint32_t k = end; k-- > first;) {
        uint16_t two;
        memcpy(&two, line + 2 * k, 2);
        const __m128i src = _mm_cvtsi32_si128(two);
        __m128i out[DB];
        for (uint32_t r = 0; r < DB; ++r) {
            const __m128i bits = _mm_and_si128(_mm_shuffle_epi8(src, byte[r]), bit[r]);
            out[r] = _mm_xor_si128(c0[r], _mm_and_si128(_mm_cmpeq_epi8(bits, bit[r]), diff[r]));
        }
        for (uint32_t r = 0; r < DB; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 16 * DB * k + 16 * r), out[r]);
    }
}

// The same over 32 pixels from four source bytes, held in every lane.
template <uint32_t DB>
__attribute__((target("avx2"))) void ExpandAvx2(uint8_t* line, uint32_t end, const Patterns<DB>& p) {
    __m256i byte[DB], bit[DB], c0[DB], diff[DB];
    for (uint32_t r = 0; r < DB; ++r) {
        byte[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.kMasks.byte + 32 * r));
        bit[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.kMasks.bit + 32 * r));
        c0[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.c0 + 32 * r));
        diff[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.diff + 32 * r));
    }
    for (uint32_t k = end; k-- > 0;) {
        uint32_t four;
        memcpy(&four, line + 4 * k, 4);
        const __m256i src = _mm256_set1_epi32(int(four));
        __m256i out[DB];
        for (uint32_t r = 0; r < DB; ++r) {
            const __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(src, byte[r]), bit[r]);
            out[r] = _mm256_xor_si256(c0[r], _mm256_and_si256(_mm256_cmpeq_epi8(bits, bit[r]), diff[r]));
        }
        for (uint32_t r = 0; r < DB; ++r)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 32 * DB * k + 32 * r), out[r]);
    }
}

template <uint32_t DB>
void Expand(uint8_t* line, uint32_t n, const uint8_t* colour0, const uint8_t* colour1, SimdLevel level) {
    const uint32_t blocks = n / 16;
    // The pixels after the blocks first, from the last back, as the plain loop.
    for (uint32_t i = n; i-- > 16 * blocks;)
        memcpy(line + DB * i, (line[i / 8] >> (7 - i % 8)) & 1 ? colour1 : colour0, DB);
    if (blocks == 0) return;
    const Patterns<DB> p(colour0, colour1);
    if (level >= SIMD_AVX2) {
        // An odd last block, then pairs of blocks.
        ExpandSsse3<DB>(line, blocks & ~1u, blocks, p);
        ExpandAvx2<DB>(line, blocks / 2, p);
    } else {
        ExpandSsse3<DB>(line, 0, blocks, p);
    }
}

}  // namespace

bool FastExpandBilevel(uint8_t* line, uint32_t n, uint32_t db, const uint8_t* colour0, const uint8_t* colour1) {
    const SimdLevel level = ActiveSimdLevel();
    if (level < SIMD_SSSE3 || (db != 3 && db != 4)) return false;
    if (db == 3)
        Expand<3>(line, n, colour0, colour1, level);
    else
        Expand<4>(line, n, colour0, colour1, level);
    return true;
}

}  // namespace colour
}  // namespace vorn
