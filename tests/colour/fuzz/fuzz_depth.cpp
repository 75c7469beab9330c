// Seeded random differential tests of the whole-bitmap colour operations:
// each case makes a bitmap (a depth and colour order, a width of 1 to 67 or
// an odd large one, a height, an orientation, a storage kind, a palette, or
// a gray window and look-up table, pixels of a few values or of many) and
// runs one of the change of depth (every target depth and colour order; the
// fixed, cube, given and optimised palettes, templates, logical palettes and
// the thread's colour table; every dithering method), the gray conversion,
// the optimiser's exact and quantised palettes with their table, the
// histogram and the colour count, and the fill of a line. Each result is
// checked against a model written here from the rules of the pixel formats,
// the ditherer and the optimiser. The change of depth runs by every road (in
// place, into another record, only to the line callback, into another record
// with the callback), whose results must agree, and cut short by a line
// callback, a status callback or a failing allocation, which must leave the
// source as it was. Reports crashes, hangs, leaks and every difference (BAD),
// and exits non-zero on any.
//
//   fuzz_depth.exe [CASES [SEED]]
//   fuzz_depth.exe replay CASE_SEED      (one case a report names, again,
//                                         with what the model knew)
//
// The test command runs a short slice; the long run is this program with
// 20000 or more cases. FUZZ_VERBOSE=1 prints the model's view of every case.
#include "colour/colour.h"
#include "kernel/kernel_seam.h"
#include "tests/support/fuzz_watch.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"
#include "../diffusion_weights.h"
#include "../nearest_model.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using fuzzwatch::g_case;
using fuzzwatch::g_started;

namespace {

// ---------------------------------------------------------------------------
// The source of a case
// ---------------------------------------------------------------------------
enum Store { kPlain, kDisk, kMemoryTiles, kDiskTilesMapped, kDiskTilesUnmapped, kRuns, kStrips, kStores };
// Indexed by Store, so the names must stay in the enum's order. kStores is the number of kinds and
// has no name here.
const char* const kStoreNames[] = {"plain", "disk",  "memory-tiles", "disk-tiles-mapped", "disk-tiles-unmapped",
                                   "runs",  "strips"};

// One drawn bitmap in plain memory. Make builds the kernel's record from it and the models work
// out the expected result from it, so an expected value does not depend on what the kernel stored
// or read back.
struct Source {
    int32_t bits = 0;
    uint32_t order = 0;
    int32_t w = 0, h = 0;
    uint32_t orientation = 1;
    int store = kPlain;
    std::vector<RGBQUAD> palette;  // 1..8 bits: the record's colours
    // A bound of -1 is left open: BitWindow reads it as bit 0 for low and as the depth's top bit
    // for high.
    int32_t low = -1, high = -1;   // gray order
    int32_t xres = 300, yres = 200;
    std::vector<RGBQUAD> lut;  // gray order: an active lookup table when not empty
    // One raw sample per pixel, w * h of them, line after line, in the low bits of each element.
    // For palette depths a sample can lie past the palette, which the models read as black.
    std::vector<uint64_t> px;
    // Entry of the table for a sample; past its end, its last entry.
    const RGBQUAD& Lut(uint64_t v) const { return lut[size_t(v < lut.size() ? v : lut.size() - 1)]; }
};

// Run storage takes 1-bit bitmaps and strip storage 1-bit or 24-bit ones; the other kinds take any
// depth. DrawSource draws the kind again until this accepts it, and that loop ends because the
// other kinds suit whatever depth was drawn.
bool Serves(int store, int32_t bits) {
    if (store == kRuns) return bits == 1;
    if (store == kStrips) return bits == 1 || bits == 24;
    return true;
}

// Builds the record step by step and returns 1, or the first status that is not 1. The colour
// order goes in before the storage, while the palette, window and table follow it, and the pixels
// are written last. After a failure the record may be half built, and clearing it up is the
// caller's part.
int32_t Make(BitmapRecord* b, const Source& s) {
    int32_t r = InitBitmapHandle(b, 164, s.w, s.h, s.bits);
    if (r != 1) return r;
    if (s.bits > 8) b->colorOrder = s.order;
    const uint32_t type = s.store == kDisk     ? BMT_DISK
                          : s.store == kRuns   ? BMT_COMPRESSED
                          : s.store == kStrips ? BMT_SUPER_COMPRESSED
                                               : BMT_CONVENTIONAL;
    if (s.store == kMemoryTiles || s.store == kDiskTilesMapped || s.store == kDiskTilesUnmapped) {
        // Small tiles: every bitmap past two lines gets several, in memory,
        // on disk through mapped views, or on disk read through the file.
        int32_t reserve, ceiling, tile, tiles, view;
        // The thresholds in force are read first so they can be put back below. The tile size set
        // for this allocation is two lines of this very bitmap, so three lines are already more
        // than one tile holds.
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        const int32_t memoryTiles = s.store == kMemoryTiles ? -100 : s.store == kDiskTilesMapped ? 1 : 0;
        const int32_t views = s.store == kDiskTilesUnmapped ? 0 : 1;
        SetMemoryThresholds(0, 0, int32_t(2 * b->bytesPerLine), memoryTiles, views, 31);
        r = AllocateBitmap(b, type);
        // Restored before the status of the allocation is looked at, so that a failed allocation
        // cannot leave the tiny tile size in force for the next bitmaps.
        SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
        if (r != 1) return r;
        // Makes sure the case tests what its name says: a bitmap of more than two lines that came
        // back without tiles is an error. One or two lines fit a single tile and are let through.
        if (!(b->flags & BF_TILES) && s.h > 2) return -100;
    } else if ((r = AllocateBitmap(b, type)) != 1) {
        return r;
    }
    if (s.bits <= 8 && (r = SetBitmapPalette(b, s.palette.data(), uint32_t(s.palette.size()))) != 1) return r;
    if (s.bits > 8 && s.order == CO_GRAY) {
        b->lowBit = s.low;
        b->highBit = s.high;
        if (!s.lut.empty()) {
            // The record gets a block of its own and not a pointer into s.lut, so it does not lean
            // on the life of the Source. An entry is 4 bytes, the size of an RGBQUAD.
            b->lut = static_cast<RGBQUAD*>(GlobalAllocPtr(uint32_t(s.lut.size() * 4), 0));
            if (!b->lut) return -102;
            memcpy(b->lut, s.lut.data(), s.lut.size() * 4);
            b->lutEntries = uint32_t(s.lut.size());
            b->flags |= BF_LUT_ACTIVE;
        }
    }
    // Orientation and resolution play no part in the expected samples. They are set to drawn
    // values so that the checks can see whether a conversion carries them over.
    b->orientation = s.orientation;
    b->xResolution = s.xres;
    b->yResolution = s.yres;
    model::Image im;
    im.w = s.w;
    im.h = s.h;
    im.bits = s.bits;
    im.px = s.px;
    model::Write(b, im);
    return 1;
}

// ---------------------------------------------------------------------------
// Model: the colour rules
// ---------------------------------------------------------------------------
inline RGBQUAD Rgb(uint32_t r, uint32_t g, uint32_t b) { return RGBQUAD{uint8_t(b), uint8_t(g), uint8_t(r), 0}; }
// The weights 2, 5 and 1 add up to 8, and the 4 rounds to nearest before the shift. White stays
// white: (8 x 255 + 4) >> 3 = 255. Pure green gives (5 x 255 + 4) >> 3 = 159. Channels of 16 bits
// go through the same formula without overflowing 32 bits.
inline uint32_t Gray(uint32_t r, uint32_t g, uint32_t b) { return (2 * r + 5 * g + b + 4) >> 3; }
inline uint32_t Gray(const RGBQUAD& q) { return Gray(q.rgbRed, q.rgbGreen, q.rgbBlue); }
// Repeats the top three bits below the five, so the ends of the range map to the ends: 0 gives 0,
// 31 gives 248 | 7 = 255, and 16 gives 128 | 4 = 132. Shifting the result right by 3 gives the
// field back.
inline uint32_t Widen5(uint32_t c) { return (c << 3) | (c >> 2); }
// Leaves out the fourth byte, which in palettes holds flags and not colour.
inline bool SameRgb(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}
// Red decides first, then green, then blue. This is the order in which computed palettes are
// expected, so the model sorts with it and CheckOptimiser tests quantised palettes against it.
inline bool RgbLess(const RGBQUAD& a, const RGBQUAD& b) {
    if (a.rgbRed != b.rgbRed) return a.rgbRed < b.rgbRed;
    if (a.rgbGreen != b.rgbGreen) return a.rgbGreen < b.rgbGreen;
    return a.rgbBlue < b.rgbBlue;
}

// How to cut a gray sample out of a stored value: (v >> shift) & mask. The mask is also the
// largest sample, so it serves as the divisor when a sample is stretched.
struct Window {
    uint32_t width, mask, shift;
};
// Turns the bounds into a window of at most cap bits. A window that is too wide keeps its top
// bits: depth 16 with open bounds and cap 8 gives width 8 and shift 8. A narrow one stays as it
// is: bits 4 to 6 give width 3, mask 7 and shift 4.
Window BitWindow(uint32_t depth, int32_t cap, int32_t low, int32_t high) {
    if (low < 0) low = 0;
    if (high < 0) high = int32_t(depth) - 1;
    int32_t width = std::min(high - low + 1, cap);
    Window w;
    w.width = uint32_t(width);
    // Shifting a 32-bit value by 32 is undefined, hence the separate answer for full width.
    w.mask = width >= 32 ? ~0u : (1u << width) - 1;
    w.shift = uint32_t(high - width + 1);
    return w;
}
// True when the bounds cover the whole depth, whether they are open or spelled out. Several
// conversions use another formula for such a bitmap than for one with a real window.
bool WholeWindow(const Source& s) { return s.low <= 0 && (s.high < 0 || s.high == s.bits - 1); }

// Fixed palettes, written from their rules.
std::vector<RGBQUAD> FixedPalette(int32_t bits) {
    std::vector<RGBQUAD> p;
    // Level k of n levels spread evenly over 0 to 255, rounded to nearest: n = 4 gives 0, 85, 170
    // and 255, and level 1 of 8 is 36.
    auto level = [](uint32_t k, uint32_t n) { return uint32_t((255.0 * k / (n - 1)) + 0.5); };
    auto grid = [&](uint32_t nb, uint32_t ng, uint32_t nr) {
        // Blue runs fastest and red slowest, so the bits of an index are red, green, blue from the
        // top down. The bit slicing in Dither relies on this: with 8 reds, 8 greens and 4 blues
        // the index is r x 32 + g x 4 + b.
        for (uint32_t r = 0; r < nr; ++r)
            for (uint32_t g = 0; g < ng; ++g)
                for (uint32_t b = 0; b < nb; ++b) p.push_back(Rgb(level(r, nr), level(g, ng), level(b, nb)));
    };
    switch (bits) {
        case 1: p = {Rgb(0, 0, 0), Rgb(255, 255, 255)}; break;
        case 2: p = {Rgb(0, 0, 0), Rgb(85, 85, 85), Rgb(170, 170, 170), Rgb(255, 255, 255)}; break;
        case 3: grid(2, 2, 2); break;
        // Not a grid. Entries 9 to 15 are the bright colours with red, green and blue as bits 0, 1
        // and 2 of the index less 8: entry 11 is yellow, red 1 plus green 2. Dither counts on that
        // layout.
        case 4:
            p = {Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0),
                 Rgb(0, 0, 128),     Rgb(128, 0, 128), Rgb(0, 128, 128), Rgb(128, 128, 128),
                 Rgb(192, 192, 192), Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(255, 255, 0),
                 Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};
            break;
        // The arguments are the numbers of blue, green and red levels, in that order, and their
        // product must be 1 << bits. When the bits do not divide evenly, blue gets the fewest
        // levels.
        case 5: grid(2, 4, 4); break;
        case 6: grid(4, 4, 4); break;
        case 7: grid(4, 8, 4); break;
        case 8: grid(4, 8, 8); break;
    }
    return p;
}
// Six levels a channel, 51 apart, make 216 colours at index r x 36 + g x 6 + b; pure red is entry
// 180. The 40 entries left up to 256 are black.
std::vector<RGBQUAD> Cube() {
    std::vector<RGBQUAD> p;
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
            for (uint32_t b = 0; b < 6; ++b) p.push_back(Rgb(51 * r, 51 * g, 51 * b));
    while (p.size() < 256) p.push_back(Rgb(0, 0, 0));
    return p;
}

// Colour order 5.
const int32_t kForward[3][3] = {{7151, 897, 145}, {394, 7067, 731}, {1067, 2841, 4284}};
// Both matrices are fixed-point numbers in which 8192 stands for one. Their rows sum to 8192 or
// miss it by one, so equal channels come out nearly equal, and the sums are divided by 8192 after
// a rounding term.
const int32_t kInverse[3][3] = {{9467, -1151, -125}, {-305, 10232, -1735}, {-2156, -6498, 16846}};
// c: (blue, green, red) positions.
void FromOrder5(uint32_t c[3], uint32_t top) {
    // Signed, because the inverse matrix has negative terms and a sum can fall below zero; the
    // result is clamped to 0..top. A separate array is needed since each row reads all three input
    // channels.
    int64_t o[3];
    for (int i = 0; i < 3; ++i) {
        int64_t s = 4095;
        for (int j = 0; j < 3; ++j) s += int64_t(kInverse[i][j]) * int64_t(c[j]);
        int64_t q = s / 8192;  // toward zero
        o[i] = q < 0 ? 0 : q > top ? top : q;
    }
    for (int i = 0; i < 3; ++i) c[i] = uint32_t(o[i]);
}
// The inverse direction of FromOrder5, with positive terms, so it is clamped at the top end alone.
// That clamp matters: the first row sums to 8193, and white at 16 bits gives (65535 x 8193 + 4095)
// >> 13 = 65543, which is cut back to 65535.
void ToOrder5(uint32_t c[3], uint32_t top) {
    uint64_t o[3];
    for (int i = 0; i < 3; ++i) {
        uint64_t s = 4095;
        for (int j = 0; j < 3; ++j) s += uint64_t(kForward[i][j]) * c[j];
        o[i] = std::min<uint64_t>(uint32_t(s) >> 13, top);
    }
    for (int i = 0; i < 3; ++i) c[i] = uint32_t(o[i]);
}

// The three channels of a direct-colour pixel as red, green, blue (16-bit
// for 48 and 64 bits), order 5 brought back to blue first.
void Channels(const Source& s, uint64_t v, uint32_t rgb[3], uint32_t* fourth = nullptr) {
    // The stored value is taken apart from its lowest channel up: blue comes first in CO_BGR and
    // red in CO_RGB. The order 5 transform works in place on the first three channels, after the
    // fourth has been handed out, and leaves them blue first. At 24 and 48 bits the fourth is 0,
    // as the samples have no bits there.
    const bool deep = s.bits >= 48;
    const uint32_t unit = deep ? 16 : 8, top = deep ? 65535 : 255;
    uint32_t c[4];
    for (int i = 0; i < 4; ++i) c[i] = uint32_t((v >> (unit * i)) & top);
    if (fourth) *fourth = c[3];
    if (s.order == CO_ORDER5) FromOrder5(c, top);
    const bool bgr = s.order == CO_BGR || s.order == CO_ORDER5;
    rgb[0] = bgr ? c[2] : c[0];
    rgb[1] = c[1];
    rgb[2] = bgr ? c[0] : c[2];
}
// 5-5-5: red in bits 10..14 for order 1, in 0..4 otherwise; widened.
void Fields555(uint64_t v, uint32_t order, uint32_t rgb[3]) {
    // Bit 15 is not part of a colour field and is dropped here; ConvertPixel looks at it by
    // itself. In order 1 the value 0x7C00 has hi = 31, which is red 255.
    const uint32_t lo = uint32_t(v) & 31, mid = (uint32_t(v) >> 5) & 31, hi = (uint32_t(v) >> 10) & 31;
    rgb[0] = Widen5(order == CO_BGR ? hi : lo);
    rgb[1] = Widen5(mid);
    rgb[2] = Widen5(order == CO_BGR ? lo : hi);
}

