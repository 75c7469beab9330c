// Page acquisition: enabling the source, the message loop on the caller's
// thread, the native transfer loop and the hand-over of pages.
#include "engine.h"

enum : uint32_t { kShowUI = 1, kModalUI = 2, kPagesOnDisk = 4 };

int32_t HandOverBitmap(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, uint32_t memoryType) {
    if (!source || !(source->flags & BF_ALLOCATED) || !destination) return VS_INVALID_PARAM;
    if (memoryType == BMT_DISK) return CopyPageBitmap(source, destination, structSize);
    memcpy(destination, source, sizeof(BitmapRecord));
    source->flags &= ~static_cast<uint32_t>(BF_ALLOCATED);
    return VS_OK;
}

int32_t CopyPageBitmap(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize) {
    if (!source || !(source->flags & BF_ALLOCATED) || !destination) return VS_INVALID_PARAM;
    if (source == destination) return VS_OK;
    // Marked as kept on disk while the copy is made, so the copy goes to disk too.
    uint32_t saved = source->flags;
    source->flags |= BF_DISK;
    int32_t rc =
        CreateBitmapLike(destination, source, structSize, source->width, source->height, source->bitsPerPixel, 7);
    source->flags = saved;
    if (rc != VS_OK) return rc;
    rc = CopyBitmapData(destination, source);
    if (rc != VS_OK) {
        FreeBitmap(destination);
        return rc;
    }
    return VS_OK;
}

int32_t TwainSession::FreeSessionBitmap() {
    if (Bitmap.flags & BF_ALLOCATED) FreeBitmap(&Bitmap);
    memset(&Bitmap, 0, sizeof(Bitmap));
    return VS_OK;
}

int32_t TwainSession::TakeNativePage(TW_HANDLE handle) {
    FreeSessionBitmap();
    BitmapRecord local;
    memset(&local, 0, sizeof(local));
    // The kernel takes the handle: the bitmap adopts it, or it is freed.
    int32_t rc = BitmapFromDIB(&local, sizeof(BitmapRecord), static_cast<HGLOBAL>(handle));
    if (rc != VS_OK) return rc;
    rc = HandOverBitmap(&local, &Bitmap, sizeof(BitmapRecord), PageMemoryType);
    if (rc != VS_OK) {
        FreeBitmap(&local);
        return rc;
    }
    if (PageMemoryType == BMT_DISK) FreeBitmap(&local);
    return VS_OK;
}

// Ends whatever transfer is under way: the current one (state 7) and every
// pending one, so the source is back in state 5. A source that refuses to drop
// the pending ones at once has them ended one by one (a bounded number: one
// that always reports more would be ended for ever).
void TwainSession::DropTransfers(bool transferring) {
    if (transferring) {
        TW_UINT16 rc = CallDsm(&SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &Pending);
        if (rc == TWRC_SUCCESS && Pending.Count == 0) return;
    }
    if (PendingTransfers(MSG_RESET) == VS_OK) return;
    for (uint32_t i = 0; i < kMaxFailedPages; ++i) {
        TW_UINT16 rc = CallDsm(&SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &Pending);
        if (rc != TWRC_SUCCESS || Pending.Count == 0) return;
    }
}

