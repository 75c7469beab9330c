// The component against hostile answers of the TWAIN side: containers no
// well-behaved source sends, refusals at every triplet of an acquisition and a
// source that vanishes, given by the scripted test manager beside the program.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "automation/acquiro_private.h"
#include "testing/testdsm/testdsm_client.h"
#include "testing/vscanner/vscanner_client.h"
#include "tests/support/event_sink.h"
#include "tests/support/live_counts.h"
#include "tests/support/resource_probe.h"

namespace {

const char* kScanner =
    "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
    "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
    "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
    "page count=3 width=20 height=10 bpp=8 type=gray\n";

// Counts the pages of AcquirePageEvent.
class CountingSink : public EventSink {
public:
    CountingSink() : EventSink(DIID__VORNAcquiroEvents) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == 1) ++pages;
        return S_OK;
    }
    int pages = 0;
};

// Counts the pages of AcquireMultiEvent that are done, and keeps their files.
class MultiSink : public EventSink {
public:
    MultiSink() : EventSink(DIID__VORNAcquiroEvents) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 5 || p->cArgs != 3) return S_OK;
        if (V_BOOL(&p->rgvarg[0])) {
            ++done;
            if (V_BSTR(&p->rgvarg[1])) files.push_back(V_BSTR(&p->rgvarg[1]));
        }
        return S_OK;
    }
    int done = 0;
    std::vector<std::wstring> files;
};

class HostileSource : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dsm_.Load()) << "TWAIN_32.DLL beside the test is not the test manager";
        ASSERT_TRUE(scanner_.Load()) << "the virtual scanner is not installed (run under tools/wine-harness.sh)";
        ASSERT_EQ(1, scanner_.SetScript(kScanner)) << scanner_.LastError();
        Use("");
        hwnd_ = CreateWindowExW(0, L"STATIC", L"hostile", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        OpenScanningObject(hwnd_, &acq_, &point_);
        holder_ = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ASSERT_TRUE(holder_);
    }
    void TearDown() override {
        holder_.Reset();
        point_.Reset();
        acq_.Reset();
        if (hwnd_) DestroyWindow(hwnd_);
    }
    // The manager's script: one source, the virtual scanner, and the lines given.
    void Use(const std::string& lines) {
        ASSERT_TRUE(dsm_.SetScript(
            "source name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n" +
            lines))
            << dsm_.LastError();
    }
    TW_CAPABILITY* Record() {
        long a = 0;
        holder_->get_TwCap(&a);
        return reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(a));
    }
    short GetCap2(uint16_t cap, long flags) {
        ComPtr<ICapability2> info;
        EXPECT_EQ(S_OK, holder_->get_CapInfo(info.GetAddressOf()));
        info->put_Capability(static_cast<short>(cap));
        short ret = 0;
        acq_->GetCapability2(holder_.Get(), flags, &ret);
        return ret;
    }
    // Pages of one Acquire and its code.
    int Acquire(short* ret) {
        CountingSink sink;
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point_->Advise(&sink, &cookie));
        *ret = -1;
        acq_->Acquire(0, ret);
        point_->Unadvise(cookie);
        return sink.pages;
    }
    // Pages of one AcquireMulti to files named after `name` that are done; their files are deleted.
    int AcquireMulti(BSTR name, short* ret) {
        MultiSink sink;
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point_->Advise(&sink, &cookie));
        *ret = -1;
        acq_->AcquireMulti(name, 0, VARIANT_FALSE, ret);
        point_->Unadvise(cookie);
        for (const auto& f : sink.files) DeleteFileW(f.c_str());
        return sink.done;
    }
    // With the manager's answer line, Acquire in native and memory transfers and
    // AcquireMulti in native and memory modes: each ends, fails unless every
    // page arrived and leaves no source open, and the next batch delivers every page.
    void EveryBatchSurvives(const std::string& answer, BSTR name) {
        auto scanner = [&](int mech) {
            return scanner_.SetScript(
                ("identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                 "cap ICAP_XFERMECH enum UINT16 0,1,2 current=" +
                 std::to_string(mech) +
                 "\ncap ICAP_COMPRESSION enum UINT16 0 current=0\ntrace off\n"
                 "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n")
                    .c_str());
        };
        acq_->put_FastFormat(6);
        acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
        const std::function<int(short*)> batches[] = {
            [&](short* ret) { return Acquire(ret); },
            [&](short* ret) { return AcquireMulti(name, ret); },
        };
        for (int mech : {0, 2}) {
            ASSERT_EQ(1, scanner(mech)) << scanner_.LastError();
            acq_->put_FastTransferMode(mech == 0 ? 4 : 2);
            for (int b = 0; b < 2; ++b) {
                SCOPED_TRACE(std::string(b ? "AcquireMulti" : "Acquire") + (mech ? " memory" : " native"));
                Use(answer);
                short ret = -1;
                const int pages = batches[b](&ret);
                EXPECT_TRUE(pages == 3 || ret != 0) << pages << " pages, the batch answered " << ret;
                EXPECT_EQ(0, dsm_.OpenSourceCount());
                Use("");
                EXPECT_EQ(3, batches[b](&ret)) << "the session did not recover";
                EXPECT_EQ(0, ret);
            }
        }
    }
    // One Acquire with the manager refusing the triplet once: its pages and
    // whether it failed; then the next Acquire delivers every page.
    void RefuseOnce(const char* fault, int pages, bool failed) {
        Use(std::string("fault ") + fault + " rc=FAILURE cc=BUMMER\n");
        short ret = -1;
        EXPECT_EQ(pages, Acquire(&ret));
        EXPECT_EQ(failed, ret != 0) << "Acquire answered " << ret;
        Use("");
        EXPECT_EQ(3, Acquire(&ret)) << "the session did not recover";
        EXPECT_EQ(0, ret);
        EXPECT_EQ(0, dsm_.OpenSourceCount());
    }
    // Runs the batch once as the source answers it, then with the source
    // vanishing at each of the batch's source triplets (events left out) in
    // turn: the batch ends, fails unless every page arrived, and the next one
    // delivers every page again.
    void VanishAtEveryTriplet(const std::function<int(short*)>& batch) {
        Use("");
        dsm_.TraceClear();
        short ret = -1;
        ASSERT_EQ(3, batch(&ret));
        ASSERT_EQ(0, ret);
        int triplets = 0;
        const std::string trace = dsm_.TraceText();
        for (size_t at = 0, end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = trace.substr(at, end - at);
            if (line.find(" source ") != std::string::npos && line.find("EVENT/PROCESSEVENT") == std::string::npos)
                ++triplets;
        }
        ASSERT_GT(triplets, 10);
        for (int from = 1; from <= triplets; ++from) {
            SCOPED_TRACE("vanish from " + std::to_string(from));
            Use("vanish from=" + std::to_string(from) + "\n");
            const int pages = batch(&ret);
            EXPECT_TRUE(pages == 3 || ret != 0) << pages << " pages, the batch answered " << ret;
            EXPECT_EQ(0, dsm_.OpenSourceCount());
            Use("");
            EXPECT_EQ(3, batch(&ret)) << "the session did not recover";
            EXPECT_EQ(0, ret);
        }
    }

    VTestDsmClient dsm_;
    VScanClient scanner_;
    HWND hwnd_ = nullptr;
    ComPtr<IVORNAcquiro> acq_;
    ComPtr<IConnectionPoint> point_;
    ComPtr<IVORNTwainCapability> holder_;
};

