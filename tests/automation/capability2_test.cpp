// The capability holder and its views.
#include "support.h"

#include <gtest/gtest.h>

#include "automation/acquiro_private.h"
#include "kernel/kernel_seam.h"

namespace {

const HRESULT kErr20001 = static_cast<HRESULT>(0x800A0000u + 20001);
const HRESULT kErr20013 = static_cast<HRESULT>(0x800A0000u + 20013);

ComPtr<IVORNPolyval> Value(long code, long v) {
    ComPtr<IVORNPolyval> p = vorn::CreatePolyval();
    p->put_ValueType(code);
    if (code == 9)
        p->put_FloatValue(static_cast<float>(v));
    else
        p->put_LongValue(v);
    return p;
}

class Holder : public ::testing::Test {
protected:
    void SetUp() override {
        holder_ = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
        ASSERT_TRUE(holder_);
        ASSERT_EQ(S_OK, holder_->get_CapInfo(info_.GetAddressOf()));
    }
    TW_CAPABILITY* Record() {
        long a = 0;
        holder_->get_TwCap(&a);
        return reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(a));
    }
    ComPtr<IVORNTwainCapability> holder_;
    ComPtr<ICapability2> info_;
};

// A value whose object changes the holder while it is read (a script object's
// default property) goes into no container but the one it was converted for:
// when the item type changed under it, the put is refused.
TEST_F(Holder, AValueWhoseReadingChangesTheHolderIsNotWrittenIntoTheOldContainer) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ARRAY));
    ComPtr<ICapabilityArray2> array;
    ASSERT_EQ(S_OK, holder_->get_CapArray(array.GetAddressOf()));
    const struct {
        const char* what;
        short newType;  // the type the read sets, or -1 for none
        HRESULT put;
    } rows[] = {
        {"the read changes nothing", -1, S_OK},
        {"the read makes it a list of texts", TWTY_STR255, kErr20013},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(S_OK, array->put_ArrayItemType(TWTY_INT32));
        ASSERT_EQ(S_OK, array->put_ArrayNumOfItems(2));
        DefaultValueObject object(5);
        if (r.newType >= 0) object.onRead = [&] { array->put_ArrayItemType(r.newType); };
        ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
        value->put_ValueType(5);
        ASSERT_EQ(S_OK, value->put_ObjectValue(&object));
        EXPECT_EQ(r.put, array->put_ArrayCapValue(1, value.Get()));
        object.onRead = nullptr;
        value->put_LongValue(0);  // lets go of the object
        ComPtr<IVORNPolyval> got;
        ASSERT_EQ(S_OK, array->get_ArrayCapValue(1, got.GetAddressOf()));
        TestBstr text;
        got->get_StringValue(text.out());
        EXPECT_EQ(r.newType >= 0 ? L"" : L"5", text.str());
    }
}

TEST_F(Holder, FreshHolderHasNoContainerViews) {
    short t = 5;
    info_->get_ConType(&t);
    EXPECT_EQ(0, t);
    ComPtr<ICapabilityArray2> array;
    EXPECT_EQ(kErr20001, holder_->get_CapArray(array.GetAddressOf()));
    EXPECT_EQ(L"VORN Error: Not enough memory available", TakeErrorDescription());
    EXPECT_EQ(kErr20013, info_->put_ConType(7));
    info_->get_ConType(&t);
    EXPECT_EQ(7, t);
}

