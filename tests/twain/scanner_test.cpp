// The engine against Wine's manager and the virtual scanner: sources, capabilities
// in every container, the result map on the source's refusals, scan settings.
#include "scanner_support.h"
#include "wine_support.h"

#include <algorithm>
#include <vector>

namespace {

// Wine's manager detects the sources once per process, so every script names the same three.
const char kIdentities[] =
    "identity name=\"Alpha\" family=\"Family A\" manufacturer=\"Maker A\"\n"
    "identity name=\"Beta\" family=\"Family B\" manufacturer=\"Maker B\"\n"
    "identity name=\"Gamma\" family=\"Family G\" manufacturer=\"Maker G\"\n";

// Each test gets its own session on the one shared scanner client. SetUp loads the script before
// it opens the session, and TearDown closes the session while the host window, a member declared
// before it, still exists.
class ScannerTest : public ::testing::Test {
protected:
    VScanClient& vs = Scanner();
    HostWindow host;
    std::unique_ptr<Session> session;

    // Puts the three identities in front of the test's own lines. Tests that need capabilities
    // call it again with their session already open, so it has to run before Negotiate opens the
    // source.
    void Script(const std::string& body) {
        ASSERT_EQ(1, vs.SetScript((kIdentities + body).c_str())) << vs.LastError();
        if (vs.GetState() != 3) vs.Reset();
    }
    void SetUp() override {
        Script("");
        session.reset(new Session(host.get()));
        ASSERT_EQ(1, session->rc());
    }
    void TearDown() override {
        // The session goes before the check: a test may leave its source open in state 4, and
        // ending the session alone has to bring the scanner back to state 3, where no source is
        // open.
        session.reset();
        EXPECT_EQ(3, vs.GetState());
    }
    TwainSession* s() const { return session->get(); }
    // Opens the named source for negotiation.
    void Negotiate(const char* name = "Alpha") {
        SourceChoice choice = {8, name};
        ASSERT_EQ(1, ChooseSource(s(), &choice));
        // The choice alone leaves the scanner without an open source; it is this call that opens
        // it and moves TWAIN from state 3 to state 4.
        ASSERT_EQ(1, BeginCapNegotiation(s()));
        ASSERT_EQ(4, vs.GetState());
    }
};

// The three lists run in parallel, one entry for each source reported. With stopAt left at 0 the
// walk runs to its end, since the count is at least 1 by the time it is compared.
struct Walk {
    std::vector<std::string> names, families, makers;
    int stopAt = 0;
};

// `user` carries the address of a Walk squeezed into 32 bits, which works only where pointers are
// 32 bits wide. The expected StructSize is the 16 that the callers pass to ForEachSource.
int32_t VORN_API Collect(TwainSession*, SourceInfo* info, uint32_t user) {
    auto* w = reinterpret_cast<Walk*>(user);
    EXPECT_EQ(16u, info->StructSize);
    w->names.push_back(info->ProductName);
    w->families.push_back(info->ProductFamily);
    w->makers.push_back(info->Manufacturer);
    // An answer of 2 ends the walk and 1 goes on. With stopAt = 2, Alpha gives size 1 and answer
    // 1, Beta gives size 2 and answer 2, and Gamma is not reported.
    return static_cast<int>(w->names.size()) == w->stopAt ? 2 : 1;
}

TEST_F(ScannerTest, SourcesAreListedWithTheirNames) {
    Walk all;
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 0, reinterpret_cast<uint32_t>(&all)));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta", "Gamma"}), all.names);
    EXPECT_EQ((std::vector<std::string>{"Family A", "Family B", "Family G"}), all.families);
    EXPECT_EQ((std::vector<std::string>{"Maker A", "Maker B", "Maker G"}), all.makers);

    Walk stopped;
    stopped.stopAt = 2;
    // The callback's 2 comes back as the result of the walk itself, so a stopped walk can be told
    // from a full one, which gives 1.
    EXPECT_EQ(2, ForEachSource(s(), Collect, 16, 0, reinterpret_cast<uint32_t>(&stopped)));
    EXPECT_EQ(2u, stopped.names.size());

    Walk def;
    // With 1 as the fourth argument only the default source is reported, not the list. Which one
    // that is depends on the manager, so the test only asks that it be one of those listed.
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 1, reinterpret_cast<uint32_t>(&def)));
    ASSERT_EQ(1u, def.names.size());
    EXPECT_NE(all.names.end(), std::find(all.names.begin(), all.names.end(), def.names[0]));

    EXPECT_TRUE(IsDsmAvailable(host.get()));
}

