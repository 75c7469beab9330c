// Native acquisition against Wine's manager and the virtual scanner.
#include "scanner_support.h"
#include "fileio/fileio.h"
#include "tests/support/bitmap.h"
#include "tests/support/bitfield_model.h"
#include "tests/support/known_gaps.h"
#include "tests/support/pixel_model.h"
#include "tests/support/prompt_watcher.h"
#include "wine_support.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Put at the head of the script by Start, so the tests run with three sources to choose from. The
// batches run on Alpha, which the source-choosing test checks by name; Beta serves as the other
// choice.
const char kIdentities[] =
    "identity name=\"Alpha\" family=\"Family A\" manufacturer=\"Maker A\"\n"
    "identity name=\"Beta\" family=\"Family B\" manufacturer=\"Maker B\"\n"
    "identity name=\"Gamma\" family=\"Family G\" manufacturer=\"Maker G\"\n";
// Start adds one of these three lines after the identities. The current value picks the loop that
// the batch runs: 0 native, 2 memory strips, 1 files. Some tests also tell the roads apart by
// comparing pointers with kNative, so pass these arrays themselves rather than copies of their
// text.
const char kNative[] = "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n";
const char kMemory[] = "cap ICAP_XFERMECH enum UINT16 0,1,2 current=2 default=0\n";
const char kFile[] = "cap ICAP_XFERMECH enum UINT16 0,1,2 current=1 default=0\n";

// What one acquisition did.
struct Pages {
    // One width per callback, so its size is the number of callbacks so far. A callback without a
    // record adds -1 here and nothing to the other lists, so index i means the same page in all of
    // them only when no raw strips came.
    std::vector<int> widths, heights, depths;
    std::vector<std::pair<int32_t, int32_t>> resolutions;  // X and Y of each page
    std::vector<bool> onDisk;
    // Returned to the engine on the page that answerOnPage names, counted from 1 by callbacks and
    // not by scanner pages; on the other pages TakePage answers 1.
    int32_t answer = 1;    // the callback's answer
    int answerOnPage = 0;  // 0: every page
    // Starts true and can only turn false. It stays true when no page with pixels came, so a test
    // that relies on it checks the page count as well.
    bool pixelsMatch = true;
    // Overwritten on each page that has a record, so after the batch it holds the last page's
    // answer.
    int32_t extInfo = 1;  // QueryExtImageInfo inside the callback
    // The scanner whose pixels are expected. Acquire fills it in; a test that calls AcquirePages
    // itself must set it first, since TakePage follows it for any page with pixels.
    VScanClient* vs = nullptr;
    std::vector<uint32_t> masks;  // bit-field pages: the scanner's packed pixels go through the rule
    // With {0, 2, 3} the second callback is compared with the scanner's page 2, because page 1
    // never became a bitmap. Callbacks past the end of the list use their own count.
    std::vector<int> positions;   // the batch position of each callback's page, when pages are skipped
};

// The stored bytes of displayed pixel (x, y) as the scanner's packed value.
uint32_t PixelValueAt(BitmapRecord* page, int x, int y) {
    const int line = page->orientation == 1 ? y : page->height - 1 - y;
    const std::vector<uint8_t> row = model::StoredLine(page, line);
    const int32_t bits = page->bitsPerPixel;
    // StoredLine is empty when the kernel cannot read the line. That and a depth outside the five
    // listed give all ones, which can equal no pixel of 24 bits or fewer, so the comparison in the
    // caller fails rather than passing by chance.
    if (row.empty() || (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) return 0xFFFFFFFF;
    return static_cast<uint32_t>(model::Get(row.data(), static_cast<uint32_t>(x), bits));
}

// The stored value of displayed pixel (x, y) of an 8-bit page.
int PixelAt(BitmapRecord* page, int x, int y) {
    const uint32_t v = PixelValueAt(page, x, y);
    // -1 lies outside 0 to 255, so a line that cannot be read counts as a wrong pixel in the sums
    // below.
    return v == 0xFFFFFFFF ? -1 : static_cast<int>(v);
}

// The page callback that most tests use: it notes the page's geometry, compares its pixels with
// the scanner's, asks for extended information while the page is current, and frees the page. The
// user value is the address of a Pages that must live until the batch returns. The cast of a
// pointer to uint32_t compiles only where pointers have 32 bits.
int32_t VORN_API TakePage(TwainSession* s, BitmapRecord* page, uint32_t user) {
    auto* p = reinterpret_cast<Pages*>(user);
    // Taken before the width is added, so n is this page's index from 0. The same n gives the
    // 1-based page number in the return statement.
    int n = static_cast<int>(p->widths.size());
    const int position = n < static_cast<int>(p->positions.size()) ? p->positions[n] : n;
    // There is nothing to compare or free here, so the callback leaves at once. It returns the
    // answer whatever answerOnPage says.
    if (!page) {  // raw strips
        p->widths.push_back(-1);
        return p->answer;
    }
    p->widths.push_back(page->width);
    p->heights.push_back(page->height);
    p->depths.push_back(page->bitsPerPixel);
    p->resolutions.emplace_back(page->xResolution, page->yResolution);
    p->onDisk.push_back((page->flags & BF_DISK) != 0);
    // On the file road the record carries no pixels, so there is nothing to read or compare; the
    // geometry above is still noted.
    if (page->flags & BF_ALLOCATED) {
        // The comparison uses displayed coordinates, so it holds for pages stored top-down and
        // bottom-up alike. PixelValueAt reads the whole stored line again for each pixel, which is
        // why the test pages are kept small.
        for (int y = 0; y < page->height; ++y)
            for (int x = 0; x < page->width; ++x)
                if (PixelValueAt(page, x, y) !=
                    (p->masks.empty() ? p->vs->Pixel(position, x, y)
                                      : ModelBitFieldPixel(p->vs->Pixel(position, x, y),
                                                           static_cast<uint16_t>(page->bitsPerPixel), p->masks)))
                    p->pixelsMatch = false;
    }
    // One entry is asked for, and TW_EXTIMAGEINFO has room for one. The query has to happen inside
    // the callback: once the batch is over the same call answers -569.
    TW_EXTIMAGEINFO* info = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(TW_EXTIMAGEINFO)));
    info->NumInfos = 1;
    info->Info[0].InfoID = TWEI_PAGENUMBER;
    p->extInfo = QueryExtImageInfo(s, info);
    FreeExtImageInfo(&info);
    // The callback owns the page it is given. Callbacks that pass their page on to TakePage must
    // not free it themselves.
    FreeBitmap(page);
    // With answerOnPage 1 and n 0 the answer goes out on the first callback; the later ones return
    // 1 and the feed goes on.
    return p->answerOnPage == 0 || p->answerOnPage == n + 1 ? p->answer : 1;
}

// Runs the batches against the virtual scanner. A test starts a script, acquires, and then reads
// two things: what the callback noted in its Pages, and which TWAIN triplets the scanner traced.
// Counting the triplets shows whether transfers were ended, reset or never asked for, which the
// returned status alone does not tell.
class AcquireTest : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    // Declared before the session, so it is destroyed after it: members go in reverse order, and
    // the session was started with this window.
    HostWindow host;
    std::unique_ptr<Session> session;

    void Start(const std::string& body, const char* mechanism = kNative) {
        StartOnScript(vs, host, &session, std::string(kIdentities) + mechanism + body);
    }
    // The session is ended first, so the check sees the state after its own closing. State 3 in
    // the TWAIN standard has the manager open and no source open, so a test that leaves a source
    // open fails here.
    void TearDown() override {
        session.reset();
        EXPECT_EQ(3, vs.GetState());
    }
    TwainSession* s() const { return session->get(); }
    // Counts from the trace, which goes on growing over several batches of one script. A test that
    // counts for a second batch calls TraceClear before it.
    int Count(uint16_t dat, uint16_t msg) { return CountTraced(vs, dat, msg); }
    // Passes no record, so the pages can go only to TakePage. Flag 1 shows the source's interface
    // and flag 4 keeps the pages on disk. The fifth and sixth arguments of AcquirePages are the
    // flags and the template's name, null here.
    int32_t Acquire(Pages* pages, uint32_t flags = 0) {
        pages->vs = &vs;
        return AcquirePages(s(), nullptr, 164, TakePage, flags, nullptr, reinterpret_cast<uint32_t>(pages));
    }

    // Three 16x8 8-bit pages with the scanner's pixels, each transfer ended, the source closed.
    void ExpectThreeCheckedPages(const Pages& pages);
};

TEST_F(AcquireTest, EveryPageReachesTheCallbackAndEachTransferIsEnded) {
    Start("page count=3 width=16 height=8 bpp=8\n");
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages));
    ExpectThreeCheckedPages(pages);
}

