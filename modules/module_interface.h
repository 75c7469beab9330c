// Interface between the file layer and the format modules (VF<code>14S.DLL).
// Every record here crosses a DLL boundary as a byte layout: plain structs,
// 4-byte packing, static_assert on every offset. The modules include only this
// header; the file layer includes it through fileio/fileio.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VORN_MODULE_API __stdcall

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

// ---------------------------------------------------------------------------
// Exchangeable file routines as the modules see them: the first 44 bytes of
// the kernel's per-thread block (colour table, five routines, five user-data
// words). Each routine takes its user-data word last. Handles are 32-bit,
// -1 means none; seek answers 0xFFFFFFFF on failure.
// ---------------------------------------------------------------------------
typedef int32_t(VORN_MODULE_API* ModuleFileOpen)(const char* name, uint32_t flags, uint32_t permission, void* user);
typedef int32_t(VORN_MODULE_API* ModuleFileRead)(int32_t handle, void* buffer, uint32_t count, void* user);
typedef int32_t(VORN_MODULE_API* ModuleFileWrite)(int32_t handle, const void* buffer, uint32_t count, void* user);
typedef uint32_t(VORN_MODULE_API* ModuleFileSeek)(int32_t handle, int32_t offset, uint32_t origin, void* user);
typedef int32_t(VORN_MODULE_API* ModuleFileClose)(int32_t handle, void* user);

struct ModuleFileRoutines {
    void* colourTable;      //  0
    ModuleFileOpen open;    //  4
    ModuleFileRead read;    //  8
    ModuleFileWrite write;  // 12
    ModuleFileSeek seek;    // 16
    ModuleFileClose close;  // 20
    void* openData;         // 24
    void* readData;         // 28
    void* writeData;        // 32
    void* seekData;         // 36
    void* closeData;        // 40
};

// Open flags and permission the layer uses to read an image file.
enum : uint32_t { MODULE_OPEN_READ = 0x8000, MODULE_SHARE_READ = 0x100 };

// ---------------------------------------------------------------------------
// Public records that the layer hands to the modules.
// ---------------------------------------------------------------------------
struct LoadOptions {
    uint32_t structSize;      //  0  44
    int32_t xResolution;      //  4
    int32_t yResolution;      //  8
    uint32_t flags;           // 12  0x10 keep the stored orientation
    uint32_t moduleWord16;    // 16
    int32_t pageNumber;       // 20  1-based, 0 or less = page 1
    uint32_t moduleWord24;    // 24
    uint32_t moduleWords[4];  // 28..40
};

// Flags of FileInfoRecord::flags.
enum FileInfoFlags : uint32_t {
    FIF_RUNLENGTH_OK = 0x40,
    FIF_TURNED = 0x100,
    FIF_DEEP_PIXELS = 0x800,
    FIF_KEEP_FORMAT = 0x1000,
    FIF_COMPLETE = 0x2000,
    FIF_SHORTCUT = 0x4000,
    FIF_FROM_LOADINFO = 0x10000,
    FIF_DEFAULT_RES = 0x20000,
    FIF_PROBE_PDF = 0x40000000,
};

struct FileInfoRecord {
    uint32_t structSize;     //   0  1140
    int32_t format;          //   4  FileFormatCode
    char shortName[16];      //   8  8.3 form
    int32_t width;           //  24  as stored
    int32_t height;          //  28
    int32_t bitsPerPixel;    //  32
    uint32_t fileSize;       //  36
    uint32_t dataSize;       //  40
    char compression[20];    //  44
    uint32_t orientation;    //  64
    uint32_t colorOrder;     //  68
    int32_t page;            //  72  1-based page described
    uint32_t moduleField76;  //  76
    int32_t xResolution;     //  80
    int32_t yResolution;     //  84
    uint32_t flags;          //  88  FileInfoFlags
    uint32_t moduleField92;  //  92
    int32_t width2;          //  96
    int32_t height2;         // 100
    // Fields of our own format modules.
    int32_t pageCount;               // 104  pages in the file (0 when the module does not count)
    uint32_t formatCompression;      // 108  the format's own compression number
    uint32_t samplesPerPixel;        // 112
    uint32_t paletteColors;          // 116  entries of the file's palette
    uint32_t dataOffset;             // 120  first byte of the (first strip of the) image data
    uint8_t moduleArea[1140 - 124];  // 124
};

struct LoadPageRecord;
typedef int32_t(VORN_MODULE_API* FltProc)(void* context);
typedef int32_t(VORN_MODULE_API* FltFreeDataProc)(void* data, uint32_t zero);

struct LoadPageRecord {
    FltProc infoRoutine;  //    0  fltInfo of the module that recognised the file
    uint32_t probedOpen;  //    4  1 probed with the file open
    FileInfoRecord info;  //    8  copy of the last successful probe
    int32_t pageCount;    // 1148  filled by a module
    int32_t pageAsked;    // 1152  1-based
    void* moduleData;     // 1156  freed with the module's fltFreeData
    uint32_t flags;       // 1160
    int32_t filterIndex;  // 1164
    uint32_t reserved;    // 1168
    int32_t bitsAsked;    // 1172
};

// Page-record flags.
enum : uint32_t { LPR_FROM_INFO = 1, LPR_DEEP = 2, LPR_RESTRICTED = 4 };

struct LoadInfoRecord {
    uint32_t word0;           //    0
    int32_t rawCode;          //    4  66, 67, 68, 153, 156..162
    int32_t width;            //    8  -1 when not given
    int32_t height;           //   12  -1 when not given
    int32_t bitsPerPixel;     //   16
    int32_t xResolution;      //   20
    int32_t yResolution;      //   24
    uint32_t moduleWord;      //   28
    uint32_t flags;           //   32
    uint8_t palette[1024];    //   36  256 RGBQUAD
    uint32_t moduleWords[6];  // 1060
};

// Load-info flags read by the layer (orientation and colour order bits).
enum LoadInfoFlags : uint32_t {
    LIF_ORIENT_1 = 0x1,
    LIF_ORDER_RGB = 0x2,
    LIF_ORIENT_6 = 0x10,
    LIF_ORIENT_8 = 0x20,
    LIF_ORIENT_3 = 0x80,
    LIF_ORIENT_5 = 0x100,
    LIF_ORIENT_2 = 0x200,
    LIF_ORIENT_7 = 0x400,
    LIF_ORDER_GRAY = 0x4000,
    LIF_ORDER_5 = 0x10000,
};

typedef int32_t(VORN_MODULE_API* GetFileInformationProc)(const char* name, FileInfoRecord* info, uint32_t size,
                                                         int32_t flags, LoadOptions* options);

// Page record of the thread block: an A4 page with two pairs of margins.
struct ModulePageRecord {
    uint32_t structSize;  // 0  52
    double values[6];     // 4
};

