// Connection points: any number of sinks, connection order, freeing.
#include "support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "automation/classlib/comlib.h"
#include "tests/support/event_sink.h"

namespace {

std::vector<std::string> g_calls;

// A sink that records its calls; it can fail, or disconnect itself inside a call.
class Sink : public EventSink {
public:
    Sink(const char* name, HRESULT answer = S_OK) : EventSink(DIID__VORNAcquiroEvents), name_(name), answer_(answer) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        std::string call = name_ + ":" + std::to_string(id) + ":" + std::to_string(p->cArgs);
        if (p->cArgs && V_VT(&p->rgvarg[p->cArgs - 1]) == VT_I4)
            call += ":" + std::to_string(V_I4(&p->rgvarg[p->cArgs - 1]));
        EXPECT_EQ(DISPATCH_METHOD, flags);
        EXPECT_LT(1, refs);  // held by the walk, also when it disconnects below
        g_calls.push_back(call);
        if (point && cookie) {
            point->Unadvise(cookie);
            cookie = 0;
        }
        if (point && dropCookie) {
            point->Unadvise(dropCookie);
            dropCookie = 0;
        }
        return answer_;
    }
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;      // its own connection, dropped inside its call
    DWORD dropCookie = 0;  // another sink's connection, dropped inside its call

private:
    std::string name_;
    HRESULT answer_;
};

// A container that owns one point, as the scanning object does.
class Container : public IConnectionPointContainer {
public:
    Container() : point(this, DIID__VORNAcquiroEvents) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** e) override { return comlib::EnumOnePoint(&point, e); }
    STDMETHODIMP FindConnectionPoint(REFIID, IConnectionPoint** p) override {
        *p = &point;
        AddRef();
        return S_OK;
    }
    comlib::ConnectionPoint point;
    LONG refs = 1;
};

void FirePage(comlib::ConnectionPoint& point, LONG handle) {
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = handle;
    comlib::FireEvent(point, 1, &arg, 1);
}

TEST(Events, EverySinkInConnectionOrderAFailingSinkDoesNotStopTheNext) {
    g_calls.clear();
    Container c;
    Sink a("a", E_FAIL), b("b");
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(S_OK, c.point.Advise(&a, &ca));
    ASSERT_EQ(S_OK, c.point.Advise(&b, &cb));
    EXPECT_NE(ca, cb);
    FirePage(c.point, 77);
    EXPECT_EQ((std::vector<std::string>{"a:1:1:77", "b:1:1:77"}), g_calls);
    EXPECT_EQ(S_OK, c.point.Unadvise(ca));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, c.point.Unadvise(ca));
    EXPECT_EQ(1, a.refs);  // released on disconnection
    g_calls.clear();
    FirePage(c.point, 78);
    EXPECT_EQ((std::vector<std::string>{"b:1:1:78"}), g_calls);
    c.point.Clear();
    EXPECT_EQ(1, b.refs);
}

TEST(Events, ASinkMayDisconnectInsideItsCall) {
    g_calls.clear();
    Container c;
    Sink a("a"), b("b");
    DWORD cb = 0;
    ASSERT_EQ(S_OK, c.point.Advise(&a, &a.cookie));
    a.point = &c.point;
    ASSERT_EQ(S_OK, c.point.Advise(&b, &cb));
    FirePage(c.point, 1);
    FirePage(c.point, 2);
    EXPECT_EQ((std::vector<std::string>{"a:1:1:1", "b:1:1:1", "b:1:1:2"}), g_calls);
    EXPECT_EQ(1, a.refs);
    c.point.Clear();
}

// Once Unadvise has answered, the sink gets no further call, also when another
// sink disconnected it during the walk of the same event.
TEST(Events, ASinkDisconnectedByAnEarlierSinkIsNotCalledAgain) {
    g_calls.clear();
    Container c;
    Sink a("a"), b("b"), d("d");
    DWORD ca = 0, cb = 0, cd = 0;
    ASSERT_EQ(S_OK, c.point.Advise(&a, &ca));
    ASSERT_EQ(S_OK, c.point.Advise(&b, &cb));
    ASSERT_EQ(S_OK, c.point.Advise(&d, &cd));
    a.point = &c.point;
    a.dropCookie = cb;
    FirePage(c.point, 5);
    EXPECT_EQ((std::vector<std::string>{"a:1:1:5", "d:1:1:5"}), g_calls);
    EXPECT_EQ(1, b.refs);  // released by the disconnection, not kept by the walk
    EXPECT_EQ(CONNECT_E_NOCONNECTION, c.point.Unadvise(cb));
    g_calls.clear();
    FirePage(c.point, 6);
    EXPECT_EQ((std::vector<std::string>{"a:1:1:6", "d:1:1:6"}), g_calls);
    c.point.Clear();
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(1, d.refs);
}

TEST(Events, ScanningObjectOffersItsEventPointAndClassInfo) {
    auto acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(S_OK, acq.As(&cpc));
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IDispatch, point.GetAddressOf()));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf()));
    Sink a("a"), b("b");
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(S_OK, point->Advise(&a, &ca));
    ASSERT_EQ(S_OK, point->Advise(&b, &cb));
    ComPtr<IEnumConnections> e;
    ASSERT_EQ(S_OK, point->EnumConnections(e.GetAddressOf()));
    CONNECTDATA data[3];
    ULONG got = 0;
    e->Next(3, data, &got);
    ASSERT_EQ(2u, got);
    EXPECT_EQ(ca, data[0].dwCookie);
    for (ULONG i = 0; i < got; ++i) data[i].pUnk->Release();
    // A skip past the end, however far, leaves the enumerator at its end.
    for (ULONG skip : {2u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        ASSERT_EQ(S_OK, e->Reset());
        ASSERT_EQ(S_OK, e->Next(1, data, &got));
        data[0].pUnk->Release();
        EXPECT_EQ(S_FALSE, e->Skip(skip)) << skip;
        EXPECT_EQ(S_FALSE, e->Next(1, data, &got)) << skip;
        EXPECT_EQ(0u, got) << skip;
    }
    e.Reset();

    ComPtr<IProvideClassInfo2> pci;
    ASSERT_EQ(S_OK, acq.As(&pci));
    GUID source{};
    EXPECT_EQ(S_OK, pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source));
    EXPECT_EQ(DIID__VORNAcquiroEvents, source);
    ComPtr<ITypeInfo> cls;
    EXPECT_EQ(S_OK, pci->GetClassInfo(cls.GetAddressOf()));

    // Dropping the object frees its sinks, connected or not.
    pci.Reset();
    cls.Reset();
    point.Reset();
    cpc.Reset();
    acq.Reset();
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(1, b.refs);
}

}  // namespace
