// Compressed memory strips from the virtual scanner, decoded by the strip
// decoder: every compression the engine takes gives exactly the pixels of the
// same page sent uncompressed (JPEG within its quality), with strips of
// uneven sizes.
#include "scanner_support.h"
#include "tests/support/pixel_model.h"
#include "wine_support.h"

#include <math.h>

#include <string>
#include <vector>

namespace {

// Acquires the same scripted pages twice, once uncompressed and once under a compression, and
// compares the results. The fixture's Acquire writes the scanner script, opens a session on the
// Alpha source and lets the KeepPage callback copy each delivered bitmap into the caller's vector.
// The lossless test then demands identical geometry, palettes and lines, while the JPEG test
// measures the error between the two runs. Both runs share one virtual scanner, whose script and
// trace each Acquire replaces, so trace checks belong to the latest run.
const char kMemory[] =
    "identity name=\"Alpha\"\n"
    "cap ICAP_XFERMECH enum UINT16 0,1,2 current=2 default=0\n";

// Every page of one acquisition: its geometry, palette and stored lines.
struct Page {
    int width = 0, height = 0, bits = 0;
    std::vector<RGBQUAD> palette;
    std::vector<std::vector<uint8_t>> lines;
};

// The vector's address travels through the 32-bit user argument, so this works only where pointers
// are 32 bits wide. Everything needed is copied before the bitmap is freed, so a Page outlives its
// record.
int32_t VORN_API KeepPage(TwainSession*, BitmapRecord* bitmap, uint32_t user) {
    auto* pages = reinterpret_cast<std::vector<Page>*>(user);
    Page p;
    p.width = bitmap->width;
    p.height = bitmap->height;
    p.bits = bitmap->bitsPerPixel;
    if (bitmap->palette) p.palette.assign(bitmap->palette, bitmap->palette + bitmap->colors);
    // Bits are rounded up to whole bytes: 77 pixels at 1 bit take (77 + 7) / 8 = 10 bytes.
    const uint32_t rowBytes = (uint32_t(bitmap->width) * uint32_t(bitmap->bitsPerPixel) + 7) / 8;
    for (int y = 0; y < bitmap->height; ++y) {
        std::vector<uint8_t> line = model::StoredLine(bitmap, y);
        // With the length fixed at the pixel bytes, alignment padding can't make two lines differ.
        // The mask that follows clears the unused low bits of the last byte: 77 pixels at 1 bit
        // leave 77 % 8 = 5 in use, and 0xFF00 >> 5 cut to a byte is 0xF8.
        line.resize(rowBytes);
        // Bits past the last pixel are not the image's.
        if (bitmap->bitsPerPixel < 8 && (bitmap->width * bitmap->bitsPerPixel) % 8)
            line.back() &= uint8_t(0xFF00 >> ((bitmap->width * bitmap->bitsPerPixel) % 8));
        p.lines.push_back(line);
    }
    pages->push_back(p);
    FreeBitmap(bitmap);
    return 1;
}

class CompressedStrips : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    HostWindow host;

    // The pages of one memory acquisition under `compression` (a TWCP value).
    int32_t Acquire(const std::string& body, int compression, std::vector<Page>* pages) {
        // current is an index into the list, not a value: compression 5 gives the items 0,5 with
        // current=1, which selects 5.
        const std::string script = std::string(kMemory) + "cap ICAP_COMPRESSION enum UINT16 0," +
                                   std::to_string(compression) + " current=" + (compression ? "1" : "0") + "\n" + body;
        // Acquire returns a value, so gtest's ASSERT macros can't be used in it; a failed step is
        // recorded and the run goes on.
        EXPECT_EQ(1, vs.SetScript(script.c_str())) << vs.LastError();
        if (vs.GetState() != 3) vs.Reset();
        Session session(host.get());
        EXPECT_EQ(1, session.rc());
        SourceChoice alpha = {8, "Alpha"};
        EXPECT_EQ(1, ChooseSource(session.get(), &alpha));
        // Cleared once the source is chosen, so later counts leave out the set-up traffic.
        vs.TraceClear();
        // Pages are appended and the vector is never emptied here, so callers pass a fresh one.
        return AcquirePages(session.get(), nullptr, 164, KeepPage, 0, nullptr, reinterpret_cast<uint32_t>(pages));
    }
    int Count(uint16_t dat, uint16_t msg) { return CountTraced(vs, dat, msg); }
};

// The ASSERT lines guard the indexing below them. Equal heights also mean equally many lines,
// since KeepPage stores one per row.
void ExpectSamePages(const std::vector<Page>& want, const std::vector<Page>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        ASSERT_EQ(want[i].width, got[i].width);
        ASSERT_EQ(want[i].height, got[i].height);
        ASSERT_EQ(want[i].bits, got[i].bits);
        ASSERT_EQ(want[i].palette.size(), got[i].palette.size());
        // Three bytes are compared, the colours of an RGBQUAD; its reserved fourth byte is
        // ignored.
        for (size_t k = 0; k < want[i].palette.size(); ++k)
            EXPECT_EQ(0, memcmp(&want[i].palette[k], &got[i].palette[k], 3)) << "palette entry " << k;
        // Differing lines are counted, so a bad page gives one failure and not one per line.
        int wrong = 0, first = -1;
        for (size_t y = 0; y < want[i].lines.size(); ++y)
            if (want[i].lines[y] != got[i].lines[y]) {
                if (first < 0) first = int(y);
                ++wrong;
            }
        EXPECT_EQ(0, wrong) << "lines differ, the first " << first;
    }
}

