#include "test_util.h"
#include "tests/support/together.h"
#include <atomic>
#include <thread>

namespace {

int32_t VORN_API CountingCallback(int32_t percent, void* user) {
    auto* seen = static_cast<std::vector<int32_t>*>(user);
    seen->push_back(percent);
    return 1;
}

int32_t VORN_API StopAt50(int32_t percent, void*) { return percent >= 50 ? 7 : 1; }

std::vector<void*> g_destroyed;
void VORN_API RecordDestroy(void* value) { g_destroyed.push_back(value); }

}  // namespace

TEST(ThreadState, NewThreadGetsDefaults) {
    RunOnThread([] {
        KernelThreadBlock* b = GetKernelThreadBlock();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GetDefaultDitheringMethod(), 7u);
        EXPECT_EQ(GetDefaultXResolution(), 150);
        EXPECT_EQ(GetDefaultYResolution(), 150);
        uint32_t loader = 0;
        EXPECT_EQ(GetLoaderMemoryType(&loader), 1);
        EXPECT_EQ(loader, 1u);
        int32_t reserve, ceiling, tile, tiles, view;
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        EXPECT_EQ(reserve, 0);
        EXPECT_EQ(ceiling, 0x7FFFFFFF);
        EXPECT_EQ(tile, 0);
        EXPECT_EQ(tiles, -100);
        EXPECT_EQ(view, 1);
        EXPECT_EQ(b->files.open, &DefaultFileOpen);
        EXPECT_EQ(b->files.close, &DefaultFileClose);
        EXPECT_NE(b->tempDirectory[0], '\0');
        EXPECT_EQ(GetCurrentKernelBlock(), b);
        EXPECT_EQ(StartKernelThread(), 1);  // a second start keeps the block
        EXPECT_EQ(GetKernelThreadBlock(), b);
    });
}

TEST(ThreadState, TwoThreadsKeepTheirOwnSettings) {
    uint32_t table[4];
    ASSERT_EQ(SetMemoryThresholds(1234, 0, 0, 0, 0, 1), 1);
    SetThreadColorTable(table);
    KernelThreadBlock* mine = GetKernelThreadBlock();
    KernelThreadBlock* other = nullptr;
    int32_t otherReserve = -1;
    uint32_t* otherTable = table;
    RunOnThread([&] {
        other = GetKernelThreadBlock();
        GetMemoryThresholds(&otherReserve, nullptr, nullptr, nullptr, nullptr);
        otherTable = GetThreadColorTable();
        SetMemoryThresholds(99, 0, 0, 0, 0, 1);
    });
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherReserve, 0);
    EXPECT_EQ(otherTable, nullptr);
    int32_t reserve = 0;
    GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(reserve, 1234);
    EXPECT_EQ(SetThreadColorTable(nullptr), table);
    SetMemoryThresholds(0, 0, 0, 0, 0, 1);
}

TEST(ThreadState, FallbackBlockWhenNoBlockCanBeMade) {
    SeamGuard seam;
    GetKernelThreadBlock();                           // the kernel's slot exists: a new thread only needs its block
    for (int failing = 1; failing <= 2; ++failing) {  // the block, then its binding
        RunOnThread([&] {
            KernelSeamFailNth(SEAM_HEAP, failing);
            EXPECT_EQ(StartKernelThread(), 0);
            KernelSeamFailAll(SEAM_HEAP, true);
            EXPECT_EQ(GetKernelThreadBlock(), nullptr);
            EXPECT_NE(GetCurrentKernelBlock(), nullptr);
            EXPECT_EQ(GetDefaultDitheringMethod(), 0u);  // no defaults in the fallback
            EXPECT_EQ(RoutedOpen("x", 0, 0), -1);        // nor file routines
            BitmapRecord r{};
            EXPECT_EQ(InitBitmapHandle(&r, 164, 4, 4, 8), 1);
            EXPECT_EQ(r.xResolution, 150);
            EXPECT_EQ(r.yResolution, 150);
            EXPECT_EQ(r.ditheringMethod, 0u);
            KernelSeamReset();
            // Once memory is back the thread gets a block of its own.
            ASSERT_NE(GetKernelThreadBlock(), nullptr);
            EXPECT_EQ(GetDefaultDitheringMethod(), 7u);
        });
    }
}

