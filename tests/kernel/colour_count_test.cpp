// Colour counting: counts and first colours against numpy's unique rows for
// every depth, the early stops, regions, progress and refusals.
#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"
#include "tests/support/kernel_hooks.h"
#include "tests/support/pixel_model.h"
#include "tests/support/golden.h"
#include "tests/support/swapped_file.h"

namespace golden_depth {
struct CountCase {
    const char* what;
    uint32_t bits, order, width, height, seed, capacity;
    int32_t lowBit, highBit;
    uint32_t lut, paletteSeed, distinct, count;
    const char* colours;
};
#include "golden/colour_count.inc"
}  // namespace golden_depth

namespace {

using golden::Rng;
using golden_depth::CountCase;

const uint8_t kLevels[5] = {0, 63, 127, 191, 255};

// The generator's look-up table of 12-bit gray.
std::vector<RGBQUAD> Lut12() {
    std::vector<RGBQUAD> t(4096);
    for (uint32_t v = 0; v < t.size(); ++v) t[v] = RGBQUAD{uint8_t(v * 37), uint8_t(v >> 4), uint8_t(v * 11 + 3), 0};
    return t;
}

std::vector<RGBQUAD> CasePalette(uint32_t seed, uint32_t distinct) {
    Rng rng(seed);
    std::vector<RGBQUAD> base(distinct);
    for (auto& q : base) {
        q.rgbRed = rng.byte();
        q.rgbGreen = rng.byte();
        q.rgbBlue = rng.byte();
        q.rgbReserved = 0;
    }
    std::vector<RGBQUAD> pal(256);
    for (uint32_t i = 0; i < 256; ++i) pal[i] = base[i % distinct];
    return pal;
}

// The case's bitmap, its pixels drawn in line order as make_depth_golden.py does.
void BuildCase(const CountCase& c, TestBitmap& b) {
    const int32_t bits = int32_t(c.bits);
    std::vector<RGBQUAD> pal;
    if (bits <= 8) pal = CasePalette(c.paletteSeed, c.distinct);
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, int32_t(c.width), int32_t(c.height), bits,
                           bits <= 8 ? CO_RGB : CO_BGR, bits <= 8 ? pal.data() : nullptr, 4, nullptr, 0),
              1);
    b->colorOrder = c.order;
    if (c.lowBit >= 0) b->lowBit = c.lowBit;
    if (c.highBit >= 0) b->highBit = c.highBit;
    if (c.lut) {
        const std::vector<RGBQUAD> t = Lut12();
        b->lut = static_cast<RGBQUAD*>(GlobalAllocPtr(uint32_t(t.size() * sizeof(RGBQUAD)), 0));
        ASSERT_NE(b->lut, nullptr);
        memcpy(b->lut, t.data(), t.size() * sizeof(RGBQUAD));
        b->lutEntries = uint32_t(t.size());
        b->flags |= BF_LUT_ACTIVE;
    }
    Rng rng(c.seed);
    std::vector<uint8_t> line(b->bytesPerLine);
    for (uint32_t y = 0; y < c.height; ++y) {
        std::fill(line.begin(), line.end(), 0);
        for (uint32_t x = 0; x < c.width; ++x) {
            if (bits <= 8) {
                model::Set(line.data(), x, bits, rng.next() % (1u << bits));
            } else if (bits == 12) {
                model::Set(line.data(), x, 12, rng.next() & 0xFFF);
            } else if (bits == 16) {
                const uint32_t v = rng.next() & 0xFFFF;
                line[2 * x] = uint8_t(v);
                line[2 * x + 1] = uint8_t(v >> 8);
            } else {
                const uint32_t per = c.bits / 8;
                uint8_t* p = &line[x * per];
                for (uint32_t i = 0; i < per; ++i) p[i] = rng.byte();
                const uint32_t step = bits >= 48 ? 2 : 1, first = bits >= 48 ? 1 : 0;
                for (uint32_t ch = 0; ch < 3; ++ch) p[first + step * ch] = kLevels[p[first + step * ch] % 5];
            }
        }
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), int32_t(y), b->bytesPerLine), int32_t(b->bytesPerLine));
    }
}

std::string Hex(const RGBQUAD* colours, uint32_t n) {
    std::string s;
    char buf[8];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x%02x%02x", colours[i].rgbRed, colours[i].rgbGreen, colours[i].rgbBlue);
        s += buf;
    }
    return s;
}

RGBQUAD Rgb(uint8_t r, uint8_t g, uint8_t b) { return RGBQUAD{b, g, r, 0}; }