// A container of 0 bytes answered to a get: the holder cannot take it; it is
// freed, and the call does not report a container it never handed over. The
// first generation cannot lock it and raises -1.
TEST_F(HostileSource, AnEmptyContainerIsFreedAndNotReportedAsAnAnswer) {
    for (long flags : {V_VTWAIN_CAPABILITY_GETCURRENT, V_VTWAIN_CAPABILITY_GETVALUES}) {
        SCOPED_TRACE(flags);
        Use("answer CAPABILITY/GETCURRENT con=one size=0\nanswer CAPABILITY/GET con=enum size=0\n");
        const short ret = GetCap2(ICAP_XRESOLUTION, flags);
        HGLOBAL given = static_cast<HGLOBAL>(dsm_.LastAnswer());
        ASSERT_NE(nullptr, given);
        EXPECT_NE(given, Record()->hContainer);
        EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "the empty container was kept";
        EXPECT_NE(0, ret);
        // The first generation's get frees it too.
        ComPtr<ICapability> one = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ASSERT_TRUE(one);
        one->put_Capability(ICAP_XRESOLUTION);
        short ret1 = 0;
        acq_->GetCapability(one.Get(), flags, &ret1);
        HGLOBAL given1 = static_cast<HGLOBAL>(dsm_.LastAnswer());
        EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given1)) << "the first generation kept the empty container";
        EXPECT_EQ(20001, ret1);  // a container that cannot be locked
    }
}

// Containers no well-behaved source sends: short, of the wrong type, counts
// and indices past their items, ranges upside down, texts without terminator.
// Both generations read only inside the block, and every answer ends either
// in the holder or freed.
TEST_F(HostileSource, OddContainersAreReadInsideTheirBlockAndNeverLeak) {
    const std::string a34(68, '4');  // 34 bytes 'A': a STR32 item without terminator
    const struct {
        const char* what;
        std::string answer;  // con= and hex= of the answer
    } rows[] = {
        {"one value shorter than its item", "con=one hex=07000100"},
        {"one value of an unknown item type", "con=one hex=630001000000"},
        {"one-byte one value", "con=one hex=07"},
        {"array counting past its items", "con=array hex=0400E803000001000200"},
        {"array counting 0xFFFFFFFF", "con=array hex=0400FFFFFFFF0100"},
        {"enumeration indices past the count", "con=enum hex=040003000000070000000900000001000200030000"},
        {"enumeration shorter than its header", "con=enum hex=04000300"},
        {"range with step 0 and min above max", "con=range hex=070058020000320000000000000064000000640000"},
        {"range shorter than its fields", "con=range hex=0700580200003200"},
        {"text one value without terminator", "con=one hex=0c00" + a34},
        {"text enumeration without terminators", "con=enum hex=0c00020000000100000000000000" + a34 + a34},
        {"an enumeration said to be a one value", "con=one hex=040003000000070000000900000001000200030000"},
        {"an unknown container type", "con=0x99 hex=04000100"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Use("answer CAPABILITY/GET " + row.answer + "\nanswer CAPABILITY/GETCURRENT " + row.answer + "\n");
        for (long flags : {V_VTWAIN_CAPABILITY_GETCURRENT, V_VTWAIN_CAPABILITY_GETVALUES}) {
            GetCap2(ICAP_XRESOLUTION, flags);
            HGLOBAL given = static_cast<HGLOBAL>(dsm_.LastAnswer());
            ASSERT_NE(nullptr, given);
            if (Record()->hContainer != given) {
                EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "leaked";
            }
            // Every view, every item it names and one past.
            ComPtr<ICapabilityEnumeration2> e;
            ComPtr<ICapabilityArray2> a;
            ComPtr<ICapabilityOneValue2> one;
            ComPtr<ICapabilityRange2> range;
            ComPtr<IVORNPolyval> v;
            long n = 0, i = 0;
            short t = 0;
            if (SUCCEEDED(holder_->get_CapEnum(e.GetAddressOf()))) {
                e->get_EnumItemType(&t);
                e->get_EnumNumOfItems(&n);
                e->get_EnumCurrentIndex(&i);
                e->get_EnumDefaultIndex(&i);
                for (long k = 0; k < 4 && k <= n; ++k) e->get_EnumCapValue(k, v.ReleaseAndGetAddressOf());
                e->get_EnumCapValue(n, v.ReleaseAndGetAddressOf());
            }
            if (SUCCEEDED(holder_->get_CapArray(a.GetAddressOf()))) {
                a->get_ArrayNumOfItems(&n);
                for (long k = 0; k < 4 && k <= n; ++k) a->get_ArrayCapValue(k, v.ReleaseAndGetAddressOf());
                a->get_ArrayCapValue(n, v.ReleaseAndGetAddressOf());
            }
            if (SUCCEEDED(holder_->get_CapOneValue(one.GetAddressOf())))
                one->get_OneValCapValue(v.ReleaseAndGetAddressOf());
            if (SUCCEEDED(holder_->get_CapRange(range.GetAddressOf()))) {
                range->get_RangeMinimumValue(v.ReleaseAndGetAddressOf());
                range->get_RangeMaximumValue(v.ReleaseAndGetAddressOf());
                range->get_RangeStepSize(v.ReleaseAndGetAddressOf());
                range->get_RangeCurrentValue(v.ReleaseAndGetAddressOf());
            }
            // The first generation copies what the block holds and frees the answer.
            ComPtr<ICapability> first = Create<ICapability>(CLSID_VORNAcquiroCapability);
            ASSERT_TRUE(first);
            first->put_Capability(ICAP_XRESOLUTION);
            short ret = 0;
            acq_->GetCapability(first.Get(), flags, &ret);
            given = static_cast<HGLOBAL>(dsm_.LastAnswer());
            EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "the first generation leaked";
            ComPtr<ICapabilityEnumeration> e1;
            if (SUCCEEDED(first.As(&e1)) && SUCCEEDED(e1->get_EnumNumOfItems(&n))) {
                EXPECT_LE(n, 3) << "items the block does not hold";
                for (long k = 0; k <= n; ++k) e1->get_EnumCapValue(k, v.ReleaseAndGetAddressOf());
            }
            ComPtr<ICapabilityArray> a1;
            if (SUCCEEDED(first.As(&a1)) && SUCCEEDED(a1->get_ArrayNumOfItems(&n))) {
                EXPECT_LE(n, 2) << "items the block does not hold";
                for (long k = 0; k <= n; ++k) a1->get_ArrayCapValue(k, v.ReleaseAndGetAddressOf());
            }
        }
    }
    // The session still answers the source's own containers.
    Use("");
    EXPECT_EQ(0, GetCap2(ICAP_XRESOLUTION, V_VTWAIN_CAPABILITY_GETCURRENT));
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
}

// The transfer mechanism's answer at the start of an acquisition, empty or
// unreadable: Acquire fails with no page, frees the answer, and the next
// Acquire runs.
TEST_F(HostileSource, AnUnreadableTransferMechanismFailsTheAcquisitionAndIsFreed) {
    for (const char* answer : {"con=one size=0", "con=enum hex=0400010000000500000005000000", "con=range hex=0400",
                               "con=array hex=040001000000"}) {
        SCOPED_TRACE(answer);
        Use(std::string("answer CAPABILITY/GETCURRENT cap=ICAP_XFERMECH ") + answer + "\n");
        short ret = -1;
        EXPECT_EQ(0, Acquire(&ret));
        EXPECT_NE(0, ret);
        HGLOBAL given = static_cast<HGLOBAL>(dsm_.LastAnswer());
        ASSERT_NE(nullptr, given);
        EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given));
        Use("");
        EXPECT_EQ(3, Acquire(&ret));
        EXPECT_EQ(0, ret);
        EXPECT_EQ(0, dsm_.OpenSourceCount());
    }
}

