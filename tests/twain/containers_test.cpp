// Building and reading the four containers, value tests and the id list.
#include "fake_dsm.h"
#include "twain/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const TW_CAPABILITY& cap) {
    GlobalView lock(cap.hContainer);
    return std::vector<uint8_t>(lock.data(), lock.data() + lock.size());
}

// A capability whose container is the given bytes, as a source would answer.
TW_CAPABILITY FromBytes(uint16_t conType, const std::vector<uint8_t>& bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return TW_CAPABILITY{0x1118, conType, h};
}

struct Value {
    int32_t rc;
    std::vector<uint8_t> bytes;
};

Value Get(const TW_CAPABILITY& cap, int32_t index) {
    void* out = nullptr;
    Value v{GetContainerValue(&cap, index, &out), {}};
    if (out) {
        size_t size = GlobalSize(GlobalHandle(out));
        const uint8_t* p = static_cast<const uint8_t*>(out);
        v.bytes.assign(p, p + size);
        FreeGlobalBlock(&out);
    }
    return v;
}

uint32_t Word(const Value& v) {
    uint32_t w = 0;
    memcpy(&w, v.bytes.data(), 4);
    return w;
}

TEST(Containers, OneValueHoldsSmallItemsInAWordAndLargeItemsWhole) {
    TW_CAPABILITY cap = {};
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_UINT16, 300));
    EXPECT_EQ((std::vector<uint8_t>{0x04, 0x00, 0x2C, 0x01, 0x00, 0x00}), Bytes(cap));
    EXPECT_EQ(0, cap.Cap);
    EXPECT_EQ(0, cap.ConType);
    FreeCapContainer(&cap);

    const char name[34] = "Halftone A";
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_STR32, reinterpret_cast<uintptr_t>(name)));
    std::vector<uint8_t> b = Bytes(cap);
    ASSERT_EQ(36u, b.size());
    EXPECT_EQ(TWTY_STR32, b[0]);
    EXPECT_EQ(0, memcmp(b.data() + 2, name, 34));
    FreeCapContainer(&cap);

    const TW_FIX32 fix = {-1, 0xC000};
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_FIX32, reinterpret_cast<uintptr_t>(&fix)));
    EXPECT_EQ((std::vector<uint8_t>{0x07, 0x00, 0xFF, 0xFF, 0x00, 0xC0}), Bytes(cap));
    FreeCapContainer(&cap);
}

TEST(Containers, SizesFollowTheItemType) {
    // {item type, one-value size}
    const uint32_t sizes[][2] = {{0, 6},  {1, 6},  {2, 6},   {3, 6},    {4, 6},    {5, 6},     {6, 6},    {7, 6},
                                 {8, 18}, {9, 36}, {10, 68}, {11, 132}, {12, 258}, {13, 1028}, {14, 1026}};
    for (const auto& row : sizes) {
        TW_CAPABILITY cap = {};
        ASSERT_EQ(1, MakeOneValue(&cap, row[0], 0)) << row[0];
        EXPECT_EQ(row[1], Bytes(cap).size()) << row[0];
        FreeCapContainer(&cap);
        ASSERT_EQ(1, MakeRange(&cap, row[0], 1, 2, 3, 4, 5));
        EXPECT_EQ(22u, Bytes(cap).size());
        FreeCapContainer(&cap);
        ASSERT_EQ(1, MakeArray(&cap, row[0], 3, nullptr));
        EXPECT_EQ(3 * TwainItemSize(row[0]) + 8, Bytes(cap).size());
        FreeCapContainer(&cap);
    }
}

TEST(Containers, ItemTypesAboveFourteenAreRefused) {
    TW_CAPABILITY cap = {};
    EXPECT_EQ(-13, MakeOneValue(&cap, 15, 0));
    EXPECT_EQ(-13, MakeRange(&cap, 15, 0, 0, 0, 0, 0));
    EXPECT_EQ(-13, MakeArray(&cap, 0x1234, 1, nullptr));
    EXPECT_EQ(-13, MakeEnumeration(&cap, 15, 1, 0, 0, nullptr));
    EXPECT_EQ(nullptr, cap.hContainer);
    EXPECT_EQ(-13, MakeOneValue(nullptr, TWTY_UINT16, 0));
}

