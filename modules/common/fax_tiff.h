// Headerless CCITT data as libtiff reads it: a small TIFF made in memory
// around the data (one strip, the size, the coding), so that the FAX module
// and the TIF module (raw modified Huffman) decode with libtiff's one CCITT
// decoder. Group 3 one-dimensional data comes in three schemes, and the data
// says which: T.4 rows, each after an end-of-line code (the data begins with
// one); modified Huffman rows without end-of-line codes, each starting on a
// byte boundary (libtiff's CCITT RLE); or such rows packed bit after bit.
#pragma once

#include "common/raw_data.h"
#include "common/tiff_client.h"

#include <vector>

namespace vorn::modules {

enum class FaxCoding { G3_1D, G3_2D, G4, MH, MHPacked };

// Raw codes of fax data: 66 Group 3 one-dimensional, 67 Group 3
// two-dimensional, 68 Group 4, 162 modified Huffman.
inline bool IsFaxCode(int32_t code) { return code == 66 || code == 67 || code == 68 || code == 162; }

// The coding a fax file code is saved in: 66 Group 3 one-dimensional, 67 Group 3
// two-dimensional, 68 Group 4.
inline bool FaxCodingOf(int32_t code, FaxCoding* out) {
    switch (code) {
        case 66: *out = FaxCoding::G3_1D; return true;
        case 67: *out = FaxCoding::G3_2D; return true;
        case 68: *out = FaxCoding::G4; return true;
        default: return false;
    }
}

// The data wrapped in a little-endian TIFF of `width` by `height`.
inline std::vector<uint8_t> FaxAsTiff(const std::vector<uint8_t>& data, uint32_t width, uint32_t height,
                                      FaxCoding coding) {
    const bool t4 = coding == FaxCoding::G3_1D || coding == FaxCoding::G3_2D;
    const uint16_t compression = t4 ? 3 : coding == FaxCoding::G4 ? 4 : 2;
    const uint16_t count = t4 ? 10 : 9;
    const uint32_t ifd = 8, dataAt = ifd + 2 + count * 12u + 4;
    std::vector<uint8_t> b(dataAt + data.size(), 0);
    const uint8_t head[10] = {'I', 'I', 42, 0, uint8_t(ifd), 0, 0, 0, uint8_t(count), 0};
    memcpy(b.data(), head, sizeof head);
    size_t at = sizeof head;
    auto entry = [&b, &at](uint16_t tag, uint16_t type, uint32_t value) {
        const uint8_t e[12] = {
            uint8_t(tag),        uint8_t(tag >> 8),    uint8_t(type),       0, 1, 0, 0, 0, uint8_t(value),
            uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        memcpy(b.data() + at, e, sizeof e);
        at += sizeof e;
    };
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, 1);
    entry(259, 3, compression);
    entry(262, 3, 0);  // white is zero
    entry(273, 4, dataAt);
    entry(277, 3, 1);
    entry(278, 4, height);
    entry(279, 4, uint32_t(data.size()));
    if (t4) entry(292, 4, coding == FaxCoding::G3_2D ? 1 : 0);  // T4Options
    if (!data.empty()) memcpy(b.data() + dataAt, data.data(), data.size());
    return b;
}

// The rows of fax data, decoded one after another.
class FaxRows {
public:
    FaxRows(const std::vector<uint8_t>& data, uint32_t width, uint32_t height, FaxCoding coding)
        : client_(FaxAsTiff(data, width, height, coding)) {
        // Packed rows: libtiff's CCITT RLE without its byte alignment.
        if (client_.get() && coding == FaxCoding::MHPacked)
            TIFFSetField(client_.get(), TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL);
    }
    bool ok() const { return client_.get() != nullptr; }
    uint32_t lineBytes() const { return ok() ? uint32_t(TIFFScanlineSize(client_.get())) : 0; }
    // The next row into `line` (lineBytes() bytes); false when libtiff could not decode it.
    bool Next(uint8_t* line) { return TIFFReadScanline(client_.get(), line, row_++, 0) == 1; }
    // No complaint of libtiff so far (it warns at damaged rows and at the end of the data).
    bool clean() const { return !client_.failed() && !client_.warned(); }

private:
    TiffClient client_;
    uint32_t row_ = 0;
};

// Rows that decode cleanly from the start, at most `limit`.
inline uint32_t CleanFaxRows(const std::vector<uint8_t>& data, uint32_t width, uint32_t limit, FaxCoding coding) {
    FaxRows rows(data, width, limit, coding);
    if (!rows.ok()) return 0;
    std::vector<uint8_t> line(size_t(rows.lineBytes()) + 4);
    uint32_t n = 0;
    while (n < limit && rows.Next(line.data()) && rows.clean()) ++n;
    return n;
}

// Group 3 data begins with an end-of-line code (after fill bits): eleven or
// more zero bits and a one. No modified Huffman code a row starts with has
// more than seven leading zeros.
inline bool StartsWithEol(const std::vector<uint8_t>& data) {
    uint32_t zeros = 0;
    for (uint8_t byte : data) {
        if (byte == 0) {
            zeros += 8;
            continue;
        }
        for (int bit = 7; !(byte >> bit & 1); --bit) ++zeros;
        return zeros >= 11;
    }
    return false;
}

// The coding of data under a raw code: Group 3 one-dimensional data (66, and
// 162) with end-of-line codes as T.4, else modified Huffman rows, byte-aligned
// unless the first rows decode cleanly only when packed.
inline bool ChooseFaxCoding(int32_t code, const std::vector<uint8_t>& data, uint32_t width, FaxCoding* out) {
    switch (code) {
        case 67: *out = FaxCoding::G3_2D; return true;
        case 68: *out = FaxCoding::G4; return true;
        case 66:
        case 162: {
            if (StartsWithEol(data)) {
                *out = FaxCoding::G3_1D;
                return true;
            }
            constexpr uint32_t kTrialRows = 8;
            const uint32_t aligned = CleanFaxRows(data, width, kTrialRows, FaxCoding::MH);
            const uint32_t packed =
                aligned < kTrialRows ? CleanFaxRows(data, width, kTrialRows, FaxCoding::MHPacked) : 0;
            *out = packed > aligned ? FaxCoding::MHPacked : FaxCoding::MH;
            return true;
        }
        default: return false;
    }
}

constexpr uint64_t kMaxFaxBytes = 64u << 20;
constexpr uint32_t kMaxFaxWidth = 1u << 16;

// The data of the file, read whole (bounded).
inline int32_t ReadFaxData(const ModuleFile& file, std::vector<uint8_t>* data) {
    if (!file.ok() || file.size() == 0 || file.size() > kMaxFaxBytes) return MODULE_INVALID_FORMAT;
    data->resize(size_t(file.size()));
    return file.ReadAt(0, data->data(), uint32_t(data->size())) ? MODULE_OK : MODULE_READ_ERROR;
}

// fltLoad of fax data that the load-info callback described: rows past the
// end of the data stay white.
inline int32_t LoadFaxData(LoadContext* context) {
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    ModuleBitmap& rows = *context->rows;
    if (!IsFaxCode(context->info->format) || rows.bitsPerPixel != 1 || rows.width <= 0 || rows.height <= 0 ||
        uint32_t(rows.width) > kMaxFaxWidth)
        return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    std::vector<uint8_t> data;
    const int32_t read = ReadFaxData(file, &data);
    if (read != MODULE_OK) return read;
    FaxCoding coding;
    if (!ChooseFaxCoding(context->info->format, data, uint32_t(rows.width), &coding)) return MODULE_INVALID_FORMAT;
    FaxRows decoder(data, uint32_t(rows.width), uint32_t(rows.height), coding);
    if (!decoder.ok()) return MODULE_INVALID_FORMAT;
    // CCITT codes white as 0 bits; a description with a polarity wants white at index 1.
    const LoadInfoRecord* d = RawDescription(context);
    const bool whiteAtOne = d && d->moduleWords[RDW_POLARITY] != 0;
    SetPaletteEntry(rows, whiteAtOne ? 1 : 0, 255, 255, 255);
    SetPaletteEntry(rows, whiteAtOne ? 0 : 1, 0, 0, 0);
    const uint32_t stride = rows.bytesPerLine, band = 64;
    const uint32_t fullBytes = uint32_t(rows.width) / 8, tailBits = uint32_t(rows.width) % 8;
    std::vector<uint8_t> bandRows(size_t(stride) * band);
    RowSink sink(context);
    for (uint32_t first = 0; first < uint32_t(rows.height); first += band) {
        const uint32_t n = first + band > uint32_t(rows.height) ? uint32_t(rows.height) - first : band;
        for (uint32_t y = 0; y < n; ++y) {
            uint8_t* line = bandRows.data() + size_t(y) * stride;
            memset(line, 0, stride);
            if (!decoder.Next(line)) memset(line, 0, stride);  // past the end of the data
            if (whiteAtOne) {
                for (uint32_t i = 0; i < fullBytes; ++i) line[i] = uint8_t(~line[i]);
                if (tailBits) line[fullBytes] = uint8_t(~line[fullBytes] & (0xFF00 >> tailBits));
            }
        }
        const int32_t rc = sink.Deliver(bandRows.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace vorn::modules