// A page that cannot become a bitmap is skipped: the pages after it still reach
// the callback, and that page's code is the batch's result, as the first
// failure (a callback's own answer before it stays the result). A source whose
// pages keep failing while it reports more to come is given up on.
int32_t TwainSession::NativeTransferLoop() {
    int32_t result = VS_OK;
    int32_t pageFailure = VS_OK;
    uint32_t failedPages = 0;
    auto finish = [&](int32_t rc) { return pageFailure != VS_OK ? pageFailure : rc; };
    bool more = true;
    while (more) {
        memset(&ImageInfo, 0, sizeof(ImageInfo));
        int32_t rc = SendToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ImageInfo);
        if (rc != VS_OK) {
            PendingTransfers(MSG_RESET);
            return finish(rc);
        }
        NativeHandle = nullptr;
        TW_UINT16 twrc = CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &NativeHandle);
        switch (twrc) {
            case TWRC_FAILURE:
                rc = MapTwainResult(twrc, &SourceIdentity);
                PendingTransfers(MSG_RESET);
                return finish(rc);
            case TWRC_CANCEL: DropTransfers(true); return finish(VS_TWAIN_CANCELED);
            case TWRC_XFERDONE: {
                TW_HANDLE dib = NativeHandle;
                NativeHandle = nullptr;
                rc = TakeNativePage(dib);
                if (rc != VS_OK) {
                    if (result == VS_OK && pageFailure == VS_OK) pageFailure = rc;
                    if (++failedPages == kMaxFailedPages) {
                        DropTransfers(true);
                        return finish(rc);
                    }
                } else {
                    failedPages = 0;
                    result = DeliverPage(result, false);
                }
                if (result == VS_STOP_FEED_PAGES) {
                    DropTransfers(true);
                    return finish(result);
                }
                more = EndTransfer() != 0;
                break;
            }
            default:
                // Neither a page nor a refusal: end the transfers rather than ask again for ever.
                DropTransfers(true);
                return finish(VS_FAIL);
        }
    }
    return finish(result);
}

int32_t TwainSession::TransferPages() {
    EndTransferFailure = VS_OK;
    int32_t rc = VS_OK;
    switch (TransferMechanism) {
        case TWSX_NATIVE: rc = NativeTransferLoop(); break;
        case TWSX_FILE: rc = FileTransferLoop(); break;
        case TWSX_MEMORY: rc = MemoryTransfer(); break;
        default:
            // Nothing is taken; the ready transfers are dropped so the source can be disabled.
            DropTransfers(false);
            break;
    }
    // Pages a refused end left at the source are lost: the batch did not succeed.
    return rc == VS_OK && EndTransferFailure != VS_OK ? EndTransferFailure : rc;
}

int32_t TwainSession::AcquireEventLoop(const char* templateFile) {
    if (!Dsm || !Dsm->Entry) return VS_TWAIN_NOT_INITIALIZED;
    int32_t result = VS_OK;
    PumpSourceEvents([&](TW_UINT16 rc, TW_UINT16 message) {
        result = MapTwainResult(rc, &SourceIdentity);
        if (message == MSG_XFERREADY) {
            if (templateFile) TemplateSaveAll(this, templateFile, nullptr, nullptr, 0);  // a failed save is ignored
            result = TransferPages();
        }
    });
    return result;
}

int32_t TwainSession::TemplateEventLoop(const char* templateFile, TemplateSaveCallback saveCallback,
                                        TemplateErrorCallback errorCallback, uint32_t user) {
    if (!Dsm || !Dsm->Entry) return VS_TWAIN_NOT_INITIALIZED;
    TW_UINT16 last = TWRC_SUCCESS;
    int32_t saved = VS_OK;  // the last save's result: a failed or cancelled save is not a success
    PumpSourceEvents([&](TW_UINT16 rc, TW_UINT16 message) {
        last = rc;
        if (message == MSG_XFERREADY && templateFile) {
            // No image is taken: the ready transfers are dropped before the source is disabled.
            PendingTransfers(MSG_RESET);
            DisableSource();
            saved = TemplateSaveAll(this, templateFile, saveCallback, errorCallback, user);
            EnableSourceQuietly();
        }
    });
    const int32_t rc = last == TWRC_DSEVENT ? VS_OK : MapTwainResult(last, &SourceIdentity);
    return rc == VS_OK ? saved : rc;
}

// Reads the current transfer mechanism at its item's width.
static int32_t ReadMechanism(const CapValueRecord* answer, uint32_t* mechanism) {
    HGLOBAL h = GlobalHandle(answer->Container);
    ContainerView v;
    if (ParseContainer(answer->ConType, static_cast<const uint8_t*>(answer->Container), h ? GlobalSize(h) : 0, &v) !=
        VS_OK)
        return VS_FAIL;
    const uint8_t* item;
    if (v.ConType == TWON_ONEVALUE)
        item = v.Items;
    else if (v.ConType == TWON_ENUMERATION && v.CurrentIndex < v.NumItems)
        item = v.Items + static_cast<size_t>(v.CurrentIndex) * v.ItemSize;
    else
        return VS_FAIL;
    uint32_t value = 0;
    memcpy(&value, item, v.ItemSize < 4 ? v.ItemSize : 4);
    *mechanism = value;
    return VS_OK;
}

