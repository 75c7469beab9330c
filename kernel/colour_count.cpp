// CountBitmapColors: one bit per possible colour key in a zeroed seen-set,
// one pass over the region's lines, and a stop as soon as the answer is fixed.
#include "colour_count.h"

#include <string.h>

#include "kernel_internal.h"
#include "owners.h"

namespace {

using vorn::HeapBlock;
using vorn::Read12;
using vorn::ReadCode;
using vorn::StatusProgress;

// The kind fixes both how a pixel turns into a key and how large the seen-set is: 2 to 256 keys
// for Index, 1 << width for Gray, 32768 for Rgb555, and 1 << 24 for GrayLut and Bytes3.
enum class KeyKind { Index, Gray, GrayLut, Rgb555, Bytes3 };

// How the pixels of one bitmap become keys and colours.
struct Keying {
    KeyKind kind;
    uint32_t keys;           // number of possible keys
    uint32_t bytesPerPixel;  // direct colour: bytes from one pixel to the next
    uint32_t step;           // direct colour: bytes between the three key bytes
    bool bgr;                // the key's first byte is blue
    uint32_t mask, shift;    // gray window
    const RGBQUAD* lut;
    uint8_t canon[256];  // palette index -> first index of the same colour
    RGBQUAD palette[256];
};

// Repeats the top bits of a 5-bit sample below it so that the full byte range is used: 0 stays 0,
// 16 gives 128 + 4 = 132 and 31 gives 248 + 7 = 255.
inline uint32_t widen5(uint32_t c) { return c * 8 + c / 4; }

// State of one scan. The seen bits must be zeroed, and the fields without an initialiser set,
// before the first add. The scan ends once add returns true, so with an array the count never
// passes capacity + 1.
struct Counter {
    uint8_t* seen;
    uint32_t count = 0;
    uint32_t capacity;
    RGBQUAD* out;
    uint32_t limit;  // 1..8 bits: stop once reached
    bool indexed;