// Flag 1 shows the interface, so the batch starts only when the script presses scan. The checks
// are the same as without an interface, and the source must also have been closed exactly once.
TEST_F(AcquireTest, WithTheInterfaceShownAScanPressTakesTheWholeBatch) {
    Start("page count=3 width=16 height=8 bpp=8\nui press=scan delay=50\n");
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages, 1));
    ExpectThreeCheckedPages(pages);
    EXPECT_EQ(1, Count(DAT_IDENTITY, MSG_CLOSEDS));
}

// Shared by the batches with and without an interface. Three ends and no reset mean that each page
// was finished by itself and none was left to drop.
void AcquireTest::ExpectThreeCheckedPages(const Pages& pages) {
    EXPECT_EQ((std::vector<int>{16, 16, 16}), pages.widths);
    EXPECT_EQ((std::vector<int>{8, 8, 8}), pages.heights);
    EXPECT_EQ((std::vector<int>{8, 8, 8}), pages.depths);
    EXPECT_TRUE(pages.pixelsMatch);
    EXPECT_EQ((std::vector<bool>{false, false, false}), pages.onDisk);
    EXPECT_EQ(1, pages.extInfo);
    EXPECT_EQ(3, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(0, Count(DAT_PENDINGXFERS, MSG_RESET));
    EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_DISABLEDS));
    EXPECT_EQ(3, vs.GetState());
    // After the batch no page is current, so the query is refused with the sequence error -569
    // even though the session is still open.
    TW_EXTIMAGEINFO info = {1, {}};
    EXPECT_EQ(-569, QueryExtImageInfo(s(), &info));
}

TEST_F(AcquireTest, BitFieldPagesWithLargeHeadersKeepEveryPixel) {
    // The masks inside a 108- or 124-byte header, alone or repeated after it.
    const struct {
        // Two header sizes, masks inside the header or repeated after it, and four mask sets make
        // 16 batches. The odd width matters at 16 bits: 21 pixels take 42 bytes and a DIB row is
        // padded to 44, so a wrong row length or a pixel start moved by the masks shows up as
        // wrong pixels.
        int bits;
        std::vector<uint32_t> masks;
        const char* text;
    } sets[] = {{16, {0xF800, 0x7E0, 0x1F}, "0xf800,0x7e0,0x1f"},
                {16, {0x7C00, 0x3E0, 0x1F}, "0x7c00,0x3e0,0x1f"},
                {32, {0x3FF00000, 0xFFC00, 0x3FF}, "0x3ff00000,0xffc00,0x3ff"},
                {32, {0xFF0000, 0xFF00, 0xFF}, "0xff0000,0xff00,0xff"}};
    for (int header : {108, 124})
        for (bool after : {false, true})
            for (const auto& set : sets) {
                const std::string page =
                    "page width=21 height=6 bpp=" + std::to_string(set.bits) + " header=" + std::to_string(header) +
                    " compression=bitfields masks=" + set.text + (after ? " masksafter" : "") + "\n";
                SCOPED_TRACE(page);
                Start(page);
                Pages pages;
                // Must be set before the batch: with masks present TakePage sends the scanner's
                // packed value through ModelBitFieldPixel, and without them it compares the raw
                // value.
                pages.masks = set.masks;
                EXPECT_EQ(1, Acquire(&pages));
                EXPECT_EQ((std::vector<int>{21}), pages.widths);
                EXPECT_EQ((std::vector<int>{set.bits}), pages.depths);
                EXPECT_TRUE(pages.pixelsMatch);
                session.reset();
            }
}

