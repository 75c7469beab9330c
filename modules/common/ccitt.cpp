/*
 * Turns CCITT-coded bits into lines of colour-change positions. NextLine drives it: it handles
 * end-of-line and end-of-page codes, picks Line1D or Line2D, and copies a decoded line from
 * current_ to reference_, which a following two-dimensional line is coded against, so lines can
 * only be decoded in order. Both line decoders get run lengths from Run, which matches the bits at
 * pos_ against the code tables; Peek looks ahead without moving and Skip moves. Bad codes travel
 * up as return values, and NextLine turns them into ended_ or failed_.
 */
#include "common/ccitt.h"

namespace vorn::modules {
namespace {

// Value and length identify a code together, as leading zeros count: among the white codes 0x07 is
// run 2 in 4 bits, run 10 in 5 bits and run 1 in 6 bits.
struct Code {
    uint16_t bits;  // the code, right-aligned
    uint8_t length;
    // Below 64 the code completes a run; from 64 up it is a multiple of 64 and another code must
    // follow.
    uint16_t run;
};

// Terminating and makeup codes of white runs.
const Code kWhite[] = {
    {0x35, 8, 0},    {0x07, 6, 1},    {0x07, 4, 2},    {0x08, 4, 3},    {0x0B, 4, 4},    {0x0C, 4, 5},
    {0x0E, 4, 6},    {0x0F, 4, 7},    {0x13, 5, 8},    {0x14, 5, 9},    {0x07, 5, 10},   {0x08, 5, 11},
    {0x08, 6, 12},   {0x03, 6, 13},   {0x34, 6, 14},   {0x35, 6, 15},   {0x2A, 6, 16},   {0x2B, 6, 17},
    {0x27, 7, 18},   {0x0C, 7, 19},   {0x08, 7, 20},   {0x17, 7, 21},   {0x03, 7, 22},   {0x04, 7, 23},
    {0x28, 7, 24},   {0x2B, 7, 25},   {0x13, 7, 26},   {0x24, 7, 27},   {0x18, 7, 28},   {0x02, 8, 29},
    {0x03, 8, 30},   {0x1A, 8, 31},   {0x1B, 8, 32},   {0x12, 8, 33},   {0x13, 8, 34},   {0x14, 8, 35},
    {0x15, 8, 36},   {0x16, 8, 37},   {0x17, 8, 38},   {0x28, 8, 39},   {0x29, 8, 40},   {0x2A, 8, 41},
    {0x2B, 8, 42},   {0x2C, 8, 43},   {0x2D, 8, 44},   {0x04, 8, 45},   {0x05, 8, 46},   {0x0A, 8, 47},
    {0x0B, 8, 48},   {0x52, 8, 49},   {0x53, 8, 50},   {0x54, 8, 51},   {0x55, 8, 52},   {0x24, 8, 53},
    {0x25, 8, 54},   {0x58, 8, 55},   {0x59, 8, 56},   {0x5A, 8, 57},   {0x5B, 8, 58},   {0x4A, 8, 59},
    {0x4B, 8, 60},   {0x32, 8, 61},   {0x33, 8, 62},   {0x34, 8, 63},   {0x1B, 5, 64},   {0x12, 5, 128},
    {0x17, 6, 192},  {0x37, 7, 256},  {0x36, 8, 320},  {0x37, 8, 384},  {0x64, 8, 448},  {0x65, 8, 512},
    {0x68, 8, 576},  {0x67, 8, 640},  {0xCC, 9, 704},  {0xCD, 9, 768},  {0xD2, 9, 832},  {0xD3, 9, 896},
    {0xD4, 9, 960},  {0xD5, 9, 1024}, {0xD6, 9, 1088}, {0xD7, 9, 1152}, {0xD8, 9, 1216}, {0xD9, 9, 1280},
    {0xDA, 9, 1344}, {0xDB, 9, 1408}, {0x98, 9, 1472}, {0x99, 9, 1536}, {0x9A, 9, 1600}, {0x18, 6, 1664},
    {0x9B, 9, 1728},
};

// Terminating and makeup codes of black runs.
const Code kBlack[] = {
    {0x37, 10, 0},    {0x02, 3, 1},     {0x03, 2, 2},     {0x02, 2, 3},     {0x03, 3, 4},     {0x03, 4, 5},
    {0x02, 4, 6},     {0x03, 5, 7},     {0x05, 6, 8},     {0x04, 6, 9},     {0x04, 7, 10},    {0x05, 7, 11},
    {0x07, 7, 12},    {0x04, 8, 13},    {0x07, 8, 14},    {0x18, 9, 15},    {0x17, 10, 16},   {0x18, 10, 17},
    {0x08, 10, 18},   {0x67, 11, 19},   {0x68, 11, 20},   {0x6C, 11, 21},   {0x37, 11, 22},   {0x28, 11, 23},
    {0x17, 11, 24},   {0x18, 11, 25},   {0xCA, 12, 26},   {0xCB, 12, 27},   {0xCC, 12, 28},   {0xCD, 12, 29},
    {0x68, 12, 30},   {0x69, 12, 31},   {0x6A, 12, 32},   {0x6B, 12, 33},   {0xD2, 12, 34},   {0xD3, 12, 35},
    {0xD4, 12, 36},   {0xD5, 12, 37},   {0xD6, 12, 38},   {0xD7, 12, 39},   {0x6C, 12, 40},   {0x6D, 12, 41},
    {0xDA, 12, 42},   {0xDB, 12, 43},   {0x54, 12, 44},   {0x55, 12, 45},   {0x56, 12, 46},   {0x57, 12, 47},
    {0x64, 12, 48},   {0x65, 12, 49},   {0x52, 12, 50},   {0x53, 12, 51},   {0x24, 12, 52},   {0x37, 12, 53},
    {0x38, 12, 54},   {0x27, 12, 55},   {0x28, 12, 56},   {0x58, 12, 57},   {0x59, 12, 58},   {0x2B, 12, 59},
    {0x2C, 12, 60},   {0x5A, 12, 61},   {0x66, 12, 62},   {0x67, 12, 63},   {0x0F, 10, 64},   {0xC8, 12, 128},
    {0xC9, 12, 192},  {0x5B, 12, 256},  {0x33, 12, 320},  {0x34, 12, 384},  {0x35, 12, 448},  {0x6C, 13, 512},
    {0x6D, 13, 576},  {0x4A, 13, 640},  {0x4B, 13, 704},  {0x4C, 13, 768},  {0x4D, 13, 832},  {0x72, 13, 896},
    {0x73, 13, 960},  {0x74, 13, 1024}, {0x75, 13, 1088}, {0x76, 13, 1152}, {0x77, 13, 1216}, {0x52, 13, 1280},
    {0x53, 13, 1344}, {0x54, 13, 1408}, {0x55, 13, 1472}, {0x5A, 13, 1536}, {0x5B, 13, 1600}, {0x64, 13, 1664},
    {0x65, 13, 1728},
};

// Makeup codes shared by both colours.
const Code kExtended[] = {
    {0x08, 11, 1792}, {0x0C, 11, 1856}, {0x0D, 11, 1920}, {0x12, 12, 1984}, {0x13, 12, 2048},
    {0x14, 12, 2112}, {0x15, 12, 2176}, {0x16, 12, 2240}, {0x17, 12, 2304}, {0x1C, 12, 2368},
    {0x1D, 12, 2432}, {0x1E, 12, 2496}, {0x1F, 12, 2560},
};

// The window is 13 bits because that is the longest code. A shorter code is compared with the
// window's top bits: 0111 followed by anything, shifted right by 9, gives 7 and matches white run
// 2. No code is a prefix of another of the same colour, so table order does not matter.
template <size_t N>
const Code* Match(const Code (&table)[N], int peek13) {
    for (const Code& c : table)
        if ((peek13 >> (13 - c.length)) == c.bits) return &c;
    return nullptr;
}

}  // namespace

// The bytes are not copied, so they must outlive the decoder.
CcittDecoder::CcittDecoder(const uint8_t* data, size_t bytes, uint32_t width, CcittMode mode)
    : data_(data), bits_(bytes * 8), width_(width), mode_(mode) {
    // The line above the first one counts as all white: its changes both lie at the width.
    reference_ = {width, width};
}

int CcittDecoder::Peek(int n) const {
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = pos_ + i;
        // Bit 10 is in byte 1, shifted right by 5. Past the end a zero is supplied without
        // touching the data, so callers check Left() to tell padding from real bits.
        const int bit = at < bits_ ? (data_[at >> 3] >> (7 - (at & 7))) & 1 : 0;
        value = value << 1 | bit;
    }
    return value;
}

