// The engine against the scripted test manager: what Wine's manager cannot show
// (empty and odd source lists, refusals of the manager's own operations).
#include "testing/testdsm/testdsm_client.h"
#include "testing/vscanner/vscanner_client.h"
#include "tests/support/live_counts.h"
#include "tests/support/resource_probe.h"
#include "wine_support.h"

#include <memory>
#include <vector>

namespace {

struct Names {
    std::vector<std::string> list;
    int calls = 0;
};

int32_t VORN_API CollectNames(TwainSession*, SourceInfo* info, uint32_t user) {
    auto* n = reinterpret_cast<Names*>(user);
    ++n->calls;
    n->list.push_back(info->ProductName);
    EXPECT_LE(strlen(info->ProductName), 33u);
    EXPECT_LE(strlen(info->ProductFamily), 33u);
    EXPECT_LE(strlen(info->Manufacturer), 33u);
    return 1;
}

class TestDsmTest : public ::testing::Test {
protected:
    VTestDsmClient ctl;
    HostWindow host;
    void SetUp() override { ASSERT_TRUE(ctl.Load()) << "TWAIN_32.DLL beside the test is not the test manager"; }
    void Use(const std::string& script) { ASSERT_TRUE(ctl.SetScript(script)) << ctl.LastError(); }
};

TEST_F(TestDsmTest, AnEmptyListEndsEveryWalkAtOnce) {
    Use("nosources\ndefault none\nuserselect none\n");
    Session s(host.get());
    ASSERT_EQ(1, s.rc());
    Names n;
    EXPECT_EQ(-565, ForEachSource(s.get(), CollectNames, 16, 0, reinterpret_cast<uint32_t>(&n)));
    EXPECT_EQ(0, n.calls);
    EXPECT_EQ(-82, ForEachSource(s.get(), CollectNames, 16, 1, reinterpret_cast<uint32_t>(&n)));
    EXPECT_EQ(0, n.calls);
    SourceChoice any = {8, "VORN Virtual Scanner"};
    EXPECT_EQ(-13, ChooseSource(s.get(), &any));
    // The manager's own refusals are asked of the manager: no source, not a general failure.
    EXPECT_EQ(-82, ChooseSource(s.get(), nullptr));
    EXPECT_EQ(-82, BeginCapNegotiation(s.get()));
    EXPECT_EQ(1u, s->NotNegotiating);
    EXPECT_FALSE(IsDsmAvailable(host.get()));
}

TEST_F(TestDsmTest, OddNamesAreCutAndMatchedExactly) {
    const std::string n33(33, 'A'), n34 = std::string(33, 'B') + "C";
    Use("source name=\"" + n33 + "\" family=\"" + n34 + "\" manufacturer=\"" + n34 +
        "\"\n"
        "source name=\"" +
        n34 + "\"\nsource name=\"Scanner\"\nsource name=\"SCANNER\"\n");
    Session s(host.get());
    ASSERT_EQ(1, s.rc());
    Names n;
    ASSERT_EQ(1, ForEachSource(s.get(), CollectNames, 16, 0, reinterpret_cast<uint32_t>(&n)));
    EXPECT_EQ((std::vector<std::string>{n33, std::string(33, 'B'), "Scanner", "SCANNER"}), n.list);

    const struct {
        std::string name;
        int32_t rc;
    } rows[] = {
        {n33, 1},         {std::string(33, 'B'), 1},    {n34, -13}, {"SCANNER", 1}, {"Scanner", 1},
        {"scanner", -13}, {std::string(255, 'A'), -13},
    };
    for (const auto& r : rows) {
        SourceChoice c = {8, r.name.c_str()};
        EXPECT_EQ(r.rc, ChooseSource(s.get(), &c)) << r.name;
        if (r.rc == 1) {
            EXPECT_EQ(0, strncmp(r.name.c_str(), s->SourceIdentity.ProductName, 33)) << r.name;
        }
    }
    SourceChoice upper = {8, "SCANNER"};
    ASSERT_EQ(1, ChooseSource(s.get(), &upper));
    Names def;
    ASSERT_EQ(1, ForEachSource(s.get(), CollectNames, 16, 1, reinterpret_cast<uint32_t>(&def)));
    EXPECT_EQ((std::vector<std::string>{"SCANNER"}), def.list);
}

TEST_F(TestDsmTest, TheManagersSelectionAnswers) {
    Use("source name=\"One\"\nsource name=\"Two\"\nuserselect 1\n");
    Session s(host.get());
    ASSERT_EQ(1, s.rc());
    EXPECT_EQ(1, ChooseSource(s.get(), nullptr));
    EXPECT_STREQ("Two", s->SourceIdentity.ProductName);
    Use("source name=\"One\"\nsource name=\"Two\"\nuserselect cancel\n");
    EXPECT_EQ(-563, ChooseSource(s.get(), nullptr));
    TW_IDENTITY zero = {};
    EXPECT_EQ(0, memcmp(&zero, &s->SourceIdentity, sizeof(zero)));
}

TEST_F(TestDsmTest, RefusedOpensReportTheManagersCondition) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    ASSERT_EQ(1, vs.SetScript("cap ICAP_UNITS one UINT16 5\n"));
    Use("source name=\"One\"\nfault IDENTITY/OPENDS call=1 rc=FAILURE cc=MAXCONNECTIONS\n");
    Session s(host.get());
    ASSERT_EQ(1, s.rc());
    SourceChoice one = {8, "One"};
    ASSERT_EQ(1, ChooseSource(s.get(), &one));
    EXPECT_EQ(-83, BeginCapNegotiation(s.get()));
    EXPECT_EQ(1u, s->SourceClosed);
    EXPECT_EQ(0, ctl.OpenSourceCount());
    ASSERT_EQ(1, BeginCapNegotiation(s.get()));
    EXPECT_EQ(1, ctl.OpenSourceCount());

