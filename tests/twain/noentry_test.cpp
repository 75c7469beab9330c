// Runs with a TWAIN_32.DLL beside it that has no entry point.
#include "wine_support.h"

namespace {

TEST(NoEntry, OpenSessionAnswers561AndLeavesNothingBehind) {
    HostWindow host;
    ApplicationInfo info = MakeAppInfo(host.get());
    TwainSession* s = nullptr;
    EXPECT_EQ(-561, OpenSession(&s, &info));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(host.get(), info.Window);
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_EQ(nullptr, GetModuleHandleA("TWAIN_32.DLL"));
    EXPECT_FALSE(IsDsmAvailable(host.get()));
}

}  // namespace
