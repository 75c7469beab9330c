// TIFF description: byte orders II and MM, the IFD chain (pages), and the
// tags that say size, depth, compression, resolution and orientation.
#include "common/module_common.h"

#include <set>
#include <vector>

using namespace vorn::modules;

namespace {

// Reads the header and directories of a TIFF and fills an info record for one page, without
// decoding pixels. Describe walks the chain of directories first, to count pages and find the
// requested one, then parses that page's entries, checks them and sets the record. Tiff carries
// the file and its byte order through the helpers, so multi-byte numbers must go through U16 or
// U32 once the header is read.
constexpr uint32_t kMaxPages = 65535;

struct Tiff {
    const ModuleFile& file;
    bool big;  // MM byte order

    uint16_t U16(const uint8_t* p) const { return big ? BE16(p) : LE16(p); }
    uint32_t U32(const uint8_t* p) const { return big ? BE32(p) : LE32(p); }
};

// A directory entry with tag, type and count already in host order. The four value bytes stay as
// stored, because the type and count decide whether they are values or a file offset.
struct Entry {
    uint16_t tag, type;
    uint32_t count;
    uint8_t value[4];
};

// Bytes per value of a field type. The 0 for unknown types makes Value refuse the entry.
uint32_t TypeSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 0;
    }
}

// The i-th value of an integer entry (BYTE, SHORT, LONG), read from the entry
// or from the offset it holds.
bool Value(const Tiff& t, const Entry& e, uint32_t i, uint32_t* out) {
    const uint32_t size = TypeSize(e.type);
    if (size == 0 || size > 4 || i >= e.count) return false;
    uint8_t raw[4];
    // 64 bits keep a huge count from wrapping into the inline case: 0x80000001 SHORTs would come
    // out as 2 bytes in 32 bits. Two SHORTs fill the entry's 4 bytes; three take 6, so the entry
    // holds an offset and value 2 is read at offset + 4.
    const uint64_t total = uint64_t(size) * e.count;
    if (total <= 4) {
        memcpy(raw, e.value + i * size, size);
    } else if (!t.file.ReadAt(uint64_t(t.U32(e.value)) + uint64_t(i) * size, raw, size)) {
        return false;
    }
    *out = size == 1 ? raw[0] : size == 2 ? t.U16(raw) : t.U32(raw);
    return true;
}

// A RATIONAL as a whole number of units, rounded; 0 when not usable.
double Rational(const Tiff& t, const Entry& e) {
    if (e.type != 5 || e.count < 1) return 0;
    uint8_t raw[8];
    if (!t.file.ReadAt(t.U32(e.value), raw, 8)) return 0;
    const uint32_t num = t.U32(raw), den = t.U32(raw + 4);
    return den ? double(num) / den : 0;
}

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
    {32773, "PackBits", 28},
    {34661, "JBIG", 87},
};