TEST(Containers, ArrayAndEnumerationKeepHeaderItemsAndTwoZeroBytes) {
    const uint16_t items[] = {100, 200, 300};
    TW_CAPABILITY cap = {};
    ASSERT_EQ(1, MakeArray(&cap, TWTY_UINT16, 3, items));
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 3, 0, 0, 0, 100, 0, 200, 0, 0x2C, 1, 0, 0}), Bytes(cap));
    cap.ConType = TWON_ARRAY;
    EXPECT_EQ(3u, Word(Get(cap, -1)));
    EXPECT_EQ((std::vector<uint8_t>{0x2C, 1}), Get(cap, 2).bytes);
    EXPECT_EQ(-13, Get(cap, 3).rc);
    EXPECT_EQ(-13, Get(cap, -2).rc);
    FreeCapContainer(&cap);
    EXPECT_EQ(nullptr, cap.hContainer);

    ASSERT_EQ(1, MakeEnumeration(&cap, TWTY_UINT16, 3, 2, 1, items));
    std::vector<uint8_t> b = Bytes(cap);
    ASSERT_EQ(22u, b.size());
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}),
              std::vector<uint8_t>(b.begin(), b.begin() + 14));
    EXPECT_EQ(0, b[20] | b[21]);
    cap.ConType = TWON_ENUMERATION;
    EXPECT_EQ(3u, Word(Get(cap, -1)));
    EXPECT_EQ(2u, Word(Get(cap, -2)));
    EXPECT_EQ(1u, Word(Get(cap, -3)));
    EXPECT_EQ(-13, Get(cap, -4).rc);
    FreeCapContainer(&cap);
}

