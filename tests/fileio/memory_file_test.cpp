// Memory files: the five routines over a global block behave as a disk file
// does (writes past the end leave zeros, a zero-byte write ends the file at
// the position, creating empties it), the block grows and shrinks as the Part
// of saving asks, the thread's routines come back on every exit, and images
// load from memory as they load from disk.
#include "fileio/fileio_internal.h"
#include "kernel/kernel_seam.h"
#include "load_support.h"
#include "mutants.h"

#include <gtest/gtest.h>

#include <thread>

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

// Every image of the fixtures loads from its bytes in memory to the bitmap
// it loads to from disk; the thread's routines are its own again afterwards.
TEST(MemoryFiles, ImagesLoadFromMemoryAsFromDisk) {
    const char* files[] = {"bmp_v3_24.bmp",   "bmp_v3_rle.bmp",      "bmp_os2.bmp",    "gif_single.gif",
                           "jpg_jfif.jpg",    "jpg_gray.jpg",        "pcx_8.pcx",      "png_rgba.png",
                           "png_palette.png", "tif_bw_g4.tif",       "tif_3pages.tif", "tif_gray16.tif",
                           "tif_rgb_lzw.tif", "jpg_exif_orient6.jpg"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = Fixture(name);
        const std::vector<uint8_t> bytes = ReadBytes(path);
        ASSERT_FALSE(bytes.empty());
        TestBitmap disk, memory;
        FileInfoRecord info = {};
        info.structSize = 1140;
        ASSERT_EQ(1, LoadBitmapFile(path.c_str(), disk.get(), 164, 0, 4, nullptr, nullptr));
        ASSERT_EQ(1,
                  LoadBitmapFromMemory(bytes.data(), memory.get(), 164, 0, 4, uint32_t(bytes.size()), nullptr, &info));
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
    const std::vector<uint8_t> tif = ReadBytes(Fixture("tif_3pages.tif"));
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

// A bitmap of a pattern every pixel of which differs from its neighbours.
void Pattern(BitmapRecord* b, int32_t width, int32_t height, int32_t bits) {
    ASSERT_EQ(1, CreateBitmap(b, 164, BMT_CONVENTIONAL, width, height, bits, CO_BGR, nullptr, 1, nullptr, 0));
    for (int32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> line(b->bytesPerLine);
        for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(i * 37 + y * 11 + (i * y) % 5);
        PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    }
}

// The colours of every pixel as displayed.
std::vector<uint32_t> Colours(BitmapRecord* b) {
    DisplayedPixels d(b);
    std::vector<uint32_t> all;
    for (int32_t y = 0; y < d.height(); ++y)
        for (int32_t x = 0; x < d.width(); ++x) all.push_back(d.At(y, x, 0) << 16 | d.At(y, x, 1) << 8 | d.At(y, x, 2));
    return all;
}

// Saved into memory, an image is the file the same save writes on disk, and
// it loads back from memory to the pixels it was saved from.
TEST(MemorySaves, TheBytesAreTheFileOnDiskAndLoadBack) {
    const struct {
        int32_t format, bits;
        bool lossless;
    } saves[] = {{3, 24, true},  {17, 24, true}, {86, 8, true}, {3, 8, true},   {29, 1, true},
                 {75, 24, true}, {6, 8, true},   {6, 24, true}, {10, 24, false}};
    TempFolder folder;
    for (const auto& c : saves) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " at " + std::to_string(c.bits) + " bits");
        TestBitmap source;
        Pattern(source.get(), 37, 23, c.bits);
        HGLOBAL block = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(1, SaveBitmapToMemory(&block, source.get(), c.format, 0, 75, &bytes, nullptr));
        ASSERT_NE(nullptr, block);
        const std::string disk = folder / ("saved" + std::to_string(c.format) + ".img").c_str();
        ASSERT_EQ(1, SaveFileFitted(disk.c_str(), source.get(), c.format, 0, 75, nullptr));
        const std::string text = ReadText(disk);
        std::vector<uint8_t> memory(bytes);
        memcpy(memory.data(), GlobalLock(block), bytes);
        GlobalUnlock(block);
        EXPECT_EQ(text.size(), size_t(bytes));
        EXPECT_TRUE(std::vector<uint8_t>(text.begin(), text.end()) == memory) << "the bytes differ from the file's";
        TestBitmap back;
        ASSERT_EQ(1, LoadBitmapFromMemory(memory.data(), back.get(), 164, 0, 1, bytes, nullptr, nullptr));
        EXPECT_EQ(37, back->width);
        if (c.lossless) {
            EXPECT_TRUE(Colours(source.get()) == Colours(back.get()));
        }
        GlobalFree(block);
    }
}

