// Signature detection: one small generated file per row, read through
// in-memory file routines (so detection uses the exchangeable routines only).
#include "support.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Taking ints lets a row mix character literals with bytes above 127 without narrowing errors
// inside the braces. Each value is cut to its low byte, so 0x1FF would be stored as 0xFF.
Bytes B(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(uint8_t(v));
    return b;
}
// The length comes from strlen, so the terminator is left out and the text stops at its first
// zero. A signature with zeros in it is joined from T and B, as T("II*") + B({0}).
Bytes T(const char* text) { return Bytes(text, text + strlen(text)); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Never shortens: contents longer than `size` keep their length. The default of 32 takes a short
// signature past the lengths refused for being short; "BM" padded is a BMP, while seven bytes
// starting with BM give "0".
Bytes Pad(Bytes b, size_t size = 32) {
    b.resize(size < b.size() ? b.size() : size, 0);
    return b;
}

// Both kinds of answer become one string, so a row needs a single expected column: the module's
// code ("GIF") when a module was named, otherwise the number of the kind ("-7").
std::string Detect(const Bytes& bytes) {
    GetFileThreadBlock();  // the layer runs: its filter table names the modules
    MemoryFiles files(bytes);
    InfoContext context = {};
    // The name is a placeholder. The MemoryFiles object above serves the bytes whatever is opened,
    // so it must outlive both the open and the close.
    context.fileHandle = RoutedOpen("memory", MODULE_OPEN_READ, MODULE_SHARE_READ);
    const DetectResult r = DetectFileFormat(&context);
    RoutedClose(context.fileHandle);
    // A module answer without a table entry becomes text instead of being dereferenced, so the row
    // fails with its name and the loop goes on.
    if (r.kind == DETECT_MODULE) return r.entry ? r.entry->code : "null entry";
    return std::to_string(r.kind);
}

// `type` is 1 for an icon and 2 for a cursor. The header takes 6 bytes and the single entry 16,
// hence the image at 22.
Bytes Icon(int type, const Bytes& image) {
    // Directory of one entry whose image starts at offset 22.
    Bytes b = B({0, 0, type, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0});
    return Pad(b + image, 64);
}

// Writes the low byte of the 16-bit image count; the high byte stays 0 from Icon, so counts up to
// 255 can be set.
Bytes Count(Bytes icon, int images) {
    icon[4] = uint8_t(images);
    return icon;
}

// Offset 18 is 12 bytes into the entry that starts at 6, where the image's position is kept. The
// copy relies on a little-endian machine. The row's 1000 lies far past the 64 bytes Icon makes.
Bytes FirstAt(Bytes icon, uint32_t offset) {
    memcpy(&icon[18], &offset, 4);
    return icon;
}

// Byte 20 decides between VMA (1) and CMP (2). At a size of 21 that byte is the last one and is
// still set to 1, yet the row expects "0", so it is the length that is tested there.
Bytes Vorn(int byte20, size_t size) {
    Bytes b = Pad(T("VORN"), size);
    if (size > 20) b[20] = uint8_t(byte20);
    return b;
}

// The tag fills the last four bytes, 2048 to 2051, so the file is as short as it can be and still
// hold it. The "XXXX" row shows that eight leading FF bytes alone do not make a Photo CD.
Bytes Photo(const char* tag) {
    Bytes b(2052, 0);
    memset(b.data(), 0xFF, 8);
    memcpy(b.data() + 2048, tag, 4);
    return b;
}

// Targa has no signature at its start, so the header fields must be plausible: type 2
// (uncompressed true colour), 10 x 10 pixels, 24 bits. The 17-byte row cuts this 18-byte header by
// one byte.
Bytes Targa() {
    Bytes b(18, 0);
    b[2] = 2;
    b[12] = 10;
    b[14] = 10;
    b[16] = 24;
    return Pad(b);
}

Bytes Cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

struct Row {
    const char* name;
    Bytes bytes;
    const char* expected;
};

TEST(DetectFileFormat, EverySignatureRow) {
    // Several signatures stand beside a near miss that fixes the limit: PCX version 5 against 6,
    // an XWD header of 100 against 99, a placeable metafile of 40 bytes against 30. Keep such
    // pairs together when a rule changes.
    const Row rows[] = {
        {"empty file", {}, "-1"},
        {"one byte", B({0x42}), "0"},
        {"seven bytes", T("BMxxxxx"), "0"},
        {"shell link", Pad(B({0x4C, 0, 0, 0})), "-2"},
        {"little-endian TIFF", Pad(T("II*") + B({0})), "-7"},
        {"big-endian TIFF", Pad(T("MM") + B({0, 42})), "-7"},
        {"Canon raw", Pad(T("II") + B({0x1A, 0, 0, 0}) + T("HEAPCCDR")), "CRW"},
        {"Windows bitmap", Pad(T("BM")), "BMP"},
        {"icon with a bitmap header", Icon(1, B({40, 0, 0, 0})), "BMP"},
        {"cursor with a bitmap header", Icon(2, B({40, 0, 0, 0})), "BMP"},
        {"icon with PNG data", Icon(1, B({0x89, 'P', 'N', 'G'})), "0"},
        {"icon of no images", Count(Icon(1, B({40, 0, 0, 0})), 0), "0"},
        {"icon whose first image lies past the end", FirstAt(Icon(1, B({40, 0, 0, 0})), 1000), "0"},
        {"icon whose first image offset is cut off", Cut(Icon(1, B({40, 0, 0, 0})), 20), "0"},
        {"PDF", Pad(T("%PDF-1.4")), "PDF"},
        {"fax", Pad(B({0xDC, 0xDC, 0, 0})), "FAX"},
        {"Photoshop", Pad(T("8BPS")), "PSD"},
        {"PostScript", Pad(T("%!PS-Adobe")), "-6"},
        {"VCMW", Pad(T("VCMW")), "CMW"},
        {"Sun raster", Pad(B({0x59, 0xA6, 0x6A, 0x95})), "RAS"},
        {"EPS binary", Pad(B({0xC5, 0xD0, 0xD3, 0xC6})), "EPS"},
        {"GIF", Pad(T("GIF89a")), "GIF"},
        {"DCX", Pad(B({0xB1, 0x68, 0xDE, 0x3A})), "PCX"},
        {"PCX version 5, 8 bits", Pad(B({0x0A, 5, 1, 8})), "PCX"},
        {"PCX version 6", Pad(B({0x0A, 6, 1, 8})), "0"},
        {"PNG", Pad(B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})), "PNG"},
        {"Cineon", Pad(B({0x80, 0x2A, 0x5F, 0xD7})), "CIN"},
        {"DjVu", Pad(T("AT&TFORM")), "DJV"},
        {"MrSID", Pad(T("msid")), "SID"},
        {"gzip", Pad(B({0x1F, 0x8B, 8, 0, 0, 0, 0, 0})), "WMZ"},
        {"gzip with name", Pad(B({0x1F, 0x8B, 8, 8, 0, 0, 0, 0})), "WMZ"},
        {"gzip with a time", Pad(B({0x1F, 0x8B, 8, 0, 1, 0, 0, 0})), "0"},
        {"SFF", Pad(T("Sfff") + B({1})), "SFF"},
        {"RTF", Pad(T("{\\rtf1\\ansi")), "RTF"},
        {"MSP", Pad(T("DanM")), "MSP"},
        {"MSP 2", Pad(T("LinS")), "MSP"},
        {"WinFax", Pad(B({0x0B, 0x23, 0x64})), "WFX"},
        {"JPEG", Pad(B({0xFF, 0xD8, 0xFF, 0xE0})), "CMP"},
        {"MRC", Pad(B({0xFF, 0xD8, 0xFF, 0xED, 0, 0, 'M', 'R'})), "MRC"},
        {"Vorn", Pad(T("Vorn")), "CMP"},
        {"VXRI", Pad(T("VXRI")), "VMB"},
        {"VXRi", Pad(T("VXRi")), "VMB"},
        {"VORN, byte 20 is 1", Vorn(1, 32), "VMA"},
        {"VORN, byte 20 is 2", Vorn(2, 32), "CMP"},
        {"VORN, 21 bytes", Vorn(1, 21), "0"},
        {"Photo CD", Photo("PCD_"), "PCD"},
        {"eight FF, no Photo CD", Photo("XXXX"), "0"},
        {"OLE compound", Pad(B({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})), "-3"},
        {"OLE compound beta", Pad(B({0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0})), "-3"},
        {"vector dump", Pad(T("VECDUMP2")), "VEC"},
        {"raster dump", Pad(T("RASDUMP1")), "VEC"},
        {"FITS", Pad(T("SIMPLE  =")), "FIT"},
        {"CGM", Pad(B({0x00, 0x21})), "CGM"},
        {"%! text", Pad(T("%!FOO")), "PDF"},
        {"%% text", Pad(T("%%BoundingBox")), "PDF"},
        {"08 09", Pad(B({0x08, 0x09})), "-4"},
        {"clipboard", Pad(B({0x50, 0xC3})), "CLP"},
        {"SGI", Pad(B({0x01, 0xDA})), "SGI"},
        {"DRW", Pad(B({0x01, 0xFF})), "DRW"},
        {"FLC", Pad(B({1, 2, 3, 4, 0x11, 0xAF})), "FLC"},
        {"FLI", Pad(B({1, 2, 3, 4, 0x12, 0xAF})), "FLC"},
        {"XWD version 7, header 100", Pad(B({0, 0, 0, 100, 0, 0, 0, 7})), "XWD"},
        {"XWD version 7, header 99", Pad(B({0, 0, 0, 99, 0, 0, 0, 7})), "0"},
        {"XWD version 6, header 40", Pad(B({0, 0, 0, 40, 0, 0, 0, 6})), "XWD"},
        {"RIFF", Pad(T("RIFF")), "-5"},
        {"IFF CAT", Pad(T("CAT ")), "IFF"},
        {"IFF FORM", Pad(T("FORM")), "IFF"},
        {"IFF LIST", Pad(T("LIST")), "IFF"},
        {"shape", Pad(B({0, 0, 0x27, 0x0A})), "SHP"},
        {"DWG 2000", Pad(T("AC1015")), "DWG"},
        {"DWG 2004", Pad(T("AC1018")), "0"},
        {"XML", Pad(T("<?xml version")), "SVG"},
        {"XML behind a byte-order mark", Pad(B({0xEF, 0xBB, 0xBF}) + T("<?xml")), "SVG"},
        {"DWF", Pad(T("(DWF V06")), "DWF"},
        {"NITF", Pad(T("NITF02")), "NTF"},
        {"NSIF", Pad(T("NSIF01")), "NTF"},
        {"JPEG 2000 codestream", Pad(B({0xFF, 0x4F, 0xFF, 0x51})), "J2K"},
        {"JPEG 2000 file", Pad(B({0, 0, 0, 0x0C}) + T("jP  ")), "J2K"},
        {"Targa", Targa(), "TGA"},
        {"Targa of 17 bytes", Cut(Targa(), 17), "0"},
        {"placeable metafile", Pad(B({0xD7, 0xCD, 0xC6, 0x9A}), 22) + Pad(B({1, 0, 9, 0, 0, 3}), 18), "WMF"},
        {"placeable metafile cut short", Pad(B({0xD7, 0xCD, 0xC6, 0x9A}), 30), "0"},
        {"metafile", Pad(B({1, 0, 9, 0, 0, 3})), "WMF"},
        {"WordPerfect graphic", Pad(T("\xFFWPC") + B({16, 0, 0, 0, 1, 10, 1})), "WPG"},
        {"WordPerfect vector graphic", Pad(T("\xFFWPC") + B({16, 0, 0, 0, 1, 10, 2})), "VPG"},
        {"Paint Shop Pro", Pad(T("Paint Shop Pro Image File")), "PSP"},
        {"text", Pad(T("hello, world")), "0"},
    };
    // EXPECT rather than ASSERT: a failing row is reported by name and the remaining rows still
    // run.
    for (const Row& row : rows) EXPECT_EQ(Detect(row.bytes), row.expected) << row.name;
}

TEST(DetectFileFormat, ChangesOnlyTheFilePosition) {
    MemoryFiles files(Pad(T("GIF89a")));
    InfoContext context = {};
    context.fileHandle = RoutedOpen("memory", MODULE_OPEN_READ, MODULE_SHARE_READ);
    // Copied after the open, so the handle is in both records and any field that detection writes
    // shows up in the comparison.
    InfoContext before = context;
    DetectFileFormat(&context);
    EXPECT_EQ(memcmp(&before, &context, sizeof context), 0);
    RoutedClose(context.fileHandle);
}

}  // namespace
