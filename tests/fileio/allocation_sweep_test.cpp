// Every allocation of the file layer's reading calls failing in turn, of
// every kind the kernel's seam counts: file information and loads of every
// format module (conversions, turned pages, later pages, every storage kind),
// loads from memory, push-fed loads and the raw strip decoder. Each failure
// answers -1 (or a failure of storage that cannot be had) and leaves no
// storage in the target, nothing allocated, no handle open and the thread's
// file routines and load-info callback as they were; each success is the
// result of the unfailed call.
#include "fileio/fileio_internal.h"
#include "support.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"
#include "tests/support/seam_sweep.h"
#include "tests/support/watchdog.h"
#include "tests/support/tile_settings.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// What a load left in its target.
struct Loaded {
    int32_t width = 0, height = 0, bits = 0;
    uint32_t orientation = 0, colorOrder = 0, colors = 0;
    std::vector<uint8_t> palette;
    model::Image pixels;
    // Compares each of the fields above, so a difference in size, depth, orientation, color order,
    // palette bytes or pixels makes a swept load count as another bitmap.
    bool operator==(const Loaded& o) const {
        return width == o.width && height == o.height && bits == o.bits && orientation == o.orientation &&
               colorOrder == o.colorOrder && colors == o.colors && palette == o.palette && pixels == o.pixels;
    }
};

// Copies the record's fields, palette and pixels into plain values, so the result stays usable
// after FreeTarget has released the bitmap. Call it before FreeTarget, which zeroes the record.
Loaded Keep(BitmapRecord* b) {
    Loaded l;
    l.width = b->width, l.height = b->height, l.bits = b->bitsPerPixel;
    l.orientation = b->orientation, l.colorOrder = b->colorOrder, l.colors = b->colors;
    if (b->palette)
        l.palette.assign(reinterpret_cast<uint8_t*>(b->palette), reinterpret_cast<uint8_t*>(b->palette + b->colors));
    // Pixels are read only when the record owns storage. A record without storage yields an empty
    // image, which is what the test over kLoads checks for before it trusts its reference.
    if (b->flags & BF_ALLOCATED) l.pixels = model::Read(b);
    return l;
}

// The statuses a failed allocation may give: -1, or for a mapping or a
// temporary file the kernel's failure of storage it cannot reach.
bool AllowedFailure(const SweepStep& s) {
    if (s.status == -1) return true;
    // A mapping or file step may also answer with another negative status, except the four listed.
    // So -5 passes for SEAM_FILE, -9 does not, and for other kinds -5 fails because only -1 is
    // accepted there. A status of 0 or above never passes.
    return (s.kind == SEAM_MAPPING || s.kind == SEAM_FILE) && s.status < 0 && s.status != -9 && s.status != -10 &&
           s.status != -13 && s.status != -16;
}

