// The first-generation capability object and its conversion to capability records.
#include "support.h"

#include <gtest/gtest.h>
#include <string.h>

#include "automation/acquiro_private.h"
#include "kernel/kernel_seam.h"

namespace {

// In these tests 20000 means that the object has no container of the kind the method works on,
// while 20013 means that a type, an index or a value was refused.
const HRESULT kErr20000 = static_cast<HRESULT>(0x800A0000u + 20000);
const HRESULT kErr20001 = static_cast<HRESULT>(0x800A0000u + 20001);
const HRESULT kErr20013 = static_cast<HRESULT>(0x800A0000u + 20013);
// The fields are packed: 2 bytes of item type, then 4 bytes of minimum, which puts the maximum at
// 2 + 4 = 6. Five such 4-byte values make the container 2 + 20 = 22 bytes.
const size_t RF_MAX_OFFSET = 6;  // MaxValue in a TW_RANGE

ComPtr<IVORNPolyval> Value(long code, double v) {
    ComPtr<IVORNPolyval> p = vorn::CreatePolyval();
    // Code 9 is filled through the float setter and the other codes through the long setter, so a
    // fraction survives only with code 9: Value(9, 2.5) keeps 2.5, while Value(5, 2.5) would store
    // 2.
    p->put_ValueType(code);
    if (code == 9)
        p->put_FloatValue(static_cast<float>(v));
    else
        p->put_LongValue(static_cast<long>(v));
    return p;
}

// The five pointers are interfaces of one object, not five objects. cap_ chooses the container
// with put_ConType and the other four work on it, so a call through one pointer changes what the
// others see.
class FirstGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = Create<ICapability>(CLSID_VORNAcquiroCapability);
        ASSERT_TRUE(cap_);
        // As asks the object for the interface. A missing one ends SetUp, and the test body does
        // not run.
        ASSERT_EQ(S_OK, cap_.As(&one_));
        ASSERT_EQ(S_OK, cap_.As(&enum_));
        ASSERT_EQ(S_OK, cap_.As(&array_));
        ASSERT_EQ(S_OK, cap_.As(&range_));
    }
    // The record a SetCapability would send, with its container bytes.
    std::vector<uint8_t> Built(int32_t* status, TW_CAPABILITY* out = nullptr) {
        TW_CAPABILITY rec{};
        *status = vorn::CapObjectToTwCap(cap_.Get(), &rec);
        std::vector<uint8_t> bytes;
        // A conversion that fails leaves no container, and the caller then gets an empty vector
        // with the status.
        if (rec.hContainer) {
            auto* p = static_cast<uint8_t*>(GlobalLock(rec.hContainer));
            // The copy is as long as GlobalSize says, which can be more than was asked for, so the
            // one value tests check only a minimum length.
            bytes.assign(p, p + GlobalSize(rec.hContainer));
            GlobalUnlock(rec.hContainer);
        }
        // Copied before the container is freed: in the caller's copy Cap and ConType can be used,
        // but hContainer must not be.
        if (out) *out = rec;
        FreeCapContainer(&rec);
        return bytes;
    }
    ComPtr<ICapability> cap_;
    ComPtr<ICapabilityOneValue> one_;
    ComPtr<ICapabilityEnumeration> enum_;
    ComPtr<ICapabilityArray> array_;
    ComPtr<ICapabilityRange> range_;
};

// A value whose object changes the capability object while it is read goes
// into no container but the one it was converted for: when the item type
// changed under it, the put is refused.
TEST_F(FirstGeneration, AValueWhoseReadingChangesTheObjectIsNotWrittenIntoTheOldContainer) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
    const struct {
        const char* what;
        // -1 means that the read leaves the type alone; the item type codes start at 0, so no real
        // type is lost.
        short newType;
        HRESULT put;
    } rows[] = {
        {"the read changes nothing", -1, S_OK},
        {"the read makes it a text", TWTY_STR255, kErr20013},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Sets the type back for each row, since a row may leave the item as a text.
        ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_INT32));
        DefaultValueObject object(5);
        // The callback re-enters the object in the middle of a put: put_OneValCapValue asks the
        // value for its number, that reads the object, and onRead changes the item type before the
        // number has been stored.
        if (r.newType >= 0) object.onRead = [&] { one_->put_OneValItemType(r.newType); };
        ComPtr<IVORNPolyval> value = vorn::CreatePolyval();
        value->put_ValueType(5);
        ASSERT_EQ(S_OK, value->put_ObjectValue(&object));
        EXPECT_EQ(r.put, one_->put_OneValCapValue(value.Get()));
        // The later reads must not change the type again, or the item checked below would not be
        // the one the put left behind.
        object.onRead = nullptr;
        value->put_LongValue(0);
        ComPtr<IVORNPolyval> got;
        ASSERT_EQ(S_OK, one_->get_OneValCapValue(got.GetAddressOf()));
        TestBstr text;
        got->get_StringValue(text.out());
        // The refused put leaves the new text item empty, while the accepted one holds the 5 that
        // the object returned.
        EXPECT_EQ(r.newType >= 0 ? L"" : L"5", text.str());
    }
}