// A bitmap of `width` x `height` 24-bit pixels in colour order `order`.
void Fill24(TestBitmap& b, int32_t width, int32_t height, uint32_t order, const std::vector<RGBQUAD>& pixels) {
    ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, width, height, 24, order, nullptr, 4, nullptr, 0), 1);
    std::vector<uint8_t> line(b->bytesPerLine);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const RGBQUAD& q = pixels[size_t(y * width + x) % pixels.size()];
            uint8_t* p = &line[size_t(x) * 3];
            p[0] = order == CO_BGR ? q.rgbBlue : q.rgbRed;
            p[1] = q.rgbGreen;
            p[2] = order == CO_BGR ? q.rgbRed : q.rgbBlue;
        }
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
    }
}

struct Reports {
    std::vector<int32_t> seen;
    int32_t stopAt = -1;
    static int32_t VORN_API Record(int32_t percent, void* user) {
        auto* r = static_cast<Reports*>(user);
        r->seen.push_back(percent);
        return percent == r->stopAt ? 5 : 1;
    }
};

struct StatusGuard {
    StatusCallback old = nullptr;
    void* oldUser = nullptr;
    StatusGuard(StatusCallback cb, void* user) { SetStatusCallback(cb, user, &old, &oldUser); }
    ~StatusGuard() { SetStatusCallback(old, oldUser, nullptr, nullptr); }
};

}  // namespace

TEST(ColourCount, MatchesNumpyUniqueRows) {
    for (const CountCase& c : golden_depth::kCountCases) {
        SCOPED_TRACE(c.what);
        TestBitmap b;
        BuildCase(c, b);
        std::vector<RGBQUAD> colours(c.capacity + 1);
        uint32_t count = c.capacity;
        ASSERT_EQ(CountBitmapColors(b.get(), &count, c.capacity ? colours.data() : nullptr), 1);
        EXPECT_EQ(count, c.count);
        if (c.capacity) {
            EXPECT_EQ(Hex(colours.data(), count < c.capacity ? count : c.capacity), c.colours);
        }
    }
}

TEST(ColourCount, EdgeCases) {
    {
        // 256 palette entries, all black: one colour, and the count stops at
        // the first pixel.
        std::vector<RGBQUAD> black(256, Rgb(0, 0, 0));
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 8, 8, 8, 0, black.data(), 4, nullptr, 0), 1);
        Reports r;
        StatusGuard g(&Reports::Record, &r);
        uint32_t count = 0;
        EXPECT_EQ(CountBitmapColors(b.get(), &count, nullptr), 1);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(r.seen, (std::vector<int32_t>{0, 100}));
    }
    {
        // Three colours, room for two: count 3 with the first two, in order.
        TestBitmap b;
        Fill24(b, 3, 1, CO_RGB, {Rgb(10, 20, 30), Rgb(40, 50, 60), Rgb(70, 80, 90)});
        RGBQUAD out[2] = {};
        uint32_t count = 2;
        EXPECT_EQ(CountBitmapColors(b.get(), &count, out), 1);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(Hex(out, 2), "0a141e28323c");  // RGB bytes returned as B, G, R
    }
    {
        // 16-bit gray with a window that holds no bit (low 9 above high 3)
        // reads bit 3 alone, as the conversions do: two levels among the
        // samples 0, 8, 16, 24.
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 4, 1, 16, CO_GRAY, nullptr, 4, nullptr, 0), 1);
        const uint8_t line[8] = {0, 0, 8, 0, 16, 0, 24, 0};
        ASSERT_EQ(PutBitmapRow(b.get(), line, 0, 8), 8);
        b->lowBit = 9;
        b->highBit = 3;
        uint32_t count = 0;
        EXPECT_EQ(CountBitmapColors(b.get(), &count, nullptr), 1);
        EXPECT_EQ(count, 2u);
    }
}

