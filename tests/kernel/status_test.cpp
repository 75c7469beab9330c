/*
 * Checks the lookup from status codes to message texts, in which a code of zero or below selects
 * the table entry at its negated value. One test walks the whole table and compares which entries
 * hold text with a list of index runs, another compares chosen texts character by character, and
 * the rest probe zero, gaps, positive codes and values beyond the table. The tests only read the
 * table and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>

#include "kernel/kernel.h"

TEST(StatusMessages, GeneralFailure) {
    EXPECT_STREQ(GetStatusMessage(0), "General failure");
    // The sign decides: index 1 holds text, but it is reached with -1, so +1 must give null.
    EXPECT_EQ(GetStatusMessage(1), nullptr);
}

TEST(StatusMessages, TableHoldsExactlyTheTextRuns) {
    // Each pair is a first and last index, both included, so {21, 29} stands for nine entries and
    // {603, 603} for one. Index 20 lies between two runs and must be null.
    const int runs[][2] = {{0, 19},    {21, 29},   {63, 65},   {70, 94},     {100, 134},   {140, 155},   {160, 174},
                           {250, 261}, {270, 303}, {309, 340}, {350, 357},   {360, 381},   {400, 431},   {435, 497},
                           {500, 519}, {530, 542}, {560, 586}, {603, 603},   {630, 632},   {660, 662},   {690, 691},
                           {700, 706}, {721, 729}, {740, 750}, {770, 781},   {785, 789},   {791, 797},   {800, 816},
                           {901, 909}, {923, 923}, {993, 993}, {1043, 1051}, {1093, 1100}, {1193, 1321}, {1343, 1345}};
    std::set<int> withText;
    for (auto& run : runs)
        for (int i = run[0]; i <= run[1]; ++i) withText.insert(i);
    // A fatal check, because the loop below reads indexes 0 to 1345 and would run past the end of
    // a shorter table.
    ASSERT_EQ(ErrorMessageTableCount, 1346u);
    int nonNull = 0;
    for (int i = 0; i < 1346; ++i) {
        const bool has = ErrorMessageTable[i] != nullptr;
        nonNull += has;
        EXPECT_EQ(has, withText.count(i) == 1) << "index " << i;
        // Compares addresses, not characters: the lookup must return the table's own pointer, and
        // null for a gap.
        EXPECT_EQ(GetStatusMessage(-i), ErrorMessageTable[i]);
        if (has) {
            // An empty string would pass as a non-null entry, so its length is checked too.
            EXPECT_GT(strlen(ErrorMessageTable[i]), 0u) << "index " << i;
        }
    }
    // The lengths of the runs add up to this: 20 + 9 + 3 + 25 and so on. Adding or removing a text
    // means changing both the runs and this total.
    EXPECT_EQ(nonNull, 623);
}

// Every code the system produces or passes on, with its text exactly.
TEST(StatusMessages, ListedTextsAreExact) {
    struct Row {
        int32_t code;
        const char* text;
    };
    // Texts need not be unique: -1 and -3 share one, so a text cannot be turned back into its
    // code.
    const Row rows[] = {
        {-1, "Not enough memory available"},
        {-2, "Invalid bitmap handle"},
        {-3, "Not enough memory available"},
        {-4, "Error seeking to position"},
        {-5, "Error writing file"},
        {-6, "File not present - abort"},
        {-7, "Error reading file"},
        {-9, "Invalid file format"},
        {-10, "File not found"},
        {-11, "Invalid width/height"},
        {-13, "Invalid parameter passed"},
        {-14, "Not able to open file"},
        {-16, "Feature not available"},
        {-27, "Invalid bits/pixel"},
        {-28, "Invalid window size"},
        {-80, "TWAIN failure due to unknown causes"},
        {-81, "TWAIN not enough memory to perform operation"},
        {-82, "TWAIN no data source"},
        {-83, "TWAIN DS is connected to max possible apps"},
        {-84, "TWAIN DS or DSM reported error, app shouldn't (no need for your app to report the error)"},
        {-86, "TWAIN unrecognized MSG DG DAT combination"},
        {-141, "Stamp size is too big or invalid bits/pixel, etc"},
        {-290, "The buffer size is too small"},
        {-295, "Not enough disk space"},
        {-310, "Page not found"},
        {-312, "There is no hotkey"},
        {-313, "Error creating the hotkey window"},
        {-356, "CMP filter is needed to use this function"},
        {-357, "FAX filter is needed to use this function"},
        {-560, "TWAIN Not Available"},
        {-561, "TWAIN Invalid DLL Used"},
        {-562, "TWAIN Not Initialized"},
        {-563, "TWAIN Operation Canceled"},
        {-564, "TWAIN Check Status"},
        {-565, "TWAIN End Of List Reached"},
        {-566, "TWAIN Capability Not Supported"},
        {-567, "TWAIN Cannot Open Source"},
        {-568, "TWAIN Bad Value Passed"},
        {-569, "TWAIN Invalid State"},
        {-570, "TWAIN Capability Negotiation Was Not Ended"},
        {-571, "TWAIN Cannot Open File"},
        {-572, "TWAIN Invalid Handle"},
        {-573, "TWAIN Cannot Write To File"},
        {-574, "TWAIN Invalid Version"},
        {-575, "TWAIN Cannot Read From File"},
        {-576, "TWAIN Invalid File"},
        {-577, "TWAIN Invalid Access Rights"},
        {-578, "TWAIN Custom Return Code Base"},
        {-579, "TWAIN Operation Denied (Device Not Ready)"},
        {-580, "TWAIN Specified Output File Name Already Exists"},
        {-581, "TWAIN Input File Name Not Found or Output File Name Invalid"},
        {-582, "TWAIN Directory Is Not Empty & Cannot Be Deleted"},
        {-583, "TWAIN Transfer Failed Because of a Feeder Error - Paper Jam"},
        {-584, "TWAIN Transfer Failed Because of a Feeder Error - Double Feed"},
        {-585, "TWAIN Error Writing To The Specified File"},
        {-586, "TWAIN The Device Has Been Powered Off"},
        {-789, "ColorSpace - Invalid structure size"},
        {-814, "A NULL pointer was passed"},
        {-815, "The overlay does not exist"},
        {-816, "Something is wrong with the overlay index"},
    };
    // A null result fails the comparison without being read, and the code printed names the
    // failing row.
    for (const Row& row : rows) EXPECT_STREQ(GetStatusMessage(row.code), row.text) << row.code;
}

TEST(StatusMessages, CodesWithoutTextAndOutsideTheTable) {
    // -30 and -587 fall just after runs that end at 29 and 586, and -1346 is the first code past
    // the last index, 1345. INT_MIN has no positive counterpart in 32 bits, so plain negation
    // would overflow. 2 and 100 would find text if the sign were ignored.
    for (int32_t code : {-30, -587, -1360, -1346, -5000, INT_MIN, 2, 100, INT_MAX})
        EXPECT_EQ(GetStatusMessage(code), nullptr) << code;
}
