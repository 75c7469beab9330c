// FAX module writing: bare CCITT codes through libtiff's encoder (a TIFF
// made in memory, of which only the strip is kept), and the 1-bit strip
// codec of the bitmap core (also installed as DADIZ14U.DLL).
//   fltSave: 66 Group 3 one-dimensional with end-of-line codes and no RTC
//   (pieces of a page are joined by the engine), 67 Group 3
//   two-dimensional, 68 Group 4; no header. White is 0: rows whose palette
//   has the darker colour first are inverted. A page stored bottom up
//   (Orientation 4) is coded from its displayed top.
//   fltSaveBuffer / fltLoadBuffer, format 68: the lines coded Group 4 at
//   the width of the whole padded line, so every bit comes back; a tag
//   byte says 'G' (Group 4) or 'R' (the lines as they are, when coding
//   would not be smaller).
#include "common/save_common.h"
#include "common/fax_tiff.h"

using namespace vorn::modules;

namespace {

// A TIFF written into memory.
class MemoryTiff {
public:
    // libtiff keeps `this` as its client handle and writes the TIFF header during the open, so
    // Write and Seek already run here. The default member initialisers have set bytes_ and pos_ by
    // then. The stored address is also why copying is deleted.
    MemoryTiff() { tif_ = TIFFClientOpen("fax", "wm", this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap); }
    ~MemoryTiff() {
        // TIFFCleanup frees the handle without calling Close, but it can still flush through
        // Write. That works because a destructor's body runs before bytes_ and pos_ are destroyed.
        if (tif_) TIFFCleanup(tif_);
    }
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;
    TIFF* get() const { return tif_; }
    // The bytes of strip 0 once it is written.
    bool Strip(std::vector<uint8_t>* out) {
        // Pushes out what libtiff still buffers, so that the strip's bytes are in bytes_ before
        // they are looked up.
        if (TIFFFlushData(tif_) != 1) return false;
        uint64_t *offsets = nullptr, *counts = nullptr;
        // Both arrays belong to libtiff and live no longer than the handle, so the strip is copied
        // out. Entry 0 covers the whole page because Encode sets rows per strip to the height.
        if (TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
            TIFFGetField(tif_, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || !offsets || !counts)
            return false;
        if (offsets[0] + counts[0] > bytes_.size()) return false;
        out->assign(bytes_.begin() + ptrdiff_t(offsets[0]), bytes_.begin() + ptrdiff_t(offsets[0] + counts[0]));
        return true;
    }

private:
    static MemoryTiff* Self(thandle_t h) { return static_cast<MemoryTiff*>(h); }
    static tmsize_t Read(thandle_t, void*, tmsize_t) { return 0; }
    static tmsize_t Write(thandle_t h, void* buffer, tmsize_t n) {
        MemoryTiff* m = Self(h);
        if (n < 0) return -1;
        // Grows only when the write passes the end: at position 8, 100 bytes need a size of 108. A
        // write inside the existing bytes replaces them and keeps the size; a gap left by a seek
        // is filled with zeros.
        if (m->pos_ + uint64_t(n) > m->bytes_.size()) m->bytes_.resize(size_t(m->pos_ + n));
        if (n) memcpy(m->bytes_.data() + m->pos_, buffer, size_t(n));
        m->pos_ += uint64_t(n);
        return n;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        MemoryTiff* m = Self(h);
        // Every whence other than SEEK_CUR and SEEK_END counts from the start. A seek past the end
        // does not grow bytes_; the next Write does.
        uint64_t to = offset;
        if (whence == SEEK_CUR) to = m->pos_ + offset;
        if (whence == SEEK_END) to = m->bytes_.size() + offset;
        m->pos_ = to;
        return to;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return Self(h)->bytes_.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    TIFF* tif_ = nullptr;
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

// Codes `height` rows of `width` pixels (rowBytes apart, 0 = white).
bool Encode(const uint8_t* rows, uint32_t rowBytes, uint32_t width, uint32_t height, FaxCoding coding,
            std::vector<uint8_t>* out) {
    // The handlers are global to libtiff, so they are cleared once, on the first call. Failures
    // then show only in return values, which is why each call below is checked.
    static const bool quiet = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)quiet;
    MemoryTiff m;
    TIFF* tif = m.get();
    if (!tif) return false;
    const uint16_t compression = coding == FaxCoding::G4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3;
    // Compression has to be set before the Group 3 options and the fax mode, because libtiff knows
    // those tags only once the CCITT codec is chosen. The && chain stops at the first tag refused,
    // and ok carries that down to the write.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1;
    if (ok && coding != FaxCoding::G4)
        ok = TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                          uint32_t(coding == FaxCoding::G3_2D ? GROUP3OPT_2DENCODING : 0)) == 1;
    // Group 3 one-dimensional pieces are joined: no return-to-control at the end.
    if (ok && coding == FaxCoding::G3_1D) ok = TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSIC | FAXMODE_NORTC) == 1;
    // libtiff expects rows without padding, so only the bytes that hold pixels are copied: a width
    // of 33 takes 5 bytes of an 8-byte row.
    const uint32_t packed = (width + 7) / 8;
    std::vector<uint8_t> strip(size_t(packed) * height);
    for (uint32_t y = 0; y < height; ++y)
        memcpy(strip.data() + size_t(y) * packed, rows + size_t(y) * rowBytes, packed);
    if (!ok || TIFFWriteEncodedStrip(tif, 0, strip.data(), tmsize_t(strip.size())) < 0) return false;
    return m.Strip(out);
}

int32_t Save(void* raw) {
    auto* c = static_cast<SaveContext*>(raw);
    if (!c || !c->bitmap || !c->fileName) return MODULE_INVALID_PARAM;
    ModuleBitmap& bm = *c->bitmap;
    FaxCoding coding;
    if (!FaxCodingOf(c->format, &coding)) return MODULE_NOT_AVAILABLE;
    if (bm.width <= 0 || bm.height <= 0 || bm.width > (1 << 16)) return MODULE_INVALID_PARAM;
    // A 1-bit bitmap asks to keep its own palette, any other depth asks for the fixed one. The
    // invert test below therefore looks at the palette of the converted rows, not at the one of
    // the source.
    SaveRows rows(c, &bm, 1, bm.bitsPerPixel == 1 ? SRF_KEEP_PALETTE : SRF_FIXED_PALETTE);
    if (rows.status() != MODULE_OK) return rows.status();
    const ModuleBitmap& d = rows.rows();
    if (d.bitsPerPixel != 1) return MODULE_INVALID_PARAM;
    // With entry 0 black and entry 1 white, a white pixel is stored as 1 and has to be flipped to
    // 0. Equal brightness, a missing palette or fewer than two colours leave the bits as they are.
    const bool invert = d.palette && d.colors >= 2 &&
                        Luma(PaletteColor(d.palette, d.colors, 0)) < Luma(PaletteColor(d.palette, d.colors, 1));
    const uint32_t width = uint32_t(bm.width), height = uint32_t(bm.height), stride = rows.stride();
    std::vector<uint8_t> page(size_t(stride) * height);
    const int32_t rc = rows.Read(page.data(), 0, int32_t(height));
    if (rc != MODULE_OK) return rc;
    std::vector<uint8_t> ordered(page.size());
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = ordered.data() + size_t(y) * stride;
        memcpy(row, page.data() + size_t(DisplayedLine(bm, int32_t(y))) * stride, stride);
        if (invert)
            for (uint32_t i = 0; i < stride; ++i) row[i] = uint8_t(~row[i]);
        // Has to follow the inversion, which turns zero padding into ones. At width 10 the second
        // byte holds 2 pixels and 6 unused bits.
        CleanRow(row, width, 1, stride);
    }
    std::vector<uint8_t> codes;
    // The whole page is coded before the output is opened, so a coding failure leaves the file
    // alone.
    if (!Encode(ordered.data(), stride, width, height, coding, &codes)) return MODULE_INVALID_FORMAT;
    const auto opened = OpenForOnePage(c->kernelBlock, c->fileName, (c->flags & SFF_APPEND) != 0);
    OutputFile& file = *opened;
    if (!file.ok()) return file.status();
    file.Write(codes.data(), codes.size());
    return file.Commit();
}

