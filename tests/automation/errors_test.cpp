// Status codes reported as automation errors or as short results.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>
#include <set>

#include "automation/acquiro_private.h"

namespace {

// Checks how a failing status reaches a caller: as an HRESULT, as a short result, and as the
// thread's COM error information or an EXCEPINFO. The first tests hand ReportMethodError a status,
// an optional place for the short number, a switch and a pair of class and interface; later ones
// provoke failures in real objects, directly and through IDispatch. Error information is a single
// slot per thread, so several tests empty it with SetErrorInfo before a call and read it right
// after with TakeErrorDescription. The last two tests turn to Invoke and check how it answers when
// a property that takes no arguments is given one.
const vorn::ErrorIdentity kAcquiro = {&CLSID_VORNAcquiro, &IID_IVORNAcquiro};

// The reported number is 20000 minus the status, and the HRESULT is 0x800A0000 plus that number.
// Status -13 gives 20013 and 0x800A4E2D; a positive status such as 3 goes below the base, to
// 19997. Status 0 counts as a failure here, while 1 is the success value used in the next test.
TEST(ErrorRaiser, NumberHresultTextAndSourceForEachKindOfCode) {
    struct {
        int32_t status;
        HRESULT hr;
        // The short and the HRESULT hold just the low 16 bits of the number, while the text prints
        // it in full. For INT32_MIN the subtraction gives 2147503648, which is 0x80004E20: its low
        // half is 20000, and read as a signed 32-bit value it is the -2147463648 in the text.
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
        // Empties the slot, so that a description found after the call can only come from this row
        // and not from the one before.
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

// Success writes 0 over the caller's number whether the switch is on or off. A cleared switch
// silences the HRESULT and the error information but not the number, so a method's caller can
// still see 20013.
TEST(ErrorRaiser, SuccessAndClearedSwitchLeaveNoErrorInformation) {
    for (int32_t enabled : {0, 1}) {
        SetErrorInfo(0, nullptr);
        // A value that success has to overwrite; starting from 0 would not show whether anything
        // was written.
        short number = 99;
        EXPECT_EQ(S_OK, vorn::ReportMethodError(1, &number, enabled, kAcquiro));
        EXPECT_EQ(0, number);
        EXPECT_EQ(L"", TakeErrorDescription());
    }
    short number = 0;
    EXPECT_EQ(S_OK, vorn::ReportMethodError(-13, &number, 0, kAcquiro));
    EXPECT_EQ(20013, number);
    EXPECT_EQ(L"", TakeErrorDescription());
    // A property has no short result to fill, so the pointer may be null. With the switch off as
    // well, nothing tells the caller that the call failed.
    EXPECT_EQ(S_OK, vorn::ReportMethodError(-13, nullptr, 0, kAcquiro));  // property: the failure is dropped
}

// A class the registry has no ProgID for: the error information carries its
// text and interface, and no source.
TEST(ErrorRaiser, AClassWithoutARegisteredProgIdLeavesTheSourceUnset) {
    const CLSID unregistered = {0x5d0c8b31, 0x1f2e, 0x4a57, {0x9b, 0x41, 0x6e, 0x2a, 0x77, 0x10, 0xc3, 0x9e}};
    const vorn::ErrorIdentity who = {&unregistered, &IID_ICapability};
    SetErrorInfo(0, nullptr);
    short number = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), vorn::ReportMethodError(-13, &number, 1, who));
    // Filled beforehand so that the empty string expected below must have been put there by
    // reading the error information, not left over from construction.
    std::wstring source = L"unset";
    GUID guid{};
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription(&source, &guid));
    EXPECT_EQ(L"", source);
    EXPECT_EQ(IID_ICapability, guid);
}

// The handle values open in the process.
std::set<uintptr_t> OpenHandleValues() {
    std::set<uintptr_t> open;
    DWORD flags = 0;
    // Windows handle values are multiples of 4, so the probe steps by 4 and covers 4 to 65532.
    // GetHandleInformation fails for a value that is not open, which makes it a test that changes
    // nothing. Handles with larger values are not seen.
    for (uintptr_t h = 4; h < 4 * 16384; h += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) open.insert(h);
    return open;
}

