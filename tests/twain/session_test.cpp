// Sessions against Wine's manager: the hidden window, identities, closing,
// and two sessions on one thread.
#include "tests/support/resource_probe.h"
#include "wine_support.h"

#include <thread>
#include <vector>

namespace {

int32_t VORN_API CountSources(TwainSession*, SourceInfo*, uint32_t user) {
    ++*reinterpret_cast<int*>(user);
    return 1;
}

TEST(Session, OpensWithItsOwnHiddenWindowAndClosesIt) {
    HostWindow host;
    ApplicationInfo info = MakeAppInfo(host.get());
    TwainSession* s = nullptr;
    ASSERT_EQ(1, OpenSession(&s, &info));
    ASSERT_NE(nullptr, s);
    HWND hidden = info.Window;
    ASSERT_NE(host.get(), hidden);
    char cls[64] = {}, title[64] = {};
    GetClassNameA(hidden, cls, sizeof(cls));
    GetWindowTextA(hidden, title, sizeof(title));
    EXPECT_STREQ("MAIN_TAWIN_THREAD_WINDOW", cls);
    EXPECT_STREQ("MAIN_TAWIN_THREAD_WINDOW", title);
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_EQ(host.get(), GetWindow(hidden, GW_OWNER));
    RECT r;
    GetWindowRect(hidden, &r);
    EXPECT_EQ(3, r.right - r.left);
    EXPECT_EQ(3, r.bottom - r.top);
    EXPECT_TRUE(GetWindowLongA(hidden, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(hidden, s->ParentWindow);
    EXPECT_EQ(hidden, s->AppInfo.Window);
    EXPECT_EQ(1u, s->SourceClosed);
    EXPECT_EQ(1u, s->NotNegotiating);
    EXPECT_EQ(99, s->FileTransferFormat);
    EXPECT_EQ(412u, s->DefaultSettings->StructSize);
    EXPECT_EQ(412u, s->CurrentSettings->StructSize);

    EXPECT_EQ(1, CloseSession(&s));
    EXPECT_EQ(nullptr, s);
    EXPECT_FALSE(IsWindow(hidden));
    EXPECT_EQ(-13, CloseSession(&s));
    EXPECT_EQ(nullptr, GetModuleHandleA("twain_32.dll"));
}

TEST(Session, LongIdentityTextsAreCutToTheirTwainFields) {
    HostWindow host;
    ApplicationInfo info = MakeAppInfo(host.get());
    memset(info.Manufacturer, 'M', 255);
    memset(info.ProductFamily, 'F', 255);
    memset(info.AppName, 'A', 255);
    memset(info.VersionInfo, 'V', 31);
    TwainSession* s = nullptr;
    ASSERT_EQ(1, OpenSession(&s, &info));
    const TW_IDENTITY& id = s->AppIdentity;
    EXPECT_EQ(std::string(33, 'M'), std::string(id.Manufacturer));
    EXPECT_EQ(std::string(33, 'F'), std::string(id.ProductFamily));
    EXPECT_EQ(std::string(33, 'A'), std::string(id.ProductName));
    EXPECT_EQ(std::string(31, 'V'), std::string(id.Version.Info));
    EXPECT_EQ(3, id.Version.MajorNum);
    EXPECT_EQ(5, id.Version.MinorNum);
    EXPECT_EQ(TWLG_USA, id.Version.Language);
    EXPECT_EQ(TWCY_USA, id.Version.Country);
    EXPECT_EQ(1, id.ProtocolMajor);
    EXPECT_EQ(9, id.ProtocolMinor);
    EXPECT_EQ(uint32_t(DG_CONTROL | DG_IMAGE), id.SupportedGroups);
    EXPECT_EQ(0, memcmp(&info, &s->AppInfo, sizeof(info)));
    CloseSession(&s);
}

TEST(Session, TwoSessionsOnOneThreadCoexist) {
    HostWindow host;
    Session a(host.get(), "first");
    ASSERT_EQ(1, a.rc());
    Session* b = new Session(host.get(), "second");
    ASSERT_EQ(1, b->rc());
    EXPECT_NE(a.info().Window, b->info().Window);
    EXPECT_TRUE(IsWindow(a.info().Window));

    int countA = 0, countB = 0;
    int32_t walkA = ForEachSource(a.get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countA));
    int32_t walkB = ForEachSource(b->get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countB));
    EXPECT_EQ(walkA, walkB);
    EXPECT_EQ(countA, countB);

    // The availability test shares the open manager too, and leaves it open.
    EXPECT_TRUE(IsDsmAvailable(host.get()));
    countB = 0;
    EXPECT_EQ(walkB, ForEachSource(b->get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countB)));
    EXPECT_EQ(countA, countB);

