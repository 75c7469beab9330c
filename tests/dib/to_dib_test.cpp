// Bitmaps back to DIBs: the header, every depth and colour order through
// both operations, every orientation, the hand-over of an adopted block, and
// refusals. Each DIB is read again through the kernel's DIB decoders, and is
// written as a BMP file (with the pixels it must show) for Pillow to read
// (check_with_pillow.py, run by CTest after this program).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <algorithm>
#include <iterator>
#include <vector>

#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "dib_builder.h"
#include "tests/support/bitmap.h"
#include "tests/support/fenced_table.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

namespace {

using model::Image;

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

uint8_t Widen5(uint32_t c) { return uint8_t((c << 3) | (c >> 2)); }

// What a stored pixel shows, by depth and colour order.
Rgb ColourOf(const BitmapRecord* b, const std::vector<RGBQUAD>& pal, uint64_t v) {
    const int32_t bits = b->bitsPerPixel;
    const uint32_t order = b->colorOrder;
    if (bits <= 8) {
        const RGBQUAD& q = pal[size_t(v)];
        return {q.rgbRed, q.rgbGreen, q.rgbBlue};
    }
    if (order == CO_GRAY) {
        const uint8_t g = uint8_t(v >> (bits - 8));
        return {g, g, g};
    }
    if (bits == 16) {
        const uint8_t lo = Widen5(v & 31), mid = Widen5((v >> 5) & 31), hi = Widen5((v >> 10) & 31);
        return order == CO_BGR ? Rgb{hi, mid, lo} : Rgb{lo, mid, hi};
    }
    const int32_t step = bits >= 48 ? 16 : 8, off = bits >= 48 ? 8 : 0;
    const uint8_t c0 = uint8_t(v >> off), c1 = uint8_t(v >> (off + step)), c2 = uint8_t(v >> (off + 2 * step));
    return order == CO_BGR ? Rgb{c2, c1, c0} : Rgb{c0, c1, c2};
}

// The displayed image of a bitmap as colours, row by row from the top.
std::vector<Rgb> Shown(BitmapRecord* b, int32_t* w = nullptr, int32_t* h = nullptr) {
    std::vector<RGBQUAD> pal(256);
    if (b->bitsPerPixel <= 8) GetBitmapPaletteEntries(b, 0, 256, pal.data());
    const Image d = model::Displayed(model::Read(b), b->orientation);
    std::vector<Rgb> out;
    for (uint64_t v : d.px) out.push_back(ColourOf(b, pal, v));
    if (w) *w = d.w;
    if (h) *h = d.h;
    return out;
}

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Packed DIB bytes as a BMP file for Pillow (`offset`: where the rows begin
// in the DIB), beside the colours it must show.
void WriteBytesForPillow(const std::string& name, const uint8_t* p, uint32_t size, uint32_t offset,
                         const std::vector<Rgb>& shown, int32_t w, int32_t h) {
    static bool fresh = true;
    char exe[MAX_PATH];
    std::string dir(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
    dir = dir.substr(0, dir.find_last_of("\\/") + 1) + "dib_out\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    FILE* list = fopen((dir + "manifest.txt").c_str(), fresh ? "w" : "a");
    fresh = false;
    ASSERT_NE(list, nullptr);
    fprintf(list, "%s %d %d\n", name.c_str(), w, h);
    fclose(list);
    uint8_t head[14] = {'B', 'M'};
    const uint32_t total = size + 14, fileOffset = offset + 14;
    memcpy(head + 2, &total, 4);
    memcpy(head + 10, &fileOffset, 4);
    FILE* f = fopen((dir + name + ".bmp").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(head, 1, 14, f);
    fwrite(p, 1, size, f);
    fclose(f);
    FILE* r = fopen((dir + name + ".rgb").c_str(), "wb");
    ASSERT_NE(r, nullptr);
    fwrite(shown.data(), 3, shown.size(), r);
    fclose(r);
}

// A DIB block made by the operations under test, for Pillow.
void WriteForPillow(const std::string& name, HGLOBAL dib, const std::vector<Rgb>& shown, int32_t w, int32_t h) {
    const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
    const uint32_t bits = p[14] | p[15] << 8, colours = U32(p + 32);
    WriteBytesForPillow(name, p, uint32_t(GlobalSize(dib)), U32(p) + 4 * (bits <= 8 ? colours : 0), shown, w, h);
    GlobalUnlock(dib);
}

// A palette whose entries all differ.
std::vector<RGBQUAD> DistinctPalette(int32_t bits) {
    std::vector<RGBQUAD> p(size_t(1) << bits);
    for (size_t i = 0; i < p.size(); ++i) p[i] = RGBQUAD{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3 + 1), 0};
    return p;
}

// A bitmap of the pattern at the depth and order, in the orientation.
void MakeSource(BitmapRecord* b, int32_t w, int32_t h, int32_t bits, uint32_t order, uint32_t code = 4) {
    ASSERT_EQ(model::Make(b, model::Pattern(w, h, bits, uint32_t(bits * 13 + order)), code), 1);
    b->colorOrder = order;
    b->xResolution = 300;
    b->yResolution = 72;
    if (bits <= 8) {
        const std::vector<RGBQUAD> p = DistinctPalette(bits);
        ASSERT_EQ(SetBitmapPalette(b, p.data(), uint32_t(p.size())), 1);
    }
}

struct DepthCase {
    const char* name;
    int32_t bits;
    uint32_t order, dibBits;
};
const DepthCase kDepths[] = {
    {"1-bit", 1, CO_RGB, 1},        {"2-bit", 2, CO_RGB, 4},          {"3-bit", 3, CO_RGB, 4},
    {"4-bit", 4, CO_RGB, 4},        {"5-bit", 5, CO_RGB, 8},          {"7-bit", 7, CO_RGB, 8},
    {"8-bit", 8, CO_RGB, 8},        {"12-bit-gray", 12, CO_GRAY, 24}, {"16-bit-gray", 16, CO_GRAY, 24},
    {"16-bit-bgr", 16, CO_BGR, 16}, {"16-bit-rgb", 16, CO_RGB, 16},   {"24-bit-bgr", 24, CO_BGR, 24},
    {"24-bit-rgb", 24, CO_RGB, 24}, {"32-bit-bgr", 32, CO_BGR, 32},   {"32-bit-rgb", 32, CO_RGB, 32},
    {"48-bit-rgb", 48, CO_RGB, 24}, {"48-bit-bgr", 48, CO_BGR, 24},   {"64-bit-rgb", 64, CO_RGB, 32},
    {"64-bit-bgr", 64, CO_BGR, 32},
};

// Reads a DIB back through the kernel's decoders (the handle is kept).
void Reload(HGLOBAL dib, TestBitmap& out) { ASSERT_EQ(BitmapFromDIBKeep(&out.r, 164, dib), 1); }

}  // namespace

TEST(DibBack, EveryDepthComesBackThroughTheDecoders) {
    for (const DepthCase& c : kDepths) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (move ? ", moved" : ", copied"));
            TestBitmap src;
            MakeSource(&src.r, 13, 5, c.bits, c.order);
            const Image stored = model::Read(&src.r);
            int32_t w, h;
            const std::vector<Rgb> want = Shown(&src.r, &w, &h);
            const BitmapRecord before = src.r;
            HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
            ASSERT_NE(dib, nullptr);
            if (move) {
                EXPECT_FALSE(src.r.flags & BF_ALLOCATED);  // freed
            } else {
                EXPECT_EQ(memcmp(&src.r, &before, sizeof before), 0);
            }
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
            EXPECT_EQ(U32(p), 40u);
            EXPECT_EQ(int32_t(U32(p + 4)), 13);
            EXPECT_EQ(int32_t(U32(p + 8)), 5);
            EXPECT_EQ(p[14] | p[15] << 8, int(c.dibBits));
            EXPECT_EQ(U32(p + 16), 0u);
            EXPECT_EQ(U32(p + 20), DibRowBytes(13, c.dibBits) * 5);
            EXPECT_EQ(U32(p + 24), (300u * 10000 + 127) / 254);
            EXPECT_EQ(U32(p + 28), (72u * 10000 + 127) / 254);
            if (c.dibBits <= 8) {
                EXPECT_LE(U32(p + 32), 1u << c.dibBits);
            } else {
                EXPECT_EQ(U32(p + 32), 0u);
            }
            GlobalUnlock(dib);
            TestBitmap back;
            Reload(dib, back);
            EXPECT_EQ(back.r.bitsPerPixel, int32_t(c.dibBits));
            int32_t bw, bh;
            EXPECT_EQ(Shown(&back.r, &bw, &bh), want);
            // Moving widens the indices with the bitmap's own palette.
            if (move && c.bits < 8) {
                const Image got = model::Read(&back.r);
                EXPECT_EQ(got.px, stored.px);
                EXPECT_EQ(back.r.colors, 1u << c.bits);
            }
            WriteForPillow(std::string(c.name) + (move ? "-moved" : "-copied"), dib, want, w, h);
            FreeBitmap(&back.r);
            GlobalFree(dib);
        }
    }
}

