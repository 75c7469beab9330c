// VORN file layer: loading and saving through memory blocks, push-fed
// loading and the raw strip decoder. Part of the chief header (fileio.h).
//
// - Memory files: LoadBitmapFromMemory loads the bytes of an image file held
//   in memory; SaveBitmapToMemory saves into a movable global block that
//   grows as the module writes. Both put the thread's file routines back on
//   every exit.
// - Push-fed loading: StartPushLoad runs a load on a worker thread whose file
//   routines read the bytes PushLoadData appends; EndPushLoad ends the data
//   and answers the load's status. Rows reach the caller's row callback on
//   the caller's thread, inside those calls.
// - Raw strip decoder: headerless compressed strips (the memory strips of a
//   scanner) described to a push-fed load, their rows written into a bitmap.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

// Memory files.
int32_t VORN_API LoadBitmapFromMemory(const void* data, BitmapRecord* bitmap, uint32_t structSize, int32_t bits,
                                      int32_t colorOrder, uint32_t length, LoadOptions* options, FileInfoRecord* info);
// *block: null for a new block, or a block of the caller's written from its
// start; it receives the block (its handle may change) and *bytes the file's
// length. A failed save into a new block leaves 0 and 0.
int32_t VORN_API SaveBitmapToMemory(HGLOBAL* block, BitmapRecord* bitmap, int32_t format, int32_t bits, int32_t quality,
                                    uint32_t* bytes, SaveOptions* options);

// Push-fed loading. The handle is a movable global block; every successful
// StartPushLoad is paired with one EndPushLoad. A push load is driven from
// one thread, and not from inside its own row callback (-13). A handle that
// names no running push load (ended, or another block) is refused (-13).
typedef HGLOBAL PushLoadHandle;
// 1 when the load waits for data, else the load's status (no handle then).
int32_t VORN_API StartPushLoad(BitmapRecord* bitmap, uint32_t structSize, int32_t bits, int32_t colorOrder,
                               uint32_t flags, LoadRowCallback callback, void* userData, PushLoadHandle* handle,
                               LoadOptions* options, FileInfoRecord* info);
// 1 while the load runs or has succeeded, else its status.
int32_t VORN_API PushLoadData(PushLoadHandle handle, const void* data, uint32_t count);
// Ends the data, lets the load finish and frees the handle: the load's status.
int32_t VORN_API EndPushLoad(PushLoadHandle handle);

// Raw strip decoder.
enum RawDecoderFlags : uint32_t {
    RDF_CALLER_MASK = 0x1808,  // the flags a caller may set
    RDF_WHITE_AT_ZERO = 0x4,   // bilevel codes: palette index 0 is white
    RDF_PALETTE = 0x1000,      // the start record's palette is given
    RDF_FIELDS = 0x2000,       // set in the caller's record for raw code 159
};
enum RawStripFlags : uint32_t { RSF_FIRST = 0x1, RSF_LAST = 0x2 };
enum RawPlacement : uint32_t { RP_FOLLOWING = 0, RP_TILES = 2 };  // others: each strip at its own first line

struct RawDecoderStart {
    uint32_t structSize;           //    0  1112
    BitmapRecord* bitmap;          //    4  the page, allocated by StartRawDecoder
    uint32_t bitmapStructSize;     //    8  164 (another value keeps the bitmap as it is, answering -789)
    uint32_t placement;            //   12  RawPlacement
    int32_t rawCode;               //   16  FileFormatCode the load sees the data under
    uint32_t width;                //   20
    uint32_t height;               //   24
    uint32_t bitsPerPixel;         //   28  1 for the bilevel codes
    uint32_t orientation;          //   32  1..8
    uint32_t byteOrder;            //   36  0: colour samples in RGB order; otherwise BGR
    uint32_t colorOrder;           //   40
    int32_t xResolution;           //   44
    int32_t yResolution;           //   48
    LoadRowCallback rowCallback;   //   52  or null; after each delivery (placements but tiles)
    RGBQUAD palette[256];          //   56  with RDF_PALETTE
    uint32_t flags;                // 1080  RawDecoderFlags
    void* rowUser;                 // 1084  user data of rowCallback
    uint32_t descriptionWords[3];  // 1088  to the data description at 1060: bit-field masks (red, green, blue)
    uint32_t polarity;             // 1100  bilevel codes: 0 index 0 white, otherwise index 1 white
    uint32_t descriptionWord1080;  // 1104  to the description at 1080: samples in planes (TWAIN Planar)
    uint32_t reserved;             // 1108
};

struct RawStripRecord {
    uint32_t structSize;   //  0  40
    const void* data;      //  4  the strip's encoded bytes
    uint32_t width;        //  8  to the data description
    uint32_t height;       // 12
    uint32_t word16;       // 16  to the description at 28
    uint32_t byteCount;    // 20
    uint32_t firstLine;    // 24  placements other than RP_FOLLOWING
    uint32_t firstColumn;  // 28  RP_TILES
    uint32_t flags;        // 32  RawStripFlags
    uint32_t reserved;     // 36
};

typedef HGLOBAL RawDecoderHandle;
// The decoder handle is handed out whenever the decoder block was made (the
// answer is then the page's allocation status), and must be ended with
// EndRawDecoder. -13, -789 or -1 otherwise.
int32_t VORN_API StartRawDecoder(RawDecoderHandle* handle, RawDecoderStart* start);
// 1 or the status of the load that decodes the strips.
int32_t VORN_API DecodeRawStrip(RawDecoderHandle handle, const RawStripRecord* strip);
// The status of ending the running load (1 when none runs), or -13; puts back
// the load-info callback and its user data that were installed before.
int32_t VORN_API EndRawDecoder(RawDecoderHandle handle);
// The data description the decoder installs as the thread's load-info callback.
int32_t VORN_API RawLoadInfoCallback(int32_t fileHandle, LoadInfoRecord* record, uint32_t decoder);

#pragma pack(pop)

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(RawDecoderStart) == 1112, "");
static_assert(offsetof(RawDecoderStart, placement) == 12, "");
static_assert(offsetof(RawDecoderStart, rawCode) == 16, "");
static_assert(offsetof(RawDecoderStart, byteOrder) == 36, "");
static_assert(offsetof(RawDecoderStart, colorOrder) == 40, "");
static_assert(offsetof(RawDecoderStart, rowCallback) == 52, "");
static_assert(offsetof(RawDecoderStart, palette) == 56, "");
static_assert(offsetof(RawDecoderStart, flags) == 1080, "");
static_assert(offsetof(RawDecoderStart, rowUser) == 1084, "");
static_assert(offsetof(RawDecoderStart, descriptionWords) == 1088, "");
static_assert(offsetof(RawDecoderStart, polarity) == 1100, "");
static_assert(offsetof(RawDecoderStart, descriptionWord1080) == 1104, "");
static_assert(offsetof(RawDecoderStart, reserved) == 1108, "");
static_assert(sizeof(RawStripRecord) == 40, "");
static_assert(offsetof(RawStripRecord, byteCount) == 20, "");
static_assert(offsetof(RawStripRecord, firstLine) == 24, "");
static_assert(offsetof(RawStripRecord, firstColumn) == 28, "");
static_assert(offsetof(RawStripRecord, flags) == 32, "");
#endif
