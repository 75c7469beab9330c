// The save row services as a module calls them: which conversion each
// request chooses, the rows it delivers (checked against a pixel model),
// lines that never spill past a buffer of the delivered size, zero padding,
// row callbacks, and every allocation failed in turn.
#include "kernel/kernel_seam.h"
#include "save_support.h"

#include "tests/support/pixel_model.h"

#include <gtest/gtest.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// One StartSaveRows .. EndSaveRows of a module.
struct RowSession {
    // Not owned. The bitmap must outlive the session, since End passes it on again. Tests declare
    // it first, so it is destroyed last.
    BitmapRecord* source;
    // Null until StartSaveRows fills it. End tests this and the state to learn whether there is
    // anything to give back.
    ModuleBitmap* descriptor = nullptr;
    void* state = nullptr;
    // Goes both ways: it holds the request at first, then StartSaveRows adds which conversion it
    // chose, ReadSaveRows acts on that, and EndSaveRows removes those marks again.
    uint32_t flags;
    int32_t start;
    RowSession(BitmapRecord* s, int32_t bits, uint32_t askedFlags) : source(s), flags(askedFlags) {
        // No buffer is asked for, so every reader brings its own. The result is kept instead of
        // checked because a constructor cannot use ASSERT; each test looks at it first.
        start = StartSaveRows(Mod(s), &descriptor, bits, &flags, nullptr, 0, 0, 0, &state);
    }
    ~RowSession() { End(); }
    // Tests may call this early to inspect what is left, and the destructor calls it again.
    // EndSaveRows sets both pointers to null, so the second call does nothing.
    void End() {
        if (descriptor || state) EndSaveRows(Mod(source), &descriptor, &flags, nullptr, &state);
    }
    // Valid only between a successful start and End, as it dereferences the descriptor. It gives
    // the delivered format (line length, colour order, palette), not the source's.
    const BitmapRecord& rows() const { return *Bmp(descriptor); }
    // Lines [first, first + count), descriptor-stride apart.
    std::vector<uint8_t> Read(int32_t first, int32_t count, int32_t* rc = nullptr, SaveRowCallback cb = nullptr,
                              void* user = nullptr) {
        // Filled with 0xEE so that a byte the service never wrote cannot pass for zero padding.
        // The length follows the delivered lines, and a count of 0 gives an empty buffer.
        std::vector<uint8_t> out(size_t(rows().bytesPerLine) * count, 0xEE);
        const int32_t r = ReadSaveRows(Mod(source), descriptor, out.data(), first, count, flags, cb, user, state);
        if (rc) *rc = r;
        return out;
    }
};

RGBQUAD Colour(const BitmapRecord& b, uint32_t index) { return b.palette[index]; }

// Index of a colour in the fixed palette of a depth, or -1.
int32_t FixedIndex(int32_t bits, const RGBQUAD& q) {
    // The search covers 1 << bits entries, 16 for 4 bits, and ignores the fourth byte of a colour.
    // If a colour occurs twice, the lowest index is returned.
    const RGBQUAD* fixed = GetFixedPalette(bits);
    for (uint32_t i = 0; i < (1u << bits); ++i)
        if (fixed[i].rgbRed == q.rgbRed && fixed[i].rgbGreen == q.rgbGreen && fixed[i].rgbBlue == q.rgbBlue)
            return int32_t(i);
    return -1;
}

// An 8-bit source whose palette holds only colours of the fixed 8-bit
// palette: dithering it to that palette makes no error, so every pixel's
// index is known.
int32_t MakeFixedColours(BitmapRecord* b, int32_t w, int32_t h) {
    int32_t rc = MakePicture(b, {w, h, 8, 0, 1, Picture::Gray, true});
    if (rc != VS_OK) return rc;
    b->ditheringMethod = DM_FLOYD_STEINBERG;  // error diffusion: an exact colour carries no error
    const RGBQUAD* fixed = GetFixedPalette(8);
    // 97 is odd, so i * 97 + 13 modulo 256 reaches every fixed entry exactly once: 0 gives 13, 1
    // gives 110, 3 gives 48. No index maps to itself, so rows passed on without translation would
    // be noticed.
    for (uint32_t i = 0; i < 256; ++i) b->palette[i] = fixed[(i * 97 + 13) % 256];
    return VS_OK;
}