TEST_F(FirstGeneration, NoDispatchAndContainerMethodsNeedTheirType) {
    ComPtr<IDispatch> d;
    // With no IDispatch the object cannot be used by late binding; a caller has to ask for the
    // typed interfaces.
    EXPECT_EQ(E_NOINTERFACE, cap_.As(&d));
    short t = 0;
    EXPECT_EQ(kErr20000, one_->get_OneValItemType(&t));  // ConType 0: no container
    long n = 0;
    EXPECT_EQ(kErr20000, array_->get_ArrayNumOfItems(&n));
    // The put fails, yet the type reads back as 7 afterwards: the number is kept although no
    // container exists for it. Reading ConType therefore does not tell whether the put succeeded.
    EXPECT_EQ(kErr20013, cap_->put_ConType(7));
    cap_->get_ConType(&t);
    EXPECT_EQ(7, t);
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
    EXPECT_EQ(kErr20000, enum_->get_EnumNumOfItems(&n));
    cap_->put_EnableMethodErrors(VARIANT_FALSE);
    EXPECT_EQ(S_OK, enum_->get_EnumNumOfItems(&n));  // no short result: the failure is dropped
}

// ConType -1 and 255 drop the container and succeed; 3 to 6 give a new zero
// container of the kind, whose header and items read as zero.
TEST_F(FirstGeneration, ConTypePutDropsOrMakesTheContainer) {
    for (short dropped : {-1, 255}) {
        SCOPED_TRACE(dropped);
        ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
        ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_INT32));
        // The object remembers which of the two numbers was put: -1 reads back as -1 and 255 as
        // 255, though both leave it without a container.
        EXPECT_EQ(S_OK, cap_->put_ConType(dropped));
        short t = 0;
        cap_->get_ConType(&t);
        EXPECT_EQ(dropped, t);
        EXPECT_EQ(kErr20000, one_->get_OneValItemType(&t));
        int32_t status = 0;
        EXPECT_TRUE(Built(&status).empty());
        // -13 is the status for an object without a container. An empty array has a container and
        // gives -1 instead.
        EXPECT_EQ(-13, status);
        // A one value made anew holds a zero INT8 again, not the old INT32.
        ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
        // TWTY_INT8 is 0, so t starts at another value to show that the getter wrote it.
        t = -1;
        EXPECT_EQ(S_OK, one_->get_OneValItemType(&t));
        EXPECT_EQ(TWTY_INT8, t);
    }
    long n = -1;
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ARRAY));
    EXPECT_EQ(S_OK, array_->get_ArrayNumOfItems(&n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ENUMERATION));
    for (auto get : {&ICapabilityEnumeration::get_EnumNumOfItems, &ICapabilityEnumeration::get_EnumCurrentIndex,
                     &ICapabilityEnumeration::get_EnumDefaultIndex}) {
        // Set back before each getter, because the previous one left a 0 that would hide a getter
        // that writes nothing.
        n = -1;
        EXPECT_EQ(S_OK, (enum_.Get()->*get)(&n));
        EXPECT_EQ(0, n);
    }
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_RANGE));
    for (auto get : {&ICapabilityRange::get_RangeMinimumValue, &ICapabilityRange::get_RangeMaximumValue,
                     &ICapabilityRange::get_RangeStepSize, &ICapabilityRange::get_RangeDefaultValue,
                     &ICapabilityRange::get_RangeCurrentValue}) {
        ComPtr<IVORNPolyval> v;
        ASSERT_EQ(S_OK, (range_.Get()->*get)(v.GetAddressOf()));
        long code = 0, x = -1;
        v->get_ValueType(&code);
        v->get_LongValue(&x);
        // The value codes are not the TWAIN item types: a zero INT8 item, type 0, comes back with
        // code 1, and the tests fill INT32 items, type 2, from values with code 5.
        EXPECT_EQ(1, code);
        EXPECT_EQ(0, x);
    }
}

