// Quarter and half turns: exact pixel moves, no resampling.
#include "geometry.h"
#include "follow_overlays.h"
#include "geometry_private.h"
#include "kernel/owners.h"
#include "turn_level.h"

#include <string.h>
#include <tmmintrin.h>

using namespace vorn;

namespace {

struct SpreadTable {
    uint32_t v[8][16];
    SpreadTable() {
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 16; ++n) {
                uint8_t b[4];
                for (int i = 0; i < 4; ++i) b[i] = (n & (1 << (3 - i))) ? (uint8_t)(0x80 >> k) : 0;
                memcpy(&v[k][n], b, 4);
            }
    }
};

const SpreadTable& Spread() {
    static const SpreadTable t;
    return t;
}

// Gathers one source line into group row k of a 1-bit group buffer.
inline void Spread1(uint8_t* group, const uint8_t* line, uint32_t bytes, uint32_t k) {
    const SpreadTable& t = Spread();
    uint32_t* g = (uint32_t*)group;
    if (k == 0) {
        for (uint32_t j = 0; j < bytes; ++j) {
            g[2 * j] = t.v[0][line[j] >> 4];
            g[2 * j + 1] = t.v[0][line[j] & 15];
        }
    } else {
        for (uint32_t j = 0; j < bytes; ++j) {
            g[2 * j] |= t.v[k][line[j] >> 4];
            g[2 * j + 1] |= t.v[k][line[j] & 15];
        }
    }
}

inline void Spread4(uint8_t* pair, const uint8_t* line, uint32_t bytes, uint32_t k) {
    if (k == 0) {
        for (uint32_t j = 0; j < bytes; ++j) {
            pair[2 * j] = (uint8_t)(line[j] & 0xF0);
            pair[2 * j + 1] = (uint8_t)((line[j] & 0x0F) << 4);
        }
    } else {
        for (uint32_t j = 0; j < bytes; ++j) {
            pair[2 * j] |= (uint8_t)(line[j] >> 4);
            pair[2 * j + 1] |= (uint8_t)(line[j] & 0x0F);
        }
    }
}

// One pixel of U bytes. Three-byte pixels move as four bytes where the
// fourth is still inside the source line and lands on a byte written after.
template <uint32_t U>
inline void MovePixel(uint8_t* out, const uint8_t* in, bool wide) {
    if (U == 3 && wide)
        Store32(out, Load32(in));
    else
        memcpy(out, in, U);
}

// Whole-byte pixels: source line first + k of the band becomes destination
// column first + k. Tiles of 64 destination lines by 128 of the band's lines
// keep the work in the caches and the pages in the TLB: each source line
// gives a run of 64 pixels, each destination line a run of 128.
constexpr int32_t kTileLines = 64, kTilePixels = 128;

// Where a tile lies: destination lines j0 to j0 + m - 1 (source pixels j0 on),
// band lines k0 to k0 + c - 1. A destination line's pixel k of the band is at
// out[t] + k * U; a store may reach past its pixel only onto pixels of the
// same line written after (wideEnd: the band pixels with that room), a load
// past its pixel only inside the source line (lastInLine: tile line t = m - 1
// is the source line's last pixel).
struct TileSpan {
    int32_t j0, m, k0, c, wideEnd;
    bool lastInLine;
};

template <uint32_t U>
void TurnTile(uint8_t* const* out, const uint8_t* const* rows, const TileSpan& s) {
    for (int32_t t = 0; t < s.m; ++t) {
        uint8_t* o = out[t];
        const size_t from = (size_t)(s.j0 + t) * U;
        const int32_t end = s.k0 + s.c;
        int32_t wide = s.lastInLine && t == s.m - 1 ? s.k0 : s.wideEnd - 1 < end ? s.wideEnd - 1 : end;
        if (wide < s.k0) wide = s.k0;
        int32_t k = s.k0;
        for (; k < wide; ++k) MovePixel<U>(o + (size_t)k * U, rows[k] + from, true);
        for (; k < end; ++k) MovePixel<U>(o + (size_t)k * U, rows[k] + from, false);
    }
}