// ConType through the holder's Capability2 view: -1 and 255 drop the
// container, 3 to 6 give a new zero one of the kind (only that kind's view is
// handed out), and a refused type is kept while the container stays.
TEST_F(Holder, ConTypePutDropsOrMakesTheHoldersContainer) {
    using ViewGet = std::function<HRESULT()>;
    ComPtr<IDispatch> out;
    const ViewGet views[4] = {
        [&] { return holder_->get_CapArray(reinterpret_cast<ICapabilityArray2**>(out.ReleaseAndGetAddressOf())); },
        [&] { return holder_->get_CapEnum(reinterpret_cast<ICapabilityEnumeration2**>(out.ReleaseAndGetAddressOf())); },
        [&] {
            return holder_->get_CapOneValue(reinterpret_cast<ICapabilityOneValue2**>(out.ReleaseAndGetAddressOf()));
        },
        [&] { return holder_->get_CapRange(reinterpret_cast<ICapabilityRange2**>(out.ReleaseAndGetAddressOf())); },
    };
    const SIZE_T sizes[4] = {7, 15, 6, 22};
    for (short kind = TWON_ARRAY; kind <= TWON_RANGE; ++kind) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(S_OK, info_->put_ConType(kind));
        ASSERT_TRUE(Record()->hContainer);
        EXPECT_EQ(sizes[kind - TWON_ARRAY], GlobalSize(Record()->hContainer));
        for (short other = TWON_ARRAY; other <= TWON_RANGE; ++other)
            EXPECT_EQ(other == kind ? S_OK : kErr20001, views[other - TWON_ARRAY]()) << other;
    }
    ComPtr<ICapabilityRange2> range;
    ASSERT_EQ(S_OK, holder_->get_CapRange(range.GetAddressOf()));
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, range->get_RangeStepSize(v.GetAddressOf()));
    long code = 0, x = -1;
    v->get_ValueType(&code);
    v->get_LongValue(&x);
    EXPECT_EQ(1, code);
    EXPECT_EQ(0, x);

    const HANDLE kept = Record()->hContainer;
    EXPECT_EQ(kErr20013, info_->put_ConType(8));
    short t = 0;
    info_->get_ConType(&t);
    EXPECT_EQ(8, t);
    EXPECT_EQ(kept, Record()->hContainer);
    for (short dropped : {-1, 255}) {
        SCOPED_TRACE(dropped);
        ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
        EXPECT_EQ(S_OK, info_->put_ConType(dropped));
        info_->get_ConType(&t);
        EXPECT_EQ(dropped, t);
        EXPECT_EQ(nullptr, Record()->hContainer);
    }
}

TEST_F(Holder, OneValueTypeIsRecordedUntilTheNextValuePut) {
    info_->put_Capability(0x0101);
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
    ComPtr<ICapabilityArray2> array;
    EXPECT_EQ(kErr20001, holder_->get_CapArray(array.GetAddressOf()));
    EXPECT_EQ(kErr20013, one->put_OneValItemType(15));
    ASSERT_EQ(S_OK, one->put_OneValItemType(TWTY_UINT16));
    short t = -1;
    one->get_OneValItemType(&t);
    EXPECT_EQ(TWTY_INT8, t);                                      // still the container's
    ASSERT_EQ(S_OK, one->put_OneValCapValue(Value(1, 2).Get()));  // converted as the container's INT8
    one->get_OneValItemType(&t);
    EXPECT_EQ(TWTY_UINT16, t);
    ComPtr<IVORNPolyval> got;
    ASSERT_EQ(S_OK, one->get_OneValCapValue(got.GetAddressOf()));
    long code = 0, v = 0;
    got->get_ValueType(&code);
    got->get_LongValue(&v);
    EXPECT_EQ(4, code);
    EXPECT_EQ(2, v);
    EXPECT_EQ(0x0101, Record()->Cap);
}

// A text value whose EmptyFlag is set converts to nothing: the one value is
// rebuilt with an empty item, for every text type it is rebuilt with.
TEST_F(Holder, AnEmptyTextRebuildsTheOneValueWithAnEmptyItem) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
    ComPtr<IVORNPolyval> text = vorn::CreatePolyval();
    text->put_ValueType(12);
    TestBstr abc(L"abc");
    text->put_StringValue(abc.s);
    ComPtr<IVORNPolyval> empty = vorn::CreatePolyval();
    empty->put_ValueType(12);  // no value: EmptyFlag set
    ASSERT_EQ(S_OK, one->put_OneValItemType(TWTY_STR32));
    ASSERT_EQ(S_OK, one->put_OneValCapValue(Value(1, 0).Get()));  // the INT8 container becomes a text
    for (short type : {TWTY_STR32, TWTY_STR255, TWTY_STR1024, TWTY_UNI512}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(S_OK, one->put_OneValItemType(type));
        ASSERT_EQ(S_OK, one->put_OneValCapValue(text.Get()));  // converted with the old type, rebuilt as `type`
        ASSERT_EQ(S_OK, one->put_OneValCapValue(text.Get()));
        ASSERT_EQ(S_OK, one->put_OneValCapValue(empty.Get()));
        HGLOBAL h = Record()->hContainer;
        const auto* bytes = static_cast<const uint8_t*>(GlobalLock(h));
        ASSERT_TRUE(bytes);
        const uint32_t size = TwainItemSize(static_cast<uint32_t>(type));
        EXPECT_GE(GlobalSize(h), 2u + size);
        EXPECT_EQ(type, bytes[0] | bytes[1] << 8);
        size_t nonZero = 0;
        for (uint32_t i = 0; i < size; ++i) nonZero += bytes[2 + i] != 0;
        GlobalUnlock(h);
        EXPECT_EQ(0u, nonZero);
    }
}