// A refusal of the manager at each triplet of an acquisition: Acquire reports
// a failure unless every page arrived, the source is closed afterwards, and the
// next Acquire delivers the whole batch again.
TEST_F(HostileSource, ARefusalAtAnyTripletOfAnAcquisitionIsReportedAndLeavesTheSessionUsable) {
    const struct {
        const char* fault;
        int pages;    // pages that reach the event
        bool failed;  // Acquire reports a failure
    } rows[] = {
        {"CAPABILITY/GETCURRENT call=1", 0, true},     {"USERINTERFACE/ENABLEDS call=1", 0, true},
        {"IMAGE/IMAGEINFO/GET call=1", 0, true},       {"IMAGE/IMAGEINFO/GET call=2", 1, true},
        {"IMAGE/IMAGEINFO/GET call=3", 2, true},       {"IMAGE/IMAGENATIVEXFER/GET call=1", 0, true},
        {"IMAGE/IMAGENATIVEXFER/GET call=3", 2, true}, {"PENDINGXFERS/ENDXFER call=1", 1, true},
        {"PENDINGXFERS/ENDXFER call=3", 3, true},  // the pages still pending are unknown
        {"IDENTITY/CLOSEDS call=1", 3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        RefuseOnce(row.fault, row.pages, row.failed);
    }
}

// The same for memory transfers in strips of two rows and for file transfers,
// and a source vanishing at each of their triplets.
TEST_F(HostileSource, RefusalsAndAVanishingSourceInMemoryAndFileTransfers) {
    const struct {
        int mech;
        const char* fault;
        int pages;
        bool failed;
    } rows[] = {
        {2, "SETUPMEMXFER/GET call=1", 0, true},
        {2, "IMAGE/IMAGEINFO/GET call=2", 1, true},
        {2, "IMAGE/IMAGEMEMXFER/GET call=1", 0, true},
        {2, "IMAGE/IMAGEMEMXFER/GET call=3", 0, true},  // inside the first page
        {2, "IMAGE/IMAGEMEMXFER/GET call=8", 1, true},  // inside the second page
        {2, "PENDINGXFERS/ENDXFER call=1", 1, true},
        {2, "PENDINGXFERS/ENDXFER call=3", 3, true},
        {1, "SETUPFILEXFER/SET call=1", 0, true},
        {1, "IMAGE/IMAGEFILEXFER/GET call=1", 0, true},
        {1, "IMAGE/IMAGEFILEXFER/GET call=2", 1, true},
        {1, "PENDINGXFERS/ENDXFER call=1", 1, true},
    };
    auto script = [](int mech) {
        return std::string(
                   "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                   "cap ICAP_XFERMECH enum UINT16 0,1,2 current=") +
               std::to_string(mech) +
               "\n"
               "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n";
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mech) + " " + row.fault);
        ASSERT_EQ(1, scanner_.SetScript(script(row.mech).c_str())) << scanner_.LastError();
        RefuseOnce(row.fault, row.pages, row.failed);
    }
    for (int mech : {1, 2}) {
        SCOPED_TRACE(mech);
        ASSERT_EQ(1, scanner_.SetScript(script(mech).c_str())) << scanner_.LastError();
        VanishAtEveryTriplet([&](short* ret) { return Acquire(ret); });
    }
}

// Pages straight to files (native and memory transfers, the engine writing
// each page): a refusal or a vanishing source fails the batch unless every
// page was written, and the next batch writes them all.
TEST_F(HostileSource, RefusalsAndAVanishingSourceInBatchesToFiles) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    TestBstr name((std::wstring(dir) + L"vornhostile.bmp").c_str());
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                  "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n"))
        << scanner_.LastError();
    acq_->put_FastFormat(6);
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    auto batch = [&](short* ret) { return AcquireMulti(name.s, ret); };
    const struct {
        short mode;
        const char* fault;
        int pages;
    } rows[] = {
        {4, "IMAGE/IMAGEINFO/GET call=2", 1},    {4, "IMAGE/IMAGENATIVEXFER/GET call=2", 1},
        {4, "PENDINGXFERS/ENDXFER call=1", 1},   {4, "PENDINGXFERS/ENDXFER call=3", 3},
        {2, "IMAGE/IMAGEMEMXFER/GET call=2", 0}, {2, "IMAGE/IMAGEMEMXFER/GET call=8", 1},
        {2, "PENDINGXFERS/ENDXFER call=1", 1},   {2, "PENDINGXFERS/ENDXFER call=3", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + " " + row.fault);
        acq_->put_FastTransferMode(row.mode);
        Use(std::string("fault ") + row.fault + " rc=FAILURE cc=BUMMER\n");
        short ret = -1;
        EXPECT_EQ(row.pages, batch(&ret));
        EXPECT_NE(0, ret) << "the refusal was reported as success";
        Use("");
        EXPECT_EQ(3, batch(&ret)) << "the session did not recover";
        EXPECT_EQ(0, ret);
        EXPECT_EQ(0, dsm_.OpenSourceCount());
    }
    for (short mode : {4, 2}) {
        SCOPED_TRACE(mode);
        acq_->put_FastTransferMode(mode);
        VanishAtEveryTriplet(batch);
    }
}

