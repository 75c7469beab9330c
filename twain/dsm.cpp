// The link to the Data Source Manager: loading, the application identity,
// opening and closing the manager and the current source, the source walk,
// transfer-ending helpers and the hidden parent window.
#include "engine.h"

#include <new>

// Sessions of this process that hold the manager open, and whether the loaded
// manager serves only one application per process.
static volatile LONG g_dsmHolders = 0;
static volatile LONG g_singleAppDsm = 0;

int32_t DsmLibrary::Load() {
    Module = LoadLibraryA("TWAIN_32.DLL");
    if (!Module) return VS_TWAIN_NOT_AVAILABLE;
    Entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(Module, MAKEINTRESOURCEA(1))));
    if (!Entry) {
        FreeLibrary(Module);
        Module = nullptr;
        return VS_TWAIN_INVALID_DLL;
    }
    return VS_OK;
}

int32_t DsmLibrary::Unload() {
    if (Module) FreeLibrary(Module);
    Module = nullptr;
    Entry = nullptr;
    return VS_OK;
}

int32_t TwainSession::LoadDsm(HWND window) {
    if (!window) return VS_INVALID_PARAM;
    ParentWindow = window;
    UnloadDsm();
    auto* lib = static_cast<DsmLibrary*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(DsmLibrary)));
    if (!lib) return VS_NO_MEMORY;
    int32_t rc = lib->Load();
    if (rc != VS_OK) {
        void* p = lib;
        FreeGlobalBlock(&p);
        return rc;
    }
    Dsm = lib;
    return VS_OK;
}

int32_t TwainSession::UnloadDsm() {
    if (Dsm) {
        Dsm->Unload();
        void* p = Dsm;
        FreeGlobalBlock(&p);
        Dsm = nullptr;
    }
    return VS_OK;
}

int32_t TwainSession::OpenDsm(const ApplicationInfo* info) {
    if (!Dsm || !Dsm->Module) return VS_TWAIN_NOT_INITIALIZED;
    // Closed with the identity it was opened with. A manager that still
    // refuses stays open under that identity: it is not opened over itself.
    if (DsmOpen && CloseDsm() != VS_OK) return VS_TWAIN_INVALID_STATE;
    memset(&AppIdentity, 0, sizeof(AppIdentity));
    AppIdentity.Id = 0;
    AppIdentity.Version.MajorNum = 3;
    AppIdentity.Version.MinorNum = 5;
    AppIdentity.Version.Language = TWLG_USA;
    AppIdentity.Version.Country = TWCY_USA;
    CopyStr32(AppIdentity.Version.Info, info->VersionInfo, sizeof(info->VersionInfo));
    AppIdentity.ProtocolMajor = 1;
    AppIdentity.ProtocolMinor = 9;
    AppIdentity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyStr32(AppIdentity.Manufacturer, info->Manufacturer, sizeof(info->Manufacturer));
    CopyStr32(AppIdentity.ProductFamily, info->ProductFamily, sizeof(info->ProductFamily));
    CopyStr32(AppIdentity.ProductName, info->AppName, sizeof(info->AppName));
    int32_t rc = Send(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &ParentWindow);
    if (rc == VS_TWAIN_INVALID_STATE && g_dsmHolders > 0) {
        // A manager that serves one application per process refuses a second
        // open while another session holds it: this session shares that open.
        g_singleAppDsm = 1;
        rc = VS_OK;
    }
    if (rc == VS_OK) {
        DsmOpen = 1;
        InterlockedIncrement(&g_dsmHolders);
    }
    return rc;
}

// A manager that refuses to close is still open: the session keeps holding it,
// so that the next open or the end of the session closes it.
int32_t TwainSession::CloseDsm() {
    if (!DsmOpen) return VS_OK;
    DsmOpen = 0;
    LONG left = InterlockedDecrement(&g_dsmHolders);
    // A one-application manager stays open while other sessions hold it.
    if (left > 0 && g_singleAppDsm) return VS_OK;
    const int32_t rc = Send(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &ParentWindow);
    if (rc != VS_OK) {
        DsmOpen = 1;
        InterlockedIncrement(&g_dsmHolders);
    }
    return rc;
}

// At the end of a session or a probe: the manager is let go even when it refuses to close.
void TwainSession::ReleaseDsm() {
    CloseDsm();
    if (!DsmOpen) return;
    DsmOpen = 0;
    InterlockedDecrement(&g_dsmHolders);
}

