// VORN imaging kernel: the bitmap record, status codes and per-thread settings.
// Chief header of the kernel; every other subsystem includes this one.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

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

// Message text of a status code, or null when the code has none.
const char* VORN_API GetStatusMessage(int32_t code);

// ---------------------------------------------------------------------------
// Bitmap record: a fixed 164-byte layout read by hosts.
// ---------------------------------------------------------------------------
enum BitmapFlags : uint32_t {
    BF_ALLOCATED   = 0x1,
    BF_MEMORY      = 0x2,
    BF_DISK        = 0x4,
    BF_LOCKED      = 0x10,
    BF_ATTR1       = 0x40,
    BF_ATTR2       = 0x80,
    BF_RUNLENGTH   = 0x100,
    BF_SIGNED      = 0x200,
    BF_USER_MEMORY = 0x400,
    BF_LUT_ACTIVE  = 0x800,
    BF_GLOBAL_BLOCK = 0x1000,
    BF_TILES       = 0x4000,
    BF_STRIPS      = 0x8000,
    BF_CARRIED     = 0x10000,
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
    uint32_t structSize;      //   0  always 164
    uint32_t storageHandle;   //   4  mapping, global handle or temporary file
    uint8_t* data;            //   8  line 0, or the storage kind's descriptor
    int32_t  width;           //  12
    int32_t  height;          //  16
    int32_t  bitsPerPixel;    //  20
    uint32_t bytesPerLine;    //  24  padded to 4 bytes
    uint32_t lineCacheOffset; //  28
    uint32_t lineCacheLine;   //  32
    uint32_t flags;           //  36  BitmapFlags
    uint32_t colors;          //  40
    RGBQUAD* palette;         //  44
    uint32_t orientation;     //  48  1..8
    uint32_t colorOrder;      //  52  ColorOrder
    uint32_t dataSize;        //  56
    DitherState* ditherState; //  60
    uint32_t ditheringMethod; //  64
    RegionRecord* region;     //  68
    int32_t  xResolution;     //  72
    int32_t  yResolution;     //  76
    uint32_t attrWord1;       //  80
    uint32_t attrWord2;       //  84
    uint32_t attrWord3;       //  88
    uint32_t attrColor1;      //  92
    uint32_t attrColor2;      //  96
    uint32_t attrWord4;       // 100
    int32_t  lowBit;          // 104
    int32_t  highBit;         // 108
    RGBQUAD* lut;             // 112
    uint32_t lutEntries;      // 116
    uint32_t dataOffset;      // 120
    int32_t  rangeLow;        // 124
    int32_t  rangeHigh;       // 128
    int32_t  savedLowBit;     // 132
    int32_t  savedHighBit;    // 136
    uint32_t word140;         // 140  set to 100, not read
    uint32_t reserved144;     // 144
    uint32_t reserved148;     // 148
    uint8_t* byteTable;       // 152
    OverlayBlock* overlays;   // 156
    uint32_t reserved160;     // 160
};

#ifdef __cplusplus
}  // extern "C"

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
#endif