void ExpectRoutinesPutBack() {
    // Starting from null, the comparison below can hold only if the exchange wrote the current
    // open routine here. The other nine routines are not asked for.
    FileOpenRoutine open = nullptr;
    ExchangeFileRoutines(&open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(&DefaultFileOpen, open);
}

// Makes the record ready for another load. The bitmap is freed first, because the memset wipes the
// fields through which its storage is reached; the structure size is then set again because the
// memset cleared it too.
void FreeTarget(TestBitmap* b) {
    FreeBitmap(b->get());
    memset(b->get(), 0, sizeof(BitmapRecord));
    b->get()->structSize = BITMAP_RECORD_SIZE;
}

// Judges one step of a load into `target`: a success is `want`, a failure
// left the target without storage.
void JudgeLoad(const SweepStep& s, TestBitmap* target, const Loaded& want) {
    // Only a status of exactly 1 is a success. Anything else, 0 included, goes to the failure
    // branch, where AllowedFailure refuses whatever is not negative.
    if (s.status == 1) {
        EXPECT_TRUE(Keep(target->get()) == want) << "a load that succeeded gave another bitmap";
    } else {
        EXPECT_TRUE(AllowedFailure(s)) << "answered " << s.status;
        // This has to be looked at before FreeTarget runs, since that zeroes the flags and would
        // hide storage left behind.
        EXPECT_FALSE((*target)->flags & BF_ALLOCATED) << "a failed load left storage in the target";
    }
    // Done after either outcome, because the same target serves the next step of the sweep and
    // must enter it empty.
    FreeTarget(target);
    ExpectRoutinesPutBack();
}

struct LoadCase {
    const char* file;
    int32_t bits, colorOrder;
    uint32_t flags;  // LoadFile flags
    int32_t page;
    int32_t tileBytes;  // tiles of this size, all but one on disk; 0: as the thread has it
};

// Each row gets a reference load and a sweep of its own. A file may appear more than once:
// bmp_v3_24.bmp has four rows, for 8 bits, for 1 bit with dithering, for strips and for tiles of
// 4096 bytes.
const LoadCase kLoads[] = {
    {"tif_rgb_lzw.tif", 0, 4, 0x43, 0, 0},
    {"tif_rgb_packbits_mm.tif", 0, 4, 0x43, 0, 0},
    {"tif_rgb_jpeg.tif", 0, 4, 0x43, 0, 0},
    {"tif_rgb_deflate.tif", 0, 4, 0x43, 0, 0},
    {"tif_3pages.tif", 0, 4, 0x43, 3, 0},
    {"tif_bw_g4.tif", 0, 4, 0x43, 0, 0},
    {"tif_bw_g3_2d.tif", 0, 4, LF_ALLOCATE | LF_STORE | LF_STRIPS, 0, 0},
    {"tif_gray16.tif", 16, 3, 0x43, 0, 0},
    {"tif_orient6_cm.tif", 0, 4, 0x43, 0, 0},
    {"bmp_v3_24.bmp", 8, 4, 0x43, 0, 0},
    {"bmp_v3_24.bmp", 1, 4, LF_ALLOCATE | LF_STORE | LF_DITHER, 0, 0},
    {"bmp_v3_24.bmp", 0, 4, LF_ALLOCATE | LF_STORE | LF_STRIPS, 0, 0},
    {"bmp_v3_24.bmp", 0, 4, 0x43, 0, 4096},
    {"bmp_v3_rle.bmp", 24, 1, 0x43, 0, 0},
    {"bmp_os2.bmp", 0, 4, 0x43, 0, 0},
    {"bmp_icon.ico", 0, 4, 0x43, 0, 0},
    {"pcx_24.pcx", 0, 4, 0x43, 0, 0},
    {"pcx_2pages.dcx", 0, 4, 0x43, 2, 0},
    {"gif_3frames.gif", 0, 4, 0x43, 2, 0},
    {"png_rgba.png", 0, 4, 0x43, 0, 0},
    {"png_palette.png", 32, 4, 0x43, 0, 0},
    {"png_gray16.png", 0, 4, 0x43, 0, 0},
    {"jpg_progressive.jpg", 0, 4, 0x43, 0, 0},
    {"jpg_exif_orient6.jpg", 0, 4, 0x43, 0, 0},
    {"jpg_gray.jpg", 0, 4, 0x43, 0, 4096},
};

// Names the whole row and not just the file, since several rows can share one file. The flags are
// printed in decimal, so 0x43 shows as 67.
std::string CaseName(const LoadCase& c) {
    return std::string(c.file) + " at " + std::to_string(c.bits) + " bits, order " + std::to_string(c.colorOrder) +
           ", flags " + std::to_string(c.flags) + ", page " + std::to_string(c.page) + ", tiles " +
           std::to_string(c.tileBytes);
}

TEST(AllocationSweep, FileInformationOfEveryModule) {
    const char* files[] = {"tif_rgb_lzw.tif", "tif_3pages.tif",      "tif_bw_g4.tif",   "bmp_v5_24.bmp",
                           "bmp_icon.ico",    "pcx_2pages.dcx",      "gif_3frames.gif", "png_rgba.png",
                           "jpg_jfif.jpg",    "jpg_exif_orient6.jpg"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = Fixture(name);
        // Both this record and the one filled in the sweep start zeroed, so that fields the call
        // does not write are equal in the memcmp below.
        FileInfoRecord want = {};
        ASSERT_EQ(1, GetFileInformation(path.c_str(), &want, 1140, 1, nullptr));
        SweepAllocations(
            [&] {
                FileInfoRecord info = {};
                const int32_t rc = GetFileInformation(path.c_str(), &info, 1140, 1, nullptr);
                if (rc == 1) {
                    // Compared inside the swept call and not in the judging callback, because the
                    // record is local and gone by the time the step is judged.
                    EXPECT_EQ(0, memcmp(&info, &want, sizeof info)) << "another description";
                }
                return rc;
            },
            [](const SweepStep& s) {
                if (s.status != 1) {
                    EXPECT_TRUE(AllowedFailure(s)) << "answered " << s.status;
                }
                ExpectRoutinesPutBack();
            });
    }
}

TEST(AllocationSweep, LoadsOfEveryModuleConversionAndStorageKind) {
    for (const LoadCase& c : kLoads) {
        SCOPED_TRACE(CaseName(c));
        // Set up before the reference load and kept in scope until the sweep ends, so the
        // reference and the swept loads run under the same tile settings.
        TileSettings tiles(c.tileBytes, true);
        const std::string path = Fixture(c.file);
        LoadOptions options;
        ASSERT_EQ(1, InitLoadOptions(&options, 44));
        options.pageNumber = c.page;
        TestBitmap target;
        ASSERT_EQ(1, LoadFile(path.c_str(), target.get(), 164, c.bits, c.colorOrder, c.flags, nullptr, nullptr,
                              &options, nullptr));
        const Loaded want = Keep(target.get());
        // Guards the reference itself: if the unfailed load had left no storage, Keep would have
        // returned an empty image and the comparisons in the sweep would say nothing about pixels.
        ASSERT_FALSE(want.pixels.px.empty());
        FreeTarget(&target);
        const int failed = SweepAllocations(
            [&] {
                return LoadFile(path.c_str(), target.get(), 164, c.bits, c.colorOrder, c.flags, nullptr, nullptr,
                                &options, nullptr);
            },
            [&](const SweepStep& s) { JudgeLoad(s, &target, want); });
        // Without a single failed allocation the sweep would only have repeated the successful
        // load, and the case would pass without testing any failure path.
        EXPECT_GT(failed, 0) << "no allocation of the load could be failed";
    }
}

TEST(AllocationSweep, LoadsFromMemory) {
    const char* files[] = {"tif_rgb_lzw.tif", "bmp_v3_rle.bmp",  "pcx_8.pcx",
                           "gif_single.gif",  "png_palette.png", "jpg_jfif.jpg"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadBytes(Fixture(name));
        ASSERT_FALSE(bytes.empty());
        TestBitmap target;
        ASSERT_EQ(
            1, LoadBitmapFromMemory(bytes.data(), target.get(), 164, 0, 4, uint32_t(bytes.size()), nullptr, nullptr));
        const Loaded want = Keep(target.get());
        FreeTarget(&target);
        SweepAllocations(
            [&] {
                return LoadBitmapFromMemory(bytes.data(), target.get(), 164, 0, 4, uint32_t(bytes.size()), nullptr,
                                            nullptr);
            },
            [&](const SweepStep& s) { JudgeLoad(s, &target, want); });
    }
}

// A push-fed load of the file in pieces of 97 bytes; the first failure of
// the start or of the data, else the end's status.
int32_t PushedLoad(const std::vector<uint8_t>& bytes, BitmapRecord* target) {
    PushLoadHandle h = nullptr;
    const int32_t started =
        StartPushLoad(target, 164, 0, 4, LF_ALLOCATE | LF_STORE, nullptr, nullptr, &h, nullptr, nullptr);
    // With no handle there is nothing to feed or to end, so the start's status is returned
    // directly.
    if (started != 1) {
        EXPECT_EQ(nullptr, h) << "a failed start handed out a handle";
        return started;
    }
    int32_t rc = 1;
    // Stops at the first status other than 1. The last piece is cut to what remains: 200 bytes go
    // in as 97, 97 and 6.
    for (size_t at = 0; at < bytes.size() && rc == 1; at += 97)
        rc = PushLoadData(h, bytes.data() + at, uint32_t(std::min<size_t>(97, bytes.size() - at)));
    // The load is ended even after a failed piece, because the handle must be released in either
    // case. The status of the end counts only when all the data was accepted, so it cannot mask an
    // earlier failure.
    const int32_t ended = EndPushLoad(h);
    if (rc == 1) rc = ended;
    return rc;
}

TEST(AllocationSweep, PushFedLoads) {
    const char* files[] = {"bmp_v3_24.bmp", "tif_bw_g4.tif", "png_rgb.png", "jpg_jfif.jpg"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadBytes(Fixture(name));
        ASSERT_FALSE(bytes.empty());
        TestBitmap target;
        ASSERT_EQ(1, PushedLoad(bytes, target.get()));
        const Loaded want = Keep(target.get());
        FreeTarget(&target);
        Watchdog watch(std::string("push-fed loads of ") + name, 120000);
        SweepAllocations([&] { return PushedLoad(bytes, target.get()); },
                         [&](const SweepStep& s) { JudgeLoad(s, &target, want); });
    }
}

// Serves as a marker: the raw decoder test installs it with the value 4321 and checks after each
// step that both are still in place.
int32_t VORN_API OtherDescription(int32_t, LoadInfoRecord*, uint32_t) { return 1; }

// The raw decoder over packed rows and over a JPEG code stream cut into
// strips: start, strips, end; the first failure.
struct RawCase {
    const char* name;
    int32_t code;
    uint32_t width, height, bits;
    std::vector<uint8_t> data;
    uint32_t strips;
};

int32_t DecodeRaw(const RawCase& c, BitmapRecord* page) {
    RawDecoderStart s;
    memset(&s, 0, sizeof s);
    s.structSize = sizeof s;
    s.bitmap = page;
    s.bitmapStructSize = 164;
    s.rawCode = c.code;
    s.width = c.width, s.height = c.height, s.bitsPerPixel = c.bits;
    s.orientation = 1, s.byteOrder = 1, s.colorOrder = CO_BGR;
    s.xResolution = 200, s.yResolution = 100;
    RawDecoderHandle h = nullptr;
    int32_t rc = StartRawDecoder(&h, &s);
    // The handle decides here, not the status. If a start fails but still hands out a handle, the
    // loop below is skipped because rc is not 1, and EndRawDecoder still releases it.
    if (!h) return rc;
    // Rounded up, so there are never more pieces than strips asked for. The 192 bytes of packed
    // rows in 3 strips give (192 + 2) / 3 = 64 bytes, which is four whole rows of 16. The strip
    // count must not be zero.
    const size_t piece = (c.data.size() + c.strips - 1) / c.strips;
    for (size_t at = 0; at < c.data.size() && rc == 1; at += piece) {
        RawStripRecord strip;
        memset(&strip, 0, sizeof strip);
        strip.structSize = sizeof strip;
        strip.data = c.data.data() + at;
        strip.byteCount = uint32_t(std::min(piece, c.data.size() - at));
        strip.width = c.width;
        // Packed rows have one byte per pixel here, so bytes divided by width gives the rows in
        // this strip: 64 / 16 = 4. For the JPEG stream a piece has no row count of its own, so the
        // full page height is passed.
        strip.height = c.code == 156 ? uint32_t(strip.byteCount / c.width) : c.height;
        strip.flags = (at == 0 ? uint32_t(RSF_FIRST) : 0u) | (at + piece >= c.data.size() ? uint32_t(RSF_LAST) : 0u);
        // Replaces the flags worked out above: with this code each strip is a complete load by
        // itself, both first and last.
        if (c.code == 156) strip.flags = RSF_FIRST | RSF_LAST;
        rc = DecodeRawStrip(h, &strip);
    }
    const int32_t ended = EndRawDecoder(h);
    if (rc == 1) rc = ended;
    return rc;
}

TEST(AllocationSweep, RawStripDecoder) {
    std::vector<uint8_t> rows(16 * 12);
    // The values wrap at 256 (index 36 gives 255, index 37 gives 6), but as 7 is odd no two of the
    // 192 bytes are equal, so swapped or shifted rows show up in the comparison.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> jpeg = ReadBytes(Fixture("jpg_jfif.jpg"));
    FileInfoRecord info = {};
    ASSERT_EQ(1, GetFileInformation(Fixture("jpg_jfif.jpg").c_str(), &info, 1140, 1, nullptr));
    const RawCase cases[] = {
        {"packed rows, one load a strip", 156, 16, 12, 8, rows, 3},
        {"a JPEG stream in uneven strips", 10, uint32_t(info.width), uint32_t(info.height), 24, jpeg, 5},
    };
    // Installed before the reference decode, so that all the decodes start with a callback that is
    // not the default and a lost or replaced one can be noticed.
    SetLoadInfoCallback(&OtherDescription, 4321);
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.data.empty());
        TestBitmap page;
        ASSERT_EQ(1, DecodeRaw(c, page.get()));
        const Loaded want = Keep(page.get());
        FreeTarget(&page);
        Watchdog watch(std::string("raw decoding of ") + c.name, 120000);
        SweepAllocations([&] { return DecodeRaw(c, page.get()); },
                         [&](const SweepStep& s) {
                             if (s.status == 1) {
                                 EXPECT_TRUE(Keep(page.get()) == want) << "a decode that succeeded gave another page";
                             } else {
                                 EXPECT_TRUE(AllowedFailure(s)) << "answered " << s.status;
                             }
                             FreeTarget(&page);
                             // The setter returns the callback that was in place, so this line
                             // reads the current one and puts the same one back for the next step.
                             EXPECT_EQ(&OtherDescription, SetLoadInfoCallback(&OtherDescription, 4321));
                             EXPECT_EQ(4321u, GetLoadInfoUserData());
                             ExpectRoutinesPutBack();
                         });
    }
    SetLoadInfoCallback(nullptr, 0);
}

