// Turns, flips and orientation changes of every storage kind and orientation
// code, at odd sizes, in place and into another record; and the same jobs
// stopped by the status callback part way: the answer is the callback's, the
// bitmap is whole and as the job's rules leave it, and nothing leaks.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "status_recorder.h"
#include "storage_kinds.h"
#include "tests/support/pixel_model.h"

#include <algorithm>
#include <random>

namespace {

using model::Bitmap;

struct Live {
    int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL), maps = KernelSeamLive(SEAM_MAPPING),
            files = KernelSeamLive(SEAM_FILE);
    bool operator==(const Live& o) const {
        return heap == o.heap && global == o.global && maps == o.maps && files == o.files;
    }
};

::std::ostream& operator<<(::std::ostream& os, const Live& l) {
    return os << "heap " << l.heap << ", global " << l.global << ", mappings " << l.maps << ", files " << l.files;
}

::testing::AssertionResult SameImage(const model::Image& got, const model::Image& want) {
    if (got.w != want.w || got.h != want.h) {
        return ::testing::AssertionFailure()
               << "size " << got.w << "x" << got.h << ", wanted " << want.w << "x" << want.h;
    }
    for (int32_t y = 0; y < got.h; ++y)
        for (int32_t x = 0; x < got.w; ++x)
            if (got.at(x, y) != want.at(x, y))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << got.at(x, y) << ", wanted " << want.at(x, y);
    return ::testing::AssertionSuccess();
}

struct Shape {
    int32_t w, h;
};
const Shape kShapes[] = {{1, 1}, {1, 9}, {13, 1}, {9, 7}, {33, 5}, {7, 37}, {65, 3}, {3, 70}, {41, 19}};
const size_t kShapeCount = sizeof kShapes / sizeof kShapes[0];

// Tiles of two lines for every new record of a tile kind made in a scope,
// so that the records a job makes get tiles as well.
struct SmallTiles {
    int32_t reserve, ceiling, tile, tiles, view;
    bool on;
    SmallTiles(int kind, const BitmapRecord& b) : on(kind == kinds::kMemoryTiles || kind == kinds::kDiskTiles) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (on) SetMemoryThresholds(0, 0, (int32_t)(2 * b.bytesPerLine), kind == kinds::kMemoryTiles ? -100 : 1, 1, 31);
    }
    ~SmallTiles() {
        if (on) SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
    }
};

// First uses of the thread's state allocate for good: done before counting.
void WarmUp() {
    progress::StatusGuard warm(progress::Record);
    Bitmap b, d;
    kinds::Make(&b.r, model::Pattern(3, 2, 8), 1, kinds::kPlain, CO_BGR, -1, -1);
    ChangeBitmapOrientation(&d.r, &b.r, 164, 6);
}
const int32_t kDepths[] = {1, 4, 8, 24};

}  // namespace

// The displayed picture stays through a change of orientation code, for
// every pair of codes, storage kind, depth and odd shape, in place and into
// another record; the source of a copy keeps its pixels and nothing leaks.
// A status callback that would stop at once changes nothing.
TEST(ChangeBitmapOrientation, EveryKindCodePairAndOddShape) {
    for (int kind = 0; kind < 6; ++kind)
        for (int32_t bits : kDepths) {
            if (!kinds::Serves(kind, bits)) continue;
            for (size_t shape = 0; shape < kShapeCount; ++shape)
                for (uint32_t from = 1; from <= 8; ++from)
                    for (uint32_t to = 1; to <= 8; ++to) {
                        // Each pair of codes at a third of the shapes; tiles,
                        // slow to make, at fewer.
                        const bool tiled = kind == kinds::kMemoryTiles || kind == kinds::kDiskTiles;
                        if ((from * 8 + to + shape) % (tiled ? 9 : 3)) continue;
                        const Shape s = kShapes[shape];
                        SCOPED_TRACE(testing::Message() << kinds::kNames[kind] << ", " << bits << " bits, " << s.w
                                                        << "x" << s.h << ", " << from << " -> " << to);
                        const model::Image im = model::Pattern(s.w, s.h, bits, from * 9 + to);
                        const model::Image shown = model::Displayed(im, from);
                        WarmUp();
                        const Live before;
                        {
                            progress::StatusGuard stop(progress::StopAtOnce);
                            Bitmap b, d;
                            ASSERT_EQ(kinds::Make(&b.r, im, from, kind, CO_BGR, -1, -1), 1);
                            SmallTiles tiles(kind, b.r);
                            ASSERT_EQ(ChangeBitmapOrientation(&d.r, &b.r, 164, to), 1);
                            EXPECT_EQ(d.r.orientation, to);
                            EXPECT_TRUE(SameImage(model::Displayed(model::Read(&d.r), to), shown)) << "copy";
                            EXPECT_TRUE(SameImage(model::Read(&b.r), im)) << "source of the copy";
                            EXPECT_EQ(b.r.orientation, from);
                            ASSERT_EQ(ChangeBitmapOrientation(nullptr, &b.r, 164, to), 1);
                            EXPECT_EQ(b.r.orientation, to);
                            EXPECT_TRUE(SameImage(model::Displayed(model::Read(&b.r), to), shown)) << "in place";
                        }
                        EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
                    }
        }
}