    // Marks a key; true when the count is final.
    template <typename Colour>
    inline bool add(uint32_t key, Colour colour) {
        uint8_t& b = seen[key >> 3];
        // Keys fill a byte from its top bit down: key 10 is bit 0x80 >> 2 = 0x20 of byte 1.
        const uint8_t bit = uint8_t(0x80u >> (key & 7));
        if (b & bit) return false;
        b |= bit;
        ++count;
        if (indexed) {
            // Without an array the capacity is 0, so this test also keeps a null out from being
            // written.
            if (count <= capacity) out[count - 1] = colour();
            return count >= limit;
        }
        if (out) {
            // A colour that no longer fits is counted but not stored, and ends the scan: with a
            // capacity of 2, the third colour leaves a count of 3.
            if (count > capacity) return true;
            out[count - 1] = colour();
            return false;
        }
        return count >= limit;
    }
};

inline RGBQUAD quad(uint32_t r, uint32_t g, uint32_t b) { return RGBQUAD{uint8_t(b), uint8_t(g), uint8_t(r), 0}; }

// Pixels [from, to) of one line; true when the count is final.
bool countSpan(const Keying& k, Counter& c, const uint8_t* line, uint32_t bits, uint32_t from, uint32_t to) {
    switch (k.kind) {
        case KeyKind::Index:
            for (uint32_t x = from; x < to; ++x) {
                const uint32_t i = bits == 8 ? line[x] : ReadCode(line, x, bits);
                // The key is the first index of the colour, so equal palette entries count once
                // whichever of them the pixels use.
                if (c.add(k.canon[i], [&] {
                        const RGBQUAD& e = k.palette[i];
                        return RGBQUAD{e.rgbBlue, e.rgbGreen, e.rgbRed, 0};
                    }))
                    return true;
            }
            return false;
        case KeyKind::Gray:
        case KeyKind::GrayLut:
            for (uint32_t x = from; x < to; ++x) {
                const uint32_t s =
                    bits == 12 ? Read12(line, x) : uint32_t(line[2 * x]) | uint32_t(line[2 * x + 1]) << 8;
                const uint32_t v = (s >> k.shift) & k.mask;
                if (k.kind == KeyKind::Gray) {
                    if (c.add(v, [&] { return quad(v, v, v); })) return true;
                } else {
                    const RGBQUAD q = k.lut[v];
                    // The key comes from the looked-up colour, not from the gray value, so levels
                    // that the table maps to one colour count once.
                    const uint32_t key = q.rgbRed | uint32_t(q.rgbGreen) << 8 | uint32_t(q.rgbBlue) << 16;
                    if (c.add(key, [&] { return RGBQUAD{q.rgbBlue, q.rgbGreen, q.rgbRed, 0}; })) return true;
                }
            }
            return false;
        case KeyKind::Rgb555:
            for (uint32_t x = from; x < to; ++x) {
                // The top bit is not part of the key: 0x8001 and 0x0001 both give key 1.
                const uint32_t v = (uint32_t(line[2 * x]) | uint32_t(line[2 * x + 1]) << 8) & 0x7FFF;
                if (c.add(v, [&] {
                        const uint32_t lo = widen5(v & 31), mid = widen5((v >> 5) & 31), hi = widen5(v >> 10);
                        // The low five bits are blue when bgr is set and red otherwise: 0x001F
                        // becomes full blue or full red.
                        return k.bgr ? quad(hi, mid, lo) : quad(lo, mid, hi);
                    }))
                    return true;
            }
            return false;
        case KeyKind::Bytes3: {
            const uint32_t bpp = k.bytesPerPixel, st = k.step;
            const uint8_t* p = line + size_t(from) * bpp;
            for (uint32_t x = from; x < to; ++x, p += bpp) {
                // At 48 and 64 bits the step is 2 and the line already starts one byte in, so
                // these are the high bytes of three samples; pixels that differ only in the low
                // bytes share a key. A fourth sample is not looked at.
                const uint32_t key = uint32_t(p[0]) << 16 | uint32_t(p[st]) << 8 | p[2 * st];
                if (c.add(key, [&] {
                        return k.bgr ? RGBQUAD{p[0], p[st], p[2 * st], 0} : RGBQUAD{p[2 * st], p[st], p[0], 0};
                    }))
                    return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

extern "C" int32_t VORN_API CountBitmapColors(BitmapRecord* bitmap, uint32_t* count, RGBQUAD* colors) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    if (!count) return VS_INVALID_PARAM;
    if (bitmap->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Read here because *count is overwritten at the end. It is written only on success, whereas
    // the array may already hold some colours when an error is returned.
    const uint32_t capacity = colors ? *count : 0;
    const uint32_t bits = uint32_t(bitmap->bitsPerPixel);
    const uint32_t order = bitmap->colorOrder;

    HeapBlock keyingBlock(sizeof(Keying));
    if (!keyingBlock) return VS_NO_MEMORY;
    Keying& k = *keyingBlock.as<Keying>();
    memset(&k, 0, sizeof k);
    // Zero for anything but 12 or 16 bit gray. A 16-bit bitmap of another order is then keyed as
    // Rgb555, and a 12-bit one ends as VS_INVALID_BITMAP.
    const uint32_t grayBits = (bits == 12 || bits == 16) && order == CO_GRAY ? bits : 0;
    const vorn::GrayLookupTable grayTable(bitmap, grayBits);
    if (grayTable.failed()) return VS_NO_MEMORY;
    if (bits >= 1 && bits <= 8) {
        k.kind = KeyKind::Index;
        k.keys = 1u << bits;
        const uint32_t n = GetBitmapPaletteEntries(bitmap, 0, k.keys, k.palette);
        for (uint32_t i = 0; i < k.keys; ++i) {
            k.canon[i] = uint8_t(i);
            // The search stops at the lowest equal index, so all duplicates share one key: if
            // entries 0, 3 and 7 are equal, canon[3] and canon[7] are both 0. Entries past the n
            // that were read keep their own index.
            for (uint32_t j = 0; j < i && i < n; ++j) {
                const RGBQUAD &a = k.palette[i], &b = k.palette[j];
                if (a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue) {
                    k.canon[i] = uint8_t(j);
                    break;
                }
            }
        }
    } else if (grayBits) {
        const bool lut = grayTable.active();
        int32_t width = 0, shift = 0;
        uint32_t mask = 0;
        // With an array, 8 bits are asked for, because quad keeps only the low byte of a level;
        // without one, the full depth is asked for.
        GetReadableBitWindow(int32_t(bits),
                             lut      ? int32_t(bits)
                             : colors ? 8
                                      : int32_t(bits),
                             bitmap->lowBit, bitmap->highBit, &width, &mask, &shift);
        k.mask = mask;
        k.shift = uint32_t(shift);
        if (lut) {
            k.kind = KeyKind::GrayLut;
            k.lut = grayTable.get();
            k.keys = 1u << 24;
        } else {
            k.kind = KeyKind::Gray;
            k.keys = 1u << width;
        }
    } else if (bits == 16) {
        k.kind = KeyKind::Rgb555;
        k.keys = 32768;
        k.bgr = order == CO_BGR;
    } else if (bits == 24 || bits == 32 || bits == 48 || bits == 64) {
        k.kind = KeyKind::Bytes3;
        k.keys = 1u << 24;
        k.bytesPerPixel = bits / 8;
        k.step = bits >= 48 ? 2 : 1;
        // CO_ORDER5 is taken as blue first at 24 and 48 bits, but not at 32 and 64.
        k.bgr = order == CO_BGR || (order == CO_ORDER5 && (bits == 24 || bits == 48));
    } else {
        return VS_INVALID_BITMAP;
    }
    // The high byte of a 16-bit sample is its second byte.
    const uint32_t skip = k.step == 2 ? 1 : 0;

    HeapBlock seen((k.keys + 7) / 8);
    HeapBlock row(bitmap->bytesPerLine + 8);
    uint32_t words = 0;
    int32_t rc = GetRegionSpanWords(bitmap, &words);
    if (rc != VS_OK) return rc;
    HeapBlock spans(words * sizeof(int32_t));
    if (!seen || !row || !spans) return VS_NO_MEMORY;
    memset(seen.get(), 0, (k.keys + 7) / 8);

    Counter c;
    c.seen = seen.bytes();
    c.capacity = capacity;
    c.out = colors;
    c.indexed = k.kind == KeyKind::Index;
    if (c.indexed) {
        uint32_t distinct = 0;
        const uint32_t entries = bitmap->colors < k.keys ? bitmap->colors : k.keys;
        for (uint32_t i = 0; i < entries; ++i) distinct += k.canon[i] == i;
        // One more than fits is enough to tell the caller that there are more: 10 distinct entries
        // and a capacity of 4 give a limit of 5, so the scan stops at the fifth colour.
        if (colors && capacity < distinct) distinct = capacity + 1;
        c.limit = distinct;
    } else {
        c.limit = k.keys;
    }

    RECT bounds;
    rc = GetRegionBounds(bitmap, 0, &bounds, 1);
    if (rc != VS_OK) return rc;
    // The region may reach outside the bitmap, so its lines are cut to those that exist. If none
    // are left, the loop does not run and the count is 0.
    const int32_t top = bounds.top < 0 ? 0 : bounds.top;
    const int32_t bottom = bounds.bottom > bitmap->height ? bitmap->height : bounds.bottom;
    StatusProgress progress(0, 100, bottom > top ? uint32_t(bottom - top) : 0);
    vorn::BitmapAccess access(bitmap);
    // The status callback may free the bitmap or give it other storage: its
    // lines would no longer fit the line they are read into.
    const vorn::HeldLines held(bitmap);
    rc = progress.Start();
    if (rc == VS_OK && !held.Kept()) rc = VS_INVALID_BITMAP;
    if (rc != VS_OK) return rc;
    bool done = false;
    for (int32_t y = top; y < bottom && !done; ++y) {
        const int32_t got = GetBitmapRow(bitmap, row.get(), y, bitmap->bytesPerLine);
        // A line not read whole has no pixels to count.
        if (got != int32_t(bitmap->bytesPerLine)) return got < 0 ? got : VS_READ_ERROR;
        // Passed by address below, so it is set back to the buffer's size for each line.
        uint32_t n = words;
        rc = GetRegionRowSpans(bitmap, y, spans.as<int32_t>(), &n);
        if (rc != VS_OK) return rc;
        const int32_t* s = spans.as<int32_t>();
        // Spans are pairs of from and to. Testing i + 1 copes with an n of 0 and drops an odd last
        // word, and the test against words keeps the reads inside the buffer.
        for (uint32_t i = 0; i + 1 < n && i + 1 < words && !done; i += 2) {
            const int32_t from = s[i] < 0 ? 0 : s[i];
            const int32_t to = s[i + 1] > bitmap->width ? bitmap->width : s[i + 1];
            // Once from < to holds, both are at least 0 and the casts keep their values; an empty
            // span is passed over.
            if (from < to) done = countSpan(k, c, row.bytes() + skip, bits, uint32_t(from), uint32_t(to));
        }
        // An early end reports 100 at once in place of the steps left. The callback can still stop
        // the call here, and the count is then not written.
        if (done) {
            if (progress.cb) {
                rc = progress.cb(100, progress.user);
                if (rc != VS_OK) return rc;
            }
        } else {
            rc = progress.Step();
            if (rc == VS_OK && !held.Kept()) rc = VS_INVALID_BITMAP;
            if (rc != VS_OK) return rc;
        }
    }
    *count = c.count;
    return VS_OK;
}
