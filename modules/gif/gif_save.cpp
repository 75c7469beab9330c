// fltSave of the GIF module (code 2), on giflib (gif_writer.h): 1 to 8-bit
// indices with the palette as the colour table (the 0x8 flag, 12 bits and
// 16-bit gray as 8-bit gray; deeper pixels reduced to 8 bits by the row
// services). A bitmap stored bottom up is written from its displayed top.
// Flag 0x4 adds the image as a frame after the frames in the file, which is
// created when absent; a file that is not a GIF is refused with -9 and left
// alone.
#include "gif/gif_writer.h"

using namespace vorn::modules;

namespace {

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->format != 2) return MODULE_NOT_AVAILABLE;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0 || bm.width > 65535 || bm.height > 65535) return MODULE_INVALID_PARAM;
    const int32_t bits = c->bits;
    int32_t ask = bits;
    uint32_t flags = SRF_KEEP_PALETTE;
    if (bits == 12 || (bits == 16 && bm.colorOrder == 2) || (bits == 8 && (c->flags & SFF_GRAY))) {
        ask = 8, flags = SRF_GRAY;
    } else if (bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64) {
        ask = 8;  // reduced to the fixed palette and dithered
    } else if (bits < 1 || bits > 8) {
        return MODULE_INVALID_BPP;
    }
    SaveRows rows(c, &bm, ask, flags);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    if (d.bitsPerPixel != ask) return MODULE_INVALID_PARAM;
    const uint32_t width = uint32_t(bm.width), height = uint32_t(bm.height);

    GifOutput out(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    if (out.Begin(width, height, uint32_t(ask), d.palette, d.colors) == MODULE_OK) {
        const int32_t rc = rows.ReadDisplayed([&out](const uint8_t* row) { return out.Row(row); });
        if (rc != MODULE_OK) out.Fail(rc);
    }
    return out.Finish();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