// A thread without a block of its own (every heap allocation fails) that
// sets its settings: they were written into the fallback block that every
// thread short of memory shares, so another such thread took this thread's
// memory budget, loader type, temporary folder and spare pair, and called
// its progress callbacks with its user data (on whatever that pointed at
// by then), while the thread itself lost them at its next call, which made
// it a block of its own. The setters with a result now answer -1, the
// callbacks are not kept (the thread has none to hand back), and the
// fallback block stays as it was.
TEST(ThreadState, SettingsOfAThreadWithoutABlockAreNotKeptInTheFallbackBlock) {
    SeamGuard seam;
    GetKernelThreadBlock();  // the kernel's slot exists: a new thread only needs its block
    const std::string folder = TempDir();
    std::vector<int32_t> seen;
    RunOnThread([&] {
        KernelSeamFailAll(SEAM_HEAP, true);
        const KernelThreadBlock* fallback = GetCurrentKernelBlock();
        ASSERT_EQ(GetKernelThreadBlock(), nullptr);
        const KernelThreadBlock before = *fallback;
        EXPECT_EQ(SetMemoryThresholds(4096, 77, 1 << 20, 3, 2, 31), VS_NO_MEMORY);
        EXPECT_EQ(SetLoaderMemoryType(BMT_DISK), VS_NO_MEMORY);
        EXPECT_EQ(SetTempDirectory(folder.c_str()), VS_NO_MEMORY);
        EXPECT_EQ(SetThreadSparePair(5, 6), VS_NO_MEMORY);
        StatusCallback old = &StopAt50;
        void* oldUser = &seen;
        SetStatusCallback(CountingCallback, &seen, &old, &oldUser);
        EXPECT_EQ(old, nullptr);
        EXPECT_EQ(oldUser, nullptr);
        CopyStatusCallback oldCopy = &StopAt50;
        SetCopyStatusCallback(CountingCallback, &seen, &oldCopy, nullptr);
        EXPECT_EQ(oldCopy, nullptr);
        void* user = &seen;
        EXPECT_EQ(GetStatusCallback(&user), nullptr);
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(GetCopyStatusCallback(nullptr), nullptr);
        EXPECT_EQ(GetCurrentKernelBlock(), fallback);
        EXPECT_EQ(memcmp(&before, fallback, sizeof before), 0) << "the fallback block was written";
        // Bad arguments are told apart from no memory.
        EXPECT_EQ(SetMemoryThresholds(-101, 0, 0, 0, 0, 1), VS_INVALID_PARAM);
        EXPECT_EQ(SetLoaderMemoryType(3), VS_INVALID_PARAM);
        EXPECT_EQ(SetTempDirectory(nullptr), VS_INVALID_PARAM);
        KernelSeamReset();
        // With memory back the thread's own block takes its settings.
        ASSERT_NE(GetKernelThreadBlock(), nullptr);
        EXPECT_EQ(SetMemoryThresholds(4096, 0, 0, 0, 0, 1), VS_OK);
        int32_t reserve = 0;
        GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(reserve, 4096);
        EXPECT_EQ(SetThreadSparePair(5, 6), VS_OK);
        SetStatusCallback(CountingCallback, &seen, nullptr, nullptr);
        EXPECT_EQ(GetStatusCallback(nullptr), &CountingCallback);
        SetStatusCallback(nullptr, nullptr, nullptr, nullptr);
        ReleaseKernelThreadData(0);
    });
    const KernelThreadBlock* fallback = nullptr;
    RunOnThread([&] {
        KernelSeamFailAll(SEAM_HEAP, true);
        fallback = GetCurrentKernelBlock();
        EXPECT_EQ(GetStatusCallback(nullptr), nullptr) << "another thread's callback";
        uint32_t a = 1, b = 1;
        EXPECT_EQ(GetThreadSparePair(&a, &b), VS_OK);
        EXPECT_EQ(a + b, 0u);
        KernelSeamReset();
    });
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(seen.empty());
}

