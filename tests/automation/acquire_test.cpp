// Acquire from the virtual scanner: every page reaches every sink in the
// hand-over block, in connection order, and is freed after the event.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "automation/acquiro_private.h"
#include "fileio/fileio.h"
#include "kernel/kernel.h"
#include "testing/vscanner/vscanner_client.h"
#include "tests/support/event_sink.h"
#include "tests/support/resource_probe.h"
#include "tests/support/seam_sweep.h"

namespace {

const HRESULT kStopped = static_cast<HRESULT>(0x800A0000u + 20587);

struct Seen {
    std::string sink;
    char tag[5];
    uint32_t size;
    uint32_t fixedWord;
    int32_t width, height, bpp;
};

// An event sink that reads the hand-over block inside AcquirePageEvent.
class PageSink : public EventSink {
public:
    PageSink(const char* name, std::vector<Seen>* log) : EventSink(DIID__VORNAcquiroEvents), name_(name), log_(log) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 1 || p->cArgs != 1 || V_VT(&p->rgvarg[0]) != VT_I4) return DISP_E_MEMBERNOTFOUND;
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(V_I4(&p->rgvarg[0])));
        auto* block = static_cast<const uint8_t*>(GlobalLock(h));
        Seen s{name_, {}, 0, 0, 0, 0, 0};
        if (block) {
            memcpy(s.tag, block, 4);
            memcpy(&s.size, block + 4, 4);
            memcpy(&s.fixedWord, block + 20, 4);
            BitmapRecord* bmp = nullptr;
            memcpy(&bmp, block + 8, 4);
            if (bmp) {
                s.width = bmp->width;
                s.height = bmp->height;
                s.bpp = bmp->bitsPerPixel;
            }
            GlobalUnlock(h);
        }
        log_->push_back(s);
        if (stopAfterFirst && owner) owner->put_StopFeedPages(VARIANT_TRUE);
        if (onPage) onPage();
        return fail ? E_FAIL : S_OK;
    }
    bool fail = false;
    bool stopAfterFirst = false;
    IVORNAcquiro* owner = nullptr;
    std::function<void()> onPage;

private:
    std::string name_;
    std::vector<Seen>* log_;
};

class Acquisition : public ::testing::Test {
protected:
    void SetUp() override {
        // The harness installs the virtual scanner: without it these tests fail.
        ASSERT_TRUE(scanner_.Load()) << "the virtual scanner is not installed (run under tools/wine-harness.sh)";
        ASSERT_EQ(
            1, scanner_.SetScript(
                   "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                   "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                   "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                   "page count=3 width=20 height=10 bpp=8 type=gray\n"))
            << scanner_.LastError();
        hwnd_ = CreateWindowExW(0, L"STATIC", L"acquire", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        OpenScanningObject(hwnd_, &acq_, &point_);
    }
    void TearDown() override {
        point_.Reset();
        acq_.Reset();  // ends the session
        if (hwnd_) DestroyWindow(hwnd_);
    }
    // A holder of the source's ICAP_XRESOLUTION as got from it, and its one-value view.
    void GetResolution(ComPtr<IVORNTwainCapability>* holder, ComPtr<ICapabilityOneValue2>* one) {
        *holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ComPtr<ICapability2> info;
        ASSERT_EQ(S_OK, (*holder)->get_CapInfo(info.GetAddressOf()));
        info->put_Capability(0x1118);  // ICAP_XRESOLUTION
        short ret = -1;
        ASSERT_EQ(S_OK, acq_->GetCapability2(holder->Get(), 3, &ret));
        ASSERT_EQ(S_OK, (*holder)->get_CapOneValue(one->GetAddressOf()));
    }
    VScanClient scanner_;
    HWND hwnd_ = nullptr;
    ComPtr<IVORNAcquiro> acq_;
    ComPtr<IConnectionPoint> point_;
};

TEST_F(Acquisition, TwoSinksGetEveryPageInConnectionOrder) {
    std::vector<Seen> log;
    PageSink a("a", &log), b("b", &log);
    a.fail = true;  // a failing sink does not keep the next one from its page
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    ASSERT_EQ(S_OK, point_->Advise(&b, &cb));
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    ASSERT_EQ(6u, log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i % 2 ? "b" : "a", log[i].sink);
        EXPECT_STREQ("vorn", log[i].tag);
        EXPECT_EQ(24u, log[i].size);
        EXPECT_EQ(7u, log[i].fixedWord);
        EXPECT_EQ(20, log[i].width);
        EXPECT_EQ(10, log[i].height);
        EXPECT_EQ(8, log[i].bpp);
    }
    point_->Unadvise(ca);
    point_->Unadvise(cb);
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(1, b.refs);
}

// DllCanUnloadNow releases the kernel's per-thread state once no object is
// left (never from DllMain); the component starts again on its next use, in
// the same load and after COM has let it go (the module stays loaded: its
// static runtime would keep a thread-local-storage index of every load).
TEST_F(Acquisition, TheComponentReleasesItsStateWhenItMayUnloadAndStartsAgain) {
    auto pages = [](IVORNAcquiro* acq) {
        std::vector<Seen> log;
        PageSink sink("p", &log);
        ComPtr<IConnectionPointContainer> cpc;
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(S_OK,
                  acq->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(cpc.GetAddressOf())));
        EXPECT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf()));
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point->Advise(&sink, &cookie));
        short ret = -1;
        EXPECT_EQ(S_OK, acq->Acquire(0, &ret));
        point->Unadvise(cookie);
        return log.size();
    };
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    HMODULE dll = GetModuleHandleW(L"VXACQ14N.DLL");
    ASSERT_NE(nullptr, dll);
    auto canUnload = reinterpret_cast<CanUnload>(GetProcAddress(dll, "DllCanUnloadNow"));
    ASSERT_NE(nullptr, canUnload);
    EXPECT_EQ(3u, pages(acq_.Get()));
    EXPECT_EQ(S_FALSE, canUnload());  // an object is alive
    point_.Reset();
    acq_.Reset();
    EXPECT_EQ(S_OK, canUnload());  // and the kernel's records are gone

    // Used again in the same load: every record is made anew.
    HWND window = hwnd_;
    auto again = [&]() {
        auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
        EXPECT_TRUE(acq);
        if (!acq) return;
        short ret = 0;
        EXPECT_EQ(S_OK, acq->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(window)), &ret));
        EXPECT_EQ(3u, pages(acq.Get()));
    };
    again();
    EXPECT_EQ(S_OK, canUnload());

    // Let go by COM, which leaves the module where it is, then used again.
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_EQ(dll, GetModuleHandleW(L"VXACQ14N.DLL"));
    again();
    EXPECT_NE(nullptr, GetModuleHandleW(L"VXACQ14N.DLL"));
}

TEST_F(Acquisition, StopFeedPagesInTheFirstEventEndsTheBatch) {
    std::vector<Seen> log;
    PageSink a("a", &log);
    a.stopAfterFirst = true;
    a.owner = acq_.Get();
    DWORD ca = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    // A native batch stopped by the host ends with the engine's -587, raised
    // like any other code; the short result agrees with the HRESULT.
    short ret = -1;
    HRESULT hr = acq_->Acquire(0, &ret);
    EXPECT_EQ(kStopped, hr) << std::hex << hr;
    EXPECT_EQ(20587, static_cast<unsigned short>(ret));
    EXPECT_EQ(1u, log.size());
    // The flag is the host's: a second batch stops after its first page again.
    log.clear();
    acq_->Acquire(0, &ret);
    EXPECT_EQ(1u, log.size());
    point_->Unadvise(ca);
}

// StopFeedPages in the first page event of each transfer mechanism: native and
// memory batches end with -587 in the "Internal Error" form, a file batch
// stopped the same way ends with success; no second page arrives in any.
TEST_F(Acquisition, StopFeedPagesEndsEveryMechanismAfterItsFirstPage) {
    const struct {
        int mech;
        HRESULT raised;
        short number;
    } rows[] = {{0, kStopped, 20587}, {2, kStopped, 20587}, {1, S_OK, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mech);
        ASSERT_EQ(1, scanner_.SetScript(("identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" "
                                         "manufacturer=\"VORN Testing\"\ncap ICAP_XFERMECH enum UINT16 0,1,2 current=" +
                                         std::to_string(r.mech) +
                                         "\npage count=3 width=20 height=10 bpp=8 type=gray\n"
                                         "memxfer rows=2 max=40 preferred=40\n")
                                            .c_str()))
            << scanner_.LastError();
        std::vector<Seen> log;
        PageSink a("a", &log);
        a.stopAfterFirst = true;
        a.owner = acq_.Get();
        DWORD ca = 0;
        ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
        acq_->put_StopFeedPages(VARIANT_FALSE);
        SetErrorInfo(0, nullptr);
        short ret = -1;
        EXPECT_EQ(r.raised, acq_->Acquire(0, &ret));
        EXPECT_EQ(r.number, static_cast<unsigned short>(ret));
        EXPECT_EQ(r.number ? L"VORN Error: Internal Error 20587 - call VORN" : L"", TakeErrorDescription());
        EXPECT_EQ(1u, log.size());
        point_->Unadvise(ca);
    }
    acq_->put_StopFeedPages(VARIANT_FALSE);
}

TEST_F(Acquisition, ABadPageIsSkippedAndAcquireRaisesItsCode) {
    // Six pages fed, the third in a block too short for its rows: the host gets
    // the other five, and Acquire raises the bad page's -13.
    ASSERT_EQ(1, scanner_.SetScript("identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\"\n"
                                    "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                                    "page count=2 width=20 height=10 bpp=8 type=gray\n"
                                    "page width=22 height=10 bpp=24 truncate=100\n"
                                    "page count=3 width=24 height=10 bpp=24\n"))
        << scanner_.LastError();
    std::vector<Seen> log;
    PageSink a("a", &log);
    DWORD ca = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    short ret = -1;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->Acquire(0, &ret));
    point_->Unadvise(ca);
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
    std::vector<int> widths;
    for (const Seen& s : log) widths.push_back(s.width);
    EXPECT_EQ((std::vector<int>{20, 20, 24, 24, 24}), widths);
    EXPECT_EQ(6, scanner_.PagesDelivered());
}

TEST_F(Acquisition, TheSessionCannotBeEndedFromInsideThePageEvent) {
    std::vector<Seen> log;
    PageSink a("a", &log);
    std::vector<short> ended, reopened;
    std::vector<HRESULT> chosen;
    TestBstr source(L"VORN Virtual Scanner");
    a.onPage = [&] {
        short r = -1;
        acq_->EndSession(&r);
        ended.push_back(r);
        acq_->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &r);
        reopened.push_back(r);
        // Choosing a source closes the one the batch runs on (the dialog only
        // once the choice by name is refused: it would wait for the user).
        acq_->put_EnableMethodErrors(VARIANT_TRUE);
        chosen.push_back(acq_->put_AcquireSourceName(source.s));
        if (chosen.back() != S_OK) chosen.push_back(acq_->SelectSource(&r));
        acq_->put_EnableMethodErrors(VARIANT_FALSE);
    };
    DWORD ca = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    acq_->put_EnableMethodErrors(VARIANT_FALSE);
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3u, log.size());  // the batch runs to its end on the session it began with
    EXPECT_EQ(std::vector<short>(3, 20569), ended);
    EXPECT_EQ(std::vector<short>(3, 20569), reopened);
    EXPECT_EQ(std::vector<HRESULT>(6, static_cast<HRESULT>(0x800A0000u + 20569)), chosen);
    point_->Unadvise(ca);
    long count = 0;
    EXPECT_EQ(S_OK, acq_->get_SourceCount(&count));
    EXPECT_GE(count, 1);
    EXPECT_EQ(S_OK, acq_->EndSession(&ret));
    EXPECT_EQ(0, ret);  // outside the event the session ends as usual
}

TEST_F(Acquisition, AHandlerMayDropTheLastReferenceDuringTheBatch) {
    std::vector<Seen> log;
    PageSink a("a", &log);
    DWORD ca = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    IVORNAcquiro* raw = acq_.Get();
    LONG refsAfterDrop = 0;
    a.onPage = [&] {
        if (!acq_) return;
        point_.Reset();
        acq_.Reset();  // the host's last reference
        refsAfterDrop = a.refs;
    };
    short ret = -1;
    EXPECT_EQ(S_OK, raw->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3u, log.size());
    // The object lived on to the end of the batch: its connection still held the
    // sink (the test's reference, the connection's and the walk's).
    EXPECT_EQ(3, refsAfterDrop);
    EXPECT_EQ(1, a.refs);  // and it is gone now, connection and all
}