// Palette depths do not count as gray, even with a gray ramp for a palette: their colours come
// from the palette entries.
bool IsGraySource(const Source& s) { return s.bits > 8 && s.order == CO_GRAY; }

// The colour the ditherer reads for a pixel (0..255 channels).
RGBQUAD DitherColour(const Source& s, uint64_t v) {
    // Codes past the palette read as black.
    if (s.bits <= 8) return v < s.palette.size() ? s.palette[size_t(v)] : Rgb(0, 0, 0);
    // With a table the whole window is the index, so the cap is the full depth. Without one the
    // top 8 bits of the window are the gray level.
    if (IsGraySource(s)) {
        const bool lut = !s.lut.empty();
        const Window w = BitWindow(uint32_t(s.bits), lut ? s.bits : 8, s.low, s.high);
        uint32_t g = uint32_t(v >> w.shift) & w.mask;
        if (lut) {
            RGBQUAD q = s.Lut(g);
            q.rgbReserved = 0;
            return q;
        }
        // A window narrower than 8 bits is stretched over the full range, rounding down: a 3-bit
        // sample of 5 becomes 5 x 255 / 7 = 182, and 7 becomes 255.
        if (w.width < 8) g = g * 255 / w.mask;
        return Rgb(g, g, g);
    }
    uint32_t c[3];
    if (s.bits == 16) {
        Fields555(v, s.order, c);
        return Rgb(c[0], c[1], c[2]);
    }
    Channels(s, v, c);
    // Channels of 16 bits are cut to their high byte, without rounding.
    if (s.bits >= 48) return Rgb(c[0] >> 8, c[1] >> 8, c[2] >> 8);
    return Rgb(c[0], c[1], c[2]);
}

// The colour a pixel has for the ditherer, the histogram and the exact palette.
RGBQUAD CountColour(const Source& s, uint64_t v) { return DitherColour(s, v); }

// The colour the kernel's colour count keys a pixel by: the stored channels
// (order 5 as it stands, blue first), a gray window's levels unstretched.
RGBQUAD StoredColour(const Source& s, uint64_t v) {
    // Without the stretching of DitherColour: the 3-bit sample of 5 is keyed as gray 5 here and
    // not as 182. The number of distinct levels is the same either way, but the colours handed
    // back differ.
    if (IsGraySource(s) && s.lut.empty()) {
        const Window w = BitWindow(uint32_t(s.bits), 8, s.low, s.high);
        const uint32_t g = uint32_t(v >> w.shift) & w.mask;
        return Rgb(g, g, g);
    }
    if ((s.bits == 24 || s.bits == 48) && s.order == CO_ORDER5) {
        // Relabelled as blue first, so that Channels skips the order 5 transform and the stored
        // channels come out untouched.
        Source bgr = s;
        bgr.order = CO_BGR;
        return DitherColour(bgr, v);
    }
    return DitherColour(s, v);
}