// A thread without a block of its own (every heap allocation fails) that
// installs a colour table: it went into the fallback block, where another
// such thread's conversions with the thread's table looked colours up in
// it (cached for another palette, or freed by then), and this thread's next
// call made it a block of its own without it. Such a thread keeps no table
// and is handed back none.
TEST(ThreadState, AColourTableOfAThreadWithoutABlockIsNotKeptInTheFallbackBlock) {
    SeamGuard seam;
    GetKernelThreadBlock();  // the kernel's slot exists: a new thread only needs its block
    uint32_t table[4] = {};
    RunOnThread([&] {
        KernelSeamFailAll(SEAM_HEAP, true);
        ASSERT_EQ(GetKernelThreadBlock(), nullptr);
        EXPECT_EQ(SetThreadColorTable(table), nullptr);
        EXPECT_EQ(GetThreadColorTable(), nullptr) << "the table went into the fallback block";
        EXPECT_EQ(GetCurrentKernelBlock()->colorTable, nullptr);
        KernelSeamReset();
        EXPECT_EQ(SetThreadColorTable(table), nullptr);  // the thread's own block now
        EXPECT_EQ(GetThreadColorTable(), table);
        EXPECT_EQ(SetThreadColorTable(nullptr), table);
        ReleaseKernelThreadData(0);
    });
    RunOnThread([&] {
        KernelSeamFailAll(SEAM_HEAP, true);
        EXPECT_EQ(GetThreadColorTable(), nullptr) << "another thread's table";
        KernelSeamReset();
        ReleaseKernelThreadData(0);
    });
}

TEST(ThreadState, StatusCallbackMuteAndRestore) {
    std::vector<int32_t> seen;
    SetStatusCallback(CountingCallback, &seen, nullptr, nullptr);
    StatusCallback old = nullptr;
    void* oldUser = nullptr;
    SetStatusCallback(nullptr, nullptr, &old, &oldUser);
    EXPECT_EQ(old, &CountingCallback);
    EXPECT_EQ(oldUser, &seen);
    void* user = &old;
    EXPECT_EQ(GetStatusCallback(&user), nullptr);
    EXPECT_EQ(user, nullptr);
    SetStatusCallback(old, oldUser, nullptr, nullptr);
    EXPECT_EQ(GetStatusCallback(&user), &CountingCallback);
    EXPECT_EQ(user, &seen);
    SetStatusCallback(nullptr, nullptr, nullptr, nullptr);
}

TEST(ThreadState, SparePairAndColorTable) {
    uint32_t a = 0, b = 0;
    EXPECT_EQ(SetThreadSparePair(5, 6), 1);
    EXPECT_EQ(GetThreadSparePair(&a, &b), 1);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(GetThreadSparePair(nullptr, &b), VS_INVALID_PARAM);
    RunOnThread([] {
        uint32_t t[1];
        EXPECT_EQ(SetThreadColorTable(t), nullptr);
        EXPECT_EQ(GetThreadColorTable(), t);
    });
}

TEST(ThreadSlots, ValuesPerThreadAndDestruction) {
    g_destroyed.clear();
    ThreadDataSlot* slot = CreateThreadSlot(RecordDestroy);
    ASSERT_NE(slot, THREAD_SLOT_NONE);
    int mine = 0, theirs = 0;
    EXPECT_EQ(SetThreadSlotValue(slot, &mine), 1);
    RunOnThread([&] {
        EXPECT_EQ(GetThreadSlotValue(slot), nullptr);  // others' values are not seen
        EXPECT_EQ(SetThreadSlotValue(slot, &theirs), 1);
        EXPECT_EQ(GetThreadSlotValue(slot), &theirs);
    });
    EXPECT_EQ(GetThreadSlotValue(slot), &mine);
    // Replacing a value does not destroy the old one.
    int again = 0;
    EXPECT_EQ(SetThreadSlotValue(slot, &again), 1);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(DeleteThreadSlot(slot), 1);
    EXPECT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(DeleteThreadSlot(slot), 0);
    EXPECT_EQ(SetThreadSlotValue(slot, &mine), 0);
    EXPECT_EQ(GetThreadSlotValue(slot), nullptr);
}

