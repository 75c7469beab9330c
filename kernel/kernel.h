// VORN imaging kernel: the bitmap record, status codes and per-thread settings.
// Chief header of the kernel; every other subsystem includes this one.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// windowsx.h defines macros under the names of the kernel's global-memory
// wrappers; the kernel's functions take their place.
#undef GlobalAllocPtr
#undef GlobalReAllocPtr
#undef GlobalFreePtr

#define VORN_API __stdcall

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Status codes. 1 is success, 0 the general failure, negatives specific errors.
// ---------------------------------------------------------------------------
enum VornStatus : int32_t {
    VS_OK = 1,
    VS_FAIL = 0,
    VS_NO_MEMORY = -1,
    VS_INVALID_BITMAP = -2,
    VS_NO_MEMORY2 = -3,
    VS_SEEK_ERROR = -4,
    VS_WRITE_ERROR = -5,
    VS_FILE_NOT_PRESENT = -6,
    VS_READ_ERROR = -7,
    VS_INVALID_FORMAT = -9,
    VS_FILE_NOT_FOUND = -10,
    VS_INVALID_SIZE = -11,
    VS_INVALID_PARAM = -13,
    VS_CANNOT_OPEN = -14,
    VS_NOT_AVAILABLE = -16,
    VS_INVALID_BPP = -27,
    VS_INVALID_WINDOW = -28,
    VS_HOOK_NOT_SET = -30,
    VS_TW_UNKNOWN = -80,
    VS_TW_LOWMEMORY = -81,
    VS_TW_NODS = -82,
    VS_TW_MAXCONNECTIONS = -83,
    VS_TW_OPERATIONERROR = -84,
    VS_TW_BADPROTOCOL = -86,
    VS_STAMP_INVALID = -141,
    VS_BUFFER_TOO_SMALL = -290,
    VS_DISK_FULL = -295,
    VS_PAGE_NOT_FOUND = -310,
    VS_NO_HOTKEY = -312,
    VS_HOTKEY_WINDOW = -313,
    VS_NEED_CMP = -356,
    VS_NEED_FAX = -357,
    VS_TWAIN_NOT_AVAILABLE = -560,
    VS_TWAIN_INVALID_DLL = -561,
    VS_TWAIN_NOT_INITIALIZED = -562,
    VS_TWAIN_CANCELED = -563,
    VS_TWAIN_CHECK_STATUS = -564,
    VS_TWAIN_END_OF_LIST = -565,
    VS_TWAIN_CAP_UNSUPPORTED = -566,
    VS_TWAIN_CANNOT_OPEN_SOURCE = -567,
    VS_TWAIN_BAD_VALUE = -568,
    VS_TWAIN_INVALID_STATE = -569,
    VS_TWAIN_NEGOTIATION_OPEN = -570,
    VS_TWAIN_CANNOT_OPEN_FILE = -571,
    VS_TWAIN_INVALID_HANDLE = -572,
    VS_TWAIN_CANNOT_WRITE = -573,
    VS_TWAIN_INVALID_VERSION = -574,
    VS_TWAIN_CANNOT_READ = -575,
    VS_TWAIN_INVALID_FILE = -576,
    VS_TWAIN_ACCESS_DENIED = -577,
    VS_TWAIN_CUSTOM_BASE = -578,
    VS_TWAIN_DENIED = -579,
    VS_TWAIN_FILE_EXISTS = -580,
    VS_TWAIN_FILE_NOT_FOUND = -581,
    VS_TWAIN_NOT_EMPTY = -582,
    VS_TWAIN_PAPER_JAM = -583,
    VS_TWAIN_DOUBLE_FEED = -584,
    VS_TWAIN_FILE_WRITE_ERROR = -585,
    VS_TWAIN_POWERED_OFF = -586,
    VS_STOP_FEED_PAGES = -587,
    VS_BAD_STRUCT_SIZE = -789,
    VS_NULL_POINTER = -814,
    VS_NO_OVERLAY = -815,
    VS_BAD_OVERLAY_INDEX = -816,
    VS_SIGNED_SAMPLES = -1360,
};

// Message table indexed by the negated code; null where a code has no text.
#define ERROR_MESSAGE_COUNT 1346
extern const char* const ErrorMessageTable[ERROR_MESSAGE_COUNT];
extern const uint32_t ErrorMessageTableCount;

// Message text of a status code, or null when the code has none (positive
// codes and codes below -1345 included). Never reads outside the table.
const char* VORN_API GetStatusMessage(int32_t code);

// ---------------------------------------------------------------------------
// Bitmap record: a fixed 164-byte layout read by hosts.
// ---------------------------------------------------------------------------
enum BitmapFlags : uint32_t {
    BF_ALLOCATED = 0x1,
    BF_MEMORY = 0x2,
    BF_DISK = 0x4,
    BF_LOCKED = 0x10,
    BF_ATTR1 = 0x40,
    BF_ATTR2 = 0x80,
    BF_RUNLENGTH = 0x100,
    BF_SIGNED = 0x200,
    BF_USER_MEMORY = 0x400,
    BF_LUT_ACTIVE = 0x800,
    BF_GLOBAL_BLOCK = 0x1000,
    BF_TILES = 0x4000,
    BF_STRIPS = 0x8000,
    BF_CARRIED = 0x10000,
};

