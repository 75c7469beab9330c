// Packed DIBs (one movable global block) to bitmap records: adoption of
// uncompressed rows, decoding of run-length, bit-field and YUV data.
// Every size that the block announces is checked against the block in
// 64-bit arithmetic before a byte of it is read.
#include "dib.h"
#include "kernel_internal.h"
#include "storage_kinds.h"
#include "owners.h"
#include "storage_change.h"

#include <string.h>

namespace {

using vorn::AlignedRowBytes;
using vorn::GlobalView;
using vorn::HeapBlock;

enum class DibKind { Rgb, Rle8, Rle4, BitFields, Yuv, Jpeg, Unknown };

struct DibHeader {
    uint32_t headerSize;
    int32_t width;
    int32_t height;  // signed: negative means rows stored top down
    uint32_t absHeight;
    uint16_t planes;
    uint16_t bits;
    uint32_t compression;
    uint32_t colorsUsed;
    uint32_t imageSize;
    int32_t xPelsPerMetre;
    int32_t yPelsPerMetre;
    uint32_t entrySize;  // bytes of one colour-table entry
};

inline uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

constexpr uint32_t kYVU9 = VORN_FOURCC('Y', 'V', 'U', '9'), kIF09 = VORN_FOURCC('I', 'F', '0', '9'),
                   kI420 = VORN_FOURCC('I', '4', '2', '0'), kIYUV = VORN_FOURCC('I', 'Y', 'U', 'V'),
                   kYV12 = VORN_FOURCC('Y', 'V', '1', '2'), kYUY2 = VORN_FOURCC('Y', 'U', 'Y', '2'),
                   kUYVY = VORN_FOURCC('U', 'Y', 'V', 'Y'), kYVYU = VORN_FOURCC('Y', 'V', 'Y', 'U'),
                   kCYUV = VORN_FOURCC('c', 'y', 'u', 'v'), kY42T = VORN_FOURCC('Y', '4', '2', 'T'),
                   kY41P = VORN_FOURCC('Y', '4', '1', 'P'), kY41T = VORN_FOURCC('Y', '4', '1', 'T'),
                   kY211 = VORN_FOURCC('Y', '2', '1', '1'), kJPEG = VORN_FOURCC('J', 'P', 'E', 'G'),
                   kMJPG = VORN_FOURCC('M', 'J', 'P', 'G'), kDMB1 = VORN_FOURCC('d', 'm', 'b', '1');

DibKind KindOf(uint32_t compression) {
    switch (compression) {
        case 0: return DibKind::Rgb;
        case 1: return DibKind::Rle8;
        case 2: return DibKind::Rle4;
        case 3: return DibKind::BitFields;
        case kYVU9:
        case kIF09:
        case kI420:
        case kIYUV:
        case kYV12:
        case kYUY2:
        case kUYVY:
        case kYVYU:
        case kCYUV:
        case kY42T:
        case kY41P:
        case kY41T:
        case kY211: return DibKind::Yuv;
        case kJPEG:
        case kMJPG:
        case kDMB1: return DibKind::Jpeg;
        default: return DibKind::Unknown;
    }
}

// The bits per pixel a YUV code may announce besides 24.
uint32_t YuvNativeBits(uint32_t code) {
    switch (code) {
        case kYVU9:
        case kIF09: return 9;
        case kI420:
        case kIYUV:
        case kYV12:
        case kY41P:
        case kY41T: return 12;
        case kY211: return 8;
        default: return 16;
    }
}

// Bytes of YUV data a w x h image needs. Chroma planes round their rows up
// so that the last luma row of an odd height has chroma to read.
uint64_t YuvDataBytes(uint32_t code, uint64_t w, uint64_t h) {
    switch (code) {
        case kYVU9:
        case kIF09: return w * h + 2 * (w / 4) * ((h + 3) / 4);
        case kI420:
        case kIYUV:
        case kYV12: return w * h + 2 * (w / 2) * ((h + 1) / 2);
        case kY41P:
        case kY41T: return (3 * w / 2) * h;
        case kY211: return w * h;
        default: return 2 * w * h;
    }
}

// Reads the header from `avail` readable bytes. 1, or -13 for a header that
// is short, inconsistent or of a size that cannot be.
int32_t ReadDibHeader(const uint8_t* p, uint64_t avail, DibHeader* h) {
    memset(h, 0, sizeof *h);
    if (avail < 4) return VS_INVALID_PARAM;
    h->headerSize = ReadU32(p);
    if (h->headerSize == 12) {
        if (avail < 12) return VS_INVALID_PARAM;
        h->width = ReadU16(p + 4);
        h->height = ReadU16(p + 6);
        h->planes = ReadU16(p + 8);
        h->bits = ReadU16(p + 10);
        h->entrySize = 3;
    } else {
        if (h->headerSize < 40 || h->headerSize > avail) return VS_INVALID_PARAM;
        h->width = (int32_t)ReadU32(p + 4);
        h->height = (int32_t)ReadU32(p + 8);
        h->planes = ReadU16(p + 12);
        h->bits = ReadU16(p + 14);
        h->compression = ReadU32(p + 16);
        h->imageSize = ReadU32(p + 20);
        h->xPelsPerMetre = (int32_t)ReadU32(p + 24);
        h->yPelsPerMetre = (int32_t)ReadU32(p + 28);
        h->colorsUsed = ReadU32(p + 32);
        h->entrySize = 4;
    }
    if (h->width <= 0 || h->height == 0 || h->height == INT32_MIN) return VS_INVALID_PARAM;
    h->absHeight = (uint32_t)(h->height < 0 ? -h->height : h->height);
    // Lines and data sizes of the record are 32-bit.
    if (AlignedRowBytes((uint64_t)h->width, h->bits < 24 ? 24 : h->bits) * h->absHeight > 0xFFFFFFFFull)
        return VS_INVALID_PARAM;
    return VS_OK;
}

// Colour-table entries of palette data, as the DIB lays them out.
uint32_t TableEntries(const DibHeader& h) {
    if (h.bits > 8) return 0;
    return h.colorsUsed ? h.colorsUsed : (1u << h.bits);
}

// Copies the table into a 256-entry buffer; the palette keeps at most
// 2^bits entries. Returns the palette's entry count.
uint32_t ReadColorTable(const uint8_t* table, const DibHeader& h, RGBQUAD* out) {
    uint32_t n = TableEntries(h);
    uint32_t limit = 1u << h.bits;
    if (n > limit) n = limit;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = table + (size_t)i * h.entrySize;
        out[i].rgbBlue = e[0];
        out[i].rgbGreen = e[1];
        out[i].rgbRed = e[2];
        out[i].rgbReserved = 0;
    }
    return n;
}