// Colours taken from palette entries come back as B, G, R and a zero fourth
// byte, whatever the entries keep there.
TEST(ColourCount, PaletteColoursComeBackWithoutTheirFlags) {
    for (int32_t bits : {1, 4, 8}) {
        SCOPED_TRACE(testing::Message() << "bits " << bits);
        const uint32_t n = 1u << bits;
        std::vector<RGBQUAD> palette(256);
        for (uint32_t i = 0; i < 256; ++i)
            palette[i] = RGBQUAD{uint8_t(i * 3 + 1), uint8_t(i * 5 + 2), uint8_t(i * 7 + 3), uint8_t(0x80 | i)};
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, int32_t(n), 1, bits, 0, palette.data(), 4, nullptr, 0),
                  1);
        // Pixel x holds index n - 1 - x: the colours come back in that order.
        std::vector<uint8_t> line(b->bytesPerLine, 0);
        for (uint32_t x = 0; x < n; ++x) model::Set(line.data(), x, bits, n - 1 - x);
        ASSERT_EQ(PutBitmapRow(b.get(), line.data(), 0, b->bytesPerLine), int32_t(b->bytesPerLine));
        std::vector<RGBQUAD> out(n, RGBQUAD{0xEE, 0xEE, 0xEE, 0xEE});
        uint32_t count = n;
        ASSERT_EQ(CountBitmapColors(b.get(), &count, out.data()), 1);
        ASSERT_EQ(count, n);
        for (uint32_t k = 0; k < n; ++k) {
            const RGBQUAD& want = palette[n - 1 - k];
            EXPECT_EQ(out[k].rgbBlue, want.rgbBlue) << k;
            EXPECT_EQ(out[k].rgbGreen, want.rgbGreen) << k;
            EXPECT_EQ(out[k].rgbRed, want.rgbRed) << k;
            EXPECT_EQ(out[k].rgbReserved, 0) << k;
        }
    }
}

TEST(ColourCount, RegionLimitsThePixels) {
    struct Hooks {
        static int32_t VORN_API Bounds(BitmapRecord*, uint32_t, RECT* r) {
            *r = RECT{0, 1, 4, 2};
            return 1;
        }
        static int32_t VORN_API Words(BitmapRecord*, uint32_t* n) {
            *n = 2;
            return 1;
        }
        static int32_t VORN_API Spans(BitmapRecord*, int32_t, int32_t* s, uint32_t* n) {
            s[0] = 1, s[1] = 3, *n = 2;
            return 1;
        }
    };
    TestBitmap b;
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 12; ++i) px.push_back(Rgb(uint8_t(i), 0, 0));  // 4 x 3, all distinct
    Fill24(b, 4, 3, CO_BGR, px);
    void* saved[KERNEL_HOOK_COUNT];
    GetKernelHooks(saved);
    struct Restore {
        void** saved;
        ~Restore() { SetKernelHooks(saved); }
    } restore{saved};
    void* table[KERNEL_HOOK_COUNT] = {};
    table[3] = reinterpret_cast<void*>(&Hooks::Words);
    table[4] = reinterpret_cast<void*>(&Hooks::Spans);
    table[7] = reinterpret_cast<void*>(&Hooks::Bounds);
    ASSERT_EQ(SetKernelHooks(table), 1);
    RGBQUAD out[8];
    uint32_t count = 8;
    EXPECT_EQ(CountBitmapColors(b.get(), &count, out), 1);
    EXPECT_EQ(count, 2u);  // line 1, pixels 1 and 2
    EXPECT_EQ(Hex(out, 2), "050000060000");
}

// A region that announces more span words than memory can hold (their byte
// size wraps in 32 bits): the span list cannot be had, and the count answers -1.
TEST(ColourCount, RegionAnnouncingMoreSpanWordsThanMemoryHolds) {
    struct Hooks {
        static uint32_t& announced() {
            static uint32_t n = 0;
            return n;
        }
        static int32_t VORN_API Words(BitmapRecord*, uint32_t* n) {
            *n = announced();
            return 1;
        }
        static int32_t VORN_API Spans(BitmapRecord* b, int32_t, int32_t* s, uint32_t* n) {
            s[0] = 0, s[1] = b->width, *n = 2;
            return 1;
        }
    };
    TestBitmap b;
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 12; ++i) px.push_back(Rgb(uint8_t(i), 0, 0));
    Fill24(b, 4, 3, CO_BGR, px);
    KernelHookScope hooks({{3, HookSlot(&Hooks::Words)}, {4, HookSlot(&Hooks::Spans)}});
    ASSERT_TRUE(hooks.set);
    for (const uint32_t announced : {0x40000000u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(announced);
        Hooks::announced() = announced;
        uint32_t count = 8;
        RGBQUAD out[8];
        EXPECT_EQ(CountBitmapColors(b.get(), &count, out), VS_NO_MEMORY);
        EXPECT_EQ(count, 8u);
    }
}

