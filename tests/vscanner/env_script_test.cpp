// The scanner reads its script at load from the file VSCANNER_SCRIPT names.
#include "testing/vscanner/dsm_link.h"
#include "testing/vscanner/vscanner_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Takes one source through a full TWAIN cycle (list, open, enable, transfer, end, disable, close)
// and checks it against the script the environment supplies. Nothing here sets the script, so the
// variables must be in place before the manager loads the scanner. The client is loaded last, to
// read the script error and delay total.
TEST(EnvScript, ScriptFileNamedByTheEnvironmentSetsTheSources) {
    DsmLink dsm;  // Wine's manager loads the scanner first, as a script host would
    ASSERT_TRUE(dsm.Load());
    ASSERT_EQ(TWRC_SUCCESS, dsm.Open());
    std::vector<std::string> names;
    TW_IDENTITY id = {};
    // Any code but success ends the list, normally TWRC_ENDOFLIST.
    for (TW_UINT16 rc = dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
         rc = dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
        names.push_back(id.ProductName);
    EXPECT_EQ((std::vector<std::string>{"From the environment", "Second from the environment"}), names);
    ASSERT_EQ(TWRC_SUCCESS, dsm.OpenSource("From the environment"));
    CapHolder h(ICAP_UNITS);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &h.cap));
    // TWAIN's default unit is inches, 0, so a 2 comes from the script.
    EXPECT_EQ(2u, h.Read<TW_ONEVALUE>().Item);

    // VSCANNER_NODELAY=1: the script's delay of five seconds is not slept.
    TW_USERINTERFACE ui = {0, 0, dsm.window};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui));
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    DWORD start = GetTickCount();
    TW_UINT32 handle = 0;
    ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle));
    // The application owns the transferred image and frees it.
    GlobalFree(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(handle)));
    // Well under the five seconds a slept delay would take.
    EXPECT_LT(GetTickCount() - start, 2000u);
    TW_PENDINGXFERS px = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px));
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui));
    EXPECT_EQ(TWRC_SUCCESS, dsm.CloseSource());
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    EXPECT_EQ("", vs.LastError());
    EXPECT_EQ(0, vs.DelayTotal());
}
