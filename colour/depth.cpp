// ChangeBitmapDepth: a whole bitmap to another depth, line by line through
// the row ditherer or ConvertPixelRows, in place, into another record, or
// only to a line callback. In place, the caller's record is replaced only
// when every line is done; any failure or stop restores it byte for byte.
#include "pixels.h"

#include <optional>

using namespace vorn::colour;
using vorn::HeapBlock;

namespace {

HeapBlock zeroed(uint32_t count, uint32_t size) { return HeapBlock::Adopt(KernelCalloc(count, size)); }

// The work copy reads the source's storage, and the lines go into the
// destination's: a status or line callback that frees or changes the
// caller's source (given apart from the destination) or destination would
// leave the change reading or writing storage that went. The callbacks are
// called through this watch, which ends the change with -2 once either no
// longer holds what it held.
struct RecordWatch {
    const BitmapRecord* destination;                 // null when the destination is the change's own
    std::optional<vorn::HeldLines> sourceHeld;       // none in place: the work copy holds the storage
    std::optional<vorn::HeldLines> destinationHeld;  // taken once its storage is made, before the lines
    StatusCallback status = nullptr;
    void* statusUser = nullptr;
    DepthLineCallback line = nullptr;
    void* lineUser = nullptr;
    bool lost = false;
    void Before() {
        if (destination && !destinationHeld && (destination->flags & BF_ALLOCATED))
            destinationHeld.emplace(destination);
    }
    int32_t After(int32_t rc) {
        if (sourceHeld && !sourceHeld->Kept()) lost = true;
        if (destinationHeld && !destinationHeld->Kept()) lost = true;
        return rc == VS_OK && lost ? VS_INVALID_BITMAP : rc;
    }
    static int32_t VORN_API Status(int32_t percent, void* user) {
        auto* w = static_cast<RecordWatch*>(user);
        w->Before();
        return w->After(w->status(percent, w->statusUser));
    }
    static int32_t VORN_API Line(BitmapRecord* destination, uint8_t* line, uint32_t count, void* user) {
        auto* w = static_cast<RecordWatch*>(user);
        w->Before();
        return w->After(w->line(destination, line, count, w->lineUser));
    }
};

bool validDepth(int32_t bits) {
    return (bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32 || bits == 48 || bits == 64;
}

// Colour order of a destination above 8 bits, or -1 for a refused combination.
int32_t orderFromFlags(uint32_t flags) {
    switch (flags & DF_ORDER_MASK) {
        case 0: return CO_RGB;
        case DF_BGR: return CO_BGR;
        case DF_GRAY:
        case DF_GRAY | DF_BGR: return CO_GRAY;
        case DF_ORDER5: return CO_ORDER5;
        default: return -1;
    }
}

// The destination's own copy of the overlays, and the destination handed out.
int32_t finishDestination(BitmapRecord* destination, BitmapRecord* work, vorn::BitmapOwner& owner) {
    FreeOverlays(destination->overlays);
    destination->overlays = nullptr;
    const int32_t rc = CopyOverlays(&destination->overlays, work->overlays);
    if (rc != VS_OK) return rc;
    owner.release();
    return VS_OK;
}

}  // namespace

extern "C" {

int32_t VORN_API ChangeBitmapDepthCore(BitmapRecord* work, BitmapRecord* destination, uint32_t structSize, int32_t bits,
                                       uint32_t flags, RGBQUAD* palette, uint32_t colors, HPALETTE logicalPalette,
                                       DepthLineCallback callback, void* userData, uint32_t destinationWanted) {
    if (!work || !destination) return VS_INVALID_PARAM;
    if (structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    HeapBlock sourceBlock = zeroed(256, sizeof(RGBQUAD)), destBlock = zeroed(256, sizeof(RGBQUAD));
    if (!sourceBlock || !destBlock) return VS_NO_MEMORY;
    RGBQUAD* sourcePalette = sourceBlock.as<RGBQUAD>();
    RGBQUAD* destPalette = destBlock.as<RGBQUAD>();

    const int32_t width = work->width, height = work->height;
    int32_t rc = InitBitmapHandle(destination, sizeof(BitmapRecord), width, height, bits);
    if (rc != VS_OK) return rc;
    destination->orientation = work->orientation;
    destination->xResolution = work->xResolution;
    destination->yResolution = work->yResolution;

    const bool toPalette = bits <= 8;
    uint32_t useDitherer = 0;
    RGBQUAD* imported = nullptr;
    uint32_t* table = nullptr;
    // The imported palette is the conversion's; so is the inverse table
    // unless it is the thread's.
    HeapBlock importedOwner, tableOwner;
    // From here on the destination may own a palette and storage.
    vorn::BitmapOwner destinationOwner(destination);
    // A region-copy hook gives a stored result its own copy of the source's
    // region; the source keeps its own.
    if (destinationWanted) {
        if (auto hook = reinterpret_cast<RegionCopyHook>(GetKernelHook(1))) {
            RegionRecord* own = work->region;
            rc = hook(work, work, 0, 0);
            destination->region = work->region != own ? work->region : nullptr;
            work->region = own;
            if (rc != VS_OK) return rc;
        }
    }
    if (toPalette) {
        destination->colors = colors;
        HeapBlock work256 = zeroed(256, sizeof(RGBQUAD));
        if (!work256) return VS_NO_MEMORY;
        rc = BuildTargetPalette(work, destination, &flags, logicalPalette, palette, &imported, &useDitherer, &colors,
                                work256.as<RGBQUAD>(), destPalette, &table);
        importedOwner.reset(imported);
        if (table != GetThreadColorTable()) tableOwner.reset(table);
        if (rc != VS_OK) return rc;
    } else {
        const int32_t order = orderFromFlags(flags);
        if (order < 0) return VS_INVALID_PARAM;
        destination->colorOrder = uint32_t(order);
        if (order == CO_GRAY) ResetBitWindow(destination);
    }

    // Every line below is written whole, padding included, and a failure
    // frees the destination unread; so its storage need not be cleared
    // first unless the host's code runs in between (a line or status
    // callback), when the record it gave may already hold the new storage.
    if (destinationWanted) {
        void* statusUser = nullptr;
        const uint32_t type = (work->flags & BF_DISK) ? BMT_DISK : BMT_CONVENTIONAL;
        rc = (callback || GetStatusCallback(&statusUser)) ? AllocateBitmap(destination, type)
                                                          : AllocateBitmapUncleared(destination, type);
        if (rc != VS_OK) return rc;
    }

    const uint32_t sourceBits = uint32_t(work->bitsPerPixel);
    const uint32_t lineBytes = MaxLineBytes(uint32_t(width), sourceBits, uint32_t(width), uint32_t(bits)) + 8;
    HeapBlock lineBlock(lineBytes);
    if (!lineBlock) return VS_NO_MEMORY;
    uint8_t* line = lineBlock.bytes();
    const bool dither = toPalette && useDitherer;
    HeapBlock sourceLine;
    if (dither && uint32_t(bits) > sourceBits) {
        sourceLine = HeapBlock(work->bytesPerLine + 8);
        if (!sourceLine) return VS_NO_MEMORY;
    }
    uint8_t* in = sourceLine ? sourceLine.bytes() : line;

    struct DitherOwner {
        BitmapRecord* r = nullptr;
        ~DitherOwner() {
            if (r) FreeDitherState(r);
        }
    } ditherOwner;
    if (dither) {
        const uint32_t method = work->ditheringMethod;
        work->ditheringMethod = (flags >> DF_DITHER_SHIFT) & 0xFF;
        const bool givenKind = (flags & PK_GIVEN) != 0;
        const RGBQUAD* pal = givenKind ? (imported ? imported : palette) : destPalette;
        const uint32_t count = givenKind ? colors : destination->colors;
        rc = CreateDitherState(work, pal, count, uint32_t(bits), table);
        work->ditheringMethod = method;
        if (rc != VS_OK) return rc;
        ditherOwner.r = work;
    }

    vorn::BitmapAccess accessDestination(destinationWanted ? destination : nullptr);
    vorn::BitmapAccess accessSource(work);
    if (!dither && sourceBits <= 8) {
        const uint32_t codes = 1u << sourceBits;
        const uint32_t have =
            GetBitmapPaletteEntries(work, 0, work->colors < codes ? work->colors : codes, sourcePalette);
        // Codes past the source's palette read as black, as the ditherer reads
        // them: the entry nearest to black among the destination's own
        // entries, never its padding. Its fourth byte keeps the map searched.
        if (toPalette && have < codes) {
            const int32_t j = NearestColorIndex(destPalette, destination->colors, 0, 0, 0);
            RGBQUAD black = j >= 0 ? destPalette[j] : RGBQUAD{0, 0, 0, 0};
            black.rgbReserved = 0xFF;
            for (uint32_t i = have; i < codes; ++i) sourcePalette[i] = black;
        }
    }

    vorn::StatusProgress progress(0, 100, height > 0 ? uint32_t(height) : 0);
    rc = progress.Start();
    if (rc != VS_OK) return rc;
    CopyBitmapAttributes(destination, work);

    const bool graySource = work->colorOrder == CO_GRAY;
    const vorn::GrayLookupTable grayTable(work, graySource ? sourceBits : 0);
    if (grayTable.failed()) return VS_NO_MEMORY;
    const RGBQUAD* convertSource = graySource ? grayTable.get() : sourcePalette;
    const uint32_t convertFlags = (graySource ? uint32_t(CF_SOURCE_GRAY | CF_SOURCE_WINDOW) : 0u) |
                                  ((flags & DF_GRAY) ? uint32_t(CF_DEST_GRAY) : 0u);
    const uint32_t destBytes = destination->bytesPerLine;
    // Channel moves between plain pages go straight from line to line.
    uint8_t* const sourceBase = vorn::PlainLines(work);
    uint8_t* const destBase = destinationWanted ? vorn::PlainLines(destination) : nullptr;
    if (!dither && !callback && sourceBase && destBase &&
        MovesChannelsInto(sourceBits, uint32_t(bits), work->colorOrder, destination->colorOrder)) {
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* to = destBase + uint64_t(uint32_t(y)) * destBytes;
            if (!MoveChannelsInto(sourceBase + uint64_t(uint32_t(y)) * work->bytesPerLine, to, uint32_t(width),
                                  sourceBits, uint32_t(bits), work->colorOrder, destination->colorOrder))
                return VS_INVALID_PARAM;
            ClearLinePadding(to, uint32_t(width), uint32_t(bits), destBytes);
            rc = progress.Step();
            if (rc != VS_OK) return rc;
        }
        return finishDestination(destination, work, destinationOwner);
    }
    // The ditherer reads a plain source's lines where they lie: it changes a
    // source line only to bring order 5 to blue first.
    const bool ditherFromPage = dither && sourceBase && work->colorOrder != CO_ORDER5;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* from = in;
        if (ditherFromPage) {
            from = sourceBase + uint64_t(uint32_t(y)) * work->bytesPerLine;
        } else {
            rc = vorn::LineResult(GetBitmapRow(work, in, y, work->bytesPerLine), work->bytesPerLine, VS_READ_ERROR);
            if (rc != VS_OK) return rc;
        }
        if (dither) {
            rc = DitherRow(work, from, line);
        } else {
            rc = ConvertPixelRows(line, width, sourceBits, uint32_t(bits), work->colorOrder, destination->colorOrder,
                                  convertSource, destPalette, convertFlags, work->lowBit, work->highBit);
        }
        if (rc != VS_OK) return rc;
        ClearLinePadding(line, uint32_t(width), uint32_t(bits), destBytes);
        if (callback) {
            rc = callback(destination, line, 1, userData);
            if (rc != VS_OK) return rc;
        }
        if (destinationWanted) {
            rc = vorn::LineResult(PutBitmapRow(destination, line, y, destBytes), destBytes, VS_WRITE_ERROR);
            if (rc != VS_OK) return rc;
        }
        rc = progress.Step();
        if (rc != VS_OK) return rc;
    }
    if (destinationWanted) return finishDestination(destination, work, destinationOwner);
    destinationOwner.release();
    return VS_OK;
}

int32_t VORN_API ChangeBitmapDepthWorker(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize,
                                         int32_t bits, uint32_t flags, RGBQUAD* palette, uint32_t colors,
                                         HPALETTE logicalPalette, DepthLineCallback callback, void* userData) {
    if (!source || !(source->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    if (source->structSize != sizeof(BitmapRecord) || structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    if (palette && logicalPalette) return VS_INVALID_PARAM;
    if (!validDepth(bits)) return VS_INVALID_PARAM;
    if (bits <= 8 && (colors == 0 || colors > (1u << bits))) colors = 1u << bits;

    // The source as it was, restored word for word when the work fails.
    BitmapRecord original;
    memcpy(&original, source, sizeof original);
    HeapBlock workBlock(sizeof(BitmapRecord));
    if (!workBlock) return VS_NO_MEMORY;
    BitmapRecord* work = workBlock.as<BitmapRecord>();
    memcpy(work, source, sizeof(BitmapRecord));
    HeapBlock own;
    const bool wanted = destination != nullptr;
    if (!wanted) {
        own = zeroed(1, sizeof(BitmapRecord));
        if (!own) return VS_NO_MEMORY;
        destination = own.as<BitmapRecord>();
        destination->structSize = sizeof(BitmapRecord);
    }
    const bool inPlace = destination == source;
    RecordWatch watch;
    watch.destination = wanted ? destination : nullptr;
    if (!inPlace) watch.sourceHeld.emplace(source);
    watch.line = callback;
    watch.lineUser = userData;
    watch.status = GetStatusCallback(&watch.statusUser);
    if (watch.status) SetStatusCallback(&RecordWatch::Status, &watch, nullptr, nullptr);
    const int32_t rc = ChangeBitmapDepthCore(work, destination, structSize, bits, flags, palette, colors,
                                             logicalPalette, callback ? &RecordWatch::Line : nullptr,
                                             callback ? static_cast<void*>(&watch) : nullptr, wanted ? 1u : 0u);
    if (watch.status) vorn::Unwatch(&RecordWatch::Status, &watch, watch.status, watch.statusUser);
    if (watch.lost && !inPlace) return rc;  // the records are the callback's now
    if (rc == VS_OK) {
        if (!wanted) FreeBitmap(destination);
        if (inPlace) FreeBitmap(work);
    } else if (inPlace) {
        memcpy(source, &original, sizeof original);
    }
    // Strips read through the work copy saved a changed cache on the way, and
    // the strip store counted that in the copy's data size: a source that
    // keeps its strips takes it over.
    if ((original.flags & BF_STRIPS) && !(rc == VS_OK && inPlace) && work->data == original.data)
        source->dataSize = work->dataSize;
    return rc;
}

int32_t VORN_API ChangeBitmapDepth(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, int32_t bits,
                                   uint32_t flags, RGBQUAD* palette, HPALETTE logicalPalette, uint32_t colors,
                                   DepthLineCallback callback, void* userData) {
    if (!source) return VS_INVALID_PARAM;
    if (source->structSize != sizeof(BitmapRecord) || structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    if (destination) destination->structSize = sizeof(BitmapRecord);
    if ((source->flags & BF_SIGNED) && !(source->flags & BF_LUT_ACTIVE)) return VS_SIGNED_SAMPLES;
    return ChangeBitmapDepthWorker(source, destination, structSize, bits, flags, palette, colors, logicalPalette,
                                   callback, userData);
}

}  // extern "C"
