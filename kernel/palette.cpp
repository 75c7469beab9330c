// Palettes: bitmap palettes, the fixed palettes, gray ramps and
// conversions to and from system palette objects.
#include "kernel.h"
#include "kernel_internal.h"

#include <initializer_list>
#include <math.h>
#include <string.h>

namespace {

// Spreads j = 0..levels-1 over 0..255, rounding to the nearest value: with 8 levels, j = 3 gives
// 109.29 and so 109. levels must be at least 2, since levels - 1 is the divisor; the smallest
// count passed here is 2.
uint8_t Level(uint32_t j, uint32_t levels) { return static_cast<uint8_t>(floor(j * 255.0 / (levels - 1) + 0.5)); }

RGBQUAD Quad(uint8_t r, uint8_t g, uint8_t b) {
    RGBQUAD q;
    q.rgbRed = r;
    q.rgbGreen = g;
    q.rgbBlue = b;
    q.rgbReserved = 0;
    return q;
}

// The row number is the bit depth, and row 0 stays black. A row uses its first 1 << bits entries;
// the rest of its 256 keep the zeros of the memset.
struct FixedTables {
    RGBQUAD table[9][256];  // index by bits 1..8
    FixedTables() {
        memset(table, 0, sizeof(table));
        table[1][0] = Quad(0, 0, 0);
        table[1][1] = Quad(255, 255, 255);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t v = Level(i, 4);
            table[2][i] = Quad(v, v, v);
        }
        static const uint8_t sixteen[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                               {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {128, 128, 128},
                                               {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                               {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        for (int i = 0; i < 16; ++i) table[4][i] = Quad(sixteen[i][0], sixteen[i][1], sixteen[i][2]);
        // Colour cubes: bits of red, green, blue.
        static const uint32_t cube[9][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0},
                                            {2, 2, 1}, {2, 2, 2}, {2, 3, 2}, {3, 3, 2}};
        for (int bits : {3, 5, 6, 7, 8}) {
            const uint32_t gb = cube[bits][1], bb = cube[bits][2];
            const uint32_t rl = 1u << cube[bits][0], gl = 1u << gb, bl = 1u << bb;
            // The index itself is the colour, with red in the high bits, then green, then blue. At
            // 8 bits (3, 3, 2), index 78 is 010 011 10: red 2 of 7, green 3 of 7 and blue 2 of 3,
            // which become 73, 109 and 170.
            for (uint32_t i = 0; i < (1u << bits); ++i)
                table[bits][i] =
                    Quad(Level(i >> (gb + bb), rl), Level((i >> bb) & (gl - 1), gl), Level(i & (bl - 1), bl));
        }
    }
};

const FixedTables& Fixed() {
    // Built on the first call; the language makes the initialisation of a local static safe
    // between threads. The tables then live as long as the program, so pointers into them can be
    // handed out.
    static const FixedTables tables;
    return tables;
}

void FillGrayRamp(RGBQUAD* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        // Truncates where Level rounds, so the two can differ by one: with n = 8, entry 4 is 1020
        // / 7 = 145 here and 146 from Level. A one-entry ramp is black, which also avoids dividing
        // by zero.
        const uint8_t v = static_cast<uint8_t>(n > 1 ? i * 255 / (n - 1) : 0);
        out[i] = Quad(v, v, v);
    }
}

// Clears the pointer so that a second call does nothing. r->colors is left alone, so a caller that
// drops the palette for good must deal with the count itself.
void ReleasePalette(BitmapRecord* r) {
    if (r->palette) GlobalFreePtr(r->palette);
    r->palette = nullptr;
}

bool PowerOfTwoColors(uint32_t n) { return n >= 2 && n <= 256 && (n & (n - 1)) == 0; }

// Rounds up for a count that is not a power of two; SetFixedPalette tests with PowerOfTwoColors
// first, so there 16 gives exactly 4.
uint32_t Log2(uint32_t n) {
    uint32_t b = 0;
    while ((1u << b) < n) ++b;
    return b;
}

// Reads up to 256 entries of a palette object into RGBQUADs.
uint32_t ReadPaletteObject(HPALETTE palette, uint32_t first, uint32_t count, RGBQUAD* out) {
    // The clamp keeps GetPaletteEntries within the stack array. A caller that wants more than 256
    // entries has to come back with a higher `first`, and the result tells how many entries of
    // `out` were written.
    if (count > 256) count = 256;
    if (!palette || count == 0) return 0;
    PALETTEENTRY entries[256];
    const UINT got = GetPaletteEntries(palette, first, count, entries);
    for (UINT i = 0; i < got; ++i) {
        out[i].rgbRed = entries[i].peRed;
        out[i].rgbGreen = entries[i].peGreen;
        out[i].rgbBlue = entries[i].peBlue;
        // The flags travel in the reserved byte, and CreatePaletteFromColors and SetPaletteColors
        // put them back, so a round trip through RGBQUAD keeps them.
        out[i].rgbReserved = entries[i].peFlags;
    }
    return got;
}

}  // namespace

extern "C" {

uint32_t VORN_API GetBitmapPaletteEntries(const BitmapRecord* r, uint32_t first, uint32_t count, RGBQUAD* out) {
    if (!IsRecord(r) || !out || !r->palette || first >= r->colors) return 0;
    // Written as a subtraction because first + count could wrap; first < colors was tested above,
    // so the difference is at least 1. With 16 colours, first = 10 and count = 20 the result is 6.
    const uint32_t n = count < r->colors - first ? count : r->colors - first;
    memcpy(out, r->palette + first, n * sizeof(RGBQUAD));
    return n;
}

int32_t VORN_API GetBitmapColors(BitmapRecord* r, uint32_t first, uint32_t count, RGBQUAD* out) {
    if (!r) return VS_INVALID_BITMAP;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!out || count == 0 || r->bitsPerPixel > 8) return VS_INVALID_PARAM;
    // A range that runs past the palette is an error here, unlike in GetBitmapPaletteEntries, but
    // the entries that do exist have already been written to `out` by then.
    return GetBitmapPaletteEntries(r, first, count, out) < count ? VS_INVALID_PARAM : 1;
}

int32_t VORN_API SetBitmapColors(BitmapRecord* r, int32_t first, uint32_t count, const RGBQUAD* in) {
    if (vorn::ShortOfFlags(r)) return VS_BAD_STRUCT_SIZE;
    if (!r || !(r->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // The sum is taken in 64 bits so that a huge count cannot wrap round to a small value and
    // pass. A negative `first` is turned away before the cast would make it a large number.
    if (!in || first < 0 || static_cast<uint64_t>(first) + count > r->colors || r->bitsPerPixel > 8 || !r->palette)
        return VS_INVALID_PARAM;
    memcpy(r->palette + first, in, count * sizeof(RGBQUAD));
    return VS_OK;
}

// Gives the bitmap its own copy; the caller keeps ownership of `palette`. A null palette removes
// the current one and leaves r->colors as it was, which is why the readers of entries test
// r->palette as well as the count.
int32_t VORN_API SetBitmapPalette(BitmapRecord* r, const RGBQUAD* palette, uint32_t count) {
    if (!IsRecord(r)) return 0;
    // The copy is made first: the entries may be the old palette's own.
    RGBQUAD* copy = palette ? DuplicateColors(palette, count) : nullptr;
    ReleasePalette(r);
    if (!palette) return VS_OK;
    r->colors = count;
    r->palette = copy;
    return copy ? 1 : 0;
}

int32_t VORN_API CopyBitmapPalette(BitmapRecord* dst, const BitmapRecord* src) {
    if (!dst || !src) return VS_INVALID_PARAM;
    if (dst->structSize != BITMAP_RECORD_SIZE || src->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Must come before the shared-entries test below: with dst and src the same record, that test
    // would be true and would drop the record's own palette.
    if (dst == src) return VS_OK;
    // A destination that shares the source's entries (a bitmap made like
    // it) does not own them: it lets go without freeing them.
    if (dst->palette == src->palette)
        dst->palette = nullptr;
    else
        ReleasePalette(dst);
    // dst has already let go of its old entries here, so a source without a palette leaves dst
    // with none and a colour count of 0.
    if (!src->palette) {
        dst->colors = 0;
        return VS_OK;
    }
    return SetBitmapPalette(dst, src->palette, src->colors) == VS_OK ? VS_OK : VS_NO_MEMORY;
}

int32_t VORN_API SetGrayPalette(BitmapRecord* r) {
    if (!r) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Zero has to be refused here because CreateGrayPalette takes 0 to mean 8: the record would
    // get 256 entries with a colour count of 1 << 0 = 1.
    if (r->bitsPerPixel < 1 || r->bitsPerPixel > 8) return VS_INVALID_BPP;
    r->colors = 1u << r->bitsPerPixel;
    r->palette = CreateGrayPalette(r->bitsPerPixel);
    return r->palette ? 1 : VS_NO_MEMORY;
}

int32_t VORN_API SetFixedPalette(BitmapRecord* r) {
    if (!r) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // The depth comes from the colour count, not from bitsPerPixel: 16 colours select the 4-bit
    // table. A count with no table returns 0 rather than one of the error codes.
    if (!PowerOfTwoColors(r->colors)) return 0;
    r->palette = DuplicateFixedPalette(static_cast<int32_t>(Log2(r->colors)));
    return r->palette ? 1 : VS_NO_MEMORY;
}

int32_t VORN_API SetPaletteFromHPalette(BitmapRecord* r, HPALETTE palette) {
    if (!r) return VS_INVALID_BITMAP;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!palette) return VS_INVALID_PARAM;
    const uint32_t n = GetPaletteEntryCount(palette);
    if (n < 2 || n > 256) return VS_INVALID_PARAM;
    RGBQUAD entries[256];
    // The entries are read in full before the old palette is released, so a palette object that
    // cannot be read leaves the bitmap unchanged. The range test above makes n fit both this array
    // and the limit of DuplicateColors.
    if (ReadPaletteObject(palette, 0, n, entries) != n) return VS_INVALID_PARAM;
    ReleasePalette(r);
    r->palette = DuplicateColors(entries, n);
    if (!r->palette) return VS_NO_MEMORY;
    r->colors = n;
    return VS_OK;
}

int32_t VORN_API ClassifyGrayPalette(const RGBQUAD* table, uint32_t n) {
    if (!table || n == 0) return VS_INVALID_PARAM;
    for (uint32_t i = 0; i < n; ++i)
        if (table[i].rgbRed != table[i].rgbGreen || table[i].rgbRed != table[i].rgbBlue) return GK_NOT_GRAY;
    // A single entry has no step, and n - 1 would be a zero divisor below, so its value alone
    // decides.
    if (n == 1) {
        const uint8_t v = table[0].rgbRed;
        return v == 0 ? GK_RAMP_FROM_BLACK : v == 255 ? GK_RAMP_FROM_WHITE : GK_GRAY_IRREGULAR;
    }
    // The step is a whole number: 16 entries give 17, so the ramp must be 0, 17, 34 up to 255, or
    // the same values downwards. One entry off the sequence makes the palette irregular.
    const uint32_t step = 255 / (n - 1);
    // The first entry picks the direction to test. A table starting at, say, 128 is tested as a
    // falling ramp and fails at once, since entry 0 would have to be 255.
    const bool fromBlack = table[0].rgbRed == 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t expected = static_cast<uint8_t>(fromBlack ? i * step : 255 - i * step);
        if (table[i].rgbRed != expected) return GK_GRAY_IRREGULAR;
    }
    return fromBlack ? GK_RAMP_FROM_BLACK : GK_RAMP_FROM_WHITE;
}

int32_t VORN_API GetBitmapGrayKind(BitmapRecord* r) {
    if (!r) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (r->colorOrder != CO_GRAY) {
        if (r->bitsPerPixel > 8) return GK_NOT_GRAY;
        RGBQUAD entries[256];
        const uint32_t n = GetBitmapPaletteEntries(r, 0, 256, entries);
        if (n == 0) return GK_NOT_GRAY;
        const int32_t kind = ClassifyGrayPalette(entries, n);
        return kind < 0 ? GK_NOT_GRAY : kind;
    }
    // Without an active lookup table the gray values stand for themselves, which counts as a ramp
    // from black.
    if (!(r->flags & BF_LUT_ACTIVE) || !r->lut) return GK_RAMP_FROM_BLACK;
    // Significant bits of the gray window.
    const int32_t bits = r->bitsPerPixel;
    const int32_t low = r->lowBit < 0 ? 0 : r->lowBit;
    const int32_t high = r->highBit < 0 ? bits - 1 : r->highBit;
    // Negative bit numbers have been replaced by the full range, and the width is held to 0..bits.
    // With lowBit 0 and highBit 11 it is 12, so up to 4096 lookup entries are tested for being
    // gray, fewer when the table is shorter.
    int32_t width = high - low + 1;
    if (width > bits) width = bits;
    if (width < 0) width = 0;
    const uint32_t entries = r->lutEntries == 0x10000 ? 65535 : r->lutEntries;
    uint64_t check = width >= 32 ? 0xFFFFFFFFull : (1ull << width);
    if (check > entries) check = entries;
    for (uint32_t i = 0; i < check; ++i) {
        const RGBQUAD& q = r->lut[i];
        if (q.rgbRed != q.rgbGreen || q.rgbRed != q.rgbBlue) return GK_NOT_GRAY;
    }
    if (entries == 0) return GK_NOT_GRAY;
    // One entry decides the direction, the middle one for signed data and the first otherwise.
    // With 4096 entries and BF_SIGNED it is entry 2048. The other entries need to be gray but not
    // evenly spaced, unlike in ClassifyGrayPalette.
    const uint32_t decider = (r->flags & BF_SIGNED) ? entries / 2 : 0;
    const uint8_t v = r->lut[decider < entries ? decider : 0].rgbRed;
    return v == 0 ? GK_RAMP_FROM_BLACK : v == 255 ? GK_RAMP_FROM_WHITE : GK_GRAY_IRREGULAR;
}

// Compares red, green and blue and ignores the reserved byte. The comparison ends with the shorter
// list, at 256 entries at most: 16 bitmap colours against a count of 20 compares 16.
int32_t VORN_API ComparePaletteColors(const BitmapRecord* r, const RGBQUAD* colors, uint32_t count) {
    if (!IsRecord(r) || !colors) return 0;
    const uint32_t limit = count < 256 ? count : 256;
    RGBQUAD mine[256];
    const uint32_t n = GetBitmapPaletteEntries(r, 0, limit, mine);
    for (uint32_t i = 0; i < n; ++i)
        if (mine[i].rgbRed != colors[i].rgbRed || mine[i].rgbGreen != colors[i].rgbGreen ||
            mine[i].rgbBlue != colors[i].rgbBlue)
            return 0;
    return 1;
}

// Returns a pointer into the shared tables, valid for the life of the program. It must not be
// freed or stored as a bitmap's palette, which ReleasePalette would free; DuplicateFixedPalette
// gives a copy to own.
const RGBQUAD* VORN_API GetFixedPalette(int32_t bits) {
    if (bits < 1 || bits > 8) return nullptr;
    return Fixed().table[bits];
}

RGBQUAD* VORN_API DuplicateFixedPalette(int32_t bits) {
    const RGBQUAD* fixed = GetFixedPalette(bits);
    return fixed ? DuplicateColors(fixed, 1u << bits) : nullptr;
}

int32_t VORN_API CopyFixedPalette(RGBQUAD* out, int32_t bits) {
    if (!out || bits > 8 || bits < 0) return VS_INVALID_PARAM;
    // Zero bits selects the 256-step gray ramp, while 8 selects the 3-3-2 colour cube. Both write
    // 256 entries, so `out` needs that much room in either case.
    if (bits == 0)
        FillGrayRamp(out, 256);
    else
        memcpy(out, GetFixedPalette(bits), (1u << bits) * sizeof(RGBQUAD));
    return VS_OK;
}

RGBQUAD* VORN_API CreateGrayPalette(int32_t bits) {
    if (bits == 0) bits = 8;
    if (bits < 1 || bits > 8) return nullptr;
    const uint32_t n = 1u << bits;
    // The memory may come uninitialised because FillGrayRamp writes all n entries. The caller owns
    // the block and frees it with GlobalFreePtr.
    auto* p = static_cast<RGBQUAD*>(GlobalAllocPtrNoZero(n * sizeof(RGBQUAD)));
    if (p) FillGrayRamp(p, n);
    return p;
}

RGBQUAD* VORN_API DuplicateColors(const RGBQUAD* table, uint32_t count) {
    if (!table || count > 256) return nullptr;
    // An empty table still gets a one-byte block, so a null result is left to mean a bad argument
    // or no memory.
    auto* p = static_cast<RGBQUAD*>(GlobalAllocPtrNoZero(count ? count * sizeof(RGBQUAD) : 1));
    if (p && count) memcpy(p, table, count * sizeof(RGBQUAD));
    return p;
}

HPALETTE VORN_API CreatePaletteFromColors(const RGBQUAD* table, uint32_t count) {
    if (!table || count > 256) return nullptr;
    // Has the layout of LOGPALETTE, which declares a single entry, but with room for 256, so no
    // heap block is needed. 0x300 is the version number that Windows asks for.
    struct {
        WORD version, entries;
        PALETTEENTRY entry[256];
    } lp;
    lp.version = 0x300;
    lp.entries = static_cast<WORD>(count);
    for (uint32_t i = 0; i < count; ++i) {
        lp.entry[i].peRed = table[i].rgbRed;
        lp.entry[i].peGreen = table[i].rgbGreen;
        lp.entry[i].peBlue = table[i].rgbBlue;
        lp.entry[i].peFlags = table[i].rgbReserved;
    }
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(&lp));
}

HPALETTE VORN_API CreateBitmapHPalette(const BitmapRecord* r) {
    if (!IsRecord(r) || !r->palette) return nullptr;
    return CreatePaletteFromColors(r->palette, r->colors > 256 ? 256 : r->colors);
}

uint32_t VORN_API GetPaletteEntryCount(HPALETTE palette) {
    // Another kind of object would answer the first word of its own record.
    if (!palette || GetObjectType(palette) != OBJ_PAL) return 0;
    // For a palette, GetObject stores a two-byte entry count, so the buffer has to be a WORD and
    // not a wider integer.
    WORD n = 0;
    if (GetObjectA(palette, sizeof(n), &n) == 0) return 0;
    return n;
}

uint32_t VORN_API GetPaletteColors(HPALETTE palette, uint32_t first, uint32_t count, RGBQUAD* out) {
    if (!out) return 0;
    return ReadPaletteObject(palette, first, count, out);
}

uint32_t VORN_API SetPaletteColors(HPALETTE palette, uint32_t first, uint32_t count, const RGBQUAD* in) {
    // A count above 256 is refused outright here, whereas GetPaletteColors cuts it down to 256.
    if (!in || count > 256) return 0;
    PALETTEENTRY entries[256];
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].peRed = in[i].rgbRed;
        entries[i].peGreen = in[i].rgbGreen;
        entries[i].peBlue = in[i].rgbBlue;
        entries[i].peFlags = in[i].rgbReserved;
    }
    return SetPaletteEntries(palette, first, count, entries);
}

