// Row ditherer: nearest colour, six error-diffusion kernels and two ordered matrices.
#include "dither_rows.h"
#include "pixels.h"
#include "rows_simd.h"

using namespace vorn::colour;

extern "C" {

// Thresholds, indexed by line and column modulo 8. The two-colour and 16-colour kinds compare with
// a strict "greater than", and the largest value here is 248, so a sample of 255 passes every
// threshold and a sample of 0 passes none. Pure white and pure black therefore stay free of
// pattern.
const uint8_t BayerMatrix8[8][8] = {
    {0, 128, 32, 160, 8, 136, 40, 168},   {192, 64, 224, 96, 200, 72, 232, 104},
    {48, 176, 16, 144, 56, 184, 24, 152}, {236, 112, 208, 80, 244, 120, 216, 88},
    {12, 140, 44, 172, 4, 132, 36, 164},  {204, 76, 232, 108, 196, 68, 228, 100},
    {60, 188, 28, 156, 52, 180, 20, 148}, {248, 124, 220, 92, 240, 116, 212, 84},
};

// Used like the matrix above, with larger thresholds and smaller ones gathered in blocks instead
// of scattered. Its largest value is 252, so a sample of 255 still passes everywhere.
const uint8_t ClusterMatrix8[8][8] = {
    {112, 40, 72, 104, 144, 176, 208, 136}, {88, 8, 16, 48, 192, 232, 240, 168},
    {56, 24, 0, 80, 160, 224, 248, 200},    {96, 64, 32, 120, 128, 216, 184, 152},
    {148, 180, 212, 140, 116, 44, 76, 108}, {196, 236, 244, 172, 92, 12, 20, 52},
    {164, 228, 252, 204, 60, 28, 4, 84},    {132, 220, 188, 156, 100, 68, 36, 124},
};

}  // extern "C"

