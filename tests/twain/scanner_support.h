// The virtual scanner of the tests against Wine's manager: one client for the
// program, loaded at first use, and a count of the triplets it traced.
#pragma once

#include "testing/vscanner/vscanner_client.h"

#include <gtest/gtest.h>

inline VScanClient& Scanner() {
    static VScanClient vs;
    static bool loaded = vs.Load();
    EXPECT_TRUE(loaded) << "virtual scanner not installed";
    return vs;
}

// Triplets of one data argument type and message in the scanner's trace.
inline int CountTraced(VScanClient& vs, uint16_t dat, uint16_t msg) {
    int n = 0;
    VScanTraceEntry e;
    for (int i = 0; i < vs.TraceCount(); ++i)
        if (vs.TraceGet(i, &e) == 1 && e.DAT == dat && e.MSG == msg) ++n;
    return n;
}
