// What the virtual scanner sends, written out for independent decoders: real-sized
// document pages through file transfers in every format the scanner writes, every
// compressed memory strip beside the same page sent uncompressed, and multi-page TIFF
// files. The protocol side (sizes, strips, offsets) is checked here; check_output.py
// then reads the files with libtiff's tools, djpeg and Pillow. VSCANNER_OUT names the
// folder (a Windows path).
#include "scanner_session.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

namespace {

std::string OutDir() {
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VSCANNER_OUT", buf, MAX_PATH);
    // The call returns 0 for an unset variable and the size it needs when the buffer is too short,
    // so both cases end as an empty string rather than a cut path.
    return n && n < MAX_PATH ? std::string(buf) + "\\" : std::string();
}

bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    // CREATE_ALWAYS empties a file left by an earlier run, so no old tail stays behind shorter new
    // data.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(f);
    // A write that stored fewer bytes than asked counts as a failure too.
    return ok && put == bytes.size();
}

bool WriteText(const std::string& path, const std::string& text) {
    return WriteAll(path, std::vector<uint8_t>(text.begin(), text.end()));
}

enum Paper { kLetter, kA4 };
const char* PaperName(Paper p) { return p == kLetter ? "letter" : "a4"; }

// Page size from the paper's own units: Letter 8.5 x 11 inches, A4 210 x 297 mm.
void ExpectedSize(Paper paper, int dpi, int* w, int* h) {
    // Adding 0.5 before floor rounds to the nearest pixel. Letter at 200 dpi gives 1700 by 2200;
    // A4 at 300 dpi gives 2480.3 by 3507.9, so 2480 by 3508.
    double wi = paper == kLetter ? 8.5 : 210 / 25.4, hi = paper == kLetter ? 11.0 : 297 / 25.4;
    *w = static_cast<int>(floor(wi * dpi + 0.5));
    *h = static_cast<int>(floor(hi * dpi + 0.5));
}

struct PageSettings {
    int type;   // TWPT_BW, TWPT_GRAY, TWPT_RGB
    int depth;  // 1, 4, 8, 24
    int dpi;
    Paper paper;
    const char* extra;  // more page fields (halftone=, quality=)
};

// "9000,700,4000" as numbers.
std::vector<uint32_t> Sizes(const char* list) {
    std::vector<uint32_t> out;
    char* end = nullptr;
    // strtoul leaves end on the comma, and the next number starts one further on. At the end of
    // the text the pointer stays on the terminator, which stops the loop.
    for (const char* at = list; *at; at = *end ? end + 1 : end) out.push_back(strtoul(at, &end, 10));
    return out;
}

// Position of a depth in the list "1,4,8,24" that DocScript writes; the two must keep the same
// order.
int DepthIndex(int depth) { return depth == 1 ? 0 : depth == 4 ? 1 : depth == 8 ? 2 : 3; }

// Same order as the ICAP_COMPRESSION list in DocScript, since current= takes an index. The values
// have a gap after JPEG (6): TWCP_RLE8 is value 11 but index 8.
const int kCompressions[] = {TWCP_NONE,   TWCP_PACKBITS, TWCP_GROUP31D, TWCP_GROUP31DEOL, TWCP_GROUP32D,
                             TWCP_GROUP4, TWCP_JPEG,     TWCP_RLE4,     TWCP_RLE8,        TWCP_BITFIELDS};
int CompressionIndex(int comp) {
    for (int i = 0; i < 10; ++i)
        if (kCompressions[i] == comp) return i;
    // A compression outside the table falls back to index 0, uncompressed.
    return 0;
}

// A feeder of negotiated document pages under the given mechanism and compression.
std::string DocScript(const PageSettings& p, int mech, int comp, int count, const std::string& more = "") {
    // Mechanism and pixel type go in unconverted because their lists 0,1,2 have equal index and
    // value, while depth and compression need the index functions. The resolution is a range, so
    // its current= is the dpi itself. As the page is negotiated, it comes at that resolution and
    // not at res=100. Lines passed in more follow the page line and need their own line end.
    char s[1024];
    snprintf(s, sizeof s,
             "cap ICAP_XFERMECH enum UINT16 0,1,2 current=%d\n"
             "cap ICAP_COMPRESSION enum UINT16 0,1,2,3,4,5,6,10,11,12 current=%d\n"
             "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=%d\n"
             "cap ICAP_BITDEPTH enum UINT16 1,4,8,24 current=%d\n"
             "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=%d\n"
             "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2,4,6,7 current=0\n"
             "page count=%d content=document size=%s res=100 negotiated %s\n",
             mech, CompressionIndex(comp), p.type, DepthIndex(p.depth), p.dpi, count, PaperName(p.paper), p.extra);
    return s + more;
}

