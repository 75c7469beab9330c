// The configuration search through the scanning object: user configurations
// written through their views, FastConfigEvent in a C++ sink, StopFindFastConfig,
// the result, best and scan-configuration views, and the lists the object frees.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "automation/acquiro_private.h"
#include "kernel/kernel.h"
#include "testing/vscanner/vscanner_client.h"
#include "tests/support/event_sink.h"
#include "tests/support/live_counts.h"
#include "tests/support/prompt_watcher.h"
#include "tests/support/resource_probe.h"

namespace {

HRESULT Raised(int32_t status) { return static_cast<HRESULT>(0x800A0000u + static_cast<uint32_t>(20000 - status)); }

struct Record {
    short mode = 0, format = 0, bits = 0;
    long buffer = 0, time = 0;
    VARIANT_BOOL success = 0;
};

Record Read(IVXFastConfig* view) {
    Record r;
    view->get_TransferMode(&r.mode);
    view->get_FileFormat(&r.format);
    view->get_BitsPerPixel(&r.bits);
    view->get_BufferSize(&r.buffer);
    view->get_RequiredTime(&r.time);
    view->get_Success(&r.success);
    return r;
}

// Reads every FastConfigEvent's view inside the event.
class ConfigSink : public EventSink {
public:
    ConfigSink() : EventSink(DIID__VORNAcquiroEvents) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 4 || p->cArgs != 1 || V_VT(&p->rgvarg[0]) != VT_DISPATCH) return DISP_E_MEMBERNOTFOUND;
        ComPtr<IVXFastConfig> view;
        if (!V_DISPATCH(&p->rgvarg[0]) ||
            FAILED(V_DISPATCH(&p->rgvarg[0])
                       ->QueryInterface(IID_IVXFastConfig, reinterpret_cast<void**>(view.GetAddressOf()))))
            return E_NOINTERFACE;
        seen.push_back(Read(view.Get()));
        long before = 0, after = 0;
        view->get_BufferSize(&before);
        putAnswer = view->put_BufferSize(before + 1);  // read-only
        view->get_BufferSize(&after);
        readOnly = readOnly && after == before;
        kept = view;
        if (onEvent) onEvent();
        return S_OK;
    }
    std::vector<Record> seen;
    bool readOnly = true;
    HRESULT putAnswer = E_FAIL;
    ComPtr<IVXFastConfig> kept;  // the last event's view, kept past its event
    std::function<void()> onEvent;
};

const char kScript[] =
    "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
    "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
    "cap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\n"
    "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
    "memxfer max=32768 preferred=8192\n"
    "page width=32 height=16 bpp=8 type=gray\n"
    "delay page=300\n"
    "delay mech=file page=20\n";

