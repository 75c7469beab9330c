// The map from TWAIN return and condition codes to status codes, and the
// argument checks that come before any triplet.
#include "fake_dsm.h"
#include "wine_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the engine's status codes, the triplets it sends and the memory it frees, with a scripted
// manager in place of a real one. A test typically builds a BareSession, gives b.dsm a handler
// that answers triplets, calls the engine, then reads the call log. The log keeps growing until a
// test clears it, so later counts include earlier steps. Handlers hand out global blocks that
// become the engine's to free, and tests keep the handles to see that they are gone. Messages are
// posted before the call under test, because the engine's loop runs inside that call.
int32_t VORN_API FreePage(TwainSession*, BitmapRecord* page, uint32_t) {
    if (page) FreeBitmap(page);
    return 1;
}

// Return codes other than TWRC_FAILURE carry their whole meaning, so the map must not spend a
// DAT_STATUS triplet on them. Codes without a status of their own, such as 8 or 0xFFFF, come out
// as 0.
TEST(ResultMap, ReturnCodes) {
    BareSession b;
    const struct {
        TW_UINT16 rc;
        int32_t status;
    } rows[] = {
        {TWRC_SUCCESS, 1},
        {TWRC_CHECKSTATUS, -564},
        {TWRC_CANCEL, -563},
        {TWRC_DSEVENT, 0},
        {TWRC_NOTDSEVENT, 0},
        {TWRC_XFERDONE, 0},
        {TWRC_ENDOFLIST, -565},
        {8, 0},
        {0x8000, 0},
        {0xFFFF, 0},
    };
    for (const auto& r : rows) {
        // Cleared for each row, so that the emptiness check speaks for this return code alone.
        b.dsm.calls.clear();
        EXPECT_EQ(r.status, b.s.MapTwainResult(r.rc, &b.s.SourceIdentity)) << r.rc;
        EXPECT_TRUE(b.dsm.calls.empty()) << "no status is asked for return code " << r.rc;
    }
}

// TWRC_FAILURE does not say what went wrong, so the map asks for the condition code and turns that
// into the status. Several conditions may share one status: 6, 13, 14 and 15 all give -566.
// Conditions such as 7, 24 or 0x8001 have none of their own and give 0.
TEST(ResultMap, ConditionCodesOfAFailure) {
    BareSession b;
    const struct {
        TW_UINT16 cc;
        int32_t status;
    } rows[] = {
        {0, 0},     {1, -80},   {2, -81},   {3, -82},   {4, -83},       {5, -84},    {6, -566},
        {7, 0},     {8, 0},     {9, -86},   {10, -568}, {11, -569},     {12, -567},  {13, -566},
        {14, -566}, {15, -566}, {16, -579}, {17, -580}, {18, -581},     {19, -582},  {20, -583},
        {21, -584}, {22, -585}, {23, -586}, {24, 0},    {0x8000, -578}, {0x8001, 0}, {0xFFFF, 0},
    };
    for (const auto& r : rows) {
        TW_UINT16 cc = r.cc;
        b.dsm.handler = [cc](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            // The condition is written only for DAT_STATUS, since the data pointer of another
            // triplet points to another structure.
            if (dat == DAT_STATUS) static_cast<TW_STATUS*>(data)->ConditionCode = cc;
            return TWRC_SUCCESS;
        };
        EXPECT_EQ(r.status, b.s.MapTwainResult(TWRC_FAILURE, &b.s.SourceIdentity)) << "condition " << r.cc;
    }
}

// Asking the wrong party would give a condition that belongs to some other operation, and asking
// late could find it already replaced. The test therefore checks both the destination of each
// status request and its place in the log.
TEST(ResultMap, ConditionIsAskedOfWhoeverFailedRightAfterTheTriplet) {
    BareSession b;
    std::vector<bool> statusToSource;
    b.dsm.handler = [&](pTW_IDENTITY dest, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_STATUS) {
            statusToSource.push_back(dest != nullptr);
            // The answer depends on who is asked, so the final status shows the destination too:
            // the manager's TWCC_NODS (3) becomes -82 and the source's TWCC_PAPERJAM (20) becomes
            // -583.
            static_cast<TW_STATUS*>(data)->ConditionCode = dest ? TWCC_PAPERJAM : TWCC_NODS;
            return TWRC_SUCCESS;
        }
        return TWRC_FAILURE;
    };
    // A manager operation (opening a source) asks the manager.
    EXPECT_EQ(-82, b.s.OpenSource());
    // An open that failed must not mark the source as open, or a later close would be sent to a
    // source that never opened.
    EXPECT_EQ(1u, b.s.SourceClosed);
    // A source operation asks the source.
    TW_CAPABILITY cap = {ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(-583, GetCap(&b.s, &cap, V_VTWAIN_CAPABILITY_GETCURRENT));
    // Two operations, each followed directly by its own status request, make four calls. GetCap
    // adds no open of its own, although the source is still marked closed.
    ASSERT_EQ(4u, b.dsm.calls.size());
    EXPECT_EQ(DAT_IDENTITY, b.dsm.calls[0].Dat);
    EXPECT_EQ(DAT_STATUS, b.dsm.calls[1].Dat);
    EXPECT_EQ(DAT_CAPABILITY, b.dsm.calls[2].Dat);
    EXPECT_EQ(DAT_STATUS, b.dsm.calls[3].Dat);
    EXPECT_EQ((std::vector<bool>{false, true}), statusToSource);
}

// The status request fails as well and leaves the condition code unwritten. The result must still
// be a definite one, -80, the same as for condition 1, and not depend on what the structure
// happened to hold.
TEST(ResultMap, AnUnwrittenStatusReadsAsTheGeneralTwainFailure) {
    BareSession b;
    b.dsm.handler = [](pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) -> TW_UINT16 { return TWRC_FAILURE; };
    EXPECT_EQ(-80, b.s.MapTwainResult(TWRC_FAILURE, &b.s.SourceIdentity));
}

// The user value carries the address of an int in 32 bits. The argument rows below pass 0 for it,
// so a callback that ran in spite of a refused argument would write through a null pointer.
int32_t VORN_API CountingSourceCallback(TwainSession*, SourceInfo*, uint32_t user) {
    ++*reinterpret_cast<int*>(user);
    return 1;
}