std::string Meta(const PageSettings& p, int width, int height, int comp) {
    char s[256];
    snprintf(s, sizeof s, "width=%d\nheight=%d\nbpp=%d\ntype=%d\ndpi=%d\npaper=%s\ncompression=%d\nk=4\n", width,
             height, p.depth, p.type, p.dpi, PaperName(p.paper), comp);
    return s;
}

class Output : public Session {
protected:
    // Initialised with the fixture, before SetUp looks at it.
    std::string out = OutDir();
    // A fatal failure in SetUp keeps the test body from running, so no file is written to an
    // unintended folder.
    void SetUp() override { ASSERT_FALSE(out.empty()) << "VSCANNER_OUT names no folder"; }

    // Enables the source and waits for its pages.
    void Ready() {
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    }
    TW_UINT16 SetFile(const std::string& path, TW_UINT16 format) {
        TW_SETUPFILEXFER f = {};
        // FileName is a fixed array and strcpy does not check its size; >= keeps room for the
        // terminator. The caller sees the same code as for a refusal by the source.
        if (path.size() >= sizeof f.FileName) return TWRC_FAILURE;
        strcpy(f.FileName, path.c_str());
        f.Format = format;
        return dsm.Src(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f);
    }
    TW_UINT16 FileXfer() { return dsm.Src(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr); }
};

