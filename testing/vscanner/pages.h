// Pages of the virtual scanner's feeder: every pixel follows a formula, so a test
// can check each one (VScanPixel), and each page can be rendered as a packed DIB
// in any of the layouts a real source may deliver, or as top-down TWAIN rows.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace vscan {

struct PageSpec {
    int width = 64;
    int height = 48;
    int bpp = 24;
    int pixelType = 2;  // TWPT_*
    int header = 40;    // 12, 40, 108 or 124
    bool topDown = false;
    int compression = 0;  // BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS or a FOURCC
    uint32_t masks[4] = {0, 0, 0, 0};
    int colors = 0;                       // palette entries; 0: 2^bpp for bpp <= 8
    int resolution = 100;                 // dots per inch
    int pattern = 0;                      // 0 ramp, 1 blocks (long runs)
    bool negotiated = false;              // pixel type, depth and resolution follow the current capabilities
    int quality = 90;                     // JPEG pages
    bool documentContent = false;         // a rendered document (document.h) instead of the formula
    int paperWidth = 0, paperHeight = 0;  // thousandths of an inch; 0: width and height as given
    bool dither = false;                  // 1-bit documents: ordered dither instead of a threshold
    bool vanilla = false;                 // BW pages: palette index 0 is white (ICAP_PIXELFLAVOR)
    bool masksAfter = false;              // bit fields: the masks also follow a 108- or 124-byte header
    int truncate = 0;                     // native transfers: the DIB block this many bytes short of its content
    bool jpeg() const;                    // compression "JPEG", "MJPG" or "dmb1"
    bool fourcc() const { return compression > 255 && !jpeg(); }  // a YUV layout
};

// A text naming every field of a page, for caches of its renderings and encodings.
std::string SpecKey(const PageSpec& s);
// Bits of the red, green and blue masks of 16- and 32-bit pages.
void ChannelBits(const PageSpec& s, int bits[3]);

// The stored value of pixel (x, y) of page p (0-based position in the batch):
// a palette index for bpp <= 8, the packed value for 16-bit and bit-field pixels,
// 0xRRGGBB for 24- and 32-bit pixels, Y | U << 8 | V << 16 for YUV layouts.
// Document pages answer their rendering's value (document.h).
uint32_t PixelValue(const PageSpec& s, int p, int x, int y);
// Colour channels of the pattern before packing.
void PixelRgb(const PageSpec& s, int p, int x, int y, uint8_t rgb[3]);
// Palette entry i as R, G, B.
void PaletteEntry(const PageSpec& s, int i, uint8_t rgb[3]);
int PaletteSize(const PageSpec& s);

// The packed DIB (header, masks, palette, bits) of page p.
std::vector<uint8_t> BuildDib(const PageSpec& s, int p);
// The same, written into the memory place(size, user) answers; false when it answers none.
typedef uint8_t* (*DibPlace)(size_t size, void* user);
bool WriteDib(const PageSpec& s, int p, DibPlace place, void* user);

// One row (y counted from the top) as TWAIN sends it in a memory transfer:
// samples in R, G, B order, 1-bit pixels MSB first, no padding.
std::vector<uint8_t> TwainRow(const PageSpec& s, int p, int y);
int TwainRowBytes(const PageSpec& s);

// Rows y0 .. y0+rows-1 of a memory strip. compression: TWCP_NONE, TWCP_PACKBITS
// (each row packed alone), TWCP_RLE8 or TWCP_RLE4 (the DIB codes, top row first, each
// row closed by end of line, the page's last row by end of bitmap), TWCP_BITFIELDS
// (16- and 32-bit pixels as the DIB packs them by its masks). plane >= 0 takes
// one sample (0 red, 1 green, 2 blue) of 24-bit pixels, one byte a pixel.
std::vector<uint8_t> StripData(const PageSpec& s, int p, int y0, int rows, int compression, int plane);
std::vector<uint8_t> PackBitsRow(const std::vector<uint8_t>& row);

// The page as a baseline TIFF file (one uncompressed strip); empty for YUV pages.
std::vector<uint8_t> BuildTiff(const PageSpec& s, int p);
// The page as one more image of a little-endian TIFF file: its IFD and data, laid
// out to sit at file offset base (even, above 8); the caller links it in.
std::vector<uint8_t> BuildTiffImage(const PageSpec& s, int p, uint32_t base);

// The page as a PNG file (stored deflate blocks, resolution in pHYs); empty for YUV pages.
std::vector<uint8_t> BuildPng(const PageSpec& s, int p);

// Packs a FOURCC from its four characters.
uint32_t FourCC(const char* code);

// The page as a JFIF stream (gray for 8-bit gray pages, else YCbCr of its colours).
std::vector<uint8_t> BuildJpeg(const PageSpec& s, int p);

}  // namespace vscan