// ---------------------------------------------------------------------------
// Model: ConvertPixelRows for one pixel, as the change of depth calls it.
// Returns false for a refused pair.
// ---------------------------------------------------------------------------
bool ConvertPixel(const Source& s, uint32_t dbits, uint32_t dorder, const std::vector<RGBQUAD>& dpal, uint64_t v,
                  uint64_t* out, bool ignoreLut = false) {
    // The branches are taken in a fixed order: palette source, gray with a table, plain gray,
    // 5-5-5, then 24 bits and up. Each has its own rounding, so values that look alike can differ
    // by source. A refusal depends on the pair of formats and not on v, and then *out is left
    // unset.
    const bool destGray = dorder == CO_GRAY;
    const bool srcWindow = IsGraySource(s) && !WholeWindow(s);
    // The destinations that have a colour order. Palette depths and the gray 12-bit and 16-bit
    // forms do not, and orderOk lets them through unchecked.
    const bool colourDest = dbits >= 24 || (dbits == 16 && !destGray);
    // A colour destination takes CO_RGB or CO_BGR from any source. Order 5 is accepted at 24 and
    // 48 bits, and then for callers that pass true, which are the 24-bit and 48-bit sources.
    auto orderOk = [&](bool five) {
        if (!colourDest) return true;
        if (dorder == CO_RGB || dorder == CO_BGR) return true;
        return five && dorder == CO_ORDER5 && (dbits == 24 || dbits == 48);
    };
    // Twelve bits exist as gray samples alone, so a colour order there is refused whatever the
    // source.
    if (dbits == 12 && !destGray) return false;
    auto packColour = [&](uint32_t r, uint32_t g, uint32_t b, uint32_t fourth, bool wide) -> uint64_t {
        // r, g, b at 8 bits (wide: 16 bits).
        const bool bgr = dorder == CO_BGR || dorder == CO_ORDER5;
        // Channels are cut to five bits without rounding, so 0x33 gives 6. Bit 15 stays clear; the
        // callers that carry it add it themselves.
        if (dbits == 16) {
            const uint32_t r5 = wide ? r >> 11 : r >> 3, g5 = wide ? g >> 11 : g >> 3, b5 = wide ? b >> 11 : b >> 3;
            return bgr ? (r5 << 10 | g5 << 5 | b5) : (b5 << 10 | g5 << 5 | r5);
        }
        // Low channel first, as it will be stored. For CO_BGR and order 5 that is blue, which is
        // also the order ToOrder5 expects.
        uint32_t c[3] = {bgr ? b : r, g, bgr ? r : b};
        if (dbits <= 32) {
            if (wide)
                for (auto& x : c) x >>= 8;
            // The transform comes after the channels have been cut to 8 bits. Doing it at 16 bits
            // and cutting afterwards would round differently.
            if (dorder == CO_ORDER5) ToOrder5(c, 255);
            uint64_t o = c[0] | c[1] << 8 | uint64_t(c[2]) << 16;
            if (dbits == 32) o |= uint64_t(fourth) << 24;
            return o;
        }
        // Multiplying by 257 repeats the byte, 0x12 to 0x1212, so 255 reaches exactly 65535. Here
        // the order 5 transform follows the widening and works at 16-bit precision.
        if (!wide)
            for (auto& x : c) x *= 257;
        if (dorder == CO_ORDER5) ToOrder5(c, 65535);
        uint64_t o = uint64_t(c[0]) | uint64_t(c[1]) << 16 | uint64_t(c[2]) << 32;
        if (dbits == 64) o |= uint64_t(fourth) << 48;
        return o;
    };
    if (s.bits <= 8) {
        if (!orderOk(false)) return false;
        const RGBQUAD q = v < s.palette.size() ? s.palette[size_t(v)] : Rgb(0, 0, 0);
        const uint32_t g = Gray(q);
        // Palette sources are matched by colour, not by index, so a code can change even when both
        // depths are equal. For 12-bit gray, 16 x g + g / 17 spreads the level over the full
        // range: 255 gives 4080 + 15 = 4095.
        if (dbits <= 8)
            *out = uint64_t(model::NearestEntry(dpal.data(), uint32_t(dpal.size()), q.rgbRed, q.rgbGreen, q.rgbBlue));
        else if (dbits == 12)
            *out = 16 * g + g / 17;
        else if (dbits == 16 && destGray)
            *out = 257 * g;
        else
            *out = packColour(q.rgbRed, q.rgbGreen, q.rgbBlue, 0, false);
        return true;
    }
    if (IsGraySource(s) && !s.lut.empty() && !ignoreLut) {
        if (!orderOk(false)) return false;
        const bool deepGray = destGray && (dbits == 12 || dbits == 16);
        // 12-bit samples into 12- or 16-bit gray do not go through the table.
        if (s.bits == 12 && deepGray) return ConvertPixel(s, dbits, dorder, dpal, v, out, true);
        // The cap is the source depth itself: all bits of the window form the table index. Lut
        // then gives the last entry for an index past the end of a short table.
        const Window w = srcWindow ? BitWindow(uint32_t(s.bits), s.bits, s.low, s.high)
                                   : BitWindow(uint32_t(s.bits), s.bits, -1, -1);
        const uint32_t smp = uint32_t(v >> w.shift) & w.mask;
        const RGBQUAD e = s.Lut(smp);
        if (deepGray) {
            // At 16 bits a window changes the scaling: gray 255 becomes 65535 with one and 255 <<
            // 8 = 65280 without. At 12 bits the two formulas agree, and 255 gives 4095 by both.
            const uint32_t g = Gray(e);
            if (dbits == 12)
                *out = srcWindow ? g * 4095 / 255 : g * 273 / 17;
            else
                *out = srcWindow ? g * 257 : g << 8;
            return true;
        }
        if (dbits <= 8)
            *out = uint64_t(model::NearestEntry(dpal.data(), uint32_t(dpal.size()), e.rgbRed, e.rgbGreen, e.rgbBlue));
        else
            *out = packColour(e.rgbRed, e.rgbGreen, e.rgbBlue, 0, false);
        return true;
    }
    if (IsGraySource(s)) {
        if (!orderOk(false)) return false;
        // How many top bits of the sample the destination makes use of: 8 for palette entries,
        // 5-5-5, 24 and 32 bits, 12 for 12-bit gray, and 16 for 16-bit gray, 48 and 64 bits.
        const uint32_t cap = dbits <= 8 || dbits == 24 || dbits == 32 || (dbits == 16 && !destGray) ? 8
                             : dbits == 12                                                          ? 12
                                                                                                    : 16;
        const Window w = srcWindow ? BitWindow(uint32_t(s.bits), int32_t(cap), s.low, s.high)
                                   : BitWindow(uint32_t(s.bits), int32_t(cap), -1, -1);
        const uint32_t smp = uint32_t(v >> w.shift) & w.mask;
        // The 8-bit destinations take a window narrower than 8 bits
        // stretched over 0..255, as the 8-bit gray rows and the ditherer do.
        const uint32_t s8 = cap == 8 && w.mask < 255 ? smp * 255 / w.mask : smp;
        if (dbits <= 8) {
            *out = uint64_t(
                model::NearestEntry(dpal.data(), uint32_t(dpal.size()), int32_t(s8), int32_t(s8), int32_t(s8)));
        } else if (dbits == 12) {
            // From 12 to 12 bits a windowed sample is stored as it is, not stretched: a 4-bit
            // sample of 15 stays 15. From 16 bits a window under 12 bits is stretched, so the same
            // 15 becomes 4095. CheckGray models another rule for ConvertToGrayscale, which
            // stretches in both cases.
            if (s.bits == 12)
                *out = srcWindow ? smp : v;
            else
                *out = srcWindow ? (w.mask < 4095 ? smp * 4095 / w.mask : smp) : v >> 4;
        } else if (dbits == 16 && destGray) {
            // Twelve bits are scaled by 65535 / 4095, so full white stays full white, which a
            // shift by 4 would miss by 15. Sixteen bits without a window pass unchanged.
            if (s.bits == 12)
                *out = srcWindow ? uint64_t(smp) * 65535 / w.mask : v * 65535 / 4095;
            else
                *out = srcWindow ? uint64_t(smp) * 65535 / w.mask : v;
        } else if (dbits == 16) {
            // The three fields are equal, so the result is the same in either colour order.
            const uint32_t f = s8 >> 3;
            *out = f << 10 | f << 5 | f;
        } else if (dbits <= 32) {
            *out = s8 | s8 << 8 | uint64_t(s8) << 16;
        } else {
            // The sample is stretched at 16-bit precision and written to three channels; the
            // fourth channel of a 64-bit pixel stays 0.
            const uint64_t x = uint64_t(smp) * 65535 / w.mask;
            *out = x | x << 16 | x << 32;
        }
        return true;
    }
    if (s.bits == 16) {
        if (!orderOk(false)) return false;
        uint32_t c[3];
        Fields555(v, s.order, c);
        const uint32_t g = Gray(c[0], c[1], c[2]);
        // Bit 15 acts as a one-bit fourth channel: towards 32 or 64 bits it becomes all ones or
        // zero, and from 5-5-5 to 5-5-5 it is kept.
        const bool b15 = (v >> 15) & 1;
        // The 12-bit gray is a plain shift here, so white ends at 255 << 4 = 4080, where a palette
        // source reaches 4095.
        if (dbits <= 8)
            *out = uint64_t(model::NearestEntry(dpal.data(), uint32_t(dpal.size()), c[0], c[1], c[2]));
        else if (dbits == 12)
            *out = g << 4;
        else if (dbits == 16 && destGray)
            *out = g * 257;
        else if (dbits == 16) {
            // Equal orders copy the value whole. Otherwise the outer fields trade places, while
            // the mask 0x83E0 holds green and bit 15 where they are: 0x7C00 becomes 0x001F.
            if (dorder == s.order)
                *out = v;
            else
                *out = (v & 0x83E0) | ((v & 31) << 10) | ((v >> 10) & 31);
        } else if (dbits <= 32)
            *out = packColour(c[0], c[1], c[2], b15 ? 255 : 0, false);
        else
            *out = packColour(c[0] * 257, c[1] * 257, c[2] * 257, b15 ? 65535 : 0, true);
        return true;
    }
    // 24, 32, 48, 64.
    const bool five = s.bits == 24 || s.bits == 48;
    if (!orderOk(five)) return false;
    const bool deep = s.bits >= 48;
    // Handled ahead of Channels, which would take the pixel out of order 5 and back again. Both
    // transforms round and clamp, so the channels could come back changed.
    if (s.order == CO_ORDER5 && dorder == CO_ORDER5) {
        // Only widened or narrowed, never transformed.
        const uint32_t top = deep ? 65535 : 255, unit = deep ? 16 : 8;
        uint32_t c[3];
        for (int i = 0; i < 3; ++i) c[i] = uint32_t((v >> (unit * i)) & top);
        if (deep && dbits == 24)
            for (auto& x : c) x >>= 8;
        if (!deep && dbits == 48)
            for (auto& x : c) x *= 257;
        const uint32_t du = dbits == 48 ? 16 : 8;
        *out = uint64_t(c[0]) | uint64_t(c[1]) << du | uint64_t(c[2]) << (2 * du);
        return true;
    }
    uint32_t c[3], fourth = 0;
    Channels(s, v, c, &fourth);
    uint32_t c8[3] = {c[0], c[1], c[2]};
    if (deep)
        for (auto& x : c8) x >>= 8;
    if (dbits <= 8) {
        *out = uint64_t(model::NearestEntry(dpal.data(), uint32_t(dpal.size()), c8[0], c8[1], c8[2]));
    } else if (dbits == 12 || (dbits == 16 && destGray)) {
        // Deep sources are made gray from the full 16-bit channels and cut afterwards. Going by
        // way of the 8-bit copies in c8 would lose the low bits of the sum.
        if (deep) {
            const uint32_t g16 = Gray(c[0], c[1], c[2]);
            *out = dbits == 12 ? g16 >> 4 : g16;
        } else {
            const uint32_t g8 = Gray(c[0], c[1], c[2]);
            *out = dbits == 12 ? g8 * 4095 / 255 : g8 * 257;
        }
    } else if (dbits == 16) {
        uint64_t o = packColour(c[0], c[1], c[2], 0, deep);
        // A 32-bit source hands the top bit of its fourth channel down to bit 15, so 128 and above
        // set it. A 64-bit source does not.
        if (s.bits == 32 && fourth >= 128) o |= 0x8000;
        *out = o;
    } else if (dbits <= 32) {
        // The fourth channel survives between 32 and 64 bits: kept, cut to its high byte, or
        // multiplied by 257 going up. Sources without one give 0.
        uint32_t f = 0;
        if (dbits == 32 && s.bits == 32) f = fourth;
        if (dbits == 32 && s.bits == 64) f = fourth >> 8;
        *out = packColour(c[0], c[1], c[2], f, deep);
    } else {
        uint32_t f = 0;
        if (dbits == 64 && s.bits == 32) f = fourth * 257;
        if (dbits == 64 && s.bits == 64) f = fourth;
        *out = deep ? packColour(c[0], c[1], c[2], f, true) : packColour(c[0] * 257, c[1] * 257, c[2] * 257, f, true);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Model: the row ditherer over a whole image of accumulators
// ---------------------------------------------------------------------------
const uint8_t kBayer[8][8] = {{0, 128, 32, 160, 8, 136, 40, 168},   {192, 64, 224, 96, 200, 72, 232, 104},
                              {48, 176, 16, 144, 56, 184, 24, 152}, {236, 112, 208, 80, 244, 120, 216, 88},
                              {12, 140, 44, 172, 4, 132, 36, 164},  {204, 76, 232, 108, 196, 68, 228, 100},
                              {60, 188, 28, 156, 52, 180, 20, 148}, {248, 124, 220, 92, 240, 116, 212, 84}};
// Used by method 8, and kBayer by method 7. Both repeat over the image every 8 pixels each way,
// with the row picked by y & 7 and the column by x & 7.
const uint8_t kCluster[8][8] = {{112, 40, 72, 104, 144, 176, 208, 136}, {88, 8, 16, 48, 192, 232, 240, 168},
                                {56, 24, 0, 80, 160, 224, 248, 200},    {96, 64, 32, 120, 128, 216, 184, 152},
                                {148, 180, 212, 140, 116, 44, 76, 108}, {196, 236, 244, 172, 92, 12, 20, 52},
                                {164, 228, 252, 204, 60, 28, 4, 84},    {132, 220, 188, 156, 100, 68, 36, 124}};

int32_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The match kind of a palette of n entries: a fixed palette of its range (or
// the cube) is sliced by bits; 0 otherwise. -1: a fixed kind on fewer entries
// than its palette holds (what it writes is only bounded).
int32_t MatchKind(const std::vector<RGBQUAD>& pal, uint32_t n) {
    // The smallest range that holds n decides which fixed palette is compared, and no other is
    // tried. Sixteen entries are compared with the 4-bit palette and give kind 5 when equal; 200
    // entries fall in the range of 256, match nothing and give 0.
    static const uint32_t ranges[] = {2, 4, 8, 16, 32, 64, 128, 256};
    for (int32_t k = 0; k < 8; ++k) {
        if (n > ranges[k]) continue;
        // The comparison covers the fourth byte too, so a palette whose colours fit but which has
        // a flag set on any entry is not sliced and goes through the nearest-entry cells.
        const std::vector<RGBQUAD> f = FixedPalette(k + 1);
        // Fixed kinds only for complete palettes; the cube from 216 entries.
        if (n == ranges[k] && memcmp(pal.data(), f.data(), n * 4) == 0) return 2 + k;
        // The cube's 216 colours are enough to slice onto, so any count from 216 to 256 qualifies
        // as long as the entries equal the start of the cube.
        if (k == 7 && n >= 216) {
            const std::vector<RGBQUAD> c = Cube();
            if (memcmp(pal.data(), c.data(), n * 4) == 0) return 10;
        }
        return 0;
    }
    return 0;
}

// Indices of every pixel (line by line) dithered onto `pal` (n entries).
// Kind 1: a caller's full table (every cell the entry nearest to its corner),
// which seeding leaves as it is.
std::vector<uint32_t> Dither(const std::vector<RGBQUAD>& colours, int32_t w, int32_t h, const std::vector<RGBQUAD>& pal,
                             uint32_t n, uint32_t destBits, uint32_t method, int32_t kind) {
    // Kind 1 differs from kind 0 in this one point, that the cells start out empty. Matching is
    // the same afterwards, so the kind is turned into 0.
    const bool seed = kind != 1;
    if (kind == 1) kind = 0;
    // One cell for each 5-5-5 colour, 32 x 32 x 32. Zero means not yet looked up; otherwise the
    // cell holds a position in list plus 1.
    std::vector<uint32_t> cells(32768, 0);
    // Entries with either of the two low flag bits set are not matched to. list holds the
    // remaining colours and usable leads back to their index in pal: if entry 0 is flagged,
    // position 0 of list stands for entry 1.
    std::vector<uint32_t> usable;
    std::vector<RGBQUAD> list;
    for (uint32_t i = 0; i < n; ++i)
        if (!(pal[i].rgbReserved & 3)) {
            usable.push_back(i);
            list.push_back(pal[i]);
        }
    // Each entry claims the cell its own colour falls in, and the first one there keeps it.
    // Without this a cell could go to a neighbour that happens to lie nearer to the cell's corner,
    // and an exact palette colour would not map to itself.
    for (uint32_t p = 0; seed && p < list.size(); ++p) {
        const RGBQUAD& q = list[p];
        uint32_t& c = cells[((q.rgbRed & 0xF8u) << 7) | ((q.rgbGreen & 0xF8u) << 2) | (q.rgbBlue >> 3)];
        if (!c) c = p + 1;
    }
    // Picks the entry for a colour. Fixed palettes are answered from the bits of the channels,
    // which follows the layouts in FixedPalette and Cube; kind 0 falls out of the switch to the
    // cells.
    auto slice = [&](int32_t r, int32_t g, int32_t b) -> uint32_t {
        const uint32_t gr = Gray(uint32_t(r), uint32_t(g), uint32_t(b));
        switch (kind) {
            case 2: return gr >> 7;
            case 3: return gr >> 6;
            case 4: return uint32_t(((r >> 7) << 2) | ((g >> 7) << 1) | (b >> 7));
            case 5: {
                // The bits are red 1, green 2 and blue 4, and entries 9 to 15 hold the bright
                // colours in that order. The result is 0 or 9 to 15, so the darker entries 1 to 8
                // are not picked by this kind.
                const uint32_t i = uint32_t((r >> 7) | ((g >> 7) << 1) | ((b >> 7) << 2));
                return i ? i + 8 : 0;
            }
            // Top bits of each channel packed as the grid numbers its entries. For (200, 100,
            // 255): red gives 24, green 2 and blue 1, index 27, which is the entry (255, 85, 255).
            case 6: return uint32_t(((r & 0xC0) >> 3) | ((g & 0xC0) >> 5) | ((b & 0x80) >> 7));
            case 7: return uint32_t(((r & 0xC0) >> 2) | ((g & 0xC0) >> 4) | ((b & 0xC0) >> 6));
            case 8: return uint32_t(((r & 0xC0) >> 1) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6));
            case 9: return uint32_t((r & 0xE0) | ((g & 0xE0) >> 3) | ((b & 0xC0) >> 6));
            // Each channel is divided rounding down, so (100, 200, 255) takes levels 1, 3 and 5
            // and index 36 + 18 + 5 = 59.
            case 10: return uint32_t((r / 51) * 36 + (g / 51) * 6 + b / 51);
        }
        // The search starts from the corner of the cell, with the low three bits cleared, and not
        // from the colour itself: (13, 7, 200) is looked up as (8, 0, 200). The answer is kept, so
        // all colours of one cell get the same entry.
        uint32_t& c = cells[((uint32_t(r) & 0xF8) << 7) | ((uint32_t(g) & 0xF8) << 2) | ((uint32_t(b) & 0xF8) >> 3)];
        if (!c) c = uint32_t(model::NearestEntry(list.data(), uint32_t(list.size()), r & 0xF8, g & 0xF8, b & 0xF8)) + 1;
        return usable[c - 1];
    };
    std::vector<uint32_t> out(colours.size());
    if (method >= 7) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Ordered dithering: the outcome depends on the pixel and its place alone, and no
                // error is carried on.
                const int32_t m = (method == 7 ? kBayer : kCluster)[y & 7][x & 7];
                const RGBQUAD& q = colours[size_t(y) * w + x];
                const int32_t r = q.rgbRed, g = q.rgbGreen, b = q.rgbBlue;
                uint32_t idx;
                // Black and white compares the gray level with the threshold directly. The
                // comparison is strict, so a level equal to the threshold gives 0.
                if (kind == 2) {
                    idx = int32_t(Gray(uint32_t(r), uint32_t(g), uint32_t(b))) > m ? 1 : 0;
                } else if (kind == 5) {
                    idx = (r > m ? 1u : 0u) | (g > m ? 2u : 0u) | (b > m ? 4u : 0u);
                    if (idx) idx += 8;
                } else {
                    // For the other palettes the threshold becomes an offset around zero, smaller
                    // the more colours there are. The divisor d is the target depth for kind 0 and
                    // otherwise the bits of the sliced palette, with the cube counted as 6. With d
                    // = 8 the threshold 240 gives 30 - 16 = 14, and 0 gives -16.
                    int32_t o = 0;
                    const int32_t d = kind == 0   ? int32_t(destBits)
                                      : kind == 3 ? 2
                                      : kind == 4 ? 3
                                      : kind == 6 ? 5
                                      : kind == 7 ? 6
                                      : kind == 8 ? 7
                                      : kind == 9 ? 8
                                                  : 6;
                    o = d == 1 ? m - 128
                               : m / d - (d == 2   ? 64
                                          : d == 3 ? 42
                                          : d == 4 ? 32
                                          : d == 5 ? 25
                                          : d == 6 ? 21
                                          : d == 7 ? 18
                                                   : 16);
                    // The same offset goes to all three channels, and the clamp keeps the values
                    // in the range the slices and cells expect.
                    idx = slice(Clamp(r + o), Clamp(g + o), Clamp(b + o));
                }
                out[size_t(y) * w + x] = idx;
            }
        return out;
    }
    const model::DiffusionKernel& k = model::DiffusionWeights(method);
    // Four spare lines at the bottom let errors pushed below the last line land without a test.
    // Only columns are checked before writing.
    std::vector<std::vector<std::array<int32_t, 3>>> acc(size_t(h) + 4, std::vector<std::array<int32_t, 3>>(size_t(w)));
    // Lines run from the top and each one from left to right, without turning back on every second
    // line. The order is part of the result: a pixel must have received the errors of all pixels
    // before it when it is read.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const RGBQUAD& q = colours[size_t(y) * w + x];
            const int32_t src[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
            int32_t c[3];
            for (int i = 0; i < 3; ++i) {
                const int32_t e = method ? acc[size_t(y)][size_t(x)][i] : 0;
                // Errors are added up already multiplied by their weights and divided once, when
                // the pixel is read, truncating toward zero for either sign: a sum of -20 with
                // divisor 16 gives -1. Dividing each share on its own would lose more. Method 0
                // takes the colour as it is.
                c[i] = method ? Clamp(src[i] + (e < 0 ? -(-e / k.divisor) : e / k.divisor)) : src[i];
            }
            const uint32_t idx = slice(c[0], c[1], c[2]);
            out[size_t(y) * w + x] = idx;
            if (!method) continue;
            // The error is measured from the clamped value, so whatever the clamp cut off is not
            // passed on.
            const int32_t err[3] = {c[0] - pal[idx].rgbRed, c[1] - pal[idx].rgbGreen, c[2] - pal[idx].rgbBlue};
            for (const auto& wt : k.weights) {
                const int64_t tx = int64_t(x) + wt[1];
                // A share that falls past the left or right edge is dropped and not handed to
                // another pixel.
                if (tx < 0 || tx >= w) continue;
                for (int i = 0; i < 3; ++i) acc[size_t(y) + size_t(wt[0])][size_t(tx)][i] += err[i] * wt[2];
            }
        }
    return out;
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------
int g_bad = 0;
bool g_verbose = false;
// Counts and prints one difference. g_case must already name the case, since its seed is what a
// replay needs. Most callers stop at the first wrong pixel, so that one cause does not fill the
// output.
void Bad(const char* what, const std::string& detail = "") {
    ++g_bad;
    printf("BAD %s in case %s%s%s\n", what, g_case, detail.empty() ? "" : ": ", detail.c_str());
}
std::string Num(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Drawing a source
// ---------------------------------------------------------------------------
struct Rng {
    // The raw output of mt19937 is fixed by the C++ standard, while the standard distributions may
    // differ between libraries. Taking the remainder keeps the numbers tied to the seed.
    std::mt19937 r;
    explicit Rng(uint32_t seed) : r(seed) {}
    // Gives 0 to n - 1. For n = 0 the answer is 0 and nothing is drawn from the generator.
    uint32_t operator()(uint32_t n) { return n ? r() % n : 0; }
    bool coin(uint32_t oneIn = 2) { return r() % oneIn == 0; }
};

RGBQUAD RandomColour(Rng& r) { return Rgb(r(256), r(256), r(256)); }

// The number and order of the draws are part of a case. A draw added, removed or moved shifts all
// that follow, including those of the check run afterwards, and a seed from an earlier report then
// names another case.
Source DrawSource(Rng& r) {
    Source s;
    // Depths that come in several orders stand here twice, so they are drawn twice as often as the
    // rest.
    static const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 16, 24, 24, 32, 48, 48, 64};
    s.bits = kDepths[r(sizeof kDepths / sizeof kDepths[0])];
    switch (s.bits) {
        case 12: s.order = CO_GRAY; break;
        case 16: s.order = r(3); break;
        case 24:
        case 48: {
            static const uint32_t kOrders[] = {CO_RGB, CO_BGR, CO_ORDER5};
            s.order = kOrders[r(3)];
            break;
        }
        default: s.order = s.bits > 8 ? r(2) : CO_RGB;
    }
    static const int32_t kLarge[] = {127, 255, 257, 511, 1001, 1023, 2049};
    // One case in eight has a width at or next to a power of two or an otherwise odd large one.
    // The height is then held to 6 lines at most, to keep the number of pixels small.
    s.w = r.coin(8) ? kLarge[r(7)] : 1 + int32_t(r(67));
    s.h = 1 + int32_t(r(s.w > 200 ? 6 : 20));
    if (r.coin(25)) {
        // Tall and narrow: more lines than percents.
        s.w = 1 + int32_t(r(5));
        // Heights run from 99 to 338, on both sides of 100 lines. Above 100 some lines move the
        // percentage by nothing and must not be reported.
        s.h = 99 + int32_t(r(240));
    }
    s.orientation = 1 + r(8);
    do s.store = int(r(kStores));
    while (!Serves(s.store, s.bits));
    s.xres = 50 + int32_t(r(600));
    s.yres = 50 + int32_t(r(600));
    if (IsGraySource(s) && r.coin()) {
        // high is drawn from low upwards, so the window holds at least one bit. Opening either
        // bound afterwards only widens it.
        s.low = int32_t(r(uint32_t(s.bits)));
        s.high = s.low + int32_t(r(uint32_t(s.bits - s.low)));
        if (r.coin(4)) s.low = -1;
        if (r.coin(6)) s.high = -1;
    }
    if (IsGraySource(s) && r.coin(3)) {
        // One table in four has a random length and may end before the largest sample, which
        // brings in the rule of Source::Lut for an index past the end.
        const uint32_t entries = r.coin(4) ? 1 + r(1u << s.bits) : 1u << s.bits;
        for (uint32_t i = 0; i < entries; ++i)
            s.lut.push_back(r.coin(3) ? RandomColour(r) : Rgb(i >> (s.bits - 8), i * 7, i));
    }
    // Palette: random, a gray ramp, the fixed palette, or a short one.
    uint32_t colours = 0;
    if (s.bits <= 8) {
        const uint32_t full = 1u << s.bits;
        colours = r.coin(3) ? 1 + r(full) : full;
        const uint32_t how = r(4);
        const std::vector<RGBQUAD> fixed = FixedPalette(s.bits);
        // The last kind takes its channels from Widen5. Two different colours of that kind fall in
        // different 5-5-5 cells, so seeding and histogram keys keep them apart, which random
        // colours do not promise.
        for (uint32_t i = 0; i < colours; ++i) {
            if (how == 0)
                s.palette.push_back(RandomColour(r));
            else if (how == 1) {
                // A ramp of one colour is black; the test also keeps the division from dividing by
                // zero. Four colours give 0, 85, 170 and 255.
                const uint32_t g = colours > 1 ? i * 255 / (colours - 1) : 0;
                s.palette.push_back(Rgb(g, g, g));
            } else if (how == 2)
                s.palette.push_back(fixed[i]);
            else
                s.palette.push_back(Rgb(Widen5(r(32)), Widen5(r(32)), Widen5(r(32))));
        }
    }
    // Pixels: a few values, or noise.
    const uint64_t mask = model::Mask(s.bits);
    std::vector<uint64_t> few;
    const bool fewValues = r.coin();
    // At times codes past a short palette.
    const bool pastCodes = s.bits <= 8 && colours < (1u << s.bits) && r.coin(8);
    // Up to 8 or up to 300 values, so images land on both sides of the palette sizes, and computed
    // palettes come out exact in some cases and quantised in others.
    const uint32_t nFew = 1 + r(r.coin() ? 8 : 300);
    auto value = [&]() -> uint64_t {
        if (s.bits <= 8) return pastCodes ? r(1u << s.bits) : r(colours);
        uint64_t v = (uint64_t(r.r()) << 32 | r.r()) & mask;
        if (s.bits == 16 && s.order != CO_GRAY && r.coin(4)) v |= 0x8000;
        return v;
    };
    for (uint32_t i = 0; i < nFew; ++i) few.push_back(value());
    s.px.resize(size_t(s.w) * s.h);
    for (auto& p : s.px) p = fewValues ? few[r(nFew)] : value();
    return s;
}

// The text that follows the seed in reports, for instance "24b o1 40x7 or3 disk". Palette size,
// window and table length appear when the source has them.
std::string Describe(const Source& s) {
    return Num(s.bits) + "b o" + Num(s.order) + " " + Num(s.w) + "x" + Num(s.h) + " or" + Num(s.orientation) + " " +
           kStoreNames[s.store] + (s.bits <= 8 ? " pal" + Num(int64_t(s.palette.size())) : "") +
           (IsGraySource(s) ? " win" + Num(s.low) + ".." + Num(s.high) : "") +
           (s.lut.empty() ? "" : " lut" + Num(int64_t(s.lut.size())));
}

// ---------------------------------------------------------------------------
// Change of depth by every road
// ---------------------------------------------------------------------------
struct Lines {
    // Gathers the lines a depth change hands to its callback, as copies, so they can be compared
    // with the stored lines once the call is over.
    std::vector<std::vector<uint8_t>> got;
    int32_t stopAt = -1;
    static int32_t VORN_API Collect(BitmapRecord* d, uint8_t* line, uint32_t count, void* user) {
        auto* l = static_cast<Lines*>(user);
        if (count != 1) Bad("line count not 1");
        // The value 7 differs from 1, which means go on, and from the 5 of the status callback, so
        // the returned status tells who stopped the call. The line at which it stops is not
        // stored. With stopAt at -1 no size matches and nothing stops.
        if (int32_t(l->got.size()) == l->stopAt) return 7;
        l->got.emplace_back(line, line + d->bytesPerLine);
        return 1;
    }
};

struct Result {
    int32_t rc = 0;
    int32_t bits = 0;
    uint32_t order = 0, colours = 0, orientation = 0;
    int32_t xres = 0, yres = 0;
    std::vector<RGBQUAD> palette;
    // The raw stored bytes, whereas image holds the samples read out of them. Comparing the roads
    // by these also covers any bits after the last pixel of a line.
    std::vector<std::vector<uint8_t>> lines;  // bytes per line each
    model::Image image;
};

// Copies all that the checks look at, so a result outlives the record it came from.
Result Capture(BitmapRecord* b) {
    Result r;
    r.bits = b->bitsPerPixel;
    r.order = b->colorOrder;
    r.colours = b->colors;
    r.orientation = b->orientation;
    r.xres = b->xResolution;
    r.yres = b->yResolution;
    r.palette.resize(b->colors);
    if (b->colors) GetBitmapPaletteEntries(b, 0, b->colors, r.palette.data());
    for (int32_t y = 0; y < b->height; ++y) {
        std::vector<uint8_t> l = model::StoredLine(b, y);
        // Brought to bytesPerLine, the length Lines::Collect stores, so the two can be compared
        // whole.
        l.resize(b->bytesPerLine);
        r.lines.push_back(l);
    }
    r.image = model::Read(b);
    return r;
}

struct DepthCall {
    int32_t bits;
    uint32_t flags;
    std::vector<RGBQUAD> palette;  // given or template; empty for none
    // Zero, or more than the depth can hold, stands for the full 1 << bits entries.
    uint32_t colours;
    std::vector<PALETTEENTRY> logical;  // entries of an HPALETTE; empty for none
    bool threadTable = false;           // a full table of the given palette installed for the thread
};

// The palette a logical palette's entries import as for `colours` entries:
// entries it lacks are free, reserved and no-collapse entries fixed colours,
// explicit ones (no static colours on this screen) free.
std::vector<RGBQUAD> Imported(const std::vector<PALETTEENTRY>& lp, uint32_t colours) {
    std::vector<RGBQUAD> p(256, RGBQUAD{0, 0, 0, 0});
    const uint32_t got = std::min<uint32_t>(uint32_t(lp.size()), colours);
    for (uint32_t i = 0; i < got; ++i) {
        const PALETTEENTRY& e = lp[i];
        // A PALETTEENTRY has red first and an RGBQUAD blue first, so the fields are assigned by
        // name. The flags move into the fourth byte, whose two low bits decide whether an entry is
        // fixed, free or left out of the matching.
        p[i] = RGBQUAD{e.peBlue, e.peGreen, e.peRed, e.peFlags};
        // Without this PC_RESERVED, which is 1, would stay in the low bits and Dither would skip
        // the entry.
        if (e.peFlags == PC_RESERVED || e.peFlags == PC_NOCOLLAPSE) p[i].rgbReserved = 0;
        if (e.peFlags == PC_EXPLICIT) p[i] = RGBQUAD{0, 0, 0, 2};
    }
    for (uint32_t i = got; i < colours; ++i) p[i].rgbReserved = 2;
    return p;
}

// Road 0 in place, 1 into another record, 2 only to the callback, 3 into
// another record with the callback.
// The ways a road can be cut short: a line callback that stops at a line, a
// status callback that stops at a report, an allocation that fails.
struct Cut {
    // A field of -1 switches that cut off. Lines and reports are counted from 0, the failing
    // allocation from 1.
    int32_t stopLine = -1;
    int32_t stopReport = -1;
    int32_t seamKind = -1, seamNth = 0;
};

struct StatusStop {
    int32_t calls = 0, stopAt = -1;
    std::vector<int32_t> seen;
    static int32_t VORN_API Report(int32_t percent, void* user) {
        auto* s = static_cast<StatusStop*>(user);
        s->seen.push_back(percent);
        // Returns 5 at report number stopAt, counted from 0, and 1 otherwise. The percent is noted
        // before that, so seen includes the report that stopped.
        return s->calls++ == s->stopAt ? 5 : 1;
    }
};

// The reports of a whole operation over `lines` steps: 0, then after each
// step the percent when it moved, rising to exactly 100.
std::vector<int32_t> Reports(uint32_t lines) {
    std::vector<int32_t> out = {0};
    if (!lines) return out;
    // The percent advances in whole numbers and the remainder is carried from line to line, so it
    // ends at exactly 100 without rounding. Three lines give 0, 33, 66, 100. With 200 lines step
    // is 0 and the carry overflows on every second line, so half the lines report nothing.
    const uint32_t step = 100 / lines, rest = 100 % lines;
    uint32_t percent = 0, carry = 0;
    for (uint32_t i = 0; i < lines; ++i) {
        percent += step;
        carry += rest;
        if (carry < lines) {
            if (step) out.push_back(int32_t(percent));
        } else {
            ++percent;
            carry -= lines;
            out.push_back(int32_t(percent));
        }
    }
    return out;
}

// Runs one change of depth on a bitmap made for it alone and checks what must hold whatever the
// result: after a failure, or on any road but the one in place, the source is as it was, and no
// destination is left behind. The outcome is returned for CheckDepth to judge.
Result Road(const Source& s, const DepthCall& c, int road, std::vector<RGBQUAD>* paletteAfter, const Cut& cut = Cut(),
            std::vector<int32_t>* reports = nullptr) {
    Result res;
    TestBitmap b, other;
    const int32_t made = Make(b.get(), s);
    if (made != 1) {
        Bad("source not made", Num(made));
        // A status no model expects, so the caller stops here too.
        res.rc = -9999;
        return res;
    }
    // The call may write entries back into the palette it is given. It works on a copy, which goes
    // out through paletteAfter, and the caller's palette stays good for the next road.
    std::vector<RGBQUAD> pal = c.palette;
    Lines lines;
    lines.stopAt = cut.stopLine;
    BitmapRecord* dest = road == 0 ? b.get() : road == 2 ? nullptr : other.get();
    // Stopping at a line takes a callback, so roads 0 and 1 get one as well when that cut is asked
    // for.
    const bool withCallback = road >= 2 || cut.stopLine >= 0;
    StatusStop status;
    status.stopAt = cut.stopReport;
    StatusCallback oldCb = nullptr;
    void* oldUser = nullptr;
    // The callback in force is saved here and put back after the call, because status lives on
    // this stack frame.
    if (cut.stopReport >= 0 || reports) SetStatusCallback(&StatusStop::Report, &status, &oldCb, &oldUser);
    HPALETTE logical = nullptr;
    if (!c.logical.empty()) {
        // LOGPALETTE ends in an array declared with one entry; the block adds room for 256 more.
        std::vector<uint8_t> block(sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY));
        LOGPALETTE* lp = reinterpret_cast<LOGPALETTE*>(block.data());
        lp->palVersion = 0x300;
        lp->palNumEntries = WORD(c.logical.size());
        for (size_t i = 0; i < c.logical.size(); ++i) lp->palPalEntry[i] = c.logical[i];
        logical = CreatePalette(lp);
        if (!logical) Bad("no logical palette made");
    }
    InverseColorTable* table = nullptr;
    uint32_t* oldTable = nullptr;
    if (c.threadTable) {
        const uint32_t full = 1u << c.bits;
        table = CreateInverseColorTable(c.palette.data(), c.colours == 0 || c.colours > full ? full : c.colours);
        // The table that was installed before is kept. It goes back in before the new one is
        // freed, so the thread does not hold a pointer to a freed table.
        oldTable = SetThreadColorTable(table);
    }
    // Armed directly before the tested call and reset directly after it. Set any earlier, the
    // failure could hit an allocation of the set-up; left on, it could hit the checks below.
    if (cut.seamKind >= 0) KernelSeamFailNth(SeamKind(cut.seamKind), cut.seamNth);
    res.rc = ChangeBitmapDepth(b.get(), dest, 164, c.bits, c.flags, pal.empty() ? nullptr : pal.data(), logical,
                               c.colours, withCallback ? &Lines::Collect : nullptr, &lines);
    KernelSeamReset();
    if (logical) DeleteObject(logical);
    if (c.threadTable) {
        SetThreadColorTable(oldTable);
        FreeInverseColorTable(table);
    }
    if (cut.stopReport >= 0 || reports) SetStatusCallback(oldCb, oldUser, nullptr, nullptr);
    if (reports) *reports = status.seen;
    if (paletteAfter) *paletteAfter = pal;
    if (road != 0 || res.rc != 1) {
        // The source as it was.
        if (b->bitsPerPixel != s.bits || b->width != s.w || b->height != s.h)
            Bad("source changed", Num(road));
        else if (model::Read(b.get()).px != s.px)
            Bad("source pixels changed", "road " + Num(road));
        if (s.bits <= 8) {
            std::vector<RGBQUAD> p(b->colors);
            if (b->colors) GetBitmapPaletteEntries(b.get(), 0, b->colors, p.data());
            // All four bytes are compared, flags included.
            if (p.size() != s.palette.size() || memcmp(p.data(), s.palette.data(), p.size() * 4))
                Bad("source palette changed", "road " + Num(road));
        }
    }
    // Roads 0 and 2 were not given the second record, so it must still be empty.
    if (road != 1 && road != 3) {
        if (other->flags & BF_ALLOCATED) Bad("untouched record allocated");
    } else if (res.rc != 1 && (other->flags & BF_ALLOCATED)) {
        Bad("failed destination left allocated", "road " + Num(road));
    }
    if (res.rc != 1) return res;
    // There is no destination on this road, so only the status and the lines are filled in; count,
    // palette and image keep their defaults, and CheckDepth compares the lines alone.
    if (road == 2) {
        res.lines = lines.got;
        return res;
    }
    // Capture replaces the whole Result, the status with it.
    const int32_t rc = res.rc;
    res = Capture(dest);
    res.rc = rc;
    if (road == 3) {
        if (lines.got.size() != res.lines.size())
            Bad("callback lines", Num(int64_t(lines.got.size())));
        else
            for (size_t y = 0; y < lines.got.size(); ++y)
                if (lines.got[y] != res.lines[y]) {
                    Bad("callback line differs from stored line", "line " + Num(int64_t(y)));
                    break;
                }
    }
    return res;
}

