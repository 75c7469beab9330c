// Private header of the file layer: per-thread state, the format-module
// manager, format codes, detection, file information and loading (used by the
// layer's own sources and its tests).
#pragma once

#include "fileio.h"
#include "kernel/owners.h"

#include <atomic>
#include <set>

namespace vorn::fileio {

// The handles of a kind of session (push loads, raw decoders) started and not
// yet ended: any other block, ended already or never such a session's, is
// refused before it is touched.
class LiveHandles {
public:
    bool Add(HGLOBAL h) {
        vorn::ExclusiveLock lock(&lock_);
        try {
            return handles_.insert(h).second;
        } catch (...) {
            return false;
        }
    }
    bool Has(HGLOBAL h) {
        vorn::ExclusiveLock lock(&lock_);
        return handles_.count(h) != 0;
    }
    void Remove(HGLOBAL h) {
        vorn::ExclusiveLock lock(&lock_);
        handles_.erase(h);
    }
    // Calls f with each handle, under the lock: f must not call back in.
    template <typename F>
    void ForEach(F f) {
        vorn::ExclusiveLock lock(&lock_);
        for (HGLOBAL h : handles_) f(h);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::set<HGLOBAL> handles_;
};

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

// Loading.
struct LoadRequest {
    const char* fileName;
    BitmapRecord* bitmap;
    uint32_t structSize;
    const RECT* region;  // displayed coordinates, or null
    int32_t bits;
    int32_t colorOrder;
    uint32_t flags;  // LoadFlags
    LoadRowCallback callback;
    void* userData;
    uint32_t blockValue;
    const LoadOptions* options;
    FileInfoRecord* info;
    const uint32_t* callerWords;  // five words for the module, or null
};
int32_t LoadFileCore(const LoadRequest& request);
int32_t LoadPage(const LoadRequest& request, LoadPageRecord* page);

// The module bitmap is the bitmap record under the interface's name.
static_assert(sizeof(ModuleBitmap) == sizeof(BitmapRecord), "");
static_assert(offsetof(ModuleBitmap, width) == offsetof(BitmapRecord, width), "");
static_assert(offsetof(ModuleBitmap, height) == offsetof(BitmapRecord, height), "");
static_assert(offsetof(ModuleBitmap, bitsPerPixel) == offsetof(BitmapRecord, bitsPerPixel), "");
static_assert(offsetof(ModuleBitmap, bytesPerLine) == offsetof(BitmapRecord, bytesPerLine), "");
static_assert(offsetof(ModuleBitmap, flags) == offsetof(BitmapRecord, flags), "");
static_assert(uint32_t(MBF_SIGNED) == uint32_t(BF_SIGNED), "");
static_assert(offsetof(ModuleBitmap, colors) == offsetof(BitmapRecord, colors), "");
static_assert(offsetof(ModuleBitmap, palette) == offsetof(BitmapRecord, palette), "");
static_assert(offsetof(ModuleBitmap, orientation) == offsetof(BitmapRecord, orientation), "");
static_assert(offsetof(ModuleBitmap, colorOrder) == offsetof(BitmapRecord, colorOrder), "");
static_assert(offsetof(ModuleBitmap, region) == offsetof(BitmapRecord, region), "");
static_assert(offsetof(ModuleBitmap, xResolution) == offsetof(BitmapRecord, xResolution), "");
static_assert(offsetof(ModuleBitmap, yResolution) == offsetof(BitmapRecord, yResolution), "");
static_assert(offsetof(ModuleBitmap, lowBit) == offsetof(BitmapRecord, lowBit), "");
static_assert(offsetof(ModuleBitmap, highBit) == offsetof(BitmapRecord, highBit), "");
static_assert(offsetof(ModuleBitmap, lut) == offsetof(BitmapRecord, lut), "");
static_assert(offsetof(ModuleBitmap, rangeLow) == offsetof(BitmapRecord, rangeLow), "");

inline BitmapRecord* Bmp(ModuleBitmap* b) { return reinterpret_cast<BitmapRecord*>(b); }
inline ModuleBitmap* Mod(BitmapRecord* b) { return reinterpret_cast<ModuleBitmap*>(b); }

// Takes the page faults of fresh plain storage on a helper thread ahead of
// the rows that are stored (prefault.cpp). Every write of the load into the
// storage claims its bytes first; the helper writes only above the claims.
class StoragePrefault {
public:
    StoragePrefault(uint8_t* data, uint32_t size);
    ~StoragePrefault();  // stops and waits for the helper
    StoragePrefault(const StoragePrefault&) = delete;
    StoragePrefault& operator=(const StoragePrefault&) = delete;
    bool running() const { return thread_ != nullptr; }
    // Bytes below `end` (from the start of the storage) are the load's from now on.
    void Claim(uint32_t end);

private:
    static DWORD WINAPI Run(void* self);
    uint8_t* data_;
    uint32_t size_;
    uint32_t page_;
    // Bytes below it are touched or claimed; raised under the lock, read without it.
    std::atomic<uint32_t> frontier_{0};
    CRITICAL_SECTION lock_;
    HANDLE thread_ = nullptr;
};

// The work record of one page with the layer's own state behind it.
struct LoadWork {
    LoadWorkRecord record;      // first: the row routine gets its address
    BitmapRecord rowFormat;     // one delivered (cut) row: what the converters and the ditherer read
    StoragePrefault* prefault;  // of the target, or null
    bool freshTarget;           // the target's storage was made by this load (zero until written)
    // Of a fresh target: one bit a row, set once the row was written (a row
    // of zeros may then only be left out while it was never written).
    uint8_t* writtenRows;
    // Converted rows for storage outside plain memory, stored a band at a
    // time (FlushStoredRows) rather than one transfer a row.
    uint8_t* storeBand;
    int32_t storeBandRows, storeBandFirst, storeBandCount;
    // The mode's line buffer holds the conversion of a delivered row of
    // zeros (modes whose rows convert alone, not the ditherer's).
    bool lineHoldsZeroRow;
    // The target's shape when its first rows came: rows are made for it, so
    // a row callback that changes it (depth, size, storage) ends the load
    // before the next row reaches it.
    int32_t shapeWidth, shapeHeight, shapeBits;
    uint32_t shapeLineBytes, shapeAllocated;
};
static_assert(offsetof(LoadWork, record) == 0, "");

void ResolutionDefaults(int32_t* x, int32_t* y, const LoadOptions* options);
// Copies count bytes shifted left by `shift` bits; only `available` bytes of
// the source are read (the rest of the destination becomes 0).
void CopyShiftedBytes(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t shift, uint32_t available);
int32_t PutRows(BitmapRecord* target, const uint8_t* buffer, int32_t firstRow, int32_t count);
int32_t VORN_API LoadRowRoutine(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                int32_t firstRow, int32_t count, LoadWorkRecord* work);
int32_t VORN_API CollectStoredRows(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                   int32_t firstRow, int32_t count, LoadWorkRecord* work);
int32_t FeedCollectedRows(LoadWorkRecord* work);
// Stores the rows waiting in the work's store band.
int32_t FlushStoredRows(LoadWork* w);
// Notes rows of a fresh target as written (no-op without the row bits).
void MarkRowsWritten(LoadWork* w, int32_t firstRow, int32_t count);

// Saving (save.cpp, save_rules.cpp, save_rows.cpp, stamp.cpp).
struct SaveRequest {
    const char* fileName;
    BitmapRecord* bitmap;
    int32_t format;
    int32_t bits;  // 0: the format's default
    int32_t quality;
    uint32_t flags;  // SaveFileFlags
    SaveLineCallback callback;
    void* user;
    BitmapRecord* stamp;         // or null
    const SaveOptions* options;  // null: the process-wide defaults
};
int32_t CheckFileName(const char* fileName);
// The common road of SaveFile and SaveFileFitted: record checks, then the
// stamp save or the save core.
int32_t SaveFileDispatch(const SaveRequest& request);
int32_t SaveFileCore(const SaveRequest& request);
bool FormatListHas(const char* numbers, int32_t format);  // "3,17,25-29"
int32_t DefaultSaveBits(BitmapRecord* bitmap, int32_t format);
int32_t IsGraySave(int32_t format, int32_t bits, uint32_t flags);
int32_t FormatKeepsOrientation(int32_t format);
// The 1728-pixel, 1-bit fax page at 204 x 196 dpi of the image, into the
// destination (the source itself works in place; null replaces the source).
int32_t MakeFaxPage(BitmapRecord* source, BitmapRecord* destination);

struct StampPlan {
    bool wanted;  // the format holds a stamp
    bool gray;
    uint32_t depthFlags;
    int32_t width, height, bits;
};
// What stamp the format takes for the size and depth asked: 1 (with or
// without a stamp), or -141.
int32_t PlanStamp(int32_t format, int32_t bits, BitmapRecord* bitmap, int32_t width, int32_t height, int32_t stampBits,
                  bool fixedPalette, StampPlan* plan);
int32_t SaveFileWithStamp(const SaveRequest& request, int32_t width, int32_t height, int32_t bits, bool fixedPalette);
int32_t MakeStamp(BitmapRecord* bitmap, BitmapRecord* stamp, uint32_t structSize, bool gray, uint32_t depthFlags,
                  int32_t width, int32_t height, int32_t bits);
// Resizes the bitmap into the box with its aspect kept, centred on black.
int32_t FitStamp(BitmapRecord* bitmap, int32_t width, int32_t height);

// Strip-data streams now running (save_stream.cpp).
uint32_t LiveSaveDataStreams();

// Load-info callback.
int32_t RawFileInfo(const char* fileName, FileInfoRecord* info, void* loadContext);
bool FillInfoFromLoadInfo(const LoadInfoRecord& record, FileInfoRecord* info);

// Memory files (memory_file.cpp): five file routines over a global block, in
// force on the calling thread from the attach to the detach.
inline constexpr int32_t kMemoryFileHandle = 5;
enum MemoryFileFlags : uint32_t { MF_OWNS_BLOCK = 0x1, MF_GROWS = 0x2 };
struct MemoryFile {
    uint8_t* data;      // locked global block, or null
    uint32_t capacity;  // bytes the block holds
    uint32_t size;      // the file's length
    uint32_t position;
    FileRoutines routines;  // the memory routines, or the thread's previous ones while attached
    uint32_t flags;         // MemoryFileFlags
};
int32_t VORN_API MemoryOpen(const char* name, uint32_t flags, uint32_t permission, void* file);
int32_t VORN_API MemoryRead(int32_t handle, void* buffer, uint32_t count, void* file);
int32_t VORN_API MemoryWrite(int32_t handle, const void* buffer, uint32_t count, void* file);
uint32_t VORN_API MemorySeek(int32_t handle, int32_t offset, uint32_t origin, void* file);
int32_t VORN_API MemoryClose(int32_t handle, void* file);
void AttachMemoryFile(MemoryFile* file, uint8_t* data, uint32_t length);
void AttachMemoryFileForSave(MemoryFile* file, HGLOBAL* block);
void DetachMemoryFile(MemoryFile* file, HGLOBAL* block, uint32_t* bytes, int32_t status);

}  // namespace vorn::fileio

extern "C" {
// The save of the memory files: a fixed page size for format 51, flags
// chosen from the depth change, no row callback.
int32_t VORN_API SaveFileFitted(const char* fileName, BitmapRecord* bitmap, int32_t format, int32_t bits,
                                int32_t quality, SaveOptions* options);
// The row services every SaveContext carries.
int32_t VORN_API StartSaveRows(ModuleBitmap* source, ModuleBitmap** descriptor, int32_t bits, uint32_t* flags,
                               uint8_t** rowBuffer, uint32_t rowsPerBuffer, uint32_t unused1, uint32_t unused2,
                               void** state);
int32_t VORN_API ReadSaveRows(ModuleBitmap* source, ModuleBitmap* descriptor, uint8_t* buffer, int32_t firstLine,
                              int32_t lineCount, uint32_t flags, SaveRowCallback callback, void* user, void* state);
void VORN_API EndSaveRows(ModuleBitmap* source, ModuleBitmap** descriptor, uint32_t* flags, uint8_t** rowBuffer,
                          void** state);
}
