// Row conversion from 24-, 32-, 48- and 64-bit sources, and colour order 5.
#include "nearest_search.h"
#include "pixels.h"
#include "rows_simd.h"
#include "simd_level.h"

#include <emmintrin.h>

namespace vorn {
namespace colour {
namespace {

// Units of 1/8192, rows give output channels from (c0, c1, c2) in BGR positions.
constexpr int32_t kForward[3][3] = {{7151, 897, 145}, {394, 7067, 731}, {1067, 2841, 4284}};
constexpr int32_t kInverse[3][3] = {{9467, -1151, -125}, {-305, 10232, -1735}, {-2156, -6498, 16846}};

// Applies kForward to one pixel through load and store callbacks, so 8-bit and 16-bit rows share
// one formula. Adding 4095 before the shift rounds to nearest, with an exact half going down. With
// limit 255, (255, 0, 0) gives (223, 12, 33): the first sum is 7151 * 255 + 4095 = 1827600, and
// 1827600 >> 13 is 223.
template <typename Load, typename Store>
inline void forwardPixel(Load load, Store store, uint32_t limit) {
    // All three channels are read before the first store, because the callers store into the same
    // bytes they load from.
    const uint32_t c0 = load(0), c1 = load(1), c2 = load(2);
    for (int k = 0; k < 3; ++k) {
        uint32_t v =
            (uint32_t(kForward[k][0]) * c0 + uint32_t(kForward[k][1]) * c1 + uint32_t(kForward[k][2]) * c2 + 4095) >>
            13;
        // The first row of kForward adds up to 8193, so 16-bit white comes to 65543 here. Stored
        // uncut it would wrap to 7.
        store(k, v > limit ? limit : v);
    }
}

// Signed arithmetic, because kInverse has negative weights. The largest sum, 16846 * 65535 + 4095,
// is about 1.1 billion and fits int32_t; much larger weights would overflow it.
template <typename Load, typename Store>
inline void inversePixel(Load load, Store store, int32_t limit) {
    const int32_t c0 = int32_t(load(0)), c1 = int32_t(load(1)), c2 = int32_t(load(2));
    int32_t out[3];
    for (int k = 0; k < 3; ++k) {
        // Saturated input leaves the range on both sides: (255, 0, 0) gives 295 in channel 0, cut
        // to 255, and -8 in channel 1, raised to 0.
        int32_t v = (kInverse[k][0] * c0 + kInverse[k][1] * c1 + kInverse[k][2] * c2 + 4095) / 8192;
        out[k] = v < 0 ? 0 : v > limit ? limit : v;
    }
    for (int k = 0; k < 3; ++k) store(k, uint32_t(out[k]));
}

// A source pixel: channels of 8 or 16 bits, red/green/blue and the fourth.
template <uint32_t BYTES, bool WIDE>
struct DirectSource {
    // In fromDirect this is also the output line, so a pixel must be read whole before its result
    // is written.
    const uint8_t* buf;
    bool rgbFirst;
    static constexpr bool kFourth = BYTES == 4 || BYTES == 8;
    inline uint32_t ch(uint32_t i, uint32_t k) const {
        const uint8_t* p = buf + BYTES * i;
        return WIDE ? load16(p + 2 * k) : p[k];
    }
    // Returns the channels at the source's own width, 8 or 16 bits; callers narrow them. Without a
    // fourth channel x is 0.
    inline void read(uint32_t i, uint32_t& r, uint32_t& g, uint32_t& b, uint32_t& x) const {
        const uint32_t c0 = ch(i, 0), c1 = ch(i, 1), c2 = ch(i, 2);
        r = rgbFirst ? c0 : c2;
        g = c1;
        b = rgbFirst ? c2 : c0;
        x = kFourth ? ch(i, 3) : 0;
    }
};

// Channels 0 and 2 of 24-bit pixels exchanged in place, sixteen pixels (48
// bytes, three registers) at a time: byte k takes byte k + 2 when k % 3 is 0,
// byte k - 2 when k % 3 is 2, and keeps itself otherwise.
void swapChannels24(uint8_t* buf, int32_t n) {
    struct Masks {
        __m128i keep[3], next[3], previous[3];
        Masks() {
            alignas(16) uint8_t k[3][16], x[3][16], v[3][16];
            for (int j = 0; j < 3; ++j)
                for (int t = 0; t < 16; ++t) {
                    // 48 is a multiple of 3, so each block starts on channel 0 and one set of
                    // masks serves all blocks. The registers differ because 16 is not: byte 0 of
                    // the second register is byte 16 of the block, and 16 % 3 = 1 makes it a kept
                    // middle channel.
                    const int m = (16 * j + t) % 3;
                    k[j][t] = m == 1 ? 0xFF : 0, x[j][t] = m == 0 ? 0xFF : 0, v[j][t] = m == 2 ? 0xFF : 0;
                }
            for (int j = 0; j < 3; ++j) {
                keep[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(k[j]));
                next[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(x[j]));
                previous[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(v[j]));
            }
        }
    };
    // Built on the first call and shared by all later ones; being static, it is also usable in
    // pick without a capture.
    static const Masks m;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        auto* p = reinterpret_cast<__m128i*>(buf + 3 * i);
        // All three registers are loaded before any is stored, since each result needs bytes from
        // its neighbours as they were.
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
        // The block moved down two bytes: the top two bytes of an come from the start of b, so a
        // pixel split between registers still finds its partner.
        const __m128i an = _mm_or_si128(_mm_srli_si128(a, 2), _mm_slli_si128(b, 14));
        const __m128i bn = _mm_or_si128(_mm_srli_si128(b, 2), _mm_slli_si128(c, 14));
        // The two zero bytes shifted in at the top are block bytes 46 and 47, channels 1 and 2,
        // which never take from next. In the same way the zeros at the bottom of ap fall on
        // channels 0 and 1, which never take from previous.
        const __m128i cn = _mm_srli_si128(c, 2);
        const __m128i ap = _mm_slli_si128(a, 2);
        const __m128i bp = _mm_or_si128(_mm_slli_si128(b, 2), _mm_srli_si128(a, 14));
        const __m128i cp = _mm_or_si128(_mm_slli_si128(c, 2), _mm_srli_si128(b, 14));
        auto pick = [](__m128i x, __m128i xn, __m128i xp, int j) {
            return _mm_or_si128(_mm_and_si128(x, m.keep[j]),
                                _mm_or_si128(_mm_and_si128(xn, m.next[j]), _mm_and_si128(xp, m.previous[j])));
        };
        _mm_storeu_si128(p, pick(a, an, ap, 0));
        _mm_storeu_si128(p + 1, pick(b, bn, bp, 1));
        _mm_storeu_si128(p + 2, pick(c, cn, cp, 2));
    }
    // The last n % 16 pixels, or the whole row when it is shorter than sixteen.
    for (; i < n; ++i) {
        uint8_t* q = buf + 3 * i;
        const uint8_t t = q[0];
        q[0] = q[2], q[2] = t;
    }
}

// Colour to colour: channels narrowed, widened or reordered, every size fixed
// at compile time. Wider destinations run from the last pixel backwards.
template <uint32_t SB, bool SW, uint32_t DB, bool DW, bool SWAP>
void moveChannels(uint8_t* buf, int32_t n) {
    // The n > 0 test keeps a negative count from becoming a huge unsigned one. When the vector
    // form declines, the code below does the same work.
    if (n > 0 && FastMovePixels(buf, buf, uint32_t(n), SB, DB, SWAP)) return;
    if constexpr (SB == 3 && !SW && DB == 3 && !DW && SWAP) {
        if (ActiveSimdLevel() >= SIMD_SSE2) {
            swapChannels24(buf, n);
            return;
        }
    }
    // Reads the whole pixel into locals before writing, because source and destination pixels may
    // overlap in buf.
    auto one = [buf](uint32_t i) {
        const uint8_t* p = buf + SB * i;
        uint32_t c0, c1, c2, x;
        if (SW) {
            c0 = load16(p), c1 = load16(p + 2), c2 = load16(p + 4);
            x = SB == 8 ? load16(p + 6) : 0;
        } else {
            c0 = p[0], c1 = p[1], c2 = p[2];
            x = SB == 4 ? p[3] : 0;
        }
        if (SWAP) {
            const uint32_t t = c0;
            c0 = c2, c2 = t;
        }
        uint8_t* q = buf + DB * i;
        if (DW) {
            // 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 0x80 becomes
            // 0x8080.
            constexpr uint32_t kWiden = SW ? 1 : 257;
            store16(q, c0 * kWiden), store16(q + 2, c1 * kWiden), store16(q + 4, c2 * kWiden);
            if (DB == 8) store16(q + 6, x * kWiden);
        } else {
            // Narrowing keeps the high byte without rounding, so 0x80FF becomes 0x80.
            constexpr uint32_t kNarrow = SW ? 8 : 0;
            q[0] = uint8_t(c0 >> kNarrow), q[1] = uint8_t(c1 >> kNarrow), q[2] = uint8_t(c2 >> kNarrow);
            if (DB == 4) q[3] = uint8_t(x >> kNarrow);
        }
    };
    // Going from 3 to 4 bytes, a forward run would write pixel 0 over byte 3, the first byte of
    // pixel 1, before that pixel was read.
    if (DB > SB) {
        for (int32_t i = n - 1; i >= 0; --i) one(uint32_t(i));
    } else {
        for (int32_t i = 0; i < n; ++i) one(uint32_t(i));
    }
}

// Turns the run-time depth into template arguments. Any d other than 24, 32 and 48 is written as
// 8-byte pixels, so the depth must have been checked before.
template <uint32_t SB, bool SW, bool SWAP>
void moveChannelsSwap(uint8_t* buf, int32_t n, uint32_t d) {
    switch (d) {
        case 24: moveChannels<SB, SW, 3, false, SWAP>(buf, n); break;
        case 32: moveChannels<SB, SW, 4, false, SWAP>(buf, n); break;
        case 48: moveChannels<SB, SW, 6, true, SWAP>(buf, n); break;
        default: moveChannels<SB, SW, 8, true, SWAP>(buf, n); break;
    }
}

template <uint32_t SB, bool SW>
void moveChannelsTo(uint8_t* buf, int32_t n, uint32_t d, bool swap) {
    if (swap)
        moveChannelsSwap<SB, SW, true>(buf, n, d);
    else
        moveChannelsSwap<SB, SW, false>(buf, n, d);
}

// Converts the row in place, choosing the branch by d. No output of the walk calls here is wider
// than its source pixel, so they all pass false, unlike the widening calls for palette sources.
template <uint32_t BYTES, bool WIDE>
int32_t fromDirect(uint8_t* buf, int32_t n, uint32_t d, uint32_t dorder, const RGBQUAD* dp, uint32_t flags,
                   const Window& win, bool rgbFirst) {
    const DirectSource<BYTES, WIDE> src{buf, rgbFirst};
    constexpr uint32_t kNarrow = WIDE ? 8 : 0;  // to an 8-bit channel
    const bool drgb = dorder == CO_RGB;
    const uint32_t w = win.width, shift = win.shift;

    if (d == 0) {
        if (n > 0 && !WIDE && FastGray8(buf, buf, uint32_t(n), BYTES, rgbFirst)) return VS_OK;
        // Deep channels: a run of their high bytes aside, then the gray of those.
        if (n > 0 && WIDE && ActiveSimdLevel() >= SIMD_SSSE3) {
            // Pixels per run; the buffer on the stack holds 256 narrowed pixels, at most 1024
            // bytes.
            constexpr uint32_t kNarrowed = BYTES == 8 ? 4 : 3, kRun = 256;
            uint8_t high[kRun * kNarrowed];
            // A row of 600 pixels goes in runs of 256, 256 and 88. Each run writes one byte per
            // pixel while the next run's source starts at least six times as far along, so no
            // unread pixel is overwritten.
            for (uint32_t i = 0; i < uint32_t(n); i += kRun) {
                const uint32_t c = uint32_t(n) - i < kRun ? uint32_t(n) - i : kRun;
                // The channels keep their source order here, which is why rgbFirst still holds for
                // the gray step after it.
                FastMovePixels(buf + BYTES * i, high, c, BYTES, kNarrowed, false);
                FastGray8(high, buf + i, c, kNarrowed, rgbFirst);
            }
            return VS_OK;
        }
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b, x;
            src.read(i, r, g, b, x);
            buf[i] = uint8_t(grayOf(r >> kNarrow, g >> kNarrow, b >> kNarrow));
        });
    } else if (d <= 8) {
        // A d-bit code can name 1 << d entries, 16 for d = 4.
        NearestIndex nearest(paletteOrFixed(dp, d), 1u << d);
        if (!WIDE && nearest.Cube()) {
            NearestIndex::CubeLine(buf, BYTES, rgbFirst, uint32_t(n > 0 ? n : 0), buf);
            return VS_OK;
        }
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b, x;
            src.read(i, r, g, b, x);
            putIndex(buf, i, d, nearest(r >> kNarrow, g >> kNarrow, b >> kNarrow));
        });
    } else if (d == 12 || (d == 16 && (flags & CF_DEST_GRAY))) {
        const uint32_t keep = d == 12 ? 0xFFF : 0xFFFF;
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b, x;
            src.read(i, r, g, b, x);
            const uint32_t level = grayOf(r, g, b);
            // Deep gray is taken from the full channels, not from their high bytes. For 16-bit
            // channels the top w bits are kept: with w = 12 and shift = 0, level 0xABCD is stored
            // as 0xABC.
            const uint32_t v = WIDE ? (level >> (16 - w)) << shift : scaleGray8(level, w) << shift;
            if (d == 12)
                Write12(buf, i, v & keep);
            else
                store16(buf + 2 * i, v & keep);
        });
    } else if (d == 16) {
        // Leaves five bits of each channel: 16 - 11 or 8 - 3.
        constexpr uint32_t kTo5 = WIDE ? 11 : 3;
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b, x;
            src.read(i, r, g, b, x);
            uint32_t v = pack555(r >> kTo5, g >> kTo5, b >> kTo5, dorder);
            // Only a 32-bit source carries its fourth channel into the top bit, set from 128
            // upwards.
            if (BYTES == 4 && x >= 128) v |= 0x8000;
            store16(buf + 2 * i, v);
        });
    } else {
        // An order-5 destination counts as blue first here, the order ToOrder5Row24 and
        // ToOrder5Row48 are then given.
        moveChannelsTo<BYTES, WIDE>(buf, n, d, rgbFirst != drgb);
    }
    return VS_OK;
}

}  // namespace

