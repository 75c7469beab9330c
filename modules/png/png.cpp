// PNG module on libpng, read through png_set_read_fn over the module's file
// routines. fltInfo describes the image from what libpng reads up to the
// image data (IHDR, PLTE, pHYs); fltLoad delivers every colour type and
// depth, interlaced or not: gray of 1 to 8 bits and palette images as
// indices with their palette, 16-bit gray in ColorOrder 2, RGB as 24 or 48
// bits and RGBA (and gray with alpha, widened to RGBA) as 32 or 64 bits in
// ColorOrder 0, 16-bit samples little-endian. tRNS does not change a pixel.
// libpng's errors longjmp back into this file only and become -9.
#include "common/module_common.h"

#include <png.h>
#include <setjmp.h>

#include <memory>
#include <vector>

using namespace vorn::modules;

namespace {

constexpr uint32_t kMaxDimension = 0x7FFFFFFF;

struct Reader {
    FileReader* file;
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->file->Read(out, uint32_t(n)) != n) png_error(png, "read past the end");
}
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

struct Header {
    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0, interlace = 0;
    int palette = 0;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = -1;
    int32_t bits = 0;
    uint32_t order = 1;
};

// The libpng part of a decode: plain C frames between setjmp and libpng, and
// nothing with a destructor, so a longjmp leaves nothing behind.
struct Decode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Reader reader{};
    Header header;
    // Loading only:
    const LoadContext* context = nullptr;
    uint8_t* band = nullptr;  // rows of the layer's stride
    uint32_t bandRows = 0;
    uint8_t* image = nullptr;  // the whole image, for interlaced files
    int32_t delivered = MODULE_OK;
};

bool ReadHeader(Decode* d) {
    png_read_info(d->png, d->info);
    Header& h = d->header;
    png_get_IHDR(d->png, d->info, &h.width, &h.height, &h.depth, &h.type, &h.interlace, nullptr, nullptr);
    if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension) return false;
    png_colorp palette = nullptr;
    if (png_get_PLTE(d->png, d->info, &palette, &h.palette) != PNG_INFO_PLTE) h.palette = 0;
    png_get_pHYs(d->png, d->info, &h.xppm, &h.yppm, &h.unit);
    switch (h.type) {
        case PNG_COLOR_TYPE_GRAY:
            h.bits = h.depth;
            h.order = h.depth == 16 ? 2 : 1;
            break;
        case PNG_COLOR_TYPE_PALETTE: h.bits = h.depth; break;
        case PNG_COLOR_TYPE_RGB: h.bits = 3 * h.depth, h.order = 0; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGB_ALPHA: h.bits = 4 * h.depth, h.order = 0; break;
        default: return false;
    }
    return true;
}

