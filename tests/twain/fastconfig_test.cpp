// The configuration search against Wine's manager and the virtual scanner:
// candidate lists, scripted delays that decide the winner, configurations that
// fail or cannot be set up, the prompts before each test, stopping and cancelling.
#include "fake_dsm.h"
#include "scanner_support.h"
#include "tests/support/prompt_watcher.h"
#include "wine_support.h"

#include <string>
#include <vector>

namespace {

const char kSource[] = "identity name=\"Alpha\" family=\"Family A\" manufacturer=\"Maker A\"\n";
// What the search reported through its callback.
struct Reports {
    std::vector<FastConfigRecord> seen;
    size_t stopAfter = 0;           // answer 0 after this many reports; 0: always go on
    std::vector<int32_t> nested;    // what searches started from the callback answered
    std::vector<uint32_t> buffers;  // the transfer buffer each reported test had
    std::string fileName;           // where an acquisition from the callback would write
};

int32_t VORN_API OnConfig(TwainSession*, FastConfigRecord* config, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->seen.push_back(*config);
    return r->stopAfter && r->seen.size() >= r->stopAfter ? 0 : 1;
}

FastConfigRecord Config(uint32_t mode, uint32_t format, uint32_t bits, uint32_t buffer = 0xFFFFFFFFu) {
    return FastConfigRecord{28, mode, format, buffer, 0xFFFFFFFFu, bits, 0};
}

std::vector<uint32_t> Formats(const FastConfigRecord* list, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(list[i].FileFormat);
    return v;
}

class FastConfigTest : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    HostWindow host;
    std::unique_ptr<Session> session;
    std::string folder;

    void SetUp() override {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        folder = std::string(dir) + "vornsearch";
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    void TearDown() override {
        session.reset();
        EXPECT_EQ(3, vs.GetState());
        WIN32_FIND_DATAA found;
        HANDLE walk = FindFirstFileA((folder + "\\*").c_str(), &found);
        if (walk != INVALID_HANDLE_VALUE) {
            do DeleteFileA((folder + "\\" + found.cFileName).c_str());
            while (FindNextFileA(walk, &found));
            FindClose(walk);
        }
        RemoveDirectoryA(folder.c_str());
    }
    void Start(const std::string& body) { StartOnScript(vs, host, &session, kSource + body); }
    TwainSession* s() const { return session->get(); }

    // The search over `list` (null: the engine's candidates) with the prompts answered.
    int32_t Search(Reports* reports, const FastConfigRecord* list = nullptr, uint32_t count = 0, int32_t bits = 1,
                   uint32_t iterations = 1, uint32_t flags = 0) {
        results = reinterpret_cast<FastConfigRecord*>(1);  // untouched unless the search succeeds
        resultCount = 777;
        best = {};
        return FindFastestConfig(s(), folder.c_str(), flags, bits, iterations, const_cast<FastConfigRecord*>(list),
                                 count, &results, &resultCount, &best, 28, reports ? OnConfig : nullptr,
                                 reinterpret_cast<uint32_t>(reports));
    }
    void ExpectSearchStateCleared() {
        EXPECT_EQ(0u, s()->TestMode);
        EXPECT_EQ(0u, s()->InSearch);
        EXPECT_EQ(1u, s()->NotNegotiating);
        EXPECT_EQ(1u, s()->DialogWanted);
        EXPECT_EQ(3, vs.GetState());
    }
    FastConfigRecord* results = nullptr;
    uint32_t resultCount = 0;
    FastConfigRecord best = {};
};

// ---------------------------------------------------------------------------
// Candidates
// ---------------------------------------------------------------------------

TEST_F(FastConfigTest, BufferSizesSplitTheLargestBufferAndEndWithThePreferredOne) {
    const struct {
        const char* memxfer;
        uint32_t iterations;
        std::vector<uint32_t> sizes;
    } rows[] = {
        {"memxfer min=256 max=65536 preferred=32768", 4, {16384, 32768, 49152, 32768}},
        {"memxfer min=256 max=65536 preferred=65536", 4, {65536}},
        {"memxfer min=256 max=65536 preferred=32768", 1, {65536}},
        {"memxfer min=256 max=65536 preferred=16384", 2, {32768, 16384}},
        {"memxfer min=256 max=100000 preferred=4096", 3, {33333, 66666, 4096}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.memxfer) + " iterations " + std::to_string(r.iterations));
        Start(
            std::string("cap ICAP_XFERMECH enum UINT16 0,2 current=0\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n") +
            r.memxfer + "\npage bpp=8 type=gray\n");
        FastConfigRecord* list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(1, BeginCapNegotiation(s()));
        ASSERT_EQ(1, ListScanConfigs(s(), 8, 2, r.iterations, &list, 28, &count));
        // Two records per size at 8 bits without compression: 10 and 3.
        ASSERT_EQ(2 * r.sizes.size(), count);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(28u, list[i].StructSize);
            EXPECT_EQ(2u, list[i].TransferMode);
            EXPECT_EQ(i % 2 ? 3u : 10u, list[i].FileFormat);
            EXPECT_EQ(r.sizes[i / 2], list[i].BufferSize) << i;
            EXPECT_EQ(0xFFFFFFFFu, list[i].RequiredTime);
            EXPECT_EQ(8u, list[i].BitsPerPixel);
            EXPECT_EQ(0u, list[i].Success);
        }
        EXPECT_EQ(1, FreeScanConfigList(s(), &list, 28));
        EXPECT_EQ(nullptr, list);
        EXPECT_EQ(1, EndCapNegotiation(s()));
    }
}