// Four 24-bit pixels of four source lines into four destination lines: each
// line's 12 bytes widened to four words, the 4 x 4 words transposed, packed
// again. Each store is 16 bytes, 4 of them on the line's next pixels.
__attribute__((target("ssse3"))) inline void Turn4x4Rgb(uint8_t* const* o, size_t at, const uint8_t* const* in,
                                                        size_t from) {
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(in[0] + from)), widen);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(in[1] + from)), widen);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(in[2] + from)), widen);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(in[3] + from)), widen);
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    _mm_storeu_si128((__m128i*)(o[0] + at), _mm_shuffle_epi8(_mm_unpacklo_epi64(ab0, cd0), pack));
    _mm_storeu_si128((__m128i*)(o[1] + at), _mm_shuffle_epi8(_mm_unpackhi_epi64(ab0, cd0), pack));
    _mm_storeu_si128((__m128i*)(o[2] + at), _mm_shuffle_epi8(_mm_unpacklo_epi64(ab1, cd1), pack));
    _mm_storeu_si128((__m128i*)(o[3] + at), _mm_shuffle_epi8(_mm_unpackhi_epi64(ab1, cd1), pack));
}

// Source lines turned at once between plain memory bitmaps; a multiple of 8
// for the bit blocks.
constexpr int32_t kBand = 1024;

// 24-bit bands go through a buffer of kGroupLines destination lines' parts,
// with room for the blocks' overreach and the padding.
constexpr int32_t kGroupLines = 8, kGroupBytes = kBand * 3 + 64;

// Copies `bytes` to `out`: the cache lines wholly inside with streaming
// stores, the partial ones at the ends with plain stores.
inline void StreamOut(uint8_t* out, const uint8_t* in, size_t bytes) {
    size_t head = (size_t)(-(uintptr_t)out & 63);
    if (head >= bytes) {
        memcpy(out, in, bytes);
        return;
    }
    memcpy(out, in, head);
    size_t at = head;
    for (; at + 64 <= bytes; at += 64) {
        __m128i* o = (__m128i*)(out + at);
        const __m128i* i = (const __m128i*)(in + at);
        _mm_stream_si128(o, _mm_loadu_si128(i));
        _mm_stream_si128(o + 1, _mm_loadu_si128(i + 1));
        _mm_stream_si128(o + 2, _mm_loadu_si128(i + 2));
        _mm_stream_si128(o + 3, _mm_loadu_si128(i + 3));
    }
    memcpy(out + at, in + at, bytes - at);
}

// A 24-bit band: each group of destination lines is built in the buffer by
// 4 x 4 blocks where the 16-byte loads stay in the source line, pixel by
// pixel elsewhere, then copied out. Every byte of the lines' parts is
// written, and the last band writes the padding as 0, so the destination
// may come uncleared.
__attribute__((target("ssse3"))) void TurnBandRgb(BitmapRecord* dst, const uint8_t* const* rows, int32_t n,
                                                  int32_t first, int32_t dir) {
    const int32_t newHeight = dst->height;
    const uint32_t dstLine = dst->bytesPerLine;
    const size_t bytes = first + n == dst->width ? dstLine - (size_t)first * 3 : (size_t)n * 3;
    alignas(64) uint8_t group[kGroupLines][kGroupBytes];
    uint8_t* lines[kGroupLines];
    for (int32_t t = 0; t < kGroupLines; ++t) lines[t] = group[t];
    const int32_t blocks = n / 4 * 4;
    for (int32_t j0 = 0; j0 < newHeight; j0 += kGroupLines) {
        const int32_t m = newHeight - j0 < kGroupLines ? newHeight - j0 : kGroupLines;
        int32_t t = 0;
        for (; t + 4 <= m && (j0 + t) * 3 + 16 <= newHeight * 3; t += 4) {
            const size_t from = (size_t)(j0 + t) * 3;
            for (int32_t k = 0; k < blocks; k += 4) {
                // The next cache line of each source line, for the groups after.
                if (t == 0)
                    for (int32_t q = 0; q < 4; ++q) _mm_prefetch((const char*)rows[k + q] + from + 64, _MM_HINT_T1);
                Turn4x4Rgb(lines + t, (size_t)k * 3, rows + k, from);
            }
            for (int32_t k = blocks; k < n; ++k)
                for (int32_t u = 0; u < 4; ++u) memcpy(group[t + u] + (size_t)k * 3, rows[k] + from + u * 3, 3);
        }
        for (; t < m; ++t) {
            const size_t from = (size_t)(j0 + t) * 3;
            for (int32_t k = 0; k < n; ++k) memcpy(group[t] + (size_t)k * 3, rows[k] + from, 3);
        }
        for (int32_t u = 0; u < m; ++u) {
            const int32_t j = j0 + u;
            memset(group[u] + (size_t)n * 3, 0, 4);
            uint8_t* line = dst->data + (size_t)(dir ? newHeight - 1 - j : j) * dstLine + (size_t)first * 3;
            StreamOut(line, group[u], bytes);
        }
    }
    _mm_sfence();
}