class FastConfigObject : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scanner_.Load()) << "the virtual scanner is not installed (run under tools/wine-harness.sh)";
        ASSERT_EQ(1, scanner_.SetScript(kScript)) << scanner_.LastError();
        if (scanner_.GetState() != 3) scanner_.Reset();
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        folder_ = std::wstring(dir) + L"vornfastcfg";
        CreateDirectoryW(folder_.c_str(), nullptr);
        hwnd_ = CreateWindowExW(0, L"STATIC", L"search", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        OpenScanningObject(hwnd_, &acq_, &point_);
    }
    void TearDown() override {
        point_.Reset();
        acq_.Reset();
        if (hwnd_) DestroyWindow(hwnd_);
        WIN32_FIND_DATAW found;
        HANDLE walk = FindFirstFileW((folder_ + L"\\*").c_str(), &found);
        if (walk != INVALID_HANDLE_VALUE) {
            do DeleteFileW((folder_ + L"\\" + found.cFileName).c_str());
            while (FindNextFileW(walk, &found));
            FindClose(walk);
        }
        RemoveDirectoryW(folder_.c_str());
    }
    // User configurations at 8 bits, each {transfer mode, file format}, written through their views.
    void UserConfigs(const std::vector<std::pair<short, short>>& configs) {
        ASSERT_EQ(S_OK, acq_->put_UserFastConfigsCount(static_cast<short>(configs.size())));
        for (size_t i = 0; i < configs.size(); ++i) {
            ComPtr<IVXFastConfig> view;
            ASSERT_EQ(S_OK, acq_->get_UserFastConfigs(static_cast<short>(i), view.GetAddressOf()));
            view->put_TransferMode(configs[i].first);
            view->put_FileFormat(configs[i].second);
            view->put_BitsPerPixel(8);
        }
    }
    // Connects `sink` and turns FastConfigEvent on; answers the connection's cookie.
    DWORD Listen(ConfigSink* sink) {
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point_->Advise(sink, &cookie));
        acq_->put_EnableFastConfigEvent(VARIANT_TRUE);
        return cookie;
    }
    HRESULT Find(short* ret, long flags = 0, short bits = 8, short iterations = 1) {
        TestBstr folder(folder_.c_str());
        return acq_->FindFastConfig(folder.s, flags, bits, iterations, ret);
    }
    VScanClient scanner_;
    std::wstring folder_;
    HWND hwnd_ = nullptr;
    ComPtr<IVORNAcquiro> acq_;
    ComPtr<IConnectionPoint> point_;
};

