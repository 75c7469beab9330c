// The BMP info header as both entry points of the BMP module read it:
// Windows V3 to V5 (40, 52, 56, 108, 124 bytes), OS/2 1.x (12) and 2.x (16
// to 64), in files and in the images of icons and cursors.
#pragma once

#include "common/module_common.h"

namespace vorn::modules {

struct BmpHeader {
    uint32_t size = 0;  // of the info header
    int64_t width = 0, height = 0;
    bool topDown = false;
    uint32_t bits = 0, compression = 0, colours = 0;
    int32_t xppm = 0, yppm = 0;
    bool os2 = false;
    uint32_t masks[4] = {};     // red, green, blue, alpha of bit fields
    uint32_t paletteAt = 0;     // file offset of the palette
    uint32_t paletteEntry = 4;  // bytes an entry takes (3 for OS/2 1.x)
    uint32_t paletteCount = 0;  // entries present
    int32_t loadBits = 0;       // what a load delivers
};

inline bool BmpValidBits(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A mask of one run of set bits (a field has one value to scale).
inline bool BmpMaskContiguous(uint32_t m) {
    if (!m) return false;
    const uint32_t run = m / (m & (~m + 1));  // shifted down to bit 0
    return (run & (run + 1)) == 0;
}

inline bool BmpMasksAre(const BmpHeader& h, uint32_t r, uint32_t g, uint32_t b) {
    return h.masks[0] == r && h.masks[1] == g && h.masks[2] == b;
}

// Reads the header at offset; icon images hold their mask in the height.
inline bool ReadBmpHeader(const ModuleFile& file, uint64_t offset, bool icon, BmpHeader* out) {
    BmpHeader h;
    uint8_t b[124] = {};
    if (!file.ReadAt(offset, b, 4)) return false;
    h.size = LE32(b);
    if (h.size == 12) {
        if (!file.ReadAt(offset, b, 12)) return false;
        h.width = LE16(b + 4);
        h.height = int16_t(LE16(b + 6));
        h.bits = LE16(b + 10);
        h.os2 = true;
        h.paletteEntry = 3;
    } else if (h.size >= 16 && h.size <= 124) {
        if (!file.ReadAt(offset, b, h.size)) return false;
        h.width = int32_t(LE32(b + 4));
        h.height = int32_t(LE32(b + 8));
        h.bits = LE16(b + 14);
        if (h.size >= 20) h.compression = LE32(b + 16);
        if (h.size >= 32) h.xppm = int32_t(LE32(b + 24)), h.yppm = int32_t(LE32(b + 28));
        if (h.size >= 36) h.colours = LE32(b + 32);
        h.os2 = h.size != 40 && h.size != 52 && h.size != 56 && h.size != 108 && h.size != 124;
    } else {
        return false;
    }
    if (!BmpValidBits(h.bits) || h.width <= 0 || h.height == 0) return false;
    // OS/2 2.x compression 3 is Huffman 1-D, not bit fields.
    if (h.os2 && h.compression > 2) return false;
    h.topDown = h.height < 0;
    if (h.topDown) h.height = -h.height;
    if (icon) h.height /= 2;
    if (h.width > 0x7FFFFFFF || h.height <= 0 || h.height > 0x7FFFFFFF) return false;
    uint64_t after = offset + h.size;
    const bool fields = h.compression == 3 || h.compression == 6;
    if (fields) {
        if (h.size >= 52) {
            for (int k = 0; k < (h.size >= 56 ? 4 : 3); ++k) h.masks[k] = LE32(b + 40 + 4 * k);
        } else {
            uint8_t m[12];
            if (!file.ReadAt(after, m, 12)) return false;
            for (int k = 0; k < 3; ++k) h.masks[k] = LE32(m + 4 * k);
            after += 12;
        }
        if (h.bits != 16 && h.bits != 32) return false;
        for (int k = 0; k < 3; ++k)
            if (!BmpMaskContiguous(h.masks[k])) return false;
    } else if (h.bits == 16) {
        h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
    } else if (h.bits == 32) {
        h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
    }
    if ((h.compression == 1 && h.bits != 8) || (h.compression == 2 && h.bits != 4)) return false;
    h.paletteAt = uint32_t(after);
    if (h.bits <= 8) {
        const uint32_t full = 1u << h.bits;
        h.paletteCount = h.colours && h.colours < full ? h.colours : full;
    }
    // 16-bit 5-5-5 and 32-bit BGRx load as stored; other bit fields as 24 bits.
    h.loadBits = int32_t(h.bits);
    if (h.bits == 16 && !BmpMasksAre(h, 0x7C00, 0x03E0, 0x001F)) h.loadBits = 24;
    if (h.bits == 32 && !BmpMasksAre(h, 0xFF0000, 0xFF00, 0xFF)) h.loadBits = 24;
    *out = h;
    return true;
}

}  // namespace vorn::modules
