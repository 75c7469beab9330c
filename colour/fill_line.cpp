// FillLineWithColor: one colour across a line in any pixel format. A kernel
// line primitive built in the colour library, where the one-pixel conversion
// to colour order 5 is.
#include "colour.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

// The weights 2, 5 and 1 add up to 8, so the shift by 3 divides by their sum and the 4 rounds to
// nearest. White gives (2040 + 4) >> 3 = 255, so a gray never leaves 8 bits; pure red gives (510 +
// 4) >> 3 = 64.
inline uint32_t GrayOf(uint32_t r, uint32_t g, uint32_t b) { return (2 * r + 5 * g + b + 4) >> 3; }

// Repeats the first `unit` bytes of `p` over `count` units.
void Replicate(uint8_t* p, uint32_t unit, uint32_t count) {
    if (count <= 1) return;
    uint32_t done = 1;
    // The filled part doubles on each pass. A count of 5 goes 1, 2, 4, 5, and since n is at most
    // done, the source and target of memcpy never overlap. The first unit must already be in
    // place.
    while (done < count) {
        const uint32_t n = done < count - done ? done : count - done;
        memcpy(p + (size_t)done * unit, p, (size_t)n * unit);
        done += n;
    }
}

bool ActiveLut(const BitmapRecord* r) { return (r->flags & BF_LUT_ACTIVE) && r->lut; }

// The gray sample of a 12- or 16-bit gray bitmap for the colour.
uint32_t GraySample(const BitmapRecord* r, KernelColor colour, int32_t bits, int32_t width, int32_t shift) {
    const uint32_t form = colour >> 24;
    const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    // Rescales a level of levelBits bits to the width of the sample window, then moves it to the
    // window's position. Level 0xABCD of 16 bits with width 12 and shift 4 becomes 0xABC, then
    // 0xABC0. Widening fills the new low bits with zeros.
    auto window = [&](uint32_t level, int32_t levelBits) -> uint32_t {
        const int32_t right = levelBits - width;
        level = right >= 0 ? level >> right : level << -right;
        return shift >= 0 ? level << shift : level >> -shift;
    };
    if (form == KC_INDEX) return bits == 12 ? window(colour & 0xFFF, 12) : window(colour & 0xFFFF, 16);
    // With an active table the sample is a table index, not a level, so it is moved into position
    // but not rescaled to the width. A negative search result becomes index 0.
    if (ActiveLut(r)) {
        const int32_t i = NearestColorIndex(r->lut, r->lutEntries, red, green, blue);
        return (uint32_t)(i < 0 ? 0 : i) << (shift > 0 ? shift : 0);
    }
    // A gray-form colour reaches here only without an active table: its low
    // 16 bits are a 16-bit level.
    if (form == KC_GRAY) return window(colour & 0xFFFF, 16);
    // Multiplying by 257 repeats the byte in both halves, so 255 becomes 0xFFFF and full white
    // stays full scale.
    return window(GrayOf(red, green, blue) * 257, 16);
}

}  // namespace