TEST_F(FastConfigObject, FindFastConfigFiresAnEventPerTestAndRanksTheResults) {
    UserConfigs({{4, 3}, {1, TWFF_BMP}});  // native (slow) and BMP file transfers (fast)
    ConfigSink sink;
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher({1000});
    short ret = -1;
    ASSERT_EQ(S_OK, Find(&ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(0, ret);
    ASSERT_EQ(2u, sink.seen.size());
    EXPECT_EQ(4, sink.seen[0].mode);
    EXPECT_EQ(1, sink.seen[1].mode);
    EXPECT_EQ(TWFF_BMP, sink.seen[1].format);
    for (const Record& r : sink.seen) {
        EXPECT_EQ(8, r.bits);
        EXPECT_EQ(1, r.success);  // the stored word, not VARIANT_TRUE
        EXPECT_EQ(0, r.buffer);   // as the user records were made
    }
    EXPECT_TRUE(sink.readOnly);
    EXPECT_EQ(S_OK, sink.putAnswer);
    long time = 0;
    EXPECT_EQ(S_FALSE, sink.kept->get_RequiredTime(&time));  // the event's record is gone
    EXPECT_EQ(1u, watcher.prompts().size());

    short count = 0;
    acq_->get_FastConfigsResultCount(&count);
    ASSERT_EQ(2, count);
    ComPtr<IVXFastConfig> first, second, best, past;
    ASSERT_EQ(S_OK, acq_->get_FastConfigsResult(0, first.GetAddressOf()));
    ASSERT_EQ(S_OK, acq_->get_FastConfigsResult(1, second.GetAddressOf()));
    EXPECT_EQ(Raised(-13), acq_->get_FastConfigsResult(2, past.GetAddressOf()));
    ASSERT_EQ(S_OK, acq_->get_BestFastConfig(best.GetAddressOf()));
    const Record a = Read(first.Get()), b = Read(second.Get()), top = Read(best.Get());
    EXPECT_EQ(sink.seen[0].time, a.time);
    EXPECT_EQ(sink.seen[1].time, b.time);
    EXPECT_GT(a.time, b.time + 100);  // the scripted delays decide
    EXPECT_EQ(1, top.mode);
    EXPECT_EQ(TWFF_BMP, top.format);
    EXPECT_EQ(b.time, top.time);
    EXPECT_EQ(S_OK, first->put_RequiredTime(5));  // result views are read-only
    EXPECT_EQ(a.time, Read(first.Get()).time);

    // The next search replaces the results: their views go stale.
    ASSERT_EQ(S_OK, Find(&ret));
    EXPECT_EQ(S_FALSE, first->get_RequiredTime(&time));
    EXPECT_EQ(4u, sink.seen.size());
    point_->Unadvise(cookie);
}

TEST_F(FastConfigObject, StopFindFastConfigInTheFirstEventStopsTheSearch) {
    UserConfigs({{4, 3}, {4, 6}, {4, 3}});
    ConfigSink sink;
    sink.onEvent = [&] { acq_->put_StopFindFastConfig(VARIANT_TRUE); };
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher({1000});
    short ret = -1;
    EXPECT_EQ(Raised(0), Find(&ret));  // the callback's 0 ends the search
    TakeErrorDescription();
    EXPECT_EQ(1u, sink.seen.size());
    short count = 9;
    acq_->get_FastConfigsResultCount(&count);
    EXPECT_EQ(0, count);
    VARIANT_BOOL stop = 0;
    acq_->get_StopFindFastConfig(&stop);
    EXPECT_EQ(VARIANT_TRUE, stop);  // never cleared by the object

    // Without events the flag cannot stop a search, and nothing fires.
    sink.onEvent = nullptr;
    acq_->put_EnableFastConfigEvent(VARIANT_FALSE);
    ASSERT_EQ(S_OK, Find(&ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(1u, sink.seen.size());
    acq_->get_FastConfigsResultCount(&count);
    EXPECT_EQ(3, count);
    point_->Unadvise(cookie);
}

// A host that replaces its user list inside the event does not pull the
// configurations from under the search: it tests what it was given.
TEST_F(FastConfigObject, ReplacingTheUserListInsideTheEventLeavesTheSearchItsConfigurations) {
    UserConfigs({{4, 3}, {4, 3}, {1, TWFF_BMP}});
    ConfigSink sink;
    sink.onEvent = [&] {
        if (sink.seen.size() == 1) acq_->put_UserFastConfigsCount(3);  // zero-filled records, likely in the same memory
    };
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher({1000});
    short ret = -1;
    ASSERT_EQ(S_OK, Find(&ret)) << TakeErrorDescription().c_str();
    ASSERT_EQ(3u, sink.seen.size());
    EXPECT_EQ(1, sink.seen[2].mode);
    EXPECT_EQ(TWFF_BMP, sink.seen[2].format);
    short count = 0;
    acq_->get_UserFastConfigsCount(&count);
    EXPECT_EQ(3, count);
    point_->Unadvise(cookie);
}

TEST_F(FastConfigObject, TheEngineMakesTheCandidatesWithoutUserConfigurations) {
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->GetScanConfigs(8, 7, 2, &ret)) << TakeErrorDescription().c_str();
    short count = 0;
    acq_->get_ScanConfigCount(&count);
    // BMP file; memory 10 and 3 at 16384 and 8192 bytes; native 3.
    ASSERT_EQ(6, count);
    const short modes[] = {1, 2, 2, 2, 2, 4}, formats[] = {TWFF_BMP, 10, 3, 10, 3, 3};
    const long buffers[] = {-1, 16384, 16384, 8192, 8192, -1};
    for (short i = 0; i < count; ++i) {
        ComPtr<IVXFastConfig> view;
        ASSERT_EQ(S_OK, acq_->get_ScanConfig(i, view.GetAddressOf()));
        const Record r = Read(view.Get());
        EXPECT_EQ(modes[i], r.mode) << i;
        EXPECT_EQ(formats[i], r.format) << i;
        EXPECT_EQ(buffers[i], r.buffer) << i;
        EXPECT_EQ(-1, r.time);
    }
    ComPtr<IVXFastConfig> past;
    EXPECT_EQ(Raised(-13), acq_->get_ScanConfig(6, past.GetAddressOf()));
    EXPECT_EQ(Raised(-13), acq_->GetScanConfigs(8, 2, 11, &ret));  // iterations outside 1 to 10
    TakeErrorDescription();
    acq_->get_ScanConfigCount(&count);
    EXPECT_EQ(0, count);

    PromptWatcher watcher({1000});
    ASSERT_EQ(S_OK, Find(&ret, 0, 8, 2)) << TakeErrorDescription().c_str();
    acq_->get_FastConfigsResultCount(&count);
    EXPECT_EQ(6, count);
    ComPtr<IVXFastConfig> best;
    ASSERT_EQ(S_OK, acq_->get_BestFastConfig(best.GetAddressOf()));
    EXPECT_EQ(1, Read(best.Get()).mode);
    EXPECT_EQ(Raised(-13), acq_->FindFastConfig(nullptr, 0, 8, 1, &ret));  // no folder
    TakeErrorDescription();
    acq_->get_FastConfigsResultCount(&count);
    EXPECT_EQ(0, count);  // the failed search's results are not the object's
}

// The component carries the search's dialog: resource 101 with its caption,
// font, size and four controls where the engine expects them.
TEST(FastConfigDialog, TheComponentCarriesTheTestDialog) {
    HMODULE module = LoadLibraryExW(ComponentPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(module);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(5));  // RT_DIALOG
    ASSERT_TRUE(found);
    const auto* at = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    ASSERT_TRUE(at);
    const uint8_t* base = at;
    auto word = [&] {
        uint16_t w;
        memcpy(&w, at, 2);
        at += 2;
        return w;
    };
    auto dword = [&] { return word() | static_cast<uint32_t>(word()) << 16; };
    auto text = [&] {  // a string, or 0xFFFF and an ordinal
        std::wstring t;
        if (word() == 0xFFFF) return std::to_wstring(word());
        at -= 2;
        for (uint16_t c; (c = word()) != 0;) t += static_cast<wchar_t>(c);
        return t;
    };
    const uint32_t style = dword();
    EXPECT_EQ(static_cast<uint32_t>(DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU),
              style & ~static_cast<uint32_t>(DS_SETFONT));
    dword();  // extended style
    const uint16_t items = word();
    EXPECT_EQ(4, items);
    const int16_t x = static_cast<int16_t>(word()), y = static_cast<int16_t>(word());
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);
    EXPECT_EQ(199, word());
    EXPECT_EQ(74, word());
    text();  // menu
    text();  // class
    EXPECT_EQ(L"Test Scanner Configuration", text());
    EXPECT_EQ(8, word());
    EXPECT_EQ(L"MS Sans Serif", text());
    const struct {
        uint16_t id, x, y, cx, cy;
        const wchar_t* text;
    } controls[] = {{1001, 9, 6, 180, 44, L""},
                    {IDOK, 17, 55, 50, 14, L"OK"},
                    {IDCANCEL, 74, 55, 50, 14, L"Cancel"},
                    {1000, 131, 55, 50, 14, L"OK to All"}};
    for (const auto& c : controls) {
        at = base + ((at - base + 3) & ~3);
        const uint32_t itemStyle = dword();
        dword();
        EXPECT_EQ(c.x, word()) << c.id;
        EXPECT_EQ(c.y, word()) << c.id;
        EXPECT_EQ(c.cx, word()) << c.id;
        EXPECT_EQ(c.cy, word()) << c.id;
        EXPECT_EQ(c.id, word());
        text();  // class
        EXPECT_EQ(c.text, text()) << c.id;
        at += word();  // creation data
        if (c.id == IDOK) {
            EXPECT_EQ(static_cast<uint32_t>(BS_DEFPUSHBUTTON), itemStyle & 0xF);
        }
    }
    FreeLibrary(module);
}

// Built in this program, the object's blocks are counted: every list it makes,
// replaces or leaves at its end is freed.
// EndSession ends the object's three lists: every count answers 0, a view of
// each answers S_FALSE and a new view is refused with -13; the best
// configuration, the object's own record, stays readable.
TEST_F(FastConfigObject, EndSessionEmptiesTheThreeLists) {
    UserConfigs({{4, 3}, {4, 6}});
    short ret = -1;
    {
        PromptWatcher watcher({1000});
        ASSERT_EQ(S_OK, Find(&ret)) << TakeErrorDescription().c_str();
    }
    ASSERT_EQ(S_OK, acq_->GetScanConfigs(8, 7, 1, &ret)) << TakeErrorDescription().c_str();
    using CountGetter = HRESULT (STDMETHODCALLTYPE IVORNAcquiro::*)(short*);
    using ViewGetter = HRESULT (STDMETHODCALLTYPE IVORNAcquiro::*)(short, IVXFastConfig**);
    const struct {
        const char* list;
        CountGetter count;
        ViewGetter view;
    } lists[] = {
        {"user", &IVORNAcquiro::get_UserFastConfigsCount, &IVORNAcquiro::get_UserFastConfigs},
        {"results", &IVORNAcquiro::get_FastConfigsResultCount, &IVORNAcquiro::get_FastConfigsResult},
        {"scan", &IVORNAcquiro::get_ScanConfigCount, &IVORNAcquiro::get_ScanConfig},
    };
    std::vector<ComPtr<IVXFastConfig>> views;
    for (const auto& l : lists) {
        SCOPED_TRACE(l.list);
        short n = 0;
        (acq_.Get()->*l.count)(&n);
        ASSERT_GT(n, 0);
        ComPtr<IVXFastConfig> v;
        ASSERT_EQ(S_OK, (acq_.Get()->*l.view)(0, v.GetAddressOf()));
        views.push_back(v);
    }
    ComPtr<IVXFastConfig> best;
    ASSERT_EQ(S_OK, acq_->get_BestFastConfig(best.GetAddressOf()));
    short bestMode = 0;
    ASSERT_EQ(S_OK, best->get_TransferMode(&bestMode));
    EXPECT_EQ(4, bestMode);

    ASSERT_EQ(S_OK, acq_->EndSession(&ret));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lists[i].list);
        short n = 7;
        EXPECT_EQ(S_OK, (acq_.Get()->*lists[i].count)(&n));
        EXPECT_EQ(0, n);
        short mode = 77;
        EXPECT_EQ(S_FALSE, views[i]->get_TransferMode(&mode));
        EXPECT_EQ(77, mode);
        ComPtr<IVXFastConfig> v;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), (acq_.Get()->*lists[i].view)(0, v.GetAddressOf()));
        EXPECT_FALSE(v);
    }
    short mode = 0;
    EXPECT_EQ(S_OK, best->get_TransferMode(&mode));
    EXPECT_EQ(4, mode);
    TakeErrorDescription();
}

