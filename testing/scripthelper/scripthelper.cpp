// Script helper: connects a source object's events to script functions or
// methods, gives scripts a window, and reads the page hand-over block.
#include "automation/classlib/comlib.h"
#include "kernel/kernel.h"
#include "scripthelper.h"

#include <dispex.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using comlib::ComPtr;

// The default source interface of an object and its type information.
HRESULT SourceEvents(IDispatch* source, IID* iid, ComPtr<ITypeInfo>* events) {
    // The object names its default source interface itself, and the type library that holds its
    // class is then searched for that interface. An object without IProvideClassInfo2 fails here,
    // so ForwarderFor cannot connect it. The iid is filled before the type information, so a
    // failure can leave iid set and events empty.
    ComPtr<IProvideClassInfo2> pci;
    HRESULT hr = source->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(pci.GetAddressOf()));
    if (FAILED(hr)) return hr;
    hr = pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, iid);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> cls;
    hr = pci->GetClassInfo(cls.GetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    hr = cls->GetContainingTypeLib(lib.GetAddressOf(), &index);
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(*iid, events->GetAddressOf());
}

// One connection to one source: forwards each event to its handlers.
class Forwarder final : public IDispatch {
public:
    // Pairs one event with one handler. Several targets may carry the same event; Invoke runs them
    // in the order they were added, and a pair added twice is called twice.
    struct Target {
        DISPID event;
        ComPtr<IDispatch> handler;
        DISPID member;  // DISPID_VALUE for a function object
    };
    // The event interface's own iid is answered with the plain IDispatch pointer, because a
    // connection point commonly asks its sink for that interface during Advise. The iid member
    // must therefore be filled before Advise, as ForwarderFor does.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, iid)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        // The decision to delete rests on the returned count, since refs_ may not be read again
        // once another thread could have released the object.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    // The forwarder describes no members of its own: events reach Invoke by dispid, and their
    // names are looked up in the source's type information instead.
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // The loop runs over a copy because a handler may connect or disconnect events while it is
        // being called, which would change targets_ under the iteration. The copy also holds a
        // reference to the handlers until the event is done. A failed copy becomes a COM error,
        // since no C++ exception may leave this method.
        std::vector<Target> targets;
        try {
            targets = targets_;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        for (auto& t : targets) {
            if (t.event != id) continue;
            VARIANT result;
            VariantInit(&result);
            // IDispatchEx is preferred when the handler has it, matching MemberId, which may have
            // got the dispid from that interface. The arguments pass through unchanged. Results
            // and errors are dropped, so a handler that fails does not keep the later ones from
            // the event.
            ComPtr<IDispatchEx> ex;
            if (SUCCEEDED(t.handler.As(&ex)))
                ex->InvokeEx(t.member, lcid, DISPATCH_METHOD, params, &result, nullptr, nullptr);
            else
                t.handler->Invoke(t.member, IID_NULL, lcid, DISPATCH_METHOD, params, &result, nullptr, nullptr);
            VariantClear(&result);
        }
        return S_OK;
    }
    IID iid = IID_NULL;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    ComPtr<IDispatch> source;
    ComPtr<ITypeInfo> events;
    std::vector<Target> targets_;

private:
    // Starts at 1 for the creator. ForwarderFor passes that reference to forwarders_, and
    // Disconnect gives it back.
    volatile LONG refs_ = 1;
};

// A member's dispid by name; script objects that only answer IDispatchEx
// (Wine's VBScript classes) are asked through GetDispID.
HRESULT MemberId(IDispatch* object, BSTR name, DISPID* id) {
    // The ordinary lookup comes first. If it fails and the object has no IDispatchEx, its first
    // error is returned; otherwise the answer of GetDispID counts, with case ignored in the name.
    LPOLESTR p = name;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, id);
    if (SUCCEEDED(hr)) return hr;
    ComPtr<IDispatchEx> ex;
    if (FAILED(object->QueryInterface(__uuidof(IDispatchEx), reinterpret_cast<void**>(ex.GetAddressOf())))) return hr;
    return ex->GetDispID(name, fdexNameCaseInsensitive, id);
}

