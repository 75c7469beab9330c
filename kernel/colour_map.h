// Index maps between palettes and gray levels.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Maps each source entry (or, without a source, each of the 256 gray levels)
// to the nearest destination entry, or without a destination to its gray
// level. Returns 1 when every written entry equals its own index, else 0.
int32_t VORN_API BuildColorMap(const RGBQUAD* source, uint32_t sourceCount, const RGBQUAD* destination,
                               uint32_t destinationCount, uint8_t* map);

#ifdef __cplusplus
}  // extern "C"
#endif