// A container method first requires its own container type: on a fresh object
// (ConType 0, no container) and on an object of another type every one of them
// reports 0, whatever else is wrong with its arguments.
TEST_F(FirstGeneration, EveryContainerMethodNeedsItsOwnTypeFirst) {
    ComPtr<IVORNPolyval> v = Value(1, 0);
    const struct {
        const char* what;
        // Serves to pick a container of a different kind: a one value row is tried against a
        // range, and the other rows against a one value.
        short ownType;
        // Each call is stored as a function so that the same one can run twice, first with no
        // container and then with the wrong one.
        std::function<HRESULT()> call;
    } rows[] = {
        {"OneValItemType get", TWON_ONEVALUE,
         [&] {
             short t;
             return one_->get_OneValItemType(&t);
         }},
        {"OneValItemType put 15", TWON_ONEVALUE, [&] { return one_->put_OneValItemType(15); }},
        {"OneValCapValue get", TWON_ONEVALUE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return one_->get_OneValCapValue(o.GetAddressOf());
         }},
        {"OneValCapValue put", TWON_ONEVALUE, [&] { return one_->put_OneValCapValue(v.Get()); }},
        {"EnumItemType get", TWON_ENUMERATION,
         [&] {
             short t;
             return enum_->get_EnumItemType(&t);
         }},
        {"EnumItemType put 15", TWON_ENUMERATION, [&] { return enum_->put_EnumItemType(15); }},
        {"EnumCapValue get -1", TWON_ENUMERATION,
         [&] {
             ComPtr<IVORNPolyval> o;
             return enum_->get_EnumCapValue(-1, o.GetAddressOf());
         }},
        {"EnumCapValue put 9", TWON_ENUMERATION, [&] { return enum_->put_EnumCapValue(9, v.Get()); }},
        {"EnumNumOfItems get", TWON_ENUMERATION,
         [&] {
             long n;
             return enum_->get_EnumNumOfItems(&n);
         }},
        {"EnumNumOfItems put -1", TWON_ENUMERATION, [&] { return enum_->put_EnumNumOfItems(-1); }},
        {"EnumNumOfItems put 2", TWON_ENUMERATION, [&] { return enum_->put_EnumNumOfItems(2); }},
        {"EnumCurrentIndex get", TWON_ENUMERATION,
         [&] {
             long n;
             return enum_->get_EnumCurrentIndex(&n);
         }},
        {"EnumCurrentIndex put", TWON_ENUMERATION, [&] { return enum_->put_EnumCurrentIndex(1); }},
        {"EnumDefaultIndex get", TWON_ENUMERATION,
         [&] {
             long n;
             return enum_->get_EnumDefaultIndex(&n);
         }},
        {"EnumDefaultIndex put", TWON_ENUMERATION, [&] { return enum_->put_EnumDefaultIndex(1); }},
        {"ArrayItemType get", TWON_ARRAY,
         [&] {
             short t;
             return array_->get_ArrayItemType(&t);
         }},
        {"ArrayItemType put 15", TWON_ARRAY, [&] { return array_->put_ArrayItemType(15); }},
        {"ArrayCapValue get -1", TWON_ARRAY,
         [&] {
             ComPtr<IVORNPolyval> o;
             return array_->get_ArrayCapValue(-1, o.GetAddressOf());
         }},
        {"ArrayCapValue put 9", TWON_ARRAY, [&] { return array_->put_ArrayCapValue(9, v.Get()); }},
        {"ArrayNumOfItems get", TWON_ARRAY,
         [&] {
             long n;
             return array_->get_ArrayNumOfItems(&n);
         }},
        {"ArrayNumOfItems put -1", TWON_ARRAY, [&] { return array_->put_ArrayNumOfItems(-1); }},
        {"ArrayNumOfItems put 2", TWON_ARRAY, [&] { return array_->put_ArrayNumOfItems(2); }},
        {"RangeItemType get", TWON_RANGE,
         [&] {
             short t;
             return range_->get_RangeItemType(&t);
         }},
        {"RangeItemType put", TWON_RANGE, [&] { return range_->put_RangeItemType(TWTY_INT16); }},
        {"RangeCurrentValue get", TWON_RANGE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return range_->get_RangeCurrentValue(o.GetAddressOf());
         }},
        {"RangeCurrentValue put", TWON_RANGE, [&] { return range_->put_RangeCurrentValue(v.Get()); }},
        {"RangeDefaultValue get", TWON_RANGE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return range_->get_RangeDefaultValue(o.GetAddressOf());
         }},
        {"RangeDefaultValue put", TWON_RANGE, [&] { return range_->put_RangeDefaultValue(v.Get()); }},
        {"RangeMinimumValue get", TWON_RANGE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return range_->get_RangeMinimumValue(o.GetAddressOf());
         }},
        {"RangeMinimumValue put", TWON_RANGE, [&] { return range_->put_RangeMinimumValue(v.Get()); }},
        {"RangeMaximumValue get", TWON_RANGE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return range_->get_RangeMaximumValue(o.GetAddressOf());
         }},
        {"RangeMaximumValue put", TWON_RANGE, [&] { return range_->put_RangeMaximumValue(v.Get()); }},
        {"RangeStepSize get", TWON_RANGE,
         [&] {
             ComPtr<IVORNPolyval> o;
             return range_->get_RangeStepSize(o.GetAddressOf());
         }},
        {"RangeStepSize put", TWON_RANGE, [&] { return range_->put_RangeStepSize(v.Get()); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Several rows pass an index or type that would give 20013 on the right container, such as
        // item type 15 or index 9. Getting 20000 shows that the container is checked before the
        // arguments.
        EXPECT_EQ(kErr20000, r.call()) << "fresh";
        // A container of another kind.
        ASSERT_EQ(S_OK, cap_->put_ConType(r.ownType == TWON_ONEVALUE ? TWON_RANGE : TWON_ONEVALUE));
        EXPECT_EQ(kErr20000, r.call()) << "another kind";
        // Only the first row meets the untouched ConType 0; the later rows start from the -1 put
        // here.
        ASSERT_EQ(S_OK, cap_->put_ConType(-1));  // no container again
    }
}

