// Destination palettes of a change to 1..8 bits: fixed, cube, given (array or
// logical palette) or optimised around static colours and fixed template
// entries, with the choice between the ditherer and plain nearest colour.
#include "pixels.h"

using namespace vorn::colour;

namespace {

// These are all eight combinations of the bits 0x2, 0x8 and 0x200. The lookup compares the whole
// masked kind, so one further bit within the mask rules a kind out.
constexpr uint32_t kComputedKinds[] = {0x0, 0x2, 0x8, 0xA, 0x200, 0x202, 0x208, 0x20A};

bool isComputed(uint32_t kind) {
    for (uint32_t k : kComputedKinds)
        if (k == kind) return true;
    return false;
}

// The screen's static colours into table[0 .. half) and table[n - rest .. n),
// with the system palette's size; 0 when the screen has no palette.
uint32_t readStaticColours(RGBQUAD* table, uint32_t n, uint32_t* half, uint32_t* rest, uint32_t* systemSize) {
    *half = *rest = *systemSize = 0;
    HDC dc = GetDC(nullptr);
    if (!dc) return 0;
    uint32_t count = 0;
    if (GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) {
        const int reserved = GetDeviceCaps(dc, NUMRESERVED), size = GetDeviceCaps(dc, SIZEPALETTE);
        count = reserved > 0 ? uint32_t(reserved) : 0;
        // Clamping to the table here and to the system palette next keeps the two runs from
        // overlapping in either. With 20 reserved colours, a table of 16 gets 8 at each end; an
        // odd count puts the extra entry in the upper run.
        if (count > n) count = n;
        if (size <= 0 || uint32_t(size) < count) count = size > 0 ? uint32_t(size) : 0;
        *half = count / 2;
        *rest = count - *half;
        *systemSize = uint32_t(size);
        PALETTEENTRY e[256];
        auto copy = [&](uint32_t from, uint32_t many, uint32_t to) {
            const UINT got = many ? GetSystemPaletteEntries(dc, from, many, e) : 0;
            // Colours the system does not deliver become black with a fourth byte of 0, so a
            // template takes them as fixed entries, not free ones.
            for (UINT i = 0; i < many; ++i)
                table[to + i] = i < got ? RGBQUAD{e[i].peBlue, e[i].peGreen, e[i].peRed, 0} : RGBQUAD{0, 0, 0, 0};
        };
        copy(0, *half, 0);
        copy(uint32_t(size) - *rest, *rest, n - *rest);
    }
    ReleaseDC(nullptr, dc);
    return count;
}

// Entries of a line-conversion palette past the colour count: no colour of an
// exact palette can reach them, not even through the rules that pick the
// last entry for black or white.
void padPastCount(RGBQUAD* palette, uint32_t count, uint32_t bits) {
    for (uint32_t i = count; i < (1u << bits); ++i) palette[i] = RGBQUAD{1, 1, 1, 0};
}

}  // namespace

