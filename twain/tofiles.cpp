// Acquisition straight to files: the source writes each page into a file of its own.
#include "engine.h"

#include <stdio.h>

namespace {

bool InRanges(int32_t code, const int32_t (*ranges)[2], size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (code >= ranges[i][0] && code <= ranges[i][1]) return true;
    return false;
}

// The TWAIN file format that serves a FileFormatCode, or -1.
int32_t TwainFormatFor(int32_t code, uint16_t twff) {
    static const int32_t tiff[][2] = {{3, 3}, {17, 17}, {22, 22}, {24, 24}, {85, 88}, {93, 95}, {138, 140}, {166, 167}};
    static const int32_t fpx[][2] = {{80, 83}};
    static const int32_t exif[][2] = {{96, 98}, {101, 101}};
    switch (twff) {
        case TWFF_TIFF:
        case TWFF_TIFFMULTI: return InRanges(code, tiff, sizeof(tiff) / sizeof(tiff[0]));
        case TWFF_PICT: return code == 56;
        case TWFF_BMP: return code == 6 || code == 84;
        case TWFF_XBM: return code == 110;
        case TWFF_JFIF: return code == 10 || code == 21 || code == 23;
        case TWFF_FPX: return InRanges(code, fpx, 1);
        case TWFF_PNG: return code == 75;
        case TWFF_EXIF: return InRanges(code, exif, 2);
        default: return 0;
    }
}

}  // namespace

int32_t TwainSession::IsMultiPageFormat() const {
    static const int32_t multi[][2] = {{1, 4},     {17, 17},   {22, 22},   {24, 24},   {27, 29},
                                       {66, 68},   {71, 73},   {85, 88},   {91, 95},   {112, 112},
                                       {119, 119}, {134, 134}, {138, 140}, {146, 152}, {166, 167}};
    return InRanges(SaveFormat, multi, sizeof(multi) / sizeof(multi[0])) ? 1 : 0;
}

bool TwainSession::BuildPageFileName(char* out) const {
    if (IsMultiPageFormat() && MultiPageFile) {
        memcpy(out, BaseFileName, sizeof(BaseFileName));
        return true;
    }
    // Folder part up to the last separator, extension from the last dot after it.
    const char* base = BaseFileName;
    size_t length = strnlen(base, sizeof(BaseFileName));
    size_t titleStart = 0;
    for (size_t i = 0; i < length; ++i)
        if (base[i] == '\\' || base[i] == '/' || base[i] == ':') titleStart = i + 1;
    size_t extStart = length;
    for (size_t i = length; i > titleStart; --i)
        if (base[i - 1] == '.') {
            extStart = i - 1;
            break;
        }
    char numbered[16];
    snprintf(numbered, sizeof(numbered), "000%u", PageNumber);
    char path[MAX_PATH * 2];
    int n = snprintf(path, sizeof(path), "%.*s%s%s", static_cast<int>(extStart), base, numbered, base + extStart);
    memset(out, 0, sizeof(BaseFileName));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(BaseFileName))
        return false;  // a page name that no longer fits is not cut to another file's name
    memcpy(out, path, static_cast<size_t>(n));
    return true;
}

int32_t TwainSession::MatchFileFormat(const uint16_t* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (TwainFormatFor(SaveFormat, values[i]) == 1) {
            ChosenFileFormat = values[i];
            return VS_OK;
        }
    return VS_INVALID_PARAM;
}

int32_t TwainSession::ChooseTransferFileFormat() {
    CapContainer formats(ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION);
    TW_CAPABILITY& cap = formats.cap;
    int32_t rc = SendCapGet(&cap, MSG_GET);
    if (rc != VS_OK) return rc;
    if (!cap.hContainer) return VS_INVALID_PARAM;
    GlobalView lock(cap.hContainer);
    ContainerView v;
    if ((cap.ConType != TWON_ENUMERATION && cap.ConType != TWON_ONEVALUE) ||
        ParseContainer(cap.ConType, lock.data(), lock.size(), &v) != VS_OK ||
        (v.ItemType != TWTY_UINT16 && v.ItemType != TWTY_INT16))
        return VS_INVALID_PARAM;
    uint16_t values[64];
    uint32_t count = v.NumItems < 64 ? v.NumItems : 64;
    for (uint32_t i = 0; i < count; ++i) memcpy(&values[i], v.Items + 2 * i, 2);
    return MatchFileFormat(values, count);
}

