// Memory files: the five routines over a global block behave as a disk file
// does (writes past the end leave zeros, a zero-byte write ends the file at
// the position, creating empties it), the block grows and shrinks as the Part
// of saving asks, the thread's routines come back on every exit, and images
// load from memory as they load from disk.
#include "fileio/fileio_internal.h"
#include "support.h"
#include "tests/support/bitmap.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// A memory file attached for a save, detached when it goes.
struct SaveFile {
    MemoryFile file = {};
    HGLOBAL block;
    uint32_t bytes = 0;
    explicit SaveFile(HGLOBAL given = nullptr) : block(given) { AttachMemoryFileForSave(&file, &block); }
    void Detach(int32_t status) { DetachMemoryFile(&file, &block, &bytes, status); }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(bytes);
        if (block && bytes) {
            memcpy(out.data(), GlobalLock(block), bytes);
            GlobalUnlock(block);
        }
        return out;
    }
};

constexpr uint32_t kCreate = VORN_OPEN_CREATE | VORN_OPEN_TRUNCATE | VORN_OPEN_READWRITE;

// Routed through the thread's routines, as the modules reach them.
int32_t Write(int32_t h, const void* p, uint32_t n) { return RoutedWrite(h, p, n); }

TEST(MemoryFiles, WritesPastTheEndLeaveZerosAndAZeroByteWriteEndsTheFile) {
    // A caller's block full of old bytes: nothing of them may show through.
    HGLOBAL old = GlobalAlloc(GMEM_MOVEABLE, 100);
    memset(GlobalLock(old), 0xEE, 100);
    GlobalUnlock(old);
    SaveFile f(old);
    const int32_t h = RoutedOpen("DUMMY", kCreate, VORN_SHARE_READWRITE);
    ASSERT_EQ(kMemoryFileHandle, h);
    EXPECT_EQ(2, Write(h, "AB", 2));
    EXPECT_EQ(10u, RoutedSeek(h, 10, 0));
    EXPECT_EQ(1, Write(h, "C", 1));
    EXPECT_EQ(11u, f.file.size);
    // Longer by a zero-byte write past the end: zeros again.
    EXPECT_EQ(14u, RoutedSeek(h, 3, 1));
    EXPECT_EQ(0, Write(h, "", 0));
    EXPECT_EQ(14u, f.file.size);
    // Shorter: the file ends at the position, as SetEndOfFile does.
    EXPECT_EQ(5u, RoutedSeek(h, 5, 0));
    EXPECT_EQ(0, Write(h, "", 0));
    EXPECT_EQ(5u, f.file.size);
    EXPECT_EQ(8u, RoutedSeek(h, 8, 0));
    EXPECT_EQ(1, Write(h, "D", 1));
    RoutedClose(h);
    f.Detach(1);
    EXPECT_EQ((std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0, 0, 0, 'D'}), f.Bytes());
    GlobalFree(f.block);
}

TEST(MemoryFiles, OpeningToCreateEmptiesTheFileAsOnDisk) {
    HGLOBAL old = GlobalAlloc(GMEM_MOVEABLE, 64);
    memset(GlobalLock(old), 0x33, 64);
    GlobalUnlock(old);
    {
        SaveFile f(old);
        EXPECT_EQ(64u, f.file.size);  // the caller's block is the file until it is emptied
        const int32_t h = RoutedOpen("DUMMY", VORN_OPEN_CREATE | VORN_OPEN_WRITE, VORN_SHARE_READWRITE);
        EXPECT_EQ(3, Write(h, "xyz", 3));
        RoutedClose(h);
        f.Detach(1);
        EXPECT_EQ((std::vector<uint8_t>{'x', 'y', 'z'}), f.Bytes());
        old = f.block;
    }
    {
        // Opened to update, the old bytes stay the file's.
        SaveFile f(old);
        const int32_t h = RoutedOpen("DUMMY", VORN_OPEN_READWRITE, VORN_SHARE_READWRITE);
        EXPECT_EQ(3u, RoutedSeek(h, 0, 2));
        EXPECT_EQ(1, Write(h, "!", 1));
        RoutedClose(h);
        f.Detach(1);
        EXPECT_EQ((std::vector<uint8_t>{'x', 'y', 'z', '!'}), f.Bytes());
        GlobalFree(f.block);
    }
}

