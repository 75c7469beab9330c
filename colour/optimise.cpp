// Palette optimiser: the exact palette when the image has few enough colours,
// else median cut on a 5-5-5 histogram. First the most frequent colours are
// split off while one clearly dominates, then the box of largest variance is
// cut at its mean until n boxes exist. Box sums are 64-bit, so no weight of
// any image or list of pages can wrap them.
#include "pixels.h"

using namespace vorn::colour;

namespace {

constexpr uint32_t kKeys = 32768;
// A bin stops here: add8 halves the whole histogram before a bin would pass this count. That
// bounds each 32-bit channel sum as well, to 32768 * 255 = 8355840.
constexpr uint32_t kCountCeiling = 32768;

// Packs the top five bits of each 8-bit channel into a key below kKeys, red highest. For 200, 100,
// 50 the parts are 25, 12 and 6, so the key is 25 * 1024 + 12 * 32 + 6 = 25990. A channel above
// 255 would spill into its neighbour or past the end of the histogram.
inline uint32_t key555(uint32_t r, uint32_t g, uint32_t b) { return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3); }
inline uint32_t red5(uint32_t k) { return (k >> 10) & 31; }
inline uint32_t green5(uint32_t k) { return (k >> 5) & 31; }
inline uint32_t blue5(uint32_t k) { return k & 31; }
// Axis 0 is red, 1 green and 2 blue, the numbering SplitBox uses; the shifts are 10, 5 and 0.
inline uint32_t channel5(uint32_t k, uint32_t axis) { return (k >> (10 - 5 * axis)) & 31; }

// Every count halves rounding up, so a present colour never drops to 0; its
// channel sums scale with it and keep their means.
void HalveHistogram(uint32_t* histogram, uint32_t* sums) {
    for (uint32_t k = 0; k < kKeys; ++k) {
        const uint32_t c = histogram[k];
        // An absent colour has no sums to scale, and its zero count would be the divisor below.
        if (c == 0) continue;
        const uint32_t half = (c + 1) >> 1;
        histogram[k] = half;
        for (uint32_t ch = 0; ch < 3; ++ch) {
            uint32_t& s = sums[3 * k + ch];
            // The product needs 64 bits: a full bin's sum times 16384 is past 32. Adding c / 2
            // rounds to nearest. With count 5 and sum 1000, half is 3 and the sum becomes (3000 +
            // 2) / 5 = 600, so the mean stays 200.
            s = uint32_t((uint64_t(s) * half + c / 2) / c);
        }
    }
}

// Position in the box of its most frequent colour; the first of equal maxima
// wins, and the runner-up equals the top when the maximum is shared.
uint32_t FindDominantColor(const ColorBox& box, const uint32_t* list, const uint32_t* histogram, uint32_t* top,
                           uint32_t* second) {
    uint32_t best = 0, t = 0, s = 0;
    for (uint32_t i = 0; i < box.count; ++i) {
        const uint32_t c = histogram[list[box.first + i]];
        // Strictly greater, so that an equal count falls to the branch below and becomes the
        // runner-up. Counts 7, 9, 9 give top 9, second 9 and position 1.
        if (c > t) {
            s = t;
            t = c;
            best = i;
        } else if (c > s) {
            s = c;
        }
    }
    *top = t;
    *second = s;
    return best;
}

// The box keeps only the colour at `position`; the next slot takes the rest.
void SplitOffDominantColor(ColorBox* box, uint32_t* list, uint32_t position, const uint32_t* histogram) {
    // The slot after the box must exist and be unused; the caller's loop sees to that by splitting
    // only while inUse is below the number of boxes.
    ColorBox* rest = box + 1;
    *rest = *box;
    // The chosen key is swapped to the front of the box's run, so both boxes remain contiguous
    // runs of the list.
    const uint32_t at = box->first + position;
    const uint32_t k = list[at];
    list[at] = list[box->first];
    list[box->first] = k;
    // A single colour is its own mean and has no variance, so this box is finished here and needs
    // no later pass over the list.
    const uint32_t c = histogram[k];
    *box = ColorBox{box->first,
                    1,
                    red5(k),
                    green5(k),
                    blue5(k),
                    0,
                    0,
                    0,
                    0,
                    c,
                    uint64_t(red5(k)) * c,
                    uint64_t(green5(k)) * c,
                    uint64_t(blue5(k)) * c};
    // Only the run is corrected. The means, variances and sums copied into the remainder are stale
    // until QuantizeHistogram recomputes them after its last split.
    rest->first = box->first + 1;
    rest->count -= 1;
}

