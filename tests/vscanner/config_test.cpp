// Transfer configurations of the virtual scanner: scripted delays that depend on the
// mechanism, buffer, compression and file format, faults that fire only under one
// configuration, and the script lines that set them up.
#include "scanner_session.h"

#include <math.h>

namespace {

// A 1-bit page of long runs and the delays of a configuration search's tests.
const char* kDelayScript =
    "cap ICAP_COMPRESSION enum UINT16 0,5 current=%d\n"
    "cap ICAP_XFERMECH enum UINT16 0,1,2 current=%d\n"
    "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=0\n"
    "page count=2 width=200 height=100 bpp=1 pattern=blocks\n"
    "delay page=40\n"
    "delay mech=memory page=10 strip=2\n"
    "delay mech=memory compression=group4 page=3 strip=0.5\n"
    "delay mech=memory buffer=1-1023 page=10 strip=5\n"
    "delay mech=file format=bmp page=25 kb=1.5\n";

// Fixture for tests that transfer pages: a test calls Start with a script, then Ready, which
// enables the source and waits until it announces a page. Capabilities and file setup that must
// hold for the first page go between the two calls.
class Config : public Session {
protected:
    void Ready() {
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    }
};

// Runs two pages under each configuration, adds up in owed what the expected delay line charges,
// and compares the sum with the scanner's own total. The last line of the script that matches a
// transfer applies alone; lines are not added up. Group 4 with a 200-byte buffer matches the
// general, memory, Group 4 and buffer lines, and the buffer line, being last, sets 10 ms a page
// and 5 ms a strip.
TEST_F(Config, DelaysFollowTheMechanismBufferCompressionAndFormatOfEachTransfer) {
    struct Case {
        const char* what;
        // The script's current= is an index, not a value: compression 1 picks the second entry of
        // "0,5", which is Group 4. For the mechanisms 0,1,2 index and value agree (native, file,
        // memory).
        int mech, compression;       // indexes into the script's enumerations
        TW_UINT32 buffer;            // memory transfers
        TW_UINT16 format;            // file transfers
        double page, strip, perKiB;  // the line that must apply
    } cases[] = {
        {"native: the first line", 0, 0, 0, 0, 40, 0, 0},
        {"memory: the mechanism's line", 2, 0, 4096, 0, 10, 2, 0},
        {"memory in Group 4: the later, narrower line", 2, 1, 4096, 0, 3, 0.5, 0},
        {"memory through a small buffer", 2, 1, 200, 0, 10, 5, 0},
        {"file as BMP: by the kilobyte", 1, 0, 0, TWFF_BMP, 25, 0, 1.5},
        {"file as TIFF: the first line", 1, 0, 0, TWFF_TIFF, 40, 0, 0},
    };
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // Passing 0 creates an empty file under a unique name; both file cases write over it and it is
    // deleted after the loop.
    GetTempFileNameA(dir, "vsd", 0, path);
    for (const Case& c : cases) {
        char script[1024];
        // The arguments follow the order of the placeholders in kDelayScript, compression before
        // mechanism.
        snprintf(script, sizeof script, kDelayScript, c.compression, c.mech);
        Start(script);
        if (c.mech == 1) {
            TW_SETUPFILEXFER f = {};
            strcpy(f.FileName, path);
            f.Format = c.format;
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f));
        }
        Ready();
        LARGE_INTEGER freq, start, end;
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&start);
        // Kept as a fraction over both pages and cut to whole milliseconds only at the end. Three
        // strips in Group 4 would owe 3 + 3 * 0.5 = 4.5 ms a page, so 9 ms for two pages, where
        // cutting per page would give 8.
        double owed = 0;
        for (int page = 0; page < 2; ++page) {
            if (c.mech == 0) {
                HGLOBAL h;
                ASSERT_EQ(TWRC_XFERDONE, Native(&h)) << c.what;
                GlobalFree(h);
                owed += c.page;
            } else if (c.mech == 1) {
                ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr)) << c.what;
                HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, f);
                // The charge depends on the size of the file as written, so it is read back after
                // the transfer. A BMP of 2048 bytes would owe 25 + 1.5 * 2 = 28 ms. The product is
                // a double, so the division keeps its fraction.
                owed += c.page + c.perKiB * GetFileSize(f, nullptr) / 1024;
                CloseHandle(f);
            } else {
                std::vector<TW_IMAGEMEMXFER> strips;
                std::vector<uint8_t> bytes;
                ASSERT_TRUE(MemoryPage(c.buffer, &strips, &bytes)) << c.what;
                owed += c.page + c.strip * strips.size();
            }
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        }
        QueryPerformanceCounter(&end);  // GetTickCount moves in steps of about 16 ms under Wine
        const double elapsed = static_cast<double>(end.QuadPart - start.QuadPart) * 1000 / freq.QuadPart;
        // Whole milliseconds are slept as they fall due; fractions carry over.
        EXPECT_EQ(static_cast<int>(floor(owed)), vs.DelayTotal()) << c.what;
        // Only a lower bound, since a busy machine may take longer; the added millisecond allows
        // for a sleep that ends slightly early.
        EXPECT_GE(elapsed + 1, floor(owed)) << c.what;
        // Ends this case's session so that the next Start begins afresh. The framework calls
        // TearDown again after the test body, so it has to bear a second call.
        TearDown();
    }
    DeleteFileA(path);

    // Without delay lines, or after "delay off", the scanner never sleeps.
    for (const char* script :
         {"page width=64 height=8 bpp=8\n", "page width=64 height=8 bpp=8\ndelay page=500\ndelay off\n"}) {
        Start(script);
        Ready();
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h));
        GlobalFree(h);
        EXPECT_EQ(0, vs.DelayTotal()) << script;
        TearDown();
    }
}