TEST_F(FirstGeneration, OneValueItemsAndTheRecordTheyBuild) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, one_->get_OneValCapValue(v.GetAddressOf()));
    long code = 0, x = 5;
    v->get_ValueType(&code);
    v->get_LongValue(&x);
    EXPECT_EQ(1, code);
    EXPECT_EQ(0, x);
    // 15 is the first number past the item types, which run from 0 to 14.
    EXPECT_EQ(kErr20013, one_->put_OneValItemType(15));
    cap_->put_Capability(0x0101);
    ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_UINT16));
    ASSERT_EQ(S_OK, one_->put_OneValCapValue(Value(4, 300).Get()));
    int32_t status = 0;
    TW_CAPABILITY rec{};
    std::vector<uint8_t> bytes = Built(&status, &rec);
    EXPECT_EQ(1, status);
    EXPECT_EQ(0x0101, rec.Cap);
    EXPECT_EQ(TWON_ONEVALUE, rec.ConType);
    ASSERT_GE(bytes.size(), 4u);
    // The first two bytes are the item type, low byte first: 4 is TWTY_UINT16.
    EXPECT_EQ(4, bytes[0] | bytes[1] << 8);
    // The item follows directly at offset 2. 300 is 0x012C, stored as 2C 01, and 44 + 1 * 256
    // gives 300 again.
    EXPECT_EQ(300, bytes[2] | bytes[3] << 8);

    ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_FIX32));
    ASSERT_EQ(S_OK, one_->put_OneValCapValue(Value(9, 2.5).Get()));
    bytes = Built(&status);
    ASSERT_GE(bytes.size(), 6u);
    TW_FIX32 f;
    // Copied out instead of read through a pointer, because offset 2 is not aligned for every
    // type. The 4 bytes of the item end at 6, hence the length check above.
    memcpy(&f, bytes.data() + 2, 4);
    EXPECT_EQ(2, f.Whole);
    // A TW_FIX32 counts its fraction in 65536ths: 0.5 * 65536 = 32768 = 0x8000, with 2 as the
    // whole part.
    EXPECT_EQ(0x8000, f.Frac);
}

