#include <gtest/gtest.h>
#include "kernel/kernel.h"

TEST(StatusMessages, GeneralFailure) {
    EXPECT_STREQ(GetStatusMessage(0), "General failure");
    EXPECT_EQ(GetStatusMessage(1), nullptr);
}
