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

// The fixed black and white: the index is the gray of the corrected colour
// from 128 up, so each pixel waits on the decision of the one before. One
// register carries both outcomes of that decision: lanes R, R', G, G', B, B'
// hold a channel as if the pixel before took black and, primed, as if it
// took white (its error, and so the carried 7 x error, then 255 lower). The
// decision only picks the unprimed or primed bytes of the next sums (the
// primed ones sit one byte on, so a mask of -1 moves the picks onto them),
// and it is made from the packed candidates beside the next pixel's
// arithmetic: the gray sum 2R + 5G + B of a candidate is a sum of eight bytes.
//
// The corrected channel is (16 S + cells + 7 e + 15 [cells + 7 e < 0]) >> 4,
// which is S + (cells + 7 e) / 16 with the quotient truncated toward zero.
struct alignas(16) BilevelTables {
    int8_t pick0[16];      // unprimed candidate bytes into lanes R, R, G, G, B, B
    int8_t grayPick0[16];  // R, R, G, G, G, G, G, B of a candidate in each half
    int8_t cellPick[16];   // the low halves of the cells R, G, B, twice each
    int8_t sourceRgb[16];  // bytes R, G, B into lanes R, R, G, G, B, B
    int8_t sourceBgr[16];
    int16_t white[8];  // the carried 7 x -255 of the primed lanes
    int32_t threshold[4];
    int16_t fifteen[8];
    int16_t whiteLevel[8];
    int16_t firstOfPairs[8];
};
const BilevelTables kBilevel = {
    {0, -128, 0, -128, 2, -128, 2, -128, 4, -128, 4, -128, -128, -128, -128, -128},
    {0, 0, 2, 2, 2, 2, 2, 4, 0, 0, 2, 2, 2, 2, 2, 4},
    {0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, -128, -128, -128, -128},
    {0, -128, 0, -128, 1, -128, 1, -128, 2, -128, 2, -128, -128, -128, -128, -128},
    {2, -128, 2, -128, 1, -128, 1, -128, 0, -128, 0, -128, -128, -128, -128, -128},
    {0, -7 * 255, 0, -7 * 255, 0, -7 * 255, 0, 0},
    {1019, 1019, 1019, 1019},  // 2R + 5G + B + 4 >= 1024
    {15, 15, 15, 15, 15, 15, 15, 15},
    {255, 255, 255, 255, 255, 255, 0, 0},
    {1, 0, 1, 0, 1, 0, 0, 0},
};

struct BilevelCarry {
    __m128i v, m, e1, e2;  // the last pixel's corrected channels and decision, its error and the one before
};