enum BitmapMemoryType : uint32_t {
    BMT_CONVENTIONAL = 1,
    BMT_USER = 2,
    BMT_TILES = 4,
    BMT_NO_TILES = 8,
    BMT_DISK = 128,
    BMT_NO_DISK = 256,
    BMT_COMPRESSED = 512,
    BMT_SUPER_COMPRESSED = 1024,
};

enum ColorOrder : uint32_t { CO_RGB = 0, CO_BGR = 1, CO_GRAY = 2, CO_ORDER5 = 5 };

struct RegionRecord;
struct OverlayBlock;
struct DitherState;

struct BitmapRecord {
    uint32_t structSize;       //   0  always 164
    uint32_t storageHandle;    //   4  mapping, global handle or temporary file
    uint8_t* data;             //   8  line 0, or the storage kind's descriptor
    int32_t width;             //  12
    int32_t height;            //  16
    int32_t bitsPerPixel;      //  20
    uint32_t bytesPerLine;     //  24  padded to 4 bytes
    uint32_t lineCacheOffset;  //  28
    uint32_t lineCacheLine;    //  32
    uint32_t flags;            //  36  BitmapFlags
    uint32_t colors;           //  40
    RGBQUAD* palette;          //  44
    uint32_t orientation;      //  48  1..8
    uint32_t colorOrder;       //  52  ColorOrder
    uint32_t dataSize;         //  56
    DitherState* ditherState;  //  60
    uint32_t ditheringMethod;  //  64
    RegionRecord* region;      //  68
    int32_t xResolution;       //  72
    int32_t yResolution;       //  76
    uint32_t attrWord1;        //  80
    uint32_t attrWord2;        //  84
    uint32_t attrWord3;        //  88
    uint32_t attrColor1;       //  92
    uint32_t attrColor2;       //  96
    uint32_t attrWord4;        // 100
    int32_t lowBit;            // 104
    int32_t highBit;           // 108
    RGBQUAD* lut;              // 112
    uint32_t lutEntries;       // 116
    uint32_t dataOffset;       // 120
    int32_t rangeLow;          // 124
    int32_t rangeHigh;         // 128
    int32_t savedLowBit;       // 132
    int32_t savedHighBit;      // 136
    uint32_t word140;          // 140  set to 100, not read
    uint32_t reserved144;      // 144
    uint32_t reserved148;      // 148
    uint8_t* byteTable;        // 152
    OverlayBlock* overlays;    // 156
    uint32_t reserved160;      // 160
};

// ---------------------------------------------------------------------------
// Callbacks. A callback gets its user-data word last; 1 lets the caller go on,
// any other answer stops the operation and becomes its result.
// ---------------------------------------------------------------------------
typedef int32_t(VORN_API* StatusCallback)(int32_t percent, void* userData);
typedef int32_t(VORN_API* CopyStatusCallback)(int32_t percent, void* userData);

// ---------------------------------------------------------------------------
// Exchangeable file routines. A file handle is a 32-bit value, -1 for none.
// Open flags: low two bits access (0 read, 1 write, 2 read/write); 0x100
// create (replace); 0x200 truncate; neither: the file must exist.
// Permission: 0x100 others may read; 0x180 others may read and write.
// Seek origin: 0 start, 1 current, 2 end.
// ---------------------------------------------------------------------------
#define VORN_FILE_NONE       ((int32_t)-1)
#define VORN_OPEN_READ       0x0
#define VORN_OPEN_WRITE      0x1
#define VORN_OPEN_READWRITE  0x2
#define VORN_OPEN_CREATE     0x100
#define VORN_OPEN_TRUNCATE   0x200
#define VORN_SHARE_READ      0x100
#define VORN_SHARE_READWRITE 0x180

typedef int32_t(VORN_API* FileOpenRoutine)(const char* name, uint32_t flags, uint32_t permission, void* userData);
typedef int32_t(VORN_API* FileReadRoutine)(int32_t handle, void* buffer, uint32_t count, void* userData);
// A count of 0 truncates the file at the current position and returns 0.
typedef int32_t(VORN_API* FileWriteRoutine)(int32_t handle, const void* buffer, uint32_t count, void* userData);
// Returns the new position, 0xFFFFFFFF on failure.
typedef uint32_t(VORN_API* FileSeekRoutine)(int32_t handle, int32_t offset, uint32_t origin, void* userData);
typedef int32_t(VORN_API* FileCloseRoutine)(int32_t handle, void* userData);

struct FileRoutines {
    FileOpenRoutine open;
    FileReadRoutine read;
    FileWriteRoutine write;
    FileSeekRoutine seek;
    FileCloseRoutine close;
    void* openData;
    void* readData;
    void* writeData;
    void* seekData;
    void* closeData;
};

// ---------------------------------------------------------------------------
// Per-thread kernel state.
// ---------------------------------------------------------------------------
typedef void(VORN_API* ThreadSlotDestructor)(void* value);