constexpr uint8_t kCoded = 'G', kRaw = 'R';

// On entry *count is the room in out, on success the bytes used, tag included. On failure neither
// is changed.
int32_t SaveBuffer(const uint8_t* pixels, const ModuleDibHeader* h, uint8_t* out, uint32_t* count, int32_t format) {
    if (!pixels || !h || !out || !count) return MODULE_INVALID_PARAM;
    if (format != 68) return MODULE_NOT_AVAILABLE;
    if (h->bitCount != 1) return MODULE_INVALID_BPP;
    // Widened before the negation, since the lowest 32-bit height has no positive 32-bit
    // counterpart. The sign is then dropped: lines are coded in the order they are stored.
    const int64_t lines = h->height < 0 ? -int64_t(h->height) : h->height;
    if (h->width <= 0 || h->width > (1 << 20) || lines == 0 || lines > (1 << 20)) return MODULE_INVALID_PARAM;
    // Lines are padded to 4 bytes: width 33 gives (33 + 31) / 32 * 4 = 8 bytes, and is coded as 64
    // pixels.
    const uint32_t stride = uint32_t((uint64_t(h->width) + 31) / 32 * 4);
    const uint64_t total = uint64_t(stride) * uint64_t(lines);
    std::vector<uint8_t> codes;
    // If coding fails, saves nothing or does not fit, the raw form below is tried. A coded block
    // takes at most total bytes with its tag, so room for total + 1 is enough for either form.
    if (Encode(pixels, stride, stride * 8, uint32_t(lines), FaxCoding::G4, &codes) && codes.size() < total &&
        codes.size() + 1 <= *count) {
        out[0] = kCoded;
        memcpy(out + 1, codes.data(), codes.size());
        *count = uint32_t(codes.size() + 1);
        return MODULE_OK;
    }
    if (total + 1 > *count) return MODULE_BUFFER_TOO_SMALL;
    out[0] = kRaw;
    memcpy(out + 1, pixels, size_t(total));
    *count = uint32_t(total + 1);
    return MODULE_OK;
}