TEST(MemoryFiles, ANewBlockGrowsInStepsAndIsShrunkOnClose) {
    SaveFile f;
    const int32_t h = RoutedOpen("DUMMY", kCreate, VORN_SHARE_READWRITE);
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    EXPECT_EQ(40000, Write(h, data.data(), 40000));
    EXPECT_EQ(65536u, f.file.capacity);
    RoutedClose(h);
    EXPECT_EQ(40000u, f.file.capacity);
    f.Detach(1);
    ASSERT_NE(nullptr, f.block);
    EXPECT_EQ(40000u, f.bytes);
    EXPECT_GE(GlobalSize(f.block), 40000u);
    EXPECT_LT(GlobalSize(f.block), 65536u);
    EXPECT_TRUE(f.Bytes() == data);
    GlobalFree(f.block);
}

TEST(MemoryFiles, AFailedSaveLeavesNoNewBlockAndHandsTheCallersBack) {
    SaveFile fresh;
    int32_t h = RoutedOpen("DUMMY", kCreate, VORN_SHARE_READWRITE);
    EXPECT_EQ(4, Write(h, "data", 4));
    RoutedClose(h);
    fresh.Detach(-5);
    EXPECT_EQ(nullptr, fresh.block);
    EXPECT_EQ(0u, fresh.bytes);

    HGLOBAL mine = GlobalAlloc(GMEM_MOVEABLE, 16);
    SaveFile given(mine);
    h = RoutedOpen("DUMMY", kCreate, VORN_SHARE_READWRITE);
    EXPECT_EQ(4, Write(h, "data", 4));
    RoutedClose(h);
    given.Detach(-5);
    EXPECT_EQ(mine, given.block);
    EXPECT_EQ(4u, given.bytes);
    EXPECT_EQ(0u, GlobalFlags(mine) & GMEM_LOCKCOUNT);  // unlocked again
    GlobalFree(mine);
}

TEST(MemoryFiles, ReadsAndSeeksAsOnDisk) {
    uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemoryFile m = {};
    AttachMemoryFile(&m, bytes, sizeof bytes);
    const int32_t h = RoutedOpen("DUMMY", MODULE_OPEN_READ, MODULE_SHARE_READ);
    uint8_t out[16];
    EXPECT_EQ(6u, RoutedSeek(h, -4, 2));
    EXPECT_EQ(4, RoutedRead(h, out, 16));
    EXPECT_EQ(6, out[0]);
    EXPECT_EQ(0, RoutedRead(h, out, 16));  // at the end
    EXPECT_EQ(12u, RoutedSeek(h, 12, 0));
    EXPECT_EQ(-1, RoutedRead(h, out, 1));  // past the end
    // A position before the start is refused and nothing moves.
    EXPECT_EQ(0xFFFFFFFFu, RoutedSeek(h, -13, 1));
    EXPECT_EQ(12u, RoutedSeek(h, 0, 1));
    EXPECT_EQ(0xFFFFFFFFu, RoutedSeek(h, 0, 3));
    // The bytes being loaded are the caller's: a write past their end is refused.
    EXPECT_EQ(0u, RoutedSeek(h, 0, 0));
    EXPECT_EQ(-290, RoutedWrite(h, out, 11));
    EXPECT_EQ(-1, RoutedRead(7, out, 1));
    RoutedClose(h);
    DetachMemoryFile(&m, nullptr, nullptr, 1);
}

