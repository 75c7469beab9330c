// TIFF module on libtiff (read through TIFFClientOpen over the module's file
// routines): byte orders II and MM, every page of the IFD chain, the
// compressions libtiff is built with here (none, CCITT RLE, G3 1-D and 2-D,
// G4, LZW and Deflate with predictors, PackBits, JPEG, old JPEG).
// fltInfo describes the page asked; fltLoad delivers its rows as stored:
// 1, 2, 4 and 8-bit gray and palette images as indices with their palette,
// 16-bit gray in ColorOrder 2, 8 and 16-bit RGB (with a fourth sample as 32
// and 64 bits) in ColorOrder 0, and every other layout libtiff can read
// (tiles, YCbCr, CMYK, old JPEG, odd depths) as 24-bit RGB through its RGBA
// interface. Raw modified Huffman data (162) that the load-info callback
// described is decoded as fax data (common/fax_tiff.h), raw PackBits data
// (160) in tif_raw.cpp. Errors of libtiff stay in the module as -9.
#include "common/fax_tiff.h"
#include "common/raw_data.h"
#include "tif_raw.h"

#include <memory>
#include <vector>

using namespace vorn::modules;

namespace {

// The compression of a page as the format code the TIF module saves it
// with (Group 3 with T4Options bit 0 is two-dimensional, 28).
struct Compression {
    uint32_t code;
    const char* name;
    int32_t format;
};
const Compression kCompressions[] = {
    {1, "None", 3},
    {2, "CCITT RLE", 25},
    {32771, "CCITT RLE", 25},
    {3, "CCITT Group 3 Fax", 27},
    {4, "CCITT Group 4 Fax", 29},
    {5, "LZW", 17},
    {6, "JPEG", 85},
    {7, "JPEG", 85},
    {8, "Deflate", 86},
    {32946, "Deflate", 86},
    {32773, "PackBits", 131},
    {34661, "JBIG", 87},
};
constexpr int32_t kGroup3TwoDimensional = 28;

bool IsCcitt(uint32_t c) { return c == 2 || c == 3 || c == 4 || c == 32771; }

// How a page's rows are delivered.
enum class Layout { Gray, Gray16, Palette, Rgb8, Rgb16, Rgba };

struct Page {
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, photometric = 1, planar = 1, compression = 1, orientation = 1;
    Layout layout = Layout::Rgba;
    int32_t bits = 0;      // delivered bits per pixel
    uint32_t order = 1;    // delivered ColorOrder
    uint64_t samples = 0;  // sum of the samples' bits, as stored
};

template <class T>
T Field(TIFF* tif, uint32_t tag, T fallback) {
    T v = fallback;
    return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

// Reads the current directory's layout; false for a page that cannot be read.
bool ReadPage(TIFF* tif, Page* p) {
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p->width) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p->height) != 1)
        return false;
    if (p->width == 0 || p->height == 0 || p->width > 0x7FFFFFFF || p->height > 0x7FFFFFFF) return false;
    p->bps = Field<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    p->spp = Field<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    p->compression = Field<uint16_t>(tif, TIFFTAG_COMPRESSION, 1);
    p->planar = Field<uint16_t>(tif, TIFFTAG_PLANARCONFIG, 1);
    p->orientation = Field<uint16_t>(tif, TIFFTAG_ORIENTATION, 1);
    if (p->orientation < 1 || p->orientation > 8) p->orientation = 1;
    uint16_t photometric;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        photometric = p->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    p->photometric = photometric;
    if (p->bps == 0 || p->spp == 0 || p->spp > 16) return false;
    p->samples = uint64_t(p->bps) * p->spp;
    // Depths the kernel has no code for, and fax coding of more than one bit.
    if (p->samples > 64) return false;
    if (IsCcitt(p->compression) && p->samples != 1) return false;

    const bool tiled = TIFFIsTiled(tif) != 0;
    const bool contig = p->planar == PLANARCONFIG_CONTIG || p->spp == 1;
    const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool jpeg = p->compression == COMPRESSION_JPEG;
    const bool rgb = photometric == PHOTOMETRIC_RGB || (photometric == PHOTOMETRIC_YCBCR && jpeg && contig);
    p->layout = Layout::Rgba;
    if (!tiled && p->compression != COMPRESSION_OJPEG) {
        if (p->spp == 1 && gray && (p->bps == 1 || p->bps == 2 || p->bps == 4 || p->bps == 8))
            p->layout = Layout::Gray;
        else if (p->spp == 1 && gray && p->bps == 16)
            p->layout = Layout::Gray16;
        else if (p->spp == 1 && photometric == PHOTOMETRIC_PALETTE && p->bps <= 8 && (8 % p->bps) == 0)
            p->layout = Layout::Palette;
        else if (rgb && (p->spp == 3 || p->spp == 4) && p->bps == 8)
            p->layout = Layout::Rgb8;
        else if (rgb && (p->spp == 3 || p->spp == 4) && p->bps == 16 && !jpeg)
            p->layout = Layout::Rgb16;
    }
    switch (p->layout) {
        case Layout::Gray:
        case Layout::Palette: p->bits = p->bps, p->order = 1; break;
        case Layout::Gray16: p->bits = 16, p->order = 2; break;
        case Layout::Rgb8: p->bits = 8 * p->spp, p->order = 0; break;
        case Layout::Rgb16: p->bits = 16 * p->spp, p->order = 0; break;
        case Layout::Rgba: {
            char message[1024];
            if (!TIFFRGBAImageOK(tif, message)) return false;
            p->bits = 24, p->order = 0;
            break;
        }
    }
    return true;
}