// `count` (1 or more) pixels from 3-byte pixels read as four bytes, the
// cells of the line (cleared as they are read) and the cells of the line
// ahead (the pixel before each), with one mark (0 or 0xFF) a pixel. The loop keeps its carried
// values in registers: with eight vector registers the compiler's choice
// would pass them through memory, on the decision's path.
template <bool BGR>
void BilevelRun(const uint8_t* src, int32_t* cells, int32_t* next, uint8_t* marks, uint32_t count, BilevelCarry& c) {
    const BilevelTables& t = kBilevel;
    __asm__ volatile(
        "1:\n\t"
        "movd (%[src]), %%xmm4\n\t"
        "pshufb %[sourcePick], %%xmm4\n\t"
        "psllw $4, %%xmm4\n\t"  // 16 S
        "movdqu (%[cells]), %%xmm5\n\t"
        "pshufb %[cellPick], %%xmm5\n\t"
        "paddw %[white], %%xmm5\n\t"  // cells
        "paddw %%xmm5, %%xmm4\n\t"
        "psubw %[v], %%xmm4\n\t"  // 16 S + cells - v
        "movdqa %[v], %%xmm6\n\t"
        "psubw %%xmm5, %%xmm6\n\t"  // v - cells
        "movdqa %[v], %%xmm7\n\t"
        "psllw $3, %%xmm7\n\t"        // 8 v
        "pcmpgtw %%xmm7, %%xmm6\n\t"  // cells + 7 v < 0
        "paddw %%xmm7, %%xmm4\n\t"
        "pand %[fifteen], %%xmm6\n\t"
        "paddw %%xmm6, %%xmm4\n\t"
        "psraw $4, %%xmm4\n\t"
        "packuswb %%xmm4, %%xmm4\n\t"  // both candidates, clamped
        "movdqa %[pick0], %%xmm5\n\t"
        "psubb %[m], %%xmm5\n\t"
        "movdqa %[grayPick0], %%xmm6\n\t"
        "psubb %[m], %%xmm6\n\t"
        "movdqa %%xmm4, %[v]\n\t"
        "pshufb %%xmm5, %[v]\n\t"  // this pixel, corrected
        "pshufb %%xmm6, %%xmm4\n\t"
        "pxor %%xmm7, %%xmm7\n\t"
        "psadbw %%xmm7, %%xmm4\n\t"    // 2R + 5G + B
        "movq %%xmm7, (%[cells])\n\t"  // the cells read, cleared for the line after next
        "movd %%xmm7, 8(%[cells])\n\t"
        "pcmpgtd %[threshold], %%xmm4\n\t"
        "pshufd $0xa0, %%xmm4, %[m]\n\t"  // its decision
        "movdqa %[whiteLevel], %%xmm5\n\t"
        "pand %[m], %%xmm5\n\t"
        "movdqa %[v], %%xmm6\n\t"
        "psubw %%xmm5, %%xmm6\n\t"  // its error e
        "movdqa %%xmm6, %%xmm5\n\t"
        "paddw %%xmm5, %%xmm5\n\t"
        "paddw %%xmm6, %%xmm5\n\t"
        "paddw %[e2], %%xmm5\n\t"
        "movdqa %[e1], %%xmm7\n\t"
        "paddw %%xmm7, %%xmm7\n\t"
        "paddw %%xmm7, %%xmm7\n\t"
        "paddw %[e1], %%xmm7\n\t"
        "paddw %%xmm7, %%xmm5\n\t"  // 3 e + 5 e1 + e2
        "pmaddwd %[firstOfPairs], %%xmm5\n\t"
        "movdqu %%xmm5, (%[next])\n\t"  // R, G, B and a 0 the next store covers
        "movdqa %[e1], %[e2]\n\t"
        "movdqa %%xmm6, %[e1]\n\t"
        "movd %[m], %%eax\n\t"
        "movb %%al, (%[marks])\n\t"
        "add $3, %[src]\n\t"
        "add $12, %[cells]\n\t"
        "add $12, %[next]\n\t"
        "add $1, %[marks]\n\t"
        "sub $1, %[count]\n\t"
        "jnz 1b\n\t"
        : [src] "+r"(src), [cells] "+r"(cells), [next] "+r"(next), [marks] "+r"(marks), [count] "+r"(count),
          [v] "+x"(c.v), [m] "+x"(c.m), [e1] "+x"(c.e1), [e2] "+x"(c.e2)
        : [sourcePick] "m"(*reinterpret_cast<const __m128i*>(BGR ? t.sourceBgr : t.sourceRgb)),
          [cellPick] "m"(*reinterpret_cast<const __m128i*>(t.cellPick)),
          [white] "m"(*reinterpret_cast<const __m128i*>(t.white)),
          [fifteen] "m"(*reinterpret_cast<const __m128i*>(t.fifteen)),
          [pick0] "m"(*reinterpret_cast<const __m128i*>(t.pick0)),
          [grayPick0] "m"(*reinterpret_cast<const __m128i*>(t.grayPick0)),
          [threshold] "m"(*reinterpret_cast<const __m128i*>(t.threshold)),
          [whiteLevel] "m"(*reinterpret_cast<const __m128i*>(t.whiteLevel)),
          [firstOfPairs] "m"(*reinterpret_cast<const __m128i*>(t.firstOfPairs))
        : "eax", "xmm4", "xmm5", "xmm6", "xmm7", "memory", "cc");
}

// Eight marks a byte, the first in bit 7.
__attribute__((target("ssse3"))) void PackMarks(const uint8_t* marks, uint32_t n, uint8_t* d) {
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, d += 2) {
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks + i));
        const uint32_t bits = uint32_t(_mm_movemask_epi8(_mm_shuffle_epi8(m, reverse)));
        d[0] = uint8_t(bits);
        d[1] = uint8_t(bits >> 8);
    }
    for (; i < n; i += 8) {
        uint32_t bits = 0;
        for (uint32_t j = 0; j < 8; ++j) bits = (bits << 1) | (marks[i + j] & 1u);
        *d++ = uint8_t(bits);
    }
}