TEST_F(FastConfigObject, TheObjectFreesTheListsItAllocated) {
    short ended = 0;
    ASSERT_EQ(S_OK, acq_->EndSession(&ended));  // one session in the process at a time
    TestBstr folder(folder_.c_str());
    {
        // The first search starts what lives as long as the program (the format modules).
        ComPtr<IVORNAcquiro> local;
        ASSERT_EQ(S_OK, vorn::CreateAcquiro(nullptr, IID_IVORNAcquiro, reinterpret_cast<void**>(local.GetAddressOf())));
        short ret = 0;
        ASSERT_EQ(S_OK, local->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &ret));
        ASSERT_EQ(S_OK, local->FindFastConfig(folder.s, 0, 8, 1, &ret)) << TakeErrorDescription().c_str();
        ASSERT_EQ(S_OK, local->EndSession(&ret));
    }
    const LiveCounts before = LiveCounts::Now();
    {
        ComPtr<IVORNAcquiro> local;
        ASSERT_EQ(S_OK, vorn::CreateAcquiro(nullptr, IID_IVORNAcquiro, reinterpret_cast<void**>(local.GetAddressOf())));
        ASSERT_EQ(S_OK, local->put_UserFastConfigsCount(5));
        ASSERT_EQ(S_OK, local->put_UserFastConfigsCount(3));
        ASSERT_EQ(S_OK, local->put_UserFastConfigsCount(0));
        short n = 7;
        local->get_UserFastConfigsCount(&n);
        EXPECT_EQ(0, n);
        ASSERT_EQ(S_OK, local->put_UserFastConfigsCount(4));
    }
    EXPECT_EQ(before, LiveCounts::Now());
    {
        ComPtr<IVORNAcquiro> local;
        ASSERT_EQ(S_OK, vorn::CreateAcquiro(nullptr, IID_IVORNAcquiro, reinterpret_cast<void**>(local.GetAddressOf())));
        short ret = 0;
        ASSERT_EQ(S_OK, local->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &ret));
        ASSERT_EQ(S_OK, local->GetScanConfigs(8, 7, 2, &ret));
        ASSERT_EQ(S_OK, local->GetScanConfigs(8, 7, 1, &ret));
        ASSERT_EQ(S_OK, local->put_UserFastConfigsCount(1));
        ComPtr<IVXFastConfig> view;
        ASSERT_EQ(S_OK, local->get_UserFastConfigs(0, view.GetAddressOf()));
        view->put_TransferMode(1);
        view->put_FileFormat(TWFF_BMP);
        view->put_BitsPerPixel(8);
        ASSERT_EQ(S_OK, local->FindFastConfig(folder.s, 0, 8, 1, &ret)) << TakeErrorDescription().c_str();
        ASSERT_EQ(S_OK, local->FindFastConfig(folder.s, 0, 8, 1, &ret));
        ASSERT_EQ(S_OK, local->EndSession(&ret));
        ASSERT_EQ(S_OK, local->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &ret));
        ASSERT_EQ(S_OK, local->GetScanConfigs(8, 7, 1, &ret));
        // Released with a session, user and scan lists: the release ends them all.
    }
    EXPECT_EQ(before, LiveCounts::Now());
}

