// Overlay blocks: slots made on demand, attributes, counts, the overlay's
// bitmap handed out, the deep copy, the release and the offset.
#include "overlays.h"
#include "kernel_internal.h"
#include "owners.h"

#include <string.h>

using vorn::FollowsImage;

namespace {

// The thread's copy callback muted for a nested copy, then restored.
class MutedCopyStatus {
public:
    // Passing nulls installs no callback while the two out parameters collect the previous pair.
    // The destructor hands that pair back, so each return from the enclosing scope restores it.
    MutedCopyStatus() { SetCopyStatusCallback(nullptr, nullptr, &old_, &oldUser_); }
    ~MutedCopyStatus() { SetCopyStatusCallback(old_, oldUser_, nullptr, nullptr); }
    MutedCopyStatus(const MutedCopyStatus&) = delete;
    MutedCopyStatus& operator=(const MutedCopyStatus&) = delete;

private:
    CopyStatusCallback old_ = nullptr;
    void* oldUser_ = nullptr;
};

// A record without storage copied as such: geometry and attributes, an own
// palette when it has one, nothing shared with the source.
int32_t CopyBareRecord(BitmapRecord* out, const BitmapRecord* in) {
    // The whole record is taken first, then each field that would point into the source is
    // cleared. A pointer left behind would be freed twice, once through each record.
    memcpy(out, in, sizeof *out);
    out->structSize = BITMAP_RECORD_SIZE;
    out->flags &= ~kStorageFlags;
    // The look-up table itself is not carried over, so its flag must go with the pointer.
    out->flags &= ~static_cast<uint32_t>(BF_LUT_ACTIVE);
    out->storageHandle = 0;
    out->data = nullptr;
    out->palette = nullptr;
    out->region = nullptr;
    out->overlays = nullptr;
    out->lut = nullptr;
    out->lutEntries = 0;
    out->byteTable = nullptr;
    out->ditherState = nullptr;
    // At most 256 colours are duplicated. If that fails, the palette pointer is null and the
    // record can still be released by the ordinary path.
    if (in->palette && in->colors) {
        const uint32_t n = in->colors > 256 ? 256 : in->colors;
        out->palette = DuplicateColors(in->palette, n);
        if (!out->palette) return VS_NO_MEMORY;
    }
    return VS_OK;
}

// Frees one slot's record, its storage and its palette handle.
void ReleaseSlot(OverlaySlot& s) {
    if (s.bitmap) {
        // FreeBitmap works on what the record holds, so it has to run before the memory of the
        // record itself is given back.
        FreeBitmap(s.bitmap);
        GlobalFreePtr(s.bitmap);
        s.bitmap = nullptr;
    }
    if (s.paletteHandle) DeleteObject(s.paletteHandle);
    s.paletteHandle = nullptr;
}

// A coordinate moved past either end of the 32-bit range is held at that end.
int32_t HeldIn32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }

int32_t CheckImage(const BitmapRecord* image) {
    if (!image) return VS_NULL_POINTER;
    return image->structSize == BITMAP_RECORD_SIZE ? VS_OK : VS_BAD_STRUCT_SIZE;
}

}  // namespace

