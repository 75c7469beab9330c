// fltSave of the TIFF module, on libtiff. The format code names the coding:
//   3 none, 17 LZW, 25 and 162 CCITT modified Huffman, 27 CCITT Group 3
//   one-dimensional, 28 Group 3 two-dimensional, 29 Group 4, 85 JPEG,
//   86 Deflate, 131 PackBits; the other TIFF codes answer -16.
// What is written for the bits asked: 1, 2, 4 and 8 bits as gray (a gray
// ramp) or palette images, 3 bits as 4 and 5 to 7 as 8 with the palette
// kept, with 0x8 as 8-bit gray; 12 bits as 16-bit gray; 16 bits
// as 16-bit gray from a gray bitmap, else 24-bit RGB; 24 and 48 bits RGB;
// 32 and 64 bits RGB with a fourth, unspecified sample. The fax codings
// write 1 bit (deeper rows are dithered) with 0 as white; JPEG writes 8-bit
// gray or 24-bit YCbCr. Every page carries the bitmap's Orientation (lines
// are written as stored) and its resolution. Flag 0x4 adds the page after
// the pages in the file, which is created when absent.
#include "tif/tif_writer.h"

using namespace vorn::modules;

namespace {

struct Coding {
    int32_t format;
    uint16_t compression;
    uint32_t t4Options;
};
const Coding kCodings[] = {
    {3, COMPRESSION_NONE, 0},       {17, COMPRESSION_LZW, 0},       {25, COMPRESSION_CCITTRLE, 0},
    {162, COMPRESSION_CCITTRLE, 0}, {27, COMPRESSION_CCITTFAX3, 0}, {28, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
    {29, COMPRESSION_CCITTFAX4, 0}, {85, COMPRESSION_JPEG, 0},      {86, COMPRESSION_ADOBE_DEFLATE, 0},
    {131, COMPRESSION_PACKBITS, 0},
};

bool IsFax(uint16_t c) { return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4; }

// libjpeg quality of a save: the options' word, else from the quality
// factor (2 best .. 101 and above worst; 0 or less: 75).
int JpegQuality(uint32_t optionQuality, int32_t factor) {
    if (optionQuality >= 1 && optionQuality <= 100) return int(optionQuality);
    if (factor <= 0) return 75;
    const int q = 102 - factor;
    return q < 1 ? 1 : q > 100 ? 100 : q;
}

// The rows a page is written from.
struct Plan {
    int32_t bits = 0;      // asked of the row services
    uint32_t flags = 0;    // SaveRowFlags asked
    uint16_t samples = 1;  // per pixel
    uint16_t sampleBits = 8;
    enum { Palette, Gray, Rgb } kind = Palette;
};

Plan MakePlan(const SaveContext* c, const ModuleBitmap& bm, uint16_t compression) {
    Plan p;
    const bool gray = (c->flags & SFF_GRAY) != 0;
    if (IsFax(compression)) {
        p.bits = 1, p.sampleBits = 1;
        p.flags = bm.bitsPerPixel == 1 ? SRF_KEEP_PALETTE : SRF_FIXED_PALETTE;
        return p;
    }
    int32_t bits = c->bits;
    if (compression == COMPRESSION_JPEG) {
        const bool grayRows =
            bits <= 8 &&
            (gray || ClassifyPalette(bm.palette, bm.colors, uint32_t(bm.bitsPerPixel)) == PaletteKind::GrayUp ||
             (bm.bitsPerPixel <= 8 && bm.colorOrder == 2));
        bits = grayRows ? 8 : 24;
        if (grayRows) {
            p.bits = 8, p.flags = SRF_GRAY, p.kind = Plan::Gray;
        } else {
            p.bits = 24, p.flags = SRF_KEEP_PALETTE, p.samples = 3, p.kind = Plan::Rgb;
        }
        return p;
    }
    if (bits == 12 || (bits == 16 && bm.colorOrder == 2)) {
        p.bits = 16, p.flags = SRF_GRAY, p.sampleBits = 16, p.kind = Plan::Gray;
        return p;
    }
    switch (bits) {
        case 3:  // widened, the palette kept: readers take 1, 2, 4 and 8 bits
        case 5:
        case 6:
        case 7: bits = bits == 3 ? 4 : 8; [[fallthrough]];
        case 1:
        case 2:
        case 4:
        case 8:
            p.bits = bits, p.sampleBits = uint16_t(bits);
            p.flags = gray && bits == 8 ? SRF_GRAY : SRF_KEEP_PALETTE;
            if (gray && bits == 8) p.kind = Plan::Gray;
            return p;
        case 16:
        case 24: p.bits = 24, p.samples = 3, p.kind = Plan::Rgb; break;
        case 32: p.bits = 32, p.samples = 4, p.kind = Plan::Rgb; break;
        case 48: p.bits = 48, p.samples = 3, p.sampleBits = 16, p.kind = Plan::Rgb; break;
        case 64: p.bits = 64, p.samples = 4, p.sampleBits = 16, p.kind = Plan::Rgb; break;
        default: p.bits = 0; return p;
    }
    p.flags = SRF_KEEP_PALETTE;
    return p;
}

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    ModuleBitmap& bm = *c->bitmap;
    if (bm.width <= 0 || bm.height <= 0) return MODULE_INVALID_PARAM;
    const Coding* coding = nullptr;
    for (const auto& k : kCodings)
        if (k.format == c->format) coding = &k;
    if (!coding) return MODULE_NOT_AVAILABLE;
    const Plan plan = MakePlan(c, bm, coding->compression);
    if (plan.bits == 0) return MODULE_INVALID_BPP;

    SaveRows rows(c, &bm, plan.bits, plan.flags);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    if (d.bitsPerPixel != plan.bits || d.width != bm.width || d.height != bm.height) return MODULE_INVALID_PARAM;

    TiffOutput out(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    TIFF* tif = out.get();
    if (!out.ok()) return out.status();
    const uint32_t width = uint32_t(bm.width), height = uint32_t(bm.height);
    int32_t xdpi, ydpi;
    SaveResolutions(c, bm, &xdpi, &ydpi);
    bool invert = false;
    bool set = SetPageTags(tif, width, height, bm.orientation, xdpi, ydpi) &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, plan.sampleBits) == 1 &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, plan.samples) == 1 &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, coding->compression) == 1;
    if (set && (c->flags & SFF_APPEND)) set = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE)) == 1;
    if (set && coding->compression == COMPRESSION_CCITTFAX3)
        set = TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, coding->t4Options) == 1;
    if (set) {
        switch (plan.kind) {
            case Plan::Palette:
                set =
                    SetPaletteTags(tif, uint32_t(plan.bits), d.palette, d.colors, IsFax(coding->compression), &invert);
                break;
            case Plan::Gray: set = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1; break;
            case Plan::Rgb:
                set = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                                   coding->compression == COMPRESSION_JPEG ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB) == 1;
                if (set && plan.samples == 4) {
                    const uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
                    set = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra) == 1;
                }
                break;
        }
    }
    if (set && coding->compression == COMPRESSION_JPEG) {
        set = TIFFSetField(tif, TIFFTAG_JPEGQUALITY, JpegQuality(c->options.jpegQuality, c->quality)) == 1;
        if (set && plan.kind == Plan::Rgb) set = TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) == 1;
    }
    if (set && (coding->compression == COMPRESSION_LZW || coding->compression == COMPRESSION_ADOBE_DEFLATE) &&
        plan.sampleBits >= 8)
        set = TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) == 1;

    // Strips: a fax page is one strip; others about 64 KB (JPEG strips a
    // whole number of MCU rows).
    const uint32_t rowBytes = PackedRowBytes(width, uint32_t(plan.bits));
    uint32_t rowsPerStrip = height;
    if (!IsFax(coding->compression)) {
        rowsPerStrip = rowBytes >= 65536 ? 1 : 65536 / rowBytes;
        if (coding->compression == COMPRESSION_JPEG) rowsPerStrip = (rowsPerStrip + 15) / 16 * 16;
        if (rowsPerStrip > height) rowsPerStrip = height;
    }
    if (set) set = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) == 1;
    if (!set) {
        out.Failed();
        return out.Finish();
    }

    // Rows are read in bands and packed into one strip at a time; rows whose
    // line size is their packed size are read straight into the strip.
    const uint32_t band = rowsPerStrip < 64 ? rowsPerStrip : 64;
    const uint32_t stride = rows.stride();
    const bool direct = stride == rowBytes;
    std::vector<uint8_t> in(direct ? 0 : size_t(stride) * band);
    std::vector<uint8_t> strip(size_t(rowBytes) * rowsPerStrip);
    for (uint32_t first = 0, s = 0; first < height && out.ok(); first += rowsPerStrip, ++s) {
        const uint32_t n = first + rowsPerStrip > height ? height - first : rowsPerStrip;
        for (uint32_t done = 0; done < n;) {
            const uint32_t k = n - done < band ? n - done : band;
            uint8_t* at = strip.data() + size_t(done) * rowBytes;
            const int32_t rc = rows.Read(direct ? at : in.data(), int32_t(first + done), int32_t(k));
            if (rc != MODULE_OK) {
                out.Fail(rc);
                return out.Finish();
            }
            for (uint32_t y = 0; y < k; ++y) {
                uint8_t* row = at + size_t(y) * rowBytes;
                if (!direct) memcpy(row, in.data() + size_t(y) * stride, rowBytes);
                if (invert)
                    for (uint32_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);
                CleanRow(row, width, uint32_t(plan.bits));
            }
            done += k;
        }
        if (TIFFWriteEncodedStrip(tif, s, strip.data(), tmsize_t(size_t(rowBytes) * n)) < 0) {
            out.Failed();
        } else if (coding->compression == COMPRESSION_CCITTRLE) {
            // libtiff's modified Huffman decoder looks past the end of the
            // data for the codes of the last row and then takes the padding
            // for real bits when it aligns the row to a byte, losing the
            // start of the last row: two bytes of fill after it keep every
            // reader on libtiff to the rows.
            uint8_t fill[2] = {0, 0};
            if (TIFFWriteRawStrip(tif, s, fill, 2) != 2) out.Failed();
        }
    }
    return out.Finish();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}