// A working folder that the ANSI code page would change, or an empty one, is
// refused before any test: "sub\.." in fullwidth dots became the folder above,
// an embedded NUL cut the name, and no folder at all put the tests' files in
// the root of the drive.
TEST_F(FastConfigObject, AFolderTheCodePageWouldChangeOrNoFolderIsRefused) {
    CreateDirectoryW((folder_ + L"\\sub").c_str(), nullptr);
    UserConfigs({{1, TWFF_BMP}});
    ConfigSink sink;
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher({1000});
    const struct {
        const char* what;
        std::wstring folder;
    } rows[] = {
        {"fullwidth dots", folder_ + L"\\sub\\\uFF0E\uFF0E"},
        {"embedded NUL", folder_ + std::wstring(L"\0\\sub", 5)},
        {"empty", L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BSTR folder = SysAllocStringLen(r.folder.data(), static_cast<UINT>(r.folder.size()));
        short ret = -1;
        EXPECT_EQ(Raised(-13), acq_->FindFastConfig(folder, 0, 8, 1, &ret));
        TakeErrorDescription();
        SysFreeString(folder);
        EXPECT_TRUE(sink.seen.empty());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((folder_ + L"\\test00001").c_str()));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"\\test00001"));
        DeleteFileW((folder_ + L"\\test00001").c_str());
        DeleteFileW(L"\\test00001");
    }
    point_->Unadvise(cookie);
    RemoveDirectoryW((folder_ + L"\\sub").c_str());
}

}  // namespace