bool CcittDecoder::TakeEol() {
    // Fill bits (any number of zeros) and the code 000000000001.
    size_t zeros = 0;
    while (Left() > 0 && Peek(1) == 0) {
        ++pos_;
        ++zeros;
    }
    if (zeros >= 11 && Left() > 0) {  // stopped at a one bit
        Skip(1);
        return true;
    }
    // Too few zeros, or zeros up to the end of the data: they may belong to a run or mode code, so
    // they are given back.
    pos_ -= zeros;
    return false;
}

// Sums makeup codes until a terminating code: white 200 is 192 (010111) and then 8 (10011).
int32_t CcittDecoder::Run(bool black) {
    int32_t total = 0;
    // The limit also keeps the total far inside int32_t: 64 codes of at most 2560 make 163840.
    for (int guard = 0; guard < 64; ++guard) {
        if (Left() == 0) return -1;
        const int peek = Peek(13);
        const Code* c = Match(black ? kBlack : kWhite, peek);
        if (!c) c = Match(kExtended, peek);
        // A code longer than what is left matched only with the help of the zero padding.
        if (!c || c->length > Left()) return -1;
        Skip(c->length);
        total += c->run;
        if (c->run < 64) return total;
    }
    return -1;
}

// Runs alternate from white, and their running sum gives the changes. At width 8, white 3 and
// black 5 push 3 and 8; the 8 is trimmed and the list ends as 3, 8, 8. A line that begins black
// has a white run of 0 first, hence a change at 0.
bool CcittDecoder::Line1D() {
    current_.clear();
    uint32_t a0 = 0;
    bool black = false;
    while (a0 < width_) {
        const int32_t run = Run(black);
        if (run < 0 || a0 + uint32_t(run) > width_) return false;
        a0 += uint32_t(run);
        current_.push_back(a0);
        if (TooManyChanges()) return false;
        black = !black;
    }
    if (!current_.empty() && current_.back() == width_) current_.pop_back();
    // Drop changes that coincide with the line's end (a run of 0 before it).
    while (!current_.empty() && current_.back() >= width_) current_.pop_back();
    current_.push_back(width_);
    current_.push_back(width_);
    return true;
}