TEST_F(FirstGeneration, EnumerationCountsIndicesAndItemIndex) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ENUMERATION));
    ASSERT_EQ(S_OK, enum_->put_EnumItemType(TWTY_INT16));
    ASSERT_EQ(S_OK, enum_->put_EnumNumOfItems(2));
    ASSERT_EQ(S_OK, enum_->put_EnumCapValue(1, Value(3, -7).Get()));
    // Two items have the indices 0 and 1, so 2 is refused although the value itself would fit.
    EXPECT_EQ(kErr20013, enum_->put_EnumCapValue(2, Value(3, 1).Get()));
    // The current index is not checked against the count: 5 is accepted while the list has two
    // items.
    ASSERT_EQ(S_OK, enum_->put_EnumCurrentIndex(5));
    ASSERT_EQ(S_OK, enum_->put_EnumNumOfItems(3));  // a rebuild: three zero items, indices kept
    long n = 0, cur = 0;
    enum_->get_EnumNumOfItems(&n);
    enum_->get_EnumCurrentIndex(&cur);
    EXPECT_EQ(3, n);
    EXPECT_EQ(5, cur);
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, enum_->get_EnumCapValue(1, v.GetAddressOf()));
    // Item 1 held -7 before the count changed. The start value 9 separates a real zero from a
    // getter that wrote nothing.
    short s = 9;
    v->get_ShortValue(&s);
    EXPECT_EQ(0, s);
}

// An item type outside 0 to 14, negative ones too, is refused: the list keeps
// its type and its items.
TEST_F(FirstGeneration, ListItemTypesOutsideTheTypesAreRefusedAndKeepTheItems) {
    for (short type : {-1, -5, 15}) {
        SCOPED_TRACE(type);
        // Each pass starts from a new container, so nothing that one refused type leaves behind
        // can affect the next.
        ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ENUMERATION));
        ASSERT_EQ(S_OK, enum_->put_EnumItemType(TWTY_INT32));
        ASSERT_EQ(S_OK, enum_->put_EnumNumOfItems(1));
        ASSERT_EQ(S_OK, enum_->put_EnumCapValue(0, Value(5, 43).Get()));
        // The refusal has to come before the list is rebuilt, since a rebuild would already have
        // zeroed the 43 checked below.
        EXPECT_EQ(kErr20013, enum_->put_EnumItemType(type));
        short t = -1;
        enum_->get_EnumItemType(&t);
        EXPECT_EQ(TWTY_INT32, t);
        ComPtr<IVORNPolyval> v;
        ASSERT_EQ(S_OK, enum_->get_EnumCapValue(0, v.GetAddressOf()));
        long x = 0;
        v->get_LongValue(&x);
        EXPECT_EQ(43, x);

        ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ARRAY));
        ASSERT_EQ(S_OK, array_->put_ArrayItemType(TWTY_INT32));
        ASSERT_EQ(S_OK, array_->put_ArrayNumOfItems(1));
        // 42 here and 43 in the enumeration, so a read that returned the other list's item would
        // be noticed.
        ASSERT_EQ(S_OK, array_->put_ArrayCapValue(0, Value(5, 42).Get()));
        EXPECT_EQ(kErr20013, array_->put_ArrayItemType(type));
        array_->get_ArrayItemType(&t);
        EXPECT_EQ(TWTY_INT32, t);
        // v still holds the enumeration's item; that reference is released before the pointer is
        // used again.
        ASSERT_EQ(S_OK, array_->get_ArrayCapValue(0, v.ReleaseAndGetAddressOf()));
        v->get_LongValue(&x);
        EXPECT_EQ(42, x);
    }
}

TEST_F(FirstGeneration, RecordsThatCannotBeBuilt) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ARRAY));
    int32_t status = 0;
    EXPECT_TRUE(Built(&status).empty());
    EXPECT_EQ(-1, status);  // an empty array
    // With type 0 there is no container either, so the status changes from the empty array's -1 to
    // -13.
    cap_->put_ConType(0);
    Built(&status);
    EXPECT_EQ(-13, status);
}