TEST_F(Holder, EnumerationRebuildsKeepIndicesAndCheckItemIndex) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ENUMERATION));
    ComPtr<ICapabilityEnumeration2> e;
    ASSERT_EQ(S_OK, holder_->get_CapEnum(e.GetAddressOf()));
    ASSERT_EQ(S_OK, e->put_EnumItemType(TWTY_INT32));
    ASSERT_EQ(S_OK, e->put_EnumCurrentIndex(7));  // stored with no test
    ASSERT_EQ(S_OK, e->put_EnumNumOfItems(3));
    long n = 0, cur = 0;
    e->get_EnumNumOfItems(&n);
    e->get_EnumCurrentIndex(&cur);
    EXPECT_EQ(3, n);
    EXPECT_EQ(7, cur);
    EXPECT_EQ(S_OK, e->put_EnumCapValue(2, Value(5, -9).Get()));
    EXPECT_EQ(kErr20013, e->put_EnumCapValue(3, Value(5, 1).Get()));
    ComPtr<IVORNPolyval> got;
    ASSERT_EQ(S_OK, e->get_EnumCapValue(2, got.GetAddressOf()));
    long v = 0;
    got->get_LongValue(&v);
    EXPECT_EQ(-9, v);
}

// As in the first generation: an item type outside 0 to 14, negative ones too,
// is refused, and the list keeps its type and its items.
TEST_F(Holder, ListItemTypesOutsideTheTypesAreRefusedAndKeepTheItems) {
    for (short type : {-1, -5, 15}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(S_OK, info_->put_ConType(TWON_ENUMERATION));
        ComPtr<ICapabilityEnumeration2> e;
        ASSERT_EQ(S_OK, holder_->get_CapEnum(e.GetAddressOf()));
        ASSERT_EQ(S_OK, e->put_EnumItemType(TWTY_INT32));
        ASSERT_EQ(S_OK, e->put_EnumNumOfItems(1));
        ASSERT_EQ(S_OK, e->put_EnumCapValue(0, Value(5, 43).Get()));
        EXPECT_EQ(kErr20013, e->put_EnumItemType(type));
        short t = -1;
        e->get_EnumItemType(&t);
        EXPECT_EQ(TWTY_INT32, t);
        ComPtr<IVORNPolyval> v;
        ASSERT_EQ(S_OK, e->get_EnumCapValue(0, v.GetAddressOf()));
        long x = 0;
        v->get_LongValue(&x);
        EXPECT_EQ(43, x);

        ASSERT_EQ(S_OK, info_->put_ConType(TWON_ARRAY));
        ComPtr<ICapabilityArray2> a;
        ASSERT_EQ(S_OK, holder_->get_CapArray(a.GetAddressOf()));
        ASSERT_EQ(S_OK, a->put_ArrayItemType(TWTY_INT32));
        ASSERT_EQ(S_OK, a->put_ArrayNumOfItems(1));
        ASSERT_EQ(S_OK, a->put_ArrayCapValue(0, Value(5, 42).Get()));
        EXPECT_EQ(kErr20013, a->put_ArrayItemType(type));
        a->get_ArrayItemType(&t);
        EXPECT_EQ(TWTY_INT32, t);
        ASSERT_EQ(S_OK, a->get_ArrayCapValue(0, v.ReleaseAndGetAddressOf()));
        v->get_LongValue(&x);
        EXPECT_EQ(42, x);
    }
}