// The bits after the last pixel of each DIB row are clear, whichever way the
// rows were converted (narrowing 48 to 24 bits in place leaves source bytes
// behind the converted pixels, widening 2 to 4 bits a stale last nibble).
TEST(DibBack, RowPaddingIsClear) {
    std::vector<DepthCase> depths(std::begin(kDepths), std::end(kDepths));
    depths.push_back({"24-bit-order5", 24, CO_ORDER5, 24});
    depths.push_back({"48-bit-order5", 48, CO_ORDER5, 24});
    for (const DepthCase& c : depths)
        for (const bool move : {false, true})
            for (const int32_t w : {1, 3, 13}) {
                SCOPED_TRACE(testing::Message() << c.name << (move ? ", moved" : ", copied") << ", width " << w);
                TestBitmap src;
                MakeSource(&src.r, w, 3, c.bits, c.order);
                HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
                ASSERT_NE(dib, nullptr);
                const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
                const uint32_t colours = c.dibBits <= 8 ? U32(p + 32) : 0;
                const uint8_t* rows = p + U32(p) + 4 * colours;
                const uint32_t rowBytes = DibRowBytes(w, c.dibBits), used = uint32_t(w) * c.dibBits;
                int32_t set = 0;
                for (uint32_t y = 0; y < 3; ++y)
                    for (uint32_t bit = used; bit < rowBytes * 8; ++bit)
                        set += (rows[y * rowBytes + bit / 8] >> (7 - bit % 8)) & 1;
                EXPECT_EQ(set, 0);
                GlobalUnlock(dib);
                GlobalFree(dib);
            }
}

