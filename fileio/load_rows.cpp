// Row delivery of a load: the routine a format module hands its decoded rows
// to. It converts them to the target's depth and ColorOrder, cuts them to the
// region, stores them and passes them to the caller's row callback; while a
// stored orientation is converted it collects the rows instead and feeds the
// turned copy afterwards.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

uint32_t RowDataBytes(int64_t pixels, int32_t bits) { return uint32_t((pixels * bits + 7) / 8); }

// Bytes a run-length exchange line takes, 0 when it would pass `limit`.
uint32_t RunLineBytes(const uint8_t* line, uint64_t limit) {
    if (limit < 4) return 0;
    uint32_t runs;
    memcpy(&runs, line, 4);
    const uint64_t bytes = 4 + 2 * uint64_t(runs);
    return bytes <= limit ? uint32_t(bytes) : 0;
}

// The first rows of the page: what the target takes from the delivering
// bitmap, and each mode's own preparation.
int32_t FirstRows(LoadWork* w, BitmapRecord* source) {
    LoadWorkRecord& r = w->record;
    BitmapRecord* target = Bmp(r.target);
    r.firstRowsDone = 1;
    if (r.hasRegion) {
        RECT rect = {r.region[0], r.region[1], r.region[2], r.region[3]};
        RectToBitmapOrientation(Bmp(&r.fileDescription), 1, &rect);
        r.region[0] = rect.left, r.region[1] = rect.top, r.region[2] = rect.right, r.region[3] = rect.bottom;
        if (r.region[1] > r.region[3]) std::swap(r.region[1], r.region[3]);
        if (r.region[0] > r.region[2]) std::swap(r.region[0], r.region[2]);
    }
    w->shapeWidth = target->width;
    w->shapeHeight = target->height;
    w->shapeBits = target->bitsPerPixel;
    w->shapeLineBytes = target->bytesPerLine;
    w->shapeAllocated = target->flags & BF_ALLOCATED;
    target->orientation = source->orientation;
    target->flags = (target->flags & ~uint32_t(BF_SIGNED | 0x20)) | (source->flags & (BF_SIGNED | 0x20));
    target->xResolution = source->xResolution;
    target->yResolution = source->yResolution;
    ResolutionDefaults(&target->xResolution, &target->yResolution, r.options);
    r.workLine = nullptr;

    // The row format seen by the converters and the ditherer: the delivering
    // bitmap's pixels over the width of one delivered (cut) row.
    const int32_t rowPixels = r.hasRegion ? r.region[2] - r.region[0] : source->width;
    BitmapRecord& f = w->rowFormat;
    InitBitmapHandle(&f, BITMAP_RECORD_SIZE, rowPixels, 1, source->bitsPerPixel);
    f.colorOrder = source->colorOrder;
    f.lowBit = source->lowBit;
    f.highBit = source->highBit;
    f.ditheringMethod = target->ditheringMethod;
    if (source->palette && source->bitsPerPixel <= 8) {
        const uint32_t n = GetBitmapPaletteEntries(source, 0, 256, reinterpret_cast<RGBQUAD*>(r.paletteCopy));
        if (SetBitmapPalette(&f, reinterpret_cast<RGBQUAD*>(r.paletteCopy), n) != 1) return VS_NO_MEMORY;
    }

    switch (r.mode) {
        case 0:
            if (source->palette && CopyBitmapPalette(target, source) != 1) return VS_NO_MEMORY;
            CopyBitmapAttributes(target, source);
            if (source->colorOrder == CO_GRAY) {
                target->lowBit = target->savedLowBit = source->lowBit;
                target->highBit = target->savedHighBit = source->highBit;
                target->rangeLow = source->rangeLow;
                target->rangeHigh = source->rangeHigh;
            }
            break;
        case 1: CopyBitmapAttributes(target, source); break;
        case 2:
            if (source->palette) {
                GetBitmapPaletteEntries(source, 0, 256, reinterpret_cast<RGBQUAD*>(r.paletteCopy));
                if (target->bitsPerPixel <= 8 && CopyBitmapPalette(target, source) != 1) return VS_NO_MEMORY;
            }
            CopyBitmapAttributes(target, source);
            break;
        case 3:
        case 4: {
            // The fixed palette of the target's depth, in place of the one a
            // caller's bitmap holds (of any count of colours).
            SetBitmapPalette(target, nullptr, 0);
            target->colors = 1u << target->bitsPerPixel;
            if (SetFixedPalette(target) != 1) return VS_NO_MEMORY;
            // Gray-order sources reach the ditherer as 8-bit gray levels.
            if (source->colorOrder == CO_GRAY) {
                FreeBitmap(&f);
                InitBitmapHandle(&f, BITMAP_RECORD_SIZE, rowPixels, 1, 8);
                f.ditheringMethod = target->ditheringMethod;
                if (SetGrayPalette(&f) != 1) return VS_NO_MEMORY;
            }
            const int32_t rc = BeginRowDithering(&f, nullptr, target->colors);
            if (rc != 1) return rc;
            CopyBitmapAttributes(target, source);
            break;
        }
        case 5:
            SetBitmapPalette(target, nullptr, 0);  // a caller's bitmap lets its own palette go
            if (SetGrayPalette(target) != 1) return VS_NO_MEMORY;
            CopyBitmapAttributes(target, source);
            break;
        default: return VS_INVALID_PARAM;
    }
    return 1;
}

