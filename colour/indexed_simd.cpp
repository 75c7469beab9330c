// Vector forms of palette-source lines to 24- and 32-bit colour.
// Bilevel: every byte of a block of 16 pixels takes the source byte of its
// pixel by a byte shuffle, tests its pixel's bit, and picks that byte of one
// of the two colours repeated over the block.
// Four bits: a byte shuffle looks each channel of 16 pixels up in the
// palette's 16 entries, and three more place the channels.
// Eight bits: the entries of 16 pixels, four to a register, and a shuffle of
// each register to the pixels' bytes.
#include <immintrin.h>
#include <string.h>
#include <tmmintrin.h>

#include "rows_simd.h"
#include "simd_level.h"

namespace vorn {
namespace colour {
namespace {

// Byte j of 32 pixels of DB bytes: its pixel's source byte (of four), its
// pixel's bit and its byte of the pixel.
template <uint32_t DB>
struct BitMasks {
    uint8_t byte[32 * DB], bit[32 * DB], phase[32 * DB];
};

template <uint32_t DB>
constexpr BitMasks<DB> MakeBitMasks() {
    BitMasks<DB> m{};
    for (uint32_t j = 0; j < 32 * DB; ++j) {
        m.byte[j] = uint8_t(j / DB / 8);
        m.bit[j] = uint8_t(0x80 >> (j / DB % 8));
        m.phase[j] = uint8_t(j % DB);
    }
    return m;
}

template <uint32_t DB>
constexpr BitMasks<DB> kMasks = MakeBitMasks<DB>();

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Blocks of 16 pixels first..end-1 from the last back. Block k takes source
// bytes 2k and 2k + 1, read before its stores to bytes 16 DB k on, which reach
// no source byte of an earlier block. The colours are 4 bytes at the low end.
template <uint32_t DB>
__attribute__((target("ssse3"))) void ExpandSsse3(uint8_t* line, uint32_t first, uint32_t end, __m128i colour0,
                                                  __m128i colour1) {
    const BitMasks<DB>& m = kMasks<DB>;
    const __m128i change = _mm_xor_si128(colour0, colour1);
    __m128i byte[DB], bit[DB], c0[DB], diff[DB];
    for (uint32_t r = 0; r < DB; ++r) {
        byte[r] = Load16(m.byte + 16 * r);
        bit[r] = Load16(m.bit + 16 * r);
        const __m128i phase = Load16(m.phase + 16 * r);
        c0[r] = _mm_shuffle_epi8(colour0, phase);
        diff[r] = _mm_shuffle_epi8(change, phase);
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
__attribute__((target("avx2"))) void ExpandAvx2(uint8_t* line, uint32_t end, __m128i colour0, __m128i colour1) {
    const BitMasks<DB>& m = kMasks<DB>;
    const __m256i wide0 = _mm256_broadcastsi128_si256(colour0);
    const __m256i change = _mm256_broadcastsi128_si256(_mm_xor_si128(colour0, colour1));
    __m256i byte[DB], bit[DB], c0[DB], diff[DB];
    for (uint32_t r = 0; r < DB; ++r) {
        byte[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.byte + 32 * r));
        bit[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.bit + 32 * r));
        const __m256i phase = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.phase + 32 * r));
        c0[r] = _mm256_shuffle_epi8(wide0, phase);
        diff[r] = _mm256_shuffle_epi8(change, phase);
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
    uint32_t a, b;
    memcpy(&a, colour0, 4);
    memcpy(&b, colour1, 4);
    const __m128i c0 = _mm_cvtsi32_si128(int(a)), c1 = _mm_cvtsi32_si128(int(b));
    if (level >= SIMD_AVX2) {
        // An odd last block, then pairs of blocks.
        ExpandSsse3<DB>(line, blocks & ~1u, blocks, c0, c1);
        ExpandAvx2<DB>(line, blocks / 2, c0, c1);
    } else {
        ExpandSsse3<DB>(line, 0, blocks, c0, c1);
    }
}

// Byte j of 16 pixels of DB bytes: the byte of plane c it takes, or 0x80.
template <uint32_t DB>
struct PlaneMasks {
    uint8_t m[DB][3][16];
};

template <uint32_t DB>
constexpr PlaneMasks<DB> MakePlaneMasks() {
    PlaneMasks<DB> p{};
    for (uint32_t j = 0; j < 16 * DB; ++j)
        for (uint32_t c = 0; c < 3; ++c) p.m[j / 16][c][j % 16] = j % DB == c ? uint8_t(j / DB) : 0x80;
    return p;
}

template <uint32_t DB>
constexpr PlaneMasks<DB> kPlaneMasks = MakePlaneMasks<DB>();

// Blocks of 16 pixels from the last back: block k takes source bytes 8k to
// 8k + 7, read before its stores to bytes 16 DB k on.
template <uint32_t DB>
__attribute__((target("ssse3"))) void NibblesSsse3(uint8_t* line, uint32_t blocks, const uint8_t (*table)[8]) {
    uint8_t planes[3][16];
    for (uint32_t x = 0; x < 16; ++x)
        for (uint32_t c = 0; c < 3; ++c) planes[c][x] = table[x][c];
    __m128i lut[3], m[DB][3];
    for (uint32_t c = 0; c < 3; ++c) lut[c] = Load16(planes[c]);
    for (uint32_t r = 0; r < DB; ++r)
        for (uint32_t c = 0; c < 3; ++c) m[r][c] = Load16(kPlaneMasks<DB>.m[r][c]);
    const __m128i low = _mm_set1_epi8(15);
    for (uint32_t k = blocks; k-- > 0;) {
        const __m128i src = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 8 * k));
        // The first pixel of a byte is its high half.
        const __m128i index = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(src, 4), low), _mm_and_si128(src, low));
        __m128i plane[3], out[DB];
        for (uint32_t c = 0; c < 3; ++c) plane[c] = _mm_shuffle_epi8(lut[c], index);
        for (uint32_t r = 0; r < DB; ++r)
            out[r] =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(plane[0], m[r][0]), _mm_shuffle_epi8(plane[1], m[r][1])),
                             _mm_shuffle_epi8(plane[2], m[r][2]));
        for (uint32_t r = 0; r < DB; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 16 * DB * k + 16 * r), out[r]);
    }
}

