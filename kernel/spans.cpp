// Span writes: the pixels of a colour line stored into given pixel spans of
// one stored line, every bit outside the spans left as it was. Plain memory
// and temporary-file storage.
#include "column.h"
#include "owners.h"
#include "kernel_internal.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

using vorn::HeapBlock;

// Bytes [first, last) of a line that destination pixels [x0, x1) touch, and
// whether the edge bytes also hold bits of pixels outside the range.
struct SpanBytes {
    uint32_t first, last;
    bool sharedFirst, sharedLast;
};

SpanBytes BytesOf(int32_t bits, uint32_t x0, uint32_t x1) {
    SpanBytes b{};
    if (bits == 12) {
        b.first = 3 * (x0 / 2) + (x0 & 1);
        b.last = 3 * (x1 / 2) + ((x1 & 1) ? 2 : 0);
        b.sharedFirst = (x0 & 1) != 0;
        b.sharedLast = (x1 & 1) != 0;
    } else if (bits < 8) {
        const uint64_t bit0 = (uint64_t)x0 * (uint32_t)bits, bit1 = (uint64_t)x1 * (uint32_t)bits;
        b.first = (uint32_t)(bit0 >> 3);
        b.last = (uint32_t)((bit1 + 7) >> 3);
        b.sharedFirst = (bit0 & 7) != 0;
        b.sharedLast = (bit1 & 7) != 0;
    } else {
        const uint32_t unit = (uint32_t)bits / 8;
        b.first = x0 * unit;
        b.last = x1 * unit;
    }
    return b;
}

// Depths whose keep flag preserves spare bits of every pixel.
bool KeepsSpareBits(const BitmapRecord* r, int32_t keep) {
    if (!keep) return false;
    const int32_t bits = r->bitsPerPixel;
    return (bits == 16 && r->colorOrder != CO_GRAY) || bits == 32 || bits == 64;
}

inline uint32_t GetBits(const uint8_t* p, uint64_t bit, uint32_t n) {
    const uint8_t* q = p + (bit >> 3);
    const uint32_t off = (uint32_t)(bit & 7);
    uint32_t w = (uint32_t)q[0] << 8;
    if (off + n > 8) w |= q[1];
    return (w >> (16 - off - n)) & ((1u << n) - 1);
}

inline void PutBits(uint8_t* p, uint64_t bit, uint32_t n, uint32_t v) {
    uint8_t* q = p + (bit >> 3);
    const uint32_t off = (uint32_t)(bit & 7), shift = 16 - off - n;
    const uint32_t mask = ((1u << n) - 1) << shift;
    uint32_t w = (uint32_t)q[0] << 8 | (off + n > 8 ? q[1] : 0u);
    w = (w & ~mask) | ((v << shift) & mask);
    q[0] = (uint8_t)(w >> 8);
    if (off + n > 8) q[1] = (uint8_t)w;
}

inline uint32_t Read12(const uint8_t* line, uint32_t i) { return vorn::Read12(line, i); }