// The callback owns both the container and the block that holds the capability record. The
// container goes first, because its handle is stored in that block. FreeGlobalBlock takes the
// address of a pointer, hence the local copy.
int32_t VORN_API NoCaps(TwainSession*, uint32_t, TW_CAPABILITY* cap, uint32_t) {
    if (cap) {
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return 1;
}

// The refusals follow a pattern: null pointers and unknown modes give -13, a wrong size gives
// -789, and a null settings record gives -814. A refused call must send nothing and write nothing
// to the caller's records.
TEST(Arguments, NullsAndWrongSizesAreRefusedBeforeAnyTriplet) {
    BareSession b;
    TwainSession* s = &b.s;
    TW_CAPABILITY cap = {ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    ScanSettings settings = {};
    // These sizes are the base for the two copies below. Each copy changes a single field, 412 to
    // 400 or 288 to 287, so a -789 can be traced to that one size.
    settings.StructSize = 412;
    settings.ImagePartSize = 48;
    settings.TransferPartSize = 288;
    settings.ColourPartSize = 60;
    ScanSettings shortRecord = settings;
    shortRecord.StructSize = 400;
    ScanSettings badPart = settings;
    badPart.TransferPartSize = 287;
    // One less than the size of 8 with which the negotiation test further down gets its choices
    // accepted.
    SourceChoice choice = {7, "x"};
    int count = 0;
    ApplicationInfo info = {};
    // One less than the 808 used in the next test. The window is a real one, so that the size is
    // the only thing wrong with this record.
    info.StructSize = 807;
    info.Window = GetDesktopWindow();
    TwainSession* out = nullptr;
    BitmapRecord bitmap = {};
    TW_EXTIMAGEINFO ext = {1, {}};
    TemplateFile* file = nullptr;
    TW_CAPABILITY* capOut = nullptr;
    uint32_t records = 0;

    // The calls are made while the table is being filled, in the order of its rows. By the time
    // the loop compares the results all of them have run, so the checks after the loop judge their
    // combined side effects.
    const struct {
        const char* what;
        int32_t expected;
        int32_t got;
    } rows[] = {
        {"OpenSession null out", -13, OpenSession(nullptr, &info)},
        {"OpenSession null record", -13, OpenSession(&out, nullptr)},
        {"OpenSession size 807", -789, OpenSession(&out, &info)},
        {"CloseSession null", -13, CloseSession(nullptr)},
        {"CloseSession null session", -13, CloseSession(&out)},
        {"BeginCapNegotiation null", -13, BeginCapNegotiation(nullptr)},
        {"EndCapNegotiation null", -13, EndCapNegotiation(nullptr)},
        {"SetCap null session", -13, SetCap(nullptr, &cap, 1)},
        {"SetCap null cap", -13, SetCap(s, nullptr, 1)},
        {"SetCap mode 3", -13, SetCap(s, &cap, 3)},
        {"GetCap mode 2", -13, GetCap(s, &cap, 2)},
        {"GetCap mode 6", -13, GetCap(s, &cap, 6)},
        {"GetCap null cap", -13, GetCap(s, nullptr, 3)},
        {"ForEachSupportedCap null", -13, ForEachSupportedCap(nullptr, NoCaps, 3, 0)},
        {"ForEachSupportedCap no callback", -13, ForEachSupportedCap(s, nullptr, 3, 0)},
        {"ForEachSource null", -13, ForEachSource(nullptr, CountingSourceCallback, 16, 0, 0)},
        {"ForEachSource no callback", -13, ForEachSource(s, nullptr, 16, 0, 0)},
        {"ForEachSource size 15", -789, ForEachSource(s, CountingSourceCallback, 15, 0, 0)},
        {"ForEachSource mode 2", -13, ForEachSource(s, CountingSourceCallback, 16, 2, 0)},
        {"ChooseSource null", -13, ChooseSource(nullptr, &choice)},
        {"ChooseSource size 7", -789, ChooseSource(s, &choice)},
        {"ApplyScanSettings null session", -13, ApplyScanSettings(nullptr, &settings, 1, nullptr, 0)},
        {"ApplyScanSettings null record", -814, ApplyScanSettings(s, nullptr, 1, nullptr, 0)},
        {"ApplyScanSettings size 400", -789, ApplyScanSettings(s, &shortRecord, 1, nullptr, 0)},
        {"ApplyScanSettings part 287", -789, ApplyScanSettings(s, &badPart, 1, nullptr, 0)},
        {"ApplyScanSettings mode 3", -13, ApplyScanSettings(s, &settings, 3, nullptr, 0)},
        {"ReadScanSettings null session", -13, ReadScanSettings(nullptr, &settings, 412, 3)},
        {"ReadScanSettings null record", -13, ReadScanSettings(s, nullptr, 412, 3)},
        {"ReadScanSettings size 411", -789, ReadScanSettings(s, &settings, 411, 3)},
        {"ReadScanSettings part 287", -789, ReadScanSettings(s, &badPart, 412, 3)},
        {"AcquirePages null session", -13, AcquirePages(nullptr, &bitmap, 164, nullptr, 0, nullptr, 0)},
        {"AcquirePages no record or callback", -13, AcquirePages(s, nullptr, 164, nullptr, 0, nullptr, 0)},
        {"AcquirePages size 163", -789, AcquirePages(s, &bitmap, 163, nullptr, 0, nullptr, 0)},
        {"RunTemplateDialog null session", -13, RunTemplateDialog(nullptr, "t.tpl", nullptr, nullptr, 0)},
        {"RunTemplateDialog null name", -13, RunTemplateDialog(s, nullptr, nullptr, nullptr, 0)},
        {"QueryExtImageInfo null session", -13, QueryExtImageInfo(nullptr, &ext)},
        {"QueryExtImageInfo null block", -13, QueryExtImageInfo(s, nullptr)},
        {"QueryExtImageInfo outside a page", -569, QueryExtImageInfo(s, &ext)},
        {"FreeExtImageInfo null", -13, FreeExtImageInfo(nullptr)},
        {"OpenTemplate null out", -13, OpenTemplate(s, nullptr, "t.tpl", 0)},
        {"OpenTemplate null name", -13, OpenTemplate(s, &file, nullptr, 0)},
        {"OpenTemplate mode 2", -13, OpenTemplate(s, &file, "t.tpl", 2)},
        {"WriteTemplateCap null file", -13, WriteTemplateCap(s, nullptr, &cap)},
        {"ReadTemplateCap null file", -13, ReadTemplateCap(s, nullptr, &capOut, 0)},
        {"CountTemplateCaps null file", -13, CountTemplateCaps(s, nullptr, &records)},
        {"CloseTemplate null file", -13, CloseTemplate(s, nullptr)},
        {"FastAcquireToFiles null name", -13, FastAcquireToFiles(s, nullptr, 0, 1, 6, 8, 0, 0, 1, nullptr, 0)},
        {"FastAcquireToFiles mode 3", -13, FastAcquireToFiles(s, "p.bmp", 0, 3, 6, 8, 0, 0, 1, nullptr, 0)},
        {"MakeOneValue null", -13, MakeOneValue(nullptr, TWTY_UINT16, 1)},
        {"MakeRange type 15", -13, MakeRange(&cap, 15, 0, 1, 1, 0, 0)},
        {"GetContainerValue null out", -13, GetContainerValue(&cap, 0, nullptr)},
        {"FreeCapContainer null", -13, FreeCapContainer(nullptr)},
        {"FreeGlobalBlock null", -13, FreeGlobalBlock(nullptr)},
    };
    for (const auto& r : rows) EXPECT_EQ(r.expected, r.got) << r.what;
    // Not even the calls made with a valid session, such as SetCap with mode 3 or ForEachSource
    // with size 15, got as far as sending a triplet.
    EXPECT_TRUE(b.dsm.calls.empty());
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, out);
    // ReadScanSettings was given this record and refused it for its part size. The field still
    // holds 412, so the refusal did not clear or refill the record first.
    EXPECT_EQ(412u, badPart.StructSize);
    // AcquirePages refused the size 163 before it touched the record, so the field still has its
    // zero from the initialisation.
    EXPECT_EQ(0u, bitmap.structSize);
    EXPECT_EQ(nullptr, file);
    EXPECT_EQ(nullptr, capOut);
    EXPECT_EQ(nullptr, cap.hContainer);
    // GetFileAttributesA answers 0xFFFFFFFF when there is no such file. The refused template calls
    // that named t.tpl must not have created it on the way.
    EXPECT_EQ(0xFFFFFFFFu, GetFileAttributesA("t.tpl"));
}

TEST(Arguments, OpenSessionWithoutAWindowMakesNone) {
    ApplicationInfo info = {};
    // The size is right this time, so the -13 comes from the null window and not from the size
    // check, which would answer -789.
    info.StructSize = 808;
    TwainSession* out = nullptr;
    EXPECT_EQ(-13, OpenSession(&out, &info));
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_EQ(nullptr, out);
}

// Without a loaded manager every road answers -562 before it sends anything;
// loading one needs a parent window.
TEST(Arguments, WithoutAManagerEveryRoadAnswers562) {
    BareSession b;
    // Takes the manager away from the session while the rest of the session stays as it was, so
    // the rows below differ from the working case in this one respect.
    b.dsm.Detach(b.s);
    TwainSession* s = &b.s;
    TW_CAPABILITY cap = {ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    const struct {
        const char* what;
        int32_t got;
    } rows[] = {
        {"OpenDsm", s->OpenDsm(&s->AppInfo)},
        {"OpenSource", s->OpenSource()},
        {"AcquireEventLoop", s->AcquireEventLoop(nullptr)},
        {"TemplateEventLoop", s->TemplateEventLoop("t.tpl", nullptr, nullptr, 0)},
        {"FastEventLoop", s->FastEventLoop()},
        {"BeginCapNegotiation", BeginCapNegotiation(s)},
        {"GetCap", GetCap(s, &cap, V_VTWAIN_CAPABILITY_GETCURRENT)},
        {"AcquirePages", AcquirePages(s, nullptr, 164, FreePage, 0, nullptr, 0)},
        {"FastAcquireToFiles", FastAcquireToFiles(s, "p.bmp", 0, 4, 6, 8, 0, 0, 1, nullptr, 0)},
    };
    for (const auto& r : rows) EXPECT_EQ(-562, r.got) << r.what;
    // BeginCapNegotiation and OpenSource failed above, and neither may leave its flag half
    // changed: the source still counts as closed and no negotiation as begun.
    EXPECT_EQ(1u, s->SourceClosed);
    EXPECT_EQ(1u, s->NotNegotiating);
    EXPECT_EQ(nullptr, cap.hContainer);

    // LoadDsm must check the window before it stores it. Otherwise a refused call would replace
    // the session's parent window with null.
    const HWND before = s->ParentWindow;
    EXPECT_EQ(-13, s->LoadDsm(nullptr));
    EXPECT_EQ(before, s->ParentWindow);
    EXPECT_EQ(nullptr, s->Dsm);
    EXPECT_TRUE(b.dsm.calls.empty());
    // Undoes the Detach above, so that the session is torn down in the state in which it was set
    // up.
    b.dsm.Attach(b.s);
}

// Both flags are negated: NotNegotiating is 0 inside the bracket and SourceClosed is 0 while the
// source is open. Ending the bracket sets only the first back to 1, so the source stays open for
// whatever follows.
TEST(Negotiation, BracketOpensTheSourceOnceAndLeavesItOpen) {
    BareSession b;
    EXPECT_EQ(1, BeginCapNegotiation(&b.s));
    EXPECT_EQ(0u, b.s.NotNegotiating);
    EXPECT_EQ(0u, b.s.SourceClosed);
    // A second begin inside the bracket succeeds without sending another open, which the count of
    // one MSG_OPENDS shows.
    EXPECT_EQ(1, BeginCapNegotiation(&b.s));
    EXPECT_EQ(1u, b.dsm.Count(DAT_IDENTITY, MSG_OPENDS));
    EXPECT_EQ(1, EndCapNegotiation(&b.s));
    EXPECT_EQ(1u, b.s.NotNegotiating);
    EXPECT_EQ(0u, b.s.SourceClosed);
    EXPECT_EQ(0u, b.dsm.Count(DAT_IDENTITY, MSG_CLOSEDS));

    // A failed close leaves the source marked open, so the next close tries again.
    b.dsm.handler = [](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF) -> TW_UINT16 {
        return dat == DAT_IDENTITY ? TWRC_FAILURE : TWRC_SUCCESS;
    };
    // The handler fails the close but writes no condition code for the status request that
    // follows, so the test asks only that the result is not success.
    EXPECT_NE(1, b.s.CloseSource());
    EXPECT_EQ(0u, b.s.SourceClosed);
    b.dsm.handler = nullptr;
    EXPECT_EQ(1, b.s.CloseSource());
    EXPECT_EQ(1u, b.s.SourceClosed);
    // The refused close and the one that worked are both in the log, which has not been cleared
    // since the start. A close skipped on the second try would leave the count at 1.
    EXPECT_EQ(2u, b.dsm.Count(DAT_IDENTITY, MSG_CLOSEDS));
}

// A source that refuses to close when another is chosen: it stays the current
// source, marked open, so that the next close tries it again; the choice is
// refused and the manager is left as it was. Once it closes, the choice works
// and the new source is opened by the next open.
TEST(Negotiation, AChoiceWhileTheSourceRefusesToCloseChangesNothing) {
    BareSession b;
    bool refuseClose = true;
    int walked = 0;
    std::vector<std::string> opened;
    b.dsm.handler = [&](pTW_IDENTITY dest, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_STATUS) {
            // The reason given for the refused close. TWCC_SEQERROR is condition 11, which the map
            // turns into the -569 expected from ChooseSource.
            static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_SEQERROR;
            return TWRC_SUCCESS;
        }
        // The script covers only identity triplets sent to the manager, which have no destination;
        // the others simply succeed.
        if (dat != DAT_IDENTITY || dest) return TWRC_SUCCESS;
        auto* id = static_cast<TW_IDENTITY*>(data);
        switch (msg) {
            // MSG_GETFIRST starts the walk again and falls through to deliver the first entry. The
            // walk hands out Alpha with Id 10 and Beta with Id 11; at walked == 2 it reports the
            // end of the list.
            case MSG_GETFIRST: walked = 0; [[fallthrough]];
            case MSG_GETNEXT:
                if (walked == 2) return TWRC_ENDOFLIST;
                memset(id, 0, sizeof(*id));
                id->Id = static_cast<TW_UINT32>(10 + walked);
                // The counter moves on here, after the Id was computed from it, so the Id and the
                // name belong to the same entry.
                strcpy(id->ProductName, walked++ == 0 ? "Alpha" : "Beta");
                return TWRC_SUCCESS;
            case MSG_OPENDS: opened.push_back(id->ProductName); return TWRC_SUCCESS;
            case MSG_CLOSEDS: return refuseClose ? TWRC_FAILURE : TWRC_SUCCESS;
            default: return TWRC_SUCCESS;
        }
    };
    SourceChoice alpha = {8, "Alpha"}, beta = {8, "Beta"};
    ASSERT_EQ(1, ChooseSource(&b.s, &alpha));
    // Opens Alpha. Ending the bracket leaves it open, which is the state the refused choice below
    // needs.
    ASSERT_EQ(1, BeginCapNegotiation(&b.s));
    EXPECT_EQ(1, EndCapNegotiation(&b.s));
    // From here on the log shows only what the refused choice and the calls after it send.
    b.dsm.calls.clear();

    EXPECT_EQ(-569, ChooseSource(&b.s, &beta));
    EXPECT_STREQ("Alpha", b.s.SourceIdentity.ProductName);
    EXPECT_EQ(0u, b.s.SourceClosed);
    // The close is tried first, and its refusal ends the choice: the manager is not opened again
    // and the list of sources is not walked.
    EXPECT_EQ(0u, b.dsm.Count(DAT_PARENT, MSG_OPENDSM));
    EXPECT_EQ(0u, b.dsm.Count(DAT_IDENTITY, MSG_GETFIRST));
    EXPECT_EQ(1, BeginCapNegotiation(&b.s));  // still open: nothing is sent
    EXPECT_EQ(0u, b.dsm.Count(DAT_IDENTITY, MSG_OPENDS));
    EXPECT_EQ(1, EndCapNegotiation(&b.s));

    refuseClose = false;
    EXPECT_EQ(1, ChooseSource(&b.s, &beta));
    EXPECT_STREQ("Beta", b.s.SourceIdentity.ProductName);
    // The choice itself does not open Beta. It leaves the source marked closed, and the next
    // BeginCapNegotiation sends the open.
    EXPECT_EQ(1u, b.s.SourceClosed);
    EXPECT_EQ(1, BeginCapNegotiation(&b.s));
    // Alpha appears once although its bracket was begun twice, which confirms that the refused
    // choice neither closed nor reopened it.
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), opened);
}

