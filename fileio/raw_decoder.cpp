// Raw strip decoder: compressed strips without a file header (a scanner's
// memory strips) described to a push-fed load through the thread's load-info
// callback, the rows the module decodes written into the page's bitmap at
// the strip's place. Rows are clipped to the bitmap; tiles of packed depths
// are merged bit by bit, so their neighbours keep their pixels. Rows that a
// module decodes in another depth than the page's (a JPEG stream whose
// depth is not the one described) are converted to the page's first. Only
// the handles of running decoders are taken: any other block is refused
// (-13) before it is touched, and so is a decoder's own handle passed to it
// from inside its row callback.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

struct RawDecoderBlock {
    RawDecoderStart start;  // the completed start record
    RawStripRecord strip;   // the latest strip
    uint32_t lineOffset;    // running line offset of RP_FOLLOWING
    LoadInfoCallback previousCallback;
    uint32_t previousUser;
    BitmapRecord loadBitmap;  // what the push load describes its rows with
    PushLoadHandle push;      // null while no load runs
    // Set while a strip or the end runs the load: the row callback, called
    // from inside, may neither end the decoder nor hand it a strip.
    uint32_t busy;
    // The first failure of a row store into the page (0: none), answered by
    // the call that ran the load when it came.
    int32_t rowStatus;
};

// Marks the decoder busy for a scope.
class Busy {
public:
    explicit Busy(RawDecoderBlock* b) : b_(b) { b_->busy = 1; }
    ~Busy() { b_->busy = 0; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    RawDecoderBlock* b_;
};

bool Bilevel(int32_t code) { return code == 66 || code == 67 || code == 68 || code == 162; }

// Whether the decoder takes a raw code at a depth. JPEG (161) goes to the CMP
// module as code 10 does.
bool Accepted(int32_t code, uint32_t bits) {
    switch (code) {
        case 10:
        case 156:
        case 159:
        case 160: return true;
        case 66:
        case 67:
        case 68:
        case 162: return true;
        case 157: return bits == 4;
        case 158: return bits == 8;
        case 161: return bits == 8 || bits == 24;
        default: return false;
    }
}

uint32_t OrientationFlag(uint32_t orientation) {
    static const uint32_t kFlags[9] = {0, 0x1, 0x200, 0x80, 0, 0x100, 0x10, 0x400, 0x20};
    return orientation <= 8 ? kFlags[orientation] : 0;
}

bool HasByte(const RGBQUAD& q, uint8_t value) { return q.rgbBlue == value || q.rgbGreen == value || q.rgbRed == value; }

LiveHandles g_liveDecoders;  // the decoders started and not yet ended

// The decoder block of a live decoder's handle, locked for a scope.
class LockedDecoder {
public:
    explicit LockedDecoder(HGLOBAL h) : h_(h) {
        if (h_ && g_liveDecoders.Has(h_) && GlobalSize(h_) >= sizeof(RawDecoderBlock))
            block_ = static_cast<RawDecoderBlock*>(GlobalLock(h_));
    }
    ~LockedDecoder() {
        if (block_) GlobalUnlock(h_);
    }
    LockedDecoder(const LockedDecoder&) = delete;
    LockedDecoder& operator=(const LockedDecoder&) = delete;
    RawDecoderBlock* operator->() const { return block_; }
    RawDecoderBlock* get() const { return block_; }

private:
    HGLOBAL h_;
    RawDecoderBlock* block_ = nullptr;
};

// Ends the running load, letting go of what it left in the load bitmap.
int32_t EndLoad(RawDecoderBlock* b) {
    if (!b->push) return VS_OK;
    const int32_t rc = EndPushLoad(b->push);
    b->push = nullptr;
    FreeBitmap(&b->loadBitmap);
    memset(&b->loadBitmap, 0, sizeof b->loadBitmap);
    return rc;
}

// Copies `count` bits from bit 0 of `from` into `to` from bit `at`; the other
// bits of `to` keep their values.
void MergeBits(uint8_t* to, uint64_t at, const uint8_t* from, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t bit = (from[i >> 3] >> (7 - (i & 7))) & 1;
        const uint64_t j = at + i;
        const uint8_t mask = uint8_t(0x80 >> (j & 7));
        to[j >> 3] = bit ? uint8_t(to[j >> 3] | mask) : uint8_t(to[j >> 3] & ~mask);
    }
}

