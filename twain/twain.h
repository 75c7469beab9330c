// VORN TWAIN session engine: entry points and records.
// Chief header of the engine; the automation layer codes against this file only.
#pragma once

#include "kernel/kernel.h"
#include "twain_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// A session is opaque to callers: made by OpenSession, ended by CloseSession.
struct TwainSession;
struct TemplateFile;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The host's identity texts and window, read by OpenSession (808 bytes).
struct ApplicationInfo {
    uint32_t StructSize;      //   0  808
    HWND Window;              //   4  host window in; the hidden window out
    char Manufacturer[256];   //   8
    char ProductFamily[256];  // 264
    char VersionInfo[32];     // 520
    char AppName[256];        // 552
};

// ChooseSource by product name (8 bytes).
struct SourceChoice {
    uint32_t StructSize;      // 8
    const char* ProductName;  // NUL-terminated
};

// One source of a ForEachSource walk (16 bytes). The strings are 34-byte blocks
// owned by the engine and valid only during the callback.
struct SourceInfo {
    uint32_t StructSize;  // 16
    char* ProductName;
    char* ProductFamily;
    char* Manufacturer;
};

// A source's answer to a capability query: the container stays locked (12 bytes).
struct CapValueRecord {
    uint32_t StructSize;  // 12 or 0
    uint32_t ConType;     // TWON_ARRAY .. TWON_RANGE
    void* Container;      // locked container of the answer
};

// The common scan settings (412 bytes, four sized parts).
struct ScanSettings {
    uint32_t StructSize;        //   0  412
    uint32_t AutoFeed;          //   4  CAP_AUTOFEED
    int32_t XferCount;          //   8  CAP_XFERCOUNT
    uint32_t Duplex;            //  12  CAP_DUPLEX
    uint32_t ImagePartSize;     //  16  48
    uint32_t Units;             //  20
    uint32_t BitDepth;          //  24
    float XResolution;          //  28
    float YResolution;          //  32
    float XScaling;             //  36
    float YScaling;             //  40
    float Rotation;             //  44
    float FrameLeft;            //  48
    float FrameRight;           //  52
    float FrameTop;             //  56
    float FrameBottom;          //  60
    uint32_t TransferPartSize;  //  64  288
    uint32_t BitOrder;          //  68
    uint32_t Compression;       //  72
    uint32_t XferMech;          //  76
    uint32_t ImageFileFormat;   //  80
    uint32_t MemBufSize;        //  84
    uint32_t AppendPages;       //  88
    uint32_t KeepFile;          //  92
    uint32_t RawToFile;         //  96
    char FileName[250];         // 100
    uint8_t Padding[2];         // 350
    uint32_t ColourPartSize;    // 352  60
    uint32_t PixelFlavor;       // 356
    uint32_t PixelType;         // 360
    float Highlight;            // 364
    float Shadow;               // 368
    float Brightness;           // 372
    float Contrast;             // 376
    char Halftone[32];          // 380
};

enum {
    APPLICATION_INFO_SIZE = 808,
    SOURCE_CHOICE_SIZE = 8,
    SOURCE_INFO_SIZE = 16,
    CAP_VALUE_RECORD_SIZE = 12,
    SCAN_SETTINGS_SIZE = 412,
    SCAN_SETTINGS_PART1_SIZE = 48,
    SCAN_SETTINGS_PART2_SIZE = 288,
    SCAN_SETTINGS_PART3_SIZE = 60,
    FAST_CONFIG_RECORD_SIZE = 28,
};

// One scanner configuration of the configuration search (28 bytes).
struct FastConfigRecord {
    uint32_t StructSize;    // 28
    uint32_t TransferMode;  // 1 file, 2 memory, 4 native
    uint32_t FileFormat;    // TWFF_ value (file) or FileFormatCode
    uint32_t BufferSize;    // 0xFFFFFFFF when not used
    uint32_t RequiredTime;  // milliseconds, 0xFFFFFFFF before measured
    uint32_t BitsPerPixel;
    uint32_t Success;
};

