// Overlay blocks of bitmap records: deep copy and release.
#pragma once

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Overlay planes are not built yet, so no bitmap carries a block: a null
// source copies to null (1), and a block that is present is refused with -16
// rather than shared or copied in part.
int32_t VORN_API CopyOverlays(OverlayBlock** copy, const OverlayBlock* source);
// Null-safe; nothing to free while no block is ever made.
void VORN_API FreeOverlays(OverlayBlock* block);

#ifdef __cplusplus
}  // extern "C"
#endif
