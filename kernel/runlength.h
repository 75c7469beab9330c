// Run-length 1-bit line storage: every line kept as its run lengths in one
// growable heap addressed by offsets, and the exchange form of run lengths
// shared with the file layer and the transforms.
//
// Exchange form (RunLengthExchange), one line: a u32 run count N, then N u16
// runs alternating 0-bits and 1-bits, starting with 0-bits (a line that
// starts with a 1-bit starts with a run of 0). No run is longer than 65535:
// a longer one continues after a 0-length run of the other colour. Lines
// follow one another with no padding, 4 + 2 x N bytes each.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// The heap of a run-length store: a 12-byte head, then blocks of a 24-byte
// header and a payload (a multiple of 4 bytes), tiling the heap in address
// order. Offset 0 is never a block and means "none".
struct OffsetHeapHead {
    uint32_t size;      // 0  total bytes
    uint32_t last;      // 4  last block in address order
    uint32_t freeList;  // 8  first free block
};
struct OffsetHeapBlock {
    uint32_t previous;      //  0  in address order
    uint32_t next;          //  4
    uint32_t inUse;         //  8  1 in use, 0 free
    uint32_t previousFree;  // 12
    uint32_t nextFree;      // 16
    uint32_t payload;       // 20  bytes after the header
};

// One stored line: the heap block of its runs (0: no runs, the line is all
// 0-bits) and their number.
struct RunLengthLine {
    uint32_t block;
    uint32_t runCount;
};

// The descriptor a run-length record's data word points at (flag
// BF_RUNLENGTH): a 16-byte head and one entry per line. The record's data
// size is the heap's size.
struct RunLengthLineStore {
    uint16_t* workRuns;      //  0  where a line's new runs are built
    uint8_t* wideZeroLine;   //  4  the all-0 line in exchange form for widths over 65535, else null
    uint32_t workSize;       //  8  bytes of workRuns
    uint8_t* heap;           // 12  the OffsetHeapHead; moves when the heap grows
    RunLengthLine lines[1];  // 16  height entries
};

// One destination line of a quarter turn built from runs: the current
// 0-run, the current 1-run (0xFFFF while the column is still in its 0-run)
// and the line it feeds.
struct ColumnRunState {
    uint16_t zeroRun;
    uint16_t oneRun;
    RunLengthLine* line;
};

// Gives back the heap's free tail and sets the data size to the heap's size.
// 1; 0 when there is nothing to give back or the heap cannot be reallocated;
// -13 (null, unallocated or not run-length); -789.
int32_t VORN_API CompactCompressedStorage(BitmapRecord* record);
// Grows (or trims) the heap's free tail to take a block of `bytes`. 1, 0, -13.
int32_t VORN_API ReserveCompressedStorage(BitmapRecord* record, uint32_t bytes);

// `count` pixels of one exchange line from its pixel `first`, into packed
// bits from bit 0 of `out`; other bits of `out` keep their values. 1 or -13.
int32_t VORN_API ExpandCompressedLine(const void* line, uint8_t* out, uint32_t first, uint32_t count);
// Each line over `width` pixels into rows of ((width + 31) / 32) x 4 bytes.
int32_t VORN_API ExpandCompressedLines(const void* lines, uint8_t* out, uint32_t width, uint32_t lineCount);
// Encodes `bitCount` pixels of packed bits from bit `firstBit` (0..7) of the
// first byte into one exchange line. The bit count, or -13.
int32_t VORN_API EncodeCompressedLine(void* out, const uint8_t* bits, uint32_t firstBit, uint32_t bitCount);
int32_t VORN_API EncodeCompressedLines(void* out, const uint8_t* bits, uint32_t width, uint32_t lineCount);
// Each line mirrored left to right; the lines in reverse order. 1 or -13.
int32_t VORN_API MirrorCompressedLines(const void* lines, void* out, uint32_t lineCount);
int32_t VORN_API ReverseCompressedLineOrder(const void* lines, void* out, uint32_t lineCount);

// Mirrors one stored line. 1, -13, -1.
int32_t VORN_API ReverseCompressedLine(BitmapRecord* record, int32_t line);
// Stores the source's line moved `shift` pixels into the wider destination's
// line, the pixels around it taking `fillBit`. 1, -13, -1.
int32_t VORN_API CopyCompressedLineShifted(BitmapRecord* destination, BitmapRecord* source, int32_t line, int32_t shift,
                                           int32_t fillBit);
// Quarter turn on runs: each source line's runs extend the destination lines
// (one state per destination line, as many as the destination's height),
// then the pending runs close them. 1, -13, -1.
int32_t VORN_API AccumulateColumnRuns(BitmapRecord* destination, ColumnRunState* states, const uint16_t* runs,
                                      uint32_t runCount);
int32_t VORN_API FinishColumnRuns(BitmapRecord* destination, ColumnRunState* states);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(OffsetHeapHead) == 12, "OffsetHeapHead layout");
static_assert(sizeof(OffsetHeapBlock) == 24, "OffsetHeapBlock layout");
static_assert(offsetof(OffsetHeapBlock, payload) == 20, "");
static_assert(sizeof(RunLengthLine) == 8, "RunLengthLine layout");
static_assert(offsetof(RunLengthLineStore, heap) == 12, "");
static_assert(offsetof(RunLengthLineStore, lines) == 16, "RunLengthLineStore layout");
static_assert(sizeof(ColumnRunState) == 8, "ColumnRunState layout");
#endif
