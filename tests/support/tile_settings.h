// The thread's memory settings for a test's tiled bitmaps, put back at the
// end of the scope.
#pragma once

#include "kernel/kernel.h"

struct TileSettings {
    int32_t reserve, ceiling, tile, tiles, view;
    // Tiles of `tileBytes` with no ceiling, all in memory (`oneInMemory`
    // false) or one in memory and the rest on disk; a size of 0 changes
    // nothing.
    TileSettings(int32_t tileBytes, bool oneInMemory) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (tileBytes > 0) SetMemoryThresholds(0, 0, tileBytes, oneInMemory ? 1 : -100, 1, 31);
    }
    ~TileSettings() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
    TileSettings(const TileSettings&) = delete;
    TileSettings& operator=(const TileSettings&) = delete;
};
