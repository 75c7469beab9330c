// The streaming row resizer and the resample stream: line counts in either
// order, in-place scaling at every depth, windows against whole lines, each
// source line fetched once, and the stream against the bitmap resamplers.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "tests/support/fenced_table.h"
#include "tests/support/pixel_model.h"
#include "resize_support.h"
#include "storage_kinds.h"

#include <map>
#include <vector>

namespace {

using model::Bitmap;
using resize::Bytes;
using resize::MakeBitmap;
using resize::MakeLike;

// Depths run from 1 to 64 bits and include 3, 5, 6 and 7, where a pixel can straddle two bytes, so
// in-place scaling is tried on layouts where neighbouring pixels share bytes.
const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64};

// Number of destination lines that source line i stands for, as the difference of two floors. With
// 3 lines to 4 the floors at 0, 1, 2, 3 are 0, 1, 2, 4, giving 1, 1 and 2. The sum over all lines
// telescopes to dest, and the 64-bit products keep large sizes from overflowing.
uint32_t Lines(uint32_t i, uint32_t dest, uint32_t source) {
    return uint32_t((uint64_t(i) + 1) * dest / source - uint64_t(i) * dest / source);
}

// Owns a row resizer context, so a failed ASSERT that leaves the test early still ends it. When
// the start never succeeded, c stays null and EndRowResize answers with an error code, which is
// ignored here.
struct RowContext {
    RowResizeContext* c = nullptr;
    ~RowContext() { EndRowResize(c); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Streaming row resizer
// ---------------------------------------------------------------------------

// Lines handed in decreasing order stand for as many destination lines as in
// increasing order; a jump restarts the stepping in either direction.
TEST(RowResizer, CountsAreTheSameInEitherOrder) {
    // The pairs cover growing, shrinking and equal heights, mostly with ratios that do not divide
    // evenly, so the floors fall unevenly and an error in stepping backwards would shift a count
    // from one line to its neighbour.
    const std::pair<int32_t, int32_t> sizes[] = {{3, 4}, {4, 2}, {7, 16}, {16, 7}, {5, 5}, {100, 37}, {37, 100}};
    for (auto s : sizes) {
        SCOPED_TRACE(testing::Message() << s.first << " lines to " << s.second);
        const int32_t H = s.first, D = s.second;
        std::vector<uint8_t> line(64, 0);
        uint32_t width = 0, repeat = 0;
        // Each direction gets a fresh context, because the context carries its position from one
        // line to the next. The descending run therefore starts with a jump to line H - 1.
        for (bool down : {true, false}) {
            RowContext rc;
            ASSERT_EQ(StartRowResize(8, H, 8, D, &rc.c), 1);
            uint32_t sum = 0;
            for (int32_t k = 0; k < H; ++k) {
                const int32_t i = down ? k : H - 1 - k;
                const int32_t n = ResizeNextRow(line.data(), i, 8, &width, &repeat, rc.c);
                // The expected count depends on the line index alone and not on the lines handed
                // in before it, which is what makes both orders comparable. The return value and
                // repeat must agree.
                EXPECT_EQ(uint32_t(n), Lines(uint32_t(i), uint32_t(D), uint32_t(H))) << "line " << i;
                EXPECT_EQ(repeat, uint32_t(n));
                sum += repeat;
            }
            // Compensating errors in single lines would still be caught above; this total confirms
            // that the lines of one pass fill the destination exactly, with none missing or
            // doubled.
            EXPECT_EQ(sum, uint32_t(D)) << (down ? "ascending" : "descending");
        }
        // A jump to the middle, then one line back and two forward.
        if (H > 8) {
            RowContext rc;
            ASSERT_EQ(StartRowResize(8, H, 8, D, &rc.c), 1);
            for (int32_t i : {7, 6, 5, 6, 7, 8, 2, 1, 0}) {
                const int32_t n = ResizeNextRow(line.data(), i, 8, &width, &repeat, rc.c);
                EXPECT_EQ(uint32_t(n), Lines(uint32_t(i), uint32_t(D), uint32_t(H))) << "line " << i;
            }
        }
    }
}

TEST(RowResizer, WorkedCases) {
    // Lines are scaled in place, so the buffer has to hold the wider of the two widths: the first
    // case turns 100 bytes into 200. That case also overwrites this line, and the later cases
    // compare against whatever it holds by then.
    std::vector<uint8_t> line(1024);
    for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(i);
    uint32_t width = 0, repeat = 0;
    {
        RowContext rc;
        ASSERT_EQ(StartRowResize(100, 3, 200, 4, &rc.c), 1);
        // The last of the three lines is repeated: floor(3 x 4 / 3) - floor(2 x 4 / 3) is 4 - 2 =
        // 2, while the first two lines give 1 each.
        const uint32_t want[3] = {1, 1, 2};
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(ResizeNextRow(line.data(), i, 8, &width, &repeat, rc.c), int32_t(want[i]));
            EXPECT_EQ(width, 200u);
        }
    }
    {
        RowContext rc;
        ASSERT_EQ(StartRowResize(10, 4, 5, 2, &rc.c), 1);
        const int32_t want[4] = {0, 1, 0, 1};
        for (int32_t i = 0; i < 4; ++i) {
            // A new copy for each line, since a kept line is shrunk in place and would spoil the
            // comparison for the next one.
            std::vector<uint8_t> copy = line;
            EXPECT_EQ(ResizeNextRow(copy.data(), i, 8, &width, &repeat, rc.c), want[i]);
            if (want[i] == 0) {
                EXPECT_TRUE(copy == line);  // dropped lines come back untouched
            }
        }
    }
    {
        RowContext rc;
        ASSERT_EQ(StartRowResize(10, 4, 10, 4, &rc.c), 1);
        // At equal sizes the same copy goes through four times. Any pixel moved by one pass would
        // still be out of place at the end, so a single comparison after the loop is enough.
        std::vector<uint8_t> copy = line;
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(ResizeNextRow(copy.data(), i, 8, &width, &repeat, rc.c), 1);
        EXPECT_TRUE(copy == line);
    }
    {
        RowContext rc;
        // A destination height of 0 asks for the height that keeps the aspect: 100 to 50 halves
        // the width, so 80 lines become 40.
        ASSERT_EQ(StartRowResize(100, 80, 50, 0, &rc.c), 1);
        EXPECT_EQ(rc.c->destinationHeight, 40);
    }
    // The pointer starts as null and must still be null after the refused starts, so a caller can
    // tell that no context was handed out. A source width of 0 and a destination of 0 x 0 are both
    // refused; a height of 0 alone is not.
    RowResizeContext* none = nullptr;
    EXPECT_EQ(StartRowResize(0, 10, 5, 5, &none), VS_INVALID_PARAM);
    EXPECT_EQ(StartRowResize(10, 10, 0, 0, &none), VS_INVALID_PARAM);
    EXPECT_EQ(StartRowResize(10, 10, 5, 5, nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(EndRowResize(nullptr), VS_INVALID_PARAM);
}

// Lines scaled in place keep pixel floor(x S / D) at every depth, in both
// directions; a window holds the same pixels as the whole line.
TEST(RowResizer, ScalesInPlaceAndWindowsMatchTheWholeLine) {
    const std::pair<int32_t, int32_t> widths[] = {{10, 20}, {10, 5}, {7, 16}, {16, 7}, {33, 100}, {100, 33}};
    for (int32_t bits : kDepths)
        for (auto w : widths) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " " << w.first << "->" << w.second);
            const int32_t S = w.first, D = w.second;
            const model::Image im = model::Pattern(S, 1, bits, uint32_t(S + D));
            // Room for the wider of source and destination, rounded up to whole bytes, plus 8
            // spare bytes. For 7 to 16 pixels at 3 bits that is (48 + 7) / 8 = 6 bytes and the
            // spare 8.
            const size_t bytes = size_t((std::max(S, D) * bits + 7) / 8) + 8;
            std::vector<uint8_t> source(bytes, 0);
            for (int32_t x = 0; x < S; ++x) model::Set(source.data(), uint32_t(x), bits, im.at(x, 0));
            uint32_t width = 0, repeat = 0;
            // The scaling overwrites its input, so the untouched source is kept apart and copied
            // for the whole line and again for each window.
            std::vector<uint8_t> whole = source;
            {
                RowContext rc;
                ASSERT_EQ(StartRowResize(S, 1, D, 1, &rc.c), 1);
                ASSERT_EQ(ResizeNextRow(whole.data(), 0, bits, &width, &repeat, rc.c), 1);
            }
            // Every destination pixel is checked against the source image itself: for 7 to 16
            // pixels, pixel 15 comes from floor(15 x 7 / 16) = 6, the last source pixel. The
            // windows below are then compared with this proven line.
            for (int32_t x = 0; x < D; ++x)
                ASSERT_EQ(model::Get(whole.data(), uint32_t(x), bits), im.at(int32_t(int64_t(x) * S / D), 0)) << x;
            // Every D is at least 5, so each of these starts lies inside the line. Many of the
            // counts reach past its end, for example 5 pixels from D - 1; such a window must be
            // accepted and cut at the line's end.
            for (int32_t first : {0, 1, 3, D / 2, D - 1})
                for (int32_t count : {1, 2, 5, D}) {
                    std::vector<uint8_t> part = source;
                    RowContext rc;
                    ASSERT_EQ(StartRowResize(S, 1, D, 1, &rc.c), 1);
                    ASSERT_EQ(ResizeNextRowWindow(part.data(), 0, bits, first, count, &width, &repeat, rc.c), 1);
                    // The row resizer leaves window pixels at their own position x in the buffer,
                    // unlike the resample stream, which delivers a window from the buffer's first
                    // byte. Pixels outside the window are not compared, as nothing is promised
                    // about them.
                    for (int32_t x = first; x < std::min(D, first + count); ++x)
                        ASSERT_EQ(model::Get(part.data(), uint32_t(x), bits),
                                  model::Get(whole.data(), uint32_t(x), bits))
                            << first << " " << count << " " << x;
                }
        }
}

TEST(RowResizer, RefusedArgumentsChangeNothing) {
    RowContext rc;
    ASSERT_EQ(StartRowResize(10, 5, 20, 9, &rc.c), 1);
    // A snapshot of the whole context, compared byte by byte at the end. A refused call that had
    // already moved the stepping position would throw off the counts of the lines that follow.
    const RowResizeContext before = *rc.c;
    std::vector<uint8_t> line(64);
    uint32_t width = 0, repeat = 0;
    EXPECT_EQ(ResizeNextRow(nullptr, 0, 8, &width, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRow(line.data(), 0, 8, nullptr, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRow(line.data(), 0, 8, &width, nullptr, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRow(line.data(), 0, 8, &width, &repeat, nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRow(line.data(), 5, 8, &width, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRow(line.data(), -1, 8, &width, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRowWindow(line.data(), 0, 8, 20, 1, &width, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(ResizeNextRowWindow(line.data(), 0, 8, -1, 1, &width, &repeat, rc.c), VS_INVALID_PARAM);
    EXPECT_EQ(memcmp(&before, rc.c, sizeof before), 0);
}

// ---------------------------------------------------------------------------
// Resample stream
// ---------------------------------------------------------------------------
namespace {

// A line source that reads the bitmap and counts the lines asked for.
struct Counting {
    // Maps a source line to the number of times it was read. Attempts answered with a failure are
    // not entered.
    std::map<int32_t, int32_t> fetched;
    int32_t failures = 0;  // answers to give before reading
};
// Stands in for the default line source and hands the real work on to it, so the stream gets the
// same pixels as without a callback. While failures is above 0 it uses up one and returns -77
// without reading or touching the buffer.
int32_t VORN_API CountingSource(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t first, uint32_t bytes,
                                void* user) {
    auto* c = static_cast<Counting*>(user);
    if (c->failures > 0) {
        --c->failures;
        return -77;
    }
    ++c->fetched[line];
    return ReadStreamSourceLines(source, buffer, line, first, bytes, nullptr);
}

// Ends the stream when the test leaves its scope. A test that ends the stream itself has to set c
// to null afterwards, or the destructor would end it a second time.
struct Stream {
    ResampleStreamContext* c = nullptr;
    ~Stream() {
        if (c) EndResampleStream(c);
    }
};

// Bits rounded up to whole bytes, without padding to a wider boundary: 11 pixels of 4 bits are 44
// bits, hence 6 bytes. The product is taken in 64 bits before the division.
uint32_t OutputLineBytes(int32_t width, int32_t bits) { return uint32_t((int64_t(width) * bits + 7) / 8); }

// Fetches pixels first to first + count - 1 of row y, or the rest of the line when count is
// negative. The stream is told a byte count, not a pixel count, and below 8 bits one spare byte is
// added, so it may deliver more pixels than count; callers compare only the ones they asked for.
// The 0xEE filling makes unwritten bytes show up.
std::vector<uint8_t> Row(ResampleStreamContext* c, int32_t y, int32_t width, int32_t bits, int32_t first = 0,
                         int32_t count = -1) {
    if (count < 0) count = width - first;
    std::vector<uint8_t> out(OutputLineBytes(count, bits) + (bits < 8 ? 1 : 0), 0xEE);
    EXPECT_EQ(GetResampledRow(c, out.data(), y, first, uint32_t(out.size())), 1) << y;
    return out;
}

// Sources of 8-bit gray (ramp), 24- and 48-bit BGR.
const int32_t kStreamBits[] = {8, 24, 48};

}  // namespace

TEST(ResampleStream, WorkedCases) {
    // Two lines to six by the linear flag: 0, 0, 1/3, 2/3, 1, 1 of the way.
    {
        Bitmap src;
        // Each source line stands for 3 rows and the blend is shifted by half a group, 3 / 2 = 1
        // row. Row 2 is therefore one third of the way: (2 x 0 + 1 x 90) / 3 = 30 and (2 x 30 + 1
        // x 0) / 3 = 20. The third column is 200 in both lines and must not change.
        ASSERT_EQ(MakeBitmap(&src.r, 3, 2, 8, {0, 30, 200, 90, 0, 200}), 1);
        Stream s;
        ASSERT_EQ(StartResampleStream(&src.r, 3, 6, 8, nullptr, 0, SF_LINEAR, nullptr, nullptr, &s.c), 1);
        const std::vector<std::vector<uint8_t>> want = {{0, 30, 200},  {0, 30, 200}, {30, 20, 200},
                                                        {60, 10, 200}, {90, 0, 200}, {90, 0, 200}};
        for (int32_t y = 0; y < 6; ++y) EXPECT_EQ(Row(s.c, y, 3, 8), want[y]) << y;
    }
    // Nearest: 3 lines to 4 show 0, 1, 2, 2; 4 lines to 3 show 0, 1, 2.
    for (auto size : {std::pair<int32_t, int32_t>{3, 4}, {4, 3}}) {
        std::vector<uint8_t> in;
        // Lines hold 1, 11, 21 and 31, so the value read back names the source line it came from.
        for (int32_t y = 0; y < size.first; ++y) in.push_back(uint8_t(10 * y + 1));
        Bitmap src;
        ASSERT_EQ(MakeBitmap(&src.r, 1, size.first, 8, in), 1);
        Stream s;
        ASSERT_EQ(StartResampleStream(&src.r, 1, size.second, 8, nullptr, 0, 0, nullptr, nullptr, &s.c), 1);
        const std::vector<uint8_t> want =
            size.first == 3 ? std::vector<uint8_t>{1, 11, 21, 21} : std::vector<uint8_t>{1, 11, 21};
        for (int32_t y = 0; y < size.second; ++y) EXPECT_EQ(Row(s.c, y, 1, 8)[0], want[y]) << y;
    }
    // Area average of 4 lines to 2: truncated means of lines 0, 1 and 2, 3.
    {
        Bitmap src;
        ASSERT_EQ(MakeBitmap(&src.r, 1, 4, 8, {10, 21, 100, 103}), 1);
        Stream s;
        ASSERT_EQ(StartResampleStream(&src.r, 1, 2, 8, nullptr, 0, SF_LINEAR, nullptr, nullptr, &s.c), 1);
        // (10 + 21) / 2 is 15.5 and (100 + 103) / 2 is 101.5; both are cut down to 15 and 101, so
        // a rounding average would fail here.
        EXPECT_EQ(Row(s.c, 0, 1, 8)[0], 15);
        EXPECT_EQ(Row(s.c, 1, 1, 8)[0], 101);
    }
}

// Sources in every storage kind, read through the default line source: the
// nearest method's pixel floor(x S / D) across and the line of the group
// that holds the row down, in windows, asked for from the last line up.
TEST(ResampleStream, EveryStorageKindOfTheSource) {
    // One destination larger than the 37 x 11 source both ways, one smaller both ways, and a
    // single pixel, for which only the first source line and pixel count.
    const std::pair<int32_t, int32_t> sizes[] = {{50, 17}, {9, 4}, {1, 1}};
    for (int32_t bits : {1, 24})
        for (int kind = 0; kind < 6; ++kind)
            for (auto to : sizes) {
                // Kinds that cannot hold this depth are skipped: at 24 bits the run-length kind
                // drops out, while at 1 bit all six are served.
                if (!kinds::Serves(kind, bits)) continue;
                SCOPED_TRACE(testing::Message()
                             << bits << " bits " << kinds::kNames[kind] << " to " << to.first << "x" << to.second);
                const int32_t Sw = 37, Sh = 11, W = to.first, H = to.second;
                const model::Image im = model::Pattern(Sw, Sh, bits, uint32_t(W + kind));
                Bitmap b;
                // Negative low and high leave the bit window as the handle's initialisation set
                // it.
                ASSERT_EQ(kinds::Make(&b.r, im, 1, kind, CO_BGR, -1, -1), 1);
                // 1 bit with a gray ramp comes out as gray bytes, 24 bits as BGR.
                const int32_t outBits = bits == 1 ? 8 : 24;
                Stream s;
                ASSERT_EQ(StartResampleStream(&b.r, W, H, outBits, nullptr, 0, SF_BGR, nullptr, nullptr, &s.c), 1);
                for (int32_t y = H - 1; y >= 0; --y) {
                    const int32_t line =
                        H < Sh ? int32_t(int64_t(y) * Sh / H) : int32_t(((int64_t(y) + 1) * Sh + H - 1) / H - 1);
                    for (int32_t first : {0, W / 3}) {
                        const std::vector<uint8_t> got = Row(s.c, y, W, outBits, first);
                        for (int32_t x = first; x < W; ++x) {
                            const uint64_t v = im.at(int32_t(int64_t(x) * Sw / W), line);
                            // The window begins at the buffer's first byte, so the index is
                            // counted from first while the source column is still computed from
                            // the full x.
                            const size_t at = size_t(x - first) * (outBits / 8);
                            if (bits == 1) {
                                ASSERT_EQ(got[at], v ? 255 : 0) << x << ", " << y;
                            } else {
                                // The model keeps a BGR pixel with blue in the lowest byte, so the
                                // three bytes are put together in that order before comparing.
                                ASSERT_EQ(uint64_t(got[at] | got[at + 1] << 8 | got[at + 2] << 16), v)
                                    << x << ", " << y;
                            }
                        }
                    }
                }
            }
}

// Down the lines, by the group rules: nearest takes the line whose group
// holds the row, linear steps from it to the next line by the floor rule
// (rows shifted by half a group), a shorter destination takes group heads or
// truncated group means; the same whatever order the lines are asked in.
TEST(ResampleStream, LinesDownFollowTheGroupsInAnyOrder) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},    {1, 7},    {7, 1},   {2, 6},    {3, 4},
                                                   {4, 3},    {5, 17},   {17, 5},  {100, 3},  {3, 100},
                                                   {1000, 7}, {7, 1000}, {64, 64}, {255, 256}};
    for (auto s : sizes)
        for (uint32_t method : {0u, 0x10u})
            for (int order = 0; order < 3; ++order) {
                const uint32_t Sh = s.first, H = s.second, Sw = 5;
                SCOPED_TRACE(testing::Message() << Sh << "->" << H << " method " << method << " order " << order);
                std::vector<uint8_t> in(size_t(Sw) * Sh);
                // The seed depends on the two heights only, so every method and order of one size
                // pair works on the same source picture.
                golden::Rng rng(Sh * 7 + H);
                for (auto& v : in) v = rng.byte();
                Bitmap src;
                ASSERT_EQ(MakeBitmap(&src.r, int32_t(Sw), int32_t(Sh), 8, in), 1);
                ResampleStreamContext* c = nullptr;
                ASSERT_EQ(
                    StartResampleStream(&src.r, int32_t(Sw), int32_t(H), 8, nullptr, 0, method, nullptr, nullptr, &c),
                    1);
                std::vector<uint32_t> ys(H);
                // The third order jumps about the image. 7919 is a prime larger than every H here,
                // so i x 7919 mod H visits each row exactly once: for H = 7 the rows come as 0, 2,
                // 4, 6, 1, 3, 5.
                for (uint32_t i = 0; i < H; ++i) ys[i] = order == 0 ? i : order == 1 ? H - 1 - i : (i * 7919u) % H;
                for (uint32_t y : ys) {
                    uint8_t out[8] = {};
                    ASSERT_EQ(GetResampledRow(c, out, int32_t(y), 0, Sw), 1);
                    for (uint32_t x = 0; x < Sw; ++x) {
                        uint32_t want;
                        auto px = [&](uint32_t line) { return uint32_t(in[size_t(line) * Sw + x]); };
                        if (H < Sh) {
                            // Rows split the source into adjoining groups without gaps: 17 lines
                            // to 5 give 0-2, 3-5, 6-9, 10-12 and 13-16. As H is below Sh, no group
                            // is empty and the division by end - start cannot be by zero.
                            const uint64_t start = uint64_t(y) * Sh / H, end = uint64_t(y + 1) * Sh / H;
                            if (method == 0) {
                                want = px(uint32_t(start));
                            } else {
                                uint64_t sum = 0;
                                for (uint64_t k = start; k < end; ++k) sum += px(uint32_t(k));
                                want = uint32_t(sum / (end - start));
                            }
                        } else {
                            // The blending method is shifted down by half of the whole-number
                            // group height, and rows before the first group are held at 0. For 5
                            // lines to 17 that is 17 / 5 / 2 = 1 row; for 3 lines to 4 it is 0 and
                            // nothing moves.
                            int64_t yy = int64_t(y) - (method ? int64_t(H / Sh / 2) : 0);
                            if (yy < 0) yy = 0;
                            uint32_t g = 0;
                            while (uint64_t(g + 1) * H / Sh <= uint64_t(yy)) ++g;
                            if (method == 0) {
                                want = px(g);
                            } else {
                                // Groups differ in height, so the step is taken from this group's
                                // own height n. In the 5 to 17 case y = 10 gives yy = 9, st = 6, n
                                // = 4 and o = 3, hence (1 x a + 3 x b) / 4, truncated.
                                const uint64_t st = uint64_t(g) * H / Sh, n = uint64_t(g + 1) * H / Sh - st;
                                const uint64_t o = uint64_t(yy) - st;
                                // The last source line has no successor and is blended with
                                // itself, which keeps the rows after its start constant.
                                const uint32_t a = px(g), b = px(g + 1 < Sh ? g + 1 : g);
                                want = uint32_t(((n - o) * a + o * b) / n);
                            }
                        }
                        ASSERT_EQ(out[x], want) << "y " << y << " x " << x;
                    }
                }
                EXPECT_EQ(EndResampleStream(c), 1);
            }
}

// A caller walking down or up the image fetches each source line once.
TEST(ResampleStream, EachSourceLineIsFetchedOnce) {
    const std::pair<int32_t, int32_t> sizes[] = {{9, 23}, {23, 9}, {10, 10}, {17, 40}, {100, 9}};
    for (uint32_t method : {0u, uint32_t(SF_LINEAR), uint32_t(SF_CUBIC)})
        for (auto h : sizes)
            for (bool up : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "method " << method << " " << h.first << "->" << h.second << (up ? " up" : " down"));
                Bitmap src;
                ASSERT_EQ(MakeBitmap(&src.r, 12, h.first, 24, resize::SeededBytes(12, h.first, 24, 3)), 1);
                Counting counting;
                Stream s;
                // Cubic across with lines shrinking: the groups of the spline method.
                const int32_t W = method == SF_CUBIC ? 30 : 7;
                ASSERT_EQ(StartResampleStream(&src.r, W, h.second, 24, nullptr, 0, method | SF_BGR, CountingSource,
                                              &counting, &s.c),
                          1);
                // The rows themselves are thrown away; what matters is the walk in one direction.
                // Linear rows share their neighbouring source lines, so the stream has to keep
                // lines it will need again instead of reading them twice.
                for (int32_t k = 0; k < h.second; ++k) Row(s.c, up ? h.second - 1 - k : k, W, 24);
                for (auto& f : counting.fetched) EXPECT_EQ(f.second, 1) << "line " << f.first;
                // Nearest neighbour may skip lines: 23 to 9 needs only 9 group heads. The other
                // methods use every source line, so there the number of distinct lines must equal
                // the source height.
                if (method) {
                    EXPECT_EQ(int32_t(counting.fetched.size()), h.first);
                }
            }
}

// A stretch of a line holds exactly the pixels of the whole line there, for
// every method and working format, and for dithered output.
TEST(ResampleStream, WindowsEqualTheWholeLine) {
    const std::pair<int32_t, int32_t> sizes[] = {{13, 31}, {31, 13}};
    for (uint32_t method : {0u, uint32_t(SF_LINEAR), uint32_t(SF_CUBIC)})
        for (int32_t bits : kStreamBits)
            for (auto w : sizes)
                for (int32_t outBits : {0, 1}) {
                    // Here outBits is a switch: 0 keeps the source depth, 1 asks for dithered
                    // 1-bit output, which is tried from the 24-bit source only.
                    if (outBits == 1 && bits != 24) continue;
                    const int32_t ob = outBits == 1 ? 1 : bits;
                    SCOPED_TRACE(testing::Message() << "method " << method << " bits " << bits << " out " << ob << " "
                                                    << w.first << "->" << w.second);
                    Bitmap src;
                    ASSERT_EQ(MakeBitmap(&src.r, w.first, 11, bits, resize::SeededBytes(w.first, 11, bits, 8)), 1);
                    const RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
                    // Two separate streams over one source: the second is only ever asked for
                    // windows, so it cannot lean on whole lines finished earlier. For dithered
                    // output this means that a window must not depend on which part of the
                    // previous rows was requested.
                    Stream whole, part;
                    const uint32_t flags = method | SF_BGR | (uint32_t(DM_FLOYD_STEINBERG) << STREAM_DITHER_SHIFT);
                    ASSERT_EQ(StartResampleStream(&src.r, w.second, 17, ob, ob == 1 ? bw : nullptr, ob == 1 ? 2 : 0,
                                                  flags, nullptr, nullptr, &whole.c),
                              1);
                    ASSERT_EQ(StartResampleStream(&src.r, w.second, 17, ob, ob == 1 ? bw : nullptr, ob == 1 ? 2 : 0,
                                                  flags, nullptr, nullptr, &part.c),
                              1);
                    const int32_t W = w.second;
                    for (int32_t y = 0; y < 17; ++y) {
                        const std::vector<uint8_t> line = Row(whole.c, y, W, ob);
                        // Start and length wander with y but stay inside the line, because count
                        // is at most W - first. For W = 13 and row 2 the start is 14 mod 13 = 1
                        // and the count 1 + 10 mod 12 = 11, which covers pixels 1 to 11.
                        const int32_t first = (y * 7) % W, count = 1 + (y * 5) % (W - first);
                        const std::vector<uint8_t> got = Row(part.c, y, W, ob, first, count);
                        for (int32_t x = 0; x < count; ++x) {
                            const uint32_t px = ob == 8 ? 8 : uint32_t(ob);
                            ASSERT_EQ(model::Get(got.data(), uint32_t(x), int32_t(px)),
                                      model::Get(line.data(), uint32_t(first + x), int32_t(px)))
                                << "line " << y << " pixel " << first + x;
                        }
                    }
                }
}

// Packed and gray-order sources: windows start on whole bytes of the source
// depth and still equal the whole line.
TEST(ResampleStream, PackedAndGraySourcesInWindows) {
    struct Case {
        int32_t bits;
        uint32_t order;
        int32_t outBits;
        uint32_t flags;
    } cases[] = {{1, CO_RGB, 24, SF_BGR},  {2, CO_RGB, 24, SF_BGR},    {4, CO_RGB, 24, SF_BGR},
                 {7, CO_RGB, 24, SF_BGR},  {12, CO_GRAY, 16, SF_GRAY}, {16, CO_GRAY, 16, SF_GRAY},
                 {16, CO_GRAY, 8, SF_GRAY}};
    for (const Case& k : cases)
        for (uint32_t method : {0u, uint32_t(SF_LINEAR), uint32_t(SF_CUBIC)})
            for (int32_t W : {9, 40}) {
                SCOPED_TRACE(testing::Message() << "bits " << k.bits << " method " << method << " width " << W);
                model::Image im = model::Pattern(23, 7, k.bits, uint32_t(k.bits + W));
                Bitmap src;
                ASSERT_EQ(model::Make(&src.r, im, 1), 1);
                src.r.colorOrder = k.order;
                // The order is changed only after the bitmap was made, so the bit window is reset
                // after that change and not before it.
                if (k.order == CO_GRAY) ResetBitWindow(&src.r);
                Stream whole, part;
                ASSERT_EQ(StartResampleStream(&src.r, W, 11, k.outBits, nullptr, 0, method | k.flags, nullptr, nullptr,
                                              &whole.c),
                          1);
                ASSERT_EQ(StartResampleStream(&src.r, W, 11, k.outBits, nullptr, 0, method | k.flags, nullptr, nullptr,
                                              &part.c),
                          1);
                for (int32_t y = 0; y < 11; ++y) {
                    const std::vector<uint8_t> line = Row(whole.c, y, W, k.outBits);
                    // The offset of 1 makes even the first row start inside the line. For W = 9
                    // and row 2 the start is 11 mod 9 = 2 and the count 1 + 6 mod 7 = 7, which
                    // ends exactly on the last pixel.
                    const int32_t first = (y * 5 + 1) % W, count = 1 + (y * 3) % (W - first);
                    const std::vector<uint8_t> got = Row(part.c, y, W, k.outBits, first, count);
                    for (int32_t x = 0; x < count; ++x)
                        ASSERT_EQ(model::Get(got.data(), uint32_t(x), k.outBits),
                                  model::Get(line.data(), uint32_t(first + x), k.outBits))
                            << "line " << y << " pixel " << first + x;
                }
                // Same size, nearest: every pixel comes back (gray sources as
                // their levels).
                if (method == 0 && k.order == CO_GRAY && k.outBits == k.bits) {
                    // Only the 16-bit gray case with 16-bit output gets here. It checks absolute
                    // values, which the comparison of two streams above cannot do: an error common
                    // to both would pass there.
                    Stream same;
                    ASSERT_EQ(
                        StartResampleStream(&src.r, 23, 7, k.bits, nullptr, 0, k.flags, nullptr, nullptr, &same.c), 1);
                    for (int32_t y = 0; y < 7; ++y) {
                        const std::vector<uint8_t> line = Row(same.c, y, 23, k.bits);
                        for (int32_t x = 0; x < 23; ++x)
                            ASSERT_EQ(model::Get(line.data(), uint32_t(x), k.bits), im.at(x, y)) << x << "," << y;
                    }
                }
            }
}

// With the height kept, the stream resamples across exactly as the bitmap
// resamplers do, from a source in memory or in a temporary file.
TEST(ResampleStream, AcrossMatchesTheBitmapResamplers) {
    // Each pair holds the stream's method flag and the method number that ResizeBitmapInto takes
    // for the same method.
    const std::pair<uint32_t, uint32_t> methods[] = {{0, 0}, {SF_LINEAR, 2}, {SF_CUBIC, 4}};
    for (auto m : methods)
        for (int32_t bits : kStreamBits)
            for (int32_t W : {5, 13, 29, 64}) {
                // Widths 5 and 29 use one storage type, 13 and 64 the other, so each type meets an
                // enlargement of the 13-pixel source.
                const uint32_t type = W == 13 || W == 64 ? 128 : 1;
                SCOPED_TRACE(testing::Message() << "method " << m.first << " bits " << bits << " width " << W);
                Bitmap src, dst;
                ASSERT_EQ(MakeBitmap(&src.r, 13, 6, bits, resize::SeededBytes(13, 6, bits, 21), 1, type), 1);
                ASSERT_EQ(MakeLike(&dst.r, &src.r, W, 6), 1);
                // Both heights are 6, so every row is its own source line and the blending down
                // drops out. What is left is the scaling across, which must agree to the byte.
                ASSERT_EQ(ResizeBitmapInto(&src.r, &dst.r, m.second), 1);
                const std::vector<uint8_t> want = Bytes(&dst.r);
                Stream s;
                ASSERT_EQ(StartResampleStream(&src.r, W, 6, bits, nullptr, 0, m.first | SF_BGR, nullptr, nullptr, &s.c),
                          1);
                // The bytes taken from the destination bitmap are indexed as lines without
                // padding, so one line is exactly n bytes long.
                const size_t n = OutputLineBytes(W, bits);
                for (int32_t y = 0; y < 6; ++y) {
                    const std::vector<uint8_t> got = Row(s.c, y, W, bits);
                    ASSERT_EQ(memcmp(got.data(), &want[y * n], n), 0) << "line " << y;
                }
            }
}

TEST(ResampleStream, OutputFormats) {
    const std::vector<uint8_t> in = resize::SeededBytes(8, 4, 24, 30);
    Bitmap src;
    ASSERT_EQ(MakeBitmap(&src.r, 8, 4, 24, in), 1);
    // BGR and RGB order of 24-bit lines; bits 0 takes the source's 24.
    for (uint32_t order : {0u, uint32_t(SF_BGR)}) {
        Stream s;
        ASSERT_EQ(StartResampleStream(&src.r, 8, 4, 0, nullptr, 0, order | SF_LINEAR, nullptr, nullptr, &s.c), 1);
        // Row 2 begins at pixel 16 of the input. The input is in BGR order, so without the BGR
        // flag the three bytes of each pixel come back reversed, as 2 - k. Equal sizes keep the
        // linear method from changing any value.
        const std::vector<uint8_t> got = Row(s.c, 2, 8, 24);
        for (int32_t x = 0; x < 8; ++x)
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_EQ(got[3 * x + k], in[(2 * 8 + x) * 3 + (order ? k : 2 - k)]) << x << " " << k;
    }
    // Gray order at 8 bits: one gray byte per pixel, not dithered.
    {
        Stream s;
        ASSERT_EQ(StartResampleStream(&src.r, 8, 4, 8, nullptr, 0, SF_GRAY, nullptr, nullptr, &s.c), 1);
        const std::vector<uint8_t> got = Row(s.c, 1, 8, 8);
        for (int32_t x = 0; x < 8; ++x) {
            const uint8_t* p = &in[(8 + x) * 3];  // B, G, R
            // Weights of 2, 5 and 1 eighths for red, green and blue, with 4 added to round: full
            // red gives (510 + 4) >> 3 = 64, and white gives 2044 >> 3 = 255, so the result fits a
            // byte.
            EXPECT_EQ(got[x], (2 * p[2] + 5 * p[1] + p[0] + 4) >> 3) << x;
        }
    }
    // An 8-bit ascending ramp needs no conversion either way.
    {
        Bitmap gray;
        const std::vector<uint8_t> g = resize::SeededBytes(8, 4, 8, 31);
        ASSERT_EQ(MakeBitmap(&gray.r, 8, 4, 8, g), 1);
        Stream s;
        ASSERT_EQ(StartResampleStream(&gray.r, 8, 4, 8, nullptr, 0, 0, nullptr, nullptr, &s.c), 1);
        for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(memcmp(Row(s.c, y, 8, 8).data(), &g[8 * y], 8), 0);
    }
    // A 4-bit colour source at 4 bits without a palette is dithered to its
    // own palette: a flat picture keeps its index.
    {
        Bitmap four;
        ASSERT_EQ(InitBitmapHandle(&four.r, 164, 6, 5, 4), 1);
        ASSERT_EQ(AllocateBitmap(&four.r, 1), 1);
        four.r.orientation = 1;
        std::vector<RGBQUAD> palette(16);
        // The entries all differ, so entry 9, with blue 144, green 111 and red 72, is the only
        // exact match for the flat picture. With no error left to spread, dithering has to return
        // index 9 everywhere, even after enlarging.
        for (int i = 0; i < 16; ++i) palette[i] = RGBQUAD{uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 8), 0};
        ASSERT_EQ(SetBitmapPalette(&four.r, palette.data(), 16), 1);
        model::Image flat;
        flat.w = 6, flat.h = 5, flat.bits = 4;
        flat.px.assign(30, 9);
        model::Write(&four.r, flat);
        Stream s;
        ASSERT_EQ(StartResampleStream(&four.r, 11, 7, 4, nullptr, 0, SF_LINEAR, nullptr, nullptr, &s.c), 1);
        for (int32_t y = 0; y < 7; ++y) {
            const std::vector<uint8_t> got = Row(s.c, y, 11, 4);
            for (uint32_t x = 0; x < 11; ++x) EXPECT_EQ(model::Get(got.data(), x, 4), 9u) << x;
        }
    }
    // Height 0 keeps the aspect: half the width, half the height.
    {
        Stream s;
        // 8 x 4 at width 4 gives height 2, so row 1 is the last one served and row 2 is refused.
        // The 12 bytes are one line of 4 pixels.
        ASSERT_EQ(StartResampleStream(&src.r, 4, 0, 24, nullptr, 0, 0, nullptr, nullptr, &s.c), 1);
        uint8_t out[12];
        EXPECT_EQ(GetResampledRow(s.c, out, 1, 0, 12), 1);
        EXPECT_EQ(GetResampledRow(s.c, out, 2, 0, 12), VS_INVALID_PARAM);
    }
}

TEST(ResampleStream, CubicOnASmallerDestinationIsLinear) {
    Bitmap src;
    ASSERT_EQ(MakeBitmap(&src.r, 17, 13, 24, resize::SeededBytes(17, 13, 24, 12)), 1);
    // Both sides shrink here, 17 to 7 and 13 to 5, and the two flags must give identical bytes in
    // every row.
    Stream a, b;
    ASSERT_EQ(StartResampleStream(&src.r, 7, 5, 24, nullptr, 0, SF_CUBIC, nullptr, nullptr, &a.c), 1);
    ASSERT_EQ(StartResampleStream(&src.r, 7, 5, 24, nullptr, 0, SF_LINEAR, nullptr, nullptr, &b.c), 1);
    for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(Row(a.c, y, 7, 24), Row(b.c, y, 7, 24));
}

// With the width growing and the height shrinking, the spline method
// averages groups of lines that tile the source: 100 lines to 2 average
// lines 0-49 and 50-99, the last line counted once.
TEST(ResampleStream, SplineAcrossAveragesTilingGroupsDown) {
    std::vector<uint8_t> in(size_t(4) * 100, 0);
    for (int32_t x = 0; x < 4; ++x) in[99 * 4 + x] = 250;
    for (int32_t x = 0; x < 4; ++x) in[10 * 4 + x] = 100;
    Bitmap src;
    ASSERT_EQ(MakeBitmap(&src.r, 4, 100, 8, in), 1);
    Stream s;
    ASSERT_EQ(StartResampleStream(&src.r, 9, 2, 8, nullptr, 0, SF_CUBIC, nullptr, nullptr, &s.c), 1);
    for (uint8_t v : Row(s.c, 0, 9, 8)) EXPECT_EQ(v, 2);  // 100 / 50
    for (uint8_t v : Row(s.c, 1, 9, 8)) EXPECT_EQ(v, 5);  // 250 / 50
}

TEST(ResampleStream, ArgumentsAndLineSourceFailures) {
    Bitmap src;
    ASSERT_EQ(MakeBitmap(&src.r, 8, 6, 24, resize::SeededBytes(8, 6, 24, 2)), 1);
    ResampleStreamContext* none = nullptr;
    Counting counting;
    EXPECT_EQ(StartResampleStream(nullptr, 4, 4, 24, nullptr, 0, 0, nullptr, nullptr, &none), VS_INVALID_BITMAP);
    // A null bitmap is refused even when a line source of the caller's own is given, so the
    // callback does not replace the bitmap.
    EXPECT_EQ(StartResampleStream(nullptr, 4, 4, 24, nullptr, 0, 0, CountingSource, &counting, &none),
              VS_INVALID_BITMAP);
    EXPECT_EQ(StartResampleStream(&src.r, 4, 4, 24, nullptr, 0, 0, nullptr, nullptr, nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(StartResampleStream(&src.r, 0, 0, 24, nullptr, 0, 0, nullptr, nullptr, &none), VS_INVALID_PARAM);
    EXPECT_EQ(StartResampleStream(&src.r, 4, 4, 9, nullptr, 0, 0, nullptr, nullptr, &none), VS_INVALID_PARAM);
    // The size word is spoiled for one call and put back at once, because the same bitmap feeds
    // the stream started below.
    src.r.structSize = 7;
    EXPECT_EQ(StartResampleStream(&src.r, 4, 4, 24, nullptr, 0, 0, nullptr, nullptr, &none), VS_BAD_STRUCT_SIZE);
    src.r.structSize = 164;
    EXPECT_EQ(none, nullptr);

    Stream s;
    ASSERT_EQ(StartResampleStream(&src.r, 16, 12, 24, nullptr, 0, SF_LINEAR, CountingSource, &counting, &s.c), 1);
    uint8_t out[48];
    EXPECT_EQ(GetResampledRow(nullptr, out, 0, 0, 48), VS_INVALID_PARAM);
    // Pixel 16 is the first one past a width of 16. The buffer of 48 bytes is exactly one such
    // line at 24 bits.
    EXPECT_EQ(GetResampledRow(s.c, out, 0, 16, 48), VS_INVALID_PARAM);
    EXPECT_EQ(GetResampledRow(s.c, out, 0, -1, 48), VS_INVALID_PARAM);
    // A failing line source: its answer comes back, and the next request
    // tries again.
    counting.failures = 1;
    // The pattern shows that the failed request has left the first output byte alone. The source's
    // own answer of -77 must reach the caller unchanged, and the context must stay usable for the
    // second try.
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(GetResampledRow(s.c, out, 3, 0, 48), -77);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(GetResampledRow(s.c, out, 3, 0, 48), 1);
    EXPECT_FALSE(counting.fetched.empty());
    // A context with a wrong size word is refused and left alone.
    *reinterpret_cast<uint32_t*>(s.c) = 5;
    // The first word of the context holds its size, and both calls check it before anything else
    // is done. The end is refused without releasing the context, which is why the word can be
    // restored and the context ended properly afterwards.
    EXPECT_EQ(EndResampleStream(s.c), VS_INVALID_PARAM);
    EXPECT_EQ(GetResampledRow(s.c, out, 0, 0, 48), VS_INVALID_PARAM);
    *reinterpret_cast<uint32_t*>(s.c) = RESAMPLE_STREAM_SIZE;
    EXPECT_EQ(EndResampleStream(s.c), 1);
    // The stream has been ended by hand, so the pointer is cleared to keep the destructor from
    // ending it again.
    s.c = nullptr;
    EXPECT_EQ(EndResampleStream(nullptr), VS_INVALID_PARAM);
}

// A request whose bytes cover 10 pixels of 24 bits from pixel 5 delivers
// destination pixels 5 to 14 from the buffer's first byte.
TEST(ResampleStream, ByteCountDecidesThePixelsServed) {
    Bitmap src;
    ASSERT_EQ(MakeBitmap(&src.r, 11, 5, 24, resize::SeededBytes(11, 5, 24, 40)), 1);
    Stream s;
    ASSERT_EQ(StartResampleStream(&src.r, 30, 9, 24, nullptr, 0, SF_LINEAR | SF_BGR, nullptr, nullptr, &s.c), 1);
    const std::vector<uint8_t> line = Row(s.c, 4, 30, 24);
    // One byte more than the 30 requested, as a guard: a delivery that ran on to pixel 15 would
    // overwrite it.
    std::vector<uint8_t> part(31, 0xCC);
    ASSERT_EQ(GetResampledRow(s.c, part.data(), 4, 5, 30), 1);
    // Destination pixel 5 begins at byte 5 x 3 = 15 of the whole line, and the 30 bytes from there
    // are pixels 5 to 14.
    EXPECT_EQ(memcmp(part.data(), &line[15], 30), 0);
    EXPECT_EQ(part[30], 0xCC);  // nothing past the byte count
}

// A 16-bit gray source whose look-up table has 16 entries: samples past its
// end take its last entry, and nothing reads past it (a read past it faults).
TEST(ResampleStream, ShortLookupTablesEndAtTheirLastEntry) {
    // The samples lie on both sides of the table's end: 15 is the last valid index, 16 the first
    // one past it, and 0xFFFF the largest a 16-bit sample can be.
    const std::vector<uint32_t> samples = {0, 7, 15, 16, 0x1000, 0xFFFF};
    const int32_t n = int32_t(samples.size());
    FencedTable fence(16);
    for (uint32_t v = 0; v < 16; ++v)
        fence.table[v] = RGBQUAD{uint8_t(v * v), uint8_t(200 - v * 9), uint8_t(v * 16), 0};
    Bitmap src;
    MakeGray16Line(&src.r, samples, fence);
    Stream s;
    ASSERT_EQ(StartResampleStream(&src.r, n, 1, 24, nullptr, 0, SF_BGR, nullptr, nullptr, &s.c), 1);
    const std::vector<uint8_t> got = Row(s.c, 0, n, 24);
    for (int32_t x = 0; x < n; ++x) {
        // Samples index the table directly and are held at 15. Entry 15 is blue 225, green 65, red
        // 240 and differs from all others, so a wrapped index, such as 16 taken as 0, would show.
        const RGBQUAD& e = fence.table[samples[x] < 16 ? samples[x] : 15];
        using Px = std::vector<uint8_t>;
        EXPECT_EQ((Px{got[3 * x], got[3 * x + 1], got[3 * x + 2]}), (Px{e.rgbBlue, e.rgbGreen, e.rgbRed}))
            << "sample " << samples[x];
    }
}

// Factors of tens of thousands either way: a 2 x 2 source enlarged to
// 60000 x 60000 shows each source pixel over its quarter by nearest
// neighbour, a flat source stays flat under every method, and 60000-pixel
// lines and columns of two halves shrink to the halves' values.
TEST(ResampleStream, HugeFactorsEitherWay) {
    const uint32_t methods[] = {0u, uint32_t(SF_LINEAR), uint32_t(SF_CUBIC)};
    // At this size the destination has 3.6 billion pixels, more than a signed 32-bit number can
    // hold, so only a few rows are requested and none of the picture is stored as a whole.
    const int32_t big = 60000;
    for (int32_t bits : kStreamBits) {
        SCOPED_TRACE(testing::Message() << "bits " << bits);
        const size_t pb = size_t(resize::PixelBytes(bits));
        // Nearest: quarters of a 2 x 2 source.
        {
            std::vector<uint8_t> px(4 * pb);
            // 29 is odd, so the bytes stay distinct even where they wrap past 255, and a wrong
            // pixel or a shifted channel cannot match by chance.
            for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(17 + 29 * i);
            Bitmap src;
            ASSERT_EQ(MakeBitmap(&src.r, 2, 2, bits, px), 1);
            Stream s;
            ASSERT_EQ(StartResampleStream(&src.r, big, big, bits, nullptr, 0, SF_BGR, nullptr, nullptr, &s.c), 1);
            for (int32_t y : {0, 29999, 30000, 59999}) {
                const std::vector<uint8_t> row = Row(s.c, y, big, bits);
                for (int32_t x : {0, 1, 29999, 30000, 59998, 59999}) {
                    // Dividing by 30000 gives the half, 0 or 1, in each direction. Pixel 30000 of
                    // row 29999 comes from source pixel 0 x 2 + 1 = 1, its left neighbour from
                    // pixel 0; the rows and columns tested sit right on these borders.
                    const size_t from = (size_t(y / 30000) * 2 + size_t(x / 30000)) * pb;
                    ASSERT_EQ(memcmp(&row[size_t(x) * pb], &px[from], pb), 0) << x << "," << y;
                }
                // Pixels 29998 to 30001 straddle the border between the two source pixels, so the
                // window has to switch at its third pixel.
                const std::vector<uint8_t> part = Row(s.c, y, big, bits, 29998, 4);
                for (int32_t k = 0; k < 4; ++k)
                    ASSERT_EQ(memcmp(&part[size_t(k) * pb], &row[size_t(29998 + k) * pb], pb), 0) << k;
            }
        }
        // A flat 1 x 1 source, every method.
        for (uint32_t method : methods) {
            SCOPED_TRACE(testing::Message() << "method " << method);
            std::vector<uint8_t> px(pb);
            for (size_t i = 0; i < pb; ++i) px[i] = uint8_t(0x37 + 40 * i);
            Bitmap src;
            ASSERT_EQ(MakeBitmap(&src.r, 1, 1, bits, px), 1);
            Stream s;
            ASSERT_EQ(StartResampleStream(&src.r, big, big, bits, nullptr, 0, method | SF_BGR, nullptr, nullptr, &s.c),
                      1);
            for (int32_t y : {0, 30000, 59999}) {
                // The last ten pixels of the line, where stepping errors summed up over 60000
                // pixels would be largest.
                const std::vector<uint8_t> part = Row(s.c, y, big, bits, 59990, 10);
                for (int32_t k = 0; k < 10; ++k) ASSERT_EQ(memcmp(&part[size_t(k) * pb], px.data(), pb), 0) << y;
            }
            const std::vector<uint8_t> row = Row(s.c, 59999, big, bits);
            for (int32_t x = 0; x < big; x += 1999) ASSERT_EQ(memcmp(&row[size_t(x) * pb], px.data(), pb), 0) << x;
        }
    }
    // 60000 pixels of two halves, across and down, shrunk to two.
    for (uint32_t method : methods)
        for (bool across : {true, false}) {
            SCOPED_TRACE(testing::Message() << "method " << method << (across ? " across" : " down"));
            std::vector<uint8_t> px(static_cast<size_t>(big), 0);
            // The border falls exactly in the middle, so each destination pixel covers 30000 equal
            // samples. Averages give 10 and 250, and nearest neighbour reads samples 0 and 30000,
            // so all methods share one expected result.
            for (int32_t i = 0; i < big; ++i) px[size_t(i)] = i < big / 2 ? 10 : 250;
            Bitmap src;
            ASSERT_EQ(MakeBitmap(&src.r, across ? big : 1, across ? 1 : big, 8, px), 1);
            Stream s;
            ASSERT_EQ(StartResampleStream(&src.r, across ? 2 : 1, across ? 1 : 2, 8, nullptr, 0, method, nullptr,
                                          nullptr, &s.c),
                      1);
            if (across) {
                EXPECT_EQ(Row(s.c, 0, 2, 8), (std::vector<uint8_t>{10, 250}));
            } else {
                EXPECT_EQ(Row(s.c, 0, 1, 8)[0], 10);
                EXPECT_EQ(Row(s.c, 1, 1, 8)[0], 250);
            }
        }
}

// The line source calls the stream again: a row asked or an end from inside
// it is refused, and the row being made is the source's line (the same size,
// nearest neighbour: each destination line is its source line).
struct Reentering {
    // Filled in by StartResampleStream, which also gets this struct as its user pointer; that is
    // how the callback finds the stream it is being called from.
    ResampleStreamContext* c = nullptr;
    int what = 0;  // 0 another row, 1 the end
    std::vector<int32_t> answers;
};
int32_t VORN_API ReenteringSource(BitmapRecord* source, uint8_t* buffer, int32_t line, uint32_t firstPixel,
                                  uint32_t byteCount, void* user) {
    auto* r = static_cast<Reentering*>(user);
    uint8_t other[64];
    // The answer is stored and checked later by the test. As (line + 3) mod 9 never equals line,
    // the inner request is for a row other than the one being made, and it must not disturb the
    // outer one.
    r->answers.push_back(r->what == 0 ? GetResampledRow(r->c, other, (line + 3) % 9, 0, sizeof other)
                                      : EndResampleStream(r->c));
    // The real read follows the refused call, so a state damaged by that call would show up in the
    // finished row.
    return ReadStreamSourceLines(source, buffer, line, firstPixel, byteCount, nullptr) == 1 ? 1 : -7;
}

TEST(ResampleStream, CallsFromInsideTheLineSourceAreRefused) {
    for (int what : {0, 1}) {
        SCOPED_TRACE(what ? "end" : "row");
        Bitmap src;
        ASSERT_EQ(MakeBitmap(&src.r, 12, 9, 24, resize::SeededBytes(12, 9, 24, 5)), 1);
        Reentering r;
        r.what = what;
        ASSERT_EQ(StartResampleStream(&src.r, 12, 9, 24, nullptr, 0, SF_BGR, ReenteringSource, &r, &r.c), 1);
        for (int32_t y = 0; y < 9; ++y) {
            std::vector<uint8_t> out(36, 0xEE), want(36);
            ASSERT_EQ(GetResampledRow(r.c, out.data(), y, 0, 36), 1) << y;
            // The bitmap's own row is the reference: at equal size with the nearest method, row y
            // is source line y, 12 x 3 = 36 bytes.
            ASSERT_EQ(GetBitmapRow(&src.r, want.data(), y, 36), 36);
            EXPECT_EQ(out, want) << "line " << y;
        }
        // Without this check the loop below would pass even if the line source had never been
        // called.
        ASSERT_FALSE(r.answers.empty());
        for (int32_t a : r.answers) EXPECT_EQ(a, -13);
        // The struct has no destructor, so the stream is ended by hand. The answer 1 also shows
        // that the refused ends from inside the callback have left the context alive.
        EXPECT_EQ(EndResampleStream(r.c), 1);
    }
}