// A choice or another walk from inside a walk's callback would move the
// manager's list under the walk: both are refused, and the walk reports every source.
struct NestedWalk {
    // `seen` holds what the outer walk reports, while `chosen` and `walked` hold the result of
    // each call tried from inside it. `inner` gathers any source a nested walk reported, and has
    // to stay empty.
    Walk seen;
    std::vector<int32_t> chosen, walked;
    std::vector<std::string> inner;
};

int32_t VORN_API ChooseOrWalkInside(TwainSession* s, SourceInfo* info, uint32_t user) {
    auto* w = reinterpret_cast<NestedWalk*>(user);
    w->seen.names.push_back(info->ProductName);
    SourceChoice gamma = {8, "Gamma"};
    w->chosen.push_back(ChooseSource(s, &gamma));
    Walk inner;
    w->walked.push_back(ForEachSource(s, Collect, 16, 0, reinterpret_cast<uint32_t>(&inner)));
    for (const std::string& name : inner.names) w->inner.push_back(name);
    // The name was copied before the two refused calls, so this shows that neither of them wrote
    // over the record the outer walk handed out.
    EXPECT_STREQ(w->seen.names.back().c_str(), info->ProductName);
    return 1;
}

TEST_F(ScannerTest, AWalkOverTheSourcesRefusesAChoiceOrAWalkFromItsCallback) {
    NestedWalk w;
    ASSERT_EQ(1, ForEachSource(s(), ChooseOrWalkInside, 16, 0, reinterpret_cast<uint32_t>(&w)));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta", "Gamma"}), w.seen.names);
    // One refusal for each of the three sources. -569 is also what the status table further down
    // expects for condition code 11, TWAIN's sequence error.
    EXPECT_EQ((std::vector<int32_t>{-569, -569, -569}), w.chosen);
    EXPECT_EQ((std::vector<int32_t>{-569, -569, -569}), w.walked);
    EXPECT_TRUE(w.inner.empty());
    // A refused choice leaves no trace in the session: Gamma was asked for three times and still
    // nothing counts as chosen by name.
    EXPECT_EQ(0u, s()->ChosenByName);
    // The default source's report is no walk: a choice from its callback is refused too.
    NestedWalk d;
    ASSERT_EQ(1, ForEachSource(s(), ChooseOrWalkInside, 16, 1, reinterpret_cast<uint32_t>(&d)));
    EXPECT_EQ(1u, d.seen.names.size());
    EXPECT_EQ((std::vector<int32_t>{-569}), d.chosen);
    // After the walks, choosing and walking work as ever.
    SourceChoice beta = {8, "Beta"};
    EXPECT_EQ(1, ChooseSource(s(), &beta));
    Walk all;
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 0, reinterpret_cast<uint32_t>(&all)));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta", "Gamma"}), all.names);
}

