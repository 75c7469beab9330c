// BMP loading, our own code: palette images of 1 to 8 bits as their indices
// with the file's palette, RLE8 and RLE4 expanded to indices, 16-bit 5-5-5,
// 24-bit and 32-bit BGRx as stored, other bit fields as 24-bit BGR; rows as
// stored (bottom-up files in Orientation 4, top-down in 1), for files and for
// the images of icons and cursors (whose AND mask is not part of the image).
// Headerless data that the load-info callback describes (raw codes 156 to
// 159: packed rows, RLE4, RLE8, bit fields), top row first.
#include "bmp_header.h"
#include "common/raw_data.h"

#include <tmmintrin.h>

#include <utility>
#include <vector>

using namespace vorn::modules;

namespace {

// One field of a pixel and how its value scales to 0..255: v * 255 / largest,
// truncated, from a table for fields of up to 8 bits; the top 8 bits of wider
// ones. Made once a load, not once a pixel.
class Field {
public:
    explicit Field(uint32_t mask) : mask_(mask) {
        if (!mask) return;  // no field: every value 0
        while (!(mask & 1)) mask >>= 1, ++shift_;
        uint32_t width = 0;
        while (mask & 1) mask >>= 1, ++width;
        down_ = width > 8 ? width - 8 : 0;
        if (width <= 8) {
            const uint32_t largest = (1u << width) - 1;
            for (uint32_t v = 0; v <= largest; ++v) scale_[v] = uint8_t(v * 255 / largest);
        }
    }
    uint8_t operator()(uint32_t pixel) const {
        const uint32_t v = (pixel & mask_) >> shift_;
        return down_ ? uint8_t(v >> down_) : scale_[v];
    }
    // The byte of a little-endian pixel that is this field (a whole byte of
    // 8 bits, which scales to itself), or -1.
    int32_t Byte() const { return mask_ && shift_ % 8 == 0 && mask_ == 0xFFu << shift_ ? int32_t(shift_ / 8) : -1; }

private:
    uint32_t mask_, shift_ = 0, down_ = 0;
    uint8_t scale_[256] = {};
};

// The three fields of a layout, red, green and blue.
struct Fields {
    explicit Fields(const uint32_t masks[3]) : red(masks[0]), green(masks[1]), blue(masks[2]) {}
    Field red, green, blue;
};

// Pixels whose blue, green and red are whole bytes b, g and r of four into
// BGR, four pixels a shuffle. Each store covers 16 bytes for 12, so the last
// pixels of the row are left to the caller: `width` is the count done.
__attribute__((target("ssse3"))) int64_t ByteFieldsSsse3(const uint8_t* in, uint8_t* out, int64_t width, int32_t b,
                                                         int32_t g, int32_t r) {
    alignas(16) int8_t pick[16];
    for (int32_t j = 0; j < 4; ++j) {
        pick[3 * j] = int8_t(4 * j + b);
        pick[3 * j + 1] = int8_t(4 * j + g);
        pick[3 * j + 2] = int8_t(4 * j + r);
    }
    for (int32_t k = 12; k < 16; ++k) pick[k] = -128;
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
    int64_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(p, order));
    }
    return x;
}

// One row of bit fields into 24-bit BGR.
void FieldsRow(const BmpHeader& h, const Fields& fields, const uint8_t* in, uint8_t* out) {
    // A copy of its own: the bytes written cannot alias it, so its shifts and
    // masks stay in registers.
    const Fields f = fields;
    const int64_t width = h.width;
    if (h.bits == 16) {
        for (int64_t x = 0; x < width; ++x, out += 3) {
            const uint32_t p = LE16(in + 2 * x);
            out[0] = f.blue(p), out[1] = f.green(p), out[2] = f.red(p);
        }
        return;
    }
    // The usual layouts have each field in a byte of its own: copies of bytes.
    const int32_t b = f.blue.Byte(), g = f.green.Byte(), r = f.red.Byte();
    if (b >= 0 && g >= 0 && r >= 0) {
        static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
        const int64_t done = ssse3 ? ByteFieldsSsse3(in, out, width, b, g, r) : 0;
        in += 4 * done, out += 3 * done;
        for (int64_t x = done; x < width; ++x, in += 4, out += 3) out[0] = in[b], out[1] = in[g], out[2] = in[r];
        return;
    }
    for (int64_t x = 0; x < width; ++x, out += 3) {
        const uint32_t p = LE32(in + 4 * x);
        out[0] = f.blue(p), out[1] = f.green(p), out[2] = f.red(p);
    }
}

