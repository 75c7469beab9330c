// The type library: every member, dispid and vtable slot of the interfaces.
#include "support.h"

#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

// Loads the component's type library straight from its file and compares what it describes with
// tables written out in the tests. Library opens it, Info picks one type by GUID, and
// CheckInterface walks that type's functions beside a list of Member rows; Constant searches the
// enumerations instead. The row order matters as much as the contents, because a function's vtable
// slot is worked out from its position in the expanded table. Descriptors obtained from a type
// info belong to it and go back through the matching Release call, so values needed later are
// copied out first.
struct Member {
    DISPID id;
    const wchar_t* name;
    const char* kinds;  // g get, p put, m method, in vtable order
};

// REGKIND_NONE loads the library without writing to the registry, so the tests neither need nor
// change a registration. The check is an EXPECT because a gtest ASSERT returns without a value and
// cannot stand in a function that returns one; after a failed load the caller gets an empty
// pointer.
ComPtr<ITypeLib> Library() {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(S_OK, LoadTypeLibEx(ComponentPath().c_str(), REGKIND_NONE, lib.GetAddressOf()));
    return lib;
}

// Works for interfaces, dispatch interfaces and coclasses alike, since the lookup goes by GUID
// only. A GUID the library does not hold fails the expectation and yields an empty pointer, which
// is why several callers assert on the result before using it.
ComPtr<ITypeInfo> Info(const GUID& g) {
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(S_OK, Library()->GetTypeInfoOfGuid(g, info.GetAddressOf()));
    return info;
}

// Checks every function of an interface against the table: dispid, name,
// kind and slot. Returns the functions' help strings in order.
void CheckInterface(const GUID& iid, const std::vector<Member>& members, bool dual) {
    // For a dual interface the lookup by IID gives the dispatch half, so the flag is tested on
    // this description before the code moves on to the other half.
    ComPtr<ITypeInfo> info = Info(iid);
    ASSERT_TRUE(info);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    const bool isDual = (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0;
    EXPECT_EQ(dual, isDual);
    // The count is copied because attr may not be read after ReleaseTypeAttr.
    WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    if (dual) {  // the interface half of a dual interface carries the vtable
        HREFTYPE ref;
        ComPtr<ITypeInfo> iface;
        // Index -1 is the special value that asks the dispatch half of a dual interface for its
        // interface half. From here on info, attr and count all describe that half, whose
        // functions are only the interface's own, without the inherited IUnknown and IDispatch
        // ones.
        ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(-1, &ref));
        ASSERT_EQ(S_OK, info->GetRefTypeInfo(ref, iface.GetAddressOf()));
        info = iface;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        count = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
    }
    // One entry per vtable function rather than per member: a "gp" row becomes two entries that
    // share a Member, the get before the put. The rows {1, "gp"} and {3, "p"} would thus give
    // three entries. The pointers refer into members, which outlives this vector.
    std::vector<std::pair<const Member*, char>> expected;
    for (const auto& m : members)
        for (const char* k = m.kinds; *k; ++k) expected.push_back({&m, *k});
    // Has to stop the function on a mismatch, since the loop below indexes expected by the
    // library's own count.
    ASSERT_EQ(expected.size(), count) << GuidText(iid).c_str();
    // The number of inherited slots ahead of the first own function: three from IUnknown, plus
    // four from IDispatch when the interface is dual.
    const int base = dual ? 7 : 3;
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(S_OK, info->GetFuncDesc(i, &fd));
        TestBstr name;
        // The name is looked up by the dispid just read, so both accessors of a property report
        // the same name, as the shared Member expects.
        info->GetDocumentation(fd->memid, name.out(), nullptr, nullptr, nullptr);
        const Member& m = *expected[i].first;
        // Letters other than g and p count as methods. A property put by reference has an invoke
        // kind of its own and would not match p.
        const INVOKEKIND kind = expected[i].second == 'g'   ? INVOKE_PROPERTYGET
                                : expected[i].second == 'p' ? INVOKE_PROPERTYPUT
                                                            : INVOKE_FUNC;
        EXPECT_EQ(m.id, fd->memid) << i;
        EXPECT_EQ(std::wstring(m.name), name.str()) << i;
        EXPECT_EQ(kind, fd->invkind) << name.str().c_str();
        // oVft is a byte offset, and the factor 4 is the pointer size of a 32-bit build. The first
        // function of a dual interface is expected at 7 * 4 = 28, that of a plain one at 3 * 4 =
        // 12. In kAcquiro, ManName is the fifth function (i = 4), so its put sits at (7 + 4) * 4 =
        // 44.
        EXPECT_EQ((base + static_cast<int>(i)) * 4, fd->oVft) << name.str().c_str();
        info->ReleaseFuncDesc(fd);
    }
}

