// ConvertToGrayscale: any bitmap to 8-bit (gray ramp), 12- or 16-bit gray, in place.
#include "pixels.h"
#include "rows_simd.h"
#include "simd_level.h"

using namespace vorn::colour;

namespace {

using vorn::BitmapAccess;
using vorn::BitmapOwner;
using vorn::GrayLookupTable;
using vorn::HeapBlock;
using vorn::StatusProgress;

// The gray line converter from a 12- or 16-bit gray source to 8, 12 or 16 bits.
using GrayLineConverter = void(VORN_API*)(uint32_t pixels, const RGBQUAD* lut, const uint8_t* source, uint8_t* dest,
                                          uint32_t mask, uint32_t shift);
// Any source depth but 16 picks the row for 12, and any target but 8 or 12 picks the one for 16,
// so callers must pass only the depths of the table. ConvertToGrayscale checks its target before
// it gets here.
GrayLineConverter GrayLine(int32_t sourceBits, int32_t destBits) {
    static const GrayLineConverter kLines[2][3] = {
        // to 8              to 12              to 16
        {Gray12ToGray8Row, Gray12ToGray12Row, Gray12ToGray16Row},  // from 12
        {Gray16ToGray8Row, Gray16ToGray12Row, Gray16ToGray16Row},  // from 16
    };
    return kLines[sourceBits == 16][destBits == 8 ? 0 : destBits == 12 ? 1 : 2];
}

}  // namespace

// Negative window bounds are replaced in the record itself, so the caller sees the change. The
// result selects the top bits of the window: with lowBit 0, highBit 11 and 8 wanted bits, the mask
// is 0xFF and the shift 11 - 8 + 1 = 4. A rejected record leaves both outputs untouched, and
// either output pointer may be null.
extern "C" void VORN_API GetGrayWindowBits(BitmapRecord* record, int32_t wanted, uint32_t* mask, uint32_t* shift) {
    if (!record || record->structSize != BITMAP_RECORD_SIZE) return;
    if (record->lowBit < 0) record->lowBit = 0;
    if (record->highBit < 0) record->highBit = record->bitsPerPixel - 1;
    int32_t n = record->highBit - record->lowBit + 1;
    if (wanted < n) n = wanted;
    // Shifting a 32-bit value by 32 is undefined, so a full-width mask is written out.
    if (mask) *mask = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    if (shift) *shift = uint32_t(record->highBit - n + 1);
}