// Equal depths do not mean an unchanged copy: without the flag that keeps the palette, the pixels
// are mapped to the fixed one. Such a run is marked as dithered and not as converted.
TEST(SaveRows, AnEightBitSourceAtEightBitsWithoutFlagsIsDitheredToTheFixedPalette) {
    TestBitmap source;
    ASSERT_EQ(MakeFixedColours(source.get(), 77, 9), 1);
    RowSession s(source.get(), 8, 0);
    ASSERT_EQ(s.start, 1);
    EXPECT_EQ(s.flags & (SRF_FIXED_PALETTE | SRF_DITHERED | SRF_CONVERTED), SRF_FIXED_PALETTE | SRF_DITHERED);
    ASSERT_EQ(s.rows().colors, 256u);
    // 256 entries of 4 bytes each make the 1024.
    EXPECT_EQ(memcmp(s.rows().palette, GetFixedPalette(8), 1024), 0);
    int32_t rc;
    const std::vector<uint8_t> rows = s.Read(0, 9, &rc);
    ASSERT_EQ(rc, 1);
    const model::Image in = model::Read(source.get());
    // Source index 0 has the colour of fixed entry 13, so the byte delivered for it must be the
    // index that FixedIndex finds for that colour, not 0.
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 77; ++x)
            ASSERT_EQ(rows[size_t(y) * s.rows().bytesPerLine + x],
                      FixedIndex(8, Colour(*source.get(), uint32_t(in.at(x, y)))))
                << x << "," << y;
    // Ended by hand because the flags and the source's dither state are examined after the end,
    // while the session still exists.
    s.End();
    EXPECT_EQ(s.flags & (SRF_DITHERED | SRF_CONVERTED | SRF_GRAY_VALUES), 0u) << "the low byte stays";
    EXPECT_EQ(s.flags, uint32_t(SRF_FIXED_PALETTE));
    // Dithering keeps its state on the source bitmap, so ending the session has to remove it or
    // the caller's record would keep a pointer to it.
    EXPECT_EQ(source->ditherState, nullptr);
}

// The odd width of 61 leaves part of the last byte unused at 1, 2 and 4 bits, so both the pixels
// and the unused bits behind them can be checked.
TEST(SaveRows, KeepingThePaletteAtTheSameDepthPassesTheLinesUnchanged) {
    for (int32_t bits : {1, 2, 4, 8}) {
        SCOPED_TRACE(bits);
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), {61, 7, bits, 0, 1, Picture::Colour, true}), 1);
        RowSession s(source.get(), bits, SRF_KEEP_PALETTE);
        ASSERT_EQ(s.start, 1);
        EXPECT_EQ(s.flags & (SRF_FIXED_PALETTE | SRF_DITHERED | SRF_CONVERTED), 0u);
        // 4 << bits is the palette's size in bytes: 4 for each of 2, 4, 16 or 256 colours, from 8
        // bytes at 1 bit to 1024 at 8 bits.
        EXPECT_EQ(memcmp(s.rows().palette, source->palette, 4u << bits), 0);
        int32_t rc;
        const std::vector<uint8_t> rows = s.Read(0, 7, &rc);
        ASSERT_EQ(rc, 1);
        const model::Image in = model::Read(source.get());
        for (int32_t y = 0; y < 7; ++y) {
            const uint8_t* line = rows.data() + size_t(y) * s.rows().bytesPerLine;
            for (int32_t x = 0; x < 61; ++x) ASSERT_EQ(model::Get(line, uint32_t(x), bits), in.at(x, y));
            // The source's padding is garbage; what is delivered past the pixels is zero.
            const uint32_t used = uint32_t(61 * bits), packed = (used + 7) / 8;
            // At 1 bit the 61 bits fill 7 bytes and 5 bits of the eighth, so the mask 0xFF >> 5 =
            // 0x07 covers the 3 spare bits. At 8 bits no byte is shared and the check is skipped.
            if (used % 8) {
                EXPECT_EQ(line[packed - 1] & (0xFF >> (used % 8)), 0);
            }
            for (uint32_t i = packed; i < s.rows().bytesPerLine; ++i) ASSERT_EQ(line[i], 0) << i;
        }
    }
}

