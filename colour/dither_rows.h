// Pieces of the row ditherer shared by its plain loops and its fast paths.
#pragma once

#include <string.h>

#include "colour.h"

namespace vorn {
namespace colour {

// Packs codes MSB first from bit 7 of the first byte, left to right. Whole
// bytes are stored as they fill; the last partial byte keeps its other bits.
class IndexWriter {
public:
    IndexWriter(uint8_t* d, uint32_t bits) : d_(d), bits_(bits) {}
    inline void operator()(uint32_t v) {
        acc_ = (acc_ << bits_) | v;
        have_ += bits_;
        if (have_ >= 8) {
            have_ -= 8;
            *d_++ = uint8_t(acc_ >> have_);
            acc_ &= (1u << have_) - 1;
        }
    }
    void finish() {
        if (have_) {
            const uint32_t keep = (1u << (8 - have_)) - 1;
            *d_ = uint8_t((*d_ & keep) | (acc_ << (8 - have_)));
        }
    }

private:
    uint8_t* d_;
    uint32_t bits_;
    uint32_t acc_ = 0, have_ = 0;
};

// After a line: the error lines move up by one, the current line's cells
// restart as the last line ahead, and the cells beyond either end, which
// only collect dropped weights, are cleared.
inline void RollErrorLines(DitherState* s, uint32_t rows, uint32_t reach, uint32_t width) {
    int32_t* done = s->errorLines[0];
    for (uint32_t i = 0; i < rows; ++i) s->errorLines[i] = s->errorLines[i + 1];
    s->errorLines[rows] = done;
    memset(done, 0, s->errorRowLength * 3 * sizeof(int32_t));
    for (uint32_t i = 0; i < rows; ++i) {
        memset(s->errorLines[i], 0, reach * 3 * sizeof(int32_t));
        memset(s->errorLines[i] + (width + reach) * 3, 0, reach * 3 * sizeof(int32_t));
    }
}

// Floyd-Steinberg lines of the fixed black-and-white and the 216-colour cube
// palettes, from a line of 3-byte pixels, R, G, B or, with bgr, B, G, R
// (the black and white only); the lines ahead hold only zeros when a line
// starts. False when this processor or the vector ceiling leaves the line
// to the plain loop.
bool FastFloydSteinberg(DitherState* s, const uint8_t* line, bool bgr, uint32_t width, uint8_t* dest);

}  // namespace colour
}  // namespace vorn
