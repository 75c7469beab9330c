// Combining a rectangle of one bitmap into another: the flag word reduced to
// a two-input truth table, run as one of 16 byte operations on packed pixels
// or as arithmetic on unpacked samples, a line at a time.
//
// Line reads and writes that fail end the operation with their code. The
// arithmetic works in 64 bits, so 16-bit samples multiply without overflow.
#include "geometry.h"
#include "geometry_private.h"
#include "kernel/owners.h"

#include <emmintrin.h>
#include <string.h>

using namespace vorn;

namespace {

// Turns a combine request into one operation word and runs it over the pixels that two rectangles
// share. CombineBitmap takes displayed coordinates, has DecodeCombineFlags build the operation
// word, maps both rectangles to stored coordinates and works from a temporary turned copy when the
// two layouts differ by more than line order. CombineRows clips again to the region and the
// source, then sends each line in place or through row buffers to the byte or sample routines. An
// answer other than VS_OK from the status callback stops the run, and lines already written stay
// changed.
constexpr uint32_t kCodeMask = 0xFF;

// --- byte operations -------------------------------------------------------
// Bit i of the nibble is the result for source bit i >> 1 and destination
// bit i & 1.
inline uint8_t RopByte(uint8_t s, uint8_t d, uint32_t nibble) {
    // Each set bit of the nibble adds one of the four source and destination pairings. Nibble 6
    // with s = 0xCC and d = 0xAA gives 0x22 from bit 1 and 0x44 from bit 2, together 0x66, which
    // is the exclusive or.
    uint32_t r = 0;
    if (nibble & 1) r |= ~(uint32_t)s & ~(uint32_t)d;
    if (nibble & 2) r |= ~(uint32_t)s & d;
    if (nibble & 4) r |= (uint32_t)s & ~(uint32_t)d;
    if (nibble & 8) r |= (uint32_t)s & d;
    return (uint8_t)r;
}

// Works in place on d. The four nibbles that are constants or plain moves leave through the
// switch, the rest build the result from four masked terms, 16 bytes at a time, and RopByte
// finishes the tail with the same truth table.
void RopBytes(uint8_t* d, const uint8_t* s, uint32_t n, uint32_t nibble) {
    nibble &= 15;
    switch (nibble) {
        case 0: memset(d, 0, n); return;
        case 15: memset(d, 0xFF, n); return;
        case 10: return;
        case 12: memmove(d, s, n); return;
        default: break;
    }
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i m1 = (nibble & 1) ? ones : _mm_setzero_si128(), m2 = (nibble & 2) ? ones : _mm_setzero_si128(),
                  m4 = (nibble & 4) ? ones : _mm_setzero_si128(), m8 = (nibble & 8) ? ones : _mm_setzero_si128();
    // With 0, 10 and 15 gone, 5 (the inverted destination) is the one nibble left that ignores the
    // source. Then s is never read, so a caller may pass a pointer to fewer than n bytes.
    const bool needSource = nibble != 5;
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i dv = _mm_loadu_si128((const __m128i*)(d + i));
        const __m128i sv = needSource ? _mm_loadu_si128((const __m128i*)(s + i)) : _mm_setzero_si128();
        const __m128i ns = _mm_xor_si128(sv, ones), nd = _mm_xor_si128(dv, ones);
        __m128i r = _mm_and_si128(m1, _mm_and_si128(ns, nd));
        r = _mm_or_si128(r, _mm_and_si128(m2, _mm_and_si128(ns, dv)));
        r = _mm_or_si128(r, _mm_and_si128(m4, _mm_and_si128(sv, nd)));
        r = _mm_or_si128(r, _mm_and_si128(m8, _mm_and_si128(sv, dv)));
        _mm_storeu_si128((__m128i*)(d + i), r);
    }
    for (; i < n; ++i) d[i] = RopByte(needSource ? s[i] : 0, d[i], nibble);
}

// --- arithmetic ------------------------------------------------------------
inline uint32_t Arith(uint32_t code, uint64_t d, uint64_t s, uint64_t M) {
    // Results stay within 0..M as long as both operands do: sums and quotients are capped at M and
    // differences stop at 0. With M = 255, multiplying 200 by 128 gives 25600 / 255 = 100, and
    // dividing d = 100 by s = 50 gives 510, capped to 255. A zero divisor yields M, even for 0 /
    // 0.
    uint64_t r;
    switch (code) {
        case 16: r = d + s < M ? d + s : M; break;
        case 17: r = d > s ? d - s : 0; break;
        case 18: r = s > d ? s - d : 0; break;
        case 19: r = M ? s * d / M : 0; break;
        case 20:
            r = s == 0 ? M : d * M / s;
            if (r > M) r = M;
            break;
        case 21:
            r = d == 0 ? M : s * M / d;
            if (r > M) r = M;
            break;
        case 22: r = (s + d) / 2; break;
        case 23: r = s < d ? s : d; break;
        case 24: r = s > d ? s : d; break;
        // An unknown code leaves the destination sample as it is.
        default: r = d; break;
    }
    return (uint32_t)r;
}

