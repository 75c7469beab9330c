// Source choice and enumeration.
#include "engine.h"

#include <new>

// A source's TW_STR32 may come without a NUL: its text is at most 33 characters.
static size_t Str32Length(const char* field) {
    size_t n = 0;
    while (n < sizeof(TW_STR32) - 1 && field[n]) ++n;
    return n;
}

static const uint32_t kMaxSourcesSearched = 4096;

int32_t VORN_API ChooseSource(TwainSession* session, const SourceChoice* choice) {
    if (!session) return VS_INVALID_PARAM;
    // Checked before the manager is touched, so a refused choice changes nothing.
    if (choice && choice->StructSize != SOURCE_CHOICE_SIZE) return VS_BAD_STRUCT_SIZE;
    // From a callback of a loop: its source is enabled and would be closed under it.
    // From a callback of a walk: the walk's source or its place in the manager's
    // list would be taken from under it.
    if (session->InCallback || session->InPageCallback || session->InAcquire || session->InFastAcquire ||
        session->InSearch)
        return VS_TWAIN_INVALID_STATE;
    // A source that refuses to close stays the current one, marked open, so that
    // the next close tries it again: no other source may take its place.
    int32_t rc = session->CloseSource();
    if (rc != VS_OK) return rc;
    session->CloseDsm();
    rc = session->OpenDsm(&session->AppInfo);
    if (rc != VS_OK) {
        // The manager is closed: the source chosen before is chosen no more.
        memset(&session->SourceIdentity, 0, sizeof(session->SourceIdentity));
        session->ChosenByName = 0;
        return rc;
    }
    return session->SelectSource(choice != nullptr, choice);
}

int32_t TwainSession::SelectSource(bool byName, const SourceChoice* choice) {
    memset(&SourceIdentity, 0, sizeof(SourceIdentity));
    // Until a name is found, the source to open is the manager's default, and
    // that is what mode 1 of ForEachSource reports.
    ChosenByName = 0;
    if (!byName) {
        // The manager's dialog runs the thread's messages, and with them the
        // host's windows: the session is in use by the choice meanwhile.
        int32_t rc;
        {
            CallbackScope inDialog(InCallback);
            rc = Send(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &SourceIdentity);
        }
        if (rc != VS_OK) memset(&SourceIdentity, 0, sizeof(SourceIdentity));
        return rc;
    }
    CloseSource();
    if (!choice || !choice->ProductName) return VS_INVALID_PARAM;
    const char* wanted = choice->ProductName;
    size_t wantedLength = strnlen(wanted, sizeof(TW_STR32));
    if (wantedLength > sizeof(TW_STR32) - 1) return VS_INVALID_PARAM;  // longer than any product name can be
    if (GetFirstSource() != VS_OK) return VS_INVALID_PARAM;
    // A manager whose list never reaches its end would keep the search going
    // for ever: no machine has this many sources.
    uint32_t asked = 1;
    do {
        const char* name = ScratchIdentity.ProductName;
        if (Str32Length(name) == wantedLength && memcmp(name, wanted, wantedLength) == 0) {
            SourceIdentity = ScratchIdentity;
            ChosenByName = 1;
            return VS_OK;
        }
    } while (asked++ < kMaxSourcesSearched && GetNextSource() == VS_OK);
    memset(&SourceIdentity, 0, sizeof(SourceIdentity));
    return VS_INVALID_PARAM;
}

static void FreeSourceInfoStrings(SourceInfo* info) {
    void* p = info->ProductName;
    if (p) FreeGlobalBlock(&p);
    p = info->ProductFamily;
    if (p) FreeGlobalBlock(&p);
    p = info->Manufacturer;
    if (p) FreeGlobalBlock(&p);
    info->ProductName = info->ProductFamily = info->Manufacturer = nullptr;
}

int32_t TwainSession::FillSourceInfo(SourceInfo* info) {
    FreeSourceInfoStrings(info);
    char* strings[3];
    for (int i = 0; i < 3; ++i) {
        strings[i] = static_cast<char*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(TW_STR32)));
        if (!strings[i]) {
            for (int j = 0; j < i; ++j) {
                void* p = strings[j];
                FreeGlobalBlock(&p);
            }
            return VS_NO_MEMORY;
        }
    }
    CopyStr32(strings[0], ScratchIdentity.ProductName, sizeof(TW_STR32));
    CopyStr32(strings[1], ScratchIdentity.ProductFamily, sizeof(TW_STR32));
    CopyStr32(strings[2], ScratchIdentity.Manufacturer, sizeof(TW_STR32));
    info->ProductName = strings[0];
    info->ProductFamily = strings[1];
    info->Manufacturer = strings[2];
    return VS_OK;
}