// The delivered lines in the page's depth: as they are, or each converted
// into a line of its own.
class PageLines {
public:
    PageLines(const ModuleBitmap* rows, const BitmapRecord* page)
        : rows_(reinterpret_cast<const BitmapRecord*>(rows)), page_(page) {
        bytes_ = rows_->bytesPerLine;
        if (rows_->bitsPerPixel == page_->bitsPerPixel) return;
        const uint64_t wide = rows_->width > 0 ? uint64_t(rows_->width) : 0;
        const uint64_t converted = (wide * uint32_t(page_->bitsPerPixel) + 31) / 32 * 4;
        const uint64_t longest = converted > bytes_ ? converted : bytes_;
        if (longest > 0x7FFFFFF0 || !(line_ = HeapBlock(uint32_t(longest) + 8))) {
            failed_ = true;
            return;
        }
        bytes_ = uint32_t((wide * uint32_t(page_->bitsPerPixel) + 7) / 8);  // the pixels, not the padding
    }
    // Bytes of each line given; 0 when the lines cannot be had.
    uint32_t bytes() const { return failed_ ? 0 : bytes_; }
    // Line i of the delivery, or null when it cannot be converted.
    const uint8_t* Line(const uint8_t* data, int32_t i) {
        const uint8_t* from = data + size_t(i) * rows_->bytesPerLine;
        if (failed_ || !line_) return failed_ ? nullptr : from;
        memcpy(line_.get(), from, rows_->bytesPerLine);
        const bool gray = rows_->colorOrder == CO_GRAY;
        const RGBQUAD* palette = gray ? ((rows_->flags & BF_LUT_ACTIVE) ? rows_->lut : nullptr) : rows_->palette;
        const int32_t rc = ConvertPixelRows(
            line_.bytes(), rows_->width, uint32_t(rows_->bitsPerPixel), uint32_t(page_->bitsPerPixel),
            rows_->colorOrder, page_->bitsPerPixel > 8 ? page_->colorOrder : CO_RGB, palette, page_->palette,
            gray ? CF_SOURCE_GRAY | CF_SOURCE_WINDOW : 0, rows_->lowBit, rows_->highBit);
        return rc == VS_OK ? line_.bytes() : nullptr;
    }

private:
    const BitmapRecord* rows_;
    const BitmapRecord* page_;
    HeapBlock line_;
    uint32_t bytes_ = 0;
    bool failed_ = false;
};

// Tiles: each delivered line at the strip's first line and column, clipped
// to the page. 1, or the first row store that failed.
int32_t PutTileRows(const RawDecoderBlock* b, BitmapRecord* page, const ModuleBitmap* rows, const uint8_t* data,
                    int32_t first, int32_t count) {
    const int32_t bits = page->bitsPerPixel;
    const int64_t column = b->strip.firstColumn;
    if (column >= page->width || rows->width <= 0) return VS_OK;
    const int64_t pixels = rows->width < page->width - column ? rows->width : page->width - column;
    const bool packed = bits % 8 != 0;
    HeapBlock line;
    if (packed && !(line = HeapBlock(page->bytesPerLine))) return VS_NO_MEMORY;
    PageLines lines(rows, page);
    int32_t result = VS_OK;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t y = int64_t(first) + i + b->strip.firstLine;
        if (y < 0 || y >= page->height) continue;
        const uint8_t* from = lines.Line(data, i);
        if (!from) continue;
        int32_t rc;
        if (!packed) {
            const uint32_t bytes = uint32_t(pixels * bits / 8);
            rc = LineResult(PutBitmapRowCol(page, from, int32_t(y), uint32_t(column), bytes), bytes, VS_WRITE_ERROR);
        } else {
            // The row's other bits come from the page: a row not read whole
            // is not merged.
            rc = LineResult(GetBitmapRow(page, line.get(), int32_t(y), page->bytesPerLine), page->bytesPerLine,
                            VS_READ_ERROR);
            if (rc == VS_OK) {
                MergeBits(line.bytes(), uint64_t(column) * bits, from, uint64_t(pixels) * bits);
                rc = LineResult(PutBitmapRow(page, line.get(), int32_t(y), page->bytesPerLine), page->bytesPerLine,
                                VS_WRITE_ERROR);
            }
        }
        if (result == VS_OK) result = rc;
    }
    return result;
}

