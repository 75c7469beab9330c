// Column writes into bitmaps and raw line buffers.
#include "column.h"
#include "kernel_internal.h"
#include "owners.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

using vorn::BitmapAccess;
using vorn::ReadField;
using vorn::WriteField;

bool WholeUnits(int32_t bits) { return bits == 1 || bits == 4 || bits == 8 || (bits >= 16 && bits % 8 == 0); }

// Byte offset in a line of the unit that column `x` falls in, and its size.
void UnitPlace(int32_t bits, uint32_t x, uint32_t* offset, uint32_t* size) {
    switch (bits) {
        case 1:
            *offset = x / 8;
            *size = 1;
            return;
        case 4:
            *offset = x / 2;
            *size = 1;
            return;
        case 12:
            *offset = (x / 2) * 3 + (x & 1);
            *size = 2;
            return;
        default:
            if (bits >= 8) {
                *offset = x * (uint32_t)(bits / 8);
                *size = (uint32_t)bits / 8;
                return;
            }
            *offset = (x * (uint32_t)bits) >> 3;
            *size = (((x * (uint32_t)bits) & 7) + (uint32_t)bits + 7) / 8;
    }
}

}  // namespace

extern "C" {

void VORN_API PutColumnBits(void* lines, const void* pixels, int32_t column, int32_t count, int32_t bits,
                            uint32_t bytesPerLine, int32_t bottomUp) {
    if (!lines || !pixels || count <= 0 || column < 0) return;
    // Other depths have no pixels to place: their fields would spill into
    // neighbouring pixels or, for negative depths, far past the lines.
    if (!ValidDepth(bits)) return;
    uint8_t* base = (uint8_t*)lines;
    const uint8_t* src = (const uint8_t*)pixels;
    if (WholeUnits(bits)) {
        uint32_t off, size;
        UnitPlace(bits, (uint32_t)column, &off, &size);
        // Walk the column from its first line; bottom-up walks upward.
        uint8_t* dst = base + off + (bottomUp ? (size_t)(count - 1) * bytesPerLine : 0);
        const ptrdiff_t step = bottomUp ? -(ptrdiff_t)bytesPerLine : (ptrdiff_t)bytesPerLine;
        switch (size) {
            case 1:
                for (int32_t j = 0; j < count; ++j, dst += step) *dst = src[j];
                break;
            case 3:
                for (int32_t j = 0; j < count; ++j, dst += step, src += 3) {
                    dst[0] = src[0];
                    dst[1] = src[1];
                    dst[2] = src[2];
                }
                break;
            case 4:
                for (int32_t j = 0; j < count; ++j, dst += step, src += 4) memcpy(dst, src, 4);
                break;
            default:
                for (int32_t j = 0; j < count; ++j, dst += step, src += size) memcpy(dst, src, size);
                break;
        }
        return;
    }
    for (int32_t j = 0; j < count; ++j) {
        uint32_t line = (uint32_t)(bottomUp ? count - 1 - j : j);
        uint8_t* dst = base + (size_t)line * bytesPerLine;
        WriteField(dst, (uint32_t)column, (uint32_t)bits, ReadField(src, (uint32_t)j, (uint32_t)bits));
    }
}

int32_t VORN_API PutBitmapColumn(BitmapRecord* bitmap, const void* pixels, int32_t column, int32_t count,
                                 int32_t bottomUp) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !pixels) return VS_INVALID_PARAM;
    if (column < 0 || column >= bitmap->width || count < 0 || count > bitmap->height) return VS_INVALID_PARAM;
    BitmapAccess access(bitmap);
    int32_t result = VS_OK;
    if (vorn::InPlainMemory(bitmap) && bitmap->data) {
        PutColumnBits(bitmap->data, pixels, column, count, bitmap->bitsPerPixel, bitmap->bytesPerLine, bottomUp);
    } else if (bitmap->flags & BF_STRIPS) {
        result = PutStripColumn(bitmap, pixels, column, count, bottomUp);
    } else if ((bitmap->flags & BF_TILES) && WholeUnits(bitmap->bitsPerPixel)) {
        result = WriteColumnToTiles(bitmap, pixels, column, count, bottomUp);
    } else {
        // Any other storage: read-modify-write of the unit through line access.
        const int32_t bits = bitmap->bitsPerPixel;
        const uint8_t* src = (const uint8_t*)pixels;
        uint32_t off, size;
        UnitPlace(bits, (uint32_t)column, &off, &size);
        // The row calls start at the byte of a pixel: take the first pixel of that byte.
        uint32_t firstPixel = (uint32_t)column;
        if (!WholeUnits(bits) && bits != 12) {
            while (firstPixel > 0 && (((firstPixel - 1) * (uint32_t)bits) >> 3) == off) --firstPixel;
        }
        for (int32_t j = 0; j < count && result == VS_OK; ++j) {
            int32_t line = bottomUp ? count - 1 - j : j;
            uint8_t unit[8] = {0};
            if (WholeUnits(bits)) {
                int32_t w = PutBitmapRowCol(bitmap, src + (size_t)j * size, line, (uint32_t)column, size);
                if (w != (int32_t)size) result = w < 0 ? w : VS_WRITE_ERROR;
                continue;
            }
            int32_t r = GetBitmapRowCol(bitmap, unit, line, firstPixel, size);
            if (r != (int32_t)size) {
                // A field that cannot be read back for its merge fails the
                // write (-5), as a short write does; positioning stays -4.
                result = r < 0 && r != VS_READ_ERROR ? r : VS_WRITE_ERROR;
                break;
            }
            // Field position relative to the unit's first byte.
            uint8_t wide[8] = {0};
            uint32_t rel = bits == 12 ? 0 : (uint32_t)column * (uint32_t)bits - off * 8;
            if (bits == 12) {
                // Rebuild the pair around the unit and write the field.
                uint8_t pair[3];
                uint32_t pairStart = (uint32_t)(column / 2) * 3;
                memset(pair, 0, sizeof pair);
                memcpy(pair + (off - pairStart), unit, 2);
                WriteField(pair, (uint32_t)(column & 1), 12, ReadField(src, (uint32_t)j, 12));
                memcpy(unit, pair + (off - pairStart), 2);
            } else {
                memcpy(wide, unit, size);
                uint32_t v = ReadField(src, (uint32_t)j, (uint32_t)bits);
                // Write the field at bit `rel` of `wide`, as pixel rel / bits would sit.
                uint32_t shift = (uint32_t)(size * 8) - rel - (uint32_t)bits;
                uint32_t acc = 0;
                for (uint32_t k = 0; k < size; ++k) acc = (acc << 8) | wide[k];
                uint32_t mask = ((1u << bits) - 1) << shift;
                acc = (acc & ~mask) | ((v << shift) & mask);
                for (uint32_t k = size; k-- > 0;) {
                    unit[k] = (uint8_t)acc;
                    acc >>= 8;
                }
            }
            int32_t w = PutBitmapRowCol(bitmap, unit, line, firstPixel, size);
            if (w != (int32_t)size) result = w < 0 ? w : VS_WRITE_ERROR;
        }
    }
    return result;
}

}  // extern "C"