namespace {

// A careless host inside FastConfigEvent: it lists scan configurations, reads
// views, reads and sets capabilities and settings, and drops its last
// reference to the object. Every configuration is still tested and ranked.
TEST_F(FastConfigObject, CapabilityAndListCallsInsideTheEventLeaveTheSearchItsTests) {
    UserConfigs({{4, 3}, {1, TWFF_BMP}, {4, 3}});
    ConfigSink sink;
    std::vector<short> listed;
    IVORNAcquiro* raw = acq_.Get();
    sink.onEvent = [&] {
        short r = -1;
        raw->GetScanConfigs(8, 7, 1, &r);
        listed.push_back(r);
        ComPtr<IVXFastConfig> view;
        if (raw->get_ScanConfig(0, view.GetAddressOf()) == S_OK) Read(view.Get());
        view.Reset();
        if (raw->get_BestFastConfig(view.GetAddressOf()) == S_OK) Read(view.Get());
        view.Reset();
        raw->get_FastConfigsResult(0, view.GetAddressOf());
        auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ComPtr<ICapability2> info;
        holder->get_CapInfo(info.GetAddressOf());
        info->put_Capability(0x1118);
        raw->GetCapability2(holder.Get(), 3, &r);
        raw->SetCapability2(holder.Get(), 1, &r);
        long size = 0;
        raw->get_MemBufSize(&size);
        raw->put_MemBufSize(4096);
        if (sink.seen.size() == 2) {
            point_.Reset();
            acq_.Reset();  // the host's last reference
        }
    };
    acq_->put_EnableMethodErrors(VARIANT_FALSE);
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher({1000});
    short ret = -1;
    TestBstr folder(folder_.c_str());
    raw->AddRef();  // kept to read the results; the host's own reference goes inside the event
    EXPECT_EQ(S_OK, raw->FindFastConfig(folder.s, 0, 8, 1, &ret));
    EXPECT_EQ(0, ret);
    ASSERT_EQ(3u, sink.seen.size());
    EXPECT_EQ(3u, listed.size());
    short count = 0;
    raw->get_FastConfigsResultCount(&count);
    EXPECT_EQ(3, count);
    ComPtr<IVXFastConfig> best;
    ASSERT_EQ(S_OK, raw->get_BestFastConfig(best.GetAddressOf()));
    const Record top = Read(best.Get());
    EXPECT_EQ(1, top.mode);
    EXPECT_EQ(TWFF_BMP, top.format);
    sink.onEvent = nullptr;
    EXPECT_EQ(S_OK, raw->FindFastConfig(folder.s, 0, 8, 1, &ret));
    EXPECT_EQ(6u, sink.seen.size());
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, raw->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(cpc.GetAddressOf())));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf()));
    point->Unadvise(cookie);
    best.Reset();
    point.Reset();
    cpc.Reset();
    raw->Release();
    EXPECT_EQ(1, sink.refs);
}

}  // namespace

