// Nearest palette entries through per-cell lists of the entries that can be
// nearest (see nearest_search.h).
#include "nearest_search.h"

#include <string.h>
#include <tmmintrin.h>

#include "simd_level.h"

namespace vorn {
namespace colour {

namespace {

constexpr uint32_t kCells = 32768, kRecent = 4096;
constexpr uint32_t kOnly = 0x80000000u;
// Palettes this small are searched whole: the lists would not pay.
constexpr uint32_t kListedFrom = 16;

inline uint32_t CellOf(uint32_t r, uint32_t g, uint32_t b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }

// Squared distances from a channel value to the nearest and farthest points
// of [lo, lo + 7].
inline void Reach(int32_t c, int32_t lo, uint32_t* nearest, uint32_t* farthest) {
    const int32_t hi = lo + 7;
    const int32_t n = c < lo ? lo - c : c > hi ? c - hi : 0;
    const int32_t f = c - lo > hi - c ? c - lo : hi - c;
    *nearest += uint32_t(n * n);
    *farthest += uint32_t(f * f);
}

// Process memory, not the kernel heap: the lists live as long as the process.
void* Allocate(uint32_t bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
void Release(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

}  // namespace

struct PaletteSearch {
    RGBQUAD palette[256];
    uint32_t count;
    // 0: not listed yet; kOnly | index for a cell that one entry serves;
    // else ((first + 1) << 9) | entries, the list's entries in `lists` from
    // `first`, each an RGBQUAD whose fourth byte is its palette index.
    uint32_t cell[kCells];
    uint32_t recentColour[kRecent];  // colour + 1, 0 when empty
    uint8_t recentIndex[kRecent];
    RGBQUAD* lists;
    uint32_t capacity, used;

    void Reset(const RGBQUAD* p, uint32_t n) {
        memcpy(palette, p, n * sizeof(RGBQUAD));
        count = n;
        memset(cell, 0, sizeof cell);
        memset(recentColour, 0, sizeof recentColour);
        used = 0;
    }

    // The entries that can be nearest to some colour of the cell: those no
    // farther at their nearest than the entry least far at its farthest.
    bool List(uint32_t c) {
        const int32_t r0 = int32_t((c >> 10) & 31) * 8, g0 = int32_t((c >> 5) & 31) * 8, b0 = int32_t(c & 31) * 8;
        uint32_t nearest[256], bound = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = 0, f = 0;
            Reach(palette[i].rgbRed, r0, &n, &f);
            Reach(palette[i].rgbGreen, g0, &n, &f);
            Reach(palette[i].rgbBlue, b0, &n, &f);
            nearest[i] = n;
            if (f < bound) bound = f;
        }
        uint32_t m = 0, only = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (nearest[i] <= bound) ++m, only = i;
        if (m == 1) {
            cell[c] = kOnly | only;  // the only entry that can be nearest: the answer for the whole cell
            return true;
        }
        if (used + m >= (1u << 22)) return false;  // past what a cell word addresses
        if (used + m > capacity) {
            const uint32_t grown = capacity ? 2 * capacity + m : 4096 + m;
            RGBQUAD* more = static_cast<RGBQUAD*>(Allocate(grown * sizeof(RGBQUAD)));
            if (!more) return false;
            if (lists) memcpy(more, lists, used * sizeof(RGBQUAD));
            Release(lists);
            lists = more;
            capacity = grown;
        }
        const uint32_t first = used;
        for (uint32_t i = 0; i < count; ++i) {
            if (nearest[i] > bound) continue;
            RGBQUAD e = palette[i];
            e.rgbReserved = uint8_t(i);
            lists[used++] = e;
        }
        cell[c] = ((first + 1) << 9) | m;
        return true;
    }
};

namespace {

// The one set of lists of the process, lent to one conversion at a time; a
// conversion that finds it lent makes its own, and the spare one is freed.
class Lender {
public:
    Lender() { InitializeCriticalSection(&lock_); }
    ~Lender() {
        Free(spare_);
        DeleteCriticalSection(&lock_);
    }
    Lender(const Lender&) = delete;
    Lender& operator=(const Lender&) = delete;