TEST(Containers, SelectorsFitOnlyTheirContainers) {
    TW_CAPABILITY range = {};
    ASSERT_EQ(1, MakeRange(&range, TWTY_INT32, 10, 20, 2, 14, 16));
    range.ConType = TWON_RANGE;
    // selector -> range word
    const int32_t rows[][2] = {{-2, 16}, {-3, 14}, {-4, 10}, {-5, 20}, {-6, 2}};
    for (const auto& row : rows) {
        Value v = Get(range, row[0]);
        ASSERT_EQ(1, v.rc) << row[0];
        EXPECT_EQ(4u, v.bytes.size());
        EXPECT_EQ(static_cast<uint32_t>(row[1]), Word(v)) << row[0];
    }
    EXPECT_EQ(-13, Get(range, -1).rc);
    EXPECT_EQ(-13, Get(range, -7).rc);
    EXPECT_EQ(-13, Get(range, 0).rc);
    FreeCapContainer(&range);

    TW_CAPABILITY one = {};
    ASSERT_EQ(1, MakeOneValue(&one, TWTY_UINT8, 0xAB));
    one.ConType = TWON_ONEVALUE;
    EXPECT_EQ((std::vector<uint8_t>{0xAB}), Get(one, 0).bytes);
    EXPECT_EQ(-13, Get(one, 1).rc);
    EXPECT_EQ(-13, Get(one, -1).rc);
    EXPECT_EQ(-13, Get(one, -2).rc);
    FreeCapContainer(&one);

    void* out = nullptr;
    TW_CAPABILITY empty = {0x1118, TWON_ONEVALUE, nullptr};
    EXPECT_EQ(-13, GetContainerValue(&empty, 0, &out));
    EXPECT_EQ(-13, GetContainerValue(nullptr, 0, &out));
    EXPECT_EQ(-13, GetContainerValue(&one, 0, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(Containers, ReadingChecksCountsAgainstTheBlock) {
    // A source's array that claims 1000 UINT16 items in a 10-byte block.
    TW_CAPABILITY cap = FromBytes(TWON_ARRAY, {4, 0, 0xE8, 0x03, 0, 0, 1, 0, 2, 0});
    EXPECT_EQ(-13, Get(cap, 0).rc);
    EXPECT_EQ(-13, Get(cap, 999).rc);
    GlobalFree(cap.hContainer);

    // A count whose byte size wraps in 32 bits.
    cap = FromBytes(TWON_ENUMERATION, {9, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2});
    EXPECT_EQ(-13, Get(cap, 0).rc);
    GlobalFree(cap.hContainer);

    // A range cut short, an unknown item type, an unknown container.
    cap = FromBytes(TWON_RANGE, {4, 0, 1, 0, 0, 0});
    EXPECT_EQ(-13, Get(cap, -4).rc);
    GlobalFree(cap.hContainer);
    cap = FromBytes(TWON_ONEVALUE, {15, 0, 1, 0, 0, 0});
    EXPECT_EQ(-13, Get(cap, 0).rc);
    GlobalFree(cap.hContainer);
    cap = FromBytes(7, {4, 0, 1, 0, 0, 0});
    EXPECT_EQ(-13, Get(cap, 0).rc);
    GlobalFree(cap.hContainer);
}

// A locked container wrapped like a source's answer.
struct Answer {
    CapValueRecord record{};
    explicit Answer(const TW_CAPABILITY& cap, uint32_t conType) {
        record.ConType = conType;
        record.Container = GlobalLock(cap.hContainer);
    }
    ~Answer() { FreeLockedContainer(record.Container); }
};

TEST(ValueTests, RangesHoldWholeStepsAtTheItemsWidthAndSign) {
    struct Row {
        uint32_t type;
        uint32_t min, max, step;
        int32_t value;
        int32_t holds;
    } rows[] = {
        {TWTY_UINT16, 0, 1, 1, 0, 1},
        {TWTY_UINT16, 0, 1, 1, 1, 1},
        {TWTY_UINT16, 5, 5, 1, 5, 1},
        {TWTY_UINT16, 5, 5, 0, 5, 1},
        {TWTY_UINT16, 50, 600, 50, 300, 1},
        {TWTY_UINT16, 50, 600, 50, 325, 0},
        {TWTY_UINT16, 50, 600, 50, 650, 0},
        {TWTY_UINT16, 50, 600, 0, 100, 0},  // no step: only the minimum
        {TWTY_UINT16, 50, 600, 0, 50, 1},
        {TWTY_INT16, 0xFFF6, 10, 5, -5, 1},  // -10..10 signed
        {TWTY_INT16, 0xFFF6, 10, 5, -11, 0},
        {TWTY_INT32, 0xFFFFFF00u, 0x100, 0x10, -0x80, 1},
        {TWTY_UINT32, 0, 0xFFFFFFFFu, 0x10000, 0x20000, 1},
        {TWTY_INT8, 0xFE, 2, 2, 0, 1},  // -2..2
        {TWTY_UINT8, 0, 200, 100, 100, 1},
    };
    for (const Row& r : rows) {
        TW_CAPABILITY cap = {};
        ASSERT_EQ(1, MakeRange(&cap, r.type, r.min, r.max, r.step, r.min, r.min));
        Answer a(cap, TWON_RANGE);
        EXPECT_EQ(r.holds, IsCapValueSupported(&a.record, &r.value))
            << "type " << r.type << " value " << r.value << " in " << r.min << ".." << r.max << " step " << r.step;
    }
}

TEST(ValueTests, ListsCompareEveryItemAndUntestableTypesAreRefused) {
    const uint16_t items[] = {1, 2, 4};
    TW_CAPABILITY cap = {};
    ASSERT_EQ(1, MakeEnumeration(&cap, TWTY_UINT16, 3, 0, 0, items));
    {
        Answer a(cap, TWON_ENUMERATION);
        uint32_t four = 4, three = 3;
        EXPECT_EQ(1, IsCapValueSupported(&a.record, &four));
        EXPECT_EQ(0, IsCapValueSupported(&a.record, &three));
    }
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_BOOL, 1));
    {
        Answer a(cap, TWON_ONEVALUE);
        uint16_t yes = 1, no = 0;
        EXPECT_EQ(1, IsCapValueSupported(&a.record, &yes));
        EXPECT_EQ(0, IsCapValueSupported(&a.record, &no));
        a.record.ConType = 9;
        EXPECT_EQ(0, IsCapValueSupported(&a.record, &yes));
    }
    TW_FIX32 fix = {1, 0};
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_FIX32, reinterpret_cast<uintptr_t>(&fix)));
    {
        Answer a(cap, TWON_ONEVALUE);
        EXPECT_EQ(-13, IsCapValueSupported(&a.record, &fix));
    }
}

TEST(ValueTests, CapListLookup) {
    const uint16_t list[] = {0x1001, 0x0101, 0x1118};
    EXPECT_EQ(1, IsCapInList(0x1118, list, 3));
    EXPECT_EQ(0, IsCapInList(0x1118, list, 2));
    EXPECT_EQ(0, IsCapInList(0x1118, nullptr, 3));
    EXPECT_EQ(0, IsCapInList(0x1001, list, 0));
}