// Checks the arguments, brings an order-5 source to blue first, converts the row in place and
// applies order 5 last if the destination wants it. When both sides are order 5, neither matrix
// runs and the values are only moved, widened or narrowed.
int32_t convertFromDirect(uint8_t* buf, int32_t n, uint32_t s, uint32_t d, uint32_t sorder, uint32_t dorder,
                          const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high) {
    const bool order5Kind = s == 24 || s == 48;
    Window win{d, 0, 0};
    if ((flags & CF_DEST_GRAY) && (flags & CF_DEST_WINDOW) && (d == 12 || d == 16))
        win = bitWindow(int32_t(d), int32_t(d), low, high);

    if (!(sorder <= CO_BGR || (order5Kind && sorder == CO_ORDER5))) return VS_INVALID_PARAM;
    // Every destination check comes before anything is written, so that a
    // refused order-5 line keeps its values.
    if (!isDepthCode(d)) return VS_INVALID_PARAM;
    const bool deepGray = d == 12 || (d == 16 && (flags & CF_DEST_GRAY));
    if (d == 24 || d == 48) {
        // Order 5 needs three-channel pixels on both sides, so 32 to 24 bits with an order-5
        // destination is refused.
        if (!(dorder <= CO_BGR || (order5Kind && dorder == CO_ORDER5))) return VS_INVALID_PARAM;
    } else if (d == 32 || d == 64 || (d == 16 && !deepGray)) {
        if (dorder > CO_BGR) return VS_INVALID_PARAM;
    } else if (dorder == CO_ORDER5) {
        return VS_INVALID_PARAM;
    }

    if (sorder == CO_ORDER5 && dorder != CO_ORDER5 && n > 0) {
        if (s == 24)
            FromOrder5Row24(buf, uint32_t(n));
        else
            FromOrder5Row48(reinterpret_cast<uint16_t*>(buf), uint32_t(n));
        // The row now holds plain blue-first pixels, and rgbFirst below must be derived from that.
        sorder = CO_BGR;
    }
    const bool rgbFirst = sorder == CO_RGB;
    int32_t rc;
    switch (s) {
        case 24: rc = fromDirect<3, false>(buf, n, d, dorder, dp, flags, win, rgbFirst); break;
        case 32: rc = fromDirect<4, false>(buf, n, d, dorder, dp, flags, win, rgbFirst); break;
        case 48: rc = fromDirect<6, true>(buf, n, d, dorder, dp, flags, win, rgbFirst); break;
        default: rc = fromDirect<8, true>(buf, n, d, dorder, dp, flags, win, rgbFirst); break;
    }
    // Runs at the destination's depth, after any widening or narrowing. The checks above leave
    // only 24 and 48 as possible values of d.
    if (dorder == CO_ORDER5 && sorder != CO_ORDER5 && n > 0) {
        if (d == 24)
            ToOrder5Row24(buf, uint32_t(n));
        else
            ToOrder5Row48(reinterpret_cast<uint16_t*>(buf), uint32_t(n));
    }
    return rc;
}

