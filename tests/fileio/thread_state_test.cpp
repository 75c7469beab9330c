// Start of the file layer, per-thread blocks and the default option records.
#include "support.h"

#include "kernel/kernel_seam.h"

#include <gtest/gtest.h>

#include "tests/support/together.h"
#include <atomic>
#include <thread>

using namespace vorn::fileio;

namespace {

TEST(LoadOptions, InitRefusesNullAndWrongSizesAndFillsDefaults) {
    EXPECT_EQ(InitLoadOptions(nullptr, 44), -13);
    LoadOptions options;
    memset(&options, 0xAB, sizeof options);
    EXPECT_EQ(InitLoadOptions(&options, 43), -789);
    EXPECT_EQ(InitLoadOptions(&options, 45), -789);
    EXPECT_EQ(options.structSize, 0xABABABABu) << "a refused record is untouched";
    ASSERT_EQ(InitLoadOptions(&options, 44), 1);
    EXPECT_EQ(options.structSize, 44u);
    EXPECT_EQ(options.xResolution, 150);
    EXPECT_EQ(options.yResolution, 150);
    EXPECT_EQ(options.flags, 0u);
    EXPECT_EQ(options.pageNumber, 0);
    EXPECT_EQ(options.moduleWord24, 1u);
    EXPECT_EQ(options.moduleWord16 | options.moduleWords[0] | options.moduleWords[3], 0u);
}

TEST(SaveOptions, InitRefusesSizesNextTo1646AndFillsDefaults) {
    EXPECT_EQ(InitSaveOptions(nullptr, 1646), -13);
    SaveOptions options;
    memset(&options, 0xCD, sizeof options);
    EXPECT_EQ(InitSaveOptions(&options, 1645), -789);
    EXPECT_EQ(InitSaveOptions(&options, 1647), -789);
    EXPECT_EQ(options.structSize, 0xCDCDCDCDu);
    ASSERT_EQ(InitSaveOptions(&options, 1646), 1);
    EXPECT_EQ(options.structSize, 1646u);
    EXPECT_EQ(options.flags, 0x1000u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&options);
    for (size_t i = 4; i < sizeof options; ++i)
        if (i < 12 || i >= 16) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    // The layer's own default record is the same.
    EXPECT_EQ(memcmp(DefaultSaveOptions(), &options, sizeof options), 0);
    LoadOptions load;
    InitLoadOptions(&load, 44);
    EXPECT_EQ(memcmp(DefaultLoadOptions(), &load, sizeof load), 0);
}

uint32_t FloatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST(FileThreadBlock, FirstCallMakesABlockWithTheModuleDefaults) {
    FileThreadBlock* block = GetFileThreadBlock();
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block, FallbackFileThreadBlock());
    EXPECT_EQ(GetFileThreadBlock(), block) << "the second call finds the same block";

    const uint32_t save[35] = {
        140, 1, 1, 1, FloatBits(25.0f), 10240, 0, 0, 640, 480, 0, 0, 1, 1, 1, 1, 1, 1, 5, 0, 64, 64, 0, 2, 0, 8,
        0,   0, 0, 0, FloatBits(0.5f),  0,     0, 0, 0};
    EXPECT_EQ(memcmp(block->saveOptionRecord, save, sizeof save), 0);
    const int32_t words[8] = {-1, 0, 0, 0, 0, 640, 480, 0};
    EXPECT_EQ(memcmp(block->defaultWords, words, sizeof words), 0);
    const uint32_t defaults[24] = {96, 1, 72, 72, 24, 4, 1};
    EXPECT_EQ(memcmp(block->moduleDefaults, defaults, sizeof defaults), 0);
    const uint32_t colours[17] = {68,       1, 1,        1,        1,        1,        1,        1,       1,
                                  0xFFFFFF, 0, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00};
    EXPECT_EQ(memcmp(block->colourRecord, colours, sizeof colours), 0);
    EXPECT_EQ(block->word3096, 8u);
    EXPECT_EQ(block->word3100, 96u);
    EXPECT_EQ(block->word3104, 0u);
    EXPECT_EQ(block->pageDefaults.structSize, 52u);
    const double page[6] = {1.0, 1.0, 1.25, 1.25, 8.27, 11.69};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(block->pageDefaults.values[i], page[i]);
    // A new thread's block has nothing else set.
    std::thread fresh([] {
        FileThreadBlock* b = GetFileThreadBlock();
        EXPECT_EQ(b->resolvedPath[0], 0);
        EXPECT_EQ(b->loadInfoCallback, nullptr);
        EXPECT_EQ(b->markerBlock, nullptr);
        EXPECT_EQ(b->nodeChain, nullptr);
        EXPECT_EQ(b->compressStream, 0u);
        EXPECT_EQ(b->pushBlock, nullptr);
    });
    fresh.join();
}

