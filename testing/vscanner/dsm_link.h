// A test's (or benchmark's) own link to a TWAIN manager: loads TWAIN_32.DLL, opens it with a
// hidden parent window and wraps DSM_Entry.
#pragma once

#include "twain/twain_protocol.h"

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <vector>

// Carries one application's session with a manager: Load, Open, OpenSource, then operations
// through Src, and CloseSource before the object goes away. The app and src identities are shared
// by these calls, and the manager and source recognise the session by them. CapHolder separately
// owns the global memory that capability operations pass around.
struct DsmLink {
    HMODULE module = nullptr;
    DSMENTRYPROC entry = nullptr;
    HWND window = nullptr;
    TW_IDENTITY app = {};
    TW_IDENTITY src = {};
    bool open = false;

    bool Load(const char* name = "TWAIN_32.DLL") {
        module = LoadLibraryA(name);
        if (!module) return false;
        // DSM_Entry is looked up by ordinal 1, so a library without that ordinal makes Load fail.
        entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
        return entry != nullptr;
    }

    // A null dest addresses the manager itself, a non-null one a source.
    TW_UINT16 Call(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return entry(&app, dest, dg, dat, msg, data);
    }
    TW_UINT16 Src(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) { return Call(&src, dg, dat, msg, data); }

    TW_UINT16 Open() {
        window = CreateWindowExA(0, "STATIC", "dsm test", WS_POPUP, 0, 0, 3, 3, nullptr, nullptr, nullptr, nullptr);
        memset(&app, 0, sizeof app);
        app.Version.MajorNum = 1;
        app.Version.Language = TWLG_USA;
        app.Version.Country = TWCY_USA;
        strcpy(app.Version.Info, "test");
        app.ProtocolMajor = 1;
        app.ProtocolMinor = 9;
        // DF_APP2 is not among the groups, so the manager sees a 1.x application.
        app.SupportedGroups = DG_CONTROL | DG_IMAGE;
        strcpy(app.Manufacturer, "VORN Testing");
        strcpy(app.ProductFamily, "Tests");
        strcpy(app.ProductName, "DSM test");
        TW_UINT16 rc = Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window);
        // The destructor sends MSG_CLOSEDSM only when this is set.
        open = rc == TWRC_SUCCESS;
        return rc;
    }

    // Opens the source with this product name (null: the default source).
    TW_UINT16 OpenSource(const char* name) {
        // Clearing drops the previous source's Id and leaves an empty name when name is null.
        memset(&src, 0, sizeof src);
        if (name) memcpy(src.ProductName, name, strnlen(name, sizeof src.ProductName));  // 34 characters: no NUL
        return Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src);
    }
    TW_UINT16 CloseSource() { return Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &src); }

    TW_UINT16 ConditionCode(bool ofSource = true) {
        // If the call fills in nothing, 0xEEEE comes back instead of 0, which would read as
        // TWCC_SUCCESS.
        TW_STATUS st = {0xEEEE, 0};
        Call(ofSource ? &src : nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
        return st.ConditionCode;
    }

    // Pumps this thread's messages through the source until it reports an event.
    TW_UINT16 WaitEvent(DWORD timeoutMs = 5000) {
        DWORD start = GetTickCount();
        for (;;) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                TW_EVENT ev = {&m, MSG_NULL};
                TW_UINT16 rc = Src(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
                if (rc == TWRC_DSEVENT) {
                    // A message the source consumed without news carries MSG_NULL; it is not
                    // dispatched again, and pumping goes on.
                    if (ev.TWMessage != MSG_NULL) return ev.TWMessage;
                    continue;
                }
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            // Checked only once the queue is empty. Unsigned subtraction survives the tick
            // counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
            if (GetTickCount() - start > timeoutMs) return MSG_NULL;
            // Sleeps until input arrives, but at most 20 ms, so the timeout is noticed on an idle
            // queue.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }

    ~DsmLink() {
        // The close call needs both the parent window and the library's code, so it precedes their
        // release.
        if (open) Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window);
        if (window) DestroyWindow(window);
        if (module) FreeLibrary(module);
    }
};

// A capability container in global memory, freed on scope exit.
struct CapHolder {
    TW_CAPABILITY cap = {};
    explicit CapHolder(TW_UINT16 id, TW_UINT16 con = TWON_DONTCARE16) {
        cap.Cap = id;
        cap.ConType = con;
    }
    ~CapHolder() {
        if (cap.hContainer) GlobalFree(cap.hContainer);
    }
    // A copy would free the same handle twice.
    CapHolder(const CapHolder&) = delete;
    CapHolder& operator=(const CapHolder&) = delete;
    template <class T>
    T Read() const {
        // The container must exist and hold at least sizeof(T) bytes.
        T v;
        void* p = GlobalLock(cap.hContainer);
        memcpy(&v, p, sizeof v);
        GlobalUnlock(cap.hContainer);
        return v;
    }
    std::vector<uint8_t> Bytes() const {
        // GlobalSize may exceed the size requested, so the result can have extra bytes at the end.
        size_t n = GlobalSize(cap.hContainer);
        std::vector<uint8_t> out(n);
        void* p = GlobalLock(cap.hContainer);
        if (p) memcpy(out.data(), p, n);
        GlobalUnlock(cap.hContainer);
        return out;
    }
    // The caller must delete the returned holder, which frees the container with it.
    static CapHolder* OneValue(TW_UINT16 id, TW_UINT16 type, TW_UINT32 item) {
        CapHolder* h = new CapHolder(id, TWON_ONEVALUE);
        h->cap.hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
        TW_ONEVALUE* ov = static_cast<TW_ONEVALUE*>(GlobalLock(h->cap.hContainer));
        ov->ItemType = type;
        ov->Item = item;
        GlobalUnlock(h->cap.hContainer);
        return h;
    }
};