// A palette bitmap whose colour count is 0 (its palette set with no entries,
// or copied from a bitmap without one) still gives a DIB that holds the table
// its header announces: a colours-used field of 0 stands for 2^bits entries.
TEST(DibBack, ATableOfNoColoursIsWrittenWhole) {
    for (const int32_t bits : {1, 2, 4, 5, 8})
        for (const bool move : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << " bits" << (move ? ", moved" : ", copied"));
            TestBitmap src;
            MakeSource(&src.r, 7, 3, bits, CO_RGB);
            const RGBQUAD none{};
            ASSERT_EQ(SetBitmapPalette(&src.r, &none, 0), 1);
            ASSERT_EQ(src.r.colors, 0u);
            const Image stored = model::Read(&src.r);
            HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
            ASSERT_NE(dib, nullptr);
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
            const uint32_t dibBits = p[14] | p[15] << 8, used = U32(p + 32);
            const uint32_t entries = used ? used : 1u << dibBits;
            EXPECT_LE(entries, 1u << dibBits);
            EXPECT_EQ(GlobalSize(dib), 40 + 4 * entries + DibRowBytes(7, dibBits) * 3);
            GlobalUnlock(dib);
            TestBitmap back;
            ASSERT_EQ(BitmapFromDIBKeep(&back.r, 164, dib), 1);
            if (move || dibBits == uint32_t(bits)) {
                EXPECT_EQ(model::Read(&back.r).px, stored.px);  // the indices as they were
            }
            FreeBitmap(&back.r);
            GlobalFree(dib);
        }
}