// EndTransfer answers 1 when more transfers are pending and 0 when none are. A source that does
// not know how many remain reports 0xFFFF, which must count as more, or the batch would stop after
// its first page.
TEST(Transfers, EndTransferCountsAnUnknownNumberAsMore) {
    BareSession b;
    for (TW_UINT16 count : {0, 1, 0xFFFF}) {
        b.dsm.handler = [count](pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            static_cast<TW_PENDINGXFERS*>(data)->Count = count;
            return TWRC_SUCCESS;
        };
        EXPECT_EQ(count ? 1 : 0, b.s.EndTransfer()) << count;
    }
    b.dsm.handler = [](pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
        static_cast<TW_PENDINGXFERS*>(data)->Count = 2;
        return TWRC_FAILURE;
    };
    // The count says 2, but the triplet failed, so the count does not apply and no more transfers
    // are expected.
    EXPECT_EQ(0, b.s.EndTransfer());
}

// A source whose every native page is no DIB (no handle, a block too small for
// a header, a header that claims more rows than the block holds) and whose
// count of pending transfers never reaches 0: no page ever reaches the
// callback, so the engine gives up rather than take such pages for ever.
TEST(Transfers, NativePagesThatNeverBecomeBitmapsEndTheBatch) {
    enum Kind { NoHandle, TooSmall, TooManyRows };
    for (Kind kind : {NoHandle, TooSmall, TooManyRows}) {
        SCOPED_TRACE(kind);
        BareSession b;
        // Marks the source open directly, so that the transfer loop can be run without an open
        // being sent first.
        b.s.SourceClosed = 0;
        int taken = 0;
        std::vector<HGLOBAL> handed;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_IMAGEINFO: {
                    auto* info = static_cast<TW_IMAGEINFO*>(data);
                    info->ImageWidth = 8, info->ImageLength = 4, info->BitsPerPixel = 8, info->PixelType = TWPT_GRAY;
                    return TWRC_SUCCESS;
                }
                case DAT_IMAGENATIVEXFER: {
                    // The test's own end, far past any reasonable bound.
                    if (++taken > 20000) return TWRC_FAILURE;
                    HGLOBAL h = nullptr;
                    if (kind == TooSmall) {
                        h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4);
                    } else if (kind == TooManyRows) {
                        // The block has room for a header of 40 bytes, 256 colours of 4 bytes and
                        // one row of 8 bytes, 1072 bytes in all. The header claims 100000 rows of
                        // 8 bytes, so reading them would run far past the end.
                        h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(BITMAPINFOHEADER) + 1024 * 4 + 8);
                        auto* bih = static_cast<BITMAPINFOHEADER*>(GlobalLock(h));
                        bih->biSize = sizeof(BITMAPINFOHEADER), bih->biWidth = 8, bih->biHeight = 100000;
                        bih->biPlanes = 1, bih->biBitCount = 8;
                        GlobalUnlock(h);
                    }
                    // The handles are kept because the engine receives ownership with the page.
                    // They serve later to ask Windows whether each block still exists.
                    if (h) handed.push_back(h);
                    *static_cast<TW_HANDLE*>(data) = h;
                    return TWRC_XFERDONE;
                }
                case DAT_PENDINGXFERS:
                    // While transfers are merely ended, one more page stays pending. Only a reset
                    // brings the count to 0, so it is the engine's own limit that has to end the
                    // loop.
                    static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET ? 0 : 1;
                    return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        b.s.PageCallback = &FreePage;
        const int32_t rc = b.s.NativeTransferLoop();
        // Giving up must not look like a finished batch. The test leaves the exact status open and
        // asks only that it is not 1.
        EXPECT_NE(1, rc);
        EXPECT_LT(taken, 1000);
        // The pages still pending are discarded with one reset, so the source is not left waiting
        // in the middle of a transfer.
        EXPECT_EQ(1u, b.dsm.Count(DAT_PENDINGXFERS, MSG_RESET));
        EXPECT_FALSE(b.s.Bitmap.flags & BF_ALLOCATED);
        // GlobalSize answers 0 for a handle that is no longer valid, so a refused page that was
        // never freed shows up with its size.
        for (HGLOBAL h : handed) EXPECT_EQ(0u, GlobalSize(h)) << "a refused page's block is not freed";
    }
}

}  // namespace

