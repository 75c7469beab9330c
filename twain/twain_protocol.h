// TWAIN 1.9 protocol declarations: types, records and constants shared by the
// session engine and the test data sources. All records use 2-byte packing,
// as the protocol requires on 32-bit Windows.
#pragma once

#include <windows.h>
#include <stddef.h>

#pragma pack(push, 2)

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
typedef char TW_STR32[34];
// The declared size is the text length, a terminating NUL and one more byte that keeps the size
// even: 64 + 1 + 1 = 66. TW_STR128 and TW_STR1024 follow the same sum, but TW_STR255 needs no
// extra byte, since 255 + 1 is already even.
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];
typedef char TW_STR1024[1026];
// The number counts 16-bit units, not bytes, and leaves no extra room for a terminator, so
// terminated text has at most 511 units in its 1024 bytes.
typedef wchar_t TW_UNI512[512];

// Plain char takes its signedness from the compiler settings, so convert explicitly before
// comparing an item of this type with a negative number.
typedef char TW_INT8;
typedef short TW_INT16;
// long is 32 bits on Windows. Where long has 64 bits, the size checks further down stop the build.
typedef long TW_INT32;
typedef unsigned char TW_UINT8;
typedef unsigned short TW_UINT16;
typedef unsigned long TW_UINT32;
// Two bytes wide, unlike the four-byte Win32 BOOL. Passing the address of a BOOL where a pTW_BOOL
// is expected would let the callee write just half of it.
typedef unsigned short TW_BOOL;
typedef HANDLE TW_HANDLE;
typedef LPVOID TW_MEMREF;

typedef TW_INT8* pTW_INT8;
typedef TW_INT16* pTW_INT16;
typedef TW_INT32* pTW_INT32;
typedef TW_UINT8* pTW_UINT8;
typedef TW_UINT16* pTW_UINT16;
typedef TW_UINT32* pTW_UINT32;
typedef TW_BOOL* pTW_BOOL;
// The string pointer types point to the whole array, not to its first character, so adding one to
// a pTW_STR32 moves 34 bytes.
typedef TW_STR32* pTW_STR32;
typedef TW_STR64* pTW_STR64;
typedef TW_STR128* pTW_STR128;
typedef TW_STR255* pTW_STR255;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
typedef struct {
    // Holds the floor of the value, because Frac can add but not subtract: -1.25 is Whole -2 and
    // Frac 49152, as -2 + 0.75 = -1.25.
    TW_INT16 Whole;
    // On little-endian Windows this is the high half when the four bytes are read as one
    // TW_UINT32. The value 1.5 is Whole 1 and Frac 0x8000, which reads as 0x80000001, so the word
    // is not an ordinary 16.16 integer.
    TW_UINT16 Frac;
} TW_FIX32, *pTW_FIX32;

// The order is Left, Top, Right, Bottom, while ScanSettings keeps left, right, top, bottom. Copy
// by field name, since a copy by position would swap Top and Right.
typedef struct {
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
} TW_FRAME, *pTW_FRAME;

typedef struct {
    TW_FIX32 StartIn;
    TW_FIX32 BreakIn;
    TW_FIX32 EndIn;
    TW_FIX32 StartOut;
    TW_FIX32 BreakOut;
    TW_FIX32 EndOut;
    TW_FIX32 Gamma;
    // A count held as fixed point: 256 samples are Whole 256 and Frac 0, and the signed Whole
    // limits it to 32767.
    TW_FIX32 SampleCount;
} TW_DECODEFUNCTION, *pTW_DECODEFUNCTION;

typedef struct {
    TW_DECODEFUNCTION Decode[3];
    TW_FIX32 Mix[3][3];
} TW_TRANSFORMSTAGE, *pTW_TRANSFORMSTAGE;

typedef struct {
    TW_FIX32 X;
    TW_FIX32 Y;
    TW_FIX32 Z;
} TW_CIEPOINT, *pTW_CIEPOINT;

typedef struct {
    TW_UINT16 ColorSpace;
    TW_INT16 LowEndian;
    TW_INT16 DeviceDependent;
    // Lies at offset 6, which 2-byte packing allows. With natural alignment it would move to 8 and
    // shift all that follows.
    TW_INT32 VersionNumber;
    TW_TRANSFORMSTAGE StageABC;
    TW_TRANSFORMSTAGE StageLMN;
    TW_CIEPOINT WhitePoint;
    TW_CIEPOINT BlackPoint;
    TW_CIEPOINT WhitePaper;
    TW_CIEPOINT BlackInk;
    // First element of a variable-length tail. The fixed part is 322 bytes, so n samples need 322
    // + 4 * n bytes, and sizeof covers just one sample.
    TW_FIX32 Samples[1];
} TW_CIECOLOR, *pTW_CIECOLOR;

typedef struct {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
} TW_VERSION, *pTW_VERSION;

typedef struct {
    // The source manager assigns this value when the connection is opened, so later calls must
    // pass the identity as it was filled in, not a freshly built copy.
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    // A set of DG_ bits joined by OR: control and image together are 0x0001 | 0x0002 = 3.
    TW_UINT32 SupportedGroups;
    // These fields hold 34 bytes, while the matching texts of ApplicationInfo can fill 256, so a
    // copy has to be cut and terminated to stay out of the next field.
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
} TW_USERINTERFACE, *pTW_USERINTERFACE;

typedef struct {
    TW_UINT16 Cap;
    // Says which container record lies behind hContainer, so test it before casting the locked
    // memory. The Make builders of the engine do not set it; the caller must store the matching
    // TWON_ value.
    TW_UINT16 ConType;
    // A global memory handle, not a pointer: GlobalLock it before reading and unlock it
    // afterwards. After a get operation the application owns the block and has to free it.
    TW_HANDLE hContainer;
} TW_CAPABILITY, *pTW_CAPABILITY;

typedef struct {
    TW_UINT16 ItemType;
    // Items longer than four bytes run on past this field, so the block must be sized by item
    // type. A TW_STR32 item needs 2 + 34 = 36 bytes, not the 6 of sizeof.
    TW_UINT32 Item;
} TW_ONEVALUE, *pTW_ONEVALUE;

// The five values are 32-bit slots whatever the item type, so strings and frames cannot be held in
// a range. TW_FIX32 values sit here as raw bits and must be converted before any arithmetic.
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    // The number of steps comes from dividing by this field: 100 to 600 in steps of 100 gives (600
    // - 100) / 100 + 1 = 6 values. Check for zero before dividing.
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
} TW_RANGE, *pTW_RANGE;