bool g_plainTurns = false;

bool SimdTurns() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has && !g_plainTurns;
}

template <uint32_t U>
void TurnBandBytes(BitmapRecord* dst, const uint8_t* const* rows, int32_t n, int32_t first, int32_t dir) {
    const int32_t newHeight = dst->height;
    const uint32_t dstLine = dst->bytesPerLine;
    uint8_t* out[kTileLines];
    for (int32_t j0 = 0; j0 < newHeight; j0 += kTileLines) {
        const int32_t m = newHeight - j0 < kTileLines ? newHeight - j0 : kTileLines;
        for (int32_t t = 0; t < m; ++t) {
            const int32_t j = j0 + t;
            out[t] = dst->data + (size_t)(dir ? newHeight - 1 - j : j) * dstLine + (size_t)first * U;
        }
        for (int32_t k0 = 0; k0 < n; k0 += kTilePixels) {
            // Pixels after the band's end are the next bands', written later.
            const TileSpan s{
                j0, m, k0, n - k0 < kTilePixels ? n - k0 : kTilePixels, dst->width - first, j0 + m == newHeight};
            TurnTile<U>(out, rows, s);
        }
    }
}

// An 8 x 8 block of bits, row k in byte k (the first pixel in bit 7), into
// its transpose: out[m] holds pixel m of every row, row 0 in bit 7.
inline void Transpose8(const uint8_t* in, uint8_t* out) {
    uint32_t x = (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3];
    uint32_t y = (uint32_t)in[4] << 24 | (uint32_t)in[5] << 16 | (uint32_t)in[6] << 8 | in[7];
    uint32_t t = (x ^ (x >> 7)) & 0x00AA00AAu;
    x = x ^ t ^ (t << 7);
    t = (y ^ (y >> 7)) & 0x00AA00AAu;
    y = y ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCCu;
    x = x ^ t ^ (t << 14);
    t = (y ^ (y >> 14)) & 0x0000CCCCu;
    y = y ^ t ^ (t << 14);
    t = (x & 0xF0F0F0F0u) | ((y >> 4) & 0x0F0F0F0Fu);
    y = ((x << 4) & 0xF0F0F0F0u) | (y & 0x0F0F0F0Fu);
    x = t;
    for (int i = 0; i < 4; ++i) {
        out[i] = (uint8_t)(x >> (24 - 8 * i));
        out[4 + i] = (uint8_t)(y >> (24 - 8 * i));
    }
}

// One bit a pixel: blocks of 8 source lines by 8 pixels turn by a bit
// transpose into 8 destination lines by one byte. A band shorter than a
// multiple of 8 lines leaves the last block's missing rows 0.
void TurnBandBits(BitmapRecord* dst, const uint8_t* const* rows, int32_t n, int32_t first, int32_t dir) {
    const int32_t newHeight = dst->height;
    const uint32_t dstLine = dst->bytesPerLine;
    const int32_t sourceBytes = (newHeight + 7) / 8;
    const int32_t groups = (n + 7) / 8;
    for (int32_t b = 0; b < sourceBytes; ++b) {
        const int32_t lines = newHeight - 8 * b < 8 ? newHeight - 8 * b : 8;
        for (int32_t g = 0; g < groups; ++g) {
            uint8_t in[8] = {}, out[8];
            const int32_t have = n - 8 * g < 8 ? n - 8 * g : 8;
            for (int32_t k = 0; k < have; ++k) in[k] = rows[8 * g + k][b];
            Transpose8(in, out);
            const size_t column = (size_t)first / 8 + g;
            for (int32_t m = 0; m < lines; ++m) {
                const int32_t j = 8 * b + m;
                dst->data[(size_t)(dir ? newHeight - 1 - j : j) * dstLine + column] = out[m];
            }
        }
    }
}