TEST_F(AcquireTest, CallbackAnswersStopOrEndTheFeed) {
    // Stop feeding on the first of three: one page, its transfer ended, the rest dropped.
    Start("page count=3 width=16 height=8 bpp=8\n");
    Pages stop;
    // The answer that stops the feeder. The first page gets its own end, one reset drops the two
    // others, and the single image information request shows that the second page was never begun.
    stop.answer = -587;
    EXPECT_EQ(-587, Acquire(&stop));
    EXPECT_EQ(1u, stop.widths.size());
    EXPECT_EQ(1, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(1, Count(DAT_PENDINGXFERS, MSG_RESET));
    EXPECT_EQ(1, Count(DAT_IMAGEINFO, MSG_GET));
    EXPECT_EQ(3, vs.GetState());

    // Another answer ends the callbacks; the other pages are still taken and ended.
    vs.TraceClear();
    Pages five;
    // Unlike the stop, 5 ends only the callbacks. All three pages are still transferred and ended,
    // so three transfers stand against one noted width, and the 5 comes back as the result.
    five.answer = 5;
    EXPECT_EQ(5, Acquire(&five));
    EXPECT_EQ(1u, five.widths.size());
    EXPECT_EQ(3, Count(DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(3, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(3, vs.GetState());
}

TEST_F(AcquireTest, APageThatCannotBeABitmapIsSkippedAndItsCodeEndsTheBatch) {
    // The second page is cut short, so no bitmap can be made of it. The last page has another
    // depth, which shows that the batch also takes a different geometry after the bad page.
    const char kBatch[] =
        "page width=16 height=8 bpp=8\npage width=18 height=8 bpp=8 truncate=40\n"
        "page width=20 height=8 bpp=8\npage width=22 height=8 bpp=24\n";
    // The pages after the bad one still reach the callback; the result is the bad page's code.
    Start(kBatch);
    Pages pages;
    pages.positions = {0, 2, 3};
    EXPECT_EQ(-13, Acquire(&pages));
    EXPECT_EQ((std::vector<int>{16, 20, 22}), pages.widths);
    EXPECT_TRUE(pages.pixelsMatch);
    // Four transfers and four ends against three callbacks: the page that could not be used is
    // ended like the others, so the source can move on to the next.
    EXPECT_EQ(4, Count(DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(4, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(0, Count(DAT_PENDINGXFERS, MSG_RESET));
    EXPECT_EQ(3, vs.GetState());

    // A callback's own answer before the bad page stays the result.
    vs.TraceClear();
    Pages five;
    five.answer = 5;
    // The 5 is given before the bad page is reached, so the later -13 does not replace it. In the
    // next batch the order is the other way round, and there the -13 stays.
    five.answerOnPage = 1;
    EXPECT_EQ(5, Acquire(&five));
    EXPECT_EQ((std::vector<int>{16}), five.widths);
    EXPECT_EQ(4, Count(DAT_PENDINGXFERS, MSG_ENDXFER));

    // After the bad page a callback's other answer still ends the callbacks, and
    // the first failure is the result.
    Start("page width=16 height=8 bpp=8 truncate=8\npage width=18 height=8 bpp=8\npage width=20 height=8 bpp=8\n");
    Pages after;
    after.answer = 5;
    // Counts callbacks: the scanner's first page is the bad one, so the first callback shows its
    // page 1, and that is where 5 is answered. The third page is then taken and ended without a
    // callback.
    after.answerOnPage = 1;
    after.positions = {1};
    EXPECT_EQ(-13, Acquire(&after));
    EXPECT_EQ((std::vector<int>{18}), after.widths);
    EXPECT_EQ(3, Count(DAT_PENDINGXFERS, MSG_ENDXFER));

    // Without a callback the batch answers the bad page's code too.
    Start(kBatch);
    // Zeroed, so that the flags tell afterwards whether a bitmap was handed out. Although good
    // pages follow the bad one, the failed batch leaves no bitmap in the record for the caller to
    // free.
    BitmapRecord last = {};
    EXPECT_EQ(-13, AcquirePages(s(), &last, 164, nullptr, 0, nullptr, 0));
    EXPECT_FALSE(last.flags & BF_ALLOCATED);
    EXPECT_EQ(4, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
}

TEST_F(AcquireTest, StopFeedPagesIsReportedOnTheNativeAndMemoryRoadsOnly) {
    // The native and memory loops end with the stop in hand; the file loop ends with success.
    struct Row {
        const char* mechanism;
        // The three loops do the same work, one page and one reset, and differ only in the result.
        // A host that stops a file transfer therefore cannot tell it from a finished batch by the
        // status.
        int32_t result;
    } rows[] = {{kNative, -587}, {kMemory, -587}, {kFile, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mechanism);
        Start("page count=3 width=16 height=8 bpp=8\n", r.mechanism);
        Pages stop;
        stop.answer = -587;
        EXPECT_EQ(r.result, Acquire(&stop));
        EXPECT_EQ(1u, stop.widths.size());
        EXPECT_EQ(1, Count(DAT_PENDINGXFERS, MSG_RESET));
        EXPECT_EQ(3, vs.GetState());
    }
}

TEST_F(AcquireTest, WithoutACallbackTheLastPageIsReturned) {
    Start("page width=16 height=8 bpp=8\npage width=20 height=6 bpp=8\npage width=24 height=4 bpp=8\n");
    // With a record and no callback each new page takes the place of the one before. The three
    // pages differ in size, so 24 by 4 can only be the last, which is page 2 in the scanner's
    // count from 0. The caller owns the result and frees it.
    BitmapRecord last = {};
    ASSERT_EQ(1, AcquirePages(s(), &last, 164, nullptr, 0, nullptr, 0));
    EXPECT_EQ(164u, last.structSize);
    EXPECT_EQ(24, last.width);
    EXPECT_EQ(4, last.height);
    EXPECT_TRUE(last.flags & BF_ALLOCATED);
    EXPECT_EQ(static_cast<int>(vs.Pixel(2, 5, 1)), PixelAt(&last, 5, 1));
    FreeBitmap(&last);
}

TEST_F(AcquireTest, RefusalsEndThePendingTransfersAndReportTheirCondition) {
    // A failed transfer was never begun, so only page 1 is ended. After a cancel or an unknown
    // code the transfer of page 2 still has to be closed, which makes two ends. In each case one
    // reset drops what is left.
    const struct {
        const char* fault;
        int32_t status;
        int endxfer;
        int reset;
    } rows[] = {
        {"rc=FAILURE cc=PAPERJAM", -583, 1, 1},
        {"rc=CANCEL", -563, 2, 1},
        {"rc=42", 0, 2, 1},  // neither page nor refusal: ended instead of asked again for ever
    };
    for (const auto& r : rows) {
        session.reset();
        Start(std::string("page count=3 width=8 height=2 bpp=8\nfault IMAGE/IMAGENATIVEXFER/GET page=2 ") + r.fault +
              "\n");
        Pages pages;
        EXPECT_EQ(r.status, Acquire(&pages)) << r.fault;
        EXPECT_EQ(1u, pages.widths.size()) << r.fault;
        EXPECT_EQ(r.endxfer, Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << r.fault;
        EXPECT_EQ(r.reset, Count(DAT_PENDINGXFERS, MSG_RESET)) << r.fault;
        EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_DISABLEDS)) << r.fault;
        EXPECT_EQ(3, vs.GetState()) << r.fault;
    }
}

// Every way out of a batch (a refused or cancelled strip or file, an odd return code,
// a stop with pages left) ends the transfers before the source is disabled, asks the
// condition right after the failing triplet, and leaves a source the next batch can use.
TEST_F(AcquireTest, EveryRoadEndsItsTransfersBeforeTheSourceIsDisabled) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // With 0 as its number GetTempFileNameA also creates the file, so the name is taken and stays
    // valid for each row of the table. Only the file rows make use of it.
    GetTempFileNameA(dir, "VRD", 0, name);
    const struct {
        const char* mechanism;
        const char* fault;
        int32_t answer;
        int32_t status;
    } rows[] = {
        {kMemory, "IMAGE/IMAGEMEMXFER/GET page=2 call=2 rc=FAILURE cc=PAPERJAM", 1, -583},  // state 7
        {kMemory, "IMAGE/IMAGEMEMXFER/GET page=2 call=1 rc=FAILURE cc=PAPERJAM", 1, -583},  // state 6
        {kMemory, "IMAGE/IMAGEMEMXFER/GET page=2 call=2 rc=CANCEL", 1, -563},
        {kMemory, "IMAGE/IMAGEMEMXFER/GET page=2 call=2 rc=42", 1, 0},
        {kMemory, "IMAGE/IMAGEINFO/GET page=2 call=1 rc=FAILURE cc=PAPERJAM", 1, -583},
        {kMemory, "DAT_NULL/NULL/NULL", -587, -587},
        {kFile, "IMAGE/IMAGEFILEXFER/GET page=2 call=1 rc=FAILURE cc=PAPERJAM", 1, -583},
        {kFile, "IMAGE/IMAGEFILEXFER/GET page=2 call=1 rc=CANCEL", 1, -563},
        {kFile, "IMAGE/IMAGEFILEXFER/GET page=2 call=1 rc=SUCCESS", 1, 0},  // no file came: not a success
        {kFile, "DAT_NULL/NULL/NULL", -587, 1},
        {kNative, "IMAGE/IMAGEINFO/GET page=2 call=1 rc=FAILURE cc=PAPERJAM", 1, -583},
        {kNative, "DAT_NULL/NULL/NULL", -587, -587},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.mechanism) + r.fault);
        session.reset();
        // The DAT_NULL rows inject no fault: their text is a label, and the callback's -587 is
        // what ends the batch. The other rows answer 1 and rely on the fault on page 2.
        std::string fault = strncmp(r.fault, "DAT_NULL", 8) == 0 ? "" : std::string("fault ") + r.fault + "\n";
        Start("page count=3 width=10 height=7 bpp=8\nmemxfer rows=3 preferred=4096\n" + fault, r.mechanism);
        strcpy(s()->FileTransferName, name);
        s()->FileTransferFormat = TWFF_BMP;
        Pages pages;
        pages.answer = r.answer;
        EXPECT_EQ(r.status, Acquire(&pages));
        // Holds for both kinds of row: a fault on page 2 lets one page through, and a stop on page
        // 1 allows no second.
        EXPECT_EQ(1u, pages.widths.size());
        VScanTraceEntry e = {};
        bool disabled = false;
        for (int i = 0; i < vs.TraceCount(); ++i) {
            ASSERT_EQ(1, vs.TraceGet(i, &e));
            if (e.DAT == DAT_USERINTERFACE && e.MSG == MSG_DISABLEDS) {
                disabled = true;
                // State 5 is enabled with no transfer pending. Had a transfer still been open the
                // state would be 6 or 7, so this line proves that the ends and the reset came
                // before the disable.
                EXPECT_EQ(5, e.StateBefore);
                EXPECT_EQ(TWRC_SUCCESS, e.ReturnCode);
            }
            // The condition code belongs to the last failing triplet, so any call in between could
            // lose it. A failure must therefore be followed directly by the status request.
            // Failures of the pending-transfer calls and of the status request itself are left out
            // of the rule.
            if (e.ReturnCode == TWRC_FAILURE && e.DAT != DAT_PENDINGXFERS && e.DAT != DAT_STATUS) {
                VScanTraceEntry next = {};
                ASSERT_EQ(1, vs.TraceGet(i + 1, &next));
                EXPECT_EQ(DAT_STATUS, next.DAT) << "after DAT " << e.DAT;
            }
        }
        EXPECT_TRUE(disabled);
        EXPECT_EQ(3, vs.GetState());
        // The fault fired once: the next batch takes every page.
        Pages again;
        EXPECT_EQ(1, Acquire(&again));
        EXPECT_EQ(3u, again.widths.size());
        EXPECT_EQ(3, vs.GetState());
    }
    DeleteFileA(name);
}

// Mechanism 3 belongs to none of the loops. The batch answers 1 without a page, and the single
// reset drops the two pages the source had ready.
TEST_F(AcquireTest, AnUnknownMechanismTransfersNothingAndLeavesTheSourceReusable) {
    Start("page count=2 width=8 height=2 bpp=8\n", "cap ICAP_XFERMECH enum UINT16 0,1,2,3 current=3 default=0\n");
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages));
    EXPECT_TRUE(pages.widths.empty());
    EXPECT_EQ(0, Count(DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_EQ(1, Count(DAT_PENDINGXFERS, MSG_RESET));
    EXPECT_EQ(3, vs.GetState());
}

// A source that cannot run without its interface shows it anyway and says so: it is enabled.
TEST_F(AcquireTest, ASourceThatShowsItsInterfaceAnywayIsEnabled) {
    // The flags ask for no interface, yet the pages come only after the scripted press. If the
    // source's notice that it shows its interface were taken as a refusal, the batch would end
    // without pages.
    Start("page count=3 width=16 height=8 bpp=8\nui always press=scan delay=50\n");
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages, 0));
    ExpectThreeCheckedPages(pages);
}

TEST_F(AcquireTest, TwoSessionsOnOneThreadAcquireInTurn) {
    Start("page count=2 width=16 height=8 bpp=8\n");
    // A second session on the same thread with the same host window. It picks its source by
    // itself, because Start does that only for the fixture's session.
    std::unique_ptr<Session> other(new Session(host.get(), "second"));
    ASSERT_EQ(1, other->rc());
    SourceChoice alpha = {8, "Alpha"};
    ASSERT_EQ(1, ChooseSource(other->get(), &alpha));
    Pages first, second, again, third;
    // This batch calls AcquirePages directly, so the scanner has to be set by hand.
    second.vs = &vs;
    EXPECT_EQ(1, Acquire(&first));
    EXPECT_EQ(1, AcquirePages(other->get(), nullptr, 164, TakePage, 0, nullptr, reinterpret_cast<uint32_t>(&second)));
    EXPECT_EQ(1, Acquire(&again));
    for (const Pages* p : {&first, &second, &again}) {
        EXPECT_EQ(2u, p->widths.size());
        EXPECT_TRUE(p->pixelsMatch);
    }
    // Ending one session leaves the other acquiring.
    other.reset();
    EXPECT_EQ(1, Acquire(&third));
    EXPECT_EQ(2u, third.widths.size());
    EXPECT_TRUE(third.pixelsMatch);
}

TEST_F(AcquireTest, ClosingTheInterfaceWithoutScanningIsAGeneralFailure) {
    Start("page width=8 height=2 bpp=8\nui press=close delay=50\n");
    Pages pages;
    // The user closed the interface, so there is neither a page nor a refusal from the source to
    // report; the result is 0. The source still has to be disabled and closed once.
    EXPECT_EQ(0, Acquire(&pages, 1));
    EXPECT_TRUE(pages.widths.empty());
    EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_DISABLEDS));
    EXPECT_EQ(1, Count(DAT_IDENTITY, MSG_CLOSEDS));
}