typedef struct {
    TW_UINT16 ItemType;
    // Allocate 6 + NumItems * item size. Three TW_UINT16 items take 6 + 3 * 2 = 12 bytes; sizeof
    // gives 8 because the one-byte list is padded to an even size.
    TW_UINT32 NumItems;
    // Declared as bytes because the item type is known only at run time. Item i starts at i * item
    // size, so the third TW_UINT16 is at ItemList + 4, not ItemList + 2.
    TW_UINT8 ItemList[1];
} TW_ARRAY, *pTW_ARRAY;

typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    // Zero-based positions in ItemList, not values, and they must be below NumItems. With the
    // items 100, 200, 300, index 1 means 200.
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    // The list starts after a 14-byte header, against 6 in TW_ARRAY, so the two records cannot
    // share item-access code without adjusting the offset.
    TW_UINT8 ItemList[1];
} TW_ENUMERATION, *pTW_ENUMERATION;

typedef struct {
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
} TW_STATUS, *pTW_STATUS;

typedef struct {
    // On Windows this points to the MSG just taken from the message queue. The source reads it and
    // reports through TWMessage.
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
} TW_EVENT, *pTW_EVENT;

typedef struct {
    // Unsigned, so a source that reports -1 for an unknown number of images yields 0xFFFF. Test
    // for that value, as a check for less than zero cannot succeed.
    TW_UINT16 Count;
    // Both names share the same four bytes at offset 2, so storing one overwrites the other.
    union {
        TW_UINT32 EOJ;
        TW_UINT32 Reserved;
    };
} TW_PENDINGXFERS, *pTW_PENDINGXFERS;

typedef struct {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    // Signed because a source may report -1 when a dimension is not known before the scan. Check
    // both dimensions before computing a buffer size from them.
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    // Fixed at eight entries, of which the first SamplesPerPixel count. Typical 24-bit colour has
    // SamplesPerPixel 3, entries 8, 8, 8 and BitsPerPixel 24.
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
} TW_IMAGEINFO, *pTW_IMAGEINFO;

typedef struct {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT, *pTW_IMAGELAYOUT;

// The transfer buffer must have a size from MinBufSize to MaxBufSize; Preferred is the source's
// suggestion inside that range.
typedef struct {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
} TW_SETUPMEMXFER, *pTW_SETUPMEMXFER;

typedef struct {
    // Combines one owner bit with one bit that tells how to read TheMem: an application buffer
    // passed by address is TWMF_APPOWNS | TWMF_POINTER = 1 | 8 = 9.
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
} TW_MEMORY, *pTW_MEMORY;

typedef struct {
    TW_UINT16 Compression;
    // The distance between row starts, which may include padding. Step through the buffer with it
    // rather than with a width worked out from Columns.
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    // The bytes valid in this one block. Memory.Length is the buffer's capacity, and the last
    // strip of an image is often shorter.
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
} TW_IMAGEMEMXFER, *pTW_IMAGEMEMXFER;

typedef struct {
    // Room for 255 characters and the NUL, a little less than the Windows MAX_PATH of 260. The
    // 250-byte FileName of ScanSettings fits.
    TW_STR255 FileName;
    TW_UINT16 Format;
    TW_INT16 VRefNum;
} TW_SETUPFILEXFER, *pTW_SETUPFILEXFER;

typedef struct {
    TW_UINT16 InfoID;
    TW_UINT16 ItemType;
    TW_UINT16 NumItems;
    // Result for this one entry. Look at it before using Item, because a query can succeed as a
    // whole while single entries are unsupported or have no data.
    TW_UINT16 CondCode;
    // Holds the data itself when NumItems * item size is at most four bytes, otherwise a global
    // handle to it. Two TW_UINT16 values (4 bytes) are stored here, three (6 bytes) are behind a
    // handle that needs locking and freeing.
    TW_UINT32 Item;
} TW_INFO, *pTW_INFO;

typedef struct {
    TW_UINT32 NumInfos;
    // First of NumInfos entries. Allocate 4 + 12 * NumInfos, so five entries need 64 bytes.
    TW_INFO Info[1];
} TW_EXTIMAGEINFO, *pTW_EXTIMAGEINFO;

typedef struct {
    TW_UINT8 Index;
    TW_UINT8 Channel1;
    TW_UINT8 Channel2;
    TW_UINT8 Channel3;
} TW_ELEMENT8, *pTW_ELEMENT8;

typedef struct {
    // Colors has a fixed 256 entries, but just the first NumColors are meaningful. The 16-bit
    // width is needed because 256 does not fit in a byte.
    TW_UINT16 NumColors;
    TW_UINT16 PaletteType;
    TW_ELEMENT8 Colors[256];
} TW_PALETTE8, *pTW_PALETTE8;

typedef struct {
    // Variable length without a count field: the number of elements follows from the pixel depth,
    // such as 256 for 8 bits, so both sides must agree on the depth first.
    TW_ELEMENT8 Response[1];
} TW_GRAYRESPONSE, *pTW_GRAYRESPONSE;

typedef struct {
    TW_ELEMENT8 Response[1];
} TW_RGBRESPONSE, *pTW_RGBRESPONSE;

typedef struct {
    // Use this length for saving and restoring the data. GlobalSize of hData may be larger, since
    // the heap can round an allocation up.
    TW_UINT32 InfoLength;
    TW_HANDLE hData;
} TW_CUSTOMDSDATA, *pTW_CUSTOMDSDATA;

typedef struct {
    TW_UINT16 ColorSpace;
    TW_UINT32 SubSampling;
    TW_UINT16 NumComponents;
    TW_UINT16 RestartFrequency;
    // Maps a colour component to its table: QuantMap[i] is an index into QuantTable, so several
    // components can share one table. HuffmanMap does the same for the two Huffman arrays.
    TW_UINT16 QuantMap[4];
    TW_MEMORY QuantTable[4];
    TW_UINT16 HuffmanMap[4];
    TW_MEMORY HuffmanDC[2];
    TW_MEMORY HuffmanAC[2];
} TW_JPEGCOMPRESSION, *pTW_JPEGCOMPRESSION;

typedef struct {
    TW_UINT32 Event;
    TW_STR255 DeviceName;
    TW_UINT32 BatteryMinutes;
    TW_INT16 BatteryPercentage;
    TW_INT32 PowerSupply;
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_UINT32 FlashUsed2;
    TW_UINT32 AutomaticCapture;
    TW_UINT32 TimeBeforeFirstCapture;
    TW_UINT32 TimeBetweenCaptures;
} TW_DEVICEEVENT, *pTW_DEVICEEVENT;

typedef struct {
    TW_STR255 Name;
    TW_UINT32 Reserved;
} TW_AUDIOINFO, *pTW_AUDIOINFO;

typedef struct {
    TW_MEMREF pCommand;
    TW_UINT32 CommandBytes;
    TW_INT32 Direction;
    TW_MEMREF pData;
    TW_UINT32 DataBytes;
    // Filled in by the source. Compare it with DataBytes to notice a partial transfer.
    TW_UINT32 DataBytesXfered;
} TW_PASSTHRU, *pTW_PASSTHRU;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------
typedef TW_UINT16(WINAPI* DSMENTRYPROC)(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 DG, TW_UINT16 DAT,
                                        TW_UINT16 MSG, TW_MEMREF pData);
// Has no pDest, unlike the manager's entry: the manager picks the source from pDest and passes the
// other five arguments on. With WINAPI the callee clears the stack, so calling through the wrong
// type corrupts it on 32-bit Windows.
typedef TW_UINT16(WINAPI* DSENTRYPROC)(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                       TW_MEMREF pData);

#ifdef __cplusplus
}
#endif