namespace {

struct Weight {
    int8_t line, dx;
    int16_t w;
};
// `rows` is the number of lines below the current one that receive error, `reach` the largest
// sideways distance. CreateDitherState sizes the error lines from both, so a weight outside them
// would write past a buffer.
struct Kernel {
    int32_t divisor, rows, reach, count;
    Weight weights[16];
};

// Indexed by the dithering method; entry 0 is empty because nearest colour spreads nothing. In the
// other kernels the weights add up to the divisor, for example 7 + 3 + 5 + 1 = 16, so the full
// error is passed on and mean brightness is kept.
constexpr Kernel kKernels[7] = {
    {1, 0, 0, 0, {}},
    {16, 1, 1, 4, {{0, 1, 7}, {1, -1, 3}, {1, 0, 5}, {1, 1, 1}}},
    {42,
     2,
     2,
     12,
     {{0, 1, 8},
      {0, 2, 4},
      {1, -2, 2},
      {1, -1, 4},
      {1, 0, 8},
      {1, 1, 4},
      {1, 2, 2},
      {2, -2, 1},
      {2, -1, 2},
      {2, 0, 4},
      {2, 1, 2},
      {2, 2, 1}}},
    {32, 1, 2, 7, {{0, 1, 8}, {0, 2, 4}, {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4}, {1, 2, 2}}},
    {32,
     2,
     2,
     10,
     {{0, 1, 5}, {0, 2, 3}, {1, -2, 2}, {1, -1, 4}, {1, 0, 5}, {1, 1, 4}, {1, 2, 2}, {2, -1, 2}, {2, 0, 3}, {2, 1, 2}}},
    {200,
     3,
     3,
     12,
     {{0, 2, 32},
      {1, -3, 12},
      {1, -1, 26},
      {1, 1, 30},
      {1, 3, 16},
      {2, -2, 12},
      {2, 0, 26},
      {2, 2, 12},
      {3, -3, 5},
      {3, -1, 12},
      {3, 1, 12},
      {3, 3, 5}}},
    {48,
     2,
     2,
     12,
     {{0, 1, 7},
      {0, 2, 5},
      {1, -2, 3},
      {1, -1, 5},
      {1, 0, 7},
      {1, 1, 5},
      {1, 2, 3},
      {2, -2, 1},
      {2, -1, 3},
      {2, 0, 5},
      {2, 1, 3},
      {2, 2, 1}}},
};

inline int32_t clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Smallest depth that can index the colours, from 1 to 8: 2 colours give 1, 5 give 3, 17 give 5.
// Counts of 0 and above 256 also get an answer here; CreateDitherState refuses them itself.
uint32_t bitsForColors(uint32_t colors) {
    uint32_t n = 1;
    while (n < 8 && (1u << n) < colors) ++n;
    return n;
}

// Also runs on half-built states, through the guard in CreateDitherState. Only a private table
// belongs to the state; a caller's table is left alone.
void releaseState(DitherState* s) {
    if (!s) return;
    if (s->kind == DK_PRIVATE_TABLE) KernelFree(s->table);
    for (int32_t* line : s->errorLines) KernelFree(line);
    KernelFree(s->scratch);
    KernelFree(s);
}

// Keeps the top five bits of each channel, red highest. (255, 128, 8) gives 31 * 1024 + 16 * 32 +
// 1 = 32257. The seeding and CreateInverseColorTable must use the same layout.
inline uint32_t key555(uint32_t r, uint32_t g, uint32_t b) {
    return ((r & 0xF8) << 7) | ((g & 0xF8) << 2) | ((b & 0xF8) >> 3);
}

// Colour to index for each match kind.
template <uint32_t K>
struct Match {
    // Read only by the table kinds; the fixed kinds compute the index from the colour alone.
    DitherState* s;
    inline uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) const {
        switch (K) {
            case DK_FIXED2: return grayOf(r, g, b) >> 7;
            case DK_FIXED4: return grayOf(r, g, b) >> 6;
            case DK_FIXED8: return ((r >> 7) << 2) | ((g >> 7) << 1) | (b >> 7);
            // Here red is the lowest bit, unlike in the 8-colour case. Black stays 0 and the other
            // combinations move up by 8, so pure red gives 1 + 8 = 9 and the indices 1 to 8 are
            // never produced.
            case DK_FIXED16: {
                const uint32_t v = (r >> 7) | ((g >> 7) << 1) | ((b >> 7) << 2);
                return v ? v + 8 : 0;
            }
            // Two bits of red, two of green, one of blue. (200, 100, 130) gives 24 + 2 + 1 = 27.
            case DK_FIXED32: return ((r & 0xC0) >> 3) | ((g & 0xC0) >> 5) | ((b & 0x80) >> 7);
            case DK_FIXED64: return ((r & 0xC0) >> 2) | ((g & 0xC0) >> 4) | ((b & 0xC0) >> 6);
            case DK_FIXED128: return ((r & 0xC0) >> 1) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6);
            case DK_FIXED256: return (r & 0xE0) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6);
            // Each channel is rounded down to a cube level: (100, 255, 50) gives 1 * 36 + 5 * 6 +
            // 0 = 66.
            case DK_CUBE216: return (r / 51) * 36 + (g / 51) * 6 + b / 51;
            default: {
                const uint32_t key = key555(r, g, b);
                // The table is a cache of positions in the usable list plus one. Zero means not
                // looked up yet, and a value above usableCount is searched again rather than used
                // as an index.
                uint32_t e = s->table[key];
                if (e == 0 || e > s->usableCount) {
                    // The search uses the cell's truncated colour, not the pixel's own, so the
                    // answer doesn't depend on which colour of the cell came first. The cast needs
                    // UsableColor to keep the size and channel order of RGBQUAD.
                    e = uint32_t(NearestColorIndex(reinterpret_cast<const RGBQUAD*>(s->usable), s->usableCount,
                                                   r & 0xF8, g & 0xF8, b & 0xF8)) +
                        1;
                    // This also writes into a table supplied by the caller, so two threads must
                    // not dither with the same table at once.
                    s->table[key] = e;
                }
                // The usable list leaves out flagged palette entries, so the position has to be
                // turned back into a palette index.
                return s->usable[e - 1].index;
            }
        }
    }
};