// 8-bit samples with SSE2 for the operations that have a byte instruction.
void ArithBytes(uint8_t* d, const uint8_t* s, uint32_t n, uint32_t op) {
    const uint32_t code = op & kCodeMask;
    // Inverting an 8-bit sample is an exclusive or with 0xFF, so each of the three inversions
    // becomes a byte that is either 0xFF or 0 and can be applied without a branch.
    const uint8_t sx = (op & COP_INVERT_SOURCE) ? 0xFF : 0, dx = (op & COP_INVERT_DEST) ? 0xFF : 0,
                  rx = (op & COP_INVERT_RESULT) ? 0xFF : 0;
    uint32_t i = 0;
    // Multiplication and the two divisions are not in this list, so for them i stays 0 and the
    // scalar loop at the end handles the whole run.
    if (code == 16 || code == 17 || code == 18 || code == 22 || code == 23 || code == 24) {
        const __m128i sxv = _mm_set1_epi8((char)sx), dxv = _mm_set1_epi8((char)dx), rxv = _mm_set1_epi8((char)rx);
        const __m128i low7 = _mm_set1_epi8(0x7F);
        for (; i + 16 <= n; i += 16) {
            const __m128i dv = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(d + i)), dxv);
            const __m128i sv = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(s + i)), sxv);
            __m128i r;
            switch (code) {
                case 16: r = _mm_adds_epu8(dv, sv); break;
                case 17: r = _mm_subs_epu8(dv, sv); break;
                case 18: r = _mm_subs_epu8(sv, dv); break;
                case 22:  // (s + d) / 2, truncating
                    // The bits both samples share, plus half of those that differ, give the
                    // average without a ninth bit: for 7 and 4 that is 4 + (3 >> 1) = 5. The shift
                    // works on 16-bit lanes, so low7 clears the bit that falls from the upper byte
                    // into the top of the lower one. _mm_avg_epu8 would round up and disagree with
                    // the scalar tail.
                    r = _mm_add_epi8(_mm_and_si128(dv, sv),
                                     _mm_and_si128(_mm_srli_epi16(_mm_xor_si128(dv, sv), 1), low7));
                    break;
                case 23: r = _mm_min_epu8(dv, sv); break;
                default: r = _mm_max_epu8(dv, sv); break;
            }
            _mm_storeu_si128((__m128i*)(d + i), _mm_xor_si128(r, rxv));
        }
    }
    for (; i < n; ++i) d[i] = (uint8_t)(Arith(code, (uint8_t)(d[i] ^ dx), (uint8_t)(s[i] ^ sx), 255) ^ rx);
}

// Samples [first, first + count) of two rows laid out alike: packed fields
// for 2..7 bits, bytes for 8, 24 and 32 bits, 5-5-5 fields, gray values
// (u16, one a pixel) or 16-bit channels.
void CombineSampleRange(uint8_t* dst, const uint8_t* src, uint32_t first, uint32_t count, uint32_t op, int32_t bits,
                        bool gray, uint32_t mask) {
    const uint32_t code = op & kCodeMask;
    const bool is = (op & COP_INVERT_SOURCE) != 0, id = (op & COP_INVERT_DEST) != 0, ir = (op & COP_INVERT_RESULT) != 0;
    // Gray samples arrive already unpacked to one 16-bit value a pixel, so first counts values
    // here and not positions in a packed line. This is the one branch that takes its maximum from
    // mask.
    if (gray && (bits == 12 || bits == 16)) {
        uint16_t* d = reinterpret_cast<uint16_t*>(dst) + first;
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src) + first;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t dv = d[i], sv = s[i];
            if (id) dv = ~dv & 0xFFFF;
            if (is) sv = ~sv & 0xFFFF;
            uint32_t r = Arith(code, dv, sv, mask);
            if (ir) r = ~r;
            d[i] = (uint16_t)r;
        }
        return;
    }
    if (bits < 8) {
        // M is the largest value a field can hold, for instance 15 at 4 bits. Inversions are cut
        // to M so that no stray high bits enter the arithmetic or the neighbouring field.
        const uint32_t b = (uint32_t)bits, M = (1u << b) - 1;
        for (uint32_t x = first; x < first + count; ++x) {
            uint32_t dv = ReadCode(dst, x, b), sv = ReadCode(src, x, b);
            if (id) dv = ~dv & M;
            if (is) sv = ~sv & M;
            uint32_t r = Arith(code, dv, sv, M);
            if (ir) r = ~r & M;
            WriteCode(dst, x, b, r);
        }
        return;
    }
    if (bits == 16) {
        for (uint32_t x = first; x < first + count; ++x) {
            uint32_t dv = dst[2 * x] | (uint32_t)dst[2 * x + 1] << 8, sv = src[2 * x] | (uint32_t)src[2 * x + 1] << 8;
            if (id) dv = ~dv;
            if (is) sv = ~sv;
            uint32_t out = 0;
            // The three 5-bit fields are worked on separately so that no carry passes from one to
            // the next: 20 + 20 in one field stops at 31. Inverting the whole word beforehand does
            // no harm because every field is cut out with 31. Bit 15 belongs to no field and is
            // written as zero.
            for (uint32_t sh = 0; sh <= 10; sh += 5) {
                uint32_t r = Arith(code, (dv >> sh) & 31, (sv >> sh) & 31, 31);
                if (ir) r = ~r;
                out |= (r & 31) << sh;
            }
            dst[2 * x] = (uint8_t)out;
            dst[2 * x + 1] = (uint8_t)(out >> 8);
        }
        return;
    }
    if (bits == 48 || bits == 64) {
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
        // first and count are pixels, so they are scaled to channels, 3 at 48 bits and 4 at 64.
        // The fourth channel goes through the same arithmetic as the others.
        const uint32_t per = (uint32_t)bits / 16;
        for (uint32_t i = first * per; i < (first + count) * per; ++i) {
            uint32_t dv = d[i], sv = s[i];
            if (id) dv = ~dv & 0xFFFF;
            if (is) sv = ~sv & 0xFFFF;
            uint32_t r = Arith(code, dv, sv, 65535);
            if (ir) r = ~r;
            d[i] = (uint16_t)r;
        }
        return;
    }
    const uint32_t unit = (uint32_t)bits / 8;  // 8, 24, 32 bits: every byte a sample
    ArithBytes(dst + (size_t)first * unit, src + (size_t)first * unit, count * unit, op);
}