namespace {

// Once the source has answered, the container belongs to the engine. If it cannot be turned into a
// value record the caller gets nothing to free, so the engine has to free it itself.
TEST(CapAnswers, AnAnswerThatCannotBeWrappedIsFreed) {
    BareSession b;
    std::vector<HGLOBAL> handed;
    TW_UINT16 conType = 0;
    b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
        if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
        auto* cap = static_cast<TW_CAPABILITY*>(data);
        cap->ConType = conType;
        cap->hContainer = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 6);
        handed.push_back(cap->hContainer);
        return TWRC_SUCCESS;
    };
    // None of these is among the container types that hold capability values, which TWAIN numbers
    // 3 to 6. The handler holds conType by reference and so follows the loop.
    for (TW_UINT16 type : {TW_UINT16(TWON_ICONID), TW_UINT16(2), TW_UINT16(7)}) {
        conType = type;
        CapValueRecord* answer = nullptr;
        EXPECT_EQ(0, b.s.GetCapCurrent(ICAP_XRESOLUTION, &answer)) << type;
        EXPECT_EQ(nullptr, answer) << type;
        EXPECT_EQ(0u, GlobalSize(handed.back())) << "container of type " << type << " left behind";
    }
}

// The user value is the address of the caller's counter in 32 bits. The callback owns the record
// it is given and has to free it.
int32_t VORN_API CountCap(TwainSession*, uint32_t, TW_CAPABILITY* cap, uint32_t user) {
    ++*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(user));
    if (cap) FreeCapRecord(cap);
    return 1;
}