#pragma pack(pop)

#ifdef __cplusplus
// #T turns the type name into text that joins the literal after it, so a failure reads, for
// example, TW_FRAME size. These checks cost nothing at run time.
#define TWP_ASSERT_SIZE(T, n)      static_assert(sizeof(T) == (n), #T " size")
#define TWP_ASSERT_OFFSET(T, f, n) static_assert(offsetof(T, f) == (n), #T "." #f " offset")
#else
// C spells the keyword _Static_assert, so a C11 compiler is needed when the header is included
// from C.
#define TWP_ASSERT_SIZE(T, n)      _Static_assert(sizeof(T) == (n), #T " size")
#define TWP_ASSERT_OFFSET(T, f, n) _Static_assert(offsetof(T, f) == (n), #T "." #f " offset")
#endif

TWP_ASSERT_SIZE(TW_STR32, 34);
TWP_ASSERT_SIZE(TW_STR64, 66);
TWP_ASSERT_SIZE(TW_STR128, 130);
TWP_ASSERT_SIZE(TW_STR255, 256);
TWP_ASSERT_SIZE(TW_STR1024, 1026);
// 512 units of 2 bytes. The check fails on a platform whose wchar_t has 4 bytes.
TWP_ASSERT_SIZE(TW_UNI512, 1024);
TWP_ASSERT_SIZE(TW_INT32, 4);
TWP_ASSERT_SIZE(TW_UINT32, 4);
TWP_ASSERT_SIZE(TW_FIX32, 4);
TWP_ASSERT_SIZE(TW_FRAME, 16);
TWP_ASSERT_SIZE(TW_DECODEFUNCTION, 32);
TWP_ASSERT_SIZE(TW_TRANSFORMSTAGE, 132);
TWP_ASSERT_SIZE(TW_CIEPOINT, 12);
// 10 bytes of leading fields, two stages of 132, four points of 12 and one sample of 4: 10 + 264 +
// 48 + 4 = 326.
TWP_ASSERT_SIZE(TW_CIECOLOR, 326);
TWP_ASSERT_SIZE(TW_VERSION, 42);
TWP_ASSERT_SIZE(TW_IDENTITY, 156);
TWP_ASSERT_OFFSET(TW_IDENTITY, Version, 4);
TWP_ASSERT_OFFSET(TW_IDENTITY, ProtocolMajor, 46);
// 4 + 42 + 2 + 2 = 50, which is not a multiple of 4, so this check fails at once if the 2-byte
// packing is lost.
TWP_ASSERT_OFFSET(TW_IDENTITY, SupportedGroups, 50);
TWP_ASSERT_OFFSET(TW_IDENTITY, Manufacturer, 54);
TWP_ASSERT_OFFSET(TW_IDENTITY, ProductFamily, 88);
TWP_ASSERT_OFFSET(TW_IDENTITY, ProductName, 122);
// Also a guard on the pointer width: an 8-byte handle would make this 12, so a 64-bit build stops
// here instead of running with another layout.
TWP_ASSERT_SIZE(TW_USERINTERFACE, 8);
TWP_ASSERT_OFFSET(TW_USERINTERFACE, hParent, 4);
TWP_ASSERT_SIZE(TW_CAPABILITY, 8);
TWP_ASSERT_OFFSET(TW_CAPABILITY, hContainer, 4);
TWP_ASSERT_SIZE(TW_ONEVALUE, 6);
TWP_ASSERT_OFFSET(TW_ONEVALUE, Item, 2);
TWP_ASSERT_SIZE(TW_RANGE, 22);
TWP_ASSERT_OFFSET(TW_RANGE, CurrentValue, 18);
TWP_ASSERT_SIZE(TW_ARRAY, 8);
TWP_ASSERT_OFFSET(TW_ARRAY, ItemList, 6);
TWP_ASSERT_SIZE(TW_ENUMERATION, 16);
TWP_ASSERT_OFFSET(TW_ENUMERATION, DefaultIndex, 10);
TWP_ASSERT_OFFSET(TW_ENUMERATION, ItemList, 14);
TWP_ASSERT_SIZE(TW_STATUS, 4);
TWP_ASSERT_SIZE(TW_EVENT, 6);
TWP_ASSERT_OFFSET(TW_EVENT, TWMessage, 4);
TWP_ASSERT_SIZE(TW_PENDINGXFERS, 6);
TWP_ASSERT_OFFSET(TW_PENDINGXFERS, EOJ, 2);
// 16 bytes up to SamplesPerPixel, 2 for it, 16 for the eight sample depths and 4 * 2 for the rest
// give 42.
TWP_ASSERT_SIZE(TW_IMAGEINFO, 42);
TWP_ASSERT_OFFSET(TW_IMAGEINFO, SamplesPerPixel, 16);
TWP_ASSERT_OFFSET(TW_IMAGEINFO, BitsPerPixel, 34);
TWP_ASSERT_OFFSET(TW_IMAGEINFO, Compression, 40);
TWP_ASSERT_SIZE(TW_IMAGELAYOUT, 28);
TWP_ASSERT_SIZE(TW_SETUPMEMXFER, 12);
TWP_ASSERT_SIZE(TW_MEMORY, 12);
TWP_ASSERT_SIZE(TW_IMAGEMEMXFER, 38);
TWP_ASSERT_OFFSET(TW_IMAGEMEMXFER, BytesPerRow, 2);
TWP_ASSERT_OFFSET(TW_IMAGEMEMXFER, Memory, 26);
TWP_ASSERT_SIZE(TW_SETUPFILEXFER, 260);
TWP_ASSERT_OFFSET(TW_SETUPFILEXFER, Format, 256);
TWP_ASSERT_SIZE(TW_INFO, 12);
TWP_ASSERT_OFFSET(TW_INFO, Item, 8);
TWP_ASSERT_SIZE(TW_EXTIMAGEINFO, 16);
TWP_ASSERT_OFFSET(TW_EXTIMAGEINFO, Info, 4);
TWP_ASSERT_SIZE(TW_ELEMENT8, 4);
TWP_ASSERT_SIZE(TW_PALETTE8, 1028);
TWP_ASSERT_SIZE(TW_GRAYRESPONSE, 4);
TWP_ASSERT_SIZE(TW_RGBRESPONSE, 4);
TWP_ASSERT_SIZE(TW_CUSTOMDSDATA, 8);
// The 12-byte TW_MEMORY entries dominate: 10 bytes of leading fields, 8 + 48 for quantisation,
// then 8 + 24 + 24 for Huffman coding, together 122.
TWP_ASSERT_SIZE(TW_JPEGCOMPRESSION, 122);
TWP_ASSERT_SIZE(TW_DEVICEEVENT, 294);
TWP_ASSERT_SIZE(TW_AUDIOINFO, 260);
TWP_ASSERT_SIZE(TW_PASSTHRU, 24);