// A 24-bit source has no palette that could be kept, so the request falls back to the fixed one
// and the flag for it is set although it was not asked for.
TEST(SaveRows, ADeeperSourceIsDitheredEvenWhenThePaletteIsToBeKept) {
    // 24-bit pixels whose colours are fixed-palette colours: exact indices.
    TestBitmap eight;
    ASSERT_EQ(MakeFixedColours(eight.get(), 40, 6), 1);
    TestBitmap source;
    ASSERT_EQ(ChangeBitmapDepth(eight.get(), source.get(), BITMAP_RECORD_SIZE, 24, DF_BGR, nullptr, nullptr, 0, nullptr,
                                nullptr),
              1);
    // Set on the new record itself, since it is the bitmap being saved. Error diffusion keeps the
    // exact colours free of error, so each index can be predicted.
    source->ditheringMethod = DM_FLOYD_STEINBERG;
    RowSession s(source.get(), 8, SRF_KEEP_PALETTE);
    ASSERT_EQ(s.start, 1);
    EXPECT_EQ(s.flags & (SRF_FIXED_PALETTE | SRF_DITHERED), SRF_FIXED_PALETTE | SRF_DITHERED);
    int32_t rc;
    const std::vector<uint8_t> rows = s.Read(0, 6, &rc);
    ASSERT_EQ(rc, 1);
    // The model reads the 8-bit original, not the 24-bit source, because the expected value is
    // looked up through the original's palette.
    const model::Image in = model::Read(eight.get());
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 40; ++x)
            ASSERT_EQ(rows[size_t(y) * s.rows().bytesPerLine + x],
                      FixedIndex(8, Colour(*eight.get(), uint32_t(in.at(x, y)))));
}

// Gray at 8 bits is a computed level, not a nearest palette colour, so the run is marked as gray
// values and not as dithered.
TEST(SaveRows, GrayValuesAtEightBitsAreGrayLevelsWithARamp) {
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {33, 11, 24, CO_BGR, 1, Picture::Gray, true}), 1);
    RowSession s(source.get(), 8, SRF_GRAY);
    ASSERT_EQ(s.start, 1);
    EXPECT_TRUE(s.flags & SRF_GRAY_VALUES);
    EXPECT_FALSE(s.flags & SRF_DITHERED);
    EXPECT_EQ(GetBitmapGrayKind(Bmp(s.descriptor)), 1);
    int32_t rc;
    const std::vector<uint8_t> rows = s.Read(0, 11, &rc);
    ASSERT_EQ(rc, 1);
    const Expected gray = PixelsOf(source.get(), Rows::Stored, Samples::Gray);
    // The expected picture stores three bytes per pixel, hence the factor 3. The first of them is
    // enough here, as the model was asked for gray samples.
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 33; ++x)
            ASSERT_EQ(rows[size_t(y) * s.rows().bytesPerLine + x], gray.pixels[(size_t(y) * 33 + x) * 3]);
}

