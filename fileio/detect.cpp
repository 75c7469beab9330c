// Format detection from a file's first bytes. Reads only what the file holds:
// every read beyond the first eight bytes checks its count.
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {
namespace {

class Probe {
public:
    explicit Probe(int32_t handle) : handle_(handle) {}
    // Reads count bytes at offset; false on a seek miss or a short read.
    enum Outcome { OK, SEEK_MISS, SHORT };
    Outcome ReadAt(uint32_t offset, void* buffer, uint32_t count) const {
        if (offset > 0x7FFFFFFFu) return SEEK_MISS;
        if (RoutedSeek(handle_, int32_t(offset), 0) != offset) return SEEK_MISS;
        const int32_t got = RoutedRead(handle_, buffer, count);
        return got == int32_t(count) ? OK : SHORT;
    }

private:
    int32_t handle_;
};

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
bool Is(const uint8_t* p, const char* text, size_t n) { return memcmp(p, text, n) == 0; }

DetectResult Module(const char* code) { return {DETECT_MODULE, FilterByCode(code)}; }
DetectResult Class(int32_t kind) { return {kind, nullptr}; }

}  // namespace

DetectResult DetectFileFormat(const InfoContext* context) {
    const Probe file(context->fileHandle);
    uint8_t b[8];
    if (RoutedSeek(context->fileHandle, 0, 0) != 0) return Class(DETECT_UNKNOWN);
    const int32_t got = RoutedRead(context->fileHandle, b, 8);
    if (got == 0) return Class(DETECT_EMPTY);
    if (got != 8) return Class(DETECT_UNKNOWN);

    if (b[0] == 0x4C && b[1] == 0 && b[2] == 0 && b[3] == 0) return Class(DETECT_SHORTCUT);
    if (Is(b, "II", 2) || Is(b, "MM", 2)) return Is(b + 2, "\x1A\0\0\0HE", 6) ? Module("CRW") : Class(DETECT_TIFF);
    if (Is(b, "BM", 2)) return Module("BMP");
    if (b[0] == 0 && b[1] == 0 && b[3] == 0 && (b[2] == 1 || b[2] == 2) && U16(b + 4) > 0) {
        uint8_t word[4];
        if (file.ReadAt(18, word, 4) == Probe::OK) {
            uint8_t header[4];
            if (file.ReadAt(U32(word), header, 4) == Probe::OK && U32(header) == 40) return Module("BMP");
        }
    }
    if (Is(b, "%PDF", 4)) return Module("PDF");
    if (Is(b, "\xDC\xDC\0\0", 4)) return Module("FAX");
    if (Is(b, "8BPS", 4)) return Module("PSD");
    if (Is(b, "%!PS", 4)) return Class(DETECT_POSTSCRIPT);
    if (Is(b, "VCMW", 4)) return Module("CMW");
    if (Is(b, "\x59\xA6\x6A\x95", 4)) return Module("RAS");
    if (Is(b, "\xC5\xD0\xD3\xC6", 4)) return Module("EPS");
    if (Is(b, "GIF", 3)) return Module("GIF");
    if (Is(b, "\xB1\x68\xDE\x3A", 4)) return Module("PCX");
    if (b[0] == 0x0A && b[1] <= 5 && (b[3] == 1 || b[3] == 2 || b[3] == 3 || b[3] == 4 || b[3] == 8 || b[3] == 24))
        return Module("PCX");
    if (Is(b, "\x89PNG\r\n\x1A\n", 8)) return Module("PNG");
    if (Is(b, "\x80\x2A\x5F\xD7", 4)) return Module("CIN");
    if (Is(b, "AT&TFORM", 8)) return Module("DJV");
    if (Is(b, "msid", 4)) return Module("SID");
    if (Is(b, "\x1F\x8B\x08\0\0\0\0\0", 8) || Is(b, "\x1F\x8B\x08\x08\0\0\0\0", 8)) return Module("WMZ");
    if (Is(b, "Sfff", 4) && b[4] == 1) return Module("SFF");
    if (Is(b, "{\\rtf1\\", 7)) return Module("RTF");
    if ((Is(b, "Da", 2) || Is(b, "Li", 2)) && (Is(b + 2, "nM", 2) || Is(b + 2, "nS", 2))) return Module("MSP");
    if (b[0] == 0x0B && b[1] == 0x23 && (b[2] == 0x64 || b[2] == 0xC8)) return Module("WFX");
    if (Is(b, "\xFF\xD8\xFF", 3)) return b[3] == 0xED && Is(b + 6, "MR", 2) ? Module("MRC") : Module("CMP");
    if (Is(b, "Vorn", 4)) return Module("CMP");
    if (Is(b, "VXRI", 4) || Is(b, "VXRi", 4)) return Module("VMB");
    if (Is(b, "VORN", 4)) {
        uint8_t rest[18];
        switch (file.ReadAt(4, rest, 18)) {
            case Probe::OK: return rest[16] == 1 ? Module("VMA") : Module("CMP");
            case Probe::SHORT: return Class(DETECT_UNKNOWN);
            case Probe::SEEK_MISS: break;
        }
    }
    if (Is(b, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)) {
        uint8_t tag[4];
        switch (file.ReadAt(2048, tag, 4)) {
            case Probe::OK:
                if (Is(tag, "PCD_", 4)) return Module("PCD");
                break;
            case Probe::SHORT: return Class(DETECT_UNKNOWN);
            case Probe::SEEK_MISS: break;
        }
    }
    if (Is(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) || Is(b, "\x0E\x11\xFC\x0D\xD0\xCF\x11\xE0", 8))
        return Class(DETECT_OLE);
    if (Is(b, "VECDUMP1", 8) || Is(b, "VECDUMP2", 8) || Is(b, "VECDUMP3", 8) || Is(b, "RASDUMP1", 8))
        return Module("VEC");
    if (Is(b, "SIMPLE  ", 8)) return Module("FIT");
    if (b[0] == 0 && (b[1] & 0xE0) == 0x20) return Module("CGM");
    if (Is(b, "%!", 2) || Is(b, "%%", 2)) return Module("PDF");
    if (Is(b, "\x08\x09", 2)) return Class(DETECT_0809);
    if (Is(b, "\x50\xC3", 2)) return Module("CLP");
    if (Is(b, "\x01\xDA", 2)) return Module("SGI");
    if (Is(b, "\x01\xFF", 2)) return Module("DRW");
    if (U16(b + 4) == 0xAF11 || U16(b + 4) == 0xAF12) return Module("FLC");
    if (b[4] == 0 && b[5] == 0 && b[6] == 0) {
        const uint32_t v = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        if ((b[7] == 7 && v >= 100) || (b[7] == 6 && v >= 40)) return Module("XWD");
    }
    if (Is(b, "RIFF", 4)) return Class(DETECT_RIFF);
    if (Is(b, "CAT ", 4) || Is(b, "FORM", 4) || Is(b, "LIST", 4)) return Module("IFF");
    if (Is(b, "\0\0\x27\x0A", 4)) return Module("SHP");
    if (Is(b, "AC101", 5) && b[5] >= '2' && b[5] <= '5') return Module("DWG");
    if (Is(b, "<?xml", 5) || Is(b + 3, "<?xml", 5)) return Module("SVG");
    if (Is(b, "(DWF V", 6)) return Module("DWF");
    if (Is(b, "NITF", 4) || Is(b, "NSIF", 4)) return Module("NTF");
    if (Is(b, "\xFF\x4F", 2) || Is(b, "\0\0\0\x0CjP  ", 8)) return Module("J2K");

    uint8_t h[22];
    if (file.ReadAt(0, h, 18) != Probe::OK) return Class(DETECT_UNKNOWN);
    {
        const uint8_t type = h[2], depth = h[16];
        if (h[1] <= 1 && (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11) &&
            U16(h + 12) != 0 && U16(h + 14) != 0 && (depth == 8 || depth == 16 || depth == 24 || depth == 32))
            return Module("TGA");
    }
    if (file.ReadAt(0, h, 22) != Probe::OK) return Class(DETECT_UNKNOWN);
    uint8_t meta[18];
    if (U32(h) == 0x9AC6CDD7u) {
        if (file.ReadAt(22, meta, 18) != Probe::OK) return Class(DETECT_UNKNOWN);
    } else {
        memcpy(meta, h, 18);
    }
    if (U16(meta + 4) == 0x0300 || U16(meta + 2) == 9) return Module("WMF");
    uint8_t w[16];
    if (file.ReadAt(0, w, 16) != Probe::OK) return Class(DETECT_UNKNOWN);
    if (Is(w, "\xFFWPC", 4) && w[10] == 1) return Module("WPG");
    if (Is(w, "\xFFWPC", 4) && w[10] == 2) return Module("VPG");
    if (Is(b, "Paint Sh", 8)) return Module("PSP");
    return Class(DETECT_UNKNOWN);
}

}  // namespace vorn::fileio