TEST_F(AcquireTest, ArgumentsAndTheNegotiationBracket) {
    Start("page width=8 height=2 bpp=8\n");
    BitmapRecord record = {};
    // A marker value: a record size of 100 is refused with -789, and 77 must still be there, so
    // the record is not written before its size is checked.
    record.width = 77;
    EXPECT_EQ(-13, AcquirePages(s(), nullptr, 164, nullptr, 0, nullptr, 0));
    EXPECT_EQ(-789, AcquirePages(s(), &record, 100, nullptr, 0, nullptr, 0));
    EXPECT_EQ(77, record.width);
    EXPECT_EQ(-13, AcquirePages(nullptr, &record, 164, nullptr, 0, nullptr, 0));
    // Opens the source and leaves it open. The trace is cleared afterwards, so the count of 0
    // opens at the end proves that the second batch used this source rather than opening one.
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    vs.TraceClear();
    Pages pages;
    // Refused inside the negotiation before any page came, so the same Pages can be used again
    // below and must end with one page.
    EXPECT_EQ(-570, Acquire(&pages));
    EXPECT_EQ(1, EndCapNegotiation(s()));
    // The open source is reused and closed at the end.
    EXPECT_EQ(1, Acquire(&pages));
    EXPECT_EQ(1u, pages.widths.size());
    EXPECT_EQ(0, Count(DAT_IDENTITY, MSG_OPENDS));
}

// The loops that the engine's other entry points would start from inside a
// page callback, and what each answered.
struct NestedLoops {
    // The outer batch's pages go here. Those of a nested loop would go to inner, which has to stay
    // empty.
    Pages pages;
    Pages inner;
    std::string folder;
    // Four answers per page, in the order of the calls, so a batch of three pages leaves 12.
    std::vector<int32_t> answers;
};

int32_t VORN_API StartLoopsFromThePage(TwainSession* s, BitmapRecord* page, uint32_t user) {
    auto* n = reinterpret_cast<NestedLoops*>(user);
    // Set although the nested loop is expected to be refused: if it ran after all, TakePage would
    // need a scanner to compare with, and the test should fail by its checks and not crash.
    n->inner.vs = n->pages.vs;
    n->answers.push_back(AcquirePages(s, nullptr, 164, TakePage, 0, nullptr, reinterpret_cast<uint32_t>(&n->inner)));
    n->answers.push_back(RunTemplateDialog(s, (n->folder + "nested.tpl").c_str(), nullptr, nullptr, 0));
    n->answers.push_back(FastAcquireToFiles(s, (n->folder + "nested.tif").c_str(), 0, 4, 3, 8, 0, 0, 1, nullptr, 0));
    FastConfigRecord config = {28, 4, 3, 0xFFFFFFFFu, 0xFFFFFFFFu, 8, 0};
    FastConfigRecord* results = nullptr;
    uint32_t count = 0;
    FastConfigRecord best = {};
    n->answers.push_back(
        FindFastestConfig(s, n->folder.c_str(), 0, 8, 1, &config, 1, &results, &count, &best, 28, nullptr, 0));
    // The search hands out its list through the pointer, so the list is released only when there
    // is one.
    if (results) FreeScanConfigList(s, &results, 28);
    // Treats the page as an ordinary callback does, freeing it and answering 1, so the outer batch
    // goes on after the refusals.
    return TakePage(s, page, reinterpret_cast<uint32_t>(&n->pages));
}

// A loop started from a page callback is refused: it would enable the running
// source again and close it, and the batch's later pages would find no callback.
TEST_F(AcquireTest, ALoopFromInsideAPageCallbackIsRefused) {
    for (const char* mechanism : {kNative, kMemory, kFile}) {
        SCOPED_TRACE(mechanism);
        Start("page count=3 width=16 height=8 bpp=8\n", mechanism);
        // Presses OK to All on the first prompt and OK on later ones. The configuration search may
        // ask the user something; without the watcher a search that was not refused would wait for
        // ever.
        PromptWatcher watcher({1000});
        NestedLoops n;
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        n.folder = dir;
        n.pages.vs = &vs;
        EXPECT_EQ(1,
                  AcquirePages(s(), nullptr, 164, StartLoopsFromThePage, 0, nullptr, reinterpret_cast<uint32_t>(&n)));
        EXPECT_EQ(std::vector<int32_t>(12, VS_TWAIN_INVALID_STATE), n.answers);
        EXPECT_EQ(3u, n.pages.widths.size());
        EXPECT_TRUE(n.pages.pixelsMatch);
        EXPECT_TRUE(n.inner.widths.empty());
        // One enable and one close for the whole batch: a nested loop that got as far as the
        // source would show up as a second one. The missing template file shows in the same way
        // that the dialog wrote nothing.
        EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_ENABLEDS));
        EXPECT_EQ(3, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
        EXPECT_EQ(1, Count(DAT_IDENTITY, MSG_CLOSEDS));
        EXPECT_EQ(3, vs.GetState());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((n.folder + "nested.tpl").c_str()));
    }
}

TEST_F(AcquireTest, PagesOnDiskAreCopiesInDiskStorage) {
    Start("page count=2 width=16 height=8 bpp=8\n");
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages, 4));
    EXPECT_EQ(2u, pages.widths.size());
    // Taken from the flags inside the callback. The pixels were read there too, through the
    // kernel's line access, so the disk copies are checked and not just marked.
    EXPECT_EQ((std::vector<bool>{true, true}), pages.onDisk);
    EXPECT_TRUE(pages.pixelsMatch);
}

TEST_F(AcquireTest, MemoryStripsBecomePagesInTheBitmapsOrder) {
    // The row counts do not divide evenly: 7 rows in strips of 3 come as 3, 3 and 1, and in strips
    // of 2 as 2, 2, 2 and 1. The last layout also changes width and depth between its pages, so
    // nothing of the first page's geometry may be carried over.
    const char* layouts[] = {
        "page count=2 width=10 height=7 bpp=24\nmemxfer rows=3 preferred=4096\n",
        "page count=2 width=10 height=7 bpp=24\nmemxfer planar rows=3 preferred=4096\n",
        "page width=13 height=7 bpp=1\npage width=16 height=5 bpp=8 type=gray\nmemxfer rows=2 preferred=4096\n",
    };
    for (const char* layout : layouts) {
        session.reset();
        Start(layout, kMemory);
        Pages pages;
        EXPECT_EQ(1, Acquire(&pages)) << layout;
        EXPECT_EQ(2u, pages.widths.size()) << layout;
        EXPECT_TRUE(pages.pixelsMatch) << layout;
        EXPECT_EQ(2, Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << layout;
        EXPECT_EQ(2, Count(DAT_IMAGEINFO, MSG_GET)) << layout;
        EXPECT_EQ(3, vs.GetState());
    }
}

// Pages kept on disk (flag 4) from memory strips: the session bitmap that
// takes the strips is in disk storage, and every layout's rows land there as
// in memory, compressed strips too.
TEST_F(AcquireTest, MemoryStripsBecomePagesOnDisk) {
    const char* layouts[] = {
        "page count=2 width=10 height=7 bpp=24\nmemxfer rows=3 preferred=4096\n",
        "page count=2 width=10 height=7 bpp=24\nmemxfer planar rows=3 preferred=4096\n",
        "page width=13 height=7 bpp=1\npage width=16 height=5 bpp=8 type=gray\nmemxfer rows=2 preferred=4096\n",
        "cap ICAP_COMPRESSION enum UINT16 0,1 current=1\npage count=2 width=40 height=9 bpp=8 pattern=blocks\n"
        "memxfer rows=4\n",
    };
    for (const char* layout : layouts) {
        session.reset();
        Start(layout, kMemory);
        Pages pages;
        EXPECT_EQ(1, Acquire(&pages, 4)) << layout;
        EXPECT_EQ((std::vector<bool>{true, true}), pages.onDisk) << layout;
        EXPECT_TRUE(pages.pixelsMatch) << layout;
        EXPECT_EQ(2, Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << layout;
    }
}

// A page's resolution reaches its bitmap on every road: native pages through
// the DIB's pixels per metre ((dpi x 10000 + 127) / 254 there, (ppm x 254 +
// 5000) / 10000 back), memory pages as the whole part of the image
// information's TW_FIX32, whether its strips are plain or decoded.
TEST_F(AcquireTest, EveryRoadGivesThePageTheSourcesResolution) {
    // Checked by hand at 301 dpi: (3010000 + 127) / 254 gives 11850 pixels per metre, and (11850 x
    // 254 + 5000) / 10000 gives 301 again. At 1 dpi it is 39, and 14906 / 10000 gives 1. Both
    // divisions drop the remainder.
    const struct {
        const char* mechanism;
        const char* body;
    } roads[] = {
        {kNative, "page count=2 width=19 height=5 bpp=24 res=%d\n"},
        {kNative, "page count=2 width=19 height=5 bpp=1 res=%d\n"},
        {kMemory, "page count=2 width=19 height=5 bpp=8 type=gray res=%d\nmemxfer rows=2 preferred=4096\n"},
        {kMemory,
         "cap ICAP_COMPRESSION enum UINT16 0,1 current=1\npage count=2 width=40 height=9 bpp=8 pattern=blocks "
         "res=%d\nmemxfer rows=4\n"},
    };
    for (const auto& road : roads)
        for (int dpi : {1, 72, 237, 301, 1200, 9600}) {
            char body[300];
            // The body serves as the format string, so each entry of the table must hold exactly
            // one %d and no other percent sign.
            snprintf(body, sizeof body, road.body, dpi);
            SCOPED_TRACE(std::string(body) + (road.mechanism == kNative ? "native" : "memory"));
            session.reset();
            Start(body, road.mechanism);
            Pages pages;
            EXPECT_EQ(1, Acquire(&pages));
            EXPECT_TRUE(pages.pixelsMatch);
            EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>(2, {dpi, dpi})), pages.resolutions);
        }
}