// What the model knows of a change of depth.
struct Expect {
    // Each part of the expectation has a flag of its own, and a part whose flag is off is not
    // checked. That lets the model stay silent where the rules leave the kernel a choice, such as
    // the entries of a quantised palette.
    int32_t rc = 1;
    uint32_t order = 0;
    bool valuesKnown = false;  // exact stored values
    std::vector<uint64_t> values;
    bool coloursKnown = false;  // the palette colour of each pixel
    std::vector<RGBQUAD> colours;
    bool paletteKnown = false;
    std::vector<RGBQUAD> palette;  // with its colour count
    bool countKnown = false;
    uint32_t count = 0;
    bool modelWithOwnPalette = false;  // dither onto the palette the result holds
    bool paletteTrimmed = false;       // the palette holds the model's first entries
    std::vector<bool> freeEntries;     // computed kinds: which entries were free
    bool rcAny = false;                // 1 or -13, as long as every road agrees
    std::vector<RGBQUAD> templ;
    uint32_t method = 0;
    std::string note;
};

// The kinds in which the palette is worked out from the pixels. ModelDepth refuses any kind it has
// not met by the time it reaches this list.
const uint32_t kComputed[] = {0x0, 0x2, 0x8, 0xA, 0x200, 0x202, 0x208, 0x20A};

