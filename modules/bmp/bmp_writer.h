// The headers of a BMP as both writers of the BMP module write them: the
// file header, a Windows info header (BITMAPINFOHEADER, 40 bytes; a
// negative height for rows stored top down) or an OS/2 1.x core header (12
// bytes), and the palette of 1 to 8-bit images, 2^bits entries.
#pragma once

#include "common/save_common.h"

namespace vorn::modules {

struct BmpLayout {
    uint32_t width = 0, height = 0, bits = 0;
    bool os2 = false, topDown = false;
    uint32_t stride() const { return uint32_t((uint64_t(width) * bits + 31) / 32 * 4); }
    uint32_t colors() const { return bits <= 8 ? 1u << bits : 0; }
    uint64_t dataOffset() const { return 14 + (os2 ? 12 : 40) + uint64_t(colors()) * (os2 ? 3 : 4); }
    uint64_t fileSize() const { return dataOffset() + uint64_t(stride()) * height; }
    // The sizes fit the headers' fields.
    bool Fits() const {
        if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
        if (os2 && (width > 65535 || height > 65535 || topDown)) return false;
        return fileSize() <= 0x7FFFFFFF;
    }
};

inline void WriteBmpHeaders(OutputFile& file, const BmpLayout& l, const uint8_t* palette, uint32_t colors, int32_t xdpi,
                            int32_t ydpi) {
    const uint32_t stride = l.stride();
    file.Byte('B'), file.Byte('M');
    file.LE32(uint32_t(l.fileSize())), file.LE32(0), file.LE32(uint32_t(l.dataOffset()));
    if (l.os2) {
        file.LE32(12);
        file.LE16(l.width), file.LE16(l.height), file.LE16(1), file.LE16(l.bits);
    } else {
        file.LE32(40);
        file.LE32(l.width), file.LE32(l.topDown ? uint32_t(-int32_t(l.height)) : l.height);
        file.LE16(1), file.LE16(l.bits);
        file.LE32(0), file.LE32(stride * l.height);
        file.LE32(PerMetreFromDpi(xdpi)), file.LE32(PerMetreFromDpi(ydpi));
        file.LE32(l.colors()), file.LE32(0);
    }
    for (uint32_t i = 0; i < l.colors(); ++i) {
        const Rgb e = PaletteColor(palette, colors, i);
        file.Byte(e.b), file.Byte(e.g), file.Byte(e.r);
        if (!l.os2) file.Byte(0);
    }
}

}  // namespace vorn::modules