TEST_F(ScannerTest, ChoosingByNameIsExactAndReportedAsTheDefault) {
    const struct {
        const char* name;
        int32_t rc;
    } rows[] = {
        {"Gamma", 1},    {"gamma", -13}, {"Gamm", -13},
        {"Gamma ", -13}, {"", -13},      {"Gammaxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", -13},
    };
    // All rows run on one session, so the order matters: "Gamma" succeeds first, and the miss on
    // "gamma" must then clear both the flag and the stored name. The long row does not fit the
    // TW_STR32 that holds a product name.
    for (const auto& r : rows) {
        SourceChoice choice = {8, r.name};
        EXPECT_EQ(r.rc, ChooseSource(s(), &choice)) << r.name;
        EXPECT_EQ(r.rc == 1 ? 1u : 0u, s()->ChosenByName) << r.name;
        EXPECT_STREQ(r.rc == 1 ? r.name : "", s()->SourceIdentity.ProductName) << r.name;
    }
    // Read while no choice by name is in force, because the last row of the table missed. This is
    // the manager's own default, kept to compare with after Beta has been chosen and dropped
    // again.
    Walk managersDefault;
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 1, reinterpret_cast<uint32_t>(&managersDefault)));
    ASSERT_EQ(1u, managersDefault.names.size());

    // The source chosen by name is the default, also after a walk over all sources.
    SourceChoice beta = {8, "Beta"};
    ASSERT_EQ(1, ChooseSource(s(), &beta));
    Walk all, def;
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 0, reinterpret_cast<uint32_t>(&all)));
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 1, reinterpret_cast<uint32_t>(&def)));
    EXPECT_EQ((std::vector<std::string>{"Beta"}), def.names);

    // A name that is not found leaves the manager's default to be opened and reported.
    SourceChoice wrong = {8, "BETA"};
    // The miss also drops the earlier choice of Beta. If it did not, the walk below would still
    // report Beta as the default whatever the manager's own default is.
    ASSERT_EQ(-13, ChooseSource(s(), &wrong));
    Walk after;
    ASSERT_EQ(1, ForEachSource(s(), Collect, 16, 1, reinterpret_cast<uint32_t>(&after)));
    EXPECT_EQ(managersDefault.names, after.names);
    ASSERT_EQ(1, ChooseSource(s(), &beta));

    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(4, vs.GetState());
    EXPECT_STREQ("Beta", s()->SourceIdentity.ProductName);
    // Choosing again closes the open source first.
    ASSERT_EQ(1, ChooseSource(s(), &beta));
    // Even choosing the source that is already open takes the scanner from state 4 back to 3, so a
    // caller has to begin negotiation again after any such choice.
    EXPECT_EQ(3, vs.GetState());
    EXPECT_EQ(1u, s()->SourceClosed);
}

TEST_F(ScannerTest, ChoosingThroughTheManagersDialog) {
    {
        // The watcher must exist before ChooseSource is called, because that call returns only
        // once the dialog has been answered. Entry 1 counts from zero: of Alpha, Beta and Gamma it
        // is Beta.
        SelectDialogWatcher watcher(1);
        EXPECT_EQ(1, ChooseSource(s(), nullptr));
        EXPECT_TRUE(watcher.answered());
        EXPECT_EQ(3, watcher.entries());
    }
    EXPECT_STREQ("Beta", s()->SourceIdentity.ProductName);
    // A choice made in the dialog fills in the identity but does not count as chosen by name.
    EXPECT_EQ(0u, s()->ChosenByName);
    {
        SelectDialogWatcher watcher(-1);
        // Cancelling gives -563, the same status that the return code CANCEL gets in the table
        // further down.
        EXPECT_EQ(-563, ChooseSource(s(), nullptr));
        EXPECT_TRUE(watcher.answered());
    }
    // The whole identity is compared, not just its name: cancelling must also wipe the Beta that
    // the first dialog left there.
    TW_IDENTITY zero = {};
    EXPECT_EQ(0, memcmp(&zero, &s()->SourceIdentity, sizeof(zero)));
    // No source chosen: the open takes the manager's default (Wine's manager
    // does not write its identity back).
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(4, vs.GetState());
}

// The manager's dialog runs the thread's messages: a host window that ends the
// session from there is refused, and the choice goes on with its session.
struct CloseFromDialog {
    TwainSession* session = nullptr;
    std::vector<int32_t> answers;
    // A window procedure gets no pointer of the test's own, so it finds the running test through
    // this static. While it is null the message falls through to DefWindowProcA.
    static CloseFromDialog* current;
    static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_APP + 7 && current) {
            // CloseSession gets the address of a local copy. If it clears that copy, `session` is
            // cleared as well, so comparing it with s() afterwards tells whether the session
            // survived.
            TwainSession* s = current->session;
            current->answers.push_back(CloseSession(&s));
            if (!s) current->session = nullptr;
            return 0;
        }
        return DefWindowProcA(h, m, w, l);
    }
};
CloseFromDialog* CloseFromDialog::current = nullptr;