namespace {

enum Op { kTurnCw, kTurnCcw, kHalf, kFlip, kMirror, kFlipLines, kMirrorLines, kOps };
const char* const kOpNames[] = {"Rotate90 1",    "Rotate90 0",      "Rotate180",         "FlipBitmap",
                                "ReverseBitmap", "FlipBitmapLines", "ReverseBitmapLines"};

int32_t RunJob(BitmapRecord* b, int op) {
    switch (op) {
        case kTurnCw: return Rotate90(b, 1, 0, 100);
        case kTurnCcw: return Rotate90(b, 0, 0, 100);
        case kHalf: return Rotate180(b, 0, 100);
        case kFlip: return FlipBitmap(b);
        case kMirror: return ReverseBitmap(b);
        case kFlipLines: return FlipBitmapLines(b);
        default: return ReverseBitmapLines(b);
    }
}

// The stored pixels after a whole job.
model::Image Done(const model::Image& im, uint32_t code, int op) {
    const bool swap = code >= 5;
    model::Image t = im;
    switch (op) {
        case kTurnCw:
        case kTurnCcw: {
            // A quarter turn as displayed: the stored result of the model is
            // found by undoing the display mapping of the turned picture.
            model::Image shown = model::TurnClockwise(model::Displayed(im, code));
            if (op == kTurnCcw) shown = model::TurnClockwise(model::TurnClockwise(shown));
            model::Image st;
            st.bits = im.bits;
            st.w = im.h;
            st.h = im.w;
            st.px.resize(im.px.size());
            // Find the stored image whose display under `code` is `shown`.
            for (int32_t y = 0; y < st.h; ++y)
                for (int32_t x = 0; x < st.w; ++x) st.at(x, y) = (uint64_t)(y * st.w + x);
            const model::Image where = model::Displayed(st, code);
            for (int32_t y = 0; y < where.h; ++y)
                for (int32_t x = 0; x < where.w; ++x) {
                    const uint64_t k = where.at(x, y);
                    st.px[k] = shown.at(x, y);
                }
            return st;
        }
        case kHalf:
            for (int32_t y = 0; y < im.h; ++y)
                for (int32_t x = 0; x < im.w; ++x) t.at(x, y) = im.at(im.w - 1 - x, im.h - 1 - y);
            return t;
        default: {
            const bool lines = op == kFlipLines || (op == kFlip && !swap) || (op == kMirror && swap);
            for (int32_t y = 0; y < im.h; ++y)
                for (int32_t x = 0; x < im.w; ++x) t.at(x, y) = lines ? im.at(x, im.h - 1 - y) : im.at(im.w - 1 - x, y);
            return t;
        }
    }
}

// Whether `got` is what a job stopped part way may leave: quarter turns
// leave the bitmap as it was; the others leave each line (mirrors) or each
// pair of lines i and h - 1 - i (flips, half turns) either as it was or done.
bool StoppedState(const model::Image& got, const model::Image& im, const model::Image& done, uint32_t code, int op) {
    if (op == kTurnCw || op == kTurnCcw) return got == im;
    if (got.w != im.w || got.h != im.h) return false;
    const bool swap = code >= 5;
    const bool perLine = op == kMirrorLines || (op == kFlip && swap) || (op == kMirror && !swap);
    for (int32_t y = 0; y < im.h; ++y) {
        const int32_t y2 = perLine ? y : im.h - 1 - y;
        bool asWas = true, asDone = true;
        for (int32_t x = 0; x < im.w; ++x) {
            asWas = asWas && got.at(x, y) == im.at(x, y) && got.at(x, y2) == im.at(x, y2);
            asDone = asDone && got.at(x, y) == done.at(x, y) && got.at(x, y2) == done.at(x, y2);
        }
        if (!asWas && !asDone) return false;
    }
    return true;
}

}  // namespace