TEST_F(FirstGeneration, RangeFieldsAreNotReadPastTheContainer) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_RANGE));
    ASSERT_EQ(S_OK, range_->put_RangeItemType(TWTY_INT32));
    // The current value is the fifth field: 2 + 4 * 4 = 18, so it takes up bytes 18 to 21 of the
    // 22. A 4-byte type just fits.
    ASSERT_EQ(S_OK, range_->put_RangeCurrentValue(Value(5, 0x41414141).Get()));  // the last 4 bytes
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, range_->get_RangeCurrentValue(v.GetAddressOf()));
    // A frame or a text at the last field would be read from beyond the 22 bytes.
    for (short type : {short(TWTY_FRAME), short(TWTY_STR32), short(TWTY_STR255), short(TWTY_UNI512)}) {
        SCOPED_TRACE(type);
        // The type change itself succeeds; the refusal comes only when the value is read. A frame
        // has 16 bytes, so at offset 18 it would end at 34, well past 22.
        ASSERT_EQ(S_OK, range_->put_RangeItemType(type));
        EXPECT_EQ(kErr20013, range_->get_RangeCurrentValue(v.ReleaseAndGetAddressOf()));
        // The earlier value was released before the call, so a null here means that the refused
        // read handed out nothing.
        EXPECT_EQ(nullptr, v.Get());
    }
}

TEST_F(FirstGeneration, RecordToObjectFillsARange) {
    TW_CAPABILITY rec{0x1118, TWON_RANGE, nullptr};
    TW_FIX32 v50{50, 0}, v600{600, 0}, v100{100, 0};
    uint32_t w50, w600, w100;
    // MakeRange takes each field as 32 raw bits. Copying the bytes keeps the TW_FIX32 layout,
    // whereas a numeric conversion would not: 50 becomes 0x00000032, with the whole part in the
    // low word.
    memcpy(&w50, &v50, 4);
    memcpy(&w600, &v600, 4);
    memcpy(&w100, &v100, 4);
    // The values stand in the order of the TW_RANGE fields: minimum 50, maximum 600, step 50, and
    // 100 for both the default and the current value.
    ASSERT_EQ(1, MakeRange(&rec, TWTY_FIX32, w50, w600, w50, w100, w100));
    // The object starts without a container: the conversion sets its type as well as its values.
    // It also takes over the record's memory, so the caller must not free it again.
    EXPECT_EQ(1, vorn::TwCapToCapObject(cap_.Get(), &rec));
    EXPECT_EQ(nullptr, rec.hContainer);  // freed and forgotten
    short t = 0;
    cap_->get_ConType(&t);
    EXPECT_EQ(TWON_RANGE, t);
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, range_->get_RangeMaximumValue(v.GetAddressOf()));
    float f = 0;
    v->get_FloatValue(&f);
    EXPECT_EQ(600.0f, f);
    ASSERT_EQ(S_OK, range_->get_RangeStepSize(v.ReleaseAndGetAddressOf()));
    v->get_FloatValue(&f);
    EXPECT_EQ(50.0f, f);
}

// A source's list whose count claims more items than its block holds: the
// object takes the items that are there, as many as the block's size allows.
TEST_F(FirstGeneration, RecordToObjectCountsOnlyTheItemsTheBlockHolds) {
    struct Case {
        uint16_t conType;
        uint16_t itemType;
        // Written into the header as it is, even when it is far more than the items that follow
        // it.
        uint32_t claimed;
        std::vector<uint32_t> items;  // the values the block really holds
    };
    const Case cases[] = {
        {TWON_ARRAY, TWTY_UINT16, 1000, {7, 8, 9}},
        {TWON_ENUMERATION, TWTY_UINT16, 1000, {300, 600}},
        {TWON_ARRAY, TWTY_UINT32, 0x03FFFFFF, {5, 6}},  // would be a 256 MB list
        {TWON_ENUMERATION, TWTY_INT8, 0xFFFFFFF0u, {1}},
        {TWON_ARRAY, TWTY_UINT16, 3, {1, 2, 3}},  // an honest count is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.conType << "/" << c.itemType << "/" << c.claimed);
        const uint32_t size = TwainItemSize(c.itemType);
        // An array header is the 2-byte item type and the 4-byte count, 6 bytes. An enumeration
        // adds two 4-byte indices: 6 + 8 = 14.
        const uint32_t header = c.conType == TWON_ARRAY ? 6 : 14;
        std::vector<uint8_t> bytes(header + c.items.size() * size, 0);
        memcpy(bytes.data(), &c.itemType, 2);
        memcpy(bytes.data() + 2, &c.claimed, 4);
        // Takes the low bytes of each 32-bit value, which come first in memory: 300 as a UINT16
        // gives 2C 01. This works for item sizes up to 4.
        for (size_t i = 0; i < c.items.size(); ++i) memcpy(bytes.data() + header + i * size, &c.items[i], size);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        ASSERT_NE(nullptr, h);
        // The expected count rests on the exact block size: three UINT16 items in an array need 6
        // + 3 * 2 = 12 bytes, and a larger block would have room for items the case does not list.
        ASSERT_EQ(bytes.size(), GlobalSize(h));
        memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        TW_CAPABILITY rec{0x1118, c.conType, h};
        EXPECT_EQ(1, vorn::TwCapToCapObject(cap_.Get(), &rec));
        EXPECT_EQ(nullptr, rec.hContainer);
        // The smaller of the two numbers: 1000 claimed with 3 present gives 3, and 3 claimed with
        // 3 present stays 3.
        const long expected = static_cast<long>(c.claimed < c.items.size() ? c.claimed : c.items.size());
        long n = -1;
        if (c.conType == TWON_ARRAY)
            array_->get_ArrayNumOfItems(&n);
        else
            enum_->get_EnumNumOfItems(&n);
        EXPECT_EQ(expected, n);
        for (long i = 0; i < expected; ++i) {
            ComPtr<IVORNPolyval> v;
            HRESULT hr = c.conType == TWON_ARRAY ? array_->get_ArrayCapValue(i, v.GetAddressOf())
                                                 : enum_->get_EnumCapValue(i, v.GetAddressOf());
            ASSERT_EQ(S_OK, hr);
            // A double holds each of these integers exactly, so one check serves all the item
            // types in the table.
            double d = -1;
            v->get_DoubleValue(&d);
            EXPECT_EQ(static_cast<double>(c.items[static_cast<size_t>(i)]), d);
        }
    }
}

