#include <gtest/gtest.h>
#include "colour/colour.h"
TEST(Smoke, Links) {
    uint8_t b[8] = {1, 2, 3};
    EXPECT_EQ(1, ConvertPixelRowsBasic(b, 1, 24, 24, 0, 1, nullptr, nullptr));
    EXPECT_EQ(3, b[0]);
}