// Modes and selectors, as the type library names them.
enum {
    V_VTWAIN_CAPABILITY_DONTGET = 0,
    V_VTWAIN_CAPABILITY_SET = 1,
    V_VTWAIN_CAPABILITY_RESET = 2,
    V_VTWAIN_CAPABILITY_GETCURRENT = 3,
    V_VTWAIN_CAPABILITY_GETDEFAULT = 4,
    V_VTWAIN_CAPABILITY_GETVALUES = 5,
    V_VTWAIN_VALUE_COUNT = -1,
    V_VTWAIN_VALUE_CURRENT = -2,
    V_VTWAIN_VALUE_DEFAULT = -3,
    V_VTWAIN_VALUE_MINIMUM = -4,
    V_VTWAIN_VALUE_MAXIMUM = -5,
    V_VTWAIN_VALUE_STEPSIZE = -6,
    V_VTWAIN_PROPERTIES_SET = 1,
    V_VTWAIN_PROPERTIES_RESET = 2,
    V_VTWAIN_PROPERTIES_GETCURRENT = 3,
    V_VTWAIN_PROPERTIES_GETDEFAULT = 4,
};

// ---------------------------------------------------------------------------
// Callbacks: the session first, the caller's user word last.
// ---------------------------------------------------------------------------

// 1 next source; anything else ends the walk and becomes its result.
typedef int32_t(VORN_API* SourceCallback)(TwainSession* session, SourceInfo* info, uint32_t user);
// 1 go on, 2 stop with success, else stop with that value. Owns cap and its container.
typedef int32_t(VORN_API* CapCallback)(TwainSession* session, uint32_t capId, TW_CAPABILITY* cap, uint32_t user);
// 1 go on, 2 try once more, 3 stop with the error.
typedef int32_t(VORN_API* SettingsErrorCallback)(TwainSession* session, uint32_t capId, int32_t status, void* field,
                                                 uint32_t user);
// 1 next page, -587 stop feeding pages, else the acquisition's result.
typedef int32_t(VORN_API* PageCallback)(TwainSession* session, BitmapRecord* page, uint32_t user);
// 1 save and go on, 2 stop and finish the file, 3 cancel (file deleted), else stop with it.
typedef int32_t(VORN_API* TemplateSaveCallback)(TwainSession* session, TW_CAPABILITY* cap, uint32_t user);
// 4 retry the failed step once, 1 skip this capability, else stop with it.
typedef int32_t(VORN_API* TemplateErrorCallback)(TwainSession* session, TW_CAPABILITY* cap, int32_t status,
                                                 uint32_t user);
// when: 0 before the page, 1 after it. The result is not used.
typedef int32_t(VORN_API* MultiPageCallback)(TwainSession* session, uint32_t pageCounter, const char* fileName,
                                             uint32_t when, uint32_t user);
// 1 go on; anything else stops the search with that value.
typedef int32_t(VORN_API* ConfigCallback)(TwainSession* session, FastConfigRecord* config, uint32_t user);

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------
int32_t VORN_API OpenSession(TwainSession** session, ApplicationInfo* info);
int32_t VORN_API CloseSession(TwainSession** session);
int32_t VORN_API BeginCapNegotiation(TwainSession* session);
int32_t VORN_API EndCapNegotiation(TwainSession* session);

// Locked, zero-filled global block made with the given GlobalAlloc flags, or null.
void* VORN_API AllocGlobalBlock(uint32_t flags, uint32_t size);
// Unlocks and frees the block behind *block and nulls the pointer.
int32_t VORN_API FreeGlobalBlock(void** block);

// ---------------------------------------------------------------------------
// TWAIN items: one rule for the engine and the component
// ---------------------------------------------------------------------------
// Storage size of one item of a TWAIN item type (0 to 14), 0 for an unknown type.
uint32_t VORN_API TwainItemSize(uint32_t itemType);

