/*
 * Turns rows of 0/1 pixels into CCITT fax code streams. FaxEncode codes each row either as plain
 * run lengths (EncodeMH) or as changes against the row above (Encode2D). Both append to one
 * BitWriter, so outside the byte-aligned mode a row may begin in the middle of a byte. The row
 * above is an imagined white row at first and the preceding input row after that, so rows have to
 * be coded in order.
 */
#include "fax.h"

#include <string.h>

namespace vscan {
namespace {

struct Code {
    uint16_t bits, len;
};

// Code strings of the T.4 tables, most significant bit first.
const char* const kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
// Indexed by run length 0..63, like the white table; PutRun relies on entry i being the code for
// exactly i pixels.
const char* const kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",         "0010",
    "00011",        "000101",       "000100",       "0000100",      "0000101",      "0000111",      "00000100",
    "00000111",     "000011000",    "0000010111",   "0000011000",   "0000001000",   "00001100111",  "00001101000",
    "00001101100",  "00000110111",  "00000101000",  "00000010111",  "00000011000",  "000011001010", "000011001011",
    "000011001100", "000011001101", "000001101000", "000001101001", "000001101010", "000001101011", "000011010010",
    "000011010011", "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111", "000001100100",
    "000001100101", "000001010010", "000001010011", "000000100100", "000000110111", "000000111000", "000000100111",
    "000000101000", "000001011000", "000001011001", "000000101011", "000000101100", "000001011010", "000001100110",
    "000001100111"};
// Make-up codes for 64 .. 1728 in steps of 64.
const char* const kWhiteMakeup[27] = {"11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",
                                      "01100100",  "01100101",  "01101000",  "01100111",  "011001100", "011001101",
                                      "011010010", "011010011", "011010100", "011010101", "011010110", "011010111",
                                      "011011000", "011011001", "011011010", "011011011", "010011000", "010011001",
                                      "010011010", "011000",    "010011011"};
const char* const kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};
// Extended make-up codes for 1792 .. 2560, shared by both colours.
const char* const kExtMakeup[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
                                    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
                                    "000000011101", "000000011110", "000000011111"};

// Packs bits into bytes, most significant bit first. out_ holds exactly the bytes needed for bits_
// bits, and unwritten bits of the last byte are zero.
class BitWriter {
public:
    void Put(const char* code) {
        for (const char* c = code; *c; ++c) Bit(*c == '1');
    }
    void Bit(bool b) {
        // A new byte starts at zero, so only 1 bits need storing. Bit number 10 becomes 0x80 >> 2
        // = 0x20 in the second byte.
        if (bits_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
    }
    // Only moves the count: 13 becomes 16. The skipped bits are already zero, and the next Bit()
    // call opens a fresh byte.
    void Align() { bits_ = (bits_ + 7) / 8 * 8; }
    size_t Bits() const { return bits_; }
    std::vector<uint8_t>& Bytes() { return out_; }

private:
    std::vector<uint8_t> out_;
    size_t bits_ = 0;
};

// Writes a run as make-up codes for multiples of 64 and one terminating code for the remainder,
// which is written even when it is 0. A white run of 200 uses kWhiteMakeup[2] (192) and then
// kWhiteTerm[8].
void PutRun(BitWriter& w, int run, bool black) {
    // The bound keeps the index below at 12 or less: 2623 gives (2623 - 1792) / 64 = 12, while
    // 2624 would give 13.
    while (run >= 2624) {  // longest make-up, then the rest
        w.Put(kExtMakeup[12]);
        run -= 2560;
    }
    if (run >= 1792) {
        w.Put(kExtMakeup[(run - 1792) / 64]);
        run %= 64;
    } else if (run >= 64) {
        w.Put(black ? kBlackMakeup[run / 64 - 1] : kWhiteMakeup[run / 64 - 1]);
        run %= 64;
    }
    w.Put(black ? kBlackTerm[run] : kWhiteTerm[run]);
}

// Positions outside the row read as white.
int Pixel(const std::vector<uint8_t>& row, int i, int width) {
    return i >= 0 && i < width ? row[static_cast<size_t>(i)] : 0;
}

// First position at or after `from` whose colour is not `color` (width when none).
int FindDiff(const std::vector<uint8_t>& row, int from, int width, int color) {
    int i = from < 0 ? 0 : from;
    while (i < width && row[static_cast<size_t>(i)] == color) ++i;
    return i;
}

// Runs alternate starting with white, so a row that begins black gets a white run of 0 first.
void EncodeMH(BitWriter& w, const std::vector<uint8_t>& row, int width) {
    int x = 0, color = 0;
    while (x < width) {
        int end = FindDiff(row, x, width, color);
        PutRun(w, end - x, color != 0);
        x = end;
        color ^= 1;
    }
    if (width == 0) PutRun(w, 0, false);
}

// a0 is the coding position, a1 the next colour change in this row, b1 the matching change in the
// reference row and b2 the change after b1. Each turn writes a pass, vertical or horizontal code
// and moves a0 right, until it reaches width.
void Encode2D(BitWriter& w, const std::vector<uint8_t>& row, const std::vector<uint8_t>& ref, int width) {
    static const char* const kVertical[7] = {"0000011", "000011", "011", "1", "010", "000010", "0000010"};
    int a0 = 0;
    // An imagined white pixel precedes both rows, so a black first pixel is itself a change at
    // position 0.
    int a1 = Pixel(row, 0, width) ? 0 : FindDiff(row, 0, width, 0);
    int b1 = Pixel(ref, 0, width) ? 0 : FindDiff(ref, 0, width, 0);
    for (;;) {
        int b2 = b1 < width ? FindDiff(ref, b1, width, Pixel(ref, b1, width)) : width;
        if (b2 >= a1) {
            // The change lies within three pixels of b1 in vertical mode. With b1 = 10 and a1 =
            // 11, d is -1 and kVertical[2], "011", is written.
            int d = b1 - a1;
            if (d < -3 || d > 3) {
                int a2 = a1 < width ? FindDiff(row, a1, width, Pixel(row, a1, width)) : width;
                w.Put("001");
                // At the row start with a1 = 0 the pixel at a0 is black, but the first run is
                // still the empty white one; the sum test catches that case.
                bool whiteFirst = a0 + a1 == 0 || Pixel(row, a0, width) == 0;
                PutRun(w, a1 - a0, !whiteFirst);
                PutRun(w, a2 - a1, whiteFirst);
                a0 = a2;
            } else {
                w.Put(kVertical[d + 3]);
                a0 = a1;
            }
        } else {
            // The reference run ends before a1, so skip below it. The colour at a0 stays the same
            // and no change has been coded yet.
            w.Put("0001");
            a0 = b2;
        }
        if (a0 >= width) break;
        int c = Pixel(row, a0, width);
        a1 = FindDiff(row, a0, width, c);
        // First skip what is left of the opposite colour, then the run of colour c; b1 is where
        // that run ends. With c = 0 and reference pixels 1 1 0 0 1 from a0, b1 is a0 + 4.
        b1 = FindDiff(ref, a0, width, c ^ 1);
        b1 = FindDiff(ref, b1, width, c);
    }
}

// An end-of-line code; aligned: after fill bits, so that it ends on a byte boundary.
void Eol(BitWriter& w, bool aligned) {
    // At bit 8 four zeros are added, so the 12-bit code ends at bit 24.
    if (aligned)
        while ((w.Bits() + 12) % 8) w.Bit(false);
    w.Put("000000000001");
}

}  // namespace