TEST(ThreadSlots, ThreadReleaseDropsOnlyThatThreadsValues) {
    g_destroyed.clear();
    ThreadDataSlot* shared = CreateThreadSlot(RecordDestroy);
    ThreadDataSlot* onlyThere = CreateThreadSlot(RecordDestroy);
    int mine = 0, theirs = 0, lone = 0;
    SetThreadSlotValue(shared, &mine);
    RunOnThread([&] {
        SetThreadSlotValue(shared, &theirs);
        SetThreadSlotValue(onlyThere, &lone);
        ReleaseThreadSlots(0);
        EXPECT_EQ(GetThreadSlotValue(shared), nullptr);
    });
    EXPECT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(GetThreadSlotValue(shared), &mine);
    EXPECT_EQ(DeleteThreadSlot(onlyThere), 0);  // emptied, so deleted
    EXPECT_EQ(DeleteThreadSlot(shared), 1);
}

TEST(ThreadSlots, AKeptSlotOutlivesTheReleaseOfItsLastValue) {
    g_destroyed.clear();
    ThreadDataSlot* kept = CreateThreadSlot(RecordDestroy);
    int lone = 0, later = 0;
    EXPECT_EQ(KeepThreadSlot(kept, 1), 1);
    EXPECT_EQ(KeepThreadSlot(kept, 1), 1);  // once is enough
    RunOnThread([&] {
        SetThreadSlotValue(kept, &lone);
        ReleaseThreadSlots(0);
    });
    EXPECT_EQ(g_destroyed.size(), 1u);
    RunOnThread([&] { EXPECT_EQ(SetThreadSlotValue(kept, &later), 1) << "the emptied slot is still there"; });
    // Unkept while it holds a value: it stays until deleted.
    EXPECT_EQ(KeepThreadSlot(kept, 0), 1);
    EXPECT_EQ(DeleteThreadSlot(kept), 1);
    EXPECT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(KeepThreadSlot(kept, 1), 0) << "a deleted slot is not known";
    // Unkept when empty: deleted at once, without a destructor call.
    ThreadDataSlot* empty = CreateThreadSlot(RecordDestroy);
    EXPECT_EQ(KeepThreadSlot(empty, 1), 1);
    EXPECT_EQ(KeepThreadSlot(empty, 0), 1);
    EXPECT_EQ(DeleteThreadSlot(empty), 0);
    EXPECT_EQ(g_destroyed.size(), 2u);
}

// A thread that ends without releasing its data leaves its values behind;
// a later thread that the system gives the same identifier starts afresh:
// it sees none of them, neither the kernel's settings and callbacks nor a
// slot's value.
TEST(ThreadSlots, ALaterThreadWithAnEndedThreadsIdentifierStartsAfresh) {
    g_destroyed.clear();
    ThreadDataSlot* slot = CreateThreadSlot(RecordDestroy);
    ASSERT_NE(slot, THREAD_SLOT_NONE);
    int left = 0;
    std::vector<int32_t> seen;
    DWORD endedId = 0;
    KernelThreadBlock* endedBlock = nullptr;
    RunOnThread([&] {
        endedId = GetCurrentThreadId();
        endedBlock = GetKernelThreadBlock();
        SetThreadSparePair(77, 88);
        SetStatusCallback(CountingCallback, &seen, nullptr, nullptr);
        SetMemoryThresholds(4321, 0, 0, 0, 0, 1);
        EXPECT_EQ(SetThreadSlotValue(slot, &left), 1);
    });  // ends without ReleaseKernelThreadData
    // The system hands out an ended thread's identifier again after a while.
    bool reused = false;
    for (int i = 0; i < 5000 && !reused; ++i)
        RunOnThread([&] {
            if (GetCurrentThreadId() != endedId) return;
            reused = true;
            EXPECT_EQ(GetThreadSlotValue(slot), nullptr);
            uint32_t a = 1, b = 1;
            EXPECT_EQ(GetThreadSparePair(&a, &b), 1);
            EXPECT_EQ(a, 0u);
            EXPECT_EQ(b, 0u);
            void* user = &a;
            EXPECT_EQ(GetStatusCallback(&user), nullptr);
            EXPECT_EQ(user, nullptr);
            int32_t reserve = -1;
            GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(reserve, 0);
            EXPECT_NE(GetKernelThreadBlock(), endedBlock);
            int mine = 0;
            EXPECT_EQ(SetThreadSlotValue(slot, &mine), 1);
            EXPECT_EQ(GetThreadSlotValue(slot), &mine);
            ReleaseKernelThreadData(0);  // its own values only
        });
    ASSERT_TRUE(reused) << "no thread got the identifier " << endedId << " again";
    EXPECT_EQ(g_destroyed.size(), 1u);  // the later thread's own value
    EXPECT_EQ(DeleteThreadSlot(slot), 1);
    EXPECT_EQ(g_destroyed.size(), 2u);  // the ended thread's value goes with the slot
    EXPECT_EQ(g_destroyed.back(), &left);
}