// Every job of every kind, code and depth, stopped by the callback at a
// percentage along the way: the answer is the callback's 0 exactly when it
// answered 0, the record keeps its size and kind, the pixels are as the job
// leaves them, and nothing leaks. A job not stopped gives the model's pixels.
TEST(TurnsAndFlips, StoppedPartWayLeaveAWholeBitmap) {
    std::mt19937 rng(4417);
    for (int kind = 0; kind < 6; ++kind)
        for (int32_t bits : kDepths) {
            if (!kinds::Serves(kind, bits)) continue;
            for (int op = 0; op < kOps; ++op)
                for (int32_t stopAt : {0, 1, 40, 99, 100, 101}) {
                    const Shape s = kShapes[rng() % kShapeCount];
                    const uint32_t code = 1 + rng() % 8;
                    SCOPED_TRACE(testing::Message()
                                 << kinds::kNames[kind] << ", " << bits << " bits, " << s.w << "x" << s.h << ", code "
                                 << code << ", " << kOpNames[op] << ", stop at " << stopAt);
                    const model::Image im = model::Pattern(s.w, s.h, bits, (uint32_t)(op * 31 + stopAt));
                    const model::Image done = Done(im, code, op);
                    WarmUp();
                    const Live before;
                    {
                        Bitmap b;
                        ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                        const uint32_t kindFlags = b.r.flags & (BF_RUNLENGTH | BF_STRIPS | BF_DISK | BF_TILES);
                        int32_t r;
                        bool stopped;
                        {
                            SmallTiles tiles(kind, b.r);
                            progress::StopGuard guard(stopAt);
                            r = RunJob(&b.r, op);
                            stopped = std::any_of(progress::g_reports.begin(), progress::g_reports.end(),
                                                  [&](int32_t p) { return p >= stopAt; });
                        }
                        const model::Image got = model::Read(&b.r);
                        EXPECT_EQ(b.r.orientation, code);
                        if (stopped) {
                            EXPECT_EQ(r, 0);
                            EXPECT_TRUE(StoppedState(got, im, done, code, op));
                            EXPECT_EQ(b.r.width, s.w);
                            EXPECT_EQ(b.r.height, s.h);
                            EXPECT_EQ(b.r.flags & (BF_RUNLENGTH | BF_STRIPS | BF_DISK | BF_TILES), kindFlags);
                        } else {
                            EXPECT_EQ(r, 1);
                            EXPECT_TRUE(SameImage(got, done));
                        }
                    }
                    EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
                }
        }
}

