/*
 * Exercises the life of a bitmap record: set up its geometry, give it storage, read and write
 * rows, lock it, free it and perhaps allocate it again, then query its region and hooks. The
 * checks rest on status codes, on record fields, and on LiveCounts snapshots taken before and
 * after, which must match when nothing is left behind. Geometry has to be in place before storage,
 * because AllocateBitmap takes its sizes from the record. Hooks and memory thresholds are shared
 * state outside the record, so the tests that change them do it through scope objects or around
 * explicit calls.
 */
#include "test_util.h"
#include "tests/support/kernel_hooks.h"

#include <climits>
#include <cstring>

TEST(InitBitmapHandle, GeometryAndDefaults) {
    struct Case {
        int32_t w, h, bits;
        uint32_t bpl, colors, order;
    };
    // Expected line sizes are the pixel bits rounded up to whole 32-bit words: 33 pixels of 1 bit
    // need two words, so 8 bytes, and 3 pixels of 12 bits are 36 bits, also 8 bytes. Colours are 2
    // to the power of the depth up to 8 bits and 0 above.
    const Case cases[] = {
        {33, 2, 1, 8, 2, CO_RGB},  {1, 1, 24, 4, 0, CO_BGR},  {3, 5, 12, 8, 0, CO_GRAY}, {7, 3, 16, 16, 0, CO_BGR},
        {5, 5, 8, 8, 256, CO_RGB}, {2, 2, 64, 16, 0, CO_BGR}, {9, 1, 4, 8, 16, CO_RGB},  {10, 1, 3, 4, 8, CO_RGB},
    };
    for (const Case& c : cases) {
        BitmapRecord r;
        // The fill pattern makes a field that InitBitmapHandle fails to write show up as junk
        // instead of a lucky zero.
        memset(&r, 0xCD, sizeof(r));
        ASSERT_EQ(InitBitmapHandle(&r, 164, c.w, c.h, c.bits), 1) << c.bits;
        EXPECT_EQ(r.structSize, 164u);
        EXPECT_EQ(r.bytesPerLine, c.bpl) << c.w << "x" << c.bits;
        EXPECT_EQ(r.dataSize, c.bpl * c.h);
        EXPECT_EQ(r.colors, c.colors);
        EXPECT_EQ(r.colorOrder, c.order);
        EXPECT_EQ(r.orientation, 4u);
        EXPECT_EQ(r.xResolution, 150);
        EXPECT_EQ(r.highBit, c.bits - 1);
        EXPECT_EQ(r.savedHighBit, c.bits - 1);
        EXPECT_EQ(r.word140, 100u);
        EXPECT_EQ(r.ditheringMethod, 7u);
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.palette, nullptr);
    }
}