#undef TWP_ASSERT_SIZE
#undef TWP_ASSERT_OFFSET

// ---------------------------------------------------------------------------
// Protocol version and identity
// ---------------------------------------------------------------------------
#define TWON_PROTOCOLMINOR 9
// The version pair goes into ProtocolMajor and ProtocolMinor of TW_IDENTITY, which are separate
// from the product's own version in TW_VERSION.
#define TWON_PROTOCOLMAJOR 1

// ---------------------------------------------------------------------------
// Container types and sentinel values
// ---------------------------------------------------------------------------
#define TWON_ARRAY       3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE    5
#define TWON_RANGE       6
// The three numbers from here on share the prefix but are not container types, so a valid ConType
// is limited to 3 to 6.
#define TWON_ICONID      962
#define TWON_DSMID       461
#define TWON_DSMCODEID   63

// Pick the constant by the width of the field. A TW_UINT16 holding 0xffff does not equal
// TWON_DONTCARE32, because widening it gives 0x0000ffff.
#define TWON_DONTCARE8  0xff
#define TWON_DONTCARE16 0xffff
#define TWON_DONTCARE32 0xffffffff

// Memory flags (TW_MEMORY.Flags)
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS  0x0004
// Tells that TheMem is an address to use directly; with TWMF_HANDLE it is a global handle that
// must be locked first. Set one of the two, not both.
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE  0x0010

// Palette types
#define TWPA_RGB  0
#define TWPA_GRAY 1
#define TWPA_CMY  2

// ---------------------------------------------------------------------------
// Item types
// ---------------------------------------------------------------------------
#define TWTY_INT8    0x0000
// The codes are identifiers and say nothing about size: code 3 is one byte and code 2 is four. Get
// sizes from TwainItemSize.
#define TWTY_INT16   0x0001
#define TWTY_INT32   0x0002
#define TWTY_UINT8   0x0003
#define TWTY_UINT16  0x0004
#define TWTY_UINT32  0x0005
#define TWTY_BOOL    0x0006
// From this code on, MakeOneValue takes a pointer to the item. That includes TW_FIX32, although
// its four bytes would fit in the value argument.
#define TWTY_FIX32   0x0007
#define TWTY_FRAME   0x0008
#define TWTY_STR32   0x0009
#define TWTY_STR64   0x000a
#define TWTY_STR128  0x000b
#define TWTY_STR255  0x000c
#define TWTY_STR1024 0x000d
#define TWTY_UNI512  0x000e

// ---------------------------------------------------------------------------
// Capability values
// ---------------------------------------------------------------------------
// ICAP_BITORDER
#define TWBO_LSBFIRST 0
// The leftmost pixel is in bit 7 of the byte here, and in bit 0 with TWBO_LSBFIRST. Here as in
// several lists below, zero is a real setting and cannot serve as a mark for not set.
#define TWBO_MSBFIRST 1

// ICAP_COMPRESSION
#define TWCP_NONE        0
#define TWCP_PACKBITS    1
// This and the next three codes are the CCITT fax schemes, which apply to 1-bit images.
#define TWCP_GROUP31D    2
#define TWCP_GROUP31DEOL 3
#define TWCP_GROUP32D    4
#define TWCP_GROUP4      5
#define TWCP_JPEG        6
#define TWCP_LZW         7
#define TWCP_JBIG        8
#define TWCP_PNG         9
#define TWCP_RLE4        10
#define TWCP_RLE8        11
#define TWCP_BITFIELDS   12

// ICAP_IMAGEFILEFORMAT
#define TWFF_TIFF      0
#define TWFF_PICT      1
#define TWFF_BMP       2
#define TWFF_XBM       3
#define TWFF_JFIF      4
#define TWFF_FPX       5
// Puts several pages into one file, whereas TWFF_TIFF stands for the ordinary TIFF format.
#define TWFF_TIFFMULTI 6
#define TWFF_PNG       7
#define TWFF_SPIFF     8
#define TWFF_EXIF      9

// ICAP_FILTER
#define TWFT_RED     0
#define TWFT_GREEN   1
#define TWFT_BLUE    2
// None is 3 here, not 0, so a zeroed filter value selects red.
#define TWFT_NONE    3
#define TWFT_WHITE   4
#define TWFT_CYAN    5
#define TWFT_MAGENTA 6
#define TWFT_YELLOW  7
#define TWFT_BLACK   8

// ICAP_LIGHTPATH
#define TWLP_REFLECTIVE   0
#define TWLP_TRANSMISSIVE 1

// ICAP_LIGHTSOURCE
#define TWLS_RED   0
#define TWLS_GREEN 1
#define TWLS_BLUE  2
#define TWLS_NONE  3
#define TWLS_WHITE 4
// The numbering matches the filter list up to 4 and then parts from it: 5 is cyan as a filter but
// UV as a light source, so the two sets are not interchangeable.
#define TWLS_UV    5
#define TWLS_IR    6

// ICAP_ORIENTATION
#define TWOR_ROT0      0
#define TWOR_ROT90     1
#define TWOR_ROT180    2
#define TWOR_ROT270    3
#define TWOR_PORTRAIT  TWOR_ROT0
// Aliases of the rotation codes. A switch that lists both TWOR_ROT270 and TWOR_LANDSCAPE does not
// compile because the labels are equal.
#define TWOR_LANDSCAPE TWOR_ROT270

// ICAP_PLANARCHUNKY
#define TWPC_CHUNKY 0
#define TWPC_PLANAR 1