extern "C" {

// With create set, a missing block and a missing record are both made here, so a caller gets a
// slot whose bitmap pointer is not null. On failure *slot is not written.
int32_t VORN_API GetOverlaySlot(BitmapRecord* image, int32_t index, OverlaySlot** slot, int32_t create) {
    if (!image || !slot) return VS_NULL_POINTER;
    if (image->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (index < 0 || index >= OVERLAY_COUNT) return VS_INVALID_PARAM;
    OverlayBlock* block = image->overlays;
    if (!block) {
        if (!create) return VS_NO_OVERLAY;
        block = static_cast<OverlayBlock*>(GlobalAllocPtr(OVERLAY_BLOCK_SIZE, 1));
        if (!block) return VS_NO_MEMORY;
        block->size = OVERLAY_BLOCK_SIZE;
        // The block is hung on the image before the slot's record exists. If the record then
        // cannot be allocated, the image keeps a block with that slot still empty, which the other
        // functions accept.
        image->overlays = block;
    } else if (block->size != OVERLAY_BLOCK_SIZE) {
        return VS_BAD_STRUCT_SIZE;
    }
    OverlaySlot& s = block->slots[index];
    if (!s.bitmap) {
        if (!create) return VS_NO_OVERLAY;
        auto* record = static_cast<BitmapRecord*>(GlobalAllocPtr(BITMAP_RECORD_SIZE, 1));
        if (!record) return VS_NO_MEMORY;
        InitBitmapHandle(record, BITMAP_RECORD_SIZE, 0, 0, 0);
        s.bitmap = record;
    }
    *slot = &s;
    return VS_OK;
}

void VORN_API FreeOverlays(OverlayBlock* block) {
    // A block of another size is not ours to walk.
    if (!block || block->size != OVERLAY_BLOCK_SIZE) return;
    for (int32_t i = 0; i < OVERLAY_COUNT; ++i) {
        OverlaySlot& s = block->slots[i];
        // Two slots may name the same storage, palette or region. Each slot gives up whatever a
        // later slot also holds, so the last holder frees it: if slots 2 and 5 share storage, slot
        // 2 loses BF_ALLOCATED here and slot 5 releases the storage on its own turn.
        if (s.bitmap)
            for (int32_t k = i + 1; k < OVERLAY_COUNT; ++k)
                if (const BitmapRecord* later = block->slots[k].bitmap) vorn::LetGoOfShared(s.bitmap, *later);
        ReleaseSlot(s);
    }
    GlobalFreePtr(block);
}

int32_t VORN_API CopyOverlays(OverlayBlock** copy, const OverlayBlock* source) {
    if (!copy) return VS_INVALID_PARAM;
    *copy = nullptr;
    if (!source) return VS_OK;
    if (source->size != OVERLAY_BLOCK_SIZE) return VS_BAD_STRUCT_SIZE;
    auto* out = static_cast<OverlayBlock*>(GlobalAllocPtr(OVERLAY_BLOCK_SIZE, 1));
    if (!out) return VS_NO_MEMORY;
    out->size = OVERLAY_BLOCK_SIZE;
    // Copies of the overlays are part of the caller's job: they report nothing.
    MutedCopyStatus muted;
    for (int32_t i = 0; i < OVERLAY_COUNT; ++i) {
        const OverlaySlot& from = source->slots[i];
        if (!from.bitmap) continue;
        OverlaySlot& to = out->slots[i];
        // This brings over origin, colours, flags, bit position and description at once. The two
        // owning members are nulled straight after, because FreeOverlays on a failed copy would
        // otherwise release the source's record and palette handle.
        memcpy(&to, &from, sizeof to);
        to.bitmap = nullptr;
        to.paletteHandle = nullptr;
        auto* record = static_cast<BitmapRecord*>(GlobalAllocPtr(BITMAP_RECORD_SIZE, 1));
        int32_t r = VS_NO_MEMORY;
        if (record) {
            // The record is attached before it is filled, so that the failure path below finds it
            // in the slot and frees it.
            to.bitmap = record;
            r = (from.bitmap->flags & BF_ALLOCATED) ? CopyBitmap(record, from.bitmap, BITMAP_RECORD_SIZE)
                                                    : CopyBareRecord(record, from.bitmap);
        }
        if (r == VS_OK && from.paletteHandle) {
            // A palette handle has one owner, which deletes it in ReleaseSlot, so the copy makes
            // its own from the two entries already copied.
            to.paletteHandle = CreatePaletteFromColors(to.palette, 2);
            if (!to.paletteHandle) r = VS_NO_MEMORY;
        }
        if (r != VS_OK) {
            FreeOverlays(out);
            return r;
        }
    }
    *copy = out;
    return VS_OK;
}

int32_t VORN_API OffsetOverlays(OverlayBlock* block, int32_t dx, int32_t dy) {
    if (!block) return VS_OK;
    if (block->size != OVERLAY_BLOCK_SIZE) return VS_BAD_STRUCT_SIZE;
    for (OverlaySlot& s : block->slots) {
        if (!FollowsImage(s)) continue;
        // The sum is formed in 64 bits so that it cannot overflow. An x of 2147483640 moved by 10
        // is held at 2147483647; moving it back by 10 then gives 2147483637, so a held move cannot
        // be undone by its opposite.
        s.x = HeldIn32((int64_t)s.x + dx);
        s.y = HeldIn32((int64_t)s.y + dy);
    }
    return VS_OK;
}

int32_t VORN_API GetOverlayBitmap(BitmapRecord* image, int32_t index, BitmapRecord* out, uint32_t structSize,
                                  uint32_t mode) {
    int32_t r = CheckImage(image);
    if (r != VS_OK) return r;
    if (!out) return VS_NULL_POINTER;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (mode != OVM_COPY && mode != OVM_SHARE && mode != OVM_MOVE) return VS_INVALID_PARAM;
    OverlaySlot* slot = nullptr;
    if ((r = GetOverlaySlot(image, index, &slot, 0)) != VS_OK) return r;
    if (mode == OVM_COPY) return CopyBitmap(out, slot->bitmap, BITMAP_RECORD_SIZE);
    // The old contents of out are overwritten without being released. In share mode both records
    // now name the same storage and pointers, and no reference is counted here, so only one of
    // them may free these.
    memcpy(out, slot->bitmap, sizeof *out);
    if (mode == OVM_MOVE) {
        // After a move the record stays in the slot, zeroed but with a valid size. The slot
        // therefore still counts as in use, keeps its origin, colour and description, and is
        // copied by CopyOverlays as a bare record.
        memset(slot->bitmap, 0, sizeof *slot->bitmap);
        slot->bitmap->structSize = BITMAP_RECORD_SIZE;
        slot->flags &= ~static_cast<uint32_t>(OVF_MARK);
    }
    return VS_OK;
}

// The slot is made before any part is checked, so even a zero mask or a refused value leaves an
// empty overlay behind.
int32_t VORN_API SetOverlayAttributes(BitmapRecord* image, int32_t index, const OverlayAttributes* a, uint32_t mask) {
    int32_t r = CheckImage(image);
    if (r != VS_OK) return r;
    if (!a) return VS_NULL_POINTER;
    OverlaySlot* slot = nullptr;
    if ((r = GetOverlaySlot(image, index, &slot, 1)) != VS_OK) return r;
    if (mask & OVA_ORIGIN) {
        slot->x = a->x;
        slot->y = a->y;
    }
    if (mask & OVA_COLOUR) {
        if (a->colour > 0xFFFFFFu) return VS_INVALID_PARAM;
        RGBQUAD entries[2] = {};
        // Red sits in the lowest byte: 0x00336699 gives red 0x99, green 0x66 and blue 0x33. Entry
        // 0 stays black from the zero initialisation.
        entries[1].rgbRed = static_cast<BYTE>(a->colour & 0xFF);
        entries[1].rgbGreen = static_cast<BYTE>((a->colour >> 8) & 0xFF);
        entries[1].rgbBlue = static_cast<BYTE>((a->colour >> 16) & 0xFF);
        // The new palette is made before the old one is deleted, so a failure leaves the previous
        // handle and entries in step with each other.
        HPALETTE made = CreatePaletteFromColors(entries, 2);
        if (!made) return VS_NO_MEMORY;
        if (slot->paletteHandle) DeleteObject(slot->paletteHandle);
        slot->paletteHandle = made;
        memcpy(slot->palette, entries, sizeof entries);
    }
    // The whole flag word is replaced, including OVF_BIT_POSITION. The bit position has to come
    // after this, since it sets that flag again. OVF_MARK cannot be set by a caller.
    if (mask & OVA_FLAGS) slot->flags = a->flags & ~static_cast<uint32_t>(OVF_MARK);
    if (mask & OVA_BIT_POSITION) {
        // Positions count from 0, so an 8-bit image takes 0 to 7. The limit is the image's depth
        // at this moment and is not stored with the slot.
        if (static_cast<int32_t>(a->bitPosition) >= image->bitsPerPixel) return VS_INVALID_PARAM;
        slot->bitPosition = a->bitPosition;
        slot->flags |= OVF_BIT_POSITION;
    }
    // One copy spans all fields from number1 to the end of the packed structure, 283 - 22 = 261
    // bytes. It relies on the layout asserted in the header.
    if (mask & OVA_DESCRIPTION) memcpy(slot->description, &a->number1, OVERLAY_DESCRIPTION_BYTES);
    return VS_OK;
}

// Only the fields chosen by the mask are written, besides structSize; the rest keep what the
// caller had in them. Reading never makes a slot.
int32_t VORN_API GetOverlayAttributes(BitmapRecord* image, int32_t index, OverlayAttributes* a, uint32_t structSize,
                                      uint32_t mask) {
    if (structSize != OVERLAY_ATTR_SIZE) return VS_BAD_STRUCT_SIZE;
    int32_t r = CheckImage(image);
    if (r != VS_OK) return r;
    if (!a) return VS_NULL_POINTER;
    OverlaySlot* slot = nullptr;
    if ((r = GetOverlaySlot(image, index, &slot, 0)) != VS_OK) return r;
    a->structSize = OVERLAY_ATTR_SIZE;
    if (mask & OVA_ORIGIN) {
        a->x = slot->x;
        a->y = slot->y;
    }
    if (mask & OVA_COLOUR) {
        const RGBQUAD c = slot->palette[1];
        // Reverses the packing in SetOverlayAttributes. A slot whose colour was never set reads as
        // 0, black, because new blocks are zero-filled.
        a->colour = static_cast<uint32_t>(c.rgbBlue) << 16 | static_cast<uint32_t>(c.rgbGreen) << 8 | c.rgbRed;
    }
    if (mask & OVA_FLAGS) a->flags = slot->flags;
    if (mask & OVA_BIT_POSITION) a->bitPosition = static_cast<uint16_t>(slot->bitPosition);
    if (mask & OVA_DESCRIPTION) memcpy(&a->number1, slot->description, OVERLAY_DESCRIPTION_BYTES);
    return VS_OK;
}

int32_t VORN_API GetOverlayCount(BitmapRecord* image, uint32_t* count, uint32_t) {
    if (!image || !count) return VS_NULL_POINTER;
    if (image->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    uint32_t n = 0;
    if (const OverlayBlock* block = image->overlays) {
        if (block->size != OVERLAY_BLOCK_SIZE) return VS_BAD_STRUCT_SIZE;
        // Counts slots that have a record, with or without storage. Slots 0 and 7 in use give 2,
        // so the result is no upper bound for the indices.
        for (const OverlaySlot& s : block->slots) n += s.bitmap ? 1 : 0;
    }
    *count = n;
    return VS_OK;
}

}  // extern "C"