// A source that answers capabilities with the locked address of each
// container's block in place of its handle: the containers are read, and
// every one is freed, whichever way the engine lets go of it.
TEST(CapAnswers, ContainersHandedAsTheirLockedAddressAreReadAndFreed) {
    BareSession b;
    std::vector<HGLOBAL> handed;
    TW_UINT16 conType = TWON_ARRAY;
    b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
        if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
        auto* cap = static_cast<TW_CAPABILITY*>(data);
        // Whatever capability is asked for, the answer is this same array, so that the paths below
        // differ only in how the engine lets go of it.
        const uint16_t ids[3] = {CAP_XFERCOUNT, ICAP_XRESOLUTION, ICAP_PIXELTYPE};
        TW_CAPABILITY built{};
        if (MakeArray(&built, TWTY_UINT16, 3, ids) != 1) return TWRC_FAILURE;
        handed.push_back(built.hContainer);
        cap->ConType = conType;
        // The lock is left in place on purpose, because the address must stay valid while the
        // engine reads from it. The list above keeps the real handle, since the address cannot be
        // used to ask whether the block still exists.
        cap->hContainer = GlobalLock(built.hContainer);
        return TWRC_SUCCESS;
    };
    // Looks at all the answers since the last clear, not just the newest, so a call that asks the
    // source more than once is covered as well.
    auto allFreed = [&] {
        for (HGLOBAL h : handed)
            if (GlobalFlags(h) != GMEM_INVALID_HANDLE) return false;
        return true;
    };

    uint16_t* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(1, b.s.ReadSupportedCapList(&list, &count));
    ASSERT_EQ(3u, count);
    // By now the container is freed, as the next check confirms, so the list must be a copy of the
    // ids. It keeps their order and stays with the session until FreeSupportedCapList at the end
    // of the test.
    EXPECT_EQ(ICAP_XRESOLUTION, list[1]);
    EXPECT_TRUE(allFreed()) << "the supported list's answer";

    handed.clear();
    uint32_t seen = 0;
    EXPECT_EQ(1, ForEachSupportedCap(&b.s, &CountCap, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seen))));
    // The walk answers 1 although no capability reached the callback, so its result does not tell
    // whether there was anything to count.
    EXPECT_EQ(0u, seen);
    EXPECT_TRUE(allFreed()) << "the walk's list";

    handed.clear();
    // A reset is answered with a container too, but the caller receives only a status and could
    // not free it.
    EXPECT_EQ(1, b.s.ResetCap(ICAP_XRESOLUTION));
    EXPECT_TRUE(allFreed()) << "a reset's answer";

    handed.clear();
    conType = TWON_ICONID;
    CapValueRecord* answer = nullptr;
    EXPECT_EQ(0, b.s.GetCapCurrent(ICAP_XRESOLUTION, &answer));
    EXPECT_EQ(nullptr, answer);
    EXPECT_TRUE(allFreed()) << "an answer that cannot be wrapped";

    handed.clear();
    conType = TWON_ARRAY;
    ASSERT_EQ(1, b.s.GetCapValues(ICAP_XRESOLUTION, &answer));
    const uint16_t wanted = ICAP_PIXELTYPE;
    // ICAP_PIXELTYPE is the third id in the array, so finding it shows that the items were read
    // through the address. Unlike the answers above, this one stays alive until the caller frees
    // its record.
    EXPECT_EQ(1, IsCapValueSupported(answer, &wanted));
    FreeCapValueRecord(answer);
    EXPECT_TRUE(allFreed()) << "a wrapped answer";
    b.s.FreeSupportedCapList();
}