// Information context: built by the layer for each probe, handed to fltInfo.
struct InfoContext {
    const char* fileName;                       //   0  the resolved target after a shortcut
    int32_t fileHandle;                         //   4  valid only while the file is open
    FileInfoRecord* info;                       //   8
    LoadPageRecord* pageRecord;                 //  12  or null
    int32_t blockWords[7];                      //  16  thread block words 2900, 2904, 2912..2928
    uint32_t zero44;                            //  44
    void* loadContext;                          //  48  or null
    uint32_t zero52;                            //  52
    uint32_t zero56;                            //  56
    ModuleFileRoutines* kernelBlock;            // 60  the calling thread's kernel block
    uint32_t colourRecord[17];                  //  64
    uint32_t word3096;                          // 132
    uint32_t word3100;                          // 136
    uint32_t moduleDefaults[24];                // 140
    LoadOptions options;                        // 236
    uint32_t word3104;                          // 280
    uint32_t word2908;                          // 284
    GetFileInformationProc getFileInformation;  // 288
    ModulePageRecord pageDefaults;              // 292
    uint8_t unset344[8];                        // 344
    uint32_t words3164[3];                      // 352
};

// ---------------------------------------------------------------------------
// Per-thread block of the file layer. The save and stream contexts carry its
// address, so its layout is fixed to the byte.
// ---------------------------------------------------------------------------
struct ModuleAllocation {
    void* pointer;
    uint32_t word;
};
struct ModuleNode {
    uint32_t word0;
    uint32_t word1;
    void* data;
    ModuleNode* next;
};

typedef int32_t(VORN_MODULE_API* LoadInfoCallback)(int32_t fileHandle, LoadInfoRecord* record, uint32_t user);

struct FileThreadBlock {
    ModuleAllocation allocations[245];  //    0
    void* pushBlock;                    // 1960
    uint8_t reserved1964[512];          // 1964
    ModuleNode* nodeChain;              // 2476
    uint32_t moduleBlockFlag;           // 2480
    void* moduleBlock;                  // 2484
    char resolvedPath[260];             // 2488
    uint32_t saveOptionRecord[35];      // 2748
    uint32_t compressStream;            // 2888
    LoadInfoCallback loadInfoCallback;  // 2892
    uint32_t loadInfoUser;              // 2896
    int32_t defaultWords[8];            // 2900
    uint32_t moduleDefaults[24];        // 2932
    uint32_t colourRecord[17];          // 3028
    uint32_t word3096;                  // 3096
    uint32_t word3100;                  // 3100
    uint32_t word3104;                  // 3104
    uint32_t reserved3108;              // 3108
    ModulePageRecord pageDefaults;      // 3112
    uint32_t words3164[3];              // 3164
    void* markerBlock;                  // 3176
};

// ---------------------------------------------------------------------------
// Loading. The layer hands fltLoad a LoadContext; the module decodes the page
// and delivers its rows, in the format of the bitmap at `rows` (the file's
// width, height, bits, ColorOrder and stored Orientation), to `rowRoutine`
// with `rowUser` last. Rows are stored lines: row 0 is the first line stored
// in the file. For 8 bits or fewer that bitmap carries a palette of 256
// entries that the module fills (and sets `colors`); the module allocates
// nothing in it. The routine answers 1 to go on, 2 when the region asked is
// complete (the module stops and answers 1), anything else ends the load
// with that status.
// ---------------------------------------------------------------------------

// The kernel's 164-byte bitmap record as the modules see it (the layer checks
// that every offset equals the kernel's own).
// Flag a module sets in its row format: the samples are signed (two's
// complement); the layer carries it to the target.
enum ModuleBitmapFlags : uint32_t { MBF_SIGNED = 0x200 };
struct ModuleBitmap {
    uint32_t structSize;       //   0  164
    uint32_t storageHandle;    //   4
    uint8_t* data;             //   8
    int32_t width;             //  12
    int32_t height;            //  16
    int32_t bitsPerPixel;      //  20
    uint32_t bytesPerLine;     //  24  4-byte aligned
    uint32_t lineCache[2];     //  28
    uint32_t flags;            //  36
    uint32_t colors;           //  40
    uint8_t* palette;          //  44  RGBQUAD entries (blue, green, red, 0)
    uint32_t orientation;      //  48
    uint32_t colorOrder;       //  52
    uint32_t dataSize;         //  56
    void* ditherState;         //  60
    uint32_t ditheringMethod;  //  64
    void* region;              //  68
    int32_t xResolution;       //  72
    int32_t yResolution;       //  76
    uint32_t attributes[6];    //  80
    int32_t lowBit;            // 104
    int32_t highBit;           // 108
    uint8_t* lut;              // 112
    uint32_t lutEntries;       // 116
    uint32_t dataOffset;       // 120
    int32_t rangeLow;          // 124
    int32_t rangeHigh;         // 128
    int32_t savedLowBit;       // 132
    int32_t savedHighBit;      // 136
    uint32_t tail[6];          // 140
};

// Row flags, from the module to the row routine and on to the caller.
enum LoadRowFlags : uint32_t {
    ROW_FIRST = 0x4,         // the image's first row is in this call
    ROW_LAST = 0x8,          // the image's last row is in this call
    ROW_RUNS = 0x10,         // rows are run-length exchange lines (u32 count, u16 runs)
    ROW_CUT_ROWS = 0x20,     // the module cut the rows to the region: numbers count from its top
    ROW_CUT_COLUMNS = 0x40,  // the module cut the columns: rows start at the region's left edge
};

// Load flags (LoadFile's flags, after the layer's adjustments).
enum LoadFlags : uint32_t {
    LF_ALLOCATE = 0x1,
    LF_STORE = 0x2,
    LF_DITHER = 0x4,
    LF_MODULE8 = 0x8,
    LF_EVERY_PAGE = 0x10,
    LF_EXISTING = 0x20,
    LF_RUNLENGTH = 0x40,
    LF_STRIPS = 0x80,
};

struct LoadWorkRecord;
typedef int32_t(VORN_MODULE_API* LoadRowProc)(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows,
                                              uint32_t rowFlags, int32_t firstRow, int32_t rowCount,
                                              LoadWorkRecord* work);
// The caller's row callback: the same arguments, the target in place of the
// delivering bitmap and the caller's user data last.
typedef int32_t(VORN_MODULE_API* LoadRowCallback)(uint32_t firstWord, ModuleBitmap* target, const uint8_t* rows,
                                                  uint32_t rowFlags, int32_t firstRow, int32_t rowCount,
                                                  void* userData);
typedef int32_t(VORN_MODULE_API* InvokeLoadInfoProc)(int32_t fileHandle, LoadInfoRecord* record);
typedef int32_t(VORN_MODULE_API* LoadBitmapFileProc)(const char* name, ModuleBitmap* bitmap, uint32_t size,
                                                     int32_t bits, int32_t colorOrder, LoadOptions* options,
                                                     FileInfoRecord* info);
typedef void*(VORN_MODULE_API* SetLoadInfoCallbackProc)(void* callback, uint32_t user);
typedef uint32_t(VORN_MODULE_API* GetLoadInfoUserDataProc)(void);

