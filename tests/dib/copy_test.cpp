// Bitmap copies, storage-kind change and sample ranges.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"
#include "tests/support/kernel_hooks.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "tests/support/tile_settings.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using model::Bitmap;

int g_calls = 0;
int32_t VORN_API StopAtOnce(int32_t, void*) {
    ++g_calls;
    return 0;
}
int32_t VORN_API StopAtSecond(int32_t, void*) { return ++g_calls >= 2 ? 7 : 1; }
int32_t VORN_API RecordPercent(int32_t percent, void* user) {
    static_cast<std::vector<int32_t>*>(user)->push_back(percent);
    return 1;
}

struct CopyCallbackGuard {
    CopyStatusCallback old;
    void* oldUser;
    explicit CopyCallbackGuard(CopyStatusCallback cb) {
        g_calls = 0;
        SetCopyStatusCallback(cb, nullptr, &old, &oldUser);
    }
    ~CopyCallbackGuard() { SetCopyStatusCallback(old, oldUser, nullptr, nullptr); }
};

}  // namespace

// Rectangles at every sub-byte offset land bit-exact, for packed depths too.
TEST(CopyBitmapRect, AlignsPackedPixelsAtEveryOffset) {
    for (int32_t bits : {1, 2, 3, 4, 5, 7, 8, 12, 24})
        for (int32_t left : {-5, -2, 0, 1, 3, 7, 9})
            for (int32_t width : {1, 6, 13}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, left " << left << ", width " << width);
                model::Image im = model::Pattern(23, 4, bits);
                Bitmap src, dst;
                ASSERT_EQ(model::Make(&src.r, im, 1), 1);
                ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, left, -1, width, 4), 1);
                ASSERT_EQ(dst.r.width, width);
                ASSERT_EQ(dst.r.height, 4);
                model::Image out = model::Read(&dst.r);
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < width; ++x) {
                        int32_t sx = left + x, sy = y - 1;
                        uint64_t want = (sx >= 0 && sx < 23 && sy >= 0) ? im.at(sx, sy) : 0;
                        ASSERT_EQ(out.at(x, y), want) << x << "," << y;
                    }
                EXPECT_TRUE(model::Read(&src.r) == im);
            }
}

TEST(CopyBitmapRect, CornerCaseAndTrim) {
    model::Image im = model::Pattern(10, 10, 8);
    Bitmap src, dst;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, -2, -2, 4, 4), 1);
    model::Image out = model::Read(&dst.r);
    EXPECT_EQ(out.at(2, 2), im.at(0, 0));
    EXPECT_EQ(out.at(3, 3), im.at(1, 1));
    EXPECT_EQ(out.at(0, 0), 0u);

    ASSERT_EQ(TrimBitmap(&src.r, 2, 0, 100, 100), 1);
    EXPECT_EQ(src.r.width, 8);
    EXPECT_EQ(src.r.height, 10);
    EXPECT_EQ(model::Read(&src.r).at(0, 5), im.at(2, 5));
    model::Image trimmed = model::Read(&src.r);
    EXPECT_NE(TrimBitmap(&src.r, 50, 50, 5, 5), 1);
    EXPECT_TRUE(model::Read(&src.r) == trimmed);
    EXPECT_EQ(TrimBitmap(nullptr, 0, 0, 1, 1), -13);
}

// A copy stopped by its callback answers the callback's value; stopped in
// place it leaves the source as it was.
TEST(Copies, CallbackStops) {
    model::Image im = model::Pattern(9, 7, 24);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    {
        Bitmap dst;
        ASSERT_EQ(model::Make(&dst.r, model::Pattern(9, 7, 24, 5), 1), 1);
        model::Image untouched = model::Read(&dst.r);
        CopyCallbackGuard g(StopAtOnce);
        EXPECT_EQ(CopyBitmapData(&dst.r, &src.r), 0);
        EXPECT_EQ(g_calls, 1);
        EXPECT_TRUE(model::Read(&dst.r) == untouched);
    }
    {
        CopyCallbackGuard g(StopAtSecond);
        EXPECT_EQ(CopyBitmapRect(nullptr, &src.r, 164, 1, 1, 5, 5), 7);
        EXPECT_EQ(src.r.width, 9);
        EXPECT_TRUE(model::Read(&src.r) == im);
    }
    {
        CopyCallbackGuard g(StopAtSecond);
        Bitmap dst;
        EXPECT_EQ(CopyBitmap(&dst.r, &src.r, 164), 7);
        EXPECT_EQ(dst.r.flags & 1u, 0u);  // the half copy is freed
    }
}

// Progress of copies: 0 before the first line, then the pacing over the
// lines; a rectangle copy paces over the height asked, so one that runs past
// the image's last line stops short of 100; one that misses the image calls
// nothing.
TEST(Copies, ProgressPacing) {
    std::vector<int32_t> seen;
    CopyStatusCallback old;
    void* oldUser;
    SetCopyStatusCallback(RecordPercent, &seen, &old, &oldUser);
    model::Image im = model::Pattern(8, 10, 8);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    struct Case {
        int32_t top, height;
        std::vector<int32_t> want;
    } cases[] = {
        {0, 20, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50}},  // 10 of 20 lines lie on the image
        {7, 3, {0, 33, 66, 100}},
        {12, 4, {}},  // below the image
    };
    for (const Case& c : cases) {
        seen.clear();
        Bitmap d;
        ASSERT_EQ(CopyBitmapRect(&d.r, &src.r, 164, 0, c.top, 8, c.height), 1);
        EXPECT_EQ(seen, c.want) << "top " << c.top << " height " << c.height;
    }
    seen.clear();
    Bitmap whole;
    ASSERT_EQ(InitBitmapHandle(&whole.r, 164, 8, 10, 8), 1);
    ASSERT_EQ(AllocateBitmap(&whole.r, 1), 1);
    ASSERT_EQ(CopyBitmapData(&whole.r, &src.r), 1);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    SetCopyStatusCallback(old, oldUser, nullptr, nullptr);
}

// A line that cannot be written ends the copy with that line's status.
TEST(Copies, LineFailuresAreReported) {
    model::Image im = model::Pattern(9, 7, 8);
    Bitmap src, dst;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    ASSERT_EQ(InitBitmapHandle(&dst.r, 164, 9, 7, 8), 1);
    ASSERT_EQ(AllocateBitmap(&dst.r, 2), 1);  // caller memory never attached
    EXPECT_EQ(CopyBitmapData(&dst.r, &src.r), -2);
    BitmapRecord other;
    ASSERT_EQ(InitBitmapHandle(&other, 164, 13, 7, 8), 1);
    ASSERT_EQ(AllocateBitmap(&other, 1), 1);
    EXPECT_EQ(CopyBitmapData(&other, &src.r), -13);  // lines differ in size
    FreeBitmap(&other);
    EXPECT_EQ(CopyBitmapData(nullptr, &src.r), -2);
}

TEST(Copies, WholeCopiesAndRecords) {
    model::Image im = model::Pattern(9, 7, 4);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 6), 1);
    EXPECT_EQ(CopyBitmap(&src.r, &src.r, 164), 1);
    Bitmap copy;
    ASSERT_EQ(CopyBitmap(&copy.r, &src.r, 164), 1);
    EXPECT_TRUE(model::Read(&copy.r) == im);
    EXPECT_EQ(copy.r.orientation, 6u);
    EXPECT_NE(copy.r.palette, src.r.palette);  // own palette
    EXPECT_EQ(copy.r.colors, 16u);
    Bitmap disk;
    ASSERT_EQ(CopyBitmapToType(&disk.r, &src.r, 128, 164), 1);
    EXPECT_EQ(disk.r.flags & 0x6u, 0x4u);
    EXPECT_TRUE(model::Read(&disk.r) == im);
    // A disk copy of the disk copy stays on disk, and rectangles work there too.
    Bitmap rect;
    ASSERT_EQ(CopyBitmapRect(&rect.r, &disk.r, 164, 3, 1, 4, 4), 1);
    EXPECT_EQ(rect.r.flags & 0x4u, 0x4u);
    EXPECT_EQ(model::Read(&rect.r).at(0, 0), im.at(3, 1));

    BitmapRecord shared;
    ASSERT_EQ(CopyBitmapRecord(&shared, &src.r, 164), 1);
    EXPECT_EQ(shared.data, src.r.data);
    EXPECT_EQ(shared.storageHandle, src.r.storageHandle);
    EXPECT_EQ(CopyBitmapRecord(&shared, &src.r, 100), -789);
    EXPECT_EQ(CopyBitmapRecord(nullptr, &src.r, 164), 1);
}

TEST(CreateBitmapLike, PartsShareOrOwn) {
    model::Image im = model::Pattern(5, 5, 8);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    BitmapRecord like;
    ASSERT_EQ(CreateBitmapLike(&like, &src.r, 164, 5, 5, 8, 0), 1);
    EXPECT_EQ(like.flags & 1u, 0u);
    EXPECT_EQ(like.palette, src.r.palette);
    EXPECT_EQ(DestroyBitmapLike(&like, 0), 1);
    EXPECT_NE(src.r.palette, nullptr);  // the shared palette survived
    EXPECT_EQ(CreateBitmapLike(&like, nullptr, 164, 5, 5, 8, 0), -2);
    EXPECT_EQ(CreateBitmapLike(&like, &src.r, 100, 5, 5, 8, 0), -789);
}

