// The CMP module: JPEG saving (with stamps and Exif orientation), the
// compressed stream, and the strip codecs (formats 20 and 10) under both
// of its file names.
#include "module_host.h"

using namespace vorn::modules::test;

namespace {

std::string N(int64_t v) { return std::to_string(v); }
// A path without a backslash comes back whole: find_last_of then gives npos, and npos + 1 wraps to
// 0.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

void Gradient(Image& image) {
    image.Fill(5);
    image.Garbage(0x5D);
}

// One save to run. The size, imageBits, order and orientation build the source image, while
// format, bits, flags and the two quality values go into the save request. psnr is only written to
// the manifest; the test does not compute it.
struct JpegCase {
    const char* name;
    int32_t format, bits;
    int32_t width, height, imageBits;
    uint32_t order, orientation, flags;
    int32_t quality;  // quality factor
    uint32_t optionQuality;
    int psnr;
};
const JpegCase kJpeg[] = {
    {"4:2:0 at the best factor", 10, 24, 160, 120, 24, 1, 1, 0, 2, 0, 40},
    {"bottom up is written last line first", 10, 24, 97, 61, 24, 0, 4, 0, 2, 0, 40},
    {"4:2:2 at option quality 75", 21, 24, 120, 64, 24, 1, 1, 0, 2, 75, 30},
    {"4:4:4 at factor 12", 23, 24, 64, 64, 24, 1, 1, 0, 12, 0, 36},
    {"format 20 of an 8-bit gray ramp", 20, 8, 77, 50, 8, 0, 1, 0, 2, 0, 40},
    {"gray save of a colour palette", 10, 8, 50, 40, 8, 0, 1, SFF_GRAY, 2, 0, 40},
    {"code 11 keeps orientation 6 in Exif", 11, 24, 40, 30, 24, 1, 6, 0, 2, 0, 40},
    {"code 24 keeps orientation 4 in Exif", 24, 24, 33, 17, 24, 1, 4, 0, 2, 0, 40},
};

TEST(CmpSave, JpegOfGrayAndColour) {
    Module cmp(ModuleFile("CMP"));
    ASSERT_TRUE(cmp.save);
    int i = 0;
    for (const JpegCase& t : kJpeg) {
        SCOPED_TRACE(t.name);
        Image image(t.width, t.height, t.imageBits, t.order, t.orientation);
        if (t.flags & SFF_GRAY) image.SetColourPalette(3);
        Gradient(image);
        const std::string file = SavedDir() + "cmp" + N(i) + ".jpg";
        SaveSetup s(file, image.get(), t.format, t.bits, t.flags);
        s.context->quality = t.quality;
        s.context->options.jpegQuality = t.optionQuality;
        ASSERT_EQ(s.Run(cmp), 1);
        // These format codes leave the lines as they are and record the orientation in Exif. For
        // the others there is no tag, so the lines themselves have to be put in order.
        const bool exif = t.format == 11 || t.format == 22 || t.format == 24;
        // The reference must hold the lines in the order the file is expected to have. Format 10
        // with orientation 4 gives true, so the recorded rows are reversed; format 24 with
        // orientation 4 gives false, and the manifest carries the orientation instead.
        const bool reversed = !exif && t.orientation == 4;
        WriteExpected(file + ".ref", FromRecord(s.rows, reversed));
        // The loop asserts only the status of the save. The pixel comparison is described in this
        // line for whatever reads the manifest, with file names cut to their last part.
        std::string line =
            "type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=" + N(t.psnr) + ";dpi=300,200";
        // Orientation 1 adds nothing to the line. Format 24 with orientation 4 adds
        // ";exif=4;orientation=4".
        if (exif && t.orientation != 1) line += ";exif=" + N(t.orientation) + ";orientation=" + N(t.orientation);
        Manifest(line);
        // The index is part of the file name, so each case keeps its own JPEG and reference.
        ++i;
    }
}

// Stamps become JFXX thumbnails: 24-bit RGB, or 8 bits with their palette.
TEST(CmpSave, StampsAreThumbnails) {
    Module cmp(ModuleFile("CMP"));
    for (int32_t bits : {24, 8}) {
        SCOPED_TRACE(bits);
        Image image(120, 90, 24, 1, 1);
        Gradient(image);
        // The 8-bit stamp is 21 pixels wide, which is not a multiple of 4, so its packed row
        // length differs from a row padded to 4 bytes. The 24-bit stamp has 40 * 3 = 120 bytes a
        // row and needs no padding.
        Image stamp(bits == 24 ? 40 : 21, bits == 24 ? 30 : 13, bits, 0, 1);
        if (bits == 8) stamp.SetColourPalette(9);
        stamp.Fill(17, true);
        const std::string file = SavedDir() + "stamp" + N(bits) + ".jpg";
        SaveSetup s(file, image.get(), 10, 24);
        s.context->stamp = stamp.get();
        ASSERT_EQ(s.Run(cmp), 1);
        // The stamp's rows came first, through the same row services.
        ASSERT_EQ(s.rows.earlier.size(), 1u);
        // The run in earlier[0] is the stamp, and the record itself then holds the main image. The
        // size check above must stay an ASSERT, because this line indexes the vector.
        WriteExpected(file + ".stamp.ref", FromRun(s.rows.earlier[0]));
        WriteExpected(file + ".ref", FromRecord(s.rows));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=40;stamp=" + Leaf(file) +
                 ".stamp.ref");
    }
}