// Load context: 1548 bytes, built by the layer for each page.
struct LoadContext {
    const char* fileName;                         //    0  the resolved target after a shortcut
    ModuleBitmap* rows;                           //    4  format of the rows the module delivers
    uint32_t loadFlags;                           //    8  LoadFlags
    LoadRowProc rowRoutine;                       //   12
    LoadWorkRecord* rowUser;                      //   16
    GetFileInformationProc getFileInformation;    //   20
    InvokeLoadInfoProc invokeLoadInfoCallback;    //   24
    LoadBitmapFileProc loadBitmapFile;            //   28
    void* loadBitmapFromMemory;                   //   32  the layer's LoadBitmapFromMemory
    SetLoadInfoCallbackProc setLoadInfoCallback;  //   36
    GetLoadInfoUserDataProc getLoadInfoUserData;  //   40
    uint32_t zero44[2];                           //   44
    uint32_t blockValue;                          //   52  31744 from LoadFile
    uint32_t word56;                              //   56  1, or 0 with load flag 0x8
    uint32_t hasRegion;                           //   60
    int32_t regionLeft;                           //   64  displayed coordinates
    int32_t regionTop;                            //   68
    int32_t regionWidth;                          //   72
    int32_t regionHeight;                         //   76
    int32_t fileWidth;                            //   80  without a region only
    int32_t fileHeight;                           //   84
    FileInfoRecord* info;                         //   88
    LoadPageRecord* pageRecord;                   //   92
    uint32_t grayTarget;                          //   96  1 when the target's ColorOrder is 2
    int32_t grayTargetBits;                       //  100  with ColorOrder 2 only
    int32_t word2904;                             //  104
    int32_t word2908;                             //  108
    int32_t word2920;                             //  112
    int32_t word2924;                             //  116
    int32_t word2928;                             //  120
    uint32_t unset124;                            //  124
    uint32_t colourRecord[17];                    //  128
    uint32_t word3096;                            //  196
    uint32_t word3100;                            //  200
    uint32_t moduleDefaults[24];                  //  204
    ModulePageRecord pageDefaults;                //  300
    uint32_t unset352;                            //  352
    uint32_t callerWords[5];                      //  356
    uint32_t word3104;                            //  376
    uint32_t loadInfoFilled;                      //  380
    LoadInfoRecord loadInfo;                      //  384
    uint32_t zero1468;                            // 1468
    uint32_t unset1472;                           // 1472
    ModuleFileRoutines* kernelBlock;              // 1476  the calling thread's kernel block
    uint8_t loadInfoTail[12];                     // 1480  last 12 bytes of the load-info record
    LoadOptions options;                          // 1492
    uint32_t words3164[3];                        // 1536
};

// Work record of one page: the row routine's user data. The layer owns it;
// a module only passes it back.
struct LoadWorkRecord {
    int32_t marker;                  //    0  -1
    ModuleBitmap fileDescription;    //    4
    ModuleBitmap regionDescription;  //  168
    ModuleBitmap* target;            //  332
    int32_t mode;                    //  336  conversion mode 0..5
    uint8_t* lineBuffer1;            //  340
    uint8_t* lineBuffer2;            //  344
    uint32_t firstRowsDone;          //  348
    uint32_t storeRows;              //  352
    uint8_t paletteCopy[1024];       //  356
    LoadRowCallback callback;        // 1380
    void* callbackUser;              // 1384
    uint32_t reserved[2];            // 1388
    uint8_t* workLine;               // 1396
    uint32_t hasRegion;              // 1400
    int32_t region[4];               // 1404  left, top, right, bottom
    uint32_t regionByteOffset;       // 1420
    uint32_t regionBitShift;         // 1424
    int32_t regionRowsLeft;          // 1428
    int32_t regionRowOffset;         // 1432
    int32_t regionPixelOffset;       // 1436
    uint32_t regionStarted;          // 1440
    ModuleBitmap storedCopy;         // 1444
    LoadRowProc savedRoutine;        // 1608
    uint32_t savedRowFlags;          // 1612
    FileInfoRecord* feedInfo;        // 1616
    LoadOptions* options;            // 1620
};

// Save options: 1646 bytes, packed, copied whole into every save context.
// The layer reads structSize, flags, pageNumber and the stamp fields; every
// other byte belongs to the modules and is zero by default.
#pragma pack(push, 1)
struct SaveOptions {
    uint32_t structSize;      //    0  1646
    uint8_t module4[8];       //    4
    uint32_t flags;           //   12  SaveOptionFlags; default 0x1000
    uint8_t module16[4];      //   16
    uint32_t pageNumber;      //   20
    uint32_t jpegQuality;     //   24  modules: JPEG quality 1..100; 0 = from the quality factor
    uint8_t module28[1036];   //   28
    uint32_t stampWidth;      // 1064
    uint32_t stampHeight;     // 1068
    uint32_t stampBits;       // 1072
    uint8_t module1076[568];  // 1076
    uint16_t lastField;       // 1644
};
#pragma pack(pop)

enum SaveOptionFlags : uint32_t {
    SOF_STAMP = 0x80,            // save with a stamp
    SOF_STAMP_FIXED = 0x100,     // 8-bit stamp on the fixed palette
    SOF_STRIP_STREAM = 0x800,    // set by the acquisition engine on strip streams
    SOF_DEFAULT = 0x1000,        // the default record's flags
    SOF_OWN_DITHER = 0x08000000  // reduce colours with the bitmap's own DitheringMethod
};

// ---------------------------------------------------------------------------
// The kernel's per-thread settings block as the modules see it: the file
// routines, then the thread's defaults (the layer checks every offset
// against the kernel's KernelThreadBlock).
// ---------------------------------------------------------------------------
struct ModuleKernelBlock {
    ModuleFileRoutines files;  //  0
    uint32_t ditheringMethod;  // 44
    int32_t xResolution;       // 48  default resolution of new bitmaps
    int32_t yResolution;       // 52
};

// Open flags and permission of a module that writes a file: binary, read
// and write, and 0x100 create / 0x200 truncate for a new file (a memory
// file opened with truncate reports only what the module wrote).
enum : uint32_t {
    MODULE_OPEN_UPDATE = 0x8002,
    MODULE_OPEN_NEW = 0x8302,
    MODULE_SHARE_WRITE = 0x180,
};

// ---------------------------------------------------------------------------
// Saving. The layer hands fltSave a SaveContext with the bitmap to write,
// already brought to the bits, gray and orientation the format takes. The
// module gets its rows through the three row services, in the depth,
// colour order and palette it asks for, from the bitmap or from the
// caller's row callback (then the bitmap only describes the image and is
// not locked). fltSave answers 1 when the file is written; on any failure
// it answers the first failure and the file is not claimed as written.
// ---------------------------------------------------------------------------