template <bool BGR>
__attribute__((target("ssse3"))) void FloydSteinbergBilevel(const uint8_t* src, uint32_t w, int32_t* cur, int32_t* next,
                                                            uint8_t* dest) {
    BilevelCarry c{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    // Runs of whole bytes of marks; the last pixel reads its three bytes
    // from a copy, so that no read passes the line.
    constexpr uint32_t kRun = 512;
    uint8_t marks[kRun + 16];
    const uint8_t* lastPixel = src + 3 * (w - 1);
    const uint8_t last[4] = {lastPixel[0], lastPixel[1], lastPixel[2], 0};
    for (uint32_t x = 0; x < w; x += kRun) {
        const uint32_t n = w - x < kRun ? w - x : kRun;
        const bool final = x + n == w;
        if (n > 1 || !final) BilevelRun<BGR>(src + 3 * x, cur + 3 * (x + 1), next + 3 * x, marks, final ? n - 1 : n, c);
        if (final) BilevelRun<BGR>(last, cur + 3 * (x + n), next + 3 * (x + n - 1), marks + n - 1, 1, c);
        const uint32_t whole = n & ~7u;
        PackMarks(marks, whole, dest + x / 8);
        if (n & 7) {
            uint32_t bits = 0;
            for (uint32_t j = whole; j < n; ++j) bits = (bits << 1) | (marks[j] & 1u);
            const uint32_t have = n & 7;
            uint8_t* d = dest + (x + whole) / 8;
            const uint32_t keep = (1u << (8 - have)) - 1;
            *d = uint8_t((*d & keep) | (bits << (8 - have)));
        }
    }
    // The cell of the last pixel: 5 e + the error before it.
    const __m128i five = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(c.e1, c.e1), _mm_add_epi16(c.e1, c.e1)), c.e1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 3 * w),
                     _mm_madd_epi16(_mm_add_epi16(five, c.e2),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(kBilevel.firstOfPairs))));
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

// One channel: its carried error and the errors of this and the pixel before.
struct CubeChannel {
    int32_t carry = 0, e1 = 0, e2 = 0;
    inline uint32_t Step(const CubeTables& t, uint32_t source, int32_t cell, int32_t* next) {
        int32_t v = int32_t(source) + ((cell + carry) >> 4);
        v = v > 255 ? 255 : v;
        carry = t.carry[v];
        const int32_t e = t.error[v];
        *next = 3 * e + 5 * e1 + e2;
        e2 = e1;
        e1 = e;
        return t.level[v];
    }
};

void FloydSteinbergCube(const uint8_t* rgb, uint32_t w, const int32_t* cur, int32_t* next, uint8_t* dest) {
    static const CubeTables t;
    CubeChannel r, g, b;
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = rgb + 3 * x;
        const int32_t* a = cur + 3 * (x + 1);
        int32_t* n = next + 3 * x;  // the cell of the pixel before
        const uint32_t lr = r.Step(t, p[0], a[0], n), lg = g.Step(t, p[1], a[1], n + 1),
                       lb = b.Step(t, p[2], a[2], n + 2);
        dest[x] = uint8_t(lr * 36 + lg * 6 + lb);
    }
    int32_t* n = next + 3 * w;
    n[0] = 5 * r.e1 + r.e2, n[1] = 5 * g.e1 + g.e2, n[2] = 5 * b.e1 + b.e2;
    n[3] = r.e1, n[4] = g.e1, n[5] = b.e1;
}

}  // namespace

bool FastFloydSteinberg(DitherState* s, const uint8_t* line, bool bgr, uint32_t width, uint8_t* dest) {
    if (width == 0) return false;
    const SimdLevel level = ActiveSimdLevel();
    if (s->kind == DK_FIXED2 && s->destBits == 1 && level >= SIMD_SSSE3) {
        if (bgr)
            FloydSteinbergBilevel<true>(line, width, s->errorLines[0], s->errorLines[1], dest);
        else
            FloydSteinbergBilevel<false>(line, width, s->errorLines[0], s->errorLines[1], dest);
        // As RollErrorLines: the runs cleared the cells they read, so only
        // the cells beyond either end remain. A line narrower than the state
        // leaves cells of an earlier, wider line past its end; they go too,
        // or a later wide line would take them in.
        int32_t* done = s->errorLines[0];
        s->errorLines[0] = s->errorLines[1];
        s->errorLines[1] = done;
        memset(s->errorLines[0], 0, 3 * sizeof(int32_t));
        memset(s->errorLines[0] + 3 * (width + 1), 0, 3 * sizeof(int32_t));
        memset(done, 0, 3 * sizeof(int32_t));
        memset(done + 3 * (width + 1), 0, 3 * (s->errorRowLength - (width + 1)) * sizeof(int32_t));
        return true;
    }
    if (s->kind == DK_CUBE216 && s->destBits == 8 && !bgr && level >= SIMD_SSE2) {
        FloydSteinbergCube(line, width, s->errorLines[0], s->errorLines[1], dest);
        RollErrorLines(s, 1, 1, width);
        return true;
    }
    return false;
}

}  // namespace colour
}  // namespace vorn