// Each fault line names an operation plus conditions, and the tests below choose settings that
// meet one line's conditions at a time, so the condition code tells which line fired.
TEST_F(Config, FaultsFireOnlyUnderTheirConfiguration) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=1\n"
        "cap ICAP_COMPRESSION enum UINT16 0,4,5 current=0\n"
        "page count=3 width=64 height=16 bpp=1\n"
        "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION value=4 rc=FAILURE cc=BADVALUE\n"
        "fault IMAGE/IMAGEMEMXFER/GET compression=group4 rc=FAILURE cc=BUMMER\n"
        "fault IMAGE/IMAGEMEMXFER/GET mech=memory buffer=1-255 rc=FAILURE cc=LOWMEMORY\n");
    // The setup of one compression is refused; the others are taken.
    struct SetCase {
        TW_UINT32 value;
        // The order matters: the refused 4 comes first and the accepted 5 (Group 4) stays in
        // force, replacing the script's uncompressed default for the transfer below.
        TW_UINT16 rc, cc;
    } sets[] = {{4, TWRC_FAILURE, TWCC_BADVALUE}, {5, TWRC_SUCCESS, TWCC_SUCCESS}};
    for (const SetCase& s : sets) {
        std::unique_ptr<CapHolder> h(CapHolder::OneValue(ICAP_COMPRESSION, TWTY_UINT16, s.value));
        EXPECT_EQ(s.rc, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &h->cap)) << s.value;
        // Asked right after the call it belongs to, before another operation can replace the
        // status.
        EXPECT_EQ(s.cc, dsm.ConditionCode()) << s.value;
    }
    Ready();
    std::vector<TW_IMAGEMEMXFER> strips;
    std::vector<uint8_t> bytes;
    // A 4096-byte buffer lies outside 1-255, so only the Group 4 fault can apply, hence BUMMER and
    // not LOWMEMORY.
    EXPECT_FALSE(MemoryPage(4096, &strips, &bytes)) << "Group 4 transfers fail";
    EXPECT_EQ(TWCC_BUMMER, dsm.ConditionCode());
    TearDown();

    // Uncompressed, only the small buffers fail.
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=1\n"
        "page count=2 width=64 height=16 bpp=1\n"
        "fault IMAGE/IMAGEMEMXFER/GET compression=group4 rc=FAILURE cc=BUMMER\n"
        "fault IMAGE/IMAGEMEMXFER/GET mech=memory buffer=1-255 rc=FAILURE cc=LOWMEMORY\n");
    Ready();
    EXPECT_FALSE(MemoryPage(128, &strips, &bytes));
    EXPECT_EQ(TWCC_LOWMEMORY, dsm.ConditionCode());
    // The failed transfer leaves the source in state 6 with its page still pending, so the same
    // page can be asked for again with another buffer.
    EXPECT_EQ(6, vs.GetState());
    // 256 is the first size beyond the fault's range. The page is then 64 / 8 = 8 bytes a row
    // times 16 rows, 128 bytes.
    EXPECT_TRUE(MemoryPage(256, &strips, &bytes));
    EXPECT_EQ(128u, bytes.size());
}