TEST(CmpSave, RefusalsAndLibraryErrorsAreStatuses) {
    Module cmp(ModuleFile("CMP"));
    Image image(16, 16, 24, 1, 1);
    Gradient(image);
    for (int32_t format : {98, 101, 138, 161, 171, 3}) {
        SaveSetup s(SavedDir() + "refused.jpg", image.get(), format, 24);
        EXPECT_EQ(s.Run(cmp), -16) << format;
    }
    // libjpeg refuses a width above 65500: a status, and no file left.
    Image wide(70000, 2, 24, 1, 1);
    const std::string file = SavedDir() + "too_wide.jpg";
    SaveSetup s(file, wide.get(), 10, 24);
    EXPECT_EQ(s.Run(cmp), -9);
    EXPECT_TRUE(ReadAll(file).empty());
    // A failed save must still end the row services, and do so once.
    EXPECT_EQ(s.rows.ends, 1);
    // A stamp too large for a thumbnail.
    Image stamp(300, 10, 24, 0, 1);
    SaveSetup big(file, image.get(), 10, 24);
    big.context->stamp = stamp.get();
    // A JFXX thumbnail stores its width and height in one byte each, so 255 is the limit and a
    // width of 300 cannot be written. The pixel data alone, 300 * 10 * 3 = 9000 bytes, would have
    // fitted a JPEG segment.
    EXPECT_EQ(big.Run(cmp), -141);
    // A full disk: the write error.
    SaveSetup full(file, image.get(), 10, 24);
    // The tables of a JPEG take more than 100 bytes by themselves, so the budget runs out however
    // well the pixels compress.
    full.kernel.fs.writeBudget = 100;
    EXPECT_EQ(full.Run(cmp), -5);
}

// ---------------------------------------------------------------------------
// Compressed stream
// ---------------------------------------------------------------------------
struct Collected {
    // Output of the successful calls, appended in call order, so that after the end call it is the
    // complete JPEG.
    std::vector<uint8_t> bytes;
    uint32_t calls = 0;
    int32_t failAt = -1;  // call that answers -5
    uint32_t lastStream = 0;
};
// The user pointer must be the Collected that CompressSetup stored in outputUser.
int32_t VORN_MODULE_API Collect(uint32_t stream, const uint8_t* buffer, uint32_t count, void* user) {
    auto* c = static_cast<Collected*>(user);
    c->lastStream = stream;
    // The count before the increment is compared, so failAt = 1 fails the second call and the
    // default of -1 matches none. A failing call is counted, but its bytes are not kept.
    if (int32_t(c->calls++) == c->failAt) return -5;
    c->bytes.insert(c->bytes.end(), buffer, buffer + count);
    return 1;
}