// TW_FIX32 from a float: the value times 65536 rounded to the nearest integer,
// halves away from zero; Whole the high 16 bits (sign kept), Frac the low 16.
// A value outside TW_FIX32's range, or NaN, follows the policy.
enum Fix32Policy : int32_t {
    FIX32_SATURATE = 0,  // the nearest end of the range (NaN gives 0); answers 1
    FIX32_REFUSE = 1,    // answers -13 and leaves *out alone
};
int32_t VORN_API Fix32FromFloat(float value, int32_t policy, TW_FIX32* out);
// Whole + Frac / 65536.
float VORN_API Fix32Value(TW_FIX32 value);

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------
int32_t VORN_API ChooseSource(TwainSession* session, const SourceChoice* choice);
// mode 0 every source, 1 the default source only.
int32_t VORN_API ForEachSource(TwainSession* session, SourceCallback callback, uint32_t structSize, uint32_t mode,
                               uint32_t user);
// TRUE when the manager loads, opens and knows at least one source.
BOOL VORN_API IsDsmAvailable(HWND window);

// ---------------------------------------------------------------------------
// Capabilities and containers
// ---------------------------------------------------------------------------
int32_t VORN_API SetCap(TwainSession* session, TW_CAPABILITY* cap, uint32_t mode);
int32_t VORN_API GetCap(TwainSession* session, TW_CAPABILITY* cap, uint32_t mode);
int32_t VORN_API ForEachSupportedCap(TwainSession* session, CapCallback callback, uint32_t getMode, uint32_t user);

// Builders set only cap->hContainer (a new, unlocked handle). For item types
// 0..6 `value` is the item itself; for 7..14 it is a pointer to the item.
int32_t VORN_API MakeOneValue(TW_CAPABILITY* cap, uint32_t itemType, uintptr_t value);
int32_t VORN_API MakeRange(TW_CAPABILITY* cap, uint32_t itemType, uint32_t minimum, uint32_t maximum, uint32_t step,
                           uint32_t defaultValue, uint32_t current);
int32_t VORN_API MakeArray(TW_CAPABILITY* cap, uint32_t itemType, uint32_t count, const void* items);
int32_t VORN_API MakeEnumeration(TW_CAPABILITY* cap, uint32_t itemType, uint32_t count, uint32_t currentIndex,
                                 uint32_t defaultIndex, const void* items);
// index >= 0 an item; -1..-6 a header field. *value receives a new locked global block.
int32_t VORN_API GetContainerValue(const TW_CAPABILITY* cap, int32_t index, void** value);
int32_t VORN_API FreeCapContainer(TW_CAPABILITY* cap);

// ---------------------------------------------------------------------------
// Scan settings
// ---------------------------------------------------------------------------
int32_t VORN_API ApplyScanSettings(TwainSession* session, ScanSettings* settings, uint32_t mode,
                                   SettingsErrorCallback callback, uint32_t user);
int32_t VORN_API ReadScanSettings(TwainSession* session, ScanSettings* settings, uint32_t structSize, uint32_t mode);

// ---------------------------------------------------------------------------
// Acquisition, extended image information
// ---------------------------------------------------------------------------
// flags: 1 show the source's interface, 2 modal, 4 pages on disk.
int32_t VORN_API AcquirePages(TwainSession* session, BitmapRecord* bitmap, uint32_t structSize, PageCallback callback,
                              uint32_t flags, const char* templateFile, uint32_t user);
int32_t VORN_API QueryExtImageInfo(TwainSession* session, TW_EXTIMAGEINFO* info);
int32_t VORN_API FreeExtImageInfo(TW_EXTIMAGEINFO** info);

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------
int32_t VORN_API RunTemplateDialog(TwainSession* session, const char* fileName, TemplateSaveCallback saveCallback,
                                   TemplateErrorCallback errorCallback, uint32_t user);