int32_t ScreenPelsPerMetre(int index, int sizeIndex) {
    HDC dc = GetDC(nullptr);
    int32_t v = 0;
    if (dc) {
        int res = GetDeviceCaps(dc, index), size = GetDeviceCaps(dc, sizeIndex);
        v = size > 0 ? MulDiv(res, 1000, size) : 0;
        ReleaseDC(nullptr, dc);
    }
    return v;
}

int32_t DpiFromPelsPerMetre(int32_t ppm) { return (int32_t)(((int64_t)ppm * 254 + 5000) / 10000); }

void SetResolution(BitmapRecord* b, const DibHeader& h) {
    int32_t x = h.xPelsPerMetre > 0 ? h.xPelsPerMetre : ScreenPelsPerMetre(HORZRES, HORZSIZE);
    int32_t y = h.yPelsPerMetre > 0 ? h.yPelsPerMetre : ScreenPelsPerMetre(VERTRES, VERTSIZE);
    b->xResolution = DpiFromPelsPerMetre(x);
    b->yResolution = DpiFromPelsPerMetre(y);
}

bool Rgb32Masks(const uint32_t* m) { return m[0] == 0xFF && m[1] == 0xFF00 && m[2] == 0xFF0000; }
bool Bgr32Masks(const uint32_t* m) { return m[0] == 0xFF0000 && m[1] == 0xFF00 && m[2] == 0xFF; }
bool Masks555(const uint32_t* m) { return m[0] == 0x7C00 && m[1] == 0x3E0 && m[2] == 0x1F; }
bool Masks565(const uint32_t* m) { return m[0] == 0xF800 && m[1] == 0x7E0 && m[2] == 0x1F; }