// Opens the file and goes to the page asked: 1, -9, or -310 past the last page.
int32_t OpenPage(TiffClient& client, int32_t asked, int32_t* pages) {
    TIFF* tif = client.get();
    if (!tif) return MODULE_INVALID_FORMAT;
    const tdir_t count = TIFFNumberOfDirectories(tif);
    if (count == 0) return MODULE_INVALID_FORMAT;
    *pages = int32_t(count);
    if (asked > int32_t(count)) return MODULE_PAGE_NOT_FOUND;
    if (asked > 1 && TIFFSetDirectory(tif, tdir_t(asked - 1)) != 1) return MODULE_INVALID_FORMAT;
    return MODULE_OK;
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t header[4];
    if (!file.ReadAt(0, header, 4)) return MODULE_INVALID_FORMAT;
    if (!((header[0] == 'I' && header[1] == 'I' && header[2] == 42 && header[3] == 0) ||
          (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 42)))
        return MODULE_INVALID_FORMAT;
    TiffClient client(file);
    const int32_t asked = PageAsked(context);
    int32_t pages = 0;
    const int32_t opened = OpenPage(client, asked, &pages);
    if (opened != MODULE_OK) return opened;
    TIFF* tif = client.get();
    Page p;
    if (!ReadPage(tif, &p)) return MODULE_INVALID_FORMAT;

    FileInfoRecord* info = context->info;
    const Compression* known = nullptr;
    for (const auto& c : kCompressions)
        if (c.code == p.compression) known = &c;
    info->format = known ? known->format : 3;
    if (p.compression == COMPRESSION_CCITTFAX3 &&
        (Field<uint32_t>(tif, TIFFTAG_GROUP3OPTIONS, 0) & GROUP3OPT_2DENCODING))
        info->format = kGroup3TwoDimensional;
    SetCompression(info, known ? known->name : "Unknown");
    info->formatCompression = p.compression;
    info->width = int32_t(p.width);
    info->height = int32_t(p.height);
    info->bitsPerPixel = p.bits;
    info->samplesPerPixel = p.spp;
    info->orientation = p.orientation;
    info->colorOrder = p.order;
    if (p.layout == Layout::Gray || p.layout == Layout::Palette) info->paletteColors = 1u << p.bits;
    float xres = 0, yres = 0;
    uint16_t unit = Field<uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : unit == RESUNIT_INCH ? 1.0 : 0.0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) == 1 && xres * scale > 0 && xres * scale < 1e7)
        info->xResolution = int32_t(xres * scale + 0.5);
    if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) == 1 && yres * scale > 0 && yres * scale < 1e7)
        info->yResolution = int32_t(yres * scale + 0.5);
    uint64_t* offsets = nullptr;
    if (TIFFGetField(tif, TIFFIsTiled(tif) ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 1 && offsets &&
        offsets[0] <= 0xFFFFFFFFu)
        info->dataOffset = uint32_t(offsets[0]);
    return FinishInfo(context, asked, pages);
}

// ---------------------------------------------------------------------------
// Loading.
// ---------------------------------------------------------------------------

