// Acquisition straight to files against Wine's manager and the virtual
// scanner, in every transfer mode. Each batch's files are written into the
// folder VORN_TOFILES_OUT names (a Windows path) beside the pages the scanner
// rendered, and listed in manifest.txt for check_tofiles.py, which reads them
// back with tiffinfo and Pillow. The program itself checks the results, the
// page reports, thread mode and the failures.
#include "scanner_support.h"
#include "tests/support/watchdog.h"
#include "wine_support.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// The answer ends in a backslash, so callers append a bare file name to it. It is empty when the
// variable is not set, and also when the value does not fit: GetEnvironmentVariableA then answers
// the size it needs, which is not below MAX_PATH. SetUp turns an empty answer into a failure.
std::string OutDir() {
    char buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("VORN_TOFILES_OUT", buf, MAX_PATH);
    return n && n < MAX_PATH ? std::string(buf) + "\\" : std::string();
}

// A missing file and an empty file both give an empty vector, so callers that test for emptiness
// catch a page that was not written as well as one left without data.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

// True for a folder as well as a file, since any attributes count.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Opens in append mode, so lines gather over the batches of a run. Binary mode keeps the line end
// a single newline instead of the CR LF that text mode would write on Windows.
void AppendLine(const std::string& path, const std::string& line) {
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, f) << path;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// The two vectors grow together, one entry in each per report, so entry i of both describes the
// same call.
struct Reports {
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // page counter, 0 before / 1 after
    std::vector<std::string> names;                    // the name of each report
};

// The user value is a Reports pointer carried in 32 bits, so this needs a 32-bit build, and the
// Reports object must outlive the batch. The name is copied into a string, with a null recorded as
// an empty one.
int32_t VORN_API OnPageFile(TwainSession*, uint32_t counter, const char* name, uint32_t when, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->calls.emplace_back(counter, when);
    r->names.push_back(name ? name : "");
    return 1;
}

// How a batch goes to files.
struct Batch {
    uint32_t mode;  // 1 file, 2 memory, 4 native
    int32_t format;
    int32_t bits;
    bool multi;
    // Rows that stop at multi get 0 here. The thread mode tests pass 8, and the test that closes
    // the interface passes 1.
    uint32_t flags = 0;
};

// What check_tofiles.py checks of one file.
struct Expect {
    std::string check;        // "exact" or "psnr:<floor dB>"
    std::string compression;  // tiffinfo's Compression Scheme, or "-" (not a TIFF)
    std::string sampling;     // JPEG chroma subsampling "420", "422", "444", or "-"
};

// The source's identity, and the mechanisms and file formats unless the body names its own.
std::string Script(const std::string& body) {
    // This name has to match the one Start chooses by.
    std::string s = "identity name=\"Alpha\"\n";
    // A plain text search decides this: a body that mentions the capability anywhere suppresses
    // the default line. The refusal test relies on it to offer mechanism 0 alone, and the
    // file_tiff rows to offer their own formats.
    if (body.find("ICAP_XFERMECH") == std::string::npos)
        s += "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n";
    if (body.find("ICAP_IMAGEFILEFORMAT") == std::string::npos)
        s += "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2,4,6 current=0 default=0\n";
    return s + body;
}

// Start loads a script and opens a fresh session on it, Acquire runs one batch, and WriteReference
// with Manifest hand the result to the outside checker. A test may call Start many times; each
// call closes the session before it.
class ToFiles : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    HostWindow host;
    // Declared after host, because the session is built on the host window and members are
    // destroyed in reverse order, so the window goes last.
    std::unique_ptr<Session> session;
    const std::string out = OutDir();

    // A fatal failure here keeps the test body from running, so no test writes to a path without
    // its folder. TearDown still runs then, with no session to close.
    void SetUp() override { ASSERT_FALSE(out.empty()) << "VORN_TOFILES_OUT is not set"; }
    // Closing the session must bring the scanner back to state 3, whatever the test did. A batch
    // that left the source open or enabled shows up here.
    void TearDown() override {
        session.reset();
        EXPECT_EQ(3, vs.GetState());
    }
    void Start(const std::string& body) {
        // The old session is closed before the script changes, so it does not meet the new one
        // half way. The first call finds no session, and reset does nothing.
        session.reset();
        ASSERT_EQ(1, vs.SetScript(Script(body).c_str())) << vs.LastError();
        // The new session starts from state 3 even when the batch before it ended badly.
        if (vs.GetState() != 3) vs.Reset();
        session.reset(new Session(host.get()));
        ASSERT_EQ(1, session->rc());
        SourceChoice alpha = {8, "Alpha"};
        ASSERT_EQ(1, ChooseSource(session->get(), &alpha));
        // Cleared last, so the counts taken by CountTraced cover the acquisition alone and not the
        // opening and choosing of the source.
        vs.TraceClear();
    }
    TwainSession* s() const { return session->get(); }
    // Without a reports object the engine gets a null callback and a user value of 0. The result
    // is passed back untouched, since several tests expect a particular failure code.
    int32_t Acquire(const std::string& base, const Batch& b, Reports* reports = nullptr) {
        Watchdog dog("FastAcquireToFiles of " + base, 120000);
        return FastAcquireToFiles(s(), base.c_str(), b.flags, b.mode, b.format, b.bits, b.multi ? 1 : 0, 0, 1,
                                  reports ? OnPageFile : nullptr, reinterpret_cast<uint32_t>(reports));
    }
    // The scanner's page at batch position `page` as a PGM (1 to 8 bits) or PPM.
    std::string WriteReference(const std::string& name, int page, int width, int height, int bits) {
        // The name comes back without the folder, ready for the manifest, even when the file could
        // not be opened; that case is already recorded as a test failure.
        const std::string path = out + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f) << path;
        if (!f) return name;
        const bool rgb = bits == 24;
        // P6 is the binary colour form and P5 the binary gray one. The maximum is 255 at every
        // depth, so the samples of 1-bit and 4-bit pages are spread to that range below: a 4-bit
        // level of 15 is written as 15 * 17 = 255.
        fprintf(f, "P%c\n%d %d\n255\n", rgb ? '6' : '5', width, height);
        // Rows are packed with no padding, as the format requires: a 425 pixel row takes 425 bytes
        // in gray and 1275 in colour.
        std::vector<uint8_t> row(static_cast<size_t>(width) * (rgb ? 3 : 1));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The page counts from 0 here, while reports and file names count from 1.
                const uint32_t v = vs.Pixel(page, x, y);
                if (rgb) {
                    // A colour pixel comes packed with red in bits 16 to 23, green in 8 to 15 and
                    // blue in 0 to 7, and the file wants the bytes in the order red, green, blue.
                    row[3 * size_t(x)] = uint8_t(v >> 16);
                    row[3 * size_t(x) + 1] = uint8_t(v >> 8);
                    row[3 * size_t(x) + 2] = uint8_t(v);
                } else {
                    // Bilevel pages: index 0 is black (chocolate); 4-bit gray levels are 17 apart.
                    row[size_t(x)] = bits == 1 ? uint8_t(v ? 255 : 0) : bits == 4 ? uint8_t(v * 17) : uint8_t(v);
                }
            }
            fwrite(row.data(), 1, row.size(), f);
        }
        fclose(f);
        return name;
    }
    // Lists a file with the references of its pages for the checker.
    void Manifest(const std::string& file, const std::vector<std::string>& refs, int dpi, const Expect& e) {
        // The references are joined by commas in page order. The first file of bw_plain gives the
        // line "bw_plain0001.tif|bw_plain_ref1.pgm|50|exact|None|-". Names stand without the
        // folder.
        std::string list;
        for (const std::string& r : refs) list += (list.empty() ? "" : ",") + r;
        AppendLine(out + "manifest.txt", file + "|" + list + "|" + std::to_string(dpi) + "|" + e.check + "|" +
                                             e.compression + "|" + e.sampling);
    }
};

