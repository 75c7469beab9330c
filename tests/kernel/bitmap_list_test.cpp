// Bitmap lists: positions of insertions, removal with and without taking the
// item, deletion and its stop at an empty item, copies that own their pages,
// extraction by value, and destruction that frees every page.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "test_util.h"

namespace {

// A 4 x 2 8-bit page whose first pixel is `mark`.
BitmapRecord Page(uint8_t mark) {
    BitmapRecord r{};
    EXPECT_EQ(CreateBitmap(&r, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, 4, 2, 8, 0, nullptr, 4, nullptr, 0), 1);
    uint8_t line[4] = {mark, 0, 0, 0};
    EXPECT_EQ(PutBitmapRow(&r, line, 0, 4), 4);
    return r;
}

uint8_t MarkOf(BitmapRecord* r) {
    uint8_t line[4] = {};
    EXPECT_EQ(GetBitmapRow(r, line, 0, 4), 4);
    return line[0];
}

uint8_t MarkAt(BitmapList list, uint32_t i) {
    BitmapRecord r;
    EXPECT_EQ(GetBitmapListItem(list, i, &r, BITMAP_RECORD_SIZE), 1);
    return MarkOf(&r);
}

uint32_t CountOf(BitmapList list) {
    uint32_t n = 99;
    EXPECT_EQ(GetBitmapListCount(list, &n), 1);
    return n;
}

// A list of pages marked 0, 1, ..., n - 1.
BitmapList Pages(uint32_t n) {
    BitmapList list = nullptr;
    EXPECT_EQ(CreateBitmapList(&list), 1);
    for (uint32_t i = 0; i < n; ++i) {
        BitmapRecord p = Page(uint8_t(i));
        EXPECT_EQ(InsertBitmapListItem(list, UINT32_MAX, &p), 1);
    }
    return list;
}

}  // namespace

TEST(BitmapLists, RefuseMissingListsAndBadArguments) {
    EXPECT_EQ(CreateBitmapList(nullptr), -13);
    uint32_t n = 0;
    BitmapRecord r{};
    EXPECT_EQ(GetBitmapListCount(nullptr, &n), -13);
    EXPECT_EQ(GetBitmapListItem(nullptr, 0, &r, 164), -13);
    EXPECT_EQ(InsertBitmapListItem(nullptr, 0, nullptr), -13);
    EXPECT_EQ(DestroyBitmapList(nullptr), -13);
    BitmapList list = Pages(1);
    EXPECT_EQ(GetBitmapListCount(list, nullptr), -13);
    EXPECT_EQ(GetBitmapListItem(list, 1, &r, 164), -13);
    EXPECT_EQ(GetBitmapListItem(list, 0, &r, 100), -789);
    BitmapRecord bad{};
    bad.structSize = 100;
    EXPECT_EQ(SetBitmapListItem(list, 0, &bad), -789);
    EXPECT_EQ(InsertBitmapListItem(list, 0, &bad), -789);
    EXPECT_EQ(SetBitmapListItem(list, 1, nullptr), -13);
    EXPECT_EQ(DeleteBitmapListItems(list, 1, 1), -13);
    EXPECT_EQ(DeleteBitmapListItems(list, 0, 0), -13);
    BitmapList out = nullptr;
    EXPECT_EQ(CopyBitmapListItems(&out, list, 0, 0), -13);
    EXPECT_EQ(ExtractBitmapListItems(nullptr, list, 0, 1), -13);
    EXPECT_EQ(CountOf(list), 1u);
    EXPECT_EQ(DestroyBitmapList(list), 1);
}