// Copies `nbits` bits from bit `from` of `src` to bit `to` (0..7) of `dst`,
// whole bytes of dst written (bits outside the run are those of src's
// neighbours or zero; the span write keeps the stored ones).
void AlignBits(uint8_t* dst, const uint8_t* src, uint32_t from, uint32_t to, uint32_t nbits) {
    const uint32_t bytes = (to + nbits + 7) / 8;
    const uint32_t srcBytes = (from + nbits + 7) / 8;
    // Bytes outside the source run read as zero, so the shifts below may ask for the byte before
    // the first or after the last without touching memory beyond the run.
    auto at = [&](int32_t i) -> uint32_t { return (i >= 0 && (uint32_t)i < srcBytes) ? src[i] : 0u; };
    if (from == to) {
        memcpy(dst, src, bytes);
        return;
    }
    if (from > to) {
        // Each output byte joins the tail of one source byte to the head of the next. With 4-bit
        // pixels, from = 4 and to = 0 give k = 4, so the low half of src[0] and the high half of
        // src[1] form dst[0]. k lies in 1..7 here, since equal offsets were copied above.
        const uint32_t k = from - to;
        for (uint32_t i = 0; i < bytes; ++i)
            dst[i] = (uint8_t)((at((int32_t)i) << k) | (at((int32_t)i + 1) >> (8 - k)));
    } else {
        const uint32_t k = to - from;
        for (uint32_t i = 0; i < bytes; ++i)
            dst[i] = (uint8_t)((at((int32_t)i - 1) << (8 - k)) | (at((int32_t)i) >> k));
    }
}

// Gray values of pixels [first, first + n) of a stored line through the window.
void UnpackGray(const uint8_t* line, int32_t bits, uint32_t first, uint32_t n, uint32_t mask, int32_t shift,
                uint16_t* out) {
    // With shift 4 and mask 0xFF, a stored 0x0AB0 becomes 0xAB, so the arithmetic sees values that
    // start at bit 0 whatever window the bitmap uses.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = first + i;
        const uint32_t stored = bits == 12 ? Read12(line, x) : (uint32_t)(line[2 * x] | line[2 * x + 1] << 8);
        out[i] = (uint16_t)((stored >> shift) & mask);
    }
}

void PackGray(uint8_t* line, int32_t bits, uint32_t first, uint32_t n, uint32_t mask, int32_t shift,
              const uint16_t* values) {
    // The reverse of UnpackGray. The mask drops whatever an operation left above the window, and
    // the bits of the pixel outside the window are written as zero.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = first + i, v = ((uint32_t)values[i] & mask) << shift;
        if (bits == 12) {
            Write12(line, x, v);
        } else {
            line[2 * x] = (uint8_t)v;
            line[2 * x + 1] = (uint8_t)(v >> 8);
        }
    }
}

// Bytes [first, last) of a line that pixels [lo, hi) touch; for 12 bits
// from the even pixel at or before lo.
void SpanBytes(int32_t bits, int32_t lo, int32_t hi, uint32_t* first, uint32_t* last) {
    // Two 12-bit pixels share three bytes. For lo = 3 and hi = 5 the span starts at byte 3, where
    // the pair of pixels 2 and 3 begins, and ends before byte 8, because pixel 4 takes two bytes
    // of its own pair. Readers must therefore start at an even pixel.
    if (bits == 12) {
        *first = 3 * ((uint32_t)lo / 2);
        *last = 3 * ((uint32_t)hi / 2) + (hi & 1 ? 2 : 0);
        return;
    }
    *first = (uint32_t)(((uint64_t)lo * (uint32_t)bits) >> 3);
    *last = (uint32_t)(((uint64_t)hi * (uint32_t)bits + 7) >> 3);
}

