// SaveFile through the shipped format modules: every save code the engine
// uses and the other codings, each file listed in saved\manifest.txt with
// the pixels it must hold (a model of the picture: as stored, as displayed,
// its gray levels, or the depth change the save makes), which
// tests/modules/check_saved.py reads back with tiffinfo/tiffcp, ImageMagick
// and Pillow. Here: pages appended, failures that leave no file claimed as
// written and earlier pages as they were, and files that hold no byte of
// uninitialised memory.
#include "kernel/kernel_seam.h"
#include "save_support.h"
#include "tests/support/live_counts.h"
#include "tests/support/seam_sweep.h"
#include "tests/support/tile_settings.h"

#include "geometry/geometry.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// HighByte: 16-bit gray written as 8-bit channels, each the level's high byte.
enum class Want { Same, Gray, Converted, HighByte };
// Chooses the file's extension, the form of its manifest line and, through StoresDisplayed,
// whether its rows are compared as stored or as displayed. The detail field of SaveCase changes
// its meaning with it.
enum class Kind { Tiff, Image, Fax };

// One row of the table of saves. The bits go to SaveFile as they stand; 0 leaves the depth to the
// save, and the test then works out the expected depth with DefaultSaveBits. The extra text is put
// behind the manifest line after a semicolon and may hold several keys joined the same way, as in
// "dpi=300,200;readers=pillow".
struct SaveCase {
    const char* name;
    int32_t format, bits;
    Picture picture;
    uint32_t flags;
    Want want;
    Kind kind;
    const char* detail;  // TIFF: tiffinfo's compression; fax: the coding; image: the extension
    int psnr;            // 0: exact
    const char* extra;   // more manifest keys, or ""
};