// A like copy without parts holds the source's palette, region and overlay
// pointers and no storage; with storage it takes the source's kind, which a
// strip source at 8 bits cannot have.
TEST(CreateBitmapLike, SharedPointersAndTheSourcesKind) {
    model::Image im = model::Pattern(6, 4, 8);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 6), 1);
    auto* region = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
    ASSERT_NE(region, nullptr);
    src.r.region = region;
    OverlayAttributes a{};
    a.x = 1;
    ASSERT_EQ(SetOverlayAttributes(&src.r, 2, &a, OVA_ORIGIN), 1);
    src.r.flags |= BF_CARRIED;
    src.r.xResolution = 321;
    src.r.yResolution = 123;
    BitmapRecord like;
    ASSERT_EQ(CreateBitmapLike(&like, &src.r, 164, 3, 2, 8, 0), 1);
    EXPECT_EQ(like.flags, (uint32_t)BF_CARRIED);
    EXPECT_EQ(like.palette, src.r.palette);
    EXPECT_EQ(like.colors, src.r.colors);
    EXPECT_EQ(like.region, region);
    EXPECT_EQ(like.overlays, src.r.overlays);
    EXPECT_EQ(like.orientation, 6u);
    EXPECT_EQ(like.xResolution, 321);
    EXPECT_EQ(like.yResolution, 123);
    EXPECT_EQ(like.width, 3);
    EXPECT_EQ(like.height, 2);
    EXPECT_EQ(DestroyBitmapLike(&like, 0), 1);
    EXPECT_EQ(src.r.region, region);  // shared parts survive the undo
    EXPECT_NE(src.r.overlays, nullptr);
    EXPECT_EQ(DestroyBitmapLike(nullptr, 0), VS_INVALID_PARAM);

    // Storage of the source's kind: strips, run-length lines, a temporary file.
    struct Case {
        uint32_t sourceType;
        int32_t sourceBits, bits;
        int32_t rc;
        uint32_t kind;
    } cases[] = {
        {BMT_SUPER_COMPRESSED, 24, 24, 1, BF_STRIPS},
        {BMT_SUPER_COMPRESSED, 24, 8, VS_INVALID_PARAM, 0},
        {BMT_COMPRESSED, 1, 1, 1, BF_RUNLENGTH},
        {BMT_COMPRESSED, 1, 8, 1, 0},  // 513 at 8 bits: conventional memory
        {BMT_DISK, 8, 24, 1, BF_DISK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.sourceType << " to " << c.bits << " bits");
        Bitmap s;
        ASSERT_EQ(CreateBitmap(&s.r, 164, c.sourceType, 20, 10, c.sourceBits, CO_BGR, nullptr, 1, nullptr, 0), 1);
        Bitmap d;
        EXPECT_EQ(CreateBitmapLike(&d.r, &s.r, 164, 20, 10, c.bits, BP_STORAGE), c.rc);
        const uint32_t kinds = BF_STRIPS | BF_RUNLENGTH | BF_DISK;
        EXPECT_EQ(d.r.flags & kinds, c.kind);
        EXPECT_EQ((d.r.flags & BF_ALLOCATED) != 0, c.rc == 1);
        if (c.rc != 1) {
            EXPECT_EQ(d.r.palette, nullptr);
        }
    }
}

// Rectangle helpers: right and bottom are exclusive; an intersection is
// written whether or not it is empty.
TEST(Helpers, RectangleValues) {
    RECT r;
    EXPECT_EQ(SetRectValues(&r, 1, 2, 3, 4), &r);
    EXPECT_TRUE(r.left == 1 && r.top == 2 && r.right == 3 && r.bottom == 4);
    EXPECT_EQ(RectIsEmpty(&r), 0);
    struct Case {
        RECT a, b, want;
        int32_t nonEmpty;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 15, 15}, {5, 5, 10, 10}, 1},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {10, 0, 10, 10}, 0},  // touching edges share no pixel
        {{0, 0, 10, 10}, {12, 14, 20, 20}, {12, 14, 10, 10}, 0},
        {{-5, -5, 2, 3}, {-1, -9, 1, 1}, {-1, -5, 1, 1}, 1},
    };
    for (const Case& c : cases) {
        RECT out{99, 99, 99, 99};
        EXPECT_EQ(IntersectRectValues(&out, &c.a, &c.b), c.nonEmpty);
        EXPECT_TRUE(out.left == c.want.left && out.top == c.want.top && out.right == c.want.right &&
                    out.bottom == c.want.bottom)
            << out.left << "," << out.top << "," << out.right << "," << out.bottom;
        EXPECT_EQ(RectIsEmpty(&out), c.nonEmpty ? 0 : 1);
    }
    const RECT flat{3, 3, 3, 9}, low{3, 9, 8, 9}, inverted{5, 5, 4, 6};
    EXPECT_EQ(RectIsEmpty(&flat), 1);
    EXPECT_EQ(RectIsEmpty(&low), 1);
    EXPECT_EQ(RectIsEmpty(&inverted), 1);
}

// A like copy, or a copy in another storage kind, into its own source is
// refused: the source keeps its storage, its palette and every pixel, and
// nothing is allocated on the way.
TEST(CreateBitmapLike, IntoItsOwnSourceIsRefused) {
    const model::Image im = model::Pattern(21, 7, 1);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    const BitmapRecord before = b.r;
    const LiveCounts live = LiveCounts::Now();
    EXPECT_EQ(CreateBitmapLike(&b.r, &b.r, 164, 21, 7, 1, BP_STORAGE), VS_INVALID_PARAM);
    EXPECT_EQ(CreateBitmapLike(&b.r, &b.r, 164, 21, 7, 1, BP_ALL), VS_INVALID_PARAM);
    EXPECT_EQ(CopyWithStorageKind(&b.r, &b.r, 164, 1, 0), VS_INVALID_PARAM);
    EXPECT_EQ(CopyWithStorageKind(&b.r, &b.r, 164, 0, 1), VS_INVALID_PARAM);
    EXPECT_EQ(LiveCounts::Now(), live);
    EXPECT_EQ(0, memcmp(&before, &b.r, sizeof before));
    EXPECT_EQ(model::Read(&b.r), im);
}

// A 1-bit bitmap converted to run-length lines and back keeps every pixel
// and its palette; a change to the kind it already has touches nothing.
TEST(StorageKind, RunLengthAndBackKeepsThePixelsAndThePalette) {
    const model::Image im = model::Pattern(21, 7, 1);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    RGBQUAD* const palette = b.r.palette;
    ASSERT_EQ(ToggleRunLengthStorage(&b.r), 1);
    EXPECT_EQ(b.r.flags & (BF_ALLOCATED | BF_MEMORY | BF_RUNLENGTH), BF_ALLOCATED | BF_MEMORY | BF_RUNLENGTH);
    EXPECT_EQ(b.r.palette, palette);
    EXPECT_EQ(model::Read(&b.r), im);
    const BitmapRecord before = b.r;
    EXPECT_EQ(ChangeStorageKind(&b.r, 1), 1);
    EXPECT_EQ(0, memcmp(&before, &b.r, sizeof before));
    BitmapRecord copy{};
    ASSERT_EQ(CopyWithStorageKind(&copy, &b.r, 164, 0, 0), 1);
    EXPECT_EQ(copy.flags & BF_RUNLENGTH, 0u);
    EXPECT_EQ(model::Read(&copy), im);
    DestroyBitmapLike(&copy, BP_STORAGE);
    ASSERT_EQ(ToggleRunLengthStorage(&b.r), 1);
    EXPECT_EQ(b.r.flags & BF_RUNLENGTH, 0u);
    EXPECT_EQ(b.r.palette, palette);
    EXPECT_EQ(model::Read(&b.r), im);
}

// Strips for 24- and 1-bit bitmaps: a change there and back keeps every
// pixel; other depths cannot have strips (-13) and stay as they were.
TEST(StorageKind, StripsAndBack) {
    for (int32_t bits : {1, 24}) {
        const model::Image im = model::Pattern(21, 37, bits);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        ASSERT_EQ(ChangeStorageKind(&b.r, 2), 1);
        EXPECT_NE(b.r.flags & BF_STRIPS, 0u);
        EXPECT_EQ(model::Read(&b.r), im);
        if (bits == 1) {
            ASSERT_EQ(ToggleRunLengthStorage(&b.r), 1);
            EXPECT_EQ(b.r.flags & (BF_STRIPS | BF_RUNLENGTH), 0u) << "strips toggle to plain";
            ASSERT_EQ(ChangeStorageKind(&b.r, 2), 1);
        }
        ASSERT_EQ(ChangeStorageKind(&b.r, 0), 1);
        EXPECT_EQ(b.r.flags & BF_STRIPS, 0u);
        EXPECT_EQ(model::Read(&b.r), im);
    }
    const model::Image im = model::Pattern(21, 7, 8);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    const BitmapRecord before = b.r;
    EXPECT_EQ(ChangeStorageKind(&b.r, 2), VS_INVALID_PARAM);
    EXPECT_EQ(0, memcmp(&before, &b.r, sizeof before));
    BitmapRecord copy{};
    EXPECT_EQ(CopyWithStorageKind(&copy, &b.r, 164, 0, 1), VS_INVALID_PARAM);
    EXPECT_EQ(0u, copy.flags & BF_ALLOCATED);
    EXPECT_EQ(model::Read(&b.r), im);
}