TEST_F(AcquireTest, CompressedStripsAreDecodedIntoThePages) {
    // Nine rows in strips of 4 make a short last strip of one row. The block pattern and the pixel
    // comparison together show that the strips were decoded and not just copied.
    Start(
        "cap ICAP_COMPRESSION enum UINT16 0,1 current=1\npage count=2 width=40 height=9 bpp=8 pattern=blocks\n"
        "memxfer rows=4\n",
        kMemory);
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages));
    EXPECT_EQ((std::vector<int>{40, 40}), pages.widths);
    EXPECT_TRUE(pages.pixelsMatch);
    EXPECT_EQ(2, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    EXPECT_EQ(0, Count(DAT_PENDINGXFERS, MSG_RESET));
}

TEST_F(AcquireTest, RawStripsAreAppendedToOneFile) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "VRW", 0, name);
    // GetTempFileNameA has just created the file. Strips are appended, so the name is kept and the
    // file removed, and the size below counts this batch alone.
    DeleteFileA(name);
    Start("page count=2 width=10 height=4 bpp=8\nmemxfer rows=3 preferred=4096\n", kMemory);
    // Sends the strips to the file instead of into a bitmap, so the callback gets a null record
    // for each page. The name is read from the current settings and has to be in place before the
    // batch.
    s()->RawToFile = 1;
    strcpy(s()->CurrentSettings->FileName, name);
    Pages pages;
    EXPECT_EQ(1, Acquire(&pages));
    EXPECT_EQ(2u, pages.widths.size());  // a null record each
    // Opened without sharing, which fails while another handle to the file is open. Success thus
    // also shows that the batch closed it.
    HANDLE f = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    EXPECT_EQ(2u * 4 * 10, GetFileSize(f, nullptr));  // two pages of four 10-byte rows
    CloseHandle(f);
    // Removed before the second batch, which appends too: otherwise the file would hold 160 bytes
    // rather than 80.
    DeleteFileA(name);

    // Without a callback there is no page to return: the strips in the file are the result.
    BitmapRecord record = {};
    EXPECT_EQ(1, AcquirePages(s(), &record, 164, nullptr, 0, nullptr, 0));
    EXPECT_FALSE(record.flags & BF_ALLOCATED);
    f = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    EXPECT_EQ(2u * 4 * 10, GetFileSize(f, nullptr));
    CloseHandle(f);
    DeleteFileA(name);
}

TEST_F(AcquireTest, TheSourceWritesFileTransfersItself) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "VFX", 0, name);
    DeleteFileA(name);
    // On this road the source writes the file itself under the name and format set below. The
    // callback sees a record without pixels and cannot ask for extended information, which is why
    // -569 is expected.
    Start("page count=2 width=9 height=3 bpp=8\n", kFile);
    strcpy(s()->FileTransferName, name);
    s()->FileTransferFormat = TWFF_BMP;
    Pages pages;
    pages.answer = 7;  // ignored on this road
    EXPECT_EQ(1, Acquire(&pages));
    EXPECT_EQ(2u, pages.widths.size());
    EXPECT_EQ(0, pages.widths[0]);  // a record with only its size
    EXPECT_EQ(-569, pages.extInfo);
    EXPECT_EQ(2, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    HANDLE f = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    char magic[2] = {};
    DWORD got = 0;
    ReadFile(f, magic, 2, &got, nullptr);
    CloseHandle(f);
    // The first two bytes of a BMP file, so the source wrote the format that was asked for.
    EXPECT_EQ(0, memcmp(magic, "BM", 2));
    DeleteFileA(name);
}

// The pages of a multi-page TIFF, each loaded as stored.
std::vector<TestBitmap*> LoadPages(const std::string& name, int32_t* count) {
    // The count comes from the file's information, or is -1 when that cannot be read, and then the
    // loop loads nothing. Loading stops at the first page that fails, so callers compare the
    // list's size with the count before they index it. The caller deletes the bitmaps.
    std::vector<TestBitmap*> pages;
    FileInfoRecord info = {};
    info.structSize = sizeof info;
    *count = GetFileInformation(name.c_str(), &info, sizeof info, 0, nullptr) == 1 ? info.pageCount : -1;
    for (int32_t p = 1; p <= *count; ++p) {
        LoadOptions options;
        InitLoadOptions(&options, 44);
        // Pages of a file are counted from 1, unlike the scanner's pages, which are counted from
        // 0.
        options.pageNumber = p;
        auto* b = new TestBitmap;
        if (LoadBitmapFile(name.c_str(), b->get(), 164, 0, 1, &options, nullptr) != 1) {
            delete b;
            break;
        }
        pages.push_back(b);
    }
    return pages;
}

TEST_F(AcquireTest, FileTransfersAreCollectedIntoOneMultiPageTiff) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string name = std::string(dir) + "vorn-collected.tif";
    // An old file of that name goes first unless the pages are to be added to it.
    FILE* old = fopen(name.c_str(), "wb");
    ASSERT_NE(nullptr, old);
    fputs("not a TIFF", old);
    fclose(old);
    // The order matters, as the file is not removed between the rounds. The first replaces the
    // text file and leaves 3 pages; the second keeps those and adds 3, which makes 6.
    for (uint32_t keep : {0u, 1u}) {
        SCOPED_TRACE(keep ? "kept" : "replaced");
        Start("page count=3 width=9 height=5 bpp=8 type=gray\n", kFile);
        strcpy(s()->FileTransferName, name.c_str());
        // The multi-page format together with AppendPages switches the collecting on: the source
        // writes each page to a temporary file, and the engine adds it to the named TIFF.
        s()->FileTransferFormat = TWFF_TIFFMULTI;
        s()->AppendPages = 1;
        s()->KeepFile = keep;
        Pages pages;
        EXPECT_EQ(1, Acquire(&pages));
        EXPECT_EQ(3u, pages.widths.size());
        EXPECT_EQ(3, vs.GetState());
        // The source was told once to write BMP into the temporary file, which is gone now.
        EXPECT_EQ(1, Count(DAT_SETUPFILEXFER, MSG_SET));
        EXPECT_NE(0, s()->TempFileName[0]);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(s()->TempFileName));
        int32_t count = 0;
        std::vector<TestBitmap*> collected = LoadPages(name, &count);
        EXPECT_EQ(keep ? 6 : 3, count);
        ASSERT_EQ(size_t(count), collected.size());
        for (int32_t p = 0; p < count; ++p) {
            BitmapRecord* b = collected[size_t(p)]->get();
            EXPECT_EQ(9, b->width);
            EXPECT_EQ(8, b->bitsPerPixel);
            int wrong = 0;
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x) wrong += PixelAt(b, x, y) != int(vs.Pixel(p % 3, x, y));
            EXPECT_EQ(0, wrong) << "page " << p;
            delete collected[size_t(p)];
        }
        session.reset();
    }
    DeleteFileA(name.c_str());
}

// A page that cannot be added to the collected file ends the transfers with
// the failure: no page is lost with success.
TEST_F(AcquireTest, APageThatCannotBeCollectedIsAFailure) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // The folder does not exist, so the collected file cannot be created, while the source can
    // still write its temporary file.
    const std::string name = std::string(dir) + "vorn-no-such-folder\\collected.tif";
    Start("page count=3 width=9 height=5 bpp=8 type=gray\n", kFile);
    strcpy(s()->FileTransferName, name.c_str());
    s()->FileTransferFormat = TWFF_TIFFMULTI;
    s()->AppendPages = 1;
    Pages pages;
    const int32_t rc = Acquire(&pages);
    // Which failure is reported is left open; it only must not be success. The empty list shows
    // that the callback comes after the page has been added, so a host is never told of a page
    // that was not collected.
    EXPECT_NE(1, rc);
    EXPECT_TRUE(pages.widths.empty());
    EXPECT_EQ(3, vs.GetState());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(s()->TempFileName));
}