// The engine passes flags 0x4 (add a TIFF page) on every save.
// clang-format off
const SaveCase kCases[] = {
    {"3: 24-bit BGR bottom up", 3, 0, {203, 71, 24, CO_BGR, 4, Picture::Gray, true}, 4, Want::Same, Kind::Tiff,
     "None", 0, ""},
    {"3: 48-bit is written at 24", 3, 0, {45, 25, 48, CO_BGR, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff,
     "None", 0, ""},
    {"3: 48 bits asked", 3, 48, {45, 25, 48, CO_RGB, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff, "None", 0,
     ""},
    {"3: 8-bit colour palette, orientation 6 kept", 3, 0, {130, 40, 8, 0, 6, Picture::Colour, true}, 4, Want::Same,
     Kind::Tiff, "None", 0, ""},
    {"3: 1-bit", 3, 0, {77, 21, 1, 0, 1, Picture::WhiteBlack, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"3: 16-bit gray", 3, 0, {70, 20, 16, CO_GRAY, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"3: requantised 8-bit colour", 3, 8, {64, 30, 8, 0, 1, Picture::Colour, true}, 4 | SFF_REQUANTISE,
     Want::Converted, Kind::Tiff, "None", 0, ""},
    {"3: 24-bit at 4 bits", 3, 4, {64, 30, 24, CO_BGR, 1, Picture::Gray, false}, 4, Want::Converted, Kind::Tiff,
     "None", 0, ""},
    {"17: LZW 24-bit, orientation 3 kept", 17, 0, {150, 77, 24, CO_BGR, 3, Picture::Gray, false}, 4, Want::Same,
     Kind::Tiff, "LZW", 0, ""},
    {"86: Deflate of an 8-bit gray page writes 24 bits", 86, 0, {64, 64, 8, 0, 1, Picture::Gray, false}, 4,
     Want::Same, Kind::Tiff, "AdobeDeflate", 0, ""},
    {"131: PackBits at 4 bits", 131, 4, {91, 30, 4, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Tiff,
     "PackBits", 0, ""},
    {"85: TIFF JPEG", 85, 0, {160, 120, 24, CO_BGR, 1, Picture::Gray, false}, 4, Want::Same, Kind::Tiff, "JPEG", 35,
     ""},
    {"29: G4 of a 1-bit page, bottom up", 29, 0, {301, 97, 1, 0, 4, Picture::WhiteBlack, true}, 4, Want::Same,
     Kind::Tiff, "CCITT Group 4", 0, ""},
    {"29: G4 of an 8-bit gray page is dithered", 29, 0, {120, 50, 8, 0, 1, Picture::Gray, false}, 4, Want::Converted,
     Kind::Tiff, "CCITT Group 4", 0, ""},
    {"27: G3", 27, 0, {200, 64, 1, 0, 1, Picture::BlackWhite, true}, 4, Want::Same, Kind::Tiff, "CCITT Group 3", 0,
     ""},
    {"28: G3 2-D", 28, 0, {1728, 40, 1, 0, 1, Picture::WhiteBlack, true}, 4, Want::Same, Kind::Tiff, "CCITT Group 3",
     0, ""},
    {"25: modified Huffman", 25, 0, {99, 33, 1, 0, 1, Picture::WhiteBlack, true}, 4, Want::Same, Kind::Tiff,
     "CCITT RLE", 0, ""},
    {"162: modified Huffman, orientation 6 turned", 162, 0, {64, 20, 1, 0, 6, Picture::BlackWhite, true}, 4,
     Want::Same, Kind::Tiff, "CCITT RLE", 0, ""},
    {"66: bare G3, no RTC", 66, 0, {203, 30, 1, 0, 1, Picture::WhiteBlack, true}, 4, Want::Same, Kind::Fax, "g3", 0,
     "rtc=none"},
    {"67: bare G3 2-D, bottom up", 67, 0, {203, 30, 1, 0, 4, Picture::BlackWhite, true}, 4, Want::Same, Kind::Fax,
     "g3-2d", 0, ""},
    {"68: bare G4 of 8-bit gray", 68, 0, {203, 30, 8, 0, 1, Picture::Gray, false}, 4, Want::Converted, Kind::Fax,
     "g4", 0, ""},
    {"6: BMP 24-bit, orientation 6 turned", 6, 0, {99, 31, 24, CO_BGR, 6, Picture::Gray, true}, 4, Want::Same,
     Kind::Image, ".bmp", 0, "dpi=300,200"},
    {"6: BMP 8-bit colour", 6, 0, {101, 40, 8, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     "dpi=300,200"},
    {"6: BMP of 2 bits writes 4 (a depth change)", 6, 0, {33, 21, 2, 0, 4, Picture::Colour, true}, 4, Want::Converted,
     Kind::Image, ".bmp", 0, "dpi=300,200"},
    {"14: OS/2 BMP", 14, 0, {31, 9, 24, CO_BGR, 4, Picture::Gray, true}, 4, Want::Same, Kind::Image, ".bmp", 0, ""},
    {"2: GIF of a 24-bit page is 8 bits on the fixed palette", 2, 0, {120, 50, 24, CO_BGR, 1, Picture::Gray, false}, 4,
     Want::Converted, Kind::Image, ".gif", 0, ""},
    {"2: GIF of 4 bits, orientation 8 turned", 2, 0, {70, 30, 4, 0, 8, Picture::Colour, true}, 4, Want::Same,
     Kind::Image, ".gif", 0, ""},
    {"1: PCX 24-bit, bottom up", 1, 0, {99, 41, 24, CO_BGR, 4, Picture::Gray, true}, 4, Want::Same, Kind::Image,
     ".pcx", 0, "dpi=300,200"},
    {"1: PCX 8-bit colour", 1, 0, {64, 33, 8, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".pcx", 0, ""},
    {"75: PNG 24-bit, orientation 5 turned", 75, 0, {61, 45, 24, CO_BGR, 5, Picture::Gray, true}, 4, Want::Same,
     Kind::Image, ".png", 0, "dpi=300,200"},
    {"75: PNG 1-bit", 75, 0, {61, 20, 1, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".png", 0, ""},
    {"75: PNG 16-bit gray asked", 75, 16, {50, 20, 16, CO_GRAY, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image,
     ".png", 0, ""},
    {"75: PNG of 16-bit gray writes 24 bits", 75, 0, {50, 20, 16, CO_GRAY, 1, Picture::Gray, true}, 4,
     Want::Converted, Kind::Image, ".png", 0, ""},
    {"75: PNG 1-bit wider than a million pixels", 75, 0, {1000001, 3, 1, 0, 1, Picture::Colour, true}, 4, Want::Same,
     Kind::Image, ".png", 0, "readers=pillow"},  // ImageMagick's own width limit is far lower
    {"75: PNG gray (0x8) from colour", 75, 8, {64, 30, 24, CO_BGR, 1, Picture::Gray, true}, 4 | SFF_GRAY, Want::Gray,
     Kind::Image, ".png", 0, ""},
    {"10: JPEG, bottom up", 10, 0, {160, 120, 24, CO_BGR, 4, Picture::Gray, false}, 4, Want::Same, Kind::Image, ".jpg",
     35, "dpi=300,200"},
    {"21: JPEG 4:2:2, orientation 8 turned", 21, 0, {120, 90, 24, CO_BGR, 8, Picture::Gray, false}, 4, Want::Same,
     Kind::Image, ".jpg", 35, "dpi=300,200"},
    {"23: JPEG 4:4:4 of an 8-bit gray page is gray", 23, 0, {100, 75, 8, 0, 1, Picture::Gray, false}, 4, Want::Gray,
     Kind::Image, ".jpg", 35, ""},
    {"10: JPEG at 8 bits of a colour page is gray", 10, 8, {100, 75, 24, CO_BGR, 1, Picture::Gray, false}, 4,
     Want::Gray, Kind::Image, ".jpg", 35, ""},
    {"11: JPEG with Exif keeps orientation 6", 11, 0, {96, 64, 24, CO_BGR, 6, Picture::Gray, false}, 4, Want::Same,
     Kind::Image, ".jpg", 35, "exif=6"},
    {"5: JPEG of an 8-bit colour page is 24-bit", 5, 0, {80, 60, 8, 0, 1, Picture::Ramp, false}, 4, Want::Same,
     Kind::Image, ".jpg", 30, ""},
    // Every depth and colour order through each writer, odd widths among them.
    {"3: 32-bit BGR", 3, 0, {45, 17, 32, CO_BGR, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"17: 64 bits asked, BGR, LZW", 17, 64, {21, 7, 64, CO_BGR, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff,
     "LZW", 0, ""},
    {"86: 48 bits asked, BGR, Deflate", 86, 48, {23, 9, 48, CO_BGR, 4, Picture::Gray, true}, 4, Want::Same,
     Kind::Tiff, "AdobeDeflate", 0, ""},
    {"3: 2-bit gray", 3, 0, {37, 11, 2, 0, 1, Picture::Gray, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"17: 2-bit colour, LZW, bottom up", 17, 0, {29, 13, 2, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Tiff,
     "LZW", 0, ""},
    {"131: 1-bit of 33 pixels, PackBits", 131, 0, {33, 5, 1, 0, 1, Picture::BlackWhite, true}, 4, Want::Same,
     Kind::Tiff, "PackBits", 0, ""},
    {"17: 16-bit gray, LZW, bottom up", 17, 0, {71, 20, 16, CO_GRAY, 4, Picture::Gray, true}, 4, Want::Same,
     Kind::Tiff, "LZW", 0, ""},
    // ImageMagick widens 5-bit fields a step apart from Pillow and the model.
    {"6: BMP 16-bit BGR", 6, 0, {45, 17, 16, CO_BGR, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     "dpi=300,200;readers=pillow"},
    {"6: BMP 16-bit RGB, bottom up", 6, 0, {45, 17, 16, CO_RGB, 4, Picture::Gray, true}, 4, Want::Same, Kind::Image,
     ".bmp", 0, "dpi=300,200;readers=pillow"},
    {"6: BMP 32-bit RGB", 6, 0, {45, 17, 32, CO_RGB, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     "dpi=300,200"},
    {"6: BMP 1-bit colour of 37 pixels", 6, 0, {37, 9, 1, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Image,
     ".bmp", 0, "dpi=300,200"},
    {"6: BMP 16-bit gray", 6, 0, {45, 17, 16, CO_GRAY, 1, Picture::Gray, true}, 4, Want::HighByte, Kind::Image,
     ".bmp", 0, "dpi=300,200"},
    {"2: GIF 1-bit of 61 pixels, bottom up", 2, 0, {61, 20, 1, 0, 4, Picture::BlackWhite, true}, 4, Want::Same,
     Kind::Image, ".gif", 0, ""},
    {"2: GIF 2 bits", 2, 0, {29, 13, 2, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0, ""},
    // ImageMagick 6 takes a set bit of a black and white PCX as black.
    {"1: PCX 1-bit of 61 pixels", 1, 0, {61, 20, 1, 0, 1, Picture::WhiteBlack, true}, 4, Want::Same, Kind::Image,
     ".pcx", 0, "readers=pillow"},
    {"1: PCX 4-bit colour, bottom up", 1, 0, {33, 17, 4, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Image,
     ".pcx", 0, ""},
    {"1: PCX of 32-bit RGB", 1, 0, {45, 17, 32, CO_RGB, 1, Picture::Gray, true}, 4, Want::Converted, Kind::Image,
     ".pcx", 0, ""},
    {"1: PCX of 48-bit BGR", 1, 0, {23, 9, 48, CO_BGR, 1, Picture::Gray, true}, 4, Want::Converted, Kind::Image,
     ".pcx", 0, ""},
    {"75: PNG of 48-bit BGR writes 24", 75, 0, {23, 9, 48, CO_BGR, 1, Picture::Gray, true}, 4, Want::Converted,
     Kind::Image, ".png", 0, ""},
    {"75: PNG 64 bits asked, RGB", 75, 64, {19, 6, 64, CO_RGB, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image,
     ".png", 0, ""},
    {"75: PNG 32-bit BGR, bottom up", 75, 0, {37, 11, 32, CO_BGR, 4, Picture::Gray, true}, 4, Want::Converted,
     Kind::Image, ".png", 0, ""},
    // Depths of 3, 5, 6 and 7 bits (TIFF keeps the bitmap's own depth).
    {"3: 3-bit colour palette", 3, 0, {37, 11, 3, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Tiff, "None", 0,
     ""},
    {"17: 5-bit colour palette, LZW", 17, 0, {41, 13, 5, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Tiff,
     "LZW", 0, ""},
    {"3: 6-bit colour palette", 3, 0, {23, 9, 6, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Tiff, "None", 0,
     ""},
    {"86: 7-bit colour palette, Deflate", 86, 7, {29, 10, 7, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Tiff,
     "AdobeDeflate", 0, ""},
    // Palettes of fewer colours than the depth holds.
    {"3: 8 bits of 5 colours", 3, 0, {41, 9, 8, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"17: 2 bits of 3 colours, LZW", 17, 0, {29, 7, 2, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Tiff, "LZW",
     0, ""},
    {"3: 1 bit of 1 colour", 3, 0, {19, 3, 1, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Tiff, "None", 0, ""},
    {"75: PNG 4 bits of 5 colours", 75, 4, {33, 9, 4, 0, 4, Picture::Short, true}, 4, Want::Same, Kind::Image, ".png",
     0, ""},
    {"6: BMP 8 bits of 5 colours", 6, 0, {41, 9, 8, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     "dpi=300,200"},
    {"2: GIF 4 bits of 5 colours", 2, 0, {33, 9, 4, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Image, ".gif", 0,
     ""},
    {"1: PCX 8 bits of 5 colours", 1, 0, {41, 9, 8, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Image, ".pcx", 0,
     ""},
    {"1: PCX 1 bit of 1 colour", 1, 0, {19, 3, 1, 0, 1, Picture::Short, true}, 4, Want::Same, Kind::Image, ".pcx", 0,
     ""},
    {"75: PNG 2 bits asked, gray", 75, 2, {27, 5, 2, 0, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image, ".png",
     0, ""},
    // Orientations turned or kept, the depths each writer takes or changes, one-pixel pages.
    {"6: BMP 8-bit colour, orientation 2 turned", 6, 0, {53, 21, 8, 0, 2, Picture::Colour, true}, 4, Want::Same,
     Kind::Image, ".bmp", 0, "dpi=300,200"},
    {"75: PNG 1-bit, orientation 3 turned", 75, 0, {53, 21, 1, 0, 3, Picture::Colour, true}, 4, Want::Same, Kind::Image,
     ".png", 0, ""},
    {"2: GIF 8-bit, orientation 7 turned", 2, 0, {53, 21, 8, 0, 7, Picture::Colour, true}, 4, Want::Same, Kind::Image,
     ".gif", 0, ""},
    {"1: PCX 24-bit, orientation 5 turned", 1, 0, {53, 21, 24, CO_BGR, 5, Picture::Gray, true}, 4, Want::Same,
     Kind::Image, ".pcx", 0, "dpi=300,200"},
    {"3: 24-bit RGB, orientation 7 kept", 3, 0, {53, 21, 24, CO_RGB, 7, Picture::Gray, true}, 4, Want::Same, Kind::Tiff,
     "None", 0, ""},
    {"131: PackBits of 8 bits writes 1, orientation 2 kept", 131, 0, {53, 21, 8, 0, 2, Picture::Colour, true}, 4,
     Want::Converted, Kind::Tiff, "PackBits", 0, ""},
    {"14: OS/2 BMP 1-bit colour", 14, 0, {37, 9, 1, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     ""},
    {"14: OS/2 BMP 4-bit, bottom up", 14, 0, {37, 9, 4, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Image,
     ".bmp", 0, ""},
    {"2: GIF 3 bits", 2, 0, {37, 9, 3, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0, ""},
    {"2: GIF 5 bits", 2, 0, {37, 9, 5, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0, ""},
    {"2: GIF 6 bits, bottom up", 2, 0, {37, 9, 6, 0, 4, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0,
     ""},
    {"2: GIF 7 bits", 2, 0, {37, 9, 7, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0, ""},
    {"75: PNG of 5 bits writes 8", 75, 0, {37, 9, 5, 0, 1, Picture::Colour, true}, 4, Want::Converted, Kind::Image,
     ".png", 0, ""},
    {"6: BMP of 3 bits writes 4", 6, 0, {37, 9, 3, 0, 1, Picture::Colour, true}, 4, Want::Converted, Kind::Image,
     ".bmp", 0, ""},
    {"1: PCX of 6 bits writes 8", 1, 0, {37, 9, 6, 0, 1, Picture::Colour, true}, 4, Want::Converted, Kind::Image,
     ".pcx", 0, ""},
    {"2: GIF of 32-bit BGR", 2, 0, {37, 9, 32, CO_BGR, 1, Picture::Gray, true}, 4, Want::Converted, Kind::Image, ".gif",
     0, ""},
    {"6: BMP of 64-bit BGR writes 32", 6, 0, {37, 9, 64, CO_BGR, 1, Picture::Gray, true}, 4, Want::Converted,
     Kind::Image, ".bmp", 0, ""},
    {"75: PNG of 16-bit BGR writes 24", 75, 0, {37, 9, 16, CO_BGR, 1, Picture::Gray, true}, 4, Want::Converted,
     Kind::Image, ".png", 0, ""},
    {"17: LZW 1-bit, one pixel wide", 17, 0, {1, 5, 1, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Tiff, "LZW",
     0, ""},
    {"75: PNG one 4-bit pixel", 75, 0, {1, 1, 4, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".png", 0,
     ""},
    {"2: GIF one pixel", 2, 0, {1, 1, 8, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".gif", 0, ""},
    {"6: BMP one 24-bit pixel", 6, 0, {1, 1, 24, CO_BGR, 1, Picture::Gray, true}, 4, Want::Same, Kind::Image, ".bmp", 0,
     ""},
    {"1: PCX one 8-bit pixel", 1, 0, {1, 1, 8, 0, 1, Picture::Colour, true}, 4, Want::Same, Kind::Image, ".pcx", 0, ""},
    {"67: bare G3 2-D, orientation 6 turned", 67, 0, {203, 30, 1, 0, 6, Picture::WhiteBlack, true}, 4, Want::Same,
     Kind::Fax, "g3-2d", 0, ""},
    {"29: G4, orientation 8 kept", 29, 0, {99, 33, 1, 0, 8, Picture::BlackWhite, true}, 4, Want::Same, Kind::Tiff,
     "CCITT Group 4", 0, ""},
    {"10: JPEG of 1 bit", 10, 0, {96, 64, 1, 0, 1, Picture::BlackWhite, false}, 4, Want::Same, Kind::Image, ".jpg", 20,
     ""},
    {"10: JPEG of 48-bit RGB", 10, 0, {96, 64, 48, CO_RGB, 1, Picture::Gray, false}, 4, Want::Same, Kind::Image, ".jpg",
     30, ""},
};
// clang-format on

// Formats whose files store the displayed image (the layer turns the others,
// the modules write bottom-up bitmaps from their displayed top).
bool StoresDisplayed(const SaveCase& c) { return c.kind != Kind::Tiff && c.format != 11; }

// The bitmap the save writes when it changes the depth, made the same way.
int32_t Converted(BitmapRecord* source, const SaveCase& c, int32_t bits, BitmapRecord* out) {
    // Models what a save does to the pixels when the depth changes: a copy turned upright first
    // where the format cannot keep the orientation, then the depth change on that copy. The order
    // matters because Floyd-Steinberg carries errors from pixel to pixel, so dithering first and
    // turning afterwards would give another pattern. Orientations 1 and 4 need no turn.
    BitmapRecord* from = source;
    TestBitmap turnedOwner;
    if (source->orientation != 1 && source->orientation != 4 && !FormatKeepsOrientation(c.format)) {
        const int32_t rc = ChangeBitmapOrientation(turnedOwner.get(), source, BITMAP_RECORD_SIZE, 1);
        if (rc != 1) return rc;
        from = turnedOwner.get();
    }
    // Above 8 bits the result is plain BGR. At 8 and fewer it is dithered with Floyd-Steinberg on
    // the fixed palette, or with the value 2 in that flag's place when the case sets
    // SFF_OPTIMISED. These flags must describe what SaveFile does without options, or the
    // reference files would disagree with the saved ones.
    const uint32_t flags =
        bits > 8 ? uint32_t(DF_BGR) : DEPTH_DITHER(DM_FLOYD_STEINBERG) | ((c.flags & SFF_OPTIMISED) ? 2u : PK_FIXED);
    // The turned copy belongs to this function and ends with it, so the result must stand on its
    // own in out, which the caller owns.
    return ChangeBitmapDepth(from, out, BITMAP_RECORD_SIZE, bits, flags, nullptr, nullptr, 0, nullptr, nullptr);
}

// Resolutions as written: a page turned a quarter has them exchanged.
std::string TiffLine(const std::string& file, const std::string& expect, const char* compression, uint32_t orientation,
                     int page, int pages, int psnr, bool quarter = false) {
    // The page number counts from 0, and pages is the count in the finished file. The resolutions
    // are those MakePicture gives its pictures, 300 x 200, so a bitmap made in another way has to
    // be given the same two before it can be listed with this line.
    return "type=tiff;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";page=" + Num(page) + ";pages=" + Num(pages) +
           ";compression=" + compression + ";orientation=" + Num(orientation) +
           (quarter ? ";xres=200;yres=300" : ";xres=300;yres=200") + ";psnr=" + Num(psnr);
}

TEST(SaveFile, EverySaveCodeWritesWhatTheToolsReadBack) {
    int i = 0;
    for (const SaveCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBitmap source;
        // Each case takes its seed and its file number from i, so two cases of the same shape hold
        // different noise and neither can pass on the other's file.
        ASSERT_EQ(MakePicture(source.get(), c.picture, uint32_t(11 + i)), 1);
        const std::string ext = c.kind == Kind::Tiff ? ".tif" : c.kind == Kind::Fax ? ".fax" : c.detail;
        const std::string file = SavedFolder() + "save" + Num(i) + ext;
        // The cases pass flag 4, which adds a page to a file that is already there. A file left by
        // an earlier run would gain a second page or be refused one, so it goes first.
        DeleteFileA(file.c_str());
        // Resolves depth 0 for the expected side alone; SaveFile below still gets the 0 and has to
        // choose for itself. A 48-bit picture saved as format 3 gives 24 here when the case says
        // 0, and 48 when the case asks for 48.
        const int32_t bits = c.bits ? c.bits : DefaultSaveBits(source.get(), c.format);
        TestBitmap converted;
        if (c.want == Want::Converted) {
            ASSERT_EQ(Converted(source.get(), c, bits, converted.get()), 1);
        }
        // Read after the model's own conversion and just before the save, so that a changed pixel
        // in the comparison below can be laid to SaveFile alone.
        const model::Image before = model::Read(source.get());

        ASSERT_EQ(SaveFile(file.c_str(), source.get(), c.format, c.bits, 0, c.flags, nullptr, nullptr, nullptr), 1);
        EXPECT_TRUE(model::Read(source.get()) == before) << "the caller's bitmap is left as it was";
        EXPECT_FALSE(source->flags & BF_LOCKED);

        BitmapRecord* shown = c.want == Want::Converted ? converted.get() : source.get();
        // Turned means that the save had to make the picture upright because the format does not
        // keep its orientation; 1 and 4 need no turned copy. Orientations 5 to 8 exchange the
        // sides as well, and with them the two resolutions.
        const bool turned = source->orientation != 1 && source->orientation != 4 && !FormatKeepsOrientation(c.format);
        const bool quarter = turned && source->orientation >= 5;
        // A turned TIFF holds the upright picture, so there too the displayed rows are the ones to
        // expect. Where a turned picture was also converted, shown is already the upright copy,
        // and reading it as stored or as displayed gives the same rows.
        const Rows rows = StoresDisplayed(c) || turned ? Rows::Displayed : Rows::Stored;
        // Whole 16-bit samples are expected when the file is written with them, which the saved
        // depth tells and not the bitmap's own: a 48-bit picture written at 24 bits is compared by
        // the high byte of each channel.
        const bool deep = bits >= 48;
        Expected e = PixelsOf(shown, rows, c.want == Want::Gray ? Samples::Gray : Samples::Colour, deep);
        if (c.want == Want::HighByte && e.kind == 1) {
            std::vector<uint8_t> rgb;
            // Gray samples lie low byte first, so the odd positions are the high bytes. Level
            // 0x1234 is held as 34 12 and becomes the RGB pixel 12 12 12. The kind has to change
            // with the bytes, or the reference would be read as 16-bit gray.
            for (size_t k = 1; k < e.pixels.size(); k += 2) rgb.insert(rgb.end(), 3, e.pixels[k]);
            e.pixels = rgb, e.kind = 0;
        }
        const std::string expect = file + ".ref";
        WriteExpected(expect, e);
        const uint32_t orientation = turned ? 1 : source->orientation;
        std::string extra = c.extra;
        // A quarter turn exchanges the two resolutions, so the expected pair is exchanged as well.
        // The text is compared whole: a case with further keys behind the dpi pair keeps it as
        // written, which fits those in the table because they have orientation 1 or 4.
        if (quarter && extra == "dpi=300,200") extra = "dpi=200,300";
        if (c.kind == Kind::Tiff) {
            Manifest(TiffLine(file, expect, c.detail, orientation, 0, 1, c.psnr, quarter));
        } else if (c.kind == Kind::Fax) {
            // Bare fax data does not state its own width, so the line carries the size of the
            // displayed picture, which is the one after a turn: the 203 x 30 page of orientation 6
            // is listed as 30 wide and 203 high.
            Manifest("type=fax;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";coding=" + c.detail +
                     ";width=" + Num(e.width) + ";height=" + Num(e.height) + (extra.empty() ? "" : ";" + extra));
        } else {
            Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=" + Num(c.psnr) +
                     (extra.empty() ? "" : ";" + extra));
        }
        ++i;
    }
}

// Modified Huffman pages whose last rows' codes end the strip exactly (a
// row of one byte after a row of one byte): libtiff's decoder, looking
// ahead past the end of the data for the last row, pads with bits it then
// takes for the row's byte alignment and loses the start of the last row.
// The pages load back as drawn, and the other tools read them so.
TEST(SaveFile, ModifiedHuffmanPagesKeepTheirLastRow) {
    struct Page {
        const char* rows;  // '#' black, '.' white; '|' ends a row
    };
    const Page kPages[] = {
        {".###|..##"},
        {"##.#|....|#...|.##.|..##|...#|..##|.###|..#.|.##.|.###|..##"},
        {"#|.|#"},
        {"..##..##|.###.###"},
    };
    int i = 0;
    // The same drawings go through both codes. Their orientation is 1, so nothing is turned in
    // either, and both have to give the same rows back.
    for (const int32_t format : {25, 162}) {
        for (const Page& page : kPages) {
            SCOPED_TRACE(std::string(page.rows) + " coded " + Num(format));
            std::vector<std::string> rows;
            // Cuts the drawing at each bar. The last row has no bar, so strchr answers null, the
            // row runs to the end of the text and the pointer moves to the closing zero, which
            // ends the loop. ".###|..##" gives two rows of four pixels. The width comes from the
            // first row, so the rows of a page must be equally long.
            for (const char* at = page.rows; *at;) {
                const char* end = strchr(at, '|');
                rows.emplace_back(at, end ? size_t(end - at) : strlen(at));
                at = end ? end + 1 : at + strlen(at);
            }
            const int32_t width = int32_t(rows[0].size()), height = int32_t(rows.size());
            // Index 0 is white and 1 is black, so a line of zeros is a white row and just the
            // black pixels have to be set below. Pixel x is the bit 0x80 >> (x % 8) of byte x / 8:
            // in a row of eight, x = 2 is the bit 0x20 of byte 0.
            const RGBQUAD palette[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
            TestBitmap drawn;
            ASSERT_EQ(CreateBitmap(drawn.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, width, height, 1, CO_RGB, palette,
                                   1, nullptr, 0),
                      1);
            drawn->xResolution = 300, drawn->yResolution = 200;
            for (int32_t y = 0; y < height; ++y) {
                std::vector<uint8_t> line(drawn->bytesPerLine, 0);
                for (int32_t x = 0; x < width; ++x)
                    if (rows[size_t(y)][size_t(x)] == '#') line[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
                PutBitmapRow(drawn.get(), line.data(), y, drawn->bytesPerLine);
            }
            // The number runs on across both codes, so the eight pages get the files mh0.tif to
            // mh7.tif and none overwrites one the manifest already names.
            const std::string file = SavedFolder() + "mh" + Num(i++) + ".tif";
            DeleteFileA(file.c_str());
            ASSERT_EQ(SaveFile(file.c_str(), drawn.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
            TestBitmap loaded;
            ASSERT_EQ(LoadBitmapFile(file.c_str(), loaded.get(), 164, 24, 1, nullptr, nullptr), 1);
            const DisplayedPixels shown(loaded.get());
            // The size is asserted before the pixels, since the loops below read the loaded page
            // by the measures of the drawing.
            ASSERT_EQ(shown.width(), width);
            ASSERT_EQ(shown.height(), height);
            for (int32_t y = 0; y < height; ++y) {
                std::string seen;
                // Builds the loaded row in the letters of the drawing, with a first channel of 0
                // as black. Compared as text, a row that lost its beginning is printed beside the
                // one that was drawn.
                for (int32_t x = 0; x < width; ++x) seen += shown.At(y, x, 0) ? '.' : '#';
                EXPECT_EQ(seen, rows[size_t(y)]) << "row " << y;
            }
            const std::string expect = file + ".ref";
            WriteExpected(expect, PixelsOf(drawn.get(), Rows::Stored));
            // Both codes are listed under the same compression name. The page is compared exactly,
            // with psnr 0, since fax coding loses nothing.
            Manifest(TiffLine(file, expect, "CCITT RLE", 1, 0, 1, 0));
        }
    }
}

TEST(SaveFile, ACodeWithoutAModuleAndBadRecordsAreRefusedBeforeAnythingIsWritten) {
    // The source is a sound 1-bit page, so each call below has a single reason to be refused and
    // the status it answers belongs to that reason.
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {40, 20, 1, 0, 1, Picture::WhiteBlack, true}), 1);
    const std::string file = SavedFolder() + "refused.tif";
    DeleteFileA(file.c_str());
    // SGI (142): no module beside the program.
    EXPECT_EQ(SaveFile(file.c_str(), source.get(), 142, 0, 0, 4, nullptr, nullptr, nullptr), -16);
    // These codes get the same -16 as the one above, so a caller cannot tell from the status
    // whether a code is unknown or its module is not there.
    for (int32_t format : {0, -1, 309, 7, 200})
        EXPECT_EQ(SaveFile(file.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), -16) << format;
    EXPECT_EQ(SaveFile(nullptr, source.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), -13);
    EXPECT_EQ(SaveFile(file.c_str(), nullptr, 3, 0, 0, 0, nullptr, nullptr, nullptr), -13);
    SaveOptions options;
    ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
    for (uint32_t size : {1645u, 1647u, 0u}) {
        // A wrong size in the options gives -789, and so does a wrong size in the bitmap's own
        // record below: both structures are checked by their size before their fields are used.
        options.structSize = size;
        EXPECT_EQ(SaveFile(file.c_str(), source.get(), 3, 0, 0, 0, nullptr, nullptr, &options), -789) << size;
    }
    source->structSize = 160;
    EXPECT_EQ(SaveFile(file.c_str(), source.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), -789);
    // Each change is undone before the next one is made. Left at 160, the size would still answer
    // -789 and the refusal of signed data would go untested.
    source->structSize = BITMAP_RECORD_SIZE;
    source->flags |= BF_SIGNED;
    EXPECT_EQ(SaveFile(file.c_str(), source.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), -1360);
    source->flags &= ~uint32_t(BF_SIGNED);
    BitmapRecord described;
    InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 40, 20, 1);
    EXPECT_EQ(SaveFile(file.c_str(), &described, 3, 0, 0, 0, nullptr, nullptr, nullptr), -2)
        << "no storage and no row callback";
    // One look at the end covers the calls above that name this file: it was deleted before the
    // first of them, so a refusal that came after the file had been created would show here.
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SaveFile, PagesAddedOneByOneMakeOneFileOfEveryPage) {
    const std::string file = SavedFolder() + "pages.tif";
    DeleteFileA(file.c_str());
    // The pages vary in size, depth, orientation and compression, so each has to carry its own
    // fields and cannot lean on those of the page before it. The four formats keep the
    // orientation, which is why the stored rows are expected below.
    const struct {
        int32_t format, bits;
        Picture picture;
        const char* compression;
    } pages[] = {
        {29, 0, {120, 40, 1, 0, 1, Picture::WhiteBlack, true}, "CCITT Group 4"},
        {3, 0, {64, 30, 24, CO_BGR, 4, Picture::Gray, true}, "None"},
        {17, 0, {50, 50, 8, 0, 6, Picture::Colour, true}, "LZW"},
        {86, 16, {33, 12, 16, CO_GRAY, 1, Picture::Gray, true}, "AdobeDeflate"},
    };
    const int n = int(sizeof pages / sizeof pages[0]);
    for (int p = 0; p < n; ++p) {
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), pages[p].picture, uint32_t(50 + p)), 1);
        // The first save finds no file and starts one; the later three add to it. The same flag is
        // passed each time, so a caller need not know whether the page is the first.
        ASSERT_EQ(SaveFile(file.c_str(), source.get(), pages[p].format, pages[p].bits, 0, SFF_APPEND, nullptr, nullptr,
                           nullptr),
                  1);
        const std::string expect = file + ".p" + Num(p) + ".ref";
        WriteExpected(expect, PixelsOf(source.get(), Rows::Stored));
        // The line names all n pages although p + 1 are in the file at this moment: it describes
        // the finished file, which is what the reading tools get to see.
        Manifest(TiffLine(file, expect, pages[p].compression, source->orientation, p, n, 0));
    }
    FileInfoRecord info{};
    ASSERT_EQ(GetFileInformation(file.c_str(), &info, sizeof info, 1, nullptr), 1);
    EXPECT_EQ(info.pageCount, n);
}

// Pages added to TIFFs that other tools wrote: big-endian, several pages.
TEST(SaveFile, PagesAddedToTiffsOfOtherTools) {
    const struct {
        const char* fixture;
        int pagesBefore;
        int32_t format;
        Picture picture;
        const char* compression;
    } cases[] = {
        {"tif_rgb_packbits_mm.tif", 1, 17, {41, 13, 24, CO_BGR, 1, Picture::Gray, true}, "LZW"},
        {"tif_3pages.tif", 3, 29, {77, 9, 1, 0, 4, Picture::WhiteBlack, true}, "CCITT Group 4"},
        {"tif_gray16.tif", 1, 86, {23, 7, 8, 0, 1, Picture::Colour, true}, "AdobeDeflate"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string file = SavedFolder() + "foreign" + Num(i++) + ".tif";
        // FALSE lets the copy replace one from an earlier run, so the test starts from the
        // fixture's own pages and not from a file that has already gained one.
        ASSERT_TRUE(CopyFileA(Fixture(c.fixture).c_str(), file.c_str(), FALSE));
        TestBitmap page;
        ASSERT_EQ(MakePicture(page.get(), c.picture, 5), 1);
        ASSERT_EQ(SaveFile(file.c_str(), page.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
        const std::string expect = file + ".ref";
        WriteExpected(expect, PixelsOf(page.get(), Rows::Stored));
        // Pages count from 0, so the added page has the number of pages there were before it:
        // after the three of tif_3pages.tif it is page 3 of 4.
        Manifest(TiffLine(file, expect, c.compression, page->orientation, c.pagesBefore, c.pagesBefore + 1, 0));
    }
}

// Pages added to files of the corpus in layouts other writers seldom use: a
// TIFF with a reduced-resolution subfile, 16-bit planes, JPEG tiles, YCbCr
// written byte by byte (not subsampled: tiffcp, which reads the file back,
// copies no subsampled page), big-endian 16-bit with a predictor, fill order
// 2, associated alpha; DCX files whose table holds only their pages or
// lists them out of order, a PCX of another tool made a DCX; GIFs with
// extensions between and after their frames, frames at offsets and past the
// screen, no global colour table, version 87a. The new page is read back by the tools (manifest); the
// pages before it still load to the pixels of the corpus's references.
TEST(SaveFile, PagesAddedToUnusualLayoutsOfOtherWriters) {
    // Each row gives the file, how many pages it holds, the code of the added page, which has to
    // suit the file's kind, and the picture. A null compression marks a file that is no TIFF and
    // changes how the page is expected and listed below.
    const struct {
        const char* file;
        int pagesBefore;
        int32_t format;
        Picture picture;
        const char* compression;  // TIFF: tiffinfo's compression; else null
    } cases[] = {
        {"tif_fx_thumbnail.tif", 2, 17, {41, 13, 24, CO_BGR, 1, Picture::Gray, true}, "LZW"},
        {"tif_fx_rgb48_planar_lzw2.tif", 1, 86, {23, 7, 8, 0, 1, Picture::Colour, true}, "AdobeDeflate"},
        {"tif_fx_rgb_jpeg_tiled.tif", 1, 29, {77, 9, 1, 0, 4, Picture::WhiteBlack, true}, "CCITT Group 4"},
        {"tif_fx_ycbcr_1x1.tif", 1, 131, {19, 5, 1, 0, 1, Picture::WhiteBlack, true}, "PackBits"},
        {"tif_fx_gray16_mm_zip2.tif", 1, 17, {9, 31, 8, 0, 1, Picture::Gray, true}, "LZW"},
        {"tif_fx_bw_lsb_g4.tif", 1, 29, {203, 11, 1, 0, 1, Picture::BlackWhite, true}, "CCITT Group 4"},
        {"tif_fx_rgba_assoc.tif", 1, 3, {30, 3, 4, 0, 1, Picture::Colour, true}, "None"},
        {"dcx_fx_short_table.dcx", 2, 1, {31, 9, 24, CO_BGR, 1, Picture::Gray, true}, nullptr},
        {"dcx_fx_short_table_large.dcx", 2, 1, {31, 9, 24, CO_BGR, 1, Picture::Gray, true}, nullptr},
        {"gif_fx_extensions.gif", 2, 2, {7, 3, 8, 0, 1, Picture::Colour, true}, nullptr},
        {"gif_edge_frames.gif", 4, 2, {50, 4, 2, 0, 1, Picture::Colour, true}, nullptr},
        {"gif_edge_local_only.gif", 2, 2, {5, 21, 1, 0, 4, Picture::Colour, true}, nullptr},
        {"gif_87a.gif", 1, 2, {12, 6, 3, 0, 1, Picture::Colour, true}, nullptr},
        {"dcx_reversed.dcx", 2, 1, {17, 4, 24, CO_BGR, 1, Picture::Gray, true}, nullptr},
        {"pcx_1bit.pcx", 1, 1, {17, 4, 24, CO_BGR, 4, Picture::Gray, true}, nullptr},
    };
    const std::vector<CorpusPage> corpus = ReadCorpus();
    // Without the corpus the copies below would fail one after the other; the test ends here and
    // gives the reason instead.
    ASSERT_GE(corpus.size(), 60u) << "the corpus was not generated";
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name(c.file);
        const std::string file = SavedFolder() + "foreign_layout" + Num(i++) + name.substr(name.rfind('.'));
        ASSERT_TRUE(CopyFileA(CorpusFile(c.file).c_str(), file.c_str(), FALSE));
        TestBitmap page;
        ASSERT_EQ(MakePicture(page.get(), c.picture, 9), 1);
        const int32_t saved = SaveFile(file.c_str(), page.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr);
        EXPECT_EQ(saved, 1);
        // A refusal is recorded and the loop goes on with the next layout. An assertion would end
        // the test at this point and hide the results of the layouts after it.
        if (saved != 1) continue;
        const std::string expect = file + ".ref";
        if (c.compression) {
            WriteExpected(expect, PixelsOf(page.get(), Rows::Stored));
            Manifest(TiffLine(file, expect, c.compression, page->orientation, c.pagesBefore, c.pagesBefore + 1, 0));
        } else {
            // Pages of GIF, PCX and DCX files are expected as displayed, unlike the TIFF pages
            // above, which keep their orientation. The difference shows in the rows of orientation
            // 4, whose stored lines run from the bottom up.
            WriteExpected(expect, PixelsOf(page.get(), Rows::Displayed));
            Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=0;page=" +
                     Num(c.pagesBefore) + ";pages=" + Num(c.pagesBefore + 1) + (c.format == 2 ? ";crop=1" : ""));
        }
        FileInfoRecord info;
        LoadOptions options;
        InitLoadOptions(&options, 44);
        ASSERT_EQ(GetFileInformation(file.c_str(), &info, 1140, 1, &options), 1);
        EXPECT_EQ(info.pageCount, c.pagesBefore + 1);
        // Counts the earlier pages that were really compared. A name that matched nothing in the
        // corpus would leave the loop without a single check, and the comparison with pagesBefore
        // after the loop turns that into a failure.
        int checked = 0;
        for (const CorpusPage& p : corpus) {
            // Passes over the entries of other files and those marked keep, so the entries that
            // remain for a file have to be exactly as many as its earlier pages.
            if (p.file != c.file || p.keep) continue;
            SCOPED_TRACE("page " + Num(p.page));
            ++checked;
            Reference ref;
            ASSERT_TRUE(ReadReference(CorpusFile(p.ref), &ref));
            // The same options record serves the loads of a file one after the other, and just its
            // page number changes between them. The pages are read from the copy with the new page
            // in it, not from the corpus file.
            options.pageNumber = p.page;
            TestBitmap loaded;
            ASSERT_EQ(LoadBitmapFile(file.c_str(), loaded.get(), 164, 0, 4, &options, nullptr), 1);
            DisplayedPixels pixels(loaded.get());
            ASSERT_EQ(pixels.width(), int32_t(ref.width));
            ASSERT_EQ(pixels.height(), int32_t(ref.height));
            int bad = 0;
            // Counts the samples that miss their reference by more than the page's own tolerance,
            // so a page that does not load to exact values can still be held to a limit. Kind 1 is
            // gray with one channel to compare; the others have three.
            for (int32_t y = 0; y < pixels.height(); ++y)
                for (int32_t x = 0; x < pixels.width(); ++x)
                    for (int k = 0; k < (ref.kind == 1 ? 1 : 3); ++k)
                        if (uint32_t(abs(int32_t(pixels.At(y, x, k)) -
                                         int32_t(ref.channel(uint32_t(y), uint32_t(x), uint32_t(k))))) > p.tolerance)
                            ++bad;
            EXPECT_EQ(bad, 0);
        }
        EXPECT_EQ(checked, c.pagesBefore);
    }
}

// A page added to a DCX whose table holds only its pages moves the first
// page out of the table's way; a disk that fills up at any byte of the copy
// or of the page leaves the file exactly as it was.
TEST(SaveFile, AFailingPageAddedToAShortDcxTableLeavesTheFileAsItWas) {
    const std::string file = SavedFolder() + "short_table_failing.dcx";
    ASSERT_TRUE(CopyFileA(CorpusFile("dcx_fx_short_table_large.dcx").c_str(), file.c_str(), FALSE));
    // The bytes that each failed try has to leave behind. They are read once, before the first
    // try, so damage done by one try cannot become the measure for the next.
    const std::vector<uint8_t> before = ReadFileBytes(file);
    ASSERT_GT(before.size(), 4100u) << "the corpus was not generated";
    TestBitmap page;
    ASSERT_EQ(MakePicture(page.get(), {40, 12, 8, 0, 1, Picture::Colour, true}, 4), 1);
    int failures = 0;
    int32_t rc = 0;
    // The budgets run 0, 997, 1994 and so on, 81 of them below 80000, and the loop ends at the
    // first save that succeeds. More than 20 failures are asked for below, so the budgets up to 20
    // x 997 = 19940 have to be too small for the page and the moved copy.
    for (int64_t budget = 0; budget < 80000 && rc != 1; budget += 997) {
        {
            // The disk is full inside this block and nowhere else: the destructor puts the former
            // write routine back before the file is read and before the next try starts with a
            // budget of its own.
            FillingDisk disk(budget);
            rc = SaveFile(file.c_str(), page.get(), 1, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr);
        }
        if (rc == 1) break;
        ++failures;
        EXPECT_EQ(rc, -5) << budget;
        // Ends the test at the first difference, because the next try adds its page to this same
        // file. Its result means something just as long as the file is still the one read at the
        // start.
        ASSERT_EQ(ReadFileBytes(file), before) << "budget " << budget;
    }
    // The success has to come within the sweep. If it did not, the failures could have another
    // cause than the full disk, and the page count below would have nothing to count.
    EXPECT_EQ(rc, 1);
    EXPECT_GT(failures, 20);
    FileInfoRecord info{};
    ASSERT_EQ(GetFileInformation(file.c_str(), &info, sizeof info, 1, nullptr), 1);
    EXPECT_EQ(info.pageCount, 3);
}

// A page whose save fails at any byte leaves the file exactly as it was, its
// pages readable; the failure is the first one (the write's). The same for
// every file pages are added to: a TIFF page, a GIF frame, a PCX made a DCX,
// a DCX page.
TEST(SaveFile, AFailingAppendLeavesTheEarlierPagesAsTheyWere) {
    // Each row has the format and picture of the earlier pages, those of the page whose save
    // fails, and a number of failures the sweep has to exceed. The PCX row starts with one page
    // and the DCX row with two, so the last two rows cover both the making of a DCX and the adding
    // to one.
    const struct {
        const char* name;
        int32_t format, extraFormat;
        int pagesBefore;
        Picture page, extra;
        int minimumFailures;
        // clang-format off
    } cases[] = {
        {"append_failing.tif", 17, 3, 2, {80, 30, 24, CO_BGR, 1, Picture::Gray, true},
         {90, 31, 8, 0, 6, Picture::Colour, true}, 100},
        {"append_failing.gif", 2, 2, 1, {70, 30, 8, 0, 1, Picture::Colour, true},
         {90, 31, 8, 0, 1, Picture::Colour, true}, 20},
        {"append_failing.pcx", 1, 1, 1, {70, 30, 8, 0, 1, Picture::Colour, true},
         {90, 31, 8, 0, 1, Picture::Colour, true}, 20},
        {"append_failing.dcx", 1, 1, 2, {70, 30, 8, 0, 1, Picture::Colour, true},
         {90, 31, 8, 0, 1, Picture::Colour, true}, 20},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = SavedFolder() + c.name;
        DeleteFileA(file.c_str());
        // The earlier pages are themselves added one by one, the first onto no file at all. Each
        // has a seed of its own, so the pages differ and one put in the place of another would
        // change the bytes.
        for (int p = 0; p < c.pagesBefore; ++p) {
            TestBitmap page;
            ASSERT_EQ(MakePicture(page.get(), c.page, uint32_t(p)), 1);
            ASSERT_EQ(SaveFile(file.c_str(), page.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
        }
        const std::vector<uint8_t> before = ReadFileBytes(file);
        ASSERT_FALSE(before.empty());
        TestBitmap extra;
        ASSERT_EQ(MakePicture(extra.get(), c.extra, 99), 1);
        int failures = 0;
        int32_t rc = 0;
        // Steps of 37 bytes give up to 1082 budgets. More than 100 failures for the TIFF mean that
        // budgets up to 3700 were too small, more than 20 for the others that those up to 740
        // were, so the save is cut short at many places and not just at its first write.
        for (int64_t budget = 0; budget < 40000 && rc != 1; budget += 37) {
            {
                FillingDisk disk(budget);
                rc = SaveFile(file.c_str(), extra.get(), c.extraFormat, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr);
            }
            if (rc == 1) break;
            ++failures;
            // The status of the full disk has to come through unchanged. Taking the half-written
            // page away again is work that can meet errors of its own, and those must not replace
            // the -5.
            EXPECT_EQ(rc, -5) << budget;
            ASSERT_EQ(ReadFileBytes(file), before) << "budget " << budget;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_GT(failures, c.minimumFailures);
        FileInfoRecord info{};
        ASSERT_EQ(GetFileInformation(file.c_str(), &info, sizeof info, 1, nullptr), 1);
        EXPECT_EQ(info.pageCount, c.pagesBefore + 1) << "the budget that covered the page added it";
    }
}

// A page added to a file that is damaged, cut shorter than its header says
// or held open by another without sharing is refused, and the file keeps
// every byte.
TEST(SaveFile, APageAddedToADamagedOrLockedFileLeavesItAsItWas) {
    TestBitmap page;
    ASSERT_EQ(MakePicture(page.get(), {40, 12, 8, 0, 1, Picture::Colour, true}, 3), 1);
    // Saves the page as a new file and gives back its bytes, to be cut or altered in memory. It
    // uses EXPECT because an ASSERT returns without a value, which does not compile in a lambda
    // that has one to return.
    auto saved = [&](const char* name, int32_t format) {
        const std::string file = SavedFolder() + name;
        DeleteFileA(file.c_str());
        EXPECT_EQ(SaveFile(file.c_str(), page.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
        return ReadFileBytes(file);
    };
    const std::vector<uint8_t> tiff = saved("whole.tif", 3), gif = saved("whole.gif", 2);
    std::vector<uint8_t> dcx;
    {
        const std::string file = SavedFolder() + "whole.dcx";
        DeleteFileA(file.c_str());
        for (int p = 0; p < 2; ++p)
            ASSERT_EQ(SaveFile(file.c_str(), page.get(), 1, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
        dcx = ReadFileBytes(file);
    }
    ASSERT_GT(tiff.size(), 200u);
    uint32_t ifd;
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. They are copied as
    // they lie, which takes a little-endian file. The check that follows also makes sure that 40
    // bytes come after the offset, so the cut made 20 bytes into the directory removes something.
    memcpy(&ifd, tiff.data() + 4, 4);
    ASSERT_LT(ifd + 40, tiff.size());
    // A copy whose header points 100 bytes past the end of the file while the rest is whole. The
    // append would have to follow this offset to find the last directory, so it must be compared
    // with the file's size first.
    std::vector<uint8_t> farIfd = tiff;
    const uint32_t past = uint32_t(tiff.size()) + 100;
    memcpy(farIfd.data() + 4, &past, 4);
    // The cuts fall at chosen places. A TIFF directory begins with a 2-byte count and entries of
    // 12 bytes, so 20 bytes of it are the count, one entry and half of the next. The locked rows
    // use the whole files, which makes the lock the one reason left to refuse them.
    const struct {
        const char* name;
        int32_t format;
        std::vector<uint8_t> bytes;
        bool locked;
    } cases[] = {
        {"tiff, first directory past the end", 3, farIfd, false},
        {"tiff cut inside its directory", 17, std::vector<uint8_t>(tiff.begin(), tiff.begin() + ifd + 20), false},
        {"tiff header only", 3, std::vector<uint8_t>(tiff.begin(), tiff.begin() + 8), false},
        {"gif cut before its trailer", 2, std::vector<uint8_t>(gif.begin(), gif.end() - 5), false},
        {"dcx cut inside its table", 1, std::vector<uint8_t>(dcx.begin(), dcx.begin() + 600), false},
        {"locked tiff", 3, tiff, true},
        {"locked gif", 2, gif, true},
        {"locked dcx", 1, dcx, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = SavedFolder() + "damaged" + Num(i++);
        DeleteFileA(file.c_str());
        {
            FILE* f = fopen(file.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            fclose(f);
        }
        // Share mode 0 keeps other openings of the file out as long as this handle lives, as a
        // program would that is at work on it.
        HANDLE holder = c.locked ? CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                                 : INVALID_HANDLE_VALUE;
        if (c.locked) {
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        const int32_t rc = SaveFile(file.c_str(), page.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr);
        EXPECT_NE(rc, 1);
        // Closed before the bytes are read back, since the handle would keep the test's own
        // reading out as well.
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        // Damage has a fixed answer, -9. For a locked file it is enough that the save does not
        // claim to have succeeded.
        if (!c.locked) {
            EXPECT_EQ(rc, -9);
        }
        EXPECT_EQ(ReadFileBytes(file), c.bytes);
    }
}

// BMP, PNG, JPEG and the bare fax codings hold one page a file: a page added
// to a file that holds something (its own page, or bytes of another kind) is
// refused with -16 and the file keeps every byte, with no handle left on it;
// onto a missing or an empty file the page is written as without adding.
TEST(SaveFile, AFormatOfOnePageAFileRefusesToAddAPageAndKeepsTheFile) {
    // clang-format off
    const struct {
        int32_t format;
        Picture picture;
        Kind kind;
        const char* detail;  // image: the extension; fax: the coding
        int psnr;
    } cases[] = {
        {6, {41, 13, 24, CO_BGR, 1, Picture::Gray, true}, Kind::Image, ".bmp", 0},
        {14, {41, 13, 8, 0, 4, Picture::Colour, true}, Kind::Image, ".bmp", 0},
        {75, {41, 13, 24, CO_BGR, 1, Picture::Gray, true}, Kind::Image, ".png", 0},
        {10, {80, 60, 24, CO_BGR, 1, Picture::Gray, false}, Kind::Image, ".jpg", 35},
        {22, {80, 60, 24, CO_BGR, 1, Picture::Gray, false}, Kind::Image, ".jpg", 35},
        {24, {80, 60, 8, 0, 1, Picture::Gray, false}, Kind::Image, ".jpg", 35},
        {66, {203, 30, 1, 0, 1, Picture::WhiteBlack, true}, Kind::Fax, "g3", 0},
        {67, {203, 30, 1, 0, 4, Picture::BlackWhite, true}, Kind::Fax, "g3-2d", 0},
        {68, {203, 30, 1, 0, 1, Picture::WhiteBlack, true}, Kind::Fax, "g4", 0},
    };
    // clang-format on
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Two pictures of one shape, made from different seeds. Were a refused page written over
        // the first one after all, the change in the bytes would give it away.
        TestBitmap first, second;
        ASSERT_EQ(MakePicture(first.get(), c.picture, uint32_t(20 + i)), 1);
        ASSERT_EQ(MakePicture(second.get(), c.picture, uint32_t(40 + i)), 1);
        const std::string ext = c.kind == Kind::Fax ? ".fax" : c.detail;
        const std::string base = SavedFolder() + "onepage" + Num(i++);
        // Writes the reference and the manifest line for one file of the case. It expects
        // displayed rows throughout, so the bottom-up pictures of formats 14 and 67 have to come
        // out the right way up.
        auto listed = [&](const std::string& file, BitmapRecord* page) {
            const Expected e = PixelsOf(page, Rows::Displayed);
            WriteExpected(file + ".ref", e);
            if (c.kind == Kind::Fax)
                Manifest("type=fax;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;coding=" + c.detail +
                         ";width=" + Num(e.width) + ";height=" + Num(e.height));
            else
                Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=" + Num(c.psnr));
        };
        // One file holds a page of the same format, the other a few bytes of text. Both must be
        // refused alike, so the refusal has to follow from the file not being empty and not from
        // what is in it.
        const std::string own = base + "_own" + ext, other = base + "_other" + ext;
        DeleteFileA(own.c_str());
        ASSERT_EQ(SaveFile(own.c_str(), first.get(), c.format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
        WriteBytes(other, {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
        for (const std::string& held : {own, other}) {
            const std::vector<uint8_t> before = ReadFileBytes(held);
            ASSERT_FALSE(before.empty());
            EXPECT_EQ(SaveFile(held.c_str(), second.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), -16)
                << Leaf(held);
            EXPECT_TRUE(ReadFileBytes(held) == before) << Leaf(held) << " changed";
            // An opening with share mode 0 fails while another handle with access to the file is
            // open, so it finds a handle the refused save left behind. The test closes its own at
            // once, for the next file's turn.
            HANDLE alone =
                CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(alone, INVALID_HANDLE_VALUE) << Leaf(held) << " is still held open";
            if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
        }
        // Listed after the refusals, with the first picture as the reference, so the reading tools
        // also find that the second one did not get into the file.
        listed(own, first.get());
        for (bool empty : {false, true}) {
            const std::string file = base + (empty ? "_empty" : "_missing") + ext;
            DeleteFileA(file.c_str());
            // The file exists with no bytes in it. It has to be treated like the missing one, as
            // it holds nothing that a new page could destroy.
            if (empty) WriteBytes(file, {});
            ASSERT_EQ(SaveFile(file.c_str(), second.get(), c.format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
            listed(file, second.get());
        }
    }
}

// A new file whose save fails holds nothing; a conversion that fails leaves
// no file at all.
TEST(SaveFile, AFailingSaveLeavesNoFileThatClaimsToBeTheImage) {
    // Noisy 24-bit pixels compress badly, which keeps the saved files long, and orientation 6 has
    // to be turned for the formats that do not keep it. Both halves of the loop use the same
    // picture.
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {300, 200, 24, CO_BGR, 6, Picture::Gray, true}), 1);
    for (int32_t format : {17, 75, 6, 10, 1, 2, 29, 66, 3, 131, 14}) {
        SCOPED_TRACE(format);
        const std::string file = SavedFolder() + "failing" + Num(format);
        DeleteFileA(file.c_str());
        int32_t rc;
        {
            // 1500 bytes have to be too few for the picture in each of these formats, so that the
            // save runs out partway; the -5 below confirms it.
            FillingDisk disk(1500);
            rc = SaveFile(file.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(rc, -5);
        // A file of no bytes is allowed here. What must not be left is a beginning that a reader
        // could take for the image.
        EXPECT_TRUE(ReadFileBytes(file).empty());
        // Removes what the first half may have left behind, so the last check of the loop can tell
        // whether the second save created a file.
        DeleteFileA(file.c_str());
        // Orientation 6 makes a turned copy first: without memory, nothing is opened.
        KernelSeamFailAll(SEAM_GLOBAL, true);
        KernelSeamFailAll(SEAM_HEAP, true);
        // Asks for 8 bits of the 24-bit picture, so there is a conversion to make also where the
        // format keeps orientation 6 and needs no turn. The answer has to be -1, the status for
        // memory, with no file created before the conversion failed.
        rc = SaveFile(file.c_str(), source.get(), format == 17 ? 86 : format, 8, 0, 0, nullptr, nullptr, nullptr);
        // Ends the failing before anything is checked, so the checks and the next format have
        // memory again.
        KernelSeamReset();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// Rows come through the kernel's line access: a page kept as run-length
// lines, compressed strips, memory tiles or a temporary file saves to the
// bytes its plain twin saves to.
TEST(SaveFile, EveryStorageKindSavesTheSameFile) {
    // The last three columns choose the storage of the second bitmap. A memory type builds an
    // empty bitmap and fills it row by row; with 0 there, CopyWithStorageKind makes the copy,
    // either as run-length lines or as compressed strips.
    const struct {
        const char* name;
        int32_t format;
        Picture picture;
        int32_t runLength, strips;
        uint32_t memoryType;
    } cases[] = {
        {"run-length lines, G4", 29, {1728, 300, 1, 0, 1, Picture::WhiteBlack, true}, 1, 0, 0},
        {"run-length lines, turned PNG", 75, {500, 90, 1, 0, 6, Picture::BlackWhite, true}, 1, 0, 0},
        {"compressed strips, LZW", 17, {640, 200, 24, CO_BGR, 4, Picture::Gray, false}, 0, 1, 0},
        {"compressed 1-bit strips, G3", 27, {1728, 100, 1, 0, 1, Picture::WhiteBlack, true}, 0, 1, 0},
        {"a temporary file, JPEG at 8 bits", 10, {300, 200, 24, CO_BGR, 1, Picture::Gray, false}, 0, 0, BMT_DISK},
        {"memory tiles, BMP", 6, {300, 200, 8, 0, 1, Picture::Colour, true}, 0, 0, BMT_TILES},
    };
    // What stays after a first save (the thread's file block, the modules) is not counted.
    {
        TestBitmap warm;
        ASSERT_EQ(MakePicture(warm.get(), {8, 8, 1, 0, 1, Picture::WhiteBlack, true}), 1);
        const std::string file = SavedFolder() + "kind_warm";
        ASSERT_EQ(SaveFile(file.c_str(), warm.get(), 29, 0, 0, 0, nullptr, nullptr, nullptr), 1);
        DeleteFileA(file.c_str());
    }
    // Taken after the warming save and outside the loop. When it is compared at the end, the
    // bitmaps of each case have gone out of scope, so whatever is still counted was left by the
    // saves or the copies.
    const LiveCounts live = LiveCounts::Now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBitmap plain;
        ASSERT_EQ(MakePicture(plain.get(), c.picture, 3), 1);
        TestBitmap other;
        if (c.memoryType) {
            // Tiles: small ones, as the budget makes them.
            int32_t reserve, ceiling, tile, tiles, view;
            // The thresholds are read, changed for the one CreateBitmap call and put back before
            // its result is asserted, so a failure at this point does not leave small tiles to the
            // tests that follow.
            GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
            if (c.memoryType == BMT_TILES) SetMemoryThresholds(0, 0, 4000, -100, 1, 31);
            // For tiles the type asked for is the conventional one, and the lowered thresholds
            // turn it into tiles. The flag checked below confirms that the bitmap got the storage
            // the case is about; a plain one would pass the rest and test nothing.
            const int32_t rc = CreateBitmap(other.get(), BITMAP_RECORD_SIZE,
                                            c.memoryType == BMT_TILES ? BMT_CONVENTIONAL : c.memoryType,
                                            c.picture.width, c.picture.height, c.picture.bits, plain->colorOrder,
                                            plain->palette, plain->orientation, nullptr, 0);
            SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
            ASSERT_EQ(rc, 1);
            EXPECT_TRUE(other->flags & (c.memoryType == BMT_TILES ? BF_TILES : BF_DISK)) << other->flags;
            other->xResolution = plain->xResolution, other->yResolution = plain->yResolution;
            std::vector<uint8_t> line(plain->bytesPerLine);
            // Both bitmaps have the same width and depth, so a row of the plain one can be put
            // into the other as it is, padding included. Each put is checked, since a row lost
            // here would look like a fault of the save.
            for (int32_t y = 0; y < plain->height; ++y) {
                GetBitmapRow(plain.get(), line.data(), y, plain->bytesPerLine);
                ASSERT_EQ(PutBitmapRow(other.get(), line.data(), y, plain->bytesPerLine), int32_t(plain->bytesPerLine));
            }
        } else {
            ASSERT_EQ(CopyWithStorageKind(other.get(), plain.get(), BITMAP_RECORD_SIZE, c.runLength, c.strips), 1);
            // The copy shares the plain bitmap's palette: it gets its own, so that
            // each owner frees only its own.
            ASSERT_EQ(CopyBitmapPalette(other.get(), plain.get()), 1);
            ASSERT_TRUE(!plain->palette || other->palette != plain->palette);
            EXPECT_TRUE(other->flags & (c.runLength ? BF_RUNLENGTH : BF_STRIPS));
        }
        // Format 10 is saved at 8 bits, as the case's name says, so a conversion to gray reads the
        // temporary file before the writer does. The others pass 0 and get their default depth.
        const int32_t bits = c.format == 10 ? 8 : 0;
        const std::string a = SavedFolder() + "kind_plain", b = SavedFolder() + "kind_other";
        ASSERT_EQ(SaveFile(a.c_str(), plain.get(), c.format, bits, 0, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(SaveFile(b.c_str(), other.get(), c.format, bits, 0, 0, nullptr, nullptr, nullptr), 1);
        const std::vector<uint8_t> bytes = ReadFileBytes(a);
        EXPECT_FALSE(bytes.empty());
        // The files are compared byte for byte and not pixel by pixel, so the storage may not show
        // even in the layout of the compressed data.
        EXPECT_EQ(ReadFileBytes(b), bytes);
        DeleteFileA(a.c_str());
        DeleteFileA(b.c_str());
    }
    EXPECT_EQ(LiveCounts::Now(), live) << "every block freed once";
}

// A row callback's bitmap only describes the lines: a record without their
// line size saves what one made by InitBitmapHandle saves, also where the
// lines are longer than the delivered ones, dithered or converted.
int32_t VORN_API LinesOf(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    // The user pointer is the bitmap that holds the pixels; the record passed first goes unused. A
    // full row answers 1, anything less the failure -7. It delivers a whole stored row, padding
    // included, so the line buffer must have room for the real bitmap's bytesPerLine.
    auto* real = static_cast<BitmapRecord*>(user);
    return GetBitmapRow(real, line, y, real->bytesPerLine) == int32_t(real->bytesPerLine) ? 1 : -7;
}

TEST(SaveFile, ARowCallbacksBitmapNeedsNoLineSize) {
    // In each case the lines delivered have another depth than those written: 24 bits reduced to a
    // GIF's indices, 8 to 1, colour to gray, and 48 to the default of a BMP. The save needs
    // buffers for both sizes, and the record's line size is not there to tell it the first.
    const struct {
        const char* name;
        int32_t format, bits;
        uint32_t flags;
        Picture picture;
    } cases[] = {
        {"GIF of 24 bits, dithered", 2, 0, 0, {301, 9, 24, CO_BGR, 1, Picture::Gray, true}},
        {"PCX of 1 bit from 8", 1, 1, 0, {301, 9, 8, 0, 1, Picture::Colour, true}},
        {"PNG gray from 24 bits", 75, 8, SFF_GRAY, {301, 9, 24, CO_BGR, 1, Picture::Gray, true}},
        {"BMP of 48 bits", 6, 0, 0, {301, 9, 48, CO_RGB, 1, Picture::Gray, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBitmap real;
        ASSERT_EQ(MakePicture(real.get(), c.picture, 9), 1);
        BitmapRecord made;
        ASSERT_EQ(InitBitmapHandle(&made, BITMAP_RECORD_SIZE, real->width, real->height, real->bitsPerPixel), 1);
        // The record is filled in by hand with the colour order, an upright orientation and a
        // palette borrowed from the real bitmap. It has no storage, so the lines can come from the
        // callback alone.
        made.colorOrder = real->colorOrder, made.orientation = 1;
        made.palette = real->palette, made.colors = real->colors;
        BitmapRecord bare = made;
        // The two records differ in these two fields and in nothing else, so a difference between
        // the files can come just from the line size.
        bare.bytesPerLine = bare.dataSize = 0;
        const std::string a = SavedFolder() + "described_made", b = SavedFolder() + "described_bare";
        ASSERT_EQ(SaveFile(a.c_str(), &made, c.format, c.bits, 0, c.flags, &LinesOf, real.get(), nullptr), 1);
        ASSERT_EQ(SaveFile(b.c_str(), &bare, c.format, c.bits, 0, c.flags, &LinesOf, real.get(), nullptr), 1);
        // The palette belongs to the real bitmap; the two records let go of it before it ends.
        made.palette = bare.palette = nullptr;
        const std::vector<uint8_t> bytes = ReadFileBytes(a);
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(ReadFileBytes(b) == bytes) << "the files differ";
        DeleteFileA(a.c_str());
        DeleteFileA(b.c_str());
    }
}

// The same picture saved over different garbage (line padding, unused bits,
// the heap) gives the same bytes, through every kind of copy the save makes.
TEST(SaveFile, NoByteOfUninitialisedMemoryReachesAFile) {
    const struct {
        int32_t format, bits;
        Picture picture;
    } cases[] = {
        {3, 0, {77, 21, 1, 0, 4, Picture::WhiteBlack, true}},   {17, 0, {131, 40, 24, CO_BGR, 6, Picture::Gray, true}},
        {29, 0, {301, 40, 8, 0, 1, Picture::Gray, false}},      {3, 4, {33, 9, 24, CO_BGR, 1, Picture::Gray, true}},
        {75, 0, {61, 20, 24, CO_BGR, 7, Picture::Gray, true}},  {6, 0, {61, 20, 1, 0, 2, Picture::Colour, true}},
        {10, 8, {77, 40, 24, CO_BGR, 1, Picture::Gray, false}}, {68, 0, {203, 30, 4, 0, 1, Picture::Gray, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<uint8_t> first;
        // Both rounds draw the same picture from the same seed and differ in bytes that are no
        // pixels. A difference between the two files is therefore memory that found its way into
        // one of them.
        for (int round = 0; round < 2; ++round) {
            TestBitmap source;
            ASSERT_EQ(MakePicture(source.get(), c.picture, 5), 1);
            // Other garbage in every line's padding and unused bits.
            std::vector<uint8_t> line(source->bytesPerLine);
            const uint64_t used = uint64_t(source->width) * source->bitsPerPixel;
            for (int32_t y = 0; y < source->height; ++y) {
                GetBitmapRow(source.get(), line.data(), y, source->bytesPerLine);
                // Changes the unused low bits of a row's last byte. 77 pixels of 1 bit use 5 bits
                // of byte 9, so the mask is 0x07: round 0 leaves the bits MakePicture put there
                // and round 1 turns them over. The padding bytes from byte 10 on become 0 or 0xFF.
                // The pixels keep their bits.
                if (used % 8) line[used / 8] ^= uint8_t((round ? 0xFF : 0x00) & (0xFFu >> (used % 8)));
                for (uint32_t i = uint32_t((used + 7) / 8); i < source->bytesPerLine; ++i) line[i] = round ? 0xFF : 0;
                PutBitmapRow(source.get(), line.data(), y, source->bytesPerLine);
            }
            std::vector<void*> dirt;
            for (int k = 0; k < 200; ++k) {
                // Blocks of 64 to about 60000 bytes are filled with the round's pattern and freed
                // together, so memory the save takes from this heap may still hold it. For k = 61
                // the size is 64 + 60817 % 60000 = 881.
                const size_t n = 64 + size_t(k) * 997 % 60000;
                void* p = malloc(n);
                if (p) memset(p, round ? 0xA5 : 0x5A, n), dirt.push_back(p);
            }
            for (void* p : dirt) free(p);
            const std::string file = SavedFolder() + "garbage" + Num(round);
            ASSERT_EQ(SaveFile(file.c_str(), source.get(), c.format, c.bits, 0, 0, nullptr, nullptr, nullptr), 1);
            if (round == 0)
                first = ReadFileBytes(file);
            else
                EXPECT_EQ(ReadFileBytes(file), first);
            DeleteFileA(file.c_str());
        }
    }
}

}  // namespace

// A BMP of 40 million 8-bit pixels a line (an 80 MB file, well within the
// format) is written whole: its header and every row, bottom first, as the
// page's indices.
TEST(SaveFile, ABmpOfVeryLongLinesIsWrittenWhole) {
    // The width is a multiple of 4, so a row of one byte a pixel needs no padding and the file is
    // the headers plus exactly 40000000 x 2 bytes.
    const int32_t width = 40000000, height = 2;
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {width, height, 8, 0, 1, Picture::Colour, false}), 1);
    const std::string file = SavedFolder() + "long_lines.bmp";
    DeleteFileA(file.c_str());
    ASSERT_EQ(SaveFile(file.c_str(), source.get(), 6, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    const std::vector<uint8_t> bytes = ReadFileBytes(file);
    // Deleted as soon as it is read, before an assertion can end the test and leave 80 MB on the
    // disk.
    DeleteFileA(file.c_str());
    // The file header, the information header and 256 palette entries of 4 bytes come to 1078
    // bytes before the first row.
    const size_t offset = 14 + 40 + 256 * 4;
    ASSERT_EQ(bytes.size(), offset + size_t(width) * height);
    auto le32 = [&](size_t at) {
        // Reads a little-endian number at a byte position. The checks below use it for the
        // header's file size (2), the start of the pixels (10), the width (18) and the height
        // (22).
        return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    EXPECT_EQ(le32(2), bytes.size());
    EXPECT_EQ(le32(10), offset);
    EXPECT_EQ(le32(18), uint32_t(width));
    EXPECT_EQ(le32(22), uint32_t(height));
    std::vector<uint8_t> line(source->bytesPerLine);
    for (int32_t y = 0; y < height; ++y) {
        // The file's row y is the bitmap's row height - 1 - y: the first row in the file is
        // compared with row 1 of the bitmap and the second with row 0.
        ASSERT_EQ(GetBitmapRow(source.get(), line.data(), height - 1 - y, source->bytesPerLine),
                  int32_t(source->bytesPerLine));
        EXPECT_EQ(memcmp(bytes.data() + offset + size_t(y) * width, line.data(), size_t(width)), 0) << y;
    }
}

namespace {

// A row callback that gives the real bitmap's lines until line `stopAt`,
// where it answers `answer`; the lines asked after that are counted.
struct Stopping {
    BitmapRecord* real;
    // The count takes in each line asked for, those after the stop as well. The flag below is set
    // at the refusal and stays set, so the test can tell a stop that happened from a line that was
    // not reached.
    int32_t stopAt, answer, calls;
    bool stopped;
};
int32_t VORN_API StopsAt(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    auto* s = static_cast<Stopping*>(user);
    ++s->calls;
    // Once it has refused, the callback answers 1 and leaves the line unfilled. A save that went
    // on in spite of the refusal would thus run to its end, and the count of calls would show it.
    if (s->stopped) return 1;
    if (y == s->stopAt) {
        s->stopped = true;
        return s->answer;
    }
    return GetBitmapRow(s->real, line, y, s->real->bytesPerLine) == int32_t(s->real->bytesPerLine) ? 1 : -7;
}

}  // namespace

TEST(SaveFile, ARowCallbackThatStopsPartwayLeavesNoPageBehind) {
    const struct {
        const char* file;
        int32_t format, bits;
    } formats[] = {{"cb.tif", 3, 0},      {"cb_lzw.tif", 17, 0}, {"cb_g4.tif", 29, 1},
                   {"cb_jpg.tif", 85, 0}, {"cb.gif", 2, 0},      {"cb.pcx", 1, 0},
                   {"cb.bmp", 6, 0},      {"cb.png", 75, 0},     {"cb.jpg", 10, 0}};
    // Anything but 1 is a refusal: two error codes, the 0 that names no error, and a positive
    // number that a test for negative values would let through.
    const int32_t answers[] = {-7, 0, 2, -1};
    for (const auto& f : formats) {
        for (int32_t answer : answers) {
            for (bool append : {false, true}) {
                SCOPED_TRACE(std::string(f.file) + " answer " + Num(answer) + (append ? " append" : ""));
                TestBitmap real;
                ASSERT_EQ(MakePicture(real.get(), {90, 70, 24, CO_BGR, 1, Picture::Gray, true}, 3), 1);
                const std::string file = SavedFolder() + f.file;
                DeleteFileA(file.c_str());
                std::vector<uint8_t> before;
                if (append) {
                    // The earlier page comes from a save without the callback, so the file is
                    // whole and its bytes are known before the interrupted page is added.
                    ASSERT_EQ(SaveFile(file.c_str(), real.get(), f.format, f.bits, 0, 0, nullptr, nullptr, nullptr), 1);
                    before = ReadFileBytes(file);
                }
                Stopping s{real.get(), 40, answer, 0, false};
                const int32_t rc = SaveFile(file.c_str(), real.get(), f.format, f.bits, 0,
                                            append ? uint32_t(SFF_APPEND) : 0u, &StopsAt, &s, nullptr);
                const std::vector<uint8_t> after = ReadFileBytes(file);
                // BMP, PNG and JPEG add no page: refused before a line is asked.
                if (append && (f.format == 6 || f.format == 75 || f.format == 10)) {
                    EXPECT_EQ(rc, -16);
                    EXPECT_EQ(s.calls, 0);
                    EXPECT_TRUE(after == before) << "the file changed";
                    DeleteFileA(file.c_str());
                    // The case ends here for these three, because the checks below expect that the
                    // callback was reached.
                    continue;
                }
                EXPECT_NE(rc, 1);
                // A nonzero answer comes back as the save's own status, the 2 included, so the
                // caller can recognise its own reason. For 0 it is enough that the save does not
                // answer 1.
                if (answer != 0) {
                    EXPECT_EQ(rc, answer);
                }
                EXPECT_TRUE(s.stopped);
                EXPECT_LE(s.calls, 41) << "lines asked after the refusal";
                if (append) {
                    EXPECT_TRUE(after == before) << "the file changed";
                } else {
                    EXPECT_TRUE(after.empty()) << after.size() << " bytes left";
                }
                DeleteFileA(file.c_str());
            }
        }
    }
}

namespace {

// A row callback that, while the save waits on it, saves other images on the
// same thread: into memory (which exchanges the thread's file routines for
// the call) and to another file, through the same format.
struct Busy {
    // The same bitmap gives the outer save its lines and is the source of the inner saves. Those
    // get no callback, so they cannot nest any further. The nested field counts the inner saves
    // that succeeded.
    BitmapRecord* real;
    int32_t format, bits;
    std::string other;
    int32_t nested = 0;
};
int32_t VORN_API BusyLines(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    auto* b = static_cast<Busy*>(user);
    // Of the page's 70 lines, 3, 19, 35, 51 and 67 qualify, so the inner saves fall near the
    // start, in the middle and near the end of the outer one, two at each of these lines.
    if (y % 16 == 3) {
        HGLOBAL block = nullptr;
        uint32_t bytes = 0;
        if (SaveBitmapToMemory(&block, b->real, b->format, b->bits, 0, &bytes, nullptr) == 1) ++b->nested;
        // The block is the caller's to free. It is freed by whether there is one and not by the
        // status, so a save that fails after making it leaves nothing here.
        if (block) GlobalFree(block);
        if (SaveFile(b->other.c_str(), b->real, b->format, b->bits, 0, 0, nullptr, nullptr, nullptr) == 1) ++b->nested;
    }
    return GetBitmapRow(b->real, line, y, b->real->bytesPerLine) == int32_t(b->real->bytesPerLine) ? 1 : -7;
}

}  // namespace

TEST(SaveFile, ARowCallbackThatSavesOtherImagesMeanwhileChangesNothing) {
    const struct {
        int32_t format, bits;
        // Formats 6, 75 and 10 appear without the append alone, since they refuse to add a page to
        // a file that holds one.
        bool append;
    } cases[] = {{3, 0, false}, {17, 0, true}, {29, 1, true}, {85, 0, false}, {2, 0, true},  {2, 0, false},
                 {1, 0, true},  {1, 0, false}, {6, 0, false}, {75, 0, false}, {10, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Num(c.format) + (c.append ? " append" : ""));
        TestBitmap real;
        ASSERT_EQ(MakePicture(real.get(), {90, 70, 24, CO_BGR, 1, Picture::Gray, true}, 3), 1);
        const std::string plain = SavedFolder() + "busy_plain", file = SavedFolder() + "busy_file";
        DeleteFileA(plain.c_str());
        DeleteFileA(file.c_str());
        const uint32_t flags = c.append ? uint32_t(SFF_APPEND) : 0u;
        for (const std::string& f : {plain, file}) {
            // Before an added page both files get the same first page, so the two appends start
            // from equal bytes.
            if (c.append) {
                ASSERT_EQ(SaveFile(f.c_str(), real.get(), c.format, c.bits, 0, 0, nullptr, nullptr, nullptr), 1);
            }
        }
        // The file to compare with is also saved through a callback, one that does nothing but
        // deliver lines. What the two saves do not share is then the inner saves alone.
        ASSERT_EQ(SaveFile(plain.c_str(), real.get(), c.format, c.bits, 0, flags, &LinesOf, real.get(), nullptr), 1);
        Busy busy{real.get(), c.format, c.bits, SavedFolder() + "busy_other"};
        ASSERT_EQ(SaveFile(file.c_str(), real.get(), c.format, c.bits, 0, flags, &BusyLines, &busy, nullptr), 1);
        // Makes sure that inner saves ran and succeeded; without them the equal files would say
        // nothing about the exchange of file routines.
        EXPECT_GE(busy.nested, 2);
        EXPECT_TRUE(ReadFileBytes(file) == ReadFileBytes(plain)) << "the files differ";
        DeleteFileA(plain.c_str());
        DeleteFileA(file.c_str());
        DeleteFileA(busy.other.c_str());
    }
}

namespace {

// A row callback that, at line 5, saves the bitmap it gives the lines of:
// a save whose module dithers that same record while the outer one does.
struct Nested {
    BitmapRecord* real;
    int32_t format;
    std::string other;
    int32_t inner = 0;
};
int32_t VORN_API NestedLines(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    auto* n = static_cast<Nested*>(user);
    // The inner save reads the same record without a callback, while the outer one waits between
    // two lines of its own dithering. Its status is kept for the test and does not decide the
    // outer save, which gets its line either way.
    if (y == 5) n->inner = SaveFile(n->other.c_str(), n->real, n->format, 0, 0, 0, nullptr, nullptr, nullptr);
    return GetBitmapRow(n->real, line, y, n->real->bytesPerLine) == int32_t(n->real->bytesPerLine) ? 1 : -7;
}

}  // namespace

// A module that dithers the caller's own bitmap (modified Huffman of an
// 8-bit page, or a row callback's page reduced to a GIF's indices) hangs its
// dither state on that record only for the save: a state the record held
// before is its own again afterwards, also when a save nested in the row
// callback dithers the same record meanwhile.
TEST(SaveFile, ADitherStateTheBitmapHeldIsItsOwnAgainAfterTheSave) {
    const struct {
        int32_t format;
        Picture picture;
    } cases[] = {
        {162, {99, 33, 8, 0, 1, Picture::Gray, false}},
        {2, {61, 30, 24, CO_BGR, 1, Picture::Gray, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TestBitmap real;
        ASSERT_EQ(MakePicture(real.get(), c.picture, 4), 1);
        const std::string plain = SavedFolder() + "held_plain", file = SavedFolder() + "held_file",
                          other = SavedFolder() + "held_other";
        // The file to compare with is made before the bitmap holds any dither state, so it shows
        // what the save writes when there is nothing to put aside and give back.
        ASSERT_EQ(SaveFile(plain.c_str(), real.get(), c.format, 0, 0, 0, &LinesOf, real.get(), nullptr), 1);

        // The caller's own state, on its fixed 16-colour palette.
        ASSERT_EQ(BeginRowDithering(real.get(), GetFixedPalette(4), 16), 1);
        DitherState* own = real->ditherState;
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(SaveFile(file.c_str(), real.get(), c.format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
        // The pointer itself has to be back, not just a state like it, since the bitmap's owner
        // goes on using it and frees it in the end.
        EXPECT_EQ(real->ditherState, own) << "the state the bitmap held";

        Nested nested{real.get(), c.format, other};
        ASSERT_EQ(SaveFile(file.c_str(), real.get(), c.format, 0, 0, 0, &NestedLines, &nested, nullptr), 1);
        EXPECT_EQ(nested.inner, 1);
        EXPECT_EQ(real->ditherState, own);
        EXPECT_TRUE(ReadFileBytes(file) == ReadFileBytes(plain)) << "the outer save's file";
        std::vector<uint8_t> line(real->bytesPerLine), out(real->bytesPerLine);
        GetBitmapRow(real.get(), line.data(), 0, real->bytesPerLine);
        // An equal pointer says nothing about the state behind it, so the state dithers one more
        // row before it is freed.
        EXPECT_EQ(DitherRow(real.get(), line.data(), out.data()), 1) << "the caller's state still dithers";
        FreeDitherState(real.get());
        for (const std::string& f : {plain, file, other}) DeleteFileA(f.c_str());
    }
}

// Resolutions beyond what a format's field holds are written as the largest
// it holds, never wrapped to a small or negative value.
TEST(SaveFile, HugeResolutionsAreWrittenAsTheLargestTheFieldHolds) {
    // The fields hold pixels per metre: dots per inch / 0.0254, rounded to the nearest. 300 gives
    // 11811.02, written as 11811, and 72 gives 2834.6, written as 2835. 54545454 gives 2147458819,
    // still below 0x7FFFFFFF = 2147483647; 54600000 would give about 2149606299 and is held at the
    // limit.
    const struct {
        int32_t x, y;
        uint32_t xField, yField;  // pixels per metre as written
    } cases[] = {
        {500000000, 300, 0x7FFFFFFF, 11811},
        {0x7FFFFFFF, 54545454, 0x7FFFFFFF, 2147458819},
        {54600000, 72, 0x7FFFFFFF, 2835},
    };
    for (const auto& c : cases) {
        for (int32_t format : {6, 75}) {
            SCOPED_TRACE(Num(c.x) + " x " + Num(c.y) + " format " + Num(format));
            TestBitmap source;
            ASSERT_EQ(MakePicture(source.get(), {9, 5, 24, CO_BGR, 1, Picture::Gray, true}, 3), 1);
            source->xResolution = c.x, source->yResolution = c.y;
            const std::string file = SavedFolder() + "huge_dpi";
            ASSERT_EQ(SaveFile(file.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
            const std::vector<uint8_t> b = ReadFileBytes(file);
            DeleteFileA(file.c_str());
            uint32_t x = 0, y = 0;
            if (format == 6) {
                ASSERT_GE(b.size(), 46u);
                // A BMP has its horizontal and vertical resolution at bytes 38 and 42, low byte
                // first, which is why the file must have at least 46 bytes.
                x = uint32_t(b[38] | b[39] << 8 | b[40] << 16 | b[41] << 24);
                y = uint32_t(b[42] | b[43] << 8 | b[44] << 16 | b[45] << 24);
            } else {
                const std::string s(b.begin(), b.end());
                const size_t at = s.find("pHYs");
                ASSERT_NE(at, std::string::npos);
                // After the four letters of the pHYs name come the two resolutions as 4-byte
                // numbers, high byte first. Name and numbers take 12 bytes from the place found,
                // and they have to be there before they are read.
                ASSERT_GE(b.size(), at + 12);
                x = uint32_t(b[at + 4] << 24 | b[at + 5] << 16 | b[at + 6] << 8 | b[at + 7]);
                y = uint32_t(b[at + 8] << 24 | b[at + 9] << 16 | b[at + 10] << 8 | b[at + 11]);
            }
            EXPECT_EQ(x, c.xField);
            EXPECT_EQ(y, c.yField);
        }
    }
}

// Options flag 0x08000000: a save that reduces colours dithers with the
// bitmap's own DitheringMethod; without it with Floyd-Steinberg, whatever
// the bitmap's. Each file is read back against the depth change of that
// method, and the methods' results differ from each other.
TEST(SaveFile, TheOwnDitherOptionTakesTheBitmapsMethod) {
    // Each row pairs a depth of 8 bits or fewer, where colours have to be reduced, with a method
    // other than Floyd-Steinberg. With and without the option the expected files then differ.
    const struct {
        int32_t format, bits;
        uint32_t method;
        const char* compression;
    } cases[] = {
        {3, 4, DM_BAYER, "None"},
        {17, 1, DM_STUCKI, "LZW"},
        {3, 8, DM_NEAREST, "None"},
        {131, 2, DM_CLUSTER, "PackBits"},
    };
    int i = 0;
    for (const auto& c : cases) {
        for (bool own : {false, true}) {
            SCOPED_TRACE(Num(c.format) + (own ? " own method" : " Floyd-Steinberg"));
            TestBitmap source;
            // The number goes up in the inner loop, so the two runs of a row have different noise
            // as well as files of their own.
            ASSERT_EQ(MakePicture(source.get(), {67, 23, 24, CO_BGR, 1, Picture::Gray, false}, uint32_t(80 + i)), 1);
            source->ditheringMethod = c.method;
            SaveOptions options;
            ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
            if (own) options.flags |= SOF_OWN_DITHER;
            const std::string file = SavedFolder() + "own_dither" + Num(i++) + ".tif";
            DeleteFileA(file.c_str());
            ASSERT_EQ(SaveFile(file.c_str(), source.get(), c.format, c.bits, 0, 0, nullptr, nullptr, &options), 1);
            // A save that dithers with another method has to do so without leaving that method on
            // the caller's bitmap.
            EXPECT_EQ(source->ditheringMethod, c.method);
            TestBitmap want, other;
            // One method is the one the save must use, the other the one it must not. They change
            // places with the option, so both bitmaps below are made from the same two methods in
            // either run.
            const uint32_t method = own ? c.method : uint32_t(DM_FLOYD_STEINBERG);
            const uint32_t otherMethod = own ? uint32_t(DM_FLOYD_STEINBERG) : c.method;
            ASSERT_EQ(ChangeBitmapDepth(source.get(), want.get(), BITMAP_RECORD_SIZE, c.bits,
                                        DEPTH_DITHER(method) | PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr),
                      1);
            ASSERT_EQ(ChangeBitmapDepth(source.get(), other.get(), BITMAP_RECORD_SIZE, c.bits,
                                        DEPTH_DITHER(otherMethod) | PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr),
                      1);
            // If both methods gave the same pixels for this picture, the file would match
            // whichever the save had used, and the option would go untested.
            EXPECT_FALSE(model::Read(want.get()) == model::Read(other.get())) << "the methods must tell apart";
            const std::string expect = file + ".ref";
            WriteExpected(expect, PixelsOf(want.get(), Rows::Stored));
            Manifest(TiffLine(file, expect, c.compression, 1, 0, 1, 0));
        }
    }
}

// Every allocation of a save that converts first (a turn, a depth change, a
// gray conversion, a stamp, a fax page, storage other than plain memory)
// failing in turn: the save answers the failure or writes the file a save
// with memory writes, the caller's bitmap keeps every pixel and its lock,
// nothing stays allocated, and a failed save leaves no file that claims to
// hold the image.
TEST(SaveFile, EachAllocationFailingInTurnLeavesNothingBehind) {
    // The stamp field turns on the stamp of the options. The last two columns choose the source's
    // storage through CopyWithStorageKind; with 0 in both, the plain bitmap itself is saved.
    const struct {
        const char* name;
        int32_t format, bits;
        uint32_t flags;
        Picture picture;
        bool stamp;
        int32_t runLength, strips;
    } cases[] = {
        {"GIF of a turned 24-bit page", 2, 0, 0, {61, 23, 24, CO_BGR, 6, Picture::Gray, true}, false, 0, 0},
        {"JPEG with a stamp, turned", 10, 0, 0, {61, 23, 8, 0, 7, Picture::Colour, true}, true, 0, 0},
        {"fax page of a turned 24-bit page", 69, 0, 0, {61, 23, 24, CO_BGR, 5, Picture::Gray, true}, false, 0, 0},
        {"12-bit gray TIFF", 3, 12, 0, {61, 23, 24, CO_BGR, 1, Picture::Gray, true}, false, 0, 0},
        {"optimised palette",
         3,
         8,
         SFF_REQUANTISE | SFF_OPTIMISED,
         {61, 23, 8, 0, 1, Picture::Colour, true},
         false,
         0,
         0},
        {"turned PNG of run-length lines", 75, 0, 0, {61, 23, 1, 0, 6, Picture::WhiteBlack, true}, false, 1, 0},
        {"turned BMP of compressed strips", 6, 8, 0, {61, 23, 24, CO_BGR, 5, Picture::Gray, true}, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBitmap plain, kept;
        ASSERT_EQ(MakePicture(plain.get(), c.picture, 3), 1);
        BitmapRecord* source = plain.get();
        if (c.runLength || c.strips) {
            ASSERT_EQ(CopyWithStorageKind(kept.get(), plain.get(), BITMAP_RECORD_SIZE, c.runLength, c.strips), 1);
            // The copy gets a palette of its own, as in the test of storage kinds, so that the two
            // bitmaps do not share one block when they are freed.
            ASSERT_EQ(CopyBitmapPalette(kept.get(), plain.get()), 1);
            source = kept.get();
        }
        SaveOptions options;
        ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
        if (c.stamp) {
            options.flags |= SOF_STAMP;
            options.stampWidth = 40, options.stampHeight = 30, options.stampBits = 8;
        }
        const std::string reference = SavedFolder() + "seam_reference", file = SavedFolder() + "seam";
        DeleteFileA(reference.c_str());
        // This save runs with memory and gives the status and the bytes that the tries below are
        // measured against. A try counts as successful when it answers the same status.
        const int32_t want =
            SaveFile(reference.c_str(), source, c.format, c.bits, 0, c.flags, nullptr, nullptr, &options);
        const std::vector<uint8_t> wanted = ReadFileBytes(reference);
        DeleteFileA(reference.c_str());
        const model::Image before = model::Read(source);
        // Counted after the reference save, so what a first save keeps allocated is already in the
        // number, and each try has to come back to exactly that.
        const LiveCounts live = LiveCounts::Now();
        int failures = 0;
        for (SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL, SEAM_MAPPING}) {
            // Past the last allocation every save is the reference one.
            for (int32_t n = 1, inRow = 0; n < 1000 && inRow < 5; ++n) {
                SCOPED_TRACE(Num(kind) + ": allocation " + Num(n));
                DeleteFileA(file.c_str());
                KernelSeamFailNth(kind, n);
                const int32_t rc =
                    SaveFile(file.c_str(), source, c.format, c.bits, 0, c.flags, nullptr, nullptr, &options);
                // The failing ends here, before the checks below read the bitmap and the file,
                // which may need memory as well.
                KernelSeamReset();
                EXPECT_EQ(LiveCounts::Now(), live);
                EXPECT_TRUE(model::Read(source) == before);
                EXPECT_FALSE(source->flags & BF_LOCKED);
                // A save that gets by without the allocation has to write the full file. One that
                // fails sets the count of matches back to 0, so a few allocations that can be
                // spared do not end the loop ahead of those that cannot.
                if (rc == want) {
                    ++inRow;
                    EXPECT_TRUE(ReadFileBytes(file) == wanted);
                } else {
                    inRow = 0;
                    ++failures;
                    // -1, or the line transfer's failure of storage that cannot map its lines.
                    EXPECT_LT(rc, 0);
                    // Heap or global memory that runs out answers -1 and nothing else. A failed
                    // mapping may come to light in the reading of a line instead, so for that kind
                    // a negative status is enough.
                    if (kind != SEAM_MAPPING) {
                        EXPECT_EQ(rc, -1);
                    }
                    EXPECT_TRUE(ReadFileBytes(file).empty());
                }
            }
        }
        // The failures of the three kinds together. A smaller number would mean that the tries
        // hardly met the allocations of the conversion the case is about.
        EXPECT_GE(failures, 8);
        DeleteFileA(file.c_str());
    }
}

namespace {

// Gives the lines of the record it describes, and at line 3 changes that
// record's depth and width (its lines are then twice as long and deep).
struct Reshaping {
    // The first record is the one being saved and the one the callback alters. The real bitmap
    // keeps its pixels and its shape, so the callback can go on delivering lines whatever the
    // first record says by then.
    BitmapRecord* described;
    BitmapRecord* real;
    uint32_t lineBytes;  // of the shape the save began with
    bool changed = false;
};
int32_t VORN_API ReshapingLines(BitmapRecord*, uint8_t* line, int32_t y, int32_t, void* user) {
    auto* r = static_cast<Reshaping*>(user);
    // The row is fetched into a buffer of its own because a stored row may be longer than its
    // pixels. For 61 pixels of 24 bits the save is handed the 183 bytes that hold them and nothing
    // behind them.
    std::vector<uint8_t> whole(r->real->bytesPerLine);
    if (GetBitmapRow(r->real, whole.data(), y, r->real->bytesPerLine) != int32_t(r->real->bytesPerLine)) return -7;
    memcpy(line, whole.data(), r->lineBytes);
    if (y == 3 && !r->changed) {
        r->described->width *= 2;
        r->described->bitsPerPixel = 32;
        r->described->bytesPerLine = uint32_t(r->described->width) * 4;
        r->changed = true;
    }
    return 1;
}

}  // namespace

// A row callback that changes the shape of the record being saved ends the
// save with -13 before a line of the new shape is converted into the
// module's buffers, which were made for the old one.
TEST(SaveFile, ARowCallbackThatReshapesTheBitmapEndsTheSave) {
    // The three cases differ in what happens to a line: a BMP at the bitmap's own 24 bits, a BMP
    // at 8, and a GIF at its default depth, which is 8 for a 24-bit bitmap.
    const struct {
        int32_t format;
        int32_t bits;
    } cases[] = {{6, 24}, {6, 8}, {2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << ", " << c.bits << " bits");
        TestBitmap real;
        ASSERT_EQ(MakePicture(real.get(), {61, 30, 24, CO_BGR, 1, Picture::Gray, true}, 9), 1);
        BitmapRecord described;
        // The described record has no storage, so the lines can come from the callback alone, and
        // the test may change its shape without harm to any pixels.
        ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, real->width, real->height, 24), 1);
        described.colorOrder = CO_BGR;
        Reshaping r{&described, real.get(), uint32_t(real->width) * 3};
        const std::string file = SavedFolder() + "reshaped";
        EXPECT_EQ(SaveFile(file.c_str(), &described, c.format, c.bits, 0, 0, &ReshapingLines, &r, nullptr), -13);
        EXPECT_TRUE(r.changed);
        DeleteFileA(file.c_str());
    }
}

// A bitmap with overlays, saved through each road that works on a copy (a
// turn, a depth change, gray, a fax page): the file is the one the same
// pixels give without overlays, the caller's overlays stay as they were and
// every block the copies took is freed once.
TEST(SaveFile, OverlaysStayOnTheCallersBitmapAndOutOfTheFile) {
    struct Case {
        const char* name;
        int32_t format, bits;
        Picture picture;
    } cases[] = {
        {"turned BMP", 6, 0, {60, 40, 8, 0, 6, Picture::Colour, true}},
        {"BMP at 24 bits", 6, 24, {60, 40, 8, 0, 1, Picture::Colour, true}},
        {"gray JPEG", 10, 8, {60, 40, 24, CO_BGR, 7, Picture::Gray, false}},
        {"fax page", 66, 1, {200, 80, 8, 0, 1, Picture::Gray, true}},
    };
    {
        TestBitmap warm;
        ASSERT_EQ(MakePicture(warm.get(), {8, 8, 1, 0, 1, Picture::WhiteBlack, true}), 1);
        const std::string file = SavedFolder() + "overlay_warm";
        // Saves once through each format of the table, because what a first save leaves allocated
        // may differ from one to the next. The count below is taken when that has been done.
        for (const auto& c : cases)
            ASSERT_EQ(SaveFile(file.c_str(), warm.get(), c.format, c.bits, 0, 0, nullptr, nullptr, nullptr), 1);
        DeleteFileA(file.c_str());
    }
    const LiveCounts live = LiveCounts::Now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBitmap plain, carrying;
        ASSERT_EQ(MakePicture(plain.get(), c.picture, 3), 1);
        // The same seed gives the same pixels, so the overlays set below are what sets the two
        // bitmaps apart.
        ASSERT_EQ(MakePicture(carrying.get(), c.picture, 3), 1);
        TestBitmap o;
        ASSERT_EQ(CreateBitmap(o.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, 9, 5, 1, 0, nullptr, 1, nullptr, 0), 1);
        std::vector<uint8_t> ones(o->bytesPerLine, 0xA5);
        for (int32_t y = 0; y < 5; ++y) PutBitmapRow(o.get(), ones.data(), y, o->bytesPerLine);
        OverlayAttributes a{};
        a.x = 3;
        // The negative origin puts the overlay's first lines above the bitmap. A save that moved
        // or clipped the overlays together with the pixels would show in the values read back
        // below.
        a.y = -2;
        a.colour = 0xFF;
        a.flags = OVF_FOLLOWS;
        // Sets index 0 and index 7 with a gap between them, so the count of 2 has to come from the
        // overlays set and not from the highest index.
        for (int32_t i : {0, 7}) {
            ASSERT_EQ(SetOverlayBitmap(carrying.get(), i, o.get(), OVM_COPY), 1);
            ASSERT_EQ(SetOverlayAttributes(carrying.get(), i, &a, OVA_ORIGIN | OVA_COLOUR | OVA_FLAGS), 1);
        }
        // The block's address is compared after the save. If it is the same, the save worked
        // beside the caller's overlays and did not take them off and build them anew.
        OverlayBlock* block = carrying->overlays;
        const std::string fa = SavedFolder() + "overlay_plain", fb = SavedFolder() + "overlay_carrying";
        ASSERT_EQ(SaveFile(fa.c_str(), plain.get(), c.format, c.bits, 0, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(SaveFile(fb.c_str(), carrying.get(), c.format, c.bits, 0, 0, nullptr, nullptr, nullptr), 1);
        // The plain twin's file is the measure: an overlay drawn into the pixels of a copy would
        // make the two differ.
        EXPECT_EQ(ReadFileBytes(fb), ReadFileBytes(fa));
        EXPECT_EQ(carrying->overlays, block);
        uint32_t count = 0;
        ASSERT_EQ(GetOverlayCount(carrying.get(), &count, 0), 1);
        EXPECT_EQ(count, 2u);
        OverlayAttributes got{};
        ASSERT_EQ(GetOverlayAttributes(carrying.get(), 7, &got, OVERLAY_ATTR_SIZE, OVA_ORIGIN), 1);
        EXPECT_EQ(got.x, 3);
        EXPECT_EQ(got.y, -2);
        DeleteFileA(fa.c_str());
        DeleteFileA(fb.c_str());
    }
    EXPECT_EQ(LiveCounts::Now(), live) << "every block freed once";
}

namespace {
// Open handles of the process, by probing every value the table can hold so far.
int OpenHandleCount() {
    // Windows gives handles values that are multiples of 4, so the loop steps by 4 and tries 4 to
    // 65532. GetHandleInformation fails for a value that is not open. The number says little by
    // itself; it is there to be compared with one taken later.
    int n = 0;
    DWORD flags;
    for (uintptr_t h = 4; h < 4 * 16384; h += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
    return n;
}
// Every allocation of every seam kind failing in turn, for pages written
// new and pages added to a file of two pages, from plain memory, tiles on
// disk, run-length lines and compressed strips: a failed save leaves no file
// when it was to make one and the file as it was when it was to add a page;
// a save that succeeds wrote the file the unfailed save writes; the source
// keeps every pixel and is left unlocked.
TEST(SaveFile, EachAllocationOfEveryKindFailingForNewAndAddedPages) {
    // Four rows add a page to a TIFF and five make a new file, one each of PNG, BMP, GIF, PCX and
    // JPEG. The last three columns choose the storage of the source: tiles, run-length lines,
    // strips or the plain bitmap.
    const struct {
        const char* name;
        int32_t format, bits;
        uint32_t flags;
        Picture picture;
        int32_t memoryType, runLength, strips;
    } cases[] = {
        {"LZW page added from tiles",
         17,
         24,
         SFF_APPEND,
         {61, 37, 24, CO_BGR, 1, Picture::Gray, true},
         BMT_TILES,
         0,
         0},
        {"G4 page added from run-length lines",
         29,
         1,
         SFF_APPEND,
         {61, 37, 1, 0, 1, Picture::WhiteBlack, true},
         BMT_CONVENTIONAL,
         1,
         0},
        {"JPEG page added, turned, from strips",
         85,
         24,
         SFF_APPEND,
         {61, 37, 24, CO_BGR, 6, Picture::Gray, true},
         BMT_CONVENTIONAL,
         0,
         1},
        {"8-bit page added with a depth change",
         3,
         8,
         SFF_APPEND,
         {61, 37, 24, CO_BGR, 1, Picture::Gray, true},
         BMT_CONVENTIONAL,
         0,
         0},
        {"new PNG from tiles", 75, 24, 0, {61, 37, 24, CO_BGR, 1, Picture::Gray, true}, BMT_TILES, 0, 0},
        {"new BMP from tiles, turned", 6, 8, 0, {61, 37, 8, 0, 3, Picture::Colour, true}, BMT_TILES, 0, 0},
        {"new GIF from tiles", 2, 8, 0, {61, 37, 8, 0, 1, Picture::Colour, true}, BMT_TILES, 0, 0},
        {"new PCX from tiles", 1, 24, 0, {61, 37, 24, CO_BGR, 1, Picture::Gray, true}, BMT_TILES, 0, 0},
        {"new JPEG from tiles", 10, 24, 0, {61, 37, 24, CO_BGR, 1, Picture::Gray, true}, BMT_TILES, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the bitmaps and therefore destroyed after them, so the settings stay in
        // force as long as a tiled bitmap of the case lives.
        TileSettings tiles(c.memoryType == BMT_TILES ? 2048 : 0, true);
        TestBitmap plain, kept;
        ASSERT_EQ(MakePicture(plain.get(), c.picture, 3), 1);
        BitmapRecord* source = plain.get();
        if (c.memoryType == BMT_TILES || c.runLength || c.strips) {
            if (c.memoryType == BMT_TILES) {
                ASSERT_EQ(CreateBitmap(kept.get(), 164, BMT_TILES, plain->width, plain->height, plain->bitsPerPixel,
                                       plain->colorOrder, plain->palette, plain->orientation, nullptr, 0),
                          1);
                // The tiled bitmap is created empty and gets the pixels the model read from the
                // plain one.
                model::Write(kept.get(), model::Read(plain.get()));
            } else {
                ASSERT_EQ(CopyWithStorageKind(kept.get(), plain.get(), BITMAP_RECORD_SIZE, c.runLength, c.strips), 1);
                ASSERT_EQ(CopyBitmapPalette(kept.get(), plain.get()), 1);
            }
            source = kept.get();
        }
        const model::Image before = model::Read(source);
        const std::string file = SavedFolder() + "seam_pages";
        // The pages there before, and the file the unfailed save leaves.
        std::vector<uint8_t> earlier;
        DeleteFileA(file.c_str());
        // The two earlier pages are saved from the plain bitmap while nothing fails. Their bytes
        // are kept to rebuild the file before each try. When the case makes a new file, the vector
        // stays empty and stands for a file with nothing in it.
        if (c.flags & SFF_APPEND) {
            for (int page = 0; page < 2; ++page)
                ASSERT_EQ(SaveFile(file.c_str(), plain.get(), 3, 24, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
            earlier = ReadFileBytes(file);
            ASSERT_FALSE(earlier.empty());
        }
        ASSERT_EQ(SaveFile(file.c_str(), source, c.format, c.bits, 0, c.flags, nullptr, nullptr, nullptr), 1);
        const std::vector<uint8_t> wanted = ReadFileBytes(file);
        // For an added page this shows that the file grew, for a new one that it is not empty.
        // Without it the sweep could compare its tries with a file that holds no image.
        ASSERT_GT(wanted.size(), earlier.size());
        // The sweep takes two functions: one that prepares the file and saves, answering the
        // status, and one that judges the step by its status and kind. The checks are thus the
        // same for whichever allocation failed.
        const int failed = SweepAllocations(
            [&] {
                // Puts the file back to its first state before each try. Otherwise a page added by
                // one try would count among the earlier pages of the next, and a new file would
                // find an old one in its place.
                DeleteFileA(file.c_str());
                if (!earlier.empty()) WriteBytes(file, earlier);
                return SaveFile(file.c_str(), source, c.format, c.bits, 0, c.flags, nullptr, nullptr, nullptr);
            },
            [&](const SweepStep& s) {
                const std::vector<uint8_t> now = ReadFileBytes(file);
                if (s.status == 1) {
                    EXPECT_TRUE(now == wanted) << "a save that succeeded wrote another file";
                } else {
                    // Ordinary memory that runs out must answer -1. For SEAM_MAPPING and the kinds
                    // numbered after it any negative status will do.
                    EXPECT_TRUE(s.status == -1 || (s.kind >= SEAM_MAPPING && s.status < 0)) << "answered " << s.status;
                    // One comparison serves both sorts of case, since the earlier bytes are empty
                    // when the save was to make a new file.
                    EXPECT_TRUE(now == earlier)
                        << "a failed save left " << now.size() << " bytes, not " << earlier.size();
                }
                // Checked after successes and failures alike: a save that locks the bitmap or
                // works on its tiles has to leave it whole on either way out.
                EXPECT_TRUE(model::Read(source) == before) << "the source changed";
                EXPECT_FALSE(source->flags & BF_LOCKED);
            });
        EXPECT_GT(failed, 0);
        DeleteFileA(file.c_str());
    }
}

}  // namespace

// Saves and loads that fail, of every module's formats, close every file
// they opened: a disk that fills up, a name that is a folder, a file that
// another handle holds without sharing, the loads of what the failures
// left, and appends to a file that is no image.
TEST(SaveFile, FailedSavesAndLoadsLeaveNoHandleOpen) {
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {120, 80, 24, CO_BGR, 1, Picture::Gray, true}), 1);
    const int32_t formats[] = {17, 75, 6, 10, 1, 2, 29, 66, 3, 131, 14};
    const std::string folder = SavedFolder() + "handles_folder";
    CreateDirectoryA(folder.c_str(), nullptr);
    // One pass over the formats, with the same failures for each. Where a status is not checked,
    // the call is made for the handles it might leave open.
    auto round = [&] {
        for (int32_t format : formats) {
            SCOPED_TRACE(format);
            const std::string file = SavedFolder() + "handles" + Num(format);
            DeleteFileA(file.c_str());
            {
                // The block ends the full disk before the loads below. A save cut off partway has
                // a file open at that moment, and closing it is part of the failure's work.
                FillingDisk disk(700);
                EXPECT_NE(SaveFile(file.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
            }
            // What the failed save left (if anything) loads as a failure.
            TestBitmap loaded;
            // Loading what is left takes the readers through their failures too, once for the
            // image and once for its information. Just the handles count here, so the statuses are
            // left unchecked.
            LoadBitmapFile(file.c_str(), loaded.get(), 164, 0, 1, nullptr, nullptr);
            FileInfoRecord info;
            memset(&info, 0, sizeof info);
            info.structSize = sizeof info;
            GetFileInformation(file.c_str(), &info, sizeof info, 1, nullptr);
            // A folder's name cannot be opened as a file, so these two fail at the opening, once
            // as a new file and once as an added page.
            EXPECT_NE(SaveFile(folder.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
            EXPECT_NE(SaveFile(folder.c_str(), source.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
            WriteBytes(file, {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e', '\n', 0, 0, 0, 0, 0, 0, 0});
            SaveFile(file.c_str(), source.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr);
            // This handle does two jobs. It can be opened without sharing just if the calls above
            // have closed theirs, and while it is held the two saves and the load below have to
            // fail.
            HANDLE held =
                CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(held, INVALID_HANDLE_VALUE);
            EXPECT_NE(SaveFile(file.c_str(), source.get(), format, 0, 0, 0, nullptr, nullptr, nullptr), 1);
            EXPECT_NE(SaveFile(file.c_str(), source.get(), format, 0, 0, SFF_APPEND, nullptr, nullptr, nullptr), 1);
            EXPECT_NE(LoadBitmapFile(file.c_str(), loaded.get(), 164, 0, 1, nullptr, nullptr), 1);
            // Closed by the test itself, or it would enter the count and keep the file from being
            // deleted.
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            DeleteFileA(file.c_str());
        }
    };
    round();  // the modules, the thread's records and the library's own handles are made
    const int before = OpenHandleCount();
    round();
    // The second round repeats the calls of the first, so with the lasting handles already made,
    // one file left open in it would raise the number.
    EXPECT_EQ(OpenHandleCount(), before);
    RemoveDirectoryA(folder.c_str());
}