// Weighted totals over the box's run of the list, in 5-bit units. The means are rounded down,
// which SplitBox relies on: the lowest value in a box can't exceed its floored mean. A box without
// pixels gets means of 0.
void ComputeBoxMeans(ColorBox* box, const uint32_t* list, const uint32_t* histogram) {
    uint64_t w = 0, r = 0, g = 0, b = 0;
    for (uint32_t i = 0; i < box->count; ++i) {
        const uint32_t k = list[box->first + i];
        const uint64_t c = histogram[k];
        w += c;
        r += red5(k) * c;
        g += green5(k) * c;
        b += blue5(k) * c;
    }
    box->weight = w;
    box->sumRed = r;
    box->sumGreen = g;
    box->sumBlue = b;
    box->meanRed = w ? uint32_t(r / w) : 0;
    box->meanGreen = w ? uint32_t(g / w) : 0;
    box->meanBlue = w ? uint32_t(b / w) : 0;
}

// Takes the weight and means as already set for this run, so it must follow ComputeBoxMeans or
// UpdateSplitBoxes.
void ComputeBoxVariance(ColorBox* box, const uint32_t* list, const uint32_t* histogram) {
    uint64_t vr = 0, vg = 0, vb = 0;
    for (uint32_t i = 0; i < box->count; ++i) {
        const uint32_t k = list[box->first + i];
        const uint64_t c = histogram[k];
        const int64_t dr = int64_t(red5(k)) - box->meanRed, dg = int64_t(green5(k)) - box->meanGreen,
                      db = int64_t(blue5(k)) - box->meanBlue;
        vr += uint64_t(dr * dr) * c;
        vg += uint64_t(dg * dg) * c;
        vb += uint64_t(db * db) * c;
    }
    const uint64_t w = box->weight ? box->weight : 1;
    // Deviations are at most 31, so a channel's variance is at most 961 and fits easily. Division
    // rounds down: two equally frequent colours at levels 10 and 11 have mean 10 and variance (0 +
    // 1) / 2 = 0, so a variance of 0 does not prove that a box holds one colour.
    box->varianceRed = uint32_t(vr / w);
    box->varianceGreen = uint32_t(vg / w);
    box->varianceBlue = uint32_t(vb / w);
    box->totalVariance = box->varianceRed + box->varianceGreen + box->varianceBlue;
}

// The box of largest total variance; equal variance goes to more colours.
ColorBox* SelectBoxToSplit(ColorBox* boxes, uint32_t inUse) {
    ColorBox* best = &boxes[0];
    for (uint32_t i = 1; i < inUse; ++i) {
        const ColorBox& b = boxes[i];
        // The tie on count matters when variances have rounded down to 0: a box that still holds
        // several colours then wins over one that holds a single colour and can't be cut.
        if (b.totalVariance > best->totalVariance || (b.totalVariance == best->totalVariance && b.count > best->count))
            best = &boxes[i];
    }
    return best;
}