HPALETTE VORN_API DuplicateHPalette(HPALETTE palette) {
    // A palette object may hold up to 65535 entries: all of them are copied.
    const uint32_t n = GetPaletteEntryCount(palette);
    if (n == 0) return nullptr;
    // Up to 4 + 65535 * 4 = 262144 bytes, too much for the stack. The block object frees the
    // memory on each way out, also after CreatePalette has taken its own copy.
    vorn::HeapBlock block(static_cast<uint32_t>(offsetof(LOGPALETTE, palPalEntry) + n * sizeof(PALETTEENTRY)));
    auto* lp = block.as<LOGPALETTE>();
    if (!lp) return nullptr;
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(n);
    if (GetPaletteEntries(palette, 0, n, lp->palPalEntry) != n) return nullptr;
    return CreatePalette(lp);
}

HPALETTE VORN_API CreateSystemPaletteCopy(void) {
    HDC dc = GetDC(nullptr);
    if (!dc) return nullptr;
    HPALETTE result = nullptr;
    // Only a device driven through a hardware palette has system entries to copy; on other screens
    // the result stays null. The branches fall through to ReleaseDC rather than returning, so the
    // screen DC is given back either way.
    if (GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) {
        int n = GetDeviceCaps(dc, SIZEPALETTE);
        if (n > 256) n = 256;
        if (n > 0) {
            PALETTEENTRY entries[256];
            const UINT got = GetSystemPaletteEntries(dc, 0, static_cast<UINT>(n), entries);
            RGBQUAD colors[256];
            for (UINT i = 0; i < got; ++i) colors[i] = Quad(entries[i].peRed, entries[i].peGreen, entries[i].peBlue);
            if (got) result = CreatePaletteFromColors(colors, got);
        }
    }
    ReleaseDC(nullptr, dc);
    return result;
}

uint32_t VORN_API NearestPaletteIndex(const BitmapRecord* r, COLORREF color) {
    if (!r) return 0;
    // A temporary palette object is built for each call and deleted when this wrapper goes out of
    // scope, so many lookups are better made on one palette kept by the caller. The result 0 can
    // mean entry 0 or a failure.
    vorn::GdiObject palette(CreateBitmapHPalette(r));
    if (!palette.get()) return 0;
    const UINT index = GetNearestPaletteIndex(static_cast<HPALETTE>(palette.get()), color);
    return index == CLR_INVALID ? 0 : index;
}

}  // extern "C"