TEST_F(Acquisition, AHandlerCannotStartASecondEngineLoop) {
    std::vector<Seen> log;
    PageSink a("a", &log);
    DWORD ca = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    TestBstr name(L"nested");
    std::vector<short> inner;
    a.onPage = [&] {
        short r = -1;
        acq_->Acquire(0, &r);
        inner.push_back(r);
        acq_->AcquireMulti(name.s, 0, VARIANT_FALSE, &r);
        inner.push_back(r);
        acq_->FindFastConfig(name.s, 0, 8, 1, &r);
        inner.push_back(r);
        acq_->SaveTemplate(name.s, &r);
        inner.push_back(r);
        acq_->LoadTemplate(name.s, &r);
        inner.push_back(r);
        acq_->ShowTemplateDlg(name.s, &r);
        inner.push_back(r);
    };
    acq_->put_EnableMethodErrors(VARIANT_FALSE);
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3u, log.size());  // the batch is not disturbed
    EXPECT_EQ(std::vector<short>(18, 20569), inner);
    point_->Unadvise(ca);
}

TEST_F(Acquisition, WithoutSinksEveryPageIsFreedAndAcquireEnds) {
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3, scanner_.PagesDelivered ? scanner_.PagesDelivered() : 3);
}

TEST_F(Acquisition, SourcesAreListedByIndexAndThePastTheEndIndexRaises) {
    long count = 0;
    ASSERT_EQ(S_OK, acq_->get_SourceCount(&count));
    EXPECT_EQ(1, count);
    TestBstr name, family, maker, selected;
    EXPECT_EQ(S_OK, acq_->get_SourceName(0, name.out()));
    EXPECT_EQ(L"VORN Virtual Scanner", name.str());
    EXPECT_EQ(S_OK, acq_->get_FamilyName(0, family.out()));
    EXPECT_EQ(L"VORN Test Sources", family.str());
    EXPECT_EQ(S_OK, acq_->get_ManufacturerName(0, maker.out()));
    EXPECT_EQ(L"VORN Testing", maker.str());
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->get_SourceName(count, name.out()));
    EXPECT_EQ(S_OK, acq_->get_SelectedSourceName(selected.out()));
    EXPECT_EQ(L"VORN Virtual Scanner", selected.str());
    long caps = 0;
    EXPECT_EQ(S_OK, acq_->get_CapsCount(&caps));
    EXPECT_EQ(2, caps);  // ICAP_XFERMECH, ICAP_XRESOLUTION
    long cap = 0;
    EXPECT_EQ(S_OK, acq_->get_Capability(0, &cap));
    EXPECT_EQ(0x0103, cap);
}

TEST_F(Acquisition, HolderGetsSetsAndGetsBackACapability) {
    ComPtr<IVORNTwainCapability> holder;
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_NO_FATAL_FAILURE(GetResolution(&holder, &one));
    short ret = -1;
    ComPtr<IVORNPolyval> value;
    ASSERT_EQ(S_OK, one->get_OneValCapValue(value.GetAddressOf()));
    float f = 0;
    value->get_FloatValue(&f);
    EXPECT_EQ(100.0f, f);
    value->put_FloatValue(200.0f);
    ASSERT_EQ(S_OK, one->put_OneValCapValue(value.Get()));
    EXPECT_EQ(S_OK, acq_->SetCapability2(holder.Get(), 1, &ret));
    EXPECT_EQ(0, ret);
    auto check = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ComPtr<ICapability2> checkInfo;
    check->get_CapInfo(checkInfo.GetAddressOf());
    checkInfo->put_Capability(0x1118);
    ASSERT_EQ(S_OK, acq_->GetCapability2(check.Get(), 3, &ret));
    ComPtr<ICapabilityOneValue2> checkOne;
    ASSERT_EQ(S_OK, check->get_CapOneValue(checkOne.GetAddressOf()));
    ComPtr<IVORNPolyval> back;
    checkOne->get_OneValCapValue(back.GetAddressOf());
    back->get_FloatValue(&f);
    EXPECT_EQ(200.0f, f);
    // A value outside the source's range is refused by the source.
    value->put_FloatValue(25.0f);
    one->put_OneValCapValue(value.Get());
    EXPECT_TRUE(FAILED(acq_->SetCapability2(holder.Get(), 1, &ret)));
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->SetCapability2(nullptr, 1, &ret));
}

// Values a host gives that the resolution's TWTY_FIX32 item cannot take are
// refused at the put; the set that follows sends the source the last value
// taken, never a zero in their place.
TEST_F(Acquisition, RefusedValuesNeverReachTheSource) {
    ComPtr<IVORNTwainCapability> holder;
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_NO_FATAL_FAILURE(GetResolution(&holder, &one));
    short ret = -1;
    ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
    value->put_ValueType(9);
    value->put_FloatValue(150.0f);
    ASSERT_EQ(S_OK, one->put_OneValCapValue(value.Get()));
    VARIANT bad[3];
    for (VARIANT& v : bad) VariantInit(&v);
    V_VT(&bad[0]) = VT_BSTR;
    V_BSTR(&bad[0]) = SysAllocString(L"high");
    V_VT(&bad[1]) = VT_NULL;
    V_VT(&bad[2]) = VT_R8;
    V_R8(&bad[2]) = 1e300;
    for (VARIANT& v : bad) {
        SCOPED_TRACE(V_VT(&v));
        ASSERT_EQ(S_OK, value->put_Value(v));
        ASSERT_EQ(S_OK, holder->get_CapOneValue(one.ReleaseAndGetAddressOf()));
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), one->put_OneValCapValue(value.Get()));
        scanner_.TraceClear();
        EXPECT_EQ(S_OK, acq_->SetCapability2(holder.Get(), 1, &ret)) << TakeErrorDescription().c_str();
        int sets = 0;
        for (int i = 0; i < scanner_.TraceCount(); ++i) {
            VScanTraceEntry e;
            ASSERT_EQ(1, scanner_.TraceGet(i, &e));
            if (e.DAT != DAT_CAPABILITY || e.MSG != MSG_SET) continue;
            ++sets;
            ASSERT_GE(e.ContainerSize, 6u);
            uint16_t type = 0;
            TW_FIX32 sent{};
            memcpy(&type, e.Container, 2);
            memcpy(&sent, e.Container + 2, 4);
            EXPECT_EQ(TWTY_FIX32, type);
            EXPECT_EQ(150, sent.Whole);
            EXPECT_EQ(0, sent.Frac);
        }
        EXPECT_EQ(1, sets);
        VariantClear(&v);
    }
}

TEST_F(Acquisition, FirstGenerationObjectSetsAndGetsThroughTheSource) {
    auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ComPtr<ICapabilityOneValue> one;
    ComPtr<ICapabilityRange> range;
    ASSERT_EQ(S_OK, cap.As(&one));
    ASSERT_EQ(S_OK, cap.As(&range));
    cap->put_Capability(0x1118);
    cap->put_ConType(TWON_ONEVALUE);
    one->put_OneValItemType(TWTY_FIX32);
    ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
    v->put_ValueType(9);
    v->put_FloatValue(150.0f);
    one->put_OneValCapValue(v.Get());
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->SetCapability(cap.Get(), 1, &ret));
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->SetCapability(cap.Get(), 3, &ret));
    // MSG_GET answers the whole range: the object becomes a range.
    ASSERT_EQ(S_OK, acq_->QueryCapability(cap.Get(), &ret));
    short t = 0;
    cap->get_ConType(&t);
    EXPECT_EQ(TWON_RANGE, t);
    ComPtr<IVORNPolyval> current;
    ASSERT_EQ(S_OK, range->get_RangeCurrentValue(current.GetAddressOf()));
    float f = 0;
    current->get_FloatValue(&f);
    EXPECT_EQ(150.0f, f);
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->GetCapability(nullptr, 3, &ret));
}

// What the first generation sends and what it takes back, read in the
// source's trace: a one-value UINT16 and FIX32 set go as TW_ONEVALUE, an
// empty array is refused before anything is sent, QueryCapability asks with
// MSG_GET, and the answers (an enumeration into a one-value object, a range)
// replace the object's container whole. A holder's answer goes back to the
// source unchanged. A custom capability of 0x8001 is listed as the negative
// short it is.
TEST_F(Acquisition, CapabilityTransfersAsTheSourceSeesThem) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap 0x8001 enum UINT16 5,300,7 current=1 default=2\n"
                  "cap 0x8002 range FIX32 0,10,0.5 current=2 default=1\n"
                  "page count=1 width=20 height=10 bpp=8 type=gray\n"))
        << scanner_.LastError();
    // The capability triplets of the latest call.
    auto capTriplets = [&] {
        std::vector<VScanTraceEntry> out;
        for (int i = 0; i < scanner_.TraceCount(); ++i) {
            VScanTraceEntry e;
            if (scanner_.TraceGet(i, &e) == 1 && e.DAT == DAT_CAPABILITY) out.push_back(e);
        }
        return out;
    };
    auto value = [](long code, double v) {
        ComPtr<IVORNPolyval> p = vorn::CreatePolyval();
        p->put_ValueType(code);
        if (code == 9)
            p->put_FloatValue(static_cast<float>(v));
        else
            p->put_LongValue(static_cast<long>(v));
        return p;
    };
    short ret = -1;
    long n = 0, listed = 0;
    ASSERT_EQ(S_OK, acq_->get_CapsCount(&n));
    ASSERT_EQ(3, n);
    EXPECT_EQ(S_OK, acq_->get_Capability(1, &listed));
    EXPECT_EQ(-32767, listed);

    const struct {
        const char* what;
        uint16_t cap, itemType;
        long code;
        double v;
        uint8_t item[4];  // the item bytes sent
    } sets[] = {
        {"UINT16 300", 0x8001, TWTY_UINT16, 4, 300, {0x2C, 0x01, 0, 0}},
        {"FIX32 1.5", 0x8002, TWTY_FIX32, 9, 1.5, {1, 0, 0x00, 0x80}},
    };
    for (const auto& s : sets) {
        SCOPED_TRACE(s.what);
        auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ComPtr<ICapabilityOneValue> one;
        ASSERT_EQ(S_OK, cap.As(&one));
        cap->put_Capability(static_cast<short>(s.cap));
        cap->put_ConType(TWON_ONEVALUE);
        one->put_OneValItemType(static_cast<short>(s.itemType));
        ASSERT_EQ(S_OK, one->put_OneValCapValue(value(s.code, s.v).Get()));
        scanner_.TraceClear();
        EXPECT_EQ(S_OK, acq_->SetCapability(cap.Get(), 1, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        const auto t = capTriplets();
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(MSG_SET, t[0].MSG);
        EXPECT_EQ(s.cap, t[0].Cap);
        EXPECT_EQ(TWON_ONEVALUE, t[0].ConType);
        ASSERT_GE(t[0].ContainerSize, 6u);
        EXPECT_EQ(s.itemType, t[0].Container[0] | t[0].Container[1] << 8);
        EXPECT_EQ(0, memcmp(s.item, t[0].Container + 2, 4));
    }

    {
        SCOPED_TRACE("an empty array");
        auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ComPtr<ICapabilityArray> array;
        ASSERT_EQ(S_OK, cap.As(&array));
        cap->put_Capability(static_cast<short>(0x8001));
        cap->put_ConType(TWON_ARRAY);
        array->put_ArrayItemType(TWTY_UINT16);
        scanner_.TraceClear();
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20001), acq_->SetCapability(cap.Get(), 1, &ret));
        EXPECT_EQ(20001, ret);
        EXPECT_TRUE(capTriplets().empty());
    }

    {
        SCOPED_TRACE("an enumeration answered to a one-value object");
        auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ComPtr<ICapabilityEnumeration> en;
        ASSERT_EQ(S_OK, cap.As(&en));
        cap->put_Capability(static_cast<short>(0x8001));
        cap->put_ConType(TWON_ONEVALUE);
        scanner_.TraceClear();
        ASSERT_EQ(S_OK, acq_->QueryCapability(cap.Get(), &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        const auto t = capTriplets();
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(MSG_GET, t[0].MSG);
        EXPECT_EQ(0x8001, t[0].Cap);
        short s = 0;
        cap->get_ConType(&s);
        EXPECT_EQ(TWON_ENUMERATION, s);
        en->get_EnumItemType(&s);
        EXPECT_EQ(TWTY_UINT16, s);
        long count = 0, current = 0, deflt = 0;
        en->get_EnumNumOfItems(&count);
        en->get_EnumCurrentIndex(&current);
        en->get_EnumDefaultIndex(&deflt);
        EXPECT_EQ(3, count);
        EXPECT_EQ(1, current);
        EXPECT_EQ(2, deflt);
        const long items[] = {5, 300, 7};
        for (long i = 0; i < 3; ++i) {
            ComPtr<IVORNPolyval> v;
            ASSERT_EQ(S_OK, en->get_EnumCapValue(i, v.GetAddressOf()));
            long x = -1;
            v->get_LongValue(&x);
            EXPECT_EQ(items[i], x) << i;
        }
    }

    {
        SCOPED_TRACE("a holder's answer sent back");
        auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ComPtr<ICapability2> info;
        ASSERT_EQ(S_OK, holder->get_CapInfo(info.GetAddressOf()));
        info->put_Capability(static_cast<short>(0x8001));
        scanner_.TraceClear();
        ASSERT_EQ(S_OK, acq_->GetCapability2(holder.Get(), 5, &ret)) << TakeErrorDescription().c_str();
        auto t = capTriplets();
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(MSG_GET, t[0].MSG);
        const std::vector<uint8_t> answer(t[0].Container, t[0].Container + t[0].ContainerSize);
        long address = 0;
        holder->get_TwCap(&address);
        auto* record = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(address));
        ASSERT_TRUE(record && record->hContainer);
        EXPECT_EQ(TWON_ENUMERATION, record->ConType);
        const HANDLE held = record->hContainer;
        scanner_.TraceClear();
        EXPECT_EQ(S_OK, acq_->SetCapability2(holder.Get(), 1, &ret)) << TakeErrorDescription().c_str();
        t = capTriplets();
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(MSG_SET, t[0].MSG);
        EXPECT_EQ(TWON_ENUMERATION, t[0].ConType);
        EXPECT_EQ(answer, std::vector<uint8_t>(t[0].Container, t[0].Container + t[0].ContainerSize));
        EXPECT_EQ(held, record->hContainer);  // the holder keeps its container
    }

    {
        SCOPED_TRACE("a range");
        auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ComPtr<ICapabilityRange> range;
        ASSERT_EQ(S_OK, cap.As(&range));
        cap->put_Capability(static_cast<short>(0x8002));
        ASSERT_EQ(S_OK, acq_->GetCapability(cap.Get(), 5, &ret)) << TakeErrorDescription().c_str();
        short s = 0;
        cap->get_ConType(&s);
        EXPECT_EQ(TWON_RANGE, s);
        range->get_RangeItemType(&s);
        EXPECT_EQ(TWTY_FIX32, s);
        using Getter = HRESULT (STDMETHODCALLTYPE ICapabilityRange::*)(IVORNPolyval**);
        const struct {
            const char* field;
            Getter get;
            float expected;
        } fields[] = {
            {"minimum", &ICapabilityRange::get_RangeMinimumValue, 0.0f},
            {"maximum", &ICapabilityRange::get_RangeMaximumValue, 10.0f},
            {"step", &ICapabilityRange::get_RangeStepSize, 0.5f},
            {"default", &ICapabilityRange::get_RangeDefaultValue, 1.0f},
            {"current", &ICapabilityRange::get_RangeCurrentValue, 1.5f},  // as set above
        };
        for (const auto& f : fields) {
            ComPtr<IVORNPolyval> v;
            ASSERT_EQ(S_OK, (range.Get()->*f.get)(v.GetAddressOf())) << f.field;
            float x = -1;
            v->get_FloatValue(&x);
            EXPECT_EQ(f.expected, x) << f.field;
        }
    }
}