TEST(ColourCount, StopsAndRefusals) {
    TestBitmap b;
    std::vector<RGBQUAD> px;
    for (int i = 0; i < 300; ++i) px.push_back(Rgb(uint8_t(i), uint8_t(i >> 8), 0));
    Fill24(b, 1, 300, CO_RGB, px);
    Reports r;
    r.stopAt = 40;
    uint32_t count = 1234;
    {
        StatusGuard g(&Reports::Record, &r);
        EXPECT_EQ(CountBitmapColors(b.get(), &count, nullptr), 5);
    }
    EXPECT_EQ(count, 1234u);  // not written when stopped
    ASSERT_GE(r.seen.size(), 2u);
    for (size_t i = 1; i < r.seen.size(); ++i) EXPECT_EQ(r.seen[i], r.seen[i - 1] + 1);  // once per percent
    r.seen.clear();
    r.stopAt = -1;
    {
        StatusGuard g(&Reports::Record, &r);
        EXPECT_EQ(CountBitmapColors(b.get(), &count, nullptr), 1);
    }
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(r.seen.size(), 101u);
    EXPECT_EQ(r.seen.back(), 100);

    EXPECT_EQ(CountBitmapColors(nullptr, &count, nullptr), -2);
    EXPECT_EQ(CountBitmapColors(b.get(), nullptr, nullptr), -13);
    TestBitmap empty;
    ASSERT_EQ(InitBitmapHandle(empty.get(), 164, 4, 4, 24), 1);
    EXPECT_EQ(CountBitmapColors(empty.get(), &count, nullptr), -2);
}

// Every heap and global allocation of a count failing in turn: the count
// answers -1 with the count word untouched, or counts right; nothing stays
// allocated. A 16-bit gray table shorter than the samples is read through a
// copy, which is one of the allocations.
TEST(ColourCount, FailingAllocationsLeaveNothingBehind) {
    SeamGuard guard;
    TestBitmap b24, b8, g16;
    Fill24(b24, 5, 3, CO_BGR, {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(1, 2, 3), Rgb(7, 8, 9)});
    std::vector<RGBQUAD> pal(256, Rgb(9, 9, 9));
    pal[1] = Rgb(1, 1, 1);
    ASSERT_EQ(CreateBitmap(b8.get(), 164, BMT_CONVENTIONAL, 4, 2, 8, 0, pal.data(), 4, nullptr, 0), 1);
    const uint8_t line8[4] = {0, 1, 2, 1};
    for (int32_t y = 0; y < 2; ++y) ASSERT_EQ(PutBitmapRow(b8.get(), line8, y, 4), 4);
    ASSERT_EQ(CreateBitmap(g16.get(), 164, BMT_CONVENTIONAL, 4, 1, 16, CO_GRAY, nullptr, 4, nullptr, 0), 1);
    const uint8_t line16[8] = {0, 0, 1, 0, 2, 0, 0, 1};  // samples 0, 1, 2, 256
    ASSERT_EQ(PutBitmapRow(g16.get(), line16, 0, 8), 8);
    g16->lut = static_cast<RGBQUAD*>(GlobalAllocPtr(3 * sizeof(RGBQUAD), 1));
    ASSERT_NE(g16->lut, nullptr);
    g16->lut[1] = Rgb(10, 20, 30);
    g16->lut[2] = Rgb(40, 50, 60);
    g16->lutEntries = 3;
    g16->flags |= BF_LUT_ACTIVE;
    // Samples past the table read its last entry: 256 shows as entry 2.
    struct Case {
        TestBitmap* b;
        uint32_t want;
    } cases[] = {{&b24, 3}, {&b8, 2}, {&g16, 3}};
    for (const Case& c : cases)
        for (SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL}) {
            int32_t failed = 0;
            for (int32_t n = 1; n <= 8; ++n) {
                SCOPED_TRACE(testing::Message() << "bits " << (*c.b)->bitsPerPixel << " kind " << kind << " n " << n);
                const LiveCounts before = LiveCounts::Now();
                RGBQUAD out[8];
                uint32_t count = 8;
                KernelSeamFailNth(kind, n);
                const int32_t rc = CountBitmapColors(c.b->get(), &count, out);
                KernelSeamReset();
                if (rc == -1) {
                    ++failed;
                    EXPECT_EQ(count, 8u);
                } else {
                    EXPECT_EQ(rc, 1);
                    EXPECT_EQ(count, c.want);
                }
                EXPECT_EQ(LiveCounts::Now(), before);
            }
            // The count's own blocks come from the heap: the first ones fail.
            if (kind == SEAM_HEAP) {
                EXPECT_GE(failed, 3) << "bits " << (*c.b)->bitsPerPixel;
            }
        }
}