struct ThreadSlotValue;
struct ThreadDataSlot {
    ThreadDataSlot* previous;
    ThreadDataSlot* next;
    ThreadSlotValue* values;          // newest first
    ThreadSlotDestructor destructor;  // may be null
};
struct ThreadSlotValue {
    ThreadSlotValue* previous;
    ThreadSlotValue* next;
    void* value;
    uint32_t threadId;
};
// The slot value that means "no slot".
#define THREAD_SLOT_NONE ((ThreadDataSlot*)(intptr_t)-1)

#define VORN_TEMP_DIR_CHARS 260

// Hot-key callback: (virtual key, modifiers, user data) -> 1 keeps the hot
// key, anything else removes it.
typedef int32_t(VORN_API* HotKeyCallback)(int32_t virtualKey, uint32_t modifiers, void* userData);

struct KernelThreadBlock {
    uint32_t* colorTable;  // InverseColorTable of 32768 entries, or null
    FileRoutines files;
    uint32_t ditheringMethod;     // default 7
    int32_t xResolution;          // default 150
    int32_t yResolution;          // default 150
    uint32_t loaderMemoryType;    // 1 or 128
    int32_t conventionalCeiling;  // bytes, or -percent of available memory
    int32_t memoryReserve;        // bytes, or -percent of total memory
    int32_t tileSize;             // bytes; <= 0 means 16 MB
    int32_t memoryTiles;          // count, or -percent of the tiles
    int32_t viewSetting;          // count, or -percent
    char tempDirectory[VORN_TEMP_DIR_CHARS];
    StatusCallback statusCallback;
    void* statusUserData;
    CopyStatusCallback copyStatusCallback;
    void* copyStatusUserData;
    HWND hotKeyWindow;
    uint32_t hotKeyVirtualKey;
    uint32_t hotKeyModifiers;
    HotKeyCallback hotKeyCallback;
    void* hotKeyUserData;
    uint32_t spareA;
    uint32_t spareB;
};

// Process and thread lifecycle.
int32_t VORN_API SetKernelModuleInstance(HINSTANCE instance);
HINSTANCE VORN_API GetKernelModuleInstance(void);
void VORN_API ReleaseKernelThreadData(int32_t all);
int32_t VORN_API StartKernelThread(void);
// The calling thread's block, started when missing; null when it cannot be made.
KernelThreadBlock* VORN_API GetKernelThreadBlock(void);
// The calling thread's block, else the process-wide fallback block (never null).
KernelThreadBlock* VORN_API GetCurrentKernelBlock(void);

// Thread slots.
ThreadDataSlot* VORN_API CreateThreadSlot(ThreadSlotDestructor destructor);
int32_t VORN_API DeleteThreadSlot(ThreadDataSlot* slot);
void VORN_API ReleaseThreadSlots(int32_t all);
int32_t VORN_API SetThreadSlotValue(ThreadDataSlot* slot, void* value);
void* VORN_API GetThreadSlotValue(ThreadDataSlot* slot);
// With keep 1, marks a slot to stay in place when a thread release empties
// it, so that its owner may go on naming it while threads come and go; with
// keep 0, takes the mark away and deletes the slot at once when it holds no
// value (no destructor runs). Process release and DeleteThreadSlot delete
// kept slots as any other. 1 when the slot is known; 0 when it is not
// (deleted, or unlinked by the process release) or no more can be kept.
int32_t VORN_API KeepThreadSlot(ThreadDataSlot* slot, int32_t keep);

// Settings of the current block.
int32_t VORN_API GetDefaultXResolution(void);
int32_t VORN_API GetDefaultYResolution(void);
uint32_t VORN_API GetDefaultDitheringMethod(void);
uint32_t* VORN_API SetThreadColorTable(uint32_t* table);
uint32_t* VORN_API GetThreadColorTable(void);
StatusCallback VORN_API GetStatusCallback(void** userData);
void VORN_API SetStatusCallback(StatusCallback callback, void* userData, StatusCallback* oldCallback,
                                void** oldUserData);
CopyStatusCallback VORN_API GetCopyStatusCallback(void** userData);
CopyStatusCallback VORN_API SetCopyStatusCallback(CopyStatusCallback callback, void* userData,
                                                  CopyStatusCallback* oldCallback, void** oldUserData);
// Hot key of the calling thread, owned by a hidden window of the class
// "VornGlobalHotKeyClass" that the thread must serve with its message loop.
// A key and a callback set it (replacing the thread's earlier one): 1, or
// -313 when the window or the registration cannot be had. A key of 0 or a
// null callback removes it: 1, or -312 when there is none.
#define HOTKEY_ID           555
#define HOTKEY_WINDOW_CLASS "VornGlobalHotKeyClass"
int32_t VORN_API SetHotKeyCallback(int32_t virtualKey, uint32_t modifiers, HotKeyCallback callback, void* userData);
LRESULT CALLBACK HotKeyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

int32_t VORN_API SetThreadSparePair(uint32_t a, uint32_t b);
int32_t VORN_API GetThreadSparePair(uint32_t* a, uint32_t* b);