template <uint32_t DB>
void Nibbles(uint8_t* line, uint32_t n, const uint8_t (*table)[8]) {
    const uint32_t blocks = n / 16;
    for (uint32_t i = n; i-- > 16 * blocks;) memcpy(line + DB * i, table[(line[i / 2] >> (i & 1 ? 0 : 4)) & 15], DB);
    NibblesSsse3<DB>(line, blocks, table);
}

// Byte j of 16 pixels of DB bytes from register v of four palette entries
// (blue, green, red, reserved), or 0x80; blue first when `bgr`.
template <uint32_t DB>
struct EntryMasks {
    uint8_t m[DB][4][16];
};

template <uint32_t DB>
constexpr EntryMasks<DB> MakeEntryMasks(bool bgr) {
    EntryMasks<DB> e{};
    for (uint32_t j = 0; j < 16 * DB; ++j) {
        const uint32_t pixel = j / DB, c = j % DB;
        for (uint32_t v = 0; v < 4; ++v)
            e.m[j / 16][v][j % 16] = pixel / 4 == v && c < 3 ? uint8_t(pixel % 4 * 4 + (bgr ? c : 2 - c)) : 0x80;
    }
    return e;
}

template <uint32_t DB, bool BGR>
constexpr EntryMasks<DB> kEntryMasks = MakeEntryMasks<DB>(BGR);

inline int32_t Entry(const uint8_t* palette, uint32_t x) {
    int32_t e;
    memcpy(&e, palette + 4 * x, 4);
    return e;
}

// Blocks of 16 pixels from the last back: block k takes source bytes 16k to
// 16k + 15, read before its stores to bytes 16 DB k on. Output register r
// takes the entries of pixels 16 r / DB to (16 r + 15) / DB.
template <uint32_t DB, bool BGR>
__attribute__((target("ssse3"))) void EntriesSsse3(uint8_t* line, uint32_t blocks, const uint8_t* palette) {
    const EntryMasks<DB>& e = kEntryMasks<DB, BGR>;
    for (uint32_t k = blocks; k-- > 0;) {
        const uint8_t* x = line + 16 * k;
        __m128i v[4];
        for (uint32_t i = 0; i < 4; ++i)
            v[i] = _mm_setr_epi32(Entry(palette, x[4 * i]), Entry(palette, x[4 * i + 1]), Entry(palette, x[4 * i + 2]),
                                  Entry(palette, x[4 * i + 3]));
        __m128i out[DB];
        for (uint32_t r = 0; r < DB; ++r) {
            out[r] = _mm_setzero_si128();
            for (uint32_t i = 16 * r / DB / 4; i <= (16 * r + 15) / DB / 4; ++i)
                out[r] = _mm_or_si128(out[r], _mm_shuffle_epi8(v[i], Load16(e.m[r][i])));
        }
        for (uint32_t r = 0; r < DB; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 16 * DB * k + 16 * r), out[r]);
    }
}

template <uint32_t DB, bool BGR>
void Entries(uint8_t* line, uint32_t n, const uint8_t* palette) {
    const uint32_t blocks = n / 16;
    for (uint32_t i = n; i-- > 16 * blocks;) {
        const uint8_t* c = palette + 4 * line[i];
        uint8_t* q = line + DB * i;
        const uint8_t c0 = c[BGR ? 0 : 2], c1 = c[1], c2 = c[BGR ? 2 : 0];
        q[0] = c0, q[1] = c1, q[2] = c2;
        if (DB == 4) q[3] = 0;
    }
    EntriesSsse3<DB, BGR>(line, blocks, palette);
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

bool FastExpandNibbles(uint8_t* line, uint32_t n, uint32_t db, const uint8_t (*table)[8]) {
    if (ActiveSimdLevel() < SIMD_SSSE3 || (db != 3 && db != 4)) return false;
    if (db == 3)
        Nibbles<3>(line, n, table);
    else
        Nibbles<4>(line, n, table);
    return true;
}

bool FastExpandBytes(uint8_t* line, uint32_t n, uint32_t db, const uint8_t* palette, bool bgr) {
    if (ActiveSimdLevel() < SIMD_SSSE3 || (db != 3 && db != 4)) return false;
    if (db == 3)
        bgr ? Entries<3, true>(line, n, palette) : Entries<3, false>(line, n, palette);
    else
        bgr ? Entries<4, true>(line, n, palette) : Entries<4, false>(line, n, palette);
    return true;
}

}  // namespace colour
}  // namespace vorn