extern "C" {

// Entries between the two runs are left untouched, as is the whole table when the screen has no
// palette. BuildTargetPalette relies on this to keep its free marks there.
uint32_t VORN_API GetStaticSystemColors(RGBQUAD* table, uint32_t size) {
    if (!table || size == 0) return 0;
    uint32_t half, rest, systemSize;
    return readStaticColours(table, size, &half, &rest, &systemSize);
}

// On success the caller owns *palette, a block of 256 entries whatever the count. A *colors of 0
// asks for all entries and receives their number; otherwise it stays as passed and the entries the
// logical palette lacks are marked free.
int32_t VORN_API ImportLogicalPalette(RGBQUAD** palette, HPALETTE logicalPalette, uint32_t* colors) {
    if (!palette || !logicalPalette || !colors) return VS_INVALID_PARAM;
    *palette = nullptr;
    RGBQUAD* p = static_cast<RGBQUAD*>(KernelCalloc(256, sizeof(RGBQUAD)));
    if (!p) return VS_NO_MEMORY;
    const uint32_t want = *colors == 0 || *colors > 256 ? 256 : *colors;
    const uint32_t got = GetPaletteColors(logicalPalette, 0, want, p);
    if (got == 0) {
        KernelFree(p);
        return VS_INVALID_PARAM;
    }
    if (*colors) {
        for (uint32_t i = got; i < want; ++i) p[i].rgbReserved = PALETTE_ENTRY_FREE;
    } else {
        *colors = got;
    }
    RGBQUAD statics[256];
    bool fetched = false;
    uint32_t half = 0, rest = 0, systemSize = 0;
    // The loop stops at got because the entries past it may already carry the free mark, which
    // must not be taken for a palette flag.
    for (uint32_t i = 0; i < got; ++i) {
        switch (p[i].rgbReserved) {
            case PC_RESERVED:
            case PC_NOCOLLAPSE: p[i].rgbReserved = 0; break;
            case PC_EXPLICIT: {
                if (!fetched) {
                    readStaticColours(statics, 256, &half, &rest, &systemSize);
                    fetched = true;
                }
                // An explicit entry holds a system palette index instead of a colour, low byte in
                // red and high byte in green.
                const uint32_t sys = uint32_t(p[i].rgbGreen) << 8 | p[i].rgbRed;
                if (sys < half) {
                    p[i] = statics[sys];
                } else if (sys < systemSize && sys >= systemSize - rest) {
                    // The upper run sits at the end of the 256-entry table whatever the system
                    // palette's size: with 64 system entries, index 60 is read from 256 - (64 -
                    // 60) = 252.
                    p[i] = statics[256 - (systemSize - sys)];
                } else {
                    // Only static colours can be resolved; an index between the runs, or on a
                    // screen without a palette, becomes a free entry.
                    p[i] = RGBQUAD{0, 0, 0, PALETTE_ENTRY_FREE};
                }
                break;
            }
            default: break;
        }
    }
    *palette = p;
    return VS_OK;
}

// Nothing here frees *imported, and an error after the import leaves it set, so releasing it falls
// to the caller on failure too.
int32_t VORN_API BuildTargetPalette(BitmapRecord* source, BitmapRecord* destination, uint32_t* flags,
                                    HPALETTE logicalPalette, RGBQUAD* palette, RGBQUAD** imported,
                                    uint32_t* useDitherer, uint32_t* colors, RGBQUAD* work, RGBQUAD* destinationPalette,
                                    uint32_t** table) {
    if (!source || !destination || !flags || !imported || !useDitherer || !colors || !work || !destinationPalette ||
        !table)
        return VS_INVALID_PARAM;
    *imported = nullptr;
    *useDitherer = 0;
    *table = nullptr;
    uint32_t f = *flags & ~uint32_t(DF_BGR | DF_GRAY);
    const uint32_t bits = uint32_t(destination->bitsPerPixel);
    if (bits < 1 || bits > 8) return VS_INVALID_PARAM;
    RGBQUAD* given = palette;
    if (logicalPalette) {
        const int32_t rc = ImportLogicalPalette(imported, logicalPalette, colors);
        if (rc != VS_OK) return rc;
        given = *imported;
        // From here on the imported array takes the same path as one passed by the caller.
        if (f & PK_LOGICAL) f = (f & ~uint32_t(PK_LOGICAL)) | PK_GIVEN;
    }
    *flags = f;
    const uint32_t kind = f & 0x3FF;
    uint32_t n = destination->colors;
    RGBQUAD* out = destinationPalette;

    if (kind == PK_FIXED || kind == (PK_CUBE | PK_FIXED) || kind == PK_CUBE) {
        if (kind == PK_CUBE && bits != 8) return VS_INVALID_PARAM;
        if (kind != PK_FIXED && bits == 8)
            memcpy(out, CubePalette216, 256 * sizeof(RGBQUAD));
        else
            memcpy(out, GetFixedPalette(int32_t(bits)), (size_t(1) << bits) * sizeof(RGBQUAD));
        *useDitherer = 1;
    } else if (kind == PK_GIVEN || kind == (PK_GIVEN | PK_THREAD_TABLE)) {
        if (!given) return VS_INVALID_PARAM;
        memcpy(out, given, n * sizeof(RGBQUAD));
        *useDitherer = 1;
        if (f & PK_THREAD_TABLE) *table = GetThreadColorTable();
    } else if (isComputed(kind)) {
        // The template is layered: everything starts free, static colours come next, and the given
        // entries that are not free override both.
        for (uint32_t i = 0; i < n; ++i) work[i] = RGBQUAD{2, 2, 2, PALETTE_ENTRY_FREE};
        if (f & PK_STATIC_COLOURS) GetStaticSystemColors(work, n);
        if (given)
            for (uint32_t i = 0; i < n; ++i)
                if (!PALETTE_ENTRY_IS_FREE(given[i])) work[i] = given[i];
        const FreeEntries free = findFreeEntries(work, n);
        const uint32_t freeCount = free.count;
        const bool contiguous = free.contiguous;
        const uint32_t sourceBits = uint32_t(source->bitsPerPixel);
        // Plain nearest colour needs a source no deeper than the destination and one free run
        // larger than its colour count. A 16-colour source with 236 free entries in a row
        // qualifies at 8 bits; sources above 8 bits do not at this point.
        const uint32_t sourceColours = sourceBits <= 8 ? source->colors : 0;
        *useDitherer = (bits < sourceBits || freeCount <= sourceColours || !contiguous) ? 1 : 0;
        memcpy(out, work, n * sizeof(RGBQUAD));
        if (freeCount) {
            vorn::HeapBlock result(256 * sizeof(RGBQUAD));
            if (!result) return VS_NO_MEMORY;
            RGBQUAD* chosen = result.as<RGBQUAD>();
            memset(chosen, 0, 256 * sizeof(RGBQUAD));
            uint32_t found = freeCount, exact = 1;
            // A table is requested only for one unbroken free run, since offsetTable can shift its
            // positions only by a single amount.
            uint32_t** tableOut = contiguous && !(f & PK_NO_OPTIMISER_TABLE) ? table : nullptr;
            const int32_t rc =
                CreateOptimizedPalette(source, chosen, &found, tableOut, &exact, f & DF_ONE_RESERVED_BOX);
            if (rc != VS_OK) return rc;
            // The optimised colours fill the free entries in order and are also written back into
            // the given array. The template in work keeps its free marks, which trimmedCount reads
            // afterwards.
            for (uint32_t i = 0, j = 0; i < n; ++i) {
                if (!PALETTE_ENTRY_IS_FREE(work[i])) continue;
                out[i] = chosen[j++];
                if (given) given[i] = out[i];
            }
            offsetTable(*table, free.first);
            // An exact value of 0 marks the exact palette. With 256 free entries and 16 found the
            // count drops to 16, and even a 24-bit source then goes without the ditherer; a fixed
            // entry at 246 would keep it at 256.
            if (exact == 0 && found <= freeCount) {
                n = trimmedCount(work, n, freeCount, found);
                if (contiguous) *useDitherer = 0;
            }
        }
        destination->colors = n;
        *colors = n;
    } else {
        return VS_INVALID_PARAM;
    }
    // The padding reaches only the caller's line-conversion palette, which must hold 2^bits
    // entries; the bitmap gets the first n.
    if (!*useDitherer) padPastCount(out, n, bits);
    if (SetBitmapPalette(destination, out, n) != 1) return VS_NO_MEMORY;
    return VS_OK;
}

}  // extern "C"
