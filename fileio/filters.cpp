// Filter-module manager: the table of format modules, loading on demand, use
// counts, the least-recently-used cache of idle modules and the preload list.
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {

const char kFilterCodes[] =
    "FAX,CMP,TIF,TGA,BMP,PCX,CAL,GIF,PNG,WMF,EPS,PSD,MAC,IMG,MSP,WPG,RAS,PCT,WFX,ICA,PCD,VMA,VMB,AVI,FPX,"
    "DIC,AWD,PNM,CUT,XPM,XBM,IFF,XWD,CLP,DXF,JBG,ANI,ITG,MPG,FLC,CGM,DRW,PLT,DGN,RTF,HTM,SGI,VEC,TXT,DWG,"
    "DWF,PDF,WRD,RAW,SVG,J2K,MRC,GBR,NTF,CMW,WMP,PTK,SCT,PCL,AFP,SHP,SMP,VPG,CMX,KDC,DCS,PSP,TFX,ECW,DCR,"
    "FIT,CRW,CIN,SFF,SID,WMZ,DJV";
const char kPreloadList[] = "FAX,CMP,TIF,JBG,VMB,BMP,PCX";

static_assert(sizeof(kFilterCodes) == kFilterCount * 4, "82 codes four characters apart");

namespace {

const char* const kProcNames[FLT_SLOT_COUNT] = {"fltLoad",
                                                "fltSave",
                                                "fltInfo",
                                                "fltComment",
                                                "fltSizeComment",
                                                "fltGetComment",
                                                "fltSetComment",
                                                "fltGetRes",
                                                "fltGetStamp",
                                                "fltSetStamp",
                                                "fltStartCompressBuffer",
                                                "fltCompressBuffer",
                                                "fltEndCompressBuffer",
                                                "fltEnumDimensions",
                                                "fltSetDimension",
                                                "fltGetDimension",
                                                "fltGetTransforms",
                                                "fltSetTransforms",
                                                "fltGetTag",
                                                "fltSetTag",
                                                "fltStartSaveData",
                                                "fltSaveData",
                                                "fltStopSaveData",
                                                "fltDeletePage",
                                                "fltFreeData",
                                                "fltTransform",
                                                "fltGetExtension",
                                                "fltGetMarkers"};

FilterEntry g_table[kFilterCount];
FilterEntry* g_head = nullptr;  // most recently used
FilterEntry* g_tail = nullptr;  // least recently used
uint32_t g_cacheCount = 0;
uint32_t g_cacheLimit = kFilterCacheLimit;
uint32_t g_preloadApplied = 0;

CRITICAL_SECTION g_lock;
bool g_lockReady = false;

class TableLock {
public:
    TableLock() : held_(g_lockReady) {
        if (held_) EnterCriticalSection(&g_lock);
    }
    ~TableLock() {
        if (held_) LeaveCriticalSection(&g_lock);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    bool held_;
};

// The layer must be started (table and lock built) before the table is used.
void EnsureStarted() { (void)GetFileThreadBlock(); }

bool InChain(const FilterEntry* e) { return e == g_head || e->newer || e->older; }

void Unlink(FilterEntry* e) {
    if (e->newer)
        e->newer->older = e->older;
    else if (g_head == e)
        g_head = e->older;
    if (e->older)
        e->older->newer = e->newer;
    else if (g_tail == e)
        g_tail = e->newer;
    e->newer = e->older = nullptr;
}

void PushHead(FilterEntry* e) {
    e->older = g_head;
    e->newer = nullptr;
    if (g_head) g_head->newer = e;
    g_head = e;
    if (!g_tail) g_tail = e;
}

void TrimCache() {
    FilterEntry* e = g_tail;
    while (e && g_cacheCount > g_cacheLimit) {
        FilterEntry* newer = e->newer;
        if (e->useCount == 0) {
            UnloadFilter(e);
            Unlink(e);
            --g_cacheCount;
        }
        e = newer;
    }
}

uint32_t AcquireLocked(FilterEntry* entry) {
    if (entry->module) {
        ++entry->useCount;
        if (!entry->fixed && g_head != entry) {
            if (InChain(entry))
                Unlink(entry);
            else
                ++g_cacheCount;
            PushHead(entry);
        }
        return 1;
    }
    if (g_cacheLimit == 0) return 0;
    LoadFilterModule(entry);
    if (!entry->module) return 0;
    PushHead(entry);
    entry->useCount = 1;
    ++g_cacheCount;
    TrimCache();
    return 1;
}

bool CodeInList(const char* code, const char* list, size_t walkedChars) {
    for (size_t at = 0; at + 3 <= walkedChars; at += 4)
        if (memcmp(list + at, code, 3) == 0) return true;
    return false;
}

void PreloadFilters() {
    const size_t listChars = strlen(kPreloadList);
    int placed = 0;
    size_t at = 0;
    for (; at < listChars && placed < int(g_cacheLimit) + kFixedFilterCount; at += 4) {
        char code[4] = {kPreloadList[at], kPreloadList[at + 1], kPreloadList[at + 2], 0};
        const int index = FilterCodeToIndex(code);
        if (index < 0) continue;
        FilterEntry* e = &g_table[index];
        if (placed < kFixedFilterCount) {
            // A module a stream loaded before the preload is fixed where it is.
            if (!e->module) LoadFilterModule(e);
            if (e->module) {
                if (InChain(e)) {
                    Unlink(e);
                    --g_cacheCount;
                }
                e->fixed = 1;
                ++placed;
            }
        } else if (AcquireLocked(e)) {
            --e->useCount;
            ++placed;
        }
    }
    for (auto& e : g_table) {
        if (!e.module || e.fixed || e.useCount) continue;
        if (CodeInList(e.code, kPreloadList, at)) continue;
        if (InChain(&e)) {
            Unlink(&e);
            --g_cacheCount;
        }
        UnloadFilter(&e);
    }
}

struct ModuleFolder {
    char path[MAX_PATH] = {};
    // The same folder as the system names it: a folder whose name the code
    // page cannot spell comes back with '?' in its ANSI form, and no module
    // would be found there.
    WCHAR wide[MAX_PATH] = {};
    ModuleFolder() {
        HMODULE self = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>(&BuildFilterTable), &self))
            return;
        WCHAR file[MAX_PATH];
        const DWORD n = GetModuleFileNameW(self, file, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return;
        WCHAR* slash = wcsrchr(file, L'\\');
        if (!slash) return;
        slash[1] = 0;
        wcscpy(wide, file);
        if (WideCharToMultiByte(CP_ACP, 0, wide, -1, path, MAX_PATH, nullptr, nullptr) <= 0) path[0] = 0;
    }
};

const ModuleFolder& OwnFolder() {
    static const ModuleFolder folder;  // the module holding this code does not move
    return folder;
}

}  // namespace

void InitFilterLock() {
    if (!g_lockReady) {
        InitializeCriticalSection(&g_lock);
        g_lockReady = true;
    }
}

void DeleteFilterLock() {
    if (g_lockReady) {
        g_lockReady = false;
        DeleteCriticalSection(&g_lock);
    }
}

void BuildFilterTable() {
    for (int i = 0; i < kFilterCount; ++i) {
        FilterEntry& e = g_table[i];
        memset(&e, 0, sizeof e);
        memcpy(e.code, kFilterCodes + 4 * i, 3);
        e.enabled = 1;
    }
    g_head = g_tail = nullptr;
    g_cacheCount = 0;
    g_preloadApplied = 0;
}

int32_t FilterCodeToIndex(const char* code) {
    if (!code || !*code) return -1;
    const char* hit = strstr(kFilterCodes, code);
    if (!hit) return -1;
    const ptrdiff_t offset = hit - kFilterCodes;
    if (offset % 4) return -1;
    return int32_t(offset / 4);
}

FilterEntry* FilterByIndex(int index) { return index >= 0 && index < kFilterCount ? &g_table[index] : nullptr; }

FilterEntry* FilterByCode(const char* code) {
    const int32_t index = strlen(code) == 3 ? FilterCodeToIndex(code) : -1;
    return FilterByIndex(index);
}

int32_t FilterIndexOf(const FilterEntry* entry) {
    if (entry < g_table || entry >= g_table + kFilterCount) return -1;
    return int32_t(entry - g_table);
}

void FilterModuleName(const FilterEntry* entry, char out[16]) {
    if (memcmp(entry->code, "DIC", 3) == 0) {
        strcpy(out, "VXDIC14S.DLL");
        return;
    }
    strcpy(out, "VF");
    memcpy(out + 2, entry->code, 3);
    strcpy(out + 5, "14S.DLL");
}

const char* FilterModuleFolder() { return OwnFolder().path; }

namespace {
// The index TlsAlloc would give now: the lowest free one.
DWORD NextFreeTlsIndex() {
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    return index;
}
}  // namespace

void LoadFilterModule(FilterEntry* entry) {
    if (!entry->enabled || entry->module) return;
    char name[16];
    FilterModuleName(entry, name);
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = nullptr;
    const WCHAR* folder = OwnFolder().wide;
    const DWORD tlsBefore = NextFreeTlsIndex();
    if (*folder) {
        // Full path from the component's own folder: the current directory and
        // the PATH are never searched for a format module.
        WCHAR path[MAX_PATH];
        const size_t length = wcslen(folder), nameLength = strlen(name);
        if (length + nameLength < MAX_PATH) {
            wcscpy(path, folder);
            for (size_t i = 0; i <= nameLength; ++i) path[length + i] = static_cast<unsigned char>(name[i]);
            module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
    } else {
        // Fallback when the own folder cannot be found: the bare name, through
        // the safe search directories only (never the current directory).
        module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    SetErrorMode(previous);
    if (!module) return;
    // A module whose load took a thread-local-storage index stays mapped for
    // the life of the process: a static C++ runtime takes one at every load,
    // never gives it back, and aborts the process when none is left. The
    // table still lets such a module go when it unloads it; other modules
    // are unloaded as before. (A TLS call of another thread in between can
    // only keep one module mapped that needed it not, or cost one index.)
    if (NextFreeTlsIndex() != tlsBefore) {
        HMODULE pinned = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(module), &pinned);
    }
    entry->module = module;
    for (int i = 0; i < FLT_SLOT_COUNT; ++i)
        entry->procs[i] = reinterpret_cast<void*>(GetProcAddress(module, kProcNames[i]));
}

uint32_t AcquireFilter(FilterEntry* entry) {
    if (!entry || entry == kPostScriptClass) return 0;
    EnsureStarted();
    TableLock lock;
    return AcquireLocked(entry);
}

int32_t ReleaseFilter(int32_t result, FilterEntry* entry) {
    if (!entry || entry == kPostScriptClass) return result;
    EnsureStarted();
    TableLock lock;
    if (entry->module && entry->useCount > 0) --entry->useCount;
    return result;
}

void UnloadFilter(FilterEntry* entry) {
    if (entry->module) FreeLibrary(entry->module);
    entry->module = nullptr;
    entry->useCount = 0;
    entry->fixed = 0;
    memset(entry->procs, 0, sizeof entry->procs);
}

void ApplyPreloadList() {
    EnsureStarted();
    TableLock lock;
    if (g_preloadApplied == 0) {
        PreloadFilters();
        g_preloadApplied = 1;
    }
}

void UnloadAllFilters() {
    TableLock lock;
    g_head = g_tail = nullptr;
    g_cacheCount = 0;
    for (auto& e : g_table) {
        e.newer = e.older = nullptr;
        UnloadFilter(&e);
    }
}

int32_t CallFilter(FilterEntry* entry, FilterSlot slot, void* context) {
    if (!AcquireFilter(entry)) return VS_NOT_AVAILABLE;
    auto proc = reinterpret_cast<FltProc>(entry->procs[slot]);
    return ReleaseFilter(proc ? proc(context) : VS_NOT_AVAILABLE, entry);
}

void FreeModuleData(int32_t filterIndex, void* data) {
    if (!data) return;
    FilterEntry* entry = FilterByIndex(filterIndex);
    if (entry && AcquireFilter(entry)) {
        auto freeData = reinterpret_cast<FltFreeDataProc>(entry->procs[FLT_FREE_DATA]);
        if (freeData)
            freeData(data, 0);
        else
            GlobalFreePtr(data);
        ReleaseFilter(0, entry);
        return;
    }
    GlobalFreePtr(data);
}

FilterCacheView InspectFilterCache() {
    EnsureStarted();
    TableLock lock;
    FilterCacheView view = {};
    view.count = g_cacheCount;
    view.preloadApplied = g_preloadApplied;
    for (FilterEntry* e = g_head; e && view.chainLength < uint32_t(kFilterCount); e = e->older)
        view.chain[view.chainLength++] = FilterIndexOf(e);
    return view;
}

uint32_t SetFilterCacheLimit(uint32_t limit) {
    EnsureStarted();
    TableLock lock;
    const uint32_t previous = g_cacheLimit;
    g_cacheLimit = limit;
    return previous;
}

void ResetFilterTable() {
    EnsureStarted();
    UnloadAllFilters();
    TableLock lock;
    BuildFilterTable();
}

}  // namespace vorn::fileio