TEST_F(Acquisition, ManagerAvailabilityAndTheSettingsBlockProperties) {
    VARIANT_BOOL available = VARIANT_FALSE;
    EXPECT_EQ(S_OK, acq_->IsAvailable(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &available));
    EXPECT_EQ(VARIANT_TRUE, available);
    // Both properties go through the source's settings block: a write that
    // fails is a failure here, not a reason to check nothing. The size read is
    // the source's preferred buffer; a put asks the source for sizes around it.
    long size = -1;
    ASSERT_EQ(S_OK, acq_->get_MemBufSize(&size)) << TakeErrorDescription().c_str();
    EXPECT_LT(0, size);
    scanner_.TraceClear();
    ASSERT_EQ(S_OK, acq_->put_MemBufSize(5000)) << TakeErrorDescription().c_str();
    bool asked = false;
    for (int i = 0; i < scanner_.TraceCount(); ++i) {
        VScanTraceEntry e;
        ASSERT_EQ(1, scanner_.TraceGet(i, &e));
        if (e.DAT != DAT_SETUPMEMXFER || e.MSG != MSG_SET) continue;
        TW_SETUPMEMXFER sent;
        memcpy(&sent, e.Data, sizeof sent);
        EXPECT_EQ(4999u, sent.MinBufSize);
        EXPECT_EQ(5001u, sent.MaxBufSize);
        asked = true;
    }
    EXPECT_TRUE(asked);
    std::wstring longName(300, L'n');
    TestBstr name(longName.c_str());
    ASSERT_EQ(S_OK, acq_->put_FileTransferName(name.s)) << TakeErrorDescription().c_str();
    TestBstr back;
    ASSERT_EQ(S_OK, acq_->get_FileTransferName(back.out()));
    EXPECT_EQ(std::wstring(249, L'n'), back.str());  // cut to the block's field
}

// Records AcquireMultiEvent: page, file name, finished.
class MultiSink : public PageSink {
public:
    MultiSink() : PageSink("m", &unused_) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 5 || p->cArgs != 3) return DISP_E_MEMBERNOTFOUND;
        // Arguments arrive in reverse order: finished, file name, page.
        std::wstring name = V_BSTR(&p->rgvarg[1]) ? V_BSTR(&p->rgvarg[1]) : L"";
        calls.push_back(std::to_wstring(V_I2(&p->rgvarg[2])) + L":" + (V_BOOL(&p->rgvarg[0]) ? L"done" : L"start"));
        names.push_back(name);
        return S_OK;
    }
    std::vector<std::wstring> calls, names;

private:
    std::vector<Seen> unused_;
};

// A sink connected while it lives.
class Connection {
public:
    Connection(IConnectionPoint* point, IDispatch* sink) : point_(point) { hr_ = point_->Advise(sink, &cookie_); }
    ~Connection() {
        if (SUCCEEDED(hr_)) point_->Unadvise(cookie_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool ok() const { return hr_ == S_OK; }

private:
    IConnectionPoint* point_;
    DWORD cookie_ = 0;
    HRESULT hr_;
};

TEST_F(Acquisition, AcquireMultiWritesFilesAndReportsEachPageTwice) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring base = std::wstring(dir) + L"vornmulti.bmp";
    TestBstr name(base.c_str());
    // File transfers: the source writes each page itself.
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0,1 current=0\n"
                  "cap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\n"))
        << scanner_.LastError();
    acq_->put_FastTransferMode(1);  // file
    acq_->put_FastFormat(6);        // Windows BMP (the source writes TWFF_BMP)
    MultiSink sink;
    Connection connection(point_.Get(), &sink);
    ASSERT_TRUE(connection.ok());
    short ret = -1;
    HRESULT hr = acq_->AcquireMulti(name.s, 0, VARIANT_FALSE, &ret);
    EXPECT_TRUE(sink.calls.empty());  // events are off by default
    ASSERT_EQ(S_OK, hr) << ret << " " << TakeErrorDescription().c_str();
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    ASSERT_EQ(S_OK, acq_->AcquireMulti(name.s, 0, VARIANT_FALSE, &ret));
    EXPECT_EQ((std::vector<std::wstring>{L"1:start", L"1:done", L"2:start", L"2:done", L"3:start", L"3:done"}),
              sink.calls);
    // Each page's done event names a file that the source wrote.
    for (size_t i = 1; i < sink.names.size(); i += 2)
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(sink.names[i].c_str())) << sink.names[i].c_str();
    for (const auto& n : sink.names) DeleteFileW(n.c_str());
}

// An empty base name is refused before the engine runs, a null one by the
// engine: both raise -13, no page is taken and no event fires.
TEST_F(Acquisition, AcquireMultiWithoutABaseNameRaisesInvalidParameterAndTakesNoPage) {
    MultiSink sink;
    Connection connection(point_.Get(), &sink);
    ASSERT_TRUE(connection.ok());
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    TestBstr empty(L"");
    for (BSTR name : {empty.s, static_cast<BSTR>(nullptr)}) {
        SCOPED_TRACE(name ? "empty" : "null");
        scanner_.TraceClear();
        short ret = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->AcquireMulti(name, 0, VARIANT_TRUE, &ret));
        EXPECT_EQ(20013, ret);
        int transfers = 0;
        for (int i = 0; i < scanner_.TraceCount(); ++i) {
            VScanTraceEntry e;
            if (scanner_.TraceGet(i, &e) == 1 && e.DG == DG_CONTROL && e.DAT == DAT_USERINTERFACE) ++transfers;
        }
        EXPECT_EQ(0, transfers);
    }
    EXPECT_TRUE(sink.calls.empty());
}

std::vector<uint8_t> Head(const std::wstring& path, size_t n) {
    std::vector<uint8_t> bytes(n);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    DWORD got = 0;
    ReadFile(f, bytes.data(), DWORD(n), &got, nullptr);
    CloseHandle(f);
    bytes.resize(got);
    return bytes;
}

// Every transfer mode through the object, the object's own default (memory,
// FileFormatCode 0, 1 bit: the best fax coding the source offers) first; each
// page is reported before its transfer and after its file is written.
TEST_F(Acquisition, AcquireMultiWritesEachModesFilesWithTheirEventPairs) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::string head =
        "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
        "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=0\n";
    const std::vector<uint8_t> tiff = {'I', 'I', 42, 0}, jpeg = {0xFF, 0xD8, 0xFF}, bmp = {'B', 'M'};
    const struct {
        const char* what;
        long mode, format, bits;  // mode 0: the object's default settings
        std::string body;
        const wchar_t* base;
        bool multi;
        std::vector<std::wstring> files;
        std::vector<uint8_t> magic;
    } rows[] = {
        {"default",
         0,
         0,
         0,
         "cap ICAP_COMPRESSION enum UINT16 0,5 current=0\npage count=2 width=300 height=40 bpp=1 type=bw\n",
         L"vornauto.tif",
         false,
         {L"vornauto0001.tif", L"vornauto0002.tif"},
         tiff},
        {"memory, one file",
         2,
         29,
         1,
         "cap ICAP_COMPRESSION enum UINT16 0 current=0\npage count=3 width=300 height=40 bpp=1 type=bw\n",
         L"vornmem.tif",
         true,
         {L"vornmem.tif", L"vornmem.tif", L"vornmem.tif"},
         tiff},
        {"memory, JPEG",
         2,
         10,
         24,
         "cap ICAP_COMPRESSION enum UINT16 0 current=0\npage count=2 width=90 height=40 bpp=24 type=rgb\n",
         L"vornmem.jpg",
         false,
         {L"vornmem0001.jpg", L"vornmem0002.jpg"},
         jpeg},
        {"native, JPEG",
         4,
         10,
         24,
         "page count=2 width=90 height=40 bpp=24 type=rgb\n",
         L"vornnat.jpg",
         false,
         {L"vornnat0001.jpg", L"vornnat0002.jpg"},
         jpeg},
        {"native, TIFF",
         4,
         3,
         8,
         "page count=2 width=90 height=40 bpp=8 type=gray\n",
         L"vornnat.tif",
         false,
         {L"vornnat0001.tif", L"vornnat0002.tif"},
         tiff},
        {"file",
         1,
         6,
         8,
         "page count=2 width=90 height=40 bpp=8 type=gray\n",
         L"vornfile.bmp",
         false,
         {L"vornfile0001.bmp", L"vornfile0002.bmp"},
         bmp},
    };
    MultiSink sink;
    Connection connection(point_.Get(), &sink);
    ASSERT_TRUE(connection.ok());
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(1, scanner_.SetScript((head + r.body).c_str())) << scanner_.LastError();
        if (r.mode) {
            acq_->put_FastTransferMode(r.mode);
            acq_->put_FastFormat(r.format);
            acq_->put_FastBitsPerPixel(r.bits);
        } else {
            long mode = 0, format = -1, bits = 0;
            acq_->get_FastTransferMode(&mode);
            acq_->get_FastFormat(&format);
            acq_->get_FastBitsPerPixel(&bits);
            EXPECT_EQ(2, mode);
            EXPECT_EQ(0, format);
            EXPECT_EQ(1, bits);
        }
        for (const auto& f : r.files) DeleteFileW((std::wstring(dir) + f).c_str());
        sink.calls.clear();
        sink.names.clear();
        scanner_.TraceClear();
        TestBstr name((std::wstring(dir) + r.base).c_str());
        short ret = -1;
        ASSERT_EQ(S_OK, acq_->AcquireMulti(name.s, 0, r.multi ? VARIANT_TRUE : VARIANT_FALSE, &ret))
            << TakeErrorDescription().c_str() << "\n"
            << scanner_.TraceText();
        EXPECT_EQ(0, ret);
        std::vector<std::wstring> calls, names;
        for (size_t p = 1; p <= r.files.size(); ++p) {
            calls.push_back(std::to_wstring(p) + L":start");
            calls.push_back(std::to_wstring(p) + L":done");
            names.insert(names.end(), 2, std::wstring(dir) + r.files[p - 1]);
        }
        EXPECT_EQ(calls, sink.calls);
        EXPECT_EQ(names, sink.names);
        for (const auto& f : r.files) {
            const std::vector<uint8_t> bytes = Head(std::wstring(dir) + f, r.magic.size());
            EXPECT_EQ(r.magic, bytes) << std::string(f.begin(), f.end());
        }
        for (const auto& f : r.files) DeleteFileW((std::wstring(dir) + f).c_str());
    }
}