// Offset of an ordered matrix value m for each kind.
inline int32_t orderedOffset(uint32_t kind, uint32_t destBits, int32_t m) {
    uint32_t levelsDivisor;
    // The matrix value is scaled down by the divisor and centred near zero, so the pattern shifts
    // colours both ways. For 256 fixed colours 0 to 252 becomes -16 to 15; for the cube it becomes
    // -21 to 21.
    switch (kind) {
        case DK_PRIVATE_TABLE:
        case DK_CALLER_TABLE:
            if (destBits < 1 || destBits > 8) return 0;
            levelsDivisor = destBits;
            break;
        case DK_FIXED4: levelsDivisor = 2; break;
        case DK_FIXED8: levelsDivisor = 3; break;
        case DK_FIXED32: levelsDivisor = 5; break;
        case DK_FIXED64: levelsDivisor = 6; break;
        case DK_FIXED128: levelsDivisor = 7; break;
        case DK_FIXED256: levelsDivisor = 8; break;
        case DK_CUBE216: levelsDivisor = 6; break;
        // The two-colour and 16-colour kinds land here; ditherOrdered compares them with the
        // matrix directly and ignores the offset.
        default: return 0;
    }
    static const int32_t kBase[9] = {0, 128, 64, 42, 32, 25, 21, 18, 16};
    return m / int32_t(levelsDivisor) - kBase[levelsDivisor];
}

template <uint32_t K>
void ditherNearest(DitherState* s, const uint8_t* rgb, uint32_t width, IndexWriter& put) {
    const Match<K> match{s};
    for (uint32_t x = 0; x < width; ++x, rgb += 3) put(match(rgb[0], rgb[1], rgb[2]));
}

template <uint32_t K>
void ditherOrdered(DitherState* s, const uint8_t* rgb, uint32_t width, IndexWriter& put) {
    const Match<K> match{s};
    const uint8_t* row = (s->method == DM_BAYER ? BayerMatrix8 : ClusterMatrix8)[s->lineCounter & 7];
    // The matrix row follows the number of lines dithered so far, not a line number from the
    // caller, so lines must be passed in image order without gaps.
    s->lineCounter++;
    int32_t offsets[8];
    for (int i = 0; i < 8; ++i) offsets[i] = orderedOffset(K, s->destBits, row[i]);
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t m = row[x & 7];
        uint32_t index;
        if (K == DK_FIXED2) {
            index = grayOf(rgb[0], rgb[1], rgb[2]) > m ? 1 : 0;
        } else if (K == DK_FIXED16) {
            // Same bit order as Match uses for 16 colours: red 1, green 2, blue 4, then 8 added to
            // whatever isn't black.
            index = (rgb[0] > m ? 1u : 0u) | (rgb[1] > m ? 2u : 0u) | (rgb[2] > m ? 4u : 0u);
            if (index) index += 8;
        } else {
            // The sum must be clamped before matching: a negative value turned unsigned, or one
            // above 255, would give bits outside the slices and a wrong index or table key.
            const int32_t o = offsets[x & 7];
            index =
                match(uint32_t(clamp255(rgb[0] + o)), uint32_t(clamp255(rgb[1] + o)), uint32_t(clamp255(rgb[2] + o)));
        }
        put(index);
    }
}