TEST(InitBitmapHandle, RefusesBadArguments) {
    BitmapRecord r;
    EXPECT_EQ(InitBitmapHandle(nullptr, 164, 1, 1, 8), VS_INVALID_PARAM);
    memset(&r, 0xCD, sizeof(r));
    // The size word is checked before anything is written, so this refusal differs from the later
    // ones, which do clear the record.
    EXPECT_EQ(InitBitmapHandle(&r, 160, 1, 1, 8), VS_BAD_STRUCT_SIZE);
    EXPECT_EQ(r.structSize, 0xCDCDCDCDu);  // not touched

    // All three values zero is a valid request for an empty record: the call succeeds and leaves
    // the size word as the one nonzero field. A depth of 0 with real dimensions is refused below.
    EXPECT_EQ(InitBitmapHandle(&r, 164, 0, 0, 0), 1);
    BitmapRecord zero{};
    zero.structSize = 164;
    EXPECT_EQ(memcmp(&r, &zero, sizeof(r)), 0);

    // The depths tried lie between and around the accepted ones. After each refusal the record
    // must equal the empty one, so no half-made geometry can be used by mistake.
    for (int32_t bits : {0, 9, 10, 11, 13, 15, 17, 23, 25, 31, 33, 47, 63, 65, -8}) {
        memset(&r, 0xCD, sizeof(r));
        EXPECT_EQ(InitBitmapHandle(&r, 164, 4, 4, bits), VS_INVALID_BPP) << bits;
        EXPECT_EQ(memcmp(&r, &zero, sizeof(r)), 0) << bits;
    }
    // Negative or overflowing geometry never reaches a record.
    struct Size {
        int32_t w, h, bits;
    };
    // The products overflow in different places. 65536 lines of 65536 bytes make 2^32, which wraps
    // to 0 in 32 bits. 46341 pixels pad to 46344 bytes, and 46341 such lines make 2147627304,
    // which fits an unsigned word but passes INT_MAX, so the limit is the signed one.
    const Size bad[] = {{-1, 10, 8},       {10, -1, 8},      {INT_MIN, 1, 1},  {0x40000000, 2, 32},
                        {65536, 65536, 8}, {INT_MAX, 1, 64}, {46341, 46341, 8}};
    for (const Size& s : bad) {
        memset(&r, 0xCD, sizeof(r));
        EXPECT_EQ(InitBitmapHandle(&r, 164, s.w, s.h, s.bits), VS_INVALID_SIZE) << s.w << "x" << s.h;
        EXPECT_EQ(memcmp(&r, &zero, sizeof(r)), 0);
    }
}

TEST(CreateBitmap, PalettesByDepth) {
    {
        TestBitmap b;
        // A depth of 0 here means 8-bit gray: the record gets a 256-entry ramp from black and a
        // byte table that maps 200 to 200. The 1 after the palette argument is the orientation,
        // checked below against the 4 that InitBitmapHandle sets.
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 0, 0, nullptr, 1, nullptr, 0), 1);
        EXPECT_EQ(b->bitsPerPixel, 8);
        EXPECT_EQ(b->colors, 256u);
        ASSERT_NE(b->palette, nullptr);
        EXPECT_EQ(b->palette[128].rgbRed, 128);
        EXPECT_EQ(GetBitmapGrayKind(b.get()), GK_RAMP_FROM_BLACK);
        EXPECT_EQ(b->orientation, 1u);
        EXPECT_EQ(b->flags & (BF_ALLOCATED | BF_MEMORY), BF_ALLOCATED | BF_MEMORY);
        ASSERT_NE(b->byteTable, nullptr);
        EXPECT_EQ(b->byteTable[200], 200);
    }
    {
        TestBitmap b;
        // With no palette passed, a 4-bit bitmap takes its 16 entries from the fixed palette of
        // that depth.
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 4, 0, nullptr, 4, nullptr, 0), 1);
        EXPECT_EQ(b->colors, 16u);
        EXPECT_EQ(memcmp(b->palette, GetFixedPalette(4), 16 * sizeof(RGBQUAD)), 0);
    }
    {
        RGBQUAD given[4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0}};
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 2, 0, given, 4, nullptr, 0), 1);
        // The record keeps its own copy of the entries, so the caller's array need not outlive the
        // call.
        EXPECT_NE(b->palette, given);
        EXPECT_EQ(memcmp(b->palette, given, sizeof(given)), 0);
    }
    {
        TestBitmap b;
        // This colour order is accepted at 24 bits; the same order at 32 bits is refused below as
        // a bad depth, not as a bad parameter.
        ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 24, CO_ORDER5, nullptr, 4, nullptr, 0), 1);
        EXPECT_EQ(b->colorOrder, 5u);
        EXPECT_EQ(b->palette, nullptr);
    }
    TestBitmap b;
    EXPECT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 32, CO_ORDER5, nullptr, 4, nullptr, 0), VS_INVALID_BPP);
    EXPECT_EQ(CreateBitmap(nullptr, 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), VS_INVALID_PARAM);
    EXPECT_EQ(CreateBitmap(b.get(), 100, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), VS_BAD_STRUCT_SIZE);
    EXPECT_EQ(CreateBitmap(b.get(), 164, 3, 4, 4, 8, 0, nullptr, 4, nullptr, 0), VS_INVALID_PARAM);
    // A zero width is refused even though InitBitmapHandle accepts the all-zero record, since here
    // storage would have to be made.
    EXPECT_EQ(CreateBitmap(b.get(), 164, 1, 0, 4, 8, 0, nullptr, 4, nullptr, 0), VS_INVALID_SIZE);
}

