// Session record, OpenSession/CloseSession, the negotiation bracket and the
// one map from TWAIN return and condition codes to status codes.
#include "engine.h"

#include <new>

// The engine's blocks are the kernel's: one allocator, which the
// allocation-failure seam reaches.
void* VORN_API AllocGlobalBlock(uint32_t flags, uint32_t size) {
    return GlobalAllocPtrFlags(flags, size ? size : 1, 1);
}

int32_t VORN_API FreeGlobalBlock(void** block) {
    if (!block || !*block) return VS_INVALID_PARAM;
    GlobalFreePtr(*block);
    *block = nullptr;
    return VS_OK;
}

void FreeLockedContainer(void* locked) {
    if (!locked) return;
    HGLOBAL h = GlobalHandle(locked);
    if (h) {
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

void CopyStr32(char* field, const char* text, size_t capacity) {
    memset(field, 0, sizeof(TW_STR32));
    if (!text) return;
    size_t limit = capacity < sizeof(TW_STR32) - 1 ? capacity : sizeof(TW_STR32) - 1;
    size_t n = 0;
    while (n < limit && text[n]) ++n;
    memcpy(field, text, n);
}

TwainSession::~TwainSession() {
    JoinSaverThread();  // it may still be saving from the transfer buffer
    EndStripDecoder();
    if (TransferBuffer) FreeGlobalBlock(&TransferBuffer);
    if (Bitmap.flags & BF_ALLOCATED) FreeBitmap(&Bitmap);
    if (DefaultSettings) {
        void* p = DefaultSettings;
        FreeGlobalBlock(&p);
    }
    if (CurrentSettings) {
        void* p = CurrentSettings;
        FreeGlobalBlock(&p);
    }
    FreeSupportedCapList();
    if (RawFile != INVALID_HANDLE_VALUE) CloseHandle(RawFile);
    FreeStripBuffers();
}

TW_UINT16 TwainSession::CallDsm(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (!Dsm || !Dsm->Entry) return TWRC_FAILURE;
    return Dsm->Entry(&AppIdentity, dest, dg, dat, msg, data);
}

int32_t TwainSession::Send(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (!Dsm || !Dsm->Entry) return VS_TWAIN_NOT_INITIALIZED;
    TW_UINT16 rc = Dsm->Entry(&AppIdentity, dest, dg, dat, msg, data);
    return MapTwainResult(rc, dest);
}

static int32_t MapConditionCode(TW_UINT16 cc) {
    switch (cc) {
        case TWCC_BUMMER: return VS_TW_UNKNOWN;
        case TWCC_LOWMEMORY: return VS_TW_LOWMEMORY;
        case TWCC_NODS: return VS_TW_NODS;
        case TWCC_MAXCONNECTIONS: return VS_TW_MAXCONNECTIONS;
        case TWCC_OPERATIONERROR: return VS_TW_OPERATIONERROR;
        case TWCC_BADCAP:
        case TWCC_CAPUNSUPPORTED:
        case TWCC_CAPBADOPERATION:
        case TWCC_CAPSEQERROR: return VS_TWAIN_CAP_UNSUPPORTED;
        case TWCC_BADPROTOCOL: return VS_TW_BADPROTOCOL;
        case TWCC_BADVALUE: return VS_TWAIN_BAD_VALUE;
        case TWCC_SEQERROR: return VS_TWAIN_INVALID_STATE;
        case TWCC_BADDEST: return VS_TWAIN_CANNOT_OPEN_SOURCE;
        case TWCC_CUSTOMBASE: return VS_TWAIN_CUSTOM_BASE;
        default:
            if (cc >= TWCC_DENIED && cc <= TWCC_DENIED + 7) return VS_TWAIN_DENIED - (cc - TWCC_DENIED);
            return VS_FAIL;
    }
}

int32_t TwainSession::MapTwainResult(TW_UINT16 rc, TW_IDENTITY* dest) {
    switch (static_cast<TW_INT16>(rc)) {
        case TWRC_SUCCESS: return VS_OK;
        case TWRC_FAILURE: {
            // Asked at once, of whoever failed: the manager for its own operations.
            // A status that is not written reads as the general TWAIN failure.
            TW_STATUS status;
            memset(&status, 0, sizeof(status));
            status.ConditionCode = TWCC_BUMMER;
            if (Dsm && Dsm->Entry) Dsm->Entry(&AppIdentity, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
            return MapConditionCode(status.ConditionCode);
        }
        case TWRC_CHECKSTATUS: return VS_TWAIN_CHECK_STATUS;
        case TWRC_CANCEL: return VS_TWAIN_CANCELED;
        case TWRC_ENDOFLIST: return VS_TWAIN_END_OF_LIST;
        default: return VS_FAIL;
    }
}

// ---------------------------------------------------------------------------

static ScanSettings* NewSettingsBlock() {
    auto* s = static_cast<ScanSettings*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(ScanSettings)));
    if (s) s->StructSize = SCAN_SETTINGS_SIZE;
    return s;
}

// Makes a session with its settings blocks and a loaded, open manager;
// on failure releases everything it made.
static int32_t MakeSession(HWND parent, const ApplicationInfo* info, TwainSession** out) {
    TwainSession* s = new (std::nothrow) TwainSession();
    if (!s) return VS_NO_MEMORY;
    s->DefaultSettings = NewSettingsBlock();
    s->CurrentSettings = NewSettingsBlock();
    if (!s->DefaultSettings || !s->CurrentSettings) {
        delete s;
        return VS_NO_MEMORY;
    }
    int32_t rc = s->LoadDsm(parent);
    if (rc == VS_OK) {
        rc = s->OpenDsm(info);
        if (rc != VS_OK) s->UnloadDsm();
    }
    if (rc != VS_OK) {
        delete s;
        return rc;
    }
    *out = s;
    return VS_OK;
}

static void EndSessionObject(TwainSession* s) {
    s->ShutSource();
    s->ReleaseDsm();
    s->UnloadDsm();
    delete s;
}

int32_t VORN_API OpenSession(TwainSession** session, ApplicationInfo* info) {
    if (!session || !info) return VS_INVALID_PARAM;
    if (info->StructSize != APPLICATION_INFO_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!info->Window) return VS_INVALID_PARAM;
    try {
        HWND host = info->Window;
        HWND hidden = MakeHiddenWindow(EngineInstance(), host);
        info->Window = hidden;
        TwainSession* s = nullptr;
        int32_t rc = MakeSession(hidden, info, &s);
        if (rc != VS_OK) {
            // Leave nothing behind: no window, no class (registered also when
            // no window could be made), and the caller's record as it came.
            if (hidden)
                DestroyHiddenWindow(hidden);
            else
                UnregisterHiddenWindowClass();
            info->Window = host;
            return rc;
        }
        s->AppInfo = *info;
        *session = s;
        return VS_OK;
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

int32_t VORN_API CloseSession(TwainSession** session) {
    if (!session || !*session) return VS_INVALID_PARAM;
    TwainSession* s = *session;
    // A callback of one of the session's own calls: that call still uses it.
    if (s->InCallback || s->InPageCallback || s->InAcquire || s->InFastAcquire || s->InSearch)
        return VS_TWAIN_INVALID_STATE;
    HWND hidden = s->AppInfo.Window;
    EndSessionObject(s);
    if (hidden) DestroyHiddenWindow(hidden);
    *session = nullptr;
    return VS_OK;
}

int32_t VORN_API BeginCapNegotiation(TwainSession* session) {
    if (!session) return VS_INVALID_PARAM;
    int32_t rc = session->OpenSource();
    if (rc == VS_OK) session->NotNegotiating = 0;
    return rc;
}

int32_t VORN_API EndCapNegotiation(TwainSession* session) {
    if (!session) return VS_INVALID_PARAM;
    session->NotNegotiating = 1;
    return VS_OK;
}