// Partitions the box's run of the list at the mean of its widest channel:
// the box keeps the colours at or below it, the new box takes the rest and
// the colour on which the cursors meet, so neither is empty.
void SplitBox(ColorBox* box, ColorBox* fresh, uint32_t* list) {
    // Equal variances favour red over green and green over blue, since both tests are strict.
    uint32_t axis = 0;
    if (box->varianceGreen > box->varianceRed) axis = 1;
    if (box->varianceBlue > (axis == 0 ? box->varianceRed : box->varianceGreen)) axis = 2;
    const uint32_t threshold = axis == 0 ? box->meanRed : axis == 1 ? box->meanGreen : box->meanBlue;
    // Needs at least two colours in the box. The cursors start at the two ends of the run, and
    // newFirst advances with low, so it marks where the new box will begin.
    uint32_t low = box->first, high = box->first + box->count - 1, newFirst = box->first;
    for (;;) {
        while (low < high && channel5(list[low], axis) <= threshold) ++low, ++newFirst;
        while (low < high && channel5(list[high], axis) > threshold) --high;
        // With equally frequent levels 12, 3, 5, 20 the threshold is 10. The cursors stop at 12
        // and 5 and swap them, giving 5, 3, 12, 20, then meet on 3. The box keeps 5 and the new
        // one starts at 3, although 3 is below the threshold.
        if (low >= high) break;
        const uint32_t t = list[low];
        list[low] = list[high];
        list[high] = t;
        // Both swapped colours are now on their proper sides, so both cursors step past them.
        // After a swap of neighbours low ends beyond high, and the loop stops with newFirst on the
        // second of the two.
        ++low, --high, ++newFirst;
    }
    *fresh = ColorBox{};
    fresh->first = newFirst;
    // The new count is taken from the old one, so it has to be worked out before box->count
    // shrinks.
    fresh->count = box->count - (newFirst - box->first);
    box->count = newFirst - box->first;
}

// Sums the smaller half again; the other half is the whole less that.
void UpdateSplitBoxes(ColorBox* box, ColorBox* fresh, const uint32_t* list, const uint32_t* histogram) {
    // SplitBox changed only the run of the old box; its weight and sums still describe both
    // halves. They are copied because ComputeBoxMeans may overwrite them in place.
    const ColorBox whole = *box;
    ColorBox* small = box->count < fresh->count ? box : fresh;
    ColorBox* other = small == box ? fresh : box;
    ComputeBoxMeans(small, list, histogram);
    // The subtraction is exact because the sums are integers and the histogram has not changed
    // since the whole was summed. Variances can't be had this way, as the means have moved; the
    // caller recomputes them for both halves.
    other->weight = whole.weight - small->weight;
    other->sumRed = whole.sumRed - small->sumRed;
    other->sumGreen = whole.sumGreen - small->sumGreen;
    other->sumBlue = whole.sumBlue - small->sumBlue;
    const uint64_t w = other->weight ? other->weight : 1;
    other->meanRed = uint32_t(other->sumRed / w);
    other->meanGreen = uint32_t(other->sumGreen / w);
    other->meanBlue = uint32_t(other->sumBlue / w);
}

// Each box's colour is the mean of the pixels it holds, from their 8-bit
// channels: the 5-bit means that steer the cuts would put every entry up to
// a 5-bit step below its pixels.
void BoxesToPalette(RGBQUAD* palette, uint32_t inUse, const ColorBox* boxes, const uint32_t* list,
                    const uint32_t* histogram, const uint32_t* sums) {
    for (uint32_t i = 0; i < inUse; ++i) {
        const ColorBox& b = boxes[i];
        uint64_t w = 0, r = 0, g = 0, bl = 0;
        for (uint32_t j = 0; j < b.count; ++j) {
            const uint32_t k = list[b.first + j];
            // Counts and sums are halved together, so they can be added up across keys. This must
            // run before FillInverseFromBoxes, which replaces the counts.
            w += histogram[k];
            r += sums[3 * k];
            g += sums[3 * k + 1];
            bl += sums[3 * k + 2];
        }
        // Rounds to nearest: a sum of 500 over 3 pixels gives (500 + 1) / 3 = 167. A box without
        // pixels becomes black.
        auto mean = [w](uint64_t s) { return uint8_t(w ? (s + w / 2) / w : 0); };
        palette[i] = RGBQUAD{mean(bl), mean(g), mean(r), 0};
    }
}