TEST(CreateBitmap, EveryFailedAllocationIsReportedAndFreed) {
    // Each allocation of the road fails in turn: the call reports it, the
    // record is left unallocated and nothing stays behind.
    SeamGuard seam;
    struct Road {
        SeamKind kind;
        uint32_t type;
        int32_t bits;
    };
    const Road roads[] = {{SEAM_GLOBAL, BMT_CONVENTIONAL, 8},  {SEAM_GLOBAL, BMT_CONVENTIONAL, 0},
                          {SEAM_GLOBAL, BMT_DISK, 1},          {SEAM_GLOBAL, BMT_CONVENTIONAL, 24},
                          {SEAM_MAPPING, BMT_CONVENTIONAL, 8}, {SEAM_FILE, BMT_DISK, 4},
                          {SEAM_MAPPING, BMT_NO_DISK, 8}};
    for (const Road& road : roads) {
        // The number of allocations is not written down anywhere: n rises until the call succeeds
        // because the nth allocation was never reached, and that success ends the road. A road
        // with two allocations of its kind would fail for n = 1 and 2 and pass for n = 3.
        for (int n = 1;; ++n) {
            const LiveCounts before = LiveCounts::Now();
            BitmapRecord r{};
            KernelSeamFailNth(road.kind, n);
            const int32_t rc = CreateBitmap(&r, 164, road.type, 16, 8, road.bits, 0, nullptr, 4, nullptr, 0);
            // The injected failure is disarmed before any check or free, so that it cannot strike
            // the clean-up instead of the call under test.
            KernelSeamReset();
            if (rc == 1) {
                FreeBitmap(&r);
                EXPECT_EQ(LiveCounts::Now(), before);
                break;
            }
            // A temporary file that cannot be made is reported as lack of memory too, so the file
            // road expects the same code as the others.
            EXPECT_EQ(rc, VS_NO_MEMORY) << "kind " << road.kind << " n " << n;
            EXPECT_EQ(r.flags & BF_ALLOCATED, 0u);
            EXPECT_EQ(r.palette, nullptr);
            EXPECT_EQ(r.byteTable, nullptr);
            FreeBitmap(&r);  // harmless on the leftover record
            EXPECT_EQ(LiveCounts::Now(), before) << "kind " << road.kind << " n " << n;
            // Bounds the loop, which would otherwise run forever if the call kept failing for a
            // reason other than the injected one.
            ASSERT_LT(n, 10);
        }
    }
}

