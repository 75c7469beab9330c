// Saving a bitmap to an image file through the module of its format code.
// The bitmap is brought into what the format takes first (the default
// depth, gray, a depth change, a turn to top-down for formats that cannot
// record an orientation, the fax page of the fax formats); the module gets
// a SaveContext with the bitmap, a copy of the options and the row services
// through which it reads the rows in the form its file needs.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

constexpr int32_t kCmpGenericFormat = 5;  // JPEG, handed to the module as 20
constexpr int32_t kCmpFormat = 20;
constexpr int32_t kMacFormat = 51;  // a fixed 576 x 720 page
constexpr int32_t kMacWidth = 576, kMacHeight = 720;

bool IsFaxSave(int32_t format) { return format == 69 || format == 70; }

// DepthFlags of the save's depth change.
uint32_t SaveDepthFlags(const BitmapRecord* bitmap, int32_t bits, uint32_t flags, const SaveOptions* options) {
    if (bits > 8) return DF_BGR;
    const uint32_t method = (options->flags & SOF_OWN_DITHER) ? bitmap->ditheringMethod : DM_FLOYD_STEINBERG;
    return DEPTH_DITHER(method) | ((flags & SFF_OPTIMISED) ? 2u : uint32_t(PK_FIXED));
}

void FillContext(SaveContext* c, const SaveRequest& q, BitmapRecord* toWrite, int32_t bits, int32_t format,
                 uint32_t flags, const SaveOptions* options, FileThreadBlock* block) {
    memset(c, 0, sizeof *c);
    c->fileName = q.fileName;
    c->bitmap = Mod(toWrite);
    c->bits = bits;
    c->format = format;
    c->flags = flags;
    c->rowCallback = reinterpret_cast<SaveRowCallback>(q.callback);
    c->rowUser = q.user;
    c->quality = q.quality;
    memcpy(&c->options, options, sizeof c->options);
    c->getFileInformation = reinterpret_cast<GetFileInformationProc>(&GetFileInformation);
    c->startSaveRows = &StartSaveRows;
    c->endSaveRows = &EndSaveRows;
    c->readSaveRows = &ReadSaveRows;
    c->invokeLoadInfoCallback = reinterpret_cast<InvokeLoadInfoProc>(&InvokeLoadInfoCallback);
    c->saveFile = reinterpret_cast<SaveFileProc>(&SaveFile);
    c->stamp = q.stamp ? Mod(q.stamp) : nullptr;
    c->nodeChain = block->nodeChain;
    c->moduleBlockFlag = block->moduleBlockFlag;
    c->moduleBlock = block->moduleBlock;
    c->fileBlock = block;
    memcpy(c->saveOptionRecord, block->saveOptionRecord, sizeof c->saveOptionRecord);
    c->markerBlock = block->markerBlock;
    c->kernelBlock = reinterpret_cast<ModuleKernelBlock*>(GetCurrentKernelBlock());
}

}  // namespace

int32_t CheckFileName(const char* fileName) { return fileName ? VS_OK : VS_INVALID_PARAM; }