// A new block that cannot be had, or whose growth fails once, through every
// writer: the save either writes the disk file's bytes (a growth that fails
// is tried again at the size the write needs) or answers a failure with no
// block handed out and no global block left behind.
TEST(MemorySaves, ABlockThatCannotGrowFailsTheSaveAndLeavesNoBlock) {
    TestBitmap source;
    Pattern(source.get(), 300, 200, 24);
    TempFolder folder;
    for (int32_t format : {3, 17, 86, 131, 29, 75, 6, 2, 1, 10}) {
        const std::string disk = folder / ("grow" + std::to_string(format) + ".img").c_str();
        ASSERT_EQ(1, SaveFileFitted(disk.c_str(), source.get(), format, 0, 0, nullptr));
        const std::string text = ReadText(disk);
        const std::vector<uint8_t> file(text.begin(), text.end());
        for (int32_t failing = 0; failing <= 6; ++failing) {
            SCOPED_TRACE("format " + std::to_string(format) +
                         (failing ? ", allocation " + std::to_string(failing) + " fails" : ", no global block"));
            const int32_t live = KernelSeamLive(SEAM_GLOBAL);
            HGLOBAL block = nullptr;
            uint32_t bytes = 77;
            if (failing)
                KernelSeamFailNth(SEAM_GLOBAL, failing);
            else
                KernelSeamFailAll(SEAM_GLOBAL, true);
            const int32_t rc = SaveBitmapToMemory(&block, source.get(), format, 0, 0, &bytes, nullptr);
            KernelSeamReset();
            if (rc == 1) {
                ASSERT_NE(nullptr, block);
                ASSERT_EQ(file.size(), size_t(bytes));
                EXPECT_EQ(0, memcmp(GlobalLock(block), file.data(), bytes)) << "the bytes differ from the file's";
                GlobalUnlock(block);
                GlobalFree(block);  // not through the kernel's counters: its own count goes
                EXPECT_EQ(live + 1, KernelSeamLive(SEAM_GLOBAL));
            } else {
                EXPECT_TRUE(rc == -1 || rc == -5) << rc;
                EXPECT_EQ(nullptr, block);
                EXPECT_EQ(0u, bytes);
                EXPECT_EQ(live, KernelSeamLive(SEAM_GLOBAL)) << "global blocks left";
            }
            if (failing == 0) {
                EXPECT_NE(1, rc);
            }
        }
    }
}

