// TWAIN items to and from Polyval values; the Fix32 conversions.
#include "support.h"

#include <gtest/gtest.h>
#include <functional>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "automation/acquiro_private.h"

namespace {

using vorn::Fix32ToFloat;
using vorn::FloatToFix32;
using vorn::PolyvalToTwainItem;
using vorn::TwainItemToPolyval;

TEST(Fix32, RoundsToNearestAndRefusesWhatHasNoFix32) {
    struct {
        float f;
        int32_t status;
        int16_t whole;
        uint16_t frac;
    } cases[] = {
        {8.5f, 1, 8, 32768},
        {-1.25f, 1, -2, 49152},
        {-0.5f, 1, -1, 0x8000},
        {1.0f, 1, 1, 0},
        {0.0f, 1, 0, 0},
        {-32768.0f, 1, -32768, 0},
        {32767.99f, 1, 32767, 64896},
        {32768.0f, 1, 32767, 0xFFFF},  // the largest FIX32 read as a float: its nearest
        {32768.004f, -13, 0, 0},
        {-32769.0f, -13, 0, 0},
        {1e10f, -13, 0, 0},
        {NAN, -13, 0, 0},
        {INFINITY, -13, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        TW_FIX32 out{123, 456};
        ASSERT_EQ(c.status, FloatToFix32(c.f, &out));
        if (c.status != 1) {
            EXPECT_EQ(123, out.Whole);  // untouched on refusal
            continue;
        }
        EXPECT_EQ(c.whole, out.Whole);
        EXPECT_EQ(c.frac, out.Frac);
    }
    TW_FIX32 f{-1, 0x8000};
    EXPECT_EQ(-0.5f, Fix32ToFloat(&f));
    // Every FIX32 read as a float is written back as itself or its neighbour:
    // the largest, a common "no upper bound", too.
    for (TW_FIX32 v : {TW_FIX32{32767, 0xFFFF}, TW_FIX32{32767, 0xFF00}, TW_FIX32{-32768, 0}, TW_FIX32{-32768, 1}}) {
        TW_FIX32 back{0, 0};
        ASSERT_EQ(1, FloatToFix32(Fix32ToFloat(&v), &back)) << v.Whole << "." << v.Frac;
        const int32_t a = v.Whole * 65536 + v.Frac, b = back.Whole * 65536 + back.Frac;
        EXPECT_LE(std::abs(a - b), 1) << v.Whole << "." << v.Frac;
    }
    TW_FIX32 g{-2, 49152};
    EXPECT_EQ(-1.25f, Fix32ToFloat(&g));
}

class ItemValues : public ::testing::Test {
protected:
    void SetUp() override {
        value_ = vorn::CreatePolyval();
        ASSERT_TRUE(value_) << "Polyval is registered by the test program";
    }
    long Code() {
        long code = 0;
        value_->get_ValueType(&code);
        return code;
    }
    ComPtr<IVORNPolyval> value_;
};

TEST_F(ItemValues, NumbersTravelBothWaysWithTheirTypeCodes) {
    struct {
        uint16_t type;
        uint32_t bits;
        long code;
        uint32_t size;
    } cases[] = {
        {TWTY_INT8, 0xFB, 1, 1},                                            // -5
        {TWTY_UINT8, 200, 2, 1},          {TWTY_INT16, 0xFED4, 3, 2},       // -300
        {TWTY_UINT16, 65535, 4, 2},       {TWTY_INT32, 0xFFFEEE90u, 5, 4},  // -70000
        {TWTY_UINT32, 4294967295u, 6, 4}, {TWTY_BOOL, 1, 11, 2},           {TWTY_BOOL, 0xFFFF, 11, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(1, TwainItemToPolyval(c.type, &c.bits, value_.Get()));
        EXPECT_EQ(c.code, Code());
        uint32_t storage = 0xAAAAAAAA;
        void* item = &storage;
        ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), c.type, &item, nullptr));
        EXPECT_EQ(&storage, item);
        const uint32_t mask = c.size == 4 ? 0xFFFFFFFFu : c.size == 2 ? 0xFFFFu : 0xFFu;
        EXPECT_EQ(c.bits & mask, storage & mask);
    }
    uint32_t big = 4294967295u;
    ASSERT_EQ(1, TwainItemToPolyval(TWTY_UINT32, &big, value_.Get()));
    double d = 0;
    value_->get_DoubleValue(&d);
    EXPECT_EQ(4294967295.0, d);  // exactly, not as -1
}