// A 16-bit gray bitmap whose look-up table has 16 entries: samples past its
// end show its last entry on both roads, and nothing reads past it (a read
// past it faults).
TEST(DibBack, ShortLookupTablesEndAtTheirLastEntry) {
    const std::vector<uint32_t> samples = {0, 9, 15, 16, 0x4000, 0xFFFF};
    const int32_t n = int32_t(samples.size());
    FencedTable fence(16);
    for (uint32_t v = 0; v < 16; ++v)
        fence.table[v] = RGBQUAD{uint8_t(v * 16), uint8_t(v * v), uint8_t(250 - v * 11), 0};
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "moved" : "copied");
        TestBitmap src;
        MakeGray16Line(&src.r, samples, fence);
        HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
        ASSERT_NE(dib, nullptr);
        TestBitmap back;
        Reload(dib, back);
        const std::vector<Rgb> got = Shown(&back.r);
        ASSERT_EQ(got.size(), samples.size());
        for (int32_t x = 0; x < n; ++x) {
            const RGBQUAD& e = fence.table[samples[x] < 16 ? samples[x] : 15];
            EXPECT_TRUE(got[x] == (Rgb{e.rgbRed, e.rgbGreen, e.rgbBlue})) << "sample " << samples[x];
        }
    }
}

// Pels per metre from dots per inch, truncating, on both roads; a resolution
// whose pels per metre pass the signed 32-bit field stays at its largest
// value instead of wrapping round to a negative one.
TEST(DibBack, ResolutionInPelsPerMetre) {
    struct Case {
        int32_t dpi;
        int64_t ppm;
    };
    const Case cases[] = {
        {300, 11811}, {72, 2835}, {1, 39}, {54500000, 2145669291}, {54600000, 2147483647}, {2147483647, 2147483647}};
    for (const Case& c : cases)
        for (const bool move : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.dpi << " dpi" << (move ? ", moved" : ", copied"));
            EXPECT_EQ(c.ppm, std::min<int64_t>((int64_t(c.dpi) * 10000 + 127) / 254, INT32_MAX));
            TestBitmap src;
            MakeSource(&src.r, 3, 2, 24, CO_BGR);
            src.r.xResolution = c.dpi;
            src.r.yResolution = 96;
            HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
            ASSERT_NE(dib, nullptr);
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
            EXPECT_EQ(int32_t(U32(p + 24)), c.ppm);
            EXPECT_EQ(int32_t(U32(p + 28)), 3780);
            GlobalUnlock(dib);
            GlobalFree(dib);
        }
}

TEST(DibBack, EveryOrientationShowsTheSameImage) {
    for (uint32_t code = 1; code <= 8; ++code) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(testing::Message() << "orientation " << code << (move ? ", moved" : ", copied"));
            TestBitmap src;
            MakeSource(&src.r, 10, 5, 24, CO_BGR, code);
            int32_t w, h;
            const std::vector<Rgb> want = Shown(&src.r, &w, &h);
            HGLOBAL dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
            ASSERT_NE(dib, nullptr);
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
            EXPECT_EQ(int32_t(U32(p + 4)), code >= 5 ? 5 : 10);
            EXPECT_EQ(int32_t(U32(p + 8)), code >= 5 ? 10 : 5);
            GlobalUnlock(dib);
            TestBitmap back;
            Reload(dib, back);
            EXPECT_EQ(Shown(&back.r), want);
            if (!move) {
                EXPECT_EQ(src.r.orientation, code);  // the copy leaves the bitmap alone
            }
            WriteForPillow("orientation-" + std::to_string(code) + (move ? "-moved" : "-copied"), dib, want, w, h);
            FreeBitmap(&back.r);
            GlobalFree(dib);
        }
    }
}