// Converts one row in the mode's buffer (buffer 2 for mode 4, else buffer 1)
// into the target's format in buffer 1; mode 1 converts `line` in place when given.
int32_t ConvertRow(LoadWork* w, const BitmapRecord* source, uint32_t pixels, uint8_t* line = nullptr) {
    LoadWorkRecord& r = w->record;
    const BitmapRecord* target = Bmp(r.target);
    const bool gray = source->colorOrder == CO_GRAY;
    const RGBQUAD* lut = gray ? reinterpret_cast<const RGBQUAD*>(source->lut) : nullptr;
    const uint32_t grayFlags = gray ? (CF_SOURCE_GRAY | CF_SOURCE_WINDOW) : 0;
    const int32_t n = int32_t(pixels);
    switch (r.mode) {
        case 1:
            return ConvertPixelRows(line ? line : r.lineBuffer1, n, uint32_t(source->bitsPerPixel),
                                    uint32_t(target->bitsPerPixel), source->colorOrder, target->colorOrder, lut,
                                    nullptr, grayFlags, source->lowBit, source->highBit);
        case 2: {
            const RGBQUAD* palette = gray ? lut : reinterpret_cast<const RGBQUAD*>(r.paletteCopy);
            return ConvertPixelRows(r.lineBuffer1, n, uint32_t(source->bitsPerPixel), uint32_t(target->bitsPerPixel),
                                    source->colorOrder, target->colorOrder, palette, palette, grayFlags, source->lowBit,
                                    source->highBit);
        }
        case 3:
        case 4: {
            uint8_t* from = r.mode == 4 ? r.lineBuffer2 : r.lineBuffer1;
            if (gray) {
                const int32_t rc = ConvertPixelRows(from, n, uint32_t(source->bitsPerPixel), 0, CO_GRAY, CO_RGB, lut,
                                                    nullptr, grayFlags, source->lowBit, source->highBit);
                if (rc != 1) return rc;
            }
            w->rowFormat.width = n;
            return DitherRow(&w->rowFormat, from, r.lineBuffer1);
        }
        case 5:
            return ConvertPixelRows(r.lineBuffer1, n, uint32_t(source->bitsPerPixel), 0, source->colorOrder, CO_RGB,
                                    lut, nullptr, grayFlags, source->lowBit, source->highBit);
        default: return 1;
    }
}

