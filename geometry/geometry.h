// VORN geometric transforms: sine table and rotated bounds, right-angle
// turns, flips, mirrors, orientation-code turns and the change of a record's
// orientation, rotation by any angle, fill, combining and shear. Chief header
// of the geometry library.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rotation flags.
enum RotateFlags : uint32_t { RF_FIT = 1, RF_BILINEAR = 2, RF_CUBIC = 4, RF_CENTRE = 8 };

// Sine table: entry i = round(16384 x sin(i / 100 degrees)), i = 0..9000.
const int32_t* VORN_API GetSineTable(void);
int32_t VORN_API LookupSine(int32_t angle);
int32_t VORN_API LookupCosine(int32_t angle);
int32_t VORN_API GetSine(int32_t angle);
int32_t VORN_API GetCosine(int32_t angle);
void VORN_API RotatePoint(float point[2], float centreX, float centreY, int32_t angle);
void VORN_API GetRectCorners(float corners[8], int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void VORN_API RotateCorners(float corners[8], float centreX, float centreY, int32_t angle);
void VORN_API GetCornerBounds(const float corners[8], float bounds[4]);
void VORN_API GetRotatedBounds(int32_t x, int32_t y, int32_t width, int32_t height, float centreX, float centreY,
                               int32_t angle, float bounds[4]);
void VORN_API RoundOutBounds(const float bounds[4], int32_t rect[4]);

// Right-angle turns. direction 1 turns clockwise as displayed, 0 the other way.
int32_t VORN_API Rotate90(BitmapRecord* bitmap, int32_t direction, int32_t progressStart, int32_t progressEnd);
int32_t VORN_API PutTransposedDIB(const uint8_t* rows, uint8_t* lines, int32_t bottomUp, uint32_t width,
                                  uint32_t height, uint32_t bits);
int32_t VORN_API RotateDIB180(const uint8_t* rows, uint8_t* destination, uint32_t width, uint32_t height,
                              uint32_t bits);
// Row k, nibble n: byte i has bit 0x80 >> k when bit 3 - i of n is set.
const uint32_t* VORN_API GetBitSpreadTable(void);

int32_t VORN_API Rotate180(BitmapRecord* bitmap, int32_t progressStart, int32_t progressEnd);
// Quarter turn of a strip bitmap into a destination of the turned size,
// 16 source columns at a time through PutTransposedDIB, 16 destination lines
// per write; direction 1 clockwise as displayed. 1, -1, or a status.
int32_t VORN_API Rotate90StripBitmap(BitmapRecord* source, BitmapRecord* destination, int32_t direction,
                                     int32_t progressStart, int32_t progressEnd);
// Quarter turn of run-length lines on their runs, into a run-length
// destination of the turned size. 1, -1, -13, or the callback's stop.
int32_t VORN_API RotateRunLengthLines90(BitmapRecord* source, BitmapRecord* destination, int32_t direction,
                                        int32_t progressStart, int32_t progressEnd);
int32_t VORN_API RotateBitmap(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill);
// Turns the stored lines a quarter (clockwise in storage when `clockwise`),
// swapping them top to bottom first when `flipFirst`, in one pass into new
// storage that replaces the bitmap's only when the turn is complete. The
// overlays stay: the caller gives the record the code that keeps the
// displayed image.
int32_t VORN_API TurnStoredImage90(BitmapRecord* bitmap, int32_t clockwise, int32_t flipFirst);

// Flips and mirrors of stored lines and of the image as displayed.
int32_t VORN_API FlipBitmapLines(BitmapRecord* bitmap);
int32_t VORN_API ReverseBitmapLines(BitmapRecord* bitmap);
int32_t VORN_API FlipBitmap(BitmapRecord* bitmap);
int32_t VORN_API ReverseBitmap(BitmapRecord* bitmap);

// The record's orientation code changed to `newCode` with its pixels turned
// (and flipped) so that the displayed image stays the same; into a new record
// when a destination is given, else in place and all-or-nothing.
int32_t VORN_API ChangeBitmapOrientation(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                         uint32_t newCode);
int32_t VORN_API ChangeOrientationCore(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize,
                                       uint32_t newCode, uint32_t parts);

// ---------------------------------------------------------------------------
// Rotation by any angle, fill and clear, combining, shear.
// ---------------------------------------------------------------------------
// Turns clockwise as displayed by `angle` hundredths of a degree (RotateFlags;
// fill is a KernelColor). A failed or stopped turn leaves the bitmap as it
// was. RotateBitmap is RotateBitmapEx with progress 0..100 and no centre.
// 1, -1, -2, -11 (canvas too large), -789, line and callback results.
int32_t VORN_API RotateBitmapEx(BitmapRecord* bitmap, int32_t angle, uint32_t flags, uint32_t fill,
                                int32_t progressStart, int32_t progressEnd, float centreX, float centreY);

// Every pixel set to the colour, or to zero bits. 1, -1, -13, -789, -1360
// (signed samples, fill only), line-write failures and callback results.
int32_t VORN_API FillBitmapWithColor(BitmapRecord* bitmap, KernelColor colour);
int32_t VORN_API ClearBitmapData(BitmapRecord* bitmap);

// Combine flags: source operand (bits 0-3), destination operand (4-7),
// operation (8-11), result (12-15).
enum CombineFlags : uint32_t {
    CB_SOURCE_INVERT = 0x1,
    CB_SOURCE_ZEROS = 0x2,
    CB_SOURCE_ONES = 0x3,
    CB_DEST_INVERT = 0x10,
    CB_DEST_ZEROS = 0x20,
    CB_DEST_ONES = 0x30,
    CB_AND = 0x000,
    CB_OR = 0x100,
    CB_XOR = 0x200,
    CB_ADD = 0x300,
    CB_DEST_MINUS_SOURCE = 0x400,
    CB_SOURCE_MINUS_DEST = 0x500,
    CB_MULTIPLY = 0x600,
    CB_DEST_DIV_SOURCE = 0x700,
    CB_SOURCE_DIV_DEST = 0x800,
    CB_AVERAGE = 0x900,
    CB_MINIMUM = 0xA00,
    CB_MAXIMUM = 0xB00,
    CB_RESULT_INVERT = 0x1000,
    CB_RESULT_ZEROS = 0x2000,
    CB_RESULT_ONES = 0x3000,
};
// Decoded operation: byte mode with the truth-table nibble in bits 0-3, or
// an arithmetic code 16..24 with operand and result inversions.
enum CombineOpCode : uint32_t {
    COP_INVERT_SOURCE = 0x100,
    COP_INVERT_DEST = 0x200,
    COP_INVERT_RESULT = 0x400,
    COP_NEEDS_SOURCE = 0x1000,
    COP_NEEDS_DEST = 0x2000,
    COP_BYTE_MODE = 0x4000,
};
// Combines the source rectangle at (sourceX, sourceY) into the destination
// rectangle, both as displayed. Line failures are returned. 1, -1, -13, -789.
int32_t VORN_API CombineBitmap(BitmapRecord* destination, int32_t x, int32_t y, int32_t width, int32_t height,
                               BitmapRecord* source, int32_t sourceX, int32_t sourceY, uint32_t flags);
int32_t VORN_API CheckCombineFlags(uint32_t flags);
uint32_t VORN_API DecodeCombineFlags(uint32_t flags, int32_t destinationIs1Bit);
// The row loop in stored coordinates, source null when it is not needed.
int32_t VORN_API CombineRows(BitmapRecord* destination, int32_t x, int32_t y, int32_t width, int32_t height,
                             BitmapRecord* source, int32_t sourceX, int32_t sourceY, uint32_t opCode);
// destination[i] = op(source[i], destination[i]) by the nibble.
void VORN_API ApplyByteRop(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t nibble);
// Arithmetic on `count` samples from the start of two rows: packed fields,
// bytes, 5-5-5 fields, u16 gray values (gray flag, maximum `mask`) or
// 16-bit channels, by the depth.
void VORN_API CombineSamples(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t opCode, int32_t bits,
                             int32_t gray, uint32_t mask);

// Slants the bitmap by -8999..8999 hundredths of a degree, horizontally
// (non-zero) or vertically as displayed. 1, -1, -2, -11 (a sheared line
// longer than 32768 bytes; the bitmap is left as it was), -13, -789.
int32_t VORN_API ShearBitmap(BitmapRecord* bitmap, int32_t angle, int32_t horizontal, uint32_t fill);

// Orientation-code turns: the displayed image changes, no pixel moves.
int32_t VORN_API RotateOrientationCode(BitmapRecord* bitmap, int32_t degrees);
int32_t VORN_API RotateOrientation(BitmapRecord* bitmap, int32_t degrees);
int32_t VORN_API FlipOrientationCode(BitmapRecord* bitmap);
int32_t VORN_API FlipOrientation(BitmapRecord* bitmap);
int32_t VORN_API ReverseOrientationCode(BitmapRecord* bitmap);
int32_t VORN_API ReverseOrientation(BitmapRecord* bitmap);
int32_t VORN_API TurnOrientation90(int32_t code);

// ---------------------------------------------------------------------------
// Resizing and resampling
// ---------------------------------------------------------------------------
// ResizeFlags: none for nearest neighbour; 1 counts black pixels of 1-bit
// gray bitmaps by area; 2 interpolates linearly where an axis grows and
// averages areas where it shrinks; 4 uses cubic splines where an axis grows
// (as 2 when neither grows).
enum ResizeFlags : uint32_t { RZ_BILEVEL_AREA = 1, RZ_RESAMPLE = 2, RZ_CUBIC = 4 };

// In place: the record describes the new pixels afterwards. A zero width or
// height follows the aspect ratio. 1, -13, -789, -1, a line failure or a
// status-callback stop; on failure the bitmap is unchanged.
int32_t VORN_API ResizeBitmap(BitmapRecord* bitmap, int32_t width, int32_t height, uint32_t flags);
// Into an allocated destination of the wanted size, bits and colour order.
int32_t VORN_API ResizeBitmapInto(BitmapRecord* source, BitmapRecord* destination, uint32_t flags);
// Linear interpolation and area average; -2 for a null or unallocated bitmap.
int32_t VORN_API ResampleBitmap(BitmapRecord* bitmap, int32_t width, int32_t height);
// Into an allocated destination of the source's depth and colour order (-13 otherwise).
int32_t VORN_API ResampleBitmapData(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize);
// Cubic spline along growing axes, area average along shrinking ones.
int32_t VORN_API ResampleBitmapBicubic(BitmapRecord* bitmap, int32_t width, int32_t height);
int32_t VORN_API ResampleBitmapBicubicData(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize);

// Streaming row resizer: nearest neighbour on lines handed one at a time,
// scaled in place in the caller's buffer (which holds the longer of a source
// and a destination line).
struct RowResizeContext {
    int32_t lastLine;           //  0  source line handed last, -1 at start
    int32_t backward;           //  4  1 while lines arrive in decreasing order
    int32_t sourceWidth;        //  8
    int32_t sourceHeight;       // 12
    int32_t destinationWidth;   // 16
    int32_t destinationHeight;  // 20
    int32_t xQuotient;          // 24  source width / destination width
    int32_t xRemainder;         // 28
    int32_t yQuotient;          // 32  destination height / source height
    int32_t yRemainder;         // 36
    int32_t yAccumulator;       // 40
};
int32_t VORN_API StartRowResize(int32_t sourceWidth, int32_t sourceHeight, int32_t destinationWidth,
                                int32_t destinationHeight, RowResizeContext** context);
// Returns how many destination lines the source line stands for (0: drop
// it; the line is left untouched), or -13.
int32_t VORN_API ResizeNextRow(uint8_t* line, int32_t sourceLine, int32_t bits, uint32_t* destinationWidth,
                               uint32_t* repeat, RowResizeContext* context);
// The same, scaling only destination pixels first .. first + count - 1, at
// their own positions; the rest of the buffer is scratch.
int32_t VORN_API ResizeNextRowWindow(uint8_t* line, int32_t sourceLine, int32_t bits, int32_t firstPixel,
                                     int32_t pixelCount, uint32_t* destinationWidth, uint32_t* repeat,
                                     RowResizeContext* context);
int32_t VORN_API EndRowResize(RowResizeContext* context);

// Resample stream: resized and converted destination lines on demand.
// StreamFlags: output order BGR (4), else gray (0x80), else RGB; method
// linear/area (0x10), cubic (0x20), else nearest; bits 16..23 give the
// DitheringMethod of palette output.
enum StreamFlags : uint32_t { SF_BGR = 0x4, SF_LINEAR = 0x10, SF_CUBIC = 0x20, SF_GRAY = 0x80 };
#define STREAM_DITHER_SHIFT  16
#define RESAMPLE_STREAM_SIZE 2524u

// Copies byteCount bytes of stored line `line`, from the byte that holds
// firstPixel, into buffer; 1 to go on, anything else stops the request.
typedef int32_t(VORN_API* StreamLineSource)(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t firstPixel,
                                            uint32_t byteCount, void* userData);
struct ResampleStreamContext;  // opaque; its first word is RESAMPLE_STREAM_SIZE

// bits below 1 take the source's depth; a null line source reads the bitmap.
int32_t VORN_API StartResampleStream(BitmapRecord* source, int32_t width, int32_t height, int32_t bits,
                                     const RGBQUAD* palette, uint32_t colours, uint32_t flags,
                                     StreamLineSource lineSource, void* userData, ResampleStreamContext** context);
// byteCount bytes of destination line `line` from firstPixel on, packed from
// the buffer's first byte. 1, -13 or the line source's failure.
int32_t VORN_API GetResampledRow(ResampleStreamContext* context, uint8_t* out, int32_t line, int32_t firstPixel,
                                 uint32_t byteCount);
int32_t VORN_API EndResampleStream(ResampleStreamContext* context);
// The default line source: the bitmap's own line; -7 for a short read.
int32_t VORN_API ReadStreamSourceLines(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t firstPixel,
                                       uint32_t byteCount, void* userData);

// ---------------------------------------------------------------------------
// Overlays that follow the image, and bit planes
// ---------------------------------------------------------------------------
// Each acts on the overlays whose flags have OVF_FOLLOWS, moving the origin
// (displayed image coordinates) and transforming the overlay's bitmap, with
// the status callback muted. 1 for a null block, -789 for a block of another
// size, else the first failing transform's status (the overlays before it
// are moved). The image operations hand them a copy and keep it only on
// success, so a failed operation leaves the image's overlays as they were.
// Sheared as the image `imageWidth` x `imageHeight` (displayed) by `angle`.
int32_t VORN_API ShearOverlays(int32_t imageWidth, int32_t imageHeight, OverlayBlock* block, int32_t horizontal,
                               int32_t angle);
// Turned clockwise as displayed by `angle` about the centre, which lands on
// the new centre (displayed coordinates).
int32_t VORN_API RotateOverlays(OverlayBlock* block, int32_t angle, float centreX, float centreY, float newCentreX,
                                float newCentreY);
// Scaled from the old image's displayed size to the new one's.
int32_t VORN_API ResizeOverlays(OverlayBlock* block, BitmapRecord* oldImage, BitmapRecord* newImage, uint32_t flags);
// Mirrored in an image of displayed width `width`; flipped in one of
// displayed height `height`.
int32_t VORN_API ReverseOverlays(OverlayBlock* block, int32_t width);
int32_t VORN_API FlipOverlays(OverlayBlock* block, int32_t height);
// OVP_PUT: the overlay's bits into bit `bitPosition` of an 8-, 12- or 16-bit
// image (OVP_CLEAR_FIRST clears the plane elsewhere); otherwise the plane
// taken out into the overlay's bitmap. 1, -814, -789, -13, -27, -2, -815,
// -816, -1 or a line failure.
int32_t VORN_API CopyOverlayBitPlane(BitmapRecord* image, int32_t index, uint32_t flags);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(RowResizeContext) == 44, "RowResizeContext layout");
static_assert(offsetof(RowResizeContext, yAccumulator) == 40, "");
#endif

// Bitmaps back to DIBs.
#include "to_dib.h"