// The session's copy of the supported list: a refused query leaves no list and
// is no failure; an answer that is not a UINT16 array of CAP_SUPPORTEDCAPS is
// a failure, and every container the source handed is freed.
TEST(ValueTests, TheSupportedListIsReadOnlyFromAnArrayOfIds) {
    enum Answer { Ids, Refused, AsEnumeration, OtherCap, NoContainer, Int32Items };
    const struct {
        const char* what;
        Answer answer;
        int32_t rc;
        uint32_t count;
    } rows[] = {
        {"ids", Ids, 1, 3},
        {"refused", Refused, 1, 0},
        {"an enumeration", AsEnumeration, 0, 0},
        {"another capability", OtherCap, 0, 0},
        {"no container", NoContainer, 0, 0},
        {"INT32 items", Int32Items, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BareSession b;
        std::vector<HGLOBAL> handed;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_STATUS) {
                static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_BADCAP;
                return TWRC_SUCCESS;
            }
            if (dat != DAT_CAPABILITY || msg != MSG_GET) return TWRC_FAILURE;
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            if (r.answer == Refused) return TWRC_FAILURE;
            cap->ConType = r.answer == AsEnumeration ? TWON_ENUMERATION : TWON_ARRAY;
            if (r.answer == OtherCap) cap->Cap = ICAP_XRESOLUTION;
            if (r.answer == NoContainer) return TWRC_SUCCESS;
            const uint16_t ids[] = {CAP_XFERCOUNT, ICAP_XRESOLUTION, ICAP_PIXELTYPE};
            const uint32_t wide[] = {CAP_XFERCOUNT, ICAP_XRESOLUTION, ICAP_PIXELTYPE};
            const int32_t made = r.answer == AsEnumeration ? MakeEnumeration(cap, TWTY_UINT16, 3, 0, 0, ids)
                                 : r.answer == Int32Items  ? MakeArray(cap, TWTY_INT32, 3, wide)
                                                           : MakeArray(cap, TWTY_UINT16, 3, ids);
            if (made != 1) return TWRC_FAILURE;
            handed.push_back(cap->hContainer);
            return TWRC_SUCCESS;
        };
        uint16_t* list = reinterpret_cast<uint16_t*>(1);
        uint32_t count = 77;
        EXPECT_EQ(r.rc, b.s.ReadSupportedCapList(&list, &count));
        EXPECT_EQ(r.count, count);
        EXPECT_EQ(r.count, b.s.SupportedCapCount);
        EXPECT_EQ(r.count ? b.s.SupportedCaps : nullptr, list);
        if (r.count) {
            ASSERT_NE(nullptr, list);
            EXPECT_EQ(ICAP_PIXELTYPE, list[2]);
        } else {
            EXPECT_EQ(nullptr, b.s.SupportedCaps);
        }
        for (HGLOBAL h : handed) EXPECT_EQ(GMEM_INVALID_HANDLE, GlobalFlags(h));
    }
}

TEST(Texts, IdentityFieldsHoldAtMostThirtyThreeCharacters) {
    char field[40];
    memset(field, 0x55, sizeof(field));
    std::string longText(255, 'x');
    CopyStr32(field, longText.c_str(), 256);
    EXPECT_EQ(std::string(33, 'x'), std::string(field));
    EXPECT_EQ(0x55, static_cast<uint8_t>(field[34]));  // nothing past the 34-byte field

    // A source's name without a NUL.
    char unterminated[34];
    memset(unterminated, 'n', sizeof(unterminated));
    CopyStr32(field, unterminated, sizeof(unterminated));
    EXPECT_EQ(std::string(33, 'n'), std::string(field));

    CopyStr32(field, "short", 256);
    EXPECT_STREQ("short", field);
    EXPECT_EQ(0, field[33]);
}

