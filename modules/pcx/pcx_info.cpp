// PCX description, and the pages of a DCX file (a table of PCX images).
#include "common/module_common.h"

using namespace vorn::modules;

namespace {

// Fills the caller's info record from the 128-byte PCX header alone, without decoding pixels. A
// plain PCX is described at offset 0 as page 1 of 1. When the file starts with the DCX magic, the
// page table is walked first, to count the pages and find the asked one, whose header then passes
// the same checks. FinishInfo runs only after a header is accepted.
constexpr uint32_t kDcxMagic = 0x3ADE68B1;
constexpr uint32_t kDcxMaxPages = 1023;

int32_t DescribePcx(const ModuleFile& file, uint64_t offset, FileInfoRecord* info) {
    uint8_t h[128];
    if (!file.ReadAt(offset, h, 128)) return MODULE_INVALID_FORMAT;
    if (h[0] != 0x0A || h[1] > 5 || h[2] != 1) return MODULE_INVALID_FORMAT;
    const uint32_t bits = h[3], planes = h[65];
    // The window's corners are inclusive: 0 to 639 gives 640. The signed arithmetic lets reversed
    // corners come out as zero or less, which is refused below.
    const int32_t width = int32_t(LE16(h + 8)) - int32_t(LE16(h + 4)) + 1;
    const int32_t height = int32_t(LE16(h + 10)) - int32_t(LE16(h + 6)) + 1;
    const uint32_t depth = bits * planes;
    const bool valid = (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) ||
                       (bits == 1 && (planes == 2 || planes == 3 || planes == 4)) ||
                       (bits == 8 && (planes == 3 || planes == 4));
    if (!valid || width <= 0 || height <= 0) return MODULE_INVALID_FORMAT;
    // A plane of a scan line holds the width (the load refuses less).
    const uint32_t lineBytes = LE16(h + 66);
    // Compared in bits, for one plane: 10 pixels of 1 bit need 2 bytes, as 8 bits are too few.
    if (lineBytes == 0 || uint64_t(lineBytes) * 8 < uint64_t(width) * bits) return MODULE_INVALID_FORMAT;
    info->format = 1;
    info->width = width;
    info->height = height;
    info->bitsPerPixel = int32_t(depth);
    info->samplesPerPixel = planes;
    info->colorOrder = depth > 8 ? 0 : 1;
    info->paletteColors = depth <= 8 ? 1u << depth : 0;
    info->xResolution = LE16(h + 12);
    info->yResolution = LE16(h + 14);
    info->formatCompression = h[2];
    info->dataOffset = uint32_t(offset + 128);
    SetCompression(info, "RLE");
    return MODULE_OK;
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t magic[4];
    if (!file.ReadAt(0, magic, 4)) return MODULE_INVALID_FORMAT;
    const int32_t asked = PageAsked(context);
    if (LE32(magic) != kDcxMagic) {
        if (asked > 1) return MODULE_PAGE_NOT_FOUND;
        const int32_t r = DescribePcx(file, 0, context->info);
        return r == MODULE_OK ? FinishInfo(context, 1, 1) : r;
    }
    // DCX: up to 1023 page offsets, ended by a zero.
    uint32_t pages = 0, chosen = 0;
    for (; pages < kDcxMaxPages; ++pages) {
        uint8_t word[4];
        // A table cut off by the end of the file ends here just as at a zero.
        if (!file.ReadAt(4 + uint64_t(pages) * 4, word, 4) || LE32(word) == 0) break;
        // The walk goes on after a match because the total is reported too; an asked page beyond
        // the table leaves chosen at 0.
        if (int32_t(pages + 1) == asked) chosen = LE32(word);
    }
    if (pages == 0) return MODULE_INVALID_FORMAT;
    if (chosen == 0) return MODULE_PAGE_NOT_FOUND;
    const int32_t r = DescribePcx(file, chosen, context->info);
    return r == MODULE_OK ? FinishInfo(context, asked, int32_t(pages)) : r;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