TEST(MemorySaves, ACallersBlockIsWrittenFromItsStartAndAFailedSaveLeavesNothing) {
    TestBitmap source;
    Pattern(source.get(), 20, 10, 24);
    HGLOBAL fresh = nullptr;
    uint32_t freshBytes = 0;
    ASSERT_EQ(1, SaveBitmapToMemory(&fresh, source.get(), 3, 0, 0, &freshBytes, nullptr));
    // A larger block full of old bytes: the file is written from its start and is as long as it is.
    HGLOBAL mine = GlobalAlloc(GMEM_MOVEABLE, freshBytes + 5000);
    memset(GlobalLock(mine), 0xAB, freshBytes + 5000);
    GlobalUnlock(mine);
    HGLOBAL block = mine;
    uint32_t bytes = 0;
    ASSERT_EQ(1, SaveBitmapToMemory(&block, source.get(), 3, 0, 0, &bytes, nullptr));
    EXPECT_EQ(freshBytes, bytes);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0, memcmp(GlobalLock(block), GlobalLock(fresh), bytes));
    GlobalUnlock(block);
    GlobalUnlock(fresh);
    GlobalFree(fresh);

    // A format without a module (PNM): the caller's block comes back, a new one is not made.
    HGLOBAL kept = block;
    EXPECT_EQ(-16, SaveBitmapToMemory(&block, source.get(), 102, 0, 0, &bytes, nullptr));
    EXPECT_EQ(kept, block);
    GlobalFree(block);
    HGLOBAL none = nullptr;
    bytes = 99;
    EXPECT_EQ(-16, SaveBitmapToMemory(&none, source.get(), 102, 0, 0, &bytes, nullptr));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(-13, SaveBitmapToMemory(nullptr, source.get(), 3, 0, 0, &bytes, nullptr));
    EXPECT_EQ(-13, SaveBitmapToMemory(&none, nullptr, 3, 0, 0, &bytes, nullptr));
    EXPECT_EQ(-13, SaveBitmapToMemory(&none, source.get(), 3, 0, 0, nullptr, nullptr));
    FileOpenRoutine open = nullptr;
    ExchangeFileRoutines(&open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(&DefaultFileOpen, open);
}

// Every save code writes into memory the file it writes on disk, into a new
// block and into a caller's block of any kind: fixed or movable, smaller or
// larger than the file, locked by the caller (which then may not move).
TEST(MemorySaves, EveryCodeWritesTheDiskFileIntoEveryKindOfBlock) {
    const int32_t codes[] = {3, 17, 86, 131, 85, 29, 27, 28, 25, 162, 66, 67, 68, 6, 14, 2, 1, 75, 10, 21, 23, 11, 5};
    const struct {
        const char* name;
        UINT flags;
        SIZE_T size;
        bool locked;
    } blocks[] = {{"fixed, 16 bytes", GMEM_FIXED, 16, false},
                  {"movable, 16 bytes", GMEM_MOVEABLE, 16, false},
                  {"movable, 1 MB", GMEM_MOVEABLE, 1 << 20, false},
                  {"fixed, 1 MB", GMEM_FIXED, 1 << 20, false},
                  {"movable, locked, 16 bytes", GMEM_MOVEABLE, 16, true},
                  {"movable, locked, 1 MB", GMEM_MOVEABLE, 1 << 20, true}};
    TempFolder folder;
    for (int32_t code : codes) {
        TestBitmap source;
        Pattern(source.get(), 61, 29, 24);
        const std::string disk = folder / ("code" + std::to_string(code) + ".img").c_str();
        ASSERT_EQ(1, SaveFileFitted(disk.c_str(), source.get(), code, 0, 75, nullptr)) << code;
        const std::string text = ReadText(disk);
        const std::vector<uint8_t> want(text.begin(), text.end());
        for (const auto& b : blocks) {
            SCOPED_TRACE("code " + std::to_string(code) + ", " + b.name);
            HGLOBAL mine = GlobalAlloc(b.flags, b.size);
            ASSERT_NE(nullptr, mine);
            memset(GlobalLock(mine), 0xAB, b.size);
            if (!b.locked) GlobalUnlock(mine);
            HGLOBAL block = mine;
            uint32_t bytes = 0;
            const int32_t rc = SaveBitmapToMemory(&block, source.get(), code, 0, 75, &bytes, nullptr);
            ASSERT_NE(nullptr, block) << "the caller's block is lost";
            if (rc == 1) {
                ASSERT_EQ(want.size(), size_t(bytes));
                ASSERT_LE(size_t(bytes), GlobalSize(block));
                EXPECT_EQ(0, memcmp(GlobalLock(block), want.data(), bytes)) << "the bytes differ from the file's";
                GlobalUnlock(block);
            } else {
                EXPECT_TRUE(b.locked) << "status " << rc;
                EXPECT_EQ(mine, block);
            }
            if (b.locked) GlobalUnlock(block);
            EXPECT_EQ(nullptr, GlobalFree(block));
        }
    }
}

}  // namespace