// Turns the histogram into the inverse table in place: each listed key gets the sorted palette
// position of its box, plus one. Keys that no pixel had keep 0, which is why the positions are
// shifted. The counts are lost, so nothing that weighs colours may run afterwards.
void FillInverseFromBoxes(const ColorBox* boxes, uint32_t inUse, const uint32_t* list, uint32_t* histogram,
                          const uint32_t* index) {
    for (uint32_t p = 0; p < inUse; ++p) {
        // index[p] is the place the entry at p had before sorting, and before sorting entry i came
        // from box i.
        const ColorBox& b = boxes[index[p]];
        for (uint32_t i = 0; i < b.count; ++i) histogram[list[b.first + i]] = p + 1;
    }
}

// Adds the keys of one line of `width` pixels.
struct HistogramAdder {
    QuantizerContext* q;
    uint32_t listed;  // keys in the colour list
    inline void add8(uint32_t r, uint32_t g, uint32_t b) {
        const uint32_t key = key555(r, g, b);
        uint32_t* h = q->histogram;
        // A zero count means the key has not been listed. Since halving never brings a count back
        // to 0, each key is listed once, even across several bitmaps, and the list can't outgrow
        // its kKeys slots.
        if (h[key] == 0) q->colorList[listed++] = key;
        // Done before the increment: a bin at 32768 drops to 16384 and then counts this pixel as
        // 16385. All other bins halve too, so their proportions hold to within rounding.
        if (h[key] == kCountCeiling) HalveHistogram(h, q->sums);
        h[key]++;
        uint32_t* s = q->sums + 3 * key;
        s[0] += r;
        s[1] += g;
        s[2] += b;
    }
};

// The distinct colours of a 24- or 48-bit bitmap in colour order 5, each
// pixel brought back to blue first (at 48 bits from its 16-bit words) as the
// ditherer and the line conversion read it: the stored channels are not its
// colour. The first n go into `palette`; *found is n + 1 when there are more.
int32_t CountOrder5Colours(BitmapRecord* bitmap, RGBQUAD* palette, uint32_t n, uint32_t* found) {
    *found = 0;
    const uint32_t width = bitmap->width > 0 ? uint32_t(bitmap->width) : 0;
    // One bit for each of the 2^24 colours, hence 2^21 bytes, cleared so that no colour counts as
    // seen.
    vorn::HeapBlock seen = vorn::HeapBlock::Adopt(KernelCalloc(1u << 21, 1));
    vorn::HeapBlock line(bitmap->bytesPerLine + 8);
    if (!seen || !line) return VS_NO_MEMORY;
    uint8_t* set = seen.bytes();
    uint8_t* p = line.bytes();
    vorn::BitmapAccess access(bitmap);
    uint32_t count = 0;
    // Both loops stop once count reaches n + 1, since the caller only needs to know that the
    // colours don't fit.
    for (int32_t y = 0; y < bitmap->height && count <= n; ++y) {
        const int32_t rc =
            vorn::LineResult(GetBitmapRow(bitmap, p, y, bitmap->bytesPerLine), bitmap->bytesPerLine, VS_READ_ERROR);
        if (rc != VS_OK) return rc;
        if (width)
            ConvertPixelRowsBasic(p, int32_t(width), uint32_t(bitmap->bitsPerPixel), 24, CO_ORDER5, CO_BGR, nullptr,
                                  nullptr);
        for (uint32_t x = 0; x < width && count <= n; ++x) {
            const uint8_t* c = p + 3 * x;
            const uint32_t key = uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0];
            // The upper 21 bits of the key pick the byte and the lower three the bit: colour 255
            // is bit 7 of byte 31.
            uint8_t& byte = set[key >> 3];
            const uint8_t bit = uint8_t(1u << (key & 7));
            if (byte & bit) continue;
            byte |= bit;
            // Colour n + 1 is counted but not stored, as the palette has room for n.
            if (count < n) palette[count] = RGBQUAD{c[0], c[1], c[2], 0};
            ++count;
        }
    }
    *found = count;
    return VS_OK;
}

}  // namespace