TEST(CreateBitmap, CallerMemory) {
    std::vector<uint8_t> pixels(8 * 4, 0x11);
    {
        TestBitmap b;
        // Lines of 8 bytes need no padding, so 4 of them take exactly the 32 bytes passed.
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_USER, 8, 4, 8, 0, nullptr, 4, pixels.data(), 32), 1);
        EXPECT_EQ(b->flags & (BF_ALLOCATED | BF_MEMORY | BF_USER_MEMORY), BF_ALLOCATED | BF_MEMORY | BF_USER_MEMORY);
        // The record points into the caller's buffer and makes no copy; the vector is declared
        // outside this block so that it outlives the bitmap.
        EXPECT_EQ(b->data, pixels.data());
        uint8_t line[8];
        EXPECT_EQ(GetBitmapRow(b.get(), line, 3, 8), 8);
        EXPECT_EQ(line[7], 0x11);
    }
    // A wrong size is refused and nothing is kept.
    const LiveCounts before = LiveCounts::Now();
    BitmapRecord r{};
    EXPECT_EQ(CreateBitmap(&r, 164, BMT_USER, 8, 4, 8, 0, nullptr, 4, pixels.data(), 31), VS_INVALID_PARAM);
    EXPECT_EQ(r.flags & BF_ALLOCATED, 0u);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(SetUserBitmapData, Checks) {
    TestBitmap b;
    // Caller memory may be supplied later: creation with a null pointer succeeds and leaves the
    // data pointer empty.
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_USER, 10, 10, 8, 0, nullptr, 4, nullptr, 0), 1);
    EXPECT_EQ(b->data, nullptr);
    // The size comes from the record because lines are padded: 10 pixels take 12 bytes, so the
    // buffer is 120 bytes, not 100.
    std::vector<uint8_t> mem(b->dataSize);
    EXPECT_EQ(SetUserBitmapData(b.get(), mem.data(), b->dataSize - 1), VS_INVALID_PARAM);
    EXPECT_EQ(SetUserBitmapData(b.get(), mem.data(), b->dataSize), 1);
    EXPECT_EQ(b->data, mem.data());
    // A null pointer with size 0 detaches the caller's memory and is a success.
    EXPECT_EQ(SetUserBitmapData(b.get(), nullptr, 0), 1);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(SetUserBitmapData(nullptr, nullptr, 0), VS_INVALID_PARAM);
    TestBitmap plain;
    ASSERT_EQ(CreateBitmap(plain.get(), 164, 1, 10, 10, 8, 0, nullptr, 4, nullptr, 0), 1);
    // The size matches here; the refusal comes from the record's kind, as its storage was not made
    // for caller memory.
    EXPECT_EQ(SetUserBitmapData(plain.get(), mem.data(), plain->dataSize), VS_INVALID_PARAM);
    b->structSize = 165;
    EXPECT_EQ(SetUserBitmapData(b.get(), nullptr, 0), VS_BAD_STRUCT_SIZE);
    // The true size word must be back before the record is freed, because FreeBitmap leaves a
    // record with another size word alone.
    b->structSize = 164;
}

TEST(FreeBitmap, IsIdempotentAndKeepsGeometry) {
    const LiveCounts before = LiveCounts::Now();
    BitmapRecord r{};
    ASSERT_EQ(CreateBitmap(&r, 164, 1, 20, 10, 8, 0, nullptr, 4, nullptr, 0), 1);
    FreeBitmap(&r);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.palette, nullptr);
    EXPECT_EQ(r.byteTable, nullptr);
    // The width has to survive the free, since the allocation below works from the record without
    // a new InitBitmapHandle.
    EXPECT_EQ(r.width, 20);
    FreeBitmap(&r);
    FreeBitmap(nullptr);
    EXPECT_EQ(LiveCounts::Now(), before);
    // Allocated again after freeing.
    ASSERT_EQ(AllocateBitmap(&r, 1), 1);
    FreeBitmap(&r);
    EXPECT_EQ(LiveCounts::Now(), before);
    // A record with a foreign size word is left alone.
    BitmapRecord odd{};
    odd.structSize = 12;
    // The flags claim storage that does not exist, so a free that ignored the size word would
    // change them and act on empty handles.
    odd.flags = BF_ALLOCATED | BF_MEMORY;
    FreeBitmap(&odd);
    EXPECT_EQ(odd.flags, BF_ALLOCATED | BF_MEMORY);
}