TEST_F(Output, DocumentPagesComeAtTheirPaperSizeInEveryFileFormat) {
    struct Case {
        const char* name;
        PageSettings page;
        TW_UINT16 format;
        const char* ext;
    } cases[] = {
        {"doc_l200_rgb", {TWPT_RGB, 24, 200, kLetter, ""}, TWFF_TIFF, "tif"},
        {"doc_l200_rgb", {TWPT_RGB, 24, 200, kLetter, ""}, TWFF_BMP, "bmp"},
        {"doc_l200_rgb", {TWPT_RGB, 24, 200, kLetter, ""}, TWFF_PNG, "png"},
        {"doc_l200_rgb", {TWPT_RGB, 24, 200, kLetter, "quality=92"}, TWFF_JFIF, "jpg"},
        {"doc_l200_gray", {TWPT_GRAY, 8, 200, kLetter, ""}, TWFF_TIFF, "tif"},
        {"doc_l200_gray", {TWPT_GRAY, 8, 200, kLetter, ""}, TWFF_PNG, "png"},
        {"doc_l200_gray4", {TWPT_GRAY, 4, 200, kLetter, ""}, TWFF_BMP, "bmp"},
        {"doc_l200_bw", {TWPT_BW, 1, 200, kLetter, ""}, TWFF_TIFF, "tif"},
        {"doc_l200_bwdither", {TWPT_BW, 1, 200, kLetter, "halftone=dither"}, TWFF_PNG, "png"},
        {"doc_a4300_rgb", {TWPT_RGB, 24, 300, kA4, ""}, TWFF_BMP, "bmp"},
        {"doc_a4300_gray", {TWPT_GRAY, 8, 300, kA4, ""}, TWFF_TIFF, "tif"},
        {"doc_a4300_bw", {TWPT_BW, 1, 300, kA4, ""}, TWFF_TIFF, "tif"},
        {"doc_a4200_gray", {TWPT_GRAY, 8, 200, kA4, ""}, TWFF_TIFF, "tif"},
    };
    for (const Case& c : cases) {
        // Two pages a batch, so that ending the first transfer leaves one pending.
        Start(DocScript(c.page, TWSX_FILE, TWCP_NONE, 2));
        std::string path = out + c.name + "." + c.ext;
        // The first page's name and format are set before the source is enabled; later pages get
        // theirs between transfers.
        ASSERT_EQ(TWRC_SUCCESS, SetFile(path, c.format)) << path;
        Ready();
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        // Image info is read while the page is pending, before the transfer, and must already
        // state the final size.
        int w, h;
        ExpectedSize(c.page.paper, c.page.dpi, &w, &h);
        EXPECT_EQ(w, ii.ImageWidth) << c.name;
        EXPECT_EQ(h, ii.ImageLength) << c.name;
        EXPECT_EQ(c.page.depth, ii.BitsPerPixel) << c.name;
        EXPECT_EQ(c.page.dpi, ii.XResolution.Whole) << c.name;
        ASSERT_EQ(TWRC_XFERDONE, FileXfer()) << c.name;
        // Cases that share a name differ only in file format and quality, neither of which Meta
        // records, so they rewrite the same text.
        ASSERT_TRUE(WriteText(out + c.name + ".meta", Meta(c.page, w, h, TWCP_NONE)));
        // The second page of the batch: another page of the same document.
        TW_UINT16 n;
        ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        ASSERT_EQ(1, n);
        // Of the table only doc_l200_gray as TIFF meets all four conditions; it also keeps its
        // second page, as doc_l200_gray_p2.tif. For the other cases the pending page is dropped by
        // TearDown.
        if (c.format == TWFF_TIFF && c.page.type == TWPT_GRAY && c.page.dpi == 200 && c.page.paper == kLetter) {
            ASSERT_EQ(TWRC_SUCCESS, SetFile(out + c.name + "_p2." + c.ext, c.format));
            ASSERT_EQ(TWRC_XFERDONE, FileXfer()) << c.name;
        }
        TearDown();
    }
    // The flavour: with TWPF_VANILLA a BW page keeps its look, index 0 becomes white.
    PageSettings bw = {TWPT_BW, 1, 200, kLetter, ""};
    // Index 1 of "0,1" is TWPF_VANILLA. The line is added after the page line and applies to the
    // page all the same.
    Start(DocScript(bw, TWSX_FILE, TWCP_NONE, 1, "cap ICAP_PIXELFLAVOR enum UINT16 0,1 current=1\n"));
    ASSERT_EQ(TWRC_SUCCESS, SetFile(out + "doc_l200_bwvanilla.tif", TWFF_TIFF));
    Ready();
    ASSERT_EQ(TWRC_XFERDONE, FileXfer());
}