// A source that writes a larger NumInfos than the block was asked with: the
// block keeps the count it was asked with, so nothing reads or frees entries past it.
TEST(SourceAnswers, ExtendedInformationKeepsTheCountItWasAskedWith) {
    for (uint32_t answered : {0u, 1u, 2u, 3u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(answered);
        BareSession b;
        b.s.InPageCallback = 1;
        auto* info =
            static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + 2 * sizeof(TW_INFO)));
        ASSERT_NE(nullptr, info);
        info->NumInfos = 2;
        info->Info[0].InfoID = TWEI_PAGENUMBER;
        info->Info[1].InfoID = TWEI_DOCUMENTNUMBER;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) -> TW_UINT16 {
            if (dat != DAT_EXTIMAGEINFO) return TWRC_SUCCESS;
            auto* answer = static_cast<TW_EXTIMAGEINFO*>(data);
            for (int i = 0; i < 2; ++i) {
                answer->Info[i].ItemType = TWTY_UINT32;
                answer->Info[i].NumItems = 1;
                answer->Info[i].Item = 40u + static_cast<uint32_t>(i);
            }
            answer->NumInfos = answered;
            return TWRC_SUCCESS;
        };
        EXPECT_EQ(1, QueryExtImageInfo(&b.s, info));
        // The model: a source answers no more entries than it was asked for.
        EXPECT_EQ(answered < 2 ? answered : 2u, info->NumInfos);
        EXPECT_EQ(40u, info->Info[0].Item);
        EXPECT_EQ(41u, info->Info[1].Item);
        EXPECT_EQ(1, FreeExtImageInfo(&info));
    }
}

// A source that attaches data to more entries than the count it answers: the
// data of the entries past that count is nobody's to free later (the block
// is freed by its count), so it goes when the answer comes.
TEST(SourceAnswers, DataOfEntriesPastTheAnsweredCountIsFreed) {
    BareSession b;
    b.s.InPageCallback = 1;
    auto* info =
        static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + 3 * sizeof(TW_INFO)));
    ASSERT_NE(nullptr, info);
    info->NumInfos = 3;
    HGLOBAL data[3] = {};
    b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF memref) -> TW_UINT16 {
        if (dat != DAT_EXTIMAGEINFO) return TWRC_SUCCESS;
        auto* answer = static_cast<TW_EXTIMAGEINFO*>(memref);
        for (int i = 0; i < 3; ++i) {
            data[i] = GlobalAlloc(GMEM_MOVEABLE, 6);
            answer->Info[i].ItemType = TWTY_UINT16;
            answer->Info[i].NumItems = 3;
            answer->Info[i].Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(data[i]));
        }
        answer->NumInfos = 1;
        return TWRC_SUCCESS;
    };
    ASSERT_EQ(1, QueryExtImageInfo(&b.s, info));
    EXPECT_EQ(1u, info->NumInfos);
    EXPECT_EQ(6u, GlobalSize(data[0])) << "the answered entry keeps its data";
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(0u, GlobalSize(data[i])) << i;
        EXPECT_EQ(0u, info->Info[i].Item) << i;
    }
    EXPECT_EQ(1, FreeExtImageInfo(&info));
    EXPECT_EQ(0u, GlobalSize(data[0]));
}

// A manager whose list of sources never reaches its end: the same identity
// again and again, or a new one each time, counted in *walked. It stops
// answering after kEndlessGivesUp sources, so that a runaway walk fails its
// test instead of hanging.
const uint32_t kEndlessGivesUp = 1000000;
void AnswerAnEndlessList(BareSession* b, bool repeatFirst, uint32_t* walked) {
    b->dsm.handler = [=](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        if (dat != DAT_IDENTITY || (msg != MSG_GETFIRST && msg != MSG_GETNEXT)) return TWRC_SUCCESS;
        if (++*walked > kEndlessGivesUp) return TWRC_ENDOFLIST;
        auto* id = static_cast<TW_IDENTITY*>(data);
        memset(id, 0, sizeof(*id));
        id->Id = repeatFirst ? 1 : *walked;
        snprintf(id->ProductName, sizeof(id->ProductName), "Source %u", repeatFirst ? 1 : *walked);
        return TWRC_SUCCESS;
    };
}

// A manager whose walk over the sources never reaches the end of the list: the
// name search gives up instead of asking for ever. The manager stops answering
// after a million sources so that a runaway walk fails here instead of hanging.
TEST(SourceAnswers, ANameSearchEndsOnAManagerWhoseListNeverEnds) {
    const struct {
        const char* name;
        bool repeatFirst;  // the same identity again and again, or a new one each time
    } rows[] = {{"same", true}, {"new", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BareSession b;
        uint32_t walked = 0;
        AnswerAnEndlessList(&b, r.repeatFirst, &walked);
        SourceChoice missing = {8, "Missing"};
        EXPECT_EQ(-13, ChooseSource(&b.s, &missing));
        EXPECT_LT(walked, kEndlessGivesUp);
        EXPECT_EQ(0u, b.s.ChosenByName);
        TW_IDENTITY zero = {};
        EXPECT_EQ(0, memcmp(&zero, &b.s.SourceIdentity, sizeof(zero)));
        // A source of the looping list is still found.
        walked = 0;
        SourceChoice first = {8, "Source 1"};
        EXPECT_EQ(1, ChooseSource(&b.s, &first));
        EXPECT_EQ(1u, b.s.ChosenByName);
    }
}

}  // namespace