// A page callback that applies other settings (for the next scan) while the
// pages are collected: the batch keeps adding its pages to the file it began with.
struct Reapply {
    uint32_t format, append;
    // Counts the callbacks, and so shows whether the batch went on after the settings were
    // applied.
    int pages = 0;
    int32_t applied = 0;
};

int32_t VORN_API ReapplyOnFirstPage(TwainSession* s, BitmapRecord*, uint32_t user) {
    auto* r = reinterpret_cast<Reapply*>(user);
    // Counted before the comparison, so the settings are applied on the first page only, while two
    // pages are still to come.
    if (++r->pages == 1) {
        // Starts from the settings in force, so only the format and the append flag change. The
        // sizes of the structure and of its three parts are filled in for the call.
        ScanSettings next = *s->CurrentSettings;
        next.StructSize = SCAN_SETTINGS_SIZE;
        next.ImagePartSize = SCAN_SETTINGS_PART1_SIZE;
        next.TransferPartSize = SCAN_SETTINGS_PART2_SIZE;
        next.ColourPartSize = SCAN_SETTINGS_PART3_SIZE;
        next.ImageFileFormat = r->format;
        next.AppendPages = r->append;
        r->applied = ApplyScanSettings(s, &next, V_VTWAIN_PROPERTIES_SET, nullptr, 0);
    }
    return 1;
}

TEST_F(AcquireTest, SettingsAppliedFromAPageCallbackDoNotEndTheCollection) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string name = std::string(dir) + "vorn-reapplied.tif";
    // The first row changes the format alone, the second the append flag alone, the third both:
    // the two values that switch collecting on. A batch that looked them up again for each page
    // would stop collecting after the first.
    const struct { uint32_t format, append; } rows[] = {{TWFF_BMP, 1}, {TWFF_TIFFMULTI, 0}, {TWFF_TIFF, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.format) + " append " + std::to_string(r.append));
        DeleteFileA(name.c_str());
        Start("page count=3 width=9 height=5 bpp=8 type=gray\n", kFile);
        strcpy(s()->FileTransferName, name.c_str());
        s()->FileTransferFormat = TWFF_TIFFMULTI;
        s()->AppendPages = 1;
        Reapply reapply{r.format, r.append};
        EXPECT_EQ(
            1, AcquirePages(s(), nullptr, 164, ReapplyOnFirstPage, 0, nullptr, reinterpret_cast<uint32_t>(&reapply)));
        EXPECT_EQ(1, reapply.applied);
        EXPECT_EQ(3, reapply.pages);
        EXPECT_EQ(3, vs.GetState());
        // What the callback applied is the session's from now on.
        EXPECT_EQ(r.format, s()->FileTransferFormat);
        EXPECT_EQ(r.append, s()->AppendPages);
        int32_t count = 0;
        std::vector<TestBitmap*> collected = LoadPages(name, &count);
        EXPECT_EQ(3, count);
        ASSERT_EQ(size_t(count), collected.size());
        for (int32_t p = 0; p < count; ++p) {
            BitmapRecord* b = collected[size_t(p)]->get();
            EXPECT_EQ(9, b->width);
            int wrong = 0;
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x) wrong += PixelAt(b, x, y) != int(vs.Pixel(p, x, y));
            EXPECT_EQ(0, wrong) << "page " << p;
            delete collected[size_t(p)];
        }
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(s()->TempFileName));
        session.reset();
    }
    DeleteFileA(name.c_str());
}

struct SaveLog {
    std::vector<uint16_t> caps;
    // Two stops the save and keeps the file, three cancels it. Given on the third capability, the
    // answer leaves two that were already saved.
    int32_t answerOnThird = 1;
};

int32_t VORN_API OnSave(TwainSession*, TW_CAPABILITY* cap, uint32_t user) {
    auto* log = reinterpret_cast<SaveLog*>(user);
    log->caps.push_back(cap->Cap);
    // The capability has already been added to the list, so a size of 3 means this is the third
    // call.
    return log->caps.size() == 3 ? log->answerOnThird : 1;
}

uint32_t TemplateRecords(TwainSession* s, const char* name) {
    TemplateFile* file = nullptr;
    // A file that is missing or is no template gives all ones, which differs from a valid template
    // with 0 records.
    if (OpenTemplate(s, &file, name, 0) != 1) return 0xFFFFFFFF;
    uint32_t count = 0;
    CountTemplateCaps(s, file, &count);
    CloseTemplate(s, file);
    return count;
}