    // An identity the manager does not know.
    ASSERT_EQ(1, ChooseSource(s.get(), &one));
    strcpy(s->SourceIdentity.ProductName, "Nobody");
    s->SourceIdentity.Id = 0;
    int32_t rc = BeginCapNegotiation(s.get());
    EXPECT_NE(1, rc);
    EXPECT_NE(0, rc);
    EXPECT_NE(-80, rc);
}

TEST_F(TestDsmTest, AFailedOpenOfTheManagerLeavesNothingBehind) {
    Use("source name=\"One\"\nfault PARENT/OPENDSM call=1 rc=FAILURE cc=LOWMEMORY\n");
    ApplicationInfo info = MakeAppInfo(host.get());
    TwainSession* s = reinterpret_cast<TwainSession*>(0x4321);
    EXPECT_EQ(-81, OpenSession(&s, &info));
    EXPECT_EQ(reinterpret_cast<TwainSession*>(0x4321), s);
    EXPECT_EQ(host.get(), info.Window);
    EXPECT_EQ(0, OwnHiddenWindows());
    // Only the test's own reference to the library is left.
    HMODULE m = ctl.module;
    ctl.module = nullptr;
    FreeLibrary(m);
    EXPECT_EQ(nullptr, GetModuleHandleA("TWAIN_32.DLL"));
}

// A choice whose reopen of the manager fails leaves no source chosen: not the
// one chosen before, which the default-source report would still name.
TEST_F(TestDsmTest, AFailedReopenForAChoiceLeavesNoSourceChosen) {
    Use("source name=\"One\"\nsource name=\"Two\"\ndefault 0\n"
        "fault PARENT/OPENDSM call=3 rc=FAILURE cc=LOWMEMORY\n");
    Session s(host.get());
    ASSERT_EQ(1, s.rc());
    SourceChoice two = {8, "Two"};
    ASSERT_EQ(1, ChooseSource(s.get(), &two));
    EXPECT_EQ(-81, ChooseSource(s.get(), &two));
    TW_IDENTITY zero = {};
    EXPECT_EQ(0, memcmp(&zero, &s->SourceIdentity, sizeof(zero)));
    EXPECT_EQ(0u, s->ChosenByName);
    Names def;
    EXPECT_NE(1, ForEachSource(s.get(), CollectNames, 16, 1, reinterpret_cast<uint32_t>(&def)));
    EXPECT_TRUE(def.list.empty());
    // The next choice opens the manager again.
    ASSERT_EQ(1, ChooseSource(s.get(), &two));
    EXPECT_STREQ("Two", s->SourceIdentity.ProductName);
}

