// DIBFromBitmap and MoveBitmapToDIB: the way back from a bitmap record to a
// packed DIB. Specified with the kernel's DIB services, built here because
// they change depth through the colour library and orientation through this
// one. The copy converts through ChangeBitmapDepth into a private record;
// the move converts row by row, or hands over the bitmap's own DIB block
// when it already holds the rows in DIB order.
#include <stdint.h>
#include <string.h>

#include "colour/colour.h"
#include "geometry.h"
#include "kernel/owners.h"

using vorn::GlobalView;
using vorn::HeapBlock;
using vorn::OwnedGlobal;

namespace {

// DIB depth of a bitmap, and the conversion that gets there.
struct DibTarget {
    uint32_t bits;
    bool asStored;        // rows as stored
    uint32_t depthFlags;  // for ChangeBitmapDepth otherwise
};

DibTarget targetOf(const BitmapRecord* b) {
    const uint32_t bits = uint32_t(b->bitsPerPixel), order = b->colorOrder;
    switch (bits) {
        case 1:
        case 4:
        case 8: return {bits, true, 0};
        case 2:
        case 3: return {4, false, 2};
        case 5:
        case 6:
        case 7: return {8, false, 2};
        case 12: return {24, false, DF_BGR};
        case 16:
            if (order == CO_GRAY) return {24, false, DF_BGR};
            return {16, order == CO_BGR, DF_BGR};
        case 24:
        case 32: return {bits, order == CO_BGR, DF_BGR};
        case 48: return {24, false, DF_BGR};
        default: return {32, false, DF_BGR};  // 64
    }
}

uint32_t headerBytes(uint32_t kind) { return kind == DHK_V4 ? 108 : kind == DHK_V5 ? 124 : 40; }

// Colour-table entries of a DIB of `bits` for a bitmap of `colors`: at most
// 2^bits, and 2^bits for a count of 0, which the header's 0 stands for.
uint32_t tableEntries(uint32_t colors, uint32_t bits) {
    if (bits > 8) return 0;
    const uint32_t full = 1u << bits;
    return colors && colors < full ? colors : full;
}

uint64_t dibRowBytes(uint64_t width, uint32_t bits) { return ((width * bits + 31) >> 3) & ~uint64_t(3); }

// Saturates where the signed field of the header ends.
int32_t pelsPerMetre(int32_t dpi) {
    const int64_t ppm = (int64_t(dpi) * 10000 + 127) / 254;
    return ppm > INT32_MAX ? INT32_MAX : ppm < INT32_MIN ? INT32_MIN : int32_t(ppm);
}

// One stored line read whole: a line that fails or comes back short (a file
// shorter than its lines, a strip that cannot be brought in) has no rows
// to give.
bool ReadWhole(BitmapRecord* b, void* out, int32_t line, uint32_t bytes) {
    return GetBitmapRow(b, out, line, bytes) == int32_t(bytes);
}

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// Header and colour table at the start of the block.
void writeHeader(uint8_t* p, uint32_t kind, int32_t width, int32_t height, uint32_t bits, uint32_t imageSize,
                 const BitmapRecord* resolutionOf, uint32_t colours, const BitmapRecord* paletteOf) {
    const uint32_t size = headerBytes(kind);
    memset(p, 0, size);
    put32(p, size);
    put32(p + 4, uint32_t(width));
    put32(p + 8, uint32_t(height));
    put16(p + 12, 1);
    put16(p + 14, uint16_t(bits));
    put32(p + 20, imageSize);
    put32(p + 24, uint32_t(pelsPerMetre(resolutionOf->xResolution)));
    put32(p + 28, uint32_t(pelsPerMetre(resolutionOf->yResolution)));
    put32(p + 32, colours);
    if (size == 124) memcpy(p + 56, "BGRs", 4);
    if (colours) {
        RGBQUAD* table = reinterpret_cast<RGBQUAD*>(p + size);
        memset(table, 0, colours * sizeof(RGBQUAD));
        GetBitmapPaletteEntries(paletteOf, 0, colours, table);
        for (uint32_t i = 0; i < colours; ++i) table[i].rgbReserved = 0;
    }
}

// A new zero-filled movable block for a DIB, or null.
OwnedGlobal newDib(uint64_t size) {
    return OwnedGlobal(size <= 0x7FFFFFFFull ? GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(size)) : nullptr);
}

bool storedTopDown(const BitmapRecord* b) { return b->orientation != 4; }

// Clears the bits of a DIB row after its last pixel: a conversion in place
// leaves the source's bytes (or a stale nibble) behind the converted pixels.
void clearRowTail(uint8_t* row, uint64_t usedBits, uint64_t rowBytes) {
    const uint64_t full = usedBits >> 3;
    if (usedBits & 7) row[full] &= uint8_t(0xFF00u >> (usedBits & 7));
    const uint64_t from = (usedBits + 7) >> 3;
    if (from < rowBytes) memset(row + from, 0, size_t(rowBytes - from));
}