// A source that takes no message of the thread and offers native transfers only.
TW_UINT16 QuietNativeSource(pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) {
    if (dat == DAT_EVENT) return TWRC_NOTDSEVENT;
    if (dat == DAT_CAPABILITY) {
        auto* cap = static_cast<TW_CAPABILITY*>(data);
        cap->ConType = TWON_ONEVALUE;
        // TWSX_NATIVE is the answer to whichever capability is asked for, including the one from
        // which the engine takes its transfer mechanism.
        return MakeOneValue(cap, TWTY_UINT16, TWSX_NATIVE) == 1 ? TWRC_SUCCESS : TWRC_FAILURE;
    }
    return TWRC_SUCCESS;
}

// A host that quits while the source's interface is up (WM_QUIT on the thread,
// which the engine's loop takes in place of the host's): the loop ends, and the
// quit is posted again with its exit code, so that the host's own loop ends too.
TEST(MessageLoops, AQuitEndsTheLoopAndIsLeftForTheHost) {
    for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(road == 0 ? "acquisition" : "template dialog");
        BareSession b;
        b.dsm.handler = QuietNativeSource;
        // Posted before the call, since the engine's loop runs inside it and gives the test no
        // later chance. WM_QUIT is then already waiting when the loop starts.
        PostQuitMessage(7);
        if (road == 0)
            EXPECT_EQ(1, AcquirePages(&b.s, nullptr, 164, FreePage, 0, nullptr, 0));
        else
            EXPECT_EQ(1, RunTemplateDialog(&b.s, "NUL", nullptr, nullptr, 0));
        // The source is enabled before the loop sees the quit, and the quit is not offered to it
        // as an event. For either road such an end counts as success.
        EXPECT_EQ(1u, b.dsm.Count(DAT_USERINTERFACE, MSG_ENABLEDS));
        EXPECT_EQ(0u, b.dsm.Count(DAT_EVENT, MSG_PROCESSEVENT));
        MSG msg = {};
        // Taking the quit off the queue proves that it was posted again, and also keeps it from
        // ending the loop of the next round.
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
        EXPECT_EQ(7u, msg.wParam);
    }
}

// A quit during the configuration search ends the search as a cancel: the
// test it ended took no page, so it is no pass (one of 0 ms would be the
// fastest), and the tests after it do not run on the quit posted again.
TEST(MessageLoops, AQuitEndsTheSearchWithoutAPass) {
    BareSession b;
    b.dsm.handler = QuietNativeSource;
    b.s.DialogWanted = 0;  // no prompt, whose own loop would take the quit
    // Two configurations are offered, so that the single MSG_ENABLEDS counted below shows that the
    // second was not tried after the quit.
    FastConfigRecord list[] = {{28, 4, 3, 0xFFFFFFFFu, 0xFFFFFFFFu, 8, 0}, {28, 4, 6, 0xFFFFFFFFu, 0xFFFFFFFFu, 8, 0}};
    // This pointer and the 777 are markers: a search that ends as a cancel, with the answer 3,
    // must write neither the list of results nor its length.
    FastConfigRecord* results = reinterpret_cast<FastConfigRecord*>(1);
    uint32_t count = 777;
    FastConfigRecord best = {};
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    PostQuitMessage(7);
    EXPECT_EQ(3, FindFastestConfig(&b.s, folder, 0, 8, 1, list, 2, &results, &count, &best, 28, nullptr, 0));
    EXPECT_EQ(reinterpret_cast<FastConfigRecord*>(1), results);
    EXPECT_EQ(777u, count);
    // The record for the winner stays zero as well. The interrupted test must not be entered there
    // as the best.
    EXPECT_EQ(0u, best.TransferMode);
    EXPECT_EQ(1u, b.dsm.Count(DAT_USERINTERFACE, MSG_ENABLEDS));
    MSG msg = {};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
    EXPECT_EQ(7u, msg.wParam);
}

// Messages of the test's window that reached its window procedure.
std::vector<UINT> g_dispatched;
// Creating and destroying the window sends it system messages, which all lie below WM_USER, so the
// filter leaves only what the test posted. Everything still goes to DefWindowProcA, without which
// the window could not be created.
LRESULT CALLBACK RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m >= WM_USER) g_dispatched.push_back(m);
    return DefWindowProcA(h, m, w, l);
}

