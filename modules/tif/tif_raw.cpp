// Headerless PackBits data that the load-info callback described (raw code
// 160): each row's bytes packed as TIFF PackBits does, top row first; rows of
// (width x bits + 7) / 8 bytes, or, for 24-bit data in planes (the
// description's planes word), one plane of red, green and blue after the
// other, each a byte a pixel. Rows the data does not reach stay 0.
#include "tif_raw.h"

#include "common/raw_data.h"

#include <memory>
#include <vector>

namespace vorn::modules {
namespace {

// The PackBits stream, its codes read from the file as they are used (codes
// may take up to twice the bytes of their rows); a code's run may go on into
// the next row.
class PackBits {
public:
    explicit PackBits(FileReader& in) : in_(in) {}
    // The next `count` bytes; those past the data are zeros.
    void Fill(uint8_t* out, size_t count) {
        while (count) {
            if (literal_) {
                const uint32_t n = uint32_t(literal_ < count ? literal_ : count);
                const uint32_t got = in_.Read(out, n);
                out += got, count -= got, literal_ -= got;
                if (got < n) {
                    literal_ = 0, ended_ = true;
                    break;
                }
                continue;
            }
            if (repeat_) {
                const size_t n = repeat_ < count ? repeat_ : count;
                memset(out, value_, n);
                out += n, count -= n, repeat_ -= n;
                continue;
            }
            uint8_t code;
            if (ended_ || in_.Read(&code, 1) != 1) {
                ended_ = true;
                break;
            }
            if (code < 0x80) {
                literal_ = size_t(code) + 1;
            } else if (code != 0x80) {
                if (in_.Read(&value_, 1) != 1) {
                    ended_ = true;
                    break;
                }
                repeat_ = size_t(257 - code);
            }
        }
        if (count) memset(out, 0, count);
    }

private:
    FileReader& in_;
    size_t literal_ = 0, repeat_ = 0;
    uint8_t value_ = 0;
    bool ended_ = false;
};

}  // namespace

int32_t LoadRawPackBits(LoadContext* context, const LoadInfoRecord* d) {
    ModuleBitmap& rows = *context->rows;
    if (rows.width <= 0 || rows.height <= 0) return MODULE_INVALID_FORMAT;
    const uint32_t width = uint32_t(rows.width), height = uint32_t(rows.height), bits = uint32_t(rows.bitsPerPixel);
    const bool planes = d && d->moduleWords[RDW_PLANES] != 0 && bits == 24;
    const uint64_t rowBytes = planes ? width : (uint64_t(width) * bits + 7) / 8;
    const uint64_t image = rowBytes * height * (planes ? 3 : 1);
    if (rowBytes > rows.bytesPerLine || image > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
    TakeDescriptionPalette(d, rows);
    const ModuleFile file(context);
    if (!file.ok()) return MODULE_INVALID_FORMAT;
    auto in = std::make_unique<FileReader>(file, 0);
    PackBits stream(*in);
    const uint32_t stride = rows.bytesPerLine;
    if (!planes) {
        const int32_t rc = DeliverBands(context, height, [&](uint32_t, uint32_t n, uint8_t* band) {
            for (uint32_t y = 0; y < n; ++y) stream.Fill(band + size_t(y) * stride, size_t(rowBytes));
        });
        return in->failed() ? MODULE_READ_ERROR : rc;
    }
    std::vector<uint8_t> planeBytes(static_cast<size_t>(image));
    stream.Fill(planeBytes.data(), planeBytes.size());
    if (in->failed()) return MODULE_READ_ERROR;
    const size_t planeSize = size_t(rowBytes) * height;
    return DeliverBands(context, height, [&](uint32_t first, uint32_t n, uint8_t* band) {
        for (uint32_t y = 0; y < n; ++y) {
            uint8_t* out = band + size_t(y) * stride;
            const size_t at = size_t(first + y) * width;
            for (uint32_t x = 0; x < width; ++x)
                for (int k = 0; k < 3; ++k) out[3 * x + k] = planeBytes[size_t(k) * planeSize + at + x];
        }
    });
}

}  // namespace vorn::modules