// Stores 12-bit pixel x into `dst`, which holds the line from byte `origin`.
inline void Put12(uint8_t* dst, uint32_t origin, uint32_t x, uint32_t v) {
    if (x & 1) {
        uint8_t* q = dst + (3 * (x / 2) + 1 - origin);
        q[0] = (uint8_t)((q[0] & 0x0F) | ((v & 0x0F) << 4));
        q[1] = (uint8_t)(v >> 4);
    } else {
        uint8_t* q = dst + (3 * (x / 2) - origin);
        q[0] = (uint8_t)v;
        q[1] = (uint8_t)((q[1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

// Merges colour pixels [p, p + n) into destination pixels from xOffset + p
// on; `dst` holds the stored line from byte `origin` (the span's first byte).
void MergeSpan(const BitmapRecord* r, uint8_t* dst, uint32_t origin, const uint8_t* colour, uint32_t xOffset,
               uint32_t p, uint32_t n, bool keep) {
    const int32_t bits = r->bitsPerPixel;
    const uint32_t x = xOffset + p;
    if (bits < 8) {
        const uint32_t b = (uint32_t)bits;
        const uint64_t dBit = (uint64_t)x * b - (uint64_t)origin * 8, sBit = (uint64_t)p * b, count = (uint64_t)n * b;
        if ((dBit & 7) != (sBit & 7)) {
            // The colour line's bits sit elsewhere in their bytes: pixel by pixel.
            for (uint32_t i = 0; i < n; ++i) PutBits(dst, dBit + (uint64_t)i * b, b, GetBits(colour, sBit + i * b, b));
            return;
        }
        uint8_t* d = dst + (dBit >> 3);
        const uint8_t* s = colour + (sBit >> 3);
        const uint32_t head = (uint32_t)(dBit & 7);
        const uint64_t end = head + count;  // bits from the first byte's start
        const uint32_t bytes = (uint32_t)((end + 7) >> 3);
        const uint8_t firstMask = (uint8_t)(0xFFu >> head);
        const uint8_t lastMask = (end & 7) ? (uint8_t)(0xFFu << (8 - (end & 7))) : (uint8_t)0xFF;
        if (bytes == 1) {
            const uint8_t m = firstMask & lastMask;
            d[0] = (uint8_t)((d[0] & ~m) | (s[0] & m));
            return;
        }
        d[0] = (uint8_t)((d[0] & ~firstMask) | (s[0] & firstMask));
        if (bytes > 2) memcpy(d + 1, s + 1, bytes - 2);
        d[bytes - 1] = (uint8_t)((d[bytes - 1] & ~lastMask) | (s[bytes - 1] & lastMask));
        return;
    }
    if (bits == 12) {
        uint32_t i = 0;
        if ((x & 1) == 0 && (p & 1) == 0) {
            // Same pair alignment: whole pairs move as three bytes.
            const uint32_t pairs = n / 2;
            memcpy(dst + (3 * (x / 2) - origin), colour + 3 * (p / 2), (size_t)pairs * 3);
            i = pairs * 2;
        }
        for (; i < n; ++i) Put12(dst, origin, x + i, Read12(colour, p + i));
        return;
    }
    const uint32_t unit = (uint32_t)bits / 8;
    uint8_t* d = dst + ((size_t)x * unit - origin);
    const uint8_t* s = colour + (size_t)p * unit;
    if (!keep) {
        memcpy(d, s, (size_t)n * unit);
        return;
    }
    if (bits == 16) {
        for (uint32_t i = 0; i < n; ++i, d += 2, s += 2) {
            d[0] = s[0];
            d[1] = (uint8_t)((d[1] & 0x80) | (s[1] & 0x7F));
        }
        return;
    }
    const uint32_t used = bits == 32 ? 3 : 6;
    for (uint32_t i = 0; i < n; ++i, d += unit, s += unit) memcpy(d, s, used);
}

// The spans clipped to the line: pairs whose pixels lie on it.
template <typename F>
void ForEachSpan(const BitmapRecord* r, const uint32_t* spans, uint32_t words, uint32_t xOffset, F f) {
    const uint32_t width = r->width > 0 ? (uint32_t)r->width : 0;
    if (xOffset >= width) return;
    const uint32_t room = width - xOffset;
    for (uint32_t k = 0; k + 1 < words; k += 2) {
        uint32_t start = spans[k], end = spans[k + 1];
        if (end > room) end = room;
        if (start < end) f(start, end);
    }
}

}  // namespace

extern "C" {

int32_t VORN_API WriteSpansToFile(BitmapRecord* r, const void* colourLine, const uint32_t* spans, uint32_t words,
                                  int32_t keep, int32_t file, uint32_t xOffset, uint32_t lineOffset) {
    if (!r || !colourLine || !spans) return VS_INVALID_PARAM;
    const int32_t bits = r->bitsPerPixel;
    if (!ValidDepth(bits)) return VS_OK;  // nothing to write at other depths
    const bool spare = KeepsSpareBits(r, keep);
    uint32_t widest = 1;
    ForEachSpan(r, spans, words, xOffset, [&](uint32_t s, uint32_t e) {
        const SpanBytes b = BytesOf(bits, xOffset + s, xOffset + e);
        if (b.last - b.first > widest) widest = b.last - b.first;
    });
    HeapBlock work(widest);
    if (!work) return VS_NO_MEMORY;
    const uint8_t* colour = static_cast<const uint8_t*>(colourLine);
    int32_t result = VS_OK;
    auto at = [&](uint32_t byte) {
        const uint32_t want = lineOffset + byte;
        return DefaultFileSeek(file, (int32_t)want, 0, nullptr) == want;
    };
    auto readInto = [&](uint8_t* dst, uint32_t byte, uint32_t n) -> int32_t {
        if (!at(byte)) return VS_SEEK_ERROR;
        return DefaultFileRead(file, dst, n, nullptr) == (int32_t)n ? VS_OK : VS_READ_ERROR;
    };
    ForEachSpan(r, spans, words, xOffset, [&](uint32_t s, uint32_t e) {
        if (result != VS_OK) return;
        const SpanBytes b = BytesOf(bits, xOffset + s, xOffset + e);
        const uint32_t n = b.last - b.first;
        uint8_t* w = work.bytes();
        memset(w, 0, n);
        // The old bytes that keep bits of their own: the whole span when
        // every pixel keeps spare bits, else the shared edge bytes.
        if (spare) {
            result = readInto(w, b.first, n);
        } else {
            if (b.sharedFirst) result = readInto(w, b.first, 1);
            if (result == VS_OK && b.sharedLast && (n > 1 || !b.sharedFirst))
                result = readInto(w + n - 1, b.last - 1, 1);
        }
        if (result != VS_OK) return;
        MergeSpan(r, w, b.first, colour, xOffset, s, e - s, spare);
        if (!at(b.first)) {
            result = VS_SEEK_ERROR;
            return;
        }
        if (DefaultFileWrite(file, w, n, nullptr) != (int32_t)n) result = VS_WRITE_ERROR;
    });
    return result;
}

int32_t VORN_API PutRowSpans(BitmapRecord* r, const void* colourLine, int32_t line, uint32_t xOffset,
                             const uint32_t* spans, uint32_t words, int32_t keep) {
    if (!r || !colourLine || !spans) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (line < 0 || line >= r->height) return VS_INVALID_PARAM;
    if (r->flags & BF_RUNLENGTH) return WriteRunLengthSpans(r, colourLine, line, xOffset, spans, words);
    uint8_t* base = nullptr;
    if (r->flags & BF_STRIPS) {
        base = GetStripPixelAddress(r, line, 0, 0);
        if (!base) return VS_NO_MEMORY;
    } else if (r->flags & BF_TILES) {
        int32_t file = VORN_FILE_NONE;
        uint32_t offset = 0;
        LocateTiledLine(r, line, &base, &file, &offset);
        if (!base) return WriteSpansToFile(r, colourLine, spans, words, keep, file, xOffset, offset);
    } else {
        const uint32_t offset = GetLineOffset(r, line);
        if ((uint64_t)offset + r->bytesPerLine > r->dataSize) return VS_INVALID_PARAM;
        if (!(r->flags & BF_MEMORY)) {
            // Without a temporary file there is nothing to position on.
            if (!(r->flags & BF_DISK)) return VS_SEEK_ERROR;
            DiskDrop((int32_t)r->storageHandle);  // the spans go to the file itself
            return WriteSpansToFile(r, colourLine, spans, words, keep, (int32_t)r->storageHandle, xOffset, offset);
        }
        if (!r->data) return VS_INVALID_BITMAP;
        base = r->data + offset;
    }
    const int32_t bits = r->bitsPerPixel;
    if (!ValidDepth(bits)) return VS_OK;
    const uint8_t* colour = static_cast<const uint8_t*>(colourLine);
    const bool spare = KeepsSpareBits(r, keep);
    ForEachSpan(r, spans, words, xOffset, [&](uint32_t s, uint32_t e) {
        const SpanBytes b = BytesOf(bits, xOffset + s, xOffset + e);
        MergeSpan(r, base + b.first, b.first, colour, xOffset, s, e - s, spare);
    });
    return VS_OK;
}

}  // extern "C"