// A message that the source's event processing fails on is not the source's:
// it goes to its window as usual, so the host stays alive while the source
// misbehaves, and only the messages the source took are kept from the host.
TEST(MessageLoops, AMessageTheSourceFailsOnStillReachesItsWindow) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VornRecordingWindow";
    RegisterClassA(&wc);
    HWND window =
        CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, window);
    for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(road == 0 ? "acquisition" : "template dialog");
        // The record is global and would otherwise carry the messages of the first road into the
        // second.
        g_dispatched.clear();
        BareSession b;
        b.dsm.handler = [](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_CAPABILITY) {
                auto* cap = static_cast<TW_CAPABILITY*>(data);
                cap->ConType = TWON_ONEVALUE;
                return MakeOneValue(cap, TWTY_UINT16, TWSX_NATIVE) == 1 ? TWRC_SUCCESS : TWRC_FAILURE;
            }
            if (dat != DAT_EVENT) return TWRC_SUCCESS;
            auto* event = static_cast<TW_EVENT*>(data);
            // The event carries a pointer to the message the loop has just taken, so the script
            // can choose a separate answer for each posted message.
            switch (static_cast<MSG*>(event->pEvent)->message) {
                case WM_USER + 1: return TWRC_FAILURE;
                case WM_USER + 2: return TWRC_DSEVENT;  // the source's own, with no message of its own
                case WM_USER + 3: event->TWMessage = MSG_CLOSEDSREQ; return TWRC_DSEVENT;
                default: return TWRC_NOTDSEVENT;
            }
        };
        // WM_USER + 3 is posted last because its MSG_CLOSEDSREQ ends the loop; a message behind it
        // would stay in the queue. The roads end differently on that request: the acquisition
        // answers 0 and the dialog 1.
        for (UINT m : {WM_USER + 1, WM_USER + 2, WM_USER + 4, WM_USER + 3}) PostMessageA(window, m, 0, 0);
        if (road == 0)
            EXPECT_EQ(0, AcquirePages(&b.s, nullptr, 164, FreePage, 0, nullptr, 0));
        else
            EXPECT_EQ(1, RunTemplateDialog(&b.s, "NUL", nullptr, nullptr, 0));
        // The failed message (+1) and the one the source declined (+4) were dispatched in their
        // posted order. The two answered with TWRC_DSEVENT (+2 and +3) were kept from the window.
        EXPECT_EQ((std::vector<UINT>{WM_USER + 1, WM_USER + 4}), g_dispatched);
    }
    // The window goes first, since Windows refuses to unregister a class that still has a window.
    DestroyWindow(window);
    UnregisterClassA("VornRecordingWindow", GetModuleHandleA(nullptr));
}

// A source that reports one native page ready as soon as the loop sees a
// message, with the transfer mechanism the test sets.
struct OnePageSource {
    TW_UINT16 mechanism = TWSX_NATIVE;
    int pending = 0;
    static HGLOBAL Dib() {
        // Eight pixels of 8 bits make a row of 8 bytes, already a multiple of 4, so no padding is
        // needed. With a header of 40, a palette of 1024 and two rows the block has 1080 bytes,
        // just what its header claims.
        const uint32_t rowBytes = 8, size = sizeof(BITMAPINFOHEADER) + 256 * 4 + rowBytes * 2;
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        auto* bih = static_cast<BITMAPINFOHEADER*>(GlobalLock(h));
        bih->biSize = sizeof(BITMAPINFOHEADER), bih->biWidth = 8, bih->biHeight = 2, bih->biPlanes = 1;
        bih->biBitCount = 8, bih->biClrUsed = 256;
        GlobalUnlock(h);
        return h;
    }
    TW_UINT16 operator()(pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        switch (dat) {
            case DAT_CAPABILITY: {
                auto* cap = static_cast<TW_CAPABILITY*>(data);
                cap->ConType = TWON_ONEVALUE;
                return MakeOneValue(cap, TWTY_UINT16, mechanism) == 1 ? TWRC_SUCCESS : TWRC_FAILURE;
            }
            case DAT_USERINTERFACE:
                if (msg == MSG_ENABLEDS) pending = 1;
                return TWRC_SUCCESS;
            // Whatever message is offered, the answer is that a transfer is ready. One posted
            // message is therefore enough to start the page.
            case DAT_EVENT: static_cast<TW_EVENT*>(data)->TWMessage = MSG_XFERREADY; return TWRC_DSEVENT;
            case DAT_IMAGEINFO: {
                auto* info = static_cast<TW_IMAGEINFO*>(data);
                info->ImageWidth = 8, info->ImageLength = 2, info->BitsPerPixel = 8, info->PixelType = TWPT_GRAY;
                return TWRC_SUCCESS;
            }
            // A new block for each transfer, because whoever receives the page also has to free
            // it.
            case DAT_IMAGENATIVEXFER: *static_cast<TW_HANDLE*>(data) = Dib(); return TWRC_XFERDONE;
            case DAT_PENDINGXFERS:
                // Ending a transfer takes one page off, so 1 becomes 0 and the batch is over.
                // Another message, such as a reset, drops to 0 at once, and the count cannot go
                // below 0.
                pending = msg == MSG_ENDXFER && pending > 0 ? pending - 1 : 0;
                static_cast<TW_PENDINGXFERS*>(data)->Count = static_cast<TW_UINT16>(pending);
                return TWRC_SUCCESS;
            default: return TWRC_SUCCESS;
        }
    }
};

// A batch that transfers no page (a mechanism the engine does not know) hands
// the caller's record no page: not the copy that an earlier batch with pages
// on disk left in the session, nor anything else from before.
TEST(Acquisition, ABatchWithoutPagesHandsOverNoEarlierPage) {
    BareSession b;
    OnePageSource src;
    // Passed by reference, because a copy inside the handler would not see the mechanism that the
    // test changes between the two batches.
    b.dsm.handler = std::ref(src);
    // The message has no window and no meaning of its own. It only gives the engine's loop
    // something to offer to the source, which answers that its page is ready.
    PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(1, AcquirePages(&b.s, nullptr, 164, FreePage, 4, nullptr, 0));  // pages on disk
    EXPECT_EQ(1u, b.dsm.Count(DAT_IMAGENATIVEXFER, MSG_GET));

    src.mechanism = 3;
    PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
    BitmapRecord record = {};
    EXPECT_EQ(-13, AcquirePages(&b.s, &record, 164, nullptr, 0, nullptr, 0));
    // The log covers both batches, so a count still at 1 means that the second batch asked for no
    // page.
    EXPECT_EQ(1u, b.dsm.Count(DAT_IMAGENATIVEXFER, MSG_GET));
    EXPECT_FALSE(record.flags & BF_ALLOCATED);
    // Reached only when the check above has failed. The record would then own a page that has to
    // be freed here.
    if (record.flags & BF_ALLOCATED) FreeBitmap(&record);
}