TEST(DibBack, HeaderKinds) {
    struct Case {
        uint32_t kind, size;
    };
    for (const Case c : {Case{DHK_INFO, 40}, Case{DHK_V4, 108}, Case{DHK_V5, 124}, Case{7, 40}}) {
        SCOPED_TRACE(c.kind);
        TestBitmap src;
        MakeSource(&src.r, 6, 3, 8, CO_RGB);
        const std::vector<Rgb> want = Shown(&src.r);
        HGLOBAL dib = DIBFromBitmap(&src.r, c.kind);
        ASSERT_NE(dib, nullptr);
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
        EXPECT_EQ(U32(p), c.size);
        EXPECT_EQ(U32(p + 32), 256u);
        EXPECT_EQ(GlobalSize(dib), c.size + 4 * 256 + DibRowBytes(6, 8) * 3);
        if (c.size == 124) {
            EXPECT_EQ(memcmp(p + 56, "BGRs", 4), 0);
        }
        if (c.size == 108) {
            EXPECT_EQ(U32(p + 56), 0u);
        }
        for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(p[c.size + 4 * i + 3], 0) << i;
        GlobalUnlock(dib);
        TestBitmap back;
        Reload(dib, back);
        EXPECT_EQ(Shown(&back.r), want);
        WriteForPillow("header-" + std::to_string(c.size), dib, want, 6, 3);
        FreeBitmap(&back.r);
        GlobalFree(dib);
    }
}

// An adopted DIB goes back as the same block, resized for the new header:
// its rows move before the block shrinks.
TEST(DibBack, AnAdoptedBlockIsHandedBackItself) {
    for (const uint32_t from : {124u, 40u}) {
        for (const uint32_t kind : {DHK_INFO, DHK_V5}) {
            SCOPED_TRACE(testing::Message() << from << "-byte header to kind " << kind);
            const int32_t global = KernelSeamLive(SEAM_GLOBAL);
            DibSpec s;
            s.headerSize = from;
            s.width = 61;
            s.height = 37;
            s.pixels = PatternRows(61, 37, 24);
            HGLOBAL dib = MakeDib(s);
            TestBitmap b;
            ASSERT_EQ(BitmapFromDIB(&b.r, 164, dib), 1);
            ASSERT_EQ(b.r.storageHandle, uint32_t(uintptr_t(dib)));
            HGLOBAL out = MoveBitmapToDIB(&b.r, kind);
            ASSERT_EQ(out, dib);
            EXPECT_FALSE(b.r.flags & BF_ALLOCATED);
            EXPECT_EQ(b.r.storageHandle, 0u);
            const uint32_t header = kind == DHK_V5 ? 124 : 40;
            EXPECT_EQ(GlobalSize(out), header + s.pixels.size());
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(out));
            EXPECT_EQ(U32(p), header);
            EXPECT_EQ(memcmp(p + header, s.pixels.data(), s.pixels.size()), 0);
            GlobalUnlock(out);
            GlobalFree(out);
            EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);  // nothing of the record is left
        }
    }
}

// A DIB the caller kept stays the caller's: the move writes a new block.
TEST(DibBack, ABlockTheCallerKeptIsNeverHandedOut) {
    DibSpec s;
    s.width = 9;
    s.height = 4;
    s.pixels = PatternRows(9, 4, 24);
    HGLOBAL kept = MakeDib(s);
    const std::vector<uint8_t> bytes = DibBytes(s);
    TestBitmap b;
    ASSERT_EQ(BitmapFromDIBKeep(&b.r, 164, kept), 1);
    HGLOBAL out = MoveBitmapToDIB(&b.r, DHK_V5);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, kept);
    EXPECT_FALSE(b.r.flags & BF_ALLOCATED);
    ASSERT_EQ(GlobalSize(kept), bytes.size());
    EXPECT_EQ(memcmp(GlobalLock(kept), bytes.data(), bytes.size()), 0);
    GlobalUnlock(kept);
    const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(out));
    EXPECT_EQ(U32(p), 124u);
    EXPECT_EQ(memcmp(p + 124, s.pixels.data(), s.pixels.size()), 0);
    GlobalUnlock(out);
    GlobalFree(out);
    GlobalFree(kept);
}