// Rows stand in vtable order, so moving one changes the expected offset of those after it. The
// dispids have gaps at 30, 47 and 48 that take no slot: offsets follow from the position, never
// from the dispid. Both the slot check and the name lookup test read this table.
const std::vector<Member> kAcquiro = {
    {1, L"EnableMethodErrors", "gp"},
    {2, L"EnableTwainEvent", "gp"},
    {3, L"ManName", "p"},
    {4, L"ProdFamily", "p"},
    {5, L"Version", "p"},
    {6, L"AppName", "p"},
    {7, L"SourceCount", "g"},
    {8, L"SourceName", "g"},
    {9, L"CapsCount", "g"},
    {10, L"Capability", "g"},
    {11, L"InitSession", "m"},
    {12, L"EndSession", "m"},
    {13, L"SelectSource", "m"},
    {14, L"SetCapability", "m"},
    {15, L"GetCapability", "m"},
    {16, L"QueryCapability", "m"},
    {17, L"Acquire", "m"},
    {18, L"ShowTemplateDlg", "m"},
    {19, L"SaveTemplate", "m"},
    {20, L"LoadTemplate", "m"},
    {21, L"FileTransferName", "gp"},
    {22, L"MemBufSize", "gp"},
    {23, L"GetExtImageInfo", "m"},
    {24, L"AcquireSourceName", "p"},
    {25, L"IsAvailable", "m"},
    {26, L"SelectedSourceName", "g"},
    {27, L"FastTransferMode", "gp"},
    {28, L"FastFormat", "gp"},
    {29, L"FastBitsPerPixel", "gp"},
    {31, L"FastBufferSize", "gp"},
    {32, L"FastUsePreferredBufferSize", "gp"},
    {33, L"AcquireMulti", "m"},
    {34, L"EnableFastConfigEvent", "gp"},
    {35, L"UserFastConfigs", "g"},
    {36, L"UserFastConfigsCount", "gp"},
    {37, L"FastConfigsResult", "g"},
    {38, L"FastConfigsResultCount", "g"},
    {39, L"BestFastConfig", "g"},
    {40, L"FindFastConfig", "m"},
    {41, L"GetScanConfigs", "m"},
    {42, L"ScanConfig", "g"},
    {43, L"ScanConfigCount", "g"},
    {44, L"StopFindFastConfig", "gp"},
    {45, L"SetCapability2", "m"},
    {46, L"GetCapability2", "m"},
    {49, L"FamilyName", "g"},
    {50, L"ManufacturerName", "g"},
    {51, L"SelectedFamilyName", "g"},
    {52, L"SelectedManufacturerName", "g"},
    {53, L"EnableAcquireMultiEvent", "gp"},
    {54, L"StopFeedPages", "gp"},
    {55, L"EnableLoadTemplateEvent", "gp"},
    {56, L"EnableSaveTemplateEvent", "gp"},
    {57, L"QueryCapability2", "m"},
};

// Serves ICapability alone; ICapability2 has no EnableMethodErrors and gets its own list where it
// is checked.
const std::vector<Member> kCapability = {
    {1, L"ConType", "gp"}, {2, L"Capability", "gp"}, {3, L"EnableMethodErrors", "gp"}};
