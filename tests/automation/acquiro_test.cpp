// The scanning object: defaults, flags, arguments, sessions.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>

namespace {

// The number is added to the base 0x800A0000: 20013 is 0x4E2D, so the HRESULT is 0x800A4E2D. The
// top bit makes it a failure, and the low word is the same number that a method's short result
// receives.
const HRESULT kErr20013 = static_cast<HRESULT>(0x800A0000u + 20013);

class Acquiro : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies use acq_ without
    // checking it. Each test gets a new object, and no flag or session passes from one test to the
    // next.
    void SetUp() override {
        acq_ = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
        ASSERT_TRUE(acq_);
    }
    ComPtr<IVORNAcquiro> acq_;
};

TEST_F(Acquiro, DefaultsAfterCreation) {
    VARIANT_BOOL b = 0;
    acq_->get_EnableMethodErrors(&b);
    EXPECT_EQ(VARIANT_TRUE, b);
    long l = 0;
    acq_->get_FastTransferMode(&l);
    EXPECT_EQ(2, l);
    acq_->get_FastBitsPerPixel(&l);
    EXPECT_EQ(1, l);
    // These getters share one signature, so pointers to them fit in one list and each is called on
    // the same object.
    for (auto getter : {&IVORNAcquiro::get_EnableTwainEvent, &IVORNAcquiro::get_FastUsePreferredBufferSize,
                        &IVORNAcquiro::get_EnableFastConfigEvent, &IVORNAcquiro::get_StopFindFastConfig,
                        &IVORNAcquiro::get_EnableAcquireMultiEvent, &IVORNAcquiro::get_StopFeedPages,
                        &IVORNAcquiro::get_EnableLoadTemplateEvent, &IVORNAcquiro::get_EnableSaveTemplateEvent}) {
        // 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that wrote nothing
        // would fail the check below.
        b = 1;
        EXPECT_EQ(S_OK, (acq_.Get()->*getter)(&b));
        EXPECT_EQ(VARIANT_FALSE, b);
    }
    for (auto getter : {&IVORNAcquiro::get_FastFormat, &IVORNAcquiro::get_FastBufferSize}) {
        l = 5;
        (acq_.Get()->*getter)(&l);
        EXPECT_EQ(0, l);
    }
    short s = 5;
    for (auto getter : {&IVORNAcquiro::get_UserFastConfigsCount, &IVORNAcquiro::get_FastConfigsResultCount,
                        &IVORNAcquiro::get_ScanConfigCount}) {
        (acq_.Get()->*getter)(&s);
        EXPECT_EQ(0, s);
    }
}

TEST_F(Acquiro, FlagGettersAnswerTrueForAnyNonZeroValue) {
    // 5 and 2 are no proper VARIANT_BOOL values. The getters must turn them into exactly -1,
    // because a host may compare with VARIANT_TRUE instead of testing for non-zero.
    acq_->put_EnableMethodErrors(5);
    acq_->put_StopFeedPages(2);
    VARIANT_BOOL b = 0;
    acq_->get_EnableMethodErrors(&b);
    EXPECT_EQ(VARIANT_TRUE, b);
    acq_->get_StopFeedPages(&b);
    EXPECT_EQ(VARIANT_TRUE, b);
}

TEST_F(Acquiro, WithoutASessionEngineCallsRaise20013) {
    short ret = 0;
    EXPECT_EQ(kErr20013, acq_->EndSession(&ret));
    // The failure reaches the caller twice: as the HRESULT and as the plain number in the short
    // result.
    EXPECT_EQ(20013, ret);
    long count = 0;
    EXPECT_EQ(kErr20013, acq_->get_SourceCount(&count));
    EXPECT_EQ(kErr20013, acq_->get_CapsCount(&count));
    TestBstr name;
    EXPECT_EQ(kErr20013, acq_->get_SourceName(0, name.out()));
    // Starts as true, so that the check below proves IsAvailable writes its answer even when it
    // fails. Its error is 20000, not the 20013 of the calls above.
    VARIANT_BOOL avail = VARIANT_TRUE;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20000), acq_->IsAvailable(0, &avail));
    EXPECT_EQ(VARIANT_FALSE, avail);
}

// With EnableMethodErrors cleared a failing getter answers S_OK: what it hands
// back must then be defined, not whatever the host's variable held.
TEST_F(Acquiro, WithErrorsClearedAFailingNumberGetterAnswersZero) {
    ASSERT_EQ(S_OK, acq_->put_EnableMethodErrors(VARIANT_FALSE));
    const struct {
        const char* what;
        std::function<HRESULT(long*)> get;
    } getters[] = {
        {"SourceCount", [&](long* v) { return acq_->get_SourceCount(v); }},
        {"CapsCount", [&](long* v) { return acq_->get_CapsCount(v); }},
        {"Capability", [&](long* v) { return acq_->get_Capability(0, v); }},
        {"Capability of a negative index", [&](long* v) { return acq_->get_Capability(-1, v); }},
        {"MemBufSize", [&](long* v) { return acq_->get_MemBufSize(v); }},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.what);
        // A recognisable start value: with S_OK returned, a host would take a leftover 12345 for a
        // real count.
        long v = 12345;
        EXPECT_EQ(S_OK, g.get(&v));  // no session: the failure is dropped
        EXPECT_EQ(0, v);
    }
}

TEST_F(Acquiro, ExtendedImageInfoNeedsAnExtImageInfoObject) {
    short ret = 0;
    EXPECT_EQ(kErr20013, acq_->GetExtImageInfo(nullptr, &ret));
    // A live object of another class gets the same answer as the null pointer above.
    auto frame = Create<IDispatch>(CLSID_twFrame);
    EXPECT_EQ(kErr20013, acq_->GetExtImageInfo(frame.Get(), &ret));
}