// The ColorMap of a page of 8 bits whose own Photometric entry says palette
// but whose map does not hold 3 x 256 entries: libtiff drops such a map and
// reads the page as gray. Into `map`: 256 red, then green and blue entries,
// the first of the map's own, black past its end; false for other pages.
bool ShortColormap(const ModuleFile& file, TIFF* tif, const Page& p, std::vector<uint16_t>* map) {
    if (p.layout != Layout::Gray || p.bps != 8 || p.photometric != PHOTOMETRIC_MINISBLACK || TIFFIsBigTIFF(tif))
        return false;
    uint8_t h[4];
    if (!file.ReadAt(0, h, 4)) return false;
    const bool big = h[0] == 'M';
    auto u16 = [big](const uint8_t* b) { return big ? BE16(b) : LE16(b); };
    auto u32 = [big](const uint8_t* b) { return big ? BE32(b) : LE32(b); };
    const uint64_t ifd = TIFFCurrentDirOffset(tif);
    uint8_t c[2];
    if (!file.ReadAt(ifd, c, 2)) return false;
    bool palette = false;
    uint32_t count = 0, at = 0;
    for (uint32_t i = 0, n = u16(c); i < n; ++i) {
        uint8_t e[12];
        if (!file.ReadAt(ifd + 2 + 12u * i, e, 12)) return false;
        const uint16_t tag = u16(e), type = u16(e + 2);
        if (tag == TIFFTAG_PHOTOMETRIC && type == 3 && u32(e + 4) == 1) palette = u16(e + 8) == PHOTOMETRIC_PALETTE;
        if (tag == TIFFTAG_COLORMAP && type == 3) count = u32(e + 4), at = u32(e + 8);
    }
    const uint32_t per = count / 3, used = per < 256 ? per : 256;
    if (!palette || per == 0 || per > 65536) return false;
    std::vector<uint8_t> raw(size_t(per) * 6);
    if (!file.ReadAt(at, raw.data(), uint32_t(raw.size()))) return false;
    map->assign(3 * 256, 0);
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < used; ++i) (*map)[256 * k + i] = u16(raw.data() + 2 * (size_t(per) * k + i));
    return true;
}

void FillPalette(const ModuleFile& file, TIFF* tif, const Page& p, ModuleBitmap& rows) {
    const uint32_t n = 1u << p.bps;
    std::vector<uint16_t> shortMap;
    if (p.layout == Layout::Palette || ShortColormap(file, tif, p, &shortMap)) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!shortMap.empty())
            r = shortMap.data(), g = r + 256, b = g + 256;
        else if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1 || !r || !g || !b)
            return;
        // Colormaps of 16-bit entries; a few writers store 8-bit values.
        bool wide = false;
        for (uint32_t i = 0; i < n; ++i)
            if (r[i] > 255 || g[i] > 255 || b[i] > 255) wide = true;
        for (uint32_t i = 0; i < n; ++i)
            SetPaletteEntry(rows, i, uint8_t(wide ? r[i] >> 8 : r[i]), uint8_t(wide ? g[i] >> 8 : g[i]),
                            uint8_t(wide ? b[i] >> 8 : b[i]));
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t level = i * 255 / (n - 1);
        if (p.photometric == PHOTOMETRIC_MINISWHITE) level = 255 - level;
        SetPaletteEntry(rows, i, uint8_t(level), uint8_t(level), uint8_t(level));
    }
}