bool Start(Decode* d, FileReader* file) {
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
    if (!d->png) return false;
    d->info = png_create_info_struct(d->png);
    if (!d->info) return false;
    d->reader.file = file;
    png_set_read_fn(d->png, &d->reader, &ReadData);
    png_set_user_limits(d->png, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(d->png, 64u << 20);
    return true;
}

void Finish(Decode* d) {
    if (d->png) png_destroy_read_struct(&d->png, d->info ? &d->info : nullptr, nullptr);
}

bool DescribeSteps(Decode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    return ReadHeader(d);
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t signature[8];
    if (!file.ReadAt(0, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) return MODULE_INVALID_FORMAT;
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    FileReader reader(file);
    Decode d;
    const bool ok = Start(&d, &reader) && DescribeSteps(&d);
    Finish(&d);
    if (!ok) return MODULE_INVALID_FORMAT;
    const Header& h = d.header;
    FileInfoRecord* info = context->info;
    info->format = 75;
    info->width = int32_t(h.width);
    info->height = int32_t(h.height);
    info->bitsPerPixel = h.bits;
    info->samplesPerPixel = h.type == PNG_COLOR_TYPE_RGB          ? 3
                            : h.type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                            : h.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
    info->colorOrder = h.order;
    info->formatCompression = uint32_t(h.interlace);  // 1: Adam7 interlaced
    SetCompression(info, "Deflate");
    info->paletteColors = h.type == PNG_COLOR_TYPE_GRAY && h.depth <= 8 ? 1u << h.depth : uint32_t(h.palette);
    if (h.unit == PNG_RESOLUTION_METER) {
        info->xResolution = DpiFromPerMetre(h.xppm);
        info->yResolution = DpiFromPerMetre(h.yppm);
    }
    return FinishInfo(context, 1, 1);
}

// ---------------------------------------------------------------------------
// Loading.
// ---------------------------------------------------------------------------

int32_t Deliver(Decode* d, const uint8_t* rows, uint32_t first, uint32_t count) {
    RowSink sink(d->context);
    return sink.Deliver(rows, int32_t(first), int32_t(count));
}

bool LoadSteps(Decode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    if (!ReadHeader(d)) return false;
    const Header& h = d->header;
    ModuleBitmap& rows = *d->context->rows;
    if (int32_t(h.width) != rows.width || int32_t(h.height) != rows.height || h.bits != rows.bitsPerPixel) return false;
    if (h.type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int n = 0;
        if (png_get_PLTE(d->png, d->info, &palette, &n) == PNG_INFO_PLTE)
            for (int i = 0; i < n && i < 256; ++i)
                SetPaletteEntry(rows, uint32_t(i), palette[i].red, palette[i].green, palette[i].blue);
    } else if (h.type == PNG_COLOR_TYPE_GRAY && h.depth <= 8) {
        const uint32_t n = 1u << h.depth;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t level = uint8_t(i * 255 / (n - 1));
            SetPaletteEntry(rows, i, level, level, level);
        }
    }
    if (h.depth == 16) png_set_swap(d->png);
    if (h.type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d->png);
    const int passes = png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    const uint32_t stride = rows.bytesPerLine;
    if (png_get_rowbytes(d->png, d->info) > stride) return false;

    if (passes > 1) {
        // Every pass writes into the whole image; delivered at the end. The
        // image's memory is not cleared ahead: the passes write every pixel,
        // and the bits and bytes past a row's last pixel are cleared here.
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < h.height; ++y) png_read_row(d->png, d->image + size_t(y) * stride, nullptr);
        const uint64_t used = uint64_t(h.width) * uint32_t(h.bits);
        const uint32_t full = uint32_t(used / 8), part = uint32_t(used % 8);
        for (uint32_t y = 0; y < h.height; ++y) {
            uint8_t* row = d->image + size_t(y) * stride;
            if (part) row[full] &= uint8_t(0xFF00u >> part);
            const uint32_t end = full + (part ? 1 : 0);
            memset(row + end, 0, stride - end);
        }
        d->delivered = Deliver(d, d->image, 0, h.height);
        return true;
    }
    for (uint32_t first = 0; first < h.height; first += d->bandRows) {
        const uint32_t n = first + d->bandRows > h.height ? h.height - first : d->bandRows;
        for (uint32_t y = 0; y < n; ++y) png_read_row(d->png, d->band + size_t(y) * stride, nullptr);
        d->delivered = Deliver(d, d->band, first, n);
        if (d->delivered != MODULE_OK) return true;
    }
    return true;
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    if (!file.ok()) return MODULE_INVALID_FORMAT;
    const ModuleBitmap& rows = *context->rows;
    if (rows.width <= 0 || rows.height <= 0) return MODULE_INVALID_FORMAT;
    uint8_t signature[8];
    if (!file.ReadAt(0, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) return MODULE_INVALID_FORMAT;

    // Buffers are made before libpng runs, so that its longjmp skips no owner.
    uint8_t header[33];
    const bool interlaced = file.ReadAt(0, header, 33) && header[28] == 1;
    const uint64_t stride = rows.bytesPerLine;
    std::vector<uint8_t> band;
    std::unique_ptr<uint8_t[]> image;  // not cleared: only what the rows decoded is ever touched
    uint32_t bandRows = uint32_t(rows.height < 64 ? rows.height : 64);
    if (interlaced) {
        if (stride * uint32_t(rows.height) > 0x7FFFFFFF) return MODULE_NO_MEMORY;
        image.reset(new uint8_t[size_t(stride * uint32_t(rows.height))]);
    } else {
        band.resize(size_t(stride * bandRows));
    }
    FileReader reader(file);
    Decode d;
    d.context = context;
    d.band = band.data();
    d.bandRows = bandRows;
    d.image = image.get();
    const bool ok = Start(&d, &reader) && LoadSteps(&d);
    Finish(&d);
    if (!ok) return MODULE_INVALID_FORMAT;
    return LoadResult(d.delivered);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
