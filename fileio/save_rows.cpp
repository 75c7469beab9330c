// The row services of a save: a format module asks for the rows of the
// bitmap being saved in the depth, colour order and palette its file needs
// (StartSaveRows), receives runs of converted or dithered lines from the
// bitmap or from the caller's row callback (ReadSaveRows) and lets go of
// what was prepared (EndSaveRows). SaveRowFlags carry the module's wishes in
// and the conversion chosen out.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {

struct SaveRowState {
    RGBQUAD destPalette[256];
    RGBQUAD sourcePalette[256];  // the source's entries (the fixed palette of its depth when it has none)
    uint32_t destColors;
    DitherState* heldState;  // the source's own dither state, put back by EndSaveRows
    // The source's shape the rows and the module's buffers were made for: a
    // row callback that changes it ends the save before its line is converted.
    int32_t width, height, bits;
    uint32_t lineBytes, colorOrder;
};

namespace {

bool ValidDepth(int32_t b) {
    return (b >= 1 && b <= 8) || b == 12 || b == 16 || b == 24 || b == 32 || b == 48 || b == 64;
}

bool GraySource(const BitmapRecord* s) { return s->colorOrder == CO_GRAY; }

// A bit window that lets the samples through unchanged.
bool FullWindow(const BitmapRecord* s) {
    const int32_t bits = s->bitsPerPixel;
    const int64_t top = (int64_t(1) << bits) - 1;
    return s->lowBit == 0 && s->highBit >= bits - 1 && s->rangeLow == 0 && int64_t(s->rangeHigh) >= top &&
           !(s->lut && (s->flags & BF_LUT_ACTIVE));
}

// Bytes of one source line: the record's, or the line its width and depth
// make when that is longer (a record that only describes the lines of a row
// callback may leave its line size unset). 0 when it is out of range.
uint32_t SourceLineBytes(const BitmapRecord* s) {
    const uint64_t line = ((uint64_t(uint32_t(s->width)) * uint32_t(s->bitsPerPixel) + 31) >> 3) & ~uint64_t(3);
    if (line > 0x7FFFFFFF) return 0;
    return line > s->bytesPerLine ? uint32_t(line) : s->bytesPerLine;
}

// Clears what lies past the pixels of a delivered line: the unused bits of
// its last byte and the padding to the descriptor's line size.
void ClearPadding(uint8_t* line, const BitmapRecord* d) {
    const uint64_t used = uint64_t(uint32_t(d->width)) * uint32_t(d->bitsPerPixel);
    const uint32_t bytes = uint32_t((used + 7) / 8);
    if (used % 8) line[bytes - 1] &= uint8_t(0xFF00u >> (used % 8));
    if (d->bytesPerLine > bytes) memset(line + bytes, 0, d->bytesPerLine - bytes);
}

}  // namespace

}  // namespace vorn::fileio

using namespace vorn;
using namespace vorn::fileio;