// Owns the forwarders, the script windows and one answering thread. Sources are kept alive by
// their forwarders until Disconnect, so a script that wants a source released earlier calls
// DisconnectAll.
class ScriptHelper : public comlib::ObjectRoot, public comlib::DispatchImpl<IScriptHelper> {
public:
    COMLIB_IUNKNOWN
    ~ScriptHelper() {
        long answered = 0;
        // The thread works on answerer_, a member of this object, so it must have ended before the
        // members are destroyed.
        StopAnswering(&answered);
        Disconnect();
        // DestroyWindow works only on the thread that created the window, so the last release
        // belongs on the thread that called NewWindow.
        for (HWND w : windows_) DestroyWindow(w);
    }
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IScriptHelper))
            return static_cast<IScriptHelper*>(this);
        return nullptr;
    }

    STDMETHODIMP NewWindow(long* hWnd) override {
        if (!hWnd) return E_POINTER;
        // A one-pixel popup without WS_VISIBLE: it gives scripts a real window handle and shows
        // nothing. The system's STATIC class saves registering one.
        HWND w = CreateWindowExW(0, L"STATIC", L"VORN script window", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
        if (!w) return HRESULT_FROM_WIN32(GetLastError());
        try {
            windows_.push_back(w);
        } catch (...) {
            DestroyWindow(w);
            return E_OUTOFMEMORY;
        }
        *hWnd = static_cast<long>(reinterpret_cast<uintptr_t>(w));
        return S_OK;
    }

    STDMETHODIMP ConnectEvent(IDispatch* source, BSTR eventName, IDispatch* handler, long* connected) override {
        if (!source || !handler || !connected) return E_POINTER;
        *connected = 0;
        // The forwarder is made or found before the name is checked, so an unknown event name
        // still leaves the source connected, with no target added. A later call for the same
        // source reuses that forwarder.
        Forwarder* f = nullptr;
        HRESULT hr = ForwarderFor(source, &f);
        if (FAILED(hr)) return hr;
        MEMBERID id;
        LPOLESTR name = eventName;
        if (FAILED(f->events->GetIDsOfNames(&name, 1, &id))) return DISP_E_UNKNOWNNAME;
        try {
            // A function object is called through its default member, so no name is looked up on
            // the handler.
            f->targets_.push_back({id, handler, DISPID_VALUE});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        *connected = 1;
        return S_OK;
    }

    STDMETHODIMP ConnectObject(IDispatch* source, IDispatch* handler, BSTR prefix, long* connected) override {
        if (!source || !handler || !connected) return E_POINTER;
        *connected = 0;
        Forwarder* f = nullptr;
        HRESULT hr = ForwarderFor(source, &f);
        if (FAILED(hr)) return hr;
        TYPEATTR* attr = nullptr;
        if (FAILED(f->events->GetTypeAttr(&attr))) return E_FAIL;
        // The count is copied because attr is invalid after ReleaseTypeAttr; memid is taken from
        // the FUNCDESC below for the same reason.
        const WORD count = attr->cFuncs;
        f->events->ReleaseTypeAttr(attr);
        for (WORD i = 0; i < count; ++i) {
            FUNCDESC* fd = nullptr;
            if (FAILED(f->events->GetFuncDesc(i, &fd))) continue;
            const MEMBERID event = fd->memid;
            f->events->ReleaseFuncDesc(fd);
            comlib::Bstr name;
            f->events->GetDocumentation(event, name.out(), nullptr, nullptr, nullptr);
            // The handler's method is named prefix plus event name: with prefix "Obj_" the event
            // "Done" goes to "Obj_Done". Events for which the handler has no such method are
            // passed over, so S_OK with a count of 0 means that nothing matched.
            std::wstring full = std::wstring(prefix ? prefix : L"") + (name.get() ? name.get() : L"");
            comlib::Bstr member_name(full.c_str());
            DISPID member;
            if (FAILED(MemberId(handler, member_name.get(), &member))) continue;
            try {
                f->targets_.push_back({event, handler, member});
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            ++*connected;
        }
        return S_OK;
    }

    STDMETHODIMP DisconnectAll() override {
        Disconnect();
        return S_OK;
    }

    STDMETHODIMP HandoverTag(long handle, BSTR* tag) override {
        if (!tag) return E_POINTER;
        *tag = nullptr;
        uint8_t block[24];
        if (!ReadHandover(handle, block)) return E_INVALIDARG;
        // Four bytes are widened one by one to characters, so 41 42 43 44 hex gives "ABCD". A zero
        // byte ends the text early, because SysAllocString copies up to the first null.
        wchar_t text[5] = {block[0], block[1], block[2], block[3], 0};
        *tag = SysAllocString(text);
        return *tag ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP HandoverSize(long handle, long* size) override { return HandoverWord(handle, 4, size); }
    STDMETHODIMP HandoverBitmap(long handle, long* address) override { return HandoverWord(handle, 8, address); }
    STDMETHODIMP BitmapWidth(long address, long* v) override { return BitmapField(address, &BitmapRecord::width, v); }
    STDMETHODIMP BitmapHeight(long address, long* v) override { return BitmapField(address, &BitmapRecord::height, v); }
    STDMETHODIMP BitmapBitsPerPixel(long address, long* v) override {
        return BitmapField(address, &BitmapRecord::bitsPerPixel, v);
    }

    // Modal prompts of the script's own thread, which cannot answer them itself.
    STDMETHODIMP AnswerDialogs(BSTR caption, long button) override {
        long answered = 0;
        // The old thread must be gone before caption, button and the counters change, since it
        // reads them without a lock. This also keeps it to one answering thread per helper.
        StopAnswering(&answered);
        try {
            answerer_.caption = caption ? caption : L"";
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        answerer_.button = static_cast<int>(button);
        answerer_.answered = 0;
        answerer_.stop = 0;
        answerer_.thread = CreateThread(nullptr, 0, Answerer::Run, &answerer_, 0, nullptr);
        return answerer_.thread ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    }
    STDMETHODIMP StopAnswering(long* answered) override {
        if (!answered) return E_POINTER;
        // Without a running thread this just reports the count, so a second stop returns the same
        // number until AnswerDialogs resets it.
        if (answerer_.thread) {
            InterlockedExchange(&answerer_.stop, 1);
            // The wait handles no window messages, so the thread must not send any to this one. It
            // reads titles with InternalGetWindowText and posts the click, and its sleeps are
            // short enough that stop is soon noticed.
            WaitForSingleObject(answerer_.thread, INFINITE);
            CloseHandle(answerer_.thread);
            answerer_.thread = nullptr;
        }
        *answered = answerer_.answered;
        return S_OK;
    }

private:
    // State shared with the answering thread. While it runs, the owner writes only stop and the
    // thread writes only answered.
    struct Answerer {
        std::wstring caption;
        int button = IDOK;
        volatile LONG stop = 0;
        volatile LONG answered = 0;
        HANDLE thread = nullptr;
        static BOOL CALLBACK Find(HWND h, LPARAM p) {
            // The pair carries the Answerer in and the window found out.
            auto* self = reinterpret_cast<std::pair<Answerer*, HWND>*>(p);
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            char cls[32] = {};
            wchar_t title[128] = {};
            GetClassNameA(h, cls, sizeof cls);
            InternalGetWindowText(h, title, 128);  // no message to the waiting thread
            // A match is a visible window of this process with the system's dialog class and
            // exactly the wanted title. The buffer holds 127 characters and a null, so a longer
            // caption never matches.
            if (pid == GetCurrentProcessId() && !strcmp(cls, "#32770") && self->first->caption == title &&
                IsWindowVisible(h)) {
                self->second = h;
                // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE
                // too, which is why Run looks at found.second and not at the return value.
                return FALSE;
            }
            return TRUE;
        }
        static DWORD WINAPI Run(void* p) {
            auto* self = static_cast<Answerer*>(p);
            while (!self->stop) {
                Sleep(20);
                std::pair<Answerer*, HWND> found{self, nullptr};
                EnumWindows(Find, reinterpret_cast<LPARAM>(&found));
                if (!found.second) continue;
                // Imitates the notification a button sends its dialog when clicked. For IDOK (1)
                // the wParam is 1, as BN_CLICKED is 0 in the high word. Posting returns at once,
                // even if the dialog's thread is busy.
                PostMessageW(found.second, WM_COMMAND, MAKEWPARAM(self->button, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(found.second, self->button)));
                // Counts clicks posted. The loop after it waits for the dialog to go away, so that
                // one dialog is not clicked and counted again on the next scan.
                InterlockedIncrement(&self->answered);
                while (!self->stop && IsWindow(found.second)) Sleep(10);
            }
            return 0;
        }
    };

    HRESULT ForwarderFor(IDispatch* source, Forwarder** out) {
        for (Forwarder* f : forwarders_) {
            // COM promises one stable pointer per object only for IUnknown, so two IDispatch
            // pointers are compared through it. Events of one source thus share one connection.
            ComPtr<IUnknown> a, b;
            f->source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(a.GetAddressOf()));
            source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(b.GetAddressOf()));
            if (a.Get() == b.Get()) {
                *out = f;
                return S_OK;
            }
        }
        auto* f = new (std::nothrow) Forwarder();
        if (!f) return E_OUTOFMEMORY;
        HRESULT hr = SourceEvents(source, &f->iid, &f->events);
        ComPtr<IConnectionPointContainer> cpc;
        if (SUCCEEDED(hr))
            hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(cpc.GetAddressOf()));
        if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(f->iid, f->point.GetAddressOf());
        // Advise makes the source hold the forwarder, and the source member set below makes the
        // forwarder hold the source. This circle lasts until Unadvise in Disconnect.
        if (SUCCEEDED(hr)) hr = f->point->Advise(static_cast<IDispatch*>(f), &f->cookie);
        if (FAILED(hr)) {
            f->Release();
            return hr;
        }
        f->source = source;
        try {
            forwarders_.push_back(f);
        } catch (...) {
            // The connection is already live here, so it must be cut first; releasing our
            // reference alone would leave the source sending events to a forwarder that no list
            // knows.
            f->point->Unadvise(f->cookie);
            f->Release();
            return E_OUTOFMEMORY;
        }
        *out = f;
        return S_OK;
    }
    void Disconnect() {
        std::vector<Forwarder*> all;
        // The list is emptied before any outside call, so a call that comes back into the helper
        // finds no half-released forwarder.
        all.swap(forwarders_);
        for (Forwarder* f : all) {
            f->point->Unadvise(f->cookie);
            // Handlers are let go even if something else still holds a reference to the forwarder.
            f->targets_.clear();
            f->Release();
        }
    }
    static bool ReadHandover(long handle, uint8_t* out) {
        // The script's long goes through uint32_t so that a value with the top bit set is widened
        // with zeros, not with its sign: -2147483648 becomes 80000000 hex. BitmapField does the
        // same with addresses.
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
        if (!h || GlobalSize(h) < 24) return false;
        const void* p = GlobalLock(h);
        if (!p) return false;
        // Callers work on this copy, so the block is unlocked again before its fields are read.
        memcpy(out, p, 24);
        GlobalUnlock(h);
        return true;
    }
    static HRESULT HandoverWord(long handle, size_t offset, long* v) {
        if (!v) return E_POINTER;
        uint8_t block[24];
        if (!ReadHandover(handle, block)) return E_INVALIDARG;
        int32_t w;
        // Takes four bytes in the machine's order: 10 27 00 00 hex is 10000 on x86. The offset
        // must be at most 20 to stay inside the block.
        memcpy(&w, block + offset, 4);
        *v = w;
        return S_OK;
    }
    static HRESULT BitmapField(long address, int32_t BitmapRecord::*field, long* v) {
        if (!v) return E_POINTER;
        auto* rec = reinterpret_cast<const BitmapRecord*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
        // The order matters: structSize can be read only once the pointer is known to be non-null
        // and readable.
        if (!rec || IsBadReadPtr(rec, sizeof *rec) || rec->structSize != sizeof(BitmapRecord)) return E_INVALIDARG;
        *v = rec->*field;
        return S_OK;
    }
    std::vector<Forwarder*> forwarders_;
    std::vector<HWND> windows_;
    Answerer answerer_;
};

HRESULT CreateHelper(IUnknown* outer, REFIID iid, void** ppv) {
    return comlib::CreateInstance<ScriptHelper>(outer, iid, ppv);
}

HRESULT UpdateRegistry(bool doRegister) {
    return comlib::UpdateClassRegistry(1, CLSID_ScriptHelper, L"VORN.ScriptHelper.1", L"VORN.ScriptHelper",
                                       L"VORN ScriptHelper Class", doRegister);
}

// DllMain passes the number of entries to Init, so a class added here needs that number raised.
comlib::ClassEntry g_map[] = {{&CLSID_ScriptHelper, CreateHelper, UpdateRegistry, nullptr}};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        comlib::module().Init(instance, g_map, 1);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        // A null reserved means the library is being unloaded by FreeLibrary. At process end it is
        // not null and Term is skipped, since other threads are already gone and may have left
        // locks held.
        comlib::module().Term();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return comlib::module().GetClassObject(clsid, iid, ppv);
}
STDAPI DllCanUnloadNow() { return comlib::module().CanUnloadNow(); }
STDAPI DllRegisterServer() {
    HRESULT hr = comlib::module().RegisterClasses();
    // The type library is registered only after the classes have succeeded.
    return FAILED(hr) ? hr : comlib::module().RegisterTypeLib();
}
STDAPI DllUnregisterServer() {
    // Both steps run even if the first fails, so as much as possible is removed; the first failure
    // is the one returned.
    HRESULT first = comlib::module().UnregisterTypeLib();
    HRESULT hr = comlib::module().UnregisterClasses();
    return FAILED(first) ? first : hr;
}