int32_t TwainSession::EnableAndRun(uint32_t flags, bool acquire, const char* templateFile,
                                   TemplateSaveCallback saveCallback, TemplateErrorCallback errorCallback,
                                   uint32_t user, bool toFiles) {
    // The source's events go to the hidden window, which a host window destroyed
    // while the session is open takes with it: no event could come.
    if (ParentWindow && !IsWindow(ParentWindow)) return VS_INVALID_PARAM;
    CapValueRecord* answer = nullptr;
    int32_t rc = GetCapCurrent(ICAP_XFERMECH, &answer);
    if (rc != VS_OK) return rc;
    rc = ReadMechanism(answer, &TransferMechanism);
    FreeCapValueRecord(answer);
    if (rc != VS_OK) return rc;
    TW_USERINTERFACE ui;
    memset(&ui, 0, sizeof(ui));
    ui.ShowUI = (flags & kShowUI) ? 1 : 0;
    ui.ModalUI = (flags & kModalUI) ? 1 : 0;
    ui.hParent = ParentWindow;
    if (toFiles && InSearch) SearchInterface(&ui);
    rc = SendToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    // Check-status: the source cannot run without its interface and shows it; it is enabled.
    if (rc != VS_OK && rc != VS_TWAIN_CHECK_STATUS) return rc;
    if (toFiles) return FastEventLoop();
    if (!acquire) return TemplateEventLoop(templateFile, saveCallback, errorCallback, user);
    return AcquireEventLoop(templateFile);
}

namespace {
// Marks the session's source as running a loop until the entry point returns.
struct SourceLoopScope {
    TwainSession* s;
    explicit SourceLoopScope(TwainSession* session) : s(session) { s->InAcquire = 1; }
    ~SourceLoopScope() { s->InAcquire = 0; }
    SourceLoopScope(const SourceLoopScope&) = delete;
    SourceLoopScope& operator=(const SourceLoopScope&) = delete;
};
}  // namespace