// ICAP_PIXELFLAVOR
#define TWPF_CHOCOLATE 0
// Here a pixel value of 0 is the lightest shade; with TWPF_CHOCOLATE it is the darkest. Mixing
// them up gives a negative image.
#define TWPF_VANILLA   1

// ICAP_PIXELTYPE
#define TWPT_BW      0
#define TWPT_GRAY    1
#define TWPT_RGB     2
// Pixel values are indexes, so the image needs its colour table, such as a TW_PALETTE8, before it
// can be shown.
#define TWPT_PALETTE 3
#define TWPT_CMY     4
#define TWPT_CMYK    5
#define TWPT_YUV     6
#define TWPT_YUVK    7
#define TWPT_CIEXYZ  8

// ICAP_SUPPORTEDSIZES
#define TWSS_NONE         0
#define TWSS_A4LETTER     1
#define TWSS_B5LETTER     2
#define TWSS_USLETTER     3
#define TWSS_USLEGAL      4
#define TWSS_A5           5
#define TWSS_B4           6
#define TWSS_B6           7
// The sequence goes from 7 to 9, so 8 names no size in this list.
#define TWSS_USLEDGER     9
#define TWSS_USEXECUTIVE  10
#define TWSS_A3           11
#define TWSS_B3           12
#define TWSS_A6           13
#define TWSS_C4           14
#define TWSS_C5           15
#define TWSS_C6           16
#define TWSS_4A0          17
#define TWSS_2A0          18
#define TWSS_A0           19
#define TWSS_A1           20
#define TWSS_A2           21
#define TWSS_A4           TWSS_A4LETTER
#define TWSS_A7           22
#define TWSS_A8           23
#define TWSS_A9           24
#define TWSS_A10          25
#define TWSS_ISOB0        26
#define TWSS_ISOB1        27
#define TWSS_ISOB2        28
// The ISO sizes B3, B4 and B6 reuse earlier codes, which is why the numbers around them run on
// without counting these lines.
#define TWSS_ISOB3        TWSS_B3
#define TWSS_ISOB4        TWSS_B4
#define TWSS_ISOB5        29
#define TWSS_ISOB6        TWSS_B6
#define TWSS_ISOB7        30
#define TWSS_ISOB8        31
#define TWSS_ISOB9        32
#define TWSS_ISOB10       33
#define TWSS_JISB0        34
#define TWSS_JISB1        35
#define TWSS_JISB2        36
#define TWSS_JISB3        37
#define TWSS_JISB4        38
// The older B5 code is the JIS size. ISO B5 is a different sheet with its own code, 29.
#define TWSS_JISB5        TWSS_B5LETTER
#define TWSS_JISB6        39
#define TWSS_JISB7        40
#define TWSS_JISB8        41
#define TWSS_JISB9        42
#define TWSS_JISB10       43
#define TWSS_C0           44
#define TWSS_C1           45
#define TWSS_C2           46
#define TWSS_C3           47
#define TWSS_C7           48
#define TWSS_C8           49
#define TWSS_C9           50
#define TWSS_C10          51
#define TWSS_USSTATEMENT  52
#define TWSS_BUSINESSCARD 53

// ICAP_XFERMECH
#define TWSX_NATIVE 0
// FastConfigRecord.TransferMode counts differently: file and memory are 1 and 2 in both, but
// native is 4 there and 0 here, so convert before sending a mode to a source.
#define TWSX_FILE   1
#define TWSX_MEMORY 2

// ICAP_UNITS
#define TWUN_INCHES      0
// One inch equals 2.54 centimetres, 6 picas, 72 points or 1440 twips. Resolutions follow the unit
// too: 300 per inch is about 118.1 per centimetre.
#define TWUN_CENTIMETERS 1
#define TWUN_PICAS       2
#define TWUN_POINTS      3
#define TWUN_TWIPS       4
// Has no fixed physical length; converting to or from it needs the resolution.
#define TWUN_PIXELS      5

// ICAP_BITDEPTHREDUCTION
#define TWBR_THRESHOLD    0
#define TWBR_HALFTONE     1
#define TWBR_CUSTHALFTONE 2
#define TWBR_DIFFUSION    3

// CAP_DUPLEX
#define TWDX_NONE        0
// These values describe what the device can do. Turning duplex on is done through
// CAP_DUPLEXENABLED.
#define TWDX_1PASSDUPLEX 1
#define TWDX_2PASSDUPLEX 2

// ICAP_FLIPROTATION
#define TWFR_BOOK    0
#define TWFR_FANFOLD 1

// CAP_JOBCONTROL
#define TWJC_NONE 0
#define TWJC_JSIC 1
#define TWJC_JSIS 2
#define TWJC_JSXC 3
#define TWJC_JSXS 4

// Patch and job codes of extended image information
#define TWEJ_NONE         0x0000
#define TWEJ_MIDSEPARATOR 0x0001
#define TWEJ_PATCH1       0x0002
#define TWEJ_PATCH2       0x0003
#define TWEJ_PATCH3       0x0004
// The code is one above the patch number for patches 1 to 4, but patch 6 is code 6, as patch 5 has
// no entry. Do not compute one from the other.
#define TWEJ_PATCH4       0x0005
#define TWEJ_PATCH6       0x0006
#define TWEJ_PATCHT       0x0007

// ---------------------------------------------------------------------------
// Languages and countries (the ones the project uses)
// ---------------------------------------------------------------------------
#define TWLG_USERLOCALE (-1)
// Zero is a real language here, so a zeroed TW_VERSION claims Danish. TWLG_USERLOCALE is -1 and
// becomes 0xFFFF in the unsigned Language field; cast it to TW_UINT16 before comparing.
#define TWLG_DAN        0
#define TWLG_DUT        1
#define TWLG_ENG        2
#define TWLG_FCF        3
#define TWLG_FIN        4
#define TWLG_FRN        5
#define TWLG_GER        6
#define TWLG_ICE        7
#define TWLG_ITN        8
#define TWLG_NOR        9
#define TWLG_POR        10
#define TWLG_SPA        11
#define TWLG_SWE        12
#define TWLG_USA        13
#define TWLG_ENGLISH    TWLG_ENG

#define TWCY_USA           1
// Not a dialling code, although the other four values match theirs, so do not derive countries
// from telephone prefixes.
#define TWCY_CANADA        2
#define TWCY_UNITEDKINGDOM 44
#define TWCY_FRANCE        33
#define TWCY_GERMANY       49

// ---------------------------------------------------------------------------
// Data groups, argument types, messages
// ---------------------------------------------------------------------------
#define DG_CONTROL 0x0001L
// The groups are single bits so that SupportedGroups can combine them, while an operation names
// one group.
#define DG_IMAGE   0x0002L
#define DG_AUDIO   0x0004L