// Progress pacing of line-by-line copies through the CopyStatusCallback.
struct CopyProgress {
    CopyStatusCallback callback;
    void* userData;
    uint32_t lines;
    uint32_t step;
    uint32_t remainder;
    uint32_t accumulator;
    int32_t percent;
};
// Reads the thread's copy callback and reports 0; answers 1 or the callback's stop code.
int32_t VORN_API BeginCopyProgress(CopyProgress* progress, uint32_t lines);
// Call after each line; answers 1 or the callback's stop code.
int32_t VORN_API StepCopyProgress(CopyProgress* progress);

// ---------------------------------------------------------------------------
// Memory services. Heap blocks for scratch; movable global blocks, locked for
// life and known by their address, for anything that outlives a call.
// ---------------------------------------------------------------------------
void* VORN_API KernelAlloc(uint32_t size);
void VORN_API KernelFree(void* block);
void* VORN_API KernelRealloc(void* block, uint32_t size);
void* VORN_API KernelCalloc(uint32_t count, uint32_t size);
char* VORN_API KernelStrTok(char* string, const char* delimiters);

void* VORN_API GlobalAllocPtr(uint32_t size, int32_t zero);
// The same with the caller's GlobalAlloc flags (GMEM_ZEROINIT is taken from `zero`).
// Every locked global block of the libraries comes from here, so the
// allocation-failure seam reaches them all.
void* VORN_API GlobalAllocPtrFlags(uint32_t flags, uint32_t size, int32_t zero);
void* VORN_API GlobalAllocPtrNoZero(uint32_t size);
void* VORN_API GlobalReAllocPtr(void* address, uint32_t size);
void* VORN_API GlobalReAllocPtrZero(void* address, uint32_t size);
int32_t VORN_API GlobalFreePtr(void* address);

void* VORN_API KernelAllocEx(uint32_t size, uint32_t x, uint32_t y);
void VORN_API KernelFreeEx(void* block, uint32_t x, uint32_t y);
void* VORN_API KernelReallocEx(void* block, uint32_t size, uint32_t x, uint32_t y);
void* VORN_API KernelCallocEx(uint32_t count, uint32_t size, uint32_t x, uint32_t y);
void* VORN_API GlobalAllocPtrNoZeroEx(uint32_t size, uint32_t x, uint32_t y);
void* VORN_API GlobalAllocPtrEx(uint32_t size, int32_t zero, uint32_t x, uint32_t y);
int32_t VORN_API GlobalFreePtrEx(void* address, uint32_t x, uint32_t y);
void* VORN_API GlobalReAllocPtrEx(void* address, uint32_t size, uint32_t x, uint32_t y);
void* VORN_API GlobalReAllocPtrZeroEx(void* address, uint32_t size, uint32_t x, uint32_t y);

// ---------------------------------------------------------------------------
// File services: routed through the thread's FileRoutines.
// ---------------------------------------------------------------------------
int32_t VORN_API RoutedOpen(const char* name, uint32_t flags, uint32_t permission);
int32_t VORN_API RoutedRead(int32_t handle, void* buffer, uint32_t count);
int32_t VORN_API RoutedWrite(int32_t handle, const void* buffer, uint32_t count);
uint32_t VORN_API RoutedSeek(int32_t handle, int32_t offset, uint32_t origin);
void VORN_API RoutedClose(int32_t handle);
// Each pointer is optional. A non-null routine in the caller's word is
// installed and the word receives the routine in force before; user-data
// words are swapped. Calling twice with the same words restores the routines.
void VORN_API ExchangeFileRoutines(FileOpenRoutine* open, FileReadRoutine* read, FileWriteRoutine* write,
                                   FileSeekRoutine* seek, FileCloseRoutine* close, void** openData, void** readData,
                                   void** writeData, void** seekData, void** closeData);

int32_t VORN_API DefaultFileOpen(const char* name, uint32_t flags, uint32_t permission, void* userData);
int32_t VORN_API DefaultFileRead(int32_t handle, void* buffer, uint32_t count, void* userData);
int32_t VORN_API DefaultFileWrite(int32_t handle, const void* buffer, uint32_t count, void* userData);
uint32_t VORN_API DefaultFileSeek(int32_t handle, int32_t offset, uint32_t origin, void* userData);
int32_t VORN_API DefaultFileClose(int32_t handle, void* userData);

// Unique "VN" name in the thread's temporary directory (the empty file is
// created). 0, -13 (null buffer), or -14 when no name could be made (the
// buffer is then emptied).
int32_t VORN_API MakeScratchFileName(char buffer[VORN_TEMP_DIR_CHARS]);
// Creates (replaces) a file shared for reading and writing. Flags: 1 read
// only, 2 hidden, 4 system, 8 delete on close. Handle or -1.
#define SCRATCH_READ_ONLY       1
#define SCRATCH_HIDDEN          2
#define SCRATCH_SYSTEM          4
#define SCRATCH_DELETE_ON_CLOSE 8
int32_t VORN_API OpenScratchFile(const char* name, uint32_t flags);
int32_t VORN_API DeleteFileByName(const char* name);
int32_t VORN_API TruncateFileAt(int32_t handle, uint32_t size);