// A manager that refuses to close is still open and still this session's: the
// session tries the close again, so a later choice and a later session find a
// manager that opens.
TEST_F(TestDsmTest, AManagerThatRefusesToCloseIsClosedLater) {
    Use("source name=\"One\"\nsource name=\"Two\"\ndefault 0\n"
        "fault PARENT/CLOSEDSM call=1 rc=FAILURE cc=SEQERROR\n");
    SourceChoice two = {8, "Two"};
    {
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        ctl.TraceClear();
        EXPECT_EQ(1, ChooseSource(s.get(), &two));
        EXPECT_STREQ("Two", s->SourceIdentity.ProductName);
        const std::string trace = ctl.TraceText();
        EXPECT_NE(std::string::npos, trace.find("manager CONTROL/DAT_PARENT/MSG_CLOSEDSM -> rc=TWRC_SUCCESS")) << trace;
        ASSERT_EQ(1, BeginCapNegotiation(s.get()));
        EXPECT_EQ(1, ctl.OpenSourceCount());
    }
    EXPECT_EQ(0, ctl.OpenSourceCount());

    // Refused every time: the choice fails, and closing the session tries once more.
    Use("source name=\"One\"\nsource name=\"Two\"\ndefault 0\n"
        "fault PARENT/CLOSEDSM call=1 rc=FAILURE cc=SEQERROR\n"
        "fault PARENT/CLOSEDSM call=2 rc=FAILURE cc=SEQERROR\n");
    {
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        EXPECT_EQ(-569, ChooseSource(s.get(), &two));
        TW_IDENTITY zero = {};
        EXPECT_EQ(0, memcmp(&zero, &s->SourceIdentity, sizeof(zero)));
        ctl.TraceClear();
    }
    EXPECT_NE(std::string::npos, ctl.TraceText().find("manager CONTROL/DAT_PARENT/MSG_CLOSEDSM -> rc=TWRC_SUCCESS"))
        << ctl.TraceText();
    Session again(host.get());
    EXPECT_EQ(1, again.rc());
    EXPECT_EQ(1, ChooseSource(again.get(), &two));
}

int32_t VORN_API FreeEveryPage(TwainSession*, BitmapRecord* page, uint32_t user) {
    if (page && (page->flags & BF_ALLOCATED)) FreeBitmap(page);
    ++*reinterpret_cast<int*>(user);
    return 1;
}

// A source that refuses to be disabled is still enabled when it is to be
// closed: it is wound down (its transfers ended, disabled, closed) rather than
// left enabled for the rest of the session or behind the session.
TEST_F(TestDsmTest, ASourceThatRefusesToBeDisabledIsWoundDownAndClosed) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    const std::string scanner =
        "identity name=\"VORN Virtual Scanner\"\n"
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
        "page count=3 width=16 height=8 bpp=8 type=gray\n";
    Use("source name=\"VORN Virtual Scanner\"\n");
    {
        // Refused once, at the end of the acquisition.
        ASSERT_EQ(1, vs.SetScript(
                         (scanner + "fault CONTROL/USERINTERFACE/DISABLEDS call=1 rc=FAILURE cc=SEQERROR\n").c_str()));
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        int pages = 0;
        EXPECT_EQ(1,
                  AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages)));
        EXPECT_EQ(3, pages);
        EXPECT_EQ(3, vs.GetState());
        EXPECT_EQ(1u, s->SourceClosed);
        EXPECT_EQ(0, ctl.OpenSourceCount());
        pages = 0;
        EXPECT_EQ(1,
                  AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages)));
        EXPECT_EQ(3, pages);
    }
    {
        // Refused for the whole acquisition: still enabled when the session ends,
        // which winds it down once the source lets it.
        ASSERT_EQ(1, vs.SetScript(
                         (scanner + "fault CONTROL/USERINTERFACE/DISABLEDS from=1 rc=FAILURE cc=SEQERROR\n").c_str()));
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        int pages = 0;
        AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages));
        EXPECT_EQ(3, pages);
        EXPECT_EQ(5, vs.GetState());
        ASSERT_EQ(1, vs.SetScript(scanner.c_str()));
        EXPECT_EQ(5, vs.GetState());
    }
    EXPECT_EQ(3, vs.GetState());
    EXPECT_EQ(0, ctl.OpenSourceCount());
    Session again(host.get());
    EXPECT_EQ(1, again.rc());
}

