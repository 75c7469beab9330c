// FAX module: headerless CCITT data (Group 3 one- and two-dimensional,
// Group 4) that the load-info callback has described. A missing width is
// taken as 1728; a missing height is found by decoding the lines. Decoding
// is libtiff's, over the data wrapped in a TIFF in memory (fax_tiff.h).
#include "fax_tiff.h"

using namespace vorn::modules;

namespace {

constexpr int32_t kStandardFaxWidth = 1728;
constexpr uint64_t kMaxFaxBytes = 64u << 20;
constexpr uint32_t kMaxFaxWidth = 1u << 16;

// The data of the file, read whole (bounded).
int32_t ReadData(const ModuleFile& file, std::vector<uint8_t>* data) {
    if (!file.ok() || file.size() == 0 || file.size() > kMaxFaxBytes) return MODULE_INVALID_FORMAT;
    data->resize(size_t(file.size()));
    return file.ReadAt(0, data->data(), uint32_t(data->size())) ? MODULE_OK : MODULE_READ_ERROR;
}

// Lines the data holds: every line libtiff decodes cleanly before the data
// ends (it warns at the end of the data and at damaged lines).
uint32_t CountLines(const std::vector<uint8_t>& data, uint32_t width, FaxCoding coding) {
    // A line takes at least one bit.
    const uint64_t most = uint64_t(data.size()) * 8;
    const uint32_t limit = most > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(most);
    TiffClient client(FaxAsTiff(data, width, limit, coding));
    TIFF* tif = client.get();
    if (!tif) return 0;
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)) + 4);
    uint32_t lines = 0;
    while (lines < limit && TIFFReadScanline(tif, line.data(), lines, 0) == 1 && !client.failed() && !client.warned())
        ++lines;
    return lines;
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    FileInfoRecord* info = context->info;
    if (!(info->flags & FIF_FROM_LOADINFO)) return MODULE_INVALID_FORMAT;
    FaxCoding coding;
    if (!FaxCodingOf(info->format, &coding)) return MODULE_INVALID_FORMAT;
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    if (info->width == -1) info->width = kStandardFaxWidth;
    if (info->width <= 0 || uint32_t(info->width) > kMaxFaxWidth) return MODULE_INVALID_FORMAT;
    if (info->height == -1) {
        const ModuleFile file(context);
        std::vector<uint8_t> data;
        const int32_t rc = ReadData(file, &data);
        if (rc != MODULE_OK) return rc == MODULE_READ_ERROR ? rc : MODULE_INVALID_FORMAT;
        const uint32_t lines = CountLines(data, uint32_t(info->width), coding);
        if (lines == 0) return MODULE_INVALID_FORMAT;
        info->height = int32_t(lines);
    }
    info->bitsPerPixel = 1;
    info->samplesPerPixel = 1;
    info->paletteColors = 2;
    return FinishInfo(context, 1, 1);
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    ModuleBitmap& rows = *context->rows;
    FaxCoding coding;
    if (!FaxCodingOf(context->info->format, &coding) || rows.bitsPerPixel != 1 || rows.width <= 0 || rows.height <= 0 ||
        uint32_t(rows.width) > kMaxFaxWidth)
        return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    std::vector<uint8_t> data;
    const int32_t read = ReadData(file, &data);
    if (read != MODULE_OK) return read;
    TiffClient client(FaxAsTiff(data, uint32_t(rows.width), uint32_t(rows.height), coding));
    TIFF* tif = client.get();
    if (!tif) return MODULE_INVALID_FORMAT;
    SetPaletteEntry(rows, 0, 255, 255, 255);
    SetPaletteEntry(rows, 1, 0, 0, 0);
    const uint32_t stride = rows.bytesPerLine, band = 64;
    std::vector<uint8_t> bandRows(size_t(stride) * band);
    RowSink sink(context);
    for (uint32_t first = 0; first < uint32_t(rows.height); first += band) {
        const uint32_t n = first + band > uint32_t(rows.height) ? uint32_t(rows.height) - first : band;
        for (uint32_t y = 0; y < n; ++y) {
            uint8_t* line = bandRows.data() + size_t(y) * stride;
            memset(line, 0, stride);
            // Lines past the end of the data stay white.
            if (TIFFReadScanline(tif, line, first + y, 0) != 1) memset(line, 0, stride);
        }
        const int32_t rc = sink.Deliver(bandRows.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