TEST(ThreadState, ProcessReleaseDestroysEveryBlock) {
    // Blocks of two threads; releasing all forgets the kernel's slot, and the
    // next call starts afresh with defaults.
    SetMemoryThresholds(77, 0, 0, 0, 0, 1);
    RunOnThread([] { GetKernelThreadBlock(); });
    const LiveCounts before = LiveCounts::Now();
    ReleaseKernelThreadData(1);
    EXPECT_LT(LiveCounts::Now().heap, before.heap);
    int32_t reserve = -1;
    GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(reserve, 0);
}

TEST(CopyProgress, PacesPercentagesOverTheLines) {
    std::vector<int32_t> seen;
    SetCopyStatusCallback(CountingCallback, &seen, nullptr, nullptr);
    CopyProgress p;
    ASSERT_EQ(BeginCopyProgress(&p, 3), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(StepCopyProgress(&p), 1);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 33, 66, 100}));

    // More lines than percent: called only when the accumulated remainder
    // makes a whole percent.
    seen.clear();
    ASSERT_EQ(BeginCopyProgress(&p, 200), 1);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(StepCopyProgress(&p), 1);
    EXPECT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.back(), 100);

    SetCopyStatusCallback(StopAt50, nullptr, nullptr, nullptr);
    ASSERT_EQ(BeginCopyProgress(&p, 4), 1);
    EXPECT_EQ(StepCopyProgress(&p), 1);
    EXPECT_EQ(StepCopyProgress(&p), 7);
    SetCopyStatusCallback(nullptr, nullptr, nullptr, nullptr);
}

namespace {
struct Job {
    int index;
    ThreadDataSlot* slot;
    HANDLE go;
    int failures;
};

DWORD WINAPI RunJob(void* p) {
    Job* job = static_cast<Job*>(p);
    WaitForSingleObject(job->go, INFINITE);
    for (int round = 0; round < 200; ++round) {
        const int32_t mine = job->index * 1000 + round;
        SetMemoryThresholds(mine, 0, 0, 0, 0, 1);
        SetThreadSlotValue(job->slot, &job->failures);
        BitmapRecord r{};
        if (CreateBitmap(&r, 164, 1, 16, 16, 8, 0, nullptr, 4, nullptr, 0) != 1) ++job->failures;
        FreeBitmap(&r);
        int32_t reserve = -1;
        GetMemoryThresholds(&reserve, nullptr, nullptr, nullptr, nullptr);
        if (reserve != mine) ++job->failures;
        if (GetThreadSlotValue(job->slot) != &job->failures) ++job->failures;
    }
    ReleaseThreadSlots(0);
    return 0;
}
}  // namespace