// The distinct colours the exact path counts, in first-seen order.
std::vector<RGBQUAD> DistinctColours(const Source& s, bool stored = false) {
    // The fourth byte is left out of the key, so colours that differ in flags alone count as one.
    // With stored set, pixels are keyed as the kernel's colour count does it, and without it as
    // the ditherer sees them.
    std::vector<RGBQUAD> out;
    std::set<uint32_t> seen;
    for (uint64_t v : s.px) {
        const RGBQUAD q = stored ? StoredColour(s, v) : CountColour(s, v);
        const uint32_t key = uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
        if (seen.insert(key).second) out.push_back(q);
    }
    return out;
}

// Works from the most certain to the least certain: refused depths, then depths above 8 with exact
// values, then fixed, given and computed palettes. The order of the tests decides which refusal
// wins, and arguments that an earlier kind does not use are not judged.
Expect ModelDepth(const Source& s, const DepthCall& c) {
    Expect e;
    const int32_t bits = c.bits;
    if (!((bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 ||
          bits == 64)) {
        e.rc = -13;
        return e;
    }
    const size_t n = s.px.size();
    if (bits > 8) {
        uint32_t order;
        // Bits 0x4, 0x80 and 0x800 choose the order, and 0x80 outweighs 0x4. Order 5 together with
        // either of them is refused: 0x804 reaches the default.
        switch (c.flags & 0x884) {
            case 0: order = CO_RGB; break;
            case 0x4: order = CO_BGR; break;
            case 0x80:
            case 0x84: order = CO_GRAY; break;
            case 0x800: order = CO_ORDER5; break;
            default: e.rc = -13; return e;
        }
        e.order = order;
        e.valuesKnown = true;
        e.values.resize(n);
        for (size_t i = 0; i < n; ++i)
            if (!ConvertPixel(s, uint32_t(bits), order, {}, s.px[i], &e.values[i])) {
                e.rc = -13;
                return e;
            }
        // Above 8 bits the result has no palette, so its colour count must be 0.
        e.countKnown = true;
        e.count = 0;
        return e;
    }
    const uint32_t full = 1u << bits;
    const uint32_t colours = c.colours == 0 || c.colours > full ? full : c.colours;
    // The order bits 0x4 and 0x80 mean nothing below 9 bits and are masked out, as is all from bit
    // 10 up. So 0x400 must change nothing. The dithering method sits in bits 16 to 23.
    const uint32_t kind = c.flags & ~uint32_t(0x84) & 0x3FF;
    const uint32_t method = (c.flags >> 16) & 0xFF;
    e.method = method;
    std::vector<RGBQUAD> dpal;
    std::vector<RGBQUAD> src(n);
    for (size_t i = 0; i < n; ++i) src[i] = DitherColour(s, s.px[i]);
    // Fills in the values for a palette that is fully known. A method above 8 is refused ahead of
    // any look at the palette.
    auto dither = [&](const std::vector<RGBQUAD>& pal, uint32_t count) {
        if (method > 8) {
            e.rc = -13;
            return;
        }
        const int32_t k = MatchKind(pal, count);
        if (k < 0) {
            e.note = "fixed kind on a short palette";
            return;
        }
        // Needed for kind 0 alone: the sliced palettes matched byte for byte, and their entries
        // carry no flags.
        if (k == 0 &&
            std::none_of(pal.begin(), pal.begin() + count, [](const RGBQUAD& q) { return !(q.rgbReserved & 3); })) {
            e.rc = -13;  // nothing to match: refused when the state is made
            return;
        }
        const std::vector<uint32_t> idx = Dither(src, s.w, s.h, pal, count, uint32_t(bits), method, k);
        e.valuesKnown = true;
        e.values.assign(idx.begin(), idx.end());
    };
    if (kind == 1 || kind == 0x41 || kind == 0x40) {
        // The cube exists at 8 bits only. 0x40 insists on it and is refused at other depths, while
        // 0x41 falls back to the fixed palette of the depth.
        if (kind == 0x40 && bits != 8) {
            e.rc = -13;
            return e;
        }
        dpal = kind != 1 && bits == 8 ? Cube() : FixedPalette(bits);
        // A shortened palette mostly stops being sliced: the first 200 of 256 entries match no
        // fixed palette in MatchKind, and colours then go to the nearest entry.
        dpal.resize(colours);
        e.paletteKnown = true;
        e.palette = dpal;
        e.countKnown = true;
        e.count = colours;
        dither(dpal, colours);
        return e;
    }
    // Tested after the fixed kinds, which use neither palette and so do not mind getting both.
    if (!c.palette.empty() && !c.logical.empty()) {
        e.rc = -13;
        return e;
    }
    // A logical palette comes in as the given palette (or template).
    const std::vector<RGBQUAD> given = c.logical.empty() ? c.palette : Imported(c.logical, colours);
    if (kind == 0x100 || kind == 0x120) {
        if (c.logical.empty()) {
            e.rc = -13;
            return e;
        }
    }
    if (kind == 0x10 || kind == 0x30 || ((kind == 0x100 || kind == 0x120) && !c.logical.empty())) {
        if (given.empty()) {
            e.rc = -13;
            return e;
        }
        // Needs at least `colours` entries in the given palette; CheckDepth draws them that way,
        // and Imported returns 256.
        dpal.assign(given.begin(), given.begin() + colours);
        // With 0x20 and a table installed for the thread, the table answers even when the palette
        // equals a fixed one, so MatchKind is left out and Dither runs as kind 1.
        if (c.threadTable && (kind & 0x20)) {
            e.paletteKnown = true;
            e.palette = dpal;
            e.countKnown = true;
            e.count = colours;
            if (method > 8) {
                e.rc = -13;
                return e;
            }
            const std::vector<uint32_t> idx = Dither(src, s.w, s.h, dpal, colours, uint32_t(bits), method, 1);
            e.valuesKnown = true;
            e.values.assign(idx.begin(), idx.end());
            return e;
        }
        e.paletteKnown = true;
        e.palette = dpal;
        e.countKnown = true;
        e.count = colours;
        dither(dpal, colours);
        return e;
    }
    if (std::find(std::begin(kComputed), std::end(kComputed), kind) == std::end(kComputed)) {
        e.rc = -13;
        return e;
    }
    // Optimised (no static colours here), around the fixed entries of a
    // template when one is given.
    std::vector<bool> isFree(colours, true);
    // The two low bits of the fourth byte decide, and 2 means free, so 6 is free as well. Entries
    // with 1 or 3 are fixed yet still left out of the matching.
    if (!given.empty())
        for (uint32_t i = 0; i < colours; ++i) isFree[i] = (given[i].rgbReserved & 3) == 2;
    uint32_t freeCount = 0;
    bool contiguous = true;
    for (uint32_t i = 0; i < colours; ++i) {
        if (!isFree[i]) continue;
        // The index i - 1 is valid, because freeCount above 0 means an earlier entry was seen.
        // contiguous ends up true when the free entries form a single run.
        if (freeCount && !isFree[i - 1]) contiguous = false;
        ++freeCount;
    }
    if (!freeCount) contiguous = false;
    e.freeEntries = isFree;
    if (!given.empty()) e.templ = given;
    if (!freeCount) {
        // Every entry fixed: the template itself, dithered onto.
        e.paletteKnown = true;
        e.palette.assign(given.begin(), given.begin() + colours);
        e.countKnown = true;
        e.count = colours;
        dither(e.palette, colours);
        return e;
    }
    std::vector<RGBQUAD> exact;
    bool isExact = false;
    if (s.bits <= 8 && s.palette.size() > freeCount &&
        std::any_of(s.px.begin(), s.px.end(), [&](uint64_t v) { return v >= s.palette.size(); })) {
        // Codes past the palette have no colour of their own to count: the
        // palette may be exact or not, and the ditherer's refusal of a
        // method past 8 may come or not.
        e.note = "codes past the palette";
        e.rcAny = method > 8;
        return e;
    }
    // A source palette that fits is taken over as it stands, with its order, duplicates and unused
    // entries, and the pixels are not counted. Otherwise the distinct colours of the pixels are
    // taken and, if they fit, sorted.
    if (s.bits <= 8 && s.palette.size() <= freeCount) {
        exact = s.palette;
        isExact = true;
    } else {
        exact = DistinctColours(s);
        if (exact.size() <= freeCount) {
            isExact = true;
            std::stable_sort(exact.begin(), exact.end(), RgbLess);
        }
    }
    if (isExact) {
        // The exact colours fill the free entries in order; free entries
        // beyond them are black.
        std::vector<RGBQUAD> pal(colours);
        for (uint32_t i = 0, j = 0; i < colours; ++i)
            pal[i] = isFree[i] ? (j < exact.size() ? exact[j++] : Rgb(0, 0, 0)) : given[i];
        e.palette = pal;
        // The count drops by the free entries left over, unless a fixed
        // entry lies past the new count.
        uint32_t count = colours - (freeCount - uint32_t(exact.size()));
        for (uint32_t i = count; i < colours; ++i)
            if (!isFree[i]) count = colours;
        e.countKnown = true;
        e.count = count;
        e.paletteTrimmed = true;
        if (contiguous) {
            // Lines go without the ditherer.
            e.coloursKnown = true;
            // Colours and not indices are expected, since equal entries in the palette leave more
            // than one right index.
            e.colours = src;
        } else if (method > 8) {
            e.rc = -13;
        } else {
            e.modelWithOwnPalette = true;
        }
        return e;
    }
    if (method > 8) {
        e.rc = -13;
        return e;
    }
    e.countKnown = true;
    e.count = colours;
    // The quantised palette is not predicted here. What can be checked is that the pixels were
    // dithered onto the palette the result holds, and that is asked for with 0x200 or with
    // scattered free entries.
    if ((kind & 0x200) || !contiguous) e.modelWithOwnPalette = true;
    return e;
}

// Draws a call that fits the target depth, asks ModelDepth what must come out, runs it by all four
// roads, compares the roads with one another and only then road 1 with the model. Half of the
// successful cases run once more and are cut short.
void CheckDepth(const Source& s, Rng& r) {
    DepthCall c;
    static const int32_t kTargets[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64, 8, 4, 1, 24};
    c.bits = kTargets[r(sizeof kTargets / sizeof kTargets[0])];
    static const int32_t kRefused[] = {0, 9, 10, 11, 13, 15, 17, 33, 65, -1};
    if (r.coin(40)) c.bits = kRefused[r(10)];
    c.colours = 0;
    c.flags = 0;
    const uint32_t full = c.bits >= 1 && c.bits <= 8 ? 1u << c.bits : 0;
    if (c.bits > 8) {
        static const uint32_t kOrders[] = {0, 0x4, 0x80, 0x84, 0x800, 0x804, 0x880, 0x884};
        // The first five choices are the ones the switch in ModelDepth accepts. One draw in ten
        // takes from all eight, and the last three are refused.
        c.flags = kOrders[r(r.coin(10) ? 8 : 5)];
        c.flags |= r(3) << 16;
    } else if (full) {
        const uint32_t choice = r(12);
        uint32_t method = r(9);
        // Methods 9 to 11 do not exist. Where the ditherer runs they are refused, but an exact
        // palette with one run of free entries does without it and must still succeed.
        if (r.coin(30)) method = 9 + r(3);
        if (choice < 3) {
            static const uint32_t kFixed[] = {1, 0x41, 0x40};
            c.flags = kFixed[choice];
            if (r.coin(4)) c.colours = 1 + r(full);
        } else if (choice < 7 && r.coin(4)) {
            // A logical palette: given (0x100, 0x120, or 0x10 with the
            // handle), or a template of an optimised one; entries with every
            // flag, and fewer than asked for at times.
            static const uint32_t kKinds[] = {0x100, 0x120, 0x10, 0x0, 0x200};
            c.flags = kKinds[r(5)];
            const uint32_t n = r.coin(3) ? 1 + r(256) : full;
            c.colours = r.coin() ? 0 : 1 + r(full);
            static const BYTE kFlags[] = {0, 0, 0, PC_RESERVED, PC_EXPLICIT, PC_NOCOLLAPSE, 8};
            for (uint32_t i = 0; i < n; ++i) {
                PALETTEENTRY e{BYTE(r(256)), BYTE(r(256)), BYTE(r(256)), kFlags[r(7)]};
                // An explicit entry holds a system palette index in its low word, that is in peRed
                // and peGreen, so the number is kept small.
                if (e.peFlags == PC_EXPLICIT) e.peRed = BYTE(r(40)), e.peGreen = 0;
                c.logical.push_back(e);
            }
            // The index stays below both the number of entries and the count asked for, so that
            // the usable entry is in the part that is imported.
            c.logical[r(std::min(n, c.colours ? c.colours : full))].peFlags = 0;  // one usable entry at least
            if (r.coin(20)) c.palette.push_back(RandomColour(r));                 // both: refused
        } else if (choice < 7) {
            c.flags = r.coin() ? 0x10 : 0x30;
            const uint32_t n = r.coin(3) ? 1 + r(full) : full;
            c.colours = n == full && r.coin() ? 0 : n;
            const uint32_t how = r(3);
            const std::vector<RGBQUAD> fixed = FixedPalette(c.bits);
            for (uint32_t i = 0; i < n; ++i) {
                RGBQUAD q = how == 1 ? fixed[i] : RandomColour(r);
                if (how == 2 && r.coin(5)) q.rgbReserved = uint8_t(1 + r(3));
                c.palette.push_back(q);
            }
            if (how == 2) c.palette[r(n)].rgbReserved = 0;  // one usable entry at least
            c.threadTable = how != 2 && (c.flags & 0x20) && r.coin();
        } else {
            c.flags = kComputed[r(8)] & ~uint32_t(0x8);  // static colours: see main
            // A flag outside the mask of ModelDepth, so it must have no effect.
            if (r.coin(4)) c.flags |= 0x400;
            if (r.coin(4)) c.colours = 1 + r(full);
            if (r.coin(3)) {
                // A template: free entries (fourth byte 2) around fixed ones.
                const uint32_t n = c.colours ? c.colours : full;
                const uint32_t how = r(4);
                const uint32_t runFrom = r(n), runTo = runFrom + r(n - runFrom + 1);
                for (uint32_t i = 0; i < n; ++i) {
                    // Four layouts: one run, which may be empty, scattered entries, everything
                    // from some index on, and none free. Between them they reach the contiguous,
                    // scattered and wholly fixed branches of ModelDepth.
                    const bool free = how == 0   ? (i >= runFrom && i < runTo)
                                      : how == 1 ? r.coin()
                                      : how == 2 ? i >= runFrom
                                                 : false;
                    RGBQUAD q = RandomColour(r);
                    // Free entries get 2 or 6, fixed ones 0, 1 or 3, so the test has to go by the
                    // two low bits and not by the whole byte.
                    q.rgbReserved = free ? (r.coin(4) ? 6 : 2) : (r.coin(4) ? uint8_t(1 + 2 * r(2)) : 0);
                    c.palette.push_back(q);
                }
                while (c.palette.size() < full && r.coin()) c.palette.push_back(RandomColour(r));
            }
        }
        if (r.coin(8)) c.flags |= r.coin() ? 0x4 : 0x80;  // ignored below 9 bits
        c.flags |= method << 16;
    }
    char detail[160];
    snprintf(detail, sizeof detail, " depth %d flags 0x%X colours %u pal %u%s%s", c.bits, c.flags, c.colours,
             unsigned(c.palette.size()),
             c.logical.empty() ? "" : (" logical " + Num(int64_t(c.logical.size()))).c_str(),
             c.threadTable ? " thread table" : "");
    // Added before the first check so that a report names the call as well as the source. The
    // length leaves room for the terminating zero.
    strncat(g_case, detail, sizeof g_case - strlen(g_case) - 1);

    const Expect e = ModelDepth(s, c);
    if (g_verbose) {
        std::string freeMap;
        for (bool f : e.freeEntries) freeMap += f ? 'F' : '.';
        printf("model: rc %d values %d colours %d palette %d/%d count %d/%u at least %u own %d note %s free %s\n", e.rc,
               e.valuesKnown, e.coloursKnown, e.paletteKnown, e.paletteTrimmed, e.countKnown, e.count, 0u,
               e.modelWithOwnPalette, e.note.c_str(), freeMap.c_str());
    }
    Result roads[4];
    std::vector<RGBQUAD> paletteAfter[4];
    std::vector<int32_t> reports;
    for (int road = 0; road < 4; ++road)
        roads[road] = Road(s, c, road, &paletteAfter[road], Cut(), road == 1 ? &reports : nullptr);
    for (int road = 0; road < 4; ++road)
        if (roads[road].rc != (e.rcAny ? roads[0].rc : e.rc)) {
            Bad("status", "road " + Num(road) + " gave " + Num(roads[road].rc) + ", model " + Num(e.rc));
            // With a wrong status there is no result worth comparing, and the later checks would
            // only repeat the same fault.
            return;
        }
    if (roads[0].rc != 1) return;
    // The roads agree.
    const Result& a = roads[1];
    // The counts are compared ahead of the palettes, and || stops at the first difference, so
    // memcmp runs on palettes of equal length.
    for (int road : {0, 3})
        if (roads[road].lines != a.lines || roads[road].colours != a.colours || roads[road].bits != a.bits ||
            roads[road].order != a.order ||
            (roads[road].palette.size() && memcmp(roads[road].palette.data(), a.palette.data(), a.palette.size() * 4)))
            Bad("roads differ", "road " + Num(road) + " against road 1");
    if (roads[2].lines != a.lines) Bad("callback lines differ from stored lines");
    if (reports != Reports(uint32_t(s.h)))
        Bad("status reports", Num(int64_t(reports.size())) + " reports, the last " +
                                  (reports.empty() ? std::string("none") : Num(reports.back())));
    // Cut short: stopped by the line callback or the status callback, or an
    // allocation failing; a stop returns its value, and every failure leaves
    // the source as it was (Road checks it) and no destination.
    if (r.coin(2)) {
        Cut cut;
        const int what = int(r(3));
        // The line and the report are drawn from those that really occur in a full run, so the
        // stop is certain to be reached and its value, 7 or 5, can be demanded.
        if (what == 0) cut.stopLine = int32_t(r(uint32_t(s.h)));
        if (what == 1) cut.stopReport = int32_t(r(uint32_t(Reports(uint32_t(s.h)).size())));
        if (what == 2) {
            // The failing allocation may lie beyond the last one the call makes, and then the call
            // succeeds. That is why the checks allow both outcomes.
            cut.seamKind = int32_t(r(4));
            cut.seamNth = 1 + int32_t(r(12));
        }
        const int road = r.coin() ? 0 : 1;
        std::vector<RGBQUAD> after;
        const Result got = Road(s, c, road, &after, cut);
        char m[120];
        snprintf(m, sizeof m, "road %d line %d report %d seam %d/%d gave %d", road, cut.stopLine, cut.stopReport,
                 cut.seamKind, cut.seamNth, got.rc);
        if (what == 0 && got.rc != 7) Bad("line stop", m);
        if (what == 1 && got.rc != 5) Bad("status stop", m);
        // A colour count that fails for want of memory hands the palette to
        // the quantiser: computed palettes may then differ.
        const uint32_t kind = c.flags & ~uint32_t(0x84) & 0x3FF;
        const bool computed =
            c.bits <= 8 && std::find(std::begin(kComputed), std::end(kComputed), kind) != std::end(kComputed);
        if (what == 2 && got.rc == 1 && !computed &&
            (got.lines != a.lines || got.colours != a.colours ||
             (a.palette.size() && memcmp(got.palette.data(), a.palette.data(), a.palette.size() * 4)))) {
            Bad("result under a failing allocation that succeeded", m);
            if (g_verbose)
                for (size_t y = 0; y < a.lines.size() && y < got.lines.size(); ++y)
                    if (a.lines[y] != got.lines[y]) {
                        for (size_t x = 0; x < a.lines[y].size(); ++x)
                            if (a.lines[y][x] != got.lines[y][x])
                                printf("  line %u byte %u: %02X, with the failure %02X\n", unsigned(y), unsigned(x),
                                       a.lines[y][x], got.lines[y][x]);
                        break;
                    }
        }
        // No callback stops this run, so a status above 1 has no source: it is either success or
        // one of the failure codes.
        if (what == 2 && got.rc > 1) Bad("failing allocation status", m);
    }
    for (int road = 0; road < 4; ++road)
        if (paletteAfter[road].size() != paletteAfter[0].size() ||
            (!paletteAfter[0].empty() &&
             memcmp(paletteAfter[road].data(), paletteAfter[0].data(), paletteAfter[0].size() * 4)))
            Bad("written-back palette differs", Num(road));
    if (g_verbose) {
        for (size_t i = 0; i < a.palette.size(); ++i)
            printf("  entry %u: %02X%02X%02X/%X  template %02X%02X%02X/%X\n", unsigned(i), a.palette[i].rgbRed,
                   a.palette[i].rgbGreen, a.palette[i].rgbBlue, a.palette[i].rgbReserved,
                   i < c.palette.size() ? c.palette[i].rgbRed : 0, i < c.palette.size() ? c.palette[i].rgbGreen : 0,
                   i < c.palette.size() ? c.palette[i].rgbBlue : 0,
                   i < c.palette.size() ? c.palette[i].rgbReserved : 0);
    }
    // Against the model.
    if (!e.templ.empty()) {
        // A computed palette replaces the free entries of a template and must leave the fixed ones
        // alone. The new colours are also written back to the caller's array. Three bytes are
        // compared, since the fourth holds the flags. A logical palette has no such array, and
        // that part is skipped.
        for (size_t i = 0; i < e.freeEntries.size() && i < a.palette.size(); ++i) {
            if (e.freeEntries[i] && !c.palette.empty() && memcmp(&paletteAfter[1][i], &a.palette[i], 3)) {
                Bad("free entry not written back", Num(int64_t(i)));
                break;
            }
            if (!e.freeEntries[i] && !SameRgb(a.palette[i], e.templ[i])) {
                Bad("fixed template entry moved", Num(int64_t(i)));
                break;
            }
        }
    }
    if (a.bits != c.bits) Bad("bits", Num(a.bits));
    if (a.orientation != s.orientation || a.xres != s.xres || a.yres != s.yres) Bad("attributes not copied");
    if (c.bits > 8 && a.order != e.order) Bad("order", Num(a.order) + " model " + Num(e.order));
    if (e.countKnown && a.colours != e.count) Bad("colour count", Num(a.colours) + " model " + Num(e.count));
    // The palette of an exact result may be shorter than the model's, so as many entries as the
    // result holds are compared; the count itself was checked above.
    if (e.paletteTrimmed) {
        if (a.colours > e.palette.size())
            Bad("trimmed colour count", Num(a.colours));
        else
            for (size_t i = 0; i < a.colours; ++i)
                if (!SameRgb(a.palette[i], e.palette[i])) {
                    Bad("palette entry", Num(int64_t(i)));
                    break;
                }
    } else if (e.paletteKnown) {
        if (a.palette.size() != e.palette.size())
            Bad("palette size", Num(int64_t(a.palette.size())));
        else
            for (size_t i = 0; i < e.palette.size(); ++i)
                if (!SameRgb(a.palette[i], e.palette[i])) {
                    Bad("palette entry", Num(int64_t(i)));
                    break;
                }
    }
    const size_t n = s.px.size();
    // Holds whatever palette was chosen and needs no model, so it also covers the cases the model
    // knows nothing about.
    if (c.bits <= 8)
        for (size_t i = 0; i < n; ++i)
            if (a.image.px[i] >= a.colours) {
                Bad("index past the colour count",
                    "pixel " + Num(int64_t(i)) + " index " + Num(int64_t(a.image.px[i])));
                break;
            }
    if (e.valuesKnown) {
        for (size_t i = 0; i < n; ++i)
            if (a.image.px[i] != e.values[i]) {
                char m[160];
                snprintf(m, sizeof m, "pixel %u (x %u y %u) source 0x%llX gave 0x%llX, model 0x%llX", unsigned(i),
                         unsigned(i % s.w), unsigned(i / s.w), (unsigned long long)s.px[i],
                         (unsigned long long)a.image.px[i], (unsigned long long)e.values[i]);
                Bad("value", m);
                break;
            }
    }
    if (e.coloursKnown) {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t idx = a.image.px[i];
            // A code past the source's palette takes the entry nearest to black.
            const bool past = s.bits <= 8 && s.px[i] >= s.palette.size();
            // NearestEntry is held at 0 from below so that an answer of none cannot become a wild
            // index.
            const RGBQUAD want =
                past ? a.palette[size_t(std::max(0, model::NearestEntry(a.palette.data(), a.colours, 0, 0, 0)))]
                     : e.colours[i];
            if (idx >= a.palette.size() || !SameRgb(a.palette[size_t(idx)], want)) {
                char m[160];
                snprintf(m, sizeof m, "pixel %u source 0x%llX index %u", unsigned(i), (unsigned long long)s.px[i],
                         unsigned(idx));
                Bad("colour", m);
                break;
            }
        }
    }
    if (e.modelWithOwnPalette) {
        std::vector<RGBQUAD> src(n);
        for (size_t i = 0; i < n; ++i) src[i] = DitherColour(s, s.px[i]);
        // The kind is worked out again from the palette the result holds, since a computed palette
        // can happen to equal a fixed one and is then sliced.
        const int32_t k = MatchKind(a.palette, a.colours);
        if (k >= 0) {
            const std::vector<uint32_t> idx =
                Dither(src, s.w, s.h, a.palette, a.colours, uint32_t(c.bits), e.method, k);
            for (size_t i = 0; i < n; ++i)
                if (a.image.px[i] != idx[i]) {
                    Bad("dithered onto the optimised palette", "pixel " + Num(int64_t(i)) + " gave " +
                                                                   Num(int64_t(a.image.px[i])) + " model " +
                                                                   Num(int64_t(idx[i])));
                    break;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Gray conversion
// ---------------------------------------------------------------------------
void CheckGray(const Source& s, Rng& r) {
    // The first six are the depths that exist, and one draw in ten takes from all nine: 10 and 7
    // must give -13, and 24, being above 16, -27.
    static const int32_t kBits[] = {8, 12, 16, 8, 12, 16, 10, 24, 7};
    const int32_t bits = kBits[r(r.coin(10) ? 9 : 6)];
    strncat(g_case, (" gray " + Num(bits)).c_str(), sizeof g_case - strlen(g_case) - 1);
    TestBitmap b;
    if (Make(b.get(), s) != 1) {
        Bad("source not made");
        return;
    }
    const int32_t want = bits > 16 ? -27 : (bits != 8 && bits != 12 && bits != 16) ? -13 : 1;
    // Cut short first, on a bitmap of its own: a status callback that stops
    // at a report, or an allocation that fails. A stop returns its value, a
    // failure -1; either leaves the bitmap as it was, and a success under a
    // failing allocation is the same success.
    const bool nothingToDo = IsGraySource(s) && s.bits == bits && WholeWindow(s) && s.lut.empty();
    model::Image cutResult;
    int32_t cutRc = 0;
    // Cuts are made on calls that would otherwise succeed, so that a refusal is not mistaken for
    // the effect of the cut.
    const int cut = want == 1 && r.coin(3) ? 1 + int(r(2)) : 0;
    if (cut) {
        TestBitmap t;
        if (Make(t.get(), s) != 1) {
            Bad("source not made");
            return;
        }
        StatusStop status;
        status.stopAt = int32_t(r(uint32_t(Reports(uint32_t(s.h)).size())));
        StatusCallback oldCb = nullptr;
        void* oldUser = nullptr;
        if (cut == 1) SetStatusCallback(&StatusStop::Report, &status, &oldCb, &oldUser);
        const int32_t kind = int32_t(r(4)), nth = 1 + int32_t(r(8));
        // As in Road, armed just before the call and reset just after it, so the failure cannot
        // reach the making of the bitmap or the reading back.
        if (cut == 2) KernelSeamFailNth(SeamKind(kind), nth);
        cutRc = ConvertToGrayscale(t.get(), bits);
        KernelSeamReset();
        if (cut == 1) SetStatusCallback(oldCb, oldUser, nullptr, nullptr);
        char m[96];
        snprintf(m, sizeof m, "cut %d report %d seam %d/%d gave %d", cut, status.stopAt, kind, nth, cutRc);
        // With nothing to do the reports stop nothing.
        if (cut == 1 && cutRc != (nothingToDo ? 1 : 5)) Bad("gray status stop", m);
        if (cutRc != 1 && (t->bitsPerPixel != s.bits || model::Read(t.get()).px != s.px))
            Bad("gray cut short changed the source", m);
        if (cut == 2 && cutRc > 1) Bad("gray failing allocation status", m);
        // Kept for the end: if the call got through in spite of the failing allocation, its pixels
        // must equal those of the undisturbed run.
        if (cutRc == 1) cutResult = model::Read(t.get());
    }
    StatusStop status;
    StatusCallback oldCb = nullptr;
    void* oldUser = nullptr;
    SetStatusCallback(&StatusStop::Report, &status, &oldCb, &oldUser);
    const int32_t rc = ConvertToGrayscale(b.get(), bits);
    SetStatusCallback(oldCb, oldUser, nullptr, nullptr);
    // A bitmap that already has the wanted form still reports its start and end, 0 and 100, with
    // nothing between.
    if (rc == 1 && status.seen != (nothingToDo ? std::vector<int32_t>{0, 100} : Reports(uint32_t(s.h))))
        Bad("gray status reports", Num(int64_t(status.seen.size())) + " reports");
    if (rc != want) {
        Bad("gray status", Num(rc) + " model " + Num(want));
        return;
    }
    if (rc != 1) {
        if (model::Read(b.get()).px != s.px) Bad("refused gray changed the source");
        return;
    }
    const bool nothing = nothingToDo;
    // Holds the expected samples of whichever target depth was drawn, 12 and 16 bits as well as 8.
    std::vector<uint64_t> want8;
    for (uint64_t v : s.px) {
        uint64_t o;
        if (nothing) {
            o = v;
        } else if (IsGraySource(s) && !s.lut.empty()) {
            const Window w = BitWindow(uint32_t(s.bits), s.bits, s.low, s.high);
            const uint32_t g = Gray(s.Lut(uint32_t(v >> w.shift) & w.mask));
            o = bits == 8 ? g : bits == 16 ? g * 257 : s.bits == 12 ? g * 16 + g / 17 : g * 4095 / 255;
        } else if (IsGraySource(s)) {
            // Unlike ConvertPixel, this operation stretches a window from 12 to 12 bits too: the
            // largest sample of a 4-bit window, 15, becomes 15 x 4095 / 15 = 4095.
            const Window w = BitWindow(uint32_t(s.bits), bits, s.low, s.high);
            const uint32_t x = uint32_t(v >> w.shift) & w.mask;
            if (bits == 8)
                o = w.mask < 255 ? x * 255 / w.mask : x;
            else if (bits == 16)
                o = uint64_t(x) * 65535 / w.mask;
            else if (s.bits == 12)
                o = uint64_t(x) * 4095 / w.mask;
            else
                o = w.mask < 4095 ? uint64_t(x) * 4095 / w.mask : x;
        } else if (s.bits >= 48) {
            uint32_t c[3];
            Channels(s, v, c);
            // Gray is worked out from the 16-bit channels and then cut, which keeps low bits that
            // weighing 8-bit channels would lose.
            const uint32_t g16 = Gray(c[0], c[1], c[2]);
            o = bits == 16 ? g16 : bits == 12 ? g16 >> 4 : g16 >> 8;
        } else {
            // All other sources go through 8-bit gray, and 5-5-5 is no exception: white gives 4095
            // at 12 bits here and 4080 in ConvertPixel.
            const uint32_t g = Gray(DitherColour(s, v));
            o = bits == 8 ? g : bits == 12 ? g * 16 + g / 17 : g * 257;
        }
        want8.push_back(o);
    }
    if (b->bitsPerPixel != bits) Bad("gray bits", Num(b->bitsPerPixel));
    if (b->orientation != s.orientation || b->xResolution != s.xres || b->yResolution != s.yres) Bad("gray attributes");
    // An 8-bit result is a palette bitmap, so it needs the full ramp with entry i equal to gray i.
    // The deeper ones have no palette and are marked by their colour order.
    if (bits == 8) {
        if (b->colors != 256)
            Bad("gray ramp count", Num(b->colors));
        else {
            std::vector<RGBQUAD> p(256);
            GetBitmapPaletteEntries(b.get(), 0, 256, p.data());
            for (uint32_t i = 0; i < 256; ++i)
                if (!SameRgb(p[i], Rgb(i, i, i))) {
                    Bad("gray ramp", Num(i));
                    break;
                }
        }
    } else if (b->colorOrder != CO_GRAY) {
        Bad("gray order", Num(b->colorOrder));
    }
    const model::Image got = model::Read(b.get());
    if (cutRc == 1 && !(cutResult == got)) Bad("gray result under a failing allocation differs");
    for (size_t i = 0; i < want8.size(); ++i)
        if (got.px[i] != want8[i]) {
            char m[120];
            snprintf(m, sizeof m, "pixel %u source 0x%llX gave 0x%llX, model 0x%llX", unsigned(i),
                     (unsigned long long)s.px[i], (unsigned long long)got.px[i], (unsigned long long)want8[i]);
            Bad("gray value", m);
            break;
        }
}

// ---------------------------------------------------------------------------
// Optimiser, histogram and colour count
// ---------------------------------------------------------------------------
uint32_t Key(const RGBQUAD& q) {
    // The top five bits of each channel with red highest, the same layout as the cells in Dither
    // and in the inverse colour table. The colour (255, 0, 8) has the key 31 x 1024 + 1 = 31745.
    return (uint32_t(q.rgbRed) >> 3) << 10 | (uint32_t(q.rgbGreen) >> 3) << 5 | (q.rgbBlue >> 3);
}

// The histogram key of a pixel: 16-bit channels by their top five bits.
uint32_t HistogramKey(const Source& s, uint64_t v) {
    if (s.bits >= 48 && !IsGraySource(s)) {
        uint32_t c[3];
        Channels(s, v, c);
        return (c[0] >> 11) << 10 | (c[1] >> 11) << 5 | (c[2] >> 11);
    }
    if (s.bits == 16 && s.order == CO_ORDER5) {
        uint32_t c[3];
        Fields555(v, CO_BGR, c);
        return Key(Rgb(c[0], c[1], c[2]));
    }
    return Key(CountColour(s, v));
}

// Checks the optimiser in three steps on one bitmap: the histogram with its colour list, the
// colour count, and the finished palette with its table. The last step reads the table by the same
// keys the first one counts by.
void CheckOptimiser(const Source& s, Rng& r) {
    if (s.bits <= 8 && std::any_of(s.px.begin(), s.px.end(), [&](uint64_t v) { return v >= s.palette.size(); }))
        return;  // codes past the palette: what they count as is not modelled
    const uint32_t n = r.coin(3) ? 1 + r(256) : 1 + r(16);
    const uint32_t option = r.coin(4) ? 1 : 0;
    const bool wantTable = r.coin();
    strncat(g_case, (" optimise " + Num(n) + (wantTable ? " table" : "")).c_str(), sizeof g_case - strlen(g_case) - 1);
    TestBitmap b;
    if (Make(b.get(), s) != 1) {
        Bad("source not made");
        return;
    }
    // The histogram of the pixels, and the colour list in first-seen order.
    {
        QuantizerContext q;
        std::vector<RGBQUAD> pal(n);
        uint32_t* table = nullptr;
        if (InitQuantizer(&q, pal.data(), n, nullptr, 0) != 1) {
            Bad("InitQuantizer");
            return;
        }
        const int32_t rc = AddBitmapToHistogram(&q, b.get());
        if (rc != 1) Bad("AddBitmapToHistogram", Num(rc));
        std::vector<uint32_t> counts(32768, 0), list;
        for (uint64_t v : s.px) {
            const uint32_t k = HistogramKey(s, v);
            if (!counts[k]) list.push_back(k);
            // A cell about to pass 32768 halves all counts first, rounding up: 32768 becomes 16384
            // and then 16385. Rounding up keeps a count of 1 at 1, so a colour once seen does not
            // enter the list again.
            if (counts[k] == 32768)
                for (auto& x : counts) x = (x + 1) >> 1;
            ++counts[k];
        }
        if (memcmp(q.histogram, counts.data(), 32768 * 4)) {
            uint32_t at = 0;
            while (q.histogram[at] == counts[at]) ++at;
            Bad("histogram", "key " + Num(at) + " count " + Num(q.histogram[at]) + " model " + Num(counts[at]));
        } else if (q.current->count != list.size() || memcmp(q.colorList, list.data(), list.size() * 4)) {
            Bad("colour list", Num(q.current->count) + " model " + Num(int64_t(list.size())));
        }
        FreeQuantizer(&q, 1);
        (void)table;
    }
    // The colour count.
    {
        const std::vector<RGBQUAD> distinct = DistinctColours(s, true);
        // Half the caps are at or just above the true number of colours, the others anywhere from
        // 1 to two above it, so both the full count and the overflow come up.
        const uint32_t cap = r.coin() ? uint32_t(distinct.size()) + r(3) : 1 + r(uint32_t(distinct.size()) + 2);
        uint32_t count = cap;
        std::vector<RGBQUAD> found(cap + 1);
        const int32_t rc = CountBitmapColors(b.get(), &count, found.data());
        if (rc != 1) {
            Bad("CountBitmapColors", Num(rc));
        } else if (s.bits > 8 || s.palette.size() == s.palette.size()) {
            // count goes in as the limit and comes out as the number found. When there are more
            // colours than the limit, cap + 1 says so, without giving the real number.
            const uint32_t want = distinct.size() > cap ? cap + 1 : uint32_t(distinct.size());
            if (count != want) {
                Bad("colour count", Num(count) + " model " + Num(want) + " cap " + Num(cap));
            } else {
                for (uint32_t i = 0; i < std::min(count, cap); ++i)
                    if (!SameRgb(found[i], distinct[i])) {
                        Bad("counted colour", Num(i));
                        break;
                    }
            }
        }
    }
    // The optimised palette.
    std::vector<RGBQUAD> pal(256, RGBQUAD{9, 9, 9, 9});
    // Starting values that a correct call does not leave behind: the flag must become 0 or 1, so
    // an untouched 7 shows up below.
    uint32_t colours = n, exact = 7;
    uint32_t* table = nullptr;
    const int32_t rc =
        CreateOptimizedPalette(b.get(), pal.data(), &colours, wantTable ? &table : nullptr, &exact, option);
    if (rc != 1) {
        Bad("CreateOptimizedPalette", Num(rc));
        return;
    }
    std::vector<RGBQUAD> distinct = DistinctColours(s);
    // The same two exact cases as in ModelDepth: the bitmap's own palette unsorted, or the
    // distinct colours sorted. Both report flag 0 and make no table, even when one was asked for.
    if (s.bits <= 8 && s.palette.size() <= n) {
        if (exact != 0 || colours != s.palette.size() || table)
            Bad("own palette not exact");
        else if (memcmp(pal.data(), s.palette.data(), colours * 4))
            Bad("own palette differs");
    } else if (distinct.size() <= n) {
        std::stable_sort(distinct.begin(), distinct.end(), RgbLess);
        if (exact != 0 || colours != distinct.size() || table)
            Bad("exact palette", "flag " + Num(exact) + " colours " + Num(colours));
        else
            for (uint32_t i = 0; i < colours; ++i)
                if (!SameRgb(pal[i], distinct[i])) {
                    Bad("exact palette entry", Num(i));
                    break;
                }
    } else {
        if (exact != 1 || colours != n) Bad("quantised", "flag " + Num(exact) + " colours " + Num(colours));
        // Sorted by red, green, blue; each pixel's colour cell holds its entry + 1.
        std::set<uint32_t> keys;
        for (uint64_t v : s.px) keys.insert(HistogramKey(s, v));
        // Entries are made from histogram cells, and several colours can share a cell. Twenty
        // colours in 9 cells with n = 16 give 9 entries, and the 7 left over must be black.
        const uint32_t boxes = std::min<uint32_t>(n, uint32_t(keys.size()));
        for (uint32_t i = 1; i < boxes; ++i)
            if (RgbLess(pal[i], pal[i - 1])) {
                Bad("quantised palette not sorted", Num(i));
                break;
            }
        for (uint32_t i = boxes; i < n; ++i)
            if (!SameRgb(pal[i], Rgb(0, 0, 0))) {
                Bad("unused entry not black", Num(i));
                break;
            }
        if (wantTable) {
            if (!table) {
                Bad("no table");
            } else {
                bool cellsOk = true;
                for (uint32_t k : keys)
                    if (table[k] < 1 || table[k] > boxes) {
                        Bad("table cell", "key " + Num(k) + " holds " + Num(table[k]));
                        cellsOk = false;
                        break;
                    }
                // Each entry is the rounded mean of the 8-bit colours of the
                // pixels whose cells point at it (no count here reaches the
                // halving).
                std::vector<std::array<uint64_t, 4>> sum(boxes, {0, 0, 0, 0});
                for (size_t i = 0; cellsOk && i < s.px.size(); ++i) {
                    const RGBQUAD q = CountColour(s, s.px[i]);
                    auto& t = sum[table[HistogramKey(s, s.px[i])] - 1];
                    t[0] += q.rgbRed, t[1] += q.rgbGreen, t[2] += q.rgbBlue, t[3] += 1;
                }
                for (uint32_t i = 0; cellsOk && i < boxes; ++i) {
                    const uint64_t w = sum[i][3];
                    // An entry no pixel points at has no mean to compare with, and the division
                    // below would be by zero.
                    if (!w) continue;
                    // Adding half the divisor rounds to nearest: a sum of 25 over 10 pixels gives
                    // (25 + 5) / 10 = 3.
                    const RGBQUAD want = Rgb(uint32_t((sum[i][0] + w / 2) / w), uint32_t((sum[i][1] + w / 2) / w),
                                             uint32_t((sum[i][2] + w / 2) / w));
                    if (!SameRgb(pal[i], want)) {
                        Bad("quantised entry not the mean of its pixels", Num(i));
                        break;
                    }
                }
            }
        }
    }
    // The table belongs to the caller. It is freed whatever the checks found, so that a reported
    // fault does not count as a leak too.
    if (table) FreeInverseColorTable(table);
}

// ---------------------------------------------------------------------------
// Fill of a line
// ---------------------------------------------------------------------------
void CheckFill(const Source& s, Rng& r) {
    TestBitmap b;
    if (Make(b.get(), s) != 1) {
        Bad("source not made");
        return;
    }
    const bool index = s.bits <= 8 && r.coin();
    const uint32_t rgbValue = r(1u << 24);
    // The form is in the top byte: KC_INDEX marks a palette index, zero a plain red, green, blue
    // value with red lowest. The index goes up to 255 even at small depths; its low bits count, so
    // 0xAB on a 4-bit bitmap means 0xB.
    const KernelColor colour = index ? (uint32_t(KC_INDEX) << 24 | r(256)) : rgbValue;
    // The count may exceed the bitmap's width by up to 9, as the fill goes by the count it is
    // given and not by the record.
    const uint32_t count = r.coin(4) ? 1 + r(3) : 1 + r(uint32_t(s.w) + 9);
    char detail[80];
    snprintf(detail, sizeof detail, " fill 0x%08X x %u", colour, count);
    strncat(g_case, detail, sizeof g_case - strlen(g_case) - 1);
    if (IsGraySource(s) && !s.lut.empty()) return;  // a table's colours: not modelled here
    // Bits rounded up to whole bytes: three 12-bit pixels are 36 bits and take 5 bytes. The 24
    // bytes after them are there to catch writing too far.
    const size_t bytes = (size_t(count) * size_t(s.bits) + 7) / 8;
    std::vector<uint8_t> buf(bytes + 24, 0xA5);
    if (FillLineWithColor(b.get(), colour, buf.data(), count) != 1) {
        Bad("fill status");
        return;
    }
    const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    uint64_t want;
    if (s.bits <= 8) {
        // The operating system's nearest-palette-index lookup, on a logical
        // palette of the record's entries.
        std::vector<uint8_t> block(sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY));
        LOGPALETTE* lp = reinterpret_cast<LOGPALETTE*>(block.data());
        lp->palVersion = 0x300;
        lp->palNumEntries = WORD(s.palette.size());
        for (size_t i = 0; i < s.palette.size(); ++i)
            lp->palPalEntry[i] = PALETTEENTRY{s.palette[i].rgbRed, s.palette[i].rgbGreen, s.palette[i].rgbBlue, 0};
        HPALETTE hp = CreatePalette(lp);
        // The expected entry comes from GDI and not from model::NearestEntry, so the rule for ties
        // and distances is the system's own. If no palette could be made, or no entry was found,
        // entry 0 is expected.
        const UINT os = hp ? GetNearestPaletteIndex(hp, RGB(red, green, blue)) : 0;
        if (hp) DeleteObject(hp);
        want = index ? (colour & ((1u << s.bits) - 1)) : uint64_t(os == CLR_INVALID ? 0 : os);
    } else if (IsGraySource(s)) {
        const Window w = BitWindow(uint32_t(s.bits), s.bits, s.low, s.high);
        const uint32_t level = Gray(red, green, blue) * 257;
        // The level is made 16 bits wide, and its top bits fill the window. Pure red is gray 64,
        // or 0x4040; a window on bits 4 to 11 takes 0x40 and stores 0x400. Bits outside the window
        // stay 0.
        want = (uint64_t(level >> (16 - w.width)) << w.shift) & model::Mask(s.bits);
    } else if (s.bits == 16) {
        const uint32_t r5 = red >> 3, g5 = green >> 3, b5 = blue >> 3;
        want = s.order == CO_BGR ? (r5 << 10 | g5 << 5 | b5) : (b5 << 10 | g5 << 5 | r5);
    } else {
        uint32_t c[3] = {blue, green, red};  // blue first
        const bool deep = s.bits >= 48;
        // Widened before the order 5 transform, which then rounds at 16-bit precision, as in
        // ConvertPixel.
        if (deep)
            for (auto& x : c) x *= 257;
        if (s.order == CO_ORDER5)
            ToOrder5(c, deep ? 65535 : 255);
        else if (s.order == CO_RGB)
            std::swap(c[0], c[2]);
        const uint32_t unit = deep ? 16 : 8;
        // Three channels are set; the fourth of a 32-bit or 64-bit pixel must be 0.
        want = uint64_t(c[0]) | uint64_t(c[1]) << unit | uint64_t(c[2]) << (2 * unit);
    }
    for (uint32_t x = 0; x < count; ++x)
        if (model::Get(buf.data(), x, s.bits) != want) {
            char m[96];
            snprintf(m, sizeof m, "pixel %u holds 0x%llX, model 0x%llX", x,
                     (unsigned long long)model::Get(buf.data(), x, s.bits), (unsigned long long)want);
            Bad("fill value", m);
            break;
        }
    for (size_t i = bytes; i < buf.size(); ++i)
        if (buf[i] != 0xA5) {
            Bad("fill wrote past its pixels", "byte " + Num(int64_t(i)) + " of " + Num(int64_t(bytes)));
            break;
        }
}

// ---------------------------------------------------------------------------
// Depth change of a list of pages
// ---------------------------------------------------------------------------
struct ListLines {
    // Page and line are kept for each call, so the check can tell a wrong order of calls from
    // wrong contents.
    std::vector<std::array<uint32_t, 2>> at;  // page, line of each call
    std::vector<std::vector<uint8_t>> got;
    static int32_t VORN_API Collect(BitmapRecord* d, uint8_t* line, uint32_t page, uint32_t index, uint32_t count,
                                    void* user) {
        auto* l = static_cast<ListLines*>(user);
        if (count != 1) Bad("list line count not 1");
        l->at.push_back({page, index});
        l->got.emplace_back(line, line + d->bytesPerLine);
        return 1;
    }
};

// Makes a list of one to three pages, converts it in a single call and compares each page with its
// own model. The extra point over CheckDepth is what the pages share: one computed palette, one
// table, one status and one run of callback lines.
void CheckList(const Source& first, Rng& r) {
    std::vector<Source> pages = {first};
    const uint32_t more = r(3);
    for (uint32_t i = 0; i < more; ++i) {
        Source s = DrawSource(r);
        // Pages of one kind of storage at times, of palette depths at times.
        if (r.coin() && first.bits <= 8) {
            while (s.bits > 8) s = DrawSource(r);
        }
        pages.push_back(s);
    }
    DepthCall c;
    static const int32_t kTargets[] = {1, 2, 4, 7, 8, 8, 24, 16, 48};
    c.bits = kTargets[r(9)];
    const uint32_t full = c.bits <= 8 ? 1u << c.bits : 0;
    c.colours = full && r.coin(3) ? 1 + r(full) : 0;
    static const uint32_t kKinds[] = {0, 2, 0x10, 1, 0x41, 0x30, 0x200};
    c.flags = c.bits <= 8 ? kKinds[r(7)] : (r.coin() ? 0 : 0x4);
    if (c.bits <= 8) c.flags |= r(9) << 16;
    // The given kinds need a palette of exactly the count that will be used, so that no entry is
    // read past its end.
    if ((c.flags & 0x3FF) == 0x10 || (c.flags & 0x3FF) == 0x30) {
        const uint32_t n = c.colours ? c.colours : full;
        for (uint32_t i = 0; i < n; ++i) c.palette.push_back(RandomColour(r));
    }
    char detail[120];
    snprintf(detail, sizeof detail, " list of %u (then %s) depth %d flags 0x%X colours %u", unsigned(pages.size()),
             pages.size() > 1 ? Describe(pages[1]).c_str() : "-", c.bits, c.flags, c.colours);
    strncat(g_case, detail, sizeof g_case - strlen(g_case) - 1);

    BitmapList list = nullptr;
    if (CreateBitmapList(&list) != 1) {
        Bad("no list");
        return;
    }
    for (const Source& s : pages) {
        BitmapRecord b{};
        b.structSize = 164;
        if (Make(&b, s) != 1 || InsertBitmapListItem(list, UINT32_MAX, &b) != 1) {
            Bad("page not made");
            // A page that could not be inserted still belongs to this function and is freed here.
            // Those already inserted are left to the list.
            FreeBitmap(&b);
            DestroyBitmapList(list);
            return;
        }
    }
    std::vector<RGBQUAD> pal = c.palette;
    ListLines lines;
    const bool withCallback = r.coin();
    const int32_t rc = ChangeBitmapListDepthEx(list, c.bits, c.flags, pal.empty() ? nullptr : pal.data(), nullptr,
                                               c.colours, withCallback ? &ListLines::Collect : nullptr, &lines);
    // The model of each page.
    const uint32_t kind = c.flags & 0x37F;
    // Kinds 0 and 2 work out one palette for the whole list. 0x200 also computes a palette but is
    // modelled page by page through ModelDepth.
    const bool computed = c.bits <= 8 && (kind == 0 || kind == 2);
    std::vector<Expect> want;
    const uint32_t n = full && (c.colours == 0 || c.colours > full) ? full : c.colours;
    std::vector<RGBQUAD> shared;
    bool sharedKnown = false;
    uint32_t sharedCount = 0;
    if (computed) {
        // When several pages are given and one of them has no palette, the shared palette is not
        // predicted. What remains is the check that all pages hold the same one.
        bool allPalettes = true;
        for (const Source& s : pages) allPalettes = allPalettes && s.bits <= 8;
        if (pages.size() == 1) {
            // The page's own optimised palette, when it is exact.
            const Source& s = pages[0];
            std::vector<RGBQUAD> exact;
            if (s.bits <= 8 && s.palette.size() <= n) {
                exact = s.palette;
            } else if (s.bits > 8 ||
                       std::none_of(s.px.begin(), s.px.end(), [&](uint64_t v) { return v >= s.palette.size(); })) {
                exact = DistinctColours(s);
                std::stable_sort(exact.begin(), exact.end(), RgbLess);
                if (exact.size() > n) exact.clear();
            }
            if (!exact.empty()) {
                shared = exact;
                sharedCount = uint32_t(exact.size());
                sharedKnown = true;
            }
        } else if (allPalettes) {
            // The union of the page palettes, sorted, when it fits; the count
            // is the union's.
            for (const Source& s : pages)
                for (const RGBQUAD& q : s.palette)
                    if (std::none_of(shared.begin(), shared.end(), [&](const RGBQUAD& u) { return SameRgb(u, q); }))
                        shared.push_back(RGBQUAD{q.rgbBlue, q.rgbGreen, q.rgbRed, q.rgbReserved});
            if (shared.size() <= n) {
                std::stable_sort(shared.begin(), shared.end(), RgbLess);
                sharedCount = uint32_t(shared.size());
                sharedKnown = true;
            }
        }
    }
    for (const Source& s : pages) {
        Expect e;
        if (computed) {
            e.rc = ((c.flags >> 16) & 0xFF) > 8 ? -13 : 1;
            if (sharedKnown && e.rc == 1) {
                std::vector<RGBQUAD> src(s.px.size());
                for (size_t i = 0; i < src.size(); ++i) src[i] = DitherColour(s, s.px[i]);
                e.paletteKnown = true;
                e.palette.assign(shared.begin(), shared.begin() + sharedCount);
                e.countKnown = true;
                e.count = sharedCount;
                // Kind 0 is passed outright: the shared palette is matched through the cells even
                // if it equals a fixed palette that a single bitmap would have been sliced onto.
                const std::vector<uint32_t> idx =
                    Dither(src, s.w, s.h, e.palette, sharedCount, uint32_t(c.bits), (c.flags >> 16) & 0xFF, 0);
                e.valuesKnown = true;
                e.values.assign(idx.begin(), idx.end());
            }
        } else if (c.bits <= 8 && kind == 0x10) {
            // One table for every page: matched through it, never sliced.
            DepthCall given = c;
            given.flags = (c.flags & ~0x3FFu) | 0x30;
            given.threadTable = false;
            e = ModelDepth(s, given);
            if (e.valuesKnown) {
                std::vector<RGBQUAD> src(s.px.size());
                for (size_t i = 0; i < src.size(); ++i) src[i] = DitherColour(s, s.px[i]);
                // ModelDepth may have sliced the palette for this page, so its values are replaced
                // with those of the cells. Status, palette and count stay as it gave them.
                const std::vector<uint32_t> idx =
                    Dither(src, s.w, s.h, e.palette, e.count, uint32_t(c.bits), (c.flags >> 16) & 0xFF, 0);
                e.values.assign(idx.begin(), idx.end());
            }
        } else {
            e = ModelDepth(s, c);
        }
        want.push_back(e);
    }
    // The first page the model refuses ends the list with its status.
    int32_t wantRc = 1;
    // Pages are converted one after another. Those ahead of the first refusal stay converted, and
    // from that page on they must be as they were made.
    size_t converted = pages.size();
    for (size_t p = 0; p < pages.size(); ++p)
        if (want[p].rc != 1) {
            wantRc = want[p].rc;
            converted = p;
            break;
        }
    if (rc != wantRc) Bad("list status", Num(rc) + " model " + Num(wantRc));
    // Counts callback lines over all pages, because the calls come as one run: the lines of page
    // 0, then those of page 1, and so on.
    size_t line = 0;
    std::vector<RGBQUAD> firstPalette;
    for (size_t p = 0; p < pages.size() && rc == wantRc; ++p) {
        BitmapRecord b;
        if (GetBitmapListItem(list, uint32_t(p), &b, 164) != 1) {
            Bad("list page");
            break;
        }
        const Source& s = pages[p];
        const Expect& e = want[p];
        if (p >= converted) {
            if (b.bitsPerPixel != s.bits || model::Read(&b).px != s.px)
                Bad("page past the failure changed", Num(int64_t(p)));
            continue;
        }
        const Result a = Capture(&b);
        if (a.bits != c.bits) Bad("page bits", Num(int64_t(p)));
        if (e.countKnown && a.colours != e.count)
            Bad("page colour count", Num(int64_t(p)) + ": " + Num(a.colours) + " model " + Num(e.count));
        if (e.paletteKnown && (a.palette.size() != e.palette.size() ||
                               !std::equal(a.palette.begin(), a.palette.end(), e.palette.begin(), SameRgb)))
            Bad("page palette", Num(int64_t(p)));
        if (computed && p == 0) firstPalette = a.palette;
        if (computed && p > 0 &&
            (a.palette.size() != firstPalette.size() ||
             !std::equal(a.palette.begin(), a.palette.end(), firstPalette.begin(), SameRgb)))
            Bad("pages do not share one palette", Num(int64_t(p)));
        if (c.bits <= 8)
            for (size_t i = 0; i < a.image.px.size(); ++i)
                if (a.image.px[i] >= a.colours) {
                    Bad("page index past the colour count", Num(int64_t(p)));
                    break;
                }
        if (e.valuesKnown)
            for (size_t i = 0; i < a.image.px.size(); ++i)
                if (a.image.px[i] != e.values[i]) {
                    char m[120];
                    snprintf(m, sizeof m, "page %u pixel %u gave 0x%llX, model 0x%llX", unsigned(p), unsigned(i),
                             (unsigned long long)a.image.px[i], (unsigned long long)e.values[i]);
                    Bad("page value", m);
                    break;
                }
        if (withCallback)
            for (int32_t y = 0; y < s.h; ++y, ++line)
                if (line >= lines.got.size() || lines.at[line][0] != p || lines.at[line][1] != uint32_t(y) ||
                    lines.got[line] != a.lines[size_t(y)]) {
                    Bad("list callback line", "page " + Num(int64_t(p)) + " line " + Num(y));
                    line = lines.got.size();
                    break;
                }
    }
    DestroyBitmapList(list);
}

// ---------------------------------------------------------------------------
// One case
// ---------------------------------------------------------------------------
bool RunCase(uint32_t seed) {
    const int before = g_bad;
    Rng r(seed);
    const Source s = DrawSource(r);
    // Seven cases in twelve change a depth and two convert to gray; the optimiser, the fill and
    // the list get one each.
    const uint32_t op = r(12);
    // Must come before the checks: they add their own details to g_case, and Bad prints it.
    snprintf(g_case, sizeof g_case, "%u (%s)", seed, Describe(s).c_str());
    if (op < 7)
        CheckDepth(s, r);
    else if (op < 9)
        CheckGray(s, r);
    else if (op < 10)
        CheckOptimiser(s, r);
    else if (op < 11)
        CheckFill(s, r);
    else
        CheckList(s, r);
    if (g_verbose) printf("case %s\n", g_case);
    return g_bad == before;
}

}  // namespace

int main(int argc, char** argv) {
    // ModelDepth and Imported assume a screen without static colours. On any other screen the
    // computed palettes would differ for good reason, so the run ends at once.
    if (GetStaticSystemColors(std::vector<RGBQUAD>(256).data(), 256) != 0) {
        printf("BAD the screen has static colours; the model places none\n");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "replay") == 0) {
        g_verbose = true;
        // Takes the number a report starts with, which is already the seed of the case; the sums
        // with the run's seed below do not apply.
        const bool ok = RunCase(uint32_t(strtoul(argv[2], nullptr, 10)));
        printf("%s: %s\n", ok ? "case passes" : "case fails", g_case);
        return ok ? 0 : 1;
    }
    // FUZZ_VERBOSE=1 prints what the model knew of every case.
    g_verbose = getenv("FUZZ_VERBOSE") != nullptr;
    const uint32_t cases = argc > 1 ? uint32_t(atoi(argv[1])) : 20000;
    const uint32_t seed = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1;
    fuzzwatch::StartWatch(60000);
    // What stays after the first cases (the thread's blocks) is not counted.
    for (uint32_t k = 0; k < 20; ++k) RunCase(k * 7u + 3u);
    // The starting level for the leak count, taken after the first cases for the reason given
    // above. What the kernel still holds beyond it at the end counts as lost.
    const int32_t liveGlobal = KernelSeamLive(SEAM_GLOBAL), liveHeap = KernelSeamLive(SEAM_HEAP);
    DWORD handlesBefore = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
    int failures = 0;
    const DWORD start = GetTickCount();
    for (uint32_t k = 0; k < cases; ++k) {
        // Spreads the runs apart and wraps at 32 bits without harm. Seed 1 gives 1000003 for its
        // first case and 1007922 for the second.
        const uint32_t caseSeed = seed * 1000003u + k * 7919u;
        const DWORD now = GetTickCount();
        // Zero is stored between cases to say that none is running, so a tick count that happens
        // to be 0 is replaced by 1.
        g_started = LONG(now ? now : 1);
        if (!RunCase(caseSeed)) ++failures;
        g_started = 0;
        // Flushed after each case, so that the reports so far are out if the next case crashes or
        // hangs.
        fflush(stdout);
    }
    const int32_t leakedGlobal = KernelSeamLive(SEAM_GLOBAL) - liveGlobal;
    const int32_t leakedHeap = KernelSeamLive(SEAM_HEAP) - liveHeap;
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    printf("%u cases; kernel blocks left: %d global, %d heap; handles %lu -> %lu; %lu ms\n", cases, leakedGlobal,
           leakedHeap, handlesBefore, handlesAfter, GetTickCount() - start);
    failures += fuzzwatch::ReportLeaks(leakedGlobal, leakedHeap, handlesBefore, handlesAfter);
    printf(failures ? "fuzz: %d failures\n" : "fuzz: clean\n", failures);
    return failures ? 1 : 0;
}