TEST(BitmapLists, InsertPositionsAndEmptyItems) {
    BitmapList list = Pages(2);
    BitmapRecord p = Page(7);
    EXPECT_EQ(InsertBitmapListItem(list, 7, &p), 1);  // past the end: appended
    BitmapRecord q = Page(9);
    EXPECT_EQ(InsertBitmapListItem(list, 0, &q), 1);
    ASSERT_EQ(CountOf(list), 4u);
    EXPECT_EQ(MarkAt(list, 0), 9);
    EXPECT_EQ(MarkAt(list, 1), 0);
    EXPECT_EQ(MarkAt(list, 2), 1);
    EXPECT_EQ(MarkAt(list, 3), 7);
    EXPECT_EQ(InsertBitmapListItem(list, 1, nullptr), 1);
    BitmapRecord zero;
    memset(&zero, 0xAB, sizeof zero);
    EXPECT_EQ(GetBitmapListItem(list, 1, &zero, 164), 1);
    const BitmapRecord allZero{};
    EXPECT_EQ(memcmp(&zero, &allZero, sizeof zero), 0);
    // Overwriting does not free what was there: take it out first.
    BitmapRecord old;
    ASSERT_EQ(GetBitmapListItem(list, 0, &old, 164), 1);
    BitmapRecord fresh = Page(42);
    EXPECT_EQ(SetBitmapListItem(list, 0, &fresh), 1);
    EXPECT_EQ(MarkAt(list, 0), 42);
    FreeBitmap(&old);
    EXPECT_EQ(DestroyBitmapList(list), 1);
}

TEST(BitmapLists, RemovalHandsOverOrDropsTheItem) {
    BitmapList list = Pages(3);
    BitmapRecord taken;
    EXPECT_EQ(RemoveBitmapListItem(list, 1, &taken), 1);
    EXPECT_EQ(MarkOf(&taken), 1);  // the caller owns its storage now
    FreeBitmap(&taken);
    ASSERT_EQ(CountOf(list), 2u);
    EXPECT_EQ(MarkAt(list, 1), 2);
    EXPECT_EQ(RemoveBitmapListItem(list, 5, nullptr), -13);
    // An empty item has no size word: taking it out with a record is refused
    // and the list stays as it was.
    EXPECT_EQ(InsertBitmapListItem(list, 1, nullptr), 1);
    EXPECT_EQ(RemoveBitmapListItem(list, 1, &taken), -789);
    EXPECT_EQ(CountOf(list), 3u);
    EXPECT_EQ(RemoveBitmapListItem(list, 1, nullptr), 1);
    // The last item out leaves no array.
    BitmapRecord a, b;
    EXPECT_EQ(RemoveBitmapListItem(list, 0, &a), 1);
    EXPECT_EQ(RemoveBitmapListItem(list, 0, &b), 1);
    EXPECT_EQ(CountOf(list), 0u);
    BitmapRecord r;
    EXPECT_EQ(GetBitmapListItem(list, 0, &r, 164), -13);
    EXPECT_EQ(RemoveBitmapListItem(list, 0, nullptr), -13);
    FreeBitmap(&a);
    FreeBitmap(&b);
    EXPECT_EQ(DestroyBitmapList(list), 1);
}