// SaveFile's flag byte, as the module receives it.
enum SaveFileFlags : uint32_t {
    SFF_REQUANTISE = 0x1,  // layer: convert even at the same depth
    SFF_OPTIMISED = 0x2,   // layer: optimised palette when colours are reduced
    SFF_APPEND = 0x4,      // modules: add the page after the pages in the file, creating it when absent;
                           // a writer of one page a file refuses (-16) a file that holds something
    SFF_GRAY = 0x8,        // write gray
};

// In/out flag word of the row services, owned by the module.
enum SaveRowFlags : uint32_t {
    SRF_FIXED_PALETTE = 0x1,       // module or StartSaveRows: the fixed palette of the depth, dithered
    SRF_KEEP_PALETTE = 0x2,        // module: keep the source palette when the depth is not reduced
    SRF_GRAY = 0x8,                // module: gray output at 8, 12 or 16 bits
    SRF_DITHERED = 0x200,          // StartSaveRows: rows are dithered to palette indices
    SRF_CONVERTED = 0x400,         // StartSaveRows: rows go through ConvertPixelRows
    SRF_GRAY_VALUES = 0x800,       // StartSaveRows, from 0x8 at 8 bits: 8-bit gray values, gray ramp palette
    SRF_BGR = 0x1000,              // module: BGR output (ColorOrder 1); cleared by a gray request
    SRF_GRAY_ORDER = 0x4000,       // module, or StartSaveRows from 0x8 at 12/16 bits: ColorOrder 2
    SRF_NO_WINDOW_CHECK = 0x8000,  // module, with 0x4000: rows pass without the bit-window check
    SRF_KEEP_ORDER5 = 0x400000,    // module: keep ColorOrder 5 when the source has it
};

// The caller's row source: fills `line` with line `lineNumber` (count 1) of
// the bitmap's format; 1 goes on, anything else ends the save with it.
typedef int32_t(VORN_MODULE_API* SaveRowCallback)(ModuleBitmap* bitmap, uint8_t* line, int32_t lineNumber,
                                                  int32_t lineCount, void* user);
// Prepares rows of `bits` from `source`: *descriptor receives an unallocated
// record describing them (width, height, bits, colour order, palette,
// resolution); with rowBuffer, a buffer of rowsPerBuffer (0 counts as 1)
// lines of the larger of the two line sizes. 1, or -1 (what was made is
// still freed by EndSaveRows).
typedef int32_t(VORN_MODULE_API* StartSaveRowsProc)(ModuleBitmap* source, ModuleBitmap** descriptor, int32_t bits,
                                                    uint32_t* flags, uint8_t** rowBuffer, uint32_t rowsPerBuffer,
                                                    uint32_t unused1, uint32_t unused2, void** state);
// Lines first..first+count-1 into buffer, descriptor->bytesPerLine apart:
// 1; 0 when a line of the bitmap cannot be read whole; -1; or the row
// callback's status.
typedef int32_t(VORN_MODULE_API* ReadSaveRowsProc)(ModuleBitmap* source, ModuleBitmap* descriptor, uint8_t* buffer,
                                                   int32_t firstLine, int32_t lineCount, uint32_t flags,
                                                   SaveRowCallback callback, void* user, void* state);
// Frees what StartSaveRows made (and the row buffer when its pointer is
// given); the flag word keeps its low byte.
typedef void(VORN_MODULE_API* EndSaveRowsProc)(ModuleBitmap* source, ModuleBitmap** descriptor, uint32_t* flags,
                                               uint8_t** rowBuffer, void** state);
typedef int32_t(VORN_MODULE_API* SaveFileProc)(const char* name, ModuleBitmap* bitmap, int32_t format, int32_t bits,
                                               int32_t quality, uint32_t flags, SaveRowCallback callback, void* user,
                                               SaveOptions* options);

#pragma pack(push, 1)
// Save context: 1922 bytes, packed (the fields after the options copy are
// unaligned).
struct SaveContext {
    const char* fileName;                       //    0  "DUMMY" for a memory save
    ModuleBitmap* bitmap;                       //    4  the caller's, or the converted copy
    int32_t bits;                               //    8  bits per pixel to write
    int32_t format;                             //   12  FileFormatCode (5 arrives as 20)
    uint32_t flags;                             //   16  SaveFileFlags
    SaveRowCallback rowCallback;                //   20  or null
    void* rowUser;                              //   24
    int32_t quality;                            //   28  quality factor, unchanged
    uint32_t zero32;                            //   32
    uint32_t reserved36;                        //   36  not set by the layer
    uint32_t reserved40;                        //   40  not set by the layer
    SaveOptions options;                        //   44
    GetFileInformationProc getFileInformation;  // 1690
    StartSaveRowsProc startSaveRows;            // 1694
    EndSaveRowsProc endSaveRows;                // 1698
    ReadSaveRowsProc readSaveRows;              // 1702
    InvokeLoadInfoProc invokeLoadInfoCallback;  // 1706
    SaveFileProc saveFile;                      // 1710
    ModuleBitmap* stamp;                        // 1714  the stamp to store, or null
    ModuleNode* nodeChain;                      // 1718  FileThreadBlock 2476
    uint32_t moduleBlockFlag;                   // 1722  FileThreadBlock 2480
    void* moduleBlock;                          // 1726  FileThreadBlock 2484
    uint32_t zero1730[2];                       // 1730
    FileThreadBlock* fileBlock;                 // 1738
    uint32_t saveOptionRecord[35];              // 1742  copy of FileThreadBlock 2748
    void* markerBlock;                          // 1882  FileThreadBlock 3176
    uint32_t zero1886[8];                       // 1886
    ModuleKernelBlock* kernelBlock;             // 1918  the calling thread's
};

// ---------------------------------------------------------------------------
// Strip-data stream: StartSaveData builds this context for fltStartSaveData
// and then copies it whole into the SaveDataHandle that fltSaveData and
// fltStopSaveData receive, so what the module leaves in `moduleStream`
// travels with the handle. fltStopSaveData ends the module's stream and
// clears `moduleStream`; a handle whose stream has ended (or that the
// module never started) is refused with -13, so nothing is ended twice.
// ---------------------------------------------------------------------------
struct SaveDataContext {
    const char* fileName;            //    0
    uint32_t compression;            //    4  compression code (TIFF Compression values, 50000..50006, 65537)
    uint32_t mode1;                  //    8  handed on unchanged
    uint32_t mode2;                  //   12  handed on unchanged
    uint32_t width;                  //   16
    uint32_t height;                 //   20
    uint32_t bits;                   //   24
    const uint8_t* palette;          //   28  RGBQUAD entries, or null
    uint32_t colors;                 //   32
    uint32_t multiPage;              //   36  not 0: the page goes after the pages in the file
    SaveOptions options;             //   40
    ModuleNode* nodeChain;           // 1686  of the starting thread
    uint32_t filterIndex;            // 1690  2 TIF, 4 BMP, 5 PCX, 7 GIF
    uint32_t xResolution;            // 1694
    uint32_t yResolution;            // 1698
    const uint8_t* data;             // 1702  bytes of the current fltSaveData call
    uint32_t dataCount;              // 1706
    void* moduleStream;              // 1710  zero from the layer; the module's stream state
    uint8_t zero1714[8];             // 1714
    ModuleKernelBlock* kernelBlock;  // 1722  of the thread making the current call
    FileThreadBlock* fileBlock;      // 1726  of the thread that started the stream
};