// Combining stopped by the callback: the answer is the callback's 0, each
// stored destination line is either as it was or wholly combined, the lines
// combined are the first ones of the job's order, and the turned copy of a
// source of another orientation is freed. Not stopped, the whole rectangle
// is the source's.
TEST(CombineBitmap, StoppedPartWayKeepsWholeLinesAndFreesTheCopy) {
    std::mt19937 rng(912);
    for (int kind = 0; kind < 6; ++kind)
        for (int32_t bits : kDepths) {
            if (!kinds::Serves(kind, bits)) continue;
            for (int32_t stopAt : {0, 1, 30, 99, 101}) {
                const uint32_t dc = 1 + rng() % 8, sc = 1 + rng() % 8;
                const Shape s = kShapes[3 + rng() % (kShapeCount - 3)];
                SCOPED_TRACE(testing::Message() << kinds::kNames[kind] << ", " << bits << " bits, " << s.w << "x" << s.h
                                                << ", codes " << dc << " " << sc << ", stop at " << stopAt);
                const model::Image di = model::Pattern(s.w, s.h, bits, (uint32_t)stopAt + 1);
                const model::Image si = model::Pattern(s.h, s.w, bits, (uint32_t)stopAt + 2);
                const model::Image shownD = model::Displayed(di, dc), shownS = model::Displayed(si, sc);
                // Source copied (destination zeros OR source) over the whole
                // displayed destination, clipped to the source.
                model::Image want = shownD;
                for (int32_t y = 0; y < shownD.h && y < shownS.h; ++y)
                    for (int32_t x = 0; x < shownD.w && x < shownS.w; ++x) want.at(x, y) = shownS.at(x, y);
                const Live before;
                {
                    Bitmap d, src;
                    ASSERT_EQ(kinds::Make(&d.r, di, dc, kind, CO_BGR, -1, -1), 1);
                    ASSERT_EQ(kinds::Make(&src.r, si, sc, (kind + 1) % 4, CO_BGR, -1, -1), 1);
                    int32_t r;
                    bool stopped;
                    {
                        SmallTiles tiles(kind, d.r);
                        progress::StopGuard guard(stopAt);
                        r = CombineBitmap(&d.r, 0, 0, shownD.w, shownD.h, &src.r, 0, 0, 0x120);
                        stopped = std::any_of(progress::g_reports.begin(), progress::g_reports.end(),
                                              [&](int32_t p) { return p >= stopAt; });
                    }
                    const model::Image got = model::Read(&d.r);
                    EXPECT_TRUE(SameImage(model::Read(&src.r), si)) << "source";
                    if (!stopped) {
                        EXPECT_EQ(r, 1);
                        EXPECT_TRUE(SameImage(model::Displayed(got, dc), want));
                    } else {
                        EXPECT_EQ(r, 0);
                        // The stored destination the whole job leaves.
                        model::Image all = di;
                        {
                            Bitmap full, src2;
                            ASSERT_EQ(kinds::Make(&full.r, di, dc, kinds::kPlain, CO_BGR, -1, -1), 1);
                            ASSERT_EQ(kinds::Make(&src2.r, si, sc, kinds::kPlain, CO_BGR, -1, -1), 1);
                            ASSERT_EQ(CombineBitmap(&full.r, 0, 0, shownD.w, shownD.h, &src2.r, 0, 0, 0x120), 1);
                            all = model::Read(&full.r);
                            ASSERT_TRUE(SameImage(model::Displayed(all, dc), want));
                        }
                        for (int32_t y = 0; y < got.h; ++y) {
                            bool asWas = true, asDone = true;
                            for (int32_t x = 0; x < got.w; ++x) {
                                asWas = asWas && got.at(x, y) == di.at(x, y);
                                asDone = asDone && got.at(x, y) == all.at(x, y);
                            }
                            EXPECT_TRUE(asWas || asDone) << "line " << y;
                        }
                    }
                }
                EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
            }
        }
}

// Every job of every kind with the n-th allocation of each kind failing: a
// job that fails leaves quarter turns and orientation changes exactly as they
// were (a copy's source too), the others with whole lines, and leaks nothing;
// a job that succeeds gives the model's pixels.
TEST(TurnsAndFlips, FailedAllocationsLeaveAWholeBitmap) {
    std::mt19937 rng(3301);
    const int kChange = kOps, kChangeInto = kOps + 1;
    for (int kind = 0; kind < 6; ++kind)
        for (int32_t bits : kDepths) {
            if (!kinds::Serves(kind, bits)) continue;
            for (int op = 0; op <= kChangeInto; ++op)
                for (SeamKind seam : {SEAM_HEAP, SEAM_GLOBAL, SEAM_MAPPING, SEAM_FILE})
                    for (int32_t n = 1; n <= 4; ++n) {
                        const Shape s = kShapes[3 + rng() % (kShapeCount - 3)];
                        const uint32_t code = 1 + rng() % 8, to = 1 + rng() % 8;
                        SCOPED_TRACE(testing::Message() << kinds::kNames[kind] << ", " << bits << " bits, " << s.w
                                                        << "x" << s.h << ", code " << code << ", "
                                                        << (op == kChange       ? "change in place"
                                                            : op == kChangeInto ? "change into"
                                                                                : kOpNames[op])
                                                        << " to " << to << ", seam " << seam << " n " << n);
                        const model::Image im = model::Pattern(s.w, s.h, bits, (uint32_t)(op * 7 + n));
                        WarmUp();
                        const Live before;
                        {
                            Bitmap b, d;
                            ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                            int32_t r;
                            {
                                SmallTiles tiles(kind, b.r);
                                KernelSeamFailNth(seam, n);
                                r = op == kChange       ? ChangeBitmapOrientation(nullptr, &b.r, 164, to)
                                    : op == kChangeInto ? ChangeBitmapOrientation(&d.r, &b.r, 164, to)
                                                        : RunJob(&b.r, op);
                                KernelSeamReset();
                            }
                            const model::Image got = model::Read(&b.r);
                            if (op >= kChange) {
                                const bool into = op == kChangeInto;
                                if (r == 1) {
                                    BitmapRecord* out = into ? &d.r : &b.r;
                                    EXPECT_EQ(out->orientation, to);
                                    EXPECT_TRUE(
                                        SameImage(model::Displayed(model::Read(out), to), model::Displayed(im, code)));
                                }
                                if (r != 1 || into) {
                                    EXPECT_EQ(b.r.orientation, code);
                                    EXPECT_TRUE(SameImage(got, im)) << "result " << r;
                                }
                            } else if (r == 1) {
                                EXPECT_TRUE(SameImage(got, Done(im, code, op)));
                            } else {
                                EXPECT_TRUE(StoppedState(got, im, Done(im, code, op), code, op)) << "result " << r;
                                EXPECT_EQ(b.r.width, s.w);
                                EXPECT_EQ(b.r.height, s.h);
                            }
                        }
                        EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
                    }
        }
}

