// FAX module: headerless CCITT data (Group 3 one- and two-dimensional,
// Group 4, modified Huffman) that the load-info callback has described. A
// missing width is taken as 1728; a missing height is found by decoding the
// lines. Decoding is libtiff's, over the data wrapped in a TIFF in memory
// (common/fax_tiff.h).
#include "common/fax_tiff.h"

using namespace vorn::modules;

namespace {

constexpr int32_t kStandardFaxWidth = 1728;

// Lines the data holds: every line libtiff decodes cleanly before the data
// ends (it warns at the end of the data and at damaged lines).
uint32_t CountLines(const std::vector<uint8_t>& data, uint32_t width, FaxCoding coding) {
    // A line takes at least one bit.
    const uint64_t most = uint64_t(data.size()) * 8;
    return CleanFaxRows(data, width, most > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(most), coding);
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    FileInfoRecord* info = context->info;
    if (!(info->flags & FIF_FROM_LOADINFO) || !IsFaxCode(info->format)) return MODULE_INVALID_FORMAT;
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    if (info->width == -1) info->width = kStandardFaxWidth;
    if (info->width <= 0 || uint32_t(info->width) > kMaxFaxWidth) return MODULE_INVALID_FORMAT;
    if (info->height == -1) {
        const ModuleFile file(context);
        std::vector<uint8_t> data;
        const int32_t rc = ReadFaxData(file, &data);
        if (rc != MODULE_OK) return rc == MODULE_READ_ERROR ? rc : MODULE_INVALID_FORMAT;
        FaxCoding coding;
        if (!ChooseFaxCoding(info->format, data, uint32_t(info->width), &coding)) return MODULE_INVALID_FORMAT;
        const uint32_t lines = CountLines(data, uint32_t(info->width), coding);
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

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return LoadFaxData(static_cast<LoadContext*>(raw)); });
}