// Rounds of refused acquisitions and odd capability answers hold nothing more
// after than after the first rounds: no page, container, block or handle of a
// failure path is left behind.
TEST_F(HostileSource, RepeatedRefusalsAndOddAnswersHoldNothing) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                  "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "trace off\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n"))
        << scanner_.LastError();
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    TestBstr name((std::wstring(dir) + L"vornleak.bmp").c_str());
    acq_->put_FastFormat(6);
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    const char* faults[] = {
        "IMAGE/IMAGEINFO/GET call=2",     "IMAGE/IMAGENATIVEXFER/GET call=2", "IMAGE/IMAGEMEMXFER/GET call=3",
        "IMAGE/IMAGEMEMXFER/GET call=8",  "PENDINGXFERS/ENDXFER call=2",      "SETUPMEMXFER/GET call=1",
        "IMAGE/IMAGEFILEXFER/GET call=2",
    };
    auto round = [&] {
        for (const char* f : faults) {
            for (short mode : {4, 2}) {
                Use(std::string("fault ") + f + " rc=FAILURE cc=BUMMER\n");
                MultiSink sink;
                DWORD cookie = 0;
                point_->Advise(&sink, &cookie);
                short ret = -1;
                acq_->put_FastTransferMode(mode);
                acq_->AcquireMulti(name.s, 0, VARIANT_FALSE, &ret);
                point_->Unadvise(cookie);
                for (const auto& file : sink.files) DeleteFileW(file.c_str());
            }
            Use(std::string("fault ") + f + " rc=FAILURE cc=BUMMER\n");
            short ret = -1;
            Acquire(&ret);
        }
        for (const char* answer : {"con=one size=0", "con=enum hex=040003000000070000000900000001000200030000",
                                   "con=array hex=0400E803000001000200", "con=range hex=0700580200003200"}) {
            Use(std::string("answer CAPABILITY/GETCURRENT ") + answer + "\n");
            GetCap2(ICAP_XRESOLUTION, V_VTWAIN_CAPABILITY_GETCURRENT);
            ComPtr<ICapability> first = Create<ICapability>(CLSID_VORNAcquiroCapability);
            first->put_Capability(ICAP_XRESOLUTION);
            short ret = 0;
            acq_->GetCapability(first.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &ret);
        }
    };
    for (int i = 0; i < 2; ++i) round();
    const LiveCounts live = LiveCounts::Now();
    const int heap = probe::ProcessHeapBusy(), handles = probe::OpenHandles(), threads = probe::OwnThreads();
    const int rounds = 10;
    for (int i = 0; i < rounds; ++i) round();
    EXPECT_EQ(live, LiveCounts::Now());
    EXPECT_LE(probe::ProcessHeapBusy(), heap + 4);
    EXPECT_LE(probe::OpenHandles(), handles + 2);
    EXPECT_EQ(threads, probe::OwnThreads());
}

// The source vanishes at each triplet of an acquisition in turn: Acquire
// ends (no hang), reports a failure unless every page arrived, and once the
// source is back the next Acquire delivers the whole batch.
TEST_F(HostileSource, ASourceThatVanishesAtAnyTripletEndsTheAcquisitionWithAFailure) {
    VanishAtEveryTriplet([&](short* ret) { return Acquire(ret); });
}

}  // namespace

namespace {

// Memory-transfer triplets in the manager's trace.
int MemoryStripCalls(const std::string& trace) {
    int n = 0;
    for (size_t at = 0; (at = trace.find("DAT_IMAGEMEMXFER/MSG_GET", at)) != std::string::npos; ++at) ++n;
    return n;
}

// A source that answers strip after strip as more-to-come without writing any
// (the manager answers SUCCESS in its place from the third strip on, and
// refuses from the 2000th so that a runaway loop still ends): the page is
// abandoned after a bounded number of empty strips, the batch fails, and the
// next batch delivers every page.
TEST_F(HostileSource, StripsThatNeverCarryBytesEndThePageInsteadOfLoopingOn) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1,2 current=2\n"
                  "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n"))
        << scanner_.LastError();
    const std::string stuck =
        "fault IMAGE/IMAGEMEMXFER/GET from=2000 rc=FAILURE cc=BUMMER\n"
        "fault IMAGE/IMAGEMEMXFER/GET from=3 rc=SUCCESS\n";
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    TestBstr name((std::wstring(dir) + L"vornstuck.bmp").c_str());
    acq_->put_FastFormat(6);
    acq_->put_FastTransferMode(2);
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    const std::function<int(short*)> batches[] = {
        [&](short* ret) { return Acquire(ret); },
        [&](short* ret) { return AcquireMulti(name.s, ret); },
    };
    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b == 0 ? "Acquire" : "AcquireMulti");
        Use(stuck);
        dsm_.TraceClear();
        short ret = -1;
        EXPECT_EQ(0, batches[b](&ret));
        EXPECT_NE(0, ret) << "the stuck page was reported as success";
        EXPECT_LT(MemoryStripCalls(dsm_.TraceText()), 500) << "the engine kept asking for strips";
        Use("");
        EXPECT_EQ(3, batches[b](&ret)) << "the session did not recover";
        EXPECT_EQ(0, ret);
        EXPECT_EQ(0, dsm_.OpenSourceCount());
    }
}

}  // namespace