// An operation is the triplet of DG, DAT and MSG, and the DAT value fixes which record pData must
// point to. A wrong pairing compiles, since pData is an untyped pointer.
#define DAT_NULL            0x0000
#define DAT_CUSTOMBASE      0x8000
#define DAT_CAPABILITY      0x0001
#define DAT_EVENT           0x0002
#define DAT_IDENTITY        0x0003
#define DAT_PARENT          0x0004
#define DAT_PENDINGXFERS    0x0005
#define DAT_SETUPMEMXFER    0x0006
#define DAT_SETUPFILEXFER   0x0007
// Fetches the condition code behind a TWRC_FAILURE. Ask for it right after the failed call,
// because a later operation can replace it.
#define DAT_STATUS          0x0008
#define DAT_USERINTERFACE   0x0009
#define DAT_XFERGROUP       0x000a
#define DAT_TWUNKIDENTITY   0x000b
#define DAT_CUSTOMDSDATA    0x000c
#define DAT_DEVICEEVENT     0x000d
#define DAT_FILESYSTEM      0x000e
#define DAT_PASSTHRU        0x000f
// The image arguments start at 0x0101 and the audio ones at 0x0201, each to be sent with its own
// data group.
#define DAT_IMAGEINFO       0x0101
#define DAT_IMAGELAYOUT     0x0102
#define DAT_IMAGEMEMXFER    0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER   0x0105
#define DAT_CIECOLOR        0x0106
#define DAT_GRAYRESPONSE    0x0107
#define DAT_RGBRESPONSE     0x0108
#define DAT_JPEGCOMPRESSION 0x0109
#define DAT_PALETTE8        0x010a
#define DAT_EXTIMAGEINFO    0x010b
#define DAT_AUDIOFILEXFER   0x0201
#define DAT_AUDIOINFO       0x0202
#define DAT_AUDIONATIVEXFER 0x0203
#define DAT_SETUPFILEXFER2  0x0301

#define MSG_NULL                      0x0000
#define MSG_CUSTOMBASE                0x8000
#define MSG_GET                       0x0001
// The engine's mode numbers differ from these messages: mode 3 is get-current there, but message 3
// is MSG_GETDEFAULT. A mode has to be translated, not passed through.
#define MSG_GETCURRENT                0x0002
#define MSG_GETDEFAULT                0x0003
#define MSG_GETFIRST                  0x0004
// Continues a walk begun with MSG_GETFIRST and ends with TWRC_ENDOFLIST, which is the normal
// finish and not an error.
#define MSG_GETNEXT                   0x0005
#define MSG_SET                       0x0006
#define MSG_RESET                     0x0007
#define MSG_QUERYSUPPORT              0x0008
// This and the next messages come from the source to the application, on Windows through
// TW_EVENT.TWMessage.
#define MSG_XFERREADY                 0x0101
#define MSG_CLOSEDSREQ                0x0102
#define MSG_CLOSEDSOK                 0x0103
#define MSG_DEVICEEVENT               0x0104
#define MSG_CHECKSTATUS               0x0201
// The open steps nest: manager, then source, then enable. Closing runs in reverse: MSG_DISABLEDS,
// MSG_CLOSEDS, MSG_CLOSEDSM. A step out of order is answered with a sequence error.
#define MSG_OPENDSM                   0x0301
#define MSG_CLOSEDSM                  0x0302
#define MSG_OPENDS                    0x0401
#define MSG_CLOSEDS                   0x0402
#define MSG_USERSELECT                0x0403
#define MSG_DISABLEDS                 0x0501
#define MSG_ENABLEDS                  0x0502
#define MSG_ENABLEDSUIONLY            0x0503
// While a source is enabled, pass it the messages of the application's loop this way. TWRC_DSEVENT
// means the source used the message, so it must not be dispatched again.
#define MSG_PROCESSEVENT              0x0601
// Needed after each image, even the last: it completes the transfer and returns the remaining
// number in TW_PENDINGXFERS.Count. MSG_RESET with the same argument type drops all waiting images
// instead.
#define MSG_ENDXFER                   0x0701
#define MSG_STOPFEEDER                0x0702
#define MSG_CHANGEDIRECTORY           0x0801
#define MSG_CREATEDIRECTORY           0x0802
#define MSG_DELETE                    0x0803
#define MSG_FORMATMEDIA               0x0804
#define MSG_GETCLOSE                  0x0805
#define MSG_GETFIRSTFILE              0x0806
#define MSG_GETINFO                   0x0807
#define MSG_GETNEXTFILE               0x0808
#define MSG_RENAME                    0x0809
#define MSG_COPY                      0x080a
#define MSG_AUTOMATICCAPTUREDIRECTORY 0x080b
#define MSG_PASSTHRU                  0x0901

// MSG_QUERYSUPPORT answer bits
#define TWQC_GET        0x0001
// Bits to be tested with AND. An answer of 1 + 4 + 8 = 13 offers the three reading operations but
// neither set nor reset.
#define TWQC_SET        0x0002
#define TWQC_GETDEFAULT 0x0004
#define TWQC_GETCURRENT 0x0008
#define TWQC_RESET      0x0010