TEST_F(FastConfigTest, MemoryCandidatesFollowTheCompressionsInTheSourcesOrder) {
    const struct {
        int32_t bits;
        const char* compressions;
        std::vector<uint32_t> formats;  // for buffer sizes 32768 then 65536
    } rows[] = {
        // Group 4 after none: every size of none, then every size of Group 4.
        {1, "0,5", {68, 66, 3, 68, 66, 3, 68, 68}},
        {1, "5,0", {68, 68, 68, 66, 3, 68, 66, 3}},
        {1, "0,2,3,4,8", {68, 66, 3, 68, 66, 3, 162, 162, 66, 66, 67, 67, 115, 115}},
        {1, "0,6,1", {68, 66, 3, 68, 66, 3}},  // JPEG and PackBits are not searched at 1 bit
        {24, "0,6", {21, 23, 10, 21, 23, 10, 10, 10}},
        {24, "6,0", {10, 10, 21, 23, 10, 21, 23, 10}},
        {24, "0,5", {21, 23, 10, 21, 23, 10}},  // no fax coding in colour
        {8, "0,6", {10, 3, 10, 3, 11, 11}},
        {16, "0,6", {10, 3, 10, 3}},
        {4, "0,6", {3, 3}},
        {32, "0", {3, 3}},
        {48, "0", {3, 3}},
        {64, "0", {3, 3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.bits) + " bits, compressions " + r.compressions);
        Start(std::string("cap ICAP_XFERMECH enum UINT16 0,2 current=0\ncap ICAP_COMPRESSION enum UINT16 ") +
              r.compressions + " current=0\nmemxfer max=65536 preferred=32768\npage bpp=8 type=gray\n");
        ASSERT_EQ(1, BeginCapNegotiation(s()));
        FastConfigRecord* list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(1, ListScanConfigs(s(), r.bits, 2, 2, &list, 28, &count));
        EXPECT_EQ(r.formats, Formats(list, count));
        // Each compression's records cover the sizes in order.
        std::vector<uint32_t> sizes;
        for (uint32_t i = 0; i < count; ++i) sizes.push_back(list[i].BufferSize);
        for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(sizes[i] == 32768 || sizes[i] == 65536);
        FreeScanConfigList(s(), &list, 28);
        EndCapNegotiation(s());
    }
}

TEST_F(FastConfigTest, ListsJoinFileMemoryAndNativeCandidates) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\ncap ICAP_COMPRESSION enum UINT16 0,5 current=0\n"
        "cap ICAP_IMAGEFILEFORMAT enum UINT16 2,0 current=0\nmemxfer max=65536 preferred=65536\npage bpp=1\n");
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    FastConfigRecord* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(1, ListScanConfigs(s(), 1, 7, 3, &list, 28, &count));
    ASSERT_EQ(7u, count);
    const uint32_t modes[] = {1, 1, 2, 2, 2, 2, 4};
    const uint32_t formats[] = {TWFF_BMP, TWFF_TIFF, 68, 66, 3, 68, 29};
    const uint32_t buffers[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 65536, 65536, 65536, 65536, 0xFFFFFFFFu};
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(modes[i], list[i].TransferMode) << i;
        EXPECT_EQ(formats[i], list[i].FileFormat) << i;
        EXPECT_EQ(buffers[i], list[i].BufferSize) << i;
        EXPECT_EQ(1u, list[i].BitsPerPixel);
    }
    FreeScanConfigList(s(), &list, 28);

    // The native record's format follows the depth.
    for (auto depth : {std::make_pair(1, 29u), {4, 6u}, {24, 10u}, {8, 3u}, {16, 3u}}) {
        ASSERT_EQ(1, ListScanConfigs(s(), depth.first, 4, 1, &list, 28, &count));
        ASSERT_EQ(1u, count);
        EXPECT_EQ(4u, list[0].TransferMode);
        EXPECT_EQ(depth.second, list[0].FileFormat) << depth.first;
        FreeScanConfigList(s(), &list, 28);
    }
    // Iterations outside 1 to 10; a depth without memory records; bad arguments.
    EXPECT_EQ(-13, ListScanConfigs(s(), 1, 2, 0, &list, 28, &count));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(-13, ListScanConfigs(s(), 1, 2, 11, &list, 28, &count));
    EXPECT_EQ(-13, ListScanConfigs(s(), 2, 2, 1, &list, 28, &count));  // no record at all
    // The answer is the last list's: memory failing after the file records, native after memory.
    ASSERT_EQ(-1, ListScanConfigs(s(), 2, 3, 1, &list, 28, &count));
    EXPECT_EQ(2u, count);
    FreeScanConfigList(s(), &list, 28);
    ASSERT_EQ(1, ListScanConfigs(s(), 2, 6, 1, &list, 28, &count));
    EXPECT_EQ(1u, count);
    FreeScanConfigList(s(), &list, 28);
    EXPECT_EQ(-13, ListScanConfigs(s(), 1, 7, 1, nullptr, 28, &count));
    EXPECT_EQ(-13, ListScanConfigs(s(), 1, 7, 1, &list, 28, nullptr));
    EXPECT_EQ(-13, ListScanConfigs(nullptr, 1, 7, 1, &list, 28, &count));
    EXPECT_EQ(-789, ListScanConfigs(s(), 1, 7, 1, &list, 27, &count));
    EXPECT_EQ(-13, FreeScanConfigList(s(), &list, 28));  // no list
    EXPECT_EQ(-13, FreeScanConfigList(s(), nullptr, 28));
    EndCapNegotiation(s());
}

