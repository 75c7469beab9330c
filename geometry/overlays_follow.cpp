// Overlays that follow their image: shear, rotation, resize, mirror and flip
// of every overlay whose flags ask for it, its origin in displayed image
// coordinates and its own bitmap alike. Specified with the kernel's
// overlays, built here because each overlay's bitmap is turned, sheared,
// resized and flipped through this library.
//
// Each operation works on the block it is given in place and stops at the
// first overlay whose transform fails; the image operations hand them a copy
// (follow_overlays.h), so that a failure leaves the image's overlays as they
// were.
#include "geometry.h"
#include "geometry_private.h"
#include "kernel/owners.h"

#include <math.h>

using namespace vorn;

namespace {

int32_t CheckBlock(const OverlayBlock* block) {
    if (!block) return VS_OK;
    return block->size == OVERLAY_BLOCK_SIZE ? VS_OK : VS_BAD_STRUCT_SIZE;
}

bool HasStorage(const BitmapRecord* r) { return (r->flags & BF_ALLOCATED) != 0; }

// An overlay record without storage keeps only its geometry: it is given the
// displayed size `w` x `h` under its own orientation code.
void ReshapeBare(BitmapRecord* r, int64_t w, int64_t h) {
    if (r->width == 0 && r->height == 0) return;  // a record with no geometry stays so
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    if (w > 0x7FFFFFFF) w = 0x7FFFFFFF;
    if (h > 0x7FFFFFFF) h = 0x7FFFFFFF;
    const bool swap = SwapsDisplayAxes(r->orientation);
    BitmapRecord shaped;
    const int32_t bits = r->bitsPerPixel > 0 ? r->bitsPerPixel : 1;
    if (InitBitmapHandle(&shaped, BITMAP_RECORD_SIZE, (int32_t)(swap ? h : w), (int32_t)(swap ? w : h), bits) != VS_OK)
        return;
    r->width = shaped.width;
    r->height = shaped.height;
    r->bytesPerLine = shaped.bytesPerLine;
    r->dataSize = shaped.dataSize;
}

// Whole pixels toward minus infinity, held at the ends of the 32-bit range
// (not a number gives 0).
int32_t FloorTo32(float v) {
    const float low = floorf(v);
    if (!(low == low)) return 0;
    if (low >= 2147483648.0f) return INT32_MAX;
    if (low <= -2147483648.0f) return INT32_MIN;
    return (int32_t)low;
}

// Edges of a turned rectangle in whole pixels: rounded out by the same
// tenth (left, top) and nine tenths (right, bottom) as RoundOutBounds, but
// toward minus infinity, so that rectangles left of or above the image keep
// their place and their size.
int32_t RoundOutLow(float v) { return FloorTo32(v + 0.1f); }
int32_t RoundOutHigh(float v) { return FloorTo32(v + 0.9f); }

int32_t Clamp32(int64_t v) {
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFFll - 1 ? (int32_t)(-0x7FFFFFFFll - 1) : (int32_t)v;
}

// Scales v by num / den toward zero, in 64 bits.
int64_t Scale(int64_t v, int64_t num, int64_t den) { return den ? v * num / den : v; }

// Whether another slot's bitmap than `r` holds `r`'s storage or names its region.
bool SharedWithAnotherSlot(const OverlayBlock* block, const BitmapRecord* r) {
    for (const OverlaySlot& s : block->slots) {
        if (!s.bitmap || s.bitmap == r) continue;
        if (SameStorage(*r, *s.bitmap) || (r->region && r->region == s.bitmap->region)) return true;
    }
    return false;
}

// Gives a slot whose bitmap holds storage that another slot's bitmap holds
// too (one bitmap shared into two slots) a deep copy of its own: turned in
// place, the one storage would be turned once for each slot, and turned into
// new storage, the other slot would be left naming the freed one. What the
// old record shares stays with the other slots; what only it held is freed.
int32_t OwnStorage(OverlayBlock* block, OverlaySlot& slot) {
    BitmapRecord* o = slot.bitmap;
    if (!HasStorage(o) || !SharedWithAnotherSlot(block, o)) return VS_OK;
    BitmapRecord own{};
    int32_t r;
    {
        CopyStatusCallback oldCallback = nullptr;
        void* oldUser = nullptr;
        SetCopyStatusCallback(nullptr, nullptr, &oldCallback, &oldUser);
        r = CopyBitmap(&own, o, BITMAP_RECORD_SIZE);
        SetCopyStatusCallback(oldCallback, oldUser, nullptr, nullptr);
    }
    if (r != VS_OK) return r;
    BitmapRecord old = *o;
    for (const OverlaySlot& s : block->slots)
        if (s.bitmap && s.bitmap != o) LetGoOfShared(&old, *s.bitmap);
    FreeBitmap(&old);
    *o = own;
    return VS_OK;
}

// Runs `move` (OverlaySlot&, BitmapRecord* overlay -> status) on every
// overlay of the block that follows the image, with the status callback
// muted; the first failure stops it.
template <typename Move>
int32_t ForEachFollowing(OverlayBlock* block, Move move) {
    int32_t r = CheckBlock(block);
    if (r != VS_OK || !block) return r;
    MutedStatus muted;
    for (OverlaySlot& slot : block->slots) {
        if (!FollowsImage(slot)) continue;
        if ((r = OwnStorage(block, slot)) != VS_OK) return r;
        if ((r = move(slot, slot.bitmap)) != VS_OK) return r;
    }
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API ShearOverlays(int32_t imageWidth, int32_t imageHeight, OverlayBlock* block, int32_t horizontal,
                               int32_t angle) {
    if (angle >= 9000 || angle <= -9000) return VS_INVALID_PARAM;
    const int32_t* T = GetSineTable();
    const int32_t magnitude = angle < 0 ? -angle : angle;
    const int64_t s = T[magnitude], c = T[9000 - magnitude];
    return ForEachFollowing(block, [&](OverlaySlot& slot, BitmapRecord* o) {
        const int64_t w = DisplayedWidth(o), h = DisplayedHeight(o);
        int64_t x = slot.x, y = slot.y;
        if (horizontal)
            x += (angle <= 0 ? y : imageHeight - (y + h)) * s / c;
        else
            y += (angle <= 0 ? imageWidth - (x + w) : x) * s / c;
        if (HasStorage(o)) {
            // An overlay of code 2 or 3 leans the other way for one angle.
            const int32_t r = ShearBitmap(o, MirrorsShear(o->orientation) ? -angle : angle, horizontal, 0);
            if (r != VS_OK) return r;
        } else if (horizontal) {
            ReshapeBare(o, w + s * h / c, h);
        } else {
            ReshapeBare(o, w, h + s * w / c);
        }
        slot.x = Clamp32(x);
        slot.y = Clamp32(y);
        return (int32_t)VS_OK;
    });
}

int32_t VORN_API RotateOverlays(OverlayBlock* block, int32_t angle, float centreX, float centreY, float newCentreX,
                                float newCentreY) {
    int32_t a = angle % 36000;
    if (a < 0) a += 36000;
    // Bounds turn counter-clockwise on screen for a positive angle.
    const int32_t boundsAngle = (36000 - a) % 36000;
    return ForEachFollowing(block, [&](OverlaySlot& slot, BitmapRecord* o) {
        const int32_t w = DisplayedWidth(o), h = DisplayedHeight(o);
        float b[4];
        GetRotatedBounds(slot.x, slot.y, w, h, centreX, centreY, boundsAngle, b);
        const float dx = newCentreX - centreX, dy = newCentreY - centreY;
        b[0] += dx;
        b[1] += dy;
        b[2] += dx;
        b[3] += dy;
        // A region another slot's bitmap names too stays with that one.
        if (o->region && !SharedWithAnotherSlot(block, o)) FreeRegionRecord(o->region);
        o->region = nullptr;
        slot.flags &= ~static_cast<uint32_t>(OVF_MARK);
        if (HasStorage(o)) {
            // Turned about its own middle onto the bounds of the turned
            // overlay; where it lands is the rectangle's business.
            const int32_t r = a != 0 ? RotateBitmapEx(o, a, RF_FIT, 0, 0, 0, 0.0f, 0.0f) : (int32_t)VS_OK;
            if (r != VS_OK) return r;
        } else {
            ReshapeBare(o, (int64_t)RoundOutHigh(b[2]) - RoundOutLow(b[0]),
                        (int64_t)RoundOutHigh(b[3]) - RoundOutLow(b[1]));
        }
        slot.x = RoundOutLow(b[0]);
        slot.y = RoundOutLow(b[1]);
        return (int32_t)VS_OK;
    });
}

int32_t VORN_API ResizeOverlays(OverlayBlock* block, BitmapRecord* oldImage, BitmapRecord* newImage, uint32_t flags) {
    const int32_t checked = CheckBlock(block);
    if (checked != VS_OK || !block) return checked;
    if (!oldImage || !newImage) return VS_INVALID_PARAM;
    // Displayed sizes: an image stored turned scales its displayed axes.
    const int64_t ow = DisplayedWidth(oldImage), oh = DisplayedHeight(oldImage);
    const int64_t nw = DisplayedWidth(newImage), nh = DisplayedHeight(newImage);
    if (ow <= 0 || oh <= 0) return VS_OK;
    return ForEachFollowing(block, [&](OverlaySlot& slot, BitmapRecord* o) {
        int64_t w = Scale(DisplayedWidth(o), nw, ow), h = Scale(DisplayedHeight(o), nh, oh);
        if (w < 1) w = 1;
        if (h < 1) h = 1;
        if (HasStorage(o)) {
            const bool swap = SwapsDisplayAxes(o->orientation);
            const int32_t r = ResizeBitmap(o, Clamp32(swap ? h : w), Clamp32(swap ? w : h), flags);
            if (r != VS_OK) return r;
        } else {
            ReshapeBare(o, w, h);
        }
        slot.x = Clamp32(Scale(slot.x, nw, ow));
        slot.y = Clamp32(Scale(slot.y, nh, oh));
        return (int32_t)VS_OK;
    });
}

int32_t VORN_API ReverseOverlays(OverlayBlock* block, int32_t width) {
    return ForEachFollowing(block, [&](OverlaySlot& slot, BitmapRecord* o) {
        const int32_t r = HasStorage(o) ? ReverseBitmap(o) : (int32_t)VS_OK;
        if (r == VS_OK) slot.x = Clamp32((int64_t)width - ((int64_t)slot.x + DisplayedWidth(o)));
        return r;
    });
}

int32_t VORN_API FlipOverlays(OverlayBlock* block, int32_t height) {
    return ForEachFollowing(block, [&](OverlaySlot& slot, BitmapRecord* o) {
        const int32_t r = HasStorage(o) ? FlipBitmap(o) : (int32_t)VS_OK;
        if (r == VS_OK) slot.y = Clamp32((int64_t)height - ((int64_t)slot.y + DisplayedHeight(o)));
        return r;
    });
}

}  // extern "C"