TEST_F(ScannerTest, TheSessionCannotBeClosedFromTheManagersDialog) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CloseFromDialog::Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VornCloseFromDialog";
    RegisterClassA(&wc);
    HWND other =
        CreateWindowExA(0, wc.lpszClassName, "other", 0, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, other);
    CloseFromDialog closer;
    closer.session = s();
    CloseFromDialog::current = &closer;
    // The message is posted, not sent: it waits in the thread's queue until the dialog's message
    // loop, inside ChooseSource, dispatches it. Sent, it would run here, before any dialog is
    // open.
    ASSERT_TRUE(PostMessageA(other, WM_APP + 7, 0, 0));
    {
        SelectDialogWatcher watcher(1);
        EXPECT_EQ(1, ChooseSource(s(), nullptr));
        EXPECT_TRUE(watcher.answered());
    }
    // `closer` is a local of this test, so the static pointer to it is cleared before it goes out
    // of scope. The window is destroyed before its class, since a class with a live window cannot
    // be unregistered.
    CloseFromDialog::current = nullptr;
    DestroyWindow(other);
    UnregisterClassA(wc.lpszClassName, wc.hInstance);
    EXPECT_EQ((std::vector<int32_t>{-569}), closer.answers);
    ASSERT_EQ(s(), closer.session);
    EXPECT_STREQ("Beta", s()->SourceIdentity.ProductName);
    ASSERT_EQ(1, BeginCapNegotiation(s()));
    EXPECT_EQ(4, vs.GetState());
    EXPECT_EQ(1, EndCapNegotiation(s()));
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> ContainerBytes(const TW_CAPABILITY& cap) {
    // The bytes are copied out under the lock, so the caller can free the container and still
    // compare them.
    GlobalView lock(cap.hContainer);
    return std::vector<uint8_t>(lock.data(), lock.data() + lock.size());
}

// Asks a capability and answers its container's bytes (cut to `size`).
std::vector<uint8_t> Ask(TwainSession* s, uint16_t id, uint32_t mode, uint16_t* conType, size_t size) {
    // TWON_DONTCARE16 leaves the kind of container to the source; what it picked goes back through
    // `conType`. On a refusal `conType` is not written and the result is empty.
    TW_CAPABILITY cap = {id, TWON_DONTCARE16, nullptr};
    int32_t rc = GetCap(s, &cap, mode);
    EXPECT_EQ(1, rc) << std::hex << id << " mode " << mode;
    if (rc != 1) return {};
    *conType = cap.ConType;
    std::vector<uint8_t> b = ContainerBytes(cap);
    FreeCapContainer(&cap);
    // Only ever shortens. A container smaller than expected comes back short, so the caller's
    // comparison fails instead of passing on padding.
    if (b.size() > size) b.resize(size);
    return b;
}

// For an enum, current and default are positions in the list; for a range they are values.
// XRESOLUTION starts with a current value of 100 and a default of 300, so the two can be told
// apart. The walk tests rely on the order of these lines.
const char kFourContainers[] =
    "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=300\n"
    "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=2 default=1\n"
    "cap ICAP_SUPPORTEDSIZES array UINT16 1,3\n"
    "cap CAP_AUTHOR one STR32 \"Ann\"\n"
    "cap CAP_XFERCOUNT one INT16 -1\n"
    "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n";