bool CcittDecoder::Line2D() {
    current_.clear();
    // One left of the first pixel, so that a reference change at 0 still counts as right of a0.
    int64_t a0 = -1;
    bool black = false;
    const std::vector<uint32_t>& ref = reference_;
    // The reference changes ascend and a0 never moves left, so the first
    // change right of a0 is found by walking on from the previous one: each
    // line costs its codes plus its reference changes.
    size_t next = 0;
    while (a0 < int64_t(width_)) {
        // b1: the first change on the reference line right of a0 to the
        // opposite colour (even indices turn black, odd ones white); b2 follows.
        while (next > 0 && int64_t(ref[next - 1]) > a0) --next;
        while (next < ref.size() && int64_t(ref[next]) <= a0) ++next;
        // Parity selects the colour. With reference 3, 5, 8, 8 and a0 at 3, next is 1: in black b1
        // is 5, while in white index 1 is skipped and b1 is 8.
        const size_t i = next + ((next & 1) != (black ? 1u : 0u) ? 1 : 0);
        const uint32_t b1 = i < ref.size() ? ref[i] : width_;
        const uint32_t b2 = i + 1 < ref.size() ? ref[i + 1] : width_;
        if (Left() == 0) return false;
        const int peek = Peek(7);
        // Run lengths count from pixel 0, not from the -1 that a0 starts with.
        const int64_t start = a0 < 0 ? 0 : a0;
        int d;
        // Vertical modes come first: d is how far the new change lies right (positive) or left of
        // b1.
        if (peek >> 6 == 1) {
            Skip(1);
            d = 0;
        } else if (peek >> 4 == 3) {
            Skip(3);
            d = 1;
        } else if (peek >> 4 == 2) {
            Skip(3);
            d = -1;
        } else if (peek >> 1 == 3) {
            Skip(6);
            d = 2;
        } else if (peek >> 1 == 2) {
            Skip(6);
            d = -2;
        } else if (peek == 3) {
            Skip(7);
            d = 3;
        } else if (peek == 2) {
            Skip(7);
            d = -3;
        } else if (peek >> 3 == 1) {  // pass
            Skip(4);
            // The current run goes on below b2, so no change is stored and the colour stays.
            a0 = b2;
            continue;
        } else if (peek >> 4 == 1) {  // horizontal
            Skip(3);
            const int32_t run1 = Run(black);
            if (run1 < 0) return false;
            const int32_t run2 = Run(!black);
            if (run2 < 0) return false;
            // Two runs bring the colour back to what it was, so black is not flipped here.
            const int64_t a1 = start + run1, a2 = a1 + run2;
            if (a2 > int64_t(width_)) return false;
            current_.push_back(uint32_t(a1));
            current_.push_back(uint32_t(a2));
            if (TooManyChanges()) return false;
            a0 = a2;
            continue;
        } else {
            return false;  // extension or end-of-line codes
        }
        const int64_t a1 = int64_t(b1) + d;
        // A change left of start would break the ascending order that the search for b1 relies on.
        // Equality is allowed, as for a change at pixel 0.
        if (a1 < start || a1 > int64_t(width_)) return false;
        current_.push_back(uint32_t(a1));
        if (TooManyChanges()) return false;
        a0 = a1;
        black = !black;
    }
    while (!current_.empty() && current_.back() >= width_) current_.pop_back();
    current_.push_back(width_);
    current_.push_back(width_);
    return true;
}