// Every compression the engine decodes, over pages of the depths it takes and
// strips of uneven sizes (a code stream cut anywhere, rows packed per strip).
TEST_F(CompressedStrips, DecodeToThePagesSentUncompressed) {
    // Compression 6 is absent because it is lossy and has its own test below.
    const struct {
        int compression;
        const char* pages;
    } cases[] = {
        {1, "page count=2 width=61 height=23 bpp=8 type=gray\nmemxfer sizes=200,37,999 preferred=4096\n"},
        {1, "page width=61 height=23 bpp=24\npage width=33 height=9 bpp=8 type=palette\nmemxfer sizes=150,400\n"},
        {1, "page width=45 height=17 bpp=24\nmemxfer planar sizes=100,313\n"},
        {1, "page width=19 height=11 bpp=1\npage width=29 height=7 bpp=4 type=gray\nmemxfer sizes=9,50\n"},
        {1, "page width=23 height=13 bpp=16\npage width=23 height=13 bpp=32\nmemxfer sizes=64,500\n"},
        {2, "page count=2 content=document size=letter res=30 bpp=1\nmemxfer sizes=33,700,5\n"},
        {2, "page width=77 height=31 bpp=1 pattern=blocks\nmemxfer sizes=40\n"},
        {2, "page width=70 height=20 bpp=1\nmemxfer group31d=eol sizes=25,100\n"},
        {3, "page count=2 content=document size=letter res=30 bpp=1\nmemxfer sizes=61,900\n"},
        {3, "page width=70 height=20 bpp=1\nmemxfer eol=aligned sizes=3,200\n"},
        {4, "page count=2 content=document size=letter res=30 bpp=1\nmemxfer sizes=128,7,2000\n"},
        {5, "page count=3 content=document size=letter res=30 bpp=1\nmemxfer sizes=90,1,555\n"},
        {5, "cap ICAP_PIXELFLAVOR enum UINT16 0,1 current=1\npage width=53 height=29 bpp=1\nmemxfer sizes=17\n"},
        {10,
         "page width=37 height=15 bpp=4 type=gray\npage width=37 height=15 bpp=4 type=palette colors=16\n"
         "memxfer sizes=21,300\n"},
        {11, "page count=2 width=41 height=19 bpp=8 type=gray pattern=blocks\nmemxfer sizes=77,13,400\n"},
        {11, "page width=41 height=19 bpp=8 type=palette\nmemxfer sizes=300,90\n"},
        {12, "page width=27 height=14 bpp=16\npage width=27 height=14 bpp=32\nmemxfer sizes=100,250\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("compression " + std::to_string(c.compression) + ": " + c.pages);
        std::vector<Page> plain, packed;
        EXPECT_EQ(1, Acquire(c.pages, 0, &plain));
        EXPECT_EQ(1, Acquire(c.pages, c.compression, &packed));
        // Reads the trace of the compressed run, so it must stay after the second Acquire.
        EXPECT_EQ(int(packed.size()), Count(DAT_PENDINGXFERS, MSG_ENDXFER));
        // Two empty results would compare as equal.
        EXPECT_FALSE(plain.empty());
        // Every strip came compressed, and the pages took several each.
        int strips = 0;
        VScanTraceEntry e;
        for (int i = 0; i < vs.TraceCount(); ++i)
            if (vs.TraceGet(i, &e) == 1 && e.DAT == DAT_IMAGEMEMXFER) {
                ++strips;
                TW_IMAGEMEMXFER m;
                memcpy(&m, e.Data, sizeof m);
                // Without this, a source that ignored the setting would pass the comparison.
                EXPECT_EQ(c.compression, m.Compression);
            }
        // For two pages this asks for at least five strips.
        EXPECT_GT(strips, 2 * int(packed.size()));
        ExpectSamePages(plain, packed);
    }
}

// JPEG strips decode near the page (the lossless check against an independent
// decoder is in the transfer output checks).
TEST_F(CompressedStrips, JpegStripsDecodeNearThePage) {
    for (const char* pages : {"page width=64 height=40 bpp=24 quality=95\nmemxfer sizes=300,41\n",
                              "page width=48 height=24 bpp=8 type=gray quality=95\nmemxfer sizes=77,1000\n"}) {
        SCOPED_TRACE(pages);
        std::vector<Page> plain, coded;
        EXPECT_EQ(1, Acquire(pages, 0, &plain));
        EXPECT_EQ(1, Acquire(pages, 6, &coded));
        ASSERT_EQ(1u, plain.size());
        ASSERT_EQ(1u, coded.size());
        ASSERT_EQ(plain[0].lines.size(), coded[0].lines.size());
        double error = 0;
        size_t samples = 0;
        for (size_t y = 0; y < plain[0].lines.size(); ++y)
            for (size_t k = 0; k < plain[0].lines[y].size(); ++k, ++samples) {
                const double d = double(plain[0].lines[y][k]) - coded[0].lines[y][k];
                error += d * d;
            }
        // The 1e-9 keeps identical pages from dividing by zero; they score about 138 dB. The 30 dB
        // limit allows a mean squared error of about 65, or roughly 8 levels per sample.
        const double psnr = 10 * log10(255.0 * 255.0 / (error / double(samples) + 1e-9));
        EXPECT_GT(psnr, 30.0);
    }
}

}  // namespace
