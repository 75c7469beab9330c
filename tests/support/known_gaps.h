// Roads that are not built yet. Each answers "Feature not available" (status
// -16, automation error 20016) today; these checks hold while it does and fail
// once the road is built, so that tests of its behaviour replace them. A road
// is never skipped silently.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#define EXPECT_NOT_BUILT_YET(status, road)                                            \
    EXPECT_EQ(-16, (status)) << "known gap: " << (road) << " answers otherwise now; " \
                             << "it was built: replace this check with tests of it"

#define EXPECT_NOT_BUILT_YET_HR(hr, road)                                                         \
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20016), (hr))                                    \
        << "known gap: " << (road) << " answers otherwise now; it was built: replace this check " \
        << "with tests of it"