// A block that ends where readable memory ends: a read past it faults.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t bytes) : size_(bytes) {
        // Rounds up to whole pages and adds one to serve as the guard. For 4848 bytes (16 rows of
        // 303) this is 2 + 1 = 3 pages.
        const size_t pages = (bytes + 4095) / 4096 + 1;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        // VirtualProtect fails when it gets no address for the old protection, so the variable is
        // needed although its value is not used.
        DWORD old;
        VirtualProtect(base_ + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
        // Places the block so that data_ + bytes is the first byte of the guard page. With 4848
        // bytes in 3 pages, data_ is base_ + 8192 - 4848 = base_ + 3344.
        data_ = base_ + (pages - 1) * 4096 - bytes;
    }
    // MEM_RELEASE needs a size of 0 and the exact address VirtualAlloc returned, which is why
    // base_ is kept beside data_.
    ~GuardedBlock() { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* data() { return data_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t size_;
};

// A ready start request together with everything it points to. The context holds addresses of this
// object's own members, so the object must stay where it was built and outlive the stream; the
// image is borrowed and must outlive it too.
struct CompressSetup {
    KernelBlock kernel;
    FileThreadBlock fileBlock{};
    CompressContext context{};
    std::vector<uint8_t> out;
    Collected collected;
    CompressSetup(ModuleBitmap* image, uint32_t blockBytes, uint32_t subtype, uint32_t outSize = 1000) {
        out.assign(outSize, 0);
        context.image = image;
        context.output = &Collect;
        context.blockBytes = blockBytes;
        // The capacity given here must match the size of out. A smaller value makes the module
        // call Collect more often for the same image.
        context.outputSize = outSize;
        context.outputBuffer = out.data();
        context.subtype = subtype;
        context.quality = 2;
        context.outputUser = &collected;
        context.options.structSize = 1646;
        context.kernelBlock = &kernel.block;
        context.fileBlock = &fileBlock;
    }
};

// Packed rows of an image, as the engine hands them.
std::vector<uint8_t> PackedRows(Image& image) {
    std::vector<uint8_t> rows;
    // Only the pixel bytes of each line are copied, so the next row follows at once. A 24-bit row
    // of 101 pixels takes 303 bytes here, against 304 when padded.
    const uint32_t packed = Packed(image.record.width, image.record.bitsPerPixel);
    for (int32_t y = 0; y < image.record.height; ++y) rows.insert(rows.end(), image.line(y), image.line(y) + packed);
    return rows;
}

TEST(CmpStream, BlocksOfSixteenRowsAndAShortLastBlock) {
    Module cmp(ModuleFile("CMP"));
    ASSERT_TRUE(cmp.startCompress && cmp.compress && cmp.endCompress);
    // With 16 rows to a block, the heights 40, 33, 16 and 45 leave last blocks of 8, 1, 16 and 13
    // rows. That covers a single left-over row and an image that is exactly one block.
    const struct {
        int32_t bits;
        uint32_t order, subtype;
        int32_t height;
    } cases[] = {{24, 1, 1, 40}, {24, 0, 3, 33}, {24, 1, 5, 16}, {8, 0, 1, 45}};
    int i = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(i);
        Image image(101, t.height, t.bits, t.order, 1);
        Gradient(image);
        const std::vector<uint8_t> rows = PackedRows(image);
        const uint32_t rowBytes = Packed(101, t.bits), block = 16 * rowBytes;
        CompressSetup s(image.get(), block, t.subtype);
        ASSERT_EQ(cmp.startCompress(&s.context), 1);
        ASSERT_NE(s.context.stream, 0u);
        // The block pointer starts out null and is set before each call; the stream handle stays
        // the same throughout.
        CompressBlockContext b{nullptr, &s.kernel.block, s.context.stream};
        // No length is passed along with a block. The module has to know from the image height
        // that the last one is short, and reading a full 16 rows there would run into the guard
        // page.
        for (size_t at = 0; at < rows.size(); at += block) {
            const size_t n = rows.size() - at < block ? rows.size() - at : block;
            GuardedBlock g(n);  // only the rows that are left, nothing after them
            memcpy(g.data(), rows.data() + at, n);
            b.block = g.data();
            ASSERT_EQ(cmp.compress(&b), 1);
        }
        CompressEndContext e{s.context.stream, &s.kernel.block};
        ASSERT_EQ(cmp.endCompress(&e), 1);
        // More than one call shows that the output buffer of 1000 bytes was handed over and
        // reused, not just emptied once at the end.
        EXPECT_GT(s.collected.calls, 1u);
        EXPECT_EQ(s.collected.lastStream, s.context.stream);
        const std::string file = SavedDir() + "cstream" + N(i) + ".jpg";
        WriteAll(file, s.collected.bytes);
        // A stream has no row services to record what was read, so the record for the reference is
        // put together by hand from the image.
        RowRecord rec;
        rec.descriptor = image.record;
        rec.palette = image.palette;
        // Pads the palette with zeros to 256 entries of 4 bytes, whatever number the image has.
        rec.palette.resize(1024);
        for (int32_t y = 0; y < image.record.height; ++y)
            rec.lines.emplace_back(image.line(y), image.line(y) + rowBytes);
        WriteExpected(file + ".ref", FromRecord(rec));
        Manifest("type=image;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;psnr=40");
        // The handle is gone: feeding or ending it again is refused.
        EXPECT_EQ(cmp.compress(&b), -13);
        EXPECT_EQ(cmp.endCompress(&e), -13);
        ++i;
    }
}

