// The virtual scanner of the tests against Wine's manager: one client for the
// program, loaded at first use, and a count of the triplets it traced.
#pragma once

#include "testing/vscanner/vscanner_client.h"
#include "twain/twain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// Sets the scanner's script and opens a new session on it with the source
// `name` chosen and the trace cleared (the session of *session before is ended).
template <class SessionType, class Host>
void StartOnScript(VScanClient& vs, const Host& host, std::unique_ptr<SessionType>* session, const std::string& script,
                   const char* name = "Alpha") {
    session->reset();
    ASSERT_EQ(1, vs.SetScript(script.c_str())) << vs.LastError();
    if (vs.GetState() != 3) vs.Reset();
    session->reset(new SessionType(host.get()));
    ASSERT_EQ(1, (*session)->rc());
    SourceChoice chosen = {8, name};
    ASSERT_EQ(1, ChooseSource((*session)->get(), &chosen));
    vs.TraceClear();
}