// This table and the three after it each serve two interfaces, the plain one and its dual
// successor. Names, dispids and order are the same in both; only the base slot differs, and
// CheckInterface derives that from its dual argument. A change here therefore alters the
// expectation for both generations.
const std::vector<Member> kOneValue = {{1, L"OneValItemType", "gp"}, {2, L"OneValCapValue", "gp"}};
const std::vector<Member> kEnumeration = {{1, L"EnumItemType", "gp"},
                                          {2, L"EnumCapValue", "gp"},
                                          {3, L"EnumNumOfItems", "gp"},
                                          {4, L"EnumCurrentIndex", "gp"},
                                          {5, L"EnumDefaultIndex", "gp"}};
const std::vector<Member> kRange = {{1, L"RangeItemType", "gp"},     {2, L"RangeCurrentValue", "gp"},
                                    {3, L"RangeDefaultValue", "gp"}, {4, L"RangeMinimumValue", "gp"},
                                    {5, L"RangeMaximumValue", "gp"}, {6, L"RangeStepSize", "gp"}};
const std::vector<Member> kArray = {
    {1, L"ArrayItemType", "gp"}, {2, L"ArrayCapValue", "gp"}, {3, L"ArrayNumOfItems", "gp"}};

TEST(TypeLibrary, LibraryNameVersionAndHelpString) {
    ComPtr<ITypeLib> lib = Library();
    ASSERT_TRUE(lib);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    EXPECT_EQ(LIBID_VXACQUIROLib, attr->guid);  // the stored GUID is the IDL's, byte for byte
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    lib->ReleaseTLibAttr(attr);
    TestBstr name, doc;
    // Member id -1 asks for the documentation of the library itself instead of one of its types.
    lib->GetDocumentation(-1, name.out(), doc.out(), nullptr, nullptr);
    EXPECT_EQ(L"VXACQUIROLib", name.str());
    EXPECT_EQ(L"VORN Acquiro Object Library (14.0)", doc.str());
}

TEST(TypeLibrary, ScanningInterfaceMembersDispidsAndSlots) { CheckInterface(IID_IVORNAcquiro, kAcquiro, true); }

// The first five are plain interfaces whose own functions start at slot 3, the second five are
// dual and start at slot 7. Passing the wrong flag fails on the dual check.
TEST(TypeLibrary, CapabilityInterfacesBothGenerations) {
    CheckInterface(IID_ICapability, kCapability, false);
    CheckInterface(IID_ICapabilityOneValue, kOneValue, false);
    CheckInterface(IID_ICapabilityEnumeration, kEnumeration, false);
    CheckInterface(IID_ICapabilityRange, kRange, false);
    CheckInterface(IID_ICapabilityArray, kArray, false);
    CheckInterface(IID_ICapability2, {{1, L"ConType", "gp"}, {2, L"Capability", "gp"}}, true);
    CheckInterface(IID_ICapabilityOneValue2, kOneValue, true);
    CheckInterface(IID_ICapabilityEnumeration2, kEnumeration, true);
    CheckInterface(IID_ICapabilityRange2, kRange, true);
    CheckInterface(IID_ICapabilityArray2, kArray, true);
}