namespace {
// The walk's SourceInfo record and its strings.
class SourceInfoBlock {
public:
    SourceInfoBlock() : info_(static_cast<SourceInfo*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(SourceInfo)))) {}
    ~SourceInfoBlock() {
        if (info_) {
            FreeSourceInfoStrings(info_);
            void* p = info_;
            FreeGlobalBlock(&p);
        }
    }
    SourceInfoBlock(const SourceInfoBlock&) = delete;
    SourceInfoBlock& operator=(const SourceInfoBlock&) = delete;
    SourceInfo* get() const { return info_; }

private:
    SourceInfo* info_;
};
}  // namespace

int32_t TwainSession::EnumerateSources(SourceCallback callback, uint32_t structSize, uint32_t user) {
    // A walk from the callback of a walk would move the manager's list under it.
    if (InSourceWalk) return VS_TWAIN_INVALID_STATE;
    struct Walking {
        uint32_t& flag;
        explicit Walking(uint32_t& f) : flag(f) { flag = 1; }
        ~Walking() { flag = 0; }
        Walking(const Walking&) = delete;
        Walking& operator=(const Walking&) = delete;
    } walking(InSourceWalk);
    int32_t rc = GetFirstSource();
    if (rc != VS_OK) return rc;
    SourceInfoBlock block;
    if (!block.get()) return VS_NO_MEMORY;
    if (structSize != SOURCE_INFO_SIZE) return VS_BAD_STRUCT_SIZE;
    block.get()->StructSize = SOURCE_INFO_SIZE;
    uint32_t walked = 0;
    do {
        // A manager whose list never reaches its end would keep the walk going
        // for ever: give up with a failure, not a count of sources as success.
        if (walked++ == kMaxSourcesSearched) return VS_FAIL;
        rc = FillSourceInfo(block.get());
        if (rc != VS_OK) break;
        {
            CallbackScope inCallback(InCallback);
            rc = callback(this, block.get(), user);
        }
        if (rc != VS_OK) break;
        rc = GetNextSource();
    } while (rc == VS_OK);
    return rc == VS_TWAIN_END_OF_LIST ? VS_OK : rc;
}

int32_t TwainSession::ReportDefaultSource(SourceCallback callback, uint32_t structSize, uint32_t user) {
    int32_t rc = GetDefaultSource();
    if (rc != VS_OK) return rc;
    SourceInfoBlock block;
    if (!block.get()) return VS_NO_MEMORY;
    if (structSize != SOURCE_INFO_SIZE) return VS_BAD_STRUCT_SIZE;
    block.get()->StructSize = SOURCE_INFO_SIZE;
    rc = FillSourceInfo(block.get());
    if (rc != VS_OK) return rc;
    CallbackScope inCallback(InCallback);
    return callback(this, block.get(), user);
}

int32_t VORN_API ForEachSource(TwainSession* session, SourceCallback callback, uint32_t structSize, uint32_t mode,
                               uint32_t user) {
    if (!session || !callback) return VS_INVALID_PARAM;
    if (structSize != SOURCE_INFO_SIZE) return VS_BAD_STRUCT_SIZE;
    try {
        switch (mode) {
            case 0: return session->EnumerateSources(callback, structSize, user);
            case 1: return session->ReportDefaultSource(callback, structSize, user);
            default: return VS_INVALID_PARAM;
        }
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

BOOL VORN_API IsDsmAvailable(HWND window) {
    if (!window) return FALSE;
    ApplicationInfo info;
    memset(&info, 0, sizeof(info));
    info.StructSize = APPLICATION_INFO_SIZE;
    info.Window = window;
    strcpy(info.Manufacturer, "VORN Technologies, Inc.");
    strcpy(info.ProductFamily, "VORN Applications");
    strcpy(info.VersionInfo, "Version 13.0");
    strcpy(info.AppName, "TWAIN Enum Sources");

    TwainSession* s = new (std::nothrow) TwainSession();
    if (!s) return FALSE;
    BOOL found = FALSE;
    if (s->LoadDsm(window) == VS_OK) {
        if (s->OpenDsm(&info) == VS_OK) {
            TW_IDENTITY any;
            memset(&any, 0, sizeof(any));
            found = s->CallDsm(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &any) == TWRC_SUCCESS;
            s->CloseSource();
            s->ReleaseDsm();
        }
        s->UnloadDsm();
    }
    delete s;
    return found;
}