// pixels must have room for every padded line, as its size is not passed. Width and line count
// have to match those given to SaveBuffer, because the block holds only the tag and the data.
int32_t LoadBuffer(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format, int32_t width, int32_t lines,
                   int32_t bits) {
    if (!data || !pixels) return MODULE_INVALID_PARAM;
    if (format != 68) return MODULE_NOT_AVAILABLE;
    if (bits != 1) return MODULE_INVALID_BPP;
    const int64_t n = lines < 0 ? -int64_t(lines) : lines;
    if (width <= 0 || width > (1 << 20) || n == 0 || n > (1 << 20) || count < 1) return MODULE_INVALID_PARAM;
    const uint32_t stride = uint32_t((uint64_t(width) + 31) / 32 * 4);
    const uint64_t total = uint64_t(stride) * uint64_t(n);
    if (data[0] == kRaw) {
        // A raw block must have exactly the expected length; count is at least 1 here, so the
        // subtraction cannot wrap.
        if (count - 1 != total) return MODULE_INVALID_FORMAT;
        memcpy(pixels, data + 1, size_t(total));
        return MODULE_OK;
    }
    if (data[0] != kCoded) return MODULE_INVALID_FORMAT;
    TiffClient client(FaxAsTiff(std::vector<uint8_t>(data + 1, data + count), stride * 8, uint32_t(n), FaxCoding::G4));
    TIFF* tif = client.get();
    // TIFFReadScanline writes one scanline per call, so this equality keeps each row within its
    // stride in pixels.
    if (!tif || TIFFScanlineSize(tif) != tmsize_t(stride)) return MODULE_INVALID_FORMAT;
    for (uint32_t y = 0; y < uint32_t(n); ++y)
        if (TIFFReadScanline(tif, pixels + size_t(y) * stride, y, 0) != 1) return MODULE_INVALID_FORMAT;
    // libtiff can return success for a damaged line and only warn, so the counters decide at the
    // end. By then pixels has been written, and on an error its content is not to be used.
    return client.failed() || client.warned() ? MODULE_INVALID_FORMAT : MODULE_OK;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltSave(void* raw) {
    return GuardedEntry([raw] { return Save(raw); });
}

// The unnamed parameters are part of the entry's signature but have no effect here.
extern "C" int32_t VORN_MODULE_API fltSaveBuffer(const uint8_t* pixels, const ModuleDibHeader* header, uint8_t* output,
                                                 uint32_t* byteCount, int32_t, uint32_t, int32_t format, uint32_t,
                                                 uint32_t) {
    return GuardedEntry([&] { return SaveBuffer(pixels, header, output, byteCount, format); });
}

extern "C" int32_t VORN_MODULE_API fltLoadBuffer(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format,
                                                 int32_t width, int32_t lines, int32_t bits, uint32_t, uint32_t) {
    return GuardedEntry([&] { return LoadBuffer(data, count, pixels, format, width, lines, bits); });
}