int32_t VORN_API CallbackA(int32_t, LoadInfoRecord*, uint32_t) { return 1; }

TEST(FileThreadBlock, EachThreadHasItsOwnBlockAndLoadInfoCallback) {
    FileThreadBlock* mine = GetFileThreadBlock();
    SetLoadInfoCallback(&CallbackA, 77);
    const uint32_t before = FileThreadBlockCount();
    FileThreadBlock* other = nullptr;
    LoadInfoCallback otherFirst = &CallbackA, otherAfter = &CallbackA;
    std::thread worker([&] {
        otherFirst = SetLoadInfoCallback(nullptr, 5);  // a new thread has none
        other = GetFileThreadBlock();
        otherAfter = other->loadInfoCallback;
    });
    worker.join();
    EXPECT_NE(other, mine);
    EXPECT_NE(other, FallbackFileThreadBlock());
    EXPECT_EQ(otherFirst, nullptr);
    EXPECT_EQ(otherAfter, nullptr);
    EXPECT_EQ(FileThreadBlockCount(), before + 1);
    EXPECT_EQ(SetLoadInfoCallback(nullptr, 0), &CallbackA) << "this thread's callback stayed";
    EXPECT_EQ(GetLoadInfoUserData(), 0u);
}

// A thread whose file block cannot be made (heap allocations fail) that
// installs a load-info callback: it went into the fallback block that every
// thread short of memory shares, so other such threads' loads were described
// by it, with this thread's user data, while this thread's next call made it
// a block of its own without it. Such a thread keeps no callback (and has
// none to hand back); the fallback block stays without one.
TEST(FileThreadBlock, ALoadInfoCallbackOfAThreadWithoutItsBlockIsNotKeptInTheFallbackBlock) {
    GetFileThreadBlock();  // the layer runs
    ASSERT_EQ(FallbackFileThreadBlock()->loadInfoCallback, nullptr);
    LoadInfoCallback previous = &CallbackA, inFallback = &CallbackA, later = &CallbackA;
    uint32_t userInFallback = 1;
    std::thread worker([&] {
        KernelSeamFailAll(SEAM_HEAP, true);
        previous = SetLoadInfoCallback(&CallbackA, 77);
        inFallback = FallbackFileThreadBlock()->loadInfoCallback;
        userInFallback = FallbackFileThreadBlock()->loadInfoUser;
        KernelSeamReset();
        later = SetLoadInfoCallback(nullptr, 0);  // on the thread's own block now
        ReleaseKernelThreadData(0);
    });
    worker.join();
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(inFallback, nullptr) << "the callback went into the fallback block";
    EXPECT_EQ(userInFallback, 0u);
    EXPECT_EQ(later, nullptr);
    FallbackFileThreadBlock()->loadInfoCallback = nullptr;
    FallbackFileThreadBlock()->loadInfoUser = 0;
}