// The plain quarter turn of `src` into `dst` (already made with the turned
// size): source lines are read from the last when `fromBottom` is set, and
// each becomes the next column, written upward when `dir` is 1. Between
// plain memory bitmaps the lines are turned where they lie, in bands of
// 1024 source lines.
int32_t TurnBanded(BitmapRecord* dst, BitmapRecord* src, int32_t fromBottom, int32_t dir, int32_t start, int32_t end) {
    const int32_t bits = src->bitsPerPixel;
    const uint32_t lineBytes = src->bytesPerLine;
    BitmapAccess sa(src), da(dst);
    if (!dst->data || !src->data) return VS_INVALID_BITMAP;
    // Fresh storage takes its pages at the first write to each; in address
    // order that costs far less than in the scattered order of the turn.
    for (uint32_t at = 0; at < dst->dataSize; at += 4096) ((volatile uint8_t*)dst->data)[at] = 0;
    StatusProgress progress(start, end, (uint32_t)src->height);
    const HeldLines held(src);
    const uint8_t* const data = src->data;
    const int32_t h = src->height;
    int32_t r = progress.Start();
    if (r == VS_OK && !held.Kept()) r = VS_INVALID_BITMAP;
    const uint8_t* rows[kBand];
    for (int32_t first = 0; first < h && r == VS_OK; first += kBand) {
        const int32_t n = h - first < kBand ? h - first : kBand;
        for (int32_t k = 0; k < n; ++k)
            rows[k] = data + (size_t)(fromBottom ? h - 1 - (first + k) : first + k) * lineBytes;
        switch (bits) {
            case 1: TurnBandBits(dst, rows, n, first, dir); break;
            case 8: TurnBandBytes<1>(dst, rows, n, first, dir); break;
            case 16: TurnBandBytes<2>(dst, rows, n, first, dir); break;
            case 24:
                if (SimdTurns())
                    TurnBandRgb(dst, rows, n, first, dir);
                else
                    TurnBandBytes<3>(dst, rows, n, first, dir);
                break;
            case 32: TurnBandBytes<4>(dst, rows, n, first, dir); break;
            case 48: TurnBandBytes<6>(dst, rows, n, first, dir); break;
            default: TurnBandBytes<8>(dst, rows, n, first, dir); break;
        }
        for (int32_t k = 0; k < n && r == VS_OK; ++k) r = progress.Step();
        if (r == VS_OK && !held.Kept()) r = VS_INVALID_BITMAP;
    }
    return r;
}

int32_t TurnPlain(BitmapRecord* dst, BitmapRecord* src, int32_t fromBottom, int32_t dir, int32_t start, int32_t end) {
    const int32_t bits = src->bitsPerPixel;
    if ((bits == 1 || bits % 8 == 0) && InPlainMemory(dst) && InPlainMemory(src))
        return TurnBanded(dst, src, fromBottom, dir, start, end);
    const uint32_t newHeight = (uint32_t)dst->height;
    HeapBlock line(src->bytesPerLine + 4);
    uint32_t groupBytes = bits == 1 ? ((newHeight + 7) >> 3) * 8 : bits == 4 ? ((newHeight + 1) >> 1) * 2 : 0;
    HeapBlock group(groupBytes + 8);
    if (!line || !group) return VS_NO_MEMORY;
    memset(group.get(), 0, groupBytes + 8);
    BitmapAccess sa(src), da(dst);
    StatusProgress progress(start, end, (uint32_t)src->height);
    int32_t r = progress.Start();
    const int32_t h = src->height;
    const uint32_t lineBytes = src->bytesPerLine;
    const uint32_t usedBytes = bits == 1 ? (newHeight + 7) >> 3 : bits == 4 ? (newHeight + 1) >> 1 : 0;
    int32_t column = 0;
    for (int32_t i = 0; i < h && r == VS_OK; ++i) {
        int32_t got = GetBitmapRow(src, line.get(), fromBottom ? h - 1 - i : i, lineBytes);
        if ((r = LineResult(got, lineBytes, VS_READ_ERROR)) != VS_OK) break;
        if (bits == 1) {
            uint32_t k = (uint32_t)i & 7;
            Spread1(group.bytes(), line.bytes(), usedBytes, k);
            if (k == 7 || i == h - 1) {
                r = PutBitmapColumn(dst, group.get(), column, (int32_t)newHeight, dir);
                column += 8;
            }
        } else if (bits == 4) {
            uint32_t k = (uint32_t)i & 1;
            Spread4(group.bytes(), line.bytes(), usedBytes, k);
            if (k == 1 || i == h - 1) {
                r = PutBitmapColumn(dst, group.get(), column, (int32_t)newHeight, dir);
                column += 2;
            }
        } else {
            r = PutBitmapColumn(dst, line.get(), column, (int32_t)newHeight, dir);
            column += 1;
        }
        if (r == VS_OK) r = progress.Step();
    }
    return r;
}

