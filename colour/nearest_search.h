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
// For the 216-colour cube (CubePalette216, its last 40 entries black) the
// nearest entry is the nearest level of each channel, one entry alone at the
// least distance, unless that is black: of its 41 copies the search takes
// the first or the last as it does between two copies.
//
// Line converters make one per call. The cell lists outlive the call for
// the next line of the same palette: one set is kept for the process and
// lent to one call at a time.
#pragma once

#include "colour.h"

namespace vorn {
namespace colour {

struct PaletteSearch;

// A channel's nearest cube level v / 51 rounded, times 36, 6 and 1: the
// cube entry of a colour is the sum of its channels' three.
struct CubeLevelTable {
    uint8_t v[3][256];
    constexpr CubeLevelTable() : v() {
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t level = (c + 25) / 51;
            v[0][c] = uint8_t(36 * level), v[1][c] = uint8_t(6 * level), v[2][c] = uint8_t(level);
        }
    }
};
inline constexpr CubeLevelTable kCubeLevelTable;
inline constexpr const uint8_t (&kCubeLevels)[3][256] = kCubeLevelTable.v;

class NearestIndex {
public:
    NearestIndex(const RGBQUAD* palette, uint32_t count);
    ~NearestIndex();
    NearestIndex(const NearestIndex&) = delete;
    NearestIndex& operator=(const NearestIndex&) = delete;

    bool Cube() const { return cube_; }
    // The cube entries of n pixels of 8-bit channels, `bytes` apart, red
    // first or blue first, into dest (which may be the source's start).
    static void CubeLine(const uint8_t* src, uint32_t bytes, bool rgbFirst, uint32_t n, uint8_t* dest);

    // NearestColorIndex(palette, count, r, g, b) & 0xFF.
    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) {
        if (cube_) {
            const uint32_t index = kCubeLevels[0][r] + kCubeLevels[1][g] + kCubeLevels[2][b];
            return index ? index : NearestBlack(r, g, b);
        }
        const uint32_t key = (r << 16) | (g << 8) | b;
        if (key != lastKey_) {
            lastKey_ = key;
            lastIndex_ = search_ ? Find(r, g, b) : uint32_t(NearestColorIndex(palette_, count_, r, g, b)) & 0xFF;
        }
        return lastIndex_;
    }

private:
    uint32_t Find(uint32_t r, uint32_t g, uint32_t b);
    static uint32_t NearestBlack(uint32_t r, uint32_t g, uint32_t b);

    const RGBQUAD* palette_;
    uint32_t count_;
    bool cube_;              // the palette is the cube
    PaletteSearch* search_;  // null: every colour searches the whole palette
    uint32_t lastKey_ = 0xFFFFFFFFu;
    uint32_t lastIndex_ = 0;
};

}  // namespace colour
}  // namespace vorn