// ---------------------------------------------------------------------------
// Bitmap record operations.
// ---------------------------------------------------------------------------
#define BITMAP_RECORD_SIZE 164u

int32_t VORN_API InitBitmapHandle(BitmapRecord* record, uint32_t structSize, int32_t width, int32_t height,
                                  int32_t bitsPerPixel);
void VORN_API FreeBitmap(BitmapRecord* record);
void VORN_API LockBitmapMemory(BitmapRecord* record);
void VORN_API UnlockBitmapMemory(BitmapRecord* record);
// 1 when the data was locked already, else 0 after locking (0 also for null).
int32_t VORN_API AccessBitmap(BitmapRecord* record);
// Unlocks only when `access` is 0.
void VORN_API ReleaseBitmapAccess(BitmapRecord* record, int32_t access);
int32_t VORN_API SetUserBitmapData(BitmapRecord* record, void* data, uint32_t size);

// Process-wide hook table: 20 optional routines, all empty in this system.
#define KERNEL_HOOK_COUNT 20
typedef int32_t(VORN_API* RegionCopyHook)(BitmapRecord* dst, const BitmapRecord* src, int32_t x, int32_t y);
typedef int32_t(VORN_API* RegionSpanWordsHook)(BitmapRecord* bitmap, uint32_t* count);
typedef int32_t(VORN_API* RegionRowSpansHook)(BitmapRecord* bitmap, int32_t line, int32_t* spans, uint32_t* count);
typedef int32_t(VORN_API* RegionBoundsHook)(BitmapRecord* bitmap, uint32_t zero, RECT* bounds);
int32_t VORN_API GetKernelHooks(void* table[KERNEL_HOOK_COUNT]);
int32_t VORN_API SetKernelHooks(void* const table[KERNEL_HOOK_COUNT]);
void VORN_API ResetKernelHooks(void);
// Slot of the table, or null (for readers that take a fallback).
void* VORN_API GetKernelHook(uint32_t slot);

struct RegionRecord {
    HGDIOBJ gdiObject1;
    HGDIOBJ gdiObject2;
    RECT bounds;
    uint32_t count1;
    void* buffer1;  // global block
    uint32_t count2;
    void* buffer2;  // global block
};
int32_t VORN_API FreeRegionRecord(RegionRecord* region);
int32_t VORN_API ClearRegionRecord(RegionRecord* region);
int32_t VORN_API GetRegionBounds(BitmapRecord* bitmap, uint32_t zero, RECT* bounds, int32_t clip);
int32_t VORN_API GetRegionSpanWords(BitmapRecord* bitmap, uint32_t* count);
int32_t VORN_API GetRegionRowSpans(BitmapRecord* bitmap, int32_t line, int32_t* spans, uint32_t* count);

int32_t VORN_API SetFileLayerHook(const uint32_t* word);
int32_t VORN_API GetFileLayerHook(uint32_t* word);

// ---------------------------------------------------------------------------
// Storage allocation and memory budget.
// ---------------------------------------------------------------------------
int32_t VORN_API AllocateBitmap(BitmapRecord* record, uint32_t memoryType);
// As AllocateBitmap, except that plain storage taken over from a freed bitmap
// keeps that bitmap's bytes: for a caller that writes every byte of every
// line, padding included, before anything reads them.
int32_t VORN_API AllocateBitmapUncleared(BitmapRecord* record, uint32_t memoryType);
int32_t VORN_API GetBitmapMemoryInfo(BitmapRecord* record, uint32_t* type, uint32_t* tileBytes, uint32_t* tileCount,
                                     uint32_t* memoryTiles, uint32_t* viewBudget, uint32_t* mappedViews);
int32_t VORN_API SetBitmapMemoryInfo(BitmapRecord* record, uint32_t type, uint32_t tileBytes, uint32_t tileCount,
                                     uint32_t memoryTiles, uint32_t viewBudget, uint32_t viewsToMap, uint32_t mask);
int32_t VORN_API SetLoaderMemoryType(uint32_t type);
int32_t VORN_API GetLoaderMemoryType(uint32_t* type);
int32_t VORN_API SetMemoryThresholds(int32_t reserve, int32_t ceiling, int32_t tileSize, int32_t memoryTiles,
                                     int32_t viewSetting, uint32_t mask);
void VORN_API GetMemoryThresholds(int32_t* reserve, int32_t* ceiling, int32_t* tileSize, int32_t* memoryTiles,
                                  int32_t* viewSetting);
int32_t VORN_API SetTempDirectory(const char* path);
// Copies the directory, always NUL-terminated within `length` characters.
int32_t VORN_API GetTempDirectory(char* buffer, uint32_t length);

// Page-file mappings, sized temporary files and memory figures.
#define PAGE_FILE_HANDLE ((int32_t)-1)
int32_t VORN_API CreateSizedTempFile(uint32_t size);
// File handle -1 maps the paging file. With `alignment` the data address is
// rounded up to 32 bytes and the distance stored there. 1 or 0.
int32_t VORN_API CreatePageFileMapping(uint32_t size, int32_t file, HANDLE* mapping, uint8_t** data,
                                       uint32_t* alignment);