namespace {

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TW_IMAGEINFO Info(int32_t width, int32_t length, int16_t bits, int16_t samples, int16_t planar, int16_t type) {
    TW_IMAGEINFO info = {};
    info.XResolution.Whole = info.YResolution.Whole = 100;
    info.ImageWidth = width;
    info.ImageLength = length;
    info.SamplesPerPixel = samples;
    for (int k = 0; k < samples && k < 8; ++k)
        info.BitsPerSample[k] = static_cast<TW_INT16>(samples ? bits / samples : 0);
    info.BitsPerPixel = bits;
    info.Planar = planar;
    info.PixelType = type;
    info.Compression = TWCP_NONE;
    return info;
}

// Image information no well-behaved source gives for its 20 x 10 gray pages:
// sizes of 0, negative or too large for memory, depths of 0 and 255, samples
// and depth that disagree, planar flags on depths without planes. In native and
// memory transfers and in batches to files, each batch ends without a crash,
// fails unless every page arrived, holds nothing afterwards, and the next batch
// delivers every page.
TEST_F(HostileSource, HostileImageInformationIsRefusedOrReadSafely) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
                  "cap ICAP_COMPRESSION enum UINT16 0 current=0\n"
                  "trace off\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nmemxfer rows=2 max=40 preferred=40\n"))
        << scanner_.LastError();
    const struct {
        const char* what;
        TW_IMAGEINFO info;
    } rows[] = {
        {"width 0", Info(0, 10, 8, 1, 0, TWPT_GRAY)},
        {"negative width", Info(-20, 10, 8, 1, 0, TWPT_GRAY)},
        {"length 0", Info(20, 0, 8, 1, 0, TWPT_GRAY)},
        {"unknown length", Info(20, -1, 8, 1, 0, TWPT_GRAY)},
        {"too large for memory", Info(0x7FFFFFFF, 0x7FFFFFFF, 24, 3, 0, TWPT_RGB)},
        {"rows too long for 32 bits", Info(0x40000000, 10, 48, 3, 0, TWPT_RGB)},
        {"depth 0", Info(20, 10, 0, 1, 0, TWPT_GRAY)},
        {"depth 255", Info(20, 10, 255, 1, 0, TWPT_GRAY)},
        {"negative depth", Info(20, 10, -8, 1, 0, TWPT_GRAY)},
        {"depth 8 of three samples", Info(20, 10, 8, 3, 0, TWPT_RGB)},
        {"depth 24 of one sample, planar", Info(20, 10, 24, 1, 1, TWPT_GRAY)},
        {"planar 24 bits", Info(20, 10, 24, 3, 1, TWPT_RGB)},
        {"planar 8 bits", Info(20, 10, 8, 1, 1, TWPT_GRAY)},
        {"palette of 8 bits", Info(20, 10, 8, 1, 0, TWPT_PALETTE)},
        {"a wider page than the strips", Info(200, 10, 8, 1, 0, TWPT_GRAY)},
        {"a narrower page than the strips", Info(3, 2, 8, 1, 0, TWPT_GRAY)},
        {"bw of 8 bits", Info(20, 10, 8, 1, 0, TWPT_BW)},
    };
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    TestBstr name((std::wstring(dir) + L"vorninfo.bmp").c_str());
    auto round = [&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            EveryBatchSurvives("answer IMAGE/IMAGEINFO/GET call=2 hex=" + Hex(&row.info, sizeof row.info) + "\n",
                               name.s);
        }
    };
    round();
    const LiveCounts live = LiveCounts::Now();
    const int heap = probe::ProcessHeapBusy(), handles = probe::OpenHandles(), threads = probe::OwnThreads();
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(live, LiveCounts::Now());
    EXPECT_LE(probe::ProcessHeapBusy(), heap + 4);
    EXPECT_LE(probe::OpenHandles(), handles + 2);
    EXPECT_EQ(threads, probe::OwnThreads());
}

}  // namespace

namespace {

// Pending counts that are not what the source holds, written over the
// source's own answer to each end of a transfer: unknown (0xFFFF) for ever, a
// jump upwards, and 0 while pages are still pending. Every batch ends, fails
// unless every page arrived, leaves no source open, and the next batch
// delivers every page.
TEST_F(HostileSource, PendingCountsThatLieEndTheBatchAndLeaveTheSourceClosed) {
    const struct {
        const char* what;
        const char* answer;
    } rows[] = {
        {"unknown for ever", "answer PENDINGXFERS/ENDXFER after hex=FFFF\n"},
        {"a jump to 9 after the first page", "answer PENDINGXFERS/ENDXFER after call=1 hex=0900\n"},
        {"a jump to 9 after the last page", "answer PENDINGXFERS/ENDXFER after call=3 hex=0900\n"},
        {"none after the first page", "answer PENDINGXFERS/ENDXFER after call=1 hex=0000\n"},
        {"none after the second page", "answer PENDINGXFERS/ENDXFER after call=2 hex=0000\n"},
    };
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    TestBstr name((std::wstring(dir) + L"vornpending.bmp").c_str());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EveryBatchSurvives(row.answer, name.s);
    }
}

}  // namespace

namespace {

// A reset or a set answered with a container of the source's own, odd or
// empty: both generations free it, the holder keeps the record it sent, and
// the next get still reads the source's value.
TEST_F(HostileSource, OddContainersAnsweredToAResetOrASetAreFreed) {
    const char* answers[] = {
        "con=one size=0",
        "con=one hex=07",
        "con=enum hex=040003000000070000000900000001000200030000",
        "con=array hex=0400FFFFFFFF0100",
        "con=0x99 hex=04000100",
    };
    for (const char* msg : {"RESET", "SET"}) {
        const long flags = std::string(msg) == "RESET" ? V_VTWAIN_CAPABILITY_RESET : V_VTWAIN_CAPABILITY_SET;
        for (const char* answer : answers) {
            SCOPED_TRACE(std::string(msg) + " " + answer);
            Use("");
            ASSERT_EQ(0, GetCap2(ICAP_XRESOLUTION, V_VTWAIN_CAPABILITY_GETCURRENT));
            const TW_CAPABILITY sent = *Record();
            ASSERT_NE(nullptr, sent.hContainer);
            Use(std::string("answer CAPABILITY/") + msg + " " + answer + "\n");
            short ret = -1;
            acq_->SetCapability2(holder_.Get(), flags, &ret);
            HGLOBAL given = static_cast<HGLOBAL>(dsm_.LastAnswer());
            ASSERT_NE(nullptr, given);
            EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "the holder generation kept the answer";
            EXPECT_EQ(sent.hContainer, Record()->hContainer);
            EXPECT_EQ(sent.ConType, Record()->ConType);
            EXPECT_NE(GMEM_INVALID_HANDLE, GlobalFlags(Record()->hContainer)) << "the holder's container was freed";

            ComPtr<ICapability> first = Create<ICapability>(CLSID_VORNAcquiroCapability);
            ASSERT_TRUE(first);
            first->put_Capability(ICAP_XRESOLUTION);
            Use("");
            acq_->GetCapability(first.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &ret);
            ASSERT_EQ(0, ret);
            Use(std::string("answer CAPABILITY/") + msg + " " + answer + "\n");
            acq_->SetCapability(first.Get(), flags, &ret);
            given = static_cast<HGLOBAL>(dsm_.LastAnswer());
            EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "the first generation kept the answer";
        }
    }
    Use("");
    EXPECT_EQ(0, GetCap2(ICAP_XRESOLUTION, V_VTWAIN_CAPABILITY_GETCURRENT));
}

// Records the template events: dispid and the capability shown.
class TemplateEvents : public EventSink {
public:
    TemplateEvents() : EventSink(DIID__VORNAcquiroEvents) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id < 2 || id == 4 || id == 5 || p->cArgs != 1) return S_OK;
        IUnknown* object = V_VT(&p->rgvarg[0]) == VT_UNKNOWN ? V_UNKNOWN(&p->rgvarg[0])
                                                             : static_cast<IUnknown*>(V_DISPATCH(&p->rgvarg[0]));
        short cap = 0;
        ComPtr<ICapability> first;
        ComPtr<IVORNTwainCapability> holder;
        if (object &&
            SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(first.GetAddressOf()))))
            first->get_Capability(&cap);
        else if (object && SUCCEEDED(object->QueryInterface(IID_IVORNTwainCapability,
                                                            reinterpret_cast<void**>(holder.GetAddressOf())))) {
            long a = 0;
            holder->get_TwCap(&a);
            cap = static_cast<short>(reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(a))->Cap);
        }
        seen.push_back({id, cap});
        return S_OK;
    }
    std::vector<std::pair<DISPID, short>> seen;
};

