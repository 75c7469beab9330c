// Status codes reported as automation errors or as short results.
#include "support.h"

#include <gtest/gtest.h>

#include "automation/acquiro_private.h"

namespace {

const vorn::ErrorIdentity kAcquiro = {&CLSID_VORNAcquiro, &IID_IVORNAcquiro};

TEST(ErrorRaiser, NumberHresultTextAndSourceForEachKindOfCode) {
    struct {
        int32_t status;
        HRESULT hr;
        short number;
        const wchar_t* text;
    } cases[] = {
        {-13, static_cast<HRESULT>(0x800A0000u + 20013), 20013, L"VORN Error: Invalid parameter passed"},
        {0, static_cast<HRESULT>(0x800A0000u + 20000), 20000, L"VORN Error: General failure"},
        {-16, static_cast<HRESULT>(0x800A0000u + 20016), 20016, L"VORN Error: Feature not available"},
        {3, static_cast<HRESULT>(0x800A0000u + 19997), 19997, L"VORN Error: Internal Error 19997 - call VORN"},
        {-1346, static_cast<HRESULT>(0x800A0000u + 21346), 21346, L"VORN Error: Internal Error 21346 - call VORN"},
        {-587, static_cast<HRESULT>(0x800A0000u + 20587), 20587, L"VORN Error: Internal Error 20587 - call VORN"},
        {INT32_MIN, static_cast<HRESULT>(0x800A0000u + 20000), 20000,
         L"VORN Error: Internal Error -2147463648 - call VORN"},  // the number wraps in 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SetErrorInfo(0, nullptr);
        short number = 0;
        EXPECT_EQ(c.hr, vorn::ReportMethodError(c.status, &number, 1, kAcquiro));
        EXPECT_EQ(c.number, number);
        std::wstring source;
        GUID guid{};
        EXPECT_EQ(c.text, TakeErrorDescription(&source, &guid));
        EXPECT_EQ(L"VORNAcquiro.VORNAcquiro.140", source);
        EXPECT_EQ(IID_IVORNAcquiro, guid);
    }
}

TEST(ErrorRaiser, SuccessAndClearedSwitchLeaveNoErrorInformation) {
    for (int32_t enabled : {0, 1}) {
        SetErrorInfo(0, nullptr);
        short number = 99;
        EXPECT_EQ(S_OK, vorn::ReportMethodError(1, &number, enabled, kAcquiro));
        EXPECT_EQ(0, number);
        EXPECT_EQ(L"", TakeErrorDescription());
    }
    short number = 0;
    EXPECT_EQ(S_OK, vorn::ReportMethodError(-13, &number, 0, kAcquiro));
    EXPECT_EQ(20013, number);
    EXPECT_EQ(L"", TakeErrorDescription());
    EXPECT_EQ(S_OK, vorn::ReportMethodError(-13, nullptr, 0, kAcquiro));  // property: the failure is dropped
}

TEST(ErrorRaiser, ScanningObjectRaisesThroughItsMethodsAndProperties) {
    auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    short ret = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq->InitSession(0, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq->put_AcquireSourceName(nullptr));
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());

    acq->put_EnableMethodErrors(VARIANT_FALSE);
    EXPECT_EQ(S_OK, acq->InitSession(0, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(S_OK, acq->put_AcquireSourceName(nullptr));  // a failing put leaves no trace
    EXPECT_EQ(L"", TakeErrorDescription());

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, acq.As(&support));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IVORNAcquiro));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
}

TEST(ErrorRaiser, FailingMethodThroughIDispatchFillsTheException) {
    auto acq = Create<IDispatch>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = 0;
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO ex{};
    HRESULT hr = acq->Invoke(11, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &ex, nullptr);
    EXPECT_EQ(DISP_E_EXCEPTION, hr);
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), ex.scode);
    EXPECT_EQ(std::wstring(L"VORN Error: Invalid parameter passed"), ex.bstrDescription ? ex.bstrDescription : L"");
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrHelpFile);
}

}  // namespace
