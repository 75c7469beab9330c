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

// What a rule says of the file: it is this format, it is not (the list goes
// on), or the file is too short to tell (the detection ends as unknown).
enum Verdict { NO, YES, UNKNOWN };

// A rule for what a fixed signature cannot say alone. `b` holds the first
// eight bytes; the rule may read more through `file` and sets *result.
using Rule = Verdict (*)(const uint8_t* b, const Probe& file, DetectResult* result);

// One row of the signature list: `length` bytes equal to `bytes` at `offset`
// of the first eight (none when length is 0), then the rule when there is one;
// a match answers the module `code`, or the class `kind` when code is null.
struct Signature {
    uint8_t offset, length;
    const char* bytes;
    const char* code;
    int32_t kind;
    Rule rule;
};

Verdict Say(DetectResult* result, DetectResult r) {
    *result = r;
    return YES;
}

Verdict TiffOrRaw(const uint8_t* b, const Probe&, DetectResult* r) {
    return Say(r, Is(b + 2, "\x1A\0\0\0HE", 6) ? Module("CRW") : Class(DETECT_TIFF));
}
// An icon or cursor directory whose first image has a 40-byte bitmap header.
Verdict IconBitmap(const uint8_t* b, const Probe& file, DetectResult* r) {
    if (!(b[0] == 0 && b[1] == 0 && b[3] == 0 && (b[2] == 1 || b[2] == 2) && U16(b + 4) > 0)) return NO;
    uint8_t word[4], header[4];
    if (file.ReadAt(18, word, 4) != Probe::OK) return NO;
    if (file.ReadAt(U32(word), header, 4) != Probe::OK || U32(header) != 40) return NO;
    return Say(r, Module("BMP"));
}
Verdict PcxHeader(const uint8_t* b, const Probe&, DetectResult* r) {
    if (!(b[0] == 0x0A && b[1] <= 5)) return NO;
    const uint8_t bits = b[3];
    if (!(bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 8 || bits == 24)) return NO;
    return Say(r, Module("PCX"));
}
Verdict SffVersion1(const uint8_t* b, const Probe&, DetectResult* r) { return b[4] == 1 ? Say(r, Module("SFF")) : NO; }
Verdict MspHeader(const uint8_t* b, const Probe&, DetectResult* r) {
    if (!((Is(b, "Da", 2) || Is(b, "Li", 2)) && (Is(b + 2, "nM", 2) || Is(b + 2, "nS", 2)))) return NO;
    return Say(r, Module("MSP"));
}
Verdict WinFax(const uint8_t* b, const Probe&, DetectResult* r) {
    return b[0] == 0x0B && b[1] == 0x23 && (b[2] == 0x64 || b[2] == 0xC8) ? Say(r, Module("WFX")) : NO;
}
Verdict JpegOrMrc(const uint8_t* b, const Probe&, DetectResult* r) {
    return Say(r, b[3] == 0xED && Is(b + 6, "MR", 2) ? Module("MRC") : Module("CMP"));
}
Verdict VornFile(const uint8_t*, const Probe& file, DetectResult* r) {
    uint8_t rest[18];
    switch (file.ReadAt(4, rest, 18)) {
        case Probe::OK: return Say(r, rest[16] == 1 ? Module("VMA") : Module("CMP"));
        case Probe::SHORT: return UNKNOWN;
        case Probe::SEEK_MISS: break;
    }
    return NO;
}
Verdict PhotoCd(const uint8_t*, const Probe& file, DetectResult* r) {
    uint8_t tag[4];
    switch (file.ReadAt(2048, tag, 4)) {
        case Probe::OK: return Is(tag, "PCD_", 4) ? Say(r, Module("PCD")) : NO;
        case Probe::SHORT: return UNKNOWN;
        case Probe::SEEK_MISS: break;
    }
    return NO;
}
Verdict CgmHeader(const uint8_t* b, const Probe&, DetectResult* r) {
    return b[0] == 0 && (b[1] & 0xE0) == 0x20 ? Say(r, Module("CGM")) : NO;
}
Verdict FlicHeader(const uint8_t* b, const Probe&, DetectResult* r) {
    return U16(b + 4) == 0xAF11 || U16(b + 4) == 0xAF12 ? Say(r, Module("FLC")) : NO;
}
Verdict XwdHeader(const uint8_t* b, const Probe&, DetectResult* r) {
    if (!(b[4] == 0 && b[5] == 0 && b[6] == 0)) return NO;
    const uint32_t v = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    return (b[7] == 7 && v >= 100) || (b[7] == 6 && v >= 40) ? Say(r, Module("XWD")) : NO;
}
Verdict DwgVersion(const uint8_t* b, const Probe&, DetectResult* r) {
    return b[5] >= '2' && b[5] <= '5' ? Say(r, Module("DWG")) : NO;
}
Verdict TargaHeader(const uint8_t*, const Probe& file, DetectResult* r) {
    uint8_t h[18];
    if (file.ReadAt(0, h, 18) != Probe::OK) return UNKNOWN;
    const uint8_t type = h[2], depth = h[16];
    if (h[1] <= 1 && (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11) &&
        U16(h + 12) != 0 && U16(h + 14) != 0 && (depth == 8 || depth == 16 || depth == 24 || depth == 32))
        return Say(r, Module("TGA"));
    return NO;
}
// A metafile, behind a placeable header (key 0x9AC6CDD7) or not.
Verdict Metafile(const uint8_t*, const Probe& file, DetectResult* r) {
    uint8_t h[22], meta[18];
    if (file.ReadAt(0, h, 22) != Probe::OK) return UNKNOWN;
    if (U32(h) == 0x9AC6CDD7u) {
        if (file.ReadAt(22, meta, 18) != Probe::OK) return UNKNOWN;
    } else {
        memcpy(meta, h, 18);
    }
    return U16(meta + 4) == 0x0300 || U16(meta + 2) == 9 ? Say(r, Module("WMF")) : NO;
}
Verdict WordPerfectGraphics(const uint8_t*, const Probe& file, DetectResult* r) {
    uint8_t w[16];
    if (file.ReadAt(0, w, 16) != Probe::OK) return UNKNOWN;
    if (Is(w, "\xFFWPC", 4) && w[10] == 1) return Say(r, Module("WPG"));
    if (Is(w, "\xFFWPC", 4) && w[10] == 2) return Say(r, Module("VPG"));
    return NO;
}