// Hands over the bitmap's own DIB block: the rows move to follow the new
// header and table before the block shrinks, and only after it grew.
HGLOBAL handOverBlock(BitmapRecord* bitmap, uint32_t kind, uint32_t bits, uint32_t colours, uint32_t imageSize) {
    HGLOBAL h = reinterpret_cast<HGLOBAL>(uintptr_t(bitmap->storageHandle));
    const SIZE_T old = GlobalSize(h);
    const uint32_t offset = headerBytes(kind) + 4 * colours;
    const uint64_t total = uint64_t(offset) + imageSize;
    if (!h || old < uint64_t(bitmap->dataOffset) + imageSize || total > 0x7FFFFFFFull) return nullptr;
    if (total > old) {
        HGLOBAL grown = GlobalReAlloc(h, SIZE_T(total), GMEM_MOVEABLE);
        if (!grown) return nullptr;  // the bitmap is as it was
        h = grown;
        bitmap->storageHandle = uint32_t(uintptr_t(h));
    }
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
    if (!p) return nullptr;
    memmove(p + offset, p + bitmap->dataOffset, imageSize);
    writeHeader(p, kind, bitmap->width, bitmap->height, bits, imageSize, bitmap, colours, bitmap);
    GlobalUnlock(h);
    if (total < old) {
        HGLOBAL shrunk = GlobalReAlloc(h, SIZE_T(total), GMEM_MOVEABLE);
        if (shrunk) h = shrunk;  // a block that stays larger is still a whole DIB
    }
    // The block is the DIB's now: the record lets go of it and keeps nothing else.
    bitmap->flags &= ~uint32_t(BF_ALLOCATED | BF_MEMORY | BF_GLOBAL_BLOCK | BF_LOCKED);
    bitmap->storageHandle = 0;
    bitmap->data = nullptr;
    bitmap->dataOffset = 0;
    FreeBitmapExtras(bitmap);
    FreeBitmap(bitmap);
    return h;
}

}  // namespace