// Whether the turn of `src` writes every byte of its destination. Storage
// comes uncleared only as plain memory, which TurnBanded turns.
bool WritesWhole(BitmapRecord* src) { return src->bitsPerPixel == 24 && SimdTurns() && InPlainMemory(src); }

// A record like `source` of the turned size and resolution, with storage;
// uncleared when the turn writes it `whole`.
int32_t MakeTurned(BitmapRecord* turned, BitmapRecord* source, bool whole) {
    const int32_t r = CreateBitmapLike(turned, source, BITMAP_RECORD_SIZE, source->height, source->width,
                                       source->bitsPerPixel, whole ? BP_STORAGE | BP_UNCLEARED : (uint32_t)BP_STORAGE);
    if (r != VS_OK) return r;
    turned->xResolution = source->yResolution;
    turned->yResolution = source->xResolution;
    return VS_OK;
}

// After a turn with result r: the turned record takes the bitmap's place,
// or is freed when the turn failed.
int32_t TakeTurned(BitmapRecord* bitmap, BitmapRecord* turned, int32_t r) {
    if (r != VS_OK) {
        DestroyBitmapLike(turned, BP_STORAGE);
        return r;
    }
    DestroyBitmapLike(bitmap, BP_STORAGE);
    memcpy(bitmap, turned, sizeof *turned);
    return VS_OK;
}

// Quarter turn into `turned`, a new record; the bitmap stays as it is. On
// failure nothing is left made.
int32_t TurnIntoNew(BitmapRecord* turned, BitmapRecord* bitmap, int32_t fromBottom, int32_t dir, int32_t start,
                    int32_t end) {
    BitmapRecord* src = bitmap;
    BitmapRecord plainCopy;
    bool copied = false;
    if (bitmap->flags & (BF_RUNLENGTH | BF_STRIPS)) {
        // Compressed kinds are turned through a plain copy.
        int32_t r = CopyWithStorageKind(&plainCopy, bitmap, BITMAP_RECORD_SIZE, 0, 0);
        if (r != VS_OK) return r;
        src = &plainCopy;
        copied = true;
    }
    int32_t r = MakeTurned(turned, src, WritesWhole(src));
    if (r != VS_OK) {
        if (copied) DestroyBitmapLike(&plainCopy, BP_STORAGE);
        return r;
    }
    r = TurnPlain(turned, src, fromBottom, dir, start, end);

    if (copied) DestroyBitmapLike(&plainCopy, BP_STORAGE);
    if (r != VS_OK) DestroyBitmapLike(turned, BP_STORAGE);
    return r;
}

// Quarter turn into a new record that replaces the bitmap's only on success.
int32_t TurnInto(BitmapRecord* bitmap, int32_t fromBottom, int32_t dir, int32_t start, int32_t end) {
    BitmapRecord turned;
    const int32_t r = TurnIntoNew(&turned, bitmap, fromBottom, dir, start, end);
    return r == VS_OK ? TakeTurned(bitmap, &turned, r) : r;
}

// Compressed bitmaps above this many bytes of lines are turned in their
// compressed form; smaller ones through a plain copy.
const uint64_t kLargeCompressedBytes = 18000000;

bool LargeCompressed(const BitmapRecord* b) {
    return (b->flags & (BF_RUNLENGTH | BF_STRIPS)) && (uint64_t)b->height * b->bytesPerLine > kLargeCompressedBytes;
}

// The quarter turn of a large compressed bitmap into `turned`, a new record
// of the same kind; the bitmap stays as it is. On failure nothing is left made.
int32_t TurnCompressedNew(BitmapRecord* turned, BitmapRecord* bitmap, int32_t d, int32_t start, int32_t end) {
    int32_t r = MakeTurned(turned, bitmap, false);
    if (r != VS_OK) return r;
    r = (bitmap->flags & BF_RUNLENGTH) ? RotateRunLengthLines90(bitmap, turned, d, start, end)
                                       : Rotate90StripBitmap(bitmap, turned, d, start, end);
    if (r != VS_OK) DestroyBitmapLike(turned, BP_STORAGE);
    return r;
}