// A source that answers one capability's current value with a container of 0
// bytes: neither generation of SaveTemplate shows or writes that capability,
// the save goes on and succeeds, and the container is freed.
TEST_F(HostileSource, AnEmptyCurrentValueIsLeftOutOfASavedTemplateInBothGenerations) {
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"tpe", 0, file);
    TestBstr name(file);
    for (VARIANT_BOOL second : {VARIANT_FALSE, VARIANT_TRUE}) {
        SCOPED_TRACE(second ? "holder" : "first generation");
        TemplateEvents sink;
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, point_->Advise(&sink, &cookie));
        struct Connected {
            IConnectionPoint* point;
            DWORD cookie;
            ~Connected() { point->Unadvise(cookie); }
        } connected{point_.Get(), cookie};
        Use("answer CAPABILITY/GETCURRENT cap=ICAP_XRESOLUTION con=one size=0\n");
        acq_->put_EnableSaveTemplateEvent(second);
        short ret = -1;
        EXPECT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        HGLOBAL given = static_cast<HGLOBAL>(dsm_.LastAnswer());
        ASSERT_NE(nullptr, given);
        EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(given)) << "the empty container was kept";
        const DISPID saveEvent = second ? 6 : 2;
        ASSERT_EQ(1u, sink.seen.size());
        EXPECT_EQ(saveEvent, sink.seen[0].first);
        EXPECT_EQ(ICAP_XFERMECH, sink.seen[0].second);
        // The file holds the one capability that had a value.
        Use("");
        sink.seen.clear();
        EXPECT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        ASSERT_EQ(1u, sink.seen.size());
        EXPECT_EQ(3, sink.seen[0].first);
        EXPECT_EQ(ICAP_XFERMECH, sink.seen[0].second);
    }
    DeleteFileW(file);
}

}  // namespace

namespace {

// The supported-capability list as a source may answer it: items of one, two or
// four bytes. Each identifier is read at its item's width and comes back as a
// sign-extended 16-bit value; the count comes from the header.
TEST_F(HostileSource, SupportedCapabilitiesAreReadAtTheirItemWidth) {
    const struct {
        const char* what;
        const char* hex;  // TW_ARRAY: ItemType, NumItems, items
        std::vector<long> ids;
    } rows[] = {
        {"UINT8 items",
         "0300"
         "03000000"
         "05ff01",
         {5, 255, 1}},
        {"INT8 items",
         "0000"
         "02000000"
         "ff7f",
         {-1, 127}},
        {"UINT16 items",
         "0400"
         "03000000"
         "1811"
         "0180"
         "0100",
         {0x1118, -32767, 1}},
        {"UINT32 items",
         "0500"
         "02000000"
         "18110100"
         "01800000",
         {0x1118, -32767}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string answer = std::string("con=array hex=") + row.hex;
        Use("answer CAPABILITY/GET cap=0x1005 " + answer + "\nanswer CAPABILITY/GETCURRENT cap=0x1005 " + answer +
            "\n");
        long count = -1;
        EXPECT_EQ(S_OK, acq_->get_CapsCount(&count));
        EXPECT_EQ(static_cast<long>(row.ids.size()), count);
        for (size_t i = 0; i < row.ids.size(); ++i) {
            long id = 0;
            EXPECT_EQ(S_OK, acq_->get_Capability(static_cast<long>(i), &id)) << i;
            EXPECT_EQ(row.ids[i], id) << i;
        }
        long past = 7;
        EXPECT_NE(S_OK, acq_->get_Capability(static_cast<long>(row.ids.size()), &past));
        EXPECT_EQ(0, past);
    }
}

// SelectSource raises what the manager's selection answered; a selection the
// user cancelled, or one that failed, opens the source selected now, once.
TEST_F(HostileSource, ACancelledOrFailedSelectionRaisesItsCodeAndOpensTheSourceOnce) {
    const struct {
        const char* select;
        short number;  // 0: success
        int opens;
    } rows[] = {
        {"userselect cancel", 20563, 1},
        {"userselect none", 0, 1},  // a failure of the manager: its own code
        {"userselect 0", 0, 0},
    };
    acq_->put_EnableMethodErrors(VARIANT_FALSE);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.select);
        Use(std::string(r.select) + "\n");
        dsm_.TraceClear();
        short ret = -1;
        EXPECT_EQ(S_OK, acq_->SelectSource(&ret));
        if (r.number)
            EXPECT_EQ(r.number, ret);
        else if (r.opens)
            EXPECT_NE(0, ret);
        else
            EXPECT_EQ(0, ret);
        const std::string trace = dsm_.TraceText();
        const size_t choice = trace.find("DAT_IDENTITY/MSG_USERSELECT");
        ASSERT_NE(std::string::npos, choice) << trace;
        int opens = 0;
        for (size_t at = choice; (at = trace.find("DAT_IDENTITY/MSG_OPENDS", at)) != std::string::npos; ++at) ++opens;
        EXPECT_EQ(r.opens, opens) << trace;
    }
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->EndSession(&ret));
}

