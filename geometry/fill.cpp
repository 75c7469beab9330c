// The fill and clear of whole bitmaps: one line of the colour built once
// (FillLineWithColor) and written over every stored line.
#include "geometry.h"
#include "geometry_private.h"
#include "colour/colour.h"
#include "kernel/owners.h"

#include <emmintrin.h>
#include <string.h>

using namespace vorn;

namespace {

// Paints or clears a bitmap through PaintBitmap, where a null colour means zero bytes. One
// prepared line goes out by CopyLine when plain memory holds lines of whole bytes, and by
// PutRowSpans otherwise. The status callback is asked before the first line and again as work
// advances; a result other than VS_OK is returned.
void CopyLine(uint8_t* d, const uint8_t* s, uint32_t n) {
    uint32_t i = 0;
    // Unaligned loads and stores, as neither pointer has to sit on a 16-byte boundary; of 37
    // bytes, two rounds take 32 and the loop below the last 5.
    for (; i + 16 <= n; i += 16) _mm_storeu_si128((__m128i*)(d + i), _mm_loadu_si128((const __m128i*)(s + i)));
    for (; i < n; ++i) d[i] = s[i];
}

}  // namespace

extern "C" {

int32_t VORN_API FillBitmapWithColor(BitmapRecord* bitmap, KernelColor colour) { return PaintBitmap(bitmap, &colour); }

int32_t VORN_API ClearBitmapData(BitmapRecord* bitmap) { return PaintBitmap(bitmap, nullptr); }

}  // extern "C"

int32_t PaintBitmap(BitmapRecord* bitmap, const KernelColor* colour) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (colour && (bitmap->flags & BF_SIGNED)) return VS_SIGNED_SAMPLES;
    const uint32_t n = bitmap->bytesPerLine;
    HeapBlock line(n + 8);
    HeapBlock spans(2 * sizeof(uint32_t));
    if (!line || !spans) return VS_NO_MEMORY;
    uint32_t* span = reinterpret_cast<uint32_t*>(spans.get());
    span[0] = 0;
    span[1] = bitmap->width > 0 ? (uint32_t)bitmap->width : 0;
    BitmapAccess access(bitmap);
    if (colour)
        FillLineWithColor(bitmap, *colour, line.get(), bitmap->width > 0 ? (uint32_t)bitmap->width : 0);
    else
        memset(line.get(), 0, n + 8);
    // Disk bitmaps report line by line, the others once at the end.
    void* user = nullptr;
    const StatusCallback cb = GetStatusCallback(&user);
    const uint32_t lines = bitmap->height > 0 ? (uint32_t)bitmap->height : 0;
    const bool perLine = (bitmap->flags & BF_DISK) && lines;
    const uint32_t denominator = perLine ? lines : 1;
    // The remainder is carried so that the reports end on exactly 100: 30 lines give step 3 and
    // rest 10, so every third line adds one percent more, 90 + 10.
    const uint32_t step = 100 / denominator, rest = 100 % denominator;
    uint32_t percent = 0, carry = 0;
    auto advance = [&]() -> int32_t {
        percent += step;
        carry += rest;
        bool call = step != 0;
        if (carry >= denominator) {
            carry -= denominator;
            ++percent;
            call = true;
        }
        return (cb && call) ? cb((int32_t)percent, user) : VS_OK;
    };
    int32_t result = cb ? cb(0, user) : VS_OK;
    if (result != VS_OK) return result;
    const uint64_t spanBits = (uint64_t)span[1] * (uint32_t)bitmap->bitsPerPixel;
    // Ten 24-bit pixels fill 30 bytes and go this way; ten 1-bit pixels end inside a byte, where a
    // byte copy would also overwrite the bits after the last pixel.
    if (InPlainMemory(bitmap) && bitmap->data && spanBits % 8 == 0) {
        // Lines of whole bytes in memory: vector stores, no library call a line.
        const uint32_t bytes = (uint32_t)(spanBits / 8);
        for (uint32_t y = 0; y < lines; ++y) CopyLine(bitmap->data + (size_t)y * n, line.bytes(), bytes);
        return advance();
    }
    for (uint32_t y = 0; y < lines; ++y) {
        result = PutRowSpans(bitmap, line.get(), (int32_t)y, 0, span, 2, 0);
        if (result != VS_OK) return result;
        // A stop here leaves the lines written so far painted.
        if (perLine && (result = advance()) != VS_OK) return result;
    }
    return perLine ? result : advance();
}