int32_t SaveFileCore(const SaveRequest& q) {
    FileThreadBlock* block = GetFileThreadBlock();
    const SaveOptions* options = q.options ? q.options : DefaultSaveOptions();
    ApplyPreloadList();
    BitmapRecord* bitmap = q.bitmap;
    uint32_t flags = q.flags & 0xFF;
    const int32_t bits = q.bits ? q.bits : DefaultSaveBits(bitmap, q.format);
    const int32_t format = q.format == kCmpGenericFormat ? kCmpFormat : q.format;
    FilterEntry* entry = FormatToFilter(format);
    if (!entry) return VS_NOT_AVAILABLE;
    if (entry == kPostScriptClass) entry = FilterByCode("EPS");
    const bool fax = IsFaxSave(format);
    const bool gray = IsGraySave(format, bits, flags) != 0;
    const bool turn = bitmap->orientation != 1 && bitmap->orientation != 4 && !FormatKeepsOrientation(format);

    // The bitmap the module writes: the caller's, or a converted copy.
    BitmapRecord* toWrite = bitmap;
    HeapBlock workRecord;
    BitmapOwner workOwner;
    if (q.callback) {
        if (gray) flags |= SFF_GRAY;  // rows come as they are; the module is told they are to be gray
    } else if (fax || gray || bitmap->bitsPerPixel != bits || (flags & SFF_REQUANTISE) || turn) {
        workRecord = HeapBlock(sizeof(BitmapRecord));
        auto* work = workRecord.as<BitmapRecord>();
        if (!work) return VS_NO_MEMORY;
        memset(work, 0, sizeof *work);
        workOwner.reset(work);  // frees whatever the steps leave in it (nothing while it is zero)
        BitmapRecord* worked = bitmap;
        int32_t rc = VS_OK;
        if (turn) {
            rc = ChangeBitmapOrientation(work, bitmap, BITMAP_RECORD_SIZE, 1);
            worked = work;
        }
        if (rc == VS_OK && fax) {
            rc = MakeFaxPage(worked, work);
        } else if (rc == VS_OK && gray) {
            if (!turn) rc = CopyBitmap(work, bitmap, BITMAP_RECORD_SIZE);
            if (rc == VS_OK) rc = ConvertToGrayscale(work, bits);
        } else if (rc == VS_OK && (worked->bitsPerPixel != bits || (flags & SFF_REQUANTISE))) {
            rc = ChangeBitmapDepth(worked, work, BITMAP_RECORD_SIZE, bits, SaveDepthFlags(bitmap, bits, flags, options),
                                   nullptr, nullptr, 0, nullptr, nullptr);
        }
        if (rc != VS_OK) return rc;
        toWrite = work;
    }

    // The rows of a bitmap are read directly while the module runs; a row
    // callback's bitmap only describes them and is left alone.
    struct Access {
        BitmapRecord* bitmap;
        int32_t token;
        ~Access() {
            if (bitmap) ReleaseBitmapAccess(bitmap, token);
        }
    } access{q.callback ? nullptr : toWrite, q.callback ? 1 : AccessBitmap(toWrite)};

    HeapBlock contextBlock(sizeof(SaveContext));
    auto* context = contextBlock.as<SaveContext>();
    if (!context) return VS_NO_MEMORY;
    FillContext(context, q, toWrite, bits, format, flags, options, block);
    return CallFilter(entry, FLT_SAVE, context);
}

int32_t SaveFileDispatch(const SaveRequest& request) {
    SaveRequest q = request;
    GetFileThreadBlock();
    if (!q.options) q.options = DefaultSaveOptions();
    if (q.bitmap->structSize != BITMAP_RECORD_SIZE || q.options->structSize != kSaveOptionsSize)
        return VS_BAD_STRUCT_SIZE;
    // Without a row callback the rows come from the bitmap's storage.
    if (!q.callback && !(q.bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if ((q.bitmap->flags & BF_SIGNED) && !FormatListHas("89-90,125-128", q.format)) return VS_SIGNED_SAMPLES;
    const SaveOptions& o = *q.options;
    if (o.flags & SOF_STAMP)
        return SaveFileWithStamp(q, int32_t(o.stampWidth), int32_t(o.stampHeight), int32_t(o.stampBits),
                                 (o.flags & SOF_STAMP_FIXED) != 0);
    return SaveFileCore(q);
}

}  // namespace vorn::fileio

using namespace vorn;
using namespace vorn::fileio;

extern "C" int32_t VORN_API SaveFile(const char* fileName, BitmapRecord* bitmap, int32_t format, int32_t bits,
                                     int32_t quality, uint32_t flags, SaveLineCallback callback, void* userData,
                                     SaveOptions* options) {
    if (CheckFileName(fileName) != VS_OK || !bitmap) return VS_INVALID_PARAM;
    return SaveFileDispatch({fileName, bitmap, format, bits, quality, flags, callback, userData, nullptr, options});
}

extern "C" int32_t VORN_API SaveFileFitted(const char* fileName, BitmapRecord* bitmap, int32_t format, int32_t bits,
                                           int32_t quality, SaveOptions* options) {
    if (CheckFileName(fileName) != VS_OK || !bitmap) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (bits == 0) bits = DefaultSaveBits(bitmap, format);
    HeapBlock record(sizeof(BitmapRecord));
    auto* fitted = record.as<BitmapRecord>();
    if (!fitted) return VS_NO_MEMORY;
    memset(fitted, 0, sizeof *fitted);
    BitmapOwner fittedOwner;
    BitmapRecord* toSave = bitmap;
    if (format == kMacFormat && (bitmap->width != kMacWidth || bitmap->height != kMacHeight)) {
        int32_t rc = CopyBitmap(fitted, bitmap, BITMAP_RECORD_SIZE);
        if (rc != VS_OK) return rc;
        fittedOwner.reset(fitted);
        rc = ResizeBitmap(fitted, kMacWidth, kMacHeight, 0);
        if (rc != VS_OK) return rc;
        toSave = fitted;
    }
    const uint32_t flags = bits == 1 && bitmap->bitsPerPixel != 1 ? SFF_REQUANTISE : SFF_OPTIMISED;
    return SaveFileDispatch({fileName, toSave, format, bits, quality, flags, nullptr, nullptr, nullptr, options});
}