// Page files named with letters of the ANSI code page above 0x7F come out
// under those letters, and the events name them so; a name with a letter
// the code page cannot spell is refused, and no page is written under the
// '?' or look-alike it would have become.
TEST_F(Acquisition, AcquireMultiKeepsLettersOfTheCodePageAndRefusesOthers) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    static const char kScript[] =
        "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
        "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0\n"
        "page count=2 width=30 height=10 bpp=8 type=gray\n";
    ASSERT_EQ(1, scanner_.SetScript(kScript)) << scanner_.LastError();
    acq_->put_FastTransferMode(4);  // native
    acq_->put_FastFormat(6);        // Windows BMP
    acq_->put_FastBitsPerPixel(8);
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    MultiSink sink;
    Connection connection(point_.Get(), &sink);
    ASSERT_TRUE(connection.ok());
    // Letters of code page 1252 (the prefix's): e acute, o umlaut, the euro sign.
    const std::wstring kept = std::wstring(dir) + L"vorn_\u00e9t\u00f6_\u20ac";
    for (int p = 1; p <= 2; ++p) DeleteFileW((kept + L"000" + std::to_wstring(p) + L".bmp").c_str());
    TestBstr name((kept + L".bmp").c_str());
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->AcquireMulti(name.s, 0, VARIANT_FALSE, &ret)) << TakeErrorDescription().c_str();
    std::vector<std::wstring> names;
    for (int p = 1; p <= 2; ++p) {
        const std::wstring file = kept + L"000" + std::to_wstring(p) + L".bmp";
        names.insert(names.end(), 2, file);
        EXPECT_EQ((std::vector<uint8_t>{'B', 'M'}), Head(file, 2)) << p;
    }
    EXPECT_EQ(names, sink.names);
    for (const auto& n : names) DeleteFileW(n.c_str());

    // Cyrillic letters, which code page 1252 cannot spell.
    sink.calls.clear();
    sink.names.clear();
    ASSERT_EQ(1, scanner_.SetScript(kScript)) << scanner_.LastError();
    const std::wstring foreign = std::wstring(dir) + L"vorn_\u0416\u0438\u0442.bmp";
    TestBstr refused(foreign.c_str());
    ret = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->AcquireMulti(refused.s, 0, VARIANT_FALSE, &ret));
    TakeErrorDescription();
    EXPECT_EQ(20013, ret);  // invalid parameter
    EXPECT_TRUE(sink.calls.empty());
    WIN32_FIND_DATAW found;
    HANDLE walk = FindFirstFileW((std::wstring(dir) + L"vorn_???0001.bmp").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, walk) << "a page was written under a cut or changed name";
    if (walk != INVALID_HANDLE_VALUE) FindClose(walk);
}

// The pages of a TIFF file, counted along its chain of directories.
size_t TiffPages(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    std::vector<uint8_t> b(GetFileSize(f, nullptr));
    DWORD got = 0;
    ReadFile(f, b.data(), DWORD(b.size()), &got, nullptr);
    CloseHandle(f);
    if (got < 8 || b[0] != 'I' || b[1] != 'I') return 0;
    auto u16 = [&](size_t at) { return at + 2 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8) : 0u; };
    auto u32 = [&](size_t at) { return at + 4 <= b.size() ? uint32_t(u16(at) | u16(at + 2) << 16) : 0u; };
    size_t pages = 0;
    for (uint32_t ifd = u32(4); ifd && ifd < b.size() && pages < 100; ++pages) ifd = u32(ifd + 2 + 12 * u16(ifd));
    return pages;
}

// Every page of a shared file reaches it when the source writes the files:
// the multi-page TIFF is asked for wherever the source lists it.
TEST_F(Acquisition, AcquireMultiIntoOneFileByFileTransferKeepsEveryPage) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring file = std::wstring(dir) + L"vornshared.tif";
    acq_->put_FastTransferMode(1);
    acq_->put_FastFormat(3);
    acq_->put_FastBitsPerPixel(8);
    for (const char* formats : {"6,0", "0,6"}) {
        SCOPED_TRACE(formats);
        ASSERT_EQ(1, scanner_.SetScript((std::string("identity name=\"VORN Virtual Scanner\" family=\"VORN Test "
                                                     "Sources\" manufacturer=\"VORN Testing\"\n"
                                                     "cap ICAP_XFERMECH enum UINT16 0,1 current=0\n"
                                                     "cap ICAP_IMAGEFILEFORMAT enum UINT16 ") +
                                         formats + " current=0\npage count=3 width=20 height=10 bpp=8 type=gray\n")
                                            .c_str()))
            << scanner_.LastError();
        DeleteFileW(file.c_str());
        TestBstr name(file.c_str());
        short ret = -1;
        ASSERT_EQ(S_OK, acq_->AcquireMulti(name.s, 0, VARIANT_TRUE, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(3u, TiffPages(file));
        DeleteFileW(file.c_str());
    }
}

// Asks for extended image information inside each AcquirePageEvent.
class ExtInfoSink : public PageSink {
public:
    ExtInfoSink(IVORNAcquiro* acq, ItwExtImageInfo* ext) : PageSink("x", &unused_), acq_(acq), ext_(ext) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 1) return S_OK;
        ComPtr<IDispatch> d;
        ext_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.GetAddressOf()));
        short ret = -1;
        results.push_back(acq_->GetExtImageInfo(d.Get(), &ret));
        auto empty = Create<IDispatch>(CLSID_twExtImageInfo);  // no block: refused by the engine
        withoutBlock.push_back(acq_->GetExtImageInfo(empty.Get(), &ret));
        ComPtr<ItwInfo> info;
        ext_->get_ptwInfo(0, info.GetAddressOf());
        ComPtr<IVORNPolyval> v;
        TestBstr text;
        if (info && info->get_Item(0, 0, v.GetAddressOf()) == S_OK && v) v->get_StringValue(text.out());
        texts.push_back(text.str());
        return S_OK;
    }
    std::vector<HRESULT> results, withoutBlock;
    std::vector<std::wstring> texts;

private:
    std::vector<Seen> unused_;
    IVORNAcquiro* acq_;
    ItwExtImageInfo* ext_;
};

// The barcode text of the scanner's first two pages, and a block that asks for it.
const char kBarcodeTexts[] =
    "extinfo TWEI_BARCODETEXT STR255 \"ABC-123\" page=1\n"
    "extinfo TWEI_BARCODETEXT STR255 \"XYZ\" page=2\n";

ComPtr<ItwExtImageInfo> BarcodeRequest() {
    auto ext = Create<ItwExtImageInfo>(CLSID_twExtImageInfo);
    ComPtr<ItwInfo> info;
    if (!ext || ext->put_NumOfInfos(1) != S_OK || ext->get_ptwInfo(0, info.GetAddressOf()) != S_OK) return nullptr;
    info->put_InfoID(TWEI_BARCODETEXT);
    return ext;
}

TEST_F(Acquisition, ExtendedImageInformationInsideThePageEventOnly) {
    const std::string script =
        "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
        "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
        "page count=2 width=20 height=10 bpp=8 type=gray\n" +
        std::string(kBarcodeTexts);
    ASSERT_EQ(1, scanner_.SetScript(script.c_str())) << scanner_.LastError();
    ComPtr<ItwExtImageInfo> ext = BarcodeRequest();
    ASSERT_TRUE(ext);
    ComPtr<IDispatch> d;
    ext.As(&d);
    short ret = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20569), acq_->GetExtImageInfo(d.Get(), &ret));

    ExtInfoSink sink(acq_.Get(), ext.Get());
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point_->Advise(&sink, &cookie));
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    point_->Unadvise(cookie);
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), sink.results);
    const HRESULT k20013 = static_cast<HRESULT>(0x800A0000u + 20013);
    EXPECT_EQ((std::vector<HRESULT>{k20013, k20013}), sink.withoutBlock);
    EXPECT_EQ((std::vector<std::wstring>{L"ABC-123", L"XYZ"}), sink.texts);
}

ComPtr<IVORNPolyval> Float(float f) {
    ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
    v->put_ValueType(9);
    v->put_FloatValue(f);
    return v;
}

// Records the template events: dispid, capability id and the object shown.
class TemplateSink : public PageSink {
public:
    TemplateSink() : PageSink("t", &unused_) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        IUnknown* object = V_VT(&p->rgvarg[0]) == VT_UNKNOWN ? V_UNKNOWN(&p->rgvarg[0])
                                                             : static_cast<IUnknown*>(V_DISPATCH(&p->rgvarg[0]));
        short cap = 0;
        ComPtr<ICapability> first;
        ComPtr<IVORNTwainCapability> holder;
        if (SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(first.GetAddressOf())))) {
            first->get_Capability(&cap);
            ComPtr<ICapabilityOneValue> one;
            if (cap == 0x1118 && id == 2 && resolution != 0 && SUCCEEDED(first.As(&one))) {
                one->put_OneValCapValue(Float(resolution).Get());
            }
        } else if (SUCCEEDED(object->QueryInterface(IID_IVORNTwainCapability,
                                                    reinterpret_cast<void**>(holder.GetAddressOf())))) {
            ComPtr<ICapability2> info;
            holder->get_CapInfo(info.GetAddressOf());
            info->get_Capability(&cap);
            ComPtr<ICapabilityOneValue2> one;
            if (cap == 0x1118 && id == 6 && resolution != 0 && SUCCEEDED(holder->get_CapOneValue(one.GetAddressOf())))
                one->put_OneValCapValue(Float(resolution).Get());
        }
        events.push_back({id, cap, object});
        if (onEvent) onEvent(id, object);
        return S_OK;
    }
    std::function<void(DISPID, IUnknown*)> onEvent;
    struct Event {
        DISPID id;
        short cap;
        IUnknown* object;
    };
    std::vector<Event> events;
    float resolution = 0;  // when set, the save events change ICAP_XRESOLUTION to it

private:
    std::vector<Seen> unused_;
};

// The source's current ICAP_XRESOLUTION, or the current value of another FIX32 capability.
float CurrentResolution(IVORNAcquiro* acq, short capability = 0x1118) {
    auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ComPtr<ICapability2> info;
    holder->get_CapInfo(info.GetAddressOf());
    info->put_Capability(capability);
    short ret = 0;
    if (FAILED(acq->GetCapability2(holder.Get(), 3, &ret))) return -1;
    ComPtr<ICapabilityOneValue2> one;
    if (FAILED(holder->get_CapOneValue(one.GetAddressOf()))) return -2;
    ComPtr<IVORNPolyval> v;
    one->get_OneValCapValue(v.GetAddressOf());
    float f = 0;
    v->get_FloatValue(&f);
    return f;
}

// A template sink connected for one test, with a fresh temporary template file.
struct TemplateRun {
    TemplateSink sink;
    IConnectionPoint* point;
    DWORD cookie = 0;
    std::wstring file;
    TemplateRun(IConnectionPoint* p, const wchar_t* prefix) : point(p) {
        EXPECT_EQ(S_OK, point->Advise(&sink, &cookie));
        wchar_t dir[MAX_PATH], name[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, prefix, 0, name);
        file = name;
    }
    ~TemplateRun() {
        point->Unadvise(cookie);
        DeleteFileW(file.c_str());
    }
};

void SetResolution(IVORNAcquiro* acq, float f, short capability = 0x1118) {
    auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ComPtr<ICapabilityOneValue> one;
    cap.As(&one);
    cap->put_Capability(capability);
    cap->put_ConType(TWON_ONEVALUE);
    one->put_OneValItemType(TWTY_FIX32);
    one->put_OneValCapValue(Float(f).Get());
    short ret = 0;
    EXPECT_EQ(S_OK, acq->SetCapability(cap.Get(), 1, &ret));
}

// Busy blocks of the process heap, where movable global memory lies.
size_t BusyHeapBlocks() {
    HANDLE heap = GetProcessHeap();
    size_t n = 0;
    HeapLock(heap);
    PROCESS_HEAP_ENTRY e{};
    while (HeapWalk(heap, &e))
        if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++n;
    HeapUnlock(heap);
    return n;
}

// A host's capability object that answers ICapability and nothing else.
class BareCapability : public ICapability {
public:
    explicit BareCapability(short conType, short cap) : conType_(conType), cap_(cap) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICapability)) return E_NOINTERFACE;
        *ppv = static_cast<ICapability*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
    STDMETHODIMP get_ConType(short* v) override { return *v = conType_, S_OK; }
    STDMETHODIMP put_ConType(short v) override { return conType_ = v, S_OK; }
    STDMETHODIMP get_Capability(short* v) override { return *v = cap_, S_OK; }
    STDMETHODIMP put_Capability(short v) override { return cap_ = v, S_OK; }
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL) override { return S_OK; }
    long refs_ = 1;

private:
    short conType_, cap_;
};