// Read-only members take a single slot, which shifts what follows. In the first list CapInfo to
// CapRange fill slots 7 to 11, so the get of EnableMethodErrors is expected in slot 12, at offset
// 48.
TEST(TypeLibrary, HolderViewAndInfoInterfaces) {
    CheckInterface(IID_IVORNTwainCapability,
                   {{1, L"CapInfo", "g"},
                    {2, L"CapArray", "g"},
                    {3, L"CapEnum", "g"},
                    {4, L"CapOneValue", "g"},
                    {5, L"CapRange", "g"},
                    {6, L"EnableMethodErrors", "gp"},
                    {7, L"TwCap", "gp"}},
                   true);
    CheckInterface(IID_IVXFastConfig,
                   {{1, L"TransferMode", "gp"},
                    {2, L"FileFormat", "gp"},
                    {3, L"BufferSize", "gp"},
                    {4, L"RequiredTime", "gp"},
                    {5, L"BitsPerPixel", "gp"},
                    {6, L"Success", "g"}},
                   true);
    CheckInterface(
        IID_ItwFrame,
        {{1, L"RightMargin", "gp"}, {2, L"LeftMargin", "gp"}, {3, L"TopMargin", "gp"}, {4, L"BottomMargin", "gp"}},
        true);
    CheckInterface(IID_ItwInfo,
                   {{1, L"InfoID", "gp"},
                    {2, L"ItemType", "gp"},
                    {3, L"NumOfItems", "gp"},
                    {4, L"CondCode", "gp"},
                    {5, L"Item", "g"}},
                   true);
    CheckInterface(IID_ItwExtImageInfo,
                   {{1, L"NumOfInfos", "gp"}, {2, L"ptwInfo", "g"}, {3, L"ExtImageInfoHandle", "gp"}}, true);
}

// Goes the opposite way from CheckInterface, from name to dispid, the lookup a late-bound caller
// depends on. It uses the dispatch half as Info returns it.
TEST(TypeLibrary, ScriptNamesResolveToTheirDispids) {
    ComPtr<ITypeInfo> info = Info(IID_IVORNAcquiro);
    for (const auto& m : kAcquiro) {
        // GetIDsOfNames takes an array of non-const string pointers, hence the cast; the
        // one-element array is the address of this local.
        LPOLESTR name = const_cast<LPOLESTR>(m.name);
        MEMBERID id = 0;
        ASSERT_EQ(S_OK, info->GetIDsOfNames(&name, 1, &id)) << m.name;
        EXPECT_EQ(m.id, id) << m.name;
    }
}

TEST(TypeLibrary, EventsInDeclaredOrderWithTheirParameters) {
    ComPtr<ITypeInfo> info = Info(DIID__VORNAcquiroEvents);
    // The parameter names are listed in call order, and first is the variant type of the first
    // parameter alone. VT_PTR there means only that it is a pointer; the type pointed to is not
    // compared.
    struct {
        DISPID id;
        const wchar_t* name;
        std::vector<std::wstring> params;
        VARTYPE first;
    } events[] = {
        {1, L"AcquirePageEvent", {L"pBitmap"}, VT_I4},
        {2, L"SaveTemplateEvent", {L"pCapability"}, VT_UNKNOWN},
        {3, L"LoadTemplateEvent", {L"pCapability"}, VT_UNKNOWN},
        {4, L"FastConfigEvent", {L"pltResConfig"}, VT_PTR},
        {5, L"AcquireMultiEvent", {L"nPage", L"bstrFileName", L"bFinishScan"}, VT_I2},
        {6, L"SaveTemplateEvent2", {L"pCapability"}, VT_PTR},
        {7, L"LoadTemplateEvent2", {L"pCapability"}, VT_PTR},
    };
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    // The loop below runs a fixed seven times over events, so a different count must end the test
    // here.
    ASSERT_EQ(7, attr->cFuncs);
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < 7; ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(S_OK, info->GetFuncDesc(i, &fd));
        EXPECT_EQ(events[i].id, fd->memid);
        // Room for the event's own name and three parameters, which AcquireMultiEvent fills
        // completely. An event with more parameters would need a larger array. Starting from nulls
        // matters because all four entries are freed later, and SysFreeString accepts null.
        BSTR names[4] = {};
        UINT got = 0;
        info->GetNames(fd->memid, names, 4, &got);
        // GetNames puts the function's name first, hence the one extra and the p + 1 below.
        ASSERT_EQ(events[i].params.size() + 1, got);
        EXPECT_EQ(std::wstring(events[i].name), names[0]);
        for (UINT p = 0; p < events[i].params.size(); ++p) EXPECT_EQ(events[i].params[p], names[p + 1]);
        // The caller owns the strings GetNames returns, so they are freed once the comparisons are
        // done.
        for (auto& n : names) SysFreeString(n);
        EXPECT_EQ(events[i].first, fd->lprgelemdescParam[0].tdesc.vt) << i;
        info->ReleaseFuncDesc(fd);
    }
    TestBstr doc;
    // The stored help text has a small t where the event's name has a capital one; the comparison
    // is exact and pins that spelling.
    info->GetDocumentation(3, nullptr, doc.out(), nullptr, nullptr);
    EXPECT_EQ(L"LoadtemplateEvent", doc.str());
}

