// GIF description: the logical screen, then one page per image descriptor.
#include "common/module_common.h"

using namespace vorn::modules;

namespace {

// Walks a GIF's records without decoding pixels, to count its complete frames and fill the info
// record for the page asked. Describe checks the header, steps over extensions and image data with
// SkipSubBlocks, and keeps the asked frame's descriptor until the walk ends. The count stops at
// this cap.
constexpr uint32_t kMaxFrames = 65535;

// Skips a chain of data sub-blocks (ended by a zero-length block).
bool SkipSubBlocks(ByteStream& s) {
    for (;;) {
        uint8_t n;
        if (!s.Byte(&n)) return false;
        if (n == 0) return true;
        if (!s.Skip(n)) return false;
    }
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t h[13];
    if (!file.ReadAt(0, h, 13)) return MODULE_INVALID_FORMAT;
    if (memcmp(h, "GIF87a", 6) != 0 && memcmp(h, "GIF89a", 6) != 0) return MODULE_INVALID_FORMAT;
    const bool globalTable = h[10] & 0x80;
    const uint32_t globalBits = (h[10] & 7) + 1;
    ByteStream s(file, 13);
    // The table takes 3 bytes a colour, hence 3 << bits: a size field of 1 gives 2 bits, 4 colours
    // and 12 bytes.
    if (globalTable && !s.Skip(3u << globalBits)) return MODULE_INVALID_FORMAT;

    const int32_t asked = PageAsked(context);
    uint32_t frames = 0;
    bool found = false;
    uint8_t chosen[9] = {};
    for (;;) {
        uint8_t kind;
        if (!s.Byte(&kind) || kind == 0x3B) break;  // trailer, or a file cut short
        if (kind == 0x21) {
            uint8_t label;
            if (!s.Byte(&label) || !SkipSubBlocks(s)) break;
        } else if (kind == 0x2C) {
            uint8_t d[9];
            if (!s.Bytes(d, 9)) break;
            if ((d[8] & 0x80) && !s.Skip(3u << ((d[8] & 7) + 1))) break;
            uint8_t minimumCode;
            // A frame counts once its data chain is walked to the end. One that is cut short ends
            // the loop uncounted, and the frames before it still stand.
            if (!s.Byte(&minimumCode) || !SkipSubBlocks(s)) break;
            ++frames;
            // The walk goes on after a match because FinishInfo takes the total number of frames.
            if (int32_t(frames) == asked) {
                memcpy(chosen, d, 9);
                found = true;
            }
            if (frames >= kMaxFrames) break;
        } else {
            break;
        }
    }
    if (frames == 0) return MODULE_INVALID_FORMAT;
    if (!found) return MODULE_PAGE_NOT_FOUND;
    FileInfoRecord* info = context->info;
    // The frame's own table sets the depth when it has one: flags of 0x83 give 4 bits and 16
    // colours.
    const uint32_t bits = (chosen[8] & 0x80) ? (chosen[8] & 7) + 1 : globalBits;
    info->format = 2;
    info->width = LE16(chosen + 4);
    info->height = LE16(chosen + 6);
    info->bitsPerPixel = int32_t(bits);
    info->samplesPerPixel = 1;
    info->colorOrder = 1;
    info->paletteColors = 1u << bits;
    info->formatCompression = (chosen[8] & 0x40) ? 1 : 0;  // 1: interlaced
    SetCompression(info, "LZW");
    return FinishInfo(context, asked, int32_t(frames));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
