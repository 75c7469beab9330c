// Registration, class objects and the module's lock count.
#include "support.h"

#include <gtest/gtest.h>

#include "tests/support/event_sink.h"
#include "tests/support/resource_probe.h"

namespace {

struct ClassRow {
    const CLSID* clsid;
    const wchar_t* progId;
    const wchar_t* name;
    bool control;  // carries ToolboxBitmap32, DefaultIcon and Implemented Categories
};

const ClassRow kRows[12] = {
    {&CLSID_VORNAcquiro, L"VORNAcquiro.VORNAcquiro", L"VORN Acquiro Object Library (14.0)", true},
    {&CLSID_VORNAcquiroCapability, L"VORNAcquiroCapability.VORNAcquiroCapability", L"VORNAcquiroCapability Class",
     false},
    {&CLSID_twFrame, L"twFrame.twFrame", L"twFrame Class", true},
    {&CLSID_twExtImageInfo, L"twExtImageInfo.twExtImageInfo", L"twExtImageInfo Class", false},
    {&CLSID_twInfo, L"twInfo.twInfo", L"twInfo Class", false},
    {&CLSID_VXFastConfig, L"VXFastCongig.VXFastCongig", L"VXFastCongig Class", false},
    {&CLSID_VORNTwainCapability, L"VORNTwainCapability.VORNTwainCapability", L"VORNTwainCapability Class", false},
    {&CLSID_Capability2, L"VORNTwnCapability2.VORNTwnCapability2", L"VORNTwnCapability2 Class", false},
    {&CLSID_CapabilityRange2, L"VORNTwnCapabilityRange2.VORNTwnCapabilityRange2", L"VORNTwnCapabilityRange2 Class",
     false},
    {&CLSID_CapabilityArray2, L"VORNTwnCapabilityArray2.VORNTwnCapabilityArray2", L"VORNTwnCapabilityArray2 Class",
     false},
    {&CLSID_CapabilityOneValue2, L"VORNTwnCapabilityOneValue2.VORNTwnCapabilityOneValue2",
     L"VORNTwnCapabilityOneValue2 Class", false},
    {&CLSID_CapabilityEnumeration2, L"VORNTwnCapabilityEnum2.VORNTwnCapabilityEnum2", L"VORNTwnCapabilityEnum2 Class",
     false},
};

const wchar_t* kSafeScripting = L"{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const wchar_t* kSafeInit = L"{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

std::wstring ClassKey(const ClassRow& r) { return L"CLSID\\" + GuidText(*r.clsid); }
std::wstring TypeLibKey() { return L"TypeLib\\" + GuidText(LIBID_VXACQUIROLib) + L"\\1.0"; }

TEST(Registration, WritesTwelveClassesProgIdsAndTheTypeLibrary) {
    const std::wstring module = ComponentPath();
    for (const auto& r : kRows) {
        const std::wstring cls = ClassKey(r);
        const std::wstring progId = std::wstring(r.progId) + L".140";
        SCOPED_TRACE(r.progId);
        EXPECT_EQ(r.name, DefaultValue(progId));
        EXPECT_EQ(GuidText(*r.clsid), DefaultValue(progId + L"\\CLSID"));
        EXPECT_EQ(r.name, DefaultValue(r.progId));
        EXPECT_EQ(progId, DefaultValue(std::wstring(r.progId) + L"\\CurVer"));
        EXPECT_EQ(GuidText(*r.clsid), DefaultValue(std::wstring(r.progId) + L"\\CLSID"));
        EXPECT_EQ(r.name, DefaultValue(cls));
        EXPECT_EQ(progId, DefaultValue(cls + L"\\ProgID"));
        EXPECT_EQ(r.progId, DefaultValue(cls + L"\\VersionIndependentProgID"));
        EXPECT_TRUE(KeyExists(cls + L"\\Programmable"));
        EXPECT_EQ(module, DefaultValue(cls + L"\\InprocServer32"));
        EXPECT_EQ(L"Apartment", DefaultValue(cls + L"\\InprocServer32", L"ThreadingModel"));
        EXPECT_EQ(r.control, KeyExists(cls + L"\\Implemented Categories"));
        if (r.control) {
            EXPECT_EQ(module + L", 1", DefaultValue(cls + L"\\ToolboxBitmap32"));
            EXPECT_EQ(module + L", 0", DefaultValue(cls + L"\\DefaultIcon"));
        } else {
            EXPECT_FALSE(KeyExists(cls + L"\\ToolboxBitmap32"));
            EXPECT_FALSE(KeyExists(cls + L"\\DefaultIcon"));
        }
    }
    EXPECT_EQ(L"VORN Acquiro Object Library (14.0)", DefaultValue(TypeLibKey()));
    EXPECT_EQ(module, DefaultValue(TypeLibKey() + L"\\0\\win32"));
}

TEST(Registration, DefaultBuildDoesNotMarkTheObjectSafeForScripting) {
    const std::wstring cats = ClassKey(kRows[0]) + L"\\Implemented Categories\\";
    EXPECT_FALSE(KeyExists(cats + kSafeScripting));
    EXPECT_FALSE(KeyExists(cats + kSafeInit));
}

TEST(Registration, SafeBuildMarksOnlyTheScanningObjectAndUnmarksOnRemoval) {
    ASSERT_EQ(S_OK, CallDllEntry(SafeComponentPath(), "DllRegisterServer"));
    for (const auto& r : kRows) {
        const std::wstring cats = ClassKey(r) + L"\\Implemented Categories\\";
        EXPECT_EQ(r.clsid == &CLSID_VORNAcquiro, KeyExists(cats + kSafeScripting)) << r.progId;
        EXPECT_EQ(r.clsid == &CLSID_VORNAcquiro, KeyExists(cats + kSafeInit)) << r.progId;
    }
    EXPECT_EQ(L"Controls safely scriptable!",
              DefaultValue(std::wstring(L"Component Categories\\") + kSafeScripting, L"409"));
    EXPECT_EQ(S_OK, CallDllEntry(SafeComponentPath(), "DllUnregisterServer"));
    EXPECT_FALSE(KeyExists(ClassKey(kRows[0])));
    // Back to the default build for the other tests.
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
    EXPECT_FALSE(KeyExists(ClassKey(kRows[0]) + L"\\Implemented Categories\\" + kSafeScripting));
}

TEST(Registration, UnregistrationRemovesEverythingButTheClsidKey) {
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllUnregisterServer"));
    for (const auto& r : kRows) {
        EXPECT_FALSE(KeyExists(ClassKey(r))) << r.progId;
        EXPECT_FALSE(KeyExists(r.progId)) << r.progId;
        EXPECT_FALSE(KeyExists(std::wstring(r.progId) + L".140")) << r.progId;
    }
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_FALSE(KeyExists(TypeLibKey()));
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
}

// Keys a stale or foreign registration left: the class key is replaced whole,
// the ProgIDs point at this module again, and a second run changes nothing.
TEST(Registration, RegistrationOverStaleKeysAndTwiceInARow) {
    const ClassRow& r = kRows[0];
    const std::wstring cls = ClassKey(r);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (cls + L"\\Stale").c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, (cls + L"\\InprocServer32").c_str(), REG_SZ,
                                          L"C:\\elsewhere\\old.dll", 0));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, (std::wstring(r.progId) + L"\\CurVer").c_str(), REG_SZ,
                                          L"VORNAcquiro.VORNAcquiro.999", 0));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
        EXPECT_FALSE(KeyExists(cls + L"\\Stale"));
        EXPECT_EQ(ComponentPath(), DefaultValue(cls + L"\\InprocServer32"));
        EXPECT_EQ(L"Apartment", DefaultValue(cls + L"\\InprocServer32", L"ThreadingModel"));
        EXPECT_EQ(std::wstring(r.progId) + L".140", DefaultValue(std::wstring(r.progId) + L"\\CurVer"));
        EXPECT_EQ(ComponentPath(), DefaultValue(TypeLibKey() + L"\\0\\win32"));
        const std::wstring itf = L"Interface\\" + GuidText(IID_IVORNAcquiro);
        EXPECT_EQ(GuidText(LIBID_VXACQUIROLib), DefaultValue(itf + L"\\TypeLib"));
    }
}