TEST(TypeLibrary, HelpStringsThatDifferFromTheName) {
    ComPtr<ITypeInfo> info = Info(IID_IVORNAcquiro);
    // Only a selection of members, looked up by dispid. The texts are compared in full, including
    // prefixes such as "method" and "property".
    struct {
        DISPID id;
        const wchar_t* doc;
    } cases[] = {
        {1, L"True to enable runtime exceptions"},
        {2, L"Enables support of multipage scanning from a TWAIN device"},
        {17, L"AcquireToRaster"},
        {24, L"AcquireSourceName"},
        {25, L"method IsAvailable"},
        {26, L"property SelectedSourceName"},
    };
    for (const auto& c : cases) {
        TestBstr doc;
        info->GetDocumentation(c.id, nullptr, doc.out(), nullptr, nullptr);
        EXPECT_EQ(std::wstring(c.doc), doc.str()) << c.id;
    }
    ComPtr<ITypeInfo> range = Info(IID_ICapabilityRange);
    TestBstr doc;
    // Dispid 6 is named RangeStepSize in kRange, while its help string lacks the prefix.
    range->GetDocumentation(6, nullptr, doc.out(), nullptr, nullptr);
    EXPECT_EQ(L"StepSize", doc.str());
}

TEST(TypeLibrary, ClassesWithDefaultAndSourceInterfaces) {
    ComPtr<ITypeInfo> cls = Info(CLSID_VORNAcquiro);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, cls->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_COCLASS, attr->typekind);
    ASSERT_EQ(2, attr->cImplTypes);
    cls->ReleaseTypeAttr(attr);
    INT flags = 0;
    // Index 1 is the second of the two interfaces, the outgoing one: its flags must be exactly
    // default and source. The flags of index 0 are not examined.
    cls->GetImplTypeFlags(1, &flags);
    EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE, flags);
    // impl is the number of interfaces the class lists, and doc is compared letter for letter, so
    // a spelling such as "VXFastCongig Class" is part of what is pinned.
    struct {
        const CLSID* clsid;
        const wchar_t* doc;
        UINT impl;
    } classes[] = {
        {&CLSID_VORNAcquiroCapability, L"VORNAcquiroCapability Class", 5},
        {&CLSID_twFrame, L"twFrame Class", 1},
        {&CLSID_twInfo, L"twInfo Class", 1},
        {&CLSID_twExtImageInfo, L"twExtImageInfo Class", 1},
        {&CLSID_VXFastConfig, L"VXFastCongig Class", 1},
        {&CLSID_VORNTwainCapability, L"VORNTwainCapability Class", 1},
        {&CLSID_Capability2, L"VORNTwnCapability2 Class", 1},
        {&CLSID_CapabilityOneValue2, L"VORNTwnCapabilityOneValue2 Class", 1},
        {&CLSID_CapabilityEnumeration2, L"VORNTwnCapabilityEnum2 Class", 1},
        {&CLSID_CapabilityArray2, L"VORNTwnCapabilityArray2 Class", 1},
        {&CLSID_CapabilityRange2, L"VORNTwnCapabilityRange2 Class", 1},
    };
    for (const auto& c : classes) {
        ComPtr<ITypeInfo> info = Info(*c.clsid);
        ASSERT_TRUE(info);
        TestBstr doc;
        info->GetDocumentation(-1, nullptr, doc.out(), nullptr, nullptr);
        EXPECT_EQ(std::wstring(c.doc), doc.str());
        // Reuses the attr of the first class, which was already handed back above.
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(c.impl, attr->cImplTypes) << c.doc;
        info->ReleaseTypeAttr(attr);
    }
}