// Takes one delivered row into the mode's buffer: `pixels` pixels from pixel
// `first` of the row. Plain rows hold `rowBytes` bytes; nothing past them is read.
void TakeRow(LoadWork* w, const uint8_t* row, uint32_t rowBytes, bool runs, int32_t bits, uint32_t first,
             uint32_t pixels) {
    LoadWorkRecord& r = w->record;
    uint8_t* into = r.mode == 4 ? r.lineBuffer2 : r.lineBuffer1;
    const uint32_t bytes = RowDataBytes(pixels, bits);
    if (runs) {
        memset(into, 0, bytes);
        ExpandCompressedLine(row, into, first, pixels);
        return;
    }
    const uint64_t bitOffset = uint64_t(first) * uint32_t(bits);
    CopyShiftedBytes(into, row + (bitOffset >> 3), bytes, uint32_t(bitOffset & 7),
                     rowBytes > (bitOffset >> 3) ? rowBytes - uint32_t(bitOffset >> 3) : 0);
}

// The target's rows [firstRow, firstRow + count) are about to be stored:
// the helper touching its pages ahead leaves them alone from now on.
void ClaimRows(LoadWork* w, int32_t firstRow, int32_t count) {
    if (!w->prefault) return;
    const uint64_t end = uint64_t(uint32_t(firstRow) + uint32_t(count)) * Bmp(w->record.target)->bytesPerLine;
    w->prefault->Claim(end > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(end));
}

// The target still has the shape the rows are made for.
bool TargetKept(const LoadWork* w) {
    const BitmapRecord* t = Bmp(w->record.target);
    return t->width == w->shapeWidth && t->height == w->shapeHeight && t->bitsPerPixel == w->shapeBits &&
           t->bytesPerLine == w->shapeLineBytes &&
           (!w->record.storeRows || (t->flags & BF_ALLOCATED) == w->shapeAllocated);
}

bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0); }

bool Written(const LoadWork* w, int32_t row) { return (w->writtenRows[uint32_t(row) >> 3] >> (row & 7)) & 1; }

}  // namespace

void MarkRowsWritten(LoadWork* w, int32_t firstRow, int32_t count) {
    if (!w->writtenRows) return;
    for (int32_t row = firstRow; row < firstRow + count; ++row)
        w->writtenRows[uint32_t(row) >> 3] |= uint8_t(1u << (row & 7));
}