// A source that refuses to drop its pending transfers at once has them ended
// one by one, so that it can be disabled and closed after a failed page on
// every road.
TEST_F(TestDsmTest, TransfersASourceWillNotDropAreEndedOneByOne) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    const struct {
        const char* mechanism;
        const char* failure;
        int32_t rc;
    } roads[] = {
        {"0", "fault IMAGE/IMAGENATIVEXFER/GET call=2 rc=FAILURE cc=PAPERJAM\n", -583},
        {"2", "fault IMAGE/IMAGEMEMXFER/GET call=2 rc=FAILURE cc=PAPERJAM\n", -583},
        {"1", "fault IMAGE/IMAGEFILEXFER/GET call=2 rc=FAILURE cc=PAPERJAM\n", -583},
        {"0", "fault IMAGE/IMAGENATIVEXFER/GET call=2 rc=CANCEL\n", -563},
    };
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    Use("source name=\"VORN Virtual Scanner\"\n");
    for (const auto& r : roads) {
        SCOPED_TRACE(std::string(r.mechanism) + ": " + r.failure);
        const std::string script = std::string("identity name=\"VORN Virtual Scanner\"\n") +
                                   "cap ICAP_XFERMECH enum UINT16 0,1,2 current=" + r.mechanism +
                                   "\npage count=5 width=16 height=8 bpp=8 type=gray\n"
                                   "fault CONTROL/PENDINGXFERS/RESET rc=FAILURE cc=BUMMER\n" +
                                   r.failure;
        ASSERT_EQ(1, vs.SetScript(script.c_str()));
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        snprintf(s->FileTransferName, sizeof s->FileTransferName, "%svorn_drop_test.bmp", folder);
        s->FileTransferFormat = TWFF_BMP;
        int pages = 0;
        EXPECT_EQ(r.rc,
                  AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages)));
        EXPECT_EQ(1, pages);
        EXPECT_EQ(3, vs.GetState());
        EXPECT_EQ(1u, s->SourceClosed);
        EXPECT_EQ(0, ctl.OpenSourceCount());
        DeleteFileA(s->FileTransferName);
    }
}

// The record bytes of an image information answer, as hex for the manager's script.
std::string ImageInfoHex(int32_t width, int32_t length, int16_t samples, int16_t bits, uint16_t pixelType) {
    TW_IMAGEINFO info = {};
    info.XResolution.Whole = info.YResolution.Whole = 100;
    info.ImageWidth = width;
    info.ImageLength = length;
    info.SamplesPerPixel = samples;
    for (int i = 0; i < samples && i < 8; ++i)
        info.BitsPerSample[i] = static_cast<TW_INT16>(samples ? bits / samples : 0);
    info.BitsPerPixel = bits;
    info.PixelType = static_cast<TW_INT16>(pixelType);
    info.Compression = TWCP_NONE;
    std::string hex;
    char byte[3];
    for (size_t i = 0; i < sizeof info; ++i) {
        snprintf(byte, sizeof byte, "%02x", reinterpret_cast<const uint8_t*>(&info)[i]);
        hex += byte;
    }
    return hex;
}

// Image information that no page can have, and pending counts that do not match
// the pages left, on the memory road: no page that does not exist reaches the
// callback, the batch answers a failure, and the source ends closed.
TEST_F(TestDsmTest, ImpossiblePagesAndWrongCountsEndTheBatchAsAFailure) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    ASSERT_EQ(1, vs.SetScript("identity name=\"VORN Virtual Scanner\"\n"
                              "cap ICAP_XFERMECH enum UINT16 0,1,2 current=2\n"
                              "page count=3 width=16 height=8 bpp=8 type=gray\n"));
    const struct {
        const char* what;
        std::string answer;
        int pages;
    } cases[] = {
        {"no width", "answer IMAGE/IMAGEINFO/GET after hex=" + ImageInfoHex(0, 8, 1, 8, TWPT_GRAY), 0},
        {"negative width", "answer IMAGE/IMAGEINFO/GET after hex=" + ImageInfoHex(-16, 8, 1, 8, TWPT_GRAY), 0},
        {"no length", "answer IMAGE/IMAGEINFO/GET after hex=" + ImageInfoHex(16, 0, 1, 8, TWPT_GRAY), 0},
        {"unknown length", "answer IMAGE/IMAGEINFO/GET after hex=" + ImageInfoHex(16, -1, 1, 8, TWPT_GRAY), 0},
        {"no depth", "answer IMAGE/IMAGEINFO/GET after hex=" + ImageInfoHex(16, 8, 1, 0, TWPT_GRAY), 0},
        {"second page without width",
         "answer IMAGE/IMAGEINFO/GET after call=2 hex=" + ImageInfoHex(0, 8, 1, 8, TWPT_GRAY), 1},
        {"more pending than left", "answer PENDINGXFERS/ENDXFER after from=1 hex=0500", 3},
        {"an unknown number for ever", "answer PENDINGXFERS/ENDXFER after from=1 hex=ffff", 3},
        {"none pending after the first", "answer PENDINGXFERS/ENDXFER after call=1 hex=0000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Use("source name=\"VORN Virtual Scanner\"\n" + c.answer + "\n");
        Session s(host.get());
        ASSERT_EQ(1, s.rc());
        int pages = 0;
        const int32_t rc =
            AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages));
        EXPECT_NE(1, rc);
        EXPECT_EQ(c.pages, pages);
        EXPECT_EQ(3, vs.GetState());
        EXPECT_EQ(1u, s->SourceClosed);
        EXPECT_EQ(0, ctl.OpenSourceCount());
    }
}

