// The scripted test manager, loaded as TWAIN_32.DLL from beside this program.
#include "testing/vscanner/dsm_link.h"
#include "testing/testdsm/testdsm_client.h"
#include "testing/vscanner/vscanner_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TestDsm : public ::testing::Test {
protected:
    DsmLink dsm;
    VTestDsmClient ctl;
    void SetUp() override {
        ASSERT_TRUE(ctl.Load()) << "TWAIN_32.DLL beside the test is not the test manager";
        ASSERT_TRUE(dsm.Load());
        // The entry is exported by name and as ordinal 1, as the engine takes it.
        EXPECT_EQ(reinterpret_cast<void*>(dsm.entry), reinterpret_cast<void*>(GetProcAddress(dsm.module, "DSM_Entry")));
    }
    void Use(const std::string& script) {
        ASSERT_TRUE(ctl.SetScript(script)) << ctl.LastError();
        ASSERT_EQ(TWRC_SUCCESS, dsm.Open());
        ctl.TraceClear();
    }
    std::vector<std::string> List() {
        std::vector<std::string> names;
        TW_IDENTITY id;
        memset(&id, 0x55, sizeof id);
        for (TW_UINT16 rc = dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
             rc = dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
            names.push_back(std::string(id.ProductName, sizeof id.ProductName));
        return names;
    }
};

std::string Field(const std::string& s) {  // a TW_STR32 as the manager stores it: 34 bytes
    std::string f = s.substr(0, 34);
    f.resize(34, '\0');
    return f;
}

}  // namespace

TEST_F(TestDsm, ListsOddNamesByteForByte) {
    const std::string n33(33, 'A'), n34 = std::string(33, 'B') + "C";
    Use("source name=\"" + n33 + "\"\nsource name=\"" + n34 +
        "\"\n"
        "source name=\"Scanner\"\nsource name=\"SCANNER\"\nsource name=\"Caf\\xe9 \\\"Q\\\"\"\n");
    EXPECT_EQ((std::vector<std::string>{Field(n33), n34, Field("Scanner"), Field("SCANNER"), Field("Caf\xe9 \"Q\"")}),
              List());
    TW_IDENTITY id = {};
    EXPECT_EQ(TWRC_ENDOFLIST, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id));
}

TEST_F(TestDsm, EmptyListsDefaultsAndSelectionsAnswerAsScripted) {
    Use("nosources\ndefault none\nuserselect none\n");
    EXPECT_TRUE(List().empty());
    TW_IDENTITY id = {};
    EXPECT_EQ(TWRC_ENDOFLIST, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id));
    EXPECT_EQ(TWRC_FAILURE, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id));
    EXPECT_EQ(TWCC_NODS, dsm.ConditionCode(false));
    EXPECT_EQ(TWRC_FAILURE, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id));
    EXPECT_EQ(TWRC_FAILURE, dsm.OpenSource(nullptr));  // no default source to open
    EXPECT_EQ(TWCC_NODS, dsm.ConditionCode(false));

    ASSERT_TRUE(ctl.SetScript("source name=\"One\"\nsource name=\"Two\"\ndefault 1\nuserselect 0\n"));
    ASSERT_EQ(TWRC_SUCCESS, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id));
    EXPECT_STREQ("Two", id.ProductName);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id));
    EXPECT_STREQ("One", id.ProductName);
    ASSERT_TRUE(ctl.SetScript("source name=\"One\"\nuserselect cancel\n"));
    EXPECT_EQ(TWRC_CANCEL, dsm.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id));
}

TEST_F(TestDsm, ScriptedFailuresHitTheirTripletAndCall) {
    ASSERT_TRUE(
        ctl.SetScript("source name=\"One\"\nfault PARENT/OPENDSM call=1 rc=FAILURE cc=LOWMEMORY\n"
                      "fault CONTROL/IDENTITY/OPENDS rc=FAILURE cc=MAXCONNECTIONS\n"));
    EXPECT_EQ(TWRC_FAILURE, dsm.Open());
    EXPECT_EQ(TWCC_LOWMEMORY, dsm.ConditionCode(false));
    dsm.open = false;
    if (dsm.window) DestroyWindow(dsm.window);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Open());  // only the first call fails
    EXPECT_EQ(TWRC_FAILURE, dsm.OpenSource("One"));
    EXPECT_EQ(TWCC_MAXCONNECTIONS, dsm.ConditionCode(false));
    EXPECT_EQ(0, ctl.OpenSourceCount());
    EXPECT_NE(std::string::npos,
              ctl.TraceText().find("manager CONTROL/DAT_IDENTITY/MSG_OPENDS -> rc=TWRC_FAILURE cc=TWCC_MAXCONNECTIONS"))
        << ctl.TraceText();
}

TEST_F(TestDsm, AnEmptyNameOpensTheDefaultAndAMissingDataSourceRefusesToOpen) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    ASSERT_EQ(1, vs.SetScript("page width=8 height=8\n"));
    Use("source name=\"Broken\" ds=\"C:\\nowhere\\missing.ds\"\nsource name=\"Fine\"\ndefault 1\n");
    EXPECT_EQ(TWRC_FAILURE, dsm.OpenSource("Broken"));
    EXPECT_EQ(TWCC_NODS, dsm.ConditionCode(false));
    EXPECT_EQ(TWRC_FAILURE, dsm.OpenSource("fine"));  // names match case-sensitively
    ASSERT_EQ(TWRC_SUCCESS, dsm.OpenSource(nullptr));
    EXPECT_STREQ("Fine", dsm.src.ProductName);
    EXPECT_EQ(4, vs.GetState());
    ASSERT_EQ(TWRC_SUCCESS, dsm.CloseSource());
}

TEST_F(TestDsm, OpensSourcesThroughTheVirtualScanner) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load());
    ASSERT_EQ(1, vs.SetScript("cap ICAP_UNITS one UINT16 5\n"));
    Use("source name=\"Renamed scanner with a long name!\"\n");
    ASSERT_EQ(TWRC_SUCCESS, dsm.OpenSource("Renamed scanner with a long name!"));
    EXPECT_EQ(4, vs.GetState());
    EXPECT_EQ(1, ctl.OpenSourceCount());
    EXPECT_NE(0u, dsm.src.Id);
    CapHolder h(ICAP_UNITS);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &h.cap));
    EXPECT_EQ(5u, h.Read<TW_ONEVALUE>().Item);
    TW_IDENTITY other = dsm.src;
    other.Id += 77;
    TW_STATUS st = {};
    EXPECT_EQ(TWRC_FAILURE, dsm.Call(&other, DG_CONTROL, DAT_STATUS, MSG_GET, &st));
    EXPECT_EQ(TWCC_BADDEST, dsm.ConditionCode(false));
    EXPECT_EQ(TWRC_FAILURE, dsm.Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &dsm.window));  // a source is open
    ASSERT_EQ(TWRC_SUCCESS, dsm.CloseSource());
    EXPECT_EQ(3, vs.GetState());
    EXPECT_EQ(0, ctl.OpenSourceCount());
}