TEST(StorageKind, ChangesAndSampleRanges) {
    model::Image im = model::Pattern(9, 5, 1);
    Bitmap b;
    ASSERT_EQ(model::Make(&b.r, im, 1), 1);
    uint32_t handle = b.r.storageHandle;
    EXPECT_EQ(ChangeStorageKind(&b.r, 0), 1);
    EXPECT_EQ(b.r.storageHandle, handle);
    EXPECT_EQ(ChangeStorageKind(&b.r, 3), -13);
    EXPECT_EQ(ChangeStorageKind(nullptr, 0), -2);
    Bitmap gray;
    ASSERT_EQ(model::Make(&gray.r, model::Pattern(3, 1, 8), 1), 1);
    EXPECT_EQ(ToggleRunLengthStorage(&gray.r), -2);

    int32_t n;
    uint32_t mask;
    int32_t shift;
    GetBitWindow(12, 8, 0, 11, &n, &mask, &shift);
    EXPECT_EQ(mask, 255u);
    EXPECT_EQ(shift, 4);
    GetBitWindow(16, 8, 2, 5, nullptr, &mask, &shift);
    EXPECT_EQ(mask, 15u);
    EXPECT_EQ(shift, 2);

    int32_t w = 0, h = 300;
    EXPECT_EQ(CompleteAspectSize(&w, &h, 800, 600), 1);
    EXPECT_EQ(w, 400);
    w = 0, h = 0;
    EXPECT_EQ(CompleteAspectSize(&w, &h, 800, 600), 0);

    // Signed 16-bit gray: -5 becomes 0, 7 stays, the bitmap is no longer signed.
    Bitmap s;
    model::Image sg = model::Pattern(2, 1, 16);
    sg.at(0, 0) = (uint16_t)-5;
    sg.at(1, 0) = 7;
    ASSERT_EQ(model::Make(&s.r, sg, 1), 1);
    s.r.colorOrder = 2;
    s.r.flags |= 0x200;
    ASSERT_EQ(ClampSignedBitmap(&s.r), 1);
    EXPECT_EQ(s.r.flags & 0x200u, 0u);
    model::Image c = model::Read(&s.r);
    EXPECT_EQ(c.at(0, 0), 0u);
    EXPECT_EQ(c.at(1, 0), 7u);
}

// The refusals of the storage-kind and sample-range calls, in the order
// they are checked: a record that is null or not allocated (or, for the
// toggle, not 1-bit) first, then the size word, then the arguments; each
// refused record is left exactly as it was.
TEST(StorageKind, RefusalsComeInTheirOrder) {
    Bitmap rl, gray, bare;
    ASSERT_EQ(CreateBitmap(&rl.r, 164, BMT_COMPRESSED, 20, 3, 1, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(CreateBitmap(&gray.r, 164, BMT_CONVENTIONAL, 20, 3, 8, 0, nullptr, 4, nullptr, 0), 1);
    ASSERT_EQ(InitBitmapHandle(&bare.r, 164, 4, 4, 1), 1);
    enum Record { RunLength, Gray, Unallocated, None };
    struct Case {
        const char* what;
        Record record;
        uint32_t size;
        bool isSigned;
        std::function<int32_t(BitmapRecord*)> call;
        int32_t result;
    } cases[] = {
        {"change kind, no record", None, 164, false, [](BitmapRecord* b) { return ChangeStorageKind(b, 0); }, -2},
        {"change kind, unallocated", Unallocated, 100, false, [](BitmapRecord* b) { return ChangeStorageKind(b, 9); },
         -2},
        {"change kind, size word, bad kind", RunLength, 100, false,
         [](BitmapRecord* b) { return ChangeStorageKind(b, 9); }, -789},
        {"change kind, bad kind", RunLength, 164, false, [](BitmapRecord* b) { return ChangeStorageKind(b, -1); }, -13},
        {"toggle, 8 bits with a bad size word", Gray, 100, false,
         [](BitmapRecord* b) { return ToggleRunLengthStorage(b); }, -2},
        {"toggle, unallocated", Unallocated, 164, false, [](BitmapRecord* b) { return ToggleRunLengthStorage(b); }, -2},
        {"toggle, size word before signed", RunLength, 100, true,
         [](BitmapRecord* b) { return ToggleRunLengthStorage(b); }, -789},
        {"toggle, signed", RunLength, 164, true, [](BitmapRecord* b) { return ToggleRunLengthStorage(b); }, -1360},
        {"clamp, no record", None, 164, false, [](BitmapRecord* b) { return ClampSignedBitmap(b); }, -2},
        {"clamp, unallocated", Unallocated, 100, true, [](BitmapRecord* b) { return ClampSignedBitmap(b); }, -2},
        {"clamp, size word", Gray, 100, true, [](BitmapRecord* b) { return ClampSignedBitmap(b); }, -789},
        {"data size, unallocated", Unallocated, 164, false, [](BitmapRecord* b) { return RecomputeDataSize(b); }, -2},
        {"compact, not run-length before the size word", Gray, 100, false,
         [](BitmapRecord* b) { return CompactCompressedStorage(b); }, -13},
        {"compact, unallocated", Unallocated, 164, false, [](BitmapRecord* b) { return CompactCompressedStorage(b); },
         -13},
        {"compact, size word", RunLength, 100, false, [](BitmapRecord* b) { return CompactCompressedStorage(b); },
         -789},
        {"reserve, not run-length", Gray, 164, false, [](BitmapRecord* b) { return ReserveCompressedStorage(b, 16); },
         -13},
        {"copy window, no destination", None, 164, false,
         [&](BitmapRecord*) { return CopyBitWindow(nullptr, &gray.r); }, -13},
        {"copy window, no source", Gray, 164, false, [](BitmapRecord* b) { return CopyBitWindow(b, nullptr); }, -13},
        {"count, no record and no count", None, 164, false,
         [](BitmapRecord* b) { return CountBitmapColors(b, nullptr, nullptr); }, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitmapRecord* b = c.record == RunLength     ? &rl.r
                          : c.record == Gray        ? &gray.r
                          : c.record == Unallocated ? &bare.r
                                                    : nullptr;
        BitmapRecord before{};
        if (b) {
            b->structSize = c.size;
            if (c.isSigned) b->flags |= BF_SIGNED;
            before = *b;
        }
        EXPECT_EQ(c.call(b), c.result);
        if (b) {
            EXPECT_EQ(memcmp(&before, b, sizeof before), 0);
            b->structSize = 164;
            b->flags &= ~uint32_t(BF_SIGNED);
        }
    }
    // The reservation alone does not look at the size word.
    rl.r.structSize = 100;
    EXPECT_EQ(ReserveCompressedStorage(&rl.r, 16), 1);
    rl.r.structSize = 164;
    EXPECT_EQ(rl.r.dataSize,
              reinterpret_cast<OffsetHeapHead*>(reinterpret_cast<RunLengthLineStore*>(rl.r.data)->heap)->size);
    // The data size of plain storage is its lines' bytes.
    gray.r.dataSize = 7;
    ASSERT_EQ(RecomputeDataSize(&gray.r), 1);
    EXPECT_EQ(gray.r.dataSize, gray.r.bytesPerLine * 3);
}

// Bit windows and aspect completion over a table of cases, each worked out
// here: the window keeps the top min(high - low + 1, max) bits, and the
// missing side is the nearest whole number (halves away from zero).
TEST(StorageKind, BitWindowsAndAspectSizes) {
    struct Window {
        uint32_t bits;
        int32_t max, low, high, count;
        uint32_t mask;
        int32_t shift;
    } windows[] = {{12, 8, 0, 11, 8, 0xFF, 4},    {16, 8, 2, 5, 4, 0xF, 2},      {16, 16, -1, -1, 16, 0xFFFF, 0},
                   {12, 12, -5, 9, 10, 0x3FF, 0}, {16, 8, 4, -1, 8, 0xFF, 8},    {16, 32, 0, 31, 32, 0xFFFFFFFF, 0},
                   {8, 3, 7, 7, 1, 1, 7},         {16, 16, 3, 12, 10, 0x3FF, 3}, {12, 1, 0, 11, 1, 1, 11}};
    for (const Window& w : windows) {
        SCOPED_TRACE(testing::Message() << w.bits << ", " << w.max << ", " << w.low << ", " << w.high);
        int32_t count = -7, shift = -7;
        uint32_t mask = 7;
        GetBitWindow(w.bits, w.max, w.low, w.high, &count, &mask, &shift);
        EXPECT_EQ(count, w.count);
        EXPECT_EQ(mask, w.mask);
        EXPECT_EQ(shift, w.shift);
        // Without the mask or the shift nothing is written.
        count = -7;
        GetBitWindow(w.bits, w.max, w.low, w.high, &count, nullptr, &shift);
        EXPECT_EQ(count, -7);
    }

    struct Aspect {
        int32_t w, h, rw, rh, result, outW, outH;
    } aspects[] = {{0, 300, 800, 600, 1, 400, 300}, {640, 0, 4, 3, 1, 640, 480}, {0, 1, 3, 2, 1, 2, 1},
                   {5, 0, 3, 4, 1, 5, 7},           {0, 1, 1, 3, 0, 0, 1},       {0, 2, 1, 3, 1, 1, 2},
                   {3, 4, 9, 9, 1, 3, 4},           {0, 0, 9, 9, 0, 0, 0},       {-1, 0, 9, 9, 0, -1, 0},
                   {0, -3, 9, 9, 0, 0, -3},         {0, 5, 7, 0, 0, -1, 5}};
    for (const Aspect& a : aspects) {
        SCOPED_TRACE(testing::Message() << a.w << " x " << a.h << " like " << a.rw << " x " << a.rh);
        int32_t w = a.w, h = a.h;
        EXPECT_EQ(CompleteAspectSize(&w, &h, a.rw, a.rh), a.result);
        EXPECT_EQ(w, a.outW);
        EXPECT_EQ(h, a.outH);
    }
    int32_t side = 0;
    EXPECT_EQ(CompleteAspectSize(nullptr, &side, 1, 1), 0);
    EXPECT_EQ(CompleteAspectSize(&side, nullptr, 1, 1), 0);
}

// Changes of kind there and back keep the bitmap's pixels, palette and
// overlays; freeing it afterwards frees each of them once.
TEST(StorageKind, ChangesKeepPaletteAndOverlays) {
    const LiveCounts start = LiveCounts::Now();
    {
        const model::Image im = model::Pattern(21, 7, 1);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, im, 1), 1);
        OverlayAttributes a{};
        a.x = 3;
        a.y = 4;
        a.colour = 0x123456;
        ASSERT_EQ(SetOverlayAttributes(&b.r, 5, &a, OVA_ORIGIN | OVA_COLOUR), 1);
        OverlayBlock* const overlays = b.r.overlays;
        RGBQUAD* const palette = b.r.palette;
        for (int32_t kind : {SK_RUN_LENGTH, SK_PLAIN, SK_STRIPS, SK_RUN_LENGTH, SK_PLAIN}) {
            SCOPED_TRACE(testing::Message() << "to kind " << kind);
            ASSERT_EQ(ChangeStorageKind(&b.r, kind), 1);
            EXPECT_EQ(b.r.overlays, overlays);
            EXPECT_EQ(b.r.palette, palette);
            EXPECT_EQ(model::Read(&b.r), im);
            OverlayAttributes got{};
            ASSERT_EQ(GetOverlayAttributes(&b.r, 5, &got, OVERLAY_ATTR_SIZE, OVA_ORIGIN | OVA_COLOUR), 1);
            EXPECT_EQ(got.x, 3);
            EXPECT_EQ(got.y, 4);
            EXPECT_EQ(got.colour, 0x123456u);
        }
    }
    EXPECT_EQ(LiveCounts::Now(), start);
}

// Signed samples clamped at every depth and storage kind, against a model
// written here: the negative samples (or bytes, or palette bytes) become 0,
// everything else keeps its value, and the bitmap is no longer signed.
TEST(StorageKind, ClampSignedSamplesAtEveryDepth) {
    struct Case {
        int32_t bits;
        uint32_t order, type;
    } cases[] = {{16, 2, 1},   {16, 2, 128}, {12, 2, 1},   {12, 2, 128}, {24, 1, 1},  {24, 1, 1024},
                 {32, 1, 128}, {48, 1, 1},   {64, 1, 128}, {8, 0, 1},    {4, 0, 128}, {16, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << " type " << c.type);
        const model::Image im = model::Pattern(13, 5, c.bits, (uint32_t)c.bits + c.type);
        Bitmap b;
        ASSERT_EQ(InitBitmapHandle(&b.r, 164, im.w, im.h, im.bits), 1);
        ASSERT_EQ(AllocateBitmap(&b.r, c.type), 1);
        b.r.colorOrder = c.order;
        model::Write(&b.r, im);
        std::vector<RGBQUAD> palette(256);
        if (c.bits <= 8) {
            for (uint32_t i = 0; i < 256; ++i)
                palette[i] = RGBQUAD{(uint8_t)(i * 7), (uint8_t)(i * 13), (uint8_t)(i * 29), (uint8_t)i};
            ASSERT_EQ(SetBitmapPalette(&b.r, palette.data(), 1u << c.bits), 1);
        }
        b.r.flags |= BF_SIGNED;
        ASSERT_EQ(ClampSignedBitmap(&b.r), 1);
        model::Image want = im;
        const bool untouched = c.bits == 16 && c.order != 2;
        for (uint64_t& v : want.px) {
            if (untouched || c.bits <= 8) break;
            if (c.bits == 12) {
                if (v & 0x800) v = 0;
            } else if (c.bits == 16 || c.bits == 48 || c.bits == 64) {
                for (int k = 0; k < c.bits / 16; ++k)
                    if ((v >> (16 * k)) & 0x8000) v &= ~(0xFFFFull << (16 * k));
            } else {
                for (int k = 0; k < c.bits / 8; ++k)
                    if ((v >> (8 * k)) & 0x80) v &= ~(0xFFull << (8 * k));
            }
        }
        EXPECT_TRUE(model::Read(&b.r) == want);
        EXPECT_EQ(b.r.flags & BF_SIGNED, untouched ? (uint32_t)BF_SIGNED : 0u);
        if (c.bits <= 8) {
            RGBQUAD got[256];
            ASSERT_EQ(GetBitmapPaletteEntries(&b.r, 0, 1u << c.bits, got), 1u << c.bits);
            for (uint32_t i = 0; i < (1u << c.bits); ++i) {
                const RGBQUAD& p = palette[i];
                EXPECT_EQ(got[i].rgbBlue, p.rgbBlue & 0x80 ? 0 : p.rgbBlue) << i;
                EXPECT_EQ(got[i].rgbGreen, p.rgbGreen & 0x80 ? 0 : p.rgbGreen) << i;
                EXPECT_EQ(got[i].rgbRed, p.rgbRed & 0x80 ? 0 : p.rgbRed) << i;
                EXPECT_EQ(got[i].rgbReserved, p.rgbReserved) << i;
            }
        }
    }
}

// The clamp of a signed palette needs no memory: with none to be had the
// bitmap keeps its palette, clamped, and nothing is left allocated.
TEST(StorageKind, ClampedPaletteSurvivesFailingAllocations) {
    for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        Bitmap b;
        ASSERT_EQ(model::Make(&b.r, model::Pattern(9, 3, 8), 1), 1);
        std::vector<RGBQUAD> palette(256);
        for (uint32_t i = 0; i < 256; ++i) palette[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 7};
        ASSERT_EQ(SetBitmapPalette(&b.r, palette.data(), 256), 1);
        b.r.flags |= BF_SIGNED;
        const LiveCounts before = LiveCounts::Now();
        KernelSeamFailAll(kind, true);
        const int32_t rc = ClampSignedBitmap(&b.r);
        KernelSeamReset();
        EXPECT_EQ(LiveCounts::Now(), before);
        RGBQUAD got[256];
        ASSERT_EQ(GetBitmapPaletteEntries(&b.r, 0, 256, got), 256u) << "the palette is gone";
        if (rc != 1) {
            // Refused before any work: the bitmap is as it was.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(0, memcmp(got, palette.data(), sizeof got));
            EXPECT_NE(b.r.flags & BF_SIGNED, 0u);
            continue;
        }
        EXPECT_EQ(b.r.flags & BF_SIGNED, 0u);
        for (uint32_t i = 0; i < 256; ++i) {
            const RGBQUAD& p = palette[i];
            EXPECT_EQ(got[i].rgbBlue, p.rgbBlue & 0x80 ? 0 : p.rgbBlue) << i;
            EXPECT_EQ(got[i].rgbGreen, p.rgbGreen & 0x80 ? 0 : p.rgbGreen) << i;
            EXPECT_EQ(got[i].rgbRed, p.rgbRed & 0x80 ? 0 : p.rgbRed) << i;
            EXPECT_EQ(got[i].rgbReserved, 7) << i;
        }
    }
}

