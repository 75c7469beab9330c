// fltSave of the PCX module (code 1), our own code (pcx_writer.h): 1 bit
// black and white, 2 to 4 bits as four planes of 1 bit with the header's
// palette (also a 1-bit image whose two colours are not black and white),
// 5 to 8 bits as 8-bit indices with the palette after the scan lines (the
// 0x8 flag, 12 bits and 16-bit gray as 8-bit gray), deeper pixels as 24-bit
// RGB in three planes. A bitmap stored bottom up is written from its
// displayed top; the header carries the resolution. Flag 0x4 adds the page
// to the file: a PCX or DCX becomes a DCX with one more page, a file that
// is neither is refused with -9 and left alone.
#include "pcx/pcx_writer.h"

using namespace vorn::modules;

namespace {

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->format != 1) return MODULE_NOT_AVAILABLE;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0 || bm.width > 65535 || bm.height > 65535) return MODULE_INVALID_PARAM;
    const int32_t bits = c->bits;
    int32_t ask;
    uint32_t flags = SRF_KEEP_PALETTE;
    if (bits == 12 || (bits == 16 && bm.colorOrder == 2)) {
        ask = 8, flags = SRF_GRAY;
    } else if (bits == 1) {
        ask = 1;
    } else if (bits >= 2 && bits <= 4) {
        ask = 4;
    } else if (bits >= 5 && bits <= 8) {
        ask = 8;
        if (bits == 8 && (c->flags & SFF_GRAY)) flags = SRF_GRAY;
    } else if (bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64) {
        ask = 24;
    } else {
        return MODULE_INVALID_BPP;
    }
    SaveRows rows(c, &bm, ask, flags);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    if (d.bitsPerPixel != ask) return MODULE_INVALID_PARAM;
    const uint32_t width = uint32_t(bm.width), height = uint32_t(bm.height);
    PcxPage page;
    if (!page.Plan(width, height, uint32_t(ask), d.palette, d.colors)) return MODULE_INVALID_PARAM;
    int32_t xdpi, ydpi;
    SaveResolutions(c, bm, &xdpi, &ydpi);

    PcxOutput out(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    if (!out.ok()) return out.Finish();
    OutputFile& file = out.file();
    page.Header(file, xdpi, ydpi);
    const int32_t rc = rows.ReadDisplayed([&](uint8_t* row) {
        CleanRow(row, width, uint32_t(ask));
        page.Row(file, row);
        return out.status();
    });
    if (rc != MODULE_OK) out.Fail(rc);
    page.End(file);
    return out.Finish();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