// A freed record keeps the geometry that sizes its storage, whatever kind it
// had: run-length lines leave their heap's size in the data word, which is
// smaller than the lines of a page of this size.
TEST(FreeBitmap, EveryKindCanBeAllocatedAgainAsAnyKind) {
    Thresholds saved;
    ASSERT_EQ(SetMemoryThresholds(0, 0, 1 << 16, 0, 0, 4), 1);  // 64 KB tiles
    const int32_t w = 2000, h = 3000;
    // For 2000 pixels this gives 63 words, so 252 bytes, of which 250 hold pixels and 2 are
    // padding. The 3000 lines take 756000 bytes, enough to spread over twelve 64 KB tiles.
    const uint32_t bpl = (w + 31) / 32 * 4;  // 1 bit, lines padded to 4 bytes
    const uint32_t kinds[] = {BMT_CONVENTIONAL, BMT_TILES, BMT_DISK, BMT_COMPRESSED};
    // Runs parallel to kinds: entry k holds the storage flags expected for kind k.
    const uint32_t flagsOf[] = {BF_MEMORY, BF_MEMORY | BF_TILES, BF_DISK, BF_MEMORY | BF_RUNLENGTH};
    const int32_t lines[] = {0, 1499, h - 1};
    const LiveCounts before = LiveCounts::Now();
    for (uint32_t from : kinds)
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t to = kinds[k];
            SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
            TestBitmap b;
            ASSERT_EQ(InitBitmapHandle(b.get(), 164, w, h, 1), 1);
            ASSERT_EQ(AllocateBitmap(b.get(), from), 1);
            std::vector<uint8_t> line(bpl), got(bpl);
            for (int32_t y : lines) {
                for (uint32_t i = 0; i < bpl; ++i) line[i] = uint8_t(i * 37 + y);
                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, bpl), (int32_t)bpl);
            }
            FreeBitmap(b.get());
            ASSERT_EQ(b->flags, 0u);
            ASSERT_EQ(AllocateBitmap(b.get(), to), 1);
            // The whole flag word is compared, so a flag left over from the previous kind fails
            // the test.
            EXPECT_EQ(b->flags, BF_ALLOCATED | flagsOf[k]);
            if (to != BMT_COMPRESSED) {
                EXPECT_EQ(b->dataSize, bpl * h);
            }
            for (int32_t y : lines) {
                for (uint32_t i = 0; i < bpl; ++i) line[i] = uint8_t(i * 11 + y);
                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, bpl), (int32_t)bpl);
                ASSERT_EQ(GetBitmapRow(b.get(), got.data(), y, bpl), (int32_t)bpl);
                // Run-length lines keep the pixels only: the padding reads as 0.
                if (to == BMT_COMPRESSED) memset(line.data() + w / 8, 0, bpl - w / 8);
                EXPECT_EQ(got, line) << "line " << y;
            }
        }
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(FreeBitmap, ReleasesTheRegionRecord) {
    const LiveCounts before = LiveCounts::Now();
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 4, 4, 8, 0, nullptr, 4, nullptr, 0), 1);
    // The region record, its GDI region and its buffer are separate resources, and FreeBitmap has
    // to release them along with the bitmap.
    auto* region = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
    region->gdiObject1 = CreateRectRgn(0, 0, 2, 2);
    region->buffer1 = GlobalAllocPtr(16, 1);
    region->count1 = 4;
    b->region = region;
    FreeBitmap(b.get());
    EXPECT_EQ(b->region, nullptr);
    EXPECT_EQ(LiveCounts::Now(), before);
}

TEST(FreeBitmap, RecordMadeOnOneThreadFreedOnAnother) {
    const LiveCounts before = LiveCounts::Now();
    BitmapRecord mapped{}, disk{};
    RunOnThread([&] {
        ASSERT_EQ(CreateBitmap(&mapped, 164, 1, 64, 64, 24, 1, nullptr, 4, nullptr, 0), 1);
        ASSERT_EQ(CreateBitmap(&disk, 164, BMT_DISK, 64, 64, 8, 0, nullptr, 4, nullptr, 0), 1);
        // The buffer is far longer than needed: an 8-bit line of 64 pixels uses its first 64
        // bytes. Row 63 is the last one, so the read from the other thread reaches the end of the
        // file.
        uint8_t line[192] = {9};
        ASSERT_EQ(PutBitmapRow(&disk, line, 63, 64), 64);
    });
    uint8_t got[64];
    EXPECT_EQ(GetBitmapRow(&disk, got, 63, 64), 64);
    EXPECT_EQ(got[0], 9);
    FreeBitmap(&mapped);
    FreeBitmap(&disk);
    // The other thread's block stays on the heap until process detach.
    const LiveCounts after = LiveCounts::Now();
    // The counts are compared one by one, as whole equality would also cover the heap block that
    // is expected to remain.
    EXPECT_EQ(after.global, before.global);
    EXPECT_EQ(after.mapping, before.mapping);
    EXPECT_EQ(after.file, before.file);
}