// An 8-bit image whose palette holds fewer than 256 colours is compressed in
// those colours: the decoded blocks match the palette entries they index.
TEST(CmpStream, AShortPaletteKeepsItsColours) {
    Module cmp(ModuleFile("CMP"));
    Module buffer("DUZEZ14I.DLL");
    ASSERT_TRUE(cmp.startCompress && buffer.loadBuffer);
    const int32_t width = 64, height = 32;
    Image image(width, height, 8, 0, 1);
    // Entry 3, for example, is blue 48, green 231, red 200. At i = 15 the values are 240 and 135,
    // so no entry wraps around.
    std::vector<uint8_t> colours;  // 16 entries, blue, green, red, 0
    for (uint32_t i = 0; i < 16; ++i)
        colours.insert(colours.end(), {uint8_t(i * 16), uint8_t(255 - i * 8), uint8_t(200), 0});
    image.SetPalette(colours);
    ASSERT_EQ(image.record.colors, 16u);
    // Blocks of 16 x 16 pixels, one index each.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) image.line(y)[x] = uint8_t((y / 16) * 4 + x / 16);
    const std::vector<uint8_t> rows = PackedRows(image);
    // An 8-bit row of 64 pixels is 64 bytes, so the 32 rows make exactly two full blocks of 1024
    // bytes.
    const uint32_t block = 16 * uint32_t(width);
    CompressSetup s(image.get(), block, 5, 4096);
    ASSERT_EQ(cmp.startCompress(&s.context), 1);
    CompressBlockContext b{nullptr, &s.kernel.block, s.context.stream};
    for (size_t at = 0; at < rows.size(); at += block) {
        b.block = rows.data() + at;
        ASSERT_EQ(cmp.compress(&b), 1);
    }
    CompressEndContext e{s.context.stream, &s.kernel.block};
    ASSERT_EQ(cmp.endCompress(&e), 1);
    const uint32_t stride = Stride(width, 24);
    std::vector<uint8_t> pixels(size_t(stride) * height);
    ASSERT_EQ(buffer.loadBuffer(s.collected.bytes.data(), uint32_t(s.collected.bytes.size()), pixels.data(), 10, width,
                                height, 24, 0, 0),
              1);
    // Samples the middle of each 16 x 16 square, away from its edges. The 4 x 2 squares use
    // indexes 0 to 7: at x = 24, y = 24 the index is 1 * 4 + 1 = 5, so the expected pixel is 80,
    // 215, 200. The tolerance of 6 allows for the JPEG loss.
    for (int32_t y = 8; y < height; y += 16)
        for (int32_t x = 8; x < width; x += 16) {
            const uint8_t* want = &colours[4 * image.line(y)[x]];
            const uint8_t* got = &pixels[size_t(y) * stride + 3 * size_t(x)];  // BGR
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6) << "x " << x << " y " << y << " sample " << c;
        }
}