// Used when there is nothing to change, so that a status callback still sees a start and an end.
// The answer to the final call becomes the result of the operation.
int32_t ReportBoth() {
    void* user = nullptr;
    const StatusCallback cb = GetStatusCallback(&user);
    if (!cb) return VS_OK;
    cb(0, user);
    return cb(100, user);
}

}  // namespace

extern "C" {

// The word has four fields of four bits: source, destination, operation and result.
// DecodeCombineFlags only masks these fields and refuses nothing, so a value out of range has to
// be stopped here; a source field of 4 would otherwise be decoded as 0.
int32_t VORN_API CheckCombineFlags(uint32_t flags) {
    return (flags & 0xF) <= 3 && (flags & 0xF0) <= 0x30 && (flags & 0xF00) <= 0xB00 && (flags & 0xF000) <= 0x3000 &&
                   flags < 0x10000
               ? 1
               : 0;
}

// Runs the operation on constants that list all four input pairs at once, which yields its truth
// table directly. The table then shows which operands matter and whether byte operations are
// enough; otherwise an arithmetic code with inversion bits is returned.
uint32_t VORN_API DecodeCombineFlags(uint32_t flags, int32_t destinationIs1Bit) {
    // In the low four bits, 0xCC holds the source bit and 0xAA the destination bit of each pair,
    // and the other entries are their inverses and the two constants. AND of the plain operands
    // gives 0x88, which is nibble 8.
    static const uint32_t kSource[4] = {0xCC, 0x33, 0x00, 0xFF};
    static const uint32_t kDest[4] = {0xAA, 0x55, 0x00, 0xFF};
    const uint32_t S = kSource[flags & 3], D = kDest[(flags >> 4) & 3];
    const uint32_t operation = (flags >> 8) & 0xF;
    // On 1-bit pixels arithmetic collapses to logic: a capped sum is OR, and a product or minimum
    // is AND. A 1-bit destination therefore uses the table for every operation.
    bool byteMode = destinationIs1Bit != 0;
    uint32_t T;
    switch (operation) {
        case 0:
            T = D & S;
            byteMode = true;
            break;
        case 1:
            T = D | S;
            byteMode = true;
            break;
        case 2:
            T = D ^ S;
            byteMode = true;
            break;
        // From here the table also tells whether a wider arithmetic operation can be simplified.
        // Adding a constant zero source gives T = D, nibble 10, which needs no arithmetic at any
        // depth.
        case 4: T = D & ~S; break;
        case 5: T = S & ~D; break;
        case 6:
        case 0xA: T = D & S; break;
        case 7: T = D; break;
        case 8: T = S; break;
        default: T = D | S; break;  // add, average, maximum
    }
    switch ((flags >> 12) & 3) {
        case 1: T = ~T; break;
        case 2: T = 0; break;
        case 3: T = 0xFF; break;
        default: break;
    }
    // Inverting T sets bits far above the table, so only the low four are kept.
    const uint32_t nibble = T & 15;
    const bool division = operation == 7 || operation == 8;
    uint32_t needs = 0;
    if (nibble == 0 || nibble == 15) {
        byteMode = true;
    } else if (nibble == 3 || nibble == 12) {
        needs = COP_NEEDS_SOURCE;
        // The tables for the two divisions name just the dividend, yet the quotient of wider
        // samples depends on both operands. They must stay arithmetic and ask for the other
        // operand too.
        if (!destinationIs1Bit && division)
            needs |= COP_NEEDS_DEST;
        else
            byteMode = true;
    } else if (nibble == 5 || nibble == 10) {
        needs = COP_NEEDS_DEST;
        if (!destinationIs1Bit && division)
            needs |= COP_NEEDS_SOURCE;
        else
            byteMode = true;
    } else {
        needs = COP_NEEDS_SOURCE | COP_NEEDS_DEST;
    }
    if (byteMode) return needs | COP_BYTE_MODE | nibble;
    // Operations 3 to 11 map to codes 16 to 24 in the order of Arith's cases, so 3 (add) becomes
    // 16 and 11 (maximum) becomes 24. Operations 0 to 2 have already returned in byte mode. A
    // constant result has too, as nibble 0 or 15.
    uint32_t code = needs | (16 + operation - 3);
    if ((flags & 0xF) == 1) code |= COP_INVERT_SOURCE;
    if ((flags & 0xF0) == 0x10) code |= COP_INVERT_DEST;
    if ((flags & 0xF000) == 0x1000) code |= COP_INVERT_RESULT;
    return code;
}

void VORN_API ApplyByteRop(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t nibble) {
    if (!destination) return;
    static const uint8_t zeros[16] = {0};
    const uint32_t n = nibble & 15;
    // The upper half of the nibble holds the results for source bit 1 and the lower half those for
    // source bit 0. Nibble 10 is 10 and 10 in binary, so the source makes no difference; nibble 12
    // is 11 and 00, so it does.
    const bool needsSource = (n >> 2) != (n & 3);  // the upper and lower halves differ
    if (needsSource && !source) {
        // Without a source the operand reads as zeros.
        for (uint32_t i = 0; i < count; ++i) destination[i] = RopByte(0, destination[i], n);
        return;
    }
    // Sixteen zeros suffice for any count: a null source gets this far only with nibbles 0, 5, 10
    // and 15, for which RopBytes never reads the source.
    RopBytes(destination, source ? source : zeros, count, n);
}

// count is in pixels and not in bytes, so a 24-bit run covers three times as many bytes. Both rows
// start at their first pixel, which for packed depths means the top of the first byte. A null
// pointer makes the call do nothing.
void VORN_API CombineSamples(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t op, int32_t bits,
                             int32_t gray, uint32_t mask) {
    if (!destination || !source) return;
    CombineSampleRange(destination, source, 0, count, op, bits, gray != 0, mask);
}

// Coordinates are those of the stored lines, not of the displayed image. Both bitmaps must already
// share the same layout apart from the order of their lines; CombineBitmap arranges that before
// calling.
int32_t VORN_API CombineRows(BitmapRecord* dst, int32_t x, int32_t y, int32_t width, int32_t height, BitmapRecord* src,
                             int32_t sx, int32_t sy, uint32_t op) {
    if (vorn::ShortOfFlags(dst) || vorn::ShortOfFlags(src)) return VS_BAD_STRUCT_SIZE;
    if (!dst || !(dst->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (dst->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // An operation that reads the source must say so, or the source is
    // dropped below and read through a null pointer; arithmetic codes run
    // from 16 to 24.
    const uint32_t opNibble = op & 15, opCode = op & 0xFF;
    const bool readsSource =
        (op & COP_BYTE_MODE) ? !(opNibble == 0 || opNibble == 15 || opNibble == 5 || opNibble == 10) : true;
    if (readsSource && !(op & COP_NEEDS_SOURCE)) return VS_INVALID_PARAM;
    if (!(op & COP_BYTE_MODE) && (opCode < 16 || opCode > 24)) return VS_INVALID_PARAM;
    const int32_t bits = dst->bitsPerPixel;
    const bool gray = dst->colorOrder == CO_GRAY && (bits == 12 || bits == 16);
    uint32_t mask = 0;
    int32_t shift = 0;
    if (gray) GetBitWindow((uint32_t)bits, bits, dst->lowBit, dst->highBit, nullptr, &mask, &shift);
    const bool needSource = (op & COP_NEEDS_SOURCE) != 0, needDest = (op & COP_NEEDS_DEST) != 0;
    bool flipped = false;
    if (needSource) {
        // Nothing is converted between depths or colour orders here, because samples are combined
        // field by field, so both must match exactly.
        if (!src || !(src->flags & BF_ALLOCATED) || src->structSize != BITMAP_RECORD_SIZE ||
            src->bitsPerPixel != bits || src->colorOrder != dst->colorOrder)
            return VS_INVALID_PARAM;
        flipped = src->orientation != dst->orientation;
        // Lines of a source stored the other way up are counted from its bottom.
        if (flipped) sy = src->height - (sy + height);
    } else {
        // From here on a null src means that the operation reads no source, and the later steps
        // test src for that.
        src = nullptr;
    }
    // Clip to the destination's region and, with a source, to the source.
    RECT region;
    int32_t r = GetRegionBounds(dst, 0, &region, 1);
    if (r != VS_OK) return r;
    // The edges are kept in 64 bits because x + width can pass the 32-bit range before clipping
    // brings it back.
    int64_t left = x, top = y, right = (int64_t)x + width, bottom = (int64_t)y + height;
    if (left < region.left) left = region.left;
    if (top < region.top) top = region.top;
    if (right > region.right) right = region.right;
    if (bottom > region.bottom) bottom = region.bottom;
    if (src) {
        // Source column 0 falls on destination column x - sx. With x = 10, sx = -3 and a source 50
        // wide, the usable columns run from 13 up to but not including 63.
        if (left < (int64_t)x - sx) left = (int64_t)x - sx;
        if (top < (int64_t)y - sy) top = (int64_t)y - sy;
        if (right > (int64_t)x - sx + src->width) right = (int64_t)x - sx + src->width;
        if (bottom > (int64_t)y - sy + src->height) bottom = (int64_t)y - sy + src->height;
    }
    if (right <= left || bottom <= top) return ReportBoth();
    const int32_t lo = (int32_t)left, hi = (int32_t)right, n = hi - lo;
    const int32_t firstLine = (int32_t)top, lines = (int32_t)(bottom - top);
    // The source start moves by as much as clipping moved the destination start, which keeps the
    // pixels paired: x = -5 and sx = 0 clipped to left = 0 start at source column 5.
    const int32_t srcCol = src ? (int32_t)(sx + (left - x)) : 0, srcFirst = src ? (int32_t)(sy + (top - y)) : 0;

    uint32_t announced = 0;
    if ((r = GetRegionSpanWords(dst, &announced)) != VS_OK) return r;
    // The list has room for one span at least; no more words are used than announced.
    const uint32_t spanWords = announced < 2 ? 2 : announced;
    uint32_t first, last;
    SpanBytes(bits, lo, hi, &first, &last);
    const uint32_t lineBytes = dst->bytesPerLine + 16;
    const uint32_t valueBytes = gray ? (uint32_t)n * 2 + 16 : 0;
    HeapBlock spans(spanWords * 4 * 2), drow(lineBytes), srow(lineBytes), stmp(src ? src->bytesPerLine + 16 : 1),
        dval(valueBytes ? valueBytes : 1), sval(valueBytes ? valueBytes : 1);
    if (!spans || !drow || !srow || !stmp || !dval || !sval) return VS_NO_MEMORY;
    memset(drow.get(), 0, lineBytes);
    memset(srow.get(), 0, lineBytes);
    BitmapAccess da(dst);
    BitmapAccess sa(src ? src : dst);
    const bool byteMode = (op & COP_BYTE_MODE) != 0;
    const uint32_t nibble = op & 15;
    const bool packedSub = bits < 8;
    // The source's first pixel and the destination's at the same bit offset
    // let plain memory be combined in place, line to line.
    const bool direct =
        !gray && InPlainMemory(dst) && dst->data && (!src || (InPlainMemory(src) && src->data)) &&
        (!src ||
         (bits >= 8 ? true : (((uint64_t)srcCol * (uint32_t)bits) & 7) == (((uint64_t)lo * (uint32_t)bits) & 7))) &&
        (byteMode || bits == 8 || bits == 24 || bits == 32);
    // These masks mark the bits of the first and last byte that belong to the rectangle. At 1 bit
    // a pixel, lo = 3 and hi = 13 give 0x1F for byte 0 and 0xF8 for byte 1. An end on a byte
    // boundary keeps the whole last byte.
    const uint32_t dOff = (uint32_t)(((uint64_t)lo * (uint32_t)bits) & 7);
    const uint8_t firstMask = packedSub ? (uint8_t)(0xFFu >> dOff) : (uint8_t)0xFF;
    const uint32_t endBits = (uint32_t)(((uint64_t)hi * (uint32_t)bits) & 7);
    const uint8_t lastMask = packedSub && endBits ? (uint8_t)(0xFFu << (8 - endBits)) : (uint8_t)0xFF;
    const uint32_t spanLen = last - first;
    const uint32_t srcFirstByte = src ? PixelsToBytes(bits, (uint32_t)srcCol) : 0;
    uint32_t srcBytes = 0;
    if (src) {
        uint32_t from, to;
        SpanBytes(bits, srcCol, srcCol + n, &from, &to);
        srcBytes = to - from;
    }

    // A source above the destination in the same storage is read bottom up,
    // so every source line is read before it is overwritten.
    const bool upward = src && !flipped && srcFirst < firstLine;
    void* user = nullptr;
    const StatusCallback cb = GetStatusCallback(&user);
    int32_t percent = 0;
    uint32_t carry = 0;
    // The remainder is carried from line to line so that the percentage reaches exactly 100 on the
    // last one. For 30 lines, step is 3 and rest is 10, so every third line adds 4. For 250 lines
    // step is 0, and only lines where the carry overflows are reported.
    const int32_t step = 100 / lines, rest = 100 % lines;
    // The callback may free or change either bitmap, whose lines the
    // direct path addresses where they lie.
    const HeldLines heldDst(dst), heldSrc(src ? src : dst);
    auto bothKept = [&] { return heldDst.Kept() && heldSrc.Kept(); };
    r = cb ? cb(0, user) : VS_OK;
    if (r == VS_OK && cb && !bothKept()) r = VS_INVALID_BITMAP;
    uint32_t* spanList = reinterpret_cast<uint32_t*>(spans.get());
    for (int32_t k = 0; k < lines && r == VS_OK; ++k) {
        const int32_t i = upward ? lines - 1 - k : k;
        const int32_t line = firstLine + i;
        const int32_t virtualSource = srcFirst + i;
        const int32_t sline = flipped ? src->height - 1 - virtualSource : virtualSource;
        // The line's region spans, each cut to the rectangle.
        uint32_t words = spanWords;
        if ((r = GetRegionRowSpans(dst, line, reinterpret_cast<int32_t*>(spanList), &words)) != VS_OK) break;
        // No more words are read than the region announced.
        if (words > announced) words = announced;
        uint32_t kept = 0;
        // The list is compacted in place, which works because kept never passes w and both words
        // of a span are read before either is written. If no span is left, the line is still
        // computed but not written.
        for (uint32_t w = 0; w + 1 < words; w += 2) {
            const int32_t a = (int32_t)spanList[w] > lo ? (int32_t)spanList[w] : lo;
            const int32_t b = (int32_t)spanList[w + 1] < hi ? (int32_t)spanList[w + 1] : hi;
            if (a < b) {
                spanList[kept++] = (uint32_t)a;
                spanList[kept++] = (uint32_t)b;
            }
        }
        // In place only where the region leaves the whole width of the line's rectangle.
        if (direct && kept == 2 && (int32_t)spanList[0] == lo && (int32_t)spanList[1] == hi) {
            uint8_t* d = dst->data + (size_t)GetLineOffset(dst, line) + first;
            const uint8_t* s = src ? src->data + (size_t)GetLineOffset(src, sline) + srcFirstByte : nullptr;
            // The byte loops store 16 bytes at a time, so on overlapping ranges they could
            // overwrite source bytes not yet read. Such lines take the buffered path, where the
            // source is copied out first.
            const bool overlaps = s && s < d + spanLen && d < s + spanLen;
            if (!overlaps) {
                // The loops rewrite whole bytes, so the edge bytes are saved beforehand and the
                // pixels outside the rectangle put back. This also holds when both edges lie in
                // one byte, since the second repair starts from the result of the first.
                const uint8_t keepFirst = d[0], keepLast = d[spanLen - 1];
                if (byteMode)
                    RopBytes(d, s ? s : d, spanLen, nibble);
                else
                    ArithBytes(d, s, spanLen, op);
                if (firstMask != 0xFF) d[0] = (uint8_t)((keepFirst & ~firstMask) | (d[0] & firstMask));
                if (lastMask != 0xFF) d[spanLen - 1] = (uint8_t)((keepLast & ~lastMask) | (d[spanLen - 1] & lastMask));
                goto progress;
            }
        }
        {
            // The row buffers mirror the stored line: a byte sits at the same offset as in the
            // bitmap, so pixel numbers such as lo index them directly.
            uint8_t* dr = drow.bytes();
            if (src) {
                // Source pixels read and placed where the destination's lie.
                uint8_t* t = stmp.bytes();
                // At 12 bits the read starts at the even pixel of the pair, matching the byte
                // count from SpanBytes; an odd srcCol is then skipped when unpacking, through
                // base.
                const int32_t got =
                    GetBitmapRowCol(src, t, sline, (uint32_t)(bits == 12 ? srcCol & ~1 : srcCol), srcBytes);
                if ((r = LineResult(got, srcBytes, VS_READ_ERROR)) != VS_OK) break;
                if (gray) {
                    // Values of pixels srcCol.. from a line read from the pair of srcCol.
                    const uint32_t base = bits == 12 ? (uint32_t)srcCol & 1 : 0;
                    UnpackGray(t, bits, base, (uint32_t)n, mask, shift, reinterpret_cast<uint16_t*>(sval.get()));
                } else if (packedSub) {
                    AlignBits(srow.bytes() + first, t, (uint32_t)(((uint64_t)srcCol * (uint32_t)bits) & 7), dOff,
                              (uint32_t)n * (uint32_t)bits);
                } else {
                    // At whole-byte depths the same number of pixels takes the same number of
                    // bytes on both sides, so spanLen is also the amount just read.
                    memcpy(srow.bytes() + first, t, spanLen);
                }
            }
            // A gray line is read even if the operation ignores the destination, because it is
            // always unpacked and repacked below, and 12-bit pixels share bytes with their
            // neighbours.
            if (needDest || gray) {
                const int32_t got =
                    GetBitmapRowCol(dst, dr + first, line, (uint32_t)(bits == 12 ? lo & ~1 : lo), spanLen);
                if ((r = LineResult(got, spanLen, VS_READ_ERROR)) != VS_OK) break;
            }
            if (gray) {
                uint16_t* dv = reinterpret_cast<uint16_t*>(dval.get());
                UnpackGray(dr, bits, (uint32_t)lo, (uint32_t)n, mask, shift, dv);
                if (byteMode) {
                    // The logic runs on whole 16-bit values and may set bits above the window,
                    // which PackGray cuts off. Under mask 0xFF, inverting 0x00F0 gives 0xFF0F, and
                    // 0x0F is stored.
                    ApplyByteRop(reinterpret_cast<uint8_t*>(dv),
                                 src ? reinterpret_cast<const uint8_t*>(sval.get()) : nullptr, (uint32_t)n * 2, nibble);
                } else {
                    CombineSampleRange(reinterpret_cast<uint8_t*>(dv), reinterpret_cast<const uint8_t*>(sval.get()), 0,
                                       (uint32_t)n, op, bits, true, mask);
                }
                PackGray(dr, bits, (uint32_t)lo, (uint32_t)n, mask, shift, dv);
            } else if (byteMode) {
                RopBytes(dr + first, src ? srow.bytes() + first : dr + first, spanLen, nibble);
            } else {
                CombineSampleRange(dr, srow.bytes(), (uint32_t)lo, (uint32_t)n, op, bits, false, mask);
            }
            // Through the line's region spans.
            if (kept && (r = PutRowSpans(dst, dr, line, 0, spanList, kept, 0)) != VS_OK) break;
        }
    progress:
        // Both the in-place and the buffered path arrive here, so every finished line counts once.
        percent += step;
        carry += (uint32_t)rest;
        bool moved = step != 0;
        if (carry >= (uint32_t)lines) {
            carry -= (uint32_t)lines;
            ++percent;
            moved = true;
        }
        if (cb && moved) {
            r = cb(percent, user);
            if (r == VS_OK && !bothKept()) r = VS_INVALID_BITMAP;
        }
    }
    return r;
}

// Coordinates are those of the displayed images. Both rectangles are clipped together, converted
// to each bitmap's stored layout and passed to CombineRows. The source record must be given even
// for an operation that does not read it.
int32_t VORN_API CombineBitmap(BitmapRecord* dst, int32_t x, int32_t y, int32_t width, int32_t height,
                               BitmapRecord* src, int32_t sx, int32_t sy, uint32_t flags) {
    if (vorn::ShortOfFlags(dst)) return VS_BAD_STRUCT_SIZE;
    if (!dst || !(dst->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (!CheckCombineFlags(flags)) return VS_INVALID_PARAM;
    if (!src) return VS_INVALID_PARAM;
    if (dst->structSize != BITMAP_RECORD_SIZE || src->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const uint32_t op = DecodeCombineFlags(flags, dst->bitsPerPixel == 1);
    // Nibble 10 keeps the destination as it is, so no line needs to be visited and only the
    // callback is served.
    if ((op & COP_BYTE_MODE) && (op & 15) == 10) return ReportBoth();
    // The rectangle cut in 64 bits to the displayed destination and, when the
    // source is read, to the displayed source, so that both rectangles keep
    // one size within the bitmaps however far outside them the edges lie
    // (the stored mappings count from the far edge). The row loop clips to
    // the region afterwards.
    int64_t left = x, top = y, right = (int64_t)x + width, bottom = (int64_t)y + height;
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > DisplayedWidth(dst)) right = DisplayedWidth(dst);
    if (bottom > DisplayedHeight(dst)) bottom = DisplayedHeight(dst);
    const bool readsSource = (op & COP_NEEDS_SOURCE) != 0;
    if (readsSource) {
        if (left < (int64_t)x - sx) left = (int64_t)x - sx;
        if (top < (int64_t)y - sy) top = (int64_t)y - sy;
        if (right > (int64_t)x - sx + DisplayedWidth(src)) right = (int64_t)x - sx + DisplayedWidth(src);
        if (bottom > (int64_t)y - sy + DisplayedHeight(src)) bottom = (int64_t)y - sy + DisplayedHeight(src);
    }
    // Rectangles that miss each other get size zero instead of a negative one. CombineRows then
    // finds nothing to do and reports the start and end.
    if (right < left) right = left;
    if (bottom < top) bottom = top;
    const LONG cx = (LONG)left, cy = (LONG)top, cw = (LONG)(right - left), ch = (LONG)(bottom - top);
    const LONG csx = readsSource ? (LONG)(sx + (left - x)) : 0, csy = readsSource ? (LONG)(sy + (top - y)) : 0;
    RECT drect = {cx, cy, cx + cw, cy + ch};
    RECT srect = {csx, csy, csx + cw, csy + ch};
    int32_t r = RectToBitmapOrientation(dst, 1, &drect);
    if (r == VS_OK) r = RectToBitmapOrientation(src, 1, &srect);
    if (r != VS_OK) return r;
    const uint32_t dc = dst->orientation, sc = src->orientation;
    // Orientations 1 and 4 differ only in the order of the lines, which CombineRows handles by
    // counting source lines backwards, so no turned copy is needed for them.
    const bool sameWay = dc == sc || ((dc == 1 || dc == 4) && (sc == 1 || sc == 4));
    if (sameWay)
        return CombineRows(dst, drect.left, drect.top, drect.right - drect.left, drect.bottom - drect.top, src,
                           srect.left, srect.top, op);
    // Moves the source rectangle from the source's stored layout to the one that a copy turned to
    // the destination's orientation will have.
    if ((r = RectFromBitmapOrientation(src, dc, &srect)) != VS_OK) return r;
    if (!(op & COP_NEEDS_SOURCE))
        return CombineRows(dst, drect.left, drect.top, drect.right - drect.left, drect.bottom - drect.top, nullptr,
                           srect.left, srect.top, op);
    // A source without pixels is refused as the row loop refuses it, before
    // any turned copy is tried.
    if (!(src->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    BitmapRecord turned;
    r = ChangeOrientationCore(&turned, src, BITMAP_RECORD_SIZE, dc, BP_STORAGE | BP_REGION);
    if (r != VS_OK) return r == VS_FAIL ? VS_NO_MEMORY : r;
    r = CombineRows(dst, drect.left, drect.top, drect.right - drect.left, drect.bottom - drect.top, &turned, srect.left,
                    srect.top, op);
    // The turned copy is released whether or not the rows succeeded, with the same part flags it
    // was created with, and the result of the row loop is what the caller gets.
    DestroyBitmapLike(&turned, BP_STORAGE | BP_REGION);
    return r;
}

}  // extern "C"