void VORN_API ReleaseMapping(HANDLE mapping, uint8_t* data, uint32_t alignment);
uint64_t VORN_API GetMemoryCeiling(int32_t ceilingSetting);
void VORN_API GetAvailableMemory(int32_t reserveSetting, uint64_t* bytes);
uint32_t VORN_API GetTileSizeSetting(int32_t tileSizeSetting);
BOOL VORN_API MemoryWouldFit(uint64_t bytes);

// ---------------------------------------------------------------------------
// Line access. Lines are stored lines, line 0 first in storage.
// ---------------------------------------------------------------------------
int32_t VORN_API GetBitmapRow(BitmapRecord* record, void* buffer, int32_t line, uint32_t count);
int32_t VORN_API PutBitmapRow(BitmapRecord* record, const void* buffer, int32_t line, uint32_t count);
int32_t VORN_API GetBitmapRowCol(BitmapRecord* record, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count);
int32_t VORN_API PutBitmapRowCol(BitmapRecord* record, const void* buffer, int32_t line, uint32_t firstPixel,
                                 uint32_t count);
int32_t VORN_API GetBitmapRowsCompressed(BitmapRecord* record, uint8_t* workLine, void* output, int32_t firstLine,
                                         uint32_t lineCount);
int32_t VORN_API PutBitmapRowsCompressed(BitmapRecord* record, uint8_t* workLine, const void* lines, int32_t firstLine,
                                         uint32_t lineCount);
int32_t VORN_API GetCompressedRow(BitmapRecord* record, uint8_t* workLine, void* output, int32_t line,
                                  uint32_t firstPixel, uint32_t pixelCount);
int32_t VORN_API PutCompressedRow(BitmapRecord* record, uint8_t* workLine, const void* runs, int32_t line,
                                  uint32_t firstPixel, uint32_t pixelCount);
// Copies the 1 to 8 bytes that hold one pixel.
int32_t VORN_API GetPixelBytes(BitmapRecord* record, uint8_t* out, int32_t line, int32_t column);

uint32_t VORN_API PixelsToBytes(int32_t bitsPerPixel, uint32_t pixels);
uint32_t VORN_API GetLineOffset(BitmapRecord* record, int32_t line);
uint32_t VORN_API GetPixelOffset(BitmapRecord* record, int32_t line, uint32_t pixel);
int32_t VORN_API ReadPlainLine(BitmapRecord* record, void* buffer, uint32_t offset, uint32_t count);
int32_t VORN_API WritePlainLine(BitmapRecord* record, const void* buffer, uint32_t offset, uint32_t count);

// ---------------------------------------------------------------------------
// Palettes.
// ---------------------------------------------------------------------------
enum GrayKind : int32_t { GK_NOT_GRAY = 0, GK_RAMP_FROM_BLACK = 1, GK_RAMP_FROM_WHITE = 2, GK_GRAY_IRREGULAR = 3 };

uint32_t VORN_API GetBitmapPaletteEntries(const BitmapRecord* record, uint32_t first, uint32_t count, RGBQUAD* out);
int32_t VORN_API GetBitmapColors(BitmapRecord* record, uint32_t first, uint32_t count, RGBQUAD* out);
int32_t VORN_API SetBitmapColors(BitmapRecord* record, int32_t first, uint32_t count, const RGBQUAD* in);
int32_t VORN_API SetBitmapPalette(BitmapRecord* record, const RGBQUAD* palette, uint32_t count);
int32_t VORN_API CopyBitmapPalette(BitmapRecord* destination, const BitmapRecord* source);
int32_t VORN_API SetGrayPalette(BitmapRecord* record);
int32_t VORN_API SetFixedPalette(BitmapRecord* record);
int32_t VORN_API SetPaletteFromHPalette(BitmapRecord* record, HPALETTE palette);
int32_t VORN_API GetBitmapGrayKind(BitmapRecord* record);
int32_t VORN_API ComparePaletteColors(const BitmapRecord* record, const RGBQUAD* colors, uint32_t count);

int32_t VORN_API ClassifyGrayPalette(const RGBQUAD* table, uint32_t count);
const RGBQUAD* VORN_API GetFixedPalette(int32_t bits);
RGBQUAD* VORN_API DuplicateFixedPalette(int32_t bits);
int32_t VORN_API CopyFixedPalette(RGBQUAD* out, int32_t bits);
RGBQUAD* VORN_API CreateGrayPalette(int32_t bits);
RGBQUAD* VORN_API DuplicateColors(const RGBQUAD* table, uint32_t count);

HPALETTE VORN_API CreatePaletteFromColors(const RGBQUAD* table, uint32_t count);
HPALETTE VORN_API CreateBitmapHPalette(const BitmapRecord* record);
uint32_t VORN_API GetPaletteEntryCount(HPALETTE palette);
uint32_t VORN_API GetPaletteColors(HPALETTE palette, uint32_t first, uint32_t count, RGBQUAD* out);
uint32_t VORN_API SetPaletteColors(HPALETTE palette, uint32_t first, uint32_t count, const RGBQUAD* in);
HPALETTE VORN_API DuplicateHPalette(HPALETTE palette);
HPALETTE VORN_API CreateSystemPaletteCopy(void);
uint32_t VORN_API NearestPaletteIndex(const BitmapRecord* record, COLORREF color);