// Rows of strips, contiguous or one plane per sample, repacked to the
// layer's stride and delivered a strip at a time.
int32_t LoadStrips(TIFF* tif, const Page& p, RowSink& sink) {
    const uint32_t stride = sink.stride();
    uint32_t rowsPerStrip = Field<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, p.height);
    if (rowsPerStrip == 0 || rowsPerStrip > p.height) rowsPerStrip = p.height;
    const bool separate = p.planar == PLANARCONFIG_SEPARATE && p.spp > 1;
    const uint32_t planes = separate ? p.spp : 1;
    const uint64_t planeRow = separate ? (uint64_t(p.width) * p.bps + 7) / 8 : 0;
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes <= 0) return MODULE_INVALID_FORMAT;
    const uint64_t stripBytes = uint64_t(lineBytes) * rowsPerStrip;
    const uint64_t bandBytes = uint64_t(stride) * rowsPerStrip;
    if (stripBytes > uint64_t(TiffClient::kMaxSingleAlloc) || bandBytes > uint64_t(TiffClient::kMaxSingleAlloc))
        return MODULE_NO_MEMORY;
    const bool invert16 = p.layout == Layout::Gray16 && p.photometric == PHOTOMETRIC_MINISWHITE;
    // Rows already at the layer's stride decode straight into the band.
    const bool direct = !separate && uint64_t(lineBytes) == stride && !invert16;
    std::vector<uint8_t> strip(direct ? 0 : size_t(stripBytes) * planes);
    std::vector<uint8_t> band(static_cast<size_t>(bandBytes));
    const uint32_t stripsPerPlane = (p.height + rowsPerStrip - 1) / rowsPerStrip;
    const uint32_t rowBytes = uint32_t((uint64_t(p.width) * uint32_t(p.bits) + 7) / 8);
    for (uint32_t s = 0; s < stripsPerPlane; ++s) {
        const uint32_t first = s * rowsPerStrip;
        const uint32_t rows = first + rowsPerStrip > p.height ? p.height - first : rowsPerStrip;
        for (uint32_t plane = 0; plane < planes; ++plane) {
            const tmsize_t want = tmsize_t(uint64_t(separate ? planeRow : uint64_t(lineBytes)) * rows);
            uint8_t* into = direct ? band.data() : strip.data() + size_t(stripBytes) * plane;
            const tmsize_t got = TIFFReadEncodedStrip(tif, s + plane * stripsPerPlane, into, want);
            if (got < 0) return MODULE_INVALID_FORMAT;
            // A strip cut short keeps zeros in its missing part.
            if (got < want) memset(into + got, 0, size_t(want - got));
        }
        for (uint32_t y = 0; y < rows && !direct; ++y) {
            uint8_t* out = band.data() + size_t(y) * stride;
            if (!separate) {
                memcpy(out, strip.data() + size_t(y) * lineBytes, rowBytes);
            } else {
                const uint32_t bytesPerSample = p.bps / 8;
                for (uint32_t x = 0; x < p.width; ++x)
                    for (uint32_t k = 0; k < planes; ++k)
                        memcpy(
                            out + (size_t(x) * planes + k) * bytesPerSample,
                            strip.data() + size_t(stripBytes) * k + size_t(y) * planeRow + size_t(x) * bytesPerSample,
                            bytesPerSample);
            }
            if (invert16) {
                for (uint32_t x = 0; x < p.width; ++x) {
                    uint16_t v;
                    memcpy(&v, out + 2 * x, 2);
                    v = uint16_t(65535 - v);
                    memcpy(out + 2 * x, &v, 2);
                }
            }
            memset(out + rowBytes, 0, stride - rowBytes);
        }
        const int32_t rc = sink.Deliver(band.data(), int32_t(first), int32_t(rows));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

// Any other layout through libtiff's RGBA interface, in bands of rows, as
// stored (no turn), delivered as 24-bit RGB.
int32_t LoadRgba(TIFF* tif, const Page& p, RowSink& sink) {
    // libtiff's RGBA reading multiplies colour by an unassociated alpha; the
    // colours are delivered as stored (as the strip layouts deliver them), so
    // such an alpha is read as an extra sample of no meaning.
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) == 1 && extraKinds && extraCount > 0) {
        std::vector<uint16_t> kinds(extraKinds, extraKinds + extraCount);
        bool unassociated = false;
        for (uint16_t& kind : kinds)
            if (kind == EXTRASAMPLE_UNASSALPHA) kind = EXTRASAMPLE_UNSPECIFIED, unassociated = true;
        if (unassociated && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extraCount, kinds.data()) != 1)
            return MODULE_INVALID_FORMAT;
    }
    char message[1024];
    TIFFRGBAImage image;
    if (!TIFFRGBAImageBegin(&image, tif, 0, message)) return MODULE_INVALID_FORMAT;
    struct End {
        TIFFRGBAImage* image;
        ~End() { TIFFRGBAImageEnd(image); }
    } end{&image};
    // Uncompressed tiles are read into libtiff's raw buffer, which it sizes
    // in whole kilobytes and then requires to be exactly one tile: tiles of
    // any other size (16 x 16 of 8 bits) would fail. A buffer of one tile
    // of our own passes; libtiff's own is put back before this one goes.
    std::vector<uint8_t> tileData;
    struct OwnBuffer {
        TIFF* tif;
        bool set;
        ~OwnBuffer() {
            if (set) TIFFReadBufferSetup(tif, nullptr, 1);
        }
    } own{tif, false};
    if (TIFFIsTiled(tif) && p.compression == COMPRESSION_NONE) {
        const tmsize_t tile = TIFFTileSize(tif);
        if (tile <= 0) return MODULE_INVALID_FORMAT;
        if (tile > TiffClient::kMaxSingleAlloc) return MODULE_NO_MEMORY;
        tileData.resize(size_t(tile));
        if (!TIFFReadBufferSetup(tif, tileData.data(), tile)) return MODULE_INVALID_FORMAT;
        own.set = true;
    }
    image.req_orientation = p.orientation;
    const uint32_t band = 64;
    const uint32_t stride = sink.stride();
    // Tiles are asked whole: libtiff skips the part of a tile past the
    // right edge in bytes where it should skip samples (16-bit gray, gray
    // with alpha), so a raster as wide as the tiles keeps the edge whole
    // (the image's width is the raster's limit).
    uint64_t across = p.width;
    uint32_t tileWidth = 0;
    if (TIFFIsTiled(tif) && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) == 1 && tileWidth > 0)
        across = (uint64_t(p.width) + tileWidth - 1) / tileWidth * tileWidth;
    if (across * band * 4 > uint64_t(TiffClient::kMaxSingleAlloc)) return MODULE_NO_MEMORY;
    image.width = uint32_t(across);
    std::vector<uint32_t> raster(size_t(across) * band);
    std::vector<uint8_t> rows(size_t(stride) * band);
    for (uint32_t first = 0; first < p.height; first += band) {
        const uint32_t n = first + band > p.height ? p.height - first : band;
        image.row_offset = int(first);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), uint32_t(across), n)) return MODULE_INVALID_FORMAT;
        for (uint32_t y = 0; y < n; ++y) {
            uint8_t* out = rows.data() + size_t(y) * stride;
            const uint32_t* in = raster.data() + size_t(y) * across;
            for (uint32_t x = 0; x < p.width; ++x) {
                out[3 * x] = uint8_t(TIFFGetR(in[x]));
                out[3 * x + 1] = uint8_t(TIFFGetG(in[x]));
                out[3 * x + 2] = uint8_t(TIFFGetB(in[x]));
            }
        }
        const int32_t rc = sink.Deliver(rows.data(), int32_t(first), int32_t(n));
        if (rc != MODULE_OK) return LoadResult(rc);
    }
    return MODULE_OK;
}