TEST(Helpers, GeometryAndColourRules) {
    const uint32_t roots[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {100000, 316}, {0xFFFFFFFFu, 65535}};
    for (auto& r : roots) EXPECT_EQ(IntegerSqrt(r[0]), r[1]) << r[0];
    BITMAPINFOHEADER h;
    EXPECT_EQ(FillBitmapInfoHeader(&h, 10, 10, 6), 120u);
    EXPECT_EQ(h.biBitCount, 8);
    EXPECT_EQ(GetBitCountTable()[0xB7], 6);
    EXPECT_EQ(MaxLineBytes(10, 1, 100, 24), 300u);

    // Mirror of packed lines: bits after the last pixel become 0.
    uint8_t one[1] = {0x80};
    ReverseLine(one, 3, 1);
    EXPECT_EQ(one[0], 0x20);
    uint8_t four[2] = {0x12, 0x30};
    ReverseLine(four, 3, 4);
    EXPECT_EQ(four[0], 0x32);
    EXPECT_EQ(four[1], 0x10);
    EXPECT_EQ(ReverseLine(nullptr, 3, 4), -13);

    // Ties go to a later entry only when it has the asked colour's order class.
    const RGBQUAD a[2] = {{0, 10, 0, 0}, {0, 0, 10, 0}};  // (r,g,b) = (0,10,0), (10,0,0)
    EXPECT_EQ(NearestColorIndex(a, 2, 5, 5, 0), 1);
    const RGBQUAD b[2] = {{0, 0, 10, 0}, {0, 10, 0, 0}};
    EXPECT_EQ(NearestColorIndex(b, 2, 5, 5, 0), 0);
    const RGBQUAD blackLast[3] = {{9, 9, 9, 0}, {1, 2, 3, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(NearestColorIndex(blackLast, 3, 0, 0, 0), 2);
    EXPECT_EQ(NearestColorIndex(blackLast, 0, 0, 0, 0), -1);

    // An index colour for a 24-bit bitmap takes the reference palette's colour.
    model::Image im = model::Pattern(2, 2, 8);
    Bitmap ref, rgb;
    ASSERT_EQ(model::Make(&ref.r, im, 1), 1);
    RGBQUAD red{0, 0, 255, 0};
    ASSERT_EQ(SetBitmapColors(&ref.r, 5, 1, &red), 1);
    ASSERT_EQ(model::Make(&rgb.r, model::Pattern(2, 2, 24), 1), 1);
    EXPECT_EQ(AdaptColorToBitmap(&rgb.r, &ref.r, 0x01000005), 0xFFu);
}

// Mirrors of one line at every depth and every length up to 80 pixels
// against the model: pixel x takes pixel n - 1 - x; after the last pixel,
// 1, 2 and 4 bits take zeros, the other depths keep those bits, and no byte
// past the line changes.
TEST(ReverseLine, EveryDepthAndLengthAgainstTheModel) {
    uint32_t seed = 11;
    for (int32_t bits : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64})
        for (uint32_t n = 1; n <= 80; ++n) {
            const size_t used = ((size_t)n * bits + 7) / 8;
            std::vector<uint8_t> before(used + 8);
            for (auto& v : before) v = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
            std::vector<uint8_t> after = before;
            ASSERT_EQ(ReverseLine(after.data(), n, bits), 1);
            for (uint32_t x = 0; x < n; ++x)
                ASSERT_EQ(model::Get(after.data(), x, bits), model::Get(before.data(), n - 1 - x, bits))
                    << bits << " bits, " << n << " pixels, pixel " << x;
            const uint32_t tail = (uint32_t)(((uint64_t)n * bits) % 8);
            if (tail) {
                // The bits after the last pixel: the low ones of the last byte, at 12 bits its high half.
                const uint8_t low = bits == 12 ? 0xF0 : (uint8_t)(0xFF >> tail);
                const bool zeroed = bits == 1 || bits == 2 || bits == 4;
                EXPECT_EQ(after[used - 1] & low, zeroed ? 0 : before[used - 1] & low) << bits << " bits, " << n;
            }
            for (size_t k = used; k < after.size(); ++k) ASSERT_EQ(after[k], before[k]) << bits << " bits, " << n;
        }
    uint8_t one = 0x5A;
    EXPECT_EQ(ReverseLine(&one, 0, 1), 1);
    EXPECT_EQ(ReverseLine(&one, 1, 9), 1);
    EXPECT_EQ(ReverseLine(&one, 1, -1), 1);
    EXPECT_EQ(one, 0x5A) << "no pixels, or a depth without a mirror, leaves the line alone";
}

// Image sizes whose bit count per line passes 32 bits while the size fits:
// the exact size; a size past 32 bits answers 0xFFFFFFFF, which no
// allocation meets.
TEST(Helpers, ImageDataSizeOfWideLines) {
    auto want = [](uint64_t w, uint64_t h, uint64_t bits) {
        const uint64_t size = ((w * bits + 31) / 32) * 4 * h;
        return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)size;
    };
    const uint32_t cases[][3] = {{100, 100, 24},      {0x08000000, 1, 32}, {0x0B000000, 1, 24}, {0xFFFFFFFF, 1, 1},
                                 {0x7FFFFFFF, 3, 1},  {0x10000000, 2, 8},  {0x40000000, 4, 32}, {0x10000, 0x10000, 8},
                                 {0x20000000, 1, 64}, {1, 0xFFFFFFFF, 1},  {0, 5, 8},           {7, 0, 24}};
    for (auto& c : cases) {
        EXPECT_EQ(ImageDataSize(c[0], c[1], c[2]), want(c[0], c[1], c[2])) << c[0] << " x " << c[1] << " at " << c[2];
    }
    // The header of a wide line at a depth written as 24 bits.
    BITMAPINFOHEADER h;
    EXPECT_EQ(FillBitmapInfoHeader(&h, 0x0B000000, 1, 32), 0x21000000u);
    EXPECT_EQ(h.biSizeImage, 0x21000000u);
    EXPECT_EQ(h.biBitCount, 24);
}