// A region of two windows in mid-line (pixels 3, 4 and 8 to 10 of lines 2
// to 5) over packed and deep depths in several storage kinds: the count and
// the first colours are those of a model walking the same spans.
TEST(ColourCount, RegionWindowsInMidLineAtEveryDepth) {
    struct Windows {
        static int32_t VORN_API Words(BitmapRecord*, uint32_t* n) {
            *n = 4;
            return 1;
        }
        static int32_t VORN_API Spans(BitmapRecord*, int32_t line, int32_t* s, uint32_t* n) {
            if (line < 2 || line >= 6) {
                *n = 0;
            } else {
                s[0] = 3, s[1] = 5, s[2] = 8, s[3] = 11, *n = 4;
            }
            return 1;
        }
        static int32_t VORN_API Bounds(BitmapRecord*, uint32_t, RECT* r) {
            *r = RECT{3, 2, 11, 6};
            return 1;
        }
    };
    KernelHookScope hooks(
        {{3, HookSlot(&Windows::Words)}, {4, HookSlot(&Windows::Spans)}, {7, HookSlot(&Windows::Bounds)}});
    ASSERT_TRUE(hooks.set);
    struct Case {
        int32_t bits;
        uint32_t memoryType;
    };
    const Case cases[] = {{1, BMT_CONVENTIONAL}, {1, BMT_COMPRESSED},   {1, BMT_DISK},         {2, BMT_CONVENTIONAL},
                          {4, BMT_CONVENTIONAL}, {4, BMT_DISK},         {8, BMT_CONVENTIONAL}, {24, BMT_CONVENTIONAL},
                          {24, BMT_DISK},        {32, BMT_CONVENTIONAL}};
    for (const Case& c : cases)
        for (const uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, memory type " << c.memoryType << ", seed " << seed);
            const model::Image im = model::Pattern(13, 8, c.bits, seed);
            TestBitmap b;
            ASSERT_EQ(model::Make(b.get(), im, 1, c.memoryType), 1);
            if (c.bits > 8) b->colorOrder = CO_BGR;
            // The model: distinct values in the order of the spans.
            std::vector<uint64_t> seen;
            for (int32_t y = 2; y < 6; ++y)
                for (int32_t x : {3, 4, 8, 9, 10}) {
                    uint64_t v = im.at(x, y);
                    if (c.bits >= 24) v &= 0xFFFFFF;
                    if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
                }
            RGBQUAD out[64];
            uint32_t count = 64;
            ASSERT_EQ(CountBitmapColors(b.get(), &count, out), 1);
            ASSERT_EQ(count, seen.size());
            std::vector<RGBQUAD> pal(256);
            if (c.bits <= 8) GetBitmapPaletteEntries(b.get(), 0, 1u << c.bits, pal.data());
            for (size_t i = 0; i < seen.size(); ++i) {
                const RGBQUAD want = c.bits <= 8
                                         ? pal[seen[i]]
                                         : RGBQUAD{uint8_t(seen[i]), uint8_t(seen[i] >> 8), uint8_t(seen[i] >> 16), 0};
                EXPECT_EQ(want.rgbBlue, out[i].rgbBlue) << i;
                EXPECT_EQ(want.rgbGreen, out[i].rgbGreen) << i;
                EXPECT_EQ(want.rgbRed, out[i].rgbRed) << i;
            }
        }
}

namespace {

// At the second report, the bitmap being counted is made again eight times
// as wide (its lines no longer fit what the count read them into), or freed.
struct Remaking {
    BitmapRecord* b;
    bool free;
    int32_t reports = 0;
    static int32_t VORN_API Report(int32_t, void* user) {
        auto* r = static_cast<Remaking*>(user);
        if (++r->reports != 2) return 1;
        const int32_t width = r->b->width, height = r->b->height, bits = r->b->bitsPerPixel;
        FreeBitmap(r->b);
        if (!r->free) {
            EXPECT_EQ(
                CreateBitmap(r->b, 164, BMT_CONVENTIONAL, width * 8, height, bits, CO_RGB, nullptr, 4, nullptr, 0), 1);
        }
        return 1;
    }
};

}  // namespace

