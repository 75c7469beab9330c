// ConvertPixelRows: checks, flag normalisation and the choice of member.
#include "pixels.h"

using namespace vorn::colour;

// Settles the flags for one line of pixels, refuses combinations that cannot be converted, and
// hands the line to one of four converters chosen by source depth. The converters therefore see
// gray flags that agree with the colour orders, and a window flag only where a window narrows the
// sample. The line is not touched until the checks here have passed. The basic entry point goes
// through the same checks and asks for no window.
extern "C" int32_t VORN_API ConvertPixelRows(uint8_t* buffer, int32_t pixels, uint32_t sourceBits, uint32_t destBits,
                                             uint32_t sourceOrder, uint32_t destOrder, const RGBQUAD* sourcePalette,
                                             const RGBQUAD* destPalette, uint32_t flags, int32_t lowBit,
                                             int32_t highBit) {
    if (!buffer || pixels == 0) return VS_INVALID_PARAM;
    // The caller's gray flags are dropped and set again from the orders, so a stale flag cannot
    // contradict its order.
    flags &= ~uint32_t(CF_SOURCE_GRAY | CF_DEST_GRAY);
    if (sourceOrder == CO_GRAY) flags |= CF_SOURCE_GRAY;
    if (destOrder == CO_GRAY) flags |= CF_DEST_GRAY;
    // One pair of bit limits serves both sides, so only one side can have a window, and that side
    // must be gray.
    if ((flags & CF_SOURCE_WINDOW) && (flags & CF_DEST_WINDOW)) return VS_INVALID_PARAM;
    if ((flags & CF_SOURCE_WINDOW) && !(flags & CF_SOURCE_GRAY)) return VS_INVALID_PARAM;
    if ((flags & CF_DEST_WINDOW) && !(flags & CF_DEST_GRAY)) return VS_INVALID_PARAM;
    if (sourceBits == 12 && !(flags & CF_SOURCE_GRAY)) return VS_INVALID_PARAM;
    if (destBits == 12 && !(flags & CF_DEST_GRAY)) return VS_INVALID_PARAM;
    // A window over the whole depth is no window.
    if ((flags & CF_SOURCE_WINDOW) && lowBit <= 0 && (highBit < 0 || highBit == int32_t(sourceBits) - 1))
        flags &= ~uint32_t(CF_SOURCE_WINDOW);
    if ((flags & CF_DEST_WINDOW) && lowBit <= 0 && (highBit < 0 || highBit == int32_t(destBits) - 1))
        flags &= ~uint32_t(CF_DEST_WINDOW);
    // Only the source depth is tested here; convertFrom12 and convertFrom16 test the destination
    // depth themselves.
    if (!isDepthCode(sourceBits)) return VS_INVALID_PARAM;

    switch (sourceBits) {
        case 12:
            return convertFrom12(buffer, pixels, destBits, destOrder, sourcePalette, destPalette, flags, lowBit,
                                 highBit);
        case 16:
            return convertFrom16(buffer, pixels, destBits, sourceOrder, destOrder, sourcePalette, destPalette, flags,
                                 lowBit, highBit);
        case 24:
        case 32:
        case 48:
        case 64:
            return convertFromDirect(buffer, pixels, sourceBits, destBits, sourceOrder, destOrder, destPalette, flags,
                                     lowBit, highBit);
        // Depth code 0 and the palette depths 1 to 8 end up here.
        default:
            return convertFromIndexed(buffer, pixels, sourceBits, destBits, destOrder, sourcePalette, destPalette,
                                      flags, lowBit, highBit);
    }
}

extern "C" int32_t VORN_API ConvertPixelRowsBasic(uint8_t* buffer, int32_t pixels, uint32_t sourceBits,
                                                  uint32_t destBits, uint32_t sourceOrder, uint32_t destOrder,
                                                  const RGBQUAD* sourcePalette, const RGBQUAD* destPalette) {
    const uint32_t flags =
        (sourceOrder == CO_GRAY ? uint32_t(CF_SOURCE_GRAY) : 0u) | (destOrder == CO_GRAY ? uint32_t(CF_DEST_GRAY) : 0u);
    // With no window flag set, the limits of -1 stand for the whole depth.
    return ConvertPixelRows(buffer, pixels, sourceBits, destBits, sourceOrder, destOrder, sourcePalette, destPalette,
                            flags, -1, -1);
}
