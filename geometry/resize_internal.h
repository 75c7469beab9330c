// Private helpers of the resizing sources: typed heap arrays, exact
// division by a divisor fixed for a pass, direct line access, the stepping
// scheme, the one-axis sampling plans of the resamplers and the row workers.
#pragma once

#include <stdint.h>
#include <string.h>

#include "geometry.h"
#include "kernel/owners.h"

namespace vorn {
namespace geometry {

// A typed array in one kernel heap block: the heap-block owner with
// element access.
template <typename T>
class HeapArray : public HeapBlock {
public:
    // False when the block cannot be had (or would pass 2 GB).
    bool allocate(uint64_t count, bool zeroed = false) {
        reset();
        const uint64_t bytes = (count ? count : 1) * sizeof(T);
        if (bytes > 0x7FFFFFF0u) return false;
        reset(zeroed ? KernelCalloc(1, uint32_t(bytes)) : KernelAlloc(uint32_t(bytes)));
        return HeapBlock::get() != nullptr;
    }
    T* get() const { return this->template as<T>(); }
    T& operator[](size_t i) const { return get()[i]; }
};

// floor(n / d) for a divisor fixed for a whole pass and n below 2^31, by one
// 32 x 32 -> 64-bit multiply: m = floor(2^(32+k) / d) + 1 with 2^k < d makes
// the error of n * m / 2^(32+k) smaller than 1/d. k is the top bit of d, at
// most 31.
struct Divider {
    uint32_t multiplier = 0;
    uint32_t shift = 0;
    bool power = true;
    Divider() = default;
    explicit Divider(uint32_t d) {
        uint32_t k = 0;
        while (k < 31 && (d >> (k + 1)) != 0) ++k;
        shift = k;
        power = (d & (d - 1)) == 0;
        if (!power) multiplier = uint32_t((uint64_t(1) << (32 + k)) / d + 1);
    }
    uint32_t operator()(uint32_t n) const {
        return power ? n >> shift : uint32_t((uint64_t(n) * multiplier) >> 32) >> shift;
    }
};

// The stepping scheme of nearest-neighbour mappings: index x of extent D
// maps to floor(x * S / D) of extent S.
inline uint32_t NearestIndex(uint64_t x, uint32_t source, uint32_t dest) { return uint32_t(x * source / dest); }

// Stored line `line` in memory that line access would copy, or null when the
// bitmap keeps it elsewhere (a file, another storage kind) or the line lies
// outside its storage; readers and writers then go through line access.
uint8_t* PlainLine(BitmapRecord* bitmap, int32_t line, uint32_t bytes);

// Line transfers: 1 or the failure (a short transfer is -7 or -5).
int32_t ReadLine(BitmapRecord* bitmap, void* buffer, int32_t line, uint32_t bytes);
int32_t WriteLine(BitmapRecord* bitmap, const void* buffer, int32_t line, uint32_t bytes);

// ---------------------------------------------------------------------------
// One-axis plans. Each output sample of a line (or each output line) is an
// integer combination of input samples fixed by the two extents alone; a plan
// is worked out once and applied to every line, and a window of outputs
// uses the plan of the whole extent, so that it equals the same outputs of
// the whole line.
// ---------------------------------------------------------------------------

// Area average along a shrinking axis: output i is the sum of weight x input
// over its taps, divided by its total weight (units of 1/1024 of a sample).
struct AreaPlan {
    uint32_t outputs = 0;
    uint64_t maxTotal = 0;
    uint32_t box = 0;           // when every output averages `box` whole inputs of its own, else 0
    HeapArray<uint32_t> first;  // outputs + 1 entries: taps of i are first[i] .. first[i+1)
    HeapArray<uint32_t> index;
    HeapArray<uint32_t> weight;
    HeapArray<uint64_t> total;
    HeapArray<Divider> divide;  // for totals below 2^32
    bool build(uint32_t source, uint32_t dest);
    // True when sums of samples up to `maxSample` stay below 2^31.
    bool fits32(uint32_t maxSample) const { return maxTotal < 0x80000000u && maxSample * maxTotal < 0x80000000u; }
};

// Linear interpolation along a growing axis: output i is
// floor(((p - j) x input[left] + j x input[right]) / p).
struct LinearTap {
    uint32_t left, right;
    uint32_t j, p;
};
struct LinearPlan {
    uint32_t outputs = 0;
    uint32_t maxSpan = 0;
    uint32_t copies = 0;  // leading outputs that repeat the first input
    HeapArray<LinearTap> taps;
    bool build(uint32_t source, uint32_t dest);
};

// Cubic spline along a growing line: output i lies between input[left] and
// input[right] at fraction t, with the coefficients of the cubic value.
struct CubicTap {
    uint32_t left, right;
    float t, a, a3, b3;
};
struct CubicPlan {
    uint32_t outputs = 0;
    uint32_t inputs = 0;
    HeapArray<CubicTap> taps;
    bool build(uint32_t source, uint32_t dest);
};
void CubicCoefficients(float t, CubicTap* tap);

// Natural-spline second derivatives of a line of n samples per channel
// (interleaved channels), split where a second difference is 0.
void SplineLineDerivatives8(const uint8_t* line, uint32_t n, float* m, float* u, uint32_t channels);
void SplineLineDerivatives16(const uint16_t* line, uint32_t n, float* m, float* u, uint32_t channels);
// Second derivatives at the middle two of four lines.
void SplineColumnDerivatives8(uint32_t count, const uint8_t* g0, const uint8_t* g1, const uint8_t* g2,
                              const uint8_t* g3, float* m1, float* m2);
void SplineColumnDerivatives16(uint32_t count, const uint16_t* g0, const uint16_t* g1, const uint16_t* g2,
                               const uint16_t* g3, float* m1, float* m2);
// The spline between two lines at fraction t (t <= 0 copies the upper line).
void SplineInterpolateLine8(uint32_t count, uint8_t* out, float t, const uint8_t* a, const uint8_t* b, const float* ma,
                            const float* mb);
void SplineInterpolateLine16(uint32_t count, uint16_t* out, float t, const uint16_t* a, const uint16_t* b,
                             const float* ma, const float* mb);

// ---------------------------------------------------------------------------
// Row workers: outputs first .. first + count - 1 of a plan, reading input
// samples from `in`, which holds input pixel `base` at its start.
// ---------------------------------------------------------------------------
void AreaRow8(const AreaPlan& plan, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t count,
              uint32_t channels);
void AreaRow16(const AreaPlan& plan, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first, uint32_t count,
               uint32_t channels);
void LinearRow8(const LinearPlan& plan, const uint8_t* in, uint32_t base, uint8_t* out, uint32_t first, uint32_t count,
                uint32_t channels);
void LinearRow16(const LinearPlan& plan, const uint16_t* in, uint32_t base, uint16_t* out, uint32_t first,
                 uint32_t count, uint32_t channels);
// The cubic rows need the second derivatives of the whole input line (with
// four floats of room past its end).
void CubicRow8(const CubicPlan& plan, const uint8_t* in, const float* m, uint8_t* out, uint32_t first, uint32_t count,
               uint32_t channels);
void CubicRow16(const CubicPlan& plan, const uint16_t* in, const float* m, uint16_t* out, uint32_t first,
                uint32_t count, uint32_t channels);

// Vertical combinations of whole working lines of n samples.
// sum += weight x row.
void AccumulateRow8(uint32_t* sum, const uint8_t* row, uint32_t n, uint32_t weight);
void AccumulateRow16(uint64_t* sum, const uint16_t* row, uint32_t n, uint32_t weight);
void AccumulateRow16Narrow(uint32_t* sum, const uint16_t* row, uint32_t n, uint32_t weight);
void AccumulateRow8Wide(uint64_t* sum, const uint8_t* row, uint32_t n, uint32_t weight);
// out = sum / total, by the divider or (wide sums) by division.
void DivideRow8(uint8_t* out, const uint32_t* sum, uint32_t n, const Divider& divide);
void DivideRow16(uint16_t* out, const uint32_t* sum, uint32_t n, const Divider& divide);
void DivideRowWide8(uint8_t* out, const uint64_t* sum, uint32_t n, uint64_t total);
void DivideRowWide16(uint16_t* out, const uint64_t* sum, uint32_t n, uint64_t total);
// out = floor((a + b) / 2).
void HalfSumRow8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n);
// out = floor(((p - j) x a + j x b) / p).
void BlendRow8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t j, uint32_t p);
void BlendRow16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t j, uint32_t p);

// ---------------------------------------------------------------------------
// Nearest-neighbour line stretchers.
// ---------------------------------------------------------------------------
bool IsStretchDepth(int32_t bits);
// Destination pixel x takes source pixel start + x q + floor((f + x r) / D);
// with `unit` the quotient is not applied. Packed depths except 4 bits clear
// `lineBytes` of the destination first.
void StretchRowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                       const uint8_t* source, uint8_t* destination, uint32_t count, int32_t denominator, uint32_t unit);
// In-place scalers: forward for shrinking, backward for enlarging.
void ScaleRowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                     const uint8_t* source, uint8_t* destination, uint32_t count, int32_t denominator,
                     uint32_t backward);
void ScaleRowWindowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                           uint32_t first, uint32_t windowCount, const uint8_t* source, uint8_t* destination,
                           uint32_t count, int32_t denominator, uint32_t backward);
// Pixels by a column table: destination x takes source pixel columns[x] of a
// line of sourceCount pixels.
void GatherRow(int32_t bits, const uint32_t* columns, const uint8_t* source, uint8_t* destination, uint32_t count,
               uint32_t sourceCount);

}  // namespace geometry
}  // namespace vorn