extern "C" {

// Sorts ascending by red, then green, then blue, by exchanging entries in place. When given, index
// follows every exchange, so index[i] ends as the former position of the entry now at i;
// FillInverseFromBoxes uses it to get back to the boxes. The fourth byte moves with its entry but
// is not compared.
void VORN_API SortPaletteByColor(RGBQUAD* palette, uint32_t count, uint32_t* index) {
    if (!palette) return;
    if (index)
        for (uint32_t i = 0; i < count; ++i) index[i] = i;
    auto greater = [](const RGBQUAD& a, const RGBQUAD& b) {
        if (a.rgbRed != b.rgbRed) return a.rgbRed > b.rgbRed;
        if (a.rgbGreen != b.rgbGreen) return a.rgbGreen > b.rgbGreen;
        return a.rgbBlue > b.rgbBlue;
    };
    // Written as i + 1 < count because count - 1 would wrap for an empty palette.
    for (uint32_t i = 0; i + 1 < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j)
            if (greater(palette[i], palette[j])) {
                const RGBQUAD t = palette[i];
                palette[i] = palette[j];
                palette[j] = t;
                if (index) {
                    const uint32_t u = index[i];
                    index[i] = index[j];
                    index[j] = u;
                }
            }
}

// Prepares a context for any number of AddBitmapToHistogram calls followed by QuantizeHistogram.
// The palette and table pointers are kept, not copied, so both must outlive the context's use. On
// failure it has already released what it allocated.
int32_t VORN_API InitQuantizer(QuantizerContext* q, RGBQUAD* palette, uint32_t colors, uint32_t** table,
                               uint32_t option) {
    if (!q || !palette || colors == 0) return VS_INVALID_PARAM;
    *q = QuantizerContext{};
    if (table) *table = nullptr;
    q->colors = colors;
    q->option = option;
    q->tableOut = table;
    q->palette = palette;
    q->index = static_cast<uint32_t*>(KernelAlloc(colors * sizeof(uint32_t)));
    q->histogram = static_cast<uint32_t*>(KernelCalloc(kKeys, sizeof(uint32_t)));
    q->colorList = static_cast<uint32_t*>(KernelAlloc(kKeys * sizeof(uint32_t)));
    // Zeroed, so the first box starts as an empty run at the head of the colour list, which
    // AddBitmapToHistogram then extends.
    q->boxes = static_cast<ColorBox*>(KernelCalloc(colors, sizeof(ColorBox)));
    q->sums = static_cast<uint32_t*>(KernelCalloc(3 * kKeys, sizeof(uint32_t)));
    if (!q->index || !q->histogram || !q->colorList || !q->boxes || !q->sums) {
        FreeQuantizer(q, 1);
        return VS_NO_MEMORY;
    }
    q->current = q->boxes;
    return VS_OK;
}

// Adds each pixel of the bitmap to the counts and 8-bit sums, reading one row at a time into a
// private line. Calls accumulate, so one palette can serve several bitmaps.
int32_t VORN_API AddBitmapToHistogram(QuantizerContext* q, BitmapRecord* bitmap) {
    if (!q || !q->histogram || !q->sums || !bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    const uint32_t bits = uint32_t(bitmap->bitsPerPixel), order = bitmap->colorOrder;
    const uint32_t width = bitmap->width > 0 ? uint32_t(bitmap->width) : 0;
    vorn::HeapBlock line(bitmap->bytesPerLine + 8);
    if (!line.get()) return VS_NO_MEMORY;
    // Zeroed first, so a pixel index with no entry filled in reads as black.
    RGBQUAD pal[256] = {};
    if (bits <= 8) GetBitmapPaletteEntries(bitmap, 0, 1u << bits, pal);
    const bool lut = vorn::HasGrayLookupTable(bitmap);
    Window win{};
    if (bits == 12 || (bits == 16 && order == CO_GRAY))
        win = bitWindow(int32_t(bits), lut ? int32_t(bits) : 8, bitmap->lowBit, bitmap->highBit);

    // Continues the list after the keys of earlier bitmaps.
    HistogramAdder adder{q, q->current->first + q->current->count};
    vorn::BitmapAccess access(bitmap);
    uint8_t* p = line.bytes();
    for (int32_t y = 0; y < bitmap->height; ++y) {
        const int32_t got =
            vorn::LineResult(GetBitmapRow(bitmap, p, y, bitmap->bytesPerLine), bitmap->bytesPerLine, VS_READ_ERROR);
        if (got != VS_OK) {
            // The rows read so far are in the histogram; recording their keys keeps the box's run
            // in step with it on failure as well.
            q->current->count = adder.listed - q->current->first;
            return got;
        }
        auto gray = [&](uint32_t sample) {
            const uint32_t v = (sample >> win.shift) & win.mask;
            if (lut) {
                const RGBQUAD& e = vorn::GrayLookupEntry(bitmap, v);
                adder.add8(e.rgbRed, e.rgbGreen, e.rgbBlue);
            } else {
                // A narrow window is stretched to the full range: with a mask of 15, level 7
                // becomes 7 * 255 / 15 = 119.
                const uint32_t g = win.width < 8 ? v * 255 / win.mask : v;
                adder.add8(g, g, g);
            }
        };
        switch (bits) {
            case 8:
                for (uint32_t x = 0; x < width; ++x) {
                    const RGBQUAD& e = pal[p[x]];
                    adder.add8(e.rgbRed, e.rgbGreen, e.rgbBlue);
                }
                break;
            case 12:
                for (uint32_t x = 0; x < width; ++x) gray(Read12(p, x));
                break;
            case 16:
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t v = load16(p + 2 * x);
                    if (order == CO_GRAY) {
                        gray(v);
                    } else {
                        const bool bgr = order == CO_BGR || order == CO_ORDER5;
                        const uint32_t hi = widen5((v >> 10) & 31), mid = widen5((v >> 5) & 31), lo = widen5(v & 31);
                        if (bgr)
                            adder.add8(hi, mid, lo);
                        else
                            adder.add8(lo, mid, hi);
                    }
                }
                break;
            case 24:
                // The conversion works in place on the line copy, after which the row is read as
                // blue first like CO_BGR.
                if (order == CO_ORDER5)
                    ConvertPixelRowsBasic(p, int32_t(width), 24, 24, CO_ORDER5, CO_BGR, nullptr, nullptr);
                if (order == CO_BGR || order == CO_ORDER5) {
                    for (uint32_t x = 0; x < width; ++x) adder.add8(p[3 * x + 2], p[3 * x + 1], p[3 * x]);
                } else {
                    for (uint32_t x = 0; x < width; ++x) adder.add8(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
                }
                break;
            case 32:
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t* s = p + 4 * x;
                    if (order == CO_BGR)
                        adder.add8(s[2], s[1], s[0]);
                    else
                        adder.add8(s[0], s[1], s[2]);
                }
                break;
            case 48:
            case 64: {
                if (bits == 48 && order == CO_ORDER5)
                    ConvertPixelRowsBasic(p, int32_t(width), 48, 48, CO_ORDER5, CO_BGR, nullptr, nullptr);
                const bool bgr = order == CO_BGR || (bits == 48 && order == CO_ORDER5);
                const uint32_t step = bits / 8;
                for (uint32_t x = 0; x < width; ++x) {
                    // The words are little-endian, so the offset of 1 lands on the high byte and
                    // s[0], s[2], s[4] are the three channels at 8 bits. The fourth word of a
                    // 64-bit pixel is skipped.
                    const uint8_t* s = p + step * x + 1;  // high bytes
                    if (bgr)
                        adder.add8(s[4], s[2], s[0]);
                    else
                        adder.add8(s[0], s[2], s[4]);
                }
                break;
            }
            default:
                if (bits >= 1 && bits < 8)
                    for (uint32_t x = 0; x < width; ++x) {
                        const RGBQUAD& e = pal[ReadCode(p, x, bits)];
                        adder.add8(e.rgbRed, e.rgbGreen, e.rgbBlue);
                    }
                break;
        }
    }
    q->current->count = adder.listed - q->current->first;
    return VS_OK;
}

// Turns the collected histogram into the palette: boxes are made by splitting and cutting,
// averaged into entries and sorted. With a table requested, the histogram itself becomes that
// table, so the counts can't be used again.
int32_t VORN_API QuantizeHistogram(QuantizerContext* q) {
    if (!q || !q->boxes || !q->histogram) return VS_INVALID_PARAM;
    const uint32_t n = q->colors;
    uint32_t* list = q->colorList;
    const uint32_t* hist = q->histogram;
    uint32_t inUse = 1;
    // Entries held back from the dominant colours for the variance cuts. With option 0 and 256
    // colours, at most 193 are split off, and below 64 colours none; with a nonzero option they
    // may take all entries but the last box's.
    const uint32_t reserve = q->option ? 1 : 63;
    ColorBox* cur = q->current;
    // Dominant colours first, while one clearly outweighs the rest.
    while (n >= inUse + reserve) {
        if (cur->count < 2) break;
        uint32_t top = 0, second = 0;
        const uint32_t at = FindDominantColor(*cur, list, hist, &top, &second);
        // The top colour must have more than twice the runner-up's count: 100 against 40 is split
        // off, 100 against 50 ends the loop.
        if (top <= 2 * second) break;
        SplitOffDominantColor(cur, list, at, hist);
        ++cur;
        ++inUse;
    }
    // Only the last box needs this; those before it were completed as they were split off. Means
    // come first because the variance is measured from them.
    ComputeBoxMeans(cur, list, hist);
    ComputeBoxVariance(cur, list, hist);
    // Then the widest box, cut at its mean.
    while (inUse < n) {
        ColorBox* box = SelectBoxToSplit(q->boxes, inUse);
        // A box of one colour has variance 0, so if it is selected, no other box has any variance
        // or more colours. Nothing is left to cut, and fewer than n boxes remain in use.
        if (box->count < 2) break;
        ColorBox* fresh = &q->boxes[inUse];
        SplitBox(box, fresh, list);
        // SplitBox reads the old means and variances, so they may be replaced only after it; the
        // new variances in turn need the new means.
        UpdateSplitBoxes(box, fresh, list, hist);
        ComputeBoxVariance(box, list, hist);
        ComputeBoxVariance(fresh, list, hist);
        cur = fresh;
        ++inUse;
    }
    q->current = cur;
    // Entries beyond the boxes in use stay black. Only the used ones are sorted, so this padding
    // remains at the end.
    memset(q->palette, 0, n * sizeof(RGBQUAD));
    BoxesToPalette(q->palette, inUse, q->boxes, list, q->histogram, q->sums);
    SortPaletteByColor(q->palette, inUse, q->index);
    if (q->tableOut) {
        FillInverseFromBoxes(q->boxes, inUse, list, q->histogram, q->index);
        *q->tableOut = q->histogram;
    }
    return VS_OK;
}

// Releases the working arrays. The histogram survives only if it was handed out as the inverse
// table and freeAll is 0; the caller then owns it. With freeAll set, the caller's table pointer is
// cleared before the memory goes.
int32_t VORN_API FreeQuantizer(QuantizerContext* q, uint32_t freeAll) {
    if (!q) return VS_INVALID_PARAM;
    KernelFree(q->index);
    KernelFree(q->colorList);
    KernelFree(q->boxes);
    KernelFree(q->sums);
    q->sums = nullptr;
    const bool handedOut = q->tableOut && *q->tableOut == q->histogram;
    if (freeAll || !handedOut) {
        if (handedOut) *q->tableOut = nullptr;
        KernelFree(q->histogram);
    }
    // With boxes and histogram null, the add and quantize calls reject the context.
    q->index = q->colorList = q->histogram = nullptr;
    q->boxes = q->current = nullptr;
    return VS_OK;
}

// Sets *exact to 0 when the palette holds every colour of the image and to 1 when the image must
// be quantized; both return VS_OK. Only in the first case is *colors changed. No inverse table
// comes from here, so *table is left null.
int32_t VORN_API TryExactPalette(BitmapRecord* bitmap, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                 uint32_t* exact) {
    if (!bitmap || !palette || !colors || !exact || *colors == 0) return VS_INVALID_PARAM;
    if (table) *table = nullptr;
    *exact = 1;
    const uint32_t n = *colors;
    const int32_t bits = bitmap->bitsPerPixel;
    // A palette that fits is taken as it stands, unsorted and including entries no pixel uses,
    // without reading any pixels.
    if (bits >= 1 && bits <= 8 && bitmap->colors <= n) {
        // The fourth bytes are the source's flags, not colour: cleared, so
        // that no entry of the result reads as reserved or free. A record
        // without palette entries reads as black, one colour.
        memset(palette, 0, n * sizeof(RGBQUAD));
        const uint32_t got = GetBitmapPaletteEntries(bitmap, 0, bitmap->colors, palette);
        for (uint32_t i = 0; i < got; ++i) palette[i].rgbReserved = 0;
        *exact = 0;
        *colors = got ? got : 1;
        return VS_OK;
    }
    StatusCallback saved = nullptr;
    void* savedUser = nullptr;
    // The status callback is detached while colours are counted and restored before the return.
    // Each path from here has to reach that restore, so an early return in between would leave it
    // detached.
    SetStatusCallback(nullptr, nullptr, &saved, &savedUser);
    memset(palette, 0, n * sizeof(RGBQUAD));
    uint32_t found = n;
    const bool order5 = bitmap->colorOrder == CO_ORDER5 && (bits == 24 || bits == 48);
    const int32_t counted =
        order5 ? CountOrder5Colours(bitmap, palette, n, &found) : CountBitmapColors(bitmap, &found, palette);
    // A failed count is treated like too many colours: *exact stays 1 and the caller goes on to
    // quantize.
    if (counted == VS_OK && found <= n) {
        // Colours counted from palette entries carry their flags.
        for (uint32_t i = 0; i < found; ++i) palette[i].rgbReserved = 0;
        // The count gives a gray window's levels as they stand; a window of
        // fewer than 8 bits is read stretched over 0..255 everywhere else.
        const bool lut = vorn::HasGrayLookupTable(bitmap);
        if (bitmap->colorOrder == CO_GRAY && (bits == 12 || bits == 16) && !lut) {
            const Window win = bitWindow(bits, 8, bitmap->lowBit, bitmap->highBit);
            if (win.width < 8 && win.mask)
                for (uint32_t i = 0; i < found; ++i) {
                    // The same formula as for gray samples in AddBitmapToHistogram, so exact and
                    // quantized palettes agree: with a mask of 63, level 21 becomes 85.
                    const uint8_t v = uint8_t(palette[i].rgbRed * 255 / win.mask);
                    palette[i] = RGBQUAD{v, v, v, 0};
                }
        }
        uint32_t* index = static_cast<uint32_t*>(KernelAlloc(found * sizeof(uint32_t)));
        // The order is discarded. Without memory for the index, nothing is sorted and the colours
        // stay in the order they were counted, which is still an exact result.
        SortPaletteByColor(palette, index ? found : 0, index);
        KernelFree(index);
        *exact = 0;
        *colors = found;
    }
    SetStatusCallback(saved, savedUser, nullptr, nullptr);
    return VS_OK;
}

// Tries the exact palette first and runs the quantizer only if that reports too many colours.
// After quantizing, *colors keeps the requested number, even if fewer boxes were used and the rest
// is black padding.
int32_t VORN_API CreateOptimizedPalette(BitmapRecord* bitmap, RGBQUAD* palette, uint32_t* colors, uint32_t** table,
                                        uint32_t* exact, uint32_t option) {
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    int32_t rc = TryExactPalette(bitmap, palette, colors, table, exact);
    // The status is tested first: a null exact pointer is rejected with an error, so it is not
    // read here.
    if (rc != VS_OK || *exact == 0) return rc;
    QuantizerContext q;
    rc = InitQuantizer(&q, palette, *colors, table, option);
    if (rc != VS_OK) return rc;
    rc = AddBitmapToHistogram(&q, bitmap);
    if (rc == VS_OK) rc = QuantizeHistogram(&q);
    // On success the histogram stays with the caller if a table was asked for; on failure it is
    // freed too.
    FreeQuantizer(&q, rc == VS_OK ? 0 : 1);
    return rc;
}

}  // extern "C"