// Where the masks of a bit-field DIB are and where its rows begin, from the
// header (`size` readable bytes at `p`). A 40-byte header is followed by the
// three masks. Headers of 52 bytes and more hold them at offset 40, and the
// rows follow the header; some writers repeat the masks after such a header,
// which shows as a block that holds the rows after those 12 bytes and holds
// the header's masks (or masks where the header has none) in them.
bool BitFieldLayout(const uint8_t* p, uint64_t size, const DibHeader& h, uint64_t rowsBytes, uint32_t masks[3],
                    uint64_t* rowsOffset) {
    if (h.headerSize < 40) return false;
    const uint64_t after = (uint64_t)h.headerSize + 12;
    if (h.headerSize < 52) {
        if (size < after) return false;
        memcpy(masks, p + h.headerSize, 12);
        *rowsOffset = after;
        return true;
    }
    memcpy(masks, p + 40, 12);
    *rowsOffset = h.headerSize;
    if (size >= after + rowsBytes) {
        uint32_t copy[3];
        memcpy(copy, p + h.headerSize, 12);
        const bool none = !masks[0] && !masks[1] && !masks[2];
        if (memcmp(copy, masks, 12) == 0 || none) {
            memcpy(masks, copy, 12);
            *rowsOffset = after;
        }
    }
    return true;
}

// One channel of a bit-field pixel: the top `maxBits` bits of its mask span.
struct Channel {
    uint32_t mask;
    int32_t shift;
    Channel(uint32_t m, int32_t maxBits) {
        int32_t low = 0, high = 0;
        if (m) {
            low = (int32_t)LowestSetBit(m);
            high = (int32_t)HighestSetBit(m);
        }
        int32_t n;
        GetBitWindow(32, maxBits, low, high, &n, &mask, &shift);
    }
    inline uint32_t Get(uint32_t pixel, uint32_t full) const {
        uint32_t v = (pixel >> shift) & mask;
        return mask < full ? v * full / mask : v;
    }
};

// Converts `pixels` bit-field pixels from `in` to 5-5-5 or B, G, R, 0 in `out`
// (which may be `in`). Returns false when the masks need no conversion.
bool ConvertBitFields(const uint8_t* in, uint8_t* out, uint32_t bits, uint32_t pixels, const uint32_t* masks) {
    if (bits == 32) {
        if (Rgb32Masks(masks) || Bgr32Masks(masks)) return false;
        Channel r(masks[0], 8), g(masks[1], 8), b(masks[2], 8);
        for (uint32_t i = 0; i < pixels; ++i) {
            uint32_t p = ReadU32(in + 4 * i);
            out[4 * i + 0] = (uint8_t)b.Get(p, 255);
            out[4 * i + 1] = (uint8_t)g.Get(p, 255);
            out[4 * i + 2] = (uint8_t)r.Get(p, 255);
            out[4 * i + 3] = 0;
        }
        return true;
    }
    if (bits == 16) {
        if (Masks555(masks)) return false;
        if (Masks565(masks)) {
            for (uint32_t i = 0; i < pixels; ++i) {
                uint16_t p = ReadU16(in + 2 * i);
                uint16_t q = (uint16_t)(((p >> 6) << 5) | (p & 0x1F));
                memcpy(out + 2 * i, &q, 2);
            }
            return true;
        }
        Channel r(masks[0], 5), g(masks[1], 5), b(masks[2], 5);
        for (uint32_t i = 0; i < pixels; ++i) {
            uint32_t p = ReadU16(in + 2 * i);
            uint16_t q = (uint16_t)((r.Get(p, 31) << 10) | (g.Get(p, 31) << 5) | b.Get(p, 31));
            memcpy(out + 2 * i, &q, 2);
        }
        return true;
    }
    return false;
}