// The identity the host gave reaches the manager: a version text of 40
// characters as its first 31, the application name after it unharmed, each
// name as much of its text as a TWAIN identity holds; a null name keeps the
// one given before.
TEST_F(HostileSource, TheHostsIdentityReachesTheManagerWithItsVersionCutTo31Characters) {
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->EndSession(&ret));  // the manager serves one application at a time
    auto host = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(host);
    const std::wstring version = L"1234567890abcdefghijklmnopqrstuvwxyz!@#$";  // 40 characters
    TestBstr v(version.c_str()), app(L"Scan Host"), maker(std::wstring(300, L'm').c_str()), family(L"Family");
    ASSERT_EQ(S_OK, host->put_Version(v.s));
    ASSERT_EQ(S_OK, host->put_AppName(app.s));
    ASSERT_EQ(S_OK, host->put_ManName(maker.s));
    ASSERT_EQ(S_OK, host->put_ProdFamily(family.s));
    ASSERT_EQ(S_OK, host->put_ProdFamily(nullptr));  // leaves "Family"
    ASSERT_EQ(S_OK, host->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &ret))
        << TakeErrorDescription().c_str();
    TW_IDENTITY id{};
    ASSERT_EQ(static_cast<int>(sizeof id), dsm_.AppIdentity(&id, sizeof id));
    EXPECT_STREQ("1234567890abcdefghijklmnopqrstu", id.Version.Info);
    EXPECT_STREQ("Scan Host", id.ProductName);
    EXPECT_STREQ("Family", id.ProductFamily);
    EXPECT_EQ(std::string(33, 'm'), std::string(id.Manufacturer, strnlen(id.Manufacturer, sizeof id.Manufacturer)));
    EXPECT_EQ(S_OK, host->EndSession(&ret));
}

// Source names of fewer than two characters, and indices past the last source,
// raise -13; the default source is the manager's.
TEST_F(HostileSource, SourceNamesShorterThanTwoCharactersRaiseInvalidParameter) {
    ASSERT_TRUE(
        dsm_.SetScript("source name=\"X\" family=\"F\" manufacturer=\"Maker\"\n"
                       "source name=\"Two\" family=\"Family\" manufacturer=\"M\"\ndefault 1\n"))
        << dsm_.LastError();
    const HRESULT k20013 = static_cast<HRESULT>(0x800A0000u + 20013);
    long count = 0;
    ASSERT_EQ(S_OK, acq_->get_SourceCount(&count));
    EXPECT_EQ(2, count);
    const struct {
        const char* what;
        std::function<HRESULT(BSTR*)> get;
        HRESULT hr;
        const wchar_t* text;
    } rows[] = {
        {"SourceName 0", [&](BSTR* b) { return acq_->get_SourceName(0, b); }, k20013, L""},
        {"FamilyName 0", [&](BSTR* b) { return acq_->get_FamilyName(0, b); }, k20013, L""},
        {"ManufacturerName 0", [&](BSTR* b) { return acq_->get_ManufacturerName(0, b); }, S_OK, L"Maker"},
        {"SourceName 1", [&](BSTR* b) { return acq_->get_SourceName(1, b); }, S_OK, L"Two"},
        {"FamilyName 1", [&](BSTR* b) { return acq_->get_FamilyName(1, b); }, S_OK, L"Family"},
        {"ManufacturerName 1", [&](BSTR* b) { return acq_->get_ManufacturerName(1, b); }, k20013, L""},
        {"SourceName 2", [&](BSTR* b) { return acq_->get_SourceName(2, b); }, k20013, L""},
        {"SourceName -1", [&](BSTR* b) { return acq_->get_SourceName(-1, b); }, k20013, L""},
        {"SelectedSourceName", [&](BSTR* b) { return acq_->get_SelectedSourceName(b); }, S_OK, L"Two"},
        {"SelectedFamilyName", [&](BSTR* b) { return acq_->get_SelectedFamilyName(b); }, S_OK, L"Family"},
        {"SelectedManufacturerName", [&](BSTR* b) { return acq_->get_SelectedManufacturerName(b); }, k20013, L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TestBstr text;
        EXPECT_EQ(r.hr, r.get(text.out()));
        EXPECT_EQ(r.text, text.str());
    }
    TakeErrorDescription();
}

// CapsCount counts the current list (MSG_GETCURRENT) and Capability reads the
// whole one (MSG_GET); an answer that is not an array raises 0.
TEST_F(HostileSource, CapsCountAsksForTheCurrentListAndCapabilityForTheWholeOne) {
    Use("answer CAPABILITY/GETCURRENT cap=0x1005 con=array hex=04000200000001010201\n"
        "answer CAPABILITY/GET cap=0x1005 con=array hex=0400030000001811191101800000\n");
    long n = -1;
    EXPECT_EQ(S_OK, acq_->get_CapsCount(&n));
    EXPECT_EQ(2, n);
    const long whole[] = {0x1118, 0x1119, -32767};
    for (long i = 0; i < 3; ++i) {
        long id = 0;
        EXPECT_EQ(S_OK, acq_->get_Capability(i, &id)) << i;
        EXPECT_EQ(whole[i], id) << i;
    }
    Use("answer CAPABILITY/GETCURRENT cap=0x1005 con=one hex=04000101\n"
        "answer CAPABILITY/GET cap=0x1005 con=enum hex=040001000000000000000000000001010000\n");
    const HRESULT k20000 = static_cast<HRESULT>(0x800A0000u + 20000);
    EXPECT_EQ(k20000, acq_->get_CapsCount(&n));
    EXPECT_EQ(0, n);
    long id = 5;
    EXPECT_EQ(k20000, acq_->get_Capability(0, &id));
    EXPECT_EQ(0, id);
    TakeErrorDescription();
}

// An answer of a container type outside 3 to 6: the first generation frees it
// and raises 0, leaving the object as it was; a holder takes it as it came.
TEST_F(HostileSource, AnAnswerOfAnUnknownContainerType) {
    Use("answer CAPABILITY/GETCURRENT cap=ICAP_XRESOLUTION con=7 hex=07006400000000000000\n");
    auto object = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ComPtr<ICapabilityOneValue> one;
    ASSERT_EQ(S_OK, object.As(&one));
    object->put_Capability(ICAP_XRESOLUTION);
    object->put_ConType(TWON_ONEVALUE);
    one->put_OneValItemType(TWTY_INT32);
    ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
    v->put_ValueType(5);
    v->put_LongValue(77);
    ASSERT_EQ(S_OK, one->put_OneValCapValue(v.Get()));
    short ret = -1;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20000),
              acq_->GetCapability(object.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &ret));
    EXPECT_EQ(20000, ret);
    EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(static_cast<HGLOBAL>(dsm_.LastAnswer())));
    short t = 0;
    object->get_ConType(&t);
    EXPECT_EQ(TWON_ONEVALUE, t);
    ComPtr<IVORNPolyval> kept;
    ASSERT_EQ(S_OK, one->get_OneValCapValue(kept.GetAddressOf()));
    long x = 0;
    kept->get_LongValue(&x);
    EXPECT_EQ(77, x);

    EXPECT_EQ(0, GetCap2(ICAP_XRESOLUTION, V_VTWAIN_CAPABILITY_GETCURRENT));
    EXPECT_EQ(7, Record()->ConType);
    EXPECT_EQ(dsm_.LastAnswer(), Record()->hContainer);  // the holder's now
    TakeErrorDescription();
}