TEST(BitmapLists, DeletionFreesTheRangeAndStopsAtAnEmptyItem) {
    const LiveCounts before = LiveCounts::Now();
    BitmapList list = Pages(3);
    EXPECT_EQ(DeleteBitmapListItems(list, 1, 100), 1);  // items 1 and 2
    ASSERT_EQ(CountOf(list), 1u);
    EXPECT_EQ(MarkAt(list, 0), 0);
    EXPECT_EQ(InsertBitmapListItem(list, 0, nullptr), 1);
    EXPECT_EQ(DeleteBitmapListItems(list, 0, 2), -789);
    EXPECT_EQ(CountOf(list), 2u);
    EXPECT_EQ(DestroyBitmapList(list), 1);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(BitmapLists, DestroyFreesEveryPagePastAnEmptyItem) {
    const LiveCounts before = LiveCounts::Now();
    BitmapList list = Pages(3);
    EXPECT_EQ(InsertBitmapListItem(list, 1, nullptr), 1);  // page 0, empty, page 1, page 2
    EXPECT_EQ(DestroyBitmapList(list), 1);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(BitmapLists, CopiesOwnTheirPages) {
    const LiveCounts before = LiveCounts::Now();
    BitmapList list = Pages(4);
    BitmapList copy = nullptr;
    EXPECT_EQ(CopyBitmapListItems(&copy, list, 2, 5), 1);
    ASSERT_EQ(CountOf(copy), 2u);
    EXPECT_EQ(MarkAt(copy, 0), 2);
    EXPECT_EQ(MarkAt(copy, 1), 3);
    BitmapRecord c, s;
    ASSERT_EQ(GetBitmapListItem(copy, 0, &c, 164), 1);
    ASSERT_EQ(GetBitmapListItem(list, 2, &s, 164), 1);
    EXPECT_NE(c.storageHandle, s.storageHandle);
    EXPECT_EQ(DestroyBitmapList(copy), 1);
    EXPECT_EQ(MarkAt(list, 2), 2);  // the source pages are intact
    // An empty item cannot be copied: the partial copy is destroyed.
    EXPECT_EQ(InsertBitmapListItem(list, 1, nullptr), 1);
    EXPECT_NE(CopyBitmapListItems(&copy, list, 0, 3), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(DestroyBitmapList(list), 1);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(BitmapLists, ExtractionMovesPagesByValue) {
    const LiveCounts before = LiveCounts::Now();
    BitmapList list = Pages(5);
    BitmapRecord second;
    ASSERT_EQ(GetBitmapListItem(list, 1, &second, 164), 1);
    BitmapList out = nullptr;
    EXPECT_EQ(ExtractBitmapListItems(&out, list, 0, 2), 1);
    ASSERT_EQ(CountOf(out), 2u);
    ASSERT_EQ(CountOf(list), 3u);
    BitmapRecord moved;
    ASSERT_EQ(GetBitmapListItem(out, 1, &moved, 164), 1);
    EXPECT_EQ(moved.storageHandle, second.storageHandle);
    EXPECT_EQ(MarkAt(list, 0), 2);
    BitmapList rest = nullptr;
    EXPECT_EQ(ExtractBitmapListItems(&rest, list, 0, 9), 1);  // all of it
    EXPECT_EQ(CountOf(list), 0u);
    EXPECT_EQ(CountOf(rest), 3u);
    for (BitmapList l : {out, rest, list}) EXPECT_EQ(DestroyBitmapList(l), 1);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(BitmapLists, FailedGrowthLeavesTheListAsItWas) {
    SeamGuard guard;
    BitmapList list = Pages(2);
    BitmapRecord p = Page(5);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    EXPECT_EQ(InsertBitmapListItem(list, 0, &p), -1);
    BitmapList out = nullptr;
    EXPECT_EQ(ExtractBitmapListItems(&out, list, 0, 1), -1);
    KernelSeamFailAll(SEAM_GLOBAL, false);
    EXPECT_EQ(CountOf(list), 2u);
    EXPECT_EQ(MarkAt(list, 0), 0);
    EXPECT_EQ(MarkAt(list, 1), 1);
    FreeBitmap(&p);
    EXPECT_EQ(DestroyBitmapList(list), 1);
}

// Seeded edits of a list checked against a vector of page marks after every
// step: insertions anywhere (past the end too), removals and deletions in
// the middle, copies and extractions of ranges cut at the end, indices past
// the count, and every third edit under a failing allocation, which must
// leave the list as it was. Nothing stays allocated once the lists are gone.
TEST(BitmapLists, RandomEditsMatchAModel) {
    SeamGuard guard;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        const LiveCounts before = LiveCounts::Now();
        BitmapList list = nullptr;
        ASSERT_EQ(CreateBitmapList(&list), 1);
        std::vector<uint8_t> model;
        uint8_t next = 0;
        // Marks of a list's pages, or {} with a failure when a page cannot be read.
        auto marksOf = [](BitmapList l) {
            std::vector<uint8_t> marks;
            for (uint32_t i = 0; i < CountOf(l); ++i) marks.push_back(MarkAt(l, i));
            return marks;
        };
        for (int32_t step = 0; step < 60; ++step) {
            const int32_t op = (int32_t)(rng() % 5);
            const bool failing = step % 3 == 2;
            const uint32_t at = rng() % 8 == 0 ? UINT32_MAX : (uint32_t)(rng() % (model.size() + 2));
            const uint32_t count = rng() % 4;
            SCOPED_TRACE(testing::Message() << "step " << step << ", edit " << op << " at " << at << " of " << count
                                            << (failing ? ", failing" : ""));
            const bool inside = at < model.size();
            const uint32_t cut = inside ? std::min<uint32_t>(count, (uint32_t)model.size() - at) : 0;
            if (op == 0) {
                BitmapRecord p = Page(next);
                if (failing) KernelSeamFailNth(SEAM_GLOBAL, 1);
                const int32_t rc = InsertBitmapListItem(list, at, &p);
                EXPECT_EQ(rc, failing ? -1 : 1);
                if (rc == 1)
                    model.insert(model.begin() + std::min<size_t>(at, model.size()), next++);
                else
                    FreeBitmap(&p);
            } else if (op == 1) {
                BitmapRecord taken;
                if (failing) KernelSeamFailNth(SEAM_GLOBAL, 1);
                const int32_t rc = RemoveBitmapListItem(list, at, &taken);
                // Removal needs no memory: a failed shrink keeps the larger array.
                EXPECT_EQ(rc, inside ? 1 : -13);
                if (rc == 1) {
                    EXPECT_EQ(MarkOf(&taken), model[at]);
                    FreeBitmap(&taken);
                    model.erase(model.begin() + at);
                }
            } else if (op == 2) {
                if (failing) KernelSeamFailNth(SEAM_GLOBAL, 1);
                const int32_t rc = DeleteBitmapListItems(list, at, count);
                EXPECT_EQ(rc, inside && count ? 1 : -13);
                if (rc == 1) model.erase(model.begin() + at, model.begin() + at + cut);
            } else {
                BitmapList out = nullptr;
                if (failing) KernelSeamFailNth(SEAM_GLOBAL, 1);
                const int32_t rc = op == 3 ? CopyBitmapListItems(&out, list, at, count)
                                           : ExtractBitmapListItems(&out, list, at, count);
                EXPECT_EQ(rc, !inside || !count ? -13 : failing ? -1 : 1);
                if (rc == 1) {
                    EXPECT_EQ(marksOf(out), std::vector<uint8_t>(model.begin() + at, model.begin() + at + cut));
                    if (op == 4) model.erase(model.begin() + at, model.begin() + at + cut);
                    EXPECT_EQ(DestroyBitmapList(out), 1);
                } else {
                    EXPECT_EQ(out, nullptr);
                }
            }
            KernelSeamReset();
            ASSERT_EQ(marksOf(list), model);
        }
        EXPECT_EQ(DestroyBitmapList(list), 1);
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// The same page inserted twice names one storage from two items: deleting
// one leaves the other whole, and deleting or destroying both frees the
// page once (a second free released its page-file mapping again, under the
// next bitmap that was given it).
TEST(BitmapLists, APageHeldTwiceIsFreedOnce) {
    struct Case {
        const char* what;
        uint32_t first, count;  // a deletion before the list is destroyed, or none
        uint8_t left;           // the mark of the page left at index 0 after it
    };
    const Case cases[] = {{"destroyed", 0, 0, 0},
                          {"first deleted", 0, 1, 7},
                          {"second deleted", 1, 1, 7},
                          {"both deleted", 0, 2, 0},
                          {"from the middle", 1, 2, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LiveCounts before = LiveCounts::Now();
        {
            BitmapList list = nullptr;
            ASSERT_EQ(CreateBitmapList(&list), 1);
            BitmapRecord twice = Page(7), other = Page(9);
            if (c.left == 9) {
                ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, &other), 1);
            }
            ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, &twice), 1);
            ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, &twice), 1);
            if (c.left != 9) {
                ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, &other), 1);
            }
            if (c.count) {
                EXPECT_EQ(DeleteBitmapListItems(list, c.first, c.count), 1);
                EXPECT_EQ(CountOf(list), 3u - c.count);
                if (c.left) {
                    EXPECT_EQ(MarkAt(list, 0), c.left);
                }
                if (c.left == 7) {
                    EXPECT_EQ(MarkAt(list, 1), 9);
                }
            }
            EXPECT_EQ(DestroyBitmapList(list), 1);
        }
        EXPECT_EQ(LiveCounts::Now(), before);
    }
}

