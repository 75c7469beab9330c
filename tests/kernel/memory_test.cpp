#include "test_util.h"

#include <cstring>

TEST(HeapWrappers, AllocFreeReallocCalloc) {
    KernelFree(nullptr);
    auto* p = static_cast<uint8_t*>(KernelAlloc(16));
    ASSERT_NE(p, nullptr);
    memset(p, 0xAB, 16);
    p = static_cast<uint8_t*>(KernelRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0xAB);
    KernelFree(p);
    auto* z = static_cast<uint8_t*>(KernelCalloc(100, 3));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0);
    KernelFree(z);
    EXPECT_EQ(KernelCalloc(0x10000, 0x10001), nullptr);  // product does not fit 32 bits
    void* fresh = KernelRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    KernelFreeEx(fresh, 1, 2);
}

// The mapping a large freed bitmap leaves kept never stands between a caller
// and heap memory: with the rest of the address space taken, a 12 MB heap
// block (new, or grown from a small one) is had once the kept 13.5 MB view
// goes, which a failed first try lets go.
TEST(HeapWrappers, ABlockThatDoesNotFitLetsTheKeptMappingGo) {
    auto keepOne = []() -> uint8_t* {
        TestBitmap d;
        EXPECT_EQ(InitBitmapHandle(d.get(), 164, 3000, 1500, 24), 1);
        EXPECT_EQ(AllocateBitmap(d.get(), 1), 1);
        return d->data ? d->data - d->dataOffset : nullptr;
    };
    // Whether the kept view is still mapped there (the heap may have taken
    // its place since).
    auto mapped = [](const void* view) {
        MEMORY_BASIC_INFORMATION info{};
        return VirtualQuery(view, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
               info.Type == MEM_MAPPED;
    };
    const uint32_t bytes = 12u << 20;
    for (bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "grown" : "new");
        void* small = grow ? KernelAlloc(64) : nullptr;
        uint8_t* kept = keepOne();
        ASSERT_NE(kept, nullptr);
        ASSERT_TRUE(mapped(kept));
        // Every free region of the address space, taken.
        std::vector<void*> held;
        for (SIZE_T size = 0x40000000; size >= 0x10000; size /= 2)
            while (void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) held.push_back(p);
        void* block = grow ? KernelRealloc(small, bytes) : KernelAlloc(bytes);
        const bool stillKept = mapped(kept);
        for (void* p : held) VirtualFree(p, 0, MEM_RELEASE);
        EXPECT_NE(block, nullptr);
        EXPECT_FALSE(stillKept) << "the kept view is unmapped";
        if (block) {
            memset(block, 0x3C, bytes);
            KernelFree(block);
        } else {
            KernelFree(small);
        }
    }
}

TEST(GlobalWrappers, LockedMovableBlocks) {
    EXPECT_EQ(GlobalFreePtr(nullptr), 0);
    auto* z = static_cast<uint8_t*>(GlobalAllocPtr(64, 1));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
    HGLOBAL h = GlobalHandle(z);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);  // locked for its whole life
    memset(z, 0x5A, 64);
    z = static_cast<uint8_t*>(GlobalReAllocPtrZero(z, 4096));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[63], 0x5A);
    EXPECT_EQ(z[64], 0);
    EXPECT_EQ(z[4095], 0);
    EXPECT_EQ(GlobalFreePtr(z), 0);

    void* n = GlobalReAllocPtr(nullptr, 100);
    ASSERT_NE(n, nullptr);
    EXPECT_GE(GlobalSize(GlobalHandle(n)), 100u);
    GlobalFreePtrEx(n, 0, 0);
}

TEST(GlobalWrappers, FailedReallocKeepsTheOldBlock) {
    SeamGuard seam;
    const LiveCounts before = LiveCounts::Now();
    auto* p = static_cast<uint8_t*>(GlobalAllocPtrEx(32, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    p[0] = 42;
    KernelSeamFailNth(SEAM_GLOBAL, 1);
    EXPECT_EQ(GlobalReAllocPtr(p, 1 << 20), nullptr);
    EXPECT_EQ(p[0], 42);
    GlobalFreePtr(p);
    KernelSeamFailNth(SEAM_GLOBAL, 1);
    EXPECT_EQ(GlobalAllocPtrNoZero(8), nullptr);
    EXPECT_EQ(LiveCounts::Now(), before);
}

// A resize to 0 bytes keeps a live block: the caller's address stays valid
// and is freed once, whatever the answer.
TEST(GlobalWrappers, ResizeToZeroKeepsALiveBlock) {
    const LiveCounts before = LiveCounts::Now();
    for (int zero = 0; zero < 2; ++zero) {
        auto* p = static_cast<uint8_t*>(GlobalAllocPtr(100, 1));
        ASSERT_NE(p, nullptr);
        p[0] = 7;
        auto* q = static_cast<uint8_t*>(zero ? GlobalReAllocPtrZero(p, 0) : GlobalReAllocPtr(p, 0));
        uint8_t* kept = q ? q : p;
        HGLOBAL h = GlobalHandle(kept);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GlobalFlags(h) & GMEM_DISCARDED, 0u);
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
        EXPECT_GE(GlobalSize(h), 1u);
        kept[0] = 9;
        EXPECT_EQ(GlobalFreePtr(kept), 0);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(KernelStrTok, FirstTokenOnly) {
    char text[] = ",,alpha,beta";
    EXPECT_STREQ(KernelStrTok(text, ","), "alpha");
    char text2[] = "one two";
    EXPECT_EQ(KernelStrTok(nullptr, " "), nullptr);  // never continues an earlier string
    EXPECT_EQ(KernelStrTok(text2, nullptr), nullptr);
    char only[] = ";;;";
    EXPECT_EQ(KernelStrTok(only, ";"), nullptr);
}
