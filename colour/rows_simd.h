// Vector forms of the hottest row loops. Each gives exactly the bytes of the
// plain loop it stands for and answers false when it does not run here (the
// processor lacks the level, or the ceiling is below it), so that the caller
// runs the plain loop.
#pragma once

#include <stdint.h>

namespace vorn {
namespace colour {

// n pixels of sb bytes (1: a gray level; 3, 4: 8-bit channels; 6, 8: 16-bit
// channels) to pixels of db bytes (3, 4, 6, 8): channels narrowed to their
// high byte, widened by 257, channels 0 and 2 exchanged when `swap`; a fourth
// channel is carried where both have one and is 0 otherwise; a gray level
// fills the three channels. dst may be src (wider pixels then run from the
// end) or lie apart from it.
bool FastMovePixels(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t sb, uint32_t db, bool swap);

// Gray levels (2R + 5G + B + 4) >> 3 of n pixels of 3 or 4 bytes, red first
// when rgbFirst; dst may be src.
bool FastGray8(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t sb, bool rgbFirst);

// n pixels of a bilevel line (eight a byte, the first in the high bit) to
// pixels of db bytes (3, 4): colour0 where the bit is 0, colour1 where it is
// 1 (each read as 4 bytes). In place; no byte past the n pixels is written.
bool FastExpandBilevel(uint8_t* line, uint32_t n, uint32_t db, const uint8_t* colour0, const uint8_t* colour1);

// n pixels of a line of 4-bit indices (the first in the high half) to pixels
// of db bytes (3, 4): the first db bytes of table[index], whose byte 3 is 0.
// In place; no byte past the n pixels is written.
bool FastExpandNibbles(uint8_t* line, uint32_t n, uint32_t db, const uint8_t (*table)[8]);

// n pixels of a line of 8-bit indices to pixels of db bytes (3, 4) from a
// palette of 256 entries of 4 bytes (blue, green, red, reserved): red first,
// or blue first when `bgr`; a fourth byte is 0. In place.
bool FastExpandBytes(uint8_t* line, uint32_t n, uint32_t db, const uint8_t* palette, bool bgr);

}  // namespace colour
}  // namespace vorn