// The gray image is built in a separate record, and the caller's is freed and overwritten only in
// the last steps. Each error return comes before them, so a failed conversion does not replace the
// record.
extern "C" int32_t VORN_API ConvertToGrayscale(BitmapRecord* record, int32_t bits) {
    if (vorn::ShortOfFlags(record)) return VS_BAD_STRUCT_SIZE;
    if (!record || !(record->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (record->structSize != sizeof(BitmapRecord)) return VS_BAD_STRUCT_SIZE;
    if ((record->flags & BF_SIGNED) && !(record->flags & BF_LUT_ACTIVE)) return VS_SIGNED_SAMPLES;
    // The order of these two tests sets the error: 24 gives VS_INVALID_BPP, while 10 gives
    // VS_INVALID_PARAM.
    if (bits > 16) return VS_INVALID_BPP;
    if (bits != 8 && bits != 12 && bits != 16) return VS_INVALID_PARAM;

    const int32_t sbits = record->bitsPerPixel;
    const bool grayOrder = record->colorOrder == CO_GRAY;
    const GrayLookupTable grayTable(record, uint32_t(sbits));
    if (grayTable.failed()) return VS_NO_MEMORY;
    const bool lutActive = grayTable.active();
    // Gray samples of the wanted depth, using their full range and no table, need no conversion.
    // Progress is still reported as complete, and the callback's answer is ignored because there
    // is nothing left to cancel.
    if (grayOrder && sbits == bits && !lutActive && record->lowBit <= 0 &&
        (record->highBit < 0 || record->highBit == bits - 1)) {
        StatusProgress progress(0, 100, 1);
        if (progress.Start() == VS_OK && progress.cb) progress.cb(100, progress.user);
        return VS_OK;
    }

    HeapBlock freshRecord(sizeof(BitmapRecord));
    BitmapRecord* fresh = freshRecord.as<BitmapRecord>();
    if (!fresh) return VS_NO_MEMORY;
    // Entries past the palette's colours stay 0, so a pixel whose index has no colour turns black.
    // With 256 entries, no index of 8 bits or fewer reads past the array.
    uint8_t indexGray[256] = {};
    if (sbits >= 1 && sbits <= 8) {
        RGBQUAD pal[256];
        const uint32_t colors = record->colors > 256 ? 256 : record->colors;
        if (GetBitmapPaletteEntries(record, 0, colors, pal) < colors) return VS_INVALID_BITMAP;
        for (uint32_t i = 0; i < colors; ++i) indexGray[i] = uint8_t(grayOf(pal[i]));
    }
    int32_t rc = InitBitmapHandle(fresh, sizeof(BitmapRecord), record->width, record->height, bits);
    if (rc != VS_OK) return rc;
    fresh->flags |= record->flags & BF_CARRIED;

    const uint32_t width = record->width > 0 ? uint32_t(record->width) : 0;
    // The two line buffers trade roles, so each must hold a source line, a finished line or an
    // intermediate of two bytes a pixel, whichever is longest.
    uint32_t lineBytes = record->bytesPerLine > fresh->bytesPerLine ? record->bytesPerLine : fresh->bytesPerLine;
    if (lineBytes < 2 * width) lineBytes = 2 * width;
    HeapBlock line(lineBytes + 4);
    if (!line) return VS_NO_MEMORY;
    // Every line is written whole, padding included, before the new record
    // replaces the caller's, and a failure frees it unread.
    rc = AllocateBitmapUncleared(fresh, (record->flags & BF_DISK) ? BMT_DISK : BMT_CONVENTIONAL);
    if (rc != VS_OK) return rc;
    BitmapOwner owner(fresh);

    if (bits == 8) {
        rc = SetGrayPalette(fresh);
        if (rc != VS_OK) return rc;
    } else {
        fresh->colorOrder = CO_GRAY;
        ResetBitWindow(fresh);
    }
    fresh->orientation = record->orientation;
    fresh->xResolution = record->xResolution;
    fresh->yResolution = record->yResolution;
    CopyBitmapAttributes(fresh, record);

    uint32_t mask = sbits >= 32 ? 0xFFFFFFFFu : (1u << sbits) - 1, shift = 0;
    // 12-bit samples are gray whatever colour order the record names.
    const bool graySource = sbits == 12 || (grayOrder && sbits == 16);
    if (graySource) {
        // With an active table the window may span the source's own depth, since the table is what
        // maps the sample; without one it is limited to the target depth. Other sources never use
        // mask and shift.
        const Window w = bitWindow(sbits, lutActive ? sbits : bits, record->lowBit, record->highBit);
        mask = w.mask;
        shift = w.shift;
    }
    const RGBQUAD* lut = grayTable.get();

    HeapBlock mid(lineBytes + 4);
    if (!mid) return VS_NO_MEMORY;
    // The lambda limits the lifetime of the accesses, the hold and the progress object. On every
    // way out they end before the caller's record is freed below.
    rc = [&]() -> int32_t {
        BitmapAccess accessSource(record);
        BitmapAccess accessFresh(fresh);
        // The status callback may free or change the record, whose lines
        // are read where they lie.
        const vorn::HeldLines held(record);
        StatusProgress progress(0, 100, record->height > 0 ? uint32_t(record->height) : 1);
        int32_t rc = progress.Start();
        // Start may already have run the callback, so the hold is checked before any line is read,
        // and again after each progress step.
        if (rc == VS_OK && !held.Kept()) rc = VS_INVALID_BITMAP;
        if (rc != VS_OK) return rc;

        // Colour and 16-bit gray to 8 bits go straight from page to page.
        const uint8_t* const from = vorn::PlainLines(record);
        uint8_t* const to = vorn::PlainLines(fresh);
        // CO_ORDER5 is left out because its lines are first converted in place, which must not
        // happen in the caller's own pixels. The SIMD level is tested up front because a refusal
        // by FastGray8 inside this loop is an error, not a change to the plain loop.
        const bool colourTo8 = bits == 8 && (sbits == 24 || sbits == 32) && record->colorOrder != CO_ORDER5 &&
                               ActiveSimdLevel() >= SIMD_SSSE3;
        const bool grayTo8 = bits == 8 && sbits == 16 && grayOrder;
        if (from && to && (colourTo8 || grayTo8)) {
            for (int32_t y = 0; y < record->height; ++y) {
                // The offset is computed in 64 bits: 70000 lines of 70000 bytes already pass 2^32.
                const uint8_t* s = from + uint64_t(uint32_t(y)) * record->bytesPerLine;
                uint8_t* d = to + uint64_t(uint32_t(y)) * fresh->bytesPerLine;
                if (grayTo8)
                    Gray16ToGray8Row(width, lut, s, d, mask, shift);
                else if (!FastGray8(s, d, width, uint32_t(sbits) / 8, record->colorOrder != CO_BGR))
                    return VS_INVALID_PARAM;
                ClearLinePadding(d, width, 8, fresh->bytesPerLine);
                rc = progress.Step();
                if (rc == VS_OK && !held.Kept()) rc = VS_INVALID_BITMAP;
                if (rc != VS_OK) return rc;
            }
            return VS_OK;
        }
        // Each line is read into src and converted into gray. If that is not yet the target depth,
        // a second step converts it back into src, whose old contents are no longer needed.
        uint8_t* src = line.bytes();
        uint8_t* gray = mid.bytes();
        for (int32_t y = 0; y < record->height; ++y) {
            rc = vorn::LineResult(GetBitmapRow(record, src, y, record->bytesPerLine), record->bytesPerLine,
                                  VS_READ_ERROR);
            if (rc != VS_OK) return rc;
            bool wide = false;  // 16-bit gray intermediate (48- and 64-bit sources)
            const uint32_t order = record->colorOrder;
            // Gray sources reach the target depth here in one step. Other sources up to 32 bits
            // give 8-bit gray, and 48- and 64-bit ones give 16-bit gray, marked by wide.
            switch (sbits) {
                case 12: GrayLine(12, bits)(width, lut, src, gray, mask, shift); break;
                case 16:
                    if (grayOrder) {
                        GrayLine(16, bits)(width, lut, src, gray, mask, shift);
                    } else {
                        for (uint32_t x = 0; x < width; ++x) {
                            const Rgb8 c = unpack555(load16(src + 2 * x), order);
                            gray[x] = uint8_t(grayOf(c.r, c.g, c.b));
                        }
                    }
                    break;
                case 24:
                case 32: {
                    const uint32_t step = uint32_t(sbits) / 8;
                    // The conversion rewrites src as B, G, R while order keeps its old value, so
                    // the bgr test below has to name this case as well.
                    if (sbits == 24 && order == CO_ORDER5)
                        ConvertPixelRowsBasic(src, int32_t(width), 24, 24, CO_ORDER5, CO_BGR, nullptr, nullptr);
                    const bool bgr = order == CO_BGR || (sbits == 24 && order == CO_ORDER5);
                    // Unlike in the page-to-page loop, a false result here just leaves the line to
                    // the plain loop.
                    if (FastGray8(src, gray, width, step, !bgr)) break;
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint8_t* p = src + step * x;
                        gray[x] = uint8_t(bgr ? grayOf(p[2], p[1], p[0]) : grayOf(p[0], p[1], p[2]));
                    }
                    break;
                }
                case 48:
                case 64: {
                    const uint32_t step = uint32_t(sbits) / 8;
                    if (sbits == 48 && order == CO_ORDER5)
                        ConvertPixelRowsBasic(src, int32_t(width), 48, 48, CO_ORDER5, CO_BGR, nullptr, nullptr);
                    const bool bgr = order == CO_BGR || (sbits == 48 && order == CO_ORDER5);
                    // Only the first three 16-bit channels are read, so the fourth of a 64-bit
                    // pixel does not affect the gray.
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint8_t* p = src + step * x;
                        const uint32_t c0 = load16(p), c1 = load16(p + 2), c2 = load16(p + 4);
                        store16(gray + 2 * x, bgr ? grayOf(c2, c1, c0) : grayOf(c0, c1, c2));
                    }
                    wide = true;
                    break;
                }
                default:  // 1..8
                    for (uint32_t x = 0; x < width; ++x)
                        gray[x] = indexGray[sbits == 8 ? src[x] : ReadCode(src, x, uint32_t(sbits))];
                    break;
            }

            uint8_t* out = gray;
            // True when gray already holds the target depth. A 24-bit source going to 8 bits is
            // direct; going to 16 it still needs widening from 8-bit gray, and a 48-bit source
            // going to 12 needs narrowing from 16.
            const bool direct =
                (bits == 8 && sbits <= 32) || (bits >= 12 && sbits >= 12 && graySource) || (bits == 16 && sbits >= 48);
            if (!direct) {
                if (wide) {
                    // The fixed mask and shift keep the top bits of the 16-bit gray: 0xABCD
                    // becomes 0xABC for 12 bits and 0xAB for 8.
                    if (bits == 12)
                        Gray16ToGray12Row(width, nullptr, gray, src, 0xFFF, 4);
                    else
                        Gray16ToGray8Row(width, nullptr, gray, src, 0xFF, 8);
                } else if (bits == 12) {
                    Gray8ToGray12Row(gray, src, width);
                } else {
                    Gray8ToGray16Row(gray, src, width);
                }
                out = src;
            }
            // The buffers hold other bytes past the line's pixels.
            ClearLinePadding(out, width, uint32_t(bits), fresh->bytesPerLine);
            rc =
                vorn::LineResult(PutBitmapRow(fresh, out, y, fresh->bytesPerLine), fresh->bytesPerLine, VS_WRITE_ERROR);
            if (rc != VS_OK) return rc;
            rc = progress.Step();
            // The step just made may have run the callback, so the hold is checked before the next
            // line is read from the record.
            if (rc == VS_OK && !held.Kept()) rc = VS_INVALID_BITMAP;
            if (rc != VS_OK) return rc;
        }
        return VS_OK;
    }();
    if (rc != VS_OK) return rc;

    // The owner has to let go first, because the caller's record takes over the new pixels through
    // the copy below. Otherwise they would be freed on return while the record still refers to
    // them. The old pixels are freed before the copy overwrites the fields that lead to them.
    owner.release();
    FreeBitmap(record);
    memcpy(record, fresh, sizeof(BitmapRecord));
    return VS_OK;
}