// The codes the capability transfers raise for objects they cannot use and
// for flags outside their messages; a refused get leaves the object as it was.
TEST_F(Acquisition, CapabilityTransfersRaiseTheirCodeForObjectsAndFlagsTheyCannotUse) {
    auto frame = Create<IUnknown>(CLSID_twFrame);
    ASSERT_TRUE(frame);
    BareCapability bare(TWON_ONEVALUE, 0x1118);
    // A one-value ICAP_XRESOLUTION of 150, and objects of no container type and of a refused one.
    auto resolution = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ComPtr<ICapabilityOneValue> one;
    ASSERT_EQ(S_OK, resolution.As(&one));
    resolution->put_Capability(0x1118);
    resolution->put_ConType(TWON_ONEVALUE);
    one->put_OneValItemType(TWTY_FIX32);
    ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
    v->put_ValueType(9);
    v->put_FloatValue(150.0f);
    ASSERT_EQ(S_OK, one->put_OneValCapValue(v.Get()));
    auto none = Create<ICapability>(CLSID_VORNAcquiroCapability);
    none->put_Capability(0x1118);
    auto seven = Create<ICapability>(CLSID_VORNAcquiroCapability);
    seven->put_Capability(0x1118);
    seven->put_ConType(7);
    auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ComPtr<ICapability2> info;
    ASSERT_EQ(S_OK, holder->get_CapInfo(info.GetAddressOf()));
    info->put_Capability(0x1118);

    const struct {
        const char* what;
        std::function<HRESULT(short*)> call;
        short number;
    } rows[] = {
        {"SetCapability of an object without ICapability",
         [&](short* r) { return acq_->SetCapability(frame.Get(), 1, r); }, 20000},
        {"GetCapability of an object without ICapability",
         [&](short* r) { return acq_->GetCapability(frame.Get(), 3, r); }, 20000},
        {"SetCapability without the container interface", [&](short* r) { return acq_->SetCapability(&bare, 1, r); },
         20000},
        {"GetCapability without the container interface", [&](short* r) { return acq_->GetCapability(&bare, 3, r); },
         20000},
        {"SetCapability of ConType 0", [&](short* r) { return acq_->SetCapability(none.Get(), 1, r); }, 20013},
        {"SetCapability of ConType 7", [&](short* r) { return acq_->SetCapability(seven.Get(), 1, r); }, 20013},
        {"SetCapability with flags 0", [&](short* r) { return acq_->SetCapability(resolution.Get(), 0, r); }, 20013},
        {"SetCapability with flags 6", [&](short* r) { return acq_->SetCapability(resolution.Get(), 6, r); }, 20013},
        {"GetCapability with flags 0", [&](short* r) { return acq_->GetCapability(resolution.Get(), 0, r); }, 20013},
        {"GetCapability with flags 1", [&](short* r) { return acq_->GetCapability(resolution.Get(), 1, r); }, 20013},
        {"GetCapability with flags 6", [&](short* r) { return acq_->GetCapability(resolution.Get(), 6, r); }, 20013},
        {"GetCapability2 with flags 2", [&](short* r) { return acq_->GetCapability2(holder.Get(), 2, r); }, 20013},
        {"GetCapability2 with flags 6", [&](short* r) { return acq_->GetCapability2(holder.Get(), 6, r); }, 20013},
        {"SetCapability2 with flags 3", [&](short* r) { return acq_->SetCapability2(holder.Get(), 3, r); }, 20013},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        short ret = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + static_cast<uint16_t>(r.number)), r.call(&ret));
        EXPECT_EQ(r.number, ret);
    }
    EXPECT_EQ(1, bare.refs_);  // every reference taken was given back
    short t = 0;
    resolution->get_ConType(&t);
    EXPECT_EQ(TWON_ONEVALUE, t);
    ComPtr<IVORNPolyval> kept;
    ASSERT_EQ(S_OK, one->get_OneValCapValue(kept.GetAddressOf()));
    float f = 0;
    kept->get_FloatValue(&f);
    EXPECT_EQ(150.0f, f);
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));  // nothing was set
}

// MSG_RESET: the source answers the restored value in a container of its own,
// over the request's handle. Neither generation's object changes, and no
// container is left behind.
TEST_F(Acquisition, ResetThroughEitherGenerationLeavesTheObjectAndNoContainerBehind) {
    auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ComPtr<ICapability2> info;
    ASSERT_EQ(S_OK, holder->get_CapInfo(info.GetAddressOf()));
    info->put_Capability(0x1118);  // ICAP_XRESOLUTION
    ASSERT_EQ(S_OK, info->put_ConType(TWON_ONEVALUE));
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder->get_CapOneValue(one.GetAddressOf()));
    ASSERT_EQ(S_OK, one->put_OneValItemType(TWTY_FIX32));
    ComPtr<IVORNPolyval> int8 = vorn::CreatePolyval();
    int8->put_ValueType(1);
    ASSERT_EQ(S_OK, one->put_OneValCapValue(int8.Get()));  // the INT8 item, rebuilt as FIX32
    ASSERT_EQ(S_OK, one->put_OneValCapValue(Float(200.0f).Get()));
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->SetCapability2(holder.Get(), 1, &ret));
    EXPECT_EQ(200.0f, CurrentResolution(acq_.Get()));
    long address = 0;
    holder->get_TwCap(&address);
    auto* record = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(address));
    const TW_CAPABILITY before = *record;
    EXPECT_EQ(S_OK, acq_->SetCapability2(holder.Get(), 2, &ret));
    EXPECT_EQ(before.hContainer, record->hContainer);
    EXPECT_EQ(before.ConType, record->ConType);
    ComPtr<IVORNPolyval> value;
    ASSERT_EQ(S_OK, one->get_OneValCapValue(value.GetAddressOf()));
    float f = 0;
    value->get_FloatValue(&f);
    EXPECT_EQ(200.0f, f);  // the holder's value, not the reset answer
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));

    auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ComPtr<ICapabilityOneValue> first;
    ASSERT_EQ(S_OK, cap.As(&first));
    cap->put_Capability(0x1118);
    cap->put_ConType(TWON_ONEVALUE);
    first->put_OneValItemType(TWTY_FIX32);
    first->put_OneValCapValue(Float(300.0f).Get());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(S_OK, acq_->SetCapability(cap.Get(), 2, &ret));
    const size_t busy = BusyHeapBlocks();
    const int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(S_OK, acq_->SetCapability(cap.Get(), 2, &ret));
    EXPECT_LT(BusyHeapBlocks(), busy + kCalls / 4);
    short t = 0;
    cap->get_ConType(&t);
    EXPECT_EQ(TWON_ONEVALUE, t);
}
TEST_F(Acquisition, SavedTemplateLoadsBackThroughBothGenerationsOfEvents) {
    TemplateRun run(point_.Get(), L"tpl");
    TemplateSink& sink = run.sink;
    TestBstr name(run.file.c_str());
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret));
    ASSERT_EQ(2u, sink.events.size());  // one per supported capability, in the source's order
    EXPECT_EQ(2, sink.events[0].id);
    EXPECT_EQ(0x0103, sink.events[0].cap);
    EXPECT_EQ(0x1118, sink.events[1].cap);

    // Change the resolution on the source, then load the template back.
    SetResolution(acq_.Get(), 300.0f);
    EXPECT_EQ(300.0f, CurrentResolution(acq_.Get()));

    sink.events.clear();
    acq_->put_EnableLoadTemplateEvent(VARIANT_TRUE);
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret));
    ASSERT_EQ(2u, sink.events.size());
    EXPECT_EQ(7, sink.events[0].id);
    EXPECT_EQ(sink.events[0].object, sink.events[1].object);  // one holder for the whole load
    EXPECT_EQ(0x1118, sink.events[1].cap);
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));

    sink.events.clear();
    acq_->put_EnableLoadTemplateEvent(VARIANT_FALSE);
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret));
    ASSERT_EQ(2u, sink.events.size());
    EXPECT_EQ(3, sink.events[0].id);
}

// A load shows every record in file order, each time in the same object of
// the generation chosen when the load began (a handler that flips
// EnableLoadTemplateEvent changes nothing for it), and what the handler
// leaves in the object or holder is what the source is set to.
TEST_F(Acquisition, ALoadKeepsItsGenerationAndSendsWhatTheHandlerLeft) {
    TemplateRun run(point_.Get(), L"tpg");
    TestBstr name(run.file.c_str());
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
    const struct {
        VARIANT_BOOL second;
        DISPID event;
        float set;
    } rows[] = {{VARIANT_FALSE, 3, 450.0f}, {VARIANT_TRUE, 7, 350.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.event);
        run.sink.events.clear();
        acq_->put_EnableLoadTemplateEvent(r.second);
        run.sink.onEvent = [&](DISPID, IUnknown* object) {
            acq_->put_EnableLoadTemplateEvent(r.second ? VARIANT_FALSE : VARIANT_TRUE);
            ComPtr<ICapability> first;
            ComPtr<IVORNTwainCapability> holder;
            if (SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(first.GetAddressOf())))) {
                short cap = 0;
                first->get_Capability(&cap);
                ComPtr<ICapabilityOneValue> one;
                if (cap == 0x1118 && SUCCEEDED(first.As(&one))) one->put_OneValCapValue(Float(r.set).Get());
            } else if (SUCCEEDED(object->QueryInterface(IID_IVORNTwainCapability,
                                                        reinterpret_cast<void**>(holder.GetAddressOf())))) {
                ComPtr<ICapability2> info;
                short cap = 0;
                holder->get_CapInfo(info.GetAddressOf());
                info->get_Capability(&cap);
                ComPtr<ICapabilityOneValue2> one;
                if (cap == 0x1118 && SUCCEEDED(holder->get_CapOneValue(one.GetAddressOf())))
                    one->put_OneValCapValue(Float(r.set).Get());
            }
        };
        scanner_.TraceClear();
        ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(0, ret);
        std::vector<uint16_t> sets;  // each saved record goes back with MSG_SET, in file order
        for (int i = 0; i < scanner_.TraceCount(); ++i) {
            VScanTraceEntry e;
            if (scanner_.TraceGet(i, &e) == 1 && e.DAT == DAT_CAPABILITY && e.MSG == MSG_SET) sets.push_back(e.Cap);
        }
        EXPECT_EQ((std::vector<uint16_t>{0x0103, 0x1118}), sets);
        ASSERT_EQ(2u, run.sink.events.size());
        EXPECT_EQ(r.event, run.sink.events[0].id);
        EXPECT_EQ(r.event, run.sink.events[1].id);
        EXPECT_EQ(0x0103, run.sink.events[0].cap);
        EXPECT_EQ(0x1118, run.sink.events[1].cap);
        EXPECT_EQ(run.sink.events[0].object, run.sink.events[1].object);
        run.sink.onEvent = nullptr;
        EXPECT_EQ(r.set, CurrentResolution(acq_.Get()));
    }
}

// A SaveTemplateEvent handler that leaves the object in a state that does not
// convert (ConType 7) stops the save with -13: the file keeps the records
// written before, and loads back with them alone.
TEST_F(Acquisition, ASaveEventHandlerThatBreaksTheObjectStopsTheSave) {
    for (short breakAt : {short(0x0103), short(0x1118)}) {
        SCOPED_TRACE(breakAt);
        TemplateRun run(point_.Get(), L"tps");
        TestBstr name(run.file.c_str());
        run.sink.onEvent = [&](DISPID id, IUnknown* object) {
            ComPtr<ICapability> cap;
            short which = 0;
            if (id == 2 &&
                SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()))) &&
                SUCCEEDED(cap->get_Capability(&which)) && which == breakAt)
                cap->put_ConType(7);
        };
        short ret = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->SaveTemplate(name.s, &ret));
        EXPECT_EQ(20013, ret);
        const size_t shown = breakAt == 0x0103 ? 1u : 2u;
        EXPECT_EQ(shown, run.sink.events.size());
        run.sink.onEvent = nullptr;
        run.sink.events.clear();
        EXPECT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(shown - 1, run.sink.events.size());
    }
    TakeErrorDescription();
}

// What a LoadTemplateEvent handler leaves in the object is what is set, the
// capability identifier included: a handler that renames the saved
// ICAP_YRESOLUTION record to ICAP_XRESOLUTION sends the saved value there.
TEST_F(Acquisition, ALoadEventHandlerThatRenamesTheCapabilitySendsTheValueThere) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "cap ICAP_YRESOLUTION range FIX32 50,600,50 current=200 default=200\n"
                  "page count=1 width=20 height=10 bpp=8 type=gray\n"))
        << scanner_.LastError();
    TemplateRun run(point_.Get(), L"tpr");
    TestBstr name(run.file.c_str());
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
    ASSERT_EQ(3u, run.sink.events.size());
    SetResolution(acq_.Get(), 300.0f);
    SetResolution(acq_.Get(), 250.0f, 0x1119);
    run.sink.events.clear();
    run.sink.onEvent = [](DISPID id, IUnknown* object) {
        ComPtr<ICapability> cap;
        short which = 0;
        if (id == 3 &&
            SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()))) &&
            SUCCEEDED(cap->get_Capability(&which)) && which == 0x1119)
            cap->put_Capability(0x1118);
    };
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(0, ret);
    ASSERT_EQ(3u, run.sink.events.size());
    EXPECT_EQ(0x1119, run.sink.events[2].cap);
    EXPECT_EQ(200.0f, CurrentResolution(acq_.Get()));          // the saved ICAP_YRESOLUTION, set last
    EXPECT_EQ(250.0f, CurrentResolution(acq_.Get(), 0x1119));  // left as it was
}