int32_t VORN_API AcquirePages(TwainSession* session, BitmapRecord* bitmap, uint32_t structSize, PageCallback callback,
                              uint32_t flags, const char* templateFile, uint32_t user) {
    if (!session || (!callback && !bitmap)) return VS_INVALID_PARAM;
    if (bitmap) {
        if (structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
        bitmap->structSize = sizeof(BitmapRecord);
    }
    if (!session->NotNegotiating) return VS_TWAIN_NEGOTIATION_OPEN;
    // From a callback of a search, an acquisition to files or an acquisition: their source is enabled.
    if (session->InSearch || session->InFastAcquire || session->InAcquire) return VS_TWAIN_INVALID_STATE;
    SourceLoopScope running(session);
    try {
        session->PageMemoryType = (flags & kPagesOnDisk) ? BMT_DISK : BMT_CONVENTIONAL;
        // What an earlier batch left in the session bitmap (the disk copy of its
        // last page, a page broken off) is not this batch's page.
        session->FreeSessionBitmap();
        int32_t rc = session->OpenSource();
        if (rc != VS_OK) return rc;
        session->PageCallback = callback;
        session->PageUser = user;
        rc = session->EnableAndRun(flags, true, templateFile, nullptr, nullptr, 0);
        const int32_t disabled = session->DisableSource();
        if (rc == VS_OK) rc = disabled;
        session->ShutSource();
        session->PageCallback = nullptr;
        session->PageUser = 0;
        // Only a batch without a callback that succeeded hands the session bitmap
        // on. Whatever else it holds (a page that could not be handed over, a disk
        // copy, a batch broken off) is nobody's page and is not kept after the call.
        if (rc != VS_OK) {
            session->FreeSessionBitmap();
            return rc;
        }
        // File transfers and raw strips leave their pages in files, not in the session bitmap.
        if (callback || session->TransferMechanism == TWSX_FILE ||
            (session->TransferMechanism == TWSX_MEMORY && session->RawToFile)) {
            session->FreeSessionBitmap();
            return VS_OK;
        }
        return HandOverBitmap(&session->Bitmap, bitmap, sizeof(BitmapRecord), 0);
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

int32_t VORN_API RunTemplateDialog(TwainSession* session, const char* fileName, TemplateSaveCallback saveCallback,
                                   TemplateErrorCallback errorCallback, uint32_t user) {
    if (!session || !fileName) return VS_INVALID_PARAM;
    if (!session->NotNegotiating) return VS_TWAIN_NEGOTIATION_OPEN;
    if (session->InSearch || session->InFastAcquire || session->InAcquire) return VS_TWAIN_INVALID_STATE;
    SourceLoopScope running(session);
    try {
        int32_t rc = session->OpenSource();
        if (rc != VS_OK) return rc;
        rc = session->EnableAndRun(kShowUI | kModalUI, false, fileName, saveCallback, errorCallback, user);
        session->DisableSource();
        session->ShutSource();
        return rc;
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

// ---------------------------------------------------------------------------
// Extended image information
// ---------------------------------------------------------------------------
namespace {
// Frees the data that a source attached to entries [first, end) too large
// for Item (end: NumInfos when ~0), and clears those Items; entries past the
// block are not the source's.
void FreeEntryData(TW_EXTIMAGEINFO* info, uint32_t first = 0, uint32_t end = ~0u) {
    HGLOBAL block = GlobalHandle(info);
    const size_t size = block ? GlobalSize(block) : 0;
    if (size < 4) return;
    uint8_t* base = reinterpret_cast<uint8_t*>(info);
    uint32_t count = end == ~0u ? info->NumInfos : end;
    const uint32_t fits = static_cast<uint32_t>((size - 4) / sizeof(TW_INFO));
    if (count > fits) count = fits;
    for (uint32_t i = first; i < count; ++i) {
        TW_INFO entry;
        memcpy(&entry, base + 4 + i * sizeof(TW_INFO), sizeof(entry));
        const uint32_t itemSize = TwainItemSize(entry.ItemType);
        if (itemSize == 0 || static_cast<uint64_t>(entry.NumItems) * itemSize <= 4 || entry.Item == 0) continue;
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(entry.Item));
        if (h == block) continue;          // the request block itself: freed by its owner, once
        if (GlobalSize(h) == 0) continue;  // not a block of this process
        GlobalUnlock(h);
        GlobalFree(h);
        entry.Item = 0;
        memcpy(base + 4 + i * sizeof(TW_INFO), &entry, sizeof(entry));
    }
}
}  // namespace

int32_t VORN_API QueryExtImageInfo(TwainSession* session, TW_EXTIMAGEINFO* info) {
    if (!session || !info) return VS_INVALID_PARAM;
    if (!session->InPageCallback) return VS_TWAIN_INVALID_STATE;
    // The source writes NumInfos entries: they must all lie inside the caller's block.
    if (HGLOBAL block = GlobalHandle(info)) {
        const uint64_t size = GlobalSize(block);
        if (size < 4 || 4 + static_cast<uint64_t>(info->NumInfos) * sizeof(TW_INFO) > size) return VS_INVALID_PARAM;
    }
    // A block reused across pages still holds the last answer: free its data first.
    FreeEntryData(info);
    const uint32_t asked = info->NumInfos;
    const int32_t rc = session->SendToSource(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, info);
    // The block holds the entries it was asked with and no more: a larger count
    // from the source would have its readers and FreeExtImageInfo go past it.
    if (info->NumInfos > asked) info->NumInfos = asked;
    // Data attached past a smaller count would be freed by no one.
    if (info->NumInfos < asked) FreeEntryData(info, info->NumInfos, asked);
    return rc;
}

int32_t VORN_API FreeExtImageInfo(TW_EXTIMAGEINFO** info) {
    if (!info || !*info) return VS_INVALID_PARAM;
    FreeEntryData(*info);
    void* p = *info;
    FreeGlobalBlock(&p);
    *info = nullptr;
    return VS_OK;
}
