// Row decoders of DIB pixel data: run-length (RLE8, RLE4) and YUV layouts.
#include "dib.h"
#include "kernel_internal.h"

#include <string.h>

namespace {

inline uint8_t Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : (uint8_t)v); }

// Full-range (JFIF) chroma offsets, computed once per chroma pair.
struct FullRangeOffsets {
    int32_t b, g, r;
    FullRangeOffsets(uint8_t u, uint8_t v) {
        int32_t up = (int32_t)u - 128, vp = (int32_t)v - 128;
        // Offsets are rounded to whole units here, so each pixel costs one addition per channel.
        // For u = 228, b = (177200 + 500) / 1000 = 177; a luma of 200 then gives 377, which Put
        // clamps to 255.
        b = (1772 * up + 500) / 1000;
        g = (-344 * up - 714 * vp + 500) / 1000;
        r = (1402 * vp + 500) / 1000;
    }
    inline void Put(uint8_t y, uint8_t* out) const {
        out[0] = Clamp255(y + b);
        out[1] = Clamp255(y + g);
        out[2] = Clamp255(y + r);
    }
};

// Video-range (BT.601, luma 16..235) chroma terms, computed once per chroma pair.
struct VideoRangeTerms {
    // Kept in thousandths: Put adds the scaled luma first and divides once, so the fraction is cut
    // after the sum.
    int32_t b, g, r;
    VideoRangeTerms(uint8_t u, uint8_t v) {
        int32_t up = (int32_t)u - 128, vp = (int32_t)v - 128;
        b = 2018 * up;
        g = -391 * up - 813 * vp;
        r = 1596 * vp;
    }
    inline void Put(uint8_t y, uint8_t* out) const {
        // Luma 16 maps to 0; with neutral chroma 235 gives 1164 * 219 = 254916, stored as 254.
        // Luma outside 16..235 is accepted and ends in the clamp.
        int32_t yy = 1164 * ((int32_t)y - 16);
        out[0] = Clamp255((yy + b) / 1000);
        out[1] = Clamp255((yy + g) / 1000);
        out[2] = Clamp255((yy + r) / 1000);
    }
};

}  // namespace

extern "C" {

uint8_t VORN_API NextRLEByte(RLEDecodeState* s) {
    // Past the end the result is 0 and neither readPos nor currentByte changes, so an escape cut
    // off by the end of data reads as zeros.
    if (s->readPos >= s->dataEnd) return 0;
    s->currentByte = *s->readPos++;
    return s->currentByte;
}

}  // extern "C"