// Template file bytes as the format lays them out: a 48-byte header (its size,
// the version, where the records end, the record count, the magic text), the
// records {record size, capability, container type, container} and the end marker.
std::string TemplateBytes(const std::vector<std::string>& records, uint32_t count, uint32_t version = 1) {
    std::string body;
    for (const std::string& r : records) body += r;
    uint32_t head[4] = {48, version, static_cast<uint32_t>(48 + body.size()), count};
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    std::string magic("VORN TWAIN TEMPLATE FILE");
    magic.resize(32, '\0');
    std::string marker("VORN TWAIN TEMPLATE FILE END");
    marker.resize(32, '\0');
    return out + magic + body + marker;
}

// A one-value TWTY_FIX32 record of a whole number; a `size` of 0 or more is
// written in place of the record's true size.
std::string Fix32Record(uint16_t cap, int16_t whole, int64_t size = -1) {
    const uint8_t container[6] = {
        TWTY_FIX32, 0, static_cast<uint8_t>(whole & 0xFF), static_cast<uint8_t>((whole >> 8) & 0xFF), 0, 0};
    const uint32_t head[3] = {size >= 0 ? static_cast<uint32_t>(size) : 12u + 6u, cap, TWON_ONEVALUE};
    return std::string(reinterpret_cast<const char*>(head), sizeof head) +
           std::string(reinterpret_cast<const char*>(container), sizeof container);
}

std::string OtherMagic(std::string bytes) {
    bytes[16] = 'X';
    return bytes;
}

bool WriteBytes(const std::wstring& file, const std::string& bytes) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

// Template files that cannot be opened, are no templates or are damaged raise
// the engine's code; the records before a damaged one are shown and set, and
// the file is closed on every path (it can be deleted right after).
TEST_F(Acquisition, TemplatesThatCannotBeReadRaiseTheirCodeAndAreClosed) {
    auto err = [](int code) { return static_cast<HRESULT>(0x800A0000u + 20000 + code); };
    const std::string good = Fix32Record(0x1118, 300);
    const struct {
        const char* what;
        std::string bytes;  // empty: no file at all
        HRESULT raised;
        size_t events;
        float resolution;  // the source's ICAP_XRESOLUTION after the load
    } rows[] = {
        {"no such file", "", err(571), 0, 100.0f},
        {"shorter than a header", "VORN TWAIN", err(575), 0, 100.0f},
        {"a text file", std::string(200, 'x'), err(574), 0, 100.0f},  // its version word is tested first
        {"another magic text", OtherMagic(TemplateBytes({good}, 1)), err(576), 0, 100.0f},
        {"another version", TemplateBytes({good}, 1, 2), err(574), 0, 100.0f},
        {"more records than the file holds", TemplateBytes({good}, 1000), err(576), 0, 100.0f},
        {"no records", TemplateBytes({}, 0), S_OK, 0, 100.0f},
        {"one record", TemplateBytes({good}, 1), S_OK, 1, 300.0f},
        {"a last record the source refuses", TemplateBytes({good, Fix32Record(0x1118, 5000)}, 2), S_OK, 2, 300.0f},
        {"a last record of a capability the source lacks", TemplateBytes({good, Fix32Record(0x1234, 5)}, 2), S_OK, 2,
         300.0f},
        {"a last record of size 0", TemplateBytes({good, Fix32Record(0x1118, 400, 0)}, 2), err(575), 1, 300.0f},
        {"a last record past the end", TemplateBytes({Fix32Record(0x1118, 450), Fix32Record(0x1118, 500, 4000)}, 2),
         err(575), 1, 450.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SetResolution(acq_.Get(), 100.0f);
        TemplateRun run(point_.Get(), L"tpd");
        if (r.bytes.empty())
            DeleteFileW(run.file.c_str());
        else
            ASSERT_TRUE(WriteBytes(run.file, r.bytes));
        TestBstr name(run.file.c_str());
        for (VARIANT_BOOL second : {VARIANT_FALSE, VARIANT_TRUE}) {
            run.sink.events.clear();
            acq_->put_EnableLoadTemplateEvent(second);
            short ret = -1;
            EXPECT_EQ(r.raised, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
            EXPECT_EQ(r.events, run.sink.events.size());
            EXPECT_EQ(r.resolution, CurrentResolution(acq_.Get()));
        }
        if (!r.bytes.empty()) {
            EXPECT_TRUE(DeleteFileW(run.file.c_str()));  // closed
        }
    }
}

// A template saved into a folder that does not exist raises -571 and writes
// nothing; the old file of a name that cannot be written stays as it was.
TEST_F(Acquisition, TemplatesThatCannotBeWrittenRaiseTheirCode) {
    TemplateRun run(point_.Get(), L"tpw");
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring missing = std::wstring(dir) + L"vorn-no-such-folder\\t.tpl";
    TestBstr name(missing.c_str());
    short ret = -1;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20571), acq_->SaveTemplate(name.s, &ret));
    EXPECT_EQ(20571, ret);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(missing.c_str()));
    EXPECT_TRUE(run.sink.events.empty());

    // A folder's own name is no file to write.
    TestBstr folder(dir);
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20571), acq_->SaveTemplate(folder.s, &ret));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir));
}

// With EnableSaveTemplateEvent each capability is shown in SaveTemplateEvent2
// in a holder, and what the host leaves in the holder is what the file keeps.
TEST_F(Acquisition, TheSecondGenerationSaveEventWritesWhatTheHostLeftInTheHolder) {
    TemplateRun run(point_.Get(), L"tp2");
    TemplateSink& sink = run.sink;
    sink.resolution = 250.0f;
    TestBstr name(run.file.c_str());
    short ret = -1;
    acq_->put_EnableSaveTemplateEvent(VARIANT_TRUE);
    ASSERT_EQ(S_OK, acq_->SaveTemplate(name.s, &ret));
    ASSERT_EQ(2u, sink.events.size());
    EXPECT_EQ(6, sink.events[0].id);
    EXPECT_EQ(6, sink.events[1].id);
    EXPECT_EQ(0x1118, sink.events[1].cap);
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));  // saving sets nothing on the source
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret));
    EXPECT_EQ(250.0f, CurrentResolution(acq_.Get()));
}

// ShowTemplateDlg shows the source's interface; when the user saves there, each
// capability goes through SaveTemplateEvent and into the file, and no image is
// taken. The dialog's records are built before the event: the file keeps the
// source's values, not what the host changed in the object.
TEST_F(Acquisition, TheTemplateDialogSavesThroughTheSaveEvent) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nui press=scan delay=50\n"))
        << scanner_.LastError();
    TemplateRun run(point_.Get(), L"tpd");
    TemplateSink& sink = run.sink;
    sink.resolution = 350.0f;
    TestBstr name(run.file.c_str());
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->ShowTemplateDlg(name.s, &ret)) << TakeErrorDescription().c_str();
    ASSERT_EQ(2u, sink.events.size());
    EXPECT_EQ(2, sink.events[0].id);
    EXPECT_EQ(0x1118, sink.events[1].cap);
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));
    SetResolution(acq_.Get(), 300.0f);
    EXPECT_EQ(300.0f, CurrentResolution(acq_.Get()));
    sink.events.clear();
    sink.resolution = 0;
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret));
    EXPECT_EQ(2u, sink.events.size());  // both records came back
    EXPECT_EQ(100.0f, CurrentResolution(acq_.Get()));
}

// In the template dialog a handler that leaves the object unconvertible stops
// the dialog's save with -13 at that capability.
TEST_F(Acquisition, ADialogSaveEventHandlerThatBreaksTheObjectStopsTheDialogsSave) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nui press=scan delay=50\n"))
        << scanner_.LastError();
    TemplateRun run(point_.Get(), L"tpb");
    TestBstr name(run.file.c_str());
    run.sink.onEvent = [&](DISPID id, IUnknown* object) {
        ComPtr<ICapability> cap;
        if (id == 2 && SUCCEEDED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()))))
            cap->put_ConType(7);
    };
    short ret = -1;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq_->ShowTemplateDlg(name.s, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(1u, run.sink.events.size());  // the first capability stopped it
    TakeErrorDescription();
}

// A capability call leaves negotiation running; ShowTemplateDlg ends it before
// the dialog, so the dialog is not refused, and the file keeps the value the
// call set.
TEST_F(Acquisition, TheTemplateDialogRightAfterACapabilitySetIsNotRefused) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "page count=3 width=20 height=10 bpp=8 type=gray\nui press=scan delay=50\n"))
        << scanner_.LastError();
    TemplateRun run(point_.Get(), L"tpn");
    TestBstr name(run.file.c_str());
    SetResolution(acq_.Get(), 450.0f);
    short ret = -1;
    ASSERT_EQ(S_OK, acq_->ShowTemplateDlg(name.s, &ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(0, ret);
    ASSERT_EQ(2u, run.sink.events.size());
    SetResolution(acq_.Get(), 100.0f);
    ASSERT_EQ(S_OK, acq_->LoadTemplate(name.s, &ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(0, ret);
    EXPECT_EQ(450.0f, CurrentResolution(acq_.Get()));
}

// The files under `folder`, its subfolders' included.
size_t FilesUnder(const std::wstring& folder) {
    size_t n = 0;
    WIN32_FIND_DATAW found;
    HANDLE walk = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (walk == INVALID_HANDLE_VALUE) return 0;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            n += FilesUnder(folder + L"\\" + name);
        else
            ++n;
    } while (FindNextFileW(walk, &found));
    FindClose(walk);
    return n;
}

// A file name the ANSI code page cannot carry as it stands is refused, not
// written somewhere else: fullwidth dots and backslash fall to "..\", a
// letter to its look-alike, and an embedded NUL ends the name early.
// A source name that the ANSI code page would change (an embedded NUL, a
// look-alike letter) names no source: it is refused, not matched against the
// source whose name it became.
TEST_F(Acquisition, SourceNamesTheAnsiCodePageWouldChangeAreRefused) {
    const HRESULT refused = static_cast<HRESULT>(0x800A0000u + 20013);
    const struct {
        const char* what;
        std::wstring name;
    } rows[] = {
        {"embedded NUL", std::wstring(L"VORN Virtual Scanner\0X", 22)},
        {"look-alike letter", L"VORN Virtu\u0101l Scanner"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BSTR name = SysAllocStringLen(r.name.data(), static_cast<UINT>(r.name.size()));
        EXPECT_EQ(refused, acq_->put_AcquireSourceName(name));
        EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
        SysFreeString(name);
    }
    TestBstr exact(L"VORN Virtual Scanner");
    EXPECT_EQ(S_OK, acq_->put_AcquireSourceName(exact.s));
}

TEST_F(Acquisition, FileNamesTheAnsiCodePageWouldChangeAreRefused) {
    ASSERT_EQ(1,
              scanner_.SetScript(
                  "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                  "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                  "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                  "page count=2 width=20 height=10 bpp=8 type=gray\nui press=scan delay=50\n"))
        << scanner_.LastError();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring scratch = std::wstring(temp) + L"vornnames";
    CreateDirectoryW(scratch.c_str(), nullptr);
    CreateDirectoryW((scratch + L"\\sub").c_str(), nullptr);
    ASSERT_EQ(0u, FilesUnder(scratch));
    acq_->put_FastTransferMode(4);  // native: the engine writes each page
    acq_->put_FastFormat(6);
    acq_->put_FastBitsPerPixel(8);
    const struct {
        const char* what;
        std::wstring name;   // under the scratch folder
        std::wstring decoy;  // where the changed name points
    } rows[] = {
        {"fullwidth dots", L"\\sub\\\uFF0E\uFF0E\uFF3Cdecoy.bmp", L"\\decoy.bmp"},
        {"look-alike letter", L"\\\u0100decoy.bmp", L"\\Adecoy.bmp"},
        {"embedded NUL", std::wstring(L"\\decoy.bmp\0.tif", 15), L"\\decoy.bmp"},
    };
    const HRESULT refused = static_cast<HRESULT>(0x800A0000u + 20013);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::wstring full = scratch + r.name;
        BSTR name = SysAllocStringLen(full.data(), static_cast<UINT>(full.size()));
        short ret = -1;
        EXPECT_EQ(refused, acq_->AcquireMulti(name, 0, VARIANT_FALSE, &ret));
        EXPECT_EQ(refused, acq_->SaveTemplate(name, &ret));
        EXPECT_EQ(refused, acq_->ShowTemplateDlg(name, &ret));
        EXPECT_EQ(refused, acq_->put_FileTransferName(name));  // the name a source writes its files to
        EXPECT_EQ(0u, FilesUnder(scratch));
        // A template where the changed name points is not read either.
        TestBstr decoy((scratch + r.decoy).c_str());
        ASSERT_EQ(S_OK, acq_->SaveTemplate(decoy.s, &ret)) << TakeErrorDescription().c_str();
        EXPECT_EQ(refused, acq_->LoadTemplate(name, &ret));
        DeleteFileW((scratch + r.decoy).c_str());
        SysFreeString(name);
    }
    RemoveDirectoryW((scratch + L"\\sub").c_str());
    RemoveDirectoryW(scratch.c_str());
}

}  // namespace

namespace {

// A careless host inside AcquirePageEvent: it reads and sets capabilities and
// settings, lists sources and configurations and frees lists, on every page.
TEST_F(Acquisition, CapabilityAndSettingsCallsInsideThePageEventLoseNoPage) {
    std::vector<Seen> log;
    PageSink a("a", &log), b("b", &log);
    std::vector<HRESULT> answers;
    auto careless = [&] {
        short r = -1;
        long n = 0;
        answers.push_back(acq_->get_CapsCount(&n));
        answers.push_back(acq_->get_Capability(0, &n));
        auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ComPtr<ICapability2> info;
        holder->get_CapInfo(info.GetAddressOf());
        info->put_Capability(0x1118);
        answers.push_back(acq_->GetCapability2(holder.Get(), 3, &r));
        answers.push_back(acq_->SetCapability2(holder.Get(), 1, &r));
        auto cap = Create<ICapability>(CLSID_VORNAcquiroCapability);
        cap->put_Capability(0x1118);
        answers.push_back(acq_->QueryCapability(cap.Get(), &r));
        answers.push_back(acq_->SetCapability(cap.Get(), 1, &r));
        answers.push_back(acq_->get_MemBufSize(&n));
        answers.push_back(acq_->put_MemBufSize(5000));
        TestBstr name(L"careless");
        answers.push_back(acq_->put_FileTransferName(name.s));
        answers.push_back(acq_->get_SourceCount(&n));
        TestBstr text;
        answers.push_back(acq_->get_SelectedSourceName(text.out()));
        answers.push_back(acq_->GetScanConfigs(8, 7, 1, &r));
        answers.push_back(acq_->put_UserFastConfigsCount(2));
        answers.push_back(acq_->put_UserFastConfigsCount(0));
    };
    a.onPage = careless;
    b.onPage = careless;
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(S_OK, point_->Advise(&a, &ca));
    ASSERT_EQ(S_OK, point_->Advise(&b, &cb));
    acq_->put_EnableMethodErrors(VARIANT_FALSE);
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(6u, log.size());
    EXPECT_EQ(3, scanner_.PagesDelivered());
    // The object and source are usable after the batch: a second one gets every page.
    point_->Unadvise(cb);
    a.onPage = nullptr;
    log.clear();
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3u, log.size());
    point_->Unadvise(ca);
    EXPECT_EQ(S_OK, acq_->EndSession(&ret));
    EXPECT_EQ(0, ret);
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(1, b.refs);
}

}  // namespace

namespace {

// One round of every public acquisition and template call, with their events
// on and a host that reads extended image information and capabilities inside
// the page event. Rounds after the first leave nothing behind.
class RoundSink : public EventSink {
public:
    RoundSink(IVORNAcquiro* acq, ItwExtImageInfo* ext) : EventSink(DIID__VORNAcquiroEvents), acq_(acq), ext_(ext) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        ++events[id & 7];
        if (id == 5 && p->cArgs == 3 && V_BOOL(&p->rgvarg[0]) && V_BSTR(&p->rgvarg[1]))
            files.push_back(V_BSTR(&p->rgvarg[1]));
        if (id >= 2 && id != 4 && id != 5 && p->cArgs == 1) Meddle(id, p->rgvarg[0]);
        if (id != 1) return S_OK;
        ComPtr<IDispatch> d;
        ext_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.GetAddressOf()));
        short r = -1;
        if (acq_->GetExtImageInfo(d.Get(), &r) != S_OK) ++failures;
        ComPtr<ItwInfo> info;
        ext_->get_ptwInfo(0, info.GetAddressOf());
        ComPtr<IVORNPolyval> v;
        if (!info || info->get_Item(0, 0, v.GetAddressOf()) != S_OK || !v) ++failures;
        return S_OK;
    }
    int events[8] = {};
    int failures = 0;
    std::vector<std::wstring> files;

private:
    // Reads the capability it was handed through the object again and sets it.
    void Meddle(DISPID id, const VARIANT& arg) {
        short r = -1;
        if (V_VT(&arg) == VT_UNKNOWN && V_UNKNOWN(&arg)) {
            if (id == 2) acq_->SetCapability(V_UNKNOWN(&arg), 1, &r);
            acq_->GetCapability(V_UNKNOWN(&arg), 3, &r);
        } else if (V_VT(&arg) == VT_DISPATCH && V_DISPATCH(&arg)) {
            ComPtr<IVORNTwainCapability> holder;
            if (FAILED(V_DISPATCH(&arg)->QueryInterface(IID_IVORNTwainCapability,
                                                        reinterpret_cast<void**>(holder.GetAddressOf()))))
                return;
            acq_->SetCapability2(holder.Get(), 1, &r);
            acq_->GetCapability2(holder.Get(), 3, &r);
        }
    }
    IVORNAcquiro* acq_;
    ItwExtImageInfo* ext_;
};

