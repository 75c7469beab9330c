// Document pages of the virtual scanner: a real-sized sheet (US Letter, A4, Legal)
// rendered at the page's resolution with what a scanner sees on office paper: a
// heading, paragraphs of text-like strokes, a gray wedge, colour patches and a
// photographic area (smooth gradients with texture). Every page of a batch differs
// in its text and in a page mark; the rendering is deterministic and needs no files.
#pragma once

#include "pages.h"

#include <memory>
#include <string>

namespace vscan {

// Paper size in thousandths of an inch; false for an unknown name.
bool PaperSize(const std::string& name, int* widthMils, int* heightMils);
// Pixels of a length in thousandths of an inch at a resolution, rounded.
int MilsToPixels(int mils, int dpi);

// A rendered page: rows top first, packed as TWAIN sends them in memory transfers
// (1 bit MSB first, 4 bits high nibble first, 8-bit gray, 24-bit R G B).
struct DocumentRaster {
    int width = 0, height = 0, bpp = 0;
    size_t stride = 0;
    std::vector<uint8_t> bits;
    const uint8_t* Row(int y) const { return &bits[stride * static_cast<size_t>(y)]; }
};

// Page p (0-based position in the batch) of a document spec, from a small cache of
// the latest renderings. Gray pages are the colour page's luma
// ((19595 R + 38470 G + 7471 B + 32768) >> 16); 4-bit pages keep its top four bits;
// 1-bit pages threshold it at 128 (or dither it, `dither`).
std::shared_ptr<const DocumentRaster> DocumentPage(const PageSpec& s, int p);

}  // namespace vscan