    // Ending one session leaves the other's manager and window working.
    delete b;
    EXPECT_TRUE(IsWindow(a.info().Window));
    countA = 0;
    EXPECT_EQ(walkB, ForEachSource(a.get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countA)));
    EXPECT_EQ(countB, countA);
}

// Ending the session that opened the manager first, then the one that shared
// it, leaves the manager closed: a later session opens it again and walks the
// sources.
TEST(Session, SessionsEndedInTheOrderTheyOpenedLeaveTheManagerReusable) {
    HostWindow host;
    int before = 0;
    {
        Session only(host.get(), "alone");
        ASSERT_EQ(1, only.rc());
        ASSERT_EQ(1, ForEachSource(only.get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&before)));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto* a = new Session(host.get(), "first");
        ASSERT_EQ(1, a->rc());
        Session* b = new Session(host.get(), "second");
        ASSERT_EQ(1, b->rc());
        delete a;
        int countB = 0;
        EXPECT_EQ(1, ForEachSource(b->get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countB)));
        EXPECT_EQ(before, countB);
        delete b;
        Session c(host.get(), "third");
        ASSERT_EQ(1, c.rc());
        int countC = 0;
        EXPECT_EQ(1, ForEachSource(c.get(), CountSources, 16, 0, reinterpret_cast<uint32_t>(&countC)));
        EXPECT_EQ(before, countC);
    }
    EXPECT_EQ(nullptr, GetModuleHandleA("twain_32.dll"));
}

// A host that ends the session from inside the engine's own callback: the
// session is still in use by the walk that called back, so the close is
// refused with a sequence error and the walk ends normally.
struct CloseInside {
    TwainSession* session;
    std::vector<int32_t> answers;
};

int32_t VORN_API CloseFromSourceCallback(TwainSession*, SourceInfo*, uint32_t user) {
    auto* c = reinterpret_cast<CloseInside*>(user);
    TwainSession* copy = c->session;
    c->answers.push_back(CloseSession(&copy));
    EXPECT_EQ(c->session, copy);
    return 1;
}

TEST(Session, ClosingTheSessionFromInsideASourceWalkIsRefused) {
    HostWindow host;
    ApplicationInfo info = MakeAppInfo(host.get());
    TwainSession* s = nullptr;
    ASSERT_EQ(1, OpenSession(&s, &info));
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        CloseInside c{s, {}};
        EXPECT_EQ(1, ForEachSource(s, CloseFromSourceCallback, 16, mode, reinterpret_cast<uint32_t>(&c)));
        ASSERT_FALSE(c.answers.empty());
        for (int32_t rc : c.answers) EXPECT_EQ(-569, rc);
        EXPECT_TRUE(IsWindow(info.Window));
    }
    int count = 0;
    EXPECT_EQ(1, ForEachSource(s, CountSources, 16, 0, reinterpret_cast<uint32_t>(&count)));
    EXPECT_LT(0, count);
    EXPECT_EQ(1, CloseSession(&s));
    EXPECT_EQ(nullptr, s);
}

// The hidden window's class of the engine's module is registered only while a
// session holds a window of it.
bool HiddenClassRegistered() {
    HMODULE engine = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OpenSession), &engine);
    WNDCLASSA wc;
    return GetClassInfoA(engine, "MAIN_TAWIN_THREAD_WINDOW", &wc) != 0;
}