template <uint32_t K, uint32_t M>
void ditherDiffuse(DitherState* s, const uint8_t* rgb, uint32_t width, IndexWriter& put) {
    const Match<K> match{s};
    constexpr const Kernel& k = kKernels[M];
    // Must equal the kernel's reach, from which the error lines were sized. Every line has this
    // many spare pixels at both ends, so the weights need no edge test: at x = 0 with dx = -3 and
    // reach 3 the target is pixel 0 of the buffer.
    constexpr int32_t kReach = M == DM_FLOYD_STEINBERG ? 1 : M == DM_STEVENSON_ARCE ? 3 : 2;
    const int32_t divisor = k.divisor;
    int32_t* lines[4] = {s->errorLines[0], s->errorLines[1], s->errorLines[2], s->errorLines[3]};
    const RGBQUAD* pal = s->destPalette;
    // Errors for the next two pixels of this line are carried in registers.
    int32_t c1r = 0, c1g = 0, c1b = 0, c2r = 0, c2g = 0, c2b = 0;
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        // Errors are stored as weighted sums and divided only on use, which avoids a rounding loss
        // for each share. With Floyd-Steinberg, 100 matched to black adds 100 * 7 = 700 for the
        // next pixel, which gains 700 / 16 = 43.
        const int32_t* a = lines[0] + (x + kReach) * 3;
        const int32_t r = clamp255(rgb[0] + (a[0] + c1r) / divisor);
        const int32_t g = clamp255(rgb[1] + (a[1] + c1g) / divisor);
        const int32_t b = clamp255(rgb[2] + (a[2] + c1b) / divisor);
        // The carries move one pixel on after they were used and before this pixel's error is
        // added; in another order a share would reach the wrong pixel.
        c1r = c2r, c1g = c2g, c1b = c2b;
        c2r = c2g = c2b = 0;
        const uint32_t index = match(uint32_t(r), uint32_t(g), uint32_t(b));
        put(index);
        // The error is taken from the clamped colour, so it stays within -255 to 255 and can't
        // build up without limit where the palette lacks a close colour.
        const int32_t er = r - pal[index].rgbRed;
        const int32_t eg = g - pal[index].rgbGreen;
        const int32_t eb = b - pal[index].rgbBlue;
        if ((er | eg | eb) == 0) continue;
#pragma GCC unroll 16
        for (int32_t j = 0; j < k.count; ++j) {
            const Weight& w = k.weights[j];
            if (w.line == 0) {
                if (w.dx == 1)
                    c1r += er * w.w, c1g += eg * w.w, c1b += eb * w.w;
                else
                    c2r += er * w.w, c2g += eg * w.w, c2b += eb * w.w;
                continue;
            }
            int32_t* t = lines[w.line] + (int32_t(x) + kReach + w.dx) * 3;
            t[0] += er * w.w;
            t[1] += eg * w.w;
            t[2] += eb * w.w;
        }
    }
    RollErrorLines(s, uint32_t(k.rows), kReach, width);
}

template <uint32_t K>
void ditherLine(DitherState* s, const uint8_t* rgb, uint32_t width, IndexWriter& put) {
    // The second template argument is a position in kKernels and must match the value of the
    // method beside it. The default takes the two ordered methods, since CreateDitherState refuses
    // values above DM_CLUSTER.
    switch (s->method) {
        case DM_NEAREST: ditherNearest<K>(s, rgb, width, put); break;
        case DM_FLOYD_STEINBERG: ditherDiffuse<K, 1>(s, rgb, width, put); break;
        case DM_STUCKI: ditherDiffuse<K, 2>(s, rgb, width, put); break;
        case DM_BURKES: ditherDiffuse<K, 3>(s, rgb, width, put); break;
        case DM_SIERRA: ditherDiffuse<K, 4>(s, rgb, width, put); break;
        case DM_STEVENSON_ARCE: ditherDiffuse<K, 5>(s, rgb, width, put); break;
        case DM_JARVIS: ditherDiffuse<K, 6>(s, rgb, width, put); break;
        default: ditherOrdered<K>(s, rgb, width, put); break;
    }
}

