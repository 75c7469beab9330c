// What a save writes for each file-format code: the depth when the caller
// gives none, whether the save is gray, whether the format records an
// orientation of its own, and the standard fax page of the two fax formats.
#include "fileio_internal.h"

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/owners.h"

#include <string.h>

namespace vorn::fileio {
namespace {

// Palette step of a depth: 1 bit stays 1, up to 4 bits become 4, the rest 8.
int32_t PaletteStep(int32_t b) { return b == 1 ? 1 : b < 5 ? 4 : 8; }

int32_t DeepOr(int32_t b, int32_t otherwise) { return b == 32 || b == 64 ? 32 : otherwise; }

constexpr int32_t kFaxWidth = 1728;
constexpr int32_t kFaxXResolution = 204;
constexpr int32_t kFaxYResolution = 196;
constexpr int32_t kUnsetResolution = 150;

}  // namespace

int32_t DefaultSaveBits(BitmapRecord* bitmap, int32_t format) {
    const int32_t b = bitmap->bitsPerPixel;
    const int32_t p = PaletteStep(b);
    if (FormatListHas("1,14,56,74,75,119", format)) return b > 8 ? 24 : p;
    if (format == 2) return b >= 8 ? 8 : b;
    if (FormatListHas("3,17,87,115,139,155", format)) return b == 48 ? 24 : b == 64 ? 32 : b;
    if (FormatListHas("4,109,262", format)) return b == 48 ? 24 : b == 64 ? 32 : b <= 8 ? 8 : b;
    if (FormatListHas("5,10-11,21-24,138,150-152,163-167,171-173", format))
        return b == 8 && GetBitmapGrayKind(bitmap) > 0 ? 8 : 24;
    if (format == 6) return b == 16 ? 16 : b > 8 ? DeepOr(b, 24) : p;
    if (FormatListHas("15,90,116,126,128,294", format)) return b <= 8 ? 8 : 24;
    if (FormatListHas("16,61,104-105,108,134,291", format)) return 8;
    if (FormatListHas("25-29,50-53,66-73,77-79,92,99,102-103,110,117-118,121-123,129-131,147-149,170,253-254,301-302",
                      format))
        return 1;
    if (FormatListHas("54,91", format)) return p;
    if (FormatListHas("55,288", format)) return b > 8 ? DeepOr(b, 24) : p;
    if (FormatListHas("62,80-83,93-98,101,106-107,135-137", format)) return 24;
    if (format == 76) return b == 1 ? 1 : b <= 8 ? 8 : 24;
    if (format == 84) return b < 5 ? 4 : 8;
    if (FormatListHas("85-86,88", format)) return b < 25 ? 24 : b;
    if (FormatListHas("89,125,127,293", format)) return bitmap->colorOrder == CO_GRAY ? 16 : 8;
    if (FormatListHas("111-112,303-304", format)) return b > 8 ? 24 : b;
    if (FormatListHas("114,133", format)) return b == 2 ? 2 : b == 16 ? 16 : b > 8 ? DeepOr(b, 24) : p;
    if (format == 132) return b == 2 ? 2 : p;
    if (FormatListHas("142-143", format)) return b < 13 ? 8 : DeepOr(b, 24);
    if (format == 174) return 16;
    return b;
}

int32_t IsGraySave(int32_t format, int32_t bits, uint32_t flags) {
    if ((flags & SFF_GRAY) || FormatListHas("16,104-105,174", format)) return 1;
    if (bits == 8 &&
        FormatListHas("5,10-11,20-24,80-83,89,125,127,138,142-143,150-152,163-167,171-173,293,295", format))
        return 1;
    if (bits == 12) return 1;
    if (bits == 16 && FormatListHas("10-11,21-24,89,125,127,138,163-167,171-173,293,295", format)) return 1;
    return 0;
}

int32_t FormatKeepsOrientation(int32_t format) {
    return FormatListHas("3,11,17,22,24-25,27-29,50,85-88,93-95,130-131,138-140,153,166-167,174", format) ? 1 : 0;
}

int32_t MakeFaxPage(BitmapRecord* source, BitmapRecord* destination) {
    if (!source) return VS_INVALID_PARAM;
    MutedStatus muted;
    const bool inPlace = destination == source;
    // The working image: the source itself, or a copy of it.
    BitmapRecord copy;
    memset(&copy, 0, sizeof copy);
    BitmapOwner copyOwner;
    BitmapRecord* work = source;
    if (!inPlace) {
        const int32_t rc = CopyBitmap(&copy, source, BITMAP_RECORD_SIZE);
        if (rc != VS_OK) return rc;
        copyOwner.reset(&copy);
        work = &copy;
    }
    int32_t rc = VS_OK;
    if (work->orientation != 1 && work->orientation != 4) {
        rc = ChangeBitmapOrientation(nullptr, work, BITMAP_RECORD_SIZE, 1);
        if (rc != VS_OK) return rc;
    }
    // Sizes at fax resolution, quotients truncated (in 64 bits: a width no
    // record can have must not wrap into a plausible one).
    const int64_t xr = work->xResolution ? work->xResolution : kUnsetResolution;
    const int64_t yr = work->yResolution ? work->yResolution : kUnsetResolution;
    if (xr < 0 || yr < 0) return VS_INVALID_PARAM;
    int64_t width = int64_t(work->width) * kFaxXResolution / xr;
    int64_t height = int64_t(work->height) * kFaxYResolution / yr;
    if (width > kFaxWidth) {
        height = height * kFaxWidth / width;
        width = kFaxWidth;
    }
    if (width <= 0 || height <= 0 || height > 0x7FFFFF00) return VS_INVALID_PARAM;
    const int32_t pageHeight = int32_t((height + 127) & ~int64_t(127));
    rc = ResizeBitmap(work, int32_t(width), int32_t(height), 0);
    if (rc != VS_OK) return rc;
    if (work->bitsPerPixel > 1) {
        rc = ChangeBitmapDepth(work, work, BITMAP_RECORD_SIZE, 1, DEPTH_DITHER(DM_FLOYD_STEINBERG) | PK_FIXED, nullptr,
                               nullptr, 0, nullptr, nullptr);
        if (rc != VS_OK) return rc;
    }
    // A palette of one colour: index 1 reads as black past its end, as the
    // depth change and the writers read it.
    RGBQUAD colours[2] = {};
    if (GetBitmapPaletteEntries(work, 0, 2, colours) == 0) return VS_INVALID_PARAM;

    BitmapRecord page;
    memset(&page, 0, sizeof page);
    rc = CreateBitmap(&page, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, kFaxWidth, pageHeight, 1, work->colorOrder, colours,
                      work->orientation, nullptr, 0);
    if (rc != VS_OK) return rc;
    BitmapOwner pageOwner(&page);
    rc = FillBitmapWithColor(&page, 0xFFFFFF);
    if (rc != VS_OK) return rc;
    // Displayed coordinates: the first displayed lines of a top-down page,
    // the last of a bottom-up one (the first stored lines of both).
    const int32_t top = page.orientation == 4 ? pageHeight - int32_t(height) : 0;
    rc = CombineBitmap(&page, int32_t(kFaxWidth - width) / 2, top, int32_t(width), int32_t(height), work, 0, 0,
                       CB_DEST_ONES | CB_AND);
    if (rc != VS_OK) return rc;
    page.xResolution = kFaxXResolution;
    page.yResolution = kFaxYResolution;

    // The page takes the place of the destination (or of the source).
    pageOwner.release();
    copyOwner.reset();
    BitmapRecord* target = destination ? destination : source;
    FreeBitmap(target);
    *target = page;
    return VS_OK;
}

}  // namespace vorn::fileio