namespace {

// Stores `count` rows of the target's format. Storage this load made is zero
// until written: rows of zeros are left out there, so that a page the file
// leaves blank (cut short, or a run-length end of bitmap) writes nothing. A
// row the module delivers again is written again, zeros or not.
int32_t StoreRows(LoadWork* w, const uint8_t* rows, int32_t firstRow, int32_t count) {
    BitmapRecord* target = Bmp(w->record.target);
    const uint32_t stride = target->bytesPerLine;
    if (!w->freshTarget || !w->writtenRows) {
        ClaimRows(w, firstRow, count);
        return PutRows(target, rows, firstRow, count);
    }
    auto skipped = [&](int32_t i) {
        return !Written(w, firstRow + i) && AllZero(rows + size_t(uint32_t(i)) * stride, stride);
    };
    for (int32_t i = 0; i < count;) {
        if (skipped(i)) {
            ++i;
            continue;
        }
        int32_t end = i + 1;
        while (end < count && !skipped(end)) ++end;
        ClaimRows(w, firstRow + i, end - i);
        const int32_t put = PutRows(target, rows + size_t(uint32_t(i)) * stride, firstRow + i, end - i);
        if (put != 1) return put;
        MarkRowsWritten(w, firstRow + i, end - i);
        i = end;
    }
    return 1;
}

int32_t StoreAndPass(LoadWork* w, uint32_t firstWord, int32_t row, uint32_t flags) {
    LoadWorkRecord& r = w->record;
    if (r.storeRows && w->storeBand) {
        // Rows in sequence gather in the band; another row or a full band stores it first.
        if (w->storeBandCount &&
            (row != w->storeBandFirst + w->storeBandCount || w->storeBandCount == w->storeBandRows)) {
            const int32_t put = FlushStoredRows(w);
            if (put != 1) return put;
        }
        if (!w->storeBandCount) w->storeBandFirst = row;
        const uint32_t stride = Bmp(r.target)->bytesPerLine;
        memcpy(w->storeBand + size_t(uint32_t(w->storeBandCount++)) * stride, r.lineBuffer1, stride);
    } else if (r.storeRows) {
        const int32_t put = StoreRows(w, r.lineBuffer1, row, 1);
        if (put != 1) return put;
    }
    if (r.callback) return r.callback(firstWord, r.target, r.lineBuffer1, flags, row, 1, r.callbackUser);
    return 1;
}

// Rows not cut by the module: the routine takes the region's part of each.
int32_t RegionRows(LoadWork* w, uint32_t firstWord, BitmapRecord* source, const uint8_t* rows, uint32_t flags,
                   int32_t firstRow, int32_t count) {
    LoadWorkRecord& r = w->record;
    const int32_t top = r.region[1], bottom = r.region[3];
    if (!r.regionStarted) {
        r.regionRowOffset = (flags & ROW_CUT_ROWS) ? 0 : top;
        r.regionPixelOffset = (flags & ROW_CUT_COLUMNS) ? 0 : r.region[0];
        const uint64_t bit = uint64_t(r.regionPixelOffset) * uint32_t(source->bitsPerPixel);
        r.regionByteOffset = uint32_t(bit >> 3);
        r.regionBitShift = uint32_t(bit & 7);
        r.regionRowsLeft = bottom - top;
        r.regionStarted = 1;
    }
    const bool runs = (flags & ROW_RUNS) != 0;
    w->lineHoldsZeroRow = false;
    const uint32_t width = uint32_t(r.region[2] - r.region[0]);
    const uint32_t rowBytes = RowDataBytes(source->width, source->bitsPerPixel);
    const uint64_t callBytes = runs ? UINT64_MAX : uint64_t(source->bytesPerLine) * uint32_t(count);
    const uint8_t* at = rows;
    uint64_t used = 0;
    for (int32_t i = 0; i < count && r.regionRowsLeft > 0; ++i) {
        const uint32_t step = runs ? RunLineBytes(at, callBytes - used) : source->bytesPerLine;
        if (runs && step == 0) return VS_INVALID_FORMAT;
        const int32_t row = firstRow + i;
        const bool inside = (flags & ROW_CUT_ROWS) ? (row >= 0 && row < bottom - top) : (row >= top && row < bottom);
        if (inside) {
            if (!TargetKept(w)) return VS_INVALID_PARAM;
            TakeRow(w, at, rowBytes, runs, source->bitsPerPixel, uint32_t(r.regionPixelOffset), width);
            const int32_t rc = ConvertRow(w, source, width);
            if (rc != 1) return rc;
            const int32_t stored = row - r.regionRowOffset;
            uint32_t passFlags = flags & ~uint32_t(ROW_FIRST | ROW_LAST | ROW_RUNS);
            if (r.regionRowsLeft == bottom - top) passFlags |= ROW_FIRST;
            if (r.regionRowsLeft == 1) passFlags |= ROW_LAST;
            const int32_t passed = StoreAndPass(w, firstWord, stored, passFlags);
            if (passed != 1) return passed;
            if (--r.regionRowsLeft == 0) return 2;  // the region is complete
        }
        at += step;
        used += step;
    }
    return 1;
}

}  // namespace

void ResolutionDefaults(int32_t* x, int32_t* y, const LoadOptions* options) {
    if (!options) options = DefaultLoadOptions();
    if (*x == 0 && *y == 0) {
        *x = options->xResolution;
        *y = options->yResolution;
    } else if (*x == 0) {
        *x = *y;
    } else if (*y == 0) {
        *y = *x;
    }
}