// The transfer mechanism is read from the answer the source gives, at the
// item's own width: a one-value of any integer width, or the current item of
// an enumeration. An answer that names no mechanism (an index past the items,
// another container, a block too short for what it claims) starts nothing:
// the source is never enabled and the acquisition is a general failure.
TEST(Acquisition, TheTransferMechanismIsReadFromTheAnswerAsItIs) {
    // In these rows a result of 1 also means that the source was enabled, and only then is the
    // mechanism compared. The rows with result 0 must end before the enable.
    const struct {
        const char* name;
        TW_UINT16 conType;
        std::vector<uint8_t> container;
        int32_t result;
        uint32_t mechanism;  // read when the source is enabled
    } cases[] = {
        {"UINT16 one-value, junk above the item", TWON_ONEVALUE, {4, 0, 2, 0, 0xCD, 0xAB}, 1, 2},
        {"UINT32 one-value", TWON_ONEVALUE, {5, 0, 1, 0, 0, 0}, 1, 1},
        {"UINT8 one-value, junk above the item", TWON_ONEVALUE, {3, 0, 2, 0xFF, 0xFF, 0xFF}, 1, 2},
        {"UINT16 enumeration, current item 1",
         TWON_ENUMERATION,
         {4, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
         1,
         2},
        {"enumeration whose current index is past its items",
         TWON_ENUMERATION,
         {4, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
         0,
         0},
        {"enumeration of more items than its block",
         TWON_ENUMERATION,
         {4, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
         0,
         0},
        {"array", TWON_ARRAY, {4, 0, 1, 0, 0, 0, 2, 0}, 0, 0},
        {"range", TWON_RANGE, {4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, 0, 0},
        {"one-value of 4 bytes", TWON_ONEVALUE, {4, 0, 2, 0}, 0, 0},
        {"one-value of an unknown item type", TWON_ONEVALUE, {99, 0, 2, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BareSession b;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_EVENT) return TWRC_NOTDSEVENT;
            if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            cap->ConType = c.conType;
            // The block gets exactly the length of the listed bytes, so its size is what gives
            // away a container that claims more than it holds.
            cap->hContainer = GlobalAlloc(GMEM_MOVEABLE, c.container.size());
            memcpy(GlobalLock(cap->hContainer), c.container.data(), c.container.size());
            GlobalUnlock(cap->hContainer);
            return TWRC_SUCCESS;
        };
        // A marker that none of the answers contains, so a mechanism that was never stored cannot
        // pass for one that was read.
        b.s.TransferMechanism = 77;
        PostQuitMessage(0);  // the loop of an enabled source ends at once
        EXPECT_EQ(c.result, AcquirePages(&b.s, nullptr, 164, FreePage, 0, nullptr, 0));
        EXPECT_EQ(c.result == 1 ? 1u : 0u, b.dsm.Count(DAT_USERINTERFACE, MSG_ENABLEDS));
        if (c.result == 1) {
            EXPECT_EQ(c.mechanism, b.s.TransferMechanism);
        }
        EXPECT_EQ(0u, b.dsm.Count(DAT_IMAGENATIVEXFER, MSG_GET));
        MSG msg = {};
        // Where the source was not enabled, no loop ran and the first quit is still waiting. It
        // must come off the queue in either case, or it would still be there for the next one.
        EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));  // posted again, or never taken
    }
}

// A memory transfer whose strips are compressed in a way no decoder takes.
TEST(MemoryTransfer, AnUndecodableCompressionEndsTheTransfersAsAGeneralFailure) {
    const struct {
        TW_UINT16 compression;
        int32_t status;
    } rows[] = {
        {TWCP_LZW, 0}, {TWCP_JBIG, 0}, {TWCP_PNG, 0}, {13, 0}, {TWCP_GROUP4, 0},  // GROUP4 needs 1-bit pages
    };
    for (const auto& r : rows) {
        BareSession b;
        b.s.SourceClosed = 0;
        TW_UINT16 compression = r.compression;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_IMAGEINFO: {
                    auto* info = static_cast<TW_IMAGEINFO*>(data);
                    info->ImageWidth = 8;
                    info->ImageLength = 2;
                    info->BitsPerPixel = 8;
                    info->PixelType = TWPT_GRAY;
                    return TWRC_SUCCESS;
                }
                // The strip below reports 10 bytes written, which fits into the buffer of 64 bytes
                // preferred here.
                case DAT_SETUPMEMXFER: static_cast<TW_SETUPMEMXFER*>(data)->Preferred = 64; return TWRC_SUCCESS;
                case DAT_IMAGEMEMXFER: {
                    auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                    // The compression is announced with the strip itself, so the engine can find
                    // out that it has no decoder only after the first strip has arrived.
                    m->Compression = compression;
                    m->BytesPerRow = 8;
                    m->Columns = 8;
                    m->Rows = 2;
                    m->BytesWritten = 10;
                    return TWRC_SUCCESS;
                }
                // The count stays at 1 whatever is sent, so the engine always sees another page
                // pending and cannot count on reaching 0.
                case DAT_PENDINGXFERS: static_cast<TW_PENDINGXFERS*>(data)->Count = 1; return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        EXPECT_EQ(r.status, b.s.MemoryTransfer()) << r.compression;
        // The engine gives up after the first strip and does not ask for another. It then ends the
        // current transfer and, as a page is still pending, discards the rest with a reset.
        EXPECT_EQ(1u, b.dsm.Count(DAT_IMAGEMEMXFER, MSG_GET)) << r.compression;
        EXPECT_EQ(1u, b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << r.compression;
        EXPECT_EQ(1u, b.dsm.Count(DAT_PENDINGXFERS, MSG_RESET)) << r.compression;
    }
}

}  // namespace