TEST_F(Output, NativePagesAreTheFilePagesAndRepeatPageForPage) {
    PageSettings rgb = {TWPT_RGB, 24, 200, kLetter, ""};
    // Filled in order of transfer: 0 and 1 are the pages of the first batch, 2 and 3 those of the
    // second.
    std::vector<std::vector<uint8_t>> dibs;
    for (int batch = 0; batch < 2; ++batch) {
        Start(DocScript(rgb, TWSX_NATIVE, TWCP_NONE, 2));
        Ready();
        for (int page = 0; page < 2; ++page) {
            HGLOBAL h;
            ASSERT_EQ(TWRC_XFERDONE, Native(&h));
            // The bytes are stored before the handle is freed, since they are compared after both
            // batches.
            dibs.push_back(Lock(h));
            GlobalFree(h);
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        }
        TearDown();
    }
    EXPECT_TRUE(dibs[0] == dibs[2]) << "the first page differs between two batches";
    EXPECT_TRUE(dibs[1] == dibs[3]) << "the second page differs between two batches";
    // Without this, a scanner sending one fixed image would pass the two comparisons above.
    EXPECT_FALSE(dibs[0] == dibs[1]) << "two pages of a batch are alike";
    // The first page as a BMP file of its own, for the checker to set beside the TIFF.
    const std::vector<uint8_t>& dib = dibs[0];
    // A 40-byte BITMAPINFOHEADER is required because the file header below is built for it. At 24
    // bits no palette follows, so the pixels start at 14 + 40 = 54.
    ASSERT_EQ(40u, U32(dib, 0));
    // The 14-byte BMP file header: the signature, the file size at offset 2, reserved zeros at 6
    // and the pixel offset at 10.
    std::vector<uint8_t> bmp(14, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    uint32_t size = static_cast<uint32_t>(14 + dib.size()), off = 14 + 40;
    memcpy(&bmp[2], &size, 4);
    memcpy(&bmp[10], &off, 4);
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    ASSERT_TRUE(WriteAll(out + "native_l200_rgb.bmp", bmp));
}

// Sends each page once uncompressed as the reference and then once per compression, with the strip
// sizes forced to vary. The bytes of all strips are joined into one .bin file, so a strip cut in
// the wrong place or sent twice shows up when the checker decodes it.
TEST_F(Output, CompressedStripsOfUnevenSizesCarryTheUncompressedPage) {
    struct Case {
        const char* name;
        PageSettings page;
        std::vector<int> comps;
        const char* sizes;  // byte caps of successive strips
        // Appended directly after the sizes list on the same script line, so a value has to begin
        // with a blank.
        const char* memxfer = "";
    } cases[] = {
        {"strips_a4300_bw",
         {TWPT_BW, 1, 300, kA4, ""},
         {TWCP_GROUP31D, TWCP_GROUP31DEOL, TWCP_GROUP32D, TWCP_GROUP4, TWCP_PACKBITS},
         "9000,700,4000,15000,1500"},
        // EOL codes on byte boundaries, and Group 3 with EOLs sent under the 1-D name.
        {"strips_a4200_bwaligned",
         {TWPT_BW, 1, 200, kA4, ""},
         {TWCP_GROUP31D, TWCP_GROUP31DEOL, TWCP_GROUP32D},
         "5000,800,3000",
         " eol=aligned group31d=eol"},
        {"strips_l200_gray",
         {TWPT_GRAY, 8, 200, kLetter, ""},
         {TWCP_PACKBITS, TWCP_RLE8, TWCP_JPEG},
         "30000,4000,52000,9000"},
        {"strips_l200_rgb", {TWPT_RGB, 24, 200, kLetter, ""}, {TWCP_PACKBITS, TWCP_JPEG}, "40000,6000,64000,17000"},
        {"strips_l200_rgbq100", {TWPT_RGB, 24, 200, kLetter, "quality=100"}, {TWCP_JPEG}, "40000,6000,64000,17000"},
        {"strips_l200_gray4", {TWPT_GRAY, 4, 200, kLetter, ""}, {TWCP_RLE4}, "30000,4000,52000,9000"},
    };
    // Larger than the biggest cap in the table, 64000, so the scripted sizes and not the buffer
    // decide where strips end.
    const TW_UINT32 kBuffer = 65536;
    for (const Case& c : cases) {
        int w, h;
        ExpectedSize(c.page.paper, c.page.dpi, &w, &h);
        // Bits rounded up to whole bytes, without padding to a larger unit: 1700 pixels of 4 bits
        // take 850 bytes, and 1654 pixels of 1 bit take 207.
        const TW_UINT32 rowBytes = static_cast<TW_UINT32>((w * c.page.depth + 7) / 8);
        // The page uncompressed: whole rows, top first.
        Start(DocScript(c.page, TWSX_MEMORY, TWCP_NONE, 1));
        Ready();
        std::vector<TW_IMAGEMEMXFER> strips;
        std::vector<uint8_t> raw;
        ASSERT_TRUE(MemoryPage(kBuffer, &strips, &raw)) << c.name;
        ASSERT_EQ(static_cast<size_t>(rowBytes) * h, raw.size()) << c.name;
        ASSERT_TRUE(WriteAll(out + c.name + "_none.raw", raw));
        ASSERT_TRUE(WriteText(out + c.name + "_none.meta", Meta(c.page, w, h, TWCP_NONE)));
        TearDown();

        const std::vector<uint32_t> caps = Sizes(c.sizes);
        for (int comp : c.comps) {
            const std::string what = std::string(c.name) + " compression " + std::to_string(comp);
            Start(DocScript(c.page, TWSX_MEMORY, comp, 1, std::string("memxfer sizes=") + c.sizes + c.memxfer + "\n"));
            Ready();
            TW_IMAGEINFO ii = {};
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
            EXPECT_EQ(comp, ii.Compression) << what;
            std::vector<uint8_t> coded;
            ASSERT_TRUE(MemoryPage(kBuffer, &strips, &coded)) << what;
            // After the last strip the source waits in state 7 for the transfer to be ended.
            EXPECT_EQ(7, vs.GetState()) << what;
            // The constants from TWCP_GROUP31D to TWCP_JPEG (2 to 6) are one continuous stream,
            // which may be cut at any byte. PackBits (1) and the RLE kinds (10, 11) are coded row
            // by row and are cut only between rows.
            const bool stream = comp >= TWCP_GROUP31D && comp <= TWCP_JPEG;
            TW_UINT32 rows = 0;
            std::set<TW_UINT32> sizes;
            for (size_t i = 0; i < strips.size(); ++i) {
                const TW_IMAGEMEMXFER& s = strips[i];
                // The list of sizes starts over when it runs out: with five sizes, strip 5 counted
                // from 0 gets the first one again.
                const uint32_t cap = caps[i % caps.size()];
                EXPECT_EQ(comp, s.Compression) << what << " strip " << i;
                EXPECT_EQ(static_cast<TW_UINT32>(w), s.Columns) << what;
                EXPECT_EQ(rowBytes, s.BytesPerRow) << what;
                // A strip begins at the row where the strips before it ended, so rows still holds
                // their sum here.
                EXPECT_EQ(rows, s.YOffset) << what << " strip " << i;
                if (stream) {  // a byte stream in pieces: each full to its size but the last
                    if (i + 1 < strips.size()) {
                        EXPECT_EQ(cap, s.BytesWritten) << what << " strip " << i;
                    }
                } else {  // whole rows, as many as the size holds (one at least)
                    EXPECT_GE(s.Rows, 1u) << what;
                    // A single row may exceed the cap, as a strip cannot hold less than one row;
                    // the limit binds only when several rows were packed together.
                    if (s.Rows > 1) {
                        EXPECT_LE(s.BytesWritten, cap) << what << " strip " << i;
                    }
                }
                rows += s.Rows;
                sizes.insert(s.BytesWritten);
            }
            EXPECT_EQ(static_cast<TW_UINT32>(h), rows) << what;
            // Guards the test itself: a page short enough to fit in one or two strips would not
            // try uneven cutting.
            EXPECT_GE(sizes.size(), 3u) << what << ": strips of even sizes";
            EXPECT_LT(coded.size(), raw.size()) << what << ": compressed larger than the page";
            // Only the eol=aligned case has extra memxfer fields, so a non-empty text stands for
            // it.
            const bool aligned = *c.memxfer != 0;
            // An EOL is eleven zero bits and a one. Four fill bits in front make it end on a byte
            // boundary, which gives the bytes 0x00 0x01. Two-dimensional Group 3 puts a tag bit
            // after the EOL, so it is left out of this check.
            if (aligned && comp != TWCP_GROUP32D) {  // the stream opens with an EOL that ends a byte
                ASSERT_GE(coded.size(), 2u);
                EXPECT_EQ(0, coded[0]) << what;
                EXPECT_EQ(1, coded[1]) << what;
            }
            const std::string base = out + c.name + "_" + std::to_string(comp);
            ASSERT_TRUE(WriteAll(base + ".bin", coded));
            // The fill bits are noted for the checker, which cannot tell them from the compression
            // number alone.
            ASSERT_TRUE(WriteText(base + ".meta", Meta(c.page, w, h, comp) + (aligned ? "eol=aligned\n" : "")));
            TearDown();
        }
    }
}

TEST_F(Output, BitFieldStripsCarryThePixelsOfTheirMasks) {
    struct Case {
        const char* name;
        const char* page;
        int bpp;
    } cases[] = {{"strips_bitfields16", "bpp=16 compression=bitfields masks=0xf800,0x7e0,0x1f", 16},
                 {"strips_bitfields32", "bpp=32 compression=bitfields masks=0xff0000,0xff00,0xff", 32}};
    for (const Case& c : cases) {
        for (int comp : {TWCP_NONE, TWCP_BITFIELDS}) {
            // The enumeration is "0,12", so index 1 selects bit fields and any non-zero comp maps
            // to it.
            Start("cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0,12 current=" +
                  std::to_string(comp ? 1 : 0) + "\npage width=301 height=77 " + c.page +
                  "\nmemxfer sizes=4000,700,2500\n");
            Ready();
            TW_IMAGEINFO ii = {};
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
            // The number of bits set in the masks: 0xf800 has 5 and 0x7e0 has 6, while the 32-bit
            // masks have 8 each.
            EXPECT_EQ(c.bpp == 16 ? 5 : 8, ii.BitsPerSample[0]) << c.name;
            EXPECT_EQ(c.bpp == 16 ? 6 : 8, ii.BitsPerSample[1]) << c.name;
            std::vector<TW_IMAGEMEMXFER> strips;
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(MemoryPage(16384, &strips, &bytes)) << c.name;
            EXPECT_EQ(comp, strips[0].Compression);
            // Rows are not padded: 301 * 77 pixels make 46354 bytes at 16 bits and 92708 at 32. A
            // row of 602 bytes, no multiple of 4, would show any padding.
            ASSERT_EQ(301u * 77u * (c.bpp / 8), bytes.size()) << c.name;
            std::string base = out + c.name + "_" + std::to_string(comp);
            ASSERT_TRUE(WriteAll(base + ".bin", bytes));
            char meta[128];
            snprintf(meta, sizeof meta, "width=301\nheight=77\nbpp=%d\ncompression=%d\n", c.bpp, comp);
            ASSERT_TRUE(WriteText(base + ".meta", meta));
            TearDown();
        }
    }
}

TEST_F(Output, MultiPageTiffFilesCollectThePagesSentUnderTheirName) {
    PageSettings bw = {TWPT_BW, 1, 200, kLetter, ""};
    // Names per page: the batch's first TWFF_TIFFMULTI file takes every page sent
    // under its name; a new name starts a new file, and single-page TIFF is rewritten.
    struct Case {
        TW_UINT16 format;
        std::vector<const char*> names;
    } cases[] = {{TWFF_TIFFMULTI, {"multi_all", "multi_all", "multi_all"}},
                 {TWFF_TIFFMULTI, {"multi_a", "multi_a", "multi_b"}},
                 {TWFF_TIFFMULTI, {"multi_p1", "multi_p2", "multi_p3"}},
                 {TWFF_TIFF, {"single_all", "single_all", "single_all"}}};
    for (const Case& c : cases) {
        // Removes files of an earlier run first, so that a page count found by the checker comes
        // from this batch alone.
        for (const char* name : c.names) DeleteFileA((out + name + ".tif").c_str());
        Start(DocScript(bw, TWSX_FILE, TWCP_NONE, 3));
        Ready();
        for (size_t page = 0; page < c.names.size(); ++page) {
            // Set again before each page, even for an unchanged name, so that the cases with equal
            // and with differing names take the same path.
            ASSERT_EQ(TWRC_SUCCESS, SetFile(out + c.names[page] + ".tif", c.format));
            ASSERT_EQ(TWRC_XFERDONE, FileXfer()) << c.names[page];
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
            // Of three pages 2, 1 and 0 remain; page counts from 0.
            EXPECT_EQ(2 - page, n);
        }
        TearDown();
    }
    // A new batch starts its file again: two pages, then one.
    for (int count : {2, 1}) {
        Start(DocScript(bw, TWSX_FILE, TWCP_NONE, count));
        // Set once per batch; the second page goes to the same file without another setup.
        ASSERT_EQ(TWRC_SUCCESS, SetFile(out + "multi_restart.tif", TWFF_TIFFMULTI));
        Ready();
        for (int page = 0; page < count; ++page) {
            ASSERT_EQ(TWRC_XFERDONE, FileXfer());
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        }
        TearDown();
    }
    // Page counts the checker should find. single_all is 1 although three pages were sent, as
    // plain TIFF keeps only the last, and multi_restart is 1 from the second batch.
    ASSERT_TRUE(WriteText(out + "multi.meta",
                          "multi_all=3\nmulti_a=2\nmulti_b=1\nmulti_p1=1\nmulti_p2=1\nmulti_p3=1\nsingle_all=1\n"
                          "multi_restart=1\n"));
}

}  // namespace