// Bytes of a list's array as allocated, or 0 without one.
static uint64_t ArrayBytes(BitmapList list) {
    const auto* h = static_cast<const BitmapListHeader*>(GlobalLock(list));
    GlobalUnlock(list);
    return h && h->items ? GlobalSize(GlobalHandle(h->items)) : 0;
}

// A long run of appends: the array may move at every growth, so the bytes it
// holds summed over its growths must stay in proportion to its final size
// (growing by one item made a list of a hundred thousand pages copy
// gigabytes). A small list's array holds exactly its items, before and after
// removals, and a large one gives back its room once it has lost a quarter.
TEST(BitmapLists, LongRunsOfAppendsGrowTheArrayInProportion) {
    BitmapList list = nullptr;
    ASSERT_EQ(CreateBitmapList(&list), 1);
    for (uint32_t n = 1; n <= 300; ++n) {
        ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, nullptr), 1);
        ASSERT_EQ(ArrayBytes(list), uint64_t(n) * BITMAP_RECORD_SIZE) << n;
    }
    for (uint32_t n = 300; n-- > 250;) {
        ASSERT_EQ(RemoveBitmapListItem(list, n / 2, nullptr), 1);
        ASSERT_EQ(ArrayBytes(list), uint64_t(n) * BITMAP_RECORD_SIZE) << n;
    }
    constexpr uint32_t kItems = 40000;
    uint64_t size = ArrayBytes(list), summed = 0;
    uint32_t growths = 0;
    for (uint32_t n = CountOf(list); n < kItems; ++n) {
        ASSERT_EQ(InsertBitmapListItem(list, UINT32_MAX, nullptr), 1);
        const uint64_t now = ArrayBytes(list);
        ASSERT_GE(now, uint64_t(n + 1) * BITMAP_RECORD_SIZE);
        if (now != size) {
            summed += size = now;
            ++growths;
        }
    }
    EXPECT_EQ(CountOf(list), kItems);
    EXPECT_GT(growths, 0u);
    EXPECT_LE(summed, 12 * size) << growths << " growths to " << size << " bytes";
    EXPECT_LE(size, uint64_t(kItems) * BITMAP_RECORD_SIZE * 5 / 4);
    // Removals keep a large array's room until a quarter of it is spare.
    const uint64_t full = size;
    for (uint32_t n = kItems; n > kItems * 15 / 16; --n) ASSERT_EQ(RemoveBitmapListItem(list, n - 1, nullptr), 1);
    EXPECT_EQ(ArrayBytes(list), full);
    while (CountOf(list) > 300) ASSERT_EQ(RemoveBitmapListItem(list, CountOf(list) - 1, nullptr), 1);
    EXPECT_EQ(ArrayBytes(list), 300u * BITMAP_RECORD_SIZE);
    EXPECT_EQ(DestroyBitmapList(list), 1);
}