TEST(DibBack, Refusals) {
    EXPECT_EQ(DIBFromBitmap(nullptr, 0), nullptr);
    EXPECT_EQ(MoveBitmapToDIB(nullptr, 0), nullptr);
    TestBitmap b;
    MakeSource(&b.r, 4, 4, 16, CO_GRAY);
    b.r.structSize = 100;
    EXPECT_EQ(DIBFromBitmap(&b.r, 0), nullptr);
    EXPECT_EQ(MoveBitmapToDIB(&b.r, 0), nullptr);
    b.r.structSize = 164;
    b.r.flags |= BF_SIGNED;
    EXPECT_EQ(MoveBitmapToDIB(&b.r, 0), nullptr);
    b.r.flags &= ~uint32_t(BF_SIGNED);
    EXPECT_TRUE(b.r.flags & BF_ALLOCATED);
    TestBitmap empty;
    ASSERT_EQ(InitBitmapHandle(&empty.r, 164, 4, 4, 24), 1);
    EXPECT_EQ(DIBFromBitmap(&empty.r, 0), nullptr);
    EXPECT_EQ(MoveBitmapToDIB(&empty.r, 0), nullptr);
    // A locked DIB is not moved.
    DibSpec s;
    s.pixels = PatternRows(4, 2, 24);
    TestBitmap adopted;
    ASSERT_EQ(BitmapFromDIB(&adopted.r, 164, MakeDib(s)), 1);
    LockBitmapMemory(&adopted.r);
    EXPECT_EQ(MoveBitmapToDIB(&adopted.r, 0), nullptr);
    UnlockBitmapMemory(&adopted.r);
    EXPECT_TRUE(adopted.r.flags & BF_ALLOCATED);
}

// Rows that cannot be read whole give no DIB: a bitmap in a temporary file
// whose file fails or is shorter than its lines (an empty file). The copy
// leaves the bitmap as it was; the move does not free it, so nothing of the
// page is lost. Rows as stored on both roads, and rows the move converts.
TEST(DibBack, RowsThatCannotBeReadGiveNoDib) {
    for (const DepthCase& c : {kDepths[11], kDepths[6], kDepths[12], kDepths[15]})
        for (const bool writeOnly : {true, false})
            for (const bool move : {false, true}) {
                if (!move && c.bits != int32_t(c.dibBits)) continue;  // the copy converts through the depth change
                if (!move && c.bits > 8 && c.order != CO_BGR) continue;
                SCOPED_TRACE(testing::Message() << c.name << (writeOnly ? ", write-only file" : ", empty file")
                                                << (move ? ", moved" : ", copied"));
                TestBitmap src;
                ASSERT_EQ(CreateBitmap(&src.r, 164, BMT_DISK, 9, 4, c.bits, c.order, nullptr, 4, nullptr, 0), 1);
                if (c.bits <= 8) {
                    const std::vector<RGBQUAD> p = DistinctPalette(c.bits);
                    ASSERT_EQ(SetBitmapPalette(&src.r, p.data(), uint32_t(p.size())), 1);
                }
                const int32_t globals = KernelSeamLive(SEAM_GLOBAL);
                HGLOBAL dib = nullptr;
                {
                    SwappedFile file(&src.r, writeOnly ? VORN_OPEN_WRITE | VORN_OPEN_CREATE : VORN_OPEN_READ);
                    ASSERT_TRUE(file.Ready());
                    dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
                }
                EXPECT_EQ(dib, nullptr);
                if (dib) GlobalFree(dib);
                EXPECT_TRUE(src.r.flags & BF_ALLOCATED) << "the page is still there";
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), globals);
            }
}