TEST_F(Config, UncompressedRowsArePaddedToTheScriptedAlignment) {
    // 13 pixels of 1 bit: 2 bytes a row, 4 with align=4; compressed rows stay packed.
    struct Case {
        // An index into the enumeration "0,1": the first entry is uncompressed, the second
        // PackBits.
        const char* compression;
        TW_UINT32 bytesPerRow;
    } cases[] = {{"0", 4}, {"1", 2}};
    for (const Case& c : cases) {
        Start(
            std::string("cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0,1 current=") +
            c.compression + "\npage width=13 height=5 bpp=1\nmemxfer align=4 rows=2\n");
        Ready();
        std::vector<TW_IMAGEMEMXFER> strips;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(MemoryPage(4096, &strips, &bytes));
        // Five rows at two rows a strip come as 2 + 2 + 1.
        ASSERT_EQ(3u, strips.size());
        for (const TW_IMAGEMEMXFER& s : strips) EXPECT_EQ(c.bytesPerRow, s.BytesPerRow) << c.compression;
        // Only the uncompressed bytes can be compared with pixels directly; five rows of 4 bytes
        // make 20.
        if (c.bytesPerRow == 4) {
            ASSERT_EQ(20u, bytes.size());
            for (int y = 0; y < 5; ++y) {
                EXPECT_EQ(0, bytes[4 * y + 2] | bytes[4 * y + 3]) << "padding of row " << y;
                // The leftmost pixel sits in the highest bit. For x = 12 that is byte 1 of the
                // row, shifted right by 7 - 4 = 3.
                for (int x = 0; x < 13; ++x)
                    EXPECT_EQ(vs.Pixel(0, x, y), static_cast<uint32_t>((bytes[4 * y + x / 8] >> (7 - x % 8)) & 1u));
            }
        }
        TearDown();
    }
}

TEST_F(Config, ScriptLinesForPagesStripsDelaysAndFaultsAreCheckedWithTheirLine) {
    // Each entry is refused for one field: a negative or non-numeric delay, a reversed range, an
    // unknown name, or a value the field does not take. 4294967396 is 2^32 + 100, which would pass
    // as 100 if it were cut to 32 bits.
    const char* bad[] = {
        "delay page=-5",
        "delay page=1 mech=warp",
        "delay buffer=9-3 page=1",
        "delay strip=fast",
        "delay colour=red",
        "page content=novel",
        "page content=document size=a5",
        "page content=document bpp=16",
        "page content=document compression=rle8 bpp=8",
        "page size=letter res=5000",
        "page res=32768",  // no TW_FIX32 holds it
        "page res=-1",
        "page res=4294967396",  // not taken as 100
        "memxfer sizes=10,0",
        "memxfer align=3",
        "fault IMAGE/IMAGEMEMXFER/GET compression=zip",
        "fault IMAGE/IMAGEFILEXFER/GET format=gif",
    };
    for (const char* line : bad) {
        EXPECT_EQ(0, vs.SetScript((std::string("page width=8 height=8\n") + line + "\n").c_str())) << line;
        EXPECT_EQ(0u, vs.LastError().find("line 2: ")) << line << ": " << vs.LastError();
    }
    // Mechanisms and compressions may be given as plain words, TWAIN constant names or numbers,
    // and a script may consist of a single line.
    const char* good[] = {
        "delay mech=TWSX_MEMORY compression=TWCP_GROUP4 buffer=16384 depth=1 page=2.5 strip=0.25 kb=0.1",
        "delay mech=2 compression=5 format=tiffmulti page=1",
        "fault IMAGE/IMAGEMEMXFER/GET mech=memory compression=jpeg buffer=100-200 depth=24 rc=FAILURE",
        "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION value=6 rc=FAILURE cc=BADVALUE",
        "memxfer sizes=4096,1000,333",
        "page content=document size=a4 res=150 bpp=8 type=gray",
        "page content=document size=legal res=72 bpp=1 halftone=dither",
        "page size=letter res=50 bpp=24",
        "page width=8 height=8 res=32767",
    };
    for (const char* line : good) EXPECT_EQ(1, vs.SetScript(line)) << line << ": " << vs.LastError();
    // The README's example of a search's source.
    EXPECT_EQ(1, vs.SetScript("cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                              "cap ICAP_COMPRESSION enum UINT16 0,4,5 current=0\n"
                              "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=0\n"
                              "page count=2 content=document size=a4 res=100 bpp=1 negotiated\n"
                              "delay page=120\n"
                              "delay mech=memory page=40 strip=2\n"
                              "delay mech=memory compression=group4 page=10 strip=1\n"
                              "delay mech=memory buffer=1-32767 page=60 strip=4\n"
                              "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION value=4 rc=FAILURE cc=BADVALUE\n"
                              "fault IMAGE/IMAGEFILEXFER/GET mech=file format=bmp rc=FAILURE cc=FILEWRITEERROR\n"))
        << vs.LastError();
    // Real-sized pages without negotiation: the paper at the page's own resolution.
    Start("page content=document size=a4 res=150 bpp=8 type=gray\npage size=letter res=50 bpp=24\n");
    Ready();
    for (int page = 0; page < 2; ++page) {
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        // A4 at 150 dpi is 210 / 25.4 * 150 = 1240.2 by 297 / 25.4 * 150 = 1753.9, rounded to 1240
        // by 1754. Letter at 50 dpi is 8.5 * 50 = 425 by 11 * 50 = 550.
        EXPECT_EQ(page ? 425 : 1240, ii.ImageWidth);
        EXPECT_EQ(page ? 550 : 1754, ii.ImageLength);
        EXPECT_EQ(page ? 50 : 150, ii.XResolution.Whole);
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h));
        GlobalFree(h);
        TW_UINT16 n;
        // Moves on to the next page, so the following image info describes the Letter page.
        ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
    }
    // The rendering is the scanner's own: the gray page's corner is white paper.
    EXPECT_EQ(255u, vs.Pixel(0, 3, 3));
}

