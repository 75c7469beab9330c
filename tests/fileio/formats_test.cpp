// Kernel format numbers and the modules that serve them.
#include "support.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;

namespace {

// Numbers that no module serves; every other number from 1 to 308 but 16 has one.
const char* const kUnserved =
    "7-9,12-13,18-19,30,32-49,60,65,100,120,141,175-221,223-225,227-229,233-242,"
    "244-245,278-287";

// Walks a list of numbers and ranges separated by commas, without spaces. For "7-9,12-13" and n =
// 8, the first part gives from 7 and to 9, so the answer is true; n = 10 fails both parts and
// gives false.
bool InList(int n, const char* list) {
    const char* p = list;
    while (*p) {
        const int from = atoi(p);
        while (*p >= '0' && *p <= '9') ++p;
        // A number without a dash is a range of one.
        int to = from;
        if (*p == '-') to = atoi(++p);
        while (*p >= '0' && *p <= '9') ++p;
        if (n >= from && n <= to) return true;
        if (*p == ',') ++p;
    }
    return false;
}

// Comparing the two conditions for equality checks both directions: a listed number must have no
// module, and an unlisted one must have one.
TEST(FormatToFilter, ExactlyTheUnservedNumbersHaveNoModule) {
    for (int n = 1; n <= 308; ++n) {
        // 16 yields the PostScript marker, which is neither null nor a table entry; it is checked
        // on its own below.
        if (n == 16) continue;
        EXPECT_EQ(FormatToFilter(n) == nullptr, InList(n, kUnserved)) << n;
    }
    for (int n : {0, -1, 309, 100000, INT32_MIN}) EXPECT_EQ(FormatToFilter(n), nullptr) << n;
}

TEST(FormatToFilter, NumbersMapToTheirModules) {
    const struct {
        const char* numbers;
        const char* code;
    } rows[] = {
        {"66-68,121", "FAX"},
        {"5,10-11,20-24,98,101,138,161,171-173", "CMP"},
        {"3,17,25,27-29,85-88,93-97,131,135,139-140,155,160,162,166-167,174", "TIF"},
        {"6,14,74,84,91-92,156-159", "BMP"},
        {"1", "PCX"},
        {"2", "GIF"},
        {"75", "PNG"},
        {"4,262", "TGA"},
        {"89-90,125-128,293-294", "DIC"},
        {"146-152,222", "PDF"},
        {"71-73,77-79,117-118,253-254", "ICA"},
        {"269-276", "TFX"},
        {"137,251,299", "PCL"},
        {"63-64,300", "EPS"},
        {"115", "JBG"},
        {"26", "VMB"},
        {"31", "VMA"},
        {"308", "DJV"},
        {"307", "WMZ"},
        {"306", "SID"},
        {"153", "RAW"},
        {"226,305", "RTF"},
    };
    for (const auto& row : rows)
        for (int n = 1; n <= 308; ++n)
            if (InList(n, row.numbers)) {
                // Stops before the next line dereferences a null entry.
                ASSERT_NE(FormatToFilter(n), nullptr) << n;
                EXPECT_STREQ(FormatToFilter(n)->code, row.code) << n;
            }
    EXPECT_EQ(FormatToFilter(16), kPostScriptClass);
    EXPECT_EQ(AcquireFilter(kPostScriptClass), 0u) << "the PostScript class is not an entry";
    // 221 and 223 are the neighbours of 222, which PDF serves alone.
    EXPECT_EQ(FormatToFilter(221), nullptr);
    EXPECT_EQ(FormatToFilter(223), nullptr);
}

}  // namespace