TEST(ThreadState, ManyThreadsAtOnce) {
    // Threads start their blocks, bind slot values and release them at the
    // same time; each keeps its own settings and values throughout.
    const int kThreads = 8;
    ThreadDataSlot* slot = CreateThreadSlot(nullptr);
    ASSERT_NE(slot, THREAD_SLOT_NONE);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Job jobs[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        jobs[i] = Job{i, slot, go, 0};
        threads[i] = CreateThread(nullptr, 0, RunJob, &jobs[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    SetEvent(go);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int i = 0; i < kThreads; ++i) {
        CloseHandle(threads[i]);
        EXPECT_EQ(jobs[i].failures, 0) << "thread " << i;
    }
    CloseHandle(go);
    // Every thread released its values: the slot went with the last of them.
    EXPECT_EQ(DeleteThreadSlot(slot), 0);
    EXPECT_NE(GetKernelThreadBlock(), nullptr);
}

// Threads that each start, use and release their data while no other thread
// holds a block: every release of the last block empties the kernel's slot
// while the others start theirs. Each start must still give the thread a
// block of its own with the defaults, never the fallback block or another
// slot's value.
TEST(ThreadState, StartsWhileTheLastBlockIsReleasedGetBlocksOfTheirOwn) {
    ReleaseKernelThreadData(1);
    constexpr int kThreads = 4, kRounds = 3000;
    std::atomic<int> failures{0};
    RunTogether(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            KernelThreadBlock* block = GetKernelThreadBlock();
            if (!block || GetCurrentKernelBlock() != block || block->ditheringMethod != 7 ||
                block->xResolution != 150 || block->files.read == nullptr)
                ++failures;
            ReleaseKernelThreadData(0);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    ReleaseKernelThreadData(1);
    EXPECT_NE(GetKernelThreadBlock(), nullptr);
}

// Bitmaps made, written, read back and freed on several threads at once, each
// freed by a thread other than the one that made it: plain storage large
// enough for the kept page-file mapping, and storage in temporary files
// (whose line windows all bitmaps share). A new bitmap reads all zero, every
// line reads back as written, and nothing stays allocated.
TEST(ThreadState, BitmapsMadeOnOneThreadAndFreedOnAnother) {
    struct Kind {
        uint32_t memoryType;
        int32_t width, height, bits;
    };
    const Kind kinds[] = {{BMT_CONVENTIONAL, 1200, 1200, 24},
                          {BMT_DISK, 700, 300, 8},
                          {BMT_CONVENTIONAL, 333, 41, 1},
                          {BMT_DISK, 64, 2000, 24}};
    ReleaseKernelThreadData(1);
    const LiveCounts before = LiveCounts::Now();
    constexpr int kThreads = 6, kRounds = 12;
    std::vector<BitmapRecord> handed(kThreads * kRounds);
    std::vector<std::atomic<int>> ready(kThreads * kRounds);
    std::atomic<int> failures{0};
    auto pattern = [](uint32_t seed, int32_t line, std::vector<uint8_t>& row) {
        uint32_t s = seed * 2654435761u + uint32_t(line) * 40503u;
        for (auto& b : row) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Kind& k = kinds[(t + round) % 4];
                BitmapRecord& b = handed[size_t(t * kRounds + round)];
                b = BitmapRecord{};
                if (CreateBitmap(&b, BITMAP_RECORD_SIZE, k.memoryType, k.width, k.height, k.bits, CO_BGR, nullptr, 1,
                                 nullptr, 0) != 1) {
                    ++failures;
                    continue;
                }
                const uint32_t seed = uint32_t(t * 1000 + round);
                std::vector<uint8_t> row(b.bytesPerLine), back(b.bytesPerLine);
                for (int32_t y = 0; y < k.height; y += 7) {
                    if (GetBitmapRow(&b, back.data(), y, b.bytesPerLine) < 0 ||
                        back != std::vector<uint8_t>(b.bytesPerLine, 0))
                        ++failures;
                }
                for (int32_t y = 0; y < k.height; ++y) {
                    pattern(seed, y, row);
                    if (PutBitmapRow(&b, row.data(), y, b.bytesPerLine) < 0) ++failures;
                }
                for (int32_t y = k.height - 1; y >= 0; --y) {
                    pattern(seed, y, row);
                    if (GetBitmapRow(&b, back.data(), y, b.bytesPerLine) < 0 || back != row) ++failures;
                }
                ready[size_t(t * kRounds + round)] = 1;
                // The neighbour's bitmap of this round, made on its thread, is freed here.
                const size_t theirs = size_t(((t + 1) % kThreads) * kRounds + round);
                while (!ready[theirs].load()) Sleep(0);
                FreeBitmap(&handed[theirs]);
            }
            if (t % 2) ReleaseKernelThreadData(0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ReleaseKernelThreadData(1);
    EXPECT_EQ(LiveCounts::Now(), before);
}
