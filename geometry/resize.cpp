// Resizing entry points: in place and into another bitmap, by nearest
// neighbour (the default), by a black-preserving area count for 1-bit gray
// documents, or through the resamplers. Also the line helpers that every
// resizing source shares.
#include "follow_overlays.h"
#include "resize_internal.h"

namespace vorn {
namespace geometry {

// Hands out a pointer only if the whole span of `bytes` lies inside the storage, so callers may
// touch all of it unchecked. Null is an ordinary answer, not a failure: the caller then moves the
// line through ReadLine or WriteLine and a buffer of its own.
uint8_t* PlainLine(BitmapRecord* b, int32_t line, uint32_t bytes) {
    if (!InPlainMemory(b) || !b->data) return nullptr;
    if (line < 0 || line >= b->height) return nullptr;
    uint64_t limit = uint64_t(b->bytesPerLine) * uint32_t(b->height);
    if (limit > b->dataSize) limit = b->dataSize;
    const uint64_t offset = uint64_t(uint32_t(line)) * b->bytesPerLine;
    if (offset + bytes > limit) return nullptr;
    return b->data + offset;
}

int32_t ReadLine(BitmapRecord* bitmap, void* buffer, int32_t line, uint32_t bytes) {
    return LineResult(GetBitmapRow(bitmap, buffer, line, bytes), bytes, VS_READ_ERROR);
}

int32_t WriteLine(BitmapRecord* bitmap, const void* buffer, int32_t line, uint32_t bytes) {
    return LineResult(PutBitmapRow(bitmap, buffer, line, bytes), bytes, VS_WRITE_ERROR);
}

namespace {

bool Allocated(const BitmapRecord* b) { return b && (b->flags & BF_ALLOCATED); }

// The nearest-neighbour pair of the stepping scheme for extent S onto D.
struct Pair {
    uint32_t q, r;
};
// Splits source / dest into a whole step and a remainder. Equal extents become {0, dest} instead
// of {1, 0}: the accumulator then gains dest on every step and the advance by one comes from its
// carry.
Pair StepPair(uint32_t source, uint32_t dest) {
    Pair p{source / dest, source % dest};
    if (dest >= source && p.r == 0) p = Pair{0, dest};
    return p;
}

// Works on stored lines and expects both bitmaps to have the same depth, which ResizeBitmapData
// has checked. The column table is worked out once and serves every line.
int32_t ResizeNearest(BitmapRecord* src, BitmapRecord* dst) {
    const uint32_t Sw = uint32_t(src->width), Sh = uint32_t(src->height);
    const uint32_t W = uint32_t(dst->width), H = uint32_t(dst->height);
    const int32_t bits = src->bitsPerPixel;
    const uint32_t sbpl = src->bytesPerLine, dbpl = dst->bytesPerLine;
    HeapArray<uint32_t> columns;
    HeapArray<uint8_t> in, out;
    if (!columns.allocate(W) || !in.allocate(sbpl + 8) || !out.allocate(dbpl + 8, true)) return VS_NO_MEMORY;
    for (uint32_t x = 0; x < W; ++x) columns[x] = NearestIndex(x, Sw, W);
    // At these depths pixels share bytes, so the target line is cleared before gathering;
    // otherwise bits of an earlier line or of the destination's old contents could remain.
    const bool packed = bits < 8 || bits == 12;
    const bool reverse = src->orientation != dst->orientation;
    BitmapAccess sourceAccess(src), destinationAccess(dst);
    // Lines are built in place only where that cannot overwrite source pixels
    // still to be read: not in the source's own storage.
    const bool ownStorage = src->data != dst->data;
    StatusProgress progress(0, 100, H);
    int32_t rc = progress.Start();
    int64_t last = -1;
    const uint8_t* built = nullptr;
    for (uint32_t y = 0; y < H && rc == VS_OK; ++y) {
        const uint32_t p = NearestIndex(y, Sh, H);
        const int32_t stored = reverse ? int32_t(H - 1 - y) : int32_t(y);
        uint8_t* target = ownStorage ? PlainLine(dst, stored, dbpl) : nullptr;
        if (!target) target = out.get();
        // The source line never decreases as y grows, so an unchanged p means the row already
        // exists. Enlarging 2 lines to 6 gathers at y = 0 and y = 3 and repeats the finished row
        // for the others.
        if (int64_t(p) > last) {
            const uint8_t* line = PlainLine(src, int32_t(p), sbpl);
            if (!line) {
                if ((rc = ReadLine(src, in.get(), int32_t(p), sbpl)) != VS_OK) break;
                line = in.get();
            }
            if (packed) memset(target, 0, dbpl);
            GatherRow(bits, columns.get(), line, target, W, Sw);
            last = p;
        } else if (target != built) {
            memcpy(target, built, dbpl);
        }
        built = target;
        // A row built in the destination's memory is already stored; only one built in the private
        // buffer has to be written out.
        if (target == out.get() && (rc = WriteLine(dst, target, stored, dbpl)) != VS_OK) break;
        rc = progress.Step();
    }
    return rc;
}

// Black pixels of each destination pixel's source block are counted; the
// pixel is black when the count reaches a threshold that follows the side of
// the block rather than its area, so that strokes one pixel wide survive.
int32_t ResizeBilevelByArea(BitmapRecord* src, BitmapRecord* dst) {
    const uint32_t Sw = uint32_t(src->width), Sh = uint32_t(src->height);
    const uint32_t W = uint32_t(dst->width), H = uint32_t(dst->height);
    // The bit value taken as black depends on the gray ramp; the same value is written back for
    // black pixels, so source and result share one polarity.
    const uint32_t counted = GetBitmapGrayKind(src) == GK_RAMP_FROM_WHITE ? 1 : 0;
    const Pair px = StepPair(Sw, W), py = StepPair(Sh, H);
    // The quotient is 0 along an axis that grows or keeps its size; 1 stands in so that the block
    // is never empty.
    const uint64_t bx = px.q ? px.q : 1, by = py.q ? py.q : 1;
    const uint64_t block = bx * by;
    // The block is capped before it is narrowed to 32 bits, as 65536 x 65536 would otherwise turn
    // into 0. A 2 x 2 block needs 1 black pixel, 3 x 3 needs 2, 4 x 4 needs 3 and 8 x 8 needs 8 of
    // its 64.
    const uint32_t side = IntegerSqrt(block > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(block));
    const uint32_t threshold = side <= 2 ? 1 : side <= 4 ? side - 1 : side;

    const uint32_t sbpl = src->bytesPerLine, dbpl = dst->bytesPerLine;
    const bool wider = W >= Sw;
    HeapArray<uint8_t> in, out;
    HeapArray<uint32_t> counts, edges;
    if (!in.allocate(sbpl + 8) || !out.allocate(dbpl + 8, true) || !counts.allocate(W) ||
        !edges.allocate(uint64_t(W) + 1))
        return VS_NO_MEMORY;
    // Wider: destination pixel x samples source pixel edges[x]. Narrower:
    // destination pixel d covers source pixels edges[d] .. edges[d + 1] - 1.
    for (uint32_t x = 0; x <= W; ++x) edges[x] = NearestIndex(x, Sw, W);

    BitmapAccess sourceAccess(src), destinationAccess(dst);
    // Rows are counted in one logical order for both bitmaps and converted at each transfer, so
    // source and destination may differ in line order.
    auto storedOf = [](const BitmapRecord* b, uint32_t line) {
        return b->orientation == 4 ? int32_t(uint32_t(b->height) - 1 - line) : int32_t(line);
    };
    StatusProgress progress(0, 100, H);
    int32_t rc = progress.Start();
    // p is the first source line of the current block and a the remainder carried along in units
    // of 1/H; a stays below H between rows.
    uint64_t p = 0;
    uint32_t a = 0;
    int64_t last = -1;
    for (uint32_t y = 0; y < H && rc == VS_OK; ++y) {
        // While p stands still, as it can when enlarging, the row left in `out` is simply written
        // again.
        if (int64_t(p) > last) {
            last = int64_t(p);
            // A block takes one more line when the remainder is about to carry. For 10 lines onto
            // 4 (q = 2, r = 2) the blocks are 0-1, 2-4, 5-6 and 7-9.
            const uint64_t n = by + (uint64_t(a) + py.r >= H ? 1 : 0);
            memset(counts.get(), 0, size_t(W) * 4);
            uint32_t line = p < Sh ? uint32_t(p) : Sh - 1;
            for (uint64_t i = 0; i < n && rc == VS_OK; ++i) {
                if ((rc = ReadLine(src, in.get(), storedOf(src, line), sbpl)) != VS_OK) break;
                const uint8_t* bitsIn = in.get();
                // The leftmost pixel is the top bit: pixel 10 is read from byte 1 with a shift of
                // 5.
                auto value = [bitsIn](uint32_t i) { return uint32_t(bitsIn[i >> 3] >> (7 - (i & 7))) & 1; };
                if (wider) {
                    for (uint32_t x = 0; x < W; ++x) counts[x] += value(edges[x]) == counted;
                } else {
                    for (uint32_t d = 0; d < W; ++d) {
                        uint32_t c = 0;
                        for (uint32_t s = edges[d]; s < edges[d + 1]; ++s) c += value(s) == counted;
                        counts[d] += c;
                    }
                }
                if (line + 1 < Sh) ++line;
            }
            if (rc != VS_OK) break;
            uint8_t* o = out.get();
            memset(o, 0, dbpl);
            for (uint32_t x = 0; x < W; ++x) {
                const uint32_t v = counts[x] >= threshold ? counted : 1 - counted;
                if (v) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        }
        p += py.q;
        a += py.r;
        if (a >= H) {
            a -= H;
            ++p;
        }
        if ((rc = WriteLine(dst, out.get(), storedOf(dst, y), dbpl)) != VS_OK) break;
        rc = progress.Step();
    }
    return rc;
}

// Between two allocated bitmaps of one depth and colour order.
int32_t ResizeBitmapData(BitmapRecord* src, BitmapRecord* dst, uint32_t flags) {
    if (!Allocated(src) || !Allocated(dst)) return VS_INVALID_BITMAP;
    if (src->bitsPerPixel != dst->bitsPerPixel || src->colorOrder != dst->colorOrder) return VS_INVALID_PARAM;
    if (src->width < 1 || src->height < 1 || dst->width < 1 || dst->height < 1) return VS_INVALID_PARAM;
    if (!IsStretchDepth(src->bitsPerPixel)) return VS_INVALID_PARAM;
    // The order of the tests sets the precedence: area count, resampling, cubic, then nearest.
    // Cubic is used only if at least one axis grows, so 100 x 100 to 200 x 50 qualifies, while a
    // pure reduction is resampled.
    if ((flags & RZ_BILEVEL_AREA) && src->bitsPerPixel == 1) return ResizeBilevelByArea(src, dst);
    const bool grows = dst->width > src->width || dst->height > src->height;
    if ((flags & RZ_RESAMPLE) || ((flags & RZ_CUBIC) && !grows))
        return ResampleBitmapData(src, dst, BITMAP_RECORD_SIZE);
    if (flags & RZ_CUBIC) return ResampleBitmapBicubicData(src, dst, BITMAP_RECORD_SIZE);
    return ResizeNearest(src, dst);
}

}  // namespace
}  // namespace geometry
}  // namespace vorn

using namespace vorn;
using namespace vorn::geometry;

extern "C" {

// Without a resampling flag, the result is built in separate storage and swapped in at the end, so
// a failure there leaves the bitmap's record and pixels as they were.
int32_t VORN_API ResizeBitmap(BitmapRecord* bitmap, int32_t width, int32_t height, uint32_t flags) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (width == bitmap->width && height == bitmap->height) return VS_OK;
    if (CompleteAspectSize(&width, &height, bitmap->width, bitmap->height) != VS_OK) return VS_INVALID_PARAM;
    // The area flag is dropped unless the bitmap is 1-bit gray. Where it holds, RZ_RESAMPLE is
    // removed, because the resampling branch below is tested first and would win.
    if (flags & RZ_BILEVEL_AREA) {
        if (bitmap->bitsPerPixel != 1 || GetBitmapGrayKind(bitmap) == GK_NOT_GRAY)
            flags &= ~uint32_t(RZ_BILEVEL_AREA);
        else
            flags &= ~uint32_t(RZ_RESAMPLE);
    }
    // The overlays are scaled from the old size to the new one (a record of
    // the new geometry stands for the result).
    BitmapRecord resized = *bitmap;
    // Only the extents change; line length and data still describe the old bitmap, so this record
    // must not be used to reach pixels.
    resized.width = width;
    resized.height = height;
    return geometry::WithFollowingOverlays(
        bitmap, true, [&](OverlayBlock* o) { return ResizeOverlays(o, bitmap, &resized, flags); },
        [&]() -> int32_t {
            if (flags & (RZ_RESAMPLE | RZ_CUBIC)) {
                const bool grows = width > bitmap->width || height > bitmap->height;
                return (flags & RZ_RESAMPLE) || !grows ? ResampleBitmap(bitmap, width, height)
                                                       : ResampleBitmapBicubic(bitmap, width, height);
            }
            HeapArray<BitmapRecord> fresh;
            if (!fresh.allocate(1, true)) return VS_NO_MEMORY;
            int32_t rc = CreateBitmapLike(fresh.get(), bitmap, BITMAP_RECORD_SIZE, width, height, bitmap->bitsPerPixel,
                                          BP_STORAGE);
            if (rc != VS_OK) return rc;
            rc = ResizeBitmapData(bitmap, fresh.get(), flags);
            if (rc != VS_OK) {
                // The new record shares the palette and region: only its storage goes.
                DestroyBitmapLike(fresh.get(), BP_STORAGE);
                return rc;
            }
            // The old storage goes only after the new lines are complete. The copied record then
            // takes over the new storage, so `fresh` must not destroy it as well.
            DestroyBitmapLike(bitmap, BP_STORAGE);
            memcpy(bitmap, fresh.get(), sizeof(BitmapRecord));
            return VS_OK;
        });
}

int32_t VORN_API ResizeBitmapInto(BitmapRecord* source, BitmapRecord* destination, uint32_t flags) {
    if (!source || !destination) return VS_INVALID_PARAM;
    if (source->structSize != BITMAP_RECORD_SIZE || destination->structSize != BITMAP_RECORD_SIZE)
        return VS_BAD_STRUCT_SIZE;
    const uint32_t so = source->orientation, d = destination->orientation;
    // Orientations 1 and 4 differ only in line order, which the line loops undo themselves; any
    // other mismatch needs a turned copy of the source.
    const bool lineOrder = (so == 1 || so == 4) && (d == 1 || d == 4);
    HeapArray<BitmapRecord> turned;
    BitmapRecord* from = source;
    if (so != d && !lineOrder) {
        if (!turned.allocate(1, true)) return VS_NO_MEMORY;
        const int32_t rc = ChangeOrientationCore(turned.get(), source, BITMAP_RECORD_SIZE, d, BP_ALL);
        if (rc != VS_OK) return rc;
        from = turned.get();
    }
    // Overlays the destination carries of its own are rescaled from the
    // source's size to the destination's, and kept only when the lines are done.
    const bool own = destination->overlays != source->overlays;
    const int32_t rc = geometry::WithFollowingOverlays(
        destination, own, [&](OverlayBlock* o) { return ResizeOverlays(o, source, destination, flags); },
        [&] { return ResizeBitmapData(from, destination, flags); });
    // The temporary copy was made with BP_ALL and is released the same way, whether or not the
    // resizing succeeded.
    if (from != source) DestroyBitmapLike(from, BP_ALL);
    return rc;
}

}  // extern "C"