// A value the item cannot take (a text that is no number, a null) is refused
// with error 20013 and the item keeps what it held: a record built from the
// object sends the old value, not a zero.
TEST_F(FirstGeneration, ValuesTheItemCannotTakeLeaveTheItem) {
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
    ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_UINT16));
    ASSERT_EQ(S_OK, one_->put_OneValCapValue(Value(4, 300).Get()));
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_RANGE));
    ASSERT_EQ(S_OK, range_->put_RangeItemType(TWTY_FIX32));
    ASSERT_EQ(S_OK, range_->put_RangeMaximumValue(Value(9, 600).Get()));
    VARIANT text;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"abc");
    VARIANT null;
    VariantInit(&null);
    V_VT(&null) = VT_NULL;
    for (VARIANT* bad : {&text, &null}) {
        ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
        v->put_ValueType(9);
        // The value object is given the unusable content first; what is tested is how the range
        // reacts when it has to convert it to a TW_FIX32.
        v->put_Value(*bad);
        // Takes away any description left from filling the value, so that the text checked below
        // comes from the range's own refusal.
        TakeErrorDescription();
        EXPECT_EQ(kErr20013, range_->put_RangeMaximumValue(v.Get()));
        EXPECT_EQ(L"VORN Error: Invalid parameter passed", TakeErrorDescription());
        int32_t status = 0;
        // The check goes through a built record and not through the getter, because the record's
        // bytes are what a source would receive.
        std::vector<uint8_t> bytes = Built(&status);
        EXPECT_EQ(1, status);
        ASSERT_EQ(22u, bytes.size());
        TW_FIX32 max;
        // Offset 6 skips the item type and the minimum. The whole part must still be 600, also
        // after the second bad value.
        memcpy(&max, bytes.data() + RF_MAX_OFFSET, 4);
        EXPECT_EQ(600, max.Whole);
    }
    // Choosing a container type makes a new zero container, so the type and the 300 have to be
    // stored again after the range.
    ASSERT_EQ(S_OK, cap_->put_ConType(TWON_ONEVALUE));
    ASSERT_EQ(S_OK, one_->put_OneValItemType(TWTY_UINT16));
    ASSERT_EQ(S_OK, one_->put_OneValCapValue(Value(4, 300).Get()));
    ComPtr<IVORNPolyval> v = vorn::CreatePolyval();
    v->put_ValueType(4);
    v->put_Value(text);
    EXPECT_EQ(kErr20013, one_->put_OneValCapValue(v.Get()));
    int32_t status = 0;
    std::vector<uint8_t> bytes = Built(&status);
    EXPECT_EQ(1, status);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(300, bytes[2] | bytes[3] << 8);
    // Frees the string from SysAllocString, which was needed until the last put above. The null
    // variant owns nothing.
    VariantClear(&text);
}

