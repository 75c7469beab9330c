// JPEG loading on libjpeg-turbo, with a source manager over the module's
// file routines: baseline, extended and progressive frames; one component
// as 8-bit gray with a gray palette, three as 24-bit BGR (RGB when the row
// format asks it, as raw data described in RGB order does), CMYK and YCCK
// (Adobe's inverted inks) as 24-bit colour in the same order. A file cut short decodes to its
// end and the rest stays gray, as libjpeg does. libjpeg's errors longjmp
// back into this file only and become -9, as do a read that fails and a
// file of more scans than any encoder writes.
#include "common/module_common.h"

#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>
#include <jerror.h>

#include <memory>
#include <vector>

using namespace vorn::modules;

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 28;
constexpr long kMaxMemory = 512L << 20;
// Each scan is a pass over the whole image; encoders write a dozen or so.
constexpr int kMaxScans = 100;

struct Source {
    jpeg_source_mgr manager;
    FileReader* reader;
};
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}
boolean FillInput(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<Source*>(cinfo->src);
    uint32_t n = 0;
    const uint8_t* window = s->reader->Window(&n);
    // A read that fails is an error; only the file's end is taken as a cut.
    if (n == 0 && s->reader->failed()) ERREXIT(cinfo, JERR_FILE_READ);
    if (n == 0) {  // the data ends: an end-of-image marker closes it
        s->manager.next_input_byte = kEndOfImage;
        s->manager.bytes_in_buffer = 2;
        WARNMS(cinfo, JWRN_JPEG_EOF);
        return TRUE;
    }
    s->manager.next_input_byte = window;
    s->manager.bytes_in_buffer = n;
    return TRUE;
}
void SkipInput(j_decompress_ptr cinfo, long n) {
    auto* s = reinterpret_cast<Source*>(cinfo->src);
    if (n <= 0) return;
    while (n > long(s->manager.bytes_in_buffer)) {
        n -= long(s->manager.bytes_in_buffer);
        s->manager.bytes_in_buffer = 0;
        FillInput(cinfo);
        if (s->manager.next_input_byte == kEndOfImage) return;
    }
    s->manager.next_input_byte += n;
    s->manager.bytes_in_buffer -= size_t(n);
}
void TermSource(j_decompress_ptr) {}

struct Errors {
    jpeg_error_mgr manager;
    jmp_buf jump;
};
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }
void OnMessage(j_common_ptr, int) {}
void OnOutput(j_common_ptr) {}
// Called while the scans are read: a file of countless scans ends the load.
void OnProgress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        cinfo->err->msg_code = JERR_BAD_PROGRESSION;
        cinfo->err->error_exit(cinfo);
    }
}

// The libjpeg part of a load: nothing with a destructor lives in these frames.
struct Decode {
    jpeg_decompress_struct cinfo;
    Errors errors;
    Source source;
    jpeg_progress_mgr progress;
    const LoadContext* context;
    uint8_t* band;  // rows of the layer's stride
    uint8_t* inks;  // one CMYK line
    uint32_t bandRows;
    int32_t delivered;
};

// One CMYK line as 24-bit colour, blue first, or red first when `rgb`.
void Inks(const uint8_t* cmyk, uint8_t* out, uint32_t width, bool adobe, bool rgb) {
    const int red = rgb ? 0 : 2, blue = 2 - red;
    for (uint32_t x = 0; x < width; ++x, cmyk += 4, out += 3) {
        uint32_t c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        out[blue] = uint8_t((y * k + 127) / 255);
        out[1] = uint8_t((m * k + 127) / 255);
        out[red] = uint8_t((c * k + 127) / 255);
    }
}

bool Steps(Decode* d) {
    jpeg_decompress_struct* cinfo = &d->cinfo;
    if (setjmp(d->errors.jump)) return false;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = kMaxMemory;
    cinfo->src = &d->source.manager;
    d->progress.progress_monitor = &OnProgress;
    cinfo->progress = &d->progress;
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    ModuleBitmap& rows = *d->context->rows;
    const int components = cinfo->num_components;
    if (int32_t(cinfo->image_width) != rows.width || int32_t(cinfo->image_height) != rows.height) return false;
    if (uint64_t(cinfo->image_width) * cinfo->image_height > kMaxPixels) return false;
    const bool inks = components == 4;
    if (components == 1) {
        if (rows.bitsPerPixel != 8) return false;
        cinfo->out_color_space = JCS_GRAYSCALE;
        for (uint32_t i = 0; i < 256; ++i) SetPaletteEntry(rows, i, uint8_t(i), uint8_t(i), uint8_t(i));
    } else if (components == 3 || inks) {
        if (rows.bitsPerPixel != 24) return false;
        cinfo->out_color_space = inks ? JCS_CMYK : rows.colorOrder == 0 ? JCS_EXT_RGB : JCS_EXT_BGR;
    } else {
        return false;
    }
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height) return false;
    const uint32_t stride = rows.bytesPerLine;
    const uint32_t height = cinfo->output_height;
    while (cinfo->output_scanline < height) {
        const uint32_t first = cinfo->output_scanline;
        uint32_t n = 0;
        while (n < d->bandRows && cinfo->output_scanline < height) {
            JSAMPROW line = inks ? d->inks : d->band + size_t(n) * stride;
            if (jpeg_read_scanlines(cinfo, &line, 1) != 1) return false;
            if (inks)
                Inks(d->inks, d->band + size_t(n) * stride, cinfo->output_width, cinfo->saw_Adobe_marker,
                     rows.colorOrder == 0);
            ++n;
        }
        RowSink sink(d->context);
        d->delivered = sink.Deliver(d->band, int32_t(first), int32_t(n));
        if (d->delivered != MODULE_OK) return true;  // the layer stops here
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine) return MODULE_INVALID_FORMAT;
    const ModuleBitmap& rows = *context->rows;
    if (rows.width <= 0 || rows.height <= 0) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    if (!file.ok()) return MODULE_INVALID_FORMAT;
    FileReader reader(file);
    // Buffers first: a longjmp out of libjpeg must skip no owner.
    const uint32_t bandRows = uint32_t(rows.height < 16 ? rows.height : 16);
    std::vector<uint8_t> band(size_t(rows.bytesPerLine) * bandRows);
    std::vector<uint8_t> inks(size_t(rows.width) * 4);
    auto d = std::make_unique<Decode>();
    memset(d.get(), 0, sizeof(Decode));
    d->cinfo.err = jpeg_std_error(&d->errors.manager);
    d->errors.manager.error_exit = &OnError;
    d->errors.manager.emit_message = &OnMessage;
    d->errors.manager.output_message = &OnOutput;
    d->source.reader = &reader;
    d->source.manager.init_source = &InitSource;
    d->source.manager.fill_input_buffer = &FillInput;
    d->source.manager.skip_input_data = &SkipInput;
    d->source.manager.resync_to_restart = &jpeg_resync_to_restart;
    d->source.manager.term_source = &TermSource;
    d->context = context;
    d->band = band.data();
    d->inks = inks.data();
    d->bandRows = bandRows;
    d->delivered = MODULE_OK;
    const bool ok = Steps(d.get());
    jpeg_destroy_decompress(&d->cinfo);
    return ok ? LoadResult(d->delivered) : MODULE_INVALID_FORMAT;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