// Every heap and global allocation failing in turn: no DIB, nothing left
// allocated, and a copied bitmap as it was.
TEST(DibBack, EachFailedAllocationLeavesNoLeak) {
    {
        // The thread's kernel records are made on first use: not counted below.
        TestBitmap warm;
        MakeSource(&warm.r, 2, 2, 12, CO_GRAY, 6);
        GlobalFree(DIBFromBitmap(&warm.r, DHK_INFO));
    }
    for (const bool move : {false, true})
        for (const SeamKind kind : {SEAM_HEAP, SEAM_GLOBAL}) {
            bool made = false;
            int32_t failures = 0;
            for (int32_t n = 1; n <= 40 && !made; ++n) {
                SCOPED_TRACE(testing::Message()
                             << (move ? "moved" : "copied") << ", allocation " << n << " of kind " << kind);
                const int32_t heap = KernelSeamLive(SEAM_HEAP), global = KernelSeamLive(SEAM_GLOBAL);
                HGLOBAL dib = nullptr;
                {
                    TestBitmap src;
                    MakeSource(&src.r, 11, 6, 12, CO_GRAY, 6);
                    const BitmapRecord before = src.r;
                    KernelSeamFailNth(kind, n);
                    dib = move ? MoveBitmapToDIB(&src.r, DHK_INFO) : DIBFromBitmap(&src.r, DHK_INFO);
                    KernelSeamReset();
                    made = dib != nullptr;
                    if (!made) ++failures;
                    if (!made && !move) {
                        EXPECT_EQ(memcmp(&src.r, &before, sizeof before), 0);
                    }
                }
                if (dib) GlobalFree(dib);
                EXPECT_EQ(KernelSeamLive(SEAM_HEAP), heap);
                EXPECT_EQ(KernelSeamLive(SEAM_GLOBAL), global);
            }
            EXPECT_TRUE(made);
            if (kind == SEAM_HEAP) {
                EXPECT_GE(failures, 2);
            }
        }
}

