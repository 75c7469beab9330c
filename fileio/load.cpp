// Loading: one page, or every page, of an image file into a bitmap record
// through the page's format module. The probe finds the module; the page is
// prepared here (target, conversion mode, buffers, region, orientation) and
// the module delivers its rows to the row routine (load_rows.cpp).
#include "fileio_internal.h"

#include "colour/colour.h"
#include "kernel/owners.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace vorn::fileio {
namespace {

constexpr uint32_t kLoadBlockValue = 31744;
// Storage from which on page faults are taken ahead of the rows.
constexpr uint32_t kPrefaultBytes = 4u << 20;
// At most this much of it: a file that only claims a huge page commits no more ahead of its rows.
constexpr uint32_t kPrefaultLimit = 64u << 20;

bool ValidBits(int32_t b) {
    return (b >= 1 && b <= 8) || b == 12 || b == 16 || b == 24 || b == 32 || b == 48 || b == 64;
}
bool Swaps(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }
bool IsCmpFormat(int32_t f) { return f == 5 || f == 10 || f == 11 || (f >= 20 && f <= 24) || f == 98 || f == 101; }

// Load-mode bits 29 and 30 of the flags as page-record flags.
uint32_t LoadModeFlag(uint32_t flags) {
    static const uint32_t kModeFlags[4] = {32, 8, 4, 16};
    return kModeFlags[(flags >> 29) & 3];
}

int32_t ChooseColorOrder(int32_t asked, const FileInfoRecord& info, int32_t bits, uint32_t* out) {
    const bool deepGray = (info.colorOrder == CO_GRAY && bits == 16) || bits == 12;
    switch (asked) {
        case 0:
        case 1:
        case 2: *out = uint32_t(asked); break;
        case 3: *out = deepGray ? CO_GRAY : CO_RGB; break;
        case 4: *out = deepGray ? CO_GRAY : CO_BGR; break;
        case 5: *out = deepGray ? CO_GRAY : CO_ORDER5; break;
        case 6:
            *out = deepGray ? CO_GRAY : (info.bitsPerPixel == 24 && IsCmpFormat(info.format)) ? CO_ORDER5 : CO_BGR;
            break;
        default: *out = info.colorOrder; break;
    }
    if (*out == CO_GRAY && bits != 12 && bits != 16) return VS_INVALID_PARAM;
    if (bits == 12 && *out != CO_GRAY) return VS_INVALID_PARAM;
    return 1;
}

int32_t ConversionMode(int32_t t, int32_t f, uint32_t flags, uint32_t fileOrder, uint32_t targetOrder) {
    if (t <= 8) {
        if (flags & LF_DITHER) return t > f ? 4 : 3;
        if (t < f) return (t == 8 && fileOrder == CO_GRAY) ? 5 : 3;
        return t > f ? 2 : 0;
    }
    if (t != f) return 2;
    return fileOrder != targetOrder ? 1 : 0;
}

// A file description bitmap: the page's rows as the module delivers them,
// with room for a palette the module fills.
int32_t Describe(BitmapRecord* b, int32_t width, int32_t height, const FileInfoRecord& info, uint32_t orientation) {
    int32_t rc = InitBitmapHandle(b, BITMAP_RECORD_SIZE, width, height, info.bitsPerPixel);
    if (rc != 1) return rc;
    b->xResolution = info.xResolution;
    b->yResolution = info.yResolution;
    b->colorOrder = info.bitsPerPixel <= 8 ? CO_RGB : info.colorOrder;
    b->orientation = orientation;
    if (info.bitsPerPixel <= 8) {
        RGBQUAD none[256] = {};
        if (SetBitmapPalette(b, none, 256) != 1) return VS_NO_MEMORY;
        b->colors = 1u << info.bitsPerPixel;
    }
    return 1;
}

// Everything one page allocates, freed on every exit.
class Page {
public:
    Page() {
        work_ = static_cast<LoadWork*>(KernelCalloc(1, sizeof(LoadWork)));
        if (work_) work_->record.marker = -1;
    }
    ~Page() {
        if (!work_) return;
        LoadWorkRecord& r = work_->record;
        FreeBitmap(Bmp(&r.storedCopy));
        FreeDitherState(&work_->rowFormat);
        FreeBitmap(&work_->rowFormat);
        KernelFree(r.lineBuffer1);
        KernelFree(r.lineBuffer2);
        KernelFree(r.workLine);
        KernelFree(work_->storeBand);
        KernelFree(work_->writtenRows);
        FreeBitmap(Bmp(&r.fileDescription));
        FreeBitmap(Bmp(&r.regionDescription));
        KernelFree(work_);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    LoadWork* work() const { return work_; }

private:
    LoadWork* work_;
};

int32_t CallLoad(FilterEntry* entry, LoadContext* context) {
    if (!AcquireFilter(entry)) return VS_NOT_AVAILABLE;
    auto proc = reinterpret_cast<FltProc>(entry->procs[FLT_LOAD]);
    return ReleaseFilter(proc ? proc(context) : VS_NOT_AVAILABLE, entry);
}

void BuildContext(LoadContext* c, const LoadRequest& q, LoadWork* w, FileInfoRecord* info, LoadPageRecord* page,
                  const RECT* region, int32_t targetBits, uint32_t targetOrder) {
    const FileThreadBlock* block = GetFileThreadBlock();
    c->fileName = q.fileName;
    c->loadFlags = q.flags;
    c->rowRoutine = &LoadRowRoutine;
    c->rowUser = &w->record;
    c->getFileInformation = reinterpret_cast<GetFileInformationProc>(&GetFileInformation);
    c->invokeLoadInfoCallback = reinterpret_cast<InvokeLoadInfoProc>(&InvokeLoadInfoCallback);
    c->loadBitmapFile = reinterpret_cast<LoadBitmapFileProc>(&LoadBitmapFile);
    c->loadBitmapFromMemory = reinterpret_cast<void*>(&LoadBitmapFromMemory);
    c->setLoadInfoCallback = reinterpret_cast<SetLoadInfoCallbackProc>(&SetLoadInfoCallback);
    c->getLoadInfoUserData = reinterpret_cast<GetLoadInfoUserDataProc>(&GetLoadInfoUserData);
    c->blockValue = q.blockValue;
    c->word56 = (q.flags & LF_MODULE8) ? 0 : 1;
    if (region) {
        c->hasRegion = 1;
        c->regionLeft = region->left;
        c->regionTop = region->top < region->bottom ? region->top : region->bottom;
        c->regionWidth = region->right - region->left;
        c->regionHeight = abs(region->bottom - region->top);
    } else {
        c->fileWidth = info->width;
        c->fileHeight = info->height;
    }
    c->info = info;
    c->pageRecord = page;
    if (targetOrder == CO_GRAY) {
        c->grayTarget = 1;
        c->grayTargetBits = targetBits;
    }
    c->word2904 = block->defaultWords[1];
    c->word2908 = block->defaultWords[2];
    c->word2920 = block->defaultWords[5];
    c->word2924 = block->defaultWords[6];
    c->word2928 = block->defaultWords[7];
    memcpy(c->colourRecord, block->colourRecord, sizeof c->colourRecord);
    c->word3096 = block->word3096;
    c->word3100 = block->word3100;
    memcpy(c->moduleDefaults, block->moduleDefaults, sizeof c->moduleDefaults);
    c->pageDefaults = block->pageDefaults;
    if (q.callerWords) memcpy(c->callerWords, q.callerWords, sizeof c->callerWords);
    c->word3104 = block->word3104;
    c->kernelBlock = reinterpret_cast<ModuleFileRoutines*>(GetKernelThreadBlock());
    c->options = *q.options;
    if (!q.callback) c->options.moduleWord16 = 0;
    memcpy(c->words3164, block->words3164, sizeof c->words3164);
    w->record.options = &c->options;
}

}  // namespace

int32_t LoadPage(const LoadRequest& request, LoadPageRecord* page) {
    LoadRequest q = request;
    GetFileThreadBlock();
    if (!q.options) q.options = DefaultLoadOptions();
    if (q.options->structSize != kLoadOptionsSize) return VS_BAD_STRUCT_SIZE;
    FileInfoRecord localInfo;
    FileInfoRecord* info = q.info;
    if (!info) {
        memset(&localInfo, 0, sizeof localInfo);
        localInfo.structSize = kFileInfoSize;
        info = &localInfo;
    }
    page->flags |= LoadModeFlag(q.flags);

    // The load context is large and crosses to the module: it lives on the heap.
    HeapBlock contextBlock(sizeof(LoadContext));
    auto* context = contextBlock.as<LoadContext>();
    if (!context) return VS_NO_MEMORY;
    memset(context, 0, sizeof *context);

    int32_t rc = GetFileInformationCore(q.fileName, info, page, context, q.options);
    if (rc != 1) return rc;
    // The resolved target is the page's own: the thread's field holds the
    // last shortcut resolved, and a row callback may resolve another.
    char resolved[MAX_PATH];
    if (info->flags & FIF_SHORTCUT) {
        lstrcpynA(resolved, GetFileThreadBlock()->resolvedPath, sizeof resolved);
        q.fileName = resolved;
    }

    Page owner;
    LoadWork* w = owner.work();
    if (!w) return VS_NO_MEMORY;
    LoadWorkRecord& r = w->record;

    // The page as displayed, and the region asked of it, checked from both sides.
    const uint32_t stored = info->orientation >= 1 && info->orientation <= 8 ? info->orientation : 1;
    const int32_t displayedWidth = Swaps(stored) ? info->height : info->width;
    const int32_t displayedHeight = Swaps(stored) ? info->width : info->height;
    if (displayedWidth <= 0 || displayedHeight <= 0 || !ValidBits(info->bitsPerPixel)) return VS_INVALID_FORMAT;
    int32_t regionWidth = displayedWidth, regionHeight = displayedHeight;
    if (q.region) {
        const RECT& g = *q.region;
        if (g.left < 0 || g.top < 0 || g.bottom < 0 || g.right < g.left || g.left > displayedWidth ||
            g.right > displayedWidth || g.top > displayedHeight || g.bottom > displayedHeight)
            return VS_INVALID_WINDOW;
        regionWidth = g.right - g.left;
        regionHeight = abs(g.bottom - g.top);
        if (regionWidth == 0 || regionHeight == 0) return VS_INVALID_WINDOW;
        r.hasRegion = 1;
        r.region[0] = g.left, r.region[1] = g.top, r.region[2] = g.right, r.region[3] = g.bottom;
    }

    // A stored orientation other than top-down and bottom-up becomes 1: the
    // rows are collected as stored and turned after the module.
    const bool convert = stored != 1 && stored != 4 && !(q.options->flags & 0x10);
    const int32_t storedWidth = info->width, storedHeight = info->height;
    if (convert) {
        rc = Describe(Bmp(&r.storedCopy), storedWidth, storedHeight, *info, stored);
        if (rc != 1) return rc == VS_INVALID_SIZE ? VS_INVALID_FORMAT : rc;
        if (Swaps(stored)) {
            std::swap(info->width, info->height);
            std::swap(info->xResolution, info->yResolution);
        }
        info->orientation = 1;
        // The record now describes the page as it is loaded, no longer as
        // stored: a later probe given it must read the file again.
        info->flags &= ~uint32_t(FIF_COMPLETE);
    }
    const uint32_t rowsOrientation = convert ? 1 : stored;
    const bool swapRegion = Swaps(rowsOrientation);
    rc = Describe(Bmp(&r.regionDescription), swapRegion ? regionHeight : regionWidth,
                  swapRegion ? regionWidth : regionHeight, *info, rowsOrientation);
    if (rc != 1) return rc == VS_INVALID_SIZE ? VS_INVALID_FORMAT : rc;
    rc = Describe(Bmp(&r.fileDescription), info->width, info->height, *info, rowsOrientation);
    if (rc != 1) return rc == VS_INVALID_SIZE ? VS_INVALID_FORMAT : rc;

    const int32_t bits = ValidBits(q.bits) ? q.bits : info->bitsPerPixel;
    uint32_t order;
    rc = ChooseColorOrder(q.colorOrder, *info, bits, &order);
    if (rc != 1) return rc;

    // The target: the region's size in the orientation the rows keep.
    BitmapRecord* target = q.bitmap;
    const int32_t targetWidth = swapRegion ? regionHeight : regionWidth;
    const int32_t targetHeight = swapRegion ? regionWidth : regionHeight;
    uint32_t flags = q.flags;
    if (!(info->flags & FIF_RUNLENGTH_OK) || bits != 1) flags &= ~uint32_t(LF_RUNLENGTH);
    if (bits != 1 && bits != 24) flags &= ~uint32_t(LF_STRIPS);
    q.flags = flags;
    if (flags & LF_EXISTING) {
        if (target->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
        if (target->width != targetWidth || target->height != targetHeight || target->bitsPerPixel != bits)
            return VS_INVALID_PARAM;
        // Storage it holds stays the caller's; one set up without storage
        // gets it here when the flags ask for it.
        if (target->flags & BF_ALLOCATED) flags &= ~uint32_t(LF_ALLOCATE);
        q.flags = flags;
    } else {
        if (q.structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
        rc = InitBitmapHandle(target, BITMAP_RECORD_SIZE, targetWidth, targetHeight, bits);
        if (rc != 1) return rc;
    }
    target->orientation = rowsOrientation;
    target->xResolution = info->xResolution;
    target->yResolution = info->yResolution;
    if (bits > 8) target->colorOrder = order;
    r.target = Mod(target);

    bool allocated = false;
    struct TargetGuard {
        BitmapRecord* target;
        bool* allocated;
        int32_t* result;
        ~TargetGuard() {
            if (*result != 1 && *allocated) FreeBitmap(target);
        }
    } guard{target, &allocated, &rc};
    if (flags & LF_ALLOCATE) {
        const uint32_t type = (flags & LF_STRIPS)      ? BMT_SUPER_COMPRESSED | BMT_CONVENTIONAL
                              : (flags & LF_RUNLENGTH) ? BMT_COMPRESSED | BMT_CONVENTIONAL
                                                       : BMT_CONVENTIONAL;
        rc = AllocateBitmap(target, type);
        if (rc != 1) return rc;
        allocated = true;
        w->freshTarget = true;
        // Without room for the row bits every row is written.
        w->writtenRows = static_cast<uint8_t*>(KernelCalloc(1, (uint32_t(target->height) + 7) / 8));
        // Run-length storage is reserved ahead at a fifth more than a quarter
        // of the plain size (a hint: the store grows as it must).
        if (target->flags & BF_RUNLENGTH) {
            const uint64_t plain = vorn::AlignedRowBytes(uint32_t(target->width), 1) * uint32_t(target->height);
            const uint64_t ahead = plain / 4 + plain / 20;
            ReserveCompressedStorage(target, ahead > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(ahead));
        }
    }
    // A JPEG asked in ColorOrder 5 is delivered in BGR and turned by the row
    // conversion (mode 1), so the transform has one home in the colour library.

    r.mode = ConversionMode(bits, info->bitsPerPixel, flags, info->colorOrder, bits > 8 ? order : CO_RGB);
    const uint32_t lineBytes =
        MaxLineBytes(uint32_t(info->width), uint32_t(info->bitsPerPixel), uint32_t(targetWidth), uint32_t(bits));
    if (r.mode != 0 || r.hasRegion) {
        r.lineBuffer1 = static_cast<uint8_t*>(KernelCalloc(1, lineBytes + 8));
        if (!r.lineBuffer1) return rc = VS_NO_MEMORY;
        if (r.mode == 4) {
            r.lineBuffer2 = static_cast<uint8_t*>(KernelCalloc(1, lineBytes + 8));
            if (!r.lineBuffer2) return rc = VS_NO_MEMORY;
        }
    }
    r.storeRows = (flags & LF_STORE) ? 1 : 0;
    r.callback = q.callback;
    r.callbackUser = q.userData;
    r.feedInfo = info;

    const int32_t access = (flags & LF_STORE) ? AccessBitmap(target) : 1;
    struct AccessGuard {
        BitmapRecord* target;
        int32_t access;
        ~AccessGuard() { ReleaseBitmapAccess(target, access); }
    } accessGuard{target, access};
    // Fresh storage of a large page takes its page faults on a helper thread
    // while the module decodes; with a row callback (which may reach the
    // storage itself) it does not.
    std::unique_ptr<StoragePrefault> prefault;
    if (allocated && (flags & LF_STORE) && !q.callback && InPlainMemory(target) && target->data &&
        target->dataSize >= kPrefaultBytes) {
        prefault = std::make_unique<StoragePrefault>(target->data, std::min(target->dataSize, kPrefaultLimit));
        if (prefault->running()) w->prefault = prefault.get();
    }
    // Storage outside plain memory (a temporary file) takes the converted rows
    // a band at a time.
    if ((flags & LF_STORE) && !q.callback && !InPlainMemory(target) && target->bytesPerLine) {
        const uint32_t bandRows = std::max(1u, std::min(64u, (1u << 20) / target->bytesPerLine));
        w->storeBand = static_cast<uint8_t*>(KernelAlloc(bandRows * target->bytesPerLine));
        if (!w->storeBand) return rc = VS_NO_MEMORY;
        w->storeBandRows = int32_t(bandRows);
    }

    BuildContext(context, q, w, info, page, q.region, bits, bits > 8 ? order : CO_RGB);
    if (info->flags & FIF_FROM_LOADINFO) {
        const int32_t file = RoutedOpen(q.fileName, MODULE_OPEN_READ, MODULE_SHARE_READ);
        if (file == -1) return rc = VS_FILE_NOT_FOUND;
        InvokeLoadInfoCallback(file, &context->loadInfo);
        context->loadInfoFilled = 1;
        memcpy(context->loadInfoTail, reinterpret_cast<uint8_t*>(&context->loadInfo) + sizeof(LoadInfoRecord) - 12, 12);
        RoutedClose(file);
    }
    if (convert) {
        context->rowRoutine = &CollectStoredRows;
        context->rows = &r.storedCopy;
    } else {
        context->rows = &r.fileDescription;
    }

    FilterEntry* entry = FormatToFilter(info->format);
    if (!entry) return rc = VS_INVALID_FORMAT;
    if (entry == kPostScriptClass) {
        rc = CallLoad(FilterByCode("PDF"), context);
        if (rc != 1) rc = CallLoad(FilterByCode("EPS"), context);
    } else {
        page->filterIndex = FilterIndexOf(entry);
        rc = CallLoad(entry, context);
    }
    if (rc == 2) rc = 1;
    if (rc == 1 && convert) rc = FeedCollectedRows(&r);
    if (rc == 1) rc = FlushStoredRows(w);
    if (rc != 1 && (target->lut && !(q.flags & LF_EXISTING))) FreeBitmapExtras(target);
    return rc;
}

int32_t LoadFileCore(const LoadRequest& request) {
    LoadRequest q = request;
    if (!q.fileName || !q.bitmap) return VS_INVALID_PARAM;
    GetFileThreadBlock();  // starts the layer (and its default options) for the thread
    if (!q.options) q.options = DefaultLoadOptions();
    if (q.options->structSize != kLoadOptionsSize) return VS_BAD_STRUCT_SIZE;
    FileInfoRecord localInfo;
    if (!q.info) {
        memset(&localInfo, 0, sizeof localInfo);
        localInfo.structSize = kFileInfoSize;
        q.info = &localInfo;
    }
    LoadPageRecord page;
    memset(&page, 0, sizeof page);
    if (q.bits == 16 || q.bits == 32 || q.bits == 64) page.flags |= LPR_DEEP;
    page.bitsAsked = q.bits;

    int32_t result;
    if (!(q.flags & LF_EVERY_PAGE) || !q.callback) {
        result = LoadPage(q, &page);
    } else {
        // Every page from the options' page on: each is probed, then loaded.
        LoadOptions options = *q.options;
        q.options = &options;
        const int32_t firstPage = options.pageNumber > 0 ? options.pageNumber : 1;
        result = 1;
        // Storage allocated for a page is the load's until the next page is
        // set up in the same record; a callback that keeps a page takes it
        // out of the record. A load that allocates nothing still gives each
        // page's record its palette (and region), the load's as well.
        const bool allocates = (q.flags & LF_ALLOCATE) && !(q.flags & LF_EXISTING);
        const bool describes = !(q.flags & (LF_ALLOCATE | LF_EXISTING));
        bool holdsPage = false, holdsParts = false;
        char resolved[MAX_PATH];
        for (int32_t p = firstPage; p > 0; ++p) {
            options.pageNumber = p;
            page.flags |= LoadModeFlag(q.flags);
            int32_t rc = GetFileInformationCore(q.fileName, q.info, &page, nullptr, &options);
            if (rc == VS_PAGE_NOT_FOUND && p > firstPage) break;
            if (rc != 1) {
                result = rc;
                break;
            }
            if ((q.info->flags & FIF_SHORTCUT) && q.fileName != resolved) {
                lstrcpynA(resolved, GetFileThreadBlock()->resolvedPath, sizeof resolved);
                q.fileName = resolved;
            }
            if (p > firstPage && p > q.info->page) break;
            if ((holdsPage && (q.bitmap->flags & BF_ALLOCATED)) || holdsParts) FreeBitmap(q.bitmap);
            rc = LoadPage(q, &page);
            holdsPage = allocates && rc == 1;
            holdsParts = describes && rc == 1;
            q.info->flags = (q.info->flags & ~uint32_t(FIF_COMPLETE)) | FIF_KEEP_FORMAT;
            page.flags &= LPR_FROM_INFO;
            q.info->width = q.info->height = 0;
            if (rc != 1) {
                result = rc;
                break;
            }
            if (page.pageCount > 0 && p >= page.pageCount) break;
        }
    }
    if (page.moduleData) FreeModuleData(page.filterIndex, page.moduleData);
    return result;
}

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" {

int32_t VORN_API LoadFile(const char* fileName, BitmapRecord* bitmap, uint32_t structSize, int32_t bits,
                          int32_t colorOrder, uint32_t flags, LoadRowCallback callback, void* userData,
                          LoadOptions* options, FileInfoRecord* info) {
    if (!fileName || !bitmap) return VS_INVALID_PARAM;
    LoadRequest q = {};
    q.fileName = fileName;
    q.bitmap = bitmap;
    q.structSize = structSize;
    q.bits = bits;
    q.colorOrder = colorOrder;
    q.flags = flags;
    q.callback = callback;
    q.userData = userData;
    q.blockValue = kLoadBlockValue;
    q.options = options;
    q.info = info;
    const int32_t rc = LoadFileCore(q);
    // Run-length storage gives back the heap's free tail after the load.
    if (rc == VS_OK && bitmap && (bitmap->flags & BF_RUNLENGTH)) CompactCompressedStorage(bitmap);
    return rc;
}

int32_t VORN_API LoadBitmapFile(const char* fileName, BitmapRecord* bitmap, uint32_t structSize, int32_t bits,
                                int32_t colorOrder, LoadOptions* options, FileInfoRecord* info) {
    return LoadFile(fileName, bitmap, structSize, bits, colorOrder, LF_ALLOCATE | LF_STORE | LF_RUNLENGTH, nullptr,
                    nullptr, options, info);
}

}  // extern "C"
