// Nearest-neighbour line stretchers: a stretch from one buffer into another,
// the in-place scalers of the streaming row resizer, and the gather by a
// column table that the bitmap resize uses for every line.
#include "resize_internal.h"

namespace vorn {
namespace geometry {
namespace {

// Bytes of a whole-byte pixel, 0 for packed depths.
inline uint32_t PixelBytes(int32_t bits) { return bits >= 8 && bits != 12 ? uint32_t(bits) / 8 : 0; }

// Pixels of the group that a packed source pointer addresses.
uint32_t GroupPixels(int32_t bits) {
    // A group is the smallest run of pixels that fills whole bytes, so it can start at a byte
    // pointer: four 6-bit pixels take 3 bytes, two 12-bit pixels also 3, and eight pixels of 3, 5
    // or 7 bits take that many bytes.
    switch (bits) {
        case 1: return 8;
        case 2: return 4;
        case 4: return 2;
        case 6: return 4;
        case 12: return 2;
        default: return 8;  // 3, 5, 7
    }
}

// The pixel passes through a local buffer because the in-place scalers may read and write
// overlapping bytes, which a direct memcpy does not allow.
inline void CopyPixel(const uint8_t* source, uint64_t from, uint8_t* destination, uint64_t to, uint32_t bytes) {
    uint8_t pixel[8];
    memcpy(pixel, source + from * bytes, bytes);
    memcpy(destination + to * bytes, pixel, bytes);
}

inline void MovePixel(int32_t bits, const uint8_t* source, uint64_t from, uint8_t* destination, uint64_t to) {
    const uint32_t bytes = PixelBytes(bits);
    if (bytes)
        CopyPixel(source, from, destination, to, bytes);
    else
        WriteField(destination, uint32_t(to), uint32_t(bits), ReadField(source, uint32_t(from), uint32_t(bits)));
}

}  // namespace

// Also bounds the pixel size: the deepest depth accepted, 64 bits, just fills the 8-byte buffer of
// CopyPixel.
bool IsStretchDepth(int32_t bits) {
    return (bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64;
}

// Steps through the source with an integer remainder instead of a division per pixel. With q = 1,
// r = 2, f = 0 and denominator 3, the pixels read are 0, 1, 3. One carry per step is enough only
// while f and r are both below the denominator.
void StretchRowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                       const uint8_t* source, uint8_t* destination, uint32_t count, int32_t denominator,
                       uint32_t unit) {
    if (!source || !destination || !IsStretchDepth(bits) || denominator <= 0) return;
    const bool packed = PixelBytes(bits) == 0;
    // A packed source pointer addresses the start of a group, so only the offset inside it
    // remains: start 13 at 1 bit gives pixel 5. For whole-byte depths the pointer already
    // addresses the first pixel and start is ignored.
    uint64_t p = packed ? start % GroupPixels(bits) : 0;
    if (!packed) unit = 0;
    // Clearing comes before any read, so packed source and destination lines must not overlap.
    if (packed && bits != 4) memset(destination, 0, lineBytes);
    // A nonzero unit drops the whole step for packed depths, leaving the carry alone to advance
    // the source.
    const uint32_t advance = unit ? 0 : q;
    int64_t a = f;
    for (uint32_t x = 0; x < count; ++x) {
        MovePixel(bits, source, p, destination, x);
        p += advance;
        a += r;
        if (a >= denominator) {
            a -= denominator;
            ++p;
        }
    }
    // Four-bit lines are written in whole bytes: an odd count ends on a zero nibble.
    if (bits == 4 && (count & 1)) destination[count / 2] &= 0xF0;
}

void ScaleRowWindowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                           uint32_t first, uint32_t windowCount, const uint8_t* source, uint8_t* destination,
                           uint32_t count, int32_t denominator, uint32_t backward) {
    (void)lineBytes;
    if (!source || !destination || !IsStretchDepth(bits) || denominator <= 0 || first >= count) return;
    // first is below count here, so the subtraction cannot wrap and first + windowCount stays
    // within count.
    if (windowCount > count - first) windowCount = count - first;
    const int64_t D = denominator;
    if (!backward) {
        // Jumps straight to the state that stepping from pixel 0 would reach, so a window equals
        // the same part of the full line. With start 0, q = 1, r = 2, f = 0, D = 3 and first = 2,
        // t is 4, giving p = 3 and a = 1.
        const int64_t t = f + int64_t(first) * r;
        uint64_t p = start + uint64_t(first) * q + uint64_t(t / D);
        int64_t a = t % D;
        for (uint32_t x = first; x < first + windowCount; ++x) {
            MovePixel(bits, source, p, destination, x);
            p += q;
            a += r;
            if (a >= D) {
                a -= D;
                ++p;
            }
        }
        return;
    }
    // Right to left, for enlarging in place: writes then land at or beyond the source pixels still
    // to be read. The state starts one past the window and steps back before each move. For q = 0,
    // r = 3, D = 5, five pixels read 2, 1, 1, 0, 0, the forward result reversed.
    const uint32_t end = first + windowCount;
    const int64_t t = f + int64_t(end) * r;
    int64_t p = int64_t(start) + int64_t(end) * q + t / D;
    int64_t a = t % D;
    for (uint32_t x = end; x-- > first;) {
        p -= q;
        a -= r;
        while (a < 0) {
            a += D;
            --p;
        }
        MovePixel(bits, source, uint64_t(p), destination, x);
    }
}

void ScaleRowNearest(int32_t bits, uint32_t lineBytes, uint32_t start, uint32_t q, int32_t f, uint32_t r,
                     const uint8_t* source, uint8_t* destination, uint32_t count, int32_t denominator,
                     uint32_t backward) {
    ScaleRowWindowNearest(bits, lineBytes, start, q, f, r, 0, count, source, destination, count, denominator, backward);
}

// Columns count from the start of source and must lie below sourceCount, which only the 24-bit
// case consults. The buffers must not overlap.
void GatherRow(int32_t bits, const uint32_t* columns, const uint8_t* source, uint8_t* destination, uint32_t count,
               uint32_t sourceCount) {
    switch (bits) {
        case 8:
            for (uint32_t x = 0; x < count; ++x) destination[x] = source[columns[x]];
            return;
        case 16: {
            uint16_t* out = reinterpret_cast<uint16_t*>(destination);
            for (uint32_t x = 0; x < count; ++x) memcpy(out + x, source + 2 * size_t(columns[x]), 2);
            return;
        }
        case 24: {
            // Four-byte moves three bytes apart while the fourth byte read is
            // still a pixel of the line and the one written is overwritten next.
            uint32_t x = 0;
            for (; x + 1 < count && columns[x] + 1 < sourceCount; ++x) {
                uint32_t v;
                memcpy(&v, source + 3 * size_t(columns[x]), 4);
                memcpy(destination + 3 * size_t(x), &v, 4);
            }
            // Continues from the same x, so after the first column naming the last source pixel
            // the rest goes bytewise. With 4 source pixels, a four-byte read at column 3 would
            // cover bytes 9 to 12 of a 12-byte row.
            for (; x < count; ++x) {
                const uint8_t* in = source + 3 * size_t(columns[x]);
                uint8_t* out = destination + 3 * size_t(x);
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
            return;
        }
        case 32:
            for (uint32_t x = 0; x < count; ++x)
                memcpy(destination + 4 * size_t(x), source + 4 * size_t(columns[x]), 4);
            return;
        case 48:
            for (uint32_t x = 0; x < count; ++x)
                memcpy(destination + 6 * size_t(x), source + 6 * size_t(columns[x]), 6);
            return;
        case 64:
            for (uint32_t x = 0; x < count; ++x)
                memcpy(destination + 8 * size_t(x), source + 8 * size_t(columns[x]), 8);
            return;
        default:
            for (uint32_t x = 0; x < count; ++x)
                WriteField(destination, x, uint32_t(bits), ReadField(source, columns[x], uint32_t(bits)));
            return;
    }
}

}  // namespace geometry
}  // namespace vorn