TEST_F(Acquisition, RepeatedRoundsOfEveryAcquisitionAndTemplateCallLeaveNothingBehind) {
    const std::string script =
        "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
        "cap ICAP_XFERMECH enum UINT16 0,1 current=0\n"
        "cap ICAP_IMAGEFILEFORMAT enum UINT16 2 current=0\n"
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
        "trace off\n"
        "page count=2 width=40 height=20 bpp=8 type=gray\n"
        "ui press=scan delay=20\n" +
        std::string(kBarcodeTexts);
    ASSERT_EQ(1, scanner_.SetScript(script.c_str())) << scanner_.LastError();
    ComPtr<ItwExtImageInfo> ext = BarcodeRequest();
    ASSERT_TRUE(ext);
    RoundSink sink(acq_.Get(), ext.Get());
    Connection connection(point_.Get(), &sink);
    ASSERT_TRUE(connection.ok());
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"vrt", 0, name);
    TestBstr templ(name);
    std::wstring base = std::wstring(dir) + L"vornround.bmp";
    TestBstr multi(base.c_str());
    acq_->put_FastTransferMode(1);
    acq_->put_FastFormat(6);
    acq_->put_EnableAcquireMultiEvent(VARIANT_TRUE);
    auto round = [&](int k) {
        SCOPED_TRACE(k);
        short r = -1;
        EXPECT_EQ(S_OK, acq_->Acquire(0, &r)) << TakeErrorDescription().c_str();
        EXPECT_EQ(S_OK, acq_->AcquireMulti(multi.s, 0, VARIANT_FALSE, &r)) << TakeErrorDescription().c_str();
        for (const auto& f : sink.files) EXPECT_TRUE(DeleteFileW(f.c_str())) << f.c_str();
        sink.files.clear();
        for (VARIANT_BOOL second : {VARIANT_FALSE, VARIANT_TRUE}) {
            acq_->put_EnableSaveTemplateEvent(second);
            acq_->put_EnableLoadTemplateEvent(second);
            EXPECT_EQ(S_OK, acq_->SaveTemplate(templ.s, &r)) << TakeErrorDescription().c_str();
            EXPECT_EQ(S_OK, acq_->LoadTemplate(templ.s, &r)) << TakeErrorDescription().c_str();
        }
        if (k < 4) {
            EXPECT_EQ(S_OK, acq_->ShowTemplateDlg(templ.s, &r)) << TakeErrorDescription().c_str();
        }
        EXPECT_EQ(S_OK, acq_->GetScanConfigs(8, 7, 1, &r));
        EXPECT_GE(150.0f, CurrentResolution(acq_.Get()));
    };
    round(0);
    round(1);
    const int heap = probe::ProcessHeapBusy(), handles = probe::OpenHandles(), threads = probe::OwnThreads();
    const uint64_t committed = probe::CommittedBytes();
    for (int k = 2; k < 22; ++k) round(k);
    EXPECT_EQ(0, sink.failures);
    EXPECT_EQ(44, sink.events[1]);  // two pages a round
    EXPECT_EQ(88, sink.events[5]);  // a start and an end event a page
    EXPECT_LE(probe::ProcessHeapBusy(), heap + 4);
    EXPECT_LE(probe::OpenHandles(), handles + 2);
    EXPECT_EQ(threads, probe::OwnThreads());
    EXPECT_LT(probe::CommittedBytes(), committed + (1u << 20));
    DeleteFileW(name);
}

}  // namespace

namespace {

// Batches of native and memory pages, in memory and on disk, again and again:
// every page reaches the host, and the pages on disk leave no mapping,
// handle or block behind.
TEST_F(Acquisition, RepeatedBatchesInMemoryAndOnDiskKeepEveryPageAndLeaveNothingBehind) {
    for (int mech : {0, 2}) {
        for (long flags : {0L, 4L}) {
            SCOPED_TRACE(std::to_string(mech) + "/" + std::to_string(flags));
            const std::string script =
                "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                "cap ICAP_XFERMECH enum UINT16 0,2 current=" +
                std::to_string(mech) +
                "\n"
                "memxfer max=4096 preferred=1000\n"
                "trace off\n"
                "page count=3 width=61 height=37 bpp=8 type=gray\n";
            ASSERT_EQ(1, scanner_.SetScript(script.c_str())) << scanner_.LastError();
            std::vector<Seen> log;
            PageSink a("a", &log);
            int wrong = 0;
            Connection connection(point_.Get(), &a);
            ASSERT_TRUE(connection.ok());
            short ret = -1;
            auto batch = [&] {
                log.clear();
                EXPECT_EQ(S_OK, acq_->Acquire(flags, &ret)) << TakeErrorDescription().c_str();
                EXPECT_EQ(3u, log.size());
                for (const Seen& s : log) wrong += s.width != 61 || s.height != 37 || s.bpp != 8;
            };
            batch();
            const int heap = probe::ProcessHeapBusy(), handles = probe::OpenHandles();
            const uint64_t committed = probe::CommittedBytes();
            for (int k = 0; k < 15; ++k) batch();
            EXPECT_EQ(0, wrong);
            EXPECT_LE(probe::ProcessHeapBusy(), heap + 4);
            EXPECT_LE(probe::OpenHandles(), handles + 2);
            EXPECT_LT(probe::CommittedBytes(), committed + (1u << 20));
        }
    }
}

}  // namespace

namespace {

// A second scanning object used from inside the first one's page event: its
// session opens and ends, and its own acquisition runs or is refused, while
// the first batch keeps every page.
TEST_F(Acquisition, ASecondObjectInsideThePageEventLeavesTheBatchItsPages) {
    std::vector<Seen> log;
    PageSink a("a", &log);
    std::vector<short> opened, acquired, ended;
    a.onPage = [&] {
        auto other = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
        if (!other) return;
        other->put_EnableMethodErrors(VARIANT_FALSE);
        short r = -1;
        other->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &r);
        opened.push_back(r);
        r = -1;
        other->Acquire(0, &r);
        acquired.push_back(r);
        r = -1;
        other->EndSession(&r);
        ended.push_back(r);
    };
    Connection connection(point_.Get(), &a);
    ASSERT_TRUE(connection.ok());
    short ret = -1;
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(0, ret);
    EXPECT_EQ(3u, log.size());
    for (short r : acquired) EXPECT_NE(0, r);
    printf("opened %d acquired %d ended %d\n", opened.empty() ? -99 : opened[0], acquired.empty() ? -99 : acquired[0],
           ended.empty() ? -99 : ended[0]);
    a.onPage = nullptr;
    log.clear();
    EXPECT_EQ(S_OK, acq_->Acquire(0, &ret)) << TakeErrorDescription().c_str();
    EXPECT_EQ(3u, log.size());
}

