// Bitmaps of every storage kind for the geometry sweeps: plain memory, the
// temporary file, tiles in memory and on disk, run-length lines and strips.
#pragma once

#include "kernel/kernel.h"
#include "tests/support/pixel_model.h"

namespace kinds {

// The kinds, in the order of kNames.
enum Kind { kPlain, kDisk, kMemoryTiles, kDiskTiles, kRuns, kStrips };
inline const char* const kNames[] = {"plain", "disk", "memory tiles", "disk tiles", "run-length", "strips"};

inline bool Serves(int kind, int32_t bits) {
    if (kind == kRuns) return bits == 1;
    if (kind == kStrips) return bits == 1 || bits == 24;
    return true;
}

// A bitmap of the kind holding the stored pixels of `im`.
inline int32_t Make(BitmapRecord* b, const model::Image& im, uint32_t code, int kind, uint32_t order, int32_t low,
                    int32_t high) {
    int32_t r = InitBitmapHandle(b, 164, im.w, im.h, im.bits);
    if (r != 1) return r;
    if (im.bits > 8) b->colorOrder = order;
    if (low >= 0) b->lowBit = low;
    if (high >= 0) b->highBit = high;
    const uint32_t type = kind == kDisk     ? BMT_DISK
                          : kind == kRuns   ? BMT_COMPRESSED
                          : kind == kStrips ? BMT_SUPER_COMPRESSED
                                            : BMT_CONVENTIONAL;
    if (kind == kMemoryTiles || kind == kDiskTiles) {
        // A small tile size and no ceiling: every bitmap past one tile gets
        // tiles, in memory or (one memory tile) on disk.
        int32_t reserve, ceiling, tile, tiles, view;
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        SetMemoryThresholds(0, 0, (int32_t)(2 * b->bytesPerLine), kind == kMemoryTiles ? -100 : 1, 1, 31);
        r = AllocateBitmap(b, type);
        SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
        if (r != 1) return r;
        if (!(b->flags & BF_TILES) && im.h > 2) return -100;  // one tile's worth stays one mapping
    } else if ((r = AllocateBitmap(b, type)) != 1) {
        return r;
    }
    if (im.bits <= 8 && (r = SetGrayPalette(b)) != 1) return r;
    b->orientation = code;
    model::Write(b, im);
    return 1;
}

}  // namespace kinds