// Rewrites every row of bit-field pixels in place as 5-5-5 or B, G, R, 0.
void NormalizeRows(uint8_t* p, uint32_t bits, int32_t width, int32_t height, const uint32_t* masks, int32_t* rgbMasks) {
    if (rgbMasks) *rgbMasks = bits == 32 && Rgb32Masks(masks) ? 1 : 0;
    if (!p || width <= 0) return;
    uint64_t h = (uint64_t)(height < 0 ? -(int64_t)height : height);
    uint64_t perRow = bits == 16 ? (uint64_t)((width + 1) & ~1) : (uint64_t)width;
    uint64_t rowBytes = AlignedRowBytes((uint64_t)width, bits);
    for (uint64_t y = 0; y < h; ++y)
        if (!ConvertBitFields(p + rowBytes * y, p + rowBytes * y, bits, (uint32_t)perRow, masks)) return;
}

// Decoding into new storage. `pixels` is where the rows begin (run-length
// data: the byte after the header, where its table starts; bit fields:
// after the masks).
// `avail` is how many bytes from `pixels` may be read.
int32_t DecodeChecked(BitmapRecord* bitmap, const uint8_t* header, const DibHeader& h, const uint8_t* pixels,
                      uint64_t avail, const uint32_t* fieldMasks = nullptr) {
    const DibKind kind = KindOf(h.compression);
    bool accepted = false;
    switch (kind) {
        case DibKind::Rgb:
            accepted = h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32;
            break;
        case DibKind::BitFields: accepted = h.bits == 16 || h.bits == 32; break;
        case DibKind::Rle4: accepted = h.bits == 4; break;
        case DibKind::Rle8: accepted = h.bits == 8; break;
        case DibKind::Jpeg: accepted = true; break;
        case DibKind::Yuv:
            accepted = (h.width % 16) == 0 && (h.bits == 24 || h.bits == YuvNativeBits(h.compression));
            break;
        default: break;
    }
    if (!accepted) return VS_NOT_AVAILABLE;
    if (kind == DibKind::Jpeg) {
        // The compressed bytes must lie inside the block.
        if (h.imageSize == 0 || h.imageSize > avail) return VS_INVALID_PARAM;
        int32_t r = AcquireCodecModule(0);
        if (r != VS_OK) return r;
        r = DecodeJPEGInDIB(bitmap, pixels, header);
        ReleaseCodecModule(0);
        if (r != VS_OK) return r;
        SetResolution(bitmap, h);
        bitmap->colorOrder = bitmap->bitsPerPixel > 8 ? CO_BGR : CO_RGB;
        // The codec gives the top line first: the lines are stored top down.
        bitmap->orientation = 1;
        return VS_OK;
    }

    // Palette data has its table after the header: for uncompressed rows
    // the pixels are given past it, for run-length data they begin with it.
    uint32_t tableEntries =
        (kind == DibKind::Rgb || kind == DibKind::Rle4 || kind == DibKind::Rle8) ? TableEntries(h) : 0;
    const uint8_t* table = kind == DibKind::Rgb ? header + h.headerSize : pixels;
    uint64_t tableBytes = kind == DibKind::Rgb ? 0 : (uint64_t)tableEntries * h.entrySize;
    if (tableBytes > avail) return VS_INVALID_PARAM;
    const uint8_t* rows = pixels + tableBytes;
    uint64_t rowsAvail = avail - tableBytes;

    const uint32_t bits = kind == DibKind::Yuv ? 24 : h.bits;
    const uint64_t dibRowBytes = AlignedRowBytes((uint64_t)h.width, h.bits);
    uint64_t need = 0;
    switch (kind) {
        case DibKind::Rgb:
        case DibKind::BitFields: need = dibRowBytes * h.absHeight; break;
        case DibKind::Yuv: need = YuvDataBytes(h.compression, (uint64_t)h.width, h.absHeight); break;
        default: need = h.imageSize; break;  // run-length stream
    }
    if (need > rowsAvail) return VS_INVALID_PARAM;

    int32_t r = InitBitmapHandle(bitmap, BITMAP_RECORD_SIZE, h.width, (int32_t)h.absHeight, (int32_t)bits);
    if (r != VS_OK) return r;
    HeapBlock work(bitmap->bytesPerLine);
    if (!work) return VS_NO_MEMORY;
    uint8_t* row = (uint8_t*)work.get();

    uint32_t memType = 1;
    if (GetLoaderMemoryType(&memType) != VS_OK) memType = 1;
    r = AllocateBitmap(bitmap, memType);
    if (r != VS_OK) return r;
    LockBitmapMemory(bitmap);

    if (tableEntries) {
        RGBQUAD pal[256];
        uint32_t n = ReadColorTable(table, h, pal);
        if (SetBitmapPalette(bitmap, pal, n) != VS_OK) {
            UnlockBitmapMemory(bitmap);
            FreeBitmap(bitmap);
            return VS_NO_MEMORY;
        }
    }

    int32_t rgbMasks = 0;
    bool copyRows = kind == DibKind::Rgb;
    if (kind == DibKind::BitFields) {
        uint32_t masks[3];
        if (fieldMasks)
            memcpy(masks, fieldMasks, 12);
        else
            memcpy(masks, header + 40, 12);
        if (DecodeBitFieldRows(bitmap, rows, row, masks, &rgbMasks) == 0) copyRows = true;
    }
    if (copyRows) {
        for (uint32_t i = 0; i < h.absHeight; ++i)
            PutBitmapRow(bitmap, rows + dibRowBytes * i, (int32_t)i, bitmap->bytesPerLine);
    } else if (kind == DibKind::Rle4 || kind == DibKind::Rle8) {
        DecodeRunLengthRows(bitmap, rows, row, h.imageSize, true);  // new storage is cleared
    } else if (kind == DibKind::Yuv) {
        const uint32_t w = (uint32_t)h.width, hh = h.absHeight;
        const uint32_t code = h.compression;
        const uint8_t* yPlane = rows;
        const uint8_t* first = rows + (size_t)w * hh;  // chroma plane that follows luma
        uint32_t cw = 0, crows = 0, div = 1;
        if (code == kYVU9 || code == kIF09) {
            cw = w / 4;
            crows = (hh + 3) / 4;
            div = 4;
        }
        if (code == kI420 || code == kIYUV || code == kYV12) {
            cw = w / 2;
            crows = (hh + 1) / 2;
            div = 2;
        }
        const uint8_t* second = first + (size_t)cw * crows;
        for (uint32_t y = 0; y < hh; ++y) {
            const uint8_t* yRow = yPlane + (size_t)w * y;
            const uint8_t* c1 = first + (size_t)cw * (y / div);
            const uint8_t* c2 = second + (size_t)cw * (y / div);
            switch (code) {
                case kYVU9:
                case kIF09: YUV410PlanarRow(yRow, c2, c1, row, w); break;  // V plane first
                case kI420:
                case kIYUV: YUV420PlanarRow(yRow, c1, c2, row, w); break;
                case kYV12: YV12Row(yRow, c2, c1, row, w); break;  // V plane first
                case kYUY2: YUY2Row(rows + (size_t)2 * w * y, row, w); break;
                case kUYVY:
                case kCYUV:
                case kY42T: PackedYUV422Row(rows + (size_t)2 * w * y, row, w, 1, 3, 0, 2); break;
                case kYVYU: PackedYUV422Row(rows + (size_t)2 * w * y, row, w, 0, 2, 3, 1); break;
                case kY41P:
                case kY41T: Y41PRow(rows + (size_t)(3 * w / 2) * y, row, w); break;
                case kY211: Y211Row(rows + (size_t)w * y, row, w); break;
            }
            PutBitmapRow(bitmap, row, (int32_t)y, bitmap->bytesPerLine);
        }
    }

    SetResolution(bitmap, h);
    bitmap->colorOrder = (bitmap->bitsPerPixel > 8 && !rgbMasks) ? CO_BGR : CO_RGB;
    bool followsSign = kind != DibKind::Yuv || h.compression == kYUY2 || h.compression == kCYUV;
    bitmap->orientation = (followsSign && h.height < 0) ? 1 : 4;
    UnlockBitmapMemory(bitmap);
    return VS_OK;
}

