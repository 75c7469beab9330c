// Resample stream: a resized and converted copy of a source image delivered
// one destination line, or a stretch of one, at a time, without building the
// destination bitmap.
//
// Source lines come from the bitmap or from the caller's line source, only
// over the source pixels the requested stretch needs. Each is converted to a
// working format (8- or 16-bit gray, 24- or 48-bit BGR), resampled across by
// the plan of the whole destination width, and kept while neighbouring
// destination lines still need it, so that a caller walking down or up the
// image fetches each source line once. Working rows are combined down the
// lines by nearest neighbour, group averages or linear steps, or the
// four-line spline, and brought to the output depth by the conversion or the
// row ditherer. A stretch of a line equals the same pixels of the whole line:
// every output pixel comes from the same plan whatever stretch holds it, and
// dithered output is always dithered over whole lines.
#include "resize_internal.h"

#include <new>

#include "colour/colour.h"

using namespace vorn;
using namespace vorn::geometry;

namespace {

enum class Method { Nearest, Linear, Cubic };

constexpr uint32_t kSlots = 5;

}  // namespace

struct ResampleStreamContext {
    uint32_t structSize = RESAMPLE_STREAM_SIZE;
    BitmapRecord* source = nullptr;
    int32_t access = 0;
    bool accessed = false;
    // A row is being made: the line source runs inside it, on the stream's
    // rows, and may not ask for another row or end the stream.
    bool making = false;

    Method method = Method::Nearest;
    uint32_t Sw = 0, Sh = 0, W = 0, H = 0;
    int32_t sourceBits = 0;
    uint32_t sourceOrder = 0;

    // Working format.
    uint32_t workCode = 0;   // depth code of the working pixels: 0 gray bytes, 16, 24, 48
    uint32_t workBytes = 1;  // bytes per working pixel
    uint32_t channels = 1;
    bool wide = false;
    uint32_t sourceCode = 0;  // depth handed to the conversion, 0 when none is needed
    bool gray = false;        // gray-order source
    int32_t lowBit = -1, highBit = -1;
    const RGBQUAD* conversionPalette = nullptr;
    GrayLookupTable grayTable{};  // a gray source's look-up table, for every sample
    RGBQUAD sourcePalette[256] = {};
    uint32_t sourceColours = 0;

    // Output.
    uint32_t outBits = 0;  // 0: gray bytes
    uint32_t outOrder = 0;
    bool dither = false;
    bool ditherMade = false;
    BitmapRecord ditherRecord{};

    StreamLineSource lineSource = nullptr;
    void* userData = nullptr;

    // Plans across the whole destination width.
    AreaPlan area;
    LinearPlan linear;
    CubicPlan cubic;
    bool shrinkAcross = false;

    // Working rows by source line, for one window of destination pixels.
    struct Slot {
        int32_t line = -1;
        uint64_t used = 0;
        HeapArray<uint8_t> data;
    } slots[kSlots];
    uint64_t clock = 0;  // stamps of slot use; the oldest slot is taken
    uint32_t windowFirst = 0, windowCount = 0;
    bool windowValid = false;

    HeapArray<uint8_t> sourceLine;  // one source window as read, then converted
    HeapArray<float> derivative, elimination;
    HeapArray<uint8_t> work;        // the combined working row
    HeapArray<uint8_t> outputLine;  // converted or dithered output
    HeapArray<uint64_t> sums;
    HeapArray<float> m1, m2;
    int32_t splineWindow = -1;
};