TEST_F(ItemValues, Fix32AndFrameGoThroughNewBlocks) {
    TW_FIX32 half{-1, 0x8000};
    ASSERT_EQ(1, TwainItemToPolyval(TWTY_FIX32, &half, value_.Get()));
    EXPECT_EQ(9, Code());
    void* item = nullptr;
    ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), TWTY_FIX32, &item, nullptr));
    ASSERT_TRUE(item);
    EXPECT_EQ(0, memcmp(item, &half, 4));
    FreeGlobalBlock(&item);

    TW_FRAME frame{{1, 0}, {2, 0x8000}, {8, 0x8000}, {11, 0}};
    ASSERT_EQ(1, TwainItemToPolyval(TWTY_FRAME, &frame, value_.Get()));
    EXPECT_EQ(24, Code());
    ComPtr<IDispatch> object;
    value_->get_ObjectValue(object.GetAddressOf());
    ComPtr<ItwFrame> f;
    ASSERT_EQ(S_OK, object.As(&f));
    float right = 0;
    f->get_RightMargin(&right);
    EXPECT_EQ(8.5f, right);
    ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), TWTY_FRAME, &item, nullptr));
    EXPECT_EQ(0, memcmp(item, &frame, sizeof frame));
    FreeGlobalBlock(&item);

    f->put_TopMargin(NAN);  // refused by the frame: the stored margin stays
    ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), TWTY_FRAME, &item, nullptr));
    FreeGlobalBlock(&item);
}

TEST_F(ItemValues, TextsAreCutAtTheItemsCapacity) {
    const std::string longText(40, 'x');
    TestBstr text(std::wstring(longText.begin(), longText.end()).c_str());
    value_->put_ValueType(12);
    value_->put_StringValue(text.s);
    struct {
        uint16_t type;
        uint32_t capacity;
    } cases[] = {{TWTY_STR32, 34}, {TWTY_STR64, 66}};
    for (const auto& c : cases) {
        void* item = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), c.type, &item, &size));
        const uint32_t want = longText.size() < c.capacity ? static_cast<uint32_t>(longText.size()) : c.capacity - 1;
        EXPECT_EQ(want, size);
        EXPECT_EQ(want, strlen(static_cast<char*>(item)));
        EXPECT_GE(GlobalSize(GlobalHandle(item)), c.capacity);
        FreeGlobalBlock(&item);
    }
    std::wstring wide(600, L'w');
    TestBstr w(wide.c_str());
    value_->put_StringValue(w.s);
    void* item = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(1, PolyvalToTwainItem(value_.Get(), TWTY_UNI512, &item, &size));
    EXPECT_EQ(512u, size);
    EXPECT_EQ(511u, wcslen(static_cast<wchar_t*>(item)));
    FreeGlobalBlock(&item);

    // An unterminated STR32 item is read within its 34 bytes only.
    char raw[40];
    memset(raw, 'y', sizeof raw);
    ASSERT_EQ(1, TwainItemToPolyval(TWTY_STR32, raw, value_.Get()));
    TestBstr back;
    value_->get_StringValue(back.out());
    EXPECT_EQ(34u, back.str().size());
}

TEST_F(ItemValues, WrongPairingsNullArgumentsAndEmptyText) {
    value_->put_ValueType(5);
    value_->put_LongValue(7);
    uint32_t storage = 0;
    void* item = &storage;
    EXPECT_EQ(-13, PolyvalToTwainItem(value_.Get(), TWTY_UINT16, &item, nullptr));
    EXPECT_EQ(-13, PolyvalToTwainItem(nullptr, TWTY_INT32, &item, nullptr));
    EXPECT_EQ(-13, TwainItemToPolyval(15, &storage, value_.Get()));
    EXPECT_EQ(-13, TwainItemToPolyval(TWTY_INT32, &storage, nullptr));

    ComPtr<IVORNPolyval> empty = vorn::CreatePolyval();
    empty->put_ValueType(12);  // a string value that carries no string
    void* untouched = &storage;
    EXPECT_EQ(1, PolyvalToTwainItem(empty.Get(), TWTY_STR255, &untouched, nullptr));
    EXPECT_EQ(&storage, untouched);

    empty->put_ValueType(24);  // an object value without an object
    EXPECT_EQ(-13, PolyvalToTwainItem(empty.Get(), TWTY_FRAME, &item, nullptr));
}

}  // namespace