// The count is in pixels, and the buffer must have room for all of them at the record's depth. A
// null record or buffer, or a count of 0, is a success that writes nothing.
extern "C" int32_t VORN_API FillLineWithColor(const BitmapRecord* r, KernelColor colour, void* buffer, uint32_t count) {
    if (!r || !buffer || count == 0) return VS_OK;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const int32_t bits = r->bitsPerPixel;
    const uint32_t order = r->colorOrder;
    int32_t width = bits, shift = 0;
    if (order == CO_GRAY) {
        uint32_t mask;
        GetBitWindow((uint32_t)bits, bits, r->lowBit, r->highBit, &width, &mask, &shift);
    }
    // A gray-form colour holds a 16-bit level, of which only a gray record without an active table
    // can use every bit. Elsewhere its high byte becomes all three channels: 0xAB12 turns into
    // 0xABABAB, with the form byte cleared. This has to come before the channels are split below.
    if ((colour >> 24) == KC_GRAY && !(order == CO_GRAY && !ActiveLut(r))) {
        const uint32_t level = (colour >> 8) & 0xFF;
        colour = level * 0x010101u;
    }
    const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    if (bits >= 1 && bits <= 8) {
        const uint32_t mask = (1u << bits) - 1;
        const uint32_t index =
            (colour >> 24) == KC_INDEX ? (colour & mask) : (NearestPaletteIndex(r, colour & 0xFFFFFF) & mask);
        // Byte counts rounded up in 64 bits: near 2^32 pixels the sum wraps.
        auto packed = [count](uint32_t perByte) { return (size_t)(((uint64_t)count + perByte - 1) / perByte); };
        // At 1, 2 and 4 bits the index is repeated through a whole byte: index 2 of 2 bits gives 2
        // x 0x55 = 0xAA. The last byte is written whole, even when the count fills only part of
        // it.
        switch (bits) {
            case 1: memset(p, index ? 0xFF : 0x00, packed(8)); break;
            case 2: memset(p, (int)(index * 0x55u), packed(4)); break;
            case 4: memset(p, (int)(index * 0x11u), packed(2)); break;
            case 8: memset(p, (int)index, count); break;
            default:
                // Codes of 3, 5, 6 or 7 bits do not fit a byte evenly, so no single byte value
                // repeats and each is written by position.
                for (uint32_t i = 0; i < count; ++i) WriteCode(p, i, (uint32_t)bits, index);
                break;
        }
        return VS_OK;
    }
    switch (bits) {
        case 12: {
            const uint32_t v = GraySample(r, colour, 12, width, shift) & 0xFFF;
            for (uint32_t i = 0; i < count; ++i) Write12(p, i, v);
            break;
        }
        case 16: {
            uint32_t v;
            // Colour pixels keep the top five bits of each channel, and bit 15 stays 0. Pure red
            // is 31 << 10 = 0x7C00 in CO_BGR order and 0x001F otherwise.
            if (order == CO_GRAY)
                v = GraySample(r, colour, 16, width, shift);
            else if (order == CO_BGR)
                v = ((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3);
            else
                v = ((blue >> 3) << 10) | ((green >> 3) << 5) | (red >> 3);
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)(v >> 8);
            Replicate(p, 2, count);
            break;
        }
        case 24:
        case 48: {
            // The pixel starts in B, G, R order, which is also the input order given to the
            // converter. The array is larger than three bytes because the 48-bit conversion writes
            // its six bytes over the same pixel.
            uint8_t px[8] = {(uint8_t)blue, (uint8_t)green, (uint8_t)red};
            if (order == CO_RGB) {
                px[0] = (uint8_t)red;
                px[2] = (uint8_t)blue;
            }
            const bool converted = order != CO_RGB && order != CO_BGR;
            if (bits == 24) {
                if (converted) ConvertPixelRowsBasic(px, 1, 24, 24, CO_BGR, order, nullptr, nullptr);
                memcpy(p, px, 3);
                Replicate(p, 3, count);
                break;
            }
            if (converted) {
                ConvertPixelRowsBasic(px, 1, 24, 48, CO_BGR, order, nullptr, nullptr);
                memcpy(p, px, 6);
            } else {
                for (int k = 0; k < 3; ++k) {
                    p[2 * k] = px[k];
                    p[2 * k + 1] = px[k];  // x 257
                }
            }
            Replicate(p, 6, count);
            break;
        }
        case 32:
        case 64: {
            // Every order but CO_BGR puts red first here, and the fourth channel is always 0.
            const uint8_t c0 = (uint8_t)(order == CO_BGR ? blue : red), c2 = (uint8_t)(order == CO_BGR ? red : blue);
            const uint8_t px[4] = {c0, (uint8_t)green, c2, 0};
            if (bits == 32) {
                memcpy(p, px, 4);
                Replicate(p, 4, count);
            } else {
                for (int k = 0; k < 4; ++k) p[2 * k] = p[2 * k + 1] = px[k];
                Replicate(p, 8, count);
            }
            break;
        }
        default: break;
    }
    return VS_OK;
}