TEST(SaveRows, DeepGrayGoesThroughItsBitWindowUnlessTheModuleSaysNot) {
    TestBitmap source;
    ASSERT_EQ(MakePicture(source.get(), {29, 5, 16, CO_GRAY, 1, Picture::Gray, true}), 1);
    // The highest used bit is 11, so a sample has 12 meaningful bits and its window runs from 0 to
    // 4095.
    source->highBit = 11;
    const model::Image in = model::Read(source.get());
    for (uint32_t extra : {0u, uint32_t(SRF_NO_WINDOW_CHECK)}) {
        SCOPED_TRACE(extra);
        RowSession s(source.get(), 16, SRF_GRAY_ORDER | SRF_KEEP_PALETTE | extra);
        ASSERT_EQ(s.start, 1);
        EXPECT_EQ((s.flags & SRF_CONVERTED) != 0, extra == 0);
        EXPECT_EQ(s.rows().colorOrder, uint32_t(CO_GRAY));
        int32_t rc;
        const std::vector<uint8_t> rows = s.Read(0, 5, &rc);
        ASSERT_EQ(rc, 1);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 29; ++x) {
                const uint64_t v = model::Get(rows.data() + size_t(y) * s.rows().bytesPerLine, uint32_t(x), 16);
                // The window is stretched to 16 bits: 4095 becomes 65535, and 2048 becomes 2048 *
                // 65535 / 4095 = 32775 in whole numbers. Bits above the twelfth are masked off
                // first. With the window check turned off the sample passes as stored.
                const uint64_t want = extra ? in.at(x, y) : (in.at(x, y) & 0xFFF) * 65535 / 4095;
                ASSERT_EQ(v, want) << x << "," << y;
            }
    }
}