// With flag 16 every depth the source lists gets memory and native candidates;
// the file candidates stay at the caller's depth.
TEST_F(FastConfigTest, EveryDepthTheSourceListsGetsItsCandidates) {
    const char kCaps[] =
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n"
        "cap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\nmemxfer max=65536 preferred=65536\npage bpp=8 type=gray\n";
    Start(std::string(kCaps) + "cap ICAP_BITDEPTH enum UINT16 8,1 current=0\n");
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    ASSERT_EQ(1, s()->BuildCandidates(1, 24, true));
    const auto* list = s()->Candidates.as<FastConfigRecord>();
    ASSERT_EQ(8u, s()->CandidateCount);
    const uint32_t modes[] = {1, 2, 2, 2, 2, 2, 4, 4}, formats[] = {TWFF_BMP, 10, 3, 68, 66, 3, 3, 29},
                   bits[] = {24, 8, 8, 1, 1, 1, 8, 1};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(modes[i], list[i].TransferMode) << i;
        EXPECT_EQ(formats[i], list[i].FileFormat) << i;
        EXPECT_EQ(bits[i], list[i].BitsPerPixel) << i;
    }
    // Without the flag only the caller's depth; a new build replaces the old list.
    ASSERT_EQ(1, s()->BuildCandidates(1, 8, false));
    EXPECT_EQ((std::vector<uint32_t>{TWFF_BMP, 10, 3, 3}),
              Formats(s()->Candidates.as<FastConfigRecord>(), s()->CandidateCount));
    EndCapNegotiation(s());
    // Depths in a container other than an enumeration or one value are refused.
    Start(std::string(kCaps) + "cap ICAP_BITDEPTH range UINT16 1,8,1 current=8\n");
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(-13, s()->BuildCandidates(1, 8, true));
    EndCapNegotiation(s());
}

// The feeder counts as enabled only for a one-value BOOL that says so.
TEST_F(FastConfigTest, TheFeederIsReadFromABooleanOneValue) {
    const struct {
        const char* cap;
        uint32_t enabled;
    } rows[] = {
        {"cap CAP_FEEDERENABLED one BOOL 1\n", 1},
        {"cap CAP_FEEDERENABLED one BOOL 0\n", 0},
        {"cap CAP_FEEDERENABLED one UINT16 1\n", 0},
        {"cap CAP_FEEDERENABLED enum BOOL 0,1 current=1\n", 0},
        {"", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cap);
        Start(std::string("cap ICAP_XFERMECH enum UINT16 0 current=0\n") + r.cap + "page bpp=8 type=gray\n");
        ASSERT_EQ(1, BeginCapNegotiation(s()));
        EXPECT_EQ(r.enabled, s()->FeederEnabled() ? 1u : 0u);
        EndCapNegotiation(s());
    }
}

