// File information: finds the module that reads a file and lets it describe
// the file in a FileInfoRecord; resolves shortcuts given as file names.
#include "fileio_internal.h"
#include "kernel/owners.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <string.h>

namespace vorn::fileio {
namespace {

bool IsCode(const FilterEntry* e, const char* code) { return e && memcmp(e->code, code, 3) == 0; }

bool IsRestricted(const FilterEntry* e) {
    return IsCode(e, "PDF") || IsCode(e, "FPX") || IsCode(e, "PCD") || IsCode(e, "AWD");
}

// One run of the probe: the file as opened through the thread's routines,
// the information context handed to the modules, and the page record.
class Probe {
public:
    Probe(const char* name, FileInfoRecord* info, LoadPageRecord* page, void* loadContext, const LoadOptions* options)
        : name_(name), info_(info), page_(page), loadContext_(loadContext), options_(options) {}
    ~Probe() { Close(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int32_t Run();

private:
    bool Open() {
        if (handle_ == -1) handle_ = RoutedOpen(name_, MODULE_OPEN_READ, MODULE_SHARE_READ);
        context_.fileHandle = handle_;
        return handle_ != -1;
    }
    void Close() {
        if (handle_ != -1) RoutedClose(handle_);
        handle_ = -1;
        context_.fileHandle = -1;
    }
    bool IsOpen() const { return handle_ != -1; }
    bool Restricted() const { return page_ && (page_->flags & LPR_RESTRICTED); }

    void BuildContext();
    void DescribeFile();
    int32_t AskResult(FilterEntry* e);
    bool Ask(FilterEntry* e) { return AskResult(e) == VS_OK; }
    bool Ask(const char* code) { return Ask(FilterByCode(code)); }
    bool AskGeneralList();
    int32_t Final();
    int32_t LoadInfoFallback();

    const char* name_;
    FileInfoRecord* info_;
    LoadPageRecord* page_;
    void* loadContext_;
    const LoadOptions* options_;
    FileThreadBlock* block_ = nullptr;
    int32_t handle_ = -1;
    bool loadInfoTried_ = false;
    char resolved_[MAX_PATH] = {};
    InfoContext context_ = {};
};

void Probe::BuildContext() {
    InfoContext& c = context_;
    memset(&c, 0, sizeof c);
    c.fileName = name_;
    c.fileHandle = handle_;
    c.info = info_;
    c.pageRecord = page_;
    const int32_t* w = block_->defaultWords;
    const int32_t words[7] = {w[0], w[1], w[3], w[4], w[5], w[6], w[7]};
    memcpy(c.blockWords, words, sizeof words);
    c.loadContext = loadContext_;
    c.kernelBlock = reinterpret_cast<ModuleFileRoutines*>(GetKernelThreadBlock());
    memcpy(c.colourRecord, block_->colourRecord, sizeof c.colourRecord);
    c.word3096 = block_->word3096;
    c.word3100 = block_->word3100;
    memcpy(c.moduleDefaults, block_->moduleDefaults, sizeof c.moduleDefaults);
    c.options = *options_;
    c.word3104 = block_->word3104;
    c.word2908 = uint32_t(w[2]);
    c.getFileInformation = &GetFileInformation;
    c.pageDefaults = block_->pageDefaults;
    memcpy(c.words3164, block_->words3164, sizeof c.words3164);
}

// Short name and size of the file in use.
void Probe::DescribeFile() {
    memset(info_->shortName, 0, sizeof info_->shortName);
    ShortFileName(name_, info_->shortName);
    const uint32_t end = RoutedSeek(handle_, 0, 2);
    info_->fileSize = end == 0xFFFFFFFFu ? 0 : end;
    RoutedSeek(handle_, 0, 0);
}

int32_t Probe::AskResult(FilterEntry* e) {
    if (!e || e == kPostScriptClass) return VS_NOT_AVAILABLE;
    if (!AcquireFilter(e)) return VS_NOT_AVAILABLE;
    auto proc = reinterpret_cast<FltProc>(e->procs[FLT_INFO]);
    if (IsOpen()) RoutedSeek(handle_, 0, 0);
    const int32_t result = ReleaseFilter(proc ? proc(&context_) : VS_NOT_AVAILABLE, e);
    if (result == VS_OK && page_) {
        page_->filterIndex = FilterIndexOf(e);
        page_->infoRoutine = proc;
        page_->probedOpen = IsOpen() ? 1 : 0;
    }
    return result;
}

bool Probe::AskGeneralList() {
    static const char* const kGeneral[] = {"CAL", "IMG", "ICA", "DIC", "PNM", "XPM", "DXF", "JBG", "PCT", "MAC", "WMF",
                                           "CMP", "GBR", "MPG", "CUT", "XBM", "WMP", "PTK", "SCT", "AFP", "SHP", "SMP",
                                           "PSP", "PCL", "PDF", "CMX", "PLT", "RTF", "HTM", "TXT", "ECW", "CIN", "DJV"};
    if (!Open()) return false;
    for (const char* code : kGeneral) {
        if (strcmp(code, "PDF") == 0 && !(info_->flags & FIF_PROBE_PDF)) continue;
        if (Ask(code)) return true;
    }
    return false;
}

int32_t Probe::Final() {
    FileInfoRecord& r = *info_;
    if (r.bitsPerPixel == 32 || r.bitsPerPixel == 64) r.flags |= FIF_DEEP_PIXELS;
    if (r.xResolution == 0) {
        r.xResolution = options_->xResolution;
        r.flags |= FIF_DEFAULT_RES;
    }
    if (r.yResolution == 0) {
        r.yResolution = options_->yResolution;
        r.flags |= FIF_DEFAULT_RES;
    }
    r.flags = (r.flags & ~FIF_KEEP_FORMAT) | FIF_COMPLETE;
    if (r.orientation != 1 && r.orientation != 4) r.flags |= FIF_TURNED;
    if (r.width2 == 0 && r.height2 == 0) {
        r.width2 = r.width;
        r.height2 = r.height;
    }
    const bool wasOpen = IsOpen();
    Close();
    if (page_ && page_->infoRoutine) {
        page_->info = r;
        page_->probedOpen = wasOpen ? 1 : 0;
    }
    return VS_OK;
}

// Nothing recognised the file: the load-info callback may describe it.
int32_t Probe::LoadInfoFallback() {
    Close();
    if (loadInfoTried_) return VS_INVALID_FORMAT;
    if (RawFileInfo(name_, info_, loadContext_) != VS_OK) return VS_INVALID_FORMAT;
    if (info_->width != -1 && info_->height != -1) return VS_OK;
    return Ask("FAX") ? Final() : VS_INVALID_FORMAT;
}

int32_t Probe::Run() {
    block_ = GetFileThreadBlock();
    ApplyPreloadList();

    if (page_) {
        int32_t asked = options_->pageNumber < 1 ? 1 : options_->pageNumber;
        if (page_->pageCount != 0 && asked > page_->pageCount) asked = page_->pageCount;
        page_->pageAsked = asked;
        if (page_->infoRoutine) {
            if (asked == page_->info.page) {
                *info_ = page_->info;
                return VS_OK;
            }
            info_->flags = (info_->flags & ~FIF_COMPLETE) | FIF_KEEP_FORMAT;
        }
    }
    BuildContext();
    if (info_->flags & FIF_COMPLETE) return Final();

    if (!Open()) return VS_FILE_NOT_FOUND;
    const bool keep = (info_->flags & FIF_KEEP_FORMAT) != 0;
    const int32_t keptFormat = info_->format;
    memset(info_, 0, sizeof *info_);
    info_->structSize = kFileInfoSize;
    if (keep) {
        info_->format = keptFormat;
        info_->flags = FIF_KEEP_FORMAT;
    }
    info_->colorOrder = 1;
    info_->page = 1;
    info_->moduleField76 = 1;
    strcpy(info_->compression, "None");
    info_->orientation = 1;
    DescribeFile();

    // A module remembered from an earlier page.
    if (page_ && page_->infoRoutine) {
        FilterEntry* remembered = FilterByIndex(page_->filterIndex);
        if (!page_->probedOpen) Close();
        const int32_t result = AskResult(remembered);
        const bool tifOrCmp = IsCode(remembered, "TIF") || IsCode(remembered, "CMP");
        if ((result == VS_OK && (info_->page == page_->pageAsked || !tifOrCmp)) || result == VS_PAGE_NOT_FOUND)
            return Final();
        FreeModuleData(page_->filterIndex, page_->moduleData);
        // Forget the module; the caller's flags and the page asked stay.
        const uint32_t flags = page_->flags;
        const int32_t asked = page_->pageAsked, bits = page_->bitsAsked;
        memset(page_, 0, sizeof *page_);
        page_->flags = flags;
        page_->pageAsked = asked;
        page_->bitsAsked = bits;
        if (!tifOrCmp) return VS_INVALID_FORMAT;
        if (!Open()) return VS_FILE_NOT_FOUND;
    }

    if (info_->flags & FIF_KEEP_FORMAT) {
        const int32_t format = info_->format;
        if (format >= 66 && format <= 68) {
            if (RawFileInfo(name_, info_, loadContext_) == VS_OK) {
                if (info_->width != -1 && info_->height != -1) return Final();
                if (Ask("FAX")) return Final();
            }
            loadInfoTried_ = true;
        } else if (format == 153 || (format >= 156 && format <= 162)) {
            if (RawFileInfo(name_, info_, loadContext_) == VS_OK) return Final();
            loadInfoTried_ = true;
        } else {
            FilterEntry* e = FormatToFilter(format);
            if (e && e != kPostScriptClass) {
                if (IsRestricted(e) && Restricted()) return VS_NOT_AVAILABLE;
                if (Ask(e)) return Final();
                if (IsCode(e, "TIF") && Ask("CMP")) return Final();
                if (IsCode(e, "CMP") && Ask("TIF")) return Final();
            }
        }
    }

    DetectResult found = DetectFileFormat(&context_);
    if (found.kind == DETECT_SHORTCUT) {
        Close();
        if (ResolveShortcut(name_, block_->resolvedPath) != VS_OK) return VS_INVALID_FORMAT;
        info_->flags |= FIF_SHORTCUT;
        // The probe keeps its own copy: a callback it reaches may resolve another shortcut.
        lstrcpynA(resolved_, block_->resolvedPath, sizeof resolved_);
        name_ = resolved_;
        context_.fileName = name_;
        if (!Open()) return VS_FILE_NOT_FOUND;
        DescribeFile();
        found = DetectFileFormat(&context_);
        // A shortcut to a shortcut is not followed further.
        if (found.kind == DETECT_SHORTCUT) return VS_INVALID_FORMAT;
    }

    switch (found.kind) {
        case DETECT_TIFF:
            if (Ask("TIF") || Ask("CMP") || Ask("KDC") || Ask("TFX")) return Final();
            Close();
            if (page_ && !Restricted() && (Ask("DCS") || Ask("DCR"))) return Final();
            if (!Open()) return VS_INVALID_FORMAT;
            if (Ask("DIC")) return Final();
            return VS_INVALID_FORMAT;
        case DETECT_POSTSCRIPT:
            if (page_ && !Restricted() && Ask("PDF")) return Final();
            if (Ask("EPS")) return Final();
            break;
        case DETECT_RIFF:
            if (Ask("ANI")) return Final();
            Close();
            if (Ask("AVI")) return Final();
            if (!Open()) return VS_FILE_NOT_FOUND;
            break;
        case DETECT_0809:
            if (Ask("ITG") || Ask("DGN")) return Final();
            return VS_INVALID_FORMAT;
        case DETECT_OLE:
            Close();
            if (Restricted()) return VS_NOT_AVAILABLE;
            if (Ask("FPX") || Ask("AWD") || Ask("WRD")) return Final();
            if (!Open()) return VS_FILE_NOT_FOUND;
            if (Ask("CMP")) return Final();
            return VS_INVALID_FORMAT;
        case DETECT_EMPTY:
            if (Ask("TXT")) return Final();
            return VS_INVALID_FORMAT;
        case DETECT_UNKNOWN: {
            char head[5];
            if (RoutedSeek(handle_, 0, 0) == 0 && RoutedRead(handle_, head, 5) == 5 && memcmp(head, "VXANN", 5) == 0)
                return VS_INVALID_FORMAT;
            break;
        }
        case DETECT_MODULE:
            if (IsRestricted(found.entry) && Restricted()) return VS_NOT_AVAILABLE;
            if (Ask(found.entry)) return Final();
            break;
        default: break;
    }
    if (AskGeneralList()) return Final();
    return LoadInfoFallback();
}

}  // namespace

int32_t GetFileInformationCore(const char* fileName, FileInfoRecord* info, LoadPageRecord* pageRecord,
                               void* loadContext, const LoadOptions* options) {
    if (!options) options = DefaultLoadOptions();
    Probe probe(fileName, info, pageRecord, loadContext, options);
    return probe.Run();
}

int32_t ShortFileName(const char* path, char* out) {
    const char* name = strrchr(path, '\\');
    if (!name) name = strrchr(path, ':');
    name = name ? name + 1 : path;
    size_t n = 0;
    const char* p = name;
    while (*p && *p != '.' && n < 8) out[n++] = *p++;
    while (*p && *p != '.') ++p;
    if (*p == '.' && p[1] && p[1] != '.') {
        out[n++] = '.';
        ++p;
        for (int k = 0; k < 3 && *p && *p != '.'; ++k) out[n++] = *p++;
    }
    out[n] = 0;
    return VS_OK;
}

namespace {

// A shortcut's target must be a local regular file with a name that fits.
bool AcceptableTarget(const char* target, const WIN32_FIND_DATAA& found) {
    const size_t length = strlen(target);
    if (length == 0 || length >= MAX_PATH) return false;
    const bool drive =
        ((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z') && target[1] == ':' && target[2] == '\\';
    if (!drive) return false;  // UNC, device and relative paths
    const char root[4] = {target[0], ':', '\\', 0};
    const UINT type = GetDriveTypeA(root);
    if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return false;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    const DWORD attributes = GetFileAttributesA(target);
    // A target that does not exist is left to the open, which reports it.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    return true;
}

using vorn::ComPtr;

}  // namespace

int32_t ResolveShortcut(const char* path, char out[260]) {
    LoadOle32();
    const Ole32Entries* ole = Ole32();
    if (!ole->coInitialize || !ole->coUninitialize || !ole->coCreateInstance) return VS_INVALID_FORMAT;
    if (FAILED(ole->coInitialize(nullptr))) return 0;
    int32_t result = VS_INVALID_FORMAT;
    {
        ComPtr<IShellLinkA> link;
        ComPtr<IPersistFile> file;
        WCHAR wide[MAX_PATH];
        if (SUCCEEDED(ole->coCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                            reinterpret_cast<void**>(link.GetAddressOf()))) &&
            SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.GetAddressOf()))) &&
            MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) > 0 && SUCCEEDED(file->Load(wide, STGM_READ))) {
            // No search for a moved target, no link tracking, no rewrite of the link.
            link->Resolve(nullptr, SLR_NO_UI | SLR_ANY_MATCH | SLR_NOSEARCH | SLR_NOTRACK | SLR_NOUPDATE);
            lstrcpynA(out, path, MAX_PATH);
            char target[2 * MAX_PATH] = {};
            WIN32_FIND_DATAA found = {};
            if (link->GetPath(target, sizeof target, &found, SLGP_SHORTPATH) == S_OK &&
                AcceptableTarget(target, found)) {
                strcpy(out, target);
                result = VS_OK;
            }
        }
    }
    ole->coUninitialize();
    return result;
}

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" int32_t VORN_API GetFileInformation(const char* fileName, FileInfoRecord* info, uint32_t structSize,
                                               int32_t flags, LoadOptions* options) {
    if (!fileName || !info) return VS_INVALID_PARAM;
    if (structSize != kFileInfoSize) return VS_BAD_STRUCT_SIZE;
    (void)GetFileThreadBlock();  // the default options exist once the layer runs
    const LoadOptions* in = options ? options : DefaultLoadOptions();
    if (in->structSize != kLoadOptionsSize) return VS_BAD_STRUCT_SIZE;
    LoadPageRecord page;
    memset(&page, 0, sizeof page);
    if (flags & 1) page.flags |= LPR_FROM_INFO;
    if (flags < 0) page.flags |= LPR_RESTRICTED;
    memset(info, 0, sizeof *info);
    info->structSize = kFileInfoSize;
    const int32_t result = GetFileInformationCore(fileName, info, &page, nullptr, in);
    info->structSize = kFileInfoSize;
    if (page.moduleData) FreeModuleData(page.filterIndex, page.moduleData);
    return result;
}