TEST_F(Acquiro, AcquireMultiRefusesAnEmptyBaseName) {
    short ret = 0;
    TestBstr empty(L"");
    EXPECT_EQ(kErr20013, acq_->AcquireMulti(empty.s, 0, VARIANT_FALSE, &ret));
}

TEST_F(Acquiro, TemplatesAndTheSearchWithoutASessionRaise20013) {
    short ret = 0;
    TestBstr name(L"x.tpl");
    EXPECT_EQ(kErr20013, acq_->SaveTemplate(name.s, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
    EXPECT_EQ(kErr20013, acq_->LoadTemplate(name.s, &ret));
    EXPECT_EQ(kErr20013, acq_->ShowTemplateDlg(name.s, &ret));
    EXPECT_EQ(kErr20013, acq_->GetScanConfigs(1, 2, 1, &ret));
}

TEST_F(Acquiro, ConfigurationViewsOnUserResultAndBestRecords) {
    ASSERT_EQ(S_OK, acq_->put_UserFastConfigsCount(3));
    short n = 0;
    acq_->get_UserFastConfigsCount(&n);
    EXPECT_EQ(3, n);
    ComPtr<IVXFastConfig> user, again, past;
    // Indices start at 0, so a count of 3 admits 0 to 2, and 3 is refused.
    ASSERT_EQ(S_OK, acq_->get_UserFastConfigs(2, user.GetAddressOf()));
    EXPECT_EQ(kErr20013, acq_->get_UserFastConfigs(3, past.GetAddressOf()));
    EXPECT_EQ(S_OK, user->put_BufferSize(65536));
    EXPECT_EQ(S_OK, user->put_TransferMode(-2));
    // A second view of record 2 reads what was written through the first: a view refers to the
    // record and holds no copy of its own.
    ASSERT_EQ(S_OK, acq_->get_UserFastConfigs(2, again.GetAddressOf()));
    long size = 0;
    again->get_BufferSize(&size);
    EXPECT_EQ(65536, size);
    short mode = 0;
    again->get_TransferMode(&mode);
    EXPECT_EQ(-2, mode);

    ComPtr<IVXFastConfig> best;
    ASSERT_EQ(S_OK, acq_->get_BestFastConfig(best.GetAddressOf()));
    EXPECT_EQ(S_OK, best->put_BufferSize(9));  // read-only: accepted and ignored
    // size still holds 65536 from the earlier read, so the 0 below was written by this call and
    // shows that the 9 was not stored.
    best->get_BufferSize(&size);
    EXPECT_EQ(0, size);
    EXPECT_EQ(kErr20013, acq_->get_FastConfigsResult(0, past.GetAddressOf()));

    // Views of a replaced list, and of a released object, touch nothing.
    ASSERT_EQ(S_OK, acq_->put_UserFastConfigsCount(1));
    // S_FALSE is a success code: a host that tests only for failure does not notice that size was
    // left alone.
    EXPECT_EQ(S_FALSE, user->get_BufferSize(&size));
    EXPECT_EQ(S_FALSE, user->put_BufferSize(1));
    // best stays referenced after the object it came from is released; its reads must then answer
    // S_FALSE instead of reaching for the record.
    acq_.Reset();
    EXPECT_EQ(S_FALSE, best->get_BufferSize(&size));

    // A view created by class id belongs to no scanning object. It answers like a detached one and
    // leaves the caller's 77 in place.
    auto alone = Create<IVXFastConfig>(CLSID_VXFastConfig);
    short s = 77;
    EXPECT_EQ(S_FALSE, alone->get_BitsPerPixel(&s));
    EXPECT_EQ(77, s);
}

// A window of our own for sessions.
class Window {
public:
    Window() {
        // STATIC is a system window class, so nothing has to be registered, and without WS_VISIBLE
        // the window does not appear on screen.
        hwnd_ = CreateWindowExW(0, L"STATIC", L"automation test", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    }
    ~Window() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    // Window handles carry 32 significant bits, also in a 64-bit process, so the cast to long
    // loses nothing.
    long handle() const { return static_cast<long>(reinterpret_cast<uintptr_t>(hwnd_)); }

private:
    HWND hwnd_;
};

TEST_F(Acquiro, SecondInitSessionEndsTheFirstAndReleaseEndsTheLast) {
    Window w;
    short ret = 0;
    // The test needs a TWAIN manager on the machine. Without one it stops here and prints the
    // short result.
    ASSERT_EQ(S_OK, acq_->InitSession(w.handle(), &ret)) << "no TWAIN manager: " << ret;
    EXPECT_EQ(0, ret);
    EXPECT_EQ(S_OK, acq_->InitSession(w.handle(), &ret));
    EXPECT_EQ(S_OK, acq_->EndSession(&ret));
    EXPECT_EQ(kErr20013, acq_->EndSession(&ret));  // one session only was left open

    // Dropping an object with an open session must not keep the manager busy.
    for (int i = 0; i < 3; ++i) {
        // other goes out of scope at the end of each pass with its session still open. The next
        // InitSession succeeds only if that release closed the session.
        auto other = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
        ASSERT_EQ(S_OK, other->InitSession(w.handle(), &ret)) << i;
    }
    EXPECT_EQ(S_OK, acq_->InitSession(w.handle(), &ret));
    // Closed inside the body on purpose: w is destroyed when the body ends, before the fixture
    // lets go of acq_.
    EXPECT_EQ(S_OK, acq_->EndSession(&ret));
}

}  // namespace