namespace {

// Rows of a DIB of `bits` whose pixel (x, y) in storage order is value(x, y):
// indices for palette depths, the stored word (little-endian) above.
template <typename F>
std::vector<uint8_t> RowsOf(int32_t w, int32_t h, uint32_t bits, F value) {
    const uint32_t row = DibRowBytes(w, bits);
    std::vector<uint8_t> p(size_t(row) * uint32_t(h), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = value(x, y);
            uint8_t* r = &p[size_t(y) * row];
            if (bits < 8) {
                const uint32_t bit = uint32_t(x) * bits, shift = 8 - bits - bit % 8;
                r[bit / 8] |= uint8_t((v & ((1u << bits) - 1)) << shift);
            } else {
                for (uint32_t k = 0; k < bits / 8; ++k) r[uint32_t(x) * (bits / 8) + k] = uint8_t(v >> (8 * k));
            }
        }
    return p;
}

struct InCase {
    const char* name;
    DibSpec spec;
};

std::vector<InCase> IncomingCases() {
    std::vector<InCase> cases;
    auto add = [&](const char* name, DibSpec s) { cases.push_back({name, s}); };
    auto hash = [](int32_t x, int32_t y) { return uint32_t(x * 2654435761u ^ (y + 7) * 40503u) >> 3; };
    for (const uint32_t header : {12u, 40u, 108u, 124u})
        for (const uint16_t bits : {1, 4, 8}) {
            DibSpec s;
            s.headerSize = header;
            s.width = 13;
            s.height = 5;
            s.bits = bits;
            s.palette = ColourTable(1u << bits);
            s.pixels = RowsOf(13, 5, bits, hash);
            add(header == 12 ? "in-core-palette" : "in-palette", s);
            if (header == 12) continue;
            // Fewer colours than the depth holds, rows top down.
            s.colorsUsed = bits == 1 ? 2 : 5;
            s.palette = ColourTable(s.colorsUsed);
            s.height = -5;
            s.pixels = RowsOf(13, 5, bits, [&](int32_t x, int32_t y) { return hash(x, y) % s.colorsUsed; });
            add("in-palette-short-top-down", s);
        }
    for (const uint32_t header : {12u, 40u, 108u, 124u})
        for (const uint16_t bits : {16, 24, 32})
            for (const int32_t height : {5, -5}) {
                if (header == 12 && (bits != 24 || height < 0)) continue;
                DibSpec s;
                s.headerSize = header;
                s.width = 7;
                s.height = height;
                s.bits = bits;
                s.xPelsPerMetre = 11811;
                s.pixels = RowsOf(7, 5, bits, [&](int32_t x, int32_t y) { return hash(x, y) * 2654435761u; });
                add(bits == 16 ? "in-16-bit-bgr" : "in-rgb", s);
            }
    // Bit fields Pillow reads: 5-5-5 and 5-6-5 words, 8-bit channels in B, G, R, X.
    const uint32_t k555[3] = {0x7C00, 0x3E0, 0x1F}, k565[3] = {0xF800, 0x7E0, 0x1F}, kBgr[3] = {0xFF0000, 0xFF00, 0xFF};
    for (const uint32_t header : {40u, 108u, 124u})
        for (const uint32_t* m : {k555, k565, kBgr}) {
            DibSpec s;
            s.headerSize = header;
            s.width = 9;
            s.height = m == k565 ? -4 : 4;
            s.bits = m == kBgr ? 32 : 16;
            s.compression = 3;
            s.masks.assign(m, m + 3);
            s.masksAfterLargeHeader = false;
            s.pixels = RowsOf(9, 4, s.bits, [&](int32_t x, int32_t y) { return hash(x, y) * 2654435761u; });
            add(s.bits == 16 ? "in-fields-16-bit-bgr" : "in-fields", s);
        }
    // Run-length data: encoded and absolute runs, ends of line and of bitmap
    // (no deltas, no early end and even absolute runs of 4 bits: this Pillow
    // misreads the others).
    {
        DibSpec s;
        s.width = 9;
        s.height = 5;
        s.bits = 8;
        s.compression = 1;
        s.palette = ColourTable(256);
        s.pixels = {3, 7,   0, 3, 40, 41, 42, 0, 0, 0,               // row 0
                    9, 200, 0, 0,                                    // row 1
                    0, 4,   1, 2, 3,  4,  2,  9, 0, 0,               // row 2
                    1, 255, 0, 0,                                    // row 3
                    0, 9,   9, 8, 7,  6,  5,  4, 3, 2, 1, 0, 0, 1};  // row 4, end of bitmap
        add("in-rle8", s);
    }
    {
        DibSpec s;
        s.width = 7;
        s.height = 3;
        s.bits = 4;
        s.compression = 2;
        s.colorsUsed = 16;
        s.palette = ColourTable(16);
        s.pixels = {5, 0x12, 0,    0,                    // 1 2 1 2 1
                    0, 4,    0xAB, 0xCD, 3, 0xEF, 0, 0,  // A B C D E F E
                    7, 0x9F, 0,    1};
        add("in-rle4", s);
    }
    return cases;
}

}  // namespace

// DIBs of every header, depth, order and compression Pillow reads: the
// bitmaps BitmapFromDIB makes of them show what Pillow reads from the same
// bytes behind a BMP file header (check_with_pillow.py compares them).
TEST(DibIn, BitmapsOfIncomingDibsShowWhatPillowReads) {
    int32_t n = 0;
    for (const InCase& c : IncomingCases()) {
        const std::string name = std::string(c.name) + "-" + std::to_string(n++);
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = DibBytes(c.spec);
        const uint32_t offset = uint32_t(bytes.size() - c.spec.pixels.size());
        TestBitmap b;
        ASSERT_EQ(BitmapFromDIB(&b.r, 164, MakeDib(c.spec)), 1);
        EXPECT_EQ(b.r.width, c.spec.width);
        EXPECT_EQ(b.r.height, std::abs(c.spec.height));
        int32_t w, h;
        const std::vector<Rgb> shown = Shown(&b.r, &w, &h);
        EXPECT_EQ(w, c.spec.width);
        WriteBytesForPillow(name, bytes.data(), uint32_t(bytes.size()), offset, shown, w, h);
    }
    EXPECT_GT(n, 50);
}