// A class the registry does not know (a module used without registration)
// raises its errors without touching the process's handles: every handle
// open before stays open, and the thread still makes windows.
TEST(ErrorRaiser, AnUnregisteredClassLeavesTheProcesssHandlesAlone) {
    const CLSID unregistered = {0x5d0c8b31, 0x1f2e, 0x4a57, {0x9b, 0x41, 0x6e, 0x2a, 0x77, 0x10, 0xc3, 0x9e}};
    const vorn::ErrorIdentity who = {&unregistered, &IID_ICapability};
    short number = 0;
    // Raised before the first snapshot, so that handles opened by a first report, and kept, do not
    // count as changes made by the unregistered class.
    vorn::ReportMethodError(-13, &number, 1, vorn::ErrorIdentity{&CLSID_VORNAcquiro, &IID_IVORNAcquiro});
    const std::set<uintptr_t> before = OpenHandleValues();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), vorn::ReportMethodError(-13, &number, 1, who));
        EXPECT_EQ(20013, number);
        SetErrorInfo(0, nullptr);
    }
    const std::set<uintptr_t> after = OpenHandleValues();
    // Only handles missing from the second snapshot fail the test; new ones are allowed, since
    // libraries may open some of their own along the way.
    for (uintptr_t h : before) EXPECT_TRUE(after.count(h)) << "handle " << h << " was closed";
    // Making a window needs the thread's connection to its desktop, so this shows damage that a
    // list of handle values alone might not. The window has no WS_VISIBLE style and never appears
    // on screen.
    HWND window = CreateWindowExW(0, L"STATIC", L"after", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(window) << GetLastError();
    if (window) DestroyWindow(window);
}

// The same failure is provoked with the switch on and then off, on one object. The object follows
// its switch at each call, unlike the capability views tested further down, which keep the setting
// they were handed out with.
TEST(ErrorRaiser, ScanningObjectRaisesThroughItsMethodsAndProperties) {
    auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    short ret = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq->InitSession(0, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
    // A property put has no short result, so the HRESULT and the error information are all that
    // reports the null name.
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), acq->put_AcquireSourceName(nullptr));
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());

    acq->put_EnableMethodErrors(VARIANT_FALSE);
    EXPECT_EQ(S_OK, acq->InitSession(0, &ret));
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(S_OK, acq->put_AcquireSourceName(nullptr));  // a failing put leaves no trace
    // Nothing empties the slot by hand between the two halves, so this also requires that the
    // message taken above is gone.
    EXPECT_EQ(L"", TakeErrorDescription());

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, acq.As(&support));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IVORNAcquiro));
    // Automation clients ask this before they trust the error information after a failed call. The
    // object vouches for its own interface and not for plain IDispatch, whose failures travel in
    // the EXCEPINFO instead.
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
    // Through IDispatch the return value only says that an exception was raised; the code that a
    // direct call would return is in scode.
    EXPECT_EQ(DISP_E_EXCEPTION, hr);
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), ex.scode);
    EXPECT_EQ(std::wstring(L"VORN Error: Invalid parameter passed"), ex.bstrDescription ? ex.bstrDescription : L"");
    // The caller of Invoke owns the strings in the EXCEPINFO. SysFreeString accepts null, so
    // fields that were not filled need no test.
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrHelpFile);
}