// The largest line of a turn, for lines whose bit count passes 32 bits: the
// exact size while it fits, else 0xFFFFFFFF, which no block meets; depth 0
// is taken as 8.
TEST(Helpers, MaxLineBytesOfWideLines) {
    auto line = [](uint64_t pixels, uint64_t bits) { return ((pixels * bits + 31) / 32) * 4; };
    auto want = [&](uint64_t w, uint64_t bits, uint64_t h, uint64_t other) {
        if (!bits) bits = 8;
        if (!other) other = 8;
        uint64_t m = std::max({line(w, bits), line(h, bits), line(h, other)});
        return m > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)m;
    };
    const uint32_t cases[][4] = {
        {10, 1, 100, 24},       {10, 0, 3, 0},
        {0x10000000, 64, 1, 1}, {0x20000000, 64, 1, 1},
        {1, 1, 0x80000000, 32}, {0xFFFFFFFF, 1, 1, 64},
        {1, 8, 0xFFFFFFFF, 64}, {0x7FFFFFFF, 24, 5, 8},
        {0xFFFFFFFF, 8, 9, 8},  {0x1FFFFFFF, 1, 0x1FFFFFFF, 64},
    };
    for (auto& c : cases)
        EXPECT_EQ(MaxLineBytes(c[0], c[1], c[2], c[3]), want(c[0], c[1], c[2], c[3]))
            << c[0] << " at " << c[1] << ", " << c[2] << " at " << c[3];
}

// A header of negative height describes a top-down image: its lines are
// as many as the height's magnitude.
TEST(Helpers, TopDownInfoHeaderSize) {
    const int32_t cases[][4] = {{10, -10, 24, 320},      {10, -10, 6, 120},     {33, -1, 1, 8},
                                {5, -0x7FFFFFFF, 8, -1}, {1, INT32_MIN, 1, -1}, {10, 10, 24, 320}};
    for (auto& c : cases) {
        BITMAPINFOHEADER h;
        EXPECT_EQ(FillBitmapInfoHeader(&h, c[0], c[1], c[2]), (uint32_t)c[3]) << c[0] << " x " << c[1];
        EXPECT_EQ(h.biSizeImage, (uint32_t)c[3]);
        EXPECT_EQ(h.biHeight, c[1]);
        EXPECT_EQ(h.biWidth, c[0]);
    }
}

// A 1-bit line of 0xFFFFFFFF pixels (0x20000000 bytes): its byte count
// does not fit 32 bits until divided. Mirrored, the pixels at both ends
// trade places and the padding bit after the last pixel is 0; filled, the
// whole line takes the colour.
TEST(Helpers, OneBitLineOfAlmost2To32Pixels) {
    const uint32_t n = 0xFFFFFFFFu, bytes = 0x20000000u;
    auto* line = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(line, nullptr) << "no room for the line";
    // Known bytes at both ends, zeros between.
    uint8_t head[16], tail[16];
    for (int i = 0; i < 16; ++i) {
        head[i] = line[i] = (uint8_t)(0x9D * (i + 1));
        tail[i] = line[bytes - 16 + i] = (uint8_t)(0x3B * (i + 7));
    }
    auto oldPixel = [&](uint64_t x) -> int {
        if (x < 128) return (head[x / 8] >> (7 - x % 8)) & 1;
        const uint64_t t = x - 8ull * (bytes - 16);
        if (x >= 8ull * (bytes - 16)) return (tail[t / 8] >> (7 - t % 8)) & 1;
        return 0;
    };
    auto pixel = [&](uint64_t x) { return (line[x / 8] >> (7 - x % 8)) & 1; };
    EXPECT_EQ(ReverseLine(line, n, 1), 1);
    for (uint64_t x = 0; x < 120; ++x) {
        ASSERT_EQ(pixel(x), oldPixel(n - 1 - x)) << "pixel " << x;
        ASSERT_EQ(pixel(n - 1 - x), oldPixel(x)) << "pixel " << n - 1 - x;
    }
    EXPECT_EQ(line[bytes - 1] & 1, 0) << "the padding bit";

    // Filled with index 1, every byte of the line becomes 0xFF.
    BitmapRecord format;
    ASSERT_EQ(InitBitmapHandle(&format, 164, 8, 1, 1), 1);
    EXPECT_EQ(FillLineWithColor(&format, 0x01000001, line, n), 1);
    for (uint32_t at : {0u, 1u, bytes / 2, bytes - 2, bytes - 1}) EXPECT_EQ(line[at], 0xFF) << "byte " << at;
    VirtualFree(line, 0, MEM_RELEASE);
}

// A 7-bit line whose fields run past bit 2^32 (0x25000000 pixels, a line a
// record may have): filled, its last pixels take the colour too; mirrored,
// its first and last pixels trade places.
TEST(Helpers, SevenBitLinePastBit2To32) {
    const uint32_t n = 0x25000000u, bytes = (uint32_t)(((uint64_t)n * 7 + 7) / 8);
    auto* line = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(line, nullptr) << "no room for the line";
    // Field x, most significant bit first, found in 64 bits.
    auto get = [&](uint32_t x) {
        const uint64_t bit = (uint64_t)x * 7;
        const bool two = bit % 8 > 1;  // the field reaches into the next byte
        const uint32_t word = (uint32_t)line[bit / 8] << 8 | (two ? line[bit / 8 + 1] : 0);
        return (word >> (16 - bit % 8 - 7)) & 0x7F;
    };
    auto set = [&](uint32_t x, uint32_t v) {
        const uint64_t bit = (uint64_t)x * 7;
        const uint32_t shift = (uint32_t)(16 - bit % 8 - 7);
        const bool two = bit % 8 > 1;
        uint32_t word = (uint32_t)line[bit / 8] << 8 | (two ? line[bit / 8 + 1] : 0);
        word = (word & ~(0x7Fu << shift)) | (v << shift);
        line[bit / 8] = (uint8_t)(word >> 8);
        if (two) line[bit / 8 + 1] = (uint8_t)word;
    };
    BitmapRecord format;
    ASSERT_EQ(InitBitmapHandle(&format, 164, 8, 1, 7), 1);
    EXPECT_EQ(FillLineWithColor(&format, 0x01000055, line, n), 1);
    const uint32_t past = (uint32_t)((1ull << 32) / 7);  // the field across bit 2^32
    for (uint32_t x : {0u, 1u, past - 1, past, past + 1, n - 2, n - 1}) ASSERT_EQ(get(x), 0x55u) << "pixel " << x;
    set(0, 0x11);
    set(past, 0x22);
    set(n - 1, 0x33);
    EXPECT_EQ(ReverseLine(line, n, 7), 1);
    EXPECT_EQ(get(0), 0x33u);
    EXPECT_EQ(get(n - 1 - past), 0x22u);
    EXPECT_EQ(get(n - 1), 0x11u);
    EXPECT_EQ(get(past), 0x55u);
    VirtualFree(line, 0, MEM_RELEASE);
}

