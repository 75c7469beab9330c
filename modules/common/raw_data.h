// Headerless data that the load-info callback described (the raw codes of a
// scanner's compressed strips): the description, the data read whole within
// a bound, and delivery of decoded rows in bands.
#pragma once

#include "common/module_common.h"

#include <vector>

namespace vorn::modules {

// The description of a load of raw data, or null.
inline const LoadInfoRecord* RawDescription(const LoadContext* context) {
    if (!context->info || !(context->info->flags & FIF_FROM_LOADINFO) || !context->loadInfoFilled) return nullptr;
    return &context->loadInfo;
}

// Description words handed through from the raw strip decoder.
enum RawDescriptionWord : int {
    RDW_RED_MASK = 0,
    RDW_GREEN_MASK = 1,
    RDW_BLUE_MASK = 2,
    RDW_POLARITY = 4,  // bilevel data: 0 white is index 0, otherwise index 1
    RDW_PLANES = 5,
};

// The description's palette into the row format (entries are blue, green, red, 0).
inline void TakeDescriptionPalette(const LoadInfoRecord* d, ModuleBitmap& rows) {
    if (!d || rows.bitsPerPixel > 8) return;
    for (uint32_t i = 0; i < (1u << rows.bitsPerPixel); ++i)
        SetPaletteEntry(rows, i, d->palette[4 * i + 2], d->palette[4 * i + 1], d->palette[4 * i]);
}

// The data from its start, at most `most` bytes (less when it is shorter).
inline int32_t ReadRawData(const ModuleFile& file, uint64_t most, std::vector<uint8_t>* out) {
    if (!file.ok()) return MODULE_INVALID_FORMAT;
    const uint64_t n = file.size() < most ? file.size() : most;
    if (n > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
    out->resize(size_t(n));
    const int64_t got = n ? file.ReadSome(0, out->data(), uint32_t(n)) : 0;
    if (got < 0) return MODULE_READ_ERROR;
    out->resize(size_t(got));
    return MODULE_OK;
}

// Delivers an image of rows `stride` bytes apart in bands of 64 rows; each
// band is made by `make(first, count, band)` just before it goes.
template <class Make>
int32_t DeliverBands(const LoadContext* context, uint32_t height, Make make) {
    const uint32_t stride = context->rows->bytesPerLine, band = height < 64 ? height : 64;
    std::vector<uint8_t> rows(size_t(stride) * band);
    RowSink sink(context);
    for (uint32_t first = 0; first < height; first += band) {
        const uint32_t n = first + band > height ? height - first : band;
        memset(rows.data(), 0, rows.size());
        make(first, n, rows.data());
        const int32_t rc = sink.Deliver(rows.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace vorn::modules
