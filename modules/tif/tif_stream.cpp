// The TIFF module's strip-data stream: a page written as its strips arrive.
// Compression codes (the stream context's word at 4):
//   1 none, 2 and 32771 CCITT modified Huffman, 3 Group 3 one-dimensional,
//   65537 Group 3 two-dimensional (T4Options bit 0), 4 Group 4, 5 LZW,
//   32773 PackBits, 34661 JBIG: the blocks are the page's data already in
//   that coding, one stream split anywhere; they become the page's one strip
//   unchanged (no codec runs, so JBIG needs none).
//   50001: the blocks are uncompressed packed rows, top line first, split
//   anywhere; the module writes them LZW-coded.
//   6 (old-style JPEG) answers -16: its strips do not carry the tables such
//   a TIFF needs, so there is nothing to stream.
// Rows are 1 to 8 bits with the context's palette (a gray ramp, or no
// colours, as gray; a fax coding's polarity from which entry is the
// lighter), 16-bit gray or
// 24-bit RGB; the page is stored top down (Orientation 1) with the
// context's resolution, after the pages in the file when the multi-page
// word is set. The stream's state is the module's; its one owner is the
// handle, and fltStopSaveData ends it once: a second stop, or a handle whose
// stream is not live, gets -13.
#include "common/save_stream.h"
#include "tif/tif_writer.h"

using namespace vorn::modules;

namespace {

class Stream : public ModuleStream {
public:
    std::unique_ptr<TiffOutput> out;
    bool packedRows = false;  // 50001: rows the module codes
    bool plain = false;       // code 1: the data are the packed rows as they are
    uint64_t whole = 0;       // bytes of an uncompressed page
    uint64_t written = 0;     // bytes of the strip so far
    std::unique_ptr<RowGatherer> rows;

    int32_t Data(const uint8_t* data, uint32_t count) override {
        if (!out->ok() || count == 0) return out->status();
        if (packedRows) return rows->Feed(data, count, [this](const uint8_t* row, uint32_t y) { return Put(row, y); });
        if (TIFFWriteRawStrip(out->get(), 0, const_cast<uint8_t*>(data), tmsize_t(count)) < 0) out->Failed();
        written += count;
        return out->status();
    }
    int32_t Stop() override {
        // Rows that never came are written as zeros, so the page is whole.
        if (packedRows && out->ok()) rows->Finish([this](const uint8_t* row, uint32_t y) { return Put(row, y); });
        // An uncompressed page that came short is completed with zeros.
        if (plain && out->ok() && written < whole) {
            const std::vector<uint8_t> zeros(size_t(whole - written < 65536 ? whole - written : 65536), 0);
            for (uint64_t left = whole - written; left && out->ok();) {
                const size_t k = size_t(left < zeros.size() ? left : zeros.size());
                if (TIFFWriteRawStrip(out->get(), 0, const_cast<uint8_t*>(zeros.data()), tmsize_t(k)) < 0)
                    out->Failed();
                left -= k;
            }
        }
        return out->Finish();
    }

private:
    int32_t Put(const uint8_t* row, uint32_t y) {
        if (TIFFWriteScanline(out->get(), const_cast<uint8_t*>(row), y, 0) != 1) out->Failed();
        return out->status();
    }
};

bool IsFaxCode(uint32_t c) { return c == 2 || c == 3 || c == 4 || c == 32771 || c == 65537 || c == 34661; }

int32_t Start(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->fileName) return MODULE_INVALID_PARAM;
    const uint32_t code = c->compression;
    uint16_t compression;
    uint32_t t4 = 0;
    switch (code) {
        case 1: compression = COMPRESSION_NONE; break;
        case 2:
        case 32771: compression = COMPRESSION_CCITTRLE; break;
        case 3: compression = COMPRESSION_CCITTFAX3; break;
        case 65537: compression = COMPRESSION_CCITTFAX3, t4 = GROUP3OPT_2DENCODING; break;
        case 4: compression = COMPRESSION_CCITTFAX4; break;
        case 5: compression = COMPRESSION_LZW; break;
        case 32773: compression = COMPRESSION_PACKBITS; break;
        case 34661: compression = COMPRESSION_JBIG; break;
        case 50001: compression = COMPRESSION_LZW; break;
        default: return MODULE_NOT_AVAILABLE;
    }
    const uint32_t bits = c->bits;
    if (c->width == 0 || c->height == 0 || c->width > 0x7FFFFFFF || c->height > 0x7FFFFFFF) return MODULE_INVALID_PARAM;
    if (IsFaxCode(code) ? bits != 1 : !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24))
        return MODULE_INVALID_BPP;

    auto s = std::make_unique<Stream>();
    s->out = std::make_unique<TiffOutput>(c->kernelBlock, c->fileName, c->multiPage != 0);
    TiffOutput& out = *s->out;
    if (!out.ok()) return out.status();
    TIFF* tif = out.get();
    int32_t xdpi, ydpi;
    StreamResolutions(c, &xdpi, &ydpi);
    const uint16_t samples = bits == 24 ? 3 : 1;
    bool set = SetPageTags(tif, c->width, c->height, 1, xdpi, ydpi) &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bits == 24 ? 8 : bits)) == 1 &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1;
    if (set && c->multiPage) set = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE)) == 1;
    if (set && compression == COMPRESSION_CCITTFAX3) set = TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4) == 1;
    if (set) {
        if (bits == 24) {
            set = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1;
        } else if (bits == 16) {
            set = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1;
        } else if (IsFaxCode(code)) {
            // Coded data cannot be inverted: the tag says which bit is white.
            const bool whiteFirst =
                !c->palette || c->colors < 2 ||
                Luma(PaletteColor(c->palette, c->colors, 0)) >= Luma(PaletteColor(c->palette, c->colors, 1));
            set = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                               whiteFirst ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK) == 1;
        } else {
            bool invert;
            const StreamPalette palette(c, bits);
            set = SetPaletteTags(tif, bits, palette.data(), palette.colors(), false, &invert);
        }
    }
    s->packedRows = code == 50001;
    s->plain = code == 1;
    s->rows = std::make_unique<RowGatherer>(c->width, c->height, bits);
    s->whole = uint64_t(s->rows->rowBytes()) * c->height;
    if (set) set = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s->packedRows ? uint32_t(8) : c->height) == 1;
    if (set && s->packedRows && bits >= 8)
        set = TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) == 1;
    if (!set) {
        out.Failed();
        return out.Finish();
    }
    return StartStream(c, std::move(s));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartSaveData(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
// fltSaveData and fltStopSaveData: common/stream_entries.cpp.