namespace {

enum RectKind { RK_PLAIN, RK_DISK, RK_MEMORY_TILES, RK_DISK_TILES, RK_RUNS, RK_STRIPS };
const char* const kRectKindNames[] = {"plain", "temporary file", "memory tiles", "disk tiles", "run-length", "strips"};

// Tiles of three lines, all in memory or one in memory and the rest on disk.
struct RectKindSettings : TileSettings {
    RectKindSettings(RectKind k, uint32_t bytesPerLine)
        : TileSettings(k == RK_MEMORY_TILES || k == RK_DISK_TILES ? (int32_t)bytesPerLine * 3 : 0, k == RK_DISK_TILES) {
    }
};

uint32_t RectKindType(RectKind k) {
    return k == RK_DISK     ? (uint32_t)BMT_DISK
           : k == RK_RUNS   ? (uint32_t)BMT_COMPRESSED
           : k == RK_STRIPS ? (uint32_t)BMT_SUPER_COMPRESSED
                            : (uint32_t)BMT_CONVENTIONAL;
}

bool RectKindServes(RectKind k, int32_t bits) {
    if (k == RK_RUNS) return bits == 1;
    if (k == RK_STRIPS) return bits == 1 || bits == 24;
    return true;
}

// The model of a rectangle copy: the source's pixel where the rectangle lies
// on it, 0 elsewhere.
model::Image RectModel(const model::Image& src, int32_t left, int32_t top, int32_t width, int32_t height) {
    model::Image out;
    out.w = width;
    out.h = height;
    out.bits = src.bits;
    out.px.assign((size_t)width * height, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t sx = (int64_t)left + x, sy = (int64_t)top + y;
            if (sx >= 0 && sx < src.w && sy >= 0 && sy < src.h) out.at(x, y) = src.at((int32_t)sx, (int32_t)sy);
        }
    return out;
}

}  // namespace

// Rectangle copies, typed copies and trims at every depth, from and onto
// every storage kind and under every orientation code, against the model:
// byte-unaligned edges, single pixels, the whole page and rectangles partly
// outside it.
TEST(CopyBitmapRect, EveryDepthKindAndOrientationMatchesTheModel) {
    const int32_t depths[] = {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 48, 64};
    uint32_t seed = 7;
    auto pick = [&](int32_t lo, int32_t hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (int32_t)((seed >> 8) % (uint32_t)(hi - lo + 1));
    };
    for (int32_t bits : depths)
        for (int k = RK_PLAIN; k <= RK_STRIPS; ++k) {
            const RectKind kind = RectKind(k);
            if (!RectKindServes(kind, bits)) continue;
            const int32_t w = 37, h = 45;
            const uint32_t code = (uint32_t)(1 + (bits + k) % 8);
            const model::Image im = model::Pattern(w, h, bits, (uint32_t)(bits * 10 + k));
            RectKindSettings settings(kind, (uint32_t)(((int64_t)w * bits + 31) / 32 * 4));
            Bitmap src;
            ASSERT_EQ(model::Make(&src.r, im, code, RectKindType(kind)), 1);
            ASSERT_TRUE(model::Read(&src.r) == im) << kRectKindNames[k] << " at " << bits;
            const uint32_t kindFlag = kind == RK_DISK     ? (uint32_t)BF_DISK
                                      : kind == RK_RUNS   ? (uint32_t)BF_RUNLENGTH
                                      : kind == RK_STRIPS ? (uint32_t)BF_STRIPS
                                      : kind == RK_PLAIN  ? (uint32_t)BF_MEMORY
                                                          : (uint32_t)BF_TILES;
            ASSERT_TRUE(src.r.flags & kindFlag) << kRectKindNames[k] << " at " << bits;
            if (kind == RK_DISK_TILES) {
                const TileStore* store = reinterpret_cast<const TileStore*>(src.r.data);
                ASSERT_GT(store->tileCount, store->memoryTiles) << "tiles spill to disk at " << bits;
            }
            struct R {
                int32_t l, t, w, h;
            };
            std::vector<R> rects = {{0, 0, w, h},  {-3, -2, w + 9, h + 5}, {5, 7, 1, 1},   {w - 1, h - 1, 1, 1},
                                    {-1, 3, 2, 2}, {w - 2, 0, 7, 3},       {3, 1, 11, 20}, {9, 17, 13, 28}};
            for (int n = 0; n < 6; ++n) rects.push_back({pick(-6, w - 1), pick(-6, h - 1), pick(1, w), pick(1, h)});
            for (const R& c : rects) {
                SCOPED_TRACE(testing::Message() << kRectKindNames[k] << ", " << bits << " bits, code " << code
                                                << ", rectangle " << c.l << "," << c.t << " " << c.w << "x" << c.h);
                const model::Image want = RectModel(im, c.l, c.t, c.w, c.h);
                Bitmap dst;
                ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, c.l, c.t, c.w, c.h), 1);
                EXPECT_EQ(dst.r.orientation, code);
                EXPECT_TRUE(model::Read(&dst.r) == want);
                for (RectKind onto : {RK_PLAIN, RK_DISK, RK_RUNS}) {
                    if (!RectKindServes(onto, bits)) continue;
                    SCOPED_TRACE(testing::Message() << "onto " << kRectKindNames[onto]);
                    Bitmap typed;
                    ASSERT_EQ(CopyBitmapRectToType(&typed.r, &src.r, 164, c.l, c.t, c.w, c.h, RectKindType(onto)), 1);
                    EXPECT_TRUE(model::Read(&typed.r) == want);
                }
                ASSERT_TRUE(model::Read(&src.r) == im);
            }
            // Trimmed in place, twice over: the second trim works on the first's result.
            ASSERT_EQ(TrimBitmap(&src.r, 3, 5, 29, 33), 1);
            const model::Image once = RectModel(im, 3, 5, 29, 33);
            ASSERT_TRUE(model::Read(&src.r) == once) << kRectKindNames[k] << " at " << bits;
            ASSERT_EQ(TrimBitmap(&src.r, -4, 1, 12, 100), 1);
            EXPECT_TRUE(model::Read(&src.r) == RectModel(once, 0, 1, 8, 32)) << kRectKindNames[k] << " at " << bits;
        }
}

// Rectangles of lines wider than 65535 pixels, at and past pixel 65535, on
// plain, file and tiled storage.
TEST(CopyBitmapRect, WideLinesPastPixel65535) {
    for (int32_t bits : {3, 12, 64})
        for (RectKind kind : {RK_PLAIN, RK_DISK, RK_MEMORY_TILES, RK_DISK_TILES}) {
            const int32_t w = 70001, h = 5;
            SCOPED_TRACE(testing::Message() << kRectKindNames[kind] << ", " << bits << " bits");
            const model::Image im = model::Pattern(w, h, bits, (uint32_t)bits);
            RectKindSettings settings(kind, (uint32_t)(((int64_t)w * bits + 31) / 32 * 4));
            Bitmap src;
            ASSERT_EQ(model::Make(&src.r, im, 1, RectKindType(kind)), 1);
            if (kind >= RK_MEMORY_TILES) {
                ASSERT_TRUE(src.r.flags & BF_TILES);
            }
            ASSERT_TRUE(model::Read(&src.r) == im);
            struct R {
                int32_t l, t, w, h;
            };
            for (const R& c : {R{65530, 1, 300, 3}, R{65535, 0, 1, 5}, R{65537, 2, w, 9}, R{-65541, 0, 65545, 2},
                               R{1, 0, w - 1, h}}) {
                SCOPED_TRACE(testing::Message() << c.l << "," << c.t << " " << c.w << "x" << c.h);
                Bitmap dst;
                ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, c.l, c.t, c.w, c.h), 1);
                EXPECT_TRUE(model::Read(&dst.r) == RectModel(im, c.l, c.t, c.w, c.h));
            }
            ASSERT_EQ(TrimBitmap(&src.r, 65533, 1, 1000, 3), 1);
            EXPECT_TRUE(model::Read(&src.r) == RectModel(im, 65533, 1, 1000, 3));
        }
}

namespace {

// A region-copy hook that answers a region whose bounds name the offset it
// was given, and records its calls; set to fail, it answers -5.
struct RegionHookCalls {
    struct Call {
        BitmapRecord* dst;
        const BitmapRecord* src;
        int32_t x, y;
    };
    static std::vector<Call>& calls() {
        static std::vector<Call> c;
        return c;
    }
    static bool& failing() {
        static bool f = false;
        return f;
    }
    static int32_t VORN_API Copy(BitmapRecord* dst, const BitmapRecord* src, int32_t x, int32_t y) {
        calls().push_back({dst, src, x, y});
        if (failing()) return -5;
        return GiveRegion(dst, RECT{x, y, x + src->width, y + src->height});
    }
};

struct RegionHookSet {
    void* saved[KERNEL_HOOK_COUNT];
    RegionHookSet() {
        GetKernelHooks(saved);
        void* table[KERNEL_HOOK_COUNT] = {};
        table[1] = reinterpret_cast<void*>(&RegionHookCalls::Copy);
        SetKernelHooks(table);
        RegionHookCalls::calls().clear();
        RegionHookCalls::failing() = false;
    }
    ~RegionHookSet() { SetKernelHooks(saved); }
};

}  // namespace

