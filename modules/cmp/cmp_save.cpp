// fltSave of the CMP module: JPEG (JFIF 1.02) on libjpeg-turbo, baseline,
// 8-bit gray (a gray save, a gray palette or gray rows) or 24-bit YCbCr.
//   10, 11 and 20 (5 arrives as 20): 4:2:0; 21, 22: 4:2:2; 23, 24: 4:4:4.
//   The other CMP codes answer -16.
// Quality: the options' jpegQuality (1..100), else from the quality factor
// (JpegQualityOf). A bitmap stored bottom up (Orientation 4) is written
// last line first; codes 11, 22 and 24 keep any other orientation in an
// Exif Orientation tag, the lines as stored. The resolution goes into the
// JFIF density in dots per inch. A stamp in the context is stored as a JFXX
// thumbnail: 8-bit with its palette (extension 0x11) or 24-bit RGB (0x13).
#include "cmp/jpeg_writer.h"

using namespace vorn::modules;

namespace {

struct FileSink : JpegSink {
    OutputFile* file;
    explicit FileSink(OutputFile* f) : file(f) {}
    int32_t Take(const uint8_t* b, size_t n, bool) override {
        file->Write(b, n);
        return file->status();
    }
};

struct CodeRow {
    int32_t format;
    int h, v;
    bool exif;
};
const CodeRow kCodes[] = {{10, 2, 2, false}, {11, 2, 2, true}, {20, 2, 2, false}, {5, 2, 2, false},
                          {21, 2, 1, false}, {22, 2, 1, true}, {23, 1, 1, false}, {24, 1, 1, true}};

// Exif APP1 holding only an Orientation tag (little-endian TIFF).
std::vector<uint8_t> ExifOrientationBlock(uint32_t orientation) {
    std::vector<uint8_t> b = {
        'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation),
        0,   0,   0,   0,   0, 0, 0};
    return b;
}

// The JFXX thumbnail of the stamp, read through the row services.
int32_t StampBlock(const SaveContext* c, std::vector<uint8_t>* out) {
    ModuleBitmap* stamp = c->stamp;
    if (stamp->width < 1 || stamp->width > 255 || stamp->height < 1 || stamp->height > 255) return MODULE_STAMP_INVALID;
    const bool palette = stamp->bitsPerPixel <= 8;
    SaveRows rows(c, stamp, palette ? 8 : 24, SRF_KEEP_PALETTE);
    if (rows.status() != MODULE_OK) return rows.status();
    const uint32_t w = uint32_t(stamp->width), h = uint32_t(stamp->height);
    *out = {'J', 'F', 'X', 'X', 0, uint8_t(palette ? 0x11 : 0x13), uint8_t(w), uint8_t(h)};
    if (palette) {
        const ModuleBitmap& d = rows.rows();
        for (uint32_t i = 0; i < 256; ++i) {
            const Rgb e = PaletteColor(d.palette, d.colors, i);
            out->insert(out->end(), {e.r, e.g, e.b});
        }
    }
    std::vector<uint8_t> line(rows.stride());
    for (uint32_t y = 0; y < h; ++y) {
        const int32_t rc = rows.Read(line.data(), DisplayedLine(*stamp, int32_t(y)), 1);
        if (rc != MODULE_OK) return rc;
        out->insert(out->end(), line.begin(), line.begin() + (palette ? w : 3 * w));
    }
    return MODULE_OK;
}

// The libjpeg part of a save.
struct Job {
    JpegEncoder* enc;
    JpegSink* sink;
    uint8_t* out;
    size_t outSize;
    const SaveContext* c;
    const ModuleBitmap* bm;
    SaveRows* rows;
    uint8_t* lines;
    const CodeRow* code;
    bool gray, bgr, reversed;
    int32_t xdpi, ydpi;
    const std::vector<uint8_t>* exif;
    const std::vector<uint8_t>* stamp;