TEST(AccessBitmap, MappingNeedsNoLockMovableBlockIsLocked) {
    TestBitmap b;
    ASSERT_EQ(CreateBitmap(b.get(), 164, 1, 8, 8, 8, 0, nullptr, 4, nullptr, 0), 1);
    uint8_t* data = b->data;
    // The returned value tells whether the data was already locked, and it must be handed back to
    // ReleaseBitmapAccess. A mapped bitmap has its data pointer at all times, so the pair changes
    // nothing.
    EXPECT_EQ(AccessBitmap(b.get()), 0);
    ReleaseBitmapAccess(b.get(), 0);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->flags & BF_LOCKED, 0u);
    EXPECT_EQ(AccessBitmap(nullptr), 0);

    // A movable block, as a device-independent bitmap arrives.
    TestBitmap m;
    ASSERT_EQ(InitBitmapHandle(m.get(), 164, 8, 8, 8), 1);
    // The block holds 40 bytes ahead of the pixels, then 8 lines of 8 bytes; dataOffset tells the
    // record where the pixels begin.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 64);
    m->storageHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    m->dataOffset = 40;
    m->flags = BF_ALLOCATED | BF_MEMORY | BF_GLOBAL_BLOCK;
    uint8_t line[8];
    EXPECT_EQ(GetBitmapRow(m.get(), line, 0, 8), VS_INVALID_BITMAP);  // not locked: no data
    const int32_t access = AccessBitmap(m.get());
    EXPECT_EQ(access, 0);
    ASSERT_NE(m->data, nullptr);
    EXPECT_EQ(m->flags & BF_LOCKED, BF_LOCKED);
    EXPECT_EQ(AccessBitmap(m.get()), 1);  // nested access
    EXPECT_EQ(PutBitmapRow(m.get(), "ABCDEFGH", 7, 8), 8);
    // A release carrying 1 belongs to a nested access and leaves the lock alone; the one carrying
    // 0 unlocks the block and clears the data pointer, which may be stale once the block can move.
    ReleaseBitmapAccess(m.get(), 1);
    EXPECT_NE(m->data, nullptr);
    ReleaseBitmapAccess(m.get(), access);
    EXPECT_EQ(m->data, nullptr);
    EXPECT_EQ(m->flags & BF_LOCKED, 0u);
    auto* raw = static_cast<uint8_t*>(GlobalLock(h));
    // Row 7 starts 7 * 8 = 56 bytes into the pixels, after the 40 leading bytes.
    EXPECT_EQ(raw[40 + 56], 'A');
    GlobalUnlock(h);
    FreeBitmap(m.get());  // frees the block
    EXPECT_EQ(m->flags, 0u);
}

