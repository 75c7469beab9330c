// The palette index that NearestColorIndex gives for a colour, found without
// searching the whole palette for every pixel. The ditherer's 5-5-5 table
// answers the entry nearest to a cell's corner; a line converted without
// dithering needs the entry nearest to the pixel itself, so this cache keeps
// for each 5-5-5 cell the few entries that can be nearest to any colour in
// it, and for recent colours their answers. The search over a cell's entries
// is NearestColorIndex itself, over those entries in palette order, which
// gives its answer over the whole palette: that answer depends only on the
// entries at the least distance and their order, and every entry that can be
// at the least distance for a colour of the cell is one of them. Black and
// white, which NearestColorIndex looks up at the palette's ends first, go to
// the whole palette.
//
// Line converters make one per call. The cell lists outlive the call for
// the next line of the same palette: one set is kept for the process and
// lent to one call at a time.
#pragma once

#include "colour.h"

namespace vorn {
namespace colour {

struct PaletteSearch;

class NearestIndex {
public:
    NearestIndex(const RGBQUAD* palette, uint32_t count);
    ~NearestIndex();
    NearestIndex(const NearestIndex&) = delete;
    NearestIndex& operator=(const NearestIndex&) = delete;

    // NearestColorIndex(palette, count, r, g, b) & 0xFF.
    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) {
        const uint32_t key = (r << 16) | (g << 8) | b;
        if (key != lastKey_) {
            lastKey_ = key;
            lastIndex_ = search_ ? Find(r, g, b) : uint32_t(NearestColorIndex(palette_, count_, r, g, b)) & 0xFF;
        }
        return lastIndex_;
    }

private:
    uint32_t Find(uint32_t r, uint32_t g, uint32_t b);

    const RGBQUAD* palette_;
    uint32_t count_;
    PaletteSearch* search_;  // null: every colour searches the whole palette
    uint32_t lastKey_ = 0xFFFFFFFFu;
    uint32_t lastIndex_ = 0;
};

}  // namespace colour
}  // namespace vorn
