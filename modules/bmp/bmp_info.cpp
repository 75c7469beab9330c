// BMP description: Windows info headers V3 to V5, OS/2 headers, and the
// bitmap images of icons and cursors (one page per directory entry).
// The BMP module reads BMP with code of its own (bmp_header.h, bmp_load.cpp):
// the field's libraries expand BMP to RGB, and this module keeps palette
// indices and RLE as they are stored.
#include "bmp_header.h"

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

// Describes the info header at offset.
int32_t DescribeHeader(const ModuleFile& file, uint64_t offset, bool icon, FileInfoRecord* info) {
    BmpHeader h;
    if (!ReadBmpHeader(file, offset, icon, &h)) return MODULE_INVALID_FORMAT;
    const char* name = CompressionName(h.compression);
    if (!name) return MODULE_INVALID_FORMAT;
    // Bottom-up lines unless the height is negative (top-down).
    info->orientation = h.topDown ? 1 : 4;
    info->width = int32_t(h.width);
    info->height = int32_t(h.height);
    info->bitsPerPixel = h.loadBits;
    info->colorOrder = 1;
    info->samplesPerPixel = h.bits <= 8 ? 1 : 3;
    // Above 8 bits a palette is only a display hint of at most 256 entries.
    info->paletteColors = h.bits <= 8 ? h.paletteCount : (h.colours <= 256 ? h.colours : 0);
    info->formatCompression = h.compression;
    info->xResolution = DpiFromPerMetre(h.xppm);
    info->yResolution = DpiFromPerMetre(h.yppm);
    SetCompression(info, name);
    info->format = icon ? info->format : h.os2 ? 14 : 6;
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