// Reads one source line into R, G, B bytes. Order-5 lines are turned into
// BGR in the caller's buffer first.
void readSourceLine(const BitmapRecord* rec, const DitherState* s, uint8_t* src, uint8_t* rgb, uint32_t width) {
    const uint32_t order = rec->colorOrder;
    const bool lutActive = vorn::HasGrayLookupTable(rec);
    // Advances the function's own `rgb` pointer, so the fast paths, which need the start of the
    // line, have to be tried before the first put.
    auto put = [&rgb](uint32_t r, uint32_t g, uint32_t b) {
        rgb[0] = uint8_t(r), rgb[1] = uint8_t(g), rgb[2] = uint8_t(b);
        rgb += 3;
    };
    auto putPal = [&](const RGBQUAD& q) { put(q.rgbRed, q.rgbGreen, q.rgbBlue); };
    auto putGray = [&](uint32_t sample) {
        const uint32_t v = (sample >> s->grayShift) & s->grayMask;
        if (lutActive) {
            putPal(vorn::GrayLookupEntry(rec, v));
        } else {
            // Windows of fewer than eight bits are stretched to the full range: a four-bit sample
            // of 9 becomes 9 * 255 / 15 = 153.
            const uint32_t g = s->grayBits < 8 ? v * 255 / s->grayMask : v;
            put(g, g, g);
        }
    };
    switch (s->sourceBits) {
        case 8:
            for (uint32_t x = 0; x < width; ++x) putPal(s->sourcePalette[src[x]]);
            break;
        case 12:
            for (uint32_t x = 0; x < width; ++x) putGray(Read12(src, x));
            break;
        case 16:
            if (order == CO_GRAY) {
                for (uint32_t x = 0; x < width; ++x) putGray(load16(src + 2 * x));
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    const Rgb8 c = unpack555(load16(src + 2 * x), order);
                    put(c.r, c.g, c.b);
                }
            }
            break;
        case 24:
            if (order == CO_RGB) {
                memcpy(rgb, src, size_t(width) * 3);
            } else {
                // After this step the line is in BGR order whichever way it came, so both the fast
                // move and the loop below swap red and blue.
                if (order != CO_BGR)
                    ConvertPixelRowsBasic(src, int32_t(width), 24, 24, CO_ORDER5, CO_BGR, nullptr, nullptr);
                if (FastMovePixels(src, rgb, width, 3, 3, true)) break;
                for (uint32_t x = 0; x < width; ++x) put(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
            }
            break;
        case 32:
            if (FastMovePixels(src, rgb, width, 4, 3, order == CO_BGR)) break;
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = src + 4 * x;
                if (order == CO_BGR)
                    put(p[2], p[1], p[0]);
                else
                    put(p[0], p[1], p[2]);
            }
            break;
        case 48:
            // Order 5 has to be kept from the fast move, as it needs a real conversion and not
            // just a choice of bytes. In the plain orders the odd bytes are taken, the high halves
            // of the little-endian 16-bit samples.
            if (order <= CO_BGR && FastMovePixels(src, rgb, width, 6, 3, order == CO_BGR)) break;
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t* p = src + 6 * x;
                if (order == CO_RGB) {
                    put(p[1], p[3], p[5]);
                } else if (order == CO_BGR) {
                    put(p[5], p[3], p[1]);
                } else {
                    // Converts a single pixel in place: its first three bytes in the source line
                    // are overwritten and then read back as BGR.
                    ConvertPixelRowsBasic(p, 1, 48, 24, CO_ORDER5, CO_BGR, nullptr, nullptr);
                    put(p[2], p[1], p[0]);
                }
            }
            break;
        case 64:
            if (FastMovePixels(src, rgb, width, 8, 3, order == CO_BGR)) break;
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = src + 8 * x;
                if (order == CO_BGR)
                    put(p[5], p[3], p[1]);
                else
                    put(p[1], p[3], p[5]);
            }
            break;
        default:  // 1..7
            for (uint32_t x = 0; x < width; ++x) putPal(s->sourcePalette[ReadCode(src, x, s->sourceBits)]);
            break;
    }
}

}  // namespace

// Blue varies fastest: index 36 r + 6 g + b; the last 40 entries are black.
#define VORN_CUBE_B(g, r) \
    {0, g, r, 0}, {51, g, r, 0}, {102, g, r, 0}, {153, g, r, 0}, {204, g, r, 0}, { 255, g, r, 0 }
#define VORN_CUBE_G(r)                                                                                    \
    VORN_CUBE_B(0, r), VORN_CUBE_B(51, r), VORN_CUBE_B(102, r), VORN_CUBE_B(153, r), VORN_CUBE_B(204, r), \
        VORN_CUBE_B(255, r)
// The full 256 entries are needed because CreateDitherState compares as many entries as the
// palette has. A 256-colour palette therefore counts as the cube only if its last 40 entries are
// zero too, fourth bytes included.
extern "C" const RGBQUAD CubePalette216[256] = {
    VORN_CUBE_G(0), VORN_CUBE_G(51), VORN_CUBE_G(102), VORN_CUBE_G(153), VORN_CUBE_G(204), VORN_CUBE_G(255),
};
#undef VORN_CUBE_G
#undef VORN_CUBE_B