namespace {

bool IsStream(const ResampleStreamContext* c) { return c && c->structSize == RESAMPLE_STREAM_SIZE; }

uint32_t CeilBytes(int32_t bits, uint64_t pixels) { return uint32_t((pixels * uint32_t(bits) + 7) / 8); }

// Pixels per run of whole bytes of a depth: a window starts on such a run.
uint32_t ByteRun(int32_t bits) {
    switch (bits) {
        case 1:
        case 3:
        case 5:
        case 7: return 8;
        case 2:
        case 6: return 4;
        case 4:
        case 12: return 2;
        default: return 1;
    }
}

// Source pixels [begin, end) that destination pixels [first, first + count) read.
void SourceSpan(const ResampleStreamContext* c, uint32_t first, uint32_t count, uint32_t* begin, uint32_t* end) {
    const uint32_t last = first + count - 1;
    if (c->Sw == c->W && c->method != Method::Nearest) {
        *begin = first, *end = last + 1;
    } else if (c->method == Method::Nearest) {
        *begin = NearestIndex(first, c->Sw, c->W);
        *end = NearestIndex(last, c->Sw, c->W) + 1;
    } else if (c->shrinkAcross) {
        *begin = c->area.index[c->area.first[first]];
        *end = c->area.index[c->area.first[last + 1] - 1] + 1;
        for (uint32_t k = c->area.first[first]; k < c->area.first[last + 1]; ++k) {
            if (c->area.index[k] < *begin) *begin = c->area.index[k];
            if (c->area.index[k] + 1 > *end) *end = c->area.index[k] + 1;
        }
    } else if (c->method == Method::Linear) {
        *begin = c->linear.taps[first].left;
        *end = c->linear.taps[last].right + 1;
    } else {
        // Second derivatives of a spline reach along the whole line.
        *begin = 0, *end = c->Sw;
    }
}

// Fetches source line `line` for the current window into a slot: read,
// converted and resampled across. 1 or the line source's answer.
int32_t FetchRow(ResampleStreamContext* c, int32_t line, const uint8_t** row) {
    for (auto& s : c->slots)
        if (s.line == line) {
            s.used = ++c->clock;
            *row = s.data.get();
            return VS_OK;
        }
    ResampleStreamContext::Slot* slot = &c->slots[0];
    for (auto& s : c->slots)
        if (s.used < slot->used) slot = &s;
    slot->line = -1;

    const uint32_t first = c->windowFirst, count = c->windowCount;
    uint32_t begin, end;
    SourceSpan(c, first, count, &begin, &end);
    begin -= begin % ByteRun(c->sourceBits);
    const uint32_t startByte = PixelsToBytes(c->sourceBits, begin);
    const uint32_t bytes = CeilBytes(c->sourceBits, end) - startByte;
    uint8_t* in = c->sourceLine.get();
    const int32_t rc = c->lineSource(c->source, in, line, begin, bytes, c->userData);
    if (rc != VS_OK) return rc;
    const uint32_t n = end - begin;
    if (c->sourceCode) {
        const uint32_t flags = c->gray ? (c->wide ? 7u : 5u) : 0u;
        const int32_t cv = ConvertPixelRows(in, int32_t(n), c->sourceCode, c->workCode, c->sourceOrder,
                                            c->wide && c->channels == 1 ? CO_GRAY : CO_BGR, c->conversionPalette,
                                            nullptr, flags, c->lowBit, c->highBit);
        if (cv != VS_OK) return cv;
    }
    uint8_t* out = slot->data.get();
    const uint32_t ch = c->channels;
    if (c->method == Method::Nearest) {
        HeapArray<uint32_t> columns;
        if (!columns.allocate(count)) return VS_NO_MEMORY;
        for (uint32_t x = 0; x < count; ++x) columns[x] = NearestIndex(first + x, c->Sw, c->W) - begin;
        GatherRow(int32_t(c->workBytes * 8), columns.get(), in, out, count, n);
    } else if (c->Sw == c->W) {
        memcpy(out, in + size_t(first - begin) * c->workBytes, size_t(count) * c->workBytes);
    } else if (c->shrinkAcross) {
        if (c->wide)
            AreaRow16(c->area, (const uint16_t*)in, begin, (uint16_t*)out, first, count, ch);
        else
            AreaRow8(c->area, in, begin, out, first, count, ch);
    } else if (c->method == Method::Linear) {
        if (c->wide)
            LinearRow16(c->linear, (const uint16_t*)in, begin, (uint16_t*)out, first, count, ch);
        else
            LinearRow8(c->linear, in, begin, out, first, count, ch);
    } else if (c->wide) {
        SplineLineDerivatives16((const uint16_t*)in, c->Sw, c->derivative.get(), c->elimination.get(), ch);
        CubicRow16(c->cubic, (const uint16_t*)in, c->derivative.get(), (uint16_t*)out, first, count, ch);
    } else {
        SplineLineDerivatives8(in, c->Sw, c->derivative.get(), c->elimination.get(), ch);
        CubicRow8(c->cubic, in, c->derivative.get(), out, first, count, ch);
    }
    slot->line = line;
    slot->used = ++c->clock;
    *row = out;
    return VS_OK;
}

// Marks the rows of these lines used last, so that fetching the others
// cannot evict them.
void Keep(ResampleStreamContext* c, const int32_t* lines, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        for (auto& s : c->slots)
            if (s.line == lines[i]) s.used = ++c->clock;
}

// The working row of destination line y for the current window, in c->work
// or one of the slots.
int32_t BuildRow(ResampleStreamContext* c, int32_t y, const uint8_t** result) {
    const uint32_t samples = c->windowCount * c->channels;
    const uint32_t Sh = c->Sh, H = c->H;
    if (H < Sh) {
        if (c->method == Method::Nearest) return FetchRow(c, int32_t(NearestIndex(uint32_t(y), Sh, H)), result);
        // Groups of whole lines, averaged with truncation. The spline method
        // averages a shrinking height in the same groups: they tile the
        // source, so no line counts twice.
        const uint32_t q = Sh / H, r = Sh % H;
        const uint64_t start = uint64_t(uint32_t(y)) * Sh / H;
        const uint32_t size = q + ((uint64_t(uint32_t(y)) * Sh % H) + r >= H ? 1 : 0);
        memset(c->sums.get(), 0, size_t(samples) * 8);
        for (uint32_t k = 0; k < size; ++k) {
            const uint8_t* row = nullptr;
            const int32_t rc = FetchRow(c, int32_t(start + k), &row);
            if (rc != VS_OK) return rc;
            if (c->wide)
                AccumulateRow16(c->sums.get(), (const uint16_t*)row, samples, 1);
            else
                AccumulateRow8Wide(c->sums.get(), row, samples, 1);
        }
        if (c->wide)
            DivideRowWide16((uint16_t*)c->work.get(), c->sums.get(), samples, size);
        else
            DivideRowWide8(c->work.get(), c->sums.get(), samples, size);
        *result = c->work.get();
        return VS_OK;
    }
    // Source line s stands for destination lines floor(s H / Sh) .. floor((s + 1) H / Sh) - 1.
    auto groupOf = [Sh, H](uint32_t row) { return uint32_t(((uint64_t(row) + 1) * Sh + H - 1) / H - 1); };
    auto startOf = [Sh, H](uint32_t s) { return uint32_t(uint64_t(s) * H / Sh); };
    if (c->method == Method::Nearest) return FetchRow(c, int32_t(groupOf(uint32_t(y))), result);
    if (c->method == Method::Linear) {
        const int32_t shifted = y - int32_t(H / Sh / 2);
        const uint32_t yy = shifted > 0 ? uint32_t(shifted) : 0;
        const uint32_t s = groupOf(yy);
        const uint32_t o = yy - startOf(s), n = startOf(s + 1) - startOf(s);
        const int32_t lines[2] = {int32_t(s), int32_t(s + 1 < Sh ? s + 1 : s)};
        Keep(c, lines, 2);
        const uint8_t *a, *b;
        int32_t rc = FetchRow(c, lines[0], &a);
        if (rc == VS_OK) rc = FetchRow(c, lines[1], &b);
        if (rc != VS_OK) return rc;
        if (c->wide)
            BlendRow16((uint16_t*)c->work.get(), (const uint16_t*)a, (const uint16_t*)b, samples, o, n);
        else
            BlendRow8(c->work.get(), a, b, samples, o, n);
        *result = c->work.get();
        return VS_OK;
    }
    // Cubic: the spline through four lines around the position y' x Sh / H.
    const float step = float(Sh) / float(H);
    const int32_t shifted = y - int32_t(0.5f / step);
    const uint32_t yy = shifted > 0 ? uint32_t(shifted) : 0;
    const float t = float(yy) * step;
    const int32_t s = int32_t(t);
    const float f = t - float(s);
    const int32_t last = int32_t(Sh) - 1;
    auto held = [last](int32_t n) { return n < 0 ? 0 : n > last ? last : n; };
    const int32_t lines[4] = {held(s - 1), held(s), held(s + 1), held(s + 2)};
    Keep(c, lines, 4);
    const uint8_t* g[4];
    for (int k = 0; k < 4; ++k) {
        const int32_t rc = FetchRow(c, lines[k], &g[k]);
        if (rc != VS_OK) return rc;
    }
    if (c->splineWindow != s) {
        if (c->wide)
            SplineColumnDerivatives16(samples, (const uint16_t*)g[0], (const uint16_t*)g[1], (const uint16_t*)g[2],
                                      (const uint16_t*)g[3], c->m1.get(), c->m2.get());
        else
            SplineColumnDerivatives8(samples, g[0], g[1], g[2], g[3], c->m1.get(), c->m2.get());
        c->splineWindow = s;
    }
    if (c->wide)
        SplineInterpolateLine16(samples, (uint16_t*)c->work.get(), f, (const uint16_t*)g[1], (const uint16_t*)g[2],
                                c->m1.get(), c->m2.get());
    else
        SplineInterpolateLine8(samples, c->work.get(), f, g[1], g[2], c->m1.get(), c->m2.get());
    *result = c->work.get();
    return VS_OK;
}

// Copies `count` pixels of `bits` from pixel `first` of a packed line to the
// start of `out`.
void CopyPixels(const uint8_t* line, uint32_t first, uint32_t count, uint32_t bits, uint8_t* out) {
    if (bits % 8 == 0) {
        memcpy(out, line + size_t(first) * (bits / 8), size_t(count) * (bits / 8));
        return;
    }
    for (uint32_t x = 0; x < count; ++x) WriteField(out, x, bits, ReadField(line, first + x, bits));
}

void ReleaseStream(ResampleStreamContext* c) {
    if (c->ditherMade) FreeDitherState(&c->ditherRecord);
    if (c->accessed) ReleaseBitmapAccess(c->source, c->access);
    c->~ResampleStreamContext();
    KernelFree(c);
}

struct StreamOwner {
    ResampleStreamContext* c;
    ~StreamOwner() {
        if (c) ReleaseStream(c);
    }
};

}  // namespace