// Every class that raises errors names its own class and interface, and a view
// keeps the switch its holder had when the view was handed out.
TEST(ErrorRaiser, EachClassNamesItselfAndItsInterfaceInTheErrorInformation) {
    const HRESULT k20013 = static_cast<HRESULT>(0x800A0000u + 20013);
    const HRESULT k20001 = static_cast<HRESULT>(0x800A0000u + 20001);
    const HRESULT k20000 = static_cast<HRESULT>(0x800A0000u + 20000);
    // A holder with a container of the kind, and the view of that kind on it.
    struct Kind {
        short conType;
        ComPtr<IVORNTwainCapability> holder;
        ComPtr<IDispatch> view;
    };
    // The holder's view of the kind, or null.
    auto viewOf = [](IVORNTwainCapability* holder, short conType) {
        ComPtr<IDispatch> view;
        // Each getter wants a pointer to its own interface type. All four derive from IDispatch,
        // so the address can be stored in one IDispatch pointer whichever getter runs. A getter
        // that hands out nothing leaves it null, which the callers test.
        void** out = reinterpret_cast<void**>(view.GetAddressOf());
        if (conType == TWON_ARRAY)
            holder->get_CapArray(reinterpret_cast<ICapabilityArray2**>(out));
        else if (conType == TWON_ENUMERATION)
            holder->get_CapEnum(reinterpret_cast<ICapabilityEnumeration2**>(out));
        else if (conType == TWON_ONEVALUE)
            holder->get_CapOneValue(reinterpret_cast<ICapabilityOneValue2**>(out));
        else
            holder->get_CapRange(reinterpret_cast<ICapabilityRange2**>(out));
        return view;
    };
    auto make = [&](short conType, Kind* k) {
        k->conType = conType;
        k->holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        // A failed ASSERT returns from the function it stands in, here the lambda, which therefore
        // must return void. The failure is recorded, but the test body goes on.
        ASSERT_TRUE(k->holder);
        ComPtr<ICapability2> info;
        ASSERT_EQ(S_OK, k->holder->get_CapInfo(info.GetAddressOf()));
        // Must come before the view is asked for: a holder without a container of the kind refuses
        // to hand out its view, as the "holder" row below shows with the fresh one.
        ASSERT_EQ(S_OK, info->put_ConType(conType));
        k->view = viewOf(k->holder.Get(), conType);
        ASSERT_TRUE(k->view);
    };
    Kind array, enumeration, one, range;
    make(TWON_ARRAY, &array);
    make(TWON_ENUMERATION, &enumeration);
    make(TWON_ONEVALUE, &one);
    make(TWON_RANGE, &range);
    // Never given a container, so asking it for an array view fails. Its Capability2 view is
    // available all the same.
    ComPtr<IVORNTwainCapability> fresh = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ASSERT_TRUE(fresh);
    ComPtr<ICapability2> freshInfo;
    ASSERT_EQ(S_OK, fresh->get_CapInfo(freshInfo.GetAddressOf()));
    ComPtr<ICapability> first = Create<ICapability>(CLSID_VORNAcquiroCapability);
    ASSERT_TRUE(first);
    ComPtr<ICapabilityRange> firstRange;
    // A second interface of the same object. Its failures are still reported under ICapability, as
    // the third row expects.
    ASSERT_EQ(S_OK, first.As(&firstRange));
    auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    // A range whose item type is a frame: no field of 4 bytes holds one.
    ComPtr<ICapabilityRange2> rangeView;
    ASSERT_EQ(S_OK, range.view.As(&rangeView));
    // The put itself succeeds; the failure comes later, when a field is read. The type is recorded
    // in the container, so a view made afterwards meets the same failure.
    ASSERT_EQ(S_OK, rangeView->put_RangeItemType(TWTY_FRAME));

    struct Case {
        const char* what;
        // The lambdas capture by reference and look up their view at each call. Replacing a Kind's
        // view, rangeView or freshInfo therefore makes the same rows run against the new view,
        // which the second pass below relies on.
        std::function<HRESULT()> call;
        HRESULT hr;
        const wchar_t* text;
        const wchar_t* source;
        const IID* iid;
    };
    const wchar_t* kInvalid = L"VORN Error: Invalid parameter passed";
    const Case cases[] = {
        {"scanning object",
         [&] {
             short r = 0;
             return acq->InitSession(0, &r);
         },
         k20013, kInvalid, L"VORNAcquiro.VORNAcquiro.140", &IID_IVORNAcquiro},
        {"first generation", [&] { return first->put_ConType(7); }, k20013, kInvalid,
         L"VORNAcquiroCapability.VORNAcquiroCapability.140", &IID_ICapability},
        {"first generation, range interface",
         [&] {
             short t = 0;
             return firstRange->get_RangeItemType(&t);
         },
         k20000, L"VORN Error: General failure", L"VORNAcquiroCapability.VORNAcquiroCapability.140", &IID_ICapability},
        {"holder",
         [&] {
             ComPtr<ICapabilityArray2> v;
             return fresh->get_CapArray(v.GetAddressOf());
         },
         k20001, L"VORN Error: Not enough memory available", L"VORNTwainCapability.VORNTwainCapability.140",
         &IID_IVORNTwainCapability},
        {"Capability2", [&] { return freshInfo->put_ConType(7); }, k20013, kInvalid,
         L"VORNTwnCapability2.VORNTwnCapability2.140", &IID_ICapability2},
        {"CapabilityArray2",
         [&] {
             ComPtr<ICapabilityArray2> v;
             array.view.As(&v);
             ComPtr<IVORNPolyval> out;
             return v->get_ArrayCapValue(0, out.GetAddressOf());  // no items
         },
         k20013, kInvalid, L"VORNTwnCapabilityArray2.VORNTwnCapabilityArray2.140", &IID_ICapabilityArray2},
        {"CapabilityEnumeration2",
         [&] {
             ComPtr<ICapabilityEnumeration2> v;
             enumeration.view.As(&v);
             // Item types run from 0 to 14, so 15 is the first one past the end. The refusal
             // leaves the container as it was, so the row can run again.
             return v->put_EnumItemType(15);
         },
         k20013, kInvalid, L"VORNTwnCapabilityEnum2.VORNTwnCapabilityEnum2.140", &IID_ICapabilityEnumeration2},
        {"CapabilityOneValue2",
         [&] {
             ComPtr<ICapabilityOneValue2> v;
             one.view.As(&v);
             return v->put_OneValItemType(15);
         },
         k20013, kInvalid, L"VORNTwnCapabilityOneValue2.VORNTwnCapabilityOneValue2.140", &IID_ICapabilityOneValue2},
        {"CapabilityRange2",
         [&] {
             ComPtr<IVORNPolyval> out;
             return rangeView->get_RangeCurrentValue(out.GetAddressOf());
         },
         k20013, kInvalid, L"VORNTwnCapabilityRange2.VORNTwnCapabilityRange2.140", &IID_ICapabilityRange2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.hr, c.call());
        std::wstring source;
        GUID guid{};
        EXPECT_EQ(c.text, TakeErrorDescription(&source, &guid));
        EXPECT_EQ(c.source, source);
        EXPECT_EQ(*c.iid, guid);
    }

    // Views handed out before the holder's switch was cleared keep raising;
    // views handed out after it fail quietly.
    for (Kind* k : {&array, &enumeration, &one, &range})
        ASSERT_EQ(S_OK, k->holder->put_EnableMethodErrors(VARIANT_FALSE));
    // Quiets the holder's own methods at once, while freshInfo, handed out earlier, still raises.
    ASSERT_EQ(S_OK, fresh->put_EnableMethodErrors(VARIANT_FALSE));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "views made after" : "views made before");
        if (pass) {
            for (Kind* k : {&array, &enumeration, &one, &range}) {
                k->view = viewOf(k->holder.Get(), k->conType);
                ASSERT_TRUE(k->view);
            }
            // rangeView is a separate pointer to the old view, so replacing range.view does not
            // update it; without this line the range row would still raise in the second pass.
            ASSERT_EQ(S_OK, range.view.As(&rangeView));
            ASSERT_EQ(S_OK, fresh->get_CapInfo(freshInfo.ReleaseAndGetAddressOf()));
        }
        // Starts at the Capability2 row. Rows 0 to 2 belong to objects whose switch was not
        // cleared, and row 3 calls the holder itself, which is quiet in both passes. A row added
        // above these must move this index.
        for (size_t i = 4; i < sizeof cases / sizeof cases[0]; ++i) {
            SCOPED_TRACE(cases[i].what);
            SetErrorInfo(0, nullptr);
            EXPECT_EQ(pass ? S_OK : cases[i].hr, cases[i].call());
            EXPECT_EQ(pass ? L"" : cases[i].text, TakeErrorDescription());
        }
    }
    ComPtr<ICapabilityArray2> none;
    EXPECT_EQ(S_OK, fresh->get_CapArray(none.GetAddressOf()));  // the holder's own failure, quiet now
    // With errors off, S_OK does not promise a view, so a caller has to test the pointer.
    EXPECT_FALSE(none);
}