TEST(KernelHooks, EmptyInThisSystem) {
    void* table[KERNEL_HOOK_COUNT];
    // Filled with nonzero bytes so that the null entries below prove the table was written even
    // though the call reports that no hook is set.
    memset(table, 0xEE, sizeof(table));
    GetKernelThreadBlock();
    EXPECT_EQ(GetKernelHooks(table), VS_HOOK_NOT_SET);
    for (void* p : table) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(GetKernelHooks(nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(SetKernelHooks(nullptr), VS_INVALID_PARAM);
    uint32_t word = 0;
    EXPECT_EQ(GetFileLayerHook(nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(SetFileLayerHook(nullptr), VS_INVALID_PARAM);
    const uint32_t given = 0xBEEF;
    EXPECT_EQ(SetFileLayerHook(&given), 1);
    EXPECT_EQ(GetFileLayerHook(&word), 1);
    EXPECT_EQ(word, 0xBEEFu);
}

TEST(Regions, FallBackToTheWholeBitmap) {
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 100, 30, 8), 1);
    int32_t spans[2] = {-1, -1};
    uint32_t count = 0;
    EXPECT_EQ(GetRegionRowSpans(b.get(), 17, spans, &count), 1);
    EXPECT_EQ(spans[0], 0);
    EXPECT_EQ(spans[1], 100);
    // The count is in words, not spans: one span is a start and an end, here 0 and 100, with the
    // end exclusive.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(GetRegionSpanWords(b.get(), &count), 1);
    EXPECT_EQ(count, 2u);
    RECT rc;
    EXPECT_EQ(GetRegionBounds(b.get(), 0, &rc, 1), 1);
    EXPECT_EQ(rc.right, 100);
    EXPECT_EQ(rc.bottom, 30);
    EXPECT_EQ(GetRegionRowSpans(nullptr, 0, spans, &count), VS_INVALID_BITMAP);
    EXPECT_EQ(GetRegionRowSpans(b.get(), 0, nullptr, &count), VS_INVALID_PARAM);
    EXPECT_EQ(GetRegionSpanWords(b.get(), nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(ClearRegionRecord(nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(FreeRegionRecord(nullptr), VS_INVALID_PARAM);
}

namespace {
// The hook's signature has no user pointer, so the test passes the rectangle and status through
// these globals.
RECT g_hookBounds;
int32_t g_hookStatus = 1;
int32_t VORN_API BoundsHook(BitmapRecord*, uint32_t, RECT* bounds) {
    *bounds = g_hookBounds;
    // The rectangle is written whatever the status, which lets the test see that a failing hook's
    // rectangle comes back uncut.
    return g_hookStatus;
}
}  // namespace

// A region-bounds hook's rectangle is cut to the image only when asked and
// only when the hook succeeded; its failure is the answer.
TEST(Regions, BoundsOfAHookCutToTheImageWhenAsked) {
    // Slot 7 of the hook table is the one GetRegionBounds consults.
    KernelHookScope hooks({{7, HookSlot(&BoundsHook)}});
    ASSERT_TRUE(hooks.set);
    TestBitmap b;
    ASSERT_EQ(InitBitmapHandle(b.get(), 164, 100, 30, 8), 1);
    struct Case {
        RECT hook;
        int32_t status, clip;
        int32_t rc;
        RECT want;
    } cases[] = {
        {{-5, -5, 200, 20}, 1, 1, 1, {0, 0, 100, 20}},
        {{-5, -5, 200, 20}, 1, 0, 1, {-5, -5, 200, 20}},
        {{10, 12, 40, 25}, 1, 1, 1, {10, 12, 40, 25}},
        {{-5, -5, 200, 20}, 7, 1, 7, {-5, -5, 200, 20}},  // a failing hook's rectangle is not cut
        {{200, 200, 300, 300}, 1, 1, 1, {0, 0, 0, 0}},    // nothing of it on the image
    };
    // In the first case the left and top of -5 rise to 0 and the right of 200 drops to 100, while
    // the bottom of 20 is already inside 30. A rectangle wholly outside must become all zeros, not
    // an inverted one.
    for (const Case& c : cases) {
        g_hookBounds = c.hook;
        g_hookStatus = c.status;
        RECT got{};
        EXPECT_EQ(GetRegionBounds(b.get(), 0, &got, c.clip), c.rc);
        EXPECT_TRUE(EqualRect(&got, &c.want)) << got.left << "," << got.top << "," << got.right << "," << got.bottom
                                              << " from " << c.hook.left << "," << c.hook.top << " clip " << c.clip;
    }
}