// The record's fields are assigned after the last check that can reject the file, so those
// rejections leave them as they were.
int32_t Describe(void* raw) {
    const auto* context = static_cast<const InfoContext*>(raw);
    if (!context || !context->info) return MODULE_INVALID_FORMAT;
    const ModuleFile file(context);
    uint8_t header[8];
    if (!file.ReadAt(0, header, 8)) return MODULE_INVALID_FORMAT;
    Tiff t{file, header[0] == 'M'};
    if (!((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M')) || t.U16(header + 2) != 42)
        return MODULE_INVALID_FORMAT;

    // Walk the IFD chain: count the pages, keep the asked one.
    const int32_t asked = PageAsked(context);
    std::set<uint32_t> seen;
    uint32_t ifd = t.U32(header + 4), chosen = 0;
    // The set serves as both page counter and loop detector.
    while (ifd != 0 && seen.size() < kMaxPages && seen.count(ifd) == 0) {  // a loop in the chain ends it
        uint8_t countBytes[2], next[4];
        if (!file.ReadAt(ifd, countBytes, 2)) break;
        const uint32_t count = t.U16(countBytes);
        // The next offset follows the 12-byte entries: a directory at 8 with 10 entries has it at
        // 8 + 2 + 120 = 130. A directory cut short before it is not counted, but earlier pages
        // still stand.
        if (!file.ReadAt(uint64_t(ifd) + 2 + uint64_t(count) * 12, next, 4)) break;
        seen.insert(ifd);
        // Pages count from 1. The walk goes on after a match because the total is reported too.
        if (int32_t(seen.size()) == asked) chosen = ifd;
        ifd = t.U32(next);
    }
    if (seen.empty()) return MODULE_INVALID_FORMAT;
    if (chosen == 0) return MODULE_PAGE_NOT_FOUND;

    uint8_t countBytes[2];
    file.ReadAt(chosen, countBytes, 2);
    const uint32_t count = t.U16(countBytes);
    std::vector<uint8_t> table(count * 12);
    if (count == 0 || !file.ReadAt(uint64_t(chosen) + 2, table.data(), uint32_t(table.size())))
        return MODULE_INVALID_FORMAT;

    // These values stand when a tag is absent or unreadable; the zero width and height then lead
    // to rejection.
    uint32_t width = 0, height = 0, compression = 1, photometric = 1, samples = 1, orientation = 1;
    uint32_t unit = 2, firstStrip = 0;
    double xres = 0, yres = 0;
    const Entry* bitsEntry = nullptr;
    // Sized once, since bitsEntry points into it and growth would leave that pointer dangling.
    std::vector<Entry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = &table[i * 12];
        Entry& e = entries[i];
        e.tag = t.U16(p);
        e.type = t.U16(p + 2);
        e.count = t.U32(p + 4);
        memcpy(e.value, p + 8, 4);
        uint32_t v = 0;
        switch (e.tag) {
            case 256:
                if (Value(t, e, 0, &v)) width = v;
                break;
            case 257:
                if (Value(t, e, 0, &v)) height = v;
                break;
            // Kept for later: the number of samples, tag 277, normally follows this one in the
            // table.
            case 258: bitsEntry = &e; break;
            case 259:
                if (Value(t, e, 0, &v)) compression = v;
                break;
            case 262:
                if (Value(t, e, 0, &v)) photometric = v;
                break;
            case 273:
            case 324:
                if (Value(t, e, 0, &v)) firstStrip = v;
                break;
            case 274:
                if (Value(t, e, 0, &v) && v >= 1 && v <= 8) orientation = v;
                break;
            case 277:
                if (Value(t, e, 0, &v)) samples = v;
                break;
            case 282: xres = Rational(t, e); break;
            case 283: yres = Rational(t, e); break;
            case 296:
                if (Value(t, e, 0, &v)) unit = v;
                break;
            default: break;
        }
    }
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return MODULE_INVALID_FORMAT;
    if (samples == 0 || samples > 16) return MODULE_INVALID_FORMAT;
    uint64_t bits = 0;
    for (uint32_t s = 0; s < samples; ++s) {
        uint32_t b = 1;
        // With fewer depths than samples, the first depth stands in: a single 8 with 3 samples
        // gives 24 bits. Without the tag each sample counts as 1 bit.
        if (bitsEntry && !Value(t, *bitsEntry, bitsEntry->count > s ? s : 0, &b)) return MODULE_INVALID_FORMAT;
        if (b == 0 || b > 32) return MODULE_INVALID_FORMAT;
        bits += b;
    }

    // The CCITT codings are of bilevel images: on deeper pixels the fields contradict each other.
    const bool bilevelCoding = compression == 2 || compression == 3 || compression == 4 || compression == 32771;
    if (bilevelCoding && bits != 1) return MODULE_INVALID_FORMAT;

    FileInfoRecord* info = context->info;
    const Compression* known = nullptr;
    for (const auto& c : kCompressions)
        if (c.code == compression) known = &c;
    // An unlisted compression is still described, as format 3 and "Unknown", while
    // formatCompression keeps the file's own code.
    info->format = known ? known->format : 3;
    SetCompression(info, known ? known->name : "Unknown");
    info->formatCompression = compression;
    info->width = int32_t(width);
    info->height = int32_t(height);
    info->bitsPerPixel = int32_t(bits);
    info->samplesPerPixel = samples;
    info->orientation = orientation;
    // Samples in file order: RGB for colour; 12 and 16-bit gray keep gray order.
    const bool gray = photometric == 0 || photometric == 1;
    info->colorOrder = (photometric == 2 || photometric == 5 || photometric == 6) ? 0 : (gray && bits > 8) ? 2 : 1;
    // Palettes of more than 16 bits do not exist (and 1 << 32 is no count).
    if ((photometric == 3 && bits <= 16) || (gray && bits <= 8)) info->paletteColors = 1u << bits;
    // Unit 3 is per centimetre: 118.11 x 2.54 is 299.9994, stored as 300 per inch. Units other
    // than 2 and 3 scale to 0, which leaves the resolution fields unset.
    const double scale = unit == 3 ? 2.54 : unit == 2 ? 1.0 : 0.0;
    // The upper bound keeps the cast within int32_t.
    if (xres * scale > 0 && xres * scale < 1e7) info->xResolution = int32_t(xres * scale + 0.5);
    if (yres * scale > 0 && yres * scale < 1e7) info->yResolution = int32_t(yres * scale + 0.5);
    info->dataOffset = firstStrip;
    return FinishInfo(context, asked, int32_t(seen.size()));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltInfo(void* raw) {
    return GuardedEntry([raw] { return Describe(raw); });
}