int32_t TwainSession::FilePagesToFiles() {
    PageNumber = 0;
    bool more = true;
    while (more) {
        ++PageNumber;
        char name[sizeof(BaseFileName)];
        size_t length = BuildPageFileName(name) ? strlen(name) : sizeof(name);
        if (length >= sizeof(TW_STR255)) {
            DropTransfers(false);
            return VS_INVALID_PARAM;  // longer than the transfer's file name field
        }
        TW_SETUPFILEXFER setup;
        memset(&setup, 0, sizeof(setup));
        memcpy(setup.FileName, name, length);
        setup.Format = ChosenFileFormat;
        if (MultiPageCallback) MultiPageCallback(this, ++PageCounter, name, 0, MultiPageUser);
        int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
        if (rc != VS_OK) {
            DropTransfers(false);
            return rc;
        }
        TW_UINT16 twrc = CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
        if (twrc != TWRC_XFERDONE) {
            PageNumber = 0;
            rc = MapTwainResult(twrc, &SourceIdentity);
            DropTransfers(true);
            return rc;
        }
        if (MultiPageCallback) MultiPageCallback(this, PageCounter, name, 1, MultiPageUser);
        more = EndTransfer() != 0;
    }
    return VS_OK;
}

int32_t TwainSession::FastEventLoop() {
    if (!Dsm || !Dsm->Entry) return VS_TWAIN_NOT_INITIALIZED;
    int32_t result = VS_OK;
    PumpSourceEvents([&](TW_UINT16 rc, TW_UINT16 message) {
        result = MapTwainResult(rc, &SourceIdentity);
        if (message == MSG_XFERREADY)
            result = WantedMechanism == TWSX_FILE ? FilePagesToFiles() : VS_NOT_AVAILABLE;
        else if (message == MSG_CLOSEDSREQ || message == MSG_CLOSEDSOK)
            EmptyHook();
    });
    return result;
}

int32_t TwainSession::EnableForFastAcquire(uint32_t flags) {
    int32_t rc = EnableAndRun(flags, true, nullptr, nullptr, nullptr, 0, true);
    return rc;
}

int32_t VORN_API FastAcquireToFiles(TwainSession* session, const char* baseFileName, uint32_t flags,
                                    uint32_t transferMode, int32_t fileFormatCode, int32_t bitsPerPixel,
                                    uint32_t multiPageFile, int32_t bufferSize, uint32_t usePreferredSize,
                                    MultiPageCallback callback, uint32_t user) {
    if (!session || !baseFileName) return VS_INVALID_PARAM;
    if (strnlen(baseFileName, sizeof(session->BaseFileName)) >= sizeof(session->BaseFileName))
        return VS_INVALID_PARAM;  // does not fit a file name
    if (transferMode != 1 && transferMode != 2 && transferMode != 4) return VS_INVALID_PARAM;
    if (transferMode != 1) return VS_NOT_AVAILABLE;  // pages saved by the engine need the file layer's saver
    try {
        TwainSession* s = session;
        memset(s->BaseFileName, 0, sizeof(s->BaseFileName));
        strcpy(s->BaseFileName, baseFileName);
        s->PageCounter = 0;
        s->SaveFormat = fileFormatCode;
        s->SaveBitsPerPixel = bitsPerPixel;
        s->MultiPageFile = multiPageFile;
        s->BufferSize = bufferSize;
        s->UsePreferredSize = usePreferredSize;
        s->MultiPageCallback = callback;
        s->MultiPageUser = user;
        int32_t rc = s->OpenSource();
        if (rc != VS_OK) return rc;
        s->NotNegotiating = 0;
        s->WantedMechanism = TWSX_FILE;
        CapContainer mech(ICAP_XFERMECH, TWON_ONEVALUE);
        rc = MakeOneValue(&mech.cap, TWTY_UINT16, s->WantedMechanism);
        if (rc == VS_OK) rc = s->SendCapSet(&mech.cap, MSG_SET) == VS_OK ? VS_OK : VS_TWAIN_CAP_UNSUPPORTED;
        if (rc == VS_OK) rc = s->ChooseTransferFileFormat();
        s->NotNegotiating = 1;
        if (rc == VS_OK) {
            rc = s->EnableForFastAcquire(flags);
            s->DisableSource();
        }
        s->CloseSource();
        s->BufferSize = 0;
        s->UsePreferredSize = 1;
        s->PageCounter = 0;
        s->MultiPageCallback = nullptr;
        s->MultiPageUser = 0;
        return rc;
    } catch (...) {
        return VS_NO_MEMORY;
    }
}