// A status callback that frees the bitmap being counted, or gives it other
// storage of another size, ends the count with -2: no line of the new shape
// is read into the count's line, and no freed storage is read.
TEST(ColourCount, ABitmapChangedByTheStatusCallbackEndsTheCount) {
    for (bool free : {false, true})
        for (int32_t bits : {8, 24}) {
            SCOPED_TRACE(testing::Message() << (free ? "freed, " : "remade, ") << bits << " bits");
            TestBitmap b;
            std::vector<RGBQUAD> gray(256);
            for (int i = 0; i < 256; ++i) gray[size_t(i)] = Rgb(uint8_t(i), uint8_t(i), uint8_t(i));
            ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_CONVENTIONAL, 300, 500, bits, CO_RGB,
                                   bits == 8 ? gray.data() : nullptr, 4, nullptr, 0),
                      1);
            std::vector<uint8_t> line(b->bytesPerLine);
            for (int32_t y = 0; y < 500; ++y) {
                for (size_t x = 0; x < line.size(); ++x) line[x] = uint8_t((x + size_t(y)) % 97);  // never every entry
                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), int32_t(b->bytesPerLine));
            }
            Remaking r{b.get(), free};
            uint32_t count = 0;
            int32_t rc;
            {
                StatusGuard g(&Remaking::Report, &r);
                rc = CountBitmapColors(b.get(), &count, nullptr);
            }
            EXPECT_GE(r.reports, 2);
            EXPECT_EQ(rc, -2);
        }
}

// Lines that cannot be read whole end the count: a bitmap in a temporary file
// whose file fails (-7) or holds fewer bytes than its lines (an empty file:
// a short read, -7 too). Nothing is counted from bytes that were not read,
// and the count word is not written.
TEST(ColourCount, LinesThatCannotBeReadEndTheCount) {
    for (const bool writeOnly : {true, false})
        for (const bool withArray : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (writeOnly ? "write-only file" : "empty file") << (withArray ? ", with an array" : ""));
            TestBitmap b;
            ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_DISK, 7, 4, 24, CO_BGR, nullptr, 4, nullptr, 0), 1);
            SwappedFile file(b.get(), writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
            ASSERT_TRUE(file.Ready());
            RGBQUAD out[4];
            uint32_t count = 4;
            EXPECT_EQ(CountBitmapColors(b.get(), &count, withArray ? out : nullptr), -7);
            EXPECT_EQ(count, 4u);
        }
}

// Span lists from a region hook that run out of order, overlap or leave the
// line: the count takes each pixel of the spans cut to the line once, and
// returns the colours in the order of the spans as listed, line by line.
// (The list the count passes holds the announced words only, so the case
// answering more words than announced is not a hook it can be given.)
TEST(ColourCount, HostileRegionSpanListsCountInListedOrder) {
    ListedSpansScope hooks;
    ASSERT_TRUE(hooks.set);
    for (const HostileSpanCase& c : kHostileSpanCases) {
        if (c.answered > c.announced) continue;
        for (const int32_t bits : {4, 8, 24})
            for (const uint32_t memoryType : {BMT_CONVENTIONAL, BMT_DISK}) {
                SCOPED_TRACE(testing::Message() << c.what << ", " << bits << " bits, memory type " << memoryType);
                const model::Image im = model::Pattern(13, 4, bits, 7);
                TestBitmap b;
                ASSERT_EQ(model::Make(b.get(), im, 1, memoryType), 1);
                std::vector<uint64_t> seen;
                for (int32_t y = 0; y < 4; ++y)
                    for (uint32_t i = 0; i + 1 < c.announced; i += 2)
                        for (int32_t x = std::max(c.list[i], 0); x < std::min(c.list[i + 1], 13); ++x)
                            if (std::find(seen.begin(), seen.end(), im.at(x, y)) == seen.end())
                                seen.push_back(im.at(x, y));
                ListedSpans::Use(b.get(), c.announced, c.answered, c.list);
                RGBQUAD out[64];
                uint32_t count = 64;
                ASSERT_EQ(CountBitmapColors(b.get(), &count, out), 1);
                ListedSpans::target = nullptr;
                ASSERT_EQ(count, seen.size());
                std::vector<RGBQUAD> pal(256);
                if (bits <= 8) GetBitmapPaletteEntries(b.get(), 0, 1u << bits, pal.data());
                for (size_t i = 0; i < seen.size(); ++i) {
                    const uint64_t v = seen[i];
                    const RGBQUAD want = bits <= 8 ? pal[v] : RGBQUAD{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0};
                    EXPECT_EQ(want.rgbBlue, out[i].rgbBlue) << i;
                    EXPECT_EQ(want.rgbGreen, out[i].rgbGreen) << i;
                    EXPECT_EQ(want.rgbRed, out[i].rgbRed) << i;
                }
            }
    }
}