// rowEnds must not be null, and each row needs at least width entries, since neither is checked.
// The vector is cleared first.
std::vector<uint8_t> FaxEncode(const std::vector<std::vector<uint8_t>>& rows, int width, FaxMode mode, int k,
                               std::vector<uint32_t>* rowEnds, bool alignedEols) {
    BitWriter w;
    std::vector<uint8_t> white(static_cast<size_t>(width), 0);
    const std::vector<uint8_t>* ref = &white;
    // Keeps the modulo below from dividing by zero.
    if (k < 1) k = 1;
    rowEnds->clear();
    for (size_t y = 0; y < rows.size(); ++y) {
        switch (mode) {
            case kFaxMH:
                EncodeMH(w, rows[y], width);
                w.Align();  // rows start on byte boundaries
                break;
            case kFaxMHEol:
                Eol(w, alignedEols);
                EncodeMH(w, rows[y], width);
                break;
            case kFax2D: {
                // With k = 4, rows 0, 4, 8 and so on are coded without a reference, so a damaged
                // row can spoil only the rows up to the next of these.
                bool oneD = y % static_cast<size_t>(k) == 0;
                Eol(w, alignedEols);
                // The tag bit after the EOL tells the decoder how the coming row is coded: 1 for
                // one-dimensional.
                w.Bit(oneD);
                if (oneD)
                    EncodeMH(w, rows[y], width);
                else
                    Encode2D(w, rows[y], *ref, width);
                break;
            }
            case kFaxG4: Encode2D(w, rows[y], *ref, width); break;
        }
        ref = &rows[y];
        // Rounded up, because the row's last byte may be shared with the next row; 20 bits count
        // as 3 bytes. The closing codes written after the loop are in no entry.
        rowEnds->push_back(static_cast<uint32_t>((w.Bits() + 7) / 8));
    }
    // Group 4 ends with two EOL codes, without fill bits even when alignedEols is set.
    if (mode == kFaxG4) {
        w.Put("000000000001");
        w.Put("000000000001");
    } else if (mode != kFaxMH) {
        for (int i = 0; i < 6; ++i) {  // end of page: six EOLs
            Eol(w, alignedEols);
            if (mode == kFax2D) w.Bit(true);
        }
    }
    return w.Bytes();
}

}  // namespace vscan