// Arguments given to a property that takes none go to the default member of
// the object it answers (the type information's rule, as a script writes
// "value.ObjectValue(0)"); with no object to take them the call is refused
// as the platform refuses it for a number, and the host goes on.
TEST(DispatchAnswers, ArgumentsForAPropertyThatAnswersNoObjectAreRefused) {
    ComPtr<IVORNPolyval> empty = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNPolyval> nothing = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNPolyval> number = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNPolyval> framed = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNTwainCapability> quiet = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ComPtr<IDispatch> frame = Create<IDispatch>(CLSID_twFrame);
    ASSERT_TRUE(empty && nothing && number && framed && quiet && frame);
    // Nothing is an object value that holds no object, as opposed to the value above that was
    // never given anything.
    ASSERT_EQ(S_OK, nothing->put_ObjectValue(nullptr));
    ASSERT_EQ(S_OK, number->put_LongValue(7));
    ASSERT_EQ(S_OK, framed->put_ObjectValue(frame.Get()));
    ASSERT_EQ(S_OK, quiet->put_EnableMethodErrors(VARIANT_FALSE));  // CapArray answers S_OK and no view
    const struct {
        const char* what;
        IUnknown* object;
        DISPID id;
        // The two codes tell who refused. DISP_E_NOTACOLLECTION means there was no object to pass
        // the argument to; DISP_E_MEMBERNOTFOUND means the argument did reach the frame, which has
        // no default member.
        HRESULT hr;
    } cases[] = {
        {"ObjectValue of an empty value", empty.Get(), 9, DISP_E_NOTACOLLECTION},
        {"ObjectValue of Nothing", nothing.Get(), 9, DISP_E_NOTACOLLECTION},
        {"Value of Nothing", nothing.Get(), DISPID_VALUE, DISP_E_NOTACOLLECTION},
        {"Value of a number", number.Get(), DISPID_VALUE, DISP_E_NOTACOLLECTION},
        {"CapArray of a holder without a view, errors off", quiet.Get(), 2, DISP_E_NOTACOLLECTION},
        // An object: its default member is asked, and a frame has none.
        {"ObjectValue of a frame", framed.Get(), 9, DISP_E_MEMBERNOTFOUND},
        {"Value of a frame", framed.Get(), DISPID_VALUE, DISP_E_MEMBERNOTFOUND},
    };
    for (const auto& c : cases) {
        // Script engines often send both flags, because "x.y(0)" reads the same for a method and
        // for a property with an argument. The answer must not depend on which form is used.
        for (WORD flags : {WORD(DISPATCH_PROPERTYGET), WORD(DISPATCH_METHOD | DISPATCH_PROPERTYGET)}) {
            SCOPED_TRACE(testing::Message() << c.what << ", flags " << flags);
            ComPtr<IDispatch> d;
            ASSERT_EQ(S_OK, c.object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.GetAddressOf())));
            VARIANTARG arg;
            VariantInit(&arg);
            V_VT(&arg) = VT_I4;
            V_I4(&arg) = 0;
            DISPPARAMS params = {&arg, nullptr, 1, 0};
            VARIANT result;
            VariantInit(&result);
            EXCEPINFO ex{};
            UINT argErr = 0;
            EXPECT_EQ(c.hr, d->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &ex, &argErr));
            // A refused call leaves the result empty, so the property's own value, such as the
            // number 7, is not passed off as the answer to the call with an argument.
            EXPECT_EQ(VT_EMPTY, V_VT(&result));
            VariantClear(&result);
        }
    }
    // Without arguments the same properties answer as before.
    ComPtr<IDispatch> d;
    ASSERT_EQ(S_OK, empty.As(&d));
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(S_OK,
              d->Invoke(9, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
    EXPECT_EQ(VT_DISPATCH, V_VT(&result));
    // An empty value still answers S_OK with a VT_DISPATCH result whose pointer is null. The type
    // alone therefore does not show that there is an object to forward arguments to.
    EXPECT_EQ(nullptr, V_DISPATCH(&result));
    VariantClear(&result);
}

// A value whose object leads back to itself, at once or through another value,
// passes arguments on without end: the call is refused instead of running out
// of stack ("value(0)" on a value that holds itself).
TEST(DispatchAnswers, ArgumentsGoingRoundACycleOfDefaultMembersAreRefused) {
    ComPtr<IVORNPolyval> self = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNPolyval> a = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ComPtr<IVORNPolyval> b = Create<IVORNPolyval>(CLSID_VORNPolyval);
    ASSERT_TRUE(self && a && b);
    ComPtr<IDispatch> selfD, aD, bD;
    ASSERT_EQ(S_OK, self.As(&selfD));
    ASSERT_EQ(S_OK, a.As(&aD));
    ASSERT_EQ(S_OK, b.As(&bD));
    // The value now holds a counted reference to itself; the next two lines build the same loop
    // across two values.
    ASSERT_EQ(S_OK, self->put_ObjectValue(selfD.Get()));
    ASSERT_EQ(S_OK, a->put_ObjectValue(bD.Get()));
    ASSERT_EQ(S_OK, b->put_ObjectValue(aD.Get()));
    for (IDispatch* d : {selfD.Get(), aD.Get()}) {
        // Both ways into the loop are tried: the default member, and ObjectValue by its number.
        for (DISPID id : {DISPID(DISPID_VALUE), DISPID(9)}) {
            SCOPED_TRACE(testing::Message() << (d == selfD.Get() ? "itself" : "two values") << ", dispid " << id);
            VARIANTARG arg;
            VariantInit(&arg);
            V_VT(&arg) = VT_I4;
            V_I4(&arg) = 0;
            DISPPARAMS params = {&arg, nullptr, 1, 0};
            VARIANT result;
            VariantInit(&result);
            // The same answer as for a property with no object at all, so a caller sees one kind
            // of refusal for both.
            EXPECT_EQ(DISP_E_NOTACOLLECTION,
                      d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                                &result, nullptr, nullptr));
            EXPECT_EQ(VT_EMPTY, V_VT(&result));
        }
    }
    // The values let go of each other.
    self->put_LongValue(0);
    a->put_LongValue(0);
    b->put_LongValue(0);
}

}  // namespace