// Colours are compared, not bytes, so one check serves all the orders and depths. What a case adds
// is whether the service should report a conversion.
TEST(SaveRows, ColourOrdersPalettesAndDeepChannelsConvertExactly) {
    struct Case {
        const char* name;
        Picture picture;
        int32_t bits;
        uint32_t flags;
        bool converted;
        bool deep;  // compare all 16 bits of each channel
    };
    // SRF_BGR chooses the delivered order, and without it the rows are RGB. The second case is the
    // one where depth and order already agree, so it alone expects no conversion.
    const Case cases[] = {
        {"BGR asked as RGB", {45, 6, 24, CO_BGR, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE, true, false},
        {"BGR asked as BGR", {45, 6, 24, CO_BGR, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE | SRF_BGR, false, false},
        {"RGB asked as BGR", {45, 6, 24, CO_RGB, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE | SRF_BGR, true, false},
        {"4-bit palette to RGB", {37, 6, 4, 0, 1, Picture::Colour, true}, 24, SRF_KEEP_PALETTE, true, false},
        {"8-bit palette to BGR", {37, 6, 8, 0, 1, Picture::Colour, true}, 24, SRF_KEEP_PALETTE | SRF_BGR, true, false},
        {"48 to 24", {23, 5, 48, CO_BGR, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE, true, false},
        {"48 BGR to RGB", {23, 5, 48, CO_BGR, 1, Picture::Gray, true}, 48, SRF_KEEP_PALETTE, true, true},
        {"32 BGR to 24", {23, 5, 32, CO_BGR, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE | SRF_BGR, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), c.picture), 1);
        RowSession s(source.get(), c.bits, c.flags);
        ASSERT_EQ(s.start, 1);
        EXPECT_EQ((s.flags & SRF_CONVERTED) != 0, c.converted);
        EXPECT_FALSE(s.flags & SRF_DITHERED);
        const int32_t h = source->height, w = source->width;
        int32_t rc;
        const std::vector<uint8_t> rows = s.Read(0, h, &rc);
        ASSERT_EQ(rc, 1);
        // The delivered rows as a bitmap of their own, read by the same model.
        TestBitmap out;
        // Built with the delivered depth and colour order, which lets the model undo the order
        // when it reads the pixels back.
        ASSERT_EQ(CreateBitmap(out.get(), BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, w, h, c.bits, s.rows().colorOrder,
                               nullptr, 1, nullptr, 0),
                  1);
        for (int32_t y = 0; y < h; ++y)
            PutBitmapRow(out.get(), rows.data() + size_t(y) * s.rows().bytesPerLine, y, s.rows().bytesPerLine);
        // Both sides are read with the same precision. Only the case that keeps 48 bits compares
        // whole 16-bit channels; the others end with 8 bits per channel.
        const Expected want = PixelsOf(source.get(), Rows::Stored, Samples::Colour, c.deep);
        const Expected got = PixelsOf(out.get(), Rows::Stored, Samples::Colour, c.deep);
        EXPECT_EQ(got.pixels, want.pixels);
    }
}

// Lines of a longer source go through a scratch line: a buffer of exactly
// the delivered rows takes them without a byte beyond it.
TEST(SaveRows, ShorterDeliveredLinesNeverReachPastTheBuffer) {
    struct Case {
        Picture picture;
        int32_t bits;
        uint32_t flags;
    };
    // Every source line is longer than its delivered line. At 301 pixels the first case reads 903
    // bytes to deliver 301, and the third reads 1204 to deliver 38 before padding.
    const Case cases[] = {
        {{301, 17, 24, CO_BGR, 1, Picture::Gray, true}, 8, SRF_GRAY},
        {{301, 17, 48, CO_BGR, 1, Picture::Gray, true}, 24, SRF_KEEP_PALETTE},
        {{301, 17, 32, CO_BGR, 1, Picture::Gray, true}, 1, SRF_FIXED_PALETTE},
        {{301, 17, 8, 0, 1, Picture::Colour, true}, 4, SRF_FIXED_PALETTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture.bits);
        TestBitmap source;
        ASSERT_EQ(MakePicture(source.get(), c.picture), 1);
        RowSession s(source.get(), c.bits, c.flags);
        ASSERT_EQ(s.start, 1);
        const uint32_t stride = s.rows().bytesPerLine;
        // Sized for exactly the 17 delivered lines. Converting a source line in place at the last
        // row would need more room than is left.
        GuardedBuffer buffer(size_t(stride) * 17);
        EXPECT_EQ(
            ReadSaveRows(Mod(source.get()), s.descriptor, buffer.data(), 0, 17, s.flags, nullptr, nullptr, s.state), 1);
        // The last line is the last line of the source.
        const int32_t single = 16;
        // One line's room and the last line number: no later line can absorb an overrun, and the
        // request goes back to a line that was already read.
        GuardedBuffer one(stride);
        EXPECT_EQ(
            ReadSaveRows(Mod(source.get()), s.descriptor, one.data(), single, 1, s.flags, nullptr, nullptr, s.state),
            1);
        if (!(s.flags & SRF_DITHERED)) {  // dithering carries error from line to line
            EXPECT_EQ(memcmp(one.data(), buffer.data() + size_t(single) * stride, stride), 0);
        }
    }
}

// The row callback's lines are in the bitmap's format; the bitmap only describes them.
struct Feed {
    // Holds the pixels that the callback hands out, while the service itself sees only a record
    // without rows.
    BitmapRecord* real;
    // The line number at which the callback reports failure. With -1 no line matches and it never
    // does.
    int32_t failAt;
    int32_t calls;
};
// The callback gets room for one line in the bitmap's own format. Its three error codes differ, so
// a failing test shows whether the count, the planned failure or a short row was the cause.
int32_t VORN_MODULE_API FeedLine(ModuleBitmap*, uint8_t* line, int32_t number, int32_t count, void* user) {
    auto* f = static_cast<Feed*>(user);
    ++f->calls;
    if (count != 1) return -4444;
    if (number == f->failAt) return -3333;
    return GetBitmapRow(f->real, line, number, f->real->bytesPerLine) == int32_t(f->real->bytesPerLine) ? 1 : -7;
}

TEST(SaveRows, RowCallbackLinesAreConvertedAndItsStatusEndsTheRun) {
    TestBitmap real;
    ASSERT_EQ(MakePicture(real.get(), {50, 12, 48, CO_BGR, 1, Picture::Gray, true}), 1);
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 50, 12, 48), 1);
    // The record has to name the same channel order as the real bitmap, because the conversion
    // trusts the description for the lines it is fed.
    described.colorOrder = CO_BGR;
    RowSession s(&described, 24, SRF_KEEP_PALETTE | SRF_BGR);
    ASSERT_EQ(s.start, 1);
    Feed feed{real.get(), -1, 0};
    GuardedBuffer buffer(size_t(s.rows().bytesPerLine) * 12);
    ASSERT_EQ(ReadSaveRows(Mod(&described), s.descriptor, buffer.data(), 0, 12, s.flags, &FeedLine, &feed, s.state), 1);
    // One call for each of the 12 lines: the service neither asks for several at once nor reads a
    // line twice.
    EXPECT_EQ(feed.calls, 12);
    const Expected want = PixelsOf(real.get(), Rows::Stored);
    // Delivered pixels are in BGR order and the expected ones in RGB, so byte 2 is compared with
    // byte 0 and the reverse.
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 50; ++x) {
            const uint8_t* px = buffer.data() + size_t(y) * s.rows().bytesPerLine + 3 * x;
            const uint8_t* rgb = want.pixels.data() + (size_t(y) * 50 + x) * 3;
            ASSERT_TRUE(px[2] == rgb[0] && px[1] == rgb[1] && px[0] == rgb[2]) << x << "," << y;
        }
    feed.failAt = 5;
    int32_t rc;
    s.Read(3, 6, &rc, &FeedLine, &feed);
    EXPECT_EQ(rc, -3333);

    // From the bitmap itself, a line outside it is a short read: 0.
    TestBitmap small;
    ASSERT_EQ(MakePicture(small.get(), {8, 4, 8, 0, 1, Picture::Gray, true}), 1);
    RowSession t(small.get(), 8, SRF_KEEP_PALETTE);
    t.Read(2, 3, &rc);
    EXPECT_EQ(rc, 0);
    t.Read(0, 0, &rc);
    EXPECT_EQ(rc, 1) << "an empty run";
}