// A bitmap of a pattern in the storage the case asks for.
int32_t MakeSource(BitmapRecord* b, int32_t width, int32_t height, int32_t bits, int32_t memoryType) {
    RGBQUAD gray[256];
    for (int i = 0; i < 256; ++i) gray[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    const int32_t rc =
        CreateBitmap(b, 164, memoryType, width, height, bits, CO_BGR, bits <= 8 ? gray : nullptr, 1, nullptr, 0);
    if (rc != 1) return rc;
    model::Write(b, model::Pattern(width, height, bits, 5));
    return 1;
}

// Saves into a new memory block through every writer, from plain memory and
// from tiles on disk: a failure hands out no block and no length; a success
// is the block of the unfailed save.
TEST(AllocationSweep, SavesIntoMemory) {
    const struct {
        int32_t format, bits, memoryType, tileBytes;
    } saves[] = {{3, 24, BMT_CONVENTIONAL, 0},  {29, 1, BMT_CONVENTIONAL, 0}, {6, 8, BMT_CONVENTIONAL, 0},
                 {1, 24, BMT_CONVENTIONAL, 0},  {2, 24, BMT_CONVENTIONAL, 0}, {75, 24, BMT_CONVENTIONAL, 0},
                 {10, 24, BMT_CONVENTIONAL, 0}, {69, 8, BMT_CONVENTIONAL, 0}, {3, 24, BMT_TILES, 2048},
                 {10, 8, BMT_TILES, 2048}};
    for (const auto& c : saves) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " of " + std::to_string(c.bits) + " bits, memory type " +
                     std::to_string(c.memoryType));
        TileSettings tiles(c.tileBytes, true);
        TestBitmap source;
        ASSERT_EQ(1, MakeSource(source.get(), 61, 37, c.bits, c.memoryType));
        // Taken before the first save, since one source serves the whole sweep and is compared
        // with this copy after each step.
        const model::Image pixels = model::Read(source.get());
        HGLOBAL block = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(1, SaveBitmapToMemory(&block, source.get(), c.format, 0, 75, &bytes, nullptr));
        std::vector<uint8_t> want(bytes);
        if (block) {
            memcpy(want.data(), GlobalLock(block), bytes);
            GlobalUnlock(block);
            // GlobalFreePtr takes a pointer and not a handle, so the block is locked once more to
            // get one; the macro unlocks and frees it.
            GlobalFreePtr(GlobalLock(block));
        }
        SweepAllocations(
            [&] {
                block = nullptr;
                // A value other than zero on entry, so that finding 0 after a failure proves the
                // save itself cleared the length.
                bytes = 77;
                return SaveBitmapToMemory(&block, source.get(), c.format, 0, 75, &bytes, nullptr);
            },
            [&](const SweepStep& s) {
                if (s.status == 1) {
                    // The stub module that stands in for the fax formats here writes nothing.
                    EXPECT_EQ(want.size(), size_t(bytes));
                    if (!want.empty()) {
                        ASSERT_NE(nullptr, block);
                        auto* p = static_cast<uint8_t*>(GlobalLock(block));
                        // The length is compared first, so memcmp never reads past the end of the
                        // expected bytes.
                        EXPECT_TRUE(bytes == want.size() && memcmp(p, want.data(), bytes) == 0) << "other bytes";
                        GlobalUnlock(block);
                    }
                    if (block) GlobalFreePtr(GlobalLock(block));
                } else {
                    // Saves may also answer -5, whichever kind of allocation was failed.
                    EXPECT_TRUE(AllowedFailure(s) || s.status == -5) << "answered " << s.status;
                    EXPECT_EQ(nullptr, block);
                    EXPECT_EQ(0u, bytes);
                }
                EXPECT_TRUE(model::Read(source.get()) == pixels) << "the source changed";
                // A lock left on the source by a failed save would carry over into the following
                // steps.
                EXPECT_FALSE(source->flags & BF_LOCKED);
                ExpectRoutinesPutBack();
            });
    }
}

}  // namespace