namespace {

// A property put through IDispatch, as a script makes it: the value, then the
// index when the property has one. Answers the HRESULT and the exception's
// code, description and source.
struct PutAnswer {
    HRESULT hr = S_OK;
    SCODE code = 0;
    std::wstring description, source;
};
PutAnswer PutThroughDispatch(IDispatch* view, VARIANT value, const VARIANT* index) {
    VARIANT args[2] = {value, index ? *index : value};  // in reverse order
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{args, &named, index ? 2u : 1u, 1};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    PutAnswer a;
    a.hr = view->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr);
    a.code = excep.scode;
    if (excep.bstrDescription) a.description = excep.bstrDescription;
    if (excep.bstrSource) a.source = excep.bstrSource;
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
    return a;
}

}  // namespace

// A value that is not a Polyval object (here another capability object) is an
// invalid parameter, raised like every other failure of the views; quietly
// with EnableMethodErrors off.
TEST_F(Holder, AValueThatIsNotAPolyvalObjectRaisesInvalidParameter) {
    ComPtr<IDispatch> other;
    ASSERT_EQ(S_OK, holder_.As(&other));
    VARIANT value, index;
    V_VT(&value) = VT_DISPATCH;
    V_DISPATCH(&value) = other.Get();
    V_VT(&index) = VT_I4;
    V_I4(&index) = 0;

    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ENUMERATION));
    ComPtr<ICapabilityEnumeration2> e;
    ASSERT_EQ(S_OK, holder_->get_CapEnum(e.GetAddressOf()));
    ASSERT_EQ(S_OK, e->put_EnumItemType(TWTY_INT32));
    ASSERT_EQ(S_OK, e->put_EnumNumOfItems(2));
    ComPtr<IDispatch> enumView;
    ASSERT_EQ(S_OK, e.As(&enumView));
    PutAnswer a = PutThroughDispatch(enumView.Get(), value, &index);  // EnumCapValue(0)
    EXPECT_EQ(DISP_E_EXCEPTION, a.hr);
    EXPECT_EQ(kErr20013, a.code);
    EXPECT_EQ(L"VORN Error: Invalid parameter passed", a.description);
    EXPECT_EQ(L"VORNTwnCapabilityEnum2.VORNTwnCapabilityEnum2.140", a.source);

    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
    ComPtr<IDispatch> oneView;
    ASSERT_EQ(S_OK, one.As(&oneView));
    a = PutThroughDispatch(oneView.Get(), value, nullptr);  // OneValCapValue
    EXPECT_EQ(DISP_E_EXCEPTION, a.hr);
    EXPECT_EQ(kErr20013, a.code);

    ASSERT_EQ(S_OK, holder_->put_EnableMethodErrors(VARIANT_FALSE));
    ComPtr<ICapabilityOneValue2> quiet;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(quiet.GetAddressOf()));
    ComPtr<IDispatch> quietView;
    ASSERT_EQ(S_OK, quiet.As(&quietView));
    EXPECT_EQ(S_OK, PutThroughDispatch(quietView.Get(), value, nullptr).hr);
}

TEST_F(Holder, ViewsOfAReplacedContainerOrAReleasedHolderStaySafe) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ARRAY));
    ComPtr<ICapabilityArray2> a, b;
    ASSERT_EQ(S_OK, holder_->get_CapArray(a.GetAddressOf()));
    ASSERT_EQ(S_OK, holder_->get_CapArray(b.GetAddressOf()));
    EXPECT_NE(a.Get(), b.Get());
    ASSERT_EQ(S_OK, a->put_ArrayItemType(TWTY_UINT16));  // a rebuilds: b now shows a freed container
    long n = 0;
    EXPECT_EQ(S_OK, a->get_ArrayNumOfItems(&n));
    EXPECT_EQ(kErr20001, b->get_ArrayNumOfItems(&n));
    info_.Reset();
    holder_.Reset();  // the view keeps its holder alive
    EXPECT_EQ(S_OK, a->put_ArrayNumOfItems(2));
    EXPECT_EQ(S_OK, a->put_ArrayCapValue(1, Value(4, 65535).Get()));
}

