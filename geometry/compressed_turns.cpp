// Turns of bitmaps kept compressed, done in their compressed form: the
// quarter turn of run-length lines on the runs, the half turn and the flip
// of run-length lines on the line table.
#include "geometry.h"
#include "geometry_private.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

RunLengthLineStore* RunStore(BitmapRecord* b) { return reinterpret_cast<RunLengthLineStore*>(b->data); }

// A quarter turn's source and destination: records of the turned size and
// depth, the destination of the kind `kind` when given. 1, -814, -789, -13.
int32_t CheckTurnPair(const BitmapRecord* source, const BitmapRecord* destination, uint32_t kind) {
    if (!source || !destination) return VS_NULL_POINTER;
    if (source->structSize != BITMAP_RECORD_SIZE || destination->structSize != BITMAP_RECORD_SIZE)
        return VS_BAD_STRUCT_SIZE;
    // The turn reads the source while it writes the destination's lines:
    // one storage cannot be both.
    if (destination == source || (source->data && destination->data == source->data)) return VS_INVALID_PARAM;
    if (destination->height != source->width || destination->width != source->height ||
        destination->bitsPerPixel != source->bitsPerPixel || (kind && !(source->flags & destination->flags & kind)))
        return VS_INVALID_PARAM;
    return VS_OK;
}

}  // namespace

int32_t FlipRunLengthLines(BitmapRecord* bitmap) {
    RunLengthLineStore* s = RunStore(bitmap);
    const int32_t h = bitmap->height;
    StatusProgress progress(0, 100, (uint32_t)h / 2);
    int32_t r = progress.Start();
    for (int32_t i = 0, j = h - 1; i < j && r == VS_OK; ++i, --j) {
        const RunLengthLine t = s->lines[i];
        s->lines[i] = s->lines[j];
        s->lines[j] = t;
        r = progress.Step();
    }
    if (r == VS_OK) r = progress.Finish();
    return r;
}

int32_t ReverseRunLengthLines(BitmapRecord* bitmap) {
    StatusProgress progress(0, 100, (uint32_t)bitmap->height);
    int32_t r = progress.Start();
    for (int32_t y = 0; y < bitmap->height && r == VS_OK; ++y) {
        if ((r = ReverseCompressedLine(bitmap, y)) != VS_OK) {
            // A line that cannot be mirrored: the lines before it go back.
            for (int32_t k = 0; k < y; ++k) ReverseCompressedLine(bitmap, k);
            break;
        }
        r = progress.Step();
    }
    return r;
}

int32_t HalfTurnRunLength(BitmapRecord* bitmap, int32_t start, int32_t end, bool undo) {
    RunLengthLineStore* s = RunStore(bitmap);
    const int32_t h = bitmap->height;
    StatusProgress progress(start, end, (uint32_t)(h + 1) / 2);
    int32_t r = progress.Start();
    int32_t done = 0;     // pairs turned
    bool failed = false;  // a line could not be mirrored (not a stop)
    // A pair: line i mirrored, the entries exchanged, the new line i mirrored.
    // Each mirror is whole or not at all, so a failure can be walked back.
    for (int32_t i = 0, j = h - 1; i <= j && r == VS_OK; ++i, --j) {
        if ((r = ReverseCompressedLine(bitmap, i)) != VS_OK) {
            failed = true;
            break;
        }
        if (i != j) {
            const RunLengthLine t = s->lines[i];
            s->lines[i] = s->lines[j];
            s->lines[j] = t;
            if ((r = ReverseCompressedLine(bitmap, i)) != VS_OK) {
                const RunLengthLine u = s->lines[i];
                s->lines[i] = s->lines[j];
                s->lines[j] = u;
                ReverseCompressedLine(bitmap, i);
                failed = true;
                break;
            }
        }
        ++done;
        r = progress.Step();
    }
    // A failure always puts the lines back; a stop only when asked.
    if (r != VS_OK && (undo || failed)) {
        for (int32_t i = 0; i < done; ++i) {
            const int32_t j = h - 1 - i;
            ReverseCompressedLine(bitmap, i);
            if (i != j) {
                ReverseCompressedLine(bitmap, j);
                const RunLengthLine t = s->lines[i];
                s->lines[i] = s->lines[j];
                s->lines[j] = t;
            }
        }
    }
    return r;
}

