// GIF loading on giflib, read through DGifOpen over the module's file
// routines: GIF87a and GIF89a, one page per image descriptor (the frame
// itself, at its own size), interlaced frames delivered in row order, the
// local colour table or else the global one, indices packed at the frame's
// table size (1 to 8 bits).
#include "common/module_common.h"

#include <gif_lib.h>

#include <memory>
#include <vector>

using namespace vorn::modules;

namespace {

// Decodes one frame with giflib and delivers its packed rows through RowSink. Load walks the
// records in file order, dropping extensions and earlier frames, then checks the frame against the
// row format, fills the palette and decodes line by line, each line going through Pack. giflib
// pulls its bytes through ReadData, which finds its FileReader in UserData.
int ReadData(GifFileType* gif, GifByteType* out, int n) {
    auto* reader = static_cast<FileReader*>(gif->UserData);
    return n <= 0 ? 0 : int(reader->Read(out, uint32_t(n)));
}

struct Gif {
    GifFileType* file = nullptr;
    ~Gif() {
        int error = 0;
        if (file) DGifCloseFile(file, &error);
    }
};

bool SkipExtension(GifFileType* gif) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    return true;
}

// Steps over the frame's compressed blocks without decoding them, until giflib sets block to null
// at the end of the chain. Stopping sooner would make the next record type be read from inside the
// data.
bool SkipImage(GifFileType* gif) {
    int size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &size, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
    return true;
}

void Pack(const uint8_t* indices, uint8_t* out, uint32_t width, uint32_t bits, uint32_t stride) {
    // Pixels are ORed in below, so the row must start at zero; this also clears the padding.
    memset(out, 0, stride);
    if (bits == 8) {
        memcpy(out, indices, width);
        return;
    }
    const uint32_t mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t bit = x * bits;
        // Places the index in a 16-bit window that starts at its byte. With 3 bits, pixel 2 starts
        // at bit 6: index 5 shifts by 7 to 0x280, which puts 0x02 in this byte and 0x80 in the
        // next. The mask keeps a too large index out of its neighbours.
        const uint32_t v = (indices[x] & mask) << (16 - bits - (bit & 7));
        out[bit >> 3] |= uint8_t(v >> 8);
        // Without this test the last pixel could touch a byte past the end of the row.
        if (((bit & 7) + bits) > 8) out[(bit >> 3) + 1] |= uint8_t(v);
    }
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    ModuleBitmap& rows = *context->rows;
    const ModuleFile file(context);
    if (!file.ok() || rows.width <= 0 || rows.height <= 0 || rows.bitsPerPixel < 1 || rows.bitsPerPixel > 8)
        return MODULE_INVALID_FORMAT;
    FileReader reader(file);
    int error = 0;
    // Declared after reader, so it is destroyed first and giflib closes while its UserData still
    // points to a live object.
    Gif gif;
    gif.file = DGifOpen(&reader, &ReadData, &error);
    if (!gif.file) return MODULE_INVALID_FORMAT;
    GifFileType* g = gif.file;
    const int32_t asked = context->info->page > 0 ? context->info->page : 1;
    int32_t frame = 0;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) != GIF_OK) return MODULE_INVALID_FORMAT;
        if (type == TERMINATE_RECORD_TYPE) return MODULE_PAGE_NOT_FOUND;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!SkipExtension(g)) return MODULE_INVALID_FORMAT;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return MODULE_INVALID_FORMAT;
        if (DGifGetImageDesc(g) != GIF_OK) return MODULE_INVALID_FORMAT;
        // With page 3 asked, frames 1 and 2 are skipped and the loop ends with the third
        // descriptor read and its pixels still to come.
        if (++frame < asked) {
            if (!SkipImage(g)) return MODULE_INVALID_FORMAT;
            continue;
        }
        break;
    }
    const GifImageDesc& image = g->Image;
    // The line buffer and stride come from rows, so a frame of another size would not fit them.
    if (image.Width != rows.width || image.Height != rows.height) return MODULE_INVALID_FORMAT;
    const ColorMapObject* map = image.ColorMap ? image.ColorMap : g->SColorMap;
    if (map && map->Colors)
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            SetPaletteEntry(rows, uint32_t(i), map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    const uint32_t width = uint32_t(rows.width), height = uint32_t(rows.height), stride = rows.bytesPerLine;
    const uint32_t bits = uint32_t(rows.bitsPerPixel);
    RowSink sink(context);
    std::vector<GifPixelType> line(width);
    if (image.Interlace) {
        // The four passes fill the frame (each row cleared as it is packed,
        // so nothing is touched ahead of the data); it is delivered in row
        // order after.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[size_t(stride) * height]);
        uint8_t* frameRows = frame.get();
        // A height of 10 gives rows 0 8, then 4, then 2 6, then 1 3 5 7 9, so each row is written
        // once before delivery.
        static const uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) {
                if (DGifGetLine(g, line.data(), int(width)) != GIF_OK) return MODULE_INVALID_FORMAT;
                Pack(line.data(), frameRows + size_t(y) * stride, width, bits, stride);
            }
        return LoadResult(sink.Deliver(frameRows, 0, int32_t(height)));
    }
    const uint32_t band = height < 32 ? height : 32;
    std::vector<uint8_t> bandRows(size_t(stride) * band);
    for (uint32_t first = 0; first < height; first += band) {
        // The last band may be shorter: 70 rows go out as 32, 32 and 6.
        const uint32_t n = first + band > height ? height - first : band;
        for (uint32_t y = 0; y < n; ++y) {
            if (DGifGetLine(g, line.data(), int(width)) != GIF_OK) return MODULE_INVALID_FORMAT;
            Pack(line.data(), bandRows.data() + size_t(y) * stride, width, bits, stride);
        }
        const int32_t rc = sink.Deliver(bandRows.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