// Adoption of an uncompressed (or in-place normalised bit-field) DIB.
int32_t Adopt(BitmapRecord* bitmap, HGLOBAL dib, GlobalView& lock, uint64_t size, const DibHeader& h, int32_t keep) {
    const DibKind kind = KindOf(h.compression);
    const bool fields = kind == DibKind::BitFields;
    if (h.planes != 1 || !(kind == DibKind::Rgb || (fields && (h.bits == 16 || h.bits == 32)))) return VS_NOT_AVAILABLE;
    uint32_t entries = 0;
    switch (h.bits) {
        case 1:
        case 4:
        case 8: entries = TableEntries(h); break;
        case 16:
        case 32: entries = fields ? 0 : h.colorsUsed; break;
        case 24: entries = h.colorsUsed; break;
        default: return VS_NOT_AVAILABLE;
    }
    const uint64_t rowBytes = AlignedRowBytes((uint64_t)h.width, h.bits);
    uint64_t offset = (uint64_t)h.headerSize + (uint64_t)h.entrySize * entries;
    uint32_t masks[3] = {0, 0, 0};
    if (fields && !BitFieldLayout(lock.data(), size, h, rowBytes * h.absHeight, masks, &offset))
        return VS_INVALID_PARAM;
    if (offset + rowBytes * h.absHeight > size || offset > 0xFFFFFFFFull) return VS_INVALID_PARAM;

    int32_t r = InitBitmapHandle(bitmap, BITMAP_RECORD_SIZE, h.width, (int32_t)h.absHeight, h.bits);
    if (r != VS_OK) return r;

    RGBQUAD pal[256];
    uint32_t palCount = h.bits <= 8 ? ReadColorTable(lock.data() + h.headerSize, h, pal) : 0;

    int32_t rgbMasks = 0;
    if (fields) NormalizeRows(lock.data() + offset, h.bits, h.width, h.height, masks, &rgbMasks);

    SetResolution(bitmap, h);
    uint8_t* table = (uint8_t*)GlobalAllocPtr(256, 0);
    if (!table) return VS_NO_MEMORY;
    for (int i = 0; i < 256; ++i) table[i] = (uint8_t)i;
    bitmap->byteTable = table;

    lock.Unlock();
    bitmap->storageHandle = (uint32_t)(uintptr_t)dib;
    bitmap->dataOffset = (uint32_t)offset;
    bitmap->data = nullptr;
    bitmap->flags = BF_ALLOCATED | BF_MEMORY | BF_GLOBAL_BLOCK | (keep ? (uint32_t)BF_USER_MEMORY : 0u);
    bitmap->orientation = h.height < 0 ? 1 : 4;
    bitmap->colorOrder = (h.bits > 8 && !rgbMasks) ? CO_BGR : CO_RGB;
    if (palCount) {
        if (SetBitmapPalette(bitmap, pal, palCount) != VS_OK) {
            // Give the block back to the caller: the record must not own it.
            bitmap->flags = 0;
            GlobalFreePtr(bitmap->byteTable);
            bitmap->byteTable = nullptr;
            return VS_NO_MEMORY;
        }
    }
    return VS_OK;
}