// The same, the new record replacing the bitmap's only when complete.
int32_t TurnCompressed(BitmapRecord* bitmap, int32_t d, int32_t start, int32_t end) {
    BitmapRecord turned;
    const int32_t r = TurnCompressedNew(&turned, bitmap, d, start, end);
    return r == VS_OK ? TakeTurned(bitmap, &turned, r) : r;
}

}  // namespace

// Exchanges lines i and j = height - 1 - i, each reversed, from the outside
// in. With `undo`, a failure or stop runs the pairs done so far once more,
// which puts them back.
int32_t HalfTurnLines(BitmapRecord* bitmap, int32_t start, int32_t end, bool undo) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (bitmap->flags & BF_RUNLENGTH) return HalfTurnRunLength(bitmap, start, end, undo);
    // Strips turn into a new store that replaces the old one only when complete.
    if (bitmap->flags & BF_STRIPS) return FlipStripBitmap(bitmap, start, end, 1);
    const uint32_t n = bitmap->bytesPerLine;
    HeapBlock a(n + 1), b(n + 1);
    if (!a || !b) return VS_NO_MEMORY;
    BitmapAccess access(bitmap);
    const int32_t h = bitmap->height;
    const uint32_t width = (uint32_t)bitmap->width;
    const int32_t bits = bitmap->bitsPerPixel;
    // One pair: 1 when both lines are written, else the failure and how far
    // it got (0 nothing written, 1 line i written).
    auto swapPair = [&](int32_t i, int32_t j, int* written) -> int32_t {
        *written = 0;
        int32_t r = LineResult(GetBitmapRow(bitmap, a.get(), i, n), n, VS_READ_ERROR);
        if (r != VS_OK) return r;
        ReverseLine(a.get(), width, bits);
        if (i != j) {
            if ((r = LineResult(GetBitmapRow(bitmap, b.get(), j, n), n, VS_READ_ERROR)) != VS_OK) return r;
            ReverseLine(b.get(), width, bits);
            if ((r = LineResult(PutBitmapRow(bitmap, b.get(), i, n), n, VS_WRITE_ERROR)) != VS_OK) return r;
            *written = 1;
        }
        return LineResult(PutBitmapRow(bitmap, a.get(), j, n), n, VS_WRITE_ERROR);
    };
    StatusProgress progress(start, end, (uint32_t)(h + 1) / 2);
    int32_t r = progress.Start();
    int32_t done = 0;  // pairs complete
    for (int32_t i = 0, j = h - 1; i <= j && r == VS_OK; ++i, --j) {
        int written = 0;
        r = swapPair(i, j, &written);
        if (r != VS_OK) {
            // Line i already holds line j's pixels: put both lines back.
            if (undo && written) {
                ReverseLine(a.get(), width, bits);
                PutBitmapRow(bitmap, a.get(), i, n);
                ReverseLine(b.get(), width, bits);
                PutBitmapRow(bitmap, b.get(), j, n);
            }
            break;
        }
        ++done;
        r = progress.Step();
    }
    if (r != VS_OK && undo) {
        for (int32_t i = 0; i < done; ++i) {
            int written;
            if (swapPair(i, h - 1 - i, &written) != VS_OK) break;
        }
    }
    return r;
}

void vorn::geometry::SetPlainTurns(bool plain) { g_plainTurns = plain; }

int32_t TurnedQuarter(BitmapRecord* turned, BitmapRecord* bitmap, int32_t d, int32_t start, int32_t end) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    const int32_t e = InvertsTurn(bitmap->orientation) ? !d : (d != 0);
    return LargeCompressed(bitmap) ? TurnCompressedNew(turned, bitmap, d, start, end)
                                   : TurnIntoNew(turned, bitmap, e, 1 - e, start, end);
}