// Thread body: opens a stream and, if that worked, closes it on the same thread without feeding a
// block. The exit code is the status of the start; the status of the end call is dropped.
DWORD WINAPI StartElsewhere(void* raw) {
    auto* args = static_cast<std::pair<const Module*, CompressSetup*>*>(raw);
    const int32_t rc = args->first->startCompress(&args->second->context);
    if (rc == 1) {
        CompressEndContext e{args->second->context.stream, nullptr};
        args->first->endCompress(&e);
    }
    return DWORD(rc);
}

TEST(CmpStream, OneStreamPerThread) {
    Module cmp(ModuleFile("CMP"));
    Image image(32, 20, 24, 1, 1);
    Gradient(image);
    CompressSetup first(image.get(), 16 * 96, 1);
    ASSERT_EQ(cmp.startCompress(&first.context), 1);
    first.fileBlock.compressStream = first.context.stream;  // as the layer keeps it
    // This setup has its own file block with no stream in it, so the refusal cannot come from that
    // field. It has to come from the stream already open on this thread.
    CompressSetup second(image.get(), 16 * 96, 1);
    EXPECT_EQ(cmp.startCompress(&second.context), -13);
    EXPECT_EQ(second.context.stream, 0u);
    // Another thread may run its own.
    CompressSetup other(image.get(), 16 * 96, 1);
    std::pair<const Module*, CompressSetup*> args{&cmp, &other};
    HANDLE t = CreateThread(nullptr, 0, &StartElsewhere, &args, 0, nullptr);
    // The thread works on args and other, which live on this stack, so the test must not go on
    // before it has finished. The exit code is also final only then; a running thread reports
    // STILL_ACTIVE.
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 1u);
    // The first stream is still whole.
    const std::vector<uint8_t> rows = PackedRows(image);
    CompressBlockContext b{rows.data(), nullptr, first.context.stream};
    EXPECT_EQ(cmp.compress(&b), 1);
    // The image has 20 rows, so this second block holds the remaining 4 rows, 384 bytes.
    b.block = rows.data() + 16 * 96;
    EXPECT_EQ(cmp.compress(&b), 1);
    CompressEndContext e{first.context.stream, nullptr};
    EXPECT_EQ(cmp.endCompress(&e), 1);
    EXPECT_GE(first.collected.bytes.size(), 200u);
    // And now a new one may start.
    EXPECT_EQ(cmp.startCompress(&second.context), 1);
    CompressEndContext e2{second.context.stream, nullptr};
    EXPECT_EQ(cmp.endCompress(&e2), 1);
}

TEST(CmpStream, TheOutputCallbacksStatusEndsTheStream) {
    Module cmp(ModuleFile("CMP"));
    Image image(200, 64, 24, 1, 1);
    // Noise compresses badly, so the 512-byte buffer fills more than once and the second output
    // call, the one that fails, is reached while blocks are still being fed.
    image.Fill(3, true);
    const std::vector<uint8_t> rows = PackedRows(image);
    CompressSetup s(image.get(), 16 * 600, 1, 512);
    s.collected.failAt = 1;
    ASSERT_EQ(cmp.startCompress(&s.context), 1);
    CompressBlockContext b{rows.data(), nullptr, s.context.stream};
    int32_t rc = 1;
    // Four blocks of 16 rows cover all 64 lines. The loop stops at the first status other than 1;
    // if none came, rc would still be 1 and the check below would fail.
    for (int k = 0; k < 4 && rc == 1; ++k) {
        b.block = rows.data() + size_t(k) * 16 * 600;
        rc = cmp.compress(&b);
    }
    EXPECT_EQ(rc, -5);
    CompressEndContext e{s.context.stream, nullptr};
    // The stream stays open after the callback's failure: the end call still accepts the handle
    // and repeats -5. An unknown handle would give -13, as the zero handle below does.
    EXPECT_EQ(cmp.endCompress(&e), -5);
    CompressEndContext none{0, nullptr};
    EXPECT_EQ(cmp.endCompress(&none), -13);
    CompressBlockContext noBlock{nullptr, nullptr, 0};
    EXPECT_EQ(cmp.compress(&noBlock), -13);
}