// With a region-copy hook set, the rectangle's copy gets the source's region
// moved by the rectangle's corner; a hook that fails ends the copy with its
// status, leaving no new bitmap and the source as it was.
TEST(CopyBitmapRect, RegionHookMovesTheRegionByTheCorner) {
    const model::Image im = model::Pattern(12, 9, 8);
    Bitmap src;
    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
    const LiveCounts before = LiveCounts::Now();
    {
        RegionHookSet hooks;
        {
            Bitmap dst;
            ASSERT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, 3, -2, 5, 4), 1);
            ASSERT_FALSE(RegionHookCalls::calls().empty());
            const RegionHookCalls::Call& last = RegionHookCalls::calls().back();
            EXPECT_EQ(last.dst, &dst.r);
            EXPECT_EQ(last.src, &src.r);
            EXPECT_EQ(last.x, -3);
            EXPECT_EQ(last.y, 2);
            ASSERT_NE(dst.r.region, nullptr);
            EXPECT_EQ(dst.r.region->bounds.left, -3);
            EXPECT_EQ(dst.r.region->bounds.top, 2);
            EXPECT_EQ(src.r.region, nullptr);
            EXPECT_TRUE(model::Read(&dst.r) == RectModel(im, 3, -2, 5, 4));
        }
        {
            Bitmap dst;
            RegionHookCalls::calls().clear();
            ASSERT_EQ(CopyBitmapRectToType(&dst.r, &src.r, 164, 1, 1, 4, 4, BMT_DISK), 1);
            ASSERT_NE(dst.r.region, nullptr);
            EXPECT_EQ(dst.r.region->bounds.left, -1);
            EXPECT_EQ(dst.r.region->bounds.top, -1);
        }
        // In place: the trimmed bitmap's region is the moved one.
        {
            Bitmap in;
            ASSERT_EQ(model::Make(&in.r, im, 1), 1);
            ASSERT_EQ(TrimBitmap(&in.r, 2, 4, 6, 3), 1);
            ASSERT_NE(in.r.region, nullptr);
            EXPECT_EQ(in.r.region->bounds.left, -2);
            EXPECT_EQ(in.r.region->bounds.top, -4);
            EXPECT_TRUE(model::Read(&in.r) == RectModel(im, 2, 4, 6, 3));
        }
        // A hook that fails on the rectangle's call.
        {
            Bitmap dst;
            RegionHookCalls::calls().clear();
            struct FailSecond {
                static int32_t VORN_API Copy(BitmapRecord* d, const BitmapRecord* s, int32_t x, int32_t y) {
                    RegionHookCalls::failing() = !RegionHookCalls::calls().empty();
                    return RegionHookCalls::Copy(d, s, x, y);
                }
            };
            void* table[KERNEL_HOOK_COUNT] = {};
            table[1] = reinterpret_cast<void*>(&FailSecond::Copy);
            SetKernelHooks(table);
            EXPECT_EQ(CopyBitmapRect(&dst.r, &src.r, 164, 1, 1, 4, 4), -5);
            EXPECT_EQ(RegionHookCalls::calls().size(), 2u);
            EXPECT_EQ(dst.r.flags & BF_ALLOCATED, 0u);
            EXPECT_EQ(dst.r.region, nullptr);
            RegionHookCalls::calls().clear();
            EXPECT_EQ(CopyBitmapRect(nullptr, &src.r, 164, 1, 1, 4, 4), -5);
            EXPECT_EQ(src.r.width, 12);
            EXPECT_TRUE(model::Read(&src.r) == im);
        }
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

// A region-copy hook that answers success but leaves the region word as it
// found it made no copy: the copies then hold no region rather than the
// source's own, which the two records would both free.
TEST(CreateBitmapLike, RegionHookThatMakesNoCopyLeavesNoSharedRegion) {
    struct Idle {
        static int32_t VORN_API Copy(BitmapRecord*, const BitmapRecord*, int32_t, int32_t) { return 1; }
    };
    const model::Image im = model::Pattern(6, 5, 8);
    const LiveCounts before = LiveCounts::Now();
    {
        KernelHookScope hooks({{1, HookSlot(&Idle::Copy)}});
        ASSERT_TRUE(hooks.set);
        Bitmap src;
        ASSERT_EQ(model::Make(&src.r, im, 1), 1);
        auto* own = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
        ASSERT_NE(own, nullptr);
        src.r.region = own;
        Bitmap copy, typed, turned;
        ASSERT_EQ(CopyBitmap(&copy.r, &src.r, 164), 1);
        EXPECT_EQ(copy.r.region, nullptr);
        ASSERT_EQ(CopyBitmapToType(&typed.r, &src.r, BMT_DISK, 164), 1);
        EXPECT_EQ(typed.r.region, nullptr);
        ASSERT_EQ(ChangeBitmapOrientation(&turned.r, &src.r, 164, 6), 1);
        EXPECT_EQ(turned.r.region, nullptr);
        EXPECT_EQ(src.r.region, own);
        EXPECT_TRUE(model::Read(&copy.r) == im);
    }
    EXPECT_EQ(LiveCounts::Now(), before);
}