// A BOOL item is its two bytes: a source that leaves the rest of the 32-bit
// item unset has a feeder off read as off, and one on read as on.
TEST(FeederEnabled, ABooleanIsReadFromItsTwoBytes) {
    const struct {
        uint32_t item;
        uint32_t enabled;
    } rows[] = {{0xA5A50000u, 0}, {0xFFFF0000u, 0}, {0x5A5A0001u, 1}, {0x00000001u, 1}, {0u, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.item);
        BareSession b;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            if (dat != DAT_CAPABILITY || msg != MSG_GET) return TWRC_FAILURE;
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            if (cap->Cap != CAP_FEEDERENABLED) return TWRC_FAILURE;
            uint8_t bytes[6] = {TWTY_BOOL, 0};
            memcpy(&bytes[2], &r.item, 4);
            cap->ConType = TWON_ONEVALUE;
            cap->hContainer = GlobalAlloc(GMEM_MOVEABLE, sizeof(bytes));
            memcpy(GlobalLock(cap->hContainer), bytes, sizeof(bytes));
            GlobalUnlock(cap->hContainer);
            return TWRC_SUCCESS;
        };
        EXPECT_EQ(r.enabled, b.s.FeederEnabled() ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

// One bitonal page; TIFF and BMP file transfers, memory without compression
// or in Group 4, native. Group 4 cannot be set and TIFF file transfers fail.
const char kSearchSource[] =
    "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
    "cap ICAP_COMPRESSION enum UINT16 0,5 current=0\n"
    "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=0\n"
    "cap ICAP_BITDEPTH enum UINT16 1 current=0\n"
    "memxfer max=65536 preferred=65536\n"
    "page width=64 height=48 bpp=1 type=bw\n"
    "fault CONTROL/CAPABILITY/SET cap=ICAP_COMPRESSION value=5 rc=FAILURE cc=BADVALUE\n"
    "fault IMAGE/IMAGEFILEXFER/GET mech=file format=tiff rc=FAILURE cc=FILEWRITEERROR\n"
    "delay page=300\n";

TEST_F(FastConfigTest, TheSearchRanksTheScriptedDelaysAndSkipsWhatCannotBeSetUp) {
    const struct {
        const char* fastest;
        uint32_t mode, format;
    } rows[] = {
        {"delay mech=file format=bmp page=20", 1, TWFF_BMP},
        {"delay mech=native page=20", 4, 29},
        {"delay mech=memory page=20", 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fastest);
        Start(std::string(kSearchSource) + r.fastest + "\n");
        PromptWatcher watcher({1000});  // "OK to All" in the first dialog
        Reports reports;
        ASSERT_EQ(1, Search(&reports));
        // Candidates: TIFF and BMP files; memory 68, 66, 3 without compression and 68 in
        // Group 4; native. Both 68 want Group 4 and are skipped; the TIFF file fails.
        ASSERT_EQ(5u, reports.seen.size());
        const uint32_t modes[] = {1, 1, 2, 2, 4}, formats[] = {TWFF_TIFF, TWFF_BMP, 66, 3, 29};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(28u, reports.seen[i].StructSize);
            EXPECT_EQ(modes[i], reports.seen[i].TransferMode) << i;
            EXPECT_EQ(formats[i], reports.seen[i].FileFormat) << i;
            EXPECT_EQ(i == 0 ? 0u : 1u, reports.seen[i].Success) << i;
            EXPECT_EQ(1u, reports.seen[i].BitsPerPixel);
        }
        ASSERT_EQ(4u, resultCount);
        ASSERT_EQ(s()->Results.get(), results);
        for (uint32_t i = 0; i < resultCount; ++i) {
            EXPECT_EQ(1u, results[i].Success);
            EXPECT_EQ(reports.seen[i + 1].RequiredTime, results[i].RequiredTime);
        }
        EXPECT_EQ(28u, best.StructSize);
        EXPECT_EQ(r.mode, best.TransferMode);
        if (r.format) {
            EXPECT_EQ(r.format, best.FileFormat);  // both memory records run alike
        }
        EXPECT_EQ(1u, best.Success);
        // Every other mechanism took its 300 ms page and more.
        for (uint32_t i = 0; i < resultCount; ++i)
            if (results[i].TransferMode != best.TransferMode) {
                EXPECT_GT(results[i].RequiredTime, best.RequiredTime + 100) << i;
            }
        // One dialog, answered "OK to All": no more for this search.
        const auto prompts = watcher.prompts();
        ASSERT_EQ(1u, prompts.size());
        EXPECT_TRUE(prompts[0].dialog);
        EXPECT_EQ(
            "Test Scanning Configuration # 1 of 7\nPlease, set your test page in the Scanner flatbed\n"
            "\nPress OK to continue, Cancel to abort,\nor press OK to ALL to continue all configurations\n",
            prompts[0].text);
        ExpectSearchStateCleared();
    }
}

TEST_F(FastConfigTest, MemoryConfigurationsRankByTheirBuffers) {
    // Two buffer sizes; small buffers are slow. Thread mode saves the strips on their own thread.
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=0\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n"
        "memxfer max=8192 preferred=2048\npage width=256 height=64 bpp=8 type=gray\n"
        "delay mech=memory buffer=1-4095 page=350\ndelay mech=memory buffer=4096-8192 page=30\n");
    PromptWatcher watcher({1000});
    const FastConfigRecord list[] = {Config(2, 3, 8, 2048), Config(2, 3, 8, 8192), Config(2, 10, 8, 2048)};
    for (uint32_t flags : {0u, 8u}) {
        SCOPED_TRACE(flags);
        Reports reports;
        ASSERT_EQ(1, Search(&reports, list, 3, 8, 1, flags));
        ASSERT_EQ(3u, resultCount);
        EXPECT_EQ(8192u, best.BufferSize);
        EXPECT_EQ(3u, best.FileFormat);
        EXPECT_GT(results[0].RequiredTime, best.RequiredTime + 100);
        ExpectSearchStateCleared();
    }
}