TEST(CmpStream, StartRefusals) {
    Module cmp(ModuleFile("CMP"));
    Image image(32, 20, 24, 1, 1);
    CompressSetup s(image.get(), 16 * 96, 2);
    EXPECT_EQ(cmp.startCompress(&s.context), -13) << "unknown subtype";
    // A 24-bit row of 32 pixels takes 96 bytes, so a block of 50 cannot hold even one.
    CompressSetup small(image.get(), 50, 1);
    EXPECT_EQ(cmp.startCompress(&small.context), -13) << "a block smaller than a row";
    Image deep(32, 20, 48, 0, 1);
    // At 48 bits a row is 32 * 6 = 192 bytes. The block therefore holds 16 full rows and the
    // subtype is one that other tests start with, which leaves the bit depth as the reason for the
    // refusal.
    CompressSetup d(deep.get(), 16 * 192, 1);
    EXPECT_EQ(cmp.startCompress(&d.context), -27);
}

// ---------------------------------------------------------------------------
// Strip codecs
// ---------------------------------------------------------------------------
ModuleDibHeader Header(int32_t width, int32_t lines, int32_t bits) {
    ModuleDibHeader h{};
    h.size = 40, h.width = width, h.height = -lines, h.planes = 1, h.bitCount = uint16_t(bits);
    return h;
}

TEST(CmpBuffer, Format20GivesBackEveryByte) {
    for (const char* file : {"VFCMP14S.DLL", "DUZEZ14I.DLL"}) {
        SCOPED_TRACE(file);
        Module cmp(file);
        ASSERT_TRUE(cmp.saveBuffer && cmp.loadBuffer);
        for (bool noisy : {false, true}) {
            for (int32_t lines : {16, 7}) {
                Image strip(101, lines, 24, 1, 1);
                strip.Fill(uint32_t(lines), noisy);
                strip.Garbage(0xC7);  // padding too must come back
                const uint32_t stride = strip.record.bytesPerLine;
                // Room for 32 lines, at least twice the strip, so that noise which does not shrink
                // still fits.
                std::vector<uint8_t> out(32 * stride);
                // In and out value: the capacity of the buffer before the call, the bytes used
                // after it. It has to be set again for each save.
                uint32_t count = uint32_t(out.size());
                const ModuleDibHeader h = Header(101, lines, 24);
                ASSERT_EQ(cmp.saveBuffer(strip.data.data(), &h, out.data(), &count, -1, 0, 20, 0, 0), 1);
                ASSERT_LE(count, out.size());
                // Only the smooth strip has to shrink to less than half; noise gives no such
                // promise.
                if (!noisy) {
                    EXPECT_LT(count, strip.data.size() / 2);
                }
                // Prefilled with a known value, so that bytes the decoder leaves unwritten show up
                // in the comparison.
                std::vector<uint8_t> back(strip.data.size(), 0x11);
                ASSERT_EQ(cmp.loadBuffer(out.data(), count, back.data(), 20, 101, lines, 24, 0, 0), 1);
                EXPECT_EQ(back, strip.data);
                // Damaged data is refused, not decoded into garbage.
                out[count / 2] ^= 0x55;
                EXPECT_NE(cmp.loadBuffer(out.data(), count, back.data(), 20, 101, lines, 24, 0, 0), 1);
            }
        }
        Image strip(64, 16, 24, 1, 1);
        strip.Fill(1, true);
        std::vector<uint8_t> out(100);
        uint32_t count = 100;
        const ModuleDibHeader h = Header(64, 16, 24);
        // The noisy strip holds 64 * 16 * 3 = 3072 bytes and cannot be squeezed into 100.
        EXPECT_EQ(cmp.saveBuffer(strip.data.data(), &h, out.data(), &count, -1, 0, 20, 0, 0), -290);
        // The buffer is as small as before, so the unsupported format has to be reported ahead of
        // the lack of room.
        EXPECT_EQ(cmp.saveBuffer(strip.data.data(), &h, out.data(), &count, -1, 0, 68, 0, 0), -16);
    }
}