// ---------------------------------------------------------------------------
// Compressed stream (CMP module): raw rows in blocks, JPEG bytes out through
// the output callback each time the output buffer fills.
// ---------------------------------------------------------------------------
// Receives `count` compressed bytes in `buffer`; `stream` is the stream's
// handle. 1 goes on; anything else ends the stream with that status.
typedef int32_t(VORN_MODULE_API* CompressOutputCallback)(uint32_t stream, const uint8_t* buffer, uint32_t count,
                                                         void* user);

struct CompressContext {
    ModuleBitmap* image;             //    0  width, height, bits, colour order, palette; data not needed
    CompressOutputCallback output;   //    4
    uint32_t blockBytes;             //    8  bytes of each input block (whole packed rows)
    uint32_t outputSize;             //   12
    uint8_t* outputBuffer;           //   16
    uint32_t subtype;                //   20  1 (code 10), 3 (21), 5 (23)
    int32_t quality;                 //   24  quality factor
    void* outputUser;                //   28
    SaveOptions options;             //   32
    ModuleNode* nodeChain;           // 1678
    ModuleKernelBlock* kernelBlock;  // 1682
    uint32_t stream;                 // 1686  written by fltStartCompressBuffer
    FileThreadBlock* fileBlock;      // 1690
};
#pragma pack(pop)

// fltCompressBuffer's context: one block of the size given at the start;
// the page's last block holds only the rows that are left.
struct CompressBlockContext {
    const uint8_t* block;            // 0
    ModuleKernelBlock* kernelBlock;  // 4
    uint32_t stream;                 // 8
};

// fltEndCompressBuffer's context.
struct CompressEndContext {
    uint32_t stream;                 // 0
    ModuleKernelBlock* kernelBlock;  // 4
};

// ---------------------------------------------------------------------------
// Strip codecs of the bitmap core: fltSaveBuffer and fltLoadBuffer of the
// CMP module (24 bits: format 20 lossless, format 10 JPEG) and the FAX
// module (1 bit: format 68), also installed as DUZEZ14I.DLL and
// DADIZ14U.DLL. Lines are top line first, each the 4-byte aligned line of
// the header's width and depth; formats 20 and 68 give back every byte,
// padding included.
// ---------------------------------------------------------------------------
struct ModuleDibHeader {    // BITMAPINFOHEADER
    uint32_t size;          //  0  40
    int32_t width;          //  4
    int32_t height;         //  8  minus the line count: top-down lines
    uint16_t planes;        // 12
    uint16_t bitCount;      // 14
    uint32_t compression;   // 16
    uint32_t sizeImage;     // 20
    int32_t xPelsPerMeter;  // 24
    int32_t yPelsPerMeter;  // 28
    uint32_t clrUsed;       // 32
    uint32_t clrImportant;  // 36
};

// Compresses the lines into output; *byteCount goes in as the output's
// size and comes back as the bytes written. 1, -13, -27 (depth), -290 (no
// room), -1.
typedef int32_t(VORN_MODULE_API* FltSaveBufferProc)(const uint8_t* pixels, const ModuleDibHeader* header,
                                                    uint8_t* output, uint32_t* byteCount, int32_t codecOption,
                                                    uint32_t zero5, int32_t format, uint32_t zero7, uint32_t zero8);
// Restores `lines` lines (for format 10 the DIB's signed height; its
// magnitude counts) of `width` and `bits` into pixels. 1, -13, -27, -9.
typedef int32_t(VORN_MODULE_API* FltLoadBufferProc)(const uint8_t* data, uint32_t count, uint8_t* pixels,
                                                    int32_t format, int32_t width, int32_t lines, int32_t bits,
                                                    uint32_t zero7, uint32_t zero8);

#pragma pack(pop)

// Module entry points, in the order the filter table keeps them.
enum FilterSlot {
    FLT_LOAD,
    FLT_SAVE,
    FLT_INFO,
    FLT_COMMENT,
    FLT_SIZE_COMMENT,
    FLT_GET_COMMENT,
    FLT_SET_COMMENT,
    FLT_GET_RES,
    FLT_GET_STAMP,
    FLT_SET_STAMP,
    FLT_START_COMPRESS_BUFFER,
    FLT_COMPRESS_BUFFER,
    FLT_END_COMPRESS_BUFFER,
    FLT_ENUM_DIMENSIONS,
    FLT_SET_DIMENSION,
    FLT_GET_DIMENSION,
    FLT_GET_TRANSFORMS,
    FLT_SET_TRANSFORMS,
    FLT_GET_TAG,
    FLT_SET_TAG,
    FLT_START_SAVE_DATA,
    FLT_SAVE_DATA,
    FLT_STOP_SAVE_DATA,
    FLT_DELETE_PAGE,
    FLT_FREE_DATA,
    FLT_TRANSFORM,
    FLT_GET_EXTENSION,
    FLT_GET_MARKERS,
    FLT_SLOT_COUNT
};

// Status codes the modules answer (the kernel's table holds their texts).
enum : int32_t {
    MODULE_OK = 1,
    MODULE_NO_MEMORY = -1,
    MODULE_SEEK_ERROR = -4,
    MODULE_WRITE_ERROR = -5,
    MODULE_READ_ERROR = -7,
    MODULE_INVALID_FORMAT = -9,
    MODULE_INVALID_PARAM = -13,
    MODULE_CANNOT_OPEN = -14,
    MODULE_NOT_AVAILABLE = -16,
    MODULE_INVALID_BPP = -27,
    MODULE_STAMP_INVALID = -141,
    MODULE_BUFFER_TOO_SMALL = -290,
    MODULE_PAGE_NOT_FOUND = -310,
};

#ifdef __cplusplus
}  // extern "C"

// Bytes of an image stored in 4-byte aligned lines, computed in 64 bits;
// false when a dimension is not positive or the size does not fit 31 bits.
inline bool ModuleImageDataSize(int64_t width, int64_t height, int64_t bits, uint32_t* out) {
    if (width <= 0 || height <= 0 || bits <= 0) return false;
    const int64_t line = ((width * bits + 31) / 8) & ~int64_t(3);
    if (line <= 0 || line > 0x7FFFFFFF / height) return false;
    *out = uint32_t(line * height);
    return true;
}

static_assert(sizeof(void*) == 4, "the module interface is 32-bit");
static_assert(sizeof(ModuleFileRoutines) == 44, "");
static_assert(offsetof(ModuleFileRoutines, open) == 4, "");
static_assert(offsetof(ModuleFileRoutines, close) == 20, "");
static_assert(offsetof(ModuleFileRoutines, openData) == 24, "");
static_assert(offsetof(ModuleFileRoutines, closeData) == 40, "");