TEST_F(Holder, AnIndexPastTheBlockDoesNotWrapToAnEarlierItem) {
    // An array that claims far more UNI512 items than its block holds: item
    // 0x400000 would lie 2^32 bytes in, which wraps to item 0 in 32 bits.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 6 + 1024);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    const uint16_t type = TWTY_UNI512;
    const uint32_t count = 0x00400001;
    memcpy(p, &type, 2);
    memcpy(p + 2, &count, 4);
    memcpy(p + 6, L"first", 12);
    GlobalUnlock(h);
    TW_CAPABILITY rec{0x1118, TWON_ARRAY, h};
    ASSERT_EQ(S_OK, holder_->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&rec))));
    ComPtr<ICapabilityArray2> array;
    ASSERT_EQ(S_OK, holder_->get_CapArray(array.GetAddressOf()));
    ComPtr<IVORNPolyval> got;
    ASSERT_EQ(S_OK, array->get_ArrayCapValue(0, got.GetAddressOf()));
    EXPECT_EQ(kErr20013, array->get_ArrayCapValue(0x400000, got.ReleaseAndGetAddressOf()));
    ComPtr<IVORNPolyval> text = vorn::CreatePolyval();
    text->put_ValueType(12);
    TestBstr other(L"other");
    text->put_StringValue(other.s);
    EXPECT_EQ(kErr20013, array->put_ArrayCapValue(0x400000, text.Get()));
    ASSERT_EQ(S_OK, array->get_ArrayCapValue(0, got.ReleaseAndGetAddressOf()));
    TestBstr first;
    got->get_StringValue(first.out());
    EXPECT_EQ(L"first", first.str());  // item 0 untouched
}

// A record whose container is shorter than its kind's header: every header
// field the block does not hold is refused (-1, as a container that cannot be
// read), and those it holds work.
TEST_F(Holder, AListHeaderPastItsBlockIsRefusedNotReportedAsRead) {
    struct Case {
        uint16_t conType;
        SIZE_T bytes;
        bool type, count, current, deflt;
    } cases[] = {
        {TWON_ENUMERATION, 1, false, false, false, false}, {TWON_ENUMERATION, 4, true, false, false, false},
        {TWON_ENUMERATION, 6, true, true, false, false},   {TWON_ENUMERATION, 12, true, true, true, false},
        {TWON_ENUMERATION, 14, true, true, true, true},    {TWON_ARRAY, 1, false, false, false, false},
        {TWON_ARRAY, 4, true, false, false, false},        {TWON_ARRAY, 6, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ConType " << c.conType << ", " << c.bytes << " bytes");
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, c.bytes);
        ASSERT_TRUE(h);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        memset(p, 0, c.bytes);
        if (c.bytes >= 2) p[0] = TWTY_UINT16;
        GlobalUnlock(h);
        TW_CAPABILITY rec{0x1118, c.conType, h};
        ASSERT_EQ(S_OK, holder_->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&rec))));
        const HRESULT want[] = {S_OK, kErr20001};
        short type = -1;
        long count = -1, current = -1, deflt = -1;
        if (c.conType == TWON_ENUMERATION) {
            ComPtr<ICapabilityEnumeration2> e;
            ASSERT_EQ(S_OK, holder_->get_CapEnum(e.GetAddressOf()));
            EXPECT_EQ(want[!c.type], e->get_EnumItemType(&type));
            EXPECT_EQ(want[!c.count], e->get_EnumNumOfItems(&count));
            EXPECT_EQ(want[!c.current], e->put_EnumCurrentIndex(3));
            EXPECT_EQ(want[!c.current], e->get_EnumCurrentIndex(&current));
            EXPECT_EQ(want[!c.deflt], e->put_EnumDefaultIndex(4));
            EXPECT_EQ(want[!c.deflt], e->get_EnumDefaultIndex(&deflt));
            if (c.current) {
                EXPECT_EQ(3, current);
            }
            if (c.deflt) {
                EXPECT_EQ(4, deflt);
            }
        } else {
            ComPtr<ICapabilityArray2> a;
            ASSERT_EQ(S_OK, holder_->get_CapArray(a.GetAddressOf()));
            EXPECT_EQ(want[!c.type], a->get_ArrayItemType(&type));
            EXPECT_EQ(want[!c.count], a->get_ArrayNumOfItems(&count));
        }
        if (c.type) {
            EXPECT_EQ(TWTY_UINT16, type);
        }
        if (c.count) {
            EXPECT_EQ(0, count);
        }
        // The block is never written past its end.
        EXPECT_EQ(c.bytes, GlobalSize(Record()->hContainer));
    }
}

