// Line access: whole lines, parts of lines, run-length exchange lines and
// single pixels, for plain storage in memory and in temporary files (those
// through the file windows of disk_cache.cpp).
#include "kernel.h"
#include "kernel_internal.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

// Bytes of plain storage that lines may address.
uint64_t LineLimit(const BitmapRecord* r) {
    const uint64_t lines = static_cast<uint64_t>(r->bytesPerLine) * static_cast<uint32_t>(r->height);
    return lines < r->dataSize ? lines : r->dataSize;
}

bool InsideLimit(const BitmapRecord* r, uint32_t offset, uint32_t count) {
    return static_cast<uint64_t>(offset) + count <= LineLimit(r);
}

// Whether a request from `firstPixel` of `line` stays inside the lines.
bool InsideLines(const BitmapRecord* r, int32_t line, uint32_t firstPixel, uint32_t count) {
    const uint64_t start = static_cast<uint64_t>(line) * r->bytesPerLine + PixelsToBytes(r->bitsPerPixel, firstPixel);
    return start + count <= static_cast<uint64_t>(r->bytesPerLine) * static_cast<uint32_t>(r->height);
}

int32_t LineTransfer(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count, bool write,
                     bool column) {
    if (!r || !buffer) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (line < 0 || line >= r->height) return VS_INVALID_PARAM;
    if (column && (r->width <= 0 || firstPixel >= static_cast<uint32_t>(r->width))) return VS_INVALID_PARAM;
    if (r->flags & BF_RUNLENGTH) {
        if (!InsideLines(r, line, column ? firstPixel : 0, count)) return VS_INVALID_PARAM;
        return write ? WriteRunLengthLine(r, buffer, line, column ? firstPixel : 0, count)
                     : ReadRunLengthLine(r, buffer, line, column ? firstPixel : 0, count);
    }
    if (r->flags & BF_STRIPS) {
        if (!InsideLines(r, line, column ? firstPixel : 0, count)) return VS_INVALID_PARAM;
        return write ? WriteStripLines(r, buffer, line, column ? firstPixel : 0, count)
                     : ReadStripLines(r, buffer, line, column ? firstPixel : 0, count);
    }
    if (r->flags & BF_TILES) {
        return write ? WriteTiledLine(r, buffer, line, column ? firstPixel : 0, count)
                     : ReadTiledLine(r, buffer, line, column ? firstPixel : 0, count);
    }
    const uint32_t offset = column ? GetPixelOffset(r, line, firstPixel) : GetLineOffset(r, line);
    return write ? WritePlainLine(r, buffer, offset, count) : ReadPlainLine(r, buffer, offset, count);
}

uint32_t ExchangeLineBytes(const uint8_t* line) {
    uint32_t runs;
    memcpy(&runs, line, 4);
    return 4 + 2 * runs;
}

// A line buffer: the caller's, or one of our own for the call.
struct WorkLine {
    WorkLine(uint8_t* given, uint32_t bytes)
        : own(given ? nullptr : static_cast<uint8_t*>(KernelAlloc(bytes))), line(given ? given : own) {}
    ~WorkLine() { KernelFree(own); }
    WorkLine(const WorkLine&) = delete;
    WorkLine& operator=(const WorkLine&) = delete;
    uint8_t* own;
    uint8_t* line;
};

int32_t CheckOneBit(BitmapRecord* r) {
    if (r->bitsPerPixel != 1) return VS_INVALID_BPP;
    return VS_OK;
}

}  // namespace