extern "C" int32_t VORN_API StartSaveRows(ModuleBitmap* sourceBitmap, ModuleBitmap** descriptorOut, int32_t bits,
                                          uint32_t* flagsInOut, uint8_t** rowBuffer, uint32_t rowsPerBuffer, uint32_t,
                                          uint32_t, void** stateOut) {
    BitmapRecord* source = Bmp(sourceBitmap);
    if (!source || !descriptorOut || !flagsInOut || !stateOut) return VS_INVALID_PARAM;
    *descriptorOut = nullptr;
    *stateOut = nullptr;
    if (rowBuffer) *rowBuffer = nullptr;
    if (source->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!ValidDepth(bits) || !ValidDepth(source->bitsPerPixel)) return VS_INVALID_BPP;
    const int32_t sourceBits = source->bitsPerPixel;

    uint32_t flags = *flagsInOut;
    if (!(flags & (SRF_FIXED_PALETTE | SRF_KEEP_PALETTE)) || ((flags & SRF_KEEP_PALETTE) && bits < sourceBits))
        flags |= SRF_FIXED_PALETTE;
    *flagsInOut = flags;

    auto* state = static_cast<SaveRowState*>(KernelCalloc(1, sizeof(SaveRowState)));
    if (!state) return VS_NO_MEMORY;
    *stateOut = state;
    state->width = source->width;
    state->height = source->height;
    state->bits = source->bitsPerPixel;
    state->lineBytes = source->bytesPerLine;
    state->colorOrder = source->colorOrder;
    auto* d = static_cast<BitmapRecord*>(KernelCalloc(1, sizeof(BitmapRecord)));
    if (!d) return VS_NO_MEMORY;
    *descriptorOut = Mod(d);
    int32_t rc = InitBitmapHandle(d, BITMAP_RECORD_SIZE, source->width, source->height, bits);
    if (rc != VS_OK) return rc;
    d->xResolution = source->xResolution;
    d->yResolution = source->yResolution;
    d->orientation = source->orientation;

    if (rowBuffer) {
        const uint32_t sourceLine = SourceLineBytes(source);
        if (sourceLine == 0) return VS_NO_MEMORY;
        const uint64_t line = sourceLine > d->bytesPerLine ? sourceLine : d->bytesPerLine;
        const uint64_t size = line * (rowsPerBuffer ? rowsPerBuffer : 1);
        if (size == 0 || size > 0x7FFFFFFF) return VS_NO_MEMORY;
        *rowBuffer = static_cast<uint8_t*>(KernelCalloc(1, uint32_t(size)));
        if (!*rowBuffer) return VS_NO_MEMORY;
    }

    if ((flags & SRF_GRAY) && (bits == 8 || bits == 12 || bits == 16)) {
        flags &= ~uint32_t(SRF_BGR);
        flags |= bits == 8 ? SRF_GRAY_VALUES : SRF_GRAY_ORDER;
    }
    // Colour order of the rows (palette depths have none).
    if (bits > 8) {
        if (source->colorOrder == CO_ORDER5 && (flags & SRF_KEEP_ORDER5)) {
            d->colorOrder = CO_ORDER5;
        } else if (flags & SRF_BGR) {
            d->colorOrder = CO_BGR;
        } else if (flags & SRF_GRAY_ORDER) {
            d->colorOrder = CO_GRAY;
            if (GraySource(source) && sourceBits == bits) {
                rc = CopyBitWindow(d, source);
                if (rc != VS_OK) return rc;
            } else {
                ResetBitWindow(d);
            }
        } else {
            d->colorOrder = CO_RGB;
        }
    } else {
        d->colorOrder = CO_RGB;
    }

    if (sourceBits <= 8) {
        const uint32_t n = 1u << sourceBits;
        if (source->palette)
            GetBitmapPaletteEntries(source, 0, n, state->sourcePalette);
        else
            memcpy(state->sourcePalette, GetFixedPalette(sourceBits), n * sizeof(RGBQUAD));
    }

    // The palette of the rows.
    if (flags & SRF_GRAY_VALUES) {
        rc = SetGrayPalette(d);
        if (rc != VS_OK) return rc;
        GetBitmapPaletteEntries(d, 0, 256, state->destPalette);
        state->destColors = 256;
    } else if ((flags & SRF_FIXED_PALETTE) && bits <= 8) {
        const uint32_t n = 1u << bits;
        memcpy(state->destPalette, GetFixedPalette(bits), n * sizeof(RGBQUAD));
        if (SetBitmapPalette(d, state->destPalette, n) != VS_OK) return VS_NO_MEMORY;
        d->colors = n;
        state->destColors = n;
    } else if (bits <= 8 && sourceBits <= 8) {
        const uint32_t n = source->colors && source->colors <= 256 ? source->colors : 1u << sourceBits;
        if (SetBitmapPalette(d, state->sourcePalette, n) != VS_OK) return VS_NO_MEMORY;
        d->colors = n;
        memcpy(state->destPalette, state->sourcePalette, sizeof state->destPalette);
        state->destColors = n;
    }

    // How the lines are made: dithered to palette indices, converted, or
    // passed as they are.
    if (bits <= 8 && !(flags & SRF_GRAY_VALUES) && (bits < sourceBits || (flags & SRF_FIXED_PALETTE))) {
        // The rows' state takes the source's state word for the save only: a
        // state the record holds (its owner's, or an outer save's) comes back.
        state->heldState = source->ditherState;
        source->ditherState = nullptr;
        rc = BeginRowDithering(source, state->destPalette, d->colors);
        if (rc != VS_OK) {
            source->ditherState = state->heldState;
            return rc;
        }
        flags |= SRF_DITHERED;
    } else {
        const bool sameOrder = bits <= 8 || d->colorOrder == source->colorOrder;
        if (!(flags & SRF_GRAY_VALUES) && (bits != sourceBits || !sameOrder)) flags |= SRF_CONVERTED;
    }
    if (!(flags & (SRF_DITHERED | SRF_CONVERTED)) && (flags & SRF_GRAY_ORDER) && !(flags & SRF_NO_WINDOW_CHECK) &&
        !FullWindow(source))
        flags |= SRF_CONVERTED;
    *flagsInOut = flags;
    CopyBitmapAttributes(d, source);
    return VS_OK;
}