TEST_F(Holder, TakingAnotherHoldersRecordMovesItsContainer) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
    ComPtr<ICapabilityOneValue2> first;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(first.GetAddressOf()));
    const HANDLE container = Record()->hContainer;
    ASSERT_NE(nullptr, container);

    auto other = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ASSERT_TRUE(other);
    long address = 0;
    holder_->get_TwCap(&address);
    ASSERT_EQ(S_OK, other->put_TwCap(address));
    long otherAddress = 0;
    other->get_TwCap(&otherAddress);
    EXPECT_EQ(container, reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(otherAddress))->hContainer);
    // One owner: the first holder no longer names the container, its views retire.
    EXPECT_EQ(nullptr, Record()->hContainer);
    short t = 0;
    EXPECT_EQ(kErr20001, first->get_OneValItemType(&t));
    ComPtr<ICapabilityOneValue2> moved;
    EXPECT_EQ(S_OK, other->get_CapOneValue(moved.GetAddressOf()));
    EXPECT_EQ(S_OK, moved->get_OneValItemType(&t));
}

TEST_F(Holder, RangeFieldsAndTwCapTakeOver) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_RANGE));
    ComPtr<ICapabilityRange2> r;
    ASSERT_EQ(S_OK, holder_->get_CapRange(r.GetAddressOf()));
    ASSERT_EQ(S_OK, r->put_RangeItemType(TWTY_FIX32));
    ASSERT_EQ(S_OK, r->put_RangeStepSize(Value(9, 50).Get()));
    ComPtr<IVORNPolyval> got;
    ASSERT_EQ(S_OK, r->get_RangeStepSize(got.GetAddressOf()));
    float f = 0;
    got->get_FloatValue(&f);
    EXPECT_EQ(50.0f, f);

    TW_CAPABILITY other{0x1118, TWON_ONEVALUE, nullptr};
    ASSERT_EQ(1, MakeOneValue(&other, TWTY_INT16, 42));
    ASSERT_EQ(S_OK, holder_->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&other))));
    EXPECT_EQ(E_INVALIDARG, holder_->put_TwCap(0));
    ComPtr<ICapabilityOneValue2> one;
    EXPECT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
    EXPECT_EQ(kErr20001, r->get_RangeStepSize(got.GetAddressOf()));  // its container was replaced
}

}  // namespace

namespace {

// A record that names a container some holder owns (the holder's own record
// copied, or another holder's record copied) gives the container one owner:
// it moves, it is neither freed under the record nor owned twice.
TEST_F(Holder, ACopiedRecordMovesItsContainerAndNeverFreesIt) {
    ASSERT_EQ(S_OK, info_->put_ConType(TWON_ONEVALUE));
    const HANDLE container = Record()->hContainer;
    ASSERT_NE(nullptr, container);
    const SIZE_T bytes = GlobalSize(container);
    ASSERT_NE(0u, bytes);

    TW_CAPABILITY copy = *Record();
    ASSERT_EQ(S_OK, holder_->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&copy))));
    EXPECT_EQ(container, Record()->hContainer);
    EXPECT_EQ(bytes, GlobalSize(Record()->hContainer));  // still a live block
    ComPtr<ICapabilityOneValue2> one;
    ASSERT_EQ(S_OK, holder_->get_CapOneValue(one.GetAddressOf()));
    short t = -1;
    EXPECT_EQ(S_OK, one->get_OneValItemType(&t));
    EXPECT_EQ(TWTY_INT8, t);

    auto other = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ASSERT_TRUE(other);
    copy = *Record();
    ASSERT_EQ(S_OK, other->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&copy))));
    long otherAddress = 0;
    other->get_TwCap(&otherAddress);
    EXPECT_EQ(container, reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(otherAddress))->hContainer);
    EXPECT_EQ(nullptr, Record()->hContainer);  // one owner: the first holder let it go
    EXPECT_EQ(kErr20001, one->get_OneValItemType(&t));
    other.Reset();  // frees the container once
    EXPECT_EQ(0u, GlobalSize(container));
}

}  // namespace

