// Row decoders on byte buffers: run-length escapes and YUV formulas.
#include <gtest/gtest.h>

#include "kernel/kernel.h"

#include <vector>

namespace {

struct Rle {
    std::vector<uint8_t> data;
    RLEDecodeState s{};
    explicit Rle(std::vector<uint8_t> d) : data(std::move(d)) {
        s.dataStart = s.readPos = data.data();
        s.dataEnd = data.data() + data.size();
    }
    // Decodes `rows` rows of `size` bytes; a guard byte after each row must survive.
    std::vector<std::vector<uint8_t>> Rows(int rows, uint32_t size, bool four = false) {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < rows; ++i) {
            std::vector<uint8_t> row(size + 1, 0xAB);
            EXPECT_EQ(four ? DecodeRLE4Row(row.data(), size, &s) : DecodeRLE8Row(row.data(), size, &s), size);
            EXPECT_EQ(row[size], 0xAB) << "row " << i << " written past its end";
            row.resize(size);
            out.push_back(row);
        }
        return out;
    }
};

using Row = std::vector<uint8_t>;

}  // namespace

TEST(RLE8, RunsEndsAndDeltas) {
    EXPECT_EQ(Rle({3, 7, 0, 0}).Rows(1, 4)[0], (Row{7, 7, 7, 0}));
    // Delta down two rows and right one: rows 0 and 1 stay empty.
    auto rows = Rle({0, 2, 1, 2, 1, 9, 0, 0, 2, 5, 0, 1}).Rows(4, 4);
    EXPECT_EQ(rows[0], (Row{0, 0, 0, 0}));
    EXPECT_EQ(rows[1], (Row{0, 0, 0, 0}));
    EXPECT_EQ(rows[2], (Row{0, 9, 0, 0}));
    EXPECT_EQ(rows[3], (Row{5, 5, 0, 0}));
    // Delta on the same row.
    EXPECT_EQ(Rle({0, 2, 2, 0, 1, 4, 0, 0}).Rows(1, 4)[0], (Row{0, 0, 4, 0}));
}

TEST(RLE8, AbsoluteRunsKeepWordAlignment) {
    // Three bytes are followed by one pad byte, four by none.
    EXPECT_EQ(Rle({0, 3, 1, 2, 3, 0xEE, 1, 8, 0, 0}).Rows(1, 8)[0], (Row{1, 2, 3, 8, 0, 0, 0, 0}));
    EXPECT_EQ(Rle({0, 4, 1, 2, 3, 4, 1, 8, 0, 0}).Rows(1, 8)[0], (Row{1, 2, 3, 4, 8, 0, 0, 0}));
}

TEST(RLE8, EndOfBitmapAndShortData) {
    auto rows = Rle({2, 5, 0, 1, 3, 3, 0, 0}).Rows(3, 4);
    EXPECT_EQ(rows[0], (Row{5, 5, 0, 0}));
    EXPECT_EQ(rows[1], (Row{0, 0, 0, 0}));
    EXPECT_EQ(rows[2], (Row{0, 0, 0, 0}));
    // Data that ends in the middle of a row leaves that row's rest and later rows 0.
    rows = Rle({2, 5, 0, 3, 1, 2}).Rows(2, 4);
    EXPECT_EQ(rows[0], (Row{5, 5, 1, 2}));
    EXPECT_EQ(rows[1], (Row{0, 0, 0, 0}));
    rows = Rle({}).Rows(2, 4);
    EXPECT_EQ(rows[1], (Row{0, 0, 0, 0}));
}

// The byte reader stops at the data's end: 0, without moving on.
TEST(RLE8, NextByteStopsAtTheDataEnd) {
    Rle r({5, 6});
    EXPECT_EQ(NextRLEByte(&r.s), 5);
    EXPECT_EQ(NextRLEByte(&r.s), 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(NextRLEByte(&r.s), 0);
        EXPECT_EQ(r.s.readPos, r.data.data() + 2);
    }
}

TEST(RLE8, OverlongRunsStopAtTheRowEnd) {
    auto rows = Rle({200, 7, 0, 0, 0, 200, 1, 2, 3, 4, 5, 6}).Rows(2, 4);
    EXPECT_EQ(rows[0], (Row{7, 7, 7, 7}));
    EXPECT_EQ(rows[1], (Row{1, 2, 3, 4}));
    // A delta far to the right writes nothing.
    EXPECT_EQ(Rle({0, 2, 250, 0, 3, 9, 0, 0}).Rows(1, 4)[0], (Row{0, 0, 0, 0}));
}