// Seeded lists of pages of several storage kinds (memory, memory tiles, disk,
// run-length 1-bit, some with a palette), each page inserted up to four
// times at random places among a few empty items, then deleted by random
// ranges and destroyed: after every step each remaining item's page is whole
// and the live blocks, mappings and files are those of the pages still named
// (a page freed too soon or twice shows there). Also with the kernel heap
// failing, when a deletion compares each item with every one still held.
TEST(BitmapLists, SharedPagesAreFreedWithTheirLastItem) {
    SeamGuard guard;
    const uint32_t kinds[] = {BMT_CONVENTIONAL, BMT_TILES, BMT_DISK, BMT_COMPRESSED};
    RGBQUAD grays[256];
    for (int i = 0; i < 256; ++i) grays[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
    for (bool heapFails : {false, true}) {
        for (uint32_t seed = 1; seed <= 16; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (heapFails ? ", heap failing" : ""));
            std::mt19937 rng(seed);
            const LiveCounts before = LiveCounts::Now();
            BitmapList list = nullptr;
            ASSERT_EQ(CreateBitmapList(&list), 1);
            const LiveCounts listed = LiveCounts::Now();
            // Each page with what it holds, measured as it is made.
            struct Made {
                BitmapRecord r;
                LiveCounts holds;
            };
            std::vector<Made> pages;
            const int n = 2 + int(rng() % 9);
            for (int p = 0; p < n; ++p) {
                const LiveCounts was = LiveCounts::Now();
                Made m{};
                // 8 pixels a row: the first byte of a row is the page's mark at either depth.
                const uint32_t kind = kinds[rng() % 4];
                const int bits = kind == BMT_COMPRESSED ? 1 : 8;
                ASSERT_EQ(CreateBitmap(&m.r, BITMAP_RECORD_SIZE, kind, 8, 2, bits, 0, rng() % 2 ? grays : nullptr, 4,
                                       nullptr, 0),
                          1);
                const uint8_t line[8] = {uint8_t(1 + p)};
                ASSERT_EQ(PutBitmapRow(&m.r, line, 0, 1), 1);
                const LiveCounts now = LiveCounts::Now();
                m.holds = {now.global - was.global, now.heap - was.heap, now.mapping - was.mapping,
                           now.file - was.file};
                pages.push_back(m);
            }
            // The model: each item's page, -1 for an empty item.
            std::vector<int> items;
            const auto insert = [&](int p) {
                const uint32_t at = uint32_t(rng() % (items.size() + 1));
                ASSERT_EQ(InsertBitmapListItem(list, at, p < 0 ? nullptr : &pages[p].r), 1);
                items.insert(items.begin() + at, p);
            };
            for (int p = 0; p < n; ++p)
                for (uint32_t t = 1 + rng() % 4; t-- > 0;) insert(p);
            for (uint32_t t = rng() % 3; t-- > 0;) insert(-1);
            const auto check = [&] {
                ASSERT_EQ(CountOf(list), items.size());
                LiveCounts want = listed;
                want.global += items.empty() ? 0 : 1;  // the array
                for (int p = 0; p < n; ++p)
                    if (std::find(items.begin(), items.end(), p) != items.end()) {
                        want.global += pages[p].holds.global;
                        want.heap += pages[p].holds.heap;
                        want.mapping += pages[p].holds.mapping;
                        want.file += pages[p].holds.file;
                    }
                EXPECT_EQ(LiveCounts::Now(), want);
                for (uint32_t i = 0; i < items.size(); ++i)
                    if (items[i] >= 0) {
                        BitmapRecord r;
                        uint8_t mark = 0;
                        ASSERT_EQ(GetBitmapListItem(list, i, &r, BITMAP_RECORD_SIZE), 1);
                        EXPECT_EQ(GetBitmapRow(&r, &mark, 0, 1), 1);
                        EXPECT_EQ(mark, 1 + items[i]) << "item " << i;
                    }
            };
            check();
            for (int step = 0; step < 4 && !items.empty(); ++step) {
                const uint32_t first = uint32_t(rng() % items.size()), count = 1 + uint32_t(rng() % 8);
                // Removals stop at the first empty item of the range.
                const uint32_t end = std::min<uint32_t>(first + count, uint32_t(items.size()));
                uint32_t gone = first;
                while (gone < end && items[gone] >= 0) ++gone;
                KernelSeamFailAll(SEAM_HEAP, heapFails);
                const int32_t rc = DeleteBitmapListItems(list, first, count);
                KernelSeamFailAll(SEAM_HEAP, false);
                EXPECT_EQ(rc, gone < end ? -789 : 1);
                items.erase(items.begin() + first, items.begin() + gone);
                check();
            }
            KernelSeamFailAll(SEAM_HEAP, heapFails);
            EXPECT_EQ(DestroyBitmapList(list), 1);
            KernelSeamFailAll(SEAM_HEAP, false);
            // Pages no item named any more were freed by the deletions.
            EXPECT_EQ(LiveCounts::Now(), before);
        }
    }
}