TEST(MemoryFiles, AttachmentsNestAndPutTheThreadsRoutinesBack) {
    auto routines = [] {
        FileRoutines r = {};
        ExchangeFileRoutines(&r.open, &r.read, &r.write, &r.seek, &r.close, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
        return r;
    };
    const FileRoutines before = routines();
    EXPECT_EQ(&DefaultFileOpen, before.open);
    uint8_t outer[4] = {1, 2, 3, 4}, inner[2] = {9, 8};
    MemoryFile a = {}, b = {};
    AttachMemoryFile(&a, outer, 4);
    AttachMemoryFile(&b, inner, 2);
    int32_t h = RoutedOpen("DUMMY", MODULE_OPEN_READ, 0);
    EXPECT_EQ(2u, RoutedSeek(h, 0, 2));
    DetachMemoryFile(&b, nullptr, nullptr, 1);
    h = RoutedOpen("DUMMY", MODULE_OPEN_READ, 0);
    EXPECT_EQ(4u, RoutedSeek(h, 0, 2));
    DetachMemoryFile(&a, nullptr, nullptr, 1);
    const FileRoutines after = routines();
    EXPECT_EQ(before.open, after.open);
    EXPECT_EQ(before.read, after.read);
    EXPECT_EQ(before.write, after.write);
    EXPECT_EQ(before.seek, after.seek);
    EXPECT_EQ(before.close, after.close);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Every image of the fixtures loads from its bytes in memory to the bitmap
// it loads to from disk; the thread's routines are its own again afterwards.
TEST(MemoryFiles, ImagesLoadFromMemoryAsFromDisk) {
    const char* files[] = {"bmp_v3_24.bmp", "bmp_v3_rle.bmp", "bmp_os2.bmp",   "gif_single.gif",    "jpg_jfif.jpg",
                           "jpg_gray.jpg",  "pcx_8.pcx",      "png_rgba.png",  "png_palette.png",   "tif_bw_g4.tif",
                           "tif_3pages.tif", "tif_gray16.tif", "tif_rgb_lzw.tif", "jpg_exif_orient6.jpg"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = Fixture(name);
        const std::vector<uint8_t> bytes = FileBytes(path);
        ASSERT_FALSE(bytes.empty());
        TestBitmap disk, memory;
        FileInfoRecord info = {};
        info.structSize = 1140;
        ASSERT_EQ(1, LoadBitmapFile(path.c_str(), disk.get(), 164, 0, 4, nullptr, nullptr));
        ASSERT_EQ(1, LoadBitmapFromMemory(bytes.data(), memory.get(), 164, 0, 4, uint32_t(bytes.size()), nullptr,
                                          &info));
        EXPECT_EQ(uint32_t(bytes.size()), info.fileSize);
        EXPECT_EQ(disk->width, memory->width);
        EXPECT_EQ(disk->height, memory->height);
        EXPECT_EQ(disk->bitsPerPixel, memory->bitsPerPixel);
        EXPECT_EQ(disk->orientation, memory->orientation);
        bool same = true;
        for (int32_t y = 0; y < disk->height; ++y) {
            std::vector<uint8_t> a(disk->bytesPerLine), b(memory->bytesPerLine);
            GetBitmapRow(disk.get(), a.data(), y, disk->bytesPerLine);
            GetBitmapRow(memory.get(), b.data(), y, memory->bytesPerLine);
            same = same && a == b;
        }
        EXPECT_TRUE(same);
        FileOpenRoutine open = nullptr;
        ExchangeFileRoutines(&open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(&DefaultFileOpen, open);
    }
    // A later page of a multi-page file, and the refusals.
    const std::vector<uint8_t> tif = FileBytes(Fixture("tif_3pages.tif"));
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = 3;
    TestBitmap third, refused;
    EXPECT_EQ(1, LoadBitmapFromMemory(tif.data(), third.get(), 164, 0, 4, uint32_t(tif.size()), &options, nullptr));
    EXPECT_EQ(-13, LoadBitmapFromMemory(tif.data(), refused.get(), 164, 0, 4, 0, nullptr, nullptr));
    EXPECT_EQ(-13, LoadBitmapFromMemory(nullptr, refused.get(), 164, 0, 4, 10, nullptr, nullptr));
    EXPECT_EQ(-13, LoadBitmapFromMemory(tif.data(), nullptr, 164, 0, 4, 10, nullptr, nullptr));
    const char junk[] = "no image";
    EXPECT_EQ(-9, LoadBitmapFromMemory(junk, refused.get(), 164, 0, 4, sizeof junk, nullptr, nullptr));
    FileOpenRoutine open = nullptr;
    ExchangeFileRoutines(&open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(&DefaultFileOpen, open);
}

}  // namespace
