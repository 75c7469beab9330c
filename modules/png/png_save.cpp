// fltSave of the PNG module (code 75), on libpng through png_set_write_fn
// over the module file routines: 1 to 8 bits as gray (a gray ramp, or the
// 0x8 flag at 8 bits) or as a palette image, 16-bit gray, 24 and 48-bit
// RGB; 32 and 64 bits are written as RGB without their fourth sample. A
// bitmap stored bottom up is written from its displayed top; pHYs carries
// the resolution. libpng's errors longjmp back into this file only.
#include "common/save_common.h"

#include <png.h>
#include <setjmp.h>

using namespace vorn::modules;

namespace {

// State shared by Save, Steps and the libpng callbacks, which get it back as the io pointer. It
// owns nothing: file, rows and band belong to Save, whose frame a longjmp to Run leaves intact, so
// status can still be read there afterwards.
struct Job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    OutputFile* file = nullptr;
    SaveRows* rows = nullptr;
    const ModuleBitmap* bm = nullptr;
    int colorType = 0, depth = 8;
    bool filler = false, swap = false;
    int32_t xdpi = 0, ydpi = 0;
    png_color palette[256];
    int colors = 0;
    uint8_t* band = nullptr;
    int32_t status = MODULE_OK;

    // Runs under the setjmp in Run, and any libpng call may leave it by longjmp. Keep objects with
    // destructors out of here, since the jump would skip them.
    void Steps() {
        png_set_IHDR(png, info, png_uint_32(bm->width), png_uint_32(bm->height), depth, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, colors);
        png_set_pHYs(png, info, PerMetreFromDpi(xdpi), PerMetreFromDpi(ydpi), PNG_RESOLUTION_METER);
        // One filter (Up) for every row of more than 8 bits: close to the
        // adaptive choice in size, at a fraction of its time.
        if (depth >= 8 && colorType != PNG_COLOR_TYPE_PALETTE) png_set_filter(png, 0, PNG_FILTER_UP);
        png_write_info(png, info);
        // The two transforms are set after png_write_info, so the header stays plain RGB while the
        // rows passed in hold four samples; the filler setting makes libpng drop the last of them.
        // Swapping turns little-endian 16-bit samples into PNG's big-endian ones.
        if (filler) png_set_filler(png, 0, PNG_FILLER_AFTER);
        if (swap) png_set_swap(png);
        const uint32_t height = uint32_t(bm->height), stride = rows->stride(), n = 16;
        for (uint32_t y = 0; y < height; y += n) {
            const uint32_t k = height - y < n ? height - y : n;
            const bool reversed = bm->orientation == 4;
            // Bottom-up bitmaps are read in bands from the end of storage, and each band is then
            // walked backwards. With 40 rows, the first band reads 24 to 39 and writes 39 first;
            // the last, with k = 8, reads 0 to 7 and ends on row 0.
            const int32_t rc = rows->Read(band, reversed ? int32_t(height - y - k) : int32_t(y), int32_t(k));
            if (rc != MODULE_OK) {
                // Stored before png_error, which does not return, so that Save reports this code
                // and not a general format error.
                status = rc;
                png_error(png, "rows");
            }
            for (uint32_t i = 0; i < k; ++i) {
                uint8_t* row = band + size_t(reversed ? k - 1 - i : i) * stride;
                CleanRow(row, uint32_t(bm->width), uint32_t(rows->rows().bitsPerPixel));
                png_write_row(png, row);
            }
        }
        png_write_end(png, info);
    }
};

// libpng calls this from within Steps, so a failed write takes the same way out as a failed read
// of rows.
void WriteData(png_structp png, png_bytep data, png_size_t n) {
    auto* job = static_cast<Job*>(png_get_io_ptr(png));
    job->file->Write(data, n);
    if (!job->file->ok()) {
        job->status = job->file->status();
        png_error(png, "write");
    }
}
// Must exist though empty: given a null flush routine, libpng installs its own, which would treat
// the Job pointer as a FILE.
void Flush(png_structp) {}
// An error handler may not return to libpng; this one goes back to the setjmp in Run.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// The frame that called setjmp must still be live when libpng jumps, so Steps is called from here
// and not after a return.
bool Run(Job* job) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    job->Steps();
    return true;
}

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->format != 75) return MODULE_NOT_AVAILABLE;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0) return MODULE_INVALID_PARAM;
    Job job;
    int32_t bits = c->bits;
    // From here on, bits and flags say what the rows are asked for, which can differ from c->bits:
    // 12 becomes 16-bit gray, and 16 becomes 24 unless ColorOrder is 2.
    uint32_t flags = SRF_KEEP_PALETTE;
    switch (bits) {
        case 1:
        case 2:
        case 4:
        case 8:
            job.depth = bits;
            if (bits == 8 && (c->flags & SFF_GRAY)) flags = SRF_GRAY;
            break;
        case 12: bits = 16, flags = SRF_GRAY; break;
        case 16:
            if (bm.colorOrder == 2)
                flags = SRF_GRAY;
            else
                bits = 24;
            break;
        case 24:
        case 32:
        case 48:
        case 64: break;
        default: return MODULE_INVALID_BPP;
    }
    SaveRows rows(c, &bm, bits, flags);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    if (bits <= 8) {
        const PaletteKind kind =
            flags == SRF_GRAY ? PaletteKind::GrayUp : ClassifyPalette(d.palette, d.colors, uint32_t(bits));
        if (kind == PaletteKind::GrayUp) {
            job.colorType = PNG_COLOR_TYPE_GRAY;
        } else {
            job.colorType = PNG_COLOR_TYPE_PALETTE;
            // The palette is written at full size, 16 entries for 4 bits, so every index a pixel
            // can hold has a colour.
            job.colors = 1 << bits;
            for (int i = 0; i < job.colors; ++i) {
                const Rgb e = PaletteColor(d.palette, d.colors, uint32_t(i));
                job.palette[i] = {e.r, e.g, e.b};
            }
        }
    } else if (bits == 16) {
        job.colorType = PNG_COLOR_TYPE_GRAY, job.depth = 16, job.swap = true;
    } else {
        job.colorType = PNG_COLOR_TYPE_RGB;
        job.depth = bits >= 48 ? 16 : 8;
        job.filler = bits == 32 || bits == 64;
        job.swap = bits >= 48;
    }
    // Reached only once the depth and the rows have been accepted; a refused request returns
    // before the output is opened.
    const auto opened = OpenForOnePage(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    OutputFile& file = *opened;
    if (!file.ok()) return file.status();
    // The 16 must match n in Steps, which fills up to that many rows at a time.
    std::vector<uint8_t> band(size_t(rows.stride()) * 16);
    job.file = &file, job.rows = &rows, job.bm = &bm, job.band = band.data();
    SaveResolutions(c, bm, &job.xdpi, &job.ydpi);
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
    if (!job.png) return MODULE_NO_MEMORY;
    // libpng refuses widths and heights above a million by default; the
    // format allows 2^31 - 1.
    png_set_user_limits(job.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    job.info = png_create_info_struct(job.png);
    bool ok = job.info != nullptr;
    if (ok) {
        png_set_write_fn(job.png, &job, &WriteData, &Flush);
        ok = Run(&job);
    }
    png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
    if (!ok) {
        // A status recorded by a callback or by Steps comes first. Without one, a missing info
        // struct means memory ran out, and anything else was an error raised by libpng itself.
        const int32_t status = job.status != MODULE_OK ? job.status
                               : job.info              ? MODULE_INVALID_FORMAT
                                                       : MODULE_NO_MEMORY;
        return file.Discard(status);
    }
    return file.Commit();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
