// FAX description: headerless CCITT data that the load-info callback has
// described; a missing height (or width) is found by decoding the lines.
#include "common/ccitt.h"
#include "common/module_common.h"

#include <vector>

using namespace vorn::modules;

namespace {

constexpr int32_t kStandardFaxWidth = 1728;
// Bounds the one allocation made here: 64 x 2^20 is 67108864 bytes, which also fits the 32-bit
// count that ReadAt takes.
constexpr uint64_t kMaxFaxBytes = 64u << 20;

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    FileInfoRecord* info = context->info;
    if (!(info->flags & FIF_FROM_LOADINFO)) return MODULE_INVALID_FORMAT;
    CcittMode mode;
    switch (info->format) {
        case 66: mode = CcittMode::G3_1D; break;
        case 67: mode = CcittMode::G3_2D; break;
        case 68: mode = CcittMode::G4; break;
        default: return MODULE_INVALID_FORMAT;
    }
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    // -1 means the callback left the value open. The width is settled before the height because
    // counting lines needs a width; any other value of zero or below is refused. The default is
    // written into the record at once, so it stays there even if a later step fails.
    if (info->width == -1) info->width = kStandardFaxWidth;
    if (info->width <= 0) return MODULE_INVALID_FORMAT;
    // The file is read only when the height is open; a height the callback gave is not compared
    // with the data.
    if (info->height == -1) {
        const ModuleFile file(context);
        if (!file.ok() || file.size() == 0 || file.size() > kMaxFaxBytes) return MODULE_INVALID_FORMAT;
        std::vector<uint8_t> data(size_t(file.size()));
        if (!file.ReadAt(0, data.data(), uint32_t(data.size()))) return MODULE_READ_ERROR;
        const uint32_t lines = CcittDecoder::CountLines(data.data(), data.size(), uint32_t(info->width), mode);
        // Data without one countable line is refused, so a height found here is at least 1.
        if (lines == 0) return MODULE_INVALID_FORMAT;
        info->height = int32_t(lines);
    }
    info->bitsPerPixel = 1;
    info->samplesPerPixel = 1;
    info->paletteColors = 2;
    return FinishInfo(context, 1, 1);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
