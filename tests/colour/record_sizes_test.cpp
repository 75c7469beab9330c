// Colour entry points handed a bitmap record whose size word is wrong: short
// records that end before their flags word, and garbage that claims storage.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "tests/support/fenced_record.h"

namespace {

uint8_t g_line[8192];
RGBQUAD g_colours[256];

}  // namespace

TEST(RecordSizes, ColourEntryPointsRefuseWrongSizeWords) {
    ExpectWrongSizesRefused({
        {"ConvertToGrayscale", [](BitmapRecord* r) { return ConvertToGrayscale(r, 8); }},
        {"CreateDitherState", [](BitmapRecord* r) { return CreateDitherState(r, g_colours, 16, 4, nullptr); }},
        {"BeginRowDithering", [](BitmapRecord* r) { return BeginRowDithering(r, g_colours, 16); }},
        {"DitherRow", [](BitmapRecord* r) { return DitherRow(r, g_line, g_line + 4096); }},
        {"FreeDitherState", [](BitmapRecord* r) { return FreeDitherState(r); }},
        {"FillLineWithColor", [](BitmapRecord* r) { return FillLineWithColor(r, 0, g_line, 16); }},
        {"ChangeBitmapDepth(source)",
         [](BitmapRecord* r) {
             return ChangeBitmapDepth(r, nullptr, sizeof(BitmapRecord), 8, 0, nullptr, nullptr, 0, nullptr, nullptr);
         }},
        {"SetOverlayBitmap(image)",
         [](BitmapRecord* r) {
             BitmapRecord overlay;
             InitBitmapHandle(&overlay, sizeof overlay, 0, 0, 0);
             return SetOverlayBitmap(r, 0, &overlay, 0);
         }},
        {"SetOverlayBitmap(overlay)",
         [](BitmapRecord* r) {
             BitmapRecord image;
             CreateBitmap(&image, sizeof image, BMT_CONVENTIONAL, 4, 4, 8, CO_RGB, nullptr, 4, nullptr, 0);
             const int32_t result = SetOverlayBitmap(&image, 0, r, 0);
             FreeBitmap(&image);
             return result;
         }},
    });
}

// The bit window of a record of the wrong size is neither read nor mended.
TEST(RecordSizes, GrayWindowOfWrongSizeWordsIsLeftAlone) {
    ExpectWrongSizesRefused(
        {
            {"GetGrayWindowBits",
             [](BitmapRecord* r) {
                 uint32_t mask = 7, shift = 9;
                 GetGrayWindowBits(r, 8, &mask, &shift);
                 return mask == 7 && shift == 9 ? 0 : 1;
             }},
        },
        0);
}
