// BMP description: Windows info headers V3 to V5, OS/2 headers, and the
// bitmap images of icons and cursors (one page per directory entry).
#include "common/module_common.h"

using namespace vorn::modules;

namespace {

const char* CompressionName(uint32_t c) {
    switch (c) {
        case 0: return "None";
        case 1: return "RLE8";
        case 2: return "RLE4";
        case 3:
        case 6: return "Bitfields";
        case 4: return "JPEG";
        case 5: return "PNG";
        default: return nullptr;
    }
}

bool ValidBits(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Describes the info header at offset; icon images hold two masks in their height.
int32_t DescribeHeader(const ModuleFile& file, uint64_t offset, bool icon, FileInfoRecord* info) {
    uint8_t h[64] = {};
    uint8_t sizeBytes[4];
    if (!file.ReadAt(offset, sizeBytes, 4)) return MODULE_INVALID_FORMAT;
    const uint32_t size = LE32(sizeBytes);
    int64_t width, height;
    uint32_t bits, compression = 0, colours = 0;
    int32_t xppm = 0, yppm = 0;
    bool os2 = false;
    if (size == 12) {
        if (!file.ReadAt(offset, h, 12)) return MODULE_INVALID_FORMAT;
        width = LE16(h + 4);
        height = int16_t(LE16(h + 6));
        bits = LE16(h + 10);
        os2 = true;
    } else if (size >= 16 && size <= 124) {
        const uint32_t want = size < 40 ? size : 40;
        if (!file.ReadAt(offset, h, want)) return MODULE_INVALID_FORMAT;
        width = int32_t(LE32(h + 4));
        height = int32_t(LE32(h + 8));
        bits = LE16(h + 14);
        if (want >= 20) compression = LE32(h + 16);
        if (want >= 32) {
            xppm = int32_t(LE32(h + 24));
            yppm = int32_t(LE32(h + 28));
        }
        if (want >= 36) colours = LE32(h + 32);
        // 16 and 64-byte headers are OS/2 2.x; 40, 52, 56, 108, 124 are Windows.
        os2 = size != 40 && size != 52 && size != 56 && size != 108 && size != 124;
    } else {
        return MODULE_INVALID_FORMAT;
    }
    const char* name = CompressionName(compression);
    if (!name || !ValidBits(bits) || width <= 0 || height == 0) return MODULE_INVALID_FORMAT;
    // Bottom-up lines unless the height is negative (top-down).
    info->orientation = height < 0 ? 1 : 4;
    if (height < 0) height = -height;
    if (icon) height /= 2;
    if (width > 0x7FFFFFFF || height <= 0 || height > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
    info->width = int32_t(width);
    info->height = int32_t(height);
    info->bitsPerPixel = int32_t(bits);
    info->colorOrder = 1;
    info->samplesPerPixel = bits <= 8 ? 1 : 3;
    // Above 8 bits a palette is only a display hint of at most 256 entries.
    info->paletteColors =
        bits <= 8 ? (colours && colours < (1u << bits) ? colours : 1u << bits) : (colours <= 256 ? colours : 0);
    info->formatCompression = compression;
    info->xResolution = DpiFromPerMetre(xppm);
    info->yResolution = DpiFromPerMetre(yppm);
    SetCompression(info, name);
    info->format = icon ? info->format : os2 ? 14 : 6;
    return MODULE_OK;
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    FileInfoRecord* info = context->info;
    uint8_t head[14];
    if (!file.ReadAt(0, head, 14)) return MODULE_INVALID_FORMAT;
    const int32_t asked = PageAsked(context);
    if (head[0] == 'B' && head[1] == 'M') {
        if (asked > 1) return MODULE_PAGE_NOT_FOUND;
        const int32_t r = DescribeHeader(file, 14, false, info);
        if (r != MODULE_OK) return r;
        // Pixel data past the end of the file and past the size the header gives
        // it contradicts the file; before the size the header gives, the file is
        // only cut short.
        const uint32_t offset = LE32(head + 10), declared = LE32(head + 2);
        if (offset > file.size() && (declared == 0 || offset > declared)) return MODULE_INVALID_FORMAT;
        info->dataOffset = offset;
        return FinishInfo(context, 1, 1);
    }
    // Icon (type 1) or cursor (type 2): a directory of 16-byte entries.
    const uint16_t type = LE16(head + 2), images = LE16(head + 4);
    if (LE16(head) != 0 || (type != 1 && type != 2) || images == 0) return MODULE_INVALID_FORMAT;
    if (asked > images) return MODULE_PAGE_NOT_FOUND;
    uint8_t entry[16];
    if (!file.ReadAt(6 + uint64_t(asked - 1) * 16, entry, 16)) return MODULE_INVALID_FORMAT;
    const uint32_t offset = LE32(entry + 12);
    info->format = type == 1 ? 74 : 84;
    const int32_t r = DescribeHeader(file, offset, true, info);
    if (r != MODULE_OK) return r;
    info->dataOffset = offset;
    return FinishInfo(context, asked, images);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