// A host window destroyed while its session is open takes the session's hidden
// window with it (the host owns it): a source enabled now could post its
// events nowhere, so the loops refuse to enable it instead of waiting for ever.
TEST_F(TestDsmTest, ASessionWhoseWindowIsGoneEnablesNoSource) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    ASSERT_EQ(1, vs.SetScript("identity name=\"VORN Virtual Scanner\"\n"
                              "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                              "page count=2 width=16 height=8 bpp=8 type=gray\n"));
    Use("source name=\"VORN Virtual Scanner\"\n");
    auto owner = std::make_unique<HostWindow>();
    Session s(owner->get());
    ASSERT_EQ(1, s.rc());
    const HWND hidden = s->ParentWindow;
    owner.reset();
    ASSERT_FALSE(IsWindow(hidden));
    ctl.TraceClear();
    int pages = 0;
    EXPECT_EQ(-13, AcquirePages(s.get(), nullptr, 164, FreeEveryPage, 0, nullptr, reinterpret_cast<uint32_t>(&pages)));
    EXPECT_EQ(-13, RunTemplateDialog(s.get(), "NUL", nullptr, nullptr, 0));
    EXPECT_EQ(0, pages);
    EXPECT_EQ(std::string::npos, ctl.TraceText().find("DAT_USERINTERFACE/MSG_ENABLEDS")) << ctl.TraceText();
    EXPECT_EQ(3, vs.GetState());
    EXPECT_EQ(1u, s->SourceClosed);
    EXPECT_EQ(0, ctl.OpenSourceCount());
}

// What the process holds: the kernel's blocks, busy blocks of the process
// heap (where containers and the engine's records live), handles, threads.
struct Holdings {
    LiveCounts live;
    int heapBusy, handles, threads;
    static Holdings Now() {
        return {LiveCounts::Now(), probe::ProcessHeapBusy(), probe::OpenHandles(), probe::OwnThreads()};
    }
};

// Sessions opened and closed, sources listed and chosen, the manager or the
// source refusing to open: a hundred rounds of each hold nothing more after
// than after the first.
TEST_F(TestDsmTest, RepeatedSessionsListsAndRefusedOpensHoldNothing) {
    const struct {
        const char* what;
        std::string script;
        bool opens;
    } cases[] = {
        {"opened", "source name=\"One\"\nsource name=\"Two\"\ndefault 1\n", true},
        {"manager refuses", "source name=\"One\"\nfault PARENT/OPENDSM from=1 rc=FAILURE cc=LOWMEMORY\n", false},
        {"source refuses", "source name=\"One\"\nfault IDENTITY/OPENDS from=1 rc=FAILURE cc=MAXCONNECTIONS\n", true},
        {"no sources", "nosources\ndefault none\nuserselect none\n", true},
    };
    const int rounds = 100;
    for (const auto& c : cases) {
        Use(c.script);
        int listed = 0, opened = 0;
        auto round = [&] {
            Session s(host.get());
            if (s.rc() != 1) return;
            ++opened;
            Names n;
            ForEachSource(s.get(), CollectNames, 16, 0, reinterpret_cast<uint32_t>(&n));
            ForEachSource(s.get(), CollectNames, 16, 1, reinterpret_cast<uint32_t>(&n));
            SourceChoice one = {8, "One"}, nobody = {8, "Nobody"};
            ChooseSource(s.get(), &nobody);
            if (ChooseSource(s.get(), &one) == 1) {
                BeginCapNegotiation(s.get());
                EndCapNegotiation(s.get());
            }
            ChooseSource(s.get(), nullptr);
            listed += n.calls;
        };
        for (int i = 0; i < 3; ++i) round();
        const Holdings before = Holdings::Now();
        for (int i = 0; i < rounds; ++i) round();
        const Holdings after = Holdings::Now();
        EXPECT_EQ(before.live, after.live) << c.what;
        EXPECT_LT(after.heapBusy - before.heapBusy, rounds / 2)
            << c.what << ": heap blocks " << before.heapBusy << " -> " << after.heapBusy;
        EXPECT_LT(after.handles - before.handles, rounds / 2) << c.what;
        EXPECT_EQ(before.threads, after.threads) << c.what;
        EXPECT_EQ(0, ctl.OpenSourceCount()) << c.what;
        EXPECT_EQ(c.opens ? rounds + 3 : 0, opened) << c.what;
        EXPECT_EQ(c.opens && listed == 0, c.script.find("nosources") != std::string::npos) << c.what;
    }
}

}  // namespace