// A host window that is gone makes no hidden window: the session is refused and
// leaves neither a window nor its class behind. A window of another thread is
// a window like any other.
TEST(Session, AGoneHostWindowLeavesNothingAndAnotherThreadsWindowServes) {
    HWND gone = nullptr;
    {
        HostWindow host;
        gone = host.get();
    }
    ASSERT_FALSE(IsWindow(gone));
    ApplicationInfo info = MakeAppInfo(gone);
    TwainSession* s = reinterpret_cast<TwainSession*>(0x1234);
    EXPECT_EQ(-13, OpenSession(&s, &info));
    EXPECT_EQ(reinterpret_cast<TwainSession*>(0x1234), s);
    EXPECT_EQ(gone, info.Window);
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_FALSE(HiddenClassRegistered());
    EXPECT_EQ(nullptr, GetModuleHandleA("twain_32.dll"));

    HWND other = nullptr;
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr), done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        HostWindow host;
        other = host.get();
        SetEvent(made);
        while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        }
    });
    WaitForSingleObject(made, INFINITE);
    info = MakeAppInfo(other);
    s = nullptr;
    EXPECT_EQ(1, OpenSession(&s, &info));
    if (s) {
        EXPECT_EQ(other, GetWindow(info.Window, GW_OWNER));
        int count = 0;
        EXPECT_EQ(1, ForEachSource(s, CountSources, 16, 0, reinterpret_cast<uint32_t>(&count)));
        EXPECT_LT(0, count);
        EXPECT_EQ(1, CloseSession(&s));
    }
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_FALSE(HiddenClassRegistered());
    SetEvent(done);
    owner.join();
    CloseHandle(made);
    CloseHandle(done);
}

// Sessions opened and closed by the hundred, on one host window and on a new
// one each time, each walking the sources and negotiating with the default
// source: afterwards no hidden window, class, manager, handle or thread is
// left, and the heap holds what it held.
TEST(Session, HundredsOfSessionsOnOneAndOnNewHostWindowsHoldNothing) {
    HostWindow kept;
    auto round = [&](int i) {
        std::unique_ptr<HostWindow> fresh(i % 2 ? new HostWindow : nullptr);
        Session s(fresh ? fresh->get() : kept.get());
        ASSERT_EQ(1, s.rc());
        int count = 0;
        EXPECT_EQ(1, ForEachSource(s.get(), CountSources, 16, i % 3 == 0, reinterpret_cast<uint32_t>(&count)));
        EXPECT_LT(0, count);
        if (i % 4 < 2) {
            ASSERT_EQ(1, BeginCapNegotiation(s.get()));
            TW_CAPABILITY cap = {CAP_SUPPORTEDCAPS, TWON_DONTCARE16, nullptr};
            EXPECT_EQ(1, GetCap(s.get(), &cap, V_VTWAIN_CAPABILITY_GETVALUES));
            FreeCapContainer(&cap);
            EXPECT_EQ(1, EndCapNegotiation(s.get()));
        }
        if (i % 5 == 0) {
            EXPECT_TRUE(IsDsmAvailable(kept.get()));
        }
    };
    for (int i = 0; i < 10; ++i) round(i);
    const int handles = probe::OpenHandles(), heap = probe::ProcessHeapBusy(), threads = probe::OwnThreads();
    for (int i = 10; i < 210; ++i) round(i);
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_FALSE(HiddenClassRegistered());
    EXPECT_EQ(nullptr, GetModuleHandleA("twain_32.dll"));
    EXPECT_LE(probe::OpenHandles(), handles + 2);
    EXPECT_LE(probe::ProcessHeapBusy(), heap + 8);
    EXPECT_EQ(threads, probe::OwnThreads());
}

TEST(Session, IsDsmAvailableNeedsAWindow) {
    EXPECT_FALSE(IsDsmAvailable(nullptr));
    EXPECT_EQ(nullptr, GetModuleHandleA("twain_32.dll"));
}

}  // namespace