// Unregistering what was never registered touches nothing that is not the
// component's, and reports the missing type library.
TEST(Registration, UnregisteringTwiceLeavesForeignKeysAndFailsTheSecondTime) {
    const std::wstring foreign = L"VornRegistrationTest.Foreign";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, foreign.c_str(), REG_SZ, L"kept", 0));
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllUnregisterServer"));
    const std::wstring itf = L"Interface\\" + GuidText(IID_IVORNAcquiro);
    EXPECT_FALSE(KeyExists(itf));
    EXPECT_TRUE(FAILED(CallDllEntry(ComponentPath(), "DllUnregisterServer")));
    for (const auto& r : kRows) EXPECT_FALSE(KeyExists(ClassKey(r))) << r.progId;
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_EQ(L"kept", DefaultValue(foreign));
    RegDeleteKeyW(HKEY_CLASSES_ROOT, foreign.c_str());
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
    EXPECT_TRUE(KeyExists(itf));
}

TEST(Registration, UnregistrationGoesOnWhenTheTypeLibraryIsAlreadyGone) {
    ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_VXACQUIROLib, 1, 0, 0, SYS_WIN32));
    HRESULT hr = CallDllEntry(ComponentPath(), "DllUnregisterServer");
    EXPECT_TRUE(FAILED(hr));                                                       // the first failure is reported ...
    for (const auto& r : kRows) EXPECT_FALSE(KeyExists(ClassKey(r))) << r.progId;  // ... and the classes are gone
    ASSERT_EQ(S_OK, CallDllEntry(ComponentPath(), "DllRegisterServer"));
}

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();