TEST(FileThreadBlock, DestructionFreesModuleAreasAndLeavesUntaggedMarkers) {
    std::thread keepAlive([] { GetFileThreadBlock(); });  // the count stays above 0
    keepAlive.join();
    auto* block = static_cast<FileThreadBlock*>(KernelCalloc(1, sizeof(FileThreadBlock)));
    ASSERT_NE(block, nullptr);
    block->allocations[0].pointer = KernelAlloc(10);
    block->allocations[0].word = 3;
    block->allocations[244].pointer = KernelAlloc(20);
    auto* node = static_cast<ModuleNode*>(KernelCalloc(1, sizeof(ModuleNode)));
    node->data = KernelAlloc(8);
    node->next = static_cast<ModuleNode*>(KernelCalloc(1, sizeof(ModuleNode)));
    block->nodeChain = node;
    block->moduleBlockFlag = 1;
    block->moduleBlock = KernelAlloc(4);
    auto* untagged = static_cast<uint32_t*>(GlobalAllocPtr(16, 1));
    memcpy(untagged, "XMRK", 4);
    block->markerBlock = untagged;
    const uint32_t count = FileThreadBlockCount();
    DestroyFileThreadBlock(block);
    EXPECT_EQ(FileThreadBlockCount(), count - 1);
    // The untagged block is still allocated and still ours to free.
    EXPECT_EQ(GlobalSize(GlobalHandle(untagged)), 16u);
    EXPECT_EQ(memcmp(untagged, "XMRK", 4), 0);
    GlobalFreePtr(untagged);

    // A tagged marker block and the block it names are freed with the block.
    auto* tagged = static_cast<uint32_t*>(GlobalAllocPtr(16, 1));
    memcpy(tagged, "VMRK", 4);
    void* inner = GlobalAllocPtr(8, 1);
    tagged[2] = uint32_t(uintptr_t(inner));
    HGLOBAL taggedHandle = GlobalHandle(tagged), innerHandle = GlobalHandle(inner);
    auto* second = static_cast<FileThreadBlock*>(KernelCalloc(1, sizeof(FileThreadBlock)));
    second->markerBlock = tagged;
    std::thread keep2([] { GetFileThreadBlock(); });
    keep2.join();
    DestroyFileThreadBlock(second);
    EXPECT_EQ(GlobalFlags(taggedHandle), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalFlags(innerHandle), GMEM_INVALID_HANDLE);
}

}  // namespace

namespace {

TEST(FileLayer, RestartsAfterTheLastBlockIsDestroyed) {
    GetFileThreadBlock();
    ASSERT_EQ(AcquireFilter(FilterByCode("TIF")), 1u);
    ReleaseFilter(1, FilterByCode("TIF"));
    ApplyPreloadList();
    // Process detach: every thread's values of every slot are destroyed.
    ReleaseKernelThreadData(1);
    EXPECT_EQ(FileThreadBlockCount(), 0u);
    EXPECT_EQ(FilterByCode("TIF")->module, nullptr) << "the last block unloads every module";

    FileThreadBlock* block = GetFileThreadBlock();
    ASSERT_NE(block, FallbackFileThreadBlock());
    EXPECT_EQ(FileThreadBlockCount(), 1u);
    EXPECT_EQ(block->word3096, 8u);
    EXPECT_EQ(DefaultLoadOptions()->xResolution, 150);
    EXPECT_EQ(DefaultSaveOptions()->structSize, 1646u);
    const FilterCacheView view = InspectFilterCache();
    EXPECT_EQ(view.count, 0u);
    EXPECT_EQ(view.preloadApplied, 0u);
    for (int i = 0; i < kFilterCount; ++i) {
        EXPECT_EQ(FilterByIndex(i)->enabled, 1u);
        EXPECT_EQ(FilterByIndex(i)->module, nullptr);
    }
}

}  // namespace

namespace {

// The layer stops whenever its last block goes and unloads its modules. A
// module loaded again must cost the process nothing more each time: its
// thread-local-storage indices are few, and a runtime that finds none left
// aborts the process.
TEST(FileLayer, ModulesLoadedAgainTakeNoFurtherTlsIndices) {
    ReleaseKernelThreadData(1);
    int loaded = 0;
    auto cycle = [&] {
        std::thread([&] {
            for (const char* code : {"TIF", "BMP", "PCX", "GIF", "PNG"}) {
                if (AcquireFilter(FilterByCode(code)) != 1) continue;
                ++loaded;
                ReleaseFilter(1, FilterByCode(code));
            }
            ApplyPreloadList();
            ReleaseKernelThreadData(0);
        }).join();
    };
    auto nextIndex = [] {
        const DWORD i = TlsAlloc();
        TlsFree(i);
        return i;
    };
    cycle();  // the first loads may take what they keep
    const DWORD before = nextIndex();
    for (int i = 0; i < 40; ++i) cycle();
    EXPECT_EQ(loaded, 41 * 5);
    EXPECT_EQ(nextIndex(), before);
    EXPECT_EQ(FilterByCode("TIF")->module, nullptr) << "the table still lets its modules go";
}

}  // namespace