TEST(CmpBuffer, Format10IsJpeg) {
    Module cmp("DUZEZ14I.DLL");
    // Pillow's JPEG decodes as Pillow decodes it (both on libjpeg-turbo).
    const std::vector<uint8_t> jpeg = ReadAll(ExeDir() + "strips\\photo.jpg");
    const std::vector<uint8_t> ref = ReadAll(ExeDir() + "strips\\photo.ref");
    ASSERT_FALSE(jpeg.empty());
    // The reference is a 16-byte header followed by 70 * 48 pixels of three bytes, with no padding
    // between rows.
    ASSERT_EQ(ref.size(), 16u + 70 * 48 * 3);
    const uint32_t stride = Stride(70, 24);
    std::vector<uint8_t> pixels(size_t(stride) * 48);
    ASSERT_EQ(cmp.loadBuffer(jpeg.data(), uint32_t(jpeg.size()), pixels.data(), 10, 70, 48, 24, 0, 0), 1);
    int worst = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 70; ++x)
            for (int c = 0; c < 3; ++c) {
                // The reference is in RGB order, so sample c = 0, red, is found at offset 2 of the
                // decoded pixel. Decoded rows are 212 bytes apart, the reference rows 210.
                const int got = pixels[size_t(y) * stride + 3 * x + (2 - c)];  // BGR
                const int want = ref[16 + (size_t(y) * 70 + x) * 3 + c];
                worst = std::max(worst, std::abs(got - want));
            }
    EXPECT_LE(worst, 1);
    // The size asked for must be that of the JPEG: 71 columns against its 70 is an error, not a
    // crop or a scale.
    EXPECT_EQ(cmp.loadBuffer(jpeg.data(), uint32_t(jpeg.size()), pixels.data(), 10, 71, 48, 24, 0, 0), -9);
    EXPECT_EQ(cmp.loadBuffer(jpeg.data(), 100, pixels.data(), 10, 70, 48, 24, 0, 0), -9);
    // And back: our JPEG of those lines decodes close to them.
    std::vector<uint8_t> out(200000);
    uint32_t count = uint32_t(out.size());
    const ModuleDibHeader h = Header(70, 48, 24);
    ASSERT_EQ(cmp.saveBuffer(pixels.data(), &h, out.data(), &count, 95, 0, 10, 0, 0), 1);
    std::vector<uint8_t> again(pixels.size());
    // The height is negative here and was positive above. The lines must still come back in the
    // order of pixels, since the two buffers are compared byte by byte.
    ASSERT_EQ(cmp.loadBuffer(out.data(), count, again.data(), 10, 70, -48, 24, 0, 0), 1);
    double err = 0;
    // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and not 254. The
    // mean squared error runs over the whole buffer, including the 2 padding bytes of each row; a
    // limit of 10 is about 38 dB.
    for (size_t k = 0; k < again.size(); ++k) err += double(again[k] - pixels[k]) * (again[k] - pixels[k]);
    EXPECT_LT(err / double(again.size()), 10.0);
    // The vector is still 200000 bytes long, so -290 shows that the module goes by the capacity
    // passed in count.
    count = 300;
    EXPECT_EQ(cmp.saveBuffer(pixels.data(), &h, out.data(), &count, 95, 0, 10, 0, 0), -290);
}

}  // namespace