// Builds the state completely before attaching it, so a failure leaves the record's state pointer
// as it was. A state already attached is replaced without being freed; call FreeDitherState first.
// `table` may be null; otherwise it stays the caller's and must outlive the state.
extern "C" int32_t VORN_API CreateDitherState(BitmapRecord* record, const RGBQUAD* palette, uint32_t colors,
                                              uint32_t destBits, InverseColorTable* table) {
    if (!record) return VS_INVALID_PARAM;
    if (record->structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    DitherState* s = static_cast<DitherState*>(KernelCalloc(1, sizeof(DitherState)));
    if (!s) return VS_NO_MEMORY;
    // Releases the partly built state on every early return until the pointer is cleared near the
    // end.
    struct Guard {
        DitherState* s;
        ~Guard() { releaseState(s); }
    } guard{s};
    s->kind = DK_CALLER_TABLE;  // nothing private to free until a table is made

    const uint32_t bits = uint32_t(record->bitsPerPixel);
    if (!((bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64))
        return VS_INVALID_PARAM;
    // 12-bit samples are gray; the gray window exists only for gray-order records.
    if (bits == 12 && record->colorOrder != CO_GRAY) return VS_INVALID_PARAM;
    s->colors = colors;
    s->sourceBits = bits;
    s->destBits = destBits;
    s->method = record->ditheringMethod;
    if (colors == 0 || colors > 256) return VS_INVALID_PARAM;
    // Entries past what the destination bits can index are never matched:
    // their codes would spill into the codes beside them.
    const uint32_t writable = destBits >= 1 && destBits < 8 && colors > (1u << destBits) ? 1u << destBits : colors;

    // Fixed kinds are taken only for complete palettes, so that their bit
    // slicing never yields an index at or above the colour count.
    const uint32_t fixedBits = bitsForColors(colors);
    const RGBQUAD* fixed = GetFixedPalette(int32_t(fixedBits));
    // With 200 colours fixedBits is 8, but 200 is not 256, so the palette goes to a table kind;
    // slicing bits could otherwise return an index such as 255.
    const bool complete = colors == (1u << fixedBits) && writable == colors;
    const RGBQUAD* pal = palette ? palette : fixed;
    uint32_t kind;
    if (table) {
        kind = DK_CALLER_TABLE;
    } else if (complete && memcmp(pal, fixed, colors * sizeof(RGBQUAD)) == 0) {
        // Relies on the fixed kinds being numbered in order of depth: 16 colours need 4 bits and
        // give DK_FIXED2 + 3, which is DK_FIXED16.
        kind = DK_FIXED2 + fixedBits - 1;
    } else if (fixedBits == 8 && writable == colors && colors >= 216 &&
               memcmp(pal, CubePalette216, colors * sizeof(RGBQUAD)) == 0) {
        kind = DK_CUBE216;
    } else {
        kind = DK_PRIVATE_TABLE;
    }
    memcpy(s->destPalette, pal, colors * sizeof(RGBQUAD));

    if (kind == DK_PRIVATE_TABLE || kind == DK_CALLER_TABLE) {
        // With 16 colours and a 2-bit destination only entries 0 to 3 get into the list.
        for (uint32_t i = 0; i < writable; ++i) {
            // Any of the two low bits in the fourth byte keeps an entry from being matched; its
            // palette index is still preserved for the others through `index`.
            if (pal[i].rgbReserved & 3) continue;
            UsableColor& u = s->usable[s->usableCount++];
            u.blue = pal[i].rgbBlue, u.green = pal[i].rgbGreen, u.red = pal[i].rgbRed;
            u.index = uint8_t(i);
        }
        if (s->usableCount == 0) return VS_INVALID_PARAM;  // nothing could ever be matched
        // A caller's table holds palette indices; with flagged entries those are
        // not usable-list positions, so such states keep a table of their own.
        if (kind == DK_CALLER_TABLE && s->usableCount != colors) kind = DK_PRIVATE_TABLE;
        if (kind == DK_PRIVATE_TABLE) {
            // Must start zeroed, as zero marks a cell that Match has yet to look up.
            table = static_cast<InverseColorTable*>(KernelCalloc(INVERSE_TABLE_ENTRIES, sizeof(InverseColorTable)));
            if (!table) return VS_NO_MEMORY;
        }
        s->table = table;
    }
    // Stored only now that the table is in place, because releaseState decides by the kind whether
    // to free it.
    s->kind = kind;

    if (s->method > DM_CLUSTER) return VS_INVALID_PARAM;
    if (s->method >= DM_FLOYD_STEINBERG && s->method <= DM_JARVIS) {
        const Kernel& k = kKernels[s->method];
        s->errorRowCount = uint32_t(k.rows);
        const uint32_t width = record->width > 0 ? uint32_t(record->width) : 0;
        s->errorRowLength = width + 2 * uint32_t(k.reach);
    }

    if (bits <= 8) GetBitmapPaletteEntries(record, 0, 1u << bits, s->sourcePalette);

    if (s->errorRowCount) {
        // One line more than the kernel's rows, for the current line itself: two for
        // Floyd-Steinberg, four for Stevenson-Arce.
        for (uint32_t i = 0; i <= s->errorRowCount; ++i) {
            s->errorLines[i] = static_cast<int32_t*>(KernelCalloc(s->errorRowLength, 3 * sizeof(int32_t)));
            if (!s->errorLines[i]) return VS_NO_MEMORY;
        }
    }
    s->width = record->width > 0 ? uint32_t(record->width) : 0;
    // Slack after the line lets the fast paths read a pixel as four bytes.
    const uint64_t scratchBytes = 3 * uint64_t(s->width ? s->width : 1) + 16;
    // The size was computed in 64 bits because the allocation takes 32: a width of 1431655760
    // needs 4294967296 bytes, which would wrap to 0.
    if (scratchBytes > 0xFFFFFFFFu) return VS_NO_MEMORY;
    s->scratch = static_cast<uint8_t*>(KernelAlloc(uint32_t(scratchBytes)));
    if (!s->scratch) return VS_NO_MEMORY;

    if (record->colorOrder == CO_GRAY && (bits == 12 || bits == 16)) {
        // With a lookup table the window may use the sample's full depth, since the value is an
        // index into that table; without one it is asked for at 8 bits, as the value becomes the
        // gray level.
        const bool lutActive = vorn::HasGrayLookupTable(record);
        const Window w = bitWindow(int32_t(bits), lutActive ? int32_t(bits) : 8, record->lowBit, record->highBit);
        s->grayBits = w.width, s->grayMask = w.mask, s->grayShift = w.shift;
    }
    guard.s = nullptr;
    record->ditherState = s;
    if (s->table) SeedInverseColorTable(s);
    return VS_OK;
}

// The destination depth follows from the colour count: 16 colours are written as 4-bit codes, 17
// as 5-bit codes.
extern "C" int32_t VORN_API BeginRowDithering(BitmapRecord* record, const RGBQUAD* palette, uint32_t colors) {
    return CreateDitherState(record, palette, colors, bitsForColors(colors), nullptr);
}

extern "C" int32_t VORN_API FreeDitherState(BitmapRecord* record) {
    if (!record) return VS_INVALID_PARAM;
    // The state word of a record of another size is not this record's state.
    if (record->structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    releaseState(record->ditherState);
    // Cleared so that a second call finds nothing to release and DitherRow refuses the record.
    record->ditherState = nullptr;
    return VS_OK;
}

extern "C" void VORN_API SeedInverseColorTable(DitherState* s) {
    if (!s || !s->table) return;
    auto seed = [s](uint32_t i, uint32_t r, uint32_t g, uint32_t b) {
        const uint32_t key = ((r & 0xF8) << 7) | ((g & 0xF8) << 2) | (b >> 3);
        // Only empty cells are filled: entries of a caller's table are kept, and of several
        // palette colours in one cell the first wins. Seeding makes a cell that holds a palette
        // colour answer with that colour, even if another lies nearer to the cell's truncated
        // corner.
        if (s->table[key] == 0) s->table[key] = i + 1;
    };
    if (s->usableCount) {
        for (uint32_t i = 0; i < s->usableCount; ++i) seed(i, s->usable[i].red, s->usable[i].green, s->usable[i].blue);
    } else {
        for (uint32_t i = 0; i < s->colors; ++i)
            seed(i, s->destPalette[i].rgbRed, s->destPalette[i].rgbGreen, s->destPalette[i].rgbBlue);
    }
}

// Dithers one line into packed palette indices. Lines must come in image order, since error sums
// and the matrix row carry over from call to call. The source buffer may be changed while it is
// read, namely for order-5 lines.
extern "C" int32_t VORN_API DitherRow(BitmapRecord* record, uint8_t* source, uint8_t* dest) {
    if (!record) return VS_INVALID_PARAM;
    if (record->structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    DitherState* s = record->ditherState;
    if (!s || !source || !dest) return VS_INVALID_PARAM;
    if (record->flags & BF_SIGNED) return VS_SIGNED_SAMPLES;
    const uint32_t width = record->width > 0 ? uint32_t(record->width) : 0;
    // The error rows and scratch line were sized for the width at creation,
    // and lines are read in the depth and gray window found then.
    if (width > s->width) return VS_INVALID_PARAM;
    if (uint32_t(record->bitsPerPixel) != s->sourceBits) return VS_INVALID_PARAM;
    // The gray window is set up only if the record was gray at creation. Had the order changed
    // since, the mask would be 0 and the stretch to 255 would divide by it.
    if (record->colorOrder == CO_GRAY && (s->sourceBits == 12 || s->sourceBits == 16) && s->grayMask == 0)
        return VS_INVALID_PARAM;
    // Plain 24-bit lines can go straight from the source without the scratch copy. When the fast
    // routine declines, the same line takes the general path, so a refusal must leave the error
    // lines untouched.
    if (s->method == DM_FLOYD_STEINBERG && s->sourceBits == 24 && record->colorOrder <= CO_BGR &&
        FastFloydSteinberg(s, source, record->colorOrder == CO_BGR, width, dest))
        return VS_OK;
    readSourceLine(record, s, source, s->scratch, width);
    if (s->method == DM_FLOYD_STEINBERG && FastFloydSteinberg(s, s->scratch, false, width, dest)) return VS_OK;
    IndexWriter put(dest, s->destBits);
    // The kind is chosen once per line, so the pixel loops are compiled for a fixed kind. The
    // default serves private and caller tables alike, as Match looks both up in the same way.
    switch (s->kind) {
        case DK_FIXED2: ditherLine<DK_FIXED2>(s, s->scratch, width, put); break;
        case DK_FIXED4: ditherLine<DK_FIXED4>(s, s->scratch, width, put); break;
        case DK_FIXED8: ditherLine<DK_FIXED8>(s, s->scratch, width, put); break;
        case DK_FIXED16: ditherLine<DK_FIXED16>(s, s->scratch, width, put); break;
        case DK_FIXED32: ditherLine<DK_FIXED32>(s, s->scratch, width, put); break;
        case DK_FIXED64: ditherLine<DK_FIXED64>(s, s->scratch, width, put); break;
        case DK_FIXED128: ditherLine<DK_FIXED128>(s, s->scratch, width, put); break;
        case DK_FIXED256: ditherLine<DK_FIXED256>(s, s->scratch, width, put); break;
        case DK_CUBE216: ditherLine<DK_CUBE216>(s, s->scratch, width, put); break;
        default: ditherLine<DK_PRIVATE_TABLE>(s, s->scratch, width, put); break;
    }
    put.finish();
    return VS_OK;
}

// Fills every cell in advance, where the private tables of a state are filled on demand. A key is
// turned back into its cell's lowest colour, 32257 into (248, 128, 8), the same colour Match would
// search for. The 1 added keeps 0 free as the mark of an empty cell.
extern "C" InverseColorTable* VORN_API CreateInverseColorTable(const RGBQUAD* palette, uint32_t colors) {
    if (!palette || colors == 0) return nullptr;
    InverseColorTable* t =
        static_cast<InverseColorTable*>(KernelAlloc(INVERSE_TABLE_ENTRIES * sizeof(InverseColorTable)));
    if (!t) return nullptr;
    for (uint32_t k = 0; k < INVERSE_TABLE_ENTRIES; ++k)
        t[k] =
            uint32_t(NearestColorIndex(palette, colors, ((k >> 10) & 31) * 8, ((k >> 5) & 31) * 8, (k & 31) * 8)) + 1;
    return t;
}

// Dither states that were given the table keep using it, so free them first.
extern "C" int32_t VORN_API FreeInverseColorTable(InverseColorTable* table) {
    KernelFree(table);
    return VS_OK;
}