// The results of one search can be the list of the next, which replaces them.
TEST_F(FastConfigTest, TheResultsOfASearchCanBeTestedAgain) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8)};
    PromptWatcher watcher({1000, 1000});
    ASSERT_EQ(1, Search(nullptr, list, 2, 8));
    ASSERT_EQ(2u, resultCount);
    FastConfigRecord* first = results;
    Reports reports;
    ASSERT_EQ(1, Search(&reports, first, 2, 8));
    ASSERT_EQ(2u, reports.seen.size());
    EXPECT_EQ(3u, reports.seen[0].FileFormat);
    EXPECT_EQ(6u, reports.seen[1].FileFormat);
    EXPECT_EQ(2u, resultCount);
}

// A search started from the callback of a running one is refused; the running
// one goes on with its lists.
int32_t VORN_API SearchAgain(TwainSession* s, FastConfigRecord* config, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->seen.push_back(*config);
    FastConfigRecord* results = nullptr;
    uint32_t count = 0;
    FastConfigRecord best = {};
    r->nested.push_back(FindFastestConfig(s, "C:\\", 0, 8, 1, config, 1, &results, &count, &best, 28, nullptr, 0));
    return 1;
}

TEST_F(FastConfigTest, ASearchFromTheCallbackOfASearchIsRefused) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8)};
    PromptWatcher watcher({1000});
    Reports reports;
    ASSERT_EQ(1, FindFastestConfig(s(), folder.c_str(), 0, 8, 1, const_cast<FastConfigRecord*>(list), 2, &results,
                                   &resultCount, &best, 28, SearchAgain, reinterpret_cast<uint32_t>(&reports)));
    EXPECT_EQ((std::vector<int32_t>{-569, -569}), reports.nested);
    ASSERT_EQ(2u, resultCount);
    EXPECT_EQ(3u, results[0].FileFormat);
    EXPECT_EQ(6u, results[1].FileFormat);
    ExpectSearchStateCleared();
}

// An acquisition to files from the callback of a search is refused too: it
// would end the search's test mode, and the tests after it would run with the
// source's preferred buffer under the acquisition's file name.
int32_t VORN_API AcquireInside(TwainSession* s, FastConfigRecord* config, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->seen.push_back(*config);
    r->buffers.push_back(s->TransferBufferSize);
    r->nested.push_back(FastAcquireToFiles(s, r->fileName.c_str(), 0, 4, 3, 8, 0, 0, 1, nullptr, 0));
    return 1;
}

TEST_F(FastConfigTest, AnAcquisitionToFilesFromTheCallbackOfASearchIsRefused) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n"
        "memxfer max=65536 preferred=16384\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(2, 3, 8, 1000), Config(2, 3, 8, 1000), Config(2, 3, 8, 1000)};
    PromptWatcher watcher({1000});
    Reports reports;
    reports.fileName = folder + "\\inside.tif";
    ASSERT_EQ(1, FindFastestConfig(s(), folder.c_str(), 0, 8, 1, const_cast<FastConfigRecord*>(list), 3, &results,
                                   &resultCount, &best, 28, AcquireInside, reinterpret_cast<uint32_t>(&reports)));
    EXPECT_EQ((std::vector<int32_t>{-569, -569, -569}), reports.nested);
    EXPECT_EQ((std::vector<uint32_t>{1000, 1000, 1000}), reports.buffers);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\inside0001.tif").c_str()));
    EXPECT_EQ(3u, resultCount);
    ExpectSearchStateCleared();
}

// A callback that reads capabilities marks negotiation; the next test still
// finds its source open.
int32_t VORN_API ReadCapsInside(TwainSession* s, FastConfigRecord* config, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->seen.push_back(*config);
    r->nested.push_back(BeginCapNegotiation(s));
    return 1;
}

TEST_F(FastConfigTest, CapabilityCallsInTheCallbackLeaveTheNextTestItsSource) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 3, 8)};
    PromptWatcher watcher({1000});
    Reports reports;
    ASSERT_EQ(1, FindFastestConfig(s(), folder.c_str(), 0, 8, 1, const_cast<FastConfigRecord*>(list), 3, &results,
                                   &resultCount, &best, 28, ReadCapsInside, reinterpret_cast<uint32_t>(&reports)));
    EXPECT_EQ(3u, resultCount);
    ASSERT_EQ(3u, reports.seen.size());
    for (const FastConfigRecord& seen : reports.seen) EXPECT_EQ(1u, seen.Success);
    ExpectSearchStateCleared();
}