// One batch: a script, how it is saved, and what its files must hold.
struct Case {
    // Starts the name of the batch's files and references, so it must be unique in the table. The
    // thread mode tests also pick rows by it.
    const char* name;
    std::string body;  // compression cap, pages, memxfer
    Batch batch;
    // These restate what the script in body asks for, and nothing derives one from the other.
    // WriteReference reads the scanner's pixels by them, so a change to a row's page line must be
    // made here too.
    int pages, width, height, bits, dpi;
    Expect expect;
};

// Builds the script's page line: Page(1, "letter", 50, 8) gives "page count=1 content=document
// size=letter res=50 bpp=8 type=gray". The type is named for 4 and 8 bits and left out for 1 and
// 24.
std::string Page(int count, const char* size, int res, int bits, const char* extra = "") {
    return "page count=" + std::to_string(count) + " content=document size=" + size + " res=" + std::to_string(res) +
           " bpp=" + std::to_string(bits) + (bits == 8 || bits == 4 ? " type=gray" : "") + " " + extra + "\n";
}

// The list holds TWAIN compression codes, and the current value is 0, no compression, so each list
// passed in has to contain 0. With "0,5" the source also offers Group 4; with "0" the strips can
// only come uncompressed, and a Group 4 file needs the engine to do the coding.
std::string Compressions(const char* list) {
    return std::string("cap ICAP_COMPRESSION enum UINT16 ") + list + " current=0\n";
}

