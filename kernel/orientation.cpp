// Orientation codes: the transform between two codes, point and rectangle
// mapping, the like copy of a record, and small geometry helpers. The change
// of a record's orientation turns pixels and lives with the turns in geometry/.
#include "kernel.h"
#include "kernel_internal.h"

#include <string.h>

namespace {

bool ValidCode(uint32_t c) { return c >= 1 && c <= 8; }
bool SwapsAxes(uint32_t c) { return c >= 5 && c <= 8; }

void MapPoint(int32_t flip, int32_t angle, int32_t W, int32_t H, int32_t* x, int32_t* y) {
    int32_t px = *x, py = *y;
    if (flip) py = H - py - 1;
    switch (angle) {
        case 90: {
            int32_t t = H - py - 1;
            py = px;
            px = t;
            break;
        }
        case 180:
            px = W - px - 1;
            py = H - py - 1;
            break;
        case 270: {
            int32_t t = py;
            py = W - px - 1;
            px = t;
            break;
        }
        default: break;
    }
    *x = px;
    *y = py;
}

void MapRect(int32_t flip, int32_t angle, int32_t W, int32_t H, RECT* r) {
    RECT a = *r;
    if (flip) a = RECT{a.left, H - a.bottom, a.right, H - a.top};
    switch (angle) {
        case 90: a = RECT{H - a.bottom, a.left, H - a.top, a.right}; break;
        case 180: a = RECT{W - a.right, H - a.bottom, W - a.left, H - a.top}; break;
        case 270: a = RECT{a.top, W - a.right, a.bottom, W - a.left}; break;
        default: break;
    }
    *r = a;
}

// Stored width and height of the record's image under `given`.
void StoredSizeUnder(const BitmapRecord* record, uint32_t given, int32_t* W, int32_t* H) {
    int32_t w = record->width, h = record->height;
    if (SwapsAxes(record->orientation)) {
        int32_t t = w;
        w = h;
        h = t;
    }  // displayed size
    if (SwapsAxes(given)) {
        int32_t t = w;
        w = h;
        h = t;
    }
    *W = w;
    *H = h;
}

// Runs map(flip, angle, W, H) with the transform from the record's code to
// `other` over the record's stored size (toStored false), or from `other` to
// the record's code over the size the image has stored under `other`.
template <typename Map>
int32_t MapUnder(const BitmapRecord* record, uint32_t other, bool toStored, Map map) {
    if (record->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (record->orientation == other) return VS_OK;
    int32_t flip, angle;
    const uint32_t from = toStored ? other : record->orientation, to = toStored ? record->orientation : other;
    if (OrientationTransform(from, to, &flip, &angle) != VS_OK) return VS_INVALID_PARAM;
    int32_t W = record->width, H = record->height;
    if (toStored) StoredSizeUnder(record, other, &W, &H);
    map(flip, angle, W, H);
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API OrientationTransform(uint32_t from, uint32_t to, int32_t* flipOut, int32_t* angleOut) {
    if (!flipOut || !angleOut || !ValidCode(from) || !ValidCode(to)) return VS_INVALID_PARAM;
    //                       1  2  3    4  5   6   7    8
    static const int u[9] = {0, 0, 0, 0, 1, 1, 0, 1, 0};
    static const int m[9] = {0, 0, 1, 0, 0, 0, 0, 0, 0};
    static const int a[9] = {0, 0, 0, 180, 0, 90, 90, 270, 270};
    static const int s[9] = {0, 0, 180, 180, 0, 90, 90, 270, 270};
    int flip = u[from];
    int mirrored = m[from];
    int angle = a[from] - s[to];
    if (to == 2 || to == 4 || to == 5 || to == 7) {
        flip ^= 1;
        angle = -angle;
    }
    if (flip && mirrored) {
        flip = 0;
        mirrored = 0;
        angle += 180;
    }
    if (mirrored) {
        angle -= 180;
        flip = 1;
    }
    while (angle < 0) angle += 360;
    while (angle >= 360) angle -= 360;
    *flipOut = flip;
    *angleOut = angle;
    return VS_OK;
}

int32_t VORN_API PointFromBitmapOrientation(const BitmapRecord* record, uint32_t target, int32_t* x, int32_t* y) {
    if (!record || !x || !y) return VS_INVALID_PARAM;
    return MapUnder(record, target, false,
                    [&](int32_t f, int32_t a, int32_t W, int32_t H) { MapPoint(f, a, W, H, x, y); });
}

int32_t VORN_API PointToBitmapOrientation(const BitmapRecord* record, uint32_t given, int32_t* x, int32_t* y) {
    if (!record || !x || !y) return VS_INVALID_PARAM;
    return MapUnder(record, given, true,
                    [&](int32_t f, int32_t a, int32_t W, int32_t H) { MapPoint(f, a, W, H, x, y); });
}

int32_t VORN_API RectFromBitmapOrientation(const BitmapRecord* record, uint32_t target, RECT* rect) {
    if (!record || !rect) return VS_INVALID_PARAM;
    return MapUnder(record, target, false,
                    [&](int32_t f, int32_t a, int32_t W, int32_t H) { MapRect(f, a, W, H, rect); });
}

int32_t VORN_API RectToBitmapOrientation(const BitmapRecord* record, uint32_t given, RECT* rect) {
    if (!record || !rect) return VS_INVALID_PARAM;
    return MapUnder(record, given, true,
                    [&](int32_t f, int32_t a, int32_t W, int32_t H) { MapRect(f, a, W, H, rect); });
}

int32_t VORN_API CreateBitmapLike(BitmapRecord* destination, BitmapRecord* source, uint32_t structSize, int32_t width,
                                  int32_t height, int32_t bits, uint32_t parts) {
    if (vorn::ShortOfFlags(source)) return VS_BAD_STRUCT_SIZE;
    if (!destination || !source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (source->structSize != BITMAP_RECORD_SIZE || structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // A record made like itself would be cleared before it is read.
    if (destination == source) return VS_INVALID_PARAM;
    int32_t r = InitBitmapHandle(destination, structSize, width, height, bits);
    if (r != VS_OK) return r;
    const uint32_t carried = BF_CARRIED | BF_RUNLENGTH | BF_STRIPS | BF_DISK | BF_SIGNED;
    destination->flags = source->flags & carried;
    destination->orientation = source->orientation;
    destination->xResolution = source->xResolution;
    destination->yResolution = source->yResolution;
    destination->colorOrder = source->colorOrder;

    if (parts & BP_STORAGE) {
        uint32_t type = (source->flags & BF_RUNLENGTH) ? 513u
                        : (source->flags & BF_STRIPS)  ? 1024u
                        : (source->flags & BF_DISK)    ? 128u
                                                       : 1u;
        r = (parts & BP_UNCLEARED) ? AllocateBitmapUncleared(destination, type) : AllocateBitmap(destination, type);
        if (r != VS_OK) {
            destination->flags &= ~(uint32_t)(BF_RUNLENGTH | BF_STRIPS | BF_DISK);
            return r;
        }
    }
    if (parts & BP_PALETTE) {
        r = CopyBitmapPalette(destination, source);
        if (r != VS_OK) {
            DestroyBitmapLike(destination, parts & BP_STORAGE);
            return r == 0 ? VS_NO_MEMORY : r;
        }
    } else {
        destination->palette = source->palette;
    }
    destination->colors = source->colors;
    CopyBitmapAttributes(destination, source);

    if (parts & BP_REGION) {
        RegionCopyHook hook = (RegionCopyHook)GetKernelHook(1);
        destination->region = nullptr;
        if (hook) {
            RegionRecord* own = source->region;
            r = hook(source, source, 0, 0);
            // A hook that left the word as it was made no copy: the
            // destination must not own the source's region.
            destination->region = source->region != own ? source->region : nullptr;
            source->region = own;
            if (r != VS_OK) {
                // A region the hook made before failing is the destination's
                // own: it goes with the undo.
                DestroyBitmapLike(destination, (parts & (BP_STORAGE | BP_PALETTE)) | BP_REGION);
                return r;
            }
        }
    } else {
        destination->region = source->region;
    }
    if (parts & BP_OVERLAYS) {
        destination->overlays = nullptr;
        r = CopyOverlays(&destination->overlays, source->overlays);
        if (r != VS_OK) {
            DestroyBitmapLike(destination, parts & (BP_STORAGE | BP_PALETTE | BP_REGION));
            return r;
        }
    } else {
        destination->overlays = source->overlays;
    }
    if ((parts & BP_STORAGE) && source->colorOrder == CO_GRAY && source->bitsPerPixel == bits) {
        destination->colorOrder = CO_GRAY;
        r = CopyBitWindow(destination, source);
        if (r != VS_OK) {
            DestroyBitmapLike(destination, parts);
            return r;
        }
    }
    if (destination->byteTable && source->byteTable) memcpy(destination->byteTable, source->byteTable, 256);
    return VS_OK;
}

int32_t VORN_API DestroyBitmapLike(BitmapRecord* record, uint32_t parts) {
    if (!record) return VS_INVALID_PARAM;
    if (!(parts & BP_PALETTE)) record->palette = nullptr;
    if (!(parts & BP_REGION)) record->region = nullptr;
    if (!(parts & BP_OVERLAYS)) record->overlays = nullptr;
    if (parts & BP_STORAGE) {
        FreeBitmap(record);
    } else {
        if (record->palette) {
            GlobalFreePtr(record->palette);
            record->palette = nullptr;
        }
        if (record->region) {
            FreeRegionRecord(record->region);
            record->region = nullptr;
        }
        // Own overlays go too: a like copy made with part 8 holds a block of its own.
        if (record->overlays) {
            FreeOverlays(record->overlays);
            record->overlays = nullptr;
        }
    }
    return VS_OK;
}

uint32_t VORN_API IntegerSqrt(uint32_t n) {
    if (n == 0) return 0;
    if (n < 4) return 1;
    uint32_t r = n / 2;
    for (;;) {
        uint32_t q = n / r;
        uint32_t d = (r > q ? r - q : q - r) / 2;
        if (d == 0) break;
        r = (r < q ? r : q) + d;
    }
    // The iteration can settle one above the floor.
    while ((uint64_t)r * r > n) --r;
    while ((uint64_t)(r + 1) * (r + 1) <= n) ++r;
    return r;
}

const uint8_t* VORN_API GetBitCountTable(void) {
    struct Table {
        uint8_t v[256];
        Table() {
            for (int i = 0; i < 256; ++i) {
                int c = 0;
                for (int k = 0; k < 8; ++k) c += (i >> k) & 1;
                v[i] = (uint8_t)c;
            }
        }
    };
    static const Table table;  // initialised once, thread-safe
    return table.v;
}

uint32_t VORN_API ImageDataSize(uint32_t width, uint32_t height, uint32_t bits) {
    // In 64 bits: a line's bit count passes 32 bits long before its size
    // does. A size past 32 bits answers the largest, which no block meets.
    const uint64_t line = vorn::AlignedRowBytes(width, bits);
    if (line == 0 || height == 0) return 0;
    return line > 0xFFFFFFFFull / height ? 0xFFFFFFFFu : static_cast<uint32_t>(line * height);
}

uint32_t VORN_API FillBitmapInfoHeader(BITMAPINFOHEADER* header, int32_t width, int32_t height, int32_t bits) {
    if (!header) return 0;
    memset(header, 0, sizeof *header);
    int32_t count = bits <= 1 ? 1 : bits <= 4 ? 4 : bits <= 8 ? 8 : 24;
    header->biSize = 40;
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = (WORD)count;
    // A negative height is a top-down image of as many lines.
    const uint32_t lines = height < 0 ? 0u - (uint32_t)height : (uint32_t)height;
    header->biSizeImage = ImageDataSize((uint32_t)width, lines, (uint32_t)count);
    return header->biSizeImage;
}

RECT* VORN_API SetRectValues(RECT* rect, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    if (rect) *rect = RECT{left, top, right, bottom};
    return rect;
}

int32_t VORN_API RectIsEmpty(const RECT* r) { return (!r || r->right <= r->left || r->bottom <= r->top) ? 1 : 0; }

int32_t VORN_API IntersectRectValues(RECT* out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return 0;
    RECT i{a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
           a->right < b->right ? a->right : b->right, a->bottom < b->bottom ? a->bottom : b->bottom};
    *out = i;
    return RectIsEmpty(&i) ? 0 : 1;
}

}  // extern "C"