class ClassObjects : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(ComponentPath().c_str());
        ASSERT_TRUE(module_);
        get_ =
            reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        canUnload_ = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
        ASSERT_TRUE(get_ && canUnload_);
    }
    void TearDown() override { FreeLibrary(module_); }
    HMODULE module_ = nullptr;
    GetClassObjectFn get_ = nullptr;
    CanUnloadFn canUnload_ = nullptr;
};

TEST_F(ClassObjects, CachedFactoryArgumentsAndUnknownClass) {
    ComPtr<IClassFactory> a, b;
    ASSERT_EQ(S_OK, get_(CLSID_twFrame, IID_IClassFactory, reinterpret_cast<void**>(a.GetAddressOf())));
    ASSERT_EQ(S_OK, get_(CLSID_twFrame, IID_IClassFactory, reinterpret_cast<void**>(b.GetAddressOf())));
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(E_POINTER, get_(CLSID_twFrame, IID_IClassFactory, nullptr));
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, get_(IID_IUnknown, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_NOINTERFACE, get_(CLSID_twFrame, IID_IDispatch, &p));
}

TEST_F(ClassObjects, LockCountFollowsObjectsAndServerLocks) {
    ComPtr<IClassFactory> f;
    ASSERT_EQ(S_OK, get_(CLSID_VORNAcquiro, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())));
    EXPECT_EQ(S_OK, canUnload_());
    ComPtr<IDispatch> obj;
    ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.GetAddressOf())));
    EXPECT_EQ(S_FALSE, canUnload_());
    obj.Reset();
    EXPECT_EQ(S_OK, canUnload_());
    f->LockServer(TRUE);
    EXPECT_EQ(S_FALSE, canUnload_());
    f->LockServer(FALSE);
    EXPECT_EQ(S_OK, canUnload_());
}

// An unlock without a lock is refused: it would let the count reach 0 while an
// object lives, and the module be unloaded under it.
TEST_F(ClassObjects, AnUnlockWithoutALockLeavesTheCountAlone) {
    ComPtr<IClassFactory> f, g;
    ASSERT_EQ(S_OK, get_(CLSID_VORNAcquiro, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())));
    ASSERT_EQ(S_OK, get_(CLSID_twFrame, IID_IClassFactory, reinterpret_cast<void**>(g.GetAddressOf())));
    ASSERT_EQ(S_OK, canUnload_());
    EXPECT_EQ(E_UNEXPECTED, f->LockServer(FALSE));
    EXPECT_EQ(E_UNEXPECTED, g->LockServer(FALSE));
    EXPECT_EQ(S_OK, canUnload_());
    ComPtr<IDispatch> obj;
    ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.GetAddressOf())));
    EXPECT_EQ(S_FALSE, canUnload_());
    // A lock taken through one factory may be given back through another.
    EXPECT_EQ(S_OK, f->LockServer(TRUE));
    obj.Reset();
    EXPECT_EQ(S_FALSE, canUnload_());
    EXPECT_EQ(S_OK, g->LockServer(FALSE));
    EXPECT_EQ(S_OK, canUnload_());
    EXPECT_EQ(E_UNEXPECTED, g->LockServer(FALSE));
    EXPECT_EQ(S_OK, canUnload_());
}