TEST_F(ScannerTest, EveryContainerIsSetReadBackAndReset) {
    Script(kFourContainers);
    Negotiate();
    TwainSession* t = s();

    // One capability per container: what is set comes back byte for byte.
    struct Row {
        uint16_t id;
        uint16_t conType;
        std::vector<uint8_t> set;  // built with the engine's builders
    };
    // One record serves all four builders in turn, so each container is copied out and freed
    // before the next builder overwrites its handle.
    TW_CAPABILITY built = {};
    const uint16_t sizes[] = {2, 5, 7};
    ASSERT_EQ(1, MakeArray(&built, TWTY_UINT16, 3, sizes));
    std::vector<uint8_t> array = ContainerBytes(built);
    FreeCapContainer(&built);
    const uint16_t types[] = {0, 2};
    // Two items with current index 1, so the current value becomes types[1], which is 2. The read
    // of the current value below expects just that.
    ASSERT_EQ(1, MakeEnumeration(&built, TWTY_UINT16, 2, 1, 1, types));  // the source keeps its default
    std::vector<uint8_t> enumeration = ContainerBytes(built);
    FreeCapContainer(&built);
    // The order is that of TW_RANGE: minimum 100, maximum 400, step 100, default 300, current 200.
    // Each TW_FIX32 is then copied bit for bit into a 32-bit word, the form in which a range
    // stores its values.
    const TW_FIX32 fix[] = {{100, 0}, {400, 0}, {100, 0}, {300, 0}, {200, 0}};
    uint32_t w[5];
    memcpy(w, fix, sizeof(w));
    ASSERT_EQ(1, MakeRange(&built, TWTY_FIX32, w[0], w[1], w[2], w[3], w[4]));
    std::vector<uint8_t> range = ContainerBytes(built);
    FreeCapContainer(&built);
    TW_STR32 author = "Bob";
    // A string does not fit the value argument, so its address is passed in its place.
    ASSERT_EQ(1, MakeOneValue(&built, TWTY_STR32, reinterpret_cast<uintptr_t>(author)));
    std::vector<uint8_t> one = ContainerBytes(built);
    FreeCapContainer(&built);

    const Row rows[] = {
        {ICAP_SUPPORTEDSIZES, TWON_ARRAY, array},
        {ICAP_PIXELTYPE, TWON_ENUMERATION, enumeration},
        {ICAP_XRESOLUTION, TWON_RANGE, range},
        {CAP_AUTHOR, TWON_ONEVALUE, one},
    };
    for (const Row& r : rows) {
        TW_CAPABILITY cap = {r.id, r.conType, nullptr};
        // SetCap gets a fresh block holding exactly the built bytes, unlocked before the call. The
        // block stays the test's own and is freed here afterwards.
        cap.hContainer = GlobalAlloc(GMEM_MOVEABLE, r.set.size());
        memcpy(GlobalLock(cap.hContainer), r.set.data(), r.set.size());
        GlobalUnlock(cap.hContainer);
        EXPECT_EQ(1, SetCap(t, &cap, V_VTWAIN_CAPABILITY_SET)) << std::hex << r.id;
        FreeCapContainer(&cap);
        uint16_t con = 0;
        // The items a container holds; the two bytes a builder adds after them are not the source's.
        size_t itemsEnd = r.conType == TWON_ONEVALUE || r.conType == TWON_RANGE ? r.set.size() : r.set.size() - 2;
        // For the array the compared part is 2 bytes of item type, 4 of count and 3 * 2 of items,
        // 12 in all.
        std::vector<uint8_t> got = Ask(t, r.id, V_VTWAIN_CAPABILITY_GETVALUES, &con, itemsEnd);
        EXPECT_EQ(r.conType, con) << std::hex << r.id;
        EXPECT_EQ(std::vector<uint8_t>(r.set.begin(), r.set.begin() + itemsEnd), got) << std::hex << r.id;
    }

    // Current and default, then a reset brings the default back.
    uint16_t con = 0;
    // Mode 3 asks for the current value and mode 4 for the default; these are the engine's
    // numbers, not TWAIN's messages. The bytes are a little-endian item type, 4 for UINT16, and
    // then the value 2.
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 2, 0, 0, 0}), Ask(t, ICAP_PIXELTYPE, 3, &con, 6));
    EXPECT_EQ(TWON_ONEVALUE, con);
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 200, 0, 0, 0}), Ask(t, ICAP_XRESOLUTION, 3, &con, 6));
    // Type 7 is FIX32, and its whole part 0x2C, 1 reads as 0x012C, which is 300. The reset below
    // must turn the current 200 into this same 300.
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0x2C, 1, 0, 0}), Ask(t, ICAP_XRESOLUTION, 4, &con, 6));
    TW_CAPABILITY reset = {ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(1, SetCap(t, &reset, V_VTWAIN_CAPABILITY_RESET));
    FreeCapContainer(&reset);
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0x2C, 1, 0, 0}), Ask(t, ICAP_XRESOLUTION, 3, &con, 6));

    // Reading through the engine's container reader.
    TW_CAPABILITY values = {ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(1, GetCap(t, &values, V_VTWAIN_CAPABILITY_GETVALUES));
    void* count = nullptr;
    ASSERT_EQ(1, GetContainerValue(&values, V_VTWAIN_VALUE_COUNT, &count));
    // The script offered three pixel types; the enumeration set above narrowed them to two. The
    // count comes in a block of its own, which the caller frees.
    EXPECT_EQ(2u, *static_cast<uint32_t*>(count));
    FreeGlobalBlock(&count);
    FreeCapContainer(&values);

    // Negotiation ends without closing the source.
    EXPECT_EQ(1, EndCapNegotiation(t));
    EXPECT_EQ(4, vs.GetState());
}

// `ids` and `conTypes` run in parallel. A container type of 0 marks a capability that came without
// a record, and stopAfter = 0 lets the walk run to its end.
struct CapWalk {
    std::vector<uint32_t> ids;
    std::vector<uint16_t> conTypes;
    uint32_t stopAfter = 0;
};