extern "C" {

int32_t VORN_API RotateRunLengthLines90(BitmapRecord* source, BitmapRecord* destination, int32_t d, int32_t start,
                                        int32_t end) {
    const int32_t checked = CheckTurnPair(source, destination, BF_RUNLENGTH);
    if (checked != VS_OK) return checked;
    ReserveCompressedStorage(destination, source->dataSize);
    const uint32_t lines = (uint32_t)destination->height;
    HeapBlock stateBlock(lines * (uint32_t)sizeof(ColumnRunState));
    if (!stateBlock) return VS_NO_MEMORY;
    ColumnRunState* states = stateBlock.as<ColumnRunState>();
    const int32_t e = InvertsTurn(source->orientation) ? !d : (d != 0);
    RunLengthLineStore* ds = RunStore(destination);
    // Each destination line is built whole from the columns: runs it held
    // before go (their blocks are reused for the new runs).
    for (uint32_t k = 0; k < lines; ++k) {
        ds->lines[k].runCount = 0;
        states[k] = ColumnRunState{0, 0xFFFF, &ds->lines[e ? k : lines - 1 - k]};
    }
    const RunLengthLineStore* ss = RunStore(source);
    const uint16_t allZero = (uint16_t)source->width;
    StatusProgress progress(start, end, (uint32_t)source->height);
    int32_t r = progress.Start();
    for (int32_t i = 0; i < source->height && r == VS_OK; ++i) {
        const int32_t y = e ? source->height - 1 - i : i;
        const RunLengthLine& entry = ss->lines[y];
        const uint16_t* runs = &allZero;
        uint32_t count = 1;
        if (entry.block) {
            runs = reinterpret_cast<const uint16_t*>(ss->heap + entry.block + sizeof(OffsetHeapBlock));
            count = entry.runCount;
        } else if (ss->wideZeroLine) {
            memcpy(&count, ss->wideZeroLine, 4);
            runs = reinterpret_cast<const uint16_t*>(ss->wideZeroLine + 4);
        }
        if ((r = AccumulateColumnRuns(destination, states, runs, count)) != VS_OK) break;
        r = progress.Step();
    }
    if (r == VS_OK && (r = FinishColumnRuns(destination, states)) == VS_OK) CompactCompressedStorage(destination);
    return r;
}

}  // extern "C"

namespace {

// For every source line, the bytes of columns [first, first + n) into one
// row of ((bits x n + 31) / 32) x 4 bytes of the block. 1 or -1.
int32_t GetColumnBlock(BitmapRecord* source, uint8_t* block, uint32_t first, uint32_t n) {
    const uint32_t rowBytes = (uint32_t)AlignedRowBytes(n, (uint32_t)source->bitsPerPixel);
    const uint32_t inLine = source->bytesPerLine - PixelsToBytes(source->bitsPerPixel, first);
    const uint32_t take = rowBytes < inLine ? rowBytes : inLine;
    for (int32_t y = 0; y < source->height; ++y) {
        uint8_t* row = block + (size_t)y * rowBytes;
        if (GetBitmapRowCol(source, row, y, first, take) != (int32_t)take) return VS_NO_MEMORY;
        if (take < rowBytes) memset(row + take, 0, rowBytes - take);
    }
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API Rotate90StripBitmap(BitmapRecord* source, BitmapRecord* destination, int32_t d, int32_t start,
                                     int32_t end) {
    const int32_t checked = CheckTurnPair(source, destination, 0);
    if (checked != VS_OK) return checked;
    const uint32_t bits = (uint32_t)source->bitsPerPixel, w = (uint32_t)source->width, h = (uint32_t)source->height;
    const uint32_t groupRow = (uint32_t)AlignedRowBytes(16, bits), outLine = destination->bytesPerLine;
    const uint64_t blockBytes = (uint64_t)groupRow * h, lineBytes = (uint64_t)outLine * 16;
    if (blockBytes > 0x7FFFFFFFu || lineBytes > 0x7FFFFFFFu) return VS_NO_MEMORY;
    HeapBlock block((uint32_t)blockBytes), lines((uint32_t)lineBytes);
    if (!block || !lines) return VS_NO_MEMORY;
    const int32_t e = InvertsTurn(source->orientation) ? !d : (d != 0);
    BitmapAccess sa(source), da(destination);
    StatusProgress progress(start, end, (w + 15) / 16);
    int32_t r = progress.Start();
    // Direction 0 takes the groups from the right (aligned to 16 from the
    // left edge), direction 1 from the left.
    const int64_t rightmost = w / 16 * 16;
    int64_t next = e ? 0 : (w % 16 ? rightmost : (int64_t)w - 16);
    while (r == VS_OK && next >= 0 && next < (int64_t)w) {
        const uint32_t first = (uint32_t)next;
        const uint32_t n = w - first < 16 ? w - first : 16;
        next += e ? 16 : -16;
        if ((r = GetColumnBlock(source, block.bytes(), first, n)) != VS_OK) break;
        memset(lines.get(), 0, (size_t)outLine * n);
        // Row rows bytes of n columns each, turned into n lines of h pixels.
        PutTransposedDIB(block.bytes(), lines.bytes(), e, n, h, bits);
        const int32_t at = e ? (int32_t)first : (int32_t)(w - first - n);
        if (PutBitmapRow(destination, lines.get(), at, outLine * n) != (int32_t)(outLine * n)) {
            r = VS_NO_MEMORY;
            break;
        }
        r = progress.Step();
    }
    return r;
}

}  // extern "C"
