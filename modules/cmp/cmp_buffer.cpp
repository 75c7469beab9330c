// Strip codec of the bitmap core's 24-bit strips (also installed as
// DUZEZ14I.DLL), and JPEG in memory:
//   format 20: lossless. Each line's bytes minus those one pixel to the
//   left, deflated (zlib, fastest level); a tag byte says how: 'Z' deflated,
//   'R' the lines as they are when deflating would not be smaller. Every
//   byte of every line comes back, padding included.
//   format 10: JPEG (24-bit BGR or 8-bit gray lines, top line first);
//   fltSaveBuffer's codec option is the libjpeg quality (1..100, else 75);
//   fltLoadBuffer decodes any baseline or progressive JPEG of the size asked.
#include "cmp/jpeg_writer.h"

#include <zlib.h>

using namespace vorn::modules;

namespace {

// Tag in the first byte of a format 20 buffer; the load refuses other values.
constexpr uint8_t kDeflated = 'Z', kRaw = 'R';

// Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
// words, 16 bytes. The product is taken in 64 bits so that it can't overflow.
uint32_t LineBytes(int32_t width, int32_t bits) { return uint32_t((uint64_t(width) * bits + 31) / 32 * 4); }

bool Shape(int32_t width, int32_t lines, int32_t bits, uint32_t* stride, uint64_t* total) {
    if (width <= 0 || lines == 0 || bits < 1 || bits > 64 || width > (1 << 24)) return false;
    // A negative count stands for as many lines. Widening before the negation keeps INT32_MIN from
    // overflowing; the limit on the total then refuses it.
    const int64_t n = lines < 0 ? -int64_t(lines) : lines;
    *stride = LineBytes(width, bits);
    *total = uint64_t(*stride) * uint64_t(n);
    // Up to this limit the total fits zlib's uInt, and total + 1, with the tag byte, fits the
    // 32-bit count.
    return *total <= 0x7FFFFFFF;
}

// On entry *count is the room in `out`, on success the bytes used; a failure leaves it unchanged.
// `step` is the distance to the same channel of the pixel on the left: 3 for 24 bits, 1 below 8
// bits.
int32_t SaveLossless(const uint8_t* pixels, uint32_t stride, uint64_t total, uint32_t step, uint8_t* out,
                     uint32_t* count) {
    const uint32_t room = *count;
    if (room < 1) return MODULE_BUFFER_TOO_SMALL;
    std::vector<uint8_t> delta(static_cast<size_t>(total));
    for (uint64_t at = 0; at < total; at += stride) {
        const uint8_t* p = pixels + at;
        uint8_t* d = delta.data() + at;
        for (uint32_t i = 0; i < step && i < stride; ++i) d[i] = p[i];
        // Differences wrap modulo 256: 250 followed by 4 stores 10, and the load gets 250 + 10 = 4
        // back. Each line starts from its own first `step` bytes and needs no other line.
        for (uint32_t i = step; i < stride; ++i) d[i] = uint8_t(p[i] - p[i - step]);
    }
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return MODULE_NO_MEMORY;
    z.next_in = delta.data();
    z.avail_in = uInt(total);
    z.next_out = out + 1;
    z.avail_out = room - 1;
    // A single call must finish the stream. When the room runs out first, the result is not
    // Z_STREAM_END and the raw form is tried.
    const int rc = deflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    deflateEnd(&z);
    if (rc == Z_STREAM_END && produced + 1 < total + 1) {
        out[0] = kDeflated;
        *count = uint32_t(produced + 1);
        return MODULE_OK;
    }
    if (total + 1 > room) return MODULE_BUFFER_TOO_SMALL;
    out[0] = kRaw;
    // The raw form holds the pixels themselves, not the differences, so the load has nothing to
    // undo. It overwrites whatever the deflate attempt left here.
    memcpy(out + 1, pixels, size_t(total));
    *count = uint32_t(total + 1);
    return MODULE_OK;
}

int32_t LoadLossless(const uint8_t* data, uint32_t count, uint8_t* pixels, uint32_t stride, uint64_t total,
                     uint32_t step) {
    if (count < 1) return MODULE_INVALID_FORMAT;
    if (data[0] == kRaw) {
        // The size must match exactly: the buffer doesn't record its shape, so a mismatch is the
        // one sign that the caller asked for another.
        if (count - 1 != total) return MODULE_INVALID_FORMAT;
        memcpy(pixels, data + 1, size_t(total));
        return MODULE_OK;
    }
    if (data[0] != kDeflated) return MODULE_INVALID_FORMAT;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return MODULE_NO_MEMORY;
    z.next_in = const_cast<uint8_t*>(data + 1);
    z.avail_in = count - 1;
    z.next_out = pixels;
    z.avail_out = uInt(total);
    const int rc = inflate(&z, Z_FINISH);
    const uLong got = z.total_out;
    inflateEnd(&z);
    // The output room is exactly `total`: a longer stream can't reach its end, and a shorter one
    // ends with too few bytes. Both are refused, though `pixels` may already be partly written.
    if (rc != Z_STREAM_END || got != total) return MODULE_INVALID_FORMAT;
    for (uint64_t at = 0; at < total; at += stride) {
        uint8_t* p = pixels + at;
        // Must run left to right, since p[i - step] has to be restored before it is added.
        for (uint32_t i = step; i < stride; ++i) p[i] = uint8_t(p[i] + p[i - step]);
    }
    return MODULE_OK;
}

// JPEG into a caller's buffer.
struct BufferSink : JpegSink {
    // The bytes stay in the caller's buffer; filling it means it was too small.
    int32_t Take(const uint8_t*, size_t, bool last) override { return last ? MODULE_OK : MODULE_BUFFER_TOO_SMALL; }
};

struct BufferJob {
    JpegEncoder* enc;
    JpegSink* sink;
    const uint8_t* pixels;
    int32_t width;
    uint32_t n;
    int32_t bits, quality;
    uint32_t stride;
    uint8_t* out;
    uint32_t* count;
    void Steps() {
        // libjpeg writes straight into the caller's buffer, with *count as its room; *count is
        // replaced after the finish, so an error before that leaves it alone.
        enc->Create(sink, out, *count);
        jpeg_compress_struct* ci = &enc->cinfo;
        ci->image_width = JDIMENSION(width);
        ci->image_height = n;
        ci->input_components = bits == 8 ? 1 : 3;
        ci->in_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
        // The defaults depend on in_color_space, so that is set first; the quality comes after, or
        // the defaults would reset it.
        jpeg_set_defaults(ci);
        jpeg_set_quality(ci, quality, TRUE);
        jpeg_start_compress(ci, TRUE);
        for (uint32_t y = 0; y < n; ++y) {
            JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(y) * stride;
            jpeg_write_scanlines(ci, &row, 1);
        }
        jpeg_finish_compress(ci);
        *count = uint32_t(*count - enc->destination.free_in_buffer);
    }
};

// The sign of `lines` is dropped: rows are coded in memory order, the first one as the top of the
// image.
int32_t SaveJpeg(const uint8_t* pixels, int32_t width, int32_t lines, int32_t bits, int quality, uint8_t* out,
                 uint32_t* count) {
    if (bits != 24 && bits != 8) return MODULE_INVALID_BPP;
    // 65500 is libjpeg's own limit on either dimension.
    if (width > 65500 || lines > 65500 || lines < -65500) return MODULE_INVALID_PARAM;
    const uint32_t stride = LineBytes(width, bits);
    const uint32_t n = uint32_t(lines < 0 ? -lines : lines);
    BufferSink sink;
    auto e = std::make_unique<JpegEncoder>();
    BufferJob job{e.get(), &sink, pixels, width, n, bits, quality, stride, out, count};
    return RunJpeg(e.get(), &job);
}

// Owns the libjpeg state of one load. The destructor frees it on each way out, but not before the
// create has succeeded, which `created` records.
struct Decoder {
    jpeg_decompress_struct cinfo;
    JpegEncoder::Errors errors;
    int32_t status = MODULE_OK;
    bool created = false;
    Decoder() {
        memset(&cinfo, 0, sizeof cinfo);
        memset(&errors, 0, sizeof errors);
    }
    ~Decoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    // Replaces libjpeg's default handler, which would exit the process. The status is set before
    // the jump because the code after setjmp does nothing but read it.
    static void OnError(j_common_ptr c) {
        auto* d = static_cast<Decoder*>(c->client_data);
        d->status = MODULE_INVALID_FORMAT;
        longjmp(d->errors.jump, 1);
    }
    // Warnings are dropped, so damaged data that libjpeg can get past still decodes and the load
    // reports success.
    static void OnMessage(j_common_ptr, int) {}
    static void OnOutput(j_common_ptr) {}
};

struct LoadJob {
    Decoder* dec;
    const uint8_t* data;
    uint32_t count;
    uint8_t* pixels;
    int32_t width;
    uint32_t n;
    int32_t bits;
    uint32_t stride;
    void Steps() {
        dec->cinfo.err = jpeg_std_error(&dec->errors.manager);
        dec->errors.manager.error_exit = &Decoder::OnError;
        dec->errors.manager.emit_message = &Decoder::OnMessage;
        dec->errors.manager.output_message = &Decoder::OnOutput;
        dec->cinfo.client_data = dec;  // kept by the create
        jpeg_create_decompress(&dec->cinfo);
        dec->created = true;
        // Has to follow the create, which builds the memory manager that `mem` points to.
        dec->cinfo.mem->max_memory_to_use = 256L << 20;
        jpeg_mem_src(&dec->cinfo, data, count);
        jpeg_read_header(&dec->cinfo, TRUE);
        // `pixels` was sized from the caller's width and lines, so a file of another size must be
        // turned away before a row is decoded.
        if (dec->cinfo.image_width != JDIMENSION(width) || dec->cinfo.image_height != n) {
            dec->status = MODULE_INVALID_FORMAT;
            return;
        }
        // Takes effect at the start call below. A gray file asked as 24 bits gets equal B, G and
        // R; a YCbCr file asked as 8 bits gives its Y. CMYK has no conversion to either and ends
        // in OnError.
        dec->cinfo.out_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
        jpeg_start_decompress(&dec->cinfo);
        while (dec->cinfo.output_scanline < n) {
            JSAMPROW row = pixels + size_t(dec->cinfo.output_scanline) * stride;
            jpeg_read_scanlines(&dec->cinfo, &row, 1);
        }
        jpeg_finish_decompress(&dec->cinfo);
    }
};

int32_t LoadJpeg(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t width, int32_t lines, int32_t bits) {
    if (bits != 24 && bits != 8) return MODULE_INVALID_BPP;
    const uint32_t stride = LineBytes(width, bits);
    const uint32_t n = uint32_t(lines < 0 ? -lines : lines);
    auto d = std::make_unique<Decoder>();
    LoadJob job{d.get(), data, count, pixels, width, n, bits, stride};
    // An error in Steps lands here a second time with a nonzero value. Steps must therefore hold
    // no object with a destructor, and the state it changes lives on the heap, where the jump
    // leaves it intact.
    if (setjmp(d->errors.jump) == 0) job.Steps();
    Decoder* dec = d.get();
    return dec->status;
}

int32_t SaveBuffer(const uint8_t* pixels, const ModuleDibHeader* header, uint8_t* out, uint32_t* count, int32_t option,
                   int32_t format) {
    if (!pixels || !header || !out || !count) return MODULE_INVALID_PARAM;
    uint32_t stride;
    uint64_t total;
    if (!Shape(header->width, header->height, header->bitCount, &stride, &total)) return MODULE_INVALID_PARAM;
    if (format == 20)
        return SaveLossless(pixels, stride, total, header->bitCount >= 8 ? header->bitCount / 8u : 1u, out, count);
    if (format == 10)
        return SaveJpeg(pixels, header->width, header->height, header->bitCount,
                        option >= 1 && option <= 100 ? option : 75, out, count);
    return MODULE_NOT_AVAILABLE;
}

int32_t LoadBuffer(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format, int32_t width, int32_t lines,
                   int32_t bits) {
    if (!data || !pixels) return MODULE_INVALID_PARAM;
    uint32_t stride;
    uint64_t total;
    if (!Shape(width, lines, bits, &stride, &total)) return MODULE_INVALID_PARAM;
    // The step must come from the same bits as in the save, or the sums give wrong pixels without
    // an error.
    if (format == 20) return LoadLossless(data, count, pixels, stride, total, bits >= 8 ? uint32_t(bits) / 8u : 1u);
    if (format == 10) return LoadJpeg(data, count, pixels, width, lines, bits);
    return MODULE_NOT_AVAILABLE;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSaveBuffer(const uint8_t* pixels, const ModuleDibHeader* header, uint8_t* output,
                                                 uint32_t* byteCount, int32_t codecOption, uint32_t, int32_t format,
                                                 uint32_t, uint32_t) {
    return GuardedEntry([&] { return SaveBuffer(pixels, header, output, byteCount, codecOption, format); });
}

extern "C" int32_t VORN_MODULE_API fltLoadBuffer(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format,
                                                 int32_t width, int32_t lines, int32_t bits, uint32_t, uint32_t) {
    return GuardedEntry([&] { return LoadBuffer(data, count, pixels, format, width, lines, bits); });
}
