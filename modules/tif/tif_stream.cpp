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
// Rows are 1 to 8 bits with the context's palette (a gray ramp as gray, a
// fax coding's polarity from which entry is the lighter), 16-bit gray or
// 24-bit RGB; the page is stored top down (Orientation 1) with the
// context's resolution, after the pages in the file when the multi-page
// word is set. The stream's state is the module's; its one owner is the
// handle, and fltStopSaveData ends it once: a second stop, or a handle whose
// stream is not live, gets -13.
#include "tif/tif_writer.h"

#include <windows.h>

#include <set>

using namespace vorn::modules;

namespace {

struct Stream {
    std::unique_ptr<TiffOutput> out;
    bool packedRows = false;  // 50001
    uint32_t rowBytes = 0, height = 0, rowsDone = 0, bits = 0, width = 0;
    std::vector<uint8_t> row;  // a row being gathered
    size_t rowFill = 0;
    bool plain = false;    // code 1: the data are the packed rows as they are
    uint64_t written = 0;  // bytes of the strip
};

// Live streams: a handle names one only while it is in this set.
class Registry {
public:
    Registry() { InitializeCriticalSection(&lock_); }
    ~Registry() { DeleteCriticalSection(&lock_); }
    void Add(Stream* s) {
        Lock l(&lock_);
        live_.insert(s);
    }
    bool Has(Stream* s) {
        Lock l(&lock_);
        return live_.count(s) != 0;
    }
    // Takes the stream out; false when it was not live.
    bool Take(Stream* s) {
        Lock l(&lock_);
        return live_.erase(s) != 0;
    }

private:
    struct Lock {
        explicit Lock(CRITICAL_SECTION* c) : c_(c) { EnterCriticalSection(c_); }
        ~Lock() { LeaveCriticalSection(c_); }
        CRITICAL_SECTION* c_;
    };
    CRITICAL_SECTION lock_;
    std::set<Stream*> live_;
};
Registry& Live() {
    static Registry r;
    return r;
}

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
    const int32_t xdpi = SaveResolution(int32_t(c->xResolution), c->kernelBlock ? c->kernelBlock->xResolution : 0);
    const int32_t ydpi = SaveResolution(int32_t(c->yResolution), c->kernelBlock ? c->kernelBlock->yResolution : 0);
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
            set = SetPaletteTags(tif, bits, c->palette, c->colors, false, &invert);
        }
    }
    s->packedRows = code == 50001;
    s->plain = code == 1;
    s->width = c->width, s->height = c->height, s->bits = bits;
    s->rowBytes = PackedRowBytes(c->width, bits);
    if (set) set = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s->packedRows ? uint32_t(8) : c->height) == 1;
    if (set && s->packedRows && bits >= 8)
        set = TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) == 1;
    if (!set) {
        out.Failed();
        return out.Finish();
    }
    if (s->packedRows) s->row.resize(s->rowBytes);
    Stream* stream = s.release();
    Live().Add(stream);
    c->moduleStream = stream;
    return MODULE_OK;
}

Stream* Find(SaveDataContext* c) {
    if (!c || !c->moduleStream) return nullptr;
    auto* s = static_cast<Stream*>(c->moduleStream);
    return Live().Has(s) ? s : nullptr;
}

int32_t PutRows(Stream& s, const uint8_t* data, uint32_t count) {
    TIFF* tif = s.out->get();
    while (count && s.rowsDone < s.height) {
        uint32_t k = uint32_t(s.rowBytes - s.rowFill);
        if (k > count) k = count;
        memcpy(s.row.data() + s.rowFill, data, k);
        s.rowFill += k, data += k, count -= k;
        if (s.rowFill < s.rowBytes) break;
        CleanRow(s.row.data(), s.width, s.bits);
        if (TIFFWriteScanline(tif, s.row.data(), s.rowsDone, 0) != 1) {
            s.out->Failed();
            return s.out->status();
        }
        ++s.rowsDone;
        s.rowFill = 0;
    }
    return MODULE_OK;  // bytes past the last row are not part of the page
}

int32_t Data(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    Stream* s = Find(c);
    if (!s) return MODULE_INVALID_PARAM;
    if (!s->out->ok()) return s->out->status();
    if (c->dataCount == 0) return MODULE_OK;
    if (!c->data) return MODULE_INVALID_PARAM;
    if (s->packedRows) return PutRows(*s, c->data, c->dataCount);
    if (TIFFWriteRawStrip(s->out->get(), 0, const_cast<uint8_t*>(c->data), tmsize_t(c->dataCount)) < 0)
        s->out->Failed();
    s->written += c->dataCount;
    return s->out->status();
}

int32_t Stop(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->moduleStream) return MODULE_INVALID_PARAM;
    auto* s = static_cast<Stream*>(c->moduleStream);
    if (!Live().Take(s)) return MODULE_INVALID_PARAM;
    c->moduleStream = nullptr;
    std::unique_ptr<Stream> owned(s);
    // Rows that never came are written as zeros, so the page is whole.
    if (s->packedRows && s->out->ok() && s->rowsDone < s->height) {
        if (s->rowFill) memset(s->row.data() + s->rowFill, 0, s->rowBytes - s->rowFill);
        const std::vector<uint8_t> zeros(s->rowBytes, 0);
        for (bool first = true; s->rowsDone < s->height && s->out->ok(); first = false)
            if (TIFFWriteScanline(s->out->get(),
                                  const_cast<uint8_t*>(first && s->rowFill ? s->row.data() : zeros.data()),
                                  s->rowsDone++, 0) != 1)
                s->out->Failed();
    }
    // An uncompressed page that came short is completed with zeros.
    const uint64_t whole = uint64_t(s->rowBytes) * s->height;
    if (s->plain && s->out->ok() && s->written < whole) {
        const std::vector<uint8_t> zeros(size_t(whole - s->written < 65536 ? whole - s->written : 65536), 0);
        for (uint64_t left = whole - s->written; left && s->out->ok();) {
            const size_t k = size_t(left < zeros.size() ? left : zeros.size());
            if (TIFFWriteRawStrip(s->out->get(), 0, const_cast<uint8_t*>(zeros.data()), tmsize_t(k)) < 0)
                s->out->Failed();
            left -= k;
        }
    }
    return s->out->Finish();
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartSaveData(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
extern "C" int32_t VORN_MODULE_API fltSaveData(void* raw) {
    return GuardedEntry([raw] { return Data(raw); });
}
extern "C" int32_t VORN_MODULE_API fltStopSaveData(void* raw) {
    return GuardedEntry([raw] { return Stop(raw); });
}