int32_t VORN_API RawRowCallback(uint32_t firstWord, ModuleBitmap* rows, const uint8_t* data, uint32_t flags,
                                int32_t first, int32_t count, void* user) {
    LockedDecoder b(static_cast<HGLOBAL>(user));
    if (!b.get() || !rows || (count > 0 && !data)) return VS_OK;
    BitmapRecord* page = b->start.bitmap;
    const bool usable = page && page->structSize == BITMAP_RECORD_SIZE && (page->flags & BF_ALLOCATED);
    if (b->start.placement == RP_TILES) {
        if (usable) {
            const int32_t rc = PutTileRows(b.get(), page, rows, data, first, count);
            if (rc != VS_OK && !b->rowStatus) b->rowStatus = rc;
        }
        return VS_OK;
    }
    const int64_t offset = b->start.placement == RP_FOLLOWING ? b->lineOffset : b->strip.firstLine;
    if (usable) {
        PageLines lines(rows, page);
        const uint32_t bytes = lines.bytes() < page->bytesPerLine ? lines.bytes() : page->bytesPerLine;
        for (int32_t i = 0; i < count && bytes; ++i) {
            const int64_t y = offset + first + i;
            if (y < 0 || y >= page->height) continue;
            const uint8_t* line = lines.Line(data, i);
            if (!line) continue;
            const int32_t rc = LineResult(PutBitmapRow(page, line, int32_t(y), bytes), bytes, VS_WRITE_ERROR);
            if (rc != VS_OK && !b->rowStatus) b->rowStatus = rc;
        }
    }
    if (b->start.rowCallback) b->start.rowCallback(firstWord, rows, data, flags, first, count, b->start.rowUser);
    if ((flags & ROW_LAST) && b->start.placement == RP_FOLLOWING) b->lineOffset += uint32_t(first + count);
    return VS_OK;
}

// The decoder's description leaves the thread's chain of load-info
// callbacks. In force: the one from before the decoder comes back. Else a
// decoder started after it on the thread would put this one's back when it
// ends: it puts back this one's previous instead. A callback the host
// installed over the decoder's stays.
void PutBackCallback(HGLOBAL handle, const RawDecoderBlock* b) {
    const uint32_t me = uint32_t(uintptr_t(handle));
    const FileThreadBlock* own = GetFileThreadBlock();
    if (own->loadInfoCallback == &RawLoadInfoCallback && own->loadInfoUser == me) {
        SetLoadInfoCallback(b->previousCallback, b->previousUser);
        return;
    }
    g_liveDecoders.ForEach([&](HGLOBAL other) {
        if (other == handle || GlobalSize(other) < sizeof(RawDecoderBlock)) return;
        auto* o = static_cast<RawDecoderBlock*>(GlobalLock(other));
        if (!o) return;
        if (o->previousCallback == &RawLoadInfoCallback && o->previousUser == me) {
            o->previousCallback = b->previousCallback;
            o->previousUser = b->previousUser;
        }
        GlobalUnlock(other);
    });
}

}  // namespace

}  // namespace vorn::fileio

using namespace vorn::fileio;

extern "C" {

int32_t VORN_API StartRawDecoder(RawDecoderHandle* handle, RawDecoderStart* start) {
    if (!handle || !start) return VS_INVALID_PARAM;
    if (start->structSize != sizeof(RawDecoderStart)) return VS_BAD_STRUCT_SIZE;
    if (start->flags & ~uint32_t(RDF_CALLER_MASK)) return VS_INVALID_PARAM;
    if (!Accepted(start->rawCode, start->bitsPerPixel)) return VS_INVALID_PARAM;
    if (Bilevel(start->rawCode)) {
        start->bitsPerPixel = 1;
        const uint32_t white = start->polarity == 0 ? 0 : 1, black = 1 - white;
        if (start->polarity == 0)
            start->flags |= RDF_WHITE_AT_ZERO;
        else
            start->flags &= ~uint32_t(RDF_WHITE_AT_ZERO);
        if (start->flags & RDF_PALETTE) {
            if (!HasByte(start->palette[white], 255) || !HasByte(start->palette[black], 0)) return VS_INVALID_PARAM;
        } else {
            start->palette[white] = RGBQUAD{255, 255, 255, 0};
            start->palette[black] = RGBQUAD{0, 0, 0, 0};
            start->flags |= RDF_PALETTE;
        }
    }
    // The decoder's description goes into the thread's own file block: on the
    // shared fallback block it would describe this decoder to every thread
    // that falls back, and the thread's loads, on a block made meanwhile,
    // would find no description.
    if (GetFileThreadBlock() == FallbackFileThreadBlock()) return VS_NO_MEMORY;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(RawDecoderBlock));
    if (!h) return VS_NO_MEMORY;
    if (!g_liveDecoders.Add(h)) {
        GlobalFree(h);
        return VS_NO_MEMORY;
    }
    {
        LockedDecoder b(h);
        if (!b.get()) {
            g_liveDecoders.Remove(h);
            GlobalFree(h);
            return VS_NO_MEMORY;
        }
        b->start = *start;
        b->previousUser = GetLoadInfoUserData();
        b->previousCallback = SetLoadInfoCallback(&RawLoadInfoCallback, uint32_t(uintptr_t(h)));
        if (start->rawCode == 159) start->flags |= RDF_FIELDS;
        b->start.flags |= OrientationFlag(start->orientation);
    }
    *handle = h;
    return CreateBitmap(start->bitmap, start->bitmapStructSize, BMT_CONVENTIONAL, int32_t(start->width),
                        int32_t(start->height), int32_t(start->bitsPerPixel), start->colorOrder,
                        (start->flags & RDF_PALETTE) ? start->palette : nullptr, start->orientation, nullptr, 0);
}

