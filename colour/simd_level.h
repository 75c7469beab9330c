// Vector instruction levels of the colour library's fast row paths. Each fast
// path gives the same bytes as the plain loop it stands for; the ceiling lets
// the tests run every level the processor has against the plain loops.
#pragma once

#include <stdint.h>

namespace vorn {
namespace colour {

enum SimdLevel : uint32_t {
    SIMD_PLAIN = 0,  // the plain loops only
    SIMD_SSE2 = 1,
    SIMD_SSSE3 = 2,
    SIMD_SSE41 = 3,
    SIMD_AVX2 = 4,
};

// The highest level this processor and system run.
SimdLevel CpuSimdLevel();
// The level the fast paths use: the processor's, or lower when capped.
SimdLevel ActiveSimdLevel();
// Caps the level (tests); a cap above the processor's is the processor's.
void SetSimdCeiling(SimdLevel ceiling);

}  // namespace colour
}  // namespace vorn