static_assert(sizeof(LoadOptions) == 44, "");
static_assert(offsetof(LoadOptions, xResolution) == 4, "");
static_assert(offsetof(LoadOptions, yResolution) == 8, "");
static_assert(offsetof(LoadOptions, flags) == 12, "");
static_assert(offsetof(LoadOptions, moduleWord16) == 16, "");
static_assert(offsetof(LoadOptions, pageNumber) == 20, "");
static_assert(offsetof(LoadOptions, moduleWord24) == 24, "");
static_assert(offsetof(LoadOptions, moduleWords) == 28, "");

static_assert(sizeof(FileInfoRecord) == 1140, "");
static_assert(offsetof(FileInfoRecord, format) == 4, "");
static_assert(offsetof(FileInfoRecord, shortName) == 8, "");
static_assert(offsetof(FileInfoRecord, width) == 24, "");
static_assert(offsetof(FileInfoRecord, height) == 28, "");
static_assert(offsetof(FileInfoRecord, bitsPerPixel) == 32, "");
static_assert(offsetof(FileInfoRecord, fileSize) == 36, "");
static_assert(offsetof(FileInfoRecord, dataSize) == 40, "");
static_assert(offsetof(FileInfoRecord, compression) == 44, "");
static_assert(offsetof(FileInfoRecord, orientation) == 64, "");
static_assert(offsetof(FileInfoRecord, colorOrder) == 68, "");
static_assert(offsetof(FileInfoRecord, page) == 72, "");
static_assert(offsetof(FileInfoRecord, moduleField76) == 76, "");
static_assert(offsetof(FileInfoRecord, xResolution) == 80, "");
static_assert(offsetof(FileInfoRecord, yResolution) == 84, "");
static_assert(offsetof(FileInfoRecord, flags) == 88, "");
static_assert(offsetof(FileInfoRecord, moduleField92) == 92, "");
static_assert(offsetof(FileInfoRecord, width2) == 96, "");
static_assert(offsetof(FileInfoRecord, height2) == 100, "");
static_assert(offsetof(FileInfoRecord, pageCount) == 104, "");
static_assert(offsetof(FileInfoRecord, formatCompression) == 108, "");
static_assert(offsetof(FileInfoRecord, samplesPerPixel) == 112, "");
static_assert(offsetof(FileInfoRecord, paletteColors) == 116, "");
static_assert(offsetof(FileInfoRecord, dataOffset) == 120, "");
static_assert(offsetof(FileInfoRecord, moduleArea) == 124, "");

static_assert(sizeof(LoadPageRecord) == 1176, "");
static_assert(offsetof(LoadPageRecord, probedOpen) == 4, "");
static_assert(offsetof(LoadPageRecord, info) == 8, "");
static_assert(offsetof(LoadPageRecord, pageCount) == 1148, "");
static_assert(offsetof(LoadPageRecord, pageAsked) == 1152, "");
static_assert(offsetof(LoadPageRecord, moduleData) == 1156, "");
static_assert(offsetof(LoadPageRecord, flags) == 1160, "");
static_assert(offsetof(LoadPageRecord, filterIndex) == 1164, "");
static_assert(offsetof(LoadPageRecord, reserved) == 1168, "");
static_assert(offsetof(LoadPageRecord, bitsAsked) == 1172, "");

static_assert(sizeof(LoadInfoRecord) == 1084, "");
static_assert(offsetof(LoadInfoRecord, rawCode) == 4, "");
static_assert(offsetof(LoadInfoRecord, width) == 8, "");
static_assert(offsetof(LoadInfoRecord, height) == 12, "");
static_assert(offsetof(LoadInfoRecord, bitsPerPixel) == 16, "");
static_assert(offsetof(LoadInfoRecord, xResolution) == 20, "");
static_assert(offsetof(LoadInfoRecord, yResolution) == 24, "");
static_assert(offsetof(LoadInfoRecord, moduleWord) == 28, "");
static_assert(offsetof(LoadInfoRecord, flags) == 32, "");
static_assert(offsetof(LoadInfoRecord, palette) == 36, "");
static_assert(offsetof(LoadInfoRecord, moduleWords) == 1060, "");

static_assert(sizeof(SaveOptions) == 1646, "");
static_assert(offsetof(SaveOptions, flags) == 12, "");
static_assert(offsetof(SaveOptions, pageNumber) == 20, "");
static_assert(offsetof(SaveOptions, stampWidth) == 1064, "");
static_assert(offsetof(SaveOptions, stampHeight) == 1068, "");
static_assert(offsetof(SaveOptions, stampBits) == 1072, "");
static_assert(offsetof(SaveOptions, lastField) == 1644, "");

static_assert(sizeof(ModuleKernelBlock) == 56, "");
static_assert(offsetof(ModuleKernelBlock, ditheringMethod) == 44, "");
static_assert(offsetof(ModuleKernelBlock, xResolution) == 48, "");
static_assert(offsetof(ModuleKernelBlock, yResolution) == 52, "");

static_assert(offsetof(SaveOptions, jpegQuality) == 24, "");

static_assert(sizeof(SaveContext) == 1922, "");
static_assert(offsetof(SaveContext, bitmap) == 4, "");
static_assert(offsetof(SaveContext, bits) == 8, "");
static_assert(offsetof(SaveContext, format) == 12, "");
static_assert(offsetof(SaveContext, flags) == 16, "");
static_assert(offsetof(SaveContext, rowCallback) == 20, "");
static_assert(offsetof(SaveContext, rowUser) == 24, "");
static_assert(offsetof(SaveContext, quality) == 28, "");
static_assert(offsetof(SaveContext, zero32) == 32, "");
static_assert(offsetof(SaveContext, reserved36) == 36, "");
static_assert(offsetof(SaveContext, reserved40) == 40, "");
static_assert(offsetof(SaveContext, options) == 44, "");
static_assert(offsetof(SaveContext, getFileInformation) == 1690, "");
static_assert(offsetof(SaveContext, startSaveRows) == 1694, "");
static_assert(offsetof(SaveContext, endSaveRows) == 1698, "");
static_assert(offsetof(SaveContext, readSaveRows) == 1702, "");
static_assert(offsetof(SaveContext, invokeLoadInfoCallback) == 1706, "");
static_assert(offsetof(SaveContext, saveFile) == 1710, "");
static_assert(offsetof(SaveContext, stamp) == 1714, "");
static_assert(offsetof(SaveContext, nodeChain) == 1718, "");
static_assert(offsetof(SaveContext, moduleBlockFlag) == 1722, "");
static_assert(offsetof(SaveContext, moduleBlock) == 1726, "");
static_assert(offsetof(SaveContext, zero1730) == 1730, "");
static_assert(offsetof(SaveContext, fileBlock) == 1738, "");
static_assert(offsetof(SaveContext, saveOptionRecord) == 1742, "");
static_assert(offsetof(SaveContext, markerBlock) == 1882, "");
static_assert(offsetof(SaveContext, zero1886) == 1886, "");
static_assert(offsetof(SaveContext, kernelBlock) == 1918, "");