#ifdef __cplusplus
}  // extern "C"

// Initialises and allocates a record; bits 0 means 8 bits with a gray ramp.
// Declared with C++ linkage: it overloads gdi32's CreateBitmap, whose name
// it shares, and both stay callable.
int32_t VORN_API CreateBitmap(BitmapRecord* record, uint32_t structSize, uint32_t memoryType, int32_t width,
                              int32_t height, int32_t bitsPerPixel, uint32_t colorOrder, const RGBQUAD* palette,
                              uint32_t orientation, void* userData, uint32_t userDataSize);

static_assert(sizeof(void*) == 4, "the kernel is a 32-bit library");
static_assert(sizeof(BitmapRecord) == 164, "BitmapRecord is 164 bytes");
static_assert(offsetof(BitmapRecord, storageHandle) == 4, "");
static_assert(offsetof(BitmapRecord, data) == 8, "");
static_assert(offsetof(BitmapRecord, width) == 12, "");
static_assert(offsetof(BitmapRecord, height) == 16, "");
static_assert(offsetof(BitmapRecord, bitsPerPixel) == 20, "");
static_assert(offsetof(BitmapRecord, bytesPerLine) == 24, "");
static_assert(offsetof(BitmapRecord, lineCacheOffset) == 28, "");
static_assert(offsetof(BitmapRecord, lineCacheLine) == 32, "");
static_assert(offsetof(BitmapRecord, flags) == 36, "");
static_assert(offsetof(BitmapRecord, colors) == 40, "");
static_assert(offsetof(BitmapRecord, palette) == 44, "");
static_assert(offsetof(BitmapRecord, orientation) == 48, "");
static_assert(offsetof(BitmapRecord, colorOrder) == 52, "");
static_assert(offsetof(BitmapRecord, dataSize) == 56, "");
static_assert(offsetof(BitmapRecord, ditherState) == 60, "");
static_assert(offsetof(BitmapRecord, ditheringMethod) == 64, "");
static_assert(offsetof(BitmapRecord, region) == 68, "");
static_assert(offsetof(BitmapRecord, xResolution) == 72, "");
static_assert(offsetof(BitmapRecord, yResolution) == 76, "");
static_assert(offsetof(BitmapRecord, attrWord1) == 80, "");
static_assert(offsetof(BitmapRecord, attrColor1) == 92, "");
static_assert(offsetof(BitmapRecord, attrWord4) == 100, "");
static_assert(offsetof(BitmapRecord, lowBit) == 104, "");
static_assert(offsetof(BitmapRecord, highBit) == 108, "");
static_assert(offsetof(BitmapRecord, lut) == 112, "");
static_assert(offsetof(BitmapRecord, lutEntries) == 116, "");
static_assert(offsetof(BitmapRecord, dataOffset) == 120, "");
static_assert(offsetof(BitmapRecord, rangeLow) == 124, "");
static_assert(offsetof(BitmapRecord, rangeHigh) == 128, "");
static_assert(offsetof(BitmapRecord, savedLowBit) == 132, "");
static_assert(offsetof(BitmapRecord, savedHighBit) == 136, "");
static_assert(offsetof(BitmapRecord, word140) == 140, "");
static_assert(offsetof(BitmapRecord, byteTable) == 152, "");
static_assert(offsetof(BitmapRecord, overlays) == 156, "");
static_assert(offsetof(BitmapRecord, reserved160) == 160, "");
static_assert(sizeof(RegionRecord) == 40, "RegionRecord layout");
static_assert(sizeof(FileRoutines) == 40, "FileRoutines layout");
static_assert(sizeof(ThreadDataSlot) == 16, "ThreadDataSlot layout");
static_assert(sizeof(ThreadSlotValue) == 16, "ThreadSlotValue layout");