namespace {

// A value that holds itself, or two values that hold each other, is not
// followed round the loop when it is read as a number or a text.
TEST(PolyvalObjects, AValueThatHoldsItselfIsReadWithoutRecursion) {
    ComPtr<IVORNPolyval> a = vorn::CreatePolyval();
    ComPtr<IVORNPolyval> b = vorn::CreatePolyval();
    ASSERT_TRUE(a && b);
    ComPtr<IDispatch> da, db;
    ASSERT_EQ(S_OK, a.As(&da));
    ASSERT_EQ(S_OK, b.As(&db));
    ASSERT_EQ(S_OK, a->put_ObjectValue(da.Get()));
    TestBstr text;
    EXPECT_TRUE(FAILED(a->get_StringValue(text.out())));
    long n = 77;
    EXPECT_TRUE(FAILED(a->get_LongValue(&n)));
    EXPECT_EQ(77, n);

    ASSERT_EQ(S_OK, a->put_ObjectValue(db.Get()));
    ASSERT_EQ(S_OK, b->put_ObjectValue(da.Get()));
    EXPECT_TRUE(FAILED(b->get_StringValue(text.out())));
    // An object whose value is a plain number is read through it.
    ASSERT_EQ(S_OK, b->put_LongValue(42));
    n = 0;
    EXPECT_EQ(S_OK, a->get_LongValue(&n));
    EXPECT_EQ(42, n);
    a->put_LongValue(0);  // break the loops so that both go
    b->put_LongValue(0);
}

// An object whose last release runs host code that writes the value holding it,
// as a script class's terminate handler that sets a global value does. It counts
// releases it gets after it has gone.
class WritesOnLastRelease : public IDispatch {
public:
    IVORNPolyval* target = nullptr;
    long refs = 1;
    int releasesAfterEnd = 0;
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        if (refs <= 0) {
            ++releasesAfterEnd;
            return 0;
        }
        if (--refs == 0 && target) target->put_LongValue(7);
        return refs;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

// Replacing a value whose object's last release writes the same value releases
// the object once: the old value is gone from the object before it is let go.
TEST(PolyvalObjects, AnOldObjectWhoseReleaseWritesTheValueIsReleasedOnce) {
    enum How { kAsObject, kInVariant, kInArray };
    const struct {
        const char* what;
        How held;
        std::function<void(IVORNPolyval*)> replace;
    } rows[] = {
        {"long over an object", kAsObject, [](IVORNPolyval* v) { v->put_LongValue(5); }},
        {"text over an object", kAsObject,
         [](IVORNPolyval* v) {
             BSTR s = SysAllocString(L"five");
             v->put_StringValue(s);
             SysFreeString(s);
         }},
        {"no object over an object", kAsObject, [](IVORNPolyval* v) { v->put_ObjectValue(nullptr); }},
        {"Value over a Value object", kInVariant,
         [](IVORNPolyval* v) {
             VARIANT five;
             VariantInit(&five);
             V_VT(&five) = VT_I4;
             V_I4(&five) = 5;
             v->put_Value(five);
         }},
        {"float over an array holding the object", kInArray, [](IVORNPolyval* v) { v->put_FloatValue(5.0f); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
        ASSERT_TRUE(value);
        WritesOnLastRelease object;
        if (r.held == kAsObject) {
            ASSERT_EQ(S_OK, value->put_ObjectValue(&object));
        } else {
            VARIANT v;
            VariantInit(&v);
            SAFEARRAY* list = nullptr;
            if (r.held == kInVariant) {
                V_VT(&v) = VT_DISPATCH;
                V_DISPATCH(&v) = &object;
            } else {
                list = SafeArrayCreateVector(VT_VARIANT, 0, 1);
                ASSERT_TRUE(list);
                VARIANT* items = nullptr;
                SafeArrayAccessData(list, reinterpret_cast<void**>(&items));
                V_VT(&items[0]) = VT_DISPATCH;
                V_DISPATCH(&items[0]) = &object;
                object.AddRef();
                SafeArrayUnaccessData(list);
                V_VT(&v) = VT_ARRAY | VT_VARIANT;
                V_ARRAY(&v) = list;
            }
            ASSERT_EQ(S_OK, value->put_Value(v));
            if (list) SafeArrayDestroy(list);  // the value keeps a copy of its own
        }
        object.Release();  // the value holds the only reference
        ASSERT_EQ(1, object.refs);
        object.target = value.Get();
        r.replace(value.Get());
        EXPECT_EQ(0, object.refs);
        EXPECT_EQ(0, object.releasesAfterEnd);
        long n = 0;
        EXPECT_EQ(S_OK, value->get_LongValue(&n));
        EXPECT_EQ(7, n);  // the handler's write came last
        object.target = nullptr;
    }
}

}  // namespace

namespace {

// A value the host set through Value that the item's kind cannot take is
// refused and leaves the item alone; one that converts exactly travels.
TEST(PolyvalHostValues, ValuesTheItemCannotTakeAreRefused) {
    auto bstr = [](const wchar_t* s) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(s);
        return v;
    };
    auto of = [](VARTYPE vt, double d) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_R8;
        V_R8(&v) = d;
        if (vt != VT_R8) VariantChangeType(&v, &v, 0, vt);
        return v;
    };
    VARIANT missing;
    VariantInit(&missing);
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
    VARIANT null;
    VariantInit(&null);
    V_VT(&null) = VT_NULL;
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 2);
    ASSERT_TRUE(numbers);
    VARIANT array;
    VariantInit(&array);
    V_VT(&array) = VT_ARRAY | VT_I4;
    V_ARRAY(&array) = numbers;
    LONG target = 1234;
    VARIANT byref;
    VariantInit(&byref);
    V_VT(&byref) = VT_BYREF | VT_I4;
    V_I4REF(&byref) = &target;