static_assert(sizeof(SaveDataContext) == 1730, "");
static_assert(offsetof(SaveDataContext, compression) == 4, "");
static_assert(offsetof(SaveDataContext, mode1) == 8, "");
static_assert(offsetof(SaveDataContext, mode2) == 12, "");
static_assert(offsetof(SaveDataContext, width) == 16, "");
static_assert(offsetof(SaveDataContext, height) == 20, "");
static_assert(offsetof(SaveDataContext, bits) == 24, "");
static_assert(offsetof(SaveDataContext, palette) == 28, "");
static_assert(offsetof(SaveDataContext, colors) == 32, "");
static_assert(offsetof(SaveDataContext, multiPage) == 36, "");
static_assert(offsetof(SaveDataContext, options) == 40, "");
static_assert(offsetof(SaveDataContext, nodeChain) == 1686, "");
static_assert(offsetof(SaveDataContext, filterIndex) == 1690, "");
static_assert(offsetof(SaveDataContext, xResolution) == 1694, "");
static_assert(offsetof(SaveDataContext, yResolution) == 1698, "");
static_assert(offsetof(SaveDataContext, data) == 1702, "");
static_assert(offsetof(SaveDataContext, dataCount) == 1706, "");
static_assert(offsetof(SaveDataContext, moduleStream) == 1710, "");
static_assert(offsetof(SaveDataContext, zero1714) == 1714, "");
static_assert(offsetof(SaveDataContext, kernelBlock) == 1722, "");
static_assert(offsetof(SaveDataContext, fileBlock) == 1726, "");

static_assert(sizeof(CompressContext) == 1694, "");
static_assert(offsetof(CompressContext, output) == 4, "");
static_assert(offsetof(CompressContext, blockBytes) == 8, "");
static_assert(offsetof(CompressContext, outputSize) == 12, "");
static_assert(offsetof(CompressContext, outputBuffer) == 16, "");
static_assert(offsetof(CompressContext, subtype) == 20, "");
static_assert(offsetof(CompressContext, quality) == 24, "");
static_assert(offsetof(CompressContext, outputUser) == 28, "");
static_assert(offsetof(CompressContext, options) == 32, "");
static_assert(offsetof(CompressContext, nodeChain) == 1678, "");
static_assert(offsetof(CompressContext, kernelBlock) == 1682, "");
static_assert(offsetof(CompressContext, stream) == 1686, "");
static_assert(offsetof(CompressContext, fileBlock) == 1690, "");
static_assert(sizeof(CompressBlockContext) == 12, "");
static_assert(offsetof(CompressBlockContext, kernelBlock) == 4, "");
static_assert(offsetof(CompressBlockContext, stream) == 8, "");
static_assert(sizeof(CompressEndContext) == 8, "");
static_assert(offsetof(CompressEndContext, kernelBlock) == 4, "");

static_assert(sizeof(ModuleDibHeader) == 40, "");
static_assert(offsetof(ModuleDibHeader, width) == 4, "");
static_assert(offsetof(ModuleDibHeader, height) == 8, "");
static_assert(offsetof(ModuleDibHeader, bitCount) == 14, "");
static_assert(offsetof(ModuleDibHeader, compression) == 16, "");
static_assert(offsetof(ModuleDibHeader, sizeImage) == 20, "");
static_assert(offsetof(ModuleDibHeader, clrImportant) == 36, "");

static_assert(sizeof(ModulePageRecord) == 52, "");
static_assert(offsetof(ModulePageRecord, values) == 4, "");

static_assert(sizeof(InfoContext) == 364, "");
static_assert(offsetof(InfoContext, fileHandle) == 4, "");
static_assert(offsetof(InfoContext, info) == 8, "");
static_assert(offsetof(InfoContext, pageRecord) == 12, "");
static_assert(offsetof(InfoContext, blockWords) == 16, "");
static_assert(offsetof(InfoContext, zero44) == 44, "");
static_assert(offsetof(InfoContext, loadContext) == 48, "");
static_assert(offsetof(InfoContext, zero52) == 52, "");
static_assert(offsetof(InfoContext, zero56) == 56, "");
static_assert(offsetof(InfoContext, kernelBlock) == 60, "");
static_assert(offsetof(InfoContext, colourRecord) == 64, "");
static_assert(offsetof(InfoContext, word3096) == 132, "");
static_assert(offsetof(InfoContext, word3100) == 136, "");
static_assert(offsetof(InfoContext, moduleDefaults) == 140, "");
static_assert(offsetof(InfoContext, options) == 236, "");
static_assert(offsetof(InfoContext, word3104) == 280, "");
static_assert(offsetof(InfoContext, word2908) == 284, "");
static_assert(offsetof(InfoContext, getFileInformation) == 288, "");
static_assert(offsetof(InfoContext, pageDefaults) == 292, "");
static_assert(offsetof(InfoContext, unset344) == 344, "");
static_assert(offsetof(InfoContext, words3164) == 352, "");

static_assert(sizeof(ModuleAllocation) == 8, "");
static_assert(offsetof(ModuleNode, data) == 8, "");
static_assert(offsetof(ModuleNode, next) == 12, "");
static_assert(sizeof(FileThreadBlock) == 3180, "");
static_assert(offsetof(FileThreadBlock, pushBlock) == 1960, "");
static_assert(offsetof(FileThreadBlock, reserved1964) == 1964, "");
static_assert(offsetof(FileThreadBlock, nodeChain) == 2476, "");
static_assert(offsetof(FileThreadBlock, moduleBlockFlag) == 2480, "");
static_assert(offsetof(FileThreadBlock, moduleBlock) == 2484, "");
static_assert(offsetof(FileThreadBlock, resolvedPath) == 2488, "");
static_assert(offsetof(FileThreadBlock, saveOptionRecord) == 2748, "");
static_assert(offsetof(FileThreadBlock, compressStream) == 2888, "");
static_assert(offsetof(FileThreadBlock, loadInfoCallback) == 2892, "");
static_assert(offsetof(FileThreadBlock, loadInfoUser) == 2896, "");
static_assert(offsetof(FileThreadBlock, defaultWords) == 2900, "");
static_assert(offsetof(FileThreadBlock, moduleDefaults) == 2932, "");
static_assert(offsetof(FileThreadBlock, colourRecord) == 3028, "");
static_assert(offsetof(FileThreadBlock, word3096) == 3096, "");
static_assert(offsetof(FileThreadBlock, word3100) == 3100, "");
static_assert(offsetof(FileThreadBlock, word3104) == 3104, "");
static_assert(offsetof(FileThreadBlock, reserved3108) == 3108, "");
static_assert(offsetof(FileThreadBlock, pageDefaults) == 3112, "");
static_assert(offsetof(FileThreadBlock, words3164) == 3164, "");
static_assert(offsetof(FileThreadBlock, markerBlock) == 3176, "");
static_assert(sizeof(ModuleBitmap) == 164, "");
static_assert(offsetof(ModuleBitmap, width) == 12, "");
static_assert(offsetof(ModuleBitmap, height) == 16, "");
static_assert(offsetof(ModuleBitmap, bitsPerPixel) == 20, "");
static_assert(offsetof(ModuleBitmap, bytesPerLine) == 24, "");
static_assert(offsetof(ModuleBitmap, flags) == 36, "");
static_assert(offsetof(ModuleBitmap, colors) == 40, "");
static_assert(offsetof(ModuleBitmap, palette) == 44, "");
static_assert(offsetof(ModuleBitmap, orientation) == 48, "");
static_assert(offsetof(ModuleBitmap, colorOrder) == 52, "");
static_assert(offsetof(ModuleBitmap, region) == 68, "");
static_assert(offsetof(ModuleBitmap, xResolution) == 72, "");
static_assert(offsetof(ModuleBitmap, yResolution) == 76, "");
static_assert(offsetof(ModuleBitmap, lowBit) == 104, "");
static_assert(offsetof(ModuleBitmap, highBit) == 108, "");
static_assert(offsetof(ModuleBitmap, lut) == 112, "");
static_assert(offsetof(ModuleBitmap, rangeLow) == 124, "");
static_assert(offsetof(ModuleBitmap, tail) == 140, "");

