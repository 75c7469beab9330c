// JPEG (JFIF, Exif) description: walks the markers up to the frame header.
#include "common/module_common.h"

using namespace vorn::modules;

namespace {

// Orientation tag of an Exif block (a TIFF structure after "Exif\0\0").
uint32_t ExifOrientation(const ModuleFile& file, uint64_t start, uint32_t length) {
    // Reads the 8-byte TIFF header: byte order, magic number, offset of the first directory. The
    // 14 bytes required are "Exif\0\0" plus this header. Missing or malformed data gives 1, the
    // normal orientation.
    uint8_t t[8];
    if (length < 14 || !file.ReadAt(start + 6, t, 8)) return 1;
    const bool big = t[0] == 'M';
    auto u16 = [big](const uint8_t* p) { return big ? BE16(p) : LE16(p); };
    auto u32 = [big](const uint8_t* p) { return big ? BE32(p) : LE32(p); };
    // The TIFF structure follows "Exif\0\0" and ends with the segment.
    const uint64_t base = start + 6, size = length - 6;
    const uint32_t ifd = u32(t + 4);
    uint8_t n[2];
    // Offsets count from the TIFF header, not the file. With a 32-byte block, size is 26; a
    // directory at 8 with one entry ends at 8 + 2 + 12 = 22 and fits.
    if (uint64_t(ifd) + 2 > size || !file.ReadAt(base + ifd, n, 2)) return 1;
    const uint32_t count = u16(n);
    for (uint32_t i = 0; i < count && i < 512; ++i) {
        uint8_t e[12];
        if (uint64_t(ifd) + 2 + (i + 1) * 12 > size || !file.ReadAt(base + ifd + 2 + i * 12, e, 12)) break;
        // Tag 274 is Orientation, type 3 a 16-bit value. Such a value sits in the first two bytes
        // of the 4-byte field in either byte order, hence e + 8. The first match decides.
        if (u16(e) == 274 && u16(e + 2) == 3) {
            const uint32_t v = u16(e + 8);
            return v >= 1 && v <= 8 ? v : 1;
        }
    }
    return 1;
}

int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t soi[2];
    if (!file.ReadAt(0, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return MODULE_INVALID_FORMAT;
    // Asked after the signature check, so a file that is no JPEG answers invalid format whatever
    // the page.
    if (PageAsked(context) > 1) return MODULE_PAGE_NOT_FOUND;
    FileInfoRecord* info = context->info;
    ByteStream s(file, 2);
    // Each pass takes one stray byte or one marker; the bound ends the walk through a long run of
    // junk.
    for (int guard = 0; guard < 65536; ++guard) {
        uint8_t b;
        if (!s.Byte(&b)) return MODULE_INVALID_FORMAT;
        if (b != 0xFF) continue;  // stray byte between segments
        uint8_t marker;
        // A marker may be preceded by any number of 0xFF fill bytes.
        do {
            if (!s.Byte(&marker)) return MODULE_INVALID_FORMAT;
        } while (marker == 0xFF);
        // These stand alone with no length field; reading one would take the next bytes for a
        // size.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x00) continue;
        if (marker == 0xD9 || marker == 0xDA) return MODULE_INVALID_FORMAT;  // no frame header first
        uint8_t lengthBytes[2];
        if (!s.Bytes(lengthBytes, 2)) return MODULE_INVALID_FORMAT;
        // The length counts its own two bytes, so the payload is length - 2.
        const uint32_t length = BE16(lengthBytes);
        if (length < 2) return MODULE_INVALID_FORMAT;
        const uint64_t segment = s.position();  // first byte after the length
        // C4, C8 and CC lie in the frame range but are not frame headers: Huffman tables, a
        // reserved code and arithmetic conditioning.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            uint8_t f[6];
            if (length < 8 || !s.Bytes(f, 6)) return MODULE_INVALID_FORMAT;
            // f[0] is the sample precision, which is not looked at; height comes before width.
            const uint32_t height = BE16(f + 1), width = BE16(f + 3), components = f[5];
            if (width == 0 || height == 0 || components == 0 || components > 4 || components == 2)
                return MODULE_INVALID_FORMAT;
            info->format = 10;
            info->width = int32_t(width);
            info->height = int32_t(height);
            // CMYK and YCCK images load as 24-bit colour.
            info->bitsPerPixel = components == 1 ? 8 : 24;
            info->samplesPerPixel = components;
            info->colorOrder = 1;
            if (components == 1) info->paletteColors = 256;
            info->formatCompression = marker;
            SetCompression(info,
                           marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE   ? "Progressive JPEG"
                           : marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF ? "Lossless JPEG"
                                                                                                  : "JPEG");
            info->dataOffset = 0;
            return FinishInfo(context, 1, 1);
        }
        // 16 is the length field plus the 14 bytes of a JFIF header without thumbnail. Units 0
        // give just an aspect ratio, so the resolution is left alone.
        if (marker == 0xE0 && length >= 16) {
            uint8_t a[14];
            if (s.Bytes(a, 14) && memcmp(a, "JFIF\0", 5) == 0) {
                const uint32_t units = a[7], x = BE16(a + 8), y = BE16(a + 10);
                if (units == 1) {
                    info->xResolution = int32_t(x);
                    info->yResolution = int32_t(y);
                }
                if (units == 2) {
                    // Dots per centimetre to dots per inch, rounded: 118 gives (29972 + 50) / 100
                    // = 300.
                    info->xResolution = int32_t((x * 254 + 50) / 100);
                    info->yResolution = int32_t((y * 254 + 50) / 100);
                }
            }
        } else if (marker == 0xE1 && length >= 8) {
            uint8_t a[6];
            if (s.Bytes(a, 6) && memcmp(a, "Exif\0\0", 6) == 0)
                info->orientation = ExifOrientation(file, segment, length - 2);
        }
        // The branches above read differing amounts or none, so the stream goes back to the
        // payload's start before the whole segment is skipped.
        s.Seek(segment);
        if (!s.Skip(length - 2)) return MODULE_INVALID_FORMAT;
    }
    return MODULE_INVALID_FORMAT;
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