// The quarter turn of large compressed bitmaps, done in their own kind,
// stopped half way: the bitmap keeps its kind, size and pixels and nothing
// leaks; not stopped, a code that inverts the stored sense (5) turns the
// displayed image clockwise all the same.
TEST(Rotate90, LargeCompressedStoppedHalfWayAndUnderCode5) {
    struct Case {
        uint32_t type;
        int32_t w, h, bits;
    };
    // 1504 x 12000 and 7352 x 2460 bytes of lines: above 18,000,000.
    for (const Case c : {Case{BMT_COMPRESSED, 12032, 12000, 1}, Case{BMT_SUPER_COMPRESSED, 2450, 2460, 24}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.bits);
        auto pixel = [&](int32_t x, int32_t y) -> uint64_t {
            const bool on = ((x / 300 + y / 500) & 1) || y == 5 || x == 7;
            return c.bits == 1 ? (on ? 1 : 0) : on ? 0x0000FF : (uint64_t)((x * 7 + y) & 0xFFFFFF);
        };
        std::vector<uint8_t> line;
        auto make = [&](Bitmap& b) {
            ASSERT_EQ(CreateBitmap(&b.r, 164, c.type, c.w, c.h, c.bits, CO_BGR, nullptr, 5, nullptr, 0), 1);
            line.assign(b.r.bytesPerLine + 8, 0);
            for (int32_t y = 0; y < c.h; ++y) {
                memset(line.data(), 0, line.size());
                for (int32_t x = 0; x < c.w; ++x) model::Set(line.data(), (uint32_t)x, c.bits, pixel(x, y));
                ASSERT_EQ(PutBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
            }
        };
        WarmUp();
        const Live before;
        {
            Bitmap b;
            make(b);
            const uint32_t flags = b.r.flags;
            int32_t r;
            {
                progress::StopGuard guard(50);
                r = Rotate90(&b.r, 1, 0, 100);
            }
            EXPECT_EQ(r, 0);
            EXPECT_EQ(b.r.flags, flags);
            EXPECT_EQ(b.r.width, c.w);
            EXPECT_EQ(b.r.height, c.h);
            for (int32_t y = 0; y < c.h; y += 97) {
                ASSERT_EQ(GetBitmapRow(&b.r, line.data(), y, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
                for (int32_t x = 0; x < c.w; ++x) ASSERT_EQ(model::Get(line.data(), (uint32_t)x, c.bits), pixel(x, y));
            }
            // Under code 5 stored line s, column p shows at displayed row p,
            // column s; turned clockwise, displayed (row, column) comes from
            // displayed (H - 1 - column, row) of the source, H its displayed
            // height (the stored width). The result keeps code 5.
            ASSERT_EQ(Rotate90(&b.r, 1, 0, 100), 1);
            ASSERT_EQ(b.r.flags & (BF_RUNLENGTH | BF_STRIPS), flags & (BF_RUNLENGTH | BF_STRIPS));
            ASSERT_EQ(b.r.width, c.h);
            ASSERT_EQ(b.r.height, c.w);
            line.assign(b.r.bytesPerLine + 8, 0);
            for (int32_t s = 0; s < b.r.height; s += 89) {
                ASSERT_EQ(GetBitmapRow(&b.r, line.data(), s, b.r.bytesPerLine), (int32_t)b.r.bytesPerLine);
                for (int32_t p = 0; p < b.r.width; ++p) {
                    // Shown at (row p, column s); it came from displayed
                    // (row c.w - 1 - s, column p) of the source: stored line
                    // p, column c.w - 1 - s.
                    ASSERT_EQ(model::Get(line.data(), (uint32_t)p, c.bits), pixel(c.w - 1 - s, p)) << s << "," << p;
                }
            }
        }
        EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
    }
}

// Right-angle turns through RotateBitmapEx, stopped part way, are undone:
// the bitmap keeps its code and pixels and nothing leaks. Not stopped, the
// displayed picture is turned clockwise by the angle.
TEST(RotateBitmapEx, RightAnglesStoppedPartWayAreUndone) {
    std::mt19937 rng(77);
    for (int kind = 0; kind < 6; ++kind)
        for (int32_t bits : kDepths) {
            if (!kinds::Serves(kind, bits)) continue;
            for (int32_t angle : {9000, 18000, 27000, -9000})
                for (int32_t stopAt : {0, 1, 50, 99, 101}) {
                    const Shape s = kShapes[rng() % kShapeCount];
                    const uint32_t code = 1 + rng() % 8;
                    SCOPED_TRACE(testing::Message()
                                 << kinds::kNames[kind] << ", " << bits << " bits, " << s.w << "x" << s.h << ", code "
                                 << code << ", angle " << angle << ", stop at " << stopAt);
                    const model::Image im = model::Pattern(s.w, s.h, bits, (uint32_t)(angle / 100 + stopAt));
                    model::Image want = model::Displayed(im, code);
                    for (int32_t q = ((angle / 9000) % 4 + 4) % 4; q > 0; --q) want = model::TurnClockwise(want);
                    WarmUp();
                    const Live before;
                    {
                        Bitmap b;
                        ASSERT_EQ(kinds::Make(&b.r, im, code, kind, CO_BGR, -1, -1), 1);
                        int32_t r;
                        bool stopped;
                        {
                            SmallTiles tiles(kind, b.r);
                            progress::StopGuard guard(stopAt);
                            r = RotateBitmapEx(&b.r, angle, 1, 0, 0, 100, 0.0f, 0.0f);
                            stopped = std::any_of(progress::g_reports.begin(), progress::g_reports.end(),
                                                  [&](int32_t p) { return p >= stopAt; });
                        }
                        if (stopped) {
                            EXPECT_EQ(r, 0);
                            EXPECT_EQ(b.r.orientation, code);
                            EXPECT_TRUE(SameImage(model::Read(&b.r), im));
                        } else {
                            EXPECT_EQ(r, 1);
                            EXPECT_TRUE(SameImage(model::Displayed(model::Read(&b.r), b.r.orientation), want));
                        }
                    }
                    EXPECT_TRUE(Live() == before) << "live: " << Live() << "; before: " << before;
                }
        }
}

// The status callback frees the very bitmap being worked on, part way: the
// job answers an error and leaves the record freed; it reads nothing of the
// storage that went.
namespace {
BitmapRecord* g_freeing = nullptr;
int32_t g_freeReports = 0;
int32_t VORN_API FreeOnSecondReport(int32_t, void*) {
    if (++g_freeReports == 2 && g_freeing) FreeBitmap(g_freeing);
    return 1;
}
}  // namespace

TEST(TurnsAndFlips, ACallbackThatFreesTheBitmapEndsTheJobWithAnError) {
    const char* names[] = {"Rotate90",     "Rotate180",   "FlipBitmap",  "ReverseBitmap",
                           "ResizeBitmap", "ShearBitmap", "RotateBitmap"};
    for (int op = 0; op < 7; ++op)
        for (int32_t bits : {1, 8, 24}) {
            SCOPED_TRACE(testing::Message() << names[op] << ", " << bits << " bits");
            const model::Image im = model::Pattern(40, 3000, bits, uint32_t(op));
            Bitmap b;
            ASSERT_EQ(kinds::Make(&b.r, im, 1, 0, CO_BGR, -1, -1), 1);
            g_freeing = &b.r;
            g_freeReports = 0;
            int32_t r;
            {
                progress::StatusGuard guard(&FreeOnSecondReport);
                switch (op) {
                    case 0: r = Rotate90(&b.r, 1, 0, 100); break;
                    case 1: r = Rotate180(&b.r, 0, 100); break;
                    case 2: r = FlipBitmap(&b.r); break;
                    case 3: r = ReverseBitmap(&b.r); break;
                    case 4: r = ResizeBitmap(&b.r, 60, 2000, 0); break;
                    case 5: r = ShearBitmap(&b.r, 1000, 1, 0); break;
                    default: r = RotateBitmap(&b.r, 1000, 0, 0); break;
                }
            }
            g_freeing = nullptr;
            EXPECT_GE(g_freeReports, 2) << "the job reported too seldom";
            EXPECT_NE(r, 1);
            EXPECT_FALSE(b.r.flags & BF_ALLOCATED);
        }
}

// Combining whose status callback frees the source or the destination part
// way: the job ends with an error and touches no storage that went.
TEST(CombineBitmap, ACallbackThatFreesEitherBitmapEndsTheJobWithAnError) {
    for (bool freeSource : {true, false})
        for (int32_t bits : {8, 24}) {
            SCOPED_TRACE(testing::Message()
                         << (freeSource ? "source" : "destination") << " freed, " << bits << " bits");
            Bitmap d, s;
            ASSERT_EQ(kinds::Make(&d.r, model::Pattern(40, 3000, bits, 1), 1, 0, CO_BGR, -1, -1), 1);
            ASSERT_EQ(kinds::Make(&s.r, model::Pattern(40, 3000, bits, 2), 1, 0, CO_BGR, -1, -1), 1);
            g_freeing = freeSource ? &s.r : &d.r;
            g_freeReports = 0;
            int32_t r;
            {
                progress::StatusGuard guard(&FreeOnSecondReport);
                r = CombineBitmap(&d.r, 0, 0, 40, 3000, &s.r, 0, 0, 0x120);
            }
            g_freeing = nullptr;
            EXPECT_GE(g_freeReports, 2);
            EXPECT_NE(r, 1);
            EXPECT_FALSE((freeSource ? s.r : d.r).flags & BF_ALLOCATED);
        }
}

// The same for resampling, resizing into another record and gray
// conversion: a job that reported after the bitmap was freed answers an
// error and leaves it freed.
TEST(TurnsAndFlips, ResamplingAndGrayJobsWhoseBitmapIsFreedAnswerAnError) {
    const char* names[] = {"resample", "cubic", "resize into another record", "gray 8", "area average"};
    for (int op = 0; op < 5; ++op)
        for (int32_t bits : {1, 8, 24}) {
            SCOPED_TRACE(testing::Message() << names[op] << ", " << bits << " bits");
            Bitmap b, into;
            ASSERT_EQ(kinds::Make(&b.r, model::Pattern(40, 3000, bits, uint32_t(op)), 1, 0, CO_BGR, -1, -1), 1);
            g_freeing = &b.r;
            g_freeReports = 0;
            int32_t r;
            {
                progress::StatusGuard guard(&FreeOnSecondReport);
                switch (op) {
                    case 0: r = ResizeBitmap(&b.r, 61, 2003, RZ_RESAMPLE); break;
                    case 1: r = ResizeBitmap(&b.r, 61, 2003, RZ_CUBIC | RZ_RESAMPLE); break;
                    case 2:
                        ASSERT_EQ(InitBitmapHandle(&into.r, BITMAP_RECORD_SIZE, 61, 2003, bits), 1);
                        r = ResizeBitmapInto(&b.r, &into.r, 0);
                        break;
                    case 3: r = ConvertToGrayscale(&b.r, 8); break;
                    default: r = ResizeBitmap(&b.r, 20, 1500, RZ_BILEVEL_AREA); break;
                }
            }
            g_freeing = nullptr;
            if (g_freeReports >= 2) {
                EXPECT_NE(r, 1);
                EXPECT_FALSE(b.r.flags & BF_ALLOCATED);
            }
        }
}
