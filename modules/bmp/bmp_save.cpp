// fltSave of the BMP module, in our own code (the format is a header and
// padded rows; no library is needed): code 6 writes a Windows bitmap
// (BITMAPINFOHEADER) of 1, 4 or 8 bits with the palette, 16 bits as 5-5-5,
// 24 or 32 bits BGR; code 14 an OS/2 1.x bitmap (BITMAPCOREHEADER) of 1, 4,
// 8 or 24 bits. Rows are stored bottom up, as the format wants, from
// whatever orientation (1 or 4) the bitmap has; padding is zero.
#include "bmp/bmp_writer.h"

using namespace vorn::modules;

namespace {

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->format != 6 && c->format != 14) return MODULE_NOT_AVAILABLE;
    const bool os2 = c->format == 14;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0 || (os2 && (bm.width > 65535 || bm.height > 65535)))
        return MODULE_INVALID_PARAM;
    int32_t bits = c->bits;
    if (bits == 2) bits = 4;
    if (bits == 12 || (bits == 16 && (os2 || bm.colorOrder == 2)) || bits > 32 || (os2 && bits == 32)) bits = 24;
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) return MODULE_INVALID_BPP;
    SaveRows rows(c, &bm, bits, SRF_KEEP_PALETTE | SRF_BGR);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    const uint32_t width = uint32_t(bm.width), height = uint32_t(bm.height);
    BmpLayout layout;
    layout.width = width, layout.height = height, layout.bits = uint32_t(bits), layout.os2 = os2;
    if (!layout.Fits()) return MODULE_INVALID_PARAM;
    const uint32_t stride = layout.stride();
    int32_t xdpi, ydpi;
    SaveResolutions(c, bm, &xdpi, &ydpi);

    // Bands of up to 32 lines, fewer when lines are long; the buffers are
    // had before the file is opened, so running out of memory leaves none.
    const uint32_t in = rows.stride();
    const uint32_t band = in >= (1u << 20) ? 1 : in * 32u > (1u << 20) ? (1u << 20) / in : 32;
    std::vector<uint8_t> lines(size_t(in) * band);
    std::vector<uint8_t> row(stride);
    const auto opened = OpenForOnePage(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    OutputFile& file = *opened;
    if (!file.ok()) return file.status();
    WriteBmpHeaders(file, layout, d.palette, d.colors, xdpi, ydpi);
    // File rows bottom first: the displayed bottom, which is stored line 0
    // of a bottom-up bitmap and the last line of a top-down one.
    const bool bottomUp = bm.orientation == 4;
    for (uint32_t i = 0; i < height && file.ok(); i += band) {
        const uint32_t n = height - i < band ? height - i : band;
        const int32_t first = bottomUp ? int32_t(i) : int32_t(height - i - n);
        const int32_t rc = rows.Read(lines.data(), first, int32_t(n));
        if (rc != MODULE_OK) {
            file.Fail(rc);
            break;
        }
        for (uint32_t k = 0; k < n; ++k) {
            memcpy(row.data(), lines.data() + size_t(bottomUp ? k : n - 1 - k) * in, stride < in ? stride : in);
            CleanRow(row.data(), width, uint32_t(bits), stride);
            file.Write(row.data(), stride);
        }
    }
    return file.Commit();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