// Common escape walk of both run-length depths.
template <bool Four>
static uint32_t DecodeRLERow(uint8_t* row, uint32_t rowSize, RLEDecodeState* s) {
    // Pixels the data steps over keep index 0, so the row must be cleared before anything is
    // placed.
    memset(row, 0, rowSize);
    if (s->ended) return rowSize;
    if (s->rowsToSkip > 0) {
        s->rowsToSkip--;
        return rowSize;
    }
    // Counted from the row's bytes, padding included, not from the bitmap's width.
    const uint32_t limit = Four ? rowSize * 2 : rowSize;  // pixels the row holds
    auto put = [&](uint32_t x, uint8_t v) {
        if (x >= limit) return;
        if (Four) {
            // The first pixel of a byte is the high half; the other half is kept because a run may
            // start or end in mid-byte.
            uint8_t& b = row[x >> 1];
            if (x & 1)
                b = (uint8_t)((b & 0xF0) | (v & 0x0F));
            else
                b = (uint8_t)((b & 0x0F) | (v << 4));
        } else {
            row[x] = v;
        }
    };
    uint32_t x = s->startColumn;
    // Used up by this row, so a row that follows a plain end of line starts at column 0.
    s->startColumn = 0;
    for (;;) {
        // Pixels already placed in this row are kept; what follows them stays 0.
        if (s->readPos >= s->dataEnd) {
            // Data ended early: this and every later row stay empty.
            s->ended = 1;
            return rowSize;
        }
        uint8_t n = NextRLEByte(s);
        uint8_t v = NextRLEByte(s);
        if (n > 0) {
            if (!Four) {
                if (x < limit) memset(row + x, v, n < limit - x ? n : limit - x);
                // x advances by the full run even where pixels were cut at the row's end, so a
                // later delta counts from the position the data means.
                x += n;
                continue;
            }
            for (uint32_t i = 0; i < n; ++i, ++x) {
                if (x >= limit) {
                    x += n - i;
                    break;
                }
                // The two halves of v alternate by position in the run, not by column: n = 5 with
                // v = 0x12 gives 1, 2, 1, 2, 1 even from an odd column.
                put(x, (uint8_t)((i & 1) ? (v & 0x0F) : (v >> 4)));
            }
            continue;
        }
        if (v == 0) return rowSize;  // end of line
        if (v == 1) {                // end of bitmap
            s->ended = 1;
            return rowSize;
        }
        if (v == 2) {  // delta
            uint8_t dx = NextRLEByte(s);
            uint8_t dy = NextRLEByte(s);
            // A purely horizontal delta stays in this row, so decoding goes on here.
            if (dy == 0) {
                x += dx;
                continue;
            }
            // With x = 5, dx = 3, dy = 3 this row ends, the next two calls return empty rows and
            // the third resumes at column 8.
            s->rowsToSkip = dy - 1u;
            s->startColumn = x + dx;
            return rowSize;
        }
        // Absolute run of v pixels, padded to an even offset from the data start.
        uint32_t count = v;
        if (Four) {
            // An odd count leaves the last low half unused: 5 pixels take 3 bytes.
            uint32_t bytes = (count + 1) / 2;
            for (uint32_t i = 0; i < bytes; ++i) {
                uint8_t b = NextRLEByte(s);
                if (2 * i < count) put(x + 2 * i, (uint8_t)(b >> 4));
                if (2 * i + 1 < count) put(x + 2 * i + 1, (uint8_t)(b & 0x0F));
            }
        } else {
            // Bytes past the data end read as 0; pixels past the row are dropped.
            uint32_t avail = (uint32_t)(s->dataEnd - s->readPos);
            uint32_t take = count < avail ? count : avail;
            uint32_t fit = x < limit ? (limit - x < take ? limit - x : take) : 0;
            memcpy(row + x, s->readPos, fit);
            // The source moves past the dropped pixels too, or the next escape would be read from
            // pixel data. With x = 6, limit = 8 and count = 5, two pixels are stored and five
            // bytes consumed.
            s->readPos += take;
            if (take) s->currentByte = s->readPos[-1];
        }
        x += count;
        if ((s->readPos - s->dataStart) & 1) {
            if (s->readPos < s->dataEnd) s->readPos++;
        }
    }
}

extern "C" {

uint32_t VORN_API DecodeRLE8Row(uint8_t* row, uint32_t rowSize, RLEDecodeState* state) {
    return DecodeRLERow<false>(row, rowSize, state);
}

uint32_t VORN_API DecodeRLE4Row(uint8_t* row, uint32_t rowSize, RLEDecodeState* state) {
    return DecodeRLERow<true>(row, rowSize, state);
}

int32_t VORN_API DecodeRLEDIB(BitmapRecord* bitmap, const void* data, uint8_t* workRow, uint32_t imageSize) {
    // Passing false writes blank rows as well, so the bitmap's storage need not be cleared
    // beforehand.
    return DecodeRunLengthRows(bitmap, data, workRow, imageSize, false);
}

void VORN_API YCbCrVideoToBGR(uint8_t y, uint8_t u, uint8_t v, uint8_t* out) { VideoRangeTerms(u, v).Put(y, out); }

void VORN_API YUV410PlanarRow(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out,
                              uint32_t width) {
    // A partial last group still reads its chroma sample, so both chroma rows need (width + 3) / 4
    // entries.
    for (uint32_t x = 0; x < width; x += 4) {
        VideoRangeTerms t(uRow[x / 4], vRow[x / 4]);
        for (uint32_t k = 0; k < 4 && x + k < width; ++k) t.Put(yRow[x + k], out + 3 * (x + k));
    }
}

void VORN_API YUV420PlanarRow(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out,
                              uint32_t width) {
    for (uint32_t x = 0; x < width; x += 2) {
        VideoRangeTerms t(uRow[x / 2], vRow[x / 2]);
        t.Put(yRow[x], out + 3 * x);
        if (x + 1 < width) t.Put(yRow[x + 1], out + 3 * (x + 1));
    }
}

// Same sampling as YUV420PlanarRow, but with the full-range conversion, so the two are not
// interchangeable.
void VORN_API YV12Row(const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; x += 2) {
        FullRangeOffsets o(uRow[x / 2], vRow[x / 2]);
        o.Put(yRow[x], out + 3 * x);
        if (x + 1 < width) o.Put(yRow[x + 1], out + 3 * (x + 1));
    }
}

