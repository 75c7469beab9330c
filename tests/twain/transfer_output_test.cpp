// What the engine makes of compressed memory strips and collected file
// transfers, written out for independent readers (check_transfers.py): the
// JPEG strips of a page as the source sent them (raw-strip mode) beside the
// page the strip decoder made of them, and a three-page file transfer
// collected into one TIFF beside the pixels the scanner rendered.
// VORN_TRANSFER_OUT names the folder (a Windows path).
#include "scanner_support.h"
#include "tests/support/pixel_model.h"
#include "wine_support.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

std::string OutDir() {
    char buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("VORN_TRANSFER_OUT", buf, MAX_PATH);
    return n && n < MAX_PATH ? std::string(buf) + "\\" : std::string();
}

// A binary PPM (or PGM for gray) of RGB triplets or gray levels.
bool WriteNetpbm(const std::string& path, int width, int height, bool gray, const std::vector<uint8_t>& samples) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P%c\n%d %d\n255\n", gray ? '5' : '6', width, height);
    const bool ok = fwrite(samples.data(), 1, samples.size(), f) == samples.size();
    return fclose(f) == 0 && ok;
}

struct Decoded {
    std::string path;
    bool written = false;
};

// The decoded page as RGB (24-bit BGR pages) or gray (8-bit pages with a gray palette).
int32_t VORN_API WritePage(TwainSession*, BitmapRecord* page, uint32_t user) {
    auto* d = reinterpret_cast<Decoded*>(user);
    if (!page) return 1;  // raw strips
    const bool gray = page->bitsPerPixel == 8;
    std::vector<uint8_t> samples;
    for (int y = 0; y < page->height; ++y) {
        const std::vector<uint8_t> line = model::StoredLine(page, y);
        for (int x = 0; x < page->width; ++x) {
            if (gray) {
                samples.push_back(page->palette[line[size_t(x)]].rgbRed);
            } else {
                const uint8_t* px = &line[3 * size_t(x)];
                samples.insert(samples.end(), {px[2], px[1], px[0]});
            }
        }
    }
    d->written = WriteNetpbm(d->path, page->width, page->height, gray, samples);
    FreeBitmap(page);
    return 1;
}

class TransferOutput : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    HostWindow host;
    std::string out = OutDir();
    std::unique_ptr<Session> session;

    void SetUp() override { ASSERT_FALSE(out.empty()) << "VORN_TRANSFER_OUT is not set"; }
    void Start(const std::string& body) {
        const std::string script = "identity name=\"Alpha\"\n" + body;
        ASSERT_EQ(1, vs.SetScript(script.c_str())) << vs.LastError();
        if (vs.GetState() != 3) vs.Reset();
        session.reset(new Session(host.get()));
        ASSERT_EQ(1, session->rc());
        SourceChoice alpha = {8, "Alpha"};
        ASSERT_EQ(1, ChooseSource(session->get(), &alpha));
    }
};

TEST_F(TransferOutput, JpegStripsAndTheirDecodedPages) {
    const struct {
        const char* name;
        const char* page;
    } pages[] = {{"jpeg_rgb", "page width=160 height=96 bpp=24 quality=85\n"},
                 {"jpeg_gray", "page width=120 height=80 bpp=8 type=gray quality=70\n"},
                 {"jpeg_doc", "page content=document size=letter res=40 bpp=24\n"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        const std::string body = std::string(
                                     "cap ICAP_XFERMECH enum UINT16 0,1,2 current=2\n"
                                     "cap ICAP_COMPRESSION enum UINT16 0,6 current=1\n") +
                                 p.page + "memxfer sizes=700,33,4000\n";
        // The strips as they came, appended to one file: the page's JFIF stream.
        const std::string jpg = out + p.name + ".jpg";
        DeleteFileA(jpg.c_str());
        Start(body);
        session->get()->RawToFile = 1;
        strcpy(session->get()->CurrentSettings->FileName, jpg.c_str());
        Decoded none;
        EXPECT_EQ(1,
                  AcquirePages(session->get(), nullptr, 164, WritePage, 0, nullptr, reinterpret_cast<uint32_t>(&none)));
        session.reset();
        // The same strips through the decoder.
        Start(body);
        Decoded d;
        d.path = out + p.name + ".pnm";
        EXPECT_EQ(1, AcquirePages(session->get(), nullptr, 164, WritePage, 0, nullptr, reinterpret_cast<uint32_t>(&d)));
        EXPECT_TRUE(d.written);
        session.reset();
    }
}

TEST_F(TransferOutput, ThreeFileTransfersCollectedIntoOneTiff) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=1\n"
        "page width=50 height=30 bpp=24\npage width=40 height=20 bpp=8 type=gray\n"
        "page width=61 height=25 bpp=1\n");
    const std::string tif = out + "collected.tif";
    TwainSession* s = session->get();
    strcpy(s->FileTransferName, tif.c_str());
    s->FileTransferFormat = TWFF_TIFFMULTI;
    s->AppendPages = 1;
    Decoded none;
    EXPECT_EQ(1, AcquirePages(s, nullptr, 164, WritePage, 0, nullptr, reinterpret_cast<uint32_t>(&none)));
    session.reset();
    // The scanner's own pixels of each page, as RGB.
    const struct { int width, height, bits; } pages[] = {{50, 30, 24}, {40, 20, 8}, {61, 25, 1}};
    for (int p = 0; p < 3; ++p) {
        std::vector<uint8_t> rgb;
        for (int y = 0; y < pages[p].height; ++y)
            for (int x = 0; x < pages[p].width; ++x) {
                const uint32_t v = vs.Pixel(p, x, y);
                if (pages[p].bits == 24) {
                    rgb.insert(rgb.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
                } else {
                    const uint8_t level = pages[p].bits == 1 ? uint8_t(v ? 255 : 0) : uint8_t(v);
                    rgb.insert(rgb.end(), {level, level, level});
                }
            }
        EXPECT_TRUE(WriteNetpbm(out + "collected_" + std::to_string(p + 1) + ".ppm", pages[p].width, pages[p].height,
                                false, rgb));
    }
}

}  // namespace