// The first-generation object's rebuilds and values, and the scanning object's
// configuration lists, with each allocation failing in turn: a failure leaves
// the object usable and, once every object is gone, nothing allocated.
TEST(FailingAllocations, CapabilityObjectAndConfigurationListsLeaveNothingAllocated) {
    // Made outside the round, so its own allocation is never the one that fails, and it counts
    // equally in the totals before and after.
    ComPtr<IVORNPolyval> seven = Value(5, 7);
    // Most results are ignored, because with a failing allocation any step may fail and the later
    // ones must still cope with that. The pointers are local to the round, so everything it made
    // is released when it returns.
    auto round = [&] {
        ComPtr<ICapability> cap;
        if (SUCCEEDED(vorn::CreateCapability(nullptr, IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf())))) {
            ComPtr<ICapabilityArray> array;
            ComPtr<ICapabilityEnumeration> e;
            ComPtr<ICapabilityOneValue> one;
            ComPtr<ICapabilityRange> range;
            cap.As(&array);
            cap.As(&e);
            cap.As(&one);
            cap.As(&range);
            ComPtr<IVORNPolyval> out;
            cap->put_Capability(0x0101);
            cap->put_ConType(TWON_ARRAY);
            array->put_ArrayItemType(TWTY_INT32);
            // Each change of type, count or container kind is a rebuild that may allocate, so the
            // sequence gives the failure many different places to strike.
            array->put_ArrayNumOfItems(3);
            array->put_ArrayCapValue(2, seven.Get());
            array->get_ArrayCapValue(2, out.ReleaseAndGetAddressOf());
            cap->put_ConType(TWON_ENUMERATION);
            e->put_EnumItemType(TWTY_FIX32);
            e->put_EnumNumOfItems(2);
            e->put_EnumCapValue(1, seven.Get());
            e->get_EnumCapValue(1, out.ReleaseAndGetAddressOf());
            cap->put_ConType(TWON_ONEVALUE);
            one->put_OneValItemType(TWTY_STR32);
            // The 7 goes into a text item here, which also takes the conversion from number to
            // text through the failing rounds.
            one->put_OneValCapValue(seven.Get());
            one->get_OneValCapValue(out.ReleaseAndGetAddressOf());
            cap->put_ConType(TWON_RANGE);
            range->put_RangeMaximumValue(seven.Get());
            range->get_RangeMaximumValue(out.ReleaseAndGetAddressOf());
        }
        ComPtr<IVORNAcquiro> acq;
        if (SUCCEEDED(vorn::CreateAcquiro(nullptr, IID_IVORNAcquiro, reinterpret_cast<void**>(acq.GetAddressOf())))) {
            acq->put_EnableMethodErrors(VARIANT_FALSE);
            ComPtr<IVXFastConfig> view;
            acq->put_UserFastConfigsCount(3);
            // With method errors off, a failed getter can still answer S_OK, so the pointer has to
            // be tested as well as the result.
            if (SUCCEEDED(acq->get_UserFastConfigs(2, view.GetAddressOf())) && view) view->put_BufferSize(65536);
            // Shrinks the list while view still refers to record 2 of the old one, so the
            // replacement also runs with a view outstanding.
            acq->put_UserFastConfigsCount(2);
            acq->get_BestFastConfig(view.ReleaseAndGetAddressOf());
            TestBstr name(L"VORN Virtual Scanner");
            acq->put_AcquireSourceName(name.s);
        }
    };
    round();  // the first round loads what loads once
    // Counted after the warm-up round, so what stays loaded for good is part of the baseline and
    // does not look like a leak.
    const int32_t before = KernelSeamLive(SEAM_GLOBAL);
    // Pass n lets the first n - 1 global allocations succeed and fails the next one. Once n is
    // larger than the number a round makes, the round simply runs without a failure.
    for (int n = 1; n <= 80; ++n) {
        SCOPED_TRACE(n);
        KernelSeamFailNth(SEAM_GLOBAL, n);
        round();
        // Switches the failure off after the round, so that it cannot strike in the next pass or
        // in other tests.
        KernelSeamReset();
        EXPECT_EQ(before, KernelSeamLive(SEAM_GLOBAL));
    }
}

}  // namespace
