// CCITT fax encoders for 1-bit pages: modified Huffman rows (T.4 1D, with or
// without EOL codes), T.4 2D with a K factor, and T.6 (Group 4).
#pragma once

#include <stdint.h>
#include <vector>

namespace vscan {

enum FaxMode { kFaxMH = 0, kFaxMHEol = 1, kFax2D = 2, kFaxG4 = 3 };

// rows: width-long rows of 0 (white) and 1 (black). Returns the page's code stream;
// rowEnds[i] is the byte count that holds rows 0..i completely. alignedEols: fill
// bits before each EOL code, so that it ends on a byte boundary.
std::vector<uint8_t> FaxEncode(const std::vector<std::vector<uint8_t>>& rows, int width, FaxMode mode, int k,
                               std::vector<uint32_t>* rowEnds, bool alignedEols = false);

}  // namespace vscan