// ---------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------
#define CAP_CUSTOMBASE             0x8000
// The value -1 asks for as many images as the source can deliver. The capability is a 16-bit
// TWTY_INT16, narrower than the 32-bit XferCount of ScanSettings.
#define CAP_XFERCOUNT              0x0001
// The four image capabilities here lie outside the 0x11xx block of the others, so a test on the
// high byte alone would miss them.
#define ICAP_COMPRESSION           0x0100
#define ICAP_PIXELTYPE             0x0101
// Set the unit before resolutions and frames, since their numbers are read in the unit current at
// that moment.
#define ICAP_UNITS                 0x0102
#define ICAP_XFERMECH              0x0103
#define CAP_AUTHOR                 0x1000
#define CAP_CAPTION                0x1001
#define CAP_FEEDERENABLED          0x1002
#define CAP_FEEDERLOADED           0x1003
#define CAP_TIMEDATE               0x1004
// The answer is a TWON_ARRAY of 16-bit capability identifiers, which serves as the list to walk
// when querying a source.
#define CAP_SUPPORTEDCAPS          0x1005
#define CAP_EXTENDEDCAPS           0x1006
// Depends on the document feeder, so CAP_FEEDERENABLED has to be set first.
#define CAP_AUTOFEED               0x1007
#define CAP_CLEARPAGE              0x1008
#define CAP_FEEDPAGE               0x1009
#define CAP_REWINDPAGE             0x100a
#define CAP_INDICATORS             0x100b
#define CAP_SUPPORTEDCAPSEXT       0x100c
#define CAP_PAPERDETECTABLE        0x100d
#define CAP_UICONTROLLABLE         0x100e
#define CAP_DEVICEONLINE           0x100f
#define CAP_AUTOSCAN               0x1010
#define CAP_THUMBNAILSENABLED      0x1011
#define CAP_DUPLEX                 0x1012
#define CAP_DUPLEXENABLED          0x1013
#define CAP_ENABLEDSUIONLY         0x1014
#define CAP_CUSTOMDSDATA           0x1015
#define CAP_ENDORSER               0x1016
#define CAP_JOBCONTROL             0x1017
#define CAP_ALARMS                 0x1018
#define CAP_ALARMVOLUME            0x1019
#define CAP_AUTOMATICCAPTURE       0x101a
#define CAP_TIMEBEFOREFIRSTCAPTURE 0x101b
#define CAP_TIMEBETWEENCAPTURES    0x101c
#define CAP_CLEARBUFFERS           0x101d
#define CAP_MAXBATCHBUFFERS        0x101e
#define CAP_DEVICETIMEDATE         0x101f
#define CAP_POWERSUPPLY            0x1020
#define CAP_CAMERAPREVIEWUI        0x1021
#define CAP_DEVICEEVENT            0x1022
// The numbering has gaps, with 0x1023 and 0x1025 on either side of this entry. Walk the source's
// own list instead of counting through a range.
#define CAP_SERIALNUMBER           0x1024
#define CAP_PRINTER                0x1026
#define CAP_PRINTERENABLED         0x1027
#define CAP_PRINTERINDEX           0x1028
#define CAP_PRINTERMODE            0x1029
#define CAP_PRINTERSTRING          0x102a
#define CAP_PRINTERSUFFIX          0x102b
#define CAP_LANGUAGE               0x102c
#define CAP_FEEDERALIGNMENT        0x102d
#define CAP_FEEDERORDER            0x102e
#define CAP_REACQUIREALLOWED       0x1030
#define CAP_BATTERYMINUTES         0x1032
#define CAP_BATTERYPERCENTAGE      0x1033

#define ICAP_AUTOBRIGHT                   0x1100
#define ICAP_BRIGHTNESS                   0x1101
#define ICAP_CONTRAST                     0x1103
#define ICAP_CUSTHALFTONE                 0x1104
#define ICAP_EXPOSURETIME                 0x1105
#define ICAP_FILTER                       0x1106
#define ICAP_FLASHUSED                    0x1107
#define ICAP_GAMMA                        0x1108
#define ICAP_HALFTONES                    0x1109
#define ICAP_HIGHLIGHT                    0x110a
#define ICAP_IMAGEFILEFORMAT              0x110c
#define ICAP_LAMPSTATE                    0x110d
#define ICAP_LIGHTSOURCE                  0x110e
#define ICAP_ORIENTATION                  0x1110
#define ICAP_PHYSICALWIDTH                0x1111
#define ICAP_PHYSICALHEIGHT               0x1112
#define ICAP_SHADOW                       0x1113
// Items are TW_FRAME records of 16 bytes, too large for TW_ONEVALUE.Item alone, and measured in
// the current ICAP_UNITS.
#define ICAP_FRAMES                       0x1114
#define ICAP_XNATIVERESOLUTION            0x1116
#define ICAP_YNATIVERESOLUTION            0x1117
#define ICAP_XRESOLUTION                  0x1118
#define ICAP_YRESOLUTION                  0x1119
#define ICAP_MAXFRAMES                    0x111a
#define ICAP_TILES                        0x111b
#define ICAP_BITORDER                     0x111c
#define ICAP_CCITTKFACTOR                 0x111d
#define ICAP_LIGHTPATH                    0x111e
#define ICAP_PIXELFLAVOR                  0x111f
#define ICAP_PLANARCHUNKY                 0x1120
#define ICAP_ROTATION                     0x1121
#define ICAP_SUPPORTEDSIZES               0x1122
#define ICAP_THRESHOLD                    0x1123
#define ICAP_XSCALING                     0x1124
#define ICAP_YSCALING                     0x1125
#define ICAP_BITORDERCODES                0x1126
#define ICAP_PIXELFLAVORCODES             0x1127
#define ICAP_JPEGPIXELTYPE                0x1128
#define ICAP_TIMEFILL                     0x112a
// The depths on offer depend on ICAP_PIXELTYPE, so choose the pixel type first; changing it later
// can change the depth.
#define ICAP_BITDEPTH                     0x112b
#define ICAP_BITDEPTHREDUCTION            0x112c
#define ICAP_UNDEFINEDIMAGESIZE           0x112d
#define ICAP_IMAGEDATASET                 0x112e
#define ICAP_EXTIMAGEINFO                 0x112f
#define ICAP_MINIMUMHEIGHT                0x1130
#define ICAP_MINIMUMWIDTH                 0x1131
#define ICAP_FLIPROTATION                 0x1136
#define ICAP_BARCODEDETECTIONENABLED      0x1137
#define ICAP_SUPPORTEDBARCODETYPES        0x1138
#define ICAP_BARCODEMAXSEARCHPRIORITIES   0x1139
#define ICAP_BARCODESEARCHPRIORITIES      0x113a
#define ICAP_BARCODESEARCHMODE            0x113b
#define ICAP_BARCODEMAXRETRIES            0x113c
#define ICAP_BARCODETIMEOUT               0x113d
#define ICAP_ZOOMFACTOR                   0x113e
#define ICAP_PATCHCODEDETECTIONENABLED    0x113f
#define ICAP_SUPPORTEDPATCHCODETYPES      0x1140
#define ICAP_PATCHCODEMAXSEARCHPRIORITIES 0x1141
#define ICAP_PATCHCODESEARCHPRIORITIES    0x1142
#define ICAP_PATCHCODESEARCHMODE          0x1143
#define ICAP_PATCHCODEMAXRETRIES          0x1144
#define ICAP_PATCHCODETIMEOUT             0x1145
#define ICAP_FLASHUSED2                   0x1146
#define ICAP_IMAGEFILTER                  0x1147
#define ICAP_NOISEFILTER                  0x1148
#define ICAP_OVERSCAN                     0x1149
// Jumps from 0x1149 to 0x1150, because the numbers are hexadecimal and 0x114a to 0x114f are not
// used here.
#define ICAP_AUTOMATICBORDERDETECTION     0x1150
#define ICAP_AUTOMATICDESKEW              0x1151
#define ICAP_AUTOMATICROTATE              0x1152
#define ICAP_JPEGQUALITY                  0x1153