extern "C" {

HGLOBAL VORN_API DIBFromBitmapCore(BitmapRecord* bitmap, uint32_t headerKind) {
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return nullptr;
    HeapBlock own(sizeof(BitmapRecord));
    if (!own) return nullptr;
    BitmapRecord* priv = own.as<BitmapRecord>();
    memcpy(priv, bitmap, sizeof(BitmapRecord));
    // Set once priv holds converted or turned storage of its own; until then
    // it shares the bitmap's.
    vorn::BitmapOwner converted;

    const DibTarget target = targetOf(bitmap);
    if (!target.asStored) {
        if (ChangeBitmapDepth(bitmap, priv, sizeof(BitmapRecord), int32_t(target.bits), target.depthFlags, nullptr,
                              nullptr, 0, nullptr, nullptr) != VS_OK)
            return nullptr;
        converted.reset(priv);
    }
    if (priv->orientation != 1 && priv->orientation != 4) {
        if (converted) {
            if (ChangeOrientationCore(nullptr, priv, sizeof(BitmapRecord), 4, 0) != VS_OK) return nullptr;
        } else {
            if (ChangeOrientationCore(priv, bitmap, sizeof(BitmapRecord), 4, BP_ALL) != VS_OK) return nullptr;
            converted.reset(priv);
        }
    }

    const uint32_t bits = uint32_t(priv->bitsPerPixel);
    const uint32_t colours = tableEntries(priv->colors, bits);
    const uint64_t imageSize = uint64_t(priv->bytesPerLine) * uint32_t(priv->height);
    const uint32_t offset = headerBytes(headerKind) + 4 * colours;
    if (imageSize > 0xFFFFFFFFull) return nullptr;
    OwnedGlobal block = newDib(imageSize + offset);
    GlobalView view(block.get());
    if (!view.Holds(0, size_t(imageSize + offset))) return nullptr;
    uint8_t* p = view.data();
    writeHeader(p, headerKind, priv->width, priv->height, bits, uint32_t(imageSize), bitmap, colours, priv);
    {
        // Rows the bitmap holds as they are come from the bitmap itself: a
        // strip store it shares with the private record counts what it
        // saves in the record that reads it.
        BitmapRecord* from = converted ? priv : bitmap;
        vorn::BitmapAccess access(from);
        const int32_t h = from->height;
        for (int32_t i = 0; i < h; ++i) {
            const int32_t line = storedTopDown(from) ? h - 1 - i : i;
            if (!ReadWhole(from, p + offset + size_t(i) * from->bytesPerLine, line, from->bytesPerLine)) return nullptr;
        }
    }
    view.Unlock();
    return block.release();
}

HGLOBAL VORN_API DIBFromBitmap(BitmapRecord* bitmap, uint32_t headerKind) {
    if (!bitmap || bitmap->structSize != sizeof(BitmapRecord)) return nullptr;
    return DIBFromBitmapCore(bitmap, headerKind);
}

HGLOBAL VORN_API MoveBitmapToDIBCore(BitmapRecord* bitmap, uint32_t headerKind) {
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED) || (bitmap->flags & BF_LOCKED)) return nullptr;
    const DibTarget target = targetOf(bitmap);
    const uint32_t bits = uint32_t(bitmap->bitsPerPixel), dibBits = target.bits;
    const bool turned = bitmap->orientation >= 5 && bitmap->orientation <= 8;
    const int32_t width = turned ? bitmap->height : bitmap->width;
    const int32_t height = turned ? bitmap->width : bitmap->height;
    if (width <= 0 || height <= 0) return nullptr;
    const uint64_t rowBytes = dibRowBytes(uint64_t(width), dibBits);
    const uint64_t imageSize = rowBytes * uint64_t(height);
    const uint32_t colours = tableEntries(bitmap->colors, dibBits);
    const uint32_t offset = headerBytes(headerKind) + 4 * colours;
    if (imageSize + offset > 0x7FFFFFFFull) return nullptr;
    const bool sameFormat = dibBits == bits && (bits <= 8 || bitmap->colorOrder == CO_BGR);

    // The bitmap's own DIB block, when it holds the rows bottom up and is not
    // a block the caller kept.
    const uint32_t plainDib = BF_MEMORY | BF_GLOBAL_BLOCK;
    if (sameFormat && (bitmap->flags & plainDib) == plainDib &&
        !(bitmap->flags & (BF_USER_MEMORY | BF_DISK | BF_RUNLENGTH | BF_TILES | BF_STRIPS)) &&
        bitmap->orientation == 4 && bitmap->bytesPerLine == rowBytes)
        return handOverBlock(bitmap, headerKind, dibBits, colours, uint32_t(imageSize));

    OwnedGlobal block = newDib(imageSize + offset);
    if (!block) return nullptr;
    if (bitmap->orientation != 1 && bitmap->orientation != 4 &&
        ChangeOrientationCore(nullptr, bitmap, sizeof(BitmapRecord), 4, 0) != VS_OK)
        return nullptr;
    if (bitmap->width != width || bitmap->height != height) return nullptr;
    GlobalView view(block.get());
    if (!view.Holds(0, size_t(imageSize + offset))) return nullptr;
    uint8_t* p = view.data();
    {
        vorn::BitmapAccess access(bitmap);
        const bool topDown = storedTopDown(bitmap);
        if (sameFormat) {
            for (int32_t i = 0; i < height; ++i)
                if (!ReadWhole(bitmap, p + offset + size_t(i) * rowBytes, topDown ? height - 1 - i : i,
                               uint32_t(rowBytes)))
                    return nullptr;
        } else {
            const uint32_t workBytes =
                (rowBytes > bitmap->bytesPerLine ? uint32_t(rowBytes) : bitmap->bytesPerLine) + 8;
            HeapBlock work(workBytes);
            HeapBlock table = HeapBlock::Adopt(KernelCalloc(256, sizeof(RGBQUAD)));
            if (!work || !table) return nullptr;
            if (bits <= 8) GetBitmapPaletteEntries(bitmap, 0, 256, table.as<RGBQUAD>());
            const bool gray = bitmap->colorOrder == CO_GRAY;
            const vorn::GrayLookupTable grayTable(bitmap, gray ? uint32_t(bits) : 0);
            if (grayTable.failed()) return nullptr;
            const RGBQUAD* sp = gray ? grayTable.get() : table.as<RGBQUAD>();
            const uint32_t flags = gray ? uint32_t(CF_SOURCE_GRAY | CF_SOURCE_WINDOW) : 0u;
            for (int32_t i = 0; i < height; ++i) {
                if (!ReadWhole(bitmap, work.get(), topDown ? height - 1 - i : i, bitmap->bytesPerLine)) return nullptr;
                if (ConvertPixelRows(work.bytes(), width, bits, dibBits, bitmap->colorOrder, CO_BGR, sp,
                                     table.as<RGBQUAD>(), flags, bitmap->lowBit, bitmap->highBit) != VS_OK)
                    return nullptr;
                uint8_t* out = p + offset + size_t(i) * rowBytes;
                memcpy(out, work.get(), size_t(rowBytes));
                clearRowTail(out, uint64_t(width) * dibBits, rowBytes);
            }
        }
    }
    writeHeader(p, headerKind, width, height, dibBits, uint32_t(imageSize), bitmap, colours, bitmap);
    view.Unlock();
    HGLOBAL dib = block.release();
    FreeBitmap(bitmap);
    return dib;
}

HGLOBAL VORN_API MoveBitmapToDIB(BitmapRecord* bitmap, uint32_t headerKind) {
    if (!bitmap || bitmap->structSize != sizeof(BitmapRecord) || (bitmap->flags & BF_SIGNED)) return nullptr;
    return MoveBitmapToDIBCore(bitmap, headerKind);
}

}  // extern "C"