// The result of a call that ran the load: its own failure, else the first
// row store into the page that failed meanwhile.
static int32_t TakeRowStatus(RawDecoderBlock* b, int32_t rc) {
    const int32_t rows = b->rowStatus;
    b->rowStatus = 0;
    return rc == VS_OK && rows ? rows : rc;
}

int32_t VORN_API DecodeRawStrip(RawDecoderHandle handle, const RawStripRecord* strip) {
    if (!handle || !strip) return VS_INVALID_PARAM;
    LockedDecoder b(handle);
    if (!b.get()) return VS_INVALID_PARAM;
    if (strip->structSize != sizeof(RawStripRecord) || b->busy) return VS_INVALID_PARAM;
    Busy running(b.get());
    b->strip = *strip;
    int32_t rc = VS_OK;
    if ((strip->flags & RSF_FIRST) || !b->push) {
        // One load at a time: a new first strip ends the load before it.
        rc = EndLoad(b.get());
        if (rc != VS_OK) return TakeRowStatus(b.get(), rc);
        FileInfoRecord info;
        memset(&info, 0, sizeof info);
        info.structSize = kFileInfoSize;
        info.format = b->start.rawCode;
        info.flags = FIF_KEEP_FORMAT;
        // The rows come as stored: the page has the data's orientation.
        LoadOptions options = *DefaultLoadOptions();
        options.flags |= 0x10;
        memset(&b->loadBitmap, 0, sizeof b->loadBitmap);
        rc = StartPushLoad(&b->loadBitmap, BITMAP_RECORD_SIZE, 0, int32_t(b->start.colorOrder), 0, &RawRowCallback,
                           handle, &b->push, &options, &info);
        if (rc != VS_OK) FreeBitmap(&b->loadBitmap);
    }
    if (rc == VS_OK && strip->byteCount) {
        if (!strip->data) return TakeRowStatus(b.get(), VS_INVALID_PARAM);
        rc = PushLoadData(b->push, strip->data, strip->byteCount);
    }
    if (rc == VS_OK && (strip->flags & RSF_LAST)) rc = EndLoad(b.get());
    return TakeRowStatus(b.get(), rc);
}

int32_t VORN_API EndRawDecoder(RawDecoderHandle handle) {
    if (!handle) return VS_INVALID_PARAM;
    int32_t rc;
    {
        LockedDecoder b(handle);
        if (!b.get() || b->busy) return VS_INVALID_PARAM;
        {
            Busy running(b.get());
            rc = TakeRowStatus(b.get(), EndLoad(b.get()));
        }
        PutBackCallback(handle, b.get());
    }
    g_liveDecoders.Remove(handle);  // before the block goes: a new one may get its handle
    GlobalFree(handle);
    return rc;
}

int32_t VORN_API RawLoadInfoCallback(int32_t, LoadInfoRecord* record, uint32_t decoder) {
    LockedDecoder b(reinterpret_cast<HGLOBAL>(uintptr_t(decoder)));
    if (!b.get() || !record) return VS_INVALID_PARAM;
    const RawDecoderStart& s = b->start;
    record->rawCode = s.rawCode;
    record->width = int32_t(b->strip.width);
    record->height = int32_t(b->strip.height);
    record->bitsPerPixel = int32_t(s.bitsPerPixel);
    record->xResolution = s.xResolution;
    record->yResolution = s.yResolution;
    record->moduleWord = b->strip.word16;
    record->flags = (s.flags & ~uint32_t(RDF_PALETTE)) | (s.byteOrder == 0 ? uint32_t(LIF_ORDER_RGB) : 0u);
    memcpy(record->palette, s.palette, sizeof record->palette);
    record->moduleWords[0] = s.descriptionWords[0];
    record->moduleWords[1] = s.descriptionWords[1];
    record->moduleWords[2] = s.descriptionWords[2];
    record->moduleWords[3] = b->strip.byteCount;
    record->moduleWords[4] = s.polarity;
    record->moduleWords[5] = s.descriptionWord1080;
    return VS_OK;
}

}  // extern "C"
