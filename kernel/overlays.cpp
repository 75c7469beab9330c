// Overlay blocks: the copy and release that depth changes and copies call.
#include "overlays.h"

extern "C" {

int32_t VORN_API CopyOverlays(OverlayBlock** copy, const OverlayBlock* source) {
    if (!copy) return VS_INVALID_PARAM;
    *copy = nullptr;
    return source ? VS_NOT_AVAILABLE : VS_OK;
}

void VORN_API FreeOverlays(OverlayBlock*) {}

}  // extern "C"
