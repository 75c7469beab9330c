// PCX loading, our own code (the field's libraries have no PCX reader that
// keeps palette indices): the run-length scan lines of PCX and of the pages
// of DCX; 1 bit as black and white; 2, 4 and 8 bits of one plane as indices
// with the header's palette (8 bits: the 256 colours at the end of the file
// when present); 2 to 4 planes of 1 bit combined into indices with the
// header's palette; 3 and 4 planes of 8 bits as 24-bit RGB and 32-bit RGBA.
#include "common/module_common.h"

#include <vector>

using namespace vorn::modules;

namespace {

constexpr uint32_t kDcxMagic = 0x3ADE68B1;

// Decodes the run-length data of one scan line (all planes); runs may go on
// into the next line. False at the end of the data or when a read fails.
class PcxRuns {
public:
    PcxRuns(const ModuleFile& file, uint64_t at) : reader_(file, at) {}
    bool failed() const { return reader_.failed(); }
    bool Line(uint8_t* out, uint32_t bytes) {
        uint32_t done = 0;
        while (done < bytes) {
            if (run_ == 0) {
                uint8_t c;
                if (reader_.Read(&c, 1) != 1) {
                    memset(out + done, 0, bytes - done);
                    return false;
                }
                if ((c & 0xC0) == 0xC0) {
                    run_ = c & 0x3F;
                    if (reader_.Read(&value_, 1) != 1) run_ = 0;
                } else {
                    run_ = 1;
                    value_ = c;
                }
                continue;
            }
            out[done++] = value_;
            --run_;
        }
        return true;
    }

private:
    FileReader reader_;
    uint32_t run_ = 0;
    uint8_t value_ = 0;
};

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    ModuleBitmap& rows = *context->rows;
    const ModuleFile file(context);
    uint8_t magic[4];
    if (!file.ReadAt(0, magic, 4)) return MODULE_INVALID_FORMAT;
    uint64_t at = 0, end = file.size();
    if (LE32(magic) == kDcxMagic) {
        const int32_t page = context->info->page > 0 ? context->info->page : 1;
        uint8_t word[4];
        if (page > 1023 || !file.ReadAt(4 + uint64_t(page - 1) * 4, word, 4)) return MODULE_INVALID_FORMAT;
        at = LE32(word);
        // The page ends where the next page in the file begins (the table
        // need not list the pages in the order they are stored), or at the
        // end of the file.
        for (uint32_t i = 0; i < 1023 && file.ReadAt(4 + uint64_t(i) * 4, word, 4) && LE32(word) != 0; ++i)
            if (LE32(word) > at && LE32(word) < end) end = LE32(word);
    }
    uint8_t h[128];
    if (at == 0 && LE32(magic) == kDcxMagic) return MODULE_INVALID_FORMAT;
    if (!file.ReadAt(at, h, 128) || h[0] != 0x0A || h[2] != 1) return MODULE_INVALID_FORMAT;
    const uint32_t bits = h[3], planes = h[65], lineBytes = LE16(h + 66);
    const int32_t width = int32_t(LE16(h + 8)) - int32_t(LE16(h + 4)) + 1;
    const int32_t height = int32_t(LE16(h + 10)) - int32_t(LE16(h + 6)) + 1;
    if (width != rows.width || height != rows.height || int32_t(bits * planes) != rows.bitsPerPixel)
        return MODULE_INVALID_FORMAT;
    if (uint64_t(lineBytes) * 8 < uint64_t(width) * bits || lineBytes == 0) return MODULE_INVALID_FORMAT;

    // Palette.
    const uint32_t depth = bits * planes;
    if (depth == 1) {
        SetPaletteEntry(rows, 0, 0, 0, 0);
        SetPaletteEntry(rows, 1, 255, 255, 255);
    } else if (depth <= 8) {
        uint8_t tail[769];
        const bool atEnd = depth == 8 && end >= at + 128 + 769 && file.ReadAt(end - 769, tail, 769) && tail[0] == 0x0C;
        const uint32_t n = 1u << depth;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = atEnd ? tail + 1 + 3 * i : i < 16 ? h + 16 + 3 * i : nullptr;
            if (e) SetPaletteEntry(rows, i, e[0], e[1], e[2]);
        }
    }

    const uint32_t stride = rows.bytesPerLine;
    const uint64_t scan = uint64_t(lineBytes) * planes;
    if (scan > 0x100000) return MODULE_INVALID_FORMAT;
    std::vector<uint8_t> line(static_cast<size_t>(scan));
    const uint32_t band = uint32_t(height < 64 ? height : 64);
    std::vector<uint8_t> out(size_t(stride) * band);
    PcxRuns runs(file, at + 128);
    RowSink sink(context);
    bool ended = false;  // the data ended before the line before: every later line is zeros
    for (int32_t first = 0; first < height; first += int32_t(band)) {
        const int32_t n = first + int32_t(band) > height ? height - first : int32_t(band);
        for (int32_t y = 0; y < n; ++y) {
            uint8_t* o = out.data() + size_t(y) * stride;
            memset(o, 0, stride);
            // A file cut short keeps zeros; a read that fails ends the load.
            // Lines past the data's end are not decoded: a header may claim
            // far more lines than a short file holds.
            if (ended) continue;
            if (!runs.Line(line.data(), uint32_t(scan))) {
                if (runs.failed()) return MODULE_READ_ERROR;
                ended = true;
            }
            if (planes == 1) {
                memcpy(o, line.data(), (size_t(width) * bits + 7) / 8);
            } else if (bits == 1) {
                // Plane p holds bit p of the index; a pixel of 3 bits may
                // straddle two bytes of the packed row.
                for (int32_t x = 0; x < width; ++x)
                    for (uint32_t p = 0; p < planes; ++p)
                        if ((line[p * lineBytes + uint32_t(x) / 8] >> (7 - x % 8)) & 1) {
                            const uint32_t bit = uint32_t(x) * planes + (planes - 1 - p);
                            o[bit / 8] |= uint8_t(0x80 >> (bit % 8));
                        }
            } else {
                for (int32_t x = 0; x < width; ++x)
                    for (uint32_t p = 0; p < planes; ++p) o[size_t(x) * planes + p] = line[p * lineBytes + uint32_t(x)];
            }
        }
        const int32_t rc = sink.Deliver(out.data(), first, n);
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