namespace {

// A holder whose record block cannot be allocated is not made: its creation
// answers E_OUTOFMEMORY and leaves nothing allocated. The scanning object,
// whose hand-over block comes from the same allocator, fails the same way.
TEST(HolderCreation, ARecordBlockThatCannotBeAllocatedFailsTheCreation) {
    const int32_t before = KernelSeamLive(SEAM_GLOBAL);
    const struct {
        const char* what;
        HRESULT (*create)(IUnknown*, REFIID, void**);
        const IID* iid;
    } classes[] = {
        {"holder", vorn::CreateTwainCapability, &IID_IVORNTwainCapability},
        {"scanning object", vorn::CreateAcquiro, &IID_IVORNAcquiro},
    };
    for (const auto& c : classes) {
        SCOPED_TRACE(c.what);
        void* p = reinterpret_cast<void*>(1);
        KernelSeamFailNth(SEAM_GLOBAL, 1);
        EXPECT_EQ(E_OUTOFMEMORY, c.create(nullptr, *c.iid, &p));
        KernelSeamReset();
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(before, KernelSeamLive(SEAM_GLOBAL));
        // Without the failure the class is made as usual.
        ComPtr<IUnknown> made;
        ASSERT_EQ(S_OK, c.create(nullptr, IID_IUnknown, reinterpret_cast<void**>(made.GetAddressOf())));
    }
}

// Every view's work with each allocation failing in turn: a failure leaves the
// holder usable and, once every object is gone, nothing allocated.
TEST(HolderCreation, ViewsUnderFailingAllocationsLeaveNothingAllocated) {
    ComPtr<IVORNPolyval> seven = Value(5, 7);
    auto round = [&] {
        ComPtr<IVORNTwainCapability> holder;
        if (FAILED(vorn::CreateTwainCapability(nullptr, IID_IVORNTwainCapability,
                                               reinterpret_cast<void**>(holder.GetAddressOf()))))
            return;
        ComPtr<ICapability2> info;
        if (FAILED(holder->get_CapInfo(info.GetAddressOf()))) return;
        ComPtr<IVORNPolyval> out;
        info->put_Capability(0x0101);
        info->put_ConType(TWON_ARRAY);
        ComPtr<ICapabilityArray2> array;
        if (SUCCEEDED(holder->get_CapArray(array.GetAddressOf()))) {
            array->put_ArrayItemType(TWTY_INT32);
            array->put_ArrayNumOfItems(3);
            array->put_ArrayCapValue(2, seven.Get());
            array->get_ArrayCapValue(2, out.ReleaseAndGetAddressOf());
        }
        info->put_ConType(TWON_ENUMERATION);
        ComPtr<ICapabilityEnumeration2> e;
        if (SUCCEEDED(holder->get_CapEnum(e.GetAddressOf()))) {
            e->put_EnumItemType(TWTY_UINT16);
            e->put_EnumNumOfItems(2);
            e->put_EnumCapValue(1, seven.Get());
            e->get_EnumCapValue(1, out.ReleaseAndGetAddressOf());
        }
        info->put_ConType(TWON_ONEVALUE);
        ComPtr<ICapabilityOneValue2> one;
        if (SUCCEEDED(holder->get_CapOneValue(one.GetAddressOf()))) {
            one->put_OneValItemType(TWTY_FIX32);
            one->put_OneValCapValue(seven.Get());
            one->get_OneValCapValue(out.ReleaseAndGetAddressOf());
            one->put_OneValItemType(TWTY_STR32);
            one->put_OneValCapValue(seven.Get());
        }
        info->put_ConType(TWON_RANGE);
        ComPtr<ICapabilityRange2> range;
        if (SUCCEEDED(holder->get_CapRange(range.GetAddressOf()))) {
            range->put_RangeItemType(TWTY_INT32);
            range->put_RangeMaximumValue(seven.Get());
            range->get_RangeMaximumValue(out.ReleaseAndGetAddressOf());
        }
        // A view of a replaced container, and the holder's record.
        if (array) array->get_ArrayCapValue(0, out.ReleaseAndGetAddressOf());
        long address = 0;
        holder->get_TwCap(&address);
    };
    round();  // the first round loads what loads once
    const int32_t before = KernelSeamLive(SEAM_GLOBAL);
    for (int n = 1; n <= 80; ++n) {
        SCOPED_TRACE(n);
        KernelSeamFailNth(SEAM_GLOBAL, n);
        round();
        KernelSeamReset();
        EXPECT_EQ(before, KernelSeamLive(SEAM_GLOBAL));
    }
}

}  // namespace
