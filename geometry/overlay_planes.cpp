// An overlay moved into, or taken out of, one bit plane of an 8-, 12- or
// 16-bit gray image. Specified with the kernel's overlays, built here
// because an overlay stored under another orientation code is first turned
// to the image's (ChangeBitmapOrientation).
//
// The overlay's rectangle is its origin and displayed size in displayed
// image coordinates, mapped as a whole into the image's stored frame, so
// that images stored bottom up or turned get the overlay where it shows.
#include "geometry.h"
#include "kernel/owners.h"

#include <string.h>

using namespace vorn;

namespace {

uint32_t GetSample(const uint8_t* line, int32_t bits, uint32_t x) {
    if (bits == 8) return line[x];
    if (bits == 12) return Read12(line, x);
    return (uint32_t)line[2 * x] | (uint32_t)line[2 * x + 1] << 8;
}

void SetSampleBit(uint8_t* line, int32_t bits, uint32_t x, uint32_t bit, bool on) {
    const uint32_t mask = 1u << bit;
    uint32_t v = GetSample(line, bits, x);
    v = on ? (v | mask) : (v & ~mask);
    if (bits == 8) {
        line[x] = (uint8_t)v;
    } else if (bits == 12) {
        Write12(line, x, v);
    } else {
        line[2 * x] = (uint8_t)v;
        line[2 * x + 1] = (uint8_t)(v >> 8);
    }
}

// Frees a slot's previous bitmap, except what another slot's bitmap names
// too (one bitmap shared into two slots): that goes with the other one.
void FreeReplaced(BitmapRecord* old, const OverlayBlock* block) {
    for (const OverlaySlot& s : block->slots)
        if (s.bitmap && s.bitmap != old) vorn::LetGoOfShared(old, *s.bitmap);
    FreeBitmap(old);
}

bool OverlayBit(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// The overlay's rectangle in the image's stored frame, from its displayed
// origin and displayed size.
RECT StoredRect(const BitmapRecord* image, int32_t x, int32_t y, int32_t w, int32_t h) {
    RECT r{x, y, (LONG)((int64_t)x + w), (LONG)((int64_t)y + h)};
    RectToBitmapOrientation(image, 1, &r);
    return r;
}

// Writes a line back through the region's spans of that line.
class SpanWriter {
public:
    explicit SpanWriter(BitmapRecord* image) : image_(image) {
        status_ = GetRegionSpanWords(image, &words_);
        if (status_ != VS_OK) return;
        // Room for one span at least; no more words are used than announced.
        spans_ = HeapBlock((words_ < 2 ? 2 : words_) * 4 + 8);
        if (!spans_) status_ = VS_NO_MEMORY;
    }
    // 1, the region's status or -1 when the span list cannot be had.
    int32_t status() const { return status_; }
    int32_t Write(const uint8_t* line, int32_t y) {
        uint32_t count = 0;
        int32_t r = GetRegionRowSpans(image_, y, spans_.as<int32_t>(), &count);
        if (r != VS_OK) return r;
        // Only the announced words, each span cut to the line.
        if (count > words_) count = words_;
        int32_t* s = spans_.as<int32_t>();
        uint32_t kept = 0;
        for (uint32_t i = 0; i + 1 < count; i += 2) {
            const int32_t a = s[i] > 0 ? s[i] : 0, b = s[i + 1] < image_->width ? s[i + 1] : image_->width;
            if (a < b) s[kept++] = a, s[kept++] = b;
        }
        return PutRowSpans(image_, line, y, 0, spans_.as<uint32_t>(), kept, 0);
    }

private:
    BitmapRecord* image_;
    uint32_t words_ = 2;
    int32_t status_ = VS_OK;
    HeapBlock spans_;
};

int32_t PutOverlayIntoBitPlane(BitmapRecord* image, OverlaySlot* slot, bool clearFirst) {
    BitmapRecord* o = slot->bitmap;
    if (!(o->flags & BF_ALLOCATED)) return VS_NO_OVERLAY;
    if (o->orientation != image->orientation) {
        MutedStatus muted;
        const int32_t r = ChangeBitmapOrientation(nullptr, o, BITMAP_RECORD_SIZE, image->orientation);
        if (r != VS_OK) return r;
    }
    const int32_t bits = image->bitsPerPixel;
    const uint32_t bit = slot->bitPosition;
    const RECT s = StoredRect(image, slot->x, slot->y, DisplayedWidth(o), DisplayedHeight(o));
    RECT bounds{}, inside{};
    int32_t r = GetRegionBounds(image, 0, &bounds, 1);
    if (r != VS_OK) return r;
    const bool any = IntersectRectValues(&inside, &s, &bounds) != 0;
    if (!any && !clearFirst) return VS_OK;

    HeapBlock line(image->bytesPerLine + 8), overlayLine(o->bytesPerLine + 8);
    SpanWriter writer(image);
    if (!line || !overlayLine) return VS_NO_MEMORY;
    if (writer.status() != VS_OK) return writer.status();
    BitmapAccess ia(image), oa(o);
    const int32_t top = clearFirst ? bounds.top : inside.top;
    const int32_t bottom = clearFirst ? bounds.bottom : inside.bottom;
    for (int32_t y = top; y < bottom; ++y) {
        const bool overlaid = any && y >= inside.top && y < inside.bottom;
        r = LineResult(GetBitmapRow(image, line.get(), y, image->bytesPerLine), image->bytesPerLine, VS_READ_ERROR);
        if (r != VS_OK) return r;
        if (clearFirst) {
            for (int32_t x = bounds.left; x < bounds.right; ++x)
                if (!overlaid || x < inside.left || x >= inside.right)
                    SetSampleBit(line.bytes(), bits, (uint32_t)x, bit, false);
        }
        if (overlaid) {
            r = LineResult(GetBitmapRow(o, overlayLine.get(), y - s.top, o->bytesPerLine), o->bytesPerLine,
                           VS_READ_ERROR);
            if (r != VS_OK) return r;
            for (int32_t x = inside.left; x < inside.right; ++x)
                SetSampleBit(line.bytes(), bits, (uint32_t)x, bit,
                             OverlayBit(overlayLine.bytes(), (uint32_t)(x - s.left)));
        }
        if ((r = writer.Write(line.bytes(), y)) != VS_OK) return r;
    }
    return VS_OK;
}

int32_t TakeOverlayFromBitPlane(BitmapRecord* image, OverlaySlot* slot) {
    const int32_t dw = DisplayedWidth(image), dh = DisplayedHeight(image);
    if (slot->x >= dw || slot->y >= dh) return VS_INVALID_PARAM;
    // A size left at 0 reaches to the image's right or bottom edge.
    const BitmapRecord* old = slot->bitmap;
    int64_t w = DisplayedWidth(old), h = DisplayedHeight(old);
    if (w <= 0) w = (int64_t)dw - slot->x;
    if (h <= 0) h = (int64_t)dh - slot->y;
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return VS_INVALID_PARAM;
    const RECT s = StoredRect(image, slot->x, slot->y, (int32_t)w, (int32_t)h);
    static const RGBQUAD kBlackWhite[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    BitmapRecord fresh;
    int32_t r = CreateBitmap(&fresh, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, s.right - s.left, s.bottom - s.top, 1,
                             CO_RGB, kBlackWhite, image->orientation, nullptr, 0);
    if (r != VS_OK) return r;
    BitmapOwner owner(&fresh);
    const int32_t bits = image->bitsPerPixel;
    const uint32_t mask = 1u << slot->bitPosition;
    HeapBlock line(image->bytesPerLine + 8), row(fresh.bytesPerLine + 8);
    if (!line || !row) return VS_NO_MEMORY;
    {
        BitmapAccess ia(image), fa(&fresh);
        const int32_t top = s.top > 0 ? s.top : 0, bottom = s.bottom < image->height ? s.bottom : image->height;
        for (int32_t y = top; y < bottom; ++y) {
            r = LineResult(GetBitmapRow(image, line.get(), y, image->bytesPerLine), image->bytesPerLine, VS_READ_ERROR);
            if (r != VS_OK) return r;
            memset(row.get(), 0, fresh.bytesPerLine);
            for (int32_t x = s.left > 0 ? s.left : 0; x < s.right && x < image->width; ++x)
                if (GetSample(line.bytes(), bits, (uint32_t)x) & mask)
                    row.bytes()[(x - s.left) >> 3] |= (uint8_t)(0x80 >> ((x - s.left) & 7));
            r = LineResult(PutBitmapRow(&fresh, row.get(), y - s.top, fresh.bytesPerLine), fresh.bytesPerLine,
                           VS_WRITE_ERROR);
            if (r != VS_OK) return r;
        }
    }
    // Only now the previous bitmap goes.
    FreeReplaced(slot->bitmap, image->overlays);
    memcpy(slot->bitmap, owner.release(), sizeof fresh);
    slot->flags &= ~static_cast<uint32_t>(OVF_MARK);
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API CopyOverlayBitPlane(BitmapRecord* image, int32_t index, uint32_t flags) {
    if (!image) return VS_NULL_POINTER;
    if (image->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (index < 0 || index >= OVERLAY_COUNT) return VS_INVALID_PARAM;
    const int32_t bits = image->bitsPerPixel;
    if (bits != 8 && bits != 12 && bits != 16) return VS_INVALID_BPP;
    if (!(image->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    OverlaySlot* slot = nullptr;
    int32_t r = GetOverlaySlot(image, index, &slot, 0);
    if (r != VS_OK) return r;
    if (!(slot->flags & OVF_BIT_POSITION) || slot->bitPosition >= (uint32_t)bits) return VS_BAD_OVERLAY_INDEX;
    if (flags & OVP_PUT) return PutOverlayIntoBitPlane(image, slot, (flags & OVP_CLEAR_FIRST) != 0);
    return TakeOverlayFromBitPlane(image, slot);
}

}  // extern "C"