namespace {

// A strip stream started on one thread and finished on another: the starting
// thread may end, and with it the last block, while the stream is open; the
// stream's module stays loaded until no stream is open.
TEST(FileLayer, AStreamOutlivesTheThreadThatStartedIt) {
    ReleaseKernelThreadData(1);
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string name = std::string(dir) + "vorn_handover.tif";
    SaveDataHandle stream = nullptr;
    int32_t started = 0;
    std::thread([&] {
        started = StartSaveData(&stream, name.c_str(), 1, 1, 1, 16, 4, 8, nullptr, 0, 100, 100, 0, nullptr);
        ReleaseKernelThreadData(0);
    }).join();
    ASSERT_EQ(started, 1);
    EXPECT_EQ(FileThreadBlockCount(), 0u);
    EXPECT_NE(FilterByCode("TIF")->module, nullptr) << "an open stream keeps its module";
    int32_t fed = 0, stopped = 0;
    std::thread([&] {
        const std::vector<uint8_t> rows(64, 0x80);
        fed = SaveData(stream, rows.data(), uint32_t(rows.size()));
        stopped = StopSaveData(stream);
        ReleaseKernelThreadData(0);
    }).join();
    EXPECT_EQ(fed, 1);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(FileThreadBlockCount(), 0u);
    EXPECT_EQ(FilterByCode("TIF")->module, nullptr) << "with no stream open the last block unloads every module";
    FileInfoRecord info;
    EXPECT_EQ(GetFileInformation(name.c_str(), &info, 1140, 1, nullptr), 1);
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 4);
    DeleteFileA(name.c_str());
}

}  // namespace

namespace {

// Threads that each start the layer, use it and release their data while no
// other thread holds a block: each release of the last block empties the
// layer's slot (and the kernel's) and stops the layer while the others
// start. Every start must give the thread a file block of its own with the
// defaults: never the fallback block, nor the kernel's block from a slot
// made where the layer's was.
TEST(FileLayer, StartsWhileTheLastBlockIsReleasedGetBlocksOfTheirOwn) {
    ReleaseKernelThreadData(1);
    constexpr int kThreads = 4, kRounds = 2000;
    std::atomic<int> failures{0};
    RunTogether(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            FileThreadBlock* block = GetFileThreadBlock();
            if (block == FallbackFileThreadBlock() || block->word3096 != 8 || block->word3100 != 96 ||
                GetFileThreadBlock() != block)
                ++failures;
            ReleaseKernelThreadData(0);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    ReleaseKernelThreadData(1);
    EXPECT_EQ(FileThreadBlockCount(), 0u);
}

}  // namespace

namespace {

struct Stopping {
    int32_t rows = 0;
    bool released = false;
};
int32_t VORN_API ReleaseEverything(uint32_t, ModuleBitmap*, const uint8_t*, uint32_t, int32_t, int32_t count,
                                   void* user) {
    auto* s = static_cast<Stopping*>(user);
    s->rows += count;
    if (!s->released) {
        // Process detach while the module's load is running: the last block
        // goes and the layer stops.
        ReleaseKernelThreadData(1);
        s->released = true;
    }
    return 1;
}

}  // namespace

// The layer stopped from inside a load's row callback leaves the module
// that is loading loaded until its use ends: the load returns into it and
// finishes, and the layer starts again for the next call.
TEST(FileLayer, StoppedFromInsideALoadKeepsTheModuleInUse) {
    for (const char* file : {"bmp_v3_24.bmp", "gif_3frames.gif"}) {
        SCOPED_TRACE(file);
        BitmapRecord b;
        memset(&b, 0, sizeof b);
        Stopping s;
        const int32_t rc =
            LoadFile(test::Fixture(file).c_str(), &b, 164, 0, 1, 0x3, &ReleaseEverything, &s, nullptr, nullptr);
        EXPECT_TRUE(s.released);
        EXPECT_EQ(rc, 1);
        EXPECT_GT(s.rows, 1);
        FreeBitmap(&b);
        // The layer works again.
        BitmapRecord again;
        memset(&again, 0, sizeof again);
        EXPECT_EQ(LoadBitmapFile(test::Fixture(file).c_str(), &again, 164, 0, 1, nullptr, nullptr), 1);
        FreeBitmap(&again);
    }
}