// A capability whose current value the source refuses is neither shown nor
// saved, in both generations; the save still succeeds.
TEST_F(HostileSource, ACurrentValueTheSourceRefusesIsLeftOutOfASavedTemplate) {
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"tpf", 0, file);
    TestBstr name(file);
    for (VARIANT_BOOL second : {VARIANT_FALSE, VARIANT_TRUE}) {
        SCOPED_TRACE(second ? "holder" : "first generation");
        ASSERT_EQ(1, scanner_.SetScript((std::string(kScanner) + "fault CONTROL/CAPABILITY/GETCURRENT "
                                                                 "cap=ICAP_XFERMECH rc=FAILURE cc=CAPUNSUPPORTED\n")
                                            .c_str()))
            << scanner_.LastError();
        TemplateEvents sink;
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, point_->Advise(&sink, &cookie));
        struct Connected {
            IConnectionPoint* point;
            DWORD cookie;
            ~Connected() { point->Unadvise(cookie); }
        } connected{point_.Get(), cookie};
        acq_->put_EnableSaveTemplateEvent(second);
        short ret = -1;
        EXPECT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        ASSERT_EQ(1u, sink.seen.size());
        EXPECT_EQ(second ? 6 : 2, sink.seen[0].first);
        EXPECT_EQ(ICAP_XRESOLUTION, sink.seen[0].second);
        ASSERT_EQ(1, scanner_.SetScript(kScanner)) << scanner_.LastError();
        sink.seen.clear();
        EXPECT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        ASSERT_EQ(1u, sink.seen.size());
        EXPECT_EQ(ICAP_XRESOLUTION, sink.seen[0].second);
    }
    DeleteFileW(file);
}

// AcquireSourceName selects the first source whose product name equals the
// name byte for byte; any other name raises -13. The selected names are then
// the chosen source's, not the manager's default.
TEST_F(HostileSource, AcquireSourceNameSelectsOnlyAnExactName) {
    ASSERT_TRUE(
        dsm_.SetScript("source name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" "
                       "manufacturer=\"VORN Testing\"\n"
                       "source name=\"Second Scanner\" family=\"Other Family\" manufacturer=\"Other\"\n"
                       "default 0\n"))
        << dsm_.LastError();
    const HRESULT k20013 = static_cast<HRESULT>(0x800A0000u + 20013);
    const struct {
        const wchar_t* name;
        HRESULT hr;
    } rows[] = {
        {L"second scanner", k20013}, {L"Second", k20013}, {L"Second Scanner ", k20013}, {L"", k20013},
        {L"Second Scanner", S_OK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(r.name)));
        TestBstr name(r.name);
        EXPECT_EQ(r.hr, acq_->put_AcquireSourceName(name.s));
    }
    TestBstr selected, family;
    EXPECT_EQ(S_OK, acq_->get_SelectedSourceName(selected.out()));
    EXPECT_EQ(L"Second Scanner", selected.str());
    EXPECT_EQ(S_OK, acq_->get_SelectedFamilyName(family.out()));
    EXPECT_EQ(L"Other Family", family.str());
    TakeErrorDescription();
}

// Without sources the walk's first request fails with -565, which every
// listing raises; without a default source the selected names raise the
// manager's failure.
TEST_F(HostileSource, NoSourcesAndNoDefaultSource) {
    ASSERT_TRUE(dsm_.SetScript("nosources\ndefault none\n")) << dsm_.LastError();
    const HRESULT k20565 = static_cast<HRESULT>(0x800A0000u + 20565);
    long count = -1;
    EXPECT_EQ(k20565, acq_->get_SourceCount(&count));
    EXPECT_EQ(0, count);
    TestBstr text;
    EXPECT_EQ(k20565, acq_->get_SourceName(0, text.out()));
    EXPECT_EQ(k20565, acq_->get_ManufacturerName(0, text.out()));
    ASSERT_TRUE(dsm_.SetScript("source name=\"VORN Virtual Scanner\"\ndefault none\n")) << dsm_.LastError();
    EXPECT_EQ(S_OK, acq_->get_SourceCount(&count));
    EXPECT_EQ(1, count);
    const HRESULT hr = acq_->get_SelectedSourceName(text.out());
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(nullptr, text.s);
    TakeErrorDescription();
}

// Answers of an item type outside 0 to 14: the first generation raises the
// conversion's -13 for a one value and a range and 0 for a list; a save skips
// such a capability and goes on with the next.
TEST_F(HostileSource, AnswersOfAnUnknownItemTypeRaiseTheirCodeAndAreSkippedBySaves) {
    const std::string range = "con=range hex=6300" + std::string(40, '0');
    const struct {
        const char* what;
        std::string answer;
        short number;
        short conType;
    } rows[] = {
        {"one value", "con=one hex=630001000000", 20013, TWON_ONEVALUE},
        {"range", range, 20013, TWON_RANGE},
        {"array", "con=array hex=6300010000000100", 20000, TWON_ARRAY},
        {"enumeration",
         "con=enum hex=6300010000000000000000000000"
         "0100",
         20000, TWON_ENUMERATION},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Use("answer CAPABILITY/GETCURRENT cap=ICAP_XRESOLUTION " + r.answer + "\n");
        auto object = Create<ICapability>(CLSID_VORNAcquiroCapability);
        object->put_Capability(ICAP_XRESOLUTION);
        short ret = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + static_cast<uint16_t>(r.number)),
                  acq_->GetCapability(object.Get(), V_VTWAIN_CAPABILITY_GETCURRENT, &ret));
        EXPECT_EQ(r.number, ret);
        short t = 0;
        object->get_ConType(&t);
        EXPECT_EQ(r.conType, t);
        EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(static_cast<HGLOBAL>(dsm_.LastAnswer())));
    }
    TakeErrorDescription();

    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"tpu", 0, file);
    TestBstr name(file);
    TemplateEvents sink;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point_->Advise(&sink, &cookie));
    struct Connected {
        IConnectionPoint* point;
        DWORD cookie;
        const wchar_t* file;
        ~Connected() {
            point->Unadvise(cookie);
            DeleteFileW(file);
        }
    } connected{point_.Get(), cookie, file};
    Use("answer CAPABILITY/GETCURRENT cap=ICAP_XRESOLUTION " + range + "\n");
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
    ASSERT_EQ(1u, sink.seen.size());
    EXPECT_EQ(ICAP_XFERMECH, sink.seen[0].second);
}

}  // namespace