int32_t TwainSession::OpenSource() {
    if (SourceClosed == 0) return VS_OK;
    int32_t rc = Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &SourceIdentity);
    if (rc == VS_OK) SourceClosed = 0;
    return rc;
}

int32_t TwainSession::CloseSource() {
    if (SourceClosed == 1) return VS_OK;
    int32_t rc = Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &SourceIdentity);
    if (rc == VS_OK) SourceClosed = 1;
    return rc;
}

// A source that refuses to close is still enabled or still holds transfers
// (one that refused to be disabled): it is wound down and closed again, so
// that it is not left enabled for the rest of the session.
int32_t TwainSession::ShutSource() {
    if (CloseSource() == VS_OK) return VS_OK;
    DropTransfers(true);
    DisableSource();
    return CloseSource();
}

int32_t TwainSession::GetFirstSource() {
    return Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ScratchIdentity);
}

int32_t TwainSession::GetNextSource() { return Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &ScratchIdentity); }

int32_t TwainSession::GetDefaultSource() {
    if (ChosenByName) {
        // The source chosen by name, not what a later walk left behind.
        ScratchIdentity = SourceIdentity;
        return VS_OK;
    }
    return Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &ScratchIdentity);
}

// 1 while pages are pending. A refused end is the batch's failure: the pages
// left are not taken, and the transfers are ended again and dropped so that
// the source can be disabled and closed.
int32_t TwainSession::EndTransfer() {
    TW_UINT16 rc = CallDsm(&SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &Pending);
    if (rc == TWRC_SUCCESS) return Pending.Count != 0 ? 1 : 0;
    const int32_t failure = MapTwainResult(rc, &SourceIdentity);
    if (EndTransferFailure == VS_OK) EndTransferFailure = failure != VS_OK ? failure : VS_FAIL;
    DropTransfers(true);
    return 0;
}

int32_t TwainSession::PendingTransfers(TW_UINT16 msg) {
    return SendToSource(DG_CONTROL, DAT_PENDINGXFERS, msg, &Pending);
}

// A source that still holds pages refuses to be disabled (one that answered
// no pages pending while it had some): they are dropped, the source is
// disabled after all, and the pages it kept are the batch's failure.
int32_t TwainSession::DisableSource() {
    TW_USERINTERFACE ui;
    memset(&ui, 0, sizeof(ui));
    if (CallDsm(&SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) == TWRC_SUCCESS) return VS_OK;
    TW_PENDINGXFERS dropped;
    memset(&dropped, 0, sizeof(dropped));
    if (CallDsm(&SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &dropped) != TWRC_SUCCESS) return VS_OK;
    memset(&ui, 0, sizeof(ui));
    CallDsm(&SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    return VS_FAIL;
}

int32_t TwainSession::EnableSourceQuietly() {
    TW_USERINTERFACE ui;
    memset(&ui, 0, sizeof(ui));
    ui.ShowUI = 0;
    ui.ModalUI = 0;
    ui.hParent = ParentWindow;
    CallDsm(&SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    return VS_OK;
}

// ---------------------------------------------------------------------------
// Hidden window
// ---------------------------------------------------------------------------
static const char kHiddenWindowClass[] = "MAIN_TAWIN_THREAD_WINDOW";

HINSTANCE EngineInstance() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&EngineInstance), &module);
    return module;
}

void RegisterHiddenWindowClass(HINSTANCE instance) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = kHiddenWindowClass;
    RegisterClassA(&wc);  // fails harmlessly when another session registered it
}

HWND CreateHiddenWindow(HINSTANCE instance, HWND owner) {
    return CreateWindowExA(WS_EX_TOPMOST, kHiddenWindowClass, kHiddenWindowClass,
                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 3, 3, owner, nullptr, instance,
                           nullptr);
}

HWND MakeHiddenWindow(HINSTANCE instance, HWND owner) {
    RegisterHiddenWindowClass(instance);
    return CreateHiddenWindow(instance, owner);
}

void UnregisterHiddenWindowClass() {
    // Refused while another session's window still uses the class.
    UnregisterClassA(kHiddenWindowClass, EngineInstance());
}

void DestroyHiddenWindow(HWND window) {
    DestroyWindow(window);
    UnregisterHiddenWindowClass();
}