// The test to make before MoveChannelsInto, which checks none of this itself. Order 5 is excluded
// because a plain move applies no matrix.
bool MovesChannelsInto(uint32_t s, uint32_t d, uint32_t sorder, uint32_t dorder) {
    auto colour = [](uint32_t bits) { return bits == 24 || bits == 32 || bits == 48 || bits == 64; };
    return colour(s) && colour(d) && sorder <= CO_BGR && dorder <= CO_BGR && ActiveSimdLevel() >= SIMD_SSSE3;
}

// Differing orders mean exchanging channels 0 and 2, which is right only for the two orders
// MovesChannelsInto admits. An empty row counts as done.
bool MoveChannelsInto(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t s, uint32_t d, uint32_t sorder,
                      uint32_t dorder) {
    return n == 0 || FastMovePixels(src, dst, n, s / 8, d / 8, sorder != dorder);
}

}  // namespace colour
}  // namespace vorn

using namespace vorn::colour;

extern "C" void VORN_API ToOrder5Row24(uint8_t* pixels, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + 3 * i;
        forwardPixel([p](int k) { return uint32_t(p[k]); }, [p](int k, uint32_t v) { p[k] = uint8_t(v); }, 255);
    }
}

extern "C" void VORN_API ToOrder5Row48(uint16_t* pixels, uint32_t count) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(pixels);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = bytes + 6 * i;
        forwardPixel([p](int k) { return load16(p + 2 * k); }, [p](int k, uint32_t v) { store16(p + 2 * k, v); },
                     65535);
    }
}

// Undoes ToOrder5Row24 up to rounding: (223, 12, 33) gives 256, 0 and 0 before the limit, hence
// (255, 0, 0) again.
extern "C" void VORN_API FromOrder5Row24(uint8_t* pixels, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + 3 * i;
        inversePixel([p](int k) { return uint32_t(p[k]); }, [p](int k, uint32_t v) { p[k] = uint8_t(v); }, 255);
    }
}

extern "C" void VORN_API FromOrder5Row48(uint16_t* pixels, uint32_t count) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(pixels);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = bytes + 6 * i;
        inversePixel([p](int k) { return load16(p + 2 * k); }, [p](int k, uint32_t v) { store16(p + 2 * k, v); },
                     65535);
    }
}