// mode 0 read, 1 write.
int32_t VORN_API OpenTemplate(TwainSession* session, TemplateFile** file, const char* fileName, uint32_t mode);
int32_t VORN_API WriteTemplateCap(TwainSession* session, TemplateFile* file, TW_CAPABILITY* cap);
int32_t VORN_API ReadTemplateCap(TwainSession* session, TemplateFile* file, TW_CAPABILITY** cap, uint32_t index);
int32_t VORN_API CountTemplateCaps(TwainSession* session, TemplateFile* file, uint32_t* count);
int32_t VORN_API CloseTemplate(TwainSession* session, TemplateFile* file);

// ---------------------------------------------------------------------------
// Acquisition to files and configuration search
// ---------------------------------------------------------------------------
int32_t VORN_API FastAcquireToFiles(TwainSession* session, const char* baseFileName, uint32_t flags,
                                    uint32_t transferMode, int32_t fileFormatCode, int32_t bitsPerPixel,
                                    uint32_t multiPageFile, int32_t bufferSize, uint32_t usePreferredSize,
                                    MultiPageCallback callback, uint32_t user);
int32_t VORN_API FindFastestConfig(TwainSession* session, const char* workingFolder, uint32_t flags,
                                   int32_t bitsPerPixel, uint32_t bufferIterations, FastConfigRecord* list,
                                   uint32_t listCount, FastConfigRecord** results, uint32_t* resultCount,
                                   FastConfigRecord* best, uint32_t structSize, ConfigCallback callback, uint32_t user);
int32_t VORN_API ListScanConfigs(TwainSession* session, int32_t bitsPerPixel, uint32_t modeFlags,
                                 uint32_t bufferIterations, FastConfigRecord** list, uint32_t structSize,
                                 uint32_t* count);
int32_t VORN_API FreeScanConfigList(TwainSession* session, FastConfigRecord** list, uint32_t structSize);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(ApplicationInfo) == 808, "ApplicationInfo is 808 bytes");
static_assert(offsetof(ApplicationInfo, Window) == 4, "");
static_assert(offsetof(ApplicationInfo, Manufacturer) == 8, "");
static_assert(offsetof(ApplicationInfo, ProductFamily) == 264, "");
static_assert(offsetof(ApplicationInfo, VersionInfo) == 520, "");
static_assert(offsetof(ApplicationInfo, AppName) == 552, "");
static_assert(sizeof(SourceChoice) == 8, "");
static_assert(sizeof(SourceInfo) == 16, "");
static_assert(offsetof(SourceInfo, ProductName) == 4, "");
static_assert(offsetof(SourceInfo, ProductFamily) == 8, "");
static_assert(offsetof(SourceInfo, Manufacturer) == 12, "");
static_assert(sizeof(CapValueRecord) == 12, "");
static_assert(sizeof(FastConfigRecord) == 28, "");
static_assert(sizeof(ScanSettings) == 412, "ScanSettings is 412 bytes");
static_assert(offsetof(ScanSettings, ImagePartSize) == 16, "");
static_assert(offsetof(ScanSettings, XResolution) == 28, "");
static_assert(offsetof(ScanSettings, FrameLeft) == 48, "");
static_assert(offsetof(ScanSettings, FrameBottom) == 60, "");
static_assert(offsetof(ScanSettings, TransferPartSize) == 64, "");
static_assert(offsetof(ScanSettings, MemBufSize) == 84, "");
static_assert(offsetof(ScanSettings, RawToFile) == 96, "");
static_assert(offsetof(ScanSettings, FileName) == 100, "");
static_assert(offsetof(ScanSettings, ColourPartSize) == 352, "");
static_assert(offsetof(ScanSettings, PixelFlavor) == 356, "");
static_assert(offsetof(ScanSettings, Contrast) == 376, "");
static_assert(offsetof(ScanSettings, Halftone) == 380, "");
#endif
