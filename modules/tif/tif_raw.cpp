// Headerless PackBits data that the load-info callback described (raw code
// 160): each row's bytes packed as TIFF PackBits does, top row first; rows of
// (width x bits + 7) / 8 bytes, or, for 24-bit data in planes (the
// description's planes word), one plane of red, green and blue after the
// other, each a byte a pixel. Rows the data does not reach stay 0.
#include "tif_raw.h"

#include "common/raw_data.h"

#include <vector>

namespace vorn::modules {
namespace {

// The PackBits stream; a code's run may go on into the next row.
class PackBits {
public:
    PackBits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The next `count` bytes; those past the data are zeros.
    void Fill(uint8_t* out, size_t count) {
        while (count) {
            if (literal_) {
                size_t n = literal_ < count ? literal_ : count;
                if (n > size_ - at_) n = size_ - at_;
                if (n == 0) break;
                memcpy(out, data_ + at_, n);
                at_ += n, out += n, count -= n, literal_ -= n;
                continue;
            }
            if (repeat_) {
                const size_t n = repeat_ < count ? repeat_ : count;
                memset(out, value_, n);
                out += n, count -= n, repeat_ -= n;
                continue;
            }
            if (at_ >= size_) break;
            const int8_t code = int8_t(data_[at_++]);
            if (code >= 0) {
                literal_ = size_t(code) + 1;
            } else if (code != -128) {
                if (at_ >= size_) break;
                repeat_ = size_t(1 - code);
                value_ = data_[at_++];
            }
        }
        if (count) memset(out, 0, count);
    }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0, literal_ = 0, repeat_ = 0;
    uint8_t value_ = 0;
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
    // PackBits grows a row by at most one code byte in 128.
    const ModuleFile file(context);
    std::vector<uint8_t> data;
    const int32_t read = ReadRawData(file, image + image / 128 + uint64_t(height) * 3 + 16, &data);
    if (read != MODULE_OK) return read;
    PackBits stream(data.data(), data.size());
    const uint32_t stride = rows.bytesPerLine;
    if (!planes) {
        return DeliverBands(context, height, [&](uint32_t, uint32_t n, uint8_t* band) {
            for (uint32_t y = 0; y < n; ++y) stream.Fill(band + size_t(y) * stride, size_t(rowBytes));
        });
    }
    std::vector<uint8_t> planeBytes(static_cast<size_t>(image));
    stream.Fill(planeBytes.data(), planeBytes.size());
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