void PutIndex(uint8_t* row, uint32_t x, uint32_t bits, uint32_t v) {
    if (bits == 8) {
        row[x] = uint8_t(v);
    } else {
        const uint32_t shift = (x & 1) ? 0 : 4;
        row[x >> 1] = uint8_t((row[x >> 1] & ~(0xF << shift)) | ((v & 0xF) << shift));
    }
}

// Expands RLE8 or RLE4 codes read from `in` into rows of indices (stored
// order); pixels the codes skip (deltas, early ends of lines) stay index 0.
// The codes are read as they are used, up to the end of the bitmap or of the
// data: how many bytes an image takes has no bound (runs of one pixel, deltas
// that move nothing).
void ExpandRle(FileReader& in, const BmpHeader& h, std::vector<uint8_t>& image, uint32_t stride) {
    const uint32_t bits = h.bits, width = uint32_t(h.width), height = uint32_t(h.height);
    uint32_t x = 0, y = 0;
    // x stays within 0..width: pixels right of the image are dropped.
    auto put = [&](uint32_t v) {
        if (x >= width) return;
        PutIndex(image.data() + size_t(y) * stride, x, bits, v);
        ++x;
    };
    uint8_t code[2], run[256];
    while (y < height && in.Read(code, 2) == 2) {
        const uint8_t count = code[0], value = code[1];
        if (count) {
            for (uint32_t k = 0; k < count && x < width; ++k)
                put(bits == 8 ? value : (k & 1) ? (value & 0xF) : (value >> 4));
            continue;
        }
        if (value == 0) {  // end of line
            x = 0, ++y;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta
            uint8_t move[2];
            if (in.Read(move, 2) != 2) break;
            // Past the right edge nothing more of this line is drawn.
            x += move[0], y += move[1];
            if (x > width) x = width;
        } else {  // absolute run of `value` pixels, padded to a word
            const uint32_t n = value;
            const uint32_t bytes = bits == 8 ? n : (n + 1) / 2;
            if (in.Read(run, bytes) != bytes) break;
            for (uint32_t k = 0; k < n; ++k) put(bits == 8 ? run[k] : (k & 1) ? (run[k / 2] & 0xF) : (run[k / 2] >> 4));
            if (bytes & 1) in.Seek(in.position() + 1);
        }
    }
}

// Raw codes of headerless data.
enum : int32_t { RAW_ROWS = 156, RAW_RLE4 = 157, RAW_RLE8 = 158, RAW_FIELDS = 159 };

// One pixel of bit fields in the row format: 16-bit 5-5-5 with blue lowest,
// or 32-bit BGRx; an RGB row format has red first (lowest).
void FieldsPixel(uint32_t p, const Fields& f, const ModuleBitmap& rows, uint8_t* out) {
    const bool rgb = rows.colorOrder == 0;
    uint8_t r = f.red(p), g = f.green(p), b = f.blue(p);
    if (rgb) std::swap(r, b);
    if (rows.bitsPerPixel == 16) {
        const uint32_t v = uint32_t(r >> 3) << 10 | uint32_t(g >> 3) << 5 | uint32_t(b >> 3);
        out[0] = uint8_t(v), out[1] = uint8_t(v >> 8);
        return;
    }
    out[0] = b, out[1] = g, out[2] = r, out[3] = 0;
}