int32_t VORN_API CollectCap(TwainSession*, uint32_t id, TW_CAPABILITY* cap, uint32_t user) {
    auto* w = reinterpret_cast<CapWalk*>(user);
    w->ids.push_back(id);
    w->conTypes.push_back(cap ? cap->ConType : 0);
    if (cap) {
        EXPECT_EQ(id, cap->Cap);
        // The callback owns the record it is given. The container goes first because its handle is
        // stored in the record, which is freed next.
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return w->ids.size() == w->stopAfter ? 2 : 1;
}

// A choice of source from a capability walk's callback would close the source
// the walk is asking: it is refused, and the walk reads every value.
int32_t VORN_API ChooseDuringCapWalk(TwainSession* s, uint32_t id, TW_CAPABILITY* cap, uint32_t user) {
    auto* w = reinterpret_cast<CapWalk*>(user);
    SourceChoice beta = {8, "Beta"};
    // The id is kept only if the choice was refused with -569, and 0 goes in otherwise. Comparing
    // this one list therefore checks both the order of the walk and every refusal.
    w->ids.push_back(ChooseSource(s, &beta) == -569 ? id : 0);
    w->conTypes.push_back(cap ? cap->ConType : 0);
    if (cap) {
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return 1;
}

TEST_F(ScannerTest, ASourceCannotBeChosenFromACapabilityWalk) {
    Script(kFourContainers);
    Negotiate();
    CapWalk walk;
    ASSERT_EQ(1, ForEachSupportedCap(s(), ChooseDuringCapWalk, 3, reinterpret_cast<uint32_t>(&walk)));
    EXPECT_EQ((std::vector<uint32_t>{ICAP_XRESOLUTION, ICAP_PIXELTYPE, ICAP_SUPPORTEDSIZES, CAP_AUTHOR, CAP_XFERCOUNT,
                                     ICAP_XFERMECH}),
              walk.ids);
    for (uint16_t conType : walk.conTypes) EXPECT_NE(0, conType);  // every value was read
    EXPECT_STREQ("Alpha", s()->SourceIdentity.ProductName);
    EXPECT_EQ(4, vs.GetState());
    EXPECT_EQ(1, EndCapNegotiation(s()));
}

TEST_F(ScannerTest, TheWalkVisitsEverySupportedCapability) {
    Script(std::string(kFourContainers) +
           "fault CONTROL/CAPABILITY/GETCURRENT cap=ICAP_SUPPORTEDSIZES rc=FAILURE cc=CAPUNSUPPORTED\n");
    Negotiate();
    const std::vector<uint32_t> all = {ICAP_XRESOLUTION, ICAP_PIXELTYPE, ICAP_SUPPORTEDSIZES,
                                       CAP_AUTHOR,       CAP_XFERCOUNT,  ICAP_XFERMECH};
    CapWalk current;
    // The fault makes one read of a current value fail, yet the walk still visits that capability
    // and goes on to the three after it.
    ASSERT_EQ(1, ForEachSupportedCap(s(), CollectCap, 3, reinterpret_cast<uint32_t>(&current)));
    EXPECT_EQ(all, current.ids);
    // A refused get reaches the callback as no record.
    EXPECT_EQ((std::vector<uint16_t>{TWON_ONEVALUE, TWON_ONEVALUE, 0, TWON_ONEVALUE, TWON_ONEVALUE, TWON_ONEVALUE}),
              current.conTypes);

    CapWalk values;
    // Mode 5 fetches whole containers rather than current values. The fault is tied to GETCURRENT,
    // so ICAP_SUPPORTEDSIZES now comes back as an array.
    ASSERT_EQ(1, ForEachSupportedCap(s(), CollectCap, 5, reinterpret_cast<uint32_t>(&values)));
    EXPECT_EQ((std::vector<uint16_t>{TWON_RANGE, TWON_ENUMERATION, TWON_ARRAY, TWON_ONEVALUE, TWON_ONEVALUE,
                                     TWON_ENUMERATION}),
              values.conTypes);

    CapWalk stopped;
    stopped.stopAfter = 2;
    // Unlike a walk over sources, a capability walk stopped by its callback still returns 1; only
    // the number of ids shows that it ended early.
    EXPECT_EQ(1, ForEachSupportedCap(s(), CollectCap, 4, reinterpret_cast<uint32_t>(&stopped)));
    EXPECT_EQ(2u, stopped.ids.size());

    CapWalk none;
    // Mode 0 succeeds without calling the callback at all.
    EXPECT_EQ(1, ForEachSupportedCap(s(), CollectCap, 0, reinterpret_cast<uint32_t>(&none)));
    EXPECT_TRUE(none.ids.empty());
}

TEST_F(ScannerTest, EveryRefusalOfTheSourceBecomesItsStatusCode) {
    // One fault per call of the same triplet: call k answers row k.
    const struct {
        const char* fault;
        // Success is 1, so 0 here is a result without a status of its own, as for condition codes
        // 7 and 8. Several conditions may share one status: 6, 13, 14 and 15 all give -566.
        int32_t status;
    } rows[] = {
        {"rc=FAILURE cc=1", -80},
        {"rc=FAILURE cc=2", -81},
        {"rc=FAILURE cc=3", -82},
        {"rc=FAILURE cc=4", -83},
        {"rc=FAILURE cc=5", -84},
        {"rc=FAILURE cc=6", -566},
        {"rc=FAILURE cc=7", 0},
        {"rc=FAILURE cc=8", 0},
        {"rc=FAILURE cc=9", -86},
        {"rc=FAILURE cc=10", -568},
        {"rc=FAILURE cc=11", -569},
        {"rc=FAILURE cc=12", -567},
        {"rc=FAILURE cc=13", -566},
        {"rc=FAILURE cc=14", -566},
        {"rc=FAILURE cc=15", -566},
        {"rc=FAILURE cc=16", -579},
        {"rc=FAILURE cc=17", -580},
        {"rc=FAILURE cc=18", -581},
        {"rc=FAILURE cc=19", -582},
        {"rc=FAILURE cc=20", -583},
        {"rc=FAILURE cc=21", -584},
        {"rc=FAILURE cc=22", -585},
        {"rc=FAILURE cc=23", -586},
        {"rc=FAILURE cc=32768", -578},
        {"rc=FAILURE cc=0", 0},
        {"rc=FAILURE cc=24", 0},
        {"rc=FAILURE status=unwritten", -80},
        {"rc=CHECKSTATUS", -564},
        {"rc=CANCEL", -563},
        {"rc=DSEVENT", 0},
        {"rc=NOTDSEVENT", 0},
        {"rc=XFERDONE", 0},
        {"rc=ENDOFLIST", -565},
        {"rc=42", 0},
    };
    std::string script = kFourContainers;
    int call = 0;
    for (const auto& r : rows)
        script += "fault CONTROL/CAPABILITY/GETCURRENT cap=ICAP_PIXELTYPE call=" + std::to_string(++call) + " " +
                  r.fault + "\n";
    Script(script);
    Negotiate();
    // Must make exactly one GETCURRENT of ICAP_PIXELTYPE for each row, in table order. One extra
    // call would shift every later row onto its neighbour's fault.
    for (const auto& r : rows) {
        TW_CAPABILITY cap = {ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
        EXPECT_EQ(r.status, GetCap(s(), &cap, 3)) << r.fault;
        FreeCapContainer(&cap);
    }
    TW_CAPABILITY cap = {ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    // The 34 rows use up calls 1 to 34. Call 35 has no fault, so it shows that the refusals left
    // the source open and usable.
    EXPECT_EQ(1, GetCap(s(), &cap, 3));
    FreeCapContainer(&cap);
}

// ---------------------------------------------------------------------------

ScanSettings BlankSettings() {
    // Everything is zeroed first, and then the sizes of the structure and its parts are filled in.
    // 412 is also the size that ReadScanSettings is given.
    ScanSettings s = {};
    s.StructSize = 412;
    s.ImagePartSize = 48;
    s.TransferPartSize = 288;
    s.ColourPartSize = 60;
    return s;
}

// `caps` and `status` run in parallel, so the position of a capability in one finds its status in
// the other. `answer` is returned for every offer: 1 goes on and 3 stops the apply.
struct Offers {
    std::vector<uint32_t> caps;
    std::vector<int32_t> status;
    int32_t answer = 1;
};

int32_t VORN_API Offer(TwainSession*, uint32_t cap, int32_t status, void*, uint32_t user) {
    auto* o = reinterpret_cast<Offers*>(user);
    o->caps.push_back(cap);
    o->status.push_back(status);
    return o->answer;
}

TEST_F(ScannerTest, ScanSettingsApplyAndReadBack) {
    Script(
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
        "cap ICAP_YRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
        "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=2 default=2\n"
        "cap ICAP_BITDEPTH enum UINT16 1,8,24 current=2 default=2\n"
        "cap ICAP_BRIGHTNESS range FIX32 -1000,1000,1 current=0 default=0\n"
        "cap CAP_XFERCOUNT one INT16 -1\n"
        "cap CAP_AUTOFEED one BOOL 1\n"
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n"
        "cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\n");
    Negotiate();
    ScanSettings cur = BlankSettings();
    ASSERT_EQ(1, ReadScanSettings(s(), &cur, 412, 3));
    EXPECT_FLOAT_EQ(100.0f, cur.XResolution);
    // The script's current=2 is a position in 1, 8, 24, so the depth read is 24.
    EXPECT_EQ(24u, cur.BitDepth);
    EXPECT_EQ(uint32_t(TWPT_RGB), cur.PixelType);
    EXPECT_EQ(-1, cur.XferCount);
    EXPECT_EQ(1u, cur.AutoFeed);

    cur.XResolution = 200.0f;
    cur.YResolution = 300.0f;
    cur.PixelType = TWPT_GRAY;
    cur.Brightness = -12.0f;
    cur.XferCount = 3;
    Offers offers;
    // Returns 1 although some settings were refused, because the callback answered 1 to each of
    // them.
    ASSERT_EQ(1, ApplyScanSettings(s(), &cur, 1, Offer, reinterpret_cast<uint32_t>(&offers)));
    // The source lists no rotation: offered as unsupported, and the apply goes on.
    auto rotation = std::find(offers.caps.begin(), offers.caps.end(), uint32_t(ICAP_ROTATION));
    ASSERT_NE(offers.caps.end(), rotation);
    EXPECT_EQ(-566, offers.status[rotation - offers.caps.begin()]);

    ScanSettings back = BlankSettings();
    ASSERT_EQ(1, ReadScanSettings(s(), &back, 412, 3));
    EXPECT_FLOAT_EQ(200.0f, back.XResolution);
    EXPECT_FLOAT_EQ(300.0f, back.YResolution);
    EXPECT_EQ(uint32_t(TWPT_GRAY), back.PixelType);
    EXPECT_FLOAT_EQ(-12.0f, back.Brightness);
    EXPECT_EQ(3, back.XferCount);

    // Answer 3 stops at the first refusal.
    Offers stop;
    stop.answer = 3;
    // With answer 3 the apply returns the status of the refusal it stopped at. ICAP_XSCALING is
    // not in the script, hence -566, and no further capability is offered.
    EXPECT_EQ(-566, ApplyScanSettings(s(), &cur, 1, Offer, reinterpret_cast<uint32_t>(&stop)));
    ASSERT_EQ(1u, stop.caps.size());
    EXPECT_EQ(uint32_t(ICAP_XSCALING), stop.caps[0]);

    // A value the source refuses is offered with its condition.
    cur.XResolution = 210.0f;
    Offers bad;
    ASSERT_EQ(1, ApplyScanSettings(s(), &cur, 1, Offer, reinterpret_cast<uint32_t>(&bad)));
    auto xres = std::find(bad.caps.begin(), bad.caps.end(), uint32_t(ICAP_XRESOLUTION));
    ASSERT_NE(bad.caps.end(), xres);
    // The range runs from 50 in steps of 50, so 200 and 250 are allowed and 210 is not. That is a
    // bad value, -568, rather than the -566 of an unsupported capability.
    EXPECT_EQ(-568, bad.status[xres - bad.caps.begin()]);

    // Reset brings the defaults back.
    ASSERT_EQ(1, ApplyScanSettings(s(), &cur, 2, nullptr, 0));
    ASSERT_EQ(1, ReadScanSettings(s(), &back, 412, 3));
    EXPECT_FLOAT_EQ(100.0f, back.XResolution);
    EXPECT_EQ(uint32_t(TWPT_RGB), back.PixelType);
    EXPECT_EQ(0u, s()->AppendPages);
    ScanSettings def = BlankSettings();
    // Mode 4 reads the defaults rather than the current values, as it does for a single
    // capability.
    ASSERT_EQ(1, ReadScanSettings(s(), &def, 412, 4));
    EXPECT_FLOAT_EQ(100.0f, def.YResolution);
}

}  // namespace
