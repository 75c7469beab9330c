// SetOverlayBitmap: an image's overlay given its 1-bit bitmap, copied,
// shared or moved in. Specified with the kernel's overlays, built here
// because a bitmap that has black in its second palette entry is brought to
// the fixed black-then-white palette through ChangeBitmapDepth.
//
// The new bitmap is checked and made complete before the slot's previous
// bitmap is freed, so a refused or failed set leaves the overlay as it was.
#include "colour.h"
#include "kernel/owners.h"

#include <string.h>

namespace {

bool IsBlack(const RGBQUAD& c) { return c.rgbBlue == 0 && c.rgbGreen == 0 && c.rgbRed == 0; }

// Brings an allocated overlay whose entry 1 is black and entry 0 is not to
// the fixed palette black, white; every pixel keeps its colour.
int32_t NormalizeOverlayPalette(BitmapRecord* r, bool* converted) {
    *converted = false;
    if (!(r->flags & BF_ALLOCATED)) return VS_OK;
    RGBQUAD e[2] = {};
    if (GetBitmapPaletteEntries(r, 0, 2, e) != 2 || IsBlack(e[0]) || !IsBlack(e[1])) return VS_OK;
    const int32_t rc = ChangeBitmapDepth(r, r, BITMAP_RECORD_SIZE, 1, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
    *converted = rc == VS_OK;
    return rc;
}

// Frees what the slot's previous record holds, except what it shares with
// the record given, the one taking its place or another slot's bitmap (one
// bitmap shared into two slots).
void ReleaseReplaced(BitmapRecord* old, const BitmapRecord* a, const BitmapRecord* b, const OverlayBlock* block) {
    vorn::LetGoOfShared(old, *a);
    vorn::LetGoOfShared(old, *b);
    for (const OverlaySlot& s : block->slots)
        if (s.bitmap && s.bitmap != old) vorn::LetGoOfShared(old, *s.bitmap);
    FreeBitmap(old);
}

}  // namespace

extern "C" {

int32_t VORN_API SetOverlayBitmap(BitmapRecord* image, int32_t index, BitmapRecord* overlay, uint32_t mode) {
    if (!image) return VS_NULL_POINTER;
    if (image->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (overlay && overlay->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (index < 0 || index >= OVERLAY_COUNT) return VS_INVALID_PARAM;
    if (overlay && overlay->bitsPerPixel != 1) return VS_INVALID_PARAM;
    if (overlay && mode != OVM_COPY && mode != OVM_SHARE && mode != OVM_MOVE) return VS_INVALID_PARAM;

    // A slot made by this call goes again when the set fails.
    const bool hadBlock = image->overlays != nullptr;
    OverlaySlot* slot = nullptr;
    const bool hadSlot = GetOverlaySlot(image, index, &slot, 0) == VS_OK;
    auto failed = [&](int32_t status) {
        if (!hadSlot && slot && slot->bitmap) {
            GlobalFreePtr(slot->bitmap);
            slot->bitmap = nullptr;
        }
        if (!hadBlock && image->overlays) {
            FreeOverlays(image->overlays);
            image->overlays = nullptr;
        }
        return status;
    };
    int32_t rc = hadSlot ? VS_OK : GetOverlaySlot(image, index, &slot, 1);
    if (rc != VS_OK) return failed(rc);

    // The slot's next record, complete before the previous one goes.
    BitmapRecord fresh;
    BitmapRecord given;
    memset(&given, 0, sizeof given);
    vorn::BitmapOwner copied;  // a copy made here, freed when the set fails
    if (!overlay) {
        const int64_t w = (int64_t)vorn::DisplayedWidth(image) - slot->x;
        const int64_t h = (int64_t)vorn::DisplayedHeight(image) - slot->y;
        rc = InitBitmapHandle(&fresh, BITMAP_RECORD_SIZE, (int32_t)(w > 0 ? w : 0), (int32_t)(h > 0 ? h : 0), 1);
    } else if (mode == OVM_COPY) {
        if (overlay->flags & BF_ALLOCATED) {
            rc = CopyBitmap(&fresh, overlay, BITMAP_RECORD_SIZE);
            if (rc == VS_OK) copied.reset(&fresh);
        } else {
            rc = InitBitmapHandle(&fresh, BITMAP_RECORD_SIZE, overlay->width, overlay->height, 1);
        }
    } else {
        memcpy(&given, overlay, sizeof given);
        memcpy(&fresh, overlay, sizeof fresh);
    }
    if (rc != VS_OK) return failed(rc);
    bool converted = false;
    if ((rc = NormalizeOverlayPalette(&fresh, &converted)) != VS_OK) return failed(rc);

    copied.release();
    ReleaseReplaced(slot->bitmap, &given, &fresh, image->overlays);
    memcpy(slot->bitmap, &fresh, sizeof fresh);
    slot->flags &= ~static_cast<uint32_t>(OVF_MARK);
    if (overlay && mode == OVM_SHARE && converted) memcpy(overlay, slot->bitmap, sizeof *overlay);
    if (overlay && mode == OVM_MOVE) InitBitmapHandle(overlay, BITMAP_RECORD_SIZE, 0, 0, 0);
    return VS_OK;
}

}  // extern "C"
