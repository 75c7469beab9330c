// Private header of the file layer: per-thread state, the format-module
// manager, format codes, detection and file information (used by the layer's
// own sources and its tests).
#pragma once

#include "fileio.h"

namespace vorn::fileio {

inline constexpr uint32_t kFileThreadBlockSize = 3180;
inline constexpr uint32_t kLoadOptionsSize = 44;
inline constexpr uint32_t kSaveOptionsSize = 1646;
inline constexpr uint32_t kFileInfoSize = 1140;

// Start and per-thread state.
uint32_t StartFileLayer();
FileThreadBlock* GetFileThreadBlock();  // never null: the fallback block at worst
FileThreadBlock* FallbackFileThreadBlock();
void InitFileThreadBlock(FileThreadBlock* block);
void __stdcall DestroyFileThreadBlock(void* block);
const LoadOptions* DefaultLoadOptions();
const SaveOptions* DefaultSaveOptions();
uint32_t FileThreadBlockCount();

// OLE32, loaded at the first shortcut resolution.
struct Ole32Entries {
    HRESULT(WINAPI* coInitialize)(void*);
    void(WINAPI* coUninitialize)();
    HRESULT(WINAPI* coCreateInstance)(const CLSID&, void* outer, DWORD, const IID&, void**);
};
void LoadOle32();
void UnloadOle32();
const Ole32Entries* Ole32();

// Filter-module manager.
inline constexpr int kFilterCount = 82;
inline constexpr uint32_t kFilterCacheLimit = 10;
inline constexpr int kFixedFilterCount = 4;
extern const char kFilterCodes[];  // "FAX,CMP,TIF,..." codes four characters apart
extern const char kPreloadList[];

struct FilterEntry {
    HMODULE module;
    uint32_t enabled;
    uint32_t fixed;
    uint32_t useCount;
    FilterEntry* newer;
    FilterEntry* older;
    char code[4];
    void* procs[FLT_SLOT_COUNT];
};

void BuildFilterTable();
int32_t FilterCodeToIndex(const char* code);
FilterEntry* FilterByIndex(int index);        // null outside 0..81
FilterEntry* FilterByCode(const char* code);  // null for an unknown code
int32_t FilterIndexOf(const FilterEntry* entry);
void LoadFilterModule(FilterEntry* entry);
uint32_t AcquireFilter(FilterEntry* entry);
int32_t ReleaseFilter(int32_t result, FilterEntry* entry);
void UnloadFilter(FilterEntry* entry);
void ApplyPreloadList();
void UnloadAllFilters();
// File name of an entry's module ("VF" + code + "14S.DLL", "VXDIC14S.DLL").
void FilterModuleName(const FilterEntry* entry, char out[16]);
// Folder the modules are loaded from: the folder of the module holding the
// file layer, with a trailing backslash; empty when it cannot be found.
const char* FilterModuleFolder();
// Acquire, call one entry point with its context, release: -16 when the
// module or the entry point is missing.
int32_t CallFilter(FilterEntry* entry, FilterSlot slot, void* context);
// Frees a block a module left in a page record (its fltFreeData, else GlobalFreePtr).
void FreeModuleData(int32_t filterIndex, void* data);

// Inspection and test hooks of the manager (take the table lock).
struct FilterCacheView {
    uint32_t count;
    int chain[kFilterCount];  // indices from the most recently used
    uint32_t chainLength;
    uint32_t preloadApplied;
};
FilterCacheView InspectFilterCache();
uint32_t SetFilterCacheLimit(uint32_t limit);  // answers the previous limit
void ResetFilterTable();                       // unload everything and rebuild

// Format codes.
FilterEntry* const kPostScriptClass = reinterpret_cast<FilterEntry*>(intptr_t(-6));
FilterEntry* FormatToFilter(int32_t format);

// Signature detection.
enum DetectClass : int32_t {
    DETECT_UNKNOWN = 0,
    DETECT_EMPTY = -1,
    DETECT_SHORTCUT = -2,
    DETECT_OLE = -3,
    DETECT_0809 = -4,
    DETECT_RIFF = -5,
    DETECT_POSTSCRIPT = -6,
    DETECT_TIFF = -7,
    DETECT_MODULE = 1,
};
struct DetectResult {
    int32_t kind;        // DetectClass
    FilterEntry* entry;  // with DETECT_MODULE
};
DetectResult DetectFileFormat(const InfoContext* context);

// File information.
int32_t GetFileInformationCore(const char* fileName, FileInfoRecord* info, LoadPageRecord* pageRecord,
                               void* loadContext, const LoadOptions* options);
int32_t ShortFileName(const char* path, char* out);
int32_t ResolveShortcut(const char* path, char out[260]);

// Load-info callback.
int32_t RawFileInfo(const char* fileName, FileInfoRecord* info, void* loadContext);
bool FillInfoFromLoadInfo(const LoadInfoRecord& record, FileInfoRecord* info);

}  // namespace vorn::fileio