TEST_F(AcquireTest, TheTemplateDialogSavesEveryCapabilityAndTakesNoImage) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "VTD", 0, name);
    const char* script =
        "cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\n"
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
        "cap CAP_AUTHOR one STR32 \"Ann\"\n"
        "cap ICAP_SUPPORTEDSIZES array UINT16 1,3\n"
        "page count=2 width=8 height=2 bpp=8\nui press=scan delay=50\n";
    // Five records come from the script's four capabilities and the transfer mechanism that Start
    // adds. The rows share one file name, so the last also shows that a cancelled save does not
    // leave the template of the row before it.
    const struct {
        int32_t third;
        int32_t rc;
        uint32_t records;
    } rows[] = {
        {1, 1, 5},           // every supported capability
        {2, 1, 2},           // stop: a complete file with the two before
        {3, 3, 0xFFFFFFFF},  // cancel: no file, and the dialog says so
    };
    for (const auto& r : rows) {
        session.reset();
        Start(script);
        SaveLog log;
        log.answerOnThird = r.third;
        EXPECT_EQ(r.rc, RunTemplateDialog(s(), name, OnSave, nullptr, reinterpret_cast<uint32_t>(&log)));
        EXPECT_EQ(r.records, TemplateRecords(s(), name)) << r.third;
        // The script presses scan with two pages ready. The dialog takes the press as the sign to
        // save and must transfer none of them.
        EXPECT_EQ(0, Count(DAT_IMAGENATIVEXFER, MSG_GET));
        EXPECT_EQ(3, vs.GetState());
    }
    EXPECT_EQ(-13, RunTemplateDialog(s(), nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(-570, RunTemplateDialog(s(), name, nullptr, nullptr, 0));
    EndCapNegotiation(s());
    DeleteFileA(name);
}

// Template records written to the null device never read back, so every
// record's write fails and the error callback decides: 1 skips the capability
// and the save goes on with the next; 4 retries once, and the retry's failure
// ends the save without a second question; any other answer ends it, 2 among
// them (the save callback's "stop" answer). The dialog answers what the save
// gave: a file on the null device is never completed, so even with every
// record skipped its end marker fails.
struct WriteTrouble {
    int32_t answer;
    // Counts the capabilities offered before they are written, so it tells how far the save got
    // before the error callback ended it.
    int saves = 0;
    std::vector<int32_t> offered = {};
};

int32_t VORN_API CountSave(TwainSession*, TW_CAPABILITY*, uint32_t user) {
    ++reinterpret_cast<WriteTrouble*>(user)->saves;
    return 1;
}

int32_t VORN_API AnswerWriteTrouble(TwainSession*, TW_CAPABILITY* cap, int32_t status, uint32_t user) {
    auto* t = reinterpret_cast<WriteTrouble*>(user);
    EXPECT_NE(nullptr, cap);
    t->offered.push_back(status);
    return t->answer;
}

TEST_F(AcquireTest, TheTemplateErrorCallbackSkipsOrRetriesAFailedWrite) {
    const char* script =
        "cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\n"
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
        "cap CAP_AUTHOR one STR32 \"Ann\"\n"
        "page count=1 width=8 height=2 bpp=8\nui press=scan delay=50\n";
    // The script has three capabilities and Start adds the transfer mechanism, which makes four.
    // Only answer 1 gets past the first: four saves and four questions. The others end after one
    // of each, and 7 shows that an unknown answer is passed on as the result.
    const struct {
        int32_t answer;
        int saves;     // capabilities offered to the save callback, of four
        size_t asked;  // questions to the error callback
        int32_t rc;    // the dialog's answer: the save's
    } rows[] = {{1, 4, 4, VS_TWAIN_CANNOT_WRITE},
                {4, 1, 1, VS_TWAIN_CANNOT_READ},
                {7, 1, 1, 7},
                {2, 1, 1, VS_TWAIN_CANNOT_WRITE}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        session.reset();
        Start(script);
        WriteTrouble trouble{r.answer};
        // A save that failed is not reported as a success.
        EXPECT_EQ(r.rc,
                  RunTemplateDialog(s(), "NUL", CountSave, AnswerWriteTrouble, reinterpret_cast<uint32_t>(&trouble)));
        EXPECT_EQ(r.saves, trouble.saves);
        EXPECT_EQ(r.asked, trouble.offered.size());
        // The status offered is the one for reading, not writing, because the failure shows up
        // when the record is read back.
        for (int32_t status : trouble.offered) EXPECT_EQ(VS_TWAIN_CANNOT_READ, status);
        EXPECT_EQ(3, vs.GetState());
    }
}

// A host that ends the session from inside a page, template or capability
// callback: the call that called back still uses the session, so the close is
// refused with a sequence error and the call goes on to its end.
std::vector<int32_t> g_closeAnswers;

// Closing takes the address of the session pointer. A copy is handed over, so the test can see
// that a refused close leaves the pointer as it was, and the caller's pointer is untouched either
// way.
void TryClose(TwainSession* s) {
    TwainSession* copy = s;
    g_closeAnswers.push_back(CloseSession(&copy));
    EXPECT_EQ(s, copy);
}

int32_t VORN_API ClosingPage(TwainSession* s, BitmapRecord* page, uint32_t) {
    TryClose(s);
    // Refusing the close changes nothing about ownership: the callback still has to free its page.
    if (page) FreeBitmap(page);
    return 1;
}

int32_t VORN_API ClosingSave(TwainSession* s, TW_CAPABILITY*, uint32_t) {
    TryClose(s);
    return 1;
}

int32_t VORN_API ClosingCap(TwainSession* s, uint32_t, TW_CAPABILITY* cap, uint32_t) {
    TryClose(s);
    if (cap) {
        // The callback owns the capability: first its container, then the block of the structure
        // itself. FreeGlobalBlock takes the address of a void pointer, hence the local copy.
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return 1;
}

TEST_F(AcquireTest, ClosingTheSessionFromInsideItsCallbacksIsRefused) {
    const char* script =
        "cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\n"
        "page count=2 width=8 height=2 bpp=8\nui press=scan delay=50\n";
    Start(script);
    g_closeAnswers.clear();
    EXPECT_EQ(1, AcquirePages(s(), nullptr, 164, ClosingPage, 0, nullptr, 0));
    // One refused close per page. The batch still answers 1, so the refusals do not disturb it.
    EXPECT_EQ(std::vector<int32_t>(2, -569), g_closeAnswers);

    session.reset();
    Start(script);
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "VTC", 0, name);
    g_closeAnswers.clear();
    EXPECT_EQ(1, RunTemplateDialog(s(), name, ClosingSave, nullptr, 0));
    // Without this check an empty list would compare equal to an empty list below and the test
    // would pass although no callback was made.
    ASSERT_FALSE(g_closeAnswers.empty());
    EXPECT_EQ(std::vector<int32_t>(g_closeAnswers.size(), -569), g_closeAnswers);
    // One record for each refused close: the save went on through every capability it offered.
    EXPECT_EQ(g_closeAnswers.size(), TemplateRecords(s(), name));
    DeleteFileA(name);

    g_closeAnswers.clear();
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(1, ForEachSupportedCap(s(), ClosingCap, V_VTWAIN_CAPABILITY_GETCURRENT, 0));
    EndCapNegotiation(s());
    ASSERT_FALSE(g_closeAnswers.empty());
    EXPECT_EQ(std::vector<int32_t>(g_closeAnswers.size(), -569), g_closeAnswers);
}

// A host that chooses another source from inside a page callback: the choice
// would close the source and the manager under the running batch, so it is
// refused with a sequence error and the batch goes on with the source it had.
struct ChoosingPages {
    Pages pages;
    std::vector<int32_t> answers;
};

int32_t VORN_API ChoosingPage(TwainSession* s, BitmapRecord* page, uint32_t user) {
    auto* c = reinterpret_cast<ChoosingPages*>(user);
    SourceChoice beta = {8, "Beta"};
    // The answer is kept for the test and the page goes on to TakePage, which frees it and answers
    // 1, so the batch runs on after the refusal.
    c->answers.push_back(ChooseSource(s, &beta));
    return TakePage(s, page, reinterpret_cast<uint32_t>(&c->pages));
}

int32_t VORN_API ProductNameOf(TwainSession*, SourceInfo* info, uint32_t user) {
    *reinterpret_cast<std::string*>(user) = info->ProductName;
    // A later source would overwrite the name of an earlier one, so the string is of use only
    // where one source is reported, as the chosen one is below.
    return 1;
}

TEST_F(AcquireTest, ChoosingASourceFromInsideAPageCallbackIsRefused) {
    for (const char* mechanism : {kNative, kMemory, kFile}) {
        SCOPED_TRACE(mechanism);
        Start("page count=3 width=16 height=8 bpp=8\n", mechanism);
        ChoosingPages c;
        c.pages.vs = &vs;
        EXPECT_EQ(1, AcquirePages(s(), nullptr, 164, ChoosingPage, 0, nullptr, reinterpret_cast<uint32_t>(&c)));
        // One refusal for each of the three pages. That the source stayed the same shows in the
        // single close and in the name read afterwards.
        EXPECT_EQ(std::vector<int32_t>(3, VS_TWAIN_INVALID_STATE), c.answers);
        EXPECT_EQ(3u, c.pages.widths.size());
        EXPECT_TRUE(c.pages.pixelsMatch);
        EXPECT_EQ(3, Count(DAT_PENDINGXFERS, MSG_ENDXFER));
        EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_DISABLEDS));
        EXPECT_EQ(1, Count(DAT_IDENTITY, MSG_CLOSEDS));
        EXPECT_EQ(3, vs.GetState());
        std::string chosen;
        EXPECT_EQ(1, ForEachSource(s(), ProductNameOf, 16, 1, reinterpret_cast<uint32_t>(&chosen)));
        EXPECT_EQ("Alpha", chosen);
        // Once the batch is over the choice works.
        SourceChoice beta = {8, "Beta"};
        // The same choice that was refused three times now succeeds, so the refusal came from the
        // running batch and not from the source asked for.
        EXPECT_EQ(1, ChooseSource(s(), &beta));
        EXPECT_EQ(1, ForEachSource(s(), ProductNameOf, 16, 1, reinterpret_cast<uint32_t>(&chosen)));
        EXPECT_EQ("Beta", chosen);
    }
}

TEST_F(AcquireTest, AnAcquisitionCanSaveATemplateFirst) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "VTA", 0, name);
    Start("cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\npage count=2 width=8 height=2 bpp=8\n");
    Pages pages;
    // Not called through Acquire, because a template name is passed, so the scanner is set here.
    pages.vs = &vs;
    EXPECT_EQ(1, AcquirePages(s(), nullptr, 164, TakePage, 0, name, reinterpret_cast<uint32_t>(&pages)));
    EXPECT_EQ(2u, pages.widths.size());
    // The transfer mechanism from Start and the units from this script. The two pages arrive as
    // well, so saving the template does not replace the scan.
    EXPECT_EQ(2u, TemplateRecords(s(), name));
    DeleteFileA(name);
}

struct FileReports {
    // The order is the point: each page is reported once before its file is written and once
    // after, and the next page does not begin in between.
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // page counter, before/after
    std::vector<std::string> names;
};

int32_t VORN_API OnPageFile(TwainSession*, uint32_t counter, const char* name, uint32_t when, uint32_t user) {
    auto* r = reinterpret_cast<FileReports*>(user);
    r->calls.emplace_back(counter, when);
    // The name is noted on the report after the page, so the list holds one entry per file.
    if (when == 1) r->names.push_back(name);
    return 1;
}

TEST_F(AcquireTest, PagesGoStraightToNumberedFiles) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string base = std::string(dir) + "vornpage.bmp";
    // The script's current mechanism is native, yet the pages come as files: the mode argument of
    // the call, 1 here, decides the road.
    Start("cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=1 default=1\npage count=2 width=9 height=3 bpp=8\n",
          kNative);
    FileReports reports;
    ASSERT_EQ(1, FastAcquireToFiles(s(), base.c_str(), 0, 1, 6, 8, 0, 0, 1, OnPageFile,
                                    reinterpret_cast<uint32_t>(&reports)));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 1}, {2, 0}, {2, 1}}), reports.calls);
    ASSERT_EQ(2u, reports.names.size());
    // The page number goes in before the extension, with four digits and counted from 1.
    EXPECT_EQ(std::string(dir) + "vornpage0001.bmp", reports.names[0]);
    for (const std::string& name : reports.names) {
        HANDLE f = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, f) << name;
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        DeleteFileA(name.c_str());
    }
    EXPECT_EQ(1u, s()->NotNegotiating);
    EXPECT_EQ(1, Count(DAT_USERINTERFACE, MSG_DISABLEDS));

    // Three refusals, for the mode, the missing name and a format the source does not offer. None
    // of them may disturb the session, which the checks after them show.
    EXPECT_EQ(-13, FastAcquireToFiles(s(), base.c_str(), 0, 3, 6, 8, 0, 0, 1, nullptr, 0));
    EXPECT_EQ(-13, FastAcquireToFiles(s(), nullptr, 0, 1, 6, 8, 0, 0, 1, nullptr, 0));
    EXPECT_EQ(-13, FastAcquireToFiles(s(), base.c_str(), 0, 1, 10, 8, 0, 0, 1, nullptr, 0));  // no JFIF offered
    EXPECT_EQ(1u, s()->NotNegotiating);
    EXPECT_EQ(3, vs.GetState());
}