// The records a search reports and returns are the session's: freeing them
// as a list of ListScanConfigs is refused, in the callback and after the search.
int32_t VORN_API FreeReported(TwainSession* s, FastConfigRecord* config, uint32_t user) {
    auto* r = reinterpret_cast<Reports*>(user);
    r->seen.push_back(*config);
    FastConfigRecord* handed = config;
    r->nested.push_back(FreeScanConfigList(s, &handed, 28));
    r->buffers.push_back(handed == config ? 1u : 0u);  // the pointer was left alone
    return 1;
}

TEST_F(FastConfigTest, TheSearchsOwnRecordsCannotBeFreedAsAList) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 10, 8)};
    PromptWatcher watcher({1000});
    Reports reports;
    ASSERT_EQ(1, FindFastestConfig(s(), folder.c_str(), 0, 8, 1, const_cast<FastConfigRecord*>(list), 3, &results,
                                   &resultCount, &best, 28, FreeReported, reinterpret_cast<uint32_t>(&reports)));
    EXPECT_EQ((std::vector<int32_t>{-13, -13, -13}), reports.nested);
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), reports.buffers);
    ASSERT_EQ(3u, resultCount);
    ASSERT_EQ(s()->Results.get(), results);
    const uint32_t formats[] = {3, 6, 10};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(28u, results[i].StructSize);
        EXPECT_EQ(formats[i], results[i].FileFormat);
        EXPECT_EQ(1u, results[i].Success);
    }
    // After the search, the returned list and a record inside it stay the session's.
    FastConfigRecord* returned = results;
    EXPECT_EQ(-13, FreeScanConfigList(s(), &returned, 28));
    EXPECT_EQ(results, returned);
    FastConfigRecord* inside = results + 1;
    EXPECT_EQ(-13, FreeScanConfigList(s(), &inside, 28));
    EXPECT_EQ(results + 1, inside);
    EXPECT_EQ(s()->Results.get(), results);
    EXPECT_EQ(6u, results[1].FileFormat);
    // A list of ListScanConfigs is still freed (the native one asks the source nothing).
    FastConfigRecord* listed = nullptr;
    uint32_t listedCount = 0;
    ASSERT_EQ(1, ListScanConfigs(s(), 8, 4, 1, &listed, 28, &listedCount));
    ASSERT_NE(nullptr, listed);
    EXPECT_EQ(1, FreeScanConfigList(s(), &listed, 28));
    EXPECT_EQ(nullptr, listed);
    ExpectSearchStateCleared();
}

TEST_F(FastConfigTest, EqualTimesKeepTheEarlierConfiguration) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=8 height=8 bpp=8 type=gray\n");
    TwainSession* session = s();
    const FastConfigRecord times[] = {
        {28, 4, 3, 0, 50, 8, 1}, {28, 4, 6, 0, 20, 8, 1}, {28, 4, 10, 0, 20, 8, 1}, {28, 4, 11, 0, 0xFFFFFFF0u, 8, 1}};
    session->PickFastest(times, 4);
    EXPECT_EQ(6u, session->Best.FileFormat);
    session->PickFastest(times + 3, 1);
    EXPECT_EQ(11u, session->Best.FileFormat);
}

TEST_F(FastConfigTest, AFeederAnnouncesEveryTestAndCancelEndsTheSearch) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0 current=0\ncap CAP_FEEDERENABLED one BOOL 1\n"
        "page width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 3, 8)};
    {
        PromptWatcher watcher;
        Reports reports;
        ASSERT_EQ(1, Search(&reports, list, 3, 8));
        EXPECT_EQ(3u, reports.seen.size());
        const auto prompts = watcher.prompts();
        ASSERT_EQ(3u, prompts.size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(prompts[i].dialog);
            EXPECT_EQ(
                "Test Scanning Configuration # " + std::to_string(i + 1) +
                    " of 3\nPlease, set your test pages into the Scanner feeder.\n\n"
                    "Use the same number of pages for all Configurations.\n\nPress OK to continue, Cancel to abort\n",
                prompts[i].text);
        }
        // Each test writes its pages under the test's name: the count of passed configurations.
        for (const char* name : {"\\test00001", "\\test10001", "\\test20001"})
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + name).c_str())) << name;
    }
    {
        PromptWatcher watcher({IDOK, IDCANCEL});
        Reports reports;
        EXPECT_EQ(3, Search(&reports, list, 3, 8));
        EXPECT_EQ(1u, reports.seen.size());
        EXPECT_EQ(reinterpret_cast<FastConfigRecord*>(1), results);  // nothing returned
        EXPECT_EQ(777u, resultCount);
        EXPECT_EQ(28u, best.StructSize);
        EXPECT_EQ(0u, best.TransferMode);
        ExpectSearchStateCleared();
    }
}