    PaletteSearch* Borrow(const RGBQUAD* palette, uint32_t count) {
        EnterCriticalSection(&lock_);
        PaletteSearch* s = spare_;
        spare_ = nullptr;
        LeaveCriticalSection(&lock_);
        if (!s) {
            s = static_cast<PaletteSearch*>(Allocate(sizeof(PaletteSearch)));
            if (!s) return nullptr;
            s->count = 0;
        }
        if (s->count != count || memcmp(s->palette, palette, count * sizeof(RGBQUAD)) != 0) s->Reset(palette, count);
        return s;
    }

    void GiveBack(PaletteSearch* s) {
        EnterCriticalSection(&lock_);
        if (!spare_) {
            spare_ = s;
            s = nullptr;
        }
        LeaveCriticalSection(&lock_);
        Free(s);
    }

private:
    static void Free(PaletteSearch* s) {
        if (!s) return;
        Release(s->lists);
        Release(s);
    }

    CRITICAL_SECTION lock_;
    PaletteSearch* spare_ = nullptr;
};

Lender& Lists() {
    static Lender lender;
    return lender;
}

}  // namespace

NearestIndex::NearestIndex(const RGBQUAD* palette, uint32_t count)
    : palette_(palette),
      count_(count),
      cube_(palette && count == 256 && ActiveSimdLevel() != SIMD_PLAIN &&
            memcmp(palette, CubePalette216, 256 * sizeof(RGBQUAD)) == 0),
      search_(!cube_ && palette && count >= kListedFrom && count <= 256 && ActiveSimdLevel() != SIMD_PLAIN
                  ? Lists().Borrow(palette, count)
                  : nullptr) {}

NearestIndex::~NearestIndex() {
    if (search_) Lists().GiveBack(search_);
}

// Colours whose channels are all 0 to 25, nearest to black: whether the search
// over two black entries takes the second, once for each.
struct LastBlackTable {
    uint8_t bits[(26 * 26 * 26 + 7) / 8] = {};
    LastBlackTable() {
        static const RGBQUAD kTwoBlacks[2] = {};
        for (uint32_t i = 0; i < 26 * 26 * 26; ++i)
            if (NearestColorIndex(kTwoBlacks, 2, i / 676, i / 26 % 26, i % 26) == 1)
                bits[i / 8] |= uint8_t(1 << (i % 8));
    }
};

uint32_t NearestIndex::NearestBlack(uint32_t r, uint32_t g, uint32_t b) {
    static const LastBlackTable table;
    const uint32_t i = 676 * r + 26 * g + b;
    return (table.bits[i / 8] >> (i % 8)) & 1 ? 255 : 0;
}

namespace {

// Byte shuffles that put channel c of 8 pixels of B bytes, from the first 16
// bytes (half 0) or the next ones (half 1), into the low bytes of 16-bit lanes.
struct CubeMasks {
    uint8_t m[2][3][2][16];  // [B - 3][channel][half]
    constexpr CubeMasks() : m() {
        for (uint32_t b = 3; b <= 4; ++b)
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t k = 0; k < 16; ++k) {
                    const uint32_t at = b * (k / 2) + c;
                    const bool low = k % 2 == 0;
                    m[b - 3][c][0][k] = uint8_t(low && at < 16 ? at : 0x80);
                    m[b - 3][c][1][k] = uint8_t(low && at >= 16 ? at - 16 : 0x80);
                }
    }
};
constexpr CubeMasks kCubeMasks;

// Sixteen-bit cube entries of 8 pixels: each channel's level is
// (v + 25) * 1286 >> 16, which is (v + 25) / 51 for every byte.
template <uint32_t B>
__attribute__((target("ssse3"))) inline __m128i CubeEntries8(const uint8_t* p, const __m128i* masks, __m128i* rgb) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = B == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))
                             : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i quarter = _mm_set1_epi16(25), scale = _mm_set1_epi16(1286);
    __m128i level[3];
    for (int c = 0; c < 3; ++c) {
        rgb[c] = _mm_or_si128(_mm_shuffle_epi8(a, masks[2 * c]), _mm_shuffle_epi8(b, masks[2 * c + 1]));
        level[c] = _mm_mulhi_epu16(_mm_add_epi16(rgb[c], quarter), scale);
    }
    return _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(level[0], _mm_set1_epi16(36)), _mm_mullo_epi16(level[1], _mm_set1_epi16(6))),
        level[2]);
}