TEST(RLE4, NibbleRuns) {
    // 5 pixels alternating 1 and 2, high nibble first.
    EXPECT_EQ(Rle({5, 0x12, 0, 0}).Rows(1, 4, true)[0], (Row{0x12, 0x12, 0x10, 0}));
    // Absolute run of 3 nibbles in 2 data bytes; the position is already even.
    EXPECT_EQ(Rle({1, 0x70, 0, 3, 0xAB, 0xC0, 2, 0x55, 0, 0}).Rows(1, 4, true)[0], (Row{0x7A, 0xBC, 0x55, 0}));
}

TEST(YUV, VideoRangeFormula) {
    struct {
        uint8_t y, u, v, b, g, r;
    } cases[] = {{235, 128, 128, 254, 254, 254},
                 {16, 128, 128, 0, 0, 0},
                 {255, 128, 128, 255, 255, 255},
                 {81, 90, 240, 0, 0, 255},
                 {128, 200, 60, 255, 116, 21}};
    for (auto& c : cases) {
        uint8_t out[3];
        YCbCrVideoToBGR(c.y, c.u, c.v, out);
        int32_t yp = 1164 * (c.y - 16), up = c.u - 128, vp = c.v - 128;
        auto clamp = [](int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
        EXPECT_EQ(out[0], clamp((yp + 2018 * up) / 1000)) << int(c.y);
        EXPECT_EQ(out[1], clamp((yp - 391 * up - 813 * vp) / 1000)) << int(c.y);
        EXPECT_EQ(out[2], clamp((yp + 1596 * vp) / 1000)) << int(c.y);
    }
    uint8_t out[3];
    YCbCrVideoToBGR(235, 128, 128, out);
    EXPECT_EQ(out[0], 254);
}

TEST(YUV, FullRangeOfPackedLayouts) {
    // YUY2: Y0 U Y1 V, full range; Y 128, V 255 gives R 255 (306 clamped), G 38, B 128.
    const uint8_t yuy2[4] = {128, 128, 100, 255};
    uint8_t out[6];
    YUY2Row(yuy2, out, 2);
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[1], 38);
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(out[3], 100);
    EXPECT_EQ(out[4], 10);  // 100 + (-714 * 127 + 500) / 1000 = 100 - 90
    // UYVY is video range with U Y0 V Y1.
    const uint8_t uyvy[4] = {128, 235, 128, 16};
    PackedYUV422Row(uyvy, out, 2, 1, 3, 0, 2);
    EXPECT_EQ(out[0], 254);
    EXPECT_EQ(out[3], 0);
    // Y41P: pixels 0-3 share U0/V0, pixels 4-7 share U4/V4.
    const uint8_t y41p[12] = {128, 10, 128, 11, 28, 12, 228, 13, 14, 15, 16, 17};
    uint8_t o8[24];
    Y41PRow(y41p, o8, 8);
    const uint8_t ys[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o8[3 * k], ys[k]) << k;  // neutral chroma: B = Y
    int32_t bOff = (1772 * (28 - 128) + 500) / 1000, rOff = (1402 * (228 - 128) + 500) / 1000;
    for (int k = 4; k < 8; ++k) {
        EXPECT_EQ(o8[3 * k], ys[k] + bOff < 0 ? 0 : ys[k] + bOff) << k;
        EXPECT_EQ(o8[3 * k + 2], ys[k] + rOff) << k;
    }
    // Y211: pixels 0 and 1 take Y0, 2 and 3 take Y2.
    const uint8_t y211[4] = {50, 128, 90, 128};
    uint8_t o4[12];
    Y211Row(y211, o4, 4);
    EXPECT_EQ(o4[0], 50);
    EXPECT_EQ(o4[3], 50);
    EXPECT_EQ(o4[6], 90);
    EXPECT_EQ(o4[9], 90);
}

TEST(BitFields, SetBits) {
    EXPECT_EQ(LowestSetBit(0), 0u);
    EXPECT_EQ(HighestSetBit(0), 0u);
    EXPECT_EQ(LowestSetBit(0x3FF00000), 20u);
    EXPECT_EQ(HighestSetBit(0x3FF00000), 29u);
    EXPECT_EQ(HighestSetBit(0x80000000), 31u);
}