static_assert(sizeof(LoadContext) == 1548, "");
static_assert(offsetof(LoadContext, rows) == 4, "");
static_assert(offsetof(LoadContext, loadFlags) == 8, "");
static_assert(offsetof(LoadContext, rowRoutine) == 12, "");
static_assert(offsetof(LoadContext, rowUser) == 16, "");
static_assert(offsetof(LoadContext, getFileInformation) == 20, "");
static_assert(offsetof(LoadContext, invokeLoadInfoCallback) == 24, "");
static_assert(offsetof(LoadContext, loadBitmapFile) == 28, "");
static_assert(offsetof(LoadContext, loadBitmapFromMemory) == 32, "");
static_assert(offsetof(LoadContext, setLoadInfoCallback) == 36, "");
static_assert(offsetof(LoadContext, getLoadInfoUserData) == 40, "");
static_assert(offsetof(LoadContext, zero44) == 44, "");
static_assert(offsetof(LoadContext, blockValue) == 52, "");
static_assert(offsetof(LoadContext, word56) == 56, "");
static_assert(offsetof(LoadContext, hasRegion) == 60, "");
static_assert(offsetof(LoadContext, regionLeft) == 64, "");
static_assert(offsetof(LoadContext, regionTop) == 68, "");
static_assert(offsetof(LoadContext, regionWidth) == 72, "");
static_assert(offsetof(LoadContext, regionHeight) == 76, "");
static_assert(offsetof(LoadContext, fileWidth) == 80, "");
static_assert(offsetof(LoadContext, fileHeight) == 84, "");
static_assert(offsetof(LoadContext, info) == 88, "");
static_assert(offsetof(LoadContext, pageRecord) == 92, "");
static_assert(offsetof(LoadContext, grayTarget) == 96, "");
static_assert(offsetof(LoadContext, grayTargetBits) == 100, "");
static_assert(offsetof(LoadContext, word2904) == 104, "");
static_assert(offsetof(LoadContext, word2908) == 108, "");
static_assert(offsetof(LoadContext, word2920) == 112, "");
static_assert(offsetof(LoadContext, word2924) == 116, "");
static_assert(offsetof(LoadContext, word2928) == 120, "");
static_assert(offsetof(LoadContext, unset124) == 124, "");
static_assert(offsetof(LoadContext, colourRecord) == 128, "");
static_assert(offsetof(LoadContext, word3096) == 196, "");
static_assert(offsetof(LoadContext, word3100) == 200, "");
static_assert(offsetof(LoadContext, moduleDefaults) == 204, "");
static_assert(offsetof(LoadContext, pageDefaults) == 300, "");
static_assert(offsetof(LoadContext, unset352) == 352, "");
static_assert(offsetof(LoadContext, callerWords) == 356, "");
static_assert(offsetof(LoadContext, word3104) == 376, "");
static_assert(offsetof(LoadContext, loadInfoFilled) == 380, "");
static_assert(offsetof(LoadContext, loadInfo) == 384, "");
static_assert(offsetof(LoadContext, zero1468) == 1468, "");
static_assert(offsetof(LoadContext, unset1472) == 1472, "");
static_assert(offsetof(LoadContext, kernelBlock) == 1476, "");
static_assert(offsetof(LoadContext, loadInfoTail) == 1480, "");
static_assert(offsetof(LoadContext, options) == 1492, "");
static_assert(offsetof(LoadContext, words3164) == 1536, "");

static_assert(sizeof(LoadWorkRecord) == 1624, "");
static_assert(offsetof(LoadWorkRecord, fileDescription) == 4, "");
static_assert(offsetof(LoadWorkRecord, regionDescription) == 168, "");
static_assert(offsetof(LoadWorkRecord, target) == 332, "");
static_assert(offsetof(LoadWorkRecord, mode) == 336, "");
static_assert(offsetof(LoadWorkRecord, lineBuffer1) == 340, "");
static_assert(offsetof(LoadWorkRecord, lineBuffer2) == 344, "");
static_assert(offsetof(LoadWorkRecord, firstRowsDone) == 348, "");
static_assert(offsetof(LoadWorkRecord, storeRows) == 352, "");
static_assert(offsetof(LoadWorkRecord, paletteCopy) == 356, "");
static_assert(offsetof(LoadWorkRecord, callback) == 1380, "");
static_assert(offsetof(LoadWorkRecord, callbackUser) == 1384, "");
static_assert(offsetof(LoadWorkRecord, reserved) == 1388, "");
static_assert(offsetof(LoadWorkRecord, workLine) == 1396, "");
static_assert(offsetof(LoadWorkRecord, hasRegion) == 1400, "");
static_assert(offsetof(LoadWorkRecord, region) == 1404, "");
static_assert(offsetof(LoadWorkRecord, regionByteOffset) == 1420, "");
static_assert(offsetof(LoadWorkRecord, regionBitShift) == 1424, "");
static_assert(offsetof(LoadWorkRecord, regionRowsLeft) == 1428, "");
static_assert(offsetof(LoadWorkRecord, regionRowOffset) == 1432, "");
static_assert(offsetof(LoadWorkRecord, regionPixelOffset) == 1436, "");
static_assert(offsetof(LoadWorkRecord, regionStarted) == 1440, "");
static_assert(offsetof(LoadWorkRecord, storedCopy) == 1444, "");
static_assert(offsetof(LoadWorkRecord, savedRoutine) == 1608, "");
static_assert(offsetof(LoadWorkRecord, savedRowFlags) == 1612, "");
static_assert(offsetof(LoadWorkRecord, feedInfo) == 1616, "");
static_assert(offsetof(LoadWorkRecord, options) == 1620, "");
#endif
