// The test manager variant without entry point, beside this program as TWAIN_32.DLL.
#include <windows.h>

#include <gtest/gtest.h>

TEST(TestDsmNoEntry, LoadsButHasNeitherOrdinalOneNorDsmEntry) {
    HMODULE m = LoadLibraryA("TWAIN_32.DLL");
    ASSERT_TRUE(m != nullptr);
    EXPECT_TRUE(GetProcAddress(m, "VTestDsmVariant") != nullptr);  // ours, not Wine's
    EXPECT_TRUE(GetProcAddress(m, MAKEINTRESOURCEA(1)) == nullptr);
    EXPECT_TRUE(GetProcAddress(m, "DSM_Entry") == nullptr);
    FreeLibrary(m);
}