#define ACAP_AUDIOFILEFORMAT 0x1201
// Equal in number to TWEI_BARCODETEXT. Capability and image information identifiers are separate
// sets, so a number means something only together with the record that carries it.
#define ACAP_XFERMECH        0x1202

// ---------------------------------------------------------------------------
// Extended image information identifiers
// ---------------------------------------------------------------------------
#define TWEI_BARCODEX              0x1200
#define TWEI_BARCODEY              0x1201
#define TWEI_BARCODETEXT           0x1202
#define TWEI_BARCODETYPE           0x1203
#define TWEI_DESHADETOP            0x1204
#define TWEI_DESHADELEFT           0x1205
#define TWEI_DESHADEBOTTOM         0x1206
#define TWEI_DESHADERIGHT          0x1207
#define TWEI_DESHADEHEIGHT         0x1208
#define TWEI_DESHADEWIDTH          0x1209
#define TWEI_DESHADESIZE           0x120a
#define TWEI_SPECKLESREMOVED       0x120b
#define TWEI_HORZLINEXCOORD        0x120c
#define TWEI_HORZLINEYCOORD        0x120d
#define TWEI_HORZLINELENGTH        0x120e
#define TWEI_HORZLINETHICKNESS     0x120f
#define TWEI_VERTLINEXCOORD        0x1210
#define TWEI_VERTLINEYCOORD        0x1211
#define TWEI_VERTLINELENGTH        0x1212
#define TWEI_VERTLINETHICKNESS     0x1213
#define TWEI_PATCHCODE             0x1214
#define TWEI_ENDORSEDTEXT          0x1215
#define TWEI_FORMCONFIDENCE        0x1216
#define TWEI_FORMTEMPLATEMATCH     0x1217
#define TWEI_FORMTEMPLATEPAGEMATCH 0x1218
#define TWEI_FORMHORZDOCOFFSET     0x1219
#define TWEI_FORMVERTDOCOFFSET     0x121a
#define TWEI_BARCODECOUNT          0x121b
#define TWEI_BARCODECONFIDENCE     0x121c
#define TWEI_BARCODEROTATION       0x121d
// Several bar codes can be found on one page, and their lengths are needed to split the joined
// text into single codes.
#define TWEI_BARCODETEXTLENGTH     0x121e
#define TWEI_DESHADECOUNT          0x121f
#define TWEI_DESHADEBLACKCOUNTOLD  0x1220
#define TWEI_DESHADEBLACKCOUNTNEW  0x1221
#define TWEI_DESHADEBLACKRLMIN     0x1222
#define TWEI_DESHADEBLACKRLMAX     0x1223
#define TWEI_DESHADEWHITECOUNTOLD  0x1224
#define TWEI_DESHADEWHITECOUNTNEW  0x1225
#define TWEI_DESHADEWHITERLMIN     0x1226
#define TWEI_DESHADEWHITERLAVE     0x1227
#define TWEI_DESHADEWHITERLMAX     0x1228
#define TWEI_BLACKSPECKLESREMOVED  0x1229
#define TWEI_WHITESPECKLESREMOVED  0x122a
#define TWEI_HORZLINECOUNT         0x122b
#define TWEI_VERTLINECOUNT         0x122c
#define TWEI_DESKEWSTATUS          0x122d
#define TWEI_SKEWORIGINALANGLE     0x122e
#define TWEI_SKEWFINALANGLE        0x122f
#define TWEI_SKEWCONFIDENCE        0x1230
#define TWEI_SKEWWINDOWX1          0x1231
#define TWEI_SKEWWINDOWY1          0x1232
#define TWEI_SKEWWINDOWX2          0x1233
#define TWEI_SKEWWINDOWY2          0x1234
#define TWEI_SKEWWINDOWX3          0x1235
#define TWEI_SKEWWINDOWY3          0x1236
#define TWEI_SKEWWINDOWX4          0x1237
#define TWEI_SKEWWINDOWY4          0x1238
#define TWEI_BOOKNAME              0x1238
#define TWEI_CHAPTERNUMBER         0x1239
#define TWEI_DOCUMENTNUMBER        0x123a
#define TWEI_PAGENUMBER            0x123b
#define TWEI_CAMERA                0x123c
#define TWEI_FRAMENUMBER           0x123d
#define TWEI_FRAME                 0x123e
#define TWEI_PIXELFLAVOR           0x123f

// ---------------------------------------------------------------------------
// Return codes and condition codes
// ---------------------------------------------------------------------------
#define TWRC_CUSTOMBASE       0x8000
#define TWRC_SUCCESS          0
// Gives no reason by itself; the TWCC_ code comes from DAT_STATUS. Keep these codes apart from the
// engine's own results, where Fix32FromFloat answers 1 after storing a value.
#define TWRC_FAILURE          1
// In a capability set, the source accepted the request but may have used a nearby value, so read
// the setting back.
#define TWRC_CHECKSTATUS      2
#define TWRC_CANCEL           3
#define TWRC_DSEVENT          4
#define TWRC_NOTDSEVENT       5
// Success of an image transfer is reported with this code, not with TWRC_SUCCESS. MSG_ENDXFER must
// still follow.
#define TWRC_XFERDONE         6
#define TWRC_ENDOFLIST        7
#define TWRC_INFONOTSUPPORTED 8
#define TWRC_DATANOTAVAILABLE 9

#define TWCC_CUSTOMBASE        0x8000
#define TWCC_SUCCESS           0
#define TWCC_BUMMER            1
#define TWCC_LOWMEMORY         2
#define TWCC_NODS              3
#define TWCC_MAXCONNECTIONS    4
#define TWCC_OPERATIONERROR    5
#define TWCC_BADCAP            6
// Codes 7 and 8 are not defined, so a text table indexed by condition code needs empty places
// there.
#define TWCC_BADPROTOCOL       9
#define TWCC_BADVALUE          10
#define TWCC_SEQERROR          11
#define TWCC_BADDEST           12
// This and the next two separate cases that TWCC_BADCAP covers in general: capability unknown,
// operation not allowed on it, or a dependency on another capability not met.
#define TWCC_CAPUNSUPPORTED    13
#define TWCC_CAPBADOPERATION   14
#define TWCC_CAPSEQERROR       15
#define TWCC_DENIED            16
#define TWCC_FILEEXISTS        17
#define TWCC_FILENOTFOUND      18
#define TWCC_NOTEMPTY          19
#define TWCC_PAPERJAM          20
#define TWCC_PAPERDOUBLEFEED   21
#define TWCC_FILEWRITEERROR    22
#define TWCC_CHECKDEVICEONLINE 23