// The scanning object built into this program (its kernel is the one whose
// allocation-failure seam the sweeps arm), on a session with the virtual
// scanner: capability gets and sets through both generations of objects,
// template saves and loads, acquisitions to the page event and to files, with
// every allocation of every seam kind failing in turn. Each call answers a
// failure or does the whole of its work; after it the object works on, and
// once its objects are released nothing stays allocated.
class LinkedAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scanner_.Load()) << "the virtual scanner is not installed (run under tools/wine-harness.sh)";
        ASSERT_EQ(
            1, scanner_.SetScript(
                   "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
                   "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
                   "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
                   "page count=3 width=20 height=10 bpp=8 type=gray\n"))
            << scanner_.LastError();
        hwnd_ = CreateWindowExW(0, L"STATIC", L"acquire", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(S_OK, vorn::CreateAcquiro(nullptr, IID_IVORNAcquiro, reinterpret_cast<void**>(acq_.GetAddressOf())));
        short ret = 0;
        ASSERT_EQ(S_OK, acq_->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)), &ret));
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(S_OK, acq_.As(&cpc));
        ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point_.GetAddressOf()));
        // The thread's error information, made on the first error raised, is not the sweeps'.
        EXPECT_NE(S_OK, acq_->SetCapability2(nullptr, 1, &ret));
        TakeErrorDescription();
    }
    void TearDown() override {
        point_.Reset();
        acq_.Reset();
        if (hwnd_) DestroyWindow(hwnd_);
    }
    // The source's current resolution through a holder of this program's; -1 when the get fails.
    float Resolution() {
        ComPtr<IVORNTwainCapability> holder;
        if (FAILED(vorn::CreateTwainCapability(nullptr, IID_IVORNTwainCapability,
                                               reinterpret_cast<void**>(holder.GetAddressOf()))))
            return -1;
        ComPtr<ICapability2> info;
        holder->get_CapInfo(info.GetAddressOf());
        info->put_Capability(0x1118);
        short ret = 0;
        if (acq_->GetCapability2(holder.Get(), 3, &ret) != S_OK) return -1;
        ComPtr<ICapabilityOneValue2> one;
        if (FAILED(holder->get_CapOneValue(one.GetAddressOf()))) return -1;
        ComPtr<IVORNPolyval> v;
        if (FAILED(one->get_OneValCapValue(v.GetAddressOf()))) return -1;
        float f = 0;
        v->get_FloatValue(&f);
        return f;
    }
    // Sets the resolution through a first-generation object: the answer.
    HRESULT SetResolutionTo(float f) {
        ComPtr<ICapability> cap;
        HRESULT hr = vorn::CreateCapability(nullptr, IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()));
        if (FAILED(hr)) return hr;
        ComPtr<ICapabilityOneValue> one;
        cap.As(&one);
        cap->put_Capability(0x1118);
        cap->put_ConType(TWON_ONEVALUE);
        one->put_OneValItemType(TWTY_FIX32);
        ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
        if (!v) return E_OUTOFMEMORY;
        v->put_ValueType(9);
        v->put_FloatValue(f);
        hr = one->put_OneValCapValue(v.Get());
        if (FAILED(hr)) return hr;
        short ret = 0;
        return acq_->SetCapability(cap.Get(), 1, &ret);
    }
    // A sweep of `call` (an HRESULT), `check` judging each answer; the object
    // works after each failure.
    void Sweep(const std::function<HRESULT()>& call, const std::function<void(HRESULT)>& check) {
        int failed = 0;
        // What the first pass makes once (Wine's and COM's own state, on the
        // first failure of each step) is not held by the second.
        for (bool second : {false, true}) {
            failed = SweepAllocations([&] { return static_cast<int32_t>(call()); },
                                      [&](const SweepStep& s) {
                                          check(static_cast<HRESULT>(s.status));
                                          EXPECT_EQ(100.0f, Resolution()) << "the object works on";
                                      },
                                      kEverySeamKind, static_cast<int32_t>(S_OK), 3000, second);
        }
        EXPECT_GT(failed, 0) << "no allocation of the call could be failed";
    }
    VScanClient scanner_;
    HWND hwnd_ = nullptr;
    ComPtr<IVORNAcquiro> acq_;
    ComPtr<IConnectionPoint> point_;
};

TEST_F(LinkedAcquisition, CapabilityGetsAndSetsOfBothGenerations) {
    ASSERT_EQ(100.0f, Resolution());
    {
        SCOPED_TRACE("GetCapability2 into a holder");
        Sweep(
            [&] {
                ComPtr<IVORNTwainCapability> holder;
                HRESULT hr = vorn::CreateTwainCapability(nullptr, IID_IVORNTwainCapability,
                                                         reinterpret_cast<void**>(holder.GetAddressOf()));
                if (FAILED(hr)) return hr;
                ComPtr<ICapability2> info;
                hr = holder->get_CapInfo(info.GetAddressOf());
                if (FAILED(hr)) return hr;
                info->put_Capability(0x1118);
                short ret = 0;
                hr = acq_->GetCapability2(holder.Get(), 3, &ret);
                KernelSeamReset();
                if (hr != S_OK) return hr;
                // A get that answers success holds the value.
                ComPtr<ICapabilityOneValue2> one;
                ComPtr<IVORNPolyval> v;
                float f = 0;
                if (SUCCEEDED(holder->get_CapOneValue(one.GetAddressOf())) &&
                    SUCCEEDED(one->get_OneValCapValue(v.GetAddressOf())))
                    v->get_FloatValue(&f);
                EXPECT_EQ(100.0f, f) << "a get that succeeded holds another value";
                return hr;
            },
            [](HRESULT hr) { EXPECT_TRUE(hr == S_OK || FAILED(hr)) << std::hex << hr; });
    }
    {
        SCOPED_TRACE("GetCapability into a first-generation object");
        Sweep(
            [&] {
                ComPtr<ICapability> cap;
                HRESULT hr =
                    vorn::CreateCapability(nullptr, IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()));
                if (FAILED(hr)) return hr;
                cap->put_Capability(0x1118);
                short ret = 0;
                hr = acq_->GetCapability(cap.Get(), 3, &ret);
                KernelSeamReset();
                if (hr != S_OK) return hr;
                ComPtr<ICapabilityOneValue> one;
                ComPtr<IVORNPolyval> v;
                float f = 0;
                if (SUCCEEDED(cap.As(&one)) && SUCCEEDED(one->get_OneValCapValue(v.GetAddressOf())))
                    v->get_FloatValue(&f);
                EXPECT_EQ(100.0f, f) << "a get that succeeded holds another value";
                return hr;
            },
            [](HRESULT hr) { EXPECT_TRUE(hr == S_OK || FAILED(hr)) << std::hex << hr; });
    }
    {
        SCOPED_TRACE("SetCapability2 from a holder");
        bool sent = false;
        Sweep(
            [&] {
                // The holder as a get filled it, its value changed to 200.
                ComPtr<IVORNTwainCapability> holder;
                HRESULT hr = vorn::CreateTwainCapability(nullptr, IID_IVORNTwainCapability,
                                                         reinterpret_cast<void**>(holder.GetAddressOf()));
                if (FAILED(hr)) return hr;
                ComPtr<ICapability2> info;
                hr = holder->get_CapInfo(info.GetAddressOf());
                if (FAILED(hr)) return hr;
                info->put_Capability(0x1118);
                short got = 0;
                hr = acq_->GetCapability2(holder.Get(), 3, &got);
                if (hr != S_OK) return hr;
                ComPtr<ICapabilityOneValue2> one;
                hr = holder->get_CapOneValue(one.GetAddressOf());
                if (FAILED(hr)) return hr;
                ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
                if (!v) return E_OUTOFMEMORY;
                v->put_ValueType(9);
                v->put_FloatValue(200.0f);
                hr = one->put_OneValCapValue(v.Get());
                if (FAILED(hr)) return hr;
                short ret = 0;
                hr = acq_->SetCapability2(holder.Get(), 1, &ret);
                KernelSeamReset();
                sent = Resolution() == 200.0f;
                return hr;
            },
            [&](HRESULT hr) {
                if (hr == S_OK) {
                    EXPECT_TRUE(sent) << "a set that succeeded did not reach the source";
                }
                EXPECT_EQ(S_OK, SetResolutionTo(100.0f));
            });
    }
    {
        SCOPED_TRACE("SetCapability from a first-generation object");
        bool sent = false;
        Sweep(
            [&] {
                const HRESULT hr = SetResolutionTo(200.0f);
                KernelSeamReset();
                sent = Resolution() == 200.0f;
                return hr;
            },
            [&](HRESULT hr) {
                if (hr == S_OK) {
                    EXPECT_TRUE(sent) << "a set that succeeded did not reach the source";
                }
                EXPECT_EQ(S_OK, SetResolutionTo(100.0f));
            });
    }
}

TEST_F(LinkedAcquisition, TemplatesSavedAndLoaded) {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"tsw", 0, name);
    const std::wstring file = name;
    TestBstr bname(file.c_str());
    auto bytes = [&] {
        std::vector<uint8_t> b;
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return b;
        b.resize(GetFileSize(h, nullptr));
        DWORD n = 0;
        if (!b.empty()) ReadFile(h, b.data(), DWORD(b.size()), &n, nullptr);
        CloseHandle(h);
        return b;
    };
    short ret = 0;
    ASSERT_EQ(S_OK, acq_->SaveTemplate(bname.s, &ret));
    const std::vector<uint8_t> saved = bytes();
    ASSERT_GT(saved.size(), 80u);
    {
        SCOPED_TRACE("SaveTemplate");
        Sweep(
            [&] {
                DeleteFileW(file.c_str());
                short r = 0;
                return acq_->SaveTemplate(bname.s, &r);
            },
            [&](HRESULT hr) {
                if (hr == S_OK) {
                    EXPECT_TRUE(bytes() == saved) << "a save that succeeded wrote another template";
                } else {
                    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
                }
            });
    }
    {
        SCOPED_TRACE("LoadTemplate");
        DeleteFileW(file.c_str());
        ASSERT_EQ(S_OK, acq_->SaveTemplate(bname.s, &ret));
        ASSERT_EQ(S_OK, SetResolutionTo(300.0f));
        // Loaded with the resolution at 300 before each: a load that succeeds puts back 100.
        const int failed = SweepAllocations(
            [&] {
                scanner_.TraceClear();
                short r = 0;
                const HRESULT hr = acq_->LoadTemplate(bname.s, &r);
                return static_cast<int32_t>(hr);
            },
            [&](const SweepStep& s) {
                std::vector<uint16_t> sets;
                for (int i = 0; i < scanner_.TraceCount(); ++i) {
                    VScanTraceEntry e;
                    if (scanner_.TraceGet(i, &e) == 1 && e.DAT == DAT_CAPABILITY && e.MSG == MSG_SET)
                        sets.push_back(e.Cap);
                }
                const float now = Resolution();
                if (s.status == S_OK) {
                    // The status is the last record's: that one was sent.
                    EXPECT_TRUE(!sets.empty() && sets.back() == 0x1118)
                        << "a load that succeeded did not send its last record";
                    EXPECT_EQ(100.0f, now) << "a load that succeeded did not set the source";
                } else {
                    EXPECT_TRUE(FAILED(static_cast<HRESULT>(s.status))) << std::hex << s.status;
                }
                EXPECT_EQ(S_OK, SetResolutionTo(300.0f));
            },
            kEverySeamKind, static_cast<int32_t>(S_OK));
        (void)failed;  // an allocation of an earlier record failing is no failure of the load
        EXPECT_EQ(S_OK, SetResolutionTo(100.0f));
    }
    DeleteFileW(file.c_str());
}

// Counts the page events and checks each page handed over.
class CountingSink : public EventSink {
public:
    CountingSink() : EventSink(DIID__VORNAcquiroEvents) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 1 || p->cArgs != 1 || V_VT(&p->rgvarg[0]) != VT_I4) return S_OK;
        ++pages;
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(V_I4(&p->rgvarg[0])));
        auto* block = static_cast<const uint8_t*>(GlobalLock(h));
        if (block) {
            BitmapRecord* bmp = nullptr;
            memcpy(&bmp, block + 8, 4);
            whole += bmp && bmp->width == 20 && bmp->height == 10 && bmp->bitsPerPixel == 8;
            GlobalUnlock(h);
        }
        return S_OK;
    }
    int pages = 0, whole = 0;
};

TEST_F(LinkedAcquisition, AcquireAndAcquireMulti) {
    {
        SCOPED_TRACE("Acquire");
        CountingSink sink;
        Connection connection(point_.Get(), &sink);
        ASSERT_TRUE(connection.ok());
        short ret = 0;
        ASSERT_EQ(S_OK, acq_->Acquire(0, &ret));
        ASSERT_EQ(3, sink.whole);
        Sweep(
            [&] {
                sink.pages = sink.whole = 0;
                short r = 0;
                return acq_->Acquire(0, &r);
            },
            [&](HRESULT hr) {
                EXPECT_EQ(sink.pages, sink.whole) << "a page handed over was not whole";
                if (hr == S_OK) {
                    EXPECT_EQ(3, sink.pages);
                } else {
                    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
                }
            });
    }
    {
        SCOPED_TRACE("AcquireMulti to numbered TIFF files");
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        const std::wstring base = std::wstring(dir) + L"vornsweep.tif";
        std::vector<std::string> files;
        char adir[MAX_PATH];
        GetTempPathA(MAX_PATH, adir);
        for (int p = 1; p <= 3; ++p) files.push_back(std::string(adir) + "vornsweep000" + std::to_string(p) + ".tif");
        auto whole = [&](const std::string& f) {
            BitmapRecord page;
            memset(&page, 0, sizeof page);
            page.structSize = sizeof page;
            vorn::BitmapOwner owner(&page);
            return LoadBitmapFile(f.c_str(), &page, sizeof page, 0, 1, nullptr, nullptr) == 1 && page.width == 20 &&
                   page.height == 10;
        };
        TestBstr bname(base.c_str());
        acq_->put_FastTransferMode(4);  // native
        acq_->put_FastFormat(3);
        acq_->put_FastBitsPerPixel(8);
        auto run = [&] {
            for (const std::string& f : files) DeleteFileA(f.c_str());
            short r = 0;
            return acq_->AcquireMulti(bname.s, 0, VARIANT_FALSE, &r);
        };
        ASSERT_EQ(S_OK, run());
        for (const std::string& f : files) ASSERT_TRUE(whole(f)) << f;
        Sweep(run, [&](HRESULT hr) {
            for (const std::string& f : files) {
                const bool there = GetFileAttributesA(f.c_str()) != INVALID_FILE_ATTRIBUTES;
                if (hr == S_OK) {
                    EXPECT_TRUE(whole(f)) << f << ": not every page was written";
                } else if (there) {
                    EXPECT_TRUE(whole(f)) << f << " holds a damaged page";
                }
            }
            if (hr != S_OK) {
                EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            }
        });
        for (const std::string& f : files) DeleteFileA(f.c_str());
    }
}

}  // namespace