namespace {

// Searches again and again, on this thread and with the saving thread, with
// the event on: each one tests every configuration, and none leaves a thread,
// handle, block or test file behind.
TEST_F(FastConfigObject, RepeatedSearchesLeaveNothingBehind) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                  "cap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\n"
                  "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
                  "memxfer max=32768 preferred=8192\n"
                  "trace off\n"
                  "page width=32 height=16 bpp=8 type=gray\n"))
        << scanner_.LastError();
    UserConfigs({{4, 3}, {1, TWFF_BMP}, {2, 3}});
    ConfigSink sink;
    const DWORD cookie = Listen(&sink);
    PromptWatcher watcher(std::vector<int>(12, 1000));  // "OK to All" for each search
    for (long flags : {0L, 8L}) {
        SCOPED_TRACE(flags);
        short ret = -1;
        auto search = [&] {
            const size_t seen = sink.seen.size();
            EXPECT_EQ(S_OK, Find(&ret, flags)) << TakeErrorDescription().c_str();
            EXPECT_EQ(seen + 3, sink.seen.size());
            short count = 0;
            acq_->get_FastConfigsResultCount(&count);
            EXPECT_EQ(3, count);
        };
        search();
        sink.kept.Reset();
        const int heap = probe::ProcessHeapBusy(), handles = probe::OpenHandles(), threads = probe::OwnThreads();
        for (int k = 0; k < 4; ++k) search();
        sink.kept.Reset();
        EXPECT_LE(probe::ProcessHeapBusy(), heap + 4);
        EXPECT_LE(probe::OpenHandles(), handles + 2);
        EXPECT_EQ(threads, probe::OwnThreads());
    }
    point_->Unadvise(cookie);
}

}  // namespace