    struct Case {
        const char* what;
        uint16_t type;
        long code;
        VARIANT value;
        int32_t status;
        uint32_t bits;  // the item when it converts (types 0 to 6 and 7 as TW_FIX32)
    };
    Case cases[] = {
        {"text that is no number", TWTY_INT16, 3, bstr(L"abc"), -13, 0},
        {"null", TWTY_UINT16, 4, null, -13, 0},
        {"missing argument", TWTY_INT32, 5, missing, -13, 0},
        {"past 32 bits", TWTY_UINT32, 6, of(VT_R8, 1e12), -13, 0},
        {"past a float", TWTY_FIX32, 9, of(VT_R8, 1e300), -13, 0},
        {"text as a float", TWTY_FIX32, 9, bstr(L"wide"), -13, 0},
        {"text as a boolean", TWTY_BOOL, 11, bstr(L"maybe"), -13, 0},
        {"an array as a text", TWTY_STR32, 12, array, -13, 0},
        {"an array as a number", TWTY_INT32, 5, array, -13, 0},
        {"NaN as a number", TWTY_INT16, 3, of(VT_R8, NAN), -13, 0},
        {"infinity as a number", TWTY_UINT16, 4, of(VT_R8, INFINITY), -13, 0},
        {"NaN as a float", TWTY_FIX32, 9, of(VT_R8, NAN), -13, 0},
        {"NaN as a boolean", TWTY_BOOL, 11, of(VT_R8, NAN), -13, 0},
        {"a float NaN as a number", TWTY_INT32, 5, of(VT_R4, NAN), -13, 0},
        {"a date as a boolean", TWTY_BOOL, 11, of(VT_DATE, 0.0), 1, 0},
        {"a number in a text", TWTY_INT16, 3, bstr(L"123"), 1, 123},
        {"by reference", TWTY_INT32, 5, byref, 1, 1234},
        {"a double as a float", TWTY_FIX32, 9, of(VT_R8, 2.5), 1, 0x80000002u},
        {"UINT32 all ones", TWTY_UINT32, 6, of(VT_R8, 4294967295.0), 1, 0xFFFFFFFFu},
        // Scripts have no unsigned 32-bit type: &HFFFFFFFF is the long -1, and
        // an integer keeps its low bytes as the other item kinds do.
        {"UINT32 as the long -1", TWTY_UINT32, 6, of(VT_I4, -1), 1, 0xFFFFFFFFu},
        {"UINT32 as the short -2", TWTY_UINT32, 6, of(VT_I2, -2), 1, 0xFFFFFFFEu},
        {"UINT32 from a negative double", TWTY_UINT32, 6, of(VT_R8, -1.0), -13, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
        ASSERT_TRUE(value);
        ASSERT_EQ(S_OK, value->put_ValueType(c.code));
        ASSERT_EQ(S_OK, value->put_Value(c.value));
        uint32_t storage = 0xA5A5A5A5u;
        void* item = &storage;
        uint32_t size = 77;
        EXPECT_EQ(c.status, PolyvalToTwainItem(value.Get(), c.type, &item, &size));
        if (c.status != 1) {
            EXPECT_EQ(&storage, item);  // no block, and the storage untouched
            EXPECT_EQ(0xA5A5A5A5u, storage);
            continue;
        }
        uint32_t got = storage;
        if (item != &storage) {
            memcpy(&got, item, 4);
            FreeGlobalBlock(&item);
        }
        const uint32_t size_ = TwainItemSize(c.type) >= 4 ? 4 : TwainItemSize(c.type);
        const uint32_t mask = size_ == 4 ? 0xFFFFFFFFu : (1u << (8 * size_)) - 1;
        EXPECT_EQ(c.bits, got & mask);
    }
    for (Case& c : cases)
        if (V_VT(&c.value) != (VT_ARRAY | VT_I4) && V_VT(&c.value) != (VT_BYREF | VT_I4)) VariantClear(&c.value);
    SafeArrayDestroy(numbers);
}

}  // namespace

namespace {

// A text that the item would carry as another text (cut at an embedded NUL, or
// a letter the ANSI code page turns into a look-alike) is refused; a text the
// code page carries exactly travels whole.
TEST(PolyvalHostValues, TextsTheItemWouldChangeAreRefused) {
    const struct {
        const char* what;
        uint16_t type;
        std::wstring text;
        int32_t status;
        const char* ansi;  // the item's text when it travels
    } rows[] = {
        {"embedded NUL", TWTY_STR32, std::wstring(L"ab\0cd", 5), -13, nullptr},
        {"embedded NUL, STR255", TWTY_STR255, std::wstring(L"author\0x", 8), -13, nullptr},
        {"look-alike letter", TWTY_STR64, L"\u0100uthor", -13, nullptr},
        {"exact", TWTY_STR32, L"Author \u00e9", 1, "Author \xe9"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
        ASSERT_TRUE(value);
        value->put_ValueType(12);
        BSTR text = SysAllocStringLen(r.text.data(), static_cast<UINT>(r.text.size()));
        value->put_StringValue(text);
        SysFreeString(text);
        uint32_t storage = 0;
        void* item = &storage;
        EXPECT_EQ(r.status, PolyvalToTwainItem(value.Get(), r.type, &item, nullptr));
        if (r.status != 1) {
            EXPECT_EQ(&storage, item);
            continue;
        }
        ASSERT_NE(&storage, item);
        EXPECT_STREQ(r.ansi, static_cast<char*>(item));
        FreeGlobalBlock(&item);
    }
    // A wide text is cut at an embedded NUL too: refused.
    ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
    value->put_ValueType(12);
    const std::wstring wide(L"wide\0text", 9);
    BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    value->put_StringValue(text);
    SysFreeString(text);
    uint32_t storage = 0;
    void* item = &storage;
    EXPECT_EQ(-13, PolyvalToTwainItem(value.Get(), TWTY_UNI512, &item, nullptr));
    EXPECT_EQ(&storage, item);
}

}  // namespace