extern "C" int32_t VORN_API ReadSaveRows(ModuleBitmap* sourceBitmap, ModuleBitmap* descriptor, uint8_t* buffer,
                                         int32_t firstLine, int32_t lineCount, uint32_t flags, SaveRowCallback callback,
                                         void* user, void* stateWord) {
    BitmapRecord* source = Bmp(sourceBitmap);
    BitmapRecord* d = Bmp(descriptor);
    auto* state = static_cast<SaveRowState*>(stateWord);
    if (!source || !d || !state) return VS_INVALID_PARAM;
    if (lineCount <= 0) return VS_OK;
    if (!buffer) return VS_INVALID_PARAM;
    const bool dither = (flags & SRF_DITHERED) && !(flags & SRF_GRAY_VALUES);
    // Lines are read into their place and converted there, unless they are
    // dithered or a source line is longer than a delivered one: then they
    // go through a scratch line.
    const uint32_t sourceLine = SourceLineBytes(source);
    if (sourceLine == 0) return VS_NO_MEMORY;
    HeapBlock scratch;
    if (dither || sourceLine > d->bytesPerLine) {
        const uint32_t line = sourceLine > d->bytesPerLine ? sourceLine : d->bytesPerLine;
        scratch = HeapBlock(line + 8);
        if (!scratch) return VS_NO_MEMORY;
    }
    const bool gray = GraySource(source);
    const RGBQUAD* sourcePalette =
        gray ? ((source->flags & BF_LUT_ACTIVE) ? source->lut : nullptr) : state->sourcePalette;
    const uint32_t convertFlags = gray ? (CF_SOURCE_GRAY | CF_SOURCE_WINDOW) : 0;
    const uint32_t destOrder = d->bitsPerPixel > 8 ? d->colorOrder : CO_RGB;

    for (int32_t y = firstLine; y < firstLine + lineCount; ++y) {
        uint8_t* target = buffer + size_t(y - firstLine) * d->bytesPerLine;
        uint8_t* line = scratch ? scratch.bytes() : target;
        if (callback) {
            const int32_t rc = callback(sourceBitmap, line, y, 1, user);
            if (rc != VS_OK) return rc;
            if (source->width != state->width || source->height != state->height ||
                source->bitsPerPixel != state->bits || source->bytesPerLine != state->lineBytes ||
                source->colorOrder != state->colorOrder)
                return VS_INVALID_PARAM;
        } else {
            if (y < 0 || y >= source->height) return VS_FAIL;
            if (GetBitmapRow(source, line, y, source->bytesPerLine) != int32_t(source->bytesPerLine)) return VS_FAIL;
        }
        int32_t rc = VS_OK;
        if (flags & SRF_GRAY_VALUES) {
            rc = ConvertPixelRows(line, source->width, uint32_t(source->bitsPerPixel), 0, source->colorOrder, CO_RGB,
                                  sourcePalette, state->destPalette, convertFlags, source->lowBit, source->highBit);
        } else if (flags & SRF_CONVERTED) {
            rc = ConvertPixelRows(line, source->width, uint32_t(source->bitsPerPixel), uint32_t(d->bitsPerPixel),
                                  source->colorOrder, destOrder, sourcePalette, state->destPalette, convertFlags,
                                  source->lowBit, source->highBit);
        } else if (dither) {
            rc = DitherRow(source, line, target);
        }
        if (rc != VS_OK) return rc;
        if (line != target && !dither) memcpy(target, line, d->bytesPerLine);
        ClearPadding(target, d);
    }
    return VS_OK;
}

extern "C" void VORN_API EndSaveRows(ModuleBitmap* sourceBitmap, ModuleBitmap** descriptor, uint32_t* flags,
                                     uint8_t** rowBuffer, void** state) {
    if (flags && (*flags & SRF_DITHERED) && sourceBitmap) {
        BitmapRecord* source = Bmp(sourceBitmap);
        FreeDitherState(source);
        if (state && *state) source->ditherState = static_cast<SaveRowState*>(*state)->heldState;
    }
    if (descriptor && *descriptor) {
        BitmapRecord* d = Bmp(*descriptor);
        FreeBitmapExtras(d);
        FreeBitmap(d);
        KernelFree(d);
        *descriptor = nullptr;
    }
    if (state) {
        KernelFree(*state);
        *state = nullptr;
    }
    if (rowBuffer) {
        KernelFree(*rowBuffer);
        *rowBuffer = nullptr;
    }
    if (flags) *flags &= 0xFF;
}