// Every call that makes a new bitmap from another with its own region: a
// failing region-copy hook makes the call fail with the hook's status and
// leaves the source as it was, no half-made result and nothing leaked.
TEST(CreateBitmapLike, FailingRegionHookFailsEveryCopyAndLeavesTheSource) {
    struct Failing {
        static int32_t VORN_API Copy(BitmapRecord*, const BitmapRecord*, int32_t, int32_t) { return -5; }
    };
    const model::Image im = model::Pattern(7, 5, 8);
    {
        // The thread's first-use records are not the test's.
        Bitmap warm, out;
        ASSERT_EQ(model::Make(&warm.r, im, 6), 1);
        ASSERT_EQ(ChangeBitmapDepth(&warm.r, &out.r, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    const LiveCounts start = LiveCounts::Now();
    {
        KernelHookScope hooks({{1, HookSlot(&Failing::Copy)}});
        ASSERT_TRUE(hooks.set);
        struct Call {
            const char* what;
            int32_t (*run)(BitmapRecord* src, BitmapRecord* dst);
        };
        const Call calls[] = {
            {"CopyBitmap", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmap(d, s, 164); }},
            {"CopyBitmapToType",
             [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapToType(d, s, BMT_DISK, 164); }},
            {"CopyBitmapRect", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapRect(d, s, 164, 1, 1, 3, 3); }},
            {"CopyBitmapRect in place",
             [](BitmapRecord* s, BitmapRecord*) { return CopyBitmapRect(nullptr, s, 164, 1, 1, 3, 3); }},
            {"CopyBitmapRectToType",
             [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapRectToType(d, s, 164, 0, 0, 4, 4, BMT_DISK); }},
            {"TrimBitmap", [](BitmapRecord* s, BitmapRecord*) { return TrimBitmap(s, 1, 0, 4, 4); }},
            {"ChangeBitmapOrientation",
             [](BitmapRecord* s, BitmapRecord* d) { return ChangeBitmapOrientation(d, s, 164, 1); }},
            {"ChangeBitmapDepth",
             [](BitmapRecord* s, BitmapRecord* d) {
                 return ChangeBitmapDepth(s, d, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr);
             }},
            {"ChangeBitmapDepth in place",
             [](BitmapRecord* s, BitmapRecord*) {
                 return ChangeBitmapDepth(s, s, 164, 4, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
             }},
            {"DIBFromBitmap",
             [](BitmapRecord* s, BitmapRecord*) {
                 HGLOBAL dib = DIBFromBitmap(s, 40);
                 if (dib) GlobalFree(dib);
                 return dib ? 1 : -5;
             }},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(c.what);
            Bitmap src, dst;
            ASSERT_EQ(model::Make(&src.r, im, 6), 1);
            auto* own = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
            ASSERT_NE(own, nullptr);
            own->bounds = RECT{1, 1, 2, 2};
            src.r.region = own;
            const BitmapRecord before = src.r;
            EXPECT_EQ(c.run(&src.r, &dst.r), -5);
            EXPECT_EQ(memcmp(&src.r, &before, sizeof before), 0);
            EXPECT_TRUE(model::Read(&src.r) == im);
            EXPECT_EQ(dst.r.flags & BF_ALLOCATED, 0u);
            EXPECT_EQ(dst.r.region, nullptr);
        }
    }
    EXPECT_EQ(LiveCounts::Now(), start);
}

// A region-copy hook that makes the copy's region and then fails: the region
// it made is the failed copy's, and goes with it. Every call that makes a new
// bitmap from another fails with the hook's status, leaves the source as it
// was and leaves nothing allocated.
TEST(CreateBitmapLike, RegionHookThatFailsAfterMakingARegionLeaksNothing) {
    struct MadeThenFailed {
        static int32_t VORN_API Copy(BitmapRecord* d, const BitmapRecord* s, int32_t x, int32_t y) {
            const int32_t made = GiveRegion(d, RECT{x, y, x + s->width, y + s->height});
            return made == VS_OK ? -5 : made;
        }
    };
    const model::Image im = model::Pattern(7, 5, 8);
    {
        // The thread's first-use records are not the test's.
        Bitmap warm, out;
        ASSERT_EQ(model::Make(&warm.r, im, 6), 1);
        ASSERT_EQ(ChangeBitmapDepth(&warm.r, &out.r, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    const LiveCounts start = LiveCounts::Now();
    {
        KernelHookScope hooks({{1, HookSlot(&MadeThenFailed::Copy)}});
        ASSERT_TRUE(hooks.set);
        struct Call {
            const char* what;
            int32_t (*run)(BitmapRecord* src, BitmapRecord* dst);
        };
        const Call calls[] = {
            {"CreateBitmapLike with the region only",
             [](BitmapRecord* s, BitmapRecord* d) { return CreateBitmapLike(d, s, 164, 3, 3, 8, BP_REGION); }},
            {"CreateBitmapLike with storage and region",
             [](BitmapRecord* s, BitmapRecord* d) {
                 return CreateBitmapLike(d, s, 164, 3, 3, 8, BP_STORAGE | BP_REGION);
             }},
            {"CopyBitmap", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmap(d, s, 164); }},
            {"CopyBitmapToType",
             [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapToType(d, s, BMT_DISK, 164); }},
            {"CopyBitmapRect", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapRect(d, s, 164, 1, 1, 3, 3); }},
            {"TrimBitmap", [](BitmapRecord* s, BitmapRecord*) { return TrimBitmap(s, 1, 0, 4, 4); }},
            {"ChangeBitmapOrientation",
             [](BitmapRecord* s, BitmapRecord* d) { return ChangeBitmapOrientation(d, s, 164, 1); }},
            {"ChangeBitmapDepth",
             [](BitmapRecord* s, BitmapRecord* d) {
                 return ChangeBitmapDepth(s, d, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr);
             }},
            {"ChangeBitmapDepth in place",
             [](BitmapRecord* s, BitmapRecord*) {
                 return ChangeBitmapDepth(s, s, 164, 4, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
             }},
            {"CopyBitmapListItems",
             [](BitmapRecord* s, BitmapRecord*) {
                 BitmapList list = nullptr, copy = nullptr;
                 if (CreateBitmapList(&list) != 1) return 0;
                 BitmapRecord item;
                 memcpy(&item, s, sizeof item);
                 int32_t r = InsertBitmapListItem(list, 0, &item);
                 if (r == 1) r = CopyBitmapListItems(&copy, list, 0, 1);
                 // The list held the source by value: it lets go of it unfreed.
                 RemoveBitmapListItem(list, 0, nullptr);
                 DestroyBitmapList(list);
                 if (copy) DestroyBitmapList(copy);
                 return r;
             }},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(c.what);
            Bitmap src, dst;
            ASSERT_EQ(model::Make(&src.r, im, 6), 1);
            auto* own = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
            ASSERT_NE(own, nullptr);
            own->bounds = RECT{1, 1, 2, 2};
            src.r.region = own;
            const BitmapRecord before = src.r;
            const LiveCounts held = LiveCounts::Now();
            EXPECT_EQ(c.run(&src.r, &dst.r), -5);
            EXPECT_EQ(memcmp(&src.r, &before, sizeof before), 0);
            EXPECT_TRUE(model::Read(&src.r) == im);
            EXPECT_EQ(dst.r.flags & BF_ALLOCATED, 0u);
            EXPECT_EQ(dst.r.region, nullptr);
            EXPECT_EQ(LiveCounts::Now(), held);
        }
    }
    EXPECT_EQ(LiveCounts::Now(), start);
}

// With a region-copy hook that copies, every call that makes a bitmap from
// another gives the new one a region of its own and leaves the source its
// own; calls in place replace the region they hold. Once the results and the
// source are freed nothing stays allocated: no region is dropped unfreed or
// freed by two records.
TEST(CreateBitmapLike, EveryCopyOwnsItsRegionAndNothingOutlivesTheBitmaps) {
    struct Copying {
        static int32_t VORN_API Copy(BitmapRecord* d, const BitmapRecord* s, int32_t x, int32_t y) {
            return GiveRegion(d, RECT{x, y, x + s->width, y + s->height});
        }
    };
    struct Source {
        int32_t bits;
        uint32_t order, code;
    };
    struct Call {
        const char* what;
        int32_t (*run)(BitmapRecord* src, BitmapRecord* dst);
        bool remakesTheSource = false;
    };
    const Call calls[] = {
        {"CopyBitmap", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmap(d, s, 164); }},
        {"CopyBitmapToType", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapToType(d, s, BMT_DISK, 164); }},
        {"CopyBitmapRect", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapRect(d, s, 164, 1, 1, 3, 3); }},
        {"TrimBitmap", [](BitmapRecord* s, BitmapRecord*) { return TrimBitmap(s, 1, 0, 4, 4); }, true},
        {"ChangeBitmapOrientation",
         [](BitmapRecord* s, BitmapRecord* d) { return ChangeBitmapOrientation(d, s, 164, 3); }},
        {"ChangeBitmapOrientation in place",
         [](BitmapRecord* s, BitmapRecord*) { return ChangeBitmapOrientation(nullptr, s, 164, 8); }, true},
        {"ChangeBitmapDepth",
         [](BitmapRecord* s, BitmapRecord* d) {
             return ChangeBitmapDepth(s, d, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr);
         }},
        {"ChangeBitmapDepth in place",
         [](BitmapRecord* s, BitmapRecord*) {
             return ChangeBitmapDepth(s, s, 164, 4, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
         },
         true},
        {"ConvertToGrayscale", [](BitmapRecord* s, BitmapRecord*) { return ConvertToGrayscale(s, 16); }, true},
        {"DIBFromBitmap",
         [](BitmapRecord* s, BitmapRecord*) {
             HGLOBAL dib = DIBFromBitmap(s, 40);
             if (dib) GlobalFree(dib);
             return dib ? 1 : 0;
         }},
        {"MoveBitmapToDIB",
         [](BitmapRecord* s, BitmapRecord*) {
             HGLOBAL dib = MoveBitmapToDIB(s, 40);
             if (dib) GlobalFree(dib);
             return dib ? 1 : 0;
         },
         true},
        {"CopyBitmapListItems",
         [](BitmapRecord* s, BitmapRecord*) {
             BitmapList list = nullptr, copy = nullptr;
             if (CreateBitmapList(&list) != 1) return 0;
             int32_t r = InsertBitmapListItem(list, 0, s);
             if (r == 1) r = CopyBitmapListItems(&copy, list, 0, 1);
             RemoveBitmapListItem(list, 0, nullptr);
             DestroyBitmapList(list);
             if (copy) DestroyBitmapList(copy);
             return r;
         }},
    };
    {
        // The thread's first-use records are not the test's.
        Bitmap warm, out;
        ASSERT_EQ(model::Make(&warm.r, model::Pattern(7, 5, 8), 6), 1);
        ASSERT_EQ(ChangeBitmapDepth(&warm.r, &out.r, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
        ASSERT_EQ(ConvertToGrayscale(&out.r, 16), 1);
    }
    KernelHookScope hooks({{1, HookSlot(&Copying::Copy)}});
    ASSERT_TRUE(hooks.set);
    // Sources a DIB takes as stored, turned, or converted first.
    for (const Source& so : {Source{8, CO_RGB, 4}, Source{8, CO_RGB, 6}, Source{24, CO_RGB, 1}})
        for (const Call& c : calls) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << so.bits << " bits, code " << so.code);
            const model::Image im = model::Pattern(7, 5, so.bits);
            const LiveCounts start = LiveCounts::Now();
            {
                Bitmap src, dst;
                ASSERT_EQ(model::Make(&src.r, im, so.code), 1);
                if (so.bits > 8) src.r.colorOrder = so.order;
                RegionRecord* own = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
                ASSERT_NE(own, nullptr);
                own->bounds = RECT{1, 2, 3, 4};
                src.r.region = own;
                ASSERT_EQ(c.run(&src.r, &dst.r), 1);
                if (!c.remakesTheSource) {
                    // The source keeps its own region.
                    EXPECT_EQ(src.r.region, own);
                    EXPECT_EQ(own->bounds.left, 1);
                    EXPECT_EQ(own->bounds.bottom, 4);
                }
                if (dst.r.flags & BF_ALLOCATED) {
                    EXPECT_NE(dst.r.region, nullptr);
                    EXPECT_NE(dst.r.region, src.r.region);
                }
            }
            EXPECT_EQ(LiveCounts::Now(), start);
        }
}

// With a copying region hook, a source with its own region and an overlay
// (whose bitmap gets a region copy too) and each allocation in turn failing:
// a call that fails leaves the source as it was, no result and nothing
// allocated; the run ends when the call succeeds.
TEST(CreateBitmapLike, RegionCopiesUnderFailingAllocations) {
    struct Copying {
        static int32_t VORN_API Copy(BitmapRecord* d, const BitmapRecord* s, int32_t x, int32_t y) {
            return GiveRegion(d, RECT{x, y, x + s->width, y + s->height});
        }
    };
    struct Call {
        const char* what;
        int32_t (*run)(BitmapRecord* src, BitmapRecord* dst);
    };
    const Call calls[] = {
        {"CopyBitmap", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmap(d, s, 164); }},
        {"CopyBitmapToType", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapToType(d, s, BMT_DISK, 164); }},
        {"CopyBitmapRect", [](BitmapRecord* s, BitmapRecord* d) { return CopyBitmapRect(d, s, 164, 1, 1, 3, 3); }},
        {"TrimBitmap", [](BitmapRecord* s, BitmapRecord*) { return TrimBitmap(s, 1, 0, 4, 4); }},
        {"ChangeBitmapOrientation",
         [](BitmapRecord* s, BitmapRecord* d) { return ChangeBitmapOrientation(d, s, 164, 6); }},
        {"ChangeBitmapDepth",
         [](BitmapRecord* s, BitmapRecord* d) {
             return ChangeBitmapDepth(s, d, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr);
         }},
        {"ChangeBitmapDepth in place",
         [](BitmapRecord* s, BitmapRecord*) {
             return ChangeBitmapDepth(s, s, 164, 4, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
         }},
    };
    const model::Image im = model::Pattern(7, 5, 8);
    {
        // The thread's first-use records are not the test's.
        Bitmap warm, out;
        ASSERT_EQ(model::Make(&warm.r, im, 1), 1);
        ASSERT_EQ(ChangeBitmapDepth(&warm.r, &out.r, 164, 24, 0, nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    KernelHookScope hooks({{1, HookSlot(&Copying::Copy)}});
    ASSERT_TRUE(hooks.set);
    for (const Call& c : calls)
        for (SeamKind kind : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING}) {
            bool done = false;
            for (int32_t n = 1; n < 200 && !done; ++n) {
                SCOPED_TRACE(testing::Message() << c.what << ", kind " << kind << ", allocation " << n);
                const LiveCounts start = LiveCounts::Now();
                {
                    Bitmap src, dst;
                    ASSERT_EQ(model::Make(&src.r, im, 1), 1);
                    ASSERT_EQ(GiveRegion(&src.r, RECT{1, 1, 3, 3}), 1);
                    Bitmap o;
                    ASSERT_EQ(model::Make(&o.r, model::Pattern(3, 2, 1), 1), 1);
                    ASSERT_EQ(SetOverlayBitmap(&src.r, 2, &o.r, OVM_COPY), 1);
                    const BitmapRecord before = src.r;
                    const LiveCounts held = LiveCounts::Now();
                    KernelSeamFailNth(kind, n);
                    const int32_t rc = c.run(&src.r, &dst.r);
                    KernelSeamReset();
                    if (rc == VS_OK) {
                        done = true;
                    } else {
                        EXPECT_EQ(memcmp(&src.r, &before, sizeof before), 0);
                        EXPECT_TRUE(model::Read(&src.r) == im);
                        EXPECT_EQ(dst.r.flags & BF_ALLOCATED, 0u);
                        EXPECT_EQ(dst.r.region, nullptr);
                        EXPECT_EQ(LiveCounts::Now(), held);
                    }
                }
                EXPECT_EQ(LiveCounts::Now(), start);
            }
            EXPECT_TRUE(done) << c.what << " never succeeded";
        }
}