TEST(SaveRows, EveryAllocationFailedInTurnLeavesNothingBehind) {
    TestBitmap source;
    ASSERT_EQ(MakeFixedColours(source.get(), 64, 8), 1);
    // Counted after the source is made, so its own memory is part of the baseline and the final
    // comparison sees only what the sessions left.
    const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
    int32_t failures = 0;
    for (SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL}) {
        // Each pass lets one more allocation succeed before the failure. Once n is beyond what a
        // run needs, the run completes and the loop ends; 40 is only a limit.
        for (int32_t n = 1; n < 40; ++n) {
            KernelSeamFailNth(kind, n);
            ModuleBitmap* d = nullptr;
            void* state = nullptr;
            uint8_t* buffer = nullptr;
            uint32_t flags = SRF_FIXED_PALETTE;
            // Here the service also allocates the buffer, with room for 8 lines, so that this
            // allocation can be made to fail too.
            const int32_t rc = StartSaveRows(Mod(source.get()), &d, 4, &flags, &buffer, 8, 0, 0, &state);
            int32_t read = 1;
            if (rc == 1) read = ReadSaveRows(Mod(source.get()), d, buffer, 0, 3, flags, nullptr, nullptr, state);
            // The planned failure is withdrawn before the clean-up, so one that was never reached
            // cannot strike in EndSaveRows or in a later pass.
            KernelSeamReset();
            // Called after failed starts as well: it must cope with a session that was only partly
            // built and leave all three pointers null.
            EndSaveRows(Mod(source.get()), &d, &flags, &buffer, &state);
            EXPECT_TRUE(d == nullptr && state == nullptr && buffer == nullptr);
            EXPECT_EQ(source->ditherState, nullptr);
            if (rc == 1 && read == 1) break;
            ++failures;
            // Wherever the allocation fails, in the start or in the first read, the caller gets
            // the same -1.
            EXPECT_EQ(rc == 1 ? read : rc, -1) << "allocation " << n;
        }
    }
    // Guards the test itself: if the failures were not taking effect, both loops would end at once
    // and the checks above would prove nothing.
    EXPECT_GE(failures, 4);
    EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
    EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
}

}  // namespace