// Letter at 50 dpi is 425 x 550: rows of 54 packed bytes, 56 in a bitmap's lines.
std::vector<Case> Cases() {
    // Sizes chosen off the row length. Against a 54 byte row, 2000 is 37 rows and 2 bytes, 333 is
    // 6 rows and 9 bytes, 7000 is 129 rows and 34 bytes, and 1 is less than a row.
    const std::string uneven = "memxfer sizes=2000,333,7000,1\n";
    // Each row gives name, script body, batch, pages, width, height, bits, dpi and expectation.
    // Renaming a row drops it without a word from the thread mode tests, which look rows up by
    // name and skip what they do not find.
    return {
        {"g4_multi",
         Compressions("0,5") + Page(3, "a4", 150, 1) + uneven,
         {2, 29, 1, true},
         3,
         1240,
         1754,
         1,
         150,
         {"exact", "CCITT Group 4", "-"}},
        {"bw_plain",
         Compressions("0") + Page(2, "letter", 50, 1) + "memxfer sizes=900,77 align=4\n",
         {2, 3, 1, false},
         2,
         425,
         550,
         1,
         50,
         {"exact", "None", "-"}},
        {"bw_coded_g4",
         Compressions("0") + Page(2, "letter", 50, 1) + uneven,
         {2, 68, 1, false},
         2,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 4", "-"}},
        {"bw_coded_g3",
         Compressions("0") + Page(2, "letter", 50, 1) + uneven,
         {2, 66, 1, false},
         2,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 3", "-"}},
        {"bw_coded_g32d",
         Compressions("0") + Page(1, "letter", 50, 1) + "memxfer sizes=3000 align=8\n",
         {2, 67, 1, false},
         1,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 3", "-"}},
        {"bw_mh",
         Compressions("0,2") + Page(2, "letter", 50, 1) + uneven,
         {2, 162, 1, false},
         2,
         425,
         550,
         1,
         50,
         {"exact", "CCITT RLE", "-"}},
        {"bw_mh_eol",
         Compressions("0,2") + Page(1, "letter", 50, 1) + "memxfer sizes=500 group31d=eol\n",
         {2, 162, 1, false},
         1,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 3", "-"}},
        {"bw_g3eol",
         Compressions("0,3") + Page(1, "letter", 50, 1) + uneven,
         {2, 66, 1, false},
         1,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 3", "-"}},
        {"bw_g32d",
         Compressions("0,4") + Page(1, "letter", 50, 1) + uneven,
         {2, 67, 1, false},
         1,
         425,
         550,
         1,
         50,
         {"exact", "CCITT Group 3", "-"}},
        {"gray_tiff",
         Compressions("0") + Page(2, "letter", 50, 8) + "memxfer sizes=4000,425,9999 align=4\n",
         {2, 3, 8, false},
         2,
         425,
         550,
         8,
         50,
         {"exact", "None", "-"}},
        {"gray4_tiff",
         Compressions("0") + Page(1, "letter", 50, 4) + uneven,
         {2, 3, 4, false},
         1,
         425,
         550,
         4,
         50,
         {"exact", "None", "-"}},
        {"rgb_tiff",
         Compressions("0") + Page(2, "letter", 50, 24) + uneven,
         {2, 3, 24, true},
         2,
         425,
         550,
         24,
         50,
         {"exact", "None", "-"}},
        {"rgb_planar",
         Compressions("0") + Page(1, "letter", 50, 24) + "memxfer sizes=5000\n",
         {2, 3, 24, false},
         1,
         425,
         550,
         24,
         50,
         {"exact", "None", "-"}},
        {"rgb_jpeg",
         Compressions("0") + Page(2, "letter", 60, 24) + uneven,
         {2, 10, 24, false},
         2,
         510,
         660,
         24,
         60,
         {"psnr:38", "-", "420"}},
        {"rgb_jpeg422",
         Compressions("0") + Page(1, "letter", 60, 24) + uneven,
         {2, 21, 24, false},
         1,
         510,
         660,
         24,
         60,
         {"psnr:38", "-", "422"}},
        {"rgb_jpeg444",
         Compressions("0") + Page(1, "letter", 60, 24) + uneven,
         {2, 23, 24, false},
         1,
         510,
         660,
         24,
         60,
         {"psnr:38", "-", "444"}},
        {"gray_jpeg",
         Compressions("0") + Page(1, "letter", 60, 8) + uneven,
         {2, 10, 8, false},
         1,
         510,
         660,
         8,
         60,
         {"psnr:38", "-", "-"}},
        {"rgb_rawjpeg",
         Compressions("0,6") + Page(2, "letter", 60, 24) + uneven,
         {2, 10, 24, false},
         2,
         510,
         660,
         24,
         60,
         {"psnr:30", "-", "-"}},
        // The source keeps compressing with PackBits: the strips go through the decoder into the page bitmap.
        {"gray_packbits",
         "cap ICAP_COMPRESSION enum UINT16 0,1 current=1\n"
         "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION rc=SUCCESS\n" +
             Page(1, "letter", 50, 8) + uneven,
         {2, 3, 8, false},
         1,
         425,
         550,
         8,
         50,
         {"exact", "None", "-"}},
        {"native_jpeg", Page(2, "letter", 60, 24), {4, 10, 24, false}, 2, 510, 660, 24, 60, {"psnr:38", "-", "420"}},
        {"native_g4", Page(3, "letter", 50, 1), {4, 29, 1, true}, 3, 425, 550, 1, 50, {"exact", "CCITT Group 4", "-"}},
        {"native_bmp", Page(1, "letter", 50, 8), {4, 6, 8, false}, 1, 425, 550, 8, 50, {"exact", "-", "-"}},
        {"file_tiffmulti",
         "cap ICAP_IMAGEFILEFORMAT enum UINT16 6,0 current=0\n" + Page(3, "letter", 50, 8),
         {1, 3, 8, true},
         3,
         425,
         550,
         8,
         50,
         {"exact", "None", "-"}},
        // A source without the multi-page TIFF: every page still reaches the one file.
        {"file_tiffplain_multi",
         "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=0\n" + Page(3, "letter", 50, 8),
         {1, 3, 8, true},
         3,
         425,
         550,
         8,
         50,
         {"exact", "None", "-"}},
    };
}

// Only the formats of the Cases table are told apart. The one-page format tests use other codes
// and choose .jpg or .fax themselves, because those codes would fall through to .tif here.
const char* Extension(int32_t format) {
    switch (format) {
        case 6: return ".bmp";
        case 10:
        case 21:
        case 23: return ".jpg";
        default: return ".tif";
    }
}

// The names of a batch's files: the base itself for a multi-page file, else numbered.
std::vector<std::string> PageFiles(const std::string& base, const std::string& ext, int pages, bool multi) {
    // A multi-page batch gives the same name once per page, so the name for page p is at p - 1
    // either way. The fixed "000" keeps numbers at four digits up to page 9: base "x" with page 2
    // gives "x0002.tif", but page 10 would give five digits.
    std::vector<std::string> names;
    for (int p = 1; p <= pages; ++p) names.push_back(multi ? base + ext : base + "000" + std::to_string(p) + ext);
    return names;
}

// Runs the whole table. What can be judged here is checked at once, and the pixels and compression
// are left to the checker through the manifest.
TEST_F(ToFiles, EveryModeWritesThePagesItWasSentAndReportsEachTwice) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Start(c.body);
        const std::string ext = Extension(c.batch.format), base = out + c.name;
        const std::vector<std::string> files = PageFiles(base, ext, c.pages, c.batch.multi);
        // A file left by an earlier run must not pass for one this batch failed to write.
        for (const std::string& f : files) DeleteFileA(f.c_str());
        Reports reports;
        // The engine is given the name with its extension and puts the page number before it, so
        // "x.tif" becomes "x0001.tif" for a batch that is not multi-page.
        ASSERT_EQ(1, Acquire(base + ext, c.batch, &reports));
        // Each page is reported before its transfer and after its file, under its file's name.
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        std::vector<std::string> names;
        // Two pages give the pairs (1,0), (1,1), (2,0), (2,1), and each page's file name twice in
        // a row. Comparing whole vectors checks the order and the count at once.
        for (int p = 1; p <= c.pages; ++p) {
            pairs.insert(pairs.end(), {{uint32_t(p), 0u}, {uint32_t(p), 1u}});
            names.insert(names.end(), 2, files[size_t(p - 1)]);
        }
        EXPECT_EQ(pairs, reports.calls);
        EXPECT_EQ(names, reports.names);
        // Each page must be ended exactly once, or the source would be left with a transfer
        // pending.
        EXPECT_EQ(c.pages, CountTraced(vs, DAT_PENDINGXFERS, MSG_ENDXFER));
        EXPECT_EQ(1u, s()->NotNegotiating);
        // The references come from the same scanner while the batch's script is still loaded; the
        // next Start replaces it. Script page 0 is written as "_ref1".
        std::vector<std::string> refs;
        for (int p = 0; p < c.pages; ++p)
            refs.push_back(
                WriteReference(std::string(c.name) + "_ref" + std::to_string(p + 1) + (c.bits == 24 ? ".ppm" : ".pgm"),
                               p, c.width, c.height, c.bits));
        // One shared file gets one line that lists all its references, while numbered files get a
        // line each with the single page they hold.
        if (c.batch.multi) {
            Manifest(std::string(c.name) + ext, refs, c.dpi, c.expect);
        } else {
            for (int p = 0; p < c.pages; ++p)
                Manifest(std::string(c.name) + "000" + std::to_string(p + 1) + ext, {refs[size_t(p)]}, c.dpi, c.expect);
        }
    }
}

// The strips of the first rows' batches saved on page-saving threads, with and
// without the scanner pausing between strips, give the same bytes.
TEST_F(ToFiles, ThreadModeWritesTheSameFilesWhateverTheTiming) {
    // These are rows of the Cases table, all in memory mode, where strips arrive one by one.
    const char* names[] = {"g4_multi", "bw_coded_g4", "bw_coded_g3", "gray_tiff",
                           "rgb_jpeg", "rgb_rawjpeg", "rgb_planar",  "gray_packbits"};
    for (const Case& c : Cases()) {
        bool wanted = false;
        for (const char* n : names) wanted = wanted || !strcmp(n, c.name);
        if (!wanted) continue;
        SCOPED_TRACE(c.name);
        const std::string ext = Extension(c.batch.format);
        // Filled by the first run, which has no delay and flags 0. The three delays with two flag
        // values make six runs a row, and the other five are compared with this one.
        std::vector<std::vector<uint8_t>> plain;
        for (const char* delay : {"", "delay strip=2\n", "delay page=30 strip=1\n"}) {
            for (uint32_t flags : {0u, 8u}) {
                // The six runs share their names, so the files are deleted before each one and a
                // run that wrote nothing cannot match by leaving the files of the run before.
                const std::string base = out + "thread_" + c.name;
                for (const std::string& f : PageFiles(base, ext, c.pages, c.batch.multi)) DeleteFileA(f.c_str());
                Start(c.body + delay);
                Batch b = c.batch;
                b.flags = flags;
                Reports reports;
                ASSERT_EQ(1, Acquire(base + ext, b, &reports)) << "flags " << flags << " " << delay;
                // Saving on threads must not lose or repeat a report: still two for each page.
                EXPECT_EQ(size_t(2 * c.pages), reports.calls.size());
                std::vector<std::vector<uint8_t>> written;
                for (const std::string& f : PageFiles(base, ext, c.pages, c.batch.multi)) {
                    written.push_back(FileBytes(f));
                    EXPECT_FALSE(written.back().empty()) << f;
                    // PageFiles repeats the one name of a multi-page batch, so reading it once is
                    // enough.
                    if (c.batch.multi) break;
                }
                // Only the first run finds this empty, because written holds at least one entry
                // per run, even for a file that could not be read.
                if (plain.empty())
                    plain = written;
                else
                    EXPECT_TRUE(plain == written) << "flags " << flags << " " << delay;
            }
        }
    }
}

// Starts each save on a thread that waits a little first and counts the saves
// running at once and the source's calls made while one runs.
struct SaveWatch {
    // The routine and argument the engine asked to have started. It lives on the heap because
    // WatchedThread may return before the new thread has read it; the thread deletes it.
    LPTHREAD_START_ROUTINE proc;
    void* argument;
};
// Shared between the test's thread and the save threads, hence the interlocked updates. They
// outlive a batch, so the test sets them to 0 before each one.
volatile LONG g_running = 0, g_mostAtOnce = 0, g_started = 0, g_callsDuringSaves = 0;
// Has to be set before a watched thread starts, as WatchedSave uses it without a check.
VScanClient* g_watchScanner = nullptr;
DWORD WINAPI WatchedSave(void* raw) {
    // Copied and freed at once, so nothing is left to release however the save ends.
    const SaveWatch w = *static_cast<SaveWatch*>(raw);
    delete static_cast<SaveWatch*>(raw);
    const LONG now = InterlockedIncrement(&g_running);
    if (now > g_mostAtOnce) InterlockedExchange(&g_mostAtOnce, now);
    // Read before the pause, so a call the source gets during the pause counts as much as one
    // during the save itself.
    const int before = g_watchScanner->TraceCount();
    Sleep(3);  // the loop, were it not waiting, would ask for the next strip now
    // The engine's own routine does the save, and its result becomes the thread's exit code, so
    // whoever waits on the handle sees what it would see without the watch.
    const DWORD rc = w.proc(w.argument);
    InterlockedExchangeAdd(&g_callsDuringSaves, g_watchScanner->TraceCount() - before);
    InterlockedDecrement(&g_running);
    return rc;
}
// Has the shape SetSaverThreadStarter takes: it answers the thread handle, or null when no thread
// could be made. The count goes up before the attempt.
HANDLE WatchedThread(LPTHREAD_START_ROUTINE proc, void* argument, DWORD* id) {
    InterlockedIncrement(&g_started);
    auto* w = new SaveWatch{proc, argument};
    HANDLE h = CreateThread(nullptr, 0, &WatchedSave, w, 0, id);
    // No thread exists to take ownership, so the record is freed here.
    if (!h) delete w;
    return h;
}

// Proves the order of work rather than its output: the loop hands a strip to a thread and must
// wait for it before it asks the source again.
TEST_F(ToFiles, ThreadModeSavesOneStripAtATimeWhileTheLoopWaits) {
    const char* names[] = {"g4_multi", "bw_coded_g3", "gray_tiff", "rgb_jpeg", "rgb_rawjpeg"};
    for (const Case& c : Cases()) {
        bool wanted = false;
        for (const char* n : names) wanted = wanted || !strcmp(n, c.name);
        if (!wanted) continue;
        SCOPED_TRACE(c.name);
        Start(c.body);
        // Reset for each row, since the checks below are about one batch.
        g_running = g_mostAtOnce = g_started = g_callsDuringSaves = 0;
        g_watchScanner = &vs;
        SetSaverThreadStarter(WatchedThread);
        Batch b = c.batch;
        b.flags = 8;
        // The result is kept and checked only after the starter is taken out, so a failed check
        // cannot leave the watch in place for later tests.
        const int32_t rc = Acquire(out + "watched" + Extension(c.batch.format), b);
        SetSaverThreadStarter(nullptr);
        EXPECT_EQ(1, rc);
        // Exactly 1 says two things: no two saves overlapped, and at least one did run on a
        // watched thread. With 0 the other checks would prove nothing.
        EXPECT_EQ(1, g_mostAtOnce);
        EXPECT_GE(g_started, c.pages);  // at least each page's last strip
        EXPECT_EQ(0, g_callsDuringSaves) << "the source was asked while a save ran";
        // A save still running after the batch returned would be counted here.
        EXPECT_EQ(0, g_running);
    }
}

// Starts nothing: the page is saved on the loop's own thread instead.
HANDLE NoThread(LPTHREAD_START_ROUTINE, void*, DWORD*) { return nullptr; }

// Both runs ask for thread mode, and only the starter differs. The files must come out the same
// whether the thread started or not.
TEST_F(ToFiles, AThreadThatCannotStartLeavesTheSaveToTheLoop) {
    const std::string base = out + "nothread";
    Batch b{2, 3, 8, false, 8};
    std::vector<std::vector<uint8_t>> runs;
    for (bool failing : {false, true}) {
        Start(Compressions("0") + Page(2, "letter", 50, 8) + "memxfer sizes=3000\n");
        for (int p = 1; p <= 2; ++p) DeleteFileA((base + "000" + std::to_string(p) + ".tif").c_str());
        // The first run passes null, the same value the tests use to take their own starter out
        // again.
        SetSaverThreadStarter(failing ? NoThread : nullptr);
        const int32_t rc = Acquire(base + ".tif", b);
        SetSaverThreadStarter(nullptr);
        ASSERT_EQ(1, rc) << failing;
        std::vector<uint8_t> bytes = FileBytes(base + "0001.tif"), second = FileBytes(base + "0002.tif");
        ASSERT_FALSE(bytes.empty());
        ASSERT_FALSE(second.empty());
        // The two page files are joined end to end so that one comparison covers the whole run.
        bytes.insert(bytes.end(), second.begin(), second.end());
        runs.push_back(bytes);
    }
    EXPECT_TRUE(runs[0] == runs[1]);
}

// A page whose file cannot be made (a folder has its name) fails; the pages
// after it are still written, and the batch answers that first failure.
TEST_F(ToFiles, TheBatchAnswersItsFirstFailureAndGoesOnWithTheNextPages) {
    // The rows vary transfer mode, file format and thread mode, so that the failing page is met on
    // different save paths. The "planar" row and the compressed ones matter as much as the plain
    // ones.
    const struct {
        const char* name;
        std::string body;
        Batch batch;
        const char* ext;
    } rows[] = {
        {"first_native", Page(3, "letter", 50, 8), {4, 3, 8, false}, ".tif"},
        {"first_memory",
         Compressions("0") + Page(3, "letter", 50, 8) + "memxfer sizes=3000\n",
         {2, 3, 8, false},
         ".tif"},
        {"first_thread",
         Compressions("0") + Page(3, "letter", 50, 8) + "memxfer sizes=3000\n",
         {2, 3, 8, false, 8},
         ".tif"},
        {"first_g4",
         Compressions("0,5") + Page(3, "letter", 50, 1) + "memxfer sizes=300\n",
         {2, 29, 1, false, 8},
         ".tif"},
        {"first_jpeg",
         Compressions("0") + Page(3, "letter", 50, 24) + "memxfer sizes=3000\n",
         {2, 10, 24, false, 8},
         ".jpg"},
        {"first_raw",
         Compressions("0,6") + Page(3, "letter", 50, 24) + "memxfer sizes=3000\n",
         {2, 10, 24, false},
         ".jpg"},
        {"first_bitmap",
         Compressions("0") + Page(3, "letter", 50, 24) + "memxfer planar sizes=3000\n",
         {2, 3, 24, false, 8},
         ".tif"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Start(r.body);
        const std::string base = out + r.name;
        std::vector<std::string> files = PageFiles(base, r.ext, 3, false);
        for (const std::string& f : files) DeleteFileA(f.c_str());
        // DeleteFileA does not remove a folder, so one left by an interrupted run would make
        // CreateDirectoryA fail.
        RemoveDirectoryA(files[1].c_str());
        // Index 1 is page 2. A file cannot be created where a folder has the name, so the middle
        // page fails while there is a good page on either side.
        ASSERT_TRUE(CreateDirectoryA(files[1].c_str(), nullptr));
        Reports reports;
        const int32_t rc = Acquire(base + r.ext, r.batch, &reports);
        EXPECT_NE(1, rc);
        // Which failure code comes back is left open, since the rows fail in different places;
        // success is 1 and failures lie below it.
        EXPECT_LT(rc, 1);
        EXPECT_EQ(6u, reports.calls.size());  // every page reported twice
        // The failed page has to be ended at the source too, or page 3 could not be reached.
        EXPECT_EQ(3, CountTraced(vs, DAT_PENDINGXFERS, MSG_ENDXFER));
        EXPECT_FALSE(FileBytes(files[0]).empty());
        EXPECT_FALSE(FileBytes(files[2]).empty());
        // The folder goes first; the loop after it then removes the two page files and finds
        // nothing under the middle name.
        RemoveDirectoryA(files[1].c_str());
        for (const std::string& f : files) DeleteFileA(f.c_str());
    }
}

// A batch that ends before its next page began keeps the pages it saved.
TEST_F(ToFiles, ABatchEndedBetweenPagesKeepsThePagesSaved) {
    // Both faults strike on page 2 while it is being set up, before its first report and its first
    // strip. That is why two reports are expected below and not three.
    const char* faults[] = {
        "fault IMAGE/IMAGEINFO/GET page=2 rc=FAILURE cc=OPERATIONERROR\n",
        "fault CONTROL/SETUPMEMXFER/GET page=2 rc=FAILURE cc=OPERATIONERROR\n",
    };
    for (uint32_t flags : {0u, 8u})
        for (const char* fault : faults) {
            SCOPED_TRACE(fault);
            Start(Compressions("0") + Page(2, "letter", 50, 8) + "memxfer sizes=3000\n" + fault);
            const std::string base = out + "between";
            std::vector<std::string> files = PageFiles(base, ".tif", 2, false);
            for (const std::string& f : files) DeleteFileA(f.c_str());
            Reports reports;
            EXPECT_LT(Acquire(base + ".tif", {2, 3, 8, false, flags}, &reports), 1);
            EXPECT_EQ(2u, reports.calls.size());  // the first page, before and after
            EXPECT_FALSE(FileBytes(files[0]).empty());
            // Not even an empty file may be left for the page that never began.
            EXPECT_FALSE(Exists(files[1]));
            for (const std::string& f : files) DeleteFileA(f.c_str());
        }
}

// A numbered page file is the page: a second batch replaces the first's.
TEST_F(ToFiles, ANumberedPageFileIsWrittenAnew) {
    const std::string base = out + "again";
    // One row takes the page as a native bitmap and the other in memory strips.
    const struct {
        std::string body;
        Batch batch;
    } rows[] = {{Page(1, "letter", 50, 8), {4, 3, 8, false}},
                {Compressions("0") + Page(1, "letter", 50, 1), {2, 29, 1, false}}};
    for (const auto& r : rows) {
        // Deleted once before the pair of runs and not between them, so the second run meets the
        // first one's file.
        DeleteFileA((base + "0001.tif").c_str());
        for (int run = 0; run < 2; ++run) {
            Start(r.body);
            ASSERT_EQ(1, Acquire(base + ".tif", r.batch));
        }
        FileInfoRecord info = {};
        // The record states its own size, which is also passed in the call.
        info.structSize = sizeof info;
        ASSERT_EQ(1, GetFileInformation((base + "0001.tif").c_str(), &info, sizeof info, 1, nullptr));
        // Had the second run added its page to the file, the count would be 2.
        EXPECT_EQ(1, info.pageCount);
    }
    DeleteFileA((base + "0001.tif").c_str());
}

TEST_F(ToFiles, ANameThatDoesNotFitEndsTheBatchWithoutTakingAPage) {
    // 256 characters: the numbered name needs 260 and its NUL, one too many.
    std::string base = out;
    // The padding is 252 less the folder's length, so the folder's path with its backslash must
    // not be longer than 252, or the unsigned subtraction would wrap.
    base += std::string(252 - base.size(), 'n') + ".tif";
    ASSERT_EQ(256u, base.size());
    for (uint32_t mode : {1u, 2u, 4u}) {
        SCOPED_TRACE(mode);
        Start(Compressions("0") + Page(2, "letter", 50, 8));
        Reports reports;
        EXPECT_EQ(-13, Acquire(base, {mode, 3, 8, false}, &reports));
        EXPECT_TRUE(reports.calls.empty());
        // The sum over the three kinds of transfer is 0, so the name was refused before any page
        // was asked for, whichever mode was set.
        EXPECT_EQ(0, CountTraced(vs, DAT_IMAGENATIVEXFER, MSG_GET) + CountTraced(vs, DAT_IMAGEMEMXFER, MSG_GET) +
                         CountTraced(vs, DAT_IMAGEFILEXFER, MSG_GET));
        // The refusal must still close the source, with no help from TearDown.
        EXPECT_EQ(3, vs.GetState());
    }
    // One character less fits the engine's names (not a file transfer's).
    base.erase(base.size() - 5, 1);
    Start(Page(1, "letter", 50, 8));
    // With one 'n' removed, base has 255 characters; the number makes 259, and the NUL fills
    // MAX_PATH exactly.
    EXPECT_EQ(1, Acquire(base, {4, 3, 8, false}));
    // Rebuilds the numbered name the engine should have used: the four characters of ".tif" come
    // off and go back on after the number.
    const std::string page = base.substr(0, base.size() - 4) + "0001.tif";
    EXPECT_TRUE(Exists(page));
    DeleteFileA(page.c_str());
}

// An acquisition (to files or of pages), a search or the template dialog from a
// page's callback is refused: the running
// batch keeps its source, its callback and its page count.
struct Nested {
    // The outer batch's reports are kept here, so the test can see that the refused calls did not
    // disturb its counters.
    Reports reports;
    // Names the files the inner calls would write, distinct from the outer batch's, so a stray
    // file can be recognised.
    std::string base;
    std::vector<int32_t> answers;
};

int32_t VORN_API AcquireFromPageFile(TwainSession* s, uint32_t counter, const char* name, uint32_t when,
                                     uint32_t user) {
    // As in OnPageFile, the user value is a pointer held in 32 bits.
    auto* n = reinterpret_cast<Nested*>(user);
    // The report is recorded before the nested calls, so its place in the list does not depend on
    // what they do.
    OnPageFile(s, counter, name, when, reinterpret_cast<uint32_t>(&n->reports));
    // Acquisitions are tried before the page's transfer, and the search and the dialog after its
    // file, which gives two answers a report.
    if (when == 0) {
        n->answers.push_back(FastAcquireToFiles(s, n->base.c_str(), 0, 4, 3, 8, 0, 0, 1, nullptr, 0));
        BitmapRecord page = {};
        n->answers.push_back(AcquirePages(s, &page, sizeof page, nullptr, 0, nullptr, 0));
        // Matters only if the acquisition was wrongly let through: a bitmap it allocated would
        // then belong to this code.
        if (page.flags & BF_ALLOCATED) FreeBitmap(&page);
    }
    if (when == 1) {
        FastConfigRecord* results = nullptr;
        uint32_t count = 0;
        FastConfigRecord best = {};
        n->answers.push_back(
            FindFastestConfig(s, "C:\\", 0, 8, 1, nullptr, 0, &results, &count, &best, 28, nullptr, 0));
        n->answers.push_back(RunTemplateDialog(s, (n->base + ".tpl").c_str(), nullptr, nullptr, 0));
    }
    return 1;
}

TEST_F(ToFiles, AnAcquisitionFromAPageCallbackIsRefused) {
    const std::string base = out + "outer";
    for (uint32_t mode : {2u, 4u}) {
        SCOPED_TRACE(mode);
        Start(Compressions("0") + Page(2, "letter", 50, 8));
        Nested nested;
        nested.base = out + "inner.tif";
        // Called directly instead of through Acquire, which would install OnPageFile, so it needs
        // a watchdog of its own.
        Watchdog dog("FastAcquireToFiles from a page callback", 120000);
        EXPECT_EQ(1, FastAcquireToFiles(s(), (base + ".tif").c_str(), 0, mode, 3, 8, 0, 0, 1, AcquireFromPageFile,
                                        reinterpret_cast<uint32_t>(&nested)));
        // Two pages, two reports each and two calls a report make 8 answers, each of them the
        // refusal -569.
        EXPECT_EQ(std::vector<int32_t>(8, -569), nested.answers);
        const std::vector<std::pair<uint32_t, uint32_t>> calls = {{1, 0}, {1, 1}, {2, 0}, {2, 1}};
        EXPECT_EQ(calls, nested.reports.calls);
        for (const char* page : {"0001.tif", "0002.tif"}) {
            EXPECT_TRUE(Exists(base + page)) << page;
            DeleteFileA((base + page).c_str());
        }
        // The refused batch must not have begun its first file.
        EXPECT_FALSE(Exists(out + "inner0001.tif"));
    }
}

// The script's scanner closes its own interface with no scan started. The batch must come back
// with 0 instead of waiting on, and must have disabled and closed the source once each.
TEST_F(ToFiles, ClosingTheInterfaceWithoutScanningAnswersAGeneralFailure) {
    for (uint32_t mode : {1u, 2u, 4u}) {
        SCOPED_TRACE(mode);
        Start(Compressions("0") + Page(1, "letter", 50, 8) + "ui press=close delay=50\n");
        Reports reports;
        EXPECT_EQ(0, Acquire(out + "closed.tif", {mode, 3, 8, false, 1}, &reports));
        EXPECT_TRUE(reports.calls.empty());
        EXPECT_EQ(1, CountTraced(vs, DAT_USERINTERFACE, MSG_DISABLEDS));
        EXPECT_EQ(1, CountTraced(vs, DAT_IDENTITY, MSG_CLOSEDS));
    }
}

// Covers two refusals that come at different points: the page described does not fit what was
// agreed, and the source does not offer the mode asked for.
TEST_F(ToFiles, ThePageThatWasNotNegotiatedIsRefused) {
    // Gray pages where 1-bit Group 4 was negotiated: both compression and depth differ.
    Start(Compressions("0,5") + Page(1, "letter", 50, 8) +
          "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION rc=SUCCESS\n");
    EXPECT_EQ(-13, Acquire(out + "refused.tif", {2, 29, 1, false}));
    // The mismatch is found before the first strip is requested.
    EXPECT_EQ(0, CountTraced(vs, DAT_IMAGEMEMXFER, MSG_GET));
    // A source that refuses the mechanism.
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0 default=0\n" + Page(1, "letter", 50, 8));
    // The script offers mechanism 0 alone while the batch asks for memory strips.
    EXPECT_EQ(-566, Acquire(out + "refused.tif", {2, 3, 8, false}));
    EXPECT_EQ(1u, s()->NotNegotiating);
}

}  // namespace

namespace {

// A page broken off part way into the one file of a batch is not added to it:
// the file keeps the pages before it, each as it was sent. The same batches
// unbroken keep every page.
TEST_F(ToFiles, APageBrokenOffIntoTheSharedFileIsNotAdded) {
    // An uncompressed 425 byte gray row fits 7 times into 3000 bytes. The buffers must stay small
    // enough for a page to need at least two strips, because the fault below waits for a page's
    // second one; hence the 300 byte buffers in most 1-bit rows.
    const std::string strips = "memxfer sizes=3000\n";
    const struct {
        const char* name;
        std::string body;
        Batch batch;
        int bits;
        Expect expect;
    } rows[] = {
        {"shared_gray",
         Compressions("0") + Page(3, "letter", 50, 8) + strips,
         {2, 3, 8, true},
         8,
         {"exact", "None", "-"}},
        {"shared_gray_thread",
         Compressions("0") + Page(3, "letter", 50, 8) + strips,
         {2, 3, 8, true, 8},
         8,
         {"exact", "None", "-"}},
        {"shared_gray4",
         Compressions("0") + Page(3, "letter", 50, 4) + strips,
         {2, 3, 4, true},
         4,
         {"exact", "None", "-"}},
        {"shared_bw",
         Compressions("0") + Page(3, "letter", 50, 1) + "memxfer sizes=300\n",
         {2, 3, 1, true},
         1,
         {"exact", "None", "-"}},
        {"shared_g4",
         Compressions("0,5") + Page(3, "letter", 50, 1) + "memxfer sizes=300\n",
         {2, 29, 1, true},
         1,
         {"exact", "CCITT Group 4", "-"}},
        {"shared_g3",
         Compressions("0,3") + Page(3, "letter", 50, 1) + "memxfer sizes=300\n",
         {2, 27, 1, true},
         1,
         {"exact", "CCITT Group 3", "-"}},
        {"shared_g32d",
         Compressions("0,4") + Page(3, "letter", 50, 1) + "memxfer sizes=300\n",
         {2, 28, 1, true},
         1,
         {"exact", "CCITT Group 3", "-"}},
        {"shared_coded_g3",
         Compressions("0") + Page(3, "letter", 50, 1) + strips,
         {2, 66, 1, true},
         1,
         {"exact", "CCITT Group 3", "-"}},
        {"shared_coded_g4",
         Compressions("0") + Page(3, "letter", 50, 1) + strips,
         {2, 68, 1, true, 8},
         1,
         {"exact", "CCITT Group 4", "-"}},
    };
    for (const auto& r : rows) {
        // The whole run shows that the same script and format do give three pages, so a short file
        // in the broken run is the fault's doing.
        for (bool broken : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (broken ? " broken" : " whole"));
            // Page 2 has delivered one strip when its second request fails, so part of the page
            // has already been handed over for saving.
            Start(r.body + (broken ? "fault IMAGE/IMAGEMEMXFER/GET page=2 call=2 rc=FAILURE cc=BUMMER\n" : ""));
            const std::string name = std::string(r.name) + (broken ? "_broken" : "_whole") + ".tif";
            DeleteFileA((out + name).c_str());
            Reports reports;
            EXPECT_EQ(broken ? -80 : 1, Acquire(out + name, r.batch, &reports));
            // The broken batch reports page 1 twice and page 2 only before its transfer. The whole
            // one reports three pages twice.
            EXPECT_EQ(broken ? 3u : 6u, reports.calls.size());
            const int kept = broken ? 1 : 3;
            FileInfoRecord info = {};
            info.structSize = sizeof info;
            // Read back here with the engine's own reader; the manifest line below has the content
            // checked from outside.
            ASSERT_EQ(1, GetFileInformation((out + name).c_str(), &info, sizeof info, 1, nullptr));
            EXPECT_EQ(kept, info.pageCount);
            std::vector<std::string> refs;
            for (int p = 0; p < kept; ++p)
                refs.push_back(WriteReference(name + "_ref" + std::to_string(p + 1) + ".pgm", p, 425, 550, r.bits));
            Manifest(name, refs, 50, r.expect);
        }
    }
}

// A batch into one file of a format that holds one page a file (JPEG, bare
// Group 4): the first page makes the file, each later page's save is refused,
// and the batch answers that refusal. The file keeps the first page as it was
// sent; every page is still taken from the source, reported before and after,
// and ended, and nothing is left open on the file.
TEST_F(ToFiles, ABatchIntoOneFileOfAOnePageFormatKeepsTheFirstPage) {
    // Native and memory transfers are both here, one of the latter in thread mode, as each reaches
    // the refusal of a second page by its own way.
    const struct {
        const char* name;
        std::string body;
        Batch batch;
        Expect expect;
    } rows[] = {
        {"onefile_native_jpeg", Page(3, "letter", 60, 24), {4, 22, 24, true}, {"psnr:38", "-", "422"}},
        {"onefile_native_g4", Page(3, "letter", 50, 1), {4, 68, 1, true}, {"exact", "bare:g4", "-"}},
        {"onefile_memory_jpeg",
         Compressions("0") + Page(3, "letter", 60, 24) + "memxfer sizes=5000\n",
         {2, 24, 24, true},
         {"psnr:30", "-", "444"}},
        {"onefile_thread_jpeg",
         Compressions("0") + Page(3, "letter", 60, 24) + "memxfer sizes=5000\n",
         {2, 24, 24, true, 8},
         {"psnr:30", "-", "444"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Start(r.body);
        const std::string name = std::string(r.name) + (r.batch.format == 68 ? ".fax" : ".jpg");
        DeleteFileA((out + name).c_str());
        Reports reports;
        // The code of the refusal met on page 2; the batch goes on to page 3 all the same, as the
        // reports show.
        EXPECT_EQ(-16, Acquire(out + name, r.batch, &reports));
        const std::vector<std::pair<uint32_t, uint32_t>> calls = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}};
        EXPECT_EQ(calls, reports.calls);
        // The later pages are reported under the shared name too, although they are not saved.
        EXPECT_EQ(std::vector<std::string>(6, out + name), reports.names);
        EXPECT_EQ(3, CountTraced(vs, DAT_PENDINGXFERS, MSG_ENDXFER));
        // Sharing mode 0 asks for sole use, which Windows refuses while another handle to the file
        // is open.
        HANDLE alone =
            CreateFileA((out + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "the file is still held open";
        if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
        const bool bw = r.batch.bits == 1;
        const int width = bw ? 425 : 510, height = bw ? 550 : 660;
        // Only the first page, scanner page 0, is listed: a file that ended up with a later page
        // would not match it.
        Manifest(name, {WriteReference(name + "_ref1" + (bw ? ".pgm" : ".ppm"), 0, width, height, r.batch.bits)},
                 bw ? 50 : 60, r.expect);
    }
}

// The same batches onto a file an earlier scan left under the name: the
// batch's first page replaces it, as a page file of its own would, so a
// one-page scan run again succeeds; a later page is still refused.
TEST_F(ToFiles, ABatchIntoOneFileOfAOnePageFormatReplacesAnEarlierFile) {
    // Rows of one page must succeed on top of the old file, and rows of three still end in -16, so
    // replacing is shown to be for the first page alone.
    const struct {
        const char* name;
        int pages;
        Batch batch;
        Expect expect;
        int32_t result;
    } rows[] = {
        {"again_native_jpeg", 1, {4, 22, 24, true}, {"psnr:38", "-", "422"}, 1},
        {"again_native_g4", 1, {4, 68, 1, true}, {"exact", "bare:g4", "-"}, 1},
        {"again_native_jpeg3", 3, {4, 22, 24, true}, {"psnr:38", "-", "422"}, -16},
        {"again_memory_jpeg", 1, {2, 24, 24, true}, {"psnr:30", "-", "444"}, 1},
        {"again_thread_jpeg", 3, {2, 24, 24, true, 8}, {"psnr:30", "-", "444"}, -16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const bool bw = r.batch.bits == 1;
        std::string body = Page(r.pages, "letter", bw ? 50 : 60, r.batch.bits);
        // Strip transfers need the compression capability and a buffer size in the script; the
        // native rows do without both.
        if (r.batch.mode == 2) body = Compressions("0") + body + "memxfer sizes=5000\n";
        Start(body);
        const std::string name = std::string(r.name) + (r.batch.format == 68 ? ".fax" : ".jpg");
        {
            // The earlier file holds text and no image. Any of it left in the file would show when
            // the checker reads it.
            FILE* f = fopen((out + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputs("an earlier scan", f);
            fclose(f);
        }
        EXPECT_EQ(r.result, Acquire(out + name, r.batch));
        // Also holds for the rows that answer -16: the pages refused by the file are still ended
        // at the source.
        EXPECT_EQ(r.pages, CountTraced(vs, DAT_PENDINGXFERS, MSG_ENDXFER));
        const int width = bw ? 425 : 510, height = bw ? 550 : 660;
        Manifest(name, {WriteReference(name + "_ref1" + (bw ? ".pgm" : ".ppm"), 0, width, height, r.batch.bits)},
                 bw ? 50 : 60, r.expect);
    }
}

// A source that breaks off at any strip of a batch into one shared file, the
// strips saved on page-saving threads: the file holds exactly the pages that
// came whole before the break, each as it was sent.
TEST_F(ToFiles, ASharedFileKeepsThePagesBeforeABreakAtAnyStrip) {
    // Small enough to try each strip in turn: 12 rows taken 4 at a time, as the script's memxfer
    // line sets, make 3 strips a page and 9 a batch.
    const int width = 40, height = 12, stripsPerPage = 3;
    // Runs from 1 to 10. Values 1 to 9 break at that strip, and 10 lies past the last one and
    // stands for the unbroken batch.
    for (int from = 1; from <= 3 * stripsPerPage + 1; ++from) {
        SCOPED_TRACE(from);
        Start(Compressions("0") + "page count=3 width=40 height=12 bpp=8 type=gray\nmemxfer rows=4\n" +
              (from <= 3 * stripsPerPage
                   ? "fault IMAGE/IMAGEMEMXFER/GET from=" + std::to_string(from) + " rc=FAILURE cc=BUMMER\n"
                   : std::string()));
        const std::string name = "break" + std::to_string(from) + ".tif";
        DeleteFileA((out + name).c_str());
        // Counts the pages finished before the break: a break at strip 3 keeps 0 pages, at 4 it
        // keeps (4 - 1) / 3 = 1, at 9 it keeps 2, and 10 gives all 3.
        const int kept = (from - 1) / stripsPerPage;
        EXPECT_EQ(kept == 3 ? 1 : -80, Acquire(out + name, {2, 3, 8, true, 8}));
        // The failed request is itself counted and must be the last: a break at 5 means 5
        // requests, while the unbroken batch makes 9 and not 10.
        EXPECT_EQ(0, CountTraced(vs, DAT_IMAGEMEMXFER, MSG_GET) - std::min(from, 3 * stripsPerPage));
        // With no whole page there must be no file at all, not an empty or partial one, and so
        // nothing to list for the checker.
        if (kept == 0) {
            EXPECT_FALSE(Exists(out + name));
            continue;
        }
        std::vector<std::string> refs;
        for (int p = 0; p < kept; ++p)
            refs.push_back(WriteReference(name + "_ref" + std::to_string(p + 1) + ".pgm", p, width, height, 8));
        Manifest(name, refs, 100, {"exact", "None", "-"});
    }
}

}  // namespace