// The source's interface is shown, after a warning, only until a configuration passed.
TEST_F(FastConfigTest, TheInterfaceShowsOnlyUntilAConfigurationPassed) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n"
        "ui press=scan delay=100\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 3, 8)};
    PromptWatcher watcher({1000});
    Reports reports;
    ASSERT_EQ(1, Search(&reports, list, 3, 8, 1, 1));
    EXPECT_EQ(3u, reports.seen.size());
    const auto prompts = watcher.prompts();
    ASSERT_EQ(2u, prompts.size());
    EXPECT_TRUE(prompts[0].dialog);
    EXPECT_FALSE(prompts[1].dialog);
    EXPECT_EQ("Please, don't change the image type/mode from the TWAIN UI\n", prompts[1].text);
    std::vector<int> shown;
    VScanTraceEntry e = {};
    for (int i = 0; i < vs.TraceCount(); ++i)
        if (vs.TraceGet(i, &e) == 1 && e.DAT == DAT_USERINTERFACE && e.MSG == MSG_ENABLEDS) {
            TW_USERINTERFACE ui;
            memcpy(&ui, e.Data, sizeof ui);
            shown.push_back(ui.ShowUI);
        }
    EXPECT_EQ((std::vector<int>{1, 0, 0}), shown);
    ExpectSearchStateCleared();
}

TEST_F(FastConfigTest, CancelInTheDialogEndsTheSearchAndEveryDialogShowsWithoutOkToAll) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 3, 8)};
    PromptWatcher watcher({IDOK, IDOK, IDCANCEL});
    Reports reports;
    EXPECT_EQ(3, Search(&reports, list, 3, 8));
    EXPECT_EQ(2u, reports.seen.size());
    const auto prompts = watcher.prompts();
    ASSERT_EQ(3u, prompts.size());
    EXPECT_EQ(0u, prompts[2].text.find("Test Scanning Configuration # 3 of 3\n"));
    ExpectSearchStateCleared();
}

TEST_F(FastConfigTest, ACallbackThatAnswersZeroStopsTheSearchAfterThatTest) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(4, 6, 8), Config(4, 3, 8), Config(4, 6, 8),
                                     Config(4, 3, 8)};
    PromptWatcher watcher({1000});
    Reports reports;
    reports.stopAfter = 2;
    EXPECT_EQ(0, Search(&reports, list, 5, 8));
    EXPECT_EQ(2u, reports.seen.size());
    EXPECT_EQ(reinterpret_cast<FastConfigRecord*>(1), results);
    EXPECT_EQ(777u, resultCount);
    ExpectSearchStateCleared();
    EXPECT_EQ(2, CountTraced(vs, DAT_USERINTERFACE, MSG_ENABLEDS));
}