// Rows of headerless data: packed rows ((width x bits + 7) / 8 bytes), DIB
// RLE codes, or bit fields whose masks the description gives (the default
// masks of the depth when it gives none). Rows missing from the data stay 0.
int32_t LoadRaw(LoadContext* context, const LoadInfoRecord* d) {
    ModuleBitmap& rows = *context->rows;
    const int32_t code = context->info->format;
    const uint32_t width = uint32_t(rows.width), height = uint32_t(rows.height), bits = uint32_t(rows.bitsPerPixel);
    if (rows.width <= 0 || rows.height <= 0) return MODULE_INVALID_FORMAT;
    if ((code == RAW_RLE4 && bits != 4) || (code == RAW_RLE8 && bits != 8) ||
        (code == RAW_FIELDS && bits != 16 && bits != 32))
        return MODULE_INVALID_FORMAT;
    TakeDescriptionPalette(d, rows);
    const uint64_t packed = (uint64_t(width) * bits + 7) / 8;
    const bool rle = code == RAW_RLE4 || code == RAW_RLE8;
    const ModuleFile file(context);
    const uint32_t stride = rows.bytesPerLine;
    if (rle) {
        if (!file.ok()) return MODULE_INVALID_FORMAT;
        if (uint64_t(stride) * height > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
        BmpHeader h;
        h.width = width, h.height = height, h.bits = bits;
        std::vector<uint8_t> image(size_t(stride) * height, 0);
        FileReader in(file, 0);
        ExpandRle(in, h, image, stride);
        if (in.failed()) return MODULE_READ_ERROR;
        return LoadResult(RowSink(context).Deliver(image.data(), 0, int32_t(height)));
    }
    std::vector<uint8_t> data;
    const int32_t read = ReadRawData(file, packed * height, &data);
    if (read != MODULE_OK) return read;
    uint32_t masks[3] = {d ? d->moduleWords[RDW_RED_MASK] : 0, d ? d->moduleWords[RDW_GREEN_MASK] : 0,
                         d ? d->moduleWords[RDW_BLUE_MASK] : 0};
    if (!masks[0] || !masks[1] || !masks[2]) {
        masks[0] = bits == 16 ? 0x7C00 : 0xFF0000;
        masks[1] = bits == 16 ? 0x03E0 : 0xFF00;
        masks[2] = bits == 16 ? 0x001F : 0xFF;
    }
    // As in files: a mask of more than one run of bits has no one value.
    if (code == RAW_FIELDS)
        for (uint32_t m : masks)
            if (!BmpMaskContiguous(m)) return MODULE_INVALID_FORMAT;
    const Fields fields(masks);
    return DeliverBands(context, height, [&](uint32_t first, uint32_t n, uint8_t* band) {
        for (uint32_t y = 0; y < n; ++y) {
            const uint64_t at = (uint64_t(first) + y) * packed;
            if (at >= data.size()) break;
            const uint8_t* in = data.data() + at;
            const size_t have = size_t(data.size() - at < packed ? data.size() - at : packed);
            uint8_t* out = band + size_t(y) * stride;
            if (code == RAW_ROWS) {
                memcpy(out, in, have);
                continue;
            }
            const uint32_t step = bits / 8;
            for (uint32_t x = 0; x < width && (x + 1) * step <= have; ++x)
                FieldsPixel(bits == 16 ? LE16(in + 2 * x) : LE32(in + 4 * x), fields, rows, out + x * step);
        }
    });
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    if (const LoadInfoRecord* d = RawDescription(context)) {
        const int32_t code = context->info->format;
        if (code >= RAW_ROWS && code <= RAW_FIELDS) return LoadRaw(context, d);
    }
    ModuleBitmap& rows = *context->rows;
    const ModuleFile file(context);
    uint8_t head[14];
    if (!file.ReadAt(0, head, 14)) return MODULE_INVALID_FORMAT;
    const int32_t asked = context->info->page > 0 ? context->info->page : 1;
    uint64_t headerAt;
    uint64_t dataAt = 0;
    const bool icon = !(head[0] == 'B' && head[1] == 'M');
    if (!icon) {
        headerAt = 14;
        dataAt = LE32(head + 10);
    } else {
        uint8_t entry[16];
        if (LE16(head + 4) < asked || !file.ReadAt(6 + uint64_t(asked - 1) * 16, entry, 16))
            return MODULE_INVALID_FORMAT;
        headerAt = LE32(entry + 12);
    }
    BmpHeader h;
    if (!ReadBmpHeader(file, headerAt, icon, &h)) return MODULE_INVALID_FORMAT;
    if (h.width != rows.width || h.height != rows.height || h.loadBits != rows.bitsPerPixel)
        return MODULE_INVALID_FORMAT;
    if (h.compression != 0 && h.compression != 1 && h.compression != 2 && h.compression != 3 && h.compression != 6)
        return MODULE_INVALID_FORMAT;  // JPEG and PNG inside BMP are not read
    if (h.bits <= 8) {
        std::vector<uint8_t> palette(size_t(h.paletteCount) * h.paletteEntry);
        if (!palette.empty() && !file.ReadAt(h.paletteAt, palette.data(), uint32_t(palette.size())))
            return MODULE_INVALID_FORMAT;
        for (uint32_t i = 0; i < h.paletteCount; ++i) {
            const uint8_t* e = palette.data() + size_t(i) * h.paletteEntry;
            SetPaletteEntry(rows, i, e[2], e[1], e[0]);
        }
        if (icon) dataAt = h.paletteAt + uint64_t(h.paletteCount) * h.paletteEntry;
    } else if (icon) {
        dataAt = h.paletteAt;
    }
    const uint32_t width = uint32_t(h.width), height = uint32_t(h.height), stride = rows.bytesPerLine;
    const uint64_t fileStride = ((uint64_t(width) * h.bits + 31) / 32) * 4;
    RowSink sink(context);
    // Row numbers count stored lines: the file's first line is line 0.
    if (h.compression == 1 || h.compression == 2) {
        if (dataAt >= file.size() || uint64_t(stride) * height > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
        std::vector<uint8_t> image(size_t(stride) * height, 0);
        FileReader in(file, dataAt);
        ExpandRle(in, h, image, stride);
        if (in.failed()) return MODULE_READ_ERROR;
        return LoadResult(sink.Deliver(image.data(), 0, int32_t(height)));
    }
    const bool convert = h.loadBits != int32_t(h.bits);
    const Fields fields(h.masks);
    const uint32_t band = height < 64 ? height : 64;
    std::vector<uint8_t> in(size_t(fileStride) * band), out(convert ? size_t(stride) * band : 0);
    // Past the data every line is zeros, and zero pixels convert to zeros:
    // the buffers remember how much of them may hold anything else, so that
    // the lines a file claims past its data cost neither clearing nor decoding.
    uint64_t inUsed = 0;   // bytes of `in` that may not be zero
    uint32_t outUsed = 0;  // lines of `out` that may not be zero
    for (uint32_t first = 0; first < height; first += band) {
        const uint32_t n = first + band > height ? height - first : band;
        // A file cut short keeps zeros in its missing lines, also when it
        // ends before its first line.
        const uint64_t at = dataAt + uint64_t(first) * fileStride;
        const int64_t got = at >= file.size() ? 0 : file.ReadSome(at, in.data(), uint32_t(fileStride * n));
        if (got < 0) return MODULE_READ_ERROR;
        if (inUsed > uint64_t(got)) memset(in.data() + got, 0, size_t(inUsed - uint64_t(got)));
        inUsed = uint64_t(got);
        if (convert) {
            const uint32_t lines = uint32_t((uint64_t(got) + fileStride - 1) / fileStride);
            for (uint32_t y = 0; y < lines; ++y)
                FieldsRow(h, fields, in.data() + size_t(y) * fileStride, out.data() + size_t(y) * stride);
            if (outUsed > lines) memset(out.data() + size_t(lines) * stride, 0, size_t(outUsed - lines) * stride);
            outUsed = lines;
        }
        const int32_t rc = sink.Deliver(convert ? out.data() : in.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
