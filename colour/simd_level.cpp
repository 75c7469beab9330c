// Which vector paths this processor runs, checked once.
#include "simd_level.h"

namespace vorn {
namespace colour {
namespace {

SimdLevel Detect() {
    __builtin_cpu_init();
    // The checks of avx2 include the system's saving of the wide registers.
    if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
    if (__builtin_cpu_supports("sse4.1")) return SIMD_SSE41;
    if (__builtin_cpu_supports("ssse3")) return SIMD_SSSE3;
    if (__builtin_cpu_supports("sse2")) return SIMD_SSE2;
    return SIMD_PLAIN;
}

volatile uint32_t g_ceiling = SIMD_AVX2;

}  // namespace

SimdLevel CpuSimdLevel() {
    static const SimdLevel level = Detect();
    return level;
}

SimdLevel ActiveSimdLevel() {
    const SimdLevel cpu = CpuSimdLevel();
    const uint32_t cap = g_ceiling;
    return cap < cpu ? SimdLevel(cap) : cpu;
}

void SetSimdCeiling(SimdLevel ceiling) { g_ceiling = ceiling; }

}  // namespace colour
}  // namespace vorn