// The signatures in the order they are tried: the first match decides.
const Signature kSignatures[] = {
    {0, 4, "\x4C\0\0\0", nullptr, DETECT_SHORTCUT, nullptr},
    {0, 2, "II", nullptr, 0, TiffOrRaw},
    {0, 2, "MM", nullptr, 0, TiffOrRaw},
    {0, 2, "BM", "BMP", 0, nullptr},
    {0, 0, nullptr, nullptr, 0, IconBitmap},
    {0, 4, "%PDF", "PDF", 0, nullptr},
    {0, 4, "\xDC\xDC\0\0", "FAX", 0, nullptr},
    {0, 4, "8BPS", "PSD", 0, nullptr},
    {0, 4, "%!PS", nullptr, DETECT_POSTSCRIPT, nullptr},
    {0, 4, "VCMW", "CMW", 0, nullptr},
    {0, 4, "\x59\xA6\x6A\x95", "RAS", 0, nullptr},
    {0, 4, "\xC5\xD0\xD3\xC6", "EPS", 0, nullptr},
    {0, 3, "GIF", "GIF", 0, nullptr},
    {0, 4, "\xB1\x68\xDE\x3A", "PCX", 0, nullptr},
    {0, 0, nullptr, nullptr, 0, PcxHeader},
    {0, 8, "\x89PNG\r\n\x1A\n", "PNG", 0, nullptr},
    {0, 4, "\x80\x2A\x5F\xD7", "CIN", 0, nullptr},
    {0, 8, "AT&TFORM", "DJV", 0, nullptr},
    {0, 4, "msid", "SID", 0, nullptr},
    {0, 8, "\x1F\x8B\x08\0\0\0\0\0", "WMZ", 0, nullptr},
    {0, 8, "\x1F\x8B\x08\x08\0\0\0\0", "WMZ", 0, nullptr},
    {0, 4, "Sfff", nullptr, 0, SffVersion1},
    {0, 7, "{\\rtf1\\", "RTF", 0, nullptr},
    {0, 0, nullptr, nullptr, 0, MspHeader},
    {0, 0, nullptr, nullptr, 0, WinFax},
    {0, 3, "\xFF\xD8\xFF", nullptr, 0, JpegOrMrc},
    {0, 4, "Vorn", "CMP", 0, nullptr},
    {0, 4, "VXRI", "VMB", 0, nullptr},
    {0, 4, "VXRi", "VMB", 0, nullptr},
    {0, 4, "VORN", nullptr, 0, VornFile},
    {0, 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", nullptr, 0, PhotoCd},
    {0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", nullptr, DETECT_OLE, nullptr},
    {0, 8, "\x0E\x11\xFC\x0D\xD0\xCF\x11\xE0", nullptr, DETECT_OLE, nullptr},
    {0, 8, "VECDUMP1", "VEC", 0, nullptr},
    {0, 8, "VECDUMP2", "VEC", 0, nullptr},
    {0, 8, "VECDUMP3", "VEC", 0, nullptr},
    {0, 8, "RASDUMP1", "VEC", 0, nullptr},
    {0, 8, "SIMPLE  ", "FIT", 0, nullptr},
    {0, 0, nullptr, nullptr, 0, CgmHeader},
    {0, 2, "%!", "PDF", 0, nullptr},
    {0, 2, "%%", "PDF", 0, nullptr},
    {0, 2, "\x08\x09", nullptr, DETECT_0809, nullptr},
    {0, 2, "\x50\xC3", "CLP", 0, nullptr},
    {0, 2, "\x01\xDA", "SGI", 0, nullptr},
    {0, 2, "\x01\xFF", "DRW", 0, nullptr},
    {0, 0, nullptr, nullptr, 0, FlicHeader},
    {0, 0, nullptr, nullptr, 0, XwdHeader},
    {0, 4, "RIFF", nullptr, DETECT_RIFF, nullptr},
    {0, 4, "CAT ", "IFF", 0, nullptr},
    {0, 4, "FORM", "IFF", 0, nullptr},
    {0, 4, "LIST", "IFF", 0, nullptr},
    {0, 4, "\0\0\x27\x0A", "SHP", 0, nullptr},
    {0, 5, "AC101", nullptr, 0, DwgVersion},
    {0, 5, "<?xml", "SVG", 0, nullptr},
    {3, 5, "<?xml", "SVG", 0, nullptr},
    {0, 6, "(DWF V", "DWF", 0, nullptr},
    {0, 4, "NITF", "NTF", 0, nullptr},
    {0, 4, "NSIF", "NTF", 0, nullptr},
    {0, 2, "\xFF\x4F", "J2K", 0, nullptr},
    {0, 8, "\0\0\0\x0CjP  ", "J2K", 0, nullptr},
    // The last rows read beyond the first eight bytes.
    {0, 0, nullptr, nullptr, 0, TargaHeader},
    {0, 0, nullptr, nullptr, 0, Metafile},
    {0, 0, nullptr, nullptr, 0, WordPerfectGraphics},
    {0, 8, "Paint Sh", "PSP", 0, nullptr},
};

}  // namespace

DetectResult DetectFileFormat(const InfoContext* context) {
    const Probe file(context->fileHandle);
    uint8_t b[8];
    if (RoutedSeek(context->fileHandle, 0, 0) != 0) return Class(DETECT_UNKNOWN);
    const int32_t got = RoutedRead(context->fileHandle, b, 8);
    if (got == 0) return Class(DETECT_EMPTY);
    if (got != 8) return Class(DETECT_UNKNOWN);

    for (const Signature& s : kSignatures) {
        if (s.length && !Is(b + s.offset, s.bytes, s.length)) continue;
        DetectResult result = s.code ? Module(s.code) : Class(s.kind);
        if (s.rule) {
            const Verdict v = s.rule(b, file, &result);
            if (v == UNKNOWN) return Class(DETECT_UNKNOWN);
            if (v == NO) continue;
        }
        return result;
    }
    return Class(DETECT_UNKNOWN);
}

}  // namespace vorn::fileio