void CopyShiftedBytes(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t shift, uint32_t available) {
    if (count > available) {
        memset(destination + available, 0, count - available);
        count = available;
    }
    if (shift == 0) {
        memcpy(destination, source, count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = i + 1 < available ? source[i + 1] : 0;  // never a byte past the row
        destination[i] = uint8_t(((uint32_t(source[i]) << 8 | next) >> (8 - shift)) & 0xFF);
    }
}

int32_t FlushStoredRows(LoadWork* w) {
    if (!w->storeBandCount) return 1;
    const int32_t count = w->storeBandCount;
    w->storeBandCount = 0;
    return StoreRows(w, w->storeBand, w->storeBandFirst, count);
}

int32_t PutRows(BitmapRecord* target, const uint8_t* buffer, int32_t firstRow, int32_t count) {
    const uint64_t bytes = uint64_t(target->bytesPerLine) * uint32_t(count);
    if (bytes > 0x7FFFFFFF) return VS_INVALID_PARAM;
    const int32_t put = PutBitmapRow(target, buffer, firstRow, uint32_t(bytes));
    return put == int32_t(bytes) ? 1 : put < 0 ? put : VS_WRITE_ERROR;
}

int32_t VORN_API LoadRowRoutine(uint32_t firstWord, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                int32_t firstRow, int32_t count, LoadWorkRecord* work) {
    if (!work || !delivering || work->marker != -1) return VS_INVALID_PARAM;
    auto* w = reinterpret_cast<LoadWork*>(work);
    LoadWorkRecord& r = w->record;
    BitmapRecord* source = Bmp(delivering);
    BitmapRecord* target = Bmp(r.target);
    if (!r.firstRowsDone) {
        const int32_t rc = FirstRows(w, source);
        if (rc != 1) return rc;
    } else if (count > 0 && !TargetKept(w)) {
        return VS_INVALID_PARAM;  // the caller's callback changed it
    }
    if ((flags & ROW_LAST) && source->region) {
        if (target->region) FreeRegionRecord(target->region);
        target->region = source->region;
        source->region = nullptr;
    }
    if (source->orientation >= 5 && source->orientation <= 8) {
        const uint32_t cut = flags & (ROW_CUT_ROWS | ROW_CUT_COLUMNS);
        flags &= ~uint32_t(ROW_CUT_ROWS | ROW_CUT_COLUMNS);
        if (cut & ROW_CUT_ROWS) flags |= ROW_CUT_COLUMNS;
        if (cut & ROW_CUT_COLUMNS) flags |= ROW_CUT_ROWS;
    }
    if (count < 0 || (count > 0 && !rows)) return VS_INVALID_PARAM;
    if (r.hasRegion && (flags & (ROW_CUT_ROWS | ROW_CUT_COLUMNS)) != (ROW_CUT_ROWS | ROW_CUT_COLUMNS))
        return RegionRows(w, firstWord, source, rows, flags, firstRow, count);
    if (count == 0) {
        return r.callback ? r.callback(firstWord, r.target, rows, flags, firstRow, 0, r.callbackUser) : 1;
    }

    const bool runs = (flags & ROW_RUNS) != 0;
    const uint64_t callBytes = runs ? UINT64_MAX : uint64_t(source->bytesPerLine) * uint32_t(count);
    // Rows outside the target are dropped: a module's row numbers are clipped
    // to the bitmap.
    const int32_t height = target->height;
    int32_t skip = 0;
    if (firstRow < 0) {
        if (int64_t(count) <= -int64_t(firstRow)) return 1;
        skip = -firstRow;
    }
    int32_t take = count - skip;
    if (int64_t(firstRow) + skip >= height) return 1;
    if (int64_t(firstRow) + skip + take > height) take = height - (firstRow + skip);
    const uint8_t* at = rows;
    uint64_t used = 0;
    for (int32_t i = 0; i < skip; ++i) {
        const uint32_t step = runs ? RunLineBytes(at, callBytes - used) : source->bytesPerLine;
        if (step == 0) return VS_INVALID_FORMAT;
        at += step;
        used += step;
    }
    firstRow += skip;

    if (r.mode == 0) {
        const bool targetRuns = (target->flags & BF_RUNLENGTH) != 0;
        if (r.storeRows) {
            if (runs) ClaimRows(w, firstRow, take);
            const int32_t put = runs ? PutBitmapRowsCompressed(target, nullptr, at, firstRow, uint32_t(take))
                                     : StoreRows(w, at, firstRow, take);
            if (put != 1) return put;
            if (runs) MarkRowsWritten(w, firstRow, take);
        }
        if (!r.callback) return 1;
        if (!runs || targetRuns) return r.callback(firstWord, r.target, at, flags, firstRow, take, r.callbackUser);
        // Run-length rows for a target without run-length storage reach the
        // callback expanded, one row per call.
        if (!r.workLine) {
            r.workLine = static_cast<uint8_t*>(KernelAlloc(target->bytesPerLine));
            if (!r.workLine) return VS_NO_MEMORY;
        }
        for (int32_t i = 0; i < take; ++i) {
            const uint32_t step = RunLineBytes(at, callBytes - used);
            if (step == 0) return VS_INVALID_FORMAT;
            if (!TargetKept(w)) return VS_INVALID_PARAM;
            memset(r.workLine, 0, target->bytesPerLine);
            ExpandCompressedLine(at, r.workLine, 0, uint32_t(target->width));
            uint32_t passFlags = flags & ~uint32_t(ROW_FIRST | ROW_LAST | ROW_RUNS);
            if (i == 0) passFlags |= flags & ROW_FIRST;
            if (i == take - 1) passFlags |= flags & ROW_LAST;
            const int32_t rc = r.callback(firstWord, r.target, r.workLine, passFlags, firstRow + i, 1, r.callbackUser);
            if (rc != 1) return rc;
            at += step;
            used += step;
        }
        return 1;
    }

    const uint32_t rowBytes = RowDataBytes(source->width, source->bitsPerPixel);
    if (r.mode == 1 && r.storeRows && !r.callback && !runs && InPlainMemory(target) && target->data &&
        target->bytesPerLine >= rowBytes) {
        // Another colour order of the same depth, stored and passed to no one:
        // each row is converted in its place in the target.
        ClaimRows(w, firstRow, take);
        MarkRowsWritten(w, firstRow, take);
        for (int32_t i = 0; i < take; ++i) {
            uint8_t* line = target->data + size_t(uint32_t(firstRow + i)) * target->bytesPerLine;
            memcpy(line, at + size_t(uint32_t(i)) * source->bytesPerLine, rowBytes);
            memset(line + rowBytes, 0, target->bytesPerLine - rowBytes);
            const int32_t rc = ConvertRow(w, source, uint32_t(source->width), line);
            if (rc != 1) return rc;
        }
        return 1;
    }
    // A row converts alone in these modes: a row of zeros after another
    // leaves the line buffer as the one before left it, converted already.
    const bool alone = !runs && (r.mode == 1 || r.mode == 2 || r.mode == 5);
    for (int32_t i = 0; i < take; ++i) {
        const uint32_t step = runs ? RunLineBytes(at, callBytes - used) : source->bytesPerLine;
        if (step == 0) return VS_INVALID_FORMAT;
        if (!TargetKept(w)) return VS_INVALID_PARAM;
        const bool zero = alone && AllZero(at, rowBytes);
        if (!zero || !w->lineHoldsZeroRow) {
            w->lineHoldsZeroRow = false;
            TakeRow(w, at, rowBytes, runs, source->bitsPerPixel, 0, uint32_t(source->width));
            const int32_t rc = ConvertRow(w, source, uint32_t(source->width));
            if (rc != 1) return rc;
            w->lineHoldsZeroRow = zero;
        }
        uint32_t passFlags = flags & ~uint32_t(ROW_FIRST | ROW_LAST | ROW_RUNS);
        if (i == 0) passFlags |= flags & ROW_FIRST;
        if (i == take - 1) passFlags |= flags & ROW_LAST;
        const int32_t passed = StoreAndPass(w, firstWord, firstRow + i, passFlags);
        if (passed != 1) return passed;
        at += step;
        used += step;
    }
    return 1;
}

int32_t VORN_API CollectStoredRows(uint32_t, ModuleBitmap* delivering, const uint8_t* rows, uint32_t flags,
                                   int32_t firstRow, int32_t count, LoadWorkRecord* work) {
    if (!work || !delivering || work->marker != -1) return VS_INVALID_PARAM;
    auto* w = reinterpret_cast<LoadWork*>(work);
    BitmapRecord* copy = Bmp(&w->record.storedCopy);
    if (!(copy->flags & BF_ALLOCATED)) {
        const int32_t rc = AllocateBitmap(copy, (flags & ROW_RUNS) ? BMT_COMPRESSED : BMT_CONVENTIONAL);
        if (rc != 1) return rc;
        w->record.savedRowFlags = flags & ~uint32_t(ROW_FIRST | ROW_LAST);
    }
    if (count <= 0 || !rows) return 1;
    // Rows outside the copy are dropped; those inside are kept.
    const bool runs = (flags & ROW_RUNS) != 0;
    const int64_t from = firstRow < 0 ? -int64_t(firstRow) : 0;
    const int64_t end = int64_t(firstRow) + count > copy->height ? copy->height - int64_t(firstRow) : count;
    if (end <= from) return 1;
    const uint8_t* at = rows;
    if (runs) {
        for (int64_t i = 0; i < from; ++i) {
            const uint32_t step = RunLineBytes(at, UINT64_MAX);
            if (step == 0) return VS_INVALID_FORMAT;
            at += step;
        }
    } else {
        at += uint64_t(from) * copy->bytesPerLine;
    }
    const int32_t first = int32_t(firstRow + from);
    return runs ? PutBitmapRowsCompressed(copy, nullptr, at, first, uint32_t(end - from))
                : PutRows(copy, at, first, int32_t(end - from));
}

int32_t FeedCollectedRows(LoadWorkRecord* work) {
    auto* w = reinterpret_cast<LoadWork*>(work);
    LoadWorkRecord& r = w->record;
    BitmapRecord* copy = Bmp(&r.storedCopy);
    if (!(copy->flags & BF_ALLOCATED)) return 1;  // the module delivered no row
    int32_t rc = ChangeBitmapOrientation(nullptr, copy, BITMAP_RECORD_SIZE, 1);
    if (rc != 1) return rc;
    const bool runs = (copy->flags & BF_RUNLENGTH) != 0;
    // A line of runs holds at most width + 1 of them: a line that starts with
    // a 1-bit and alternates has a leading 0-run besides one run a pixel.
    const uint64_t lineBytes = runs ? 4 + 2 * (uint64_t(copy->width) + 1) : copy->bytesPerLine;
    if (lineBytes > 0x7FFFFFFF) return VS_NO_MEMORY;
    HeapBlock line{uint32_t(lineBytes)};
    if (!line.bytes()) return VS_NO_MEMORY;
    uint32_t flags = runs ? (r.savedRowFlags | ROW_RUNS) : (r.savedRowFlags & ~uint32_t(ROW_RUNS));
    const uint32_t cut = flags & (ROW_CUT_ROWS | ROW_CUT_COLUMNS);
    flags &= ~uint32_t(ROW_CUT_ROWS | ROW_CUT_COLUMNS);
    if (cut & ROW_CUT_ROWS) flags |= ROW_CUT_COLUMNS;
    if (cut & ROW_CUT_COLUMNS) flags |= ROW_CUT_ROWS;
    for (int32_t y = 0; y < copy->height; ++y) {
        if (runs) {
            rc = GetBitmapRowsCompressed(copy, nullptr, line.bytes(), y, 1);
            if (rc != 1) return rc;
        } else {
            const int32_t got = GetBitmapRow(copy, line.bytes(), y, copy->bytesPerLine);
            if (got != int32_t(copy->bytesPerLine)) return got < 0 ? got : VS_READ_ERROR;
        }
        const uint32_t rowFlags =
            flags | (y == 0 ? uint32_t(ROW_FIRST) : 0u) | (y == copy->height - 1 ? uint32_t(ROW_LAST) : 0u);
        rc = LoadRowRoutine(uint32_t(uintptr_t(r.feedInfo)), &r.storedCopy, line.bytes(), rowFlags, y, 1, work);
        if (rc == 2) return 1;
        if (rc != 1) return rc;
    }
    return 1;
}

}  // namespace vorn::fileio
