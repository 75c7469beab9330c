// An in-process stand-in for the manager's entry: records every triplet and
// answers through a handler that a test sets.
#pragma once

#include "twain/engine.h"

#include <functional>
#include <vector>

struct Triplet {
    bool ToSource;
    TW_UINT32 Dg;
    TW_UINT16 Dat;
    TW_UINT16 Msg;
};

struct FakeDsm {
    using Handler =
        std::function<TW_UINT16(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)>;
    static inline FakeDsm* current = nullptr;
    Handler handler;
    std::vector<Triplet> calls;
    DsmLibrary library{};

    FakeDsm() {
        current = this;
        library.Entry = &Entry;
        library.Module = reinterpret_cast<HMODULE>(1);
    }
    ~FakeDsm() { current = nullptr; }

    // Binds a bare session (no manager loaded) to this fake.
    void Attach(TwainSession& s) { s.Dsm = &library; }
    void Detach(TwainSession& s) { s.Dsm = nullptr; }

    size_t Count(TW_UINT16 dat, TW_UINT16 msg) const {
        size_t n = 0;
        for (const Triplet& t : calls) n += t.Dat == dat && t.Msg == msg;
        return n;
    }

    static TW_UINT16 WINAPI Entry(pTW_IDENTITY, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                  TW_MEMREF data) {
        current->calls.push_back({dest != nullptr, dg, dat, msg});
        return current->handler ? current->handler(dest, dg, dat, msg, data) : TWRC_SUCCESS;
    }
};

// A session made without a manager, for tests of the engine's own logic.
struct BareSession {
    TwainSession s;
    FakeDsm dsm;
    BareSession() {
        s.DefaultSettings = static_cast<ScanSettings*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(ScanSettings)));
        s.CurrentSettings = static_cast<ScanSettings*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(ScanSettings)));
        s.DefaultSettings->StructSize = s.CurrentSettings->StructSize = SCAN_SETTINGS_SIZE;
        dsm.Attach(s);
    }
    ~BareSession() { dsm.Detach(s); }
};