// FIX32 values of a script are rounded to the nearest 1/65536 with halves away
// from zero, as a TW_FIX32 is made from a number; a number no TW_FIX32 holds
// (or none at all) is refused with its line, never stored as another value.
TEST_F(Config, ScriptFix32ValuesRoundHalvesAwayFromZeroAndStayInRange) {
    for (const char* value : {"32768", "40000", "-32768.5", "1e10", "nan", "inf", "-inf"}) {
        const std::string line = std::string("cap ICAP_BRIGHTNESS one FIX32 ") + value;
        EXPECT_EQ(0, vs.SetScript(("page width=8 height=8\n" + line + "\n").c_str())) << line;
        EXPECT_EQ(0u, vs.LastError().find("line 2: ")) << line << ": " << vs.LastError();
        // The same number inside a frame goes through the same range check.
        const std::string frame = std::string("cap ICAP_FRAMES one FRAME 0:0:") + value + ":1";
        EXPECT_EQ(0, vs.SetScript(("page width=8 height=8\n" + frame + "\n").c_str())) << frame;
    }
    // A TW_FIX32 is Whole + Frac / 65536 with Frac unsigned, so a negative number has its Whole
    // rounded down: -1.25 is -2 + 0.75, and 0.75 * 65536 = 0xC000. For 32767.99998 the fraction
    // gives 65534.69, which rounds to 0xFFFF and still fits.
    const struct {
        const char* value;
        TW_INT16 whole;
        TW_UINT16 frac;
    } cases[] = {
        {"32767.99998", 32767, 0xFFFF},
        {"-32768", -32768, 0},
        {"-0.00000762939453125", -1, 0xFFFF},  // half a step below 0
        {"0.00000762939453125", 0, 1},
        {"-1.25", -2, 0xC000},
        {"2.5", 2, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Start(std::string("cap ICAP_BRIGHTNESS one FIX32 ") + c.value + "\npage width=8 height=8\n");
        CapHolder h(ICAP_BRIGHTNESS);
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &h.cap));
        const std::vector<uint8_t> b = h.Bytes();
        // A one-value container starts with a 2-byte item type and the 4-byte item follows
        // unpadded, so six bytes are needed. memcpy reads it without relying on alignment.
        ASSERT_GE(b.size(), 6u);
        TW_FIX32 f;
        memcpy(&f, &b[2], 4);
        EXPECT_EQ(c.whole, f.Whole);
        EXPECT_EQ(c.frac, f.Frac);
        TearDown();
    }
}

}  // namespace