int32_t Load(void* raw) {
    auto* context = static_cast<LoadContext*>(raw);
    if (!context || !context->rows || !context->rowRoutine || !context->info) return MODULE_INVALID_FORMAT;
    if ((context->info->flags & FIF_FROM_LOADINFO) && context->info->format == 162) return LoadFaxData(context);
    if ((context->info->flags & FIF_FROM_LOADINFO) && context->info->format == 160)
        return LoadRawPackBits(context, RawDescription(context));
    const ModuleFile file(context);
    if (!file.ok()) return MODULE_INVALID_FORMAT;
    TiffClient client(file);
    const int32_t asked = context->info->page > 0 ? context->info->page : 1;
    int32_t pages = 0;
    const int32_t opened = OpenPage(client, asked, &pages);
    if (opened != MODULE_OK) return opened;
    TIFF* tif = client.get();
    Page p;
    if (!ReadPage(tif, &p)) return MODULE_INVALID_FORMAT;
    ModuleBitmap& rows = *context->rows;
    // The page must still be the one described.
    if (int32_t(p.width) != rows.width || int32_t(p.height) != rows.height || p.bits != rows.bitsPerPixel)
        return MODULE_INVALID_FORMAT;
    if (p.photometric == PHOTOMETRIC_YCBCR && p.compression == COMPRESSION_JPEG && p.layout == Layout::Rgb8)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (p.layout == Layout::Gray || p.layout == Layout::Palette) FillPalette(file, tif, p, rows);
    // Signed samples are delivered as stored, marked so: read as unsigned,
    // -1 would be the brightest level. Palette indices are never signed.
    if (p.layout != Layout::Rgba && p.layout != Layout::Palette &&
        Field<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == SAMPLEFORMAT_INT)
        rows.flags |= MBF_SIGNED;
    RowSink sink(context);
    return p.layout == Layout::Rgba ? LoadRgba(tif, p, sink) : LoadStrips(tif, p, sink);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}

extern "C" int32_t VORN_MODULE_API fltLoad(void* raw) {
    return GuardedEntry([raw] { return Load(raw); });
}