// Changes() is meaningful only after true: a line that fails midway leaves its partial list in
// current_.
bool CcittDecoder::NextLine() {
    if (failed_ || ended_) return false;
    bool twoD = mode_ == CcittMode::G4;
    if (mode_ != CcittMode::G4) {
        // Group 3: an end-of-line code before each line; two in a row end the page.
        const size_t before = pos_;
        if (TakeEol()) {
            if (mode_ == CcittMode::G3_2D) {
                if (Left() == 0) {
                    ended_ = true;
                    return false;
                }
                // The tag bit after the end-of-line code: 1 announces a one-dimensional line, 0 a
                // two-dimensional one.
                twoD = Peek(1) == 0;
                Skip(1);
            }
            const size_t mark = pos_;
            if (TakeEol()) {
                ended_ = true;
                return false;
            }
            pos_ = mark;
        } else {
            pos_ = before;
            if (mode_ == CcittMode::G3_2D) twoD = false;
        }
        // The shortest run codes, black 2 and 3, take two bits, so less cannot hold a line.
        if (Left() < 2) {
            ended_ = true;
            return false;
        }
    } else {
        // Group 4: the end-of-block code (two end-of-line codes) ends the page.
        if (Left() < 1 || (Left() >= 24 && Peek(12) == 1)) {
            ended_ = true;
            return false;
        }
    }
    const size_t lineStart = pos_;
    const bool ok = twoD ? Line2D() : Line1D();
    if (!ok) {
        // Rewinding makes the check below measure from the line's start, not from where decoding
        // stopped. A bad line with 31 bits or fewer from there sets ended_, and Failed() stays
        // false.
        pos_ = lineStart;
        // Running out of data inside a line ends the page; anything else is bad data.
        if (Left() < 32)
            ended_ = true;
        else
            failed_ = true;
        return false;
    }
    // Copied rather than swapped, since the caller reads current_ through Changes().
    // One-dimensional lines are kept too, as the next line may refer to them.
    reference_ = current_;
    return true;
}

// Costs a full decode. Bad data just stops the count, so the result is the number of lines decoded
// before it.
uint32_t CcittDecoder::CountLines(const uint8_t* data, size_t bytes, uint32_t width, CcittMode mode) {
    CcittDecoder decoder(data, bytes, width, mode);
    uint32_t lines = 0;
    while (decoder.NextLine()) ++lines;
    return lines;
}

}  // namespace vorn::modules