// Enumerators the module hands out keep it loaded as long as they live, also
// after the object they came from is gone.
TEST_F(ClassObjects, EnumeratorsKeepTheModuleUntilTheirLastRelease) {
    ComPtr<IClassFactory> f;
    ASSERT_EQ(S_OK, get_(CLSID_VORNAcquiro, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())));
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(S_OK,
              f->CreateInstance(nullptr, IID_IConnectionPointContainer, reinterpret_cast<void**>(cpc.GetAddressOf())));
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf()));
    struct QuietSink : EventSink {
        QuietSink() : EventSink(DIID__VORNAcquiroEvents) {}
        STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            return S_OK;
        }
    } sink;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
    ComPtr<IEnumConnections> connections, clone;
    ASSERT_EQ(S_OK, point->EnumConnections(connections.GetAddressOf()));
    ASSERT_EQ(S_OK, connections->Clone(clone.GetAddressOf()));
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, cpc->EnumConnectionPoints(points.GetAddressOf()));
    point.Reset();
    cpc.Reset();
    EXPECT_EQ(S_FALSE, canUnload_());  // the point enumerator holds the object
    points.Reset();
    EXPECT_EQ(S_FALSE, canUnload_());
    connections.Reset();
    EXPECT_EQ(S_FALSE, canUnload_());
    CONNECTDATA data{};
    ULONG got = 0;
    ASSERT_EQ(S_OK, clone->Next(1, &data, &got));
    EXPECT_EQ(cookie, data.dwCookie);
    data.pUnk->Release();
    clone.Reset();
    EXPECT_EQ(S_OK, canUnload_());
    EXPECT_EQ(1, sink.refs);
}

// A minimal outer object for aggregation.
struct Outer : IUnknown {
    LONG refs = 1;
    IUnknown* inner = nullptr;
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST_F(ClassObjects, AggregationDelegatesToTheOuterObject) {
    ComPtr<IClassFactory> f;
    ASSERT_EQ(S_OK, get_(CLSID_VORNAcquiro, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())));
    Outer outer;
    void* p = nullptr;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(&outer, IID_IDispatch, &p));
    ASSERT_EQ(S_OK, f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
    IVORNAcquiro* acq = nullptr;
    ASSERT_EQ(S_OK, outer.QueryInterface(IID_IVORNAcquiro, reinterpret_cast<void**>(&acq)));
    const LONG before = outer.refs;
    acq->AddRef();  // an interface of the inner object counts on the outer one
    EXPECT_EQ(before + 1, outer.refs);
    acq->Release();
    IUnknown* back = nullptr;
    acq->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
    EXPECT_EQ(static_cast<IUnknown*>(&outer), back);
    back->Release();
    acq->Release();
    outer.inner->Release();
}

// Every class: an interface it lacks is refused with nothing handed out and
// nothing left alive; made alone or aggregated, its last release frees it.
TEST_F(ClassObjects, EveryClassRefusesMissingInterfacesAndFreesItsObjects) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.progId);
        ComPtr<IClassFactory> f;
        ASSERT_EQ(S_OK, get_(*r.clsid, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())));
        ASSERT_EQ(S_OK, canUnload_());
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, f->CreateInstance(nullptr, IID_IClassFactory, &p));
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(S_OK, canUnload_());
        EXPECT_EQ(E_POINTER, f->CreateInstance(nullptr, IID_IUnknown, nullptr));
        IUnknown* alone = nullptr;
        ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&alone)));
        EXPECT_EQ(S_FALSE, canUnload_());
        EXPECT_EQ(0u, alone->Release());
        EXPECT_EQ(S_OK, canUnload_());
        Outer outer;
        EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(&outer, IID_IDispatch, &p));
        ASSERT_EQ(S_OK, f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
        EXPECT_NE(static_cast<IUnknown*>(&outer), outer.inner);  // the inner unknown, not the outer one
        EXPECT_EQ(S_FALSE, canUnload_());
        EXPECT_EQ(0u, outer.inner->Release());
        EXPECT_EQ(S_OK, canUnload_());
        EXPECT_EQ(1, outer.refs);  // the inner object holds no reference on the outer one
    }
}

// A host that creates objects and lets COM unload the modules between them
// (CoFreeUnusedLibraries, as idle handlers do) holds no more after each round:
// no thread-local-storage index and no handle stays behind. The process has
// about a thousand such indexes; a round that kept one ended it after as many.
TEST(ModuleLifetime, ObjectsMadeAndModulesFreedAgainAndAgainHoldNothing) {
    auto round = [] {
        {
            auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
            ASSERT_TRUE(acq);
            ASSERT_EQ(S_OK, acq->put_EnableMethodErrors(VARIANT_FALSE));
            long count = -1;
            EXPECT_EQ(S_OK, acq->get_SourceCount(&count));  // no session: the kernel's message table answers
            EXPECT_EQ(0, count);
            auto value = Create<IVORNPolyval>(CLSID_VORNPolyval);
            ASSERT_TRUE(value);
            EXPECT_EQ(S_OK, value->put_LongValue(7));
        }
        CoFreeUnusedLibrariesEx(0, 0);
    };
    round();
    round();
    const int indexes = probe::TlsIndexesLeft(), handles = probe::OpenHandles();
    for (int i = 0; i < 40; ++i) round();
    EXPECT_EQ(indexes, probe::TlsIndexesLeft());
    EXPECT_LE(probe::OpenHandles(), handles + 4);
}

}  // namespace