// The block that a DIB handed over names. Some sources hand the locked
// address of their block in place of its handle: the block is taken, and the
// locks its giver left on it go with the giving, so that the block can be
// locked, resized and freed like any other.
HGLOBAL OwnedDibBlock(HGLOBAL dib) {
    HGLOBAL owner = vorn::GivenBlock(dib);
    if (owner == dib) return dib;
    for (int i = 0; i < 256 && (GlobalFlags(owner) & GMEM_LOCKCOUNT) != 0; ++i) GlobalUnlock(owner);
    return owner;
}

}  // namespace

extern "C" {

uint32_t VORN_API LowestSetBit(uint32_t mask) {
    if (!mask) return 0;
    uint32_t i = 0;
    while (!(mask & 1u)) {
        mask >>= 1;
        ++i;
    }
    return i;
}

uint32_t VORN_API HighestSetBit(uint32_t mask) {
    if (!mask) return 0;
    uint32_t i = 31;
    while (!(mask & 0x80000000u)) {
        mask <<= 1;
        --i;
    }
    return i;
}

void VORN_API NormalizeBitFieldsInPlace(void* pixels, uint32_t bits, int32_t width, int32_t height, int32_t* rgbMasks) {
    if (rgbMasks) *rgbMasks = 0;
    if (!pixels || width <= 0) return;
    uint32_t masks[3];
    memcpy(masks, (const uint8_t*)pixels - 12, 12);
    NormalizeRows((uint8_t*)pixels, bits, width, height, masks, rgbMasks);
}

int32_t VORN_API DecodeBitFieldRows(BitmapRecord* bitmap, const void* pixels, uint8_t* workRow, const uint32_t* masks,
                                    int32_t* rgbMasks) {
    const uint32_t bits = (uint32_t)bitmap->bitsPerPixel;
    if (bits == 32 && Rgb32Masks(masks) && rgbMasks) *rgbMasks = 1;
    if ((bits != 16 && bits != 32) || (bits == 32 && (Rgb32Masks(masks) || Bgr32Masks(masks))) ||
        (bits == 16 && Masks555(masks)))
        return 0;
    const uint8_t* in = (const uint8_t*)pixels;
    uint32_t perRow = bits == 16 ? (uint32_t)((bitmap->width + 1) & ~1) : (uint32_t)bitmap->width;
    for (int32_t y = 0; y < bitmap->height; ++y) {
        ConvertBitFields(in + (size_t)bitmap->bytesPerLine * y, workRow, bits, perRow, masks);
        PutBitmapRow(bitmap, workRow, y, bitmap->bytesPerLine);
    }
    return VS_OK;
}

int32_t VORN_API DecodeJPEGInDIB(BitmapRecord* bitmap, const void* data, const void* header) {
    if (!bitmap || !data || !header) return VS_INVALID_PARAM;
    DibHeader h;
    int32_t r = ReadDibHeader((const uint8_t*)header, UINT64_MAX, &h);
    if (r != VS_OK) return r;
    if (!CodecCanLoad(0)) return VS_NEED_CMP;
    // One block of conventional memory, the codec decoding every line into
    // it: a mapping, never tiles; 8-bit data is gray.
    r = CreateBitmap(bitmap, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL | BMT_NO_TILES, h.width, (int32_t)h.absHeight,
                     h.bits == 8 ? 0 : h.bits, CO_BGR, nullptr, 1, nullptr, 0);
    if (r != VS_OK) return r;
    uint32_t type = 0;
    if (GetBitmapMemoryInfo(bitmap, &type, nullptr, nullptr, nullptr, nullptr, nullptr) != VS_OK ||
        type != BMT_CONVENTIONAL || !bitmap->data) {
        FreeBitmap(bitmap);
        return VS_NO_MEMORY2;
    }
    r = CodecLoadBuffer(0, (const uint8_t*)data, h.imageSize, bitmap->data, 10, h.width, h.height, h.bits);
    if (r != VS_OK) FreeBitmap(bitmap);
    return r;
}

int32_t VORN_API DecodeDIBToBitmap(BitmapRecord* bitmap, uint32_t structSize, const void* header, const void* pixels) {
    if (!bitmap || !header || !pixels) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const uint8_t* start = (const uint8_t*)header;
    const uint8_t* data = (const uint8_t*)pixels;
    // A header that begins a global block is bounded by it, and so are
    // pixels inside that block; other memory is the caller's word.
    uint64_t headerAvail = UINT64_MAX, pixelAvail = UINT64_MAX / 2;
    if (HGLOBAL g = GlobalHandle(header)) {
        const void* base = GlobalLock(g);
        if (base == header) {
            headerAvail = GlobalSize(g);
            if (data >= start && (uint64_t)(data - start) <= headerAvail) pixelAvail = headerAvail - (data - start);
        }
        if (base) GlobalUnlock(g);
    }
    DibHeader h;
    int32_t r = ReadDibHeader(start, headerAvail, &h);
    if (r != VS_OK) return r;
    bitmap->structSize = structSize;
    // The colour table of uncompressed palette rows follows the header.
    if (KindOf(h.compression) == DibKind::Rgb && h.bits <= 8) {
        uint32_t entries = TableEntries(h);
        if (entries > (1u << h.bits)) entries = 1u << h.bits;
        if ((uint64_t)h.headerSize + (uint64_t)entries * h.entrySize > headerAvail) return VS_INVALID_PARAM;
    }
    // Bit-field masks are read at offset 40: after a 40-byte header, inside
    // the larger ones.
    if (KindOf(h.compression) == DibKind::BitFields && (h.bits == 16 || h.bits == 32) && 52 > headerAvail)
        return VS_INVALID_PARAM;
    return DecodeChecked(bitmap, start, h, data, pixelAvail);
}

int32_t VORN_API BitmapFromDIBCore(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib, int32_t keep) {
    if (!bitmap) return VS_INVALID_PARAM;
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    bitmap->structSize = structSize;
    GlobalView lock(dib);
    if (!lock.data()) return VS_INVALID_PARAM;
    const uint64_t size = GlobalSize(dib);
    DibHeader h;
    int32_t r = ReadDibHeader(lock.data(), size, &h);
    if (r != VS_OK) return r;

    const DibKind kind = KindOf(h.compression);
    const uint64_t afterHeader = size - h.headerSize;
    if (kind == DibKind::Rle8 || kind == DibKind::Rle4 || kind == DibKind::Yuv || kind == DibKind::Jpeg) {
        r = DecodeChecked(bitmap, lock.data(), h, lock.data() + h.headerSize, afterHeader);
    } else if (kind == DibKind::BitFields && keep) {
        uint32_t masks[3];
        uint64_t rowsOffset = 0;
        const uint64_t rowsBytes = AlignedRowBytes((uint64_t)h.width, h.bits) * h.absHeight;
        if (!BitFieldLayout(lock.data(), size, h, rowsBytes, masks, &rowsOffset)) return VS_INVALID_PARAM;
        r = DecodeChecked(bitmap, lock.data(), h, lock.data() + rowsOffset, size - rowsOffset, masks);
    } else {
        return Adopt(bitmap, dib, lock, size, h, keep);
    }
    lock.Unlock();
    if (r == VS_OK && !keep) GlobalFree(dib);
    return r;
}

int32_t VORN_API BitmapFromDIB(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib) {
    // A call refused for its arguments has not started: the block stays the
    // caller's, as it was.
    if (structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!bitmap) return VS_INVALID_PARAM;
    dib = OwnedDibBlock(dib);
    int32_t r = BitmapFromDIBCore(bitmap, structSize, dib, 0);
    // A DIB that did not become a record is not left to leak.
    if (r != VS_OK && dib) GlobalFree(dib);
    return r;
}

int32_t VORN_API BitmapFromDIBKeep(BitmapRecord* bitmap, uint32_t structSize, HGLOBAL dib) {
    return BitmapFromDIBCore(bitmap, structSize, dib, 1);
}

}  // extern "C"
