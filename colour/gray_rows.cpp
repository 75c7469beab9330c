// Gray line converters between 8, 12 and 16 bits, through a bit window or a lookup table.
#include <emmintrin.h>
#include <immintrin.h>

#include "pixels.h"
#include "simd_level.h"

using namespace vorn::colour;

namespace {

// Converts lines of gray samples from one width to another. In the converters that take a mask and
// shift, each sample is shifted and masked to a level, which either picks a palette entry whose
// gray is scaled to the output, or is itself scaled. Same-width and narrowing converters hand
// grayRow a reader, a writer and one scaling function for each of those two cases, and it runs
// from the first pixel on. Widening converters loop from the last pixel back. When 16-bit samples
// only need their high byte, vector blocks replace grayRow.
template <typename Read, typename Write>
void grayRow(uint32_t n, const RGBQUAD* lut, Read read, Write write, uint32_t mask, uint32_t shift,
             uint32_t (*fromLut)(uint32_t), uint32_t (*fromSample)(uint32_t, uint32_t)) {
    for (uint32_t i = 0; i < n; ++i) {
        // The level never exceeds the mask, so a palette needs entries up to index mask: a mask of
        // 0xFF can reach entry 255.
        const uint32_t v = (read(i) >> shift) & mask;
        write(i, lut ? fromLut(grayOf(lut[v])) : fromSample(v, mask));
    }
}

// The high bytes of 32 samples at a time; the pixels done.
__attribute__((target("avx2"))) uint32_t HighBytesAvx2(uint32_t n, const uint8_t* source, uint8_t* dest) {
    // Only whole blocks of 32 are done, so for n = 50 this returns 32 and the caller must finish
    // the other 18.
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 2 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 2 * i + 32));
        // Packing works within each half; the quarters go back in order.
        const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
        // Packing leaves the quarters as a low, b low, a high, b high; 0xD8 selects 0, 2, 1, 3,
        // which restores pixel order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i;
}

uint32_t keepLevel(uint32_t g) { return g; }
// Equals g * 4095 / 255 rounded down, since 4095 / 255 is 16 + 1/17: 255 gives 4080 + 15 = 4095.
uint32_t lutTo12(uint32_t g) { return g * 16 + g / 17; }
// Repeats the byte in both halves, so 0xAB becomes 0xABAB and 255 reaches 65535.
uint32_t lutTo16(uint32_t g) { return g * 257; }
uint32_t lutTo12Scaled(uint32_t g) { return g * 4095 / 255; }
// A window of no bits (mask 0) reads every sample as level 0.
uint32_t to8(uint32_t v, uint32_t mask) { return mask == 0 ? 0 : mask < 255 ? v * 255 / mask : v; }
// A narrow window is stretched to the full range: with mask 255, level 128 becomes 2055.
uint32_t to12(uint32_t v, uint32_t mask) { return mask == 0 ? 0 : mask < 4095 ? v * 4095 / mask : v; }
uint32_t stretch12(uint32_t v, uint32_t mask) { return mask ? v * 4095 / mask : 0; }
// The product fits 32 bits for levels up to 65535, as 65535 * 65535 is below 2^32.
uint32_t stretch16(uint32_t v, uint32_t mask) { return mask ? v * 65535 / mask : 0; }

auto reader12(const uint8_t* s) {
    return [s](uint32_t i) { return Read12(s, i); };
}
auto reader16(const uint8_t* s) {
    return [s](uint32_t i) { return load16(s + 2 * i); };
}
auto writer8(uint8_t* d) {
    return [d](uint32_t i, uint32_t v) { d[i] = uint8_t(v); };
}
auto writer12(uint8_t* d) {
    return [d](uint32_t i, uint32_t v) { Write12(d, i, v & 0xFFF); };
}
auto writer16(uint8_t* d) {
    return [d](uint32_t i, uint32_t v) { store16(d + 2 * i, v); };
}

}  // namespace

extern "C" void VORN_API Gray12ToGray8Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                          uint32_t mask, uint32_t shift) {
    grayRow(n, lut, reader12(source), writer8(dest), mask, shift, keepLevel, to8);
}

extern "C" void VORN_API Gray12ToGray16Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                           uint32_t mask, uint32_t shift) {
    // Widening: from the end, so that the same buffer may be both.
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t v = (Read12(source, i) >> shift) & mask;
        store16(dest + 2 * i, lut ? lutTo16(grayOf(lut[v])) : stretch16(v, mask));
    }
}

extern "C" void VORN_API Gray12ToGray12Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                           uint32_t mask, uint32_t shift) {
    grayRow(n, lut, reader12(source), writer12(dest), mask, shift, lutTo12, stretch12);
}

extern "C" void VORN_API Gray16ToGray12Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                           uint32_t mask, uint32_t shift) {
    grayRow(n, lut, reader16(source), writer12(dest), mask, shift, lutTo12Scaled, to12);
}

extern "C" void VORN_API Gray16ToGray16Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                           uint32_t mask, uint32_t shift) {
    grayRow(n, lut, reader16(source), writer16(dest), mask, shift, lutTo16, stretch16);
}

extern "C" void VORN_API Gray16ToGray8Row(uint32_t n, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                          uint32_t mask, uint32_t shift) {
    const SimdLevel level = ActiveSimdLevel();
    // With this window to8 would return the level unchanged, so taking high bytes gives the same
    // result as grayRow; a palette needs a look-up per pixel and cannot come this way.
    if (!lut && mask == 0xFF && shift == 8 && level >= SIMD_SSE2) {  // the common narrowing: high bytes
        // Each block is read before it is written, and later blocks are read
        // from beyond what earlier ones wrote, so this also runs in place.
        const uint32_t from = level >= SIMD_AVX2 ? HighBytesAvx2(n, source, dest) : 0;
        uint32_t i = from;
        for (; i + 16 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i + 16));
            // After the shift each value is at most 255, so the saturating pack alters none.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i),
                             _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
        // Samples are little-endian, so the odd byte is the high one.
        for (; i < n; ++i) dest[i] = source[2 * i + 1];
        return;
    }
    grayRow(n, lut, reader16(source), writer8(dest), mask, shift, keepLevel, to8);
}

extern "C" void VORN_API Gray8ToGray16Row(const uint8_t* source, uint8_t* dest, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
        // Copied before the stores, because at i = 0 the first store overwrites this very byte
        // when both lines share a buffer.
        const uint8_t v = source[i];
        dest[2 * i] = v;
        dest[2 * i + 1] = v;
    }
}

extern "C" void VORN_API Gray8ToGray12Row(const uint8_t* source, uint8_t* dest, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t v = source[i];
        Write12(dest, i, v * 16 + v / 17);
    }
}