extern "C" {

const uint32_t* VORN_API GetBitSpreadTable(void) { return &Spread().v[0][0]; }

int32_t VORN_API Rotate90(BitmapRecord* bitmap, int32_t d, int32_t start, int32_t end) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    const int32_t e = InvertsTurn(bitmap->orientation) ? !d : (d != 0);
    const bool large = LargeCompressed(bitmap);
    // The overlays turn with the displayed image: about its centre onto the
    // centre of the turned one.
    const float w = (float)DisplayedWidth(bitmap), h = (float)DisplayedHeight(bitmap);
    return geometry::WithFollowingOverlays(
        bitmap, true, [&](OverlayBlock* o) { return RotateOverlays(o, d ? 9000 : 27000, w / 2, h / 2, h / 2, w / 2); },
        [&] { return large ? TurnCompressed(bitmap, d, start, end) : TurnInto(bitmap, e, 1 - e, start, end); });
}

int32_t VORN_API TurnStoredImage90(BitmapRecord* bitmap, int32_t clockwise, int32_t flipFirst) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    const int32_t cw = clockwise != 0, flip = flipFirst != 0;
    if (!LargeCompressed(bitmap)) return TurnInto(bitmap, cw ^ flip, 1 - cw, 0, 100);
    // Large compressed bitmaps keep their kind, as Rotate90 keeps it: the
    // lines are flipped in place first (and back when the turn fails), and
    // the stored image turns as under code 1.
    int32_t r = flip ? FlipBitmapLines(bitmap) : VS_OK;
    if (r != VS_OK) return r;
    const uint32_t code = bitmap->orientation;
    bitmap->orientation = 1;
    r = TurnCompressed(bitmap, cw, 0, 100);
    bitmap->orientation = code;
    if (r != VS_OK && flip) FlipBitmapLines(bitmap);
    return r;
}

int32_t VORN_API Rotate180(BitmapRecord* bitmap, int32_t start, int32_t end) {
    if (!bitmap) return VS_NULL_POINTER;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const float w = (float)DisplayedWidth(bitmap), h = (float)DisplayedHeight(bitmap);
    return geometry::WithFollowingOverlays(
        bitmap, true, [&](OverlayBlock* o) { return RotateOverlays(o, 18000, w / 2, h / 2, w / 2, h / 2); },
        [&] { return HalfTurnLines(bitmap, start, end, false); });
}

int32_t VORN_API PutTransposedDIB(const uint8_t* rows, uint8_t* lines, int32_t bottomUp, uint32_t width,
                                  uint32_t height, uint32_t bits) {
    if (!rows || !lines) return VS_INVALID_PARAM;
    const uint32_t rowBytes = (uint32_t)AlignedRowBytes(width, bits);
    const uint32_t lineBytes = (uint32_t)AlignedRowBytes(height, bits);
    uint32_t groupBytes = bits == 1 ? ((width + 7) & ~7u) : bits == 4 ? ((width + 1) & ~1u) : 0;
    HeapBlock group(groupBytes + 8);
    if (!group) return VS_NO_MEMORY;
    memset(group.get(), 0, groupBytes + 8);
    const uint32_t usedBytes = bits == 1 ? (width + 7) >> 3 : (width + 1) >> 1;
    const int32_t dir = 1 - (bottomUp ? 1 : 0);
    int32_t column = 0;
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* row = rows + (size_t)rowBytes * (bottomUp ? height - 1 - i : i);
        if (bits == 1) {
            uint32_t k = i & 7;
            Spread1(group.bytes(), row, usedBytes, k);
            if (k == 7 || i == height - 1) {
                PutColumnBits(lines, group.get(), column, (int32_t)width, 1, lineBytes, dir);
                column += 8;
            }
        } else if (bits == 4) {
            uint32_t k = i & 1;
            Spread4(group.bytes(), row, usedBytes, k);
            if (k == 1 || i == height - 1) {
                PutColumnBits(lines, group.get(), column, (int32_t)width, 4, lineBytes, dir);
                column += 2;
            }
        } else {
            PutColumnBits(lines, row, column, (int32_t)width, (int32_t)bits, lineBytes, dir);
            column += 1;
        }
    }
    return VS_OK;
}

int32_t VORN_API RotateDIB180(const uint8_t* rows, uint8_t* destination, uint32_t width, uint32_t height,
                              uint32_t bits) {
    if (!rows || !destination) return VS_INVALID_PARAM;
    const uint32_t rowBytes = (uint32_t)AlignedRowBytes(width, bits);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* d = destination + (size_t)rowBytes * (height - 1 - y);
        memmove(d, rows + (size_t)rowBytes * y, rowBytes);
        ReverseLine(d, width, (int32_t)bits);
    }
    return VS_OK;
}

}  // extern "C"