// ---------------------------------------------------------------------------
// Rules on records and packed lines, for the C++ sources of every library.
// ---------------------------------------------------------------------------
namespace vorn {

// A size word that says the caller's record ends before its flags word: an
// entry point that tests the flags ahead of the size word refuses such a
// record (-789) without reading them. A zeroed record (size word 0) is read
// as before: callers pass such records and are answered "not allocated".
// A null record is not short: its own check answers it.
inline bool ShortOfFlags(const BitmapRecord* r) {
    return r && r->structSize != 0 && r->structSize < offsetof(BitmapRecord, flags) + sizeof(r->flags);
}

// Plain storage in memory: every line lies at data + line x bytes per line.
// Tiles, run-length lines and strips keep a descriptor in the data word.
inline bool InPlainMemory(const BitmapRecord* r) {
    return (r->flags & BF_MEMORY) && !(r->flags & (BF_DISK | BF_RUNLENGTH | BF_TILES | BF_STRIPS));
}

// The first line of plain storage in memory that holds every line, or null.
inline uint8_t* PlainLines(BitmapRecord* r) {
    if (!InPlainMemory(r) || !r->data || r->height < 0) return nullptr;
    return (uint64_t)r->bytesPerLine * (uint32_t)r->height <= r->dataSize ? r->data : nullptr;
}

// The result of a line transfer that should have moved `expected` bytes:
// 1, the transfer's own failure, or `shortCode` for a short transfer.
inline int32_t LineResult(int32_t moved, uint32_t expected, int32_t shortCode) {
    if (moved == (int32_t)expected) return VS_OK;
    return moved < 0 ? moved : shortCode;
}

// Bytes of a line of `pixels` pixels padded to a multiple of four, in 64 bits.
inline uint64_t AlignedRowBytes(uint64_t pixels, uint32_t bits) { return ((pixels * bits + 31) >> 3) & ~(uint64_t)3; }

// Whether GetTempFileNameA can name a file in `folder` with a prefix of
// `prefixChars` characters (it takes at most three) in fewer than `room`
// characters: it writes the folder, its own backslash after anything but a
// backslash, the prefix, up to four hex digits and ".tmp" into 260
// characters whatever it is given, so a longer name comes back cut to
// another file's name, or overruns.
inline bool TempFileNameFits(const char* folder, size_t prefixChars, size_t room) {
    size_t length = 0;
    while (length < 260 && folder[length]) ++length;
    if (length == 0) return false;
    const size_t separator = folder[length - 1] == '\\' ? 0 : 1;
    const size_t longest = length + separator + (prefixChars < 3 ? prefixChars : 3) + 4 + 4;
    return longest < room && longest < 260;
}

// Four bytes at any address as one 32-bit value, and back.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// Field i of a line of `bits`-bit fields, most significant bit first. Reads
// the second byte only when the field straddles into it. The bit position is
// taken in 64 bits: a line of a record may pass bit 2^32.
inline uint32_t ReadCode(const uint8_t* line, uint32_t i, uint32_t bits) {
    const uint64_t bit = static_cast<uint64_t>(i) * bits;
    const uint8_t* p = line + static_cast<size_t>(bit >> 3);
    const uint32_t pos = static_cast<uint32_t>(bit) & 7;
    const uint32_t mask = (1u << bits) - 1;
    if (pos + bits <= 8) return (uint32_t(p[0]) >> (8 - pos - bits)) & mask;
    return ((uint32_t(p[0]) << 8 | p[1]) >> (16 - pos - bits)) & mask;
}

// Writes field i, touching only its own bits.
inline void WriteCode(uint8_t* line, uint32_t i, uint32_t bits, uint32_t v) {
    const uint64_t bit = static_cast<uint64_t>(i) * bits;
    uint8_t* p = line + static_cast<size_t>(bit >> 3);
    const uint32_t pos = static_cast<uint32_t>(bit) & 7;
    const uint32_t mask = (1u << bits) - 1;
    if (pos + bits <= 8) {
        const uint32_t sh = 8 - pos - bits;
        p[0] = uint8_t((p[0] & ~(mask << sh)) | ((v & mask) << sh));
    } else {
        const uint32_t sh = 16 - pos - bits;
        uint32_t w = uint32_t(p[0]) << 8 | p[1];
        w = (w & ~(mask << sh)) | ((v & mask) << sh);
        p[0] = uint8_t(w >> 8);
        p[1] = uint8_t(w);
    }
}

// The kernel's 12-bit packing: pixel 2k in the low 12 bits of the word at
// byte 3k, pixel 2k + 1 in the high 12 bits of the word at byte 3k + 1.
inline uint32_t Read12(const uint8_t* line, uint32_t i) {
    const uint8_t* p = line + 3 * (i >> 1);
    if (i & 1) return (uint32_t(p[1]) >> 4) | (uint32_t(p[2]) << 4);
    return uint32_t(p[0]) | ((uint32_t(p[1]) & 0x0F) << 8);
}

inline void Write12(uint8_t* line, uint32_t i, uint32_t v) {
    uint8_t* p = line + 3 * (i >> 1);
    if (i & 1) {
        p[1] = uint8_t((p[1] & 0x0F) | ((v & 0x0F) << 4));
        p[2] = uint8_t(v >> 4);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t((p[1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

// Pixel x of a packed line whose fields lie within two bytes; 12 bits in the
// kernel's packing.
inline uint32_t ReadField(const uint8_t* line, uint32_t x, uint32_t bits) {
    return bits == 12 ? Read12(line, x) : ReadCode(line, x, bits);
}

inline void WriteField(uint8_t* line, uint32_t x, uint32_t bits, uint32_t v) {
    if (bits == 12)
        Write12(line, x, v);
    else
        WriteCode(line, x, bits, v);
}

}  // namespace vorn
#endif

// Further kernel services, each with its own header (part of this one).
#include "bitmap_list.h"
#include "colour_count.h"
#include "colour_values.h"
#include "column.h"
#include "copy.h"
#include "dib.h"
#include "orientation.h"
#include "overlays.h"
#include "storage_change.h"
#include "runlength.h"
#include "strips.h"
#include "tiles.h"