namespace {

// What a load left: its status, the bitmap's form and its lines.
struct Loaded {
    int32_t status;
    int32_t width, height, bits;
    std::vector<uint8_t> pixels;
    bool operator==(const Loaded& o) const {
        return status == o.status && width == o.width && height == o.height && bits == o.bits && pixels == o.pixels;
    }
};

Loaded Keep(BitmapRecord* b, int32_t status) {
    Loaded l{status, b->width, b->height, b->bitsPerPixel, {}};
    if (status == 1 && (b->flags & BF_ALLOCATED))
        for (int32_t y = 0; y < b->height; ++y) {
            std::vector<uint8_t> line(b->bytesPerLine);
            GetBitmapRow(b, line.data(), y, b->bytesPerLine);
            l.pixels.insert(l.pixels.end(), line.begin(), line.end());
        }
    return l;
}

// Damaged images (cut short, bits flipped, fields set to extremes, blocks
// copied over others) described and loaded from a memory file give what the
// same bytes give through file routines that behave as a disk file does.
TEST(MemoryFiles, DamagedImagesDescribeAndLoadAsThroughDiskLikeRoutines) {
    const char* files[] = {"bmp_v3_24.bmp",
                           "bmp_v3_rle.bmp",
                           "bmp_os2.bmp",
                           "bmp_icon.ico",
                           "gif_single.gif",
                           "gif_3frames.gif",
                           "jpg_jfif.jpg",
                           "jpg_progressive.jpg",
                           "jpg_exif_orient6.jpg",
                           "pcx_24.pcx",
                           "pcx_2pages.dcx",
                           "png_rgba.png",
                           "png_palette.png",
                           "tif_bw_g4.tif",
                           "tif_3pages.tif",
                           "tif_gray16.tif",
                           "tif_rgb_lzw.tif",
                           "tif_rgb_jpeg.tif",
                           "tif_rgb_packbits_mm.tif",
                           "tif_orient6_cm.tif"};
    int differences = 0;
    for (const char* name : files) {
        const std::vector<uint8_t> whole = ReadBytes(Fixture(name));
        ASSERT_FALSE(whole.empty()) << name;
        for (uint32_t seed = 0; seed < 60; ++seed) {
            const std::vector<uint8_t> bytes = seed == 0 ? whole : Mutate(whole, seed * 7919 + 3);
            if (bytes.empty()) continue;
            TestBitmap modelBitmap, memoryBitmap;
            FileInfoRecord modelInfo = {}, memoryInfo = {};
            Loaded model, memory;
            int32_t modelDescribed, memoryDescribed;
            {
                MemoryFiles disk(bytes);
                model =
                    Keep(modelBitmap.get(), LoadBitmapFile("DUMMY", modelBitmap.get(), 164, 0, 4, nullptr, nullptr));
                modelDescribed = GetFileInformation("DUMMY", &modelInfo, 1140, 0, nullptr);
            }
            memory = Keep(memoryBitmap.get(), LoadBitmapFromMemory(bytes.data(), memoryBitmap.get(), 164, 0, 4,
                                                                   uint32_t(bytes.size()), nullptr, nullptr));
            {
                MemoryFile m = {};
                AttachMemoryFile(&m, const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
                memoryDescribed = GetFileInformation("DUMMY", &memoryInfo, 1140, 0, nullptr);
                DetachMemoryFile(&m, nullptr, nullptr, 1);
            }
            const bool same = model == memory && modelDescribed == memoryDescribed &&
                              memcmp(&modelInfo, &memoryInfo, sizeof modelInfo) == 0;
            if (!same && differences++ < 20)
                ADD_FAILURE() << name << " mutant " << seed << ": load " << model.status << " / " << memory.status
                              << ", information " << modelDescribed << " / " << memoryDescribed;
        }
    }
    FileOpenRoutine open = nullptr;
    ExchangeFileRoutines(&open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(&DefaultFileOpen, open);
}

// A 24-bit bottom-up BMP of width x height; the sample bytes are a pattern
// of their place and `seed`.
std::vector<uint8_t> PatternBmp(uint32_t width, uint32_t height, uint8_t seed) {
    return Bmp24(width, height, [seed](uint32_t i, uint32_t y) { return seed + i * 7 + y * 13; });
}

// The colours of PatternBmp as displayed, top row first, as Colours gives them.
std::vector<uint32_t> PatternColours(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint32_t> all;
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t y = height - 1 - row;
        for (uint32_t x = 0; x < width; ++x) {
            auto at = [&](uint32_t i) { return uint32_t(uint8_t(seed + i * 7 + y * 13)); };
            all.push_back(at(3 * x + 2) << 16 | at(3 * x + 1) << 8 | at(3 * x));
        }
    }
    return all;
}

// A thread that has its file block but cannot make its kernel block when a
// memory file is attached (the next allocation fails), and could a moment
// later: the memory file's routines went into the shared fallback block,
// the load or save then made the thread a block of its own with the disk
// routines, and so read or wrote the disk file "DUMMY" of the current
// folder; the fallback block kept routines over a memory file that was gone.
// Now such a load or save loads the memory's picture, saves into memory, or
// refuses with -1; the disk file stays as it was and the fallback block has
// no routines.
TEST(MemoryFiles, AThreadThatCannotMakeItsKernelBlockNeverReachesTheDiskFile) {
    TempFolder folder;
    char previous[MAX_PATH];
    ASSERT_NE(0u, GetCurrentDirectoryA(MAX_PATH, previous));
    ASSERT_TRUE(SetCurrentDirectoryA(folder.path().c_str()));
    const std::vector<uint8_t> onDisk = PatternBmp(9, 5, 101), inMemory = PatternBmp(9, 5, 7);
    {
        FILE* f = fopen("DUMMY", "wb");
        ASSERT_NE(nullptr, f);
        fwrite(onDisk.data(), 1, onDisk.size(), f);
        fclose(f);
    }
    ASSERT_EQ(nullptr, FallbackOpenRoutine());
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save ? "save" : "load");
        int32_t rc = 0;
        std::vector<uint32_t> colours;
        std::thread worker([&] {
            GetFileThreadBlock();  // the file block only: the kernel block comes with the first kernel call
            TestBitmap bitmap;
            HGLOBAL block = nullptr;
            uint32_t bytes = 0;
            if (save) {
                ASSERT_EQ(1, LoadBitmapFromMemory(inMemory.data(), bitmap.get(), 164, 0, 4, uint32_t(inMemory.size()),
                                                  nullptr, nullptr));
                ReleaseKernelThreadData(0);  // the kernel block goes again; the bitmap stays
                GetFileThreadBlock();
                KernelSeamFailNth(SEAM_HEAP, 1);
                rc = SaveBitmapToMemory(&block, bitmap.get(), 6, 24, 0, &bytes, nullptr);
                KernelSeamReset();
                if (rc == 1 && block) {
                    std::vector<uint8_t> saved(bytes);
                    memcpy(saved.data(), GlobalLock(block), bytes);
                    GlobalUnlock(block);
                    TestBitmap back;
                    if (LoadBitmapFromMemory(saved.data(), back.get(), 164, 0, 4, bytes, nullptr, nullptr) == 1)
                        colours = Colours(back.get());
                }
                if (block) GlobalFree(block);
            } else {
                KernelSeamFailNth(SEAM_HEAP, 1);
                rc = LoadBitmapFromMemory(inMemory.data(), bitmap.get(), 164, 0, 4, uint32_t(inMemory.size()), nullptr,
                                          nullptr);
                KernelSeamReset();
                if (rc == 1) colours = Colours(bitmap.get());
            }
            ReleaseKernelThreadData(0);
        });
        worker.join();
        EXPECT_TRUE(rc == 1 || rc == -1) << rc;
        if (rc == 1) {
            EXPECT_TRUE(colours == PatternColours(9, 5, 7)) << "not the memory's picture";
        }
        EXPECT_TRUE(ReadBytes(folder / "DUMMY") == onDisk) << "the disk file was written";
        EXPECT_EQ(nullptr, FallbackOpenRoutine()) << "the fallback block kept a memory file's routines";
    }
    SetCurrentDirectoryA(previous);
}

}  // namespace