TEST_F(AcquireTest, AFailedPageFileEndsTheBatchBeforeTheSourceIsDisabled) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string base = std::string(dir) + "vornfail.bmp";
    // The condition codes come back as their own statuses. The last two rows report success
    // without delivering a page, and the result is 0 so that the host does not take the batch for
    // complete.
    const struct {
        uint32_t mode;  // 1 file, 4 native
        const char* fault;
        int32_t status;
    } rows[] = {
        {1, "IMAGE/IMAGEFILEXFER/GET page=2 call=1 rc=FAILURE cc=PAPERJAM", -583},
        {1, "IMAGE/IMAGEFILEXFER/GET page=1 call=1 rc=CANCEL", -563},
        {1, "CONTROL/SETUPFILEXFER/SET page=2 call=1 rc=FAILURE cc=BADVALUE", -568},
        // Neither a page nor a refusal: the pages left are lost, which is no success.
        {1, "IMAGE/IMAGEFILEXFER/GET page=2 call=1 rc=SUCCESS", 0},
        {4, "IMAGE/IMAGENATIVEXFER/GET page=2 call=1 rc=SUCCESS", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fault);
        session.reset();
        Start(std::string("cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=1 default=1\n"
                          "page count=3 width=9 height=3 bpp=8\nfault ") +
              r.fault + "\n");
        EXPECT_EQ(r.status, FastAcquireToFiles(s(), base.c_str(), 0, r.mode, 6, 8, 0, 0, 1, nullptr, 0));
        VScanTraceEntry e = {};
        int disabled = 0;
        for (int i = 0; i < vs.TraceCount(); ++i)
            if (vs.TraceGet(i, &e) == 1 && e.DAT == DAT_USERINTERFACE && e.MSG == MSG_DISABLEDS) {
                ++disabled;
                // As on the other roads, the transfers must have been ended or reset by then:
                // disabling is valid in state 5 and not while one is pending.
                EXPECT_EQ(5, e.StateBefore);
                EXPECT_EQ(TWRC_SUCCESS, e.ReturnCode);
            }
        EXPECT_EQ(1, disabled);
        EXPECT_EQ(3, vs.GetState());
        EXPECT_EQ(1u, s()->NotNegotiating);
        // How many files exist depends on the row, so all three possible names are removed;
        // deleting one that does not exist does nothing.
        for (int page = 1; page <= 3; ++page)
            DeleteFileA((std::string(dir) + "vornfail000" + std::to_string(page) + ".bmp").c_str());
    }
}

// Asks for extended information with one-entry blocks that claim 1, 2 and many entries.
int32_t VORN_API AskWithShortBlocks(TwainSession* s, BitmapRecord* page, uint32_t user) {
    auto* answers = reinterpret_cast<std::vector<int32_t>*>(user);
    // The block holds one entry of 12 bytes after a 4-byte count. A claim of 2 is just past the
    // end. With 0x40000000 the product with 12 is 0x300000000, whose low 32 bits are 0, so a size
    // worked out in 32 bits would seem to fit.
    for (uint32_t claimed : {1u, 2u, 0x40000000u}) {
        auto* info = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE, 4 + sizeof(TW_INFO)));
        info->NumInfos = claimed;
        info->Info[0].InfoID = TWEI_PAGENUMBER;
        answers->push_back(QueryExtImageInfo(s, info));
        // Put back to the true count, so that freeing goes by the one entry that exists.
        info->NumInfos = 1;
        FreeExtImageInfo(&info);
    }
    FreeBitmap(page);
    return 1;
}

TEST_F(AcquireTest, ExtendedInformationIsAskedOnlyIntoABlockThatHoldsEveryEntry) {
    Start("page width=8 height=2 bpp=8\n");
    std::vector<int32_t> answers;
    EXPECT_EQ(1, AcquirePages(s(), nullptr, 164, AskWithShortBlocks, 0, nullptr, reinterpret_cast<uint32_t>(&answers)));
    EXPECT_EQ((std::vector<int32_t>{1, -13, -13}), answers);
    // One request for three questions: the two false claims are refused before the source is asked
    // to write into the block.
    EXPECT_EQ(1, Count(DAT_EXTIMAGEINFO, MSG_GET));
}

// Reuses one block on every page, as hosts do, and notes each answer's data handle.
struct ReusedBlock {
    TW_EXTIMAGEINFO* info = nullptr;
    std::vector<HGLOBAL> handles;
    // One entry fewer than the handles, since on the first page there is no earlier answer.
    std::vector<bool> earlierFreed;  // the previous answer's data was released
    std::vector<std::string> texts;
};

int32_t VORN_API AskWithOneBlock(TwainSession* s, BitmapRecord* page, uint32_t user) {
    auto* r = reinterpret_cast<ReusedBlock*>(user);
    // Read before the query, which overwrites Item; afterwards the earlier handle could no longer
    // be found.
    const HGLOBAL before = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(r->info->Info[0].Item));
    EXPECT_EQ(1, QueryExtImageInfo(s, r->info));
    const HGLOBAL after = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(r->info->Info[0].Item));
    // GlobalSize answers 0 for a handle that is no longer valid. The new answer may also have been
    // given the same handle value, and that can happen only after the old block was freed.
    if (before) r->earlierFreed.push_back(before == after || GlobalSize(before) == 0);
    r->handles.push_back(after);
    const char* text = after ? static_cast<const char*>(GlobalLock(after)) : nullptr;
    r->texts.push_back(text ? text : "");
    if (text) GlobalUnlock(after);
    FreeBitmap(page);
    return 1;
}

TEST_F(AcquireTest, ABlockReusedAcrossPagesLeaksNoEarlierAnswer) {
    Start("page count=3 width=8 height=2 bpp=8\nextinfo TWEI_BARCODETEXT STR255 \"ABC-123\"\n");
    ReusedBlock r;
    r.info = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE, 4 + sizeof(TW_INFO)));
    r.info->NumInfos = 1;
    r.info->Info[0].InfoID = TWEI_BARCODETEXT;
    EXPECT_EQ(1, AcquirePages(s(), nullptr, 164, AskWithOneBlock, 0, nullptr, reinterpret_cast<uint32_t>(&r)));
    EXPECT_EQ((std::vector<std::string>{"ABC-123", "ABC-123", "ABC-123"}), r.texts);
    // Three pages give two earlier answers, and both were released by the next query. The last one
    // is released by FreeExtImageInfo, as the size of 0 shows.
    EXPECT_EQ((std::vector<bool>{true, true}), r.earlierFreed);
    EXPECT_EQ(1, FreeExtImageInfo(&r.info));
    EXPECT_EQ(0u, GlobalSize(r.handles.back()));
}

TEST(ExtImageInfo, FreeingReleasesOnlyTheHandlesTheSourceAttached) {
    auto* info = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE, 4 + 3 * sizeof(TW_INFO)));
    info->NumInfos = 3;
    HGLOBAL attached = GlobalAlloc(GMEM_MOVEABLE, 6);
    // An entry's data sits in Item itself when it takes 4 bytes or less; beyond that Item is a
    // handle. Two 16-bit values take 4 bytes, so this number must not be freed as a handle.
    info->Info[0] = {TWEI_BARCODECOUNT, TWTY_UINT16, 2, 0, 0x00020001};  // fits in Item
    // Three 16-bit values take 6 bytes, which do not fit in Item, so this entry holds a real
    // handle. It is the only one of the three to be released.
    info->Info[1] = {TWEI_BARCODETEXT, TWTY_UINT16, 3, 0,
                     static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(attached))};
    info->Info[2] = {TWEI_DESKEWSTATUS, TWTY_FIX32, 1, 0, 0x12345678};  // fits in Item
    EXPECT_EQ(1, FreeExtImageInfo(&info));
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(0u, GlobalSize(attached));  // freed
    // The first call set the pointer to null, so freeing the same variable again is refused rather
    // than releasing the block twice. A null address is refused in the same way.
    EXPECT_EQ(-13, FreeExtImageInfo(&info));
    EXPECT_EQ(-13, FreeExtImageInfo(nullptr));

    // A count past the block is not followed.
    info = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE, 4 + sizeof(TW_INFO)));
    // Following this count would read entries far beyond the single one allocated. The call still
    // answers 1 and frees the block.
    info->NumInfos = 100000;
    info->Info[0] = {TWEI_BARCODECOUNT, TWTY_UINT32, 1, 0, 9};
    EXPECT_EQ(1, FreeExtImageInfo(&info));
}

}  // namespace
