// Runs with the manager library disabled.
#include "wine_support.h"

namespace {

// Opening a session with no manager to load answers -560, keeps the caller's pointer and window as
// they were, and leaves no hidden window behind.
TEST(NoManager, OpenSessionAnswers560AndLeavesNothingBehind) {
    HostWindow host;
    ApplicationInfo info = MakeAppInfo(host.get());
    TwainSession* s = reinterpret_cast<TwainSession*>(0x1234);
    EXPECT_EQ(-560, OpenSession(&s, &info));
    EXPECT_EQ(reinterpret_cast<TwainSession*>(0x1234), s);
    EXPECT_EQ(host.get(), info.Window);
    EXPECT_EQ(0, OwnHiddenWindows());
    EXPECT_FALSE(IsDsmAvailable(host.get()));
}

}  // namespace