extern "C" {

int32_t VORN_API ReadStreamSourceLines(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t firstPixel,
                                       uint32_t byteCount, void*) {
    return GetBitmapRowCol(source, buffer, line, firstPixel, byteCount) == int32_t(byteCount) ? VS_OK : VS_READ_ERROR;
}

int32_t VORN_API StartResampleStream(BitmapRecord* source, int32_t width, int32_t height, int32_t bits,
                                     const RGBQUAD* palette, uint32_t colours, uint32_t flags,
                                     StreamLineSource lineSource, void* userData, ResampleStreamContext** context) {
    if (!source) return VS_INVALID_BITMAP;
    if (source->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (!context) return VS_INVALID_PARAM;
    if (source->width < 1 || source->height < 1 || !IsStretchDepth(source->bitsPerPixel)) return VS_INVALID_PARAM;
    if (CompleteAspectSize(&width, &height, source->width, source->height) != VS_OK) return VS_INVALID_PARAM;
    if (colours > 256) return VS_INVALID_PARAM;

    void* memory = KernelCalloc(1, sizeof(ResampleStreamContext));
    if (!memory) return VS_NO_MEMORY;
    StreamOwner owner{new (memory) ResampleStreamContext()};
    ResampleStreamContext* c = owner.c;
    c->source = source;
    c->Sw = uint32_t(source->width), c->Sh = uint32_t(source->height);
    c->W = uint32_t(width), c->H = uint32_t(height);
    c->sourceBits = source->bitsPerPixel;
    c->sourceOrder = source->colorOrder;
    c->outOrder = (flags & SF_BGR) ? CO_BGR : (flags & SF_GRAY) ? CO_GRAY : CO_RGB;
    c->method = (flags & SF_LINEAR) ? Method::Linear : (flags & SF_CUBIC) ? Method::Cubic : Method::Nearest;
    if (c->method == Method::Cubic && c->Sw >= c->W && c->Sh >= c->H) c->method = Method::Linear;
    c->shrinkAcross = c->W < c->Sw;

    // Working format.
    const int32_t sbits = source->bitsPerPixel;
    const bool lutActive = HasGrayLookupTable(source);
    const int32_t grayKind = GetBitmapGrayKind(source);
    c->gray = source->colorOrder == CO_GRAY;
    c->lowBit = lutActive ? source->savedLowBit : source->lowBit;
    c->highBit = lutActive ? source->savedHighBit : source->highBit;
    if (c->gray && !lutActive) {
        c->workCode = 16, c->workBytes = 2, c->channels = 1, c->wide = true, c->sourceCode = uint32_t(sbits);
    } else if (sbits <= 8 && grayKind > 0) {
        c->workCode = 0, c->workBytes = 1, c->channels = 1;
        const bool asIs = sbits == 8 && grayKind == GK_RAMP_FROM_BLACK && source->colors == 256 && !c->gray;
        c->sourceCode = asIs ? 0 : uint32_t(sbits);
    } else if (sbits >= 48) {
        c->workCode = 48, c->workBytes = 6, c->channels = 3, c->wide = true, c->sourceCode = uint32_t(sbits);
    } else {
        c->workCode = 24, c->workBytes = 3, c->channels = 3, c->sourceCode = uint32_t(sbits);
    }
    if (sbits <= 8 && c->sourceCode) {
        c->sourceColours = source->colors > 256 ? 256 : source->colors;
        GetBitmapPaletteEntries(source, 0, c->sourceColours, c->sourcePalette);
        c->conversionPalette = c->sourcePalette;
    }
    if (c->gray && lutActive) {
        c->grayTable = GrayLookupTable(source, uint32_t(sbits));
        if (c->grayTable.failed()) return VS_NO_MEMORY;
        c->conversionPalette = c->grayTable.get();
    } else if (c->gray) {
        c->conversionPalette = nullptr;
    }

    // Output depth, and whether it is dithered.
    uint32_t out = bits < 1 ? uint32_t(sbits) : uint32_t(bits);
    if (!IsStretchDepth(int32_t(out))) return VS_INVALID_PARAM;
    if (c->outOrder == CO_GRAY) {
        if (out == 8) out = 0;  // gray levels, one byte each
    } else {
        if (out == 8) {
            const bool rampGiven = palette && (colours == 256 || colours == 0) &&
                                   ClassifyGrayPalette(palette, colours ? colours : 256) == GK_RAMP_FROM_BLACK;
            if (rampGiven || (!palette && grayKind == GK_RAMP_FROM_BLACK))
                out = 0;
            else
                c->dither = true;
        } else if (out < 8) {
            c->dither = true;
        }
    }
    c->outBits = out;

    // Buffers: the widest source window in the widest form, working rows,
    // the output line.
    const uint32_t outBits = out ? out : 8;
    uint32_t widest = uint32_t(sbits) > c->workBytes * 8 ? uint32_t(sbits) : c->workBytes * 8;
    if (outBits > widest) widest = outBits;
    const uint32_t longest = c->W > c->Sw ? c->W : c->Sw;
    const uint64_t lineBytes = AlignedRowBytes(longest, widest) + 16;
    const uint64_t rowBytes = uint64_t(c->W) * c->workBytes + 16;
    const uint64_t samples = uint64_t(c->W) * c->channels + 8;
    if (!c->sourceLine.allocate(lineBytes) || !c->work.allocate(rowBytes) || !c->outputLine.allocate(lineBytes))
        return VS_NO_MEMORY;
    for (auto& s : c->slots)
        if (!s.data.allocate(rowBytes)) return VS_NO_MEMORY;
    bool planned = true;
    if (c->method != Method::Nearest && c->Sw != c->W) {
        if (c->shrinkAcross)
            planned = c->area.build(c->Sw, c->W);
        else if (c->method == Method::Linear)
            planned = c->linear.build(c->Sw, c->W);
        else
            planned = c->cubic.build(c->Sw, c->W) && c->derivative.allocate(uint64_t(c->Sw) * c->channels + 4) &&
                      c->elimination.allocate(uint64_t(c->Sw) * c->channels + 4);
    }
    if (!planned) return VS_NO_MEMORY;
    if (c->H < c->Sh && c->method != Method::Nearest && !c->sums.allocate(samples)) return VS_NO_MEMORY;
    if (c->H >= c->Sh && c->method == Method::Cubic && (!c->m1.allocate(samples) || !c->m2.allocate(samples)))
        return VS_NO_MEMORY;

    if (c->dither) {
        BitmapRecord* r = &c->ditherRecord;
        int32_t rc = InitBitmapHandle(r, BITMAP_RECORD_SIZE, int32_t(c->W), int32_t(c->H), int32_t(c->workBytes * 8));
        if (rc != VS_OK) return rc;
        r->colorOrder = c->gray ? CO_GRAY : CO_BGR;
        r->ditheringMethod = (flags >> STREAM_DITHER_SHIFT) & 0xFF;
        RGBQUAD* ramp = nullptr;
        if (c->workBytes == 1) {
            ramp = CreateGrayPalette(8);
            if (!ramp) return VS_NO_MEMORY;
            r->palette = ramp;
            r->colors = 256;
        }
        RGBQUAD own[256];
        const RGBQUAD* target = palette;
        uint32_t n = colours;
        if (!target) {
            n = source->colors > 256 ? 256 : source->colors;
            GetBitmapPaletteEntries(source, 0, n, own);
            target = own;
        }
        rc = CreateDitherState(r, target, n, out, nullptr);
        r->palette = nullptr;
        r->colors = 0;
        GlobalFreePtr(ramp);
        if (rc != VS_OK) return rc;
        c->ditherMade = true;
    }

    c->access = AccessBitmap(source);
    c->accessed = true;
    c->lineSource = lineSource ? lineSource : ReadStreamSourceLines;
    c->userData = lineSource ? userData : c;
    *context = c;
    owner.c = nullptr;
    return VS_OK;
}

int32_t VORN_API GetResampledRow(ResampleStreamContext* context, uint8_t* out, int32_t line, int32_t firstPixel,
                                 uint32_t byteCount) {
    ResampleStreamContext* c = context;
    if (!IsStream(c) || !out || c->making) return VS_INVALID_PARAM;
    if (firstPixel < 0 || uint32_t(firstPixel) >= c->W || line < 0 || uint32_t(line) >= c->H) return VS_INVALID_PARAM;
    const uint32_t b = c->outBits ? c->outBits : 8;
    const uint32_t first = uint32_t(firstPixel);
    const uint64_t offset = uint64_t(first) * b % 8;
    const uint64_t room = uint64_t(byteCount) * 8;
    uint64_t count = room > offset ? (room - offset) / b : 0;
    if (count > c->W - first) count = c->W - first;
    if (count == 0) return VS_OK;

    // Dithered lines are always computed whole: error diffusion runs along them.
    const uint32_t wantFirst = c->dither ? 0 : first;
    const uint32_t wantCount = c->dither ? c->W : uint32_t(count);
    if (!c->windowValid || c->windowFirst != wantFirst || c->windowCount != wantCount) {
        for (auto& s : c->slots) s.line = -1;
        c->splineWindow = -1;
        c->windowFirst = wantFirst;
        c->windowCount = wantCount;
        c->windowValid = true;
    }
    const uint8_t* row = nullptr;
    c->making = true;
    const int32_t rc = BuildRow(c, line, &row);
    c->making = false;
    if (rc != VS_OK) {
        c->windowValid = false;
        return rc;
    }

    const uint32_t served = uint32_t(count);
    const uint32_t servedBytes = CeilBytes(int32_t(b), served);
    uint8_t* line8 = c->outputLine.get();
    if (c->dither) {
        c->ditherRecord.width = int32_t(c->W);
        const int32_t dr = DitherRow(&c->ditherRecord, const_cast<uint8_t*>(row), line8);
        if (dr != VS_OK) return dr;
        memset(out, 0, byteCount);
        CopyPixels(line8, first, served, b, out);
        return VS_OK;
    }
    memcpy(line8, row, size_t(served) * c->workBytes);
    const uint32_t workOrder = c->wide && c->channels == 1 ? CO_GRAY : CO_BGR;
    const int32_t cv = ConvertPixelRows(line8, int32_t(served), c->workCode, c->outBits, workOrder, c->outOrder,
                                        nullptr, nullptr, c->gray ? 3u : 0u, -1, -1);
    if (cv != VS_OK) return cv;
    const uint32_t copied = servedBytes < byteCount ? servedBytes : byteCount;
    memcpy(out, line8, copied);
    if (copied < byteCount) memset(out + copied, 0, byteCount - copied);
    return VS_OK;
}

int32_t VORN_API EndResampleStream(ResampleStreamContext* context) {
    if (!IsStream(context) || context->making) return VS_INVALID_PARAM;
    ReleaseStream(context);
    return VS_OK;
}

}  // extern "C"