    void Steps() {
        enc->Create(sink, out, outSize);
        jpeg_compress_struct* ci = &enc->cinfo;
        ci->image_width = JDIMENSION(bm->width);
        ci->image_height = JDIMENSION(bm->height);
        ci->input_components = gray ? 1 : 3;
        ci->in_color_space = gray ? JCS_GRAYSCALE : bgr ? JCS_EXT_BGR : JCS_RGB;
        jpeg_set_defaults(ci);
        jpeg_set_quality(ci, JpegQualityOf(c->options.jpegQuality, c->quality), TRUE);
        SetSampling(ci, code->h, code->v);
        ci->JFIF_minor_version = 2;
        ci->density_unit = 1;
        ci->X_density = UINT16(xdpi > 65535 ? 65535 : xdpi);
        ci->Y_density = UINT16(ydpi > 65535 ? 65535 : ydpi);
        jpeg_start_compress(ci, TRUE);
        if (exif) jpeg_write_marker(ci, JPEG_APP0 + 1, exif->data(), unsigned(exif->size()));
        if (stamp) jpeg_write_marker(ci, JPEG_APP0, stamp->data(), unsigned(stamp->size()));
        // Bands of displayed rows, read from the stored lines they come from.
        const uint32_t height = uint32_t(bm->height), stride = rows->stride(), band = 16;
        for (uint32_t y = 0; y < height; y += band) {
            const uint32_t n = height - y < band ? height - y : band;
            const int32_t first = reversed ? int32_t(height - y - n) : int32_t(y);
            const int32_t rc = rows->Read(lines, first, int32_t(n));
            if (rc != MODULE_OK) JpegEncoder::Stop(ci, rc);
            for (uint32_t i = 0; i < n; ++i) {
                JSAMPROW row = lines + size_t(reversed ? n - 1 - i : i) * stride;
                jpeg_write_scanlines(ci, &row, 1);
            }
        }
        jpeg_finish_compress(ci);
    }
};

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0) return MODULE_INVALID_PARAM;
    const CodeRow* code = nullptr;
    for (const auto& k : kCodes)
        if (k.format == c->format) code = &k;
    if (!code) return MODULE_NOT_AVAILABLE;
    const bool gray =
        c->bits <= 8 && ((c->flags & SFF_GRAY) || bm.colorOrder == 2 ||
                         ClassifyPalette(bm.palette, bm.colors, uint32_t(bm.bitsPerPixel)) == PaletteKind::GrayUp);
    std::vector<uint8_t> stamp, exif;
    if (c->stamp) {
        const int32_t rc = StampBlock(c, &stamp);
        if (rc != MODULE_OK) return rc;
    }
    const bool keep = code->exif && bm.orientation >= 1 && bm.orientation <= 8;
    if (keep && bm.orientation != 1) exif = ExifOrientationBlock(bm.orientation);

    SaveRows rows(c, &bm, gray ? 8 : 24, gray ? SRF_GRAY : SRF_KEEP_PALETTE | SRF_BGR);
    if (rows.status() != MODULE_OK) return rows.status();
    if (rows.rows().bitsPerPixel != (gray ? 8 : 24)) return MODULE_INVALID_PARAM;
    const bool bgr = !gray && rows.rows().colorOrder == 1;
    int32_t xdpi, ydpi;
    SaveResolutions(c, bm, &xdpi, &ydpi);

    const auto opened = OpenForOnePage(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    OutputFile& file = *opened;
    if (!file.ok()) return file.status();
    std::vector<uint8_t> out(65536), lines(size_t(rows.stride()) * 16);
    FileSink sink(&file);
    auto e = std::make_unique<JpegEncoder>();
    Job job{e.get(),
            &sink,
            out.data(),
            out.size(),
            c,
            &bm,
            &rows,
            lines.data(),
            code,
            gray,
            bgr,
            !keep && bm.orientation == 4,
            xdpi,
            ydpi,
            exif.empty() ? nullptr : &exif,
            stamp.empty() ? nullptr : &stamp};
    RunJpeg(e.get(), &job);
    JpegEncoder* enc = e.get();
    const int32_t status = enc->status;
    e.reset();
    if (status != MODULE_OK) return file.Discard(status);
    return file.Commit();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
