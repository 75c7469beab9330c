// A small baseline JPEG (JFIF) encoder for the scanner's JPEG pages: 4:4:4 YCbCr or
// gray, the standard quantisation tables scaled by quality, Huffman tables of fixed
// code lengths (valid for any decoder, not the smallest files).
#pragma once

#include <stdint.h>
#include <vector>

namespace vscan {

// pixels: width x height samples, top row first; 3 bytes R G B a pixel, or 1 gray byte.
std::vector<uint8_t> JpegEncode(const std::vector<uint8_t>& pixels, int width, int height, int components, int quality,
                                int dpi);

}  // namespace vscan
