// The tests' event sink: an IDispatch that answers for IUnknown, IDispatch
// and one outgoing interface, counts its references (it lives on the stack of
// a test, so the count never frees it) and leaves Invoke to the test.
#pragma once

#include <windows.h>
#include <oaidl.h>

class EventSink : public IDispatch {
public:
    explicit EventSink(REFIID events) : events_(events) {}
    virtual ~EventSink() = default;
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, events_)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    LONG refs = 1;

private:
    IID events_;
};