// Sixteen pixels a step; entries of 0 (nearest to black) from the table of
// black's ties, with the channels kept aside before the store.
template <uint32_t B>
__attribute__((target("ssse3"))) uint32_t CubeBlocks(const uint8_t* src, bool rgbFirst, uint32_t n, uint8_t* dest,
                                                     uint32_t (*black)(uint32_t, uint32_t, uint32_t)) {
    __m128i masks[6];
    for (int c = 0; c < 3; ++c) {
        const int from = c == 1 ? 1 : (c == 0) == rgbFirst ? 0 : 2;  // red, green, blue
        for (int h = 0; h < 2; ++h)
            masks[2 * c + h] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCubeMasks.m[B - 3][from][h]));
    }
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i rgb[2][3];
        const __m128i lo = CubeEntries8<B>(src + B * i, masks, rgb[0]);
        const __m128i hi = CubeEntries8<B>(src + B * i + 8 * B, masks, rgb[1]);
        const __m128i entries = _mm_packus_epi16(lo, hi);
        const uint32_t dark = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(entries, _mm_setzero_si128())));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), entries);
        if (dark) {
            uint16_t ch[2][3][8];
            for (int h = 0; h < 2; ++h)
                for (int c = 0; c < 3; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(ch[h][c]), rgb[h][c]);
            for (uint32_t k = 0; k < 16; ++k)
                if (dark >> k & 1)
                    dest[i + k] = uint8_t(black(ch[k / 8][0][k % 8], ch[k / 8][1][k % 8], ch[k / 8][2][k % 8]));
        }
    }
    return i;
}

}  // namespace

void NearestIndex::CubeLine(const uint8_t* src, uint32_t bytes, bool rgbFirst, uint32_t n, uint8_t* dest) {
    uint32_t done = 0;
    if (ActiveSimdLevel() >= SIMD_SSSE3 && (bytes == 3 || bytes == 4))
        done = bytes == 3 ? CubeBlocks<3>(src, rgbFirst, n, dest, NearestBlack)
                          : CubeBlocks<4>(src, rgbFirst, n, dest, NearestBlack);
    const uint8_t* first = kCubeLevels[rgbFirst ? 0 : 2];
    const uint8_t* third = kCubeLevels[rgbFirst ? 2 : 0];
    const uint8_t* second = kCubeLevels[1];
    src += size_t(bytes) * done;
    for (uint32_t i = done; i < n; ++i, src += bytes) {
        const uint8_t c0 = src[0], c1 = src[1], c2 = src[2];
        const uint32_t index = uint32_t(first[c0]) + second[c1] + third[c2];
        dest[i] = uint8_t(index ? index : rgbFirst ? NearestBlack(c0, c1, c2) : NearestBlack(c2, c1, c0));
    }
}

uint32_t NearestIndex::Find(uint32_t r, uint32_t g, uint32_t b) {
    const uint32_t all = r & g & b, any = r | g | b;
    if (any == 0 || all == 255) return uint32_t(NearestColorIndex(palette_, count_, r, g, b)) & 0xFF;
    PaletteSearch& s = *search_;
    const uint32_t c = CellOf(r, g, b);
    if (!s.cell[c] && !s.List(c)) return uint32_t(NearestColorIndex(palette_, count_, r, g, b)) & 0xFF;
    const uint32_t cell = s.cell[c];
    if (cell & kOnly) return cell & 0xFF;
    const uint32_t colour = (r << 16) | (g << 8) | b;
    const uint32_t slot = (colour * 2654435761u) >> 20;
    if (s.recentColour[slot] == colour + 1) return s.recentIndex[slot];
    const RGBQUAD* list = s.lists + ((cell >> 9) - 1);
    const uint32_t index = list[NearestColorIndex(list, cell & 511, r, g, b)].rgbReserved;
    s.recentColour[slot] = colour + 1;
    s.recentIndex[slot] = uint8_t(index);
    return index;
}

}  // namespace colour
}  // namespace vorn