void VORN_API YUY2Row(const uint8_t* row, uint8_t* out, uint32_t width) {
    // Four bytes, Y U Y V, hold two pixels. An odd width still reads the last group's V, so width
    // 5 needs 12 bytes.
    for (uint32_t x = 0; x < width; x += 2, row += 4) {
        FullRangeOffsets o(row[1], row[3]);
        o.Put(row[0], out + 3 * x);
        if (x + 1 < width) o.Put(row[2], out + 3 * (x + 1));
    }
}

// y0, y1, u and v are byte positions within each 4-byte group; U Y V Y order, for example, is y0 =
// 1, y1 = 3, u = 0, v = 2.
void VORN_API PackedYUV422Row(const uint8_t* row, uint8_t* out, uint32_t width, uint32_t y0, uint32_t y1, uint32_t u,
                              uint32_t v) {
    for (uint32_t x = 0; x < width; x += 2, row += 4) {
        VideoRangeTerms t(row[u], row[v]);
        t.Put(row[y0], out + 3 * x);
        if (x + 1 < width) t.Put(row[y1], out + 3 * (x + 1));
    }
}

void VORN_API Y41PRow(const uint8_t* row, uint8_t* out, uint32_t width) {
    // Byte positions of the eight lumas in a 12-byte group. Pixel 5 takes luma from byte 9 and
    // chroma from bytes 4 and 6.
    static const uint8_t kY[8] = {1, 3, 5, 7, 8, 9, 10, 11};
    for (uint32_t x = 0; x < width; x += 8, row += 12) {
        FullRangeOffsets lo(row[0], row[2]);
        FullRangeOffsets hi(row[4], row[6]);
        for (uint32_t k = 0; k < 8 && x + k < width; ++k) (k < 4 ? lo : hi).Put(row[kY[k]], out + 3 * (x + k));
    }
}

void VORN_API Y211Row(const uint8_t* row, uint8_t* out, uint32_t width) {
    for (uint32_t x = 0; x < width; x += 4, row += 4) {
        FullRangeOffsets o(row[1], row[3]);
        // Luma is halved horizontally as well: pixels 0 and 1 share byte 0, pixels 2 and 3 share
        // byte 2.
        for (uint32_t k = 0; k < 4 && x + k < width; ++k) o.Put(row[k < 2 ? 0 : 2], out + 3 * (x + k));
    }
}

}  // extern "C"

// clearedStorage is the caller's word that the bitmap already holds zeros, which lets blank rows
// go unwritten. workRow must hold bytesPerLine bytes.
int32_t DecodeRunLengthRows(BitmapRecord* bitmap, const void* data, uint8_t* workRow, uint32_t imageSize,
                            bool clearedStorage) {
    RLEDecodeState s;
    memset(&s, 0, sizeof s);
    s.dataStart = s.readPos = (const uint8_t*)data;
    s.dataEnd = s.dataStart + imageSize;
    const bool four = bitmap->bitsPerPixel == 4;
    for (int32_t line = 0; line < bitmap->height; ++line) {
        if (clearedStorage) {
            if (s.ended) break;  // the rest of the image stays cleared
            if (s.rowsToSkip) {  // so do the rows a delta steps over
                const uint32_t left = (uint32_t)(bitmap->height - line);
                line += (int32_t)(s.rowsToSkip < left ? s.rowsToSkip : left) - 1;
                // Cleared here because the row decoder would otherwise skip the same rows again;
                // startColumn stays for the row that resumes.
                s.rowsToSkip = 0;
                continue;
            }
        }
        if (four)
            DecodeRLE4Row(workRow, bitmap->bytesPerLine, &s);
        else
            DecodeRLE8Row(workRow, bitmap->bytesPerLine, &s);
        PutBitmapRow(bitmap, workRow, line, bitmap->bytesPerLine);
    }
    return VS_OK;
}