// The search succeeds when any configuration passed, whatever the last one did;
// it fails with the last failure when none passed.
TEST_F(FastConfigTest, TheSearchSucceedsWhenAnyConfigurationPassed) {
    const struct {
        const char* name;
        std::vector<FastConfigRecord> list;
        int32_t status;
        uint32_t passed;
    } rows[] = {
        {"the last cannot be set up", {Config(4, 3, 8), Config(1, TWFF_BMP, 8)}, 1, 1},
        {"the last fails its test", {Config(4, 3, 8), Config(2, 3, 8, 4096)}, 1, 1},
        {"an unknown mode last", {Config(4, 3, 8), Config(3, 3, 8)}, 1, 1},
        {"none passes", {Config(2, 3, 8, 4096), Config(1, TWFF_BMP, 8)}, -568, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // File transfers cannot be set; memory transfers fail.
        Start(
            "cap ICAP_XFERMECH enum UINT16 0,2 current=0\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n"
            "page width=16 height=8 bpp=8 type=gray\n"
            "fault IMAGE/IMAGEMEMXFER/GET rc=FAILURE cc=PAPERJAM\n");
        PromptWatcher watcher({1000});
        Reports reports;
        const int32_t rc = Search(&reports, r.list.data(), static_cast<uint32_t>(r.list.size()), 8);
        EXPECT_EQ(r.status, rc);
        EXPECT_EQ(r.passed, s()->ResultCount);
        if (rc == 1) {
            EXPECT_EQ(r.passed, resultCount);
            EXPECT_EQ(4u, best.TransferMode);
        }
        // A failed test is reported with Success 0 and no time of its own.
        for (const FastConfigRecord& seen : reports.seen)
            if (seen.TransferMode == 2) {
                EXPECT_EQ(0u, seen.Success);
            }
        ExpectSearchStateCleared();
    }
}

// Test mode ends with every search, so that a later acquisition takes its own buffer.
TEST_F(FastConfigTest, TestModeEndsWithEverySearch) {
    // Memory transfers are the source's current mechanism.
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0 current=0\n"
        "memxfer max=65536 preferred=16384\npage width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(2, 3, 8, 1000), Config(2, 3, 8, 1000)};
    auto acquireMemoryPage = [&] {
        BitmapRecord page = {};
        ASSERT_EQ(1, AcquirePages(s(), &page, 164, nullptr, 0, nullptr, 0));
        FreeBitmap(&page);
        EXPECT_EQ(16384u, s()->TransferBufferSize);  // the source's preferred size, not a test's
    };
    {
        PromptWatcher watcher({IDCANCEL});
        EXPECT_EQ(3, Search(nullptr, list, 2, 8));
    }
    EXPECT_EQ(0u, s()->TestMode);
    {
        PromptWatcher watcher({1000});
        Reports reports;
        reports.stopAfter = 1;
        EXPECT_EQ(0, Search(&reports, list, 2, 8));
        EXPECT_EQ(1000u, reports.seen[0].BufferSize);
        EXPECT_EQ(1u, reports.seen[0].Success);
    }
    EXPECT_EQ(0u, s()->TestMode);
    acquireMemoryPage();
    // A search whose candidates cannot be made (no bit depths listed) leaves test mode too.
    EXPECT_EQ(-566, Search(nullptr, nullptr, 0, 8, 1, 16));
    EXPECT_EQ(0u, s()->TestMode);
    ExpectSearchStateCleared();
}

// Test files are named within their buffer: a folder too long for the name fails
// each test with -13 and writes no file under a cut name.
TEST_F(FastConfigTest, AFolderTooLongForTheTestNamesFailsEachTest) {
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,1 current=0\ncap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\n"
        "page width=16 height=8 bpp=8 type=gray\n");
    const FastConfigRecord list[] = {Config(4, 3, 8), Config(1, TWFF_BMP, 8)};
    for (size_t extra : {250u, 253u, 300u}) {
        SCOPED_TRACE(extra);
        const std::string longFolder = folder + "\\" + std::string(extra - folder.size() - 1, 'f');
        PromptWatcher watcher({1000});
        Reports reports;
        results = nullptr;
        EXPECT_EQ(-13,
                  FindFastestConfig(s(), longFolder.c_str(), 0, 8, 1, const_cast<FastConfigRecord*>(list), 2, &results,
                                    &resultCount, &best, 28, OnConfig, reinterpret_cast<uint32_t>(&reports)));
        ASSERT_EQ(2u, reports.seen.size());
        EXPECT_EQ(0u, reports.seen[0].Success);
        EXPECT_EQ(0u, reports.seen[1].Success);
        EXPECT_EQ(0xFFFFFFFFu, reports.seen[0].RequiredTime);  // never timed
        EXPECT_EQ(nullptr, results);
        ExpectSearchStateCleared();
    }
    // Nothing was written into the folder under a cut name.
    WIN32_FIND_DATAA found;
    HANDLE walk = FindFirstFileA((folder + "\\*").c_str(), &found);
    int files = 0;
    if (walk != INVALID_HANDLE_VALUE) {
        do files += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
        while (FindNextFileA(walk, &found));
        FindClose(walk);
    }
    EXPECT_EQ(0, files);
}

TEST_F(FastConfigTest, TheSearchChecksItsArguments) {
    Start("cap ICAP_XFERMECH enum UINT16 0 current=0\npage width=16 height=8 bpp=8 type=gray\n");
    FastConfigRecord* list = nullptr;
    uint32_t count = 0;
    FastConfigRecord record = {};
    const char* f = folder.c_str();
    EXPECT_EQ(-13, FindFastestConfig(nullptr, f, 0, 8, 1, nullptr, 0, &list, &count, &record, 28, nullptr, 0));
    EXPECT_EQ(-13, FindFastestConfig(s(), nullptr, 0, 8, 1, nullptr, 0, &list, &count, &record, 28, nullptr, 0));
    EXPECT_EQ(-13, FindFastestConfig(s(), f, 0, 8, 1, nullptr, 0, nullptr, &count, &record, 28, nullptr, 0));
    EXPECT_EQ(-13, FindFastestConfig(s(), f, 0, 8, 1, nullptr, 0, &list, nullptr, &record, 28, nullptr, 0));
    EXPECT_EQ(-13, FindFastestConfig(s(), f, 0, 8, 1, nullptr, 0, &list, &count, nullptr, 28, nullptr, 0));
    EXPECT_EQ(-789, FindFastestConfig(s(), f, 0, 8, 1, nullptr, 0, &list, &count, &record, 27, nullptr, 0));
    EXPECT_EQ(0u, record.StructSize);
    // Iterations outside 1 to 10 refuse the memory candidates; the native one is still searched.
    PromptWatcher watcher({1000});
    Reports reports;
    EXPECT_EQ(1, Search(&reports, nullptr, 0, 8, 11));
    ASSERT_EQ(1u, reports.seen.size());
    EXPECT_EQ(4u, reports.seen[0].TransferMode);
    ExpectSearchStateCleared();
    EXPECT_EQ(1, CountTraced(vs, DAT_USERINTERFACE, MSG_ENABLEDS));
}

}  // namespace