extern "C" {

uint32_t VORN_API PixelsToBytes(int32_t bits, uint32_t pixels) {
    const uint64_t p = pixels;
    uint64_t bytes;
    switch (bits) {
        case 1: bytes = p / 8; break;
        case 2: bytes = p / 4; break;
        case 3: bytes = 3 * p / 8; break;
        case 4: bytes = p / 2; break;
        case 5: bytes = 5 * p / 8; break;
        case 6: bytes = 3 * p / 4; break;
        case 7: bytes = 7 * p / 8; break;
        case 12: bytes = p + p / 2; break;
        case 16: bytes = 2 * p; break;
        case 24: bytes = 3 * p; break;
        case 32: bytes = 4 * p; break;
        case 48: bytes = 6 * p; break;
        case 64: bytes = 8 * p; break;
        default: bytes = p; break;
    }
    return static_cast<uint32_t>(bytes);
}

uint32_t VORN_API GetLineOffset(BitmapRecord* r, int32_t line) {
    const uint32_t cached = r->lineCacheLine;
    uint32_t offset;
    if (static_cast<uint32_t>(line) == cached) return r->lineCacheOffset;
    if (static_cast<uint32_t>(line) == cached + 1)
        offset = r->lineCacheOffset + r->bytesPerLine;
    else if (static_cast<uint32_t>(line) + 1 == cached)
        offset = r->lineCacheOffset - r->bytesPerLine;
    else
        offset = static_cast<uint32_t>(line) * r->bytesPerLine;
    r->lineCacheLine = static_cast<uint32_t>(line);
    r->lineCacheOffset = offset;
    return offset;
}

uint32_t VORN_API GetPixelOffset(BitmapRecord* r, int32_t line, uint32_t pixel) {
    return GetLineOffset(r, line) + PixelsToBytes(r->bitsPerPixel, pixel);
}

int32_t VORN_API ReadPlainLine(BitmapRecord* r, void* buffer, uint32_t offset, uint32_t count) {
    if (!r || !buffer) return VS_INVALID_PARAM;
    if (!InsideLimit(r, offset, count)) return VS_INVALID_PARAM;
    if (r->flags & BF_MEMORY) {
        if (!r->data) return VS_INVALID_BITMAP;
        memcpy(buffer, r->data + offset, count);
        return static_cast<int32_t>(count);
    }
    if (r->flags & BF_DISK) return DiskRead(static_cast<int32_t>(r->storageHandle), offset, buffer, count);
    return VS_NO_MEMORY;
}

int32_t VORN_API WritePlainLine(BitmapRecord* r, const void* buffer, uint32_t offset, uint32_t count) {
    if (!r || !buffer) return VS_INVALID_PARAM;
    if (!InsideLimit(r, offset, count)) return VS_INVALID_PARAM;
    if (r->flags & BF_MEMORY) {
        if (!r->data) return VS_INVALID_BITMAP;
        memcpy(r->data + offset, buffer, count);
        return static_cast<int32_t>(count);
    }
    if (r->flags & BF_DISK) {
        if (count == 0) return 0;  // a write of 0 bytes would end the file
        return DiskWrite(static_cast<int32_t>(r->storageHandle), offset, buffer, count);
    }
    return VS_NO_MEMORY;
}

int32_t VORN_API GetBitmapRow(BitmapRecord* r, void* buffer, int32_t line, uint32_t count) {
    return LineTransfer(r, buffer, line, 0, count, false, false);
}

int32_t VORN_API PutBitmapRow(BitmapRecord* r, const void* buffer, int32_t line, uint32_t count) {
    return LineTransfer(r, const_cast<void*>(buffer), line, 0, count, true, false);
}

int32_t VORN_API GetBitmapRowCol(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count) {
    return LineTransfer(r, buffer, line, firstPixel, count, false, true);
}

int32_t VORN_API PutBitmapRowCol(BitmapRecord* r, const void* buffer, int32_t line, uint32_t firstPixel,
                                 uint32_t count) {
    return LineTransfer(r, const_cast<void*>(buffer), line, firstPixel, count, true, true);
}

int32_t VORN_API GetPixelBytes(BitmapRecord* r, uint8_t* out, int32_t line, int32_t column) {
    if (!r || !out) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (line < 0 || line >= r->height || column < 0 || column >= r->width) return VS_INVALID_PARAM;
    const int32_t bits = r->bitsPerPixel;
    uint32_t n;
    switch (bits) {
        case 3:
        case 5:
        case 6:
        case 7: n = ((static_cast<uint64_t>(column) * bits) % 8 + bits > 8) ? 2 : 1; break;
        case 12:
        case 16: n = 2; break;
        case 24: n = 3; break;
        case 32: n = 4; break;
        case 48: n = 6; break;
        case 64: n = 8; break;
        default: n = 1; break;
    }
    if (r->flags & BF_RUNLENGTH) {
        ReadRunLengthPixelByte(r, line, column, out);
        return VS_OK;
    }
    if (r->flags & BF_STRIPS) {
        const uint8_t* at = GetStripPixelAddress(r, line, static_cast<uint32_t>(column), 1);
        if (!at) return VS_NO_MEMORY;
        memcpy(out, at, n);
        return VS_OK;
    }
    if (r->flags & BF_TILES) return ReadTiledBytes(r, line, PixelsToBytes(bits, static_cast<uint32_t>(column)), out, n);
    const uint32_t offset = GetPixelOffset(r, line, static_cast<uint32_t>(column));
    const uint64_t limit = LineLimit(r);
    if (offset >= limit) return VS_INVALID_PARAM;
    if (offset + n > limit) n = static_cast<uint32_t>(limit - offset);
    if (r->flags & BF_MEMORY) {
        if (!r->data) return VS_NO_MEMORY;
        memcpy(out, r->data + offset, n);
        return VS_OK;
    }
    if (r->flags & BF_DISK) {
        const int32_t got = DiskRead(static_cast<int32_t>(r->storageHandle), offset, out, n);
        // A pixel read short (a file shorter than its lines) is a failed read.
        if (got != static_cast<int32_t>(n)) return got < 0 ? got : VS_READ_ERROR;
        return VS_OK;
    }
    return VS_NO_MEMORY;
}

int32_t VORN_API GetBitmapRowsCompressed(BitmapRecord* r, uint8_t* workLine, void* output, int32_t firstLine,
                                         uint32_t lineCount) {
    if (!r || !output) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (lineCount == 0) return VS_OK;
    if (firstLine < 0 || firstLine > r->height) return VS_INVALID_PARAM;
    const uint32_t left = static_cast<uint32_t>(r->height - firstLine);
    if (lineCount > left) lineCount = left;
    if (lineCount == 0) return VS_OK;
    int32_t rc = CheckOneBit(r);
    if (rc != VS_OK) return rc;
    if (r->flags & BF_RUNLENGTH) return CopyRunLengthLinesOut(r, output, firstLine, lineCount);
    WorkLine work(workLine, r->bytesPerLine);
    if (!work.line) return VS_NO_MEMORY;
    auto* out = static_cast<uint8_t*>(output);
    for (uint32_t i = 0; i < lineCount; ++i) {
        const int32_t got = GetBitmapRowCol(r, work.line, firstLine + static_cast<int32_t>(i), 0, r->bytesPerLine);
        if (got != static_cast<int32_t>(r->bytesPerLine)) return got < 0 ? got : VS_WRITE_ERROR;
        out += EncodeRunsFromBits(work.line, 0, static_cast<uint32_t>(r->width), out);
    }
    return VS_OK;
}

int32_t VORN_API PutBitmapRowsCompressed(BitmapRecord* r, uint8_t* workLine, const void* lines, int32_t firstLine,
                                         uint32_t lineCount) {
    if (!r || !lines) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (lineCount == 0) return VS_OK;
    if (firstLine < 0 || firstLine > r->height) return VS_INVALID_PARAM;
    const uint32_t left = static_cast<uint32_t>(r->height - firstLine);
    if (lineCount > left) lineCount = left;
    if (lineCount == 0) return VS_OK;
    int32_t rc = CheckOneBit(r);
    if (rc != VS_OK) return rc;
    if (r->flags & BF_RUNLENGTH) return CopyRunLengthLinesIn(r, lines, firstLine, lineCount);
    WorkLine work(workLine, r->bytesPerLine);
    if (!work.line) return VS_NO_MEMORY;
    auto* in = static_cast<const uint8_t*>(lines);
    for (uint32_t i = 0; i < lineCount; ++i) {
        memset(work.line, 0, r->bytesPerLine);
        ExpandRunsIntoBits(in, work.line, 0, static_cast<uint32_t>(r->width));
        in += ExchangeLineBytes(in);
        const int32_t put = PutBitmapRowCol(r, work.line, firstLine + static_cast<int32_t>(i), 0, r->bytesPerLine);
        if (put != static_cast<int32_t>(r->bytesPerLine)) return put > 0 ? VS_WRITE_ERROR : put;
    }
    return VS_OK;
}

int32_t VORN_API GetCompressedRow(BitmapRecord* r, uint8_t* workLine, void* output, int32_t line, uint32_t firstPixel,
                                  uint32_t pixelCount) {
    if (!r || !output) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (line < 0 || line >= r->height || r->width <= 0 || firstPixel >= static_cast<uint32_t>(r->width))
        return VS_INVALID_PARAM;
    int32_t rc = CheckOneBit(r);
    if (rc != VS_OK) return rc;
    const uint32_t width = static_cast<uint32_t>(r->width);
    // The range must lie inside the bitmap; past a line's end it goes on at
    // pixel 0 of the next line, each line an exchange line of its own.
    if (static_cast<uint64_t>(line) * width + firstPixel + pixelCount > static_cast<uint64_t>(r->height) * width)
        return VS_INVALID_PARAM;
    if (r->flags & BF_RUNLENGTH) return ReadRunLengthRangeAsRuns(r, output, line, firstPixel, pixelCount);
    WorkLine work(workLine, r->bytesPerLine);
    if (!work.line) return VS_NO_MEMORY;
    auto* out = static_cast<uint8_t*>(output);
    uint32_t left = pixelCount, pixel = firstPixel;
    for (int32_t y = line; left; ++y, pixel = 0) {
        const uint32_t n = left < width - pixel ? left : width - pixel;
        const uint32_t bytes = ((pixel & 7) + n + 7) / 8;
        const int32_t got = GetBitmapRowCol(r, work.line, y, pixel, bytes);
        // A short line is -5 on every exchange call, read or write.
        if (got != static_cast<int32_t>(bytes)) return got < 0 ? got : VS_WRITE_ERROR;
        out += EncodeRunsFromBits(work.line, pixel & 7, n, out);
        left -= n;
    }
    return static_cast<int32_t>(pixelCount);
}

int32_t VORN_API PutCompressedRow(BitmapRecord* r, uint8_t* workLine, const void* runs, int32_t line,
                                  uint32_t firstPixel, uint32_t pixelCount) {
    if (!r || !runs) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (line < 0 || line >= r->height || r->width <= 0 || firstPixel >= static_cast<uint32_t>(r->width) ||
        static_cast<uint64_t>(firstPixel) + pixelCount > static_cast<uint32_t>(r->width))
        return VS_INVALID_PARAM;
    int32_t rc = CheckOneBit(r);
    if (rc != VS_OK) return rc;
    if (pixelCount == 0) return 0;
    if (r->flags & BF_RUNLENGTH) return WriteRunLengthRangeFromRuns(r, runs, line, firstPixel, pixelCount);
    WorkLine work(workLine, r->bytesPerLine);
    if (!work.line) return VS_NO_MEMORY;
    // Read, merge and write back the bytes of the range, so that pixels
    // sharing its first and last byte keep their values.
    const uint32_t bytes = ((firstPixel & 7) + pixelCount + 7) / 8;
    int32_t moved = GetBitmapRowCol(r, work.line, line, firstPixel, bytes);
    if (moved != static_cast<int32_t>(bytes)) return moved < 0 ? moved : VS_WRITE_ERROR;
    ExpandRunsIntoBits(runs, work.line, firstPixel & 7, pixelCount);
    moved = PutBitmapRowCol(r, work.line, line, firstPixel, bytes);
    if (moved != static_cast<int32_t>(bytes)) return moved < 0 ? moved : VS_WRITE_ERROR;
    return static_cast<int32_t>(pixelCount);
}

}  // extern "C"
