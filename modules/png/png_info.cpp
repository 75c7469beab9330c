// PNG description from the IHDR chunk, with pHYs for the resolution.
#include "common/module_common.h"

using namespace vorn::modules;

namespace {

// The first 33 bytes (8 of signature, then IHDR's length, name, 13 data bytes and CRC) decide
// whether the file is accepted. The chunk walk after them only adds palette size, resolution and
// data offset, so a file that ends early is still described.
int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t h[33];
    if (!file.ReadAt(0, h, 33)) return MODULE_INVALID_FORMAT;
    if (memcmp(h, "\x89PNG\r\n\x1A\n", 8) != 0 || BE32(h + 8) != 13 || memcmp(h + 12, "IHDR", 4) != 0)
        return MODULE_INVALID_FORMAT;
    // Asked after the signature test, so a file of another format gives MODULE_INVALID_FORMAT
    // whatever page was asked.
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    const uint32_t width = BE32(h + 16), height = BE32(h + 20);
    const uint32_t depth = h[24], type = h[25], interlace = h[28];
    // The upper limit keeps both values positive in the int32_t fields below.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
    uint32_t channels;
    bool depthOk;
    switch (type) {
        case 0:
            channels = 1;
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case 3:
            channels = 1;
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case 2:
            channels = 3;
            depthOk = depth == 8 || depth == 16;
            break;
        case 4:
            channels = 2;
            depthOk = depth == 8 || depth == 16;
            break;
        case 6:
            channels = 4;
            depthOk = depth == 8 || depth == 16;
            break;
        default: return MODULE_INVALID_FORMAT;
    }
    // Bytes 26 and 27 are the compression and filter methods, for which PNG defines only 0.
    if (!depthOk || h[26] != 0 || h[27] != 0 || interlace > 1) return MODULE_INVALID_FORMAT;

    FileInfoRecord* info = context->info;
    info->format = 75;
    info->width = int32_t(width);
    info->height = int32_t(height);
    // Gray with alpha is described as the colour-with-alpha pixels it loads as.
    info->bitsPerPixel = int32_t(type == 4 ? 4 * depth : channels * depth);
    // Stays at the stored count: 8-bit gray with alpha gives 2 samples but 32 bits per pixel.
    info->samplesPerPixel = channels;
    info->colorOrder = (type == 2 || type == 6 || type == 4) ? 0 : (type == 0 && depth == 16) ? 2 : 1;
    info->formatCompression = interlace;  // 1: Adam7 interlaced
    SetCompression(info, "Deflate");

    // Chunks before the image data: palette size and physical pixel size.
    uint64_t at = 33;
    // The bound ends the walk in a file with a long run of tiny chunks; dataOffset is then not set
    // here.
    for (int guard = 0; guard < 4096; ++guard) {
        uint8_t c[8];
        if (!file.ReadAt(at, c, 8)) break;
        const uint32_t length = BE32(c);
        if (memcmp(c + 4, "IDAT", 4) == 0) {
            // Points at the chunk's length field, 8 bytes before the compressed data.
            info->dataOffset = uint32_t(at);
            break;
        }
        // A palette holds at most 256 entries, and no more than the pixels can index.
        if (memcmp(c + 4, "PLTE", 4) == 0) {
            // A 4-bit palette image gives 16, so a PLTE of 768 bytes (256 entries) is reported as
            // 16.
            const uint32_t most = type == 3 ? 1u << depth : 256;
            info->paletteColors = length / 3 <= most ? length / 3 : most;
        }
        if (memcmp(c + 4, "pHYs", 4) == 0 && length == 9) {
            uint8_t p[9];
            if (file.ReadAt(at + 8, p, 9) && p[8] == 1) {
                info->xResolution = DpiFromPerMetre(BE32(p));
                info->yResolution = DpiFromPerMetre(BE32(p + 4));
            }
        }
        // 12 is length, name and CRC. The 64-bit sum keeps a length near 2^32 from wrapping back
        // to an earlier chunk.
        at += 12 + uint64_t(length);
    }
    // Set after the walk so that it replaces any count taken from a PLTE chunk: 4-bit gray gives
    // 16 levels.
    if (type == 0 && depth <= 8) info->paletteColors = 1u << depth;
    return FinishInfo(context, 1, 1);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