namespace {

// A walk whose callback asks for every source (as a count of the sources does)
// over a manager whose list never reaches its end: the walk gives up with a
// failure instead of running for ever or reporting a made-up count as success.
// The manager stops answering after a million sources so that a runaway walk
// fails here instead of hanging.
int32_t VORN_API CountEverySource(TwainSession*, SourceInfo*, uint32_t user) {
    ++*reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(user));
    return 1;
}

TEST(SourceAnswers, AWalkOverEverySourceEndsOnAManagerWhoseListNeverEnds) {
    const struct {
        const char* name;
        bool repeatFirst;
    } rows[] = {{"same", true}, {"new", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BareSession b;
        uint32_t walked = 0;
        AnswerAnEndlessList(&b, r.repeatFirst, &walked);
        uint32_t called = 0;
        const int32_t rc = ForEachSource(&b.s, CountEverySource, SOURCE_INFO_SIZE, 0,
                                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&called)));
        EXPECT_LT(walked, kEndlessGivesUp);
        EXPECT_LT(called, kEndlessGivesUp);
        EXPECT_LT(rc, 1);
        // A list that ends is still walked whole.
        walked = 0;
        called = 0;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            if (dat != DAT_IDENTITY || (msg != MSG_GETFIRST && msg != MSG_GETNEXT)) return TWRC_SUCCESS;
            if (++walked > 3) return TWRC_ENDOFLIST;
            auto* id = static_cast<TW_IDENTITY*>(data);
            memset(id, 0, sizeof(*id));
            id->Id = walked;
            return TWRC_SUCCESS;
        };
        EXPECT_EQ(1, ForEachSource(&b.s, CountEverySource, SOURCE_INFO_SIZE, 0,
                                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&called))));
        EXPECT_EQ(3u, called);
    }
}

// An answer whose entry names the request block itself as its data: freeing the
// answer frees the block once, after the other entries' data, and a new query
// on the block still reaches the source with it.
TEST(SourceAnswers, AnEntryNamingTheRequestBlockAsItsDataIsNotFreedWithTheEntries) {
    BareSession b;
    b.s.InPageCallback = 1;
    auto* info =
        static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + 3 * sizeof(TW_INFO)));
    ASSERT_NE(nullptr, info);
    const HGLOBAL self = GlobalHandle(info);
    HGLOBAL data = nullptr;
    SIZE_T lastDataSize = 1;  // the last answer's data block when the next request arrives
    uint32_t asked = 0;
    b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF memref) -> TW_UINT16 {
        if (dat != DAT_EXTIMAGEINFO) return TWRC_SUCCESS;
        ++asked;
        auto* answer = static_cast<TW_EXTIMAGEINFO*>(memref);
        if (data) lastDataSize = GlobalSize(data);
        data = GlobalAlloc(GMEM_MOVEABLE, 16);
        for (uint32_t i = 0; i < 3; ++i) {
            answer->Info[i].ItemType = TWTY_UINT32;
            answer->Info[i].NumItems = 2;
        }
        answer->Info[0].Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(self));
        answer->Info[1].Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(data));
        answer->Info[2].Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(self));
        return TWRC_SUCCESS;
    };
    info->NumInfos = 3;
    ASSERT_EQ(1, QueryExtImageInfo(&b.s, info));
    // The block is reused for the next page: the last answer's data goes, the block stays.
    ASSERT_EQ(1, QueryExtImageInfo(&b.s, info));
    EXPECT_EQ(2u, asked);
    EXPECT_EQ(0u, lastDataSize);
    EXPECT_EQ(self, GlobalHandle(info));
    EXPECT_LE(4 + 3 * sizeof(TW_INFO), GlobalSize(self));
    EXPECT_EQ(3u, info->NumInfos);
    EXPECT_EQ(static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(data)), info->Info[1].Item);
    EXPECT_EQ(1, FreeExtImageInfo(&info));
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(0u, GlobalSize(data));
}

}  // namespace