// Constants: a value by name, searched through every enumeration of the library.
bool Constant(const wchar_t* name, long* value, UINT* enumSize = nullptr) {
    // A linear search that stops at the first match, so a name present in two enumerations would
    // give the value and size of the earlier one. The library is loaded anew for each lookup.
    ComPtr<ITypeLib> lib = Library();
    for (UINT t = 0; t < lib->GetTypeInfoCount(); ++t) {
        TYPEKIND kind;
        if (FAILED(lib->GetTypeInfoType(t, &kind)) || kind != TKIND_ENUM) continue;
        ComPtr<ITypeInfo> info;
        lib->GetTypeInfo(t, info.GetAddressOf());
        TYPEATTR* attr = nullptr;
        info->GetTypeAttr(&attr);
        // Kept for two uses after the release: the loop bound and the size reported to the caller.
        const WORD vars = attr->cVars;
        info->ReleaseTypeAttr(attr);
        for (WORD v = 0; v < vars; ++v) {
            VARDESC* vd = nullptr;
            info->GetVarDesc(v, &vd);
            TestBstr n;
            info->GetDocumentation(vd->memid, n.out(), nullptr, nullptr, nullptr);
            if (n.str() == name) {
                *value = V_I4(vd->lpvarValue);
                // The size is that of the enumeration holding the name, not of the library's
                // constants as a whole.
                if (enumSize) *enumSize = vars;
                // The early return needs its own release; the one after the if covers only names
                // that did not match.
                info->ReleaseVarDesc(vd);
                return true;
            }
            info->ReleaseVarDesc(vd);
        }
    }
    // Neither output has been written at this point, so callers must look at the result first.
    return false;
}

TEST(TypeLibrary, ConstantsAndTheSizesOfTheLargeEnumerations) {
    // A size of 0 means that the enumeration's length is not checked for that row, as with
    // V_ICAP_JPEGQUALITY. Values are compared as signed numbers, hence -32768 for
    // V_CAP_CUSTOMBASE.
    struct {
        const wchar_t* name;
        long value;
        UINT size;
    } cases[] = {
        {L"V_VTWAIN_NATIVE_MODE", 4, 3},      {L"V_VTWAIN_VALUE_STEPSIZE", -6, 6}, {L"V_TWTY_STR102", 13, 15},
        {L"V_TWON_DONTCARE16", -1, 10},       {L"V_CAP_CUSTOMBASE", -32768, 125},  {L"V_ICAP_JPEGQUALITY", 0x1153, 0},
        {L"V_TWDE_CUSTOMEVENTS", -32768, 18}, {L"V_TWSS_BUSINESSCARD", 53, 58},    {L"V_TWCY_VIETNAM", 84, 239},
        {L"V_TWLG_VIETNAMESE", 113, 129},     {L"V_TWEI_PIXELFLAVOR", 0x123F, 71}, {L"V_TWEJ_PATCHT", 7, 71},
        {L"V_TWEI_DESHADESIZE", 0x120A, 71},  {L"V_TWEI_BOOKNAME", 0x1238, 71},    {L"V_TWCC_CHECKDEVICEONLINE", 23, 0},
        {L"V_TWJQ_UNKNOWN", -4, 4},
    };
    for (const auto& c : cases) {
        long value = 0;
        UINT size = 0;
        ASSERT_TRUE(Constant(c.name, &value, &size)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
        if (c.size) {
            EXPECT_EQ(c.size, size) << c.name;
        }
    }
}

}  // namespace
