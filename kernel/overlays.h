// Overlay planes of bitmap records: up to 16 one-bit bitmaps laid over an
// image, each with an origin in displayed image coordinates, a colour, flags,
// a bit position and descriptive fields, kept in an OverlayBlock hung on the
// record. The block, its slots, the attributes, the copy, the release and the
// offset live here; setting an overlay's bitmap (colour) and the bit-plane
// transfer and geometric follow-the-image operations (geometry) live in the
// libraries they call.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OVERLAY_COUNT      16
#define OVERLAY_BLOCK_SIZE 4692u
#define OVERLAY_ATTR_SIZE  283u
// Bytes of descriptive fields, stored and returned unchanged.
#define OVERLAY_DESCRIPTION_BYTES 261

enum OverlayFlags : uint32_t {
    OVF_FOLLOWS = 0x2,       // follows the image's geometric transforms
    OVF_BIT_POSITION = 0x8,  // the bit position is valid
    OVF_MARK = 0x80000000u,  // cleared whenever the overlay's bitmap changes
};

// SetOverlayAttributes / GetOverlayAttributes mask.
enum OverlayAttributeMask : uint32_t {
    OVA_ORIGIN = 0x1,
    OVA_COLOUR = 0x2,
    OVA_FLAGS = 0x4,
    OVA_BIT_POSITION = 0x8,
    OVA_DESCRIPTION = 0x10,
};

// SetOverlayBitmap / GetOverlayBitmap modes.
enum OverlayMode : uint32_t { OVM_COPY = 0, OVM_SHARE = 1, OVM_MOVE = 3 };

// CopyOverlayBitPlane flags.
enum OverlayPlaneFlags : uint32_t { OVP_PUT = 0x1, OVP_CLEAR_FIRST = 0x4 };

#pragma pack(push, 1)
struct OverlaySlot {
    BitmapRecord* bitmap;                            //   0  the overlay's own record (global memory); null: slot empty
    RGBQUAD palette[2];                              //   4  black, then the overlay colour
    HPALETTE paletteHandle;                          //  12  made from the two entries, or null
    uint32_t flags;                                  //  16  OverlayFlags and bits kept as given
    uint32_t bitPosition;                            //  20
    int32_t x;                                       //  24  top-left corner, displayed image coordinates
    int32_t y;                                       //  28
    uint8_t description[OVERLAY_DESCRIPTION_BYTES];  // 32
};

struct OverlayBlock {
    uint32_t size;  // OVERLAY_BLOCK_SIZE
    OverlaySlot slots[OVERLAY_COUNT];
};

struct OverlayAttributes {
    uint32_t structSize;   //   0  283
    int32_t x;             //   4
    int32_t y;             //   8
    uint32_t colour;       //  12  0x00BBGGRR
    uint32_t flags;        //  16
    uint16_t bitPosition;  //  20
    uint16_t number1;      //  22  descriptive fields from here on
    uint16_t number2;      //  24
    char text1[17];        //  26
    uint16_t number3;      //  43
    char text2[65];        //  45
    char text3[65];        // 110
    char text4[65];        // 175
    uint32_t numbers[6];   // 240
    uint16_t number4;      // 264
    char text5[17];        // 266
};
#pragma pack(pop)

// Public overlay calls; every one answers -814 for a null image.
// The slot's record as a deep copy (mode 0), shared (1) or moved out (3).
int32_t VORN_API GetOverlayBitmap(BitmapRecord* image, int32_t index, BitmapRecord* out, uint32_t structSize,
                                  uint32_t mode);
// By mask, in the order origin, colour, flags, bit position, description;
// the first refusal stops with the parts before it applied. 1, -13, -789, -1.
int32_t VORN_API SetOverlayAttributes(BitmapRecord* image, int32_t index, const OverlayAttributes* attributes,
                                      uint32_t mask);
// -815 when the overlay does not exist, -789 for a size other than 283.
int32_t VORN_API GetOverlayAttributes(BitmapRecord* image, int32_t index, OverlayAttributes* attributes,
                                      uint32_t structSize, uint32_t mask);
int32_t VORN_API GetOverlayCount(BitmapRecord* image, uint32_t* count, uint32_t flags);

// The slot of `index`, made (block and empty record) when `create` is set.
// 1, -13 (index), -815 (missing without create), -1, -789.
int32_t VORN_API GetOverlaySlot(BitmapRecord* image, int32_t index, OverlaySlot** slot, int32_t create);
// Frees every overlay (record, storage, palette handle) and the block; null-safe.
void VORN_API FreeOverlays(OverlayBlock* block);
// A deep copy of `source` (null for null). Overlays without storage are
// copied as bare records of their geometry. 1, -1, -789, or a copy's status;
// on failure nothing is left made.
int32_t VORN_API CopyOverlays(OverlayBlock** copy, const OverlayBlock* source);
// Moves every overlay that follows the image by (dx, dy), held at the ends
// of the 32-bit range. 1, -789.
int32_t VORN_API OffsetOverlays(OverlayBlock* block, int32_t dx, int32_t dy);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(OverlaySlot) == 293, "OverlaySlot is 293 bytes");
static_assert(offsetof(OverlaySlot, palette) == 4, "");
static_assert(offsetof(OverlaySlot, paletteHandle) == 12, "");
static_assert(offsetof(OverlaySlot, flags) == 16, "");
static_assert(offsetof(OverlaySlot, bitPosition) == 20, "");
static_assert(offsetof(OverlaySlot, x) == 24, "");
static_assert(offsetof(OverlaySlot, y) == 28, "");
static_assert(offsetof(OverlaySlot, description) == 32, "");
static_assert(sizeof(OverlayBlock) == OVERLAY_BLOCK_SIZE, "OverlayBlock is 4692 bytes");
static_assert(sizeof(OverlayAttributes) == OVERLAY_ATTR_SIZE, "OverlayAttributes is 283 bytes");
static_assert(offsetof(OverlayAttributes, bitPosition) == 20, "");
static_assert(offsetof(OverlayAttributes, number1) == 22, "");
static_assert(offsetof(OverlayAttributes, text1) == 26, "");
static_assert(offsetof(OverlayAttributes, number3) == 43, "");
static_assert(offsetof(OverlayAttributes, text2) == 45, "");
static_assert(offsetof(OverlayAttributes, text3) == 110, "");
static_assert(offsetof(OverlayAttributes, text4) == 175, "");
static_assert(offsetof(OverlayAttributes, numbers) == 240, "");
static_assert(offsetof(OverlayAttributes, number4) == 264, "");
static_assert(offsetof(OverlayAttributes, text5) == 266, "");
static_assert(sizeof(OverlayAttributes) - offsetof(OverlayAttributes, number1) == OVERLAY_DESCRIPTION_BYTES, "");

namespace vorn {

// Displayed width and height of a record: exchanged for codes 5 to 8.
inline bool SwapsDisplayAxes(uint32_t code) { return code >= 5 && code <= 8; }
inline int32_t DisplayedWidth(const BitmapRecord* r) { return SwapsDisplayAxes(r->orientation) ? r->height : r->width; }
inline int32_t DisplayedHeight(const BitmapRecord* r) {
    return SwapsDisplayAxes(r->orientation) ? r->width : r->height;
}

// A slot in use that follows the image.
inline bool FollowsImage(const OverlaySlot& s) { return s.bitmap && (s.flags & OVF_FOLLOWS); }

}  // namespace vorn
#endif
